#pragma once

#include "common/QDeferred.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace Utils {

// Turns the first firing of an object's signal into a resolved deferred, or its absence within timeoutMsec into a
// rejected one; a time-out of 0 or less waits for the signal alone. The signal's arguments are ignored. The timer
// is a child of the object, so the wait also ends, rejected from the event loop, when the object is destroyed first.
template<class Sender, class Signal> QDeferred<> waitSignal(Sender* object, Signal signal, int timeoutMsec)
{
    struct Wait
    {
        QMetaObject::Connection connection;
        bool settled = false;
    };

    QDeferred<> deferred;
    QPointer<QTimer> timer = new QTimer(object);
    timer->setSingleShot(true);
    auto wait = std::make_shared<Wait>();

    wait->connection = QObject::connect(object, signal, object, [deferred, timer, wait] {
        if (wait->settled)
            return;
        wait->settled = true;
        QObject::disconnect(wait->connection);
        if (timer) {
            timer->stop();
            timer->deleteLater();
        }
        deferred.resolve();
    });
    QObject::connect(timer, &QTimer::timeout, object, [deferred, timer, wait] {
        if (wait->settled)
            return;
        wait->settled = true;
        QObject::disconnect(wait->connection);
        if (timer)
            timer->deleteLater();
        deferred.reject();
    });
    // Without this a wait whose object goes away first would stay pending for ever. The rejection is posted: this
    // runs inside the object's destructor, where the callers' handlers must not run.
    QObject::connect(timer, &QObject::destroyed, [deferred, wait] {
        if (wait->settled)
            return;
        wait->settled = true;
        QObject::disconnect(wait->connection);
        QTimer::singleShot(0, [deferred] { deferred.reject(); });
    });

    if (timeoutMsec > 0)
        timer->start(timeoutMsec);
    return deferred;
}

} // namespace Utils

/*
 * Runs the functions of deferred-proxy events when they are delivered, and keeps single-shot
 * callback timers keyed by their timer id. startCallbackTimer stores a callback under its id,
 * stopCallbackTimer cancels it, and timerEvent fires it once.
 */
#include "common/QDeferredProxyObject.h"

#include "common/QDeferredProxyEvent.h"

#include <QTimerEvent>

QDeferredProxyObject::QDeferredProxyObject(quint64 serial, QObject* parent)
    : QObject(parent)
    , m_serial(serial)
{
}

int QDeferredProxyObject::startCallbackTimer(int msec, std::function<void()> callback)
{
    const int id = startTimer(msec);
    // startTimer gives 0 on failure; then nothing is stored and the caller gets 0.
    if (id > 0)
        m_timers.insert(id, std::move(callback));
    return id;
}

void QDeferredProxyObject::stopCallbackTimer(int id)
{
    // An id not in the table, or one that has already fired, is ignored.
    if (m_timers.remove(id) > 0)
        killTimer(id);
}

bool QDeferredProxyObject::event(QEvent* event)
{
    if (event->type() == QDeferredProxyEvent::ProxyEventType) {
        // The type test makes the cast valid; returning true marks the event handled.
        static_cast<QDeferredProxyEvent*>(event)->run();
        return true;
    }
    return QObject::event(event);
}

void QDeferredProxyObject::timerEvent(QTimerEvent* event)
{
    // Single shot: taken out before it runs, so the callback may start or stop timers itself.
    const int id = event->timerId();
    killTimer(id);
    const std::function<void()> callback = m_timers.take(id);
    if (callback)
        callback();
}

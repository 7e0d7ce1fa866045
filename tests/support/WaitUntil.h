#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <functional>

// Runs the event loop until the predicate holds, checking after every event. Unlike QTest::qWaitFor, which sleeps
// 10 ms between rounds, it lets a message exchange of many steps run at the speed of the broker.
inline bool waitUntil(const std::function<bool()>& predicate, int timeoutMs = 5000)
{
    QElapsedTimer clock;
    clock.start();
    // Wakes the loop when nothing else happens.
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(timeoutMs);
    while (!predicate()) {
        if (clock.hasExpired(timeoutMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

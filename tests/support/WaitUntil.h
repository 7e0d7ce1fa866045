#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <functional>

// How long the fixtures wait, unless told otherwise, for what must happen: on a busy machine a round trip through
// the broker or a simulated peer may take seconds. Only a failing wait lasts that long.
constexpr int WaitLimitMs = 20000;

// Runs the event loop until the predicate holds or timeoutMs pass, checking after every event. Unlike
// QTest::qWaitFor, which sleeps 10 ms between rounds, a message exchange of many steps runs at the speed of the
// broker; a timer wakes the loop every 10 ms all the same, for a predicate that only time makes true
// (a deadline, an elapsed clock) and for the time limit itself. Objects deleted later are deleted on the way, as a
// running event loop would.
inline bool waitUntil(const std::function<bool()>& predicate, int timeoutMs = WaitLimitMs)
{
    QElapsedTimer clock;
    clock.start();
    QTimer wake;
    wake.start(10);
    while (!predicate()) {
        if (clock.hasExpired(timeoutMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

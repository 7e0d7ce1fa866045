#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <functional>

// The default limit of a wait for what must happen: generous, as a busy machine may stall a test for seconds. Only a
// wait that fails costs it.
constexpr int WaitUntilDefaultMs = 20000;

// Runs the event loop until the predicate holds or timeoutMs pass, checking after every event. Unlike
// QTest::qWaitFor, which sleeps 10 ms between rounds, a message exchange of many steps runs at the speed of the
// broker; a timer wakes the loop every 10 ms all the same, for a predicate that only time makes true
// (a deadline, an elapsed clock) and for the time limit itself. Objects deleted later are deleted on the way, as a
// running event loop would.
inline bool waitUntil(const std::function<bool()>& predicate, int timeoutMs = WaitUntilDefaultMs)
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

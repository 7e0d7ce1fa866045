#include "common/QLambdaThreadWorker.h"

#include <QAtomicInt>
#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSharedPointer>
#include <QStringList>
#include <QTest>

#include <climits>
#include <memory>
#include <sched.h>

namespace {

const int kLimit = 30000;
const char* const kInvalidLoop = "QLambdaThreadWorker::stopLoopInThread : Invalid loop Id.";

// What a deferred result did, as seen from the thread that registered on it. The counts are shared with
// the callbacks, so a delivery that comes after a failed check touches nothing gone.
class Outcome
{
public:
    explicit Outcome(QDeferred<> result)
        : m_counts(QSharedPointer<Counts>::create())
    {
        const QSharedPointer<Counts> counts = m_counts;
        result.done([counts] { ++counts->resolved; }).fail([counts] { ++counts->rejected; });
    }
    int resolved() const { return m_counts->resolved; }
    int rejected() const { return m_counts->rejected; }

private:
    struct Counts
    {
        int resolved = 0;
        int rejected = 0;
    };
    QSharedPointer<Counts> m_counts;
};

// Names written from the worker thread and read from the test.
class Journal
{
public:
    void add(const QString& entry)
    {
        QMutexLocker lock(&m_mutex);
        m_entries << entry;
    }
    QStringList entries()
    {
        QMutexLocker lock(&m_mutex);
        return m_entries;
    }

private:
    QMutex m_mutex;
    QStringList m_entries;
};

} // namespace

class TestQLambdaThreadWorker : public QObject
{
    Q_OBJECT

private slots:
    void execRunsOnWorkerThreadInOrder();
    void higherPriorityOvertakes();
    void loopsRunPeriodically();
    void stopUnknownLoop_data();
    void stopUnknownLoop();
    void stopAllLoops();
    void quitRunsPostedWorkThenRefuses();
    void quitWhenNothingIsPending();
    void quitRacesTheStop();
    void quitFromWorkerThread();
    void lastHandleGoneEndsThread();
    void moveQObjectToThread();

private:
    // Quits the worker and waits until its thread has ended and deleted itself.
    static void finish(QLambdaThreadWorker& worker);
};

void TestQLambdaThreadWorker::finish(QLambdaThreadWorker& worker)
{
    QPointer<QThread> thread = worker.getThread();
    Outcome quit(worker.quitThread());
    QTRY_COMPARE_WITH_TIMEOUT(quit.resolved(), 1, kLimit);
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), kLimit);
}

void TestQLambdaThreadWorker::execRunsOnWorkerThreadInOrder()
{
    QLambdaThreadWorker worker;
    QThread* thread = worker.getThread();
    QVERIFY(thread);
    QVERIFY(thread != QThread::currentThread());
    QVERIFY(thread->isRunning());

    QString debugText;
    QDebug(&debugText).nospace() << thread;
    QCOMPARE(worker.getThreadId(), debugText);

    QLambdaThreadWorker copy = worker;
    QCOMPARE(copy.getThread(), thread);

    Journal journal;
    QAtomicInt wrongThread;
    for (int i = 0; i < 50; ++i) {
        QLambdaThreadWorker& via = (i % 2) ? copy : worker;
        QVERIFY(via.execInThread([&, i] {
            if (QThread::currentThread() != thread)
                wrongThread.ref();
            journal.add(QString::number(i));
        }));
    }
    QStringList expected;
    for (int i = 0; i < 50; ++i)
        expected << QString::number(i);
    QTRY_COMPARE_WITH_TIMEOUT(journal.entries(), expected, kLimit);
    QCOMPARE(wrongThread.loadRelaxed(), 0);

    finish(worker);
}

void TestQLambdaThreadWorker::higherPriorityOvertakes()
{
    QLambdaThreadWorker worker;
    QSemaphore entered;
    QSemaphore release;
    Journal journal;
    // Hold the worker busy so that the next posts wait in its queue together.
    QVERIFY(worker.execInThread([&] {
        entered.release();
        release.acquire();
    }));
    QVERIFY(entered.tryAcquire(1, kLimit));
    QVERIFY(worker.execInThread([&] { journal.add("normal"); }));
    QVERIFY(worker.execInThread([&] { journal.add("low"); }, Qt::LowEventPriority));
    QVERIFY(worker.execInThread([&] { journal.add("high"); }, Qt::HighEventPriority));
    release.release();
    QTRY_COMPARE_WITH_TIMEOUT(journal.entries(), (QStringList { "high", "normal", "low" }), kLimit);

    finish(worker);
}

void TestQLambdaThreadWorker::loopsRunPeriodically()
{
    QLambdaThreadWorker worker;
    QThread* thread = worker.getThread();
    QAtomicInt first;
    QAtomicInt second;
    QAtomicInt wrongThread;
    const int firstId = worker.startLoopInThread(
        [&] {
            if (QThread::currentThread() != thread)
                wrongThread.ref();
            first.ref();
        },
        5);
    const int secondId = worker.startLoopInThread([&] { second.ref(); }, 1);
    QCOMPARE(firstId, 1);
    QCOMPARE(secondId, 2);

    QTRY_VERIFY_WITH_TIMEOUT(first.loadRelaxed() >= 3, kLimit);
    QTRY_VERIFY_WITH_TIMEOUT(second.loadRelaxed() >= 3, kLimit);

    Outcome stopped(worker.stopLoopInThread(firstId));
    QTRY_COMPARE_WITH_TIMEOUT(stopped.resolved(), 1, kLimit);
    QCOMPARE(stopped.rejected(), 0);
    // Once the stop has resolved the loop has run for the last time, while the other goes on.
    const int firstFinal = first.loadRelaxed();
    const int secondThen = second.loadRelaxed();
    QTRY_VERIFY_WITH_TIMEOUT(second.loadRelaxed() >= secondThen + 5, kLimit);
    QCOMPARE(first.loadRelaxed(), firstFinal);
    QCOMPARE(wrongThread.loadRelaxed(), 0);

    // Ids keep counting up; an interval that no timer can take is refused without using one.
    QCOMPARE(worker.startLoopInThread([] {}, UINT_MAX), -1);
    QCOMPARE(worker.startLoopInThread([] {}, 1000), 3);

    finish(worker);
}

void TestQLambdaThreadWorker::stopUnknownLoop_data()
{
    QTest::addColumn<int>("loopId");
    QTest::addColumn<bool>("stopFirst");
    QTest::newRow("never issued") << 7 << false;
    QTest::newRow("zero") << 0 << false;
    QTest::newRow("negative") << -1 << false;
    QTest::newRow("stopped already") << 1 << true;
}

void TestQLambdaThreadWorker::stopUnknownLoop()
{
    QFETCH(int, loopId);
    QFETCH(bool, stopFirst);
    QLambdaThreadWorker worker;
    QAtomicInt ticks;
    QCOMPARE(worker.startLoopInThread([&] { ticks.ref(); }, 1), 1);
    if (stopFirst) {
        Outcome first(worker.stopLoopInThread(loopId));
        QTRY_COMPARE_WITH_TIMEOUT(first.resolved(), 1, kLimit);
    }

    QTest::ignoreMessage(QtWarningMsg, kInvalidLoop);
    Outcome stop(worker.stopLoopInThread(loopId));
    QTRY_COMPARE_WITH_TIMEOUT(stop.rejected(), 1, kLimit);
    QCOMPARE(stop.resolved(), 0);

    // The running loop is left alone by a stop of another id.
    if (!stopFirst) {
        const int before = ticks.loadRelaxed();
        QTRY_VERIFY_WITH_TIMEOUT(ticks.loadRelaxed() > before, kLimit);
    }
    finish(worker);
}

void TestQLambdaThreadWorker::stopAllLoops()
{
    QLambdaThreadWorker worker;
    Outcome none(worker.stopAllLoopsInThread());
    QTRY_COMPARE_WITH_TIMEOUT(none.resolved(), 1, kLimit);

    QAtomicInt ticks;
    QCOMPARE(worker.startLoopInThread([&] { ticks.ref(); }, 1), 1);
    QCOMPARE(worker.startLoopInThread([&] { ticks.ref(); }, 2), 2);
    QTRY_VERIFY_WITH_TIMEOUT(ticks.loadRelaxed() >= 4, kLimit);
    Outcome all(worker.stopAllLoopsInThread());
    QTRY_COMPARE_WITH_TIMEOUT(all.resolved(), 1, kLimit);
    const int final = ticks.loadRelaxed();

    // Both loops are gone: stopping either is refused, and no tick came in meanwhile.
    QTest::ignoreMessage(QtWarningMsg, kInvalidLoop);
    QTest::ignoreMessage(QtWarningMsg, kInvalidLoop);
    Outcome one(worker.stopLoopInThread(1));
    Outcome two(worker.stopLoopInThread(2));
    QTRY_COMPARE_WITH_TIMEOUT(one.rejected() + two.rejected(), 2, kLimit);
    QCOMPARE(ticks.loadRelaxed(), final);

    finish(worker);
}

void TestQLambdaThreadWorker::quitRunsPostedWorkThenRefuses()
{
    QLambdaThreadWorker worker;
    QPointer<QThread> thread = worker.getThread();
    QSemaphore entered;
    QSemaphore release;
    Journal journal;
    QAtomicInt ticks;
    QCOMPARE(worker.startLoopInThread([&] { ticks.ref(); }, 1), 1);
    QVERIFY(worker.execInThread([&] {
        entered.release();
        release.acquire();
        journal.add("busy");
    }));
    QVERIFY(entered.tryAcquire(1, kLimit));
    QVERIFY(worker.execInThread([&] { journal.add("queued"); }, Qt::LowEventPriority));

    Outcome quit(worker.quitThread());
    // From here on nothing new is accepted, on this handle or any copy.
    QLambdaThreadWorker copy = worker;
    QVERIFY(!copy.execInThread([&] { journal.add("refused"); }));
    QCOMPARE(copy.startLoopInThread([] {}, 1), -1);
    Outcome stopOne(copy.stopLoopInThread(1));
    Outcome stopAll(copy.stopAllLoopsInThread());
    QCOMPARE(stopOne.rejected(), 1);
    QCOMPARE(stopAll.rejected(), 1);
    QObject object;
    QVERIFY(!copy.moveQObjectToThread(&object));
    QCOMPARE(object.thread(), QThread::currentThread());
    // A second quit resolves at once.
    Outcome again(copy.quitThread());
    QCOMPARE(again.resolved(), 1);

    // The thread still waits for the work posted before the quit.
    QCOMPARE(quit.resolved(), 0);
    QVERIFY(thread->isRunning());
    release.release();
    QTRY_COMPARE_WITH_TIMEOUT(quit.resolved(), 1, kLimit);
    QCOMPARE(journal.entries(), (QStringList { "busy", "queued" }));
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), kLimit);
    QCOMPARE(worker.getThread(), nullptr);

    // Finished: quitting resolves at once, everything else is refused.
    Outcome finished(worker.quitThread());
    QCOMPARE(finished.resolved(), 1);
    QVERIFY(!worker.execInThread([] {}));
    QCOMPARE(worker.startLoopInThread([] {}, 1), -1);
}

void TestQLambdaThreadWorker::quitWhenNothingIsPending()
{
    QLambdaThreadWorker worker;
    QPointer<QThread> thread = worker.getThread();
    Journal journal;
    QVERIFY(worker.execInThread([&] { journal.add("ran"); }));
    QTRY_COMPARE_WITH_TIMEOUT(journal.entries(), QStringList { "ran" }, kLimit);

    Outcome quit(worker.quitThread());
    QTRY_COMPARE_WITH_TIMEOUT(quit.resolved(), 1, kLimit);
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), kLimit);
}

// quitThread called from a thread that ends at once, while the worker thread runs what it posts before
// quitThread has even returned: the count of posted work drops to zero early, and nothing on the calling
// thread is left to see it. The thread must quit all the same.
void TestQLambdaThreadWorker::quitRacesTheStop()
{
    // Pin this thread, and so the threads it starts, to one processor, and call quitThread from a thread
    // of idle priority: the worker thread that its post wakes up then runs before quitThread goes on.
    cpu_set_t saved;
    QCOMPARE(sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    QCOMPARE(sched_setaffinity(0, sizeof one, &one), 0);
    const auto restore = qScopeGuard([&] { sched_setaffinity(0, sizeof saved, &saved); });

    for (int round = 0; round < 10; ++round) {
        QLambdaThreadWorker worker;
        QPointer<QThread> thread = worker.getThread();
        QDeferred<> result;
        std::unique_ptr<QThread> caller(QThread::create([&] { result = worker.quitThread(); }));
        caller->start(QThread::IdlePriority);
        QVERIFY(caller->wait(kLimit));
        caller.reset();

        Outcome quit(result);
        const bool resolved = QTest::qWaitFor([&] { return quit.resolved() == 1; }, kLimit);
        if (!resolved && thread)
            thread->quit(); // let a hung worker end so that the failure is reported cleanly
        QVERIFY2(resolved, qPrintable(QStringLiteral("quitThread hung in round %1").arg(round)));
        QVERIFY(QTest::qWaitFor([&] { return thread.isNull(); }, kLimit));
    }
}

void TestQLambdaThreadWorker::quitFromWorkerThread()
{
    QLambdaThreadWorker worker;
    QPointer<QThread> thread = worker.getThread();
    QSemaphore release;
    Journal journal;
    QAtomicInt accepted;
    QVERIFY(worker.execInThread([&] {
        release.acquire();
        worker.quitThread();
        if (worker.execInThread([] {}))
            accepted.ref();
        journal.add("quit asked");
    }));
    QVERIFY(worker.execInThread([&] { journal.add("posted before"); }));
    release.release();
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), kLimit);
    QCOMPARE(journal.entries(), (QStringList { "quit asked", "posted before" }));
    QCOMPARE(accepted.loadRelaxed(), 0);
}

void TestQLambdaThreadWorker::lastHandleGoneEndsThread()
{
    QPointer<QThread> thread;
    QAtomicInt ticks;
    {
        QLambdaThreadWorker worker;
        thread = worker.getThread();
        QLambdaThreadWorker copy = worker;
        QCOMPARE(copy.startLoopInThread([&] { ticks.ref(); }, 1), 1);
        QTRY_VERIFY_WITH_TIMEOUT(ticks.loadRelaxed() > 0, kLimit);
    }
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), kLimit);
}

void TestQLambdaThreadWorker::moveQObjectToThread()
{
    QLambdaThreadWorker worker;
    auto object = std::make_unique<QObject>();
    QVERIFY(worker.moveQObjectToThread(object.get()));
    QCOMPARE(object->thread(), worker.getThread());

    // An object with a parent cannot move; that is reported, not claimed as done.
    QObject parent;
    auto* child = new QObject(&parent);
    QTest::ignoreMessage(QtWarningMsg, "QObject::moveToThread: Cannot move objects with a parent");
    QVERIFY(!worker.moveQObjectToThread(child));
    QCOMPARE(child->thread(), QThread::currentThread());
    QVERIFY(!worker.moveQObjectToThread(nullptr));

    // Objects in the worker thread are used from there.
    QAtomicInt sameThread;
    QObject* moved = object.get();
    QVERIFY(worker.execInThread([&sameThread, moved] {
        if (moved->thread() == QThread::currentThread())
            sameThread.ref();
    }));
    QTRY_COMPARE_WITH_TIMEOUT(sameThread.loadRelaxed(), 1, kLimit);

    finish(worker);
}

QTEST_GUILESS_MAIN(TestQLambdaThreadWorker)
#include "tst_qlambdathreadworker.moc"

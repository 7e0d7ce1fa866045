/*
 * Tests a promise-like QDeferred result on its own: settling by resolve, reject, rejectZero and
 * notify, the done, fail, progress, doneZero and failZero callbacks under each connection type and
 * across threads, chaining with thenAlias and then, joining with when, callbacks guarded by a
 * context object, and the state queries. Most tests are table driven: a _data function fills rows,
 * and the test plays each row's steps and compares a space-joined log. The log is compared once
 * when the steps return and again after QCoreApplication::sendPostedEvents, which splits calls
 * made at once from posted ones. WorkerThread runs code on a second event-loop thread, and Counted
 * counts copies captured by callbacks, which shows when the result has destroyed them.
 */
#include "common/QDeferred.h"

#include <QCoreApplication>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Counts its live copies, so a test can see when the callbacks that capture it are destroyed.
struct Counted
{
    // Shared by every test that uses Counted and never reset by the struct itself, so each such
    // test sets it to 0 before it starts counting.
    static int alive;
    Counted() { ++alive; }
    // A copy counts as one more live object, so each capture by value into a callback adds one.
    // Counted declares no move constructor, so moves from temporaries also go through this copy.
    Counted(const Counted&) { ++alive; }
    // Assignment leaves the count as it is, because both objects already existed and were already
    // counted.
    Counted& operator=(const Counted&) = default;
    ~Counted() { --alive; }
};
// Out-of-class definition of the counter, starting at zero.
int Counted::alive = 0;

// A thread running its own event loop, with a context object living in it to run code there.
class WorkerThread
{
public:
    // The context object is moved before the thread starts, so from the first event on, whatever
    // is invoked on it runs in m_thread.
    WorkerThread()
    {
        m_context.moveToThread(&m_thread);
        m_thread.start();
    }
    // Calling stop after an explicit stop is harmless: quit on a finished thread does nothing and
    // wait returns at once.
    ~WorkerThread() { stop(); }

    QThread* thread() { return &m_thread; }

    // With a blocking queued call the caller waits until the function has run on the worker.
    // Captures by reference therefore stay valid, and whatever the function did there is finished
    // when this returns. It must not be called from the worker thread itself, and the thread must
    // still be running.
    void runThere(const std::function<void()>& function)
    {
        QMetaObject::invokeMethod(&m_context, function, Qt::BlockingQueuedConnection);
    }

    // After stop, the worker's event loop has ended, so events posted to objects living in that
    // thread are no longer processed.
    void stop()
    {
        m_thread.quit();
        m_thread.wait();
    }

private:
    // Declared before m_context, so the context is destroyed first while the thread object still
    // exists.
    QThread m_thread;
    QObject m_context;
};

// Maps the one-letter code after "/" in a step to a connection type. For "done/Q:b" the code is
// "Q", giving QueuedConnection. For "done:a" the code is empty, and any empty or unknown code
// gives AutoConnection.
Qt::ConnectionType connectionType(const QString& code)
{
    if (code == QLatin1String("Q"))
        return Qt::QueuedConnection;
    if (code == QLatin1String("D"))
        return Qt::DirectConnection;
    if (code == QLatin1String("B"))
        return Qt::BlockingQueuedConnection;
    // UniqueConnection is passed through as a connection type like the others. The delivery rows
    // show which registrations with it are ever called.
    if (code == QLatin1String("U"))
        return Qt::UniqueConnection;
    return Qt::AutoConnection;
}

} // namespace

class TestQDeferred : public QObject
{
    Q_OBJECT

private slots:
    // Single-thread delivery: call order, refusal of a second settlement, re-entrant callbacks and
    // handles released from inside callbacks.
    void delivery_data();
    void delivery();
    void callbackMayRegisterOnTheSameResult();
    void callbackMayReleaseTheLastHandle();
    void callbackRunAtOnceMayReleaseEveryHandle_data();
    void callbackRunAtOnceMayReleaseEveryHandle();
    void postedDeliveryKeepsTheResultAlive();
    void valuesOfSeveralTypes();

    // Thread affinity of callbacks and what happens when their thread has stopped.
    void otherThread_data();
    void otherThread();
    void finishedThreadIsNeverCalled();
    void twoThreads_data();
    void twoThreads();
    void releasedBeforeSettlingDestroysCallbacks();

    // Chaining with thenAlias, where the callback returns the next result and the chain follows
    // it.
    void chainWhoseMiddleStepFails();
    void chainPassesOnOutcomeAndProgress_data();
    void chainPassesOnOutcomeAndProgress();
    void chainOnSettledSourceRunsAtOnce();

    // Joining several results into one with when.
    void join_data();
    void join();

    // Guarded callbacks, then() chains, and the state queries.
    void guardedCallbacks_data();
    void guardedCallbacks();
    void thenChain_data();
    void thenChain();
    void thenWithFailureStep();
    void thenReleasedUnsettledFreesEverything();
    void stateQueries();
};

// Steps are "resolve:N", "reject:N", "rejectZero", "notify:N" and registrations "kind[/type]:label" with kind one of
// done, fail, progress, doneZero, failZero and type Q (queued), D (direct), B (blocking queued), U (unique);
// callbacks log "label=N" or "label". A label may carry a step of its own after ">", which the callback takes on the
// same result each time it runs, after its log entry. "sync" is the log when the steps return, "posted" what the
// event loop adds.
void TestQDeferred::delivery_data()
{
    // Each row lists its steps, the log expected when they return, the log added by posted events,
    // and the warnings the refused steps must print.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("sync");
    QTest::addColumn<QString>("posted");
    QTest::addColumn<QStringList>("warnings");

    // These texts must match the result's warnings exactly. QTest fails a test when an announced
    // message never arrives, so every listed warning must really be printed.
    const QString resolveWarning = QStringLiteral("Cannot resolve already processed deferred object.");
    const QString rejectWarning = QStringLiteral("Cannot reject already processed deferred object.");
    const QString notifyWarning = QStringLiteral("Cannot notify already processed deferred object.");

    // Trace: resolve:7 runs a=7 and b=7 first, then z1 and z2, even though z1 was registered
    // before a. The fail and failZero registrations are never called.
    QTest::newRow("done before doneZero, each in registration order")
        << QStringList { "doneZero:z1", "done:a", "doneZero:z2", "done:b", "fail:f", "failZero:g", "resolve:7" }
        << "a=7 b=7 z1 z2"
        << "" << QStringList();
    QTest::newRow("fail before failZero, each in registration order")
        << QStringList { "failZero:z1", "fail:a", "failZero:z2", "fail:b", "done:d", "doneZero:e", "reject:3" }
        << "a=3 b=3 z1 z2"
        << "" << QStringList();
    // Once settled, a new registration runs at once whatever its connection type, so the queued b
    // and z, blocking c and unique d all appear in the first log.
    QTest::newRow("settled result calls at once, even queued")
        << QStringList { "resolve:4", "done:a", "done/Q:b", "doneZero/Q:z", "done/B:c", "done/U:d" }
        << "a=4 b=4 z c=4 d=4"
        << "" << QStringList();
    // A rejected result calls fail and failZero registrations at once and ignores done and
    // doneZero.
    QTest::newRow("rejected result calls fail at once, even queued")
        << QStringList { "reject:5", "fail/Q:a", "failZero:z", "done:d", "doneZero:e" } << "a=5 z"
        << "" << QStringList();
    // Before settlement, a queued registration on the settling thread is posted. b and y run
    // during resolve:1, while a and z only show after the event loop runs.
    QTest::newRow("queued on the settling thread is posted")
        << QStringList { "done/Q:a", "done:b", "doneZero/Q:z", "doneZero:y", "resolve:1" } << "b=1 y"
        << "a=1 z" << QStringList();
    // Direct registrations run inside the settling call.
    QTest::newRow("direct runs at once") << QStringList { "done/D:a", "doneZero/D:z", "resolve:2" } << "a=2 z"
                                         << "" << QStringList();
    // Trace: resolve:2, reject:3 and rejectZero are refused with one warning each, in that order.
    // A later done:b still sees the first value, 1, and the late fail:c is never called.
    QTest::newRow("second resolve refused, first values stand")
        << QStringList { "done:a", "resolve:1", "resolve:2", "reject:3", "rejectZero", "done:b", "fail:c" } << "a=1 b=1"
        << "" << QStringList { resolveWarning, rejectWarning, rejectWarning };
    // A second reject and a later resolve are refused, so b, registered afterwards, runs at once
    // with the first value, 1.
    QTest::newRow("second reject refused")
        << QStringList { "fail:a", "reject:1", "reject:2", "resolve:3", "fail:b", "done:c" } << "a=1 b=1"
        << "" << QStringList { rejectWarning, resolveWarning };
    // rejectZero calls neither fail nor done callbacks, only failZero. The late failZero z2 runs
    // at once on registration.
    QTest::newRow("rejectZero calls failZero only") << QStringList { "fail:a", "failZero:z1", "done:d", "doneZero:e",
        "rejectZero", "fail:b", "failZero:z2", "done:c" }
                                                    << "z1 z2"
                                                    << "" << QStringList();
    // Only one warning is expected: rejectZero on a resolved result is reported with the reject
    // text.
    QTest::newRow("rejectZero after settling refused") << QStringList { "failZero:z", "resolve:1", "rejectZero" } << ""
                                                       << "" << QStringList { rejectWarning };
    // Trace: p gets 1 and 2. q, registered after those, gets only 3, as notifications are not
    // replayed. After resolve:4 the progress r is never called, and notify:5 is refused with a
    // warning.
    QTest::newRow("progress before settling gets every notification") << QStringList { "progress:p", "notify:1",
        "notify:2", "progress:q", "notify:3", "resolve:4", "progress:r", "notify:5" }
                                                                      << "p=1 p=2 p=3 q=3"
                                                                      << "" << QStringList { notifyWarning };
    // Once rejected, notify is refused and a progress callback registered then never runs.
    QTest::newRow("progress after rejection never called")
        << QStringList { "rejectZero", "progress:p", "notify:1" } << ""
        << "" << QStringList { notifyWarning };
    // Queued progress p is posted once per notification, in order, while the direct q runs inside
    // each notify.
    QTest::newRow("queued progress posted in order")
        << QStringList { "progress/Q:p", "progress:q", "notify:1", "notify:2" } << "q=1 q=2"
        << "p=1 p=2" << QStringList();
    // Blocking queued and unique registrations made on the settling thread before settlement never
    // run, sync or posted, for done, doneZero or progress. Only the plain done e is called.
    QTest::newRow("blocking queued and unique connections never called") << QStringList { "done/B:a", "done/U:b",
        "doneZero/B:c", "doneZero/U:d", "progress/B:p", "notify:9", "done:e", "resolve:1" }
                                                                         << "e=1"
                                                                         << "" << QStringList();
    // The same holds for fail and failZero: of the three, only the plain fail c runs.
    QTest::newRow("blocking queued fail never called")
        << QStringList { "fail/B:a", "failZero/U:b", "fail:c", "reject:1" } << "c=1"
        << "" << QStringList();

    // Fourteen steps exercise the order of many callbacks. Progress p and q run on notify:1.
    // resolve:2 runs a, b and c before z1 to z3, posts the queued d, and leaves notify:3 to be
    // refused.
    QTest::newRow("many callbacks keep registration order past the room kept inline")
        << QStringList { "progress:p", "done:a", "fail:f", "done:b", "progress:q", "done:c", "doneZero:z1",
               "failZero:g", "doneZero:z2", "doneZero:z3", "done/Q:d", "notify:1", "resolve:2", "notify:3" }
        << "p=1 q=1 a=2 b=2 c=2 z1 z2 z3"
        << "d=2" << QStringList { notifyWarning };

    // A callback run at once holds the result's lock: what it registers or settles on the same result must neither
    // deadlock nor run twice, and the lists it adds to are not the ones being delivered.
    QTest::newRow("callbacks register while it resolves") << QStringList { "done:a>done:b", "done:c>fail:f",
        "doneZero:z>doneZero:y", "doneZero:x>progress:p", "resolve:1", "notify:2" }
                                                          << "a=1 b=1 c=1 z y x"
                                                          << "" << QStringList { notifyWarning };
    // Trace: a's inner fail:b runs at once with 4. c's inner done:d never runs because the result
    // is rejected. z's inner failZero:y runs at once.
    QTest::newRow("callbacks register while it is rejected")
        << QStringList { "fail:a>fail:b", "fail:c>done:d", "failZero:z>failZero:y", "reject:4" } << "a=4 b=4 c=4 z y"
        << "" << QStringList();
    // A failZero registered while the result is being rejected without values runs at once. A fail
    // with values registered then never runs.
    QTest::newRow("callback registers while it is rejected without values")
        << QStringList { "failZero:z>fail:f", "failZero:y>failZero:x", "rejectZero" } << "z y x"
        << "" << QStringList();
    // Trace: at notify:1, p logs p=1 and registers a first q, which is not called for 1. At
    // notify:2, p logs p=2 and registers a second q, then the first q logs q=2. resolve:3 calls no
    // progress callback.
    QTest::newRow("progress registered while notified waits for the next notification")
        << QStringList { "progress:p>progress:q", "notify:1", "notify:2", "resolve:3" } << "p=1 p=2 q=2"
        << "" << QStringList();
    // a's inner reject:2 is refused with a warning while the result is resolving. fail and
    // failZero never run, and b still gets 1.
    QTest::newRow("callback settles its own result again")
        << QStringList { "done:a>reject:2", "fail:f", "failZero:g", "done:b", "resolve:1" } << "a=1 b=1"
        << "" << QStringList { rejectWarning };
    // p's inner resolve:7 runs d=7 inside the first notification. notify:2 then meets a settled
    // result and is refused.
    QTest::newRow("progress callback settles the result it is notified by")
        << QStringList { "progress:p>resolve:7", "done:d", "notify:1", "notify:2" } << "p=1 d=7"
        << "" << QStringList { notifyWarning };
    // Nothing runs during resolve:1. When the posted a runs, the result is settled, so its inner
    // done:b runs at once. The posted z registers a queued c, which also runs at once for the same
    // reason.
    QTest::newRow("queued callback registers when delivered")
        << QStringList { "done/Q:a>done:b", "doneZero/Q:z>done/Q:c", "resolve:1" } << ""
        << "a=1 b=1 z c=1" << QStringList();
}

void TestQDeferred::delivery()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, sync);
    QFETCH(QString, posted);
    QFETCH(QStringList, warnings);

    // Announced before any step runs, since the refusals print during the steps.
    for (const QString& warning : qAsConst(warnings))
        QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());

    QStringList log;
    QDeferred<int> deferred;
    // Held in a std::function so the callbacks it creates can call it again for their inner step.
    // It captures log and deferred by reference.
    std::function<void(const QString&)> take = [&](const QString& step) {
        // Parsing example: "done/Q:a>done:b" gives op "done/Q", arg "a>done:b", kind "done", type
        // QueuedConnection, label "a" and inner "done:b". Everything after the first colon goes
        // into arg, so the inner step keeps its own colon.
        const QString op = step.section(QLatin1Char(':'), 0, 0);
        const QString arg = step.section(QLatin1Char(':'), 1);
        const QString kind = op.section(QLatin1Char('/'), 0, 0);
        const Qt::ConnectionType type = connectionType(op.section(QLatin1Char('/'), 1));
        const QString label = arg.section(QLatin1Char('>'), 0, 0);
        const QString inner = arg.section(QLatin1Char('>'), 1);
        // label and inner are copied because the callback may run after this call of take has
        // returned, either posted or at a later settlement. log and take are referenced; they live
        // until the function ends, after the posted events have run.
        auto withValue = [&log, &take, label, inner](int value) {
            log << QStringLiteral("%1=%2").arg(label).arg(value);
            if (!inner.isEmpty())
                take(inner);
        };
        // The same as withValue for callbacks without values: it logs just the label, then takes
        // the inner step if there is one.
        auto withoutValue = [&log, &take, label, inner] {
            log << label;
            if (!inner.isEmpty())
                take(inner);
        };
        // The number after the colon goes through toInt, so a missing number settles or notifies
        // with 0.
        if (kind == QLatin1String("resolve"))
            deferred.resolve(arg.toInt());
        else if (kind == QLatin1String("reject"))
            deferred.reject(arg.toInt());
        else if (kind == QLatin1String("rejectZero"))
            deferred.rejectZero();
        else if (kind == QLatin1String("notify"))
            deferred.notify(arg.toInt());
        else if (kind == QLatin1String("done"))
            deferred.done(withValue, type);
        else if (kind == QLatin1String("fail"))
            deferred.fail(withValue, type);
        else if (kind == QLatin1String("progress"))
            deferred.progress(withValue, type);
        else if (kind == QLatin1String("doneZero"))
            deferred.doneZero(withoutValue, type);
        else if (kind == QLatin1String("failZero"))
            deferred.failZero(withoutValue, type);
        else
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
    };
    // Steps run in row order, and each may start nested steps through its callbacks.
    for (const QString& step : qAsConst(steps))
        take(step);
    // Checks what ran before control returned to the event loop.
    QCOMPARE(log.join(QLatin1Char(' ')), sync);

    // The log is cleared first, so the second comparison covers only what posted delivery adds.
    log.clear();
    // Delivers the events posted to this thread, which runs the queued callbacks.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(log.join(QLatin1Char(' ')), posted);
}

// Re-entrant registration: the inner done is added while the outer one is running on a settled
// result.
void TestQDeferred::callbackMayRegisterOnTheSameResult()
{
    QDeferred<int> deferred;
    QStringList log;
    deferred.done([&](int value) {
        log << QStringLiteral("outer=%1").arg(value);
        deferred.done([&](int inner) { log << QStringLiteral("inner=%1").arg(inner); });
        log << QStringLiteral("after");
    });
    deferred.resolve(3);
    // inner=3 comes before after, so the registration made inside the callback ran at once, before
    // the outer callback went on.
    QCOMPARE(log, (QStringList { "outer=3", "inner=3", "after" }));
}

// The callback deletes the only handle to the result during delivery, and the doneZero of the same
// delivery must still run.
void TestQDeferred::callbackMayReleaseTheLastHandle()
{
    auto* holder = new QDeferred<int>;
    int calls = 0;
    holder->done([&](int) {
        delete holder;
        holder = nullptr;
        ++calls;
    });
    holder->doneZero([&] { ++calls; });
    holder->resolve(1);
    // Both callbacks ran, so deleting the handle did not cut the delivery short.
    QCOMPARE(calls, 2);
    QVERIFY(!holder);
}

// The only handles are held by the test and released by the first callback that runs; the other callbacks of the
// same delivery must still run, with the stored values, and nothing may touch the freed result.
void TestQDeferred::callbackRunAtOnceMayReleaseEveryHandle_data()
{
    // when selects one scenario in the test's branches, and sync and posted are the two logs it
    // must produce.
    QTest::addColumn<QString>("when");
    QTest::addColumn<QString>("sync");
    QTest::addColumn<QString>("posted");

    QTest::newRow("resolve") << "resolve"
                             << "a=1 b=1 z"
                             << "";
    // b is queued: it still runs from the event loop with the stored value 1, after every handle
    // has been released.
    QTest::newRow("resolve, a queued callback after") << "resolve queued"
                                                      << "a=1 z"
                                                      << "b=1";
    QTest::newRow("reject") << "reject"
                            << "a=1 b=1 z"
                            << "";
    QTest::newRow("reject without values") << "rejectZero"
                                           << "z y"
                                           << "";
    // Progress callbacks keep running after the first has released the handles.
    QTest::newRow("notify") << "notify"
                            << "a=1 b=1"
                            << "";
    // Trace: notify:1 runs p=1, which resolves with 2. That runs a=2, which releases everything,
    // then b=2. Only then does the notification go on to q=1.
    QTest::newRow("notify whose callback resolves") << "notify resolving"
                                                    << "p=1 a=2 b=2 q=1"
                                                    << "";
    // On a resolved result, done runs first at once, and first releases the handles inside the
    // registering call.
    QTest::newRow("done on a resolved result") << "done after resolve"
                                               << "a=1"
                                               << "";
    // Registration on a rejected result runs failZero at once, and it releases the handles before
    // the registering call returns.
    QTest::newRow("failZero on a rejected result") << "failZero after rejectZero"
                                                   << "z"
                                                   << "";
}

void TestQDeferred::callbackRunAtOnceMayReleaseEveryHandle()
{
    QFETCH(QString, when);
    QFETCH(QString, sync);
    QFETCH(QString, posted);

    QStringList log;
    auto* holder = new QDeferred<int>;
    // A second handle to the same result, held by value, so releasing the pointer alone does not
    // end it.
    QDeferred<int> other = *holder;
    const auto releaseAll = [&] {
        // std::exchange deletes the heap handle and nulls the pointer in one step, which the check
        // after the branches relies on.
        delete std::exchange(holder, nullptr);
        // Assigning a fresh result drops this handle's hold on the tested one.
        other = QDeferred<int>();
    };
    const auto first = [&](int value) {
        log << QStringLiteral("a=%1").arg(value);
        releaseAll();
    };
    const auto second = [&](int value) { log << QStringLiteral("b=%1").arg(value); };
    const auto zero = [&] { log << "z"; };
    if (when == QLatin1String("resolve")) {
        holder->done(first).done(second).doneZero(zero);
        holder->resolve(1);
    } else if (when == QLatin1String("resolve queued")) {
        holder->done(first).done(second, Qt::QueuedConnection).doneZero(zero);
        holder->resolve(1);
    } else if (when == QLatin1String("reject")) {
        holder->fail(first).fail(second).failZero(zero);
        holder->reject(1);
    } else if (when == QLatin1String("rejectZero")) {
        holder->failZero([&] {
            log << "z";
            releaseAll();
        });
        holder->failZero([&] { log << "y"; });
        holder->rejectZero();
    } else if (when == QLatin1String("notify")) {
        holder->progress(first).progress(second);
        holder->notify(1);
    } else if (when == QLatin1String("notify resolving")) {
        // The settlement inside the notification ends first; the notification must still hold the result.
        holder->progress([&](int value) {
            log << QStringLiteral("p=%1").arg(value);
            // Runs before first has released anything, so holder is still valid here.
            holder->resolve(value + 1);
        });
        holder->progress([&](int value) { log << QStringLiteral("q=%1").arg(value); });
        holder->done(first).done(second);
        holder->notify(1);
    } else if (when == QLatin1String("done after resolve")) {
        holder->resolve(1);
        holder->done(first);
    } else {
        holder->rejectZero();
        holder->failZero([&] {
            log << "z";
            releaseAll();
        });
    }
    // Every branch must have released the handles through a callback, so the pointer is null here.
    QVERIFY(!holder);
    QCOMPARE(log.join(QLatin1Char(' ')), sync);
    log.clear();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(log.join(QLatin1Char(' ')), posted);
}

// The only handle goes out of scope before the event loop runs. The queued callback still has to
// receive its value afterwards.
void TestQDeferred::postedDeliveryKeepsTheResultAlive()
{
    int received = 0;
    {
        QDeferred<int> deferred;
        deferred.done([&](int value) { received = value; }, Qt::QueuedConnection);
        deferred.resolve(42);
    }
    // Still 0: queued delivery has not happened yet, so the value only arrives with the posted
    // events.
    QCOMPARE(received, 0);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(received, 42);
}

void TestQDeferred::valuesOfSeveralTypes()
{
    // Values of several types are passed together. The two-argument arg fills %2 and %3 at once.
    QDeferred<int, QString, QJsonValue> deferred;
    QString seen;
    deferred.done([&](int code, const QString& text, const QJsonValue& body) {
        seen = QStringLiteral("%1 %2 %3").arg(code).arg(text, body.toString());
    });
    deferred.resolve(200, QStringLiteral("ok"), QJsonValue(QStringLiteral("body")));
    QCOMPARE(seen, QStringLiteral("200 ok body"));

    // With no value types, resolve and done take no arguments.
    QDeferred<> empty;
    bool done = false;
    empty.done([&] { done = true; });
    empty.resolve();
    QVERIFY(done);
}

void TestQDeferred::otherThread_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("runsOnWorker");

    // Callbacks are registered on the worker and settled from the main thread. AutoConnection and
    // QueuedConnection run them on the worker, while DirectConnection runs them on the settling
    // main thread.
    QTest::newRow("auto") << int(Qt::AutoConnection) << true;
    QTest::newRow("queued") << int(Qt::QueuedConnection) << true;
    QTest::newRow("direct") << int(Qt::DirectConnection) << false;
}

void TestQDeferred::otherThread()
{
    QFETCH(int, type);
    QFETCH(bool, runsOnWorker);
    // The connection type travels through the table as an int and is cast back here.
    const auto connection = Qt::ConnectionType(type);

    WorkerThread worker;
    QDeferred<int> deferred;
    QMutex mutex;
    QStringList log;
    QList<QThread*> threads;
    // Takes the mutex because callbacks may run on the worker while the main thread reads log.
    auto record = [&](const QString& entry) {
        QMutexLocker lock(&mutex);
        log << entry;
        threads << QThread::currentThread();
    };
    // Registered from the worker through runThere, so the worker thread is the one these callbacks
    // belong to.
    worker.runThere([&] {
        deferred.progress([&](int value) { record(QStringLiteral("progress=%1").arg(value)); }, connection);
        deferred.done([&](int value) { record(QStringLiteral("done=%1").arg(value)); }, connection);
        deferred.doneZero([&] { record(QStringLiteral("doneZero")); }, connection);
    });

    // notify then resolve, both on the main thread. The expected log keeps this order, with
    // doneZero after done.
    deferred.notify(1);
    deferred.resolve(2);
    const QStringList expected { "progress=1", "done=2", "doneZero" };
    if (runsOnWorker) {
        // Polls through a lambda that takes the lock on every read, because the worker may still
        // be appending.
        QTRY_COMPARE_WITH_TIMEOUT(
            [&] {
                QMutexLocker lock(&mutex);
                return log;
            }(),
            expected, 10000);
    } else {
        // Direct callbacks ran inside notify and resolve, so the log is complete without waiting.
        QCOMPARE(log, expected);
    }
    // Every recorded thread must be the worker for posted delivery, or the main thread for direct
    // calls.
    QThread* const expectedThread = runsOnWorker ? worker.thread() : QThread::currentThread();
    QMutexLocker lock(&mutex);
    for (QThread* thread : qAsConst(threads))
        QCOMPARE(thread, expectedThread);
}

// Callbacks registered from a thread that has stopped must never run, and their captures must
// still be destroyed.
void TestQDeferred::finishedThreadIsNeverCalled()
{
    Counted::alive = 0;
    int calls = 0;
    auto* worker = new WorkerThread;
    QDeferred<int> deferred;
    // The init-capture holds one Counted. After runThere returns, only the copies inside the two
    // registered callbacks remain, hence 2.
    worker->runThere([&, counted = Counted()] {
        deferred.done([&calls, counted](int) { ++calls; });
        deferred.doneZero([&calls, counted] { ++calls; });
    });
    QCOMPARE(Counted::alive, 2);
    // The worker's event loop ends before settlement, so anything posted for its callbacks can
    // never be processed.
    worker->stop();

    deferred.resolve(1);
    QCoreApplication::sendPostedEvents();
    // Neither callback ran on the main thread instead of the stopped worker.
    QCOMPARE(calls, 0);

    delete worker;
    // By the time the worker is destroyed, no copy of Counted remains, even though the result
    // itself is still alive.
    QCOMPARE(Counted::alive, 0);
}

// Callbacks registered by two threads on one result: each thread's run on that thread, those of the settling thread
// at once, the others posted to their thread; on each, callbacks with values before those without.
void TestQDeferred::twoThreads_data()
{
    // The expected logs are the same whether main or the worker settles. Only when each side's log
    // fills differs.
    QTest::addColumn<bool>("settledByWorker");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("mainLog");
    QTest::addColumn<QString>("workerLog");

    // m1 is the main thread's first done. Main logs both done callbacks before mz, and the worker
    // logs w2 before wz.
    QTest::newRow("resolved by main") << false << "resolve"
                                      << "m1=5 m2=5 mz"
                                      << "w2=5 wz";
    QTest::newRow("resolved by worker") << true << "resolve"
                                        << "m1=5 m2=5 mz"
                                        << "w2=5 wz";
    QTest::newRow("rejected by main") << false << "reject"
                                      << "mf=5 mfz"
                                      << "wf=5 wfz";
    QTest::newRow("rejected by worker") << true << "reject"
                                        << "mf=5 mfz"
                                        << "wf=5 wfz";
    // Without values only the failZero callbacks run, one on each side.
    QTest::newRow("rejected without values by worker") << true << "rejectZero"
                                                       << "mfz"
                                                       << "wfz";
    // A notification reaches only the progress callbacks, one on each side.
    QTest::newRow("notified by worker") << true << "notify"
                                        << "mp=5"
                                        << "wp=5";
}

void TestQDeferred::twoThreads()
{
    QFETCH(bool, settledByWorker);
    QFETCH(QString, outcome);
    QFETCH(QString, mainLog);
    QFETCH(QString, workerLog);

    WorkerThread worker;
    QDeferred<int> deferred;
    QMutex mutex;
    // Index 0 is the main thread's log and index 1 the worker's. Both are guarded by the mutex.
    QStringList logs[2];
    bool wrongThread = false;
    // Entry 0 is the main thread's log, entry 1 the worker's; each callback checks that it runs on its own thread.
    const auto logger = [&](int side, const QString& label) {
        // expected is fixed when the logger is made. logger(0, ...) is only called on the main
        // thread, so currentThread is the main thread there.
        QThread* const expected = side == 0 ? QThread::currentThread() : worker.thread();
        // Generic over the values, so one logger serves callbacks with an int and without. if
        // constexpr picks the format by argument count.
        return [&, side, label, expected](auto... value) {
            QMutexLocker lock(&mutex);
            // Sticky: one callback on the wrong thread leaves the flag set for the final check.
            wrongThread = wrongThread || QThread::currentThread() != expected;
            if constexpr (sizeof...(value) == 0)
                logs[side] << label;
            else
                logs[side] << QStringLiteral("%1=%2").arg(label).arg(value...);
        };
    };
    // Registers every kind of callback on one side. The worker calls it through runThere, so its
    // registrations belong to the worker thread.
    const auto registerOn = [&](int side, const QString& prefix) {
        deferred.doneZero(logger(side, prefix + "z"))
            .done(logger(side, prefix + "2"))
            .failZero(logger(side, prefix + "fz"))
            .fail(logger(side, prefix + "f"))
            .progress(logger(side, prefix + "p"));
    };
    // Interleaved: main, worker, main again.
    deferred.done(logger(0, "m1"));
    worker.runThere([&] { registerOn(1, "w"); });
    registerOn(0, "m");

    const auto settle = [&] {
        if (outcome == QLatin1String("resolve"))
            deferred.resolve(5);
        else if (outcome == QLatin1String("reject"))
            deferred.reject(5);
        else if (outcome == QLatin1String("rejectZero"))
            deferred.rejectZero();
        else
            deferred.notify(5);
    };
    const auto logOf = [&](int side) {
        QMutexLocker lock(&mutex);
        return logs[side].join(QLatin1Char(' '));
    };
    // When the worker settles, its own callbacks run inside runThere, so its log is complete when
    // runThere returns. The main thread's callbacks wait as posted events until sendPostedEvents.
    if (settledByWorker) {
        worker.runThere(settle);
        QCOMPARE(logOf(1), workerLog);
        QCOMPARE(logOf(0), QString());
        QCoreApplication::sendPostedEvents();
        QCOMPARE(logOf(0), mainLog);
    } else {
        // When the main thread settles, its own callbacks run at once, and the worker's arrive
        // through its event loop and are polled for.
        settle();
        QCOMPARE(logOf(0), mainLog);
        QTRY_COMPARE_WITH_TIMEOUT(logOf(1), workerLog, 20000);
    }
    // Nothing more arrives on either side: a round trip through the worker's event loop comes after its deliveries.
    worker.runThere([] {});
    // Flushes anything still posted to the main thread, so the logs can be checked for late extra
    // entries.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(logOf(0), mainLog);
    QCOMPARE(logOf(1), workerLog);
    QVERIFY(!wrongThread);
}

// Every kind of registration, including a thenAlias step, must be destroyed with the last handle
// when the result never settles.
void TestQDeferred::releasedBeforeSettlingDestroysCallbacks()
{
    Counted::alive = 0;
    int calls = 0;
    {
        QDeferred<int> deferred;
        const Counted counted;
        deferred.done([&calls, counted](int) { ++calls; })
            .fail([&calls, counted](int) { ++calls; })
            .progress([&calls, counted](int) { ++calls; }, Qt::QueuedConnection)
            .doneZero([&calls, counted] { ++calls; })
            .failZero([&calls, counted] { ++calls; });
        deferred.thenAlias<QString>([&calls, counted](int) {
            ++calls;
            return QDeferred<QString>();
        });
        // More than one: counted itself plus the copies held by the callbacks.
        QVERIFY(Counted::alive > 1);
    }
    // Every captured copy is gone, and the queued progress callback has nothing left to deliver.
    QCOMPARE(Counted::alive, 0);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(calls, 0);
}

// Each step settles later, as a device command would: the chain must carry the middle step's failure to its end
// without starting the last step.
void TestQDeferred::chainWhoseMiddleStepFails()
{
    QDeferred<int> first;
    QDeferred<QString> second;
    QStringList log;

    // thenAlias turns the int result into a QString one. middle follows whatever result the
    // callback returns, here second.
    QDeferred<QString> middle = first.thenAlias<QString>([&](int value) {
        log << QStringLiteral("second started with %1").arg(value);
        return second;
    });
    middle.fail([&](const QString& error) { log << QStringLiteral("middle failed: ") + error; });
    // The third step never starts in this test, because its source, middle, is rejected.
    QDeferred<> last = middle.thenAlias<>([&](const QString&) {
        log << QStringLiteral("third started");
        return QDeferred<>();
    });
    last.done([&] { log << QStringLiteral("last done"); })
        .fail([&] { log << QStringLiteral("last fail"); })
        .failZero([&] { log << QStringLiteral("last failZero"); });

    first.resolve(5);
    // Only the first step's callback has run, because middle waits on second, which has not
    // settled.
    QCOMPARE(log, QStringList { "second started with 5" });
    second.reject(QStringLiteral("jammed"));
    // Trace: second rejects with "jammed", middle's fail receives it, and last, which has no value
    // types, gets the rejection without values, so failZero runs and fail does not.
    QCOMPARE(log, (QStringList { "second started with 5", "middle failed: jammed", "last failZero" }));
}

void TestQDeferred::chainPassesOnOutcomeAndProgress_data()
{
    QTest::addColumn<QString>("sourceOutcome");
    QTest::addColumn<QString>("innerOutcome");
    QTest::addColumn<QString>("expected");

    // A rejection of the int source never calls the step. The chained QString result is rejected
    // without values, so only failZero runs, whether the source rejected with a value or without.
    QTest::newRow("source rejected") << "reject"
                                     << ""
                                     << "failZero";
    QTest::newRow("source rejected without values") << "rejectZero"
                                                    << ""
                                                    << "failZero";
    // Trace: the source resolves with 1, so fn(1) runs. The inner result rejects with "e", which
    // the chained result passes on as fail(e) followed by failZero.
    QTest::newRow("inner rejected with values") << "resolve"
                                                << "reject"
                                                << "fn(1) fail(e) failZero";
    // Notifications of the inner result are passed on as progress, in order, before done(ok) and
    // doneZero.
    QTest::newRow("inner notifies then resolves") << "resolve"
                                                  << "resolve"
                                                  << "fn(1) progress(p1) progress(p2) done(ok) doneZero";
}

void TestQDeferred::chainPassesOnOutcomeAndProgress()
{
    QFETCH(QString, sourceOutcome);
    QFETCH(QString, innerOutcome);
    QFETCH(QString, expected);

    QDeferred<int> source;
    QDeferred<QString> inner;
    QStringList log;
    QDeferred<QString> chained = source.thenAlias<QString>([&](int value) {
        log << QStringLiteral("fn(%1)").arg(value);
        return inner;
    });
    chained.done([&](const QString& v) { log << QStringLiteral("done(%1)").arg(v); })
        .fail([&](const QString& v) { log << QStringLiteral("fail(%1)").arg(v); })
        .progress([&](const QString& v) { log << QStringLiteral("progress(%1)").arg(v); })
        .doneZero([&] { log << QStringLiteral("doneZero"); })
        .failZero([&] { log << QStringLiteral("failZero"); });
    // This notification of the source never reaches the chained result, which the expected logs
    // confirm by having no progress(0).
    source.notify(0); // not passed on

    if (sourceOutcome == QLatin1String("reject"))
        source.reject(1);
    else if (sourceOutcome == QLatin1String("rejectZero"))
        source.rejectZero();
    else
        source.resolve(1);

    // An empty innerOutcome leaves the inner result pending, as in the rows where the source is
    // rejected.
    if (innerOutcome == QLatin1String("reject")) {
        inner.reject(QStringLiteral("e"));
    } else if (innerOutcome == QLatin1String("resolve")) {
        inner.notify(QStringLiteral("p1"));
        inner.notify(QStringLiteral("p2"));
        inner.resolve(QStringLiteral("ok"));
    }
    QCOMPARE(log.join(QLatin1Char(' ')), expected);
}

// When both source and inner are already resolved, the step runs inside thenAlias and the chained
// result is resolved by the time it is returned.
void TestQDeferred::chainOnSettledSourceRunsAtOnce()
{
    QDeferred<> source;
    source.resolve();
    QDeferred<> inner;
    inner.resolve();
    bool called = false;
    bool done = false;
    QDeferred<> chained = source.thenAlias<>([&] {
        called = true;
        return inner;
    });
    QVERIFY(called);
    chained.done([&] { done = true; });
    // The done registered afterwards runs at once, because the chained result is already resolved.
    QVERIFY(done);
}

// Members come from a pool of three results; steps "rN" resolve and "jN" reject pool member N, "when" joins the
// listed members and registers the log callbacks on the joined result, "|" marks the log.
void TestQDeferred::join_data()
{
    // pairForm selects when with two results of no value; otherwise when is given a list of
    // QString results. members are indexes into the pools.
    QTest::addColumn<bool>("pairForm");
    QTest::addColumn<QList<int>>("members");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("expected");

    // Trace: after when and r1, the joined result still waits. Only r0, after the marker,
    // completes it with done then doneZero.
    QTest::newRow("pair resolves after both")
        << true << QList<int> { 0, 1 } << QStringList { "when", "r1", "|", "r0" } << "| done doneZero";
    // The first rejection rejects the joined result at once, before the marker. The later r1
    // changes nothing.
    QTest::newRow("pair early rejection, later resolution ignored")
        << true << QList<int> { 0, 1 } << QStringList { "when", "j0", "|", "r1" } << "fail failZero |";
    QTest::newRow("pair already resolved")
        << true << QList<int> { 0, 1 } << QStringList { "r0", "r1", "when", "|" } << "done doneZero |";
    QTest::newRow("pair already rejected member")
        << true << QList<int> { 0, 1 } << QStringList { "j1", "when", "|", "r0" } << "fail failZero |";
    // The same result given twice counts once: resolving it alone completes the join.
    QTest::newRow("pair of one result passed twice")
        << true << QList<int> { 2, 2 } << QStringList { "when", "|", "r2" } << "| done doneZero";
    QTest::newRow("list resolves after the last")
        << false << QList<int> { 0, 1, 2 } << QStringList { "when", "r2", "r0", "|", "r1" } << "| done doneZero";
    QTest::newRow("list with settled members")
        << false << QList<int> { 0, 1, 2 } << QStringList { "r0", "r1", "when", "|", "r2" } << "| done doneZero";
    // j2 rejects the list join before the marker. The later j1 adds nothing.
    QTest::newRow("list rejects at the first failure")
        << false << QList<int> { 0, 1, 2 } << QStringList { "when", "r0", "j2", "|", "j1" } << "fail failZero |";
    QTest::newRow("list of one result passed twice")
        << false << QList<int> { 1, 1 } << QStringList { "when", "|", "r1" } << "| done doneZero";
    // An empty list gives a joined result that is already resolved, so its callbacks run at
    // registration.
    QTest::newRow("empty list is complete at once")
        << false << QList<int> {} << QStringList { "when", "|" } << "done doneZero |";
}

void TestQDeferred::join()
{
    QFETCH(bool, pairForm);
    QFETCH(QList<int>, members);
    QFETCH(QStringList, steps);
    QFETCH(QString, expected);

    // Each step settles the same index in both pools, so the same step strings drive either form.
    QList<QDeferred<>> plain { QDeferred<>(), QDeferred<>(), QDeferred<>() };
    QList<QDeferred<QString>> texts { QDeferred<QString>(), QDeferred<QString>(), QDeferred<QString>() };
    QStringList log;
    QDeferred<> joined;
    for (const QString& step : qAsConst(steps)) {
        if (step == QLatin1String("when")) {
            if (pairForm) {
                // The joined result has no values in either form, whatever the members carry.
                joined = QDeferred<>::when(plain[members[0]], plain[members[1]]);
            } else {
                QList<QDeferred<QString>> list;
                for (int index : qAsConst(members))
                    list << texts[index];
                joined = QDeferred<>::when(list);
            }
            joined.done([&] { log << QStringLiteral("done"); })
                .fail([&] { log << QStringLiteral("fail"); })
                .doneZero([&] { log << QStringLiteral("doneZero"); })
                .failZero([&] { log << QStringLiteral("failZero"); });
        } else if (step == QLatin1String("|")) {
            log << step;
        } else {
            const int index = step.mid(1).toInt();
            if (step.startsWith(QLatin1Char('r'))) {
                plain[index].resolve();
                texts[index].resolve(QStringLiteral("ok"));
            } else {
                plain[index].reject();
                texts[index].reject(QStringLiteral("bad"));
            }
        }
    }
    // Flushes posted events so the comparison also covers any posted deliveries.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(log.join(QLatin1Char(' ')), expected);
}

void TestQDeferred::guardedCallbacks_data()
{
    // context says whether the guard object lives, is destroyed before settlement, or is null.
    // outcome chooses resolve or reject.
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("expected");

    QTest::newRow("context alive, resolved") << "alive"
                                             << "resolve"
                                             << "done=1";
    QTest::newRow("context alive, rejected") << "alive"
                                             << "reject"
                                             << "fail=1";
    QTest::newRow("context gone, resolved") << "gone"
                                            << "resolve"
                                            << "";
    QTest::newRow("context gone, rejected") << "gone"
                                            << "reject"
                                            << "";
    // With a null guard, nothing is guarded and the callback runs as usual.
    QTest::newRow("null context guards nothing") << "null"
                                                 << "resolve"
                                                 << "done=1";
}

void TestQDeferred::guardedCallbacks()
{
    QFETCH(QString, context);
    QFETCH(QString, outcome);
    QFETCH(QString, expected);

    auto owner = std::make_unique<QObject>();
    // Only the "null" row passes no guard object.
    const QObject* guard = context == QLatin1String("null") ? nullptr : owner.get();
    QDeferred<int> deferred;
    QStringList log;
    deferred.done(guard, [&log](int value) { log << QStringLiteral("done=%1").arg(value); })
        .fail(guard, [&log](int value) { log << QStringLiteral("fail=%1").arg(value); });
    // The guard object is destroyed before settlement, so neither guarded callback may run.
    if (context == QLatin1String("gone"))
        owner.reset();
    if (outcome == QLatin1String("resolve"))
        deferred.resolve(1);
    else
        deferred.reject(1);
    QCOMPARE(log.join(QLatin1Char(' ')), expected);
}

// Three steps a, b, c of the same kind chained with then(); steps: "a:resolve:1", "b:reject:9", "a:rejectZero",
// "c:notify:5", "context:gone".
void TestQDeferred::thenChain_data()
{
    // The steps settle results a, b and c of the chain a→step1→b→step2→c, or destroy the context
    // that guards both steps.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("expected");

    // Trace: a resolves with 1, running step1, which returns b. b resolves with 2, running step2,
    // which returns c. c's notification 5 reaches the end as progress(5), then done(3) and
    // doneZero.
    QTest::newRow("each step starts after the one before") << QStringList { "a:resolve:1", "b:resolve:2", "c:notify:5",
        "c:resolve:3" } << "step1(1) step2(2) progress(5) done(3) doneZero";
    // b's rejection with 9 skips step2 and ends the chain as fail(9) followed by failZero.
    QTest::newRow("a middle failure passes unchanged to the end")
        << QStringList { "a:resolve:1", "b:reject:9", "c:resolve:3" } << "step1(1) fail(9) failZero";
    QTest::newRow("a first failure starts no step")
        << QStringList { "a:reject:4", "b:resolve:2" } << "fail(4) failZero";
    // A rejection without values reaches the end without values, so only failZero runs.
    QTest::newRow("a failure without values stays without")
        << QStringList { "a:resolve:1", "b:rejectZero" } << "step1(1) failZero";
    QTest::newRow("source rejected without values") << QStringList { "a:rejectZero" } << "failZero";
    // Once the context is gone, the step guarded by it does not start. The chain is rejected
    // without values, so failZero is all that follows.
    QTest::newRow("context gone: the next step does not start")
        << QStringList { "a:resolve:1", "context:gone", "b:resolve:2" } << "step1(1) failZero";
    QTest::newRow("context gone before the first step") << QStringList { "context:gone", "a:resolve:1" } << "failZero";
    // b and c settle before a. When a resolves, step1 gets the already-resolved b, so step2 runs
    // at once, and c's value ends the chain. c's earlier settlement brings no progress.
    QTest::newRow("already settled steps run at once")
        << QStringList { "b:resolve:2", "c:resolve:3", "a:resolve:1" } << "step1(1) step2(2) done(3) doneZero";
}

void TestQDeferred::thenChain()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, expected);

    // Operator[] on keys that already exist returns the stored handles, both here and inside the
    // steps.
    QMap<QString, QDeferred<int>> results { { "a", {} }, { "b", {} }, { "c", {} } };
    auto context = std::make_unique<QObject>();
    QStringList log;
    const QDeferred<int> chained = results["a"]
                                       .then(context.get(),
                                           [&](int value) {
                                               log << QStringLiteral("step1(%1)").arg(value);
                                               return results["b"];
                                           })
                                       .then(context.get(), [&](int value) {
                                           log << QStringLiteral("step2(%1)").arg(value);
                                           return results["c"];
                                       });
    // Callbacks are registered through a temporary copy of the chain's handle.
    QDeferred<int>(chained)
        .done([&](int value) { log << QStringLiteral("done(%1)").arg(value); })
        .fail([&](int value) { log << QStringLiteral("fail(%1)").arg(value); })
        .progress([&](int value) { log << QStringLiteral("progress(%1)").arg(value); })
        .doneZero([&] { log << QStringLiteral("doneZero"); })
        .failZero([&] { log << QStringLiteral("failZero"); });

    for (const QString& step : qAsConst(steps)) {
        const QStringList parts = step.split(QLatin1Char(':'));
        // Destroying the context is a step of its own in the row's order, without settling
        // anything.
        if (parts[0] == QLatin1String("context")) {
            context.reset();
            continue;
        }
        const QDeferred<int>& result = results[parts[0]];
        // A missing third part, as in "a:rejectZero", gives 0, which that step does not use.
        const int value = parts.value(2).toInt();
        if (parts[1] == QLatin1String("resolve"))
            result.resolve(value);
        else if (parts[1] == QLatin1String("reject"))
            result.reject(value);
        else if (parts[1] == QLatin1String("rejectZero"))
            result.rejectZero();
        else if (parts[1] == QLatin1String("notify"))
            result.notify(value);
    }
    QCOMPARE(log.join(QLatin1Char(' ')), expected);
}

void TestQDeferred::thenWithFailureStep()
{
    // A device step of one kind (a code) feeding an operation of another (a text): the failure step turns the
    // device's failure into the operation's, or recovers from it.
    const auto operation = [](QDeferred<int> device) {
        // The null context leaves both steps unguarded. The second step handles the device's
        // failure and returns the operation's own result.
        return device.then(
            nullptr,
            [](int code) {
                QDeferred<QString> next;
                next.resolve(QStringLiteral("done %1").arg(code));
                return next;
            },
            [](int code) {
                QDeferred<QString> next;
                // Code 14 is turned into a success and any other failure code into a text error,
                // as the expected log records.
                if (code == 14)
                    next.resolve(QStringLiteral("already there"));
                else
                    next.reject(QStringLiteral("Issue failed : code %1").arg(code));
                return next;
            });
    };
    QStringList log;
    // Each outcome gets a fresh device result, and the whole chain settles inside the same
    // iteration, because each step returns a result that is already settled.
    for (int outcome : { 0, 14, 3 }) {
        QDeferred<int> device;
        operation(device)
            .done([&log](const QString& text) { log << QStringLiteral("ok: ") + text; })
            .fail([&log](const QString& text) { log << QStringLiteral("failed: ") + text; });
        if (outcome == 0)
            device.resolve(0);
        else
            device.reject(outcome);
    }
    // Trace: 0 resolves to "done 0". Rejecting with 14 recovers as "already there". Rejecting with
    // 3 fails with the formatted code.
    QCOMPARE(log, (QStringList { "ok: done 0", "ok: already there", "failed: Issue failed : code 3" }));
}

// A then() chain with a live context, released before its source settles, must destroy the step
// and the callback on its result.
void TestQDeferred::thenReleasedUnsettledFreesEverything()
{
    Counted::alive = 0;
    {
        QDeferred<int> source;
        QObject context;
        const Counted counted;
        source.then(&context, [counted](int) { return QDeferred<int>(); }).fail([counted](int) {});
        // More than one: counted plus the copies held by the step and by the fail callback.
        QVERIFY(Counted::alive > 1);
    }
    QCOMPARE(Counted::alive, 0);
}

// Each state query is checked against one result per state.
void TestQDeferred::stateQueries()
{
    QDeferred<int> resolved;
    QDeferred<int> rejected;
    QDeferred<int> withoutValues;
    QDeferred<int> pending;
    resolved.resolve(1);
    rejected.reject(2);
    withoutValues.rejectZero();
    QVERIFY(pending.isPending() && !pending.isResolved() && !pending.isRejected());
    QVERIFY(resolved.isResolved() && !resolved.isPending() && !resolved.isRejected());
    QVERIFY(rejected.isRejected() && !rejected.isPending());
    // A rejection without values also counts as rejected.
    QVERIFY(withoutValues.isRejected());
}

QTEST_GUILESS_MAIN(TestQDeferred)
#include "tst_qdeferred.moc"

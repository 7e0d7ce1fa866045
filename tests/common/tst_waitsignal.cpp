#include "common/QDeferredWait.h"
#include "common/WaitSignal.h"
#include "support/LogCapture.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Stands for a device client: one signal with an argument, one without.
class Emitter : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Connections still held on the two signals.
    int listeners() const { return receivers(SIGNAL(withValue(QString))) + receivers(SIGNAL(plain())); }

signals:
    void withValue(const QString& value);
    void plain();
};

// Records how a wait settled: "pending", "resolved" or "rejected" (fail and failZero both seen).
struct Outcome
{
    explicit Outcome(QDeferred<> deferred)
    {
        deferred.done([this] { state = QStringLiteral("resolved"); }).fail([this] { ++fails; }).failZero([this] {
            state = fails == 1 ? QStringLiteral("rejected") : QStringLiteral("fail missing");
        });
    }
    QString state = QStringLiteral("pending");
    int fails = 0;
};

} // namespace

class TestWaitSignal : public QObject
{
    Q_OBJECT

private slots:
    void signalResolves_data();
    void signalResolves();
    void timeoutRejects();
    void lateSignalChangesNothing();
    void zeroWaitsIndefinitely();
    void destroyedObjectRejects_data();
    void destroyedObjectRejects();
    void destroyedContextRejects();
    void firstEventSettles_data();
    void firstEventSettles();
    void listenPassesArguments();
    void timeoutFollowsOrRejects_data();
    void timeoutFollowsOrRejects();
};

void TestWaitSignal::signalResolves_data()
{
    QTest::addColumn<bool>("withArgument");
    QTest::addColumn<int>("timeoutMsec");

    QTest::newRow("signal with argument") << true << 5000;
    QTest::newRow("signal without argument") << false << 5000;
    QTest::newRow("no time-out") << false << 0;
}

void TestWaitSignal::signalResolves()
{
    QFETCH(bool, withArgument);
    QFETCH(int, timeoutMsec);

    Emitter emitter;
    Outcome outcome(withArgument ? Utils::waitSignal(&emitter, &Emitter::withValue, timeoutMsec)
                                 : Utils::waitSignal(&emitter, &Emitter::plain, timeoutMsec));
    QCOMPARE(outcome.state, QStringLiteral("pending"));
    if (withArgument)
        emit emitter.withValue(QStringLiteral("card"));
    else
        emit emitter.plain();
    QCOMPARE(outcome.state, QStringLiteral("resolved"));

    // The wait lets go of the signal after the first event; a second signal settles nothing again.
    QCOMPARE(emitter.listeners(), 0);
    emit emitter.plain();
    emit emitter.withValue(QString());
    QCOMPARE(outcome.state, QStringLiteral("resolved"));
}

void TestWaitSignal::timeoutRejects()
{
    Emitter emitter;
    QElapsedTimer clock;
    clock.start();
    Outcome outcome(Utils::waitSignal(&emitter, &Emitter::plain, 50));
    QCOMPARE(outcome.state, QStringLiteral("pending"));
    QTRY_COMPARE_WITH_TIMEOUT(outcome.state, QStringLiteral("rejected"), 20000);
    QVERIFY(clock.elapsed() >= 50);
}

void TestWaitSignal::lateSignalChangesNothing()
{
    Emitter emitter;
    Outcome outcome(Utils::waitSignal(&emitter, &Emitter::withValue, 20));
    QTRY_COMPARE_WITH_TIMEOUT(outcome.state, QStringLiteral("rejected"), 20000);
    // Not even a refused second settlement: the signal is no longer connected.
    LogCapture log;
    emit emitter.withValue(QStringLiteral("late"));
    QCOMPARE(log.texts(QtWarningMsg), QStringList());
    QCOMPARE(outcome.state, QStringLiteral("rejected"));
    QCOMPARE(outcome.fails, 1);
}

void TestWaitSignal::zeroWaitsIndefinitely()
{
    Emitter emitter;
    Outcome zero(Utils::waitSignal(&emitter, &Emitter::plain, 0));
    Outcome negative(Utils::waitSignal(&emitter, &Emitter::plain, -1));
    Outcome shortWait(Utils::waitSignal(&emitter, &Emitter::plain, 20));

    // Wait well beyond the short time-out, which proves the clock ran.
    QTRY_COMPARE_WITH_TIMEOUT(shortWait.state, QStringLiteral("rejected"), 20000);
    QTest::qWait(100);
    QCOMPARE(zero.state, QStringLiteral("pending"));
    QCOMPARE(negative.state, QStringLiteral("pending"));

    emit emitter.plain();
    QCOMPARE(zero.state, QStringLiteral("resolved"));
    QCOMPARE(negative.state, QStringLiteral("resolved"));
}

void TestWaitSignal::destroyedObjectRejects_data()
{
    QTest::addColumn<int>("timeoutMsec");

    QTest::newRow("with time-out") << 60000;
    QTest::newRow("no time-out") << 0;
}

void TestWaitSignal::destroyedObjectRejects()
{
    QFETCH(int, timeoutMsec);

    auto emitter = std::make_unique<Emitter>();
    Outcome outcome(Utils::waitSignal(emitter.get(), &Emitter::withValue, timeoutMsec));
    emitter.reset();
    // Rejected from the event loop, never from inside the object's destructor.
    QCOMPARE(outcome.state, QStringLiteral("pending"));
    QTRY_COMPARE_WITH_TIMEOUT(outcome.state, QStringLiteral("rejected"), 20000);
    QTest::qWait(10);
    QCOMPARE(outcome.fails, 1);
}

void TestWaitSignal::destroyedContextRejects()
{
    // The card issuer waits on the dispenser's signals with itself as context: an issuer destroyed first must end
    // the wait, while the dispenser lives on with nothing left connected.
    Emitter emitter;
    auto context = std::make_unique<QObject>();
    Outcome outcome(QDeferredWait<>::forSignal(&emitter, &Emitter::plain, 0, context.get()));
    QCOMPARE(emitter.listeners(), 1);
    context.reset();
    QCOMPARE(outcome.state, QStringLiteral("pending"));
    QTRY_COMPARE_WITH_TIMEOUT(outcome.state, QStringLiteral("rejected"), 20000);
    QCOMPARE(emitter.listeners(), 0);
    emit emitter.plain();
    QCOMPARE(outcome.state, QStringLiteral("rejected"));
}

// Steps: "resolve", "reject", "rejectZero", "expire" (a short time limit that runs out), "signal", "gone" (the
// sender destroyed). Only the first settles the wait; the others are dropped without a warning.
void TestWaitSignal::firstEventSettles_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("answer, then the time limit") << QStringList { "resolve", "expire" } << "resolved 7";
    QTest::newRow("time limit, then a late answer") << QStringList { "expire", "resolve" } << "rejected -1";
    QTest::newRow("refusal, then an answer") << QStringList { "reject", "resolve", "rejectZero" } << "rejected 3";
    QTest::newRow("no values, then an answer") << QStringList { "rejectZero", "resolve" } << "rejected";
    QTest::newRow("signal, then the sender gone") << QStringList { "signal", "gone" } << "resolved 5";
    QTest::newRow("sender gone, then an answer") << QStringList { "gone", "resolve" } << "rejected -2";
}

void TestWaitSignal::firstEventSettles()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, outcome);

    auto emitter = std::make_unique<Emitter>();
    QDeferredWait<int> wait;
    wait.listen(
        emitter.get(), &Emitter::plain, nullptr, [](const QDeferredWait<int>& w) { w.resolve(5); },
        [](const QDeferredWait<int>& w) { w.reject(-2); });
    QString seen = QStringLiteral("pending");
    wait.result()
        .done([&seen](int value) { seen = QStringLiteral("resolved %1").arg(value); })
        .fail([&seen](int value) { seen = QStringLiteral("rejected %1").arg(value); })
        .failZero([&seen] {
            if (seen == QLatin1String("pending"))
                seen = QStringLiteral("rejected");
        });

    LogCapture log;
    for (const QString& step : qAsConst(steps)) {
        if (step == QLatin1String("resolve")) {
            wait.resolve(7);
        } else if (step == QLatin1String("reject")) {
            wait.reject(3);
        } else if (step == QLatin1String("rejectZero")) {
            wait.rejectZero();
        } else if (step == QLatin1String("signal")) {
            emit emitter->plain();
        } else if (step == QLatin1String("gone")) {
            emitter.reset();
            QCoreApplication::sendPostedEvents();
        } else if (step == QLatin1String("expire")) {
            bool over = false;
            QTimer::singleShot(60, [&over] { over = true; });
            wait.expireAfter(10, [](const QDeferredWait<int>& w) { w.reject(-1); });
            QTRY_VERIFY_WITH_TIMEOUT(over, 20000);
        }
    }
    QCOMPARE(seen, outcome);
    QVERIFY(wait.isSettled());
    QCOMPARE(log.texts(QtWarningMsg), QStringList());
}

void TestWaitSignal::listenPassesArguments()
{
    // As the card issuer's wait for an inserted card: the handler sees the signal's arguments and decides.
    Emitter emitter;
    QDeferredWait<QString> wait;
    wait.listen(
        &emitter, &Emitter::withValue, nullptr,
        [](const QDeferredWait<QString>& w, const QString& value) {
            if (value.isEmpty())
                w.reject(QStringLiteral("Invalid card"));
            else
                w.resolve(value);
        },
        [](const QDeferredWait<QString>& w) { w.reject(QStringLiteral("gone")); });
    QString seen;
    wait.result().fail([&seen](const QString& error) { seen = QStringLiteral("failed: ") + error; });
    emit emitter.withValue(QString());
    QCOMPARE(seen, QStringLiteral("failed: Invalid card"));
    QCOMPARE(emitter.listeners(), 0);
}

void TestWaitSignal::timeoutFollowsOrRejects_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("answered in time") << "resolve"
                                      << "resolved ok";
    QTest::newRow("refused in time") << "reject"
                                     << "rejected refused";
    QTest::newRow("refused without values") << "rejectZero"
                                            << "rejected";
    QTest::newRow("answered too late") << "late"
                                       << "rejected Timeout";
}

void TestWaitSignal::timeoutFollowsOrRejects()
{
    QFETCH(QString, source);
    QFETCH(QString, outcome);

    QDeferred<QString> step;
    QString seen = QStringLiteral("pending");
    QDeferredWait<QString>::timeout(step, 20, QStringLiteral("Timeout"))
        .done([&seen](const QString& value) { seen = QStringLiteral("resolved ") + value; })
        .fail([&seen](const QString& value) { seen = QStringLiteral("rejected ") + value; })
        .failZero([&seen] {
            if (seen == QLatin1String("pending"))
                seen = QStringLiteral("rejected");
        });
    if (source == QLatin1String("resolve"))
        step.resolve(QStringLiteral("ok"));
    else if (source == QLatin1String("reject"))
        step.reject(QStringLiteral("refused"));
    else if (source == QLatin1String("rejectZero"))
        step.rejectZero();
    QTRY_VERIFY_WITH_TIMEOUT(seen != QLatin1String("pending"), 20000);
    // The source's own late answer changes nothing.
    if (source == QLatin1String("late"))
        step.resolve(QStringLiteral("late"));
    QCOMPARE(seen, outcome);
}

QTEST_GUILESS_MAIN(TestWaitSignal)
#include "tst_waitsignal.moc"

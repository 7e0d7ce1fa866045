#include "common/WaitSignal.h"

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

    // The timer is gone after the first event; a second signal settles nothing again.
    emit emitter.plain();
    emit emitter.withValue(QString());
    QTRY_COMPARE(emitter.findChildren<QTimer*>().size(), 0);
    QCOMPARE(outcome.state, QStringLiteral("resolved"));
}

void TestWaitSignal::timeoutRejects()
{
    Emitter emitter;
    QElapsedTimer clock;
    clock.start();
    Outcome outcome(Utils::waitSignal(&emitter, &Emitter::plain, 50));
    QCOMPARE(outcome.state, QStringLiteral("pending"));
    QTRY_COMPARE_WITH_TIMEOUT(outcome.state, QStringLiteral("rejected"), 10000);
    QVERIFY(clock.elapsed() >= 50);
}

void TestWaitSignal::lateSignalChangesNothing()
{
    Emitter emitter;
    Outcome outcome(Utils::waitSignal(&emitter, &Emitter::withValue, 20));
    QTRY_COMPARE_WITH_TIMEOUT(outcome.state, QStringLiteral("rejected"), 10000);
    // Not even a refused second settlement: the signal is no longer connected.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous
        = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
              if (type == QtWarningMsg)
                  warnings << text;
          });
    emit emitter.withValue(QStringLiteral("late"));
    qInstallMessageHandler(previous);
    QCOMPARE(warnings, QStringList());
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
    QTRY_COMPARE_WITH_TIMEOUT(shortWait.state, QStringLiteral("rejected"), 10000);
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
    QTRY_COMPARE(outcome.state, QStringLiteral("rejected"));
    QTest::qWait(10);
    QCOMPARE(outcome.fails, 1);
}

QTEST_GUILESS_MAIN(TestWaitSignal)
#include "tst_waitsignal.moc"

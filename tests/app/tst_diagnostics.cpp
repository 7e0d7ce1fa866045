/*
 * Tests the diagnostics component against a simulated lane built by LaneRig on an MQTT broker that
 * is started once for the whole run. Every test slot gets a fresh rig from init. Those that need
 * the lane call startLane, which starts the rig, wraps its terminal in a RecordingLane and builds
 * the Diagnostics over that wrapper with short timings; cleanup then tears these down in reverse
 * order. The card-path tests send requests through performTest and read the result from the
 * returned deferred, the diagnostics' signals, the lane's recorded pause and resume calls, and the
 * simulated lane's card moves. The last group checks USB and SD card detection against a temporary
 * sysfs-like tree, then checks the saved text report and the QR code, which is decoded with an
 * external tool.
 */
#include "app/Diagnostics.h"
#include "app/Test.h"
#include "cards/CardIssuer.h"
#include "lane/MIOBoard.h"
#include "support/LaneRig.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/WaitUntil.h"
#include "terminal/DiagnosticsTarget.h"
#include "terminal/Terminal.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>

// The terminal as the diagnostics see it, recording each pause and resume and whether a resume came while a test was
// still running.
class RecordingLane : public DiagnosticsTarget
{
public:
    // Holds only a reference, so the terminal must outlive this object; cleanup resets the lane
    // before the rig that owns the terminal.
    explicit RecordingLane(Terminal& terminal)
        : m_terminal(terminal)
    {
    }

    Session::State sessionState() const override { return m_terminal.sessionState(); }
    // The call is recorded before it is handed on, so a pause appears in calls even when the
    // terminal refuses it; the terminal's answer is passed back unchanged.
    bool pause() override
    {
        calls.append(QStringLiteral("pause"));
        return m_terminal.pause();
    }
    // Looks at the state as it is at the moment of the resume: a test still in progress or a busy
    // card issuer sets a flag, and the tests assert that neither flag was ever set.
    void resume() override
    {
        calls.append(QStringLiteral("resume"));
        // diagnostics stays null until startLane links it, so a resume before that point skips the
        // test check.
        if (diagnostics && diagnostics->currentTest().inProgress())
            resumedUnderTest = true;
        if (m_terminal.cardIssuer() && m_terminal.cardIssuer()->isBusy())
            resumedWhileCardBusy = true;
        m_terminal.resume();
    }
    // These accessors hand the terminal's own objects to the diagnostics without change.
    manager::CardIssuer* cardIssuer() override { return m_terminal.cardIssuer(); }
    manager::Network* network() override { return m_terminal.network(); }
    manager::MIOBoard* board() override { return m_terminal.board(); }
    QString serialNum() const override { return m_terminal.serialNum(); }

    // Each "pause" and "resume" in call order; the tests compare it with exact lists such as {
    // "pause", "resume" } to prove the lane was held once and let go once.
    QStringList calls;
    bool resumedUnderTest = false;
    bool resumedWhileCardBusy = false;
    // Not owned: startLane points it at the Diagnostics it built on this lane.
    Diagnostics* diagnostics = nullptr;

private:
    Terminal& m_terminal;
};

// QTest runs the private slots one by one in the order they are declared. It calls init before
// each slot and cleanup after it, and a slot with a matching _data slot runs once for each of that
// slot's rows.
class TestDiagnostics : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before any other slot.
    void initTestCase();
    void init();
    // Runs after each slot, whether the slot passed or failed.
    void cleanup();

    void testRecord();

    void modes_data();
    void modes();
    void refusals_data();
    void refusals();
    void refusedWhileRunning();
    void requestIsLoggedEscaped();
    void waitsForTheLanesCardOperation();
    void cancel_data();
    void cancel();
    void cancelWithoutTest();
    void cancelEndsAtOnce();
    void testAfterCancel_data();
    void testAfterCancel();
    void lostDisposalReport();
    void failureOnThirdCard();

    void usbTable_data();
    void usbTable();
    void reportText();
    void reportNotSaved();
    void qrDecoded();

private:
    // The lane started, the diagnostics on it with short pauses.
    bool startLane();
    Terminal& terminal() const { return m_rig->terminal(); }
    // Waits for the test's end and for the lane to be let go after it.
    bool waitEnd(const QDeferred<Test>& deferred, int resumes = 1);
    // Inserts a card from the driver's hand whenever the dispenser takes one and the card path is empty.
    void driveInserts();
    // Counts the simulated lane's recorded moves whose destination is the box, which is how the
    // tests count cards that ended up in the box.
    int boxMoves() const;
    // Runs the event loop until the diagnostics' resume pause has passed twice: a timer started later fires later.
    void pastResume();

    // Three steps of 10 ms keep each test quick; the fourth value is the resume pause, ResumeMs,
    // which pastResume waits out twice.
    static Diagnostics::Timing timing() { return { 10, 10, 10, ResumeMs }; }
    // No step of the card path is meant to run out of time here, a driver's insert included: the issuer's limits are
    // long, whatever the machine's speed.
    static manager::CardIssuer::Timing issuerTiming() { return { 15000, 15000, 1000 }; }
    // With 100 ms here, pastResume waits 2 * 100 = 200 ms.
    static constexpr int ResumeMs = 100;
    // The upper bound for the waits on a whole test, 30 s, kept long so that slow machines still
    // pass.
    static constexpr int TestMs = 30000;

    // Shared by every rig of the run; initTestCase starts it.
    MqttBroker m_broker;
    std::unique_ptr<LaneRig> m_rig;
    std::unique_ptr<RecordingLane> m_lane;
    std::unique_ptr<Diagnostics> m_diagnostics;
    // Set by driveInserts and dropped in cleanup, so one row's driver never acts on the next row's
    // lane.
    QMetaObject::Connection m_driver;
};

void TestDiagnostics::initTestCase()
{
    // The broker's log is printed if it fails to start, since no test can run without it.
    QVERIFY2(m_broker.start(), m_broker.log().constData());
    // The version is fixed so that the report and the QR text can be compared with "1.4.2-test".
    QCoreApplication::setApplicationVersion(QStringLiteral("1.4.2-test"));
}

void TestDiagnostics::init()
{
    // Built before the slot runs, so a slot can still change the rig's settings (as modes does
    // with "hand") before startLane starts it.
    m_rig = std::make_unique<LaneRig>(m_broker);
}

void TestDiagnostics::cleanup()
{
    // The driver connection goes first. The diagnostics, which were built on the lane, go next,
    // then the lane, which refers to the rig's terminal, and the rig goes last.
    QObject::disconnect(m_driver);
    m_diagnostics.reset();
    m_lane.reset();
    m_rig.reset();
}

bool TestDiagnostics::startLane()
{
    // Fails at once if the rig does not start or its card data is not synced, leaving m_lane and
    // m_diagnostics unset.
    if (!m_rig->start() || !m_rig->cardsSynced())
        return false;
    // The issuer's timing is set before the diagnostics exist, so every cycle runs with the long
    // limits.
    terminal().cardIssuer()->setTiming(issuerTiming());
    m_lane = std::make_unique<RecordingLane>(terminal());
    m_diagnostics = std::make_unique<Diagnostics>(*m_lane);
    m_diagnostics->setTiming(timing());
    // Without this back link, RecordingLane::resume could not tell whether a test was still
    // running.
    m_lane->diagnostics = m_diagnostics.get();
    // Returns only once the issuer reports Ready, so each test starts on an idle card path.
    return waitUntil([this] { return terminal().cardIssuer()->state() == manager::CardIssuer::Ready; });
}

bool TestDiagnostics::waitEnd(const QDeferred<Test>& deferred, int resumes)
{
    return waitUntil(
        [this, deferred, resumes] {
            // Both conditions are needed because the lane is let go after the resume pause, later
            // than the deferred settles (cancelEndsAtOnce relies on this gap). resumes is 1 for
            // one held test.
            return !deferred.isPending() && m_lane->calls.count(QStringLiteral("resume")) == resumes;
        },
        TestMs);
}

void TestDiagnostics::driveInserts()
{
    // Both are references into the rig, so the lambda and the timer stay valid only as long as the
    // rig does.
    SimLane& lane = m_rig->cards().lane();
    SimDispenser& dispenser = m_rig->simDispenser();
    const auto insert = [&lane, &dispenser] {
        // A card is inserted only when acceptance is on, the mouth and reader are empty and the
        // hand still holds a card, so at most one card is on the path at a time.
        if (dispenser.isAcceptEnabled() && lane.cardAt(SimLane::Mouth).isEmpty()
            && lane.cardAt(SimLane::Reader).isEmpty() && !lane.cardAt(SimLane::Hand).isEmpty())
            dispenser.insertCard(lane.cardAt(SimLane::Hand));
    };
    // The acceptance is switched on by a request, so a change of the lane is not enough to see it: look each time
    // the dispenser has answered as well.
    m_driver = connect(&lane, &SimLane::changed, &dispenser, insert, Qt::QueuedConnection);
    // The timer is a child of the dispenser and is destroyed with it when the rig goes; cleanup's
    // disconnect does not stop it.
    auto* poll = new QTimer(&dispenser);
    connect(poll, &QTimer::timeout, &dispenser, insert);
    // Checks every 20 ms, which catches acceptance being switched on by a request that changes
    // nothing on the lane.
    poll->start(20);
}

int TestDiagnostics::boxMoves() const
{
    int moves = 0;
    for (const SimLane::Move& move : m_rig->cards().lane().moves())
        moves += move.to == SimLane::Box ? 1 : 0;
    return moves;
}

void TestDiagnostics::pastResume()
{
    bool passed = false;
    // The single shot uses no context object, so it fires on the event loop that waitUntil keeps
    // running.
    QTimer::singleShot(2 * ResumeMs, [&passed] { passed = true; });
    QVERIFY(waitUntil([&passed] { return passed; }));
}

// --- The record ------------------------------------------------------------------------------------------------------

void TestDiagnostics::testRecord()
{
    Test empty;
    QVERIFY(!empty.inProgress());
    QCOMPARE(empty.percent(), 0);
    QCOMPARE(empty.cardId(), QStringLiteral("<none>"));

    // A three-card test named "dispense" with request id "r1" is in progress as soon as it is
    // made, and its deferred is pending.
    Test test = Test::create(QStringLiteral("dispense"), 3, QStringLiteral("r1"));
    QVERIFY(test.inProgress());
    QVERIFY(test.deferred().isPending());
    test.incrCardIndex();
    // One card of three gives 1 * 100 / 3 = 33, with integer division.
    QCOMPARE(test.percent(), 33);
    test.incrCardIndex();
    test.incrCardIndex();
    // This is the fourth increment, yet the index stays at 3: the count does not go past the
    // number of cards.
    test.incrCardIndex();
    QCOMPARE(test.currCardIndex(), 3);
    QVERIFY(test.isFinished());
    // A finished test does not pass on its own; setPass must be called.
    QVERIFY(!test.result());
    test.setPass();
    QVERIFY(test.result());

    // No request id is given here.
    Test failed = Test::create(QStringLiteral("acceptEject"), 2);
    // The failing card's id is taken from the tag, so cardId() then returns "04A1B2".
    failed.setFail(QStringLiteral("Eject failed"), Tag::Ptr::create(QStringLiteral("04A1B2"), Tag::Type {}));
    QVERIFY(failed.isFinished() && !failed.inProgress() && !failed.result());
    QCOMPARE(failed.cardId(), QStringLiteral("04A1B2"));

    Test cancelled = Test::create(QStringLiteral("dispense"), 2);
    cancelled.cancel();
    // A cancelled test is a separate state: neither in progress nor finished.
    QVERIFY(cancelled.isCancelled() && !cancelled.inProgress() && !cancelled.isFinished());

    // Settled with itself as the deferred carries it; the sanitizers' leak check at exit fails on a result that
    // keeps itself alive.
    QDeferred<Test> deferred = test.deferred();
    // The deferred is resolved with delivered() rather than with the record itself.
    deferred.resolve(test.delivered());
    Test delivered;
    // done on an already resolved deferred runs the callback at once, which is why delivered can
    // be checked on the next line.
    deferred.done([&delivered](const Test& result) { delivered = result; });
    QVERIFY(delivered.result());
    // The delivered copy still sees its deferred as resolved.
    QVERIFY(delivered.deferred().isResolved());
}

// --- Card-path tests -------------------------------------------------------------------------------------------------

void TestDiagnostics::modes_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("cards");
    // Whether the simulated dispenser reports the disposal before or after it answers the request.
    QTest::addColumn<bool>("disposedFirst");
    // Cards placed in the driver's hand before the lane starts; driveInserts feeds them to the
    // dispenser.
    QTest::addColumn<int>("hand");
    // The number of moves to the box that each row expects.
    QTest::addColumn<int>("boxed");

    QTest::newRow("dispense, disposal before the answer") << "dispense" << 3 << true << 0 << 3;
    QTest::newRow("dispense, disposal after the answer") << "dispense" << 3 << false << 0 << 3;
    QTest::newRow("dispense, two cards") << "dispense" << 2 << true << 0 << 2;
    // Each accept mode gets as many cards in hand as it has cycles, except acceptEject, whose
    // single card serves all three cycles and never reaches the box.
    QTest::newRow("acceptDispose, disposal before the answer") << "acceptDispose" << 3 << true << 3 << 3;
    QTest::newRow("acceptDispose, disposal after the answer") << "acceptDispose" << 3 << false << 3 << 3;
    QTest::newRow("acceptDiscard") << "acceptDiscard" << 2 << false << 2 << 2;
    QTest::newRow("acceptEject") << "acceptEject" << 3 << true << 1 << 0;
}

void TestDiagnostics::modes()
{
    QFETCH(QString, mode);
    QFETCH(int, cards);
    QFETCH(bool, disposedFirst);
    QFETCH(int, hand);
    QFETCH(int, boxed);

    // Set before startLane, so the lane starts with that many cards in hand.
    m_rig->set(QStringLiteral("hand"), QString::number(hand));
    QVERIFY(startLane());
    // The disposal order can be changed only on the running rig, so this comes after startLane.
    m_rig->simDispenser().setDisposedOrder(
        disposedFirst ? SimDispenser::EventOrder::BeforeReply : SimDispenser::EventOrder::AfterReply);
    // Needed by the accept modes; in the dispense rows the hand is empty, so nothing gets
    // inserted.
    driveInserts();
    QSignalSpy started(m_diagnostics.get(), &Diagnostics::testStarted);
    QSignalSpy progress(m_diagnostics.get(), &Diagnostics::testProgress);
    QSignalSpy finished(m_diagnostics.get(), &Diagnostics::testFinished);
    QStringList percents;
    connect(m_diagnostics.get(), &Diagnostics::testProgress, this,
        [this, &percents] { percents.append(m_diagnostics->testPercent()); });
    QList<int> reported;

    // testStarted is emitted and the terminal paused before performTest returns, as the next two
    // checks show.
    QDeferred<Test> deferred = m_diagnostics->performTest(mode, cards, QStringLiteral("req-7"));
    // Attached after the call, and it still receives every report, so no progress is reported
    // before performTest returns.
    deferred.progress([&reported](const Test& test) { reported.append(test.percent()); });
    QCOMPARE(started.count(), 1);
    QVERIFY(terminal().isPaused());
    QVERIFY(waitEnd(deferred));
    QVERIFY(m_rig->fence());

    Test result;
    // The deferred has settled by now, so the callback runs immediately.
    deferred.done([&result](const Test& test) { result = test; });
    QVERIFY2(result.result(), qPrintable(result.error()));
    QCOMPARE(result.error(), QString());
    QCOMPARE(result.id(), QStringLiteral("req-7"));
    QCOMPARE(result.name(), mode);
    QCOMPARE(result.currCardIndex(), cards);
    QCOMPARE(result.cardId().isEmpty(), false);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).value<Test>().result(), true);

    QStringList expected;
    QList<int> expectedPercents;
    for (int card = 1; card <= cards; ++card) {
        // Each card's percent is card * 100 / cards: 33, 66, 100 for three cards and 50, 100 for
        // two.
        expected.append(QString::number(card * 100 / cards));
        expectedPercents.append(card * 100 / cards);
    }
    QCOMPARE(percents, expected);
    QCOMPARE(reported, expectedPercents);
    QCOMPARE(progress.count(), cards);
    if (cards == 2)
        QCOMPARE(percents, (QStringList { "50", "100" }));

    // Exactly the cards asked for went to the box, also when the disposal was reported before the answer.
    QCOMPARE(boxMoves(), boxed);
    // One hold and one release for the whole test, whatever the number of cards.
    QCOMPARE(m_lane->calls, (QStringList { "pause", "resume" }));
    QVERIFY(!m_lane->resumedUnderTest);
    QVERIFY(!terminal().isPaused());
}

void TestDiagnostics::refusals_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("cards");
    // A Session::State passed as an int.
    QTest::addColumn<int>("session");
    QTest::addColumn<QString>("error");

    QTest::newRow("session in progress") << "dispense" << 3 << int(Session::DataCollect) << "A session is in progress";
    QTest::newRow("unknown mode") << "eject" << 1 << int(Session::Idle) << "Unknown test mode";
    // An empty mode is refused as unknown even in the Stopped state; only the DataCollect row
    // expects the session refusal.
    QTest::newRow("empty mode") << "" << 1 << int(Session::Stopped) << "Unknown test mode";
    QTest::newRow("no cards") << "dispense" << 0 << int(Session::Idle) << "Invalid number of cards";
    // Zero and negative counts are both refused.
    QTest::newRow("negative count") << "acceptDispose" << -2 << int(Session::Idle) << "Invalid number of cards";
}

void TestDiagnostics::refusals()
{
    QFETCH(QString, mode);
    QFETCH(int, cards);
    QFETCH(int, session);
    QFETCH(QString, error);

    QVERIFY(startLane());
    // The session state is forced after the lane starts, so it overrides whatever state starting
    // the lane produced.
    terminal().session()->setState(Session::State(session));
    QSignalSpy started(m_diagnostics.get(), &Diagnostics::testStarted);
    QSignalSpy finished(m_diagnostics.get(), &Diagnostics::testFinished);
    const int cartridge = m_rig->cards().lane().count(SimLane::Cartridge);

    QDeferred<Test> deferred = m_diagnostics->performTest(mode, cards, QStringLiteral("r9"));
    // A refusal settles before performTest returns, with no testStarted signal but with one
    // testFinished signal.
    QVERIFY(deferred.isResolved());
    Test result;
    deferred.done([&result](const Test& test) { result = test; });
    QVERIFY(!result.result());
    QCOMPARE(result.error(), error);
    QCOMPARE(result.id(), QStringLiteral("r9"));
    QCOMPARE(result.currCardIndex(), 0);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).value<Test>().error(), error);
    QCOMPARE(started.count(), 0);
    QVERIFY(!m_diagnostics->currentTest().inProgress());

    // Waits past the resume pause, so a late resume would still show up in calls.
    pastResume();
    QVERIFY(m_rig->fence());
    // Neither held nor let go, and no card moved.
    QCOMPARE(m_lane->calls, QStringList());
    QVERIFY(!terminal().isPaused());
    // The cartridge count and the box count prove that no card moved.
    QCOMPARE(m_rig->cards().lane().count(SimLane::Cartridge), cartridge);
    QCOMPARE(boxMoves(), 0);
}

void TestDiagnostics::requestIsLoggedEscaped()
{
    // The mode and the id may come from any client of the broker: a line break in them must not forge a log line.
    QVERIFY(startLane());
    LogCapture log;
    QDeferred<Test> deferred = m_diagnostics->performTest(
        QStringLiteral("eject\n[Diagnostics] Test success : forged"), 1, QStringLiteral("r9\rforged"));
    QVERIFY(deferred.isResolved());
    // Every captured entry that starts with the diagnostics prefix.
    const QStringList lines = log.texts(QStringLiteral("[Diagnostics] "));
    QVERIFY(!lines.isEmpty());
    for (const QString& line : lines) {
        // Neither a line feed nor a carriage return may remain inside an entry.
        QVERIFY2(!line.contains(QLatin1Char('\n')) && !line.contains(QLatin1Char('\r')), qPrintable(line));
        QVERIFY2(!line.startsWith(QLatin1String("[Diagnostics] Test success")), qPrintable(line));
    }
}

void TestDiagnostics::waitsForTheLanesCardOperation()
{
    // The lane's engine may still be preparing a card when a test pauses it (here the dispenser answers its issue
    // late): the test's first cycle must not share the reader and the dispenser with that preparation.
    QVERIFY(startLane());
    // A rig command that makes the dispenser answer its next /issue request 200 ms late.
    QVERIFY(m_rig->run(QStringLiteral(R"({"cmd":"delayReplyNext","service":"dispenser","method":"/issue","ms":200})")));
    // The lane's own preparation starts first, and the issuer is busy with it before the test is
    // asked for.
    QDeferred<manager::CardIssuer::Result> preparation = terminal().cardIssuer()->prepareCard();
    QVERIFY(terminal().cardIssuer()->isBusy());
    QDeferred<Test> deferred = m_diagnostics->performTest(QStringLiteral("dispense"), 1, QStringLiteral("r1"));
    bool preparedFirst = false;
    // At the test's first progress report, the lane's preparation must already have settled.
    deferred.progress([&preparedFirst, preparation](const Test&) { preparedFirst = !preparation.isPending(); });
    QVERIFY(waitEnd(deferred));

    Test result;
    deferred.done([&result](const Test& test) { result = test; });
    QVERIFY2(result.result(), qPrintable(result.error()));
    QVERIFY(preparedFirst);
    QVERIFY(preparation.isResolved());
}

void TestDiagnostics::refusedWhileRunning()
{
    QVERIFY(startLane());
    QSignalSpy finished(m_diagnostics.get(), &Diagnostics::testFinished);
    QDeferred<Test> refused;
    bool asked = false;
    // The second request is made inside the first test's progress handler, only once, at the first
    // card.
    connect(m_diagnostics.get(), &Diagnostics::testProgress, this, [this, &refused, &asked] {
        if (!asked) {
            asked = true;
            refused = m_diagnostics->performTest(QStringLiteral("dispense"), 2, QStringLiteral("second"));
        }
    });

    QDeferred<Test> running = m_diagnostics->performTest(QStringLiteral("dispense"), 3, QStringLiteral("first"));
    QVERIFY(waitUntil([&asked] { return asked; }, TestMs));
    // The refusal settles inside that handler, while the first test is still running.
    QVERIFY(refused.isResolved());
    Test second;
    refused.done([&second](const Test& test) { second = test; });
    QCOMPARE(second.error(), QStringLiteral("Another test is already in progress"));
    QCOMPARE(second.id(), QStringLiteral("second"));

    // The running test goes on to its end, holding the lane until then.
    QVERIFY(waitEnd(running));
    QVERIFY(m_rig->fence());
    Test first;
    running.done([&first](const Test& test) { first = test; });
    QVERIFY2(first.result(), qPrintable(first.error()));
    QCOMPARE(first.currCardIndex(), 3);
    QCOMPARE(boxMoves(), 3);
    // The refusal finishes first, and the running test finishes after it.
    QCOMPARE(finished.count(), 2);
    QCOMPARE(finished.at(0).at(0).value<Test>().id(), QStringLiteral("second"));
    QCOMPARE(finished.at(1).at(0).value<Test>().id(), QStringLiteral("first"));
    QVERIFY(!m_lane->resumedUnderTest);
    pastResume();
    // The refused request neither paused nor resumed the lane.
    QCOMPARE(m_lane->calls, (QStringList { "pause", "resume" }));
}

void TestDiagnostics::cancel_data()
{
    QTest::addColumn<bool>("midCycle");
    QTest::addColumn<int>("boxed"); // the cards that went to the box

    QTest::newRow("before the first cycle") << false << 0;
    // Ended at once, the card under way not counted; it still goes to the box before the lane is let go.
    QTest::newRow("during the first cycle") << true << 1;
}

void TestDiagnostics::cancel()
{
    QFETCH(bool, midCycle);
    QFETCH(int, boxed);

    QVERIFY(startLane());
    SimLane& lane = m_rig->cards().lane();
    bool cancelled = false;
    // The first card leaving the cartridge: the cycle is under way.
    connect(&lane, &SimLane::cardMoved, this, [this, midCycle, &cancelled](const QString&, SimLane::Place from) {
        // Cancels only in the mid-cycle rows, only once, and only when a card leaves the
        // cartridge.
        if (midCycle && !cancelled && from == SimLane::Cartridge)
            cancelled = m_diagnostics->cancelTest();
    });

    // No request id is given here.
    QDeferred<Test> deferred = m_diagnostics->performTest(QStringLiteral("dispense"), 5);
    if (!midCycle)
        cancelled = m_diagnostics->cancelTest();
    QVERIFY(waitEnd(deferred));
    QVERIFY(cancelled);
    QVERIFY(m_rig->fence());

    Test result;
    deferred.done([&result](const Test& test) { result = test; });
    QVERIFY(!result.result());
    QCOMPARE(result.error(), QStringLiteral("Cancelled"));
    // Both rows end at index 0, because a card that was under way is not counted.
    QCOMPARE(result.currCardIndex(), 0);
    QCOMPARE(boxMoves(), boxed);
    QVERIFY(!m_lane->resumedWhileCardBusy);
    // Once the test has ended, there is nothing left to cancel.
    QVERIFY(!m_diagnostics->cancelTest());
    QCOMPARE(m_lane->calls, (QStringList { "pause", "resume" }));
}

void TestDiagnostics::cancelWithoutTest()
{
    QVERIFY(startLane());
    LogCapture log;
    QVERIFY(!m_diagnostics->cancelTest());
    // The entries are compared exactly as worded, so any change to these messages breaks this
    // test.
    QCOMPARE(log.texts(QStringLiteral("[Diagnostics] ")),
        (QStringList { "[Diagnostics] Received cancel test request",
            "[Diagnostics] ERROR: Cancel test failed: No test in proress" }));
}

void TestDiagnostics::cancelEndsAtOnce()
{
    // An accept-and-eject cycle waits for a card that never comes: the cancel ends the test while that wait is still
    // under way, and the lane is let go only once the card path is free again.
    QVERIFY(startLane());
    manager::CardIssuer* issuer = terminal().cardIssuer();
    // The wait for the card runs out, on purpose: a short one.
    manager::CardIssuer::Timing timing = issuerTiming();
    // Only this limit is shortened; the others keep issuerTiming's values.
    timing.secondMs = 50;
    issuer->setTiming(timing);
    QDeferred<Test> deferred = m_diagnostics->performTest(QStringLiteral("acceptEject"), 3, QStringLiteral("c1"));
    bool busyAtEnd = false;
    // Notes whether the issuer is still busy at the moment the test settles; it must be, which
    // shows the test ended before the card path was free.
    deferred.done([&busyAtEnd, issuer](const Test&) { busyAtEnd = issuer->isBusy(); });
    // The issuer turning busy means the first cycle's wait for a card has begun.
    QVERIFY(waitUntil([issuer] { return issuer->isBusy(); }, TestMs));
    QVERIFY(m_diagnostics->cancelTest());
    QVERIFY(waitUntil([&deferred] { return !deferred.isPending(); }, TestMs));
    QVERIFY(busyAtEnd);
    Test result;
    deferred.done([&result](const Test& test) { result = test; });
    QCOMPARE(result.error(), QStringLiteral("Cancelled"));
    QCOMPARE(result.currCardIndex(), 0);
    // After the cancel, the test is no longer running, so a second cancel fails.
    QVERIFY(!m_diagnostics->cancelTest());

    // The lane is let go only after the settle, once the issuer's wait has ended.
    QVERIFY(waitEnd(deferred));
    QCOMPARE(m_lane->calls, (QStringList { "pause", "resume" }));
    QVERIFY(!m_lane->resumedWhileCardBusy);
}

void TestDiagnostics::testAfterCancel_data()
{
    QTest::addColumn<bool>("sameTurn"); // the new test asked for in the very call that cancels

    QTest::newRow("asked after the cancel") << false;
    QTest::newRow("asked with the cancel") << true;
}

void TestDiagnostics::testAfterCancel()
{
    QFETCH(bool, sameTurn);

    // Stop, then Run again at once, while the cancelled test's card is still on its way: each test answers its own
    // asker once, and no two cycles share the card path.
    QVERIFY(startLane());
    SimLane& lane = m_rig->cards().lane();
    QSignalSpy finished(m_diagnostics.get(), &Diagnostics::testFinished);
    QDeferred<Test> second;
    bool asked = false;
    bool cancelled = false;
    // Everything is captured by reference; the locals outlive the handler because the slot waits
    // below until both tests are done.
    connect(&lane, &SimLane::cardMoved, this, [&](const QString&, SimLane::Place from) {
        if (cancelled || from != SimLane::Cartridge)
            return;
        cancelled = m_diagnostics->cancelTest();
        const auto ask = [&] {
            second = m_diagnostics->performTest(QStringLiteral("dispense"), 2, QStringLiteral("second"));
            asked = true;
        };
        // Same turn: the new request comes right after cancelTest, inside the card-move handler.
        // Otherwise a zero timer delays it to a later turn of the event loop.
        if (sameTurn)
            ask();
        else
            QTimer::singleShot(0, this, ask);
    });

    QDeferred<Test> first = m_diagnostics->performTest(QStringLiteral("dispense"), 5, QStringLiteral("first"));
    QVERIFY(waitUntil([&] { return !first.isPending() && asked && !second.isPending(); }, TestMs));
    QVERIFY(cancelled);
    Test cancelledTest;
    first.done([&cancelledTest](const Test& test) { cancelledTest = test; });
    QCOMPARE(cancelledTest.error(), QStringLiteral("Cancelled"));
    Test next;
    second.done([&next](const Test& test) { next = test; });
    if (sameTurn) {
        // The request is refused in the same turn as the cancel, while the cancelled test is still
        // in progress.
        QCOMPARE(next.error(), QStringLiteral("Another test is already in progress"));
    } else {
        QVERIFY2(next.result(), qPrintable(next.error()));
        QCOMPARE(next.currCardIndex(), 2);
    }
    // The cancelled test and the new one share one hold: exactly one resume.
    QVERIFY(waitUntil([this] { return m_lane->calls.count(QStringLiteral("resume")) == 1; }, TestMs));
    pastResume();
    QVERIFY(m_rig->fence());
    QCOMPARE(finished.count(), 2);
    QStringList ids;
    for (const QList<QVariant>& signal : qAsConst(finished))
        ids.append(signal.at(0).value<Test>().id());
    // A refusal is reported before the cancelled test ends; a request made later is reported after
    // it.
    QCOMPARE(ids, sameTurn ? QStringList({ "second", "first" }) : QStringList({ "first", "second" }));
    // The cancelled test's card and the new test's, each to the box once.
    QCOMPARE(boxMoves(), cancelledTest.currCardIndex() + 1 + next.currCardIndex());
    QCOMPARE(m_lane->calls.count(QStringLiteral("resume")), 1);
    QVERIFY(!m_lane->resumedWhileCardBusy);
    QVERIFY(!terminal().isPaused());
}

void TestDiagnostics::lostDisposalReport()
{
    // The dispenser says the card is in the box but its "/card/disposed" never comes: the test goes on after the
    // card issuer's own sensor time instead of holding the lane for ever.
    QVERIFY(startLane());
    // The sensor time is waited out once per card, on purpose: shorter than the default.
    manager::CardIssuer::Timing timing = issuerTiming();
    timing.sensorMs = 3000;
    terminal().cardIssuer()->setTiming(timing);
    // A rig command that stops the dispenser from sending its disposal report.
    QVERIFY(m_rig->run(QStringLiteral(R"({"cmd":"disposedOrder","order":"none"})")));
    LogCapture log;
    QDeferred<Test> deferred = m_diagnostics->performTest(QStringLiteral("dispense"), 2, QStringLiteral("l1"));
    QVERIFY(waitEnd(deferred));
    Test result;
    deferred.done([&result](const Test& test) { result = test; });
    QVERIFY2(result.result(), qPrintable(result.error()));
    QCOMPARE(result.currCardIndex(), 2);
    QCOMPARE(boxMoves(), 2);
    // One warning for each of the two cards.
    QCOMPARE(log.texts(QStringLiteral("[Diagnostics] WARN: No disposal report")).size(), 2);
    QVERIFY(!terminal().isPaused());
}

void TestDiagnostics::failureOnThirdCard()
{
    QVERIFY(startLane());
    QSignalSpy progress(m_diagnostics.get(), &Diagnostics::testProgress);
    bool armed = false;
    connect(m_diagnostics.get(), &Diagnostics::testProgress, this, [this, &armed](const Test& test) {
        // Armed after the second card's progress, so the failure hits the third card's /issue
        // request.
        if (test.currCardIndex() == 2 && !armed)
            armed = m_rig->run(QStringLiteral(
                R"({"cmd":"failNext","service":"dispenser","method":"/issue","code":5,"text":"Motor fault"})"));
    });

    QDeferred<Test> deferred = m_diagnostics->performTest(QStringLiteral("dispense"), 5, QStringLiteral("f3"));
    QVERIFY(waitEnd(deferred));
    QVERIFY(armed);
    Test result;
    deferred.done([&result](const Test& test) { result = test; });
    QVERIFY(!result.result());
    QVERIFY2(result.error().contains(QStringLiteral("Motor fault")), qPrintable(result.error()));
    QCOMPARE(result.currCardIndex(), 2);
    // Two of five cards done: 2 * 100 / 5 = 40.
    QCOMPARE(result.percent(), 40);
    // The failing cycle reports no progress.
    QCOMPARE(progress.count(), 2);
    QCOMPARE(m_lane->calls, (QStringList { "pause", "resume" }));
    QVERIFY(!terminal().isPaused());
}

// --- Peripherals, report and QR image --------------------------------------------------------------------------------

namespace {

// A USB device directory of the temporary sysfs tree; an empty id leaves that file out.
void makeDevice(const QDir& root, const QString& busPath, const QString& vendor, const QString& product)
{
    QVERIFY(root.mkpath(busPath));
    const auto write = [&root, &busPath](const QString& name, const QString& text) {
        // Only a null string leaves the file out, not an empty one; usbTable turns empty id parts
        // into null strings for this.
        if (text.isNull())
            return;
        QFile file(root.filePath(busPath + QLatin1Char('/') + name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Each value ends with a newline, the way sysfs files do.
        file.write(text.toUtf8() + '\n');
    };
    write(QStringLiteral("idVendor"), vendor);
    write(QStringLiteral("idProduct"), product);
    // The product file is always written, whatever the ids.
    write(QStringLiteral("product"), QStringLiteral("Some device"));
}

// Every device of the board present with its expected id.
void makeBoard(const QDir& root)
{
    // The paths line up with the result columns of usbTable_data: 1-1 hub, 1-1.2 mPCIe, 1-1.3
    // reader, 1-1.4 host, 1-1.5 FTDI, 1-1.7 touch.
    makeDevice(root, QStringLiteral("1-1"), QStringLiteral("0451"), QStringLiteral("2077"));
    makeDevice(root, QStringLiteral("1-1.2"), QStringLiteral("1199"), QStringLiteral("9071"));
    makeDevice(root, QStringLiteral("1-1.3"), QStringLiteral("0ab1"), QStringLiteral("0007"));
    makeDevice(root, QStringLiteral("1-1.4"), QStringLiteral("05e3"), QStringLiteral("0610"));
    makeDevice(root, QStringLiteral("1-1.5"), QStringLiteral("0403"), QStringLiteral("6015"));
    makeDevice(root, QStringLiteral("1-1.7"), QStringLiteral("222a"), QStringLiteral("0001"));
}

} // namespace

void TestDiagnostics::usbTable_data()
{
    // An empty change leaves the board whole.
    QTest::addColumn<QString>(
        "change"); // what the row does to a full board: "rm <path>" or "id <path> <vendor:product>"
    QTest::addColumn<QStringList>("results"); // usbHub, mPCIe1, rfidUsb, usbHost, ftdi, touch

    const QString ok = QStringLiteral("OK");
    QTest::newRow("all present") << "" << QStringList { ok, ok, ok, ok, ok, ok };
    QTest::newRow("hub missing") << "rm 1-1" << QStringList { "MISSING", ok, ok, ok, ok, ok };
    QTest::newRow("reader of another make") << "id 1-1.3 0ab1:0008" << QStringList { ok, ok, "ERROR", ok, ok, ok };
    QTest::newRow("touch without id files") << "id 1-1.7 :" << QStringList { ok, ok, ok, ok, ok, "ERROR" };
    // The modem is judged on its presence alone: with no id files it still reads "OK", while the
    // touch device in the same state reads "ERROR".
    QTest::newRow("any modem without id files") << "id 1-1.2 :" << QStringList { ok, ok, ok, ok, ok, ok };
    QTest::newRow("host missing") << "rm 1-1.4" << QStringList { ok, ok, ok, "MISSING", ok, ok };
    QTest::newRow("ftdi missing") << "rm 1-1.5" << QStringList { ok, ok, ok, ok, "MISSING", ok };
}

void TestDiagnostics::usbTable()
{
    QFETCH(QString, change);
    QFETCH(QStringList, results);

    QVERIFY(startLane());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.filePath(QStringLiteral("usb")));
    makeBoard(root);
    // "id 1-1.3 0ab1:0008" splits into three words: the verb, the path and the ids.
    const QStringList words = change.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (!words.isEmpty() && words[0] == QLatin1String("rm")) {
        QVERIFY(QDir(root.filePath(words[1])).removeRecursively());
    } else if (!words.isEmpty()) {
        // The device is removed and then rebuilt with the row's ids.
        QVERIFY(QDir(root.filePath(words[1])).removeRecursively());
        const QStringList id = words[2].split(QLatin1Char(':'));
        // "0ab1:0008" gives vendor "0ab1" and product "0008", while ":" gives two null ids, so
        // neither id file is written.
        makeDevice(root, words[1], id[0].isEmpty() ? QString() : id[0], id[1].isEmpty() ? QString() : id[1]);
    }
    m_diagnostics->setUsbRoot(root.path());
    // The device file does not exist yet, so the first check reports the SD card as MISSING.
    const QString sdCard = dir.filePath(QStringLiteral("mmcblk1p1"));
    m_diagnostics->setSdCardDevice(sdCard);

    QSignalSpy hub(m_diagnostics.get(), &Diagnostics::usbHubChanged);
    QSignalSpy sd(m_diagnostics.get(), &Diagnostics::sdCardChanged);
    // The results are read right after this call, so start runs one check before it returns.
    m_diagnostics->start(60);
    Diagnostics& d = *m_diagnostics;
    QCOMPARE((QStringList { d.usbHub(), d.mPCIe1(), d.rfidUsb(), d.usbHost(), d.ftdi(), d.touch() }), results);
    QCOMPARE(d.sdCard(), QStringLiteral("MISSING"));
    // The first check emits each changed signal once.
    QCOMPARE(hub.count(), 1);
    QCOMPARE(sd.count(), 1);

    // The SD card appears; the check again emits only what changed.
    QFile card(sdCard);
    QVERIFY(card.open(QIODevice::WriteOnly));
    card.close();
    // A second check run while the file now exists, after which the check is stopped.
    m_diagnostics->start(60);
    m_diagnostics->stop();
    QCOMPARE(d.sdCard(), QStringLiteral("OK"));
    QCOMPARE(sd.count(), 2);
    QCOMPARE(hub.count(), 1);
}

void TestDiagnostics::reportText()
{
    // Set before the lane starts, so the board reports this firmware string.
    m_rig->gpio().setBoardString(manager::MIOBoard::FirmwareString, QByteArrayLiteral("MIO 2.07"));
    QVERIFY(startLane());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.filePath(QStringLiteral("usb")));
    makeBoard(root);
    // Removing the FTDI device makes the report show MISSING for it.
    QVERIFY(QDir(root.filePath(QStringLiteral("1-1.5"))).removeRecursively());
    m_diagnostics->setUsbRoot(root.path());
    m_diagnostics->setSdCardDevice(dir.filePath(QStringLiteral("none")));
    m_diagnostics->setReportFolder(dir.path());
    // A fixed clock: 2024-03-09 07:05:41 gives the file name TestReport_20240309_0705.txt and the
    // date "2024-03-09 07:05", both without seconds.
    m_diagnostics->setNow([] { return QDateTime(QDate(2024, 3, 9), QTime(7, 5, 41)); });
    m_diagnostics->start(60);
    m_diagnostics->stop();
    // Results that come from manual checks are set by hand before saving.
    m_diagnostics->setBuzzer(QStringLiteral("OK"));
    m_diagnostics->setLeds(QStringLiteral("ERROR"));
    m_diagnostics->setSpeaker(QStringLiteral("OK"));
    m_diagnostics->setCardScan(QStringLiteral("OK"));
    m_diagnostics->setRgbTest(QStringLiteral("OK"));

    QSignalSpy saved(m_diagnostics.get(), &Diagnostics::saveReportFinished);
    // saveReport emits saveReportFinished before it returns.
    m_diagnostics->saveReport();
    const QString path = dir.filePath(QStringLiteral("TestReport_20240309_0705.txt"));
    QCOMPARE(saved.count(), 1);
    QCOMPARE(saved.at(0).at(0).toBool(), true);
    QCOMPARE(saved.at(0).at(1).toString(), QStringLiteral("Test report saved successfully:\n") + path);

    const QString expected = QStringLiteral("-----------------------------------------------------\n"
                                            " DEVICE TEST REPORT\n"
                                            "-----------------------------------------------------\n"
                                            " Device UID       %1\n"
                                            " Date                                2024-03-09 07:05\n"
                                            " MIOBoard Firmware                              MIO 2.07\n"
                                            " App Version                               1.4.2-test\n"
                                            " Bundle Version                                <null>\n"
                                            " Image Version                                 <null>\n"
                                            "-----------------------------------------------------\n"
                                            " RTC                                                 \n"
                                            " Ethernet                                          OK\n"
                                            " USB Hub                                           OK\n"
                                            " USB Host                                          OK\n"
                                            " FTDI                                         MISSING\n"
                                            " mPCIe #1                                          OK\n"
                                            " Touch                                             OK\n"
                                            " SD Card                                      MISSING\n"
                                            " RFID                                              OK\n"
                                            " Buzzer                                            OK\n"
                                            " Front LEDs                                     ERROR\n"
                                            " Card Scan                                         OK\n"
                                            " RFID Manager                                   ERROR\n"
                                            " MIOBoard Manager                                       \n"
                                            " Light Sensor                                        \n"
                                            " Display RGB Test                                  OK\n"
                                            "-----------------------------------------------------")
                                 .arg(LaneRig::DeviceId.rightJustified(35));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    QCOMPARE(text, expected);
    // Only the report itself is left in the folder.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList { "TestReport_20240309_0705.txt" });
}

void TestDiagnostics::reportNotSaved()
{
    QVERIFY(startLane());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QSignalSpy saved(m_diagnostics.get(), &Diagnostics::saveReportFinished);

    // A folder that is not there.
    m_diagnostics->setReportFolder(dir.filePath(QStringLiteral("gone")));
    m_diagnostics->saveReport();
    QCOMPARE(saved.count(), 1);
    QCOMPARE(saved.at(0).at(0).toBool(), false);
    QCOMPARE(
        saved.at(0).at(1).toString(), QStringLiteral("Could not save Test Report\nERROR: No such file or directory"));

    // A disk that fills up while the report is written: files of this process may not grow beyond 64 bytes.
    m_diagnostics->setReportFolder(dir.path());
    struct rlimit previous;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // SIGXFSZ is ignored, so a write past the limit fails with an error instead of ending the
    // process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    // 64 bytes, far less than the report needs.
    small.rlim_cur = 64;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    m_diagnostics->saveReport();
    // The old limit and handler come back before any check that could end the slot early.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    QCOMPARE(saved.count(), 2);
    QCOMPARE(saved.at(1).at(0).toBool(), false);
    QCOMPARE(saved.at(1).at(1).toString(), QStringLiteral("Could not save Test Report\nERROR: File too large"));
    // Nothing is left behind, not even the part written.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList());
}

void TestDiagnostics::qrDecoded()
{
    const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    // The test is skipped, not failed, when the decoder is missing.
    if (zbarimg.isEmpty())
        QSKIP("zbarimg is not installed (scripts/setup installs zbar-tools)");
    QVERIFY(startLane());
    m_diagnostics->setNow([] { return QDateTime(QDate(2024, 3, 9), QTime(7, 5)); });
    m_diagnostics->setBuzzer(QStringLiteral("OK"));
    m_diagnostics->setSpeaker(QStringLiteral("ERROR"));

    // A data URL carrying SVG text after the prefix.
    const QString image = m_diagnostics->generateQr();
    const QString prefix = QStringLiteral("data:image/svg,");
    QVERIFY(image.startsWith(prefix));
    QByteArray svg = image.mid(prefix.size()).toUtf8();
    QBuffer buffer(&svg);
    QImageReader reader(&buffer, "svg");
    // Drawn at 400 by 400 so that the modules are large enough for the decoder.
    reader.setScaledSize(QSize(400, 400));
    const QImage drawn = reader.read();
    QVERIFY2(!drawn.isNull(), qPrintable(reader.errorString()));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString png = dir.filePath(QStringLiteral("qr.png"));
    // Painted onto an opaque white image, so that parts of the SVG left transparent read as light.
    QImage flat(drawn.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    {
        QPainter painter(&flat);
        painter.drawImage(0, 0, drawn);
    }
    QVERIFY(flat.save(png));

    QProcess zbar;
    // --raw prints only the decoded data, and -q leaves out the rest of the output.
    zbar.start(zbarimg, { QStringLiteral("--raw"), QStringLiteral("-q"), png });
    QVERIFY(zbar.waitForFinished(30000));
    QCOMPARE(zbar.exitCode(), 0);
    const QString decoded = QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
    // Serial number, date, firmware, version, two empty fields, then rtc, ethernet, the six USB devices, SD card,
    // buzzer, LEDs, speaker, card scan, reader and board services, light sensor and RGB test.
    const QStringList values { LaneRig::DeviceId, "2024-03-09 07:05", terminal().board()->firmware(), "1.4.2-test", "",
        "", "", "OK", "", "", "", "", "", "", "", "OK", "", "ERROR", "", "ERROR", "", "", "" };
    // The fields are joined by ';' with nothing at either end.
    const QString expected = values.join(QLatin1Char(';'));
    QCOMPARE(decoded, expected);
    // The decoded text also equals what the diagnostics give as the QR text.
    QCOMPARE(decoded, m_diagnostics->qrText());
}

// Provides a main that runs all of the slots under a QCoreApplication.
QTEST_GUILESS_MAIN(TestDiagnostics)
#include "tst_diagnostics.moc"

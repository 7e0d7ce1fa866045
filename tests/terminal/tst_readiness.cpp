#include "backend/CardBO.h"
#include "backend/Database.h"
#include "common/ComponentLog.h"
#include "support/LaneRig.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/WaitUntil.h"
#include "terminal/Engine.h"
#include "terminal/Terminal.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// Whether the lane may serve trucks, and the engine that serves them: the checks in their order as one table, then
// the real terminal against the simulated lane with an engine of the test's, which notes what it is told and moves
// the session as a truck would. Which devices' changes are judged, when (never during a passage), the engine made,
// stopped, started again and let go with the state, the lane's type and a card-path test's pause.

namespace {

using State = Terminal::State;
using Inputs = Terminal::ReadinessInputs;

const QString Prefix = QStringLiteral("[Terminal] ");
const QString EntryType = QStringLiteral("CARD_VENDING_MACHINE");
const QString ExitType = QStringLiteral("CARD_COLLECTION_MACHINE");

// Every check passing.
Inputs ready()
{
    Inputs in;
    in.backOffice = Backend::CardBO::Online;
    in.issuer = manager::CardIssuer::Ready;
    in.barrierActive = true;
    in.deviceId = QStringLiteral("TS0042");
    in.customsId = QStringLiteral("12");
    in.locationId = QStringLiteral("34");
    in.type = EntryType;
    in.engine = true;
    return in;
}

// The events of every engine the terminal made, in order: "<type> start", "<type> stop", "<type> gone"; and apart,
// the session's changes to Stopped each engine took in ("<type> Stopped").
using Journal = std::shared_ptr<QStringList>;

// An engine of the test: it notes start, stop and its end, and drives passages as told, with the base's close and
// its guard of late steps.
class TestEngine : public Engine
{
public:
    static constexpr int CloseMs = 10;

    TestEngine(Terminal* terminal, const QString& type, Journal journal, Journal stopped)
        : Engine(terminal, Timing { CloseMs, CloseMs, CloseMs, CloseMs })
        , m_type(type)
        , m_journal(std::move(journal))
        , m_stopped(std::move(stopped))
    {
    }
    ~TestEngine() override { m_journal->append(m_type + QStringLiteral(" gone")); }

    QString type() const { return m_type; }

    void start() override
    {
        beginStart();
        m_journal->append(m_type + QStringLiteral(" start"));
        startSession();
    }
    void stop() override
    {
        m_journal->append(m_type + QStringLiteral(" stop"));
        stopSession();
    }
    void simLoopPresent() override { }
    void simLoopFree() override { }
    void simButtonPressed() override { }

    // A truck arrives: a new passage in DataCollect.
    void beginPassage()
    {
        resetSession();
        openSession();
        m_session->setState(Session::DataCollect);
    }
    // The passage ends; the base returns the session to Idle after the short close delay.
    void endPassage(bool ok)
    {
        m_session->setState(ok ? Session::PostExit : Session::Error);
        closeSession(ok);
    }

protected:
    // Where a lane engine does its Stopped work (the exit lane takes no more cards).
    void enterState(Session::State, Session::State curr) override
    {
        if (curr == Session::Stopped)
            m_stopped->append(m_type + QStringLiteral(" Stopped"));
    }
    const ComponentLog& log() const override
    {
        static const ComponentLog Log(QStringLiteral("[TestEngine] "));
        return Log;
    }

private:
    QString m_type;
    Journal m_journal;
    Journal m_stopped;
};

QStringList entries(const QString& type, const QStringList& events)
{
    QStringList list;
    for (const QString& event : events)
        list.append(type + QLatin1Char(' ') + event);
    return list;
}

} // namespace

Q_DECLARE_METATYPE(Terminal::ReadinessInputs)

class TestReadiness : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void readiness_data();
    void readiness();

    void startAndStop();
    void unsupportedModel();
    void stateReport();
    void modelChange_data();
    void modelChange();
    void barrier_data();
    void barrier();
    void backOffice();

    void pauseIdle();
    void pauseRefusedMidPassage();
    void pauseInError();
    void pauseAcrossModelChange();

private:
    Terminal& terminal() const { return m_rig->terminal(); }
    TestEngine* engine() const { return dynamic_cast<TestEngine*>(terminal().engine()); }
    bool reportModel(const QString& model);
    // The lane as the controller starts it, registered at the back office, its engines the test's (unless
    // withEngines is false), and the dispenser's model reported after the start; true once the terminal has judged
    // it.
    bool startLane(const QString& model, bool withEngines = true);
    bool waitForState(State state, const QString& reason = {});
    // The barrier controller answers with a fault or without; true once the terminal's barrier shows it.
    bool barrierMode(SimBarrier::Mode mode, bool on);

    MqttBroker m_broker;
    std::unique_ptr<LaneRig> m_rig;
    Journal m_journal;
    Journal m_stopped;
};

void TestReadiness::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestReadiness::init()
{
    m_journal = std::make_shared<QStringList>();
    m_stopped = std::make_shared<QStringList>();
    m_rig = std::make_unique<LaneRig>(m_broker);
}

void TestReadiness::cleanup()
{
    m_rig.reset();
}

bool TestReadiness::reportModel(const QString& model)
{
    m_rig->simDispenser().setModel(model);
    return waitUntil([this, model] { return terminal().dispenser()->model() == model; });
}

bool TestReadiness::startLane(const QString& model, bool withEngines)
{
    // The dispenser first shows the other model: the one the test wants then comes as a change after the start.
    m_rig->set(QStringLiteral("model"), model == Terminal::EntryModel ? Terminal::ExitModel : Terminal::EntryModel);
    m_rig->setStartsTerminal(false);
    if (!m_rig->start())
        return false;
    // Registered: the back office's first tick then keeps it in Init, which lets the lane serve.
    terminal().database()->setParam(QStringLiteral("apiKey"), QStringLiteral("test-key"));
    if (withEngines) {
        terminal().setEngineFactory(
            [journal = m_journal, stopped = m_stopped](Terminal* terminal, const QString& type) {
                return QSharedPointer<Engine>(new TestEngine(terminal, type, journal, stopped));
            });
    }
    terminal().start();
    return reportModel(model) && m_rig->fence();
}

bool TestReadiness::waitForState(State state, const QString& reason)
{
    const bool reached = waitUntil([&] { return terminal().state() == state && terminal().reason() == reason; }, 10000);
    if (!reached)
        qWarning() << "state" << terminal().state() << terminal().reason();
    return reached;
}

bool TestReadiness::barrierMode(SimBarrier::Mode mode, bool on)
{
    m_rig->controller().setMode(mode, on);
    manager::Barrier& barrier = *terminal().barrier();
    return waitUntil([&] { return mode == SimBarrier::Priority ? barrier.isPriority() == on : barrier.active() != on; })
        && m_rig->fence();
}

// --- The checks in order -------------------------------------------------------------------------------------------

void TestReadiness::readiness_data()
{
    QTest::addColumn<Inputs>("inputs");
    QTest::addColumn<bool>("judged");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");

    const auto row
        = [](const char* name, const std::function<void(Inputs&)>& change, State state, const QString& reason) {
              Inputs in = ready();
              change(in);
              QTest::newRow(name) << in << true << int(state) << reason;
          };
    const QString error = QStringLiteral("Dispenser jammed");
    row(
        "all pass", [](Inputs&) {}, Terminal::Ready, QString());

    // The back office.
    row(
        "no back office", [](Inputs& in) { in.backOffice.reset(); }, Terminal::Error, "No backend instance");
    row(
        "not registered", [](Inputs& in) { in.backOffice = Backend::CardBO::NotRegistered; }, Terminal::Error,
        "Terminal not registered");
    row(
        "disabled", [](Inputs& in) { in.backOffice = Backend::CardBO::Disabled; }, Terminal::Error,
        "Terminal disabled");
    for (const Backend::CardBO::State state :
        { Backend::CardBO::Init, Backend::CardBO::Error, Backend::CardBO::Stopped }) {
        const QByteArray name = QByteArray("back office ") + Backend::CardBO::stateToStr(state).toLatin1();
        row(
            name.constData(), [state](Inputs& in) { in.backOffice = state; }, Terminal::Ready, QString());
    }
    // The hardware, before the identity.
    row(
        "card issuer error",
        [&](Inputs& in) {
            in.issuer = manager::CardIssuer::Error;
            in.issuerReason = error;
        },
        Terminal::Error, error);
    row(
        "card issuer busy", [](Inputs& in) { in.issuer = manager::CardIssuer::Busy; }, Terminal::Ready, QString());
    row(
        "barrier inactive", [](Inputs& in) { in.barrierActive = false; }, Terminal::Error, "Barrier inactive");
    row(
        "barrier priority", [](Inputs& in) { in.barrierPriority = true; }, Terminal::Error, "Barrier priority open");
    // The identity and the type.
    row(
        "no device id", [](Inputs& in) { in.deviceId.clear(); }, Terminal::Error, "Missing Device id");
    row(
        "no customs id", [](Inputs& in) { in.customsId.clear(); }, Terminal::Error, "Missing Customs id");
    row(
        "no location id", [](Inputs& in) { in.locationId.clear(); }, Terminal::Error, "Missing Location id");
    row(
        "no type", [](Inputs& in) { in.type.clear(); }, Terminal::Error, "Missing Terminal type");
    row(
        "no engine", [](Inputs& in) { in.engine = false; }, Terminal::Error, "Unsupported dispenser model");

    // The first failing check wins.
    const auto everything = [&](Inputs& in) {
        in.backOffice = Backend::CardBO::NotRegistered;
        in.issuer = manager::CardIssuer::Error;
        in.issuerReason = error;
        in.barrierActive = false;
        in.barrierPriority = true;
        in.deviceId.clear();
        in.customsId.clear();
        in.locationId.clear();
        in.type.clear();
        in.engine = false;
    };
    row("all fail: back office", everything, Terminal::Error, "Terminal not registered");
    row(
        "hardware before identity",
        [&](Inputs& in) {
            everything(in);
            in.backOffice = Backend::CardBO::Online;
        },
        Terminal::Error, error);
    row(
        "card issuer before barrier",
        [&](Inputs& in) {
            in.issuer = manager::CardIssuer::Error;
            in.issuerReason = error;
            in.barrierActive = false;
        },
        Terminal::Error, error);
    row(
        "inactive before priority",
        [](Inputs& in) {
            in.barrierActive = false;
            in.barrierPriority = true;
        },
        Terminal::Error, "Barrier inactive");
    row(
        "device before customs",
        [](Inputs& in) {
            in.deviceId.clear();
            in.customsId.clear();
            in.locationId.clear();
            in.type.clear();
            in.engine = false;
        },
        Terminal::Error, "Missing Device id");
    row(
        "customs before location",
        [](Inputs& in) {
            in.customsId.clear();
            in.locationId.clear();
        },
        Terminal::Error, "Missing Customs id");
    row(
        "location before type",
        [](Inputs& in) {
            in.locationId.clear();
            in.type.clear();
        },
        Terminal::Error, "Missing Location id");
    row(
        "type before engine",
        [](Inputs& in) {
            in.type.clear();
            in.engine = false;
        },
        Terminal::Error, "Missing Terminal type");

    // A truck in the lane: nothing is judged, whatever fails.
    Inputs passage;
    everything(passage);
    passage.passage = true;
    QTest::newRow("passage, all failing") << passage << false << int(Terminal::Init) << QString();
    Inputs passageReady = ready();
    passageReady.passage = true;
    QTest::newRow("passage, all passing") << passageReady << false << int(Terminal::Init) << QString();
}

void TestReadiness::readiness()
{
    QFETCH(Inputs, inputs);
    QFETCH(bool, judged);
    QFETCH(int, state);
    QFETCH(QString, reason);

    const std::optional<Terminal::Readiness> verdict = Terminal::readiness(inputs);
    QCOMPARE(verdict.has_value(), judged);
    if (judged)
        QCOMPARE(*verdict, (Terminal::Readiness { State(state), reason }));
}

// --- The engine with the state -------------------------------------------------------------------------------------

void TestReadiness::startAndStop()
{
    QVERIFY(startLane(Terminal::EntryModel));
    QVERIFY(waitForState(Terminal::Ready));
    QVERIFY(engine());
    QCOMPARE(engine()->type(), EntryType);
    QCOMPARE(*m_journal, entries(EntryType, { "start" }));
    QCOMPARE(terminal().session()->state(), Session::Idle);

    // The engine's passage signals are the terminal's.
    QSignalSpy started(&terminal(), &Terminal::sessionStarted);
    QSignalSpy finished(&terminal(), &Terminal::sessionFinished);
    engine()->beginPassage();
    QCOMPARE(started.count(), 1);
    engine()->endPassage(false);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    QTRY_COMPARE_WITH_TIMEOUT(terminal().session()->state(), Session::Idle, WaitUntilDefaultMs);

    LogCapture log;
    terminal().stop();
    QCOMPARE(terminal().state(), Terminal::Stopped);
    QCOMPARE(terminal().session()->state(), Session::Stopped);
    QCOMPARE(*m_journal, entries(EntryType, { "start", "stop" }));
    // Nothing starts it again behind the stop: a barrier fault and its end go round, judged by no one.
    QVERIFY(barrierMode(SimBarrier::ErrorPresent, true));
    QVERIFY(barrierMode(SimBarrier::ErrorPresent, false));
    QCOMPARE(*m_journal, entries(EntryType, { "start", "stop" }));
    QCOMPARE(terminal().state(), Terminal::Stopped);
    QVERIFY(log.texts(Prefix + QStringLiteral("WARN: Terminal recovered")).isEmpty());

    // Started again: the same engine runs, and the lane is judged afresh.
    terminal().start();
    QVERIFY(waitForState(Terminal::Ready));
    QCOMPARE(*m_journal, entries(EntryType, { "start", "stop", "start" }));
    QCOMPARE(terminal().session()->state(), Session::Idle);
}

void TestReadiness::unsupportedModel()
{
    // A factory that makes no engine for the lane's type.
    LogCapture log;
    QVERIFY(startLane(Terminal::EntryModel, false));
    QVERIFY(waitForState(Terminal::Error, QStringLiteral("Unsupported dispenser model")));
    QVERIFY(!terminal().engine());
    QVERIFY(log.texts(QtInfoMsg).contains(Prefix + QStringLiteral("Creating terminal engine for : ") + EntryType));

    // Pausing a lane without an engine does nothing, and neither does its end.
    QVERIFY(terminal().pause());
    terminal().resume();
    QVERIFY(!terminal().engine());
    QCOMPARE(terminal().session()->state(), Session::Stopped);
}

void TestReadiness::stateReport()
{
    LogCapture log;
    QVERIFY(startLane(Terminal::EntryModel));
    QVERIFY(waitForState(Terminal::Ready));

    QStringList lines = log.texts(Prefix);
    const int at = lines.indexOf(Prefix + QStringLiteral("State changed : (2) Ready "));
    QVERIFY(at >= 0);
    lines = lines.mid(at + 1);
    for (QString& line : lines)
        line.remove(0, Prefix.size());
    const QString rule = QStringLiteral("-------------------------------------------------");
    const QStringList head { rule, " TERMINAL STATE", rule, " Serial Num : TS0042",
        " Type       : CARD_VENDING_MACHINE", " State      : Ready", " Reason     : ", " Customs    : (12) ",
        " Location   : (34) " };
    QCOMPARE(lines.mid(0, head.size()), head);
    QVERIFY(lines.at(head.size()).startsWith(QLatin1String(" Uptime     : ")));
    const int cards = lines.indexOf(QStringLiteral("--- CARDS ---------------------------------------"));
    QCOMPARE(cards, head.size() + 1);
    QCOMPARE(lines.mid(cards + 1, 3),
        QStringList({ " RFID       : active", " Dispenser  : active", " Card Level : OK (50%)" }));
    const int barrier = lines.indexOf(QStringLiteral("--- BARRIER -------------------------------------"));
    QVERIFY(barrier > cards);
    QCOMPARE(lines.mid(barrier + 1, 5),
        QStringList({ " Active     : yes", " Reason     : ", " State      : closed", " Loop A     : free",
            " Loop B     : free" }));
    const int cardBO = lines.indexOf(QStringLiteral("--- CARD BO -------------------------------------"));
    QCOMPARE(cardBO, barrier + 6);
    QCOMPARE(lines.at(cardBO + 1), QStringLiteral(" State      : Init"));
    QCOMPARE(lines.at(cardBO + 3), QStringLiteral("--- ESB -----------------------------------------"));
    QCOMPARE(lines.at(cardBO + 4), QStringLiteral(" State      : ") + QStringLiteral("Init"));
    QCOMPARE(lines.at(cardBO + 7), rule);
}

void TestReadiness::modelChange_data()
{
    QTest::addColumn<bool>("passage"); // a truck is in the lane when the model changes
    QTest::addColumn<QString>("laterModel");
    QTest::addColumn<QString>("newType"); // the new engine's, none when empty
    QTest::addColumn<QString>("reason"); // the state's after the change

    QTest::newRow("idle, to the exit model") << false << "ELG0909" << ExitType << QString();
    QTest::newRow("mid-passage, to the exit model") << true << "ELG0909" << ExitType << QString();
    QTest::newRow("mid-passage, no model") << true << "" << QString() << "Missing Terminal type";
}

void TestReadiness::modelChange()
{
    QFETCH(bool, passage);
    QFETCH(QString, laterModel);
    QFETCH(QString, newType);
    QFETCH(QString, reason);

    QVERIFY(startLane(Terminal::EntryModel));
    QVERIFY(waitForState(Terminal::Ready));
    QPointer<Engine> old = terminal().engine();
    if (passage)
        engine()->beginPassage();

    QVERIFY(reportModel(laterModel));
    // The old engine was stopped before it went: the session left the passage, so the lane was judged again.
    QVERIFY(waitUntil([&] { return old.isNull(); }));
    QStringList expected = entries(EntryType, { "start", "stop" });
    if (!newType.isEmpty())
        expected << entries(newType, { "start" });
    expected << entries(EntryType, { "gone" });
    QCOMPARE(*m_journal, expected);
    // It went only once what was queued for it had come: it did its Stopped work.
    QCOMPARE(*m_stopped, QStringList { EntryType + QStringLiteral(" Stopped") });
    QVERIFY(waitForState(newType.isEmpty() ? Terminal::Error : Terminal::Ready, reason));
    if (newType.isEmpty()) {
        QVERIFY(!terminal().engine());
        QCOMPARE(terminal().session()->state(), Session::Stopped);
    } else {
        QCOMPARE(engine()->type(), newType);
        QVERIFY(engine()->isRunning());
        QCOMPARE(terminal().session()->state(), Session::Idle);
    }
}

void TestReadiness::barrier_data()
{
    QTest::addColumn<int>("mode"); // the controller's fault
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("passage"); // a truck is in the lane when the fault comes

    QTest::newRow("inactive, idle") << int(SimBarrier::ErrorPresent) << "Barrier inactive" << false;
    QTest::newRow("inactive, mid-passage") << int(SimBarrier::ErrorPresent) << "Barrier inactive" << true;
    QTest::newRow("priority, idle") << int(SimBarrier::Priority) << "Barrier priority open" << false;
    QTest::newRow("priority, mid-passage") << int(SimBarrier::Priority) << "Barrier priority open" << true;
}

void TestReadiness::barrier()
{
    QFETCH(int, mode);
    QFETCH(QString, reason);
    QFETCH(bool, passage);

    QVERIFY(startLane(Terminal::ExitModel));
    QVERIFY(waitForState(Terminal::Ready));
    LogCapture log;
    if (passage)
        engine()->beginPassage();

    QVERIFY(barrierMode(SimBarrier::Mode(mode), true));
    if (passage) {
        // The truck is served to its end with the state as it was.
        QCOMPARE(terminal().state(), Terminal::Ready);
        QCOMPARE(*m_journal, entries(ExitType, { "start" }));
        QCOMPARE(terminal().session()->state(), Session::DataCollect);
        engine()->endPassage(true);
    }
    QVERIFY(waitForState(Terminal::Error, reason));
    QTRY_COMPARE_WITH_TIMEOUT(*m_journal, entries(ExitType, { "start", "stop" }), WaitUntilDefaultMs);
    QCOMPARE(terminal().session()->state(), Session::Stopped);
    QVERIFY(m_rig->fence());
    QCOMPARE(log.texts(Prefix + QStringLiteral("State changed : (3) Error (reason=") + reason).size(), 1);
    QCOMPARE(log.texts(Prefix + QStringLiteral("WARN: Terminal in error state : stopping engine")).size(), 1);

    QVERIFY(barrierMode(SimBarrier::Mode(mode), false));
    QVERIFY(waitForState(Terminal::Ready));
    QTRY_COMPARE_WITH_TIMEOUT(*m_journal, entries(ExitType, { "start", "stop", "start" }), WaitUntilDefaultMs);
    QCOMPARE(terminal().session()->state(), Session::Idle);
    QCOMPARE(log.texts(Prefix + QStringLiteral("WARN: Terminal recovered from error: starting engine")).size(), 1);
}

void TestReadiness::backOffice()
{
    QVERIFY(startLane(Terminal::EntryModel));
    QVERIFY(waitForState(Terminal::Ready));
    Backend::CardBO& cardBO = *terminal().cardBO();

    // The key gone, the back office finds the terminal not registered on its next tick.
    terminal().database()->setParam(QStringLiteral("apiKey"), QString());
    cardBO.tick();
    QCOMPARE(cardBO.state(), Backend::CardBO::NotRegistered);
    QVERIFY(waitForState(Terminal::Error, QStringLiteral("Terminal not registered")));
    QTRY_COMPARE_WITH_TIMEOUT(*m_journal, entries(EntryType, { "start", "stop" }), WaitUntilDefaultMs);

    // Stopped, it keeps no lane from serving.
    cardBO.stop();
    QVERIFY(waitForState(Terminal::Ready));
    QTRY_COMPARE_WITH_TIMEOUT(*m_journal, entries(EntryType, { "start", "stop", "start" }), WaitUntilDefaultMs);
}

// --- Pause and resume ------------------------------------------------------------------------------------------------

void TestReadiness::pauseIdle()
{
    QVERIFY(startLane(Terminal::EntryModel));
    QVERIFY(waitForState(Terminal::Ready));

    QVERIFY(terminal().pause());
    QVERIFY(terminal().isPaused());
    QCOMPARE(*m_journal, entries(EntryType, { "start", "stop" }));
    QCOMPARE(terminal().session()->state(), Session::Stopped);
    QCOMPARE(terminal().state(), Terminal::Ready);

    // A state change under the test starts nothing.
    QVERIFY(barrierMode(SimBarrier::ErrorPresent, true));
    QVERIFY(waitForState(Terminal::Error, QStringLiteral("Barrier inactive")));
    QVERIFY(barrierMode(SimBarrier::ErrorPresent, false));
    QVERIFY(waitForState(Terminal::Ready));
    QVERIFY(m_rig->fence());
    QCOMPARE(*m_journal, entries(EntryType, { "start", "stop" }));

    terminal().resume();
    QVERIFY(!terminal().isPaused());
    QCOMPARE(*m_journal, entries(EntryType, { "start", "stop", "start" }));
    QCOMPARE(terminal().session()->state(), Session::Idle);
    // A second end, as a refused test's, finds nothing to do.
    terminal().resume();
    QCOMPARE(*m_journal, entries(EntryType, { "start", "stop", "start" }));
}

void TestReadiness::pauseRefusedMidPassage()
{
    QVERIFY(startLane(Terminal::EntryModel));
    QVERIFY(waitForState(Terminal::Ready));
    engine()->beginPassage();

    LogCapture log;
    QVERIFY(!terminal().pause());
    QVERIFY(!terminal().isPaused());
    QCOMPARE(log.texts(QtWarningMsg),
        QStringList { Prefix + QStringLiteral("WARN: Not pausing during a passage : DataCollect") });
    QCOMPARE(*m_journal, entries(EntryType, { "start" }));
    QCOMPARE(terminal().session()->state(), Session::DataCollect);

    // The refused test ends all the same: the passage goes on.
    terminal().resume();
    QCOMPARE(*m_journal, entries(EntryType, { "start" }));
    QCOMPARE(terminal().session()->state(), Session::DataCollect);
    engine()->endPassage(true);
    QTRY_COMPARE_WITH_TIMEOUT(terminal().session()->state(), Session::Idle, WaitUntilDefaultMs);
    QCOMPARE(*m_journal, entries(EntryType, { "start" }));
}

void TestReadiness::pauseInError()
{
    QVERIFY(startLane(Terminal::EntryModel));
    QVERIFY(waitForState(Terminal::Ready));
    QVERIFY(barrierMode(SimBarrier::ErrorPresent, true));
    QVERIFY(waitForState(Terminal::Error, QStringLiteral("Barrier inactive")));
    QTRY_COMPARE_WITH_TIMEOUT(*m_journal, entries(EntryType, { "start", "stop" }), WaitUntilDefaultMs);

    QVERIFY(terminal().pause());
    terminal().resume();
    // The test's end leaves a terminal in Error serving no truck.
    QVERIFY(m_rig->fence());
    QCOMPARE(*m_journal, entries(EntryType, { "start", "stop" }));
    QCOMPARE(terminal().session()->state(), Session::Stopped);

    QVERIFY(barrierMode(SimBarrier::ErrorPresent, false));
    QVERIFY(waitForState(Terminal::Ready));
    QTRY_COMPARE_WITH_TIMEOUT(*m_journal, entries(EntryType, { "start", "stop", "start" }), WaitUntilDefaultMs);
}

void TestReadiness::pauseAcrossModelChange()
{
    QVERIFY(startLane(Terminal::EntryModel));
    QVERIFY(waitForState(Terminal::Ready));
    QVERIFY(terminal().pause());

    // The engine of the new type is made under the test, and waits for its end.
    QVERIFY(reportModel(Terminal::ExitModel));
    QVERIFY(waitUntil([&] { return m_journal->contains(EntryType + QStringLiteral(" gone")); }));
    QVERIFY(waitForState(Terminal::Ready));
    QVERIFY(engine());
    QCOMPARE(engine()->type(), ExitType);
    QVERIFY(!engine()->isRunning());
    QCOMPARE(*m_journal, entries(EntryType, { "start", "stop", "gone" }));

    terminal().resume();
    QCOMPARE(*m_journal, entries(EntryType, { "start", "stop", "gone" }) + entries(ExitType, { "start" }));
    QCOMPARE(terminal().session()->state(), Session::Idle);
}

QTEST_GUILESS_MAIN(TestReadiness)
#include "tst_readiness.moc"

#include "support/BarrierRig.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/Outcome.h"
#include "support/PropertyRecorder.h"
#include "support/WaitUntil.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

using manager::Barrier;

// The barrier against the simulated controller on 127.0.0.1: what it makes of the status and loop words, how it
// keeps its link (address forms, drops, silence, exceptions, configuration changes), the open and close commands,
// and the faults mended: a failed read that cleared the flags, a first answer after a reconnection taken as
// unchanged, a loop fault that outlived its cause, an open command the controller took and ignored, an answer that
// came in part and froze the link, answers that could not be used (exceptions, short ones, another unit's) while the
// barrier still claimed Ready, a boom that went up and down while reads failed, Ready before any answer, and an
// answer in part whose missing bytes were taken from what followed it on the link.

namespace {

// The controller's bits, as the test knows them.
constexpr quint32 Ready = 1u << 0;
constexpr quint32 ErrorPresent = 1u << 1;
constexpr quint32 Homing = 1u << 2;
constexpr quint32 Temperature = 1u << 4;
constexpr quint32 Priority = 1u << 13;
constexpr quint32 Closed = 1u << 20;
constexpr quint32 Closing = 1u << 21;
constexpr quint32 Opening = 1u << 22;
constexpr quint32 Open = 1u << 23;
constexpr quint32 degrees(quint32 angle)
{
    return angle << 24;
}
constexpr quint16 Vehicle = 1u << 0;
constexpr quint16 ShortCircuit = 1u << 12;
constexpr quint16 Inactive = 1u << 13;
constexpr quint16 LoopError = 1u << 15;

// The step of a table that opens the barrier, in place of a control command.
const QString OpenStep = QStringLiteral("open");

QString hex(quint32 word, int digits)
{
    return QStringLiteral("0x%1").arg(word, digits, 16, QLatin1Char('0'));
}

// The control command that fixes the controller's words.
QString fixed(quint32 status, quint16 loopA = 0, quint16 loopB = 0)
{
    return QStringLiteral(R"({"cmd":"barrierWords","status":"%1","loopA":"%2","loopB":"%3"})")
        .arg(hex(status, 8), hex(loopA, 4), hex(loopB, 4));
}

QString mode(const QString& name, bool on = true)
{
    return QStringLiteral(R"({"cmd":"barrier","mode":"%1","value":%2})")
        .arg(name, on ? QStringLiteral("true") : QStringLiteral("false"));
}

QString online(bool on)
{
    return QStringLiteral(R"({"cmd":"online","service":"barrier","value":%1})")
        .arg(on ? QStringLiteral("true") : QStringLiteral("false"));
}

// The rig's time limit for a request where the row waits for one to go unanswered, and its generous one where an
// answer must come in time.
QVariantMap requestLimitFor(const QString& fault)
{
    const bool unanswered = fault.contains(QLatin1String("noAnswer")) || fault.contains(QLatin1String("noReplyNext"));
    return { { QStringLiteral("barrier/timeout"),
        unanswered ? BarrierRig::ShortRequestMs : BarrierRig::RequestTimeoutMs } };
}

const QString DropConnections = QStringLiteral(R"({"cmd":"barrier","mode":"dropConnections"})");

// "Error (reason=...)" as the tables write a state.
QString stateText(const Barrier& barrier)
{
    return barrier.reason().isEmpty()
        ? Barrier::stateName(barrier.state())
        : Barrier::stateName(barrier.state()) + QStringLiteral(" (") + barrier.reason() + QLatin1Char(')');
}

using Settled = Outcome<void>;

} // namespace

class TestBarrier : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void words_data();
    void words();
    void failedReadChangesNothing_data();
    void failedReadChangesNothing();
    void firstAnswerAfterReconnectionIsTakenInFull_data();
    void firstAnswerAfterReconnectionIsTakenInFull();
    void loopFaultClearsWithItsCause_data();
    void loopFaultClearsWithItsCause();
    void openNotConfirmed();
    void openConfirmedByTheBoom_data();
    void openConfirmedByTheBoom();
    void staleAnswerDoesNotRefuteTheOpen();
    void frozenAnswerRemakesTheLink_data();
    void frozenAnswerRemakesTheLink();
    void unusableAnswersGiveNoStatus_data();
    void unusableAnswersGiveNoStatus();
    void boomMovedWhileReadsFailed();
    void readyOnlyOnceTheControllerAnswers();
    void confirmationEndsWithItsLink();
    void openJudgedWhileReadsFail();
    void unitIdOfTheConfiguration();
    void answerInPartYieldsNothing_data();
    void answerInPartYieldsNothing();

    void address_data();
    void address();
    void emptyUrlSetLater();
    void linkFaults_data();
    void linkFaults();
    void commands_data();
    void commands();
    void oneReinitPerChange();
    void linkMadeAgainOnlyForItsSettings_data();
    void linkMadeAgainOnlyForItsSettings();
    void pollsNeverOverlap();

private:
    // Runs a control command, or opens the barrier for OpenStep; then fences.
    bool step(const QString& command);
    // States the barrier went through, from now on, as stateText writes them.
    void recordStates();

    MqttBroker m_broker;
    std::unique_ptr<BarrierRig> m_rig;
    QStringList m_states;
};

void TestBarrier::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestBarrier::init()
{
    m_states.clear();
    m_rig = std::make_unique<BarrierRig>(m_broker);
}

void TestBarrier::cleanup()
{
    m_rig.reset();
}

bool TestBarrier::step(const QString& command)
{
    if (command == OpenStep) {
        Settled opened(m_rig->barrier().open(false));
        if (!waitUntil([&] { return opened.settled(); }) || !opened.resolved())
            return false;
    } else if (!m_rig->run(command)) {
        return false;
    }
    return m_rig->fence();
}

void TestBarrier::recordStates()
{
    Barrier& barrier = m_rig->barrier();
    connect(&barrier, &Barrier::stateChanged, this, [this, &barrier] { m_states.append(stateText(barrier)); });
}

// --- The words -------------------------------------------------------------------------------------------------

void TestBarrier::words_data()
{
    QTest::addColumn<QStringList>("steps"); // control commands (or "open"), each followed by a fence
    QTest::addColumn<QStringList>("announced"); // what the barrier announced at the last step
    QTest::addColumn<QStringList>("logged"); // its lines at the last step
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("isOpen");
    QTest::addColumn<bool>("isPriority");
    QTest::addColumn<bool>("loopA");
    QTest::addColumn<bool>("loopB");

    const QStringList stateChange { "state", "stateString", "reason" };
    const QStringList closed { "isOpen", "lastChange", "barrierClosed" };
    const QStringList opened { "isOpen", "lastChange", "barrierOpened" };

    QTest::newRow("equal status word after a loop error") // the state a loop word set stays
        << QStringList { fixed(Closed | Ready), fixed(Closed | Ready, LoopError),
               fixed(Closed | Ready, LoopError | Vehicle) }
        << QStringList { "loopA" } << QStringList { "[Barrier] Loop A changed : 0x8001" } << "Error (Loop A error)"
        << false << false << true << false;
    QTest::newRow("equal words change nothing")
        << QStringList { fixed(Open | degrees(90) | Ready, Vehicle), fixed(Open | degrees(90) | Ready, Vehicle) }
        << QStringList {} << QStringList {} << "Ready" << true << false << true << false;
    QTest::newRow("closed and ready after closing")
        << QStringList { fixed(Open | degrees(90) | Ready), fixed(Closing | degrees(45) | Ready),
               fixed(Closed | Ready) }
        << closed + stateChange << QStringList { "[Barrier] State changed : (2) Ready " } << "Ready" << false << false
        << false << false;
    QTest::newRow("closing") << QStringList { fixed(Open | degrees(90) | Ready), fixed(Closing | degrees(45) | Ready) }
                             << stateChange
                             << QStringList { "[Barrier] State changed : (1) Busy (reason=Closing)",
                                    "[Barrier] Boom is closing : 45 degrees" }
                             << "Busy (Closing)" << true << false << false << false;
    QTest::newRow("only bit 23 keeps the state")
        << QStringList { fixed(Open) } << opened << QStringList {} << "Ready" << true << false << false << false;
    QTest::newRow("a passage: open, the boom up and down")
        << QStringList { OpenStep, "{\"cmd\":\"boomStep\"}", "{\"cmd\":\"boomStep\"}", "{\"cmd\":\"boomStep\"}" }
        << closed + stateChange << QStringList { "[Barrier] State changed : (2) Ready " } << "Ready" << false << false
        << false << false;
    QTest::newRow("open sets isOpen at once") << QStringList { mode("ignoreOpen"), OpenStep } << opened
                                              << QStringList {} << "Ready" << true << false << false << false;
    QTest::newRow("error bit with bit 0 ends Ready")
        << QStringList { fixed(Closed | Ready | ErrorPresent) } << stateChange + stateChange
        << QStringList { "[Barrier] State changed : (3) Error (reason=Error present)",
               "[Barrier] State changed : (2) Ready " }
        << "Ready" << false << false << false << false;
    QTest::newRow("error bits without bit 0")
        << QStringList { fixed(Closed | ErrorPresent | Homing | Temperature) }
        << stateChange + stateChange + stateChange
        << QStringList { "[Barrier] State changed : (3) Error (reason=Error present)",
               "[Barrier] State changed : (3) Error (reason=Homing not performed)",
               "[Barrier] State changed : (3) Error (reason=Control temperature "
               "exceeded)" }
        << "Error (Control temperature exceeded)" << false << false << false << false;
    QTest::newRow("error bit while opening ends Busy")
        << QStringList { fixed(Opening | degrees(30) | ErrorPresent) } << stateChange + stateChange
        << QStringList { "[Barrier] State changed : (3) Error (reason=Error present)",
               "[Barrier] State changed : (1) Busy (reason=Opening)", "[Barrier] Boom is opening : 30 degrees" }
        << "Busy (Opening)" << false << false << false << false;
    QTest::newRow("priority") << QStringList { fixed(Closed | Ready | Priority) } << QStringList { "isPriorityChanged" }
                              << QStringList { "[Barrier] WARN: Detected priority open/close" } << "Ready" << false
                              << true << false << false;
    QTest::newRow("priority cleared") << QStringList { fixed(Closed | Ready | Priority), fixed(Closed | Ready) }
                                      << QStringList { "isPriorityChanged" }
                                      << QStringList { "[Barrier] WARN: Priority open/close cleared" } << "Ready"
                                      << false << false << false << false;
    QTest::newRow("loop 13+12+0 only warns")
        << QStringList { fixed(Closed | Ready, Inactive | ShortCircuit | Vehicle) } << QStringList { "loopA" }
        << QStringList { "[Barrier] Loop A changed : 0x3001", "[Barrier] WARN: Loop A is inactive" } << "Ready" << false
        << false << true << false;
    QTest::newRow("loop 15+12: Loop A error")
        << QStringList { fixed(Closed | Ready, LoopError | ShortCircuit) } << stateChange + stateChange
        << QStringList { "[Barrier] Loop A changed : 0x9000",
               "[Barrier] State changed : (3) Error (reason=Loop A short-circuit)",
               "[Barrier] State changed : (3) Error (reason=Loop A error)" }
        << "Error (Loop A error)" << false << false << false << false;
    QTest::newRow("loop B short-circuit with a vehicle")
        << QStringList { fixed(Closed | Ready, 0, ShortCircuit | Vehicle) } << QStringList { "loopB" } + stateChange
        << QStringList { "[Barrier] Loop B changed : 0x1001",
               "[Barrier] State changed : (3) Error (reason=Loop B short-circuit)" }
        << "Error (Loop B short-circuit)" << false << false << false << true;
}

void TestBarrier::words()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, announced);
    QFETCH(QStringList, logged);
    QFETCH(QString, state);
    QFETCH(bool, isOpen);
    QFETCH(bool, isPriority);
    QFETCH(bool, loopA);
    QFETCH(bool, loopB);

    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    QCOMPARE(stateText(barrier), QStringLiteral("Ready"));
    for (int i = 0; i + 1 < steps.size(); ++i)
        QVERIFY2(step(steps.at(i)), qPrintable(steps.at(i)));

    PropertyRecorder recorder(&barrier);
    LogCapture log;
    QVERIFY2(step(steps.last()), qPrintable(steps.last()));

    QCOMPARE(recorder.names(), announced);
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Barrier] ")), logged);
    QCOMPARE(stateText(barrier), state);
    QCOMPARE(barrier.isOpen(), isOpen);
    QCOMPARE(barrier.isPriority(), isPriority);
    QCOMPARE(barrier.loopA(), loopA);
    QCOMPARE(barrier.loopB(), loopB);
}

// --- Faults mended ---------------------------------------------------------------------------------------------

void TestBarrier::failedReadChangesNothing_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error"); // the barrier's line

    QTest::newRow("exception answer")
        << R"({"cmd":"failNext","service":"barrier","method":"read","code":4,"text":"device failure"})"
        << "[Barrier] ERROR: Read failed : ";
    QTest::newRow("every answer an exception") << mode("exception") << "[Barrier] ERROR: Read failed : ";
    QTest::newRow("malformed answer") << R"({"cmd":"malformedReplyNext","service":"barrier","method":"read"})"
                                      << "[Barrier] ERROR: Read failed : ";
    QTest::newRow("empty answer") << R"({"cmd":"emptyReplyNext","service":"barrier","method":"read"})"
                                  << "[Barrier] ERROR: Read failed : ";
}

void TestBarrier::failedReadChangesNothing()
{
    QFETCH(QString, fault);
    QFETCH(QString, error);

    // A barrier held in priority with trucks on both loops must not look usable because one read failed.
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    QVERIFY(step(fixed(Open | degrees(90) | Ready | Priority, Vehicle, Vehicle)));
    QVERIFY(barrier.isPriority() && barrier.loopA() && barrier.loopB() && barrier.isOpen());

    PropertyRecorder recorder(&barrier);
    LogCapture log;
    QVERIFY(step(fault));
    QVERIFY(m_rig->fence());

    QVERIFY2(!log.texts(QtCriticalMsg).filter(error).isEmpty(), qPrintable(log.texts(QtCriticalMsg).join('\n')));
    QCOMPARE(recorder.names(), QStringList());
    QVERIFY(barrier.isPriority() && barrier.loopA() && barrier.loopB() && barrier.isOpen());
    // The link stays.
    QCOMPARE(stateText(barrier), QStringLiteral("Ready"));
    QCOMPARE(m_rig->controller().connectionCount(), 1);
}

void TestBarrier::firstAnswerAfterReconnectionIsTakenInFull_data()
{
    QTest::addColumn<QString>("condition"); // what the controller reports before and after the drop
    QTest::addColumn<QString>("state");

    QTest::newRow("error present") << mode("errorPresent") << "Error (Error present)";
    QTest::newRow("homing not performed") << mode("homingNotPerformed") << "Error (Homing not performed)";
    QTest::newRow("loop error") << mode("loopBError") << "Error (Loop B error)";
    QTest::newRow("boom opening") << R"({"cmd":"boom","position":"opening"})"
                                  << "Busy (Opening)";
}

void TestBarrier::firstAnswerAfterReconnectionIsTakenInFull()
{
    QFETCH(QString, condition);
    QFETCH(QString, state);

    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    QVERIFY(step(condition));
    QCOMPARE(stateText(barrier), state);
    // In its Error, its status comes in all the same: the controller's own error.
    QVERIFY(barrier.givesStatus());
    QCOMPARE(barrier.inControllerError(), barrier.state() == Barrier::Error);

    // The link drops and returns while the controller still reports the same words: Ready is only the link's.
    recordStates();
    QVERIFY(m_rig->run(DropConnections));
    QVERIFY(waitUntil([&] { return m_states.contains(QStringLiteral("Ready")); }));
    QVERIFY(m_rig->fence());
    QCOMPARE(m_states, QStringList({ "Error (Disconnected)", "Ready", state }));
    QCOMPARE(stateText(barrier), state);
}

void TestBarrier::loopFaultClearsWithItsCause_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("faulty");
    QTest::addColumn<QString>("recovery");
    QTest::addColumn<QString>("state");

    QTest::newRow("loop A error") << QStringList { mode("loopAError") } << "Error (Loop A error)"
                                  << mode("loopAError", false) << "Ready";
    QTest::newRow("loop A short-circuit") << QStringList { mode("loopAShortCircuit") } << "Error (Loop A short-circuit)"
                                          << mode("loopAShortCircuit", false) << "Ready";
    QTest::newRow("loop B error with a vehicle") << QStringList { mode("loopBVehicle"), mode("loopBError") }
                                                 << "Error (Loop B error)" << mode("loopBError", false) << "Ready";
    QTest::newRow("loop goes inactive") << QStringList { mode("loopAError") } << "Error (Loop A error)"
                                        << mode("loopAInactive") << "Ready";
    QTest::newRow("the other loop's error stays")
        << QStringList { mode("loopAError"), mode("loopBError") } << "Error (Loop B error)" << mode("loopAError", false)
        << "Error (Loop B error)";
    QTest::newRow("its own error cleared, the other's found again")
        << QStringList { mode("loopAError"), mode("loopBError") } << "Error (Loop B error)" << mode("loopBError", false)
        << "Error (Loop A error)";
    QTest::newRow("the controller's error stays")
        << QStringList { mode("errorPresent"), mode("loopAError") } << "Error (Loop A error)"
        << mode("loopAError", false) << "Error (Error present)";
}

void TestBarrier::loopFaultClearsWithItsCause()
{
    QFETCH(QStringList, faults);
    QFETCH(QString, faulty);
    QFETCH(QString, recovery);
    QFETCH(QString, state);

    // The status word never changes: only the loop word says the fault has gone.
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    for (const QString& fault : qAsConst(faults))
        QVERIFY(step(fault));
    QCOMPARE(stateText(barrier), faulty);

    QVERIFY(step(recovery));
    QCOMPARE(stateText(barrier), state);
}

void TestBarrier::openNotConfirmed()
{
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    barrier.setOpenConfirmTimeout(200);
    QVERIFY(step(mode("ignoreOpen")));

    // The controller takes the command and leaves the boom down: its words stay those of a closed boom.
    PropertyRecorder recorder(&barrier);
    LogCapture log;
    Settled opened(barrier.open(false));
    QVERIFY(waitUntil([&] { return opened.settled(); }));
    QVERIFY(opened.resolved());
    QVERIFY(barrier.isOpen());
    QCOMPARE(m_rig->controller().commands(), QList<quint16>({ 1 }));

    QVERIFY(waitUntil([&] { return barrier.state() == Barrier::Error; }));
    QCOMPARE(stateText(barrier), QStringLiteral("Error (Open not confirmed)"));
    QCOMPARE(log.texts(QtCriticalMsg), QStringList({ "[Barrier] ERROR: Open not confirmed" }));
    QVERIFY(m_rig->fence());
    // Nothing pretends the boom came down, or went up.
    QCOMPARE(recorder.count(QStringLiteral("barrierClosed")), 0);
    QCOMPARE(recorder.count(QStringLiteral("openConfirmed")), 0);
    QVERIFY(barrier.isOpen());
    QVERIFY(!barrier.active());
    // Its status still comes in: it is told to open again. The Error is the barrier's own verdict.
    QVERIFY(barrier.givesStatus());
    QVERIFY(!barrier.inControllerError());

    // It clears as an error bit's Error does: with the next word that says Busy or Ready.
    QVERIFY(step(R"({"cmd":"boom","position":"opening"})"));
    QCOMPARE(stateText(barrier), QStringLiteral("Busy (Opening)"));
}

void TestBarrier::openConfirmedByTheBoom_data()
{
    QTest::addColumn<QString>("boom"); // where the boom is when the command is taken
    QTest::addColumn<QString>("state");

    QTest::newRow("closed: it starts opening") << "closed"
                                               << "Busy (Opening)";
    QTest::newRow("already open") << "open"
                                  << "Ready";
}

void TestBarrier::openConfirmedByTheBoom()
{
    QFETCH(QString, boom);
    QFETCH(QString, state);

    constexpr int ConfirmMs = 100;
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    barrier.setOpenConfirmTimeout(ConfirmMs);
    QVERIFY(step(QStringLiteral(R"({"cmd":"boom","position":"%1"})").arg(boom)));

    LogCapture log;
    PropertyRecorder recorder(&barrier);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(step(OpenStep));
    // Past the time limit, and a poll after it.
    QVERIFY(waitUntil([&] { return clock.hasExpired(3 * ConfirmMs); }, 10 * ConfirmMs));
    QVERIFY(m_rig->fence());
    QCOMPARE(log.texts(QtCriticalMsg), QStringList());
    QCOMPARE(stateText(barrier), state);
    // Told once, by the poll that showed the boom.
    QCOMPARE(recorder.count(QStringLiteral("openConfirmed")), 1);
}

void TestBarrier::staleAnswerDoesNotRefuteTheOpen()
{
    constexpr int ConfirmMs = 100;
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    SimBarrier& controller = m_rig->controller();
    barrier.setOpenConfirmTimeout(ConfirmMs);
    QVERIFY(step(QStringLiteral(R"({"cmd":"boom","position":"closed"})")));

    // A poll goes out just before the command, and its answer, read while the boom was still down, arrives only
    // after the confirmation's time is up: the boom is opening all the same.
    QVERIFY(m_rig->run(
        QStringLiteral(R"({"cmd":"delayReplyNext","service":"barrier","method":"read","ms":%1})").arg(4 * ConfirmMs)));
    QVERIFY(waitUntil([&] { return !barrier.isPolling(); }));
    LogCapture log;
    QVERIFY(barrier.pollNow());
    Settled opened(barrier.open(false));
    QVERIFY(waitUntil([&] { return opened.settled(); }));
    QVERIFY(opened.resolved());
    QVERIFY(waitUntil([&] { return controller.pendingFaults().isEmpty() && !barrier.isPolling(); }));
    QVERIFY(m_rig->fence());

    QCOMPARE(log.texts(QtCriticalMsg), QStringList());
    QCOMPARE(stateText(barrier), QStringLiteral("Busy (Opening)"));
}

void TestBarrier::frozenAnswerRemakesTheLink_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("command"); // the answer to an open command breaks, not a poll's
    QTest::addColumn<QString>("logged");

    const QString read = QStringLiteral("[Barrier] ERROR: Read failed : no answer within 1300 msec");
    const QString write = QStringLiteral("[Barrier] ERROR: Write failed : no answer within 1300 msec");
    QTest::newRow("truncated poll answer") << R"({"cmd":"barrier","mode":"truncated","count":1})" << false << read;
    QTest::newRow("poll answer with length 0") << R"({"cmd":"barrier","mode":"zeroLength","count":1})" << false << read;
    QTest::newRow("truncated command answer") << R"({"cmd":"barrier","mode":"truncated","count":1})" << true << write;
    QTest::newRow("command answer with length 0")
        << R"({"cmd":"barrier","mode":"zeroLength","count":1})" << true << write;
}

void TestBarrier::frozenAnswerRemakesTheLink()
{
    QFETCH(QString, fault);
    QFETCH(bool, command);
    QFETCH(QString, logged);

    // The client stops its own time-out once an answer's header is in, and waits for the rest for ever: the
    // barrier's deadline (the time-out of 300 ms times one try, and the margin) gives the request up.
    m_rig->configure({ { QStringLiteral("barrier/timeout"), BarrierRig::ShortRequestMs } });
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    SimBarrier& controller = m_rig->controller();
    QCOMPARE(barrier.requestDeadline(), 1300);
    if (command) {
        // No poll goes while the command is under way.
        barrier.setPollInterval(60000);
        QVERIFY(waitUntil([&] { return !barrier.isPolling(); }));
    }
    recordStates();
    LogCapture log;
    QVERIFY(m_rig->run(fault));
    std::unique_ptr<Settled> opened;
    if (command)
        opened = std::make_unique<Settled>(barrier.open(false));

    if (command) {
        QVERIFY(waitUntil([&] { return opened->settled(); }, 15000));
        QVERIFY(!opened->resolved());
        barrier.setPollInterval(BarrierRig::PollMs);
    }
    QVERIFY(waitUntil([&] { return m_states.contains(QStringLiteral("Ready")); }, 15000));
    QVERIFY(log.texts(QtCriticalMsg).contains(logged));
    // Polled again on the new link.
    QVERIFY(m_rig->fence());
    // The controller carried the command out all the same.
    QCOMPARE(m_states,
        command ? QStringList({ "Error (Disconnected)", "Ready", "Busy (Opening)" })
                : QStringList({ "Error (Disconnected)", "Ready" }));
    QCOMPARE(controller.connectionCount(), 1);
    QCOMPARE(controller.modes(), SimBarrier::Modes());
}

void TestBarrier::unusableAnswersGiveNoStatus_data()
{
    QTest::addColumn<QString>("condition"); // what the controller reports throughout; empty: ready
    QTest::addColumn<QString>("fault"); // the controller's mode for every answer, until cleared
    QTest::addColumn<QString>("logged"); // a critical line of the barrier
    QTest::addColumn<QStringList>("states"); // from the fault on

    const QStringList ready { "Error (No status)", "Ready" };
    QTest::newRow("exception answers") << ""
                                       << "exception"
                                       << "[Barrier] ERROR: Read failed : " << ready;
    QTest::newRow("short answers") << ""
                                   << "shortAnswer"
                                   << "[Barrier] ERROR: Read failed : 6 registers expected, 1 received" << ready;
    QTest::newRow("another unit's answers") << ""
                                            << "otherUnit"
                                            << "[Barrier] ERROR: Read failed : malformed answer, from unit 2" << ready;
    // The first good answer holds the words processed before the reads failed: taken in full all the same.
    QTest::newRow("short answers from a controller in error")
        << "errorPresent"
        << "shortAnswer"
        << "[Barrier] ERROR: Read failed : 6 registers expected, 1 received"
        << ready + QStringList { "Error (Error present)" };
}

void TestBarrier::unusableAnswersGiveNoStatus()
{
    QFETCH(QString, condition);
    QFETCH(QString, fault);
    QFETCH(QString, logged);
    QFETCH(QStringList, states);

    // Every poll is answered and none can be used: the barrier does not know where its boom is.
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    if (!condition.isEmpty())
        QVERIFY(step(mode(condition)));
    recordStates();
    LogCapture log;
    QVERIFY(step(mode(fault)));
    QVERIFY(waitUntil([&] { return barrier.reason() == QLatin1String("No status"); }));
    QVERIFY2(log.texts(QtCriticalMsg).filter(logged).size() >= Barrier::FailedReadsForNoStatus,
        qPrintable(log.texts(QtCriticalMsg).join('\n')));
    QVERIFY(log.texts(QtCriticalMsg).contains(QStringLiteral("[Barrier] ERROR: No status : 3 reads failed in a row")));
    // While it lasts, nothing else: the link stays.
    QVERIFY(m_rig->fence());
    QCOMPARE(m_states, QStringList({ "Error (No status)" }));
    QCOMPARE(m_rig->controller().connectionCount(), 1);
    QVERIFY(!barrier.givesStatus());
    QVERIFY(!barrier.inControllerError());

    // The first good answer ends it.
    QVERIFY(step(mode(fault, false)));
    QCOMPARE(m_states, states);
    QVERIFY(barrier.givesStatus());
}

void TestBarrier::boomMovedWhileReadsFailed()
{
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    QVERIFY(!barrier.isOpen());

    // Reads fail from before the open command until the boom is down again: the first good answer holds the very
    // words the barrier processed before the command.
    PropertyRecorder recorder(&barrier);
    LogCapture log;
    QVERIFY(step(mode("shortAnswer")));
    QVERIFY(step(OpenStep));
    QVERIFY(barrier.isOpen());
    for (int i = 0; i < 3; ++i)
        QVERIFY(step(R"({"cmd":"boomStep"})"));
    QCOMPARE(m_rig->controller().boom(), SimBarrier::Boom::Closed);
    QCOMPARE(stateText(barrier), QStringLiteral("Error (No status)"));
    QVERIFY(barrier.isOpen());
    QVERIFY(step(mode("shortAnswer", false)));

    QVERIFY(!barrier.isOpen());
    QCOMPARE(recorder.count(QStringLiteral("barrierClosed")), 1);
    QCOMPARE(stateText(barrier), QStringLiteral("Ready"));
    QVERIFY(log.texts(QtCriticalMsg).filter(QStringLiteral("Open not confirmed")).isEmpty());
}

void TestBarrier::readyOnlyOnceTheControllerAnswers()
{
    // The controller takes the connection and answers nothing.
    QVERIFY(m_rig->startSim());
    QVERIFY(m_rig->run(mode("noAnswer")));
    m_rig->configure({ { QStringLiteral("barrier/timeout"), BarrierRig::ShortRequestMs } });
    LogCapture log;
    QVERIFY(m_rig->startTerminal());
    Barrier& barrier = m_rig->barrier();
    QVERIFY(!log.textsAboveDebug(QStringLiteral("[Barrier] Connected to")).isEmpty());
    QVERIFY(log.textsAboveDebug(QStringLiteral("[Barrier] State changed : (2) Ready")).isEmpty());
    QVERIFY(!barrier.active());
    QVERIFY(barrier.isConnected());
    QVERIFY(!barrier.givesStatus());

    QVERIFY(m_rig->run(mode("noAnswer", false)));
    QVERIFY(waitUntil([&] { return barrier.state() == Barrier::Ready; }, 15000));
}

void TestBarrier::confirmationEndsWithItsLink()
{
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    // Far longer than the link takes to go: the command is still awaited when it does.
    barrier.setOpenConfirmTimeout(WaitUntilDefaultMs * 3);
    QVERIFY(step(mode("ignoreOpen")));
    QVERIFY(step(OpenStep));
    QVERIFY(barrier.awaitingConfirmation());

    // The link goes before the command is judged; the new one has nothing to confirm.
    recordStates();
    LogCapture log;
    QVERIFY(m_rig->run(DropConnections));
    QVERIFY(waitUntil([&] { return m_states.contains(QStringLiteral("Ready")); }));
    QVERIFY(!barrier.awaitingConfirmation());
    QVERIFY(m_rig->fence());
    QCOMPARE(m_states, QStringList({ "Error (Disconnected)", "Ready" }));
    QVERIFY(log.texts(QtCriticalMsg).filter(QStringLiteral("Open not confirmed")).isEmpty());
}

void TestBarrier::openJudgedWhileReadsFail()
{
    constexpr int ConfirmMs = 200;
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    barrier.setOpenConfirmTimeout(ConfirmMs);
    QVERIFY(step(mode("ignoreOpen")));
    QVERIFY(step(mode("shortAnswer")));

    // No read shows the boom moving: the window ends all the same.
    LogCapture log;
    QVERIFY(step(OpenStep));
    QVERIFY(waitUntil([&] { return !log.texts(QStringLiteral("[Barrier] ERROR: Open not confirmed")).isEmpty(); }));
    QCOMPARE(barrier.state(), Barrier::Error);
    QVERIFY(barrier.isOpen());
}

void TestBarrier::unitIdOfTheConfiguration()
{
    // A controller that answers only to unit 7: every poll and every command must name it.
    m_rig->set(QStringLiteral("barrier-unit-id"), QStringLiteral("7"));
    m_rig->configure({ { QStringLiteral("barrier/unitId"), 7 } });
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    LogCapture log;
    QVERIFY(step(OpenStep));
    QVERIFY(step(R"({"cmd":"boomStep"})"));
    QCOMPARE(stateText(barrier), QStringLiteral("Ready"));
    QVERIFY(barrier.isOpen());
    QCOMPARE(m_rig->controller().commands(), QList<quint16>({ 1 }));
    QCOMPARE(log.texts(QtCriticalMsg), QStringList());
}

// --- The link --------------------------------------------------------------------------------------------------

void TestBarrier::answerInPartYieldsNothing_data()
{
    QTest::addColumn<QString>("fault"); // breaks the answer to the first of the two requests
    QTest::addColumn<bool>("pollFirst"); // the poll goes first, the command right behind it; else the other way
    QTest::addColumn<int>("timeoutMs"); // "barrier/timeout"
    QTest::addColumn<QString>("logged"); // a critical line of the barrier; %1: the request's deadline

    // Whatever follows a broken answer on the link (the answer repeated, the other request's answer) must not make up
    // its missing part. Either way the link is made again, and the command does not count as taken. Only the row
    // that waits for an unanswered request shortens the limit, and not so far that a loaded machine's slow answer to
    // an earlier poll would end the link first.
    QTest::newRow("poll answer one register short, then whole")
        << R"({"cmd":"barrier","mode":"cutShort","count":1})" << true << BarrierRig::RequestTimeoutMs
        << "[Barrier] ERROR: Read failed : malformed answer, its frame cut or overlong";
    QTest::newRow("command answer cut after its header")
        << R"({"cmd":"barrier","mode":"truncated","count":1})" << false << 1500
        << "[Barrier] ERROR: Write failed : no answer within %1 msec";
}

void TestBarrier::answerInPartYieldsNothing()
{
    QFETCH(QString, fault);
    QFETCH(bool, pollFirst);
    QFETCH(int, timeoutMs);
    QFETCH(QString, logged);

    m_rig->configure({ { QStringLiteral("barrier/timeout"), timeoutMs } });
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    if (logged.contains(QLatin1String("%1")))
        logged = logged.arg(barrier.requestDeadline());
    // The boom stays down and the words stay what they are, so any word that changes was made up.
    QVERIFY(step(mode("ignoreOpen")));
    barrier.setPollInterval(60000);
    QVERIFY(waitUntil([&] { return !barrier.isPolling(); }));
    PropertyRecorder recorder(&barrier);
    LogCapture log;
    QVERIFY(m_rig->run(fault));

    // Both requests leave in one go.
    std::unique_ptr<Settled> open;
    if (!pollFirst)
        open = std::make_unique<Settled>(barrier.open(false));
    QVERIFY(barrier.pollNow());
    if (pollFirst)
        open = std::make_unique<Settled>(barrier.open(false));
    QVERIFY(waitUntil([&] { return open->settled(); }, 15000));
    barrier.setPollInterval(BarrierRig::PollMs);
    QVERIFY(waitUntil([&] { return barrier.state() == Barrier::Ready; }, 15000));
    QVERIFY(m_rig->fence());

    // No word was made up, nor the command's answer.
    const QStringList announced = recorder.names();
    QVERIFY2(!announced.contains(QStringLiteral("loopA")) && !announced.contains(QStringLiteral("loopB"))
            && !announced.contains(QStringLiteral("isPriorityChanged")),
        qPrintable(announced.join(' ')));
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Barrier] Loop ")), QStringList());
    QVERIFY(!barrier.loopA() && !barrier.loopB() && !barrier.isPriority());
    QVERIFY(open->rejected());
    QVERIFY(!barrier.isOpen());
    QVERIFY2(log.texts(QtCriticalMsg).contains(logged), qPrintable(log.texts(QtCriticalMsg).join('\n')));
    QVERIFY(!log.textsAboveDebug(QStringLiteral("[Barrier] Disconnected from")).isEmpty());
}

void TestBarrier::address_data()
{
    QTest::addColumn<QString>("url"); // %1: the controller's port
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port"); // -1: no client; 0: the controller's
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("logged"); // the first of the barrier's lines

    QTest::newRow("host only: port 502") << "127.0.0.1"
                                         << "127.0.0.1" << 502 << QString()
                                         << "[Barrier] Initializing client : address=tcp://127.0.0.1, timeout=300 "
                                            "msec, retries=0";
    QTest::newRow("host and port, no scheme")
        << "127.0.0.1:%1"
        << "127.0.0.1" << 0 << "Ready"
        << "[Barrier] Initializing client : address=tcp://127.0.0.1:%1, timeout=300 msec, retries=0";
    QTest::newRow("tcp scheme") << "tcp://127.0.0.1:%1"
                                << "127.0.0.1" << 0 << "Ready"
                                << "[Barrier] Initializing client : address=tcp://127.0.0.1:%1, timeout=300 msec, "
                                   "retries=0";
    QTest::newRow("empty") << ""
                           << "" << -1 << "Error (Disconnected)"
                           << "[Barrier] ERROR: Cannot init : url is invalid";
    QTest::newRow("port out of range") << "127.0.0.1:70000"
                                       << "" << -1 << "Error (Disconnected)"
                                       << "[Barrier] ERROR: Cannot init : url is invalid";
    QTest::newRow("no host") << "tcp://:%1"
                             << "" << -1 << "Error (Disconnected)"
                             << "[Barrier] ERROR: Cannot init : url is invalid";
}

void TestBarrier::address()
{
    QFETCH(QString, url);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, state);
    QFETCH(QString, logged);

    QVERIFY(m_rig->startSim());
    const QString controllerPort = QString::number(m_rig->controller().port());
    if (port == 0)
        port = m_rig->controller().port();
    m_rig->configure({ { QStringLiteral("barrier/url"), url.arg(controllerPort) },
        { QStringLiteral("barrier/timeout"), BarrierRig::ShortRequestMs } });
    LogCapture log;
    QVERIFY(m_rig->startTerminal());
    Barrier& barrier = m_rig->barrier();

    QCOMPARE(barrier.host(), host);
    QCOMPARE(barrier.port(), port);
    const QStringList lines = log.textsAboveDebug(QStringLiteral("[Barrier] "));
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first(), logged.arg(controllerPort));
    if (port < 0) {
        // No attempt, and none to come.
        QVERIFY(!barrier.reconnectScheduled());
        QCOMPARE(lines, QStringList({ logged, "[Barrier] State changed : (3) Error (reason=Disconnected)" }));
        QCOMPARE(m_rig->controller().connectionCount(), 0);
    }
    if (!state.isEmpty()) {
        QVERIFY(waitUntil([&] { return stateText(barrier) == state; }));
        if (state == QLatin1String("Ready"))
            QVERIFY(m_rig->fence());
    }
}

void TestBarrier::emptyUrlSetLater()
{
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    LogCapture log;
    m_rig->config().set(QStringLiteral("barrier/url"), QString());

    QCOMPARE(stateText(barrier), QStringLiteral("Error (Disconnected)"));
    QCOMPARE(barrier.host(), QString());
    QVERIFY(!barrier.reconnectScheduled());
    const QStringList lines = log.textsAboveDebug(QStringLiteral("[Barrier] "));
    QCOMPARE(lines.first(), QStringLiteral("[Barrier] WARN: Configuration changed. Applying."));
    QVERIFY(lines.contains(QStringLiteral("[Barrier] ERROR: Cannot init : url is invalid")));
    QVERIFY(lines.filter(QStringLiteral("Connecting to")).isEmpty());
    QVERIFY(waitUntil([&] { return m_rig->controller().connectionCount() == 0; }));
    QVERIFY(!barrier.reconnectScheduled());
}

void TestBarrier::linkFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("recovery"); // empty: the fault passes by itself
    QTest::addColumn<bool>("drops");
    QTest::addColumn<QString>("logged"); // the start of a critical line of the barrier

    QTest::newRow("connections dropped: Error, then Ready")
        << DropConnections << QString() << true << "[Barrier] ERROR: ";
    QTest::newRow("no answer: reconnect")
        << mode("noAnswer") << mode("noAnswer", false) << true << "[Barrier] ERROR: Read failed : ";
    QTest::newRow("controller away: retried until back")
        << online(false) << online(true) << true << "[Barrier] ERROR: ";
    QTest::newRow("exception on read: the link stays")
        << R"({"cmd":"failNext","service":"barrier","method":"read","code":6,"text":"busy"})" << QString() << false
        << "[Barrier] ERROR: Read failed : ";
    QTest::newRow("late answer: the link stays")
        << R"({"cmd":"delayReplyNext","service":"barrier","method":"read","ms":100})" << QString() << false
        << QString();
}

void TestBarrier::linkFaults()
{
    QFETCH(QString, fault);
    QFETCH(QString, recovery);
    QFETCH(bool, drops);
    QFETCH(QString, logged);

    m_rig->configure(requestLimitFor(fault));
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    recordStates();
    LogCapture log;
    QVERIFY(m_rig->run(fault));
    if (drops) {
        QVERIFY(waitUntil([&] { return !m_states.isEmpty(); }));
        QCOMPARE(m_states.first(), QStringLiteral("Error (Disconnected)"));
        QVERIFY(m_rig->run(recovery));
        QVERIFY(waitUntil([&] { return barrier.state() == Barrier::Ready; }));
        QVERIFY(m_rig->fence());
        QCOMPARE(m_states.last(), QStringLiteral("Ready"));
        QCOMPARE(m_rig->controller().connectionCount(), 1);
    } else {
        QVERIFY(m_rig->fence());
        QVERIFY(m_rig->fence());
        QCOMPARE(m_states, QStringList());
        QVERIFY(log.textsAboveDebug(QStringLiteral("[Barrier] Disconnected from")).isEmpty());
    }
    if (!logged.isEmpty())
        QVERIFY2(!log.texts(QtCriticalMsg).filter(logged).isEmpty(), qPrintable(log.texts(QtCriticalMsg).join('\n')));
    else
        QCOMPARE(log.texts(QtCriticalMsg), QStringList());
    QCOMPARE(stateText(barrier), QStringLiteral("Ready"));
}

void TestBarrier::commands_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("call"); // "open(false)", "open(true)" or "close()"
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<QList<quint16>>("written");
    QTest::addColumn<bool>("isOpen");
    QTest::addColumn<QString>("logged"); // the start of the critical line

    QTest::newRow("open(false) writes 1")
        << QString() << "open(false)" << true << QList<quint16> { 1 } << true << QString();
    QTest::newRow("open(true) writes 4") << QString() << "open(true)" << true << QList<quint16> { 4 } << true
                                         << QString();
    QTest::newRow("close() writes 2") << QString() << "close()" << true << QList<quint16> { 2 } << false << QString();
    QTest::newRow("refused")
        << R"({"cmd":"failNext","service":"barrier","method":"write","code":4,"text":"device failure"})"
        << "open(false)" << false << QList<quint16> {} << false << "[Barrier] ERROR: Write failed : ";
    QTest::newRow("unanswered") << R"({"cmd":"noReplyNext","service":"barrier","method":"write"})"
                                << "open(false)" << false << QList<quint16> {} << false
                                << "[Barrier] ERROR: Write failed : ";
    QTest::newRow("disconnected") << online(false) << "open(false)" << false << QList<quint16> {} << false
                                  << "[Barrier] ERROR: Not connected";
}

void TestBarrier::commands()
{
    QFETCH(QString, setup);
    QFETCH(QString, call);
    QFETCH(bool, resolved);
    QFETCH(QList<quint16>, written);
    QFETCH(bool, isOpen);
    QFETCH(QString, logged);

    m_rig->configure(requestLimitFor(setup));
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    QVERIFY(m_rig->run(setup));
    if (setup.contains(QLatin1String("online")))
        QVERIFY(waitUntil([&] { return barrier.state() == Barrier::Error; }));

    LogCapture log;
    // What the caller sees when its callback runs.
    bool openWhenResolved = false;
    QDeferred<> result = call == QLatin1String("close()") ? barrier.close() : barrier.open(call == "open(true)");
    result.done([&] { openWhenResolved = barrier.isOpen(); });
    Settled settled(result);
    QVERIFY(waitUntil([&] { return settled.settled(); }));

    QCOMPARE(settled.resolved(), resolved);
    QCOMPARE(settled.settles(), 1);
    QCOMPARE(m_rig->controller().commands(), written);
    QCOMPARE(barrier.isOpen(), isOpen);
    QCOMPARE(openWhenResolved, resolved && isOpen);
    if (logged.isEmpty())
        QCOMPARE(log.texts(QtCriticalMsg), QStringList());
    else
        QVERIFY2(log.texts(QtCriticalMsg).value(0).startsWith(logged), qPrintable(log.texts(QtCriticalMsg).join('\n')));
    // A failed write leaves the link as it was.
    if (!setup.contains(QLatin1String("online"))) {
        QVERIFY(m_rig->fence());
        QCOMPARE(m_rig->controller().connectionCount(), 1);
    }
}

void TestBarrier::oneReinitPerChange()
{
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    LogCapture log;

    // Two keys of the group in one change: one re-initialisation.
    m_rig->config().fromJson(QJsonObject { { "barrier", QJsonObject { { "timeout", 400 }, { "retries", 1 } } } });
    QVERIFY(waitUntil([&] { return barrier.state() == Barrier::Ready; }));
    QVERIFY(m_rig->fence());
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Barrier] WARN: Configuration changed.")).size(), 1);
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Barrier] Initializing client")),
        QStringList(
            { "[Barrier] Initializing client : address=tcp://" + m_rig->address() + ", timeout=400 msec, retries=1" }));
    QCOMPARE(m_rig->controller().connectionCount(), 1);

    // A key of another group: nothing.
    log.clear();
    m_rig->config().set(QStringLiteral("esb/url"), QStringLiteral("http://127.0.0.1:1/esb"));
    QVERIFY(m_rig->fence());
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Barrier] ")), QStringList());
}

void TestBarrier::linkMadeAgainOnlyForItsSettings_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value"); // %1 in a text: the controller's address
    QTest::addColumn<bool>("madeAgain");

    QTest::newRow("the address with its scheme: kept") << "barrier/url" << QVariant("tcp://%1") << false;
    QTest::newRow("the time limit: made again") << "barrier/timeout" << QVariant(BarrierRig::ShortRequestMs) << true;
    QTest::newRow("the retries: made again") << "barrier/retries" << QVariant(2) << true;
}

void TestBarrier::linkMadeAgainOnlyForItsSettings()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(bool, madeAgain);

    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    recordStates();
    LogCapture log;
    if (value.type() == QVariant::String)
        value = value.toString().arg(m_rig->address());

    m_rig->config().set(key, value);
    QVERIFY(waitUntil([&] { return barrier.state() == Barrier::Ready; }));
    QVERIFY(m_rig->fence());
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Barrier] WARN: Configuration changed.")).size(), 1);
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Barrier] Initializing client")).size(), madeAgain ? 1 : 0);
    // Kept, the lane never saw the barrier go: no state but Ready all along.
    if (!madeAgain)
        QCOMPARE(m_states, QStringList());
    QCOMPARE(m_rig->controller().connectionCount(), 1);
}

void TestBarrier::pollsNeverOverlap()
{
    QVERIFY(m_rig->start());
    Barrier& barrier = m_rig->barrier();
    SimBarrier& controller = m_rig->controller();

    // Every answer comes five poll intervals late (well within the request's time limit).
    const int reads = controller.reads();
    for (int i = 0; i < 5; ++i)
        QVERIFY(m_rig->run(QStringLiteral(R"({"cmd":"delayReplyNext","service":"barrier","method":"read","ms":%1})")
                               .arg(5 * BarrierRig::PollMs)));
    QVERIFY(waitUntil([&] { return barrier.isPolling(); }));
    QVERIFY(!barrier.pollNow());
    QVERIFY(waitUntil([&] { return controller.pendingFaults().isEmpty(); }));
    QVERIFY(m_rig->fence());

    QVERIFY(controller.reads() >= reads + 6);
    QCOMPARE(controller.overlaps(), 0);
    QCOMPARE(stateText(barrier), QStringLiteral("Ready"));
}

QTEST_GUILESS_MAIN(TestBarrier)
#include "tst_barrier.moc"

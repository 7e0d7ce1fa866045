#include "app/BrokerTrial.h"
#include "app/EventManager.h"
#include "app/GUIManager.h"
#include "backend/CardBO.h"
#include "common/Config.h"
#include "common/Logger.h"
#include "lane/RUDReading.h"
#include "support/BackOfficeRig.h"
#include "support/BarrierRig.h"
#include "support/ControllerRig.h"
#include "support/FakeService.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/SimRig.h"
#include "support/TestCertificates.h"
#include "support/WaitUntil.h"
#include "tools/CardDevicesSim.h"
#include "tools/SimBarrier.h"
#include "tools/SimCameras.h"
#include "tools/SimDispenser.h"
#include "tools/SimGpio.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMetaEnum>
#include <QQmlApplicationEngine>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The operator interface controller without its QML pages: which screen and message each situation gives (one
// table of the pure decision), and around it the class on a real broker with the real terminal. The controller's own
// screens (timed screens, the header gesture, the display-off timer, the session's screens) run with the terminal
// left in Init, so that nothing it judges of its peers moves the screen under them; the terminal started and judging
// the simulated lane gives the screens it decides (registration, out of order, the idle screen of each lane type, one
// entry passage). The maintenance login from the header gesture to logout or expiry, with its records in an event log
// of the test's own folder, and the diagnostics and the event log as the interface reaches them. Also the language with
// a Greek translation, a broker change kept only where the lane's device services are heard, the reaction to
// configuration batches, the back office's commands against the simulated back office, the exit through an injected
// exit function and the interface destroyed before the lane.

namespace {

const QString Prefix = QStringLiteral("[GUIManager] ");
const QString EntryType = QStringLiteral("CARD_VENDING_MACHINE");
const QString ExitType = QStringLiteral("CARD_COLLECTION_MACHINE");
const QString Greek = QStringLiteral("el_GR");
const QString PleaseWaitGreek = QStringLiteral("Παρακαλώ περιμένετε");
const QString Connecting = QStringLiteral("[MqttClient] Connecting to host");

constexpr int WaitMs = 10000;

const QDateTime& Now = ControllerRig::Now;
const QString Pin = QStringLiteral("80517733");

using Trigger = GUIManager::Trigger;

QStringList lines(const LogCapture& log)
{
    QStringList texts = log.textsAboveDebug(Prefix);
    for (QString& text : texts)
        text.remove(0, Prefix.size());
    return texts;
}

// A row of the decision table: what asks for the decision, the situation, and the outcome expected. What a row does
// not name is as a terminal Ready at an entry lane with its session Idle and nothing else going on, the session's
// error "Card jammed", the lines "old" and "oldTr" shown before and kept after. Each step gives a changed copy.
struct Case
{
    Case() = default;
    explicit Case(Trigger by)
        : trigger(by)
    {
    }

    // The situation.
    Case terminal(Terminal::State state, const QString& reason = {}) const
    {
        return set(&GUIManager::Situation::terminalState, state).set(&GUIManager::Situation::reason, reason);
    }
    Case lane(const QString& type) const { return set(&GUIManager::Situation::laneType, type); }
    Case session(Session::State state) const { return set(&GUIManager::Situation::session, state); }
    Case zoneOccupied() const { return set(&GUIManager::Situation::zoneOccupied, true); }
    Case buttonPressed() const { return set(&GUIManager::Situation::buttonPressed, true); }
    Case maintenance() const { return set(&GUIManager::Situation::maintenance, true); }
    Case resultHeld() const { return set(&GUIManager::Situation::resultHeld, true); }
    Case showing(const QString& screen) const { return set(&GUIManager::Situation::screen, screen); }

    // The outcome: the screen (with its time-out), or none; the message lines after it.
    Case gives(const QString& screen, int timeoutMs = 0) const
    {
        Case next = *this;
        next.expected.screen = screen;
        next.expected.timeoutMs = timeoutMs;
        return next;
    }
    Case keepsScreen() const { return gives(QString()); }
    Case lines(const QString& message, const QString& messageTr) const
    {
        Case next = *this;
        next.expected.message = message;
        next.expected.messageTr = messageTr;
        return next;
    }

    Trigger trigger = Trigger::Idle;
    GUIManager::Situation situation = [] {
        GUIManager::Situation ready;
        ready.terminalState = Terminal::Ready;
        ready.laneType = EntryType;
        ready.session = Session::Idle;
        ready.sessionError = QStringLiteral("Card jammed");
        ready.message = QStringLiteral("old");
        ready.messageTr = QStringLiteral("oldTr");
        return ready;
    }();
    GUIManager::Outcome expected { QString(), 0, QStringLiteral("old"), QStringLiteral("oldTr") };

private:
    template<class T> Case set(T GUIManager::Situation::*field, const T& value) const
    {
        Case next = *this;
        next.situation.*field = value;
        return next;
    }
};

// The Greek translation: the program's own when its resources are built in, else the test's.
QString translationFile()
{
    return QFile::exists(GUIManager::TranslationFile) ? GUIManager::TranslationFile : QStringLiteral(LANE_TEST_QM);
}

} // namespace

Q_DECLARE_METATYPE(Case)

class TestGUIManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void decide_data();
    void decide();
    void displayOffInterval_data();
    void displayOffInterval();

    void startsBusyAndFollowsTheBroker();
    void brokerChangeNeedsTheDeviceServices_data();
    void brokerChangeNeedsTheDeviceServices();
    void brokerChangeOutlivesARestart_data();
    void brokerChangeOutlivesARestart();
    void timedScreens();
    void headerGesture();
    void displayOffTimer();
    void sessionScreens();
    void followsTheTerminal_data();
    void followsTheTerminal();
    void entryPassage();
    void language();
    void missingTranslation();
    void configReaction_data();
    void configReaction();
    void configChangeMasksSecrets();
    void backOfficeCommands();
    void exitRequest();
    void powerRequests_data();
    void powerRequests();
    void plateAndContainer_data();
    void plateAndContainer();
    void interfaceGoesFirst();
    void interfaceMissing();
    void maintenanceLogin();
    void maintenanceEnds_data();
    void maintenanceEnds();
    void interfaceReachesMaintenance();
    void diagnosticsOnTheLane();

private:
    // The controller on the test's broker under a base of the test's own, with short timed screens; values are
    // stored before it is made.
    GUIManager& make(const QVariantMap& values = {}, GUIManager::Options options = shortOptions())
    {
        return m_rig.make(QString(QStringLiteral("t/") + QTest::currentTestFunction()), values, options);
    }
    static GUIManager::Options shortOptions() { return ControllerRig::shortOptions(translationFile()); }
    static GUIManager::Options startedOptions() { return ControllerRig::startedOptions(translationFile()); }
    QVariantMap startLane(const QString& model, bool barrier = true) { return m_rig.startLane(model, barrier); }
    // A simulated lane input on its fixed topic, from another client of the broker.
    bool publish(const QString& topic) { return m_rig.publish(topic); }
    // A small interface in the test's folder, loaded as the program loads its own.
    GUIManager::Options withInterface(const QByteArray& qml, GUIManager::Options options);
    // The names of the events the log shows, newest first.
    QStringList shownEvents() const;
    bool connected() { return m_rig.connected(WaitMs); }

    MqttBroker m_broker;
    ControllerRig m_rig { m_broker };
};

void TestGUIManager::initTestCase()
{
    QVERIFY2(ControllerRig::initProcess(m_broker), m_broker.log().constData());
}

void TestGUIManager::init()
{
    QVERIFY(m_rig.init());
}

void TestGUIManager::cleanup()
{
    m_rig.reset();
}

GUIManager::Options TestGUIManager::withInterface(const QByteArray& qml, GUIManager::Options options)
{
    const QString path = m_rig.dir->filePath(QStringLiteral("main.qml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(qml) != qml.size())
        return options;
    file.close();
    options.mainUrl = QUrl::fromLocalFile(path);
    return options;
}

QStringList TestGUIManager::shownEvents() const
{
    QStringList names;
    const QList<Event*> view = m_rig.manager->eventManager().view();
    for (const Event* event : view)
        names.append(event->name());
    return names;
}

// --- The decision table --------------------------------------------------------------------------------------------

void TestGUIManager::decide_data()
{
    QTest::addColumn<Case>("row");

    const Case idle(Trigger::Idle);
    const Case entered(Trigger::SessionState);
    const Case zone(Trigger::Zone);
    const QString none;
    const QString oldTr = QStringLiteral("oldTr");
    const QString wait = QStringLiteral("Please wait");
    const QString collect = QStringLiteral("Please collect your card");
    const QString thanks = QStringLiteral("Thank you");
    const QString error = QStringLiteral("Card jammed");

    // The idle rule: the terminal's state, and in Ready the passage under way.
    QTest::newRow("idle: Init gives Busy for 30 s")
        << idle.terminal(Terminal::Init).showing("Login").gives("Busy", 30000);
    QTest::newRow("idle: Ready at an entry lane") << idle.showing("Busy").gives("DispenseScreen");
    QTest::newRow("idle: Ready at an exit lane") << idle.lane(ExitType).showing("Busy").gives("CollectScreen");
    QTest::newRow("idle: Ready without a type") << idle.lane(none).showing("Busy").gives("CollectScreen");
    QTest::newRow("idle: Ready with a stopped session")
        << idle.session(Session::Stopped).showing("Busy").gives("DispenseScreen");
    QTest::newRow("idle: Ready, the login times out while the card waits in the mouth")
        << idle.session(Session::WaitCollect).showing("Login").gives("Success").lines(collect, collect);
    QTest::newRow("idle: Ready, the passage asks for permission")
        << idle.lane(ExitType).session(Session::Permission).showing("Login").gives("Busy").lines(wait, wait);
    QTest::newRow("idle: Ready, the truck leaves")
        << idle.lane(ExitType).session(Session::PostExit).showing("Login").gives("Success").lines(thanks, thanks);
    QTest::newRow("idle: Ready, the passage failed")
        << idle.session(Session::Error).showing("Login").gives("ErrorScreen").lines(error, oldTr);
    QTest::newRow("idle: Ready, idle session with the next zone occupied")
        << idle.zoneOccupied().showing("Login").gives("Busy").lines(wait, wait);
    QTest::newRow("idle: Ready, data collected after the button")
        << idle.session(Session::DataCollect).buttonPressed().showing("Login").gives("Busy").lines(wait, wait);
    QTest::newRow("idle: Error, not registered")
        << idle.terminal(Terminal::Error, "Terminal not registered").showing("Busy").gives("InitPage");
    QTest::newRow("idle: Error, another reason")
        << idle.terminal(Terminal::Error, "Barrier error").showing("Busy").gives("OutOfOrder");
    QTest::newRow("idle: Error, the reason's case counts")
        << idle.terminal(Terminal::Error, "Not registered").showing("Busy").gives("OutOfOrder");
    QTest::newRow("idle: Error leaves the login in place")
        << idle.terminal(Terminal::Error, "Barrier error").showing("Login").keepsScreen();
    QTest::newRow("idle: Busy changes nothing")
        << idle.terminal(Terminal::Busy).session(Session::WaitCollect).showing("Login").keepsScreen();
    QTest::newRow("idle: Stopped changes nothing") << idle.terminal(Terminal::Stopped).showing("Success").keepsScreen();
    QTest::newRow("idle: a maintenance session keeps the settings in Init")
        << idle.terminal(Terminal::Init).maintenance().showing("Settings").keepsScreen();
    QTest::newRow("idle: a maintenance session keeps the settings in Ready")
        << idle.session(Session::WaitCollect).maintenance().showing("Settings").keepsScreen();
    // A technician's session keeps the settings only while they are shown: after a passage or a test the lane's idle
    // page comes back, or the next driver finds no prompt.
    QTest::newRow("idle: a maintenance session, a test's result times out")
        << idle.maintenance().showing("Success").gives("DispenseScreen");
    QTest::newRow("idle: a maintenance session, Init after a passage")
        << idle.terminal(Terminal::Init).lane(ExitType).maintenance().showing("Busy").gives("Busy", 30000);
    // A remote test's result holds its time against the lane's idle decisions, not against a passage.
    QTest::newRow("idle: a held result stays in Ready") << idle.resultHeld().showing("Success").keepsScreen();
    QTest::newRow("idle: a held result stays in Error")
        << idle.terminal(Terminal::Error, "Barrier error").resultHeld().showing("ErrorScreen").keepsScreen();
    QTest::newRow("idle: a held result gives way to a passage")
        << idle.session(Session::Permission).resultHeld().showing("Success").gives("Busy").lines(wait, wait);

    // The session's new state.
    QTest::newRow("session: Idle with a free zone clears both lines")
        << entered.showing("Success").gives("DispenseScreen").lines(none, none);
    QTest::newRow("session: Idle in Init")
        << entered.terminal(Terminal::Init).showing("Success").gives("Busy", 30000).lines(none, none);
    QTest::newRow("session: WaitUser with the zone occupied")
        << entered.session(Session::WaitUser).zoneOccupied().showing("DispenseScreen").gives("Busy").lines(wait, wait);
    QTest::newRow("session: DataCollect before the button") << entered.lane(ExitType)
                                                                   .session(Session::DataCollect)
                                                                   .showing("Busy")
                                                                   .gives("CollectScreen")
                                                                   .lines(none, none);
    QTest::newRow("session: DataCollect after the button") << entered.session(Session::DataCollect)
                                                                  .buttonPressed()
                                                                  .showing("DispenseScreen")
                                                                  .gives("Busy")
                                                                  .lines(wait, wait);
    QTest::newRow("session: CardProcess")
        << entered.session(Session::CardProcess).showing("Busy").gives("Busy").lines(wait, wait);
    QTest::newRow("session: WaitCollect, whatever the terminal's state") << entered.terminal(Terminal::Init)
                                                                                .session(Session::WaitCollect)
                                                                                .showing("Busy")
                                                                                .gives("Success")
                                                                                .lines(collect, collect);
    QTest::newRow("session: Exit")
        << entered.lane(ExitType).session(Session::Exit).showing("Busy").gives("Success").lines(thanks, thanks);
    QTest::newRow("session: Error shows the session's text, the English line kept")
        << entered.session(Session::Error).showing("Busy").gives("ErrorScreen").lines(error, oldTr);
    QTest::newRow("session: Stopped changes nothing")
        << entered.session(Session::Stopped).showing("Success").keepsScreen();
    QTest::newRow("session: Idle under maintenance clears the lines only")
        << entered.maintenance().showing("Settings").keepsScreen().lines(none, none);
    QTest::newRow("session: Idle under maintenance after a passage gives the idle page")
        << entered.maintenance().showing("Success").gives("DispenseScreen").lines(none, none);
    QTest::newRow("session: Idle keeps a held result and its lines")
        << entered.resultHeld().showing("Success").keepsScreen();
    QTest::newRow("session: a truck's button ends a held result") << entered.session(Session::DataCollect)
                                                                         .buttonPressed()
                                                                         .resultHeld()
                                                                         .showing("Success")
                                                                         .gives("Busy")
                                                                         .lines(wait, wait);

    // The next zone's occupancy, acting on the session's current state.
    QTest::newRow("zone: occupied while idle")
        << zone.zoneOccupied().showing("DispenseScreen").gives("Busy").lines(wait, wait);
    QTest::newRow("zone: freed while waiting for the driver")
        << zone.lane(ExitType).session(Session::WaitUser).showing("Busy").gives("CollectScreen").lines(none, none);
    QTest::newRow("zone: occupied during permission changes nothing")
        << zone.session(Session::Permission).zoneOccupied().showing("Busy").keepsScreen();
    QTest::newRow("zone: freed while the card waits changes nothing")
        << zone.session(Session::WaitCollect).showing("Success").keepsScreen();
}

void TestGUIManager::decide()
{
    QFETCH(Case, row);

    const GUIManager::Outcome outcome = GUIManager::decide(row.trigger, row.situation);
    QCOMPARE(outcome.screen, row.expected.screen);
    QCOMPARE(outcome.timeoutMs, row.expected.timeoutMs);
    QCOMPARE(outcome.message, row.expected.message);
    QCOMPARE(outcome.messageTr, row.expected.messageTr);
}

void TestGUIManager::displayOffInterval_data()
{
    QTest::addColumn<qint64>("minutes");
    QTest::addColumn<int>("interval");

    QTest::newRow("0: off") << qint64(0) << 0;
    QTest::newRow("negative from the file: off") << qint64(-5) << 0;
    QTest::newRow("3 minutes") << qint64(3) << 180000;
    QTest::newRow("the last that fits") << qint64(35791) << 2147460000;
    QTest::newRow("one more: clamped") << qint64(35792) << std::numeric_limits<int>::max();
    QTest::newRow("the display page's largest: clamped") << qint64(86400) << std::numeric_limits<int>::max();
    QTest::newRow("beyond 64 bits' product: clamped")
        << std::numeric_limits<qint64>::max() << std::numeric_limits<int>::max();
}

void TestGUIManager::displayOffInterval()
{
    QFETCH(qint64, minutes);
    QFETCH(int, interval);
    QCOMPARE(GUIManager::displayOffInterval(minutes), interval);
}

// --- The class -----------------------------------------------------------------------------------------------------

void TestGUIManager::startsBusyAndFollowsTheBroker()
{
    LogCapture log;
    GUIManager& manager = make();
    QCOMPARE(manager.screen(), GUIManager::Busy);
    QCOMPARE(manager.message(), QStringLiteral("Initializing"));
    QCOMPARE(manager.messageTr(), QStringLiteral("Initializing"));
    QVERIFY(manager.isScreenTimerActive());
    QCOMPARE(manager.deviceId(), QStringLiteral("LT-0001"));
    QVERIFY(manager.diagnostics());
    QCOMPARE(manager.update(), manager.terminal().update());
    const QStringList start { "QtQuick Style name is : Material", "Setting screen : Busy (timeout=60000 msec)" };
    QCOMPARE(lines(log).mid(0, 2), start);

    // Connected: the idle screen of a terminal in Init, busy again with a fresh time-out.
    QVERIFY(connected());
    QTRY_VERIFY_WITH_TIMEOUT(lines(log).contains("Connected to MQTT broker"), WaitMs);
    QCOMPARE(
        lines(log).mid(2), QStringList({ "Connected to MQTT broker", "Setting screen : Busy (timeout=60000 msec)" }));

    // The broker goes: out of order with "Disconnected" as the message, the English line kept; back on its return.
    QSignalSpy screens(&manager, &GUIManager::screenChanged);
    m_broker.stop();
    QTRY_COMPARE_WITH_TIMEOUT(manager.screen(), GUIManager::OutOfOrder, WaitMs);
    QCOMPARE(manager.message(), QStringLiteral("Disconnected"));
    QCOMPARE(manager.messageTr(), QStringLiteral("Initializing"));
    QVERIFY(lines(log).contains("WARN: Disconnected from MQTT broker"));
    QVERIFY(m_broker.start());
    QTRY_COMPARE_WITH_TIMEOUT(manager.screen(), GUIManager::Busy, WaitMs);
}

void TestGUIManager::brokerChangeNeedsTheDeviceServices_data()
{
    QTest::addColumn<bool>("services"); // the card reader and the dispenser run on the other broker

    QTest::newRow("a broker without the lane's services: back to the first") << false;
    QTest::newRow("a broker with the lane's services: kept") << true;
}

void TestGUIManager::brokerChangeNeedsTheDeviceServices()
{
    QFETCH(bool, services);

    // A second real broker, reachable, with or without the lane's card services on it.
    MqttBroker other;
    QVERIFY2(other.start(), other.log().constData());
    SimRig cards(other, { QStringLiteral("cards") });
    if (services)
        QVERIFY(cards.startSim());
    GUIManager::Options options = shortOptions();
    // Waited out on purpose where nothing answers; a broker with the services is heard long before.
    options.timing.brokerFallbackMs = services ? 60000 : 1000;
    GUIManager& manager = make({ { QStringLiteral("topics/rfid"), cards.base(QStringLiteral("rfid")) },
                                   { QStringLiteral("topics/dispenser"), cards.base(QStringLiteral("dispenser")) } },
        options);
    QVERIFY(connected());
    const int first = m_broker.port();
    const QString at = QStringLiteral("MQTT broker 127.0.0.1:%1").arg(other.port());
    LogCapture log;

    m_rig.config->set(QStringLiteral("mqtt/port"), int(other.port()));
    QTRY_VERIFY_WITH_TIMEOUT(lines(log).contains(QStringLiteral("Connected to MQTT broker")), WaitMs);
    if (services) {
        // Heard: the new settings are the working ones.
        const QString kept
            = QStringLiteral("Device services heard on ") + at + QStringLiteral(". Keeping its settings");
        QTRY_VERIFY_WITH_TIMEOUT(!manager.channel().isBrokerOnTrial(), WaitMs);
        QVERIFY(lines(log).contains(kept));
        QCOMPARE(m_rig.config->get(QStringLiteral("mqtt/port")).toInt(), int(other.port()));
        QVERIFY(lines(log).filter(QStringLiteral("ERROR: ")).isEmpty());
        QVERIFY(manager.mqtt().isConnected());
        return;
    }
    // Connected, and no device service heard on it: the settings that worked return.
    const QString fallback = QStringLiteral("ERROR: No device service heard on ") + at
        + QStringLiteral(". Returning to the last working settings : 127.0.0.1:") + QString::number(first);
    QTRY_VERIFY_WITH_TIMEOUT(lines(log).contains(fallback), WaitMs);
    QCOMPARE(m_rig.config->get(QStringLiteral("mqtt/port")).toInt(), first);
    QTRY_COMPARE_WITH_TIMEOUT(lines(log).filter(QStringLiteral("Connected to MQTT broker")).size(), 2, WaitMs);
    QVERIFY(manager.mqtt().isConnected());
    QVERIFY(!manager.channel().isBrokerOnTrial());
}

void TestGUIManager::brokerChangeOutlivesARestart_data()
{
    QTest::addColumn<QString>("meanwhile"); // what happens after the restart, or while the program is stopped

    QTest::newRow("nothing heard on the other broker: back to the first") << "nothing";
    QTest::newRow("the services come up on the other broker: kept") << "services";
    QTest::newRow("the first broker set again while stopped: taken as it is") << "edited";
    // Begun long before the restart, with a long window: what is left of it, not a new window.
    QTest::newRow("nothing heard, the trial nearly over at the restart: it ends then") << "late";
}

void TestGUIManager::brokerChangeOutlivesARestart()
{
    QFETCH(QString, meanwhile);

    // A second real broker, where the lane's card services come up only after the restart, if at all.
    MqttBroker other;
    QVERIFY2(other.start(), other.log().constData());
    SimRig cards(other, { QStringLiteral("cards") });
    GUIManager::Options options = shortOptions();
    // No trial ends on its own before the restart.
    options.timing.brokerFallbackMs = 600000;
    make({ { QStringLiteral("topics/rfid"), cards.base(QStringLiteral("rfid")) },
             { QStringLiteral("topics/dispenser"), cards.base(QStringLiteral("dispenser")) } },
        options);
    QVERIFY(connected());
    const int first = m_broker.port();
    const QString record = BrokerTrial::fileNameFor(m_rig.config->filename());
    QVERIFY(!QFile::exists(record));
    LogCapture log;

    // Moved to the other broker: on trial, and the trial on disk.
    m_rig.config->set(QStringLiteral("mqtt/port"), int(other.port()));
    QTRY_VERIFY_WITH_TIMEOUT(lines(log).contains(QStringLiteral("Connected to MQTT broker")), WaitMs);
    QVERIFY(m_rig.manager->channel().isBrokerOnTrial());
    QVERIFY(QFile::exists(record));

    const bool late = meanwhile == QLatin1String("late");
    constexpr qint64 LeftMs = 1500;
    if (late) {
        std::optional<BrokerTrial::Record> onDisk = BrokerTrial(record).read();
        QVERIFY(onDisk);
        onDisk->ends = QDateTime::currentDateTimeUtc().addMSecs(LeftMs);
        QVERIFY(BrokerTrial(record).write(*onDisk));
    }
    const std::optional<BrokerTrial::Record> before = BrokerTrial(record).read();
    QVERIFY(before);

    // Restarted inside the trial (a power cut, a watchdog, the back office's restart), as the program starts: a new
    // store read from the file and a new controller. This one's trial would end within a second, or, nearly over,
    // after a window far longer than the test.
    options.timing.brokerFallbackMs = meanwhile == QLatin1String("services") || late ? 600000 : 1000;
    if (meanwhile == QLatin1String("edited")) {
        m_rig.manager.reset();
        m_rig.config->set(QStringLiteral("mqtt/port"), first);
    }
    GUIManager& manager = m_rig.restart(options);
    const QString at = QStringLiteral("MQTT broker 127.0.0.1:%1").arg(other.port());
    if (meanwhile == QLatin1String("edited")) {
        // The settings of the start, which are not those on trial: nothing to carry on.
        QVERIFY(!QFile::exists(record));
        QVERIFY(!manager.channel().isBrokerOnTrial());
        QVERIFY(connected());
        QCOMPARE(m_rig.config->get(QStringLiteral("mqtt/port")).toInt(), first);
        QVERIFY(lines(log).filter(QStringLiteral("still on trial")).isEmpty());
        QVERIFY(lines(log).filter(QStringLiteral("ERROR: ")).isEmpty());
        return;
    }
    // Carried on, and said so: the trial's time left, at most this run's window. The record keeps its end: a restart
    // does not begin the window again.
    const std::optional<BrokerTrial::Record> after = BrokerTrial(record).read();
    QVERIFY(!after || after->ends == before->ends);
    const auto resumed = [&] {
        const QStringList said = lines(log).filter(at + QStringLiteral(" still on trial for "));
        const QString tail = QStringLiteral(" ms. Last working settings : 127.0.0.1:%1").arg(first);
        if (said.size() != 1 || !said.first().endsWith(tail))
            return false;
        const QString ms = said.first().section(QStringLiteral(" still on trial for "), 1).chopped(tail.size());
        return !late || ms.toLongLong() <= LeftMs;
    };
    if (meanwhile == QLatin1String("services")) {
        QVERIFY(after && after->ends == before->ends);
        QVERIFY(cards.startSim());
        QTRY_VERIFY_WITH_TIMEOUT(lines(log).contains(QStringLiteral("Device services heard on ") + at
                                     + QStringLiteral(". Keeping its settings")),
            WaitMs);
        QVERIFY(!manager.channel().isBrokerOnTrial());
        QVERIFY(!QFile::exists(record));
        QCOMPARE(m_rig.config->get(QStringLiteral("mqtt/port")).toInt(), int(other.port()));
        QVERIFY(lines(log).filter(QStringLiteral("ERROR: ")).isEmpty());
        QVERIFY(resumed());
        return;
    }
    // Nothing heard (connected to it or not yet, as the machine goes): back to the settings that worked, as without
    // the restart.
    const QString fallback
        = at + QStringLiteral(". Returning to the last working settings : 127.0.0.1:") + QString::number(first);
    const auto fellBack = [&] {
        const QStringList errors = lines(log).filter(QStringLiteral("ERROR: No "));
        return errors.size() == 1 && errors.first().endsWith(fallback);
    };
    QTRY_VERIFY_WITH_TIMEOUT(fellBack(), WaitMs);
    QCOMPARE(m_rig.config->get(QStringLiteral("mqtt/port")).toInt(), first);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(record), WaitMs);
    const auto connectedAfter = [&] {
        const QStringList all = lines(log);
        return all.indexOf(QStringLiteral("Connected to MQTT broker"),
                   all.lastIndexOf(QRegularExpression(QStringLiteral("ERROR: No .*"))))
            > 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(connectedAfter(), WaitMs);
    QVERIFY(manager.mqtt().isConnected());
    QVERIFY(!manager.channel().isBrokerOnTrial());
    QVERIFY(resumed());
}

void TestGUIManager::timedScreens()
{
    GUIManager& manager = make();
    QVERIFY(connected());
    QSignalSpy screens(&manager, &GUIManager::screenChanged);

    // The same screen without a time-out leaves the running one alone and says nothing.
    manager.setScreen(GUIManager::Busy);
    QCOMPARE(screens.count(), 0);
    QVERIFY(manager.isScreenTimerActive());
    // With a time-out it starts again and is announced again.
    LogCapture log;
    manager.setScreen(GUIManager::Busy, 150);
    QCOMPARE(screens.count(), 1);
    QCOMPARE(lines(log), QStringList({ "Setting screen : Busy (timeout=150 msec)" }));
    // When it expires the idle rule decides: Init, so Busy with the lane's time-out.
    QTRY_VERIFY_WITH_TIMEOUT(lines(log).contains("Screen timeout : Busy"), WaitMs);
    QCOMPARE(lines(log).last(), QStringLiteral("Setting screen : Busy (timeout=60000 msec)"));
    QCOMPARE(screens.count(), 2);

    // Another screen without a time-out stops the timer.
    manager.setScreen(GUIManager::Success);
    QVERIFY(!manager.isScreenTimerActive());
    QCOMPARE(screens.count(), 3);
    // The property writes the same way.
    QVERIFY(manager.setProperty("screen", GUIManager::ErrorScreen));
    QCOMPARE(manager.screen(), GUIManager::ErrorScreen);
    QCOMPARE(screens.count(), 4);
}

void TestGUIManager::headerGesture()
{
    GUIManager& manager = make();
    QVERIFY(connected());
    manager.setScreen(GUIManager::Success);

    // Opens the login for a while; the time-out returns to the idle screen.
    LogCapture log;
    manager.setMaintenanceScreen();
    QCOMPARE(manager.screen(), GUIManager::Login);
    QCOMPARE(lines(log), QStringList({ "Setting screen : Login (timeout=200 msec)" }));
    QTRY_COMPARE_WITH_TIMEOUT(manager.screen(), GUIManager::Busy, WaitMs);
    QVERIFY(lines(log).contains("Screen timeout : Login"));

    // On the login the gesture returns at once.
    manager.setMaintenanceScreen();
    QCOMPARE(manager.screen(), GUIManager::Login);
    manager.setMaintenanceScreen();
    QCOMPARE(manager.screen(), GUIManager::Busy);

    // The login and the registration page keep out the out-of-order screen.
    manager.setMaintenanceScreen();
    manager.setOutOfOrderScreen(QStringLiteral("Disconnected"));
    QCOMPARE(manager.screen(), GUIManager::Login);
    manager.setScreen(GUIManager::InitPage);
    manager.setOutOfOrderScreen(QStringLiteral("Disconnected"));
    QCOMPARE(manager.screen(), GUIManager::InitPage);
    manager.setScreen(GUIManager::Success);
    manager.setOutOfOrderScreen(QStringLiteral("Disconnected"));
    QCOMPARE(manager.screen(), GUIManager::OutOfOrder);
    QCOMPARE(manager.message(), QStringLiteral("Disconnected"));
}

void TestGUIManager::displayOffTimer()
{
    // Minutes of 100 ms here.
    GUIManager& manager = make({ { QStringLiteral("gui/displayOffMin"), 3 } });
    QVERIFY(connected());
    LogCapture log;
    manager.setScreen(GUIManager::OutOfOrder);
    QVERIFY(manager.isDisplayOffTimerActive());
    QCOMPARE(manager.displayOffTimerInterval(), 300);
    QCOMPARE(lines(log), QStringList({ "Setting screen : OutOfOrder", "Staring Display OFF timer : 3 min(s)" }));
    // Another screen stops it.
    manager.setScreen(GUIManager::Success);
    QVERIFY(!manager.isDisplayOffTimerActive());
    QCOMPARE(lines(log).last(), QStringLiteral("Stopping Display OFF timer."));
    // Expired, it only says so.
    manager.setScreen(GUIManager::OutOfOrder);
    QTRY_VERIFY_WITH_TIMEOUT(
        log.texts(QtWarningMsg).contains(Prefix + "WARN: Turning off Display due to inactivity."), WaitMs);
    QCOMPARE(manager.screen(), GUIManager::OutOfOrder);

    // Switched off, or negative from the file: never started.
    for (const int minutes : { 0, -2 }) {
        m_rig.config->set(QStringLiteral("gui/displayOffMin"), minutes);
        manager.setScreen(GUIManager::Success);
        manager.setScreen(GUIManager::OutOfOrder);
        QVERIFY(!manager.isDisplayOffTimerActive());
    }
}

void TestGUIManager::sessionScreens()
{
    GUIManager& manager = make();
    QVERIFY(connected());
    Session* session = manager.terminal().session();
    QSignalSpy messages(&manager, &GUIManager::messageChanged);

    session->setState(Session::Permission);
    QCOMPARE(manager.screen(), GUIManager::Busy);
    QCOMPARE(manager.message(), QStringLiteral("Please wait"));
    QCOMPARE(manager.messageTr(), QStringLiteral("Please wait"));
    session->setState(Session::WaitCollect);
    QCOMPARE(manager.screen(), GUIManager::Success);
    QCOMPARE(manager.message(), QStringLiteral("Please collect your card"));
    session->setError(QStringLiteral("Card reader error"));
    session->setState(Session::Error);
    QCOMPARE(manager.screen(), GUIManager::ErrorScreen);
    QCOMPARE(manager.message(), QStringLiteral("Card reader error"));
    QCOMPARE(manager.messageTr(), QStringLiteral("Please collect your card"));
    // Back to Idle: both lines cleared, the idle screen of a terminal in Init.
    session->setState(Session::Idle);
    QCOMPARE(manager.screen(), GUIManager::Busy);
    QCOMPARE(manager.message(), QString());
    QCOMPARE(manager.messageTr(), QString());
    // A setter emits only on a change.
    const int count = messages.count();
    session->setState(Session::WaitUser);
    QCOMPARE(messages.count(), count);
}

void TestGUIManager::followsTheTerminal_data()
{
    QTest::addColumn<QString>("model"); // empty: no simulated lane
    QTest::addColumn<bool>("barrier");
    QTest::addColumn<bool>("registered");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("screen");

    QTest::newRow("not registered: the registration page")
        << QString() << false << false << int(Terminal::Error) << "Terminal not registered"
        << "InitPage";
    QTest::newRow("barrier away: out of order")
        << Terminal::EntryModel << false << true << int(Terminal::Error) << "Barrier inactive"
        << "OutOfOrder";
    QTest::newRow("entry lane ready") << Terminal::EntryModel << true << true << int(Terminal::Ready) << QString()
                                      << "DispenseScreen";
    QTest::newRow("exit lane ready") << Terminal::ExitModel << true << true << int(Terminal::Ready) << QString()
                                     << "CollectScreen";
}

void TestGUIManager::followsTheTerminal()
{
    QFETCH(QString, model);
    QFETCH(bool, barrier);
    QFETCH(bool, registered);
    QFETCH(int, state);
    QFETCH(QString, reason);
    QFETCH(QString, screen);

    QVariantMap values;
    if (!model.isEmpty()) {
        values = startLane(model, barrier);
        QVERIFY(!values.isEmpty());
    }
    // Registered before: the back office's first tick keeps the terminal's back-office check passing.
    if (registered)
        QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).setValue("apiKey", "gui-test-key");
    LogCapture log;
    GUIManager& manager = make(values, startedOptions());
    // Busy with "Initializing" first, then whatever the terminal decides.
    QCOMPARE(lines(log).mid(0, 2),
        QStringList({ "QtQuick Style name is : Material", "Setting screen : Busy (timeout=60000 msec)" }));
    Terminal& terminal = manager.terminal();
    QVERIFY(
        waitUntil([&] { return terminal.state() == Terminal::State(state) && terminal.reason() == reason; }, 20000));
    QTRY_COMPARE_WITH_TIMEOUT(manager.screen(), screen, WaitMs);
    QVERIFY(connected());
    // The broker's connection asks the idle rule again: the same screen.
    QTRY_VERIFY_WITH_TIMEOUT(lines(log).contains("Connected to MQTT broker"), WaitMs);
    QCOMPARE(manager.screen(), screen);
    QCOMPARE(terminal.state(), Terminal::State(state));
}

void TestGUIManager::entryPassage()
{
    const QVariantMap values = startLane(Terminal::EntryModel);
    QVERIFY(!values.isEmpty());
    QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).setValue("apiKey", "gui-test-key");
    GUIManager& manager = make(values, startedOptions());
    Terminal& terminal = manager.terminal();
    QVERIFY(waitUntil([&] { return terminal.state() == Terminal::Ready; }, 20000));
    QTRY_COMPARE_WITH_TIMEOUT(manager.screen(), GUIManager::DispenseScreen, WaitMs);
    QVERIFY(connected());
    QVERIFY(waitUntil([&] { return terminal.session()->state() == Session::Idle; }, WaitMs));
    // The board has read its pins once (loop and button free): what it reads later is no news to the passage.
    QVERIFY(waitUntil([&] { return terminal.board()->polls() > 0; }, WaitMs));
    m_rig.lane->peer<CardDevicesSim>().dispenser().setDriverPolicy(SimDispenser::DriverPolicy::TakeInstantly);

    // What each state of the passage shows, with its English line: the controller reacts to the session first.
    Session* session = terminal.session();
    QStringList shown;
    connect(session, &Session::stateChanged, this, [&](Session::State, Session::State now) {
        shown.append(QString::fromLatin1(QMetaEnum::fromType<Session::State>().valueToKey(now)) + QStringLiteral(" : ")
            + manager.screen() + QStringLiteral(" : ") + manager.messageTr());
    });

    QVERIFY(publish(QStringLiteral("orvo/ui/loop/present")));
    QVERIFY(waitUntil([&] { return session->state() == Session::WaitUser; }, WaitMs));
    QVERIFY(publish(QStringLiteral("orvo/ui/button")));
    // The card issued and taken; at the barrier the boom goes up and down as the controller reports it.
    SimBarrier& controller = m_rig.lane->peer<SimBarrier>();
    QVERIFY(waitUntil([&] { return !controller.commands().isEmpty(); }, 20000));
    controller.setBoom(SimBarrier::Boom::Open);
    QVERIFY(BarrierRig::pollRoundTrip(*terminal.barrier(), WaitMs));
    controller.setBoom(SimBarrier::Boom::Closed);
    QVERIFY(waitUntil([&] { return session->state() == Session::PostExit; }, WaitMs));
    QVERIFY(publish(QStringLiteral("orvo/ui/loop/free")));
    QVERIFY(waitUntil([&] { return session->state() == Session::Idle; }, WaitMs));

    const QStringList expected {
        "DataCollect : DispenseScreen : ",
        "WaitUser : DispenseScreen : ",
        "Permission : Busy : Please wait",
        "CardProcess : Busy : Please wait",
        "WaitCollect : Success : Please collect your card",
        "Exit : Success : Thank you",
        "PostExit : Success : Thank you",
        "Idle : DispenseScreen : ",
    };
    QCOMPARE(shown.join(QLatin1Char('\n')), expected.join(QLatin1Char('\n')));
    QCOMPARE(terminal.state(), Terminal::Ready);
}

void TestGUIManager::language()
{
    GUIManager& manager = make({ { QStringLiteral("gui/locale"), QStringLiteral("en_US") } });
    QSignalSpy changes(&manager, &GUIManager::languageChanged);
    LogCapture log;

    manager.setLanguage(Greek);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(manager.language(), Greek);
    QCOMPARE(manager.dynTr(), QString());
    QCOMPARE(m_rig.config->get(QStringLiteral("gui/locale")).toString(), Greek);
    QCOMPARE(QLocale().name(), Greek);
    QCOMPARE(GUIManager::tr("Please wait"), PleaseWaitGreek);
    const QStringList loading { "Language changed : el_GR", "Loading translation file : " + translationFile() };
    QCOMPARE(lines(log), loading);
    // A message shown now comes in Greek with its English line.
    manager.terminal().session()->setState(Session::Permission);
    QCOMPARE(manager.message(), PleaseWaitGreek);
    QCOMPARE(manager.messageTr(), QStringLiteral("Please wait"));

    // The same language again: nothing.
    manager.setLanguage(Greek);
    QCOMPARE(changes.count(), 1);

    // Irish English removes the translation.
    manager.setLanguage(QStringLiteral("en_IE"));
    QCOMPARE(changes.count(), 2);
    QCOMPARE(GUIManager::tr("Please wait"), QStringLiteral("Please wait"));
    QCOMPARE(QLocale().name(), QStringLiteral("en_IE"));

    // Back to Greek through the property, without loading the file again.
    log.clear();
    QVERIFY(manager.setProperty("language", Greek));
    QCOMPARE(changes.count(), 3);
    QCOMPARE(GUIManager::tr("Please wait"), PleaseWaitGreek);
    QCOMPARE(lines(log), QStringList({ "Language changed : el_GR" }));
    // Any language but English reads Greek.
    manager.setLanguage(QStringLiteral("de_DE"));
    QCOMPARE(GUIManager::tr("Please wait"), PleaseWaitGreek);
    manager.setLanguage(QStringLiteral("en_US"));
}

void TestGUIManager::missingTranslation()
{
    GUIManager::Options options = shortOptions();
    options.translationFile = m_rig.dir->filePath(QStringLiteral("missing.qm"));
    GUIManager& manager = make({ { QStringLiteral("gui/locale"), QStringLiteral("en_US") } }, options);
    QSignalSpy changes(&manager, &GUIManager::languageChanged);
    QSignalSpy stored(m_rig.config.get(), &Config::configChanged);
    LogCapture log;

    manager.setLanguage(Greek);
    QCOMPARE(changes.count(), 0);
    QCOMPARE(stored.count(), 0);
    QCOMPARE(manager.language(), QString());
    QCOMPARE(GUIManager::tr("Please wait"), QStringLiteral("Please wait"));
    QCOMPARE(log.texts(QtCriticalMsg), QStringList({ Prefix + "ERROR: Failed to load translation file" }));
    // Tried again on the next change, since nothing was loaded.
    log.clear();
    manager.setLanguage(QStringLiteral("en_IE"));
    QCOMPARE(changes.count(), 0);
    QCOMPARE(log.texts(QtCriticalMsg), QStringList({ Prefix + "ERROR: Failed to load translation file" }));
}

void TestGUIManager::configReaction_data()
{
    QTest::addColumn<QByteArray>("changes"); // a configuration document, as the channel and the back office send
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("notified");
    QTest::addColumn<bool>("reconnects");

    QTest::newRow("cursor") << QByteArray(R"({"gui": {"showCursor": false}})")
                            << QStringList { "Cursor changed : hidden" } << QStringList { "showCursorChanged" }
                            << false;
    QTest::newRow("display-off interval")
        << QByteArray(R"({"gui": {"displayOffMin": 5}})") << QStringList { "Display OFF interval changed : 5 min(s)" }
        << QStringList { "displayOffMinChanged" } << false;
    QTest::newRow("screen saver and error description")
        << QByteArray(R"({"gui": {"screenSaverBg": "white", "screenSaverImg": "qrc:/x.svg", "showErrorDesc": true}})")
        << QStringList { "Show Error description changed : YES", "Screen-saver background changed : white",
               "Screen-saver image changed : qrc:/x.svg" }
        << QStringList { "showErrorDescChanged", "screenSaverBgChanged", "screenSaverImgChanged" } << false;
    QTest::newRow("every gui key, in the table's order")
        << QByteArray(R"({"gui": {"showCursor": false, "displayOffMin": 4, "shutdownDelaySec": 30,)"
                      R"( "showErrorDesc": true}})")
        << QStringList { "Cursor changed : hidden", "Display OFF interval changed : 4 min(s)",
               "Shutdown delay changed : 30 sec(s)", "Show Error description changed : YES" }
        << QStringList { "showCursorChanged", "displayOffMinChanged", "shutdownDelaySecChanged",
               "showErrorDescChanged" }
        << false;
    QTest::newRow("language and broker host together apply both")
        << QByteArray(R"({"gui": {"locale": "en_IE"}, "mqtt": {"username": "lane"}})")
        << QStringList { "Language changed : en_IE", "Loading translation file : " + translationFile(),
               "MQTT configuration changed. Applying." }
        << QStringList { "languageChanged" } << true;
    // A moved base: the documents under the old one are cleared first.
    QTest::newRow("log and broker") << QByteArray(R"({"log": {"color": true}, "mqtt": {"base": "t/other"}})")
                                    << QStringList { "Log configuration changed. Applying.",
                                           "MQTT configuration changed. Applying.",
                                           "Clearing retained documents under : t/configReaction" }
                                    << QStringList {} << true;
    QTest::newRow("a key nothing here reads")
        << QByteArray(R"({"barrier": {"retries": 5}})") << QStringList {} << QStringList {} << false;
}

void TestGUIManager::configReaction()
{
    QFETCH(QByteArray, changes);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, notified);
    QFETCH(bool, reconnects);

    GUIManager& manager = make();
    QVERIFY(connected());
    QTRY_COMPARE_WITH_TIMEOUT(manager.screen(), GUIManager::Busy, WaitMs);
    QStringList emitted;
    connect(&manager, &GUIManager::showCursorChanged, this, [&] { emitted.append("showCursorChanged"); });
    connect(&manager, &GUIManager::displayOffMinChanged, this, [&] { emitted.append("displayOffMinChanged"); });
    connect(&manager, &GUIManager::shutdownDelaySecChanged, this, [&] { emitted.append("shutdownDelaySecChanged"); });
    connect(&manager, &GUIManager::languageChanged, this, [&] { emitted.append("languageChanged"); });
    connect(&manager, &GUIManager::showErrorDescChanged, this, [&] { emitted.append("showErrorDescChanged"); });
    connect(&manager, &GUIManager::screenSaverBgChanged, this, [&] { emitted.append("screenSaverBgChanged"); });
    connect(&manager, &GUIManager::screenSaverImgChanged, this, [&] { emitted.append("screenSaverImgChanged"); });

    LogCapture log;
    m_rig.config->fromJson(QJsonDocument::fromJson(changes).object());
    QCOMPARE(::lines(log), lines);
    QCOMPARE(emitted, notified);
    // The connection is set up again from the event loop, after every other reaction.
    QCOMPARE(log.texts(Connecting).count(), 0);
    QCoreApplication::sendPostedEvents(&manager);
    // Once the broker has the status that says the terminal is leaving.
    if (reconnects)
        QTRY_COMPARE_WITH_TIMEOUT(log.texts(Connecting).count(), 1, WaitMs);
    else
        QCOMPARE(log.texts(Connecting).count(), 0);
    if (reconnects) {
        QVERIFY(connected());
        QTRY_VERIFY_WITH_TIMEOUT(::lines(log).contains("Connected to MQTT broker"), WaitMs);
    }
}

void TestGUIManager::configChangeMasksSecrets()
{
    make({ { QStringLiteral("log/level"), 3 } });
    LogCapture log;
    m_rig.config->fromJson(QJsonDocument::fromJson(R"({"gui": {"settingsPin": "5501", "showCursor": false},)"
                                                   R"( "mqtt": {"password": "s3cr3t-broker"}})")
                               .object());
    const QStringList debug = log.texts(Prefix + "Config changed : ");
    QCOMPARE(debug.count(), 1);
    QVERIFY2(!debug.first().contains("5501"), qPrintable(debug.first()));
    QVERIFY2(!debug.first().contains("s3cr3t-broker"), qPrintable(debug.first()));
    const QJsonObject shown
        = QJsonDocument::fromJson(debug.first().mid(QStringLiteral("[GUIManager] Config changed : ").size()).toUtf8())
              .object();
    QCOMPARE(shown.value("gui/settingsPin").toString(), QStringLiteral("****"));
    QCOMPARE(shown.value("mqtt/password").toString(), QStringLiteral("****"));
    QCOMPARE(shown.value("gui/showCursor").toBool(true), false);
    manager::Logger::instance().setLevel(2);
}

void TestGUIManager::backOfficeCommands()
{
    TestCertificates certificates;
    QVERIFY2(certificates.create(), qPrintable(certificates.error()));
    BackOfficeRig rig(m_broker, certificates, { QStringLiteral("card-bo") });
    QVERIFY(rig.startSim());
    SimCardBo& sim = rig.cardBo();
    // Registered already: the first tick asks for the reference data and the heartbeat, which brings the commands.
    QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).clear();
    QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).setValue("apiKey", BackOfficeRig::ApiKey);
    sim.queueCommand(QStringLiteral("c-1"), QStringLiteral("resetBox"));
    sim.queueCommand(QStringLiteral("c-2"), QStringLiteral("formatDisk"));
    sim.queueCommand(QStringLiteral("c-4"), QStringLiteral("systemReboot"));
    sim.queueCommand(QStringLiteral("c-3"), QStringLiteral("applicationRestart"));
    // The system inspector, to see the reboot asked of it.
    const QString inspectorBase = QStringLiteral("t/backOfficeCommands/inspector");
    FakeService inspector(m_broker.host(), m_broker.port(), inspectorBase);
    QVERIFY(inspector.start());

    GUIManager& manager = make(
        {
            { QStringLiteral("card-bo/url"), BackOfficeRig::url(sim).toString() },
            { QStringLiteral("card-bo/rootCA"), certificates.path(QStringLiteral("ca.crt")) },
            { QStringLiteral("card-bo/pubCert"), certificates.path(QStringLiteral("client.crt")) },
            { QStringLiteral("card-bo/privKey"), certificates.path(QStringLiteral("client.key")) },
            { QStringLiteral("card-bo/hbIntervalSec"), 3600 },
            { QStringLiteral("topics/inspector"), inspectorBase },
        },
        startedOptions());
    QStringList busy;
    connect(&manager, &GUIManager::screenChanged, this, [&] {
        if (manager.screen() == GUIManager::Busy)
            busy.append(manager.messageTr());
    });
    StorageBox* box = manager.terminal().storageBox();
    box->incrCount(4);
    QCOMPARE(box->count(), 4);

    QVERIFY(waitUntil([&] { return sim.count(SimCardBo::CommandStatus) == 4; }, 20000));
    QVERIFY(waitUntil([&] { return sim.inFlight(SimCardBo::CommandStatus) == 0; }, WaitMs));
    QMap<QString, QJsonObject> results;
    const QList<SimRestPeer::Exchange> exchanges = sim.exchanges(SimCardBo::CommandStatus);
    for (const SimRestPeer::Exchange& exchange : exchanges)
        results.insert(exchange.json.toObject().value("id").toString(), exchange.json.toObject());
    QCOMPARE(results.value("c-1").value("result").toBool(), true);
    QCOMPARE(results.value("c-1").value("error").toString(), QString());
    QCOMPARE(results.value("c-2").value("command").toString(), QStringLiteral("formatDisk"));
    QCOMPARE(results.value("c-2").value("result").toBool(true), false);
    QCOMPARE(results.value("c-2").value("error").toString(), QStringLiteral("Unknown command"));
    QCOMPARE(results.value("c-3").value("result").toBool(), true);
    QCOMPARE(results.value("c-4").value("result").toBool(), true);
    // The reboot reached the system inspector, with the busy page "Rebooting" before it.
    QVERIFY(inspector.waitRequests(1, WaitMs));
    QCOMPARE(inspector.requests().first().method, QStringLiteral("/power/reboot"));
    QVERIFY2(busy.contains(QStringLiteral("Rebooting")), qPrintable(busy.join(QLatin1Char('|'))));

    QCOMPARE(box->count(), 0);
    // The restart: busy with "Exiting", then the event loop ends with status 0.
    QCOMPARE(manager.messageTr(), QStringLiteral("Exiting"));
    QTRY_COMPARE_WITH_TIMEOUT(m_rig.exits, QList<int>({ 0 }), WaitMs);
    m_rig.manager.reset();
    QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).clear();
}

void TestGUIManager::exitRequest()
{
    GUIManager& manager = make();
    LogCapture log;
    manager.exitRequest();
    QCOMPARE(manager.screen(), GUIManager::Busy);
    QCOMPARE(manager.message(), QStringLiteral("Exiting"));
    QCOMPARE(manager.messageTr(), QStringLiteral("Exiting"));
    QCOMPARE(lines(log), QStringList({ "Setting screen : Busy (timeout=60000 msec)" }));
    QVERIFY(m_rig.exits.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(m_rig.exits, QList<int>({ 0 }), WaitMs);
}

void TestGUIManager::powerRequests_data()
{
    QTest::addColumn<bool>("reboot");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("method"); // asked of the system inspector

    QTest::newRow("reboot") << true << "Rebooting"
                            << "/power/reboot";
    QTest::newRow("shutdown") << false << "Shutting down"
                              << "/power/shutdown";
}

void TestGUIManager::powerRequests()
{
    QFETCH(bool, reboot);
    QFETCH(QString, message);
    QFETCH(QString, method);

    // The settings menu's confirmed "Reboot" or "Shutdown": the busy page for its time, then the inspector asked.
    const QString inspectorBase = QStringLiteral("t/powerRequests/inspector");
    FakeService inspector(m_broker.host(), m_broker.port(), inspectorBase);
    QVERIFY(inspector.start());
    GUIManager& manager = make({ { QStringLiteral("topics/inspector"), inspectorBase } });
    QVERIFY(connected());
    QStringList shown;
    connect(&manager, &GUIManager::screenChanged, this,
        [&] { shown.append(manager.screen() + QStringLiteral(" : ") + manager.messageTr()); });
    if (reboot)
        manager.rebootRequest();
    else
        manager.shutdownRequest();
    QCOMPARE(manager.screen(), GUIManager::Busy);
    QCOMPARE(manager.messageTr(), message);
    QCOMPARE(manager.message(), message);
    QVERIFY(manager.isScreenTimerActive());
    // Shown once more as the inspector starts the request: the same page with the same words.
    QVERIFY(!shown.isEmpty());
    QCOMPARE(shown.last(), QStringLiteral("Busy : ") + message);
    QVERIFY(inspector.waitRequests(1, WaitMs));
    QCOMPARE(inspector.requests().first().method, method);
}

void TestGUIManager::plateAndContainer_data()
{
    QTest::addColumn<QVariantMap>("readings"); // camera name to the plate or container code it read
    QTest::addColumn<QString>("plate");
    QTest::addColumn<QString>("container");

    const QVariantMap none;
    QTest::newRow("front plate") << QVariantMap { { "alpr1", "IKA1234" } } << "IKA1234"
                                 << "";
    QTest::newRow("rear plate alone") << QVariantMap { { "alpr2", "XAN5678" } } << "XAN5678"
                                      << "";
    QTest::newRow("front before rear") << QVariantMap { { "alpr1", "IKA1234" }, { "alpr2", "XAN5678" } } << "IKA1234"
                                       << "";
    QTest::newRow("first container camera")
        << QVariantMap { { "alpr2", "XAN5678" }, { "ccr1", "MSCU1234565" }, { "ccr2", "TGHU7654321" } } << "XAN5678"
        << "MSCU1234565";
    QTest::newRow("second container camera when the first read none")
        << QVariantMap { { "alpr2", "XAN5678" }, { "ccr1", "NONE" }, { "ccr2", "TGHU7654321" } } << "XAN5678"
        << "TGHU7654321";
    QTest::newRow("no readings") << none << ""
                                 << "";
}

void TestGUIManager::plateAndContainer()
{
    QFETCH(QVariantMap, readings);
    QFETCH(QString, plate);
    QFETCH(QString, container);

    GUIManager& manager = make();
    Session* session = manager.terminal().session();
    // An earlier passage's values first: each passage shows its own, or nothing.
    Session::Readings earlier;
    for (const QString& name : { QStringLiteral("alpr1"), QStringLiteral("ccr1") }) {
        const RUDReading::Ptr reading = RUDReading::create(nullptr);
        reading->setPlate(QStringLiteral("OLD0001"));
        reading->setContainerCode(QStringLiteral("OLDU0000001"));
        earlier.insert(name, reading);
    }
    session->setReadings(earlier);
    QCOMPARE(manager.plate(), QStringLiteral("OLD0001"));
    QCOMPARE(manager.container(), QStringLiteral("OLDU0000001"));

    Session::Readings passage;
    for (auto it = readings.cbegin(); it != readings.cend(); ++it) {
        const RUDReading::Ptr reading = RUDReading::create(nullptr);
        if (it.key().startsWith(QLatin1String("alpr")))
            reading->setPlate(it.value().toString());
        else
            reading->setContainerCode(it.value().toString());
        passage.insert(it.key(), reading);
    }
    session->setReadings(passage);
    QCOMPARE(manager.plate(), plate);
    QCOMPARE(manager.container(), container);
}

void TestGUIManager::interfaceGoesFirst()
{
    // An interface bound to the terminal, its session, the network and the inspector, as the lane pages are.
    const QString qml = m_rig.dir->filePath(QStringLiteral("main.qml"));
    QFile file(qml);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"(import QtQml 2.15
QtObject {
    property string reason: terminal.reason
    property string error: terminal.session.error
    property string address: network.ethernet ? network.ethernet.ipv4.address : ""
    property string inspectorStatus: inspector.status
    property string screen: manager.screen + manager.dynTr
    property string plate: manager.plate
    property int count: terminal.storageBox.count
}
)");
    file.close();
    GUIManager::Options options = startedOptions();
    options.mainUrl = QUrl::fromLocalFile(qml);
    GUIManager& manager = make({}, options);
    LogCapture log;
    QVERIFY(manager.load());
    QCOMPARE(manager.engine()->rootObjects().first()->property("screen").toString(), manager.screen());
    QVERIFY(connected());
    manager.terminal().session()->setState(Session::Idle);
    m_rig.manager.reset();
    QCOMPARE(log.texts(QtWarningMsg).filter(QStringLiteral("main.qml")), QStringList());
    // The clock reads this machine's time settings while the test runs: what its tools say here is not the
    // interface's concern.
    QCOMPARE(log.texts(QtCriticalMsg).filter(QRegularExpression(QStringLiteral("^(?!\\[Clock\\] )"))), QStringList());
}

void TestGUIManager::interfaceMissing()
{
    // No root object: an error line, and the program is told so (it ends with status 1).
    GUIManager::Options options = shortOptions();
    options.mainUrl = QUrl::fromLocalFile(m_rig.dir->filePath(QStringLiteral("missing.qml")));
    GUIManager& manager = make({}, options);
    LogCapture log;
    QVERIFY(!manager.load());
    QVERIFY(
        log.texts(QtCriticalMsg)
            .contains(Prefix + QStringLiteral("ERROR: Failed to load QML interface : ") + options.mainUrl.toString()));
}

// --- Maintenance -----------------------------------------------------------------------------------------------------

void TestGUIManager::maintenanceLogin()
{
    // At the debug level, where the entered PIN was once written.
    GUIManager& manager = make({ { QStringLiteral("gui/settingsPin"), Pin }, { QStringLiteral("log/level"), 3 } });
    QVERIFY(connected());
    QTRY_COMPARE_WITH_TIMEOUT(manager.screen(), GUIManager::Busy, WaitMs);
    QCOMPARE(manager.eventManager().fileName(), m_rig.dir->filePath(QStringLiteral("events.ini")));
    QSignalSpy granted(&manager, &GUIManager::settingsAccessGranted);
    QSignalSpy denied(&manager, &GUIManager::settingsAccessDenied);
    QSignalSpy events(&manager.eventManager(), &EventManager::dataChanged);

    // The clock's gesture opens the login.
    manager.setMaintenanceScreen();
    QCOMPARE(manager.screen(), GUIManager::Login);

    // A wrong PIN, or the right one with a blank after it: refused, the login stays and nothing is recorded.
    LogCapture log;
    for (const QString& pin : QStringList { QStringLiteral("0000"), Pin + QLatin1Char(' '), QString() }) {
        manager.settingsLoginRequest(pin);
        QCOMPARE(manager.screen(), GUIManager::Login);
    }
    QCOMPARE(denied.count(), 3);
    QCOMPARE(granted.count(), 0);
    QVERIFY(!manager.maintenanceActive());
    QCOMPARE(events.count(), 0);
    QCOMPARE(log.texts(QStringLiteral("WARN: User entered wrong pin")).count(), 3);
    QCOMPARE(log.texts(QStringLiteral("Entered PIN    : ****")).count(), 3);

    // The right one: access granted, and the page turns to the settings as the login page does on it.
    QObject::connect(&manager, &GUIManager::settingsAccessGranted, &manager,
        [&manager] { manager.setProperty("screen", GUIManager::Settings); });
    manager.settingsLoginRequest(Pin);
    QCOMPARE(granted.count(), 1);
    QCOMPARE(denied.count(), 3);
    QVERIFY(manager.maintenanceActive());
    QVERIFY(manager.sessionManager().sessionActive());
    QCOMPARE(manager.screen(), GUIManager::Settings);
    QVERIFY(!manager.isScreenTimerActive());
    QCOMPARE(shownEvents(), QStringList({ "Maintenance login" }));
    const Event* login = manager.eventManager().view().first();
    QCOMPARE(login->category(), QStringLiteral("General"));
    QCOMPARE(login->description(),
        QStringLiteral("User ID : 0\nFirst name : ORVO\nLast name : Admin\nDate : ") + Now.toString(Qt::TextDate));
    QCOMPARE(login->timestamp(), Now);
    // The PIN reaches no log line.
    for (const QString& line : log.texts(QString()))
        QVERIFY2(!line.contains(Pin), qPrintable(line));

    // The settings stay while the session does: no idle screen, no out-of-order screen, and the gesture and the
    // broker's return lead back to the settings.
    manager.setIdleScreen();
    manager.setOutOfOrderScreen(QStringLiteral("Disconnected"));
    QCOMPARE(manager.screen(), GUIManager::Settings);
    manager.setScreen(GUIManager::Busy, 50);
    QTRY_VERIFY_WITH_TIMEOUT(lines(log).contains("Screen timeout : Busy"), WaitMs);
    QCOMPARE(manager.screen(), GUIManager::Busy);
    manager.setMaintenanceScreen();
    QCOMPARE(manager.screen(), GUIManager::Settings);
    // A wrong PIN during the session ends nothing.
    manager.settingsLoginRequest(QStringLiteral("1"));
    QVERIFY(manager.maintenanceActive());
    QCOMPARE(shownEvents(), QStringList({ "Maintenance login" }));
}

void TestGUIManager::maintenanceEnds_data()
{
    QTest::addColumn<bool>("expires");
    QTest::newRow("logout") << false;
    QTest::newRow("expiry") << true;
}

void TestGUIManager::maintenanceEnds()
{
    QFETCH(bool, expires);
    GUIManager::Options options = shortOptions();
    options.timing.sessionMs = expires ? 300 : 3600000;
    GUIManager& manager = make({ { QStringLiteral("gui/settingsPin"), Pin } }, options);
    QVERIFY(connected());
    QTRY_COMPARE_WITH_TIMEOUT(manager.screen(), GUIManager::Busy, WaitMs);
    QSignalSpy sessions(&manager.sessionManager(), &SessionManager::sessionActiveChanged);

    manager.setMaintenanceScreen();
    manager.settingsLoginRequest(Pin);
    manager.setScreen(GUIManager::Settings);
    QVERIFY(manager.maintenanceActive());
    if (expires) {
        QTRY_VERIFY_WITH_TIMEOUT(!manager.maintenanceActive(), WaitMs);
    } else {
        manager.settingsLogoutRequest();
        QVERIFY(!manager.maintenanceActive());
        // Logged out already: nothing more.
        manager.settingsLogoutRequest();
    }
    QCOMPARE(sessions.count(), 2);
    // Back to the idle screen of a terminal in Init.
    QCOMPARE(manager.screen(), GUIManager::Busy);
    QVERIFY(manager.isScreenTimerActive());
    QCOMPARE(shownEvents(), QStringList({ "Maintenance logout", "Maintenance login" }));
    const Event* logout = manager.eventManager().view().first();
    QCOMPARE(logout->category(), QStringLiteral("General"));
    QCOMPARE(logout->description(), QStringLiteral("Date : ") + Now.toString(Qt::TextDate));
    QCOMPARE(logout->timestamp(), Now);
    // Without a session the timed screens return again.
    manager.setMaintenanceScreen();
    QCOMPARE(manager.screen(), GUIManager::Login);

    // Both records are in the test's file, as a restart finds them.
    m_rig.manager.reset();
    EventManager reloaded(*m_rig.config, m_rig.dir->filePath(QStringLiteral("events.ini")), [] { return Now; });
    QStringList names;
    for (const Event* event : reloaded.events())
        names.append(event->name());
    QCOMPARE(names, QStringList({ "Maintenance login", "Maintenance logout" }));
}

void TestGUIManager::interfaceReachesMaintenance()
{
    // The interface reads the event log and the diagnostics through their context properties, and a test's end
    // reaches it as the Test type.
    const QByteArray qml = R"(import QtQml 2.15
QtObject {
    property var events: eventLogManager.data
    property string newest: events.length > 0 ? events[0].name : ""
    property string percent: manager.diagnostics.testPercent
    property string error: ""
    property string mode: ""
    property bool result: true
    property Connections tests: Connections {
        target: manager.diagnostics
        function onTestFinished(test) { error = test.error; mode = test.name; result = test.result }
    }
    function run(name, cards) { manager.diagnostics.performTestQml(name, cards) }
}
)";
    GUIManager& manager = make({}, withInterface(qml, shortOptions()));
    LogCapture log;
    QVERIFY(manager.load());
    QObject* root = manager.engine()->rootObjects().first();
    QCOMPARE(root->property("newest").toString(), QStringLiteral("Application started"));
    QCOMPARE(shownEvents(), QStringList({ "Application started" }));
    const Event* started = manager.eventManager().view().first();
    QCOMPARE(started->category(), QStringLiteral("General"));
    QCOMPARE(started->description(), QString());
    QCOMPARE(started->timestamp(), Now);
    QCOMPARE(root->property("percent").toString(), QStringLiteral("0"));

    // A mode the diagnostics do not know is refused at once, and the lane is not held for it.
    QVERIFY(QMetaObject::invokeMethod(root, "run", Q_ARG(QVariant, QStringLiteral("eject")), Q_ARG(QVariant, 2)));
    QCOMPARE(root->property("error").toString(), QStringLiteral("Unknown test mode"));
    QCOMPARE(root->property("mode").toString(), QStringLiteral("eject"));
    QCOMPARE(root->property("result").toBool(), false);
    QVERIFY(!manager.terminal().isPaused());
    QCOMPARE(log.texts(QtWarningMsg).filter(QStringLiteral("main.qml")), QStringList());
}

void TestGUIManager::diagnosticsOnTheLane()
{
    // The controller's diagnostics work on its own terminal: a dispense test against the simulated dispenser holds
    // the lane and lets it go at the end.
    const QVariantMap values = startLane(Terminal::EntryModel);
    QVERIFY(!values.isEmpty());
    QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).setValue("apiKey", "gui-test-key");
    GUIManager& manager = make(values, startedOptions());
    Terminal& terminal = manager.terminal();
    QVERIFY(waitUntil([&] { return terminal.state() == Terminal::Ready; }, 20000));
    QVERIFY(waitUntil([&] { return terminal.cardIssuer()->state() == manager::CardIssuer::Ready; }, WaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(manager.screen(), GUIManager::DispenseScreen, WaitMs);

    Diagnostics* diagnostics = manager.diagnostics();
    QSignalSpy finished(diagnostics, &Diagnostics::testFinished);
    QDeferred<Test> deferred = diagnostics->performTest(QStringLiteral("dispense"), 2, QStringLiteral("d-1"));
    QVERIFY(terminal.isPaused());
    QVERIFY(waitUntil([&] { return !deferred.isPending(); }, 30000));
    QCOMPARE(finished.count(), 1);
    const Test test = finished.at(0).at(0).value<Test>();
    QVERIFY2(test.result(), qPrintable(test.error()));
    QCOMPARE(test.currCardIndex(), 2);
    QCOMPARE(diagnostics->testPercent(), QStringLiteral("100"));
    // Let go again: the lane's idle screen returns.
    QVERIFY(waitUntil([&] { return !terminal.isPaused(); }, WaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(terminal.session()->state(), Session::Idle, WaitMs);
    QCOMPARE(manager.screen(), GUIManager::DispenseScreen);
}

QTEST_GUILESS_MAIN(TestGUIManager)
#include "tst_guimanager.moc"

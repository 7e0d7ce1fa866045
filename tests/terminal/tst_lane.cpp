#include "backend/Database.h"
#include "common/MqttClient.h"
#include "support/BackOfficeRig.h"
#include "support/BarrierRig.h"
#include "support/LaneRig.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/TestCertificates.h"
#include "support/WaitUntil.h"
#include "terminal/CollectEngine.h"
#include "terminal/IssueEngine.h"
#include "terminal/RemoteTerminal.h"
#include "terminal/Terminal.h"
#include "terminal/Zone.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>

// Both lanes end to end: the real terminal, which makes its own engine once it is ready, on a real broker against
// every simulated peer: the card devices, the barrier controller over Modbus TCP, the cameras over HTTP, the card
// back office over HTTPS, the service bus, the weighing server, and the peer terminal that guards the next zone on
// its own broker, whose status documents the test publishes. The truck and the driver come through the simulated
// pins or the terminal's lane simulation topics. Each row is one passage: the one transaction the back office
// finally receives, where the card ends, what the barrier was told, how the session closed, and that the lane then
// waits for the next truck. Then the terminal's supervision of the running engine, and the zone after a passage.

namespace {

constexpr int ButtonPin = 0;
constexpr int LoopPin = 1;

// One second of the card issuer's waits for the driver; a short and a generous wait, in those seconds.
constexpr int IssuerSecondMs = 100;
constexpr int ShortCollectSec = 2;
constexpr int LongCollectSec = 300;

const QString Issuance = QStringLiteral("ISSUANCE");
const QString Scan = QStringLiteral("SCAN");
const QString Report = QStringLiteral("ERROR_REPORT");

enum Lane { Entry, Exit };

// The lane's own engines with short waits: a completed passage soon makes room for the next truck. A failed one
// holds its end until the test lets it go: a truck turned away must have backed out before the lane looks at the
// loop again, or it would start a second passage, however slow the machine.
constexpr int HeldMs = 600000;
constexpr int CameraHeldMs = 30000;
constexpr int ShortMs = 100;

Engine::Timing laneTiming(int closedFailedMs)
{
    Engine::Timing timing;
    timing.closedOkMs = ShortMs;
    timing.closedFailedMs = closedFailedMs;
    timing.retryMs = 50;
    timing.cardReturnMs = 20;
    return timing;
}

QSharedPointer<Engine> shortEngines(Terminal* terminal, const QString& type)
{
    const Engine::Timing timing = laneTiming(HeldMs);
    if (type == Terminal::EntryType)
        return QSharedPointer<Engine>(new IssueEngine(terminal, timing));
    if (type == Terminal::ExitType)
        return QSharedPointer<Engine>(new CollectEngine(terminal, timing));
    return {};
}

QByteArray zoneStatus(bool occupied)
{
    return QJsonDocument(QJsonObject { { "service", true }, { "occupied", occupied }, { "state", "Ready" } }).toJson();
}

// A passage as the session held it when it closed.
struct Close
{
    QString uuid;
    Session::State state = Session::Stopped;
    QString error;
    QString card;
    bool result = false;
};

} // namespace

Q_DECLARE_METATYPE(Session::State)

class TestLane : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void entry_data();
    void entry();
    void exit_data();
    void exit();
    void barrierFailsAtTheExit_data();
    void barrierFailsAtTheExit();

    void modelChangeMidPassage_data();
    void modelChangeMidPassage();
    void barrierInactiveIdle();
    void pauseAndResume_data();
    void pauseAndResume();
    void zoneAfterLocalPassage();

private:
    // The lane of that type with its back office and next zone (the peer says whether it is occupied), the
    // dispenser's model reported once the terminal has started; beforeModel runs before that. True once the terminal
    // is ready and its engine waits for a truck (or serves the one already there).
    bool startLane(Lane lane, const QVariantMap& presets, bool driverTakes, bool zoneOccupied,
        const std::function<bool()>& beforeModel = {});
    Terminal& terminal() const { return m_lane->terminal(); }
    Session& session() const { return *terminal().session(); }
    bool press() { return m_lane->drive(ButtonPin, 1) && m_lane->drive(ButtonPin, 0); }
    bool waitFor(Session::State state, int timeoutMs = 15000) const
    {
        return waitUntil([this, state] { return session().state() == state; }, timeoutMs);
    }
    // The terminal is ready and its engine waits for the truck after that passage.
    bool waitForNextTruck(const QString& passage) const
    {
        return waitUntil(
            [this, passage] {
                return terminal().state() == Terminal::Ready && session().state() == Session::Idle
                    && session().uuid() != passage;
            },
            15000);
    }
    bool fences() { return m_lane->fence() && m_office->fence(); }
    // The failed passage's end, held so far, goes on: the lane returns to Idle and waits for the next truck; the
    // engine holds the next failed passage's end again.
    bool releaseFailedClose(const QString& passage);
    // The next zone's peer, under the test case's base.
    QString peerText() const
    {
        return QStringLiteral("127.0.0.1:") + QString::number(m_peer.port()) + QLatin1Char('/') + m_root;
    }
    bool publishZone(bool occupied);
    // The lane's broker goes and comes back, without what it retained; true once the terminal and every simulated
    // device are connected again and the terminal's card clients show the devices.
    bool restartBroker();
    // The passage closes; where a transaction is due, the back office has received it.
    bool waitForClose(bool transaction);
    // The passage's close, its one transaction and the lane after it.
    void verifyPassage(const QString& type, const QString& error, const QString& card, bool cardInTransaction);
    Engine* engine() const { return terminal().engine(); }
    // A failure of a peer both lanes have, set up before the truck comes.
    void setUpFault(const QString& fault);
    // A failure while the truck waits in WaitUser; camera is the one whose reading outlives it.
    void faultWhileWaiting(const QString& fault, const QString& camera);
    // The passage to its end: where the barrier opens, the truck drives out (or one turned away backs out); the
    // passage closes, and the lane waits for the next truck.
    void driveOut(bool opens, bool onLoop, bool simulated, const QString& fault, const QString& passage);
    // What the lane holds after the passage: the store's copy of the transaction, the barrier's commands, the zone
    // and the cards.
    void verifyLane(const QString& type, const QString& fault, const QString& barrier, bool zoneOccupied);

    MqttBroker m_broker;
    MqttBroker m_peer;
    TestCertificates m_certificates;
    std::unique_ptr<manager::MqttClient> m_publisher;
    std::unique_ptr<BackOfficeRig> m_office;
    std::unique_ptr<LaneRig> m_lane;
    QList<Close> m_closes;
    QString m_root;
    int m_cases = 0;
};

void TestLane::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
    QVERIFY2(m_peer.start(), m_peer.log().constData());
    QVERIFY2(m_certificates.create(), qPrintable(m_certificates.error()));
    m_certificates.trustInProcess();

    m_publisher = std::make_unique<manager::MqttClient>();
    m_publisher->setHostname(m_peer.host());
    m_publisher->setPort(m_peer.port());
    m_publisher->setRetryMillis(200);
    m_publisher->connect();
    QVERIFY(waitUntil([this] { return m_publisher->isConnected(); }));
}

void TestLane::init()
{
    m_closes.clear();
    m_root = QStringLiteral("peer/%1/%2").arg(QLatin1String(QTest::currentTestFunction())).arg(++m_cases);
    m_office = std::make_unique<BackOfficeRig>(m_broker, m_certificates);
    QVERIFY(m_office->startSim());
}

void TestLane::cleanup()
{
    m_lane.reset();
    m_office.reset();
}

void TestLane::cleanupTestCase()
{
    m_publisher.reset();
}

bool TestLane::publishZone(bool occupied)
{
    return waitUntil([this] { return m_publisher->isConnected(); })
        && m_publisher->publish(zoneStatus(occupied), m_root + QStringLiteral("/status"), 0, true);
}

bool TestLane::restartBroker()
{
    // Each simulated device publishes its documents again once it is back.
    const QList<SimService*> services = m_lane->sim().services();
    QSet<SimService*> back;
    QList<QMetaObject::Connection> connections;
    for (SimService* service : services) {
        connections.append(connect(service, &SimService::documentPublished, this,
            [&back, service](const QString&, const QByteArray&) { back.insert(service); }));
    }
    bool down = false;
    connections.append(connect(&m_lane->mqtt(), &manager::MqttClient::disconnected, this, [&down] { down = true; }));
    const bool restarted = m_broker.restart() && waitUntil([&down] { return down; }, 15000)
        && waitUntil(
            [&] {
                return m_lane->mqtt().isConnected() && back.size() == services.size()
                    && std::all_of(services.cbegin(), services.cend(), [](SimService* s) { return s->isReady(); });
            },
            20000);
    for (const QMetaObject::Connection& connection : qAsConst(connections))
        disconnect(connection);
    return restarted && m_lane->sync() && m_lane->cardsSynced() && m_lane->fence();
}

bool TestLane::startLane(Lane lane, const QVariantMap& presets, bool driverTakes, bool zoneOccupied,
    const std::function<bool()>& beforeModel)
{
    if (!publishZone(zoneOccupied))
        return false;
    m_lane = std::make_unique<LaneRig>(m_broker);
    // The dispenser shows the other model first: the lane's own comes as a change once the terminal has started,
    // registered at the back office already.
    m_lane->set(QStringLiteral("model"), lane == Entry ? Terminal::ExitModel : Terminal::EntryModel);
    if (lane == Exit) {
        m_lane->set(QStringLiteral("cartridge"), QStringLiteral("0"));
        m_lane->set(QStringLiteral("hand"), QStringLiteral("2"));
    }
    m_lane->set(QStringLiteral("driver"), driverTakes ? QStringLiteral("instantly") : QStringLiteral("never"));
    m_lane->setStartsTerminal(false);
    m_lane->setEngineFactory(&shortEngines);
    QVariantMap values = m_office->laneSettings();
    values.insert(QStringLiteral("terminal/collectTimeoutSec"), driverTakes ? LongCollectSec : ShortCollectSec);
    values.insert(QStringLiteral("zone/terminal"), peerText());
    // Every camera's reading is awaited, however busy the machine; a row of silent cameras waits its own limit out.
    values.insert(QStringLiteral("cameras/responseTimeoutMsec"), CameraHeldMs);
    for (auto it = presets.cbegin(); it != presets.cend(); ++it)
        values.insert(it.key(), it.value());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        m_lane->preset(it.key(), it.value());
    if (!m_lane->start() || !m_lane->camerasReady()) {
        qWarning("The lane did not start");
        return false;
    }

    Terminal& terminal = m_lane->terminal();
    terminal.database()->setParam(QStringLiteral("apiKey"), BackOfficeRig::ApiKey);
    manager::CardIssuer::Timing issuerTiming = terminal.cardIssuer()->timing();
    issuerTiming.secondMs = IssuerSecondMs;
    terminal.cardIssuer()->setTiming(issuerTiming);
    terminal.button()->enable();
    // The box's count is kept across the test program's cases.
    terminal.resetBoxCount();
    terminal.zone()->remoteTerminal()->setReconnectMs(200);
    for (SimCamera* camera : m_lane->simCameras().cameras())
        camera->setValue(camera->isPlate() ? QStringLiteral("LT1234") : QStringLiteral("MSCU1234565"));
    connect(&terminal, &Terminal::sessionFinished, this, [this] {
        const Session& held = session();
        m_closes.append(Close { held.uuid(), held.state(), held.error(), held.cardId(), held.result() });
    });
    terminal.start();
    if (beforeModel && !beforeModel())
        return false;
    m_lane->simDispenser().setModel(lane == Entry ? Terminal::EntryModel : Terminal::ExitModel);

    const QString type = lane == Entry ? Terminal::EntryType : Terminal::ExitType;
    Zone& zone = *terminal.zone();
    const bool ready = waitUntil(
        [&] {
            return terminal.state() == Terminal::Ready && terminal.type() == type && engine() && engine()->isRunning()
                && session().state() != Session::Stopped && zone.remoteTerminal()->state() == RemoteTerminal::Ready
                && zone.isOccupied() == zoneOccupied && (lane == Entry || m_lane->simDispenser().isAcceptEnabled());
        },
        15000);
    if (!ready)
        qWarning() << "not ready:" << terminal.state() << terminal.reason() << session().state() << zone.isOccupied();
    return ready;
}

bool TestLane::releaseFailedClose(const QString& passage)
{
    Engine* held = engine();
    if (!held)
        return false;
    held->setTiming(laneTiming(ShortMs));
    const bool next = waitForNextTruck(passage);
    if (engine())
        engine()->setTiming(laneTiming(HeldMs));
    return next;
}

bool TestLane::waitForClose(bool transaction)
{
    return waitUntil(
        [&] { return !m_closes.isEmpty() && (!transaction || !m_office->transactions().isEmpty()); }, 20000);
}

void TestLane::verifyPassage(const QString& type, const QString& error, const QString& card, bool cardInTransaction)
{
    QVERIFY(fences());
    QCOMPARE(m_closes.size(), type.isEmpty() ? 0 : 1);
    const QList<QJsonObject> sent = m_office->transactions();
    QCOMPARE(sent.size(), type.isEmpty() ? 0 : 1);
    if (type.isEmpty())
        return;
    const Close closed = m_closes.first();
    QCOMPARE(closed.state, type == Report ? Session::Error : Session::PostExit);
    QCOMPARE(closed.error, error);
    QCOMPARE(closed.card, cardInTransaction ? card : QString());
    // The transaction names the passage the cameras were triggered for.
    const QStringList triggered = m_lane->triggerIds();
    if (!triggered.isEmpty())
        QCOMPARE(triggered.first(), closed.uuid);
    const QStringList differences = BackOfficeRig::differences(
        sent.first(), { type, closed.uuid, cardInTransaction ? card : QString(), LaneRig::DeviceId, error });
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
}

void TestLane::setUpFault(const QString& fault)
{
    SimRestPeer::Answer refused;
    refused.kind = SimRestPeer::Answer::Status;
    refused.status = 500;
    if (fault == QLatin1String("cameras offline")) {
        for (SimCamera* camera : m_lane->simCameras().cameras())
            camera->setOnline(false);
    } else if (fault == QLatin1String("cameras silent")) {
        for (SimCamera* camera : m_lane->simCameras().cameras())
            camera->setMode(SimCamera::Mode::NoPush);
    } else if (fault == QLatin1String("weighing offline")) {
        m_office->weighing().setOnline(false);
    } else if (fault == QLatin1String("weighing refusing")) {
        QVERIFY(m_office->weighing().answerNext(SimWeighing::Passages, refused));
    } else if (fault == QLatin1String("card back office refusing")) {
        QVERIFY(m_office->cardBo().answerNext(SimCardBo::Transaction, refused));
    } else if (fault == QLatin1String("barrier refusing")) {
        QVERIFY(m_lane->controller().failNext(QStringLiteral("write"), 4, QStringLiteral("busy")));
        QVERIFY(m_lane->controller().failNext(QStringLiteral("write"), 4, QStringLiteral("busy")));
    } else if (fault == QLatin1String("zone disabled")) {
        // Nobody guards the zone any more: whatever its peer said last, it holds no truck for the lane, at once.
        m_lane->config().set(QStringLiteral("zone/terminal"), QString());
        QVERIFY(!terminal().zone()->isEnabled());
        QVERIFY(!terminal().zone()->isOccupied());
    }
}

void TestLane::faultWhileWaiting(const QString& fault, const QString& camera)
{
    SimBarrier& controller = m_lane->controller();
    if (fault == QLatin1String("cameras rebuilt")) {
        // The readings outlive their cameras.
        const QSharedPointer<RUDReading> reading = session().alprReading(camera);
        QVERIFY(reading && reading->camera());
        m_lane->config().set(QStringLiteral("cameras/numberOfRetries"), 2);
        QVERIFY(waitUntil([&reading] { return !reading->camera(); }));
        QVERIFY(m_lane->camerasReady());
    } else if (fault == QLatin1String("barrier priority")) {
        // Judged once the passage is over: this truck is served.
        controller.setMode(SimBarrier::Priority, true);
        QVERIFY(waitUntil([this] { return terminal().barrier()->isPriority(); }));
        QCOMPARE(terminal().state(), Terminal::Ready);
    } else if (fault == QLatin1String("barrier inactive")) {
        controller.setOnline(false);
        QVERIFY(waitUntil([this] { return !terminal().barrier()->active(); }));
    } else if (fault == QLatin1String("barrier loop error") || fault == QLatin1String("barrier error present")) {
        // In Error, its status still coming in; judged once the passage is over: this truck is served.
        const bool loop = fault == QLatin1String("barrier loop error");
        controller.setMode(loop ? SimBarrier::LoopBError : SimBarrier::ErrorPresent, true);
        const QString reason = loop ? QStringLiteral("Loop B error") : QStringLiteral("Error present");
        QVERIFY(waitUntil([this, reason] { return terminal().barrier()->reason() == reason; }));
        QCOMPARE(terminal().state(), Terminal::Ready);
    } else if (fault == QLatin1String("broker restarted")) {
        QVERIFY(restartBroker());
        QCOMPARE(session().state(), Session::WaitUser);
    }
}

void TestLane::driveOut(bool opens, bool onLoop, bool simulated, const QString& fault, const QString& passage)
{
    SimBarrier& controller = m_lane->controller();
    const QString prefix = QStringLiteral("[%1] ").arg(QLatin1String(engine()->metaObject()->className()));
    LogCapture log;
    if (opens) {
        QVERIFY(waitFor(Session::Exit, 20000));
        if (fault == QLatin1String("barrier inactive")) {
            // Retried for as long as the passage waits at the barrier, and opened once the barrier is back.
            const QString retry = prefix + QStringLiteral("ERROR: Failed to send Barrier open command");
            QVERIFY(waitUntil([&] { return log.texts(retry).size() >= 2; }));
            controller.setOnline(true);
        }
        QVERIFY(waitUntil([&controller] { return controller.boom() == SimBarrier::Boom::Opening; }));
        const bool errorPresent = fault == QLatin1String("barrier error present");
        if (errorPresent || fault == QLatin1String("barrier loop error")) {
            // Told to open in its Error: the truck waits at the boom for as long as the error lasts.
            QVERIFY(m_lane->fence());
            QCOMPARE(session().state(), Session::Exit);
        }
        if (errorPresent) {
            // The boom up, the controller still in its error: the barrier, Busy while the boom moved, is back in
            // that Error.
            QVERIFY(controller.step());
            QVERIFY(BarrierRig::pollRoundTrip(*terminal().barrier()));
            QCOMPARE(terminal().barrier()->reason(), QStringLiteral("Error present"));
            QVERIFY(m_lane->fence());
            QCOMPARE(session().state(), Session::Exit);
            // The error ends as the truck drives through; a loop's error stays, and the boom moves all the same.
            controller.setMode(SimBarrier::ErrorPresent, false);
        }
        if (simulated)
            QVERIFY(m_lane->publish(QStringLiteral("orvo/ui/loop/free")));
        else if (onLoop)
            QVERIFY(m_lane->drive(LoopPin, 0));
        if (errorPresent) {
            while (controller.step())
                QVERIFY(BarrierRig::pollRoundTrip(*terminal().barrier()));
        } else {
            QVERIFY(m_lane->passBarrier());
        }
    }
    QVERIFY(waitForClose(true));
    // A truck turned away backs out, while its passage's end is held.
    if (!opens && onLoop)
        QVERIFY(m_lane->drive(LoopPin, 0));
    if (m_closes.first().state == Session::Error)
        QVERIFY(releaseFailedClose(passage));

    // The lane waits for the next truck, unless the barrier now keeps it from serving.
    if (fault == QLatin1String("barrier priority")) {
        QVERIFY(waitUntil(
            [this] { return terminal().state() == Terminal::Error && session().state() == Session::Stopped; }));
        QCOMPARE(terminal().reason(), QStringLiteral("Barrier priority open"));
        controller.setMode(SimBarrier::Priority, false);
    }
    QVERIFY(waitForNextTruck(passage));
}

void TestLane::verifyLane(const QString& type, const QString& fault, const QString& barrier, bool zoneOccupied)
{
    QCOMPARE(m_lane->barrierCommands(), barrier);
    if (fault == QLatin1String("card back office refusing")) {
        QCOMPARE(terminal().database()->transCount(QStringLiteral("PENDING")), 1);
    } else {
        QVERIFY(waitUntil([this] { return terminal().database()->transCount(QStringLiteral("OK")) == 1; }));
    }
    // A passage that went through occupies the next zone, where one is guarded.
    const Zone& zone = *terminal().zone();
    QCOMPARE(zone.isOccupied(), zone.isEnabled() && (type != Report || zoneOccupied));
    const SimLane& lane = m_lane->cards().lane();
    QVERIFY2(lane.invariantViolations().isEmpty(), qPrintable(lane.invariantViolations().join('\n')));
}

// --- The entry lane ------------------------------------------------------------------------------------------------

void TestLane::entry_data()
{
    QTest::addColumn<QString>("road"); // "truck first", "button first", "truck waiting", "simulation"
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("type"); // of the one transaction
    QTest::addColumn<QString>("error"); // the session's at the close and the transaction's
    QTest::addColumn<QString>("place"); // where the passage's card ends
    QTest::addColumn<QString>("barrier"); // the commands the controller took

    const auto row = [](const char* name, const char* road, const char* fault, const QString& type, const char* error,
                         const char* place, const char* barrier) {
        QTest::newRow(name) << road << fault << type << error << place << barrier;
    };
    // The main roads.
    row("truck first", "truck first", "", Issuance, "", "hand", "1");
    row("button first", "button first", "", Issuance, "", "hand", "1");
    row("truck already on the loop", "truck waiting", "", Issuance, "", "hand", "1");
    row("by the lane simulation", "simulation", "", Issuance, "", "hand", "1");

    // The card devices.
    row("card not read, another prepared", "truck first", "read fails", Issuance, "", "hand", "1");
    row("card not written", "truck first", "write fails", Report, "Write card failed : write failed", "box", "");
    row("card not taken", "truck first", "driver leaves the card", Report, "Card not collected", "reader", "");
    // The cameras.
    row("cameras offline", "truck first", "cameras offline", Issuance, "", "hand", "1");
    row("cameras silent", "truck first", "cameras silent", Issuance, "", "hand", "1");
    row("cameras rebuilt mid-passage", "truck first", "cameras rebuilt", Issuance, "", "hand", "1");
    // The service bus and the weighing server are told, not asked: the truck passes whatever they do.
    row("bus offline", "truck first", "bus offline", Issuance, "", "hand", "1");
    row("bus refusing", "truck first", "bus refusing", Issuance, "", "hand", "1");
    row("bus late", "truck first", "bus late", Issuance, "", "hand", "1");
    row("bus silent", "truck first", "bus silent", Issuance, "", "hand", "1");
    row("weighing server offline", "truck first", "weighing offline", Issuance, "", "hand", "1");
    row("weighing server refusing", "truck first", "weighing refusing", Issuance, "", "hand", "1");
    // The card back office refuses the transaction: it stays in the store for the next attempt.
    row("card back office refusing", "truck first", "card back office refusing", Issuance, "", "hand", "1");
    // The barrier.
    row("barrier refusing, then accepting", "truck first", "barrier refusing", Issuance, "", "hand", "1");
    row("barrier inactive at the exit", "truck first", "barrier inactive", Issuance, "", "hand", "1");
    row("barrier in priority mid-passage", "truck first", "barrier priority", Issuance, "", "hand", "1");
    row("barrier in a loop error at the exit", "truck first", "barrier loop error", Issuance, "", "hand", "1");
    row("barrier in a controller error at the exit", "truck first", "barrier error present", Issuance, "", "hand", "1");
    // The next zone.
    row("next zone occupied", "truck first", "zone occupied", Report, "Next zone is occupied", "reader", "");
    row("next zone occupied, zone disabled", "truck first", "zone disabled", Issuance, "", "hand", "1");
    // The lane's own broker.
    row("local broker restarted", "truck first", "broker restarted", Issuance, "", "hand", "1");
}

void TestLane::entry()
{
    QFETCH(QString, road);
    QFETCH(QString, fault);
    QFETCH(QString, type);
    QFETCH(QString, error);
    QFETCH(QString, place);
    QFETCH(QString, barrier);

    const bool zoneOccupied = fault == QLatin1String("zone occupied") || fault == QLatin1String("zone disabled");
    const bool driverTakes = fault != QLatin1String("driver leaves the card");
    QVariantMap presets;
    if (fault == QLatin1String("cameras silent"))
        presets.insert(QStringLiteral("cameras/responseTimeoutMsec"), LaneRig::CameraResponseMs);
    QVERIFY(startLane(Entry, presets, driverTakes, zoneOccupied, [&] {
        // The first card is read as the engine starts: it cannot be, and goes to the box; the next one is prepared.
        if (fault == QLatin1String("read fails")
            && !m_lane->cards().reader().failNext(QStringLiteral("/card/read"), 5, QStringLiteral("read failed")))
            return false;
        return road != QLatin1String("truck waiting") || m_lane->drive(LoopPin, 1);
    }));
    CardDevicesSim& cards = m_lane->cards();
    SimEsb& esb = m_office->esb();
    const auto answer = [](SimRestPeer::Answer::Kind kind, int status = 0, int delayMs = 0) {
        SimRestPeer::Answer result;
        result.kind = kind;
        result.status = status;
        result.delayMs = delayMs;
        return result;
    };

    // What fails before the truck comes.
    if (fault == QLatin1String("write fails")) {
        QVERIFY(cards.reader().failNext(QStringLiteral("/card/write"), 5, QStringLiteral("write failed")));
    } else if (fault == QLatin1String("bus offline")) {
        esb.setOnline(false);
    } else if (fault == QLatin1String("bus refusing")) {
        QVERIFY(esb.answerNext(SimEsb::AlprFront, answer(SimRestPeer::Answer::Status, 500)));
    } else if (fault == QLatin1String("bus late")) {
        QVERIFY(esb.answerNext(SimEsb::AlprFront, answer(SimRestPeer::Answer::Own, 0, 1500)));
    } else if (fault == QLatin1String("bus silent")) {
        QVERIFY(esb.answerNext(SimEsb::AlprFront, answer(SimRestPeer::Answer::None)));
    }
    setUpFault(fault);
    if (QTest::currentTestFailed())
        return;

    // The truck and the driver.
    if (road == QLatin1String("truck first")) {
        QVERIFY(m_lane->drive(LoopPin, 1));
    } else if (road == QLatin1String("button first")) {
        QVERIFY(press());
    } else if (road == QLatin1String("simulation")) {
        QVERIFY(m_lane->publish(QStringLiteral("orvo/ui/loop/present")));
    }
    if (road != QLatin1String("button first")) {
        QVERIFY(waitFor(Session::WaitUser));
        faultWhileWaiting(fault, QStringLiteral("alpr1"));
        if (QTest::currentTestFailed())
            return;
        if (road == QLatin1String("simulation"))
            QVERIFY(m_lane->publish(QStringLiteral("orvo/ui/button")));
        else
            QVERIFY(press());
    }
    const QString passage = session().uuid();

    driveOut(
        !barrier.isEmpty(), road != QLatin1String("button first"), road == QLatin1String("simulation"), fault, passage);
    if (QTest::currentTestFailed())
        return;

    const QString card = m_closes.isEmpty() ? QString() : m_closes.first().card;
    verifyPassage(type, error, card, true);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_closes.first().uuid, passage);
    QVERIFY(!card.isEmpty());
    QCOMPARE(m_lane->placeOf(card), place);
    verifyLane(type, fault, barrier, zoneOccupied);
    // The weighing server and the bus heard of the passage once, with the plate as read.
    const bool read = fault != QLatin1String("cameras offline") && fault != QLatin1String("cameras silent");
    const QString plate = read ? QStringLiteral("LT1234") : QString();
    if (fault != QLatin1String("weighing offline")) {
        const QList<SimRestPeer::Exchange> weighed = m_office->weighing().exchanges(SimWeighing::Passages);
        QCOMPARE(weighed.size(), 1);
        QCOMPARE(weighed.first().json.toObject().value(QStringLiteral("licensePlate")).toString(), plate);
    }
    if (fault != QLatin1String("bus offline")) {
        const QList<SimRestPeer::Exchange> fronts = esb.exchanges(SimEsb::AlprFront);
        QCOMPARE(fronts.size(), 1);
        const QJsonObject front = fronts.first().json.toObject();
        QCOMPARE(front.value(QStringLiteral("frontPlateNumber")).toString(), plate);
        QCOMPARE(front.value(QStringLiteral("alprId")).isNull(), !read);
    }
}

// --- The exit lane -------------------------------------------------------------------------------------------------

void TestLane::exit_data()
{
    QTest::addColumn<QString>("road"); // "truck first", "card first", "truck waiting", "simulation"
    QTest::addColumn<QString>("mode"); // terminal/cardReturnMode
    QTest::addColumn<QString>("bus"); // the permission: "keep", "return", "denied", "refusing", "silent", "offline"
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("barrier");

    const auto row = [](const char* name, const char* road, const char* mode, const char* bus, const char* fault,
                         const QString& type, const char* error, const char* place, const char* barrier) {
        QTest::newRow(name) << road << mode << bus << fault << type << error << place << barrier;
    };
    // The main roads, and each return mode.
    row("truck first, card kept", "truck first", "auto", "keep", "", Scan, "", "box", "1");
    row("card first, card kept", "card first", "auto", "keep", "", Scan, "", "box", "1");
    row("truck already on the loop", "truck waiting", "auto", "keep", "", Scan, "", "box", "1");
    row("by the lane simulation", "simulation", "auto", "keep", "", Scan, "", "box", "1");
    row("truck first, card returned", "truck first", "auto", "return", "", Scan, "", "hand", "1");
    row("card first, card returned", "card first", "auto", "return", "", Scan, "", "hand", "1");
    row("mode esb, bus returns", "card first", "esb", "return", "", Scan, "", "hand", "1");
    row("mode empty, bus keeps", "card first", "", "keep", "", Scan, "", "box", "1");
    row("mode true, bus keeps", "card first", "true", "keep", "", Scan, "", "hand", "1");
    row("mode false, bus returns", "card first", "false", "return", "", Scan, "", "box", "1");

    // The card.
    row("card unreadable", "truck first", "auto", "keep", "unreadable", Report, "Invalid card", "hand", "");
    row("card not written", "card first", "auto", "return", "write fails", Report, "Write card failed : Write failed",
        "hand", "");
    row("card not taken back", "card first", "auto", "return", "driver leaves the card", Report, "Card not collected",
        "box", "");
    // The service bus decides.
    row("bus denies", "card first", "auto", "denied", "", Report, "Customs hold", "hand", "");
    row("bus refusing", "card first", "auto", "refusing", "", Report, "Communication error", "hand", "");
    row("bus silent", "card first", "auto", "silent", "", Report, "Communication error", "hand", "");
    row("bus offline", "card first", "auto", "offline", "", Report, "Communication error", "hand", "");
    // The cameras.
    row("cameras offline", "truck first", "auto", "keep", "cameras offline", Scan, "", "box", "1");
    row("cameras rebuilt mid-passage", "truck first", "auto", "keep", "cameras rebuilt", Scan, "", "box", "1");
    // The card back office refuses the transaction: it stays in the store for the next attempt.
    row("card back office refusing", "card first", "auto", "keep", "card back office refusing", Scan, "", "box", "1");
    // The barrier.
    row("barrier refusing, then accepting", "truck first", "auto", "keep", "barrier refusing", Scan, "", "box", "1");
    row("barrier inactive at the exit", "truck first", "auto", "keep", "barrier inactive", Scan, "", "box", "1");
    row("barrier in priority mid-passage", "truck first", "auto", "keep", "barrier priority", Scan, "", "box", "1");
    row("barrier in a loop error at the exit", "truck first", "auto", "keep", "barrier loop error", Scan, "", "box",
        "1");
    // The next zone: the card is handed back.
    row("next zone occupied", "truck first", "auto", "keep", "zone occupied", Report, "Next zone is occupied", "hand",
        "");
    row("next zone occupied, zone disabled", "truck first", "auto", "keep", "zone disabled", Scan, "", "box", "1");
    // The lane's own broker.
    row("local broker restarted", "truck first", "auto", "keep", "broker restarted", Scan, "", "box", "1");
}

void TestLane::exit()
{
    QFETCH(QString, road);
    QFETCH(QString, mode);
    QFETCH(QString, bus);
    QFETCH(QString, fault);
    QFETCH(QString, type);
    QFETCH(QString, error);
    QFETCH(QString, place);
    QFETCH(QString, barrier);

    QVariantMap presets { { QStringLiteral("terminal/cardReturnMode"), mode } };
    if (bus == QLatin1String("silent"))
        presets.insert(QStringLiteral("esb/responseTimeoutMsec"), 300);
    const bool zoneOccupied = fault == QLatin1String("zone occupied") || fault == QLatin1String("zone disabled");
    const bool driverTakes = fault != QLatin1String("driver leaves the card");
    QVERIFY(startLane(Exit, presets, driverTakes, zoneOccupied,
        [&] { return road != QLatin1String("truck waiting") || m_lane->drive(LoopPin, 1); }));
    SimEsb& esb = m_office->esb();
    SimLane& lane = m_lane->cards().lane();
    const QString card = lane.cardsIn(SimLane::Hand).first();

    if (bus == QLatin1String("return")) {
        esb.setPermission({ { "code", "OPEN" }, { "descr", "Exit granted" }, { "cardReturn", true } });
    } else if (bus == QLatin1String("denied")) {
        esb.setPermission({ { "code", "DENIED" }, { "descr", "Customs hold" }, { "cardReturn", false } });
    } else if (bus == QLatin1String("refusing")) {
        SimRestPeer::Answer answer;
        answer.kind = SimRestPeer::Answer::Status;
        answer.status = 500;
        QVERIFY(esb.answerNext(SimEsb::Permission, answer));
    } else if (bus == QLatin1String("silent")) {
        SimRestPeer::Answer answer;
        answer.kind = SimRestPeer::Answer::None;
        QVERIFY(esb.answerNext(SimEsb::Permission, answer));
    } else if (bus == QLatin1String("offline")) {
        esb.setOnline(false);
    }
    if (fault == QLatin1String("unreadable")) {
        QVERIFY(m_lane->run(QStringLiteral(R"({"cmd":"cardFaults","uid":"%1","faults":["unreadable"]})").arg(card)));
    } else if (fault == QLatin1String("write fails")) {
        QVERIFY(m_lane->run(QStringLiteral(R"({"cmd":"cardFaults","uid":"%1","faults":["writeFails"]})").arg(card)));
    }
    setUpFault(fault);
    if (QTest::currentTestFailed())
        return;

    // The truck and its card.
    const bool onLoop = road != QLatin1String("card first");
    if (road == QLatin1String("truck first")) {
        QVERIFY(m_lane->drive(LoopPin, 1));
    } else if (road == QLatin1String("simulation")) {
        QVERIFY(m_lane->publish(QStringLiteral("orvo/ui/loop/present")));
    }
    if (onLoop) {
        QVERIFY(waitFor(Session::WaitUser));
        faultWhileWaiting(fault, QStringLiteral("alpr2"));
        if (QTest::currentTestFailed())
            return;
    }
    QVERIFY(m_lane->insertCard(card));
    const QString passage = session().uuid();

    driveOut(!barrier.isEmpty(), onLoop, road == QLatin1String("simulation"), fault, passage);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(waitUntil([&] { return m_lane->placeOf(card) == place; }));

    const bool unreadable = fault == QLatin1String("unreadable");
    verifyPassage(type, error, card, !unreadable);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_closes.first().uuid, passage);
    QCOMPARE(m_lane->placeOf(card), place);
    QCOMPARE(lane.cardsIn(SimLane::Box).size(), place == QLatin1String("box") ? 1 : 0);
    QCOMPARE(terminal().storageBox()->count(), place == QLatin1String("box") ? 1 : 0);
    QVERIFY(lane.cardAt(SimLane::Reader).isEmpty() && lane.cardAt(SimLane::Mouth).isEmpty());
    verifyLane(type, fault, barrier, zoneOccupied);
    // The bus was asked once, unless the card could not be read or the zone refused the truck first.
    const bool asked = !unreadable && fault != QLatin1String("zone occupied") && bus != QLatin1String("offline");
    QCOMPARE(esb.count(SimEsb::Permission), asked ? 1 : 0);
}

// --- The barrier fails under a waiting truck ----------------------------------------------------------------------

void TestLane::barrierFailsAtTheExit_data()
{
    QTest::addColumn<int>("lane");
    QTest::addColumn<QStringList>("before"); // the controller's faults before the truck comes
    // How far the open command has come before the faults: "seen" (a poll showed the boom opening), "taken" (the
    // controller took it), "sent" (it is unanswered).
    QTest::addColumn<QString>("when");
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("error"); // the barrier's reason, the passage's error
    QTest::addColumn<bool>("stays"); // the barrier stays in Error until the recovery
    QTest::addColumn<QStringList>("recovery");

    const auto mode = [](const char* name, bool on = true) {
        return QStringLiteral(R"({"cmd":"barrier","mode":"%1","value":%2})")
            .arg(QLatin1String(name), on ? QStringLiteral("true") : QStringLiteral("false"));
    };
    const auto once = [](const char* name) {
        return QStringLiteral(R"({"cmd":"barrier","mode":"%1","count":1})").arg(QLatin1String(name));
    };
    const auto online = [](bool on) {
        return QStringLiteral(R"({"cmd":"online","service":"barrier","value":%1})")
            .arg(on ? QStringLiteral("true") : QStringLiteral("false"));
    };
    const auto row = [](const char* name, Lane lane, const QStringList& before, const char* when,
                         const QStringList& faults, const char* error, bool stays, const QStringList& recovery) {
        QTest::newRow(name) << int(lane) << before << QString::fromLatin1(when) << faults << error << stays << recovery;
    };
    // The boom seen going up for the passage, the card issued and taken or read and decided: the truck has its way
    // out, and the passage keeps its transaction.
    row("controller gone", Entry, {}, "seen", { online(false) }, "Disconnected", true, { online(true) });
    row("exception answers", Entry, {}, "seen", { mode("exception") }, "No status", true, { mode("exception", false) });
    row("short answers", Entry, {}, "seen", { mode("shortAnswer") }, "No status", true, { mode("shortAnswer", false) });
    row("another unit's answers", Entry, {}, "seen", { mode("otherUnit") }, "No status", true,
        { mode("otherUnit", false) });
    row("an answer cut short", Entry, {}, "seen", { once("truncated") }, "Disconnected", false, {});
    row("an answer of length 0", Entry, {}, "seen", { once("zeroLength") }, "Disconnected", false, {});
    row("a read one register short", Entry, {}, "seen", { once("cutShort") }, "Disconnected", false, {});
    row("exit lane: short answers", Exit, {}, "seen", { mode("shortAnswer") }, "No status", true,
        { mode("shortAnswer", false) });
    row("exit lane: an answer cut short", Exit, {}, "seen", { once("truncated") }, "Disconnected", false, {});
    // The command taken and never carried out: the boom stayed down, the truck backs out, the passage failed.
    const QStringList boomPasses { mode("ignoreOpen", false), R"({"cmd":"boom","position":"opening"})",
        R"({"cmd":"boom","position":"closed"})" };
    row("open taken, boom left down", Entry, { mode("ignoreOpen") }, "taken", {}, "Open not confirmed", true,
        boomPasses);
    row("exit lane: open taken, boom left down", Exit, { mode("ignoreOpen") }, "taken", {}, "Open not confirmed", true,
        boomPasses);
    row("open taken, controller gone before the boom is seen", Entry, { mode("ignoreOpen") }, "taken",
        { online(false) }, "Disconnected", true, QStringList { online(true) } + boomPasses);
    // The command still unanswered: the passage failed.
    const QString unanswered = QStringLiteral(R"({"cmd":"noReplyNext","service":"barrier","method":"write"})");
    row("controller gone before it answers the command", Entry, { unanswered }, "sent", { online(false) },
        "Disconnected", true, { online(true) });
    row("exit lane: controller gone before it answers the command", Exit, { unanswered }, "sent", { online(false) },
        "Disconnected", true, { online(true) });
}

void TestLane::barrierFailsAtTheExit()
{
    QFETCH(int, lane);
    QFETCH(QStringList, before);
    QFETCH(QString, when);
    QFETCH(QStringList, faults);
    QFETCH(QString, error);
    QFETCH(bool, stays);
    QFETCH(QStringList, recovery);

    QVERIFY(startLane(Lane(lane), {}, true, false));
    SimBarrier& controller = m_lane->controller();
    // The truck's road to the boom: the button at the entry, its card at the exit.
    const auto toTheBoom = [this, lane] {
        if (!m_lane->drive(LoopPin, 1) || !waitFor(Session::WaitUser))
            return false;
        if (lane == Entry ? !press() : !m_lane->insertCard(m_lane->cards().lane().cardsIn(SimLane::Hand).first()))
            return false;
        return waitFor(Session::Exit, 20000);
    };
    // The lane's 10 s for the boom to answer the command, shortened where the row waits it out.
    if (error == QLatin1String("Open not confirmed"))
        terminal().barrier()->setOpenConfirmTimeout(300);
    for (const QString& fault : qAsConst(before))
        QVERIFY(m_lane->run(fault) && m_lane->fence());

    // The truck comes to the boom, which is told to open; then the barrier fails.
    LogCapture log;
    QVERIFY(toTheBoom());
    const QString passage = session().uuid();
    const bool seen = when == QLatin1String("seen");
    if (seen)
        QVERIFY(waitUntil([this] { return terminal().barrier()->reason() == QLatin1String("Opening"); }));
    else if (when == QLatin1String("taken"))
        QVERIFY(waitUntil([this] { return terminal().barrier()->isOpen(); }));
    else
        QVERIFY(waitUntil([&controller] { return controller.pendingFaults().isEmpty(); }));
    // The passage's end is held, however it closes, until the truck has backed out.
    Engine::Timing held = laneTiming(HeldMs);
    held.closedOkMs = HeldMs;
    engine()->setTiming(held);
    for (const QString& fault : qAsConst(faults))
        QVERIFY(m_lane->run(fault));

    // The passage ends with the barrier's reason, shown and reported once: past the boom seen opening it completed,
    // with its own transaction, its card where its road put it, and its truck in the next zone; else as a failed
    // passage, its card handed back at the exit lane.
    QVERIFY(waitForClose(true));
    QVERIFY(fences());
    QCOMPARE(m_closes.size(), 1);
    QCOMPARE(m_closes.first().uuid, passage);
    QCOMPARE(m_closes.first().state, Session::Error);
    QCOMPARE(m_closes.first().error, error);
    QCOMPARE(m_closes.first().result, seen);
    QCOMPARE(terminal().zone()->isOccupied(), seen);
    QCOMPARE(m_office->transactions().size(), 1);
    const QString type = !seen ? Report : lane == Entry ? Issuance : Scan;
    const QStringList differences = BackOfficeRig::differences(m_office->transactions().first(),
        { type, passage, m_closes.first().card, LaneRig::DeviceId, seen ? QString() : error });
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
    const SimLane& cards = m_lane->cards().lane();
    QVERIFY(cards.cardAt(SimLane::Reader).isEmpty() && cards.cardAt(SimLane::Mouth).isEmpty());
    if (lane == Exit)
        QCOMPARE(log.texts(QStringLiteral("[CollectEngine] WARN: Returning card")).size(), seen ? 0 : 1);

    // The truck backs out while the failed passage's end is held; then the end goes on. The lane is out of order
    // while the barrier stays in Error.
    QVERIFY(m_lane->drive(LoopPin, 0));
    engine()->setTiming(laneTiming(ShortMs));
    if (stays) {
        QVERIFY(waitUntil([this] {
            return terminal().state() == Terminal::Error && terminal().reason() == QLatin1String("Barrier inactive")
                && session().state() == Session::Stopped;
        }));
    }
    for (const QString& step : qAsConst(recovery))
        QVERIFY(m_lane->run(step) && m_lane->fence());
    controller.setBoom(SimBarrier::Boom::Closed);
    QVERIFY(waitForNextTruck(passage));
    engine()->setTiming(laneTiming(HeldMs));

    // The next truck passes, once the peer has seen the last one through the zone.
    if (seen) {
        QVERIFY(publishZone(true) && publishZone(false));
        QVERIFY(waitUntil([this] { return !terminal().zone()->isOccupied(); }));
    }
    QVERIFY(toTheBoom());
    QVERIFY(m_lane->passBarrier());
    QVERIFY(m_lane->drive(LoopPin, 0));
    QVERIFY(waitUntil([this] { return m_closes.size() == 2 && m_office->transactions().size() == 2; }, 20000));
    QCOMPARE(m_closes.last().state, Session::PostExit);
    QCOMPARE(m_office->transactions().last().value(QStringLiteral("type")).toString(), lane == Entry ? Issuance : Scan);
}

// --- Supervision ---------------------------------------------------------------------------------------------------

void TestLane::modelChangeMidPassage_data()
{
    QTest::addColumn<int>("lane");
    QTest::addColumn<QString>("when"); // where the passage is when the other model is reported
    QTest::addColumn<QString>("type"); // of the passage's one transaction; "" for none
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("barrier"); // the commands the controller took

    // The truck waits at the button and then leaves: a passage dropped before permission leaves no transaction.
    QTest::newRow("entry, truck waiting, then leaving") << int(Entry) << "waiting" << QString() << QString() << "";
    // The card is in the mouth: once the driver takes it the barrier opens, and the passage is reported.
    QTest::newRow("entry, card presented") << int(Entry) << "card presented" << Issuance << QString() << "1";
    // The card of a refused truck is being handed back: once it is back, the failure is reported.
    QTest::newRow("exit, card handed back") << int(Exit) << "card handed back" << Report << "Customs hold"
                                            << "";
}

// The dispenser reports another model mid-passage: the engine that began the passage finishes it (its card handed
// out or back, its one transaction sent), and only then is the engine of the new type made.
void TestLane::modelChangeMidPassage()
{
    QFETCH(int, lane);
    QFETCH(QString, when);
    QFETCH(QString, type);
    QFETCH(QString, error);
    QFETCH(QString, barrier);

    // The driver takes a card only when the test says so.
    QVERIFY(startLane(Lane(lane), { { QStringLiteral("terminal/collectTimeoutSec"), LongCollectSec } }, false, false));
    const SimLane& cards = m_lane->cards().lane();
    const int inHand = cards.cardsIn(SimLane::Hand).size();
    QString card;
    if (lane == Entry) {
        QVERIFY(m_lane->drive(LoopPin, 1));
        QVERIFY(waitFor(Session::WaitUser));
        if (when == QLatin1String("card presented")) {
            QVERIFY(press());
            QVERIFY(waitUntil([&] { return !cards.cardAt(SimLane::Mouth).isEmpty(); }, 15000));
            card = cards.cardAt(SimLane::Mouth);
        }
    } else {
        m_office->esb().setPermission({ { "code", "DENIED" }, { "descr", "Customs hold" }, { "cardReturn", false } });
        card = cards.cardsIn(SimLane::Hand).first();
        QVERIFY(m_lane->insertCard(card));
        QVERIFY(waitUntil([&] { return cards.cardAt(SimLane::Mouth) == card; }, 15000));
        QCOMPARE(session().state(), Session::Error);
    }
    const QString passage = session().uuid();
    const Session::State state = session().state();
    const QPointer<Engine> first = engine();

    m_lane->simDispenser().setModel(lane == Entry ? Terminal::ExitModel : Terminal::EntryModel);
    QVERIFY(waitUntil([&] { return terminal().engine() != first.data(); }));
    // The passage goes on where it was, with the engine that began it; no other engine is made meanwhile.
    QVERIFY(m_lane->fence());
    QCOMPARE(session().uuid(), passage);
    QCOMPARE(session().state(), state);
    QVERIFY(first);
    QVERIFY(!terminal().engine());

    if (when == QLatin1String("waiting")) {
        QVERIFY(m_lane->drive(LoopPin, 0));
    } else {
        QVERIFY(m_lane->simDispenser().takeCard());
        if (lane == Entry) {
            QVERIFY(waitFor(Session::Exit));
            QVERIFY(waitUntil([this] { return m_lane->controller().boom() == SimBarrier::Boom::Opening; }));
            QVERIFY(m_lane->drive(LoopPin, 0));
            QVERIFY(m_lane->passBarrier());
        }
    }
    // Then the engine of the new type, once the first has gone (an exit lane's dispenser holds no cards to issue).
    const QString newType = lane == Entry ? Terminal::ExitType : Terminal::EntryType;
    QVERIFY(waitUntil(
        [&] {
            return first.isNull() && terminal().type() == newType
                && (lane == Exit || (engine() && engine()->isRunning()))
                && (type.isEmpty() || !m_office->transactions().isEmpty());
        },
        20000));
    QVERIFY(fences());

    const QList<QJsonObject> sent = m_office->transactions();
    QCOMPARE(sent.size(), type.isEmpty() ? 0 : 1);
    QCOMPARE(m_closes.size(), type.isEmpty() ? 0 : 1);
    if (!type.isEmpty()) {
        const QStringList differences
            = BackOfficeRig::differences(sent.first(), { type, passage, card, LaneRig::DeviceId, error });
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
        QCOMPARE(m_closes.first().uuid, passage);
    }
    QCOMPARE(m_lane->barrierCommands(), barrier);
    if (!card.isEmpty())
        QCOMPARE(m_lane->placeOf(card), QStringLiteral("hand"));
    // The driver holds the passage's card at most: none was issued a second time.
    QCOMPARE(cards.cardsIn(SimLane::Hand).size(), inHand + (lane == Entry && !card.isEmpty() ? 1 : 0));
    QVERIFY2(cards.invariantViolations().isEmpty(), qPrintable(cards.invariantViolations().join('\n')));
}

void TestLane::barrierInactiveIdle()
{
    QVERIFY(startLane(Entry, {}, true, false));
    SimBarrier& controller = m_lane->controller();

    // The barrier goes while the lane is idle: no truck is served, one that comes waits.
    controller.setOnline(false);
    QVERIFY(
        waitUntil([this] { return terminal().state() == Terminal::Error && session().state() == Session::Stopped; }));
    QCOMPARE(terminal().reason(), QStringLiteral("Barrier inactive"));
    QVERIFY(m_lane->drive(LoopPin, 1));
    QVERIFY(m_lane->fence());
    QCOMPARE(session().state(), Session::Stopped);
    QVERIFY(m_lane->triggerIds().isEmpty());

    // Back, the engine starts again and takes the truck on the loop.
    controller.setOnline(true);
    QVERIFY(waitFor(Session::WaitUser));
    QCOMPARE(terminal().state(), Terminal::Ready);
    const QString passage = session().uuid();
    QVERIFY(press());
    QVERIFY(waitFor(Session::Exit));
    QVERIFY(waitUntil([&controller] { return controller.boom() == SimBarrier::Boom::Opening; }));
    QVERIFY(m_lane->drive(LoopPin, 0));
    QVERIFY(m_lane->passBarrier());
    QVERIFY(waitForClose(true));
    QVERIFY(waitForNextTruck(passage));
    verifyPassage(Issuance, QString(), m_closes.isEmpty() ? QString() : m_closes.first().card, true);
    QCOMPARE(m_closes.first().uuid, passage);
    QCOMPARE(m_lane->triggerIds(), QStringList { passage });
}

void TestLane::pauseAndResume_data()
{
    QTest::addColumn<bool>("passage"); // a truck is being served when the card-path test asks

    QTest::newRow("idle") << false;
    QTest::newRow("mid-passage") << true;
}

void TestLane::pauseAndResume()
{
    QFETCH(bool, passage);

    QVERIFY(startLane(Entry, {}, true, false));
    LogCapture log;
    if (passage) {
        QVERIFY(m_lane->drive(LoopPin, 1));
        QVERIFY(waitFor(Session::WaitUser));
        // Refused: the truck's passage goes on.
        QVERIFY(!terminal().pause());
        QVERIFY(!terminal().isPaused());
        QCOMPARE(session().state(), Session::WaitUser);
        QCOMPARE(log.texts(QStringLiteral("[Terminal] WARN: Not pausing during a passage : WaitUser")).size(), 1);
    } else {
        QVERIFY(terminal().pause());
        QCOMPARE(session().state(), Session::Stopped);
        // A truck comes under the test: nothing serves it.
        QVERIFY(m_lane->drive(LoopPin, 1));
        QVERIFY(m_lane->fence());
        QCOMPARE(session().state(), Session::Stopped);
        QVERIFY(m_lane->triggerIds().isEmpty());
    }
    // The test ends, a refused one included: the lane serves the truck on the loop.
    terminal().resume();
    QVERIFY(!terminal().isPaused());
    QVERIFY(waitFor(Session::WaitUser));
    const QString uuid = session().uuid();
    QVERIFY(press());
    QVERIFY(waitUntil([this] { return m_lane->controller().boom() == SimBarrier::Boom::Opening; }, 20000));
    QVERIFY(m_lane->drive(LoopPin, 0));
    QVERIFY(m_lane->passBarrier());
    QVERIFY(waitForClose(true));
    QVERIFY(waitForNextTruck(uuid));
    verifyPassage(Issuance, QString(), m_closes.isEmpty() ? QString() : m_closes.first().card, true);
    QCOMPARE(m_closes.first().uuid, uuid);
    QCOMPARE(m_lane->triggerIds(), QStringList { uuid });
    QCOMPARE(m_lane->barrierCommands(), QStringLiteral("1"));
}

// --- The next zone after a passage ---------------------------------------------------------------------------------

void TestLane::zoneAfterLocalPassage()
{
    QVERIFY(startLane(Entry, {}, true, false));
    SimBarrier& controller = m_lane->controller();
    Zone& zone = *terminal().zone();

    // The first truck goes through into the zone.
    QVERIFY(m_lane->drive(LoopPin, 1));
    QVERIFY(waitFor(Session::WaitUser));
    const QString first = session().uuid();
    QVERIFY(press());
    QVERIFY(waitUntil([&controller] { return controller.boom() == SimBarrier::Boom::Opening; }, 20000));
    QVERIFY(m_lane->drive(LoopPin, 0));
    QVERIFY(m_lane->passBarrier());
    QVERIFY(waitForClose(true));
    QVERIFY(zone.isOccupied());
    QVERIFY(waitForNextTruck(first));

    // The next truck is turned away while it is there.
    QVERIFY(m_lane->drive(LoopPin, 1));
    QVERIFY(waitFor(Session::WaitUser));
    const QString second = session().uuid();
    QVERIFY(press());
    QVERIFY(waitUntil([this] { return m_closes.size() == 2 && m_office->transactions().size() == 2; }, 20000));
    QCOMPARE(m_closes.at(1).uuid, second);
    QCOMPARE(m_closes.at(1).error, QStringLiteral("Next zone is occupied"));
    QCOMPARE(m_office->transactions().at(1).value(QStringLiteral("type")).toString(), Report);
    QVERIFY(m_lane->drive(LoopPin, 0));
    QVERIFY(releaseFailedClose(second));

    // The peer sees the truck arrive and leave: the zone is free, and the next truck goes through.
    QVERIFY(publishZone(true));
    QVERIFY(publishZone(false));
    QVERIFY(waitUntil([&zone] { return !zone.isOccupied(); }));
    QVERIFY(m_lane->drive(LoopPin, 1));
    QVERIFY(waitFor(Session::WaitUser));
    QVERIFY(press());
    QVERIFY(waitUntil([&controller] { return controller.boom() == SimBarrier::Boom::Opening; }, 20000));
    QVERIFY(m_lane->drive(LoopPin, 0));
    QVERIFY(m_lane->passBarrier());
    QVERIFY(waitUntil([this] { return m_closes.size() == 3 && m_office->transactions().size() == 3; }, 20000));
    QCOMPARE(m_office->transactions().at(2).value(QStringLiteral("type")).toString(), Issuance);
    QVERIFY(m_closes.at(2).error.isEmpty());
    QVERIFY(zone.isOccupied());
    QCOMPARE(m_lane->barrierCommands(), QStringLiteral("1,1"));
}

QTEST_GUILESS_MAIN(TestLane)
#include "tst_lane.moc"

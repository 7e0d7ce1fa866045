#include "backend/Database.h"
#include "backend/LocalServer.h"
#include "cards/PRAXv1Card.h"
#include "support/BackOfficeRig.h"
#include "support/LaneRig.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/TestCertificates.h"
#include "support/WaitUntil.h"
#include "terminal/IssueEngine.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QTest>

#include <algorithm>
#include <memory>

// The entry engine over a real terminal against the simulated lane and back office: one truck's road from the loop
// (or the button) to the barrier, and what each failure on the way leaves behind: the one transaction the card back
// office receives, where the card ends, what the barrier controller was told and how the session ends. Then the
// answers that come after their passage has gone, which must move nothing.

namespace {

const QString Prefix = QStringLiteral("[IssueEngine] ");

constexpr int ButtonPin = 0;
constexpr int LoopPin = 1;

constexpr quint16 OpenCommand = 1;

// A card preparation the dispenser answers this late: what a row does meanwhile (a truck that comes and goes, the
// cameras rebuilt) is done long before, whatever the machine's speed, and it stays within the client's time limit.
constexpr int LateIssueMs = 10000;
// A wait that outlasts the late preparation.
constexpr int PreparedMs = LateIssueMs + 20000;

enum Road {
    TruckFirst, // the truck on the loop, then the button
    ButtonFirst, // the button in Idle, before the data is collected
    TruckWaiting, // the truck on the loop before the engine enters Idle
};

enum Fault {
    NoFault,
    IssuerInError, // the dispenser jammed: no card is prepared, none issued
    PreparationRetried, // the first card's UID cannot be read: it goes to the box, the next one is issued
    WriteFails,
    NotTaken,
    CamerasOffline,
    BusRefuses,
    BusLate,
    WeighingDown,
    BarrierRefusesTwice,
    BarrierInactive,
    BarrierWithoutStatus, // the link up, every answer unusable
};

int count(const LogCapture& log, const QString& start)
{
    return log.texts(Prefix + start).size();
}

} // namespace

Q_DECLARE_METATYPE(Road)
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Session::State)

class TestIssueEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void passage_data();
    void passage();
    void cardTakenAfterItsPassage();
    void readingsAfterTheirPassage();
    void preparationEndsAfterTheTruckLeft();
    void preparationEndsWithTheEngine();
    void readingWithoutItsCamera();
    void buttonBeforeIdleWork();
    void weighingSkipped_data();
    void weighingSkipped();
    void cardInPathAtStart_data();
    void cardInPathAtStart();

private:
    // The lane with the back office configured and the cameras pushing to the terminal.
    bool startLane(const QVariantMap& presets = {});
    void makeEngine(Engine::Timing timing = shortTiming());
    static Engine::Timing shortTiming()
    {
        Engine::Timing timing;
        timing.closedOkMs = 600000; // a closed passage stays as it ended
        timing.closedFailedMs = 600000;
        timing.retryMs = 20;
        timing.cardReturnMs = 20;
        return timing;
    }
    bool press() { return m_lane->drive(ButtonPin, 1) && m_lane->drive(ButtonPin, 0); }
    Session* session() const { return m_lane->terminal().session(); }
    bool waitFor(Session::State state, int timeoutMs = 15000) const
    {
        return waitUntil([this, state] { return session()->state() == state; }, timeoutMs);
    }
    bool fences() { return m_lane->fence() && m_office->fence(); }

    MqttBroker m_broker;
    TestCertificates m_certificates;
    std::unique_ptr<BackOfficeRig> m_office;
    std::unique_ptr<LaneRig> m_lane;
    std::unique_ptr<IssueEngine> m_engine;
};

void TestIssueEngine::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
    QVERIFY2(m_certificates.create(), qPrintable(m_certificates.error()));
    m_certificates.trustInProcess();
}

void TestIssueEngine::init()
{
    m_office = std::make_unique<BackOfficeRig>(m_broker, m_certificates);
    QVERIFY(m_office->startSim());
    m_lane = std::make_unique<LaneRig>(m_broker);
}

void TestIssueEngine::cleanup()
{
    m_engine.reset();
    m_lane.reset();
    m_office.reset();
}

bool TestIssueEngine::startLane(const QVariantMap& presets)
{
    QVariantMap values = m_office->laneSettings();
    values.insert(QStringLiteral("terminal/collectTimeoutSec"), 30);
    // The readings of every camera that answers, however busy the machine: no row waits a camera out.
    values.insert(QStringLiteral("cameras/responseTimeoutMsec"), 10000);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        m_lane->preset(it.key(), it.value());
    for (auto it = presets.cbegin(); it != presets.cend(); ++it)
        m_lane->preset(it.key(), it.value());
    if (!m_lane->start() || !m_lane->camerasReady())
        return false;
    Terminal& terminal = m_lane->terminal();
    terminal.database()->setParam(QStringLiteral("apiKey"), m_office->cardBo().apiKey());
    terminal.button()->enable();
    m_lane->simDispenser().setDriverPolicy(SimDispenser::DriverPolicy::TakeInstantly);
    for (SimCamera* camera : m_lane->simCameras().cameras())
        camera->setValue(camera->isPlate() ? QStringLiteral("LT1234") : QStringLiteral("MSCU1234565"));
    return true;
}

void TestIssueEngine::makeEngine(Engine::Timing timing)
{
    m_engine = std::make_unique<IssueEngine>(&m_lane->terminal(), timing);
}

// --- One passage ---------------------------------------------------------------------------------------------------

void TestIssueEngine::passage_data()
{
    QTest::addColumn<Road>("road");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("type"); // of the one transaction; empty for none
    QTest::addColumn<QString>("error"); // the session's and the transaction's
    QTest::addColumn<SimLane::Place>("cardPlace"); // of the passage's card
    QTest::addColumn<QList<quint16>>("commands"); // the barrier controller's
    QTest::addColumn<Session::State>("state"); // where the session ends

    const QList<quint16> opened { OpenCommand };
    const QString issuance = QStringLiteral("ISSUANCE");
    const QString report = QStringLiteral("ERROR_REPORT");

    QTest::newRow("truck first") << TruckFirst << NoFault << issuance << QString() << SimLane::Hand << opened
                                 << Session::PostExit;
    QTest::newRow("button first") << ButtonFirst << NoFault << issuance << QString() << SimLane::Hand << opened
                                  << Session::PostExit;
    QTest::newRow("truck waiting at Idle")
        << TruckWaiting << NoFault << issuance << QString() << SimLane::Hand << opened << Session::PostExit;

    QTest::newRow("card not prepared") << TruckFirst << IssuerInError << report << QStringLiteral("Dispenser jammed")
                                       << SimLane::Nowhere << QList<quint16>() << Session::Error;
    QTest::newRow("preparation retried") << TruckFirst << PreparationRetried << issuance << QString() << SimLane::Hand
                                         << opened << Session::PostExit;
    QTest::newRow("card not written") << TruckFirst << WriteFails << report
                                      << QStringLiteral("Write card failed : write failed") << SimLane::Box
                                      << QList<quint16>() << Session::Error;
    QTest::newRow("card not taken") << TruckFirst << NotTaken << report << QStringLiteral("Card not collected")
                                    << SimLane::Reader << QList<quint16>() << Session::Error;
    QTest::newRow("cameras offline") << TruckFirst << CamerasOffline << issuance << QString() << SimLane::Hand << opened
                                     << Session::PostExit;
    QTest::newRow("bus refuses") << TruckFirst << BusRefuses << issuance << QString() << SimLane::Hand << opened
                                 << Session::PostExit;
    QTest::newRow("bus late") << TruckFirst << BusLate << issuance << QString() << SimLane::Hand << opened
                              << Session::PostExit;
    QTest::newRow("weighing server down")
        << TruckFirst << WeighingDown << issuance << QString() << SimLane::Hand << opened << Session::PostExit;
    QTest::newRow("barrier refuses, then accepts")
        << TruckFirst << BarrierRefusesTwice << issuance << QString() << SimLane::Hand << opened << Session::PostExit;
    QTest::newRow("barrier inactive") << TruckFirst << BarrierInactive << QString() << QString() << SimLane::Hand
                                      << QList<quint16>() << Session::Exit;
    // The controller would take the command, but nothing could show what the boom does with it.
    QTest::newRow("barrier without status") << TruckFirst << BarrierWithoutStatus << QString() << QString()
                                            << SimLane::Hand << QList<quint16>() << Session::Exit;
    // The next zone cannot hold a truck yet (it is never enabled): every row above passes it.
}

void TestIssueEngine::passage()
{
    QFETCH(Road, road);
    QFETCH(Fault, fault);
    QFETCH(QString, type);
    QFETCH(QString, error);
    QFETCH(SimLane::Place, cardPlace);
    QFETCH(QList<quint16>, commands);
    QFETCH(Session::State, state);

    QVariantMap presets;
    if (fault == NotTaken)
        presets.insert(QStringLiteral("terminal/collectTimeoutSec"), 1);
    QVERIFY(startLane(presets));
    LogCapture log;

    CardDevicesSim& cards = m_lane->cards();
    switch (fault) {
    case IssuerInError:
        m_lane->simDispenser().setJammed(true);
        QVERIFY(waitUntil([this] { return m_lane->terminal().cardIssuer()->state() == manager::CardIssuer::Error; }));
        break;
    case PreparationRetried:
        QVERIFY(cards.reader().failNext(QStringLiteral("/card/read"), 5, QStringLiteral("read failed")));
        break;
    case WriteFails:
        QVERIFY(cards.reader().failNext(QStringLiteral("/card/write"), 5, QStringLiteral("write failed")));
        break;
    case NotTaken:
        m_lane->simDispenser().setDriverPolicy(SimDispenser::DriverPolicy::Never);
        break;
    case CamerasOffline:
        for (SimCamera* camera : m_lane->simCameras().cameras())
            camera->setOnline(false);
        break;
    case BusRefuses:
        m_office->esb().answerNext(SimEsb::AlprFront, SimRestPeer::Answer { SimRestPeer::Answer::Status, 500, {}, 0 });
        break;
    case BusLate:
        m_office->esb().answerNext(SimEsb::AlprFront, SimRestPeer::Answer { SimRestPeer::Answer::None, 0, {}, 0 });
        break;
    case WeighingDown:
        m_office->weighing().answerNext(
            SimWeighing::Passages, SimRestPeer::Answer { SimRestPeer::Answer::Status, 503, {}, 0 });
        break;
    case BarrierRefusesTwice:
        QVERIFY(m_lane->controller().failNext(QStringLiteral("write"), 4, QStringLiteral("busy")));
        QVERIFY(m_lane->controller().failNext(QStringLiteral("write"), 4, QStringLiteral("busy")));
        break;
    case BarrierInactive:
        m_lane->controller().setOnline(false);
        break;
    case BarrierWithoutStatus:
        m_lane->controller().setMode(SimBarrier::ShortAnswer, true);
        QVERIFY(waitUntil([this] { return m_lane->terminal().barrier()->reason() == QLatin1String("No status"); }));
        break;
    case NoFault:
        break;
    }

    makeEngine();
    if (road == TruckWaiting)
        QVERIFY(m_lane->drive(LoopPin, 1));
    m_engine->start();
    if (road == TruckFirst) {
        QVERIFY(waitFor(Session::Idle));
        QVERIFY(m_lane->drive(LoopPin, 1));
    } else if (road == ButtonFirst) {
        QVERIFY(waitFor(Session::Idle));
        QVERIFY(press());
    }
    if (road != ButtonFirst) {
        QVERIFY(waitFor(Session::WaitUser));
        QVERIFY(press());
    }
    const QString passage = session()->uuid();
    QVERIFY(waitUntil(
        [this] {
            const Session::State now = session()->state();
            return now == Session::Exit || now == Session::PostExit || now == Session::Error;
        },
        20000));
    SimBarrier& controller = m_lane->controller();
    const bool barrierDown = fault == BarrierInactive || fault == BarrierWithoutStatus;
    if (session()->state() == Session::Exit && !barrierDown) {
        QVERIFY(waitUntil([&controller] { return !controller.commands().isEmpty(); }));
        controller.setBoom(SimBarrier::Boom::Open);
        QVERIFY(m_lane->fence());
        controller.setBoom(SimBarrier::Boom::Closed);
        QVERIFY(waitFor(Session::PostExit));
    }
    if (barrierDown) {
        // Retried for as long as the passage waits at the barrier.
        QVERIFY(waitUntil(
            [&log] { return count(log, QStringLiteral("ERROR: Failed to send Barrier open command")) >= 3; }));
    }

    if (!type.isEmpty())
        QVERIFY(waitUntil([this] { return !m_office->transactions().isEmpty(); }, 10000));
    QVERIFY(fences());

    // The one transaction, for the passage the cameras were triggered for.
    const QList<QJsonObject> sent = m_office->transactions();
    QCOMPARE(sent.size(), type.isEmpty() ? 0 : 1);
    QCOMPARE(session()->uuid(), passage);
    const QString card = session()->cardId();
    if (!type.isEmpty()) {
        const QStringList differences
            = BackOfficeRig::differences(sent.first(), { type, passage, card, LaneRig::DeviceId, error });
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
    }
    if (fault != CamerasOffline)
        QCOMPARE(m_lane->triggerIds(), QStringList { passage });

    QCOMPARE(state, session()->state());
    QCOMPARE(session()->error(), error);
    QCOMPARE(controller.commands(), commands);
    QCOMPARE(card.isEmpty(), cardPlace == SimLane::Nowhere);
    if (!card.isEmpty())
        QCOMPARE(cards.lane().placeOf(card), cardPlace);
    QVERIFY2(cards.lane().invariantViolations().isEmpty(), qPrintable(cards.lane().invariantViolations().join('\n')));
    // An issued card holds what the entry lane wrote: the terminal's customs id, active, one entry record of this
    // terminal made before the count, and the count of one use.
    if (type == QLatin1String("ISSUANCE")) {
        const SimCard onCard = cards.lane().card(card);
        QCOMPARE(onCard.templateName, PRAXv1Card::Name);
        const QJsonObject info = onCard.data.value(QStringLiteral("info")).toObject();
        QCOMPARE(info.value(QStringLiteral("customsId")).toInt(), LaneRig::CustomsId.toInt());
        QCOMPARE(info.value(QStringLiteral("status")).toString(), QStringLiteral("active"));
        QCOMPARE(onCard.data.value(QStringLiteral("usageCounter")).toInt(), 1);
        const QJsonArray records = onCard.usageLog();
        QCOMPARE(records.size(), 1);
        const QJsonObject record = records.first().toObject();
        QCOMPARE(record.value(QStringLiteral("type")).toString(), QStringLiteral("entry"));
        QCOMPARE(record.value(QStringLiteral("deviceId")).toString(), LaneRig::DeviceId);
        QCOMPARE(record.value(QStringLiteral("locationId")).toString(), LaneRig::LocationId);
        QCOMPARE(record.value(QStringLiteral("usageCounter")).toInt(), 0);
    }

    // Reports of the collected data: the weighing server and the bus each had the passage once.
    const QList<SimRestPeer::Exchange> passages = m_office->weighing().exchanges(SimWeighing::Passages);
    QCOMPARE(passages.size(), 1);
    const QJsonObject weighed = passages.first().json.toObject();
    QCOMPARE(weighed.value(QStringLiteral("scaleId")).toString(), QStringLiteral("S1"));
    QCOMPARE(weighed.value(QStringLiteral("licensePlate")).toString(),
        fault == CamerasOffline ? QString() : QStringLiteral("LT1234"));
    const QList<SimRestPeer::Exchange> fronts = m_office->esb().exchanges(SimEsb::AlprFront);
    QCOMPARE(fronts.size(), 1);
    const QJsonObject front = fronts.first().json.toObject();
    QCOMPARE(front.value(QStringLiteral("cardReaderId")).toString(), LaneRig::DeviceId);
    QCOMPARE(front.value(QStringLiteral("frontPlateNumber")).toString(),
        fault == CamerasOffline ? QString() : QStringLiteral("LT1234"));
    QCOMPARE(count(log, QStringLiteral("--- DATA COLLECTED")), 1);
    if (fault == BarrierRefusesTwice)
        QCOMPARE(count(log, QStringLiteral("ERROR: Failed to send Barrier open command. Retrying in 20 msec")), 2);
}

// --- Late answers --------------------------------------------------------------------------------------------------

void TestIssueEngine::cardTakenAfterItsPassage()
{
    QVERIFY(startLane());
    m_lane->simDispenser().setDriverPolicy(SimDispenser::DriverPolicy::Never);
    LogCapture log;
    makeEngine();
    m_engine->start();
    QVERIFY(waitFor(Session::Idle));
    QVERIFY(m_lane->drive(LoopPin, 1));
    QVERIFY(waitFor(Session::WaitUser));
    QVERIFY(press());
    QVERIFY(waitFor(Session::WaitCollect));
    CardDevicesSim& cards = m_lane->cards();
    QVERIFY(waitUntil([&cards] { return cards.lane().count(SimLane::Mouth) == 1; }));

    // The lane stops with the card in the mouth; the truck backs out, and the lane starts again for the next one.
    m_engine->stop();
    QVERIFY(m_lane->drive(LoopPin, 0));
    m_engine->start();
    QVERIFY(waitUntil([&log] { return count(log, QStringLiteral("Preparing card")) == 2; }));
    QCOMPARE(session()->state(), Session::Idle);
    const QString next = session()->uuid();

    // The card of the stopped passage is taken now: it opens nothing for the lane that waits for the next truck.
    QVERIFY(m_lane->simDispenser().takeCard());
    const QString ignored = QStringLiteral("WARN: Ignoring card collection of an earlier passage in current state : ");
    QVERIFY(waitUntil([&log, &ignored] {
        return count(log, ignored) + count(log, QStringLiteral("Card collected successfully : ")) > 0;
    }));
    QVERIFY(fences());
    QCOMPARE(session()->state(), Session::Idle);
    QCOMPARE(session()->uuid(), next);
    QVERIFY(m_lane->controller().commands().isEmpty());
    QVERIFY(m_office->transactions().isEmpty());
    QCOMPARE(count(log, ignored), 1);
}

void TestIssueEngine::readingsAfterTheirPassage()
{
    // The late readings come long after the second truck's passage has collected its own (a camera's wait takes any
    // reading that comes while it lasts), and within the first passage's wait for them.
    const int lateMs = 10000;
    QVERIFY(startLane({ { QStringLiteral("cameras/responseTimeoutMsec"), 3 * lateMs } }));
    LogCapture log;
    makeEngine();
    m_engine->start();
    QVERIFY(waitFor(Session::Idle));

    // The first truck's readings come late; it leaves before they do, and the next truck arrives.
    const QList<SimCamera*> cameras = m_lane->simCameras().cameras();
    for (SimCamera* camera : cameras)
        camera->setMode(SimCamera::Mode::LatePush, lateMs);
    QVERIFY(m_lane->drive(LoopPin, 1));
    const QString first = session()->uuid();
    QVERIFY(waitUntil([&cameras] {
        return std::all_of(cameras.cbegin(), cameras.cend(),
            [](const SimCamera* camera) { return camera->count(QStringLiteral("/trigger")) == 1; });
    }));
    for (SimCamera* camera : cameras) {
        camera->setMode(SimCamera::Mode::Normal);
        camera->setValue(QStringLiteral("LT9999"));
    }
    QVERIFY(m_lane->drive(LoopPin, 0));
    QVERIFY(m_lane->drive(LoopPin, 1));
    QVERIFY(waitFor(Session::WaitUser));
    const QString second = session()->uuid();
    QVERIFY(second != first);
    QCOMPARE(session()->alprReading(QStringLiteral("alpr1"))->plate(), QStringLiteral("LT9999"));

    // The first passage's readings find the second truck's passage: they are not its readings.
    QVERIFY(waitUntil(
        [&log] { return log.texts(QStringLiteral("[CameraManager] Camera data received, check plates")).size() == 2; },
        lateMs + 30000));
    // The second passage's report goes out on a connection of its own: seen to arrive, then fenced for a second.
    QVERIFY(waitUntil([this] { return !m_office->esb().exchanges(SimEsb::AlprFront).isEmpty(); }));
    QVERIFY(fences());
    QCOMPARE(session()->state(), Session::WaitUser);
    QCOMPARE(session()->uuid(), second);
    QVERIFY(session()->alprReading(QStringLiteral("alpr1")));
    QCOMPARE(session()->alprReading(QStringLiteral("alpr1"))->plate(), QStringLiteral("LT9999"));
    QCOMPARE(count(log, QStringLiteral("--- DATA COLLECTED")), 1);
    QCOMPARE(m_office->esb().exchanges(SimEsb::AlprFront).size(), 1);
    QCOMPARE(count(log, QStringLiteral("WARN: Ignoring camera readings of an earlier passage in current state : ")), 1);
}

void TestIssueEngine::preparationEndsAfterTheTruckLeft()
{
    QVERIFY(startLane());
    LogCapture log;
    // The card comes onto the reader late: the first truck comes and goes meanwhile.
    QVERIFY(m_lane->simDispenser().delayReplyNext(QStringLiteral("/issue"), LateIssueMs));
    makeEngine();
    m_engine->start();
    QVERIFY(waitFor(Session::Idle));
    QVERIFY(m_lane->drive(LoopPin, 1));
    QVERIFY(waitUntil([this] { return !session()->readings().isEmpty(); }));
    QCOMPARE(count(log, QStringLiteral("Card prepared : ")), 0);
    QVERIFY(m_lane->drive(LoopPin, 0));
    QVERIFY(waitUntil(
        [&log] { return count(log, QStringLiteral("WARN: Card preparation already in progress. Skipping")) == 1; }));
    QCOMPARE(session()->state(), Session::Idle);
    const QString idle = session()->uuid();

    // The preparation ends in Idle: the data of the truck that left go nowhere, and the lane waits for the next.
    QVERIFY(waitUntil([&log] { return count(log, QStringLiteral("Card prepared : ")) == 1; }, PreparedMs));
    QVERIFY(fences());
    QCOMPARE(session()->state(), Session::Idle);
    QCOMPARE(session()->uuid(), idle);
    QCOMPARE(count(log, QStringLiteral("--- DATA COLLECTED")), 0);
    QVERIFY(m_office->esb().exchanges(SimEsb::AlprFront).isEmpty());
    const QString prepared = m_lane->cards().lane().cardAt(SimLane::Reader);
    QVERIFY(!prepared.isEmpty());
    QCOMPARE(session()->cardId(), prepared);
    QCOMPARE(
        count(log, QStringLiteral("WARN: Ignoring collected data of an earlier passage in current state : Idle")), 1);

    // The next truck is served with the card made ready.
    QVERIFY(m_lane->drive(LoopPin, 1));
    QVERIFY(waitFor(Session::WaitUser));
    QCOMPARE(session()->uuid(), idle);
    QCOMPARE(session()->cardId(), prepared);
    QCOMPARE(count(log, QStringLiteral("--- DATA COLLECTED")), 1);
}

void TestIssueEngine::preparationEndsWithTheEngine()
{
    // A card-path test stops the engine while its card preparation is being retried: the retries end there, so the
    // card path is the test's alone, and the engine started again prepares its card anew.
    QVERIFY(startLane());
    LogCapture log;
    for (int i = 0; i < 50; ++i)
        QVERIFY(m_lane->simDispenser().failNext(QStringLiteral("/issue"), 1, QStringLiteral("issue refused")));
    makeEngine();
    m_engine->start();
    QVERIFY(waitUntil([&log] { return count(log, QStringLiteral("ERROR: Failed to prepare card : ")) >= 1; }));
    m_engine->stop();
    const int issues = m_lane->simDispenser().requests(QStringLiteral("/issue")).size();
    m_lane->simDispenser().clearFaults();

    // Either the retries end, or a card is prepared while the lane is held.
    QVERIFY(waitUntil([&log] {
        return count(log, QStringLiteral("Card preparation ended : engine stopped")) == 1
            || count(log, QStringLiteral("Card prepared : ")) > 0;
    }));
    QVERIFY(fences());
    QCOMPARE(m_lane->simDispenser().requests(QStringLiteral("/issue")).size(), issues);
    QCOMPARE(count(log, QStringLiteral("Card prepared : ")), 0);

    m_engine->start();
    QVERIFY(waitUntil([&log] { return count(log, QStringLiteral("Card prepared : ")) == 1; }));
    QCOMPARE(count(log, QStringLiteral("WARN: Card preparation already in progress. Skipping")), 0);
}

void TestIssueEngine::readingWithoutItsCamera()
{
    QVERIFY(startLane());
    LogCapture log;
    QVERIFY(m_lane->simDispenser().delayReplyNext(QStringLiteral("/issue"), LateIssueMs));
    makeEngine();
    m_engine->start();
    QVERIFY(waitFor(Session::Idle));
    QVERIFY(m_lane->drive(LoopPin, 1));
    QVERIFY(waitUntil([this] { return !session()->readings().isEmpty(); }));
    QCOMPARE(count(log, QStringLiteral("Card prepared : ")), 0);

    // The cameras are rebuilt while the data waits for the card: the front reading outlives its camera.
    const QSharedPointer<RUDReading> reading = session()->alprReading(QStringLiteral("alpr1"));
    QVERIFY(reading);
    QVERIFY(reading->camera());
    m_lane->config().set(QStringLiteral("cameras/numberOfRetries"), 2);
    QVERIFY(waitUntil([&reading] { return !reading->camera(); }));

    QVERIFY(waitFor(Session::WaitUser, PreparedMs));
    QVERIFY(waitUntil([this] { return !m_office->esb().exchanges(SimEsb::AlprFront).isEmpty(); }));
    QVERIFY(m_office->fence());
    const QJsonObject front = m_office->esb().exchanges(SimEsb::AlprFront).first().json.toObject();
    QVERIFY(front.value(QStringLiteral("alprId")).isNull());
    QCOMPARE(front.value(QStringLiteral("frontPlateNumber")).toString(), QStringLiteral("LT1234"));
}

void TestIssueEngine::weighingSkipped_data()
{
    QTest::addColumn<QString>("key"); // left empty
    QTest::addColumn<QString>("warning");

    QTest::newRow("no weighing server") << "local/url"
                                        << "WARN: Local server url is invalid. Will not send collected data";
    QTest::newRow("no scale") << "local/scaleId"
                              << "WARN: Local server scaleId is empty. Will not send collected data";
}

// Without a weighing server or a scale to report to, the passage is not reported there, with a warning; the service
// bus still has its front report, and the truck passes.
void TestIssueEngine::weighingSkipped()
{
    QFETCH(QString, key);
    QFETCH(QString, warning);

    // The bus's equipment lookup, which would fill the key in, never answers.
    QVERIFY(m_office->esb().hold(SimEsb::Lookup, true));
    QVERIFY(startLane({ { key, QString() } }));
    LogCapture log;
    makeEngine();
    m_engine->start();
    QVERIFY(waitFor(Session::Idle));
    QVERIFY(m_lane->drive(LoopPin, 1));
    QVERIFY(waitFor(Session::WaitUser));
    QVERIFY(press());
    QVERIFY(waitFor(Session::WaitCollect, 20000));
    QVERIFY(fences());

    QCOMPARE(count(log, warning), 1);
    QCOMPARE(m_office->weighing().exchanges(SimWeighing::Passages).size(), 0);
    QCOMPARE(m_office->esb().exchanges(SimEsb::AlprFront).size(), 1);
}

void TestIssueEngine::cardInPathAtStart_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QStringList>("commands"); // what the dispenser is told to bring it to the reader

    QTest::newRow("at the reader") << "reader" << QStringList();
    QTest::newRow("in the mouth") << "mouth" << QStringList { "/accept" };
}

// A card left in the path while no engine ran is the one prepared for the next truck; none is taken from the
// cartridge.
void TestIssueEngine::cardInPathAtStart()
{
    QFETCH(QString, where);
    QFETCH(QStringList, commands);

    QVERIFY(startLane());
    QVERIFY(m_lane->run(QStringLiteral(R"({"cmd":"addCard","place":"%1"})").arg(where)));
    const QString card = m_lane->cards().lane().cardAt(SimLane::placeFromName(where));
    QVERIFY(!card.isEmpty());
    QVERIFY(m_lane->cardsSynced());
    const int before = m_lane->simDispenser().requests().size();
    LogCapture log;
    makeEngine();
    m_engine->start();

    QVERIFY(waitUntil([&] { return count(log, QStringLiteral("Card prepared : ") + card) == 1; }));
    QVERIFY(fences());
    QCOMPARE(session()->cardId(), card);
    QCOMPARE(m_lane->cards().lane().cardAt(SimLane::Reader), card);
    QStringList told;
    const QList<SimService::Request> requests = m_lane->simDispenser().requests();
    for (int i = before; i < requests.size(); ++i)
        told.append(requests.at(i).method);
    QCOMPARE(told, commands);
}

// The button is pressed the moment the lane becomes Idle, before Idle's work has run: the press belongs to the
// passage it starts and takes it past the button, as a press during the data collection does.
void TestIssueEngine::buttonBeforeIdleWork()
{
    QVERIFY(startLane());
    makeEngine();
    m_engine->start();
    QVERIFY(waitUntil([this] { return session()->state() == Session::Idle && !session()->cardId().isEmpty(); }));
    QVERIFY(fences());
    const QString before = session()->uuid();
    LogCapture log;

    // A passage the truck left: the lane goes back to Idle, and the button comes in the same pass.
    session()->setState(Session::WaitUser);
    session()->setState(Session::Idle);
    emit m_lane->terminal().button()->pressed();
    QCOMPARE(session()->state(), Session::DataCollect);

    QVERIFY(waitUntil([&log] {
        return count(log, QStringLiteral("State changed : (2)DataCollect -> (4)Permission")) == 1
            || count(log, QStringLiteral("State changed : (2)DataCollect -> (3)WaitUser")) == 1;
    }));
    QCOMPARE(count(log, QStringLiteral("State changed : (2)DataCollect -> (4)Permission")), 1);
    QVERIFY(session()->uuid() != before);
    QCOMPARE(m_lane->triggerIds().size(), 1);
    QCOMPARE(m_lane->triggerIds().first(), session()->uuid());
}

QTEST_GUILESS_MAIN(TestIssueEngine)
#include "tst_issueengine.moc"

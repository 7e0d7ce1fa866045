#include "backend/Database.h"
#include "backend/ESB.h"
#include "cards/PRAXv1Card.h"
#include "support/BackOfficeRig.h"
#include "support/LaneRig.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/TestCertificates.h"
#include "support/WaitUntil.h"
#include "terminal/CollectEngine.h"
#include "terminal/Terminal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

// The exit lane's engine on a real terminal against the simulated lane (exit dispenser with cards in the driver's
// hand, barrier controller, cameras) and the simulated back office (card back office over HTTPS with the test PKI,
// service bus): whole passages from the loop or the card to the barrier, what the card back office finally receives,
// where every card ends up and what the barrier was told, on the main roads and with a failure at each step; cards
// that no passage takes; the report of a failed passage after the session moved on; an engine dropped while it
// hands a card back, destroyed (its passage still reported, its card found by the next engine) or let go by the
// terminal on a model change (it finishes the hand back and the report itself); a card found in the path when an
// engine starts, and an engine let go while it hands such a card back.

namespace {

const QString Prefix = QStringLiteral("[CollectEngine] ");
constexpr int LoopPin = 1;
// A short and a generous wait for the driver, in the issuer's seconds.
constexpr int IssuerSecondMs = 100;
constexpr int ShortCollectSec = 2;
constexpr int LongCollectSec = 300;
constexpr int CameraResponseMs = 10000;

// The engine's waits, short; a held passage stays in its last state.
Engine::Timing timing(bool hold)
{
    Engine::Timing timing;
    timing.closedOkMs = hold ? 600000 : 20;
    timing.closedFailedMs = hold ? 600000 : 20;
    timing.retryMs = 50;
    timing.cardReturnMs = 20;
    return timing;
}

// One exit passage of the table: how it goes, and what it leaves behind. What a row does not name is as here: the
// card inserted first, the return mode "auto", the bus granting the exit and keeping the card, a driver who takes a
// card presented at once, cameras that read, nothing else on the way; no transaction, no usage record written, no
// other card, an empty box, no barrier command, the session back in Idle. Each step gives a changed copy.
struct Passage
{
    // How it goes.
    Passage truckFirst() const { return with(&Passage::road, QStringLiteral("truck first")); }
    Passage returnMode(const QString& value) const { return with(&Passage::mode, value); }
    Passage busAnswers(const QString& value) const { return with(&Passage::bus, value); }
    Passage driverLeavesCards() const { return with(&Passage::driver, QStringLiteral("never")); }
    Passage camerasAre(const QString& value) const { return with(&Passage::cameras, value); }
    Passage beforehand(const QString& commands) const { return with(&Passage::setup, commands); }
    Passage cardUnreadable() const { return with(&Passage::unreadable, true); }
    Passage meanwhile(const QString& value) const { return with(&Passage::twist, value); }
    // What it leaves behind.
    Passage sends(const QString& type, const QString& text = {}) const
    {
        return with(&Passage::transaction, type).with(&Passage::error, text);
    }
    Passage cardEndsIn(const QString& value) const { return with(&Passage::place, value); }
    Passage cardWritten() const { return with(&Passage::written, true); }
    Passage otherCardEndsIn(const QString& value) const { return with(&Passage::extraPlace, value); }
    Passage boxHolds(int cards) const { return with(&Passage::box, cards); }
    // The barrier controller took one open command.
    Passage opens() const { return with(&Passage::barrier, QStringLiteral("1")); }
    Passage sessionEndsIn(Session::State value) const { return with(&Passage::state, int(value)); }

    QString road = QStringLiteral("card first"); // "truck first", "card first"
    QString mode = QStringLiteral("auto"); // terminal/cardReturnMode
    // The permission answer: keep, return, denied, 403 OPEN, late, silent, stopped; or the rear report refused.
    QString bus = QStringLiteral("keep");
    QString driver = QStringLiteral("instantly"); // takes a card in the mouth: "instantly" or "never"
    QString cameras = QStringLiteral("normal"); // "normal", "offline", "silent"
    QString setup; // control commands before the passage
    bool unreadable = false; // the driver's card cannot be read
    QString twist; // what else happens on the way
    QString transaction; // the type the card back office receives; "" for none
    QString error; // its error text
    QString place; // where the passage's card ends
    bool written = false; // the passage's usage record was written to the card
    QString extraPlace; // where a card that no passage takes ends; "" for none
    int box = 0;
    QString barrier; // the commands the controller took
    int state = Session::Idle; // the session's last state

private:
    template<class T, class V> Passage with(T Passage::*field, const V& value) const
    {
        Passage next = *this;
        next.*field = value;
        return next;
    }
};

} // namespace

Q_DECLARE_METATYPE(Passage)

class TestCollectEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void passage_data();
    void passage();
    void failedPassageReportedAfterRestart();
    void destroyedWhileReturning_data();
    void destroyedWhileReturning();
    void retiredWhileReturning_data();
    void retiredWhileReturning();
    void readingsAfterTheirPassage();
    void cardInPathAtStart_data();
    void cardInPathAtStart();
    void retiredWhileClearingThePath();
    void cardBeforeIdleWork();
    void lateAnswers_data();
    void lateAnswers();

private:
    // The back office, then the lane with the engine over its terminal; presets before the terminal is made. Without
    // withEngine the engine is left to the test (startEngine), or, with m_terminalEngines set, to the terminal, which
    // makes it through that factory once it is ready, as the lane runs.
    bool startLane(
        const QString& driver, const QVariantMap& presets, const Engine::Timing& engineTiming, bool withEngine = true);
    // A new engine over the terminal, started; true once it is Idle with the dispenser taking cards.
    bool startEngine(const Engine::Timing& engineTiming);
    // A truck with a card from the driver's hand goes through: the card kept, the barrier passed, the scan uploaded.
    bool serveTruck(int uploadsBefore);
    Terminal& terminal() const { return m_lane->terminal(); }
    Session& session() const { return *terminal().session(); }
    SimLane& lane() const { return m_lane->cards().lane(); }
    QString placeOf(const QString& uid) const { return m_lane->placeOf(uid); }
    bool pathEmpty() const
    {
        return lane().cardAt(SimLane::Reader).isEmpty() && lane().cardAt(SimLane::Mouth).isEmpty();
    }
    bool insert(const QString& uid) { return m_lane->insertCard(uid); }
    // Transactions in the local store, whatever their upload status.
    int storedTransactions() const;
    // The upload is the error report of that passage, its card refused by the bus ("Customs hold").
    static bool isRefusedReport(const QJsonObject& sent, const QString& passage, const QString& card);
    QList<QJsonObject> uploads() const { return m_backOffice->transactions(); }

    MqttBroker m_broker;
    TestCertificates m_certificates;
    std::unique_ptr<BackOfficeRig> m_backOffice;
    std::unique_ptr<LaneRig> m_lane;
    std::unique_ptr<CollectEngine> m_engine;
    Terminal::EngineFactory m_terminalEngines;
};

void TestCollectEngine::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
    QVERIFY2(m_certificates.create(), qPrintable(m_certificates.error()));
    m_certificates.trustInProcess();
}

void TestCollectEngine::init()
{
    m_backOffice = std::make_unique<BackOfficeRig>(
        m_broker, m_certificates, QStringList { QStringLiteral("card-bo"), QStringLiteral("esb") });
    QVERIFY(m_backOffice->startSim());
}

void TestCollectEngine::cleanup()
{
    m_terminalEngines = {};
    m_engine.reset();
    m_lane.reset();
    m_backOffice.reset();
}

bool TestCollectEngine::startLane(
    const QString& driver, const QVariantMap& presets, const Engine::Timing& engineTiming, bool withEngine)
{
    m_lane = std::make_unique<LaneRig>(m_broker);
    m_lane->set(QStringLiteral("model"), Terminal::ExitModel);
    m_lane->set(QStringLiteral("cartridge"), QStringLiteral("0"));
    m_lane->set(QStringLiteral("hand"), QStringLiteral("2"));
    m_lane->set(QStringLiteral("driver"), driver);
    if (m_terminalEngines)
        m_lane->setEngineFactory(m_terminalEngines);
    const QVariantMap settings = m_backOffice->laneSettings();
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        m_lane->preset(it.key(), it.value());
    m_lane->preset(QStringLiteral("terminal/collectTimeoutSec"),
        driver == QLatin1String("never") ? ShortCollectSec : LongCollectSec);
    // The readings of every camera that answers, however busy the machine: no row waits a camera out.
    m_lane->preset(QStringLiteral("cameras/responseTimeoutMsec"), CameraResponseMs);
    for (auto it = presets.cbegin(); it != presets.cend(); ++it)
        m_lane->preset(it.key(), it.value());
    if (!m_lane->start() || !m_lane->camerasReady()) {
        qWarning("The lane did not start");
        return false;
    }
    // Registered already: the uploads need no wait for the first heartbeat.
    terminal().database()->setParam(QStringLiteral("apiKey"), BackOfficeRig::ApiKey);
    manager::CardIssuer::Timing issuerTiming = terminal().cardIssuer()->timing();
    issuerTiming.secondMs = IssuerSecondMs;
    terminal().cardIssuer()->setTiming(issuerTiming);
    if (!waitUntil([this] { return terminal().type() == Terminal::ExitType; })) {
        qWarning("No exit lane");
        return false;
    }

    terminal().resetBoxCount();
    return !withEngine || startEngine(engineTiming);
}

bool TestCollectEngine::startEngine(const Engine::Timing& engineTiming)
{
    m_engine = std::make_unique<CollectEngine>(&terminal(), engineTiming);
    m_engine->start();
    // Idle with the dispenser taking cards.
    return waitUntil(
        [this] { return session().state() == Session::Idle && m_lane->simDispenser().isAcceptEnabled(); }, 20000);
}

bool TestCollectEngine::serveTruck(int uploadsBefore)
{
    const QStringList hand = lane().cardsIn(SimLane::Hand);
    if (hand.isEmpty())
        return false;
    const QString card = hand.first();
    if (!insert(card) || !waitUntil([this] { return session().state() == Session::Exit; }, 15000))
        return false;
    const QString passage = session().uuid();
    if (!m_lane->passBarrier())
        return false;
    if (!waitUntil(
            [&] {
                return session().state() == Session::Idle && session().uuid() != passage
                    && terminal().database()->transCount(QStringLiteral("OK")) == uploadsBefore + 1;
            },
            20000))
        return false;
    const QJsonObject sent = uploads().last();
    return sent.value("type").toString() == QLatin1String("SCAN") && sent.value("transactionUid").toString() == passage
        && sent.value("cardUid").toString() == card && placeOf(card) == QLatin1String("box");
}

int TestCollectEngine::storedTransactions() const
{
    Backend::Database& database = *terminal().database();
    return database.transCount(QStringLiteral("PENDING")) + database.transCount(QStringLiteral("OK"))
        + database.transCount(QStringLiteral("FAILED"));
}

bool TestCollectEngine::isRefusedReport(const QJsonObject& sent, const QString& passage, const QString& card)
{
    const QStringList differences = BackOfficeRig::differences(
        sent, { QStringLiteral("ERROR_REPORT"), passage, card, LaneRig::DeviceId, QStringLiteral("Customs hold") });
    if (!differences.isEmpty())
        qWarning().noquote() << differences.join(QLatin1Char('\n'));
    return differences.isEmpty();
}

// --- Passages ------------------------------------------------------------------------------------------------------

void TestCollectEngine::passage_data()
{
    QTest::addColumn<Passage>("passage");

    const QString scan = QStringLiteral("SCAN");
    const QString report = QStringLiteral("ERROR_REPORT");
    const QString failNextWrite
        = QStringLiteral(R"({"cmd":"failNext","service":"barrier","method":"write","code":4,"text":"device failure"})");

    // The main roads; the card goes back or into the box as the mode and the bus's flag say.
    QTest::newRow("truck first, card kept") << Passage().truckFirst().sends(scan).cardEndsIn("box").boxHolds(1).opens();
    QTest::newRow("card first, card kept") << Passage().sends(scan).cardEndsIn("box").boxHolds(1).opens();
    QTest::newRow("truck first, card returned")
        << Passage().truckFirst().busAnswers("return").sends(scan).cardEndsIn("hand").cardWritten().opens();
    QTest::newRow("card first, card returned")
        << Passage().busAnswers("return").sends(scan).cardEndsIn("hand").cardWritten().opens();
    QTest::newRow("mode empty, bus keeps")
        << Passage().returnMode("").sends(scan).cardEndsIn("box").boxHolds(1).opens();
    QTest::newRow("mode esb, bus returns")
        << Passage().returnMode("esb").busAnswers("return").sends(scan).cardEndsIn("hand").cardWritten().opens();
    QTest::newRow("mode true, bus keeps")
        << Passage().returnMode("true").sends(scan).cardEndsIn("hand").cardWritten().opens();
    QTest::newRow("mode false, bus returns")
        << Passage().returnMode("false").busAnswers("return").sends(scan).cardEndsIn("box").boxHolds(1).opens();
    // Letter case counts: an invalid mode, and the bus decides.
    QTest::newRow("mode True, bus keeps")
        << Passage().returnMode("True").sends(scan).cardEndsIn("box").boxHolds(1).opens();
    // No bus: no report, no question, and no flag to return the card by.
    QTest::newRow("bus stopped, mode auto")
        << Passage().busAnswers("stopped").sends(scan).cardEndsIn("box").boxHolds(1).opens();
    QTest::newRow("bus stopped, mode true")
        << Passage().returnMode("true").busAnswers("stopped").sends(scan).cardEndsIn("hand").cardWritten().opens();

    // Failures at each step.
    QTest::newRow("card unreadable, lane idle")
        << Passage().cardUnreadable().sends(report, "Invalid card").cardEndsIn("hand");
    // The truck stays on the loop: the next passage begins and waits for a card.
    QTest::newRow("card unreadable, truck waiting") << Passage()
                                                           .truckFirst()
                                                           .cardUnreadable()
                                                           .sends(report, "Invalid card")
                                                           .cardEndsIn("hand")
                                                           .sessionEndsIn(Session::WaitUser);
    QTest::newRow("bus denies") << Passage().busAnswers("denied").sends(report, "Customs hold").cardEndsIn("hand");
    QTest::newRow("bus refuses with 403 OPEN")
        << Passage().busAnswers("403 OPEN").sends(report, "Communication error").cardEndsIn("hand");
    QTest::newRow("bus late") << Passage().busAnswers("late").sends(report, "Communication error").cardEndsIn("hand");
    QTest::newRow("bus silent")
        << Passage().busAnswers("silent").sends(report, "Communication error").cardEndsIn("hand");
    // Presented at the collection, then once more on the error: a card left twice goes into the box.
    QTest::newRow("card not taken back") << Passage()
                                                .busAnswers("return")
                                                .driverLeavesCards()
                                                .sends(report, "Card not collected")
                                                .cardEndsIn("box")
                                                .cardWritten()
                                                .boxHolds(1);
    QTest::newRow("card not taken back on an error") << Passage()
                                                            .busAnswers("denied")
                                                            .driverLeavesCards()
                                                            .sends(report, "Customs hold")
                                                            .cardEndsIn("box")
                                                            .boxHolds(1);
    QTest::newRow("card not written") << Passage()
                                             .busAnswers("return")
                                             .beforehand(
                                                 R"({"cmd":"cardFaults","uid":"%card","faults":["writeFails"]})")
                                             .sends(report, "Write card failed : ")
                                             .cardEndsIn("hand");
    // The open command is refused once and sent again.
    QTest::newRow("barrier refusing, then accepting")
        << Passage().truckFirst().beforehand(failNextWrite).sends(scan).cardEndsIn("box").boxHolds(1).opens();
    // No readings: the report goes without them, and the bus is still asked.
    // A refused rear report is only logged: the bus is still asked.
    QTest::newRow("rear report refused")
        << Passage().busAnswers("report refused").sends(scan).cardEndsIn("box").boxHolds(1).opens();
    QTest::newRow("cameras offline")
        << Passage().truckFirst().camerasAre("offline").sends(scan).cardEndsIn("box").boxHolds(1).opens();

    // Cards that no passage takes, and a truck that leaves its card behind.
    QTest::newRow("valid card in Exit") << Passage()
                                               .meanwhile("valid card in Exit")
                                               .sends(scan)
                                               .cardEndsIn("box")
                                               .otherCardEndsIn("hand")
                                               .boxHolds(1)
                                               .opens();
    QTest::newRow("unreadable card in PostExit") << Passage()
                                                        .meanwhile("unreadable card in PostExit")
                                                        .sends(scan)
                                                        .cardEndsIn("box")
                                                        .otherCardEndsIn("hand")
                                                        .boxHolds(1)
                                                        .opens()
                                                        .sessionEndsIn(Session::PostExit);
    QTest::newRow("card again in Error") << Passage()
                                                .busAnswers("denied")
                                                .meanwhile("card again in Error")
                                                .sends(report, "Customs hold")
                                                .cardEndsIn("hand")
                                                .otherCardEndsIn("hand")
                                                .sessionEndsIn(Session::Error);
    QTest::newRow("truck leaves with its card inside")
        << Passage().camerasAre("silent").meanwhile("truck leaves in DataCollect").cardEndsIn("hand");
    QTest::newRow("truck leaves, card left behind") << Passage()
                                                           .driverLeavesCards()
                                                           .camerasAre("silent")
                                                           .meanwhile("truck leaves in DataCollect")
                                                           .cardEndsIn("box")
                                                           .boxHolds(1);
    QTest::newRow("truck leaves before the card")
        << Passage().truckFirst().meanwhile("truck leaves in WaitUser").cardEndsIn("hand");
    // The card devices' service restarts while the lane asks for the card: it comes back with acceptance off.
    QTest::newRow("dispenser restarts before the card") << Passage()
                                                               .truckFirst()
                                                               .meanwhile("dispenser restarts in WaitUser")
                                                               .sends(scan)
                                                               .cardEndsIn("box")
                                                               .boxHolds(1)
                                                               .opens();
}

void TestCollectEngine::passage()
{
    QFETCH(Passage, passage);
    const QString& road = passage.road;
    const QString& mode = passage.mode;
    const QString& bus = passage.bus;
    const QString& driver = passage.driver;
    const QString& cameras = passage.cameras;
    const QString& setup = passage.setup;
    const bool unreadable = passage.unreadable;
    const QString& twist = passage.twist;
    const QString& transaction = passage.transaction;
    const QString& error = passage.error;
    const QString& place = passage.place;
    const bool written = passage.written;
    const QString& extraPlace = passage.extraPlace;
    const int box = passage.box;
    const QString& barrier = passage.barrier;
    const int state = passage.state;

    QVariantMap presets { { QStringLiteral("terminal/cardReturnMode"), mode } };
    const bool busFails = bus == QLatin1String("late") || bus == QLatin1String("silent");
    if (busFails)
        presets.insert(QStringLiteral("esb/responseTimeoutMsec"), 300);
    if (cameras == QLatin1String("silent")) {
        // Triggers answered, readings never pushed: the passage stays in DataCollect for a minute and more.
        presets.insert(QStringLiteral("cameras/responseTimeoutMsec"), 30000);
    }
    const bool hold
        = twist == QLatin1String("unreadable card in PostExit") || twist == QLatin1String("card again in Error");
    QVERIFY(startLane(driver, presets, timing(hold)));
    SimEsb& esb = m_backOffice->esb();
    if (bus == QLatin1String("return")) {
        esb.setPermission({ { "code", "OPEN" }, { "descr", "Exit granted" }, { "cardReturn", true } });
    } else if (bus == QLatin1String("denied")) {
        esb.setPermission({ { "code", "DENIED" }, { "descr", "Customs hold" }, { "cardReturn", false } });
    } else if (bus == QLatin1String("403 OPEN")) {
        SimRestPeer::Answer answer;
        answer.kind = SimRestPeer::Answer::Status;
        answer.status = 403;
        answer.body = QByteArray(R"({"code":"OPEN","descr":"Exit granted","cardReturn":false})");
        QVERIFY(esb.answerNext(SimEsb::Permission, answer));
    } else if (bus == QLatin1String("late")) {
        SimRestPeer::Answer answer;
        answer.delayMs = 1500;
        QVERIFY(esb.answerNext(SimEsb::Permission, answer));
    } else if (bus == QLatin1String("report refused")) {
        SimRestPeer::Answer answer;
        answer.kind = SimRestPeer::Answer::Status;
        answer.status = 500;
        QVERIFY(esb.answerNext(SimEsb::AlprBack, answer));
    } else if (bus == QLatin1String("silent")) {
        SimRestPeer::Answer answer;
        answer.kind = SimRestPeer::Answer::None;
        QVERIFY(esb.answerNext(SimEsb::Permission, answer));
    } else if (bus == QLatin1String("stopped")) {
        m_lane->config().set(QStringLiteral("esb/url"), QString());
        QVERIFY(waitUntil([this] { return terminal().esb()->state() == Backend::ESB::Stopped; }));
    }
    for (SimCamera* camera : m_lane->simCameras().cameras()) {
        if (cameras == QLatin1String("offline"))
            camera->setMode(SimCamera::Mode::Offline);
        else if (cameras == QLatin1String("silent"))
            camera->setMode(SimCamera::Mode::NoPush);
    }

    const QStringList hand = lane().cardsIn(SimLane::Hand);
    QCOMPARE(hand.size(), 2);
    const QString card = hand.first();
    const QString other = hand.last();
    const int recordsBefore = lane().card(card).usageLog().size();
    if (unreadable)
        QVERIFY(m_lane->run(QStringLiteral(R"({"cmd":"cardFaults","uid":"%1","faults":["unreadable"]})").arg(card)));
    if (!setup.isEmpty())
        QVERIFY(m_lane->run(QString(setup).replace(QStringLiteral("%card"), card)));
    // The passage as the session held it when it closed.
    QSignalSpy finished(m_engine.get(), &Engine::sessionFinished);
    QString closedUuid;
    QString closedError;
    connect(m_engine.get(), &Engine::sessionFinished, this, [&] {
        if (!closedUuid.isEmpty())
            return;
        closedUuid = session().uuid();
        closedError = session().error();
    });
    LogCapture log;

    // The truck and the card.
    if (road == QLatin1String("truck first")) {
        QVERIFY(m_lane->drive(LoopPin, 1));
        QVERIFY(waitUntil([this] { return session().state() == Session::WaitUser; }, 15000));
        if (twist == QLatin1String("truck leaves in WaitUser")) {
            QVERIFY(m_lane->drive(LoopPin, 0));
        } else {
            if (twist == QLatin1String("dispenser restarts in WaitUser")) {
                const manager::Dispenser& dispenser = *terminal().dispenser();
                SimDispenser& simDispenser = m_lane->simDispenser();
                simDispenser.stop();
                QVERIFY(waitUntil([&] { return !dispenser.active(); }));
                QVERIFY(simDispenser.restart());
                QVERIFY(waitUntil([&] { return dispenser.active() && simDispenser.isAcceptEnabled(); }));
                QCOMPARE(session().state(), Session::WaitUser);
            }
            QVERIFY(insert(card));
        }
    } else {
        QVERIFY(insert(card));
        if (twist == QLatin1String("truck leaves in DataCollect")) {
            // It comes onto the loop while the cameras read, and leaves again.
            QVERIFY(waitUntil([this] { return session().state() == Session::DataCollect; }));
            QVERIFY(m_lane->drive(LoopPin, 1));
            QVERIFY(m_lane->drive(LoopPin, 0));
        }
    }

    // The barrier, for a passage that gets there: the truck drives out, the boom comes down behind it.
    SimBarrier& controller = m_lane->controller();
    if (!barrier.isEmpty()) {
        QVERIFY(
            waitUntil([&] { return session().state() == Session::Exit && !controller.commands().isEmpty(); }, 15000));
        if (twist == QLatin1String("valid card in Exit")) {
            QVERIFY(waitUntil([this] { return pathEmpty(); }));
            QVERIFY(insert(other));
            QVERIFY(waitUntil([&] { return placeOf(other) == extraPlace && pathEmpty(); }, 15000));
            QCOMPARE(session().state(), Session::Exit);
        }
        if (road == QLatin1String("truck first"))
            QVERIFY(m_lane->drive(LoopPin, 0));
        QVERIFY(m_lane->passBarrier());
        if (twist == QLatin1String("unreadable card in PostExit")) {
            QVERIFY(waitUntil([&] { return session().state() == Session::PostExit && pathEmpty(); }));
            QVERIFY(
                m_lane->run(QStringLiteral(R"({"cmd":"cardFaults","uid":"%1","faults":["unreadable"]})").arg(other)));
            QVERIFY(insert(other));
            QVERIFY(waitUntil([&] { return placeOf(other) == extraPlace && pathEmpty(); }, 15000));
        }
    }
    if (twist == QLatin1String("card again in Error")) {
        // The card comes back, and the driver puts it in again while the lane still shows the error.
        QVERIFY(waitUntil([&] { return finished.size() == 1 && placeOf(card) == QLatin1String("hand"); }, 15000));
        QVERIFY(insert(card));
        QVERIFY(waitUntil([&] { return placeOf(card) == extraPlace && pathEmpty(); }, 15000));
    }

    // The end: the session where it stays, the card where it goes, the transaction taken by the back office.
    QVERIFY(waitUntil(
        [&] {
            const bool uploaded = transaction.isEmpty() || terminal().database()->transCount(QStringLiteral("OK")) == 1;
            return session().state() == state && placeOf(card) == place && pathEmpty() && uploaded
                && (!transaction.isEmpty() || finished.isEmpty());
        },
        20000));
    QVERIFY(m_lane->fence());
    QVERIFY(m_backOffice->fence());

    const QList<QJsonObject> received = uploads();
    if (transaction.isEmpty()) {
        QCOMPARE(storedTransactions(), 0);
        QVERIFY(received.isEmpty());
        QVERIFY(finished.isEmpty());
    } else {
        QCOMPARE(storedTransactions(), 1);
        QCOMPARE(received.size(), 1);
        const QJsonObject sent = received.first();
        QVERIFY2(error.isEmpty() ? closedError.isEmpty() : closedError.startsWith(error), qPrintable(closedError));
        const QStringList differences = BackOfficeRig::differences(
            sent, { transaction, closedUuid, unreadable ? QString() : card, LaneRig::DeviceId, closedError });
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
        if (transaction == QLatin1String("SCAN"))
            QVERIFY(sent.value("errorDetails").isNull());
        else
            QCOMPARE(sent.value("errorDetails").toString(), closedError);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toBool(), transaction == QLatin1String("SCAN"));
    }
    QCOMPARE(placeOf(card), place);
    if (!extraPlace.isEmpty() && other != card)
        QCOMPARE(placeOf(other), extraPlace);
    QCOMPARE(terminal().storageBox()->count(), box);
    QCOMPARE(lane().cardsIn(SimLane::Box).size(), box);
    QCOMPARE(m_lane->barrierCommands(), barrier);
    QCOMPARE(int(session().state()), state);

    // The usage record goes onto a returned card only.
    const QJsonArray records = lane().card(card).usageLog();
    QCOMPARE(records.size(), recordsBefore + (written ? 1 : 0));
    if (written) {
        const QJsonObject record = records.last().toObject();
        QCOMPARE(record.value("type").toString(), QStringLiteral("entry"));
        QCOMPARE(record.value("deviceId").toString(), LaneRig::DeviceId);
    }

    // What the bus was told.
    const int reports = esb.count(SimEsb::AlprBack);
    const int questions = esb.count(SimEsb::Permission);
    const bool asked
        = !unreadable && bus != QLatin1String("stopped") && !twist.startsWith(QLatin1String("truck leaves"));
    QCOMPARE(questions, asked ? 1 : 0);
    QCOMPARE(reports, asked ? 1 : 0);
    if (asked) {
        // The rear plate camera's reading and the last container camera's code, with the card and the terminal.
        const QJsonObject sent = esb.exchanges(SimEsb::AlprBack).first().json.toObject();
        SimCameras& simCameras = m_lane->simCameras();
        const bool read = cameras == QLatin1String("normal");
        QCOMPARE(sent.value("cardId").toString(), card);
        QCOMPARE(sent.value("cardReaderId").toString(), LaneRig::DeviceId);
        QCOMPARE(sent.value("backPlateNumber").toString(),
            read ? simCameras.camera(QStringLiteral("alpr2"))->value() : QString());
        QCOMPARE(sent.value("containerISOCode").toString(),
            read ? simCameras.camera(QStringLiteral("ccr2"))->value() : QString());
        QCOMPARE(sent.value("backAlprId").isNull(), !read);
        QCOMPARE(sent.value("sideCcr1").isNull(), !read);
        QCOMPARE(sent.value("sideCcr2").isNull(), !read);
        QCOMPARE(sent.value("backImages").toArray().isEmpty(), !read);
        QCOMPARE(sent.value("containerImages").toArray().isEmpty(), !read);
        const QJsonObject asking = esb.exchanges(SimEsb::Permission).first().json.toObject();
        QCOMPARE(asking.value("cardId").toString(), card);
        QCOMPARE(asking.value("cardReaderId").toString(), LaneRig::DeviceId);
    }
    if (bus == QLatin1String("report refused"))
        QCOMPARE(log.texts(Prefix + QStringLiteral("ERROR: Data send failed : ")).size(), 1);
    if (mode == QLatin1String("True"))
        QVERIFY(log.texts(Prefix + QStringLiteral("WARN: Invalid configuration cardReturnMode : True")).size() == 1);
    const QStringList retries
        = log.texts(Prefix + QStringLiteral("ERROR: Failed to send Barrier open command. Retrying in 50 msec"));
    QCOMPARE(retries.size(), setup.contains(QLatin1String("barrier")) ? 1 : 0);
}

// --- A failed passage's report ---------------------------------------------------------------------------------------

// The engine is stopped and started again while the card of a failed passage is still out: once the driver takes
// it, the report names that passage with its card and error, and the session's new passage is left alone.
void TestCollectEngine::failedPassageReportedAfterRestart()
{
    QVERIFY(startLane(
        QStringLiteral("never"), { { QStringLiteral("terminal/collectTimeoutSec"), LongCollectSec } }, timing(false)));
    m_backOffice->esb().setPermission({ { "code", "DENIED" }, { "descr", "Customs hold" }, { "cardReturn", false } });
    const QString card = lane().cardsIn(SimLane::Hand).first();
    QSignalSpy finished(m_engine.get(), &Engine::sessionFinished);
    LogCapture log;

    QVERIFY(insert(card));
    QVERIFY(waitUntil([&] { return placeOf(card) == QLatin1String("mouth"); }, 15000));
    QCOMPARE(session().state(), Session::Error);
    const QString failed = session().uuid();
    m_engine->stop();
    m_engine->start();
    QVERIFY(waitUntil([&] { return session().state() == Session::Idle && session().uuid() != failed; }));
    const QString next = session().uuid();

    QVERIFY(m_lane->simDispenser().takeCard());
    QVERIFY(waitUntil([&] { return terminal().database()->transCount(QStringLiteral("OK")) == 1; }, 15000));
    QVERIFY(m_lane->fence());
    QVERIFY(m_backOffice->fence());

    const QList<QJsonObject> received = uploads();
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.first().value("type").toString(), QStringLiteral("ERROR_REPORT"));
    QCOMPARE(received.first().value("transactionUid").toString(), failed);
    QCOMPARE(received.first().value("vorezDbRecordId").toString(), failed);
    QCOMPARE(received.first().value("cardUid").toString(), card);
    QCOMPARE(received.first().value("errorDetails").toString(), QStringLiteral("Customs hold"));
    QCOMPARE(storedTransactions(), 1);
    // The new passage is neither closed nor moved.
    QVERIFY(finished.isEmpty());
    QCOMPARE(session().state(), Session::Idle);
    QCOMPARE(session().uuid(), next);
    QVERIFY(session().error().isEmpty());
    QVERIFY(!session().end().isValid());
    QCOMPARE(placeOf(card), QStringLiteral("hand"));
    QCOMPARE(
        log.texts(Prefix + QStringLiteral("WARN: Reporting a failed passage after the session moved on : ") + failed)
            .size(),
        1);
}

// --- An engine that goes while it hands a card back ---------------------------------------------------------------

// Destroyed (the program ends with it): nothing of it runs any more.
void TestCollectEngine::destroyedWhileReturning_data()
{
    QTest::addColumn<QString>("when"); // "delay", "presentation"
    QTest::addColumn<QString>("driver"); // during the presentation
    QTest::addColumn<QString>("left"); // where the card is when the engine has gone
    QTest::addColumn<QString>("place"); // where the card ends once the next engine runs

    // The card is not even presented: the next engine hands it back, and keeps it when it is left.
    QTest::newRow("during the delay") << "delay"
                                      << "never"
                                      << "reader"
                                      << "box";
    QTest::newRow("presented, then taken") << "presentation"
                                           << "take"
                                           << "hand"
                                           << "hand";
    // Drawn back in by the issuer; the next engine finds it there.
    QTest::newRow("presented, then left") << "presentation"
                                          << "never"
                                          << "reader"
                                          << "box";
}

void TestCollectEngine::destroyedWhileReturning()
{
    QFETCH(QString, when);
    QFETCH(QString, driver);
    QFETCH(QString, left);
    QFETCH(QString, place);

    Engine::Timing engineTiming = timing(false);
    const int delayMs = 300;
    if (when == QLatin1String("delay"))
        engineTiming.cardReturnMs = delayMs;
    QVERIFY(startLane(QStringLiteral("never"),
        { { QStringLiteral("terminal/collectTimeoutSec"),
            driver == QLatin1String("take") ? LongCollectSec : ShortCollectSec } },
        engineTiming));
    m_backOffice->esb().setPermission({ { "code", "DENIED" }, { "descr", "Customs hold" }, { "cardReturn", false } });
    const QString card = lane().cardsIn(SimLane::Hand).first();
    LogCapture log;

    // The engine goes at a moment of the lane's own, whatever the machine's speed: right after it entered Error and
    // started the delay (queued behind the engine's own handling of that change), or as the issuer has the card in
    // the mouth, before the driver's time to take it has run on.
    QMetaObject::Connection drop;
    QString failed; // the passage, as the engine goes
    if (when == QLatin1String("delay")) {
        drop = connect(
            &session(), &Session::stateChanged, this,
            [this, &failed](Session::State, Session::State curr) {
                if (curr != Session::Error)
                    return;
                failed = session().uuid();
                m_engine.reset();
            },
            Qt::QueuedConnection);
    } else {
        drop = connect(terminal().cardIssuer(), &manager::CardIssuer::cardEjected, this, [this, &failed] {
            failed = session().uuid();
            m_engine.reset();
        });
    }
    QVERIFY(insert(card));
    QVERIFY(waitUntil([this] { return !m_engine; }, 15000));
    disconnect(drop);
    if (when == QLatin1String("delay")) {
        QCOMPARE(log.texts(Prefix + QStringLiteral("State changed : (4)Permission -> (9)Error")).size(), 1);
        // The delay passes with nothing bound to the engine left to run: a timer of twice its length started after
        // it fires after it would have.
        bool passed = false;
        QTimer::singleShot(2 * delayMs, this, [&passed] { passed = true; });
        QVERIFY(waitUntil([&passed] { return passed; }));
    } else {
        QVERIFY(waitUntil([&] { return placeOf(card) == QLatin1String("mouth"); }, 15000));
        if (driver == QLatin1String("take"))
            QVERIFY(m_lane->simDispenser().takeCard());
        QVERIFY(waitUntil([&] { return placeOf(card) == left; }, 15000));
        QVERIFY(waitUntil([&] {
            return !log.texts(Prefix + QStringLiteral("Card collected by user")).isEmpty()
                || !log.texts(Prefix + QStringLiteral("ERROR: Card not collected by user.")).isEmpty();
        }));
    }
    // The failed passage is reported as its engine goes, once.
    QVERIFY(waitUntil([&] { return terminal().database()->transCount(QStringLiteral("OK")) == 1; }, 15000));
    QVERIFY(m_lane->fence());
    QVERIFY(m_backOffice->fence());
    QCOMPARE(placeOf(card), left);
    QCOMPARE(terminal().storageBox()->count(), 0);
    QCOMPARE(storedTransactions(), 1);
    QVERIFY(isRefusedReport(uploads().first(), failed, card));

    // The lane's next engine finds what was left in the path.
    QVERIFY(startEngine(timing(false)));
    QVERIFY(waitUntil([&] { return placeOf(card) == place && pathEmpty(); }, 15000));
    QVERIFY(m_lane->fence());
    QCOMPARE(terminal().storageBox()->count(), place == QLatin1String("box") ? 1 : 0);
    QCOMPARE(session().state(), Session::Idle);
    QCOMPARE(storedTransactions(), 1);
}

// Let go by the terminal as the dispenser reports the entry model: the engine finishes its passage first, the card
// in one place (back in the driver's hand, or kept in the box and counted once), the failure reported once.
void TestCollectEngine::retiredWhileReturning_data()
{
    QTest::addColumn<bool>("taken"); // the driver takes the card presented; else it is left

    QTest::newRow("presented, then taken") << true;
    QTest::newRow("before it is presented, then left") << false;
}

void TestCollectEngine::retiredWhileReturning()
{
    QFETCH(bool, taken);

    // The engine the terminal makes for its exit type; for the entry type none, so that nothing but the engine let
    // go touches the card path. A card left is held back for a while first: the model change comes before it.
    Engine::Timing engineTiming = timing(false);
    if (!taken)
        engineTiming.cardReturnMs = 1000;
    m_terminalEngines = [engineTiming](Terminal* owner, const QString& type) -> QSharedPointer<Engine> {
        if (type != Terminal::ExitType)
            return {};
        return QSharedPointer<Engine>(new CollectEngine(owner, engineTiming));
    };
    QVERIFY(startLane(QStringLiteral("never"),
        { { QStringLiteral("terminal/collectTimeoutSec"), taken ? LongCollectSec : ShortCollectSec } }, engineTiming,
        false));
    QVERIFY(waitUntil(
        [this] {
            return terminal().engine() && session().state() == Session::Idle
                && m_lane->simDispenser().isAcceptEnabled();
        },
        20000));
    const QPointer<Engine> first = terminal().engine();
    QSignalSpy retired(first.data(), &Engine::retired);
    m_backOffice->esb().setPermission({ { "code", "DENIED" }, { "descr", "Customs hold" }, { "cardReturn", false } });
    const QString card = lane().cardsIn(SimLane::Hand).first();
    QSignalSpy finished(&terminal(), &Terminal::sessionFinished);

    // The dispenser reports the other model as the card is in the mouth, or as the passage has failed and its card
    // waits to be handed back. The engine is let go at once; it goes only once the card has come to rest.
    QString failed;
    bool reportedAtRelease = true;
    QMetaObject::Connection change;
    const auto changeModel = [this, &failed] {
        failed = session().uuid();
        m_lane->simDispenser().setModel(Terminal::EntryModel);
    };
    if (taken) {
        change = connect(terminal().cardIssuer(), &manager::CardIssuer::cardEjected, this, changeModel);
    } else {
        change = connect(
            &session(), &Session::stateChanged, this,
            [changeModel](Session::State, Session::State curr) {
                if (curr == Session::Error)
                    changeModel();
            },
            Qt::QueuedConnection);
    }
    const QMetaObject::Connection release = connect(&terminal(), &Terminal::typeChanged, this,
        [this, &reportedAtRelease] { reportedAtRelease = storedTransactions() > 0; });
    QVERIFY(insert(card));
    QVERIFY(waitUntil([this] { return terminal().type() == Terminal::EntryType; }, 15000));
    disconnect(change);
    disconnect(release);
    QVERIFY(!terminal().engine());
    QVERIFY(!reportedAtRelease);
    if (taken) {
        QCOMPARE(placeOf(card), QStringLiteral("mouth"));
        QVERIFY(m_lane->simDispenser().takeCard());
    }

    // The engine goes once its passage is closed and reported, and the card is at rest.
    QVERIFY(waitUntil([&] { return first.isNull(); }, 15000));
    QCOMPARE(retired.count(), 1);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toBool(), false);
    QVERIFY(waitUntil([&] { return terminal().database()->transCount(QStringLiteral("OK")) == 1; }, 15000));
    QVERIFY(m_lane->fence());
    QVERIFY(m_backOffice->fence());
    const QString place = taken ? QStringLiteral("hand") : QStringLiteral("box");
    QCOMPARE(placeOf(card), place);
    QVERIFY(pathEmpty());
    QCOMPARE(terminal().storageBox()->count(), taken ? 0 : 1);
    QCOMPARE(storedTransactions(), 1);
    QVERIFY(isRefusedReport(uploads().first(), failed, card));
    QVERIFY2(lane().invariantViolations().isEmpty(), qPrintable(lane().invariantViolations().join('\n')));
}

// --- A card in the path when the engine starts ----------------------------------------------------------------------

void TestCollectEngine::cardInPathAtStart_data()
{
    QTest::addColumn<QString>("where"); // where the card is found: "reader", "mouth"
    QTest::addColumn<QString>("driver"); // "instantly" (on an eject), "take" (from the mouth as it is), "never"
    QTest::addColumn<QString>("place"); // where it ends
    // The card devices' service restarts while the card waits in the mouth for the driver ("take" only).
    QTest::addColumn<bool>("restarts");

    QTest::newRow("at the reader, taken back") << "reader"
                                               << "instantly"
                                               << "hand" << false;
    QTest::newRow("at the reader, left") << "reader"
                                         << "never"
                                         << "box" << false;
    QTest::newRow("in the mouth, taken back") << "mouth"
                                              << "take"
                                              << "hand" << false;
    QTest::newRow("in the mouth, left") << "mouth"
                                        << "never"
                                        << "box" << false;
    QTest::newRow("in the mouth, dispenser restarts, taken back") << "mouth"
                                                                  << "take"
                                                                  << "hand" << true;
}

// A card left inside while no engine ran (the program ended with it there, or the dispenser drew it in meanwhile)
// goes back to the driver or into the box, counted, and the lane then serves the next truck.
void TestCollectEngine::cardInPathAtStart()
{
    QFETCH(QString, where);
    QFETCH(QString, driver);
    QFETCH(QString, place);
    QFETCH(bool, restarts);

    const bool taken = driver != QLatin1String("never");
    QVERIFY(startLane(driver == QLatin1String("take") ? QStringLiteral("never") : driver,
        { { QStringLiteral("terminal/collectTimeoutSec"), taken ? LongCollectSec : ShortCollectSec } }, timing(false),
        false));
    const SimLane::Place at = SimLane::placeFromName(where);
    QVERIFY(m_lane->run(QStringLiteral(R"({"cmd":"addCard","place":"%1"})").arg(where)));
    const QString card = lane().cardAt(at);
    QVERIFY(!card.isEmpty());
    QVERIFY(waitUntil([&] {
        const manager::Dispenser& dispenser = *terminal().dispenser();
        return where == QLatin1String("reader") ? dispenser.cardInRfid() : dispenser.cardInMouth();
    }));
    LogCapture log;

    m_engine = std::make_unique<CollectEngine>(&terminal(), timing(false));
    m_engine->start();
    if (driver == QLatin1String("take")) {
        QVERIFY(waitUntil([&] { return !log.texts(Prefix + QStringLiteral("WARN: Returning card")).isEmpty(); }));
        if (restarts) {
            // Back with acceptance off, as a restarted service is: the clearing, which turned it off on purpose,
            // keeps it so while the card is in the path.
            const manager::Dispenser& dispenser = *terminal().dispenser();
            SimDispenser& simDispenser = m_lane->simDispenser();
            simDispenser.stop();
            QVERIFY(waitUntil([&] { return !dispenser.active(); }));
            QVERIFY(simDispenser.restart());
            QVERIFY(waitUntil([&] { return dispenser.active(); }));
            // A request of the terminal's own after the return (one the service does not carry out) is answered
            // only after whatever the engine asked for on the return.
            const QDeferred<manager::Dispenser::Result> fence = terminal().dispenser()->collect();
            QVERIFY(waitUntil([&] { return !fence.isPending(); }));
            QVERIFY(!simDispenser.isAcceptEnabled());
            QCOMPARE(lane().cardAt(at), card);
        }
        QVERIFY(m_lane->simDispenser().takeCard());
    }
    QVERIFY(waitUntil(
        [&] {
            return placeOf(card) == place && pathEmpty() && session().state() == Session::Idle
                && m_lane->simDispenser().isAcceptEnabled();
        },
        20000));
    QVERIFY(m_lane->fence());
    const int box = place == QLatin1String("box") ? 1 : 0;
    QCOMPARE(terminal().storageBox()->count(), box);
    QCOMPARE(log.texts(Prefix + QStringLiteral("WARN: Keeping card in storage box : ") + card).size(), box);
    QCOMPARE(storedTransactions(), 0);

    // The next truck is served.
    QVERIFY(serveTruck(0));
    QCOMPARE(terminal().storageBox()->count(), box + 1);
}

// Let go by the terminal while it hands back a card it found in the path at its start, which the driver never takes:
// the engine goes only once that card has come to rest in the storage box, not with it still in the mouth.
void TestCollectEngine::retiredWhileClearingThePath()
{
    QVERIFY(startLane(QStringLiteral("never"), { { QStringLiteral("terminal/collectTimeoutSec"), ShortCollectSec } },
        timing(false), false));
    QVERIFY(m_lane->run(QStringLiteral(R"({"cmd":"addCard","place":"reader"})")));
    const QString card = lane().cardAt(SimLane::Reader);
    QVERIFY(!card.isEmpty());
    QVERIFY(waitUntil([this] { return terminal().dispenser()->cardInRfid(); }));

    m_engine = std::make_unique<CollectEngine>(&terminal(), timing(false));
    CollectEngine* engine = m_engine.get();
    // Where the card is as the engine says it has finished.
    QString placeAtRetired;
    bool pathEmptyAtRetired = false;
    connect(engine, &Engine::retired, this, [&] {
        placeAtRetired = placeOf(card);
        pathEmptyAtRetired = pathEmpty();
    });
    // Let go as the card comes out to the mouth for the driver.
    const QMetaObject::Connection letGo
        = connect(terminal().cardIssuer(), &manager::CardIssuer::cardEjected, this, [engine] { engine->retire(); });
    LogCapture log;
    engine->start();
    QVERIFY(waitUntil([engine] { return engine->isRetired(); }, 20000));
    disconnect(letGo);
    QCOMPARE(log.texts(Prefix + QStringLiteral("WARN: Card left in the card path. Handing it back")).size(), 1);
    QCOMPARE(placeAtRetired, QStringLiteral("box"));
    QVERIFY(pathEmptyAtRetired);
    QVERIFY(!engine->isRunning());
    QCOMPARE(session().state(), Session::Stopped);
    QVERIFY(m_lane->fence());
    QCOMPARE(terminal().storageBox()->count(), 1);
    QCOMPARE(storedTransactions(), 0);
}

// A card is read the moment the lane becomes Idle, before Idle's work has run: the card belongs to the passage it
// starts, which goes on to permission with it.
void TestCollectEngine::cardBeforeIdleWork()
{
    QVERIFY(startLane(QStringLiteral("instantly"), {}, timing(false)));
    QVERIFY(m_lane->fence());
    const QString before = session().uuid();
    const QString uid = lane().cardsIn(SimLane::Hand).first();
    QSharedPointer<PRAXv1Card> card(new PRAXv1Card);
    card->setUid(uid);
    LogCapture log;

    // A passage the truck left: the lane goes back to Idle, and the issuer reports a card in the same pass.
    session().setState(Session::WaitUser);
    session().setState(Session::Idle);
    emit terminal().cardIssuer()->cardInserted(card);
    QCOMPARE(session().state(), Session::DataCollect);

    const QString permission = Prefix + QStringLiteral("State changed : (2)DataCollect -> (4)Permission");
    const QString waiting = Prefix + QStringLiteral("State changed : (2)DataCollect -> (3)WaitUser");
    QVERIFY(waitUntil([&] { return log.texts(permission).size() == 1 || log.texts(waiting).size() == 1; }, 15000));
    QCOMPARE(log.texts(permission).size(), 1);
    QVERIFY(session().uuid() != before);
    QCOMPARE(session().cardId(), uid);
}

// --- Answers that come after their passage --------------------------------------------------------------------------

void TestCollectEngine::lateAnswers_data()
{
    QTest::addColumn<QString>("step"); // whose answer comes late, as the engine's warning names it
    QTest::addColumn<QString>("mode"); // terminal/cardReturnMode
    QTest::addColumn<QString>("place"); // where the card ends

    // The card was the stopped passage's, still at the reader: the next passage hands it back.
    QTest::newRow("permission answer") << "permission answer"
                                       << "auto"
                                       << "hand";
    QTest::newRow("card write") << "card write"
                                << "true"
                                << "hand";
    QTest::newRow("card collection") << "card collection"
                                     << "auto"
                                     << "box";
}

// The engine is stopped and started again while an answer of its passage is on its way: the answer comes to the
// next passage's Idle and moves nothing, and the card ends in one place.
void TestCollectEngine::lateAnswers()
{
    QFETCH(QString, step);
    QFETCH(QString, mode);
    QFETCH(QString, place);

    QVERIFY(
        startLane(QStringLiteral("instantly"), { { QStringLiteral("terminal/cardReturnMode"), mode } }, timing(false)));
    // Well within each client's own time limit (5 s for the bus, 3 s for the reader), and ample for the restart.
    const int lateMs = step == QLatin1String("card write") ? 2500 : 3000;
    SimEsb& esb = m_backOffice->esb();
    if (step == QLatin1String("permission answer")) {
        SimRestPeer::Answer answer;
        answer.delayMs = lateMs;
        QVERIFY(esb.answerNext(SimEsb::Permission, answer));
    } else if (step == QLatin1String("card write")) {
        QVERIFY(m_lane->cards().reader().delayReplyNext(QStringLiteral("/card/write"), lateMs));
    } else {
        QVERIFY(m_lane->simDispenser().delayReplyNext(QStringLiteral("/dispose"), lateMs));
    }
    const QString card = lane().cardsIn(SimLane::Hand).first();
    LogCapture log;

    QVERIFY(insert(card));
    const QString passage = session().uuid();
    // The request is out; its answer is not.
    QVERIFY(waitUntil(
        [&] {
            if (step == QLatin1String("permission answer"))
                return esb.count(SimEsb::Permission) == 1;
            if (step == QLatin1String("card write"))
                return !m_lane->cards().reader().requests(QStringLiteral("/card/write")).isEmpty();
            return !m_lane->simDispenser().requests(QStringLiteral("/dispose")).isEmpty();
        },
        15000));
    m_engine->stop();
    m_engine->start();
    QVERIFY(waitUntil([&] { return session().state() == Session::Idle && session().uuid() != passage; }));
    const QString next = session().uuid();

    const QString ignored
        = Prefix + QStringLiteral("WARN: Ignoring %1 of an earlier passage in current state : ").arg(step);
    QVERIFY(waitUntil([&] { return log.texts(ignored).size() == 1; }, 15000));
    QVERIFY(waitUntil(
        [&] {
            return placeOf(card) == place && pathEmpty() && session().state() == Session::Idle
                && m_lane->simDispenser().isAcceptEnabled();
        },
        15000));
    QVERIFY(m_lane->fence());
    QVERIFY(m_backOffice->fence());
    QCOMPARE(session().uuid(), next);
    QVERIFY(session().cardId().isEmpty());
    QCOMPARE(storedTransactions(), 0);
    QCOMPARE(m_lane->barrierCommands(), QString());
    QCOMPARE(terminal().storageBox()->count(), place == QLatin1String("box") ? 1 : 0);
}

void TestCollectEngine::readingsAfterTheirPassage()
{
    QVERIFY(startLane(
        QStringLiteral("instantly"), { { QStringLiteral("cameras/responseTimeoutMsec"), 8000 } }, timing(false)));
    LogCapture log;

    // The first truck's readings come late; it leaves before they do, and the next truck arrives.
    const QList<SimCamera*> cameras = m_lane->simCameras().cameras();
    for (SimCamera* camera : cameras)
        camera->setMode(SimCamera::Mode::LatePush, 3000);
    QVERIFY(m_lane->drive(LoopPin, 1));
    QVERIFY(waitUntil([this] { return session().state() == Session::DataCollect; }));
    const QString first = session().uuid();
    QVERIFY(waitUntil([&cameras] {
        return std::all_of(cameras.cbegin(), cameras.cend(),
            [](const SimCamera* camera) { return camera->count(QStringLiteral("/trigger")) == 1; });
    }));
    for (SimCamera* camera : cameras) {
        camera->setMode(SimCamera::Mode::Normal);
        camera->setValue(camera->isPlate() ? QStringLiteral("LT9999") : QStringLiteral("TGHU9999996"));
    }
    QVERIFY(m_lane->drive(LoopPin, 0));
    QVERIFY(waitUntil([this, &first] { return session().state() == Session::Idle && session().uuid() != first; }));
    QVERIFY(m_lane->drive(LoopPin, 1));
    QVERIFY(waitUntil([this] { return session().state() == Session::WaitUser; }, 15000));
    const QString second = session().uuid();
    QVERIFY(second != first);

    // The first truck's readings, come at last, are not the second truck's.
    QVERIFY(waitUntil(
        [&cameras, &first] {
            return std::all_of(cameras.cbegin(), cameras.cend(), [&first](const SimCamera* camera) {
                const QList<SimCamera::Push> pushes = camera->pushes();
                return std::any_of(pushes.cbegin(), pushes.cend(),
                    [&first](const SimCamera::Push& push) { return push.triggerId == first && push.status != 0; });
            });
        },
        15000));
    QVERIFY(m_lane->fence());
    QCOMPARE(session().state(), Session::WaitUser);
    QCOMPARE(session().uuid(), second);
    QCOMPARE(session().readings().size(), cameras.size());
    QCOMPARE(session().alprReading(QStringLiteral("alpr2"))->plate(), QStringLiteral("LT9999"));
    for (const auto& reading : session().readings()) {
        if (reading->isPlate())
            QCOMPARE(reading->id(), second);
        else
            QCOMPARE(reading->containerCode(), QStringLiteral("TGHU9999996"));
    }
    QCOMPARE(log.texts(QStringLiteral("[CollectEngine] --- DATA COLLECTED")).size(), 1);
}

QTEST_GUILESS_MAIN(TestCollectEngine)
#include "tst_collectengine.moc"

#include "backend/CardBO.h"
#include "backend/Database.h"
#include "backend/Transaction.h"
#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "support/BackOfficeRig.h"
#include "support/HttpRoundTrip.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/Outcome.h"
#include "support/TerminalStub.h"
#include "support/TestCertificates.h"
#include "support/WaitUntil.h"
#include "terminal/Terminal.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

#include <sqlite3.h>

using Backend::CardBO;
using Backend::Database;
using Backend::Transaction;

namespace {

const QString kPrefix = QStringLiteral("[Backend::CardBO] ");
const QString kPerforming = QStringLiteral("[HttpClient] Performing");
const QString kFailed = kPrefix + QStringLiteral("ERROR: Operation failed");

// Intervals far apart, so that the interval a tick arms tells which it was, and long, so that no timer of the client
// fires while a test steps it.
constexpr int kFirstTickMs = 400000;
constexpr int kLongTickMs = 500000;
constexpr int kErrorTickMs = 300000;
constexpr int kSecondMs = 10000;
constexpr int kWaitMs = 20000;

QByteArray compact(const QJsonValue& value)
{
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

QJsonObject object(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

QJsonObject disabledBody()
{
    return QJsonObject { { QStringLiteral("errorCode"), QStringLiteral("DEVICE_DISABLED") } };
}

} // namespace

// The card back office's client against the simulated back office over HTTPS with the test PKI: the road from start
// to Online, what each tick does by state, the lost-communication window and a disabled terminal, the identity it
// needs, the URLs it builds, the heartbeat's body and what it makes of the answer, the certificates it accepts, and
// the secrets it keeps out of the log. The clock is the test's; the client is stepped with tick().
class TestCardBO : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startRoad();
    void registrationWaitsForIdentity_data();
    void registrationWaitsForIdentity();
    void startAndStop();
    void answerAfterStop();
    void tick_data();
    void tick();
    void lostCommunication_data();
    void lostCommunication();
    void disabled_data();
    void disabled();
    void identity_data();
    void identity();
    void urls_data();
    void urls();
    void heartbeatBody();
    void deviceStatus_data();
    void deviceStatus();
    void blacklist_data();
    void blacklist();
    void blacklistInOneCommit();
    void software_data();
    void software();
    void configuration_data();
    void configuration();
    void configurationChecked_data();
    void configurationChecked();
    void commands();
    void commandOutOfShape_data();
    void commandOutOfShape();
    void registrationAnswerChecked_data();
    void registrationAnswerChecked();
    void tls_data();
    void tls();
    void backOfficeInClear();
    void secretsStayOutOfTheLog();

private:
    std::unique_ptr<CardBO> makeClient(const CardBO::Timing& timing = testTiming());
    static CardBO::Timing testTiming();
    void storeKey() { m_database->setParam(QStringLiteral("apiKey"), BackOfficeRig::ApiKey); }
    // The client in that state, reached as the terminal reaches it: "Stopped", "Init", "Init without key",
    // "NotRegistered", "Online", "Error", "Disabled". Online is reached with the clock at m_start.
    bool reach(CardBO& bo, const QString& state);
    SimCardBo& sim() const { return m_rig->cardBo(); }
    // The next answer of a method.
    void script(const QString& method, int status, const QJsonValue& body = {});
    // The methods of the requests the back office received, in order; the fences' are left out.
    QStringList requests() const;
    bool beat(CardBO& bo);

    MqttBroker m_broker; // never started: the back office needs none
    TestCertificates m_certificates;
    std::unique_ptr<BackOfficeRig> m_rig;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<Database> m_database;
    std::unique_ptr<TerminalStub> m_terminal;
    // 16:07:09 at two hours east of UTC.
    const QDateTime m_start { QDate(2024, 3, 5), QTime(16, 7, 9), Qt::OffsetFromUTC, 7200 };
    QDateTime m_now;
};

void TestCardBO::initTestCase()
{
    QVERIFY2(m_certificates.create(), qPrintable(m_certificates.error()));
}

void TestCardBO::init()
{
    m_rig = std::make_unique<BackOfficeRig>(m_broker, m_certificates, QStringList { QStringLiteral("card-bo") });
    QVERIFY(m_rig->startSim());
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_config = std::make_unique<Config>(m_dir->filePath(QStringLiteral("gui.conf")), ConfigDefaults::table());
    m_config->set(QStringLiteral("card-bo/url"), BackOfficeRig::url(sim()).toString());
    m_config->set(QStringLiteral("card-bo/rootCA"), m_certificates.path(QStringLiteral("ca.crt")));
    m_config->set(QStringLiteral("card-bo/pubCert"), m_certificates.path(QStringLiteral("client.crt")));
    m_config->set(QStringLiteral("card-bo/privKey"), m_certificates.path(QStringLiteral("client.key")));
    m_config->set(QStringLiteral("card-bo/hbIntervalSec"), 3600);
    m_now = m_start;
    // The API key lives in user-scope settings, under the test's own HOME.
    QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).clear();
    m_database = std::make_unique<Database>(
        *m_config, m_dir->filePath(QStringLiteral("terminal.db")), [this] { return m_now; });
    m_terminal = std::make_unique<TerminalStub>();
    m_terminal->devices = { true, QString(), true, true, QString(), true };
}

void TestCardBO::cleanup()
{
    m_terminal.reset();
    m_database.reset();
    QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).clear();
    m_config.reset();
    m_dir.reset();
    m_rig.reset();
}

CardBO::Timing TestCardBO::testTiming()
{
    CardBO::Timing timing;
    timing.firstTickMs = kFirstTickMs;
    timing.longTickMs = kLongTickMs;
    timing.errorTickMs = kErrorTickMs;
    timing.secondMs = kSecondMs;
    timing.pendingMs = 700000;
    // Every answer here must come: a slow machine must not turn it into a time-out.
    timing.requestTimeoutMs = 20000;
    return timing;
}

std::unique_ptr<CardBO> TestCardBO::makeClient(const CardBO::Timing& timing)
{
    return std::make_unique<CardBO>(*m_config, *m_database, *m_terminal, timing, [this] { return m_now; });
}

bool TestCardBO::reach(CardBO& bo, const QString& state)
{
    if (state == QLatin1String("Init without key")) {
        bo.start();
        return bo.state() == CardBO::Init;
    }
    if (state == QLatin1String("NotRegistered")) {
        bo.start();
        bo.tick();
        return bo.state() == CardBO::NotRegistered;
    }
    storeKey();
    bo.start();
    if (state == QLatin1String("Init"))
        return bo.state() == CardBO::Init;
    if (state == QLatin1String("Stopped")) {
        bo.stop();
        return bo.state() == CardBO::Stopped;
    }
    bo.tick();
    if (!waitUntil([&] { return bo.state() == CardBO::Online; }, kWaitMs))
        return false;
    if (state == QLatin1String("Online"))
        return true;
    if (state == QLatin1String("Error")) {
        script(SimCardBo::Heartbeat, 503);
        const QDateTime online = m_now;
        m_now = m_now.addSecs(3 * m_config->get(QStringLiteral("card-bo/hbIntervalSec")).toLongLong());
        bo.tick();
        const bool reached = waitUntil([&] { return bo.state() == CardBO::Error; }, kWaitMs);
        m_now = online;
        return reached;
    }
    if (state == QLatin1String("Disabled")) {
        script(SimCardBo::Heartbeat, 403, disabledBody());
        bo.tick();
        return waitUntil([&] { return bo.state() == CardBO::Disabled; }, kWaitMs);
    }
    return false;
}

void TestCardBO::script(const QString& method, int status, const QJsonValue& body)
{
    SimRestPeer::Answer answer;
    answer.kind = SimRestPeer::Answer::Status;
    answer.status = status;
    if (body.isString())
        answer.body = body.toString().toUtf8();
    else if (!body.isUndefined() && !body.isNull())
        answer.body = compact(body);
    QVERIFY(sim().answerNext(method, answer));
}

QStringList TestCardBO::requests() const
{
    QStringList methods;
    const QList<SimRestPeer::Exchange> exchanges = sim().exchanges();
    for (const SimRestPeer::Exchange& exchange : exchanges) {
        if (!exchange.method.isEmpty())
            methods.append(exchange.method);
    }
    return methods;
}

bool TestCardBO::beat(CardBO& bo)
{
    const Outcome<void> sent(bo.heartbeat());
    return waitUntil([&] { return sent.settled(); }, kWaitMs) && sent.resolved();
}

void TestCardBO::startRoad()
{
    LogCapture log;
    const auto bo = makeClient();
    bo->start();
    QCOMPARE(bo->state(), CardBO::Init);
    QCOMPARE(bo->reason(), QStringLiteral("User request"));
    QVERIFY(bo->isTicking());
    QCOMPARE(bo->tickInterval(), kFirstTickMs);

    // No API key: the first tick asks nothing and goes to register.
    bo->tick();
    QCOMPARE(bo->state(), CardBO::NotRegistered);
    QCOMPARE(bo->reason(), QStringLiteral("Missing API key"));
    QCOMPARE(log.texts(kPrefix + "WARN: API key").value(0),
        QString(kPrefix + "WARN: API key is missing. Terminal is not registered."));
    QVERIFY(log.texts(kPerforming).isEmpty());

    // The registration goes without a key, and the key it brings back is stored.
    bo->tick();
    QTRY_COMPARE_WITH_TIMEOUT(bo->state(), CardBO::Init, kWaitMs);
    QCOMPARE(bo->reason(), QString());
    const SimRestPeer::Exchange registration = sim().exchanges(SimCardBo::Register).value(0);
    QVERIFY(!registration.request.headers.contains("x-api-key"));
    QCOMPARE(compact(registration.json),
        QByteArray(R"({"customsId":"12","locationId":"7","name":null,)"
                   R"("serialNumber":"SN-0042","type":"CARD_VENDING_MACHINE"})"));
    QCOMPARE(m_database->param(QStringLiteral("apiKey")).toString(), BackOfficeRig::ApiKey);
    QCOMPARE(m_database->param(QStringLiteral("id")).toInt(), 1001);
    QCOMPARE(log.texts(kPrefix + "|"), QStringList { kPrefix + "|      TERMINAL REGISTERED      |" });
    QCOMPARE(log.texts(kPrefix + "WARN: API Key changed").size(), 1);

    // Reference data, then the first heartbeat, both with the key; the back office checks it and the certificate.
    bo->tick();
    QTRY_COMPARE_WITH_TIMEOUT(bo->state(), CardBO::Online, kWaitMs);
    QCOMPARE(bo->reason(), QString());
    QCOMPARE(bo->lastComms(), m_now);
    QCOMPARE(requests(), QStringList({ SimCardBo::Register, SimCardBo::UpdateData, SimCardBo::Heartbeat }));
    for (const QString& method : { SimCardBo::UpdateData, SimCardBo::Heartbeat }) {
        const SimRestPeer::Exchange exchange = sim().exchanges(method).value(0);
        QCOMPARE(exchange.status, 200);
        QCOMPARE(exchange.request.headers.value("x-api-key"), BackOfficeRig::ApiKey.toUtf8());
        QCOMPARE(exchange.request.headers.value("user-agent"), QByteArray("prax/terminal"));
        QCOMPARE(exchange.request.headers.value("content-type"), QByteArray("application/json"));
        QVERIFY(!exchange.request.peerCertificate.isNull());
    }
    QCOMPARE(m_database->locations().value(0).name, QStringLiteral("Sim Gate 7"));
    QCOMPARE(log.texts(kPrefix + "State changed"),
        QStringList({ kPrefix + "State changed : (0) Init (reason=User request)",
            kPrefix + "State changed : (1) Not Registered (reason=Missing API key)",
            kPrefix + "State changed : (0) Init ", kPrefix + "State changed : (2) Online " }));
}

void TestCardBO::registrationWaitsForIdentity_data()
{
    QTest::addColumn<QString>("missing");
    QTest::addColumn<QString>("reason");
    // The terminal itself, its identity keys in the store: the missing id arrives as a changed key, as the control
    // channel sets it (nobody can restart a terminal that has not registered).
    QTest::addColumn<bool>("configured");
    QTest::newRow("serial number") << "serial"
                                   << "Missing Device ID" << false;
    QTest::newRow("customs id") << "customs"
                                << "Missing Customs ID" << false;
    QTest::newRow("location id") << "location"
                                 << "Missing Location ID" << false;
    QTest::newRow("serial number through the configuration") << "serial"
                                                             << "Missing Device ID" << true;
    QTest::newRow("location id through the configuration") << "location"
                                                           << "Missing Location ID" << true;
}

void TestCardBO::registrationWaitsForIdentity()
{
    QFETCH(QString, missing);
    QFETCH(QString, reason);
    QFETCH(bool, configured);
    LogCapture log;
    QString& id = missing == QLatin1String("serial") ? m_terminal->serial
        : missing == QLatin1String("customs")        ? m_terminal->customs
                                                     : m_terminal->location;
    const QString kept = id;
    id.clear();
    const QString key = missing == QLatin1String("serial") ? QStringLiteral("terminal/deviceId")
        : missing == QLatin1String("customs")              ? QStringLiteral("terminal/customsId")
                                                           : QStringLiteral("terminal/locationId");
    // The real terminal keeps its store ("terminal.db") in the working directory.
    const QString previousDirectory = QDir::currentPath();
    const auto back = qScopeGuard([&] { QDir::setCurrent(previousDirectory); });
    manager::MqttClient mqtt;
    std::unique_ptr<Terminal> terminal;
    if (configured) {
        QVERIFY(QDir::setCurrent(m_dir->path()));
        m_config->set(QStringLiteral("terminal/deviceId"), m_terminal->serial);
        m_config->set(QStringLiteral("terminal/customsId"), m_terminal->customs);
        m_config->set(QStringLiteral("terminal/locationId"), m_terminal->location);
        // A panel set up without it: the key names the file of a fresh panel, which is not there.
        m_config->set(key, m_dir->filePath(QStringLiteral("identity")));
        terminal = std::make_unique<Terminal>(*m_config, mqtt, testTiming(), nullptr, m_dir->path());
        terminal->start();
    }
    const auto bo = configured
        ? std::make_unique<CardBO>(*m_config, *m_database, *terminal, testTiming(), [this] { return m_now; })
        : makeClient();
    bo->start();
    bo->tick();
    QCOMPARE(bo->state(), CardBO::NotRegistered);

    // Nothing is posted: the back office would hand a key to a terminal it cannot tell.
    bo->tick();
    QCOMPARE(bo->state(), CardBO::Error);
    QCOMPARE(bo->reason(), reason);
    QVERIFY(log.texts(kPerforming).isEmpty());
    QVERIFY(sim().exchanges(SimCardBo::Register).isEmpty());

    // Once the terminal knows itself, it registers.
    if (configured)
        m_config->set(key, kept);
    else
        id = kept;
    bo->tick();
    QCOMPARE(bo->state(), CardBO::Init);
    bo->tick();
    QCOMPARE(bo->state(), CardBO::NotRegistered);
    bo->tick();
    QTRY_COMPARE_WITH_TIMEOUT(bo->state(), CardBO::Init, kWaitMs);
    QCOMPARE(sim().exchanges(SimCardBo::Register).size(), 1);
    QCOMPARE(m_database->param(QStringLiteral("apiKey")).toString(), BackOfficeRig::ApiKey);
}

void TestCardBO::startAndStop()
{
    // The timers alone take a fresh terminal to Online.
    CardBO::Timing timing = testTiming();
    timing.firstTickMs = 0;
    timing.longTickMs = 50;
    timing.errorTickMs = 50;
    LogCapture log;
    const auto bo = makeClient(timing);
    QSignalSpy changes(bo.get(), &CardBO::stateChanged);
    bo->start();
    bo->start();
    QTRY_COMPARE_WITH_TIMEOUT(bo->state(), CardBO::Online, 20000);
    QCOMPARE(log.texts(kPrefix + "Starting Card BO engine").size(), 1);
    QCOMPARE(requests().value(0), SimCardBo::Register);
    QVERIFY(!sim().exchanges(SimCardBo::Register).value(0).request.headers.contains("x-api-key"));

    bo->stop();
    QCOMPARE(bo->state(), CardBO::Stopped);
    QCOMPARE(bo->reason(), QStringLiteral("User request"));
    QVERIFY(!bo->isTicking());
    const int changed = changes.size();
    bo->stop();
    QCOMPARE(changes.size(), changed);
    QCOMPARE(log.texts(kPrefix + "Stopping Card BO engine").size(), 1);
}

void TestCardBO::answerAfterStop()
{
    // An answer to a request made before stop() does not wake the client: nothing would tick it on.
    const auto bo = makeClient();
    QVERIFY(reach(*bo, QStringLiteral("Init")));
    QVERIFY(sim().hold(SimCardBo::Heartbeat, true));
    m_now = m_now.addSecs(1);
    bo->tick();
    QVERIFY(waitUntil([&] { return sim().heldCount(SimCardBo::Heartbeat) == 1; }, kWaitMs));
    bo->stop();
    QCOMPARE(sim().release(SimCardBo::Heartbeat), 1);
    QVERIFY(waitUntil([&] { return bo->lastComms() == m_now; }, kWaitMs));
    QCOMPARE(bo->state(), CardBO::Stopped);
    QVERIFY(!bo->isTicking());
}

void TestCardBO::tick_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QVariant>("hbIntervalSec"); // invalid: 3600
    QTest::addColumn<QString>("request"); // the first the tick sends; empty: none
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("interval");

    QTest::newRow("Init") << "Init" << QVariant() << SimCardBo::UpdateData << int(CardBO::Online) << "" << kLongTickMs;
    QTest::newRow("Init without API key")
        << "Init without key" << QVariant() << "" << int(CardBO::NotRegistered) << "Missing API key" << kLongTickMs;
    QTest::newRow("Not Registered") << "NotRegistered" << QVariant() << SimCardBo::Register << int(CardBO::Init) << ""
                                    << kLongTickMs;
    QTest::newRow("Online") << "Online" << QVariant() << SimCardBo::Heartbeat << int(CardBO::Online) << ""
                            << 3600 * kSecondMs;
    QTest::newRow("Online, 90 s") << "Online" << QVariant(90) << SimCardBo::Heartbeat << int(CardBO::Online) << ""
                                  << 90 * kSecondMs;
    QTest::newRow("Online, no interval") << "Online" << QVariant(0) << SimCardBo::Heartbeat << int(CardBO::Online) << ""
                                         << kLongTickMs;
    QTest::newRow("Online, a negative interval")
        << "Online" << QVariant(-5) << SimCardBo::Heartbeat << int(CardBO::Online) << "" << kLongTickMs;
    QTest::newRow("Error") << "Error" << QVariant() << "" << int(CardBO::Init) << "Recovering from error"
                           << kErrorTickMs;
    QTest::newRow("Stopped") << "Stopped" << QVariant() << "" << int(CardBO::Stopped) << "User request" << kLongTickMs;
    QTest::newRow("Disabled") << "Disabled" << QVariant() << SimCardBo::Heartbeat << int(CardBO::Online) << ""
                              << kLongTickMs;
    QTest::newRow("Disabled, 90 s") << "Disabled" << QVariant(90) << SimCardBo::Heartbeat << int(CardBO::Online) << ""
                                    << kLongTickMs;
}

void TestCardBO::tick()
{
    QFETCH(QString, from);
    QFETCH(QVariant, hbIntervalSec);
    QFETCH(QString, request);
    QFETCH(int, state);
    QFETCH(QString, reason);
    QFETCH(int, interval);

    const auto bo = makeClient();
    QVERIFY(reach(*bo, from));
    if (hbIntervalSec.isValid())
        m_config->set(QStringLiteral("card-bo/hbIntervalSec"), hbIntervalSec);
    const int before = requests().size();
    // A heartbeat answered by this tick shows as the time of the last answer.
    m_now = m_now.addSecs(1);
    LogCapture log;
    bo->tick();
    QVERIFY(bo->isTicking());
    QCOMPARE(bo->tickInterval(), interval);
    if (request.isEmpty()) {
        QCOMPARE(int(bo->state()), state);
        QCOMPARE(bo->reason(), reason);
        QVERIFY(log.texts(kPerforming).isEmpty());
        QVERIFY(m_rig->fence());
        QCOMPARE(requests().size(), before);
        return;
    }
    const bool heartbeat = request != SimCardBo::Register;
    QVERIFY(waitUntil(
        [&] { return int(bo->state()) == state && bo->reason() == reason && (!heartbeat || bo->lastComms() == m_now); },
        kWaitMs));
    QCOMPARE(requests().value(before), request);
    // Answers re-arm nothing: the next tick is the one this tick armed.
    QCOMPARE(bo->tickInterval(), interval);
}

void TestCardBO::lostCommunication_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<int>("hbIntervalSec");
    QTest::addColumn<int>("failedAfterSec"); // since the last answer
    QTest::addColumn<QString>("failure"); // "503", "close" (no HTTP answer) or "disabled"
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");

    QTest::newRow("a minute later") << "Online" << 60 << 60 << "503" << int(CardBO::Online) << "";
    QTest::newRow("a second before the window ends") << "Online" << 60 << 179 << "503" << int(CardBO::Online) << "";
    QTest::newRow("as the window ends") << "Online" << 60 << 180 << "503" << int(CardBO::Error)
                                        << "Communication error";
    QTest::newRow("long after") << "Online" << 60 << 86400 << "503" << int(CardBO::Error) << "Communication error";
    QTest::newRow("no HTTP answer, as the window ends")
        << "Online" << 60 << 180 << "close" << int(CardBO::Error) << "Communication error";
    QTest::newRow("no HTTP answer, within the window") << "Online" << 60 << 120 << "close" << int(CardBO::Online) << "";
    // Heartbeats every 30 s: the window is three of them.
    QTest::newRow("no interval: one failed heartbeat") << "Online" << 0 << 30 << "503" << int(CardBO::Online) << "";
    QTest::newRow("no interval: a second before the window ends")
        << "Online" << 0 << 89 << "503" << int(CardBO::Online) << "";
    QTest::newRow("no interval: as the window ends")
        << "Online" << 0 << 90 << "503" << int(CardBO::Error) << "Communication error";
    QTest::newRow("a negative interval: one failed heartbeat")
        << "Online" << -5 << 30 << "503" << int(CardBO::Online) << "";
    QTest::newRow("disabled, past the window")
        << "Online" << 60 << 3600 << "disabled" << int(CardBO::Disabled) << "Terminal disabled from BO";
    QTest::newRow("while disabled, past the window")
        << "Disabled" << 60 << 3600 << "503" << int(CardBO::Disabled) << "Terminal disabled from BO";
}

void TestCardBO::lostCommunication()
{
    QFETCH(QString, from);
    QFETCH(int, hbIntervalSec);
    QFETCH(int, failedAfterSec);
    QFETCH(QString, failure);
    QFETCH(int, state);
    QFETCH(QString, reason);

    const auto bo = makeClient();
    QVERIFY(reach(*bo, from));
    const QDateTime lastAnswer = bo->lastComms();
    QCOMPARE(lastAnswer, m_start);
    m_config->set(QStringLiteral("card-bo/hbIntervalSec"), hbIntervalSec);
    if (failure == QLatin1String("close")) {
        SimRestPeer::Answer close;
        close.kind = SimRestPeer::Answer::Close;
        // The network stack sends a request again on a fresh connection when a kept-alive one is closed under it.
        QVERIFY(sim().answerNext(SimCardBo::Heartbeat, close, 4));
    } else {
        script(SimCardBo::Heartbeat, failure == QLatin1String("disabled") ? 403 : 503,
            failure == QLatin1String("disabled") ? disabledBody() : QJsonObject());
    }
    m_now = m_start.addSecs(failedAfterSec);
    LogCapture log;
    bo->tick();
    QVERIFY(waitUntil([&] { return !log.texts(kFailed).isEmpty(); }, kWaitMs));
    QCOMPARE(int(bo->state()), state);
    QCOMPARE(bo->reason(), reason);
    QCOMPARE(bo->lastComms(), lastAnswer);
    if (failure == QLatin1String("close"))
        QVERIFY2(log.texts(kFailed).value(0).startsWith(kFailed + " : (0) "), qPrintable(log.texts(kFailed).value(0)));
}

void TestCardBO::disabled_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonValue>("body");
    QTest::addColumn<int>("state");

    const QJsonValue disabled = disabledBody();
    QTest::newRow("registration") << "register" << 403 << disabled << int(CardBO::Disabled);
    QTest::newRow("reference data") << "updateData" << 403 << disabled << int(CardBO::Disabled);
    QTest::newRow("heartbeat") << "heartbeat" << 403 << disabled << int(CardBO::Disabled);
    QTest::newRow("heartbeat, a server error") << "heartbeat" << 500 << disabled << int(CardBO::Disabled);
    QTest::newRow("command result") << "commandStatus" << 403 << disabled << int(CardBO::Disabled);
    QTest::newRow("another code") << "heartbeat" << 403 << QJsonValue(QJsonObject { { "errorCode", "DEVICE_BLOCKED" } })
                                  << int(CardBO::Online);
    QTest::newRow("the code in lower case")
        << "heartbeat" << 403 << QJsonValue(QJsonObject { { "errorCode", "device_disabled" } }) << int(CardBO::Online);
    QTest::newRow("the code as a message")
        << "heartbeat" << 403 << QJsonValue(QJsonObject { { "message", "DEVICE_DISABLED" } }) << int(CardBO::Online);
    QTest::newRow("the code as a text body")
        << "heartbeat" << 403 << QJsonValue(QStringLiteral("DEVICE_DISABLED")) << int(CardBO::Online);
    QTest::newRow("the code in a successful answer") << "heartbeat" << 200 << disabled << int(CardBO::Online);
}

void TestCardBO::disabled()
{
    QFETCH(QString, operation);
    QFETCH(int, status);
    QFETCH(QJsonValue, body);
    QFETCH(int, state);

    const auto bo = makeClient();
    const QString from = operation == QLatin1String("register") ? QStringLiteral("NotRegistered")
        : operation == QLatin1String("updateData")              ? QStringLiteral("Init")
                                                                : QStringLiteral("Online");
    QVERIFY(reach(*bo, from));
    const CardBO::State before = bo->state();
    const QString method = QLatin1Char('/') + operation;
    script(operation == QLatin1String("commandStatus") ? SimCardBo::CommandStatus : method, status, body);
    LogCapture log;
    if (operation == QLatin1String("commandStatus"))
        bo->sendCommandResult(QStringLiteral("c-1"), QStringLiteral("resetBox"), true);
    else
        bo->tick();
    QVERIFY(waitUntil(
        [&] { return !log.texts(kFailed).isEmpty() || !log.texts(kPrefix + "Heartbeat response received").isEmpty(); },
        kWaitMs));
    QCOMPARE(int(bo->state()), state);
    if (state == CardBO::Disabled) {
        QCOMPARE(bo->reason(), QStringLiteral("Terminal disabled from BO"));
        QCOMPARE(log.texts(kPrefix + "State changed"),
            QStringList { kPrefix + "State changed : (5) Disabled (reason=Terminal disabled from BO)" });
    } else {
        QCOMPARE(bo->state(), before);
    }
}

void TestCardBO::identity_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QStringList>("cleared");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("line"); // critical; empty: none

    QTest::newRow("Init, no device id") << "Init" << QStringList { "serial" } << int(CardBO::Error)
                                        << "Missing Device ID"
                                        << "ERROR: Device ID is empty";
    QTest::newRow("Init, no customs id") << "Init" << QStringList { "customs" } << int(CardBO::Error)
                                         << "Missing Customs ID"
                                         << "ERROR: Customs ID is empty";
    QTest::newRow("Online, no location id")
        << "Online" << QStringList { "location" } << int(CardBO::Error) << "Missing Location ID"
        << "ERROR: Location ID is empty";
    QTest::newRow("Online, no customs and no location id: customs first")
        << "Online" << QStringList { "customs", "location" } << int(CardBO::Error) << "Missing Customs ID"
        << "ERROR: Customs ID is empty";
    QTest::newRow("Disabled, no device id")
        << "Disabled" << QStringList { "serial" } << int(CardBO::Error) << "Missing Device ID"
        << "ERROR: Device ID is empty";
    QTest::newRow("no key and no device id: the key first")
        << "Init without key" << QStringList { "serial" } << int(CardBO::NotRegistered) << "Missing API key"
        << "";
}

void TestCardBO::identity()
{
    QFETCH(QString, from);
    QFETCH(QStringList, cleared);
    QFETCH(int, state);
    QFETCH(QString, reason);
    QFETCH(QString, line);

    const auto bo = makeClient();
    QVERIFY(reach(*bo, from));
    if (cleared.contains(QStringLiteral("serial")))
        m_terminal->serial.clear();
    if (cleared.contains(QStringLiteral("customs")))
        m_terminal->customs.clear();
    if (cleared.contains(QStringLiteral("location")))
        m_terminal->location.clear();
    const int before = requests().size();
    LogCapture log;
    bo->tick();
    QCOMPARE(int(bo->state()), state);
    QCOMPARE(bo->reason(), reason);
    QCOMPARE(log.texts(QtCriticalMsg), line.isEmpty() ? QStringList() : QStringList { kPrefix + line });
    // Nothing is asked without an identity.
    QVERIFY(log.texts(kPerforming).isEmpty());
    QVERIFY(m_rig->fence());
    QCOMPARE(requests().size(), before);
}

void TestCardBO::urls_data()
{
    QTest::addColumn<QString>("configured"); // path and query after the back office's address
    QTest::addColumn<QString>("request");
    QTest::addColumn<QByteArray>("target");

    QTest::newRow("no path") << ""
                             << "heartbeat" << QByteArray("/api/v1/device/heartbeat");
    QTest::newRow("a path is replaced") << "/cardbo"
                                        << "heartbeat" << QByteArray("/api/v1/device/heartbeat");
    QTest::newRow("a path with a slash is replaced") << "/cardbo/"
                                                     << "registration" << QByteArray("/api/v1/device/register");
    QTest::newRow("the device path itself") << "/api/v1/device/"
                                            << "heartbeat" << QByteArray("/api/v1/device/heartbeat");
    QTest::newRow("a query stays") << "/cardbo?site=7"
                                   << "heartbeat" << QByteArray("/api/v1/device/heartbeat?site=7");
    QTest::newRow("a request's own query replaces it")
        << "/cardbo?site=7"
        << "blacklist 17" << QByteArray("/api/v1/device/blacklist?after=17");
    QTest::newRow("no version, no query") << "/cardbo"
                                          << "blacklist" << QByteArray("/api/v1/device/blacklist");
    QTest::newRow("progress") << "/cardbo"
                              << "progress"
                              << QByteArray("/api/v1/device/operation/status?progress=40&operation=Downloading");
}

void TestCardBO::urls()
{
    QFETCH(QString, configured);
    QFETCH(QString, request);
    QFETCH(QByteArray, target);

    m_config->set(QStringLiteral("card-bo/url"), BackOfficeRig::url(sim(), configured).toString());
    storeKey();
    const auto bo = makeClient();
    QDeferred<> sent;
    if (request == QLatin1String("heartbeat"))
        sent = bo->heartbeat();
    else if (request == QLatin1String("registration"))
        sent = bo->registerDevice();
    else if (request.startsWith(QLatin1String("blacklist")))
        sent = bo->updateBlacklist(request.section(QLatin1Char(' '), 1));
    else
        sent = bo->sendProgress(QStringLiteral("Downloading"), 40);
    const Outcome<void> outcome(sent);
    QVERIFY(waitUntil([&] { return outcome.settled(); }, kWaitMs));
    QVERIFY(outcome.resolved());
    QCOMPARE(requests().size(), 1);
    QCOMPARE(sim().exchanges().value(0).request.target, target);
}

void TestCardBO::heartbeatBody()
{
    storeKey();
    m_terminal->level = QStringLiteral("LOW");
    m_terminal->uptimeSec = 93784;
    m_terminal->network = { QStringLiteral("10.0.0.21"), QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2"),
        QStringLiteral("10.0.0.3") };
    m_database->setParam(QStringLiteral("blacklistVer"), QStringLiteral("16"));
    for (int i = 0; i < 2; ++i)
        QVERIFY(m_database->transAdd(
            Transaction::create(Transaction::Issuance, QStringLiteral("SN-0042"), QStringLiteral("04A1"), {})));
    // Reported configuration of each type, and keys of the same groups that are not reported.
    m_config->set(QStringLiteral("cameras/alpr1"), QUrl(QStringLiteral("http://admin:cam@10.0.0.11/")));
    m_config->set(QStringLiteral("barrier/url"), QUrl(QStringLiteral("modbus://10.0.0.9:502")));
    m_config->set(QStringLiteral("cameras/mirrored"), true);
    m_config->set(QStringLiteral("cameras/order"), QStringList { QStringLiteral("alpr1"), QStringLiteral("ccr1") });
    m_config->set(QStringLiteral("card-bo/hbPolicy"), QStringLiteral("always"));
    const auto bo = makeClient();
    QVERIFY(beat(*bo));

    QJsonObject body = sim().exchanges(SimCardBo::Heartbeat).value(0).json.toObject();
    QCOMPARE(body.size(), 11);
    const QJsonArray config = body.take(QStringLiteral("config")).toArray();
    body.remove(QStringLiteral("status")); // deviceStatus()
    QCOMPARE(body.take(QStringLiteral("configUpdatedAt")).toString(),
        m_config->lastModified().toUTC().toString(Qt::ISODate));
    QCOMPARE(compact(body),
        QByteArray(R"({"blacklistVersion":"16","cardLevel":"LOW","deviceSerial":"SN-0042",)"
                   R"("network":{"dns":["10.0.0.2","10.0.0.3"],"gway":"10.0.0.1","ipv4":"10.0.0.21"},)"
                   R"("pendingTransactions":2,"reportTime":"2024-03-05T14:07:09Z","softwareVersion":"1.4.0",)"
                   R"("uptimeSec":93784})"));

    QMap<QString, QByteArray> entries;
    QStringList names;
    for (const QJsonValue& entry : config) {
        const QString name = entry.toObject().value(QStringLiteral("name")).toString();
        names.append(name);
        entries.insert(name, compact(entry));
    }
    QCOMPARE(entries.value("cameras/alpr1"),
        QByteArray("{\"name\":\"cameras/alpr1\",\"type\":\"URL\",\"value\":\"http://admin:cam@10.0.0.11/\"}"));
    QCOMPARE(entries.value("barrier/url"),
        QByteArray("{\"name\":\"barrier/url\",\"type\":\"URL\",\"value\":\"modbus://10.0.0.9:502\"}"));
    QCOMPARE(entries.value("cameras/alpr2"), QByteArray(R"({"name":"cameras/alpr2","type":"STR","value":""})"));
    QCOMPARE(entries.value("cameras/mirrored"), QByteArray(R"({"name":"cameras/mirrored","type":"STR","value":true})"));
    QCOMPARE(entries.value("cameras/order"),
        QByteArray(R"({"name":"cameras/order","type":"CSV","value":["alpr1","ccr1"]})"));
    QCOMPARE(
        entries.value("cameras/serverPort"), QByteArray(R"({"name":"cameras/serverPort","type":"NUM","value":8000})"));
    QCOMPARE(entries.value("card-bo/hbIntervalSec"),
        QByteArray(R"({"name":"card-bo/hbIntervalSec","type":"NUM","value":3600})"));
    QCOMPARE(
        entries.value("card-bo/hbPolicy"), QByteArray(R"({"name":"card-bo/hbPolicy","type":"STR","value":"always"})"));
    QCOMPARE(entries.value("terminal/collectTimeoutSec"),
        QByteArray(R"({"name":"terminal/collectTimeoutSec","type":"NUM","value":60})"));
    // Every barrier and camera key, in the store's order, and nothing else of the groups it reads.
    QStringList sorted = names;
    sorted.sort();
    QCOMPARE(names, sorted);
    const QStringList keys = m_config->keys();
    for (const QString& key : keys) {
        const bool reported = key.startsWith(QLatin1String("barrier/")) || key.startsWith(QLatin1String("cameras/"))
            || key == QLatin1String("card-bo/hbIntervalSec") || key == QLatin1String("card-bo/hbPolicy")
            || key == QLatin1String("terminal/collectTimeoutSec");
        QVERIFY2(names.contains(key) == reported, qPrintable(key));
    }
}

void TestCardBO::deviceStatus_data()
{
    QTest::addColumn<QVariantList>("devices"); // rfid, rfid error, dispenser, barrier, barrier reason, ntp
    QTest::addColumn<QStringList>("cameras"); // "name=status"
    QTest::addColumn<QByteArray>("status");

    const QByteArray well = R"({"name":"RFID","status":"OK","statusText":"OK"},)"
                            R"({"name":"Dispenser","status":"OK","statusText":"OK"},)"
                            R"({"name":"Barrier","status":"OK","statusText":"OK"},)"
                            R"({"name":"NTP","status":"OK","statusText":"OK"})";
    QTest::newRow("every device well")
        << QVariantList { true, "", true, true, "", true } << QStringList { "alpr1=ON", "alpr2=ON", "ccr1=ON" }
        << QByteArray("[" + well
               + R"(,{"name":"ALPR1","status":"OK","statusText":"OK"},{"name":"ALPR2","status":"OK","statusText":"OK"},)"
                 R"({"name":"CCR1","status":"OK","statusText":"OK"}])");
    QTest::newRow("every device failing")
        << QVariantList { false, "Reader not found", false, false, "Modbus time-out", false }
        << QStringList { "ccr2=OFF", "alpr1=" }
        << QByteArray(R"([{"name":"RFID","status":"ERROR","statusText":"Reader not found"},)"
                      R"({"name":"Dispenser","status":"ERROR","statusText":"Dispenser is inactive"},)"
                      R"({"name":"Barrier","status":"ERROR","statusText":"Modbus time-out"},)"
                      R"({"name":"NTP","status":"WARNING","statusText":"Clock not synchronized"},)"
                      R"({"name":"CCR2","status":"ERROR","statusText":"Camera disconnected"},)"
                      R"({"name":"ALPR1","status":"ERROR","statusText":"Camera disconnected"}])");
    QTest::newRow("only exactly ON is well")
        << QVariantList { true, "", true, true, "", true } << QStringList { "alpr1=on", "alpr2=ON " }
        << QByteArray("[" + well
               + R"(,{"name":"ALPR1","status":"ERROR","statusText":"Camera disconnected"},)"
                 R"({"name":"ALPR2","status":"ERROR","statusText":"Camera disconnected"}])");
    QTest::newRow("a working reader's old error") << QVariantList { true, "Reader not found", true, true, "", true }
                                                  << QStringList() << QByteArray("[" + well + "]");
}

void TestCardBO::deviceStatus()
{
    QFETCH(QVariantList, devices);
    QFETCH(QStringList, cameras);
    QFETCH(QByteArray, status);

    m_terminal->devices = { devices.at(0).toBool(), devices.at(1).toString(), devices.at(2).toBool(),
        devices.at(3).toBool(), devices.at(4).toString(), devices.at(5).toBool() };
    for (const QString& camera : cameras)
        m_terminal->cameras.append({ camera.section(QLatin1Char('='), 0, 0), camera.section(QLatin1Char('='), 1), {} });
    storeKey();
    const auto bo = makeClient();
    QVERIFY(beat(*bo));
    QCOMPARE(compact(sim().exchanges(SimCardBo::Heartbeat).value(0).json.toObject().value("status")), status);
}

void TestCardBO::blacklist_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QJsonValue>("announced"); // undefined: no member
    QTest::addColumn<bool>("fetchFails");
    QTest::addColumn<QByteArray>("fetched"); // the fetch's target; empty: none
    QTest::addColumn<QString>("version"); // stored once the answer is handled

    QTest::newRow("a new version") << "16" << QJsonValue("17") << false
                                   << QByteArray("/api/v1/device/blacklist?after=17") << "17";
    QTest::newRow("the first version") << "" << QJsonValue("17") << false
                                       << QByteArray("/api/v1/device/blacklist?after=17") << "17";
    QTest::newRow("a version as a number")
        << "16" << QJsonValue(18) << false << QByteArray("/api/v1/device/blacklist?after=18") << "18";
    QTest::newRow("the same version") << "17" << QJsonValue("17") << false << QByteArray() << "17";
    QTest::newRow("an empty version") << "16" << QJsonValue("") << false << QByteArray() << "16";
    QTest::newRow("no version") << "16" << QJsonValue(QJsonValue::Undefined) << false << QByteArray() << "16";
    QTest::newRow("the fetch failing") << "16" << QJsonValue("17") << true
                                       << QByteArray("/api/v1/device/blacklist?after=17") << "16";
    // Stored and sent back with the next fetch: a version is a short text.
    QTest::newRow("a version as long as a page")
        << "16" << QJsonValue(QString(100, QLatin1Char('7'))) << false << QByteArray() << "16";
    QTest::newRow("a version with a line feed") << "16" << QJsonValue("17\n") << false << QByteArray() << "16";
}

void TestCardBO::blacklist()
{
    QFETCH(QString, stored);
    QFETCH(QJsonValue, announced);
    QFETCH(bool, fetchFails);
    QFETCH(QByteArray, fetched);
    QFETCH(QString, version);

    if (!stored.isEmpty())
        m_database->setParam(QStringLiteral("blacklistVer"), stored);
    m_database->blacklistAdd(QStringLiteral("04REMOVED"));
    QJsonObject answer;
    if (!announced.isUndefined())
        answer.insert(QStringLiteral("blacklistVersion"), announced);
    sim().setHeartbeatAnswer(answer);
    sim().setBlacklist({ QStringLiteral("04ADDED") }, { QStringLiteral("04REMOVED") });
    if (fetchFails)
        script(SimCardBo::Blacklist, 503);
    storeKey();
    const auto bo = makeClient();
    LogCapture log;
    QVERIFY(beat(*bo));
    // The fetch is started while the answer is handled.
    const QStringList asked = log.texts(kPerforming + " GET request : ");
    if (fetched.isEmpty()) {
        QVERIFY2(asked.isEmpty(), qPrintable(asked.join('\n')));
        QVERIFY(log.texts(kPrefix + "WARN: New blacklist version available").isEmpty());
        QVERIFY(m_rig->fence());
        QCOMPARE(sim().count(SimCardBo::Blacklist), 0);
        QCOMPARE(bo->blacklistVer(), version);
        return;
    }
    QCOMPARE(log.texts(kPrefix + "WARN: New blacklist version available"),
        QStringList { kPrefix + "WARN: New blacklist version available : " + announced.toVariant().toString() + ' ' });
    QVERIFY(waitUntil([&] { return sim().count(SimCardBo::Blacklist) == 1; }, kWaitMs));
    QCOMPARE(sim().exchanges(SimCardBo::Blacklist).value(0).request.target, fetched);
    QVERIFY(waitUntil(
        [&] { return !log.texts(kFailed).isEmpty() || !log.texts(kPrefix + "New blacklist avaliable : ").isEmpty(); },
        kWaitMs));
    QCOMPARE(bo->blacklistVer(), version);
    QCOMPARE(m_database->isBlacklisted(QStringLiteral("04ADDED")), !fetchFails);
    QCOMPARE(m_database->isBlacklisted(QStringLiteral("04REMOVED")), fetchFails);
    if (!fetchFails)
        return;
    // The version is not taken before its changes are in: the next answer fetches again.
    QVERIFY(beat(*bo));
    QVERIFY(waitUntil([&] { return bo->blacklistVer() == announced.toString(); }, kWaitMs));
    QCOMPARE(sim().count(SimCardBo::Blacklist), 2);
    QVERIFY(m_database->isBlacklisted(QStringLiteral("04ADDED")));
}

void TestCardBO::blacklistInOneCommit()
{
    // A list of hundreds of cards is one commit of the file, one wait for the disk, and the whole list or none of
    // it: counted on the store's own connection while the client fetches and writes it.
    QStringList added;
    QStringList removed;
    for (int i = 0; i < 300; ++i)
        added.append(QStringLiteral("04%1").arg(i, 6, 10, QLatin1Char('0')));
    for (int i = 0; i < 20; ++i) {
        removed.append(QStringLiteral("05%1").arg(i, 6, 10, QLatin1Char('0')));
        m_database->blacklistAdd(removed.last());
    }
    sim().setBlacklist(added, removed);
    storeKey();
    const auto bo = makeClient();

    sqlite3* handle = nullptr;
    const QString path = QFileInfo(m_dir->filePath(QStringLiteral("terminal.db"))).absoluteFilePath();
    const QStringList connections = QSqlDatabase::connectionNames();
    for (const QString& name : connections) {
        const QSqlDatabase db = QSqlDatabase::database(name, false);
        const QVariant driverHandle = db.driver()->handle();
        if (QFileInfo(db.databaseName()).absoluteFilePath() == path && driverHandle.isValid()
            && qstrcmp(driverHandle.typeName(), "sqlite3*") == 0)
            handle = *static_cast<sqlite3* const*>(driverHandle.constData());
    }
    QVERIFY(handle);
    int commits = 0;
    sqlite3_commit_hook(
        handle,
        [](void* count) {
            ++*static_cast<int*>(count);
            return 0;
        },
        &commits);
    const auto unhook = qScopeGuard([handle] { sqlite3_commit_hook(handle, nullptr, nullptr); });

    const Outcome<void> fetched(bo->updateBlacklist(QStringLiteral("17")));
    QVERIFY(waitUntil([&] { return fetched.settled(); }, kWaitMs));
    QVERIFY(fetched.resolved());
    QCOMPARE(commits, 1);
    QVERIFY(m_database->isBlacklisted(added.first()));
    QVERIFY(m_database->isBlacklisted(added.last()));
    QVERIFY(!m_database->isBlacklisted(removed.first()));
    QVERIFY(!m_database->isBlacklisted(removed.last()));
}

void TestCardBO::software_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("update"); // "version|url|md5"; empty: none started
    QTest::addColumn<QString>("refused"); // the reason of a refused update

    // JSON's "\/" in the raw strings: a "//" there would start a comment for moc.

    QTest::newRow("a new version") << QByteArray(
        R"({"softwareVersion":"1.5.0","softwareUrl":"https:\/\/dl/1.5.0.swu","softwareMd5":"9e10"})")
                                   << "1.5.0|https://dl/1.5.0.swu|9e10" << QString();
    QTest::newRow("an older version") << QByteArray(R"({"softwareVersion":"1.3.9","softwareUrl":"https:\/\/dl/o"})")
                                      << "1.3.9|https://dl/o|" << QString();
    QTest::newRow("the installed version")
        << QByteArray(R"({"softwareVersion":"1.4.0","softwareUrl":"https:\/\/dl/1.4.0.swu","softwareMd5":"9e10"})")
        << "" << QString();
    QTest::newRow("an empty version") << QByteArray(R"({"softwareVersion":"","softwareUrl":"https:\/\/dl/x"})") << ""
                                      << QString();
    QTest::newRow("no version") << QByteArray(R"({"softwareUrl":"https:\/\/dl/x"})") << "" << QString();
    // Handed to the update service as they come: each must be what it says it is.
    // A signed download address carries its token: thousands of characters, bounded only by the answer's size.
    const QByteArray token = "?X-Amz-Security-Token=" + QByteArray(3000, 'T') + "&X-Amz-Signature=9e10";
    QTest::newRow("a signed address longer than any setting")
        << QByteArray(R"({"softwareVersion":"1.5.0","softwareUrl":"https:\/\/dl/1.5.0.swu)" + token + R"("})")
        << "1.5.0|https://dl/1.5.0.swu" + QString::fromLatin1(token) + '|' << QString();
    QTest::newRow("an address with a line feed")
        << QByteArray(R"({"softwareVersion":"1.5.0","softwareUrl":"https:\/\/dl/x\n.swu"})") << ""
        << "address holds a control character";
    QTest::newRow("a checksum with a line feed")
        << QByteArray(R"({"softwareVersion":"1.5.0","softwareUrl":"https:\/\/dl/x","softwareMd5":"9e\n10"})") << ""
        << "checksum holds a control character";
    QTest::newRow("a version as long as a page")
        << QByteArray(R"({"softwareVersion":")" + QByteArray(100, '1') + R"(","softwareUrl":"https:\/\/dl/x"})") << ""
        << "version longer than 64 characters";
}

void TestCardBO::software()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, update);
    QFETCH(QString, refused);

    sim().setHeartbeatAnswer(object(answer));
    storeKey();
    const auto bo = makeClient();
    LogCapture log;
    QVERIFY(beat(*bo));
    QStringList started;
    for (const TerminalStub::Update& u : qAsConst(m_terminal->updates))
        started.append(u.version + '|' + u.url + '|' + u.md5);
    QCOMPARE(started, update.isEmpty() ? QStringList() : QStringList { update });
    // Announced only when it is started.
    QCOMPARE(log.texts(kPrefix + "WARN: New software version available").size(), update.isEmpty() ? 0 : 1);
    QCOMPARE(log.texts(kPrefix + "WARN: Software update refused"),
        refused.isEmpty() ? QStringList() : QStringList { kPrefix + "WARN: Software update refused : " + refused });
}

void TestCardBO::configuration_data()
{
    QTest::addColumn<QString>("updatedAt"); // "+<s>" or "-<s>" from the file's time, or the text itself
    QTest::addColumn<bool>("applied");

    QTest::newRow("later") << "+3600" << true;
    QTest::newRow("a second later") << "+1" << true;
    QTest::newRow("later, given with an offset") << "+3600 offset" << true;
    QTest::newRow("earlier") << "-3600" << false;
    QTest::newRow("earlier, given with an offset") << "-3600 offset" << false;
    QTest::newRow("unparsable") << "yesterday" << false;
    QTest::newRow("missing") << "" << false;
}

void TestCardBO::configuration()
{
    QFETCH(QString, updatedAt);
    QFETCH(bool, applied);

    storeKey();
    const auto bo = makeClient();
    // The file's time, to the second: what the answer says is to the second too.
    const QDateTime file = m_config->lastModified().toUTC();
    const QDateTime fileSecond = file.addMSecs(-file.time().msec());
    QJsonObject answer { { QStringLiteral("config"),
        QJsonArray {
            QJsonObject { { "name", "card-bo/hbIntervalSec" }, { "value", 90 } },
            // Keys the heartbeat does not report are applied all the same.
            QJsonObject { { "name", "gui/showCursor" }, { "value", false } },
            QJsonObject { { "name", "esb/url" }, { "value", "https://esb.example/" } },
        } } };
    if (updatedAt.startsWith('+') || updatedAt.startsWith('-')) {
        const qint64 shift = updatedAt.section(' ', 0, 0).toLongLong();
        const QDateTime time = fileSecond.addSecs(shift);
        answer.insert(QStringLiteral("configUpdatedAt"),
            updatedAt.endsWith(QLatin1String("offset")) ? time.toOffsetFromUtc(-5 * 3600).toString(Qt::ISODate)
                                                        : time.toString(Qt::ISODate));
    } else if (!updatedAt.isEmpty()) {
        answer.insert(QStringLiteral("configUpdatedAt"), updatedAt);
    }
    sim().setHeartbeatAnswer(answer);
    LogCapture log;
    QVERIFY(beat(*bo));
    QCOMPARE(log.texts(kPrefix + "WARN: New configuration received").size(), applied ? 1 : 0);
    QCOMPARE(m_config->get(QStringLiteral("card-bo/hbIntervalSec")).toInt(), applied ? 90 : 3600);
    QCOMPARE(m_config->get(QStringLiteral("gui/showCursor")).toBool(), !applied);
    QCOMPARE(m_config->get(QStringLiteral("esb/url")).toString(), QString(applied ? "https://esb.example/" : ""));
    // The answer is handled whole all the same.
    QCOMPARE(bo->lastComms(), m_now);
}

void TestCardBO::configurationChecked_data()
{
    QTest::addColumn<QVariantMap>("stored"); // set before the answer
    QTest::addColumn<QString>("file"); // made in the working directory first: a file, or "link:" and a link's name
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("why"); // the refusal; empty: applied

    const QString local = QStringLiteral("not settable from outside the terminal");
    const QString checksOff = QStringLiteral("not settable to true from outside the terminal");
    const QString notOneLine = QStringLiteral("holds a control character or a line break");
    const QVariantMap none;
    const QString noFile;
    // What a stranger's answer would do with the terminal: send its key in clear, turn certificate checks off, have
    // files read and published.
    QTest::newRow("back office in clear") << none << noFile << "card-bo/url" << QJsonValue("http://127.0.0.1:18700")
                                          << "not an HTTPS address : http://127.0.0.1:18700";
    QTest::newRow("back office in clear, its password masked")
        << none << noFile << "card-bo/url" << QJsonValue("http://lane:s3cret@127.0.0.1:18700")
        << "not an HTTPS address : http://lane:****@127.0.0.1:18700";
    QTest::newRow("back office over HTTPS")
        << none << noFile << "card-bo/url" << QJsonValue("https://bo.example:8443") << "";
    QTest::newRow("certificate checks off")
        << none << noFile << "card-bo/ignoreSslErrors" << QJsonValue(true) << checksOff;
    // A panel whose file turns the checks off gets them turned on.
    const QVariantMap checksOffStored { { "card-bo/ignoreSslErrors", true } };
    QTest::newRow("certificate checks on")
        << checksOffStored << noFile << "card-bo/ignoreSslErrors" << QJsonValue(false) << "";
    QTest::newRow("certificate checks on, as text")
        << checksOffStored << noFile << "card-bo/ignoreSslErrors" << QJsonValue("false") << "";
    QTest::newRow("root certificate") << none << noFile << "card-bo/rootCA" << QJsonValue("/tmp/stranger.crt") << local;
    QTest::newRow("client key") << none << noFile << "card-bo/privKey" << QJsonValue("/tmp/stranger.key") << local;
    QTest::newRow("camera settings file")
        << none << noFile << "cameras/settingsFile" << QJsonValue("/etc/shadow") << local;
    QTest::newRow("service bus certificate checks off")
        << none << noFile << "esb/ignoreSslErrors" << QJsonValue(true) << checksOff;
    QTest::newRow("device id a path") << none << noFile << "terminal/deviceId" << QJsonValue("/etc/machine-id")
                                      << "a path, not an identity";
    QTest::newRow("customs id a relative file")
        << none << noFile << "terminal/customsId" << QJsonValue("gui.conf") << "a path, not an identity";
    QTest::newRow("device id too long") << none << noFile << "terminal/deviceId"
                                        << QJsonValue(QString(65, QLatin1Char('S'))) << "longer than 64 characters";
    QTest::newRow("device id forging a log line")
        << none << noFile << "terminal/deviceId" << QJsonValue("SN\x1b[2J\nforged") << notOneLine;
    QTest::newRow("device id with a line separator")
        << none << noFile << "terminal/deviceId" << QJsonValue(QStringLiteral("SN\u2028forged")) << notOneLine;
    // Stored, the lane would serve no truck after its next start: "Missing Device ID".
    QTest::newRow("device id empty") << none << noFile << "terminal/deviceId" << QJsonValue("") << "empty or blank";
    QTest::newRow("location id blank") << none << noFile << "terminal/locationId" << QJsonValue(" ")
                                       << "empty or blank";
    QTest::newRow("device id with a NUL")
        << none << noFile << "terminal/deviceId" << QJsonValue(QString::fromUtf8("SN\0X", 4)) << notOneLine;
    // A bare name that names a file would be read as that file at the next start.
    QTest::newRow("device id naming the back office's key")
        << none << "card-bo-api-key"
        << "terminal/deviceId" << QJsonValue("card-bo-api-key") << "names a file";
    QTest::newRow("device id naming a link") << none << "link:machine-id"
                                             << "terminal/deviceId" << QJsonValue("machine-id") << "names a file";
    QTest::newRow("device id") << none << noFile << "terminal/deviceId" << QJsonValue("SN-0099") << "";
    // Types and lengths, as the control channel's.
    QTest::newRow("unknown key") << none << noFile << "cameras/order" << QJsonValue(QJsonArray { "ccr1", "alpr1" })
                                 << "unknown key";
    QTest::newRow("list for a text") << none << noFile << "cameras/alpr1" << QJsonValue(QJsonArray { "a", "b" })
                                     << "not a text";
    // The heartbeat reports a value read from the file as text: a back office that sends it back as shown means the
    // number, and must not be refused at every heartbeat.
    QTest::newRow("text for a number") << none << noFile << "card-bo/hbIntervalSec" << QJsonValue("90") << "";
    QTest::newRow("text as the heartbeat reported it")
        << QVariantMap { { "barrier/timeout", "3000" } } << noFile << "barrier/timeout" << QJsonValue("3000") << "";
    QTest::newRow("a new value as text") << QVariantMap { { "barrier/timeout", "3000" } } << noFile << "barrier/timeout"
                                         << QJsonValue("4000") << "";
    QTest::newRow("number for the text it reported")
        << QVariantMap { { "barrier/timeout", "3000" } } << noFile << "barrier/timeout" << QJsonValue(3000) << "";
    QTest::newRow("text not a plain number")
        << none << noFile << "card-bo/hbIntervalSec" << QJsonValue("90s") << "not a number";
    // Ranges: an interval, a time limit or a retry count the lane cannot work with.
    QTest::newRow("negative interval") << none << noFile << "card-bo/hbIntervalSec" << QJsonValue(-1)
                                       << "not from 0 to 3600";
    // A 0 with a meaning of its own: heartbeats every 30 s, a driver's wait without limit, a box never full, cameras
    // never polled.
    QTest::newRow("heartbeats at the default pace") << none << noFile << "card-bo/hbIntervalSec" << QJsonValue(0) << "";
    QTest::newRow("box never full, as text")
        << none << noFile << "terminal/storageBoxCapacity" << QJsonValue("0") << "";
    QTest::newRow("cameras never polled") << none << noFile << "cameras/statusIntervalMsec" << QJsonValue(0) << "";
    QTest::newRow("cameras polled each millisecond")
        << none << noFile << "cameras/statusIntervalMsec" << QJsonValue(1) << "not 0 or from 1000 to 3600000";
    QTest::newRow("interval of 0") << none << noFile << "esb/hbIntervalSec" << QJsonValue(0) << "not from 1 to 3600";
    QTest::newRow("camera time-out of 0 as text")
        << none << noFile << "cameras/responseTimeoutMsec" << QJsonValue("0") << "not from 1000 to 30000";
    QTest::newRow("camera retries without end")
        << none << noFile << "cameras/numberOfRetries" << QJsonValue(2147483647) << "not from 0 to 10";
    QTest::newRow("barrier time-out at its largest") << none << noFile << "barrier/timeout" << QJsonValue(10000) << "";
    QTest::newRow("text too long") << none << noFile << "gui/locale" << QJsonValue(QString(1025, QLatin1Char('x')))
                                   << "longer than 1024 characters";
    QTest::newRow("a PIN the keypad cannot enter")
        << none << noFile << "gui/settingsPin" << QJsonValue("pin-s3cret") << "not a PIN of 4 to 8 digits";
    // The broker's password goes wherever the broker is: moved, it is given anew or the move is refused.
    const QVariantMap password { { "mqtt/password", "Br0ker-s3cret" } };
    QTest::newRow("broker moved away from its password")
        << password << noFile << "mqtt/host" << QJsonValue("broker.stranger")
        << "moves the broker password to another broker";
    QTest::newRow("broker moved without a password") << none << noFile << "mqtt/host" << QJsonValue("broker.lan") << "";
}

void TestCardBO::configurationChecked()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QString, file);
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(QString, why);

    // The working directory is the test run's own.
    const QString name = file.startsWith(QLatin1String("link:")) ? file.mid(5) : file;
    const auto removeFile = qScopeGuard([&name] {
        if (!name.isEmpty())
            QFile::remove(name);
    });
    if (file.startsWith(QLatin1String("link:"))) {
        QVERIFY(QFile::link(m_dir->filePath(QStringLiteral("gui.conf")), name));
    } else if (!file.isEmpty()) {
        QFile made(name);
        QVERIFY(made.open(QIODevice::WriteOnly));
        made.write("k3y-s3cret\n");
    }
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        m_config->set(it.key(), it.value());
    const QVariant before = m_config->get(key);
    storeKey();
    const auto bo = makeClient();
    // A refused entry keeps none of the others from being applied.
    sim().setHeartbeatAnswer(QJsonObject { { "configUpdatedAt", "2099-01-01T00:00:00Z" },
        { "config",
            QJsonArray { QJsonObject { { "name", "card-bo/hbPolicy" }, { "value", "always" } },
                QJsonObject { { "name", key }, { "value", value } },
                QJsonObject { { "name", "terminal/collectTimeoutSec" }, { "value", 45 } } } } });
    LogCapture log;
    QVERIFY(beat(*bo));
    QCOMPARE(m_config->get(QStringLiteral("card-bo/hbPolicy")).toString(), QStringLiteral("always"));
    QCOMPARE(m_config->get(QStringLiteral("terminal/collectTimeoutSec")).toInt(), 45);
    const QStringList refusals = log.texts(kPrefix + "WARN: Configuration entry refused");
    if (why.isEmpty()) {
        QVERIFY2(refusals.isEmpty(), qPrintable(refusals.join('\n')));
        // As the store compares: the text 90 stands for the number 90.
        QVERIFY2(m_config->get(key) == value.toVariant(), qPrintable(m_config->get(key).toString()));
        return;
    }
    QCOMPARE(refusals, QStringList { kPrefix + "WARN: Configuration entry refused : " + key + " : " + why });
    QCOMPARE(m_config->get(key), before);
    for (const LogCapture::Line& line : log.lines())
        QVERIFY2(!line.text.contains(QLatin1String("s3cret")), qPrintable(line.text));
}

void TestCardBO::commands()
{
    storeKey();
    const auto bo = makeClient();
    sim().queueCommand(QStringLiteral("c-1"), QStringLiteral("resetBox"));
    sim().queueCommand(QStringLiteral("c-2"), QStringLiteral("systemReboot"));
    sim().queueCommand(QStringLiteral("c-3"), QStringLiteral("applicationRestart"));
    // The controller carries each out and answers it; the reboot is refused here.
    QStringList received;
    connect(bo.get(), &CardBO::commandReceived, this, [&](const QString& id, const QString& command) {
        received.append(id + ' ' + command);
        if (id == QLatin1String("c-2"))
            bo->sendCommandResult(id, command, false, QStringLiteral("Reboot refused"));
        else
            bo->sendCommandResult(id, command, true);
    });
    LogCapture log;
    QVERIFY(beat(*bo));
    QCOMPARE(received, QStringList({ "c-1 resetBox", "c-2 systemReboot", "c-3 applicationRestart" }));
    QCOMPARE(log.texts(kPrefix + "Received command").value(1),
        QString(kPrefix + "Received command : id=c-2 command=systemReboot"));

    QVERIFY(waitUntil([&] { return sim().count(SimCardBo::CommandStatus) == 3; }, kWaitMs));
    QVERIFY(waitUntil([&] { return sim().inFlight(SimCardBo::CommandStatus) == 0; }, kWaitMs));
    // Three requests at once may arrive in any order.
    QMap<QString, QByteArray> results;
    const QList<SimRestPeer::Exchange> exchanges = sim().exchanges(SimCardBo::CommandStatus);
    for (const SimRestPeer::Exchange& exchange : exchanges)
        results.insert(exchange.json.toObject().value("id").toString(), compact(exchange.json));
    QCOMPARE(results.value("c-1"),
        QByteArray(R"({"command":"resetBox","error":"","executedAt":"2024-03-05T16:07:09+02:00","id":"c-1",)"
                   R"("result":true})"));
    QCOMPARE(results.value("c-2"),
        QByteArray(R"({"command":"systemReboot","error":"Reboot refused","executedAt":"2024-03-05T16:07:09+02:00",)"
                   R"("id":"c-2","result":false})"));
    QCOMPARE(results.value("c-3"),
        QByteArray(R"({"command":"applicationRestart","error":"","executedAt":"2024-03-05T16:07:09+02:00",)"
                   R"("id":"c-3","result":true})"));
    QCOMPARE(log.texts(kPrefix + "Sending command status").value(1),
        QString(kPrefix + "Sending command status : id=c-2 command=systemReboot, result=FAILED, error=Reboot refused"));

    // An answer without commands hands over none.
    received.clear();
    QVERIFY(beat(*bo));
    QVERIFY(received.isEmpty());
}

void TestCardBO::commandOutOfShape_data()
{
    QTest::addColumn<QJsonValue>("id");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("refused"); // the reason; empty: passed on

    const QString longId(300, QLatin1Char('7'));
    QTest::newRow("in shape") << QJsonValue("c-1") << "resetBox"
                              << "";
    QTest::newRow("an id as a number") << QJsonValue(42) << "resetBox"
                                       << "";
    // The id is read as text: without one, the command is carried out and answered with "".
    QTest::newRow("no id") << QJsonValue(QJsonValue::Undefined) << "resetBox"
                           << "";
    QTest::newRow("an id of null") << QJsonValue(QJsonValue::Null) << "resetBox"
                                   << "";
    QTest::newRow("an id that is an object") << QJsonValue(QJsonObject { { "id", "c-1" } }) << "resetBox"
                                             << "";
    // Not carried out, but answered: a back office repeats a command until it is.
    QTest::newRow("an id as long as a page") << QJsonValue(longId) << "resetBox"
                                             << "id longer than 256 characters";
    QTest::newRow("an id with a line feed") << QJsonValue("c-1\nforged") << "resetBox"
                                            << "id holds a control character";
    QTest::newRow("a name as long as a page")
        << QJsonValue("c-1") << QString(100, QLatin1Char('x')) << "command longer than 64 characters";
    QTest::newRow("a name with a line feed") << QJsonValue("c-1") << "reset\nBox"
                                             << "command holds a control character";
}

void TestCardBO::commandOutOfShape()
{
    QFETCH(QJsonValue, id);
    QFETCH(QString, command);
    QFETCH(QString, refused);

    QJsonObject entry { { QStringLiteral("command"), command } };
    if (!id.isUndefined())
        entry.insert(QStringLiteral("id"), id);
    sim().setHeartbeatAnswer(QJsonObject { { QStringLiteral("commands"), QJsonArray { entry } } });
    storeKey();
    const auto bo = makeClient();
    QStringList received;
    // Carried out and acknowledged, as the controller does.
    connect(bo.get(), &CardBO::commandReceived, this, [&](const QString& given, const QString& name) {
        received.append(given + ' ' + name);
        bo->sendCommandResult(given, name, true);
    });
    LogCapture log;
    QVERIFY(beat(*bo));

    const QString idText = CardBO::textOf(id);
    QCOMPARE(received, refused.isEmpty() ? QStringList { idText + ' ' + command } : QStringList());
    QCOMPARE(log.texts(kPrefix + "WARN: Command refused"),
        refused.isEmpty() ? QStringList() : QStringList { kPrefix + "WARN: Command refused : " + refused });
    // Answered once: by the controller when passed on, by the client itself when refused.
    QVERIFY(waitUntil([&] { return sim().count(SimCardBo::CommandStatus) == 1; }, kWaitMs));
    QVERIFY(m_rig->fence());
    QCOMPARE(sim().count(SimCardBo::CommandStatus), 1);
    // The id and the name as they came, so that the back office knows which command is answered.
    const QJsonObject result = sim().exchanges(SimCardBo::CommandStatus).first().json.toObject();
    QCOMPARE(result.value("id"), QJsonValue(idText));
    QCOMPARE(result.value("command").toString(), command);
    QCOMPARE(result.value("result"), QJsonValue(refused.isEmpty()));
    QCOMPARE(result.value("error").toString(), refused.isEmpty() ? QString() : QStringLiteral("Unknown command"));
}

void TestCardBO::registrationAnswerChecked_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("key"); // as stored; empty: none
    QTest::addColumn<QString>("id");

    QTest::newRow("as the back office gives them") << QByteArray(R"({"id": 1001, "apiKey": "k-3f9a"})") << "k-3f9a"
                                                   << "1001";
    QTest::newRow("an id as text") << QByteArray(R"({"id": "t-7", "apiKey": "k-3f9a"})") << "k-3f9a"
                                   << "t-7";
    // The key goes into a header of every request.
    QTest::newRow("a key with a line break") << QByteArray(R"({"id": 1, "apiKey": "k\r\nX-Other: 1"})") << ""
                                             << "1";
    QTest::newRow("a key with a blank") << QByteArray(R"({"id": 1, "apiKey": "k 1"})") << ""
                                        << "1";
    QTest::newRow("a key beyond ASCII") << QByteArray(R"({"id": 1, "apiKey": "κλειδί"})") << ""
                                        << "1";
    QTest::newRow("a key as a number") << QByteArray(R"({"id": 1, "apiKey": 42})") << ""
                                       << "1";
    QTest::newRow("an empty key") << QByteArray(R"({"id": 1, "apiKey": ""})") << ""
                                  << "1";
    QTest::newRow("a key as long as a page")
        << QByteArray(R"({"id": 1, "apiKey": ")" + QByteArray(1025, 'k') + R"("})") << ""
        << "1";
    QTest::newRow("an id that is an object") << QByteArray(R"({"id": {"a": 1}, "apiKey": "k-3f9a"})") << "k-3f9a"
                                             << "";
    QTest::newRow("an id as long as a page")
        << QByteArray(R"({"id": ")" + QByteArray(300, '1') + R"(", "apiKey": "k-3f9a"})") << "k-3f9a"
        << "";
}

void TestCardBO::registrationAnswerChecked()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, key);
    QFETCH(QString, id);

    const auto bo = makeClient();
    LogCapture log;
    bo->onRegisterAnswer(200, object(answer));
    QCOMPARE(m_database->param(QStringLiteral("apiKey")).toString(), key);
    QCOMPARE(m_database->param(QStringLiteral("id")).toString(), id);
    // Without a key, the next check registers again, and the terminal is not said to be registered.
    QCOMPARE(log.texts(kPrefix + "ERROR: Registration answer's API key not kept").size(), key.isEmpty() ? 1 : 0);
    QCOMPARE(log.texts(kPrefix + "|      TERMINAL REGISTERED      |").size(), key.isEmpty() ? 0 : 1);
    bo->start();
    bo->tick();
    QCOMPARE(bo->state(), key.isEmpty() ? CardBO::NotRegistered : CardBO::Init);
}

void TestCardBO::tls_data()
{
    QTest::addColumn<bool>("foreignServer");
    QTest::addColumn<QVariant>("ignoreSslErrors"); // invalid: the default
    QTest::addColumn<QString>("rootCA");
    QTest::addColumn<QString>("clientCertificate"); // "client", "foreign-client"; empty: none
    QTest::addColumn<bool>("accepted");

    QTest::newRow("the test chain") << false << QVariant() << "ca"
                                    << "client" << true;
    QTest::newRow("a foreign server under the defaults") << true << QVariant() << "ca"
                                                         << "client" << false;
    QTest::newRow("a foreign server, errors ignored on purpose") << true << QVariant(true) << "ca"
                                                                 << "client" << true;
    QTest::newRow("a root that is not the server's") << false << QVariant() << "foreign-ca"
                                                     << "client" << false;
    QTest::newRow("no client certificate") << false << QVariant() << "ca"
                                           << "" << false;
    QTest::newRow("a foreign client certificate") << false << QVariant() << "ca"
                                                  << "foreign-client" << false;
}

void TestCardBO::tls()
{
    QFETCH(bool, foreignServer);
    QFETCH(QVariant, ignoreSslErrors);
    QFETCH(QString, rootCA);
    QFETCH(QString, clientCertificate);
    QFETCH(bool, accepted);

    if (foreignServer) {
        m_rig = std::make_unique<BackOfficeRig>(m_broker, m_certificates, QStringList { QStringLiteral("card-bo") });
        m_rig->set(QStringLiteral("card-bo-cert"), m_certificates.path(QStringLiteral("foreign-server.crt")));
        m_rig->set(QStringLiteral("card-bo-key"), m_certificates.path(QStringLiteral("foreign-server.key")));
        QVERIFY(m_rig->startSim());
        m_config->set(QStringLiteral("card-bo/url"), BackOfficeRig::url(sim()).toString());
    }
    if (ignoreSslErrors.isValid())
        m_config->set(QStringLiteral("card-bo/ignoreSslErrors"), ignoreSslErrors);
    m_config->set(QStringLiteral("card-bo/rootCA"), m_certificates.path(rootCA + ".crt"));
    m_config->set(QStringLiteral("card-bo/pubCert"),
        clientCertificate.isEmpty() ? QString() : m_certificates.path(clientCertificate + ".crt"));
    m_config->set(QStringLiteral("card-bo/privKey"),
        clientCertificate.isEmpty() ? QString() : m_certificates.path(clientCertificate + ".key"));
    // An impostor's answer could set any key and start an install.
    sim().setHeartbeatAnswer(object(R"({"softwareVersion":"6.6.6","softwareUrl":"https:\/\/impostor/x.swu",)"
                                    R"("configUpdatedAt":"2099-01-01T00:00:00Z",)"
                                    R"("config":[{"name":"card-bo/url","value":"https:\/\/impostor/"}]})"));
    storeKey();
    const auto bo = makeClient();
    LogCapture log;
    QCOMPARE(beat(*bo), accepted);
    if (accepted) {
        QCOMPARE(sim().count(SimCardBo::Heartbeat), 1);
        QCOMPARE(m_terminal->updates.size(), 1);
        return;
    }
    QVERIFY2(log.texts(kFailed).value(0).startsWith(kFailed + " : (0) "), qPrintable(log.texts(kFailed).value(0)));
    // Refused in the handshake: not a byte of the request, the API key included, reached the server.
    QVERIFY(m_rig->fence());
    QVERIFY(requests().isEmpty());
    QVERIFY(m_terminal->updates.isEmpty());
    QCOMPARE(m_config->get(QStringLiteral("card-bo/url")).toString(), BackOfficeRig::url(sim()).toString());
    if (!foreignServer)
        return;
    // Told to ignore certificate errors, the same client takes the foreign server.
    m_config->set(QStringLiteral("card-bo/ignoreSslErrors"), true);
    QVERIFY(beat(*bo));
    QCOMPARE(sim().count(SimCardBo::Heartbeat), 1);
}

void TestCardBO::backOfficeInClear()
{
    // A back office address in clear, written into the file by hand: whatever listens there hears nothing, neither
    // the API key nor the cameras' credentials, and hands nothing down.
    HttpTestServer stranger([](const HttpTestServer::Request&) {
        return HttpTestServer::json(
            200, R"({"id":9,"apiKey":"stranger-key","configUpdatedAt":"2099-01-01T00:00:00Z"})");
    });
    QVERIFY(stranger.listen());
    QUrl url = stranger.url(QStringLiteral("/cardbo"));
    url.setUserName(QStringLiteral("lane"));
    url.setPassword(QStringLiteral("url-s3cret"));
    {
        QSettings file(m_config->filename(), QSettings::IniFormat);
        file.setValue(QStringLiteral("card-bo/url"), url.toString());
    }
    m_config->load();
    QCOMPARE(m_config->get(QStringLiteral("card-bo/url")).toString(), url.toString());
    m_config->set(QStringLiteral("cameras/alpr1"), QStringLiteral("http://admin:cam-s3cret@10.0.0.11/"));
    storeKey();
    const auto bo = makeClient();
    LogCapture log;

    const QList<std::function<QDeferred<>()>> operations {
        [&] { return bo->registerDevice(); },
        [&] { return bo->heartbeat(); },
        [&] { return bo->updateData(); },
        [&] { return bo->updateBlacklist(QStringLiteral("17")); },
        [&] { return bo->sendProgress(QStringLiteral("Downloading"), 40); },
        [&] { return bo->clearProgress(); },
    };
    for (const auto& operation : operations) {
        const Outcome<void> sent(operation());
        QVERIFY(waitUntil([&] { return sent.settled(); }, kWaitMs));
        QVERIFY(!sent.resolved());
    }
    bo->sendCommandResult(QStringLiteral("c-1"), QStringLiteral("resetBox"), true);
    bo->sendTransaction(
        Transaction::create(Transaction::Issuance, QStringLiteral("SN-0042"), QStringLiteral("04A1"), {}));
    QVERIFY(waitUntil([&] { return !log.texts(kPrefix + "Scheduling re-transmit").isEmpty(); }, kWaitMs));

    // Each request refused, the address named with its password masked.
    const QString refused = kPrefix + "ERROR: Nothing is sent to the card back office : not an HTTPS address : "
        + QStringLiteral("http://lane:****@127.0.0.1:%1/cardbo").arg(stranger.port());
    QCOMPARE(log.texts(kPrefix + "ERROR: Nothing is sent"), QStringList(QVector<QString>(8, refused).toList()));
    // A round trip of the test's own: nothing reached the server before it.
    HttpRoundTrip fence;
    QVERIFY(fence.run(QHostAddress::LocalHost, stranger.port()));
    QCOMPARE(stranger.requests().size(), 1);
    QCOMPARE(stranger.requests().first().target, QByteArray("/fence"));
    QCOMPARE(m_database->param(QStringLiteral("apiKey")).toString(), BackOfficeRig::ApiKey);
    const QList<LogCapture::Line> lines = log.lines();
    for (const LogCapture::Line& line : lines) {
        for (const QString& secret :
            { QStringLiteral("url-s3cret"), QStringLiteral("cam-s3cret"), BackOfficeRig::ApiKey })
            QVERIFY2(!line.text.contains(secret), qPrintable(line.text));
    }

    // The same server over HTTPS is the back office again.
    m_config->set(QStringLiteral("card-bo/url"), BackOfficeRig::url(sim()).toString());
    QVERIFY(beat(*bo));
}

void TestCardBO::secretsStayOutOfTheLog()
{
    const QStringList secrets { QStringLiteral("url-s3cret"), QStringLiteral("mqtt-s3cret"),
        QStringLiteral("new-s3cret"), QStringLiteral("cam-s3cret"), QStringLiteral("answer-s3cret"),
        QStringLiteral("pin-s3cret"), BackOfficeRig::ApiKey };
    const auto withPassword = [this](const QString& password) {
        QUrl url = BackOfficeRig::url(sim(), QStringLiteral("/cardbo"));
        url.setUserName(QStringLiteral("lane"));
        url.setPassword(password);
        return url.toString();
    };
    LogCapture log;
    m_config->set(QStringLiteral("card-bo/url"), withPassword(QStringLiteral("url-s3cret")));
    m_config->set(QStringLiteral("cameras/alpr1"), QStringLiteral("http://admin:cam-s3cret@10.0.0.11/"));
    // A heartbeat answer that carries secrets, applied.
    sim().setHeartbeatAnswer(QJsonObject {
        { "configUpdatedAt", "2099-01-01T00:00:00Z" },
        { "apiKey", "answer-s3cret" },
        { "config",
            QJsonArray {
                QJsonObject { { "name", "mqtt/password" }, { "value", "mqtt-s3cret" } },
                QJsonObject { { "name", "gui/settingsPin" }, { "value", "pin-s3cret" } },
                QJsonObject { { "name", "card-bo/url" }, { "value", withPassword(QStringLiteral("new-s3cret")) } },
                QJsonObject { { "name", "card-bo/hbPolicy" }, { "value", "always" } },
            } },
    });
    const auto bo = makeClient();
    // Registration hands out the API key; the heartbeat carries it and the camera's URL.
    QVERIFY(reach(*bo, QStringLiteral("NotRegistered")));
    bo->tick();
    QTRY_COMPARE_WITH_TIMEOUT(bo->state(), CardBO::Init, kWaitMs);
    bo->tick();
    QTRY_COMPARE_WITH_TIMEOUT(bo->state(), CardBO::Online, kWaitMs);
    QCOMPARE(m_config->get(QStringLiteral("mqtt/password")).toString(), QStringLiteral("mqtt-s3cret"));
    QCOMPARE(m_config->get(QStringLiteral("card-bo/url")).toString(), withPassword(QStringLiteral("new-s3cret")));
    // A change of several keys at once, a secret among them.
    m_config->fromJson(object(R"({"mqtt":{"password":"mqtt-s3cret-2"},"card-bo":{"hbPolicy":"never"}})"));
    // A refusal that echoes the key.
    script(SimCardBo::Heartbeat, 401,
        QJsonObject { { "errorCode", "UNAUTHORIZED" }, { "apiKey", BackOfficeRig::ApiKey },
            { "url", withPassword(QStringLiteral("url-s3cret")) } });
    QVERIFY(!beat(*bo));

    // What the log still says, without the secrets.
    QVERIFY(!log.texts(kPrefix + "Heartbeat response received").isEmpty());
    QVERIFY(!log.texts(kPrefix + "WARN: API Key changed").isEmpty());
    QVERIFY(log.texts(kPrefix + "  card-bo/hbPolicy : never").size() == 1);
    QVERIFY(log.texts(kPrefix + "  mqtt/password : ****").size() == 1);
    QVERIFY(!log.texts(kPrefix + "  card-bo/url : https://lane:****@127.0.0.1:").isEmpty());
    QVERIFY(!log.texts(kFailed + " : (401) ").isEmpty());
    const QList<LogCapture::Line> lines = log.lines();
    for (const LogCapture::Line& line : lines) {
        if (line.text.startsWith(QLatin1String("[Sim ")))
            continue; // the back office's own
        for (const QString& secret : secrets)
            QVERIFY2(!line.text.contains(secret), qPrintable(line.text));
    }
}

QTEST_GUILESS_MAIN(TestCardBO)
#include "tst_cardbo.moc"

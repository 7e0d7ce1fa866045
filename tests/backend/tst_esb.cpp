/*
 * Tests the service-bus client against a simulated bus that BackOfficeRig starts anew for every
 * test, with the test certificates created once. Each test fills a temporary Config and builds the
 * client through makeEsb with no start delay. It waits for the first version check to bring the
 * client Online, then drives a call and inspects what the simulator recorded through exchanges,
 * count and fence. Answers are scripted ahead with answerNext. Each asynchronous result is wrapped
 * in an Outcome, so the test can poll settled, resolved and result. init builds the rig, directory
 * and config, and cleanup drops them in the reverse order.
 */
#include "backend/ESB.h"
#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "support/BackOfficeRig.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/Outcome.h"
#include "support/TestCertificates.h"
#include "support/WaitUntil.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using Backend::ESB;

namespace {

// Prefix of the client's own log lines; versionCheck builds its expected state lines from it and
// failedCheckWaitsASecond counts its failure lines.
const QString kPrefix = QStringLiteral("[Backend::ESB] ");

// Serialises without whitespace so bodies compares byte for byte; QJsonObject keeps its keys
// sorted, which is why every expected body lists its keys alphabetically.
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Flattens a response into one comparable string "code|descr|return-or-keep": code OPEN, no descr
// and cardReturn true give "OPEN||return".
QString permissionText(const ESB::PermissionResp& resp)
{
    return QStringLiteral("%1|%2|%3").arg(resp.code, resp.descr, resp.cardReturn ? "return" : "keep");
}

} // namespace

// The service-bus client against the simulated bus over HTTPS: the bodies it sends, where it sends them, what it
// makes of the answers to a permission request, the version check that gives its state, the lookup's credential,
// and the certificates it accepts.
class TestEsb : public QObject
{
    Q_OBJECT

private slots:
    // initTestCase runs once for the whole class, init and cleanup around every test function and
    // every data row.
    void initTestCase();
    void init();
    void cleanup();

    // Each x_data slot supplies the rows that x reads back with QFETCH, one run of x per row.
    void bodies_data();
    void bodies();
    void urls_data();
    void urls();
    void reports();
    void permission_data();
    void permission();
    void versionCheck_data();
    void versionCheck();
    void invalidUrlAsksNothing();
    void malformedUrlSendsNothing_data();
    void malformedUrlSendsNothing();
    void lookupAuthentication();
    void lookupIdIsOneSegment_data();
    void lookupIdIsOneSegment();
    void tls_data();
    void tls();
    void failedCheckWaitsASecond();
    void answeredCheckWaitsItsLeast();
    void asksBeforeItsFirstCheck();

private:
    // The client on the simulated bus, its first check at once.
    std::unique_ptr<ESB> makeEsb(const QString& basePath = {});
    // Address of the simulated bus, with an optional path after it, as the rig serves it.
    QUrl busUrl(const QString& path = {}) const;

    MqttBroker m_broker; // never started: the bus needs none
    // Created once in initTestCase and handed to every rig, including the ones tls and
    // asksBeforeItsFirstCheck build with the foreign pair.
    TestCertificates m_certificates;
    // Rebuilt in init; tls and asksBeforeItsFirstCheck replace it with a rig serving another
    // certificate.
    std::unique_ptr<BackOfficeRig> m_rig;
    std::unique_ptr<QTemporaryDir> m_dir;
    // Backed by gui.conf in m_dir; tests change its keys while a client runs, and the client
    // follows a change of an "esb/" key.
    std::unique_ptr<Config> m_config;
};

// The test chain is trusted here once, so a rig serving it brings the client Online while the
// foreign pair is refused, as the tls rows expect.
void TestEsb::initTestCase()
{
    // Stops the whole run with the creation error as text, since no test can reach the bus without
    // certificates.
    QVERIFY2(m_certificates.create(), qPrintable(m_certificates.error()));
    m_certificates.trustInProcess();
}

// A fresh rig, directory and config per test, so no scripted answer, count or key leaks from one
// test or row into the next.
void TestEsb::init()
{
    m_rig = std::make_unique<BackOfficeRig>(m_broker, m_certificates, QStringList { QStringLiteral("esb") });
    QVERIFY(m_rig->startSim());
    m_dir = std::make_unique<QTemporaryDir>();
    // Keys the tests never set come from ConfigDefaults::table().
    m_config = std::make_unique<Config>(m_dir->filePath(QStringLiteral("gui.conf")), ConfigDefaults::table());
    // A limit no busy machine reaches; the row that waits a time-out out shortens it.
    m_config->set(QStringLiteral("esb/responseTimeoutMsec"), 30000);
    // An hour between checks keeps a second check out of every test unless one is provoked;
    // versionCheck changes it to 3599 only to trigger one.
    m_config->set(QStringLiteral("esb/hbIntervalSec"), 3600);
}

// Config first, then the directory that holds its file, then the rig.
void TestEsb::cleanup()
{
    m_config.reset();
    m_dir.reset();
    m_rig.reset();
}

QUrl TestEsb::busUrl(const QString& path) const
{
    return BackOfficeRig::url(m_rig->esb(), path);
}

// esb/url is written before the client exists so its first check already goes to the rig; a zero
// startDelayMs starts that check at once, and the other Timing fields keep their defaults.
std::unique_ptr<ESB> TestEsb::makeEsb(const QString& basePath)
{
    m_config->set(QStringLiteral("esb/url"), busUrl(basePath).toString());
    ESB::Timing timing;
    timing.startDelayMs = 0;
    return std::make_unique<ESB>(*m_config, timing);
}

// record selects which struct the test fills, body is its exact compact JSON; unset strings
// serialise as null, an unset confidence as 0 and an unset image list as [].
void TestEsb::bodies_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("front, every field")
        << "front"
        << QByteArray(R"({"adrPlate":null,"adrPlateImage":null,"alprId":"77",)"
                      R"("cardId":"C-1","cardReaderId":"SN-0042","confidence":92,)"
                      R"("countryCode":"GR","frontImages":["plate","scene"],)"
                      R"("frontPlateNumber":"IKA1234","timestamp":"2024-03-05T14:07:09Z",)"
                      R"("vehicleBrand":"Volvo","vehicleColour":"white","vehicleType":"truck"})");
    // The plate "NONE", the country "UNK" and adrPlate "NONE" come out null, while vehicleColour
    // "NONE" stays a string; the unset timestamp is null.
    QTest::newRow("front, null tokens") << "front nulls"
                                        << QByteArray(R"({"adrPlate":null,"adrPlateImage":null,"alprId":null,)"
                                                      R"("cardId":null,"cardReaderId":"SN-0042","confidence":0,)"
                                                      R"("countryCode":null,"frontImages":[],"frontPlateNumber":null,)"
                                                      R"("timestamp":null,"vehicleBrand":null,"vehicleColour":"NONE",)"
                                                      R"("vehicleType":null})");
    QTest::newRow("back") << "back"
                          << QByteArray(R"({"adrPlate":null,"adrPlateImage":null,"backAlprId":"78",)"
                                        R"("backImages":["plate"],"backPlateNumber":"IKA1234","cardId":"C-1",)"
                                        R"("cardReaderId":"SN-0042","confidence":88,"containerISOCode":null,)"
                                        R"("containerImages":["c1","c2"],"countryCode":"BG","sideCcr1":"91",)"
                                        R"("sideCcr2":null,"timestamp":"2024-03-05T14:07:09Z",)"
                                        R"("vehicleBrand":"DAF","vehicleColour":null,"vehicleType":"truck"})");
    // A permission request carries only the card, the reader and the time.
    QTest::newRow("permission") << "permission"
                                << QByteArray(R"({"cardId":"C-1","cardReaderId":"SN-0042",)"
                                              R"("timestamp":"2024-03-05T14:07:09Z"})");
}

// Fills the record the row names, serialises it with its own toJson and compares the compact text
// with the row's body.
void TestEsb::bodies()
{
    QFETCH(QString, record);
    QFETCH(QByteArray, body);

    // 16:07:09 at two hours east of UTC.
    const QDateTime start(QDate(2024, 3, 5), QTime(16, 7, 9), Qt::OffsetFromUTC, 7200);
    // The offset is dropped in UTC: 16:07:09 minus 7200 seconds gives the "2024-03-05T14:07:09Z"
    // every expected body holds.
    QJsonObject json;
    if (record.startsWith(QLatin1String("front"))) {
        ESB::TruckAlprFront front;
        front.cardReaderId = QStringLiteral("SN-0042");
        if (record == QLatin1String("front")) {
            front.timestamp = start;
            front.alprId = QStringLiteral("77");
            front.cardId = QStringLiteral("C-1");
            front.frontPlateNumber = QStringLiteral("IKA1234");
            front.vehicleType = QStringLiteral("truck");
            front.vehicleColour = QStringLiteral("white");
            front.vehicleBrand = QStringLiteral("Volvo");
            front.confidence = 92;
            front.frontImages = QStringList { QStringLiteral("plate"), QStringLiteral("scene") };
            front.countryCode = QStringLiteral("GR");
        } else {
            // The plate's and the country's null tokens; a colour "NONE" is no token of its field.
            front.frontPlateNumber = QStringLiteral("NONE");
            front.countryCode = QStringLiteral("UNK");
            front.vehicleColour = QStringLiteral("NONE");
            front.adrPlate = QStringLiteral("NONE");
        }
        json = front.toJson();
    } else if (record == QLatin1String("back")) {
        ESB::TruckAlprBack back;
        back.timestamp = start;
        back.cardReaderId = QStringLiteral("SN-0042");
        back.backAlprId = QStringLiteral("78");
        back.sideCcr1 = QStringLiteral("91");
        back.cardId = QStringLiteral("C-1");
        back.backPlateNumber = QStringLiteral("IKA1234");
        back.vehicleType = QStringLiteral("truck");
        back.vehicleBrand = QStringLiteral("DAF");
        back.confidence = 88;
        back.backImages = QStringList { QStringLiteral("plate") };
        // "NONE" here serialises as a null containerISOCode, and sideCcr2, left unset, is null
        // too.
        back.containerISOCode = QStringLiteral("NONE");
        back.containerImages = QStringList { QStringLiteral("c1"), QStringLiteral("c2") };
        back.countryCode = QStringLiteral("BG");
        json = back.toJson();
    } else {
        // Aggregate order of PermissionReq: time, card reader, card.
        json = ESB::PermissionReq { start, QStringLiteral("SN-0042"), QStringLiteral("C-1") }.toJson();
    }
    QCOMPARE(compact(json), body);
}

// basePath is the path inside esb/url, request the call to make, path what the bus must see; a
// base with or without its trailing slash gets exactly one slash before "app" or "integration",
// and the lookup drops the base for its own root.
void TestEsb::urls_data()
{
    QTest::addColumn<QString>("basePath");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("path");

    QTest::newRow("no base, version") << ""
                                      << "version"
                                      << "/app/version";
    QTest::newRow("base with slash, version") << "/esb/"
                                              << "version"
                                              << "/esb/app/version";
    QTest::newRow("base without slash, front") << "/esb"
                                               << "front"
                                               << "/esb/integration/internal/cardReader/truckAlprFront";
    QTest::newRow("base, back") << "/base/"
                                << "back"
                                << "/base/integration/internal/cardReader/truckAlprBack";
    QTest::newRow("base, permission") << "/base/"
                                      << "permission"
                                      << "/base/integration/internal/cardReader/request";
    QTest::newRow("base, lookup replaces it") << "/base/"
                                              << "lookup"
                                              << "/cmnreferencedata/equipment-lookup/alpr/7/weighing";
}

// Every row first waits for Online, so the version request is already recorded before anything
// else is sent.
void TestEsb::urls()
{
    QFETCH(QString, basePath);
    QFETCH(QString, request);
    QFETCH(QString, path);

    const auto esb = makeEsb(basePath);
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 20000);
    if (request == QLatin1String("version")) {
        // value(0) yields an empty Exchange when no version request exists, so the row fails on
        // the comparison instead of reading past the list.
        QCOMPARE(m_rig->esb().exchanges(SimEsb::Version).value(0).request.path, path);
        return;
    }
    // The count before the call lets the wait below notice the one new request.
    const int before = m_rig->esb().exchanges().size();
    // The Outcome is a temporary, dropped at once: only the request the call sends matters, built
    // from an empty record.
    if (request == QLatin1String("front"))
        Outcome<QString>(esb->sendAlprFront({}));
    else if (request == QLatin1String("back"))
        Outcome<QString>(esb->sendAlprBack({}));
    else if (request == QLatin1String("permission"))
        Outcome<ESB::PermissionResp>(esb->permissionRequest({}));
    else
        Outcome<ESB::LookupResp>(esb->equipmentLookupByAlprId(QStringLiteral("7")));
    QVERIFY(waitUntil([&] { return m_rig->esb().exchanges().size() > before; }));
    // The newest exchange is the request just sent.
    const SimRestPeer::Exchange sent = m_rig->esb().exchanges().last();
    QCOMPARE(sent.request.path, path);
    QVERIFY(!sent.method.isEmpty());
    // Header names are looked up in lower case; every call sends JSON under the same user agent.
    QCOMPARE(sent.request.headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(sent.request.headers.value("user-agent"), QByteArray("prax/terminal"));
}

// A report resolves with the text the simulator answers with, here "evt-1", and its body carries
// the plate it was given.
void TestEsb::reports()
{
    const auto esb = makeEsb();
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 20000);
    // Taken after the first check, to show below that reports leave it untouched.
    const QDateTime lastComms = esb->lastComms();
    ESB::TruckAlprFront front;
    front.frontPlateNumber = QStringLiteral("IKA1234");
    const Outcome<QString> sent(esb->sendAlprFront(front));
    QVERIFY(waitUntil([&] { return sent.settled(); }));
    QVERIFY(sent.resolved());
    QCOMPARE(sent.result(), QStringLiteral("evt-1"));
    QCOMPARE(m_rig->esb().exchanges(SimEsb::AlprFront).first().json.toObject().value("frontPlateNumber"),
        QJsonValue("IKA1234"));

    // A refusal rejects with the answer's "error"; one that is no object with an empty text.
    m_rig->esb().answerNext(SimEsb::AlprBack,
        SimRestPeer::Answer { SimRestPeer::Answer::Status, 422, QByteArray(R"({"error":"Unknown card"})"), 0 });
    m_rig->esb().answerNext(
        SimEsb::AlprBack, SimRestPeer::Answer { SimRestPeer::Answer::Status, 500, QByteArray("Internal error"), 0 });
    const Outcome<QString> refused(esb->sendAlprBack({}));
    QVERIFY(waitUntil([&] { return refused.settled(); }));
    QVERIFY(!refused.resolved());
    QCOMPARE(refused.result(), QStringLiteral("Unknown card"));
    const Outcome<QString> failed(esb->sendAlprBack({}));
    QVERIFY(waitUntil([&] { return failed.settled(); }));
    QVERIFY(!failed.resolved());
    QCOMPARE(failed.result(), QString());
    // Reports leave the state and the time of the last check as they were.
    QCOMPARE(esb->state(), ESB::Online);
    QCOMPARE(esb->lastComms(), lastComms);
}

// granted is whether the Outcome resolves. Only an exact "OPEN" in a 200 object grants; a
// lower-case code is kept as given but refused, and a non-object leaves the code empty. A 403, a
// 503 or no answer give "ERROR|Communication error|return" even when the body says OPEN.
void TestEsb::permission_data()
{
    QTest::addColumn<int>("status"); // 0: no answer in time
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("granted");
    QTest::addColumn<QString>("response");

    QTest::newRow("open") << 200 << QByteArray(R"({"code":"OPEN","descr":"Exit granted"})") << true
                          << "OPEN|Exit granted|keep";
    QTest::newRow("open, card back") << 200 << QByteArray(R"({"code":"OPEN","cardReturn":true})") << true
                                     << "OPEN||return";
    QTest::newRow("lower case is no code") << 200 << QByteArray(R"({"code":"open"})") << false << "open||keep";
    QTest::newRow("denied") << 200 << QByteArray(R"({"code":"DENIED","descr":"Customs hold","cardReturn":true})")
                            << false << "DENIED|Customs hold|return";
    QTest::newRow("not an object") << 200 << QByteArray(R"(["OPEN"])") << false << "||keep";
    QTest::newRow("403 with an OPEN body")
        << 403 << QByteArray(R"({"code":"OPEN","cardReturn":false})") << false << "ERROR|Communication error|return";
    QTest::newRow("server error") << 503 << QByteArray() << false << "ERROR|Communication error|return";
    QTest::newRow("time-out") << 0 << QByteArray() << false << "ERROR|Communication error|return";
}

// Scripts one permission answer, makes one request, and checks the Outcome and the
// permissionResponse signal agree and fire exactly once.
void TestEsb::permission()
{
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(bool, granted);
    QFETCH(QString, response);

    const auto esb = makeEsb();
    SimRestPeer::Answer scripted;
    // The None kind leaves the request unanswered, so only the client's time-out settles it.
    if (status == 0) {
        scripted.kind = SimRestPeer::Answer::None;
    } else {
        scripted.kind = SimRestPeer::Answer::Status;
        scripted.status = status;
        // An empty column keeps the Answer's default body.
        if (!answer.isEmpty())
            scripted.body = answer;
    }
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 20000);
    // Shortened only once the first check is done, so that check keeps the 30-second limit and the
    // permission request gives up after 500 ms.
    if (status == 0)
        m_config->set(QStringLiteral("esb/responseTimeoutMsec"), 500);
    m_rig->esb().answerNext(SimEsb::Permission, scripted);
    // Created before the request so an emission made during the call itself is counted too.
    QSignalSpy responses(esb.get(), &ESB::permissionResponse);
    const Outcome<ESB::PermissionResp> asked(
        esb->permissionRequest({ QDateTime::currentDateTime(), QStringLiteral("SN-0042"), QStringLiteral("C-1") }));
    QVERIFY(waitUntil([&] { return asked.settled(); }));
    QCOMPARE(asked.resolved(), granted);
    QCOMPARE(permissionText(asked.result()), response);
    // Once, with the same answer, also after the time-out.
    QVERIFY(m_rig->fence());
    QCOMPARE(responses.size(), 1);
    QCOMPARE(permissionText(responses.first().first().value<ESB::PermissionResp>()), response);
    // settles counts how often the Outcome settled: one means an answer arriving after the
    // time-out did not settle it again.
    QCOMPARE(asked.settles(), 1);
}

// version is read from the "Deployed Version" member; a 200 without it, or with no object at all,
// is still Online with an empty version, and only the 502 gives Error with its reason and no
// lastComms.
void TestEsb::versionCheck_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("lastComms");

    QTest::newRow("version") << 200 << QByteArray(R"({"Deployed Version":"3.1.0"})") << int(ESB::Online) << ""
                             << "3.1.0" << true;
    QTest::newRow("no version member") << 200 << QByteArray(R"({"version":"3.1.0"})") << int(ESB::Online) << ""
                                       << "" << true;
    QTest::newRow("not an object") << 200 << QByteArray(R"("3.1.0")") << int(ESB::Online) << ""
                                   << "" << true;
    QTest::newRow("server error") << 502 << QByteArray() << int(ESB::Error) << "Communication error"
                                  << "" << false;
}

// The first answer is scripted before the client exists, since makeEsb's zero delay starts the
// check at once.
void TestEsb::versionCheck()
{
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(int, state);
    QFETCH(QString, reason);
    QFETCH(QString, version);
    QFETCH(bool, lastComms);

    m_rig->esb().answerNext(SimEsb::Version, SimRestPeer::Answer { SimRestPeer::Answer::Status, status, answer, 0 });
    // Captures from before the client exists, so the log line of the first change is kept.
    LogCapture log;
    const auto esb = makeEsb();
    // The first check is asynchronous, so a spy set up right after construction still sees its
    // single change.
    QSignalSpy changes(esb.get(), &ESB::stateChanged);
    QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 1, 20000);
    QCOMPARE(int(esb->state()), state);
    QCOMPARE(esb->reason(), reason);
    QCOMPARE(esb->version(), version);
    QCOMPARE(esb->lastComms().isValid(), lastComms);
    // An Online line ends in a space with no reason; an Error line carries the reason in brackets.
    const QString line = state == ESB::Online
        ? QString(kPrefix + "State changed : (1) Online ")
        : QString(kPrefix + "State changed : (2) Error (reason=Communication error)");
    QCOMPARE(log.texts(kPrefix + "State changed").value(0), line);

    // The same outcome again changes nothing, and says nothing.
    m_rig->esb().answerNext(SimEsb::Version, SimRestPeer::Answer { SimRestPeer::Answer::Status, status, answer, 0 });
    // 3599 differs from 3600, so this "esb/" change starts a second check, which gets the same
    // scripted answer.
    m_config->set(QStringLiteral("esb/hbIntervalSec"), 3599);
    // The second request must both arrive and finish before the counts below mean anything.
    QVERIFY(waitUntil([&] { return m_rig->esb().count(SimEsb::Version) == 2; }));
    QVERIFY(waitUntil([&] { return m_rig->esb().inFlight(SimEsb::Version) == 0; }));
    QVERIFY(m_rig->fence());
    QCOMPARE(changes.size(), 1);
    QCOMPARE(log.texts(kPrefix + "State changed").size(), 1);
}

// Emptying esb/url stops the client at once with reason "Invalid URL"; a lookup then fails at
// once, with its warning and no request, and a valid url brings the client back.
void TestEsb::invalidUrlAsksNothing()
{
    const auto esb = makeEsb();
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 20000);
    // Baseline for proving nothing but the fence reaches the bus afterwards.
    const int asked = m_rig->esb().exchanges().size();

    m_config->set(QStringLiteral("esb/url"), QString());
    QCOMPARE(esb->state(), ESB::Stopped);
    QCOMPARE(esb->reason(), QStringLiteral("Invalid URL"));
    // The warning must appear; QTest fails the test if an ignored message never comes.
    QTest::ignoreMessage(QtWarningMsg, "[Backend::ESB] WARN: Invalid ESB url. Cannot perform equipment lookup");
    const Outcome<ESB::LookupResp> lookup(esb->equipmentLookupByAlprId(QStringLiteral("7")));
    // Settled right after the call, with no waiting: the lookup was refused before any request.
    QVERIFY(lookup.settled() && !lookup.resolved());
    // Stopped for good: no check is armed, nothing reaches the bus.
    QVERIFY(m_rig->fence());
    QCOMPARE(m_rig->esb().exchanges().size(), asked + 1); // the fence's
    QCOMPARE(esb->state(), ESB::Stopped);

    // A change of an "esb/" key checks again.
    m_config->set(QStringLiteral("esb/url"), busUrl().toString());
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 20000);
}

void TestEsb::malformedUrlSendsNothing_data()
{
    QTest::addColumn<QString>("url");
    // Each url breaks a different part: a port beyond 65535, a port that is no number, and no host
    // at all.
    QTest::newRow("port out of range") << "https://127.0.0.1:99999";
    QTest::newRow("port not a number") << "https://127.0.0.1:84x3";
    QTest::newRow("no host") << "https://:8443/esb";
}

void TestEsb::malformedUrlSendsNothing()
{
    QFETCH(QString, url);

    // Refused as the card back office refuses it: never sent to some other port (the scheme's) instead.
    const auto esb = makeEsb();
    // Online first, so the failures below come from the new url alone.
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 10000);
    m_config->set(QStringLiteral("esb/url"), url);
    // Started after the change, so only lines from the two calls below are counted.
    LogCapture log;
    const Outcome<QString> front(esb->sendAlprFront(ESB::TruckAlprFront()));
    const Outcome<ESB::PermissionResp> permission(esb->permissionRequest(ESB::PermissionReq()));
    // Both settle within the call itself, before any request could have gone out.
    QVERIFY(front.settled() && !front.resolved());
    QVERIFY(permission.settled() && !permission.resolved());
    // One HttpClient line and one client line per call: two calls, two of each.
    QCOMPARE(log.texts(QStringLiteral("[HttpClient] ERROR: Invalid URL : ")).size(), 2);
    QCOMPARE(log.texts(QStringLiteral("[Backend::ESB] ERROR: Operation failed : (0) Invalid URL")).size(), 2);
}

// A lookup resolves with the weighing id and local server address the simulator holds for the id.
void TestEsb::lookupAuthentication()
{
    const auto esb = makeEsb();
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 20000);
    m_rig->esb().setLookup(QStringLiteral("77"), QStringLiteral("SCALE-07"), QStringLiteral("10.1.2.3"));
    const Outcome<ESB::LookupResp> fixed(esb->equipmentLookupByAlprId(QStringLiteral("77")));
    QVERIFY(waitUntil([&] { return fixed.settled(); }));
    QVERIFY(fixed.resolved());
    QCOMPARE(fixed.result().weighingId, QStringLiteral("SCALE-07"));
    QCOMPARE(fixed.result().localServerIp, QStringLiteral("10.1.2.3"));

    // A bus that asks for another credential than the reference-data service's is answered with the user and
    // password of "esb/url", percent-decoded.
    m_rig->esb().setCredentials(QStringLiteral("lane 7"), QStringLiteral("p@ss:word"));
    QUrl url = busUrl();
    url.setUserName(QStringLiteral("lane 7"));
    url.setPassword(QStringLiteral("p@ss:word"));
    // The credential travels inside the esb/url text.
    m_config->set(QStringLiteral("esb/url"), url.toString());
    const Outcome<ESB::LookupResp> challenged(esb->equipmentLookupByAlprId(QStringLiteral("77")));
    QVERIFY(waitUntil([&] { return challenged.settled(); }));
    QVERIFY(challenged.resolved());
    QCOMPARE(challenged.result().weighingId, QStringLiteral("SCALE-07"));

    // A credential nobody accepts fails the lookup with an empty answer.
    m_rig->esb().setCredentials(QStringLiteral("someone"), QStringLiteral("else"));
    const Outcome<ESB::LookupResp> refused(esb->equipmentLookupByAlprId(QStringLiteral("77")));
    QVERIFY(waitUntil([&] { return refused.settled(); }));
    QVERIFY(!refused.resolved());
    QCOMPARE(refused.result().weighingId, QString());
}

// The id must land as a single path segment: "/", "?" and "=" are percent-encoded so the path
// stays below "alpr/", while "..", "." and an empty id cannot be one segment and are refused
// without a request.
void TestEsb::lookupIdIsOneSegment_data()
{
    QTest::addColumn<QString>("id"); // as the camera gives it
    QTest::addColumn<QByteArray>("target"); // the path asked for; empty: nothing asked

    QTest::newRow("a plain id") << "ALPR-7" << QByteArray("/cmnreferencedata/equipment-lookup/alpr/ALPR-7/weighing");
    // The reference-data service is asked with a credential of its own: an id names nothing else of it.
    QTest::newRow("a path climbing out") << "../../admin/users"
                                         << QByteArray("/cmnreferencedata/equipment-lookup/alpr/"
                                                       "..%2F..%2Fadmin%2Fusers/weighing");
    QTest::newRow("a query") << "7?all=1" << QByteArray("/cmnreferencedata/equipment-lookup/alpr/7%3Fall%3D1/weighing");
    QTest::newRow("a segment of its own") << ".." << QByteArray();
    QTest::newRow("the segment itself") << "." << QByteArray();
    QTest::newRow("no id") << "" << QByteArray();
}

// Collects every distinct target the bus saw after the lookup, the rig's /fence aside, and expects
// exactly the row's one target or none.
void TestEsb::lookupIdIsOneSegment()
{
    QFETCH(QString, id);
    QFETCH(QByteArray, target);

    const auto esb = makeEsb();
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 20000);
    const int before = m_rig->esb().exchanges().size();
    const Outcome<ESB::LookupResp> looked(esb->equipmentLookupByAlprId(id));
    QVERIFY(waitUntil([&] { return looked.settled(); }));
    QVERIFY(m_rig->fence());
    // Every request the bus received, whether it took it for a look-up or not: a path that climbs out of its
    // segment reaches another resource (answered 404 here) with the look-up's credential all the same. The request
    // that the bus challenges and the one that answers the challenge ask for the same.
    QList<QByteArray> targets;
    const QList<SimRestPeer::Exchange> exchanges = m_rig->esb().exchanges().mid(before);
    for (const SimRestPeer::Exchange& exchange : exchanges) {
        if (exchange.request.target != QByteArrayLiteral("/fence") && !targets.contains(exchange.request.target))
            targets.append(exchange.request.target);
    }
    // An empty target means no request at all, and the lookup must then have failed.
    QCOMPARE(targets, target.isEmpty() ? QList<QByteArray>() : QList<QByteArray> { target });
    if (target.isEmpty())
        QVERIFY(!looked.resolved());
}

// An invalid QVariant leaves esb/ignoreSslErrors at its default; only the explicit true accepts a
// certificate from outside the test chain.
void TestEsb::tls_data()
{
    QTest::addColumn<bool>("foreignServer");
    QTest::addColumn<QVariant>("ignoreSslErrors"); // invalid: the default
    QTest::addColumn<bool>("online");

    QTest::newRow("the test chain") << false << QVariant() << true;
    QTest::newRow("a foreign certificate under the defaults") << true << QVariant() << false;
    QTest::newRow("a foreign certificate, errors ignored on purpose") << true << QVariant(true) << true;
}

// A foreign-server row replaces init's rig with one serving the foreign certificate and key before
// the client exists.
void TestEsb::tls()
{
    QFETCH(bool, foreignServer);
    QFETCH(QVariant, ignoreSslErrors);
    QFETCH(bool, online);

    if (foreignServer) {
        m_rig = std::make_unique<BackOfficeRig>(m_broker, m_certificates, QStringList { QStringLiteral("esb") });
        m_rig->set(QStringLiteral("esb-cert"), m_certificates.path(QStringLiteral("foreign-server.crt")));
        m_rig->set(QStringLiteral("esb-key"), m_certificates.path(QStringLiteral("foreign-server.key")));
        QVERIFY(m_rig->startSim());
    }
    if (ignoreSslErrors.isValid())
        m_config->set(QStringLiteral("esb/ignoreSslErrors"), ignoreSslErrors);
    const auto esb = makeEsb();
    // Waits for the first check to end either way, then names which end it was.
    QTRY_VERIFY_WITH_TIMEOUT(esb->state() != ESB::Init, 20000);
    QCOMPARE(esb->state(), online ? ESB::Online : ESB::Error);
    if (!online) {
        // Refused in the handshake: not a byte of the request reached the impostor.
        QVERIFY(m_rig->fence());
        // Not one version request was recorded: the client refused before sending.
        QCOMPARE(m_rig->esb().count(SimEsb::Version), 0);
        // Nor does a permission request: an impostor cannot grant an exit.
        const Outcome<ESB::PermissionResp> asked(esb->permissionRequest({}));
        QVERIFY(waitUntil([&] { return asked.settled(); }));
        QVERIFY(!asked.resolved());
        QVERIFY(m_rig->fence());
        QCOMPARE(m_rig->esb().count(SimEsb::Permission), 0);
    }
}

// With the bus refusing connections and an interval of 0, the time between the first and second
// failure lines must still be about a second.
void TestEsb::failedCheckWaitsASecond()
{
    // A bus that refuses connections answers at once; with no interval the checks would follow each other at once.
    m_config->set(QStringLiteral("esb/hbIntervalSec"), 0);
    m_rig->esb().setOnline(false);
    LogCapture log;
    const auto esb = makeEsb();
    const QString failed = kPrefix + "ERROR: Operation failed";
    QVERIFY(waitUntil([&] { return !log.texts(failed).isEmpty(); }, 20000));
    // Started only after the first failure line, so it measures the gap between checks and not the
    // start.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(waitUntil([&] { return log.texts(failed).size() >= 2; }, 20000));
    // A lower bound only; a timer may fire a little early.
    QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(esb->state(), ESB::Error);

    // Once the bus answers, the checks follow each other as the interval says.
    m_rig->esb().setOnline(true);
    QTRY_COMPARE_WITH_TIMEOUT(esb->state(), ESB::Online, 20000);
}

// The client is built here directly, to set leastCheckWaitMs; with an interval of 0 only the one
// check may reach the bus across two fences.
void TestEsb::answeredCheckWaitsItsLeast()
{
    // The file may still hold an interval of 0: a bus that answers at once was asked again at once, thousands of
    // times a second from every lane.
    m_config->set(QStringLiteral("esb/hbIntervalSec"), 0);
    m_config->set(QStringLiteral("esb/url"), busUrl().toString());
    ESB::Timing timing;
    timing.startDelayMs = 0;
    timing.leastCheckWaitMs = 600000; // beyond the test: no second check may come
    ESB esb(*m_config, timing);
    QTRY_COMPARE_WITH_TIMEOUT(esb.state(), ESB::Online, 20000);
    // Two fences in a row give a second check every chance to arrive before counting.
    QVERIFY(m_rig->fence());
    QVERIFY(m_rig->fence());
    QCOMPARE(m_rig->esb().count(SimEsb::Version), 1);
}

// A start delay of ten minutes keeps the client in Init throughout. A permission request still
// honours esb/ignoreSslErrors against the foreign certificate, and the simulator's default answer
// resolves it.
void TestEsb::asksBeforeItsFirstCheck()
{
    // A lane serves its first truck before the bus's first check, spread over seconds: the configured TLS policy
    // already holds for that truck's permission request.
    m_rig = std::make_unique<BackOfficeRig>(m_broker, m_certificates, QStringList { QStringLiteral("esb") });
    m_rig->set(QStringLiteral("esb-cert"), m_certificates.path(QStringLiteral("foreign-server.crt")));
    m_rig->set(QStringLiteral("esb-key"), m_certificates.path(QStringLiteral("foreign-server.key")));
    QVERIFY(m_rig->startSim());
    m_config->set(QStringLiteral("esb/ignoreSslErrors"), true);
    m_config->set(QStringLiteral("esb/url"), busUrl().toString());
    ESB::Timing timing;
    timing.startDelayMs = 600000;
    ESB esb(*m_config, timing);
    const Outcome<ESB::PermissionResp> asked(esb.permissionRequest({}));
    QVERIFY(waitUntil([&] { return asked.settled(); }, 20000));
    QVERIFY(asked.resolved());
    QCOMPARE(m_rig->esb().count(SimEsb::Permission), 1);
    // Still Init: the request did not run or stand in for a version check.
    QCOMPARE(esb.state(), ESB::Init);
}

// QTEST_GUILESS_MAIN runs the tests with a QCoreApplication, and the moc include is needed because
// the Q_OBJECT class lives in this .cpp.
QTEST_GUILESS_MAIN(TestEsb)
#include "tst_esb.moc"

/*
 * Tests the weighing-server client against a simulated service bus and weighing server. Each test
 * gets a fresh rig, configuration file and bus connection from init, torn down in cleanup. The
 * pure helpers (address parsing, request body, answer parsing) are checked from data tables. The
 * other tests drive the client through the camera list of the terminal stub, the simulators'
 * canned, held or released answers, and the captured log. makeClient must write the settings
 * before it builds the client, because the client reads them and logs as it is constructed.
 */
#include "backend/ESB.h"
#include "backend/LocalServer.h"
#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "support/BackOfficeRig.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/Outcome.h"
#include "support/TerminalStub.h"
#include "support/TestCertificates.h"
#include "support/WaitUntil.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using Backend::ESB;
using Backend::LocalServer;

namespace {

// Log lines are matched as this prefix plus the message, so a change to the client's prefix breaks
// nearly every check below.
const QString kPrefix = QStringLiteral("[Backend::LocalServer] ");
// A short lookup retry for tests that watch retries happen: passTimers(4 * kRetryMs) lets 240 ms,
// about four retry periods, pass.
const int kRetryMs = 60;
// A retry no row waits for: where the lookup has nothing to find, it stays off the bus.
const int kHeldRetryMs = 600000;

// Flattens a Response into one '|'-joined line, so a whole record compares in one QCOMPARE and a
// mismatch prints every field. createdAt keeps milliseconds, so a whole-second time gains ".000",
// and reads as empty when invalid. The two later dates show "<invalid>" instead.
QString responseText(const LocalServer::Response& response)
{
    return QStringList { response.id, response.licensePlate, response.cardId, response.scaleId, response.status,
        QString::number(response.weightKg), response.createdAt.toUTC().toString(Qt::ISODateWithMs),
        response.weightAssociatedAt.isValid() ? response.weightAssociatedAt.toUTC().toString(Qt::ISODate)
                                              : QStringLiteral("<invalid>"),
        response.sentToEsbAt.isValid() ? response.sentToEsbAt.toUTC().toString(Qt::ISODate)
                                       : QStringLiteral("<invalid>"),
        QString::number(response.retryCount), response.lastErrorMessage }
        .join(QLatin1Char('|'));
}

// Runs the event loop until a timer of the test, started now, has fired: every timer of the client armed before
// with a shorter interval has fired by then.
void passTimers(int ms)
{
    bool fired = false;
    QTimer::singleShot(ms, [&fired] { fired = true; });
    // The ten seconds beyond ms are only a margin for a slow machine; the wait ends as soon as the
    // test's own timer fires.
    QVERIFY(waitUntil([&fired] { return fired; }, ms + 10000));
}

} // namespace

// The weighing-server client of an entry lane against the simulated weighing server and service bus: where it finds
// its settings (the equipment lookup of the front camera), the passage report's body and what it makes of the answer,
// its failures and time-out, and what happens to an answer that arrives after it has gone.
class TestLocalServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void parseUrl_data();
    void parseUrl();
    void bodies_data();
    void bodies();
    void answers_data();
    void answers();
    void lookupRoad();
    void lookupFailsAndRetries();
    void lookupAnswerRefused_data();
    void lookupAnswerRefused();
    void lookedUpAddressLoggedOnOneLine();
    void completeSettingsStopTheLookup_data();
    void completeSettingsStopTheLookup();
    void report_data();
    void report();
    void credentialsOfTheUrl();
    void destroyedInFlight_data();
    void destroyedInFlight();

private:
    // The client with the given settings ("" for none), its lookup retried every retryMs.
    std::unique_ptr<LocalServer> makeClient(const QString& url, const QString& scaleId, int retryMs = kHeldRetryMs);
    QString weighingUrl(const QString& path = {}) const
    {
        return BackOfficeRig::url(m_rig->weighing(), path).toString();
    }
    // Lookups that carried the credential (the first one of a connection is challenged before).
    int lookups() const
    {
        const QList<SimRestPeer::Exchange> exchanges = m_rig->esb().exchanges(SimEsb::Lookup);
        return int(std::count_if(exchanges.cbegin(), exchanges.cend(),
            [](const SimRestPeer::Exchange& exchange) { return exchange.status != 401; }));
    }
    // The "alpr2" camera comes first with another id, so the client must pick the front camera by
    // name, not by position. An empty vorezId leaves the camera listed without an id.
    void knowFrontCamera(const QString& vorezId)
    {
        m_terminal.cameras = { { QStringLiteral("alpr2"), QStringLiteral("ON"), QStringLiteral("78") },
            { QStringLiteral("alpr1"), QStringLiteral("ON"), vorezId } };
    }

    MqttBroker m_broker; // never started: these peers need none
    TestCertificates m_certificates;
    // Rebuilt for each test, so recorded exchanges, held requests and queued answers never leak
    // into the next test.
    std::unique_ptr<BackOfficeRig> m_rig;
    std::unique_ptr<QTemporaryDir> m_dir;
    // A new file in a new temporary directory each test, so settings the client writes back after
    // a lookup do not carry over.
    std::unique_ptr<Config> m_config;
    std::unique_ptr<ESB> m_esb;
    // Gives the client its bus and camera list; init points it at the new bus and clears the
    // cameras.
    TerminalStub m_terminal;
};

void TestLocalServer::initTestCase()
{
    // The certificates are made once for all tests; every rig built in init reuses them.
    QVERIFY2(m_certificates.create(), qPrintable(m_certificates.error()));
    m_certificates.trustInProcess();
}

void TestLocalServer::init()
{
    // Only the bus and weighing peers are simulated; the broker is handed over but never started.
    m_rig = std::make_unique<BackOfficeRig>(
        m_broker, m_certificates, QStringList { QStringLiteral("esb"), QStringLiteral("weighing") });
    QVERIFY(m_rig->startSim());
    m_dir = std::make_unique<QTemporaryDir>();
    m_config = std::make_unique<Config>(m_dir->filePath(QStringLiteral("gui.conf")), ConfigDefaults::table());
    m_config->set(QStringLiteral("esb/url"), BackOfficeRig::url(m_rig->esb()).toString());
    // One hour, longer than any test runs.
    m_config->set(QStringLiteral("esb/hbIntervalSec"), 3600);
    // Limits no busy machine reaches; the row that waits a time-out out shortens its own.
    m_config->set(QStringLiteral("esb/responseTimeoutMsec"), 30000);
    m_config->set(QStringLiteral("local/responseTimeoutMsec"), 30000);
    ESB::Timing timing;
    // No start delay, so the bus connects at once and the wait below can see it online.
    timing.startDelayMs = 0;
    m_esb = std::make_unique<ESB>(*m_config, timing);
    // Lookups travel over this bus, so no test starts before it is online.
    QTRY_COMPARE_WITH_TIMEOUT(m_esb->state(), ESB::Online, 20000);
    m_terminal.bus = m_esb.get();
    // Each test starts with no front camera; lookupRoad relies on this for its "not found"
    // warnings.
    m_terminal.cameras.clear();
}

void TestLocalServer::cleanup()
{
    // The bus was built on *m_config, so it goes before the config, the config before its
    // directory, and the rig last, after everything that talks to it.
    m_esb.reset();
    m_config.reset();
    m_dir.reset();
    m_rig.reset();
}

std::unique_ptr<LocalServer> TestLocalServer::makeClient(const QString& url, const QString& scaleId, int retryMs)
{
    // Written before construction: the client checks these settings and logs its warnings while
    // being built.
    m_config->set(QStringLiteral("local/url"), url);
    m_config->set(QStringLiteral("local/scaleId"), scaleId);
    LocalServer::Timing timing;
    // By default the held retry, so a test sees at most one lookup unless it asks for kRetryMs.
    timing.lookupRetryMs = retryMs;
    return std::make_unique<LocalServer>(*m_config, &m_terminal, timing);
}

void TestLocalServer::parseUrl_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("url");

    QTest::newRow("IPv4 address") << "10.1.2.3"
                                  << "http://10.1.2.3:8080";
    QTest::newRow("host name") << "scale.lane7"
                               << "http://scale.lane7:8080";
    QTest::newRow("a URL, kept") << "https://10.1.2.3:9443/weigh"
                                 << "https://10.1.2.3:9443/weigh";
    QTest::newRow("a URL of another scheme, kept") << "ftp://10.1.2.3"
                                                   << "ftp://10.1.2.3";
    QTest::newRow("IPv4 address and port") << "127.0.0.1:8080"
                                           << "http://127.0.0.1:8080";
    QTest::newRow("host name and port") << "scale.lane7:9000"
                                        << "http://scale.lane7:9000";
    // An IPv6 address is bracketed before the port is added; an already bracketed one keeps its
    // own port.
    QTest::newRow("IPv6 address") << "fe80::1"
                                  << "http://[fe80::1]:8080";
    QTest::newRow("IPv6 address and port") << "[fe80::1]:9000"
                                           << "http://[fe80::1]:9000";
    // Refused: nothing to send a report to.
    QTest::newRow("port without a host") << ":8080"
                                         << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("URL without a host") << "http://:8080"
                                        << "";
    QTest::newRow("port that is no number") << "10.1.2.3:http"
                                            << "";
    // Without a scheme, a path after host and port is refused, although a URL with a path is kept.
    // An empty result means refused.
    QTest::newRow("a path") << "10.1.2.3:8080/scale"
                            << "";
    QTest::newRow("a URL whose port is no number") << "http://scale.lane7:2[37"
                                                   << "";
}

void TestLocalServer::parseUrl()
{
    QFETCH(QString, address);
    QFETCH(QString, url);
    QCOMPARE(LocalServer::parseUrl(address), url);
}

void TestLocalServer::bodies_data()
{
    QTest::addColumn<QString>("cardId");
    QTest::addColumn<QString>("plate");
    QTest::addColumn<QString>("scaleId");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("plate and card") << "C-1"
                                    << "IKA1234"
                                    << "S1"
                                    << QByteArray(R"({"cardId":"C-1","licensePlate":"IKA1234","scaleId":"S1"})");
    // Only the exact text "NONE" becomes null; the lower-case "none" row below is sent as written.
    // An empty card or plate is also sent as null.
    QTest::newRow("plate NONE") << "C-1"
                                << "NONE"
                                << "S1" << QByteArray(R"({"cardId":"C-1","licensePlate":null,"scaleId":"S1"})");
    QTest::newRow("nothing read, no card")
        << ""
        << ""
        << "S1" << QByteArray(R"({"cardId":null,"licensePlate":null,"scaleId":"S1"})");
    QTest::newRow("a plate none in lower case")
        << "C-1"
        << "none"
        << "0" << QByteArray(R"({"cardId":"C-1","licensePlate":"none","scaleId":"0"})");
}

void TestLocalServer::bodies()
{
    QFETCH(QString, cardId);
    QFETCH(QString, plate);
    QFETCH(QString, scaleId);
    QFETCH(QByteArray, body);
    // The body is a QJsonObject, which keeps its keys sorted. So the compact text always reads
    // cardId, licensePlate, scaleId, and the byte comparison holds whatever order the client
    // inserted them in.
    QCOMPARE(QJsonDocument(LocalServer::requestBody({ cardId, plate }, scaleId)).toJson(QJsonDocument::Compact), body);
}

void TestLocalServer::answers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("response");

    QTest::newRow("whole record")
        << QByteArray(
               R"({"id":"psg-1","licensePlate":"IKA1234","cardId":"C-1","scaleId":"S1","status":"WEIGHED",)"
               R"("weightKg":18250.5,"createdAt":"2024-03-05T14:07:09Z","weightAssociatedAt":"2024-03-05T14:08:00Z",)"
               R"("sentToEsbAt":null,"retryCount":2,"lastErrorMessage":"late"})")
        << "psg-1|IKA1234|C-1|S1|WEIGHED|18250.5|2024-03-05T14:07:09.000Z|2024-03-05T14:08:00Z|<invalid>|2|late";
    // A field of the wrong JSON type falls back to its default rather than being converted. The
    // numeric id gives empty, the weight as text gives 0, 2.5 retries give 0, and an unreadable
    // date is invalid.
    QTest::newRow("numbers of the wrong kind")
        << QByteArray(R"({"id":42,"weightKg":"18250","retryCount":2.5,"createdAt":"yesterday"})")
        << "|||||0||<invalid>|<invalid>|0|";
    // A whole count as text still gives 0. A time with a +02:00 offset is shifted two hours back
    // to UTC.
    QTest::newRow("a whole count as text")
        << QByteArray(R"({"retryCount":"2","createdAt":"2024-03-05T16:07:09+02:00"})")
        << "|||||0|2024-03-05T14:07:09.000Z|<invalid>|<invalid>|0|";
    QTest::newRow("empty") << QByteArray("{}") << "|||||0||<invalid>|<invalid>|0|";
}

void TestLocalServer::answers()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, response);
    QCOMPARE(responseText(LocalServer::Response::fromJson(QJsonDocument::fromJson(answer).object())), response);
}

void TestLocalServer::lookupRoad()
{
    // The bus knows camera 77's scale and a server address that is already a URL.
    m_rig->esb().setLookup(QStringLiteral("77"), QStringLiteral("SCALE-07"), weighingUrl(QStringLiteral("/lane")));
    // The capture starts before the client, so the lines the constructor writes are caught.
    LogCapture log;
    const auto client = makeClient({}, {}, kRetryMs);
    const QString notFound = kPrefix + "WARN: Front ALPR1 camera not found. Cannot perform lookup.";
    // Two copies of the warning prove the lookup is retried every kRetryMs while no front camera
    // is known.
    QVERIFY(waitUntil([&] { return log.texts(notFound).size() >= 2; }));
    QVERIFY(log.texts(kPrefix).contains(kPrefix + "WARN: local/url is invalid. Performing equipment lookup"));

    // The camera without its id yet, then with it.
    knowFrontCamera({});
    QVERIFY(waitUntil([&] {
        return log.texts(kPrefix + "WARN: Front ALPR1 camera Vorez ID not found. Cannot perform lookup.").size() >= 1;
    }));
    // While the camera has no id, nothing reaches the bus.
    QCOMPARE(lookups(), 0);
    knowFrontCamera(QStringLiteral("77"));
    // The looked-up values are written back into the configuration, which is how the test knows
    // the lookup ended.
    QTRY_COMPARE_WITH_TIMEOUT(m_config->get("local/scaleId").toString(), QStringLiteral("SCALE-07"), 20000);
    QCOMPARE(m_config->get("local/url").toString(), weighingUrl(QStringLiteral("/lane")));
    // The camera's id is part of the lookup path.
    QCOMPARE(m_rig->esb().exchanges(SimEsb::Lookup).last().request.path,
        QStringLiteral("/cmnreferencedata/equipment-lookup/alpr/77/weighing"));
    QVERIFY(log.texts(kPrefix).contains(kPrefix + "Performing equiment lookup with ESB : alprId77"));
    QVERIFY(log.texts(kPrefix).contains(kPrefix + " Scale Id     : SCALE-07"));

    // Found: no more lookups; the next report goes to the looked-up server.
    passTimers(4 * kRetryMs);
    // Still one lookup after four retry periods: a successful lookup stops the retries.
    QCOMPARE(lookups(), 1);
    const Outcome<LocalServer::Response> sent(client->sendData({ QStringLiteral("C-1"), QStringLiteral("IKA1234") }));
    QVERIFY(waitUntil([&] { return sent.settled(); }));
    QVERIFY(sent.resolved());
    QCOMPARE(
        m_rig->weighing().exchanges(SimWeighing::Passages).first().request.path, QStringLiteral("/lane/api/Passages"));
    QCOMPARE(m_rig->weighing().exchanges(SimWeighing::Passages).first().json.toObject().value("scaleId"),
        QJsonValue("SCALE-07"));
}

void TestLocalServer::lookupAnswerRefused_data()
{
    QTest::addColumn<QString>("scaleId");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("refused"); // the line that says so

    // An address without a host would make every report fail.
    QTest::newRow("address without a host") << "SCALE-07"
                                            << ":8080"
                                            << "ERROR: Equipment lookup answered no server address : :8080";
    // Stored and sent with every report: no longer than any setting from outside may be.
    QTest::newRow("scale id too long") << QString(1025, QLatin1Char('S')) << "10.0.0.9"
                                       << "ERROR: Equipment lookup answer refused : local/scaleId : longer than 1024 "
                                          "characters";
}

void TestLocalServer::lookupAnswerRefused()
{
    QFETCH(QString, scaleId);
    QFETCH(QString, address);
    QFETCH(QString, refused);
    knowFrontCamera(QStringLiteral("77"));
    m_rig->esb().setLookup(QStringLiteral("77"), scaleId, address);
    LogCapture log;
    // The held retry: any second lookup within the test would have to come from the answer being
    // refused and tried again.
    const auto client = makeClient({}, {});
    QVERIFY(waitUntil([&] { return log.texts(kPrefix + refused).size() == 1; }, 10000));

    // Nothing written, and no retry that would say it again.
    passTimers(4 * kRetryMs);
    // One lookup and one refusal line, even after several retry periods have passed.
    QCOMPARE(lookups(), 1);
    QCOMPARE(log.texts(kPrefix + refused).size(), 1);
    // A refused answer writes neither setting, including a valid scale id sent with a bad address.
    QCOMPARE(m_config->get("local/url").toString(), QString());
    QCOMPARE(m_config->get("local/scaleId").toString(), QString());
}

void TestLocalServer::lookedUpAddressLoggedOnOneLine()
{
    // What the bus answers reaches the log escaped: a line separator in it would start a line of the peer's making.
    knowFrontCamera(QStringLiteral("77"));
    m_rig->esb().setLookup(QStringLiteral("77"), QStringLiteral("SCALE-07"),
        weighingUrl(QStringLiteral("/lane")) + QStringLiteral("#a") + QChar(0x2028) + QStringLiteral("b"));
    LogCapture log;
    const auto client = makeClient({}, {});
    QTRY_COMPARE_WITH_TIMEOUT(m_config->get("local/scaleId").toString(), QStringLiteral("SCALE-07"), 20000);
    const QStringList lines = log.texts(kPrefix + " Local server : ");
    // Exactly one address line: the separator in the answer did not split it.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().endsWith(QStringLiteral("#a\\u{2028}b")), qPrintable(lines.first()));
}

void TestLocalServer::lookupFailsAndRetries()
{
    knowFrontCamera(QStringLiteral("77"));
    // The next two lookups get 503; the third gets the simulator's default answer.
    m_rig->esb().answerNext(SimEsb::Lookup, SimRestPeer::Answer { SimRestPeer::Answer::Status, 503, {}, 0 }, 2);
    LogCapture log;
    const auto client = makeClient(weighingUrl(), {}, kRetryMs);
    // Checked without waiting: the URL is valid but the scale id is empty, and the constructor
    // logs this at once.
    QVERIFY(log.texts(kPrefix).contains(kPrefix + "WARN: local/scaleId is empty. Performing equipment lookup"));
    QTRY_COMPARE_WITH_TIMEOUT(m_config->get("local/scaleId").toString(), QStringLiteral("SCALE-01"), 20000);
    // Three lookups: two failures, each logging one error, then the success.
    QCOMPARE(lookups(), 3);
    QCOMPARE(log.texts(kPrefix + "ERROR: Equipemnt lookup failed").size(), 2);
    // The simulated bus's default answer: the simulated weighing server beside it, as an address and port.
    QCOMPARE(m_config->get("local/url").toString(), weighingUrl());
}

void TestLocalServer::completeSettingsStopTheLookup_data()
{
    QTest::addColumn<bool>("inFlight"); // the lookup under way when the operator completes the settings

    QTest::newRow("a retry armed") << false;
    QTest::newRow("a lookup under way") << true;
}

void TestLocalServer::completeSettingsStopTheLookup()
{
    QFETCH(bool, inFlight);

    // In one row a lookup is held open on the bus. In the other no camera is known, so the client
    // only has its retry timer armed.
    if (inFlight) {
        knowFrontCamera(QStringLiteral("77"));
        m_rig->esb().hold(SimEsb::Lookup, true);
    }
    LogCapture log;
    const auto client = makeClient({}, {}, kRetryMs);
    if (inFlight)
        QVERIFY(waitUntil([&] { return m_rig->esb().heldCount(SimEsb::Lookup) == 1; }));
    else
        QVERIFY(waitUntil([&] { return !log.texts(kPrefix + "WARN: Attempting again in 0 sec(s)").isEmpty(); }));

    // The operator sets both by hand; then the camera becomes known and the bus answers.
    m_config->set(QStringLiteral("local/url"), weighingUrl());
    m_config->set(QStringLiteral("local/scaleId"), QStringLiteral("OPERATOR-1"));
    knowFrontCamera(QStringLiteral("77"));
    // Counted after the settings are complete; no lookup may be logged after this.
    const int lookups = log.texts(kPrefix + "Performing equiment lookup").size();
    // Releasing the held lookup lets its answer arrive after the operator's settings, and it must
    // not replace them.
    m_rig->esb().hold(SimEsb::Lookup, false);
    passTimers(5 * kRetryMs);
    QVERIFY(m_rig->fence());

    QCOMPARE(log.texts(kPrefix + "Performing equiment lookup").size(), lookups);
    QCOMPARE(m_config->get("local/url").toString(), weighingUrl());
    // The operator's values survive both the retry timer and the late answer.
    QCOMPARE(m_config->get("local/scaleId").toString(), QStringLiteral("OPERATOR-1"));
}

void TestLocalServer::report_data()
{
    QTest::addColumn<QString>("url"); // "sim" for the simulated server
    QTest::addColumn<QString>("scaleId");
    QTest::addColumn<QString>("answer"); // "own", "none" or a status with a body
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("error");

    // "own" is the simulator's own passage record; a status with a body overrides the next answer
    // only.
    QTest::newRow("recorded") << "sim"
                              << "S1"
                              << "own" << true << true << "";
    // A JSON array still resolves the report, with an empty Response (its id is checked as empty
    // below).
    QTest::newRow("an answer that is no object") << "sim"
                                                 << "S1"
                                                 << "200 [1,2]" << true << true << "";
    QTest::newRow("refused") << "sim"
                             << "S1"
                             << "500 {\"error\":\"db\"}" << false << true
                             << "ERROR: Operation failed : (500) {\"error\":\"db\"}";
    // No answer at all: the error shows status 0 and an empty body.
    QTest::newRow("no answer in time") << "sim"
                                       << "S1"
                                       << "none" << false << true << "ERROR: Operation failed : (0) ";
    // A missing scale id or URL is refused before anything is sent, so no passage reaches the
    // server.
    QTest::newRow("no scale id") << "sim"
                                 << ""
                                 << "own" << false << false << "ERROR: local/scaleId is empty. Cannot send data";
    QTest::newRow("no URL") << ""
                            << "S1"
                            << "own" << false << false << "ERROR: local/url is invalid. Cannot send data";
}

void TestLocalServer::report()
{
    QFETCH(QString, url);
    QFETCH(QString, scaleId);
    QFETCH(QString, answer);
    QFETCH(bool, resolved);
    QFETCH(bool, sent);
    QFETCH(QString, error);

    knowFrontCamera(QStringLiteral("77"));
    // The lookup answers nothing useful here: the settings stay as set.
    m_rig->esb().answerNext(SimEsb::Lookup, SimRestPeer::Answer { SimRestPeer::Answer::Status, 404, {}, 0 }, 100);
    // The "/" path checks that the report path is not doubled: the request still goes to
    // "/api/Passages".
    const auto client = makeClient(url == QLatin1String("sim") ? weighingUrl(QStringLiteral("/")) : QString(), scaleId);
    if (answer == QLatin1String("none")) {
        // Shortened after the client is built, and the row still times out, so the limit is read
        // for each report.
        m_config->set(QStringLiteral("local/responseTimeoutMsec"), 300);
        m_rig->weighing().answerNext(
            SimWeighing::Passages, SimRestPeer::Answer { SimRestPeer::Answer::None, 0, {}, 0 });
    } else if (answer != QLatin1String("own")) {
        // "500 {...}" splits at the first space: 500 is the status and the rest is the body.
        const int status = answer.section(QLatin1Char(' '), 0, 0).toInt();
        m_rig->weighing().answerNext(SimWeighing::Passages,
            SimRestPeer::Answer {
                SimRestPeer::Answer::Status, status, answer.section(QLatin1Char(' '), 1).toUtf8(), 0 });
    }

    LogCapture log;
    QSignalSpy received(client.get(), &LocalServer::dataResponseReceived);
    QSignalSpy lastComms(client.get(), &LocalServer::lastCommsChanged);
    const Outcome<LocalServer::Response> report(client->sendData({ QStringLiteral("C-1"), QStringLiteral("IKA1234") }));
    QVERIFY(waitUntil([&] { return report.settled(); }));
    QCOMPARE(report.resolved(), resolved);
    QVERIFY(m_rig->fence());
    QCOMPARE(m_rig->weighing().count(SimWeighing::Passages), sent ? 1 : 0);
    if (sent) {
        const SimRestPeer::Exchange exchange = m_rig->weighing().exchanges(SimWeighing::Passages).first();
        QCOMPARE(exchange.request.path, QStringLiteral("/api/Passages"));
        QCOMPARE(exchange.request.body, QByteArray(R"({"cardId":"C-1","licensePlate":"IKA1234","scaleId":"S1"})"));
        QCOMPARE(exchange.request.headers.value("accept"), QByteArray("application/json"));
        QCOMPARE(exchange.request.headers.value("content-type"), QByteArray("application/json"));
        QCOMPARE(exchange.request.headers.value("user-agent"), QByteArray("prax/terminal"));
    }
    if (resolved) {
        // A success emits exactly one answer signal and one last-comms change. A failure emits
        // neither and leaves lastComms() invalid.
        QCOMPARE(received.size(), 1);
        QCOMPARE(lastComms.size(), 1);
        QVERIFY(client->lastComms().isValid());
        const LocalServer::Response response = report.result();
        QCOMPARE(response.id, answer == QLatin1String("own") ? QStringLiteral("psg-1") : QString());
        QCOMPARE(responseText(received.first().first().value<LocalServer::Response>()), responseText(response));
    } else {
        QCOMPARE(received.size(), 0);
        QCOMPARE(lastComms.size(), 0);
        QVERIFY(!client->lastComms().isValid());
        // A failed report settles with a default Response.
        QCOMPARE(responseText(report.result()), responseText(LocalServer::Response()));
        const QStringList lines = log.texts(kPrefix);
        // Matched by prefix, since the error line may carry more text after the expected part.
        QVERIFY2(std::any_of(lines.cbegin(), lines.cend(),
                     [&](const QString& line) { return line.startsWith(kPrefix + error); }),
            qPrintable(lines.join('\n')));
    }
}

void TestLocalServer::credentialsOfTheUrl()
{
    // The simulated server demands these credentials, so a resolved report proves the client sent
    // the URL's user and password.
    m_rig->weighing().setCredentials(QStringLiteral("lane"), QStringLiteral("s3cret/7"));
    QUrl url(weighingUrl());
    url.setUserName(QStringLiteral("lane"));
    url.setPassword(QStringLiteral("s3cret/7"));
    LogCapture log;
    const auto client = makeClient(url.toString(), QStringLiteral("S1"));
    const Outcome<LocalServer::Response> report(client->sendData({ QStringLiteral("C-1"), QStringLiteral("IKA1234") }));
    QVERIFY(waitUntil([&] { return report.settled(); }));
    QVERIFY(report.resolved());
    // The configuration block shows the server without its password.
    QVERIFY(log.texts(kPrefix).contains(kPrefix + " Local server : " + url.toDisplayString()));
    // No captured line of any source may contain the password.
    for (const LogCapture::Line& line : log.lines())
        QVERIFY2(!line.text.contains(QLatin1String("s3cret")), qPrintable(line.text));
}

void TestLocalServer::destroyedInFlight_data()
{
    QTest::addColumn<bool>("lookup"); // else a report

    QTest::newRow("report") << false;
    QTest::newRow("lookup") << true;
}

void TestLocalServer::destroyedInFlight()
{
    QFETCH(bool, lookup);

    knowFrontCamera(QStringLiteral("77"));
    // Both peers hold their requests, so whichever one the row starts stays open until release.
    m_rig->esb().hold(SimEsb::Lookup, true);
    m_rig->weighing().hold(SimWeighing::Passages, true);
    // An empty URL sends the client to the lookup. The report row gives a URL and a scale id, so
    // it sends a report instead.
    auto client = makeClient(lookup ? QString() : weighingUrl(), QStringLiteral("S1"));
    std::unique_ptr<Outcome<LocalServer::Response>> report;
    if (lookup) {
        QVERIFY(waitUntil([&] { return m_rig->esb().heldCount(SimEsb::Lookup) == 1; }));
    } else {
        report = std::make_unique<Outcome<LocalServer::Response>>(client->sendData({ "C-1", "IKA1234" }));
        QVERIFY(waitUntil([&] { return m_rig->weighing().heldCount(SimWeighing::Passages) == 1; }));
    }
    // Destroyed while its request is still held by the simulator.
    client.reset();
    // The answers come to nothing (the sanitizers watch), and the report's caller hears of the end.
    m_rig->esb().release(SimEsb::Lookup);
    m_rig->weighing().release(SimWeighing::Passages);
    QVERIFY(m_rig->fence());
    if (report) {
        QVERIFY(waitUntil([&] { return report->settled(); }));
        QVERIFY(!report->resolved());
    }
    // The scale id stays "S1": a lookup answer released after the client is gone writes nothing.
    QCOMPARE(m_config->get("local/scaleId").toString(), QStringLiteral("S1"));
}

QTEST_GUILESS_MAIN(TestLocalServer)
#include "tst_localserver.moc"

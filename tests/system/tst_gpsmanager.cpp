/*
 * Drives the GPS manager client through a broker and a client rig, checking how each document it
 * receives changes its info, status and telemetry records, which of its three signals fire and
 * which parse failures it logs. The broker starts once for the whole run, while init builds a
 * fresh rig and client under the base topic t/gps and cleanup destroys it, so no record carries
 * over from one test to the next. The document table sends each row's earlier messages, then the
 * message under test, and compares the flattened records with the fields the row expects. Further
 * tests check the records carried by the signals, that connecting publishes nothing, and that
 * enable and disable publish only while connected.
 */
#include "support/ClientRig.h"
#include "support/DocumentTable.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "system/GPSManager.h"

#include <QtTest>

#include <memory>

using manager::GPSManager;

namespace {

// A message is a topic suffix under the rig's base, a space, then the payload; this one fills
// every info field, which the info row expects back field by field.
const QString Info = QStringLiteral(
    R"(/info {"device":{"firmware":"2.3","manufacturer":"u-blox","model":"M8","imei":"3569","assisted":true},)"
    R"("service":{"type":"gpsd","version":"1.1"}})");
// Service true with a device object counts as online; fix 3 and state 2 are read as integers,
// simulation as a flag and the error as text.
const QString Online = QStringLiteral(
    R"(/status {"service":true,"simulation":true,"device":{"fix":3,"state":2,"error":"Weak signal"}})");
// Every telemetry value here is a JSON string that the client turns into a double, as FullData
// expects; the same values sent as JSON numbers are read as 0.
const QString Data = QStringLiteral(
    R"(/data {"latitude":"37.9838","longitude":"23.7275","altitude":"70.5","direction":"181","groundSpeed":"12.5",)"
    R"("magneticVariation":"4.2","verticalSpeed":"-0.5","verticalAccuracy":"3","horizontalAccuracy":"1.5"})");

// Flattens info, status and telemetry into one map of 20 keys, so a row can name the fields it
// checks without saying which record holds them.
QVariantMap snapshot(const GPSManager& gps)
{
    const GPSManager::Info& info = gps.info();
    const GPSManager::Status& status = gps.status();
    const GPSManager::Telemetry& data = gps.telemetry();
    return {
        { QStringLiteral("firmware"), info.firmware },
        { QStringLiteral("manufacturer"), info.manufacturer },
        { QStringLiteral("model"), info.model },
        { QStringLiteral("imei"), info.imei },
        { QStringLiteral("assisted"), info.assisted },
        { QStringLiteral("serviceType"), info.serviceType },
        { QStringLiteral("serviceVersion"), info.serviceVersion },
        { QStringLiteral("fix"), status.fix },
        { QStringLiteral("state"), status.state },
        { QStringLiteral("simulation"), status.simulation },
        { QStringLiteral("error"), status.error },
        { QStringLiteral("latitude"), data.latitude },
        { QStringLiteral("longitude"), data.longitude },
        { QStringLiteral("altitude"), data.altitude },
        { QStringLiteral("direction"), data.direction },
        { QStringLiteral("groundSpeed"), data.groundSpeed },
        { QStringLiteral("verticalSpeed"), data.verticalSpeed },
        { QStringLiteral("verticalAccuracy"), data.verticalAccuracy },
        { QStringLiteral("horizontalAccuracy"), data.horizontalAccuracy },
        { QStringLiteral("magneticVariation"), data.magneticVariation },
    };
}

// The telemetry after Data: each string parsed to a double, so "181" becomes 181.0 and "-0.5"
// becomes -0.5.
const QVariantMap FullData {
    { "latitude", 37.9838 },
    { "longitude", 23.7275 },
    { "altitude", 70.5 },
    { "direction", 181.0 },
    { "groundSpeed", 12.5 },
    { "magneticVariation", 4.2 },
    { "verticalSpeed", -0.5 },
    { "verticalAccuracy", 3.0 },
    { "horizontalAccuracy", 1.5 },
};

// Takes the map by value and sets each of its values to value, keeping the keys;
// withData(FullData, 0) gives the nine telemetry fields all at 0.
QVariantMap withData(QVariantMap map, double value)
{
    for (auto it = map.begin(); it != map.end(); ++it)
        it.value() = value;
    return map;
}

// The status the client falls back to when a status document has no service flag of JSON true;
// state is -1 here, unlike the 0 of an online document without a device.
const QVariantMap Offline {
    { "fix", 0 },
    { "state", -1 },
    { "simulation", false },
    { "error", "Manager is offline" },
};

// The start of the client's critical lines: it has no prefix of its own.
const QString ParseError = QStringLiteral("Failed to parse JSON message: ");

// The captured lines that log.texts selects by the ParseError text; enableAndDisable polls how
// many there are.
QStringList parseErrors(const LogCapture& log)
{
    return log.texts(ParseError);
}

} // namespace

class TestGPSManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void documents_data();
    void documents();
    void signalsCarryTheRecords();
    void nothingAskedOnConnection();
    void enableAndDisable();
    void notConnected();

private:
    // Started once in initTestCase and shared by the rig of every test.
    MqttBroker m_broker;
    // Built in init and released in cleanup, so each test starts with a new client and a new
    // connection.
    std::unique_ptr<ClientRig<GPSManager>> m_rig;
};

void TestGPSManager::initTestCase()
{
    QVERIFY(m_broker.start());
}

void TestGPSManager::init()
{
    // t/gps is the base topic; a message such as /info goes out under it.
    m_rig = std::make_unique<ClientRig<GPSManager>>(m_broker, QStringLiteral("t/gps"));
    QVERIFY(m_rig->start());
}

void TestGPSManager::cleanup()
{
    m_rig.reset();
}

void TestGPSManager::documents_data()
{
    // The columns are the messages sent first, the message under test, the fields expected to
    // change, the signals expected and the parse-failure lines expected.
    DocumentTable::addColumns();

    const QStringList none;
    const QStringList info { "infoChanged" };
    const QStringList status { "statusChanged" };
    const QStringList telemetry { "telemetryChanged" };

    QTest::newRow("info") << none << Info
                          << QVariantMap { { "firmware", "2.3" }, { "manufacturer", "u-blox" }, { "model", "M8" },
                                 { "imei", "3569" }, { "assisted", true }, { "serviceType", "gpsd" },
                                 { "serviceVersion", "1.1" } }
                          << info << none;
    // Nothing changes, since the same info came first, yet infoChanged still fires: every info
    // document is announced, whether or not it differs.
    QTest::newRow("info repeated is announced again") << QStringList { Info } << Info << QVariantMap {} << info << none;
    // Without a device object every device field clears to empty or false; serviceType stays gpsd
    // and is left out, while serviceVersion clears because the service object has no version.
    QTest::newRow("info without device") << QStringList { Info } << R"(/info {"service":{"type":"gpsd"}})"
                                         << QVariantMap { { "firmware", "" }, { "manufacturer", "" }, { "model", "" },
                                                { "imei", "" }, { "assisted", false }, { "serviceVersion", "" } }
                                         << info << none;
    // Only JSON strings are taken as text and only a JSON boolean as assisted: firmware 2 and imei
    // 3569 as numbers become empty and "yes" becomes false, while manufacturer and model keep
    // their values.
    QTest::newRow("info with mistyped values")
        << QStringList { Info }
        << R"(/info {"device":{"firmware":2,"manufacturer":"u-blox","model":"M8","imei":3569,"assisted":"yes"},)"
           R"("service":{"type":"gpsd","version":"1.1"}})"
        << QVariantMap { { "firmware", "" }, { "imei", "" }, { "assisted", false } } << info << none;

    QTest::newRow("online") << none << Online
                            << QVariantMap { { "fix", 3 }, { "state", 2 }, { "simulation", true },
                                   { "error", "Weak signal" } }
                            << status << none;
    // An empty object carries no service flag, so the status takes the Offline values, not zeros.
    QTest::newRow("empty status document is offline")
        << QStringList { Online } << "/status {}" << Offline << status << none;
    // Once service is false the device fields are ignored: fix 3 and state 2 do not survive.
    QTest::newRow("service false is offline")
        << QStringList { Online } << R"(/status {"service":false,"simulation":true,"device":{"fix":3,"state":2}})"
        << Offline << status << none;
    // The string "true" is not the boolean true, so this status is offline as well.
    QTest::newRow("service as text is offline")
        << QStringList { Online } << R"(/status {"service":"true","device":{"fix":3,"state":2}})" << Offline << status
        << none;
    // Online, but without a device every device field reads 0, false or empty; state is 0 here,
    // not the -1 of Offline.
    QTest::newRow("online without device")
        << QStringList { Online } << R"(/status {"service":true})"
        << QVariantMap { { "fix", 0 }, { "state", 0 }, { "simulation", false }, { "error", "" } } << status << none;
    // A null error reads as empty text, clearing the earlier "Weak signal".
    QTest::newRow("error null")
        << QStringList { Online }
        << R"(/status {"service":true,"simulation":true,"device":{"fix":3,"state":2,"error":null}})"
        << QVariantMap { { "error", "" } } << status << none;
    // A numeric error reads as empty text too.
    QTest::newRow("error not text")
        << QStringList { Online }
        << R"(/status {"service":true,"simulation":true,"device":{"fix":3,"state":2,"error":7}})"
        << QVariantMap { { "error", "" } } << status << none;
    // Fix as the string "3" and the fractional state 2.5 both read as 0.
    QTest::newRow("fix and state mistyped")
        << QStringList { Online }
        << R"(/status {"service":true,"simulation":true,"device":{"fix":"3","state":2.5,"error":"Weak signal"}})"
        << QVariantMap { { "fix", 0 }, { "state", 0 } } << status << none;

    QTest::newRow("telemetry as text") << none << Data << FullData << telemetry << none;
    // Telemetry sent as JSON numbers is not read: all nine fields become 0, not 37.9 and so on.
    QTest::newRow("telemetry as numbers")
        << QStringList { Data }
        << R"(/data {"latitude":37.9,"longitude":23.7,"altitude":70,"direction":181,"groundSpeed":12,)"
           R"("magneticVariation":4,"verticalSpeed":1,"verticalAccuracy":3,"horizontalAccuracy":1})"
        << withData(FullData, 0) << telemetry << none;
    // A missing altitude becomes 0; the other fields equal those of Data, so the map lists only
    // altitude.
    QTest::newRow("telemetry without altitude")
        << QStringList { Data }
        << R"(/data {"latitude":"37.9838","longitude":"23.7275","direction":"181","groundSpeed":"12.5",)"
           R"("magneticVariation":"4.2","verticalSpeed":"-0.5","verticalAccuracy":"3","horizontalAccuracy":"1.5"})"
        << QVariantMap { { "altitude", 0.0 } } << telemetry << none;
    // Text that is no finite number, "north", "nan", "inf" or "", and a null all read as 0; the
    // four valid fields stay unchanged.
    QTest::newRow("telemetry that is no number")
        << QStringList { Data }
        << R"(/data {"latitude":"north","longitude":null,"altitude":"nan","direction":"inf","groundSpeed":"",)"
           R"("magneticVariation":"4.2","verticalSpeed":"-0.5","verticalAccuracy":"3","horizontalAccuracy":"1.5"})"
        << QVariantMap { { "latitude", 0.0 }, { "longitude", 0.0 }, { "altitude", 0.0 }, { "direction", 0.0 },
               { "groundSpeed", 0.0 } }
        << telemetry << none;
    // An empty object clears all nine fields to 0 and still fires telemetryChanged.
    QTest::newRow("empty telemetry document")
        << QStringList { Data } << "/data {}" << withData(FullData, 0) << telemetry << none;

    // An empty payload fails to parse: the logged line ends right after the prefix, and no record
    // or signal changes.
    QTest::newRow("empty status payload") << QStringList { Online } << "/status " << QVariantMap {} << none
                                          << QStringList { "Failed to parse JSON message: " };
    // The logged line ends with the payload itself; with all three records set first, the row
    // shows that a failed parse leaves each of them as it was.
    QTest::newRow("not JSON") << QStringList { Info, Online, Data } << "/data 37.9,23.7" << QVariantMap {} << none
                              << QStringList { "Failed to parse JSON message: 37.9,23.7" };
    // The newline in the payload is logged escaped as a backslash and n, so the critical line
    // stays one line.
    QTest::newRow("line breaks stay on one line")
        << QStringList { Online } << "/status {\n"
        << QVariantMap {} << none << QStringList { "Failed to parse JSON message: {\\n" };
    // A valid document on a topic the client does not handle changes nothing and logs nothing,
    // even one that would mean offline on /status.
    QTest::newRow("another topic under the base")
        << QStringList { Online } << R"(/satellites {"service":false})" << QVariantMap {} << none << none;
    // Every payload under the base is parsed whatever its topic, so an unhandled topic still logs
    // the parse failure.
    QTest::newRow("not JSON on another topic") << QStringList { Online } << "/satellites 12" << QVariantMap {} << none
                                               << QStringList { "Failed to parse JSON message: 12" };
}

void TestGPSManager::documents()
{
    // ParseError is the prefix of the log lines compared with each row's last column, and the
    // snapshot reads all three records of the rig's client.
    DocumentTable(*m_rig, m_rig->recorder(), ParseError)
        .withDebugLines()
        .snapshotBy([this] { return snapshot(m_rig->client()); })
        .check();
}

void TestGPSManager::signalsCarryTheRecords()
{
    QSignalSpy info(&m_rig->client(), &GPSManager::infoChanged);
    QSignalSpy status(&m_rig->client(), &GPSManager::statusChanged);
    QSignalSpy telemetry(&m_rig->client(), &GPSManager::telemetryChanged);
    // Info, Online and Data each change their own record, so each signal fires exactly once.
    QVERIFY(m_rig->send({ Info, Online, Data }));

    QCOMPARE(info.count(), 1);
    // The record carried by the signal equals what the accessor returns afterwards.
    QCOMPARE(info.first().first().value<GPSManager::Info>(), m_rig->client().info());
    QCOMPARE(status.count(), 1);
    QCOMPARE(status.first().first().value<GPSManager::Status>(), m_rig->client().status());
    QCOMPARE(telemetry.count(), 1);
    QCOMPARE(telemetry.first().first().value<GPSManager::Telemetry>(), m_rig->client().telemetry());
    // The string "37.9838" from Data arrives as the double 37.9838.
    QCOMPARE(m_rig->client().telemetry().latitude, 37.9838);
}

void TestGPSManager::nothingAskedOnConnection()
{
    // This client publishes nothing when it connects: after a reconnect, and a fence that lets any
    // request arrive, the published list is still empty.
    QVERIFY(m_rig->reconnect());
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));
    QCOMPARE(m_rig->published(), QStringList());
}

// The requests come back through the client's own wildcard subscription, where their empty payload fails to parse.
void TestGPSManager::enableAndDisable()
{
    // Created before the calls so that the lines their echoes log are captured.
    LogCapture log;
    QVERIFY(m_rig->client().enable());
    QVERIFY(m_rig->client().disable());
    QVERIFY(m_rig->waitPublished(2));
    // Each request is published under its method with an empty payload, hence the trailing space.
    QCOMPARE(m_rig->published(), QStringList({ "/enable ", "/disable " }));
    // Each of the two echoes logs one parse failure; polling allows up to 20 seconds for both.
    QTRY_COMPARE_WITH_TIMEOUT(parseErrors(log).size(), 2, 20000);
    // A failed parse changes no record, so no signal fires.
    QCOMPARE(m_rig->recorder().names(), QStringList());
}

void TestGPSManager::notConnected()
{
    m_rig->mqtt().disconnect();
    // The disconnect takes effect asynchronously, so the state is polled for up to 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig->mqtt().isConnected(), 20000);
    // With no connection, enable and disable return false.
    QVERIFY(!m_rig->client().enable());
    QVERIFY(!m_rig->client().disable());
    // The fence goes through the fake's own client, since the rig's connection is down.
    QVERIFY(m_rig->fake().fence(m_rig->fake().client()));
    QCOMPARE(m_rig->published(), QStringList());
}

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestGPSManager)
#include "tst_gpsmanager.moc"

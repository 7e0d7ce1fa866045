/*
 * Tests the Ethernet client against a real MQTT broker through a ClientRig. Each test builds a
 * fresh rig on base "t/eth", watches the client, its ipv4 object and its config object, and starts
 * the rig before the test body runs. The tests then send state and configuration documents through
 * the broker, or call setMethod and save. They check the recorded values, the order of change
 * signals, the published requests and the log lines. The documents test runs every documents_data
 * row through DocumentTable. The other tests check publishing, logging and method changes
 * directly.
 */
#include "support/ClientRig.h"
#include "support/DocumentTable.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "system/Ethernet.h"

#include <QtTest>

#include <memory>

using manager::Ethernet;

namespace {

// Suffixes below are relative to the network base; the Ethernet's own base is the network base + "/ethernet".
const QString Eth0 = QStringLiteral(
    R"(/ethernet/state {"interface":"eth0","typeStr":"ethernet","stateStr":"Connected","reasonStr":"None",)"
    R"("mac":"00:11:22:33:44:55","ipv4":{"address":"192.168.1.20","netmask":"255.255.255.0",)"
    R"("gateway":"192.168.1.1","dns0":"192.168.1.1","dns1":""}})");
const QString Manual = QStringLiteral(
    R"(/ethernet/config {"interface":"eth0","method":"manual","address":"10.0.0.5","netmask":"255.0.0.0",)"
    R"("gateway":"10.0.0.1","dns0":"10.0.0.1","dns1":"9.9.9.9"})");
// No interface and no method, only the five address keys.
const QString AddressesOnly = QStringLiteral(
    R"(/ethernet/config {"address":"10.0.0.5","netmask":"255.0.0.0","gateway":"10.0.0.1","dns0":"10.0.0.1","dns1":""})");

// What Eth0 produces from a fresh client: typeStr becomes "type", stateStr becomes "state",
// netmask becomes "ipv4.mask". dns1 is absent because its empty text equals the starting empty
// value, so it neither changes nor signals.
const QVariantMap Eth0Values {
    { "interface", "eth0" },
    { "type", "ethernet" },
    { "state", "Connected" },
    { "reason", "None" },
    { "mac", "00:11:22:33:44:55" },
    { "ipv4.address", "192.168.1.20" },
    { "ipv4.mask", "255.255.255.0" },
    { "ipv4.gateway", "192.168.1.1" },
    { "ipv4.dns0", "192.168.1.1" },
};
// Signal order expected from Eth0: the client's own fields, then the ipv4 fields, then "ipv4" once
// for the address object as a whole.
const QStringList Eth0Signals { "interface", "type", "state", "reason", "mac", "ipv4.address", "ipv4.mask",
    "ipv4.gateway", "ipv4.dns0", "ipv4" };

} // namespace

class TestEthernet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void documents_data();
    void documents();
    void debugLinesNameTheTopic();
    void documentsAskedOnEveryConnection();
    void setMethod();
    void save_data();
    void save();
    void saveLogsTheConfiguration();
    void saveWhileDisconnected();

private:
    // Started once in initTestCase and shared by every test.
    MqttBroker m_broker;
    // Rebuilt in init and destroyed in cleanup, so no received document or recorded signal carries
    // over between tests.
    std::unique_ptr<ClientRig<Ethernet>> m_rig;
};

void TestEthernet::initTestCase()
{
    // If the broker fails to start, QtTest runs none of the test functions.
    QVERIFY(m_broker.start());
}

void TestEthernet::init()
{
    m_rig = std::make_unique<ClientRig<Ethernet>>(m_broker, QStringLiteral("t/eth"));
    // The interface, its addresses under "ipv4." and its configuration under "config.".
    m_rig->recorder().watch(m_rig->client().ipv4(), QStringLiteral("ipv4."));
    // With these prefixes the recorder names the address fields "ipv4.address" and
    // "config.address", matching the keys in the data rows.
    m_rig->recorder().watch(m_rig->client().config(), QStringLiteral("config."));
    // Starting publishes the two get requests that documentsAskedOnEveryConnection checks, so
    // tests that compare publishes clear the records first.
    QVERIFY(m_rig->start());
}

void TestEthernet::cleanup()
{
    m_rig.reset();
}

void TestEthernet::documents_data()
{
    DocumentTable::addColumns();

    const QStringList none;
    // All nine values Eth0 set, back to empty.
    const QVariantMap emptied { { "interface", "" }, { "type", "" }, { "state", "" }, { "reason", "" }, { "mac", "" },
        { "ipv4.address", "" }, { "ipv4.mask", "" }, { "ipv4.gateway", "" }, { "ipv4.dns0", "" } };

    // From a fresh client, every value in Eth0 differs from empty except dns1, so nine values
    // change and ten signals fire.
    QTest::newRow("state") << none << Eth0 << Eth0Values << Eth0Signals << none;
    // An empty name server included: the record keeps it as null, which must still equal the repeated empty text.
    QTest::newRow("state repeated") << QStringList { Eth0 } << Eth0 << QVariantMap {} << none << none;
    // Only the exact lower-case "usb0" is dropped whole; the next row shows "USB0" passes the
    // filter.
    QTest::newRow("state of usb0 ignored")
        << QStringList { Eth0 }
        << R"(/ethernet/state {"interface":"usb0","typeStr":"ethernet","stateStr":"Disconnected","ipv4":{}})"
        << QVariantMap {} << none << none;
    // Every field but the interface equals Eth0, so only "interface" changes and signals.
    QTest::newRow("state of USB0 applied")
        << QStringList { Eth0 }
        << R"(/ethernet/state {"interface":"USB0","typeStr":"ethernet","stateStr":"Connected","reasonStr":"None",)"
           R"("mac":"00:11:22:33:44:55","ipv4":{"address":"192.168.1.20","netmask":"255.255.255.0",)"
           R"("gateway":"192.168.1.1","dns0":"192.168.1.1","dns1":""}})"
        << QVariantMap { { "interface", "USB0" } } << QStringList { "interface" } << none;
    // Blank addresses clear the four ipv4 fields; interface, type and mac are unchanged and stay
    // silent.
    QTest::newRow("link down")
        << QStringList { Eth0 }
        << R"(/ethernet/state {"interface":"eth0","typeStr":"ethernet","stateStr":"Disconnected",)"
           R"("reasonStr":"Carrier lost","mac":"00:11:22:33:44:55","ipv4":{"address":"","netmask":"",)"
           R"("gateway":"","dns0":"","dns1":""}})"
        << QVariantMap { { "state", "Disconnected" }, { "reason", "Carrier lost" }, { "ipv4.address", "" },
               { "ipv4.mask", "" }, { "ipv4.gateway", "" }, { "ipv4.dns0", "" } }
        << QStringList { "state", "reason", "ipv4.address", "ipv4.mask", "ipv4.gateway", "ipv4.dns0", "ipv4" } << none;
    // A missing "interface" key reads as empty, so the previous "eth0" is cleared.
    QTest::newRow("state without interface empties it")
        << QStringList { Eth0 }
        << R"(/ethernet/state {"typeStr":"ethernet","stateStr":"Connected","reasonStr":"None",)"
           R"("mac":"00:11:22:33:44:55","ipv4":{"address":"192.168.1.20","netmask":"255.255.255.0",)"
           R"("gateway":"192.168.1.1","dns0":"192.168.1.1","dns1":""}})"
        << QVariantMap { { "interface", "" } } << QStringList { "interface" } << none;
    // Nothing follows the topic's space, and every field reads as empty.
    QTest::newRow("empty state payload empties everything")
        << QStringList { Eth0 } << "/ethernet/state " << emptied
        << QStringList { "interface", "type", "state", "reason", "mac", "ipv4.address", "ipv4.mask", "ipv4.gateway",
               "ipv4.dns0", "ipv4" }
        << none;
    // A number for typeStr and a string instead of an object for ipv4 both read as empty, so type
    // and the four address fields clear while the rest keep Eth0's values.
    QTest::newRow("values that are not text read as empty")
        << QStringList { Eth0 }
        << R"(/ethernet/state {"interface":"eth0","typeStr":1,"stateStr":"Connected","reasonStr":"None",)"
           R"("mac":"00:11:22:33:44:55","ipv4":"192.168.1.20"})"
        << QVariantMap { { "type", "" }, { "ipv4.address", "" }, { "ipv4.mask", "" }, { "ipv4.gateway", "" },
               { "ipv4.dns0", "" } }
        << QStringList { "type", "ipv4.address", "ipv4.mask", "ipv4.gateway", "ipv4.dns0", "ipv4" } << none;

    // The interface is not recorded, netmask becomes "config.mask", and "config" signals last,
    // after its fields.
    QTest::newRow("configuration") << none << Manual
                                   << QVariantMap { { "method", "manual" }, { "config.address", "10.0.0.5" },
                                          { "config.mask", "255.0.0.0" }, { "config.gateway", "10.0.0.1" },
                                          { "config.dns0", "10.0.0.1" }, { "config.dns1", "9.9.9.9" } }
                                   << QStringList { "method", "config.address", "config.mask", "config.gateway",
                                          "config.dns0", "config.dns1", "config" }
                                   << none;
    // The document carries "interface" and "method" beside the addresses, so it never equals the record's map.
    QTest::newRow("configuration repeated")
        << QStringList { Manual } << Manual << QVariantMap {} << QStringList { "config" } << none;
    // Unlike the repeat of Manual, these keys all match the record, so not even "config" signals.
    QTest::newRow("addresses only repeated")
        << QStringList { AddressesOnly } << AddressesOnly << QVariantMap {} << none << none;
    QTest::newRow("addresses only after a method")
        << QStringList { Manual } << AddressesOnly << QVariantMap { { "method", "" }, { "config.dns1", "" } }
        << QStringList { "method", "config.dns1", "config" } << none;
    // The auto method arrives with blank addresses, and every configured address clears.
    QTest::newRow("automatic configuration")
        << QStringList { Manual }
        << R"(/ethernet/config {"interface":"eth0","method":"auto","address":"","netmask":"","gateway":"",)"
           R"("dns0":"","dns1":""})"
        << QVariantMap { { "method", "auto" }, { "config.address", "" }, { "config.mask", "" },
               { "config.gateway", "" }, { "config.dns0", "" }, { "config.dns1", "" } }
        << QStringList { "method", "config.address", "config.mask", "config.gateway", "config.dns0", "config.dns1",
               "config" }
        << none;
    // A configuration for usb0 is dropped like a state for usb0.
    QTest::newRow("configuration of usb0 ignored")
        << QStringList { Manual } << R"(/ethernet/config {"interface":"usb0","method":"auto","address":""})"
        << QVariantMap {} << none << none;
    QTest::newRow("configuration with the key mask instead of netmask")
        << QStringList { Manual }
        << R"(/ethernet/config {"interface":"eth0","method":"manual","address":"10.0.0.5","mask":"255.0.0.0",)"
           R"("gateway":"10.0.0.1","dns0":"10.0.0.1","dns1":"9.9.9.9"})"
        << QVariantMap { { "config.mask", "" } } << QStringList { "config.mask", "config" } << none;

    // Nothing changes; the parser's error text is logged under the Ethernet prefix.
    QTest::newRow("not JSON") << QStringList { Eth0 } << "/ethernet/state not json" << QVariantMap {} << none
                              << QStringList { "[Network][Ethernet] Failed to parse JSON message: illegal value" };
    QTest::newRow("not JSON on the configuration")
        << QStringList { Manual } << R"(/ethernet/config {"method":)" << QVariantMap {} << none
        << QStringList { "[Network][Ethernet] Failed to parse JSON message: unterminated object" };
    // A document on the network's own status topic, outside "/ethernet", leaves every Ethernet
    // value alone.
    QTest::newRow("the network's own documents")
        << QStringList { Eth0 } << R"(/status {"stateStr":"disconnected","primaryConnection":{}})" << QVariantMap {}
        << none << none;
}

void TestEthernet::documents()
{
    DocumentTable(*m_rig, m_rig->recorder(), QStringLiteral("[Network]")).check();
}

void TestEthernet::debugLinesNameTheTopic()
{
    LogCapture log;
    QVERIFY(m_rig->send({ Eth0, Manual }));
    const QString base = m_rig->base();
    // Each processed document logs its full topic, rig base included, in the order sent.
    QCOMPARE(log.texts(QStringLiteral("[Network][Ethernet] Processing")),
        QStringList({ "[Network][Ethernet] Processing state topic " + base + "/ethernet/state",
            "[Network][Ethernet] Processing config topic " + base + "/ethernet/config" }));
}

void TestEthernet::documentsAskedOnEveryConnection()
{
    // Both requests carry an empty object, state before config.
    const QStringList asked { "/ethernet/state/get {}", "/ethernet/config/get {}" };
    QVERIFY(m_rig->waitPublished(asked.size()));
    QCOMPARE(m_rig->published(), asked);

    // Clearing here means the second comparison sees only what the reconnection published.
    m_rig->fake().clearRecords();
    LogCapture log;
    QVERIFY(m_rig->reconnect());
    QVERIFY(m_rig->waitPublished(asked.size()));
    QCOMPARE(m_rig->published(), asked);
    // A reconnection logs exactly one line above debug level.
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Network]")), QStringList { "[Network][Ethernet] Refreshing data" });
}

void TestEthernet::setMethod()
{
    LogCapture log;
    m_rig->client().setMethod(QStringLiteral("manual"));
    // The repeat with the same value neither signals nor logs.
    m_rig->client().setMethod(QStringLiteral("manual"));
    // Setting the property through the meta-object takes the same path as setMethod and logs the
    // same way.
    QVERIFY(m_rig->client().setProperty("method", QStringLiteral("auto")));
    QCOMPARE(m_rig->client().method(), QStringLiteral("auto"));
    // Two signals, one per actual change: "manual", then "auto".
    QCOMPARE(m_rig->recorder().names(), QStringList({ "method", "method" }));
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Network]")),
        QStringList({ "[Network][Ethernet] Method changed : manual", "[Network][Ethernet] Method changed : auto" }));
}

void TestEthernet::save_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("published");

    QTest::newRow("manual") << "manual"
                            << R"(/ethernet/config/set {"address":"10.1.1.9","dns0":"10.1.1.1","dns1":"9.9.9.9",)"
                               R"("gateway":"10.1.1.1","interface":"eth0","method":"manual","netmask":"255.255.0.0"})";
    QTest::newRow("auto") << "auto"
                          << R"(/ethernet/config/set {"address":"","dns0":"","dns1":"","gateway":"",)"
                             R"("interface":"eth0","method":"auto","netmask":""})";
    // The method is compared case-sensitively. With "Manual", the configured addresses set in the
    // test go out empty, as they do for auto.
    QTest::newRow("Manual is not manual")
        << "Manual"
        << R"(/ethernet/config/set {"address":"","dns0":"","dns1":"","gateway":"","interface":"eth0",)"
           R"("method":"Manual","netmask":""})";
    // An empty method is treated like auto: the addresses go out empty.
    QTest::newRow("no method") << ""
                               << R"(/ethernet/config/set {"address":"","dns0":"","dns1":"","gateway":"",)"
                                  R"("interface":"eth0","method":"","netmask":""})";
}

// The maintenance page sets the method and the configured addresses, then saves; what it set stays until the
// service's next configuration document.
void TestEthernet::save()
{
    QFETCH(QString, method);
    QFETCH(QString, published);

    // Manual supplies the dns1 that save publishes, and the interface "eth0".
    QVERIFY(m_rig->send({ Eth0, Manual }));
    // Drops the get requests from start so that only the save's request is compared.
    m_rig->fake().clearRecords();
    m_rig->client().setMethod(method);
    IPv4* config = m_rig->client().config();
    config->setAddress(QStringLiteral("10.1.1.9"));
    config->setMask(QStringLiteral("255.255.0.0"));
    config->setGateway(QStringLiteral("10.1.1.1"));
    config->setDns0(QStringLiteral("10.1.1.1"));
    // Taken after the setters, so it holds the test's own addresses.
    const QVariantMap before = m_rig->recorder().snapshot();

    m_rig->client().save();
    QVERIFY(m_rig->waitPublished(1));
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));
    QCOMPARE(m_rig->published(), QStringList { published });
    // Saving publishes a request but changes no recorded value; the setters' values stay until the
    // next configuration document.
    QCOMPARE(m_rig->recorder().snapshot(), before);
    // save keeps the same config object rather than replacing it.
    QCOMPARE(m_rig->client().config(), config);
}

void TestEthernet::saveLogsTheConfiguration()
{
    QVERIFY(m_rig->send({ Eth0, Manual }));
    LogCapture log;
    m_rig->client().save();
    // The log shows the values currently held, here Manual's, with both name servers on one line
    // separated by a comma.
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Network]")),
        QStringList({ "[Network][Ethernet] Saving configuration", "[Network][Ethernet] -------------------------",
            "[Network][Ethernet] Method  : manual", "[Network][Ethernet] Address : 10.0.0.5",
            "[Network][Ethernet] Netmask : 255.0.0.0", "[Network][Ethernet] Gateway : 10.0.0.1",
            "[Network][Ethernet] DNS     : 10.0.0.1, 9.9.9.9", "[Network][Ethernet] -------------------------" }));
}

void TestEthernet::saveWhileDisconnected()
{
    QVERIFY(m_rig->send({ Eth0, Manual }));
    m_rig->fake().clearRecords();
    m_rig->mqtt().disconnect();
    // Waits up to twenty seconds for the client to notice the disconnection before saving.
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig->mqtt().isConnected(), 20000);
    m_rig->client().save();
    // Fences through the fake's own client, since the rig's connection is down.
    QVERIFY(m_rig->fake().fence(m_rig->fake().client()));
    // While disconnected, save publishes nothing.
    QCOMPARE(m_rig->published(), QStringList());
}

// Runs the tests without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestEthernet)
#include "tst_ethernet.moc"

/*
 * Runs Qt Test cases against the simulated network peer over a real MQTT broker, with a new rig
 * holding only the "network" peer for each test. The helpers build expected documents: addresses()
 * gives the five address texts, and config(), state() and status() wrap them the way the peer
 * publishes on "/ethernet/config", "/ethernet/state" and "/status". Several behaviours are
 * checked: the retained defaults, the "network-address" option, answers to gets sent before
 * subscriptions are active, and a table of configurations that are either applied or refused. A
 * refused configuration republishes the old config and state.
 */
#include "support/MqttBroker.h"
#include "support/TerminalRig.h"
#include "support/WaitUntil.h"
#include "tools/SimNetwork.h"

#include <QRegularExpression>
#include <QTest>

namespace {

// Every member is text, and an empty text means no value.
QJsonObject addresses(
    const QString& address, const QString& netmask, const QString& gateway, const QString& dns0, const QString& dns1)
{
    return { { "address", address }, { "netmask", netmask }, { "gateway", gateway }, { "dns0", dns0 },
        { "dns1", dns1 } };
}

// The addresses in use under "auto" by default; the state and status show them while the config
// stays empty.
const QJsonObject Lease = addresses("192.0.2.50", "255.255.255.0", "192.0.2.1", "192.0.2.1", "192.0.2.2");
const QJsonObject NoAddresses = addresses("", "", "", "", "");

// The config document puts the address members at the top level next to interface and method,
// unlike state and status, which nest them under "ipv4".
QJsonObject config(const QString& method, const QJsonObject& ipv4)
{
    QJsonObject document = ipv4;
    document.insert("interface", "eth0");
    document.insert("method", method);
    return document;
}

QJsonObject state(const QJsonObject& ipv4)
{
    return { { "interface", "eth0" }, { "typeStr", "ethernet" }, { "stateStr", "Connected" }, { "reasonStr", "none" },
        { "mac", "02:00:00:5e:10:01" }, { "ipv4", ipv4 } };
}

QJsonObject status(const QJsonObject& ipv4)
{
    return { { "stateStr", "Connected" }, { "connectivityStr", "Full" }, { "hostname", "lane-sim" },
        { "primaryConnection",
            QJsonObject {
                { "interface", "eth0" }, { "stateStr", "activated" }, { "typeStr", "ethernet" }, { "ipv4", ipv4 } } } };
}

// What the terminal's Ethernet page saves: every member a text, indented as the client writes it.
QByteArray configSet(const QString& interface, const QString& method, const QJsonObject& ipv4)
{
    QJsonObject document = ipv4;
    document.insert("interface", interface);
    document.insert("method", method);
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

} // namespace

// The simulated network service: its retained documents, the answers to the Ethernet client's requests, and the
// configurations it applies or refuses.
class TestSimNetwork : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void retainedDocuments();
    void leasedAddress();
    void requestsBeforeSubscribingAreAnswered();
    void configuration_data();
    void configuration();

private:
    // Base of the Ethernet topics; only valid while m_rig is set.
    QString ethernet() const { return m_rig->base("network") + "/ethernet"; }

    MqttBroker m_broker;
    std::unique_ptr<TerminalRig> m_rig;
};

void TestSimNetwork::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestSimNetwork::init()
{
    m_rig = std::make_unique<TerminalRig>(m_broker, QStringList { "network" });
    QVERIFY(m_rig->start());
}

void TestSimNetwork::cleanup()
{
    m_rig.reset();
}

void TestSimNetwork::retainedDocuments()
{
    SimTerminal& terminal = m_rig->terminal();
    for (const char* suffix : { "/info", "/status", "/ethernet/state", "/ethernet/config" })
        QVERIFY2(terminal.waitFor(m_rig->base("network") + suffix), suffix);

    QCOMPARE(terminal.documents(m_rig->base("network") + "/info").last(),
        QJsonObject({ { "service", QJsonObject { { "version", "sim-1.0" } } } }));
    QCOMPARE(terminal.documents(m_rig->base("network") + "/status").last(), status(Lease));
    QCOMPARE(terminal.documents(ethernet() + "/state").last(), state(Lease));
    // The stored configuration is "auto" with no addresses, while the state above reports the
    // lease in use.
    QCOMPARE(terminal.documents(ethernet() + "/config").last(), config("auto", NoAddresses));
}

void TestSimNetwork::leasedAddress()
{
    // At a desk the lease is the loopback address, where the terminal's camera listener is reached.
    m_rig.reset();
    m_rig = std::make_unique<TerminalRig>(m_broker, QStringList { "network" });
    m_rig->set("network-address", "127.0.0.1");
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->terminal().waitFor(ethernet() + "/state"));
    QJsonObject lease = Lease;
    // Only the address changes; netmask, gateway and name servers stay as in Lease.
    lease.insert("address", "127.0.0.1");
    QCOMPARE(m_rig->terminal().documents(ethernet() + "/state").last(), state(lease));

    // Not an address: refused with the option's name, and nothing built.
    TerminalRig refused(m_broker, QStringList { "network" });
    // 256 is outside an octet's range of 0 to 255.
    refused.set("network-address", "127.0.0.256");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("--network-address: not an IPv4 address: 127.0.0.256"));
    // The warning names the option, and buildSim fails without building the peer.
    QVERIFY(!refused.buildSim());
}

void TestSimNetwork::requestsBeforeSubscribingAreAnswered()
{
    // The Ethernet client asks for both documents as its connection comes up, before its subscriptions are renewed:
    // it sees the answers only because they are retained.
    manager::MqttClient client;
    client.setHostname(m_broker.host());
    client.setPort(m_broker.port());
    client.setClientId("ethernet-client");
    // Subscriptions are queued before connect; the gets are published from the connected handler,
    // ahead of those subscriptions taking effect.
    client.subscribe(ethernet() + "/state", 0);
    client.subscribe(ethernet() + "/config", 0);
    QStringList received;
    connect(&client, &manager::MqttClient::connected, &client, [&] {
        client.publish("{}", ethernet() + "/state/get", 0, false);
        client.publish("{}", ethernet() + "/config/get", 0, false);
    });
    connect(&client, &manager::MqttClient::received, &client,
        [&](const QByteArray&, const QByteArray& topic) { received.append(QString::fromUtf8(topic)); });
    client.connect();

    SimNetwork& network = m_rig->peer<SimNetwork>();
    // The peer logs both gets in the order they were sent.
    QVERIFY(waitUntil([&] { return network.messages().size() == 2; }));
    QCOMPARE(network.messages().at(0).method, QStringLiteral("/ethernet/state/get"));
    QCOMPARE(network.messages().at(1).method, QStringLiteral("/ethernet/config/get"));
    QVERIFY(waitUntil(
        [&] { return received.contains(ethernet() + "/state") && received.contains(ethernet() + "/config"); }));
    // Each request is answered once, on top of the documents published at the start.
    QVERIFY(waitUntil([&] { return network.published("/ethernet/state").size() == 2; }));
    QCOMPARE(network.published("/ethernet/config").size(), 2);
    QVERIFY(network.requests().size() == 2 && network.requests("/ethernet/state/get").isEmpty());
}

void TestSimNetwork::configuration_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("refusal"); // empty when applied
    QTest::addColumn<QJsonObject>("expectedConfig");
    QTest::addColumn<QJsonObject>("expectedInUse");

    const QJsonObject fixed = addresses("10.1.2.3", "255.255.0.0", "10.1.0.1", "10.1.0.2", "");
    // Each row starts from this manual configuration, so refused rows expect it, and its in-use
    // addresses, to be sent again.
    const QJsonObject unchanged = config("manual", addresses("10.9.9.9", "255.255.255.0", "", "", ""));
    const QJsonObject unchangedInUse = addresses("10.9.9.9", "255.255.255.0", "", "", "");

    QTest::newRow("manual") << configSet("eth0", "manual", fixed) << "" << config("manual", fixed) << fixed;
    // An empty interface is accepted and stored as "eth0".
    QTest::newRow("manual before the interface is known")
        << configSet("", "manual", fixed) << "" << config("manual", fixed) << fixed;
    // A /32 mask with no gateway is accepted as a complete configuration.
    QTest::newRow("manual with a /32 and no gateway")
        << configSet("eth0", "manual", addresses("10.1.2.3", "255.255.255.255", "", "", "")) << ""
        << config("manual", addresses("10.1.2.3", "255.255.255.255", "", "", ""))
        << addresses("10.1.2.3", "255.255.255.255", "", "", "");
    // The client sends empty addresses with "auto": the lease's are used and nothing is stored.
    QTest::newRow("auto") << configSet("eth0", "auto", NoAddresses) << "" << config("auto", NoAddresses) << Lease;
    // Addresses sent with "auto" are dropped, and the lease stays in use.
    QTest::newRow("auto ignores addresses")
        << configSet("eth0", "auto", fixed) << "" << config("auto", NoAddresses) << Lease;

    // Every refused row expects the starting configuration and addresses back.
    auto refused = [&](const char* name, const QByteArray& payload, const QString& refusal) {
        QTest::newRow(name) << payload << refusal << unchanged << unchangedInUse;
    };
    refused("other interface", configSet("usb0", "manual", fixed), "Unknown interface: usb0");
    refused("unknown method", configSet("eth0", "dhcp", NoAddresses), "Unknown method: dhcp");
    // With no method the message ends right after the colon, because the missing method reads as
    // empty text.
    refused("no method", "{}", "Unknown method: ");
    refused("address out of range", configSet("eth0", "manual", addresses("10.1.2.256", "255.0.0.0", "", "", "")),
        "Invalid address: 10.1.2.256");
    // A leading zero makes the address invalid even though its value is in range.
    refused("address with a leading zero", configSet("eth0", "manual", addresses("010.1.2.3", "255.0.0.0", "", "", "")),
        "Invalid address: 010.1.2.3");
    refused("no address", configSet("eth0", "manual", addresses("", "255.0.0.0", "", "", "")), "Invalid address: ");
    refused("unspecified address", configSet("eth0", "manual", addresses("0.0.0.0", "255.0.0.0", "", "", "")),
        "Invalid address: 0.0.0.0");
    refused("holes in the netmask", configSet("eth0", "manual", addresses("10.1.2.3", "255.0.255.0", "", "", "")),
        "Invalid netmask: 255.0.255.0");
    refused("empty netmask", configSet("eth0", "manual", addresses("10.1.2.3", "0.0.0.0", "", "", "")),
        "Invalid netmask: 0.0.0.0");
    refused("host name as gateway", configSet("eth0", "manual", addresses("10.1.2.3", "255.0.0.0", "router", "", "")),
        "Invalid gateway: router");
    refused("short name server",
        configSet("eth0", "manual", addresses("10.1.2.3", "255.0.0.0", "", "10.0.0.1", "10.0.1")),
        "Invalid name server: 10.0.1");
    // The number is refused for being a number; it is not read as an address.
    refused("address as a number", R"({"interface":"eth0","method":"manual","address":167837955})",
        "\"address\" must be a text");
    refused("not JSON", "method=manual", "A configuration must be a JSON object");
    refused("JSON array", "[]", "A configuration must be a JSON object");
}

void TestSimNetwork::configuration()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, refusal);
    QFETCH(QJsonObject, expectedConfig);
    QFETCH(QJsonObject, expectedInUse);

    SimTerminal& terminal = m_rig->terminal();
    SimNetwork& network = m_rig->peer<SimNetwork>();
    // From a manual configuration, so that every outcome changes something.
    const QJsonObject before = addresses("10.9.9.9", "255.255.255.0", "", "", "");
    // Starting from a manual setup makes every row, including "auto", change something.
    QVERIFY(terminal.send(ethernet() + "/config/set", configSet("eth0", "manual", before)));
    QVERIFY(terminal.waitForDocument(m_rig->base("network") + "/status", status(before)));
    QCOMPARE(terminal.documents(ethernet() + "/config").last(), config("manual", before));

    terminal.clear();
    // Counted before the request, so the wait below can tell whether this request caused one more
    // status.
    const int statusesBefore = network.published("/status").size();
    if (!refusal.isEmpty())
        QTest::ignoreMessage(QtInfoMsg, qPrintable("[Sim network] Refused configuration: " + refusal));
    QVERIFY(terminal.send(ethernet() + "/config/set", payload));
    // The state is sent after the config, so its arrival means both documents are in.
    QVERIFY(terminal.waitFor(ethernet() + "/state"));

    // The configuration goes out before the state, applied or not.
    QCOMPARE(terminal.documents(ethernet() + "/config"), QList<QJsonObject>({ expectedConfig }));
    QCOMPARE(terminal.documents(ethernet() + "/state"), QList<QJsonObject>({ state(expectedInUse) }));
    QVERIFY(terminal.indexOf(ethernet() + "/config") < terminal.indexOf(ethernet() + "/state"));
    QCOMPARE(network.inUse().toJson(), expectedInUse);
    // The network status follows only a change of the addresses in use.
    const bool changed = expectedInUse != before;
    QVERIFY(waitUntil([&] { return network.published("/status").size() == statusesBefore + (changed ? 1 : 0); }));
    if (changed) {
        // Only when the addresses changed does the terminal receive the new status with them.
        QVERIFY(terminal.waitFor(m_rig->base("network") + "/status"));
        QCOMPARE(terminal.documents(m_rig->base("network") + "/status").last(), status(expectedInUse));
    }
}

QTEST_GUILESS_MAIN(TestSimNetwork)
#include "tst_simnetwork.moc"

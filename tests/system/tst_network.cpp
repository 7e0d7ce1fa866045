/*
 * Tests the `Network` client over a real MQTT broker, with a fake service per test built by
 * `ClientRig` under the base "t/net". The recorder watches the network and, under the prefix
 * "primary.", both its primary connection and that connection's addresses. A snapshot or signal
 * name therefore reads as e.g. "primary.address". Judging by the rows, `DocumentTable` takes the
 * documents sent first, the document under test, the values expected to change, the signals
 * expected and the log lines expected. The other tests check construction, topic matching,
 * reconnection requests, the monitor timer, status and `Connection::fromMap`.
 */
#include "support/ClientRig.h"
#include "support/DocumentTable.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/ServiceRig.h"
#include "system/Network.h"

#include <QtTest>

#include <memory>

using manager::Connection;
using manager::Network;

namespace {

// Each string is a topic suffix, a space, then the JSON payload; `ServiceRig::payloadOf` and
// `send` split it.
const QString Status = QStringLiteral(
    R"(/status {"stateStr":"connected-global","connectivityStr":"full","hostname":"lane-07",)"
    R"("primaryConnection":{"interface":"eth0","stateStr":"activated","typeStr":"802-3-ethernet",)"
    R"("ipv4":{"address":"192.168.1.20","netmask":"255.255.255.0","gateway":"192.168.1.1","dns0":"192.168.1.1",)"
    R"("dns1":""}}})");
const QString Eth0 = QStringLiteral(
    R"(/ethernet/state {"interface":"eth0","typeStr":"ethernet","stateStr":"Connected","reasonStr":"None",)"
    R"("mac":"00:11:22:33:44:55","ipv4":{"address":"192.168.1.20"}})");

// The JSON fields under their property names: stateStr becomes connectionState, connectivityStr
// becomes connectivity, and the address fields gain the "primary." prefix.
const QVariantMap StatusValues {
    { "connectionState", "connected-global" },
    { "connectivity", "full" },
    { "hostname", "lane-07" },
    { "primary.interface", "eth0" },
    { "primary.state", "activated" },
    { "primary.type", "802-3-ethernet" },
    { "primary.address", "192.168.1.20" },
    { "primary.mask", "255.255.255.0" },
    { "primary.gateway", "192.168.1.1" },
    { "primary.dns0", "192.168.1.1" },
};

// The client's lines above debug level; with "[Network]" also those of its Ethernet.
} // namespace

class TestNetwork : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void construction();
    void documents_data();
    void documents();
    void debugLinesNameTheTopic();
    void topicWithTextBeforeBase();
    void refreshOnEveryConnection();
    void monitor();
    void setStatus();
    void connectionFromMap();

private:
    // What the network, its primary connection and that connection's addresses (both under "primary.") show and
    // announce.
    QVariantMap snapshot() const;

    // One broker for the whole case, started once in `initTestCase`.
    MqttBroker m_broker;
    // Rebuilt in `init` and destroyed in `cleanup`, so each test starts from a fresh client and
    // recorder.
    std::unique_ptr<ClientRig<Network>> m_rig;
};

void TestNetwork::initTestCase()
{
    QVERIFY(m_broker.start());
}

void TestNetwork::init()
{
    m_rig = std::make_unique<ClientRig<Network>>(m_broker, QStringLiteral("t/net"));
    m_rig->recorder().watch(m_rig->client().primaryConnection(), QStringLiteral("primary."));
    // The same prefix for both objects puts the connection's and its addresses' properties side by
    // side in one namespace.
    m_rig->recorder().watch(m_rig->client().primaryConnection()->ipv4(), QStringLiteral("primary."));
    QVERIFY(m_rig->start());
}

QVariantMap TestNetwork::snapshot() const
{
    QVariantMap shown = m_rig->recorder().snapshot();
    // Added by hand: the version changes without any signal, so the recorder alone would not show
    // it.
    shown.insert(QStringLiteral("version"), m_rig->client().version());
    return shown;
}

void TestNetwork::cleanup()
{
    m_rig.reset();
}

void TestNetwork::construction()
{
    LogCapture log;
    // A second `Network` on the same connection; its Ethernet child is parented to it under base +
    // "/ethernet" and subscribes first.
    Network network(m_rig->mqtt(), QStringLiteral("orvo/network"));
    QCOMPARE(network.ethernet()->parent(), &network);
    QCOMPARE(network.ethernet()->base(), QStringLiteral("orvo/network/ethernet"));
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Network]")),
        QStringList({ "[Network][Ethernet] Subscribing to topics", "[Network] Subscribing to topics" }));
}

void TestNetwork::documents_data()
{
    DocumentTable::addColumns();

    const QStringList none;
    const QStringList statusSignals { "connectionState", "connectivity", "hostname", "primary.interface",
        "primary.state", "primary.type", "primary.address", "primary.mask", "primary.gateway", "primary.dns0",
        "primary.ipv4", "primaryConnection" };
    // Every status value as an empty string: the state after an empty payload.
    QVariantMap emptied = StatusValues;
    for (auto it = emptied.begin(); it != emptied.end(); ++it)
        it.value() = QString();

    QTest::newRow("status") << none << Status << StatusValues << statusSignals << none;
    // Even when nothing changes, the primaryConnection signal fires again for each status
    // document.
    QTest::newRow("status repeated") << QStringList { Status } << Status << QVariantMap {}
                                     << QStringList { "primaryConnection" } << none;
    QTest::newRow("status without primary connection")
        << QStringList { Status }
        << R"(/status {"stateStr":"connected-global","connectivityStr":"full","hostname":"lane-07"})"
        << QVariantMap { { "primary.interface", "" }, { "primary.state", "" }, { "primary.type", "" },
               { "primary.address", "" }, { "primary.mask", "" }, { "primary.gateway", "" }, { "primary.dns0", "" } }
        << QStringList { "primary.interface", "primary.state", "primary.type", "primary.address", "primary.mask",
               "primary.gateway", "primary.dns0", "primary.ipv4", "primaryConnection" }
        << none;
    // Fields missing from the status read as empty: state and connectivity are cleared, while the
    // unchanged host name fires nothing.
    QTest::newRow("status with only the host name")
        << QStringList { Status }
        << R"(/status {"hostname":"lane-07","primaryConnection":{"interface":"eth0","stateStr":"activated",)"
           R"("typeStr":"802-3-ethernet","ipv4":{"address":"192.168.1.20","netmask":"255.255.255.0",)"
           R"("gateway":"192.168.1.1","dns0":"192.168.1.1","dns1":""}}})"
        << QVariantMap { { "connectionState", "" }, { "connectivity", "" } }
        << QStringList { "connectionState", "connectivity", "primaryConnection" } << none;
    // A topic with an empty payload clears every field, like a document with none of them.
    QTest::newRow("empty status payload empties everything")
        << QStringList { Status } << "/status " << emptied
        << QStringList { "connectionState", "connectivity", "hostname", "primary.interface", "primary.state",
               "primary.type", "primary.address", "primary.mask", "primary.gateway", "primary.dns0", "primary.ipv4",
               "primaryConnection" }
        << none;
    // Numbers where text is expected read as empty, e.g. stateStr 3 clears connectionState.
    QTest::newRow("values that are not text read as empty")
        << QStringList { Status }
        << R"(/status {"stateStr":3,"connectivityStr":"full","hostname":"lane-07","primaryConnection":)"
           R"({"interface":"eth0","stateStr":2,"typeStr":"802-3-ethernet","ipv4":{"address":"192.168.1.20",)"
           R"("netmask":"255.255.255.0","gateway":"192.168.1.1","dns0":"192.168.1.1","dns1":""}}})"
        << QVariantMap { { "connectionState", "" }, { "primary.state", "" } }
        << QStringList { "connectionState", "primary.state", "primaryConnection" } << none;
    // A primary connection that is not an object is treated as absent.
    QTest::newRow("primary connection not an object")
        << QStringList { Status }
        << R"(/status {"stateStr":"connected-global","connectivityStr":"full","hostname":"lane-07",)"
           R"("primaryConnection":"eth0"})"
        << QVariantMap { { "primary.interface", "" }, { "primary.state", "" }, { "primary.type", "" },
               { "primary.address", "" }, { "primary.mask", "" }, { "primary.gateway", "" }, { "primary.dns0", "" } }
        << QStringList { "primary.interface", "primary.state", "primary.type", "primary.address", "primary.mask",
               "primary.gateway", "primary.dns0", "primary.ipv4", "primaryConnection" }
        << none;
    // The version changes without any signal or log line.
    QTest::newRow("info keeps the version quietly")
        << none << R"(/info {"service":{"version":"1.7"}})" << QVariantMap { { "version", "1.7" } } << none << none;

    // The Ethernet's documents pass the Network's filter and are dropped there; the Network tells of the wired
    // interface's state changing.
    QTest::newRow("ethernet state") << none << Eth0 << QVariantMap {} << QStringList { "ethernet" } << none;
    // A second identical Ethernet state is no change, so no "ethernet" signal.
    QTest::newRow("ethernet state repeated") << QStringList { Eth0 } << Eth0 << QVariantMap {} << none << none;
    QTest::newRow("ethernet configuration")
        << QStringList { Eth0 } << R"(/ethernet/config {"interface":"eth0","method":"auto"})" << QVariantMap {} << none
        << none;
    // Both clients parse the same message, so each logs its own failure, the Ethernet first.
    QTest::newRow("not JSON on the ethernet state: a line from each")
        << QStringList { Eth0 } << "/ethernet/state not json" << QVariantMap {} << none
        << QStringList { "[Network][Ethernet] Failed to parse JSON message: illegal value",
               "[Network] Failed to parse JSON message: illegal value" };
    // Qt's parser would keep the memory of the first connection for good: the document is refused whole.
    QTest::newRow("a member named twice")
        << QStringList { Status }
        << R"(/status {"hostname":"lane-08","primaryConnection":{"interface":"eth1"},"primaryConnection":{}})"
        << QVariantMap {} << none << QStringList { "[Network] Failed to parse JSON message: illegal value" };
    // A cut-off document is refused with the parser's reason and changes nothing.
    QTest::newRow("not JSON") << QStringList { Status } << R"(/status {"hostname")" << QVariantMap {} << none
                              << QStringList { "[Network] Failed to parse JSON message: unterminated string" };
}

void TestNetwork::documents()
{
    // Runs every row against this rig, filtering log lines by "[Network]" and taking snapshots
    // that include the version.
    DocumentTable(*m_rig, m_rig->recorder(), QStringLiteral("[Network]"))
        .snapshotBy([this] { return snapshot(); })
        .check();
}

void TestNetwork::debugLinesNameTheTopic()
{
    LogCapture log;
    // Each processing line names the full topic, base plus suffix.
    QVERIFY(m_rig->send({ R"(/info {"service":{"version":"1.7"}})", Status }));
    const QString base = m_rig->base();
    QCOMPARE(log.texts(QStringLiteral("[Network] Processing")),
        QStringList({ "[Network] Processing info topic " + base + "/info",
            "[Network] Processing status topic " + base + "/status" }));
}

void TestNetwork::topicWithTextBeforeBase()
{
    // Its base contains the rig's base but not at the start; a status published there must reach
    // only this client.
    Network other(m_rig->mqtt(), QStringLiteral("x/") + m_rig->base());
    QVERIFY(FakeService::sync(m_rig->mqtt()));
    const QVariantMap before = snapshot();
    // Cleared after the snapshot, so `names()` below shows only signals caused by this message.
    m_rig->recorder().clear();

    QVERIFY(
        m_rig->sendTo(QStringLiteral("x/") + m_rig->base() + QStringLiteral("/status"), ServiceRig::payloadOf(Status)));
    QCOMPARE(other.hostname(), QStringLiteral("lane-07"));
    QCOMPARE(snapshot(), before);
    QCOMPARE(m_rig->recorder().names(), QStringList());
}

// The Network asks nothing on a connection (its service publishes by itself); its Ethernet asks for its documents.
void TestNetwork::refreshOnEveryConnection()
{
    // Only what is published after the reconnect is compared.
    m_rig->fake().clearRecords();
    LogCapture log;
    QVERIFY(m_rig->reconnect());
    // Waits for two publications, then fences the connection so no later one can slip in before
    // the comparison.
    QVERIFY(m_rig->waitPublished(2));
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));
    QCOMPARE(m_rig->published(), QStringList({ "/ethernet/state/get {}", "/ethernet/config/get {}" }));
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Network]")),
        QStringList({ "[Network][Ethernet] Refreshing data", "[Network] Refreshing data" }));
}

void TestNetwork::monitor()
{
    LogCapture log;
    // -1 is refused with a warning and 20 starts a timer; each tick logs "Refreshing data", and
    // the wait allows up to 20 s for three ticks.
    m_rig->client().monitor(-1);
    m_rig->client().monitor(20);
    QTRY_VERIFY_WITH_TIMEOUT(log.texts(QStringLiteral("[Network] Refreshing data")).size() >= 3, 20000);
    // Stopping twice logs "Monitor stopped" twice; the check below reads the last two lines.
    m_rig->client().monitor(0);
    m_rig->client().monitor(0);

    const QStringList texts = log.textsAboveDebug(QStringLiteral("[Network]"));
    QCOMPARE(texts.mid(0, 3),
        QStringList({ "[Network] WARN: Invalid monitor interval : -1 msec(s)", "[Network] Monitor started : 20 msec(s)",
            "[Network] Refreshing data" }));
    QCOMPARE(texts.mid(texts.size() - 2), QStringList({ "[Network] Monitor stopped", "[Network] Monitor stopped" }));
    // Despite at least three refreshes, only the Ethernet's two get requests appear in the
    // published list.
    QVERIFY(m_rig->waitPublished(2));
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));
    QCOMPARE(m_rig->published(), QStringList({ "/ethernet/state/get {}", "/ethernet/config/get {}" }));
}

void TestNetwork::setStatus()
{
    LogCapture log;
    // The second call with the same text logs nothing, and status is not among the recorded
    // signals.
    m_rig->client().setStatus(QStringLiteral("Online"));
    m_rig->client().setStatus(QStringLiteral("Online"));
    QCOMPARE(m_rig->client().status(), QStringLiteral("Online"));
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Network]")), QStringList { "[Network] Status changed : Online" });
    QCOMPARE(m_rig->recorder().names(), QStringList());
}

void TestNetwork::connectionFromMap()
{
    // The addresses carry "mask", not "netmask", so the mask reads empty below while the address
    // is kept.
    const QVariantMap map {
        { "interface", "wlan0" },
        { "stateStr", "activated" },
        { "typeStr", "802-11-wireless" },
        { "ipv4", QVariantMap { { "address", "10.0.0.7" }, { "mask", "255.0.0.0" } } },
    };
    Connection connection(map);
    QCOMPARE(connection.interface(), QStringLiteral("wlan0"));
    QCOMPARE(connection.state(), QStringLiteral("activated"));
    QCOMPARE(connection.type(), QStringLiteral("802-11-wireless"));
    QCOMPARE(connection.ipv4()->address(), QStringLiteral("10.0.0.7"));
    QCOMPARE(connection.ipv4()->mask(), QString());

    QSignalSpy ipv4(&connection, &Connection::ipv4Changed);
    QSignalSpy interface(&connection, &Connection::interfaceChanged);
    // `fromMap` returns the connection itself, allowing calls to be chained.
    QCOMPARE(&connection.fromMap(map), &connection);
    // The map carries "mask", which the record does not keep: it never equals the record's map.
    QCOMPARE(ipv4.count(), 1);
    // The interface is the same, so no signal fires for it.
    QCOMPARE(interface.count(), 0);
}

QTEST_GUILESS_MAIN(TestNetwork)
#include "tst_network.moc"

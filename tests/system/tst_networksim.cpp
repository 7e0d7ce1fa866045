/*
 * Two checks run on the rig's network and Ethernet clients. The first compares what they show
 * right after connecting with the simulated service. The second is data-driven: it saves a
 * configuration, then compares what the service received, what it now holds and what the clients
 * show. The helpers turn client state into string lists, so a whole page view is checked in one
 * comparison. save() waits until the service has handled one more set request than before, so the
 * checks after it read the service's answer and not the earlier state.
 */
#include "support/ClientCase.h"
#include "support/MqttBroker.h"
#include "support/SystemRig.h"
#include "support/WaitUntil.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using manager::Connection;
using manager::Ethernet;
using manager::Network;

// The terminal's network and Ethernet clients against the simulated network service, through a real broker: the
// view of the network the maintenance pages show, and a configuration saved on the Ethernet page that the service
// applies or refuses, learnt only from the documents it publishes again.

namespace {

// Each address list has five entries, in the order address, netmask, gateway, dns0, dns1, as
// fill() writes them and the JSON payload maps them.
const QStringList Lease { "192.0.2.50", "255.255.255.0", "192.0.2.1", "192.0.2.1", "192.0.2.2" };
// This is how an empty configuration reads, and it is what goes out in a request for "auto".
const QStringList NoAddresses { "", "", "", "", "" };
const QStringList Static { "198.51.100.20", "255.255.255.128", "198.51.100.1", "198.51.100.53", "9.9.9.9" };
const QStringList AddressOnly { "198.51.100.21", "255.255.255.0", "", "", "" };

// What the network page's "General" tab shows.
QStringList generalView(const Network& network)
{
    const Connection& primary = *network.primaryConnection();
    // The view is six status fields followed by the five addresses in use: eleven entries, built
    // in the same order as onlineView().
    return QStringList { network.connectionState(), network.connectivity(), network.hostname(), primary.interface(),
        primary.state(), primary.type() }
    + SystemRig::addresses(*primary.ipv4());
}

QStringList onlineView(const QStringList& inUse)
{
    return QStringList { "Connected", "Full", "lane-sim", "eth0", "activated", "ethernet" } + inUse;
}

// values must hold at least five entries, because at() is called for indices 0 to 4.
void fill(IPv4& record, const QStringList& values)
{
    record.setAddress(values.at(0));
    record.setMask(values.at(1));
    record.setGateway(values.at(2));
    record.setDns0(values.at(3));
    record.setDns1(values.at(4));
}

} // namespace

class TestNetworkSim : public RigCaseOf<SystemRig>
{
    Q_OBJECT

private slots:
    void mirrorsTheServiceOnConnect();
    void saveConfiguration_data();
    void saveConfiguration();

private:
    // Saves a configuration as the Ethernet page does and returns once the service's answer has arrived.
    bool save(const QString& method, const QStringList& config);
};

bool TestNetworkSim::save(const QString& method, const QStringList& config)
{
    Ethernet& ethernet = m_rig->ethernet();
    ethernet.setMethod(method);
    fill(*ethernet.config(), config);
    // The set requests already received are counted first, so handled() waits for exactly this
    // save. If the case saved "before" first, it waits for the second request.
    const int sent = SimRig::received(m_rig->simNetwork(), "/ethernet/config/set").size();
    ethernet.save();
    return m_rig->handled(m_rig->simNetwork(), "/ethernet/config/set", sent + 1);
}

void TestNetworkSim::mirrorsTheServiceOnConnect()
{
    const Network& network = m_rig->network();
    QCOMPARE(generalView(network), onlineView(Lease));
    QCOMPARE(network.version(), QStringLiteral("sim-1.0"));
    QVERIFY(!network.isConnected());

    const Ethernet& ethernet = m_rig->ethernet();
    QCOMPARE(ethernet.interface(), QStringLiteral("eth0"));
    QCOMPARE(ethernet.type(), QStringLiteral("ethernet"));
    QCOMPARE(ethernet.state(), QStringLiteral("Connected"));
    QCOMPARE(ethernet.reason(), QStringLiteral("none"));
    QCOMPARE(ethernet.mac(), m_rig->simNetwork().mac());
    QCOMPARE(ethernet.method(), QStringLiteral("auto"));
    QCOMPARE(SystemRig::addresses(*ethernet.ipv4()), Lease);
    // With method "auto", the stored configuration is empty even though a lease is in use.
    QCOMPARE(SystemRig::addresses(*ethernet.config()), NoAddresses);

    // On connecting the Ethernet object asks for the interface's state, then for its configuration; the network
    // client asks for nothing.
    QStringList asked;
    // messages() holds every request the simulated network received, so the comparison fixes their
    // number and their order as well as their content.
    const auto messages = m_rig->simNetwork().messages();
    for (const SimService::Request& message : messages)
        asked.append(message.method + QLatin1Char(' ') + QString::fromUtf8(message.payload));
    QCOMPARE(asked, QStringList({ "/ethernet/state/get {}", "/ethernet/config/get {}" }));
}

void TestNetworkSim::saveConfiguration_data()
{
    QTest::addColumn<QStringList>("before"); // a manual configuration saved first, if any
    QTest::addColumn<QString>("method");
    QTest::addColumn<QStringList>("config"); // as the page leaves the fields
    QTest::addColumn<QStringList>("sent"); // the addresses the service receives
    QTest::addColumn<QString>("methodAfter");
    QTest::addColumn<QStringList>("configAfter");
    QTest::addColumn<QStringList>("inUseAfter");
    // This counts how often the in-use addresses signal a change: 1 when they switch and 0 when
    // they stay as they were.
    QTest::addColumn<int>("ipv4Changes");

    const QStringList none;
    // The manual addresses go out as set, and the service puts them in use.
    QTest::newRow("manual") << none << "manual" << Static << Static << "manual" << Static << Static << 1;
    QTest::newRow("manual without gateway and name servers")
        << none << "manual" << AddressOnly << AddressOnly << "manual" << AddressOnly << AddressOnly << 1;
    QTest::newRow("manual to other manual")
        << Static << "manual" << AddressOnly << AddressOnly << "manual" << AddressOnly << AddressOnly << 1;
    // The page leaves the manual fields filled; they do not go out with "auto".
    QTest::newRow("manual back to auto") << Static << "auto" << Static << NoAddresses << "auto" << NoAddresses << Lease
                                         << 1;
    // Saving "auto" while already on "auto" keeps Lease in use, so no ipv4 change is signalled.
    QTest::newRow("auto again") << none << "auto" << Static << NoAddresses << "auto" << NoAddresses << Lease << 0;

    // Refused, the service publishes its unchanged configuration again, which replaces the page's edits.
    const QStringList outOfRange { "198.51.100.300", "255.255.255.0", "", "", "" };
    const QStringList holeInMask { "198.51.100.20", "255.0.255.0", "", "", "" };
    const QStringList leadingZero { "198.51.100.020", "255.255.255.0", "", "", "" };
    const QStringList noAddress { "", "255.255.255.0", "198.51.100.1", "", "" };
    const QStringList badNameServer { "198.51.100.20", "255.255.255.0", "", "dns.example", "" };
    QTest::newRow("refused: address out of range")
        << none << "manual" << outOfRange << outOfRange << "auto" << NoAddresses << Lease << 0;
    QTest::newRow("refused: netmask with a hole")
        << none << "manual" << holeInMask << holeInMask << "auto" << NoAddresses << Lease << 0;
    QTest::newRow("refused: address with a leading zero")
        << none << "manual" << leadingZero << leadingZero << "auto" << NoAddresses << Lease << 0;
    QTest::newRow("refused: no address") << none << "manual" << noAddress << noAddress << "auto" << NoAddresses << Lease
                                         << 0;
    QTest::newRow("refused: name server not an address")
        << none << "manual" << badNameServer << badNameServer << "auto" << NoAddresses << Lease << 0;
    // An unknown method sends no addresses, as "auto" does, and the service still refuses it.
    QTest::newRow("refused: unknown method")
        << none << "dhcp" << Static << NoAddresses << "auto" << NoAddresses << Lease << 0;
    // After a manual save, a refused one leaves Static both as the configuration and in use.
    QTest::newRow("refused: manual addresses stay")
        << Static << "manual" << holeInMask << holeInMask << "manual" << Static << Static << 0;
}

void TestNetworkSim::saveConfiguration()
{
    QFETCH(QStringList, before);
    QFETCH(QString, method);
    QFETCH(QStringList, config);
    QFETCH(QStringList, sent);
    QFETCH(QString, methodAfter);
    QFETCH(QStringList, configAfter);
    QFETCH(QStringList, inUseAfter);
    QFETCH(int, ipv4Changes);

    SimNetwork& service = m_rig->simNetwork();
    // The first save brings the service to "manual" before the spies exist, so they count only the
    // save under test.
    if (!before.isEmpty()) {
        QVERIFY(save(QStringLiteral("manual"), before));
        QCOMPARE(service.method(), QStringLiteral("manual"));
    }
    const Network& network = m_rig->network();
    Ethernet& ethernet = m_rig->ethernet();
    QSignalSpy ethernetIpv4(&ethernet, &Ethernet::ipv4Changed);
    QSignalSpy primaryIpv4(network.primaryConnection(), &Connection::ipv4Changed);
    QSignalSpy configChanged(&ethernet, &Ethernet::configChanged);

    QVERIFY(save(method, config));

    // last() is this save's request, because save() waited for the count to grow by exactly one.
    const QByteArray payload = SimRig::received(service, "/ethernet/config/set").last().payload;
    const QJsonObject expected { { "interface", "eth0" }, { "method", method }, { "address", sent.at(0) },
        { "netmask", sent.at(1) }, { "gateway", sent.at(2) }, { "dns0", sent.at(3) }, { "dns1", sent.at(4) } };
    // Parsed JSON objects are compared rather than raw bytes, so the order of keys in the payload
    // does not matter.
    QCOMPARE(QJsonDocument::fromJson(payload).object(), expected);

    QCOMPARE(service.method(), methodAfter);
    QCOMPARE(SystemRig::addresses(service.inUse()), inUseAfter);

    // The clients show what the service reports, whatever the page had set.
    QCOMPARE(ethernet.method(), methodAfter);
    QCOMPARE(SystemRig::addresses(*ethernet.config()), configAfter);
    // Refused saves also raise configChanged, because the service publishes its unchanged
    // configuration again.
    QVERIFY(configChanged.count() > 0);
    QCOMPARE(SystemRig::addresses(*ethernet.ipv4()), inUseAfter);
    QCOMPARE(ethernetIpv4.count(), ipv4Changes);
    QCOMPARE(generalView(network), onlineView(inUseAfter));
    // The primary connection signals the same number of ipv4 changes as the Ethernet object, since
    // both mirror the same interface.
    QCOMPARE(primaryIpv4.count(), ipv4Changes);
}

QTEST_GUILESS_MAIN(TestNetworkSim)
#include "tst_networksim.moc"

/*
 * Runs the network, inspector, update and gps peers with the terminal's four system clients on the
 * shared client, and counts a connection as settled once the services have seen each connection's
 * start-up requests.
 */
#include "support/SystemRig.h"

#include "support/WaitUntil.h"

SystemRig::SystemRig(const MqttBroker& broker)
    : SimRig(broker,
        { QStringLiteral("network"), QStringLiteral("inspector"), QStringLiteral("update"), QStringLiteral("gps") })
{
    set(QStringLiteral("update-step-ms"), QStringLiteral("5"));
}

void SystemRig::makeClients(manager::MqttClient& mqtt)
{
    // Each client gets the base topic the rig chose for its endpoint.
    m_network = std::make_unique<manager::Network>(mqtt, base(QStringLiteral("network")));
    m_inspector = std::make_unique<manager::Inspector>(mqtt, base(QStringLiteral("inspector")));
    m_update = std::make_unique<manager::Update>(mqtt, base(QStringLiteral("update")));
    m_gps = std::make_unique<manager::GPSManager>(mqtt, base(QStringLiteral("gps")));
}

void SystemRig::dropClients()
{
    // Dropped in the reverse order of making.
    m_gps.reset();
    m_update.reset();
    m_inspector.reset();
    m_network.reset();
}

bool SystemRig::settled(int connects)
{
    // connects is cumulative, so after one reconnect each of the three requests must have arrived
    // twice; GPS is not waited for.
    return waitUntil([this, connects] {
        return received(simNetwork(), QStringLiteral("/ethernet/config/get")).size() >= connects
            && received(simInspector(), QStringLiteral("/stats/cpu/get")).size() >= connects
            && received(simUpdate(), QStringLiteral("/status/get")).size() >= connects;
    });
}

QStringList SystemRig::addresses(const IPv4& ipv4)
{
    return { ipv4.address(), ipv4.mask(), ipv4.gateway(), ipv4.dns0(), ipv4.dns1() };
}

QStringList SystemRig::addresses(const SimNetwork::Addresses& addresses)
{
    return { addresses.address, addresses.netmask, addresses.gateway, addresses.dns0, addresses.dns1 };
}

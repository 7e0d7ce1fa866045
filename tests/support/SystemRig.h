#pragma once

#include "support/SimRig.h"
#include "system/GPSManager.h"
#include "system/IPv4.h"
#include "system/Inspector.h"
#include "system/Network.h"
#include "system/Update.h"
#include "tools/SimGps.h"
#include "tools/SimInspector.h"
#include "tools/SimNetwork.h"
#include "tools/SimUpdate.h"

#include <QStringList>

#include <memory>

// The terminal's system service clients (network with its Ethernet interface, inspector, update, GPS) on the shared
// client, as the terminal holds them, against the simulated system services, the update service stepping fast.
class SystemRig : public SimRig
{
public:
    explicit SystemRig(const MqttBroker& broker);

    SimNetwork& simNetwork() const { return peer<SimNetwork>(); }
    SimInspector& simInspector() const { return peer<SimInspector>(); }
    SimUpdate& simUpdate() const { return peer<SimUpdate>(); }
    SimGps& simGps() const { return peer<SimGps>(); }

    manager::Network& network() const { return *m_network; }
    manager::Ethernet& ethernet() const { return *m_network->ethernet(); }
    manager::Inspector& inspector() const { return *m_inspector; }
    manager::Update& update() const { return *m_update; }
    manager::GPSManager& gps() const { return *m_gps; }

    // The five values of an IPv4 record in the order the documents list them.
    static QStringList addresses(const IPv4& ipv4);
    static QStringList addresses(const SimNetwork::Addresses& addresses);

protected:
    void makeClients(manager::MqttClient& mqtt) override;
    void dropClients() override;
    // The Ethernet object, the inspector and the update client ask for documents on every connection: settled once
    // the services received the last of those requests (a fence follows).
    bool settled(int connects) override;

private:
    std::unique_ptr<manager::Network> m_network;
    std::unique_ptr<manager::Inspector> m_inspector;
    std::unique_ptr<manager::Update> m_update;
    std::unique_ptr<manager::GPSManager> m_gps;
};

#pragma once

#include "common/Config.h"
#include "lane/CameraManager.h"
#include "support/SimRig.h"
#include "support/WaitUntil.h"
#include "system/Network.h"
#include "tools/SimCameras.h"
#include "tools/SimNetwork.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

// The terminal's camera manager as the terminal holds it: on the shared client with the network client, whose wired
// interface gives the terminal's address, and a configuration store of its own whose "cameras/" keys point at the
// simulated cameras ("cameras" peer) with long time limits, its listener on a port the system picks, and the
// settings file shipped with the simulation in a program directory of its own. The network service is simulated
// too ("network"): the terminal's address is set through it, as a technician sets it.
class CameraRig : public SimRig
{
public:
    // Time limit of the cameras' requests, and so of each wait for a reading (with the default retries, three): one
    // no busy machine reaches. A row that waits a camera's time-outs out on purpose shortens that camera's alone.
    static constexpr int ResponseMs = 30000;
    static constexpr int ShortResponseMs = 300;

    explicit CameraRig(const MqttBroker& broker, const QStringList& cameras = SimCamera::Names);

    SimCameras& simCameras() const { return peer<SimCameras>(); }
    SimCamera& simCamera(const QString& name) const { return *simCameras().camera(name); }
    SimNetwork& simNetwork() const { return peer<SimNetwork>(); }

    Config& config() const { return *m_config; }
    manager::Network& network() const { return *m_network; }
    manager::CameraManager& manager() const { return *m_manager; }
    // The manager goes, as with the terminal; the rest stays.
    void dropManager() { m_manager.reset(); }
    QString programDirectory() const { return m_dir.path(); }

    // A configuration value the store holds before the manager is made (a camera's URL, "" for none); the simulated
    // cameras' own URLs unless said otherwise.
    void preset(const QString& key, const QVariant& value) { m_presets.insert(key, value); }

    // Where the manager made next takes the cameras' pushes: the loopback unless set, beside other tests' listeners.
    void setListenAddress(const QHostAddress& address) { m_listenAddress = address; }

    // The named cameras' requests and waits for a reading limited to ShortResponseMs, the others' left long; until the
    // cameras are built again.
    void shortenResponses(const QStringList& names);

    // The wired interface set to that address by hand through the network service; true once the manager has it.
    bool setAddress(const QString& address);
    // Every simulated camera the configuration names (and that is online) told to push to the terminal's address and
    // the listener's port.
    bool configured(int timeoutMs = WaitUntilDefaultMs) const;
    // The same for any rig with the network client, the camera manager and the simulated cameras.
    static bool setAddress(manager::Network& network, const manager::CameraManager& manager, const QString& address);
    static bool configured(const SimCameras& cameras, const Config& config, const manager::CameraManager& manager,
        int timeoutMs = WaitUntilDefaultMs);
    // setAddress("127.0.0.1"), then configured().
    bool ready();

    // The broker's fence, then a round trip to every listening simulated camera.
    bool fence(int timeoutMs = WaitUntilDefaultMs) override;
    // A request answered by every listening simulated camera: the round trip this rig's fence adds, for any rig
    // with the cameras.
    static bool cameraRoundTrip(const SimCameras& cameras, int timeoutMs = WaitUntilDefaultMs);

protected:
    void makeClients(manager::MqttClient& mqtt) override;
    void dropClients() override;
    // The Ethernet client asks for its documents on every connection.
    bool settled(int connects) override;

private:
    QTemporaryDir m_dir;
    QMap<QString, QVariant> m_presets;
    QHostAddress m_listenAddress { QHostAddress::LocalHost };
    std::unique_ptr<Config> m_config;
    std::unique_ptr<manager::Network> m_network;
    std::unique_ptr<manager::CameraManager> m_manager;
};

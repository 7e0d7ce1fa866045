/*
 * Holds the terminal's camera manager against the simulated cameras and network service. The
 * constructor names the cameras for the simulation and copies the shipped camera settings into the
 * rig's temporary program directory. makeClients fills a fresh store with each simulated camera's
 * URL, port 0 and the long response limit, then the test's presets, and makes the network client
 * and the manager on it. A rig is ready once the wired address is set through the network service
 * and every online camera the store names pushes to that address and the manager's port.
 */
#include "support/CameraRig.h"

#include "common/ConfigDefaults.h"
#include "support/HttpRoundTrip.h"
#include "support/WaitUntil.h"
#include "system/Ethernet.h"
#include "system/IPv4.h"

#include <QFile>

CameraRig::CameraRig(const MqttBroker& broker, const QStringList& cameras)
    : SimRig(broker, { QStringLiteral("network"), QStringLiteral("cameras") })
{
    set(QStringLiteral("cameras"), cameras.join(QLatin1Char(',')));
    QFile::copy(qEnvironmentVariable("LANE_SOURCE_DIR") + QStringLiteral("/tools/cameraSettings.json"),
        m_dir.filePath(QStringLiteral("cameraSettings.json")));
}

void CameraRig::makeClients(manager::MqttClient& mqtt)
{
    m_config = std::make_unique<Config>(m_dir.filePath(QStringLiteral("gui.conf")), ConfigDefaults::table());
    for (SimCamera* camera : simCameras().cameras())
        m_config->set(QStringLiteral("cameras/") + camera->name(), camera->url().toString());
    m_config->set(QStringLiteral("cameras/serverPort"), 0);
    m_config->set(QStringLiteral("cameras/responseTimeoutMsec"), ResponseMs);
    // Presets come after the simulated URLs, so a preset for "cameras/<name>" replaces that
    // camera's URL, "" leaving it out.
    for (auto it = m_presets.cbegin(); it != m_presets.cend(); ++it)
        m_config->set(it.key(), it.value());
    m_network = std::make_unique<manager::Network>(mqtt, base(QStringLiteral("network")));
    m_manager
        = std::make_unique<manager::CameraManager>(*m_config, mqtt, *m_network, nullptr, m_dir.path(), m_listenAddress);
}

void CameraRig::dropClients()
{
    // The manager goes first, since it was made on the store and the network client.
    m_manager.reset();
    m_network.reset();
    m_config.reset();
}

void CameraRig::shortenResponses(const QStringList& names)
{
    for (const QString& name : names) {
        // A name the manager does not know is passed over.
        if (RUDCamera* camera = m_manager->find(name))
            camera->setResponseTimeoutMsec(ShortResponseMs);
    }
}

bool CameraRig::settled(int connects)
{
    // The Ethernet client asks for its configuration on each connection, so the wait is for at
    // least that many requests.
    return waitUntil(
        [this, connects] { return received(simNetwork(), QStringLiteral("/ethernet/config/get")).size() >= connects; });
}

bool CameraRig::setAddress(const QString& address)
{
    return setAddress(*m_network, *m_manager, address);
}

bool CameraRig::configured(int timeoutMs) const
{
    return configured(simCameras(), *m_config, *m_manager, timeoutMs);
}

bool CameraRig::setAddress(manager::Network& network, const manager::CameraManager& manager, const QString& address)
{
    manager::Ethernet& ethernet = *network.ethernet();
    ethernet.setMethod(SimNetwork::Manual);
    ethernet.config()->setAddress(address);
    ethernet.config()->setMask(QStringLiteral("255.0.0.0"));
    ethernet.config()->setGateway(QString());
    ethernet.save();
    // The wait ends only when the new address has gone through the service and reached the
    // manager.
    return waitUntil([&manager, address] { return manager.terminalAddress() == address; });
}

bool CameraRig::configured(
    const SimCameras& cameras, const Config& config, const manager::CameraManager& manager, int timeoutMs)
{
    // The address and port are read once, before the wait, and every check compares against them.
    const QString address = manager.terminalAddress();
    const int port = manager.serverPort();
    return waitUntil(
        [&] {
            for (SimCamera* camera : cameras.cameras()) {
                const QUrl url(config.get(QStringLiteral("cameras/") + camera->name()).toString());
                // An offline camera, or one whose stored URL points elsewhere (a preset), is not
                // expected to be told anything.
                if (!camera->isOnline() || url.host() != camera->address().toString() || url.port() != camera->port())
                    continue;
                // One matching camera still pushing elsewhere keeps the wait going.
                if (camera->pushUrl().host() != address || camera->pushUrl().port() != port)
                    return false;
            }
            return true;
        },
        timeoutMs);
}

bool CameraRig::ready()
{
    return setAddress(QStringLiteral("127.0.0.1")) && configured();
}

bool CameraRig::fence(int timeoutMs)
{
    return SimRig::fence(timeoutMs) && cameraRoundTrip(simCameras(), timeoutMs);
}

namespace {

// A camera's fence connection, kept with the simulated camera for as long as either lasts.
class FenceConnection : public QObject
{
public:
    // As a child of the camera, the connection is deleted with it.
    explicit FenceConnection(QObject* camera)
        : QObject(camera)
    {
    }

    HttpRoundTrip trip;
};

} // namespace

bool CameraRig::cameraRoundTrip(const SimCameras& cameras, int timeoutMs)
{
    for (SimCamera* camera : cameras.cameras()) {
        if (!camera->isListening())
            continue;
        // A connection left by an earlier fence is reused, so repeated fences do not each open a
        // new one.
        auto* connection = camera->findChild<FenceConnection*>(QString(), Qt::FindDirectChildrenOnly);
        if (!connection)
            connection = new FenceConnection(camera);
        // The first camera that fails ends the fence; cameras after it are not tried.
        if (!connection->trip.run(camera->address(), camera->port(), timeoutMs))
            return false;
    }
    return true;
}

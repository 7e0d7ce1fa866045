/*
 * Builds one camera object for each camera URL under the "cameras/" keys, a Plate for the "alpr"
 * names and a Container for the "ccr" names, and keeps them by IPv4 address so that the HTTP
 * listener can hand each post to the camera it came from. It builds them all again when a
 * "cameras/" key changes, through the configuration store or an MQTT message on "ui/config", and
 * when the terminal's address changes. cameraProcess waits the trigger delay, triggers the cameras
 * asked for, waits for each one's data message or failure and returns the readings by reading
 * type. cameraDiagnosticsTrigger runs the same trigger and reports one value per camera.
 */
#include "lane/CameraManager.h"

#include "common/ComponentLog.h"
#include "common/Config.h"
#include "common/Json.h"
#include "common/MqttClient.h"
#include "common/Utils.h"
#include "system/Ethernet.h"
#include "system/IPv4.h"
#include "system/Network.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <memory>

namespace manager {

namespace {

    const ComponentLog Log(QStringLiteral("[CameraManager] "));

    const QString ConfigTopic = QStringLiteral("ui/config");

    // The IPv4 address a camera is entered under: that of its URL's host, 0 for a host given by name.
    quint32 addressOf(const QUrl& url)
    {
        bool ok = false;
        const quint32 address = QHostAddress(url.host()).toIPv4Address(&ok);
        return ok ? address : 0;
    }

} // namespace

// Both the configuration keys under "cameras/" and the types the cameras are given.
const QStringList CameraManager::CAMERA_TYPES { QStringLiteral("alpr1"), QStringLiteral("alpr2"),
    QStringLiteral("ccr1"), QStringLiteral("ccr2") };

CameraManager::CameraManager(Config& config, MqttClient& mqtt, Network& network, QObject* parent,
    const QString& programDirectory, const QHostAddress& listenAddress)
    : QObject(parent)
    , m_config(config)
    , m_mqtt(mqtt)
    , m_network(network)
    , m_programDirectory(programDirectory)
{
    // Before the first port is set, which starts the listener.
    m_server.setListenAddress(listenAddress);
    // Direct, so that the listener is bound inside setPort and initCameras can read the port
    // actually listened on right after it.
    connect(this, &CameraManager::portChanged, &m_server, &HttpServer::listen, Qt::DirectConnection);
    connect(&m_config, &Config::configChanged, this, &CameraManager::onConfigChanged);

    m_ipv4 = m_network.ethernet()->ipv4();
    // The network may have reported the address before this manager was made; later changes come by the signal.
    m_terminalAddress = m_ipv4->address();
    initCameras();

    connect(&m_server, &HttpServer::requestReceived, this, &CameraManager::onRequest);
    // Direct, so the cameras are rebuilt with the new address before the signal returns.
    connect(m_ipv4, &IPv4::addressChanged, this, &CameraManager::onAddressChanged, Qt::DirectConnection);
}

// QPointer gives null for a camera already destroyed, and deleting null does nothing; m_made also
// holds cameras displaced from m_cameras.
CameraManager::~CameraManager()
{
    // The cameras go before the listener that routes to them and the table that lists them.
    for (const QPointer<RUDCamera>& camera : qAsConst(m_made))
        delete camera.data();
    m_made.clear();
    m_cameras.clear();
}

quint16 CameraManager::serverPort() const
{
    return m_server.serverPort();
}

void CameraManager::onAddressChanged()
{
    m_terminalAddress = m_ipv4->address();
    initCameras();
}

void CameraManager::setPort(int port)
{
    // Logged on every call; portChanged, and with it a new listen, only on a change of port.
    Log.info(QStringLiteral("setPort value : ") + QString::number(port));
    if (m_port == port)
        return;
    m_port = port;
    emit portChanged(port);
}

void CameraManager::initCameras()
{
    Log.info(QStringLiteral("initCameras"));
    // Every camera made so far goes, also one that a later camera with the same address displaced from the table.
    for (const QPointer<RUDCamera>& camera : qAsConst(m_made)) {
        if (!camera)
            continue;
        camera->stop();
        camera->disconnect(this);
        camera->deleteLater();
    }
    m_made.clear();
    // Until the new cameras are entered, posts find no camera and are dropped as from an unknown
    // peer.
    m_cameras.clear();

    // A QMap walks the names in sorted order: alpr1, alpr2, ccr1, ccr2.
    QMap<QString, QUrl> urls;
    for (const QString& name : CAMERA_TYPES)
        urls.insert(name, QUrl(m_config.get(QStringLiteral("cameras/") + name).toString()));
    setPort(m_config.get(QStringLiteral("cameras/serverPort")).toInt());
    const QString settingsFile = m_config.get(QStringLiteral("cameras/settingsFile")).toString();
    // The port the cameras are to push to: the one listened on, which the system chose when port 0 was asked.
    const int pushPort = m_server.serverPort() != 0 ? int(m_server.serverPort()) : m_port;

    for (auto it = urls.constBegin(); it != urls.constEnd(); ++it) {
        const QString& name = it.key();
        const QUrl& url = it.value();
        // A missing key gives an empty URL, and that camera is not made.
        if (url.isEmpty() || !url.isValid() || !CAMERA_TYPES.contains(name))
            continue;

        RUDCamera* camera = nullptr;
        if (name.contains(QLatin1String("alpr"))) {
            Log.info(QStringLiteral("ALPR camera : ") + Utils::printable(url.toDisplayString()));
            camera = new Plate(RUDCamera::ALPR, url, this);
        } else if (name.contains(QLatin1String("ccr"))) {
            Log.info(QStringLiteral("CCR camera : ") + Utils::printable(url.toDisplayString()));
            camera = new Container(RUDCamera::CCR, url, this);
        } else {
            continue;
        }
        m_made.append(camera);
        if (!m_programDirectory.isEmpty())
            camera->setProgramDirectory(m_programDirectory);
        camera->setResponseTimeoutMsec(m_config.get(QStringLiteral("cameras/responseTimeoutMsec")).toInt());
        camera->setStatusIntervalMsec(m_config.get(QStringLiteral("cameras/statusIntervalMsec")).toInt());
        camera->setType(name);
        camera->updateCameraConfiguration(settingsFile, m_terminalAddress, pushPort);
        connect(camera, &RUDCamera::statusChanged, this, &CameraManager::cameraStatusChanged);

        const quint32 address = addressOf(url);
        if (address == 0) {
            Log.warning(QStringLiteral("WARN: Camera %1 is not given by an IPv4 address, its posts cannot be routed : ")
                            .arg(name)
                + url.host());
        }
        // The camera entered later in name order wins: alpr1 and ccr1 on the same address leave
        // ccr1 in the table, while alpr1 stays in m_made until the next rebuild.
        if (RUDCamera* displaced = m_cameras.value(address)) {
            Log.warning(QStringLiteral("WARN: Camera %1 has the address of camera %2, which is no longer used : ")
                            .arg(name, displaced->type())
                + url.host());
        }
        m_cameras.insert(address, camera);
        // Emitted once for each camera entered.
        emit camerasIPsChanged();
    }
    // A flood from elsewhere must not close a camera's push.
    QList<QHostAddress> cameras;
    // Cameras under the key 0 have no address to prefer and are left out.
    for (auto it = m_cameras.cbegin(); it != m_cameras.cend(); ++it) {
        if (it.key() != 0)
            cameras.append(QHostAddress(it.key()));
    }
    m_server.setPreferredPeers(cameras);
}

void CameraManager::onConfigChanged(QVariantMap changes)
{
    // Any key under "cameras/" rebuilds every camera; other changes leave them as they are.
    if (!Config::contains(changes, QStringLiteral("cameras\\/.*")))
        return;
    Log.warning(QStringLiteral("WARN: Configuration changed. Applying."));
    initCameras();
}

void CameraManager::onRequest(const QHostAddress& peer, const HttpServer::Request& request)
{
    // The listener takes both protocols: an IPv4-mapped IPv6 peer is its IPv4 address.
    bool ok = false;
    const quint32 address = peer.toIPv4Address(&ok);
    RUDCamera* camera = ok ? m_cameras.value(address) : nullptr;
    if (!camera) {
        Log.warning(
            QStringLiteral("Unknown peer address : ") + (ok ? QHostAddress(address).toString() : peer.toString()));
        return;
    }
    camera->handleTCPMessage(request.path, request.body);
}

QList<RUDCamera*> CameraManager::list() const
{
    return m_cameras.values();
}

// Only cameras in the table are searched; one displaced by a shared address is not found.
RUDCamera* CameraManager::find(const QString& name) const
{
    for (RUDCamera* camera : m_cameras) {
        if (camera->type() == name)
            return camera;
    }
    return nullptr;
}

QVariantList CameraManager::camerasIPsList() const
{
    QVariantList cameras;
    for (RUDCamera* camera : m_cameras)
        cameras.append(QVariant::fromValue(camera));
    return cameras;
}

// An empty list of types selects every camera in the table.
QList<RUDCamera*> CameraManager::selected(const QStringList& types) const
{
    QList<RUDCamera*> cameras;
    for (RUDCamera* camera : m_cameras) {
        if (types.isEmpty() || types.contains(camera->type()))
            cameras.append(camera);
    }
    return cameras;
}

QDeferred<CameraManager::Readings> CameraManager::cameraProcess(const QString& id, const QStringList& types)
{
    Log.info(QStringLiteral("cameraProcess"));
    // Cleared before anything else, so the last passage's readings are gone even when no camera
    // answers this time.
    m_results.clear();
    QDeferred<Readings> result;
    if (m_cameras.isEmpty()) {
        Log.warning(QStringLiteral("WARN: Camera list is empty"));
        result.resolve({});
        return result;
    }
    // Without an id from the caller a new UUID, without braces, identifies this trigger.
    m_triggerId = id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : id;

    const QPointer<CameraManager> self(this);
    cameraTriggerReceived(types).done([self, result](QList<RUDCamera::Result> results) {
        // A manager that went meanwhile has nothing to give, but the passage must still go on.
        if (!self) {
            result.resolve({});
            return;
        }
        Log.info(QStringLiteral("Camera data received, check plates"));
        self->parseCameraResults(results);
        result.resolve(self->m_results);
    });
    return result;
}

QDeferred<QList<RUDCamera::Result>> CameraManager::cameraTriggerReceived(const QStringList& types)
{
    Log.info(QStringLiteral("cameraTriggerReceived"));
    QDeferred<QList<RUDCamera::Result>> result;
    // Nothing to wait for: no camera at all, or none of those named.
    if (selected(types).isEmpty()) {
        Log.warning(QStringLiteral("WARN: No camera to trigger"));
        result.resolve({});
        return result;
    }
    // A negative delay in the configuration counts as none.
    const int delay = std::max(0, m_config.get(QStringLiteral("cameras/triggerDelayMsec")).toInt());
    const QPointer<CameraManager> self(this);
    // No context object: should the manager go before the delay is over, the caller still hears that nothing came.
    QTimer::singleShot(delay, [self, types, result]() {
        if (!self) {
            result.resolve({});
            return;
        }
        self->triggerAndWait(types).done([result](QList<RUDCamera::Result> results) { result.resolve(results); });
    });
    return result;
}

QDeferred<QList<RUDCamera::Result>> CameraManager::triggerAndWait(const QStringList& types)
{
    QDeferred<QList<RUDCamera::Result>> result;
    const QList<RUDCamera*> cameras = selected(types);
    // Shared, since the camera callbacks that fill it run after this method has returned.
    auto results = std::make_shared<QList<RUDCamera::Result>>();
    QList<QDeferred<>> finished;

    for (RUDCamera* camera : cameras) {
        const int retries = m_config.get(QStringLiteral("cameras/numberOfRetries")).toInt();
        // The camera's own time-out: set from the same key whenever the cameras are built.
        const int timeout = camera->responseTimeoutMsec();
        // With no retries the wait still lasts one time-out: a wait of no time would lose every reading.
        const int wait = Utils::cappedMsec(qint64(timeout) * std::max(retries, 1), 1);
        const QString host = camera->url().host();
        const QPointer<RUDCamera> guard(camera);
        // Resolved on each of the four ends, failed trigger, camera gone, data or failed data, so
        // the wait for all ends even when cameras fail.
        QDeferred<> done;
        finished.append(done);

        camera->startCameraProcess(m_triggerId, retries)
            .fail([host, done](QString error) {
                Log.warning(QStringLiteral("WARN: Camera ") + host + QStringLiteral(" failed: ") + error);
                done.resolve();
            })
            .done([host, done, guard, wait, results](QString) {
                Log.info(QStringLiteral("Successful trigger, wait data message : ") + host);
                if (!guard) {
                    Log.warning(QStringLiteral("WARN: Camera [%1] data message error : [%2]")
                                    .arg(host, QStringLiteral("Camera removed")));
                    done.resolve();
                    return;
                }
                guard->waitTCPDataMessage(wait)
                    .done([host, done, results](RUDCamera::Result reading) {
                        results->append(reading);
                        qCDebug(Log.category()).noquote()
                            << Log.prefix() + QStringLiteral("Camera ") + host + QStringLiteral(" data received");
                        done.resolve();
                    })
                    .fail([host, done](RUDCamera::Result failure) {
                        Log.warning(QStringLiteral("WARN: Camera [%1] data message error : [%2]")
                                        .arg(host, Utils::printable(failure.error)));
                        done.resolve();
                    });
            });
    }

    // The readings come in the order the cameras answered, not in the order they were triggered.
    QDeferred<>::when(finished).done([result, results]() {
        Log.info(QStringLiteral("Received all cameras data. Number of cameras : ") + QString::number(results->size()));
        result.resolve(*results);
    });
    return result;
}

// m_results is not cleared here: readings are added by type, and of two with the same type the
// later in the list stays.
void CameraManager::parseCameraResults(QList<RUDCamera::Result> results)
{
    Log.info(QStringLiteral("parseCameraResults"));
    if (results.isEmpty()) {
        Log.warning(QStringLiteral("WARN: No results received from cameras"));
        return;
    }
    Log.info(QStringLiteral("Received results from ") + QString::number(results.size()) + QStringLiteral(" cameras"));
    for (const RUDCamera::Result& result : qAsConst(results)) {
        if (result.reading)
            m_results.insert(result.reading->type(), result.reading);
    }
}

void CameraManager::cameraDiagnosticsTrigger()
{
    Log.info(QStringLiteral("cameraDiagnosticsTrigger"));
    // Tied to this manager, so a manager already gone reports nothing.
    cameraTriggerReceived({}).done(this, [this](QList<RUDCamera::Result> results) {
        Log.info(QStringLiteral("Camera data received, print plates"));
        parseCameraResults(results);
        // Only what this run brought counts: a camera that delivered nothing now is not passed on the strength of
        // the last passage's reading.
        Readings now;
        for (const RUDCamera::Result& result : qAsConst(results)) {
            if (result.reading)
                now.insert(result.reading->type(), result.reading);
        }
        for (RUDCamera* camera : qAsConst(m_cameras)) {
            const QString name = camera->type();
            const QSharedPointer<RUDReading> reading = now.value(name);
            QString value;
            if (reading && name.contains(QLatin1String("alpr")))
                value = reading->plate();
            else if (reading && name.contains(QLatin1String("ccr")))
                value = reading->containerCode();
            // A camera with no reading, an empty value or "NONE" is reported as "Failed".
            if (value.isEmpty() || value == QLatin1String("NONE"))
                value = QStringLiteral("Failed");
            emit diagnosticsTrigger(name, value);
        }
    });
}

void CameraManager::subscribeToTopics()
{
    // QoS 0: the message is delivered at most once.
    m_mqtt.subscribe(ConfigTopic, 0);
}

void CameraManager::onMqttMessageReceived(const QByteArray& payload, const QByteArray& topic)
{
    if (QString::fromUtf8(topic) != ConfigTopic)
        return;
    // A payload that is not a JSON object is ignored; the object's keys go through the same
    // "cameras/" filter as changes from the store.
    const QJsonDocument document = Json::parse(payload);
    if (document.isObject())
        onConfigChanged(document.object().toVariantMap());
}

} // namespace manager

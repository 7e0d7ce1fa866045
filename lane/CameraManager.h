#pragma once

#include "common/HttpServer.h"
#include "common/QDeferred.h"
#include "lane/RUDCamera.h"
#include "lane/RUDReading.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

class Config;
class IPv4;

namespace manager {

class MqttClient;
class Network;

// The lane's recognition cameras: built from the "cameras/" keys, rebuilt on every change of them and of the
// terminal's own address, and the HTTP listener to which they push their readings and heartbeats, each push routed
// to its camera by the sender's IPv4 address. The lane asks one thing of it: trigger the cameras of a passage under
// one id and return their readings by camera name (cameraProcess), which always resolves, with whatever readings came.
// The terminal owns it; the engines, the status documents, the heartbeat and the diagnostics read its cameras.
class CameraManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList camerasIPsList READ camerasIPsList NOTIFY camerasIPsChanged)

public:
    using Readings = QMap<QString, QSharedPointer<RUDReading>>;

    static const QStringList CAMERA_TYPES;

    // programDirectory: where the settings file is looked for; the program's own directory when empty.
    // listenAddress: where the cameras' pushes are taken; every address of the terminal, as the cameras push to the
    // one they are given, unless a test keeps the listener on the loopback.
    CameraManager(Config& config, MqttClient& mqtt, Network& network, QObject* parent = nullptr,
        const QString& programDirectory = {}, const QHostAddress& listenAddress = QHostAddress(QHostAddress::Any));
    ~CameraManager() override;

    QDeferred<Readings> cameraProcess(const QString& id, const QStringList& types = {});
    QDeferred<QList<RUDCamera::Result>> cameraTriggerReceived(const QStringList& types);

    // The cameras in table order (by address).
    QList<RUDCamera*> list() const;
    RUDCamera* find(const QString& name) const;
    QVariantList camerasIPsList() const;

    int port() const { return m_port; }
    // The port the listener listens on (the one the system chose for port 0); 0 when it does not listen.
    quint16 serverPort() const;
    QString terminalAddress() const { return m_terminalAddress; }
    QString triggerId() const { return m_triggerId; }
    Readings results() const { return m_results; }

    void setPort(int port);
    void initCameras();
    void parseCameraResults(QList<RUDCamera::Result> results);

    void subscribeToTopics();
    void onMqttMessageReceived(const QByteArray& payload, const QByteArray& topic);

signals:
    // Never emitted.
    void camerasResultsChanged(QList<RUDCamera::Result> results);
    void portChanged(int port);
    void camerasIPsChanged();
    void cameraStatusChanged();
    void diagnosticsTrigger(QString type, QString res);

public slots:
    void cameraDiagnosticsTrigger();
    void onConfigChanged(QVariantMap changes);

private:
    void onRequest(const QHostAddress& peer, const HttpServer::Request& request);
    void onAddressChanged();
    // The cameras of the table whose names are in types (all for an empty list).
    QList<RUDCamera*> selected(const QStringList& types) const;
    // Triggers the cameras and gathers what they push; resolves with the results in order of arrival.
    QDeferred<QList<RUDCamera::Result>> triggerAndWait(const QStringList& types);

    Config& m_config;
    IPv4* m_ipv4 = nullptr;
    MqttClient& m_mqtt;
    Network& m_network;
    // -1 until the first port is set: port 0 (the system picks one) is a port to listen on too.
    int m_port = -1;
    QMap<quint32, RUDCamera*> m_cameras;
    // Every camera made since the last rebuild, those displaced from the table by a later one with the same
    // address included: the next rebuild releases them all.
    QList<QPointer<RUDCamera>> m_made;
    Readings m_results;
    QString m_terminalAddress;
    QString m_triggerId;
    QString m_programDirectory;
    HttpServer m_server;
};

} // namespace manager

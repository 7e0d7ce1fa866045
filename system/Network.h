#pragma once

#include "common/ServiceClient.h"
#include "system/Connection.h"
#include "system/Ethernet.h"

#include <QJsonObject>
#include <QString>
#include <QTimer>

namespace manager {

class MqttClient;

// Client of the local network service: the network's connection state, connectivity, host name and primary
// connection as the service reports them, for the maintenance pages. It creates and owns the Ethernet object through
// which the rest of the terminal reads and sets the wired interface. The terminal owns the one instance.
class Network : public ServiceClient
{
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(QString connectionState READ connectionState NOTIFY connectionStateChanged)
    Q_PROPERTY(QString connectivity READ connectivity NOTIFY connectivityChanged)
    Q_PROPERTY(QString hostname READ hostname NOTIFY hostnameChanged)
    Q_PROPERTY(manager::Connection* primaryConnection READ primaryConnection NOTIFY primaryConnectionChanged)
    Q_PROPERTY(manager::Ethernet* ethernet READ ethernet NOTIFY ethernetChanged)

public:
    Network(MqttClient& mqtt, const QString& base, QObject* parent = nullptr);

    // Nothing reports it: always false.
    bool isConnected() const { return m_isConnected; }
    QString connectionState() const { return m_connectionState; }
    QString connectivity() const { return m_connectivity; }
    QString hostname() const { return m_hostname; }
    Connection* primaryConnection() { return &m_primaryConnection; }
    const Connection* primaryConnection() const { return &m_primaryConnection; }
    // The same object for the Network's whole life.
    Ethernet* ethernet() const { return m_ethernet; }

    QString status() const { return m_status; }
    void setStatus(const QString& status);
    // The service's version from its info document.
    QString version() const { return m_version; }

signals:
    void isConnectedChanged();
    void connectionStateChanged();
    void connectivityChanged();
    void hostnameChanged();
    // After every status document, changed or not.
    void primaryConnectionChanged();
    // The wired interface's state changed.
    void ethernetChanged();

public slots:
    void refresh();
    // Refreshes every msec milliseconds; 0 stops.
    void monitor(int msec);

private:
    void subscribe();
    void onInfoReceived(const QJsonObject& document, const QString& topic);
    void onStatusReceived(const QJsonObject& document, const QString& topic);

    QTimer m_monitorTimer;
    bool m_isConnected = false;
    QString m_status;
    QString m_connectionState;
    QString m_connectivity;
    QString m_version;
    QString m_hostname;
    Connection m_primaryConnection;
    Ethernet* m_ethernet;
};

} // namespace manager

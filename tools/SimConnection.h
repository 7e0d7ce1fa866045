#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace manager {
class MqttClient;
}

// One broker connection of a simulated service, with its own client id and last will. Beyond the plain client it
// knows when its subscriptions are in place at the broker: after each connect it publishes a probe on a topic of its
// own, subscribed after all others, and reports `ready` when the probe comes back. A request published by a terminal
// after `ready` is therefore never missed. Owned by the service or control channel that uses it.
class SimConnection : public QObject
{
    Q_OBJECT

public:
    explicit SimConnection(const QString& clientId, QObject* parent = nullptr);
    ~SimConnection() override;

    QString clientId() const { return m_clientId; }

    // Retained, QoS 1: what the broker publishes when the connection is lost without a goodbye.
    void setWill(const QString& topic, const QByteArray& payload);
    // Kept for every later connect; call before start.
    void subscribe(const QString& filter);

    void start(const QString& host, quint16 port);
    void stop();

    bool isConnected() const;
    bool isReady() const { return m_ready; }

    // QoS 1; false when not connected.
    bool publish(const QString& topic, const QByteArray& payload, bool retain = false);

signals:
    // Each time the connection comes up, before its subscriptions are known to be in place.
    void connected();
    // Each time the subscriptions are in place after a connect.
    void ready();
    void disconnected();
    // Every message on a subscribed topic, the probe excepted.
    void received(const QByteArray& payload, const QString& topic);
    // An attempt to connect ended without a connection (nothing listens, the host is unknown or does not answer);
    // the client tries again by itself.
    void attemptFailed(const QString& host, quint16 port);

private:
    void onConnected();
    void onDisconnected();
    void onReceived(const QByteArray& payload, const QByteArray& topic);
    void sendProbe();

    QString m_clientId;
    QString m_host;
    quint16 m_port = 0;
    bool m_running = false; // between start and stop
    bool m_up = false; // connected since the last attempt began
    QString m_probeTopic;
    QStringList m_filters;
    std::unique_ptr<manager::MqttClient> m_mqtt;
    QTimer m_probeTimer;
    bool m_subscribed = false;
    bool m_ready = false;
};

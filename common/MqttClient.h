#pragma once

#include "common/MosquittoClient.h"
#include "common/QDeferred.h"
#include "common/QDeferredWait.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QTimer;

namespace manager {

// The terminal's link to one MQTT broker: connection settings, a time limit on each connection
// attempt, reconnection after every loss, subscriptions that are sent again on every connect, one
// signal per received message, and requests answered on a response topic (executeRpc, waitTopic).
// The operator interface owns the application's instance and hands it by reference to every
// service client; the next zone's remote terminal owns a second one. GUI thread only.
// state() and errorString() tell the maintenance pages whether the link is up and, when it is not, why.
class MqttClient : public QObject
{
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)
public:
    // The protocol client's state, as it reports it.
    enum State { Disconnected, Connecting, Connected };
    Q_ENUM(State)

    explicit MqttClient(QObject* parent = nullptr);
    ~MqttClient() override;

    bool isConnected() const;
    State state() const;
    // The text of the last error of the link, as its warning line names it; empty once a connection succeeds.
    QString errorString() const { return m_errorString; }

    void setHostname(QString hostname) { m_hostname = std::move(hostname); }
    void setPort(unsigned port) { m_port = port; }
    void setUsername(QString username) { m_username = std::move(username); }
    void setPassword(QString password) { m_password = std::move(password); }
    void setRetryMillis(unsigned millis) { m_retryMillis = millis; }
    void setEncrypted(bool encrypted) { m_encrypted = encrypted; }
    void setCleanSession(bool cleanSession) { m_cleanSession = cleanSession; }
    void setClientId(QString clientId) { m_clientId = std::move(clientId); }
    void setKeepAlive(quint8 seconds) { m_keepAlive = seconds; }
    void setWillMessage(QByteArray message) { m_willMessage = std::move(message); }
    void setWillQoS(quint8 qos) { m_willQoS = qos; }
    void setWillRetain(bool retain) { m_willRetain = retain; }
    void setWillTopic(QString topic) { m_willTopic = std::move(topic); }
    // How a message's payload shows in this client's debug lines: escaped and cut by default. A user whose messages
    // may carry secrets masks them here.
    using LoggedPayload = std::function<QString(const QString& topic, const QByteArray& payload)>;
    void setLoggedPayload(LoggedPayload shown) { m_loggedPayload = std::move(shown); }

signals:
    void connected();
    void disconnected();
    void received(QByteArray data, QByteArray from);
    void error(QString error);
    void stateChanged(manager::MqttClient::State state);
    void errorStringChanged(const QString& errorString);

public slots:
    void connect();
    void disconnect();
    void subscribe(QString topic, quint8 qos = 0);
    bool publish(QByteArray data, QString topic, quint8 qos = 0, bool retain = false);
    QDeferred<QJsonValue> executeRpc(QString topic, QString rpcId, QJsonObject request, int msec = 3000);
    QDeferred<QJsonValue> waitTopic(QString topic, int msec = 3000);

private slots:
    void onConnected();
    void onDisconnected();
    void onStateChanged(manager::MosquittoClient::ClientState state);
    void onTimeout();
    void onReconnect();
    void onReceived(QByteArray message, QString topic);
    void onError(manager::MosquittoClient::ClientError e);

private:
    struct Wait;
    void sendSubscription(const QString& topic, quint8 qos);
    QString shownPayload(const QString& topic, const QByteArray& payload) const;
    void setErrorString(const QString& text);
    bool isStored(const QString& topic) const;
    QDeferred<QJsonValue> startWait(const QString& topic, int msec, bool request);
    void settleWaits(const QByteArray& payload, const QString& topic);
    void onWaitExpired(quint64 id);
    void releaseFilter(const QString& filter);
    void renewWaits();

    std::unique_ptr<MosquittoClient> m_client;
    std::unique_ptr<QTimer> m_connectTimer;
    QList<QPair<QString, quint8>> m_subscriptions;
    // Pending waits in the order they started. Each message goes to those whose filter it matches; the broker
    // subscription of a filter stays while a wait or a stored subscription still uses it.
    std::vector<Wait> m_waits;
    quint64 m_lastWaitId = 0;

    QString m_hostname = QStringLiteral("127.0.0.1");
    quint32 m_port = 1883;
    QString m_username;
    QString m_password;
    quint32 m_retryMillis = 3000;
    bool m_encrypted = false;
    bool m_cleanSession = true;
    QString m_clientId;
    quint8 m_keepAlive = 5;
    QByteArray m_willMessage;
    quint8 m_willQoS = 2;
    bool m_willRetain = true;
    QString m_willTopic;
    LoggedPayload m_loggedPayload;
    bool m_reconnect = false;
    QString m_errorString;
};

} // namespace manager

#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <memory>

struct mosquitto;
class QHostInfo;
class QSocketNotifier;

namespace manager {

class MosquittoSubscription;

// MQTT 3.1.1 protocol client over libmosquitto, run by the owning thread's Qt event loop: socket
// notifiers and a housekeeping timer drive the library, which gets no thread of its own, and the
// broker's host name is resolved by QHostInfo so that nothing blocks. The library's callbacks only
// queue events; the signals are emitted once the library call has returned. Owned by MqttClient.
class MosquittoClient : public QObject
{
    Q_OBJECT
public:
    enum ClientState { Disconnected, Connecting, Connected };
    Q_ENUM(ClientState)

    enum ClientError {
        NoError = 0,
        InvalidProtocolVersion = 1,
        IdRejected = 2,
        ServerUnavailable = 3,
        BadUsernameOrPassword = 4,
        NotAuthorized = 5,
        TransportInvalid = 256,
        ProtocolViolation = 257,
        UnknownError = 258,
    };
    Q_ENUM(ClientError)

    // MQTT 3.1.1 as the protocol level of the CONNECT packet.
    static constexpr int ProtocolVersion = 4;

    explicit MosquittoClient(QObject* parent = nullptr);
    ~MosquittoClient() override;

    // Initialises libmosquitto once per process; every user of the library calls it first.
    static void initLibrary();
    // True when the topic name matches the filter by MQTT's wildcard rules.
    static bool topicMatches(const QString& filter, const QString& topic);

    ClientState state() const { return m_state; }
    ClientError error() const { return m_error; }
    int protocolVersion() const { return ProtocolVersion; }

    QString hostname() const { return m_hostname; }
    quint16 port() const { return m_port; }
    QString clientId() const { return m_clientId; }

    void setHostname(const QString& hostname) { m_hostname = hostname; }
    void setPort(quint16 port) { m_port = port; }
    void setUsername(const QString& username) { m_username = username; }
    void setPassword(const QString& password) { m_password = password; }
    void setCleanSession(bool cleanSession) { m_cleanSession = cleanSession; }
    void setClientId(const QString& clientId) { m_clientId = clientId; }
    void setKeepAlive(quint16 seconds) { m_keepAlive = seconds; }
    void setWillMessage(const QByteArray& message) { m_willMessage = message; }
    void setWillQoS(quint8 qos) { m_willQoS = qos; }
    void setWillRetain(bool retain) { m_willRetain = retain; }
    void setWillTopic(const QString& topic) { m_willTopic = topic; }

    // Starts resolving the host and then connecting; ignored unless Disconnected.
    void connectToHost();
    // Sends DISCONNECT when connected (no last will), or abandons a connection attempt.
    void disconnectFromHost();
    // Drops the network connection at once, as a broken link would: no DISCONNECT is sent.
    void closeTransport();

    // The subscription of this filter, shared with earlier callers, or nullptr when not connected or
    // the filter is refused. A higher QoS than the one subscribed is sent again to the broker.
    MosquittoSubscription* subscribe(const QString& filter, quint8 qos = 0);
    void unsubscribe(const QString& filter);
    // The same without a subscription object, for a user that routes messageReceived by topic itself: the filter is
    // sent once per connection, and again for a higher QoS; false when not connected or the filter is refused. A
    // filter is subscribed either this way or with a subscription object, not both.
    bool subscribeFilter(const QString& filter, quint8 qos);
    void unsubscribeFilter(const QString& filter);
    // The message id, or -1 when not connected or refused.
    qint32 publish(const QString& topic, const QByteArray& payload, quint8 qos = 0, bool retain = false);

signals:
    void stateChanged(manager::MosquittoClient::ClientState state);
    void errorChanged(manager::MosquittoClient::ClientError error);
    void connected();
    void disconnected();
    void messageReceived(const QByteArray& message, const QString& topic);

private:
    struct Callbacks;
    struct Event
    {
        enum Kind { ConnAck, Lost, Message, SubAck, UnsubAck };
        explicit Event(Kind kind, int code = 0)
            : kind(kind)
            , code(code)
        {
        }
        Kind kind;
        int code; // CONNACK code, disconnect reason or packet id
        int qos = 0;
        QString topic;
        QByteArray payload;
    };

    void onHostResolved(quint64 attempt, const QHostInfo& info);
    void failAttempt(ClientError error);
    void setState(ClientState state);
    void setError(ClientError error);
    bool goDisconnected(ClientError error);
    void dropSubscriptions();

    template<typename F> int callLibrary(F&& f);
    void syncTransport();
    void deleteNotifiers();
    void teardown();
    void onReadable();
    void onWritable();
    void onHousekeeping();

    void push(Event event);
    void flush();
    void scheduleFlush();
    bool process(const Event& event);
    void settleFilter(int mid, bool granted);

    QString m_hostname = QStringLiteral("127.0.0.1");
    quint16 m_port = 1883;
    QString m_username;
    QString m_password;
    bool m_cleanSession = true;
    QString m_clientId;
    quint16 m_keepAlive = 60;
    QByteArray m_willMessage;
    quint8 m_willQoS = 0;
    bool m_willRetain = false;
    QString m_willTopic;

    ClientState m_state = Disconnected;
    ClientError m_error = NoError;
    quint64 m_attempt = 0;
    int m_lookupId = -1;

    mosquitto* m_mosq = nullptr;
    int m_socket = -1;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QTimer m_housekeeping;

    std::deque<Event> m_events;
    bool m_flushing = false;
    bool m_flushScheduled = false;

    QHash<QString, MosquittoSubscription*> m_subscriptions; // by filter, active or being subscribed
    QHash<int, MosquittoSubscription*> m_subscribing; // by packet id, waiting for SUBACK
    QHash<int, MosquittoSubscription*> m_unsubscribing; // by packet id, waiting for UNSUBACK

    struct Filter
    {
        quint8 qos;
        int mid; // of the SUBSCRIBE still waiting for its SUBACK, else 0
    };
    QHash<QString, Filter> m_filters; // subscribed without an object, active or being subscribed
};

} // namespace manager

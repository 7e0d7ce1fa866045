#include "common/MqttClient.h"

#include "common/ComponentLog.h"
#include "common/Json.h"
#include "common/Utils.h"

#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <QVarLengthArray>

#include <algorithm>

namespace manager {

namespace {

    const QString NotConnected = QStringLiteral("Not connected");
    const QString SubscriptionFailed = QStringLiteral("Subscription failed");
    const QString Timeout = QStringLiteral("Timeout");
    const QString InvalidResponse = QStringLiteral("Invalid response");

    const ComponentLog Log(QStringLiteral("[MqttClient] "));

    bool isWildcard(const QString& filter)
    {
        return filter.contains(QLatin1Char('+')) || filter.contains(QLatin1Char('#'));
    }

    // A response payload as a JSON object: the text up to the first NUL byte, and nothing at all as the empty object.
    bool parseResponse(const QByteArray& payload, QJsonObject* object)
    {
        const int end = payload.indexOf('\0');
        const int size = end < 0 ? payload.size() : end;
        if (size == 0)
            return true;
        // Parsed in place, once; only a payload that this does not take as an object is decoded as text first (an
        // invalid UTF-8 sequence then stands as a replacement character), which is how every payload used to be read.
        QJsonDocument document = Json::parse(end < 0 ? payload : QByteArray::fromRawData(payload.constData(), size));
        if (!document.isObject()) {
            const QString text = QString::fromUtf8(payload.constData(), size);
            document = Json::parse(text.isEmpty() ? QByteArrayLiteral("{}") : text.toUtf8());
        }
        if (!document.isObject())
            return false;
        *object = document.object();
        return true;
    }

} // namespace

// One waitTopic or executeRpc in progress. The first of a message on its filter and its time limit settles it; the
// QDeferredWait drops whatever comes later.
struct MqttClient::Wait
{
    quint64 id;
    QString filter;
    bool wildcard;
    bool request; // an executeRpc: its outcome is logged as the answer to a request
    QDeferredWait<QJsonValue> wait;

    bool matches(const QString& topic) const
    {
        return wildcard ? MosquittoClient::topicMatches(filter, topic) : filter == topic;
    }

    void settle(bool resolved, const QJsonValue& value) const
    {
        if (!resolved) {
            if (request)
                Log.critical(QStringLiteral("[RPC] ERROR : ") + Utils::jsonText(value));
            wait.reject(value);
            return;
        }
        if (request) {
            qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("[RPC] Received : ") + filter;
            qCDebug(Log.category).noquote()
                << Log.prefix() + QStringLiteral("[RPC] Data     : ") + Utils::printable(Utils::jsonText(value));
        }
        wait.resolve(value);
    }
};

MqttClient::MqttClient(QObject* parent)
    : QObject(parent)
    , m_client(std::make_unique<MosquittoClient>())
{
    qRegisterMetaType<MosquittoClient::ClientState>("ClientState");
    qRegisterMetaType<MosquittoClient::ClientError>("ClientError");
    qRegisterMetaType<MqttClient::State>();
}

MqttClient::~MqttClient()
{
    // Nothing of the protocol client may reach this half-destroyed object.
    QObject::disconnect(m_client.get(), nullptr, this, nullptr);
    m_client.reset();
    m_connectTimer.reset();
}

bool MqttClient::isConnected() const
{
    return m_client->state() == MosquittoClient::Connected;
}

MqttClient::State MqttClient::state() const
{
    switch (m_client->state()) {
    case MosquittoClient::Connecting:
        return Connecting;
    case MosquittoClient::Connected:
        return Connected;
    case MosquittoClient::Disconnected:
        break;
    }
    return Disconnected;
}

void MqttClient::setErrorString(const QString& text)
{
    if (m_errorString == text)
        return;
    m_errorString = text;
    emit errorStringChanged(m_errorString);
}

void MqttClient::connect()
{
    Log.info(QStringLiteral("Connecting to host"));
    m_reconnect = true;

    if (!m_connectTimer) {
        m_connectTimer = std::make_unique<QTimer>();
        QObject::connect(m_connectTimer.get(), &QTimer::timeout, this, &MqttClient::onTimeout);
    }
    qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("Applying client configuration:");
    qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("Retry interval millis: ")
            + QString::number(m_retryMillis);
    m_connectTimer->setInterval(static_cast<int>(m_retryMillis));

    MosquittoClient* client = m_client.get();
    QObject::disconnect(client, nullptr, this, nullptr);
    // Users' connected handlers run before onConnected sends the stored subscriptions again.
    QObject::connect(client, &MosquittoClient::connected, this, &MqttClient::connected);
    QObject::connect(client, &MosquittoClient::connected, this, &MqttClient::onConnected);
    QObject::connect(client, &MosquittoClient::disconnected, this, &MqttClient::disconnected);
    QObject::connect(client, &MosquittoClient::disconnected, this, &MqttClient::onDisconnected);
    QObject::connect(client, &MosquittoClient::errorChanged, this, &MqttClient::onError);
    QObject::connect(client, &MosquittoClient::stateChanged, this, &MqttClient::onStateChanged);
    QObject::connect(client, &MosquittoClient::messageReceived, this, &MqttClient::onReceived);

    if (Log.category().isDebugEnabled()) {
        const auto debug = [](const QString& text) { qCDebug(Log.category).noquote() << Log.prefix() + text; };
        debug(QStringLiteral("Applying client configuration:"));
        debug(QStringLiteral("Hostname: ") + m_hostname);
        debug(QStringLiteral("Port    : ") + QString::number(m_port));
        debug(QStringLiteral("Username: ") + m_username);
        debug(QStringLiteral("CleanSession: ") + Utils::boolText(m_cleanSession));
        debug(QStringLiteral("Client Id   : ") + m_clientId);
        debug(QStringLiteral("Keepalive   : ") + QString::number(m_keepAlive));
        debug(QStringLiteral("Will Message: ") + Utils::printable(m_willMessage));
        debug(QStringLiteral("Will QoS    : ") + QString::number(m_willQoS));
        debug(QStringLiteral("Will Retain : ") + Utils::boolText(m_willRetain));
        debug(QStringLiteral("Will Topic  : ") + m_willTopic);
    }
    client->setHostname(m_hostname);
    client->setPort(static_cast<quint16>(m_port));
    client->setUsername(m_username);
    client->setPassword(m_password);
    client->setCleanSession(m_cleanSession);
    client->setClientId(m_clientId);
    client->setKeepAlive(m_keepAlive);
    client->setWillMessage(m_willMessage);
    client->setWillQoS(m_willQoS);
    client->setWillRetain(m_willRetain);
    client->setWillTopic(m_willTopic);

    if (m_encrypted)
        Log.warning(QStringLiteral("Encryption not yet supported"));
    client->connectToHost();
}

void MqttClient::disconnect()
{
    Log.info(QStringLiteral("Disconnecting from host"));
    m_reconnect = false;
    m_client->disconnectFromHost();
}

void MqttClient::subscribe(QString topic, quint8 qos)
{
    // Users subscribe again on every connect; the list keeps each pair once so that neither it nor
    // the renewal at connect grows with the number of reconnections.
    const QPair<QString, quint8> entry(topic, qos);
    if (!m_subscriptions.contains(entry))
        m_subscriptions.append(entry);
    if (isConnected())
        sendSubscription(topic, qos);
}

QString MqttClient::shownPayload(const QString& topic, const QByteArray& payload) const
{
    return m_loggedPayload ? m_loggedPayload(topic, payload) : Utils::printable(payload);
}

bool MqttClient::publish(QByteArray data, QString topic, quint8 qos, bool retain)
{
    if (!isConnected())
        return false;
    qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("Publishing to topic '") + topic
            + QStringLiteral("' with Qos = ") + QString::number(qos) + QStringLiteral(" and Retain = ")
            + Utils::boolText(retain) + QStringLiteral(":\n") + shownPayload(topic, data);
    if (m_client->publish(topic, data, qos, retain) == -1) {
        emit error(QStringLiteral("Publish to ") + topic + QStringLiteral(" failed."));
        return false;
    }
    return true;
}

QDeferred<QJsonValue> MqttClient::executeRpc(QString topic, QString rpcId, QJsonObject request, int msec)
{
    const QString requestTopic = topic + QStringLiteral("/request/") + rpcId;
    const QByteArray payload = QJsonDocument(request).toJson(QJsonDocument::Compact);

    // Subscribed before the request leaves, so that no answer can come too early.
    QDeferred<QJsonValue> result = startWait(topic + QStringLiteral("/response/") + rpcId, msec, true);

    qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("[RPC] Sending : ") + requestTopic;
    qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("[RPC] Data    : ") + Utils::printable(payload);
    m_client->publish(requestTopic, payload, 1, false);
    return result;
}

QDeferred<QJsonValue> MqttClient::waitTopic(QString topic, int msec)
{
    return startWait(topic, msec, false);
}

QDeferred<QJsonValue> MqttClient::startWait(const QString& topic, int msec, bool request)
{
    Wait wait { ++m_lastWaitId, topic, isWildcard(topic), request, {} };
    if (!isConnected()) {
        wait.settle(false, QJsonValue(NotConnected));
        return wait.wait.result();
    }
    // A filter that another wait or a stored subscription holds with QoS 1 is not sent again.
    if (!m_client->subscribeFilter(topic, 1)) {
        wait.settle(false, QJsonValue(SubscriptionFailed));
        return wait.wait.result();
    }
    // No time limit for 0: the wait ends with its message, or stays until this client goes.
    wait.wait.expireAfter(msec, [self = QPointer<MqttClient>(this), id = wait.id](const QDeferredWait<QJsonValue>&) {
        if (self)
            self->onWaitExpired(id);
    });
    m_waits.push_back(wait);
    return wait.wait.result();
}

void MqttClient::settleWaits(const QByteArray& payload, const QString& topic)
{
    // Taken out and their filters released before any is settled: settling runs the callers' callbacks, which may
    // start waits of their own or end this client.
    QVarLengthArray<Wait, 2> answered;
    for (auto it = m_waits.begin(); it != m_waits.end();) {
        if (it->matches(topic)) {
            answered.append(std::move(*it));
            it = m_waits.erase(it);
        } else {
            ++it;
        }
    }
    if (answered.isEmpty())
        return;
    for (const Wait& wait : qAsConst(answered))
        releaseFilter(wait.filter);

    QJsonObject object;
    const bool valid = parseResponse(payload, &object);
    for (const Wait& wait : qAsConst(answered))
        wait.settle(valid, valid ? QJsonValue(object) : QJsonValue(InvalidResponse));
}

void MqttClient::onWaitExpired(quint64 id)
{
    const auto it = std::find_if(m_waits.begin(), m_waits.end(), [id](const Wait& wait) { return wait.id == id; });
    if (it == m_waits.end())
        return;
    const Wait wait = std::move(*it);
    m_waits.erase(it);
    releaseFilter(wait.filter);
    wait.settle(false, QJsonValue(Timeout));
}

void MqttClient::releaseFilter(const QString& filter)
{
    // Unsubscribing a filter that a stored subscription or another wait still uses would silently stop their
    // messages until the next reconnect.
    const bool used
        = std::any_of(m_waits.cbegin(), m_waits.cend(), [&filter](const Wait& wait) { return wait.filter == filter; });
    if (!used && !isStored(filter))
        m_client->unsubscribeFilter(filter);
}

void MqttClient::renewWaits()
{
    // The broker forgot the waits' subscriptions with the connection; a wait without a time limit would otherwise
    // never hear of its topic again.
    QStringList filters;
    for (const Wait& wait : m_waits) {
        if (!filters.contains(wait.filter))
            filters.append(wait.filter);
    }
    for (const QString& filter : qAsConst(filters))
        m_client->subscribeFilter(filter, 1);
}

bool MqttClient::isStored(const QString& topic) const
{
    return std::any_of(m_subscriptions.cbegin(), m_subscriptions.cend(),
        [&topic](const QPair<QString, quint8>& entry) { return entry.first == topic; });
}

void MqttClient::sendSubscription(const QString& topic, quint8 qos)
{
    Log.info(QStringLiteral("Subscribing to '") + topic + QStringLiteral("' with QoS = ") + QString::number(qos));
    if (!m_client->subscribeFilter(topic, qos))
        emit error(QStringLiteral("Subscription to ") + topic + QStringLiteral(" failed."));
}

void MqttClient::onConnected()
{
    Log.info(QStringLiteral("Connected to broker ") + m_hostname);
    QPointer<MqttClient> self(this);
    // A copy: a failure handler may subscribe while the list is walked.
    const auto subscriptions = m_subscriptions;
    for (const auto& entry : subscriptions) {
        if (!self || !isConnected())
            return;
        sendSubscription(entry.first, entry.second);
    }
    if (self && isConnected())
        renewWaits();
}

void MqttClient::onDisconnected()
{
    Log.info(QStringLiteral("Disconnected from broker ") + m_hostname);
}

void MqttClient::onStateChanged(MosquittoClient::ClientState state)
{
    switch (state) {
    case MosquittoClient::Connecting:
        qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("State is Connecting.");
        m_connectTimer->start();
        emit stateChanged(Connecting);
        break;
    case MosquittoClient::Disconnected:
        qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("State is Disconnected.");
        QTimer::singleShot(static_cast<int>(m_retryMillis), this, &MqttClient::onReconnect);
        emit stateChanged(Disconnected);
        break;
    case MosquittoClient::Connected: {
        qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("State is Connected.");
        m_connectTimer->stop();
        // The reason of the last failure is cleared first, so that the new state comes without an old reason.
        QPointer<MqttClient> self(this);
        setErrorString(QString());
        if (self)
            emit stateChanged(Connected);
        break;
    }
    }
}

void MqttClient::onTimeout()
{
    // Ends an attempt that hangs; the state change to Disconnected then schedules the next one.
    m_client->closeTransport();
}

void MqttClient::onReconnect()
{
    if (m_reconnect && m_client->state() == MosquittoClient::Disconnected)
        connect();
}

void MqttClient::onReceived(QByteArray message, QString topic)
{
    if (!m_waits.empty()) {
        QPointer<MqttClient> self(this);
        settleWaits(message, topic);
        if (!self)
            return;
    }
    qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("Received on topic: ") + Utils::printable(topic)
            + QStringLiteral("\n") + shownPayload(topic, message);
    emit received(message, topic.toUtf8());
}

void MqttClient::onError(MosquittoClient::ClientError e)
{
    QString text;
    switch (e) {
    case MosquittoClient::NoError:
        return;
    case MosquittoClient::InvalidProtocolVersion:
        text = QStringLiteral("Invalid protocol version: ") + QString::number(m_client->protocolVersion())
            + QStringLiteral(". ") + QStringLiteral("Broker does not accept a connection using the ")
            + QStringLiteral("specified protocol version.");
        break;
    case MosquittoClient::IdRejected:
        text = QStringLiteral("Id rejected: ") + m_client->clientId() + QStringLiteral(". ")
            + QStringLiteral("The client ID is malformed. This might be related to ") + QStringLiteral("its length.");
        break;
    case MosquittoClient::ServerUnavailable:
        text = QStringLiteral("Server unavailable: ") + m_client->hostname() + QStringLiteral(":")
            + QString::number(m_client->port()) + QStringLiteral(". ")
            + QStringLiteral("The network connection has been established, but the ")
            + QStringLiteral("service is unavailable on the broker side.");
        break;
    case MosquittoClient::BadUsernameOrPassword:
        text = QStringLiteral("Bad username or password. The data in the username or ")
            + QStringLiteral("password is malformed.");
        break;
    case MosquittoClient::NotAuthorized:
        text = QStringLiteral("Not authorized: ") + m_client->clientId() + QStringLiteral(". ")
            + QStringLiteral("The client is not authorized to connect.");
        break;
    case MosquittoClient::TransportInvalid:
        text = QStringLiteral("Transport invalid: ") + QStringLiteral("The underlying transport caused an error. For ")
            + QStringLiteral("example, the connection might have been interrupted ") + QStringLiteral("unexpectedly.");
        break;
    case MosquittoClient::ProtocolViolation:
        text = QStringLiteral("Protocol violation:")
            + QStringLiteral("The client encountered a protocol violation, and ")
            + QStringLiteral("therefore closed the connection.");
        break;
    default:
        text = QStringLiteral("Unknown error.");
        break;
    }
    Log.warning(text);
    QPointer<MqttClient> self(this);
    setErrorString(text);
    if (self)
        emit error(QStringLiteral("Mqtt client error"));
}

} // namespace manager

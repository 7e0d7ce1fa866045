/*
 * Plays a device service over an MQTT connection of its own. Every message under the base topic
 * reaches onReceived, which drops the service's own echoes, records the rest and turns request
 * topics into Request records answered from the handler table. publishOwn notes each of its own
 * publications under the base before sending it, so the echo can be recognised when it comes back.
 * sync and fence use a probe message, carried over the same broker connection, as an ordering
 * barrier; both spin the event loop through waitUntil.
 */
#include "support/FakeService.h"

#include "common/MqttClient.h"
#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTest>
#include <QTimer>
#include <QUuid>

namespace {

QString uniqueName(const QString& prefix)
{
    return prefix + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

FakeService::Reply FakeService::Reply::object(const QJsonObject& json, int delayMs)
{
    return Reply { Object, QJsonDocument(json).toJson(QJsonDocument::Compact), delayMs };
}

FakeService::Reply FakeService::Reply::raw(const QByteArray& bytes, int delayMs)
{
    return Reply { Raw, bytes, delayMs };
}

FakeService::Reply FakeService::Reply::none()
{
    return Reply {};
}

FakeService::FakeService(const QString& host, quint16 port, const QString& base, QObject* parent)
    : QObject(parent)
    , m_base(base)
    , m_fenceTopic(uniqueName(QStringLiteral("fence/")))
    , m_client(std::make_unique<manager::MqttClient>())
{
    m_client->setHostname(host);
    m_client->setPort(port);
    // A client id shared with the client under test would make the broker drop one of the two connections.
    m_client->setClientId(uniqueName(QStringLiteral("fake-")));
    connect(m_client.get(), &manager::MqttClient::received, this, &FakeService::onReceived);
    // The subscription is stored now and sent once the connection exists; start() waits for it to
    // take effect through sync().
    m_client->subscribe(m_base + QStringLiteral("/#"), 0);
}

FakeService::~FakeService()
{
    m_client->disconnect();
}

bool FakeService::start(int msec)
{
    m_client->connect();
    return sync(*m_client, msec);
}

bool FakeService::publishDoc(const QString& suffix, const QJsonObject& doc, bool retain)
{
    return publishDoc(suffix, QJsonDocument(doc).toJson(QJsonDocument::Compact), retain);
}

bool FakeService::publishDoc(const QString& suffix, const QByteArray& raw, bool retain)
{
    return publishOwn(m_base + suffix, raw, 0, retain);
}

void FakeService::onRequest(const QString& method, Handler handler)
{
    m_handlers.insert(method, std::move(handler));
}

void FakeService::onRequest(const QString& method, const Reply& reply)
{
    onRequest(method, [reply](const Request&) { return reply; });
}

bool FakeService::waitRequests(int count, int msec)
{
    return waitUntil([this, count] { return m_requests.size() >= count; }, msec);
}

void FakeService::clearRecords()
{
    m_requests.clear();
    m_messages.clear();
}

bool FakeService::fence(manager::MqttClient& client, int msec)
{
    // Clients destroyed since an earlier fence leave null pointers here. They are removed so that
    // a new client at a reused address is not taken as already subscribed.
    m_fenced.removeAll(nullptr);
    if (!m_fenced.contains(&client)) {
        client.subscribe(m_fenceTopic, 0);
        if (!sync(client, msec))
            return false;
        m_fenced.append(&client);
    }

    // Each call uses a fresh number, so a marker left over from an earlier fence that timed out
    // cannot satisfy this one.
    const QByteArray marker = QByteArray::number(++m_fenceCount);
    const QByteArray fenceTopic = m_fenceTopic.toUtf8();
    bool seen = false;
    // seen is captured by reference, so the connection is dropped before returning and the lambda
    // never runs after this frame ends.
    const QMetaObject::Connection connection = connect(&client, &manager::MqttClient::received,
        [&seen, marker, fenceTopic](const QByteArray& payload, const QByteArray& topic) {
            if (topic == fenceTopic && payload == marker)
                seen = true;
        });
    // Same QoS as the documents, so the marker queues behind them.
    const bool ok = m_client->publish(marker, m_fenceTopic, 0, false) && waitUntil([&seen] { return seen; }, msec);
    disconnect(connection);
    return ok;
}

bool FakeService::sync(manager::MqttClient& client, int msec)
{
    if (!waitUntil([&client] { return client.isConnected(); }, msec))
        return false;
    // Let the connection's own handlers send the stored subscriptions before the probe's.
    QCoreApplication::processEvents();

    const QString probe = uniqueName(QStringLiteral("sync/"));
    const QByteArray probeTopic = probe.toUtf8();
    bool seen = false;
    const QMetaObject::Connection connection = QObject::connect(
        &client, &manager::MqttClient::received, [&seen, probeTopic](const QByteArray&, const QByteArray& topic) {
            if (topic == probeTopic)
                seen = true;
        });
    // The broker handles one connection's packets in order: once the probe comes back, every subscription sent
    // before it is in force.
    client.subscribe(probe, 0);
    const bool ok
        = client.publish(QByteArrayLiteral("probe"), probe, 0, false) && waitUntil([&seen] { return seen; }, msec);
    QObject::disconnect(connection);
    return ok;
}

void FakeService::onReceived(const QByteArray& payload, const QByteArray& topicBytes)
{
    const QString topic = QString::fromUtf8(topicBytes);
    if (!topic.startsWith(m_base + QLatin1Char('/')))
        return;
    // Each echo is matched only once: two identical publications of the service's own leave two
    // entries, and each arrival consumes one.
    const int echo = m_echoes.indexOf(qMakePair(topic, payload));
    if (echo >= 0) {
        m_echoes.removeAt(echo);
        return;
    }
    m_messages.append(Message { topic, payload });

    const QString rest = topic.mid(m_base.size());
    const QString marker = QStringLiteral("/request/");
    const int at = rest.lastIndexOf(marker);
    // at must be above zero so that the method part is not empty. For base "svc", topic
    // "svc/card/write/request/7" gives method "/card/write" and id "7"; "svc/request/7" gives at 0
    // and is recorded only as a message.
    if (at <= 0)
        return;
    Request request { rest.left(at), rest.mid(at + marker.size()), payload, {} };
    // A payload that is not a JSON object leaves params empty.
    request.params = QJsonDocument::fromJson(payload).object();
    m_requests.append(request);
    answer(request);
}

void FakeService::answer(const Request& request)
{
    const auto handler = m_handlers.constFind(request.method);
    if (handler == m_handlers.constEnd())
        return;
    const Reply reply = (*handler)(request);
    if (reply.kind == Reply::None)
        return;
    // The method keeps its leading slash: base "svc", method "/enable" and id "7" give
    // "svc/enable/response/7".
    const QString topic = m_base + request.method + QStringLiteral("/response/") + request.id;
    // Replies go out at QoS 1, unlike the documents. A delayed reply counts in repliesSent only
    // once its timer fires.
    if (reply.delayMs <= 0) {
        publishOwn(topic, reply.payload, 1, false);
        ++m_repliesSent;
        return;
    }
    QTimer::singleShot(reply.delayMs, this, [this, topic, reply] {
        publishOwn(topic, reply.payload, 1, false);
        ++m_repliesSent;
    });
}

bool FakeService::publishOwn(const QString& topic, const QByteArray& payload, quint8 qos, bool retain)
{
    const bool echoed = topic.startsWith(m_base + QLatin1Char('/'));
    // Only topics under the base come back through the subscription, so only those are noted as
    // echoes.
    if (echoed)
        m_echoes.append(qMakePair(topic, payload));
    if (m_client->publish(payload, topic, qos, retain))
        return true;
    // A failed publish produces no echo, so its note is taken back.
    if (echoed)
        m_echoes.removeLast();
    return false;
}

/*
 * Records, in order of arrival, the messages under a set of base topics on one MqttClient, either
 * its own or one borrowed from a rig, and sends RPC requests on it. Both constructors subscribe
 * through watch() and keep the signal connection in m_recording. Only the owning form connects,
 * and the destructor cuts the connection and disconnects only an owned client. Look-ups scan
 * m_messages in order by exact topic, and the wait methods poll those look-ups through waitUntil.
 */
#include "support/SimTerminal.h"

#include "support/MqttBroker.h"
#include "support/WaitUntil.h"

// m_own is declared before m_mqtt, so it exists by the time m_mqtt takes its pointer.
SimTerminal::SimTerminal(const MqttBroker& broker, const QStringList& bases, const QString& clientId)
    : m_bases(bases)
    , m_own(std::make_unique<manager::MqttClient>())
    , m_mqtt(m_own.get())
{
    m_mqtt->setHostname(broker.host());
    m_mqtt->setPort(broker.port());
    m_mqtt->setClientId(clientId);
    m_mqtt->setRetryMillis(500);
    // Subscriptions and recording are set up before connect() is called.
    watch();
    m_mqtt->connect();
}

SimTerminal::SimTerminal(manager::MqttClient& mqtt, const QStringList& bases)
    : m_bases(bases)
    , m_mqtt(&mqtt)
{
    watch();
}

SimTerminal::~SimTerminal()
{
    // The recording lambda is cut first, since a borrowed client can outlive this object.
    QObject::disconnect(m_recording);
    if (m_own)
        m_own->disconnect();
}

void SimTerminal::watch()
{
    // Each base is watched as "<base>/#" at QoS 0.
    for (const QString& base : qAsConst(m_bases))
        m_mqtt->subscribe(base + QStringLiteral("/#"), 0);
    // A shared client also carries the rig's fences and other clients' topics.
    m_recording = QObject::connect(m_mqtt, &manager::MqttClient::received, [this](QByteArray data, QByteArray from) {
        const QString topic = QString::fromUtf8(from);
        // A message is kept once, under the first base it falls under; the "/" keeps base
        // "t/1/net" from taking "t/1/network/status".
        for (const QString& base : qAsConst(m_bases)) {
            if (topic.startsWith(base + QLatin1Char('/'))) {
                m_messages.append({ topic, data });
                return;
            }
        }
    });
}

bool SimTerminal::waitReady(int timeoutMs)
{
    return waitUntil(
        [this] {
            for (const QString& base : qAsConst(m_bases)) {
                // A base counts as ready once any message on exactly "<base>/status" is recorded;
                // after clear() the wait starts over.
                if (indexOf(base + QStringLiteral("/status")) < 0)
                    return false;
            }
            return true;
        },
        timeoutMs);
}

SimTerminal::Reply SimTerminal::call(const QString& base, const QString& method, const QJsonObject& params, int msec)
{
    // Shared with the callbacks, which may still run after a timed-out call has returned.
    auto reply = std::make_shared<Reply>();
    // Ids count up from 1 for each terminal.
    const QString id = QString::number(++m_ids);
    m_lastResponseTopic = base + method + QStringLiteral("/response/") + id;
    m_mqtt->executeRpc(base + method, id, params, msec)
        .done([reply](QJsonValue value) {
            reply->settled = true;
            reply->ok = true;
            reply->value = value;
        })
        .fail([reply](QJsonValue value) {
            reply->settled = true;
            reply->value = value;
        });
    // Waits five seconds beyond the request's own timeout; if neither callback ran, value holds a
    // failure text while settled and ok stay false.
    if (!waitUntil([reply] { return reply->settled; }, msec + 5000))
        reply->value = QStringLiteral("Never settled");
    return *reply;
}

int SimTerminal::indexOf(const QString& topic, int from) const
{
    // A negative from starts at 0; -1 means no such message.
    for (int i = qMax(0, from); i < m_messages.size(); ++i) {
        if (m_messages.at(i).topic == topic)
            return i;
    }
    return -1;
}

QList<QJsonObject> SimTerminal::documents(const QString& topic) const
{
    QList<QJsonObject> documents;
    // A payload that is not a JSON object gives an empty document.
    for (const Message& message : m_messages) {
        if (message.topic == topic)
            documents.append(message.json());
    }
    return documents;
}

bool SimTerminal::waitFor(const QString& topic, int count, int timeoutMs)
{
    // Counts messages on the topic, so count 2 needs two arrivals, even if their payloads are
    // identical.
    return waitUntil([&] { return documents(topic).size() >= count; }, timeoutMs);
}

QList<QByteArray> SimTerminal::payloads(const QString& topic) const
{
    QList<QByteArray> payloads;
    for (const Message& message : m_messages) {
        if (message.topic == topic)
            payloads.append(message.payload);
    }
    return payloads;
}

bool SimTerminal::waitForDocument(const QString& topic, const QJsonObject& expected, int timeoutMs)
{
    return waitUntil([&] { return indexOfDocument(topic, expected) >= 0; }, timeoutMs);
}

int SimTerminal::indexOfDocument(const QString& topic, const QJsonObject& expected, int from) const
{
    for (int i = qMax(0, from); i < m_messages.size(); ++i) {
        if (m_messages.at(i).topic == topic && contains(m_messages.at(i).json(), expected))
            return i;
    }
    return -1;
}

bool SimTerminal::contains(const QJsonObject& document, const QJsonObject& expected)
{
    // A subset test: extra members are ignored, so expected {"a":{"b":1}} matches
    // {"a":{"b":1,"c":2},"d":3}.
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        const QJsonValue actual = document.value(it.key());
        // Objects on both sides are compared recursively; any other pair, an object against a
        // non-object or a missing member included, must be equal.
        if (it.value().isObject() && actual.isObject()) {
            if (!contains(actual.toObject(), it.value().toObject()))
                return false;
        } else if (actual != it.value()) {
            return false;
        }
    }
    return true;
}

/*
 * Wires the shared MqttClient and a FakeService to the same broker and base topic, and turns each
 * step a test takes into a call that returns after a synchronising round trip. start, reconnect
 * and listenToAll end with FakeService::sync, and send and sendTo with fence, so the test reads
 * results without racing the broker. published renders what FakeService recorded as text lines for
 * comparison.
 */
#include "support/ServiceRig.h"

#include "support/WaitUntil.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

ServiceRig::ServiceRig(const QString& host, quint16 port, const QString& base)
    : m_base(base)
    , m_mqtt(std::make_unique<manager::MqttClient>())
    , m_fake(std::make_unique<FakeService>(host, port, base))
{
    m_mqtt->setHostname(host);
    m_mqtt->setPort(port);
    m_mqtt->setRetryMillis(100);
    // A fresh UUID per rig keeps client ids apart, so two rigs on one broker do not displace each
    // other's connection.
    m_mqtt->setClientId(QStringLiteral("lane-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
}

ServiceRig::~ServiceRig()
{
    m_mqtt->disconnect();
}

bool ServiceRig::start()
{
    if (!m_fake->start())
        return false;
    m_mqtt->connect();
    return FakeService::sync(*m_mqtt);
}

bool ServiceRig::reconnect()
{
    QSignalSpy disconnected(m_mqtt.get(), &manager::MqttClient::disconnected);
    m_mqtt->disconnect();
    // The spy may already hold the signal if disconnect emitted it at once; only otherwise does it
    // wait, up to 5 s.
    if (disconnected.isEmpty() && !disconnected.wait(5000))
        return false;
    m_mqtt->connect();
    return FakeService::sync(*m_mqtt);
}

bool ServiceRig::listenToAll()
{
    m_mqtt->subscribe(m_base + QStringLiteral("/#"), 0);
    return FakeService::sync(*m_mqtt);
}

bool ServiceRig::send(const QStringList& docs)
{
    for (const QString& doc : docs) {
        if (!m_fake->publishDoc(suffixOf(doc), payloadOf(doc)))
            return false;
    }
    return m_fake->fence(*m_mqtt);
}

bool ServiceRig::sendTo(const QString& topic, const QByteArray& payload)
{
    // QoS 0 and not retained, sent raw on the fake's own client, then fenced like send.
    return m_fake->client().publish(payload, topic, 0, false) && m_fake->fence(*m_mqtt);
}

QStringList ServiceRig::published() const
{
    QStringList lines;
    const auto messages = m_fake->messages();
    for (const FakeService::Message& message : messages) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(message.payload, &error);
        // Reparsing makes the line independent of the client's formatting: {"b":1, "a":2} on
        // lane/1/x with base lane/1 gives /x {"a":2,"b":1}.
        const QByteArray payload = error.error == QJsonParseError::NoError && document.isObject()
            ? document.toJson(QJsonDocument::Compact)
            : message.payload;
        lines.append(message.topic.mid(m_base.size()) + QLatin1Char(' ') + QString::fromUtf8(payload));
    }
    return lines;
}

bool ServiceRig::waitPublished(int count, int msec)
{
    return waitUntil([this, count] { return m_fake->messages().size() >= count; }, msec);
}

QString ServiceRig::freshBase(const QString& prefix)
{
    // Counts across the whole test program: freshBase("lane") gives lane/1, then lane/2.
    static int bases = 0;
    return prefix + QLatin1Char('/') + QString::number(++bases);
}

QString ServiceRig::suffixOf(const QString& doc)
{
    // With no blank, indexOf gives -1 and left(-1) the whole document, whose payload is then
    // empty.
    return doc.left(doc.indexOf(QLatin1Char(' ')));
}

QByteArray ServiceRig::payloadOf(const QString& doc)
{
    const int blank = doc.indexOf(QLatin1Char(' '));
    return blank < 0 ? QByteArray() : doc.mid(blank + 1).toUtf8();
}

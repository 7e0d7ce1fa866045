#pragma once

#include "common/MqttClient.h"
#include "support/WaitUntil.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class MqttBroker;

// The terminal's side in the simulator's own tests: a plain broker client that records, in order of arrival, every
// message under the bases it watches, and sends requests as the terminal's service clients do. It runs on a broker
// client of its own, or on the one a rig shares (which then connects it).
class SimTerminal
{
public:
    struct Message
    {
        QString topic;
        QByteArray payload;
        QJsonObject json() const { return QJsonDocument::fromJson(payload).object(); }
    };

    // The outcome of one request: the answer object, or the transport's failure text.
    struct Reply
    {
        bool settled = false;
        bool ok = false;
        QJsonValue value;
        QJsonObject answer() const { return value.toObject(); }
        QString failure() const { return value.toString(); }
    };

    // On a client of its own, connected at once.
    SimTerminal(const MqttBroker& broker, const QStringList& bases, const QString& clientId);
    // On a client it does not own, subscribed now and connected by its owner.
    SimTerminal(manager::MqttClient& mqtt, const QStringList& bases);
    ~SimTerminal();
    SimTerminal(const SimTerminal&) = delete;
    SimTerminal& operator=(const SimTerminal&) = delete;

    manager::MqttClient& mqtt() { return *m_mqtt; }
    QStringList bases() const { return m_bases; }

    // Connected and subscribed: the retained status of every watched base has arrived.
    bool waitReady(int timeoutMs = WaitUntilDefaultMs);

    // Sends a request as the clients do (base + method, a fresh id) and waits for its outcome.
    Reply call(const QString& base, const QString& method, const QJsonObject& params = {}, int msec = 3000);
    // The response topic of the last call.
    QString lastResponseTopic() const { return m_lastResponseTopic; }

    bool publish(const QString& topic, const QByteArray& payload) { return m_mqtt->publish(payload, topic, 1, false); }
    // As the terminal's service clients publish: QoS 0, not retained.
    bool send(const QString& topic, const QByteArray& payload) { return m_mqtt->publish(payload, topic, 0, false); }

    QList<Message> messages() const { return m_messages; }
    void clear() { m_messages.clear(); }
    int indexOf(const QString& topic, int from = 0) const;
    // The documents received on a topic, in order.
    QList<QJsonObject> documents(const QString& topic) const;
    bool waitFor(const QString& topic, int count = 1, int timeoutMs = WaitUntilDefaultMs);
    // The raw payloads received on a topic, in order.
    QList<QByteArray> payloads(const QString& topic) const;

    // Waits for a message on the topic whose document holds every member of the expected one (compared on the
    // "device" object of status documents when expected has one).
    bool waitForDocument(const QString& topic, const QJsonObject& expected, int timeoutMs = WaitUntilDefaultMs);
    int indexOfDocument(const QString& topic, const QJsonObject& expected, int from = 0) const;
    // Every member of expected is in document, objects compared member by member.
    static bool contains(const QJsonObject& document, const QJsonObject& expected);

private:
    void watch();

    QStringList m_bases;
    std::unique_ptr<manager::MqttClient> m_own;
    manager::MqttClient* m_mqtt = nullptr;
    QMetaObject::Connection m_recording;
    QList<Message> m_messages;
    int m_ids = 0;
    QString m_lastResponseTopic;
};

#pragma once

#include "support/WaitUntil.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace manager {
class MqttClient;
}

// A local device service played by a test: its own broker connection (a second MqttClient with a client id of its
// own) under one base topic. It publishes the service's documents, answers requests by the request and response
// convention (an object, raw bytes, after a delay, or not at all) and records everything the client under test
// publishes under the base.
class FakeService : public QObject
{
    Q_OBJECT

public:
    // What to answer on base + method + "/response/" + id.
    struct Reply
    {
        enum Kind { Object, Raw, None };

        // The object in compact JSON.
        static Reply object(const QJsonObject& json, int delayMs = 0);
        // Bytes as they are: an array, garbage, nothing, an object followed by NUL and trash.
        static Reply raw(const QByteArray& bytes, int delayMs = 0);
        // No answer at all.
        static Reply none();

        Kind kind = None;
        QByteArray payload;
        int delayMs = 0;
    };

    // A request seen on base + method + "/request/" + id.
    struct Request
    {
        QString method;
        QString id;
        QByteArray payload;
        QJsonObject params; // the payload as an object, empty when it is none
    };

    // A message published under the base by someone else.
    struct Message
    {
        QString topic;
        QByteArray payload;
    };

    using Handler = std::function<Reply(const Request&)>;

    FakeService(const QString& host, quint16 port, const QString& base, QObject* parent = nullptr);
    ~FakeService() override;

    // Connects and returns once the subscription to base + "/#" is in force at the broker.
    bool start(int msec = WaitUntilDefaultMs);

    QString base() const { return m_base; }
    manager::MqttClient& client() { return *m_client; }

    // Publishes on base + suffix (QoS 0).
    bool publishDoc(const QString& suffix, const QJsonObject& doc, bool retain = false);
    bool publishDoc(const QString& suffix, const QByteArray& raw, bool retain = false);

    // How to answer a method ("/enable", "/card/write", "/accept/enable"...). A method without a handler is recorded
    // and not answered. A later call replaces the earlier handler.
    void onRequest(const QString& method, Handler handler);
    void onRequest(const QString& method, const Reply& reply);

    QList<Request> requests() const { return m_requests; }
    QList<Message> messages() const { return m_messages; }
    // Replies published so far (delayed ones count once they are out).
    int repliesSent() const { return m_repliesSent; }
    // Waits until at least count requests have arrived.
    bool waitRequests(int count, int msec = WaitUntilDefaultMs);
    void clearRecords();

    // Returns once everything this service published so far has reached the client (same broker connection order),
    // so a test can look at the client's state after documents that change nothing visible.
    bool fence(manager::MqttClient& client, int msec = WaitUntilDefaultMs);

    // Waits until the client is connected and every subscription it made so far is in force at the broker.
    static bool sync(manager::MqttClient& client, int msec = WaitUntilDefaultMs);

private:
    void onReceived(const QByteArray& payload, const QByteArray& topic);
    void answer(const Request& request);
    bool publishOwn(const QString& topic, const QByteArray& payload, quint8 qos, bool retain);

    const QString m_base;
    const QString m_fenceTopic;
    std::unique_ptr<manager::MqttClient> m_client;
    QHash<QString, Handler> m_handlers;
    QList<Request> m_requests;
    QList<Message> m_messages;
    // Our own publications come back through the base subscription; they are not the client's.
    QList<QPair<QString, QByteArray>> m_echoes;
    QList<QPointer<manager::MqttClient>> m_fenced;
    int m_fenceCount = 0;
    int m_repliesSent = 0;
};

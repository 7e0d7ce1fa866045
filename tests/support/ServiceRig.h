#pragma once

#include "common/MqttClient.h"
#include "support/FakeService.h"
#include "support/WaitUntil.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

// The ground of a service client test: the application's shared MqttClient and a FakeService on the same base topic,
// both on the test's broker. The test constructs its client on mqtt() before start(), so that the client's reaction
// to the first connection is recorded too, and destroys it before the rig (ClientRig does so for one client and the
// recorder that watches it).
class ServiceRig
{
public:
    ServiceRig(const QString& host, quint16 port, const QString& base);
    ~ServiceRig();
    ServiceRig(const ServiceRig&) = delete;
    ServiceRig& operator=(const ServiceRig&) = delete;

    manager::MqttClient& mqtt() { return *m_mqtt; }
    FakeService& fake() { return *m_fake; }
    QString base() const { return m_base; }

    // Starts the service, connects the shared client and returns once its subscriptions are in force.
    bool start();
    // Drops the shared client's connection and connects it again; returns once it is back with its subscriptions.
    bool reconnect();

    // Subscribes the shared client to everything under the base, as another client with a wildcard would, so that
    // topics the client under test does not subscribe reach it too.
    bool listenToAll();

    // Publishes documents written "suffix payload" (the payload may be empty) on the base and returns once the shared
    // client has received them all.
    bool send(const QStringList& docs);
    // The same on a topic outside the base.
    bool sendTo(const QString& topic, const QByteArray& payload);

    // What the client under test published under the base so far, each as "suffix payload" with a JSON object payload
    // written compactly (keys in alphabetical order) and any other payload as it came.
    QStringList published() const;
    // Waits until at least count publications are recorded.
    bool waitPublished(int count, int msec = WaitUntilDefaultMs);

    // prefix + "/<n>", n counting the bases given out so far in this test program.
    static QString freshBase(const QString& prefix);

    static QString suffixOf(const QString& doc);
    static QByteArray payloadOf(const QString& doc);

private:
    const QString m_base;
    std::unique_ptr<manager::MqttClient> m_mqtt;
    std::unique_ptr<FakeService> m_fake;
};

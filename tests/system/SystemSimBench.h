#pragma once

#include "common/MqttClient.h"
#include "support/FakeService.h"
#include "support/MqttBroker.h"
#include "support/WaitUntil.h"
#include "system/GPSManager.h"
#include "system/IPv4.h"
#include "system/Inspector.h"
#include "system/Network.h"
#include "system/Update.h"
#include "tools/LaneSim.h"
#include "tools/SimGps.h"
#include "tools/SimInspector.h"
#include "tools/SimNetwork.h"
#include "tools/SimUpdate.h"

#include <QSet>
#include <QStringList>
#include <QTest>
#include <QUuid>

#include <memory>

// The terminal's system service clients (network with its Ethernet interface, inspector, update, GPS) on one shared
// broker client, as the terminal holds them, against the simulated services. Base topics and client ids are fresh
// for every test function, so nothing retained or in flight leaks from one case into the next.
class SystemSimBench
{
public:
    // The four system services of the simulation; their step time is short, every other value is what the
    // services start with.
    static LaneSim::Settings options()
    {
        static int counter = 0;
        ++counter;
        LaneSim::Settings options;
        const QString tag
            = QStringLiteral("t/%1/%2").arg(QString::fromLatin1(QTest::currentTestFunction())).arg(counter);
        options.services = QStringList { "network", "inspector", "update", "gps" };
        options.values = {
            { "network-base", tag + QStringLiteral("/network") },
            { "inspector-base", tag + QStringLiteral("/inspector") },
            { "update-base", tag + QStringLiteral("/update") },
            { "gps-base", tag + QStringLiteral("/gps") },
            { "update-step-ms", "5" },
        };
        options.clientIdPrefix = QStringLiteral("sim-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        return options;
    }

    bool start(const MqttBroker& broker) { return start(broker, options()); }
    bool start(const MqttBroker& broker, const LaneSim::Settings& used)
    {
        return startServices(broker, used) && startTerminal(broker);
    }

    // The simulated services alone, so that a test can set them up before the terminal connects.
    bool startServices(const MqttBroker& broker, const LaneSim::Settings& used)
    {
        m_options = used;
        m_fenceTopic = QStringLiteral("fence/") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_sim = std::make_unique<LaneSim>();
        const QString refusal = m_sim->build(used);
        if (!refusal.isEmpty()) {
            qWarning().noquote() << "Simulation refused: " + refusal;
            return false;
        }
        m_sim->start(broker.host(), broker.port());
        return waitUntil([this] { return m_sim->isReady(); });
    }

    // The clients on one shared broker client; true once the client is connected and the answers to what the
    // clients ask for on connecting have arrived.
    bool startTerminal(const MqttBroker& broker)
    {
        m_mqtt = std::make_unique<manager::MqttClient>();
        m_mqtt->setHostname(broker.host());
        m_mqtt->setPort(broker.port());
        m_mqtt->setClientId(QStringLiteral("lane-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
        m_mqtt->setRetryMillis(200);
        m_network = std::make_unique<manager::Network>(*m_mqtt, m_options.values.value("network-base"));
        m_inspector = std::make_unique<manager::Inspector>(*m_mqtt, m_options.values.value("inspector-base"));
        m_update = std::make_unique<manager::Update>(*m_mqtt, m_options.values.value("update-base"));
        m_gps = std::make_unique<manager::GPSManager>(*m_mqtt, m_options.values.value("gps-base"));
        // Connected after the clients: a marker seen here has been handled by all of them, and so has every message
        // before it.
        QObject::connect(m_mqtt.get(), &manager::MqttClient::received, [this](QByteArray payload, QByteArray topic) {
            if (QString::fromUtf8(topic) == m_fenceTopic)
                m_markers.insert(payload);
        });
        m_mqtt->subscribe(m_fenceTopic, 0);
        m_connects = 0;
        m_mqtt->connect();
        return settleConnect();
    }

    // Drops the shared client's connection and connects it again, as after a lost link; true once it is back and
    // the answers to what the clients asked for have arrived.
    bool reconnect()
    {
        bool down = false;
        const QMetaObject::Connection connection
            = QObject::connect(m_mqtt.get(), &manager::MqttClient::disconnected, [&down] { down = true; });
        m_mqtt->disconnect();
        const bool ok = waitUntil([&down] { return down; });
        QObject::disconnect(connection);
        if (!ok)
            return false;
        m_mqtt->connect();
        return settleConnect();
    }

    // Gone without a goodbye: the broker publishes each service's last will.
    void vanish() { m_sim.reset(); }

    // Clients first, so that nothing the simulation says on its way out reaches them.
    void reset()
    {
        m_gps.reset();
        m_update.reset();
        m_inspector.reset();
        m_network.reset();
        if (m_mqtt)
            m_mqtt->disconnect();
        m_mqtt.reset();
        m_sim.reset();
        m_markers.clear();
    }

    // Returns once everything each running service published so far has reached the clients: every service
    // connection publishes a marker behind its documents.
    bool fence()
    {
        QList<QByteArray> markers;
        for (SimService* service : m_sim->services()) {
            if (!service->isReady())
                continue;
            const QByteArray marker = QByteArray::number(++m_fenceCount);
            if (!service->publishRaw(m_fenceTopic, marker))
                return false;
            markers.append(marker);
        }
        return waitUntil([this, &markers] {
            for (const QByteArray& marker : qAsConst(markers)) {
                if (!m_markers.contains(marker))
                    return false;
            }
            return true;
        });
    }

    // Returns once the service has received count messages of the method (requests included) and what it
    // published in answer has reached the clients.
    bool handled(SimService& service, const QString& method, int count)
    {
        const QString name = SimService::normalizeMethod(method);
        return waitUntil([&] { return received(service, name).size() >= count; }) && fence();
    }

    // What the service received of one method, requests included, in order of arrival.
    static QList<SimService::Request> received(const SimService& service, const QString& method)
    {
        QList<SimService::Request> matching;
        const auto requests = service.requests();
        for (const SimService::Request& request : requests) {
            if (request.method == method)
                matching.append(request);
        }
        return matching;
    }

    LaneSim& sim() { return *m_sim; }
    SimNetwork& simNetwork() { return *m_sim->peer<SimNetwork>(); }
    SimInspector& simInspector() { return *m_sim->peer<SimInspector>(); }
    SimUpdate& simUpdate() { return *m_sim->peer<SimUpdate>(); }
    SimGps& simGps() { return *m_sim->peer<SimGps>(); }

    manager::MqttClient& mqtt() { return *m_mqtt; }
    manager::Network& network() { return *m_network; }
    manager::Ethernet& ethernet() { return *m_network->ethernet(); }
    manager::Inspector& inspector() { return *m_inspector; }
    manager::Update& update() { return *m_update; }
    manager::GPSManager& gps() { return *m_gps; }

    // The five values of an IPv4 record in the order the documents list them.
    static QStringList addresses(const IPv4& ipv4)
    {
        return { ipv4.address(), ipv4.mask(), ipv4.gateway(), ipv4.dns0(), ipv4.dns1() };
    }
    static QStringList addresses(const SimNetwork::Addresses& addresses)
    {
        return { addresses.address, addresses.netmask, addresses.gateway, addresses.dns0, addresses.dns1 };
    }

private:
    // The Ethernet object, the inspector and the update client ask for documents on every connection; their
    // answers, and the retained documents, have arrived once the services received the last of those requests and
    // a fence has passed.
    bool settleConnect()
    {
        ++m_connects;
        if (!FakeService::sync(*m_mqtt))
            return false;
        const int connects = m_connects;
        return waitUntil([this, connects] {
            return received(simNetwork(), QStringLiteral("/ethernet/config/get")).size() >= connects
                && received(simInspector(), QStringLiteral("/stats/cpu/get")).size() >= connects
                && received(simUpdate(), QStringLiteral("/status/get")).size() >= connects;
        }) && fence();
    }

    LaneSim::Settings m_options;
    QString m_fenceTopic;
    std::unique_ptr<LaneSim> m_sim;
    std::unique_ptr<manager::MqttClient> m_mqtt;
    std::unique_ptr<manager::Network> m_network;
    std::unique_ptr<manager::Inspector> m_inspector;
    std::unique_ptr<manager::Update> m_update;
    std::unique_ptr<manager::GPSManager> m_gps;
    QSet<QByteArray> m_markers;
    int m_fenceCount = 0;
    int m_connects = 0;
};

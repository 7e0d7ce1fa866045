#pragma once

#include "common/MqttClient.h"
#include "support/MqttBroker.h"
#include "support/WaitUntil.h"
#include "tools/CardDevicesSim.h"
#include "tools/LaneSim.h"
#include "tools/SimGps.h"
#include "tools/SimInspector.h"
#include "tools/SimNetwork.h"
#include "tools/SimUpdate.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QStringList>
#include <QTest>

#include <functional>
#include <memory>

// The terminal's side in the simulator's tests: a plain broker client that records, in order of arrival, every
// message under the bases it watches, and sends requests as the terminal's reader and dispenser clients do.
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

    SimTerminal(const MqttBroker& broker, const QStringList& bases, const QString& clientId)
        : m_bases(bases)
    {
        m_mqtt.setHostname(broker.host());
        m_mqtt.setPort(broker.port());
        m_mqtt.setClientId(clientId);
        m_mqtt.setRetryMillis(500);
        for (const QString& base : bases)
            m_mqtt.subscribe(base + QStringLiteral("/#"), 0);
        QObject::connect(&m_mqtt, &manager::MqttClient::received, [this](QByteArray data, QByteArray from) {
            m_messages.append({ QString::fromUtf8(from), data });
        });
        m_mqtt.connect();
    }

    manager::MqttClient& mqtt() { return m_mqtt; }

    // Connected and subscribed: the retained status of every watched base has arrived.
    bool waitReady(int timeoutMs = 5000)
    {
        return waitUntil(
            [this] {
                for (const QString& base : qAsConst(m_bases)) {
                    if (indexOf(base + QStringLiteral("/status")) < 0)
                        return false;
                }
                return true;
            },
            timeoutMs);
    }

    // Sends a request as the clients do (base + method, a fresh id) and waits for its outcome.
    Reply call(const QString& base, const QString& method, const QJsonObject& params = {}, int msec = 3000)
    {
        auto reply = std::make_shared<Reply>();
        const QString id = QString::number(++m_ids);
        m_lastResponseTopic = base + method + QStringLiteral("/response/") + id;
        m_mqtt.executeRpc(base + method, id, params, msec)
            .done([reply](QJsonValue value) {
                reply->settled = true;
                reply->ok = true;
                reply->value = value;
            })
            .fail([reply](QJsonValue value) {
                reply->settled = true;
                reply->value = value;
            });
        if (!waitUntil([reply] { return reply->settled; }, msec + 5000))
            reply->value = QStringLiteral("Never settled");
        return *reply;
    }

    // The response topic of the last call.
    QString lastResponseTopic() const { return m_lastResponseTopic; }

    bool publish(const QString& topic, const QByteArray& payload) { return m_mqtt.publish(payload, topic, 1, false); }
    // As the terminal's service clients publish: QoS 0, not retained.
    bool send(const QString& topic, const QByteArray& payload) { return m_mqtt.publish(payload, topic, 0, false); }

    QList<Message> messages() const { return m_messages; }
    void clear() { m_messages.clear(); }

    int indexOf(const QString& topic, int from = 0) const
    {
        for (int i = qMax(0, from); i < m_messages.size(); ++i) {
            if (m_messages.at(i).topic == topic)
                return i;
        }
        return -1;
    }

    // The documents received on a topic, in order.
    QList<QJsonObject> documents(const QString& topic) const
    {
        QList<QJsonObject> documents;
        for (const Message& message : m_messages) {
            if (message.topic == topic)
                documents.append(message.json());
        }
        return documents;
    }

    bool waitFor(const QString& topic, int count = 1, int timeoutMs = 5000)
    {
        return waitUntil([&] { return documents(topic).size() >= count; }, timeoutMs);
    }

    // The raw payloads received on a topic, in order.
    QList<QByteArray> payloads(const QString& topic) const
    {
        QList<QByteArray> payloads;
        for (const Message& message : m_messages) {
            if (message.topic == topic)
                payloads.append(message.payload);
        }
        return payloads;
    }

    // Waits for a message on the topic whose document holds every member of the expected one (compared on the
    // "device" object of status documents when expected has one).
    bool waitForDocument(const QString& topic, const QJsonObject& expected, int timeoutMs = 5000)
    {
        return waitUntil([&] { return indexOfDocument(topic, expected) >= 0; }, timeoutMs);
    }

    int indexOfDocument(const QString& topic, const QJsonObject& expected, int from = 0) const
    {
        for (int i = qMax(0, from); i < m_messages.size(); ++i) {
            if (m_messages.at(i).topic == topic && contains(m_messages.at(i).json(), expected))
                return i;
        }
        return -1;
    }

    static bool contains(const QJsonObject& document, const QJsonObject& expected)
    {
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            const QJsonValue actual = document.value(it.key());
            if (it.value().isObject() && actual.isObject()) {
                if (!contains(actual.toObject(), it.value().toObject()))
                    return false;
            } else if (actual != it.value()) {
                return false;
            }
        }
        return true;
    }

private:
    QStringList m_bases;
    manager::MqttClient m_mqtt;
    QList<Message> m_messages;
    int m_ids = 0;
    QString m_lastResponseTopic;
};

// One simulation and its terminal per test function, on base topics and client ids of their own so that nothing
// retained or in flight leaks from one case into the next.
struct SimBench
{
    std::unique_ptr<CardDevicesSim> sim;
    std::unique_ptr<SimTerminal> terminal;
    QString rfid;
    QString dispenser;

    static CardDevicesSim::Options options()
    {
        static int counter = 0;
        ++counter;
        CardDevicesSim::Options options;
        const QString tag
            = QStringLiteral("t/%1/%2").arg(QString::fromLatin1(QTest::currentTestFunction())).arg(counter);
        options.rfidBase = tag + QStringLiteral("/rfid");
        options.dispenserBase = tag + QStringLiteral("/dispenser");
        options.clientIdPrefix = QStringLiteral("sim%1").arg(counter);
        return options;
    }

    bool start(const MqttBroker& broker, const CardDevicesSim::Options& options)
    {
        rfid = options.rfidBase;
        dispenser = options.dispenserBase;
        sim = std::make_unique<CardDevicesSim>(options);
        sim->start(broker.host(), broker.port());
        if (!waitUntil([this] { return sim->isReady(); }, 5000))
            return false;
        terminal = std::make_unique<SimTerminal>(
            broker, QStringList { rfid, dispenser }, options.clientIdPrefix + QStringLiteral("-terminal"));
        return terminal->waitReady();
    }

    void reset()
    {
        terminal.reset();
        sim.reset();
    }
};

// The system services (each a peer of the simulation) and their terminal per test function, on base topics and
// client ids of their own.
struct SystemBench
{
    std::unique_ptr<LaneSim> sim;
    std::unique_ptr<SimTerminal> terminal;
    QString network;
    QString inspector;
    QString update;
    QString gps;

    // The four system services, with a short update step; options.services chooses fewer.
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
        options.clientIdPrefix = QStringLiteral("sys%1").arg(counter);
        return options;
    }

    // The simulation as the options say, not started.
    static std::unique_ptr<LaneSim> build(const LaneSim::Settings& options)
    {
        auto sim = std::make_unique<LaneSim>();
        const QString refusal = sim->build(options);
        if (!refusal.isEmpty())
            qWarning().noquote() << "Simulation refused: " + refusal;
        return sim;
    }

    bool start(const MqttBroker& broker, const LaneSim::Settings& options)
    {
        network = options.values.value("network-base");
        inspector = options.values.value("inspector-base");
        update = options.values.value("update-base");
        gps = options.values.value("gps-base");
        sim = build(options);
        sim->start(broker.host(), broker.port());
        if (!waitUntil([this] { return sim->isReady(); }, 5000))
            return false;
        QStringList bases;
        for (SimService* service : sim->services())
            bases.append(service->base());
        terminal = std::make_unique<SimTerminal>(broker, bases, options.clientIdPrefix + QStringLiteral("-terminal"));
        return terminal->waitReady();
    }

    SimNetwork* simNetwork() const { return sim->peer<SimNetwork>(); }
    SimInspector* simInspector() const { return sim->peer<SimInspector>(); }
    SimUpdate* simUpdate() const { return sim->peer<SimUpdate>(); }
    SimGps* simGps() const { return sim->peer<SimGps>(); }

    void reset()
    {
        terminal.reset();
        sim.reset();
    }
};

/*
 * Runs one simulation and the terminal's shared broker client for a test. The constructor picks
 * fresh topics and client ids. start() builds and starts the LaneSim, then startTerminal() makes
 * the derived rig's clients on a new MqttClient, connects it and waits in settle() until sync, the
 * derived settled() and a fence all pass. Fences publish counter markers through every ready
 * service onto one topic per rig, and the shared client records the markers it sees in m_markers.
 * stop() drops the clients, then the shared client, then the simulation; vanish() drops only the
 * simulation and leaves the terminal side up.
 */
#include "support/SimRig.h"

#include "support/FakeService.h"
#include "support/MqttBroker.h"
#include "support/WaitUntil.h"
#include "tools/SimRegistry.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTest>
#include <QUuid>
#include <QtDebug>

#include <algorithm>

namespace {

// Peer options ending in this suffix are base topics: the constructor rewrites each one under the
// tag, and base() looks one up by endpoint plus this suffix.
const QString BaseSuffix = QStringLiteral("-base");

} // namespace

SimRig::SimRig(const MqttBroker& broker, const QStringList& peers)
    : m_broker(broker)
{
    // The counter is shared by the whole process, so two rigs in one test function still get
    // different tags and client id prefixes; the third rig made overall, in testScan, gets
    // "t/testScan/3".
    static int rigs = 0;
    ++rigs;
    m_tag = QStringLiteral("t/%1/%2").arg(QString::fromLatin1(QTest::currentTestFunction())).arg(rigs);
    m_settings.services = peers;
    // The process id keeps the prefix apart from other test processes on the same broker, and the
    // rig number keeps it apart from other rigs of this one.
    m_settings.clientIdPrefix = QStringLiteral("sim-%1-%2").arg(QCoreApplication::applicationPid()).arg(rigs);
    m_settings.fast = true;
    // Every endpoint's base under the tag, whatever the peer, those of peers not run included (nothing may come
    // from there): "<endpoint>-base" gives "<tag>/<endpoint>".
    for (const SimPeerType& type : SimRegistry::builtin().types()) {
        for (const QCommandLineOption& option : type.options()) {
            // Only an option's first name is looked at; with tag "t/testScan/1", "rfid-base"
            // becomes "t/testScan/1/rfid", since chopped() removes the five characters of "-base".
            const QString option0 = option.names().first();
            if (option0.endsWith(BaseSuffix))
                m_settings.values.insert(option0, m_tag + QLatin1Char('/') + option0.chopped(BaseSuffix.size()));
        }
    }
    // A new UUID for each rig, so markers of another rig on the same broker arrive on a different
    // topic.
    m_fenceTopic = QStringLiteral("fence/") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

SimRig::~SimRig()
{
    // Same order as an explicit stop(), so a rig a test never stopped still drops its clients
    // before the simulation.
    stop();
}

QString SimRig::base(const QString& endpoint) const
{
    // Empty when no peer option of that name was set, e.g. for an endpoint that no registered type
    // declares.
    return m_settings.values.value(endpoint + BaseSuffix);
}

void SimRig::set(const QString& option, const QString& value)
{
    m_settings.values.insert(option, value);
}

QStringList SimRig::arguments() const
{
    // --services gets the peers joined by commas (empty when none were given), and the control
    // channel goes under the tag, just as the constructor places the endpoint bases.
    QStringList arguments { QStringLiteral("--host"), m_broker.host(), QStringLiteral("--port"),
        QString::number(m_broker.port()), QStringLiteral("--services"),
        m_settings.services.value_or(QStringList()).join(QLatin1Char(',')), QStringLiteral("--control-base"),
        m_tag + QStringLiteral("/control"), QStringLiteral("--client-id-prefix"), m_settings.clientIdPrefix };
    if (m_settings.fast)
        arguments.append(QStringLiteral("--fast"));
    // Every peer option follows as "--<name> <value>", in the map's order, so values given through
    // set() are passed too.
    for (auto it = m_settings.values.cbegin(); it != m_settings.values.cend(); ++it)
        arguments << QStringLiteral("--") + it.key() << it.value();
    return arguments;
}

bool SimRig::start()
{
    // The terminal is not started when the simulation fails, since fences and derived
    // makeClients() go through sim().
    return startSim() && startTerminal();
}

bool SimRig::buildSim()
{
    // A second call keeps the first simulation, so values set() after it are not applied.
    if (m_sim)
        return true;
    m_sim = std::make_unique<LaneSim>();
    // build() answers with a refusal text, which is empty when the settings were accepted.
    const QString refusal = m_sim->build(m_settings);
    if (!refusal.isEmpty()) {
        qWarning().noquote() << QStringLiteral("Simulation refused: ") + refusal;
        // The refused simulation is dropped so hasSim() is false and a later call tries again.
        m_sim.reset();
        return false;
    }
    return true;
}

bool SimRig::startSim()
{
    if (!buildSim())
        return false;
    m_sim->start(m_broker.host(), m_broker.port());
    // Uses waitUntil's default timeout and fails if the simulation never reports ready.
    return waitUntil([this] { return m_sim->isReady(); });
}

bool SimRig::startTerminal()
{
    // Each call makes a new shared client with a random id under "lane-".
    m_mqtt = std::make_unique<manager::MqttClient>();
    m_mqtt->setHostname(m_broker.host());
    m_mqtt->setPort(m_broker.port());
    m_mqtt->setClientId(QStringLiteral("lane-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    m_mqtt->setRetryMillis(200);
    // The derived rig's clients subscribe on this client before connect() is called.
    makeClients(*m_mqtt);
    // Connected after the clients: a marker seen here has been handled by all of them, and so has every message
    // before it.
    const QString fenceTopic = m_fenceTopic;
    QObject::connect(
        m_mqtt.get(), &manager::MqttClient::received, [this, fenceTopic](QByteArray payload, QByteArray topic) {
            if (QString::fromUtf8(topic) == fenceTopic)
                m_markers.insert(payload);
        });
    // QoS 0 on the rig's own fence topic; markers received here stay in m_markers until
    // stopTerminal().
    m_mqtt->subscribe(m_fenceTopic, 0);
    // Reset so settle() counts this as connection 1 and the derived settled() waits for one round
    // of connect-time requests.
    m_connects = 0;
    m_mqtt->connect();
    return settle();
}

bool SimRig::settle()
{
    // The connection is counted before the checks, so after one reconnect settled() gets 2 and
    // waits for a second copy of each connect-time request.
    ++m_connects;
    // The order is: subscriptions in force, then the derived rig satisfied, then a fence only when
    // a simulation exists, since fence() goes through its services.
    return sync() && settled(m_connects) && (!m_sim || fence());
}

bool SimRig::reconnect()
{
    // Set by the disconnected signal; the connection is removed right after the wait, so the
    // lambda never outlives this local.
    bool down = false;
    const QMetaObject::Connection connection
        = QObject::connect(m_mqtt.get(), &manager::MqttClient::disconnected, [&down] { down = true; });
    m_mqtt->disconnect();
    const bool ok = waitUntil([&down] { return down; });
    QObject::disconnect(connection);
    // If the disconnect is never seen, the client is not reconnected.
    if (!ok)
        return false;
    m_mqtt->connect();
    return settle();
}

void SimRig::stopTerminal()
{
    // Clients go first, so nothing arriving while the shared client closes reaches them.
    dropClients();
    if (m_mqtt)
        m_mqtt->disconnect();
    m_mqtt.reset();
    // Markers of the old connection are forgotten, but m_fences keeps rising, so a later fence
    // never matches an old marker.
    m_markers.clear();
}

void SimRig::stop()
{
    stopTerminal();
    m_sim.reset();
}

void SimRig::vanish()
{
    // Only the simulation goes; the shared client and its clients stay to see what the broker
    // publishes afterwards.
    m_sim.reset();
}

bool SimRig::run(const QString& commands)
{
    // Blank or whitespace-only text succeeds without touching the simulation or lastResult().
    if (commands.trimmed().isEmpty())
        return true;
    // Kept whether or not the command was accepted, so lastResult() also shows a refusal.
    m_lastResult = m_sim->run(commands.toUtf8());
    // Accepted only when "ok" is true; a missing member reads as false.
    if (m_lastResult.value(QStringLiteral("ok")).toBool())
        return true;
    qWarning().noquote() << QStringLiteral("Control command refused: ") + commands + QStringLiteral(" -> ")
            + QString::fromUtf8(QJsonDocument(m_lastResult).toJson(QJsonDocument::Compact));
    return false;
}

bool SimRig::sync()
{
    return FakeService::sync(*m_mqtt);
}

bool SimRig::fence(int timeoutMs)
{
    // One marker per ready service; services that are not ready are skipped.
    QList<QByteArray> markers;
    for (SimService* service : m_sim->services()) {
        if (!service->isReady())
            continue;
        // Markers come from the rig's running count: on a fresh rig with three ready services they
        // are "1", "2" and "3", and the next fence starts at "4", so no two are alike.
        const QByteArray marker = QByteArray::number(++m_fences);
        // A failed publish ends the fence at once, without waiting for markers already sent.
        if (!service->publishRaw(m_fenceTopic, marker))
            return false;
        markers.append(marker);
    }
    // With no ready service the list is empty and the wait passes at once.
    return waitUntil(
        [this, &markers] {
            for (const QByteArray& marker : qAsConst(markers)) {
                if (!m_markers.contains(marker))
                    return false;
            }
            return true;
        },
        timeoutMs);
}

bool SimRig::handled(SimService& service, const QString& method, int count)
{
    const QString name = SimService::normalizeMethod(method);
    // Waits first until enough requests of the method have been recorded, then fences so the
    // answers have reached the shared client.
    return waitUntil([&] { return received(service, name).size() >= count; }) && fence();
}

QList<SimService::Request> SimRig::received(const SimService& service, const QString& method)
{
    const QString name = SimService::normalizeMethod(method);
    QList<SimService::Request> matching;
    const auto requests = service.requests();
    for (const SimService::Request& request : requests) {
        // Exact match on the normalized name, so neither a prefix nor a longer method counts.
        if (request.method == name)
            matching.append(request);
    }
    return matching;
}

bool SimRig::answered(const SimService& service, const QString& method, int timeoutMs)
{
    // Any publication whose topic starts with "<base><method>/response/" counts, whatever id
    // follows; base "t/x/1/network" with method "/status/get" matches
    // "t/x/1/network/status/get/response/7".
    const QString response = service.base() + SimService::normalizeMethod(method) + QStringLiteral("/response/");
    return waitUntil(
        [&] {
            const auto publications = service.publications();
            return std::any_of(publications.cbegin(), publications.cend(),
                [&](const SimService::Publication& publication) { return publication.topic.startsWith(response); });
        },
        timeoutMs);
}

// Defaults for a rig with no clients under test: nothing to make or drop, and settled at once.
void SimRig::makeClients(manager::MqttClient&) { }

void SimRig::dropClients() { }

bool SimRig::settled(int)
{
    return true;
}

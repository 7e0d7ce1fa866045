/*
 * Connects a `LaneSim` to the MQTT control channel under one base topic through its own
 * `SimConnection`. Once the connection is ready it publishes, retained, this simulator's presence
 * (the names of its peers and endpoints) and the lane's state. Messages on the peers topics keep
 * `m_others` up to date. Messages on the command topic are parsed by `SimRegistry` and run by
 * `LaneSim`, and the result is published. The command only runs, though, when answers() finds that
 * this simulator is the one to reply. `LaneSim::changed` restarts a zero-interval timer, so
 * several changes within one event become a single state snapshot.
 */
#include "tools/SimControl.h"

#include "tools/LaneSim.h"
#include "tools/SimEndpoint.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtDebug>

SimControl::SimControl(LaneSim& sim, const QString& base, const QString& clientId, QObject* parent)
    : QObject(parent)
    , m_sim(sim)
    , m_base(base)
    , m_connection(clientId)
    , m_peersTopic(base + QStringLiteral("/peers/"))
{
    m_connection.subscribe(m_base + QStringLiteral("/cmd"));
    m_connection.subscribe(m_peersTopic + QLatin1Char('#'));
    // A simulator that goes without a goodbye leaves the channel all the same.
    m_connection.setWill(m_peersTopic + clientId, QByteArray());
    connect(&m_connection, &SimConnection::received, this, &SimControl::onReceived);
    connect(&m_connection, &SimConnection::ready, this, [this] {
        publishPresence();
        publishState();
        emit ready();
    });
    connect(&m_connection, &SimConnection::attemptFailed, this, [](const QString& host, quint16 port) {
        qWarning().noquote() << QStringLiteral("[Sim control] Cannot reach the broker at %1:%2").arg(host).arg(port);
    });
    // Several changes of one step go out as one snapshot.
    m_stateTimer.setSingleShot(true);
    m_stateTimer.setInterval(0);
    connect(&m_stateTimer, &QTimer::timeout, this, &SimControl::publishState);
    // Each change restarts the zero-interval single shot, so every change made in one pass of the
    // event loop leads to one publishState().
    connect(&m_sim, &LaneSim::changed, &m_stateTimer, qOverload<>(&QTimer::start));
}

SimControl::~SimControl()
{
    // Its presence would otherwise stay retained, and the others would leave its peers' commands to nobody.
    if (m_connection.isConnected())
        stop();
}

void SimControl::start(const QString& host, quint16 port)
{
    m_connection.start(host, port);
}

void SimControl::stop()
{
    m_stateTimer.stop();
    if (m_connection.isConnected())
        m_connection.publish(m_peersTopic + m_connection.clientId(), QByteArray(), true);
    // After a stop nothing counts as announced, so the next publishState() after a restart
    // announces the presence again.
    m_announced.clear();
    m_connection.stop();
}

QString SimControl::execute(const QJsonObject& command)
{
    return m_sim.execute(command);
}

QJsonObject SimControl::snapshot() const
{
    return m_sim.snapshot();
}

void SimControl::onReceived(const QByteArray& payload, const QString& topic)
{
    if (topic.startsWith(m_peersTopic)) {
        // The client id is the rest of the topic: "sim/lane/peers/sim-2" gives "sim-2".
        onPresence(payload, topic.mid(m_peersTopic.size()));
        return;
    }
    if (topic != m_base + QStringLiteral("/cmd"))
        return;
    const QJsonValue commands = SimRegistry::parse(payload);
    // A command that another simulator answers is dropped silently here, so the sender gets
    // exactly one result.
    if (!answers(m_sim.registry().target(commands)))
        return;
    const QJsonObject result = m_sim.run(commands);
    m_connection.publish(m_base + QStringLiteral("/result"), QJsonDocument(result).toJson(QJsonDocument::Compact));
    emit executed(result);
}

void SimControl::onPresence(const QByteArray& payload, const QString& client)
{
    // A presence is a few names; anything else on the topic is no simulator.
    constexpr int MaxPresenceBytes = 65536;
    // This simulator's own retained presence comes back through the peers/# subscription and is
    // never counted as another simulator.
    if (client == m_connection.clientId())
        return;
    // Removed first, so an empty payload (a cleared presence or a will) or a malformed one drops
    // the simulator, and a valid one replaces its entry.
    m_others.remove(client);
    if (payload.isEmpty() || payload.size() > MaxPresenceBytes)
        return;
    const QJsonObject document = QJsonDocument::fromJson(payload).object();
    const auto names = [&document](const char* key, QStringList* list) {
        const QJsonValue value = document.value(QLatin1String(key));
        if (!value.isArray())
            return false;
        for (const QJsonValue& name : value.toArray()) {
            if (!name.isString())
                return false;
            list->append(name.toString());
        }
        return true;
    };
    Presence other;
    // Both members must be arrays of strings. {"peers":["card-bo"],"endpoints":[]} is kept, but
    // {"peers":["card-bo"]} is not, because the missing "endpoints" is no array.
    if (names("peers", &other.peers) && names("endpoints", &other.endpoints))
        m_others.insert(client, other);
}

bool SimControl::Presence::runs(const SimRegistry::Target& target) const
{
    // A target that names a peer is matched by peer; only one without a peer is matched by
    // endpoint.
    return target.peer.isEmpty() ? endpoints.contains(target.endpoint) : peers.contains(target.peer);
}

bool SimControl::answers(const SimRegistry::Target& target) const
{
    // A command with no peer or endpoint target, or one this simulator runs itself, is always
    // answered here.
    if (target.isEmpty() || presence().runs(target))
        return true;
    // Another simulator on the channel runs it: its answer is the one.
    for (const Presence& other : m_others) {
        if (other.runs(target))
            return false;
    }
    // None runs it: one refusal, not one from each.
    return m_others.isEmpty() || m_connection.clientId() < m_others.firstKey();
}

SimControl::Presence SimControl::presence() const
{
    Presence own;
    for (const SimPeer* peer : m_sim.peers())
        own.peers.append(peer->name());
    for (const SimEndpoint* endpoint : m_sim.endpoints())
        own.endpoints.append(endpoint->name());
    return own;
}

QByteArray SimControl::presenceDocument() const
{
    const Presence own = presence();
    return QJsonDocument(QJsonObject { { QStringLiteral("peers"), QJsonArray::fromStringList(own.peers) },
                             { QStringLiteral("endpoints"), QJsonArray::fromStringList(own.endpoints) } })
        .toJson(QJsonDocument::Compact);
}

void SimControl::publishPresence()
{
    m_announced = presenceDocument();
    m_connection.publish(m_peersTopic + m_connection.clientId(), m_announced, true);
}

void SimControl::publishState()
{
    // A peer taken over after the start is announced with the next snapshot.
    if (m_connection.isReady() && presenceDocument() != m_announced)
        publishPresence();
    // Retained, so a subscriber that arrives later still gets the latest snapshot at once.
    m_connection.publish(
        m_base + QStringLiteral("/state"), QJsonDocument(snapshot()).toJson(QJsonDocument::Compact), true);
}

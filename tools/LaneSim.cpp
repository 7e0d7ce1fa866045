/*
 * Builds, owns and runs the simulated peers of one lane as a group. `build` makes the chosen peers
 * from the registry all or nothing, and `adopt` takes each one over, in the registry's order.
 * `start` starts every peer and then lets each meet the whole list. Readiness, endpoints, services
 * and the snapshot are gathered over the peers in that list's order, and commands go to the
 * registry together with the list. One counter, `m_seq`, is handed out as closures by `sequence()`
 * and numbers every peer's events.
 */
#include "tools/LaneSim.h"

#include "tools/SimEndpoint.h"
#include "tools/SimService.h"

namespace {

// "a, b, c or d"
QString listed(const QStringList& names, const QString& last)
{
    // With fewer than two names the join adds no separator: one name comes back alone and none
    // gives empty text. With three names and "or", {"a","b","c"} becomes "a, b or c".
    if (names.size() < 2)
        return names.join(QString());
    return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QLatin1Char(' ') + last + QLatin1Char(' ')
        + names.last();
}

} // namespace

LaneSim::LaneSim(const SimRegistry& registry, QObject* parent)
    : QObject(parent)
    , m_registry(registry)
{
}

// The peers go before the counter they number their events with; their last words may still count.
LaneSim::~LaneSim()
{
    // Each peer's signals are cut from this object first, so that a peer emitting changed or ready
    // while it is destroyed reaches no slot of a LaneSim being torn down.
    for (SimPeer* peer : qAsConst(m_peers))
        peer->disconnect(this);
    m_peers.clear();
    m_owned.clear();
}

SimPeer::Sequence LaneSim::sequence()
{
    // The closure captures this object, so it counts only while the LaneSim lives; the
    // pre-increment makes the first event 1.
    return [this] { return ++m_seq; };
}

QString LaneSim::build(const Settings& settings)
{
    const QStringList known = m_registry.names();
    // Only an absent list means every known peer; an explicitly empty list is refused below, after
    // the unknown names are checked.
    const QStringList chosen = settings.services.value_or(known);
    for (const QString& name : chosen) {
        if (!known.contains(name))
            return QStringLiteral("--services takes %1, not %2").arg(listed(known, QStringLiteral("or")), name);
    }
    if (chosen.isEmpty())
        return QStringLiteral("--services needs at least one of ") + listed(known, QStringLiteral("and"));

    // Peers are collected locally, so a refusal partway returns and destroys the ones already
    // built, and nothing is adopted.
    std::vector<std::unique_ptr<SimPeer>> built;
    // In the registry's order, whatever the order asked for.
    for (const SimPeerType& type : m_registry.types()) {
        // A name already running, whether from an earlier build or an add, is skipped, so each
        // name runs at most once; duplicates in the chosen list change nothing.
        if (!chosen.contains(type.name()) || peer(type.name()))
            continue;
        SimSettings peerSettings(type.options(), settings.values, settings.fast, settings.clientIdPrefix, sequence());
        std::unique_ptr<SimPeer> peer = type.build(peerSettings);
        // A null peer means its settings recorded the refusal, and that refusal is returned as the
        // error.
        if (!peer)
            return peerSettings.error();
        built.push_back(std::move(peer));
    }
    for (std::unique_ptr<SimPeer>& peer : built)
        adopt(std::move(peer));
    return {};
}

void LaneSim::adopt(std::unique_ptr<SimPeer> peer)
{
    connect(peer.get(), &SimPeer::changed, this, &LaneSim::changed);
    connect(peer.get(), &SimPeer::ready, this, &LaneSim::onPeerReady);
    m_peers.append(peer.get());
    m_owned.push_back(std::move(peer));
    emit changed();
}

void LaneSim::start(const QString& host, quint16 port)
{
    // Every peer is started before any of them meets the others.
    for (SimPeer* peer : qAsConst(m_peers))
        peer->start(host, port);
    for (SimPeer* peer : qAsConst(m_peers))
        peer->meet(m_peers);
}

void LaneSim::stop()
{
    for (SimPeer* peer : qAsConst(m_peers))
        peer->stop();
}

bool LaneSim::isReady() const
{
    for (SimPeer* peer : m_peers) {
        if (!peer->isReady())
            return false;
    }
    // With no peers the answer is false, so an empty simulation never emits ready.
    return !m_peers.isEmpty();
}

void LaneSim::onPeerReady()
{
    // Emitted each time a peer's ready leaves all of them ready, so it may come again, for
    // instance after a peer listens anew.
    if (isReady())
        emit ready();
}

SimPeer* LaneSim::peer(const QString& name) const
{
    for (SimPeer* peer : m_peers) {
        if (peer->name() == name)
            return peer;
    }
    return nullptr;
}

QList<SimEndpoint*> LaneSim::endpoints() const
{
    QList<SimEndpoint*> endpoints;
    for (SimPeer* peer : m_peers)
        endpoints.append(peer->endpoints());
    return endpoints;
}

SimEndpoint* LaneSim::endpoint(const QString& name) const
{
    for (SimEndpoint* endpoint : endpoints()) {
        if (endpoint->name() == name)
            return endpoint;
    }
    return nullptr;
}

QList<SimService*> LaneSim::services() const
{
    QList<SimService*> services;
    for (SimEndpoint* endpoint : endpoints()) {
        // Only endpoints that are SimService objects are kept; for a name that is not one,
        // `service` gives null.
        if (auto* service = dynamic_cast<SimService*>(endpoint))
            services.append(service);
    }
    return services;
}

SimService* LaneSim::service(const QString& name) const
{
    return dynamic_cast<SimService*>(endpoint(name));
}

QJsonObject LaneSim::snapshot() const
{
    QJsonObject snapshot;
    for (SimPeer* peer : m_peers)
        snapshot.insert(peer->name(), peer->snapshot());
    return snapshot;
}

QString LaneSim::execute(const QJsonObject& command)
{
    return m_registry.execute(m_peers, command);
}

QJsonObject LaneSim::run(const QByteArray& text)
{
    return m_registry.run(m_peers, text);
}

QJsonObject LaneSim::run(const QJsonValue& commands)
{
    return m_registry.run(m_peers, commands);
}

#pragma once

#include "tools/SimPeer.h"
#include "tools/SimRegistry.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class SimEndpoint;
class SimService;

// The simulated peers of one lane terminal that run together: built from the registry by name and options (as
// lane-sim's command line or a test gives them) or handed over ready-made, owned, started and stopped together, one
// sequence counter for all of them, one snapshot ({"<peer name>": <its part>, ...}) and the control commands
// dispatched to them. `SimControl` carries the commands and the snapshot over the broker.
class LaneSim : public QObject
{
    Q_OBJECT

public:
    // What to build: the peers by name, and their option values by option name as on the command line
    // ({"rfid-base": "t/1/rfid"}).
    struct Settings
    {
        std::optional<QStringList> services; // by default every peer of the registry
        QMap<QString, QString> values;
        QString clientIdPrefix = QStringLiteral("sim");
        bool fast = true; // test timings, else times a person can follow
    };

    explicit LaneSim(const SimRegistry& registry = SimRegistry::builtin(), QObject* parent = nullptr);
    ~LaneSim() override;

    const SimRegistry& registry() const { return m_registry; }

    // Builds the chosen peers; returns why the settings do not hold (a peer unknown, none chosen, an option
    // refused), and then builds none.
    QString build(const Settings& settings);
    // Takes over a peer built elsewhere; it should use sequence().
    template<class Peer> Peer* add(std::unique_ptr<Peer> peer)
    {
        Peer* added = peer.get();
        adopt(std::move(peer));
        return added;
    }
    // The counter every peer of the simulation numbers its events with.
    SimPeer::Sequence sequence();

    void start(const QString& host, quint16 port);
    // Every peer says goodbye (its offline status) and disconnects.
    void stop();
    // Every peer is connected and listening.
    bool isReady() const;

    QList<SimPeer*> peers() const { return m_peers; }
    SimPeer* peer(const QString& name) const;
    // The first peer of that class; null when none runs.
    template<class Peer> Peer* peer() const
    {
        for (SimPeer* peer : m_peers) {
            if (auto* typed = qobject_cast<Peer*>(peer))
                return typed;
        }
        return nullptr;
    }
    // Every running peer's endpoints, and one by name.
    QList<SimEndpoint*> endpoints() const;
    SimEndpoint* endpoint(const QString& name) const;
    // The endpoints that are broker services.
    QList<SimService*> services() const;
    SimService* service(const QString& name) const;

    QJsonObject snapshot() const;

    // One control command; the refusal, or an empty text.
    QString execute(const QJsonObject& command);
    // A command or a batch, as text or parsed; the result document (see SimRegistry::run).
    QJsonObject run(const QByteArray& text);
    QJsonObject run(const QJsonValue& commands);

signals:
    void ready();
    void changed();

private:
    void adopt(std::unique_ptr<SimPeer> peer);
    void onPeerReady();

    const SimRegistry& m_registry;
    quint64 m_seq = 0;
    std::vector<std::unique_ptr<SimPeer>> m_owned;
    QList<SimPeer*> m_peers;
};

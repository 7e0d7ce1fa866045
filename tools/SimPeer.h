#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class SimEndpoint;

// One simulated peer of the terminal, as the simulator runs it and the control channel addresses it: the card
// devices of the lane, one system service, later the barrier controller or a camera. It has a name (the group that
// lane-sim's --services chooses), starts and stops its connections, says when it is ready, offers its endpoints to
// the commands that every endpoint takes (faults, online), and shows its state as its part of the snapshot. Peers
// are built and owned by `LaneSim`, or by a test directly.
class SimPeer : public QObject
{
    Q_OBJECT

public:
    // Hands out one increasing number for everything that happens in a simulation, so that the order of events
    // across its peers can be checked.
    using Sequence = std::function<quint64()>;

    SimPeer(const QString& name, QObject* parent);

    // "cards", "network", ...
    QString name() const { return m_name; }

    // Connects to the broker (peers of other transports open their own listeners here).
    virtual void start(const QString& host, quint16 port) = 0;
    // Says goodbye (an offline status) and disconnects.
    virtual void stop() = 0;
    // Connected and listening.
    virtual bool isReady() const = 0;
    // The peer's part of the control channel's snapshot.
    virtual QJsonObject snapshot() const = 0;
    // What faults and the online state can be set on, by the endpoint's name.
    virtual QList<SimEndpoint*> endpoints() = 0;
    // Called once every peer of the simulation has started, so that one can point at another as the real ones are
    // set up to (the service bus's weighing equipment at the simulated weighing server). Nothing by default.
    virtual void meet(const QList<SimPeer*>& peers);

signals:
    void ready();
    // Anything of the peer's state changed (for the snapshot).
    void changed();

private:
    QString m_name;
};

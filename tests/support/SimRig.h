#pragma once

#include "common/MqttClient.h"
#include "support/WaitUntil.h"
#include "tools/LaneSim.h"
#include "tools/SimService.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

class MqttBroker;

// The ground of every test against simulated peers: the chosen peers of a LaneSim, built from the registry as
// lane-sim builds them, and the terminal's side on its one shared MqttClient. What each kind of test adds (the
// clients under test and what they ask for on connecting) comes from a derived rig; everything else is here:
// - fresh names for every rig: base topics under "t/<test function>/<n>" (every peer option "<endpoint>-base"
//   gets tag() + "/<endpoint>") and client ids of their own, so nothing retained or in flight leaks between cases;
// - the simulation built, started and waited for, and lane-sim's command line for the same one;
// - control commands as a person at the desk types them, through the simulator's one parser;
// - fences: a marker published through every running service arrives at the shared client after everything that
//   service published before it.
// A rig is started once per test function and stopped in cleanup (or by its destructor); the clients go first, so
// that nothing the simulation says on its way out reaches them.
class SimRig
{
public:
    // The peers by name, as lane-sim's --services takes them ("cards", "network", ...).
    SimRig(const MqttBroker& broker, const QStringList& peers);
    virtual ~SimRig();
    SimRig(const SimRig&) = delete;
    SimRig& operator=(const SimRig&) = delete;

    const MqttBroker& broker() const { return m_broker; }
    // "t/<test function>/<n>".
    QString tag() const { return m_tag; }
    // The base topic of an endpoint ("rfid", "update"), as its "<endpoint>-base" option gives it.
    QString base(const QString& endpoint) const;
    // Gives a peer option its value as lane-sim's command line would ("cartridge", "5"); before the simulation is
    // built.
    void set(const QString& option, const QString& value);
    const LaneSim::Settings& settings() const { return m_settings; }
    // lane-sim's arguments for the same simulation on the rig's broker, its control channel under tag() +
    // "/control", for a test that runs it as a process.
    QStringList arguments() const;

    // The simulation, then the terminal.
    bool start();
    // Builds the simulation without starting it; false, with a warning, when its settings are refused.
    bool buildSim();
    // Builds the simulation (unless built), starts it and waits until every peer is ready.
    bool startSim();
    // The terminal's clients on a fresh shared client; true once it is connected, every subscription is in force and
    // what the clients ask for on connecting has come (a fence when a simulation runs here).
    bool startTerminal();
    // Drops the shared client's connection and connects it again, as after a lost link; true once settled again.
    bool reconnect();
    // The clients, then the shared client.
    void stopTerminal();
    void stop();
    // Gone without a goodbye: the broker publishes each service's last will.
    void vanish();

    bool hasSim() const { return m_sim != nullptr; }
    LaneSim& sim() const { return *m_sim; }
    // The running peer of that class.
    template<class Peer> Peer& peer() const { return *m_sim->peer<Peer>(); }
    // A broker service by its name on the control channel.
    SimService& service(const QString& name) const { return *m_sim->service(name); }
    manager::MqttClient& mqtt() const { return *m_mqtt; }

    // Carries out a control command or a batch, JSON text as the control channel takes it ("" does nothing); false,
    // with the refusal as a warning, when it is refused.
    bool run(const QString& commands);
    // The result of the last run, as "<control>/result" would carry it.
    QJsonObject lastResult() const { return m_lastResult; }

    // Returns once every subscription the clients made so far, a wait's for an answer or an event included, is in
    // force at the broker.
    bool sync();
    // Returns once everything every running broker service published so far has reached the shared client. A rig
    // whose peers speak over another transport (HTTP, Modbus) adds a round trip through them.
    virtual bool fence(int timeoutMs = WaitUntilDefaultMs);
    // Returns once the service has received count messages of the method and what it published in answer (and
    // before) has reached the shared client.
    bool handled(SimService& service, const QString& method, int count);
    // What a service received of one method, requests included, in order of arrival.
    static QList<SimService::Request> received(const SimService& service, const QString& method);
    // Waits until the service has published an answer to a request of the method, one that comes after its client
    // gave up included; a fence then shows what that answer did at the client.
    static bool answered(const SimService& service, const QString& method, int timeoutMs = WaitUntilDefaultMs);

protected:
    // The clients under test, made on the shared client before it connects, and dropped before it goes.
    virtual void makeClients(manager::MqttClient& mqtt);
    virtual void dropClients();
    // Once the shared client is connected with its subscriptions in force: true when what the clients ask for on
    // every connection has come. connects counts the connections so far, this one included.
    virtual bool settled(int connects);

private:
    bool settle();

    const MqttBroker& m_broker;
    QString m_tag;
    LaneSim::Settings m_settings;
    std::unique_ptr<LaneSim> m_sim;
    std::unique_ptr<manager::MqttClient> m_mqtt;
    QJsonObject m_lastResult;
    QString m_fenceTopic;
    QSet<QByteArray> m_markers;
    quint64 m_fences = 0;
    int m_connects = 0;
};

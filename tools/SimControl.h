#pragma once

#include "tools/SimConnection.h"
#include "tools/SimRegistry.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class LaneSim;

// The control channel of a simulated lane, for a person at a desk (with mosquitto_pub and mosquitto_sub) and for
// tests: commands on base + "/cmd" (a JSON object with "cmd" and its members, or an array of them carried out in
// order up to the first refusal) act as the driver, the technician or a fault would; each message's outcome goes
// out on base + "/result" ({"cmd", "ok", "error"?, "index"?}), and the snapshot of every peer is kept retained on
// base + "/state". lane-sim --help lists the commands; `SimRegistry` parses and dispatches them, and a test can run
// them in-process through execute(). Several simulators may share the base: each says which peers and endpoints it
// runs, retained on base + "/peers/<client id>" while it runs, and carries out and answers only the commands for
// those; a command for one that none of them runs is refused once, by the one first by client id, so that whoever
// sent it gets an answer. Its own broker connection; says on every failed attempt which broker it cannot reach. Does
// not own the simulation.
class SimControl : public QObject
{
    Q_OBJECT

public:
    explicit SimControl(LaneSim& sim, const QString& base = QStringLiteral("sim/lane"),
        const QString& clientId = QStringLiteral("sim-control"), QObject* parent = nullptr);
    // Leaves the channel as stop() does.
    ~SimControl() override;

    QString base() const { return m_base; }

    void start(const QString& host, quint16 port);
    void stop();
    bool isReady() const { return m_connection.isReady(); }

    // Carries out one command; returns why it was refused, or an empty text.
    QString execute(const QJsonObject& command);
    // The snapshot as published: every running peer's part under its name.
    QJsonObject snapshot() const;

signals:
    void ready();
    // A message on the command topic was carried out or refused; result as published.
    void executed(const QJsonObject& result);

private:
    // What one simulator on the channel runs, by name.
    struct Presence
    {
        QStringList peers;
        QStringList endpoints;
        bool runs(const SimRegistry::Target& target) const;
    };

    void onReceived(const QByteArray& payload, const QString& topic);
    void onPresence(const QByteArray& payload, const QString& client);
    // Whether this simulator carries out and answers a command for the target.
    bool answers(const SimRegistry::Target& target) const;
    Presence presence() const;
    QByteArray presenceDocument() const;
    void publishPresence();
    void publishState();

    LaneSim& m_sim;
    QString m_base;
    SimConnection m_connection;
    QTimer m_stateTimer;
    QString m_peersTopic; // base + "/peers/"
    QByteArray m_announced; // this simulator's presence as last published
    QMap<QString, Presence> m_others; // the other simulators on the channel, by client id
};

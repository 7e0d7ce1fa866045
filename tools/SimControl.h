#pragma once

#include "tools/SimConnection.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

class LaneSim;

// The control channel of a simulated lane, for a person at a desk (with mosquitto_pub and mosquitto_sub) and for
// tests: commands on base + "/cmd" (a JSON object with "cmd" and its members, or an array of them carried out in
// order up to the first refusal) act as the driver, the technician or a fault would; each message's outcome goes
// out on base + "/result" ({"cmd", "ok", "error"?, "index"?}), and the snapshot of every peer is kept retained on
// base + "/state". lane-sim --help lists the commands; `SimRegistry` parses and dispatches them, and a test can run
// them in-process through execute(). Its own broker connection; says on every failed attempt which broker it cannot
// reach. Does not own the simulation.
class SimControl : public QObject
{
    Q_OBJECT

public:
    explicit SimControl(LaneSim& sim, const QString& base = QStringLiteral("sim/lane"),
        const QString& clientId = QStringLiteral("sim-control"), QObject* parent = nullptr);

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
    void onReceived(const QByteArray& payload, const QString& topic);
    void publishState();

    LaneSim& m_sim;
    QString m_base;
    SimConnection m_connection;
    QTimer m_stateTimer;
};

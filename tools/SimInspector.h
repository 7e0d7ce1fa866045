#pragma once

#include "tools/SimPeerType.h"
#include "tools/SimService.h"

// The simulated system inspector service: the internal audio card's volume retained on B + "/audio", the processor,
// memory and disk statistics retained on B + "/stats/cpu", "/stats/memory" and "/stats/disk", each published again
// when asked (B + "/audio/get", B + "/stats/cpu/get", ...). It takes a new volume from B + "/audio/set" (0 to 100;
// anything else is refused and the unchanged volume goes out again), plays sound files asked for on B + "/audio/play"
// by recording them, and records the reboot and shutdown requests (B + "/power/reboot" and B + "/power/shutdown" in
// the request convention) and answers them, without rebooting or shutting down anything. A peer of its own
// ("inspector"), owned by `LaneSim` or a test.
class SimInspector : public SimService
{
    Q_OBJECT

public:
    static const QString Reboot; // "reboot"
    static const QString Shutdown; // "shutdown"

    struct Options
    {
        QString base = QStringLiteral("orvo/inspector");
        QString clientId = QStringLiteral("sim-inspector");
    };

    explicit SimInspector(const Options& options, Sequence sequence = {}, QObject* parent = nullptr);

    // Its name, option, factory and failure modes for lane-sim.
    static SimPeerType type();

    QStringList methods() const override;
    // {"online", "volume", "played", "power"}.
    QJsonObject snapshot() const override;

    int volume() const { return m_volume; }
    // The sound files played, in order.
    QStringList played() const { return m_played; }
    // "reboot" and "shutdown", in the order asked for.
    QStringList powerRequests() const { return m_powerRequests; }

signals:
    void powerRequested(const QString& action);

protected:
    void handleRequest(const Request& request) override;
    void handleMessage(const Request& message) override;
    QJsonObject info() const override;
    QJsonObject onlineStatus() const override;
    void onConnected() override;
    void onOnline() override;

private:
    QJsonObject audioDocument() const;
    QList<Document> statsDocuments() const;
    QString setVolume(const QByteArray& payload);
    QString play(const QByteArray& payload);
    void publishAll();

    int m_volume = 50;
    QStringList m_played;
    QStringList m_powerRequests;
};

#pragma once

#include "tools/SimPeerType.h"
#include "tools/SimService.h"

#include <QTimer>

// The simulated GPS service: the receiver's identity retained on B + "/info", its fix and state retained on
// B + "/status", and while the receiver is enabled its position on B + "/data" (every value a JSON text holding a
// number, as the real service writes them; never retained) at once and then every interval. B + "/enable" and
// B + "/disable" switch the receiver on and off. The receiver stands still at a fixed place with a 3D fix. A peer
// of its own ("gps"), owned by `LaneSim` or a test.
class SimGps : public SimService
{
    Q_OBJECT

public:
    enum State { Disabled = 0, Enabled = 1 };
    enum Fix { NoFix = 0, Fix3D = 3 };

    struct Options
    {
        QString base = QStringLiteral("orvo/gps");
        QString clientId = QStringLiteral("sim-gps");
        int intervalMs = 0;
    };

    explicit SimGps(const Options& options, Sequence sequence = {}, QObject* parent = nullptr);

    // Its name, options, factory and failure modes for lane-sim.
    static SimPeerType type();

    QStringList methods() const override;
    // {"online", "enabled", "intervalMs"}.
    QJsonObject snapshot() const override;

    bool isEnabled() const { return m_enabled; }
    // Time between two positions while enabled; 0 sends a position only when the receiver is enabled.
    int intervalMs() const { return m_intervalMs; }
    void setIntervalMs(int ms);

    // The data document as published.
    static QJsonObject dataDocument();

protected:
    void handleMessage(const Request& message) override;
    QJsonObject info() const override;
    QJsonObject onlineStatus() const override;
    QJsonObject deviceStatus() const override;
    void onConnected() override;
    void onDisconnected() override;
    void onOnline() override;

private:
    void publishData();
    void updateTimer();

    bool m_enabled = true;
    int m_intervalMs = 0;
    QTimer m_dataTimer;
};

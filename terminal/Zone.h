#pragma once

#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

class Config;
class RemoteTerminal;
class Terminal;

// The guard of the zone after the lane, which holds one truck at a time and is watched by a peer terminal: the
// engines refuse a truck while an enabled zone is occupied. The zone follows the peer's occupancy through its remote
// terminal (enabled when "zone/terminal" names the peer's broker), marks itself occupied after each successful local
// passage and frees itself after "zone/occupancyTimeoutMin" minutes unless the peer frees it first. A zone that is
// not enabled is never occupied. Made by the terminal, its Qt parent. GUI thread only.
class Zone : public QObject
{
    Q_OBJECT

public:
    // One minute of "zone/occupancyTimeoutMin".
    static constexpr int MinuteMs = 60000;

    Zone(Config& config, Terminal* terminal, QObject* parent = nullptr);
    ~Zone() override;

    // A peer terminal is configured.
    bool isEnabled() const;
    bool isOccupied() const { return m_occupied; }
    QDateTime lastChange() const { return m_lastChange; }
    Terminal* localTerminal() const { return m_terminal; }
    RemoteTerminal* remoteTerminal() const { return m_remote; }

    // (Re)reads the configuration and links the zone to the peer, the local terminal, the timer and the store.
    void init();

    // Test seam: the length of one minute of the time-out, applied at once.
    void setMinuteMs(int ms);

signals:
    void isEnabledChanged();
    void isOccupiedChanged();
    void occupied();
    void freed();

private:
    void applyTimeout();
    void setIsOccupied(bool occupied);
    void onRemoteOccupiedChanged();
    void onSessionFinished(bool result);
    void onTimeout();
    void onConfigChanged(const QVariantMap& changes);

    Config& m_config;
    Terminal* m_terminal;
    RemoteTerminal* m_remote;
    bool m_occupied = false;
    QDateTime m_lastChange;
    QTimer m_timer;
    int m_minuteMs = MinuteMs;
};

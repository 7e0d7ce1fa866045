#pragma once

#include <QDateTime>
#include <QObject>

class Config;
class Terminal;

// The guard of the zone after the lane, which holds one truck at a time and is watched by a peer terminal: the
// engines refuse a truck while an enabled zone is occupied. Made by the terminal, its Qt parent.
class Zone : public QObject
{
    Q_OBJECT

public:
    Zone(Config& config, Terminal* terminal, QObject* parent = nullptr);
    ~Zone() override;

    // A peer terminal is configured.
    bool isEnabled() const { return false; }
    bool isOccupied() const { return m_occupied; }
    QDateTime lastChange() const { return m_lastChange; }
    Terminal* localTerminal() const { return m_terminal; }

signals:
    void isOccupiedChanged();
    void occupied();
    void freed();

private:
    Config& m_config;
    Terminal* m_terminal;
    bool m_occupied = false;
    QDateTime m_lastChange;
};

#pragma once

#include "common/Config.h"
#include "support/SimRig.h"
#include "terminal/Terminal.h"
#include "tools/CardDevicesSim.h"
#include "tools/SimBarrier.h"
#include "tools/SimCameras.h"
#include "tools/SimGpio.h"
#include "tools/SimNetwork.h"
#include "tools/SimUpdate.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>

// The terminal as the controller holds it, on the shared client, against the simulated lane: the card devices
// ("cards", an entry dispenser with 50 blank cards unless set otherwise), the network and update services, the
// barrier controller ("barrier") and the four cameras ("cameras"); its board reads simulated pins (SimGpio through
// the board's GPIO seam). The rig's temporary directory is the working directory while the rig lives: the
// configuration file, the store "terminal.db", identity files and the cameras' settings file are there. The identity
// keys hold plain values unless preset otherwise. The terminal starts before the shared client connects, as the
// controller starts it, so that what the devices report on connecting (the dispenser's model) comes after start();
// a test may leave the start to itself. The barrier and the board poll every few milliseconds. The fence adds a round
// trip through the barrier controller and every listening camera.
class LaneRig : public SimRig
{
public:
    static constexpr int BoardPollMs = 5;
    static constexpr int BarrierPollMs = 20;
    static constexpr int BarrierReconnectMs = 50;
    // Time limit of a barrier request, long enough that a busy machine's late answer fails no row: none waits it out
    // (an offline controller refuses at once).
    static constexpr int BarrierRequestMs = 10000;
    // Time limit of a camera's answer (waited once per retry for a reading): short, as a row with a silent camera
    // waits it out. A test whose rows need every reading on a busy machine sets a long one.
    static constexpr int CameraResponseMs = 1000;

    // The identity the keys give unless preset.
    static const QString DeviceId;
    static const QString CustomsId;
    static const QString LocationId;

    explicit LaneRig(const MqttBroker& broker);
    ~LaneRig() override;

    // A configuration value the store holds before the terminal is made.
    void preset(const QString& key, const QVariant& value) { m_presets.insert(key, value); }
    // Whether the terminal is started before the shared client connects (the default); before the terminal is made.
    void setStartsTerminal(bool starts) { m_startsTerminal = starts; }
    // The engines the terminal makes once it is ready; before the terminal is made. By default none, so that a test
    // of the terminal's devices, or of an engine it builds itself, has the session to itself; Terminal's own
    // factory for the lane as it runs.
    void setEngineFactory(Terminal::EngineFactory factory) { m_engineFactory = std::move(factory); }
    static QSharedPointer<Engine> noEngine(Terminal*, const QString&) { return {}; }

    Terminal& terminal() const { return *m_terminal; }
    bool hasTerminal() const { return m_terminal != nullptr; }
    // The terminal goes, with whatever it has in flight; the simulation and the shared client stay.
    void dropTerminal();
    Config& config() const { return *m_config; }
    SimGpio& gpio() const { return *m_gpio; }
    // The working directory, and a file in it.
    QString directory() const { return m_dir.path(); }
    QString filePath(const QString& name) const { return m_dir.filePath(name); }

    CardDevicesSim& cards() const { return peer<CardDevicesSim>(); }
    SimDispenser& simDispenser() const { return cards().dispenser(); }
    SimBarrier& controller() const { return peer<SimBarrier>(); }
    SimCameras& simCameras() const { return peer<SimCameras>(); }
    SimNetwork& simNetwork() const { return peer<SimNetwork>(); }
    SimUpdate& simUpdate() const { return peer<SimUpdate>(); }

    // The lane drives a pin of the board; true once the board has polled it twice.
    bool drive(int pin, int level);
    // A message on a topic from another client of the broker (a simulated service's connection); true once the
    // terminal has taken it and everything it set off at the barrier and the cameras has gone round.
    bool publish(const QString& topic, const QByteArray& payload = QByteArrayLiteral("{}"));
    // The terminal's address set by hand through the network service, and every camera told to push there.
    bool camerasReady();
    // The driver puts a card from the hand into the dispenser; true once the dispenser has drawn it in to the reader.
    bool insertCard(const QString& uid);
    // Where a card is, by the place's name ("hand", "box", ...).
    QString placeOf(const QString& uid) const { return SimLane::placeName(cards().lane().placeOf(uid)); }
    // The truck drives through the barrier told to open: once the boom starts to open, it goes through each phase
    // to closed, each taken in by a poll of the terminal's barrier.
    bool passBarrier(int timeoutMs = 15000);
    // The commands the barrier controller took, as "1,1".
    QString barrierCommands() const;
    // The passages a camera was triggered for, in order.
    QStringList triggerIds(const QString& camera = QStringLiteral("alpr1")) const;
    // The terminal's card clients show what the simulated devices report.
    bool cardsSynced(int timeoutMs = WaitUntilDefaultMs) const;

    bool fence(int timeoutMs = WaitUntilDefaultMs) override;

protected:
    void makeClients(manager::MqttClient& mqtt) override;
    void dropClients() override;
    // The card clients show the devices, the network and update clients asked for their documents, and the barrier
    // has polled its controller once.
    bool settled(int connects) override;

private:
    QTemporaryDir m_dir;
    QString m_previousDirectory;
    QVariantMap m_presets;
    bool m_startsTerminal = true;
    Terminal::EngineFactory m_engineFactory = &LaneRig::noEngine;
    std::shared_ptr<SimGpio> m_gpio;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<Terminal> m_terminal;
};

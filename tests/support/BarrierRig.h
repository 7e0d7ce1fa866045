#pragma once

#include "common/Config.h"
#include "lane/Barrier.h"
#include "support/SimRig.h"
#include "support/WaitUntil.h"
#include "tools/SimBarrier.h"

#include <QString>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>

// The terminal's barrier against the simulated barrier controller ("barrier"), listening on 127.0.0.1 at a port of
// its own, with a configuration store of its own in a temporary directory. The barrier polls every few
// milliseconds and reconnects within a moment; it waits generously for an answer, so that a loaded machine cannot
// turn a slow answer into a failed one, and a test that waits a time-out out sets ShortRequestMs. Its open
// confirmation keeps the lane's 10 s unless a test shortens it. The fence adds a round trip through the controller:
// a poll sent after it was called has been answered and processed (while the link is up).
class BarrierRig : public SimRig
{
public:
    static constexpr int PollMs = 20;
    static constexpr int ReconnectMs = 50;
    static constexpr int RequestTimeoutMs = 3000; // "barrier/timeout"; no retries
    static constexpr int ShortRequestMs = 300; // for a test that waits for an unanswered request to fail

    explicit BarrierRig(const MqttBroker& broker);

    SimBarrier& controller() const { return peer<SimBarrier>(); }
    manager::Barrier& barrier() const { return *m_barrier; }
    Config& config() const { return *m_config; }
    // "127.0.0.1:<port>" of the controller.
    QString address() const;

    // The "barrier/..." values the barrier starts with, in place of the rig's (the controller's address, the time
    // limit above, no retries); before the terminal starts.
    void configure(const QVariantMap& values);
    // True when the barrier starts on the controller's address: the start waits for its first answer.
    bool startsConnected() const;

    bool fence(int timeoutMs = WaitUntilDefaultMs) override;
    // A poll sent after the call has been answered and processed (at once while the link is down): the round trip
    // through the controller that this rig's fence adds, for any rig with a barrier.
    static bool pollRoundTrip(const manager::Barrier& barrier, int timeoutMs = WaitUntilDefaultMs);

protected:
    void makeClients(manager::MqttClient& mqtt) override;
    void dropClients() override;
    bool settled(int connects) override;

private:
    QTemporaryDir m_dir;
    QVariantMap m_values;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<manager::Barrier> m_barrier;
};

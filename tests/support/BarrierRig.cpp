/*
 * Wires the terminal's barrier client to the simulated controller. The constructor has the
 * simulation pick the controller's port. makeClients writes a fresh configuration store with the
 * controller's address, a long time limit and no retries, lays the test's configure values over
 * them, and makes the barrier with short poll and reconnect intervals. settled and fence both wait
 * on the barrier's count of finished polls.
 */
#include "support/BarrierRig.h"

#include "common/ConfigDefaults.h"
#include "support/WaitUntil.h"

BarrierRig::BarrierRig(const MqttBroker& broker)
    : SimRig(broker, { QStringLiteral("barrier") })
{
    set(QStringLiteral("barrier-port"), QStringLiteral("0"));
}

QString BarrierRig::address() const
{
    return QStringLiteral("127.0.0.1:") + QString::number(controller().port());
}

// Later calls add to or replace earlier keys; they take effect at the next makeClients.
void BarrierRig::configure(const QVariantMap& values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        m_values.insert(it.key(), it.value());
}

bool BarrierRig::startsConnected() const
{
    return !m_values.contains(QStringLiteral("barrier/url"));
}

void BarrierRig::makeClients(manager::MqttClient&)
{
    m_config = std::make_unique<Config>(m_dir.filePath(QStringLiteral("gui.conf")), ConfigDefaults::table());
    QVariantMap values { { QStringLiteral("barrier/url"), address() },
        { QStringLiteral("barrier/timeout"), RequestTimeoutMs }, { QStringLiteral("barrier/retries"), 0 } };
    // The test's values go in after the rig's, so a key in both keeps the test's value.
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it)
        values.insert(it.key(), it.value());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        m_config->set(it.key(), it.value());
    m_barrier = std::make_unique<manager::Barrier>(*m_config);
    m_barrier->setPollInterval(PollMs);
    m_barrier->setReconnectInterval(ReconnectMs);
}

void BarrierRig::dropClients()
{
    // The barrier goes before the store it was made from.
    m_barrier.reset();
    m_config.reset();
}

bool BarrierRig::settled(int)
{
    // With barrier/url pointed elsewhere no first answer is expected, so the start does not wait
    // for one.
    if (!startsConnected())
        return true;
    return waitUntil([this] { return m_barrier->pollsDone() > 0; });
}

bool BarrierRig::fence(int timeoutMs)
{
    // Without a barrier, before makeClients or after dropClients, only the base fence runs.
    return SimRig::fence(timeoutMs) && (!m_barrier || pollRoundTrip(*m_barrier, timeoutMs));
}

bool BarrierRig::pollRoundTrip(const manager::Barrier& barrier, int timeoutMs)
{
    // While the link is down there is nothing to go round.
    if (!barrier.isConnected())
        return true;
    // A poll under way may have been sent before whatever the fence is to follow.
    const quint64 target = barrier.pollsDone() + (barrier.isPolling() ? 2 : 1);
    // With 5 polls done and one under way, the target is 7: poll 6 may predate the call, but poll
    // 7 was sent after it.
    return waitUntil([&barrier, target] { return barrier.pollsDone() >= target; }, timeoutMs);
}

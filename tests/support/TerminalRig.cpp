/*
 * Puts one SimTerminal on the shared client, watching every broker service's base, and settles
 * once each base's status has arrived.
 */
#include "support/TerminalRig.h"

TerminalRig::TerminalRig(const MqttBroker& broker, const QStringList& peers)
    : SimRig(broker, peers)
{
}

void TerminalRig::makeClients(manager::MqttClient& mqtt)
{
    QStringList bases;
    // The simulation must be built here, since the bases come from its services.
    for (SimService* service : sim().services())
        bases.append(service->base());
    m_terminal = std::make_unique<SimTerminal>(mqtt, bases);
}

void TerminalRig::dropClients()
{
    m_terminal.reset();
}

bool TerminalRig::settled(int)
{
    return m_terminal->waitReady();
}

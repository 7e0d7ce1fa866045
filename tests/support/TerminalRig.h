#pragma once

#include "support/SimRig.h"
#include "support/SimTerminal.h"

#include <memory>

// The simulator's own tests: any peers of the simulation, and on the shared client a plain recording terminal
// (SimTerminal) that watches every broker service's base and sends requests as the terminal's clients do.
class TerminalRig : public SimRig
{
public:
    TerminalRig(const MqttBroker& broker, const QStringList& peers);

    SimTerminal& terminal() const { return *m_terminal; }

protected:
    void makeClients(manager::MqttClient& mqtt) override;
    void dropClients() override;
    // The retained status of every watched service has arrived.
    bool settled(int connects) override;

private:
    std::unique_ptr<SimTerminal> m_terminal;
};

#pragma once

#include "cards/CardIssuer.h"
#include "support/CardRig.h"
#include "support/Outcome.h"

#include <memory>

using IssuerOutcome = Outcome<manager::CardIssuer::Result>;

// The card issuer on the terminal's reader and dispenser clients against the simulated lane. Its limits are long
// until the row arms a fault that only a time-out ends (no answer, a late one, a service offline, a silent sensor, a
// card the reader never finds): from then on they are the short ones below, so that the row waits its time-out out
// in a few hundred milliseconds, while what must answer does on a busy machine. The lane starts with a few blank
// cards in the cartridge.
class IssuerRig : public CardRig
{
public:
    using Result = manager::CardIssuer::Result;

    static constexpr int ReaderMs = 300; // a reader request
    static constexpr int DispenserMs = 400; // a dispenser request
    static constexpr int CardFoundMs = 150; // the reader finding a card
    static constexpr int SensorMs = 150; // a sensor confirming a movement
    static constexpr int SecondMs = 50; // one second of the waits callers give in seconds
    // A late answer ("delayReplyNext" in the tables) comes this long after its request, when the client has given up.
    static constexpr int LateMs = DispenserMs + 100;
    // Every limit of a row that waits none out.
    static constexpr int HeldMs = 10000;
    // Far beyond every bound of an operation with the limits above.
    static constexpr int SettleMs = 4 * HeldMs;

    static manager::CardIssuer::Timing timing() { return { CardFoundMs, SensorMs, SecondMs }; }
    static manager::CardIssuer::Timing heldTiming() { return { HeldMs, HeldMs, SecondMs }; }

    explicit IssuerRig(const MqttBroker& broker, int cartridge = 5);

    manager::CardIssuer& issuer() const { return *m_issuer; }
    // Destroys the issuer, its clients staying.
    void dropIssuer() { m_issuer.reset(); }

    // Carries out control commands as the simulator's control channel does; one that arms a fault only a time-out
    // ends shortens the limits for the rest of the row.
    bool run(const QString& commands);
    // The short limits, from now on.
    void shortenLimits();
    static bool endsByTimeOut(const QString& commands);

    // Runs an operation to its end; the outcome tells whether, how and how often it settled.
    static IssuerOutcome settle(QDeferred<Result> operation, int timeoutMs = SettleMs);
    // A payload as the entry lane writes it.
    static Card::Ptr entryPayload(int customsId = 7);

protected:
    void makeClients(manager::MqttClient& mqtt) override;
    void dropClients() override;
    // The issuer has evaluated what the clients show.
    bool settled(int connects) override;

private:
    std::unique_ptr<manager::CardIssuer> m_issuer;
    bool m_short = false;
};

#pragma once

#include "cards/CardIssuer.h"
#include "support/CardRig.h"
#include "support/Outcome.h"

#include <memory>

using IssuerOutcome = Outcome<manager::CardIssuer::Result>;

// The card issuer on the terminal's reader and dispenser clients against the simulated lane, with the short limits
// the soak test proves: every time-out of a failure mode costs a few hundred milliseconds, and stays far above the
// simulator's movement and sensor times. The lane starts with a few blank cards in the cartridge.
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
    // Far beyond every bound of an operation with the limits above.
    static constexpr int SettleMs = 15000;

    static manager::CardIssuer::Timing timing() { return { CardFoundMs, SensorMs, SecondMs }; }

    explicit IssuerRig(const MqttBroker& broker, int cartridge = 5);

    manager::CardIssuer& issuer() const { return *m_issuer; }
    // Destroys the issuer, its clients staying.
    void dropIssuer() { m_issuer.reset(); }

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
};

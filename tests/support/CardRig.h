#pragma once

#include "cards/Dispenser.h"
#include "cards/RFID.h"
#include "support/SimRig.h"
#include "support/WaitUntil.h"
#include "tools/CardDevicesSim.h"

#include <QString>
#include <QStringList>

#include <memory>

// The terminal's reader and dispenser clients on the shared client, as the terminal holds them, against the
// simulated card devices of one lane ("cards"): an entry dispenser with 50 blank cards in a cartridge of 100 and a
// driver who takes nothing unless told, at test timings.
class CardRig : public SimRig
{
public:
    explicit CardRig(const MqttBroker& broker);

    CardDevicesSim& cards() const { return peer<CardDevicesSim>(); }
    SimLane& lane() const { return cards().lane(); }
    SimRfidReader& reader() const { return cards().reader(); }
    SimDispenser& simDispenser() const { return cards().dispenser(); }
    manager::RFID& rfid() const { return *m_rfid; }
    manager::Dispenser& dispenser() const { return *m_dispenser; }

    // The clients' time limits for a request; before the terminal starts. Their defaults are the lane's.
    void setRequestLimits(int readerMs, int dispenserMs);

    // The clients show what the simulated devices report.
    bool synced() const;
    // The same for any rig with the card devices and the two clients.
    static bool synced(CardDevicesSim& cards, const manager::RFID& rfid, const manager::Dispenser& dispenser);
    bool waitSynced(int timeoutMs = WaitUntilDefaultMs);
    // The devices are still: no card moving, and everything the devices said has reached the clients (a fence). The
    // clients need not show what the devices are, when a fault keeps a report back.
    bool quiet(int timeoutMs = WaitUntilDefaultMs);

    // A new card put into a place ("cartridge", "reader", "mouth", "box", "hand") by the control channel's addCard,
    // blank or formatted with the template; its UID, empty (with a warning) when refused.
    QString addCard(const QString& place, const QString& templateName = {});

    QString readerCard() const { return lane().cardAt(SimLane::Reader); }
    QString mouthCard() const { return lane().cardAt(SimLane::Mouth); }
    QString cartridgeHead() const { return lane().cardAt(SimLane::Cartridge); }
    int boxCount() const { return lane().count(SimLane::Box); }
    int cartridgeCount() const { return lane().count(SimLane::Cartridge); }

    // The methods of the requests a service received, from index from on.
    static QStringList methods(const SimService& service, int from = 0);

protected:
    void makeClients(manager::MqttClient& mqtt) override;
    void dropClients() override;
    // Both clients show what the devices report.
    bool settled(int connects) override;

private:
    int m_readerMs = manager::RFID::DefaultRequestTimeout;
    int m_dispenserMs = manager::Dispenser::DefaultRequestTimeout;
    std::unique_ptr<manager::RFID> m_rfid;
    std::unique_ptr<manager::Dispenser> m_dispenser;
};

/*
 * Wires the terminal's RFID and dispenser clients to the simulated card devices. The constructor
 * sets the lane's cartridge, capacity and driver. makeClients gives the clients the stored request
 * limits. synced compares what each client reports with the simulated devices. quiet, addCard and
 * methods drive the simulation and read back what it received.
 */
#include "support/CardRig.h"

#include "cards/Card.h"
#include "cards/Tag.h"
#include "support/WaitUntil.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>

CardRig::CardRig(const MqttBroker& broker)
    : SimRig(broker, { QStringLiteral("cards") })
{
    set(QStringLiteral("cartridge"), QStringLiteral("50"));
    set(QStringLiteral("capacity"), QStringLiteral("100"));
    set(QStringLiteral("driver"), QStringLiteral("never"));
    // The clients' signals name the card pointers by these typedefs; a test's signal spy looks them up by name.
    qRegisterMetaType<Tag::Ptr>("Tag::Ptr");
    qRegisterMetaType<Card::Ptr>("Card::Ptr");
}

void CardRig::setRequestLimits(int readerMs, int dispenserMs)
{
    m_readerMs = readerMs;
    m_dispenserMs = dispenserMs;
    // The clients exist only between makeClients and dropClients. Otherwise the limits are only
    // stored, and makeClients applies them.
    if (m_rfid)
        m_rfid->setRequestTimeout(readerMs);
    if (m_dispenser)
        m_dispenser->setRequestTimeout(dispenserMs);
}

void CardRig::makeClients(manager::MqttClient& mqtt)
{
    m_rfid = std::make_unique<manager::RFID>(mqtt, base(QStringLiteral("rfid")));
    m_rfid->setRequestTimeout(m_readerMs);
    m_dispenser = std::make_unique<manager::Dispenser>(mqtt, base(QStringLiteral("dispenser")));
    m_dispenser->setRequestTimeout(m_dispenserMs);
}

void CardRig::dropClients()
{
    m_rfid.reset();
    m_dispenser.reset();
}

bool CardRig::settled(int)
{
    // A simulation run elsewhere (lane-sim as a process) is waited for by the test.
    return !hasSim() || waitSynced();
}

bool CardRig::synced() const
{
    return synced(cards(), *m_rfid, *m_dispenser);
}

bool CardRig::synced(CardDevicesSim& cards, const manager::RFID& rfid, const manager::Dispenser& dispenser)
{
    const SimDispenser& d = cards.dispenser();
    const SimRfidReader& r = cards.reader();
    // The two state enums are compared as integers. An offline reader must be shown as Error.
    const bool readerOk = r.isOnline() ? int(rfid.state()) == int(r.state()) : rfid.state() == manager::RFID::Error;
    if (!readerOk)
        return false;
    // With the dispenser offline, the client only has to show it inactive.
    if (!d.isOnline())
        return !dispenser.active();
    const SimLane& l = cards.lane();
    // A card at the lane's reader or mouth place must match the client's card-in-reader and
    // card-in-mouth flags.
    return dispenser.model() == d.model() && dispenser.active() == d.isActive() && dispenser.isJammed() == d.isJammed()
        && dispenser.isDoorOpen() == d.isDoorOpen() && dispenser.cardInRfid() == !l.cardAt(SimLane::Reader).isEmpty()
        && dispenser.cardInMouth() == !l.cardAt(SimLane::Mouth).isEmpty() && dispenser.cartridge() == d.cartridgeText();
}

bool CardRig::waitSynced(int timeoutMs)
{
    return waitUntil([this] { return synced(); }, timeoutMs);
}

bool CardRig::quiet(int timeoutMs)
{
    // The wait for a still dispenser comes first, so the fence covers the reports of its last
    // move.
    return waitUntil([this] { return !simDispenser().isBusy(); }, timeoutMs) && fence(timeoutMs);
}

QString CardRig::addCard(const QString& place, const QString& templateName)
{
    QJsonObject command { { QStringLiteral("cmd"), QStringLiteral("addCard") }, { QStringLiteral("place"), place } };
    if (!templateName.isEmpty())
        command.insert(QStringLiteral("template"), templateName);
    // The new card is the one UID that was not there before. A refused command, or no new UID,
    // gives an empty string.
    const QStringList before = lane().cardUids();
    if (!run(QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact))))
        return {};
    for (const QString& uid : lane().cardUids()) {
        if (!before.contains(uid))
            return uid;
    }
    return {};
}

QStringList CardRig::methods(const SimService& service, int from)
{
    QStringList names;
    const QList<SimService::Request> requests = service.requests();
    // A negative from starts at 0. Requests with an empty id are left out.
    for (int i = qMax(0, from); i < requests.size(); ++i) {
        if (!requests.at(i).id.isEmpty())
            names.append(requests.at(i).method);
    }
    return names;
}

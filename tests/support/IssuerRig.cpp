/*
 * Runs the card issuer against the simulated lane with long limits until a control command arms a
 * fault that only a time-out can end. From then on the short limits hold for the rest of the row,
 * and an issuer that already exists gets them too. makeClients picks the limits by m_short, so an
 * issuer rebuilt after shortening keeps the short ones.
 */
#include "support/IssuerRig.h"

#include "cards/PRAXv1Card.h"
#include "support/WaitUntil.h"

#include <QRegularExpression>

IssuerRig::IssuerRig(const MqttBroker& broker, int cartridge)
    : CardRig(broker)
{
    set(QStringLiteral("cartridge"), QString::number(cartridge));
    setRequestLimits(HeldMs, HeldMs);
}

bool IssuerRig::endsByTimeOut(const QString& commands)
{
    // Matches a command that silences or delays the next reply, an "online" command with value
    // false, an order of "none", or "undetectable"; one match anywhere in the text is enough to
    // shorten the limits.
    static const QRegularExpression timeOut(QStringLiteral(
        R"re("cmd"\s*:\s*"(noReplyNext|delayReplyNext)"|"cmd"\s*:\s*"online"[^}]*"value"\s*:\s*false|"order"\s*:\s*"none"|"undetectable")re"));
    return timeOut.match(commands).hasMatch();
}

bool IssuerRig::run(const QString& commands)
{
    if (endsByTimeOut(commands))
        shortenLimits();
    return SimRig::run(commands);
}

void IssuerRig::shortenLimits()
{
    m_short = true;
    setRequestLimits(ReaderMs, DispenserMs);
    if (m_issuer)
        m_issuer->setTiming(timing());
}

void IssuerRig::makeClients(manager::MqttClient& mqtt)
{
    CardRig::makeClients(mqtt);
    m_issuer = std::make_unique<manager::CardIssuer>(&rfid(), &dispenser());
    m_issuer->setTiming(m_short ? timing() : heldTiming());
}

void IssuerRig::dropClients()
{
    m_issuer.reset();
    CardRig::dropClients();
}

bool IssuerRig::settled(int connects)
{
    return CardRig::settled(connects)
        && waitUntil([this] { return m_issuer->state() != manager::CardIssuer::Init; }, hasSim() ? 5000 : 15000);
}

IssuerOutcome IssuerRig::settle(QDeferred<Result> operation, int timeoutMs)
{
    IssuerOutcome outcome(operation);
    waitUntil([&outcome] { return outcome.settled(); }, timeoutMs);
    return outcome;
}

Card::Ptr IssuerRig::entryPayload(int customsId)
{
    auto card = QSharedPointer<PRAXv1Card>::create();
    card->setStatus(QStringLiteral("active"));
    card->setCustomsId(customsId);
    card->addUsageLog(QStringLiteral("entry"), QStringLiteral("DEV-1"), QStringLiteral("LOC-1"));
    card->incrUsageCounter(1);
    return card;
}

// libFuzzer target for the card payload read from a card: the card document of the RFID reader service (UID, type,
// template and payload), as the reader client's card factory takes it and as it arrives on the reader's automatic read.
// Besides the sanitizers' findings it checks that only a "PRAXv1" document makes a card, that a card made holds its
// numbers in range (a customs id and a counter that take the lane's increment, records with counters of 0 or more),
// that a card written back reads as the same card with the records it carried, and that a tag is always made.
#include "FuzzSupport.h"

#include "common/Json.h"

#include "cards/PRAXv1Card.h"
#include "cards/RFID.h"
#include "cards/Tag.h"
#include "common/MqttClient.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <limits>

namespace {

void checkCard(const QSharedPointer<PRAXv1Card>& card)
{
    fuzz::check(card->isValid(), "a card made is not valid");
    fuzz::check(card->customsId() >= 0, "a negative customs id");
    fuzz::check(card->usageCounter() >= 0 && card->usageCounter() < std::numeric_limits<int>::max(),
        "a counter that does not take the lane's increment");
    const QList<PRAXv1Card::_Usage> read = card->usageLogs();
    for (const PRAXv1Card::_Usage& usage : read)
        fuzz::check(usage.usageCounter >= 0, "a record with a negative counter");

    // Written back with the records it read as new ones, the card reads as itself.
    auto copy = QSharedPointer<PRAXv1Card>::create();
    copy->setUid(card->uid());
    copy->setType(card->type());
    copy->setStatus(card->status());
    copy->setCustomsId(card->customsId());
    copy->incrUsageCounter(card->usageCounter());
    for (const PRAXv1Card::_Usage& usage : read)
        copy->addUsageLog(usage);
    const QSharedPointer<PRAXv1Card> again = PRAXv1Card::fromJson(copy->toJson());
    fuzz::check(!again.isNull(), "a card written back does not read");
    fuzz::check(again->uid() == card->uid() && again->type() == card->type() && again->name() == PRAXv1Card::Name
            && again->status() == card->status() && again->customsId() == card->customsId()
            && again->usageCounter() == card->usageCounter(),
        "a card written back reads differently");
    fuzz::check(again->usageLogs() == read, "the records written back read differently");

    const int counter = card->usageCounter();
    fuzz::check(card->incrUsageCounter(1) && card->usageCounter() == counter + 1, "the lane's increment is refused");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::begin();
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const QJsonObject document = Json::parse(bytes).object();

    const Tag::Ptr tag = Tag::fromJson(document);
    fuzz::check(!tag.isNull(), "no tag made");

    const Card::Ptr made = manager::RFID::cardFactory(document);
    if (document.value(QStringLiteral("template")).toString() != PRAXv1Card::Name)
        fuzz::check(made.isNull(), "a card made of another template");
    if (made) {
        const QSharedPointer<PRAXv1Card> card = made.dynamicCast<PRAXv1Card>();
        fuzz::check(!card.isNull(), "the card factory made another kind of card");
        checkCard(card);
    }
    const QSharedPointer<PRAXv1Card> direct = PRAXv1Card::fromJson(document);
    if (document.value(QStringLiteral("template")).toString() == PRAXv1Card::Name)
        fuzz::check(direct.isNull() == made.isNull(), "the factory and the card disagree");
    if (direct)
        checkCard(direct);

    // The same document as the reader's automatic read: the active card is the card made, or none.
    manager::MqttClient mqtt;
    manager::RFID rfid(mqtt, QStringLiteral("orvo/rfid"));
    Card::Ptr autoread;
    bool announced = false;
    QObject::connect(&rfid, &manager::RFID::cardAutoread, [&](const Card::Ptr& card) {
        autoread = card;
        announced = true;
    });
    emit mqtt.received(bytes, QByteArrayLiteral("orvo/rfid/card/autoread"));
    if (announced) {
        fuzz::check(rfid.activeCard() == autoread, "the active card is not the card read");
        fuzz::check(autoread.isNull() == made.isNull(), "the automatic read made another card");
        if (autoread)
            checkCard(autoread.dynamicCast<PRAXv1Card>());
    }
    return 0;
}

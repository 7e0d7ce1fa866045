#include "tools/CardDevicesSim.h"

#include "cards/PRAXv1Card.h"

#include <QJsonArray>

CardDevicesSim::CardDevicesSim(QObject* parent)
    : CardDevicesSim(Options(), parent)
{
}

CardDevicesSim::CardDevicesSim(const Options& options, QObject* parent)
    : QObject(parent)
    , m_reader(m_lane, options.rfidBase, options.clientIdPrefix + QStringLiteral("-rfid"))
    , m_dispenser(m_lane, options.dispenserBase, options.clientIdPrefix + QStringLiteral("-dispenser"))
{
    m_dispenser.setModel(options.model);
    m_dispenser.setCartridgeCapacity(options.cartridgeCapacity);
    m_lane.addBlankCards(options.cartridge);
    for (int i = 0; i < options.hand; ++i) {
        // A card as an entry lane hands it out: active, one passage counted.
        PRAXv1Card issued;
        issued.setStatus(QStringLiteral("active"));
        issued.setCustomsId(1);
        issued.addUsageLog(QStringLiteral("entry"), QStringLiteral("SIM-ENTRY"), QStringLiteral("SIM"));
        issued.incrUsageCounter(1);
        SimCard card = SimCard::blank(m_lane.newUid());
        card.format(PRAXv1Card::Name);
        card.write(issued.data());
        m_lane.addCard(card, SimLane::Hand);
    }
    setTiming(options.timing);

    connect(&m_lane, &SimLane::changed, this, &CardDevicesSim::changed);
    connect(&m_reader, &SimService::changed, this, &CardDevicesSim::changed);
    connect(&m_dispenser, &SimService::changed, this, &CardDevicesSim::changed);
    connect(&m_reader, &SimService::ready, this, &CardDevicesSim::onServiceReady);
    connect(&m_dispenser, &SimService::ready, this, &CardDevicesSim::onServiceReady);
}

void CardDevicesSim::start(const QString& host, quint16 port)
{
    m_reader.start(host, port);
    m_dispenser.start(host, port);
}

void CardDevicesSim::stop()
{
    m_reader.stop();
    m_dispenser.stop();
}

SimService* CardDevicesSim::service(const QString& name)
{
    if (name == m_reader.name())
        return &m_reader;
    if (name == m_dispenser.name())
        return &m_dispenser;
    return nullptr;
}

void CardDevicesSim::setTiming(const SimService::Timing& timing)
{
    m_reader.setTiming(timing);
    m_dispenser.setTiming(timing);
    emit changed();
}

void CardDevicesSim::onServiceReady()
{
    if (isReady())
        emit ready();
}

QJsonObject CardDevicesSim::snapshot() const
{
    QJsonArray cards;
    for (const QString& uid : m_lane.cardUids()) {
        QJsonObject card = m_lane.card(uid).toJson();
        card.insert(QStringLiteral("place"), SimLane::placeName(m_lane.placeOf(uid)));
        cards.append(card);
    }
    auto uidOrNull = [this](SimLane::Place place) {
        const QString uid = m_lane.cardAt(place);
        return uid.isEmpty() ? QJsonValue() : QJsonValue(uid);
    };
    const SimService::Timing timing = m_dispenser.timing();

    return {
        { QStringLiteral("cards"), cards },
        { QStringLiteral("cartridge"), QJsonArray::fromStringList(m_lane.cardsIn(SimLane::Cartridge)) },
        { QStringLiteral("reader"), uidOrNull(SimLane::Reader) },
        { QStringLiteral("mouth"), uidOrNull(SimLane::Mouth) },
        { QStringLiteral("box"), QJsonArray::fromStringList(m_lane.cardsIn(SimLane::Box)) },
        { QStringLiteral("hand"), QJsonArray::fromStringList(m_lane.cardsIn(SimLane::Hand)) },
        { QStringLiteral("dispenser"),
            QJsonObject {
                { QStringLiteral("online"), m_dispenser.isOnline() },
                { QStringLiteral("model"), m_dispenser.model() },
                { QStringLiteral("active"), m_dispenser.isActive() },
                { QStringLiteral("jammed"), m_dispenser.isJammed() },
                { QStringLiteral("doorOpen"), m_dispenser.isDoorOpen() },
                { QStringLiteral("boxFull"), m_dispenser.isBoxFull() },
                { QStringLiteral("acceptEnabled"), m_dispenser.isAcceptEnabled() },
                { QStringLiteral("cartridge"), m_dispenser.cartridgeText() },
                { QStringLiteral("cartridgePercent"), m_dispenser.cartridgePercent() },
            } },
        { QStringLiteral("rfid"),
            QJsonObject {
                { QStringLiteral("online"), m_reader.isOnline() },
                { QStringLiteral("state"), SimRfidReader::stateName(m_reader.state()) },
                { QStringLiteral("error"), m_reader.error() },
                { QStringLiteral("enabled"), m_reader.isEnabled() },
                { QStringLiteral("autoread"), m_reader.autoread() },
                { QStringLiteral("foundBeforeReply"), m_reader.foundBeforeReply() },
            } },
        { QStringLiteral("driver"),
            QJsonObject {
                { QStringLiteral("policy"), SimDispenser::driverPolicyName(m_dispenser.driverPolicy()) },
                { QStringLiteral("ms"), m_dispenser.driverDelayMs() },
            } },
        { QStringLiteral("timing"),
            QJsonObject {
                { QStringLiteral("moveMs"), timing.moveMs },
                { QStringLiteral("findDelayMs"), timing.findDelayMs },
                { QStringLiteral("sensorMs"), timing.sensorMs },
            } },
    };
}

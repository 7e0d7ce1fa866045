/*
 * Simulates the card devices of one lane: an RFID reader and a card dispenser that share one
 * SimLane, which knows the place of each card. The constructor builds both services over that
 * lane, seeds the cartridge and the driver's hand, forwards every change signal as this peer's
 * changed(), and emits ready() once isReady() holds. type() describes the peer. fromSettings turns
 * the command-line options into Options, and the command groups register handlers that read
 * SimArgs. Each handler returns an empty string on success or when the arguments already failed,
 * and otherwise an error text. start(), stop() and setTiming() act on both services, and
 * snapshot() gathers the lane and the services into one JSON object.
 */
#include "tools/CardDevicesSim.h"

#include "cards/PRAXv1Card.h"

#include <QJsonArray>

#include <map>

namespace {

// Turns a device call's boolean result into a handler result. Success gives an empty string and
// refusal gives the error: a failed takeCard() returns "No card in the mouth".
QString refusedUnless(bool ok, const QString& error)
{
    return ok ? QString() : error;
}

// A command of one true-or-false "value".
std::function<QString(CardDevicesSim&, SimArgs&)> setFlag(std::function<void(CardDevicesSim&, bool)> set)
{
    // The setter runs only when "value" was read without failing the arguments. The empty string
    // returned defers any error to what args recorded.
    return [set](CardDevicesSim& sim, SimArgs& args) {
        const bool value = args.flag(QStringLiteral("value"));
        if (args.ok())
            set(sim, value);
        return QString();
    };
}

// The card defects named in the command's "faults".
std::optional<SimCard::Faults> cardFaults(SimArgs& args)
{
    // ORs together the faults named. The first unknown name fails the arguments and stops. Any
    // failure gives nullopt, so callers check args.ok() before dereferencing the result.
    SimCard::Faults faults;
    for (const QString& name : args.texts(QStringLiteral("faults"))) {
        bool known = false;
        faults |= SimCard::faultFromName(name, &known);
        if (!known) {
            args.fail(QStringLiteral("Unknown card fault: ") + name);
            return std::nullopt;
        }
    }
    if (!args.ok())
        return std::nullopt;
    return faults;
}

// A described card ("card") wins over a UID. An error from fromJson is returned as the command's
// error. Without either, the UID of the card in the Hand place is used.
QString insert(CardDevicesSim& sim, SimArgs& args)
{
    if (args.has(QStringLiteral("card"))) {
        const QJsonObject json = args.object(QStringLiteral("card"));
        if (!args.ok())
            return {};
        QString error;
        const SimCard card = SimCard::fromJson(json, &error);
        return error.isEmpty() ? sim.dispenser().insertCard(card) : error;
    }
    // Read as optional, matching the "uid?" of the command's signature.
    QString uid = args.text(QStringLiteral("uid"), false);
    if (!args.ok())
        return {};
    if (uid.isEmpty())
        uid = sim.lane().cardAt(SimLane::Hand);
    if (uid.isEmpty())
        return QStringLiteral("The driver holds no card");
    return sim.dispenser().insertCard(uid);
}

// The place is read first but checked only after the card is built. This way a card description
// error is reported before an unknown place.
QString addCard(CardDevicesSim& sim, SimArgs& args)
{
    SimLane& lane = sim.lane();
    const QString placeName = args.text(QStringLiteral("place"));
    SimCard card;
    if (args.has(QStringLiteral("card"))) {
        const QJsonObject json = args.object(QStringLiteral("card"));
        if (!args.ok())
            return {};
        QString error;
        card = SimCard::fromJson(json, &error);
        if (!error.isEmpty())
            return error;
    } else {
        // A card nobody named: a fresh UID, blank unless a template formats it.
        const QString templateName = args.text(QStringLiteral("template"), false);
        const std::optional<SimCard::Faults> faults = cardFaults(args);
        if (!args.ok())
            return {};
        // Takes a new UID from the lane and formats the card only when a template was named. For
        // example, {"place":"reader","faults":["unreadable"]} gives a blank card with the
        // unreadable fault.
        card = SimCard::blank(lane.newUid());
        if (!templateName.isEmpty())
            card.format(templateName);
        card.faults = *faults;
    }
    // Catches a missing "place", whose failure was recorded when it was read at the top.
    if (!args.ok())
        return {};
    const SimLane::Place place = SimLane::placeFromName(placeName);
    if (place == SimLane::Nowhere)
        return QStringLiteral("Unknown place: ") + placeName;
    // The lane may refuse the card for that place. The error then names both the UID and the place
    // given.
    return refusedUnless(
        lane.addCard(card, place), QStringLiteral("Card %1 cannot go into the %2").arg(card.uid, placeName));
}

// The place is used only when no "uid" is given. With both, the UID wins. With neither, reading
// "uid" fails the arguments. The new faults replace the card's old ones.
QString setCardFaults(CardDevicesSim& sim, SimArgs& args)
{
    SimLane& lane = sim.lane();
    QString uid;
    if (!args.has(QStringLiteral("uid")) && args.has(QStringLiteral("place"))) {
        const QString placeName = args.text(QStringLiteral("place"));
        if (!args.ok())
            return {};
        const SimLane::Place place = SimLane::placeFromName(placeName);
        if (place == SimLane::Nowhere)
            return QStringLiteral("Unknown place: ") + placeName;
        uid = lane.cardAt(place);
        if (uid.isEmpty())
            return QStringLiteral("No card in the ") + placeName;
    } else {
        uid = args.text(QStringLiteral("uid"));
        if (!args.ok())
            return {};
        if (!lane.hasCard(uid))
            return QStringLiteral("Unknown card: ") + uid;
    }
    const std::optional<SimCard::Faults> faults = cardFaults(args);
    if (!args.ok())
        return {};
    lane.setCardFaults(uid, *faults);
    return {};
}

QString statusOrder(CardDevicesSim& sim, SimArgs& args)
{
    const QString method = args.text(QStringLiteral("method"));
    const QString name = args.text(QStringLiteral("order"));
    // ms is -1 when the command gives none.
    const int ms = args.number(QStringLiteral("ms"), -1);
    if (!args.ok())
        return {};
    const std::map<QString, SimDispenser::StatusOrder> orders {
        { QStringLiteral("before"), SimDispenser::StatusOrder::BeforeReply },
        { QStringLiteral("after"), SimDispenser::StatusOrder::AfterReply },
        { QStringLiteral("none"), SimDispenser::StatusOrder::None },
    };
    // Only "before", "after" and "none" are accepted. The dispenser refuses methods that are not
    // card movements.
    const auto order = orders.find(name);
    if (order == orders.end())
        return QStringLiteral("Unknown status order: ") + name;
    return refusedUnless(
        sim.dispenser().setStatusOrder(method, order->second, ms), QStringLiteral("Not a card movement: ") + method);
}

} // namespace

// Delegates with default Options and an empty sequence.
CardDevicesSim::CardDevicesSim(QObject* parent)
    : CardDevicesSim(Options(), {}, parent)
{
}

CardDevicesSim::CardDevicesSim(const Options& options, Sequence sequence, QObject* parent)
    : SimPeer(QStringLiteral("cards"), parent)
    , m_reader(m_lane, options.rfidBase, options.clientIdPrefix + QStringLiteral("-rfid"))
    , m_dispenser(m_lane, options.dispenserBase, options.clientIdPrefix + QStringLiteral("-dispenser"))
{
    // Passes the sequence to the lane before any card is added below.
    m_lane.setSequence(std::move(sequence));
    // Model and capacity are set before the blank cards go into the cartridge.
    m_dispenser.setModel(options.model);
    m_dispenser.setCartridgeCapacity(options.cartridgeCapacity);
    m_lane.addBlankCards(options.cartridge);
    // Each card for the hand is built as an issued PRAXv1 card and written onto a freshly
    // formatted blank card with a new UID. With --hand 3 the driver starts with three such cards.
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
    // Also emits changed(), but nothing is connected yet, so this emission and the lane changes
    // made while seeding are not forwarded.
    setTiming(options.timing);
    m_dispenser.setDriverPolicy(options.driver, options.driverMs);

    connect(&m_lane, &SimLane::changed, this, &CardDevicesSim::changed);
    connect(&m_reader, &SimService::changed, this, &CardDevicesSim::changed);
    connect(&m_dispenser, &SimService::changed, this, &CardDevicesSim::changed);
    // Either service becoming ready triggers the check. ready() goes out only when isReady() is
    // true.
    connect(&m_reader, &SimService::ready, this, &CardDevicesSim::onServiceReady);
    connect(&m_dispenser, &SimService::ready, this, &CardDevicesSim::onServiceReady);
}

namespace {

// The peer of the settings given on the command line, or null after a refusal.
std::unique_ptr<SimPeer> fromSettings(SimSettings& settings)
{
    // A refusal does not stop the parsing, so every option is still read. A null peer is returned
    // only after all of them, if any refusal left an error.
    CardDevicesSim::Options options;
    options.model = settings.value(QStringLiteral("model"));
    if (options.model != SimDispenser::EntryModel && options.model != SimDispenser::ExitModel)
        settings.refuse(
            QStringLiteral("--model must be %1 or %2").arg(SimDispenser::EntryModel, SimDispenser::ExitModel));
    // The exit model starts with an empty cartridge and three cards in the hand. The entry model
    // starts with 50 blank cards and an empty hand.
    const bool exitLane = options.model == SimDispenser::ExitModel;
    options.cartridge = settings.number(QStringLiteral("cartridge"), exitLane ? 0 : 50, 0);
    options.cartridgeCapacity = settings.number(QStringLiteral("capacity"), 100, 1);
    options.hand = settings.number(QStringLiteral("hand"), exitLane ? 3 : 0, 0);
    options.rfidBase = settings.value(QStringLiteral("rfid-base"));
    options.dispenserBase = settings.value(QStringLiteral("dispenser-base"));
    options.clientIdPrefix = settings.clientIdPrefix();
    // Starts from the fast or human preset, and each timing option replaces only its own field.
    SimService::Timing timing = settings.fast() ? SimService::Timing::fast() : SimService::Timing::human();
    timing.moveMs = settings.number(QStringLiteral("move-ms"), timing.moveMs, 0);
    timing.findDelayMs = settings.number(QStringLiteral("find-ms"), timing.findDelayMs, 0);
    timing.sensorMs = settings.number(QStringLiteral("sensor-ms"), timing.sensorMs, 0);
    options.timing = timing;
    const auto policy = SimDispenser::driverPolicyFromName(settings.value(QStringLiteral("driver")));
    if (!policy)
        settings.refuse(QStringLiteral("--driver must be never, instantly or after"));
    // Never is used only to fill Options when the name was refused. No peer is built in that case.
    options.driver = policy.value_or(SimDispenser::DriverPolicy::Never);
    options.driverMs = settings.number(QStringLiteral("driver-ms"), 3000, 0);
    if (!settings.error().isEmpty())
        return nullptr;
    return std::make_unique<CardDevicesSim>(options, settings.sequence());
}

// The driver.
void driverCommands(SimPeerType& type)
{
    // Each command() and example() returns the type, so a whole group is registered in one chain.
    type.command<CardDevicesSim>(QStringLiteral("insert"), QStringLiteral("{uid?, card?}"),
            QStringLiteral("The driver inserts the card with that UID from the hand, the card described (put into the "
                           "hand first), or else the card last put into the hand."),
            insert)
        .example(QStringLiteral(R"({"cmd":"insert"})"), QStringLiteral("driver inserts a card"))
        .command<CardDevicesSim>(QStringLiteral("take"), {}, QStringLiteral("The driver takes the card in the mouth."),
            [](CardDevicesSim& sim, SimArgs&) {
                return refusedUnless(sim.dispenser().takeCard(), QStringLiteral("No card in the mouth"));
            })
        .example(QStringLiteral(R"({"cmd":"take"})"), QStringLiteral("driver takes the card"))
        .command<CardDevicesSim>(QStringLiteral("driver"), QStringLiteral("{policy, ms?}"),
            QStringLiteral("After an eject the driver takes the card \"never\", \"instantly\" or \"after\" ms."),
            [](CardDevicesSim& sim, SimArgs& args) -> QString {
                const QString name = args.text(QStringLiteral("policy"));
                // The delay defaults to 0 when "ms" is not given.
                const int ms = args.number(QStringLiteral("ms"), 0);
                if (!args.ok())
                    return {};
                const auto policy = SimDispenser::driverPolicyFromName(name);
                if (!policy)
                    return QStringLiteral("Unknown driver policy: ") + name;
                sim.dispenser().setDriverPolicy(*policy, ms);
                return {};
            });
}

// The dispenser's condition, as the technician finds it.
void conditionCommands(SimPeerType& type)
{
    // The refusal codes in these help texts describe how the dispenser answers while the condition
    // holds.
    type.command<CardDevicesSim>(QStringLiteral("active"), QStringLiteral("{value}"),
            QStringLiteral("The dispenser is active or not (every movement refused with code 1)."),
            setFlag([](CardDevicesSim& sim, bool value) { sim.dispenser().setActive(value); }))
        .command<CardDevicesSim>(QStringLiteral("jam"), QStringLiteral("{value}"),
            QStringLiteral("The card path jams (movements refused with code 3) or is cleared by maintenance."),
            setFlag([](CardDevicesSim& sim, bool value) { sim.dispenser().setJammed(value); }))
        .example(QStringLiteral(R"({"cmd":"jam","value":true})"), QStringLiteral("card path jams"))
        .command<CardDevicesSim>(QStringLiteral("door"), QStringLiteral("{value}"),
            QStringLiteral("The cartridge door opens (movements refused with code 2) or closes."),
            setFlag([](CardDevicesSim& sim, bool value) { sim.dispenser().setDoorOpen(value); }))
        .example(QStringLiteral(R"({"cmd":"door","value":true})"), QStringLiteral("cartridge door opens"))
        .command<CardDevicesSim>(QStringLiteral("boxFull"), QStringLiteral("{value}"),
            QStringLiteral("The storage box is full (a dispose refused with code 9) or emptied."),
            setFlag([](CardDevicesSim& sim, bool value) { sim.dispenser().setBoxFull(value); }))
        .command<CardDevicesSim>(QStringLiteral("cartridge"), QStringLiteral("{count}"),
            QStringLiteral("Refills or empties the cartridge to count blank cards."),
            [](CardDevicesSim& sim, SimArgs& args) {
                const int count = args.number(QStringLiteral("count"), 0, true);
                if (args.ok())
                    sim.dispenser().setCartridge(count);
                return QString();
            })
        .example(QStringLiteral(R"({"cmd":"cartridge","count":0})"), QStringLiteral("cartridge runs empty"))
        .command<CardDevicesSim>(QStringLiteral("cartridgeText"), QStringLiteral("{text}"),
            QStringLiteral("A fixed cartridge text in the status (\"\" for the level's)."),
            [](CardDevicesSim& sim, SimArgs& args) {
                const QString text = args.text(QStringLiteral("text"));
                if (args.ok())
                    sim.dispenser().setCartridgeText(text);
                return QString();
            })
        .command<CardDevicesSim>(QStringLiteral("model"), QStringLiteral("{model}"),
            QStringLiteral("The dispenser reports the model ELR19093 (entry) or ELG0909 (exit, no cartridge)."),
            [](CardDevicesSim& sim, SimArgs& args) -> QString {
                const QString model = args.text(QStringLiteral("model"));
                if (!args.ok())
                    return {};
                // Only the two model constants are accepted, the same check fromSettings applies
                // to --model.
                if (model != SimDispenser::EntryModel && model != SimDispenser::ExitModel)
                    return QStringLiteral("The model must be %1 or %2")
                        .arg(SimDispenser::EntryModel, SimDispenser::ExitModel);
                sim.dispenser().setModel(model);
                return {};
            });
}

// The reader.
void readerCommands(SimPeerType& type)
{
    type.command<CardDevicesSim>(QStringLiteral("readerState"), QStringLiteral("{state, error?}"),
            QStringLiteral("The reader is put into \"Idle\", \"Updating\" or \"Error\" (with the status's error "
                           "text); its field goes off."),
            [](CardDevicesSim& sim, SimArgs& args) -> QString {
                const QString name = args.text(QStringLiteral("state"));
                const QString error = args.text(QStringLiteral("error"), false);
                if (!args.ok())
                    return {};
                // An unknown state name and a state the reader refuses give the same error.
                const auto state = SimRfidReader::stateFromName(name);
                return refusedUnless(state && sim.reader().setReaderState(*state, error),
                    QStringLiteral("The reader can be put only into Idle, Updating or Error"));
            })
        .example(QStringLiteral(R"({"cmd":"readerState","state":"Updating"})"),
            QStringLiteral("reader updates its firmware"))
        .command<CardDevicesSim>(QStringLiteral("foundBeforeReply"), QStringLiteral("{value}"),
            QStringLiteral("On \"/enable\" the reader reports a card in its field before its answer."),
            setFlag([](CardDevicesSim& sim, bool value) { sim.reader().setFoundBeforeReply(value); }))
        .command<CardDevicesSim>(QStringLiteral("staleCard"), QStringLiteral("{value}"),
            QStringLiteral("The reader misses a card leaving its position: it keeps reporting it found and acts on it "
                           "as if in its field, until another card arrives there."),
            setFlag([](CardDevicesSim& sim, bool value) { sim.reader().setStaleCard(value); }));
}

// The cards.
void cardCommands(SimPeerType& type)
{
    type.command<CardDevicesSim>(QStringLiteral("addCard"), QStringLiteral("{place, card?, template?, faults?}"),
            QStringLiteral("A card put straight into a place (\"cartridge\", \"reader\", \"mouth\", \"box\", "
                           "\"hand\"): the card described, or a new one with a fresh UID, blank or formatted with "
                           "the template, with the faults."),
            addCard)
        .example(QStringLiteral(R"({"cmd":"addCard","place":"reader","faults":["unreadable"]})"),
            QStringLiteral("an unreadable card at the reader"))
        .command<CardDevicesSim>(QStringLiteral("cardFaults"), QStringLiteral("{uid | place, faults}"),
            QStringLiteral("Replaces the faults of the card with that UID, or of the card in that place: "
                           "\"unreadable\", \"writeFails\", \"writeCorrupts\", \"undetectable\"."),
            setCardFaults);
}

// How the dispenser answers its next requests.
void answerCommands(SimPeerType& type)
{
    type.command<CardDevicesSim>(QStringLiteral("jamNext"), QStringLiteral("{method}"),
            QStringLiteral("The next request of a card movement (\"/issue\", \"/accept\", \"/eject\", "
                           "\"/dispose\") jams the card path instead of moving."),
            [](CardDevicesSim& sim, SimArgs& args) -> QString {
                const QString method = args.text(QStringLiteral("method"));
                if (!args.ok())
                    return {};
                // The dispenser decides which methods count as card movements, and any other
                // method is refused.
                return refusedUnless(sim.dispenser().jamNext(method), QStringLiteral("Not a card movement: ") + method);
            })
        .command<CardDevicesSim>(QStringLiteral("statusOrder"), QStringLiteral("{method, order, ms?}"),
            QStringLiteral("When the status that shows a movement goes out: \"before\" the answer, \"after\" it "
                           "(by ms, default the sensor time) or \"none\"."),
            statusOrder)
        .command<CardDevicesSim>(QStringLiteral("disposedOrder"), QStringLiteral("{order}"),
            QStringLiteral("\"/card/disposed\" goes out \"before\" or \"after\" the answer, or is lost (\"none\")."),
            [](CardDevicesSim& sim, SimArgs& args) -> QString {
                const QString name = args.text(QStringLiteral("order"));
                if (!args.ok())
                    return {};
                // Uses EventOrder rather than StatusOrder, so the names are matched here instead
                // of through statusOrder's map.
                if (name == QLatin1String("before"))
                    sim.dispenser().setDisposedOrder(SimDispenser::EventOrder::BeforeReply);
                else if (name == QLatin1String("after"))
                    sim.dispenser().setDisposedOrder(SimDispenser::EventOrder::AfterReply);
                else if (name == QLatin1String("none"))
                    sim.dispenser().setDisposedOrder(SimDispenser::EventOrder::None);
                else
                    return QStringLiteral("Unknown event order: ") + name;
                return {};
            })
        .command<CardDevicesSim>(QStringLiteral("removedEventFirst"), QStringLiteral("{value}"),
            QStringLiteral("\"/card/removed\" goes out before the status that shows the mouth empty, or after it."),
            setFlag([](CardDevicesSim& sim, bool value) { sim.dispenser().setRemovedEventFirst(value); }))
        .command<CardDevicesSim>(QStringLiteral("timing"), QStringLiteral("{moveMs?, findDelayMs?, sensorMs?}"),
            QStringLiteral("Movement, detection and sensor times."), [](CardDevicesSim& sim, SimArgs& args) {
                // Starts from the dispenser's current timing, so fields the command leaves out
                // keep their values. setTiming() then applies the result to both services.
                SimService::Timing timing = sim.dispenser().timing();
                timing.moveMs = args.number(QStringLiteral("moveMs"), timing.moveMs);
                timing.findDelayMs = args.number(QStringLiteral("findDelayMs"), timing.findDelayMs);
                timing.sensorMs = args.number(QStringLiteral("sensorMs"), timing.sensorMs);
                if (args.ok())
                    sim.setTiming(timing);
                return QString();
            });
}

} // namespace

// Ties the peer's name, description and factory together. Options are declared with their help
// text and, for some, a default as the last argument.
SimPeerType CardDevicesSim::type()
{
    SimPeerType type(QStringLiteral("cards"),
        QStringLiteral("card devices: RFID reader and card dispenser of one lane, with its cards in the cartridge, at "
                       "the reader, in the mouth, in the storage box or in the driver's hand"),
        fromSettings);
    type.absent(QStringLiteral("The card devices are not simulated"))
        .option(QStringLiteral("model"),
            QStringLiteral("Dispenser model: ELR19093 (entry lane, issues cards) or ELG0909 (exit lane, takes them "
                           "back); default ELR19093."),
            QStringLiteral("model"), SimDispenser::EntryModel)
        .option(QStringLiteral("cartridge"),
            QStringLiteral("Blank cards in the cartridge at start (default 50; 0 for the exit model)."),
            QStringLiteral("count"))
        .option(QStringLiteral("capacity"),
            QStringLiteral("Cards a full cartridge holds, for its level (default 100)."), QStringLiteral("count"),
            QStringLiteral("100"))
        .option(QStringLiteral("hand"),
            QStringLiteral("Issued cards the driver holds at start (default 0; 3 for the exit model)."),
            QStringLiteral("count"))
        .option(QStringLiteral("rfid-base"), QStringLiteral("Base topic of the reader service (default orvo/rfid)."),
            QStringLiteral("topic"), QStringLiteral("orvo/rfid"))
        .option(QStringLiteral("dispenser-base"),
            QStringLiteral("Base topic of the dispenser service (default orvo/dispenser)."), QStringLiteral("topic"),
            QStringLiteral("orvo/dispenser"))
        .option(QStringLiteral("move-ms"), QStringLiteral("Time of one card movement (default 1200, 30 with --fast)."),
            QStringLiteral("ms"))
        .option(QStringLiteral("find-ms"),
            QStringLiteral("Time until the reader reports a card in its field (default 150, 20 with --fast)."),
            QStringLiteral("ms"))
        .option(QStringLiteral("sensor-ms"),
            QStringLiteral("Time by which a sensor report follows an answer (default 300, 20 with --fast)."),
            QStringLiteral("ms"))
        .option(QStringLiteral("driver"),
            QStringLiteral("What the driver does with an ejected card: never, instantly or after (default after)."),
            QStringLiteral("policy"), QStringLiteral("after"))
        .option(QStringLiteral("driver-ms"), QStringLiteral("Delay of the driver's \"after\" (default 3000)."),
            QStringLiteral("ms"), QStringLiteral("3000"));

    // Registers the command groups in this order.
    driverCommands(type);
    conditionCommands(type);
    readerCommands(type);
    cardCommands(type);
    answerCommands(type);
    type.failures(QStringLiteral(
        "a jammed card path (jam, or jamNext for the next movement), the cartridge door open (door), an empty "
        "cartridge (cartridge 0), a full storage box (boxFull), the dispenser not active (active), the reader updating "
        "or in error (readerState), cards that cannot be read, written or detected (cardFaults, addCard), the status "
        "of a movement late or missing (statusOrder), the disposed event after the answer or lost (disposedOrder), a "
        "card "
        "reported before the enable answer (foundBeforeReply), a card the reader still reports after it left "
        "(staleCard), a driver who never takes the card (driver), and those "
        "of every endpoint."));
    return type;
}

void CardDevicesSim::start(const QString& host, quint16 port)
{
    // Both services connect to the same broker.
    m_reader.start(host, port);
    m_dispenser.start(host, port);
}

void CardDevicesSim::stop()
{
    m_reader.stop();
    m_dispenser.stop();
}

// Looks up the two services by their own names and returns null for any other name.
SimService* CardDevicesSim::service(const QString& name)
{
    if (name == m_reader.name())
        return &m_reader;
    if (name == m_dispenser.name())
        return &m_dispenser;
    return nullptr;
}

// Both services get the same timing, which is why snapshot() reads it from the dispenser alone.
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
    // Lists each card the lane knows, with its JSON and the name of its place.
    for (const QString& uid : m_lane.cardUids()) {
        QJsonObject card = m_lane.card(uid).toJson();
        card.insert(QStringLiteral("place"), SimLane::placeName(m_lane.placeOf(uid)));
        cards.append(card);
    }
    // The reader and the mouth are reported as one UID, or null when empty. The cartridge, box and
    // hand are reported as lists of UIDs.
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
        { QStringLiteral("invariantViolations"), QJsonArray::fromStringList(m_lane.invariantViolations()) },
        { QStringLiteral("dispenser"), m_dispenser.snapshot() },
        { QStringLiteral("rfid"), m_reader.snapshot() },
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

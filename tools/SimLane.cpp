/*
 * Keeps every card of a simulated lane in a map keyed by UID, and separately keeps which place
 * holds it: lists for the cartridge, box and hand, and single strings for the reader and mouth.
 * Every change of place goes through take and put. It is then appended to the move log with a
 * number from nextSeq and followed by cardMoved and then changed. placeOf finds a card's place by
 * searching those holders instead of storing it, and invariantViolations cross-checks the holders
 * against the map. Content changes go through updateCard, which emits cardChanged instead.
 */
#include "tools/SimLane.h"

namespace {

struct PlaceName
{
    SimLane::Place place;
    const char* name;
};

// Nowhere has no entry, so placeName gives an empty string for it, and placeFromName gives Nowhere
// for any unknown name, the empty one included.
constexpr PlaceName PlaceNames[] = {
    { SimLane::Cartridge, "cartridge" },
    { SimLane::Reader, "reader" },
    { SimLane::Mouth, "mouth" },
    { SimLane::Box, "box" },
    { SimLane::Hand, "hand" },
};

} // namespace

SimLane::SimLane(QObject* parent)
    : QObject(parent)
{
    // Registering the enum lets cardMoved carry a Place through queued connections and QVariant.
    qRegisterMetaType<SimLane::Place>("SimLane::Place");
}

QString SimLane::placeName(Place place)
{
    for (const PlaceName& entry : PlaceNames) {
        if (entry.place == place)
            return QString::fromLatin1(entry.name);
    }
    return {};
}

SimLane::Place SimLane::placeFromName(const QString& name)
{
    for (const PlaceName& entry : PlaceNames) {
        if (name == QLatin1String(entry.name))
            return entry.place;
    }
    return Nowhere;
}

bool SimLane::addCard(const SimCard& card, Place place)
{
    if (card.uid.isEmpty() || m_cards.contains(card.uid) || place == Nowhere)
        return false;
    // Both occupancy checks come before anything changes, so a refused card leaves the map, the
    // places and the move log untouched.
    if ((place == Reader && !m_reader.isEmpty()) || (place == Mouth && !m_mouth.isEmpty()))
        return false;
    m_cards.insert(card.uid, card);
    put(card.uid, place);
    // A new card is logged as a move from Nowhere.
    m_moves.append({ nextSeq(), card.uid, Nowhere, place });
    emit cardMoved(card.uid, Nowhere, place);
    emit changed();
    return true;
}

QStringList SimLane::addBlankCards(int count)
{
    QStringList uids;
    for (int i = 0; i < count; ++i) {
        const QString uid = newUid();
        // The cartridge is a queue, so addCard cannot refuse here for occupancy, and newUid never
        // returns a UID the lane already has.
        addCard(SimCard::blank(uid), Cartridge);
        uids.append(uid);
    }
    return uids;
}

bool SimLane::removeCard(const QString& uid)
{
    // The place is looked up while the card is still in the map; the logged move goes from it to
    // Nowhere.
    const Place from = placeOf(uid);
    if (!m_cards.contains(uid))
        return false;
    take(uid, from);
    m_cards.remove(uid);
    m_moves.append({ nextSeq(), uid, from, Nowhere });
    emit cardMoved(uid, from, Nowhere);
    emit changed();
    return true;
}

QString SimLane::newUid()
{
    QString uid;
    // The counter keeps rising across calls, and the loop skips any value already taken by a card
    // added with its own UID; the first call gives "04000000000001".
    do {
        // 7-byte UIDs as MIFARE cards carry them, manufacturer byte 04 first.
        uid = QStringLiteral("04") + QString::number(++m_uidCounter, 16).toUpper().rightJustified(12, QLatin1Char('0'));
    } while (m_cards.contains(uid));
    return uid;
}

bool SimLane::updateCard(const SimCard& card)
{
    auto it = m_cards.find(card.uid);
    if (it == m_cards.end())
        return false;
    // An identical card returns true without signals, so listeners hear only of real changes.
    if (*it == card)
        return true;
    *it = card;
    emit cardChanged(card.uid);
    emit changed();
    return true;
}

bool SimLane::setCardFaults(const QString& uid, SimCard::Faults faults)
{
    if (!m_cards.contains(uid))
        return false;
    // The card is copied, altered and passed through updateCard, so faults equal to the current
    // ones emit nothing.
    SimCard card = m_cards.value(uid);
    card.faults = faults;
    return updateCard(card);
}

SimLane::Place SimLane::placeOf(const QString& uid) const
{
    if (uid.isEmpty())
        return Nowhere;
    if (m_reader == uid)
        return Reader;
    if (m_mouth == uid)
        return Mouth;
    if (m_cartridge.contains(uid))
        return Cartridge;
    if (m_box.contains(uid))
        return Box;
    if (m_hand.contains(uid))
        return Hand;
    return Nowhere;
}

QStringList SimLane::cardsIn(Place place) const
{
    switch (place) {
    case Cartridge:
        return m_cartridge;
    case Reader:
        return m_reader.isEmpty() ? QStringList() : QStringList { m_reader };
    case Mouth:
        return m_mouth.isEmpty() ? QStringList() : QStringList { m_mouth };
    case Box:
        return m_box;
    case Hand:
        return m_hand;
    case Nowhere:
        break;
    }
    return {};
}

QString SimLane::cardAt(Place place) const
{
    switch (place) {
    case Cartridge:
        return m_cartridge.value(0);
    case Reader:
        return m_reader;
    case Mouth:
        return m_mouth;
    case Box:
        return m_box.isEmpty() ? QString() : m_box.last();
    case Hand:
        return m_hand.isEmpty() ? QString() : m_hand.last();
    case Nowhere:
        break;
    }
    return {};
}

bool SimLane::move(const QString& uid, Place to)
{
    if (!m_cards.contains(uid) || to == Nowhere)
        return false;
    const Place from = placeOf(uid);
    // Moving a card to where it already is succeeds but logs nothing and emits nothing.
    if (from == to)
        return true;
    if ((to == Reader && !m_reader.isEmpty()) || (to == Mouth && !m_mouth.isEmpty()))
        return false;
    // take runs before put, so the card is never in two holders at once.
    take(uid, from);
    put(uid, to);
    m_moves.append({ nextSeq(), uid, from, to });
    emit cardMoved(uid, from, to);
    emit changed();
    return true;
}

QStringList SimLane::invariantViolations() const
{
    QStringList violations;
    QMap<QString, int> seen;
    const Place places[] = { Cartridge, Reader, Mouth, Box, Hand };
    for (Place place : places) {
        // Counts how often each UID appears across the five places; a count of 0 or above 1 for a
        // known card breaks the one-place rule.
        for (const QString& uid : cardsIn(place)) {
            seen[uid] += 1;
            if (!m_cards.contains(uid))
                violations.append(QStringLiteral("Unknown card %1 in the %2").arg(uid, placeName(place)));
        }
    }
    for (auto it = m_cards.cbegin(); it != m_cards.cend(); ++it) {
        const int times = seen.value(it.key());
        if (times == 0)
            violations.append(QStringLiteral("Card %1 is nowhere").arg(it.key()));
        else if (times > 1)
            violations.append(QStringLiteral("Card %1 is in %2 places").arg(it.key()).arg(times));
    }
    return violations;
}

// Only the list-shaped places have a queue; Reader, Mouth and Nowhere give null, which take and
// put either handle first or skip.
QStringList* SimLane::queueOf(Place place)
{
    switch (place) {
    case Cartridge:
        return &m_cartridge;
    case Box:
        return &m_box;
    case Hand:
        return &m_hand;
    default:
        return nullptr;
    }
}

void SimLane::take(const QString& uid, Place place)
{
    if (place == Reader)
        m_reader.clear();
    else if (place == Mouth)
        m_mouth.clear();
    else if (QStringList* queue = queueOf(place))
        queue->removeOne(uid);
}

void SimLane::put(const QString& uid, Place place)
{
    if (place == Reader)
        m_reader = uid;
    else if (place == Mouth)
        m_mouth = uid;
    else if (QStringList* queue = queueOf(place))
        queue->append(uid);
}

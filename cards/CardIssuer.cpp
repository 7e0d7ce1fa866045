/*
 * Drives an RFID reader and a card dispenser together to move, identify, write, read, eject,
 * retract and dispose cards. Each public call returns a QDeferred<Result> that settles with a card
 * (or none) or an error text. Each call opens an Operation through begin(), which keeps it in
 * m_operations until it settles; the destructor rejects whatever is still open. Steps are chained
 * with then(): step() turns device answers into Result, failAfter() runs a disposal before passing
 * on the first failure, and settle() forwards a chain into an operation. Device signals drive
 * checkState(), which derives the issuer state from the sensors and the failure counter and picks
 * up or drops the held card.
 */
#include "cards/CardIssuer.h"

#include "cards/Dispenser.h"
#include "cards/RFID.h"
#include "common/ComponentLog.h"
#include "common/Utils.h"

#include <QPointer>
#include <QTimer>
#include <QtDebug>

namespace manager {

namespace {

    const QString Prefix = QStringLiteral("[CardIssuer] ");
    // presentCard looks for this text in an eject failure to treat a missing mouth confirmation as
    // a card that may still be taken.
    const QString MouthTimeout = QStringLiteral("Timeout waiting for mouth sensor");
    // Rejection text of waitRemoved when the card was not taken in time and was drawn back in.
    const QString NotCollected = QStringLiteral("Card not collected");
    // Rejection text of waitRemoved when the card was neither taken nor drawn back in.
    const QString NotCollectedNotRetracted = QStringLiteral("Card not collected and card retract failed");
    // Text with which the destructor rejects every operation still open.
    const QString IssuerGone = QStringLiteral("Card issuer destroyed");
    // A dispenser refusing "/issue" because a card already waits at the reader position: what we wanted.
    constexpr int CardAlreadyInRfPosition = 14;

    // Every line from the helpers and the members goes through this one log, so each starts with
    // Prefix.
    const ComponentLog Log(Prefix);

    using Result = CardIssuer::Result;

    // A deferred that is already resolved, with the given card (none by default) and an empty
    // error. A then() handler returns it to carry the chain on.
    QDeferred<Result> resolved(Tag::Ptr card = {})
    {
        QDeferred<Result> result;
        result.resolve(Result { std::move(card), {} });
        return result;
    }

    // A deferred that is already rejected with the given failure. It lets a then() handler stop
    // the chain without logging.
    QDeferred<Result> rejected(const Result& failure)
    {
        QDeferred<Result> result;
        result.reject(failure);
        return result;
    }

    // One critical line, and the failure that carries its text.
    QDeferred<Result> failed(const QString& text)
    {
        Log.critical(QStringLiteral("ERROR: ") + text);
        return rejected(Result { {}, text });
    }

    // The cardOf and errorOf overloads let step() handle both kinds of device answer the same way.
    // A reader answer carries a card and an error; a dispenser answer carries no card, only a
    // description.
    Tag::Ptr cardOf(const RFID::Result& result)
    {
        return result.card;
    }
    Tag::Ptr cardOf(const Dispenser::Result&)
    {
        return {};
    }
    QString errorOf(const RFID::Result& result)
    {
        return result.error;
    }
    QString errorOf(const Dispenser::Result& result)
    {
        return result.description;
    }

} // namespace

// Whether the dispenser reported the card taken since the watch began.
struct CardIssuer::RemovalWatch
{
    // The connection made by watchRemoval is cut when the last shared owner lets go. Its lambda
    // holds only a weak pointer, so it never keeps the watch alive by itself.
    ~RemovalWatch() { QObject::disconnect(connection); }
    // Set by the cardRemoved connection; read by waitRemoved before and after the wait ends.
    bool seen = false;
    QMetaObject::Connection connection;
};

// Both devices are used without null checks from here on. The signals are connected at once, so
// device events are tracked from construction.
CardIssuer::CardIssuer(RFID* rfid, Dispenser* dispenser, QObject* parent)
    : QObject(parent)
    , m_rfid(rfid)
    , m_dispenser(dispenser)
{
    connectSignals();
}

CardIssuer::~CardIssuer()
{
    // Rejected from the event loop: the callers' handlers must not run inside this destructor.
    const QList<Operation> pending = m_operations.values();
    // The map is copied and emptied first. Each timer lambda holds its own Operation, so the
    // rejection no longer needs the issuer's members.
    m_operations.clear();
    for (const Operation& operation : pending) {
        // No context object is passed, so the call still runs after the issuer is gone.
        QTimer::singleShot(0, [operation] { operation.reject(Result { {}, IssuerGone }); });
    }
}

// Ids come from incrementing m_lastOperation: the first operation gets 1, the next 2, and so on.
// While any id stays in m_operations, checkHeldCard keeps the held card.
CardIssuer::Operation CardIssuer::begin()
{
    Operation operation;
    const quint64 id = ++m_lastOperation;
    m_operations.insert(id, operation);
    // Forgotten once settled; whatever settled it, the issuer may be gone by then.
    const QPointer<CardIssuer> self(this);
    const auto ended = [self, id] {
        if (self)
            self->end(id);
    };
    // The same callback is registered through doneZero and failZero, so the entry is removed
    // whichever way the operation ends.
    operation.result().doneZero(ended).failZero(ended);
    return operation;
}

void CardIssuer::end(quint64 id)
{
    // Removing an id that is no longer there (for example after the destructor cleared the map)
    // does nothing.
    m_operations.remove(id);
}

// The operation stays open, and so stays counted by checkHeldCard, until the whole chain has
// ended. It then takes over the chain's result or failure unchanged.
void CardIssuer::settle(const Operation& operation, QDeferred<Result> chain)
{
    chain.done([operation](const Result& result) { operation.resolve(result); });
    chain.fail([operation](const Result& failure) { operation.reject(failure); });
}

// On success the answer becomes a Result with cardOf(answer). On failure failed() logs a critical
// line and rejects with prefix + errorOf(answer). Example: a dispenser accept failing with
// description "X" under prefix "Accept failed : " rejects with "Accept failed : X".
template<class R> QDeferred<Result> CardIssuer::step(QDeferred<R> request, const QString& prefix) const
{
    return request.then(
        nullptr, [](const R& done) { return resolved(cardOf(done)); },
        [prefix](const R& failure) { return failed(prefix + errorOf(failure)); });
}

// Waits for cleanUp to end, whether it succeeds or fails, and then rejects with the original
// failure. The disposal's own outcome is dropped, and the caller only hears back once the card has
// been dealt with.
QDeferred<Result> CardIssuer::failAfter(QDeferred<Result> cleanUp, const Result& failure)
{
    QDeferred<Result> result;
    const auto passOn = [result, failure](const Result&) { result.reject(failure); };
    cleanUp.done(passOn).fail(passOn);
    return result;
}

void CardIssuer::checkHeldCard()
{
    // A card can leave the path without an event reaching us: the device service restarted, a "/card/disposed" was
    // lost, a technician took it out. Held on, it would send every issue down the "card present" road and fail.
    // Only a sensor report decides, never the end of an operation: the event that names the card (dropped into the
    // box, taken by the driver) may still be on its way behind the answer.
    if (!m_currCard || !m_operations.isEmpty() || m_rfid->state() == RFID::CardFound || !cardPathEmpty())
        return;
    Log.warning(
        QStringLiteral("WARN: No card in the card path. Dropping current card : ") + Utils::uidOrNone(m_currCard));
    setCurrCard({});
}

QString CardIssuer::stateToStr(State state)
{
    // A value that is not a named enum key prints as "Unknown".
    return Utils::enumKey(state, QStringLiteral("Unknown"));
}

// ---------------------------------------------------------------------------------------------------------------
// State, failure counter and current card

void CardIssuer::connectSignals()
{
    // Every reader state change and every dispenser sensor change re-derives the state. Removal,
    // disposal and insertion go to handlers that re-emit them with the held card.
    connect(m_rfid, &RFID::stateChanged, this, &CardIssuer::checkState);
    connect(m_rfid, &RFID::cardFound, this, &CardIssuer::onCardFound);
    connect(m_dispenser, &Dispenser::activeChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::isJammedChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::cartridgeChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::isDoorOpenChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::cardInMouthChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::cardInRfidChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::cardRemoved, this, &CardIssuer::onCardRemoved);
    connect(m_dispenser, &Dispenser::cardDisposed, this, &CardIssuer::onCardDisposed);
    connect(m_dispenser, &Dispenser::cardInserted, this, &CardIssuer::onCardInserted);
}

void CardIssuer::checkState()
{
    // Read once for the whole decision chain below; the card pickup after the chain reads it
    // again.
    const RFID::State reader = m_rfid->state();
    qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("checkState() :") + QStringLiteral(" Dispenser(")
            + Utils::boolText(m_dispenser->active()) + QStringLiteral(")") + QStringLiteral(" RFID(")
            + RFID::stateToStr(reader) + QStringLiteral(")") + QStringLiteral(" cardInRfid(")
            + Utils::boolText(m_dispenser->cardInRfid()) + QStringLiteral(")") + QStringLiteral(" cardInMouth(")
            + Utils::boolText(m_dispenser->cardInMouth()) + QStringLiteral(")") + QStringLiteral(" cartridge(")
            + m_dispenser->cartridge() + QStringLiteral(")");

    // The branches are ranked and the first match wins. Example: door open and dispenser jammed at
    // once gives "Cartridge door open". Reader faults outrank every dispenser fault, and device
    // faults outrank the failure counter.
    if (reader == RFID::Error) {
        setState(Error, QStringLiteral("RFID error"));
    } else if (reader == RFID::Updating) {
        setState(Init, QStringLiteral("RFID updating"));
    } else if (m_dispenser->isDoorOpen()) {
        setState(Error, QStringLiteral("Cartridge door open"));
        // resetFailCount calls checkState again only while the count is nonzero. The nested run
        // lands here once more, finds the state unchanged and the count at 0, and the recursion
        // stops.
        resetFailCount();
    } else if (!m_dispenser->active()) {
        setState(Error, QStringLiteral("Dispenser error"));
        resetFailCount();
    } else if (m_dispenser->isJammed()) {
        setState(Error, QStringLiteral("Dispenser jammed"));
    } else if (m_dispenser->cartridge() == QLatin1String("empty") && !m_dispenser->cardInRfid()) {
        setState(Error, QStringLiteral("No more cards"));
    } else if (m_failCount > MaxFailures - 1) {
        setState(Error, QStringLiteral("Too many failures"));
    } else if (reader == RFID::CardFound || m_dispenser->cardInRfid()) {
        setState(Busy, QStringLiteral("Card on RFID"));
    } else if (m_dispenser->cardInMouth()) {
        setState(Busy, QStringLiteral("Card in Mouth"));
    } else {
        // Ready carries an empty reason, so issueRefusal falls back to its default text only for
        // other states.
        setState(Ready, QString());
    }

    // Takes over the reader's card when none is held. If the reader has not named its card yet,
    // this sets an empty pointer, which changes nothing.
    if (m_rfid->state() == RFID::CardFound && !m_currCard)
        setCurrCard(m_rfid->activeCard());
    // Runs last, so it sees the state and held card just derived.
    checkHeldCard();
}

void CardIssuer::setState(State state, const QString& reason)
{
    // A repeat of the same state and reason emits nothing. A new reason under the same state still
    // emits stateChanged.
    if (m_state == state && m_reason == reason)
        return;
    const QString why = reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + QStringLiteral(")");
    Log.info(QStringLiteral("State changed : (%1) %2 %3").arg(QString::number(state), stateToStr(state), why));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void CardIssuer::incrFailCount()
{
    // Capped at MaxFailures. The checkState run that follows moves to "Too many failures" as soon
    // as the cap is reached, unless a device fault ranks higher.
    if (m_failCount >= MaxFailures)
        return;
    ++m_failCount;
    Log.info(QStringLiteral("Incremented fail counter : ") + QString::number(m_failCount));
    checkState();
}

void CardIssuer::resetFailCount()
{
    if (m_failCount == 0)
        return;
    m_failCount = 0;
    Log.info(QStringLiteral("Reset fail counter : ") + QString::number(m_failCount));
    checkState();
}

// Only replaces the pointer; no signal is emitted for a change of held card.
void CardIssuer::setCurrCard(Tag::Ptr card)
{
    if (m_currCard != card)
        m_currCard = card;
}

void CardIssuer::onCardFound(Tag::Ptr card)
{
    setCurrCard(card);
}

// The held card, possibly empty, goes out with the signal before it is cleared, so listeners learn
// which card left.
void CardIssuer::onCardRemoved()
{
    emit cardRemoved(m_currCard);
    setCurrCard({});
}

void CardIssuer::onCardDisposed()
{
    emit cardDisposed(m_currCard);
    setCurrCard({});
}

// The logging counterpart of a plain operation.reject(). Paths that must not log, such as
// prepareCard's refusal, call operation.reject() directly.
void CardIssuer::reject(const Operation& operation, const QString& text) const
{
    Log.critical(QStringLiteral("ERROR: ") + text);
    operation.reject(Result { {}, text });
}

void CardIssuer::resolve(const Operation& operation, Tag::Ptr card) const
{
    operation.resolve(Result { card, {} });
}

// An empty string means issuing may go on; anything else is the refusal text that callers reject
// with.
QString CardIssuer::issueRefusal() const
{
    // Only a usable card path may take a card from the cartridge: in Init (the reader updating) every try used to
    // fail its read and send the card to the box, emptying the cartridge one card a second.
    if (m_state != Ready && m_state != Busy)
        return m_reason.isEmpty() ? QStringLiteral("Card issuer not ready") : m_reason;
    // Checked apart from the state as well, so the limit holds whatever state was last derived.
    if (m_failCount >= MaxFailures)
        return QStringLiteral("Too many failures");
    return {};
}

bool CardIssuer::cardPathEmpty() const
{
    // The card path counts as empty only when neither the mouth sensor nor the reader-position
    // sensor reports a card.
    return !m_dispenser->cardInMouth() && !m_dispenser->cardInRfid();
}

int CardIssuer::toMsec(int sec) const
{
    // Seconds are turned into milliseconds through Utils::cappedMsec, using m_timing.secondMs.
    return Utils::cappedMsec(sec, m_timing.secondMs);
}

QDeferred<> CardIssuer::waitDispenser(void (Dispenser::*signal)(), int msec)
{
    // The issuer as context: an issuer destroyed meanwhile ends the wait instead of leaving it to a dispenser signal
    // that may never come.
    return QDeferredWait<>::forSignal(m_dispenser, signal, msec, this);
}

// Switches the reader off and then resolves with card(). card() runs only at that moment, so it
// reads the held card as it is after the disable. log chooses whether "RFID disabled" is logged
// before resolving, after it, or not at all; the failure path ignores it.
void CardIssuer::finishReaderOff(const Operation& result, std::function<Tag::Ptr()> card, DisabledLog log)
{
    m_rfid->disable()
        .done(this,
            [this, result, card, log](const RFID::Result&) {
                if (log == DisabledLog::Before)
                    Log.info(QStringLiteral("RFID disabled"));
                resolve(result, card());
                if (log == DisabledLog::After)
                    Log.info(QStringLiteral("RFID disabled"));
            })
        .fail(this, [this, result, card](const RFID::Result& failure) {
            // The card itself is done (read, written or dropped); a reader left on is no reason to fail the
            // operation, let alone to leave it unsettled.
            Log.warning(QStringLiteral("WARN: RFID disable failed : ") + failure.error);
            resolve(result, card());
        });
}

// With b false the disposal counts as a failure before the dispenser is even asked. The result
// carries the card held when the dispenser answers; a cardDisposed signal handled before that
// answer has already cleared it.
QDeferred<CardIssuer::Result> CardIssuer::dispose(bool b)
{
    const Operation result = begin();
    Log.info(QStringLiteral("Disposing card : ") + Utils::uidOrNone(m_currCard));
    if (!b)
        incrFailCount();
    m_dispenser->dispose()
        .done(this,
            [this, result](const Dispenser::Result&) {
                Log.info(QStringLiteral("Card disposed : ") + Utils::uidOrNone(m_currCard));
                resolve(result, m_currCard);
            })
        .fail(this, [this, result](const Dispenser::Result& failure) {
            reject(result, QStringLiteral("Dispose failed : ") + failure.description);
        });
    return result.result();
}

// ---------------------------------------------------------------------------------------------------------------
// Preparing and issuing

QDeferred<CardIssuer::Result> CardIssuer::moveCardOnRfid()
{
    // Every success resolves without a card; the card is identified later by readCardUid.
    const Operation result = begin();
    Log.info(QStringLiteral("Moving card on RFID"));
    // A card already at the reader position is used as it is.
    if (m_dispenser->cardInRfid()) {
        Log.warning(QStringLiteral("WARN: Card already present. Skipping."));
        resolve(result, {});
    } else if (m_dispenser->cardInMouth()) {
        Log.warning(QStringLiteral("WARN: Card in mouth. Retracting."));
        settle(result, step(m_dispenser->accept(), QStringLiteral("Accept failed : ")));
    } else {
        // Takes a new card from the cartridge. The dispenser's CardAlreadyInRfPosition refusal
        // counts as success; any other failure is logged and rejects the move.
        settle(result,
            m_dispenser->issue().then(
                nullptr, [](const Dispenser::Result&) { return resolved(); },
                [](const Dispenser::Result& failure) {
                    return failure.code == CardAlreadyInRfPosition
                        ? resolved()
                        : failed(QStringLiteral("Issue failed : ") + failure.description);
                }));
    }
    return result.result();
}

QDeferred<CardIssuer::Result> CardIssuer::readCardUid()
{
    const Operation result = begin();
    Log.info(QStringLiteral("Reading card UID"));
    // A reader that reports a card without having named it yet is no card at hand: search for it as usual.
    if (m_rfid->state() == RFID::CardFound && m_rfid->activeCard()) {
        const Tag::Ptr card = m_rfid->activeCard();
        Log.info(QStringLiteral("Card already present : ") + Utils::uidOrNone(card));
        finishReaderOff(
            result, [card] { return card; }, DisabledLog::Before);
        return result.result();
    }
    // The reader is enabled, then searched for a card within m_timing.cardFoundMs. Either failure
    // is logged by step with its own prefix and ends the chain.
    const QDeferred<Result> found
        = step(m_rfid->enable(false), QStringLiteral("RFID enable failed : ")).then(this, [this](const Result&) {
              Log.info(QStringLiteral("RFID enabled."));
              return step(m_rfid->waitCardFound(m_timing.cardFoundMs), QStringLiteral("Failed to find card : "));
          });
    // A found card becomes the held card before the reader goes off. The result then takes
    // m_currCard as it stands once the disable has ended.
    QDeferred<Result>(found)
        .done(this,
            [this, result](const Result& card) {
                Log.info(QStringLiteral("Card found : ") + Utils::uidOrNone(card.card));
                setCurrCard(card.card);
                finishReaderOff(
                    result, [this] { return m_currCard; }, DisabledLog::Before);
            })
        .fail([result](const Result& failure) { result.reject(failure); });
    return result.result();
}

QDeferred<CardIssuer::Result> CardIssuer::prepareCard()
{
    // A refusal rejects without a log line and without touching any device.
    const Operation result = begin();
    Log.info(QStringLiteral("Preparing card"));
    const QString refusal = issueRefusal();
    if (!refusal.isEmpty()) {
        result.reject(Result { {}, refusal });
        return result.result();
    }
    // If the move fails, no read or disposal follows. Only a failed read leads to the counted
    // disposal.
    moveCardOnRfid()
        .then(this,
            [this](const Result&) {
                // The card that could not be identified goes to the box, counted; the caller learns why it failed
                // once it is gone. A failure to move a card leaves it where it is.
                return readCardUid().then(
                    this, [](const Result& read) { return resolved(read.card); },
                    [this](const Result& failure) { return failAfter(dispose(false), failure); });
            })
        .done(this,
            [this, result](const Result& read) {
                // The operation is resolved first, then cardPrepared carries the same card; a
                // failed preparation emits nothing.
                resolve(result, read.card);
                emit cardPrepared(read.card);
            })
        .fail([result](const Result& failure) { result.reject(failure); });
    return result.result();
}

QDeferred<CardIssuer::Result> CardIssuer::issueCard(Card::Ptr card)
{
    // Preparing and writing both run inside this operation, so a held card stays held until the
    // write has ended.
    const Operation result = begin();
    if (!card) {
        reject(result, QStringLiteral("No card to write"));
        return result.result();
    }
    const QString refusal = issueRefusal();
    if (!refusal.isEmpty()) {
        reject(result, refusal);
        return result.result();
    }

    QDeferred<Result> onReader;
    // A card held but no longer at the reader position (the dispenser restarted, a technician took it) cannot be
    // written: a fresh one is prepared as if none were held.
    if (m_currCard && m_dispenser->cardInRfid()) {
        Log.info(QStringLiteral("Card present. Creating."));
        // The held card is ready at once. Its Result is not used further, because createCard
        // searches the reader again.
        onReader = resolved(m_currCard);
    } else {
        Log.warning(QStringLiteral("WARN: Card not present. Preparing."));
        // If preparing fails, that failure is passed on unchanged; prepareCard has already
        // disposed of any card it could not read.
        onReader = prepareCard();
    }
    settle(result, onReader.then(this, [this, card](const Result&) {
        // A card that failed its writing goes to the box, counted.
        return createCard(card).then(
            this, [](const Result& written) { return resolved(written.card); },
            [this](const Result& failure) { return failAfter(dispose(false), failure); });
    }));
    return result.result();
}

// The stages are: enable the reader, wait for a card, create the named template on it, then write
// the card's payload. A failure at any stage skips the rest and rejects with that stage's prefix.
QDeferred<CardIssuer::Result> CardIssuer::createCard(Card::Ptr card)
{
    const Operation result = begin();
    if (!card) {
        reject(result, QStringLiteral("No card to write"));
        return result.result();
    }
    Log.info(QStringLiteral("Creating card : %1").arg(card->name()));
    step(m_rfid->enable(false), QStringLiteral("RFID enable failed : "))
        .then(this,
            [this](const Result&) {
                Log.info(QStringLiteral("RFID enabled."));
                return step(m_rfid->waitCardFound(m_timing.cardFoundMs), QStringLiteral("Card search failed : "));
            })
        .then(this,
            [this, card](const Result& found) {
                Log.info(QStringLiteral("Card found : ") + Utils::uidOrNone(found.card));
                return step(m_rfid->createCard(card->name()), QStringLiteral("Create card failed : "));
            })
        .then(this,
            [this, card](const Result& created) {
                Log.info(QStringLiteral("Writing card : ") + Utils::uidOrNone(created.card));
                return step(m_rfid->writeCard(card), QStringLiteral("Write card failed : "));
            })
        .done(this,
            [this, result](const Result& written) {
                Log.info(QStringLiteral("Card written successfully : ") + Utils::uidOrNone(written.card));
                // A written card clears the failure counter. resetFailCount re-runs checkState,
                // which can lift "Too many failures".
                setCurrCard(written.card);
                resetFailCount();
                finishReaderOff(
                    result, [this] { return m_currCard; }, DisabledLog::After);
            })
        .fail([result](const Result& failure) { result.reject(failure); });
    return result.result();
}

// Unlike createCard, nothing is enabled, searched or created first: the write goes straight to the
// reader. A success still switches the reader off afterwards.
QDeferred<CardIssuer::Result> CardIssuer::writeCard(Card::Ptr card)
{
    const Operation result = begin();
    if (!card) {
        reject(result, QStringLiteral("No card to write"));
        return result.result();
    }
    Log.info(QStringLiteral("Writing card : uid=%1 name=%2").arg(Utils::printable(card->uid()), card->name()));
    step(m_rfid->writeCard(card), QStringLiteral("Write card failed : "))
        .done(this,
            [this, result](const Result& written) {
                Log.info(QStringLiteral("Card written successfully : ") + Utils::uidOrNone(written.card));
                setCurrCard(written.card);
                finishReaderOff(
                    result, [this] { return m_currCard; }, DisabledLog::After);
            })
        .fail([result](const Result& failure) { result.reject(failure); });
    return result.result();
}

// ---------------------------------------------------------------------------------------------------------------
// Accepting and reading inserted cards

QDeferred<CardIssuer::Result> CardIssuer::enableAccept()
{
    const Operation result = begin();
    Log.info(QStringLiteral("Enabling automatic card acceptance"));
    // The empty prefix leaves the dispenser's description as the whole failure text; success
    // carries no card.
    settle(result, step(m_dispenser->enableAccept(), QString()));
    return result.result();
}

QDeferred<CardIssuer::Result> CardIssuer::disableAccept()
{
    const Operation result = begin();
    Log.info(QStringLiteral("Disabling automatic card acceptance"));
    settle(result, step(m_dispenser->disableAccept(), QString()));
    return result.result();
}

QDeferred<CardIssuer::Result> CardIssuer::acceptCard(int sec)
{
    const Operation result = begin();
    // If acceptance cannot be switched on, no wait follows.
    settle(result, enableAccept().then(this, [this, sec](const Result&) { return waitCardInRfid(sec); }));
    return result.result();
}

// Resolves with the held card, which may be empty, since nothing is read here.
QDeferred<CardIssuer::Result> CardIssuer::waitCardInRfid(int sec)
{
    const Operation result = begin();
    Log.info(QStringLiteral("Waiting for card to be placed on Rfid : timeout=") + QString::number(sec)
        + QStringLiteral(" sec"));
    if (m_dispenser->cardInRfid()) {
        resolve(result, m_currCard);
        return result.result();
    }
    // Any change of the reader-position sensor ends the wait, not just a card arriving. If no
    // change comes within sec seconds, the wait rejects with "Timeout".
    waitDispenser(&Dispenser::cardInRfidChanged, toMsec(sec))
        .done(this, [this, result] { resolve(result, m_currCard); })
        .fail(this, [this, result] { reject(result, QStringLiteral("Timeout")); });
    return result.result();
}

QDeferred<CardIssuer::Result> CardIssuer::waitInserted(int sec)
{
    const Operation result = begin();
    Log.info(
        QStringLiteral("Waiting for card to be inserted : timeout=") + QString::number(sec) + QStringLiteral(" sec"));
    // Only a card that was read ends the wait well: the announcement of an unreadable card carries none, and the
    // current card may still be an older one.
    QDeferredWait<> wait;
    // Listens to the issuer's own cardInserted, which onCardInserted emits with a read Card or
    // with none.
    wait.listen(
        this, &CardIssuer::cardInserted, this,
        [this, result](const QDeferredWait<>& settling, const Card::Ptr& card) {
            // The wait is settled first, then the operation is settled by whether a card came with
            // the signal.
            settling.resolve();
            if (card)
                resolve(result, card);
            else
                reject(result, QStringLiteral("Invalid card"));
        },
        [](const QDeferredWait<>&) {});
    // On expiry the wait is rejected along with the operation, which fails with "Timeout".
    wait.expireAfter(toMsec(sec), [this, result](const QDeferredWait<>& expired) {
        expired.reject();
        reject(result, QStringLiteral("Timeout"));
    });
    return result.result();
}

// The same enable-and-search steps as readCardUid, followed by a full read. Unlike readCardUid, it
// resolves directly without switching the reader off.
QDeferred<CardIssuer::Result> CardIssuer::readCard()
{
    const Operation result = begin();
    Log.info(QStringLiteral("Reading card"));
    step(m_rfid->enable(false), QStringLiteral("RFID enable failed : "))
        .then(this,
            [this](const Result&) {
                Log.info(QStringLiteral("RFID enabled."));
                return step(m_rfid->waitCardFound(m_timing.cardFoundMs), QStringLiteral("Failed to find card : "));
            })
        .then(this,
            [this](const Result& found) {
                Log.info(QStringLiteral("Card found : ") + Utils::uidOrNone(found.card));
                return step(m_rfid->readCard(QStringLiteral("auto"), 1), QStringLiteral("Failed to read card : "));
            })
        .done(this,
            [this, result](const Result& read) {
                Log.info(QStringLiteral("Card read successfully"));
                setCurrCard(read.card);
                resolve(result, m_currCard);
            })
        .fail([result](const Result& failure) { result.reject(failure); });
    return result.result();
}

// Every insertion ends in exactly one cardInserted emission. It carries the card when the read
// succeeds and the tag is a Card, and an empty pointer otherwise.
void CardIssuer::onCardInserted()
{
    Log.info(QStringLiteral("Card inserted"));
    readCard()
        .done(this,
            [this](const Result& read) {
                // Only a Card subclass carries a template and a payload; any other tag read from
                // the reader counts as invalid.
                const Card::Ptr card = read.card.dynamicCast<Card>();
                if (!card) {
                    Log.critical(QStringLiteral("ERROR: Invalid card : uid=%1").arg(Utils::uidOrNone(read.card)));
                    emit cardInserted(Card::Ptr());
                    return;
                }
                Log.info(QStringLiteral("Card read successfully : uid=%1 name=%2")
                             .arg(Utils::printable(card->uid()), card->name()));
                // readCard already held the tag; it is set again here as the Card.
                setCurrCard(card);
                emit cardInserted(card);
            })
        .fail(this, [this](const Result& failure) {
            Log.critical(QStringLiteral("ERROR: Read card failed : ") + failure.error);
            emit cardInserted(Card::Ptr());
        });
}

// ---------------------------------------------------------------------------------------------------------------
// Ejecting, presenting, retracting, returning and collecting

QDeferred<CardIssuer::Result> CardIssuer::eject()
{
    const Operation result = begin();
    Log.info(QStringLiteral("Ejecting card"));
    // The operation is resolved before cardEjected is emitted, both with the card held at that
    // moment.
    const auto ejected = [this, result] {
        Log.info(QStringLiteral("Card ejected successfully"));
        resolve(result, m_currCard);
        emit cardEjected(m_currCard);
    };
    m_dispenser->eject()
        .done(this,
            [this, result, ejected](const Dispenser::Result&) {
                // The dispenser may report the card in the mouth before it answers; that report is the confirmation.
                if (m_dispenser->cardInMouth()) {
                    ejected();
                    return;
                }
                // If no mouth report comes within m_timing.sensorMs, the eject rejects with
                // MouthTimeout, which presentCard tolerates.
                waitDispenser(&Dispenser::cardInMouthChanged, m_timing.sensorMs)
                    .done(this, ejected)
                    .fail(this, [this, result] { reject(result, MouthTimeout); });
            })
        .fail(this, [this, result](const Dispenser::Result& failure) {
            reject(result, QStringLiteral("Failed to eject card : ") + failure.description);
        });
    return result.result();
}

QDeferred<CardIssuer::Result> CardIssuer::retract()
{
    // Success resolves without a card, because the card is back inside and not handed to anyone.
    const Operation result = begin();
    Log.info(QStringLiteral("Retracting card : ") + Utils::uidOrNone(m_currCard));
    const auto retracted = [this, result] {
        Log.info(QStringLiteral("Retracted card : ") + Utils::uidOrNone(m_currCard));
        resolve(result, {});
    };
    // The dispenser's accept command draws the card from the mouth back to the reader position.
    m_dispenser->accept()
        .done(this,
            [this, result, retracted](const Dispenser::Result&) {
                // As with the eject: a reader-position report that came before the answer confirms the retract.
                if (m_dispenser->cardInRfid()) {
                    retracted();
                    return;
                }
                // If no reader-position report comes within m_timing.sensorMs, the retract fails
                // with "Retract timeout".
                waitDispenser(&Dispenser::cardInRfidChanged, m_timing.sensorMs)
                    .done(this, retracted)
                    .fail(this, [this, result] { reject(result, QStringLiteral("Retract timeout")); });
            })
        .fail(this, [this, result](const Dispenser::Result& failure) {
            reject(result, QStringLiteral("Accept failed : ") + failure.description);
        });
    return result.result();
}

std::shared_ptr<CardIssuer::RemovalWatch> CardIssuer::watchRemoval()
{
    // The flag lives in shared ownership, and the connection's lambda holds only a weak pointer.
    // Dropping the last owner therefore destroys the watch and, through its destructor, cuts the
    // connection.
    auto watch = std::make_shared<RemovalWatch>();
    std::weak_ptr<RemovalWatch> weak = watch;
    watch->connection = connect(m_dispenser, &Dispenser::cardRemoved, this, [weak] {
        if (auto alive = weak.lock())
            alive->seen = true;
    });
    return watch;
}

QDeferred<CardIssuer::Result> CardIssuer::presentCard(int sec)
{
    const Operation result = begin();
    Log.info(QStringLiteral("Waiting for card to be collected (timeout=%1 sec)").arg(sec));
    // Watched from before the eject: a driver may take the card while the eject still waits for its sensor.
    const std::shared_ptr<RemovalWatch> watch = watchRemoval();
    // Both a clean eject and a tolerated mouth timeout lead here; the operation then takes over
    // waitRemoved's outcome.
    const auto awaitTaken = [this, result, sec, watch] {
        waitRemoved(sec, watch)
            .done(this, [this, result](const Result&) { resolve(result, {}); })
            .fail(this, [this, result](const Result& failure) { reject(result, failure.error); });
    };
    eject()
        .done(this, [awaitTaken](const Result&) { awaitTaken(); })
        .fail(this, [this, result, awaitTaken](const Result& failure) {
            // Only the mouth-sensor timeout is tolerated. A dispenser that refuses the eject
            // rejects at once, and no one waits for the card to be taken.
            if (failure.error.contains(MouthTimeout)) {
                Log.warning(QStringLiteral("WARN: Eject failed : ") + failure.error);
                Log.warning(QStringLiteral("WARN: Considering eject successful."));
                // The card may well be in the mouth; it counts as taken only when it is seen taken.
                awaitTaken();
                return;
            }
            reject(result, QStringLiteral("Eject failed: ") + failure.error);
        });
    return result.result();
}

QDeferred<CardIssuer::Result> CardIssuer::waitRemoved(int sec)
{
    // A fresh watch, so only removals reported from this call on count.
    return waitRemoved(sec, watchRemoval());
}

QDeferred<CardIssuer::Result> CardIssuer::waitRemoved(int sec, std::shared_ptr<RemovalWatch> watch)
{
    const Operation result = begin();
    Log.info(QStringLiteral("Waiting for card to be collected (timeout=%1 sec)").arg(sec));
    // Success always resolves without a card, because the card has left the issuer.
    const auto collected = [this, result] {
        Log.info(QStringLiteral("Card collected successfully"));
        resolve(result, {});
    };
    // The removal was already seen during the eject, so there is nothing to wait for.
    if (watch->seen) {
        collected();
        return result.result();
    }
    // A card that was not taken in time is drawn back in; the driver may still have taken it at the last moment,
    // which is why there was none to draw in.
    const auto notTaken = [this, result, watch, collected] {
        // Runs only after the timeout. Empty sensors at that point mean the removal was missed
        // rather than the card left behind.
        if (cardPathEmpty()) {
            Log.warning(QStringLiteral("WARN: Card removal not reported, but no card in the card path"));
            // The card is gone as surely as if its removal had been reported: it is no longer ours.
            setCurrCard({});
            collected();
            return;
        }
        // A successful retract means the card really stayed, so the wait fails with NotCollected.
        retract()
            .done(this, [this, result](const Result&) { reject(result, NotCollected); })
            .fail(this, [this, result, watch, collected](const Result&) {
                // The retract may fail because the card was taken during it. Either the watch or
                // empty sensors prove that, and it counts as collected.
                if (watch->seen || cardPathEmpty()) {
                    Log.warning(QStringLiteral("WARN: Card taken while retracting"));
                    setCurrCard({});
                    collected();
                    return;
                }
                reject(result, NotCollectedNotRetracted);
            });
    };
    // The dispenser client's own subscription carries "/card/removed": a wait that subscribed only now could miss a
    // removal reported right after the eject's confirmation.
    waitDispenser(&Dispenser::cardRemoved, toMsec(sec)).done(this, collected).fail(this, notTaken);
    return result.result();
}

QDeferred<CardIssuer::Result> CardIssuer::returnCard(Card::Ptr card)
{
    const Operation result = begin();
    // Only writes the card; the reader goes off after a successful write, and nothing is ejected.
    settle(result, writeCard(card));
    return result.result();
}

QDeferred<CardIssuer::Result> CardIssuer::collectCard()
{
    const Operation result = begin();
    Log.info(QStringLiteral("Collecting card : uid=") + Utils::uidOrNone(m_currCard));
    // Unlike dispose, this disposal is never counted as a failure. Success resolves without a card
    // after the reader goes off; failure rejects with the bare dispenser description.
    m_dispenser->dispose()
        .done(this,
            [this, result](const Dispenser::Result&) {
                finishReaderOff(
                    result, [] { return Tag::Ptr(); }, DisabledLog::None);
            })
        .fail(this, [this, result](const Dispenser::Result& failure) { reject(result, failure.description); });
    return result.result();
}

// ---------------------------------------------------------------------------------------------------------------
// Card path tests

QDeferred<CardIssuer::Result> CardIssuer::testDispense()
{
    const Operation result = begin();
    // The sequence is move to reader, read UID, eject, retract, dispose. Any failure skips the
    // rest, and neither disposal counts toward the failure limit.
    settle(result,
        moveCardOnRfid()
            .then(this,
                [this](const Result&) {
                    // A card whose UID cannot be read goes to the box (not counted) before the test fails.
                    return readCardUid().then(
                        this, [](const Result& read) { return resolved(read.card); },
                        [this](const Result& failure) { return failAfter(dispose(true), failure); });
                })
            .then(this, [this](const Result&) { return eject(); })
            .then(this, [this](const Result&) { return retract(); })
            // A failed last disposal is the test's failure; left unsettled it stopped the diagnostics.
            .then(this, [this](const Result&) { return dispose(true); }));
    return result.result();
}

// Acceptance is switched off whatever the test's outcome. A passed test resolves with its outcome,
// or fails with the switch-off's failure if that goes wrong. A failed test always rejects with its
// own outcome.
void CardIssuer::endAcceptTest(const Operation& result, QDeferred<Result> test)
{
    // Acceptance left on would let the dispenser draw in whatever is pushed into the mouth after the test.
    const auto switchOff = [this, result](bool passed, const Result& outcome) {
        disableAccept()
            .done(this,
                [result, passed, outcome](const Result&) {
                    if (passed)
                        result.resolve(outcome);
                    else
                        result.reject(outcome);
                })
            .fail(
                this, [result, passed, outcome](const Result& failure) { result.reject(passed ? failure : outcome); });
    };
    test.done(this, [switchOff](const Result& outcome) { switchOff(true, outcome); })
        .fail(this, [switchOff](const Result& outcome) { switchOff(false, outcome); });
}

QDeferred<CardIssuer::Result> CardIssuer::testAcceptEject()
{
    const Operation result = begin();
    QDeferred<Result> test;
    // A card in the mouth is first drawn in, so the test covers both directions.
    if (m_dispenser->cardInMouth()) {
        Log.info(QStringLiteral("Card in mouth. Retracting."));
        test = retract().then(this, [this](const Result&) { return eject(); });
    } else if (m_dispenser->cardInRfid()) {
        Log.info(QStringLiteral("Card in RFID. Ejecting."));
        test = eject();
    } else {
        // With no card in the path the test fails at once, but endAcceptTest still switches
        // acceptance off.
        test = failed(QStringLiteral("No card found"));
    }
    endAcceptTest(result, test);
    return result.result();
}

QDeferred<CardIssuer::Result> CardIssuer::testAcceptDispose()
{
    const Operation result = begin();
    QDeferred<Result> placed;
    if (m_dispenser->cardInMouth()) {
        Log.info(QStringLiteral("Card in mouth. Retracting and disposing."));
        placed = retract();
    } else if (m_dispenser->cardInRfid()) {
        Log.info(QStringLiteral("Card in RFID. Disposing."));
        placed = resolved();
    } else {
        Log.info(QStringLiteral("No card found. Waiting insert."));
        // Acceptance is switched on and the reader position waited for, up to InsertWaitSec
        // seconds.
        placed = acceptCard(InsertWaitSec);
    }
    // Whichever way the card arrived, it ends in an uncounted disposal before acceptance is
    // switched off.
    endAcceptTest(result, placed.then(this, [this](const Result&) { return dispose(true); }));
    return result.result();
}

} // namespace manager

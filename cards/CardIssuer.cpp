#include "cards/CardIssuer.h"

#include "cards/Dispenser.h"
#include "cards/RFID.h"
#include "common/ComponentLog.h"
#include "common/Utils.h"

#include <QPointer>
#include <QTimer>
#include <QtDebug>

#include <limits>

namespace manager {

namespace {

    const QString Prefix = QStringLiteral("[CardIssuer] ");
    const QString MouthTimeout = QStringLiteral("Timeout waiting for mouth sensor");
    const QString NotCollected = QStringLiteral("Card not collected");
    const QString NotCollectedNotRetracted = QStringLiteral("Card not collected and card retract failed");
    const QString IssuerGone = QStringLiteral("Card issuer destroyed");
    // A dispenser refusing "/issue" because a card already waits at the reader position: what we wanted.
    constexpr int CardAlreadyInRfPosition = 14;

    const ComponentLog Log(Prefix);

    // Registers a step's handlers on the step it started. They run only while the issuer exists; an issuer destroyed
    // with the step in flight rejects the operation instead, so that no caller waits for ever.
    template<class... R, class Done, class Fail>
    void follow(const CardIssuer* issuer, QDeferred<R...> step, const QDeferred<CardIssuer::Result>& result,
        Done onDone, Fail onFail)
    {
        QPointer<const CardIssuer> guard(issuer);
        step.done([guard, result, onDone](R... values) {
            if (guard)
                onDone(values...);
            else
                result.reject(CardIssuer::Result { {}, IssuerGone });
        });
        step.fail([guard, result, onFail](R... values) {
            if (guard)
                onFail(values...);
            else
                result.reject(CardIssuer::Result { {}, IssuerGone });
        });
    }

} // namespace

// Whether the dispenser reported the card taken since the watch began.
struct CardIssuer::RemovalWatch
{
    ~RemovalWatch() { QObject::disconnect(connection); }
    bool seen = false;
    QMetaObject::Connection connection;
};

CardIssuer::CardIssuer(RFID* rfid, Dispenser* dispenser, QObject* parent)
    : QObject(parent)
    , m_rfid(rfid)
    , m_dispenser(dispenser)
{
    connectSignals();
}

CardIssuer::~CardIssuer() = default;

QString CardIssuer::stateToStr(State state)
{
    switch (state) {
    case Init:
        return QStringLiteral("Init");
    case Busy:
        return QStringLiteral("Busy");
    case Ready:
        return QStringLiteral("Ready");
    case Error:
        return QStringLiteral("Error");
    }
    return QStringLiteral("Unknown");
}

// ---------------------------------------------------------------------------------------------------------------
// State, failure counter and current card

void CardIssuer::connectSignals()
{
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
    const RFID::State reader = m_rfid->state();
    qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("checkState() :") + QStringLiteral(" Dispenser(")
            + Utils::boolText(m_dispenser->active()) + QStringLiteral(")") + QStringLiteral(" RFID(")
            + RFID::stateToStr(reader) + QStringLiteral(")") + QStringLiteral(" cardInRfid(")
            + Utils::boolText(m_dispenser->cardInRfid()) + QStringLiteral(")") + QStringLiteral(" cardInMouth(")
            + Utils::boolText(m_dispenser->cardInMouth()) + QStringLiteral(")") + QStringLiteral(" cartridge(")
            + m_dispenser->cartridge() + QStringLiteral(")");

    if (reader == RFID::Error) {
        setState(Error, QStringLiteral("RFID error"));
    } else if (reader == RFID::Updating) {
        setState(Init, QStringLiteral("RFID updating"));
    } else if (m_dispenser->isDoorOpen()) {
        setState(Error, QStringLiteral("Cartridge door open"));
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
        setState(Ready, QString());
    }

    if (m_rfid->state() == RFID::CardFound && !m_currCard)
        setCurrCard(m_rfid->activeCard());
}

void CardIssuer::setState(State state, const QString& reason)
{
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

void CardIssuer::setCurrCard(Tag::Ptr card)
{
    if (m_currCard != card)
        m_currCard = card;
}

void CardIssuer::onCardFound(Tag::Ptr card)
{
    setCurrCard(card);
}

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

void CardIssuer::reject(const QDeferred<Result>& d, const QString& text) const
{
    Log.critical(QStringLiteral("ERROR: ") + text);
    d.reject(Result { {}, text });
}

void CardIssuer::resolve(const QDeferred<Result>& d, Tag::Ptr card) const
{
    d.resolve(Result { card, {} });
}

QString CardIssuer::issueRefusal() const
{
    // Only a usable card path may take a card from the cartridge: in Init (the reader updating) every try used to
    // fail its read and send the card to the box, emptying the cartridge one card a second.
    if (m_state != Ready && m_state != Busy)
        return m_reason.isEmpty() ? QStringLiteral("Card issuer not ready") : m_reason;
    if (m_failCount >= MaxFailures)
        return QStringLiteral("Too many failures");
    return {};
}

bool CardIssuer::cardPathEmpty() const
{
    return !m_dispenser->cardInMouth() && !m_dispenser->cardInRfid();
}

int CardIssuer::toMsec(int sec) const
{
    return Utils::cappedMsec(sec, m_timing.secondMs);
}

QDeferred<> CardIssuer::waitDispenser(void (Dispenser::*signal)(), int msec)
{
    // As the signal wait of the utilities, but the timer is the issuer's: an issuer destroyed meanwhile ends the wait
    // (rejected) instead of leaving it to a dispenser signal that may never come.
    QDeferred<> wait;
    QPointer<QTimer> timer = new QTimer(this);
    timer->setSingleShot(true);
    auto settled = std::make_shared<bool>(false);
    const auto finish = [timer, settled] {
        if (*settled)
            return false;
        *settled = true;
        if (timer) {
            timer->disconnect();
            timer->stop();
            timer->deleteLater();
        }
        return true;
    };
    connect(m_dispenser, signal, timer, [wait, finish] {
        if (finish())
            wait.resolve();
    });
    connect(timer, &QTimer::timeout, [wait, finish] {
        if (finish())
            wait.reject();
    });
    connect(timer, &QObject::destroyed, [wait, finish] {
        if (finish())
            wait.reject();
    });
    if (msec > 0)
        timer->start(msec);
    return wait;
}

void CardIssuer::finishReaderOff(const QDeferred<Result>& result, std::function<Tag::Ptr()> card, DisabledLog log)
{
    follow(
        this, m_rfid->disable(), result,
        [this, result, card, log](const RFID::Result&) {
            if (log == DisabledLog::Before)
                Log.info(QStringLiteral("RFID disabled"));
            resolve(result, card());
            if (log == DisabledLog::After)
                Log.info(QStringLiteral("RFID disabled"));
        },
        [this, result, card](const RFID::Result& failure) {
            // The card itself is done (read, written or dropped); a reader left on is no reason to fail the
            // operation, let alone to leave it unsettled.
            Log.warning(QStringLiteral("WARN: RFID disable failed : ") + failure.error);
            resolve(result, card());
        });
}

QDeferred<CardIssuer::Result> CardIssuer::dispose(bool b)
{
    QDeferred<Result> result;
    Log.info(QStringLiteral("Disposing card : ") + Utils::uidOrNone(m_currCard));
    if (!b)
        incrFailCount();
    follow(
        this, m_dispenser->dispose(), result,
        [this, result](const Dispenser::Result&) {
            Log.info(QStringLiteral("Card disposed : ") + Utils::uidOrNone(m_currCard));
            resolve(result, m_currCard);
        },
        [this, result](const Dispenser::Result& failure) {
            reject(result, QStringLiteral("Dispose failed : ") + failure.description);
        });
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Preparing and issuing

QDeferred<CardIssuer::Result> CardIssuer::moveCardOnRfid()
{
    QDeferred<Result> result;
    Log.info(QStringLiteral("Moving card on RFID"));
    if (m_dispenser->cardInRfid()) {
        Log.warning(QStringLiteral("WARN: Card already present. Skipping."));
        resolve(result, {});
    } else if (m_dispenser->cardInMouth()) {
        Log.warning(QStringLiteral("WARN: Card in mouth. Retracting."));
        follow(
            this, m_dispenser->accept(), result, [this, result](const Dispenser::Result&) { resolve(result, {}); },
            [this, result](const Dispenser::Result& failure) {
                reject(result, QStringLiteral("Accept failed : ") + failure.description);
            });
    } else {
        follow(
            this, m_dispenser->issue(), result, [this, result](const Dispenser::Result&) { resolve(result, {}); },
            [this, result](const Dispenser::Result& failure) {
                if (failure.code == CardAlreadyInRfPosition)
                    resolve(result, {});
                else
                    reject(result, QStringLiteral("Issue failed : ") + failure.description);
            });
    }
    return result;
}

QDeferred<CardIssuer::Result> CardIssuer::readCardUid()
{
    QDeferred<Result> result;
    Log.info(QStringLiteral("Reading card UID"));
    // A reader that reports a card without having named it yet is no card at hand: search for it as usual.
    if (m_rfid->state() == RFID::CardFound && m_rfid->activeCard()) {
        const Tag::Ptr card = m_rfid->activeCard();
        Log.info(QStringLiteral("Card already present : ") + Utils::uidOrNone(card));
        finishReaderOff(
            result, [card] { return card; }, DisabledLog::Before);
        return result;
    }
    follow(
        this, m_rfid->enable(false), result,
        [this, result](const RFID::Result&) {
            Log.info(QStringLiteral("RFID enabled."));
            follow(
                this, m_rfid->waitCardFound(m_timing.cardFoundMs), result,
                [this, result](const RFID::Result& found) {
                    Log.info(QStringLiteral("Card found : ") + Utils::uidOrNone(found.card));
                    setCurrCard(found.card);
                    finishReaderOff(
                        result, [this] { return m_currCard; }, DisabledLog::Before);
                },
                [this, result](const RFID::Result& failure) {
                    reject(result, QStringLiteral("Failed to find card : ") + failure.error);
                });
        },
        [this, result](
            const RFID::Result& failure) { reject(result, QStringLiteral("RFID enable failed : ") + failure.error); });
    return result;
}

QDeferred<CardIssuer::Result> CardIssuer::prepareCard()
{
    QDeferred<Result> result;
    Log.info(QStringLiteral("Preparing card"));
    const QString refusal = issueRefusal();
    if (!refusal.isEmpty()) {
        result.reject(Result { {}, refusal });
        return result;
    }
    follow(
        this, moveCardOnRfid(), result,
        [this, result](const Result&) {
            follow(
                this, readCardUid(), result,
                [this, result](const Result& read) {
                    resolve(result, read.card);
                    emit cardPrepared(read.card);
                },
                [this, result](const Result& failure) {
                    // The card that could not be identified goes to the box, counted; the caller learns why it
                    // failed once it is gone.
                    const auto passOn = [result, failure](const Result&) { result.reject(failure); };
                    follow(this, dispose(false), result, passOn, passOn);
                });
        },
        [result](const Result& failure) { result.reject(failure); });
    return result;
}

QDeferred<CardIssuer::Result> CardIssuer::issueCard(Card::Ptr card)
{
    QDeferred<Result> result;
    if (!card) {
        reject(result, QStringLiteral("No card to write"));
        return result;
    }
    const QString refusal = issueRefusal();
    if (!refusal.isEmpty()) {
        reject(result, refusal);
        return result;
    }

    const auto create = [this, result, card] {
        follow(
            this, createCard(card), result, [result](const Result& written) { result.resolve(written); },
            [this, result](const Result& failure) {
                const auto passOn = [result, failure](const Result&) { result.reject(failure); };
                follow(this, dispose(false), result, passOn, passOn);
            });
    };
    if (m_currCard) {
        Log.info(QStringLiteral("Card present. Creating."));
        create();
    } else {
        Log.warning(QStringLiteral("WARN: Card not present. Preparing."));
        follow(
            this, prepareCard(), result, [create](const Result&) { create(); },
            [result](const Result& failure) { result.reject(failure); });
    }
    return result;
}

QDeferred<CardIssuer::Result> CardIssuer::createCard(Card::Ptr card)
{
    QDeferred<Result> result;
    if (!card) {
        reject(result, QStringLiteral("No card to write"));
        return result;
    }
    Log.info(QStringLiteral("Creating card : %1").arg(card->name()));
    follow(
        this, m_rfid->enable(false), result,
        [this, result, card](const RFID::Result&) {
            Log.info(QStringLiteral("RFID enabled."));
            follow(
                this, m_rfid->waitCardFound(m_timing.cardFoundMs), result,
                [this, result, card](const RFID::Result& found) {
                    Log.info(QStringLiteral("Card found : ") + Utils::uidOrNone(found.card));
                    follow(
                        this, m_rfid->createCard(card->name()), result,
                        [this, result, card](const RFID::Result& created) {
                            Log.info(QStringLiteral("Writing card : ") + Utils::uidOrNone(created.card));
                            follow(
                                this, m_rfid->writeCard(card), result,
                                [this, result](const RFID::Result& written) {
                                    Log.info(QStringLiteral("Card written successfully : ")
                                        + Utils::uidOrNone(written.card));
                                    setCurrCard(written.card);
                                    resetFailCount();
                                    finishReaderOff(
                                        result, [this] { return m_currCard; }, DisabledLog::After);
                                },
                                [this, result](const RFID::Result& failure) {
                                    reject(result, QStringLiteral("Write card failed : ") + failure.error);
                                });
                        },
                        [this, result](const RFID::Result& failure) {
                            reject(result, QStringLiteral("Create card failed : ") + failure.error);
                        });
                },
                [this, result](const RFID::Result& failure) {
                    reject(result, QStringLiteral("Card search failed : ") + failure.error);
                });
        },
        [this, result](
            const RFID::Result& failure) { reject(result, QStringLiteral("RFID enable failed : ") + failure.error); });
    return result;
}

QDeferred<CardIssuer::Result> CardIssuer::writeCard(Card::Ptr card)
{
    QDeferred<Result> result;
    if (!card) {
        reject(result, QStringLiteral("No card to write"));
        return result;
    }
    Log.info(QStringLiteral("Writing card : uid=%1 name=%2").arg(card->uid(), card->name()));
    follow(
        this, m_rfid->writeCard(card), result,
        [this, result](const RFID::Result& written) {
            Log.info(QStringLiteral("Card written successfully : ") + Utils::uidOrNone(written.card));
            setCurrCard(written.card);
            finishReaderOff(
                result, [this] { return m_currCard; }, DisabledLog::After);
        },
        [this, result](
            const RFID::Result& failure) { reject(result, QStringLiteral("Write card failed : ") + failure.error); });
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Accepting and reading inserted cards

QDeferred<CardIssuer::Result> CardIssuer::enableAccept()
{
    QDeferred<Result> result;
    Log.info(QStringLiteral("Enabling automatic card acceptance"));
    follow(
        this, m_dispenser->enableAccept(), result, [this, result](const Dispenser::Result&) { resolve(result, {}); },
        [this, result](const Dispenser::Result& failure) { reject(result, failure.description); });
    return result;
}

QDeferred<CardIssuer::Result> CardIssuer::disableAccept()
{
    QDeferred<Result> result;
    Log.info(QStringLiteral("Disabling automatic card acceptance"));
    follow(
        this, m_dispenser->disableAccept(), result, [this, result](const Dispenser::Result&) { resolve(result, {}); },
        [this, result](const Dispenser::Result& failure) { reject(result, failure.description); });
    return result;
}

QDeferred<CardIssuer::Result> CardIssuer::acceptCard(int sec)
{
    QDeferred<Result> result;
    follow(
        this, enableAccept(), result,
        [this, result, sec](const Result&) {
            follow(
                this, waitCardInRfid(sec), result, [result](const Result& placed) { result.resolve(placed); },
                [result](const Result& failure) { result.reject(failure); });
        },
        [result](const Result& failure) { result.reject(failure); });
    return result;
}

QDeferred<CardIssuer::Result> CardIssuer::waitCardInRfid(int sec)
{
    QDeferred<Result> result;
    Log.info(QStringLiteral("Waiting for card to be placed on Rfid : timeout=") + QString::number(sec)
        + QStringLiteral(" sec"));
    if (m_dispenser->cardInRfid()) {
        resolve(result, m_currCard);
        return result;
    }
    follow(
        this, waitDispenser(&Dispenser::cardInRfidChanged, toMsec(sec)), result,
        [this, result] { resolve(result, m_currCard); }, [this, result] { reject(result, QStringLiteral("Timeout")); });
    return result;
}

QDeferred<CardIssuer::Result> CardIssuer::waitInserted(int sec)
{
    QDeferred<Result> result;
    Log.info(
        QStringLiteral("Waiting for card to be inserted : timeout=") + QString::number(sec) + QStringLiteral(" sec"));

    // The timer belongs to the issuer: destroying the issuer ends the wait.
    QPointer<QTimer> timer = new QTimer(this);
    timer->setSingleShot(true);
    auto connection = std::make_shared<QMetaObject::Connection>();
    auto settled = std::make_shared<bool>(false);
    const auto finish = [timer, connection, settled] {
        if (*settled)
            return false;
        *settled = true;
        QObject::disconnect(*connection);
        if (timer) {
            timer->stop();
            timer->deleteLater();
        }
        return true;
    };
    // Only a card that was read ends the wait well: the announcement of an unreadable card carries none, and the
    // current card may still be an older one.
    *connection = connect(this, &CardIssuer::cardInserted, this, [this, result, finish](Card::Ptr card) {
        if (!finish())
            return;
        if (card)
            resolve(result, card);
        else
            reject(result, QStringLiteral("Invalid card"));
    });
    connect(timer, &QTimer::timeout, this, [this, result, finish] {
        if (finish())
            reject(result, QStringLiteral("Timeout"));
    });
    connect(timer, &QObject::destroyed, [result, finish] {
        if (finish())
            result.reject(Result { {}, IssuerGone });
    });
    const int msec = toMsec(sec);
    if (msec > 0)
        timer->start(msec);
    return result;
}

QDeferred<CardIssuer::Result> CardIssuer::readCard()
{
    QDeferred<Result> result;
    Log.info(QStringLiteral("Reading card"));
    follow(
        this, m_rfid->enable(false), result,
        [this, result](const RFID::Result&) {
            Log.info(QStringLiteral("RFID enabled."));
            follow(
                this, m_rfid->waitCardFound(m_timing.cardFoundMs), result,
                [this, result](const RFID::Result& found) {
                    Log.info(QStringLiteral("Card found : ") + Utils::uidOrNone(found.card));
                    follow(
                        this, m_rfid->readCard(QStringLiteral("auto"), 1), result,
                        [this, result](const RFID::Result& read) {
                            Log.info(QStringLiteral("Card read successfully"));
                            setCurrCard(read.card);
                            resolve(result, m_currCard);
                        },
                        [this, result](const RFID::Result& failure) {
                            reject(result, QStringLiteral("Failed to read card : ") + failure.error);
                        });
                },
                [this, result](const RFID::Result& failure) {
                    reject(result, QStringLiteral("Failed to find card : ") + failure.error);
                });
        },
        [this, result](
            const RFID::Result& failure) { reject(result, QStringLiteral("RFID enable failed : ") + failure.error); });
    return result;
}

void CardIssuer::onCardInserted()
{
    Log.info(QStringLiteral("Card inserted"));
    QPointer<CardIssuer> self(this);
    readCard()
        .done([self](const Result& read) {
            if (!self)
                return;
            const Card::Ptr card = read.card.dynamicCast<Card>();
            if (!card) {
                Log.critical(QStringLiteral("ERROR: Invalid card : uid=%1").arg(Utils::uidOrNone(read.card)));
                emit self->cardInserted(Card::Ptr());
                return;
            }
            Log.info(QStringLiteral("Card read successfully : uid=%1 name=%2").arg(card->uid(), card->name()));
            self->setCurrCard(card);
            emit self->cardInserted(card);
        })
        .fail([self](const Result& failure) {
            if (!self)
                return;
            Log.critical(QStringLiteral("ERROR: Read card failed : ") + failure.error);
            emit self->cardInserted(Card::Ptr());
        });
}

// ---------------------------------------------------------------------------------------------------------------
// Ejecting, presenting, retracting, returning and collecting

QDeferred<CardIssuer::Result> CardIssuer::eject()
{
    QDeferred<Result> result;
    Log.info(QStringLiteral("Ejecting card"));
    const auto ejected = [this, result] {
        Log.info(QStringLiteral("Card ejected successfully"));
        resolve(result, m_currCard);
        emit cardEjected(m_currCard);
    };
    follow(
        this, m_dispenser->eject(), result,
        [this, result, ejected](const Dispenser::Result&) {
            // The dispenser may report the card in the mouth before it answers; that report is the confirmation.
            if (m_dispenser->cardInMouth()) {
                ejected();
                return;
            }
            follow(this, waitDispenser(&Dispenser::cardInMouthChanged, m_timing.sensorMs), result, ejected,
                [this, result] { reject(result, MouthTimeout); });
        },
        [this, result](const Dispenser::Result& failure) {
            reject(result, QStringLiteral("Failed to eject card : ") + failure.description);
        });
    return result;
}

QDeferred<CardIssuer::Result> CardIssuer::retract()
{
    QDeferred<Result> result;
    Log.info(QStringLiteral("Retracting card : ") + Utils::uidOrNone(m_currCard));
    const auto retracted = [this, result] {
        Log.info(QStringLiteral("Retracted card : ") + Utils::uidOrNone(m_currCard));
        resolve(result, {});
    };
    follow(
        this, m_dispenser->accept(), result,
        [this, result, retracted](const Dispenser::Result&) {
            // As with the eject: a reader-position report that came before the answer confirms the retract.
            if (m_dispenser->cardInRfid()) {
                retracted();
                return;
            }
            follow(this, waitDispenser(&Dispenser::cardInRfidChanged, m_timing.sensorMs), result, retracted,
                [this, result] { reject(result, QStringLiteral("Retract timeout")); });
        },
        [this, result](const Dispenser::Result& failure) {
            reject(result, QStringLiteral("Accept failed : ") + failure.description);
        });
    return result;
}

std::shared_ptr<CardIssuer::RemovalWatch> CardIssuer::watchRemoval()
{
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
    QDeferred<Result> result;
    Log.info(QStringLiteral("Waiting for card to be collected (timeout=%1 sec)").arg(sec));
    // Watched from before the eject: a driver may take the card while the eject still waits for its sensor.
    const std::shared_ptr<RemovalWatch> watch = watchRemoval();
    const auto awaitTaken = [this, result, sec, watch] {
        follow(
            this, waitRemoved(sec, watch), result, [this, result](const Result&) { resolve(result, {}); },
            [this, result](const Result& failure) { reject(result, failure.error); });
    };
    follow(
        this, eject(), result, [awaitTaken](const Result&) { awaitTaken(); },
        [this, result, awaitTaken](const Result& failure) {
            if (failure.error.contains(MouthTimeout)) {
                Log.warning(QStringLiteral("WARN: Eject failed : ") + failure.error);
                Log.warning(QStringLiteral("WARN: Considering eject successful."));
                // The card may well be in the mouth; it counts as taken only when it is seen taken.
                awaitTaken();
                return;
            }
            reject(result, QStringLiteral("Eject failed: ") + failure.error);
        });
    return result;
}

QDeferred<CardIssuer::Result> CardIssuer::waitRemoved(int sec)
{
    return waitRemoved(sec, watchRemoval());
}

QDeferred<CardIssuer::Result> CardIssuer::waitRemoved(int sec, std::shared_ptr<RemovalWatch> watch)
{
    QDeferred<Result> result;
    Log.info(QStringLiteral("Waiting for card to be collected (timeout=%1 sec)").arg(sec));
    const auto collected = [this, result] {
        Log.info(QStringLiteral("Card collected successfully"));
        resolve(result, {});
    };
    if (watch->seen) {
        collected();
        return result;
    }
    // The dispenser client's own subscription carries "/card/removed": a wait that subscribed only now could miss a
    // removal reported right after the eject's confirmation.
    follow(
        this, waitDispenser(&Dispenser::cardRemoved, toMsec(sec)), result, collected, [this, result, watch, collected] {
            if (cardPathEmpty()) {
                Log.warning(QStringLiteral("WARN: Card removal not reported, but no card in the card path"));
                // The card is gone as surely as if its removal had been reported: it is no longer ours.
                setCurrCard({});
                collected();
                return;
            }
            follow(
                this, retract(), result, [this, result](const Result&) { reject(result, NotCollected); },
                [this, result, watch, collected](const Result&) {
                    // The driver may have taken the card at the last moment, which is why there was none to draw in.
                    if (watch->seen || cardPathEmpty()) {
                        Log.warning(QStringLiteral("WARN: Card taken while retracting"));
                        setCurrCard({});
                        collected();
                        return;
                    }
                    reject(result, NotCollectedNotRetracted);
                });
        });
    return result;
}

QDeferred<CardIssuer::Result> CardIssuer::returnCard(Card::Ptr card)
{
    QDeferred<Result> result;
    follow(
        this, writeCard(card), result, [result](const Result& written) { result.resolve(written); },
        [result](const Result& failure) { result.reject(failure); });
    return result;
}

QDeferred<CardIssuer::Result> CardIssuer::collectCard()
{
    QDeferred<Result> result;
    Log.info(QStringLiteral("Collecting card : uid=") + Utils::uidOrNone(m_currCard));
    follow(
        this, m_dispenser->dispose(), result,
        [this, result](const Dispenser::Result&) {
            finishReaderOff(
                result, [] { return Tag::Ptr(); }, DisabledLog::None);
        },
        [this, result](const Dispenser::Result& failure) { reject(result, failure.description); });
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Card path tests

QDeferred<CardIssuer::Result> CardIssuer::testDispense()
{
    QDeferred<Result> result;
    const auto passOn = [result](const Result& failure) { result.reject(failure); };
    const auto disposeLast = [this, result, passOn] {
        // A failed last disposal is the test's failure; left unsettled it stopped the diagnostics.
        follow(
            this, dispose(true), result, [result](const Result& disposed) { result.resolve(disposed); }, passOn);
    };
    const auto retractThenDispose = [this, result, passOn, disposeLast] {
        follow(
            this, retract(), result, [disposeLast](const Result&) { disposeLast(); }, passOn);
    };
    const auto ejectThenBack = [this, result, passOn, retractThenDispose] {
        follow(
            this, eject(), result, [retractThenDispose](const Result&) { retractThenDispose(); }, passOn);
    };
    const auto readUid = [this, result, ejectThenBack] {
        follow(
            this, readCardUid(), result, [ejectThenBack](const Result&) { ejectThenBack(); },
            [this, result](const Result& failure) {
                const auto rejectRead = [result, failure](const Result&) { result.reject(failure); };
                follow(this, dispose(true), result, rejectRead, rejectRead);
            });
    };
    follow(
        this, moveCardOnRfid(), result, [readUid](const Result&) { readUid(); }, passOn);
    return result;
}

void CardIssuer::endAcceptTest(const QDeferred<Result>& result, QDeferred<Result> test)
{
    // Acceptance left on would let the dispenser draw in whatever is pushed into the mouth after the test.
    const auto switchOff = [this, result](bool passed, const Result& outcome) {
        follow(
            this, disableAccept(), result,
            [result, passed, outcome](const Result&) {
                if (passed)
                    result.resolve(outcome);
                else
                    result.reject(outcome);
            },
            [result, passed, outcome](const Result& failure) { result.reject(passed ? failure : outcome); });
    };
    follow(
        this, test, result, [switchOff](const Result& outcome) { switchOff(true, outcome); },
        [switchOff](const Result& outcome) { switchOff(false, outcome); });
}

QDeferred<CardIssuer::Result> CardIssuer::testAcceptEject()
{
    QDeferred<Result> result;
    QDeferred<Result> test;
    const auto ejectStep = [this, test] {
        follow(
            this, eject(), test, [test](const Result& ejected) { test.resolve(ejected); },
            [test](const Result& failure) { test.reject(failure); });
    };
    if (m_dispenser->cardInMouth()) {
        Log.info(QStringLiteral("Card in mouth. Retracting."));
        follow(
            this, retract(), test, [ejectStep](const Result&) { ejectStep(); },
            [test](const Result& failure) { test.reject(failure); });
    } else if (m_dispenser->cardInRfid()) {
        Log.info(QStringLiteral("Card in RFID. Ejecting."));
        ejectStep();
    } else {
        reject(test, QStringLiteral("No card found"));
    }
    endAcceptTest(result, test);
    return result;
}

QDeferred<CardIssuer::Result> CardIssuer::testAcceptDispose()
{
    QDeferred<Result> result;
    QDeferred<Result> test;
    const auto disposeStep = [this, test] {
        follow(
            this, dispose(true), test, [test](const Result& disposed) { test.resolve(disposed); },
            [test](const Result& failure) { test.reject(failure); });
    };
    const auto passOn = [test](const Result& failure) { test.reject(failure); };
    if (m_dispenser->cardInMouth()) {
        Log.info(QStringLiteral("Card in mouth. Retracting and disposing."));
        follow(
            this, retract(), test, [disposeStep](const Result&) { disposeStep(); }, passOn);
    } else if (m_dispenser->cardInRfid()) {
        Log.info(QStringLiteral("Card in RFID. Disposing."));
        disposeStep();
    } else {
        Log.info(QStringLiteral("No card found. Waiting insert."));
        follow(
            this, acceptCard(InsertWaitSec), test, [disposeStep](const Result&) { disposeStep(); }, passOn);
    }
    endAcceptTest(result, test);
    return result;
}

} // namespace manager

#pragma once

#include "cards/Card.h"
#include "cards/Tag.h"
#include "common/QDeferred.h"
#include "common/QDeferredWait.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace manager {

class RFID;
class Dispenser;

// Sequences the RFID reader and the card dispenser into whole card operations for both lanes: preparing and issuing
// cards at an entry lane, accepting, reading, returning and collecting them at an exit lane, presenting them to the
// driver, and the card path tests of the diagnostics. It derives one readiness state with a reason from both
// devices' reports, keeps the card currently in the card path, counts cards that failed and went to the storage box,
// and re-announces the dispenser's card events with that card. The terminal owns it; the reader and dispenser
// clients are the terminal's and outlive it. Every operation returns a deferred result that settles exactly once.
class CardIssuer : public QObject
{
    Q_OBJECT

public:
    enum State : int {
        Init = 0,
        Busy = 1,
        Ready = 2,
        Error = 3,
    };
    Q_ENUM(State)

    // Outcome of an operation: the card it worked on (null when none) and, on failure, why.
    struct Result
    {
        Tag::Ptr card;
        QString error;
    };

    // Time limits of the issuer's own waits. The defaults are the lane's; tests shorten them.
    struct Timing
    {
        int cardFoundMs = 1000; // the reader finding the card on it
        int sensorMs = 1000; // a dispenser sensor confirming an eject or a retract
        int secondMs = 1000; // one second of the waits that callers give in seconds
    };

    // Consecutive counted failures that put the issuer in Error.
    static constexpr int MaxFailures = 4;
    // How long the accept-and-dispose test waits for a card to be inserted.
    static constexpr int InsertWaitSec = 60;

    CardIssuer(RFID* rfid, Dispenser* dispenser, QObject* parent = nullptr);
    ~CardIssuer() override;

    State state() const { return m_state; }
    // An operation is under way: another one now would share the reader and the dispenser with it.
    bool isBusy() const { return !m_operations.isEmpty(); }
    QString reason() const { return m_reason; }
    Tag::Ptr currCard() const { return m_currCard; }
    int failCount() const { return m_failCount; }
    RFID* rfid() const { return m_rfid; }
    Dispenser* dispenser() const { return m_dispenser; }

    Timing timing() const { return m_timing; }
    void setTiming(const Timing& timing) { m_timing = timing; }

    static QString stateToStr(State state);

    // Preparing and issuing.
    QDeferred<Result> prepareCard();
    QDeferred<Result> issueCard(Card::Ptr card);
    QDeferred<Result> moveCardOnRfid();
    QDeferred<Result> readCardUid();
    QDeferred<Result> createCard(Card::Ptr card);
    QDeferred<Result> writeCard(Card::Ptr card);

    // Accepting and reading inserted cards.
    QDeferred<Result> enableAccept();
    QDeferred<Result> disableAccept();
    QDeferred<Result> acceptCard(int sec);
    QDeferred<Result> waitCardInRfid(int sec);
    QDeferred<Result> waitInserted(int sec);
    QDeferred<Result> readCard();

    // Ejecting, presenting, retracting, returning and collecting.
    QDeferred<Result> eject();
    QDeferred<Result> retract();
    QDeferred<Result> presentCard(int sec);
    QDeferred<Result> waitRemoved(int sec);
    QDeferred<Result> returnCard(Card::Ptr card);
    QDeferred<Result> collectCard();

    // Drops the card into the storage box; an unorderly disposal (b false) counts a failed card first.
    QDeferred<Result> dispose(bool b);

    // Card path tests of the diagnostics.
    QDeferred<Result> testDispense();
    QDeferred<Result> testAcceptEject();
    QDeferred<Result> testAcceptDispose();

signals:
    void stateChanged();
    void cardInserted(Card::Ptr card);
    void cardPrepared(Tag::Ptr card);
    void cardDisposed(Tag::Ptr card);
    void cardEjected(Tag::Ptr card);
    void cardRemoved(Tag::Ptr card);

private:
    struct RemovalWatch;
    // One operation in progress: its result settles once. Whatever is still pending when the issuer is destroyed is
    // rejected with "Card issuer destroyed", so no caller waits for ever.
    using Operation = QDeferredWait<Result>;

    Operation begin();
    void end(quint64 id);
    // Settles the operation as the chain settles.
    static void settle(const Operation& operation, QDeferred<Result> chain);
    // A reader or dispenser request as a step of an operation: its card on success; on failure one critical line and
    // a failure whose text is prefix followed by the device's.
    template<class R> QDeferred<Result> step(QDeferred<R> request, const QString& prefix) const;
    // Waits for the given operation or step to settle, either way, then fails with failure.
    static QDeferred<Result> failAfter(QDeferred<Result> cleanUp, const Result& failure);
    // Drops a card that has left the card path without an event telling so, when the sensors say so while no
    // operation runs.
    void checkHeldCard();

    void connectSignals();
    void checkState();
    void setState(State state, const QString& reason);
    void incrFailCount();
    void resetFailCount();
    void setCurrCard(Tag::Ptr card);
    void onCardFound(Tag::Ptr card);
    void onCardDisposed();
    void onCardRemoved();
    void onCardInserted();

    void reject(const Operation& operation, const QString& text) const;
    void resolve(const Operation& operation, Tag::Ptr card) const;

    // Why a card may not be prepared or issued now; empty when it may.
    QString issueRefusal() const;
    // Where the last step's "RFID disabled" line goes relative to the resolution.
    enum class DisabledLog { Before, After, None };
    // Switches the reader off as the last step of an operation and resolves it with the card that card() gives then.
    void finishReaderOff(const Operation& result, std::function<Tag::Ptr()> card, DisabledLog log);
    // Follows "/card/removed" from now on, so that a removal reported while another step runs is not missed.
    std::shared_ptr<RemovalWatch> watchRemoval();
    QDeferred<Result> waitRemoved(int sec, std::shared_ptr<RemovalWatch> watch);
    // Ends an accept test with acceptance switched off; the test's own failure goes before one of the switch.
    void endAcceptTest(const Operation& result, QDeferred<Result> test);
    // Resolves at the dispenser's next signal, rejects after msec (0: no limit) or when the issuer goes.
    QDeferred<> waitDispenser(void (Dispenser::*signal)(), int msec);
    // No sensor shows a card at the reader position or in the mouth.
    bool cardPathEmpty() const;
    int toMsec(int sec) const;

    RFID* m_rfid;
    Dispenser* m_dispenser;
    State m_state = Init;
    QString m_reason;
    Tag::Ptr m_currCard;
    int m_failCount = 0;
    Timing m_timing;
    QHash<quint64, Operation> m_operations;
    quint64 m_lastOperation = 0;
};

} // namespace manager

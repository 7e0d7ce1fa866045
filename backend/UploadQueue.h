#pragma once

#include "backend/Transaction.h"
#include "common/QDeferred.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace Backend {

class Database;

// The card back office's queue of card transactions. Every transaction handed over is kept in the local store and
// uploaded one at a time, re-transmitted by a schedule until the back office takes it or refuses it for good; a
// transaction the store cannot take, or whose outcome it cannot write, is kept here meanwhile, so that nothing is
// lost or sent again needlessly. Owned by the back-office client (CardBO), which gives it the request that carries a
// transaction and the handling of a failed answer, and starts and stops its pending timer. GUI thread only.
class UploadQueue : public QObject
{
    Q_OBJECT

public:
    // "Now" for the schedule.
    using Clock = std::function<QDateTime()>;
    // Posts a transaction's JSON form to the back office; settles with the HTTP status (0: no answer) and the body.
    using Transmit = std::function<QDeferred<int, QJsonValue>(const QJsonObject& body)>;
    // An answer that is not a success, as the client handles every failed request.
    using Failed = std::function<void(int status, const QJsonValue& body)>;

    struct Timing
    {
        int pendingMs = 120000; // the upload of due transactions, and again after each transmission
        int retransmitSecondMs = 1000; // one second of the re-transmit schedule
    };

    // What an upload's answer makes of its transaction: "OK", "FAILED", or "PENDING" again after delaySec.
    struct Outcome
    {
        QString sendStatus;
        qint64 delaySec = 0;
    };
    // From the answer's HTTP status (below 100: no answer) and the attempts made, the one answered included.
    static Outcome outcome(int status, int attempts);
    // The wait before the next attempt after that many.
    static qint64 retransmitDelaySec(int attempts);

    UploadQueue(Database& database, Transmit transmit, Failed failed, Clock now, const Timing& timing,
        QObject* parent = nullptr);
    ~UploadQueue() override;

    // The pending timer: the client's start and stop.
    void start();
    void stop();

    // Stores the transaction and uploads what is due.
    void add(const Transaction::Ptr& trans);

    // Transactions held here: not in the store yet, or with an outcome the store has not taken yet.
    int unstoredCount() const { return m_unstored.size(); }
    int unwrittenCount() const { return m_unwritten.size(); }
    // Transactions waiting for their upload: stored pending, and held here.
    int pendingCount() const;

private:
    // The next transaction to upload and how many are due, itself included.
    struct Due
    {
        Transaction::Ptr transaction;
        int count = 0;
    };

    // The upload of due transactions, started from the event loop, never from within another run.
    void scheduleUpload();
    void uploadDue();
    void storeHeld();
    Due nextDue();
    int storedDueCount(bool anyDue, const QDateTime& now);
    void transmit(const Transaction::Ptr& transaction);
    void onUploadAnswer(const Transaction::Ptr& transaction, int status, const QJsonValue& body);
    // Writes the outcome to the store; false when it could not, and the outcome is then kept here.
    bool writeOutcome(const Transaction::Ptr& transaction);

    Database& m_database;
    Transmit m_transmit;
    Failed m_failed;
    Clock m_now;
    Timing m_timing;
    QTimer m_pendingTimer;
    QMutex m_uploadLock;
    bool m_uploadQueued = false;
    QList<Transaction::Ptr> m_unstored; // in the order handed over
    QHash<QString, Transaction::Ptr> m_unwritten; // by uuid
    // The stored due transactions while a backlog drains (-1: to be counted), and when the count must be made anew.
    int m_storedDue = -1;
    QDateTime m_storedDueUntil;
};

} // namespace Backend

#include "backend/UploadQueue.h"

#include "backend/Database.h"
#include "common/ComponentLog.h"

#include <QMetaObject>
#include <QPointer>

#include <algorithm>

namespace Backend {

namespace {

    // The queue's lines are the back-office client's.
    const ComponentLog Log(QStringLiteral("[Backend::CardBO] "));

    const QString kPending = QStringLiteral("PENDING");
    const QString kOk = QStringLiteral("OK");
    const QString kFailed = QStringLiteral("FAILED");

} // namespace

qint64 UploadQueue::retransmitDelaySec(int attempts)
{
    if (attempts <= 3)
        return 60;
    if (attempts <= 6)
        return 900;
    if (attempts <= 9)
        return 3600;
    return 21600;
}

UploadQueue::Outcome UploadQueue::outcome(int status, int attempts)
{
    if (status == 200 || status == 201)
        return { kOk, 0 };
    // No answer at all, credentials not (yet) accepted, a server in trouble, and the statuses that say by
    // definition "not now": 408 (the server timed out), 425 (too early) and 429 (too many requests).
    const bool transient = status < 100 || status == 401 || status == 403 || status == 408 || status == 425
        || status == 429 || (status >= 500 && status <= 599);
    if (transient)
        return { kPending, retransmitDelaySec(attempts) };
    return { kFailed, 0 };
}

UploadQueue::UploadQueue(
    Database& database, Transmit transmit, Failed failed, Clock now, const Timing& timing, QObject* parent)
    : QObject(parent)
    , m_database(database)
    , m_transmit(std::move(transmit))
    , m_failed(std::move(failed))
    , m_now(std::move(now))
    , m_timing(timing)
{
    m_pendingTimer.setSingleShot(false);
    m_pendingTimer.setInterval(m_timing.pendingMs);
    connect(&m_pendingTimer, &QTimer::timeout, this, &UploadQueue::uploadDue);
}

UploadQueue::~UploadQueue()
{
    // A transmission still in flight holds the lock; its answer will not come here any more.
    m_uploadLock.tryLock();
    m_uploadLock.unlock();
}

void UploadQueue::start()
{
    m_pendingTimer.start();
}

void UploadQueue::stop()
{
    m_pendingTimer.stop();
}

int UploadQueue::pendingCount() const
{
    // Those held here, not in the store yet, are as pending as the stored ones.
    const int held = int(std::count_if(m_unstored.cbegin(), m_unstored.cend(),
        [](const Transaction::Ptr& kept) { return kept->sendDetails().sendStatus == kPending; }));
    return m_database.transCount(kPending) + held;
}

void UploadQueue::add(const Transaction::Ptr& trans)
{
    if (!trans)
        return;
    // A passage reported twice: its stored row stands. Taken for a failed insert, it would be refused for ever and
    // block every transaction held behind it.
    if (m_database.transExists(trans->uuid())) {
        Log.warning(QStringLiteral("WARN: Transaction already stored, keeping the stored one : ") + trans->toString());
        scheduleUpload();
        return;
    }
    if (!m_database.transAdd(trans)) {
        // Not in the store, so no run would ever find it: kept here, stored as soon as the store takes it, and
        // uploaded from here meanwhile.
        const bool held = std::any_of(m_unstored.cbegin(), m_unstored.cend(),
            [&trans](const Transaction::Ptr& kept) { return kept->uuid() == trans->uuid(); });
        if (!held) {
            Transaction::SendDetails& details = trans->sendDetails();
            details = Transaction::SendDetails();
            details.sendSchedDate = m_now();
            m_unstored.append(trans);
            Log.warning(
                QStringLiteral("WARN: Transaction kept in memory until the store takes it : ") + trans->toString());
        }
    }
    scheduleUpload();
}

void UploadQueue::scheduleUpload()
{
    // Each run starts from the event loop: a back office that fails every request at once (no URL) would
    // otherwise have each run start the next from inside the last, one stack frame deeper per due transaction.
    if (m_uploadQueued)
        return;
    m_uploadQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this]() {
            m_uploadQueued = false;
            uploadDue();
        },
        Qt::QueuedConnection);
}

void UploadQueue::storeHeld()
{
    // Each held transaction is tried: one the store refuses keeps none of the others from it.
    for (auto it = m_unstored.begin(); it != m_unstored.end();) {
        const Transaction::Ptr transaction = *it;
        if (m_database.transExists(transaction->uuid())) {
            Log.warning(QStringLiteral("WARN: Transaction already stored, keeping the stored one : ")
                + transaction->toString());
            it = m_unstored.erase(it);
            continue;
        }
        if (!m_database.transAdd(transaction)) {
            ++it;
            continue;
        }
        m_storedDue = -1; // a new row, due now or later by what it has been through
        it = m_unstored.erase(it);
        Log.info(QStringLiteral("Transaction stored : ") + transaction->toString());
        // The row starts pending and due now: what this transaction has been through since goes in too.
        if (!m_database.transUpdate(transaction))
            m_unwritten.insert(transaction->uuid(), transaction);
    }
    for (auto it = m_unwritten.begin(); it != m_unwritten.end();) {
        m_storedDue = -1;
        if (m_database.transUpdate(it.value()))
            it = m_unwritten.erase(it);
        else
            ++it;
    }
}

UploadQueue::Due UploadQueue::nextDue()
{
    Due due;
    const QDateTime now = m_now();
    const auto consider = [&due, &now](const Transaction::Ptr& transaction) {
        const Transaction::SendDetails& details = transaction->sendDetails();
        if (details.sendStatus != kPending || details.sendSchedDate > now)
            return;
        ++due.count;
        if (!due.transaction || details.sendSchedDate < due.transaction->sendDetails().sendSchedDate)
            due.transaction = transaction;
    };
    for (const Transaction::Ptr& transaction : qAsConst(m_unstored))
        consider(transaction);
    for (const Transaction::Ptr& transaction : qAsConst(m_unwritten))
        consider(transaction);

    Transaction::Ptr stored;
    int storedCount = 0;
    if (m_unwritten.isEmpty()) {
        stored = m_database.transEarliestDue();
        storedCount = storedDueCount(stored != nullptr, now);
    } else {
        m_storedDue = -1;
        // The rows of transactions held here are stale: their outcome is the one held.
        QList<Transaction::Ptr> list = m_database.transDueForSend();
        list.erase(std::remove_if(list.begin(), list.end(),
                       [this](const Transaction::Ptr& row) { return m_unwritten.contains(row->uuid()); }),
            list.end());
        storedCount = list.size();
        if (!list.isEmpty())
            stored = list.last();
    }
    due.count += storedCount;
    if (stored
        && (!due.transaction || stored->sendDetails().sendSchedDate <= due.transaction->sendDetails().sendSchedDate))
        due.transaction = stored;
    return due;
}

int UploadQueue::storedDueCount(bool anyDue, const QDateTime& now)
{
    // Counting the due rows walks all of them: while a backlog drains, the count is kept here instead, one off for
    // each upload written back, and counted anew when a row was added, an outcome was not a success, or a row
    // scheduled for later has fallen due.
    if (!anyDue) {
        m_storedDue = -1;
        return 0;
    }
    if (m_storedDue < 0 || (m_storedDueUntil.isValid() && now >= m_storedDueUntil)) {
        const Database::DueCount counted = m_database.transDueCount();
        m_storedDue = counted.count;
        m_storedDueUntil = counted.nextScheduled;
    }
    return std::max(m_storedDue, 1);
}

void UploadQueue::uploadDue()
{
    storeHeld();
    const Due due = nextDue();
    if (!due.transaction)
        return;
    if (!m_uploadLock.tryLock())
        return; // the run after the transmission in flight takes it
    m_pendingTimer.stop();
    Log.info(
        QStringLiteral("Sending transaction (remaining=%1) : %2").arg(due.count - 1).arg(due.transaction->toString()));
    transmit(due.transaction);
}

void UploadQueue::transmit(const Transaction::Ptr& transaction)
{
    const QPointer<UploadQueue> self(this);
    m_transmit(transaction->toJson())
        .done([self, transaction](int status, QJsonValue body) {
            if (self)
                self->onUploadAnswer(transaction, status, body);
        })
        .fail([self, transaction](int status, QJsonValue body) {
            if (self)
                self->onUploadAnswer(transaction, status, body);
        });
}

void UploadQueue::onUploadAnswer(const Transaction::Ptr& transaction, int status, const QJsonValue& body)
{
    Transaction::SendDetails& details = transaction->sendDetails();
    const QDateTime now = m_now();
    details.sendStatus = kPending;
    details.sendDate = now;
    details.sendAttempts += 1;
    details.respStatus = status;
    details.respData = body.isObject() ? body.toObject() : QJsonObject();

    const Outcome result = outcome(status, details.sendAttempts);
    if (result.sendStatus == kOk) {
        details.sendStatus = kOk;
        details.sendSchedDate = QDateTime();
        Log.info(QStringLiteral("Transaction sent successfully : ") + transaction->toString());
    } else {
        m_failed(status, body);
        details.sendStatus = result.sendStatus;
        if (result.sendStatus == kPending) {
            details.sendSchedDate = now.addMSecs(result.delaySec * m_timing.retransmitSecondMs);
            Log.info(QStringLiteral("Scheduling re-transmit at %1 (attempts=%2) : %3")
                         .arg(details.sendSchedDate.toString(Qt::ISODate))
                         .arg(details.sendAttempts)
                         .arg(transaction->toString()));
        } else {
            details.sendSchedDate = QDateTime();
            Log.warning(QStringLiteral("WARN: Transaction will not be re-transmitted : ") + transaction->toString());
        }
    }

    const bool written = writeOutcome(transaction);
    m_uploadLock.unlock();
    m_pendingTimer.start(m_timing.pendingMs);
    // An outcome the store did not take waits for the pending timer: the next run would find the row as it was,
    // due, and send the transaction again at once.
    if (written)
        scheduleUpload();
}

bool UploadQueue::writeOutcome(const Transaction::Ptr& transaction)
{
    const QString uuid = transaction->uuid();
    const bool unstored = std::any_of(
        m_unstored.cbegin(), m_unstored.cend(), [&uuid](const Transaction::Ptr& kept) { return kept->uuid() == uuid; });
    if (unstored)
        return true; // its row is yet to be written, with this outcome
    if (m_database.transUpdate(transaction)) {
        m_unwritten.remove(uuid);
        if (transaction->sendDetails().sendStatus == kOk && m_storedDue > 0)
            --m_storedDue;
        else
            m_storedDue = -1;
        return true;
    }
    m_storedDue = -1;
    if (!m_unwritten.contains(uuid))
        Log.warning(QStringLiteral("WARN: Transaction outcome kept in memory until the store takes it : ")
            + transaction->toString());
    m_unwritten.insert(uuid, transaction);
    return false;
}

} // namespace Backend

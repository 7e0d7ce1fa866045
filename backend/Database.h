#pragma once

#include "backend/Transaction.h"
#include "common/SqlDatabase.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

class Config;

namespace Backend {

// The terminal's local store "terminal.db": the reference lists of customs offices and locations, a few parameters
// (the API key lives in user-scope settings instead), the card blacklist, and every card transaction with its upload
// bookkeeping, kept until the card back office has taken it. Owned by the terminal, used on the GUI thread by the
// back-office client, the terminal and the status documents.
//
// Every statement runs on its own and commits before it returns (a list from the back office in one transaction), in
// SQLite's write-ahead log with synchronous commits: a transaction that transAdd reports as stored is on disk,
// whatever happens to the process next, and a commit waits for the disk once.
class Database : public QObject
{
    Q_OBJECT

public:
    // One row of Customs or Locations.
    struct DataRecord
    {
        int id = 0;
        QString name;
        QString uuid;
    };

    // The earliest due transaction (null when none is due) and how many are due, itself included.
    struct NextDue
    {
        Transaction::Ptr transaction;
        int count = 0;
    };

    // How many transactions are due, and when the first of those scheduled later falls due (null when none is).
    struct DueCount
    {
        int count = 0;
        QDateTime nextScheduled;
    };

    // "Now" for scheduling and due times; the system's local time unless a test moves it.
    using Clock = std::function<QDateTime()>;

    explicit Database(Config& config, QObject* parent = nullptr);
    Database(Config& config, const QString& fileName, Clock now, QObject* parent = nullptr);

    // The user-scope settings file that holds the API key, named without opening it.
    static QString apiKeyFileName();

    QVariant param(const QString& key);
    void setParam(const QString& key, const QVariant& value);
    QStringList paramKeys();

    void setCustoms(const QList<DataRecord>& records);
    void setLocations(const QList<DataRecord>& records);
    DataRecord findCustoms(int id);
    DataRecord findLocation(int id);
    QList<DataRecord> customs();
    QList<DataRecord> locations();

    // Runs the writes in one transaction of the file: one commit, and one wait for the disk, for a whole list.
    void inOneTransaction(const std::function<void()>& writes);

    void blacklistAdd(const QString& uid);
    void blacklistRemove(const QString& uid);
    bool isBlacklisted(const QString& uid);

    // Stores the transaction pending and due now, whatever its own bookkeeping says. False when the row could not be
    // written (the uuid is already stored, the file is read-only, locked or full), with a critical line that names
    // the transaction: it is then not in the store.
    bool transAdd(const Transaction::Ptr& transaction);
    // A row with that uuid is in the store; false also when the store cannot be read.
    bool transExists(const QString& uuid);
    // Writes the bookkeeping back; false, the row left as it was, when the statement failed.
    bool transUpdate(const Transaction::Ptr& transaction);
    int transCount(const QString& status);
    // Pending transactions due now, latest scheduled first.
    QList<Transaction::Ptr> transDueForSend();
    // The transaction transDueForSend lists last and the size of that list, without reading the due rows.
    NextDue transNextDue();
    // The transaction transDueForSend lists last, found in the index without counting the others.
    Transaction::Ptr transEarliestDue();
    // Counting walks the due part of the index: a cost that grows with the backlog.
    DueCount transDueCount();
    QList<Transaction::Ptr> transPending();
    int transCleanup(const QDateTime& before);

    // The transaction of the query's current row, columns by position.
    static Transaction::Ptr deserialize(const QSqlQuery& query);

signals:
    void paramChanged(QString key, QVariant value);
    void customsChanged();
    void locationsChanged();

private:
    void createTables();
    // The API key's settings file, of an earlier set-up, made readable by its owner only.
    void keepKeyPrivate();
    // The API key its settings file holds; none when the file is missing or refused (a refusal is logged once).
    QString storedKey();
    void setRecords(const QString& table, const QList<DataRecord>& records);
    DataRecord findRecord(const QString& table, int id);
    QList<DataRecord> records(const QString& table);
    QList<Transaction::Ptr> transactions(QSqlQuery& query);

    Config& m_config;
    Clock m_now;
    SqlDatabase m_db;
    const QString m_keyFileName;
    // Why the key file was last refused; empty while it is not.
    QString m_keyFileRefusal;
    bool m_keyFileIsLink = false;
    // A key the disk did not take, used for the rest of the run; null while the file holds the key.
    QString m_unstoredKey;
    int m_transactionDepth = 0;
};

} // namespace Backend

#pragma once

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

class Config;

// What the store benchmarks share: a file laid out as the local store makes it, filled with pending transactions,
// and the bare QtSql loop that drains it with the store's own select and update and nothing else, the baseline the
// store and the back-office client are measured against.
namespace BareStore {

// The benchmark's start: the log as the terminal runs by default (information and above, debug lines filtered out
// before they are built, nothing written), and the number of transactions from "--transactions=N" (10000 by
// default); 0 for a number below 1.
int start(int argc, char** argv);

// The first scheduled time of the rows; "now" of the store while they are made.
extern const QDateTime kBase;

// A connection of its own on a file, closed and removed when it goes.
class Connection
{
public:
    Connection(const QString& name, const QString& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }

private:
    QString m_name;
};

// Runs the prepared query; false, with the error on standard error, when it fails.
bool check(QSqlQuery& query);

// The file as the store makes it (its tables and index), holding count pending transactions of the given type due at
// distinct seconds in an order unlike the order of insertion, as a terminal that was away from its back office for a
// while leaves it; vorezDbId empty gives each row its own uuid there. Filled in one transaction: the set-up is not
// measured.
bool prepare(Config& config, const QString& path, int count, const QString& type, const QString& vorezDbId);

// Drains the file as the uploader does, by hand: the next due row, then its outcome written as accepted with respData,
// one after the other, with the store's journal and synchronous writes, and nothing more: no count of the rest. Stops
// after limit rows (0: none) or when none is due. The number of rows drained.
int drainBare(const QString& path, const QDateTime& now, const QString& respData, int limit = 0);

} // namespace BareStore

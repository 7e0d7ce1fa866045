/*
 * Makes and drains the benchmark's store files. prepare lets Backend::Database lay a file out and
 * then fills it through a connection of its own in one transaction. drainBare opens the file under
 * another connection name and repeats select-next-due then update-by-uuid until nothing is due or
 * the limit is reached. Connection holds a named QtSql connection for its lifetime, so two live
 * connections must not share a name.
 */
#include "bench/BareStore.h"

#include "backend/Database.h"
#include "backend/Transaction.h"
#include "common/Logger.h"

#include <QSqlError>
#include <QVariant>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace BareStore {

int start(int argc, char** argv)
{
    manager::Logger& logger = manager::Logger::instance();
    logger.setSyslog(false);
    logger.setStderr(false);
    logger.setLevel(manager::Logger::Info);

    int count = 10000;
    for (int i = 1; i < argc; ++i) {
        // 15 is the length of "--transactions="; a value that is not a number gives 0 from atoi,
        // which the return turns into 0.
        if (std::strncmp(argv[i], "--transactions=", 15) == 0)
            count = std::atoi(argv[i] + 15);
    }
    return count < 1 ? 0 : count;
}

const QDateTime kBase(QDate(2024, 3, 5), QTime(0, 0, 0), Qt::LocalTime);

namespace {

    const QString kInsert = QStringLiteral(
        "INSERT INTO Transactions (type, uuid, timestamp, deviceSerial, cardUid, vorezDbId, errorDetails, sendDate, "
        "sendSchedDate, sendStatus, sendAttempts, respStatus, respData) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?)");
    const QString kNextDue = QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = 'PENDING' AND "
                                            "sendSchedDate <= ? ORDER BY sendSchedDate, rowid LIMIT 1");
    const QString kUpdate = QStringLiteral("UPDATE Transactions SET sendDate = ?, sendStatus = ?, sendSchedDate = ?, "
                                           "sendAttempts = ?, respStatus = ?, respData = ? WHERE uuid = ?");

} // namespace

Connection::Connection(const QString& name, const QString& path)
    : m_name(name)
{
    // A failed open is only reported; queries on this connection then fail and check reports them.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    if (!db.open())
        std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(path), qPrintable(db.lastError().text()));
}

Connection::~Connection()
{
    QSqlDatabase::database(m_name, false).close();
    QSqlDatabase::removeDatabase(m_name);
}

bool check(QSqlQuery& query)
{
    if (query.exec())
        return true;
    std::fprintf(stderr, "%s: %s\n", qPrintable(query.lastQuery()), qPrintable(query.lastError().text()));
    return false;
}

bool prepare(Config& config, const QString& path, int count, const QString& type, const QString& vorezDbId)
{
    {
        // The store lives only in this scope: it creates the tables and index and lets go of the
        // file before the bare connection fills it.
        Backend::Database store(config, path, [] { return kBase; });
    }
    const Connection connection(QStringLiteral("prepare"), path);
    QSqlDatabase db = connection.db();
    db.transaction();
    {
        QSqlQuery insert(db);
        insert.prepare(kInsert);
        for (int i = 0; i < count; ++i) {
            const QString uuid = Backend::Transaction::createUid();
            // The due second is i*7919 mod count, in 64 bits so the product cannot overflow int.
            // With count 10, i = 0..3 gives seconds 0, 9, 8, 7. The seconds stay distinct unless
            // count is a multiple of 7919.
            const QString due = kBase.addSecs((qint64(i) * 7919) % count).toString(Qt::ISODate);
            insert.addBindValue(type);
            insert.addBindValue(uuid);
            insert.addBindValue(due);
            insert.addBindValue(QStringLiteral("SN-BENCH"));
            insert.addBindValue(QStringLiteral("CARD-%1").arg(i));
            insert.addBindValue(vorezDbId.isEmpty() ? uuid : vorezDbId);
            insert.addBindValue(QString());
            insert.addBindValue(QString());
            insert.addBindValue(due);
            insert.addBindValue(QStringLiteral("PENDING"));
            insert.addBindValue(0);
            insert.addBindValue(0);
            insert.addBindValue(QString());
            if (!check(insert))
                return false;
        }
    }
    return db.commit();
}

int drainBare(const QString& path, const QDateTime& now, const QString& respData, int limit)
{
    const Connection connection(QStringLiteral("bare"), path);
    QSqlDatabase db = connection.db();
    QSqlQuery pragma(db);
    // These settings hold for this connection, so each update below commits in WAL mode with full
    // syncs.
    pragma.exec(QStringLiteral("PRAGMA journal_mode = WAL"));
    pragma.exec(QStringLiteral("PRAGMA synchronous = FULL"));
    const QString nowText = now.toString(Qt::ISODate);
    int drained = 0;
    QSqlQuery select(db);
    select.prepare(kNextDue);
    QSqlQuery update(db);
    update.prepare(kUpdate);
    // A limit of 0 or less drains until nothing is due.
    while (limit <= 0 || drained < limit) {
        select.bindValue(0, nowText);
        if (!check(select) || !select.next())
            break;
        // The row is read by position from SELECT *, so uuid must be the table's second column and
        // sendAttempts its eleventh.
        const QString uuid = select.value(1).toString();
        const int attempts = select.value(10).toInt();
        // This releases the select's statement before the update writes and before the next pass
        // runs the select again.
        select.finish();
        update.bindValue(0, nowText);
        // Status OK puts the row out of kNextDue's reach, so each pass gets a different row.
        update.bindValue(1, QStringLiteral("OK"));
        update.bindValue(2, QString());
        update.bindValue(3, attempts + 1);
        update.bindValue(4, 201);
        update.bindValue(5, respData);
        update.bindValue(6, uuid);
        if (!check(update))
            break;
        ++drained;
    }
    return drained;
}

} // namespace BareStore

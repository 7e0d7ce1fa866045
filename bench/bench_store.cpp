// Draining the local store as the transaction uploader does: 10,000 pending transactions, each taken as the next
// due one and then written back as accepted ("OK") with transUpdate, one after the other. Beside it, in the same run,
// a bare QtSql loop runs the same select and update on a file of its own with the same rows, the same journal and
// synchronous writes, and nothing else: no records, no store. Both wall times and their ratio are printed, so the
// figure compares across machines and disks, and the processor time of each in user space and in the kernel.
//
//   bench_store [--transactions=N]

#include "backend/Database.h"
#include "common/Config.h"
#include "common/Logger.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

namespace {

const QDateTime kBase(QDate(2024, 3, 5), QTime(0, 0, 0), Qt::LocalTime);

const QString kInsert = QStringLiteral(
    "INSERT INTO Transactions (type, uuid, timestamp, deviceSerial, cardUid, vorezDbId, errorDetails, sendDate, "
    "sendSchedDate, sendStatus, sendAttempts, respStatus, respData) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
const QString kNextDue = QStringLiteral(
    "SELECT *, (SELECT COUNT(*) FROM Transactions WHERE sendStatus = 'PENDING' AND sendSchedDate <= ?) "
    "FROM Transactions WHERE sendStatus = 'PENDING' AND sendSchedDate <= ? ORDER BY sendSchedDate, rowid LIMIT 1");
const QString kUpdate = QStringLiteral("UPDATE Transactions SET sendDate = ?, sendStatus = ?, sendSchedDate = ?, "
                                       "sendAttempts = ?, respStatus = ?, respData = ? WHERE uuid = ?");

// A connection of its own on a file, closed and removed when it goes.
class Connection
{
public:
    Connection(const QString& name, const QString& path)
        : m_name(name)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open())
            std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(path), qPrintable(db.lastError().text()));
    }
    ~Connection()
    {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }

private:
    QString m_name;
};

// Processor time of the process so far, in user space and in the kernel.
struct Cpu
{
    double userMs = 0;
    double systemMs = 0;

    static Cpu now()
    {
        rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
        return { ms(usage.ru_utime), ms(usage.ru_stime) };
    }
    Cpu operator-(const Cpu& other) const { return { userMs - other.userMs, systemMs - other.systemMs }; }
};

bool check(QSqlQuery& query)
{
    if (query.exec())
        return true;
    std::fprintf(stderr, "%s: %s\n", qPrintable(query.lastQuery()), qPrintable(query.lastError().text()));
    return false;
}

// The file as the store makes it (its tables and index), holding count pending transactions whose scheduled times
// are spread over distinct seconds in an order unlike the order of insertion. Filled in one transaction: the set-up
// is not measured.
bool prepare(Config& config, const QString& path, int count)
{
    {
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
            const qint64 second = (qint64(i) * 7919) % count;
            insert.addBindValue(QStringLiteral("ISSUANCE"));
            insert.addBindValue(uuid);
            insert.addBindValue(kBase.addSecs(second).toString(Qt::ISODate));
            insert.addBindValue(QStringLiteral("SN-BENCH"));
            insert.addBindValue(QStringLiteral("CARD-%1").arg(i));
            insert.addBindValue(uuid);
            insert.addBindValue(QString());
            insert.addBindValue(QString());
            insert.addBindValue(kBase.addSecs(second).toString(Qt::ISODate));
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

int drainThroughStore(Config& config, const QString& path, const QDateTime& now)
{
    Backend::Database store(config, path, [now] { return now; });
    int drained = 0;
    for (;;) {
        const Backend::Database::NextDue next = store.transNextDue();
        if (!next.transaction)
            break;
        Backend::Transaction::SendDetails& details = next.transaction->sendDetails();
        details.sendStatus = QStringLiteral("OK");
        details.sendDate = now;
        details.sendSchedDate = QDateTime();
        details.sendAttempts += 1;
        details.respStatus = 201;
        details.respData = QJsonObject();
        if (!store.transUpdate(next.transaction))
            break;
        ++drained;
    }
    return drained;
}

int drainBare(const QString& path, const QDateTime& now)
{
    const Connection connection(QStringLiteral("bare"), path);
    QSqlDatabase db = connection.db();
    QSqlQuery pragma(db);
    pragma.exec(QStringLiteral("PRAGMA journal_mode = DELETE"));
    pragma.exec(QStringLiteral("PRAGMA synchronous = FULL"));
    const QString nowText = now.toString(Qt::ISODate);
    int drained = 0;
    QSqlQuery select(db);
    select.prepare(kNextDue);
    QSqlQuery update(db);
    update.prepare(kUpdate);
    for (;;) {
        select.bindValue(0, nowText);
        select.bindValue(1, nowText);
        if (!check(select) || !select.next())
            break;
        const QString uuid = select.value(1).toString();
        const int attempts = select.value(10).toInt();
        select.finish();
        update.bindValue(0, nowText);
        update.bindValue(1, QStringLiteral("OK"));
        update.bindValue(2, QString());
        update.bindValue(3, attempts + 1);
        update.bindValue(4, 201);
        update.bindValue(5, QStringLiteral("{}"));
        update.bindValue(6, uuid);
        if (!check(update))
            break;
        ++drained;
    }
    return drained;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // As the terminal runs by default: information and above, debug lines filtered out before they are built.
    manager::Logger& logger = manager::Logger::instance();
    logger.setSyslog(false);
    logger.setStderr(false);
    logger.setLevel(manager::Logger::Info);

    int count = 10000;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--transactions=", 15) == 0)
            count = std::atoi(argv[i] + 15);
    }
    if (count < 1)
        return 2;

    QTemporaryDir dir;
    Config config(dir.filePath(QStringLiteral("gui.conf")), {});
    const QString storePath = dir.filePath(QStringLiteral("store.db"));
    const QString barePath = dir.filePath(QStringLiteral("bare.db"));
    if (!prepare(config, storePath, count) || !prepare(config, barePath, count))
        return 1;
    const QDateTime now = kBase.addSecs(count + 1);

    QElapsedTimer timer;
    timer.start();
    Cpu cpuStart = Cpu::now();
    const int storeDrained = drainThroughStore(config, storePath, now);
    const double storeMs = double(timer.nsecsElapsed()) / 1e6;
    const Cpu storeCpu = Cpu::now() - cpuStart;

    timer.restart();
    cpuStart = Cpu::now();
    const int bareDrained = drainBare(barePath, now);
    const double bareMs = double(timer.nsecsElapsed()) / 1e6;
    const Cpu bareCpu = Cpu::now() - cpuStart;

    if (storeDrained != count || bareDrained != count) {
        std::fprintf(stderr, "drained %d through the store and %d bare, of %d\n", storeDrained, bareDrained, count);
        return 1;
    }
    std::printf("store drain, %d transactions (next due, transUpdate to OK): %10.1f ms %8.1f us each\n", count, storeMs,
        storeMs * 1000 / count);
    std::printf("bare QtSql loop, same select and update:                    %10.1f ms %8.1f us each\n", bareMs,
        bareMs * 1000 / count);
    std::printf("ratio store / bare:                                         %10.2f\n", storeMs / bareMs);
    // The disk's flushes dominate the wall time and the kernel's share; the user time is what the store's own code
    // (statements prepared per call, records built, the SQL access service's timing) adds to the same SQL.
    std::printf("user CPU, store / bare:   %10.1f ms / %.1f ms, ratio %.2f\n", storeCpu.userMs, bareCpu.userMs,
        storeCpu.userMs / bareCpu.userMs);
    std::printf("kernel CPU, store / bare: %10.1f ms / %.1f ms, ratio %.2f\n", storeCpu.systemMs, bareCpu.systemMs,
        storeCpu.systemMs / bareCpu.systemMs);
    std::fflush(stdout);
    return 0;
}

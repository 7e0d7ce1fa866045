#include "backend/Database.h"
#include "common/Config.h"
#include "common/Utils.h"
#include "support/BytesRead.h"
#include "support/Capability.h"
#include "support/FileFaults.h"
#include "support/LogCapture.h"
#include "support/OffThread.h"
#include "support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <linux/capability.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using Backend::Database;
using Backend::Transaction;

namespace {

const QString kPrefix = QStringLiteral("[Backend::Database] ");
const QDateTime kMorning(QDate(2024, 3, 5), QTime(10, 0, 0), Qt::LocalTime);

// A connection of the test's own to the store's file: for what the store does not show (the stored text, the
// statements the file was made with) and for rows as another program may have left them.
class RawFile
{
public:
    explicit RawFile(const QString& path)
        : m_name(QStringLiteral("raw-%1").arg(++s_count))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        db.open();
    }
    ~RawFile()
    {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    // Executes the statement with the values bound by position; positioned before the first row.
    QSqlQuery exec(const QString& sql, const QVariantList& values = {}) const
    {
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        query.prepare(sql);
        for (const QVariant& value : values)
            query.addBindValue(value);
        if (!query.exec())
            qWarning().noquote() << "raw statement failed:" << sql << query.lastError().text();
        return query;
    }
    // The first column of the first row, invalid when there is none.
    QVariant value(const QString& sql, const QVariantList& values = {}) const
    {
        QSqlQuery query = exec(sql, values);
        return query.next() ? query.value(0) : QVariant();
    }
    QStringList column(const QString& sql) const
    {
        QStringList values;
        QSqlQuery query = exec(sql);
        while (query.next())
            values << query.value(0).toString();
        return values;
    }

private:
    static int s_count;
    QString m_name;
};

int RawFile::s_count = 0;

// The pragma's value on the store's own connection (named by the SQL access service with a braced uuid).
QString storePragma(const QString& path, const QString& pragma)
{
    const QStringList names = QSqlDatabase::connectionNames();
    for (const QString& name : names) {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        if (!name.startsWith(QLatin1Char('{')) || db.databaseName() != path)
            continue;
        QSqlQuery query(db);
        if (query.exec(QStringLiteral("PRAGMA ") + pragma) && query.next())
            return query.value(0).toString();
    }
    return QStringLiteral("<no store connection>");
}

// Makes a file read-only for this process while it lives, as a file system mounted read-only or a file of another
// owner would be. Root may write any file, so for root the capability that allows it is set aside meanwhile (on this
// thread, the one that opens the store).
class ReadOnlyFile
{
public:
    explicit ReadOnlyFile(const QString& path)
        : m_path(path)
        , m_permissions(QFile::permissions(path))
    {
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        if (geteuid() == 0)
            m_capabilityOff = Capability::set(CAP_DAC_OVERRIDE, false);
    }
    ~ReadOnlyFile()
    {
        if (m_capabilityOff)
            Capability::set(CAP_DAC_OVERRIDE, true);
        QFile::setPermissions(m_path, m_permissions);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool writable() const { return QFile(m_path).open(QIODevice::ReadWrite); }

private:
    QString m_path;
    QFile::Permissions m_permissions;
    bool m_capabilityOff = false;
};

// Removes the file when the test ends, whatever stands there then.
struct RemovedAtEnd
{
    QString file;
    ~RemovedAtEnd() { QFile::remove(file); }
};

// The file's permission bits, as ls shows them in octal.
int modeOf(const QString& path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

QString recordText(const Database::DataRecord& record)
{
    return QStringLiteral("%1|%2|%3").arg(record.id).arg(record.name, record.uuid);
}

QString dateText(const QDateTime& dateTime)
{
    return dateTime.isNull() ? QStringLiteral("<null>") : dateTime.toString(Qt::ISODateWithMs);
}

// Every field of a transaction in one line, so that a comparison shows which one differs.
QString transactionText(const Transaction::Ptr& transaction, bool withSchedule = true)
{
    if (!transaction)
        return QStringLiteral("<none>");
    const Transaction::SendDetails& details = transaction->sendDetails();
    return QStringList {
        Transaction::typeToStr(transaction->type()),
        transaction->uuid(),
        dateText(transaction->timestamp()),
        transaction->deviceSerial(),
        transaction->cardUid(),
        transaction->vorezDbId(),
        transaction->errorDetails(),
        dateText(details.sendDate),
        withSchedule ? dateText(details.sendSchedDate) : QStringLiteral("-"),
        details.sendStatus,
        QString::number(details.sendAttempts),
        QString::number(details.respStatus),
        Utils::jsonText(details.respData),
    }
        .join(QStringLiteral(" | "));
}

QStringList uuids(const QList<Transaction::Ptr>& transactions)
{
    QStringList result;
    for (const Transaction::Ptr& transaction : transactions)
        result << transaction->uuid();
    return result;
}

Transaction::Ptr makeTransaction(const QString& uuid, Transaction::Type type = Transaction::Issuance)
{
    Transaction::Ptr transaction(new Transaction);
    transaction->setType(type);
    transaction->setUuid(uuid);
    transaction->setTimestamp(kMorning.addSecs(-30));
    transaction->setDeviceSerial(QStringLiteral("SN-0042"));
    transaction->setCardUid(QStringLiteral("04A1B2C3"));
    transaction->setVorezDbId(uuid);
    if (type == Transaction::ErrorReport)
        transaction->setErrorDetails(QStringLiteral("Card not taken"));
    return transaction;
}

// What the crash child adds as transaction n, as the store must give it back.
QString childTransactionText(int n, const QString& uuid)
{
    Transaction::Ptr transaction(new Transaction);
    transaction->setType(Transaction::Type(n % 4));
    transaction->setUuid(uuid);
    transaction->setTimestamp(kMorning.addSecs(n));
    transaction->setDeviceSerial(QStringLiteral("SN-CRASH"));
    transaction->setCardUid(QStringLiteral("CARD-%1").arg(n));
    transaction->setVorezDbId(uuid);
    if (n % 4 == 3)
        transaction->setErrorDetails(QStringLiteral("fault %1").arg(n));
    return transactionText(transaction, false);
}

enum class InsertFault { UuidStored, ReadOnlyFile, FileSizeLimit };

} // namespace

Q_DECLARE_METATYPE(InsertFault)

class TestDatabase : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void tablesCreatedOnce();
    void existingTableUsedAsFound();
    void writeAheadLogWithSynchronousWrites();
    void logFileCutBackAfterALargeCommit();
    void listWrittenInOneCommit_data();
    void listWrittenInOneCommit();
    void parameters();
    void apiKeyFileIsPrivate();
    void apiKeyFileRefusedUnread_data();
    void apiKeyFileRefusedUnread();
    void apiKeyNotStoredSaid();
    void apiKeyStoredWithoutTheTemporaryFolder_data();
    void apiKeyStoredWithoutTheTemporaryFolder();
    void apiKeyFileLinkNotFollowed();
    void storeFilesArePrivate_data();
    void storeFilesArePrivate();
    void referenceLists();
    void blacklist();
    void dueOrder();
    void everyFieldThroughUpdate();
    void addStartsPendingAndDueNow();
    void storedRowsAsFound_data();
    void storedRowsAsFound();
    void nextDueAgreesWithList_data();
    void nextDueAgreesWithList();
    void countsAndCleanup();
    void failedInsertReported_data();
    void failedInsertReported();
    void crashSafety_data();
    void crashSafety();

private:
    std::unique_ptr<Database> openStore();
    Database::Clock clock()
    {
        return [this] { return m_now; };
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Config> m_config;
    QString m_path;
    QDateTime m_now;
};

void TestDatabase::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_config = std::make_unique<Config>(m_dir->filePath(QStringLiteral("gui.conf")), QVariantMap {});
    m_path = m_dir->filePath(QStringLiteral("terminal.db"));
    m_now = kMorning;
    QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).clear();
}

void TestDatabase::cleanup()
{
    QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).clear();
    m_config.reset();
    m_dir.reset();
}

std::unique_ptr<Database> TestDatabase::openStore()
{
    return std::make_unique<Database>(*m_config, m_path, clock());
}

void TestDatabase::tablesCreatedOnce()
{
    // The store's own file name lies in the working directory.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir->path()));
    {
        LogCapture log;
        {
            Database store(*m_config);
            QCOMPARE(log.textsAboveDebug(kPrefix),
                QStringList({ kPrefix + "Creating table : Customs", kPrefix + "Creating table : Locations",
                    kPrefix + "Creating table : Parameters", kPrefix + "Creating table : Blacklist",
                    kPrefix + "Creating table : Transactions" }));
            // The default clock is the system's: a transaction added now is due at once.
            QVERIFY(store.transAdd(makeTransaction(QStringLiteral("tr-1"))));
            QCOMPARE(uuids(store.transDueForSend()), QStringList { QStringLiteral("tr-1") });
        }
        QVERIFY(QFile::exists(m_path));

        log.clear();
        Database again(*m_config);
        QVERIFY(log.textsAboveDebug(kPrefix).isEmpty());
        QVERIFY(log.texts(QtCriticalMsg).isEmpty());
        QCOMPARE(again.transCount(QStringLiteral("PENDING")), 1);
    }
    QVERIFY(QDir::setCurrent(previous));

    // The tables as the statements made them, in that order; files in the field were made from the same texts.
    const RawFile raw(m_path);
    QCOMPARE(raw.column(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid")),
        QStringList({
            "CREATE TABLE Customs (id      INTEGER,name    TEXT,uuid    TEXT,PRIMARY KEY (id))",
            "CREATE TABLE Locations (id      INTEGER,name    TEXT,uuid    TEXT,PRIMARY KEY (id))",
            "CREATE TABLE Parameters (key     TEXT,value   TEXT,PRIMARY KEY (key))",
            "CREATE TABLE Blacklist (uid     TEXT,PRIMARY KEY (uid))",
            "CREATE TABLE Transactions (type           TEXT,uuid           TEXT,timestamp      TEXT,"
            "deviceSerial   TEXT,cardUid        TEXT,vorezDbId      TEXT,errorDetails   TEXT,sendDate       TEXT,"
            "sendSchedDate  TEXT,sendStatus     TEXT,sendAttempts   INTEGER,respStatus     INTEGER,"
            "respData       BLOB,PRIMARY KEY (uuid))",
        }));
}

void TestDatabase::existingTableUsedAsFound()
{
    {
        const RawFile raw(m_path);
        raw.exec(QStringLiteral("CREATE TABLE Customs (id INTEGER, name TEXT, uuid TEXT, note TEXT)"));
        raw.exec(QStringLiteral("INSERT INTO Customs VALUES (3, 'Evzoni', 'u3', 'kept')"));
    }
    LogCapture log;
    const auto store = openStore();
    QCOMPARE(log.textsAboveDebug(kPrefix).size(), 4);
    QVERIFY(!log.textsAboveDebug(kPrefix).contains(kPrefix + "Creating table : Customs"));
    QCOMPARE(recordText(store->findCustoms(3)), QStringLiteral("3|Evzoni|u3"));
}

void TestDatabase::writeAheadLogWithSynchronousWrites()
{
    // A file made with the rollback journal, as earlier versions left it, is taken into the write-ahead log.
    {
        const RawFile raw(m_path);
        QCOMPARE(raw.value(QStringLiteral("PRAGMA journal_mode = DELETE")).toString(), QStringLiteral("delete"));
    }
    const auto store = openStore();
    QCOMPARE(storePragma(m_path, QStringLiteral("journal_mode")), QStringLiteral("wal"));
    // 2 is FULL: each commit waits for the log to reach the disk.
    QCOMPARE(storePragma(m_path, QStringLiteral("synchronous")), QStringLiteral("2"));

    // Once transAdd has returned, the row is committed and no write is left open: another connection sees it and
    // takes the write lock at once.
    QVERIFY(store->transAdd(makeTransaction(QStringLiteral("tr-1"))));
    const RawFile raw(m_path);
    QCOMPARE(raw.value(QStringLiteral("SELECT uuid FROM Transactions")).toString(), QStringLiteral("tr-1"));
    QVERIFY(raw.exec(QStringLiteral("BEGIN IMMEDIATE")).isActive());
    raw.exec(QStringLiteral("ROLLBACK"));
    QCOMPARE(raw.value(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
}

void TestDatabase::logFileCutBackAfterALargeCommit()
{
    const qint64 limit = 4 * 1024 * 1024;
    const auto store = openStore();
    QCOMPARE(storePragma(m_path, QStringLiteral("journal_size_limit")), QString::number(limit));

    // A reference list of some megabytes in one commit: the log holds all of it until a checkpoint.
    QList<Database::DataRecord> records;
    const QString padding(200, QLatin1Char('x'));
    for (int i = 1; i <= 30000; ++i)
        records.append({ i, QStringLiteral("Office %1 ").arg(i) + padding, QStringLiteral("u-%1").arg(i) });
    store->setCustoms(records);
    const QFileInfo log(m_path + QStringLiteral("-wal"));
    QVERIFY2(log.size() > limit, qPrintable(QString::number(log.size())));

    // The next commits start the log over, cut back to the limit, and it stays there.
    for (int i = 0; i < 3; ++i)
        QVERIFY(store->transAdd(makeTransaction(QStringLiteral("tr-%1").arg(i))));
    QFileInfo after(m_path + QStringLiteral("-wal"));
    QVERIFY2(after.size() <= limit, qPrintable(QString::number(after.size())));
    QCOMPARE(store->findCustoms(30000).id, 30000);
}

void TestDatabase::listWrittenInOneCommit_data()
{
    QTest::addColumn<QString>("list");
    QTest::newRow("customs") << "customs";
    QTest::newRow("locations") << "locations";
    QTest::newRow("blacklist") << "blacklist";
}

void TestDatabase::listWrittenInOneCommit()
{
    QFETCH(QString, list);
    const auto store = openStore();
    const RawFile raw(m_path);
    raw.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));

    const int rows = 200;
    QList<Database::DataRecord> records;
    for (int i = 1; i <= rows; ++i)
        records.append({ i, QStringLiteral("Office %1").arg(i), QStringLiteral("u-%1").arg(i) });
    if (list == QLatin1String("customs")) {
        store->setCustoms(records);
    } else if (list == QLatin1String("locations")) {
        store->setLocations(records);
    } else {
        store->inOneTransaction([&]() {
            for (int i = 1; i <= rows; ++i)
                store->blacklistAdd(QStringLiteral("04%1").arg(i, 6, 10, QLatin1Char('0')));
            store->blacklistRemove(QStringLiteral("04000001"));
        });
    }

    const QString table = list == QLatin1String("customs") ? QStringLiteral("Customs")
        : list == QLatin1String("locations")               ? QStringLiteral("Locations")
                                                           : QStringLiteral("Blacklist");
    QCOMPARE(raw.value(QStringLiteral("SELECT COUNT(*) FROM ") + table).toInt(), list == "blacklist" ? rows - 1 : rows);
    // A commit per row would leave a page image in the log for each row; one commit leaves a few pages.
    QSqlQuery checkpoint = raw.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
    QVERIFY(checkpoint.next());
    const int frames = checkpoint.value(1).toInt();
    QVERIFY2(frames > 0 && frames < 20, qPrintable(QString::number(frames)));
}

void TestDatabase::parameters()
{
    const auto store = openStore();
    QSignalSpy changed(store.get(), &Database::paramChanged);

    // Before registration the API key is an empty text, and an unset parameter is invalid.
    const QVariant apiKey = store->param(QStringLiteral("apiKey"));
    QVERIFY(apiKey.isValid());
    QCOMPARE(apiKey.toString(), QString());
    const QVariant version = store->param(QStringLiteral("blacklistVer"));
    QVERIFY(!version.isValid());
    QCOMPARE(version.toString(), QString());

    store->setParam(QStringLiteral("blacklistVer"), QStringLiteral("12"));
    store->setParam(QStringLiteral("blacklistVer"), QStringLiteral("12"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("blacklistVer"));
    QCOMPARE(changed.at(0).at(1).toString(), QStringLiteral("12"));
    QCOMPARE(store->param(QStringLiteral("blacklistVer")).toString(), QStringLiteral("12"));

    store->setParam(QStringLiteral("blacklistVer"), QStringLiteral("13"));
    QCOMPARE(changed.count(), 2);

    // The API key lives in the back-office client's user settings, not in the file.
    store->setParam(QStringLiteral("apiKey"), QStringLiteral("k-123"));
    store->setParam(QStringLiteral("apiKey"), QStringLiteral("k-123"));
    QCOMPARE(changed.count(), 3);
    QCOMPARE(changed.at(2).at(0).toString(), QStringLiteral("apiKey"));
    QCOMPARE(store->param(QStringLiteral("apiKey")).toString(), QStringLiteral("k-123"));
    const QSettings settings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo"));
    QCOMPARE(settings.value(QStringLiteral("apiKey")).toString(), QStringLiteral("k-123"));
    QVERIFY(QFile::exists(settings.fileName()));
    const RawFile raw(m_path);
    QVERIFY(!raw.value(QStringLiteral("SELECT value FROM Parameters WHERE key = 'apiKey'")).isValid());

    store->setParam(QStringLiteral("id"), QStringLiteral("77"));
    QCOMPARE(store->paramKeys(), QStringList({ "blacklistVer", "id", "apiKey" }));

    // Kept across a restart.
    const auto reopened = openStore();
    QCOMPARE(reopened->param(QStringLiteral("blacklistVer")).toString(), QStringLiteral("13"));
    QCOMPARE(reopened->param(QStringLiteral("id")).toString(), QStringLiteral("77"));
    QCOMPARE(reopened->param(QStringLiteral("apiKey")).toString(), QStringLiteral("k-123"));
}

void TestDatabase::apiKeyFileIsPrivate()
{
    // The API key opens the back office to whoever reads it: its file is its owner's alone, as the configuration is.
    const QString file = QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).fileName();
    QFile::remove(file);
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const auto mode = [&file] {
        return QFile::permissions(file)
            & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
                | QFileDevice::ExeOther);
    };
    {
        const auto store = openStore();
        // Registration writes the first key, a second registration writes the file anew.
        store->setParam(QStringLiteral("apiKey"), QStringLiteral("k-1"));
        QVERIFY(QFile::exists(file));
        QCOMPARE(mode(), ownerOnly);
        store->setParam(QStringLiteral("apiKey"), QStringLiteral("k-2"));
        QCOMPARE(mode(), ownerOnly);
    }
    // A file of an earlier set-up, readable by all, is made private at start.
    QVERIFY(QFile::setPermissions(file, ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    const auto store = openStore();
    QCOMPARE(mode(), ownerOnly);
    QCOMPARE(store->param(QStringLiteral("apiKey")).toString(), QStringLiteral("k-2"));
}

void TestDatabase::apiKeyFileRefusedUnread_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a pipe in its place") << "pipe"
                                         << "not a regular file";
    QTest::newRow("100 MB, sparse") << "sparse"
                                    << "larger than 1048576 bytes";
}

void TestDatabase::apiKeyFileRefusedUnread()
{
    // Not read, and so neither waited on nor taken apart, nor written over: the key reads as none and a new one is
    // not stored, each said in the log, and the store works on.
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString file = QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).fileName();
    const qint64 sparse = qint64(100) * 1024 * 1024;
    QFile::remove(file);
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    if (kind == QLatin1String("pipe")) {
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    } else {
        QFile key(file);
        QVERIFY(key.open(QIODevice::WriteOnly) && key.write("[General]\napiKey=k-old\n") > 0);
        key.close();
        QVERIFY(QFile::resize(file, sparse));
    }
    const RemovedAtEnd cleanup { file };

    LogCapture log;
    const qint64 readBefore = bytesRead();
    QString key = QStringLiteral("<not read>");
    int announced = 0;
    bool added = false;
    {
        const OffThread work(
            [&] {
                Database store(*m_config, m_path, clock());
                connect(&store, &Database::paramChanged, [&announced] { ++announced; });
                key = store.param(QStringLiteral("apiKey")).toString();
                store.setParam(QStringLiteral("apiKey"), QStringLiteral("k-new"));
                added = store.transAdd(makeTransaction(QStringLiteral("tr-1")));
            },
            file);
        QTRY_VERIFY_WITH_TIMEOUT(work.finished(), WaitUntilDefaultMs);
    }
    // The store's own file is read, the key's is not.
    QVERIFY2(bytesRead() - readBefore < 1024 * 1024, qPrintable(QString::number(bytesRead() - readBefore)));
    QCOMPARE(key, QString());
    QCOMPARE(announced, 0);
    QVERIFY(added);
    QCOMPARE(log.texts(QtCriticalMsg),
        QStringList({ kPrefix + QStringLiteral("ERROR: API key file %1 not read (%2)").arg(file, reason),
            kPrefix + QStringLiteral("ERROR: API key not stored : ") + file }));
    if (kind == QLatin1String("pipe"))
        QVERIFY(!QFileInfo(file).isFile());
    else
        QCOMPARE(QFileInfo(file).size(), sparse);
}

void TestDatabase::apiKeyNotStoredSaid()
{
    // A key the disk did not take is said as not stored. It is still the one the back office gave, and this run
    // sends it.
    const auto store = openStore();
    store->setParam(QStringLiteral("apiKey"), QStringLiteral("k-old"));
    QSignalSpy changed(store.get(), &Database::paramChanged);
    const QString file = QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).fileName();
    LogCapture log;
    {
        // Fewer bytes than the file's own: as a full disk would, the write fails.
        const FileSizeLimit full(8);
        store->setParam(QStringLiteral("apiKey"), QStringLiteral("k-new"));
    }
    QCOMPARE(
        log.texts(QtCriticalMsg), QStringList({ kPrefix + QStringLiteral("ERROR: API key not stored : ") + file }));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(1).toString(), QStringLiteral("k-new"));
    QCOMPARE(store->param(QStringLiteral("apiKey")).toString(), QStringLiteral("k-new"));
}

void TestDatabase::apiKeyStoredWithoutTheTemporaryFolder_data()
{
    TempFolderAt::addRows();
}

void TestDatabase::apiKeyStoredWithoutTheTemporaryFolder()
{
    // The temporary folder may be full (a small memory file system) while the key's own disk is not: the key is
    // stored all the same, so that a restart has it.
    QFETCH(QString, tempFolder);
    const auto store = openStore();
    LogCapture log;
    {
        const TempFolderAt at(TempFolderAt::pathOf(tempFolder, m_dir->path()));
        store->setParam(QStringLiteral("apiKey"), QStringLiteral("k-new"));
    }
    QCOMPARE(log.texts(QtCriticalMsg), QStringList());
    const QSettings settings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo"));
    QCOMPARE(settings.value(QStringLiteral("apiKey")).toString(), QStringLiteral("k-new"));
}

void TestDatabase::apiKeyFileLinkNotFollowed()
{
    // A link in the key file's place is neither read through nor written through, nor is the file it names made
    // private: the key reads as none, and the next key takes the link's place in a file of its own.
    const QString file = QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).fileName();
    const QString target = QFileInfo(m_path).absoluteDir().filePath(QStringLiteral("elsewhere.conf"));
    const QByteArray elsewhere = "[General]\napiKey=k-elsewhere\n";
    QFile::remove(file);
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    {
        QFile out(target);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(elsewhere) == elsewhere.size());
    }
    QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    QVERIFY(QFile::link(target, file));
    const RemovedAtEnd cleanup { file };

    LogCapture log;
    const auto store = openStore();
    QSignalSpy changed(store.get(), &Database::paramChanged);
    QCOMPARE(store->param(QStringLiteral("apiKey")).toString(), QString());
    store->setParam(QStringLiteral("apiKey"), QStringLiteral("k-new"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(log.texts(QtCriticalMsg),
        QStringList { kPrefix + QStringLiteral("ERROR: API key file %1 not read (a symbolic link)").arg(file) });
    QVERIFY(!QFileInfo(file).isSymLink());
    QCOMPARE(modeOf(file), 0600);
    QCOMPARE(store->param(QStringLiteral("apiKey")).toString(), QStringLiteral("k-new"));
    QFile in(target);
    QVERIFY(in.open(QIODevice::ReadOnly));
    QCOMPARE(in.readAll(), elsewhere);
    QCOMPARE(modeOf(target), 0644);
}

void TestDatabase::storeFilesArePrivate_data()
{
    QTest::addColumn<bool>("earlier");
    QTest::newRow("a new store") << false;
    QTest::newRow("files of an earlier set-up, readable by all") << true;
}

void TestDatabase::storeFilesArePrivate()
{
    // The store, its log and its index hold every transaction and the back office's lists: the program user's alone,
    // under the umask that leaves new files readable by all.
    QFETCH(bool, earlier);
    const struct Umask
    {
        mode_t previous = ::umask(022);
        ~Umask() { ::umask(previous); }
    } umask;
    const QStringList files { m_path, m_path + QStringLiteral("-wal"), m_path + QStringLiteral("-shm") };
    std::unique_ptr<RawFile> raw;
    if (earlier) {
        // Open while the store starts, as after a crash: the log and the index are there.
        raw = std::make_unique<RawFile>(m_path);
        raw->exec(QStringLiteral("PRAGMA journal_mode = WAL"));
        raw->exec(QStringLiteral("CREATE TABLE Earlier (x INTEGER)"));
        for (const QString& file : files)
            QCOMPARE(modeOf(file), 0644);
    }
    const auto store = openStore();
    QVERIFY(store->transAdd(makeTransaction(QStringLiteral("tr-1"))));
    for (const QString& file : files)
        QVERIFY2(modeOf(file) == 0600, qPrintable(QStringLiteral("%1: %2").arg(file).arg(modeOf(file), 0, 8)));
}

void TestDatabase::referenceLists()
{
    const auto store = openStore();
    QSignalSpy customsChanged(store.get(), &Database::customsChanged);
    QSignalSpy locationsChanged(store.get(), &Database::locationsChanged);

    store->setCustoms({ { 1, QStringLiteral("Evzoni"), QStringLiteral("c-1") }, { 2, QStringLiteral("Kipoi"), {} } });
    QCOMPARE(customsChanged.count(), 1);
    QCOMPARE(locationsChanged.count(), 0);
    QCOMPARE(recordText(store->findCustoms(2)), QStringLiteral("2|Kipoi|"));
    QCOMPARE(recordText(store->findLocation(1)), QStringLiteral("0||"));

    // Rows are replaced by id and never removed; an empty list still announces a change.
    store->setCustoms({ { 1, QStringLiteral("Evzoni Port"), QStringLiteral("c-1") } });
    store->setLocations({});
    QCOMPARE(customsChanged.count(), 2);
    QCOMPARE(locationsChanged.count(), 1);
    QStringList customs;
    for (const Database::DataRecord& record : store->customs())
        customs << recordText(record);
    QCOMPARE(customs, QStringList({ "1|Evzoni Port|c-1", "2|Kipoi|" }));

    store->setLocations({ { 7, QStringLiteral("Gate 7"), {} } });
    QCOMPARE(recordText(store->findLocation(7)), QStringLiteral("7|Gate 7|"));
    QCOMPARE(recordText(store->findLocation(8)), QStringLiteral("0||"));
    QCOMPARE(store->locations().size(), 1);
    QCOMPARE(recordText(store->findCustoms(7)), QStringLiteral("0||"));
}

void TestDatabase::blacklist()
{
    const auto store = openStore();
    store->blacklistAdd(QStringLiteral("04A1"));
    store->blacklistAdd(QStringLiteral("04A1"));
    store->blacklistAdd(QStringLiteral("04B2"));
    QVERIFY(store->isBlacklisted(QStringLiteral("04A1")));
    QVERIFY(!store->isBlacklisted(QStringLiteral("04a1")));
    {
        const RawFile raw(m_path);
        QCOMPARE(raw.value(QStringLiteral("SELECT COUNT(*) FROM Blacklist WHERE uid = '04A1'")).toInt(), 1);
    }

    store->blacklistRemove(QStringLiteral("04A1"));
    store->blacklistRemove(QStringLiteral("04FF"));
    QVERIFY(!store->isBlacklisted(QStringLiteral("04A1")));
    QVERIFY(store->isBlacklisted(QStringLiteral("04B2")));
}

void TestDatabase::dueOrder()
{
    const auto store = openStore();
    m_now = kMorning.addSecs(5);
    QVERIFY(store->transAdd(makeTransaction(QStringLiteral("at-05"))));
    m_now = kMorning.addSecs(1);
    QVERIFY(store->transAdd(makeTransaction(QStringLiteral("at-01"))));
    QVERIFY(store->transAdd(makeTransaction(QStringLiteral("ahead"))));
    QVERIFY(store->transAdd(makeTransaction(QStringLiteral("sent"))));

    // One scheduled a minute ahead of now, one accepted already.
    m_now = kMorning.addSecs(10);
    Transaction::Ptr ahead = makeTransaction(QStringLiteral("ahead"));
    ahead->sendDetails().sendSchedDate = m_now.addSecs(60);
    QVERIFY(store->transUpdate(ahead));
    Transaction::Ptr sent = makeTransaction(QStringLiteral("sent"));
    sent->sendDetails().sendStatus = QStringLiteral("OK");
    sent->sendDetails().sendDate = m_now;
    QVERIFY(store->transUpdate(sent));

    QCOMPARE(uuids(store->transDueForSend()), QStringList({ "at-05", "at-01" }));
    const Database::NextDue next = store->transNextDue();
    QCOMPARE(transactionText(next.transaction), transactionText(store->transDueForSend().last()));
    QCOMPARE(next.count, 2);
    QCOMPARE(uuids(store->transPending()).size(), 3);

    // A minute later the one ahead is the latest due.
    m_now = kMorning.addSecs(70);
    QCOMPARE(uuids(store->transDueForSend()), QStringList({ "ahead", "at-05", "at-01" }));
    QCOMPARE(store->transNextDue().transaction->uuid(), QStringLiteral("at-01"));
}

void TestDatabase::everyFieldThroughUpdate()
{
    const auto store = openStore();
    const Transaction::Ptr added = makeTransaction(QStringLiteral("tr-1"), Transaction::ErrorReport);
    QVERIFY(store->transAdd(added));

    Transaction::Ptr answered = makeTransaction(QStringLiteral("tr-1"), Transaction::ErrorReport);
    Transaction::SendDetails& details = answered->sendDetails();
    details.sendStatus = QStringLiteral("PENDING");
    details.sendDate = kMorning.addSecs(2);
    details.sendSchedDate = kMorning.addSecs(62);
    details.sendAttempts = 4;
    details.respStatus = 503;
    details.respData
        = QJsonObject { { QStringLiteral("errorCode"), QStringLiteral("BUSY") }, { QStringLiteral("retry"), 60 } };
    QVERIFY(store->transUpdate(answered));

    m_now = kMorning.addSecs(62);
    const QList<Transaction::Ptr> due = store->transDueForSend();
    QCOMPARE(due.size(), 1);
    QCOMPARE(transactionText(due.first()), transactionText(answered));
    QCOMPARE(due.first()->type(), Transaction::ErrorReport);

    // Stored as text in the time specification it carries (local: no suffix), the answer as compact JSON.
    const RawFile raw(m_path);
    QSqlQuery row = raw.exec(QStringLiteral("SELECT type, timestamp, sendDate, sendSchedDate, respData, sendAttempts "
                                            "FROM Transactions"));
    QVERIFY(row.next());
    QCOMPARE(row.value(0).toString(), QStringLiteral("ERROR_REPORT"));
    QCOMPARE(row.value(1).toString(), QStringLiteral("2024-03-05T09:59:30"));
    QCOMPARE(row.value(2).toString(), QStringLiteral("2024-03-05T10:00:02"));
    QCOMPARE(row.value(3).toString(), QStringLiteral("2024-03-05T10:01:02"));
    QCOMPARE(row.value(4).toString(), QStringLiteral("{\"errorCode\":\"BUSY\",\"retry\":60}"));
    QCOMPARE(row.value(5).toInt(), 4);
    row.finish(); // a read left open would hold the file's shared lock

    // Accepted: no longer scheduled, no longer pending, kept.
    details.sendStatus = QStringLiteral("OK");
    details.sendSchedDate = QDateTime();
    details.sendAttempts = 5;
    details.respStatus = 201;
    details.respData = QJsonObject();
    QVERIFY(store->transUpdate(answered));
    QVERIFY(store->transDueForSend().isEmpty());
    QVERIFY(!store->transNextDue().transaction);
    QCOMPARE(store->transCount(QStringLiteral("OK")), 1);
    QVERIFY(raw.value(QStringLiteral("SELECT sendSchedDate FROM Transactions")).isNull());

    // An update of a uuid that is not stored changes nothing.
    QVERIFY(store->transUpdate(makeTransaction(QStringLiteral("unknown"))));
    QCOMPARE(raw.value(QStringLiteral("SELECT COUNT(*) FROM Transactions")).toInt(), 1);
}

void TestDatabase::addStartsPendingAndDueNow()
{
    const auto store = openStore();
    // Whatever its own bookkeeping says, an added transaction starts pending, due now, with no attempts.
    Transaction::Ptr transaction = makeTransaction(QStringLiteral("tr-1"), Transaction::Scan);
    Transaction::SendDetails& details = transaction->sendDetails();
    details.sendStatus = QStringLiteral("OK");
    details.sendDate = kMorning.addSecs(-5);
    details.sendSchedDate = kMorning.addDays(1);
    details.sendAttempts = 7;
    details.respStatus = 200;
    details.respData = QJsonObject { { QStringLiteral("id"), 1 } };
    QVERIFY(store->transAdd(transaction));

    // The record's own fields as they were; its bookkeeping as a fresh record's, scheduled for the moment of adding.
    Transaction::Ptr expected = makeTransaction(QStringLiteral("tr-1"), Transaction::Scan);
    expected->sendDetails().sendSchedDate = kMorning;
    const QList<Transaction::Ptr> due = store->transDueForSend();
    QCOMPARE(due.size(), 1);
    QCOMPARE(transactionText(due.first()), transactionText(expected));
}

void TestDatabase::storedRowsAsFound_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected");

    QTest::newRow("respData holding an array") << "respData" << QVariant("[1,2]") << "respData"
                                               << "{}";
    QTest::newRow("respData as a blob") << "respData" << QVariant(QByteArray("{\"a\":1}")) << "respData"
                                        << "{\"a\":1}";
    QTest::newRow("respData not JSON") << "respData" << QVariant("{broken") << "respData"
                                       << "{}";
    QTest::newRow("respData NULL") << "respData" << QVariant() << "respData"
                                   << "{}";
    QTest::newRow("type in lower case") << "type" << QVariant("error_report") << "type"
                                        << "ERROR_REPORT";
    QTest::newRow("type unknown") << "type" << QVariant("REFUND") << "type"
                                  << "ISSUANCE";
    QTest::newRow("timestamp unparsable") << "timestamp" << QVariant("yesterday") << "timestamp"
                                          << "<null>";
    QTest::newRow("timestamp in UTC") << "timestamp" << QVariant("2024-03-05T07:15:30Z") << "timestamp"
                                      << "2024-03-05T07:15:30.000Z";
    QTest::newRow("sendDate NULL") << "sendDate" << QVariant() << "sendDate"
                                   << "<null>";
    QTest::newRow("attempts as text") << "sendAttempts" << QVariant("3") << "sendAttempts"
                                      << "3";
}

void TestDatabase::storedRowsAsFound()
{
    QFETCH(QString, column);
    QFETCH(QVariant, stored);
    QFETCH(QString, field);
    QFETCH(QString, expected);

    const auto store = openStore();
    QVERIFY(store->transAdd(makeTransaction(QStringLiteral("tr-1"))));
    {
        const RawFile raw(m_path);
        QSqlQuery update = raw.exec(QStringLiteral("UPDATE Transactions SET %1 = ?").arg(column), { stored });
        QCOMPARE(update.numRowsAffected(), 1);
    }

    const QList<Transaction::Ptr> pending = store->transPending();
    QCOMPARE(pending.size(), 1);
    const Transaction::Ptr& transaction = pending.first();
    const QHash<QString, QString> fields {
        { QStringLiteral("respData"), Utils::jsonText(transaction->sendDetails().respData) },
        { QStringLiteral("type"), Transaction::typeToStr(transaction->type()) },
        { QStringLiteral("timestamp"), dateText(transaction->timestamp()) },
        { QStringLiteral("sendDate"), dateText(transaction->sendDetails().sendDate) },
        { QStringLiteral("sendAttempts"), QString::number(transaction->sendDetails().sendAttempts) },
    };
    QCOMPARE(fields.value(field), expected);
}

void TestDatabase::nextDueAgreesWithList_data()
{
    // Each step: the second of the morning at which one transaction is added.
    QTest::addColumn<QList<int>>("addedAt");
    QTest::newRow("none") << QList<int> {};
    QTest::newRow("one") << QList<int> { 3 };
    QTest::newRow("added in order") << QList<int> { 1, 2, 3, 4 };
    QTest::newRow("added out of order") << QList<int> { 9, 2, 7, 1, 5 };
    QTest::newRow("all in one second") << QList<int> { 4, 4, 4, 4, 4, 4 };
    QTest::newRow("seconds shared") << QList<int> { 6, 2, 6, 2, 9, 2, 6 };
}

void TestDatabase::nextDueAgreesWithList()
{
    QFETCH(QList<int>, addedAt);
    const auto store = openStore();
    for (int i = 0; i < addedAt.size(); ++i) {
        m_now = kMorning.addSecs(addedAt.at(i));
        QVERIFY(store->transAdd(makeTransaction(QStringLiteral("tr-%1").arg(i))));
    }
    // Not due, so neither may count: one scheduled later, one given up.
    m_now = kMorning;
    QVERIFY(store->transAdd(makeTransaction(QStringLiteral("later"))));
    Transaction::Ptr later = makeTransaction(QStringLiteral("later"));
    later->sendDetails().sendSchedDate = kMorning.addSecs(3600);
    QVERIFY(store->transUpdate(later));
    QVERIFY(store->transAdd(makeTransaction(QStringLiteral("failed"))));
    Transaction::Ptr failed = makeTransaction(QStringLiteral("failed"));
    failed->sendDetails().sendStatus = QStringLiteral("FAILED");
    QVERIFY(store->transUpdate(failed));

    // Drained as the uploader drains: take the next due, accept it, until none is left.
    m_now = kMorning.addSecs(60);
    for (int step = 0; step <= addedAt.size(); ++step) {
        const QList<Transaction::Ptr> due = store->transDueForSend();
        const Database::NextDue next = store->transNextDue();
        QCOMPARE(next.count, due.size());
        QCOMPARE(transactionText(next.transaction), transactionText(due.isEmpty() ? nullptr : due.last()));
        if (!next.transaction)
            break;
        next.transaction->sendDetails().sendStatus = QStringLiteral("OK");
        next.transaction->sendDetails().sendSchedDate = QDateTime();
        QVERIFY(store->transUpdate(next.transaction));
    }
    QCOMPARE(store->transCount(QStringLiteral("OK")), addedAt.size());
    QCOMPARE(store->transCount(QStringLiteral("PENDING")), 1);
}

void TestDatabase::countsAndCleanup()
{
    const auto store = openStore();
    for (const char* uuid : { "ok-old", "ok-new", "failed", "pending" })
        QVERIFY(store->transAdd(makeTransaction(uuid)));
    const auto settle = [&](const QString& uuid, const QString& status, const QDateTime& sendDate) {
        Transaction::Ptr transaction = makeTransaction(uuid);
        transaction->sendDetails().sendStatus = status;
        transaction->sendDetails().sendDate = sendDate;
        QVERIFY(store->transUpdate(transaction));
    };
    settle(QStringLiteral("ok-old"), QStringLiteral("OK"), kMorning.addDays(-10));
    settle(QStringLiteral("ok-new"), QStringLiteral("OK"), kMorning);
    settle(QStringLiteral("failed"), QStringLiteral("FAILED"), kMorning.addDays(-10));

    QCOMPARE(store->transCount(QStringLiteral("PENDING")), 1);
    QCOMPARE(store->transCount(QStringLiteral("OK")), 2);
    QCOMPARE(store->transCount(QStringLiteral("FAILED")), 1);
    QCOMPARE(store->transCount(QStringLiteral("pending")), 0);

    QCOMPARE(store->transCleanup(kMorning.addDays(-1)), 0);
    QCOMPARE(store->transCount(QStringLiteral("OK")), 1);
    QCOMPARE(store->transCount(QStringLiteral("FAILED")), 1);
}

void TestDatabase::failedInsertReported_data()
{
    QTest::addColumn<InsertFault>("fault");
    QTest::newRow("uuid already stored") << InsertFault::UuidStored;
    QTest::newRow("read-only file") << InsertFault::ReadOnlyFile;
    QTest::newRow("file size limit, as a full disk") << InsertFault::FileSizeLimit;
}

void TestDatabase::failedInsertReported()
{
    QFETCH(InsertFault, fault);

    const Transaction::Ptr first = makeTransaction(QStringLiteral("tr-1"));
    {
        const auto store = openStore();
        QVERIFY(store->transAdd(first));
        store->setParam(QStringLiteral("blacklistVer"), QStringLiteral("4"));
    }

    Transaction::Ptr refused = makeTransaction(
        fault == InsertFault::UuidStored ? QStringLiteral("tr-1") : QStringLiteral("tr-2"), Transaction::ErrorReport);
    refused->setCardUid(QStringLiteral("04FF"));

    LogCapture log;
    bool added = true;
    bool paramAnnounced = false;
    switch (fault) {
    case InsertFault::UuidStored: {
        const auto store = openStore();
        added = store->transAdd(refused);
        break;
    }
    case InsertFault::ReadOnlyFile: {
        const ReadOnlyFile readOnly(m_path);
        QVERIFY2(!readOnly.writable(), "the fixture could not make the file read-only");
        const auto store = openStore();
        QSignalSpy changed(store.get(), &Database::paramChanged);
        added = store->transAdd(refused);
        // A parameter that could not be written is not announced either.
        store->setParam(QStringLiteral("blacklistVer"), QStringLiteral("5"));
        paramAnnounced = !changed.isEmpty();
        break;
    }
    case InsertFault::FileSizeLimit: {
        const auto store = openStore();
        {
            const FileSizeLimit full(0);
            added = store->transAdd(refused);
        }
        // Once there is room again, the same store writes again.
        QVERIFY(store->transAdd(makeTransaction(QStringLiteral("tr-3"))));
        break;
    }
    }

    QVERIFY(!added);
    QVERIFY(!paramAnnounced);
    QVERIFY2(log.texts(QtCriticalMsg).contains(kPrefix + "ERROR: Could not store transaction : " + refused->toString()),
        qPrintable(log.texts(QtCriticalMsg).join(QLatin1Char('\n'))));

    // The file holds what it held, intact, and nothing of the refused transaction.
    const RawFile raw(m_path);
    QCOMPARE(raw.value(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    const auto store = openStore();
    const QList<Transaction::Ptr> kept = store->transPending();
    QStringList keptUuids = uuids(kept);
    keptUuids.sort();
    QCOMPARE(keptUuids,
        fault == InsertFault::FileSizeLimit ? QStringList({ "tr-1", "tr-3" }) : QStringList { QStringLiteral("tr-1") });
    Transaction::Ptr expected = makeTransaction(QStringLiteral("tr-1"));
    expected->sendDetails().sendSchedDate = kMorning;
    QCOMPARE(transactionText(kept.first()), transactionText(expected));
    QCOMPARE(store->param(QStringLiteral("blacklistVer")).toString(), QStringLiteral("4"));
}

void TestDatabase::crashSafety_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("killAfter");
    QTest::newRow("right after one insert") << "one" << 1;
    QTest::newRow("burst, killed at its start") << "burst" << 1;
    QTest::newRow("burst, killed midway") << "burst" << 25;
    QTest::newRow("burst, killed late") << "burst" << 120;
}

void TestDatabase::crashSafety()
{
    QFETCH(QString, mode);
    QFETCH(int, killAfter);

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
    child.setProcessEnvironment(environment);
    child.start(QStringLiteral(DATABASE_CHILD), { m_path, m_dir->filePath(QStringLiteral("child.conf")), mode });
    QVERIFY(child.waitForStarted());

    QByteArray output;
    QVERIFY(waitUntil(
        [&] {
            output += child.readAllStandardOutput();
            return output.count('\n') >= killAfter || child.state() == QProcess::NotRunning;
        },
        60000));
    QCOMPARE(child.state(), QProcess::Running);
    QCOMPARE(::kill(pid_t(child.processId()), SIGKILL), 0);
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    // Lines written between the last look and the kill were promised too.
    output += child.readAllStandardOutput();

    QList<QPair<int, QString>> printed;
    const QList<QByteArray> lines = output.split('\n');
    for (int i = 0; i + 1 < lines.size(); ++i) { // the piece after the last line feed is no whole line
        const QList<QByteArray> parts = lines.at(i).split(' ');
        QCOMPARE(parts.size(), 2);
        printed.append({ parts.at(0).toInt(), QString::fromLatin1(parts.at(1)) });
    }
    QVERIFY(printed.size() >= killAfter);

    {
        const RawFile raw(m_path);
        QCOMPARE(raw.value(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    }

    LogCapture log;
    m_now = QDateTime::currentDateTime().addSecs(3600);
    const auto store = openStore();
    QHash<QString, Transaction::Ptr> due;
    for (const Transaction::Ptr& transaction : store->transDueForSend())
        due.insert(transaction->uuid(), transaction);
    for (const auto& [n, uuid] : printed) {
        const Transaction::Ptr transaction = due.value(uuid);
        QVERIFY2(transaction, qPrintable(QStringLiteral("printed transaction %1 is not due").arg(n)));
        QCOMPARE(transactionText(transaction, false), childTransactionText(n, uuid));
        QVERIFY(!transaction->sendDetails().sendSchedDate.isNull());
    }
    // At most the one in flight was stored without being printed, and it is whole as well.
    QVERIFY(due.size() <= printed.size() + 1);
    for (const Transaction::Ptr& transaction : qAsConst(due)) {
        const int n = transaction->cardUid().mid(5).toInt();
        QCOMPARE(transactionText(transaction, false), childTransactionText(n, transaction->uuid()));
    }
    QCOMPARE(store->transCount(QStringLiteral("PENDING")), due.size());

    // The file takes new transactions at once: the killed writer left no lock behind.
    QVERIFY(store->transAdd(makeTransaction(QStringLiteral("after-crash"))));
    QVERIFY(log.texts(QtCriticalMsg).isEmpty());
}

QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"

#include "backend/Database.h"

#include "common/ComponentLog.h"
#include "common/Config.h"
#include "common/Utils.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QSqlError>
#include <QVariant>

namespace Backend {

namespace {

    const ComponentLog Log(QStringLiteral("[Backend::Database] "));

    const QString kFileName = QStringLiteral("terminal.db");
    const QString kApiKey = QStringLiteral("apiKey");
    const QString kPending = QStringLiteral("PENDING");
    const qint64 kJournalSizeLimit = 4 * 1024 * 1024;

    // The API key is kept apart from the database, in the back-office client's own user settings.
    const QString kApiKeyOrganisation = QStringLiteral("orvo");
    const QString kApiKeyApplication = QStringLiteral("prax-card-bo");
    // The key's settings file is a few lines; anything far larger is not ours to read.
    constexpr qint64 kMaxKeyFileBytes = 1024 * 1024;
    // Beside the store's file, SQLite's write-ahead log and its index, which hold the latest commits.
    const QStringList kStoreFileSuffixes { QString(), QStringLiteral("-wal"), QStringLiteral("-shm") };

    struct TableDefinition
    {
        QString name;
        QStringList columns;
    };

    // In creation order. Files in the field were created from these texts; they are used as found and never migrated.
    const QList<TableDefinition>& tableDefinitions()
    {
        static const QStringList referenceColumns {
            QStringLiteral("id      INTEGER"),
            QStringLiteral("name    TEXT"),
            QStringLiteral("uuid    TEXT"),
            QStringLiteral("PRIMARY KEY (id)"),
        };
        static const QList<TableDefinition> tables {
            { QStringLiteral("Customs"), referenceColumns },
            { QStringLiteral("Locations"), referenceColumns },
            { QStringLiteral("Parameters"),
                {
                    QStringLiteral("key     TEXT"),
                    QStringLiteral("value   TEXT"),
                    QStringLiteral("PRIMARY KEY (key)"),
                } },
            { QStringLiteral("Blacklist"),
                {
                    QStringLiteral("uid     TEXT"),
                    QStringLiteral("PRIMARY KEY (uid)"),
                } },
            { QStringLiteral("Transactions"),
                {
                    QStringLiteral("type           TEXT"),
                    QStringLiteral("uuid           TEXT"),
                    QStringLiteral("timestamp      TEXT"),
                    QStringLiteral("deviceSerial   TEXT"),
                    QStringLiteral("cardUid        TEXT"),
                    QStringLiteral("vorezDbId      TEXT"),
                    QStringLiteral("errorDetails   TEXT"),
                    QStringLiteral("sendDate       TEXT"),
                    QStringLiteral("sendSchedDate  TEXT"),
                    QStringLiteral("sendStatus     TEXT"),
                    QStringLiteral("sendAttempts   INTEGER"),
                    QStringLiteral("respStatus     INTEGER"),
                    QStringLiteral("respData       BLOB"),
                    QStringLiteral("PRIMARY KEY (uuid)"),
                } },
        };
        return tables;
    }

    // Due transactions in scheduling order, so that the earliest due one and their number are found without reading the
    // due rows. Equal times follow the row order within the index: transDueForSend, walking it backwards, lists the
    // first added of them last, and transNextDue, walking it forwards, takes that same one.
    const QString kDueIndex
        = QStringLiteral("CREATE INDEX IF NOT EXISTS TransactionsDue ON Transactions (sendStatus, sendSchedDate)");

    // Takes every right to the file from group and others, leaving the owner's as they are (a store made read-only
    // stays so); with create, a missing file is first made empty and private.
    bool keptFromOthers(const QString& fileName, bool create)
    {
        if (!QFileInfo::exists(fileName))
            return !create || Utils::makePrivate(fileName, true);
        const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        const QFileDevice::Permissions permissions = QFile::permissions(fileName);
        return !(permissions & others) || QFile::setPermissions(fileName, permissions & owner);
    }

    // Local times carry no zone suffix, so stored times compare as text in their own time specification.
    QVariant dateToStr(const QDateTime& dateTime)
    {
        if (dateTime.isNull())
            return QVariant(QString());
        return dateTime.toString(Qt::ISODate);
    }

    QDateTime strToDate(const QVariant& value)
    {
        if (value.isNull())
            return {};
        return QDateTime::fromString(value.toString(), Qt::ISODate);
    }

    QString jsonToStr(const QJsonObject& object)
    {
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }

    QJsonObject strToJson(const QVariant& value)
    {
        const QJsonDocument document = QJsonDocument::fromJson(value.toByteArray());
        return document.isObject() ? document.object() : QJsonObject();
    }

} // namespace

QString Database::apiKeyFileName()
{
    return Utils::userSettingsFile(kApiKeyOrganisation, kApiKeyApplication);
}

Database::Database(Config& config, QObject* parent)
    : Database(config, kFileName, &QDateTime::currentDateTime, parent)
{
}

Database::Database(Config& config, const QString& fileName, Clock now, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_now(std::move(now))
    , m_db(fileName)
    // Worked out rather than asked of QSettings, which reads the file before anything could look at it.
    , m_keyFileName(apiKeyFileName())
{
    // The store holds the back office's lists and every transaction: its files are the program user's alone. SQLite
    // makes its log and index with the file's own mode, so a new store is made private before SQLite opens it, and
    // the files of an earlier set-up, readable by all, are made so at start.
    for (const QString& suffix : kStoreFileSuffixes) {
        if (!keptFromOthers(fileName + suffix, suffix.isEmpty()))
            Log.warning(QStringLiteral("WARN: Could not make the file private : ") + fileName + suffix);
    }
    // Stated rather than left to the library's build: a write-ahead log, and every commit waits until the log is on
    // disk, so a stored transaction survives a killed process and a power cut alike. The log needs one flush a
    // commit where the rollback journal needs four.
    m_db.execute(QStringLiteral("PRAGMA journal_mode = WAL"));
    m_db.execute(QStringLiteral("PRAGMA synchronous = FULL"));
    // The log file keeps the size of its largest commit (a long blacklist or reference list can take megabytes)
    // until the program ends: each time the log starts over after a checkpoint it is cut back to about what the
    // checkpoints' own cycle of 1000 pages fills anyway, so the panel's storage keeps no high-water mark.
    m_db.execute(QStringLiteral("PRAGMA journal_size_limit = %1").arg(kJournalSizeLimit));
    createTables();
    // A key file written before it was kept private may be readable by all.
    keepKeyPrivate();
}

void Database::keepKeyPrivate()
{
    // The API key opens the back office to whoever reads it: its file is its owner's alone, as the configuration is.
    // A link in its place is not the key's file: the file it names is left as it is.
    if (!QFileInfo(m_keyFileName).isSymLink() && !Utils::makePrivate(m_keyFileName))
        Log.warning(QStringLiteral("WARN: Could not make the file private : ") + m_keyFileName);
}

QString Database::storedKey()
{
    QString key;
    const Utils::SmallFile file = Utils::readSettings(m_keyFileName, kMaxKeyFileBytes, false,
        [&key](QSettings& settings) { key = settings.value(kApiKey).toString(); });
    m_keyFileIsLink = file.state == Utils::SmallFile::Link;
    // Said once for as long as it lasts: the key is read at every heartbeat.
    if (std::exchange(m_keyFileRefusal, file.refusal) != file.refusal && !file.refusal.isEmpty())
        Log.critical(QStringLiteral("ERROR: API key file %1 not read (%2)").arg(m_keyFileName, file.refusal));
    return file.refusal.isEmpty() ? key : QString();
}

void Database::createTables()
{
    for (const TableDefinition& table : tableDefinitions()) {
        if (m_db.tableExists(table.name))
            continue;
        Log.info(QStringLiteral("Creating table : ") + table.name);
        m_db.execute(QStringLiteral("CREATE TABLE %1 (%2)").arg(table.name, table.columns.join(QLatin1Char(','))));
    }
    m_db.execute(kDueIndex);
}

QVariant Database::param(const QString& key)
{
    if (key == kApiKey)
        return m_unstoredKey.isNull() ? storedKey() : m_unstoredKey;

    QSqlQuery query = m_db.query(QStringLiteral("SELECT value FROM Parameters WHERE key = ?"));
    query.addBindValue(key);
    if (m_db.execute(query) && query.next())
        return query.value(0);
    return {};
}

void Database::setParam(const QString& key, const QVariant& value)
{
    if (param(key) == value)
        return;

    if (key == kApiKey) {
        // Not written over when it could not be read (just now, by param): the file would lose what it holds, which is
        // not known. A link in its place is replaced by a file of the key's own, the file it names left as it is.
        if (!m_keyFileRefusal.isEmpty() && !m_keyFileIsLink) {
            Log.critical(QStringLiteral("ERROR: API key not stored : ") + m_keyFileName);
            return;
        }
        const bool stored = Utils::writeSettings(
            m_keyFileName, kMaxKeyFileBytes, [&value](QSettings& settings) { settings.setValue(kApiKey, value); });
        // A key the disk did not take (full, read-only) is still the one the back office gave, and this run uses it;
        // said all the same, as after a restart the terminal has the key before it.
        m_unstoredKey = stored ? QString() : value.toString();
        if (!stored)
            Log.critical(QStringLiteral("ERROR: API key not stored : ") + m_keyFileName);
        emit paramChanged(key, value);
        return;
    }

    QSqlQuery query = m_db.query(QStringLiteral("INSERT OR REPLACE INTO Parameters (key, value) VALUES (?, ?)"));
    query.addBindValue(key);
    query.addBindValue(value);
    if (m_db.execute(query))
        emit paramChanged(key, value);
}

QStringList Database::paramKeys()
{
    QStringList keys;
    QSqlQuery query = m_db.execute(QStringLiteral("SELECT key FROM Parameters"));
    while (query.next())
        keys.append(query.value(0).toString());
    keys.append(kApiKey);
    return keys;
}

void Database::setCustoms(const QList<DataRecord>& records)
{
    setRecords(QStringLiteral("Customs"), records);
    emit customsChanged();
}

void Database::setLocations(const QList<DataRecord>& records)
{
    setRecords(QStringLiteral("Locations"), records);
    emit locationsChanged();
}

Database::DataRecord Database::findCustoms(int id)
{
    return findRecord(QStringLiteral("Customs"), id);
}

Database::DataRecord Database::findLocation(int id)
{
    return findRecord(QStringLiteral("Locations"), id);
}

QList<Database::DataRecord> Database::customs()
{
    return records(QStringLiteral("Customs"));
}

QList<Database::DataRecord> Database::locations()
{
    return records(QStringLiteral("Locations"));
}

void Database::setRecords(const QString& table, const QList<DataRecord>& records)
{
    inOneTransaction([&]() {
        QSqlQuery query
            = m_db.query(QStringLiteral("INSERT OR REPLACE INTO %1 (id, name, uuid) VALUES (?, ?, ?)").arg(table));
        for (const DataRecord& record : records) {
            query.addBindValue(record.id);
            query.addBindValue(record.name);
            query.addBindValue(record.uuid);
            m_db.execute(query);
        }
    });
}

void Database::inOneTransaction(const std::function<void()>& writes)
{
    // A failed row fails alone, as it did in a commit of its own; the rows that were written are kept.
    QSqlDatabase db = m_db.database();
    const bool outermost = m_transactionDepth == 0;
    const bool begun = outermost && db.transaction();
    ++m_transactionDepth;
    writes();
    --m_transactionDepth;
    if (begun && !db.commit()) {
        Log.critical(QStringLiteral("ERROR: Could not commit : ") + db.lastError().text());
        db.rollback();
    }
}

Database::DataRecord Database::findRecord(const QString& table, int id)
{
    QSqlQuery query = m_db.query(QStringLiteral("SELECT * FROM %1 WHERE id = ?").arg(table));
    query.addBindValue(id);
    if (m_db.execute(query) && query.next())
        return { query.value(0).toInt(), query.value(1).toString(), query.value(2).toString() };
    return {};
}

QList<Database::DataRecord> Database::records(const QString& table)
{
    QList<DataRecord> result;
    QSqlQuery query = m_db.execute(QStringLiteral("SELECT * FROM %1").arg(table));
    while (query.next())
        result.append({ query.value(0).toInt(), query.value(1).toString(), query.value(2).toString() });
    return result;
}

void Database::blacklistAdd(const QString& uid)
{
    QSqlQuery query = m_db.query(QStringLiteral("INSERT INTO Blacklist (uid) VALUES (?)"));
    query.addBindValue(uid);
    m_db.execute(query);
}

void Database::blacklistRemove(const QString& uid)
{
    QSqlQuery query = m_db.query(QStringLiteral("DELETE FROM Blacklist WHERE uid = ?"));
    query.addBindValue(uid);
    m_db.execute(query);
}

bool Database::isBlacklisted(const QString& uid)
{
    QSqlQuery query = m_db.query(QStringLiteral("SELECT * FROM Blacklist WHERE uid = ?"));
    query.addBindValue(uid);
    return m_db.execute(query) && query.next();
}

bool Database::transAdd(const Transaction::Ptr& transaction)
{
    QSqlQuery query = m_db.query(QStringLiteral(
        "INSERT INTO Transactions (type, uuid, timestamp, deviceSerial, cardUid, vorezDbId, errorDetails, sendDate, "
        "sendSchedDate, sendStatus, sendAttempts, respStatus, respData) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?)"));
    query.addBindValue(Transaction::typeToStr(transaction->type()));
    query.addBindValue(transaction->uuid());
    query.addBindValue(dateToStr(transaction->timestamp()));
    query.addBindValue(transaction->deviceSerial());
    query.addBindValue(transaction->cardUid());
    query.addBindValue(transaction->vorezDbId());
    query.addBindValue(transaction->errorDetails());
    query.addBindValue(QVariant(QString()));
    query.addBindValue(dateToStr(m_now()));
    query.addBindValue(kPending);
    query.addBindValue(0);
    query.addBindValue(0);
    query.addBindValue(QVariant(QString()));
    // The uploader reads only the store: a row that was not written is a passage the back office never hears of,
    // so the caller must learn of it.
    if (!m_db.execute(query)) {
        Log.critical(QStringLiteral("ERROR: Could not store transaction : ") + transaction->toString());
        return false;
    }
    return true;
}

bool Database::transExists(const QString& uuid)
{
    QSqlQuery query = m_db.query(QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE uuid = ?"));
    query.addBindValue(uuid);
    return m_db.execute(query) && query.next() && query.value(0).toInt() > 0;
}

bool Database::transUpdate(const Transaction::Ptr& transaction)
{
    const Transaction::SendDetails& details = transaction->sendDetails();
    QSqlQuery query = m_db.query(QStringLiteral("UPDATE Transactions SET sendDate = ?, sendStatus = ?, "
                                                "sendSchedDate = ?, sendAttempts = ?, respStatus = ?, respData = ? "
                                                "WHERE uuid = ?"));
    query.addBindValue(dateToStr(details.sendDate));
    query.addBindValue(details.sendStatus);
    query.addBindValue(dateToStr(details.sendSchedDate));
    query.addBindValue(details.sendAttempts);
    query.addBindValue(details.respStatus);
    query.addBindValue(jsonToStr(details.respData));
    query.addBindValue(transaction->uuid());
    return m_db.execute(query);
}

int Database::transCount(const QString& status)
{
    QSqlQuery query = m_db.query(QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE sendStatus = ?"));
    query.addBindValue(status);
    if (m_db.execute(query) && query.next())
        return query.value(0).toInt();
    return 0;
}

QList<Transaction::Ptr> Database::transDueForSend()
{
    QSqlQuery query = m_db.query(QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = 'PENDING' AND "
                                                "sendSchedDate <= ? ORDER BY sendSchedDate DESC"));
    query.addBindValue(dateToStr(m_now()));
    return transactions(query);
}

Database::NextDue Database::transNextDue()
{
    NextDue due;
    due.transaction = transEarliestDue();
    if (due.transaction)
        due.count = transDueCount().count;
    return due;
}

Transaction::Ptr Database::transEarliestDue()
{
    QSqlQuery query = m_db.query(QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = 'PENDING' AND "
                                                "sendSchedDate <= ? ORDER BY sendSchedDate, rowid LIMIT 1"));
    query.addBindValue(dateToStr(m_now()));
    if (m_db.execute(query) && query.next())
        return deserialize(query);
    return {};
}

Database::DueCount Database::transDueCount()
{
    QSqlQuery query = m_db.query(QStringLiteral(
        "SELECT (SELECT COUNT(*) FROM Transactions WHERE sendStatus = 'PENDING' AND sendSchedDate <= ?), "
        "(SELECT MIN(sendSchedDate) FROM Transactions WHERE sendStatus = 'PENDING' AND "
        "sendSchedDate > ?)"));
    const QVariant now = dateToStr(m_now());
    query.addBindValue(now);
    query.addBindValue(now);
    DueCount due;
    if (m_db.execute(query) && query.next()) {
        due.count = query.value(0).toInt();
        due.nextScheduled = strToDate(query.value(1));
    }
    return due;
}

QList<Transaction::Ptr> Database::transPending()
{
    QSqlQuery query = m_db.query(QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = 'PENDING'"));
    return transactions(query);
}

int Database::transCleanup(const QDateTime& before)
{
    QSqlQuery query = m_db.query(
        QStringLiteral("DELETE FROM Transactions WHERE sendDate IS NOT NULL AND sendDate < ? AND sendStatus = 'OK'"));
    query.addBindValue(dateToStr(before));
    m_db.execute(query);
    return 0;
}

QList<Transaction::Ptr> Database::transactions(QSqlQuery& query)
{
    QList<Transaction::Ptr> result;
    if (!m_db.execute(query))
        return result;
    while (query.next())
        result.append(deserialize(query));
    return result;
}

Transaction::Ptr Database::deserialize(const QSqlQuery& query)
{
    Transaction::Ptr transaction(new Transaction);
    transaction->setType(Transaction::strToType(query.value(0).toString()));
    transaction->setUuid(query.value(1).toString());
    transaction->setTimestamp(strToDate(query.value(2)));
    transaction->setDeviceSerial(query.value(3).toString());
    transaction->setCardUid(query.value(4).toString());
    transaction->setVorezDbId(query.value(5).toString());
    transaction->setErrorDetails(query.value(6).toString());
    Transaction::SendDetails& details = transaction->sendDetails();
    details.sendDate = strToDate(query.value(7));
    details.sendSchedDate = strToDate(query.value(8));
    details.sendStatus = query.value(9).toString();
    details.sendAttempts = query.value(10).toInt();
    details.respStatus = query.value(11).toInt();
    details.respData = strToJson(query.value(12));
    return transaction;
}

} // namespace Backend

#include "common/SqlDatabase.h"

#include "common/ComponentLog.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QSqlError>
#include <QUuid>

namespace {
const char* const kDriver = "QSQLITE";
const ComponentLog Log(QStringLiteral("[SqlDatabase] "));
} // namespace

SqlDatabase::DatabaseConnection::DatabaseConnection(const QString& databaseName)
    : m_connectionName(QUuid::createUuid().toString())
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QLatin1String(kDriver), m_connectionName);
    db.setDatabaseName(databaseName);
    db.setConnectOptions(QStringLiteral("QSQLITE_ENABLE_SHARED_CACHE"));
    if (!db.open())
        Log.critical(QStringLiteral("ERROR: Database open failed : ") + db.lastError().text());
}

SqlDatabase::DatabaseConnection::~DatabaseConnection()
{
    QSqlDatabase::removeDatabase(m_connectionName);
}

SqlDatabase::SqlDatabase(const QString& databaseName, QObject* parent)
    : QObject(parent)
    , m_databaseName(databaseName)
{
}

SqlDatabase::~SqlDatabase()
{
    // Records of other threads go when those threads end. The destroying thread's own record could
    // never be reached again once the storage is gone, so its connection is removed here rather than
    // left registered and leaked.
    if (m_connections.hasLocalData())
        m_connections.setLocalData(nullptr);
}

QSqlDatabase SqlDatabase::database()
{
    if (!m_connections.hasLocalData()) {
        Log.info(QStringLiteral("Creating new Database connection for thread "));
        auto* connection = new DatabaseConnection(m_databaseName);
        m_connections.setLocalData(connection);
        return QSqlDatabase::database(connection->name(), false);
    }
    return QSqlDatabase::database(m_connections.localData()->name(), true);
}

QSqlQuery SqlDatabase::query(const QString& sql)
{
    QSqlQuery result(database());
    result.prepare(sql);
    return result;
}

bool SqlDatabase::execute(QSqlQuery& query)
{
    QElapsedTimer timer;
    timer.start();
    const bool ok = query.exec();
    qCDebug(Log.category()).noquote() << Log.prefix() + QStringLiteral("Executed query : ") + query.executedQuery();
    if (ok) {
        qCDebug(Log.category()).noquote() << Log.prefix() + QStringLiteral("Operation completed in : ")
                + QString::number(timer.elapsed()) + QStringLiteral(" msec(s)");
    } else {
        Log.critical(QStringLiteral("ERROR: Could not execute query : ") + query.executedQuery());
        Log.critical(QStringLiteral("ERROR: ") + query.lastError().text());
    }
    return ok;
}

QSqlQuery SqlDatabase::execute(const QString& sql)
{
    QSqlQuery result = query(sql);
    execute(result);
    return result;
}

int SqlDatabase::userVersion()
{
    QSqlQuery pragma(database());
    if (pragma.exec(QStringLiteral("PRAGMA user_version;")) && pragma.next())
        return pragma.value(0).toInt();
    return 0;
}

bool SqlDatabase::setUserVersion(int version)
{
    QSqlQuery pragma(database());
    return pragma.exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
}

bool SqlDatabase::tableExists(const QString& name)
{
    return database().tables(QSql::Tables).contains(name, Qt::CaseInsensitive);
}

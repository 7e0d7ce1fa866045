#pragma once

#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QThreadStorage>

// One SQLite database file, reached through one named connection per thread. The local store owns the
// instance and runs every statement through `execute`, which times and logs it.
class SqlDatabase : public QObject
{
    Q_OBJECT

public:
    explicit SqlDatabase(const QString& databaseName, QObject* parent = nullptr);
    ~SqlDatabase() override;

    // The calling thread's connection, created and opened on first use; a closed one is opened again.
    QSqlDatabase database();
    // A query on the thread's connection, prepared with the statement, for binding and `execute`.
    QSqlQuery query(const QString& sql);
    bool execute(QSqlQuery& query);
    // Returns the executed query, positioned before its first row.
    QSqlQuery execute(const QString& sql);

    // The schema version kept in the file; 0 for a new file or when it cannot be read.
    int userVersion();
    bool setUserVersion(int version);
    // Whether a user table of that name exists, regardless of letter case.
    bool tableExists(const QString& name);

private:
    // One thread's connection; removed from the registry of connections when the record is destroyed,
    // which happens when its thread ends.
    class DatabaseConnection
    {
    public:
        explicit DatabaseConnection(const QString& databaseName);
        ~DatabaseConnection();
        DatabaseConnection(const DatabaseConnection&) = delete;
        DatabaseConnection& operator=(const DatabaseConnection&) = delete;

        const QString& name() const { return m_connectionName; }

    private:
        QString m_connectionName;
    };

    QString m_databaseName;
    QThreadStorage<DatabaseConnection*> m_connections;
};

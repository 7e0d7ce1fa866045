#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The members of one control command ({"cmd": "jam", "value": true}), each read with the JSON type the command
// needs. What is wrong is recorded, the first thing counting: a handler reads every member it needs, returns early
// when error() is set, and only then changes anything, so that a refused command changes nothing.
class SimArgs
{
public:
    explicit SimArgs(const QJsonObject& command)
        : m_command(command)
    {
    }

    QJsonObject command() const { return m_command; }
    QString name() const { return m_command.value(QStringLiteral("cmd")).toString(); }
    bool has(const QString& key) const { return m_command.contains(key); }

    // true or false; required unless a fallback is given.
    bool flag(const QString& key);
    bool flag(const QString& key, bool fallback);
    // A whole number from 0; the fallback when absent and not required.
    int number(const QString& key, int fallback, bool required = false);
    QString text(const QString& key, bool required = true);
    // The text, or the fallback when the member is absent.
    QString text(const QString& key, const QString& fallback);
    QJsonObject object(const QString& key);
    // An array of texts; empty when absent.
    QStringList texts(const QString& key);

    void fail(const QString& error);
    QString error() const { return m_error; }
    bool ok() const { return m_error.isEmpty(); }

private:
    QJsonObject m_command;
    QString m_error;
};

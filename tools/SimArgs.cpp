/*
 * Reads the typed members of one control command and records what is wrong. On a wrong type each
 * reader records its error and still returns the JSON value's own conversion, or an empty result,
 * so that a handler can read everything and check `ok()` once. Only the first error is kept.
 */
#include "tools/SimArgs.h"

#include <QJsonArray>

bool SimArgs::flag(const QString& key)
{
    const QJsonValue value = m_command.value(key);
    // On a wrong or absent value the result is false, with the error recorded.
    if (!value.isBool())
        fail(QStringLiteral("\"%1\" must be true or false").arg(key));
    return value.toBool();
}

bool SimArgs::flag(const QString& key, bool fallback)
{
    // The fallback applies only when the member is absent; a present member of the wrong type
    // still fails.
    return has(key) ? flag(key) : fallback;
}

int SimArgs::number(const QString& key, int fallback, bool required)
{
    const QJsonValue value = m_command.value(key);
    if (value.isUndefined() && !required)
        return fallback;
    // Refuses non-numbers, negatives and fractions: for 2.5, toInt gives 2, which differs from the
    // double.
    if (!value.isDouble() || value.toDouble() != value.toInt() || value.toInt() < 0)
        fail(QStringLiteral("\"%1\" must be a whole number from 0").arg(key));
    return value.toInt();
}

QString SimArgs::text(const QString& key, bool required)
{
    const QJsonValue value = m_command.value(key);
    // Not required and absent gives empty text with no error; when required, absence fails as a
    // wrong type.
    if (value.isUndefined() && !required)
        return {};
    if (!value.isString())
        fail(QStringLiteral("\"%1\" must be a text").arg(key));
    return value.toString();
}

QString SimArgs::text(const QString& key, const QString& fallback)
{
    return has(key) ? text(key) : fallback;
}

QJsonObject SimArgs::object(const QString& key)
{
    const QJsonValue value = m_command.value(key);
    if (!value.isObject())
        fail(QStringLiteral("\"%1\" must be an object").arg(key));
    return value.toObject();
}

QStringList SimArgs::texts(const QString& key)
{
    const QJsonValue value = m_command.value(key);
    if (value.isUndefined())
        return {};
    QStringList texts;
    bool ok = value.isArray();
    for (const QJsonValue& element : value.toArray()) {
        // Once any element is not a string, ok stays false, but every element is still appended,
        // converted as it is.
        ok = ok && element.isString();
        texts.append(element.toString());
    }
    if (!ok)
        fail(QStringLiteral("\"%1\" must be an array of texts").arg(key));
    return texts;
}

void SimArgs::fail(const QString& error)
{
    // A later failure never replaces the first one.
    if (m_error.isEmpty())
        m_error = error;
}

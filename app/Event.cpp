/*
 * Holds an event's four values, set once at construction; day() derives the timestamp's date.
 */
#include "app/Event.h"

Event::Event(QObject* parent)
    : QObject(parent)
{
}

Event::Event(const QString& category, const QString& name, const QString& description, const QDateTime& timestamp,
    QObject* parent)
    : QObject(parent)
    , m_category(category)
    , m_name(name)
    , m_description(description)
    , m_timestamp(timestamp)
{
}

QString Event::category() const
{
    return m_category;
}

QString Event::name() const
{
    return m_name;
}

QString Event::description() const
{
    return m_description;
}

QDateTime Event::timestamp() const
{
    return m_timestamp;
}

QString Event::day() const
{
    // The date keeps the timestamp's own time spec; an invalid timestamp gives an empty string.
    return m_timestamp.isValid() ? m_timestamp.date().toString(Qt::ISODate) : QString();
}

/*
 * Makes the logout record, whose only text is the logout time in Qt's text date form.
 */
#include "app/EventLogout.h"

EventLogout::EventLogout(const QDateTime& now, QObject* parent)
    : Event(QStringLiteral("General"), QStringLiteral("Maintenance logout"), describe(now), now, parent)
{
}

QString EventLogout::describe(const QDateTime& now)
{
    return QStringLiteral("Date : ") + now.toString(Qt::TextDate);
}

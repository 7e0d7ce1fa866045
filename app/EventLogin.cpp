#include "app/EventLogin.h"

EventLogin::EventLogin(const SessionManager::User& user, const QDateTime& now, QObject* parent)
    : Event(QStringLiteral("General"), QStringLiteral("Maintenance login"), describe(user, now), now, parent)
{
}

QString EventLogin::describe(const SessionManager::User& user, const QDateTime& now)
{
    // One substitution pass: a "%2" inside a name is kept as written, not filled again.
    return QStringLiteral("User ID : %1\nFirst name : %2\nLast name : %3\nDate : %4")
        .arg(QString::number(user.id), user.firstName, user.lastName, now.toString(Qt::TextDate));
}

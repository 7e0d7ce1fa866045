#pragma once

#include "app/Event.h"
#include "app/SessionManager.h"

// The event-log record of a maintenance login, made by the controller when a session opens.
class EventLogin : public Event
{
    Q_OBJECT

public:
    EventLogin(const SessionManager::User& user, const QDateTime& now, QObject* parent = nullptr);

    static QString describe(const SessionManager::User& user, const QDateTime& now);
};

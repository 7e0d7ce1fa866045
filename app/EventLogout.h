#pragma once

#include "app/Event.h"

// The event-log record of a maintenance logout or expiry, made by the controller when a session ends.
class EventLogout : public Event
{
    Q_OBJECT

public:
    explicit EventLogout(const QDateTime& now, QObject* parent = nullptr);

    static QString describe(const QDateTime& now);
};

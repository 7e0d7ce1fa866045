#pragma once

#include "app/Event.h"
#include "common/Config.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>

// The terminal's persistent event log (application start, maintenance login and logout): the events in memory,
// oldest first, kept in an INI file (Qt's settings array "events" in one section) that is rewritten whole after each
// change, and a filtered view, newest first, for the "Event Log" page (context object
// "eventLogManager"). The controller owns the one manager and pushes the events; the manager owns every event
// pushed or loaded. At most MaxLoaded entries are read at start and MaxLoaded + 1 held. GUI thread only: events
// come at start and at maintenance logins, never during a passage.
class EventManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant data READ data NOTIFY dataChanged)

public:
    using Now = std::function<QDateTime()>;

    static constexpr int MaxLoaded = 1000;
    // The longest text of an entry read back from the file, in characters; the rest of a longer one is dropped.
    static constexpr int MaxTextLength = 1024;
    static constexpr int KeepDays = 30;
    // The largest file read: 1001 entries of the longest texts take about 3 MB.
    static constexpr qint64 MaxFileBytes = 8 * 1024 * 1024;

    // The log in "events.ini" of the program's directory, with the system clock.
    explicit EventManager(Config& config, QObject* parent = nullptr);
    EventManager(Config& config, const QString& fileName, Now now, QObject* parent = nullptr);

    static QString defaultFileName();

    // The view as a list of QObject pointers, for QML.
    QVariant data() const;
    QList<Event*> view() const;
    QList<Event*> events() const;
    QString fileName() const;

    // The bounds a period of the page stands for, in the time spec of now; both null for any other text.
    static QPair<QDateTime, QDateTime> periodBounds(const QString& period, const QDateTime& now);

signals:
    void dataChanged();

public slots:
    void push(Event* event);
    // Removes every event whose timestamp is not after before.
    void clear(const QDateTime& before);
    void clear();
    void applyFilter(const QString& name);
    // Logged only: the page's severity choice filters nothing.
    void applyFilter(int severity);
    void applyFilter(const QDateTime& from, const QDateTime& to = QDateTime());
    void applyFilterPeriod(const QString& period);

private:
    void load();
    void save();
    void refresh();

    [[maybe_unused]] Config& m_config;
    QList<Event*> m_events;
    QList<Event*> m_view;
    int m_severity = 0;
    QString m_name;
    QDateTime m_from;
    QDateTime m_to;
    // The period the bounds come from, empty for bounds given as they are: its bounds are taken anew at each
    // refresh, so that "Last hour" keeps showing what came after it was chosen.
    QString m_period;
    QString m_fileName;
    Now m_now;
};

/*
 * Keeps the event log in memory in push order, mirrors it to an INI file and offers QML a
 * filtered, newest-first view. The constructor loads the file and cuts entries older than
 * KeepDays. After that, push() and clear() change the list, save() rewrites the whole file, and
 * refresh() rebuilds the view and emits dataChanged. The filters sit in members and take effect
 * only at refresh().
 */
#include "app/EventManager.h"

#include "common/ComponentLog.h"
#include "common/Utils.h"

#include <QCoreApplication>
#include <QSettings>

#include <algorithm>

namespace {

const ComponentLog Log(QStringLiteral("[EventManager] "));

// An entry lacking one of these keys reads back empty, or with a null timestamp.
const QString EventsArray = QStringLiteral("events");
const QString CategoryKey = QStringLiteral("category");
const QString NameKey = QStringLiteral("name");
const QString DescriptionKey = QStringLiteral("desc");
const QString TimestampKey = QStringLiteral("timestamp");

// Example: now at 14:30 local time, yesterday's date and 00:00:00 give yesterday's midnight, local
// as well.
QDateTime atTime(const QDateTime& now, const QDate& date, const QTime& time)
{
    // Keeps the time spec of now, so bounds and timestamps compare alike.
    QDateTime bound = now;
    bound.setDate(date);
    bound.setTime(time);
    return bound;
}

} // namespace

EventManager::EventManager(Config& config, QObject* parent)
    : EventManager(
        config, defaultFileName(), [] { return QDateTime::currentDateTime(); }, parent)
{
}

EventManager::EventManager(Config& config, const QString& fileName, Now now, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_fileName(fileName)
    , m_now(std::move(now))
{
    // Loaded before the cut so old file entries go at once: anything stamped at or before this
    // time 30 days ago. The file is rewritten only if an entry went.
    load();
    clear(m_now().addDays(-KeepDays));
}

QString EventManager::defaultFileName()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/events.ini");
}

QVariant EventManager::data() const
{
    // QML reads QObject pointers in a QVariant list as objects; ownership stays with the manager.
    QList<QObject*> objects;
    objects.reserve(m_view.size());
    for (Event* event : m_view)
        objects.append(event);
    return QVariant::fromValue(objects);
}

QList<Event*> EventManager::view() const
{
    return m_view;
}

QList<Event*> EventManager::events() const
{
    return m_events;
}

QString EventManager::fileName() const
{
    return m_fileName;
}

QPair<QDateTime, QDateTime> EventManager::periodBounds(const QString& period, const QDateTime& now)
{
    // Rolling periods end at now; Last week starts at midnight seven days back, eight calendar
    // dates in all. Any other text, a different case included, gives null bounds.
    const QDate today = now.date();
    const QTime midnight(0, 0, 0);
    const QTime lastSecond(23, 59, 59);
    if (period == QLatin1String("Last hour"))
        return { now.addSecs(-3600), now };
    if (period == QLatin1String("Last 2 hours"))
        return { now.addSecs(-7200), now };
    if (period == QLatin1String("Last 5 hours"))
        return { now.addSecs(-18000), now };
    if (period == QLatin1String("Today"))
        return { atTime(now, today, midnight), atTime(now, today, lastSecond) };
    if (period == QLatin1String("Yesterday"))
        return { atTime(now, today.addDays(-1), midnight), atTime(now, today.addDays(-1), lastSecond) };
    if (period == QLatin1String("Last week"))
        return { atTime(now, today.addDays(-7), midnight), now };
    if (period == QLatin1String("Last month"))
        return { atTime(now, today.addMonths(-1), midnight), now };
    return {};
}

void EventManager::push(Event* event)
{
    // Null and an event already held are ignored, so no event is deleted twice.
    if (!event || m_events.contains(event))
        return;
    event->setParent(this);
    // Checked before appending: at 1001 held, the oldest goes and the new one makes 1001 again. It
    // is deleted later because m_view lists it until refresh().
    if (m_events.size() > MaxLoaded)
        m_events.takeFirst()->deleteLater();
    m_events.append(event);
    save();
    refresh();
}

void EventManager::clear(const QDateTime& before)
{
    int count = 0;
    for (auto it = m_events.begin(); it != m_events.end();) {
        if ((*it)->timestamp() <= before) {
            (*it)->deleteLater();
            it = m_events.erase(it);
            ++count;
        } else {
            ++it;
        }
    }
    // Logged even when nothing went; the view is rebuilt regardless.
    Log.info(QStringLiteral("Deleted %1 event(s) older than %2")
                 .arg(QString::number(count), before.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))));
    if (count > 0)
        save();
    refresh();
}

void EventManager::clear()
{
    // An empty log returns at once, with no file write and no dataChanged.
    if (m_events.isEmpty())
        return;
    for (Event* event : qAsConst(m_events))
        event->deleteLater();
    m_events.clear();
    save();
    refresh();
}

void EventManager::applyFilter(const QString& name)
{
    Log.info(QStringLiteral("Filtering : name=") + name);
    m_name = name;
    refresh();
}

void EventManager::applyFilter(int severity)
{
    Log.info(QStringLiteral("Filtering : severity=") + QString::number(severity));
    m_severity = severity;
    refresh();
}

void EventManager::applyFilter(const QDateTime& from, const QDateTime& to)
{
    Log.info(QStringLiteral("Filtering : from=") + from.toString(Qt::TextDate) + QStringLiteral(" to=")
        + to.toString(Qt::TextDate));
    // Fixed bounds end a chosen period, so the next refresh keeps them; a null bound leaves that
    // side open.
    m_from = from;
    m_to = to;
    m_period.clear();
    refresh();
}

void EventManager::applyFilterPeriod(const QString& period)
{
    Log.info(QStringLiteral("Filtering (period) : ") + period);
    // The period is stored after applyFilter(), which clears it; later refreshes take the bounds
    // again from the clock. Unknown text gives null bounds, so there is no time filter.
    const auto bounds = periodBounds(period, m_now());
    applyFilter(bounds.first, bounds.second);
    m_period = period;
}

void EventManager::load()
{
    int start = 0;
    int size = 0;
    // The file is only text on a disk: what it holds is bounded before the page shows it.
    const auto read = [&](QSettings& settings) {
        size = settings.beginReadArray(EventsArray);
        // The file holds the oldest first, so the tail is the newest: 1500 entries give start 500,
        // and entries 500 to 1499 are read.
        start = size > MaxLoaded ? size - MaxLoaded : 0;
        const auto text
            = [&settings](const QString& key) { return settings.value(key).toString().left(MaxTextLength); };
        for (int i = start; i < size; ++i) {
            settings.setArrayIndex(i);
            m_events.append(new Event(text(CategoryKey), text(NameKey), text(DescriptionKey),
                settings.value(TimestampKey).toDateTime(), this));
        }
        settings.endArray();
    };
    // Looked at before it is opened: a pipe in its place would hold the start for good. What cannot be read is not
    // written over either (a link in its place is replaced by a file of the log's own, its target left alone).
    const Utils::SmallFile file = Utils::readSettings(m_fileName, MaxFileBytes, false, read);
    if (file.state == Utils::SmallFile::Refused || file.state == Utils::SmallFile::Link)
        Log.critical(QStringLiteral("ERROR: Events file not read (%1) : %2").arg(file.refusal, m_fileName));
    Log.info(QStringLiteral("Loading saved events : from=%1 to=%2").arg(start).arg(size));
}

void EventManager::save()
{
    const auto write = [this](QSettings& settings) {
        // Clearing first drops the rows of a longer earlier list, which a smaller array size alone
        // would leave behind.
        settings.clear();
        settings.beginWriteArray(EventsArray, m_events.size());
        for (int i = 0; i < m_events.size(); ++i) {
            const Event* event = m_events.at(i);
            settings.setArrayIndex(i);
            settings.setValue(CategoryKey, event->category());
            settings.setValue(NameKey, event->name());
            settings.setValue(DescriptionKey, event->description());
            settings.setValue(TimestampKey, event->timestamp());
        }
        settings.endArray();
    };
    // A failed write is only logged; memory keeps the events for the next save.
    if (!Utils::writeSettings(m_fileName, MaxFileBytes, write))
        Log.critical(QStringLiteral("ERROR: Failed to save events : ") + m_fileName);
}

void EventManager::refresh()
{
    m_view.clear();
    if (!m_period.isEmpty()) {
        const auto bounds = periodBounds(m_period, m_now());
        m_from = bounds.first;
        m_to = bounds.second;
    }
    // Newest first; among equal timestamps the later pushed comes first.
    for (auto it = m_events.crbegin(); it != m_events.crend(); ++it) {
        Event* event = *it;
        const QDateTime timestamp = event->timestamp();
        // Both bounds are inclusive, and a null one leaves that side open.
        if (m_from.isValid() && timestamp < m_from)
            continue;
        if (m_to.isValid() && m_to < timestamp)
            continue;
        // Case-insensitive substring match; an empty filter matches every event.
        if (!m_name.isEmpty() && !event->name().contains(m_name, Qt::CaseInsensitive))
            continue;
        m_view.append(event);
    }
    // The list is in push order, not time order (a clock set back stamps later events earlier),
    // hence the sort after the reversed walk.
    std::stable_sort(
        m_view.begin(), m_view.end(), [](const Event* a, const Event* b) { return b->timestamp() < a->timestamp(); });
    emit dataChanged();
}

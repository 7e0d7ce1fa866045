/*
 * Tests the event log against its own INI file in a QTemporaryDir, with a clock that always
 * returns Now. init makes a new folder and Config before each test row, and cleanup drops both, so
 * every row starts with no events file. makeManager points a manager at events.ini, or at another
 * path, and at that clock. Helpers write and read the file through QSettings' array layout or as
 * raw bytes, and a strict line reader checks that the file stays one section. Tests capture the
 * log and count dataChanged, then compare the held list (events, oldest first) and the shown list
 * (view, newest first) with the file.
 */
#include "app/EventLogin.h"
#include "app/EventManager.h"
#include "common/Config.h"
#include "common/ConfigDefaults.h"

#include "support/LogCapture.h"
#include "support/OffThread.h"
#include "support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

#include <sys/stat.h>

// The event log on its own file in a temporary folder, with a fixed "now": what is loaded and dropped at start, what
// each filter and period shows, what the file holds after each change and what comes back after a restart.

namespace {

// A Wednesday, far from any change of summer time.
const QDateTime Now(QDate(2024, 5, 15), QTime(12, 0, 0));

// One entry as the test writes or reads it, under the keys category, name, desc and timestamp;
// description is stored under desc.
struct Entry
{
    QString category;
    QString name;
    QString description;
    // Written as a QVariant, so QSettings stores it in its @ marker form, which fileLayout
    // matches.
    QDateTime timestamp;
};

} // namespace

// Lets QList<Entry> be a QTest data column, as load_data's older column needs.
Q_DECLARE_METATYPE(Entry)

namespace {

// Writes the whole list as the array "events" from index 0, which QSettings stores 1-based
// together with a size key.
void writeEntries(const QString& fileName, const QList<Entry>& entries)
{
    QSettings settings(fileName, QSettings::IniFormat);
    settings.beginWriteArray(QStringLiteral("events"), entries.size());
    for (int i = 0; i < entries.size(); ++i) {
        settings.setArrayIndex(i);
        settings.setValue(QStringLiteral("category"), entries.at(i).category);
        settings.setValue(QStringLiteral("name"), entries.at(i).name);
        settings.setValue(QStringLiteral("desc"), entries.at(i).description);
        settings.setValue(QStringLiteral("timestamp"), entries.at(i).timestamp);
    }
    settings.endArray();
    // Flushes now rather than when the object is destroyed, so that status() reports the outcome
    // of this write and a failure shows in the calling test.
    settings.sync();
    QCOMPARE(settings.status(), QSettings::NoError);
}

// Reads the array back through QSettings: a missing file gives size 0 and an empty list, and a
// missing key reads as an empty string or an invalid QDateTime.
QList<Entry> readEntries(const QString& fileName)
{
    QSettings settings(fileName, QSettings::IniFormat);
    QList<Entry> entries;
    const int size = settings.beginReadArray(QStringLiteral("events"));
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        entries.append(Entry { settings.value(QStringLiteral("category")).toString(),
            settings.value(QStringLiteral("name")).toString(), settings.value(QStringLiteral("desc")).toString(),
            settings.value(QStringLiteral("timestamp")).toDateTime() });
    }
    settings.endArray();
    return entries;
}

// Raw bytes of the file, or an empty array when it cannot be opened, for example when it does not
// exist.
QByteArray readFile(const QString& fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the whole content; a failed open or a short write fails the test.
void writeFile(const QString& fileName, const QByteArray& content)
{
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// A file as a strict INI reader takes it (Python's configparser with strict=True): a section or a key that comes
// twice, or a line that is neither, is an error. Keys are taken up to the first '=' or ':', in lower case; values
// raw, without unescaping.
struct StrictIni
{
    // Section name to its keys and raw values; each appears once, because the reader stops at the
    // first repeat.
    QMap<QString, QMap<QString, QString>> sections;
    // Empty when the whole content was taken; otherwise the 1-based line number and the reason for
    // the first problem.
    QString error;
};

// Splits on '\n' only, so a trailing '\r' is removed by trimmed(). Blank and comment lines are
// skipped, a bracketed line opens a section, and any other line must be a key inside a section.
StrictIni readStrict(const QByteArray& content)
{
    StrictIni ini;
    QString section;
    const QList<QByteArray> lines = content.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = QString::fromUtf8(lines.at(i)).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            // The text between the brackets: "[events]" gives "events".
            section = line.mid(1, line.size() - 2);
            if (ini.sections.contains(section)) {
                ini.error = QStringLiteral("line %1: section [%2] again").arg(i + 1).arg(section);
                return ini;
            }
            // Inserted empty, so a section with no keys still counts and a second header for it is
            // caught.
            ini.sections.insert(section, {});
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        const int colon = line.indexOf(QLatin1Char(':'));
        // The earlier of '=' and ':' when both are present; for example "2\desc=User ID : 0"
        // splits at index 6 on '=', not at the later ':'.
        const int split = equals < 0 ? colon : colon < 0 ? equals : std::min(equals, colon);
        // A key before any section, a line with no separator, or a line that starts with one
        // (split 0, an empty key) is an error.
        if (section.isEmpty() || split <= 0) {
            ini.error = QStringLiteral("line %1: not a key: %2").arg(i + 1).arg(line);
            return ini;
        }
        // Lower-cased, so two keys that differ only in case count as a repeat.
        const QString key = line.left(split).trimmed().toLower();
        QMap<QString, QString>& keys = ini.sections[section];
        if (keys.contains(key)) {
            ini.error = QStringLiteral("line %1: key %2 of [%3] again").arg(i + 1).arg(key, section);
            return ini;
        }
        // The value is kept raw, so escapes such as \n stay two characters.
        keys.insert(key, line.mid(split + 1).trimmed());
    }
    return ini;
}

// The file is in the log's one layout: one section "events" that a strict reader takes, holding the size and the
// names given (plain texts, which the settings class writes as they are), in order.
void verifyOneSection(const QString& fileName, const QStringList& expectedNames)
{
    const QByteArray content = readFile(fileName);
    // Counts literal untrimmed header lines, so a missing header or a second one fails here,
    // before the strict read.
    QCOMPARE(content.split('\n').count("[events]"), 1);
    const StrictIni ini = readStrict(content);
    QVERIFY2(ini.error.isEmpty(), qPrintable(ini.error));
    // No other section: a key written outside the array would bring one.
    QCOMPARE(ini.sections.keys(), QStringList { "events" });
    const QMap<QString, QString> keys = ini.sections.value("events");
    QCOMPARE(keys.value("size"), QString::number(expectedNames.size()));
    QStringList stored;
    for (int i = 1; i <= expectedNames.size(); ++i) {
        for (const char* key : { "category", "desc", "timestamp" })
            QVERIFY2(keys.contains(QStringLiteral("%1\\%2").arg(i).arg(QLatin1String(key))), key);
        stored.append(keys.value(QStringLiteral("%1\\name").arg(i)));
    }
    QCOMPARE(stored, expectedNames);
    QCOMPARE(keys.size(), 4 * expectedNames.size() + 1);
}

// Names in list order, so lists can be compared as text.
QStringList names(const QList<Event*>& events)
{
    QStringList names;
    for (const Event* event : events)
        names.append(event->name());
    return names;
}

QStringList names(const QList<Entry>& entries)
{
    QStringList names;
    for (const Entry& entry : entries)
        names.append(entry.name);
    return names;
}

// The given time of day, on the day daysBefore days before Now's date; at(1, 00:00) is 2024-05-14
// 00:00.
QDateTime at(int daysBefore, const QTime& time)
{
    return QDateTime(Now.date().addDays(-daysBefore), time);
}

// The events the filter table looks at, each at its own time, pushed in this order (not the order of time).
const QList<Entry> FilterEvents {
    { "General", "Application started", "", Now.addSecs(-40 * 60) },
    { "General", "Maintenance login", "", Now.addSecs(-90 * 60) },
    { "General", "Maintenance logout", "", Now.addSecs(-3 * 3600) },
    { "General", "Hour edge", "", Now.addSecs(-3600) },
    { "General", "Two hours edge", "", Now.addSecs(-7200) },
    { "General", "Late tonight", "", QDateTime(Now.date(), QTime(23, 59, 59, 500)) },
    { "General", "Today early", "", at(0, QTime(0, 0, 0)) },
    { "General", "Yesterday end", "", at(1, QTime(23, 59, 59)) },
    { "General", "Yesterday start", "", at(1, QTime(0, 0, 0)) },
    { "General", "Before yesterday", "", at(2, QTime(23, 59, 59)) },
    { "General", "Six days ago", "", at(6, QTime(8, 0, 0)) },
    { "General", "Week edge", "", at(7, QTime(0, 0, 0)) },
    { "General", "Before the week", "", at(8, QTime(23, 59, 59)) },
    { "General", "Month edge", "", QDateTime(QDate(2024, 4, 15), QTime(0, 0, 0)) },
    { "General", "Before the month", "", QDateTime(QDate(2024, 4, 14), QTime(23, 59, 59)) },
};

} // namespace

// QtTest runs each private slot as a test. A slot named x_data fills the rows for x, and init and
// cleanup run around every row.
class TestEventManager : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void load_data();
    void load();
    void filters_data();
    void filters();
    void filterLog();
    void pushKeepsTheLastEntries();
    void clearByDate();
    void clearAll();
    void roundTrip_data();
    void roundTrip();
    void fileLayout();
    void changedFileWrittenWhole_data();
    void changedFileWrittenWhole();
    void failedSave();
    void somethingElseInItsPlace_data();
    void somethingElseInItsPlace();

private:
    QString fileName() const;
    std::unique_ptr<EventManager> makeManager(const QString& file = QString());

    // Deleting it in cleanup removes every file a row made.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Built over config.ini in m_dir with the default table, and passed to each manager as
    // *m_config.
    std::unique_ptr<Config> m_config;
};

void TestEventManager::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The config file sits beside events.ini in the same temporary folder.
    m_config = std::make_unique<Config>(m_dir->filePath(QStringLiteral("config.ini")), ConfigDefaults::table());
}

void TestEventManager::cleanup()
{
    // Reset in reverse order of init: the config first, then the folder its file lies in.
    m_config.reset();
    m_dir.reset();
}

QString TestEventManager::fileName() const
{
    return m_dir->filePath(QStringLiteral("events.ini"));
}

std::unique_ptr<EventManager> TestEventManager::makeManager(const QString& file)
{
    // The lambda is the manager's clock, so ages, periods and cut-offs are measured from
    // 2024-05-15 12:00.
    return std::make_unique<EventManager>(*m_config, file.isEmpty() ? fileName() : file, [] { return Now; });
}

void TestEventManager::load_data()
{
    QTest::addColumn<int>("stored"); // entries in the file, one minute apart, the newest a minute before now
    QTest::addColumn<QList<Entry>>("older"); // entries before those, in file order
    QTest::addColumn<int>("loaded");
    QTest::addColumn<QString>("first"); // name of the oldest event held
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("savedAfter"); // entries in the file after the start; -1: no file

    // Start-up logs a removal even when nothing goes. The cut-off is Now less 30 days, which is
    // 2024-04-15 12:00:00.
    const QString deleted0 = QStringLiteral("[EventManager] Deleted 0 event(s) older than 2024-04-15 12:00:00");
    // Nothing to read and nothing removed, and no file is made (savedAfter -1).
    QTest::newRow("no file") << 0 << QList<Entry>() << 0 << QString()
                             << QStringList { "[EventManager] Loading saved events : from=0 to=0", deleted0 } << -1;
    // Of 1500 entries only the newest 1000 are held, from index 500. The file keeps all 1500,
    // because none of them is old.
    QTest::newRow("1500 entries: the last 1000")
        << 1500 << QList<Entry>() << 1000 << "event 500"
        << QStringList { "[EventManager] Loading saved events : from=500 to=1500", deleted0 } << 1500;
    QTest::newRow("1000 entries: all") << 1000 << QList<Entry>() << 1000 << "event 0"
                                       << QStringList { "[EventManager] Loading saved events : from=0 to=1000",
                                              deleted0 }
                                       << 1000;
    // Exactly 30 days old is old enough; the file is rewritten without the old ones.
    QTest::newRow("30 days old") << 2
                                 << QList<Entry> { { "General", "too old", "", Now.addDays(-30).addSecs(-1) },
                                        { "General", "30 days", "", Now.addDays(-30) },
                                        { "General", "30 days less a second", "", Now.addDays(-30).addSecs(1) } }
                                 << 3 << "30 days less a second"
                                 << QStringList { "[EventManager] Loading saved events : from=0 to=5",
                                        "[EventManager] Deleted 2 event(s) older than 2024-04-15 12:00:00" }
                                 << 3;
    // A category and a name one character over MaxTextLength, and a description four times it, all
    // come back cut to MaxTextLength.
    QTest::newRow("texts over the limit cut at load")
        << 0
        << QList<Entry> { { QString(EventManager::MaxTextLength + 1, QLatin1Char('c')),
               QString(EventManager::MaxTextLength + 1, QLatin1Char('n')),
               QString(EventManager::MaxTextLength * 4, QLatin1Char('d')), Now.addSecs(-5) } }
        << 1 << QString(EventManager::MaxTextLength, QLatin1Char('n'))
        << QStringList { "[EventManager] Loading saved events : from=0 to=1", deleted0 } << 1;
    // load() removes the category and desc keys of this single entry after writing, leaving only
    // its name and timestamp.
    QTest::newRow("missing keys read as empty")
        << 0 << QList<Entry> { { "", "only a name and a time", "", Now.addSecs(-5) } } << 1 << "only a name and a time"
        << QStringList { "[EventManager] Loading saved events : from=0 to=1", deleted0 } << 1;
}

// Writes older followed by the generated entries, so from and to in the log count across both. The
// 30-days row writes 3+2=5 entries, drops the two at or beyond the cut-off, holds 3 and leaves 3
// in the file.
void TestEventManager::load()
{
    QFETCH(int, stored);
    QFETCH(QList<Entry>, older);
    QFETCH(int, loaded);
    QFETCH(QString, first);
    QFETCH(QStringList, lines);
    QFETCH(int, savedAfter);

    QList<Entry> entries = older;
    for (int i = 0; i < stored; ++i)
        entries.append(Entry { "General", QStringLiteral("event %1").arg(i), "", Now.addSecs(-60 * (stored - i)) });
    // With nothing to write no file is made, which is what the no-file row needs.
    if (!entries.isEmpty()) {
        writeEntries(fileName(), entries);
        // writeEntries has synced and released its object; this one removes keys of the first
        // entry, 1-based as the array paths are, and writes the change when it is destroyed at the
        // end of the block.
        if (QTest::currentDataTag() == QLatin1String("missing keys read as empty")) {
            QSettings settings(fileName(), QSettings::IniFormat);
            settings.remove(QStringLiteral("events/1/category"));
            settings.remove(QStringLiteral("events/1/desc"));
        }
    }

    // Created here, so what it captures begins with the manager's start.
    LogCapture log;
    auto manager = makeManager();
    QCOMPARE(log.texts(QStringLiteral("[EventManager] ")), lines);
    QCOMPARE(manager->events().size(), loaded);
    // The view holds the same events in reverse, so the oldest held event is the last one shown.
    QCOMPARE(manager->view().size(), loaded);
    if (loaded > 0) {
        QCOMPARE(manager->events().first()->name(), first);
        QCOMPARE(manager->view().last()->name(), first);
        const Event* oldest = manager->events().first();
        if (QTest::currentDataTag() == QLatin1String("texts over the limit cut at load")) {
            QCOMPARE(oldest->category(), QString(EventManager::MaxTextLength, QLatin1Char('c')));
            QCOMPARE(oldest->description(), QString(EventManager::MaxTextLength, QLatin1Char('d')));
        } else {
            // Only the missing-keys row has an empty category.
            QCOMPARE(oldest->category(), first.startsWith("only") ? QString() : QString("General"));
            QVERIFY(oldest->description().isEmpty());
        }
    }
    // A file exists after start only when one was there before; starting the manager does not
    // create one.
    QCOMPARE(QFile::exists(fileName()), savedAfter >= 0);
    if (savedAfter >= 0)
        QCOMPARE(readEntries(fileName()).size(), savedAfter);
}

void TestEventManager::filters_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("severity"); // -1: not chosen
    QTest::addColumn<QString>("period"); // empty: the bounds below
    QTest::addColumn<QDateTime>("from");
    QTest::addColumn<QDateTime>("to");
    QTest::addColumn<QStringList>("shown");

    // An invalid QDateTime, which sets no bound.
    const QDateTime none;
    // All fifteen FilterEvents, newest first. Late tonight, at 23:59:59.500 today, lies after Now.
    const QStringList all { "Late tonight", "Application started", "Hour edge", "Maintenance login", "Two hours edge",
        "Maintenance logout", "Today early", "Yesterday end", "Yesterday start", "Before yesterday", "Six days ago",
        "Week edge", "Before the week", "Month edge", "Before the month" };

    QTest::newRow("nothing chosen: all, newest first") << "" << -1 << "" << none << none << all;
    // Name matching ignores case and matches any part of the name.
    QTest::newRow("name in capitals") << "LOGIN" << -1 << "" << none << none << QStringList { "Maintenance login" };
    QTest::newRow("part of a name") << "edge" << -1 << "" << none << none
                                    << QStringList { "Hour edge", "Two hours edge", "Week edge", "Month edge" };
    QTest::newRow("no name matches") << "barrier" << -1 << "" << none << none << QStringList();
    // Whatever severity is chosen, every event here is still shown.
    QTest::newRow("severity filters nothing") << "" << 1 << "" << none << none << all;
    QTest::newRow("All history") << "" << -1 << "All history" << none << none << all;
    // A text that differs from "Last hour" only in case is not taken as that period, so all events
    // show.
    QTest::newRow("a period in other letters: all") << "" << -1 << "last hour" << none << none << all;
    // Hour edge, exactly one hour before Now, is in, so the bound is inclusive. Maintenance login,
    // 90 minutes back, and the future Late tonight are out.
    QTest::newRow("Last hour") << "" << -1 << "Last hour" << none << none
                               << QStringList { "Application started", "Hour edge" };
    // Two hours edge, exactly 7200 s back, is in.
    QTest::newRow("Last 2 hours") << "" << -1 << "Last 2 hours" << none << none
                                  << QStringList { "Application started", "Hour edge", "Maintenance login",
                                         "Two hours edge" };
    // Maintenance logout, 3 h back, is in; Today early, 12 h back, is out.
    QTest::newRow("Last 5 hours") << "" << -1 << "Last 5 hours" << none << none
                                  << QStringList { "Application started", "Hour edge", "Maintenance login",
                                         "Two hours edge", "Maintenance logout" };
    // Today ends at 23:59:59, as filterLog's log shows, so Late tonight at 23:59:59.500 falls
    // outside, while Today early at 00:00:00 is inside.
    QTest::newRow("Today: not the last half second")
        << "" << -1 << "Today" << none << none
        << QStringList { "Application started", "Hour edge", "Maintenance login", "Two hours edge",
               "Maintenance logout", "Today early" };
    // Spans 2024-05-14 from 00:00:00 to 23:59:59, both ends shown.
    QTest::newRow("Yesterday") << "" << -1 << "Yesterday" << none << none
                               << QStringList { "Yesterday end", "Yesterday start" };
    // mid(1, 11) runs from Application started to Week edge. The bound is the start of 2024-05-08:
    // Week edge at 00:00 is in, and Before the week, one second earlier, is out.
    QTest::newRow("Last week") << "" << -1 << "Last week" << none << none
                               << QStringList(all.mid(1, all.indexOf("Week edge")));
    // mid(1, 13) runs up to Month edge at 2024-04-15 00:00. That is the start of the day, not 30
    // days to the hour, and Before the month, one second earlier, is out.
    QTest::newRow("Last month") << "" << -1 << "Last month" << none << none
                                << QStringList(all.mid(1, all.indexOf("Month edge")));
    // Both filters must pass.
    QTest::newRow("name and period") << "maintenance" << -1 << "Today" << none << none
                                     << QStringList { "Maintenance login", "Maintenance logout" };
    // mid(0, 9) runs from Late tonight to Yesterday start; with only a lower bound, the future
    // event shows too.
    QTest::newRow("from only: every later event") << "" << -1 << "" << at(1, QTime(0, 0, 0)) << none
                                                  << QStringList(all.mid(0, all.indexOf("Yesterday start") + 1));
    // Week edge sits exactly on from and Yesterday end exactly on to, and both are shown.
    QTest::newRow("from and to, both inclusive")
        << "" << -1 << "" << at(7, QTime(0, 0, 0)) << at(1, QTime(23, 59, 59))
        << QStringList { "Yesterday end", "Yesterday start", "Before yesterday", "Six days ago", "Week edge" };
    QTest::newRow("to only") << "" << -1 << "" << none << at(8, QTime(23, 59, 59))
                             << QStringList { "Before the week", "Month edge", "Before the month" };
}

// Pushes FilterEvents out of time order, applies the row's filters one call at a time, then checks
// the view, the list handed to QML, how a later event fares, and that clearing the filters
// restores everything.
void TestEventManager::filters()
{
    QFETCH(QString, name);
    QFETCH(int, severity);
    QFETCH(QString, period);
    QFETCH(QDateTime, from);
    QFETCH(QDateTime, to);
    QFETCH(QStringList, shown);

    auto manager = makeManager();
    for (const Entry& entry : FilterEvents)
        manager->push(new Event(entry.category, entry.name, entry.description, entry.timestamp));
    QCOMPARE(manager->view().size(), FilterEvents.size());

    QSignalSpy dataSpy(manager.get(), &EventManager::dataChanged);
    // The name filter is applied even when empty, so every row gets at least one dataChanged.
    manager->applyFilter(name);
    if (severity >= 0)
        manager->applyFilter(severity);
    if (!period.isEmpty())
        manager->applyFilterPeriod(period);
    else if (from.isValid() || to.isValid())
        manager->applyFilter(from, to);
    // One signal per filter call: the name-and-period row makes two calls and expects 2.
    QCOMPARE(dataSpy.count(), 1 + (severity >= 0 ? 1 : 0) + (!period.isEmpty() || from.isValid() || to.isValid()));

    QCOMPARE(names(manager->view()), shown);
    // What QML reads is the same list.
    const auto objects = manager->data().value<QList<QObject*>>();
    QCOMPARE(objects.size(), shown.size());
    for (int i = 0; i < objects.size(); ++i)
        QCOMPARE(objects.at(i)->property("name").toString(), shown.at(i));

    // The filters stay until changed: a new event shows only when it passes them.
    const QDateTime newest = Now.addSecs(-1);
    // The name contains the row's name text, so the event passes the name filter.
    manager->push(new Event("General", name + QStringLiteral(" newest"), "", newest));
    // One second before Now passes every period used here except Yesterday, the only one that
    // begins with Y. The from and to bounds are inclusive, as the filter's are.
    const bool passes = (!from.isValid() || from <= newest) && (!to.isValid() || newest <= to)
        && (period.isEmpty() || !period.startsWith("Y"));
    QCOMPARE(manager->view().size(), shown.size() + (passes ? 1 : 0));
    if (passes) // in its place by time: only the event late tonight is newer
        QCOMPARE(manager->view().at(shown.contains("Late tonight") ? 1 : 0)->name(), name + QStringLiteral(" newest"));

    // Clearing the filters shows everything again.
    manager->applyFilter(QString());
    // All history drops the period and its from/to bounds; the severity left chosen hides nothing
    // here.
    manager->applyFilterPeriod(QStringLiteral("All history"));
    QCOMPARE(manager->view().size(), FilterEvents.size() + 1);
}

// Each call logs one line. A period also logs the from and to it sets: Today as 00:00:00 to
// 23:59:59 of Now's date, and All history as two empty bounds.
void TestEventManager::filterLog()
{
    auto manager = makeManager();
    // Created after the manager, so start-up lines are not captured.
    LogCapture log;
    manager->applyFilter(QStringLiteral("Login"));
    manager->applyFilter(2);
    manager->applyFilterPeriod(QStringLiteral("Today"));
    // Given only a from, so to is logged empty.
    manager->applyFilter(at(1, QTime(8, 30, 0)));
    manager->applyFilterPeriod(QStringLiteral("All history"));
    QCOMPARE(log.texts(QStringLiteral("[EventManager] ")),
        (QStringList { "[EventManager] Filtering : name=Login", "[EventManager] Filtering : severity=2",
            "[EventManager] Filtering (period) : Today",
            "[EventManager] Filtering : from=Wed May 15 00:00:00 2024 to=Wed May 15 23:59:59 2024",
            "[EventManager] Filtering : from=Tue May 14 08:30:00 2024 to=",
            "[EventManager] Filtering (period) : All history", "[EventManager] Filtering : from= to=" }));
}

// 1000 loaded plus one pushed are all held. Each push after that drops the oldest from memory and
// from the file, and a restart loads the newest 1000 again.
void TestEventManager::pushKeepsTheLastEntries()
{
    QList<Entry> entries;
    for (int i = 0; i < 1000; ++i)
        entries.append(Entry { "General", QStringLiteral("event %1").arg(i), "", Now.addSecs(-2000 + i) });
    writeEntries(fileName(), entries);

    auto manager = makeManager();
    QCOMPARE(manager->events().size(), 1000);
    // A QPointer becomes null once the event is deleted, which the test waits for further on.
    const QPointer<Event> oldest = manager->events().first();

    // The 1001st is held beside the others.
    manager->push(new Event("General", "event 1000", "", Now));
    QCOMPARE(manager->events().size(), 1001);
    QCOMPARE(readEntries(fileName()).size(), 1001);
    // Not deleted yet, because nothing has been dropped.
    QVERIFY(!oldest.isNull());

    // The 1002nd pushes the oldest out, from memory and from the file.
    QSignalSpy dataSpy(manager.get(), &EventManager::dataChanged);
    manager->push(new Event("General", "event 1001", "", Now.addSecs(1)));
    QCOMPARE(dataSpy.count(), 1);
    QCOMPARE(manager->events().size(), 1001);
    QCOMPARE(manager->events().first()->name(), QStringLiteral("event 1"));
    // The view shows newest first.
    QCOMPARE(manager->view().first()->name(), QStringLiteral("event 1001"));
    QVERIFY(!manager->view().contains(oldest.data()));
    const QList<Entry> saved = readEntries(fileName());
    QCOMPARE(saved.size(), 1001);
    QCOMPARE(saved.first().name, QStringLiteral("event 1"));
    QCOMPARE(saved.last().name, QStringLiteral("event 1001"));
    // Deleted later, so that a list that still shows it does not read a deleted object.
    QTRY_VERIFY_WITH_TIMEOUT(oldest.isNull(), WaitUntilDefaultMs);

    // A restart reads the last 1000 of them.
    manager.reset();
    manager = makeManager();
    QCOMPARE(manager->events().size(), 1000);
    // Of the 1001 saved entries, event 1 to event 1001, the newest 1000 start at event 2.
    QCOMPARE(manager->events().first()->name(), QStringLiteral("event 2"));
}

void TestEventManager::clearByDate()
{
    auto manager = makeManager();
    for (const Entry& entry : FilterEvents)
        manager->push(new Event(entry.category, entry.name, entry.description, entry.timestamp));
    // The name filter stays through the clear, so the view is filtered again afterwards.
    manager->applyFilter(QStringLiteral("edge"));

    LogCapture log;
    QSignalSpy dataSpy(manager.get(), &EventManager::dataChanged);
    // An event at exactly the time given goes too.
    manager->clear(at(7, QTime(0, 0, 0)));
    // Four go: Week edge, exactly at the cut-off 2024-05-08 00:00, and the three before it. With
    // the edge filter, Hour edge and Two hours edge remain.
    QCOMPARE(log.texts(QStringLiteral("[EventManager] ")),
        QStringList { "[EventManager] Deleted 4 event(s) older than 2024-05-08 00:00:00" });
    QCOMPARE(dataSpy.count(), 1);
    QCOMPARE(names(manager->view()), (QStringList { "Hour edge", "Two hours edge" }));
    QCOMPARE(manager->events().size(), FilterEvents.size() - 4);
    // The file is rewritten to match the held list, in the same order.
    QCOMPARE(names(readEntries(fileName())), names(manager->events()));

    // Nothing old enough: logged, the view refreshed, the file left alone.
    QVERIFY(QFile::remove(fileName()));
    log.clear();
    manager->clear(Now.addYears(-1));
    QCOMPARE(log.texts(QStringLiteral("[EventManager] ")),
        QStringList { "[EventManager] Deleted 0 event(s) older than 2023-05-15 12:00:00" });
    // dataChanged fires even when nothing goes.
    QCOMPARE(dataSpy.count(), 2);
    QVERIFY(!QFile::exists(fileName()));
}

void TestEventManager::clearAll()
{
    auto manager = makeManager();
    QSignalSpy dataSpy(manager.get(), &EventManager::dataChanged);
    manager->clear(); // nothing held: nothing happens
    QCOMPARE(dataSpy.count(), 0);
    QVERIFY(!QFile::exists(fileName()));

    manager->push(new Event("General", "one", "", Now));
    QPointer<Event> event = manager->events().first();
    manager->clear();
    // One signal for the push and one for the clear.
    QCOMPARE(dataSpy.count(), 2);
    QVERIFY(manager->events().isEmpty());
    QVERIFY(manager->view().isEmpty());
    QVERIFY(readEntries(fileName()).isEmpty());
    // The event is deleted later, not at once, as happens with events dropped by a push.
    QTRY_VERIFY_WITH_TIMEOUT(event.isNull(), WaitUntilDefaultMs);
}

// Texts that the INI format or QSettings' escaping could change: line breaks, INI syntax,
// backslashes, quotes, @ markers, other scripts, commas, blanks at the ends, escapes followed by
// hex digits, and empty texts.
void TestEventManager::roundTrip_data()
{
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");

    QTest::newRow("login record") << "General"
                                  << "Maintenance login" << EventLogin::describe({ 0, "ORVO", "Admin", "8173" }, Now);
    QTest::newRow("lines, blank lines, trailing blanks")
        << "General"
        << "Note" << QStringLiteral("first line\n\n  indented\r\nlast line  \n");
    QTest::newRow("INI syntax in the text")
        << "[events]"
        << "size=3" << QStringLiteral("1\\name=x\n[General]\nkey = value ; comment # too");
    QTest::newRow("quotes, backslashes, markers")
        << "\"quoted\""
        << "@Variant(\\0)" << QStringLiteral("C:\\path\\n is not a line feed, \"%1\" '%2'");
    QTest::newRow("Greek and other scripts")
        << "Γενικά"
        << "Σύνδεση συντήρησης" << QStringLiteral("Όνομα : Παπαδόπουλος\n名前 : 山田\nemoji 🚚");
    // Commas in a value must come back as one string, not as a string list.
    QTest::newRow("separators: not a list") << "a,b"
                                            << "x=y; z" << QStringLiteral("one, two,three");
    QTest::newRow("blanks at both ends") << " General "
                                         << "  name" << QStringLiteral("text \t");
    // Characters that are written escaped, followed by characters that are hex digits, which must
    // not merge into the escape.
    QTest::newRow("hex digits after escapes") << "\u00e9a" << QStringLiteral("\u03a01F\u00e90")
                                              << QStringLiteral("\t0\x7f"
                                                                "b\x1f"
                                                                "c");
    // Texts that begin with @, the marker QSettings uses for stored types.
    QTest::newRow("markers at the start") << "@@"
                                          << "@DateTime(x)" << QStringLiteral("@ByteArray(y)");
    QTest::newRow("empty texts") << ""
                                 << ""
                                 << "";
}

void TestEventManager::roundTrip()
{
    QFETCH(QString, category);
    QFETCH(QString, name);
    QFETCH(QString, description);

    // Twice: the first into a new file, the second into the file that holds the first.
    const QDateTime timestamp = Now.addMSecs(-1234);
    auto manager = makeManager();
    manager->push(new Event(category, name, description, timestamp));
    manager->push(new Event(category, name, description, timestamp.addSecs(1)));
    // Dropped before the copy, so that only the file carries the entries to the next manager.
    manager.reset();

    // Read from a copy, so that nothing of the first reading can be served from memory.
    const QString copy = m_dir->filePath(QStringLiteral("copy.ini"));
    QVERIFY(QFile::copy(fileName(), copy));
    manager = makeManager(copy);
    QCOMPARE(manager->events().size(), 2);
    for (int i = 0; i < 2; ++i) {
        const Event* event = manager->events().at(i);
        QCOMPARE(event->category(), category);
        QCOMPARE(event->name(), name);
        QCOMPARE(event->description(), description);
        // Milliseconds survive: the first timestamp is 11:59:58.766, the second 11:59:59.766.
        QCOMPARE(event->timestamp(), timestamp.addSecs(i));
        // day() gives the date as yyyy-MM-dd; both times fall on 2024-05-15.
        QCOMPARE(event->day(), QStringLiteral("2024-05-15"));
    }
    // The settings class reads the entries as its own.
    const QList<Entry> read = readEntries(copy);
    QCOMPARE(read.size(), 2);
    QCOMPARE(read.last().category, category);
    QCOMPARE(read.last().name, name);
    QCOMPARE(read.last().description, description);
    QCOMPARE(read.last().timestamp, timestamp.addSecs(1));
}

void TestEventManager::fileLayout()
{
    auto manager = makeManager();
    manager->push(new Event("General", "Application started", "", Now.addSecs(-60)));
    // The line break in desc is stored as the two characters \n on one line, as checked below.
    manager->push(new Event("General", "Maintenance login", "User ID : 0\nDate : x", Now));

    QFile file(fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Qt's array layout: one group, 1-based entries in list order, the size last.
    QCOMPARE(lines.first(), QByteArray("[events]"));
    QVERIFY(lines.contains("1\\category=General"));
    QVERIFY(lines.contains("1\\name=Application started"));
    QVERIFY(lines.contains("1\\desc="));
    QVERIFY(lines.contains("2\\name=Maintenance login"));
    QVERIFY(lines.contains("2\\desc=User ID : 0\\nDate : x"));
    QVERIFY(lines.contains("size=2"));
    int timestamps = 0;
    for (const QByteArray& line : lines)
        timestamps += line.startsWith("1\\timestamp=@") || line.startsWith("2\\timestamp=@");
    QCOMPARE(timestamps, 2);

    // Whatever came since, pushes and a removal, the file stays one section that a strict reader takes whole.
    manager->push(new Event("General", "Maintenance logout", "User ID : 0", Now.addSecs(1)));
    manager->push(new Event("General", "Application started", "", Now.addSecs(2)));
    verifyOneSection(
        fileName(), { "Application started", "Maintenance login", "Maintenance logout", "Application started" });
    // A removal shrinks the file at once: the entries that went leave no keys behind.
    manager->clear(Now.addSecs(-30));
    verifyOneSection(fileName(), { "Maintenance login", "Maintenance logout", "Application started" });
    manager->push(new Event("General", "Maintenance login", "", Now.addSecs(3)));
    verifyOneSection(
        fileName(), { "Maintenance login", "Maintenance logout", "Application started", "Maintenance login" });
    // Clearing everything leaves the section with size 0 and no entry keys: 4·0+1 = 1 key.
    manager->clear();
    verifyOneSection(fileName(), {});
}

void TestEventManager::changedFileWrittenWhole_data()
{
    QTest::addColumn<QString>("change");

    QTest::newRow("removed") << "removed";
    QTest::newRow("replaced by another log") << "replaced";
    QTest::newRow("an entry appended by hand") << "appended";
    QTest::newRow("its last entry cut off") << "cut";
}

// The manager starts from three entries and pushes one. The file is then changed under it, the
// next push must write the full five-name list, and a new manager reads the same list back.
void TestEventManager::changedFileWrittenWhole()
{
    QFETCH(QString, change);

    QList<Entry> entries;
    for (int i = 0; i < 3; ++i)
        entries.append(Entry { "General", QStringLiteral("event %1").arg(i), "", Now.addSecs(-60 + i) });
    writeEntries(fileName(), entries);
    auto manager = makeManager();
    manager->push(new Event("General", "pushed", "", Now));

    // Whatever changed the file behind the log's back, the next event leaves it holding the log's list.
    if (change == QLatin1String("removed")) {
        QVERIFY(QFile::remove(fileName()));
    } else if (change == QLatin1String("replaced")) {
        QVERIFY(QFile::remove(fileName()));
        // A one-entry log of its own, whose entry must be gone after the push.
        writeEntries(fileName(), { Entry { "General", "other", "", Now } });
    } else if (change == QLatin1String("appended")) {
        QFile file(fileName());
        QVERIFY(file.open(QIODevice::Append));
        // A second [events] header with an entry and a size of its own, which the next save must
        // not keep.
        file.write("\n[events]\n5\\name=by hand\nsize=5\n");
    } else {
        // The size line of the new entry cut off: the file holds one entry less than the list.
        writeFile(fileName(), readFile(fileName()).chopped(2));
    }
    manager->push(new Event("General", "after the change", "", Now.addSecs(1)));
    const QStringList expected { "event 0", "event 1", "event 2", "pushed", "after the change" };
    QCOMPARE(names(manager->events()), expected);
    QCOMPARE(names(readEntries(fileName())), expected);
    manager.reset();
    // A restart reads the same five names.
    QCOMPARE(names(makeManager()->events()), expected);
}

void TestEventManager::failedSave()
{
    // A folder that cannot be made: a file stands where it should be.
    QFile blocker(m_dir->filePath(QStringLiteral("blocked")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A path under a regular file, so neither its folder nor the file can be made.
    const QString file = blocker.fileName() + QStringLiteral("/events.ini");
    auto manager = makeManager(file);

    LogCapture log;
    manager->push(new Event("General", "Application started", "", Now));
    QCOMPARE(log.texts(QtCriticalMsg), QStringList { "[EventManager] ERROR: Failed to save events : " + file });
    // The event is still held and shown.
    QCOMPARE(names(manager->view()), QStringList { "Application started" });
}

void TestEventManager::somethingElseInItsPlace_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");

    QTest::newRow("a pipe") << "pipe"
                            << "not a regular file";
    QTest::newRow("a folder") << "folder"
                              << "not a regular file";
    QTest::newRow("a symbolic link") << "link"
                                     << "a symbolic link";
}

void TestEventManager::somethingElseInItsPlace()
{
    // Not waited on (a pipe held the start for good), not read through a link, and not written into: the log starts
    // empty and says why. A link is replaced by the log's own file at the next event, the file it named left alone;
    // anything else stays, and each event not saved is said.
    QFETCH(QString, kind);
    QFETCH(QString, why);

    const QString target = m_dir->filePath(QStringLiteral("elsewhere.ini"));
    if (kind == QLatin1String("pipe")) {
        // A FIFO at the log's path; opening it to read would wait for a writer.
        QCOMPARE(::mkfifo(QFile::encodeName(fileName()).constData(), 0600), 0);
    } else if (kind == QLatin1String("folder")) {
        // A folder made at the path itself.
        QVERIFY(QDir().mkpath(fileName()));
    } else {
        // The link's target holds a valid log, whose entry must not be loaded.
        writeEntries(target, { Entry { "General", "elsewhere", "", Now.addSecs(-5) } });
        QVERIFY(QFile::link(target, fileName()));
    }
    // The target's bytes before start: empty for the pipe and folder rows, where it is never
    // written.
    const QByteArray before = readFile(target);

    LogCapture log;
    std::unique_ptr<EventManager> manager;
    {
        // The manager is built on another thread and moved back to this one at the end, so it is
        // used and destroyed on the test's thread.
        QThread* const here = QThread::currentThread();
        const OffThread start(
            [&] {
                manager = makeManager();
                manager->push(new Event("General", "Application started", "", Now));
                manager->moveToThread(here);
            },
            kind == QLatin1String("pipe") ? fileName() : QString());
        // Waits with a timeout, so a start that hangs fails the row instead of stalling the run.
        QTRY_VERIFY_WITH_TIMEOUT(start.finished(), WaitUntilDefaultMs);
    }
    QVERIFY(manager);
    // Every kind is refused at start with its reason; only the link row is saved afterwards, so it
    // alone has no save error.
    QStringList errors { "[EventManager] ERROR: Events file not read (" + why + ") : " + fileName() };
    if (kind != QLatin1String("link"))
        errors << "[EventManager] ERROR: Failed to save events : " + fileName();
    QCOMPARE(log.texts(QtCriticalMsg), errors);
    QCOMPARE(names(manager->events()), QStringList { "Application started" });
    // The target is never written.
    QCOMPARE(readFile(target), before);
    if (kind == QLatin1String("link")) {
        // The link itself has been replaced by a regular file.
        QVERIFY(!QFileInfo(fileName()).isSymLink());
        QCOMPARE(names(readEntries(fileName())), QStringList { "Application started" });
    } else {
        // The folder stays; for the pipe the path is neither a file nor a folder.
        QCOMPARE(QFileInfo(fileName()).isDir(), kind == QLatin1String("folder"));
        QVERIFY(!QFileInfo(fileName()).isFile());
    }
}

// Runs the tests with a non-GUI application object.
QTEST_GUILESS_MAIN(TestEventManager)
#include "tst_eventmanager.moc"

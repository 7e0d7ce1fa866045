#include "cards/StorageBox.h"

#include "common/ComponentLog.h"
#include "common/Config.h"
#include "common/Utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>

#include <cmath>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString CapacityKey = QStringLiteral("terminal/storageBoxCapacity");

const ComponentLog Log(QStringLiteral("[StorageBox] "));

// Where the settings classes keep the count: the key "count" of the section "[storageBox]".
const QByteArray Section = QByteArrayLiteral("[storageBox]");
const QByteArray CountName = QByteArrayLiteral("count");
// The settings file is a few lines; anything far larger is not ours to parse.
constexpr qint64 MaxSettingsBytes = 1024 * 1024;

// The key of an INI line ("count" of "count=12"), empty for a line that holds none.
QByteArray keyOf(const QByteArray& line)
{
    const int eq = line.indexOf('=');
    return eq < 0 ? QByteArray() : line.left(eq).trimmed();
}

bool isSection(const QByteArray& line)
{
    return line.trimmed().startsWith('[');
}

// The stored count's text as the settings classes wrote it (a quoted text unquoted); null when there is none.
QString storedCountText(const QByteArray& text)
{
    bool inSection = false;
    for (const QByteArray& line : text.split('\n')) {
        if (isSection(line)) {
            inSection = line.trimmed() == Section;
        } else if (inSection && keyOf(line) == CountName) {
            QByteArray value = line.mid(line.indexOf('=') + 1).trimmed();
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            // Not null even when empty: an empty count is a stored count, and not a number.
            return QString::fromUtf8(value.constData(), value.size());
        }
    }
    return {};
}

// The settings file's text with the count set to n: its line replaced, or added to its section, or the section added;
// every other line is kept as it was, since the file may hold other keys.
QByteArray withCount(const QByteArray& text, int n)
{
    const QByteArray countLine = CountName + '=' + QByteArray::number(n);
    QList<QByteArray> lines = text.split('\n');
    if (!text.isEmpty() && text.endsWith('\n'))
        lines.removeLast();
    int section = -1;
    for (int i = 0; i < lines.size(); ++i) {
        if (isSection(lines.at(i))) {
            if (section >= 0)
                break;
            if (lines.at(i).trimmed() == Section)
                section = i;
        } else if (section >= 0 && keyOf(lines.at(i)) == CountName) {
            lines[i] = countLine;
            return lines.join('\n') + '\n';
        }
    }
    if (section >= 0) {
        lines.insert(section + 1, countLine);
        return lines.join('\n') + '\n';
    }
    QByteArray result = text.isEmpty() ? QByteArray() : lines.join('\n') + "\n\n";
    return result + Section + '\n' + countLine + '\n';
}

// The settings file's text; false when it is there but cannot be read whole (a missing file is empty).
bool readSettings(const QString& fileName, QByteArray* text)
{
    text->clear();
    QFile file(fileName);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxSettingsBytes)
        return false;
    *text = file.read(MaxSettingsBytes);
    return true;
}

// The stored count brought into [0, capacity] (no upper bound for a capacity of 0 or less, which bounds nothing):
// a negative or wrapped count would show a box that is full as empty and let it overflow. A fraction is rounded
// up, since a box must not look emptier than it may be; text that is no number at all says nothing and counts 0.
int clampedCount(const QString& text, int capacity)
{
    const double upper = capacity > 0 ? capacity : std::numeric_limits<int>::max();
    bool ok = false;
    const double number = text.toDouble(&ok);
    if (!ok || std::isnan(number))
        return 0;
    return int(std::ceil(qBound(0.0, number, upper)));
}

} // namespace

StorageBox::StorageBox(Config& config, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_fileName(QSettings().fileName())
{
    // Read from the file itself: it is written below without the settings classes, whose cache of it may be older.
    QByteArray settings;
    readSettings(m_fileName, &settings);
    const QString text = storedCountText(settings);
    int count = 0;
    if (!text.isNull()) {
        const int cap = capacity();
        bool ok = false;
        count = text.toInt(&ok);
        if (!ok || count < 0 || (cap > 0 && count > cap)) {
            count = clampedCount(text, cap);
            Log.critical(QStringLiteral("ERROR: Invalid stored count '%1', using %2 (capacity %3)")
                             .arg(Utils::printable(text), QString::number(count), QString::number(cap)));
            // Written at once, also when the count stays at its initial 0, so that the bad value is gone.
            m_count = count;
            storeCount();
        }
    }
    update(count);

    // A new capacity changes the level at once rather than at the next collected card.
    connect(&m_config, &Config::configChanged, this, &StorageBox::onConfigChanged);
}

int StorageBox::capacity() const
{
    return m_config.get(CapacityKey).toInt();
}

QString StorageBox::toString() const
{
    return QStringLiteral("%1 (%2%, %3 of %4)").arg(m_level).arg(m_levelPercent).arg(m_count).arg(capacity());
}

void StorageBox::incrCount(int value)
{
    // Saturate rather than wrap: a wrapped count would show an overfull box as empty.
    const qint64 next = qint64(m_count) + value;
    update(int(qBound<qint64>(std::numeric_limits<int>::min(), next, std::numeric_limits<int>::max())));
}

void StorageBox::resetCount()
{
    update(0);
}

void StorageBox::onConfigChanged(const QVariantMap& changes)
{
    if (!changes.contains(CapacityKey))
        return;
    emit capacityChanged();
    update(m_count);
}

void StorageBox::update(int count)
{
    const int cap = capacity();
    const int percent = cap == 0 ? 0
                                 : int(qBound<qint64>(std::numeric_limits<int>::min(), qint64(count) * 100 / cap,
                                     std::numeric_limits<int>::max()));
    const QString text = Utils::levelToStr(percent);
    const bool full = percent >= 90;

    // Every value first, the signals after: whoever hears of the count (the status document) reads the level of
    // that count, not the last one.
    const bool countMoved = count != m_count;
    const bool percentMoved = percent != m_levelPercent;
    const bool levelMoved = text != m_level;
    const bool fullMoved = full != m_isFull;
    m_count = count;
    m_levelPercent = percent;
    m_level = text;
    m_isFull = full;
    if (countMoved) {
        storeCount();
        emit countChanged();
    }
    if (percentMoved)
        emit levelPercentChanged();
    if (levelMoved)
        emit levelChanged();
    if (fullMoved)
        emit isFullChanged();
}

void StorageBox::storeCount()
{
    // A power cut right after a card drops must not lose it: the file is replaced whole by a copy that is on the disk
    // before it takes the file's name. The settings classes would also create, sync and remove a lock file each time,
    // which at every collected card stood between the card's drop and the barrier.
    QByteArray settings;
    if (!readSettings(m_fileName, &settings)) {
        // Written over, the file would lose whatever else it holds.
        Log.critical(QStringLiteral("ERROR: Failed to store count %1 : settings file unreadable").arg(m_count));
        return;
    }
    QDir().mkpath(QFileInfo(m_fileName).absolutePath());
    QSaveFile file(m_fileName);
    const QByteArray text = withCount(settings, m_count);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        Log.critical(QStringLiteral("ERROR: Failed to store count %1 : %2").arg(m_count).arg(file.errorString()));
        return;
    }
    syncFolderLater(QFileInfo(m_fileName).absolutePath());
}

void StorageBox::syncFolderLater(const QString& folder)
{
    // The new name is only on the disk once its folder is: until then a power cut brings the old count back. The
    // folder's sync waits for the file system's journal, so it runs beside the passage rather than before the barrier.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::thread([fd] {
        ::fsync(fd);
        ::close(fd);
    }).detach();
}

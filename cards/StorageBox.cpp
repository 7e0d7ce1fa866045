#include "cards/StorageBox.h"

#include "common/ComponentLog.h"
#include "common/Config.h"
#include "common/Utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryFile>
#include <QThread>
#include <QWaitCondition>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString CapacityKey = QStringLiteral("terminal/storageBoxCapacity");
const QString CountKey = QStringLiteral("storageBox/count");

const ComponentLog Log(QStringLiteral("[StorageBox] "));

// Where the settings classes keep the count: the key "count" of the section "[storageBox]".
const QByteArray SectionName = QByteArrayLiteral("storageBox");
const QByteArray CountName = QByteArrayLiteral("count");
// The settings file is a few lines; anything far larger is not ours to parse.
constexpr qint64 MaxSettingsBytes = 1024 * 1024;

// A line's text between its brackets, as the settings classes read a section's name (trimmed and unescaped); null for
// a line that is no section.
QByteArray sectionOf(const QByteArray& line)
{
    const QByteArray text = line.trimmed();
    if (!text.startsWith('['))
        return {};
    const int end = text.indexOf(']');
    return QByteArray::fromPercentEncoding(text.mid(1, end < 0 ? -1 : end - 1).trimmed());
}

// The key of an INI line as the settings classes read it ("count" of "count = 12"), empty for a line that holds none.
QByteArray keyOf(const QByteArray& line)
{
    const QByteArray text = line.trimmed();
    const int eq = text.indexOf('=');
    if (eq <= 0 || text.startsWith(';'))
        return {};
    return QByteArray::fromPercentEncoding(text.left(eq).trimmed());
}

// The settings file's text with the count set to n, every other line kept as it was, since the file may hold other
// keys. The settings classes read every "[storageBox]" section of the file and the last count in them: the first
// count line becomes the new one and the others go, or a count line is added to the first such section, or the
// section is added.
QByteArray withCount(const QByteArray& text, int n)
{
    const QByteArray countLine = CountName + '=' + QByteArray::number(n);
    QList<QByteArray> lines = text.split('\n');
    if (!text.isEmpty() && text.endsWith('\n'))
        lines.removeLast();
    QList<QByteArray> kept;
    int firstSection = -1;
    bool inBox = false;
    bool written = false;
    for (const QByteArray& line : qAsConst(lines)) {
        const QByteArray section = sectionOf(line);
        if (!section.isNull()) {
            inBox = section == SectionName;
            if (inBox && firstSection < 0)
                firstSection = kept.size();
        } else if (inBox && keyOf(line) == CountName) {
            if (!written)
                kept.append(countLine);
            written = true;
            continue;
        }
        kept.append(line);
    }
    if (written)
        return kept.join('\n') + '\n';
    if (firstSection >= 0) {
        kept.insert(firstSection + 1, countLine);
        return kept.join('\n') + '\n';
    }
    const QByteArray before = text.isEmpty() ? QByteArray() : kept.join('\n') + "\n\n";
    return before + '[' + SectionName + "]\n" + countLine + '\n';
}

// The settings file as found in its place.
struct SettingsFile
{
    enum State { Missing, Read, Link, Refused };
    State state = Missing;
    QByteArray text;
    QString refusal; // why it was not read
};

// Reads the settings file without following a link in its place (which would have the box read, and then copy into
// its own file, whatever file the link names) and without waiting on a pipe in its place; only a regular file of a
// settings file's size is read.
SettingsFile readSettings(const QString& fileName)
{
    SettingsFile settings;
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        settings.state = errno == ENOENT ? SettingsFile::Missing
            : errno == ELOOP             ? SettingsFile::Link
                                         : SettingsFile::Refused;
        settings.refusal = QString::fromLocal8Bit(std::strerror(errno));
        return settings;
    }
    QFile file;
    struct stat info;
    settings.state = SettingsFile::Refused;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        settings.refusal = file.errorString();
    } else if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        settings.refusal = QStringLiteral("not a regular file");
    } else {
        settings.text = file.read(MaxSettingsBytes + 1);
        if (settings.text.size() > MaxSettingsBytes)
            settings.refusal = QStringLiteral("larger than %1 bytes").arg(MaxSettingsBytes);
        else
            settings.state = SettingsFile::Read;
    }
    if (settings.state != SettingsFile::Read)
        settings.text.clear();
    return settings;
}

// The stored count's text as the settings classes read it: null when there is none, and not null even when empty,
// since an empty count is a stored count that is no number. They read a private copy: their cache of the file itself
// is kept by size and time stamp, which a rewrite of the same length within a millisecond does not change.
std::optional<QString> storedCountText(const QByteArray& text)
{
    if (text.isEmpty())
        return QString();
    QTemporaryFile copy;
    if (!copy.open() || copy.write(text) != text.size() || !copy.flush())
        return std::nullopt;
    const QVariant value = QSettings(copy.fileName(), QSettings::IniFormat).value(CountKey);
    if (!value.isValid())
        return QString();
    const QString count = value.toString();
    return count.isNull() ? QStringLiteral("") : count;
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

// Copies of the settings file that the settings classes and QSaveFile make beside it before they rename one over it
// ("<name>.<six letters>"), left behind by a program killed in between: nothing else removes them.
void removeStaleCopies(const QString& fileName)
{
    const QFileInfo file(fileName);
    const QRegularExpression copyName(
        QStringLiteral("^") + QRegularExpression::escape(file.fileName()) + QStringLiteral("\\.[A-Za-z0-9]{6}$"));
    QDir folder = file.absoluteDir();
    const QStringList names = folder.entryList({ file.fileName() + QStringLiteral(".*") }, QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        if (copyName.match(name).hasMatch() && folder.remove(name))
            Log.info(QStringLiteral("Removed a stale copy of the settings file : ") + folder.filePath(name));
    }
}

void syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// The folder syncs of every box, on one long-lived worker beside the lane, each folder queued at most once: a sync
// waits for the file system's journal, which must not stand between a card's drop and the barrier. A worker that
// cannot be started (the system has no thread left to give) leaves the sync to the caller, and is tried again at the
// next sync.
class FolderSync
{
public:
    static void later(const QString& folder)
    {
        static FolderSync sync;
        sync.queue(folder);
    }

    ~FolderSync()
    {
        {
            const QMutexLocker lock(&m_mutex);
            m_stopping = true;
        }
        m_wake.wakeAll();
        if (m_thread)
            m_thread->wait();
    }

    FolderSync(const FolderSync&) = delete;
    FolderSync& operator=(const FolderSync&) = delete;

private:
    FolderSync() = default;

    void queue(const QString& folder)
    {
        if (!m_thread) {
            m_thread.reset(QThread::create([this] { work(); }));
            m_thread->start();
            if (!m_thread->isRunning()) {
                m_thread.reset();
                if (!std::exchange(m_saidNoWorker, true))
                    Log.warning(
                        QStringLiteral("WARN: No thread for the folder sync : synced before the passage goes on"));
                syncFolder(folder);
                return;
            }
        }
        const QMutexLocker lock(&m_mutex);
        if (!m_folders.contains(folder))
            m_folders.append(folder);
        m_wake.wakeOne();
    }

    // Syncs until told to stop, and what was queued before.
    void work()
    {
        QMutexLocker lock(&m_mutex);
        for (;;) {
            while (m_folders.isEmpty() && !m_stopping)
                m_wake.wait(&m_mutex);
            if (m_folders.isEmpty())
                return;
            const QString folder = m_folders.takeFirst();
            lock.unlock();
            syncFolder(folder);
            lock.relock();
        }
    }

    std::unique_ptr<QThread> m_thread;
    bool m_saidNoWorker = false;
    QMutex m_mutex;
    QWaitCondition m_wake;
    QStringList m_folders;
    bool m_stopping = false;
};

} // namespace

StorageBox::StorageBox(Config& config, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_fileName(QSettings().fileName())
{
    removeStaleCopies(m_fileName);
    const SettingsFile settings = readSettings(m_fileName);
    std::optional<QString> text;
    if (settings.state == SettingsFile::Link) {
        Log.warning(QStringLiteral("WARN: Settings file %1 is a symbolic link : not read, and replaced by a file of "
                                   "its own at the next count")
                        .arg(m_fileName));
    } else if (settings.state == SettingsFile::Refused || !(text = storedCountText(settings.text))) {
        // Written over, the file would lose the count it holds, which is not known: the box counts on in memory.
        m_countUnread = true;
        Log.critical(
            QStringLiteral("ERROR: Settings file %1 not read (%2) : the count is kept in memory only")
                .arg(m_fileName,
                    settings.state == SettingsFile::Refused ? settings.refusal
                                                            : QStringLiteral("no private copy to read it from")));
    }
    int count = 0;
    if (text && !text->isNull()) {
        const int cap = capacity();
        bool ok = false;
        count = text->toInt(&ok);
        if (!ok || count < 0 || (cap > 0 && count > cap)) {
            count = clampedCount(*text, cap);
            Log.critical(QStringLiteral("ERROR: Invalid stored count '%1', using %2 (capacity %3)")
                             .arg(Utils::printable(*text), QString::number(count), QString::number(cap)));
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
    if (m_countUnread)
        return;
    const SettingsFile settings = readSettings(m_fileName);
    if (settings.state == SettingsFile::Refused) {
        storeFailed(settings.refusal);
        return;
    }
    // Not written through: the link goes, and the box's own file takes its place.
    if (settings.state == SettingsFile::Link && !QFile::remove(m_fileName)) {
        storeFailed(QStringLiteral("a symbolic link in its place that cannot be removed"));
        return;
    }
    if (settings.state == SettingsFile::Link)
        Log.warning(QStringLiteral("WARN: Replaced the symbolic link %1 by a file of its own").arg(m_fileName));
    QDir().mkpath(QFileInfo(m_fileName).absolutePath());
    QSaveFile file(m_fileName);
    const QByteArray text = withCount(settings.text, m_count);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        storeFailed(file.errorString());
        return;
    }
    if (!std::exchange(m_storeFailure, QString()).isNull())
        Log.info(QStringLiteral("Count %1 stored again").arg(m_count));
    // The new name is only on the disk once its folder is: until then a power cut brings the old count back.
    FolderSync::later(QFileInfo(m_fileName).absolutePath());
}

void StorageBox::storeFailed(const QString& reason)
{
    // Said once for as long as it lasts: the box counts on in memory meanwhile.
    if (reason == m_storeFailure)
        return;
    m_storeFailure = reason;
    Log.critical(QStringLiteral("ERROR: Failed to store count %1 : %2").arg(m_count).arg(reason));
}

#include "cards/StorageBox.h"

#include "common/ComponentLog.h"
#include "common/Config.h"
#include "common/Utils.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSettings>
#include <QThread>
#include <QWaitCondition>

#include <cmath>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString CapacityKey = QStringLiteral("terminal/storageBoxCapacity");
const QString CountKey = QStringLiteral("storageBox/count");

const ComponentLog Log(QStringLiteral("[StorageBox] "));

// The settings file is a few lines; anything far larger is not ours to read.
constexpr qint64 MaxSettingsBytes = 1024 * 1024;

} // namespace

// The syncs of the settings file's folder, on one long-lived worker beside the lane, a request that comes while one is
// waiting being met by it: a sync waits for the file system's journal, which must not stand between a card's drop and
// the barrier. A worker that cannot be started (the system has no thread left to give) leaves the sync to the caller,
// and is tried again at the next sync.
class StorageBox::FolderSync
{
public:
    explicit FolderSync(QString folder)
        : m_folder(std::move(folder))
    {
    }

    // Waits for the sync under way, and for one asked for before.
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

    void request()
    {
        if (!m_thread) {
            m_thread.reset(QThread::create([this] { work(); }));
            m_thread->start();
            if (!m_thread->isRunning()) {
                m_thread.reset();
                if (!std::exchange(m_saidNoWorker, true))
                    Log.warning(
                        QStringLiteral("WARN: No thread for the folder sync : synced before the passage goes on"));
                Utils::syncFolder(m_folder);
                return;
            }
        }
        const QMutexLocker lock(&m_mutex);
        m_pending = true;
        m_wake.wakeOne();
    }

private:
    void work()
    {
        QMutexLocker lock(&m_mutex);
        for (;;) {
            while (!m_pending && !m_stopping)
                m_wake.wait(&m_mutex);
            if (!m_pending)
                return;
            m_pending = false;
            lock.unlock();
            Utils::syncFolder(m_folder);
            lock.relock();
        }
    }

    const QString m_folder;
    std::unique_ptr<QThread> m_thread;
    bool m_saidNoWorker = false;
    QMutex m_mutex;
    QWaitCondition m_wake;
    bool m_pending = false;
    bool m_stopping = false;
};

StorageBox::StorageBox(Config& config, QObject* parent)
    : QObject(parent)
    , m_config(config)
    // Worked out rather than asked of QSettings, which reads the file before anything could look at it.
    , m_fileName(Utils::userSettingsFile(QCoreApplication::organizationName(), QCoreApplication::applicationName()))
    , m_folderSync(std::make_unique<FolderSync>(QFileInfo(m_fileName).absolutePath()))
{
    QVariant stored;
    const Utils::SmallFile file = Utils::readSettings(
        m_fileName, MaxSettingsBytes, false, [&stored](QSettings& settings) { stored = settings.value(CountKey); });
    if (file.state == Utils::SmallFile::Link) {
        Log.warning(QStringLiteral("WARN: Settings file %1 is a symbolic link : not read, and replaced by a file of "
                                   "its own at the next count")
                        .arg(m_fileName));
    } else if (file.state == Utils::SmallFile::Refused) {
        keepInMemory(file.refusal);
    }
    const int count = storedCount(stored);
    update(count);

    // A new capacity changes the level at once rather than at the next collected card.
    connect(&m_config, &Config::configChanged, this, &StorageBox::onConfigChanged);
}

StorageBox::~StorageBox() = default;

int StorageBox::storedCount(const QVariant& stored)
{
    if (!stored.isValid())
        return 0;
    const QString text = stored.toString();
    bool ok = false;
    int count = text.toInt(&ok);
    // Past the capacity it stays: the box was counted full and has not been emptied since.
    if (ok && count >= 0)
        return count;
    bool isNumber = false;
    const double number = text.toDouble(&isNumber);
    // A negative count would show a box that is full as empty; a fraction is rounded up, since a box must not look
    // emptier than it may be; text that is no number at all, or a number beyond what the count holds, says nothing
    // and counts 0.
    const bool counts = isNumber && !std::isnan(number) && number <= double(std::numeric_limits<int>::max());
    count = counts ? int(std::ceil(qMax(0.0, number))) : 0;
    Log.critical(QStringLiteral("ERROR: Invalid stored count '%1', using %2 (capacity %3)")
                     .arg(Utils::printable(text), QString::number(count), QString::number(capacity())));
    // Written at once, also when the count stays at its initial 0, so that the bad value is gone.
    m_count = count;
    storeCount();
    return count;
}

void StorageBox::keepInMemory(const QString& reason)
{
    // Written over, the file would lose the count it holds, which is not known: the box counts on in memory.
    m_countUnread = true;
    Log.critical(QStringLiteral("ERROR: Settings file %1 not read (%2) : the count is kept in memory only")
                     .arg(m_fileName, reason));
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
    // QSettings makes the file's text from what it holds and the new count, and a synced copy of it is renamed over
    // the file, so a count survives a kill. The folder sync after it, on the worker, makes the new name itself survive
    // a power cut.
    if (m_countUnread)
        return;
    // Not written through a link in its place (the file it names would take the count): the box's own file takes the
    // link's place. A pipe or anything else there is not written over.
    const bool link = QFileInfo(m_fileName).isSymLink();
    QString why;
    if (!Utils::writeSettings(
            m_fileName, MaxSettingsBytes, [this](QSettings& settings) { settings.setValue(CountKey, m_count); }, &why,
            false)) {
        storeFailed(why);
        return;
    }
    if (link)
        Log.warning(QStringLiteral("WARN: Replaced the symbolic link %1 by a file of its own").arg(m_fileName));
    if (!std::exchange(m_storeFailure, QString()).isNull())
        Log.info(QStringLiteral("Count %1 stored again").arg(m_count));
    m_folderSync->request();
}

void StorageBox::storeFailed(const QString& reason)
{
    // Said once for as long as it lasts: the box counts on in memory meanwhile.
    if (reason == m_storeFailure)
        return;
    m_storeFailure = reason;
    Log.critical(QStringLiteral("ERROR: Failed to store count %1 : %2").arg(m_count).arg(reason));
}

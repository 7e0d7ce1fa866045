#include "app/FolderLock.h"

#include "app/EventManager.h"
#include "backend/Database.h"
#include "common/Utils.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QThread>

#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace {

// How often a lock file that a starting copy is making is looked at again.
constexpr unsigned long WatchMs = 100;

// A process id that now names a thread of some running process: the system reuses ids for threads as well, and to
// Qt's look at it such a thread passes for the process it belongs to.
bool namesAThread(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    // A file of the proc file system has no size to read up to: read until a line comes back empty.
    for (int line = 0; line < 16; ++line) {
        const QByteArray text = status.readLine(256);
        if (text.isEmpty())
            break;
        if (text.startsWith("Tgid:"))
            return text.mid(5).trimmed().toLongLong() != pid;
    }
    return false;
}

std::unique_ptr<QLockFile> lockFile(const QString& name)
{
    auto lock = std::make_unique<QLockFile>(name);
    // Held for the whole run: never stale by its age, only once its holder is gone.
    lock->setStaleLockTime(0);
    return lock;
}

// A lock whose file another copy has taken the place of: given up, or destroyed, it would remove the file at its name,
// the other copy's. Kept as it is until the process ends, and reachable to the end.
void keepUntilTheEnd(std::unique_ptr<QLockFile> lock)
{
    static std::vector<QLockFile*>* const kept = new std::vector<QLockFile*>;
    kept->push_back(lock.release());
}

} // namespace

const QString FolderLock::FileName = QStringLiteral("prax-terminal-ui.lock");

FolderLock::FolderLock(const QString& folder, Guarded guarded)
    : m_fileName(QDir(folder).absoluteFilePath(FileName))
    , m_guarded(guarded)
    , m_lock(lockFile(m_fileName))
{
}

bool FolderLock::lock(int waitMs)
{
    m_holder = 0;
    m_heldElsewhere = false;
    m_refusal.clear();
    const bool working = m_guarded == WorkingFolder;
    QElapsedTimer watched;
    watched.start();
    // Each pass either takes the lock, gives up, watches a lock file that a starting copy is making, or removes one
    // that no running process holds; another copy starting at the same time may take it in between, which the next
    // pass sees.
    for (int removed = 0; removed < 4;) {
        if (m_lock->tryLock(0)) {
            if (holdsTheFileAtItsName())
                return true;
            // Another copy took the file over while this one stalled between making it and locking it: the next pass
            // sees that copy's lock.
            keepUntilTheEnd(std::move(m_lock));
            m_lock = lockFile(m_fileName);
            ++removed;
            continue;
        }
        if (m_lock->error() != QLockFile::LockFailedError) {
            m_refusal = (working ? QStringLiteral("Cannot lock the working folder : %1 (%2)")
                                 : QStringLiteral("Cannot lock the configuration file's folder : %1 (%2)"))
                            .arg(m_fileName,
                                m_lock->error() == QLockFile::PermissionError ? QStringLiteral("no permission")
                                                                              : QStringLiteral("not written"));
            return false;
        }
        qint64 pid = 0;
        QString host;
        QString application;
        const bool named = m_lock->getLockInfo(&pid, &host, &application);
        m_holder = named ? pid : 0;
        m_heldElsewhere = true;
        const QString holder = m_holder > 0 ? QString::number(m_holder) : QStringLiteral("unknown");
        m_refusal = working ? QStringLiteral("Another copy runs in this folder (pid %1)").arg(holder)
                            : QStringLiteral("Another copy uses the configuration file's folder %1 (pid %2)")
                                  .arg(QFileInfo(m_fileName).path(), holder);
        const bool thisMachine = host.isEmpty() || host == QSysInfo::machineHostName();
        // Qt took over what a gone process left: a lock that names another running process of this program on this
        // machine is that copy's.
        if (named && thisMachine && pid != QCoreApplication::applicationPid() && !namesAThread(pid))
            return false;
        if (!named && isYoung()) {
            if (watched.elapsed() >= waitMs)
                return false;
            QThread::msleep(WatchMs);
            continue;
        }
        // Never written and old, written elsewhere, naming this very process or a thread: left by a run that is gone,
        // unless a running process holds the file, which keeps it where it is.
        if (!m_lock->removeStaleLockFile())
            return false;
        ++removed;
    }
    return false;
}

bool FolderLock::isYoung() const
{
    // Either way from now: a file dated ahead was made before the clock was set back (a panel's clock at boot). One
    // gone meanwhile is looked at again.
    const QDateTime modified = QFileInfo(m_fileName).lastModified();
    return !modified.isValid() || qAbs(modified.msecsTo(QDateTime::currentDateTimeUtc())) < UnnamedStaleMs;
}

bool FolderLock::holdsTheFileAtItsName() const
{
    struct stat atName;
    if (::stat(QFile::encodeName(m_fileName).constData(), &atName) != 0)
        return false;
    // The lock keeps its file open: the file at the name is the one locked when one of this process's descriptors
    // leads to it. Where they cannot be looked at, it is taken to be.
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (!descriptors)
        return true;
    bool held = false;
    while (const dirent* entry = ::readdir(descriptors)) {
        struct stat open;
        const QByteArray path = QByteArrayLiteral("/proc/self/fd/") + entry->d_name;
        if (entry->d_name[0] != '.' && ::stat(path.constData(), &open) == 0 && open.st_dev == atName.st_dev
            && open.st_ino == atName.st_ino) {
            held = true;
            break;
        }
    }
    ::closedir(descriptors);
    return held;
}

QStringList FolderLock::settingsFiles(const QString& configFile)
{
    return {
        QFileInfo(configFile).absoluteFilePath(),
        EventManager::defaultFileName(),
        Backend::Database::apiKeyFileName(),
        Utils::userSettingsFile(QCoreApplication::organizationName(), QCoreApplication::applicationName()),
    };
}

QStringList FolderLock::removeSettingsLocks(const QStringList& files)
{
    QStringList removed;
    if (!m_lock->isLocked())
        return removed;
    for (const QString& file : files) {
        const QString name = file + QStringLiteral(".lock");
        const QFileInfo info(name);
        if (!info.exists() && !info.isSymLink())
            continue;
        QLockFile stale(name);
        if (stale.removeStaleLockFile())
            removed.append(name);
    }
    return removed;
}

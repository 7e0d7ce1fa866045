#include "support/FileFaults.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <mutex>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    getrlimit(RLIMIT_FSIZE, &m_previous);
    m_handler = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit { bytes, m_previous.rlim_max };
    setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit()
{
    setrlimit(RLIMIT_FSIZE, &m_previous);
    std::signal(SIGXFSZ, m_handler);
}

void TempFolderAt::addRows()
{
    QTest::addColumn<QString>("tempFolder");
    QTest::newRow("temporary folder: a file") << QStringLiteral("a file");
    QTest::newRow("temporary folder: full") << QStringLiteral("a full folder");
}

QString TempFolderAt::pathOf(const QString& kind, const QString& scratch)
{
    if (kind == QLatin1String("a file")) {
        const QString path = QDir(scratch).filePath(QStringLiteral("tmp-is-a-file"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        return path;
    }
    // Nothing can be made in it, not even by the system's administrator: what a full disk comes to for a writer.
    return QStringLiteral("/proc/self");
}

TempFolderAt::TempFolderAt(const QString& path)
    : m_previous(qgetenv("TMPDIR"))
    , m_wasSet(qEnvironmentVariableIsSet("TMPDIR"))
{
    qputenv("TMPDIR", QFile::encodeName(path));
}

TempFolderAt::~TempFolderAt()
{
    if (m_wasSet)
        qputenv("TMPDIR", m_previous);
    else
        qunsetenv("TMPDIR");
}

namespace {

std::mutex g_syncedMutex;
std::vector<std::string> g_synced;

} // namespace

QStringList syncedPaths()
{
    const std::lock_guard<std::mutex> lock(g_syncedMutex);
    QStringList paths;
    for (const std::string& path : g_synced)
        paths.append(QFile::decodeName(QByteArray::fromStdString(path)));
    return paths;
}

void clearSyncedPaths()
{
    const std::lock_guard<std::mutex> lock(g_syncedMutex);
    g_synced.clear();
}

// Every fsync of the program passes here, the file's name noted on its way to the system.
extern "C" int fsync(int fd)
{
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t size = ::readlink(link.c_str(), path, sizeof path);
    if (size > 0) {
        const std::lock_guard<std::mutex> lock(g_syncedMutex);
        g_synced.emplace_back(path, std::size_t(size));
    }
    return int(::syscall(SYS_fsync, fd));
}

#include "support/FileFaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The path an open descriptor names, empty when it names none.
std::string pathOf(int fd)
{
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t size = ::readlink(link.c_str(), path, sizeof path);
    return size > 0 ? std::string(path, std::size_t(size)) : std::string();
}

bool writesToFile(int fd)
{
    struct stat st
    {
    };
    const int flags = ::fcntl(fd, F_GETFL);
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags != -1 && (flags & O_ACCMODE) == O_WRONLY;
}

// The descriptors the test framework writes its lines to that are files: the standard output, and the files its
// -o options name ("name,format" or "name"), which it opened for writing only.
std::vector<int> testOutputFiles()
{
    std::vector<int> fds;
    if (writesToFile(STDOUT_FILENO))
        fds.push_back(STDOUT_FILENO);
    std::vector<std::string> names;
    const QStringList arguments = QCoreApplication::arguments();
    for (int i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) != QLatin1String("-o"))
            continue;
        const QString spec = arguments.at(i + 1);
        const int comma = spec.lastIndexOf(QLatin1Char(','));
        QString name = comma < 0 ? spec : spec.left(comma);
        if (name.isEmpty() || name == QLatin1String("-"))
            continue;
        // An absolute name as the system names the file; a relative one from the folder the test started in,
        // which it may have left since.
        if (QDir::isAbsolutePath(name))
            name = QFileInfo(name).canonicalFilePath();
        else if (name.startsWith(QLatin1String("./")))
            name = name.mid(2);
        if (!name.isEmpty())
            names.push_back(QFile::encodeName(name).toStdString());
    }
    if (names.empty())
        return fds;
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
        if (!writesToFile(fd))
            continue;
        const std::string path = pathOf(fd);
        for (const std::string& name : names) {
            const bool same = name.front() == '/'
                ? path == name
                : path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0
                    && path[path.size() - name.size() - 1] == '/';
            if (same) {
                fds.push_back(fd);
                break;
            }
        }
    }
    return fds;
}

} // namespace

// One output file's writes sent to a pipe while the limit holds, read into memory on a thread of its own (a full pipe
// would hold the writer), and written to the file afterwards.
struct FileSizeLimit::HeldOutput
{
    explicit HeldOutput(int fd)
        : fd(fd)
    {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        if (::pipe2(stopFds, O_CLOEXEC) != 0) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            return;
        }
        saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        readEnd = pipeFds[0];
        if (saved < 0 || ::dup2(pipeFds[1], fd) < 0) {
            ::close(pipeFds[1]);
            release();
            return;
        }
        ::close(pipeFds[1]);
        reader = std::thread([this] { collect(); });
    }

    ~HeldOutput()
    {
        if (!reader.joinable()) {
            release();
            return;
        }
        // The file back in place first: nothing more reaches the pipe, and what it holds is read before the stop.
        ::dup2(saved, fd);
        const char stop = 0;
        while (::write(stopFds[1], &stop, 1) < 0 && errno == EINTR) { }
        reader.join();
        for (std::size_t done = 0; done < held.size();) {
            const ssize_t written = ::write(fd, held.data() + done, held.size() - done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            done += std::size_t(written);
        }
        release();
    }

    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;

    void collect()
    {
        char buffer[4096];
        bool stopping = false;
        for (;;) {
            pollfd polled[2] { { readEnd, POLLIN, 0 }, { stopFds[0], POLLIN, 0 } };
            if (::poll(polled, stopping ? 1 : 2, stopping ? 0 : -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (!stopping && (polled[1].revents & POLLIN))
                stopping = true;
            if (polled[0].revents & (POLLIN | POLLHUP)) {
                const ssize_t size = ::read(readEnd, buffer, sizeof buffer);
                if (size > 0) {
                    held.append(buffer, std::size_t(size));
                    continue;
                }
                if (size < 0 && errno == EINTR)
                    continue;
                return;
            }
            // Stopped, and nothing more in the pipe.
            if (stopping)
                return;
        }
    }

    void release()
    {
        for (int* open : { &saved, &readEnd, &stopFds[0], &stopFds[1] }) {
            if (*open >= 0)
                ::close(*open);
            *open = -1;
        }
    }

    int fd;
    int saved = -1;
    int readEnd = -1;
    int stopFds[2] { -1, -1 };
    std::thread reader;
    std::string held;
};

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    std::fflush(stdout);
    for (int fd : testOutputFiles())
        m_held.push_back(std::make_unique<HeldOutput>(fd));
    getrlimit(RLIMIT_FSIZE, &m_previous);
    m_handler = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit { bytes, m_previous.rlim_max };
    setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit()
{
    setrlimit(RLIMIT_FSIZE, &m_previous);
    std::signal(SIGXFSZ, m_handler);
    // Through the pipe still, in its order: what the standard output buffered while the limit held.
    std::fflush(stdout);
    m_held.clear();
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
    std::string path = pathOf(fd);
    if (!path.empty()) {
        const std::lock_guard<std::mutex> lock(g_syncedMutex);
        g_synced.push_back(std::move(path));
    }
    return int(::syscall(SYS_fsync, fd));
}

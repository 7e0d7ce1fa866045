#include "system/CommandRunner.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QFile>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace manager {

namespace {

    // How often a child is looked at whose end its process file descriptor cannot show: a kernel without them, or
    // a child that another process (a debugger) holds after its end.
    constexpr int PollMsec = 20;
    // A child that cannot be reaped yet is looked at ever less often, up to once a second.
    constexpr int MaxReapRetryMsec = 1000;

    // One command's child process, started without a fork of this process: posix_spawn shares the address space
    // until the exec, so starting costs the same whatever this process's size (a fork copies its page tables, tens
    // of milliseconds for a program with a Quick scene). It leads a process group of its own, so that a shell line
    // ends with every program it started; its standard output comes through a pipe, its end through a process file
    // descriptor.
    struct Child
    {
        pid_t pid = -1;
        int output = -1; // the pipe's read end, non-blocking
        int pidFd = -1; // -1 on a kernel without process file descriptors
    };

    void closeFd(int& fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    bool spawn(const QString& program, const QStringList& arguments, Child* child)
    {
        int output[2];
        // Only this end waits for nobody: the command's end blocks, as a program's output expects, rather than fail
        // its write when the pipe is full.
        if (::pipe2(output, O_CLOEXEC) != 0)
            return false;
        ::fcntl(output[0], F_SETFL, ::fcntl(output[0], F_GETFL) | O_NONBLOCK);
        std::vector<QByteArray> texts { QFile::encodeName(program) };
        for (const QString& argument : arguments)
            texts.push_back(argument.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& text : texts)
            argv.push_back(text.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        const int failed = posix_spawnp(&pid, argv.front(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(output[1]);
        if (failed != 0) {
            ::close(output[0]);
            return false;
        }
        child->pid = pid;
        child->output = output[0];
        child->pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
        return true;
    }

    // Reads what the pipe holds now, at most reads times, keeping the first MaxOutputBytes: a command that writes on
    // is read on all the same, so that it is never held up on a full pipe, and a little at a time, so that the
    // caller gets to its time limit and its event loop. Closes the pipe once it is at its end.
    void readAvailable(int& fd, QByteArray* output, int reads)
    {
        char buffer[16384];
        while (fd >= 0 && reads-- > 0) {
            const ssize_t length = ::read(fd, buffer, sizeof buffer);
            if (length > 0) {
                const int room = CommandRunner::MaxOutputBytes - output->size();
                output->append(buffer, std::clamp(int(length), 0, room));
            } else if (length < 0 && errno == EINTR) {
                ++reads;
            } else {
                if (length == 0 || errno != EAGAIN)
                    closeFd(fd);
                return;
            }
        }
    }

    // Whether the command has ended, without taking its status: a child that a debugger holds has ended for this
    // process only once the debugger lets go of it, although its process file descriptor says so before.
    bool hasEnded(pid_t pid)
    {
        siginfo_t info {};
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno != EINTR; // not a child of ours any more: nothing to wait for
        return info.si_pid != 0;
    }

    // The result of a command that has ended. What it left running in its group goes first, while the command is not
    // reaped yet: until then its pid names that group and nobody else's.
    CommandRunner::Result collect(Child& child, QByteArray output)
    {
        ::kill(-child.pid, SIGKILL);
        int status = 0;
        pid_t ended = -1;
        while ((ended = ::waitpid(child.pid, &status, WNOHANG)) < 0 && errno == EINTR) { }
        child.pid = -1;
        closeFd(child.pidFd);
        // What was written before the end; a program outside the group that keeps the pipe is not waited for.
        readAvailable(child.output, &output, CommandRunner::MaxOutputBytes / 16384 + 1);
        closeFd(child.output);

        CommandRunner::Result result;
        result.output = output;
        if (ended <= 0) {
            result.error = QProcess::UnknownError;
        } else if (WIFSIGNALED(status)) {
            result.finished = true;
            result.crashed = true;
            result.error = QProcess::Crashed;
            result.exitCode = WTERMSIG(status);
        } else {
            result.finished = true;
            result.exitCode = WEXITSTATUS(status);
        }
        return result;
    }

    // Takes over a child whose command is over for its caller: ends it with its group, and reaps it on this thread's
    // event loop once it can be, so that nobody waits for a child that does not die at once (one in uninterruptible
    // sleep, or held by a debugger). Goes once the child is reaped, or with the application.
    class Reaper : public QObject
    {
    public:
        static void adopt(Child& child)
        {
            closeFd(child.output);
            if (child.pid <= 0) {
                closeFd(child.pidFd);
                return;
            }
            ::kill(-child.pid, SIGKILL);
            ::kill(child.pid, SIGKILL);
            const pid_t pid = std::exchange(child.pid, -1);
            int pidFd = std::exchange(child.pidFd, -1);
            // With no event loop here a child that is not gone at once stays a zombie until this program ends.
            if (reaped(pid) || !QAbstractEventDispatcher::instance()) {
                closeFd(pidFd);
                return;
            }
            QCoreApplication* application = QCoreApplication::instance();
            new Reaper(
                pid, pidFd, application && application->thread() == QThread::currentThread() ? application : nullptr);
        }

        ~Reaper() override
        {
            delete m_endNotifier;
            closeFd(m_pidFd);
        }

        Reaper(const Reaper&) = delete;
        Reaper& operator=(const Reaper&) = delete;

    private:
        Reaper(pid_t pid, int pidFd, QObject* parent)
            : QObject(parent)
            , m_pid(pid)
            , m_pidFd(pidFd)
        {
            m_retry.setInterval(PollMsec);
            connect(&m_retry, &QTimer::timeout, this, [this] {
                if (!tryReap())
                    m_retry.setInterval(std::min(m_retry.interval() * 2, MaxReapRetryMsec));
            });
            if (m_pidFd < 0) {
                m_retry.start();
                return;
            }
            m_endNotifier = new QSocketNotifier(m_pidFd, QSocketNotifier::Read);
            connect(m_endNotifier, &QSocketNotifier::activated, this, [this] {
                // Said once; a child still not ready to be reaped is looked at now and then.
                m_endNotifier->setEnabled(false);
                if (!tryReap())
                    m_retry.start();
            });
        }

        static bool reaped(pid_t pid)
        {
            pid_t ended = -1;
            while ((ended = ::waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) { }
            return ended != 0;
        }

        bool tryReap()
        {
            if (!reaped(m_pid))
                return false;
            m_retry.stop();
            deleteLater();
            return true;
        }

        pid_t m_pid;
        int m_pidFd;
        QSocketNotifier* m_endNotifier = nullptr;
        QTimer m_retry;
    };

    // One command started while the event loop goes on. Owned by the caller's context: when that goes, the command
    // goes with its group, and nothing is handed on.
    class SpawnedCommand : public QObject
    {
    public:
        SpawnedCommand(QObject* context, const CommandRunner::Finished& done)
            : QObject(context)
            , m_done(done)
        {
        }

        ~SpawnedCommand() override
        {
            stopWatching();
            Reaper::adopt(m_child);
        }

        SpawnedCommand(const SpawnedCommand&) = delete;
        SpawnedCommand& operator=(const SpawnedCommand&) = delete;

        // A program that could not be started is handed on from the event loop, as a failed start of a process is.
        void start(const QString& program, const QStringList& arguments, int msec)
        {
            if (!spawn(program, arguments, &m_child)) {
                QTimer::singleShot(0, this, [this] {
                    CommandRunner::Result result;
                    result.error = QProcess::FailedToStart;
                    settle(result);
                });
                return;
            }
            m_outputNotifier = new QSocketNotifier(m_child.output, QSocketNotifier::Read, this);
            connect(m_outputNotifier, &QSocketNotifier::activated, this, [this] { readOutput(); });
            connect(&m_poll, &QTimer::timeout, this, [this] { checkEnd(); });
            m_poll.setInterval(PollMsec);
            if (m_child.pidFd >= 0) {
                m_endNotifier = new QSocketNotifier(m_child.pidFd, QSocketNotifier::Read, this);
                connect(m_endNotifier, &QSocketNotifier::activated, this, [this] {
                    if (checkEnd())
                        return;
                    m_endNotifier->setEnabled(false);
                    m_poll.start();
                });
            } else {
                m_poll.start();
            }
            m_limit.setSingleShot(true);
            connect(&m_limit, &QTimer::timeout, this, [this] {
                stopWatching();
                Reaper::adopt(m_child);
                CommandRunner::Result result;
                result.error = QProcess::Timedout;
                settle(result);
            });
            m_limit.start(msec);
        }

    private:
        void readOutput()
        {
            readAvailable(m_child.output, &m_output, 16);
            if (m_child.output < 0)
                m_outputNotifier->setEnabled(false);
        }

        bool checkEnd()
        {
            if (!hasEnded(m_child.pid))
                return false;
            stopWatching();
            settle(collect(m_child, m_output));
            return true;
        }

        // Before the descriptors watched are closed or handed on.
        void stopWatching()
        {
            if (m_outputNotifier)
                m_outputNotifier->setEnabled(false);
            if (m_endNotifier)
                m_endNotifier->setEnabled(false);
            m_poll.stop();
            m_limit.stop();
        }

        // Once, whichever comes first: the end, a failed start, the time limit.
        void settle(const CommandRunner::Result& result)
        {
            if (m_settled)
                return;
            m_settled = true;
            deleteLater();
            m_done(result);
        }

        CommandRunner::Finished m_done;
        Child m_child;
        QByteArray m_output;
        QSocketNotifier* m_outputNotifier = nullptr;
        QSocketNotifier* m_endNotifier = nullptr;
        QTimer m_poll;
        QTimer m_limit;
        bool m_settled = false;
    };

} // namespace

void ProcessRunner::start(
    const QString& program, const QStringList& arguments, int msec, QObject* context, const Finished& done)
{
    (new SpawnedCommand(context, done))->start(program, arguments, msec);
}

QDeferred<CommandRunner::Result> CommandRunner::run(
    const QString& program, const QStringList& arguments, int msec, QObject* context)
{
    QDeferred<Result> result;
    start(program, arguments, msec, context, [result](const Result& outcome) { result.resolve(outcome); });
    return result;
}

} // namespace manager

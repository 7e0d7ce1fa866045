#include "system/CommandRunner.h"

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace manager {

namespace {

    // Each command leads a process group of its own, so that a shell line is ended with every program of its
    // pipeline: killing the shell alone leaves a hanging member running, orphaned, long after the call returned.
    class GroupProcess : public QProcess
    {
    protected:
        void setupChildProcess() override { ::setpgid(0, 0); }
    };

} // namespace

void CommandRunner::start(
    const QString& program, const QStringList& arguments, int msec, QObject* context, const Finished& done)
{
    const QPointer<QObject> guard(context);
    const Result result = run(program, arguments, msec);
    if (guard)
        done(result);
}

namespace {

    // One command started without a fork of this process: posix_spawn shares the address space until the exec, so
    // starting costs the same whatever this process's size (a fork copies its page tables, tens of milliseconds for a
    // program with a Quick scene). Its standard output comes through a pipe, its end through a process file
    // descriptor; it leads a process group of its own. Owned by the caller's context: when that goes, the command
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
            end();
            closeOutput();
            if (m_endNotifier)
                m_endNotifier->setEnabled(false);
            if (m_pidFd >= 0)
                ::close(m_pidFd);
        }

        SpawnedCommand(const SpawnedCommand&) = delete;
        SpawnedCommand& operator=(const SpawnedCommand&) = delete;

        // A program that could not be started is handed on from the event loop, as a failed start of a process is.
        void start(const QString& program, const QStringList& arguments, int msec)
        {
            int output[2];
            // Only this end waits for nobody: the command's end blocks, as a program's output expects, rather than
            // fail its write when the pipe is full.
            if (::pipe2(output, O_CLOEXEC) != 0) {
                failToStart();
                return;
            }
            ::fcntl(output[0], F_SETFL, ::fcntl(output[0], F_GETFL) | O_NONBLOCK);
            m_output = output[0];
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
            posix_spawnattr_setflags(
                &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
            pid_t pid = 0;
            const int failed = posix_spawnp(&pid, argv.front(), &actions, &attributes, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attributes);
            ::close(output[1]);
            if (failed != 0) {
                failToStart();
                return;
            }
            m_pid = pid;

            m_outputNotifier = new QSocketNotifier(m_output, QSocketNotifier::Read, this);
            connect(m_outputNotifier, &QSocketNotifier::activated, this, [this] { readOutput(); });
            m_pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
            if (m_pidFd >= 0) {
                m_endNotifier = new QSocketNotifier(m_pidFd, QSocketNotifier::Read, this);
                connect(m_endNotifier, &QSocketNotifier::activated, this, [this] {
                    m_endNotifier->setEnabled(false);
                    reap();
                });
            } else {
                // A kernel without process file descriptors: looked at now and then.
                auto* poll = new QTimer(this);
                connect(poll, &QTimer::timeout, this, [this] { reap(); });
                poll->start(20);
            }
            auto* limit = new QTimer(this);
            limit->setSingleShot(true);
            connect(limit, &QTimer::timeout, this, [this] {
                end();
                CommandRunner::Result result;
                result.error = QProcess::Timedout;
                settle(result);
            });
            limit->start(msec);
        }

    private:
        void failToStart()
        {
            QTimer::singleShot(0, this, [this] {
                CommandRunner::Result result;
                result.error = QProcess::FailedToStart;
                settle(result);
            });
        }

        void readOutput()
        {
            char buffer[4096];
            for (;;) {
                const ssize_t length = m_output >= 0 ? ::read(m_output, buffer, sizeof buffer) : 0;
                if (length > 0) {
                    // Read on to the end all the same, so that the command is not held up on a full pipe.
                    const int room = CommandRunner::MaxOutputBytes - m_result.output.size();
                    m_result.output.append(buffer, std::min(int(length), room));
                    continue;
                }
                if (length < 0 && errno == EINTR)
                    continue;
                if (length == 0)
                    closeOutput();
                return;
            }
        }

        void reap()
        {
            int status = 0;
            const pid_t ended = m_pid > 0 ? ::waitpid(m_pid, &status, WNOHANG) : -1;
            if (ended == 0)
                return;
            m_pid = -1;
            // What the command wrote before it ended; a member of its group that keeps the pipe is not waited for.
            readOutput();
            CommandRunner::Result result;
            result.output = m_result.output;
            if (ended < 0) {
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
            settle(result);
        }

        // A command still running goes with its whole group, and is reaped so that no zombie is left.
        void end()
        {
            if (m_pid <= 0)
                return;
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
            while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
            m_pid = -1;
        }

        void closeOutput()
        {
            if (m_outputNotifier)
                m_outputNotifier->setEnabled(false);
            if (m_output >= 0)
                ::close(m_output);
            m_output = -1;
        }

        // Once, whichever comes first: the end, a failed start, the time limit.
        void settle(const CommandRunner::Result& result)
        {
            if (m_settled)
                return;
            m_settled = true;
            closeOutput();
            deleteLater();
            m_done(result);
        }

        CommandRunner::Finished m_done;
        CommandRunner::Result m_result;
        pid_t m_pid = -1;
        int m_output = -1;
        int m_pidFd = -1;
        QSocketNotifier* m_outputNotifier = nullptr;
        QSocketNotifier* m_endNotifier = nullptr;
        bool m_settled = false;
    };

} // namespace

void ProcessRunner::start(
    const QString& program, const QStringList& arguments, int msec, QObject* context, const Finished& done)
{
    (new SpawnedCommand(context, done))->start(program, arguments, msec);
}

CommandRunner::Result ProcessRunner::run(const QString& program, const QStringList& arguments, int msec)
{
    Result result;
    GroupProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();

    if (!process.waitForFinished(msec)) {
        result.error = process.error();
        if (process.state() != QProcess::NotRunning) {
            // A hanging tool must not outlive the call: the whole group goes, and the command itself is reaped so
            // that no zombie is left behind.
            const qint64 pid = process.processId();
            if (pid > 0)
                ::kill(-pid_t(pid), SIGKILL);
            process.kill();
            process.waitForFinished(1000);
        }
        return result;
    }

    result.finished = true;
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    if (result.crashed)
        result.error = process.error();
    result.exitCode = process.exitCode();
    result.output = process.readAllStandardOutput().left(MaxOutputBytes);
    return result;
}

} // namespace manager

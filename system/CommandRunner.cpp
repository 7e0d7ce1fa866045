#include "system/CommandRunner.h"

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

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
    result.output = process.readAllStandardOutput();
    return result;
}

} // namespace manager

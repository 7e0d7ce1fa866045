#include "system/CommandRunner.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <csignal>
#include <memory>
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

    // The whole group goes, so that no member of a shell line is left running.
    void killGroup(QProcess& process)
    {
        const qint64 pid = process.processId();
        if (pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
        process.kill();
    }

} // namespace

void CommandRunner::start(
    const QString& program, const QStringList& arguments, int msec, QObject* context, const Finished& done)
{
    const QPointer<QObject> guard(context);
    const Result result = run(program, arguments, msec);
    if (guard)
        done(result);
}

void ProcessRunner::start(
    const QString& program, const QStringList& arguments, int msec, QObject* context, const Finished& done)
{
    auto* process = new GroupProcess;
    process->setParent(context);
    process->setProgram(program);
    process->setArguments(arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    auto* timer = new QTimer(process);
    timer->setSingleShot(true);

    // Settles once, whichever comes first: the end, a failed start, the time limit.
    auto finish = [process, timer, done, settled = std::make_shared<bool>(false)](const Result& result) {
        if (*settled)
            return;
        *settled = true;
        timer->stop();
        process->disconnect();
        if (process->state() != QProcess::NotRunning) {
            killGroup(*process);
            process->waitForFinished(1000);
        }
        process->deleteLater();
        done(result);
    };
    QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), process,
        [process, finish](int exitCode, QProcess::ExitStatus status) {
            Result result;
            result.finished = true;
            result.crashed = status == QProcess::CrashExit;
            if (result.crashed)
                result.error = process->error();
            result.exitCode = exitCode;
            result.output = process->readAllStandardOutput();
            finish(result);
        });
    QObject::connect(process, &QProcess::errorOccurred, process, [finish](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return; // a crash ends in finished as well
        Result result;
        result.error = error;
        finish(result);
    });
    QObject::connect(timer, &QTimer::timeout, process, [finish]() {
        Result result;
        result.error = QProcess::Timedout;
        finish(result);
    });
    // The owner going ends what it started; the process object follows as its child.
    QObject::connect(context, &QObject::destroyed, process, [process]() {
        process->disconnect();
        if (process->state() != QProcess::NotRunning) {
            killGroup(*process);
            process->waitForFinished(1000);
        }
    });
    timer->start(msec);
    process->start();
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
    result.output = process.readAllStandardOutput();
    return result;
}

} // namespace manager

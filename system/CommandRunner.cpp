#include "system/CommandRunner.h"

namespace manager {

CommandRunner::Result ProcessRunner::run(const QString& program, const QStringList& arguments, int msec)
{
    Result result;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();

    if (!process.waitForFinished(msec)) {
        result.error = process.error();
        if (process.state() != QProcess::NotRunning) {
            // A hanging tool must not outlive the call; reap it so no zombie is left behind.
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

#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace manager {

// Runs one system command and waits for it. The clock changes the machine's time settings through this seam, so
// tests can answer with canned output instead of touching the machine. Programs are started directly with their
// arguments as a list, never through a shell, so no argument is ever parsed as a command line.
class CommandRunner
{
public:
    struct Result
    {
        // False when the command could not be started or did not end within the time limit.
        bool finished = false;
        // Why it did not finish, or crashed; UnknownError when nothing went wrong.
        QProcess::ProcessError error = QProcess::UnknownError;
        bool crashed = false;
        int exitCode = -1;
        // Standard output; standard error is not kept.
        QByteArray output;
    };

    virtual ~CommandRunner() = default;

    // Blocks the calling thread until the command ends, at most msec milliseconds.
    virtual Result run(const QString& program, const QStringList& arguments, int msec) = 0;
};

// The real thing: starts the program as a child process and, when it overruns its time limit, kills it with every
// process it started (a shell line's whole pipeline).
class ProcessRunner : public CommandRunner
{
public:
    Result run(const QString& program, const QStringList& arguments, int msec) override;
};

} // namespace manager

#pragma once

#include "common/QDeferred.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

class QObject;

namespace manager {

// Runs one system command without waiting for it: the caller's event loop carries the command, and its result comes
// back later on the caller's thread. The clock and the display brightness go through this seam, so tests can answer
// with canned output instead of touching the machine. Programs are started directly with their arguments as a list,
// never through a shell, so no argument is ever parsed as a command line.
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
        // Standard output, its first MaxOutputBytes; standard error is not kept.
        QByteArray output;
    };

    // The system tools called answer in a few kilobytes: a tool that keeps writing must not fill the memory.
    static constexpr int MaxOutputBytes = 1024 * 1024;

    using Finished = std::function<void(const Result&)>;

    virtual ~CommandRunner() = default;

    // Returns at once, and hands the command's result to done on the calling thread once it ends, at most msec
    // milliseconds from now; never within the call, and never once context is gone.
    virtual void start(
        const QString& program, const QStringList& arguments, int msec, QObject* context, const Finished& done)
        = 0;

    // The same as a deferred result: resolved with the command's result, whatever its outcome, once it ends; never
    // settled once context is gone.
    QDeferred<Result> run(const QString& program, const QStringList& arguments, int msec, QObject* context);
};

// The real thing: starts the program as a child process, without a fork of the caller, so that starting it costs the
// same however large the program is. A command ends with every process it started (a shell line's whole pipeline,
// and what it left running in the background), whether it ends by itself or overruns its time limit. A command
// ended early is reaped later, on the calling thread's event loop: nothing waits for a child to die.
class ProcessRunner : public CommandRunner
{
public:
    // The thread's event loop reads the output as it comes; a command still running when context goes is ended with
    // its group.
    void start(const QString& program, const QStringList& arguments, int msec, QObject* context,
        const Finished& done) override;
};

} // namespace manager

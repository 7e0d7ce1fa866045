#include "system/CommandRunner.h"

#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>
#include <optional>
#include <sys/resource.h>

using manager::CommandRunner;
using manager::ProcessRunner;

// The default runner starts real, harmless programs here, while the event loop goes on.
class TestProcessRunner : public QObject
{
    Q_OBJECT

private slots:
    void argumentsAreNeverParsedByAShell();
    void outcome_data();
    void outcome();
    void overrunningCommandIsKilled();
    void startedCommandDoesNotBlock();
    void startedCommandOverrunningIsKilled();
    void startedCommandEndsWithItsOwner();
    void endingDoesNotWaitForTheReap_data();
    void endingDoesNotWaitForTheReap();
    void backgroundProcessesEndWithTheCommand();
    void outputStaysBounded_data();
    void outputStaysBounded();
};

namespace {

// Whether the process still runs: gone, or a zombie left for its new parent to reap, counts as ended.
bool running(const QByteArray& pid)
{
    QFile stat(QStringLiteral("/proc/") + QString::fromLatin1(pid) + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const int end = line.lastIndexOf(") ");
    return end >= 0 && line.size() > end + 2 && line.at(end + 2) != 'Z';
}

// Runs the command without waiting and waits here, in an event loop that runs as the program's does, for its result.
std::optional<CommandRunner::Result> started(
    ProcessRunner& runner, const QString& program, const QStringList& arguments, int msec)
{
    QObject context;
    QEventLoop loop;
    std::optional<CommandRunner::Result> result;
    runner.start(program, arguments, msec, &context, [&result, &loop](const CommandRunner::Result& r) {
        result = r;
        loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    if (!result)
        loop.exec();
    return result;
}

QByteArray readPid(const QString& pidFile)
{
    QFile file(pidFile);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

} // namespace

void TestProcessRunner::argumentsAreNeverParsedByAShell()
{
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("marker"));
    ProcessRunner runner;
    const QStringList arguments { QStringLiteral("%s|"), QStringLiteral("a  b"),
        QStringLiteral("$(touch ") + marker + ')', QStringLiteral("; touch ") + marker, QStringLiteral("\"quoted\"") };

    const std::optional<CommandRunner::Result> result = started(runner, QStringLiteral("printf"), arguments, 30000);

    QVERIFY(result);
    QVERIFY(result->finished);
    QCOMPARE(result->exitCode, 0);
    QCOMPARE(QString::fromUtf8(result->output),
        QStringLiteral("a  b|$(touch ") + marker + QStringLiteral(")|; touch ") + marker
            + QStringLiteral("|\"quoted\"|"));
    QVERIFY(!QFile::exists(marker));
}

void TestProcessRunner::outcome_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("crashed");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");

    QTest::newRow("standard error is not output") << "sh" << QStringList { "-c", "echo out; echo err >&2" } << true
                                                  << int(QProcess::UnknownError) << false << 0 << QByteArray("out\n");
    QTest::newRow("exit code") << "sh" << QStringList { "-c", "echo partial; exit 3" } << true
                               << int(QProcess::UnknownError) << false << 3 << QByteArray("partial\n");
    QTest::newRow("crash") << "sh" << QStringList { "-c", "kill -SEGV $$" } << true << int(QProcess::Crashed) << true
                           << int(QProcess::Crashed) << QByteArray();
    QTest::newRow("missing program") << "/nonexistent/lane-tool" << QStringList() << false
                                     << int(QProcess::FailedToStart) << false << -1 << QByteArray();
    QTest::newRow("output bounded") << "head"
                                    << QStringList { "-c", QString::number(3 * CommandRunner::MaxOutputBytes),
                                           "/dev/zero" }
                                    << true << int(QProcess::UnknownError) << false << 0
                                    << QByteArray(CommandRunner::MaxOutputBytes, '\0');
    // A tool that reads its input must see the end of it at once rather than wait for the time limit.
    QTest::newRow("no input") << "cat" << QStringList() << true << int(QProcess::UnknownError) << false << 0
                              << QByteArray();
}

void TestProcessRunner::outcome()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, finished);
    QFETCH(int, error);
    QFETCH(bool, crashed);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);

    ProcessRunner runner;
    const std::optional<CommandRunner::Result> result = started(runner, program, arguments, 30000);
    QVERIFY(result);
    QCOMPARE(result->finished, finished);
    QCOMPARE(int(result->error), error);
    QCOMPARE(result->crashed, crashed);
    if (finished && !crashed)
        QCOMPARE(result->exitCode, exitCode);
    QCOMPARE(result->output, output);
}

void TestProcessRunner::overrunningCommandIsKilled()
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    ProcessRunner runner;

    const std::optional<CommandRunner::Result> result = started(runner, QStringLiteral("sh"),
        { QStringLiteral("-c"), QStringLiteral("echo $$ > '") + pidFile + QStringLiteral("'; exec sleep 60") }, 2000);

    QVERIFY(result);
    QVERIFY(!result->finished);
    QCOMPARE(result->error, QProcess::Timedout);
    const QByteArray pid = readPid(pidFile);
    QVERIFY(!pid.isEmpty());
    // Killed when its time was up, and reaped by the event loop after: no process, not even a zombie, is left.
    QTRY_VERIFY2(!QFile::exists(QStringLiteral("/proc/") + QString::fromLatin1(pid)), pid.constData());
}

void TestProcessRunner::startedCommandDoesNotBlock()
{
    QTemporaryDir dir;
    ProcessRunner runner;
    QObject context;
    std::optional<CommandRunner::Result> result;
    // The command waits for the file the test writes after start has returned.
    const QString go = dir.filePath(QStringLiteral("go"));
    runner.start(QStringLiteral("sh"),
        { QStringLiteral("-c"), QStringLiteral("while [ ! -e '%1' ]; do sleep 0.01; done; echo done").arg(go) }, 60000,
        &context, [&result](const CommandRunner::Result& r) { result = r; });
    QVERIFY(!result);
    QFile file(go);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 60000);
    QVERIFY(result->finished);
    QCOMPARE(result->output, QByteArray("done\n"));
}

void TestProcessRunner::startedCommandOverrunningIsKilled()
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    ProcessRunner runner;
    const std::optional<CommandRunner::Result> result = started(runner, QStringLiteral("/bin/sh"),
        { QStringLiteral("-c"),
            QStringLiteral("sh -c 'echo $$ > \"") + pidFile + QStringLiteral("\"; exec sleep 60' | cat") },
        1000);
    QVERIFY(result);
    QVERIFY(!result->finished);
    QCOMPARE(result->error, QProcess::Timedout);
    const QByteArray pid = readPid(pidFile);
    QVERIFY(!pid.isEmpty());
    QTRY_VERIFY2(!running(pid), pid.constData());
}

void TestProcessRunner::startedCommandEndsWithItsOwner()
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    ProcessRunner runner;
    auto context = std::make_unique<QObject>();
    bool called = false;
    runner.start(QStringLiteral("/bin/sh"),
        { QStringLiteral("-c"),
            QStringLiteral("sh -c 'echo $$ > \"") + pidFile + QStringLiteral("\"; exec sleep 60' | cat") },
        60000, context.get(), [&called](const CommandRunner::Result&) { called = true; });
    QTRY_VERIFY_WITH_TIMEOUT(!readPid(pidFile).isEmpty(), 30000);
    const QByteArray pid = readPid(pidFile);
    context.reset();
    QTRY_VERIFY2(!running(pid), pid.constData());
    // What was left for the event loop finds no one to tell.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QVERIFY(!called);
}

namespace {

enum class Way { Start, OwnerGone };

// The result of the command taken either way: started while the event loop goes on, or started and then left by its
// owner once the pid file has something to say.
std::optional<CommandRunner::Result> take(
    Way way, const QString& program, const QStringList& arguments, int msec, const QString& pidFile = QString())
{
    ProcessRunner runner;
    if (way == Way::Start)
        return started(runner, program, arguments, msec);
    auto context = std::make_unique<QObject>();
    runner.start(program, arguments, msec, context.get(), [](const CommandRunner::Result&) {});
    if (!QTest::qWaitFor([&pidFile] { return !readPid(pidFile).isEmpty(); }, 30000))
        return std::nullopt;
    context.reset();
    return CommandRunner::Result();
}

// The largest the process has been so far, in kilobytes.
long peakKilobytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

void TestProcessRunner::endingDoesNotWaitForTheReap_data()
{
    QTest::addColumn<int>("way");
    QTest::newRow("started past its limit") << int(Way::Start);
    QTest::newRow("left by its owner") << int(Way::OwnerGone);
}

void TestProcessRunner::endingDoesNotWaitForTheReap()
{
    // A command that cannot be reaped for a while after its end, as one stuck in uninterruptible sleep cannot: the
    // call that ends it returns all the same, while the child is still held, and the event loop reaps it later.
    QFETCH(int, way);
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    const QString release = dir.filePath(QStringLiteral("release"));
    const std::optional<CommandRunner::Result> result = take(
        Way(way), QStringLiteral(HELD_CHILD), { pidFile, release }, Way(way) == Way::OwnerGone ? 60000 : 1000, pidFile);
    const QByteArray said = readPid(pidFile);
    if (said.isEmpty() || said == "untraceable")
        QSKIP("No child could be held here: tracing is not allowed, or the time limit came first");
    QVERIFY(result);
    if (Way(way) != Way::OwnerGone) {
        QVERIFY(!result->finished);
        QCOMPARE(result->error, QProcess::Timedout);
    }
    // Still held when the call came back: the call did not wait for it.
    QVERIFY2(said.startsWith("held "), said.constData());
    const QString proc = QStringLiteral("/proc/") + QString::fromLatin1(said.mid(5));
    QVERIFY(QFile::exists(proc));

    QFile file(release);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(proc), 30000);
}

void TestProcessRunner::backgroundProcessesEndWithTheCommand()
{
    // A command that ends and leaves a program of its own running behind it: that program goes with it.
    const std::optional<CommandRunner::Result> result = take(
        Way::Start, QStringLiteral("/bin/sh"), { QStringLiteral("-c"), QStringLiteral("sleep 1000 & echo $!") }, 30000);
    QVERIFY(result);
    QVERIFY(result->finished);
    QCOMPARE(result->exitCode, 0);
    const QByteArray pid = result->output.trimmed();
    QVERIFY(pid.toInt() > 0);
    struct Guard
    {
        pid_t pid;
        ~Guard() { ::kill(pid, SIGKILL); }
    } guard { pid.toInt() };
    QTRY_VERIFY2(!running(pid), pid.constData());
}

void TestProcessRunner::outputStaysBounded_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("msec");
    QTest::addColumn<bool>("finished");

    const QStringList large { "-c", "256M", "/dev/zero" };
    QTest::newRow("large") << "head" << large << 60000 << true;
    QTest::newRow("endless") << "yes" << QStringList() << 500 << false;
}

void TestProcessRunner::outputStaysBounded()
{
    // What a command writes past the kept part is read and dropped as it comes, not gathered first.
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, msec);
    QFETCH(bool, finished);

    const long before = peakKilobytes();
    const std::optional<CommandRunner::Result> result = take(Way::Start, program, arguments, msec);
    QVERIFY(result);
    QCOMPARE(result->finished, finished);
    if (finished)
        QCOMPARE(result->output, QByteArray(CommandRunner::MaxOutputBytes, '\0'));
    else
        QCOMPARE(result->error, QProcess::Timedout);
    const long grown = peakKilobytes() - before;
    QVERIFY2(grown < 64 * 1024, qPrintable(QStringLiteral("grew by %1 kB").arg(grown)));
}

QTEST_GUILESS_MAIN(TestProcessRunner)
#include "tst_processrunner.moc"

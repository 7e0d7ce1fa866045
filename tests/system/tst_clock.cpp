/*
 * Tests the clock manager against a recording command runner that stands in for the system's
 * tools, so every command the clock runs is checked by its exact command line. Each case builds a
 * Clock on the runner, usually through makeClock, which waits for the commands the constructor
 * starts and then forgets them, so the test sees only what it sets off itself. The runner ends
 * each command from the event loop, or holds it until the test releases it, and settled() runs the
 * loop until nothing is left running. The cases then compare the commands started, the clock's
 * properties, the signal counts and the log lines. The last case swaps in the real process runner
 * and a shell script placed first on PATH.
 */
#include "support/LogCapture.h"
#include "support/WaitUntil.h"
#include "system/Clock.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

using manager::Clock;
using manager::CommandRunner;

namespace {

// A finished command with exit code 0 and the given output; the empty default is for commands
// whose output the clock does not read.
CommandRunner::Result ok(const QByteArray& output = QByteArray())
{
    CommandRunner::Result result;
    result.finished = true;
    result.exitCode = 0;
    result.output = output;
    return result;
}

// A command that finished with a non-zero code and no output. The runner also gives this, with
// code 1, to any command that has no answer.
CommandRunner::Result exitedWith(int code)
{
    CommandRunner::Result result;
    result.finished = true;
    result.exitCode = code;
    return result;
}

// A command that never finished: only the QProcess error is set, as for a time-out, a program that
// did not start or an end that was not seen.
CommandRunner::Result notFinished(QProcess::ProcessError error)
{
    CommandRunner::Result result;
    result.error = error;
    return result;
}

// Sets both the crashed flag and QProcess::Crashed, so the clock sees the crash whichever of the
// two it checks.
CommandRunner::Result crashed()
{
    CommandRunner::Result result;
    result.finished = true;
    result.crashed = true;
    result.error = QProcess::Crashed;
    return result;
}

// Stands in for the system's tools: records every command with its arguments and answers with canned results, from
// the event loop as a real command ends. An answer is looked up by the whole command line, then by the program and
// its first argument, then by the program; a command without an answer exits with 1. Held commands end only when the
// test releases them, one at a time, in the order they started.
class RecordingRunner : public CommandRunner
{
public:
    // One started command as the clock asked for it; msec is the time limit it passed, which must
    // equal Options::commandTimeoutMsec.
    struct Call
    {
        QString program;
        QStringList arguments;
        int msec = 0;
        // Program and arguments joined by single spaces. This is both the most specific answer key
        // and what lines() compares, so an argument that holds blanks reads like several arguments
        // here.
        QString line() const { return (QStringList { program } + arguments).join(QLatin1Char(' ')); }
    };

    // The call is recorded before onCall runs, and onCall runs before the answer is looked up, so
    // a hook can set the answer to this very call (as setNtpServerStopsAtFirstFailure does) as
    // well as the answers to later ones.
    void start(
        const QString& program, const QStringList& arguments, int msec, QObject* context, const Finished& done) override
    {
        calls.append({ program, arguments, msec });
        if (onCall)
            onCall(calls.last());
        const Result result = answer(calls.last());
        // Counts commands whose end has not run yet; idle() depends on it.
        ++running;
        // The result is fixed at start, so changing answers later does not touch a command already
        // running. The QPointer drops the callback once the clock is gone, but running still goes
        // down, so settled() can still come true.
        auto end = [this, guard = QPointer<QObject>(context), done, result]() {
            --running;
            if (guard)
                done(result);
        };
        // Held ends are queued in the order they started. Otherwise a zero timer on the context
        // posts the end, so it never runs inside start() and is dropped along with the context.
        if (holdStarted)
            held.append(end);
        else
            QTimer::singleShot(0, context, end);
    }

    // Runs the oldest held end at once, inside the test's own call. Its callback may start the
    // clock's next command, which is then held in turn. Nothing happens when none are held.
    void releaseNext()
    {
        if (!held.isEmpty())
            held.takeFirst()();
    }

    // Whether every command started has ended. The clock starts the next command of a chain as the one before
    // ends, so once nothing runs, it has nothing more on its way.
    bool idle() const { return running == 0; }

    // The command lines in the order they started, for comparing whole sequences.
    QStringList lines() const
    {
        QStringList result;
        for (const Call& call : calls)
            result << call.line();
        return result;
    }

    // Keyed as answer() looks them up; a test replaces an entry by inserting again under the same
    // key.
    QHash<QString, Result> answers;
    QList<Call> calls;
    // Called on each start before the answer is chosen; tests use it to make the system change as
    // a command begins.
    std::function<void(const Call&)> onCall;
    bool holdStarted = false;
    QList<std::function<void()>> held;

private:
    // Tries keys from the most to the least specific: "cp -f a b" tries the whole line, then "cp
    // -f", then "cp". So "systemctl restart" answers "systemctl restart systemd-timesyncd", and
    // "cat" answers the config read. For a command with no arguments the middle key ends in a
    // blank and never matches.
    Result answer(const Call& call) const
    {
        for (const QString& key :
            QStringList { call.line(), call.program + QLatin1Char(' ') + call.arguments.value(0), call.program }) {
            if (answers.contains(key))
                return answers.value(key);
        }
        return exitedWith(1);
    }

    // Private, so only start() and the end callbacks change it.
    int running = 0;
};

// Output of systemd 239 (Debian 10).
const QByteArray OldStatus = "                      Local time: Wed 2019-01-16 10:00:00 CET\n"
                             "                  Universal time: Wed 2019-01-16 09:00:00 UTC\n"
                             "                        RTC time: Wed 2019-01-16 09:00:00\n"
                             "                       Time zone: Europe/Berlin (CET, +0100)\n"
                             "       System clock synchronized: yes\n"
                             "systemd-timesyncd.service active: yes\n"
                             "                 RTC in local TZ: no\n";

// Output of systemd 252 (Debian 12).
QByteArray currentStatus(const QByteArray& zone, const QByteArray& synced, const QByteArray& service)
{
    // The three arguments are spliced into the zone, "System clock synchronized" and "NTP service"
    // lines. The older format names the service line differently, and the clock must read both.
    return "               Local time: Tue 2024-01-16 10:00:00 EET\n"
           "           Universal time: Tue 2024-01-16 08:00:00 UTC\n"
           "                 RTC time: Tue 2024-01-16 08:00:00\n"
           "                Time zone: "
        + zone
        + " (EET, +0200)\n"
          "System clock synchronized: "
        + synced
        + "\n"
          "              NTP service: "
        + service
        + "\n"
          "          RTC in local TZ: no\n";
}

// Both NTP and FallbackNTP are commented out; the rows of configRefresh show that the clock then
// reports the commented fallback list as its server.
const QByteArray DebianConfig = "#  This file is part of systemd.\n"
                                "#\n"
                                "# See timesyncd.conf(5) for details.\n"
                                "\n"
                                "[Time]\n"
                                "#NTP=\n"
                                "#FallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org\n"
                                "#RootDistanceMaxSec=5\n";
// What ntpServer() shows for DebianConfig. The cases below expect this value whenever the server
// is meant to stay unchanged.
const QString DebianFallback = QStringLiteral("0.debian.pool.ntp.org 1.debian.pool.ntp.org");

// Four zones with a trailing line break, which the clock turns into five entries, the last one
// empty.
const QByteArray Zones = "Africa/Abidjan\nEurope/Berlin\nEurope/Sofia\nUTC\n";

} // namespace

// Lets a CommandRunner::Result be a column of a _data table.
Q_DECLARE_METATYPE(CommandRunner::Result)

class TestClock : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test function and each of its rows, but not before the _data functions.
    void init();

    void readsSettingsAtConstruction_data();
    void readsSettingsAtConstruction();
    void timezoneList_data();
    void timezoneList();
    void statusFollowsTheSystem();
    void failedCommandLeavesValues_data();
    void failedCommandLeavesValues();
    void repeatedFailureLoggedOnce();
    void configRefresh_data();
    void configRefresh();

    void setTimezone();
    void setTimezoneRejectedBySystem();
    void setTimezoneRefusesUnknownZone_data();
    void setTimezoneRefusesUnknownZone();
    void setNtpEnabled();
    void ntpSync_data();
    void ntpSync();

    void setNtpServer_data();
    void setNtpServer();
    void setNtpServerRefusesUnsafeText_data();
    void setNtpServerRefusesUnsafeText();
    void setNtpServerStopsAtFirstFailure_data();
    void setNtpServerStopsAtFirstFailure();
    void setNtpServerRestartsAfterAFailedSync_data();
    void setNtpServerRestartsAfterAFailedSync();
    void setNtpServerToCurrentValueRunsNothing();

    void periodicRefresh();
    void refreshDoesNotWaitForItsCommands();
    void settersDoNotWaitForTheirCommands();
    void changesRunInTheOrderAsked_data();
    void changesRunInTheOrderAsked();
    void commandsRunWhileTheEventLoopGoesOn();

private:
    // Returns nullptr when the constructor's commands do not all end within the wait limit;
    // callers check this with QVERIFY.
    std::unique_ptr<Clock> makeClock();
    // Runs the event loop until every command the clock started has ended.
    bool settled()
    {
        // The wait keeps the event loop running, so posted ends fire. While holdStarted is set,
        // held commands never end on their own, so those tests release them instead of calling
        // this.
        return waitUntil([this] { return m_runner.idle(); });
    }

    // One directory for the whole test object. The config path inside it is only a name: the
    // runner answers "cat" itself, and only the last case writes the file.
    QTemporaryDir m_dir;
    QString m_configFile;
    RecordingRunner m_runner;
    Clock::Options m_options;
};

// Gives every case the same starting state: known answers for the three commands the constructor
// runs, which is also all that refresh runs.
void TestClock::init()
{
    // A '%' in a path must reach the log lines unchanged.
    m_configFile = m_dir.filePath(QStringLiteral("timesyncd%2.conf"));
    // Clears the answers, calls, hooks, held ends and running count left by the case before.
    m_runner = RecordingRunner();
    // "timedatectl --no-pager" answers list-timezones by program and first argument. The status
    // answer gives Europe/Sofia, synchronized and active, the values the cases expect to stay when
    // nothing should change.
    m_runner.answers.insert(QStringLiteral("timedatectl --no-pager"), ok(Zones));
    m_runner.answers.insert(QStringLiteral("timedatectl status"), ok(currentStatus("Europe/Sofia", "yes", "active")));
    m_runner.answers.insert(QStringLiteral("cat"), ok(DebianConfig));
    m_options = Clock::Options();
    m_options.configFile = m_configFile;
    // Each recorded call must carry this limit; canned answers never take long enough to reach it.
    m_options.commandTimeoutMsec = 250;
    // Long enough that the timer never interferes; the periodic refresh has its own test.
    m_options.refreshIntervalMsec = 3600 * 1000;
}

std::unique_ptr<Clock> TestClock::makeClock()
{
    auto clock = std::make_unique<Clock>(m_runner, m_options);
    if (!settled())
        return nullptr;
    m_runner.calls.clear();
    return clock;
}

void TestClock::readsSettingsAtConstruction_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QString>("timezone");
    QTest::addColumn<bool>("synced");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("old format") << OldStatus << "Europe/Berlin" << true << true;
    // Only the service line changes while synchronized stays yes, which shows that synced and
    // enabled are read from separate lines.
    QTest::newRow("old format, service off")
        << QByteArray(OldStatus).replace("service active: yes", "service active: no") << "Europe/Berlin" << true
        << false;
    QTest::newRow("current format") << currentStatus("Europe/Sofia", "yes", "active") << "Europe/Sofia" << true << true;
    // "inactive" contains "active", so this row checks that the clock does not match the service
    // state as a substring.
    QTest::newRow("current format, inactive is not active")
        << currentStatus("Europe/Sofia", "no", "inactive") << "Europe/Sofia" << false << false;
    QTest::newRow("current format, no service") << currentStatus("UTC", "no", "n/a") << "UTC" << false << false;
    // The zone name ends at the blank before the bracket, even with several slashes and
    // underscores in it.
    QTest::newRow("zone name with a blank before the bracket") << currentStatus("America/Argentina/Buenos_Aires", "yes",
        "active") << "America/Argentina/Buenos_Aires" << true << true;
}

void TestClock::readsSettingsAtConstruction()
{
    QFETCH(QByteArray, status);
    QFETCH(QString, timezone);
    QFETCH(bool, synced);
    QFETCH(bool, enabled);

    m_runner.answers.insert(QStringLiteral("timedatectl status"), ok(status));
    Clock clock(m_runner, m_options);
    // Construction waits for nothing: the first command has started, the values come once the commands end.
    QCOMPARE(m_runner.lines(), QStringList { "timedatectl --no-pager list-timezones" });
    QCOMPARE(clock.timezones(), QStringList());
    QCOMPARE(clock.timezone(), QString());
    // Ends arrive from zero timers, so nothing is emitted before settled() runs the loop; spies
    // made after construction still see the first announcement.
    QSignalSpy zonesSpy(&clock, &Clock::timezonesChanged);
    QSignalSpy zoneSpy(&clock, &Clock::timezoneChanged);
    QSignalSpy serverSpy(&clock, &Clock::ntpServerChanged);
    QVERIFY(settled());

    // The three commands run one after the other: each starts as the one before it ends.
    QCOMPARE(m_runner.lines(),
        (QStringList { "timedatectl --no-pager list-timezones", "timedatectl status", "cat " + m_configFile }));
    for (const RecordingRunner::Call& call : qAsConst(m_runner.calls))
        QCOMPARE(call.msec, 250);
    // Four zones plus the empty entry after the trailing break.
    QCOMPARE(clock.timezones().size(), 5);
    QCOMPARE(clock.timezone(), timezone);
    QCOMPARE(clock.ntpSynced(), synced);
    QCOMPARE(clock.ntpEnabled(), enabled);
    QCOMPARE(clock.ntpServer(), DebianFallback);
    // Reported in seconds: 3600 * 1000 ms gives 3600.
    QCOMPARE(clock.refreshInterval(), 3600);
    // Each value is announced as it comes, the zone list too.
    QCOMPARE(zonesSpy.count(), 1);
    QCOMPARE(zoneSpy.count(), 1);
    QCOMPARE(serverSpy.count(), 1);
}

void TestClock::timezoneList_data()
{
    QTest::addColumn<CommandRunner::Result>("answer");
    QTest::addColumn<QStringList>("timezones");
    // The expected list keeps the empty entry after the last break. A failed command has no
    // output, and the clock's list is then a single empty entry.
    QTest::newRow("one per line, trailing break")
        << ok(Zones) << QStringList { "Africa/Abidjan", "Europe/Berlin", "Europe/Sofia", "UTC", "" };
    QTest::newRow("failed command") << exitedWith(1) << QStringList { "" };
}

void TestClock::timezoneList()
{
    QFETCH(CommandRunner::Result, answer);
    QFETCH(QStringList, timezones);

    m_runner.answers.insert(QStringLiteral("timedatectl --no-pager"), answer);
    // ignoreMessage also fails the case when the message never comes, so it is set only for the
    // failing row. The trailing blank belongs to the logged line.
    if (answer.exitCode != 0)
        QTest::ignoreMessage(
            QtCriticalMsg, "[Clock] ERROR: Command failed 'timedatectl --no-pager list-timezones' : exitCode=1 ");
    Clock clock(m_runner, m_options);
    QVERIFY(settled());
    QCOMPARE(clock.timezones(), timezones);
}

void TestClock::statusFollowsTheSystem()
{
    auto clock = makeClock();
    QVERIFY(clock);
    QSignalSpy zoneSpy(clock.get(), &Clock::timezoneChanged);
    QSignalSpy syncedSpy(clock.get(), &Clock::ntpSyncedChanged);
    QSignalSpy enabledSpy(clock.get(), &Clock::ntpEnabledChanged);

    // Changed outside the program, in the old format.
    m_runner.answers.insert(QStringLiteral("timedatectl status"),
        ok(QByteArray(OldStatus).replace("synchronized: yes", "synchronized: no")));
    // Zone changes from Sofia to Berlin and synced from true to false, while enabled stays true,
    // so only the first two signals fire.
    clock->refresh();
    QVERIFY(settled());
    QCOMPARE(clock->timezone(), QStringLiteral("Europe/Berlin"));
    QCOMPARE(clock->ntpSynced(), false);
    QCOMPARE(clock->ntpEnabled(), true);
    QCOMPARE(zoneSpy.count(), 1);
    QCOMPARE(syncedSpy.count(), 1);
    QCOMPARE(enabledSpy.count(), 0);

    // Output without the lines empties the values, each with its signal.
    m_runner.answers.insert(QStringLiteral("timedatectl status"), ok("Local time: Tue 2024-01-16 10:00:00 EET\n"));
    clock->refresh();
    QVERIFY(settled());
    QCOMPARE(clock->timezone(), QString());
    QCOMPARE(clock->ntpEnabled(), false);
    // Synced was already false, so only the zone and enabled signals fire again.
    QCOMPARE(zoneSpy.count(), 2);
    QCOMPARE(syncedSpy.count(), 1);
    QCOMPARE(enabledSpy.count(), 1);
}

void TestClock::failedCommandLeavesValues_data()
{
    QTest::addColumn<CommandRunner::Result>("answer");
    QTest::addColumn<QString>("error");
    // What happened is said beside QProcess's number: 2 is a time-out, not a missing program.
    QTest::newRow("time-out") << notFinished(QProcess::Timedout)
                              << "Could not execute 'timedatectl status' : error=2 (timed out)";
    QTest::newRow("not started") << notFinished(QProcess::FailedToStart)
                                 << "Could not execute 'timedatectl status' : error=0 (failed to start)";
    QTest::newRow("end not seen") << notFinished(QProcess::UnknownError)
                                  << "Could not execute 'timedatectl status' : error=5 (ended without an exit status)";
    QTest::newRow("crash") << crashed() << "Command crashed 'timedatectl status'";
    QTest::newRow("exit code") << exitedWith(4) << "Command failed 'timedatectl status' : exitCode=4 ";
    // Empty successful output logs nothing and keeps the values, unlike statusFollowsTheSystem's
    // output that lacks the lines, which empties them.
    QTest::newRow("no output") << ok() << "";
}

void TestClock::failedCommandLeavesValues()
{
    QFETCH(CommandRunner::Result, answer);
    QFETCH(QString, error);

    auto clock = makeClock();
    QVERIFY(clock);
    QSignalSpy zoneSpy(clock.get(), &Clock::timezoneChanged);
    QSignalSpy syncedSpy(clock.get(), &Clock::ntpSyncedChanged);
    QSignalSpy enabledSpy(clock.get(), &Clock::ntpEnabledChanged);

    m_runner.answers.insert(QStringLiteral("timedatectl status"), answer);
    if (!error.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("[Clock] ERROR: ") + error));
    clock->refresh();
    QVERIFY(settled());

    // The values from init's status answer stay, and no signal fires.
    QCOMPARE(clock->timezone(), QStringLiteral("Europe/Sofia"));
    QCOMPARE(clock->ntpSynced(), true);
    QCOMPARE(clock->ntpEnabled(), true);
    QCOMPARE(zoneSpy.count() + syncedSpy.count() + enabledSpy.count(), 0);
}

void TestClock::repeatedFailureLoggedOnce()
{
    // A machine without systemd: every refresh fails the same way, and says so once; each change of the outcome is
    // said once more.
    auto clock = makeClock();
    QVERIFY(clock);
    LogCapture log;
    const auto refreshTwice = [&](const CommandRunner::Result& answer) {
        m_runner.answers.insert(QStringLiteral("timedatectl status"), answer);
        clock->refresh();
        QVERIFY(settled());
        clock->refresh();
        QVERIFY(settled());
    };
    // Five rounds of two refreshes each: the first two rounds repeat one failure, which is logged
    // once; then a different failure, a success ("succeeded again") and the first failure again,
    // each logged once.
    refreshTwice(exitedWith(1));
    refreshTwice(exitedWith(1));
    refreshTwice(notFinished(QProcess::FailedToStart));
    refreshTwice(ok(OldStatus));
    refreshTwice(exitedWith(1));

    // Ten status commands ran, so the single log lines come from suppressed repeats, not from
    // skipped refreshes.
    QCOMPARE(m_runner.lines().count(QStringLiteral("timedatectl status")), 10);
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Clock] ")).filter(QStringLiteral("timedatectl status")),
        (QStringList { "[Clock] ERROR: Command failed 'timedatectl status' : exitCode=1 ",
            "[Clock] ERROR: Could not execute 'timedatectl status' : error=0 (failed to start)",
            "[Clock] Command succeeded again 'timedatectl status'",
            "[Clock] ERROR: Command failed 'timedatectl status' : exitCode=1 " }));
}

void TestClock::configRefresh_data()
{
    QTest::addColumn<CommandRunner::Result>("answer");
    QTest::addColumn<QString>("server");

    QTest::newRow("commented server, commented fallback") << ok(DebianConfig) << DebianFallback;
    // An NTP line wins over FallbackNTP, and its value is kept whole, blanks included.
    QTest::newRow("server line") << ok("[Time]\nNTP=ntp.example.com 10.0.0.1\nFallbackNTP=pool.ntp.org\n")
                                 << "ntp.example.com 10.0.0.1";
    QTest::newRow("no server at all") << ok("[Time]\n#NTP=\n") << "";
    // An unreadable file keeps the server read before, with no signal.
    QTest::newRow("unreadable file") << exitedWith(1) << DebianFallback;
    // The explicit size keeps the bytes after the NUL in the array; the expected empty server
    // shows that the clock stops reading at the NUL.
    QTest::newRow("output ends at a NUL byte") << ok(QByteArray("[Time]\n\0NTP=ntp.example.com\n", 27)) << "";
}

void TestClock::configRefresh()
{
    QFETCH(CommandRunner::Result, answer);
    QFETCH(QString, server);

    auto clock = makeClock();
    QVERIFY(clock);
    QSignalSpy spy(clock.get(), &Clock::ntpServerChanged);
    m_runner.answers.insert(QStringLiteral("cat"), answer);
    if (answer.exitCode != 0)
        QTest::ignoreMessage(
            QtCriticalMsg, qPrintable("[Clock] ERROR: Command failed 'cat " + m_configFile + "' : exitCode=1 "));
    clock->refresh();
    QVERIFY(settled());

    QCOMPARE(clock->ntpServer(), server);
    // A signal is expected only when the value differs from the fallback the clock already holds.
    QCOMPARE(spy.count(), server == DebianFallback ? 0 : 1);
}

void TestClock::setTimezone()
{
    auto clock = makeClock();
    QVERIFY(clock);
    QSignalSpy spy(clock.get(), &Clock::timezoneChanged);
    // Makes the system switch to Berlin as set-timezone starts, so the status read that follows
    // sees the new zone.
    m_runner.onCall = [this](const RecordingRunner::Call& call) {
        if (call.arguments.value(0) == QLatin1String("set-timezone"))
            m_runner.answers.insert(QStringLiteral("timedatectl status"), ok(OldStatus));
    };
    m_runner.answers.insert(QStringLiteral("timedatectl set-timezone"), ok());

    clock->setTimezone(QStringLiteral("Europe/Berlin"));
    QVERIFY(settled());
    // A zone change is followed by a status read only, not a config read.
    QCOMPARE(m_runner.lines(), (QStringList { "timedatectl set-timezone Europe/Berlin", "timedatectl status" }));
    // The zone goes to timedatectl as its own argument, not as part of a shell line.
    QCOMPARE(m_runner.calls.first().arguments, (QStringList { "set-timezone", "Europe/Berlin" }));
    QCOMPARE(clock->timezone(), QStringLiteral("Europe/Berlin"));
    QCOMPARE(spy.count(), 1);

    m_runner.calls.clear();
    // Asking for the zone the clock already shows starts nothing.
    clock->setTimezone(QStringLiteral("Europe/Berlin"));
    QVERIFY(m_runner.calls.isEmpty());
}

void TestClock::setTimezoneRejectedBySystem()
{
    auto clock = makeClock();
    QVERIFY(clock);
    QSignalSpy spy(clock.get(), &Clock::timezoneChanged);
    m_runner.answers.insert(QStringLiteral("timedatectl set-timezone"), exitedWith(1));

    QTest::ignoreMessage(QtCriticalMsg, "[Clock] ERROR: Command failed 'timedatectl set-timezone UTC' : exitCode=1 ");
    clock->setTimezone(QStringLiteral("UTC"));
    QVERIFY(settled());
    // A status read still follows the rejected change; it reports the old zone, so nothing changes
    // and nothing is announced.
    QCOMPARE(m_runner.lines(), (QStringList { "timedatectl set-timezone UTC", "timedatectl status" }));
    QCOMPARE(clock->timezone(), QStringLiteral("Europe/Sofia"));
    QCOMPARE(spy.count(), 0);
}

void TestClock::setTimezoneRefusesUnknownZone_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("logged");
    // The logged column shows the refused text as the log line must hold it: a line break appears
    // as the two characters \n.
    QTest::newRow("not a zone") << "Mars/Olympus_Mons"
                                << "Mars/Olympus_Mons";
    QTest::newRow("extra argument") << "UTC --adjust-system-clock"
                                    << "UTC --adjust-system-clock";
    // The empty entry is in the clock's own zone list and is still refused.
    QTest::newRow("empty entry of the list") << ""
                                             << "";
    QTest::newRow("line break") << "UTC\nset-ntp false"
                                << "UTC\\nset-ntp false";
}

void TestClock::setTimezoneRefusesUnknownZone()
{
    QFETCH(QString, zone);
    QFETCH(QString, logged);

    auto clock = makeClock();
    QVERIFY(clock);
    // Only the empty row is actually in the list, so the other rows are refused for not being
    // listed, and the empty row shows that being listed is not enough.
    QVERIFY(clock->timezones().contains(zone) == zone.isEmpty());
    QSignalSpy spy(clock.get(), &Clock::timezoneChanged);

    QTest::ignoreMessage(QtCriticalMsg,
        qPrintable(QStringLiteral("[Clock] ERROR: Refusing time zone '%1' : not a known time zone").arg(logged)));
    clock->setTimezone(zone);
    // Refused before any command starts.
    QVERIFY(m_runner.calls.isEmpty());
    QCOMPARE(clock->timezone(), QStringLiteral("Europe/Sofia"));
    QCOMPARE(spy.count(), 0);
}

void TestClock::setNtpEnabled()
{
    auto clock = makeClock();
    QVERIFY(clock);
    QSignalSpy spy(clock.get(), &Clock::ntpEnabledChanged);
    m_runner.answers.insert(QStringLiteral("timedatectl set-ntp"), ok());
    // Makes the system report the service inactive once set-ntp false has started.
    m_runner.onCall = [this](const RecordingRunner::Call& call) {
        if (call.arguments == QStringList { "set-ntp", "false" })
            m_runner.answers.insert(
                QStringLiteral("timedatectl status"), ok(currentStatus("Europe/Sofia", "yes", "inactive")));
    };

    // True matches the current state, so nothing runs.
    clock->setNtpEnabled(true);
    QVERIFY(m_runner.calls.isEmpty());

    clock->setNtpEnabled(false);
    QVERIFY(settled());
    QCOMPARE(m_runner.lines(), (QStringList { "timedatectl set-ntp false", "timedatectl status" }));
    QCOMPARE(clock->ntpEnabled(), false);
    QCOMPARE(spy.count(), 1);
}

void TestClock::ntpSync_data()
{
    QTest::addColumn<QByteArray>("service");
    QTest::addColumn<QStringList>("commands");
    // "%1" stands for the config path: _data runs before init sets m_configFile, so the test
    // function fills it in.
    QTest::newRow("already on") << QByteArray("active") << QStringList { "timedatectl status", "cat %1" };
    // When the service is off, set-ntp true runs and is read back, and then the sync's own refresh
    // reads the status and the config.
    QTest::newRow("off") << QByteArray(
        "inactive") << QStringList { "timedatectl set-ntp true", "timedatectl status", "timedatectl status", "cat %1" };
}

void TestClock::ntpSync()
{
    QFETCH(QByteArray, service);
    QFETCH(QStringList, commands);

    // Synced is "no" in both rows; only the service state decides which commands run.
    m_runner.answers.insert(QStringLiteral("timedatectl status"), ok(currentStatus("Europe/Sofia", "no", service)));
    m_runner.answers.insert(QStringLiteral("timedatectl set-ntp"), ok());
    auto clock = makeClock();
    QVERIFY(clock);

    clock->ntpSync();
    QVERIFY(settled());
    commands.last() = commands.last().arg(m_configFile);
    QCOMPARE(m_runner.lines(), commands);
}

void TestClock::setNtpServer_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("host name") << "ntp.example.com";
    QTest::newRow("several hosts") << "0.pool.ntp.org 1.pool.ntp.org";
    QTest::newRow("IPv4") << "192.168.10.1";
    QTest::newRow("IPv6") << "2001:db8::123";
    QTest::newRow("mixed") << "time-1.example.net 10.0.0.1 fe80::1";
    QTest::newRow("single label") << "ntpserver";
}

void TestClock::setNtpServer()
{
    QFETCH(QString, server);

    auto clock = makeClock();
    QVERIFY(clock);
    QSignalSpy spy(clock.get(), &Clock::ntpServerChanged);
    // "systemctl restart" answers by program and first argument; "/bin/sync" only by the program
    // key.
    for (const char* key : { "cp", "sed", "/bin/sync", "systemctl restart" })
        m_runner.answers.insert(QString::fromLatin1(key), ok());

    QString copyPath;
    QFile::Permissions copyPermissions;
    // The copy path is the third argument of the first cp, after -f and the source. Its
    // permissions are read as cp starts, while the file still exists. When systemctl starts, the
    // config read switches to the new server.
    m_runner.onCall = [&](const RecordingRunner::Call& call) {
        if (call.program == QLatin1String("cp") && copyPath.isEmpty()) {
            copyPath = call.arguments.value(2);
            copyPermissions = QFile::permissions(copyPath);
        }
        if (call.program == QLatin1String("systemctl"))
            m_runner.answers.insert(QStringLiteral("cat"), ok("[Time]\nNTP=" + server.toUtf8() + "\n"));
    };

    clock->setNtpServer(server);
    QVERIFY(settled());

    // Copy the config out, edit the copy, copy it back, sync, restart the time service, then read
    // the config back.
    QCOMPARE(m_runner.lines(),
        (QStringList { "cp -f " + m_configFile + ' ' + copyPath,
            "sed -i -E s/^#?NTP=.*/NTP=" + server + "/ " + copyPath, "cp -f " + copyPath + ' ' + m_configFile,
            "/bin/sync", "systemctl restart systemd-timesyncd", "cat " + m_configFile }));
    // sed gets exactly "-i", "-E", the expression and the path, so several hosts separated by
    // blanks stay one argument even though line() shows blanks.
    QCOMPARE(m_runner.calls.at(1).arguments.size(), 4);
    // The copy is a fresh, private file in the temporary directory, not a fixed shared name, and is gone afterwards.
    QVERIFY(copyPath != QLatin1String("/tmp/timesyncd.conf"));
    QCOMPARE(QFileInfo(copyPath).absolutePath(), QDir(QDir::tempPath()).absolutePath());
    // Owner read and write only.
    QCOMPARE(copyPermissions, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    QVERIFY(!QFile::exists(copyPath));

    QCOMPARE(clock->ntpServer(), server);
    QCOMPARE(spy.count(), 1);
}

void TestClock::setNtpServerRefusesUnsafeText_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("slash") << "pool.ntp.org/x";
    QTest::newRow("ampersand") << "pool.ntp.org&";
    // sed's e flag would run a command; the slash alone must already refuse it.
    QTest::newRow("editor command") << "x/e touch /tmp/owned/";
    QTest::newRow("backslash") << "pool\\.ntp.org";
    QTest::newRow("line break") << "pool.ntp.org\nFallbackNTP=evil.example";
    QTest::newRow("trailing line break") << "pool.ntp.org\n";
    // The following rows put the line break after a valid host or address, so the whole text must
    // match, not just its start.
    QTest::newRow("line break after a label") << "ntp\n.example.com 10.0.0.1\n";
    QTest::newRow("line break after an address") << "10.0.0.1\n";
    QTest::newRow("line break after an IPv6 address") << "2001:db8::1\n";
    QTest::newRow("shell") << "$(reboot)";
    QTest::newRow("semicolon") << "pool.ntp.org;reboot";
    QTest::newRow("two blanks") << "a.example  b.example";
    QTest::newRow("leading blank") << " a.example";
    QTest::newRow("trailing blank") << "a.example ";
    QTest::newRow("tab") << "a.example\tb.example";
    QTest::newRow("empty") << "";
    // Would reach sed as an option.
    QTest::newRow("option") << "-i";
    QTest::newRow("underscore") << "ntp_1.example";
    QTest::newRow("empty label") << "a..example";
    // 64 characters, one more than a host name label may have.
    QTest::newRow("label too long") << QString(64, QLatin1Char('a')) + ".example";
    QTest::newRow("octet too large") << "192.168.1.256";
    QTest::newRow("three octets") << "192.168.1";
    QTest::newRow("scoped IPv6") << "fe80::1%eth0";
    QTest::newRow("not IPv6") << "2001:db8:::1";
}

void TestClock::setNtpServerRefusesUnsafeText()
{
    QFETCH(QString, server);

    auto clock = makeClock();
    QVERIFY(clock);
    QSignalSpy spy(clock.get(), &Clock::ntpServerChanged);

    // The pattern allows no raw line break or tab between the quotes, so the refused text must be
    // logged with those characters escaped.
    QTest::ignoreMessage(QtCriticalMsg,
        QRegularExpression(QStringLiteral("^\\[Clock\\] ERROR: Refusing NTP server '[^\\n\\t]*' : expected host names "
                                          "or IP addresses separated by single spaces$")));
    clock->setNtpServer(server);

    // Refused at once, and said so: the server it keeps is announced again.
    QVERIFY(m_runner.calls.isEmpty());
    QCOMPARE(clock->ntpServer(), DebianFallback);
    QCOMPARE(spy.count(), 1);
}

void TestClock::setNtpServerStopsAtFirstFailure_data()
{
    QTest::addColumn<int>("failingStep");
    QTest::addColumn<CommandRunner::Result>("failure");
    // Indexes into the five commands of a change; 3, the sync, has no row because a failed sync
    // does not stop the change (see the next case).
    QTest::newRow("copy out") << 0 << exitedWith(1);
    QTest::newRow("edit") << 1 << exitedWith(4);
    QTest::newRow("copy back") << 2 << notFinished(QProcess::Timedout);
    QTest::newRow("restart") << 4 << exitedWith(5);
}

void TestClock::setNtpServerStopsAtFirstFailure()
{
    QFETCH(int, failingStep);
    QFETCH(CommandRunner::Result, failure);

    auto clock = makeClock();
    QVERIFY(clock);
    QSignalSpy spy(clock.get(), &Clock::ntpServerChanged);
    QString copyPath;
    int step = 0;
    // step counts every command except the config read, in order, and sets the answer to the
    // current call under its full line before the lookup.
    m_runner.onCall = [&](const RecordingRunner::Call& call) {
        if (call.program == QLatin1String("cp") && copyPath.isEmpty())
            copyPath = call.arguments.value(2);
        if (call.program != QLatin1String("cat"))
            m_runner.answers.insert(call.line(), step++ == failingStep ? failure : ok());
    };

    // Two messages are expected: the failure of the command itself, whose wording depends on the
    // row, and the summary that the server was not set.
    QTest::ignoreMessage(QtCriticalMsg,
        QRegularExpression(QStringLiteral("^\\[Clock\\] ERROR: (Could not execute|Command crashed|Command failed) ")));
    QTest::ignoreMessage(QtCriticalMsg, "[Clock] ERROR: NTP server not set : ntp.example.com");
    clock->setNtpServer(QStringLiteral("ntp.example.com"));
    QVERIFY(settled());

    const QStringList all { "cp -f " + m_configFile + ' ' + copyPath,
        "sed -i -E s/^#?NTP=.*/NTP=ntp.example.com/ " + copyPath, "cp -f " + copyPath + ' ' + m_configFile, "/bin/sync",
        "systemctl restart systemd-timesyncd" };
    // Every command up to and including the failing one, then a config read.
    QCOMPARE(m_runner.lines(), all.mid(0, failingStep + 1) + QStringList { "cat " + m_configFile });
    // The temporary copy is removed even when the change stops early.
    QVERIFY(!QFile::exists(copyPath));
    // The server stays, and the end of the change is announced.
    QCOMPARE(clock->ntpServer(), DebianFallback);
    QCOMPARE(spy.count(), 1);
}

void TestClock::setNtpServerRestartsAfterAFailedSync_data()
{
    QTest::addColumn<CommandRunner::Result>("sync");
    QTest::addColumn<QString>("error");
    QTest::newRow("slow") << notFinished(QProcess::Timedout) << "Could not execute '/bin/sync' : error=2 (timed out)";
    QTest::newRow("crashed") << crashed() << "Command crashed '/bin/sync'";
    QTest::newRow("failed") << exitedWith(1) << "Command failed '/bin/sync' : exitCode=1 ";
}

void TestClock::setNtpServerRestartsAfterAFailedSync()
{
    // Once copied back, the file holds the new server: the time service is restarted on it whatever the sync did,
    // and the change is not said to have failed.
    QFETCH(CommandRunner::Result, sync);
    QFETCH(QString, error);

    auto clock = makeClock();
    QVERIFY(clock);
    QSignalSpy spy(clock.get(), &Clock::ntpServerChanged);
    for (const char* key : { "cp", "sed", "systemctl restart" })
        m_runner.answers.insert(QString::fromLatin1(key), ok());
    m_runner.answers.insert(QStringLiteral("/bin/sync"), sync);
    // The config read switches to the new server as sync starts, since the file was copied back
    // before it.
    m_runner.onCall = [this](const RecordingRunner::Call& call) {
        if (call.program == QLatin1String("/bin/sync"))
            m_runner.answers.insert(QStringLiteral("cat"), ok("[Time]\nNTP=ntp.example.com\n"));
    };

    LogCapture log;
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("[Clock] ERROR: ") + error));
    clock->setNtpServer(QStringLiteral("ntp.example.com"));
    QVERIFY(settled());

    // mid(3) skips the copy out, the edit and the copy back.
    QCOMPARE(m_runner.lines().mid(3),
        (QStringList { "/bin/sync", "systemctl restart systemd-timesyncd", "cat " + m_configFile }));
    // The sync error is the only critical message: no "not set" summary follows.
    QCOMPARE(log.texts(QtCriticalMsg), QStringList { QStringLiteral("[Clock] ERROR: ") + error });
    QCOMPARE(clock->ntpServer(), QStringLiteral("ntp.example.com"));
    QCOMPARE(spy.count(), 1);
}

void TestClock::setNtpServerToCurrentValueRunsNothing()
{
    auto clock = makeClock();
    QVERIFY(clock);
    QSignalSpy spy(clock.get(), &Clock::ntpServerChanged);
    // Compared with the current value, so nothing runs and nothing is announced.
    clock->setNtpServer(DebianFallback);
    QVERIFY(m_runner.calls.isEmpty());
    QCOMPARE(spy.count(), 0);
}

void TestClock::periodicRefresh()
{
    // 20 ms, so several refreshes pass within the waits below.
    m_options.refreshIntervalMsec = 20;
    auto clock = makeClock();
    QVERIFY(clock);
    QSignalSpy spy(clock.get(), &Clock::timezoneChanged);

    m_runner.answers.insert(QStringLiteral("timedatectl status"), ok(OldStatus));
    QTRY_COMPARE_WITH_TIMEOUT(clock->timezone(), QStringLiteral("Europe/Berlin"), 20000);
    QCOMPARE(spy.count(), 1);
    // At least three config reads show that the refresh repeats, not only that it ran once.
    QTRY_VERIFY_WITH_TIMEOUT(m_runner.lines().count(QStringLiteral("cat ") + m_configFile) >= 3, 20000);

    // Switched off: no further commands once the refresh under way has ended. A timer started after it with a few of
    // its intervals ends after the clock's timer, had it gone on, would have fired again.
    clock->setRefreshInterval(0);
    QCOMPARE(clock->refreshInterval(), 0);
    // Waits for the refresh under way before the calls are cleared.
    QVERIFY(settled());
    m_runner.calls.clear();
    QTimer later;
    later.setSingleShot(true);
    QSignalSpy laterEnded(&later, &QTimer::timeout);
    later.start(5 * m_options.refreshIntervalMsec);
    QVERIFY(laterEnded.wait(WaitUntilDefaultMs));
    QVERIFY(m_runner.calls.isEmpty());

    // Seconds both ways, and a refresh at once.
    clock->setRefreshInterval(30);
    QCOMPARE(clock->refreshInterval(), 30);
    QVERIFY(settled());
    // Setting a non-zero interval starts one refresh right away.
    QCOMPARE(m_runner.lines(), (QStringList { "timedatectl status", "cat " + m_configFile }));
}

void TestClock::refreshDoesNotWaitForItsCommands()
{
    auto clock = makeClock();
    QVERIFY(clock);
    // From here every command waits for releaseNext.
    m_runner.holdStarted = true;
    m_runner.answers.insert(QStringLiteral("timedatectl status"), ok(OldStatus));
    m_runner.answers.insert(QStringLiteral("cat"), ok("[Time]\nNTP=ntp.example.org\n"));

    clock->refresh();
    // refresh() returns with only the status read started and the old values still shown.
    QCOMPARE(m_runner.lines(), QStringList { "timedatectl status" });
    QCOMPARE(clock->timezone(), QStringLiteral("Europe/Sofia"));
    // Asked again while it runs: nothing starts beside it, one more refresh follows it; asked once more while that
    // one waits, nothing is added.
    clock->refresh();
    clock->refresh();
    // The two refreshes asked while the first runs start nothing yet.
    QCOMPARE(m_runner.held.size(), 1);

    // The status answer is applied inside releaseNext, and the config read then starts.
    m_runner.releaseNext();
    QCOMPARE(clock->timezone(), QStringLiteral("Europe/Berlin"));
    QCOMPARE(m_runner.lines(), (QStringList { "timedatectl status", "cat " + m_configFile }));
    // Ending the first refresh starts the single queued one.
    m_runner.releaseNext();
    QCOMPARE(clock->ntpServer(), QStringLiteral("ntp.example.org"));
    QCOMPARE(m_runner.lines(), (QStringList { "timedatectl status", "cat " + m_configFile, "timedatectl status" }));
    m_runner.releaseNext();
    m_runner.releaseNext();
    QVERIFY(m_runner.held.isEmpty());
    // Four commands, two refreshes: the third request was merged into the queued one.
    QCOMPARE(m_runner.lines().size(), 4);
}

void TestClock::settersDoNotWaitForTheirCommands()
{
    // Each setter returns with its first command started; the next one starts only when the one before has ended
    // well, and the property follows once the system has been read back.
    auto clock = makeClock();
    QVERIFY(clock);
    m_runner.holdStarted = true;
    // Answers for the server change's steps and the zone change.
    for (const char* key : { "cp", "sed", "/bin/sync", "systemctl restart", "timedatectl set-timezone" })
        m_runner.answers.insert(QString::fromLatin1(key), ok());
    m_runner.onCall = [this](const RecordingRunner::Call& call) {
        if (call.program == QLatin1String("systemctl"))
            m_runner.answers.insert(QStringLiteral("cat"), ok("[Time]\nNTP=ntp.example.com\n"));
        if (call.arguments.value(0) == QLatin1String("set-timezone"))
            m_runner.answers.insert(QStringLiteral("timedatectl status"), ok(OldStatus));
    };
    QSignalSpy serverSpy(clock.get(), &Clock::ntpServerChanged);
    QSignalSpy zoneSpy(clock.get(), &Clock::timezoneChanged);

    clock->setNtpServer(QStringLiteral("ntp.example.com"));
    clock->setTimezone(QStringLiteral("Europe/Berlin"));
    // Both setters have returned, but only the server change's first copy has started; the zone
    // change waits behind it.
    QCOMPARE(m_runner.calls.size(), 1);
    QCOMPARE(m_runner.calls.first().program, QStringLiteral("cp"));
    // Each release ends one step and starts the next, so one command is always held, and the
    // server stays unchanged until the config has been read back.
    for (const char* next : { "sed", "cp", "/bin/sync", "systemctl", "cat" }) {
        QCOMPARE(clock->ntpServer(), DebianFallback);
        m_runner.releaseNext();
        QCOMPARE(m_runner.calls.last().program, QString::fromLatin1(next));
        QCOMPARE(m_runner.held.size(), 1);
    }
    QCOMPARE(serverSpy.count(), 0);
    m_runner.releaseNext();
    QCOMPARE(clock->ntpServer(), QStringLiteral("ntp.example.com"));
    QCOMPARE(serverSpy.count(), 1);

    // The zone asked meanwhile waited for the server's change to end.
    QCOMPARE(m_runner.lines().last(), QStringLiteral("timedatectl set-timezone Europe/Berlin"));
    QCOMPARE(clock->timezone(), QStringLiteral("Europe/Sofia"));
    // Ending set-timezone starts its status read; the zone changes only once that read ends.
    m_runner.releaseNext();
    QCOMPARE(m_runner.lines().last(), QStringLiteral("timedatectl status"));
    QCOMPARE(zoneSpy.count(), 0);
    m_runner.releaseNext();
    QCOMPARE(clock->timezone(), QStringLiteral("Europe/Berlin"));
    QCOMPARE(zoneSpy.count(), 1);
    QVERIFY(m_runner.held.isEmpty());
}

void TestClock::changesRunInTheOrderAsked_data()
{
    QTest::addColumn<QString>("asked"); // each change, ';'-separated
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<bool>("enabled"); // NTP at the end

    // Each change is weighed against what the changes before it left, not against what the clock showed when it
    // was asked: switched off and on again quickly, NTP ends on.
    QTest::newRow("off, on again") << "ntp false;ntp true"
                                   << QStringList { "timedatectl set-ntp false", "timedatectl status",
                                          "timedatectl set-ntp true", "timedatectl status" }
                                   << true;
    // Already on, so both requests are dropped and nothing runs.
    QTest::newRow("on twice") << "ntp true;ntp true" << QStringList {} << true;
    // The second off is weighed against the state the first leaves, so it adds nothing.
    QTest::newRow("off twice") << "ntp false;ntp false"
                               << QStringList { "timedatectl set-ntp false", "timedatectl status" } << false;
    QTest::newRow("zone and back") << "zone UTC;zone Europe/Sofia"
                                   << QStringList { "timedatectl set-timezone UTC", "timedatectl status",
                                          "timedatectl set-timezone Europe/Sofia", "timedatectl status" }
                                   << true;
    // The refresh waits for the zone change, and the NTP change waits for the refresh.
    QTest::newRow("refresh between") << "zone UTC;refresh;ntp false"
                                     << QStringList { "timedatectl set-timezone UTC", "timedatectl status",
                                            "timedatectl status", "cat %1", "timedatectl set-ntp false",
                                            "timedatectl status" }
                                     << false;
}

void TestClock::changesRunInTheOrderAsked()
{
    QFETCH(QString, asked);
    QFETCH(QStringList, commands);
    QFETCH(bool, enabled);

    auto clock = makeClock();
    QVERIFY(clock);
    // The system as the commands leave it.
    QByteArray zone = "Europe/Sofia";
    QByteArray service = "active";
    m_runner.answers.insert(QStringLiteral("timedatectl set-ntp"), ok());
    m_runner.answers.insert(QStringLiteral("timedatectl set-timezone"), ok());
    // Models the system: each set command changes the zone or service as it starts, and the status
    // answer is rebuilt on every call, so any later read sees the latest state.
    m_runner.onCall = [&](const RecordingRunner::Call& call) {
        if (call.arguments.value(0) == QLatin1String("set-ntp"))
            service = call.arguments.value(1) == QLatin1String("true") ? "active" : "inactive";
        if (call.arguments.value(0) == QLatin1String("set-timezone"))
            zone = call.arguments.value(1).toUtf8();
        m_runner.answers.insert(QStringLiteral("timedatectl status"), ok(currentStatus(zone, "yes", service)));
    };

    // All changes are asked without running the event loop between them, so every one after the
    // first is queued while the first runs.
    for (const QString& change : asked.split(QLatin1Char(';'))) {
        const QStringList words = change.split(QLatin1Char(' '));
        if (words.first() == QLatin1String("ntp"))
            clock->setNtpEnabled(words.value(1) == QLatin1String("true"));
        else if (words.first() == QLatin1String("zone"))
            clock->setTimezone(words.value(1));
        else
            clock->refresh();
    }
    QVERIFY(settled());

    for (QString& command : commands)
        command = command.arg(m_configFile);
    QCOMPARE(m_runner.lines(), commands);
    QCOMPARE(clock->ntpEnabled(), enabled);
    // zone holds the last zone set, or Sofia when none was.
    QCOMPARE(clock->timezone(), QString::fromUtf8(zone));
}

void TestClock::commandsRunWhileTheEventLoopGoesOn()
{
    // The real runner and a stand-in for timedatectl first on PATH, whose zone change ends only once the test has
    // let it: the test does so from the event loop, after the setter has returned. A setter that waited for its
    // command would see it overrun its limit, and the zone would stay.
    QTemporaryDir tools;
    QVERIFY(tools.isValid());
    const QString gate = tools.filePath(QStringLiteral("gate"));
    const QString zoneFile = tools.filePath(QStringLiteral("zone"));
    QFile script(tools.filePath(QStringLiteral("timedatectl")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The script reads the zone file, or Sofia when there is none. list-timezones prints two
    // zones, status prints a Time zone line, set-timezone waits for the gate file before writing
    // the zone, and anything else exits 1. QString::arg fills only %1 and %2, so the shell's %s is
    // left as it is.
    script.write(QStringLiteral("#!/bin/sh\n"
                                "zone=$(cat '%2' 2>/dev/null || echo Europe/Sofia)\n"
                                "case $1 in\n"
                                "--no-pager) printf 'Europe/Sofia\\nUTC\\n' ;;\n"
                                "status) printf '                Time zone: %s (UTC, +0000)\\n' \"$zone\" ;;\n"
                                "set-timezone)\n"
                                "    while [ ! -e '%1' ]; do sleep 0.01; done\n"
                                "    printf '%s' \"$2\" > '%2' ;;\n"
                                "*) exit 1 ;;\n"
                                "esac\n")
                     .arg(gate, zoneFile)
                     .toUtf8());
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray path = qgetenv("PATH");
    // Put first, so this script is found before the system's timedatectl.
    qputenv("PATH", QFile::encodeName(tools.path()) + ':' + path);
    // Restores PATH on every way out of the case, including an early return from a failed check.
    struct RestorePath
    {
        QByteArray path;
        ~RestorePath() { qputenv("PATH", path); }
    } restore { path };
    // The real runner really runs cat, so the config must exist on disk.
    QFile config(m_configFile);
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(DebianConfig);
    config.close();

    manager::ProcessRunner runner;
    // Long enough that no command here overruns it, however busy the machine.
    m_options.commandTimeoutMsec = WaitUntilDefaultMs;
    Clock clock(runner, m_options);
    // The constructor's commands now run as real processes; QTRY keeps the event loop running
    // until their results arrive.
    QTRY_COMPARE_WITH_TIMEOUT(clock.timezone(), QStringLiteral("Europe/Sofia"), WaitUntilDefaultMs);
    QTRY_COMPARE_WITH_TIMEOUT(clock.ntpServer(), DebianFallback, WaitUntilDefaultMs);

    // Returns while the script still waits for the gate, so the old zone is still shown.
    clock.setTimezone(QStringLiteral("UTC"));
    QCOMPARE(clock.timezone(), QStringLiteral("Europe/Sofia"));
    bool letGo = false;
    // The gate is created from a zero timer, which fires only once QTRY runs the event loop, after
    // the setter has returned.
    QTimer::singleShot(0, &clock, [&] {
        QFile file(gate);
        letGo = file.open(QIODevice::WriteOnly);
    });
    QTRY_COMPARE_WITH_TIMEOUT(clock.timezone(), QStringLiteral("UTC"), WaitUntilDefaultMs);
    QVERIFY(letGo);
}

// Runs the test object under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestClock)
#include "tst_clock.moc"

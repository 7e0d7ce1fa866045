#include "app/CommandLine.h"

#include "support/LogCapture.h"
#include "support/ProgramRun.h"
#include "support/WaitUntil.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <algorithm>

// The program's command line: the parser's table (what each option overrides and logs, what it refuses), and the
// built program in a child process for help, version and the command lines it refuses before it builds anything.

namespace {

const QString Program = QStringLiteral(LANE_PROGRAM);

struct Run
{
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// The platform as QT_QPA_PLATFORM names it: "minimal" needs no display; "xcb", and no platform at all (the X11 one by
// default), are run without a display to reach, as on a desk or a service without one.
Run runProgram(
    const QStringList& arguments, const QString& directory, const QString& platform = QStringLiteral("minimal"))
{
    QProcess process;
    process.setWorkingDirectory(directory);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Not offscreen: Qt's offscreen platform leaves its screen behind at exit, which the leak checker reports.
    if (platform.isEmpty())
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    else
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (platform != QLatin1String("minimal")) {
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    }
    process.setProcessEnvironment(environment);
    process.start(Program, arguments);
    Run run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void helpText();
    void toolkitOptions_data();
    void toolkitOptions();
    void program_data();
    void program();
    void unreadableConfigurationRefused();
    void invalidLogLevelStartsAtTheFilesLevel();

private:
};

void TestCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<QVariantMap>("overrides");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("error");

    const int run = CommandLine::Run;
    const QVariantMap none;
    QTest::newRow("no options") << QStringList {} << run << none << QStringList {} << QString();
    QTest::newRow("-h with -V: the help")
        << QStringList { "-h", "-V" } << int(CommandLine::Help) << none << QStringList {} << QString();
    QTest::newRow("--version") << QStringList { "--version", "-P", "x" } << int(CommandLine::Version) << none
                               << QStringList {} << QString();
    QTest::newRow("--verbose=3") << QStringList { "--verbose=3" } << run << QVariantMap { { "log/level", 3 } }
                                 << QStringList { "Setting Log level : 3" } << QString();
    QTest::newRow("-v 3") << QStringList { "-v", "3" } << run << QVariantMap { { "log/level", 3 } }
                          << QStringList { "Setting Log level : 3" } << QString();
    QTest::newRow("-v 0, the lowest") << QStringList { "-v", "0" } << run << QVariantMap { { "log/level", 0 } }
                                      << QStringList { "Setting Log level : 0" } << QString();
    QTest::newRow("-v 4, the highest") << QStringList { "-v", "4" } << run << QVariantMap { { "log/level", 4 } }
                                       << QStringList { "Setting Log level : 4" } << QString();
    // A level that is none sets nothing: the file's level stands, with a warning in the option's place.
    QTest::newRow("-v abc") << QStringList { "-e", "-v", "abc" } << run << QVariantMap { { "log/stderr", true } }
                            << QStringList { "WARN: Invalid log level ignored : abc (0 to 4)",
                                   "Log to stderr overridden from user to true" }
                            << QString();
    QTest::newRow("-v 5") << QStringList { "-v", "5" } << run << none
                          << QStringList { "WARN: Invalid log level ignored : 5 (0 to 4)" } << QString();
    QTest::newRow("--verbose=-1") << QStringList { "--verbose=-1" } << run << none
                                  << QStringList { "WARN: Invalid log level ignored : -1 (0 to 4)" } << QString();
    QTest::newRow("-v with an empty value")
        << QStringList { "-v", "" } << run << none << QStringList { "WARN: Invalid log level ignored :  (0 to 4)" }
        << QString();
    // Nothing is logged before a refusal, the warning neither.
    QTest::newRow("-v debug beside a bad port") << QStringList { "-v", "debug", "-P", "x" } << int(CommandLine::Error)
                                                << none << QStringList {} << QStringLiteral("Invalid MQTT port : x");
    QTest::newRow("-e -c") << QStringList { "-e", "-c" } << run
                           << QVariantMap { { "log/stderr", true }, { "log/color", true } }
                           << QStringList { "Log to stderr overridden from user to true",
                                  "Log with color overridden from user to true" }
                           << QString();
    QTest::newRow("broker settings together")
        << QStringList { "-p", "pw", "-u", "0042", "-P", "1884", "--host", "broker.lan" } << run
        << QVariantMap { { "mqtt/host", "broker.lan" }, { "mqtt/port", 1884 }, { "mqtt/username", "0042" },
               { "mqtt/password", "pw" } }
        << QStringList { "Setting MQTT Host : broker.lan", "Setting MQTT Port : 1884", "Setting MQTT User : 0042" }
        << QString();
    QTest::newRow("-f with every option's order")
        << QStringList { "-f", "lane.conf", "-v", "1", "-e" } << run
        << QVariantMap { { "config", "lane.conf" }, { "log/level", 1 }, { "log/stderr", true } }
        << QStringList { "Setting Log level : 1", "Log to stderr overridden from user to true",
               "Using configuration file : lane.conf" }
        << QString();
    // A file that is not there yet is made with every default; one in a folder that is not there is a mistyped path.
    QTest::newRow("-f of a new file in the working folder")
        << QStringList { "-f", "new.conf" } << run << QVariantMap { { "config", "new.conf" } }
        << QStringList { "Using configuration file : new.conf" } << QString();
    QTest::newRow("-f in a folder that does not exist")
        << QStringList { "-e", "-f", "/nonexistent-lane/gui.conf" } << int(CommandLine::Error) << none << QStringList {}
        << QStringLiteral("Folder of the configuration file does not exist : /nonexistent-lane");
    QTest::newRow("-f of a folder") << QStringList { "-f", "/tmp" } << int(CommandLine::Error) << none << QStringList {}
                                    << QStringLiteral("Not a configuration file : /tmp");
    QTest::newRow("-f empty") << QStringList { "-f", "" } << int(CommandLine::Error) << none << QStringList {}
                              << QStringLiteral("Not a configuration file : ");
    QTest::newRow("unknown option") << QStringList { "--bogus" } << int(CommandLine::Error) << none << QStringList {}
                                    << QStringLiteral("Unknown option 'bogus'.");
    QTest::newRow("missing value") << QStringList { "-H" } << int(CommandLine::Error) << none << QStringList {}
                                   << QStringLiteral("Missing value after '-H'.");
    QTest::newRow("a port that is no number") << QStringList { "-H", "h", "--port", "18x3" } << int(CommandLine::Error)
                                              << none << QStringList {} << QStringLiteral("Invalid MQTT port : 18x3");
    QTest::newRow("port 0") << QStringList { "-P", "0" } << int(CommandLine::Error) << none << QStringList {}
                            << QStringLiteral("Invalid MQTT port : 0");
    QTest::newRow("port beyond 65535") << QStringList { "-P", "65536" } << int(CommandLine::Error) << none
                                       << QStringList {} << QStringLiteral("Invalid MQTT port : 65536");
}

void TestCommandLine::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(QVariantMap, overrides);
    QFETCH(QStringList, lines);
    QFETCH(QString, error);

    LogCapture log;
    CommandLine commandLine;
    const CommandLine::Result result = commandLine.parse(QStringList { "prax-terminal-ui" } + arguments);
    QCOMPARE(int(result.action), action);
    QCOMPARE(result.overrides, overrides);
    // Typed as given: a user name of digits stays text, the port is a number.
    for (auto it = overrides.cbegin(); it != overrides.cend(); ++it)
        QCOMPARE(result.overrides.value(it.key()).userType(), it.value().userType());
    QStringList texts;
    for (const LogCapture::Line& line : log.lines())
        texts.append(line.text);
    QCOMPARE(texts, lines);
    QCOMPARE(result.error, error);
}

void TestCommandLine::helpText()
{
    CommandLine commandLine;
    const QString help = commandLine.helpText();
    for (const char* line : { "-h, --help", "Print help and exit", "-V, --version", "-v, --verbose <level>",
             "Set log level: 0=err, 1=warn, 2=info(dfl), 3=dbg", "-e, --stderr", "-c, --color",
             "-f, --config <filename>", "-H, --host <hostname>", "Set mqtt broker url", "-P, --port <port>",
             "-u, --username <username>", "-p, --password <password>", "Set mqtt password" })
        QVERIFY2(help.contains(QLatin1String(line)), line);
}

void TestCommandLine::toolkitOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("kept");

    QTest::newRow("none") << QStringList { "-f", "lane.conf" } << QStringList { "-f", "lane.conf" };
    QTest::newRow("with values, one dash or two") << QStringList { "-platform", "xcb", "-v", "3", "--display", ":0",
        "-qwindowtitle", "Lane" } << QStringList { "-v", "3" };
    QTest::newRow("flags and the debugger")
        << QStringList { "-reverse", "-e", "-qmljsdebugger=port:3768", "-nograb" } << QStringList { "-e" };
    // As the GUI application takes them: it knows nothing of the value that "-f" wants.
    QTest::newRow("one of ours left without its value") << QStringList { "-f", "-reverse" } << QStringList { "-f" };
    QTest::newRow("last, without its value") << QStringList { "-c", "-session" } << QStringList { "-c" };
    QTest::newRow("ours and unknown ones stay") << QStringList { "--bogus", "-platformx", "-P", "1883" }
                                                << QStringList { "--bogus", "-platformx", "-P", "1883" };
}

void TestCommandLine::toolkitOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, kept);

    QCOMPARE(CommandLine::withoutToolkitOptions(QStringList { "prax-terminal-ui" } + arguments),
        QStringList { "prax-terminal-ui" } + kept);
}

void TestCommandLine::program_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<QString>("platform"); // QT_QPA_PLATFORM; all but "minimal" without a display to reach

    const QByteArray version("prax-terminal-ui 0.0.13-8-z98i6riv\n");
    // Every outcome of the command line, where a display can be reached and where none can, on the X11 platform
    // named or taken by default: a refusal never gets as far as the display.
    for (const QString& platform : { QStringLiteral("minimal"), QStringLiteral("xcb"), QString() }) {
        const QByteArray where = platform.isEmpty() ? QByteArray("no platform named") : platform.toUtf8();
        const auto row = [&where](const char* name) -> QTestData& {
            return QTest::newRow(QByteArray(where + ", " + name).constData());
        };
        row("-h -V: help only") << QStringList { "-h", "-V" } << 0 << QByteArray("Print help and exit") << QByteArray()
                                << platform;
        row("--version") << QStringList { "--version" } << 0 << version << QByteArray() << platform;
        row("unknown option") << QStringList { "--frobnicate" } << 1 << QByteArray()
                              << QByteArray("ERROR: Unknown option 'frobnicate'.") << platform;
        row("missing value") << QStringList { "-f" } << 1 << QByteArray()
                             << QByteArray("ERROR: Missing value after '-f'.") << platform;
        row("bad port") << QStringList { "-H", "127.0.0.1", "-P", "mqtt" } << 1 << QByteArray()
                        << QByteArray("ERROR: Invalid MQTT port : mqtt") << platform;
        // Relative to the working folder: the folder is not made, and no file with it.
        row("configuration in a folder that does not exist")
            << QStringList { "-f", "lane/gui.conf" } << 1 << QByteArray()
            << QByteArray("ERROR: Folder of the configuration file does not exist : lane") << platform;
        // The GUI application's own options are its own, not refused as unknown.
        row("-V beside the toolkit's options")
            << QStringList { "-platform", "minimal", "-reverse", "-V" } << 0 << version << QByteArray() << platform;
        row("unknown beside the toolkit's options")
            << QStringList { "--platform", "minimal", "-x" } << 1 << QByteArray()
            << QByteArray("ERROR: Unknown option 'x'.") << platform;
    }
}

void TestCommandLine::program()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(QString, platform);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Run run = runProgram(arguments, dir.path(), platform);
    QVERIFY2(run.status == status, run.err.constData());
    if ((arguments.contains("-V") || arguments.contains("--version")) && !arguments.contains("-h"))
        QCOMPARE(run.out, out);
    else
        QVERIFY2(run.out.contains(out), run.out.constData());
    if (arguments.contains("-h"))
        QVERIFY2(!run.out.contains("0.0.13-8-z98i6riv"), run.out.constData());
    QVERIFY2(run.err.contains(err), run.err.constData());
    // The toolkit takes its scaling attribute before the GUI application exists, and says so when it comes late.
    QVERIFY2(!run.err.contains("AA_EnableHighDpiScaling"), run.err.constData());
    // Nothing is built: not even the configuration file.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("gui.conf"))));
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void TestCommandLine::unreadableConfigurationRefused()
{
    // A pipe in place of the configuration file would hold the start for good; a lane does not start without it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("gui.conf"))).constData(), 0600), 0);
    const Run run = runProgram({}, dir.path());
    QVERIFY2(run.status == 1, run.err.constData());
    QVERIFY2(
        run.err.contains("ERROR: Configuration file not read : gui.conf : not a regular file"), run.err.constData());
}

void TestCommandLine::invalidLogLevelStartsAtTheFilesLevel()
{
    // A stray "-v debug" in a unit: the lane starts, at the level of its file (debug here, which the colours show).
    ProgramRun run(Program);
    QVariantMap values = ProgramRun::standaloneValues();
    values.insert(QStringLiteral("log/level"), 3);
    QVERIFY(run.prepare(values));
    QVERIFY(run.start({ QStringLiteral("-v"), QStringLiteral("debug"), QStringLiteral("-c") }));
    const QByteArray debugLine = "\033[35m[SqlDatabase] ";
    QVERIFY2(waitUntil([&run, &debugLine] { return !run.isRunning() || run.output().contains(debugLine); }, 60000),
        run.output().right(2000).constData());
    QVERIFY2(run.isRunning(), run.output().right(2000).constData());
    QVERIFY2(run.errors().contains("WARN: Invalid log level ignored : debug (0 to 4)\n"), run.errors().constData());
    QVERIFY(run.kill());
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"

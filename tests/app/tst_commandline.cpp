#include "app/CommandLine.h"

#include "support/LogCapture.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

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

// Without a display the program is on the X11 platform with no display to reach, as on a desk without one.
Run runProgram(const QStringList& arguments, const QString& directory, bool leakCheck = true, bool display = true)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Not offscreen: Qt's offscreen platform leaves its screen behind at exit, which the leak checker reports.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), display ? QStringLiteral("minimal") : QStringLiteral("xcb"));
    if (!display) {
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    }
    if (!leakCheck)
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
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
    void program_data();
    void program();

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
    QTest::newRow("-v x: nothing") << QStringList { "-v", "x" } << run << none << QStringList {} << QString();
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

void TestCommandLine::program_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<bool>("display"); // whether a display can be reached

    QTest::newRow("-h -V: help only") << QStringList { "-h", "-V" } << 0 << QByteArray("Print help and exit")
                                      << QByteArray() << true;
    QTest::newRow("-V") << QStringList { "-V" } << 0 << QByteArray("prax-terminal-ui 0.0.13-8-z98i6riv\n")
                        << QByteArray() << true;
    QTest::newRow("--help, no display") << QStringList { "--help" } << 0 << QByteArray("Print help and exit")
                                        << QByteArray() << false;
    QTest::newRow("--version, no display")
        << QStringList { "--version" } << 0 << QByteArray("prax-terminal-ui 0.0.13-8-z98i6riv\n") << QByteArray()
        << false;
    QTest::newRow("unknown option") << QStringList { "--frobnicate" } << 1 << QByteArray()
                                    << QByteArray("ERROR: Unknown option 'frobnicate'.") << true;
    QTest::newRow("bad port") << QStringList { "-H", "127.0.0.1", "-P", "mqtt" } << 1 << QByteArray()
                              << QByteArray("ERROR: Invalid MQTT port : mqtt") << true;
}

void TestCommandLine::program()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(bool, display);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Run run = runProgram(arguments, dir.path(), true, display);
    QCOMPARE(run.status, status);
    if (arguments == QStringList { "-V" } || arguments == QStringList { "--version" })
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

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"

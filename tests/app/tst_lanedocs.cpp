#include "app/CommandLine.h"
#include "common/HttpClient.h"
#include "support/HttpTestServer.h"
#include "support/ProgramRun.h"
#include "support/WaitUntil.h"
#include "tools/SimPki.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonValue>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

// The lane guide and the configuration reference in docs/, the README and the example unit, read as a technician
// reads them, against the program: every text they quote as the program's (a screen's text, a log line, a refusal) is
// one of the program's own texts; the unit holds what the guide says of it, and the program takes the unit's command
// line; a start without the board vendor's library logs as many ERROR lines of the board as the guide and the README
// say; and the guide's certificate example makes files with which the back office's client and a back office that
// asks for a client certificate work.

namespace {

const QString Source = QStringLiteral(LANE_SOURCE_DIR);
const QString Program = QStringLiteral(LANE_PROGRAM);
// The program under the sanitizers on a loaded machine: its lane may take a while to come up.
constexpr int StartMs = 60000;

QString readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The documents' prose: code blocks (indented by four) left out, and each paragraph on one line with single blanks, so
// that a quoted text wrapped over two lines reads as written. Table rows stay lines of their own.
QString prose(const QString& markdown)
{
    QStringList lines;
    for (const QString& line : markdown.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("    ")))
            continue;
        lines.append(line);
    }
    QString text = lines.join(QLatin1Char('\n'));
    text.replace(QRegularExpression(QStringLiteral("\\n(?!\\n|\\||#|- |$)")), QStringLiteral(" "));
    text.replace(QRegularExpression(QStringLiteral("[ ]{2,}")), QStringLiteral(" "));
    return text;
}

// The texts a document quotes as the program's: those in double quotes outside code spans, and the log lines in code
// spans (those that start with a component's "[Name] ", "ERROR: " or "WARN: ").
QStringList quotedTexts(const QString& markdown)
{
    QStringList texts;
    QString text = prose(markdown);
    static const QRegularExpression span(QStringLiteral("`([^`\\n]*)`"));
    static const QRegularExpression logLine(QStringLiteral("^(\\[[A-Z][A-Za-z:]*\\] |ERROR: |WARN: )"));
    for (auto it = span.globalMatch(text); it.hasNext();) {
        const QString code = it.next().captured(1);
        if (logLine.match(code).hasMatch())
            texts.append(code);
    }
    text.replace(span, QStringLiteral("code"));
    static const QRegularExpression quoted(QStringLiteral("\"([^\"\\n]+)\""));
    for (auto it = quoted.globalMatch(text); it.hasNext();)
        texts.append(it.next().captured(1));
    texts.removeDuplicates();
    return texts;
}

// The string literals of the program's sources (C++ and QML), unescaped as far as documents quote them.
QStringList programLiterals()
{
    QStringList literals;
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\\n]|\\.)*)")re"));
    for (const char* folder : { "app", "backend", "cards", "common", "lane", "system", "terminal", "qml" }) {
        QDirIterator files(Source + QLatin1Char('/') + QLatin1String(folder),
            { QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.qml"), QStringLiteral("*.js") },
            QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString code = readText(files.next());
            for (auto it = literal.globalMatch(code); it.hasNext();) {
                QString text = it.next().captured(1);
                text.replace(QLatin1String("\\\""), QLatin1String("\""));
                text.replace(QLatin1String("\\\\"), QLatin1String("\\"));
                literals.append(text);
            }
        }
    }
    return literals;
}

bool inLiteral(const QStringList& literals, const QString& piece, bool atStart)
{
    for (const QString& literal : literals) {
        const int at = literal.indexOf(piece);
        if (at == 0 || (at > 0 && !atStart))
            return true;
    }
    return false;
}

// Why a quoted text is not the program's; empty when it is. "<...>" stands for what the program fills in; each fixed
// piece between such places must be in one literal. A component's "[Name] " is its own literal, as is an "ERROR: " or
// "WARN: " put in front of a text that a literal begins with.
QString notTheProgramsText(const QString& quoted, const QStringList& literals)
{
    static const QRegularExpression placeholder(QStringLiteral("<[^>]*>"));
    static const QRegularExpression component(QStringLiteral("^(\\[[A-Za-z:]+\\]) "));
    static const QRegularExpression marker(QStringLiteral("^(ERROR|WARN): "));
    QString text = quoted;
    const QRegularExpressionMatch prefix = component.match(text);
    if (prefix.hasMatch()) {
        if (!inLiteral(literals, prefix.captured(1) + QLatin1Char(' '), true))
            return QStringLiteral("no component %1").arg(prefix.captured(1));
        text = text.mid(prefix.capturedLength());
    }
    const QStringList pieces = text.split(placeholder);
    for (int i = 0; i < pieces.size(); ++i) {
        const QString piece = pieces.at(i).trimmed();
        if (piece.size() < 3 || inLiteral(literals, piece, false))
            continue;
        const QRegularExpressionMatch marked = marker.match(piece);
        if (i == 0 && marked.hasMatch() && inLiteral(literals, piece.mid(marked.capturedLength()), true))
            continue;
        return QStringLiteral("\"%1\" is in no text of the program").arg(piece);
    }
    return {};
}

// A number as the documents write it in words.
int numberWord(const QString& word)
{
    static const QStringList words { "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
        "ten" };
    return words.indexOf(word.toLower());
}

// The number of ERROR lines a document says the board's library missing gives: the first "<number> ERROR lines"
// after the document names the library.
int boardErrorLines(const QString& markdown)
{
    const QString text = prose(markdown);
    const int library = text.indexOf(QLatin1String("libSUSI-4.00.so.1"));
    if (library < 0)
        return -1;
    static const QRegularExpression count(QStringLiteral("\\b(\\w+) ERROR lines"));
    const QRegularExpressionMatch match = count.match(text, library);
    return match.hasMatch() ? numberWord(match.captured(1)) : -1;
}

// The directives of a unit file, as "Name=value" lines, comments and section headers left out.
QStringList unitLines(const QString& unit)
{
    QStringList lines;
    for (const QString& line : unit.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty() && !trimmed.startsWith(QLatin1Char('#')) && !trimmed.startsWith(QLatin1Char('[')))
            lines.append(trimmed);
    }
    return lines;
}

// The code block that follows the first paragraph starting with the given words.
QString codeBlockAfter(const QString& markdown, const QString& words)
{
    const QStringList lines = markdown.split(QLatin1Char('\n'));
    int i = 0;
    while (i < lines.size() && !lines.at(i).startsWith(words))
        ++i;
    while (i < lines.size() && !lines.at(i).startsWith(QLatin1String("    ")))
        ++i;
    QStringList block;
    for (; i < lines.size() && (lines.at(i).startsWith(QLatin1String("    ")) || lines.at(i).isEmpty()); ++i)
        block.append(lines.at(i).mid(4));
    return block.join(QLatin1Char('\n')).trimmed();
}

} // namespace

class TestLaneDocs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void checker_data();
    void checker();
    void quotedTextsAreTheProgramsOwn_data();
    void quotedTextsAreTheProgramsOwn();

    void unitFileAsTheGuideSays();
    void boardErrorLinesAsCounted();
    void certificateExampleWorks();
    void backupCommandKeepsTheCopyPrivate();

private:
    QString m_guide;
    QString m_reference;
    QString m_readme;
    QString m_unit;
    QStringList m_literals;
};

void TestLaneDocs::initTestCase()
{
    m_guide = readText(Source + QStringLiteral("/docs/lane-setup.md"));
    m_reference = readText(Source + QStringLiteral("/docs/configuration.md"));
    m_readme = readText(Source + QStringLiteral("/README.md"));
    m_unit = readText(Source + QStringLiteral("/docs/prax-terminal-ui.service"));
    QVERIFY(!m_guide.isEmpty() && !m_reference.isEmpty() && !m_readme.isEmpty() && !m_unit.isEmpty());
    m_literals = programLiterals();
    QVERIFY(m_literals.size() > 1000);
}

void TestLaneDocs::checker_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QStringList>("quoted");
    QTest::addColumn<QStringList>("refused");

    const QStringList none;
    QTest::newRow("a screen's text") << "The page says \"Not Registered\" until then."
                                     << QStringList { "Not Registered" } << none;
    QTest::newRow("a misspelt one") << "It says \"Not Registred\"." << QStringList { "Not Registred" }
                                    << QStringList { "Not Registred" };
    QTest::newRow("wrapped over two lines, with a component and what the program fills in")
        << "The log says \"[MqttClient] Disconnected from\n  broker <host>\" again."
        << QStringList { "[MqttClient] Disconnected from broker <host>" } << none;
    QTest::newRow("a component the program does not have")
        << "\"[Mqtt] Disconnected from broker <host>\"" << QStringList { "[Mqtt] Disconnected from broker <host>" }
        << QStringList { "[Mqtt] Disconnected from broker <host>" };
    QTest::newRow("a marker put in front of a text")
        << "`ERROR: Another copy runs in this folder (pid <pid>)`"
        << QStringList { "ERROR: Another copy runs in this folder (pid <pid>)" } << none;
    QTest::newRow("a marker the program does not put there")
        << "\"WARN: Disconnected from remote terminal broker\""
        << QStringList { "WARN: Disconnected from remote terminal broker" }
        << QStringList { "WARN: Disconnected from remote terminal broker" };
    QTest::newRow("code, code blocks and other spans are no quotes")
        << "Set `\"occupied\": true` or `log/syslog=false`:\n\n    echo \"Not a text of the program\"\n"
        << QStringList {} << none;
}

void TestLaneDocs::checker()
{
    QFETCH(QString, markdown);
    QFETCH(QStringList, quoted);
    QFETCH(QStringList, refused);

    QCOMPARE(quotedTexts(markdown), quoted);
    QStringList found;
    for (const QString& text : quotedTexts(markdown)) {
        if (!notTheProgramsText(text, m_literals).isEmpty())
            found.append(text);
    }
    QCOMPARE(found, refused);
}

void TestLaneDocs::quotedTextsAreTheProgramsOwn_data()
{
    QTest::addColumn<QString>("text");

    QStringList texts = quotedTexts(m_guide) + quotedTexts(m_reference);
    texts.removeDuplicates();
    for (const QString& text : qAsConst(texts))
        QTest::newRow(qPrintable(text)) << text;
}

void TestLaneDocs::quotedTextsAreTheProgramsOwn()
{
    QFETCH(QString, text);
    const QString why = notTheProgramsText(text, m_literals);
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void TestLaneDocs::unitFileAsTheGuideSays()
{
    const QStringList unit = unitLines(m_unit);
    const QString guide = prose(m_guide);

    // Every directive the guide names in a code span ("UMask=0077", "ExecStart=... -e") is a line of the unit, every
    // variable it sets ("XDG_RUNTIME_DIR=/run/...") one of its Environment lines.
    static const QRegularExpression span(QStringLiteral("`([^`]*)`"));
    static const QRegularExpression directive(QStringLiteral("^[A-Z][A-Za-z]*[a-z][A-Za-z]*="));
    static const QRegularExpression variable(QStringLiteral("^[A-Z][A-Z0-9_]*="));
    QStringList named;
    for (auto it = span.globalMatch(guide); it.hasNext();) {
        const QString code = it.next().captured(1);
        if (directive.match(code).hasMatch()) {
            named.append(code);
            QVERIFY2(unit.contains(code), qPrintable(code + QStringLiteral(" is not in the unit")));
        } else if (variable.match(code).hasMatch()) {
            QVERIFY2(unit.contains(QStringLiteral("Environment=") + code),
                qPrintable(code + QStringLiteral(" is not set by the unit")));
        }
    }
    QVERIFY2(named.contains(QStringLiteral("UMask=0077")), "the guide names the unit's umask");

    // Every variable the unit sets is named in the guide.
    for (const QString& line : unit) {
        if (!line.startsWith(QLatin1String("Environment=")))
            continue;
        const QString name = line.mid(int(qstrlen("Environment="))).section(QLatin1Char('='), 0, 0);
        QVERIFY2(guide.contains(QLatin1Char('`') + name + QLatin1Char('`'))
                || guide.contains(QLatin1Char('`') + name + QLatin1Char('=')),
            qPrintable(name + QStringLiteral(" is set by the unit, not named in the guide")));
    }

    // The program takes the unit's command line.
    const auto exec = std::find_if(
        unit.cbegin(), unit.cend(), [](const QString& line) { return line.startsWith(QLatin1String("ExecStart=")); });
    QVERIFY(exec != unit.cend());
    const QStringList arguments = exec->mid(int(qstrlen("ExecStart="))).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const CommandLine::Result parsed = CommandLine().parse(arguments);
    QVERIFY2(parsed.action == CommandLine::Run, qPrintable(parsed.error));
    QCOMPARE(parsed.overrides.value(QStringLiteral("log/stderr")), QVariant(true));
}

void TestLaneDocs::boardErrorLinesAsCounted()
{
    const int guide = boardErrorLines(m_guide);
    const int readme = boardErrorLines(m_readme);
    QVERIFY2(guide > 0, "the guide counts the board's ERROR lines");
    QCOMPARE(readme, guide);

    ProgramRun run(Program);
    QVERIFY(run.prepare(ProgramRun::standaloneValues()));
    QVERIFY(run.start());
    // The board is made and its inputs set up before the terminal starts.
    QVERIFY2(waitUntil([&run] { return run.output().contains("[Terminal] Starting Terminal engine"); }, StartMs),
        run.output().right(2000).constData());
    const QByteArray output = run.output();
    run.kill();
    if (!output.contains("[MIOBoard] Board backend : no board library"))
        QSKIP("This machine has the board vendor's library");
    int lines = 0;
    for (const QByteArray& line : output.split('\n')) {
        if (line.contains("[MIOBoard] ERROR: "))
            ++lines;
    }
    QCOMPARE(lines, guide);
}

void TestLaneDocs::certificateExampleWorks()
{
    const QString block = codeBlockAfter(m_guide, QStringLiteral("For example, with one authority for both sides"));
    QVERIFY2(block.startsWith(QLatin1String("host=")), qPrintable(block.left(200)));
    const QString serial = block.section(QLatin1Char('\n'), 1, 1).section(QLatin1Char('='), 1);
    QVERIFY(!serial.isEmpty());
    // The back office is the test's, here: the host is where it listens.
    QString script = block;
    script.replace(QRegularExpression(QStringLiteral("^host=.*$"), QRegularExpression::MultilineOption),
        QStringLiteral("host=localhost"));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess shell;
    shell.setWorkingDirectory(dir.path());
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start(QStringLiteral("bash"), { QStringLiteral("-ec"), script });
    QVERIFY(shell.waitForFinished(120000));
    QVERIFY2(shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0, shell.readAll().constData());

    // A back office that asks for a client certificate of the authority, with the guide's server certificate.
    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::json(200, "{}"); });
    server.setTlsConfiguration(SimPki::serverConfiguration(dir.filePath(QStringLiteral("server.crt")),
        dir.filePath(QStringLiteral("server.key")), dir.filePath(QStringLiteral("rootCA.crt")), true));
    QVERIFY2(server.listen(), qPrintable(server.errorString()));

    // The terminal's client as the card back office's client sets it up from card-bo/rootCA, pubCert and privKey.
    HttpClient client;
    client.setIgnoreSslErrors(false);
    client.setTLSRootCA(dir.filePath(QStringLiteral("rootCA.crt")));
    client.setTLSCert(dir.filePath(QStringLiteral("device.crt")));
    client.setTLSKey(dir.filePath(QStringLiteral("device.key")));
    auto status = std::make_shared<int>(-1);
    auto failure = std::make_shared<QString>();
    client.get(QUrl(QStringLiteral("https://localhost:%1/api/v1/device/heartbeat").arg(server.port())))
        .done([status](int code, QJsonValue) { *status = code; })
        .fail([status, failure](int code, QJsonValue body) {
            *status = code;
            *failure = body.toString();
        });
    QTRY_VERIFY_WITH_TIMEOUT(*status != -1, WaitUntilDefaultMs);
    QVERIFY2(*status == 200, qPrintable(*failure + QStringList(server.tlsFailures()).join(QLatin1Char(' '))));
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(
        server.requests().first().peerCertificate.subjectInfo(QSslCertificate::CommonName), QStringList { serial });
}

void TestLaneDocs::backupCommandKeepsTheCopyPrivate()
{
    // The guide's command that copies the store while the program runs.
    QString command;
    static const QRegularExpression span(QStringLiteral("`([^`]*)`"));
    for (auto it = span.globalMatch(prose(m_guide)); it.hasNext() && command.isEmpty();) {
        const QString code = it.next().captured(1);
        if (code.contains(QLatin1String("sqlite3 terminal.db")) && code.contains(QLatin1String(".backup")))
            command = code;
    }
    QVERIFY2(!command.isEmpty(), "the guide gives the store's backup command");
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty(),
        "no sqlite3 here, which the set-up script installs");

    // Run as a technician runs it, from a shell whose files are readable by all, in the working directory of a store
    // that is its owner's alone; the temporary folder (and any path the command names there) is the test's own.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString temp = dir.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(temp));
    command.replace(QLatin1String("/tmp/"), temp + QLatin1Char('/'));
    const QString script = QStringLiteral("umask 022\n"
                                          "sqlite3 terminal.db 'PRAGMA journal_mode=WAL; CREATE TABLE t(x); "
                                          "INSERT INTO t VALUES (42);' >/dev/null\n"
                                          "chmod 600 terminal.db*\n")
        + command;
    QProcess shell;
    shell.setWorkingDirectory(dir.path());
    shell.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), temp);
    shell.setProcessEnvironment(environment);
    shell.start(QStringLiteral("bash"), { QStringLiteral("-ec"), script });
    QVERIFY(shell.waitForFinished(60000));
    QVERIFY2(shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0, shell.readAll().constData());

    // One copy, with the store's rows, readable by its owner alone as the store is.
    const QFileInfoList copies = QDir(temp).entryInfoList(QDir::Files | QDir::Hidden);
    QCOMPARE(copies.size(), 1);
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    QVERIFY2(
        !(copies.first().permissions() & others), qPrintable(QString::number(int(copies.first().permissions()), 16)));
    QProcess read;
    read.start(QStringLiteral("sqlite3"), { copies.first().filePath(), QStringLiteral("SELECT x FROM t") });
    QVERIFY(read.waitForFinished(60000));
    QCOMPARE(read.readAllStandardOutput().trimmed(), QByteArray("42"));
}

QTEST_GUILESS_MAIN(TestLaneDocs)
#include "tst_lanedocs.moc"

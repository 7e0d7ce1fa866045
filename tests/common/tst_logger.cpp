/*
 * Tests the manager Logger in two ways. Its static formatting helpers are called directly, and its
 * runtime behaviour is checked by starting the child program named by LOGGER_CHILD with settings
 * and messages as arguments and reading back its standard error. runChild collects that output,
 * splits it into lines and replaces each time stamp by "[T]", so rows can compare exact text;
 * stderrLines builds the matching expected lines. Arguments act in order, so a setting changes
 * only the messages after it, and the fatal rows expect the child to crash.
 */
#include "common/Logger.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <syslog.h>

using manager::Logger;

namespace {

// Outcome of one child run. The defaults, normal exit with code -1 and no lines, are what a run
// that timed out returns, and no row accepts them.
struct ChildRun
{
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    int exitCode = -1;
    QByteArray errorOutput;
    QStringList lines; // standard error, one entry per line, stamps replaced by "[T]"
};

// Replaces a well-formed "[%9.03f]" stamp at the start of a line (after the "syslog: " echo prefix)
// by "[T]"; a malformed stamp is left alone so that the comparison shows it.
QString normaliseStamp(const QString& line)
{
    // Group 1 is the optional echo prefix, group 2 the padding spaces, group 3 the number with
    // exactly three decimals.
    static const QRegularExpression stamp(QStringLiteral("^((?:syslog: )?)\\[( *)(\\d+\\.\\d{3})\\]"));
    const QRegularExpressionMatch m = stamp.match(line);
    if (!m.hasMatch())
        return line;
    // A %9.03f stamp is padded to nine characters and only a wider number goes without padding: "[
    // 0.500]" is 4+5=9 and becomes "[T]", "[123456.789]" is 0+10 and is accepted, while "[
    // 0.500]" (5+5) and "[0.500]" (0+5) stay as written.
    const int width = m.capturedLength(2) + m.capturedLength(3);
    if (width < 9 || (width > 9 && m.capturedLength(2) > 0))
        return line;
    // The prefix is kept, so system-log echoes stay distinct from direct lines.
    return m.captured(1) + QStringLiteral("[T]") + line.mid(m.capturedEnd(0));
}

ChildRun runChild(const QStringList& args)
{
    QProcess process;
    // LOGGER_CHILD must expand to a string literal naming the child program.
    process.start(QStringLiteral(LOGGER_CHILD), args);
    ChildRun run;
    // A child still running after 60 s is killed and reaped, and the default ChildRun is returned.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitStatus = process.exitStatus();
    run.exitCode = process.exitCode();
    // Only standard error is read; standard output takes part in no check.
    run.errorOutput = process.readAllStandardError();
    const QString text = QString::fromUtf8(run.errorOutput);
    // Output "a\nb\n" splits into "a", "b" and ""; the last piece is dropped, so empty output
    // gives no lines at all.
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        // The final empty piece only means that the last line ended with a line feed.
        if (i == lines.size() - 1 && lines.at(i).isEmpty())
            break;
        run.lines << normaliseStamp(lines.at(i));
    }
    return run;
}

// One message of each kind, in the order the expected lists follow: four levels in the default
// category, the same four whose lines come out behind "[Child] ", and two that show only at level
// 4.
const QStringList everyKind = {
    QStringLiteral("d:debug-line"),
    QStringLiteral("i:info-line"),
    QStringLiteral("w:warning-line"),
    QStringLiteral("c:critical-line"),
    QStringLiteral("cd:debug-line"),
    QStringLiteral("ci:info-line"),
    QStringLiteral("cw:warning-line"),
    QStringLiteral("cc:critical-line"),
    QStringLiteral("qd:qt-debug-line"),
    QStringLiteral("qw:qt-warning-line"),
};

// Expected standard-error lines: each text behind the normalised stamp and one space.
QStringList stderrLines(const QStringList& texts)
{
    QStringList lines;
    for (const QString& text : texts)
        lines << QStringLiteral("[T] ") + text;
    return lines;
}

} // namespace

class TestLogger : public QObject
{
    Q_OBJECT

private slots:
    void entryFormat_data();
    void entryFormat();
    void levels_data();
    void levels();
    void outputs_data();
    void outputs();
    void patterns_data();
    void patterns();
    void fatalAborts_data();
    void fatalAborts();
};

void TestLogger::entryFormat_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("elapsed");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("priority");
    QTest::addColumn<QByteArray>("syslogEntry");
    QTest::addColumn<QByteArray>("stderrLine");

    // Each row checks the priority, the system-log entry with its bracketed type word, and the
    // standard-error line, which has no type word and ends in a line feed.
    QTest::newRow("warning at half a second")
        << int(QtWarningMsg) << 0.5 << QByteArray("text") << LOG_WARNING << QByteArray("[    0.500] [warning] text")
        << QByteArray("[    0.500] text\n");
    QTest::newRow("debug") << int(QtDebugMsg) << 12.345 << QByteArray("x") << LOG_DEBUG
                           << QByteArray("[   12.345] [debug] x") << QByteArray("[   12.345] x\n");
    QTest::newRow("info has no type word")
        << int(QtInfoMsg) << 0.0 << QByteArray("[Config] y") << LOG_INFO << QByteArray("[    0.000] [Config] y")
        << QByteArray("[    0.000] [Config] y\n");
    // Critical maps to LOG_CRIT but is labelled "error"; 1.0004 rounds to 1.000 at three decimals.
    QTest::newRow("critical is an error")
        << int(QtCriticalMsg) << 1.0004 << QByteArray("ERROR: z") << LOG_CRIT
        << QByteArray("[    1.000] [error] ERROR: z") << QByteArray("[    1.000] ERROR: z\n");
    // Fatal takes LOG_ERR rather than LOG_CRIT; 3.0006 rounds up to 3.001.
    QTest::newRow("fatal") << int(QtFatalMsg) << 3.0006 << QByteArray("boom") << LOG_ERR
                           << QByteArray("[    3.001] [fatal] boom") << QByteArray("[    3.001] boom\n");
    // 123456.789 needs ten characters, so the stamp grows and keeps no padding.
    QTest::newRow("wider than nine") << int(QtWarningMsg) << 123456.789 << QByteArray("w") << LOG_WARNING
                                     << QByteArray("[123456.789] [warning] w") << QByteArray("[123456.789] w\n");
    // The text is never used as a format string: %s, %n and %x arrive unchanged.
    QTest::newRow("percent signs kept") << int(QtWarningMsg) << 0.5 << QByteArray("%s%n%x") << LOG_WARNING
                                        << QByteArray("[    0.500] [warning] %s%n%x")
                                        << QByteArray("[    0.500] %s%n%x\n");
}

void TestLogger::entryFormat()
{
    QFETCH(int, type);
    QFETCH(double, elapsed);
    QFETCH(QByteArray, text);
    QFETCH(int, priority);

    const auto msgType = QtMsgType(type);
    QCOMPARE(Logger::syslogPriority(msgType), priority);
    // QTEST compares the result with the current row's column of that name.
    QTEST(Logger::syslogEntry(msgType, elapsed, text), "syslogEntry");
    QTEST(Logger::stderrLine(elapsed, text), "stderrLine");
}

void TestLogger::levels_data()
{
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<QStringList>("visible");

    // A component's lines, in its own category, show at the same levels as the lines of the default category.
    const auto lines = [](const QStringList& texts) {
        QStringList both = texts;
        for (const QString& text : texts)
            both.append(QStringLiteral("[Child] ") + text);
        return both;
    };
    const QStringList critical = lines({ QStringLiteral("critical-line") });
    const QStringList warning = lines({ QStringLiteral("warning-line"), QStringLiteral("critical-line") });
    const QStringList info
        = lines({ QStringLiteral("info-line"), QStringLiteral("warning-line"), QStringLiteral("critical-line") });
    const QStringList debug = lines({ QStringLiteral("debug-line"), QStringLiteral("info-line"),
        QStringLiteral("warning-line"), QStringLiteral("critical-line") });
    // The last two kinds appear only at level 4, after the component's lines as everyKind orders
    // them.
    const QStringList all = debug + QStringList { QStringLiteral("qt-debug-line"), QStringLiteral("qt-warning-line") };

    QTest::newRow("default is 2") << QStringList() << info;
    QTest::newRow("0 drops warnings") << QStringList { QStringLiteral("level=0") } << critical;
    QTest::newRow("1") << QStringList { QStringLiteral("level=1") } << warning;
    QTest::newRow("2") << QStringList { QStringLiteral("level=2") } << info;
    QTest::newRow("3 without qt") << QStringList { QStringLiteral("level=3") } << debug;
    QTest::newRow("4 with qt") << QStringList { QStringLiteral("level=4") } << all;
    // Settings apply in order, yet an out-of-range level, 7 or -1, does not keep the earlier level
    // but falls back to 2.
    QTest::newRow("7 is 2") << QStringList { QStringLiteral("level=0"), QStringLiteral("level=7") } << info;
    QTest::newRow("-1 is 2") << QStringList { QStringLiteral("level=4"), QStringLiteral("level=-1") } << info;
    QTest::newRow("enum value 3") << QStringList { QStringLiteral("levelenum=3") } << debug;
    // Unlike level, an out-of-range levelenum, 9 or -1, leaves the level set before it in force.
    QTest::newRow("enum out of range keeps level")
        << QStringList { QStringLiteral("level=0"), QStringLiteral("levelenum=9") } << critical;
    QTest::newRow("negative enum keeps level")
        << QStringList { QStringLiteral("level=4"), QStringLiteral("levelenum=-1") } << all;
}

void TestLogger::levels()
{
    QFETCH(QStringList, settings);
    QFETCH(QStringList, visible);

    const ChildRun run
        = runChild(QStringList { QStringLiteral("syslog=0"), QStringLiteral("stderr=1") } + settings + everyKind);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.lines, stderrLines(visible));
}

void TestLogger::outputs_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("lines");

    // "perror" echoes each system-log entry to standard error behind "syslog: ".
    const QString perror = QStringLiteral("perror");

    // With no output settings, only the system log is written.
    QTest::newRow("syslog on and stderr off by default") << QStringList { perror,
        QStringLiteral("w:hello") } << QStringList { QStringLiteral("syslog: [T] [warning] hello") };
    QTest::newRow("both outputs") << QStringList { perror, QStringLiteral("stderr=1"), QStringLiteral("w:hello") }
                                  << QStringList { QStringLiteral("syslog: [T] [warning] hello"),
                                         QStringLiteral("[T] hello") };
    QTest::newRow("stderr only") << QStringList { perror, QStringLiteral("syslog=0"), QStringLiteral("stderr=1"),
        QStringLiteral("c:ERROR: broken") }
                                 << QStringList { QStringLiteral("[T] ERROR: broken") };
    QTest::newRow("both off writes nothing") << QStringList { perror, QStringLiteral("syslog=0"),
        QStringLiteral("level=4"), QStringLiteral("d:a"), QStringLiteral("i:b"), QStringLiteral("w:c"),
        QStringLiteral("c:d") } << QStringList();
    // syslog=0 affects "two" alone; syslog=1 restores the output for "three".
    QTest::newRow("switch applies to the next line")
        << QStringList { perror, QStringLiteral("w:one"), QStringLiteral("syslog=0"), QStringLiteral("w:two"),
               QStringLiteral("syslog=1"), QStringLiteral("w:three") }
        << QStringList { QStringLiteral("syslog: [T] [warning] one"), QStringLiteral("syslog: [T] [warning] three") };
    // In the system log, info entries carry no type word and critical ones say "error".
    QTest::newRow("type words") << QStringList { perror, QStringLiteral("level=3"), QStringLiteral("d:a"),
        QStringLiteral("i:b"), QStringLiteral("c:c") }
                                << QStringList { QStringLiteral("syslog: [T] [debug] a"),
                                       QStringLiteral("syslog: [T] b"), QStringLiteral("syslog: [T] [error] c") };
    QTest::newRow("level 0 lets critical reach both")
        << QStringList { perror, QStringLiteral("stderr=1"), QStringLiteral("level=0"), QStringLiteral("w:dropped"),
               QStringLiteral("c:kept") }
        << QStringList { QStringLiteral("syslog: [T] [error] kept"), QStringLiteral("[T] kept") };
    QTest::newRow("format characters written literally")
        << QStringList { perror, QStringLiteral("stderr=1"), QStringLiteral("w:%s%n%x %d%%") }
        << QStringList { QStringLiteral("syslog: [T] [warning] %s%n%x %d%%"), QStringLiteral("[T] %s%n%x %d%%") };
    // runChild decodes the output with fromUtf8, so this text matches only if the child writes it
    // as UTF-8.
    QTest::newRow("utf-8") << QStringList { QStringLiteral("syslog=0"), QStringLiteral("stderr=1"),
        QStringLiteral("i:Καλώς ήρθατε") }
                           << QStringList { QStringLiteral("[T] Καλώς ήρθατε") };
}

void TestLogger::outputs()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, lines);

    const ChildRun run = runChild(args);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.lines, lines);
}

void TestLogger::patterns_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("lines");

    // level=4 lets every kind through, including the two that other levels hide.
    const QStringList toStderr = { QStringLiteral("syslog=0"), QStringLiteral("stderr=1"), QStringLiteral("level=4") };
    const QStringList coloured = toStderr + QStringList { QStringLiteral("color=1") };

    QTest::newRow("plain has no category and no colour")
        << toStderr + QStringList { QStringLiteral("w:warn"), QStringLiteral("qw:cat") }
        << QStringList { QStringLiteral("[T] warn"), QStringLiteral("[T] cat") };
    // Colour wraps the text only, with the stamp outside; info stays uncoloured, and each coloured
    // text ends with the terminal reset to the default foreground.
    QTest::newRow("colour by type") << coloured
            + QStringList { QStringLiteral("i:info"), QStringLiteral("w:warn"), QStringLiteral("d:debug"),
                  QStringLiteral("c:crit") }
                                    << QStringList { QStringLiteral("[T] info"),
                                           QStringLiteral("[T] \033[33mwarn\033[39m"),
                                           QStringLiteral("[T] \033[35mdebug\033[39m"),
                                           QStringLiteral("[T] \033[31mcrit\033[39m") };
    // With colour on, the category name appears in brackets before the coloured text.
    QTest::newRow("colour shows a category")
        << coloured + QStringList { QStringLiteral("qw:cat"), QStringLiteral("qd:dbg") }
        << QStringList { QStringLiteral("[T] [qt.lanetest] \033[33mcat\033[39m"),
               QStringLiteral("[T] [qt.lanetest] \033[35mdbg\033[39m") };
    // The plain pattern leaves a component's lines as they are; the coloured one names its category as any other.
    QTest::newRow("component lines") << toStderr + QStringList { QStringLiteral("cw:warn"), QStringLiteral("cd:dbg") }
                                     << QStringList { QStringLiteral("[T] [Child] warn"),
                                            QStringLiteral("[T] [Child] dbg") };
    // The category precedes the colour, while "[Child] " stays inside it.
    QTest::newRow("colour shows a component's category")
        << coloured + QStringList { QStringLiteral("cw:warn") }
        << QStringList { QStringLiteral("[T] [lane.child] \033[33m[Child] warn\033[39m") };
    // color=0 returns to the plain pattern.
    QTest::newRow("colour switched off again")
        << coloured + QStringList { QStringLiteral("color=0"), QStringLiteral("w:warn") }
        << QStringList { QStringLiteral("[T] warn") };
}

void TestLogger::patterns()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, lines);

    const ChildRun run = runChild(args);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    // Only the exit status is checked here, not the exit code.
    QCOMPARE(run.lines, lines);
}

void TestLogger::fatalAborts_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("linePatterns");

    // A fatal line carries a location before " - ": some text, " at ", the child's source file and
    // line, and a parenthesised group of two numbers and a hex number.
    const QString where = QStringLiteral("\\S.* at .*logger_child\\.cpp:\\d+ \\(\\d+:\\d+:0x[0-9a-f]+\\) - ");
    // Even with both outputs off, the child must still crash.
    QTest::newRow("both outputs off") << QStringList { QStringLiteral("perror"), QStringLiteral("syslog=0"),
        QStringLiteral("f:boom") } << QStringList();
    // %n in a fatal text is written literally, as in other texts.
    QTest::newRow("both outputs") << QStringList { QStringLiteral("perror"), QStringLiteral("stderr=1"),
        QStringLiteral("f:boom %n") }
                                  << QStringList { QStringLiteral("^syslog: \\[T\\] \\[fatal\\] ") + where
                                             + QStringLiteral("boom %n$"),
                                         QStringLiteral("^\\[T\\] ") + where + QStringLiteral("boom %n$") };
    // Level 0 does not hide fatal messages.
    QTest::newRow("level 0") << QStringList { QStringLiteral("syslog=0"), QStringLiteral("stderr=1"),
        QStringLiteral("level=0"), QStringLiteral("f:boom") }
                             << QStringList { QStringLiteral("^\\[T\\] ") + where + QStringLiteral("boom$") };
}

void TestLogger::fatalAborts()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, linePatterns);

    // Anything after the fatal message would show that the process went on.
    const ChildRun run = runChild(args + QStringList { QStringLiteral("c:after") });
    // A fatal message ends the process abnormally rather than with an exit code.
    QCOMPARE(run.exitStatus, QProcess::CrashExit);
    // Equal counts also prove that "after" was never written.
    QCOMPARE(run.lines.size(), linePatterns.size());
    for (int i = 0; i < linePatterns.size(); ++i) {
        const QRegularExpression pattern(linePatterns.at(i));
        // The line itself becomes the failure message, so a mismatch shows what was written.
        QVERIFY2(pattern.match(run.lines.at(i)).hasMatch(), qPrintable(run.lines.at(i)));
    }
}

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"

/*
 * Tests MIOBoard against SimGpio, installed as the GpioBackend instance before each board is
 * built, and against an xrandr placed first on PATH whose behaviour is chosen by files in a
 * temporary directory. init gives every test a fresh SimGpio and resets those files, and cleanup
 * removes the backend again, so no pin or command state passes from one test to the next. Pin
 * tests build a board that polls every 5 ms and wait on its poll counter rather than on time.
 * Brightness tests wait on displayBrightnessChanged or on log lines, because the board runs xrandr
 * without blocking. Each xrandr run appends its pid and arguments to a file, which the helpers
 * read back to check which commands ran and that none is left running.
 */
#include "lane/MIOBoard.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"
#include "tools/SimGpio.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using manager::GpioBackend;
using manager::MIOBoard;

// The I/O board on simulated pins (what it polls and announces, directions it sets or fails to set, a backend whose
// every call fails) and the display brightness through a stand-in for xrandr first on PATH (readings, settings,
// output it cannot read, a command that fails or hangs).

namespace {

using CallFailure = QPair<int, int>; // SimGpio::Call, status

// "pin:value" of each emission of a signal with two ints.
QStringList pairs(const QSignalSpy& spy)
{
    QStringList texts;
    for (const QList<QVariant>& arguments : spy)
        texts.append(arguments.at(0).toString() + QLatin1Char(':') + arguments.at(1).toString());
    return texts;
}

// Whether the process still runs: gone, or a zombie left for its new parent to reap, counts as ended.
bool running(const QByteArray& pid)
{
    // A stat file that cannot be opened means the process no longer exists, which counts as not
    // running.
    QFile stat(QStringLiteral("/proc/") + QString::fromLatin1(pid) + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The stat line reads "pid (name) state ...", and the name may itself hold ") ", so the last
    // ") " is searched: in "42 (sh) Z 1 ..." end points at ") " and end + 2 at 'Z'.
    const int end = line.lastIndexOf(") ");
    return end >= 0 && line.size() > end + 2 && line.at(end + 2) != 'Z';
}

} // namespace

// Each slot runs with a fresh SimGpio from init, and cleanup clears it again; the data slots feed
// the slot of the same name row by row.
class TestMIOBoard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void identity();
    void poll_data();
    void poll();
    void failedLevelReadIsReportedNextPoll();
    void failedDirectionLeavesThePin_data();
    void failedDirectionLeavesThePin();
    void failingBackend();
    void outputLevel();

    void readBrightness_data();
    void readBrightness();
    void setBrightness_data();
    void setBrightness();
    void brightnessCommandsDoNotBlock_data();
    void brightnessCommandsDoNotBlock();
    void setsAskedWhileOneRunsEndAtTheLatest();
    void hangingCommandLeavesNoProcess();

private:
    // Builds a board that polls every 5 ms, so that polled() returns after a few milliseconds
    // instead of waiting out a default interval.
    std::unique_ptr<MIOBoard> makeBoard();
    // Returns once the board has polled its pins twice more: a change made before has been seen.
    static bool polled(const MIOBoard& board);
    // The fake xrandr's state.
    void setXrandr(const QString& mode, const QString& brightness);
    void openGate();
    QString xrandrValue() const;
    // The arguments of each call of the fake xrandr, and their process ids.
    QStringList xrandrCalls() const;
    QList<QByteArray> xrandrPids() const;

    // Shared with GpioBackend while a test runs, so a test can set levels and failures and count
    // calls on the same object the board uses.
    std::shared_ptr<SimGpio> m_gpio;
    // Holds the files the xrandr on PATH works from: mode, brightness, calls and gate.
    QTemporaryDir m_xrandr;
};

void TestMIOBoard::initTestCase()
{
    QVERIFY(m_xrandr.isValid());
    // The xrandr reads this variable to find its files, so it must be set before any board runs a
    // command.
    qputenv("FAKE_XRANDR_DIR", QFile::encodeName(m_xrandr.path()));
    // Prepending puts the directory named by FAKE_XRANDR_DIR ahead of any installed xrandr, so the
    // board's plain "xrandr" resolves to it.
    qputenv("PATH", QByteArray(FAKE_XRANDR_DIR) + ':' + qgetenv("PATH"));
}

void TestMIOBoard::init()
{
    m_gpio = std::make_shared<SimGpio>();
    // Installed before any makeBoard, since a board calls the backend while it is built; identity
    // sees one Initialize call right after construction.
    GpioBackend::setInstance(m_gpio);
    setXrandr(QStringLiteral("normal"), QStringLiteral("1.0"));
    // Removing calls empties the record of runs, and removing gate leaves the gate closed, so
    // commands in gate mode wait until a test opens it.
    QFile::remove(m_xrandr.filePath(QStringLiteral("calls")));
    QFile::remove(m_xrandr.filePath(QStringLiteral("gate")));
}

void TestMIOBoard::cleanup()
{
    // Clearing the instance first drops the backend's own reference, so that resetting m_gpio ends
    // the SimGpio's life before the next init.
    GpioBackend::setInstance(nullptr);
    m_gpio.reset();
}

std::unique_ptr<MIOBoard> TestMIOBoard::makeBoard()
{
    auto board = std::make_unique<MIOBoard>();
    board->setPollInterval(5);
    return board;
}

bool TestMIOBoard::polled(const MIOBoard& board)
{
    // Two more polls rather than one: a poll already running when a level changed may have read
    // the old level, but the second one surely starts after the change. With polls() at 10, this
    // waits until it reaches 12.
    const quint64 target = board.polls() + 2;
    return waitUntil([&] { return board.polls() >= target; });
}

void TestMIOBoard::setXrandr(const QString& mode, const QString& brightness)
{
    QFile modeFile(m_xrandr.filePath(QStringLiteral("mode")));
    QVERIFY(modeFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The mode picks the behaviour: the tests use normal, empty, nocolon, fail, gate and hang.
    modeFile.write(mode.toUtf8() + '\n');
    QFile value(m_xrandr.filePath(QStringLiteral("brightness")));
    QVERIFY(value.open(QIODevice::WriteOnly | QIODevice::Truncate));
    value.write(brightness.toUtf8() + '\n');
}

void TestMIOBoard::openGate()
{
    QFile gate(m_xrandr.filePath(QStringLiteral("gate")));
    // Opening for writing creates the file; its existence alone releases a waiting command, so
    // nothing is written.
    QVERIFY(gate.open(QIODevice::WriteOnly));
}

QString TestMIOBoard::xrandrValue() const
{
    QFile value(m_xrandr.filePath(QStringLiteral("brightness")));
    // Yields an empty string when the file is missing; trimmed drops the newline that setXrandr
    // writes.
    return value.open(QIODevice::ReadOnly) ? QString::fromUtf8(value.readAll()).trimmed() : QString();
}

QStringList TestMIOBoard::xrandrCalls() const
{
    QFile calls(m_xrandr.filePath(QStringLiteral("calls")));
    QStringList arguments;
    if (!calls.open(QIODevice::ReadOnly))
        return arguments;
    // Each line is "<pid> <arguments>"; the trailing newline leaves an empty last piece, which is
    // skipped.
    for (const QByteArray& line : calls.readAll().split('\n')) {
        if (!line.isEmpty())
            arguments.append(QString::fromUtf8(line.mid(line.indexOf(' ') + 1)));
    }
    return arguments;
}

QList<QByteArray> TestMIOBoard::xrandrPids() const
{
    QFile calls(m_xrandr.filePath(QStringLiteral("calls")));
    QList<QByteArray> pids;
    if (!calls.open(QIODevice::ReadOnly))
        return pids;
    for (const QByteArray& line : calls.readAll().split('\n')) {
        if (!line.isEmpty())
            pids.append(line.left(line.indexOf(' ')));
    }
    return pids;
}

// --- Pins ------------------------------------------------------------------------------------------------------

void TestMIOBoard::identity()
{
    // String 1 is read back as the model and string 7 as the firmware.
    m_gpio->setBoardString(1, "MIO-5251");
    m_gpio->setBoardString(7, "V1.23");
    const std::unique_ptr<MIOBoard> board = makeBoard();
    QCOMPARE(board->manufacturer(), QStringLiteral("Advantech"));
    QCOMPARE(board->model(), QStringLiteral("MIO-5251"));
    QCOMPARE(board->firmware(), QStringLiteral("V1.23"));
    QCOMPARE(m_gpio->calls(SimGpio::Initialize), 1);

    // A string the library cannot give stays empty.
    m_gpio->setFailure(SimGpio::BoardString, 5);
    const std::unique_ptr<MIOBoard> other = makeBoard();
    QCOMPARE(other->model(), QString());
    QCOMPARE(other->firmware(), QString());
}

void TestMIOBoard::poll_data()
{
    QTest::addColumn<int>("direction"); // the pin's direction on the hardware at start
    QTest::addColumn<int>("level"); // its level at start
    QTest::addColumn<QList<int>>("levels"); // the levels it takes after, each seen by a poll
    QTest::addColumn<QStringList>("dirChanges");
    QTest::addColumn<QStringList>("stateChanges");
    QTest::addColumn<QString>("logged"); // the line that setting the direction writes

    // Rows 1 and 2 differ only in the start level: the board's record starts at 1, so a pin
    // already high raises no event, while a pin that starts low reports one change to 0 on the
    // first poll.
    QTest::newRow("high at start: no event") << 0 << 1 << QList<int> {} << QStringList { "3:1" } << QStringList {}
                                             << "[MIOBoard] Succesfully set GPIO-3 to direction 1";
    QTest::newRow("low at start: one 1 to 0")
        << 0 << 0 << QList<int> {} << QStringList { "3:1" } << QStringList { "3:0" }
        << "[MIOBoard] Succesfully set GPIO-3 to direction 1";
    // Direction already 1: setGpioDir changes nothing and emits no gpioDirChanged, yet the pin is
    // still polled.
    QTest::newRow("direction already set: polled, no gpioDirChanged")
        << 1 << 1 << QList<int> { 0 } << QStringList {} << QStringList { "3:0" }
        << "[MIOBoard] GPIO-3 already set to direction 1";
    // Levels 0, 0, 1, 1, 0 yield three events, because a poll that reads the same level as the
    // previous one emits nothing.
    QTest::newRow("each change once") << 0 << 1 << QList<int> { 0, 0, 1, 1, 0 } << QStringList { "3:1" }
                                      << QStringList { "3:0", "3:1", "3:0" }
                                      << "[MIOBoard] Succesfully set GPIO-3 to direction 1";
}

void TestMIOBoard::poll()
{
    QFETCH(int, direction);
    QFETCH(int, level);
    QFETCH(QList<int>, levels);
    QFETCH(QStringList, dirChanges);
    QFETCH(QStringList, stateChanges);
    QFETCH(QString, logged);

    m_gpio->setDirection(3, direction);
    m_gpio->setLevel(3, level);
    // A pin nobody set up changes too, and is never read.
    m_gpio->setLevel(5, 0);
    const std::unique_ptr<MIOBoard> board = makeBoard();
    QSignalSpy dirSpy(board.get(), &MIOBoard::gpioDirChanged);
    QSignalSpy stateSpy(board.get(), &MIOBoard::gpioStateChanged);
    LogCapture log;

    board->setGpioDir(3, 1);
    // Checked right after setGpioDir, before any poll, so this holds only the direction line.
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[MIOBoard] ")), QStringList({ logged }));
    QCOMPARE(m_gpio->direction(3), 1);
    // Lets the start level be seen before any later level is set.
    QVERIFY(polled(*board));
    for (int next : qAsConst(levels)) {
        m_gpio->setLevel(3, next);
        QVERIFY(polled(*board));
    }

    QCOMPARE(pairs(dirSpy), dirChanges);
    QCOMPARE(pairs(stateSpy), stateChanges);
    // One state-change log line per emitted event.
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[MIOBoard] GPIO-3 state change")).size(), stateChanges.size());
}

void TestMIOBoard::failedLevelReadIsReportedNextPoll()
{
    // The pin is already an input at level 1, matching the board's starting record, so the first
    // polls emit nothing, and the spy is made only after them.
    m_gpio->setDirection(2, 1);
    m_gpio->setLevel(2, 1);
    const std::unique_ptr<MIOBoard> board = makeBoard();
    board->setGpioDir(2, 1);
    QVERIFY(polled(*board));
    QSignalSpy stateSpy(board.get(), &MIOBoard::gpioStateChanged);

    // The pin changes while the library cannot read it: nothing, and no line for each failed poll.
    LogCapture log;
    // Every level read now fails with status 7 while the level falls from 1 to 0.
    m_gpio->setFailure(SimGpio::GetLevel, 7);
    m_gpio->setLevel(2, 0);
    QVERIFY(polled(*board));
    QCOMPARE(stateSpy.count(), 0);
    QCOMPARE(log.texts(QtCriticalMsg), QStringList());

    m_gpio->clearFailures();
    QVERIFY(polled(*board));
    // Once reads succeed, the next poll sees 0 and reports the change once, with one log line.
    QCOMPARE(pairs(stateSpy), QStringList({ "2:0" }));
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[MIOBoard] ")),
        QStringList({ "[MIOBoard] GPIO-2 state change from 1 to 0" }));
}

void TestMIOBoard::failedDirectionLeavesThePin_data()
{
    QTest::addColumn<int>("call"); // the call that fails
    QTest::addColumn<QString>("logged");

    QTest::newRow("direction not read") << int(SimGpio::GetDirection)
                                        << "[MIOBoard] ERROR: Failed to get mode for GPIO-4, SUSI_STATUS code 9";
    QTest::newRow("direction not set") << int(SimGpio::SetDirection)
                                       << "[MIOBoard] ERROR: Failed to set mode for GPIO-4, SUSI_STATUS code 9";
}

void TestMIOBoard::failedDirectionLeavesThePin()
{
    QFETCH(int, call);
    QFETCH(QString, logged);

    m_gpio->setDirection(4, 0);
    m_gpio->setLevel(4, 0);
    const std::unique_ptr<MIOBoard> board = makeBoard();
    QSignalSpy dirSpy(board.get(), &MIOBoard::gpioDirChanged);
    QSignalSpy stateSpy(board.get(), &MIOBoard::gpioStateChanged);
    LogCapture log;

    // Status 9 is the code the expected log line reports.
    m_gpio->setFailure(SimGpio::Call(call), 9);
    board->setGpioDir(4, 1);
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[MIOBoard] ")), QStringList({ logged }));
    QCOMPARE(dirSpy.count(), 0);

    // Not an input the board polls: the level it shows (0 against a monitor at 1) is never read.
    m_gpio->clearFailures();
    QVERIFY(polled(*board));
    QCOMPARE(stateSpy.count(), 0);
    // The board never reads the pin's level, so it was not added to the pins it polls.
    QCOMPARE(m_gpio->calls(SimGpio::GetLevel), 0);
    // The hardware direction stays 0 in both rows.
    QCOMPARE(m_gpio->direction(4), 0);
}

void TestMIOBoard::failingBackend()
{
    // The vendor's library is absent: the default backend fails every call.
    GpioBackend::setInstance(nullptr);
    LogCapture log;
    const std::unique_ptr<MIOBoard> board = makeBoard();
    QSignalSpy dirSpy(board.get(), &MIOBoard::gpioDirChanged);
    QSignalSpy stateSpy(board.get(), &MIOBoard::gpioStateChanged);

    QCOMPARE(board->manufacturer(), QStringLiteral("Advantech"));
    QCOMPARE(board->model(), QString());
    QCOMPARE(board->firmware(), QString());
    QCOMPARE(board->gpioDir(0), -1);
    QCOMPARE(board->gpioState(0), -1);
    board->setGpioDir(0, 1);
    board->setGpioDir(1, 1);
    QVERIFY(polled(*board));
    QCOMPARE(dirSpy.count(), 0);
    QCOMPARE(stateSpy.count(), 0);
    // Five critical lines in this order: the failed initialize, two failed mode reads of GPIO-0
    // without a status code, then one line for each setGpioDir call, with SUSI_STATUS -1.
    QCOMPARE(log.texts(QtCriticalMsg),
        QStringList({ "[MIOBoard] ERROR: Failed to initialize Susi4 library, code -1",
            "[MIOBoard] ERROR: Failed to get mode for GPIO-0", "[MIOBoard] ERROR: Failed to get mode for GPIO-0",
            "[MIOBoard] ERROR: Failed to get mode for GPIO-0, SUSI_STATUS code -1",
            "[MIOBoard] ERROR: Failed to get mode for GPIO-1, SUSI_STATUS code -1" }));
}

void TestMIOBoard::outputLevel()
{
    m_gpio->setLevel(6, 0);
    const std::unique_ptr<MIOBoard> board = makeBoard();
    QSignalSpy stateSpy(board.get(), &MIOBoard::gpioStateChanged);
    LogCapture log;

    // Level goes from 0 to 1 and emits 6:1.
    board->setGpioState(6, 1);
    QCOMPARE(m_gpio->level(6), 1);
    // Same level again: only the "already has state 1" line, no emission.
    board->setGpioState(6, 1);
    m_gpio->setFailure(SimGpio::SetLevel, 3);
    // SetLevel fails with status 3: the level stays 1 and nothing is emitted.
    board->setGpioState(6, 0);
    QCOMPARE(m_gpio->level(6), 1);

    QCOMPARE(pairs(stateSpy), QStringList({ "6:1" }));
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[MIOBoard] ")),
        QStringList({ "[MIOBoard] GPIO-6 state change from 0 to 1", "[MIOBoard] GPIO-6 already has state 1",
            "[MIOBoard] ERROR: Failed to set state for GPIO-6, SUSI_STATUS code 3" }));
}

// --- Display brightness ----------------------------------------------------------------------------------------

void TestMIOBoard::readBrightness_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("shown"); // the factor xrandr shows
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("logged");

    QTest::newRow("0.80") << "normal"
                          << "0.80" << 80 << QString();
    QTest::newRow("1.0") << "normal"
                         << "1.0" << 100 << QString();
    // 0.29 and 0.57 times 100 fall just below the integer in double arithmetic (28.999…, 56.999…),
    // so expecting 29 and 57 rejects a conversion that truncates.
    QTest::newRow("0.29") << "normal"
                          << "0.29" << 29 << QString();
    QTest::newRow("0.57") << "normal"
                          << "0.57" << 57 << QString();
    QTest::newRow("0.0") << "normal"
                         << "0.0" << 0 << QString();
    // Empty output gives -1 and one critical line per attempt.
    QTest::newRow("no output") << "empty"
                               << "0.80" << -1
                               << "[MIOBoard] ERROR: xrandr query returned empty result. Is HDMI-1 connected?";
    // Output without a colon cannot be parsed, also giving -1.
    QTest::newRow("no colon") << "nocolon"
                              << "0.80" << -1 << "[MIOBoard] ERROR: Failed to parse xrandr response: Brightness 0.80";
}

void TestMIOBoard::readBrightness()
{
    QFETCH(QString, mode);
    QFETCH(QString, shown);
    QFETCH(int, percent);
    QFETCH(QString, logged);

    setXrandr(mode, shown);
    const std::unique_ptr<MIOBoard> board = makeBoard();
    // Nothing is read before the first use.
    QCOMPARE(xrandrCalls(), QStringList());
    QSignalSpy spy(board.get(), &MIOBoard::displayBrightnessChanged);
    LogCapture log;
    // The first call only starts the read and returns -1; the value arrives later with
    // displayBrightnessChanged.
    QCOMPARE(board->displayBrightness(), -1);
    if (percent >= 0) {
        QVERIFY(spy.wait(WaitUntilDefaultMs));
        // Kept: read again, it runs nothing.
        QCOMPARE(board->displayBrightness(), percent);
        QCOMPARE(board->property("displayBrightness").toInt(), percent);
        QCOMPARE(xrandrCalls(), QStringList({ "--verbose" }));
        QCOMPARE(log.texts(QtCriticalMsg), QStringList());
        return;
    }
    // Not known: nothing is announced, and the next use tries again.
    QTRY_COMPARE_WITH_TIMEOUT(log.texts(QtCriticalMsg), QStringList({ logged }), WaitUntilDefaultMs);
    // Reading the property is a second use, which starts a second run that logs the same line
    // again.
    QCOMPARE(board->property("displayBrightness").toInt(), -1);
    QTRY_COMPARE_WITH_TIMEOUT(log.texts(QtCriticalMsg), QStringList({ logged, logged }), WaitUntilDefaultMs);
    // Two runs, one for each use, because an unknown value is not cached.
    QCOMPARE(xrandrCalls(), QStringList({ "--verbose", "--verbose" }));
    QCOMPARE(spy.count(), 0);
}

void TestMIOBoard::setBrightness_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QStringList>("calls"); // of the set, after the first reading
    QTest::addColumn<bool>("announced");
    QTest::addColumn<QString>("after"); // what xrandr shows after
    QTest::addColumn<QString>("logged");

    // The percent goes to xrandr as a factor with two decimals: 75 becomes 0.75, 100 becomes 1.00
    // and 5 becomes 0.05.
    QTest::newRow("set 75 runs 0.75") << "normal"
                                      << "0.80" << 75
                                      << QStringList { "--verbose", "--output HDMI-1 --brightness 0.75" } << true
                                      << "0.75"
                                      << "[MIOBoard] Succesfully changed brighness to: 75";
    QTest::newRow("set 100 runs 1.00") << "normal"
                                       << "0.5" << 100
                                       << QStringList { "--verbose", "--output HDMI-1 --brightness 1.00" } << true
                                       << "1.00"
                                       << "[MIOBoard] Succesfully changed brighness to: 100";
    QTest::newRow("set 5 runs 0.05") << "normal"
                                     << "0.5" << 5 << QStringList { "--verbose", "--output HDMI-1 --brightness 0.05" }
                                     << true << "0.05"
                                     << "[MIOBoard] Succesfully changed brighness to: 5";
    // A percent equal to the value read runs no set command and is not announced again.
    QTest::newRow("the value shown runs nothing") << "normal"
                                                  << "0.75" << 75 << QStringList { "--verbose" } << false << "0.75"
                                                  << "[MIOBoard] Display brightness already set to: 75";
    QTest::newRow("0.29 shown, 29 runs nothing") << "normal"
                                                 << "0.29" << 29 << QStringList { "--verbose" } << false << "0.29"
                                                 << "[MIOBoard] Display brightness already set to: 29";
    // In fail mode the set exits with code 1: the file keeps 0.80 and the kept value stays as
    // read.
    QTest::newRow("a failed set emits nothing")
        << "fail"
        << "0.80" << 75 << QStringList { "--verbose", "--output HDMI-1 --brightness 0.75" } << false << "0.80"
        << "[MIOBoard] ERROR: Failed to set brightness to: 75 code: 1";
    // The read before the set fails, so no set command runs.
    QTest::newRow("unreadable: nothing set") << "empty"
                                             << "0.80" << 75 << QStringList { "--verbose" } << false << "0.80"
                                             << "[MIOBoard] ERROR: Failed to find Brightness value in xrandr output";
}

void TestMIOBoard::setBrightness()
{
    QFETCH(QString, mode);
    QFETCH(QString, shown);
    QFETCH(int, percent);
    QFETCH(QStringList, calls);
    QFETCH(bool, announced);
    QFETCH(QString, after);
    QFETCH(QString, logged);

    setXrandr(mode, shown);
    const std::unique_ptr<MIOBoard> board = makeBoard();
    // The board knows what the display shows, or has tried to read it.
    QSignalSpy spy(board.get(), &MIOBoard::displayBrightnessChanged);
    LogCapture log;
    const bool readable = mode != QLatin1String("empty");
    board->displayBrightness();
    if (readable)
        QVERIFY(spy.wait(WaitUntilDefaultMs));
    else
        QTRY_COMPARE_WITH_TIMEOUT(log.texts(QtCriticalMsg).size(), 1, WaitUntilDefaultMs);
    // Not known, it is read again at each use: only a known value is asked for here.
    const int before = readable ? board->displayBrightness() : -1;
    spy.clear();
    log.clear();

    // setProperty returns true here because displayBrightness is a declared property with a write
    // accessor.
    QVERIFY(board->setProperty("displayBrightness", percent));
    QTRY_COMPARE_WITH_TIMEOUT(
        log.textsAboveDebug(QStringLiteral("[MIOBoard] ")).value(readable ? 0 : 1), logged, WaitUntilDefaultMs);

    // The leading --verbose is the first reading made above; calls lists only what the set added.
    QCOMPARE(xrandrCalls(), QStringList({ "--verbose" }) + calls);
    QCOMPARE(spy.count(), announced ? 1 : 0);
    QCOMPARE(xrandrValue(), after);
    // A set that was not announced leaves the value the board had before.
    QCOMPARE(board->displayBrightness(), announced ? percent : before);
}

void TestMIOBoard::brightnessCommandsDoNotBlock_data()
{
    QTest::addColumn<bool>("set");
    QTest::newRow("read") << false;
    QTest::newRow("set") << true;
}

void TestMIOBoard::brightnessCommandsDoNotBlock()
{
    // Each xrandr call waits for the gate, which the test opens from the event loop once the call that started the
    // command has returned. A board that waited for its command would see it overrun its limit and know nothing.
    QFETCH(bool, set);
    // Gate mode makes every xrandr run wait until the gate file exists.
    setXrandr(QStringLiteral("gate"), QStringLiteral("0.80"));
    const std::unique_ptr<MIOBoard> board = makeBoard();
    // Long enough that no command here overruns it, however busy the machine.
    board->setCommandTimeout(WaitUntilDefaultMs);
    QSignalSpy spy(board.get(), &MIOBoard::displayBrightnessChanged);
    LogCapture log;

    if (set)
        board->setDisplayBrightness(40);
    else
        QCOMPARE(board->displayBrightness(), -1);
    QCOMPARE(spy.count(), 0);
    bool opened = false;
    // Queued with a zero delay, this runs only once the QTRY loop below spins the event loop,
    // after the call above has returned.
    QTimer::singleShot(0, board.get(), [&] {
        opened = true;
        openGate();
    });
    QTRY_COMPARE_WITH_TIMEOUT(board->displayBrightness(), set ? 40 : 80, WaitUntilDefaultMs);
    // Confirms the gate was opened by the timer, so the value came through the event loop.
    QVERIFY(opened);
    QCOMPARE(log.texts(QtCriticalMsg), QStringList());
    QCOMPARE(xrandrValue(), set ? QStringLiteral("0.40") : QStringLiteral("0.80"));
}

void TestMIOBoard::setsAskedWhileOneRunsEndAtTheLatest()
{
    // The technician moves the slider again while a setting runs: the settings do not overlap, and the last one
    // asked is the one the display ends with; those between are skipped.
    const std::unique_ptr<MIOBoard> board = makeBoard();
    board->setCommandTimeout(WaitUntilDefaultMs);
    QSignalSpy spy(board.get(), &MIOBoard::displayBrightnessChanged);
    board->displayBrightness();
    QVERIFY(spy.wait(WaitUntilDefaultMs));
    // The first reading gives 100, from the 1.0 that init wrote.
    QCOMPARE(board->displayBrightness(), 100);
    // Emptying the record leaves only the commands of the three sets below.
    QFile::remove(m_xrandr.filePath(QStringLiteral("calls")));
    setXrandr(QStringLiteral("gate"), QStringLiteral("1.0"));
    spy.clear();

    // 30 starts at once and waits on the gate; 50 and then 70 are asked while it runs, and 70
    // replaces 50.
    board->setDisplayBrightness(30);
    board->setDisplayBrightness(50);
    board->setDisplayBrightness(70);
    openGate();
    QTRY_COMPARE_WITH_TIMEOUT(board->displayBrightness(), 70, WaitUntilDefaultMs);
    QCOMPARE(xrandrCalls(),
        QStringList(
            { "--verbose", "--output HDMI-1 --brightness 0.30", "--verbose", "--output HDMI-1 --brightness 0.70" }));
    // Two announcements: one for 30 and one for 70.
    QCOMPARE(spy.count(), 2);
    QCOMPARE(xrandrValue(), QStringLiteral("0.70"));
}

void TestMIOBoard::hangingCommandLeavesNoProcess()
{
    // In hang mode the command never ends by itself, so only the board's command timeout stops it.
    setXrandr(QStringLiteral("hang"), QStringLiteral("0.80"));
    const std::unique_ptr<MIOBoard> board = makeBoard();
    LogCapture log;

    QCOMPARE(board->displayBrightness(), -1);
    // A run stopped by the timeout gives no output and is logged as an empty result.
    QTRY_COMPARE_WITH_TIMEOUT(log.texts(QtCriticalMsg),
        QStringList({ "[MIOBoard] ERROR: xrandr query returned empty result. Is HDMI-1 connected?" }),
        WaitUntilDefaultMs);
    QCOMPARE(board->displayBrightness(), -1);
    // The first recorded pid is the hung read's process.
    const QList<QByteArray> pids = xrandrPids();
    QVERIFY(!pids.isEmpty());
    // Ended with the shell that ran it, a moment after the signal.
    QTRY_VERIFY2(!running(pids.first()), pids.first().constData());
}

// Runs the tests under a QCoreApplication, whose event loop the processes, timers and QTRY waits
// need.
QTEST_GUILESS_MAIN(TestMIOBoard)
#include "tst_mioboard.moc"

#include "lane/Button.h"
#include "lane/Loop.h"
#include "lane/MIOBoard.h"
#include "support/LogCapture.h"
#include "support/Outcome.h"
#include "support/PropertyRecorder.h"
#include "support/WaitUntil.h"
#include "tools/SimGpio.h"

#include <QTest>

#include <algorithm>
#include <memory>

using manager::Button;
using manager::GpioBackend;
using manager::Loop;
using manager::MIOBoard;

// The driver's button on pin 0 and the vehicle loop on pin 1 of a board on simulated pins: what each edge
// announces and in which order, what they read at start, a disabled button, and the waits for a press.

namespace {

constexpr int ButtonPin = 0;
constexpr int LoopPin = 1;
// One second of waitPress.
constexpr int SecondMs = 50;

using Settled = Outcome<void>;

} // namespace

class TestButtonLoop : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void edges_data();
    void edges();
    void stateAtStart_data();
    void stateAtStart();
    void disabledButtonIgnoresThePin();
    void waitPress_data();
    void waitPress();
    void twoWaits_data();
    void twoWaits();

private:
    // The board, the button and the loop on pins at the given levels; true once the board has polled them.
    bool start(int buttonLevel, int loopLevel);
    // The lane drives a pin; true once the board has polled it twice.
    bool drive(int pin, int level);

    std::shared_ptr<SimGpio> m_gpio;
    std::unique_ptr<MIOBoard> m_board;
    std::unique_ptr<Button> m_button;
    std::unique_ptr<Loop> m_loop;
};

void TestButtonLoop::init()
{
    m_gpio = std::make_shared<SimGpio>();
    GpioBackend::setInstance(m_gpio);
}

void TestButtonLoop::cleanup()
{
    m_loop.reset();
    m_button.reset();
    m_board.reset();
    GpioBackend::setInstance(nullptr);
    m_gpio.reset();
}

bool TestButtonLoop::start(int buttonLevel, int loopLevel)
{
    m_gpio->setLevel(ButtonPin, buttonLevel);
    m_gpio->setLevel(LoopPin, loopLevel);
    m_board = std::make_unique<MIOBoard>();
    m_board->setPollInterval(5);
    m_button = std::make_unique<Button>(*m_board, ButtonPin);
    m_button->setSecondLength(SecondMs);
    m_loop = std::make_unique<Loop>(*m_board, LoopPin);
    return drive(ButtonPin, buttonLevel);
}

bool TestButtonLoop::drive(int pin, int level)
{
    m_gpio->setLevel(pin, level);
    const quint64 target = m_board->polls() + 2;
    return waitUntil([this, target] { return m_board->polls() >= target; });
}

void TestButtonLoop::edges_data()
{
    QTest::addColumn<int>("pin");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QStringList>("announced");
    QTest::addColumn<QString>("logged");

    QTest::newRow("button pressed") << ButtonPin << 0 << 1
                                    << QStringList { "button.lastPress", "button.isPressed", "button.pressed" }
                                    << "[Button] User Button state changed : pressed";
    QTest::newRow("button released") << ButtonPin << 1 << 0 << QStringList { "button.isPressed", "button.released" }
                                     << "[Button] User Button state changed : not pressed";
    QTest::newRow("vehicle arrives") << LoopPin << 0 << 1
                                     << QStringList { "loop.isOccupied", "loop.lastChange", "loop.vehiclePresent" }
                                     << "[Loop] Magnetic Loop state changed : occupied";
    QTest::newRow("vehicle leaves") << LoopPin << 1 << 0
                                    << QStringList { "loop.isOccupied", "loop.lastChange", "loop.vehicleLeft" }
                                    << "[Loop] Magnetic Loop state changed : not-occupied";
}

void TestButtonLoop::edges()
{
    QFETCH(int, pin);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QStringList, announced);
    QFETCH(QString, logged);

    QVERIFY(start(pin == ButtonPin ? from : 0, pin == LoopPin ? from : 0));
    const QDateTime pressedBefore = m_button->lastPress();
    PropertyRecorder recorder;
    recorder.watch(m_button.get(), QStringLiteral("button."));
    recorder.watch(m_loop.get(), QStringLiteral("loop."));
    LogCapture log;

    QVERIFY(drive(pin, to));

    QCOMPARE(recorder.names(), announced);
    QCOMPARE(
        log.textsAboveDebug(QStringLiteral("[B")) + log.textsAboveDebug(QStringLiteral("[L")), QStringList({ logged }));
    if (pin == ButtonPin) {
        QCOMPARE(m_button->isPressed(), to != 0);
        // Only a press stamps the time.
        QCOMPARE(m_button->lastPress().isValid(), to != 0 || pressedBefore.isValid());
        QCOMPARE(recorder.values(QStringLiteral("button.isPressed")), QVariantList({ to != 0 }));
    } else {
        QCOMPARE(m_loop->isOccupied(), to != 0);
        QVERIFY(m_loop->lastChange().isValid());
        QCOMPARE(recorder.values(QStringLiteral("loop.isOccupied")), QVariantList({ to != 0 }));
    }
}

void TestButtonLoop::stateAtStart_data()
{
    QTest::addColumn<int>("buttonLevel"); // -1: the pin cannot be read
    QTest::addColumn<int>("loopLevel");
    QTest::addColumn<bool>("pressed");
    QTest::addColumn<bool>("occupied");

    QTest::newRow("vehicle on the loop") << 0 << 1 << false << true;
    QTest::newRow("button held") << 1 << 0 << true << false;
    QTest::newRow("both") << 1 << 1 << true << true;
    QTest::newRow("pins unreadable: inactive") << -1 << -1 << false << false;
}

void TestButtonLoop::stateAtStart()
{
    QFETCH(int, buttonLevel);
    QFETCH(int, loopLevel);
    QFETCH(bool, pressed);
    QFETCH(bool, occupied);

    if (buttonLevel < 0)
        m_gpio->setFailure(SimGpio::GetLevel, 3);
    // An unreadable pin is held active, as a readable one would show it.
    m_gpio->setLevel(ButtonPin, buttonLevel < 0 ? 1 : buttonLevel);
    m_gpio->setLevel(LoopPin, loopLevel < 0 ? 1 : loopLevel);
    m_board = std::make_unique<MIOBoard>();
    m_board->setPollInterval(5);
    PropertyRecorder recorder;
    m_button = std::make_unique<Button>(*m_board, ButtonPin);
    m_loop = std::make_unique<Loop>(*m_board, LoopPin);
    recorder.watch(m_button.get(), QStringLiteral("button."));
    recorder.watch(m_loop.get(), QStringLiteral("loop."));
    QVERIFY(drive(ButtonPin, buttonLevel < 0 ? 1 : buttonLevel));

    // The engine must read the state itself: no press and no arrival is announced for it.
    QCOMPARE(m_button->isPressed(), pressed);
    QCOMPARE(m_loop->isOccupied(), occupied);
    QCOMPARE(recorder.count(QStringLiteral("button.pressed")), 0);
    QCOMPARE(recorder.count(QStringLiteral("loop.vehiclePresent")), 0);
    QVERIFY(!m_button->lastPress().isValid());
    if (occupied)
        QVERIFY(!m_loop->lastChange().isValid());
    if ((pressed && occupied) || buttonLevel < 0)
        QCOMPARE(recorder.names(), QStringList());
}

void TestButtonLoop::disabledButtonIgnoresThePin()
{
    QVERIFY(start(0, 0));
    PropertyRecorder recorder(m_button.get());
    LogCapture log;

    m_button->disable();
    m_button->disable();
    QVERIFY(drive(ButtonPin, 1));
    QVERIFY(!m_button->isPressed());
    QVERIFY(!m_button->lastPress().isValid());

    // The press was never recorded: enabled again, the release comes alone.
    m_button->enable();
    m_button->enable();
    QVERIFY(drive(ButtonPin, 0));
    QCOMPARE(recorder.names(), QStringList({ "isEnabled", "isEnabled", "isPressed", "released" }));
    QCOMPARE(recorder.values(QStringLiteral("isEnabled")), QVariantList({ false, true }));
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Button] ")),
        QStringList({ "[Button] User button disabled", "[Button] User button enabled",
            "[Button] User Button state changed : not pressed" }));
}

void TestButtonLoop::waitPress_data()
{
    QTest::addColumn<int>("sec");
    QTest::addColumn<bool>("press");
    QTest::addColumn<int>("outcome"); // 1 resolved, -1 rejected, 0 still pending

    QTest::newRow("press within the time") << 5 << true << 1;
    QTest::newRow("waitPress(1) rejects without a press") << 1 << false << -1;
    QTest::newRow("waitPress(0) never rejects") << 0 << false << 0;
    QTest::newRow("waitPress(0) resolves at a press") << 0 << true << 1;
    QTest::newRow("waitPress(-1) never rejects") << -1 << false << 0;
}

void TestButtonLoop::waitPress()
{
    QFETCH(int, sec);
    QFETCH(bool, press);
    QFETCH(int, outcome);

    QVERIFY(start(0, 0));
    const Settled wait(m_button->waitPress(sec));
    if (press)
        QVERIFY(drive(ButtonPin, 1));
    // A wait of two seconds started now ends at its time-out after any shorter one.
    const Settled reference(m_button->waitPress(2));
    QVERIFY(waitUntil([&] { return reference.settled(); }));
    QVERIFY(reference.rejected());
    QCOMPARE(wait.settled() ? (wait.resolved() ? 1 : -1) : 0, outcome);
    QVERIFY(wait.settles() <= 1);
}

void TestButtonLoop::twoWaits_data()
{
    QTest::addColumn<int>("second"); // the newer wait's seconds
    QTest::addColumn<int>("outcome"); // -1 rejected at its time-out, 0 pending

    // Long enough that the presses below come before it on any machine.
    QTest::newRow("the other rejects at its own time-out") << 60 << -1;
    QTest::newRow("the other, without a time-out, stays pending") << 0 << 0;
}

void TestButtonLoop::twoWaits()
{
    QFETCH(int, second);
    QFETCH(int, outcome);

    QVERIFY(start(0, 0));
    const Settled older(m_button->waitPress(100));
    const Settled newer(m_button->waitPress(second));
    QVERIFY(drive(ButtonPin, 1));
    QVERIFY(older.resolved());
    QVERIFY(!newer.settled());

    // The press dropped the other wait's press handler: a second press does not end it.
    QVERIFY(drive(ButtonPin, 0));
    QVERIFY(drive(ButtonPin, 1));
    QVERIFY(!newer.resolved());
    // A wait twice as long, started now, ends at its time-out after the newer one's: a timer may be off by a twentieth
    // of its interval, more than one second of sixty.
    const Settled reference(m_button->waitPress(2 * std::max(second, 2) + 1));
    QVERIFY(waitUntil([&] { return reference.settled(); }));
    QVERIFY(reference.rejected());
    QCOMPARE(newer.settled() ? (newer.resolved() ? 1 : -1) : 0, outcome);
    QVERIFY(newer.settles() <= 1);
}

QTEST_GUILESS_MAIN(TestButtonLoop)
#include "tst_buttonloop.moc"

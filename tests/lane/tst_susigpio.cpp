#include "lane/MIOBoard.h"
#include "lane/SusiGpio.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using manager::GpioBackend;
using manager::MIOBoard;
using manager::SusiGpio;

// The board vendor's library loaded at run time, as on the panel: a stand-in built by the tests under the vendor's
// file name, found through the library search path (LD_LIBRARY_PATH, set by the test's registration), with its pins
// in a text file this test writes and reads. The board's identity, directions, poll and output levels go through it;
// a library that is absent or lacks a call leaves one error line and the backend whose every call fails.

class TestSusiGpio : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void boardThroughTheLibrary();
    void libraryNotUsed_data();
    void libraryNotUsed();

private:
    // Pin lines "direction level" as the stand-in keeps them.
    void writePins(const QList<QPair<int, int>>& pins);
    QList<QPair<int, int>> readPins() const;

    QTemporaryDir m_dir;
    QString m_pins;
};

void TestSusiGpio::initTestCase()
{
    QVERIFY2(qEnvironmentVariable("LD_LIBRARY_PATH").contains(QStringLiteral("simsusi")),
        "run through ctest: the stand-in library is found through LD_LIBRARY_PATH");
    QVERIFY(m_dir.isValid());
    m_pins = m_dir.filePath(QStringLiteral("pins"));
    qputenv("SIM_SUSI_PINS", QFile::encodeName(m_pins));
}

void TestSusiGpio::init()
{
    QFile::remove(m_pins);
    GpioBackend::setInstance(nullptr);
}

void TestSusiGpio::cleanup()
{
    GpioBackend::setInstance(nullptr);
}

void TestSusiGpio::writePins(const QList<QPair<int, int>>& pins)
{
    QFile file(m_pins);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const auto& pin : pins)
        file.write(QByteArray::number(pin.first) + ' ' + QByteArray::number(pin.second) + '\n');
}

QList<QPair<int, int>> TestSusiGpio::readPins() const
{
    QFile file(m_pins);
    QList<QPair<int, int>> pins;
    if (!file.open(QIODevice::ReadOnly))
        return pins;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> values = line.split(' ');
        if (values.size() == 2)
            pins.append({ values.at(0).toInt(), values.at(1).toInt() });
    }
    return pins;
}

void TestSusiGpio::boardThroughTheLibrary()
{
    // The button (0) and the loop (1) as inputs, the rest outputs, nothing active yet.
    writePins({ { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 } });
    LogCapture log;
    QVERIFY(SusiGpio::install());
    QCOMPARE(GpioBackend::instance()->name(), QStringLiteral("board library libSUSI-4.00.so.1"));

    auto board = std::make_unique<MIOBoard>();
    board->setPollInterval(5);
    QSignalSpy dirSpy(board.get(), &MIOBoard::gpioDirChanged);
    QSignalSpy stateSpy(board.get(), &MIOBoard::gpioStateChanged);
    QCOMPARE(board->model(), QStringLiteral("SIM-SUSI-BOARD"));
    QCOMPARE(board->firmware(), QStringLiteral("SIM-SUSI 4.00"));

    board->setGpioDir(0, 1);
    board->setGpioDir(1, 1);
    QCOMPARE(dirSpy.count(), 2);
    QCOMPARE(board->gpioDir(1), 1);
    QCOMPARE(readPins().mid(0, 3), (QList<QPair<int, int>> { { 1, 0 }, { 1, 0 }, { 0, 0 } }));
    // Both inputs read 0 against monitors that start at 1: one change each on the first poll.
    QVERIFY(waitUntil([&] { return stateSpy.count() == 2; }));

    // A truck on the loop, as the wiring shows it in the library.
    QList<QPair<int, int>> pins = readPins();
    pins[1].second = 1;
    writePins(pins);
    QVERIFY(waitUntil([&] { return stateSpy.count() == 3; }));
    QCOMPARE(stateSpy.at(2), (QList<QVariant> { 1, 1 }));
    QCOMPARE(board->gpioState(1), 1);

    // An output level goes through the call that sets it.
    board->setGpioState(5, 1);
    QCOMPARE(readPins().at(5), qMakePair(0, 1));
    QCOMPARE(board->gpioState(5), 1);

    QCOMPARE(log.texts(QtCriticalMsg), QStringList());
    QVERIFY(
        log.textsAboveDebug(QStringLiteral("[MIOBoard] Board backend : board library libSUSI-4.00.so.1")).size() == 1);
}

void TestSusiGpio::libraryNotUsed_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("logged"); // a pattern of the one error line

    QTest::newRow("absent") << "libSUSI-absent.so.1"
                            << "^\\[MIOBoard\\] ERROR: Board library not used, cannot load libSUSI-absent\\.so\\.1: .+";
    QTest::newRow("lacking a call") << "libSUSI-lacking.so.1"
                                    << "^\\[MIOBoard\\] ERROR: Board library not used, libSUSI-lacking\\.so\\.1 lacks "
                                       "SusiGPIOSetLevel$";
}

void TestSusiGpio::libraryNotUsed()
{
    QFETCH(QString, file);
    QFETCH(QString, logged);

    writePins({ { 1, 1 }, { 1, 1 } });
    LogCapture log;
    QVERIFY(!SusiGpio::install(file));
    const QStringList errors = log.texts(QtCriticalMsg);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(QRegularExpression(logged).match(errors.first()).hasMatch(), qPrintable(errors.first()));

    // The board fails every call, as without any library: no identity, no direction, nothing polled.
    log.clear();
    auto board = std::make_unique<MIOBoard>();
    board->setPollInterval(5);
    QSignalSpy stateSpy(board.get(), &MIOBoard::gpioStateChanged);
    QCOMPARE(board->model(), QString());
    QCOMPARE(board->gpioDir(0), -1);
    board->setGpioDir(0, 1);
    const quint64 target = board->polls() + 2;
    QVERIFY(waitUntil([&] { return board->polls() >= target; }));
    QCOMPARE(stateSpy.count(), 0);
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[MIOBoard] Board backend : ")),
        QStringList({ "[MIOBoard] Board backend : no board library, every board call fails" }));
    QCOMPARE(log.texts(QtCriticalMsg).first(),
        QStringLiteral("[MIOBoard] ERROR: Failed to initialize Susi4 library, code -1"));
    QCOMPARE(readPins().first(), qMakePair(1, 1));
}

QTEST_GUILESS_MAIN(TestSusiGpio)
#include "tst_susigpio.moc"

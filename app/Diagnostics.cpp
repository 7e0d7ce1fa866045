/*
 * Keeps peripheral results in string members that a timer refreshes from sysfs and the SD card
 * node, and emits each property's change signal only when its value moves. reportText, qrText and
 * saveReport turn those members and a few live values into text, a file and an SVG data URL. A
 * card-path test goes performTest → runLater → one of the cycle methods →
 * cycleSucceeded/scheduleNext or cycleFailed → finish. m_serial marks which test late callbacks
 * belong to, and m_openSteps counts card operations still under way. The lane is resumed only once
 * the count is zero and no newer test has taken the lane.
 */
#include "app/Diagnostics.h"

#include "common/ComponentLog.h"
#include "common/QrCodeGenerator.h"
#include "common/Utils.h"
#include "lane/MIOBoard.h"
#include "system/Ethernet.h"
#include "system/Network.h"
#include "terminal/DiagnosticsTarget.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringList>

#include <cerrno>

namespace {

const ComponentLog Log(QStringLiteral("[Diagnostics] "));

// Mode names matched by cycleFor; acceptDispose and acceptDiscard select the same cycle.
const QString Dispense = QStringLiteral("dispense");
const QString AcceptEject = QStringLiteral("acceptEject");
const QString AcceptDispose = QStringLiteral("acceptDispose");
const QString AcceptDiscard = QStringLiteral("acceptDiscard");

// How long an accept-and-eject cycle waits for the technician to insert a card.
constexpr int AcceptWaitSec = 60;
// What is read of a sysfs attribute at most; they are short texts.
constexpr qint64 MaxAttributeBytes = 4096;

// Only these three values are written by check(); reportText and qrText print them as stored, and
// an empty string means "not checked yet".
const QString Ok = QStringLiteral("OK");
const QString Failed = QStringLiteral("ERROR");
const QString Missing = QStringLiteral("MISSING");

} // namespace

const QString Diagnostics::DefaultUsbRoot = QStringLiteral("/sys/bus/usb/devices");
const QString Diagnostics::DefaultSdCardDevice = QStringLiteral("/dev/mmcblk1p1");
const QString Diagnostics::DefaultReportFolder = QStringLiteral(".");

const QList<Diagnostics::UsbDevice>& Diagnostics::usbDevices()
{
    // Built once on first call. check() pairs entry i with usbResults[i], so the two lists must
    // keep the same length and order: index 2, "RFID", writes m_rfidUsb.
    static const QList<UsbDevice> devices {
        { QStringLiteral("USB Hub #1"), QStringLiteral("0451:2077"), QStringLiteral("1-1") },
        { QStringLiteral("mPCIE #1"), QStringLiteral("*"), QStringLiteral("1-1.2") },
        { QStringLiteral("RFID"), QStringLiteral("0ab1:0007"), QStringLiteral("1-1.3") },
        { QStringLiteral("USB Host"), QStringLiteral("*"), QStringLiteral("1-1.4") },
        { QStringLiteral("FTDI"), QStringLiteral("0403:6015"), QStringLiteral("1-1.5") },
        { QStringLiteral("Touch"), QStringLiteral("222a:0001"), QStringLiteral("1-1.7") },
    };
    return devices;
}

Diagnostics::Diagnostics(DiagnosticsTarget& terminal, QObject* parent)
    : QObject(parent)
    , m_terminal(terminal)
    , m_now(&QDateTime::currentDateTime)
{
    // Each timeout re-runs the whole check; start() arms the timer and stop() halts it.
    connect(&m_checkTimer, &QTimer::timeout, this, &Diagnostics::check);
    // ethernet() stores no value, so the network's signal is forwarded to make QML re-read it. The
    // link is made only here, so a network that is null at construction is never followed.
    if (manager::Network* network = m_terminal.network())
        connect(network, &manager::Network::ethernetChanged, this, &Diagnostics::ethernetChanged);
}

Diagnostics::~Diagnostics() = default;

QString Diagnostics::ethernet() const
{
    const manager::Network* network = m_terminal.network();
    const manager::Ethernet* wired = network ? network->ethernet() : nullptr;
    // Needs the exact state text "Connected"; a missing network or wired interface also gives
    // ERROR.
    return wired && wired->state() == QLatin1String("Connected") ? Ok : Failed;
}

// Emits through a pointer to the signal and only on a real change, so a check that finds "OK"
// again every second stays silent.
void Diagnostics::setResult(QString& member, const QString& result, void (Diagnostics::*changed)())
{
    if (member == result)
        return;
    member = result;
    emit(this->*changed)();
}

void Diagnostics::setBuzzer(const QString& result)
{
    setResult(m_buzzer, result, &Diagnostics::buzzerChanged);
}

void Diagnostics::setLeds(const QString& result)
{
    setResult(m_leds, result, &Diagnostics::ledsChanged);
}

void Diagnostics::setSpeaker(const QString& result)
{
    setResult(m_speaker, result, &Diagnostics::speakerChanged);
}

void Diagnostics::setCardScan(const QString& result)
{
    setResult(m_cardScan, result, &Diagnostics::cardScanChanged);
}

void Diagnostics::setLightSensor(const QString& result)
{
    setResult(m_lightSensor, result, &Diagnostics::lightSensorChanged);
}

void Diagnostics::setRgbTest(const QString& result)
{
    setResult(m_rgbTest, result, &Diagnostics::rgbTestChanged);
}

// --- Peripheral check ------------------------------------------------------------------------------------------------

void Diagnostics::start(int intervalSec)
{
    Log.info(QStringLiteral("Starting Diagnostic check (interval=%1 sec)").arg(intervalSec));
    // An interval below a second would run the check back to back.
    m_checkTimer.start(Utils::cappedMsec(qMax(1, intervalSec)));
    // Run at once so the page does not wait one interval for its first values.
    check();
}

void Diagnostics::stop()
{
    Log.info(QStringLiteral("Stopping Diagnostic check"));
    m_checkTimer.stop();
}

void Diagnostics::check()
{
    // The members in the order of usbDevices().
    static const QList<QPair<QString Diagnostics::*, void (Diagnostics::*)()>> usbResults {
        { &Diagnostics::m_usbHub, &Diagnostics::usbHubChanged },
        { &Diagnostics::m_mPCIe1, &Diagnostics::mPCIe1Changed },
        { &Diagnostics::m_rfidUsb, &Diagnostics::rfidUsbChanged },
        { &Diagnostics::m_usbHost, &Diagnostics::usbHostChanged },
        { &Diagnostics::m_ftdi, &Diagnostics::ftdiChanged },
        { &Diagnostics::m_touch, &Diagnostics::touchChanged },
    };
    // Both tables have six entries; indexing usbResults by the devices' index relies on that.
    const QList<UsbDevice>& devices = usbDevices();
    for (int i = 0; i < devices.size(); ++i)
        setResult(this->*usbResults[i].first, testUsbDevice(devices[i]), usbResults[i].second);
    // The SD card is only OK or MISSING: existence of the device node is the whole test.
    setResult(m_sdCard, QFile::exists(m_sdCardDevice) ? Ok : Missing, &Diagnostics::sdCardChanged);
}

QString Diagnostics::testUsbDevice(const UsbDevice& device) const
{
    // For example "/sys/bus/usb/devices" and "1-1.3" give "/sys/bus/usb/devices/1-1.3".
    const QString path = QStringLiteral("%1/%2").arg(m_usbRoot, device.busPath);
    // An absent directory ends here, without attempts to read attributes that would each log an
    // open failure.
    if (!QDir(path).exists())
        return Missing;
    const QString vendor = readTrimmed(path + QStringLiteral("/idVendor"));
    const QString product = readTrimmed(path + QStringLiteral("/idProduct"));
    const QString productName = readTrimmed(path + QStringLiteral("/product"));
    // An unreadable attribute reads as empty, so deviceId can be ":" or half-filled and then fails
    // the match below.
    const QString deviceId = QStringLiteral("%1:%2").arg(vendor, product);
    qCDebug(Log.category()).noquote() << Log.prefix() + QStringLiteral("name=") + device.name
            + QStringLiteral(" deviceId=") + deviceId + QStringLiteral(" expected=") + device.expectedId
            + QStringLiteral(" product=") + productName;
    // Wildcards are tested after the existence check, so for them a present directory is enough.
    if (device.expectedId == QLatin1String("any") || device.expectedId == QLatin1String("*"))
        return Ok;
    // A substring test, not equality: a read "0ab1:0007" contains the expected "0ab1:0007" and
    // gives OK.
    return deviceId.contains(device.expectedId) ? Ok : Failed;
}

QString Diagnostics::readTrimmed(const QString& path) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        Log.critical(QStringLiteral("ERROR: Failed to open fle : ") + path);
        return {};
    }
    // trimmed() drops the newline that sysfs attributes end with; an empty file gives an empty
    // string.
    return QString::fromUtf8(file.read(MaxAttributeBytes)).trimmed();
}

// --- Report and QR image ---------------------------------------------------------------------------------------------

QString Diagnostics::reportText() const
{
    // Fifty-three dashes frame each block of the report.
    const QString separator(53, QLatin1Char('-'));
    // A positive field width right-aligns: "OK" becomes 33 spaces then "OK", so values line up in
    // one column.
    const auto line = [](const QString& label, const QString& value) { return label.arg(value, 35); };
    // A missing board leaves the firmware field empty rather than failing the report.
    const manager::MIOBoard* board = m_terminal.board();
    const QStringList lines {
        separator,
        QStringLiteral(" DEVICE TEST REPORT"),
        separator,
        line(QStringLiteral(" Device UID       %1"), m_terminal.serialNum()),
        line(QStringLiteral(" Date             %1"), m_now().toString(QStringLiteral("yyyy-MM-dd hh:mm"))),
        line(QStringLiteral(" MIOBoard Firmware   %1"), board ? board->firmware() : QString()),
        line(QStringLiteral(" App Version      %1"), QCoreApplication::applicationVersion()),
        line(QStringLiteral(" Bundle Version   %1"), QStringLiteral("<null>")),
        line(QStringLiteral(" Image Version    %1"), QStringLiteral("<null>")),
        separator,
        line(QStringLiteral(" RTC              %1"), rtc()),
        line(QStringLiteral(" Ethernet         %1"), ethernet()),
        line(QStringLiteral(" USB Hub          %1"), m_usbHub),
        line(QStringLiteral(" USB Host         %1"), m_usbHost),
        line(QStringLiteral(" FTDI             %1"), m_ftdi),
        line(QStringLiteral(" mPCIe #1         %1"), m_mPCIe1),
        line(QStringLiteral(" Touch            %1"), m_touch),
        line(QStringLiteral(" SD Card          %1"), m_sdCard),
        line(QStringLiteral(" RFID             %1"), m_rfidUsb),
        line(QStringLiteral(" Buzzer           %1"), m_buzzer),
        line(QStringLiteral(" Front LEDs       %1"), m_leds),
        line(QStringLiteral(" Card Scan        %1"), m_cardScan),
        line(QStringLiteral(" RFID Manager     %1"), rfidService()),
        line(QStringLiteral(" MIOBoard Manager    %1"), boardService()),
        line(QStringLiteral(" Light Sensor     %1"), m_lightSensor),
        line(QStringLiteral(" Display RGB Test %1"), m_rgbTest),
        separator,
    };
    // Joined without a final newline, so the saved file ends on the last separator.
    return lines.join(QLatin1Char('\n'));
}

void Diagnostics::saveReport()
{
    const QString text = reportText();
    // The name changes once a minute: two saves in the same minute write the same path and the
    // second replaces the first.
    const QString path
        = QStringLiteral("%1/%2_%3.txt")
              .arg(m_reportFolder, QStringLiteral("TestReport"), m_now().toString(QStringLiteral("yyyyMMdd_hhmm")));
    Log.info(text);
    Log.info(QStringLiteral("Saving Diagnostics report to : ") + path);

    // Written aside and put in place only when complete: a full disk leaves no partial report.
    QSaveFile file(path);
    // Stays empty only on success; each failing branch below fills it, and that decides the signal
    // sent.
    QString error;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        error = file.errorString();
    } else {
        // Flushed here: a short write seen only by commit() would still put the part written in place.
        // Qt reports a short write without the system's reason ("Unknown error"); a full disk should say so.
        const QByteArray bytes = text.toUtf8();
        // Cleared so that a value left by an earlier call is not reported as this write's reason.
        errno = 0;
        if (file.write(bytes) != bytes.size() || !file.flush()) {
            // The system's reason when the write set one, otherwise Qt's own message.
            error = errno != 0 ? qt_error_string(errno) : file.errorString();
            // Discards the temporary file; a report already at this path stays as it was.
            file.cancelWriting();
        } else if (!file.commit()) {
            error = file.errorString();
        }
    }
    if (!error.isEmpty()) {
        Log.critical(QStringLiteral("ERROR: Could not save file : ") + error);
        // The QML page shows this message as it is; a line break separates the heading from the
        // reason.
        emit saveReportFinished(false, QStringLiteral("Could not save Test Report\nERROR: ") + error);
        return;
    }
    emit saveReportFinished(true, QStringLiteral("Test report saved successfully:\n") + path);
}

QString Diagnostics::qrText() const
{
    const manager::MIOBoard* board = m_terminal.board();
    // Twenty-three fields in a fixed order that differs from the report's: mPCIe and RFID come
    // before FTDI, the speaker result appears only here, and the two unknown versions are empty
    // fields instead of "<null>".
    const QStringList values {
        m_terminal.serialNum(),
        m_now().toString(QStringLiteral("yyyy-MM-dd hh:mm")),
        board ? board->firmware() : QString(),
        QCoreApplication::applicationVersion(),
        QString(),
        QString(),
        rtc(),
        ethernet(),
        m_usbHub,
        m_mPCIe1,
        m_rfidUsb,
        m_ftdi,
        m_usbHost,
        m_touch,
        m_sdCard,
        m_buzzer,
        m_leds,
        m_speaker,
        m_cardScan,
        rfidService(),
        boardService(),
        m_lightSensor,
        m_rgbTest,
    };
    return values.join(QLatin1Char(';'));
}

QString Diagnostics::generateQr()
{
    QrCodeGenerator generator;
    // The prefix turns the SVG text into a data URL that an image element can load directly.
    return QStringLiteral("data:image/svg,") + generator.generateSvgQr(qrText(), 1, qrcodegen::QrCode::Ecc::MEDIUM);
}

// --- Card-path tests -------------------------------------------------------------------------------------------------

Diagnostics::Cycle Diagnostics::cycleFor(const QString& mode)
{
    if (mode == Dispense)
        return &Diagnostics::dispenseCycle;
    if (mode == AcceptEject)
        return &Diagnostics::acceptEjectCycle;
    if (mode == AcceptDispose || mode == AcceptDiscard)
        return &Diagnostics::acceptDisposeCycle;
    // Null marks an unknown mode; isTestMode and performTest both depend on it.
    return nullptr;
}

bool Diagnostics::isTestMode(const QString& mode)
{
    return cycleFor(mode) != nullptr;
}

QDeferred<Test> Diagnostics::performTest(const QString& name, int numberOfCards, const QString& id)
{
    Log.info(QStringLiteral("Received perform test request : mode=%1, cards=%2, id=%3")
                 .arg(Utils::printable(name), QString::number(numberOfCards), Utils::printable(id)));
    // Checks run from cheapest to the one with a side effect: session, running test, mode, card
    // count, then pause. A request for 0 cards is refused before the lane is touched.
    const Session::State session = m_terminal.sessionState();
    Log.warning(QStringLiteral("Session state is : ") + Session::stateToStr(session));

    Test test = Test::create(name, numberOfCards, id);
    if (session != Session::Idle && session != Session::Stopped)
        return refuse(test, QStringLiteral("A session is in progress"));
    // Not only while cycles remain: a test waiting for its last card's disposal is still running.
    if (m_running)
        return refuse(test, QStringLiteral("Another test is already in progress"));
    // Checked before the pause: a test that no cycle runs, or that runs none, would hold the lane for ever.
    const Cycle cycle = cycleFor(name);
    if (!cycle)
        return refuse(test, QStringLiteral("Unknown test mode"));
    if (numberOfCards < 1)
        return refuse(test, QStringLiteral("Invalid number of cards"));
    // A refused pause is reported like a busy session, and the lane is not held.
    if (!m_terminal.pause())
        return refuse(test, QStringLiteral("A session is in progress"));

    m_test = test;
    // A new serial makes callbacks still pending from any earlier test ignore themselves.
    ++m_serial;
    m_running = true;
    // This test holds the lane now and lets it go at its own end.
    m_resumePending = false;
    Log.info(QStringLiteral("Test started : mode=%1 cards=%2 id=%3")
                 .arg(name, QString::number(numberOfCards), Utils::printable(id)));
    emit testStarted(m_test.delivered());
    // testStarted goes out first; the first card operation starts only after firstCycleMs.
    runLater(cycle, m_timing.firstCycleMs);
    return test.deferred();
}

void Diagnostics::performTestQml(const QString& name, int numberOfCards)
{
    performTest(name, numberOfCards);
}

QDeferred<Test> Diagnostics::refuse(Test test, const QString& error)
{
    // The lane was not paused for it and the test under way, if any, is not its own: it ends alone.
    test.setFail(error, {});
    logFinish(test);
    const QDeferred<Test> deferred = test.deferred();
    // The signal and the resolve carry the refused test only, and m_test keeps whatever test is
    // current.
    emit testFinished(test.delivered());
    deferred.resolve(test.delivered());
    return deferred;
}

bool Diagnostics::cancelTest()
{
    Log.info(QStringLiteral("Received cancel test request"));
    // A second cancel of the same test is refused, since its end is already queued.
    if (!m_running || m_test.isCancelled()) {
        Log.critical(QStringLiteral("ERROR: Cancel test failed: No test in proress"));
        return false;
    }
    m_test.cancel();
    // Ended at once, not at the end of the cycle under way, which may wait long (a card to insert, a lost report);
    // from the event loop, so that the asker hears of the accepted cancel before the test's end. The card operation
    // under way still holds the lane and the next test until it ends.
    const quint64 serial = m_serial;
    QTimer::singleShot(0, this, [this, serial] {
        // If the test ended before the zero-delay timer ran, finish() has moved the serial on and
        // this does nothing.
        if (!isCurrent(serial))
            return;
        m_test.setFail(QStringLiteral("Cancelled"), m_test.tag());
        finish();
    });
    return true;
}

void Diagnostics::runLater(Cycle cycle, int msec)
{
    const quint64 serial = m_serial;
    // Each run and each busy retry captures the serial, so a retry chain dies once its test ends.
    QTimer::singleShot(msec, this, [this, cycle, serial] {
        if (!isCurrent(serial))
            return;
        // A cancel during the pause ends the test here: no cycle under way would end it.
        if (m_test.isCancelled()) {
            m_test.setFail(QStringLiteral("Cancelled"), m_test.tag());
            finish();
            return;
        }
        // The issuer is looked up anew on every run; a missing one fails the test instead of
        // retrying.
        manager::CardIssuer* issuer = m_terminal.cardIssuer();
        if (!issuer) {
            m_test.setFail(QStringLiteral("No cardIssuer instance"), {});
            finish();
            return;
        }
        // The lane's own card operation may outlive the pause (a card being prepared when the test came), and so may
        // the operation of a cancelled test: a cycle started beside it would take its card or switch its reader off
        // under it.
        if (issuer->isBusy() || m_openSteps > 0) {
            Log.info(QStringLiteral("Card issuer busy, test waits"));
            // Retries every shortCycleMs until both the issuer and the earlier operations are
            // done.
            runLater(cycle, m_timing.shortCycleMs);
            return;
        }
        (this->*cycle)(*issuer);
    });
}

void Diagnostics::scheduleNext(int msec)
{
    // Checked before the cancel, so a test whose last card is already in passes even if a cancel
    // came meanwhile. The cancel's queued end then finds the serial changed.
    if (m_test.isFinished()) {
        m_test.setPass();
        finish();
    } else if (m_test.isCancelled()) {
        m_test.setFail(QStringLiteral("Cancelled"), m_test.tag());
        finish();
    } else {
        // The name is a known mode here, since performTest refused any other.
        runLater(cycleFor(m_test.name()), msec);
    }
}

void Diagnostics::dispenseCycle(manager::CardIssuer& issuer)
{
    const quint64 serial = m_serial;
    // Only one disposal link exists at a time: the previous cycle's is dropped before the new one
    // is made.
    dropIssuerLinks();
    m_dispenseAnswered = false;
    m_dispenseDisposed = false;
    m_disposedLink = connect(&issuer, &manager::CardIssuer::cardDisposed, this, [this, serial] {
        if (!isCurrent(serial))
            return;
        m_dispenseDisposed = true;
        dispenseStepDone();
    });
    // The fallback delay is read now, before the operation starts.
    const int reportMs = issuer.timing().sensorMs;
    track(issuer.testDispense())
        .done(this,
            [this, serial, reportMs](const manager::CardIssuer::Result& result) {
                if (!isCurrent(serial))
                    return;
                // Tag and count move on with the answer, before the disposal is known.
                m_test.setTag(result.card);
                m_test.incrCardIndex();
                announceProgress();
                m_dispenseAnswered = true;
                if (!m_dispenseDisposed) {
                    // Only armed when the disposal has not come yet. If it comes in time, the flag
                    // set by the link makes this timer a no-op.
                    QTimer::singleShot(reportMs, this, [this, serial] {
                        if (!isCurrent(serial) || m_dispenseDisposed || !m_dispenseAnswered)
                            return;
                        Log.warning(QStringLiteral("WARN: No disposal report for card : ") + m_test.cardId());
                        m_dispenseDisposed = true;
                        dispenseStepDone();
                    });
                }
                // Completes the cycle now if the disposal was reported before the answer.
                dispenseStepDone();
            })
        .fail(this, [this, serial](const manager::CardIssuer::Result& result) {
            if (isCurrent(serial))
                cycleFailed(result);
        });
}

void Diagnostics::dispenseStepDone()
{
    // The dispenser may report the disposal before or after it answers; going on at the first of the two dispensed
    // one card too many at the end.
    if (m_dispenseAnswered && m_dispenseDisposed)
        scheduleNext(m_timing.shortCycleMs);
}

void Diagnostics::acceptEjectCycle(manager::CardIssuer& issuer)
{
    const quint64 serial = m_serial;
    const auto failed = [this, serial](const manager::CardIssuer::Result& result) {
        if (isCurrent(serial))
            cycleFailed(result);
    };
    const auto ejectThen = [this, serial, failed](int nextMs) {
        manager::CardIssuer* issuer = m_terminal.cardIssuer();
        track(issuer->testAcceptEject())
            .done(this,
                [this, serial, nextMs](const manager::CardIssuer::Result& result) {
                    if (isCurrent(serial))
                        cycleSucceeded(result, nextMs);
                })
            .fail(this, failed);
    };
    // From Ready the cycle first waits up to 60 seconds for a card, then ejects, and the next
    // cycle follows after shortCycleMs. In any other state it only ejects, and the next cycle
    // waits longCycleMs.
    if (issuer.state() == manager::CardIssuer::Ready) {
        // Both operations go through track(), so a cancel during the card wait still keeps the
        // lane held until that wait ends.
        track(issuer.acceptCard(AcceptWaitSec))
            .done(this,
                [this, serial, ejectThen](const manager::CardIssuer::Result&) {
                    if (isCurrent(serial))
                        ejectThen(m_timing.shortCycleMs);
                })
            .fail(this, failed);
    } else {
        ejectThen(m_timing.longCycleMs);
    }
}

void Diagnostics::acceptDisposeCycle(manager::CardIssuer& issuer)
{
    const quint64 serial = m_serial;
    // One operation per card; the next cycle always waits longCycleMs.
    track(issuer.testAcceptDispose())
        .done(this,
            [this, serial](const manager::CardIssuer::Result& result) {
                if (isCurrent(serial))
                    cycleSucceeded(result, m_timing.longCycleMs);
            })
        .fail(this, [this, serial](const manager::CardIssuer::Result& result) {
            if (isCurrent(serial))
                cycleFailed(result);
        });
}

void Diagnostics::cycleSucceeded(const manager::CardIssuer::Result& result, int nextMs)
{
    // The card of the answer becomes the test's tag before progress is announced, so listeners see
    // it.
    m_test.setTag(result.card);
    m_test.incrCardIndex();
    announceProgress();
    scheduleNext(nextMs);
}

void Diagnostics::cycleFailed(const manager::CardIssuer::Result& result)
{
    // The failure keeps the card of the failed operation, unlike a cancel or a refusal.
    m_test.setFail(result.error, result.card);
    finish();
}

void Diagnostics::announceProgress()
{
    Log.info(QStringLiteral("Test progress : name=%1 card=%2/%3 cardId=%4")
                 .arg(m_test.name(), QString::number(m_test.currCardIndex()), QString::number(m_test.numberOfCards()),
                     m_test.cardId()));
    const QDeferred<Test> deferred = m_test.deferred();
    // Progress after the deferred has resolved would reach nobody, so only a warning is logged.
    if (!deferred.isPending()) {
        Log.warning(QStringLiteral("WARN: Test defer has already been resolved"));
        return;
    }
    emit testProgress(m_test.delivered());
    deferred.notify(m_test.delivered());
}

void Diagnostics::finish()
{
    logFinish(m_test);
    // Everything of this test is let go before anyone hears of its end, which may start the next test at once.
    ++m_serial;
    // Cleared before any signal, so a listener that starts a test at once is not refused.
    m_running = false;
    dropIssuerLinks();
    m_resumePending = true;
    // With no operation open the resume is scheduled now; otherwise the last stepEnded() schedules
    // it.
    if (m_openSteps == 0)
        resumeWhenIdle();

    const Test test = m_test.delivered();
    const QDeferred<Test> deferred = m_test.deferred();
    if (!deferred.isPending()) {
        Log.warning(QStringLiteral("WARN: Test defer has already been resolved"));
        return;
    }
    emit testFinished(test);
    deferred.resolve(test);
}

QDeferred<manager::CardIssuer::Result> Diagnostics::track(QDeferred<manager::CardIssuer::Result> step)
{
    // Counted at once, so runLater sees the operation as open even before any answer arrives.
    ++m_openSteps;
    // Registered before the cycle's own callbacks, so these see the operation ended.
    step.done(this, [this](const manager::CardIssuer::Result&) { stepEnded(); })
        .fail(this, [this](const manager::CardIssuer::Result&) { stepEnded(); });
    return step;
}

void Diagnostics::stepEnded()
{
    --m_openSteps;
    // Only the last open operation, after a test has ended, schedules the resume.
    if (m_openSteps == 0 && m_resumePending)
        resumeWhenIdle();
}

void Diagnostics::resumeWhenIdle()
{
    m_resumePending = false;
    // finish() has already moved the serial on, so a test started later changes it again and this
    // resume is skipped. For example, ending at serial 5 captures 5, and a new test makes it 6.
    const quint64 ended = m_serial;
    QTimer::singleShot(m_timing.resumeMs, this, [this, ended] {
        // A test started meanwhile holds the lane again and lets it go at its own end.
        if (ended == m_serial)
            m_terminal.resume();
    });
}

void Diagnostics::logFinish(const Test& test) const
{
    const QString values = QStringLiteral("name=%1 cards=%2/%3 id=%4")
                               .arg(Utils::printable(test.name()), QString::number(test.currCardIndex()),
                                   QString::number(test.numberOfCards()), Utils::printable(test.id()));
    // A passed test is logged as info; any other is logged as critical with its error.
    if (test.result())
        Log.info(QStringLiteral("Test success : ") + values);
    else
        Log.critical(QStringLiteral("Test failed : ") + values + QStringLiteral(" error=") + test.error());
}

void Diagnostics::dropIssuerLinks()
{
    // Disconnecting a connection that is already gone or was never made does nothing, so this is
    // also called when no dispense has run.
    disconnect(m_disposedLink);
}

#pragma once

#include "app/Test.h"
#include "cards/CardIssuer.h"
#include "common/QDeferred.h"

#include <QDateTime>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class DiagnosticsTarget;

// The health of the terminal's peripherals for the maintenance pages (USB devices, SD card, network, the
// technician's own checks), the written test report with the same values as a QR image, and the card-path tests:
// cycles of dispensing, of accepting and ejecting, or of accepting and disposing of cards, run through the card
// issuer while the lane is held. One test runs at a time; each ends in testFinished and in its deferred result, which
// always resolves (a failed or refused test too). The controller owns it and the lane it works on, which outlives it;
// the MQTT control channel starts and cancels tests through it. GUI thread only.
class Diagnostics : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString rtc READ rtc NOTIFY rtcChanged)
    Q_PROPERTY(QString ethernet READ ethernet NOTIFY ethernetChanged)
    Q_PROPERTY(QString usbHub READ usbHub NOTIFY usbHubChanged)
    Q_PROPERTY(QString mPCIe1 READ mPCIe1 NOTIFY mPCIe1Changed)
    Q_PROPERTY(QString rfidUsb READ rfidUsb NOTIFY rfidUsbChanged)
    Q_PROPERTY(QString ftdi READ ftdi NOTIFY ftdiChanged)
    Q_PROPERTY(QString usbHost READ usbHost NOTIFY usbHostChanged)
    Q_PROPERTY(QString touch READ touch NOTIFY touchChanged)
    Q_PROPERTY(QString sdCard READ sdCard NOTIFY sdCardChanged)
    Q_PROPERTY(QString buzzer READ buzzer WRITE setBuzzer NOTIFY buzzerChanged)
    Q_PROPERTY(QString leds READ leds WRITE setLeds NOTIFY ledsChanged)
    Q_PROPERTY(QString speaker READ speaker WRITE setSpeaker NOTIFY speakerChanged)
    Q_PROPERTY(QString cardScan READ cardScan WRITE setCardScan NOTIFY cardScanChanged)
    Q_PROPERTY(QString lightSensor READ lightSensor WRITE setLightSensor NOTIFY lightSensorChanged)
    Q_PROPERTY(QString rgbTest READ rgbTest WRITE setRgbTest NOTIFY rgbTestChanged)
    Q_PROPERTY(QString ignition READ ignition NOTIFY ignitionChanged)
    Q_PROPERTY(QString temperature READ temperature NOTIFY temperatureChanged)
    Q_PROPERTY(QString voltage READ voltage NOTIFY voltageChanged)
    Q_PROPERTY(QString boardService READ boardService NOTIFY boardServiceChanged)
    Q_PROPERTY(QString rfidService READ rfidService NOTIFY rfidServiceChanged)
    Q_PROPERTY(QString testPercent READ testPercent NOTIFY testProgress)

public:
    // A USB device on the board's hub: its sysfs directory under the devices' root and the "vendor:product" id it
    // must show ("*" or "any": present is enough).
    struct UsbDevice
    {
        QString name;
        QString expectedId;
        QString busPath;
    };
    // The board's devices in check order: "USB Hub #1", "mPCIE #1", "RFID", "USB Host", "FTDI", "Touch".
    static const QList<UsbDevice>& usbDevices();

    // The pauses of a test. The defaults are the lane's; tests shorten them.
    struct Timing
    {
        int firstCycleMs = 500; // from the start to the first cycle
        int shortCycleMs = 500; // before the next dispense cycle, or accept-and-eject cycle from Ready
        int longCycleMs = 1000; // before any other next cycle
        int resumeMs = 1000; // from a test's end to letting the lane go
    };

    using Now = std::function<QDateTime()>;

    static const QString DefaultUsbRoot; // "/sys/bus/usb/devices"
    static const QString DefaultSdCardDevice; // "/dev/mmcblk1p1"
    static const QString DefaultReportFolder; // "." (the working directory)

    explicit Diagnostics(DiagnosticsTarget& terminal, QObject* parent = nullptr);
    ~Diagnostics() override;

    QString rtc() const { return {}; }
    QString ethernet() const;
    QString usbHub() const { return m_usbHub; }
    QString mPCIe1() const { return m_mPCIe1; }
    QString rfidUsb() const { return m_rfidUsb; }
    QString ftdi() const { return m_ftdi; }
    QString usbHost() const { return m_usbHost; }
    QString touch() const { return m_touch; }
    QString sdCard() const { return m_sdCard; }
    QString buzzer() const { return m_buzzer; }
    QString leds() const { return m_leds; }
    QString speaker() const { return m_speaker; }
    QString cardScan() const { return m_cardScan; }
    QString lightSensor() const { return m_lightSensor; }
    QString rgbTest() const { return m_rgbTest; }
    QString ignition() const { return {}; }
    QString temperature() const { return {}; }
    QString voltage() const { return {}; }
    QString boardService() const { return {}; }
    QString rfidService() const { return QStringLiteral("ERROR"); }
    QString testPercent() const { return QString::number(m_test.percent()); }

    void setBuzzer(const QString& result);
    void setLeds(const QString& result);
    void setSpeaker(const QString& result);
    void setCardScan(const QString& result);
    void setLightSensor(const QString& result);
    void setRgbTest(const QString& result);

    // A mode a test can run in: "dispense", "acceptEject", "acceptDispose" or "acceptDiscard".
    static bool isTestMode(const QString& mode);

    // The test under way, or the last one; an empty test before the first.
    Test currentTest() const { return m_test; }

    // Seams: where the USB devices, the SD card and the report are looked for, "now", and the pauses of a test.
    void setUsbRoot(const QString& path) { m_usbRoot = path; }
    void setSdCardDevice(const QString& path) { m_sdCardDevice = path; }
    void setReportFolder(const QString& path) { m_reportFolder = path; }
    void setNow(Now now) { m_now = std::move(now); }
    void setTiming(const Timing& timing) { m_timing = timing; }

    // The report's text, lines joined by "\n" without a final one.
    QString reportText() const;
    // The values of the QR image, joined by ";": the text of the QR code the page shows.
    QString qrText() const;

public slots:
    void start(int intervalSec = 1);
    void stop();
    void saveReport();
    QString generateQr();
    QDeferred<Test> performTest(const QString& name, int numberOfCards, const QString& id = QString());
    bool cancelTest();
    void performTestQml(const QString& name, int numberOfCards);

signals:
    void rtcChanged();
    void ethernetChanged();
    void usbHubChanged();
    void mPCIe1Changed();
    void rfidUsbChanged();
    void ftdiChanged();
    void usbHostChanged();
    void touchChanged();
    void sdCardChanged();
    void buzzerChanged();
    void ledsChanged();
    void ignitionChanged();
    void temperatureChanged();
    void voltageChanged();
    void speakerChanged();
    void cardScanChanged();
    void saveReportFinished(bool result, const QString& message);
    void rfidServiceChanged();
    void boardServiceChanged();
    void lightSensorChanged();
    void rgbTestChanged();
    void testStarted(const Test& test);
    void testProgress(const Test& test);
    void testFinished(const Test& test);

private:
    using Cycle = void (Diagnostics::*)(manager::CardIssuer& issuer);

    void check();
    // "OK", "ERROR" or "MISSING" for one device of the table.
    QString testUsbDevice(const UsbDevice& device) const;
    QString readTrimmed(const QString& path) const;
    void setResult(QString& member, const QString& result, void (Diagnostics::*changed)());

    // A request that is not run: it fails at once and ends alone, leaving the lane and the current test as they are.
    QDeferred<Test> refuse(Test test, const QString& error);
    // The cycle that runs a mode; null for a mode the diagnostics do not know.
    static Cycle cycleFor(const QString& mode);
    // Runs cycle after msec, if the current test is still serial and still under way by then.
    void runLater(Cycle cycle, int msec);
    void dispenseCycle(manager::CardIssuer& issuer);
    void acceptEjectCycle(manager::CardIssuer& issuer);
    void acceptDisposeCycle(manager::CardIssuer& issuer);
    // A dispense cycle goes on once both its answer and the card's disposal are in, in either order; a disposal that
    // is not reported within the card issuer's own sensor time is taken as done, the answer having said so.
    void dispenseStepDone();
    // The card operation of a cycle: counted while under way, since a test may end before it does (a cancel) and
    // neither the lane nor the next test may share the card path with it.
    QDeferred<manager::CardIssuer::Result> track(QDeferred<manager::CardIssuer::Result> step);
    void stepEnded();
    // Lets the lane go resumeMs after the test's last card operation has ended, unless a test holds it by then.
    void resumeWhenIdle();
    // The end of a cycle under way: the test passes, ends as cancelled or goes on after msec.
    void scheduleNext(int msec);
    void cycleSucceeded(const manager::CardIssuer::Result& result, int nextMs);
    void cycleFailed(const manager::CardIssuer::Result& result);
    void announceProgress();
    void finish();
    void logFinish(const Test& test) const;
    // Callbacks of the cycles of the current test check that it is still the one they belong to.
    bool isCurrent(quint64 serial) const { return serial == m_serial; }
    void dropIssuerLinks();

    DiagnosticsTarget& m_terminal;
    QTimer m_checkTimer;
    QString m_usbHub;
    QString m_mPCIe1;
    QString m_rfidUsb;
    QString m_ftdi;
    QString m_usbHost;
    QString m_touch;
    QString m_sdCard;
    QString m_buzzer;
    QString m_leds;
    QString m_speaker;
    QString m_cardScan;
    QString m_lightSensor;
    QString m_rgbTest;
    Test m_test;
    quint64 m_serial = 0;
    // The current test has started and not ended yet (a cancelled one ends at once).
    bool m_running = false;
    // Card operations of cycles still under way, whichever test they belonged to.
    int m_openSteps = 0;
    // An ended test waits for those operations before the lane is let go.
    bool m_resumePending = false;
    // The dispense cycle under way: whether its answer and its card's disposal have come.
    bool m_dispenseAnswered = false;
    bool m_dispenseDisposed = false;
    QMetaObject::Connection m_disposedLink;

    QString m_usbRoot = DefaultUsbRoot;
    QString m_sdCardDevice = DefaultSdCardDevice;
    QString m_reportFolder = DefaultReportFolder;
    Now m_now;
    Timing m_timing;
};

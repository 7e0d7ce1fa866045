#pragma once

#include "common/QDeferred.h"
#include "lane/GpioBackend.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

namespace manager {

class CommandRunner;

// The panel computer's digital I/O board: eight pins (GPIO 0 to 7) read through the board vendor's library, the
// board's identity, and the brightness of the display on output "HDMI-1" driven through xrandr. Pins whose direction
// has been set are polled every 100 ms and each change of level is announced once. The terminal owns one board; the
// driver's button and the vehicle loop are built on its pins, and the operator interface shows it as "board".
// Everything runs on the GUI thread. The brightness commands run while the event loop goes on, one at a time: the
// brightness is read at its first use and kept, and the change signal tells when it is known or has changed.
class MIOBoard : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(int displayBrightness READ displayBrightness WRITE setDisplayBrightness NOTIFY displayBrightnessChanged)

public:
    struct GPIOMonitor
    {
        int gpio = 0;
        // Direction last set through the board: 0 not polled, anything else a polled input.
        int dir = 0;
        // Last level seen on the pin.
        int level = 1;
    };

    static constexpr int PinCount = 8;
    static constexpr int PollIntervalMs = 100;
    // Time limit of each brightness command.
    static constexpr int CommandTimeoutMs = 1000;
    // Board strings of the model and the firmware, and the buffer they are read into.
    static constexpr quint32 ModelString = 1;
    static constexpr quint32 FirmwareString = 7;
    static constexpr quint32 StringBufferSize = 1000;

    explicit MIOBoard(QObject* parent = nullptr);
    ~MIOBoard() override;

    QString manufacturer() const { return m_manufacturer; }
    QString model() const { return m_model; }
    QString firmware() const { return m_firmware; }

    // The direction or level read from the board; -1 when the read fails.
    int gpioDir(int pin);
    int gpioState(int pin);
    // Sets the direction (1 input, 0 output); a pin with a direction other than 0 is polled from then on.
    void setGpioDir(int pin, int dir);
    // Sets an output pin's level.
    void setGpioState(int pin, int state);

    // The brightness in percent as last read or set; -1 while it is not known. A call while it is not known starts a
    // read of it, and displayBrightnessChanged follows once it is.
    int displayBrightness();
    // Reads the brightness and sets it when it differs; the kept value follows once xrandr has taken it. Asked while
    // a command runs, the latest percentage is set after it.
    void setDisplayBrightness(int percent);

    // Test seams: the poll interval (100 ms by default), the polls run so far, and the time limit of each brightness
    // command (CommandTimeoutMs by default).
    void setPollInterval(int ms);
    quint64 polls() const { return m_polls; }
    void setCommandTimeout(int ms) { m_commandTimeoutMs = ms; }

signals:
    void manufacturerChanged();
    void modelChanged();
    void firmwareChanged();
    void gpioStateChanged(int pin, int state);
    void gpioDirChanged(int pin, int dir);
    void displayBrightnessChanged();

private slots:
    void onGpiosMonitor();

private:
    bool isPin(int pin) const;
    QString boardString(quint32 id) const;
    // Runs the query: resolved with the percentage it shows, or -1 (logged).
    QDeferred<int> queryBrightness();
    void startRead();
    void startSet(int percent);
    // Sets percent when the display shows another brightness (current, -1 when unknown): resolved with the
    // brightness kept once done.
    QDeferred<int> changeBrightness(int current, int percent);
    void keepBrightness(int percent);
    void brightnessCommandsEnded();

    std::shared_ptr<GpioBackend> m_gpio;
    std::unique_ptr<CommandRunner> m_runner;
    QList<GPIOMonitor> m_monitors;
    QString m_manufacturer;
    QString m_model;
    QString m_firmware;
    int m_brightness = -1;
    int m_commandTimeoutMs = CommandTimeoutMs;
    bool m_brightnessBusy = false; // a read or a set is running
    std::optional<int> m_wantedBrightness; // asked while one ran
    quint64 m_polls = 0;
    QTimer* m_pollTimer = nullptr;
};

} // namespace manager

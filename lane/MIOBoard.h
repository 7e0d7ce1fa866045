#pragma once

#include "lane/GpioBackend.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

namespace manager {

class CommandRunner;

// The panel computer's digital I/O board: eight pins (GPIO 0 to 7) read through the board vendor's library, the
// board's identity, and the brightness of the display on output "HDMI-1" driven through xrandr. Pins whose direction
// has been set are polled every 100 ms and each change of level is announced once. The terminal owns one board; the
// driver's button and the vehicle loop are built on its pins, and the operator interface shows it as "board".
// Everything runs on the GUI thread; a brightness command blocks it for at most a second.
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

    // The brightness in percent as xrandr reports it now; -1 when it cannot be read.
    int displayBrightness() const;
    void setDisplayBrightness(int percent);

    // Test seams: the poll interval (100 ms by default), and the polls run so far.
    void setPollInterval(int ms);
    quint64 polls() const { return m_polls; }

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

    std::shared_ptr<GpioBackend> m_gpio;
    std::unique_ptr<CommandRunner> m_runner;
    QList<GPIOMonitor> m_monitors;
    QString m_manufacturer;
    QString m_model;
    QString m_firmware;
    int m_lastBrightness = 0;
    quint64 m_polls = 0;
    QTimer* m_pollTimer = nullptr;
};

} // namespace manager

/*
 * Drives the I/O board through the GPIO backend current when it is made, and the display
 * brightness through shell commands. The constructor initialises the backend, reads the model and
 * firmware strings and starts a timer that polls every pin with a non-zero direction, announcing
 * each change of level once. setGpioDir and setGpioState read the pin first and call the backend
 * only when the value differs, keeping the pin's monitor entry in step either way. Brightness
 * reads and sets run through the command runner one at a time: m_brightnessBusy marks a running
 * command, and a set asked meanwhile is kept and started when it ends.
 */
#include "lane/MIOBoard.h"

#include "common/ComponentLog.h"
#include "common/Utils.h"
#include "system/CommandRunner.h"

#include <QByteArray>
#include <QStringList>
#include <QtMath>

#include <utility>

namespace manager {

namespace {

    const ComponentLog Log(QStringLiteral("[MIOBoard] "));

    const QString Shell = QStringLiteral("/bin/sh");
    // Takes the Brightness line within ten lines after the HDMI-1 entry of the verbose listing;
    // queryBrightness reads the factor after its colon.
    const QString QueryCommand = QStringLiteral("xrandr --verbose | grep -A 10 HDMI-1 | grep Brightness");
    // The factor is appended with two decimals, 0.80 for 80 percent.
    const QString SetCommand = QStringLiteral("xrandr --output HDMI-1 --brightness ");

    QString pinText(int pin)
    {
        return QStringLiteral("GPIO-") + QString::number(pin);
    }

    QString statusText(GpioBackend::Status status)
    {
        return QStringLiteral(", SUSI_STATUS code ") + QString::number(status);
    }

} // namespace

MIOBoard::MIOBoard(QObject* parent)
    : QObject(parent)
    , m_gpio(GpioBackend::instance())
    , m_runner(std::make_unique<ProcessRunner>())
    , m_pollTimer(new QTimer(this))
{
    // Which backend the pins are read through: on a machine without the vendor's library no input ever changes.
    Log.info(QStringLiteral("Board backend : ") + m_gpio->name());
    // A failed initialisation is only logged: the board goes on, and each later call answers with
    // whatever status the backend gives.
    const GpioBackend::Status status = m_gpio->initialize();
    if (status != GpioBackend::Success)
        Log.critical(QStringLiteral("ERROR: Failed to initialize Susi4 library, code ") + QString::number(status));
    else
        qCDebug(Log.category()).noquote() << Log.prefix() + QStringLiteral("SUSI library initialized");

    m_manufacturer = QStringLiteral("Advantech");
    // An identity string that cannot be read is left empty.
    m_model = boardString(ModelString);
    m_firmware = boardString(FirmwareString);

    connect(m_pollTimer, &QTimer::timeout, this, &MIOBoard::onGpiosMonitor);
    m_pollTimer->setInterval(PollIntervalMs);
    m_pollTimer->start();

    // Entries start unpolled with level 1, so the first read of 0 on a polled pin counts as a
    // change. The index equals the pin number, which setGpioDir and setGpioState rely on.
    for (int pin = 0; pin < PinCount; ++pin)
        m_monitors.append(GPIOMonitor { pin, 0, 1 });
}

MIOBoard::~MIOBoard() = default;

QString MIOBoard::boardString(quint32 id) const
{
    // Zero-filled, so the text ends inside the buffer even when the library writes none.
    QByteArray buffer(int(StringBufferSize), '\0');
    quint32 length = StringBufferSize;
    if (m_gpio->boardString(id, buffer.data(), &length) != GpioBackend::Success)
        return {};
    // The text ends at its first zero byte, whatever length the library reports.
    return QString::fromLatin1(buffer.constData(), int(qstrnlen(buffer.constData(), StringBufferSize)));
}

bool MIOBoard::isPin(int pin) const
{
    return pin >= 0 && pin < PinCount;
}

void MIOBoard::setPollInterval(int ms)
{
    m_pollTimer->setInterval(ms);
}

void MIOBoard::onGpiosMonitor()
{
    for (GPIOMonitor& monitor : m_monitors) {
        // Pins never set to a non-zero direction are not read.
        if (monitor.dir == 0)
            continue;
        quint32 level = 0;
        // A failed read is skipped without a log; the last level stays and the pin is read again
        // at the next tick.
        if (m_gpio->getLevel(quint32(monitor.gpio), 0, &level) != GpioBackend::Success)
            continue;
        if (int(level) == monitor.level)
            continue;
        Log.info(pinText(monitor.gpio) + QStringLiteral(" state change from ") + QString::number(monitor.level)
            + QStringLiteral(" to ") + QString::number(level));
        // Recorded before the signal, so a slot that asks for the state sees the new level.
        monitor.level = int(level);
        emit gpioStateChanged(monitor.gpio, int(level));
    }
    // Counts ticks, not changes.
    ++m_polls;
}

int MIOBoard::gpioDir(int pin)
{
    quint32 dir = 0;
    // An out-of-range pin fails before the backend is called.
    if (!isPin(pin) || m_gpio->getDirection(quint32(pin), 0, &dir) != GpioBackend::Success) {
        Log.critical(QStringLiteral("ERROR: Failed to get mode for ") + pinText(pin));
        return -1;
    }
    qCDebug(Log.category()).noquote() << Log.prefix() + QStringLiteral("Got direction-") + QString::number(dir)
            + QStringLiteral(" for ") + pinText(pin);
    return int(dir);
}

int MIOBoard::gpioState(int pin)
{
    quint32 level = 0;
    if (!isPin(pin) || m_gpio->getLevel(quint32(pin), 0, &level) != GpioBackend::Success) {
        Log.critical(QStringLiteral("ERROR: Failed to get mode for ") + pinText(pin));
        return -1;
    }
    qCDebug(Log.category()).noquote() << Log.prefix() + QStringLiteral("Got state-") + QString::number(level)
            + QStringLiteral(" for ") + pinText(pin);
    return int(level);
}

void MIOBoard::setGpioDir(int pin, int dir)
{
    if (!isPin(pin)) {
        Log.critical(QStringLiteral("ERROR: No such ") + pinText(pin));
        return;
    }
    quint32 current = 0;
    const GpioBackend::Status read = m_gpio->getDirection(quint32(pin), 0, &current);
    if (read != GpioBackend::Success) {
        Log.critical(QStringLiteral("ERROR: Failed to get mode for ") + pinText(pin) + statusText(read));
        return;
    }
    GPIOMonitor& monitor = m_monitors[pin];
    // Already at that direction: only the monitor entry is brought in step, with no signal, so a
    // pin already an input at start is polled from here on.
    if (int(current) == dir) {
        Log.info(pinText(pin) + QStringLiteral(" already set to direction ") + QString::number(dir));
        monitor.dir = dir;
        return;
    }
    // A pin the board refused stays as it was: neither announced nor polled as an input it is not.
    const GpioBackend::Status set = m_gpio->setDirection(quint32(pin), 0, dir != 0 ? 1 : 0);
    // Any non-zero direction is sent to the backend as 1 but kept in the monitor as given.
    if (set != GpioBackend::Success) {
        Log.critical(QStringLiteral("ERROR: Failed to set mode for ") + pinText(pin) + statusText(set));
        return;
    }
    // Emitted before the direction is recorded.
    emit gpioDirChanged(pin, dir);
    monitor.dir = dir;
    Log.info(
        QStringLiteral("Succesfully set ") + pinText(pin) + QStringLiteral(" to direction ") + QString::number(dir));
}

void MIOBoard::setGpioState(int pin, int state)
{
    if (!isPin(pin)) {
        Log.critical(QStringLiteral("ERROR: No such ") + pinText(pin));
        return;
    }
    quint32 current = 0;
    const GpioBackend::Status read = m_gpio->getLevel(quint32(pin), 0, &current);
    if (read != GpioBackend::Success) {
        Log.critical(QStringLiteral("ERROR: Failed to get mode for ") + pinText(pin) + statusText(read));
        return;
    }
    GPIOMonitor& monitor = m_monitors[pin];
    // Keeping the monitor's level at the written value stops the next poll from reporting this
    // write again as a change.
    if (int(current) == state) {
        Log.info(pinText(pin) + QStringLiteral(" already has state ") + QString::number(state));
        monitor.level = state;
        return;
    }
    const GpioBackend::Status set = m_gpio->setLevel(quint32(pin), 0, state != 0 ? 1 : 0);
    if (set != GpioBackend::Success) {
        Log.critical(QStringLiteral("ERROR: Failed to set state for ") + pinText(pin) + statusText(set));
        return;
    }
    emit gpioStateChanged(pin, state);
    monitor.level = state;
    Log.info(pinText(pin) + QStringLiteral(" state change from ") + QString::number(current) + QStringLiteral(" to ")
        + QString::number(state));
}

int MIOBoard::displayBrightness()
{
    // Starts a read only while the value is unknown and no command runs; this call still returns
    // -1, and displayBrightnessChanged follows once the read has ended.
    if (m_brightness < 0 && !m_brightnessBusy)
        startRead();
    return m_brightness;
}

void MIOBoard::setDisplayBrightness(int percent)
{
    // Only the latest request is kept: 30 and then 60 asked during a read leave 60, set once the
    // read ends.
    if (m_brightnessBusy) {
        m_wantedBrightness = percent;
        return;
    }
    startSet(percent);
}

QDeferred<int> MIOBoard::queryBrightness()
{
    QDeferred<int> percent;
    // Through the shell because the query is a pipeline; an empty output is what the parse below
    // sees on a timeout, a failed command or no Brightness line.
    m_runner->run(Shell, { QStringLiteral("-c"), QueryCommand }, m_commandTimeoutMs, this)
        .done(this, [percent](const CommandRunner::Result& result) {
            const QString text = QString::fromUtf8(result.output).trimmed();
            if (text.isEmpty()) {
                Log.critical(QStringLiteral("ERROR: xrandr query returned empty result. Is HDMI-1 connected?"));
                percent.resolve(-1);
                return;
            }
            // The line is split at colons; the second part is the factor.
            const QStringList parts = text.split(QLatin1Char(':'));
            if (parts.size() < 2) {
                Log.critical(QStringLiteral("ERROR: Failed to parse xrandr response: ") + Utils::printable(text));
                percent.resolve(-1);
                return;
            }
            // Rounded, not truncated: a factor such as 0.29 is not exact in binary and would read one percent low.
            percent.resolve(qRound(double(parts.at(1).trimmed().toFloat()) * 100.0));
        });
    return percent;
}

void MIOBoard::startRead()
{
    m_brightnessBusy = true;
    // Ending the command only after the value is kept lets a set waiting on it start from the
    // fresh value.
    queryBrightness().done(this, [this](int percent) {
        keepBrightness(percent);
        brightnessCommandsEnded();
    });
}

void MIOBoard::startSet(int percent)
{
    m_brightnessBusy = true;
    // changeBrightness always resolves, so the busy flag is always cleared and a waiting set
    // always starts.
    queryBrightness()
        .then(this, [this, percent](int current) { return changeBrightness(current, percent); })
        .done(this, [this](int) { brightnessCommandsEnded(); });
}

QDeferred<int> MIOBoard::changeBrightness(int current, int percent)
{
    // A failed query changes nothing; the value kept so far is handed back.
    if (current < 0) {
        Log.critical(QStringLiteral("ERROR: Failed to find Brightness value in xrandr output"));
        return QDeferred<int>::resolved(m_brightness);
    }
    // What the display shows now, also when it was changed outside the program.
    keepBrightness(current);
    if (current == percent) {
        Log.info(QStringLiteral("Display brightness already set to: ") + QString::number(percent));
        return QDeferred<int>::resolved(m_brightness);
    }
    QDeferred<int> kept;
    // Two decimals: 80 gives "0.80" and 5 gives "0.05".
    const QString factor = QString::number(float(percent) / 100.0f, 'f', 2);
    m_runner->run(Shell, { QStringLiteral("-c"), SetCommand + factor }, m_commandTimeoutMs, this)
        .done(this, [this, percent, kept](const CommandRunner::Result& result) {
            // A timed-out, crashed or non-zero exit keeps the earlier value; kept resolves in
            // every case.
            if (!result.finished || result.crashed || result.exitCode != 0) {
                Log.critical(QStringLiteral("ERROR: Failed to set brightness to: ") + QString::number(percent)
                    + QStringLiteral(" code: ") + QString::number(result.exitCode));
            } else {
                keepBrightness(percent);
                Log.info(QStringLiteral("Succesfully changed brighness to: ") + QString::number(percent));
            }
            kept.resolve(m_brightness);
        });
    return kept;
}

void MIOBoard::keepBrightness(int percent)
{
    // The signal fires only on a real change, so a repeated read of the same value is silent.
    if (percent == m_brightness)
        return;
    m_brightness = percent;
    emit displayBrightnessChanged();
}

void MIOBoard::brightnessCommandsEnded()
{
    m_brightnessBusy = false;
    // The kept request is taken out before starting it, so the new run does not find itself still
    // waiting.
    if (m_wantedBrightness)
        startSet(*std::exchange(m_wantedBrightness, std::nullopt));
}

} // namespace manager

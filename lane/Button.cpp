/*
 * Follows one pin of the I/O board and reports it as a push button: the board's gpioStateChanged
 * signal is filtered to this pin while the button is enabled, updates isPressed and lastPress, and
 * is passed on as pressed or released. waitPress turns the next pressed signal into a deferred
 * result, with a single-shot timer that rejects it after a given number of seconds.
 */
#include "lane/Button.h"

#include "common/ComponentLog.h"
#include "common/QDeferredWait.h"
#include "common/Utils.h"
#include "lane/MIOBoard.h"

#include <QTimer>

namespace manager {

namespace {

    const ComponentLog Log(QStringLiteral("[Button] "));

} // namespace

Button::Button(MIOBoard& board, int gpio, QObject* parent)
    : QObject(parent)
    , m_board(board)
    , m_gpio(gpio)
{
    init();
}

void Button::setSecondLength(int ms)
{
    m_secondMs = ms;
}

void Button::init()
{
    connect(&m_board, &MIOBoard::gpioStateChanged, this, &Button::onGpioStateChanged);
    // The pin's direction is set before its first read below.
    m_board.setGpioDir(m_gpio, 1);
    // A failed read (-1) counts as not pressed.
    m_isPressed = m_board.gpioState(m_gpio) > 0;
}

void Button::enable()
{
    if (m_isEnabled)
        return;
    Log.info(QStringLiteral("User button enabled"));
    m_isEnabled = true;
    emit isEnabledChanged();
}

void Button::disable()
{
    if (!m_isEnabled)
        return;
    Log.info(QStringLiteral("User button disabled"));
    m_isEnabled = false;
    emit isEnabledChanged();
}

// Other pins and every change while disabled are ignored, so isPressed keeps the value it had when
// the button was disabled until the pin changes again after enable.
void Button::onGpioStateChanged(int pin, int state)
{
    if (pin != m_gpio || !m_isEnabled)
        return;
    Log.info(QStringLiteral("User Button state changed : ")
        + (state != 0 ? QStringLiteral("pressed") : QStringLiteral("not pressed")));
    // Any non-zero state counts as pressed; lastPress is stamped only on a press.
    if (state != 0) {
        m_isPressed = true;
        m_lastPress = QDateTime::currentDateTime();
        emit lastPressChanged();
        emit isPressedChanged();
        emit pressed();
    } else {
        m_isPressed = false;
        emit isPressedChanged();
        emit released();
    }
}

QDeferred<> Button::waitPress(int sec)
{
    QDeferredWait<> wait;
    // Parented to the button, so the timer goes with it; finish stops it and deletes it later.
    auto* timer = new QTimer(this);
    // Either end drops every handler of the button's own pressed signal, those of other waits included.
    const auto finish = [this, timer] {
        timer->stop();
        timer->deleteLater();
        disconnect(this, &Button::pressed, this, nullptr);
    };
    // A button destroyed first ends the wait too, so that nobody waits on a button that is gone.
    wait.listen(
        this, &Button::pressed, this,
        [finish](const QDeferredWait<>& settling) {
            finish();
            settling.resolve();
        },
        [](const QDeferredWait<>& gone) { gone.reject(); });
    connect(timer, &QTimer::timeout, this, [finish, wait] {
        finish();
        wait.reject();
    });
    // No timer is started, so only a press or the button's destruction ends the wait.
    if (sec < 1)
        return wait.result();
    timer->setSingleShot(true);
    // sec seconds of m_secondMs each: 300 seconds of 1000 ms gives 300000 ms.
    timer->setInterval(Utils::cappedMsec(sec, m_secondMs));
    timer->start();
    return wait.result();
}

} // namespace manager

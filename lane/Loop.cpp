/*
 * Follows one board pin as the vehicle loop. init marks the pin as an input, which makes the board
 * poll it, and reads its starting level. Each later level change of that pin updates the state and
 * its time and raises vehiclePresent or vehicleLeft.
 */
#include "lane/Loop.h"

#include "common/ComponentLog.h"
#include "lane/MIOBoard.h"

namespace manager {

namespace {

    const ComponentLog Log(QStringLiteral("[Loop] "));

} // namespace

Loop::Loop(MIOBoard& board, int gpio, QObject* parent)
    : QObject(parent)
    , m_board(board)
    , m_gpio(gpio)
{
    init();
}

void Loop::init()
{
    connect(&m_board, &MIOBoard::gpioStateChanged, this, &Loop::onGpioStateChanged);
    // Direction 1 is what puts the pin in the board's polling; without it no change would ever
    // arrive here.
    m_board.setGpioDir(m_gpio, 1);
    // A failed read (-1) counts as free.
    m_isOccupied = m_board.gpioState(m_gpio) > 0;
}

void Loop::onGpioStateChanged(int pin, int state)
{
    // The board announces every pin through one signal.
    if (pin != m_gpio)
        return;
    Log.info(QStringLiteral("Magnetic Loop state changed : ")
        + (state != 0 ? QStringLiteral("occupied") : QStringLiteral("not-occupied")));
    m_lastChange = QDateTime::currentDateTime();
    m_isOccupied = state != 0;
    emit isOccupiedChanged();
    if (m_isOccupied)
        emit vehiclePresent();
    else
        emit vehicleLeft();
}

} // namespace manager

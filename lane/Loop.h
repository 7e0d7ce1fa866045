#pragma once

#include <QDateTime>
#include <QObject>

namespace manager {

class MIOBoard;

// The vehicle loop in the lane on one input pin of the I/O board: occupied while the pin is active. The engines
// follow vehiclePresent and vehicleLeft; a vehicle already on the loop at start shows only in isOccupied. The board
// is the terminal's and outlives it.
class Loop : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isOccupied READ isOccupied NOTIFY isOccupiedChanged)
    Q_PROPERTY(QDateTime lastChange READ lastChange NOTIFY isOccupiedChanged)

public:
    Loop(MIOBoard& board, int gpio, QObject* parent = nullptr);

    int gpio() const { return m_gpio; }
    bool isOccupied() const { return m_isOccupied; }
    QDateTime lastChange() const { return m_lastChange; }

signals:
    void isOccupiedChanged();
    void vehiclePresent();
    void vehicleLeft();

private:
    void init();
    void onGpioStateChanged(int pin, int state);

    MIOBoard& m_board;
    int m_gpio;
    bool m_isOccupied = false;
    QDateTime m_lastChange;
};

} // namespace manager

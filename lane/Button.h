#pragma once

#include "common/QDeferred.h"

#include <QDateTime>
#include <QObject>

namespace manager {

class MIOBoard;

// The driver's push button on one input pin of the I/O board: pressed while the pin is active. The entry engine and
// the terminal follow its pressed signal; the status document reads its properties. While disabled it ignores the
// pin altogether. The board is the terminal's and outlives it.
class Button : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(bool isPressed READ isPressed NOTIFY isPressedChanged)
    Q_PROPERTY(QDateTime lastPress READ lastPress NOTIFY lastPressChanged)

public:
    Button(MIOBoard& board, int gpio, QObject* parent = nullptr);

    int gpio() const { return m_gpio; }
    bool isEnabled() const { return m_isEnabled; }
    bool isPressed() const { return m_isPressed; }
    QDateTime lastPress() const { return m_lastPress; }

    // Test seam: the length of the seconds waitPress counts (1000 ms by default).
    void setSecondLength(int ms);

public slots:
    void enable();
    void disable();
    // Resolves at the next press; rejects after sec seconds without one (less than 1: never). A press ends every wait
    // still listening for it, so of two waits only the older resolves; the other ends only at its own time-out.
    QDeferred<> waitPress(int sec = 300);

signals:
    void isEnabledChanged();
    void isPressedChanged();
    void lastPressChanged();
    void pressed();
    void released();

private:
    void init();
    void onGpioStateChanged(int pin, int state);

    MIOBoard& m_board;
    int m_gpio;
    bool m_isEnabled = true;
    bool m_isPressed = false;
    QDateTime m_lastPress;
    int m_secondMs = 1000;
};

} // namespace manager

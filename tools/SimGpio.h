#pragma once

#include "lane/GpioBackend.h"

#include <QByteArray>
#include <QMap>

#include <array>

// Simulated pins of the I/O board for a terminal built in a test: eight pins, each with a direction and a level that
// the test sets as the lane would (a button pressed, a truck on the loop), the board's strings, and for each call a
// failure status to answer with (0, success, by default). It counts the calls, so that a test knows a poll has
// passed. Install it with GpioBackend::setInstance before the board is made; GUI thread only.
class SimGpio : public manager::GpioBackend
{
public:
    enum Call { Initialize, BoardString, GetDirection, SetDirection, GetLevel, SetLevel };
    static constexpr int CallCount = SetLevel + 1;
    static constexpr int PinCount = 8;

    SimGpio();

    // The level the pin reads, as the lane drives it.
    void setLevel(int pin, int level);
    int level(int pin) const;
    // The direction the hardware has, before or after the board set it.
    void setDirection(int pin, int direction);
    int direction(int pin) const;
    void setBoardString(quint32 id, const QByteArray& text);

    // Every later call of that kind answers with status; Success brings the call back.
    void setFailure(Call call, Status status);
    void clearFailures();
    int calls(Call call) const;

    Status initialize() override;
    Status boardString(quint32 id, char* buffer, quint32* length) override;
    Status getDirection(quint32 pin, quint32 mask, quint32* direction) override;
    Status setDirection(quint32 pin, quint32 mask, quint32 direction) override;
    Status getLevel(quint32 pin, quint32 mask, quint32* level) override;
    Status setLevel(quint32 pin, quint32 mask, quint32 level) override;
    QString name() const override { return QStringLiteral("simulated pins"); }

    // What a call answers for a pin or a board string that does not exist.
    static constexpr Status InvalidParameter = 2;

private:
    struct Pin
    {
        quint32 direction = 0;
        quint32 level = 0;
    };

    // Counts the call; the failure status set for it, else InvalidParameter for a pin out of range, else Success.
    Status enter(Call call, quint32 pin = 0);
    // A call that reads or writes one field of a pin, once enter() lets it through.
    Status readPin(Call call, quint32 pin, quint32 Pin::*field, quint32* value);
    Status writePin(Call call, quint32 pin, quint32 Pin::*field, quint32 value);

    std::array<Pin, PinCount> m_pins {};
    QMap<quint32, QByteArray> m_strings;
    std::array<Status, CallCount> m_failures {};
    std::array<int, CallCount> m_calls {};
};

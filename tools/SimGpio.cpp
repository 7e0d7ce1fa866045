/*
 * Stands in for the GPIO backend in tests. Eight pins each hold a direction and a level, a map
 * holds the board strings by id, and per-call arrays hold a forced failure status and a call
 * count. Every backend call goes through enter(), which counts it before choosing its status, so a
 * call that fails still counts. The pin reads and writes share readPin() and writePin(), which
 * pick the field through a member pointer. The test-side setters with int pins ignore out-of-range
 * pins, and the matching getters return -1 for them.
 */
#include "tools/SimGpio.h"

#include <cstring>

SimGpio::SimGpio()
{
    // Ids 1 and 7 answer from the start; setBoardString() may replace them or add others.
    m_strings.insert(1, QByteArrayLiteral("SIM-MIO-5250"));
    m_strings.insert(7, QByteArrayLiteral("SIM 1.0.0"));
}

void SimGpio::setLevel(int pin, int level)
{
    if (pin >= 0 && pin < PinCount)
        m_pins[size_t(pin)].level = quint32(level);
}

int SimGpio::level(int pin) const
{
    return pin >= 0 && pin < PinCount ? int(m_pins[size_t(pin)].level) : -1;
}

void SimGpio::setDirection(int pin, int direction)
{
    if (pin >= 0 && pin < PinCount)
        m_pins[size_t(pin)].direction = quint32(direction);
}

int SimGpio::direction(int pin) const
{
    return pin >= 0 && pin < PinCount ? int(m_pins[size_t(pin)].direction) : -1;
}

void SimGpio::setBoardString(quint32 id, const QByteArray& text)
{
    m_strings.insert(id, text);
}

void SimGpio::setFailure(Call call, Status status)
{
    m_failures[size_t(call)] = status;
}

void SimGpio::clearFailures()
{
    m_failures.fill(Success);
}

int SimGpio::calls(Call call) const
{
    return m_calls[size_t(call)];
}

SimGpio::Status SimGpio::enter(Call call, quint32 pin)
{
    ++m_calls[size_t(call)];
    if (m_failures[size_t(call)] != Success)
        return m_failures[size_t(call)];
    // Calls without a pin use the default 0, which always passes this check.
    return pin < PinCount ? Success : InvalidParameter;
}

SimGpio::Status SimGpio::initialize()
{
    return enter(Initialize);
}

SimGpio::Status SimGpio::boardString(quint32 id, char* buffer, quint32* length)
{
    const Status status = enter(BoardString);
    if (status != Success)
        return status;
    // A zero length leaves no room for the terminator, so it is refused, as is an id never set.
    if (!buffer || !length || *length == 0 || !m_strings.contains(id))
        return InvalidParameter;
    const QByteArray text = m_strings.value(id);
    // Copies at most *length - 1 bytes and reports the bytes written plus the terminator: with
    // *length 5 and a 12-byte string, 4 bytes go out, buffer[4] is '\0' and *length stays 5.
    const quint32 size = qMin(quint32(text.size()), *length - 1);
    std::memcpy(buffer, text.constData(), size);
    buffer[size] = '\0';
    *length = size + 1;
    return Success;
}

SimGpio::Status SimGpio::readPin(Call call, quint32 pin, quint32 Pin::*field, quint32* value)
{
    const Status status = enter(call, pin);
    if (status == Success)
        *value = m_pins[pin].*field;
    return status;
}

SimGpio::Status SimGpio::writePin(Call call, quint32 pin, quint32 Pin::*field, quint32 value)
{
    const Status status = enter(call, pin);
    if (status == Success)
        m_pins[pin].*field = value;
    return status;
}

SimGpio::Status SimGpio::getDirection(quint32 pin, quint32, quint32* direction)
{
    return readPin(GetDirection, pin, &Pin::direction, direction);
}

SimGpio::Status SimGpio::setDirection(quint32 pin, quint32, quint32 direction)
{
    return writePin(SetDirection, pin, &Pin::direction, direction);
}

SimGpio::Status SimGpio::getLevel(quint32 pin, quint32, quint32* level)
{
    return readPin(GetLevel, pin, &Pin::level, level);
}

SimGpio::Status SimGpio::setLevel(quint32 pin, quint32, quint32 level)
{
    return writePin(SetLevel, pin, &Pin::level, level);
}

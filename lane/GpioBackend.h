#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

namespace manager {

// The board vendor's GPIO library as the I/O board calls it: initialisation, the board's identity strings, and the
// direction and level of pins addressed by number with a bit mask. Every call returns a status, 0 on success. The
// vendor's library is not linked into the build: until the program loads it at start (SusiGpio), or a test installs
// simulated pins, the process-wide backend is one whose every call fails, as on a machine without the library. A board
// keeps the backend it was made with.
class GpioBackend
{
public:
    using Status = int;
    static constexpr Status Success = 0;
    // What the failing backend answers every call with.
    static constexpr Status Unavailable = -1;

    virtual ~GpioBackend();

    virtual Status initialize() = 0;
    // Copies board string id into buffer, zero-terminated, at most *length bytes.
    virtual Status boardString(quint32 id, char* buffer, quint32* length) = 0;
    virtual Status getDirection(quint32 pin, quint32 mask, quint32* direction) = 0;
    // Direction 1 is input, 0 output.
    virtual Status setDirection(quint32 pin, quint32 mask, quint32 direction) = 0;
    virtual Status getLevel(quint32 pin, quint32 mask, quint32* level) = 0;
    // Sets an output pin's level, 0 or 1.
    virtual Status setLevel(quint32 pin, quint32 mask, quint32 level) = 0;

    // What the board reads its pins through, for the log at start.
    virtual QString name() const = 0;

    // The backend boards made from now on use.
    static std::shared_ptr<GpioBackend> instance();
    // Replaces it process-wide; null brings back the failing one.
    static void setInstance(std::shared_ptr<GpioBackend> backend);
};

// Every call fails with Unavailable.
class UnavailableGpio : public GpioBackend
{
public:
    Status initialize() override { return Unavailable; }
    Status boardString(quint32, char*, quint32*) override { return Unavailable; }
    Status getDirection(quint32, quint32, quint32*) override { return Unavailable; }
    Status setDirection(quint32, quint32, quint32) override { return Unavailable; }
    Status getLevel(quint32, quint32, quint32*) override { return Unavailable; }
    Status setLevel(quint32, quint32, quint32) override { return Unavailable; }
    QString name() const override;
};

} // namespace manager

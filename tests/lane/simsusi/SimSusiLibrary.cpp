// A stand-in for the board vendor's GPIO library, built by the tests under the vendor's file name and found through
// the library search path as the real one is on the panel. Its eight pins live in a text file that the test drives:
// the file named by SIM_SUSI_PINS holds one line per pin, "direction level", pins 0 to 7 in order; a missing file or
// line reads as direction 0, level 0. Built with SIM_SUSI_WITHOUT_SET_LEVEL it lacks the call that sets a level, as
// a library of another version might.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t Success = 0;
// Codes of our own choosing for what the stand-in refuses.
constexpr uint32_t NotInitialized = 0xFFFFFFFFu;
constexpr uint32_t InvalidParameter = 0xFFFFFEFFu;
constexpr uint32_t FileError = 0xFFFFFDFFu;
constexpr uint32_t PinCount = 8;

struct Pin
{
    uint32_t direction = 0;
    uint32_t level = 0;
};

bool initialized = false;

const char* pinsFile()
{
    const char* file = std::getenv("SIM_SUSI_PINS");
    return file && *file ? file : nullptr;
}

bool readPins(Pin* pins)
{
    const char* name = pinsFile();
    if (!name)
        return false;
    for (uint32_t i = 0; i < PinCount; ++i)
        pins[i] = Pin();
    FILE* file = std::fopen(name, "r");
    if (!file)
        return true;
    for (uint32_t i = 0; i < PinCount; ++i) {
        unsigned direction = 0;
        unsigned level = 0;
        if (std::fscanf(file, "%u %u", &direction, &level) != 2)
            break;
        pins[i].direction = direction;
        pins[i].level = level;
    }
    std::fclose(file);
    return true;
}

bool writePins(const Pin* pins)
{
    const char* name = pinsFile();
    FILE* file = name ? std::fopen(name, "w") : nullptr;
    if (!file)
        return false;
    for (uint32_t i = 0; i < PinCount; ++i)
        std::fprintf(file, "%u %u\n", unsigned(pins[i].direction), unsigned(pins[i].level));
    return std::fclose(file) == 0;
}

// The checks every pin call makes; on success pins holds the file's state.
uint32_t enter(uint32_t pin, uint32_t mask, Pin* pins)
{
    if (!initialized)
        return NotInitialized;
    if (pin >= PinCount || mask != 0)
        return InvalidParameter;
    return readPins(pins) ? Success : FileError;
}

// A pin call that reads one field of the pin.
uint32_t getPin(uint32_t id, uint32_t mask, uint32_t Pin::*field, uint32_t* value)
{
    Pin pins[PinCount];
    const uint32_t status = enter(id, mask, pins);
    if (status == Success)
        *value = pins[id].*field;
    return status;
}

// A pin call that writes one field of the pin, 0 or 1.
uint32_t setPin(uint32_t id, uint32_t mask, uint32_t Pin::*field, uint32_t value)
{
    Pin pins[PinCount];
    uint32_t status = enter(id, mask, pins);
    if (status != Success)
        return status;
    if (value > 1)
        return InvalidParameter;
    pins[id].*field = value;
    return writePins(pins) ? Success : FileError;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t SusiLibInitialize()
{
    if (!pinsFile())
        return FileError;
    initialized = true;
    return Success;
}

__attribute__((visibility("default"))) uint32_t SusiBoardGetStringA(uint32_t id, char* buffer, uint32_t* length)
{
    if (!initialized)
        return NotInitialized;
    const char* text = id == 1 ? "SIM-SUSI-BOARD" : id == 7 ? "SIM-SUSI 4.00" : nullptr;
    if (!text || !buffer || !length || *length == 0)
        return InvalidParameter;
    const uint32_t size = uint32_t(std::strlen(text)) < *length - 1 ? uint32_t(std::strlen(text)) : *length - 1;
    std::memcpy(buffer, text, size);
    buffer[size] = '\0';
    *length = size + 1;
    return Success;
}

__attribute__((visibility("default"))) uint32_t SusiGPIOGetDirection(uint32_t id, uint32_t mask, uint32_t* direction)
{
    return getPin(id, mask, &Pin::direction, direction);
}

__attribute__((visibility("default"))) uint32_t SusiGPIOSetDirection(uint32_t id, uint32_t mask, uint32_t direction)
{
    return setPin(id, mask, &Pin::direction, direction);
}

__attribute__((visibility("default"))) uint32_t SusiGPIOGetLevel(uint32_t id, uint32_t mask, uint32_t* level)
{
    return getPin(id, mask, &Pin::level, level);
}

#ifndef SIM_SUSI_WITHOUT_SET_LEVEL
__attribute__((visibility("default"))) uint32_t SusiGPIOSetLevel(uint32_t id, uint32_t mask, uint32_t level)
{
    return setPin(id, mask, &Pin::level, level);
}
#endif

} // extern "C"

#pragma once

#include "lane/GpioBackend.h"

#include <QString>

#include <memory>

namespace manager {

// The board vendor's GPIO library on the panel, loaded at run time by its file name through the system's library
// search path: the program is not linked against it, so it builds and runs where the library is absent. The calls are
// declared here from their documented arguments alone: each answers a 32-bit status (0 on success) and takes 32-bit
// ids, bit masks and values. The library stays loaded as long as the backend exists.
class SusiGpio : public GpioBackend
{
public:
    // "libSUSI-4.00.so.1"
    static const QString LibraryFile;

    ~SusiGpio() override;
    SusiGpio(const SusiGpio&) = delete;
    SusiGpio& operator=(const SusiGpio&) = delete;

    // The library as a backend; null when the file cannot be loaded or lacks one of the calls, *error then saying
    // which.
    static std::shared_ptr<SusiGpio> load(const QString& file, QString* error);
    // Loads the library and makes it the process's backend. When it cannot, one critical line says why and the
    // backend stays as it was. Returns whether it loaded.
    static bool install(const QString& file = LibraryFile);

    Status initialize() override;
    Status boardString(quint32 id, char* buffer, quint32* length) override;
    Status getDirection(quint32 pin, quint32 mask, quint32* direction) override;
    Status setDirection(quint32 pin, quint32 mask, quint32 direction) override;
    Status getLevel(quint32 pin, quint32 mask, quint32* level) override;
    Status setLevel(quint32 pin, quint32 mask, quint32 level) override;
    QString name() const override;

private:
    using Initialize = quint32 (*)();
    using BoardString = quint32 (*)(quint32, char*, quint32*);
    using GetValue = quint32 (*)(quint32, quint32, quint32*);
    using SetValue = quint32 (*)(quint32, quint32, quint32);

    SusiGpio(void* handle, QString file);

    void* m_handle = nullptr;
    QString m_file;
    Initialize m_initialize = nullptr;
    BoardString m_boardString = nullptr;
    GetValue m_getDirection = nullptr;
    SetValue m_setDirection = nullptr;
    GetValue m_getLevel = nullptr;
    SetValue m_setLevel = nullptr;
};

} // namespace manager

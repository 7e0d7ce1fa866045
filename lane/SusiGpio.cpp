/*
 * Loads the board vendor's GPIO library at run time with dlopen, looks up its six calls with dlsym
 * and serves them as a GpioBackend. load opens the file and resolves every call, returning null
 * with a reason in *error when any step fails. install wraps load and makes the result the
 * process's backend, or logs one critical line. The object owns the library handle and closes it
 * when destroyed, so the resolved pointers are valid only while it exists.
 */
#include "lane/SusiGpio.h"

#include "common/ComponentLog.h"

#include <QFile>

#include <dlfcn.h>

namespace manager {

namespace {

    const ComponentLog Log(QStringLiteral("[MIOBoard] "));

    // The library's answers are unsigned 32-bit codes; the board compares them with 0 and logs them as numbers.
    GpioBackend::Status status(quint32 code)
    {
        // The bits are kept and read as signed: 0 stays 0, and 0xFFFFFFFF becomes -1.
        return GpioBackend::Status(qint32(code));
    }

    template<typename Function> bool resolve(void* handle, const char* symbol, Function* function, QString* missing)
    {
        // Clears any earlier loader error, so the check after dlsym sees only this lookup's
        // result.
        dlerror();
        void* address = dlsym(handle, symbol);
        // Either a loader error or a null address counts as missing. Names are joined with ", ",
        // for example "SusiGPIOGetLevel, SusiGPIOSetLevel" when two calls are absent.
        if (dlerror() != nullptr || address == nullptr) {
            if (!missing->isEmpty())
                missing->append(QStringLiteral(", "));
            missing->append(QLatin1String(symbol));
            return false;
        }
        *function = reinterpret_cast<Function>(address);
        return true;
    }

} // namespace

const QString SusiGpio::LibraryFile = QStringLiteral("libSUSI-4.00.so.1");

SusiGpio::SusiGpio(void* handle, QString file)
    : m_handle(handle)
    , m_file(std::move(file))
{
}

SusiGpio::~SusiGpio()
{
    // Unloading makes every resolved function pointer invalid, so no call may outlive this object.
    if (m_handle)
        dlclose(m_handle);
}

std::shared_ptr<SusiGpio> SusiGpio::load(const QString& file, QString* error)
{
    // By file name alone, so that the system's search path (and LD_LIBRARY_PATH) decides where it comes from.
    void* handle = dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        // dlerror can return null, so a fixed text stands in for the loader's reason.
        QString text = reason ? QString::fromLocal8Bit(reason) : QStringLiteral("unknown error");
        // The loader's text usually starts with the file name itself.
        if (text.startsWith(file + QStringLiteral(": ")))
            text = text.mid(file.size() + 2);
        *error = QStringLiteral("cannot load ") + file + QStringLiteral(": ") + text;
        return nullptr;
    }
    // From here the handle belongs to gpio, so the early return below closes the library through
    // the destructor.
    std::shared_ptr<SusiGpio> gpio(new SusiGpio(handle, file));
    QString missing;
    // Every call is looked up, so that one line names all that are missing.
    resolve(handle, "SusiLibInitialize", &gpio->m_initialize, &missing);
    resolve(handle, "SusiBoardGetStringA", &gpio->m_boardString, &missing);
    resolve(handle, "SusiGPIOGetDirection", &gpio->m_getDirection, &missing);
    resolve(handle, "SusiGPIOSetDirection", &gpio->m_setDirection, &missing);
    resolve(handle, "SusiGPIOGetLevel", &gpio->m_getLevel, &missing);
    resolve(handle, "SusiGPIOSetLevel", &gpio->m_setLevel, &missing);
    if (!missing.isEmpty()) {
        *error = file + QStringLiteral(" lacks ") + missing;
        return nullptr;
    }
    return gpio;
}

bool SusiGpio::install(const QString& file)
{
    QString error;
    std::shared_ptr<SusiGpio> gpio = load(file, &error);
    if (!gpio) {
        Log.critical(QStringLiteral("ERROR: Board library not used, ") + error);
        return false;
    }
    // This line runs only on success, so a failed install leaves the existing backend in place.
    GpioBackend::setInstance(std::move(gpio));
    return true;
}

GpioBackend::Status SusiGpio::initialize()
{
    // Every call pointer is non-null here, because load refuses to build a backend that lacks any
    // of them.
    return status(m_initialize());
}

GpioBackend::Status SusiGpio::boardString(quint32 id, char* buffer, quint32* length)
{
    return status(m_boardString(id, buffer, length));
}

GpioBackend::Status SusiGpio::getDirection(quint32 pin, quint32 mask, quint32* direction)
{
    return status(m_getDirection(pin, mask, direction));
}

GpioBackend::Status SusiGpio::setDirection(quint32 pin, quint32 mask, quint32 direction)
{
    return status(m_setDirection(pin, mask, direction));
}

GpioBackend::Status SusiGpio::getLevel(quint32 pin, quint32 mask, quint32* level)
{
    return status(m_getLevel(pin, mask, level));
}

GpioBackend::Status SusiGpio::setLevel(quint32 pin, quint32 mask, quint32 level)
{
    return status(m_setLevel(pin, mask, level));
}

QString SusiGpio::name() const
{
    return QStringLiteral("board library ") + m_file;
}

} // namespace manager

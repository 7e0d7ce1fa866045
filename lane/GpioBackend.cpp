/*
 * Keeps the process-wide GPIO backend behind one mutex: instance hands out a shared pointer, so a
 * board keeps the backend it took even after a replacement, and setInstance swaps it.
 */
#include "lane/GpioBackend.h"

#include <QMutex>
#include <QMutexLocker>

namespace manager {

namespace {

    QMutex mutex;

    std::shared_ptr<GpioBackend>& current()
    {
        // Made on first use, so the failing backend is in place before any setInstance call.
        static std::shared_ptr<GpioBackend> backend = std::make_shared<UnavailableGpio>();
        return backend;
    }

} // namespace

GpioBackend::~GpioBackend() = default;

QString UnavailableGpio::name() const
{
    return QStringLiteral("no board library, every board call fails");
}

std::shared_ptr<GpioBackend> GpioBackend::instance()
{
    QMutexLocker lock(&mutex);
    return current();
}

void GpioBackend::setInstance(std::shared_ptr<GpioBackend> backend)
{
    QMutexLocker lock(&mutex);
    // A null backend puts a fresh failing one back.
    current() = backend ? std::move(backend) : std::make_shared<UnavailableGpio>();
}

} // namespace manager

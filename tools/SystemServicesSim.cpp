/*
 * Builds the optional simulated system services (network, inspector, update and GPS) chosen by
 * Options and runs them as one unit. Each service that is built is adopted: its changed signal is
 * forwarded, and its ready signal triggers a check of all of them. All services share one sequence
 * function that counts up m_seq. services() is the single list that start, stop, isReady, service
 * and snapshot walk, always in the order network, inspector, update, gps, skipping any that were
 * not built.
 */
#include "tools/SystemServicesSim.h"

#include <QJsonArray>

// These override the defaults of 20 ms per update step and a 0 ms GPS interval.
SystemServicesSim::Options SystemServicesSim::Options::human()
{
    Options options;
    options.updateStepMs = 700;
    options.gpsIntervalMs = 1000;
    return options;
}

SystemServicesSim::SystemServicesSim(QObject* parent)
    : SystemServicesSim(Options(), parent)
{
}

SystemServicesSim::SystemServicesSim(const Options& options, QObject* parent)
    : QObject(parent)
{
    // Each call returns the next number, starting at 1. The lambda captures this, and the services
    // live in this object's unique_ptrs, so they are destroyed before the counter they use.
    const SimService::Sequence sequence = [this] { return ++m_seq; };
    const QString& prefix = options.clientIdPrefix;
    if (options.network) {
        m_network = std::make_unique<SimNetwork>(sequence, options.networkBase, prefix + QStringLiteral("-network"));
        adopt(m_network.get());
    }
    if (options.inspector) {
        m_inspector
            = std::make_unique<SimInspector>(sequence, options.inspectorBase, prefix + QStringLiteral("-inspector"));
        adopt(m_inspector.get());
    }
    if (options.update) {
        m_update = std::make_unique<SimUpdate>(sequence, options.updateBase, prefix + QStringLiteral("-update"));
        m_update->setVersions(options.installedVersion, {});
        m_update->setStepMs(options.updateStepMs);
        adopt(m_update.get());
    }
    if (options.gps) {
        m_gps = std::make_unique<SimGps>(sequence, options.gpsBase, prefix + QStringLiteral("-gps"));
        m_gps->setIntervalMs(options.gpsIntervalMs);
        adopt(m_gps.get());
    }
}

SystemServicesSim::~SystemServicesSim() = default;

void SystemServicesSim::adopt(SimService* service)
{
    // A signal-to-signal connection, so any service change shows up as this object's changed.
    connect(service, &SimService::changed, this, &SystemServicesSim::changed);
    connect(service, &SimService::ready, this, &SystemServicesSim::onServiceReady);
}

QList<SimService*> SystemServicesSim::services() const
{
    QList<SimService*> services;
    // Services that were not built are null here and get skipped, which keeps the fixed order.
    for (SimService* service :
        std::initializer_list<SimService*> { m_network.get(), m_inspector.get(), m_update.get(), m_gps.get() }) {
        if (service)
            services.append(service);
    }
    return services;
}

void SystemServicesSim::start(const QString& host, quint16 port)
{
    for (SimService* service : services())
        service->start(host, port);
}

void SystemServicesSim::stop()
{
    for (SimService* service : services())
        service->stop();
}

// With no services built, the loop finds nothing and the result is true.
bool SystemServicesSim::isReady() const
{
    for (SimService* service : services()) {
        if (!service->isReady())
            return false;
    }
    return true;
}

// This is a linear search over the built services by name(), so a name whose service was not built
// yields null.
SimService* SystemServicesSim::service(const QString& name)
{
    for (SimService* service : services()) {
        if (service->name() == name)
            return service;
    }
    return nullptr;
}

// The ready signal fires only once the last service reports ready. It can fire again if a service
// reports ready while all are ready.
void SystemServicesSim::onServiceReady()
{
    if (isReady())
        emit ready();
}

// Only services that were built appear as keys, so a missing key means that service is not run.
QJsonObject SystemServicesSim::snapshot() const
{
    QJsonObject snapshot;
    if (m_network) {
        snapshot.insert(QStringLiteral("network"),
            QJsonObject {
                { QStringLiteral("online"), m_network->isOnline() },
                { QStringLiteral("method"), m_network->method() },
                { QStringLiteral("configured"), m_network->configured().toJson() },
                { QStringLiteral("inUse"), m_network->inUse().toJson() },
            });
    }
    if (m_inspector) {
        snapshot.insert(QStringLiteral("inspector"),
            QJsonObject {
                { QStringLiteral("online"), m_inspector->isOnline() },
                { QStringLiteral("volume"), m_inspector->volume() },
                { QStringLiteral("played"), QJsonArray::fromStringList(m_inspector->played()) },
                { QStringLiteral("power"), QJsonArray::fromStringList(m_inspector->powerRequests()) },
            });
    }
    if (m_update) {
        snapshot.insert(QStringLiteral("update"),
            QJsonObject {
                { QStringLiteral("online"), m_update->isOnline() },
                { QStringLiteral("managerRunning"), m_update->isManagerRunning() },
                { QStringLiteral("current"), m_update->current() },
                { QStringLiteral("pending"), m_update->pending() },
                { QStringLiteral("state"), m_update->state() },
                { QStringLiteral("stepMs"), m_update->stepMs() },
            });
    }
    if (m_gps) {
        snapshot.insert(QStringLiteral("gps"),
            QJsonObject {
                { QStringLiteral("online"), m_gps->isOnline() },
                { QStringLiteral("enabled"), m_gps->isEnabled() },
                { QStringLiteral("intervalMs"), m_gps->intervalMs() },
            });
    }
    return snapshot;
}

#include "system/Network.h"

#include "common/ComponentLog.h"

#include "common/MqttClient.h"

namespace manager {

namespace {

    const QString Prefix = QStringLiteral("[Network] ");

    const QString InfoSuffix = QStringLiteral("/info");
    const QString StatusSuffix = QStringLiteral("/status");

    const ComponentLog Log(Prefix);

} // namespace

Network::Network(MqttClient& mqtt, const QString& base, QObject* parent)
    : ServiceClient(mqtt, base, parent)
    // Created first, so it sees each message before the Network does.
    , m_ethernet(new Ethernet(mqtt, base, this))
{
    // Those who follow the wired interface through the Network (the diagnostics) learn of its state this way.
    connect(m_ethernet, &Ethernet::stateChanged, this, &Network::ethernetChanged);
    // The Ethernet's topics pass this client's filter too (its base starts with ours); they are parsed and dropped.
    listen(documentRoutes({
               { InfoSuffix, {}, {}, call(this, &Network::onInfoReceived) },
               { StatusSuffix, {}, {}, call(this, &Network::onStatusReceived) },
           }),
        Log);
    connect(&mqtt, &MqttClient::connected, this, &Network::refresh);
    connect(&m_monitorTimer, &QTimer::timeout, this, &Network::refresh);
    subscribe();
}

void Network::setStatus(const QString& status)
{
    if (status == m_status)
        return;
    Log.info(QStringLiteral("Status changed : ") + status);
    m_status = status;
}

void Network::refresh()
{
    // The service publishes its documents by itself; there is nothing to ask.
    Log.info(QStringLiteral("Refreshing data"));
}

void Network::monitor(int msec)
{
    if (startMonitor(m_monitorTimer, msec, Log))
        refresh();
}

void Network::subscribe()
{
    Log.info(QStringLiteral("Subscribing to topics"));
    mqtt().subscribe(topic(InfoSuffix), 0);
    mqtt().subscribe(topic(StatusSuffix), 0);
}

void Network::onInfoReceived(const QJsonObject& document, const QString& topic)
{
    qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("Processing info topic ") + topic;
    m_version = document.value(QStringLiteral("service")).toObject().value(QStringLiteral("version")).toString();
}

void Network::onStatusReceived(const QJsonObject& document, const QString& topic)
{
    qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("Processing status topic ") + topic;
    if (assign(m_connectionState, document.value(QStringLiteral("stateStr")).toString()))
        emit connectionStateChanged();
    if (assign(m_connectivity, document.value(QStringLiteral("connectivityStr")).toString()))
        emit connectivityChanged();
    if (assign(m_hostname, document.value(QStringLiteral("hostname")).toString()))
        emit hostnameChanged();
    m_primaryConnection.fromMap(document.value(QStringLiteral("primaryConnection")).toObject().toVariantMap());
    emit primaryConnectionChanged();
}

} // namespace manager

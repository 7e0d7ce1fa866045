/*
 * Keeps the wired interface's state and stored configuration in step with the network service over
 * MQTT. The constructor routes the "/state" and "/config" documents under base + "/ethernet" to
 * two handlers and subscribes to both topics. It also asks for both documents again through
 * reset() each time the broker link connects. The handlers copy each field, emit a field's signal
 * only when it changed, and drop documents about "usb0". save() works the other way: it publishes
 * the method and the configured addresses to "/config/set" without waiting for a reply.
 */
#include "system/Ethernet.h"

#include "common/ComponentLog.h"

#include "common/MqttClient.h"
#include "system/IPv4Refill.h"

#include <QJsonDocument>

namespace manager {

namespace {

    const QString Prefix = QStringLiteral("[Network][Ethernet] ");

    const QString StateSuffix = QStringLiteral("/state");
    const QString ConfigSuffix = QStringLiteral("/config");
    // A second interface that the service also reports; it is not the wired one.
    const QString Usb = QStringLiteral("usb0");

    const ComponentLog Log(Prefix);

} // namespace

Ethernet::Ethernet(MqttClient& mqtt, const QString& base, QObject* parent)
    : ServiceClient(mqtt, base + QStringLiteral("/ethernet"), parent)
{
    // Each route ties one topic suffix to the handler that receives its document as a parsed JSON
    // object.
    listen(documentRoutes({
               { StateSuffix, {}, {}, call(this, &Ethernet::onStateReceived) },
               { ConfigSuffix, {}, {}, call(this, &Ethernet::onConfigReceived) },
           }),
        Log);
    // After each (re)connection the state and configuration are asked for again, so the values
    // follow the service rather than what was last received before the link went down.
    connect(&mqtt, &MqttClient::connected, this, &Ethernet::reset);
    subscribe();
}

void Ethernet::setMethod(const QString& method)
{
    // Setting the same method again neither logs nor signals; a new method stays local until
    // save() publishes it.
    if (method == m_method)
        return;
    Log.info(QStringLiteral("Method changed : ") + method);
    m_method = method;
    emit methodChanged();
}

void Ethernet::save()
{
    Log.info(QStringLiteral("Saving configuration"));
    Log.info(QStringLiteral("-------------------------"));
    Log.info(QStringLiteral("Method  : ") + m_method);
    Log.info(QStringLiteral("Address : ") + m_config.address());
    Log.info(QStringLiteral("Netmask : ") + m_config.mask());
    Log.info(QStringLiteral("Gateway : ") + m_config.gateway());
    Log.info(QStringLiteral("DNS     : ") + m_config.dns0() + QStringLiteral(", ") + m_config.dns1());
    Log.info(QStringLiteral("-------------------------"));

    // With any method but "manual" the service chooses the addresses itself.
    const bool manual = m_method == QLatin1String("manual");
    // With "auto", all five addresses go out as empty texts even if the page filled them in; with
    // "manual" the values of m_config go out unchecked. The interface is the one named by the last
    // state document, empty if none has arrived yet.
    const QJsonObject document {
        { QStringLiteral("interface"), m_interface },
        { QStringLiteral("method"), m_method },
        { QStringLiteral("address"), manual ? m_config.address() : QString() },
        { QStringLiteral("netmask"), manual ? m_config.mask() : QString() },
        { QStringLiteral("gateway"), manual ? m_config.gateway() : QString() },
        { QStringLiteral("dns0"), manual ? m_config.dns0() : QString() },
        { QStringLiteral("dns1"), manual ? m_config.dns1() : QString() },
    };
    publish(QStringLiteral("/config/set"), QJsonDocument(document).toJson(QJsonDocument::Indented));
}

void Ethernet::reset()
{
    Log.info(QStringLiteral("Refreshing data"));
    // An empty JSON object is the whole request; the answers come back on the subscribed "/state"
    // and "/config" topics to the two handlers.
    publish(QStringLiteral("/state/get"), QByteArrayLiteral("{}"));
    publish(QStringLiteral("/config/get"), QByteArrayLiteral("{}"));
}

void Ethernet::subscribe()
{
    Log.info(QStringLiteral("Subscribing to topics"));
    mqtt().subscribe(topic(StateSuffix), 0);
    mqtt().subscribe(topic(ConfigSuffix), 0);
}

void Ethernet::onStateReceived(const QJsonObject& document, const QString& topic)
{
    qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("Processing state topic ") + topic;
    const QString interface = document.value(QStringLiteral("interface")).toString();
    // A state document about "usb0" is dropped whole. A document with no "interface" reads as the
    // empty text, which is not "usb0", so it is taken.
    if (interface == Usb)
        return;

    // A key missing from the document reads as the empty text, so it clears the field and signals
    // if the field held a value.
    if (assign(m_interface, interface))
        emit interfaceChanged();
    if (assign(m_type, document.value(QStringLiteral("typeStr")).toString()))
        emit typeChanged();
    if (assign(m_state, document.value(QStringLiteral("stateStr")).toString()))
        emit stateChanged();
    if (assign(m_reason, document.value(QStringLiteral("reasonStr")).toString()))
        emit reasonChanged();
    if (assign(m_mac, document.value(QStringLiteral("mac")).toString()))
        emit macChanged();
    // A document without "ipv4" yields an empty map, which empties each value the record holds.
    if (refillIPv4(m_ipv4, document.value(QStringLiteral("ipv4")).toObject().toVariantMap()))
        emit ipv4Changed();
}

void Ethernet::onConfigReceived(const QJsonObject& document, const QString& topic)
{
    qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("Processing config topic ") + topic;
    if (document.value(QStringLiteral("interface")).toString() == Usb)
        return;

    // The flat map handed to refillIPv4 below also carries "interface" and "method", keys the
    // record does not keep, so it never matches. Every config document therefore refills m_config
    // and emits configChanged, while only the values that really changed emit their own signals.
    if (assign(m_method, document.value(QStringLiteral("method")).toString()))
        emit methodChanged();
    // The configuration document is flat: the addresses stand beside "interface" and "method".
    if (refillIPv4(m_config, document.toVariantMap()))
        emit configChanged();
}

} // namespace manager

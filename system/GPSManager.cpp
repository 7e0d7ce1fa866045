/*
 * Client of a GPS service over MQTT. It subscribes to every topic under its base and parses the
 * "/info", "/status" and "/data" documents into the Info, Status and Telemetry records. After
 * every document of its kind it emits the whole record, whether or not a value changed; the
 * handlers never use the records' equality operators. enable() and disable() publish empty
 * payloads and report only whether the publish was handed over. The constructor registers the
 * three record types with the meta-type system, so signals carrying them can be queued.
 */
#include "system/GPSManager.h"

#include "common/ComponentLog.h"
#include "common/MqttClient.h"

#include <QJsonValue>
#include <QtDebug>

#include <cmath>

namespace manager {

namespace {

    const QString InfoSuffix = QStringLiteral("/info");
    const QString StatusSuffix = QStringLiteral("/status");
    const QString DataSuffix = QStringLiteral("/data");

    // The lines of this client have no prefix.
    const ComponentLog Log { QString() };

    // The service sends each number as JSON text. Anything else, and text that is no finite number, reads as 0.
    double number(const QJsonObject& document, const QString& key)
    {
        // For example the text "12.5" gives 12.5, while the JSON number 12.5, a missing key or the
        // text "abc" each give 0.
        const QJsonValue value = document.value(key);
        if (!value.isString())
            return 0;
        bool ok = false;
        const double result = value.toString().toDouble(&ok);
        return ok && std::isfinite(result) ? result : 0;
    }

} // namespace

bool GPSManager::Info::operator==(const Info& other) const
{
    return firmware == other.firmware && manufacturer == other.manufacturer && model == other.model
        && imei == other.imei && assisted == other.assisted && serviceType == other.serviceType
        && serviceVersion == other.serviceVersion;
}

bool GPSManager::Status::operator==(const Status& other) const
{
    return fix == other.fix && state == other.state && simulation == other.simulation && error == other.error;
}

// Doubles are compared exactly. Records filled by onTelemetryReceived hold only finite values,
// because number() turns anything else into 0, so such a record always equals itself.
bool GPSManager::Telemetry::operator==(const Telemetry& other) const
{
    return latitude == other.latitude && longitude == other.longitude && altitude == other.altitude
        && direction == other.direction && groundSpeed == other.groundSpeed && verticalSpeed == other.verticalSpeed
        && verticalAccuracy == other.verticalAccuracy && horizontalAccuracy == other.horizontalAccuracy
        && magneticVariation == other.magneticVariation;
}

GPSManager::GPSManager(MqttClient& mqtt, const QString& base, QObject* parent)
    : ServiceClient(mqtt, base, parent)
{
    // Registered by their qualified names, which the signal declarations use, so queued
    // connections can carry the records between threads.
    qRegisterMetaType<manager::GPSManager::Info>();
    qRegisterMetaType<manager::GPSManager::Status>();
    qRegisterMetaType<manager::GPSManager::Telemetry>();
    // No empty payload rule here: an empty payload fails like any other malformed one, also on the topics of the
    // client's own requests, which come back through its wildcard subscription.
    listen(
        {
            {},
            &ServiceClient::quotedParseError,
            {
                { InfoSuffix, {}, {}, call(this, &GPSManager::onInfoReceived) },
                { StatusSuffix, {}, {}, call(this, &GPSManager::onStatusReceived) },
                { DataSuffix, {}, {}, call(this, &GPSManager::onTelemetryReceived) },
            },
            true,
        },
        Log);
    // One wildcard subscription covers the three document topics. Nothing is requested on
    // connection, so the records keep their defaults (empty texts, zero numbers) until the service
    // publishes.
    mqtt.subscribe(topic(QStringLiteral("/#")), 0);
}

bool GPSManager::enable()
{
    // The payload is empty; the result is only whether publish handed the request on, not whether
    // the receiver switched on.
    return publish(QStringLiteral("/enable"), QByteArray());
}

bool GPSManager::disable()
{
    return publish(QStringLiteral("/disable"), QByteArray());
}

void GPSManager::onInfoReceived(const QJsonObject& document, const QString& /*topic*/)
{
    // A missing "device" or "service" reads as an empty object, so its fields become empty texts
    // and false. The record is overwritten whole, never merged with the previous one.
    const QJsonObject device = document.value(QStringLiteral("device")).toObject();
    const QJsonObject service = document.value(QStringLiteral("service")).toObject();
    m_info.firmware = device.value(QStringLiteral("firmware")).toString();
    m_info.manufacturer = device.value(QStringLiteral("manufacturer")).toString();
    m_info.model = device.value(QStringLiteral("model")).toString();
    m_info.imei = device.value(QStringLiteral("imei")).toString();
    m_info.assisted = device.value(QStringLiteral("assisted")).toBool();
    m_info.serviceType = service.value(QStringLiteral("type")).toString();
    m_info.serviceVersion = service.value(QStringLiteral("version")).toString();
    emit infoChanged(m_info);
}

void GPSManager::onStatusReceived(const QJsonObject& document, const QString& /*topic*/)
{
    // A missing or false "service" takes this branch: state becomes -1, which no online document
    // sets through this path unless the service sends it, and the device fields are ignored.
    if (!document.value(QStringLiteral("service")).toBool()) {
        m_status.fix = 0;
        m_status.state = -1;
        m_status.error = QStringLiteral("Manager is offline");
        m_status.simulation = false;
        emit statusChanged(m_status);
        return;
    }
    const QJsonObject device = document.value(QStringLiteral("device")).toObject();
    const QString fix = QStringLiteral("fix");
    const QString state = QStringLiteral("state");
    // When absentOrInt rejects the value, the field falls back to 0; a missing key also reads as 0
    // through toInt().
    m_status.fix = absentOrInt(device, fix) ? device.value(fix).toInt() : 0;
    m_status.state = absentOrInt(device, state) ? device.value(state).toInt() : 0;
    // A null error means none; an error that is not text reads as empty.
    m_status.error = device.value(QStringLiteral("error")).toString();
    // Read from the top level of the document, not from "device".
    m_status.simulation = document.value(QStringLiteral("simulation")).toBool();
    emit statusChanged(m_status);
}

void GPSManager::onTelemetryReceived(const QJsonObject& document, const QString& /*topic*/)
{
    // A document without latitude and longitude reports position 0, 0 with no separate flag.
    m_telemetry.latitude = number(document, QStringLiteral("latitude"));
    m_telemetry.longitude = number(document, QStringLiteral("longitude"));
    m_telemetry.altitude = number(document, QStringLiteral("altitude"));
    m_telemetry.direction = number(document, QStringLiteral("direction"));
    m_telemetry.groundSpeed = number(document, QStringLiteral("groundSpeed"));
    m_telemetry.magneticVariation = number(document, QStringLiteral("magneticVariation"));
    m_telemetry.verticalSpeed = number(document, QStringLiteral("verticalSpeed"));
    m_telemetry.verticalAccuracy = number(document, QStringLiteral("verticalAccuracy"));
    m_telemetry.horizontalAccuracy = number(document, QStringLiteral("horizontalAccuracy"));
    // Emitted after every data document, even one identical to the last.
    emit telemetryChanged(m_telemetry);
}

} // namespace manager

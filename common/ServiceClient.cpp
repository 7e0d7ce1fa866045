#include "common/ServiceClient.h"

#include "common/ComponentLog.h"
#include "common/Json.h"

#include "common/MqttClient.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QTimer>

#include <cmath>
#include <limits>

namespace manager {

ServiceClient::ServiceClient(MqttClient& mqtt, const QString& base, QObject* parent)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_base(base)
{
}

bool ServiceClient::publish(const QString& suffix, const QByteArray& payload)
{
    return m_mqtt.publish(payload, topic(suffix), 0, false);
}

QString ServiceClient::nextRpcId()
{
    return QString::number(++m_rpcCounter);
}

bool ServiceClient::parseObject(const QByteArray& payload, QJsonObject& object, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = Json::parse(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = parseError.errorString();
        return false;
    }
    object = document.object();
    return true;
}

bool ServiceClient::readDocument(const QByteArray& payload, QJsonObject& document, const ComponentLog& log)
{
    QString error;
    if (payload.isEmpty() || parseObject(payload, document, &error))
        return true;
    log.critical(QStringLiteral("Failed to parse JSON message: ") + error);
    return false;
}

bool ServiceClient::startMonitor(QTimer& timer, int msec, const ComponentLog& log)
{
    if (msec == 0) {
        log.info(QStringLiteral("Monitor stopped"));
        timer.stop();
        return false;
    }
    if (msec < 0) {
        // A timer refuses a negative interval; saying "started" would be false.
        log.warning(
            QStringLiteral("WARN: Invalid monitor interval : ") + QString::number(msec) + QStringLiteral(" msec(s)"));
        return false;
    }
    log.info(QStringLiteral("Monitor started : ") + QString::number(msec) + QStringLiteral(" msec(s)"));
    timer.setInterval(msec);
    timer.setSingleShot(false);
    timer.start();
    return true;
}

bool ServiceClient::absentOr(const QJsonObject& object, const QString& key, QJsonValue::Type type)
{
    const QJsonValue value = object.value(key);
    return value.isUndefined() || value.type() == type;
}

bool ServiceClient::absentOrInt(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined())
        return true;
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && std::floor(number) == number && number >= std::numeric_limits<int>::min()
        && number <= std::numeric_limits<int>::max();
}

} // namespace manager

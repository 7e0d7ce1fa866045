#include "common/ServiceClient.h"

#include "common/MqttClient.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>
#include <limits>

namespace manager {

namespace {

    // Enough to recognise a payload in the log without letting one message flood it.
    constexpr int PrintableLimit = 512;

} // namespace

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
    const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = parseError.errorString();
        return false;
    }
    object = document.object();
    return true;
}

QString ServiceClient::printable(const QByteArray& payload)
{
    const QString text = QString::fromUtf8(payload.left(PrintableLimit));
    QString line;
    line.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\n':
            line += QLatin1String("\\n");
            break;
        case '\r':
            line += QLatin1String("\\r");
            break;
        case '\t':
            line += QLatin1String("\\t");
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                line += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else
                line += c;
        }
    }
    if (payload.size() > PrintableLimit)
        line += QStringLiteral("... (%1 bytes)").arg(payload.size());
    return line;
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

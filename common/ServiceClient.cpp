/*
 * Reads each message of the shared MQTT client through a client's table of routes. A message is
 * kept only if its topic holds the base, and it goes to the first row whose full topic equals its
 * own. The payload is then parsed as a JSON object, the row's members and condition are checked,
 * and the document goes to the row's handler. Beside that, the class publishes under the base,
 * numbers requests and starts monitor timers.
 */
#include "common/ServiceClient.h"

#include "common/ComponentLog.h"
#include "common/Json.h"

#include "common/MqttClient.h"
#include "common/Utils.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace manager {

namespace {

    // The member at the path; undefined when it, or an object on the way, is missing.
    QJsonValue memberAt(const QJsonObject& document, const char* path)
    {
        // Example: "device/state" gives "device" then "state". A non-object on the way turns into
        // an empty object, so any missing step ends as undefined.
        const QStringList names = QString::fromLatin1(path).split(QLatin1Char('/'));
        QJsonValue value = document;
        for (const QString& name : names)
            value = value.toObject().value(name);
        return value;
    }

} // namespace

ServiceClient::ServiceClient(MqttClient& mqtt, const QString& base, QObject* parent)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_base(base)
{
}

void ServiceClient::listen(Routes routes, const ComponentLog& log)
{
    m_routes = std::move(routes);
    m_log = &log;
    // A second call to listen would add a second connection, and each message would then be routed
    // twice.
    connect(&m_mqtt, &MqttClient::received, this,
        [this](const QByteArray& payload, const QByteArray& from) { route(payload, QString::fromUtf8(from)); });
}

ServiceClient::Routes ServiceClient::documentRoutes(QList<Route> routes)
{
    // An empty payload becomes "{}", so it reaches the handlers as the empty object and not as a
    // parse error.
    return {
        [](const QByteArray& payload) { return payload.isEmpty() ? QByteArrayLiteral("{}") : payload; },
        // QString, not the string builder the sum would deduce: that holds the literal that dies with the call.
        [](const QString&, const QByteArray&, const QString& error) -> QString {
            return QStringLiteral("Failed to parse JSON message: ") + error;
        },
        std::move(routes),
        true,
    };
}

QString ServiceClient::quotedParseError(const QString&, const QByteArray& payload, const QString&)
{
    return QStringLiteral("Failed to parse JSON message: ") + Utils::printable(payload);
}

void ServiceClient::route(const QByteArray& payload, const QString& topic) const
{
    if (!concerns(topic))
        return;
    // The first matching row wins, so a duplicate suffix later in the table is never reached.
    const auto row = std::find_if(m_routes.routes.cbegin(), m_routes.routes.cend(),
        [this, &topic](const Route& candidate) { return topic == this->topic(candidate.suffix); });
    const bool listed = row != m_routes.routes.cend();
    if (!listed && !m_routes.parsesEveryTopic)
        return;

    const QByteArray text = m_routes.text ? m_routes.text(payload) : payload;
    QJsonObject document;
    QString error;
    // A topic that no row names is parsed only so that a failure is logged; it is dropped right
    // after.
    if (!parseObject(text, document, error)) {
        m_log->critical(m_routes.parseError(topic, text, error));
        return;
    }
    if (!listed)
        return;

    // The row's check runs only when every member fits, so it can rely on their types. Example:
    // "count": 2.5 against Int drops the whole document.
    const bool wellFormed = std::all_of(row->members.cbegin(), row->members.cend(), [&document](const Member& member) {
        return fits(memberAt(document, member.path), member.type);
    }) && (!row->check || row->check(document));
    if (!wellFormed) {
        m_log->warning(
            QStringLiteral("Ignoring malformed document on ") + topic + QStringLiteral(": ") + Utils::printable(text));
        return;
    }
    row->handle(document, topic);
}

bool ServiceClient::publish(const QString& suffix, const QByteArray& payload)
{
    return m_mqtt.publish(payload, topic(suffix), 0, false);
}

QString ServiceClient::nextRpcId()
{
    return QString::number(++m_rpcCounter);
}

bool ServiceClient::parseObject(const QByteArray& payload, QJsonObject& object, QString& error)
{
    QJsonParseError parseError;
    const QJsonDocument document = Json::parse(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = parseError.errorString();
        return false;
    }
    // A top-level array gives an empty object here, so a row whose members are all optional
    // accepts it.
    object = document.object();
    return true;
}

bool ServiceClient::startMonitor(QTimer& timer, int msec, const ComponentLog& log)
{
    // 0 is the stop request, so false is returned and the caller does not refresh.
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
    // The timer is made periodic even if it was single-shot before; start() restarts a running
    // timer with the new interval.
    timer.setInterval(msec);
    timer.setSingleShot(false);
    timer.start();
    return true;
}

bool ServiceClient::absentOrInt(const QJsonObject& object, const QString& key)
{
    return fits(object.value(key), Member::Int);
}

bool ServiceClient::fits(const QJsonValue& value, Member::Type type)
{
    // Every member is optional; only a member that is present has its type checked.
    if (value.isUndefined())
        return true;
    switch (type) {
    case Member::Object:
        return value.isObject();
    case Member::String:
        return value.isString();
    case Member::Bool:
        return value.isBool();
    case Member::Int:
        // Int falls through to the numeric test, because JSON numbers are held as doubles.
        break;
    }
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // Example: 3.0 passes, 3.5 fails floor, 3e10 fails the range, and infinity fails isfinite.
    return std::isfinite(number) && std::floor(number) == number && number >= std::numeric_limits<int>::min()
        && number <= std::numeric_limits<int>::max();
}

} // namespace manager

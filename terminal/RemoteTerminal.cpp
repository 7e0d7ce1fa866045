/*
 * Mirrors another terminal's identity and status over MQTT. The URL supplies the broker host,
 * port, user and password, and its path, without the leading slash, is the root topic. A URL
 * change reconnects, and each connection subscribes to root/info and root/status. Each message
 * must parse as a JSON object, and its fields go through change-only setters that emit the
 * matching signals. Disconnection, an invalid URL or a peer out of service set the Error state,
 * while the other mirrored values keep their last values.
 */
#include "terminal/RemoteTerminal.h"

#include "common/ComponentLog.h"
#include "common/Json.h"
#include "common/Utils.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QMetaEnum>

namespace {

const ComponentLog Log(QStringLiteral("[RemoteTerminal] "));

// Used when the URL names no port.
constexpr int DefaultPort = 1883;

const QString Disconnected = QStringLiteral("Disconnected");

} // namespace

RemoteTerminal::RemoteTerminal(QObject* parent)
    : QObject(parent)
{
    // Every URL change rebuilds the connection through initMqtt.
    connect(this, &RemoteTerminal::urlChanged, this, &RemoteTerminal::initMqtt);
}

RemoteTerminal::RemoteTerminal(const QUrl& url, QObject* parent)
    : QObject(parent)
    , m_url(url)
{
    connect(this, &RemoteTerminal::urlChanged, this, &RemoteTerminal::initMqtt);
    // Setting the URL in the initializer emits nothing, so this constructor connects at once.
    initMqtt();
}

RemoteTerminal::~RemoteTerminal()
{
    // m_mqtt is destroyed only after this body; cutting its signals first keeps them from reaching
    // a half-destroyed object.
    QObject::disconnect(&m_mqtt, nullptr, this, nullptr);
}

void RemoteTerminal::setUrl(const QUrl& url)
{
    // An unchanged URL leaves the running connection alone.
    if (m_url == url)
        return;
    m_url = url;
    emit urlChanged();
}

QString RemoteTerminal::rootTopic() const
{
    if (!m_url.isValid())
        return QString();
    // Example: a URL with path "/lane2" gives the root topic "lane2"; a URL with no path gives an
    // empty root.
    QString path = m_url.path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return path;
}

RemoteTerminal::State RemoteTerminal::stateFromText(const QString& text)
{
    // Matching is exact and case-sensitive against the enum's key names; empty or unknown text
    // gives Init.
    const QMetaEnum meta = QMetaEnum::fromType<State>();
    for (int i = 0; i < meta.keyCount(); ++i) {
        if (text == QLatin1String(meta.key(i)))
            return State(meta.value(i));
    }
    return Init;
}

void RemoteTerminal::initMqtt()
{
    // Also when the client is not connected: one still trying to reach the previous peer would otherwise go on
    // retrying it, and once it got through, the zone would follow a peer that is no longer configured.
    m_mqtt.disconnect();

    if (!m_url.isValid()) {
        Log.critical(QStringLiteral("ERROR: Cannot init : MQTT url is invalid"));
        setState(Error, Disconnected);
        return;
    }

    // Earlier connections are dropped first, so repeated initMqtt calls still leave each signal
    // wired exactly once.
    QObject::disconnect(&m_mqtt, nullptr, this, nullptr);
    connect(&m_mqtt, &manager::MqttClient::connected, this, &RemoteTerminal::onConnected);
    connect(&m_mqtt, &manager::MqttClient::disconnected, this, &RemoteTerminal::onDisconnected);
    connect(&m_mqtt, &manager::MqttClient::error, this, &RemoteTerminal::onError);
    connect(&m_mqtt, &manager::MqttClient::received, this, &RemoteTerminal::onReceived);

    m_mqtt.setHostname(m_url.host(QUrl::FullyDecoded));
    m_mqtt.setPort(unsigned(m_url.port(DefaultPort)));
    m_mqtt.setUsername(m_url.userName(QUrl::FullyDecoded));
    m_mqtt.setPassword(m_url.password(QUrl::FullyDecoded));
    m_mqtt.connect();
}

void RemoteTerminal::onConnected()
{
    Log.info(QStringLiteral("Connected to remote terminal broker"));
    const QString root = rootTopic();
    // Both topics use QoS 0; with an empty root they become "/info" and "/status".
    m_mqtt.subscribe(root + QStringLiteral("/info"), 0);
    m_mqtt.subscribe(root + QStringLiteral("/status"), 0);
}

void RemoteTerminal::onDisconnected()
{
    // The mirrored values, the occupancy among them, keep what the peer said last.
    Log.critical(QStringLiteral("ERROR: Disconnected from remote terminal broker"));
    setState(Error, Disconnected);
}

void RemoteTerminal::onError(const QString& error)
{
    Log.critical(QStringLiteral("ERROR: ") + error);
}

void RemoteTerminal::onReceived(const QByteArray& data, const QByteArray& from)
{
    const QString root = rootTopic();
    // A quick substring filter: with an empty root every topic passes it, and the exact comparison
    // below decides.
    if (!from.contains(root.toUtf8()))
        return;
    const QString topic = QString::fromUtf8(from);

    // The payload is cut at its first NUL byte, if it has one.
    const int end = data.indexOf('\0');
    QString text = QString::fromUtf8(data.constData(), end < 0 ? data.size() : end);
    // An empty payload counts as an empty object. On the status topic it therefore reads as out of
    // service, and on the info topic it clears every identity field.
    if (text.isEmpty())
        text = QStringLiteral("{}");
    QJsonParseError error {};
    const QJsonDocument document = Json::parse(text.toUtf8(), &error);
    // A document that is valid JSON but no object is no document of the peer either.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        const QString reason
            = error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("not an object");
        Log.critical(QStringLiteral("ERROR: Failed to parse JSON message (topic=%1) :%2 )").arg(topic, reason));
        return;
    }

    // Only the two exact topics are used; any other matching topic is dropped.
    if (topic == root + QStringLiteral("/info"))
        readInfo(document.object());
    else if (topic == root + QStringLiteral("/status"))
        readStatus(document.object());
}

void RemoteTerminal::readInfo(const QJsonObject& document)
{
    // Absent fields read as empty strings, so an info message clears anything it leaves out.
    const QJsonObject terminal = document.value(QStringLiteral("terminal")).toObject();
    setType(terminal.value(QStringLiteral("type")).toString());
    setCustomsId(terminal.value(QStringLiteral("customsId")).toString());
    setCustomsName(terminal.value(QStringLiteral("customsName")).toString());
    setLocationId(terminal.value(QStringLiteral("locationId")).toString());
    setLocationName(terminal.value(QStringLiteral("locationName")).toString());
    setSerialNum(terminal.value(QStringLiteral("serialNum")).toString());

    Log.info(QStringLiteral("--- REMOTE TERMINAL -----------------------"));
    Log.info(QStringLiteral(" Type      : ") + m_type);
    Log.info(QStringLiteral(" S/N       : ") + m_serialNum);
    Log.info(QStringLiteral(" Location  : ") + m_locationName);
    Log.info(QStringLiteral("-------------------------------------------"));
}

void RemoteTerminal::readStatus(const QJsonObject& document)
{
    // The peer's last will carries nothing but "service" false; the rest keeps what the peer said last.
    if (!document.value(QStringLiteral("service")).toBool(false)) {
        setState(Error, QStringLiteral("Remote terminal inoperational"));
        return;
    }
    // Missing fields fall back to false, 0 or an empty string, replacing the previous values.
    setIsOccupied(document.value(QStringLiteral("occupied")).toBool(false));
    setUptime(document.value(QStringLiteral("uptime")).toInt(0));
    setCardLevel(document.value(QStringLiteral("cardLevel")).toString());
    setCardLevelPercent(document.value(QStringLiteral("cardLevel%")).toInt(0));
    setIsBarrierOpen(
        document.value(QStringLiteral("barrier")).toObject().value(QStringLiteral("isOpen")).toBool(false));
    // The state and its reason are taken from the same message; a reason that changes on its own
    // still emits stateChanged.
    setState(stateFromText(document.value(QStringLiteral("state")).toString()),
        document.value(QStringLiteral("error")).toString());
}

void RemoteTerminal::setState(State state, const QString& reason)
{
    // Nothing is logged or emitted unless the state or the reason differs.
    if (m_state == state && m_reason == reason)
        return;
    const QString key = Utils::enumKey(state);
    // Example: State Error with reason "Disconnected" logs its number, "Error" and
    // "(reason=Disconnected)".
    const QString suffix = reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + QStringLiteral(")");
    Log.info(QStringLiteral("State changed : (%1) %2 %3").arg(QString::number(int(state)), key, suffix));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void RemoteTerminal::setType(const QString& type)
{
    if (m_type == type)
        return;
    m_type = type;
    emit typeChanged();
}

void RemoteTerminal::setIsOccupied(bool occupied)
{
    if (m_isOccupied == occupied)
        return;
    m_isOccupied = occupied;
    emit isOccupiedChanged();
}

void RemoteTerminal::setIsBarrierOpen(bool open)
{
    if (m_isBarrierOpen == open)
        return;
    m_isBarrierOpen = open;
    emit isBarrierOpenChanged();
    // barrierOpened or barrierClosed fires only on an actual change, never for a repeated status
    // message.
    if (open)
        emit barrierOpened();
    else
        emit barrierClosed();
}

void RemoteTerminal::setSerialNum(const QString& serialNum)
{
    if (m_serialNum == serialNum)
        return;
    m_serialNum = serialNum;
    emit serialNumChanged();
}

void RemoteTerminal::setCustomsId(const QString& customsId)
{
    if (m_customsId == customsId)
        return;
    m_customsId = customsId;
    emit customsIdChanged();
}

void RemoteTerminal::setLocationId(const QString& locationId)
{
    if (m_locationId == locationId)
        return;
    m_locationId = locationId;
    emit locationIdChanged();
}

void RemoteTerminal::setCustomsName(const QString& customsName)
{
    if (m_customsName == customsName)
        return;
    m_customsName = customsName;
    emit customsIdChanged();
}

void RemoteTerminal::setLocationName(const QString& locationName)
{
    if (m_locationName == locationName)
        return;
    m_locationName = locationName;
    emit locationIdChanged();
}

void RemoteTerminal::setUptime(int uptime)
{
    // Like the other setters, it emits only when the value really changes, so repeated status
    // messages stay silent.
    if (m_uptime == uptime)
        return;
    m_uptime = uptime;
    emit uptimeChanged();
}

void RemoteTerminal::setCardLevel(const QString& cardLevel)
{
    if (m_cardLevel == cardLevel)
        return;
    m_cardLevel = cardLevel;
    emit cardLevelChanged();
}

void RemoteTerminal::setCardLevelPercent(int percent)
{
    if (m_cardLevelPercent == percent)
        return;
    m_cardLevelPercent = percent;
    emit cardLevelPercentChanged();
}

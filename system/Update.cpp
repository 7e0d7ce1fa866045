#include "system/Update.h"

#include "common/ComponentLog.h"

#include "common/MqttClient.h"

#include <QJsonDocument>
#include <QUrl>

namespace manager {

namespace {

    const QString Prefix = QStringLiteral("[Update] ");

    const QString StatusSuffix = QStringLiteral("/status");
    const QString ProgressSuffix = QStringLiteral("/progress");

    const QString Disconnected = QStringLiteral("Disconnected");
    const QString Checking = QStringLiteral("Checking for updates");
    const QString ServiceNotRunning = QStringLiteral("Service not running");

    const ComponentLog Log(Prefix);

    // A signed download address carries its credential in the query (or a password in the user part): the log shows
    // where the package comes from, not the token that fetches it.
    QString loggedAddress(const QString& uri)
    {
        const QUrl url(uri);
        if (!url.hasQuery() && url.password().isEmpty())
            return uri;
        return url.adjusted(QUrl::RemoveQuery | QUrl::RemovePassword | QUrl::RemoveFragment).toString()
            + (url.hasQuery() ? QStringLiteral("?...") : QString());
    }

} // namespace

Update::Update(MqttClient& mqtt, const QString& base, QObject* parent)
    : ServiceClient(mqtt, base, parent)
    , m_status(Disconnected)
{
    m_checkTimer.setSingleShot(true);
    listen(documentRoutes({
               { StatusSuffix, {}, {}, call(this, &Update::onStatusReceived) },
               { ProgressSuffix, {}, {}, call(this, &Update::onProgressReceived) },
           }),
        Log);
    connect(&mqtt, &MqttClient::connected, this, &Update::refresh);
    connect(&mqtt, &MqttClient::disconnected, this, &Update::onMqttDisconnected);
    connect(&m_checkTimer, &QTimer::timeout, this, &Update::checkTimerExpired);
    mqtt.subscribe(topic(StatusSuffix), 0);
    mqtt.subscribe(topic(ProgressSuffix), 0);
}

void Update::refresh()
{
    publish(QStringLiteral("/status/get"), QByteArray());
}

void Update::check()
{
    // A check that cannot go out would end, when its timer expires, in "No pending updates": an answer that no
    // service gave.
    if (!mqtt().isConnected()) {
        Log.warning(QStringLiteral("WARN: Cannot check for updates. Not connected"));
        setStatus(Disconnected);
        return;
    }
    Log.info(QStringLiteral("Checking for updates"));
    // A service known not to run cannot answer, and the time limit would then report "No pending updates". The
    // status keeps saying that it does not run; the check still goes out, and a service that is back answers it.
    if (m_status != ServiceNotRunning) {
        setStatus(Checking);
        m_checkTimer.start(m_checkTimeout);
    }
    publish(QStringLiteral("/check"), QByteArray());
}

void Update::install()
{
    if (m_pending.isEmpty()) {
        Log.warning(QStringLiteral("WARN: Cannot install. There are no pending versions"));
        return;
    }
    Log.info(QStringLiteral("Installing pending update : ") + m_pending);
    publish(QStringLiteral("/install"), QByteArray());
}

void Update::trigger(QString version, QString uri, QString checksum)
{
    // One arg() call: a placeholder inside a value is not expanded.
    Log.info(
        QStringLiteral("Triggerring download : v=%1, uri=%2, checksum=%3").arg(version, loggedAddress(uri), checksum));
    const QJsonObject document {
        { QStringLiteral("v"), version },
        { QStringLiteral("uri"), uri },
        { QStringLiteral("md5"), checksum },
        { QStringLiteral("at"), 0 },
    };
    publish(QStringLiteral("/trigger"), QJsonDocument(document).toJson(QJsonDocument::Indented));
}

void Update::onStatusReceived(const QJsonObject& document, const QString& /*topic*/)
{
    for (const QString& key : { QStringLiteral("updateman"), QStringLiteral("service") }) {
        if (document.contains(key) && !document.value(key).toBool()) {
            setStatus(ServiceNotRunning);
            return;
        }
    }
    setCurrent(document.value(QStringLiteral("version")).toString());
    setPending(document.value(QStringLiteral("pending")).toString());
    setStatus(document.value(QStringLiteral("state")).toString());
    setProgressMessage(QStringLiteral("Idle"));
    setProgressPercent(0);
}

void Update::onProgressReceived(const QJsonObject& document, const QString& /*topic*/)
{
    // A progress report answers a check.
    m_checkTimer.stop();

    setProgressMessage(document.value(QStringLiteral("description")).toString());
    const QString percent = QStringLiteral("percent");
    setProgressPercent(absentOrInt(document, percent) ? document.value(percent).toInt() : 0);

    const QString progress = QStringLiteral("progress");
    const int code = absentOrInt(document, progress) ? document.value(progress).toInt() : 0;
    if (code == 102 || code == 103 || code == 104)
        setStatus(QStringLiteral("Installation failed"));
    else if (code == 204)
        setStatus(QStringLiteral("Installation success"));
}

void Update::onMqttDisconnected()
{
    setStatus(Disconnected);
}

void Update::checkTimerExpired()
{
    // Only a check still waiting ends here: "Disconnected", "Service not running" or whatever the service reported
    // meanwhile says more than the silence of the timer.
    if (m_status != Checking)
        return;
    if (!m_pending.isEmpty()) {
        setStatus(QStringLiteral("Ready to install"));
        return;
    }
    Log.info(QStringLiteral("No pedning updates"));
    setStatus(QStringLiteral("No pending updates"));
}

void Update::setStatus(const QString& status)
{
    if (assign(m_status, status))
        emit statusChanged();
}

void Update::setCurrent(const QString& current)
{
    // The service says "0" when nothing is installed.
    if (assign(m_current, current == QLatin1String("0") ? QString() : current))
        emit currentChanged();
}

void Update::setPending(const QString& pending)
{
    if (assign(m_pending, pending))
        emit pendingChanged();
}

void Update::setProgressMessage(const QString& message)
{
    if (assign(m_progressMessage, message))
        emit progressMessageChanged();
}

void Update::setProgressPercent(int percent)
{
    if (assign(m_progressPercent, percent))
        emit progressPercentChanged();
}

} // namespace manager

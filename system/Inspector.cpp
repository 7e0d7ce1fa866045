/*
 * Client of a system inspector service over MQTT. It tracks the service's online status, its
 * version and the volume of the "internal" audio card, and it sends requests for volume changes,
 * audio playback, reboot and shutdown. The constructor routes "/info", "/status" and "/audio" to
 * handlers, and also subscribes to three statistics topics whose documents are not kept. refresh()
 * runs on each broker connection and on each tick of the monitor timer. A shutdown can be
 * scheduled on a single-shot timer that abortShutdown() cancels; reboot and shutdown requests
 * themselves are published after m_powerDelay.
 */
#include "system/Inspector.h"

#include "common/ComponentLog.h"

#include "common/MqttClient.h"

#include <QJsonDocument>

#include <limits>

namespace manager {

namespace {

    const QString Prefix = QStringLiteral("[Inspector] ");

    const QString InfoSuffix = QStringLiteral("/info");
    const QString StatusSuffix = QStringLiteral("/status");
    const QString AudioSuffix = QStringLiteral("/audio");
    const QString InternalCard = QStringLiteral("internal");

    const ComponentLog Log(Prefix);

} // namespace

Inspector::Inspector(MqttClient& mqtt, const QString& base, QObject* parent)
    : ServiceClient(mqtt, base, parent)
{
    // Single-shot, so a scheduled shutdown fires once and the timer is inactive afterwards, which
    // lets scheduleShutdown accept a new schedule.
    m_shutdownTimer.setSingleShot(true);
    // The statistics documents are asked for but not kept; they end like any other topic under the base.
    listen(documentRoutes({
               { InfoSuffix, {}, {}, call(this, &Inspector::onInfoReceived) },
               { StatusSuffix, {}, {}, call(this, &Inspector::onStatusReceived) },
               { AudioSuffix, {}, {}, call(this, &Inspector::onAudioReceived) },
           }),
        Log);
    connect(&mqtt, &MqttClient::connected, this, &Inspector::refresh);
    // The monitor timer's interval is set through monitor(); each tick asks for fresh data.
    connect(&m_monitorTimer, &QTimer::timeout, this, &Inspector::refresh);
    connect(&m_shutdownTimer, &QTimer::timeout, this, &Inspector::systemShutdown);
    subscribe();
}

int Inspector::audioVolume() const
{
    // Before any audio document arrives the card is missing from the map and the volume reads as
    // 0.
    return m_audioVolumes.value(InternalCard).toInt();
}

void Inspector::refresh()
{
    Log.info(QStringLiteral("Refreshing data"));
    const QByteArray empty = QByteArrayLiteral("{}");
    // Only the audio answer is handled, by onAudioReceived; the three statistics answers arrive on
    // subscribed topics but no route keeps them.
    publish(QStringLiteral("/audio/get"), empty);
    publish(QStringLiteral("/stats/memory/get"), empty);
    publish(QStringLiteral("/stats/disk/get"), empty);
    publish(QStringLiteral("/stats/cpu/get"), empty);
}

void Inspector::monitor(int msec)
{
    // When startMonitor accepts the interval, one refresh runs at once instead of waiting for the
    // first tick.
    if (startMonitor(m_monitorTimer, msec, Log))
        refresh();
}

void Inspector::setAudioVolume(int value)
{
    // The value is sent as given, unclamped, and the local volume is not changed: audioVolume()
    // follows the service's next "/audio" document. For example, 40 publishes {"internal":
    // {"volume": 40}}.
    Log.info(QStringLiteral("Setting 'internal' audio volume : ") + QString::number(value) + QStringLiteral("%"));
    const QJsonObject document { { InternalCard, QJsonObject { { QStringLiteral("volume"), value } } } };
    publish(QStringLiteral("/audio/set"), QJsonDocument(document).toJson(QJsonDocument::Indented));
}

void Inspector::audioPlay(QString file)
{
    Log.info(QStringLiteral("Playing audio file (card='internal') : ") + file);
    const QJsonObject document {
        { QStringLiteral("device"), InternalCard },
        { QStringLiteral("filepath"), file },
    };
    publish(QStringLiteral("/audio/play"), QJsonDocument(document).toJson(QJsonDocument::Indented));
}

void Inspector::systemReboot()
{
    Log.info(QStringLiteral("Requesting System reboot"));
    // Listeners hear of the reboot at once; the request itself goes out m_powerDelay milliseconds
    // later.
    emit systemRebootStarted();
    requestPower(QStringLiteral("/power/reboot/request/1"));
}

void Inspector::systemShutdown()
{
    Log.info(QStringLiteral("Requesting System shutdown"));
    emit systemShutdownStarted();
    requestPower(QStringLiteral("/power/shutdown/request/1"));
}

void Inspector::scheduleShutdown(int sec)
{
    // A call while a shutdown is pending is ignored, and the first delay stands:
    // scheduleShutdown(60) followed by scheduleShutdown(5) still shuts down after 60 seconds.
    if (m_shutdownTimer.isActive())
        return;
    // In 64 bits: a product that overflowed an int could wrap to a delay of a few milliseconds and shut the machine
    // down at once. What the timer cannot hold, and a negative delay, are refused.
    const qint64 msec = static_cast<qint64>(sec) * 1000;
    // For example, 600 seconds gives 600000 ms and is accepted; 3000000 seconds gives 3000000000
    // ms, above 2147483647, and is refused. Zero is accepted and fires on the next turn of the
    // event loop.
    if (msec < 0 || msec > std::numeric_limits<int>::max()) {
        Log.warning(QStringLiteral("WARN: Cannot schedule System shutdown in : ") + QString::number(sec)
            + QStringLiteral(" sec(s)"));
        return;
    }
    Log.info(QStringLiteral("Scheduling System shutdown in : ") + QString::number(sec) + QStringLiteral(" sec(s)"));
    m_shutdownTimer.start(static_cast<int>(msec));
}

void Inspector::abortShutdown()
{
    // Only the pending delay can be stopped: once it has fired, systemShutdown has already armed
    // the power request, which this no longer reaches.
    if (!m_shutdownTimer.isActive())
        return;
    Log.info(QStringLiteral("Aborting System shutdown"));
    m_shutdownTimer.stop();
}

void Inspector::subscribe()
{
    Log.info(QStringLiteral("Subscribing to topics"));
    // The three statistics topics are subscribed so that refresh()'s requests have answers, though
    // none of them is routed to a handler.
    for (const QString& suffix : { InfoSuffix, StatusSuffix, AudioSuffix, QStringLiteral("/stats/cpu"),
             QStringLiteral("/stats/memory"), QStringLiteral("/stats/disk") })
        mqtt().subscribe(topic(suffix), 0);
}

void Inspector::onInfoReceived(const QJsonObject& document, const QString& topic)
{
    qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("Processing info topic ") + topic;
    // Only the service version is kept; a missing one is stored as the empty text. infoChanged is
    // emitted after every info document.
    m_info.insert(QStringLiteral("version"),
        document.value(QStringLiteral("service")).toObject().value(QStringLiteral("version")).toString());
    emit infoChanged();
}

void Inspector::onStatusReceived(const QJsonObject& document, const QString& topic)
{
    qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("Processing status topic ") + topic;
    // A missing or false "service" reads as offline; setStatus signals only when the text changes.
    setStatus(
        document.value(QStringLiteral("service")).toBool() ? QStringLiteral("online") : QStringLiteral("offline"));
}

void Inspector::onAudioReceived(const QJsonObject& document, const QString& /*topic*/)
{
    const QJsonObject card = document.value(InternalCard).toObject();
    // A missing card or volume reads as 0; an unchanged volume emits nothing.
    const int volume = absentOrInt(card, QStringLiteral("volume")) ? card.value(QStringLiteral("volume")).toInt() : 0;
    if (volume == audioVolume())
        return;
    m_audioVolumes.insert(InternalCard, volume);
    emit audioVolumeChanged();
}

void Inspector::setStatus(const QString& status)
{
    if (status == m_status)
        return;
    Log.info(QStringLiteral("Status changed : ") + status);
    m_status = status;
    emit statusChanged();
}

void Inspector::requestPower(const QString& suffix)
{
    // Each call arms its own delay; a request still pending when the inspector goes is dropped with it.
    QTimer::singleShot(m_powerDelay, this, [this, suffix] { publish(suffix, QByteArray()); });
}

} // namespace manager

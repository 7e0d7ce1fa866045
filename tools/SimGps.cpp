/*
 * Simulates a GPS receiver on top of SimService. The enabled flag drives the device status (fix
 * and state) and whether positions go out, and a timer republishes the fixed data document on B +
 * "/data" every interval. Enable and disable requests arrive through handleMessage(), which flips
 * the flag, answers with the status (plus the data when enabling) and re-evaluates the timer.
 * updateTimer() runs after each change of the flag, the interval or the connection, so the timer
 * runs only while enabled, with an interval above 0, and connected.
 */
#include "tools/SimGps.h"

namespace {

const QString Enable = QStringLiteral("/enable");
const QString Disable = QStringLiteral("/disable");

} // namespace

SimGps::SimGps(const Options& options, Sequence sequence, QObject* parent)
    : SimService(std::move(sequence), QStringLiteral("gps"), options.base, options.clientId, parent)
{
    // Connected before setIntervalMs(), so the timer is wired whenever updateTimer() starts it.
    connect(&m_dataTimer, &QTimer::timeout, this, &SimGps::publishData);
    setIntervalMs(options.intervalMs);
}

SimPeerType SimGps::type()
{
    return SimPeerType(QStringLiteral("gps"),
        QStringLiteral("GPS receiver: identity, a 3D fix at a fixed place, positions while enabled"),
        [](SimSettings& settings) -> std::unique_ptr<SimPeer> {
            Options options;
            options.base = settings.value(QStringLiteral("gps-base"));
            options.clientId = settings.clientId(QStringLiteral("gps"));
            // The default interval is 1000 ms, or 0 under fast settings, where positions go out
            // only on enabling, connecting or going online.
            options.intervalMs = settings.number(QStringLiteral("gps-interval-ms"), settings.fast() ? 0 : 1000, 0);
            return std::make_unique<SimGps>(options, settings.sequence());
        })
        .absent(QStringLiteral("The GPS service is not simulated"))
        .option(QStringLiteral("gps-base"), QStringLiteral("Base topic of the GPS service (default orvo/gps)."),
            QStringLiteral("topic"), QStringLiteral("orvo/gps"))
        .option(QStringLiteral("gps-interval-ms"),
            QStringLiteral("Time between two GPS positions; 0 sends one only when the receiver is enabled "
                           "(default 1000, 0 with --fast)."),
            QStringLiteral("ms"))
        .failures(QStringLiteral("those of every endpoint."));
}

QJsonObject SimGps::snapshot() const
{
    QJsonObject snapshot = SimService::snapshot();
    snapshot.insert(QStringLiteral("enabled"), m_enabled);
    snapshot.insert(QStringLiteral("intervalMs"), m_intervalMs);
    return snapshot;
}

QStringList SimGps::methods() const
{
    return { Enable, Disable };
}

void SimGps::setIntervalMs(int ms)
{
    // A negative interval counts as 0: setIntervalMs(-5) stores 0, and updateTimer() then stops
    // the timer.
    m_intervalMs = qMax(0, ms);
    updateTimer();
    emit changed();
}

QJsonObject SimGps::info() const
{
    return {
        { QStringLiteral("device"),
            QJsonObject {
                { QStringLiteral("firmware"), QStringLiteral("2.3.1") },
                { QStringLiteral("manufacturer"), QStringLiteral("Sim") },
                { QStringLiteral("model"), QStringLiteral("SIM-GNSS") },
                { QStringLiteral("imei"), QStringLiteral("356938035643809") },
                { QStringLiteral("assisted"), true },
            } },
        { QStringLiteral("service"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("gnss") },
                { QStringLiteral("version"), QStringLiteral("sim-1.0") } } },
    };
}

QJsonObject SimGps::onlineStatus() const
{
    // Its positions are made up, and it says so.
    return { { QStringLiteral("service"), true }, { QStringLiteral("simulation"), true },
        { QStringLiteral("device"), deviceStatus() } };
}

QJsonObject SimGps::deviceStatus() const
{
    // Fix3D (3) and Enabled (1) while enabled, NoFix (0) and Disabled (0) otherwise; the error is
    // always JSON null.
    return {
        { QStringLiteral("fix"), m_enabled ? Fix3D : NoFix },
        { QStringLiteral("state"), m_enabled ? Enabled : Disabled },
        { QStringLiteral("error"), QJsonValue() },
    };
}

QJsonObject SimGps::dataDocument()
{
    return {
        { QStringLiteral("latitude"), QStringLiteral("45.815011") },
        { QStringLiteral("longitude"), QStringLiteral("15.981919") },
        { QStringLiteral("altitude"), QStringLiteral("122.4") },
        { QStringLiteral("direction"), QStringLiteral("0.0") },
        { QStringLiteral("groundSpeed"), QStringLiteral("0.0") },
        { QStringLiteral("magneticVariation"), QStringLiteral("4.6") },
        { QStringLiteral("verticalSpeed"), QStringLiteral("0.0") },
        { QStringLiteral("verticalAccuracy"), QStringLiteral("3.5") },
        { QStringLiteral("horizontalAccuracy"), QStringLiteral("2.1") },
    };
}

void SimGps::onConnected()
{
    // The first position goes out at once on connecting rather than after one interval.
    publishData();
    updateTimer();
}

void SimGps::onDisconnected()
{
    // Re-evaluates the timer against isConnected(), which stops it once the connection is reported
    // gone.
    updateTimer();
}

void SimGps::onOnline()
{
    publishData();
}

void SimGps::publishData()
{
    // Timer ticks, connecting and going online all pass here, so a disabled receiver publishes
    // nothing even if a tick comes.
    if (m_enabled)
        publishEvent(QStringLiteral("/data"), dataDocument());
}

void SimGps::updateTimer()
{
    // Positions only go out over a connection: none pile up in the log while there is no broker.
    if (m_enabled && m_intervalMs > 0 && isConnected())
        m_dataTimer.start(m_intervalMs);
    else
        m_dataTimer.stop();
}

void SimGps::handleMessage(const Request& message)
{
    if (!methods().contains(message.method))
        return;
    const std::optional<Fault> fault = takeFault(message.method);
    if (dropsMessage(message, fault))
        return;

    const bool enable = message.method == Enable;
    // Only a real change logs and emits changed(); a repeated enable or disable is still answered.
    if (m_enabled != enable) {
        m_enabled = enable;
        log(enable ? QStringLiteral("Receiver enabled") : QStringLiteral("Receiver disabled"));
        emit changed();
    }
    // The answer always carries the status; an enable also carries the data document at once,
    // without waiting for the timer.
    QList<Document> documents { { QStringLiteral("/status"), statusDocument() } };
    if (enable)
        documents.append({ QStringLiteral("/data"), dataDocument(), false });
    answer(documents, fault);
    // Runs after the flag changes, so the timer starts on enable and stops on disable.
    updateTimer();
}

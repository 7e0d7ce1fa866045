#include "terminal/Zone.h"

#include "common/ComponentLog.h"
#include "common/Config.h"
#include "common/Utils.h"
#include "terminal/RemoteTerminal.h"
#include "terminal/Terminal.h"

#include <QUrl>

#include <algorithm>
#include <limits>

namespace {

const ComponentLog Log(QStringLiteral("[Zone] "));

} // namespace

Zone::Zone(Config& config, Terminal* terminal, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_terminal(terminal)
    , m_remote(new RemoteTerminal(this))
{
    m_timer.setSingleShot(true);
    init();
}

Zone::~Zone() = default;

bool Zone::isEnabled() const
{
    return m_remote->url().isValid();
}

void Zone::init()
{
    QObject::disconnect(m_remote, nullptr, this, nullptr);
    if (m_terminal)
        QObject::disconnect(m_terminal, nullptr, this, nullptr);
    QObject::disconnect(&m_timer, nullptr, this, nullptr);
    QObject::disconnect(&m_config, nullptr, this, nullptr);

    connect(m_remote, &RemoteTerminal::isOccupiedChanged, this, &Zone::onRemoteOccupiedChanged);
    if (m_terminal)
        connect(m_terminal, &Terminal::sessionFinished, this, &Zone::onSessionFinished);
    connect(&m_timer, &QTimer::timeout, this, &Zone::onTimeout);
    connect(&m_config, &Config::configChanged, this, &Zone::onConfigChanged);

    applyTimeout();

    QString text = m_config.get(QStringLiteral("zone/terminal")).toString();
    if (!text.isEmpty() && !text.contains(QLatin1String("//")))
        text.prepend(QLatin1String("mqtt://"));
    QUrl url(text, QUrl::TolerantMode);
    // "host//base" reads as a valid address without a host: a peer that can never be reached, and a zone that
    // would stay occupied for its whole time-out after every passage.
    if (!text.isEmpty() && url.host().isEmpty()) {
        Log.critical(QStringLiteral("ERROR: Zone address has no host, zone disabled : ")
            + Utils::printable(url.toDisplayString(QUrl::RemovePassword)));
        url = QUrl();
    }
    const bool wasEnabled = isEnabled();
    m_remote->setUrl(url);
    if (!isEnabled()) {
        // Nobody guards the zone any more: it holds no truck for the lane, whatever the peer said last, and a lane
        // that waits for it goes on at once.
        setIsOccupied(false);
    } else if (!wasEnabled) {
        // Guarded again: the zone is as its peer was last heard, until the peer says otherwise.
        setIsOccupied(m_remote->isOccupied());
    }
    if (isEnabled() != wasEnabled)
        emit isEnabledChanged();
}

void Zone::setMinuteMs(int ms)
{
    m_minuteMs = ms;
    applyTimeout();
}

void Zone::applyTimeout()
{
    // Computed wide and held within what a timer takes: a large count of minutes must not wrap into a short or
    // negative interval, and a negative count is no time-out at all.
    const qint64 wanted = qint64(m_config.get(QStringLiteral("zone/occupancyTimeoutMin")).toInt()) * m_minuteMs;
    const int interval = int(std::clamp<qint64>(wanted, 0, std::numeric_limits<int>::max()));
    if (interval == m_timer.interval())
        return; // setting it again would restart a running time-out
    if (interval == 0) {
        // A running timer given 0 would fire at once and free an occupied zone that is to wait for its peer.
        m_timer.stop();
    }
    m_timer.setInterval(interval);
    // Occupied while there was no time-out: the zone would otherwise wait for its peer alone.
    if (interval != 0 && m_occupied && !m_timer.isActive())
        m_timer.start();
}

void Zone::setIsOccupied(bool occupied)
{
    if (m_occupied == occupied)
        return;
    if (occupied && m_timer.interval() != 0)
        m_timer.start();
    else if (!occupied && m_timer.isActive())
        m_timer.stop();
    Log.warning(QStringLiteral("WARN: Zone is : ") + (occupied ? QStringLiteral("OCCUPIED") : QStringLiteral("FREE")));
    m_occupied = occupied;
    m_lastChange = QDateTime::currentDateTime();
    emit isOccupiedChanged();
    if (occupied)
        emit this->occupied();
    else
        emit freed();
}

void Zone::onRemoteOccupiedChanged()
{
    if (isEnabled())
        setIsOccupied(m_remote->isOccupied());
}

void Zone::onSessionFinished(bool result)
{
    if (result && isEnabled())
        setIsOccupied(true);
}

void Zone::onTimeout()
{
    Log.warning(QStringLiteral("WARN: Timed out waiting for Zone to be freed"));
    setIsOccupied(false);
}

void Zone::onConfigChanged(const QVariantMap& changes)
{
    if (!Config::contains(changes, QStringLiteral("zone\\/.+")))
        return;
    Log.warning(QStringLiteral("WARN: Configuration changed. Applying."));
    init();
}

/*
 * Wraps one `manager::MqttClient` and adds a readiness check on top of it. start() records the
 * broker, registers the filters and then the probe topic with the client once, and connects. Each
 * time the connection comes up, onConnected() emits `connected` and starts sending the probe every
 * 200 ms. onReceived() passes every other topic on and turns the first returning probe into
 * `ready`, which stops the resending. onDisconnected() stops the probe, clears readiness and,
 * while running, tells a failed attempt apart from a lost connection by whether the connection had
 * come up.
 */
#include "tools/SimConnection.h"

#include "common/MqttClient.h"

#include <QUuid>

namespace {

// Resent until it comes back: a probe published before the broker handled the subscription is simply lost.
constexpr int ProbeIntervalMs = 200;
// Milliseconds handed to the client as its retry setting, for the attempts it repeats by itself
// after a failure.
constexpr unsigned RetryMs = 1000;

} // namespace

SimConnection::SimConnection(const QString& clientId, QObject* parent)
    : QObject(parent)
    , m_clientId(clientId)
    , m_probeTopic(QStringLiteral("sim/probe/") + QUuid::createUuid().toString(QUuid::WithoutBraces))
    , m_mqtt(std::make_unique<manager::MqttClient>())
{
    m_mqtt->setClientId(clientId);
    m_mqtt->setRetryMillis(RetryMs);
    m_probeTimer.setInterval(ProbeIntervalMs);
    connect(&m_probeTimer, &QTimer::timeout, this, &SimConnection::sendProbe);
    connect(m_mqtt.get(), &manager::MqttClient::connected, this, &SimConnection::onConnected);
    connect(m_mqtt.get(), &manager::MqttClient::disconnected, this, &SimConnection::onDisconnected);
    connect(m_mqtt.get(), &manager::MqttClient::received, this, &SimConnection::onReceived);
}

SimConnection::~SimConnection() = default;

void SimConnection::setWill(const QString& topic, const QByteArray& payload)
{
    m_mqtt->setWillTopic(topic);
    m_mqtt->setWillMessage(payload);
    m_mqtt->setWillRetain(true);
    m_mqtt->setWillQoS(1);
}

void SimConnection::subscribe(const QString& filter)
{
    m_filters.append(filter);
}

void SimConnection::start(const QString& host, quint16 port)
{
    m_host = host;
    m_port = port;
    m_running = true;
    // Cleared here so that a disconnection before the first successful connect counts as a failed
    // attempt in onDisconnected().
    m_up = false;
    m_mqtt->setHostname(host);
    m_mqtt->setPort(port);
    // Subscriptions go to the client only on the first start and stay stored there for later
    // connects, so a filter added after the first start is never subscribed.
    if (!m_subscribed) {
        // The probe goes last, so its return proves that every filter before it is in place.
        for (const QString& filter : qAsConst(m_filters))
            m_mqtt->subscribe(filter, 1);
        m_mqtt->subscribe(m_probeTopic, 1);
        m_subscribed = true;
    }
    m_mqtt->connect();
}

void SimConnection::stop()
{
    m_running = false;
    m_probeTimer.stop();
    // A stopped connection reports not ready, even though a probe might still be in flight.
    m_ready = false;
    m_mqtt->disconnect();
}

bool SimConnection::isConnected() const
{
    return m_mqtt->isConnected();
}

bool SimConnection::publish(const QString& topic, const QByteArray& payload, bool retain)
{
    return m_mqtt->publish(payload, topic, 1, retain);
}

void SimConnection::onConnected()
{
    m_up = true;
    // Cleared on every connect so that the probe's return after a reconnect raises `ready` again.
    m_ready = false;
    emit connected();
    // The client sends its stored subscriptions after its connected signal; the probe follows them.
    QTimer::singleShot(0, this, &SimConnection::sendProbe);
    m_probeTimer.start();
}

void SimConnection::onDisconnected()
{
    m_probeTimer.stop();
    m_ready = false;
    // The client reports a failed attempt as a disconnection too.
    const bool failedAttempt = m_running && !m_up;
    m_up = false;
    if (failedAttempt)
        emit attemptFailed(m_host, m_port);
    emit disconnected();
}

void SimConnection::onReceived(const QByteArray& payload, const QByteArray& topic)
{
    const QString name = QString::fromUtf8(topic);
    if (name != m_probeTopic) {
        emit received(payload, name);
        return;
    }
    // The probe is resent every 200 ms until one returns, so later copies arrive after `ready` and
    // are dropped here.
    if (m_ready)
        return;
    m_probeTimer.stop();
    m_ready = true;
    emit ready();
}

void SimConnection::sendProbe()
{
    // Nothing goes out once ready or while down; the zero-delay single shot from onConnected can
    // fire after either has happened.
    if (!m_ready && m_mqtt->isConnected())
        m_mqtt->publish(QByteArray("{}"), m_probeTopic, 1, false);
}

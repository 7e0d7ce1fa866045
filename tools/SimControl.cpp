#include "tools/SimControl.h"

#include "tools/LaneSim.h"

#include <QJsonDocument>
#include <QtDebug>

SimControl::SimControl(LaneSim& sim, const QString& base, const QString& clientId, QObject* parent)
    : QObject(parent)
    , m_sim(sim)
    , m_base(base)
    , m_connection(clientId)
{
    m_connection.subscribe(m_base + QStringLiteral("/cmd"));
    connect(&m_connection, &SimConnection::received, this, &SimControl::onReceived);
    connect(&m_connection, &SimConnection::ready, this, [this] {
        publishState();
        emit ready();
    });
    connect(&m_connection, &SimConnection::attemptFailed, this, [](const QString& host, quint16 port) {
        qWarning().noquote() << QStringLiteral("[Sim control] Cannot reach the broker at %1:%2").arg(host).arg(port);
    });
    // Several changes of one step go out as one snapshot.
    m_stateTimer.setSingleShot(true);
    m_stateTimer.setInterval(0);
    connect(&m_stateTimer, &QTimer::timeout, this, &SimControl::publishState);
    connect(&m_sim, &LaneSim::changed, &m_stateTimer, qOverload<>(&QTimer::start));
}

void SimControl::start(const QString& host, quint16 port)
{
    m_connection.start(host, port);
}

void SimControl::stop()
{
    m_stateTimer.stop();
    m_connection.stop();
}

QString SimControl::execute(const QJsonObject& command)
{
    return m_sim.execute(command);
}

QJsonObject SimControl::snapshot() const
{
    return m_sim.snapshot();
}

void SimControl::onReceived(const QByteArray& payload, const QString& topic)
{
    if (topic != m_base + QStringLiteral("/cmd"))
        return;
    const QJsonObject result = m_sim.run(payload);
    m_connection.publish(m_base + QStringLiteral("/result"), QJsonDocument(result).toJson(QJsonDocument::Compact));
    emit executed(result);
}

void SimControl::publishState()
{
    m_connection.publish(
        m_base + QStringLiteral("/state"), QJsonDocument(snapshot()).toJson(QJsonDocument::Compact), true);
}

#include "system/Connection.h"

#include "system/IPv4Refill.h"

namespace manager {

namespace {

    // A value that holds no text reads as the empty text, as in the service's other documents.
    QString text(const QVariantMap& map, const QString& key)
    {
        const QVariant value = map.value(key);
        return value.userType() == QMetaType::QString ? value.toString() : QString();
    }

} // namespace

Connection::Connection(QObject* parent)
    : QObject(parent)
{
}

Connection::Connection(const QVariantMap& map, QObject* parent)
    : QObject(parent)
{
    fromMap(map);
}

Connection& Connection::fromMap(const QVariantMap& map)
{
    const QString interface = text(map, QStringLiteral("interface"));
    if (interface != m_interface) {
        m_interface = interface;
        emit interfaceChanged();
    }
    const QString state = text(map, QStringLiteral("stateStr"));
    if (state != m_state) {
        m_state = state;
        emit stateChanged();
    }
    const QString type = text(map, QStringLiteral("typeStr"));
    if (type != m_type) {
        m_type = type;
        emit typeChanged();
    }
    // Compared as a whole map and signalled once, however many of its values changed.
    if (refillIPv4(m_ipv4, map.value(QStringLiteral("ipv4")).toMap()))
        emit ipv4Changed();
    return *this;
}

} // namespace manager

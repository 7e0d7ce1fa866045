#include "system/IPv4.h"

namespace {
const QString AddressKey = QStringLiteral("address");
const QString NetmaskKey = QStringLiteral("netmask");
const QString GatewayKey = QStringLiteral("gateway");
const QString Dns0Key = QStringLiteral("dns0");
const QString Dns1Key = QStringLiteral("dns1");
} // namespace

IPv4::IPv4(QObject* parent)
    : QObject(parent)
{
}

QString IPv4::address() const
{
    return value(AddressKey);
}

QString IPv4::gateway() const
{
    return value(GatewayKey);
}

QString IPv4::mask() const
{
    return value(NetmaskKey);
}

QString IPv4::dns0() const
{
    return value(Dns0Key);
}

QString IPv4::dns1() const
{
    return value(Dns1Key);
}

void IPv4::setAddress(const QString& address)
{
    if (store(AddressKey, address))
        emit addressChanged();
}

void IPv4::setGateway(const QString& gateway)
{
    if (store(GatewayKey, gateway))
        emit gatewayChanged();
}

void IPv4::setMask(const QString& mask)
{
    if (store(NetmaskKey, mask))
        emit maskChanged();
}

void IPv4::setDns0(const QString& dns0)
{
    if (store(Dns0Key, dns0))
        emit dns0Changed();
}

void IPv4::setDns1(const QString& dns1)
{
    if (store(Dns1Key, dns1))
        emit dns1Changed();
}

void IPv4::fromMap(const QVariantMap& map)
{
    setAddress(map.value(AddressKey).toString());
    setMask(map.value(NetmaskKey).toString());
    setGateway(map.value(GatewayKey).toString());
    setDns0(map.value(Dns0Key).toString());
    setDns1(map.value(Dns1Key).toString());
}

QString IPv4::value(const QString& key) const
{
    return m_map.value(key).toString();
}

bool IPv4::store(const QString& key, const QString& text)
{
    // Looking the key up inserts it with a null value when it is missing; the owners compare whole maps, and a
    // record that has been written once holds all the keys it was given, empty or not.
    QVariant& entry = m_map[key];
    if (entry.toString() == text)
        return false;
    entry = text;
    return true;
}

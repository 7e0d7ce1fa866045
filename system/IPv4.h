#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

// The IPv4 settings of one network interface (address, netmask, gateway, two name servers) as texts, kept in one
// map under the keys the network service uses. A Qt object so that the network pages can show and edit the values;
// the Ethernet and connection records hold their records by value. Values are not validated here.
class IPv4 : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)
    Q_PROPERTY(QString gateway READ gateway WRITE setGateway NOTIFY gatewayChanged)
    Q_PROPERTY(QString mask READ mask WRITE setMask NOTIFY maskChanged)
    Q_PROPERTY(QString dns0 READ dns0 WRITE setDns0 NOTIFY dns0Changed)
    Q_PROPERTY(QString dns1 READ dns1 WRITE setDns1 NOTIFY dns1Changed)

public:
    explicit IPv4(QObject* parent = nullptr);

    QString address() const;
    QString gateway() const;
    QString mask() const;
    QString dns0() const;
    QString dns1() const;

    void setAddress(const QString& address);
    void setGateway(const QString& gateway);
    void setMask(const QString& mask);
    void setDns0(const QString& dns0);
    void setDns1(const QString& dns1);

    // Owners compare this map with an incoming document to decide whether to refill the record.
    const QVariantMap& toMap() const { return m_map; }

    // Takes "address", "netmask", "gateway", "dns0" and "dns1" (a missing key as the empty text) through the
    // setters, so one signal per changed value; other keys are ignored.
    void fromMap(const QVariantMap& map);

signals:
    void addressChanged();
    void maskChanged();
    void gatewayChanged();
    void dns0Changed();
    void dns1Changed();

private:
    QString value(const QString& key) const;
    bool store(const QString& key, const QString& text);

    QVariantMap m_map;
};

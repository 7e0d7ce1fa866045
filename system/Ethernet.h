#pragma once

#include "common/ServiceClient.h"
#include "system/IPv4.h"

#include <QJsonObject>
#include <QString>

namespace manager {

class MqttClient;

// The terminal's wired network interface as the local network service keeps it: its current state (name, type,
// state with its reason, MAC address, the addresses in use) and its stored configuration (addressing method and the
// configured addresses), which the maintenance page edits and save() sends back to the service. Created and owned by
// Network; the camera manager, the heartbeat, the diagnostics and the network pages read it. Documents about the
// "usb0" interface are not about this one and are ignored.
class Ethernet : public ServiceClient
{
    Q_OBJECT
    Q_PROPERTY(QString interface READ interface NOTIFY interfaceChanged)
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY reasonChanged)
    Q_PROPERTY(QString mac READ mac NOTIFY macChanged)
    Q_PROPERTY(QString method READ method WRITE setMethod NOTIFY methodChanged)
    Q_PROPERTY(IPv4* ipv4 READ ipv4 NOTIFY ipv4Changed)
    Q_PROPERTY(IPv4* config READ config NOTIFY configChanged)

public:
    // base is the network service's base topic; this object's own is base + "/ethernet".
    Ethernet(MqttClient& mqtt, const QString& base, QObject* parent = nullptr);

    QString interface() const { return m_interface; }
    QString type() const { return m_type; }
    QString state() const { return m_state; }
    QString reason() const { return m_reason; }
    QString mac() const { return m_mac; }
    // "auto" or "manual" as the service or the maintenance page set it.
    QString method() const { return m_method; }
    void setMethod(const QString& method);

    // The addresses in use. The same record for the object's whole life: callers may keep the pointer.
    IPv4* ipv4() { return &m_ipv4; }
    const IPv4* ipv4() const { return &m_ipv4; }
    // The configured addresses; the maintenance page edits them before save().
    IPv4* config() { return &m_config; }
    const IPv4* config() const { return &m_config; }

signals:
    void interfaceChanged();
    void typeChanged();
    void stateChanged();
    void reasonChanged();
    void macChanged();
    void methodChanged();
    void ipv4Changed();
    void configChanged();

public slots:
    // Sends method and config to the service; the addresses only with the method "manual". No answer is awaited:
    // the service's next documents show the outcome.
    void save();
    // Asks the service for the state and configuration documents.
    void reset();

private:
    void subscribe();
    void onStateReceived(const QJsonObject& document, const QString& topic);
    void onConfigReceived(const QJsonObject& document, const QString& topic);

    QString m_interface;
    QString m_type;
    QString m_state;
    QString m_reason;
    QString m_mac;
    QString m_method;
    IPv4 m_ipv4;
    IPv4 m_config;
};

} // namespace manager

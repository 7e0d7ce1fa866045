#pragma once

#include "common/ServiceClient.h"

#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace manager {

class MqttClient;

// Client of a local GPS service: the receiver's device and service information, its fix status and its position and
// motion telemetry, each kept as a record and announced whole after every document, and the requests that switch
// the receiver on and off. Built like the other service clients so it can be wired in; it waits for the service's
// publications and asks for nothing on connection.
class GPSManager : public ServiceClient
{
    Q_OBJECT

public:
    struct Info
    {
        QString firmware;
        QString manufacturer;
        QString model;
        QString imei;
        bool assisted = false;
        QString serviceType;
        QString serviceVersion;

        bool operator==(const Info& other) const;
        bool operator!=(const Info& other) const { return !(*this == other); }
    };

    struct Status
    {
        qint32 fix = 0;
        // -1 while the service is offline.
        qint32 state = 0;
        bool simulation = false;
        QString error;

        bool operator==(const Status& other) const;
        bool operator!=(const Status& other) const { return !(*this == other); }
    };

    struct Telemetry
    {
        double latitude = 0;
        double longitude = 0;
        double altitude = 0;
        double direction = 0;
        double groundSpeed = 0;
        double verticalSpeed = 0;
        double verticalAccuracy = 0;
        double horizontalAccuracy = 0;
        double magneticVariation = 0;

        bool operator==(const Telemetry& other) const;
        bool operator!=(const Telemetry& other) const { return !(*this == other); }
    };

    GPSManager(MqttClient& mqtt, const QString& base, QObject* parent = nullptr);

    const Info& info() const { return m_info; }
    const Status& status() const { return m_status; }
    const Telemetry& telemetry() const { return m_telemetry; }

    // True when the request was handed to the broker link.
    bool enable();
    bool disable();

signals:
    // Fully qualified, so that queued connections and signal spies find the types by name.
    void infoChanged(const manager::GPSManager::Info& info);
    void statusChanged(const manager::GPSManager::Status& status);
    void telemetryChanged(const manager::GPSManager::Telemetry& data);

private:
    void onInfoReceived(const QJsonObject& document, const QString& topic);
    void onStatusReceived(const QJsonObject& document, const QString& topic);
    void onTelemetryReceived(const QJsonObject& document, const QString& topic);

    Info m_info;
    Status m_status;
    Telemetry m_telemetry;
};

} // namespace manager

Q_DECLARE_METATYPE(manager::GPSManager::Info)
Q_DECLARE_METATYPE(manager::GPSManager::Status)
Q_DECLARE_METATYPE(manager::GPSManager::Telemetry)

#pragma once

#include "common/ServiceClient.h"

#include <QJsonObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

namespace manager {

class MqttClient;

// Client of the local system inspector service: whether the service runs and its version, the volume of the
// internal audio card, playing sound files, and the power requests (reboot, shutdown). The operator interface
// controller owns the one instance; the header menu, the back office's reboot command and the audio page use it.
// Power requests go out after a short delay so the interface can show its busy screen first; nothing waits for an
// answer.
class Inspector : public ServiceClient
{
    Q_OBJECT
    Q_PROPERTY(QVariantMap info READ info NOTIFY infoChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QVariantMap memory READ memory NOTIFY memoryChanged)
    Q_PROPERTY(QVariantMap cpu READ cpu NOTIFY cpuChanged)
    Q_PROPERTY(QVariantMap disks READ disks NOTIFY disksChanged)
    Q_PROPERTY(int audioVolume READ audioVolume WRITE setAudioVolume NOTIFY audioVolumeChanged)

public:
    static constexpr int DefaultPowerDelay = 2000;

    Inspector(MqttClient& mqtt, const QString& base, QObject* parent = nullptr);

    QVariantMap info() const { return m_info; }
    QString status() const { return m_status; }
    QVariantMap memory() const { return m_memory; }
    QVariantMap cpu() const { return m_cpu; }
    QVariantMap disks() const { return m_disks; }
    // The volume the service last reported for the internal card, 0 until it has.
    int audioVolume() const;

    // Time between a reboot or shutdown call and its request, DefaultPowerDelay unless set.
    int powerDelay() const { return m_powerDelay; }
    void setPowerDelay(int msec) { m_powerDelay = msec; }

signals:
    void infoChanged();
    void statusChanged();
    void memoryChanged();
    void cpuChanged();
    void disksChanged();
    void audioVolumeChanged();
    void systemRebootStarted();
    void systemShutdownStarted();

public slots:
    void refresh();
    void monitor(int msec);
    // Only asks the service: the property follows when the service reports the new volume.
    void setAudioVolume(int value);
    void audioPlay(QString file);
    void systemReboot();
    void systemShutdown();
    // Ignored while a schedule runs: the earlier one stands.
    void scheduleShutdown(int sec);
    void abortShutdown();

private:
    void subscribe();
    void onInfoReceived(const QJsonObject& document, const QString& topic);
    void onStatusReceived(const QJsonObject& document, const QString& topic);
    void onAudioReceived(const QJsonObject& document, const QString& topic);
    void setStatus(const QString& status);
    void requestPower(const QString& suffix);

    QVariantMap m_info;
    QString m_status;
    QVariantMap m_memory;
    QVariantMap m_cpu;
    QVariantMap m_disks;
    QVariantMap m_audioVolumes;
    QTimer m_monitorTimer;
    QTimer m_shutdownTimer;
    int m_powerDelay = DefaultPowerDelay;
};

} // namespace manager

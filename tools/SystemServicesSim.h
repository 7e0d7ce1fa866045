#pragma once

#include "tools/SimGps.h"
#include "tools/SimInspector.h"
#include "tools/SimNetwork.h"
#include "tools/SimUpdate.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

// The simulated system services of one terminal: network (with its Ethernet interface), system inspector, software
// update and GPS, each on its own broker connection and each only when asked for. Tests construct one per case
// (with their own base topics and client ids) and drive it through the accessors; lane-sim runs one beside the card
// devices for a person at a desk.
class SystemServicesSim : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        bool network = true;
        bool inspector = true;
        bool update = true;
        bool gps = true;
        QString networkBase = QStringLiteral("orvo/network");
        QString inspectorBase = QStringLiteral("orvo/inspector");
        QString updateBase = QStringLiteral("orvo/update");
        QString gpsBase = QStringLiteral("orvo/gps");
        QString clientIdPrefix = QStringLiteral("sim"); // client ids prefix + "-network", "-inspector", ...
        QString installedVersion = QStringLiteral("1.0.0");
        int updateStepMs = 20; // between two steps of a download or installation
        int gpsIntervalMs = 0; // between two positions; 0 only when the receiver is enabled

        // The times a person at a desk can follow.
        static Options human();
    };

    explicit SystemServicesSim(QObject* parent = nullptr);
    explicit SystemServicesSim(const Options& options, QObject* parent = nullptr);
    ~SystemServicesSim() override;

    void start(const QString& host, quint16 port);
    // Every service publishes its offline status and disconnects.
    void stop();
    // Every service run is connected and listens to messages.
    bool isReady() const;

    // Null for a service not run.
    SimNetwork* network() { return m_network.get(); }
    SimInspector* inspector() { return m_inspector.get(); }
    SimUpdate* update() { return m_update.get(); }
    SimGps* gps() { return m_gps.get(); }
    // The service called "network", "inspector", "update" or "gps" when run; null otherwise.
    SimService* service(const QString& name);
    QList<SimService*> services() const;

    // Each service's state under its name, for the control channel's snapshot.
    QJsonObject snapshot() const;

signals:
    void ready();
    void changed();

private:
    void adopt(SimService* service);
    void onServiceReady();

    quint64 m_seq = 0;
    std::unique_ptr<SimNetwork> m_network;
    std::unique_ptr<SimInspector> m_inspector;
    std::unique_ptr<SimUpdate> m_update;
    std::unique_ptr<SimGps> m_gps;
};

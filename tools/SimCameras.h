#pragma once

#include "tools/SimCamera.h"
#include "tools/SimPeerType.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// The simulated recognition cameras of one lane, the "cameras" peer: up to four `SimCamera`s ("alpr1", "alpr2",
// "ccr1", "ccr2"), each an HTTP peer on its own loopback address. They need no broker: starting the peer makes each
// camera listen. Its commands set a camera's next plate or container code, its failure mode and its faults, and make
// it push a heartbeat or a reading unasked. Owned by `LaneSim` or a test.
class SimCameras : public SimPeer
{
    Q_OBJECT

public:
    struct Options
    {
        QStringList names = SimCamera::Names;
        quint16 port = 0; // every camera's port; 0: each picks one when it starts
        QString user; // with a user, every camera asks for the credentials
        QString password;
        int slowMs = 6000;
        int latePushMs = 16000;
    };

    SimCameras();
    explicit SimCameras(const Options& options, QObject* parent = nullptr);
    ~SimCameras() override;

    // Its name, options, factory, commands and failure modes for lane-sim.
    static SimPeerType type();

    // The broker's address is not theirs: each camera listens on its own.
    void start(const QString& host, quint16 port) override;
    void stop() override;
    bool isReady() const override;
    QJsonObject snapshot() const override;
    QList<SimEndpoint*> endpoints() override;

    QList<SimCamera*> cameras() const;
    // Null for a camera that does not run.
    SimCamera* camera(const QString& name) const;

private:
    std::vector<std::unique_ptr<SimCamera>> m_cameras;
};

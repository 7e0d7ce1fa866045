#pragma once

#include "tools/SimDispenser.h"
#include "tools/SimLane.h"
#include "tools/SimPeerType.h"
#include "tools/SimRfidReader.h"

#include <QJsonObject>
#include <QString>

// The simulated card devices of one lane, the "cards" peer: the physical lane with its cards, the RFID reader
// service and the card dispenser service, each service on its own broker connection. Its commands act as the
// driver and the technician would and give the lane its faults. Tests construct one per case (with their own base
// topics and client ids) and drive it through the accessors; lane-sim builds one from its options.
class CardDevicesSim : public SimPeer
{
    Q_OBJECT

public:
    struct Options
    {
        QString model = SimDispenser::EntryModel;
        int cartridge = 0; // blank cards in the cartridge at start
        int cartridgeCapacity = 100;
        int hand = 0; // issued cards the driver holds at start, to insert at an exit lane
        QString rfidBase = QStringLiteral("orvo/rfid");
        QString dispenserBase = QStringLiteral("orvo/dispenser");
        QString clientIdPrefix = QStringLiteral("sim"); // client ids prefix + "-rfid" and prefix + "-dispenser"
        SimService::Timing timing = SimService::Timing::fast();
        // What the driver does with an ejected card.
        SimDispenser::DriverPolicy driver = SimDispenser::DriverPolicy::Never;
        int driverMs = 0;
    };

    explicit CardDevicesSim(QObject* parent = nullptr);
    // Without a sequence the lane numbers its own events.
    explicit CardDevicesSim(const Options& options, Sequence sequence = {}, QObject* parent = nullptr);

    // Its name, options, factory, commands and failure modes for lane-sim.
    static SimPeerType type();

    void start(const QString& host, quint16 port) override;
    // Both services publish their offline status and disconnect.
    void stop() override;
    // Both services are connected and listen to requests.
    bool isReady() const override { return m_reader.isReady() && m_dispenser.isReady(); }
    // The reader ("rfid") and the dispenser ("dispenser").
    QList<SimEndpoint*> endpoints() override { return { &m_reader, &m_dispenser }; }

    SimLane& lane() { return m_lane; }
    SimRfidReader& reader() { return m_reader; }
    SimDispenser& dispenser() { return m_dispenser; }
    // The service called "rfid" or "dispenser"; null for any other name.
    SimService* service(const QString& name);

    void setTiming(const SimService::Timing& timing);

    // Everything a person or a test may want to see: every card with its place and content, the dispenser's and the
    // reader's state, the driver's policy, the timings.
    QJsonObject snapshot() const override;

private:
    void onServiceReady();

    SimLane m_lane;
    SimRfidReader m_reader;
    SimDispenser m_dispenser;
};

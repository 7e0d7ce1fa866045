#pragma once

#include "tools/SimDispenser.h"
#include "tools/SimLane.h"
#include "tools/SimRfidReader.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

// The simulated card devices of one lane: the physical lane with its cards, the RFID reader service and the card
// dispenser service, each service on its own broker connection. Tests construct one per case (with their own base
// topics and client ids) and drive it through the accessors; lane-sim runs one for a person at a desk.
class CardDevicesSim : public QObject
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
    };

    explicit CardDevicesSim(QObject* parent = nullptr);
    explicit CardDevicesSim(const Options& options, QObject* parent = nullptr);

    void start(const QString& host, quint16 port);
    // Both services publish their offline status and disconnect.
    void stop();
    // Both services are connected and listen to requests.
    bool isReady() const { return m_reader.isReady() && m_dispenser.isReady(); }

    SimLane& lane() { return m_lane; }
    SimRfidReader& reader() { return m_reader; }
    SimDispenser& dispenser() { return m_dispenser; }
    // The service called "rfid" or "dispenser"; null for any other name.
    SimService* service(const QString& name);

    void setTiming(const SimService::Timing& timing);

    // Everything a person or a test may want to see: every card with its place and content, the dispenser's and the
    // reader's state, the driver's policy.
    QJsonObject snapshot() const;

signals:
    void ready();
    void changed();

private:
    void onServiceReady();

    SimLane m_lane;
    SimRfidReader m_reader;
    SimDispenser m_dispenser;
};

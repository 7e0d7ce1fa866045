#pragma once

#include "cards/Dispenser.h"
#include "cards/RFID.h"
#include "common/MqttClient.h"
#include "support/FakeService.h"
#include "support/MqttBroker.h"
#include "support/WaitUntil.h"
#include "tools/CardDevicesSim.h"

#include <QTest>
#include <QUuid>

#include <memory>

// The terminal's reader and dispenser clients on one shared broker client, as the terminal holds them, against a
// simulated lane. Base topics and client ids are fresh for every test function, so nothing retained or in flight
// leaks from one case into the next.
class CardSimBench
{
public:
    // A lane with 50 blank cards in a cartridge of 100.
    static CardDevicesSim::Options options()
    {
        static int counter = 0;
        ++counter;
        CardDevicesSim::Options options;
        const QString tag
            = QStringLiteral("t/%1/%2").arg(QString::fromLatin1(QTest::currentTestFunction())).arg(counter);
        options.rfidBase = tag + QStringLiteral("/rfid");
        options.dispenserBase = tag + QStringLiteral("/dispenser");
        options.clientIdPrefix = QStringLiteral("sim-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        options.cartridge = 50;
        options.cartridgeCapacity = 100;
        return options;
    }

    bool start(const MqttBroker& broker) { return start(broker, options()); }

    // Starts the simulation, then the clients; true once both clients mirror the services' retained documents.
    bool start(const MqttBroker& broker, const CardDevicesSim::Options& used)
    {
        m_sim = std::make_unique<CardDevicesSim>(used);
        m_sim->start(broker.host(), broker.port());
        if (!waitUntil([this] { return m_sim->isReady(); }))
            return false;

        m_mqtt = std::make_unique<manager::MqttClient>();
        m_mqtt->setHostname(broker.host());
        m_mqtt->setPort(broker.port());
        m_mqtt->setClientId(QStringLiteral("lane-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
        m_rfid = std::make_unique<manager::RFID>(*m_mqtt, used.rfidBase);
        m_dispenser = std::make_unique<manager::Dispenser>(*m_mqtt, used.dispenserBase);
        m_mqtt->connect();
        return sync()
            && waitUntil([this] { return m_rfid->state() == manager::RFID::Idle && !m_dispenser->model().isEmpty(); });
    }

    // Clients first, so that nothing the simulation says on its way out reaches them.
    void reset()
    {
        m_rfid.reset();
        m_dispenser.reset();
        if (m_mqtt)
            m_mqtt->disconnect();
        m_mqtt.reset();
        m_sim.reset();
    }

    CardDevicesSim& sim() { return *m_sim; }
    SimLane& lane() { return m_sim->lane(); }
    SimRfidReader& reader() { return m_sim->reader(); }
    SimDispenser& simDispenser() { return m_sim->dispenser(); }
    manager::MqttClient& mqtt() { return *m_mqtt; }
    manager::RFID& rfid() { return *m_rfid; }
    manager::Dispenser& dispenser() { return *m_dispenser; }

    // Returns once every subscription the clients made so far, the waits for an answer or an event included, is in
    // force at the broker.
    bool sync() { return FakeService::sync(*m_mqtt); }

private:
    std::unique_ptr<CardDevicesSim> m_sim;
    std::unique_ptr<manager::MqttClient> m_mqtt;
    std::unique_ptr<manager::RFID> m_rfid;
    std::unique_ptr<manager::Dispenser> m_dispenser;
};

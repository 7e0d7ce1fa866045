#pragma once

#include "cards/CardIssuer.h"
#include "cards/Dispenser.h"
#include "cards/PRAXv1Card.h"
#include "cards/RFID.h"
#include "common/MqttClient.h"
#include "support/MqttBroker.h"
#include "support/Outcome.h"
#include "tools/CardDevicesSim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <functional>
#include <memory>

using Result = manager::CardIssuer::Result;
using IssuerOutcome = Outcome<Result>;

// Runs the event loop until the predicate holds or the time is up, checking after every event, so that a message
// exchange of many steps runs at the speed of the broker rather than in 10 ms rounds.
inline bool waitUntil(const std::function<bool()>& predicate, int timeoutMs = 5000)
{
    QElapsedTimer clock;
    clock.start();
    QTimer wake;
    wake.start(50);
    while (!predicate()) {
        if (clock.hasExpired(timeoutMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// One simulated lane (reader and dispenser services) and the terminal's side of it (broker link, reader and dispenser
// clients, card issuer), on base topics and client ids of their own for every test case. Time limits are short so
// that time-outs cost little; they stay far above the simulator's movement and sensor times.
struct IssuerBench
{
    static constexpr int RfidTimeoutMs = 1000;
    static constexpr int DispenserTimeoutMs = 1200;
    // Far beyond every bound of an operation with the limits above.
    static constexpr int SettleMs = 15000;

    static manager::CardIssuer::Timing timing()
    {
        manager::CardIssuer::Timing timing;
        timing.cardFoundMs = 500;
        timing.sensorMs = 500;
        timing.secondMs = 100;
        return timing;
    }

    static CardDevicesSim::Options options(int cartridge = 5)
    {
        static int counter = 0;
        ++counter;
        CardDevicesSim::Options options;
        const QString tag
            = QStringLiteral("t/%1/%2").arg(QString::fromLatin1(QTest::currentTestFunction())).arg(counter);
        options.rfidBase = tag + QStringLiteral("/rfid");
        options.dispenserBase = tag + QStringLiteral("/dispenser");
        options.clientIdPrefix = QStringLiteral("sim-%1-%2").arg(QCoreApplication::applicationPid()).arg(counter);
        options.cartridge = cartridge;
        return options;
    }

    ~IssuerBench() { stop(); }

    // Starts the simulation, then the terminal's side, and waits until the issuer has evaluated what it sees.
    bool start(const MqttBroker& broker, const CardDevicesSim::Options& options = IssuerBench::options())
    {
        sim = std::make_unique<CardDevicesSim>(options);
        sim->start(broker.host(), broker.port());
        if (!waitUntil([this] { return sim->isReady(); }))
            return false;

        mqtt = std::make_unique<manager::MqttClient>();
        mqtt->setHostname(broker.host());
        mqtt->setPort(broker.port());
        mqtt->setRetryMillis(500);
        mqtt->setClientId(QStringLiteral("lane-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
        rfid = std::make_unique<manager::RFID>(*mqtt, options.rfidBase);
        rfid->setRequestTimeout(RfidTimeoutMs);
        dispenser = std::make_unique<manager::Dispenser>(*mqtt, options.dispenserBase);
        dispenser->setRequestTimeout(DispenserTimeoutMs);
        issuer = std::make_unique<manager::CardIssuer>(rfid.get(), dispenser.get());
        issuer->setTiming(timing());
        mqtt->connect();
        return waitSynced() && waitUntil([this] { return issuer->state() != manager::CardIssuer::Init; });
    }

    void stop()
    {
        issuer.reset();
        rfid.reset();
        dispenser.reset();
        if (mqtt)
            mqtt->disconnect();
        mqtt.reset();
        sim.reset();
    }

    // The clients show what the simulated devices report.
    bool synced() const
    {
        SimDispenser& d = sim->dispenser();
        SimRfidReader& r = sim->reader();
        const bool readerOk
            = r.isOnline() ? int(rfid->state()) == int(r.state()) : rfid->state() == manager::RFID::Error;
        if (!readerOk)
            return false;
        if (!d.isOnline())
            return !dispenser->active();
        SimLane& lane = sim->lane();
        return dispenser->active() == d.isActive() && dispenser->isJammed() == d.isJammed()
            && dispenser->isDoorOpen() == d.isDoorOpen()
            && dispenser->cardInRfid() == !lane.cardAt(SimLane::Reader).isEmpty()
            && dispenser->cardInMouth() == !lane.cardAt(SimLane::Mouth).isEmpty()
            && dispenser->cartridge() == d.cartridgeText();
    }

    bool waitSynced(int timeoutMs = 5000)
    {
        return waitUntil([this] { return synced(); }, timeoutMs);
    }

    // Runs an operation to its end; the outcome tells whether, how and how often it settled.
    static IssuerOutcome settle(QDeferred<Result> operation, int timeoutMs = SettleMs)
    {
        IssuerOutcome outcome(operation);
        waitUntil([&outcome] { return outcome.settled(); }, timeoutMs);
        return outcome;
    }

    // Lets anything still travelling arrive (a second settling, a late event) before the test looks again.
    static void drain(int ms = 100)
    {
        bool over = false;
        QTimer::singleShot(ms, [&over] { over = true; });
        waitUntil([&over] { return over; }, ms + 1000);
    }

    // The request methods a service received from index from on.
    static QStringList methods(const SimService& service, int from = 0)
    {
        QStringList names;
        const QList<SimService::Request> requests = service.requests();
        for (int i = qMax(0, from); i < requests.size(); ++i) {
            if (!requests.at(i).id.isEmpty())
                names.append(requests.at(i).method);
        }
        return names;
    }

    // Puts a new card into a place of the lane.
    QString addCard(SimLane::Place place, SimCard::Faults faults = SimCard::NoFault, const QString& templ = {})
    {
        SimCard card = SimCard::blank(sim->lane().newUid());
        card.faults = faults;
        if (!templ.isEmpty())
            card.format(templ);
        return sim->lane().addCard(card, place) ? card.uid : QString();
    }

    // Gives a card of the lane its defects.
    void setFaults(const QString& uid, SimCard::Faults faults)
    {
        SimCard card = sim->lane().card(uid);
        card.faults = faults;
        sim->lane().updateCard(card);
    }

    // Failure modes from words, applied in order:
    // - devices: "updating", "rfidError", "rfidOffline", "offline", "inactive", "door", "jam", "empty", "boxFull",
    //   "disposedAfter" (the disposed event after the answer);
    // - the next request of a method, as "<method>:<mode>": "fail" (an error answer: "Motor fault" with code 5 from
    //   the dispenser, "Reader busy" from the reader), "noReply", "malformed" (carried out, answered with
    //   broken JSON), "late" (carried out, answered after the client
    //   gave up), "jam" (the card path jams), "silent" (no status shows the movement), "early" (the status shows it
    //   before the answer);
    // - the given card: "undetectable", "unreadable", "writeFails", "writeCorrupts".
    // False for a word it does not know.
    bool setUp(const QString& words, const QString& card = {})
    {
        SimDispenser& d = sim->dispenser();
        SimRfidReader& r = sim->reader();
        const QStringList readerMethods = r.methods();
        for (const QString& word : words.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const int colon = word.indexOf(QLatin1Char(':'));
            if (colon > 0) {
                const QString method = QLatin1Char('/') + word.left(colon);
                const QString mode = word.mid(colon + 1);
                const bool reader = readerMethods.contains(method);
                SimService& service = reader ? static_cast<SimService&>(r) : d;
                bool known = true;
                if (mode == QLatin1String("fail"))
                    known = reader ? r.failNext(method, 0, QStringLiteral("Reader busy"))
                                   : d.failNext(method, 5, QStringLiteral("Motor fault"));
                else if (mode == QLatin1String("noReply"))
                    known = service.noReplyNext(method);
                else if (mode == QLatin1String("malformed"))
                    known = service.malformedReplyNext(method);
                else if (mode == QLatin1String("late"))
                    known = service.delayReplyNext(method, lateMs);
                else if (mode == QLatin1String("jam") && !reader)
                    known = d.jamNext(method);
                else if (mode == QLatin1String("silent") && !reader)
                    known = d.setStatusOrder(method, SimDispenser::StatusOrder::None);
                else if (mode == QLatin1String("early") && !reader)
                    known = d.setStatusOrder(method, SimDispenser::StatusOrder::BeforeReply);
                else
                    known = false;
                if (!known)
                    return false;
                continue;
            }
            SimCard::Faults faults;
            if (word == QLatin1String("updating"))
                r.setReaderState(SimRfidReader::Updating, QStringLiteral("Updating firmware"));
            else if (word == QLatin1String("rfidError"))
                r.setReaderState(SimRfidReader::Error, QStringLiteral("Antenna fault"));
            else if (word == QLatin1String("rfidOffline"))
                r.setOnline(false);
            else if (word == QLatin1String("offline"))
                d.setOnline(false);
            else if (word == QLatin1String("inactive"))
                d.setActive(false);
            else if (word == QLatin1String("door"))
                d.setDoorOpen(true);
            else if (word == QLatin1String("jam"))
                d.setJammed(true);
            else if (word == QLatin1String("empty"))
                d.setCartridge(0);
            else if (word == QLatin1String("boxFull"))
                d.setBoxFull(true);
            else if (word == QLatin1String("disposedAfter"))
                d.setDisposedOrder(SimDispenser::EventOrder::AfterReply);
            else if (word == QLatin1String("undetectable"))
                faults = SimCard::Undetectable;
            else if (word == QLatin1String("unreadable"))
                faults = SimCard::Unreadable;
            else if (word == QLatin1String("writeFails"))
                faults = SimCard::WriteFails;
            else if (word == QLatin1String("writeCorrupts"))
                faults = SimCard::WriteCorrupts;
            else
                return false;
            if (faults != SimCard::NoFault) {
                if (card.isEmpty())
                    return false;
                setFaults(card, sim->lane().card(card).faults | faults);
            }
        }
        return true;
    }

    QString readerCard() const { return sim->lane().cardAt(SimLane::Reader); }
    QString mouthCard() const { return sim->lane().cardAt(SimLane::Mouth); }
    int boxCount() const { return sim->lane().count(SimLane::Box); }
    int cartridgeCount() const { return sim->lane().count(SimLane::Cartridge); }

    // A payload as the entry lane writes it.
    static Card::Ptr entryPayload(int customsId = 7)
    {
        auto card = QSharedPointer<PRAXv1Card>::create();
        card->setStatus(QStringLiteral("active"));
        card->setCustomsId(customsId);
        card->addUsageLog(QStringLiteral("entry"), QStringLiteral("DEV-1"), QStringLiteral("LOC-1"));
        card->incrUsageCounter(1);
        return card;
    }

    // How late a "late" answer comes: well after the clients gave up.
    int lateMs = DispenserTimeoutMs + 1000;

    std::unique_ptr<CardDevicesSim> sim;
    std::unique_ptr<manager::MqttClient> mqtt;
    std::unique_ptr<manager::RFID> rfid;
    std::unique_ptr<manager::Dispenser> dispenser;
    std::unique_ptr<manager::CardIssuer> issuer;
};

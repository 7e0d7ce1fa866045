#include "CardSimBench.h"
#include "support/MqttBroker.h"
#include "support/Outcome.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using manager::Dispenser;

// The terminal's card dispenser client against the simulated dispenser service, through a real broker: the sensors
// as the service reports them, every command with its answers, and the card events.

namespace {

QVariantMap sensorsOf(const Dispenser& dispenser)
{
    return {
        { QStringLiteral("model"), dispenser.model() },
        { QStringLiteral("active"), dispenser.active() },
        { QStringLiteral("isJammed"), dispenser.isJammed() },
        { QStringLiteral("isDoorOpen"), dispenser.isDoorOpen() },
        { QStringLiteral("cardInMouth"), dispenser.cardInMouth() },
        { QStringLiteral("cardInRfid"), dispenser.cardInRfid() },
        { QStringLiteral("cartridge"), dispenser.cartridge() },
        { QStringLiteral("cartridgePercent"), dispenser.cartridgePercent() },
    };
}

// The bench's lane as it starts: an entry dispenser with half a cartridge, nothing in the card path.
QVariantMap ready(const QVariantMap& changes = {})
{
    QVariantMap expected {
        { QStringLiteral("model"), QStringLiteral("ELR19093") },
        { QStringLiteral("active"), true },
        { QStringLiteral("isJammed"), false },
        { QStringLiteral("isDoorOpen"), false },
        { QStringLiteral("cardInMouth"), false },
        { QStringLiteral("cardInRfid"), false },
        { QStringLiteral("cartridge"), QStringLiteral("ok") },
        { QStringLiteral("cartridgePercent"), 50 },
    };
    for (auto it = changes.begin(); it != changes.end(); ++it)
        expected.insert(it.key(), it.value());
    return expected;
}

// The keys of expected that differ in actual, with both values.
QString differences(const QVariantMap& actual, const QVariantMap& expected)
{
    QStringList texts;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (actual.value(it.key()) != it.value())
            texts.append(QStringLiteral("%1 is %2, expected %3")
                             .arg(it.key(), actual.value(it.key()).toString(), it.value().toString()));
    }
    return texts.join(QStringLiteral("; "));
}

} // namespace

class TestDispenserSim : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sensors_data();
    void sensors();
    void commands_data();
    void commands();
    void sensorChangeAndAnswerInOrder_data();
    void sensorChangeAndAnswerInOrder();
    void insertedCardIsAnnouncedAtTheReader();
    void disposedCardIsAnnounced_data();
    void disposedCardIsAnnounced();
    void waitCollect_data();
    void waitCollect();
    void unanswered_data();
    void unanswered();

private:
    // Sets the lane up from words: "cartridge:N", "reader", "mouth", "hand", "inactive", "door", "jam", "boxFull",
    // "exit", "text:T", "offline", "online", "stop", "accepting", "jamNext:M", "failNext:M".
    void setUp(const QStringList& words);
    QDeferred<Dispenser::Result> send(const QString& command);
    bool settled(const Outcome<Dispenser::Result>& outcome)
    {
        return waitUntil([&outcome] { return outcome.settled(); });
    }

    MqttBroker m_broker;
    CardSimBench m_bench;
};

void TestDispenserSim::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestDispenserSim::init()
{
    QVERIFY(m_bench.start(m_broker));
}

void TestDispenserSim::cleanup()
{
    m_bench.reset();
}

void TestDispenserSim::setUp(const QStringList& words)
{
    SimLane& lane = m_bench.lane();
    SimDispenser& dispenser = m_bench.simDispenser();
    for (const QString& word : words) {
        const QString value = word.section(QLatin1Char(':'), 1);
        if (word.startsWith(QLatin1String("cartridge:"))) {
            dispenser.setCartridge(value.toInt());
        } else if (word == QLatin1String("reader") || word == QLatin1String("mouth") || word == QLatin1String("hand")) {
            QVERIFY(lane.addCard(SimCard::blank(lane.newUid()), SimLane::placeFromName(word)));
        } else if (word == QLatin1String("inactive")) {
            dispenser.setActive(false);
        } else if (word == QLatin1String("door")) {
            dispenser.setDoorOpen(true);
        } else if (word == QLatin1String("jam")) {
            dispenser.setJammed(true);
        } else if (word == QLatin1String("boxFull")) {
            dispenser.setBoxFull(true);
        } else if (word == QLatin1String("exit")) {
            dispenser.setModel(SimDispenser::ExitModel);
        } else if (word.startsWith(QLatin1String("text:"))) {
            dispenser.setCartridgeText(value);
        } else if (word == QLatin1String("offline") || word == QLatin1String("online")) {
            dispenser.setOnline(word == QLatin1String("online"));
        } else if (word == QLatin1String("stop")) {
            dispenser.stop();
        } else if (word == QLatin1String("accepting")) {
            Outcome<Dispenser::Result> enabled(m_bench.dispenser().enableAccept());
            QVERIFY(settled(enabled) && enabled.resolved());
        } else if (word.startsWith(QLatin1String("jamNext:"))) {
            QVERIFY(dispenser.jamNext(value));
        } else if (word.startsWith(QLatin1String("failNext:"))) {
            QVERIFY(dispenser.failNext(value, 12, QStringLiteral("Motor fault")));
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown set-up word ") + word));
        }
    }
}

QDeferred<Dispenser::Result> TestDispenserSim::send(const QString& command)
{
    Dispenser& dispenser = m_bench.dispenser();
    if (command == QLatin1String("issue"))
        return dispenser.issue();
    if (command == QLatin1String("accept"))
        return dispenser.accept();
    if (command == QLatin1String("eject"))
        return dispenser.eject();
    if (command == QLatin1String("dispose"))
        return dispenser.dispose();
    if (command == QLatin1String("collect"))
        return dispenser.collect();
    if (command == QLatin1String("accept/enable"))
        return dispenser.enableAccept();
    return dispenser.disableAccept();
}

void TestDispenserSim::sensors_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QVariantMap>("expected");

    QTest::newRow("ready") << QStringList {} << ready();
    QTest::newRow("full cartridge") << QStringList { "cartridge:100" } << ready({ { "cartridgePercent", 100 } });
    QTest::newRow("low cartridge") << QStringList { "cartridge:10" }
                                   << ready({ { "cartridge", "low" }, { "cartridgePercent", 10 } });
    QTest::newRow("empty cartridge") << QStringList { "cartridge:0" }
                                     << ready({ { "cartridge", "empty" }, { "cartridgePercent", 0 } });
    // Only "empty" means empty to the terminal; the service's own texts come through unchanged.
    QTest::newRow("cartridge text of the service")
        << QStringList { "text:Empty" } << ready({ { "cartridge", "Empty" } });
    QTest::newRow("exit dispenser") << QStringList { "exit",
        "cartridge:0" } << ready({ { "model", "ELG0909" }, { "cartridge", "none" }, { "cartridgePercent", 0 } });
    QTest::newRow("inactive") << QStringList { "inactive" } << ready({ { "active", false } });
    QTest::newRow("jammed") << QStringList { "jam" } << ready({ { "isJammed", true } });
    QTest::newRow("door open") << QStringList { "door" } << ready({ { "isDoorOpen", true } });
    QTest::newRow("card at the reader") << QStringList { "reader" } << ready({ { "cardInRfid", true } });
    QTest::newRow("card in the mouth") << QStringList { "mouth" } << ready({ { "cardInMouth", true } });
    QTest::newRow("offline keeps the last sensors") << QStringList { "jam", "reader",
        "offline" } << ready({ { "active", false }, { "isJammed", true }, { "cardInRfid", true } });
    QTest::newRow("back online") << QStringList { "jam", "offline", "online" } << ready({ { "isJammed", true } });
    QTest::newRow("service stopped") << QStringList { "mouth", "stop" }
                                     << ready({ { "active", false }, { "cardInMouth", true } });
}

void TestDispenserSim::sensors()
{
    QFETCH(QStringList, steps);
    QFETCH(QVariantMap, expected);

    Dispenser& dispenser = m_bench.dispenser();
    setUp(steps);
    QVERIFY2(waitUntil([&] { return sensorsOf(dispenser) == expected; }),
        qPrintable(differences(sensorsOf(dispenser), expected)));
    QCOMPARE(dispenser.manufacturer(), QStringLiteral("Sim"));
    QCOMPARE(dispenser.firmware(), QStringLiteral("2.1"));
    QCOMPARE(dispenser.software(), QStringLiteral("sim-1.0"));
}

void TestDispenserSim::commands_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QVariantMap>("after"); // the client's sensors once the status that follows has arrived

    QTest::newRow("issue") << QStringList {} << "issue" << 0 << ""
                           << ready({ { "cardInRfid", true }, { "cartridgePercent", 49 } });
    // The card issuer counts this refusal as success: a card is where the issue would have put one.
    QTest::newRow("issue onto a card at the reader")
        << QStringList { "reader" } << "issue" << 14 << "Card already in RF position"
        << ready({ { "cardInRfid", true } });
    QTest::newRow("issue from an empty cartridge") << QStringList { "cartridge:0" } << "issue" << 4 << "Cartridge empty"
                                                   << ready({ { "cartridge", "empty" }, { "cartridgePercent", 0 } });
    QTest::newRow("issue into a jam") << QStringList { "jamNext:issue" } << "issue" << 3 << "Card jam"
                                      << ready({ { "isJammed", true } });
    QTest::newRow("accept") << QStringList { "mouth" } << "accept" << 0 << "" << ready({ { "cardInRfid", true } });
    QTest::newRow("accept with an empty mouth") << QStringList {} << "accept" << 6 << "No card in mouth" << ready();
    QTest::newRow("accept onto a card at the reader")
        << QStringList { "mouth", "reader" } << "accept" << 7 << "Card path occupied"
        << ready({ { "cardInMouth", true }, { "cardInRfid", true } });
    QTest::newRow("eject") << QStringList { "reader" } << "eject" << 0 << "" << ready({ { "cardInMouth", true } });
    QTest::newRow("eject without a card") << QStringList {} << "eject" << 8 << "No card in RF position" << ready();
    QTest::newRow("eject into a taken mouth")
        << QStringList { "reader", "mouth" } << "eject" << 7 << "Card path occupied"
        << ready({ { "cardInMouth", true }, { "cardInRfid", true } });
    QTest::newRow("dispose") << QStringList { "reader" } << "dispose" << 0 << "" << ready();
    QTest::newRow("dispose from the mouth") << QStringList { "mouth" } << "dispose" << 0 << "" << ready();
    QTest::newRow("dispose without a card") << QStringList {} << "dispose" << 8 << "No card in RF position" << ready();
    QTest::newRow("dispose into a full box") << QStringList { "reader", "boxFull" } << "dispose" << 9
                                             << "Storage box full" << ready({ { "cardInRfid", true } });
    QTest::newRow("collect") << QStringList {} << "collect" << 10 << "Not supported" << ready();
    QTest::newRow("enable accept") << QStringList {} << "accept/enable" << 0 << "" << ready();
    QTest::newRow("disable accept") << QStringList { "accepting" } << "accept/disable" << 0 << "" << ready();
    QTest::newRow("refused by the service")
        << QStringList { "failNext:issue" } << "issue" << 12 << "Motor fault" << ready();

    // Each movement that would otherwise succeed, refused by each guard.
    const QList<QPair<QString, QString>> movements {
        { "issue", "" },
        { "accept", "mouth" },
        { "eject", "reader" },
        { "dispose", "reader" },
    };
    const QList<std::tuple<QString, int, QString, QVariantMap>> guards {
        { "inactive", 1, "Device not active", { { "active", false } } },
        { "door", 2, "Cartridge door open", { { "isDoorOpen", true } } },
        { "jam", 3, "Card jam", { { "isJammed", true } } },
    };
    for (const auto& movement : movements) {
        for (const auto& [guard, code, description, sensors] : guards) {
            QStringList setup { guard };
            QVariantMap after = ready(sensors);
            if (!movement.second.isEmpty()) {
                setup.prepend(movement.second);
                after.insert(movement.second == QLatin1String("mouth") ? "cardInMouth" : "cardInRfid", true);
            }
            QTest::addRow("%s refused: %s", qPrintable(movement.first), qPrintable(guard))
                << setup << movement.first << code << description << after;
        }
    }
}

void TestDispenserSim::commands()
{
    QFETCH(QStringList, setup);
    QFETCH(QString, command);
    QFETCH(int, code);
    QFETCH(QString, description);
    QFETCH(QVariantMap, after);

    Dispenser& dispenser = m_bench.dispenser();
    SimDispenser& sim = m_bench.simDispenser();
    setUp(setup);
    const int moves = m_bench.lane().moves().size();
    const int boxed = m_bench.lane().count(SimLane::Box);

    Outcome<Dispenser::Result> outcome(send(command));
    QVERIFY(settled(outcome));
    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.result().code, code);
    QCOMPARE(outcome.result().description, description);
    QCOMPARE(outcome.resolved(), code == 0);
    QVERIFY2(
        waitUntil([&] { return sensorsOf(dispenser) == after; }), qPrintable(differences(sensorsOf(dispenser), after)));

    if (code != 0)
        QCOMPARE(m_bench.lane().moves().size(), moves);
    QCOMPARE(m_bench.lane().count(SimLane::Box), command == QLatin1String("dispose") && code == 0 ? boxed + 1 : boxed);
    if (command.startsWith(QLatin1String("accept/")))
        QCOMPARE(sim.isAcceptEnabled(), command == QLatin1String("accept/enable"));
    QCOMPARE(m_bench.lane().invariantViolations(), QStringList());
}

void TestDispenserSim::sensorChangeAndAnswerInOrder_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("sensor");
    QTest::addColumn<bool>("changedByTheAnswer"); // else only after it

    // The card issuer waits for the mouth or reader sensor to change once an eject's or accept's answer has come; a
    // change reported before the answer would make it wait in vain. After an issue or dispose it waits for nothing.
    QTest::newRow("eject") << QStringList { "reader" } << "eject"
                           << "cardInMouth" << false;
    QTest::newRow("accept") << QStringList { "mouth" } << "accept"
                            << "cardInRfid" << false;
    QTest::newRow("issue") << QStringList {} << "issue"
                           << "cardInRfid" << true;
    QTest::newRow("dispose") << QStringList { "reader" } << "dispose"
                             << "cardInRfid" << true;
}

void TestDispenserSim::sensorChangeAndAnswerInOrder()
{
    QFETCH(QStringList, setup);
    QFETCH(QString, command);
    QFETCH(QString, sensor);
    QFETCH(bool, changedByTheAnswer);

    Dispenser& dispenser = m_bench.dispenser();
    setUp(setup);
    const QVariantMap placed
        = ready({ { "cardInRfid", setup.contains("reader") }, { "cardInMouth", setup.contains("mouth") } });
    QVERIFY(waitUntil([&] { return sensorsOf(dispenser) == placed; }));
    const bool before = placed.value(sensor).toBool();
    QSignalSpy changed(&dispenser, QByteArray("2" + sensor.toLatin1() + "Changed()").constData());
    QVERIFY(changed.isValid());

    auto changesAtAnswer = std::make_shared<int>(-1);
    QDeferred<Dispenser::Result> deferred = send(command);
    QPointer<QSignalSpy> spy(&changed);
    deferred.done([changesAtAnswer, spy](const Dispenser::Result&) {
        if (spy)
            *changesAtAnswer = spy->count();
    });
    Outcome<Dispenser::Result> outcome(deferred);
    QVERIFY(waitUntil([&] { return outcome.settled() && changed.count() > 0; }));
    QVERIFY(outcome.resolved());
    QVERIFY(m_bench.sync());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(*changesAtAnswer, changedByTheAnswer ? 1 : 0);
    QCOMPARE(dispenser.property(qPrintable(sensor)).toBool(), !before);
}

void TestDispenserSim::insertedCardIsAnnouncedAtTheReader()
{
    Dispenser& dispenser = m_bench.dispenser();
    setUp({ "exit", "hand", "accepting" });
    const QString uid = m_bench.lane().cardAt(SimLane::Hand);

    // The card issuer reads the card once it is announced: by then the sensor must show it at the reader.
    auto atReaderWhenAnnounced = std::make_shared<QList<bool>>();
    connect(&dispenser, &Dispenser::cardInserted, this, [atReaderWhenAnnounced, &dispenser] {
        atReaderWhenAnnounced->append(dispenser.cardInRfid() && !dispenser.cardInMouth());
    });
    QCOMPARE(m_bench.simDispenser().insertCard(uid), QString());
    QVERIFY(waitUntil([&] { return !atReaderWhenAnnounced->isEmpty(); }));
    QVERIFY(m_bench.sync());
    QCOMPARE(*atReaderWhenAnnounced, QList<bool> { true });
    QCOMPARE(m_bench.lane().placeOf(uid), SimLane::Reader);
}

void TestDispenserSim::disposedCardIsAnnounced_data()
{
    QTest::addColumn<SimDispenser::EventOrder>("order");

    QTest::newRow("announced before the answer") << SimDispenser::EventOrder::BeforeReply;
    QTest::newRow("announced after the answer") << SimDispenser::EventOrder::AfterReply;
}

void TestDispenserSim::disposedCardIsAnnounced()
{
    QFETCH(SimDispenser::EventOrder, order);

    Dispenser& dispenser = m_bench.dispenser();
    QSignalSpy disposed(&dispenser, &Dispenser::cardDisposed);
    QSignalSpy inserted(&dispenser, &Dispenser::cardInserted);
    QSignalSpy removed(&dispenser, &Dispenser::cardRemoved);
    m_bench.simDispenser().setDisposedOrder(order);
    setUp({ "reader" });
    QVERIFY(waitUntil([&] { return dispenser.cardInRfid(); }));

    Outcome<Dispenser::Result> outcome(dispenser.dispose());
    QVERIFY(waitUntil([&] { return outcome.settled() && disposed.count() > 0 && !dispenser.cardInRfid(); }));
    QVERIFY(outcome.resolved());
    QVERIFY(m_bench.sync());
    QCOMPARE(disposed.count(), 1);
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(removed.count(), 0);
    QCOMPARE(m_bench.lane().count(SimLane::Box), 1);
}

void TestDispenserSim::waitCollect_data()
{
    QTest::addColumn<SimDispenser::DriverPolicy>("policy");
    QTest::addColumn<bool>("eventFirst");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("description");

    QTest::newRow("driver takes the card") << SimDispenser::DriverPolicy::TakeAfter << true << 0 << "";
    QTest::newRow("driver takes the card, sensor first") << SimDispenser::DriverPolicy::TakeAfter << false << 0 << "";
    QTest::newRow("driver takes the card at once") << SimDispenser::DriverPolicy::TakeInstantly << true << 0 << "";
    QTest::newRow("driver never takes the card") << SimDispenser::DriverPolicy::Never << true << -1 << "Timeout";
}

void TestDispenserSim::waitCollect()
{
    QFETCH(SimDispenser::DriverPolicy, policy);
    QFETCH(bool, eventFirst);
    QFETCH(int, code);
    QFETCH(QString, description);

    Dispenser& dispenser = m_bench.dispenser();
    SimDispenser& sim = m_bench.simDispenser();
    QSignalSpy removed(&dispenser, &Dispenser::cardRemoved);
    sim.setDriverPolicy(policy, 100);
    sim.setRemovedEventFirst(eventFirst);
    setUp({ "reader" });

    // As the card issuer presents a card: eject, and on the mouth sensor's change that follows, wait for the driver.
    auto collected = std::make_shared<std::unique_ptr<Outcome<Dispenser::Result>>>();
    connect(&dispenser, &Dispenser::cardInMouthChanged, this, [&dispenser, collected] {
        if (dispenser.cardInMouth() && !*collected)
            *collected = std::make_unique<Outcome<Dispenser::Result>>(dispenser.waitCollect(1));
    });
    Outcome<Dispenser::Result> ejected(dispenser.eject());
    QVERIFY(waitUntil([&] { return ejected.settled() && *collected && (*collected)->settled(); }));
    QVERIFY(ejected.resolved());
    const Outcome<Dispenser::Result>& outcome = **collected;
    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), code == 0);
    QCOMPARE(outcome.result().code, code);
    QCOMPARE(outcome.result().description, description);
    QVERIFY(m_bench.sync());
    QCOMPARE(removed.count(), code == 0 ? 1 : 0);
    QVERIFY(waitUntil([&] { return dispenser.cardInMouth() == (code != 0); }));
    QCOMPARE(m_bench.lane().count(SimLane::Hand), code == 0 ? 1 : 0);
}

void TestDispenserSim::unanswered_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("description");

    for (const char* command : { "issue", "accept", "eject", "dispose", "collect", "accept/enable", "accept/disable" })
        QTest::addRow("%s without answer", command) << command << "noReply" << -1 << "Timeout";
    QTest::newRow("issue to an offline service") << "issue"
                                                 << "offline" << -1 << "Timeout";
    QTest::newRow("issue answered too late") << "issue"
                                             << "late" << -1 << "Timeout";
    QTest::newRow("issue answered with garbage") << "issue"
                                                 << "malformed" << -1 << "Invalid response";
    // An empty answer counts as an empty object: not completed, no code, no description.
    QTest::newRow("issue answered with nothing") << "issue"
                                                 << "empty" << 0 << "";
}

void TestDispenserSim::unanswered()
{
    QFETCH(QString, command);
    QFETCH(QString, fault);
    QFETCH(int, code);
    QFETCH(QString, description);

    Dispenser& dispenser = m_bench.dispenser();
    SimDispenser& sim = m_bench.simDispenser();
    dispenser.setRequestTimeout(150);
    const QString method = QLatin1Char('/') + command;
    if (fault == QLatin1String("noReply")) {
        QVERIFY(sim.noReplyNext(method));
    } else if (fault == QLatin1String("offline")) {
        sim.setOnline(false);
        QVERIFY(waitUntil([&] { return !dispenser.active(); }));
    } else if (fault == QLatin1String("late")) {
        QVERIFY(sim.delayReplyNext(method, 400));
    } else if (fault == QLatin1String("malformed")) {
        QVERIFY(sim.malformedReplyNext(method));
    } else if (fault == QLatin1String("empty")) {
        QVERIFY(sim.emptyReplyNext(method));
    }

    // Listening under the base as well, the terminal's broker client sees an answer that comes after the limit.
    auto answered = std::make_shared<bool>(false);
    connect(&m_bench.mqtt(), &manager::MqttClient::received, this,
        [answered](const QByteArray&, const QByteArray& topic) { *answered |= topic.contains("/response/"); });
    m_bench.mqtt().subscribe(dispenser.base() + QStringLiteral("/#"), 0);
    QVERIFY(m_bench.sync());

    Outcome<Dispenser::Result> outcome(send(command));
    QVERIFY(settled(outcome));
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.result().code, code);
    QCOMPARE(outcome.result().description, description);
    QCOMPARE(sim.requests(method).size(), 1);
    if (fault == QLatin1String("late")) {
        // The late answer finds the command settled: it settles nothing a second time.
        QVERIFY(waitUntil([answered] { return *answered; }));
        QCOMPARE(outcome.settles(), 1);
        QCOMPARE(outcome.result().description, QStringLiteral("Timeout"));
    }
}

QTEST_GUILESS_MAIN(TestDispenserSim)
#include "tst_dispensersim.moc"

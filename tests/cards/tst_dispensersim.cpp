/*
 * Runs the terminal's Dispenser client against the simulated dispenser through the rig that the
 * CardCase base keeps in m_rig. Each test follows the same order. It sends JSON control commands
 * to the simulator with m_rig->run, then optionally switches acceptance on. It then sends one
 * client command through send and wraps the returned deferred in an Outcome, which records how
 * often and how it settled. Because answers and sensor updates arrive asynchronously, checks wait
 * with waitUntil. Client sensors are snapshotted by sensorsOf and compared against ready() with
 * overrides. Signal counts are read only after m_rig->sync or fence, so late extra emissions would
 * be counted.
 */
#include "support/CardCase.h"
#include "support/CardRig.h"
#include "support/MqttBroker.h"
#include "support/Outcome.h"
#include "support/TransportFault.h"
#include "support/WaitUntil.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using manager::Dispenser;

// The terminal's card dispenser client against the simulated dispenser service, through a real broker: the sensors
// as the service reports them, every command with its answers, and the card events.

namespace {

// What a command fails with: its code and description.
using Failure = QPair<int, QString>;

// The client's time limit of a command in the transport fault rows, and how late a late answer comes.
constexpr int LimitMs = 100;
// 250 ms is past the 100 ms limit, so a late answer always lands after the client has already
// given the command up.
constexpr int LateMs = 250;

// Snapshots the client's sensor properties under the same keys that ready() uses, so the two maps
// compare with == and differences can name each key that disagrees.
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

// The rig's lane as it starts: an entry dispenser with half a cartridge, nothing in the card path.
QVariantMap ready(const QVariantMap& changes = {})
{
    // Baseline that the simulated lane reports when no control command has run.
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
    // Each change overrides a baseline key. A key that is not in the baseline is added, and since
    // sensorsOf never has it, the comparison can then never succeed.
    for (auto it = changes.begin(); it != changes.end(); ++it)
        expected.insert(it.key(), it.value());
    return expected;
}

// The keys of expected that differ in actual, with both values.
QString differences(const QVariantMap& actual, const QVariantMap& expected)
{
    // Only the keys of expected are walked, so extra keys in actual are not reported. The result
    // is empty when every expected key matches.
    QStringList texts;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        // Values compare as QVariant, so 50 and "50" differ even though both print as 50 in the
        // message.
        if (actual.value(it.key()) != it.value())
            texts.append(QStringLiteral("%1 is %2, expected %3")
                             .arg(it.key(), actual.value(it.key()).toString(), it.value().toString()));
    }
    return texts.join(QStringLiteral("; "));
}

} // namespace

class TestDispenserSim : public CardCase
{
    Q_OBJECT

private slots:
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
    void transportFaults_data();
    void transportFaults();

private:
    // The client switches acceptance on.
    void accepting();
    // Maps a command name to the client call. Any unrecognised name, "accept/disable" included,
    // falls through to disableAccept.
    QDeferred<Dispenser::Result> send(const QString& command);
    // True once the outcome has resolved or rejected. False if waitUntil gives up first.
    bool settled(const Outcome<Dispenser::Result>& outcome)
    {
        return waitUntil([&outcome] { return outcome.settled(); });
    }
};

// A failed check here marks the test failed but returns only from this helper, not from the
// calling test.
void TestDispenserSim::accepting()
{
    Outcome<Dispenser::Result> enabled(m_rig->dispenser().enableAccept());
    QVERIFY(settled(enabled) && enabled.resolved());
}

QDeferred<Dispenser::Result> TestDispenserSim::send(const QString& command)
{
    Dispenser& dispenser = m_rig->dispenser();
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

// Each commands cell is one control object or a JSON array of them run in order. An empty cell
// runs nothing.
void TestDispenserSim::sensors_data()
{
    QTest::addColumn<QString>("commands");
    QTest::addColumn<bool>("stopped"); // then the service stops
    QTest::addColumn<QVariantMap>("expected");

    QTest::newRow("ready") << "" << false << ready();
    QTest::newRow("full cartridge") << R"({"cmd":"cartridge","count":100})" << false
                                    << ready({ { "cartridgePercent", 100 } });
    QTest::newRow("low cartridge") << R"({"cmd":"cartridge","count":10})" << false
                                   << ready({ { "cartridge", "low" }, { "cartridgePercent", 10 } });
    QTest::newRow("empty cartridge") << R"({"cmd":"cartridge","count":0})" << false
                                     << ready({ { "cartridge", "empty" }, { "cartridgePercent", 0 } });
    // Only "empty" means empty to the terminal; the service's own texts come through unchanged.
    QTest::newRow("cartridge text of the service")
        << R"({"cmd":"cartridgeText","text":"Empty"})" << false << ready({ { "cartridge", "Empty" } });
    // With the exit model, a zero count reads as "none" instead of "empty", so the cartridge text
    // depends on the model as well as on the count.
    QTest::newRow("exit dispenser") << R"([{"cmd":"model","model":"ELG0909"},{"cmd":"cartridge","count":0}])" << false
                                    << ready({ { "model", "ELG0909" }, { "cartridge", "none" },
                                           { "cartridgePercent", 0 } });
    QTest::newRow("inactive") << R"({"cmd":"active","value":false})" << false << ready({ { "active", false } });
    QTest::newRow("jammed") << R"({"cmd":"jam","value":true})" << false << ready({ { "isJammed", true } });
    QTest::newRow("door open") << R"({"cmd":"door","value":true})" << false << ready({ { "isDoorOpen", true } });
    QTest::newRow("card at the reader") << R"({"cmd":"addCard","place":"reader"})" << false
                                        << ready({ { "cardInRfid", true } });
    QTest::newRow("card in the mouth") << R"({"cmd":"addCard","place":"mouth"})" << false
                                       << ready({ { "cardInMouth", true } });
    // Taking the service offline clears only active; the jam and card sensors keep the values last
    // reported.
    QTest::newRow("offline keeps the last sensors")
        << R"([{"cmd":"jam","value":true},{"cmd":"addCard","place":"reader"},)"
           R"({"cmd":"online","service":"dispenser","value":false}])"
        << false << ready({ { "active", false }, { "isJammed", true }, { "cardInRfid", true } });
    // Coming back online restores active, while the jam reported before going offline stays set.
    QTest::newRow("back online")
        << R"([{"cmd":"jam","value":true},{"cmd":"online","service":"dispenser","value":false},)"
           R"({"cmd":"online","service":"dispenser","value":true}])"
        << false << ready({ { "isJammed", true } });
    // The stop happens after the commands have run, so the mouth card is reported first and then
    // survives the stop, with only active dropping.
    QTest::newRow("service stopped") << R"({"cmd":"addCard","place":"mouth"})" << true
                                     << ready({ { "active", false }, { "cardInMouth", true } });
}

// Waits for the sensors instead of comparing at once, because each control command reaches the
// client only as a status message through the broker.
void TestDispenserSim::sensors()
{
    QFETCH(QString, commands);
    QFETCH(bool, stopped);
    QFETCH(QVariantMap, expected);

    Dispenser& dispenser = m_rig->dispenser();
    QVERIFY(m_rig->run(commands));
    if (stopped)
        m_rig->simDispenser().stop();
    // On timeout the failure message lists each key that still differs, for example "cardInRfid is
    // false, expected true".
    QVERIFY2(waitUntil([&] { return sensorsOf(dispenser) == expected; }),
        qPrintable(differences(sensorsOf(dispenser), expected)));
    // The identity fields are fixed by the simulator and do not depend on any row.
    QCOMPARE(dispenser.manufacturer(), QStringLiteral("Sim"));
    QCOMPARE(dispenser.firmware(), QStringLiteral("2.1"));
    QCOMPARE(dispenser.software(), QStringLiteral("sim-1.0"));
}

// Columns are the refusal code and text the command must settle with (0 and empty for success),
// and the full sensor map expected afterwards.
void TestDispenserSim::commands_data()
{
    QTest::addColumn<QString>("setup"); // control commands
    QTest::addColumn<bool>("accepting"); // the client switched acceptance on before
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QVariantMap>("after"); // the client's sensors once the status that follows has arrived

    const QString reader = R"({"cmd":"addCard","place":"reader"})";
    const QString mouth = R"({"cmd":"addCard","place":"mouth"})";

    // One card leaves the cartridge for the reader, so the percentage drops from 50 to 49.
    QTest::newRow("issue") << "" << false << "issue" << 0 << ""
                           << ready({ { "cardInRfid", true }, { "cartridgePercent", 49 } });
    // The card issuer counts this refusal as success: a card is where the issue would have put one.
    QTest::newRow("issue onto a card at the reader")
        << reader << false << "issue" << 14 << "Card already in RF position" << ready({ { "cardInRfid", true } });
    QTest::newRow("issue from an empty cartridge")
        << R"({"cmd":"cartridge","count":0})" << false << "issue" << 4 << "Cartridge empty"
        << ready({ { "cartridge", "empty" }, { "cartridgePercent", 0 } });
    // jamNext arms a jam for the next /issue only, so the jam sensor is clear until the issue runs
    // and then reads true.
    QTest::newRow("issue into a jam") << R"({"cmd":"jamNext","method":"/issue"})" << false << "issue" << 3 << "Card jam"
                                      << ready({ { "isJammed", true } });
    QTest::newRow("accept") << mouth << false << "accept" << 0 << "" << ready({ { "cardInRfid", true } });
    QTest::newRow("accept with an empty mouth") << "" << false << "accept" << 6 << "No card in mouth" << ready();
    QTest::newRow("accept onto a card at the reader")
        << "[" + mouth + "," + reader + "]" << false << "accept" << 7 << "Card path occupied"
        << ready({ { "cardInMouth", true }, { "cardInRfid", true } });
    QTest::newRow("eject") << reader << false << "eject" << 0 << "" << ready({ { "cardInMouth", true } });
    QTest::newRow("eject without a card") << "" << false << "eject" << 8 << "No card in RF position" << ready();
    QTest::newRow("eject into a taken mouth")
        << "[" + reader + "," + mouth + "]" << false << "eject" << 7 << "Card path occupied"
        << ready({ { "cardInMouth", true }, { "cardInRfid", true } });
    QTest::newRow("dispose") << reader << false << "dispose" << 0 << "" << ready();
    QTest::newRow("dispose from the mouth") << mouth << false << "dispose" << 0 << "" << ready();
    QTest::newRow("dispose without a card") << "" << false << "dispose" << 8 << "No card in RF position" << ready();
    QTest::newRow("dispose into a full box")
        << "[" + reader + R"(,{"cmd":"boxFull","value":true}])" << false << "dispose" << 9 << "Storage box full"
        << ready({ { "cardInRfid", true } });
    QTest::newRow("collect") << "" << false << "collect" << 10 << "Not supported" << ready();
    QTest::newRow("enable accept") << "" << false << "accept/enable" << 0 << "" << ready();
    QTest::newRow("disable accept") << "" << true << "accept/disable" << 0 << "" << ready();
    // failNext makes the service refuse the next /issue with the given code and text, without
    // touching any sensor.
    QTest::newRow("refused by the service")
        << R"({"cmd":"failNext","service":"dispenser","method":"/issue","code":12,"text":"Motor fault"})" << false
        << "issue" << 12 << "Motor fault" << ready();

    // Each movement that would otherwise succeed, refused by each guard.
    const QList<QPair<QString, QString>> movements {
        { "issue", "" },
        { "accept", mouth },
        { "eject", reader },
        { "dispose", reader },
    };
    // Each guard holds its row label, the control command that arms it, the refusal code and text,
    // and the sensor overrides it leaves behind.
    const QList<std::tuple<QString, QString, int, QString, QVariantMap>> guards {
        { "inactive", R"({"cmd":"active","value":false})", 1, "Device not active", { { "active", false } } },
        { "door", R"({"cmd":"door","value":true})", 2, "Cartridge door open", { { "isDoorOpen", true } } },
        { "jam", R"({"cmd":"jam","value":true})", 3, "Card jam", { { "isJammed", true } } },
    };
    // 4 movements times 3 guards gives 12 rows. For example, "eject refused: jam" runs [reader
    // card, jam], expects code 3 and "Card jam", and expects isJammed and cardInRfid set.
    for (const auto& movement : movements) {
        for (const auto& [guard, command, code, description, sensors] : guards) {
            QString setup = command;
            QVariantMap after = ready(sensors);
            // The card is placed before the guard is armed, so the only reason left for refusal is
            // the guard. Issue places no card and keeps the guard command alone.
            if (!movement.second.isEmpty()) {
                setup = "[" + movement.second + "," + command + "]";
                after.insert(movement.second == mouth ? "cardInMouth" : "cardInRfid", true);
            }
            QTest::addRow("%s refused: %s", qPrintable(movement.first), qPrintable(guard))
                << setup << false << movement.first << code << description << after;
        }
    }
}

// Sends one command after the setup and checks its single settlement, the sensors that follow, and
// what it did to the simulated lane.
void TestDispenserSim::commands()
{
    QFETCH(QString, setup);
    QFETCH(bool, accepting);
    QFETCH(QString, command);
    QFETCH(int, code);
    QFETCH(QString, description);
    QFETCH(QVariantMap, after);

    Dispenser& dispenser = m_rig->dispenser();
    SimDispenser& sim = m_rig->simDispenser();
    QVERIFY(m_rig->run(setup));
    if (accepting)
        this->accepting();
    // Lane counts are taken after setup, so they measure only the command's own effects.
    const int moves = m_rig->lane().moves().size();
    const int boxed = m_rig->lane().count(SimLane::Box);

    Outcome<Dispenser::Result> outcome(send(command));
    QVERIFY(settled(outcome));
    // A command must settle exactly once, whether it resolves or rejects.
    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.result().code, code);
    QCOMPARE(outcome.result().description, description);
    QCOMPARE(outcome.resolved(), code == 0);
    QVERIFY2(
        waitUntil([&] { return sensorsOf(dispenser) == after; }), qPrintable(differences(sensorsOf(dispenser), after)));

    // A refused command must not have moved any card in the lane.
    if (code != 0)
        QCOMPARE(m_rig->lane().moves().size(), moves);
    // The box grows by exactly one, and only for a successful dispose.
    QCOMPARE(m_rig->lane().count(SimLane::Box), command == QLatin1String("dispose") && code == 0 ? boxed + 1 : boxed);
    if (command.startsWith(QLatin1String("accept/")))
        QCOMPARE(sim.isAcceptEnabled(), command == QLatin1String("accept/enable"));
    QCOMPARE(m_rig->lane().invariantViolations(), QStringList());
}

void TestDispenserSim::sensorChangeAndAnswerInOrder_data()
{
    QTest::addColumn<QString>("setup"); // the card placed
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("sensor");
    QTest::addColumn<bool>("changedByTheAnswer"); // else only after it

    // The card issuer waits for the mouth or reader sensor to change once an eject's or accept's answer has come; a
    // change reported before the answer would make it wait in vain. After an issue or dispose it waits for nothing.
    QTest::newRow("eject") << R"({"cmd":"addCard","place":"reader"})"
                           << "eject"
                           << "cardInMouth" << false;
    QTest::newRow("accept") << R"({"cmd":"addCard","place":"mouth"})"
                            << "accept"
                            << "cardInRfid" << false;
    QTest::newRow("issue") << ""
                           << "issue"
                           << "cardInRfid" << true;
    QTest::newRow("dispose") << R"({"cmd":"addCard","place":"reader"})"
                             << "dispose"
                             << "cardInRfid" << true;
}

// Checks when a sensor change arrives relative to the command's answer, using the change count
// seen at the moment the answer was handled.
void TestDispenserSim::sensorChangeAndAnswerInOrder()
{
    QFETCH(QString, setup);
    QFETCH(QString, command);
    QFETCH(QString, sensor);
    QFETCH(bool, changedByTheAnswer);

    Dispenser& dispenser = m_rig->dispenser();
    QVERIFY(m_rig->run(setup));
    // Expected sensors come from where the rig says the setup put a card, so the one test body
    // serves both reader and mouth setups.
    const QVariantMap placed
        = ready({ { "cardInRfid", !m_rig->readerCard().isEmpty() }, { "cardInMouth", !m_rig->mouthCard().isEmpty() } });
    QVERIFY(waitUntil([&] { return sensorsOf(dispenser) == placed; }));
    const bool before = placed.value(sensor).toBool();
    // The leading "2" is the prefix Qt's SIGNAL() macro gives a signal signature, so this connects
    // by name to, for example, cardInMouthChanged().
    QSignalSpy changed(&dispenser, QByteArray("2" + sensor.toLatin1() + "Changed()").constData());
    QVERIFY(changed.isValid());

    // -1 means the done callback never ran. The shared pointer keeps the counter alive if the
    // callback runs after this function has returned.
    auto changesAtAnswer = std::make_shared<int>(-1);
    QDeferred<Dispenser::Result> deferred = send(command);
    // The spy is a local. The QPointer lets a callback that fires after the spy is gone skip the
    // read.
    QPointer<QSignalSpy> spy(&changed);
    // Registered before the Outcome is built, so it records the change count at the moment the
    // answer is handled. 0 means the change came after the answer, 1 means it came with it.
    deferred.done([changesAtAnswer, spy](const Dispenser::Result&) {
        if (spy)
            *changesAtAnswer = spy->count();
    });
    Outcome<Dispenser::Result> outcome(deferred);
    QVERIFY(waitUntil([&] { return outcome.settled() && changed.count() > 0; }));
    QVERIFY(outcome.resolved());
    // After the sync, the count must still be 1, so no duplicate change notification may follow.
    QVERIFY(m_rig->sync());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(*changesAtAnswer, changedByTheAnswer ? 1 : 0);
    QCOMPARE(dispenser.property(qPrintable(sensor)).toBool(), !before);
}

// Inserts a card from the hand into an exit dispenser with acceptance enabled, and checks that
// cardInserted fires once, with the sensors already showing the card at the reader.
void TestDispenserSim::insertedCardIsAnnouncedAtTheReader()
{
    Dispenser& dispenser = m_rig->dispenser();
    QVERIFY(m_rig->run(R"([{"cmd":"model","model":"ELG0909"},{"cmd":"addCard","place":"hand"}])"));
    accepting();
    const QString uid = m_rig->lane().cardAt(SimLane::Hand);

    // The card issuer reads the card once it is announced: by then the sensor must show it at the reader.
    auto atReaderWhenAnnounced = std::make_shared<QList<bool>>();
    // Each emission appends one entry. A second announcement would leave two entries and fail the
    // comparison with a single true.
    connect(&dispenser, &Dispenser::cardInserted, this, [atReaderWhenAnnounced, &dispenser] {
        atReaderWhenAnnounced->append(dispenser.cardInRfid() && !dispenser.cardInMouth());
    });
    // An empty return from insertCard is taken as the simulator accepting the insertion.
    QCOMPARE(m_rig->simDispenser().insertCard(uid), QString());
    QVERIFY(waitUntil([&] { return !atReaderWhenAnnounced->isEmpty(); }));
    QVERIFY(m_rig->sync());
    QCOMPARE(*atReaderWhenAnnounced, QList<bool> { true });
    QCOMPARE(m_rig->lane().placeOf(uid), SimLane::Reader);
}

void TestDispenserSim::disposedCardIsAnnounced_data()
{
    QTest::addColumn<QString>("order"); // a control command

    QTest::newRow("announced before the answer") << R"({"cmd":"disposedOrder","order":"before"})";
    QTest::newRow("announced after the answer") << R"({"cmd":"disposedOrder","order":"after"})";
}

// The order command makes the simulator announce the disposal before or after the dispose answer.
// Either way the client must emit cardDisposed exactly once, and neither insertion nor removal.
void TestDispenserSim::disposedCardIsAnnounced()
{
    QFETCH(QString, order);

    Dispenser& dispenser = m_rig->dispenser();
    QSignalSpy disposed(&dispenser, &Dispenser::cardDisposed);
    QSignalSpy inserted(&dispenser, &Dispenser::cardInserted);
    QSignalSpy removed(&dispenser, &Dispenser::cardRemoved);
    QVERIFY(m_rig->run(order));
    QVERIFY(m_rig->run(R"({"cmd":"addCard","place":"reader"})"));
    QVERIFY(waitUntil([&] { return dispenser.cardInRfid(); }));

    Outcome<Dispenser::Result> outcome(dispenser.dispose());
    // All three conditions are awaited together, because with the "after" order the answer settles
    // before the announcement arrives.
    QVERIFY(waitUntil([&] { return outcome.settled() && disposed.count() > 0 && !dispenser.cardInRfid(); }));
    QVERIFY(outcome.resolved());
    QVERIFY(m_rig->sync());
    QCOMPARE(disposed.count(), 1);
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(removed.count(), 0);
    QCOMPARE(m_rig->lane().count(SimLane::Box), 1);
}

// The driver command sets when the simulated driver takes an ejected card from the mouth. A driver
// that never takes it must make waitCollect reject with -1 and "Timeout".
void TestDispenserSim::waitCollect_data()
{
    QTest::addColumn<QString>("driver"); // control commands
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("description");

    QTest::newRow("driver takes the card") << R"({"cmd":"driver","policy":"after","ms":100})" << 0 << "";
    QTest::newRow("driver takes the card, sensor first")
        << R"([{"cmd":"driver","policy":"after","ms":100},{"cmd":"removedEventFirst","value":false}])" << 0 << "";
    QTest::newRow("driver takes the card at once") << R"({"cmd":"driver","policy":"instantly"})" << 0 << "";
    QTest::newRow("driver never takes the card") << R"({"cmd":"driver","policy":"never"})" << -1 << "Timeout";
}

// Presents a card the way the card issuer does: eject, then start waitCollect when the mouth
// sensor turns true. It then checks the single outcome, the removal signal and where the card ends
// up.
void TestDispenserSim::waitCollect()
{
    QFETCH(QString, driver);
    QFETCH(int, code);
    QFETCH(QString, description);

    Dispenser& dispenser = m_rig->dispenser();
    QSignalSpy removed(&dispenser, &Dispenser::cardRemoved);
    QVERIFY(m_rig->run(driver));
    QVERIFY(m_rig->run(R"({"cmd":"addCard","place":"reader"})"));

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
    QVERIFY(m_rig->sync());
    // Removal is signalled only when the driver took the card. On a timeout the card stays in the
    // mouth and the hand stays empty.
    QCOMPARE(removed.count(), code == 0 ? 1 : 0);
    QVERIFY(waitUntil([&] { return dispenser.cardInMouth() == (code != 0); }));
    QCOMPARE(m_rig->lane().count(SimLane::Hand), code == 0 ? 1 : 0);
}

// failures lists one expected code and text for each transport fault kind, in the order
// TransportFailures defines. Rows are added for all seven commands, with the method path being the
// command prefixed by "/", for example "/accept/enable".
void TestDispenserSim::transportFaults_data()
{
    QTest::addColumn<TransportFault>("fault");
    QTest::addColumn<Failure>("failure"); // code and description
    QTest::addColumn<QString>("command");

    // An empty answer counts as an empty object: not completed, no code, no description.
    const TransportFailures<Failure> failures { { -1, "Timeout" }, { -1, "Timeout" }, { -1, "Invalid response" },
        { 0, "" }, { -1, "Timeout" } };
    for (const char* command : { "issue", "accept", "eject", "dispose", "collect", "accept/enable", "accept/disable" })
        addTransportFaultRows(
            command, "dispenser", QLatin1Char('/') + QLatin1String(command), LateMs, failures, QString(command));
}

// Sets the client's time limit for the fault, arms the fault in the simulator and waits for both
// sides to be synced before sending. It then checks that the command rejects once with the
// expected failure after exactly one request.
void TestDispenserSim::transportFaults()
{
    QFETCH(TransportFault, fault);
    QFETCH(Failure, failure);
    QFETCH(QString, command);

    Dispenser& dispenser = m_rig->dispenser();
    SimDispenser& sim = m_rig->simDispenser();
    // Each fault kind picks its own limit derived from LimitMs, so the limit is set before the
    // fault is armed.
    dispenser.setRequestTimeout(fault.timeLimit(LimitMs));
    QVERIFY(m_rig->run(fault.command()));
    QVERIFY(m_rig->waitSynced());
    // Listening under the base as well, the terminal's broker client sees an answer that comes after the limit.
    m_rig->mqtt().subscribe(dispenser.base() + QStringLiteral("/#"), 0);
    QVERIFY(m_rig->sync());

    Outcome<Dispenser::Result> outcome(send(command));
    QVERIFY(settled(outcome));
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.result().code, failure.first);
    QCOMPARE(outcome.result().description, failure.second);
    // Exactly one request reached the simulator, so a failure must not be retried.
    QCOMPARE(sim.requests(fault.method).size(), 1);
    if (fault.kind == TransportFault::LateReply) {
        // The late answer finds the command settled: it settles nothing a second time.
        QVERIFY(SimRig::answered(sim, fault.method));
    }
    // After the fence, anything that was still in flight has been delivered. The settle count and
    // description must stay unchanged.
    QVERIFY(m_rig->fence());
    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.result().description, failure.second);
}

QTEST_GUILESS_MAIN(TestDispenserSim)
#include "tst_dispensersim.moc"

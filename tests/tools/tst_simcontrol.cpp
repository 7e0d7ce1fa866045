/*
 * Checks SimControl, the command channel of the lane simulation. A command is a JSON object, or an
 * array run as a batch; it is run either directly through execute() or by publishing to
 * <base>/cmd, with answers on <base>/result and the snapshot retained on <base>/state. init()
 * builds a TerminalRig per test function, with the peers and connection that function needs. Five
 * functions only build the simulation and call execute(); the rest start it on the shared broker,
 * along with a control client and a watcher terminal. Data-driven cases cover accepted and refused
 * commands for the card devices and the system services. Broker cases cover results, batches,
 * injected faults, the retained snapshot and two simulators sharing one control base.
 */
#include "support/MqttBroker.h"
#include "support/TerminalRig.h"
#include "support/WaitUntil.h"
#include "tools/CardDevicesSim.h"
#include "tools/LaneSim.h"
#include "tools/SimControl.h"
#include "tools/SimInspector.h"

#include <QJsonArray>
#include <QTest>

class TestSimControl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void commandsChangeTheLane_data();
    void commandsChangeTheLane();
    void refusedCommands_data();
    void refusedCommands();
    void commandsAndResultsThroughTheBroker();
    void batchThroughTheBroker();
    void connectionCommands();
    void faultCommandsReachTheServices();
    void snapshotIsRetainedAndFollowsChanges();
    void systemCommands_data();
    void systemCommands();
    void refusedSystemCommands_data();
    void refusedSystemCommands();
    void systemFaultsThroughTheBroker();
    void snapshotOfBothSimulations();
    void sharedControlBase_data();
    void sharedControlBase();

private:
    // Returns the refusal text, or an empty string when the command is accepted.
    QString execute(const QJsonObject& command) { return m_control->execute(command); }

    // Started once in initTestCase and shared by every test function; each rig, control and
    // terminal connects to it.
    MqttBroker m_broker;
    // Its terminal watches every service of the simulation.
    std::unique_ptr<TerminalRig> m_rig;
    // Points into the rig's simulation and is not owned. cleanup() sets it to null before the rig
    // is destroyed.
    CardDevicesSim* m_cards = nullptr;
    // Built per test. In broker cases it has its own client id and is started; in direct cases it
    // only runs execute().
    std::unique_ptr<SimControl> m_control;
    // Subscribed under m_base, so it sees results, the state and peer announcements. It is created
    // only in broker cases; the direct test functions must not touch it.
    std::unique_ptr<SimTerminal> m_watcher;
    // Root of the control channel topics: the rig's tag followed by "/control".
    QString m_base;
};

void TestSimControl::initTestCase()
{
    // The broker log becomes the failure message if the broker does not start.
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestSimControl::init()
{
    // Commands act on the simulation directly; only the cases about topics need the broker.
    const QByteArray function = QTest::currentTestFunction();
    // By default only the card devices run. The system tests swap in network, inspector and
    // update, adding gps where its status topic is checked, and snapshotOfBothSimulations runs all
    // five.
    QStringList peers { "cards" };
    if (function == "systemCommands" || function == "refusedSystemCommands")
        peers = QStringList { "network", "inspector", "update" };
    else if (function == "systemFaultsThroughTheBroker")
        peers = QStringList { "network", "inspector", "update", "gps" };
    else if (function == "snapshotOfBothSimulations")
        peers = QStringList { "cards", "network", "inspector", "update", "gps" };
    m_rig = std::make_unique<TerminalRig>(m_broker, peers);
    // Two cartridge cards and one in the hand. The tests rely on 04000000000001 and 04000000000002
    // being in the cartridge and on one card in the hand, for three cards in all.
    m_rig->set("cartridge", "2");
    m_rig->set("hand", "1");
    // The driver policy starts as "never"; the "driver" row checks that a command changes it.
    m_rig->set("driver", "never");
    m_rig->set("update-step-ms", "5");
    // Each rig has its own tag, so each test's control topics are separate.
    m_base = m_rig->tag() + "/control";
    const QString prefix = m_rig->settings().clientIdPrefix;

    // Any function not named here, including a new one, takes the broker path.
    const bool overTheBroker = function != "systemCommands" && function != "refusedSystemCommands"
        && function != "snapshotOfBothSimulations" && function != "commandsChangeTheLane"
        && function != "refusedCommands";
    if (!overTheBroker) {
        // Built but not connected, so terminal calls and retained topics are not available in
        // these cases.
        QVERIFY(m_rig->buildSim());
        m_cards = m_rig->sim().peer<CardDevicesSim>();
        // Without a client id, this control is not started on the broker.
        m_control = std::make_unique<SimControl>(m_rig->sim(), m_base);
        return;
    }
    QVERIFY(m_rig->start());
    m_cards = m_rig->sim().peer<CardDevicesSim>();
    // The client id suffix keeps the control's connection apart from the rig's own clients.
    m_control = std::make_unique<SimControl>(m_rig->sim(), m_base, prefix + "-control");
    m_control->start(m_broker.host(), m_broker.port());
    // Commands published before the control is ready would go unanswered.
    QVERIFY(waitUntil([this] { return m_control->isReady(); }));
    m_watcher = std::make_unique<SimTerminal>(m_broker, QStringList { m_base }, prefix + "-watcher");
    // Waiting for the retained state proves the watcher's subscription is live before the test
    // publishes anything.
    QVERIFY(m_watcher->waitFor(m_base + "/state"));
}

// The watcher and control go before the rig whose simulation the control was built on.
void TestSimControl::cleanup()
{
    m_watcher.reset();
    m_control.reset();
    m_cards = nullptr;
    m_rig.reset();
}

void TestSimControl::commandsChangeTheLane_data()
{
    QTest::addColumn<QJsonObject>("command");
    // Each expected object is a partial snapshot; contains() checks only the members it lists.
    QTest::addColumn<QJsonObject>("expected"); // members of the snapshot afterwards

    const QJsonObject blank { { "uid", "04AA0000000001" } };
    // Each row sends one command and names the snapshot members it should change.
    QTest::newRow("jam") << QJsonObject { { "cmd", "jam" }, { "value", true } }
                         << QJsonObject { { "dispenser", QJsonObject { { "jammed", true } } } };
    QTest::newRow("active") << QJsonObject { { "cmd", "active" }, { "value", false } }
                            << QJsonObject { { "dispenser", QJsonObject { { "active", false } } } };
    QTest::newRow("door") << QJsonObject { { "cmd", "door" }, { "value", true } }
                          << QJsonObject { { "dispenser", QJsonObject { { "doorOpen", true } } } };
    QTest::newRow("box full") << QJsonObject { { "cmd", "boxFull" }, { "value", true } }
                              << QJsonObject { { "dispenser", QJsonObject { { "boxFull", true } } } };
    QTest::newRow("reader offline") << QJsonObject { { "cmd", "online" }, { "service", "rfid" }, { "value", false } }
                                    << QJsonObject { { "rfid", QJsonObject { { "online", false } } } };
    // A count of 0 empties the cartridge list, and the dispenser reports its cartridge as "empty".
    QTest::newRow("empty cartridge") << QJsonObject { { "cmd", "cartridge" }, { "count", 0 } }
                                     << QJsonObject { { "cartridge", QJsonArray() },
                                            { "dispenser", QJsonObject { { "cartridge", "empty" } } } };
    QTest::newRow("cartridge text") << QJsonObject { { "cmd", "cartridgeText" }, { "text", "Empty" } }
                                    << QJsonObject { { "dispenser", QJsonObject { { "cartridge", "Empty" } } } };
    // A lower-case state is accepted and shows as "Updating".
    QTest::newRow("reader updating") << QJsonObject { { "cmd", "readerState" }, { "state", "updating" } }
                                     << QJsonObject { { "rfid", QJsonObject { { "state", "Updating" } } } };
    QTest::newRow("reader error") << QJsonObject {
        { "cmd", "readerState" }, { "state", "Error" }, { "error", "Antenna" }
    } << QJsonObject { { "rfid", QJsonObject { { "state", "Error" }, { "error", "Antenna" } } } };
    QTest::newRow("found before reply") << QJsonObject { { "cmd", "foundBeforeReply" }, { "value", true } }
                                        << QJsonObject { { "rfid", QJsonObject { { "foundBeforeReply", true } } } };
    QTest::newRow("driver") << QJsonObject { { "cmd", "driver" }, { "policy", "after" }, { "ms", 250 } }
                            << QJsonObject { { "driver", QJsonObject { { "policy", "after" }, { "ms", 250 } } } };
    // Only moveMs is given; findDelayMs stays at 20 in the snapshot.
    QTest::newRow("timing") << QJsonObject { { "cmd", "timing" }, { "moveMs", 5 } }
                            << QJsonObject { { "timing", QJsonObject { { "moveMs", 5 }, { "findDelayMs", 20 } } } };
    // The card named only by its uid is placed at the reader, which then reports that uid.
    QTest::newRow("card at the reader") << QJsonObject { { "cmd", "addCard" }, { "card", blank },
        { "place", "reader" } } << QJsonObject { { "reader", "04AA0000000001" } };
}

void TestSimControl::commandsChangeTheLane()
{
    QFETCH(QJsonObject, command);
    QFETCH(QJsonObject, expected);

    QCOMPARE(execute(command), QString());
    QVERIFY2(
        SimTerminal::contains(m_cards->snapshot(), expected), QJsonDocument(m_cards->snapshot()).toJson().constData());
    // The lane's own consistency checks must still pass after each accepted command.
    QVERIFY(m_cards->lane().invariantViolations().isEmpty());
}

void TestSimControl::refusedCommands_data()
{
    QTest::addColumn<QJsonObject>("command");
    QTest::addColumn<QString>("error");

    // A missing cmd is reported with an empty name after the colon.
    QTest::newRow("no command") << QJsonObject() << "Unknown command: ";
    QTest::newRow("unknown command") << QJsonObject { { "cmd", "explode" } } << "Unknown command: explode";
    QTest::newRow("flag as text") << QJsonObject { { "cmd", "jam" }, { "value", "yes" } }
                                  << "\"value\" must be true or false";
    QTest::newRow("negative count") << QJsonObject { { "cmd", "cartridge" }, { "count", -1 } }
                                    << "\"count\" must be a whole number from 0";
    QTest::newRow("missing count") << QJsonObject { { "cmd", "cartridge" } }
                                   << "\"count\" must be a whole number from 0";
    QTest::newRow("unknown service") << QJsonObject { { "cmd", "online" }, { "service", "gps" }, { "value", false } }
                                     << "Unknown service: gps";
    QTest::newRow("unknown method") << QJsonObject { { "cmd", "failNext" }, { "service", "rfid" },
        { "method", "/open" }, { "text", "x" } }
                                    << "Unknown method: /open";
    QTest::newRow("jam a non-movement") << QJsonObject { { "cmd", "jamNext" }, { "method", "/collect" } }
                                        << "Not a card movement: /collect";
    QTest::newRow("unknown order") << QJsonObject { { "cmd", "statusOrder" }, { "method", "/issue" },
        { "order", "soon" } } << "Unknown status order: soon";
    QTest::newRow("unknown policy") << QJsonObject { { "cmd", "driver" }, { "policy", "sometimes" } }
                                    << "Unknown driver policy: sometimes";
    QTest::newRow("reader searching") << QJsonObject { { "cmd", "readerState" }, { "state", "Searching" } }
                                      << "The reader can be put only into Idle, Updating or Error";
    // At the start, no card is in the mouth and card acceptance is off. 04000000000001 sits in the
    // cartridge, not in the driver's hand.
    QTest::newRow("take from an empty mouth") << QJsonObject { { "cmd", "take" } } << "No card in the mouth";
    QTest::newRow("insert with acceptance off") << QJsonObject { { "cmd", "insert" } } << "Card acceptance disabled";
    QTest::newRow("insert a card in the cartridge")
        << QJsonObject { { "cmd", "insert" }, { "uid", "04000000000001" } } << "Card not in the driver's hand";
    QTest::newRow("card without uid") << QJsonObject { { "cmd", "addCard" }, { "card", QJsonObject() },
        { "place", "box" } } << "A card needs a \"uid\" text";
    QTest::newRow("unknown place") << QJsonObject { { "cmd", "addCard" }, { "card", QJsonObject { { "uid", "04AB" } } },
        { "place", "pocket" } } << "Unknown place: pocket";
    // The uid is one of the set-up cartridge cards, so it cannot be added again.
    QTest::newRow("known card added again") << QJsonObject { { "cmd", "addCard" },
        { "card", QJsonObject { { "uid", "04000000000001" } } }, { "place", "box" } }
                                            << "Card 04000000000001 cannot go into the box";
    QTest::newRow("faults of an unknown card")
        << QJsonObject { { "cmd", "cardFaults" }, { "uid", "04FF" } } << "Unknown card: 04FF";
    QTest::newRow("unknown fault") << QJsonObject { { "cmd", "cardFaults" }, { "uid", "04000000000001" },
        { "faults", QJsonArray { "wet" } } }
                                   << "Unknown card fault: wet";
}

void TestSimControl::refusedCommands()
{
    QFETCH(QJsonObject, command);
    QFETCH(QString, error);

    const QJsonObject before = m_cards->snapshot();
    // Each refusal is logged as a warning with this prefix. ignoreMessage both silences it and
    // fails the test if it never appears.
    QTest::ignoreMessage(QtWarningMsg, qPrintable("[Sim control] Refused: " + error));
    QCOMPARE(execute(command), error);
    // A refused command changes nothing.
    QCOMPARE(m_cards->snapshot(), before);
}

void TestSimControl::commandsAndResultsThroughTheBroker()
{
    // Broker path: commands go out on <base>/cmd, and each answer comes back on <base>/result with
    // cmd and ok.
    SimTerminal& watcher = *m_watcher;
    const QString results = m_base + "/result";
    QVERIFY(watcher.publish(m_base + "/cmd", R"({"cmd":"jam","value":true})"));
    QVERIFY(watcher.waitFor(results));
    QCOMPARE(watcher.documents(results).last(), QJsonObject({ { "cmd", "jam" }, { "ok", true } }));
    // The jam reaches the dispenser's published status as isJammed.
    QVERIFY(m_rig->terminal().waitForDocument(
        m_rig->base("dispenser") + "/status", { { "device", QJsonObject { { "isJammed", true } } } }));

    QTest::ignoreMessage(QtWarningMsg, "[Sim control] Refused: A command must be a JSON object");
    // "jam" on its own is not a JSON object. The answer's cmd is null because no command name
    // could be read.
    QVERIFY(watcher.publish(m_base + "/cmd", "jam"));
    // waitFor with a count waits for the second result document.
    QVERIFY(watcher.waitFor(results, 2));
    QCOMPARE(watcher.documents(results).last(),
        QJsonObject({ { "cmd", QJsonValue() }, { "ok", false }, { "error", "A command must be a JSON object" } }));

    // The driver's cards: accept, insert the one in the hand, and take it back after the eject.
    QCOMPARE(m_rig->terminal().call(m_rig->base("dispenser"), "/accept/enable").answer(),
        QJsonObject({ { "completed", true } }));
    // Clears the jam set above before the card is inserted.
    QVERIFY(watcher.publish(m_base + "/cmd", R"({"cmd":"jam","value":false})"));
    QVERIFY(watcher.publish(m_base + "/cmd", R"({"cmd":"insert"})"));
    QVERIFY(m_rig->terminal().waitFor(m_rig->base("dispenser") + "/card/inserted"));
    // Four results so far: jam on, the bad payload, jam off and insert.
    QVERIFY(watcher.waitFor(results, 4));
    QCOMPARE(watcher.documents(results).last(), QJsonObject({ { "cmd", "insert" }, { "ok", true } }));
    QCOMPARE(
        m_rig->terminal().call(m_rig->base("dispenser"), "/eject").answer(), QJsonObject({ { "completed", true } }));
    QVERIFY(m_rig->terminal().waitForDocument(
        m_rig->base("dispenser") + "/status", { { "device", QJsonObject { { "cardInMouth", true } } } }));
    QVERIFY(watcher.publish(m_base + "/cmd", R"({"cmd":"take"})"));
    QVERIFY(m_rig->terminal().waitFor(m_rig->base("dispenser") + "/card/removed"));
    // The taken card is back in the driver's hand, which again holds one card.
    QCOMPARE(m_cards->lane().count(SimLane::Hand), 1);
}

// A batch runs in order and stops at the first refusal. The answer lists every cmd and gives the
// index of the refused one.
void TestSimControl::batchThroughTheBroker()
{
    SimTerminal& watcher = *m_watcher;
    const QString results = m_base + "/result";
    // The door opens and a card lands at the reader; the jam is refused and the cartridge is never emptied.
    QTest::ignoreMessage(QtWarningMsg, "[Sim control] Refused: \"value\" must be true or false");
    // The addCard without a card makes a new one at the reader; the tests then expect uid
    // 04000000000004 there, after the three set-up cards.
    QVERIFY(watcher.publish(m_base + "/cmd",
        R"([{"cmd":"door","value":true},{"cmd":"addCard","place":"reader"},{"cmd":"jam","value":"yes"},
            {"cmd":"cartridge","count":0}])"));
    QVERIFY(watcher.waitFor(results));
    QCOMPARE(watcher.documents(results).last(),
        QJsonObject({ { "cmd", QJsonArray { "door", "addCard", "jam", "cartridge" } }, { "ok", false },
            { "error", "\"value\" must be true or false" }, { "index", 2 } }));
    QVERIFY(m_rig->terminal().waitForDocument(m_rig->base("dispenser") + "/status",
        { { "device", QJsonObject { { "isCartridgeDoorOpen", true }, { "cardInRfid", true } } } }));
    QVERIFY(watcher.waitForDocument(m_base + "/state",
        { { "cards",
            QJsonObject { { "reader", "04000000000004" }, { "dispenser", QJsonObject { { "jammed", false } } } } } }));
    // The cartridge command after the refusal never ran, so both cartridge cards remain.
    QCOMPARE(m_cards->lane().count(SimLane::Cartridge), 2);
}

// disconnect takes one service off the broker; reconnect brings it back.
void TestSimControl::connectionCommands()
{
    SimTerminal& terminal = m_rig->terminal();
    const QString status = m_rig->base("dispenser") + "/status";
    QCOMPARE(execute({ { "cmd", "disconnect" }, { "service", "dispenser" } }), QString());
    // The status shows service false, and the simulation's dispenser stops reporting ready.
    QVERIFY(terminal.waitForDocument(status, { { "service", false } }));
    QVERIFY(waitUntil([this] { return !m_cards->dispenser().isReady(); }));
    // Old status documents are dropped, so the next wait needs a fresh service-true document.
    terminal.clear();
    QCOMPARE(execute({ { "cmd", "reconnect" }, { "service", "dispenser" } }), QString());
    QVERIFY(terminal.waitForDocument(status, { { "service", true } }));
    // After reconnecting, the dispenser answers calls again.
    QCOMPARE(terminal.call(m_rig->base("dispenser"), "/issue").answer(), QJsonObject({ { "completed", true } }));
}

// Four faults are queued before any call is made, then each call below shows one of them.
void TestSimControl::faultCommandsReachTheServices()
{
    SimTerminal& terminal = m_rig->terminal();
    QCOMPARE(execute({ { "cmd", "failNext" }, { "service", "dispenser" }, { "method", "/issue" }, { "code", 4 },
                 { "text", "Cartridge empty" } }),
        QString());
    // The method is named without its leading slash and still applies to the /enable call below.
    QCOMPARE(execute({ { "cmd", "malformedReplyNext" }, { "service", "rfid" }, { "method", "enable" },
                 { "payload", "[1]" } }),
        QString());
    QCOMPARE(
        execute({ { "cmd", "statusOrder" }, { "method", "/issue" }, { "order", "after" }, { "ms", 0 } }), QString());
    QCOMPARE(
        execute({ { "cmd", "cardFaults" }, { "uid", "04000000000001" }, { "faults", QJsonArray { "unreadable" } } }),
        QString());

    QCOMPARE(terminal.call(m_rig->base("dispenser"), "/issue").answer(),
        QJsonObject({ { "completed", false },
            { "error", QJsonObject { { "code", 4 }, { "description", "Cartridge empty" } } } }));
    // A malformed payload makes the call fail with "Invalid response" instead of returning an
    // answer.
    QCOMPARE(terminal.call(m_rig->base("rfid"), "/enable", { { "autoread", false } }).failure(),
        QStringLiteral("Invalid response"));
    // failNext affects one call only, so this second /issue completes and puts 04000000000001 at
    // the reader.
    QCOMPARE(terminal.call(m_rig->base("dispenser"), "/issue").answer(), QJsonObject({ { "completed", true } }));
    // The card at the reader is 04000000000001, made unreadable above, so the read reports "Read
    // failed".
    QCOMPARE(terminal.call(m_rig->base("rfid"), "/card/read", { { "template", "auto" } }).answer().value("error"),
        QJsonValue(QJsonObject { { "what", "Read failed" } }));
    QCOMPARE(m_cards->lane().card("04000000000001").faults, SimCard::Faults(SimCard::Unreadable));
}

// A watcher that subscribes after start-up still gets the retained state. It shows both cartridge
// cards, one in the hand, nobody at the reader, and three cards in all, each in the cartridge or
// the hand.
void TestSimControl::snapshotIsRetainedAndFollowsChanges()
{
    const QString state = m_base + "/state";
    SimTerminal late(m_broker, { m_base }, "late-watcher");
    QVERIFY(late.waitFor(state));
    const QJsonObject first = late.documents(state).last().value("cards").toObject();
    QCOMPARE(first.value("cartridge").toArray(), QJsonArray({ "04000000000001", "04000000000002" }));
    QCOMPARE(first.value("hand").toArray().size(), 1);
    QCOMPARE(first.value("reader"), QJsonValue());
    QCOMPARE(first.value("cards").toArray().size(), 3);
    for (const QJsonValue& card : first.value("cards").toArray()) {
        const QString place = card.toObject().value("place").toString();
        QVERIFY2(place == "cartridge" || place == "hand", qPrintable(place));
    }

    QCOMPARE(
        m_rig->terminal().call(m_rig->base("dispenser"), "/issue").answer(), QJsonObject({ { "completed", true } }));
    // Issuing moves the first cartridge card, 04000000000001, to the reader and leaves
    // 04000000000002 in the cartridge.
    QVERIFY(late.waitForDocument(state, { { "cards", QJsonObject { { "reader", "04000000000001" } } } }));
    QCOMPARE(late.documents(state).last().value("cards").toObject().value("cartridge").toArray(),
        QJsonArray({ "04000000000002" }));
}

void TestSimControl::systemCommands_data()
{
    QTest::addColumn<QJsonObject>("command");
    // The rows with an empty expected object only check that the command is accepted.
    QTest::addColumn<QJsonObject>("expected"); // members of the snapshot afterwards

    QTest::newRow("network offline") << QJsonObject { { "cmd", "online" }, { "service", "network" },
        { "value", false } } << QJsonObject { { "network", QJsonObject { { "online", false } } } };
    QTest::newRow("inspector offline") << QJsonObject { { "cmd", "online" }, { "service", "inspector" },
        { "value", false } } << QJsonObject { { "inspector", QJsonObject { { "online", false } } } };
    QTest::newRow("update manager stopped")
        << QJsonObject { { "cmd", "updateManager" }, { "value", false } }
        << QJsonObject { { "update", QJsonObject { { "managerRunning", false }, { "current", "1.0.0" } } } };
    // Giving only pending leaves current at 1.0.0.
    QTest::newRow("a version pending") << QJsonObject {
        { "cmd", "versions" }, { "pending", "1.1.0" }
    } << QJsonObject { { "update", QJsonObject { { "current", "1.0.0" }, { "pending", "1.1.0" } } } };
    QTest::newRow("both versions") << QJsonObject { { "cmd", "versions" }, { "current", "0.9.0" },
        { "pending", "" } } << QJsonObject { { "update", QJsonObject { { "current", "0.9.0" }, { "pending", "" } } } };
    QTest::newRow("download fails") << QJsonObject { { "cmd", "downloadFailsNext" } } << QJsonObject();
    QTest::newRow("download fails at once") << QJsonObject { { "cmd", "downloadFailsNext" }, { "percent", 0 },
        { "text", "No route to host" } } << QJsonObject();
    QTest::newRow("install fails") << QJsonObject { { "cmd", "installFailsNext" }, { "code", 104 }, { "percent", 100 } }
                                   << QJsonObject();
    QTest::newRow("status request lost") << QJsonObject { { "cmd", "noReplyNext" }, { "service", "update" },
        { "method", "/status/get" } } << QJsonObject();
    // As with the rfid method earlier, this method is named without its leading slash.
    QTest::newRow("malformed Ethernet state") << QJsonObject { { "cmd", "malformedReplyNext" },
        { "service", "network" }, { "method", "ethernet/state/get" }, { "payload", "{" } }
                                              << QJsonObject();
    QTest::newRow("power request refused") << QJsonObject { { "cmd", "failNext" }, { "service", "inspector" },
        { "method", "/power/reboot" }, { "code", 1 }, { "text", "Not now" } }
                                           << QJsonObject();
}

void TestSimControl::systemCommands()
{
    QFETCH(QJsonObject, command);
    QFETCH(QJsonObject, expected);

    QCOMPARE(execute(command), QString());
    QVERIFY2(SimTerminal::contains(m_control->snapshot(), expected),
        QJsonDocument(m_control->snapshot()).toJson().constData());
}

void TestSimControl::refusedSystemCommands_data()
{
    QTest::addColumn<QJsonObject>("command");
    QTest::addColumn<QString>("error");

    // This rig runs no card devices, so a card command is refused as a whole, and rfid is not a
    // known service.
    QTest::newRow("card command") << QJsonObject { { "cmd", "jam" }, { "value", true } }
                                  << "The card devices are not simulated";
    QTest::newRow("card service") << QJsonObject { { "cmd", "online" }, { "service", "rfid" }, { "value", false } }
                                  << "Unknown service: rfid";
    QTest::newRow("service not run") << QJsonObject { { "cmd", "online" }, { "service", "gps" }, { "value", false } }
                                     << "Unknown service: gps";
    QTest::newRow("unknown method") << QJsonObject { { "cmd", "noReplyNext" }, { "service", "network" },
        { "method", "/wifi/scan" } } << "Unknown method: /wifi/scan";
    // Install failures accept codes 102, 103 or 104 only, and a missing code fails the generic
    // number check first.
    QTest::newRow("install code") << QJsonObject { { "cmd", "installFailsNext" }, { "code", 204 } }
                                  << "An installation fails with code 102, 103 or 104 at 0 to 100 percent";
    QTest::newRow("install without code")
        << QJsonObject { { "cmd", "installFailsNext" } } << "\"code\" must be a whole number from 0";
    QTest::newRow("download percent") << QJsonObject { { "cmd", "downloadFailsNext" }, { "percent", 101 } }
                                      << "A download fails at 0 to 100 percent";
    QTest::newRow("download text") << QJsonObject { { "cmd", "downloadFailsNext" }, { "text", 5 } }
                                   << "\"text\" must be a text";
    QTest::newRow("manager as text") << QJsonObject { { "cmd", "updateManager" }, { "value", "off" } }
                                     << "\"value\" must be true or false";
    QTest::newRow("versions without the pending one")
        << QJsonObject { { "cmd", "versions" }, { "current", "1.0.0" } } << "\"pending\" must be a text";
    QTest::newRow("version not text") << QJsonObject { { "cmd", "versions" }, { "current", 2 }, { "pending", "" } }
                                      << "\"current\" must be a text";
}

void TestSimControl::refusedSystemCommands()
{
    QFETCH(QJsonObject, command);
    QFETCH(QString, error);

    const QJsonObject before = m_control->snapshot();
    QTest::ignoreMessage(QtWarningMsg, qPrintable("[Sim control] Refused: " + error));
    QCOMPARE(execute(command), error);
    QCOMPARE(m_control->snapshot(), before);

    // Without the update service, its commands are refused as such.
    TerminalRig withoutUpdate(m_broker, { "network", "inspector" });
    QVERIFY(withoutUpdate.buildSim());
    SimControl control(withoutUpdate.sim(), m_base + "/2");
    QTest::ignoreMessage(QtWarningMsg, "[Sim control] Refused: The update service is not simulated");
    QCOMPARE(control.execute({ { "cmd", "updateManager" }, { "value", false } }),
        QStringLiteral("The update service is not simulated"));
}

// Failures injected through the broker for the update, network and inspector services, and a gps
// service taken offline.
void TestSimControl::systemFaultsThroughTheBroker()
{
    SimTerminal& watcher = *m_watcher;
    SimTerminal& terminal = m_rig->terminal();
    const QString results = m_base + "/result";
    const QString progress = m_rig->base("update") + "/progress";
    // Builds an update trigger body for the given version, with an empty md5 and at set to 0.
    auto trigger = [](const QString& version) {
        return QJsonDocument(
            QJsonObject { { "at", 0 }, { "md5", "" }, { "uri", "https://updates.example/lane.tar" }, { "v", version } })
            .toJson();
    };

    // The next installation fails with the code given; the download before it succeeds.
    QVERIFY(
        watcher.publish(m_base + "/cmd", R"({"cmd":"installFailsNext","code":103,"percent":25,"text":"Disk full"})"));
    // Results arrive in order; this is the first.
    QVERIFY(watcher.waitFor(results));
    QCOMPARE(watcher.documents(results).last(), QJsonObject({ { "cmd", "installFailsNext" }, { "ok", true } }));
    QVERIFY(terminal.send(m_rig->base("update") + "/trigger", trigger("1.2.0")));
    QVERIFY(terminal.waitForDocument(progress, { { "description", "Downloaded 1.2.0" } }));
    QVERIFY(terminal.send(m_rig->base("update") + "/install", QByteArray()));
    // The failing install reports code 103 as its progress value, with the given text and percent.
    QVERIFY(terminal.waitForDocument(progress, { { "progress", 103 } }));
    QCOMPARE(terminal.documents(progress).last(),
        QJsonObject({ { "description", "Disk full" }, { "percent", 25 }, { "progress", 103 } }));
    QCOMPARE(
        terminal.documents(m_rig->base("update") + "/status").last().value("state"), QJsonValue("Installation failed"));
    // The next download fails halfway by default.
    QVERIFY(watcher.publish(m_base + "/cmd", R"({"cmd":"downloadFailsNext"})"));
    QVERIFY(watcher.waitFor(results, 2));
    QVERIFY(terminal.send(m_rig->base("update") + "/trigger", trigger("1.3.0")));
    // With no arguments, a download failure reports progress 101 at 50 percent with the text
    // "Download failed".
    QVERIFY(terminal.waitForDocument(progress, { { "progress", 101 } }));
    QCOMPARE(terminal.documents(progress).last(),
        QJsonObject({ { "description", "Download failed" }, { "percent", 50 }, { "progress", 101 } }));

    // A malformed answer to the Ethernet client's request, and a malformed document fed to the inspector's client.
    QVERIFY(watcher.publish(m_base + "/cmd",
        R"({"cmd":"malformedReplyNext","service":"network","method":"/ethernet/state/get","payload":"{\"ipv4\":"})"));
    QVERIFY(watcher.publish(m_base + "/cmd",
        QString(R"({"cmd":"publish","topic":"%1/audio","payload":"[1,"})").arg(m_rig->base("inspector")).toUtf8()));
    // Four results so far: installFailsNext, downloadFailsNext, malformedReplyNext and publish.
    QVERIFY(watcher.waitFor(results, 4));
    // The queued malformed payload comes back as the reply to the next Ethernet state request.
    QVERIFY(terminal.send(m_rig->base("network") + "/ethernet/state/get", "{}"));
    QVERIFY(waitUntil(
        [&] { return terminal.payloads(m_rig->base("network") + "/ethernet/state").contains("{\"ipv4\":"); }));
    // The publish command sends the raw payload on the inspector's topic unchanged, even though it
    // is not valid JSON.
    QVERIFY(waitUntil([&] { return terminal.payloads(m_rig->base("inspector") + "/audio").contains("[1,"); }));
    // The raw document counts as the inspector's own publication.
    QCOMPARE(m_rig->peer<SimInspector>().published("/audio").last(), QByteArray("[1,"));

    // Offline, as the control channel's snapshot shows.
    QVERIFY(watcher.publish(m_base + "/cmd", R"({"cmd":"online","service":"gps","value":false})"));
    // Taking gps offline shows both in its own status and in the control's retained state.
    QVERIFY(terminal.waitForDocument(m_rig->base("gps") + "/status", { { "service", false } }));
    QVERIFY(watcher.waitForDocument(m_base + "/state", { { "gps", QJsonObject { { "online", false } } } }));
}

void TestSimControl::snapshotOfBothSimulations()
{
    const QJsonObject snapshot = m_control->snapshot();
    // One member per simulated group, in QJsonObject's sorted key order. The cards member is the
    // card simulation's own snapshot.
    QCOMPARE(snapshot.keys(), QStringList({ "cards", "gps", "inspector", "network", "update" }));
    QCOMPARE(snapshot.value("cards").toObject(), m_cards->snapshot());
    QCOMPARE(execute({ { "cmd", "online" }, { "service", "update" }, { "value", false } }), QString());
    // The online command reaches system services and card devices alike, depending on the service
    // named.
    QCOMPARE(execute({ { "cmd", "online" }, { "service", "dispenser" }, { "value", false } }), QString());
    QVERIFY(SimTerminal::contains(m_control->snapshot(),
        { { "update", QJsonObject { { "online", false } } },
            { "cards", QJsonObject { { "dispenser", QJsonObject { { "online", false } } } } } }));
}

// Each row is a command sent while two simulators share one control base; exactly one answer must
// come back.
void TestSimControl::sharedControlBase_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QJsonObject>("result"); // the one answer

    QTest::newRow("a command of a peer that runs here")
        << QByteArray(R"({"cmd":"jam","value":true})") << QJsonObject { { "cmd", "jam" }, { "ok", true } };
    QTest::newRow("refused by the simulator that runs the peer")
        << QByteArray(R"({"cmd":"jam","value":"yes"})")
        << QJsonObject { { "cmd", "jam" }, { "ok", false }, { "error", "\"value\" must be true or false" } };
    // Commands the card simulator does not run, such as updateManager, are answered by the other
    // simulator.
    QTest::newRow("a command of the other simulator's peer") << QByteArray(
        R"({"cmd":"updateManager","value":false})") << QJsonObject { { "cmd", "updateManager" }, { "ok", true } };
    QTest::newRow("an endpoint of the other simulator")
        << QByteArray(R"({"cmd":"online","service":"update","value":false})")
        << QJsonObject { { "cmd", "online" }, { "ok", true } };
    QTest::newRow("a batch for the other simulator")
        << QByteArray(R"([{"cmd":"updateManager","value":false},{"cmd":"online","service":"update","value":false}])")
        << QJsonObject { { "cmd", QJsonArray { "updateManager", "online" } }, { "ok", true } };
    // Whoever sent it is not left waiting.
    QTest::newRow("a peer that no simulator runs")
        << QByteArray(R"({"cmd":"boom","position":"open"})")
        << QJsonObject { { "cmd", "boom" }, { "ok", false }, { "error", "The barrier controller is not simulated" } };
    // gps runs in neither simulator, yet one of them answers with the refusal.
    QTest::newRow("an endpoint that no simulator runs")
        << QByteArray(R"({"cmd":"online","service":"gps","value":false})")
        << QJsonObject { { "cmd", "online" }, { "ok", false }, { "error", "Unknown service: gps" } };
}

void TestSimControl::sharedControlBase()
{
    QFETCH(QByteArray, command);
    QFETCH(QJsonObject, result);

    // A second simulator at the desk, running the update service, on the same control channel as the card devices'.
    LaneSim other;
    LaneSim::Settings settings;
    settings.services = QStringList { "update" };
    settings.values.insert("update-base", m_rig->base("update"));
    settings.clientIdPrefix = m_rig->settings().clientIdPrefix + "-other";
    QCOMPARE(other.build(settings), QString());
    other.start(m_broker.host(), m_broker.port());
    QVERIFY(waitUntil([&] { return other.isReady(); }));
    SimControl otherControl(other, m_base, settings.clientIdPrefix + "-control");
    otherControl.start(m_broker.host(), m_broker.port());
    // Each says what it runs once its subscriptions are in force: by then each has what the other said.
    SimTerminal& watcher = *m_watcher;
    // Each control announces itself under /peers/<its client id>. Seeing both means each has the
    // other's announcement.
    QVERIFY(watcher.waitFor(m_base + "/peers/" + m_rig->settings().clientIdPrefix + "-control"));
    QVERIFY(watcher.waitFor(m_base + "/peers/" + settings.clientIdPrefix + "-control"));

    const QString results = m_base + "/result";
    // Earlier results are dropped, so only this row's answers are counted.
    watcher.clear();
    // The warning is expected only when the row's answer is a refusal.
    if (!result.value("ok").toBool())
        QTest::ignoreMessage(QtWarningMsg, qPrintable("[Sim control] Refused: " + result.value("error").toString()));
    QVERIFY(watcher.publish(m_base + "/cmd", command));
    // A fence through each simulator: a command that it alone runs, answered after whatever it answered before.
    QVERIFY(watcher.publish(m_base + "/cmd", R"({"cmd":"clearFaults","service":"rfid"})"));
    QVERIFY(watcher.publish(m_base + "/cmd", R"({"cmd":"clearFaults","service":"update"})"));
    const QJsonObject fenced { { "cmd", "clearFaults" }, { "ok", true } };
    QVERIFY(waitUntil([&] { return watcher.documents(results).count(fenced) == 2; }));

    QList<QJsonObject> answers = watcher.documents(results);
    // With the two fence answers removed, exactly the expected single answer must remain.
    answers.removeAll(fenced);
    QCOMPARE(answers, QList<QJsonObject> { result });
}

// The test class is declared in this source with Q_OBJECT, so its moc output is included here.
QTEST_GUILESS_MAIN(TestSimControl)
#include "tst_simcontrol.moc"

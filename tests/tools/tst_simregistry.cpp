/*
 * Tests the simulator's peer registry through a small counting peer built for these tests.
 * probeRegistry() registers that peer next to the update and card-devices peers. LaneSim builds
 * only the chosen peers from their options, then runs JSON command messages, single or batched,
 * against them. The tests read back the counter, the faults queued on an endpoint and the
 * snapshot. The card-lane cases send each set-up as commands to a card-devices peer and match its
 * snapshot with holds(), which accepts extra members.
 */
#include "tools/CardDevicesSim.h"
#include "tools/LaneSim.h"
#include "tools/SimRegistry.h"
#include "tools/SimUpdate.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

// An endpoint of no transport, as the HTTP and Modbus peers will be: it keeps the faults the commands queue for the
// test to take.
class ProbeEndpoint : public SimEndpoint
{
public:
    // The name is also the service name that fault commands give in "service"; the commands below
    // address this endpoint as "probe".
    QString name() const override { return QStringLiteral("probe"); }
    // Only these exact strings are accepted as "method". A command naming "/read" is refused with
    // "Unknown method: /read".
    QStringList methods() const override { return { QStringLiteral("GET /read"), QStringLiteral("POST /write") }; }
    bool isOnline() const override { return m_online; }
    void setOnline(bool online) override { m_online = online; }
    // Exposes the protected takeFault so the test can pop the faults the commands queued, one per
    // call, oldest first.
    std::optional<SimFault> take(const QString& method) { return takeFault(method); }

private:
    // Starts online, so the snapshot shows "online": true until an "online" command with value
    // false turns it off.
    bool m_online = true;
};

// The smallest peer: a counter, one endpoint, nothing to connect.
class ProbePeer : public SimPeer
{
    Q_OBJECT

public:
    explicit ProbePeer(int count)
        : SimPeer(QStringLiteral("probe"), nullptr)
        , m_count(count)
    {
    }

    // There is nothing to start or stop, so the peer is ready as soon as it is built.
    void start(const QString&, quint16) override { }
    void stop() override { }
    bool isReady() const override { return true; }
    // snapshotHoldsRunningPeersOnly compares this object whole, so adding a member here changes
    // that expectation.
    QJsonObject snapshot() const override { return { { "count", m_count }, { "online", m_endpoint.isOnline() } }; }
    // The single endpoint is what commands carrying "service":"probe" resolve to.
    QList<SimEndpoint*> endpoints() override { return { &m_endpoint }; }

    int count() const { return m_count; }
    // Both command rows and the batch rows assert the final counter, so each call here is counted
    // in the expected "count" column.
    void add(int by)
    {
        m_count += by;
        // Signals the change after the counter is updated, so a listener reading count() sees the
        // new value.
        emit changed();
    }
    ProbeEndpoint& endpoint() { return m_endpoint; }

private:
    int m_count = 0;
    ProbeEndpoint m_endpoint;
};

// How a peer's author registers it.
SimPeerType probeType()
{
    // The factory runs only for peers that are chosen. That is why an unparseable probe-start is
    // ignored when "probe" is not in the services.
    return SimPeerType("probe", "a counter for the registry's tests",
        [](SimSettings& settings) -> std::unique_ptr<SimPeer> {
            // The "option refused" row shows that -1 fails here with "--probe-start needs a whole
            // number from 0", and nothing at all is built.
            const int start = settings.number("probe-start", 0, 0);
            return std::make_unique<ProbePeer>(start);
        })
        .option("probe-start", "What the counter starts from (default 0).", "count")
        .command<ProbePeer>("count", "{by}", "Adds to the counter.",
            [](ProbePeer& probe, SimArgs& args) {
                // Reads "by" from the command. A string such as "two" sets the refusal "\"by\"
                // must be a whole number from 0".
                const int by = args.number("by", 0, true);
                // When reading "by" failed, the counter stays as it was; the "member of the wrong
                // type" row expects 0.
                if (args.ok())
                    probe.add(by);
                // An empty string means the command itself raised no refusal.
                return QString();
            })
        .command<ProbePeer>(
            "refuse", {}, "Always refused.", [](ProbePeer&, SimArgs&) { return QStringLiteral("Probe says no"); });
}

using Values = QMap<QString, QString>;

// Every member of expected is in actual; arrays match element by element, objects in them by their members.
bool holds(const QJsonValue& actual, const QJsonValue& expected)
{
    // Each member of the expected object must hold in the actual one. A missing key yields an
    // undefined value, which fails the comparison.
    if (expected.isObject()) {
        const QJsonObject object = expected.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!actual.isObject() || !holds(actual.toObject().value(it.key()), it.value()))
                return false;
        }
        // An empty expected object holds for any actual object, so {} in an array only stands for
        // "some element here".
        return actual.isObject();
    }
    // Arrays must have exactly the same size. For example, expecting [{}, {}, {"faults": [...]}]
    // requires exactly three cards, and the elements are compared in order.
    if (expected.isArray()) {
        const QJsonArray want = expected.toArray();
        const QJsonArray have = actual.toArray();
        if (!actual.isArray() || have.size() != want.size())
            return false;
        for (int i = 0; i < want.size(); ++i) {
            if (!holds(have.at(i), want.at(i)))
                return false;
        }
        return true;
    }
    // Scalars and null must be equal.
    return actual == expected;
}

// Returns -1 for "no fault" so that QCOMPARE can report the missing fault next to a real kind.
int kindOf(const std::optional<SimFault>& fault)
{
    return fault ? int(fault->kind) : -1;
}

const SimRegistry& probeRegistry()
{
    // Built once and shared by every test. Its order (probe, update, cards) is the order that
    // refusals list the peers in and the order that peers are built in.
    static const SimRegistry registry({ probeType(), SimUpdate::type(), CardDevicesSim::type() });
    return registry;
}

} // namespace

// The registry of simulated peers as a peer's author and a test see it: peer types with their options, factory and
// commands; LaneSim building the chosen ones; the one command parser with its batches and refusals; the snapshot
// of the running peers; the card-lane set-ups of the tests as commands.
class TestSimRegistry : public QObject
{
    Q_OBJECT

private slots:
    void builtinRegistryIsSound();
    void build_data();
    void build();
    void commands_data();
    void commands();
    void endpointFaultsOfAnyTransport();
    void snapshotHoldsRunningPeersOnly();
    void cardLaneSetUps_data();
    void cardLaneSetUps();
};

// Checks the built-in registry's peer list, in order, and that it reports no problems. The peer
// list is compared exactly, so adding a peer means updating this list.
void TestSimRegistry::builtinRegistryIsSound()
{
    const SimRegistry& builtin = SimRegistry::builtin();
    QCOMPARE(builtin.names(),
        QStringList(
            { "cards", "network", "inspector", "update", "gps", "barrier", "cameras", "card-bo", "esb", "weighing" }));
    QCOMPARE(builtin.problems(), QStringList());
    // A peer registered twice, an option and a command of two peers: found before anyone runs them.
    const SimRegistry doubled({ probeType(), probeType() });
    // Registering the probe type twice reports the peer, its one option and each of its two
    // commands once, in that order, when the registry is constructed.
    QCOMPARE(doubled.problems(),
        QStringList({ "Peer probe registered twice", "Option probe-start registered twice",
            "Command count registered twice", "Command refuse registered twice" }));
}

void TestSimRegistry::build_data()
{
    QTest::addColumn<QStringList>("services");
    QTest::addColumn<Values>("values");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QStringList>("running");

    // Services are asked for as update then probe, but they run as probe then update: peers are
    // built in registry order, not request order.
    QTest::newRow("chosen") << QStringList { "update", "probe" } << Values {} << ""
                            << QStringList { "probe", "update" };
    QTest::newRow("option read") << QStringList { "probe" } << Values { { "probe-start", "5" } } << ""
                                 << QStringList { "probe" };
    // One bad option refuses the whole build, so the valid "update" peer does not run either.
    QTest::newRow("option refused") << QStringList { "probe", "update" } << Values { { "probe-start", "-1" } }
                                    << "--probe-start needs a whole number from 0" << QStringList {};
    // "many" would be refused if it were read; it passes because the probe is not chosen.
    QTest::newRow("option of a peer not run is not read")
        << QStringList { "update" } << Values { { "probe-start", "many" } } << "" << QStringList { "update" };
    // The refusal lists every registered peer, in registry order, followed by the offending name.
    QTest::newRow("unknown peer") << QStringList { "probe", "wifi" } << Values {}
                                  << "--services takes probe, update or cards, not wifi" << QStringList {};
    // An empty service list is refused rather than building an idle sim.
    QTest::newRow("none") << QStringList {} << Values {} << "--services needs at least one of probe, update and cards"
                          << QStringList {};
}

// Builds a sim for each row and checks the refusal text, the names of the running peers and, when
// given, the probe's starting count.
void TestSimRegistry::build()
{
    QFETCH(QStringList, services);
    QFETCH(Values, values);
    QFETCH(QString, refusal);
    QFETCH(QStringList, running);

    LaneSim sim(probeRegistry());
    LaneSim::Settings settings;
    settings.services = services;
    settings.values = values;
    // An empty string means the build succeeded.
    QCOMPARE(sim.build(settings), refusal);
    QStringList names;
    for (SimPeer* peer : sim.peers())
        names.append(peer->name());
    QCOMPARE(names, running);
    // The count is checked only when the probe was built with a probe-start value. For the "option
    // read" row, "5" gives count() == 5.
    if (values.contains("probe-start") && refusal.isEmpty() && sim.peer<ProbePeer>())
        QCOMPARE(sim.peer<ProbePeer>()->count(), values.value("probe-start").toInt());
}

// Each row sends one message to a sim running probe and update, then checks the reply object and
// the probe's counter, which starts from 0.
void TestSimRegistry::commands_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QJsonObject>("result");
    QTest::addColumn<int>("count"); // the probe's counter afterwards, from 0

    // A success reply echoes the command name and "ok": true, with no "error" member.
    QTest::newRow("command") << QByteArray(R"({"cmd":"count","by":2})")
                             << QJsonObject { { "cmd", "count" }, { "ok", true } } << 2;
    QTest::newRow("unknown command") << QByteArray(R"({"cmd":"explode"})")
                                     << QJsonObject { { "cmd", "explode" }, { "ok", false },
                                            { "error", "Unknown command: explode" } }
                                     << 0;
    // "jam" is a card-devices command. With that peer not built, it is refused with a message that
    // names the missing peer rather than "Unknown command".
    QTest::newRow("command of a peer not running")
        << QByteArray(R"({"cmd":"jam","value":true})")
        << QJsonObject { { "cmd", "jam" }, { "ok", false }, { "error", "The card devices are not simulated" } } << 0;
    // "rfid" is an endpoint of the card-devices peer, so it is unknown here.
    QTest::newRow("endpoint of a peer not running")
        << QByteArray(R"({"cmd":"online","service":"rfid","value":false})")
        << QJsonObject { { "cmd", "online" }, { "ok", false }, { "error", "Unknown service: rfid" } } << 0;
    QTest::newRow("member of the wrong type")
        << QByteArray(R"({"cmd":"count","by":"two"})")
        << QJsonObject { { "cmd", "count" }, { "ok", false }, { "error", "\"by\" must be a whole number from 0" } }
        << 0;
    // Input that is not a JSON object has no command name, so "cmd" is null.
    QTest::newRow("not JSON") << QByteArray("count")
                              << QJsonObject { { "cmd", QJsonValue() }, { "ok", false },
                                     { "error", "A command must be a JSON object" } }
                              << 0;
    // A batch answers with the array of command names. Here 2 + 3 gives 5.
    QTest::newRow("batch") << QByteArray(R"([{"cmd":"count","by":2},{"cmd":"count","by":3}])")
                           << QJsonObject { { "cmd", QJsonArray { "count", "count" } }, { "ok", true } } << 5;
    // An empty batch succeeds, with an empty name array.
    QTest::newRow("empty batch") << QByteArray("[]") << QJsonObject { { "cmd", QJsonArray() }, { "ok", true } } << 0;
    // A batch stops at the first refusal and reports its index. The first count has already run
    // (counter 2); the third never runs.
    QTest::newRow("refused in the middle of a batch")
        << QByteArray(R"([{"cmd":"count","by":2},{"cmd":"refuse"},{"cmd":"count","by":3}])")
        << QJsonObject { { "cmd", QJsonArray { "count", "refuse", "count" } }, { "ok", false },
               { "error", "Probe says no" }, { "index", 1 } }
        << 2;
    // The first two counts run (2 + 1 = 3). "jam" fails at index 2, so the final count, which has
    // no "by", is never reached.
    QTest::newRow("unknown in the middle of a batch")
        << QByteArray(R"([{"cmd":"count","by":2},{"cmd":"count","by":1},{"cmd":"jam","value":true},{"cmd":"count"}])")
        << QJsonObject { { "cmd", QJsonArray { "count", "count", "jam", "count" } }, { "ok", false },
               { "error", "The card devices are not simulated" }, { "index", 2 } }
        << 3;
    // A non-object element is found before anything runs, so the earlier count is not applied and
    // the counter stays 0. Its name in "cmd" is null.
    QTest::newRow("malformed batch") << QByteArray(R"([{"cmd":"count","by":2},7,{"cmd":"count","by":3}])")
                                     << QJsonObject { { "cmd", QJsonArray { "count", QJsonValue(), "count" } },
                                            { "ok", false },
                                            { "error", "Command 1 of the batch is not a JSON object: nothing done" },
                                            { "index", 1 } }
                                     << 0;
}

// Builds probe and update, sends the row's message and compares the whole reply and the counter.
void TestSimRegistry::commands()
{
    QFETCH(QByteArray, message);
    QFETCH(QJsonObject, result);
    QFETCH(int, count);

    LaneSim sim(probeRegistry());
    LaneSim::Settings settings;
    settings.services = QStringList { "probe", "update" };
    QCOMPARE(sim.build(settings), QString());
    // Each refusal is expected to log "[Sim control] Refused: " followed by the error. Declaring
    // it keeps the warning from counting as unexpected output, and QTest fails the test if it is
    // never logged.
    if (!result.value("ok").toBool())
        QTest::ignoreMessage(QtWarningMsg, qPrintable("[Sim control] Refused: " + result.value("error").toString()));
    QCOMPARE(sim.run(message), result);
    QCOMPARE(sim.peer<ProbePeer>()->count(), count);
}

// Queues each kind of endpoint fault by command, then pops them from the endpoint to check kind,
// data and order.
void TestSimRegistry::endpointFaultsOfAnyTransport()
{
    LaneSim sim(probeRegistry());
    // Adds the peer directly, without build(); commands still reach it.
    ProbePeer* probe = sim.add(std::make_unique<ProbePeer>(0));
    // The batch queues two faults on GET /read and three on POST /write, then turns the endpoint
    // offline.
    const QJsonObject ok = sim.run(QByteArray(R"([
        {"cmd":"failNext","service":"probe","method":"GET /read","code":503,"text":"Busy"},
        {"cmd":"noReplyNext","service":"probe","method":"GET /read"},
        {"cmd":"delayReplyNext","service":"probe","method":"POST /write","ms":400},
        {"cmd":"malformedReplyNext","service":"probe","method":"POST /write","payload":"<html>"},
        {"cmd":"emptyReplyNext","service":"probe","method":"POST /write"},
        {"cmd":"online","service":"probe","value":false}])"));
    QCOMPARE(ok.value("ok"), QJsonValue(true));

    ProbeEndpoint& endpoint = probe->endpoint();
    QVERIFY(!endpoint.isOnline());
    // Faults come out per method in the order they were queued: first the 503 "Busy" error, then
    // the missing reply, then nothing.
    const std::optional<SimFault> refused = endpoint.take("GET /read");
    QVERIFY(refused && refused->kind == SimFault::ErrorReply && refused->code == 503 && refused->text == "Busy");
    QCOMPARE(kindOf(endpoint.take("GET /read")), int(SimFault::NoReply));
    // The queue for GET /read is now empty.
    QVERIFY(!endpoint.take("GET /read"));
    const std::optional<SimFault> late = endpoint.take("POST /write");
    QVERIFY(late && late->kind == SimFault::LateReply && late->delayMs == 400);
    const std::optional<SimFault> malformed = endpoint.take("POST /write");
    QVERIFY(malformed && malformed->kind == SimFault::MalformedReply && malformed->payload == "<html>");
    QCOMPARE(kindOf(endpoint.take("POST /write")), int(SimFault::EmptyReply));

    // A method the endpoint does not know, and the queue cleared.
    QTest::ignoreMessage(QtWarningMsg, "[Sim control] Refused: Unknown method: /read");
    // The method must match one of the endpoint's method strings exactly.
    QCOMPARE(sim.execute({ { "cmd", "noReplyNext" }, { "service", "probe" }, { "method", "/read" } }),
        QStringLiteral("Unknown method: /read"));
    // Queues a fault through the endpoint itself, so that clearFaults has something to clear.
    QVERIFY(endpoint.noReplyNext("GET /read"));
    // "clearFaults" takes no service and empties every queue; pendingFaults() is checked empty
    // afterwards.
    QCOMPARE(sim.execute({ { "cmd", "clearFaults" } }), QString());
    QVERIFY(endpoint.pendingFaults().isEmpty());
    // The broker's raw publications need a broker service.
    QTest::ignoreMessage(QtWarningMsg, "[Sim control] Refused: Not a broker service: probe");
    // Commands for a broker are refused for a peer whose service is not a broker one.
    QCOMPARE(sim.execute({ { "cmd", "disconnect" }, { "service", "probe" } }),
        QStringLiteral("Not a broker service: probe"));
    QTest::ignoreMessage(QtWarningMsg, "[Sim control] Refused: No service to publish with");
    // With no broker service running, "publish" has nothing to send with.
    QCOMPARE(sim.execute({ { "cmd", "publish" }, { "topic", "x/y" }, { "payload", "{" } }),
        QStringLiteral("No service to publish with"));
}

// Builds update and probe with options and checks that the snapshot has exactly their two entries,
// each equal to the peer's own snapshot.
void TestSimRegistry::snapshotHoldsRunningPeersOnly()
{
    LaneSim sim(probeRegistry());
    LaneSim::Settings settings;
    settings.services = QStringList { "update", "probe" };
    // "update-version" sets the update peer's "current" version, checked just below.
    settings.values = { { "probe-start", "4" }, { "update-version", "2.5.0" } };
    QCOMPARE(sim.build(settings), QString());

    const QJsonObject snapshot = sim.snapshot();
    // The cards peer is not built, so it has no entry.
    QCOMPARE(snapshot.keys(), QStringList({ "probe", "update" }));
    QCOMPARE(snapshot.value("probe").toObject(), QJsonObject({ { "count", 4 }, { "online", true } }));
    QCOMPARE(snapshot.value("update").toObject(), sim.peer<SimUpdate>()->snapshot());
    QCOMPARE(snapshot.value("update").toObject().value("current"), QJsonValue("2.5.0"));

    // A queued fault shows under its endpoint's peer, and nowhere else.
    QCOMPARE(sim.execute({ { "cmd", "noReplyNext" }, { "service", "update" }, { "method", "check" } }), QString());
    // The command's method "check" appears under the update peer's faults as "/check", with one
    // noReply entry.
    QCOMPARE(sim.snapshot().value("update").toObject().value("faults"),
        QJsonValue(QJsonObject { { "/check", QJsonArray { QJsonObject { { "kind", "noReply" } } } } }));
    // The probe's entry is unchanged by a fault queued on the update peer.
    QCOMPARE(sim.snapshot().value("probe").toObject(), QJsonObject({ { "count", 4 }, { "online", true } }));
}

// Each row is a set-up used by the card-lane tests, written as commands. The expected values are
// only the snapshot members that matter; holds() ignores the rest.
void TestSimRegistry::cardLaneSetUps_data()
{
    QTest::addColumn<QByteArray>("commands");
    QTest::addColumn<QJsonObject>("expected"); // members of the cards peer's snapshot afterwards

    // Each word of the card tests' set-ups, said as a command.
    const auto dispenser = [](const QJsonObject& members) { return QJsonObject { { "dispenser", members } }; };
    // Wraps the expected members under the snapshot's "rfid" key.
    const auto rfid = [](const QJsonObject& members) { return QJsonObject { { "rfid", members } }; };
    const auto fault = [](const QJsonObject& fault) { return QJsonArray { fault }; };
    // With the cartridge set to 2 by cardLaneSetUps, count 1 leaves only the first card of the
    // sequence in the cartridge.
    QTest::newRow("cartridge:1") << QByteArray(R"({"cmd":"cartridge","count":1})")
                                 << QJsonObject { { "cartridge", QJsonArray { "04000000000001" } } };
    // Two cards already exist, so the card added at the reader is the third in the sequence.
    QTest::newRow("reader") << QByteArray(R"({"cmd":"addCard","place":"reader"})")
                            << QJsonObject { { "reader", "04000000000003" } };
    QTest::newRow("mouth") << QByteArray(R"({"cmd":"addCard","place":"mouth"})")
                           << QJsonObject { { "mouth", "04000000000003" } };
    // Two added cards take the next two identifiers in turn: the third and the fourth.
    QTest::newRow("hand hand") << QByteArray(R"([{"cmd":"addCard","place":"hand"},{"cmd":"addCard","place":"hand"}])")
                               << QJsonObject { { "hand", QJsonArray { "04000000000003", "04000000000004" } } };
    // All three cards must be listed, in order, and only the new one carries template, faults and
    // place.
    QTest::newRow("a formatted unreadable card at the reader")
        << QByteArray(R"({"cmd":"addCard","place":"reader","template":"PRAXv1","faults":["unreadable"]})")
        << QJsonObject { { "cards",
               QJsonArray { QJsonObject { { "uid", "04000000000001" } }, QJsonObject { { "uid", "04000000000002" } },
                   QJsonObject { { "uid", "04000000000003" }, { "template", "PRAXv1" },
                       { "faults", QJsonArray { "unreadable" } }, { "place", "reader" } } } } };
    // The faults are given as undetectable then writeCorrupts, but the snapshot lists them the
    // other way round. holds() compares arrays in order, so this order is asserted.
    QTest::newRow("the given card undetectable")
        << QByteArray(R"([{"cmd":"addCard","place":"reader"},{"cmd":"cardFaults","place":"reader",
                          "faults":["undetectable","writeCorrupts"]}])")
        << QJsonObject { { "cards",
               QJsonArray { QJsonObject {}, QJsonObject {},
                   QJsonObject { { "faults", QJsonArray { "writeCorrupts", "undetectable" } } } } } };
    // Four dispenser flags are set in one batch and checked together.
    QTest::newRow("inactive door jam boxFull")
        << QByteArray(R"([{"cmd":"active","value":false},{"cmd":"door","value":true},{"cmd":"jam","value":true},
                          {"cmd":"boxFull","value":true}])")
        << dispenser({ { "active", false }, { "doorOpen", true }, { "jammed", true }, { "boxFull", true } });
    // A count of 0 shows the cartridge as "empty"; cartridgeText sets the text as given.
    QTest::newRow("empty") << QByteArray(R"({"cmd":"cartridge","count":0})") << dispenser({ { "cartridge", "empty" } });
    QTest::newRow("EmptyText") << QByteArray(R"({"cmd":"cartridgeText","text":"Empty"})")
                               << dispenser({ { "cartridge", "Empty" } });
    // Setting this model is expected to show the cartridge as "none".
    QTest::newRow("exit") << QByteArray(R"({"cmd":"model","model":"ELG0909"})")
                          << dispenser({ { "model", "ELG0909" }, { "cartridge", "none" } });
    // Each "online" command targets one endpoint by its service name, and each goes offline
    // independently.
    QTest::newRow("offline rfidOffline") << QByteArray(R"([{"cmd":"online","service":"dispenser","value":false},
                          {"cmd":"online","service":"rfid","value":false}])")
                                         << QJsonObject { { "dispenser", QJsonObject { { "online", false } } },
                                                { "rfid", QJsonObject { { "online", false } } } };
    QTest::newRow("updating") << QByteArray(R"({"cmd":"readerState","state":"Updating","error":"Updating firmware"})")
                              << rfid({ { "state", "Updating" }, { "error", "Updating firmware" } });
    QTest::newRow("rfidError") << QByteArray(R"({"cmd":"readerState","state":"Error","error":"Antenna fault"})")
                               << rfid({ { "state", "Error" }, { "error", "Antenna fault" } });
    QTest::newRow("disposedAfter") << QByteArray(R"({"cmd":"disposedOrder","order":"after"})")
                                   << dispenser({ { "disposedOrder", "after" } });
    // The method "dispose" is stored under "/dispose", with the given code and text.
    QTest::newRow("dispose:fail")
        << QByteArray(R"({"cmd":"failNext","service":"dispenser","method":"dispose","code":5,"text":"Motor fault"})")
        << dispenser({ { "faults",
               QJsonObject {
                   { "/dispose", fault({ { "kind", "errorReply" }, { "code", 5 }, { "text", "Motor fault" } }) } } } });
    // Without "code", the error reply is stored with code 0.
    QTest::newRow("card/write:fail")
        << QByteArray(R"({"cmd":"failNext","service":"rfid","method":"card/write","text":"Reader busy"})")
        << rfid({ { "faults",
               QJsonObject { { "/card/write",
                   fault({ { "kind", "errorReply" }, { "code", 0 }, { "text", "Reader busy" } }) } } } });
    // A malformed reply with no "payload" gets a default body, which is asserted here.
    QTest::newRow("enable:noReply eject:malformed issue:late")
        << QByteArray(R"([{"cmd":"noReplyNext","service":"rfid","method":"enable"},
                          {"cmd":"malformedReplyNext","service":"dispenser","method":"eject"},
                          {"cmd":"delayReplyNext","service":"dispenser","method":"issue","ms":2200}])")
        << QJsonObject { { "rfid",
                             QJsonObject {
                                 { "faults", QJsonObject { { "/enable", fault({ { "kind", "noReply" } }) } } } } },
               { "dispenser",
                   QJsonObject { { "faults",
                       QJsonObject {
                           { "/eject", fault({ { "kind", "malformedReply" }, { "payload", "{\"completed\":tru" } }) },
                           { "/issue", fault({ { "kind", "lateReply" }, { "ms", 2200 } }) } } } } } };
    // jamNext and statusOrder take no service; they are listed under the dispenser.
    QTest::newRow("issue:jam accept:silent eject:early")
        << QByteArray(R"([{"cmd":"jamNext","method":"issue"},{"cmd":"statusOrder","method":"accept","order":"none"},
                          {"cmd":"statusOrder","method":"eject","order":"before"}])")
        << dispenser({ { "jamNext", QJsonArray { "/issue" } },
               { "statusOrder",
                   QJsonObject { { "/accept", QJsonObject { { "order", "none" } } },
                       { "/eject", QJsonObject { { "order", "before" } } } } } });
}

// Runs a row's commands against a lone card-devices peer and matches its snapshot.
void TestSimRegistry::cardLaneSetUps()
{
    QFETCH(QByteArray, commands);
    QFETCH(QJsonObject, expected);

    LaneSim sim;
    CardDevicesSim::Options options;
    // Two cartridge cards exist before any command, which the card identifiers in the rows count
    // from.
    options.cartridge = 2;
    CardDevicesSim* cards = sim.add(std::make_unique<CardDevicesSim>(options, sim.sequence()));
    // Only "ok" is checked here; the row's effects are checked through the snapshot.
    QCOMPARE(sim.run(commands).value("ok"), QJsonValue(true));
    const QJsonObject snapshot = sim.snapshot().value("cards").toObject();
    // On a mismatch, the failure message prints the whole cards snapshot.
    QVERIFY2(holds(snapshot, expected), QJsonDocument(snapshot).toJson().constData());
    // Whatever a set-up did, the lane must report no invariant violations.
    QVERIFY(cards->lane().invariantViolations().isEmpty());
}

// Runs without a GUI application.
QTEST_GUILESS_MAIN(TestSimRegistry)
#include "tst_simregistry.moc"

/*
 * Tests the MQTT dispenser client against a fake service. Status, info and card documents must
 * update the client's recorded state, raise its events and write the expected log lines, and
 * malformed documents must be rejected. Commands must each send one request with an empty object
 * and settle exactly once, whether the answer is good, refused or lost in transport. It also
 * checks the card collection wait with and without a time limit, request ids, the offline client
 * and the LED message. Each test starts by loading the shared documents into the rig and clearing
 * the recorder, then drives one call and compares snapshots before and after.
 */
#include "cards/Dispenser.h"
#include "common/MqttClient.h"
#include "support/ClientCase.h"
#include "support/DocumentTable.h"
#include "support/FakeService.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/Outcome.h"
#include "support/TransportFault.h"

#include <QtTest>

#include <limits>
#include <memory>

using manager::Dispenser;

namespace {

// Documents as the service publishes them, each "suffix payload" (an empty payload after the blank is allowed).
const QString Info = QStringLiteral(
    R"(/info {"device":{"firmware":"2.1","manufacturer":"Sim","model":"ELR19093"},"service":{"version":"sim-1.0"}})");
// Differs from AllSet in every sensor except active, so applying it after AllSet changes all
// sensors but that one.
const QString Ready
    = QStringLiteral(R"(/status {"service":true,"device":{"active":true,"isJammed":false,"isCartridgeDoorOpen":false,)"
                     R"("cardInMouth":false,"cardInRfid":false,"cartridge":"ok","cartridgePercent":80}})");
// Every flag set, cartridge low at 12 percent: the opposite of a fresh client in each sensor.
const QString AllSet
    = QStringLiteral(R"(/status {"service":true,"device":{"active":true,"isJammed":true,"isCartridgeDoorOpen":true,)"
                     R"("cardInMouth":true,"cardInRfid":true,"cartridge":"low","cartridgePercent":12}})");
// Info followed by AllSet, the state most rows start from, so that every later change is visible
// against known values.
const QStringList Known { Info, AllSet };

// Every sensor of the status, in the order the client announces them.
const QStringList AllSensors { "active", "isJammed", "isDoorOpen", "cardInMouth", "cardInRfid", "cartridge",
    "cartridgePercent" };

// What a command fails with: its code and description.
using Failure = QPair<int, QString>;

// The client's time limit of a command in the transport fault rows, and how late a late answer comes.
constexpr int LimitMs = 100;
// Twice LimitMs, so a late answer comes only after the command has already failed on its time
// limit.
constexpr int LateMs = 200;

} // namespace

// Each test case gets a rig that owns the client, the fake service, the MQTT connection and a
// recorder of state changes and emitted events.
class TestDispenser : public ClientCaseOf<Dispenser>
{
    Q_OBJECT

public:
    // Base topic under which the client subscribes and publishes; documents and expectations are
    // written as suffixes of it.
    TestDispenser()
        : ClientCaseOf(QStringLiteral("t/dispenser"))
    {
    }

private slots:
    void documents_data();
    void documents();
    void parseErrorKeepsTopicAndPayload();
    void commands_data();
    void commands();
    void transportFaults_data();
    void transportFaults();
    void requestIdsCount();
    void notConnected();
    void waitCollectResolvesOnRemoval();
    void waitCollectTimesOut();
    void waitCollectWithoutLimit_data();
    void waitCollectWithoutLimit();
    void leds_data();
    void leds();

private:
    // Maps a command name from a data row to the matching client call, so one table can drive all
    // seven commands.
    QDeferred<Dispenser::Result> call(const QString& name);
};

QDeferred<Dispenser::Result> TestDispenser::call(const QString& name)
{
    if (name == QLatin1String("accept"))
        return m_rig->client().accept();
    if (name == QLatin1String("issue"))
        return m_rig->client().issue();
    if (name == QLatin1String("dispose"))
        return m_rig->client().dispose();
    if (name == QLatin1String("eject"))
        return m_rig->client().eject();
    if (name == QLatin1String("collect"))
        return m_rig->client().collect();
    if (name == QLatin1String("enableAccept"))
        return m_rig->client().enableAccept();
    // Any name not matched above falls through to disableAccept, so a misspelt row tests that
    // command.
    return m_rig->client().disableAccept();
}

void TestDispenser::documents_data()
{
    // Each row gives the documents sent beforehand, the document under test, the values expected
    // to change, the event names expected and the expected log lines.
    DocumentTable::addColumns();

    // State a client falls back to when a status carries no device object: all flags false, empty
    // cartridge, zero percent.
    const QVariantMap allClear { { "active", false }, { "isJammed", false }, { "isDoorOpen", false },
        { "cardInMouth", false }, { "cardInRfid", false }, { "cartridge", "" }, { "cartridgePercent", 0 } };
    // Only active, jammed and door are logged on change; the card, cartridge and percent sensors
    // change silently.
    const QStringList allClearLogs { "[Dispenser] Active changed : false", "[Dispenser] Jammed changed : false",
        "[Dispenser] Door state changed : Closed" };
    // Shared start of the rejection line; each malformed row appends the topic suffix, a colon and
    // the raw payload.
    const QString malformed = QStringLiteral("[Dispenser] Ignoring malformed document on %B");

    QTest::newRow("info") << QStringList {} << Info
                          << QVariantMap { { "firmware", "2.1" }, { "manufacturer", "Sim" }, { "model", "ELR19093" },
                                 { "software", "sim-1.0" } }
                          << QStringList { "firmware", "manufacturer", "model", "software" } << QStringList {};
    // A later info without a device object resets firmware, manufacturer and model to empty while
    // software takes the new version.
    QTest::newRow("info without device") << QStringList { Info } << R"(/info {"service":{"version":"2"}})"
                                         << QVariantMap { { "firmware", "" }, { "manufacturer", "" }, { "model", "" },
                                                { "software", "2" } }
                                         << QStringList { "firmware", "manufacturer", "model", "software" }
                                         << QStringList {};
    QTest::newRow("every sensor set") << QStringList {} << AllSet
                                      << QVariantMap { { "active", true }, { "isJammed", true }, { "isDoorOpen", true },
                                             { "cardInMouth", true }, { "cardInRfid", true }, { "cartridge", "low" },
                                             { "cartridgePercent", 12 } }
                                      << AllSensors
                                      << QStringList { "[Dispenser] Active changed : true",
                                             "[Dispenser] Jammed changed : true",
                                             "[Dispenser] Door state changed : Open" };
    // Starting from AllSet, Ready keeps active true, so AllSensors.mid(1) drops exactly "active"
    // from the expected change list.
    QTest::newRow("sensors clear, device stays active")
        << Known << Ready
        << QVariantMap { { "isJammed", false }, { "isDoorOpen", false }, { "cardInMouth", false },
               { "cardInRfid", false }, { "cartridge", "ok" }, { "cartridgePercent", 80 } }
        << QStringList(AllSensors.mid(1))
        << QStringList { "[Dispenser] Jammed changed : false", "[Dispenser] Door state changed : Closed" };
    // The same status twice produces no change, no event and no line, so changes are detected by
    // comparing against held values.
    QTest::newRow("status repeated") << Known << AllSet << QVariantMap {} << QStringList {} << QStringList {};
    // With service false the device object is absent, yet only active drops; the other sensors
    // keep AllSet's values.
    QTest::newRow("service offline keeps the sensors")
        << Known << R"(/status {"service":false})" << QVariantMap { { "active", false } } << QStringList { "active" }
        << QStringList { "[Dispenser] Active changed : false" };
    QTest::newRow("status without device")
        << Known << R"(/status {"service":true})" << allClear << AllSensors << allClearLogs;
    // An empty payload and, in the next row, a JSON array are both treated like an empty object,
    // which has the same effect as service being offline.
    QTest::newRow("empty status reads as an empty document")
        << Known << "/status " << QVariantMap { { "active", false } } << QStringList { "active" }
        << QStringList { "[Dispenser] Active changed : false" };
    QTest::newRow("array reads as an empty document")
        << Known << "/status [true]" << QVariantMap { { "active", false } } << QStringList { "active" }
        << QStringList { "[Dispenser] Active changed : false" };
    // Everything after the NUL is dropped, leaving {"service":true}, which then behaves exactly
    // like the "status without device" row.
    QTest::newRow("text ends at a NUL byte")
        << Known << QString(QStringLiteral("/status {\"service\":true}") + QChar(0) + QStringLiteral("trash"))
        << allClear << AllSensors << allClearLogs;

    // Card documents only raise their event; their payload may be empty or any JSON value, as the
    // next two rows show.
    QTest::newRow("card inserted") << Known << "/card/inserted {}" << QVariantMap {} << QStringList { "cardInserted" }
                                   << QStringList {};
    QTest::newRow("card removed, empty payload")
        << Known << "/card/removed " << QVariantMap {} << QStringList { "cardRemoved" } << QStringList {};
    QTest::newRow("card disposed, any document")
        << Known << "/card/disposed [1,2]" << QVariantMap {} << QStringList { "cardDisposed" } << QStringList {};

    // Malformed documents: one line, nothing changes, no event.
    QTest::newRow("status not JSON")
        << Known << "/status not json" << QVariantMap {} << QStringList {}
        << QStringList { "[Dispenser] ERROR: Failed to parse JSON message (topic=%B/status) :not json )" };
    QTest::newRow("removal not JSON")
        << Known << "/card/removed {" << QVariantMap {} << QStringList {}
        << QStringList { "[Dispenser] ERROR: Failed to parse JSON message (topic=%B/card/removed) :{ )" };
    // The newline inside the payload appears escaped as backslash n, keeping the error on one log
    // line.
    QTest::newRow("line breaks stay on one line")
        << Known << "/card/inserted {\n"
        << QVariantMap {} << QStringList {}
        << QStringList { "[Dispenser] ERROR: Failed to parse JSON message (topic=%B/card/inserted) :{\\n )" };
    QTest::newRow("service not a flag") << Known << R"(/status {"service":1})" << QVariantMap {} << QStringList {}
                                        << QStringList { malformed + R"(/status: {"service":1})" };
    QTest::newRow("device not an object")
        << Known << R"(/status {"service":true,"device":"x"})" << QVariantMap {} << QStringList {}
        << QStringList { malformed + R"(/status: {"service":true,"device":"x"})" };
    QTest::newRow("sensor not a flag")
        << Known << R"(/status {"service":true,"device":{"active":true,"cardInRfid":0}})" << QVariantMap {}
        << QStringList {}
        << QStringList { malformed + R"(/status: {"service":true,"device":{"active":true,"cardInRfid":0}})" };
    QTest::newRow("percent as text") << Known << R"(/status {"service":true,"device":{"cartridgePercent":"50"}})"
                                     << QVariantMap {} << QStringList {}
                                     << QStringList { malformed
                                            + R"(/status: {"service":true,"device":{"cartridgePercent":"50"}})" };
    // 4294967296 is 2 to the 32, one past the largest unsigned 32 bit value, so the percent is
    // rejected rather than truncated.
    QTest::newRow("percent beyond 32 bits")
        << Known << R"(/status {"service":true,"device":{"cartridgePercent":4294967296}})" << QVariantMap {}
        << QStringList {}
        << QStringList { malformed + R"(/status: {"service":true,"device":{"cartridgePercent":4294967296}})" };
    QTest::newRow("cartridge not text") << Known << R"(/status {"service":true,"device":{"cartridge":0}})"
                                        << QVariantMap {} << QStringList {}
                                        << QStringList { malformed
                                               + R"(/status: {"service":true,"device":{"cartridge":0}})" };
    QTest::newRow("model not text") << Known << R"(/info {"device":{"model":19093}})" << QVariantMap {}
                                    << QStringList {}
                                    << QStringList { malformed + R"(/info: {"device":{"model":19093}})" };
}

void TestDispenser::documents()
{
    // Runs every row of documents_data through the rig and compares the recorded state, events and
    // lines.
    DocumentTable(*m_rig, m_rig->recorder(), QStringLiteral("[Dispenser]")).withDebugLines().check();
}

// A topic may hold "%2"; the log line must still show topic and payload each in its place.
void TestDispenser::parseErrorKeepsTopicAndPayload()
{
    // The "%2" in the topic would be replaced by the payload if the log line were built with
    // chained placeholder arguments.
    const QString base = m_rig->base() + QStringLiteral("/%2");
    // A second client on its own base is needed because the rig's client uses a topic without
    // "%2".
    Dispenser dispenser(m_rig->mqtt(), base);
    QVERIFY(FakeService::sync(m_rig->mqtt()));

    LogCapture log;
    QVERIFY(m_rig->send({ QStringLiteral("/%2/status garbage") }));
    // QString::arg fills only the lowest-numbered marker, %1, so the "%2" inside base survives
    // into the expected text.
    QCOMPARE(log.texts(QStringLiteral("[Dispenser]")),
        QStringList {
            QStringLiteral("[Dispenser] ERROR: Failed to parse JSON message (topic=%1/status) :garbage )").arg(base) });
}

void TestDispenser::commands_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("description");

    // Any answer with completed true resolves the command with code 0 and an empty description.
    const QByteArray completed = R"({"completed":true})";
    QTest::newRow("accept") << "accept"
                            << "/accept" << completed << true << 0 << "";
    QTest::newRow("issue") << "issue"
                           << "/issue" << completed << true << 0 << "";
    QTest::newRow("dispose") << "dispose"
                             << "/dispose" << completed << true << 0 << "";
    QTest::newRow("eject") << "eject"
                           << "/eject" << completed << true << 0 << "";
    QTest::newRow("collect") << "collect"
                             << "/collect" << completed << true << 0 << "";
    QTest::newRow("enable accept") << "enableAccept"
                                   << "/accept/enable" << completed << true << 0 << "";
    QTest::newRow("disable accept") << "disableAccept"
                                    << "/accept/disable" << completed << true << 0 << "";

    QTest::newRow("refused with code and text")
        << "issue"
        << "/issue"
        << QByteArray(R"({"completed":false,"error":{"code":14,"description":"Card already in RF position"}})") << false
        << 14 << "Card already in RF position";
    QTest::newRow("refused without description")
        << "eject"
        << "/eject" << QByteArray(R"({"completed":false,"error":{"code":8}})") << false << 8 << "";
    // An object lacking both completed and error is a plain failure with code 0 and no text,
    // unlike the array answer, which yields -1 "Invalid response".
    QTest::newRow("neither completed nor error") << "accept"
                                                 << "/accept" << QByteArray(R"({"result":"ok"})") << false << 0 << "";
    QTest::newRow("array answer") << "dispose"
                                  << "/dispose" << QByteArray("[]") << false << -1 << "Invalid response";
}

void TestDispenser::commands()
{
    QFETCH(QString, call);
    QFETCH(QString, method);
    QFETCH(QByteArray, reply);
    QFETCH(bool, resolved);
    QFETCH(int, code);
    QFETCH(QString, description);

    QVERIFY(m_rig->send(Known));
    const QVariantMap before = m_rig->recorder().snapshot();
    m_rig->recorder().clear();
    // Gives the fake enough time to answer before the client's own limit expires.
    m_rig->client().setRequestTimeout(600);
    m_rig->fake().onRequest(method, FakeService::Reply::raw(reply));

    LogCapture log;
    const Outcome<Dispenser::Result> outcome(this->call(call));
    // The generous wait only bounds a hung test; a passing command settles far sooner.
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);

    QCOMPARE(m_rig->fake().requests().size(), 1);
    QCOMPARE(m_rig->fake().requests().first().method, method);
    // Every command sends an empty JSON object as its request payload.
    QCOMPARE(m_rig->fake().requests().first().payload, QByteArray("{}"));
    // Checks that the command settles once and only once, with no second settle from a late or
    // repeated answer.
    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), resolved);
    QCOMPARE(outcome.result().code, code);
    QCOMPARE(outcome.result().description, description);
    // Answers are the command's business: no state changes and no line of the client's own.
    QCOMPARE(m_rig->recorder().snapshot(), before);
    QCOMPARE(m_rig->recorder().names(), QStringList {});
    QCOMPARE(log.texts(QStringLiteral("[Dispenser]")), QStringList {});
}

void TestDispenser::transportFaults_data()
{
    QTest::addColumn<TransportFault>("fault");
    QTest::addColumn<Failure>("failure"); // code and description
    QTest::addColumn<QString>("call");

    // An empty answer counts as an empty object: not completed, no code, no description.
    const TransportFailures<Failure> failures { { -1, "Timeout" }, { -1, "Timeout" }, { -1, "Invalid response" },
        { 0, "" }, { -1, "Timeout" } };
    const QList<QPair<QString, QString>> calls { { "accept", "/accept" }, { "issue", "/issue" },
        { "dispose", "/dispose" }, { "eject", "/eject" }, { "collect", "/collect" },
        { "enableAccept", "/accept/enable" }, { "disableAccept", "/accept/disable" } };
    // Every command is crossed with every fault kind, giving seven times five rows.
    for (const auto& [call, method] : calls)
        addTransportFaultRows(call, "dispenser", method, LateMs, failures, call);
}

// Whatever goes wrong on the way, the command settles once with the transport's failure, and the client neither
// changes nor says anything of its own (an offline service has said so before).
void TestDispenser::transportFaults()
{
    QFETCH(TransportFault, fault);
    QFETCH(Failure, failure);
    QFETCH(QString, call);

    QVERIFY(m_rig->send(Known));
    // The fault decides the client's time limit from LimitMs, so timeouts in these rows come after
    // about 100 ms.
    m_rig->client().setRequestTimeout(fault.timeLimit(LimitMs));
    QVERIFY(fault.applyTo(m_rig->fake(), R"({"completed":true})"));
    // Makes sure the fault's setup has reached the client before the command is issued.
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));
    // Only the offline fault leaves the client inactive; the others keep the service reported as
    // up.
    QCOMPARE(m_rig->client().active(), fault.kind != TransportFault::Offline);
    const QVariantMap before = m_rig->recorder().snapshot();
    m_rig->recorder().clear();

    LogCapture log;
    const Outcome<Dispenser::Result> outcome(this->call(call));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    // A late answer is sent after the command has already timed out; waiting for it makes sure it
    // lands within this test, where it must neither settle the command again nor change state.
    if (fault.kind == TransportFault::LateReply)
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->fake().repliesSent(), 1, 20000);
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));

    QCOMPARE(m_rig->fake().requests().size(), 1);
    QCOMPARE(m_rig->fake().requests().first().method, fault.method);
    QCOMPARE(outcome.settles(), 1);
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.result().code, failure.first);
    QCOMPARE(outcome.result().description, failure.second);
    QCOMPARE(m_rig->recorder().snapshot(), before);
    QCOMPARE(m_rig->recorder().names(), QStringList {});
    QCOMPARE(log.texts(QStringLiteral("[Dispenser]")), QStringList {});
}

void TestDispenser::requestIdsCount()
{
    // All three methods answer completed true, so only the ids and their order are under test.
    for (const QString& method : { QStringLiteral("/accept"), QStringLiteral("/issue"), QStringLiteral("/dispose") })
        m_rig->fake().onRequest(method, FakeService::Reply::object({ { "completed", true } }));

    const Outcome<Dispenser::Result> first(m_rig->client().accept());
    const Outcome<Dispenser::Result> second(m_rig->client().issue());
    const Outcome<Dispenser::Result> third(m_rig->client().dispose());
    QTRY_VERIFY_WITH_TIMEOUT(first.settled() && second.settled() && third.settled(), 20000);

    QCOMPARE(m_rig->fake().requests().size(), 3);
    // Ids start at "1" for this client and rise by one per request in call order, so the third
    // request, /dispose, carries "3".
    QCOMPARE(m_rig->fake().requests().at(0).id, QStringLiteral("1"));
    QCOMPARE(m_rig->fake().requests().at(1).id, QStringLiteral("2"));
    QCOMPARE(m_rig->fake().requests().at(2).id, QStringLiteral("3"));
    QCOMPARE(m_rig->fake().requests().at(2).method, QStringLiteral("/dispose"));
}

void TestDispenser::notConnected()
{
    // A client that was never connected; every call must fail at once instead of waiting for a
    // time limit.
    manager::MqttClient offline;
    Dispenser dispenser(offline, m_rig->base() + QStringLiteral("/offline"));

    // Registers the critical line the RPC layer writes when it cannot send, so it does not count
    // as an unexpected message.
    QTest::ignoreMessage(QtCriticalMsg, "[MqttClient] [RPC] ERROR : Not connected");
    const Outcome<Dispenser::Result> command(dispenser.issue());
    // Checked without any wait: the failure settles synchronously inside the call.
    QVERIFY(command.settled());
    QVERIFY(!command.resolved());
    QCOMPARE(command.result().code, -1);
    QCOMPARE(command.result().description, QStringLiteral("Not connected"));

    const Outcome<Dispenser::Result> wait(dispenser.waitCollect(5));
    QVERIFY(wait.settled());
    QVERIFY(!wait.resolved());
    QCOMPARE(wait.result().code, -1);
    QCOMPARE(wait.result().description, QStringLiteral("Not connected"));
    // The LED call returns false when nothing can be published.
    QVERIFY(!dispenser.setLEDs(1));
}

void TestDispenser::waitCollectResolvesOnRemoval()
{
    const Outcome<Dispenser::Result> outcome(m_rig->client().waitCollect(5));
    // After the round trip the wait must still be pending, since nothing has removed the card and
    // 5 seconds have not passed.
    QVERIFY(FakeService::sync(m_rig->mqtt()));
    QVERIFY(!outcome.settled());

    QVERIFY(m_rig->send({ QStringLiteral("/card/removed {}") }));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.result().code, 0);
    QCOMPARE(outcome.result().description, QString());
    // The removal both resolves the wait with code 0 and raises the cardRemoved event.
    QCOMPARE(m_rig->recorder().names(), QStringList { "cardRemoved" });
}

void TestDispenser::waitCollectTimesOut()
{
    // With a 1 second limit and no removal, the wait fails with -1 "Timeout".
    const Outcome<Dispenser::Result> outcome(m_rig->client().waitCollect(1));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.result().code, -1);
    QCOMPARE(outcome.result().description, QStringLiteral("Timeout"));
}

void TestDispenser::waitCollectWithoutLimit_data()
{
    QTest::addColumn<int>("sec");
    QTest::newRow("zero") << 0;
    QTest::newRow("negative") << -3;
    // Zero and negative seconds mean no limit; the largest int must also wait, though its count in
    // milliseconds would not fit in an int.
    QTest::newRow("largest") << std::numeric_limits<int>::max();
}

void TestDispenser::waitCollectWithoutLimit()
{
    QFETCH(int, sec);

    const Outcome<Dispenser::Result> outcome(m_rig->client().waitCollect(sec));
    QVERIFY(FakeService::sync(m_rig->mqtt()));
    // Lets enough time and traffic pass to show the wait is not settled by an immediate or
    // overflowed limit.
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));
    QVERIFY(!outcome.settled());

    QVERIFY(m_rig->send({ QStringLiteral("/card/removed {}") }));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    QVERIFY(outcome.resolved());
}

void TestDispenser::leds_data()
{
    QTest::addColumn<int>("leds");
    QTest::addColumn<QByteArray>("payload");
    // Only the low bit drives red: 0x01 sets it, while 0xfe has that bit clear and every other bit
    // set, yet the payload names red alone.
    QTest::newRow("red on") << 0x01 << QByteArray("{\n    \"red\": true\n}\n");
    QTest::newRow("red off") << 0xfe << QByteArray("{\n    \"red\": false\n}\n");
}

void TestDispenser::leds()
{
    QFETCH(int, leds);
    QFETCH(QByteArray, payload);

    // The cast keeps the bit pattern, so 0xfe reaches the client as 254.
    QVERIFY(m_rig->client().setLEDs(static_cast<unsigned char>(leds)));
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->fake().messages().size(), 1, 20000);
    QCOMPARE(m_rig->fake().messages().first().topic, m_rig->base() + QStringLiteral("/led/set"));
    QCOMPARE(m_rig->fake().messages().first().payload, payload);
    // The LED change is a plain publish on /led/set, not a request, so the fake sees no request.
    QCOMPARE(m_rig->fake().requests().size(), 0);
}

QTEST_GUILESS_MAIN(TestDispenser)
#include "tst_dispenser.moc"

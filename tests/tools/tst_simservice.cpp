/*
 * Exercises the simulated card devices (the "rfid" reader and the dispenser) through a terminal
 * rig connected to a broker that is started once for the whole run. Each test function gets a new
 * TerminalRig running only the "cards" peer, so queued faults and logs never carry over between
 * tests. A fault is queued on a SimService for the next request to one method. The terminal then
 * calls that method, and the test checks the reply, whether the device acted, and the service's
 * request log. Other tests cover refusal of unknown methods, the offline status left by a stop,
 * plain messages that are logged but never answered, and raw publications passed on byte for byte.
 */
#include "support/MqttBroker.h"
#include "support/TerminalRig.h"
#include "support/WaitUntil.h"
#include "tools/CardDevicesSim.h"

#include <QTest>

namespace {

// The fault a data row injects: an error reply, no reply, a reply after the terminal's timeout, a
// malformed reply, an empty reply, or the whole service taken offline.
enum class Kind { Error, NoReply, Late, Malformed, Empty, Offline };

} // namespace

// Registers Kind with Qt's metatype system so it can be a QTest data column and be read back with
// QFETCH.
Q_DECLARE_METATYPE(Kind)

// What the reader and the dispenser service share: faults for the next request, the offline service, the logs.
class TestSimService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void faults_data();
    void faults();
    void faultsQueueInOrder();
    void unknownMethodsAreRefused_data();
    void unknownMethodsAreRefused();
    void stopLeavesOfflineStatus();
    void plainMessagesAreLoggedNotAnswered();
    void rawPublications();

private:
    SimService& service(const QString& name) { return m_rig->service(name); }
    QString base(const QString& name) const { return m_rig->base(name); }

    MqttBroker m_broker;
    // Created in init and destroyed in cleanup, so every test function runs against a rig started
    // from scratch.
    std::unique_ptr<TerminalRig> m_rig;
};

void TestSimService::initTestCase()
{
    // If the broker does not start, its log becomes the failure message.
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestSimService::init()
{
    m_rig = std::make_unique<TerminalRig>(m_broker, QStringList { "cards" });
    m_rig->set("cartridge", "0");
    m_rig->set("driver", "never");
    QVERIFY(m_rig->start());
}

void TestSimService::cleanup()
{
    // Destroying the rig ends its peer and terminal before the next init builds new ones.
    m_rig.reset();
}

void TestSimService::faults_data()
{
    // answered is the expected reply.ok, transportFailure is the terminal's failure text when
    // nothing usable arrived, and applied says whether the device still acted.
    QTest::addColumn<QString>("service");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("transportFailure");
    QTest::addColumn<bool>("applied");

    // Each fault row is added once per service, so every case runs against both reply formats.
    for (const QString service : { "rfid", "dispenser" }) {
        // Row names combine service and case, for example "dispenser late reply".
        auto row
            = [&service](const char* name) -> QTestData& { return QTest::addRow("%s %s", qPrintable(service), name); };
        row("error reply") << service << Kind::Error << true << "" << false;
        row("no reply") << service << Kind::NoReply << false << "Timeout" << false;
        // The device acts, but its answer arrives after the terminal gave up, so the call fails
        // with "Timeout" while applied is true.
        row("late reply") << service << Kind::Late << false << "Timeout" << true;
        // A malformed reply also comes after the action took place, so the terminal reports
        // "Invalid response" even though the card moved or the field is on.
        row("malformed reply") << service << Kind::Malformed << false << "Invalid response" << true;
        row("empty reply") << service << Kind::Empty << true << "" << true;
        row("offline") << service << Kind::Offline << false << "Timeout" << false;
    }
}

void TestSimService::faults()
{
    QFETCH(QString, service);
    QFETCH(Kind, kind);
    QFETCH(bool, answered);
    QFETCH(QString, transportFailure);
    QFETCH(bool, applied);

    // The reader's request switches its field on; the dispenser's moves a card.
    const bool reader = service == "rfid";
    const QString method = reader ? "/enable" : "/issue";
    const QJsonObject params = reader ? QJsonObject { { "autoread", false } } : QJsonObject();
    // init set the cartridge to "0"; one card is put in here so that "/issue" has something to
    // move to the reader.
    m_rig->peer<CardDevicesSim>().dispenser().setCartridge(1);
    // Read after the call: the reader counts as applied when enabled, and the dispenser when some
    // card sits at the reader position of the lane.
    auto isApplied = [this, reader] {
        return reader ? m_rig->peer<CardDevicesSim>().reader().isEnabled()
                      : !m_rig->peer<CardDevicesSim>().lane().cardAt(SimLane::Reader).isEmpty();
    };

    SimService& target = this->service(service);
    SimTerminal& terminal = m_rig->terminal();
    const QString status = base(service) + "/status";
    switch (kind) {
    case Kind::Error:
        QVERIFY(target.failNext(method, 7, "Injected"));
        break;
    case Kind::NoReply:
        QVERIFY(target.noReplyNext(method));
        break;
    case Kind::Late:
        // The 600 ms delay is longer than the 300 ms timeout passed to call below, which makes
        // this the late case.
        QVERIFY(target.delayReplyNext(method, 600));
        break;
    case Kind::Malformed:
        QVERIFY(target.malformedReplyNext(method));
        break;
    case Kind::Empty:
        QVERIFY(target.emptyReplyNext(method));
        break;
    case Kind::Offline:
        target.setOnline(false);
        // The service reports going offline on its status topic, and the last status document must
        // be exactly {"service": false} with no other keys.
        QVERIFY(terminal.waitForDocument(status, { { "service", false } }));
        QCOMPARE(terminal.documents(status).last(), QJsonObject({ { "service", false } }));
        break;
    }

    // A 300 ms timeout keeps the no-reply and offline rows short.
    const SimTerminal::Reply reply = terminal.call(base(service), method, params, 300);
    // settled is expected in every row, answered or failed, so a call that never finished fails
    // here rather than at the ok check.
    QVERIFY(reply.settled);
    QCOMPARE(reply.ok, answered);
    // The two services shape errors differently: the reader sends only "what", while the dispenser
    // sends "code" (the 7 given to failNext) and "description".
    if (!answered)
        QCOMPARE(reply.failure(), transportFailure);
    else if (kind == Kind::Empty)
        QCOMPARE(reply.answer(), QJsonObject());
    else if (reader)
        QCOMPARE(reply.answer(),
            QJsonObject({ { "completed", false }, { "error", QJsonObject { { "what", "Injected" } } } }));
    else
        QCOMPARE(reply.answer(),
            QJsonObject(
                { { "completed", false }, { "error", QJsonObject { { "code", 7 }, { "description", "Injected" } } } }));
    QCOMPARE(isApplied(), applied);
    // Every request is in the log, answered or not.
    QCOMPARE(target.requests(method).size(), 1);
    // The logged payload is the compact JSON of params. For the dispenser, params is empty and the
    // log holds "{}".
    QCOMPARE(target.requests(method).first().payload, QJsonDocument(params).toJson(QJsonDocument::Compact));

    if (kind == Kind::Late) {
        // The answer does come, after the terminal gave up.
        QVERIFY(terminal.waitFor(terminal.lastResponseTopic()));
        // Only the first document on the response topic is checked; it says completed true.
        QCOMPARE(terminal.documents(terminal.lastResponseTopic()).first().value("completed"), QJsonValue(true));
    }
    if (kind == Kind::Offline) {
        // After the service comes back online, a call without an explicit timeout succeeds again.
        target.setOnline(true);
        QVERIFY(terminal.waitForDocument(status, { { "service", true } }));
        QCOMPARE(terminal.call(base(service), method, params).answer().value("completed"), QJsonValue(true));
    }
}

void TestSimService::faultsQueueInOrder()
{
    SimDispenser& dispenser = m_rig->peer<CardDevicesSim>().dispenser();
    // The dispenser refuses a fault for "/open", a method it does not serve (see
    // unknownMethodsAreRefused).
    QVERIFY(!dispenser.failNext("/open", 1, "No such method"));
    // A method without a leading slash is accepted and matched to "/accept/enable", as the first
    // call below shows by getting code 11.
    QVERIFY(dispenser.failNext("accept/enable", 11, "First"));
    QVERIFY(dispenser.failNext("/accept/enable", 12, "Second"));

    SimTerminal& terminal = m_rig->terminal();
    // Faults for one method are used up in the order they were queued: 11, then 12, then a normal
    // answer.
    QCOMPARE(terminal.call(m_rig->base("dispenser"), "/accept/enable").answer().value("error").toObject().value("code"),
        QJsonValue(11));
    // A fault belongs to its method only.
    QCOMPARE(
        terminal.call(m_rig->base("dispenser"), "/accept/disable").answer(), QJsonObject({ { "completed", true } }));
    QCOMPARE(terminal.call(m_rig->base("dispenser"), "/accept/enable").answer().value("error").toObject().value("code"),
        QJsonValue(12));
    QCOMPARE(
        terminal.call(m_rig->base("dispenser"), "/accept/enable").answer(), QJsonObject({ { "completed", true } }));

    QVERIFY(dispenser.noReplyNext("/accept/enable"));
    // clearFaults drops the queued no-reply fault, so the next call is answered at once.
    dispenser.clearFaults();
    QCOMPARE(
        terminal.call(m_rig->base("dispenser"), "/accept/enable").answer(), QJsonObject({ { "completed", true } }));
}

void TestSimService::unknownMethodsAreRefused_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QJsonObject>("answer");

    // The reader refuses with its "what" form, and the dispenser with code 10 "Not supported".
    QTest::newRow("reader") << "rfid"
                            << "/card/format"
                            << QJsonObject { { "completed", false },
                                   { "error", QJsonObject { { "what", "Unknown method" } } } };
    QTest::newRow("dispenser") << "dispenser"
                               << "/open"
                               << QJsonObject { { "completed", false },
                                      { "error", QJsonObject { { "code", 10 }, { "description", "Not supported" } } } };
}

void TestSimService::unknownMethodsAreRefused()
{
    QFETCH(QString, service);
    QFETCH(QString, method);
    QFETCH(QJsonObject, answer);

    // With a card at the reader, so that a dispenser taking the request for a movement would show.
    QVERIFY(m_rig->peer<CardDevicesSim>().lane().addCard(SimCard::blank("04AA0000000001"), SimLane::Reader));
    QCOMPARE(m_rig->terminal().call(base(service), method).answer(), answer);
    QCOMPARE(m_rig->peer<CardDevicesSim>().lane().placeOf("04AA0000000001"), SimLane::Reader);
}

void TestSimService::stopLeavesOfflineStatus()
{
    // Stopping the peer leaves {"service": false} on both status topics.
    m_rig->peer<CardDevicesSim>().stop();
    const QJsonObject offline { { "service", false } };
    QVERIFY(m_rig->terminal().waitForDocument(m_rig->base("rfid") + "/status", offline));
    QVERIFY(m_rig->terminal().waitForDocument(m_rig->base("dispenser") + "/status", offline));
}

void TestSimService::plainMessagesAreLoggedNotAnswered()
{
    SimTerminal& terminal = m_rig->terminal();
    // publish sends without a request id, unlike call: the reader gets an empty payload and the
    // dispenser gets indented JSON.
    QVERIFY(terminal.publish(m_rig->base("rfid") + "/beep/valid", QByteArray()));
    QVERIFY(terminal.publish(m_rig->base("dispenser") + "/led/set", "{\n    \"red\": true\n}\n"));
    // Publication is asynchronous, so the test polls until each service has logged something.
    QVERIFY(waitUntil([this] { return !m_rig->peer<CardDevicesSim>().dispenser().requests().isEmpty(); }));
    QVERIFY(waitUntil([this] { return !m_rig->peer<CardDevicesSim>().reader().requests().isEmpty(); }));

    const SimService::Request beep = m_rig->peer<CardDevicesSim>().reader().requests().first();
    QCOMPARE(beep.method, QStringLiteral("/beep/valid"));
    // A plain message is logged with an empty id, and its method is the topic suffix after the
    // service base.
    QVERIFY(beep.id.isEmpty());
    QCOMPARE(beep.topic, m_rig->base("rfid") + "/beep/valid");
    const SimService::Request led = m_rig->peer<CardDevicesSim>().dispenser().requests().first();
    QCOMPARE(led.method, QStringLiteral("/led/set"));
    // The payload is kept byte for byte, newlines and indentation included, not re-encoded.
    QCOMPARE(led.payload, QByteArray("{\n    \"red\": true\n}\n"));
    // The two log entries carry different seq values even though they sit in the logs of different
    // services.
    QVERIFY(led.seq != beep.seq);
    // Not requests: the method filter leaves them out, and nothing answers them.
    QVERIFY(m_rig->peer<CardDevicesSim>().dispenser().requests("/led/set").isEmpty());
    // No publication of the dispenser uses a response topic, so the LED message got no answer.
    for (const SimService::Publication& publication : m_rig->peer<CardDevicesSim>().dispenser().publications())
        QVERIFY(!publication.topic.contains("/response/"));
}

void TestSimService::rawPublications()
{
    SimTerminal& terminal = m_rig->terminal();
    SimRfidReader& reader = m_rig->peer<CardDevicesSim>().reader();
    const QString found = m_rig->base("rfid") + "/card/found";
    // The three payloads are cut-off JSON, empty, and 21 bytes with a NUL after the JSON and text
    // after it. The explicit length keeps the bytes after the NUL.
    QVERIFY(reader.publishRaw(found, "{\"uid\":"));
    QVERIFY(reader.publishRaw(found, QByteArray()));
    QVERIFY(reader.publishRaw(found, QByteArray("{\"uid\":\"04\"}\0trailing", 21)));
    // Waits for three messages on the card-found topic.
    QVERIFY(terminal.waitFor(found, 3));

    QList<QByteArray> received;
    for (const SimTerminal::Message& message : terminal.messages()) {
        if (message.topic == found)
            received.append(message.payload);
    }
    QCOMPARE(received, QList<QByteArray>({ "{\"uid\":", QByteArray(), QByteArray("{\"uid\":\"04\"}\0trailing", 21) }));
    // The reader's own record, looked up by topic suffix, matches what the terminal received, in
    // the same order.
    QCOMPARE(reader.published("/card/found"), received);
}

QTEST_GUILESS_MAIN(TestSimService)
#include "tst_simservice.moc"

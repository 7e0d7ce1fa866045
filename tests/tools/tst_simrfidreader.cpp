/*
 * Tests the simulated RFID reader by using it over MQTT the way a terminal does. A broker starts
 * once for the whole run. Each test gets a fresh TerminalRig running the card-devices peer, places
 * cards on its lane and calls reader methods through the rig's terminal. The assertions check
 * reply bodies and the order of status documents, events and responses in the terminal's message
 * log. They also check the card as the lane holds it afterwards.
 */
#include "cards/PRAXv1Card.h"
#include "support/MqttBroker.h"
#include "support/TerminalRig.h"
#include "tools/CardDevicesSim.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

namespace {

// The body of every refused request: "completed" is false and the reason goes in error.what.
QJsonObject failure(const QString& what)
{
    return { { "completed", false }, { "error", QJsonObject { { "what", what } } } };
}

// A status document as the reader retains it. The tests pair state 1 with Idle, 4 with Updating
// and 5 with Error through setReaderState, while their messages call 2 Searching and 3 CardFound.
QJsonObject status(int state, const QJsonValue& error = QJsonValue())
{
    return { { "service", true }, { "device", QJsonObject { { "state", state }, { "error", error } } } };
}

// One usage record of a card's log; its counter is the value the record carries.
QJsonObject usage(const QString& type, int counter)
{
    return { { "timestamp", "2026-03-01T10:00:00" }, { "type", type }, { "usageCounter", counter },
        { "deviceId", "T-1" }, { "locationId", "L-1" } };
}

// A card as the table names it; its UID is fixed so that requests can name it.
SimCard makeCard(const QString& kind)
{
    // Every kind shares this UID, which WriteParams and the assertions name.
    SimCard card = SimCard::blank(QStringLiteral("04C0FFEE000001"));
    // A blank card has no template and no data.
    if (kind == QLatin1String("blank"))
        return card;
    // A foreign card is one with a template other than PRAXv1.
    if (kind == QLatin1String("foreign")) {
        card.templateName = QStringLiteral("FOREIGNv2");
        card.data = QJsonObject { { "balance", 12 } };
        return card;
    }
    // Every other kind, fault kinds included, is a PRAXv1 card with counter 1 and one entry
    // record, so a fault is the only difference from "praxv1".
    card.format(PRAXv1Card::Name);
    card.write({ { "usageCounter", 1 }, { "usageLog", QJsonArray { usage("entry", 0) } } });
    if (kind == QLatin1String("unreadable"))
        card.faults = SimCard::Unreadable;
    else if (kind == QLatin1String("writeFails"))
        card.faults = SimCard::WriteFails;
    else if (kind == QLatin1String("undetectable"))
        card.faults = SimCard::Undetectable;
    // Each fault kind sets exactly one fault flag.
    return card;
}

// A write of counter 2 with one exit record to the card that makeCard builds; the request rows
// derive their variants from it.
const QJsonObject WriteParams { { "uid", "04C0FFEE000001" }, { "type", 4 }, { "template", "PRAXv1" },
    { "data",
        QJsonObject { { "info", QJsonObject { { "version", 0 }, { "customsId", 9 }, { "status", "active" } } },
            { "usageCounter", 2 }, { "usageLog", QJsonArray { usage("exit", 1) } } } } };

} // namespace

class TestSimRfidReader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void infoAndStatusAreRetained();
    void requestAnswers_data();
    void requestAnswers();
    void malformedRequestIsRefused();
    void enableSearchesBeforeAnswerAndFindsAfter();
    void foundBeforeReplyVariant();
    void disableGoesIdleBeforeAnswer();
    void cardLeavingAndArrivingInTheField();
    void disabledReaderReportsNothing();
    void autoread_data();
    void autoread();
    void payloadRoundTrip();
    void storedPayloadIsReadAsStored_data();
    void storedPayloadIsReadAsStored();
    void tornWriteLeavesCardUnreadable();
    void updatingReaderRefusesRequests();

private:
    // Puts a card straight onto the lane at the reader, bypassing any MQTT request.
    void placeCard(const SimCard& card)
    {
        QVERIFY(m_rig->peer<CardDevicesSim>().lane().addCard(card, SimLane::Reader));
    }
    // Calls a reader method on the rig's "rfid" base topic; the reply carries the answer document.
    SimTerminal::Reply call(const QString& method, const QJsonObject& params = {})
    {
        return m_rig->terminal().call(m_rig->base("rfid"), method, params);
    }

    // Started once in initTestCase and shared by every rig.
    MqttBroker m_broker;
    // Rebuilt for each test by init(), so no card, fault or reader state carries over between
    // tests.
    std::unique_ptr<TerminalRig> m_rig;
};

void TestSimRfidReader::initTestCase()
{
    // On failure, the broker's log is printed.
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestSimRfidReader::init()
{
    // Only the card-devices peer runs.
    m_rig = std::make_unique<TerminalRig>(m_broker, QStringList { "cards" });
    // An empty cartridge means the lane holds only the cards a test places.
    m_rig->set("cartridge", "0");
    m_rig->set("driver", "never");
    QVERIFY(m_rig->start());
}

void TestSimRfidReader::cleanup()
{
    // Destroys the rig before the next init() builds a new one.
    m_rig.reset();
}

// The reader publishes /info and /status as retained documents, so a client that subscribes later
// still receives them.
void TestSimRfidReader::infoAndStatusAreRetained()
{
    // A terminal that connects after the service finds both documents waiting.
    SimTerminal late(m_broker, { m_rig->base("rfid") }, QStringLiteral("late-terminal"));
    QVERIFY(late.waitReady());
    QCOMPARE(late.documents(m_rig->base("rfid") + "/info").value(0),
        QJsonObject({ { "device",
                          QJsonObject { { "uid", "RDR-0001" }, { "firmware", "1.4.2" }, { "manufacturer", "Sim" },
                              { "model", "SIM-RF" } } },
            { "service", QJsonObject { { "version", "sim-1.0" } } } }));
    // Nothing has enabled the reader, so the retained status is Idle (1).
    QCOMPARE(late.documents(m_rig->base("rfid") + "/status").value(0), status(1));
}

// Each row places a kind of card, or none, calls one method and gives the expected refusal, with
// an empty string meaning success.
void TestSimRfidReader::requestAnswers_data()
{
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QJsonObject>("params");
    QTest::addColumn<QString>("error");

    const QJsonObject create { { "template", "PRAXv1" } };
    const QJsonObject readAuto { { "template", "auto" }, { "usageLogs", 1 }, { "topupLogs", 0 } };
    // The same write aimed at a UID that is not in the field.
    QJsonObject otherUid = WriteParams;
    otherUid.insert("uid", "04DEAD00000000");
    // An empty UID writes to whatever card is in the field.
    QJsonObject anyUid = WriteParams;
    anyUid.insert("uid", "");
    // A write with no "data" is refused as an invalid request.
    QJsonObject noData = WriteParams;
    noData.remove("data");

    QTest::newRow("enable") << "none"
                            << "/enable" << QJsonObject { { "autoread", false } } << "";
    QTest::newRow("disable") << "praxv1"
                             << "/disable" << QJsonObject() << "";
    QTest::newRow("create on a blank card") << "blank"
                                            << "/card/create" << create << "";
    QTest::newRow("create on a used card") << "praxv1"
                                           << "/card/create" << create << "";
    // With no card placed, each card method is refused with "No card in field".
    QTest::newRow("create without card") << "none"
                                         << "/card/create" << create << "No card in field";
    QTest::newRow("create unknown template")
        << "blank"
        << "/card/create" << QJsonObject { { "template", "X" } } << "Unknown template";
    // Create refuses foreign, unwritable and unreadable cards, but formats a blank or PRAXv1 card
    // again.
    QTest::newRow("create on a foreign card") << "foreign"
                                              << "/card/create" << create << "Create failed";
    QTest::newRow("create on an unwritable card") << "writeFails"
                                                  << "/card/create" << create << "Create failed";
    QTest::newRow("create on an unreadable card") << "unreadable"
                                                  << "/card/create" << create << "Create failed";
    QTest::newRow("write") << "praxv1"
                           << "/card/write" << WriteParams << "";
    QTest::newRow("write to the card in the field") << "praxv1"
                                                    << "/card/write" << anyUid << "";
    QTest::newRow("write without card") << "none"
                                        << "/card/write" << WriteParams << "No card in field";
    QTest::newRow("write another uid") << "praxv1"
                                       << "/card/write" << otherUid << "UID mismatch";
    // Writing a blank card needs a create first; a foreign card is refused the same way.
    QTest::newRow("write before create") << "blank"
                                         << "/card/write" << WriteParams << "Template mismatch";
    QTest::newRow("write to a foreign card") << "foreign"
                                             << "/card/write" << WriteParams << "Template mismatch";
    QTest::newRow("write to an unwritable card") << "writeFails"
                                                 << "/card/write" << WriteParams << "Write failed";
    QTest::newRow("write to an unreadable card") << "unreadable"
                                                 << "/card/write" << WriteParams << "Write failed";
    QTest::newRow("write without data") << "praxv1"
                                        << "/card/write" << noData << "Invalid request";
    QTest::newRow("read") << "praxv1"
                          << "/card/read" << readAuto << "";
    // Reading with "auto" accepts any template, a foreign or blank card included.
    QTest::newRow("read a foreign card") << "foreign"
                                         << "/card/read" << readAuto << "";
    QTest::newRow("read a blank card") << "blank"
                                       << "/card/read" << readAuto << "";
    QTest::newRow("read without card") << "none"
                                       << "/card/read" << readAuto << "No card in field";
    // An undetectable card answers as if the field were empty.
    QTest::newRow("read an undetectable card") << "undetectable"
                                               << "/card/read" << readAuto << "No card in field";
    QTest::newRow("read an unreadable card") << "unreadable"
                                             << "/card/read" << readAuto << "Read failed";
    // Naming PRAXv1 explicitly refuses a card of another template.
    QTest::newRow("read another template") << "foreign"
                                           << "/card/read" << create << "Template mismatch";
}

// Calls the row's method, then checks either the refusal together with an unchanged card, or a
// successful answer describing the card.
void TestSimRfidReader::requestAnswers()
{
    QFETCH(QString, card);
    QFETCH(QString, method);
    QFETCH(QJsonObject, params);
    QFETCH(QString, error);

    if (card != QLatin1String("none"))
        placeCard(makeCard(card));
    // Taken before the call so that a refusal can be shown to have changed nothing. With no card
    // placed, this is whatever the lane returns for an absent UID, compared the same way.
    const SimCard before = m_rig->peer<CardDevicesSim>().lane().card(QStringLiteral("04C0FFEE000001"));

    const SimTerminal::Reply reply = call(method, params);
    // ok only means an answer arrived. A refusal is still ok, with "completed": false in the body.
    QVERIFY(reply.ok);
    if (!error.isEmpty()) {
        QCOMPARE(reply.answer(), failure(error));
        // A refused request leaves the card as it was.
        QCOMPARE(m_rig->peer<CardDevicesSim>().lane().card(QStringLiteral("04C0FFEE000001")), before);
        return;
    }
    QCOMPARE(reply.answer().value("completed"), QJsonValue(true));
    QVERIFY(reply.answer().value("data").isObject());
    QVERIFY(!reply.answer().contains("error"));
    // Card methods answer with the card's uid, type 4 and the template the lane now holds, which
    // after a create is the new one.
    if (method.startsWith("/card/")) {
        const QJsonObject data = reply.answer().value("data").toObject();
        QCOMPARE(data.value("uid").toString(), QStringLiteral("04C0FFEE000001"));
        QCOMPARE(data.value("type").toInt(), 4);
        QCOMPARE(data.value("template").toString(),
            m_rig->peer<CardDevicesSim>().lane().card(data.value("uid").toString()).templateName);
    }
}

// Publishes a truncated JSON body directly and waits for the response on the topic with the same
// request id.
void TestSimRfidReader::malformedRequestIsRefused()
{
    SimTerminal& terminal = m_rig->terminal();
    // The response topic mirrors the request topic with "response" in place of "request" and the
    // same id, here 7.
    const QString response = m_rig->base("rfid") + "/card/read/response/7";
    QVERIFY(terminal.publish(m_rig->base("rfid") + "/card/read/request/7", "{\"template\":"));
    QVERIFY(terminal.waitFor(response));
    QCOMPARE(terminal.documents(response).first(), failure("Invalid request"));

    // The request is in the service's log all the same.
    const QList<SimService::Request> requests = m_rig->peer<CardDevicesSim>().reader().requests("/card/read");
    // Exactly one /card/read request is logged, with id 7 and its raw payload.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().id, QStringLiteral("7"));
    QCOMPARE(requests.first().payload, QByteArray("{\"template\":"));
}

// With a card already at the reader, enable must publish Searching, then answer, then report the
// card found, then publish CardFound.
void TestSimRfidReader::enableSearchesBeforeAnswerAndFindsAfter()
{
    placeCard(makeCard("praxv1"));
    SimTerminal& terminal = m_rig->terminal();
    // Clears the message log so the indices below count only from this call on.
    terminal.clear();

    // autoread false keeps /card/autoread out of the sequence.
    QVERIFY(call("/enable", { { "autoread", false } }).ok);
    // Waiting for CardFound (3) means every earlier message is already in the log when the indices
    // are taken.
    QVERIFY(terminal.waitForDocument(m_rig->base("rfid") + "/status", status(3)));

    // These are positions in the terminal's log, -1 when missing; comparing them checks
    // publication order.
    const int searching = terminal.indexOfDocument(m_rig->base("rfid") + "/status", status(2));
    const int answer = terminal.indexOf(terminal.lastResponseTopic());
    const int found = terminal.indexOf(m_rig->base("rfid") + "/card/found");
    const int cardFound = terminal.indexOfDocument(m_rig->base("rfid") + "/status", status(3));
    QVERIFY(searching >= 0);
    QVERIFY2(searching < answer, "Searching must come before the answer");
    QVERIFY2(answer < found, "a card is reported only once the terminal has the answer");
    QVERIFY2(found < cardFound, "the found event comes before the CardFound status");
    QCOMPARE(terminal.messages().at(found).json(), QJsonObject({ { "uid", "04C0FFEE000001" }, { "type", 4 } }));
    // The reader published /card/found once and remembers the found UID.
    QVERIFY(m_rig->peer<CardDevicesSim>().reader().published("/card/found").size() == 1);
    QCOMPARE(m_rig->peer<CardDevicesSim>().reader().foundUid(), QStringLiteral("04C0FFEE000001"));
}

// With setFoundBeforeReply on, found and CardFound are published before the enable answer.
void TestSimRfidReader::foundBeforeReplyVariant()
{
    placeCard(makeCard("praxv1"));
    // Set before enable so that it applies to this enable's sequence.
    m_rig->peer<CardDevicesSim>().reader().setFoundBeforeReply(true);
    SimTerminal& terminal = m_rig->terminal();
    terminal.clear();

    QVERIFY(call("/enable", { { "autoread", false } }).ok);
    const int found = terminal.indexOf(m_rig->base("rfid") + "/card/found");
    const int cardFound = terminal.indexOfDocument(m_rig->base("rfid") + "/status", status(3));
    const int answer = terminal.indexOf(terminal.lastResponseTopic());
    QVERIFY(found >= 0 && cardFound >= 0);
    QVERIFY(found < cardFound);
    QVERIFY2(cardFound < answer, "in this variant the card is reported before the answer");
    // The enable answer has an empty data object.
    QCOMPARE(terminal.messages().at(answer).json(), QJsonObject({ { "completed", true }, { "data", QJsonObject() } }));
}

// Disable publishes Idle before answering, publishes no removed event and leaves the card on the
// lane.
void TestSimRfidReader::disableGoesIdleBeforeAnswer()
{
    placeCard(makeCard("praxv1"));
    SimTerminal& terminal = m_rig->terminal();
    QVERIFY(call("/enable", { { "autoread", false } }).ok);
    // Clears the log only once CardFound has arrived, so the indices below start from the disable.
    QVERIFY(terminal.waitForDocument(m_rig->base("rfid") + "/status", status(3)));
    terminal.clear();

    QVERIFY(call("/disable").ok);
    // Idle (1) must come before the disable answer.
    const int idle = terminal.indexOfDocument(m_rig->base("rfid") + "/status", status(1));
    const int answer = terminal.indexOf(terminal.lastResponseTopic());
    QVERIFY(idle >= 0);
    QVERIFY2(idle < answer, "Idle must come before the answer");
    QVERIFY(!m_rig->peer<CardDevicesSim>().reader().isEnabled());
    // The field goes off: the card is not reported removed, the card stays where it is.
    QCOMPARE(terminal.indexOf(m_rig->base("rfid") + "/card/removed"), -1);
    // The card has not moved: it is still at the reader.
    QCOMPARE(m_rig->peer<CardDevicesSim>().lane().placeOf("04C0FFEE000001"), SimLane::Reader);
}

// While enabled, moving cards onto and off the reader's place raises found and removed events with
// a status change after each.
void TestSimRfidReader::cardLeavingAndArrivingInTheField()
{
    SimLane& lane = m_rig->peer<CardDevicesSim>().lane();
    SimTerminal& terminal = m_rig->terminal();
    QVERIFY(call("/enable", { { "autoread", false } }).ok);
    // Enabled with no card, the reader publishes Searching (2).
    QVERIFY(terminal.waitForDocument(m_rig->base("rfid") + "/status", status(2)));

    placeCard(makeCard("praxv1"));
    QVERIFY(terminal.waitFor(m_rig->base("rfid") + "/card/found"));
    QVERIFY(terminal.waitForDocument(m_rig->base("rfid") + "/status", status(3)));
    terminal.clear();

    // Moving the card from Reader to Box takes it out of the field; the reader goes back to
    // Searching after publishing /card/removed.
    QVERIFY(lane.move("04C0FFEE000001", SimLane::Box));
    QVERIFY(terminal.waitForDocument(m_rig->base("rfid") + "/status", status(2)));
    const int removed = terminal.indexOf(m_rig->base("rfid") + "/card/removed");
    QVERIFY(removed >= 0);
    // The removed event comes before the Searching status.
    QVERIFY(removed < terminal.indexOfDocument(m_rig->base("rfid") + "/status", status(2)));
    QCOMPARE(terminal.messages().at(removed).json(), QJsonObject({ { "uid", "04C0FFEE000001" }, { "type", 4 } }));

    // Events are never retained: a terminal connecting now sees only the documents.
    SimTerminal late(m_broker, { m_rig->base("rfid") }, QStringLiteral("late-terminal"));
    // A new client subscribed now shows which topics were retained.
    QVERIFY(late.waitReady());
    // Waiting for the retained /info means the retained messages have been delivered before the
    // absence of events is checked.
    QVERIFY(late.waitForDocument(m_rig->base("rfid") + "/info", {}));
    QCOMPARE(late.indexOf(m_rig->base("rfid") + "/card/found"), -1);
    QCOMPARE(late.indexOf(m_rig->base("rfid") + "/card/removed"), -1);
    // Every publication the reader made is retained exactly when it is /info or /status.
    for (const SimService::Publication& publication : m_rig->peer<CardDevicesSim>().reader().publications())
        QCOMPARE(publication.retained, publication.topic.endsWith("/info") || publication.topic.endsWith("/status"));
}

// Reads once without enabling, then moves the card and disables. Neither step may raise a found or
// removed event.
void TestSimRfidReader::disabledReaderReportsNothing()
{
    SimTerminal& terminal = m_rig->terminal();
    placeCard(makeCard("praxv1"));
    // A later request on the same connection proves that nothing was published before it.
    QVERIFY(call("/card/read", { { "template", "auto" }, { "usageLogs", 0 } }).ok);
    // Moving the card to the mouth would raise /card/removed if the reader were enabled.
    QVERIFY(m_rig->peer<CardDevicesSim>().lane().move("04C0FFEE000001", SimLane::Mouth));
    // This answer arrives after anything published before it on the connection, so its arrival
    // makes the checks below meaningful.
    QVERIFY(call("/disable").ok);
    QCOMPARE(terminal.indexOf(m_rig->base("rfid") + "/card/found"), -1);
    QCOMPARE(terminal.indexOf(m_rig->base("rfid") + "/card/removed"), -1);
    QVERIFY(m_rig->peer<CardDevicesSim>().reader().published("/card/found").isEmpty());
}

// autoread sends either the card's document or an error, depending on whether the card reads.
void TestSimRfidReader::autoread_data()
{
    QTest::addColumn<QString>("card");
    QTest::addColumn<bool>("readable");

    QTest::newRow("readable") << "praxv1" << true;
    QTest::newRow("unreadable") << "unreadable" << false;
}

// Enables with autoread and checks the /card/autoread document and that it comes after
// /card/found.
void TestSimRfidReader::autoread()
{
    QFETCH(QString, card);
    QFETCH(bool, readable);

    placeCard(makeCard(card));
    SimTerminal& terminal = m_rig->terminal();
    QVERIFY(call("/enable", { { "autoread", true } }).ok);
    QVERIFY(terminal.waitFor(m_rig->base("rfid") + "/card/autoread"));
    const QJsonObject document = terminal.documents(m_rig->base("rfid") + "/card/autoread").first();
    // A readable card's autoread equals a freshly made card's document, so the reader sends the
    // card as stored.
    if (readable)
        QCOMPARE(document, makeCard(card).document());
    else
        QCOMPARE(document, QJsonObject({ { "error", QJsonObject { { "what", "Read failed" } } } }));
    QVERIFY(terminal.indexOf(m_rig->base("rfid") + "/card/found")
        < terminal.indexOf(m_rig->base("rfid") + "/card/autoread"));
}

// Formats a blank card, then writes an entry and an exit as lanes do, each write carrying only its
// new record. The card accumulates both records.
void TestSimRfidReader::payloadRoundTrip()
{
    placeCard(makeCard("blank"));
    // The card must be PRAXv1 before the writes below, which the reader otherwise refuses with
    // "Template mismatch".
    QVERIFY(call("/card/create", { { "template", "PRAXv1" } }).ok);

    // Two passages written as the lanes write them: each write carries only its own record.
    PRAXv1Card entry;
    // Builds the entry state locally: status, customs id, one record and the counter raised to 1.
    entry.setStatus("active");
    entry.setCustomsId(42);
    entry.addUsageLog("entry", "T-ENTRY", "L-1");
    QVERIFY(entry.incrUsageCounter(1));
    entry.setUid("04C0FFEE000001");
    // The write request is the card's JSON with its data set beside it.
    QJsonObject params = entry.toJson();
    params.insert("data", entry.data());
    const SimTerminal::Reply written = call("/card/write", params);
    QCOMPARE(written.answer().value("completed"), QJsonValue(true));
    // The write's answer echoes the written data, which has only the entry record.
    QCOMPARE(written.answer().value("data").toObject().value("data").toObject().value("usageLog").toArray().size(), 1);

    // Reads back only the last record and rebuilds the card from it, the way a lane does before it
    // writes.
    const SimTerminal::Reply first
        = call("/card/read", { { "template", "auto" }, { "usageLogs", 1 }, { "topupLogs", 0 } });
    auto exit = PRAXv1Card::fromJson(first.answer().value("data").toObject());
    QVERIFY(exit);
    // The exit is added before the second increment, so the record carries counter 1 and the card
    // ends at 2.
    exit->addUsageLog("exit", "T-EXIT", "L-2");
    QVERIFY(exit->incrUsageCounter(1));
    params = exit->toJson();
    params.insert("data", exit->data());
    const SimTerminal::Reply rewritten = call("/card/write", params);
    const QJsonArray answered
        = rewritten.answer().value("data").toObject().value("data").toObject().value("usageLog").toArray();
    // The second write's answer again holds just its one record, the exit.
    QCOMPARE(answered.size(), 1);
    QCOMPARE(answered.first().toObject().value("type").toString(), QStringLiteral("exit"));

    // The card keeps both records; a read returns the last ones asked for.
    QCOMPARE(m_rig->peer<CardDevicesSim>().lane().card("04C0FFEE000001").usageLog().size(), 2);
    // A read asking for one record returns the newest, the exit. The customs id, status and
    // counter of 2 are carried over from the card.
    const SimTerminal::Reply last
        = call("/card/read", { { "template", "auto" }, { "usageLogs", 1 }, { "topupLogs", 0 } });
    auto read = PRAXv1Card::fromJson(last.answer().value("data").toObject());
    QVERIFY(read);
    QCOMPARE(read->usageCounter(), 2);
    QCOMPARE(read->customsId(), 42);
    QCOMPARE(read->status(), QStringLiteral("active"));
    QCOMPARE(read->usageLogs().size(), 1);
    QCOMPARE(read->usageLogs().first().type, QStringLiteral("exit"));
    QCOMPARE(read->usageLogs().first().usageCounter, 1);
    // Asking for up to 5 records returns both, because that is all the card holds.
    const SimTerminal::Reply all = call("/card/read", { { "template", "PRAXv1" }, { "usageLogs", 5 } });
    QCOMPARE(PRAXv1Card::fromJson(all.answer().value("data").toObject())->usageLogs().size(), 2);
}

// Each row is card data that a terminal might reject as damaged, such as a missing counter, one
// out of range, a wrongly typed info or log. The reader must hand it over unchanged.
void TestSimRfidReader::storedPayloadIsReadAsStored_data()
{
    QTest::addColumn<QJsonObject>("payload");

    const QJsonObject info { { "version", 0 }, { "customsId", 3 }, { "status", "active" } };
    QTest::newRow("empty") << QJsonObject();
    QTest::newRow("counter beyond 32 bits")
        << QJsonObject { { "info", info }, { "usageCounter", 1099511627776.0 }, { "usageLog", QJsonArray() } };
    QTest::newRow("negative counter") << QJsonObject { { "info", info }, { "usageCounter", -1 },
        { "usageLog", QJsonArray() } };
    QTest::newRow("counter that cannot grow")
        << QJsonObject { { "info", info }, { "usageCounter", 2147483647 }, { "usageLog", QJsonArray() } };
    QTest::newRow("info as text") << QJsonObject { { "info", "active" }, { "usageCounter", 1 } };
    QTest::newRow("log as object") << QJsonObject { { "info", info }, { "usageCounter", 1 },
        { "usageLog", QJsonObject { { "type", "entry" } } } };
}

// Stores the row's data on a PRAXv1 card unchecked and reads it with "auto".
void TestSimRfidReader::storedPayloadIsReadAsStored()
{
    QFETCH(QJsonObject, payload);

    // Damaged cards from the field: the reader hands over what the card holds, the terminal judges it.
    SimCard card = makeCard("blank");
    // Only the template is set; the data is the row's, unvalidated.
    card.templateName = PRAXv1Card::Name;
    card.data = payload;
    placeCard(card);
    const SimTerminal::Reply reply
        = call("/card/read", { { "template", "auto" }, { "usageLogs", 1 }, { "topupLogs", 0 } });
    QCOMPARE(reply.answer().value("completed"), QJsonValue(true));
    // The answer equals the card's own document built with argument 1, matching the one usage log
    // asked for. Its data is exactly the stored payload.
    QCOMPARE(reply.answer().value("data").toObject(), card.document(1));
    QCOMPARE(reply.answer().value("data").toObject().value("data").toObject(), payload);
}

// A card with WriteCorrupts fails the write and is left unreadable, with its stored records
// unchanged.
void TestSimRfidReader::tornWriteLeavesCardUnreadable()
{
    SimCard card = makeCard("praxv1");
    // Replaces the card's faults with WriteCorrupts only.
    card.faults = SimCard::WriteCorrupts;
    placeCard(card);

    QCOMPARE(call("/card/write", WriteParams).answer(), failure("Write failed"));
    const SimCard torn = m_rig->peer<CardDevicesSim>().lane().card(card.uid);
    // After the failed write, the card carries the Unreadable flag.
    QVERIFY(torn.faults & SimCard::Unreadable);
    // The log is the one the card had before the write; the exit record of WriteParams was not
    // stored.
    QCOMPARE(torn.usageLog(), card.usageLog());
    // The torn card now fails every read.
    QCOMPARE(call("/card/read", { { "template", "auto" }, { "usageLogs", 1 } }).answer(), failure("Read failed"));
}

// Drives the reader's own state directly: while it is Updating or Error, every request is refused,
// and once it is Idle again enable works.
void TestSimRfidReader::updatingReaderRefusesRequests()
{
    SimRfidReader& reader = m_rig->peer<CardDevicesSim>().reader();
    SimTerminal& terminal = m_rig->terminal();
    placeCard(makeCard("praxv1"));

    // Searching cannot be set directly; setReaderState returns false for it.
    QVERIFY(!reader.setReaderState(SimRfidReader::Searching));
    // Updating publishes status 4 and makes enable and read answer "Reader not ready".
    QVERIFY(reader.setReaderState(SimRfidReader::Updating));
    QVERIFY(terminal.waitForDocument(m_rig->base("rfid") + "/status", status(4)));
    QCOMPARE(call("/enable", { { "autoread", false } }).answer(), failure("Reader not ready"));
    QCOMPARE(call("/card/read", { { "template", "auto" } }).answer(), failure("Reader not ready"));

    // Error publishes status 5 with the given text as the error, and disable is refused too.
    QVERIFY(reader.setReaderState(SimRfidReader::Error, "Antenna fault"));
    QVERIFY(terminal.waitForDocument(m_rig->base("rfid") + "/status", status(5, "Antenna fault")));
    QCOMPARE(call("/disable").answer(), failure("Reader not ready"));

    // Back at Idle (1), requests are answered again.
    QVERIFY(reader.setReaderState(SimRfidReader::Idle));
    QVERIFY(terminal.waitForDocument(m_rig->base("rfid") + "/status", status(1)));
    QVERIFY(call("/enable", { { "autoread", false } }).answer().value("completed").toBool());
}

// Runs without a GUI application.
QTEST_GUILESS_MAIN(TestSimRfidReader)
#include "tst_simrfidreader.moc"

/*
 * Drives the terminal's RFID client with data-driven Qt tests. Each test places simulated cards on
 * the lane, sends control commands through the rig and checks how each deferred request settles.
 * watch attaches done and fail handlers. They record how often a request settled, whether it
 * resolved, and the client's state and active card at that instant. settle waits for that record,
 * and call maps a table's request name to a client method. Every request test first places the
 * card and applies setup commands, waiting until the rig is synced, and only then issues the
 * request, so the reader already reflects the row's conditions.
 */
#include "cards/PRAXv1Card.h"
#include "support/CardCase.h"
#include "support/CardRig.h"
#include "support/MqttBroker.h"
#include "support/Outcome.h"
#include "support/TransportFault.h"
#include "support/WaitUntil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using manager::Dispenser;
using manager::RFID;

// The terminal's RFID reader client against the simulated reader service, through a real broker: the two must agree
// on the documents, the requests and their answers, and the order in which they come.

namespace {

// Every card built by makeCard carries this UID, so found, read and active cards are compared
// against it as a string.
const QString Uid = QStringLiteral("04C0FFEE000001");

// The client's time limit of a request in the transport fault rows, and how late a late answer comes.
constexpr int LimitMs = 100;
// Passed to addTransportFaultRows as the delay of the late-answer rows; transportFaults then
// checks that such an answer settles nothing a second time.
constexpr int LateMs = 250;

QString uidOf(const Tag::Ptr& tag)
{
    return tag ? tag->uid() : QStringLiteral("<none>");
}

// The template of a card the client made, "" when it made none.
QString templateOf(const Tag::Ptr& tag)
{
    // A null tag, or a tag that is not a Card, yields the empty string the tables use for "no card
    // made".
    const Card::Ptr card = tag.dynamicCast<Card>();
    return card ? card->name() : QString();
}

// One usage log entry in the card document's JSON form, used to seed the log of a prepared card.
QJsonObject usage(const QString& type, int counter)
{
    return { { "timestamp", "2026-02-01T08:00:00" }, { "type", type }, { "usageCounter", counter },
        { "deviceId", "ENTRY-09" }, { "locationId", "LOC-1" } };
}

// A card of the lane as the tables name it, always with the same UID.
SimCard makeCard(const QString& kind)
{
    // Every kind starts as a blank card with the shared UID; "blank" returns it unchanged.
    SimCard card = SimCard::blank(Uid);
    if (kind == QLatin1String("blank"))
        return card;
    // A template the terminal does not know, with an arbitrary payload; the tables expect the
    // client to make no card of it.
    if (kind == QLatin1String("foreign")) {
        card.templateName = QStringLiteral("FOREIGNv2");
        card.data = QJsonObject { { "balance", 12 } };
        return card;
    }
    // Any other kind (the tables pass "praxv1" and "damaged") gets the PRAXv1 template, a counter
    // of 1 and one entry record.
    card.format(PRAXv1Card::Name);
    card.write({ { "usageCounter", 1 }, { "usageLog", QJsonArray { usage("entry", 0) } } });
    // A negative counter, which the read and autoread tables expect the client to make no card of.
    if (kind == QLatin1String("damaged"))
        card.data.insert(QStringLiteral("usageCounter"), -1);
    return card;
}

// The record entryCard writes; the round trip compares read logs to it, and its fields reappear in
// the expected JSON with usageCounter 0.
const PRAXv1Card::_Usage EntryRecord { QStringLiteral("entry"), QStringLiteral("ENTRY-01"), QStringLiteral("LOC-7"),
    QDateTime(QDate(2026, 3, 1), QTime(10, 20, 30)), 0 };

// A card as the entry lane hands it to the card issuer: no UID, the payload of one passage.
QSharedPointer<PRAXv1Card> entryCard(const QString& uid = {})
{
    // With the default empty UID the write payload carries "uid":"", as the round trip checks; a
    // different UID makes the "write to another card" row fail with "UID mismatch".
    auto card = QSharedPointer<PRAXv1Card>::create();
    card->setUid(uid);
    card->setStatus(QStringLiteral("active"));
    card->setCustomsId(7);
    card->addUsageLog(EntryRecord);
    // The payload then carries usageCounter 1, as the expected JSON in the round trip shows.
    card->incrUsageCounter(1);
    return card;
}

// The service's method for a request of the tables.
QString methodOf(const QString& request)
{
    // For example "enable" gives "/enable", "read" gives "/card/read", and "write to another card"
    // keeps only its first word and gives "/card/write"; failNext and the fault rows aim at these
    // methods.
    if (request == QLatin1String("enable") || request == QLatin1String("disable"))
        return QLatin1Char('/') + request;
    return QStringLiteral("/card/") + request.section(QLatin1Char(' '), 0, 0);
}

QByteArray compact(const QJsonObject& object)
{
    // QJsonObject keeps its keys sorted, so the compact bytes list keys alphabetically, which is
    // the order the expected literals use.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// How a request settled, with the client's state and active card at that very moment: what the card issuer sees
// when its next step runs.
struct Seen
{
    // Counts every done and fail call, so a test can assert that a request settled exactly once,
    // including after a late answer.
    int settles = 0;
    bool resolved = false;
    RFID::Result result;
    // Stays -1 if the client no longer existed when the request settled.
    int state = -1;
    QString activeCard;
};

} // namespace

class TestRfidSim : public CardCase
{
    Q_OBJECT

private slots:
    void identityAndState_data();
    void identityAndState();
    void enableThenFindTheCardInTheField();
    void cardArrivingAndLeavingWhileSearching();
    void cardFoundBeforeTheAnswerStaysActive();
    void waitWithoutCardTimesOut();
    void disableGoesIdleBeforeTheAnswer();
    void requests_data();
    void requests();
    void transportFaults_data();
    void transportFaults();
    void autoread_data();
    void autoread();
    void payloadRoundTripThroughBothLanes();
    void uidsFromTheReader_data();
    void uidsFromTheReader();

private:
    std::shared_ptr<Seen> watch(QDeferred<RFID::Result> deferred);
    std::shared_ptr<Seen> settle(QDeferred<RFID::Result> deferred);
    QDeferred<RFID::Result> call(const QString& request);
    // Places the card at the reader position and has the client find it.
    void findCard(const SimCard& card);
};

// Attaches handlers without waiting, so a caller can check right away whether the request settled
// synchronously. The Seen record is shared between both handlers and the caller. The QPointer
// keeps the handler from touching a destroyed client. State and active card are read inside the
// handler, so they show what the client's next step would see, before any later events run.
std::shared_ptr<Seen> TestRfidSim::watch(QDeferred<RFID::Result> deferred)
{
    auto seen = std::make_shared<Seen>();
    QPointer<RFID> rfid(&m_rig->rfid());
    // One recorder for both outcomes; the flag tells which handler fired.
    auto note = [seen, rfid](bool resolved, const RFID::Result& result) {
        ++seen->settles;
        seen->resolved = resolved;
        seen->result = result;
        if (rfid) {
            seen->state = rfid->state();
            seen->activeCard = uidOf(rfid->activeCard());
        }
    };
    deferred.done([note](const RFID::Result& result) { note(true, result); }).fail([note](const RFID::Result& result) {
        note(false, result);
    });
    return seen;
}

// If the request never settles in time, "Never settled" goes into the error, so error comparisons
// and QVERIFY2 messages show it while resolved stays false.
std::shared_ptr<Seen> TestRfidSim::settle(QDeferred<RFID::Result> deferred)
{
    const std::shared_ptr<Seen> seen = watch(deferred);
    if (!waitUntil([seen] { return seen->settles > 0; }))
        seen->result.error = QStringLiteral("Never settled");
    return seen;
}

// Table names map to client calls. "write to another card" writes with a UID that differs from the
// card in the field, and any other name, including "write", writes entryCard with an empty UID.
QDeferred<RFID::Result> TestRfidSim::call(const QString& request)
{
    RFID& rfid = m_rig->rfid();
    // enable(false) is the plain form; the autoread tests use enable(true) and expect autoread
    // signals.
    if (request == QLatin1String("enable"))
        return rfid.enable(false);
    if (request == QLatin1String("disable"))
        return rfid.disable();
    if (request == QLatin1String("create"))
        return rfid.createCard(PRAXv1Card::Name);
    // The second argument limits how many log records come back: the round trip gets only the last
    // record with 1 and both with 10.
    if (request == QLatin1String("read"))
        return rfid.readCard(QStringLiteral("auto"), 1);
    if (request == QLatin1String("write to another card"))
        return rfid.writeCard(entryCard(QStringLiteral("04DEAD00000000")));
    return rfid.writeCard(entryCard());
}

// Places the card before enabling so the reader sees it as soon as its field comes up, then waits
// until the client reports that very UID. A failed QVERIFY returns only from this helper, so
// callers check QTest::currentTestFailed.
void TestRfidSim::findCard(const SimCard& card)
{
    QVERIFY(m_rig->lane().addCard(card, SimLane::Reader));
    const std::shared_ptr<Seen> enabled = settle(m_rig->rfid().enable(false));
    QVERIFY2(enabled->resolved, qPrintable(enabled->result.error));
    QVERIFY(waitUntil([this, &card] {
        return m_rig->rfid().state() == RFID::CardFound && uidOf(m_rig->rfid().activeCard()) == card.uid;
    }));
}

void TestRfidSim::identityAndState_data()
{
    QTest::addColumn<bool>("found"); // the client finds a card first
    QTest::addColumn<QString>("commands");
    QTest::addColumn<bool>("stopped"); // then the service stops
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("activeCard");

    // Control commands go to the rig as JSON strings; several can be sent at once as a JSON array,
    // as the "error cleared" row does.
    const QString updating = R"({"cmd":"readerState","state":"Updating","error":"Firmware update"})";
    const QString error = R"({"cmd":"readerState","state":"Error","error":"Antenna fault"})";
    const QString idle = R"({"cmd":"readerState","state":"Idle"})";
    const QString offline = R"({"cmd":"online","service":"rfid","value":false})";

    // State travels as an int so it compares directly with rfid.state().
    QTest::newRow("idle once started") << false << "" << false << int(RFID::Idle) << ""
                                       << "<none>";
    QTest::newRow("updating") << false << updating << false << int(RFID::Updating) << "Firmware update"
                              << "<none>";
    QTest::newRow("error") << false << error << false << int(RFID::Error) << "Antenna fault"
                           << "<none>";
    QTest::newRow("error cleared") << false << "[" + error + "," + idle + "]" << false << int(RFID::Idle) << ""
                                   << "<none>";
    QTest::newRow("card found") << true << "" << false << int(RFID::CardFound) << "" << Uid;
    QTest::newRow("idle clears the found card") << true << idle << false << int(RFID::Idle) << ""
                                                << "<none>";
    // The offline announcement alone moves the client to Error with "Service is offline", without
    // any reader state command.
    QTest::newRow("service offline") << false << offline << false << int(RFID::Error) << "Service is offline"
                                     << "<none>";
    QTest::newRow("offline keeps the found card")
        << true << offline << false << int(RFID::Error) << "Service is offline" << Uid;
    QTest::newRow("service back online")
        << false
        << R"([{"cmd":"online","service":"rfid","value":false},{"cmd":"online","service":"rfid","value":true}])"
        << false << int(RFID::Idle) << ""
        << "<none>";
    // Stopping the reader service must end in the same state and error as the offline
    // announcement.
    QTest::newRow("service stopped") << false << "" << true << int(RFID::Error) << "Service is offline"
                                     << "<none>";
}

void TestRfidSim::identityAndState()
{
    QFETCH(bool, found);
    QFETCH(QString, commands);
    QFETCH(bool, stopped);
    QFETCH(int, state);
    QFETCH(QString, error);
    QFETCH(QString, activeCard);

    RFID& rfid = m_rig->rfid();
    // Finding a card first lets rows check whether a later command keeps or clears it.
    if (found) {
        findCard(makeCard("praxv1"));
        if (QTest::currentTestFailed())
            return;
    }
    QVERIFY(m_rig->run(commands));
    if (stopped)
        m_rig->reader().stop();

    // Polls all three conditions together; on timeout the message shows the state, error and
    // active card actually reached.
    QVERIFY2(waitUntil([&] {
        return rfid.state() == state && rfid.error() == error && uidOf(rfid.activeCard()) == activeCard;
    }),
        qPrintable(QStringLiteral("state %1, error \"%2\", active card %3")
                       .arg(RFID::stateToStr(rfid.state()), rfid.error(), uidOf(rfid.activeCard()))));
    // active() must be true exactly for Idle, Searching and CardFound, and false for Error and
    // Updating.
    QCOMPARE(rfid.active(), state == RFID::Idle || state == RFID::Searching || state == RFID::CardFound);

    // The identity comes with the retained info document and nothing above changes it.
    QCOMPARE(rfid.uid(), QStringLiteral("RDR-0001"));
    QCOMPARE(rfid.manufacturer(), QStringLiteral("Sim"));
    QCOMPARE(rfid.model(), QStringLiteral("SIM-RF"));
    QCOMPARE(rfid.firmware(), QStringLiteral("1.4.2"));
    QCOMPARE(rfid.software(), QStringLiteral("sim-1.0"));
}

void TestRfidSim::enableThenFindTheCardInTheField()
{
    RFID& rfid = m_rig->rfid();
    // Created before enabling, so any cardFound emitted during enable is counted.
    QSignalSpy found(&rfid, &RFID::cardFound);
    QVERIFY(m_rig->lane().addCard(makeCard("praxv1"), SimLane::Reader));

    // The Searching status comes before the answer, so the wait that follows is for the next card.
    const std::shared_ptr<Seen> enabled = settle(rfid.enable(false));
    QVERIFY(enabled->resolved);
    // Captured when the request settled: the client was already Searching, and no cardFound had
    // been emitted yet.
    QCOMPARE(enabled->state, int(RFID::Searching));
    QVERIFY(!enabled->result.card);
    QCOMPARE(enabled->activeCard, QStringLiteral("<none>"));
    QCOMPARE(found.count(), 0);

    // Waits up to 1000 ms for a card; the result carries the card found.
    const std::shared_ptr<Seen> waited = settle(rfid.waitCardFound(1000));
    QVERIFY2(waited->resolved, qPrintable(waited->result.error));
    QCOMPARE(uidOf(waited->result.card), Uid);
    QCOMPARE(waited->result.card->type(), Tag::MifareClassic1K);
    // The state may change after the wait resolves, hence a poll rather than a direct comparison.
    QVERIFY(waitUntil([&] { return rfid.state() == RFID::CardFound; }));
    QCOMPARE(uidOf(rfid.activeCard()), Uid);
    QCOMPARE(found.count(), 1);
    QCOMPARE(uidOf(found.first().first().value<Tag::Ptr>()), Uid);
}

void TestRfidSim::cardArrivingAndLeavingWhileSearching()
{
    RFID& rfid = m_rig->rfid();
    Dispenser& dispenser = m_rig->dispenser();
    QSignalSpy removed(&rfid, &RFID::cardRemoved);
    QVERIFY(settle(rfid.enable(false))->resolved);

    // The dispenser brings a blank card from the cartridge into the field of the searching reader.
    const QString uid = m_rig->lane().cardAt(SimLane::Cartridge);
    // Registered before the dispenser moves the card, so the wait is pending when the card
    // arrives.
    const std::shared_ptr<Seen> waited = watch(rfid.waitCardFound(3000));
    QVERIFY(m_rig->sync());
    Outcome<Dispenser::Result> issued(dispenser.issue());
    // The dispenser's answer and the found card can arrive in either order, so the test waits for
    // both.
    QVERIFY(waitUntil([&] { return waited->settles > 0 && issued.settled(); }));
    QVERIFY(issued.resolved());
    QVERIFY2(waited->resolved, qPrintable(waited->result.error));
    QCOMPARE(uidOf(waited->result.card), uid);
    QVERIFY(waitUntil([&] { return rfid.state() == RFID::CardFound; }));

    // Ejected to the mouth, it leaves the field: the client hears of it with the card it had.
    Outcome<Dispenser::Result> ejected(dispenser.eject());
    // The eject answer, cardRemoved and the return to Searching can come in any order, so all
    // three are awaited together.
    QVERIFY(waitUntil([&] { return ejected.settled() && removed.count() > 0 && rfid.state() == RFID::Searching; }));
    QVERIFY(ejected.resolved());
    QCOMPARE(removed.count(), 1);
    QCOMPARE(uidOf(removed.first().first().value<Tag::Ptr>()), uid);
    QVERIFY(!rfid.activeCard());
}

void TestRfidSim::cardFoundBeforeTheAnswerStaysActive()
{
    // A reader that reports the card before it answers "/enable": the answer, which carries no card, must not take
    // the found card away, and the wait that follows is for that card.
    RFID& rfid = m_rig->rfid();
    // Makes the simulated reader announce the card before it answers "/enable".
    QVERIFY(m_rig->run(R"({"cmd":"foundBeforeReply","value":true})"));
    QVERIFY(m_rig->lane().addCard(makeCard("praxv1"), SimLane::Reader));

    const std::shared_ptr<Seen> enabled = settle(rfid.enable(false));
    QVERIFY(enabled->resolved);
    QCOMPARE(enabled->state, int(RFID::CardFound));
    QCOMPARE(enabled->activeCard, Uid);

    // Checked right after watch: with a card already found the wait settles at once, with that
    // same card.
    const std::shared_ptr<Seen> waited = watch(rfid.waitCardFound(1000));
    QCOMPARE(waited->settles, 1);
    QVERIFY(waited->resolved);
    QCOMPARE(waited->result.card, rfid.activeCard());
}

void TestRfidSim::waitWithoutCardTimesOut()
{
    RFID& rfid = m_rig->rfid();
    QVERIFY(settle(rfid.enable(false))->resolved);

    // 100 ms with no card in the field.
    const std::shared_ptr<Seen> waited = settle(rfid.waitCardFound(100));
    QVERIFY(!waited->resolved);
    QCOMPARE(waited->result.error, QStringLiteral("Timeout"));
    QVERIFY(!waited->result.card);
    // A timed-out wait leaves the reader searching.
    QCOMPARE(rfid.state(), RFID::Searching);
}

void TestRfidSim::disableGoesIdleBeforeTheAnswer()
{
    RFID& rfid = m_rig->rfid();
    QSignalSpy removed(&rfid, &RFID::cardRemoved);
    findCard(makeCard("praxv1"));

    // Disable settles with the client already Idle and its active card cleared.
    const std::shared_ptr<Seen> disabled = settle(rfid.disable());
    QVERIFY(disabled->resolved);
    QCOMPARE(disabled->state, int(RFID::Idle));
    QCOMPARE(disabled->activeCard, QStringLiteral("<none>"));
    // The field went off; the card did not leave it.
    QCOMPARE(removed.count(), 0);
    QCOMPARE(m_rig->lane().placeOf(Uid), SimLane::Reader);

    // Checked right after watch: with RF off the wait fails at once instead of timing out.
    const std::shared_ptr<Seen> waited = watch(rfid.waitCardFound(1000));
    QCOMPARE(waited->settles, 1);
    QCOMPARE(waited->result.error, QStringLiteral("RF is disabled"));
}

void TestRfidSim::requests_data()
{
    QTest::addColumn<QString>("card"); // in the field, or "none"
    QTest::addColumn<QString>("setup"); // control commands
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("error"); // "" for success
    QTest::addColumn<QString>("made"); // template of the card the client makes of the answer, "" for none

    QTest::newRow("create on a blank card") << "blank"
                                            << ""
                                            << "create"
                                            << ""
                                            << "PRAXv1";
    // Create succeeds over an existing PRAXv1 payload too.
    QTest::newRow("create on a used card") << "praxv1"
                                           << ""
                                           << "create"
                                           << ""
                                           << "PRAXv1";
    QTest::newRow("create without a card") << "none"
                                           << ""
                                           << "create"
                                           << "No card in field"
                                           << "";
    QTest::newRow("create on a foreign card") << "foreign"
                                              << ""
                                              << "create"
                                              << "Create failed"
                                              << "";
    QTest::newRow("create on an unreadable card") << "praxv1"
                                                  << R"({"cmd":"cardFaults","place":"reader","faults":["unreadable"]})"
                                                  << "create"
                                                  << "Create failed"
                                                  << "";
    QTest::newRow("write to the card in the field") << "praxv1"
                                                    << ""
                                                    << "write"
                                                    << ""
                                                    << "PRAXv1";
    // A blank card has no template yet, so a PRAXv1 write is refused.
    QTest::newRow("write before create") << "blank"
                                         << ""
                                         << "write"
                                         << "Template mismatch"
                                         << "";
    QTest::newRow("write without a card") << "none"
                                          << ""
                                          << "write"
                                          << "No card in field"
                                          << "";
    QTest::newRow("write to an unwritable card") << "praxv1"
                                                 << R"({"cmd":"cardFaults","place":"reader","faults":["writeFails"]})"
                                                 << "write"
                                                 << "Write failed"
                                                 << "";
    QTest::newRow("write to another card") << "praxv1"
                                           << ""
                                           << "write to another card"
                                           << "UID mismatch"
                                           << "";
    QTest::newRow("read") << "praxv1"
                          << ""
                          << "read"
                          << ""
                          << "PRAXv1";
    // Blank, foreign and damaged reads resolve without error, yet the client makes no templated
    // card of them.
    QTest::newRow("read a blank card") << "blank"
                                       << ""
                                       << "read"
                                       << ""
                                       << "";
    QTest::newRow("read a foreign card") << "foreign"
                                         << ""
                                         << "read"
                                         << ""
                                         << "";
    QTest::newRow("read a damaged payload") << "damaged"
                                            << ""
                                            << "read"
                                            << ""
                                            << "";
    QTest::newRow("read an unreadable card") << "praxv1"
                                             << R"({"cmd":"cardFaults","place":"reader","faults":["unreadable"]})"
                                             << "read"
                                             << "Read failed"
                                             << "";
    // A card the reader cannot detect reads as if the field were empty.
    QTest::newRow("read an undetectable card") << "praxv1"
                                               << R"({"cmd":"cardFaults","place":"reader","faults":["undetectable"]})"
                                               << "read"
                                               << "No card in field"
                                               << "";
    QTest::newRow("read without a card") << "none"
                                         << ""
                                         << "read"
                                         << "No card in field"
                                         << "";
    // Two rows per request, ten in all. While Updating, every request including enable and disable
    // is refused with "Reader not ready". failNext aims at the request's own method, and its text
    // becomes the client's error.
    for (const char* request : { "enable", "disable", "create", "write", "read" }) {
        QTest::addRow("%s while updating", request)
            << "praxv1"
            << R"({"cmd":"readerState","state":"Updating","error":"Firmware update"})" << request << "Reader not ready"
            << "";
        QTest::addRow("%s refused by the service", request)
            << "praxv1"
            << QString(R"({"cmd":"failNext","service":"rfid","method":"%1","text":"Antenna busy"})")
                   .arg(methodOf(request))
            << request << "Antenna busy"
            << "";
    }
}

void TestRfidSim::requests()
{
    QFETCH(QString, card);
    QFETCH(QString, setup);
    QFETCH(QString, request);
    QFETCH(QString, error);
    QFETCH(QString, made);

    if (card != QLatin1String("none"))
        QVERIFY(m_rig->lane().addCard(makeCard(card), SimLane::Reader));
    QVERIFY(m_rig->run(setup));
    // Ensures the card and setup commands have reached the reader before the request goes out.
    QVERIFY(m_rig->waitSynced());
    // Copied after setup, so a failed request can be shown to leave the card on the lane as it
    // was.
    const SimCard before = m_rig->lane().card(Uid);

    const std::shared_ptr<Seen> seen = settle(call(request));
    QCOMPARE(seen->settles, 1);
    QCOMPARE(seen->result.error, error);
    // A request resolves exactly when its row expects no error.
    QCOMPARE(seen->resolved, error.isEmpty());
    QCOMPARE(templateOf(seen->result.card), made);
    if (!made.isEmpty())
        QCOMPARE(uidOf(seen->result.card), Uid);
    if (error.isEmpty() && request != QLatin1String("enable") && request != QLatin1String("disable")) {
        // Every answer with a card document, even one that makes no card, sets the active card.
        QCOMPARE(seen->activeCard, uidOf(seen->result.card));
    } else {
        // Failed requests, and enable and disable, leave the client with no active card.
        QCOMPARE(seen->activeCard, QStringLiteral("<none>"));
    }
    if (!error.isEmpty())
        QCOMPARE(m_rig->lane().card(Uid), before);
}

void TestRfidSim::transportFaults_data()
{
    QTest::addColumn<TransportFault>("fault");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("request");

    // An empty answer counts as an empty object: not completed, and no reason given.
    const TransportFailures<QString> failures { "Timeout", "Timeout", "Invalid response", "", "Timeout" };
    for (const char* request : { "enable", "disable", "create", "write", "read" })
        addTransportFaultRows(request, "rfid", methodOf(request), LateMs, failures, QString(request));
}

void TestRfidSim::transportFaults()
{
    QFETCH(TransportFault, fault);
    QFETCH(QString, error);
    QFETCH(QString, request);

    RFID& rfid = m_rig->rfid();
    SimRfidReader& reader = m_rig->reader();
    // The fault sets the client's request timeout from LimitMs before the request is made, so the
    // limit applies to it.
    rfid.setRequestTimeout(fault.timeLimit(LimitMs));
    QVERIFY(m_rig->lane().addCard(makeCard("praxv1"), SimLane::Reader));
    QVERIFY(m_rig->run(fault.command()));
    QVERIFY(m_rig->waitSynced());

    const std::shared_ptr<Seen> seen = settle(call(request));
    QVERIFY(!seen->resolved);
    QCOMPARE(seen->result.error, error);
    QVERIFY(!seen->result.card);
    // Exactly one request reached the reader: the client did not retry after the fault.
    QCOMPARE(reader.requests(fault.method).size(), 1);
    if (fault.kind == TransportFault::LateReply) {
        // The late answer finds the request settled: it settles nothing a second time.
        QVERIFY(SimRig::answered(reader, fault.method));
    }
    // After the fence any late traffic has been handled, so the settle count and error still being
    // unchanged shows nothing settled twice.
    QVERIFY(m_rig->fence());
    QCOMPARE(seen->settles, 1);
    QCOMPARE(seen->result.error, error);
}

void TestRfidSim::autoread_data()
{
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("faults"); // control commands
    QTest::addColumn<QString>("made"); // template of the card announced, "" for none
    QTest::addColumn<QString>("failure"); // text of cardAutoreadFailed, "" when it is not emitted
    QTest::addColumn<QString>("activeCard");

    QTest::newRow("issued card") << "praxv1"
                                 << ""
                                 << "PRAXv1"
                                 << "" << Uid;
    // A card without a payload the terminal knows reads as no card, which clears the found tag.
    QTest::newRow("blank card") << "blank"
                                << ""
                                << ""
                                << ""
                                << "<none>";
    QTest::newRow("foreign card") << "foreign"
                                  << ""
                                  << ""
                                  << ""
                                  << "<none>";
    QTest::newRow("damaged payload") << "damaged"
                                     << ""
                                     << ""
                                     << ""
                                     << "<none>";
    // A read failure is reported through cardAutoreadFailed, and the found tag stays active.
    QTest::newRow("unreadable card keeps the found tag")
        << "praxv1"
        << R"({"cmd":"cardFaults","place":"reader","faults":["unreadable"]})"
        << ""
        << "Read failed" << Uid;
}

void TestRfidSim::autoread()
{
    QFETCH(QString, card);
    QFETCH(QString, faults);
    QFETCH(QString, made);
    QFETCH(QString, failure);
    QFETCH(QString, activeCard);

    RFID& rfid = m_rig->rfid();
    QSignalSpy found(&rfid, &RFID::cardFound);
    QSignalSpy read(&rfid, &RFID::cardAutoread);
    QSignalSpy failed(&rfid, &RFID::cardAutoreadFailed);
    QVERIFY(m_rig->lane().addCard(makeCard(card), SimLane::Reader));
    QVERIFY(m_rig->run(faults));

    // enable(true) has the client read a found card on its own and announce the result.
    QVERIFY(settle(rfid.enable(true))->resolved);
    // Waits for either autoread outcome together with CardFound, since their order is not fixed.
    QVERIFY(waitUntil([&] { return read.count() + failed.count() > 0 && rfid.state() == RFID::CardFound; }));
    // Lets any signal still in flight arrive before the counts are checked.
    QVERIFY(m_rig->sync());
    QCOMPARE(found.count(), 1);
    QCOMPARE(read.count(), failure.isEmpty() ? 1 : 0);
    QCOMPARE(failed.count(), failure.isEmpty() ? 0 : 1);
    if (failure.isEmpty()) {
        // For the blank, foreign and damaged rows the announced card gives an empty template, and
        // the payload checks below run only when it is not null.
        const Card::Ptr announced = read.first().first().value<Card::Ptr>();
        QCOMPARE(templateOf(announced), made);
        if (announced) {
            const auto prax = announced.dynamicCast<PRAXv1Card>();
            QVERIFY(prax);
            QCOMPARE(prax->uid(), Uid);
            // Counter and log match what makeCard seeded: a counter of 1 and one entry record.
            QCOMPARE(prax->usageCounter(), 1);
            QCOMPARE(prax->usageLogs().size(), 1);
            // The announced card itself, the same pointer, becomes the active card.
            QCOMPARE(rfid.activeCard(), Tag::Ptr(announced));
        }
    } else {
        QCOMPARE(failed.first().first().toString(), failure);
    }
    QCOMPARE(uidOf(rfid.activeCard()), activeCard);
}

void TestRfidSim::payloadRoundTripThroughBothLanes()
{
    RFID& rfid = m_rig->rfid();
    Dispenser& dispenser = m_rig->dispenser();
    SimLane& lane = m_rig->lane();

    // Entry: a blank card from the cartridge is found, created and written, as the card issuer does it.
    Outcome<Dispenser::Result> issued(dispenser.issue());
    QVERIFY(waitUntil([&] { return issued.settled(); }));
    QVERIFY(issued.resolved());
    // After issue the card sits at the reader position, ready to be found once RF is enabled.
    const QString uid = lane.cardAt(SimLane::Reader);
    QVERIFY(!uid.isEmpty());
    QVERIFY(settle(rfid.enable(false))->resolved);
    const std::shared_ptr<Seen> found = settle(rfid.waitCardFound(1000));
    QCOMPARE(uidOf(found->result.card), uid);
    // Create must come before write; a blank card refuses a write with "Template mismatch".
    const std::shared_ptr<Seen> created = settle(rfid.createCard(PRAXv1Card::Name));
    QVERIFY2(created->resolved, qPrintable(created->result.error));
    QCOMPARE(uidOf(created->result.card), uid);

    const QSharedPointer<PRAXv1Card> entry = entryCard();
    const std::shared_ptr<Seen> written = settle(rfid.writeCard(entry));
    QVERIFY2(written->resolved, qPrintable(written->result.error));
    const auto writtenCard = written->result.card.dynamicCast<PRAXv1Card>();
    QVERIFY(writtenCard);
    QCOMPARE(writtenCard->uid(), uid);
    QCOMPARE(writtenCard->status(), QStringLiteral("active"));
    QCOMPARE(writtenCard->customsId(), 7);
    QCOMPARE(writtenCard->usageCounter(), 1);
    // The written card returned by the answer becomes the active card.
    QCOMPARE(rfid.activeCard(), written->result.card);

    // The write as it left the terminal, and the card as the reader keeps it.
    const QByteArray entryData = R"({"info":{"customsId":7,"status":"active","version":0},"usageCounter":1,)"
                                 R"("usageLog":[{"deviceId":"ENTRY-01","locationId":"LOC-7",)"
                                 R"("timestamp":"2026-03-01T10:20:30","type":"entry","usageCounter":0}]})";
    // The client sends entryCard's payload with its empty UID; the reader's stored document
    // carries its own type and the card's real UID around the same data.
    QCOMPARE(m_rig->reader().requests("/card/write").last().payload,
        QByteArray(R"({"data":)" + entryData + R"(,"template":"PRAXv1","type":0,"uid":""})"));
    QCOMPARE(compact(lane.card(uid).document()),
        QByteArray(R"({"data":)" + entryData + R"(,"template":"PRAXv1","type":4,"uid":")" + uid.toLatin1() + "\"}"));
    // RF goes off before the card leaves, so its departure is not reported as a removal.
    QVERIFY(settle(rfid.disable())->resolved);

    // The driver leaves with the card and inserts it at the exit.
    Outcome<Dispenser::Result> ejected(dispenser.eject());
    // Waits until the card reaches the mouth; takeCard then plays the driver taking it.
    QVERIFY(waitUntil([&] { return ejected.settled() && dispenser.cardInMouth(); }));
    QVERIFY(m_rig->simDispenser().takeCard());
    // RF is on before the dispenser accepts, so the inserted card is found; insertCard returns an
    // empty string on success.
    QVERIFY(settle(rfid.enable(false))->resolved);
    Outcome<Dispenser::Result> accepting(dispenser.enableAccept());
    QVERIFY(waitUntil([&] { return accepting.settled(); }));
    QCOMPARE(m_rig->simDispenser().insertCard(uid), QString());
    const std::shared_ptr<Seen> foundAtExit = settle(rfid.waitCardFound(1000));
    QCOMPARE(uidOf(foundAtExit->result.card), uid);

    // Exit: read with its last record, counted, a record added, written back.
    const std::shared_ptr<Seen> readAtExit = settle(rfid.readCard(QStringLiteral("auto"), 1));
    QVERIFY2(readAtExit->resolved, qPrintable(readAtExit->result.error));
    const auto exitCard = readAtExit->result.card.dynamicCast<PRAXv1Card>();
    QVERIFY(exitCard);
    QCOMPARE(exitCard->uid(), uid);
    QCOMPARE(exitCard->status(), QStringLiteral("active"));
    QCOMPARE(exitCard->customsId(), 7);
    QCOMPARE(exitCard->usageCounter(), 1);
    QCOMPARE(exitCard->usageLogs(), QList<PRAXv1Card::_Usage> { EntryRecord });
    // The exit record takes the counter as read, 1, matching "usageCounter":1 in the stored JSON
    // below.
    const PRAXv1Card::_Usage exitRecord { QStringLiteral("exit"), QStringLiteral("EXIT-02"), QStringLiteral("LOC-7"),
        QDateTime(QDate(2026, 3, 1), QTime(18, 5, 0)), exitCard->usageCounter() };
    exitCard->addUsageLog(exitRecord);
    // Raises the counter from 1 to 2; the call reports success as a bool.
    QVERIFY(exitCard->incrUsageCounter(1));
    QVERIFY(settle(rfid.writeCard(exitCard))->resolved);

    // The reader appended the record; a read of every record gives both passages in order.
    const std::shared_ptr<Seen> readBack = settle(rfid.readCard(QStringLiteral("auto"), 10));
    const auto backCard = readBack->result.card.dynamicCast<PRAXv1Card>();
    QVERIFY(backCard);
    QCOMPARE(backCard->usageCounter(), 2);
    QCOMPARE(backCard->usageLogs(), (QList<PRAXv1Card::_Usage> { EntryRecord, exitRecord }));
    QCOMPARE(compact(lane.card(uid).data),
        QByteArray(R"({"info":{"customsId":7,"status":"active","version":0},"usageCounter":2,)"
                   R"("usageLog":[{"deviceId":"ENTRY-01","locationId":"LOC-7",)"
                   R"("timestamp":"2026-03-01T10:20:30","type":"entry","usageCounter":0},)"
                   R"({"deviceId":"EXIT-02","locationId":"LOC-7",)"
                   R"("timestamp":"2026-03-01T18:05:00","type":"exit","usageCounter":1}]})"));
}

void TestRfidSim::uidsFromTheReader_data()
{
    QTest::addColumn<QString>("uid");
    QTest::addColumn<bool>("plausible");

    // 64 characters is accepted and 65 refused, so the length limit lies between them.
    QTest::newRow("64 characters") << QString(QStringLiteral("04") + QString(62, QLatin1Char('C'))) << true;
    QTest::newRow("65 characters") << QString(QStringLiteral("04") + QString(63, QLatin1Char('C'))) << false;
    // Control characters and an embedded log-like line must make the UID implausible.
    QTest::newRow("line break and escape code")
        << "04C0\n\x1b[2J[RFID] Active tag changed : old=<none> new=04FF" << false;
}

// A reader that names a card by no plausible UID: the client takes it neither as found, nor as read automatically,
// nor from a read's answer.
void TestRfidSim::uidsFromTheReader()
{
    QFETCH(QString, uid);
    QFETCH(bool, plausible);

    RFID& rfid = m_rig->rfid();
    QSignalSpy found(&rfid, &RFID::cardFound);
    QSignalSpy autoread(&rfid, &RFID::cardAutoread);
    SimCard card = makeCard(QStringLiteral("praxv1"));
    // Overrides the UID after makeCard, so the lane holds a PRAXv1 card under the row's UID.
    card.uid = uid;
    QVERIFY(m_rig->lane().addCard(card, SimLane::Reader));

    QVERIFY(settle(rfid.enable(true))->resolved);
    // The state reaches CardFound even for an implausible UID; only the card itself is withheld.
    QVERIFY(waitUntil([&rfid] { return rfid.state() == RFID::CardFound; }));
    // The reader sent its announcements before this answer.
    const std::shared_ptr<Seen> read = settle(rfid.readCard(QStringLiteral("auto"), 1));

    // An implausible UID emits neither cardFound nor cardAutoread.
    QCOMPARE(found.count(), plausible ? 1 : 0);
    QCOMPARE(autoread.count(), plausible ? 1 : 0);
    QCOMPARE(read->settles, 1);
    QCOMPARE(read->resolved, plausible);
    // A read's answer naming an implausible UID fails with "Invalid card UID" and carries no card.
    QCOMPARE(read->result.error, plausible ? QString() : QStringLiteral("Invalid card UID"));
    const QString taken = plausible ? uid : QStringLiteral("<none>");
    QCOMPARE(uidOf(read->result.card), taken);
    QCOMPARE(templateOf(read->result.card), plausible ? PRAXv1Card::Name : QString());
    QCOMPARE(uidOf(rfid.activeCard()), taken);
}

// No GUI application is needed; the event loop alone drives the broker traffic and the deferreds.
QTEST_GUILESS_MAIN(TestRfidSim)
#include "tst_rfidsim.moc"

/*
 * Tests a simulated card dispenser end to end over MQTT, covering its answers, the card movements
 * in its lane and the order of its status documents, events and replies. The broker is started
 * once for the whole run, while init() builds a fresh TerminalRig for each test, so no card or
 * setting carries over from one test to the next. A test typically feeds JSON control commands
 * through run(), calls a dispenser method through the rig's terminal, and then checks three
 * things: the reply, where each card sits in SimLane, and the position of each message in the
 * terminal's received sequence. Some tests also reach into CardDevicesSim directly to change
 * timing, ordering or driver behaviour before a call.
 */
#include "support/MqttBroker.h"
#include "support/TerminalRig.h"
#include "tools/CardDevicesSim.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {

// The answer every successful dispenser request is expected to return.
const QJsonObject Done { { "completed", true } };

// Builds the answer a refused request is expected to return: completed is false, and a nested
// error object holds the code and description, e.g. failure(4, "Cartridge empty") gives
// {"completed":false,"error":{"code":4,"description":"Cartridge empty"}}.
QJsonObject failure(int code, const QString& description)
{
    return { { "completed", false }, { "error", QJsonObject { { "code", code }, { "description", description } } } };
}

// Builds a status document holding only the service flag and the two card sensors; it is given to
// waitForDocument and indexOfDocument, where the tests pass only the fields they care about.
QJsonObject sensors(bool inRfid, bool inMouth)
{
    return { { "service", true }, { "device", QJsonObject { { "cardInRfid", inRfid }, { "cardInMouth", inMouth } } } };
}

} // namespace

// Each private slot is one test or its data table; init() and cleanup() bracket every test so that
// each one sees its own rig and its own lane of cards.
class TestSimDispenser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void infoAndStatusAreRetained();
    void movementAnswers_data();
    void movementAnswers();
    void statusOrder_data();
    void statusOrder();
    void disposedEventOrder_data();
    void disposedEventOrder();
    void driverTakesEjectedCard_data();
    void driverTakesEjectedCard();
    void insertedCardIsDrawnIn();
    void insertRefusals_data();
    void insertRefusals();
    void jamNextJamsThePath();
    void requestsQueueBehindAMovement();
    void pathChangedDuringMovement();
    void cartridgeLevel_data();
    void cartridgeLevel();
    void cardsAreConservedUnderRandomTraffic();
    void lostConnectionLeavesOfflineStatus();

private:
    // Sends one request to the dispenser's base topic plus the method suffix, with empty
    // parameters, and waits up to msec (5 s by default) for the Reply.
    SimTerminal::Reply call(const QString& method, int msec = 5000)
    {
        return m_rig->terminal().call(m_rig->base("dispenser"), method, {}, msec);
    }
    // Topic of the dispenser's retained status document, which the tests inspect after almost
    // every movement.
    QString status() const { return m_rig->base("dispenser") + "/status"; }

    // Shared by all tests and started once in initTestCase; the rig in m_rig is recreated for
    // every test on top of it.
    MqttBroker m_broker;
    std::unique_ptr<TerminalRig> m_rig;
};

void TestSimDispenser::initTestCase()
{
    // If the broker does not start, the whole case fails and the broker's own log is shown as the
    // reason.
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestSimDispenser::init()
{
    // The rig is built with the single entry "cards"; the tests reach its CardDevicesSim through
    // peer<CardDevicesSim>().
    m_rig = std::make_unique<TerminalRig>(m_broker, QStringList { "cards" });
    // The cartridge starts empty and the driver never takes a card on its own, so any card in a
    // test comes from its own setup and any taking is explicit.
    m_rig->set("cartridge", "0");
    m_rig->set("driver", "never");
    QVERIFY(m_rig->start());
}

void TestSimDispenser::cleanup()
{
    // Dropping the rig ends its services before the next test builds a new one on the same broker.
    m_rig.reset();
}

void TestSimDispenser::infoAndStatusAreRetained()
{
    // The model is changed before the late terminal connects, so the info it reads must already
    // carry "ELG0909".
    m_rig->peer<CardDevicesSim>().dispenser().setModel(SimDispenser::ExitModel);
    // This terminal connects after the rig has published, so everything it receives comes from
    // retained messages.
    SimTerminal late(m_broker, { m_rig->base("dispenser") }, QStringLiteral("late-terminal"));
    QVERIFY(late.waitReady());
    // The info document can change after the model switch, so the test waits for the one with the
    // new model before it compares the full document.
    QVERIFY(late.waitForDocument(
        m_rig->base("dispenser") + "/info", { { "device", QJsonObject { { "model", "ELG0909" } } } }));
    QCOMPARE(late.documents(m_rig->base("dispenser") + "/info").last(),
        QJsonObject(
            { { "device", QJsonObject { { "firmware", "2.1" }, { "manufacturer", "Sim" }, { "model", "ELG0909" } } },
                { "service", QJsonObject { { "version", "sim-1.0" } } } }));
    // The complete status of an idle exit-model dispenser with no cards: the cartridge text is
    // "none" at 0 percent, as the "exit model" row of cartridgeLevel also expects.
    const QJsonObject expected { { "service", true },
        { "device",
            QJsonObject { { "active", true }, { "isJammed", false }, { "isCartridgeDoorOpen", false },
                { "cardInMouth", false }, { "cardInRfid", false }, { "cartridge", "none" },
                { "cartridgePercent", 0 } } } };
    QVERIFY(late.waitForDocument(status(), expected));
    QCOMPARE(late.documents(status()).last(), expected);
}

void TestSimDispenser::movementAnswers_data()
{
    // Either one control object, an array of them, or an empty string for no setup at all.
    QTest::addColumn<QString>("setup"); // control commands
    QTest::addColumn<QString>("method");
    QTest::addColumn<QJsonObject>("answer");
    // The last four columns give the expected lane after the call: reader and mouth occupancy,
    // then the card counts in the box and in the cartridge.
    QTest::addColumn<bool>("inRfid");
    QTest::addColumn<bool>("inMouth");
    QTest::addColumn<int>("inBox");
    QTest::addColumn<int>("inCartridge");

    // Issue moves one card from the cartridge to the reader: with 2 cards loaded, 1 stays and the
    // reader holds the other.
    QTest::newRow("issue") << R"({"cmd":"cartridge","count":2})"
                           << "/issue" << Done << true << false << 0 << 1;
    // The reader already holds a card, so issue is refused and both cartridge cards stay in place.
    QTest::newRow("issue onto a card") << R"([{"cmd":"cartridge","count":2},)"
                                          R"({"cmd":"addCard","place":"reader"}])"
                                       << "/issue" << failure(14, "Card already in RF position") << true << false << 0
                                       << 2;
    QTest::newRow("issue from an empty cartridge")
        << ""
        << "/issue" << failure(4, "Cartridge empty") << false << false << 0 << 0;
    QTest::newRow("issue while inactive") << R"([{"cmd":"cartridge","count":2},)"
                                             R"({"cmd":"active","value":false}])"
                                          << "/issue" << failure(1, "Device not active") << false << false << 0 << 2;
    QTest::newRow("issue with the door open")
        << R"([{"cmd":"cartridge","count":2},)"
           R"({"cmd":"door","value":true}])"
        << "/issue" << failure(2, "Cartridge door open") << false << false << 0 << 2;
    QTest::newRow("issue while jammed") << R"([{"cmd":"cartridge","count":2},)"
                                           R"({"cmd":"jam","value":true}])"
                                        << "/issue" << failure(3, "Card jam") << false << false << 0 << 2;
    // All four refusal reasons hold at once and "not active" is the answer, so the dispenser
    // checks being inactive before the door, the jam and the occupied reader.
    QTest::newRow("inactive goes first") << R"([{"cmd":"cartridge","count":1},)"
                                            R"({"cmd":"addCard","place":"reader"},)"
                                            R"({"cmd":"active","value":false},)"
                                            R"({"cmd":"door","value":true},)"
                                            R"({"cmd":"jam","value":true}])"
                                         << "/issue" << failure(1, "Device not active") << true << false << 0 << 1;
    // Accept draws the card from the mouth to the reader.
    QTest::newRow("accept") << R"({"cmd":"addCard","place":"mouth"})"
                            << "/accept" << Done << true << false << 0 << 0;
    QTest::newRow("accept without card") << ""
                                         << "/accept" << failure(6, "No card in mouth") << false << false << 0 << 0;
    // The reader is already occupied, so accept is refused and both cards stay where they are.
    QTest::newRow("accept onto a card") << R"([{"cmd":"addCard","place":"mouth"},)"
                                           R"({"cmd":"addCard","place":"reader"}])"
                                        << "/accept" << failure(7, "Card path occupied") << true << true << 0 << 0;
    // Eject moves the card from the reader out to the mouth.
    QTest::newRow("eject") << R"({"cmd":"addCard","place":"reader"})"
                           << "/eject" << Done << false << true << 0 << 0;
    // Only the mouth holds a card, so eject answers with code 8 and the mouth card stays.
    QTest::newRow("eject without card") << R"({"cmd":"addCard","place":"mouth"})"
                                        << "/eject" << failure(8, "No card in RF position") << false << true << 0 << 0;
    QTest::newRow("eject onto a card") << R"([{"cmd":"addCard","place":"reader"},)"
                                          R"({"cmd":"addCard","place":"mouth"}])"
                                       << "/eject" << failure(7, "Card path occupied") << true << true << 0 << 0;
    // Dispose sends a card to the box from either the reader or the mouth.
    QTest::newRow("dispose from the reader") << R"({"cmd":"addCard","place":"reader"})"
                                             << "/dispose" << Done << false << false << 1 << 0;
    QTest::newRow("dispose from the mouth") << R"({"cmd":"addCard","place":"mouth"})"
                                            << "/dispose" << Done << false << false << 1 << 0;
    // When both places hold a card, dispose takes the reader's card and the mouth keeps its own.
    QTest::newRow("dispose takes the reader's card first") << R"([{"cmd":"addCard","place":"reader"},)"
                                                              R"({"cmd":"addCard","place":"mouth"}])"
                                                           << "/dispose" << Done << false << true << 1 << 0;
    // Cards in the cartridge don't count: with the reader and mouth empty, dispose is refused with
    // code 8.
    QTest::newRow("dispose without card")
        << R"({"cmd":"cartridge","count":1})"
        << "/dispose" << failure(8, "No card in RF position") << false << false << 0 << 1;
    // With the box full, the reader card stays put and the box count stays 0.
    QTest::newRow("dispose into a full box") << R"([{"cmd":"addCard","place":"reader"},)"
                                                R"({"cmd":"boxFull","value":true}])"
                                             << "/dispose" << failure(9, "Storage box full") << true << false << 0 << 0;
    // Collect is refused with code 10 even when a card is at the reader.
    QTest::newRow("collect") << R"({"cmd":"addCard","place":"reader"})"
                             << "/collect" << failure(10, "Not supported") << true << false << 0 << 0;
    // Enabling and disabling acceptance answer Done and move no card.
    QTest::newRow("accept enable") << ""
                                   << "/accept/enable" << Done << false << false << 0 << 0;
    QTest::newRow("accept disable") << ""
                                    << "/accept/disable" << Done << false << false << 0 << 0;
}

void TestSimDispenser::movementAnswers()
{
    QFETCH(QString, setup);
    QFETCH(QString, method);
    QFETCH(QJsonObject, answer);
    QFETCH(bool, inRfid);
    QFETCH(bool, inMouth);
    QFETCH(int, inBox);
    QFETCH(int, inCartridge);

    QVERIFY(m_rig->run(setup));
    // Total number of cards in the lane before the call, compared afterwards to show that no card
    // appeared or vanished.
    const int cards = m_rig->peer<CardDevicesSim>().lane().cardUids().size();
    const SimTerminal::Reply reply = call(method);
    // ok reports only that an answer arrived; a refusal still arrives as ok and differs only in
    // its answer.
    QVERIFY2(reply.ok, qPrintable(reply.failure()));
    QCOMPARE(reply.answer(), answer);

    SimLane& lane = m_rig->peer<CardDevicesSim>().lane();
    // cardAt returns an empty string when the place is empty, so the negated isEmpty() gives
    // occupancy.
    QCOMPARE(!lane.cardAt(SimLane::Reader).isEmpty(), inRfid);
    QCOMPARE(!lane.cardAt(SimLane::Mouth).isEmpty(), inMouth);
    QCOMPARE(lane.count(SimLane::Box), inBox);
    QCOMPARE(lane.count(SimLane::Cartridge), inCartridge);
    QCOMPARE(lane.cardUids().size(), cards);
    QVERIFY(lane.invariantViolations().isEmpty());
    // The retained status ends up showing the sensors as they are.
    QVERIFY(m_rig->terminal().waitForDocument(status(), sensors(inRfid, inMouth)));
    // Enabling acceptance moves nothing, so it is checked on the dispenser's own flag.
    if (method == "/accept/enable")
        QVERIFY(m_rig->peer<CardDevicesSim>().dispenser().isAcceptEnabled());
}

void TestSimDispenser::statusOrder_data()
{
    QTest::addColumn<QString>("setup"); // control commands
    QTest::addColumn<QString>("method");
    // -1 keeps the dispenser's own default; any other value is cast back to
    // SimDispenser::StatusOrder.
    QTest::addColumn<int>("order"); // -1 the default
    QTest::addColumn<QJsonObject>("moved");
    QTest::addColumn<bool>("beforeAnswer");

    const int defaultOrder = -1;
    const int before = int(SimDispenser::StatusOrder::BeforeReply);
    const int after = int(SimDispenser::StatusOrder::AfterReply);
    // By default issue and dispose publish the moved sensors before their reply, while eject and
    // accept publish them after it.
    QTest::newRow("issue by default") << R"({"cmd":"cartridge","count":1})"
                                      << "/issue" << defaultOrder << sensors(true, false) << true;
    QTest::newRow("dispose by default") << R"({"cmd":"addCard","place":"reader"})"
                                        << "/dispose" << defaultOrder << sensors(false, false) << true;
    // Their callers start waiting for the sensor only once they have the answer.
    QTest::newRow("eject by default") << R"({"cmd":"addCard","place":"reader"})"
                                      << "/eject" << defaultOrder << sensors(false, true) << false;
    QTest::newRow("accept by default") << R"({"cmd":"addCard","place":"mouth"})"
                                       << "/accept" << defaultOrder << sensors(true, false) << false;
    // Setting the order explicitly reverses the default for issue and for eject.
    QTest::newRow("issue after") << R"({"cmd":"cartridge","count":1})"
                                 << "/issue" << after << sensors(true, false) << false;
    QTest::newRow("eject before") << R"({"cmd":"addCard","place":"reader"})"
                                  << "/eject" << before << sensors(false, true) << true;
}

void TestSimDispenser::statusOrder()
{
    QFETCH(QString, setup);
    QFETCH(QString, method);
    QFETCH(int, order);
    QFETCH(QJsonObject, moved);
    QFETCH(bool, beforeAnswer);

    QVERIFY(m_rig->run(setup));
    // setStatusOrder returns a bool, which is checked so that a method it rejects fails the test.
    if (order >= 0)
        QVERIFY(m_rig->peer<CardDevicesSim>().dispenser().setStatusOrder(method, SimDispenser::StatusOrder(order)));
    SimTerminal& terminal = m_rig->terminal();
    // Clearing the terminal makes the indices below count only messages that arrive after this
    // call.
    terminal.clear();

    QCOMPARE(call(method).answer(), Done);
    QVERIFY(terminal.waitForDocument(status(), moved));
    // Both values are positions in the terminal's received sequence, so comparing them gives the
    // publish order of the reply and the status.
    const int answer = terminal.indexOf(terminal.lastResponseTopic());
    const int sensor = terminal.indexOfDocument(status(), moved);
    QCOMPARE(sensor < answer, beforeAnswer);
}

void TestSimDispenser::disposedEventOrder_data()
{
    QTest::addColumn<int>("order");
    QTest::addColumn<bool>("beforeAnswer");

    // Whether the card/disposed event comes before or after the reply, as set by EventOrder.
    QTest::newRow("before") << int(SimDispenser::EventOrder::BeforeReply) << true;
    QTest::newRow("after") << int(SimDispenser::EventOrder::AfterReply) << false;
}

void TestSimDispenser::disposedEventOrder()
{
    QFETCH(int, order);
    QFETCH(bool, beforeAnswer);

    QVERIFY(m_rig->run(R"({"cmd":"addCard","place":"reader"})"));
    // The order is set after the card reaches the reader and before dispose is called.
    m_rig->peer<CardDevicesSim>().dispenser().setDisposedOrder(SimDispenser::EventOrder(order));
    SimTerminal& terminal = m_rig->terminal();
    QCOMPARE(call("/dispose").answer(), Done);
    QVERIFY(terminal.waitFor(m_rig->base("dispenser") + "/card/disposed"));
    const int disposed = terminal.indexOf(m_rig->base("dispenser") + "/card/disposed");
    QCOMPARE(disposed < terminal.indexOf(terminal.lastResponseTopic()), beforeAnswer);
    // Exactly one disposed event, and its document is empty.
    QCOMPARE(terminal.documents(m_rig->base("dispenser") + "/card/disposed"), QList<QJsonObject> { QJsonObject() });
    QCOMPARE(m_rig->peer<CardDevicesSim>().lane().count(SimLane::Box), 1);
}

void TestSimDispenser::driverTakesEjectedCard_data()
{
    QTest::addColumn<int>("policy");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<bool>("eventFirst");
    QTest::addColumn<bool>("taken");

    // Columns: how the driver takes an ejected card, the delay in milliseconds, whether
    // card/removed comes before the status showing an empty mouth, and whether the card gets taken
    // at all.
    QTest::newRow("instantly") << int(SimDispenser::DriverPolicy::TakeInstantly) << 0 << true << true;
    QTest::newRow("after a while") << int(SimDispenser::DriverPolicy::TakeAfter) << 50 << true << true;
    QTest::newRow("status before the event") << int(SimDispenser::DriverPolicy::TakeInstantly) << 0 << false << true;
    QTest::newRow("never") << int(SimDispenser::DriverPolicy::Never) << 0 << true << false;
}

void TestSimDispenser::driverTakesEjectedCard()
{
    QFETCH(int, policy);
    QFETCH(int, delayMs);
    QFETCH(bool, eventFirst);
    QFETCH(bool, taken);

    QVERIFY(m_rig->run(R"({"cmd":"addCard","place":"reader"})"));
    // The uid is kept so the card can still be found once it has left the reader for the mouth or
    // the hand.
    const QString uid = m_rig->peer<CardDevicesSim>().lane().cardAt(SimLane::Reader);
    SimDispenser& dispenser = m_rig->peer<CardDevicesSim>().dispenser();
    dispenser.setDriverPolicy(SimDispenser::DriverPolicy(policy), delayMs);
    dispenser.setRemovedEventFirst(eventFirst);
    SimTerminal& terminal = m_rig->terminal();
    terminal.clear();

    QCOMPARE(call("/eject").answer(), Done);
    // In every row the card is first reported in the mouth, whatever the driver then does.
    QVERIFY(terminal.waitForDocument(status(), sensors(false, true)));
    const QString removedTopic = m_rig->base("dispenser") + "/card/removed";
    if (!taken) {
        // A later request on the same connection shows that nothing was published in between.
        QCOMPARE(call("/accept/enable").answer(), Done);
        QCOMPARE(terminal.indexOf(removedTopic), -1);
        QCOMPARE(m_rig->peer<CardDevicesSim>().lane().placeOf(uid), SimLane::Mouth);
        // With the Never policy nothing moves the card until takeCard is called; that call then
        // produces the removed event and puts the card in the hand.
        QVERIFY(dispenser.takeCard());
        QVERIFY(terminal.waitFor(removedTopic));
        QCOMPARE(m_rig->peer<CardDevicesSim>().lane().placeOf(uid), SimLane::Hand);
        return;
    }
    QVERIFY(terminal.waitFor(removedTopic));
    QVERIFY(terminal.waitForDocument(status(), sensors(false, false)));
    // The search for the empty-mouth status starts at the full-mouth status, so a status from
    // before the eject, which also shows no card in the mouth, is not picked up.
    const int mouthFull = terminal.indexOfDocument(status(), sensors(false, true));
    const int removed = terminal.indexOf(removedTopic);
    const int mouthEmpty = terminal.indexOfDocument(status(), sensors(false, false), mouthFull);
    QVERIFY2(mouthFull < removed, "the driver takes the card only once it shows in the mouth");
    QCOMPARE(removed < mouthEmpty, eventFirst);
    QCOMPARE(m_rig->peer<CardDevicesSim>().lane().placeOf(uid), SimLane::Hand);
    // The card is already in the hand, so there is nothing left in the mouth and takeCard returns
    // false.
    QVERIFY(!dispenser.takeCard());
}

void TestSimDispenser::insertedCardIsDrawnIn()
{
    QVERIFY(m_rig->run(R"({"cmd":"addCard","place":"hand"})"));
    SimLane& lane = m_rig->peer<CardDevicesSim>().lane();
    const QString uid = lane.cardAt(SimLane::Hand);
    SimTerminal& terminal = m_rig->terminal();
    // Acceptance must be on, or insertCard is refused with "Card acceptance disabled" as in
    // insertRefusals.
    QCOMPARE(call("/accept/enable").answer(), Done);
    // Cleared after enabling so the indices below cover only the insertion.
    terminal.clear();

    // insertCard returns an empty string on success and the refusal text otherwise.
    QCOMPARE(m_rig->peer<CardDevicesSim>().dispenser().insertCard(uid), QString());
    QVERIFY(terminal.waitFor(m_rig->base("dispenser") + "/card/inserted"));
    // Expected order: status with the card in the mouth, then status with it at the reader, then
    // the inserted event.
    const int inMouth = terminal.indexOfDocument(status(), sensors(false, true));
    const int inRfid = terminal.indexOfDocument(status(), sensors(true, false));
    const int inserted = terminal.indexOf(m_rig->base("dispenser") + "/card/inserted");
    QVERIFY(inMouth >= 0);
    QVERIFY(inMouth < inRfid);
    QVERIFY2(inRfid < inserted, "the event follows the status that shows the card at the reader");
    QCOMPARE(lane.placeOf(uid), SimLane::Reader);

    // A card from another lane is inserted as well, once the path is free again.
    QCOMPARE(call("/dispose").answer(), Done);
    // A card the lane did not hold before; setting templateName lets the final comparison show
    // that the whole card arrived unchanged, not just its uid.
    SimCard foreign = SimCard::blank("04FFFF00000001");
    foreign.templateName = "FOREIGNv2";
    QCOMPARE(m_rig->peer<CardDevicesSim>().dispenser().insertCard(foreign), QString());
    // The second argument waits for a second card/inserted message, since the first one is still
    // held from earlier in this test.
    QVERIFY(terminal.waitFor(m_rig->base("dispenser") + "/card/inserted", 2));
    QCOMPARE(lane.placeOf(foreign.uid), SimLane::Reader);
    QCOMPARE(lane.card(foreign.uid), foreign);
}

void TestSimDispenser::insertRefusals_data()
{
    QTest::addColumn<QString>("setup"); // control commands
    QTest::addColumn<bool>("acceptEnabled");
    QTest::addColumn<QString>("error");

    // The only row that leaves acceptance off; every other row enables it so that the named
    // condition is what refuses the card.
    QTest::newRow("acceptance off") << R"({"cmd":"addCard","place":"hand"})" << false << "Card acceptance disabled";
    // This row is named after its own control command.
    QTest::newRow(R"({"cmd":"active","value":false})") << R"([{"cmd":"addCard","place":"hand"},)"
                                                          R"({"cmd":"active","value":false}])"
                                                       << true << "Device not active";
    QTest::newRow("door open") << R"([{"cmd":"addCard","place":"hand"},)"
                                  R"({"cmd":"door","value":true}])"
                               << true << "Cartridge door open";
    QTest::newRow("jammed") << R"([{"cmd":"addCard","place":"hand"},)"
                               R"({"cmd":"jam","value":true}])"
                            << true << "Card jam";
    QTest::newRow("mouth taken") << R"([{"cmd":"addCard","place":"hand"},)"
                                    R"({"cmd":"addCard","place":"mouth"}])"
                                 << true << "Mouth occupied";
    QTest::newRow("path taken") << R"([{"cmd":"addCard","place":"hand"},)"
                                   R"({"cmd":"addCard","place":"reader"}])"
                                << true << "Card path occupied";
    // The card is in the cartridge rather than in the driver's hand.
    QTest::newRow("card not in hand") << R"({"cmd":"cartridge","count":1})" << true << "Card not in the driver's hand";
}

void TestSimDispenser::insertRefusals()
{
    QFETCH(QString, setup);
    QFETCH(bool, acceptEnabled);
    QFETCH(QString, error);

    QVERIFY(m_rig->run(setup));
    if (acceptEnabled)
        QCOMPARE(call("/accept/enable").answer(), Done);
    SimLane& lane = m_rig->peer<CardDevicesSim>().lane();
    // Takes the hand card if there is one, otherwise the cartridge card, which is needed for the
    // "card not in hand" row.
    const QString uid
        = lane.cardAt(SimLane::Hand).isEmpty() ? lane.cardAt(SimLane::Cartridge) : lane.cardAt(SimLane::Hand);
    const SimLane::Place before = lane.placeOf(uid);
    QCOMPARE(m_rig->peer<CardDevicesSim>().dispenser().insertCard(uid), error);
    // A refused insertion leaves the card where it was.
    QCOMPARE(lane.placeOf(uid), before);
}

void TestSimDispenser::jamNextJamsThePath()
{
    QVERIFY(m_rig->run(R"({"cmd":"cartridge","count":2})"));
    SimDispenser& dispenser = m_rig->peer<CardDevicesSim>().dispenser();
    // jamNext returns false for "/collect" and true for "issue", which is written without a
    // leading slash.
    QVERIFY(!dispenser.jamNext("/collect"));
    QVERIFY(dispenser.jamNext("issue"));

    // The armed jam makes the next issue fail, the status then reports isJammed, and both cards
    // stay in the cartridge.
    QCOMPARE(call("/issue").answer(), failure(3, "Card jam"));
    QVERIFY(m_rig->terminal().waitForDocument(status(), { { "device", QJsonObject { { "isJammed", true } } } }));
    QCOMPARE(m_rig->peer<CardDevicesSim>().lane().count(SimLane::Cartridge), 2);
    // The jam stays until the technician clears it.
    QCOMPARE(call("/issue").answer(), failure(3, "Card jam"));
    // The status is awaited after clearing the jam and before issuing again.
    dispenser.setJammed(false);
    QVERIFY(m_rig->terminal().waitForDocument(status(), { { "device", QJsonObject { { "isJammed", false } } } }));
    QCOMPARE(call("/issue").answer(), Done);
}

void TestSimDispenser::requestsQueueBehindAMovement()
{
    QVERIFY(m_rig->run(R"({"cmd":"cartridge","count":2})"));
    // The raw MQTT client sends all three requests without waiting for any answer, which call()
    // would do.
    manager::MqttClient& mqtt = m_rig->terminal().mqtt();
    QList<QJsonValue> answers { QJsonValue(), QJsonValue(), QJsonValue() };
    int settled = 0;
    const QStringList methods { "/issue", "/eject", "/issue" };
    for (int i = 0; i < methods.size(); ++i) {
        // Each request gets its own second argument: "100", "101" and "102".
        mqtt.executeRpc(m_rig->base("dispenser") + methods.at(i), QString::number(100 + i), {}, 5000)
            .done([&answers, &settled, i](QJsonValue value) {
                answers[i] = value;
                ++settled;
            })
            .fail([&settled](QJsonValue) { ++settled; });
    }
    // Every request has to settle, whether answered or failed, within 20 s.
    QTRY_COMPARE_WITH_TIMEOUT(settled, 3, 20000);

    // Each movement waits for the one before: the first card reaches the reader before the eject, the second issue
    // finds the reader free again.
    for (const QJsonValue& answer : answers)
        QCOMPARE(answer.toObject(), Done);
    // Both cartridge cards were issued: the first was ejected to the mouth and the second sits at
    // the reader.
    SimLane& lane = m_rig->peer<CardDevicesSim>().lane();
    QCOMPARE(lane.count(SimLane::Cartridge), 0);
    QVERIFY(!lane.cardAt(SimLane::Mouth).isEmpty());
    QVERIFY(!lane.cardAt(SimLane::Reader).isEmpty());
}

void TestSimDispenser::pathChangedDuringMovement()
{
    QVERIFY(m_rig->run(R"({"cmd":"addCard","place":"mouth"})"));
    SimService::Timing timing;
    // A 300 ms movement lasts far longer than it takes the zero timer to fire, so the card is
    // taken while the path is still moving.
    timing.moveMs = 300;
    m_rig->peer<CardDevicesSim>().setTiming(timing);
    SimDispenser& dispenser = m_rig->peer<CardDevicesSim>().dispenser();
    const QString uid = m_rig->peer<CardDevicesSim>().lane().cardAt(SimLane::Mouth);
    // The driver pulls the card back out while the path draws it in: the request has started the movement by the
    // time a zero timer fires, long before the movement's own timer.
    bool midMovement = false;
    // requestReceived is used here for "/accept" only; the other methods are left alone.
    connect(&dispenser, &SimService::requestReceived, &dispenser, [&](const QString& method) {
        if (method != "/accept")
            return;
        // The zero timer runs after the request handling returns, when the movement has begun, and
        // records isBusy() at the moment the card is taken.
        QTimer::singleShot(0, &dispenser, [&] {
            midMovement = dispenser.isBusy();
            dispenser.takeCard();
        });
    });

    // Once the card is taken during the movement, accept finds no card to draw in and answers code
    // 6.
    QCOMPARE(call("/accept").answer(), failure(6, "No card in mouth"));
    QVERIFY(midMovement);
    QCOMPARE(m_rig->peer<CardDevicesSim>().lane().placeOf(uid), SimLane::Hand);
    QVERIFY(m_rig->peer<CardDevicesSim>().lane().invariantViolations().isEmpty());
}

void TestSimDispenser::cartridgeLevel_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QString>("fixedText");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("percent");

    // Rows for the level calculation: 120 cards in a 100-card cartridge give 100 percent, while 20
    // is "ok" and 19 is "low".
    QTest::newRow("full") << SimDispenser::EntryModel << 120 << 100 << ""
                          << "ok" << 100;
    QTest::newRow("ok") << SimDispenser::EntryModel << 20 << 100 << ""
                        << "ok" << 20;
    QTest::newRow("low") << SimDispenser::EntryModel << 19 << 100 << ""
                         << "low" << 19;
    // One card in a 200-card cartridge is 0.5 percent, expected as 0, while the text still says
    // "low" rather than "empty".
    QTest::newRow("last card") << SimDispenser::EntryModel << 1 << 200 << ""
                               << "low" << 0;
    QTest::newRow("empty") << SimDispenser::EntryModel << 0 << 100 << ""
                           << "empty" << 0;
    // The exit model reports "none" whatever the count; a fixed text, when set, replaces it.
    QTest::newRow("exit model") << SimDispenser::ExitModel << 0 << 100 << ""
                                << "none" << 0;
    QTest::newRow("fixed text") << SimDispenser::ExitModel << 0 << 100 << "empty"
                                << "empty" << 0;
}

void TestSimDispenser::cartridgeLevel()
{
    QFETCH(QString, model);
    QFETCH(int, count);
    QFETCH(int, capacity);
    QFETCH(QString, fixedText);
    QFETCH(QString, text);
    QFETCH(int, percent);

    SimDispenser& dispenser = m_rig->peer<CardDevicesSim>().dispenser();
    // The count is set last, after the model, capacity and text it is judged against.
    dispenser.setModel(model);
    dispenser.setCartridgeCapacity(capacity);
    dispenser.setCartridgeText(fixedText);
    dispenser.setCartridge(count);
    // setCartridge puts exactly count cards into the lane, even when that is above the capacity,
    // as with 120 of 100.
    QCOMPARE(m_rig->peer<CardDevicesSim>().lane().count(SimLane::Cartridge), count);
    QVERIFY(m_rig->terminal().waitForDocument(
        status(), { { "device", QJsonObject { { "cartridge", text }, { "cartridgePercent", percent } } } }));
}

void TestSimDispenser::cardsAreConservedUnderRandomTraffic()
{
    // Six cards in the cartridge and two in the driver's hand give the random traffic cards to
    // issue and to insert.
    QVERIFY(m_rig->run(R"([{"cmd":"cartridge","count":6},)"
                       R"({"cmd":"addCard","place":"hand"},)"
                       R"({"cmd":"addCard","place":"hand"}])"));
    SimDispenser& dispenser = m_rig->peer<CardDevicesSim>().dispenser();
    SimLane& lane = m_rig->peer<CardDevicesSim>().lane();
    SimTerminal& terminal = m_rig->terminal();
    const int cards = lane.cardUids().size();
    // The fixed seed makes the 60 steps the same on every run, so a failure can be reproduced.
    QRandomGenerator random(4711);
    const QStringList methods { "/issue", "/accept", "/eject", "/dispose", "/accept/enable", "/accept/disable" };

    for (int step = 0; step < 60; ++step) {
        // Five outcomes: 0 takes a card, 1 inserts, 2 arms a jam, and both 3 and 4 send a request,
        // so requests make up about two steps in five.
        switch (random.bounded(5)) {
        case 0:
            dispenser.takeCard();
            break;
        case 1:
            // The outcome is not checked, so refused insertions, such as with acceptance off, are
            // part of the traffic.
            dispenser.insertCard(lane.cardAt(SimLane::Hand));
            break;
        case 2:
            // bounded(4) picks only from the four movement methods at the front of the list.
            dispenser.jamNext(methods.at(random.bounded(4)));
            break;
        default: {
            const SimTerminal::Reply reply = call(methods.at(random.bounded(methods.size())));
            QVERIFY(reply.ok);
            // Any jam is cleared after each request, so later requests can still move cards.
            if (dispenser.isJammed())
                dispenser.setJammed(false);
            break;
        }
        }
        // The lane's invariants and its total card count are checked after every single step.
        const QStringList violations = lane.invariantViolations();
        QVERIFY2(violations.isEmpty(), qPrintable(violations.join("; ")));
        QCOMPARE(lane.cardUids().size(), cards);
    }
    // Every card that went into the box was reported, once.
    QCOMPARE(call("/accept/disable").answer(), Done);
    // The terminal's count of disposed events, the dispenser's own publish log and the lane's
    // recorded moves into the box must all equal the number of cards in the box.
    QTRY_COMPARE_WITH_TIMEOUT(
        terminal.documents(m_rig->base("dispenser") + "/card/disposed").size(), lane.count(SimLane::Box), 20000);
    QCOMPARE(dispenser.published("/card/disposed").size(), lane.count(SimLane::Box));
    int intoBox = 0;
    for (const SimLane::Move& move : lane.moves())
        intoBox += move.to == SimLane::Box ? 1 : 0;
    QCOMPARE(intoBox, lane.count(SimLane::Box));
}

void TestSimDispenser::lostConnectionLeavesOfflineStatus()
{
    SimTerminal& terminal = m_rig->terminal();
    // The rfid service's status is watched too, since every service of the rig is expected to go
    // offline.
    const QString rfidStatus = m_rig->base("rfid") + "/status";
    // Gone without a goodbye: the broker publishes each service's last will.
    m_rig->vanish();
    // The last-will document holds only the service flag.
    const QJsonObject offline { { "service", false } };
    QVERIFY(terminal.waitForDocument(status(), offline));
    QVERIFY(terminal.waitForDocument(rfidStatus, offline));
    // The last status is the offline one, so nothing published after it replaced it.
    QCOMPARE(terminal.documents(status()).last(), offline);

    // A terminal that connects afterwards also reads the offline status, so the last will was
    // retained.
    SimTerminal late(m_broker, { m_rig->base("dispenser") }, QStringLiteral("late-terminal"));
    QVERIFY(late.waitReady());
    QCOMPARE(late.documents(status()).last(), offline);
}

// Runs the tests without a GUI application; the moc include follows because the Q_OBJECT class is
// declared in this source file.
QTEST_GUILESS_MAIN(TestSimDispenser)
#include "tst_simdispenser.moc"

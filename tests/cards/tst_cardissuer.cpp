/*
 * Exercises manager::CardIssuer through IssuerCase, whose m_rig starts a simulated reader and
 * dispenser, plays JSON control commands into the lane and waits for the issuer to catch up. Each
 * issuer operation returns a QDeferred<Result>, which IssuerRig::settle turns into an
 * IssuerOutcome that tells whether it settled, how often, whether it resolved, and the Result's
 * error text and card. Failures are first built up with refused disposals, then device reports are
 * played in, and the state, reason and counter are read back. LogCapture collects the issuer's log
 * lines so their exact text can be compared.
 */
#include "cards/PRAXv1Card.h"
#include "support/CardCase.h"
#include "support/IssuerRig.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/WaitUntil.h"

#include <QSignalSpy>
#include <QtTest>

using manager::CardIssuer;
using Result = CardIssuer::Result;

// Registers the state enum with QMetaType so it can serve as a QTest data column and be read back
// with QFETCH.
Q_DECLARE_METATYPE(CardIssuer::State)

// The card issuer's readiness state and reason, its failure counter and what clears it, the disposal of a card and
// the card events it passes on, against the simulated reader and dispenser.
class TestCardIssuer : public IssuerCase
{
    Q_OBJECT

private slots:
    void staysInitUntilFirstReport();
    void stateTable_data();
    void stateTable();
    void stateChangesAreLoggedAndSignalledOnce();
    void failureCounterStopsAtFour();
    void failureCounterClears_data();
    void failureCounterClears();
    void dispose_data();
    void dispose();
    void cardEventsCarryTheCurrentCard_data();
    void cardEventsCarryTheCurrentCard();
    void destroyedIssuerSettlesItsOperations();

private:
    // Failures counted by the issuer, with nothing in the card path.
    void countFailures(int count);
};

void TestCardIssuer::countFailures(int count)
{
    // Only settled() is checked: the disposal is expected to fail, and what matters here is the
    // counter it raises.
    for (int i = 0; i < count; ++i) {
        // Nothing in the card path: the dispose is refused, but the failure is counted before it is sent.
        const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().dispose(false));
        QVERIFY(outcome.settled());
    }
}

void TestCardIssuer::staysInitUntilFirstReport()
{
    // These topics have no simulated device behind them, so no report ever arrives and the issuer
    // keeps its starting values.
    manager::MqttClient mqtt;
    manager::RFID rfid(mqtt, QStringLiteral("t/never/rfid"));
    manager::Dispenser dispenser(mqtt, QStringLiteral("t/never/dispenser"));
    CardIssuer issuer(&rfid, &dispenser);
    QCOMPARE(issuer.state(), CardIssuer::Init);
    QCOMPARE(issuer.reason(), QString());
    QCOMPARE(issuer.currCard(), Tag::Ptr());
    QCOMPARE(issuer.failCount(), 0);
    // Nothing is known of the devices yet: no card may be taken.
    const IssuerOutcome prepared = IssuerRig::settle(issuer.prepareCard());
    QVERIFY(!prepared.resolved());
    QCOMPARE(prepared.result().error, QStringLiteral("Card issuer not ready"));
    QCOMPARE(CardIssuer::stateToStr(CardIssuer::Busy), QStringLiteral("Busy"));
    // A value outside the named states converts to "Unknown" rather than failing.
    QCOMPARE(CardIssuer::stateToStr(static_cast<CardIssuer::State>(7)), QStringLiteral("Unknown"));
}

void TestCardIssuer::stateTable_data()
{
    QTest::addColumn<int>("counted"); // failures the issuer counted first
    QTest::addColumn<QString>("commands");
    QTest::addColumn<CardIssuer::State>("state");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("failCount");

    // Building blocks for the rows: a row sends one control object, a JSON array of them, or an
    // empty string.
    const QString reader = R"({"cmd":"addCard","place":"reader"})";
    const QString mouth = R"({"cmd":"addCard","place":"mouth"})";
    const QString empty = R"({"cmd":"cartridge","count":0})";
    const QString jam = R"({"cmd":"jam","value":true})";
    const QString door = R"({"cmd":"door","value":true})";
    const QString updating = R"({"cmd":"readerState","state":"Updating","error":"Updating firmware"})";

    // Read together, the rows fix a priority: a reader error or offline reader wins over all; then
    // updating; an open door wins over a jam; an empty cartridge gives way only to a card on the
    // reader; then too many failures; then a card in the path.
    QTest::newRow("ready") << 0 << "" << CardIssuer::Ready << "" << 0;
    QTest::newRow("reader error beats all") << 0
                                            << "["
                                               R"({"cmd":"readerState","state":"Error","error":"Antenna fault"},)"
            + door + "," + jam + "]" << CardIssuer::Error
                                            << "RFID error" << 0;
    QTest::newRow("reader offline") << 0 << R"({"cmd":"online","service":"rfid","value":false})" << CardIssuer::Error
                                    << "RFID error" << 0;
    QTest::newRow("reader updating beats a jam")
        << 0 << "[" + updating + "," + jam + "]" << CardIssuer::Init << "RFID updating" << 0;
    // Updating reports Init rather than Error and leaves the counter as it was, here 2.
    QTest::newRow("reader updating keeps failures")
        << 2 << "[" + updating + "," + door + "]" << CardIssuer::Init << "RFID updating" << 2;
    // An open door or an inactive dispenser resets the counter to 0, even with a jam present,
    // whereas a jam alone keeps it.
    QTest::newRow("door open while jammed resets failures")
        << 2 << "[" + door + "," + jam + "]" << CardIssuer::Error << "Cartridge door open" << 0;
    QTest::newRow("inactive dispenser resets failures")
        << 3 << R"({"cmd":"active","value":false})" << CardIssuer::Error << "Dispenser error" << 0;
    QTest::newRow("dispenser offline") << 0 << R"({"cmd":"online","service":"dispenser","value":false})"
                                       << CardIssuer::Error << "Dispenser error" << 0;
    QTest::newRow("jam keeps failures") << 2 << jam << CardIssuer::Error << "Dispenser jammed" << 2;
    QTest::newRow("empty cartridge") << 0 << empty << CardIssuer::Error << "No more cards" << 0;
    QTest::newRow("empty cartridge, card on reader")
        << 0 << "[" + empty + "," + reader + "]" << CardIssuer::Busy << "Card on RFID" << 0;
    // With four failures counted an empty cartridge still takes the reason, and the counter stays
    // at 4.
    QTest::newRow("empty cartridge beats failures") << 4 << empty << CardIssuer::Error << "No more cards" << 4;
    // The cartridge text "Empty" is not taken as an empty cartridge, so the issuer stays Ready.
    QTest::newRow("Empty in other case is not empty")
        << 0 << R"({"cmd":"cartridgeText","text":"Empty"})" << CardIssuer::Ready << "" << 0;
    // Three failures leave the issuer Ready; the fourth turns it to Error, the threshold the rest
    // of these tests rely on.
    QTest::newRow("three failures") << 3 << "" << CardIssuer::Ready << "" << 3;
    QTest::newRow("four failures") << 4 << "" << CardIssuer::Error << "Too many failures" << 4;
    // Too many failures outranks a card on the reader, while an empty cartridge gives way to one.
    QTest::newRow("four failures, card on reader") << 4 << reader << CardIssuer::Error << "Too many failures" << 4;
    QTest::newRow("card on reader") << 0 << reader << CardIssuer::Busy << "Card on RFID" << 0;
    QTest::newRow("card in mouth") << 0 << mouth << CardIssuer::Busy << "Card in Mouth" << 0;
    // With cards on the reader and in the mouth, the reason names the reader.
    QTest::newRow("card on reader and in mouth")
        << 0 << "[" + reader + "," + mouth + "]" << CardIssuer::Busy << "Card on RFID" << 0;
}

void TestCardIssuer::stateTable()
{
    QFETCH(int, counted);
    QFETCH(QString, commands);
    QFETCH(CardIssuer::State, state);
    QFETCH(QString, reason);
    QFETCH(int, failCount);

    QVERIFY(m_rig->start());
    // Failures are counted before the commands run, so each row shows whether its reports reset,
    // keep or ignore the counter.
    countFailures(counted);
    QVERIFY(m_rig->run(commands));
    QVERIFY(m_rig->waitSynced());
    // The state is polled for up to 20 seconds because it follows the devices' reports
    // asynchronously.
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->issuer().state(), state, 20000);
    QCOMPARE(m_rig->issuer().reason(), reason);
    QCOMPARE(m_rig->issuer().failCount(), failCount);
}

void TestCardIssuer::stateChangesAreLoggedAndSignalledOnce()
{
    QVERIFY(m_rig->start());
    QCOMPARE(m_rig->issuer().state(), CardIssuer::Ready);
    // The spy is attached after start, so only changes caused by the card are counted.
    QSignalSpy changed(&m_rig->issuer(), &CardIssuer::stateChanged);
    LogCapture log;

    QVERIFY(!m_rig->addCard("reader").isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->issuer().state(), CardIssuer::Busy, 20000);
    QCOMPARE(changed.count(), 1);
    // Exactly one state line is logged for the change, and it carries the reason.
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] State")),
        QStringList { QStringLiteral("[CardIssuer] State changed : (1) Busy (reason=Card on RFID)") });

    // A report that changes the cartridge text but not the outcome evaluates again and changes nothing.
    log.clear();
    // The rig starts with cartridge text "low", so changing it to "ok" is a real report that still
    // leads to Busy.
    QCOMPARE(m_rig->dispenser().cartridge(), QStringLiteral("low"));
    QVERIFY(m_rig->run(R"({"cmd":"cartridgeText","text":"ok"})"));
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->dispenser().cartridge(), QStringLiteral("ok"), 20000);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] State")), QStringList());
    // This line lists the inputs the evaluation weighed, so finding it proves a fresh evaluation
    // ran even though no state line followed.
    QVERIFY(!log.texts(QStringLiteral("[CardIssuer] checkState() : Dispenser(true) RFID(Idle) cardInRfid(true) "
                                      "cardInMouth(false) cartridge(ok)"))
                 .isEmpty());

    // Ready has no reason: the line ends in a blank.
    m_rig->lane().move(m_rig->readerCard(), SimLane::Box);
    // Moving the card into the box empties the path, so the issuer returns to Ready and signals a
    // second change.
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->issuer().state(), CardIssuer::Ready, 20000);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] State")),
        QStringList { QStringLiteral("[CardIssuer] State changed : (2) Ready ") });
}

void TestCardIssuer::failureCounterStopsAtFour()
{
    QVERIFY(m_rig->start());
    LogCapture log;
    for (int i = 1; i <= 4; ++i) {
        // With no card on the reader every disposal fails, and dispose(false) adds one to the
        // counter each time.
        QDeferred<Result> disposal = m_rig->issuer().dispose(false);
        // Counted before the request goes out, and whatever its outcome.
        QCOMPARE(m_rig->issuer().failCount(), i);
        const IssuerOutcome outcome = IssuerRig::settle(disposal);
        QVERIFY(!outcome.resolved());
        QCOMPARE(outcome.result().error, QStringLiteral("Dispose failed : No card in RF position"));
        // The state turns to Error only once the counter reaches four; rounds 1 to 3 stay Ready.
        QCOMPARE(m_rig->issuer().state(), i < 4 ? CardIssuer::Ready : CardIssuer::Error);
    }
    QCOMPARE(m_rig->issuer().reason(), QStringLiteral("Too many failures"));
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Incremented")),
        (QStringList { QStringLiteral("[CardIssuer] Incremented fail counter : 1"),
            QStringLiteral("[CardIssuer] Incremented fail counter : 2"),
            QStringLiteral("[CardIssuer] Incremented fail counter : 3"),
            QStringLiteral("[CardIssuer] Incremented fail counter : 4") }));

    // A fifth counts nothing and says nothing; an orderly disposal never counts.
    log.clear();
    IssuerRig::settle(m_rig->issuer().dispose(false));
    IssuerRig::settle(m_rig->issuer().dispose(true));
    QCOMPARE(m_rig->issuer().failCount(), 4);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Incremented")), QStringList());

    // Nothing more may be taken from the cartridge, with or without a card waiting on the reader.
    const int sent = m_rig->simDispenser().requests().size();
    const IssuerOutcome prepared = IssuerRig::settle(m_rig->issuer().prepareCard());
    QVERIFY(!prepared.resolved());
    QCOMPARE(prepared.result().error, QStringLiteral("Too many failures"));
    QVERIFY(!m_rig->addCard("reader").isEmpty());
    QVERIFY(m_rig->waitSynced());
    // issueCard is refused with the same error even with a card waiting on the reader.
    const IssuerOutcome issued = IssuerRig::settle(m_rig->issuer().issueCard(IssuerRig::entryPayload()));
    QVERIFY(!issued.resolved());
    QCOMPARE(issued.result().error, QStringLiteral("Too many failures"));
    QCOMPARE(m_rig->simDispenser().requests().size(), sent);
    // Nothing was sent to the reader either, and the cartridge still holds five cards.
    QCOMPARE(IssuerRig::methods(m_rig->reader()), QStringList());
    QCOMPARE(m_rig->cartridgeCount(), 5);
}

void TestCardIssuer::failureCounterClears_data()
{
    QTest::addColumn<QString>("fault"); // control commands, then "repair" once the issuer shows "shown"
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("repair");
    QTest::addColumn<QString>("operation"); // or the issuer writes a card: "create" or "write"
    QTest::addColumn<int>("failCount");
    QTest::addColumn<CardIssuer::State>("state");
    QTest::addColumn<QString>("reason");

    // Each fault row raises a fault over four counted failures, waits until the issuer shows it,
    // then repairs it; an open door, an inactive or an offline dispenser reset the counter, so the
    // issuer comes back Ready.
    QTest::newRow("cartridge door opened") << R"({"cmd":"door","value":true})"
                                           << "Cartridge door open"
                                           << R"({"cmd":"door","value":false})"
                                           << "" << 0 << CardIssuer::Ready << "";
    QTest::newRow("dispenser inactive") << R"({"cmd":"active","value":false})"
                                        << "Dispenser error"
                                        << R"({"cmd":"active","value":true})"
                                        << "" << 0 << CardIssuer::Ready << "";
    QTest::newRow("dispenser offline") << R"({"cmd":"online","service":"dispenser","value":false})"
                                       << "Dispenser error"
                                       << R"({"cmd":"online","service":"dispenser","value":true})"
                                       << "" << 0 << CardIssuer::Ready << "";
    // Creating a card on the reader also resets the counter; the card then keeps the issuer Busy.
    QTest::newRow("card written by createCard") << ""
                                                << ""
                                                << ""
                                                << "create" << 0 << CardIssuer::Busy << "Card on RFID";
    // A jam, a reader update and writing back an existing card leave the counter at four, so Too
    // many failures returns once the fault is gone.
    QTest::newRow("jam does not clear") << R"({"cmd":"jam","value":true})"
                                        << "Dispenser jammed"
                                        << R"({"cmd":"jam","value":false})"
                                        << "" << 4 << CardIssuer::Error << "Too many failures";
    QTest::newRow("reader update does not clear") << R"({"cmd":"readerState","state":"Updating"})"
                                                  << "RFID updating"
                                                  << R"({"cmd":"readerState","state":"Idle"})"
                                                  << "" << 4 << CardIssuer::Error << "Too many failures";
    QTest::newRow("card written back does not clear") << ""
                                                      << ""
                                                      << ""
                                                      << "write" << 4 << CardIssuer::Error << "Too many failures";
}

void TestCardIssuer::failureCounterClears()
{
    QFETCH(QString, fault);
    QFETCH(QString, shown);
    QFETCH(QString, repair);
    QFETCH(QString, operation);
    QFETCH(int, failCount);
    QFETCH(CardIssuer::State, state);
    QFETCH(QString, reason);

    QVERIFY(m_rig->start());
    // Four failures put the issuer in Error with reason Too many failures before each row acts.
    countFailures(4);
    QCOMPARE(m_rig->issuer().reason(), QStringLiteral("Too many failures"));

    if (!fault.isEmpty()) {
        QVERIFY(m_rig->run(fault));
        // Waiting for the shown reason makes sure the issuer has evaluated the fault before the
        // repair is sent.
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->issuer().reason(), shown, 20000);
        QVERIFY(m_rig->run(repair));
    } else if (operation == QLatin1String("create")) {
        QVERIFY(!m_rig->addCard("reader").isEmpty());
        QVERIFY(m_rig->waitSynced());
        QVERIFY(IssuerRig::settle(m_rig->issuer().createCard(IssuerRig::entryPayload())).resolved());
    } else if (operation == QLatin1String("write")) {
        // The card is already formatted as PRAXv1, so writeCard works on an existing card of that
        // format.
        QVERIFY(!m_rig->addCard("reader", PRAXv1Card::Name).isEmpty());
        QVERIFY(m_rig->waitSynced());
        QVERIFY(IssuerRig::settle(m_rig->issuer().writeCard(IssuerRig::entryPayload())).resolved());
    }
    QVERIFY(m_rig->waitSynced());
    // The counter is compared at once, but the state is polled because it may follow later
    // reports.
    QCOMPARE(m_rig->issuer().failCount(), failCount);
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->issuer().state(), state, 20000);
    QCOMPARE(m_rig->issuer().reason(), reason);
}

void TestCardIssuer::dispose_data()
{
    QTest::addColumn<QString>("where"); // the card: read on the reader, or put into the mouth
    QTest::addColumn<QString>("faults");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<QString>("error");

    // where picks the card's place; a card on the reader is read first so the issuer holds it as
    // current card.
    QTest::newRow("disposed, event before the answer") << "reader"
                                                       << "" << true << "";
    // This row makes the dispenser answer before it reports the card disposed, the reverse of the
    // default order.
    QTest::newRow("disposed, event after the answer") << "reader"
                                                      << R"({"cmd":"disposedOrder","order":"after"})" << true << "";
    QTest::newRow("card in the mouth") << "mouth"
                                       << "" << true << "";
    QTest::newRow("no card") << ""
                             << "" << false << "Dispose failed : No card in RF position";
    QTest::newRow("box full") << "reader"
                              << R"({"cmd":"boxFull","value":true})" << false << "Dispose failed : Storage box full";
    QTest::newRow("no reply") << "reader"
                              << R"({"cmd":"noReplyNext","service":"dispenser","method":"/dispose"})" << false
                              << "Dispose failed : Timeout";
    QTest::newRow("error answer")
        << "reader"
        << R"({"cmd":"failNext","service":"dispenser","method":"/dispose","code":5,"text":"Motor fault"})" << false
        << "Dispose failed : Motor fault";
    QTest::newRow("jam") << "reader"
                         << R"({"cmd":"jamNext","method":"/dispose"})" << false << "Dispose failed : Card jam";
    QTest::newRow("door open") << "reader"
                               << R"({"cmd":"door","value":true})" << false << "Dispose failed : Cartridge door open";
    // An offline dispenser gives no answer, which the issuer reports as Timeout.
    QTest::newRow("dispenser offline") << "reader"
                                       << R"({"cmd":"online","service":"dispenser","value":false})" << false
                                       << "Dispose failed : Timeout";
}

void TestCardIssuer::dispose()
{
    QFETCH(QString, where);
    QFETCH(QString, faults);
    QFETCH(bool, resolved);
    QFETCH(QString, error);

    QVERIFY(m_rig->start());
    QString uid;
    if (!where.isEmpty())
        uid = m_rig->addCard(where);
    if (where == QLatin1String("reader")) {
        QVERIFY(m_rig->waitSynced());
        // Reading the uid makes the card current, which the signal and result are later compared
        // against.
        QVERIFY(IssuerRig::settle(m_rig->issuer().readCardUid()).resolved());
        QCOMPARE(m_rig->issuer().currCard()->uid(), uid);
    }
    QVERIFY(m_rig->run(faults));
    QVERIFY(m_rig->waitSynced());

    QSignalSpy disposed(&m_rig->issuer(), &CardIssuer::cardDisposed);
    const Tag::Ptr current = m_rig->issuer().currCard();
    // The current card and counter are captured before the call so the signal, result and
    // unchanged counter can be checked: dispose(true) never counts a failure.
    const int failures = m_rig->issuer().failCount();
    LogCapture log;
    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().dispose(true));
    QVERIFY(m_rig->quiet());

    // A settle count of 1 means the deferred settled exactly once, never both resolved and
    // rejected.
    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), resolved);
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(m_rig->issuer().failCount(), failures);
    const QString name = current ? current->uid() : QStringLiteral("<none>");
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Disposing")),
        QStringList { QStringLiteral("[CardIssuer] Disposing card : ") + name });
    if (resolved) {
        QCOMPARE(m_rig->lane().placeOf(uid), SimLane::Box);
        QCOMPARE(disposed.count(), 1);
        QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>(), current);
        QCOMPARE(m_rig->issuer().currCard(), Tag::Ptr());
        // The result carries the card still current when the answer came: none once the event went first.
        const bool eventFirst = faults.isEmpty();
        QCOMPARE(outcome.result().card, eventFirst ? Tag::Ptr() : current);
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Card disposed")),
            QStringList { QStringLiteral("[CardIssuer] Card disposed : ")
                + (eventFirst || !current ? QStringLiteral("<none>") : name) });
    } else {
        QCOMPARE(disposed.count(), 0);
        QCOMPARE(outcome.result().card, Tag::Ptr());
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR")),
            QStringList { QStringLiteral("[CardIssuer] ERROR: ") + error });
        // On failure a card that was placed stays on the reader; the no-card row has no uid to
        // check.
        if (!uid.isEmpty())
            QCOMPARE(m_rig->lane().placeOf(uid), SimLane::Reader);
    }
}

void TestCardIssuer::cardEventsCarryTheCurrentCard_data()
{
    QTest::addColumn<bool>("withCurrent");
    QTest::newRow("current card") << true;
    QTest::newRow("no current card") << false;
}

void TestCardIssuer::cardEventsCarryTheCurrentCard()
{
    // Without a read the issuer holds no current card, so both signals are expected to carry a
    // null pointer.
    QFETCH(bool, withCurrent);

    QVERIFY(m_rig->start());
    QSignalSpy removed(&m_rig->issuer(), &CardIssuer::cardRemoved);
    QSignalSpy disposed(&m_rig->issuer(), &CardIssuer::cardDisposed);

    // The driver takes a card from the mouth.
    const QString taken = m_rig->addCard("reader");
    QVERIFY(m_rig->waitSynced());
    if (withCurrent)
        QVERIFY(IssuerRig::settle(m_rig->issuer().readCardUid()).resolved());
    const Tag::Ptr first = m_rig->issuer().currCard();
    QCOMPARE(first.isNull(), !withCurrent);
    // Moving the card to the mouth and then the take command stand for the driver taking it;
    // cardRemoved carries whatever card was current and clears it.
    m_rig->lane().move(taken, SimLane::Mouth);
    QVERIFY(m_rig->waitSynced());
    QVERIFY(m_rig->run(R"({"cmd":"take"})"));
    QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, 20000);
    QCOMPARE(removed.at(0).at(0).value<Tag::Ptr>(), first);
    QCOMPARE(m_rig->issuer().currCard(), Tag::Ptr());

    // A card goes into the box.
    const QString kept = m_rig->addCard("reader");
    QVERIFY(m_rig->waitSynced());
    if (withCurrent)
        QVERIFY(IssuerRig::settle(m_rig->issuer().readCardUid()).resolved());
    const Tag::Ptr second = m_rig->issuer().currCard();
    QCOMPARE(second.isNull(), !withCurrent);
    // The box disposal signals cardDisposed with the card current at that moment and then clears
    // it.
    QVERIFY(IssuerRig::settle(m_rig->issuer().dispose(true)).resolved());
    QTRY_COMPARE_WITH_TIMEOUT(disposed.count(), 1, 20000);
    QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>(), second);
    QCOMPARE(m_rig->issuer().currCard(), Tag::Ptr());
    if (withCurrent) {
        // The uids are compared only when cards were read, since null pointers carry none.
        QCOMPARE(first->uid(), taken);
        QCOMPARE(second->uid(), kept);
    }
}

void TestCardIssuer::destroyedIssuerSettlesItsOperations()
{
    QVERIFY(m_rig->start());
    QVERIFY(!m_rig->addCard("reader").isEmpty());
    QVERIFY(m_rig->waitSynced());
    CardIssuer& issuer = m_rig->issuer();

    // A presentation waiting for a driver who never comes, waits without a limit, and a request in flight.
    IssuerOutcome presented(issuer.presentCard(0));
    QVERIFY(waitUntil([this] { return m_rig->lane().count(SimLane::Mouth) == 1; }));
    QVERIFY(m_rig->waitSynced());
    IssuerOutcome inserted(issuer.waitInserted(0));
    IssuerOutcome placed(issuer.waitCardInRfid(0));
    // The next enable request goes unanswered, so acceptCard(0) stays pending on a request in
    // flight.
    QVERIFY(m_rig->run(R"({"cmd":"noReplyNext","service":"dispenser","method":"/accept/enable"})"));
    IssuerOutcome accepted(issuer.acceptCard(0));
    // All four operations are still open before the issuer goes.
    QVERIFY(!inserted.settled() && !placed.settled() && !presented.settled() && !accepted.settled());

    // Dropping the issuer is expected to settle each open operation once, rejected with Card
    // issuer destroyed.
    m_rig->dropIssuer();
    // The wait on the pending request is bounded by SettleMs; the loop then checks all four
    // outcomes.
    QVERIFY(waitUntil([&] { return accepted.settled(); }, IssuerRig::SettleMs));
    QVERIFY(m_rig->quiet());
    for (const IssuerOutcome* outcome : { &inserted, &placed, &presented, &accepted }) {
        QCOMPARE(outcome->settles(), 1);
        QVERIFY(!outcome->resolved());
        QCOMPARE(outcome->result().error, QStringLiteral("Card issuer destroyed"));
    }
}

QTEST_GUILESS_MAIN(TestCardIssuer)
#include "tst_cardissuer.moc"

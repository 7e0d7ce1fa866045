/*
 * Drives CardIssuer's prepare, issue, write, collect and eject operations against the simulated
 * lane and checks each result: the error text, where the card ends up, the failure counter, the
 * signals and the requests sent to the reader and the dispenser. Each test starts the rig and arms
 * faults by passing JSON commands to run(). It then settles the operation's deferred through
 * IssuerRig::settle and inspects the outcome. The data-driven slots put one fault per row, and
 * each row fixes the expected error, the card's final place and the counter. A LogCapture is
 * created just before the call whose log lines are compared.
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

// Preparing a card on the reader and writing a payload onto it, with every failure mode of the reader and the
// dispenser on the way, against the simulated lane.
class TestCardIssuerIssue : public IssuerCase
{
    Q_OBJECT

private slots:
    void prepareTakesACardFromTheCartridge();
    void prepareWaitsForACardNamed();
    // Each _data slot fills a table, and QtTest runs its matching slot once for every row; the
    // slot reads the row's values with QFETCH.
    void prepareGoesByTheSensors_data();
    void prepareGoesByTheSensors();
    void issueAnsweredWithCode14Continues();
    void prepareFailures_data();
    void prepareFailures();
    void updatingReaderKeepsTheCartridge();
    void fourFailedCardsStopTheLane();
    void issueWritesThePayload();
    void issuePreparesWhenNoCardIsCurrent();
    void issuePreparesWhenTheHeldCardIsInTheMouth();
    void issuePreparesWhileTheReaderReportsAGoneCard();
    void issueFailures_data();
    void issueFailures();
    void writeCardLeavesTheCounter();
    void finalReaderOffFailure_data();
    void finalReaderOffFailure();

private:
    // Counts failures with a dispose that the dispenser refuses, so that no card moves.
    void countFailures(int count);
};

// Preloads the issuer's failure counter without moving any card: each pass arms one refused
// /dispose and then asks for a dispose. For example, writeCardLeavesTheCounter reads 2 after
// countFailures(2).
void TestCardIssuerIssue::countFailures(int count)
{
    for (int i = 0; i < count; ++i) {
        QVERIFY(m_rig->run(
            R"({"cmd":"failNext","service":"dispenser","method":"/dispose","code":5,"text":"Motor fault"})"));
        // QVERIFY inside a helper returns only from the helper, so if this check fails the calling
        // test carries on past the call.
        QVERIFY(!IssuerRig::settle(m_rig->issuer().dispose(false)).resolved());
    }
}

void TestCardIssuerIssue::prepareTakesACardFromTheCartridge()
{
    QVERIFY(m_rig->start());
    // The cartridge's first card is the one that prepareCard must bring onto the reader.
    const QString head = m_rig->lane().cardAt(SimLane::Cartridge);
    QSignalSpy prepared(&m_rig->issuer(), &CardIssuer::cardPrepared);
    LogCapture log;

    IssuerOutcome outcome(m_rig->issuer().prepareCard());
    bool settledFirst = false;
    // Records whether the deferred had already settled when cardPrepared fired, so settledFirst
    // proves the result comes before the signal. Connecting after prepareCard has returned still
    // catches the signal, because the spy counts exactly one emission and the lambda has run by
    // the time it is checked.
    connect(&m_rig->issuer(), &CardIssuer::cardPrepared, this, [&] { settledFirst = outcome.settled(); });
    QVERIFY(waitUntil([&] { return outcome.settled(); }, IssuerRig::SettleMs));

    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.result().error, QString());
    QCOMPARE(outcome.result().card->uid(), head);
    QCOMPARE(m_rig->readerCard(), head);
    QCOMPARE(m_rig->issuer().currCard(), outcome.result().card);
    QCOMPARE(prepared.count(), 1);
    QCOMPARE(prepared.at(0).at(0).value<Tag::Ptr>(), outcome.result().card);
    QVERIFY(settledFirst);
    // A card taken from the cartridge needs a single /issue, with no /accept. The reader is
    // switched on to read it and then off again.
    QCOMPARE(IssuerRig::methods(m_rig->simDispenser()), QStringList { QStringLiteral("/issue") });
    QCOMPARE(
        IssuerRig::methods(m_rig->reader()), (QStringList { QStringLiteral("/enable"), QStringLiteral("/disable") }));
    QVERIFY(!m_rig->reader().isEnabled());
    // Keeps log lines whose text after the prefix starts with a capital letter, minus the State
    // changed lines, so the list below is the exact step sequence of a prepare from the cartridge.
    const QRegularExpression steps(QStringLiteral("^\\[CardIssuer\\] (?!State changed)[A-Z]"));
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ")).filter(steps),
        (QStringList { QStringLiteral("[CardIssuer] Preparing card"),
            QStringLiteral("[CardIssuer] Moving card on RFID"), QStringLiteral("[CardIssuer] Reading card UID"),
            QStringLiteral("[CardIssuer] RFID enabled."), QStringLiteral("[CardIssuer] Card found : ") + head,
            QStringLiteral("[CardIssuer] RFID disabled") }));
    // While it holds the prepared card, the issuer's state has to reach Busy within 20 s.
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->issuer().state(), CardIssuer::Busy, 20000);
}

// The reader's status can say a card is in the field before the reader has named it: preparing must not take that
// for a card.
void TestCardIssuerIssue::prepareWaitsForACardNamed()
{
    QVERIFY(m_rig->start());
    const QString uid = m_rig->addCard("reader");
    QVERIFY(m_rig->waitSynced());
    // Publishing this status straight onto the reader's topic moves the RFID client to CardFound
    // while activeCard() stays null. Preparing must not take that state for an identified card.
    QVERIFY(m_rig->reader().publishRaw(
        m_rig->rfid().base() + QStringLiteral("/status"), R"({"service":true,"device":{"state":3,"error":null}})"));
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->rfid().state(), manager::RFID::CardFound, 20000);
    QCOMPARE(m_rig->rfid().activeCard(), Tag::Ptr());

    QSignalSpy prepared(&m_rig->issuer(), &CardIssuer::cardPrepared);
    // Preparing has to wait until the reader names the card, so the result carries the uid added
    // on the reader and the signal carries a non-null tag.
    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().prepareCard());
    QVERIFY(outcome.resolved());
    QVERIFY(outcome.result().card);
    QCOMPARE(outcome.result().card->uid(), uid);
    QCOMPARE(prepared.count(), 1);
    QVERIFY(prepared.at(0).at(0).value<Tag::Ptr>());
}

void TestCardIssuerIssue::prepareGoesByTheSensors_data()
{
    QTest::addColumn<bool>("onReader");
    QTest::addColumn<bool>("inMouth");
    QTest::addColumn<QStringList>("dispenserMethods");

    QTest::newRow("card on the reader") << true << false << QStringList();
    // A card that is only in the mouth is drawn in with /accept. A card already on the reader
    // needs no dispenser request, even when the mouth holds another.
    QTest::newRow("card in the mouth") << false << true << QStringList { "/accept" };
    QTest::newRow("cards on the reader and in the mouth") << true << true << QStringList();
}

void TestCardIssuerIssue::prepareGoesByTheSensors()
{
    QFETCH(bool, onReader);
    QFETCH(bool, inMouth);
    QFETCH(QStringList, dispenserMethods);

    QVERIFY(m_rig->start());
    const QString reader = onReader ? m_rig->addCard("reader") : QString();
    const QString mouth = inMouth ? m_rig->addCard("mouth") : QString();
    QVERIFY(m_rig->waitSynced());

    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().prepareCard());
    QVERIFY(outcome.resolved());
    // The reader's card wins: in the third row both places hold a card and the reader's uid is
    // expected.
    const QString expected = onReader ? reader : mouth;
    QCOMPARE(outcome.result().card->uid(), expected);
    QCOMPARE(m_rig->readerCard(), expected);
    QCOMPARE(IssuerRig::methods(m_rig->simDispenser()), dispenserMethods);
    // The rig starts with five cards in the cartridge, and none is taken when a card was already
    // on the reader or in the mouth.
    QCOMPARE(m_rig->cartridgeCount(), 5);
}

void TestCardIssuerIssue::issueAnsweredWithCode14Continues()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->run(
        R"({"cmd":"failNext","service":"dispenser","method":"/issue","code":14,"text":"Card already in RF position"})"));
    QDeferred<Result> preparation = m_rig->issuer().prepareCard();
    // A card reaches the reader position behind the client's back; the dispenser then refuses with code 14.
    const QString card = m_rig->addCard("reader");
    // The /issue that was already in flight is refused with code 14, yet the deferred resolves
    // with the card added on the reader and no further dispenser request follows.
    const IssuerOutcome outcome = IssuerRig::settle(preparation);
    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.result().card->uid(), card);
    QCOMPARE(IssuerRig::methods(m_rig->simDispenser()), QStringList { QStringLiteral("/issue") });
}

void TestCardIssuerIssue::prepareFailures_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");
    QTest::addColumn<SimLane::Place>("place");
    QTest::addColumn<int>("failCount");
    QTest::addColumn<QStringList>("dispenserMethods");

    // The expected dispenser request lists. An empty list means the issuer refused before sending
    // anything, and prepareFailures reads it that way.
    const QStringList none;
    const QStringList issue { "/issue" };
    const QStringList issueDispose { "/issue", "/dispose" };

    // Refused at once: nothing leaves the cartridge.
    QTest::newRow("reader updating") << R"({"cmd":"readerState","state":"Updating","error":"Updating firmware"})"
                                     << "RFID updating" << SimLane::Cartridge << 0 << none;
    QTest::newRow("reader error") << R"({"cmd":"readerState","state":"Error","error":"Antenna fault"})"
                                  << "RFID error" << SimLane::Cartridge << 0 << none;
    QTest::newRow("reader offline") << R"({"cmd":"online","service":"rfid","value":false})"
                                    << "RFID error" << SimLane::Cartridge << 0 << none;
    QTest::newRow("dispenser offline") << R"({"cmd":"online","service":"dispenser","value":false})"
                                       << "Dispenser error" << SimLane::Cartridge << 0 << none;
    QTest::newRow("dispenser inactive") << R"({"cmd":"active","value":false})"
                                        << "Dispenser error" << SimLane::Cartridge << 0 << none;
    QTest::newRow("cartridge door open") << R"({"cmd":"door","value":true})"
                                         << "Cartridge door open" << SimLane::Cartridge << 0 << none;
    QTest::newRow("jammed") << R"({"cmd":"jam","value":true})"
                            << "Dispenser jammed" << SimLane::Cartridge << 0 << none;
    // With no card anywhere the place column is Nowhere, which makes prepareFailures skip the
    // place check.
    QTest::newRow("empty cartridge") << R"({"cmd":"cartridge","count":0})"
                                     << "No more cards" << SimLane::Nowhere << 0 << none;

    // The dispenser fails to move the card: it stays, nothing is counted.
    QTest::newRow("issue not answered") << R"({"cmd":"noReplyNext","service":"dispenser","method":"/issue"})"
                                        << "Issue failed : Timeout" << SimLane::Cartridge << 0 << issue;
    QTest::newRow("issue refused")
        << R"({"cmd":"failNext","service":"dispenser","method":"/issue","code":5,"text":"Motor fault"})"
        << "Issue failed : Motor fault" << SimLane::Cartridge << 0 << issue;
    // A garbled reply to /issue leaves the card on the reader in the simulation, yet the issuer
    // counts no failure.
    QTest::newRow("issue answered with garbage")
        << R"({"cmd":"malformedReplyNext","service":"dispenser","method":"/issue"})"
        << "Issue failed : Invalid response" << SimLane::Reader << 0 << issue;
    QTest::newRow("card path jams") << R"({"cmd":"jamNext","method":"/issue"})"
                                    << "Issue failed : Card jam" << SimLane::Cartridge << 0 << issue;
    // A JSON array sends two commands: first a card is put into the mouth, then its /accept is
    // made to fail, so the card stays in the mouth.
    QTest::newRow("card in the mouth not drawn in")
        << R"([{"cmd":"addCard","place":"mouth"},)"
           R"({"cmd":"failNext","service":"dispenser","method":"/accept","code":5,"text":"Motor fault"}])"
        << "Accept failed : Motor fault" << SimLane::Mouth << 0 << QStringList { "/accept" };

    // The card on the reader cannot be identified: into the box, counted.
    QTest::newRow("reader enable refused")
        << R"({"cmd":"failNext","service":"rfid","method":"/enable","text":"Reader busy"})"
        << "RFID enable failed : Reader busy" << SimLane::Box << 1 << issueDispose;
    QTest::newRow("reader enable not answered") << R"({"cmd":"noReplyNext","service":"rfid","method":"/enable"})"
                                                << "RFID enable failed : Timeout" << SimLane::Box << 1 << issueDispose;
    QTest::newRow("card not detected") << R"({"cmd":"cardFaults","place":"cartridge","faults":["undetectable"]})"
                                       << "Failed to find card : Timeout" << SimLane::Box << 1 << issueDispose;
    // When the dispose after a failed detection is refused or unanswered, the card stays on the
    // reader but the failure is still counted.
    QTest::newRow("card not detected, dispose refused")
        << R"([{"cmd":"cardFaults","place":"cartridge","faults":["undetectable"]},)"
           R"({"cmd":"failNext","service":"dispenser","method":"/dispose","code":5,"text":"Motor fault"}])"
        << "Failed to find card : Timeout" << SimLane::Reader << 1 << issueDispose;
    QTest::newRow("card not detected, dispose not answered")
        << R"([{"cmd":"cardFaults","place":"cartridge","faults":["undetectable"]},)"
           R"({"cmd":"noReplyNext","service":"dispenser","method":"/dispose"}])"
        << "Failed to find card : Timeout" << SimLane::Reader << 1 << issueDispose;
}

void TestCardIssuerIssue::prepareFailures()
{
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(SimLane::Place, place);
    QFETCH(int, failCount);
    QFETCH(QStringList, dispenserMethods);

    QVERIFY(m_rig->start());
    QVERIFY(m_rig->run(faults));
    // The card it is about: one put into the mouth, else the cartridge's first.
    const QString card = m_rig->mouthCard().isEmpty() ? m_rig->cartridgeHead() : m_rig->mouthCard();
    QVERIFY(m_rig->waitSynced());
    // Rows without any dispenser request are refusals. For them the reader must also have received
    // no request, which is checked at the end.
    const bool refused = dispenserMethods.isEmpty();
    QSignalSpy prepared(&m_rig->issuer(), &CardIssuer::cardPrepared);
    LogCapture log;

    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().prepareCard());
    QVERIFY(m_rig->quiet());

    // The deferred settles exactly once, rejected, with no card and without a cardPrepared signal.
    QCOMPARE(outcome.settles(), 1);
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(outcome.result().card, Tag::Ptr());
    QCOMPARE(prepared.count(), 0);
    // Skipped only for the empty cartridge row, where there is no card to find.
    if (place != SimLane::Nowhere)
        QCOMPARE(m_rig->lane().placeOf(card), place);
    QCOMPARE(m_rig->issuer().failCount(), failCount);
    QCOMPARE(IssuerRig::methods(m_rig->simDispenser()), dispenserMethods);
    // A refusal writes no error line; a failed step writes one.
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR: ")).contains(QStringLiteral("[CardIssuer] ERROR: ") + error),
        !refused);
    if (refused)
        QCOMPARE(IssuerRig::methods(m_rig->reader()), QStringList());
}

void TestCardIssuerIssue::updatingReaderKeepsTheCartridge()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->run(R"({"cmd":"readerState","state":"Updating","error":"Updating firmware"})"));
    QVERIFY(m_rig->waitSynced());
    // While the reader is updating, the issuer stays in Init instead of reaching Ready.
    QCOMPARE(m_rig->issuer().state(), CardIssuer::Init);

    // The entry lane tries again on every return to idle.
    for (int i = 0; i < 10; ++i) {
        const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().prepareCard());
        QVERIFY(!outcome.resolved());
        QCOMPARE(outcome.result().error, QStringLiteral("RFID updating"));
        // issueCard with no card held is refused with the same text; it does not first try to
        // prepare through the dispenser.
        const IssuerOutcome issue = IssuerRig::settle(m_rig->issuer().issueCard(IssuerRig::entryPayload()));
        QVERIFY(!issue.resolved());
        QCOMPARE(issue.result().error, QStringLiteral("RFID updating"));
    }
    // After twenty refusals the cartridge still holds 5, the box 0 and the counter 0, and the
    // dispenser has had no request: a refusal neither moves nor counts a card.
    QCOMPARE(m_rig->cartridgeCount(), 5);
    QCOMPARE(m_rig->boxCount(), 0);
    QCOMPARE(m_rig->issuer().failCount(), 0);
    QCOMPARE(m_rig->simDispenser().requests().size(), 0);

    // Once the reader is back the lane prepares as before.
    QVERIFY(m_rig->run(R"({"cmd":"readerState","state":"Idle"})"));
    // Once the reader is back to Idle the state reaches Ready, and a single prepare takes one
    // card: 5 − 1 = 4.
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->issuer().state(), CardIssuer::Ready, 20000);
    QVERIFY(IssuerRig::settle(m_rig->issuer().prepareCard()).resolved());
    QCOMPARE(m_rig->cartridgeCount(), 4);
}

void TestCardIssuerIssue::fourFailedCardsStopTheLane()
{
    QVERIFY(m_rig->start());
    // Every card in the cartridge is made undetectable, so each prepare fails at the reader and
    // disposes of its card.
    for (const QString& uid : m_rig->lane().cardsIn(SimLane::Cartridge))
        QVERIFY(m_rig->run(QString(R"({"cmd":"cardFaults","uid":"%1","faults":["undetectable"]})").arg(uid)));
    QSignalSpy disposed(&m_rig->issuer(), &CardIssuer::cardDisposed);

    QStringList errors;
    // Five attempts. The first four each fail, dispose of a card and count it (1, 2, 3, 4). The
    // fifth is refused with Too many failures before any card moves. The counter never exceeds
    // MaxFailures.
    for (int i = 0; i < 5; ++i) {
        const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().prepareCard());
        QVERIFY(outcome.settled());
        errors.append(outcome.result().error);
        QVERIFY(m_rig->waitSynced());
        QVERIFY(m_rig->issuer().failCount() <= CardIssuer::MaxFailures);
    }
    const QString notFound = QStringLiteral("Failed to find card : Timeout");
    QCOMPARE(errors, (QStringList { notFound, notFound, notFound, notFound, QStringLiteral("Too many failures") }));
    QCOMPARE(m_rig->boxCount(), 4);
    QCOMPARE(disposed.count(), 4);
    // Five cards minus four disposed leaves one in the cartridge, and the issuer stays in Error
    // with that reason.
    QCOMPARE(m_rig->cartridgeCount(), 1);
    QCOMPARE(m_rig->issuer().state(), CardIssuer::Error);
    QCOMPARE(m_rig->issuer().reason(), QStringLiteral("Too many failures"));
}

void TestCardIssuerIssue::issueWritesThePayload()
{
    QVERIFY(m_rig->start());
    // Two failures counted beforehand show that a successful issue brings the counter back to 0.
    countFailures(2);
    QVERIFY(IssuerRig::settle(m_rig->issuer().prepareCard()).resolved());
    const QString uid = m_rig->readerCard();
    // The request counts are taken here so that the method lists below cover only the issue call.
    const int readerRequests = m_rig->reader().requests().size();
    const int dispenserRequests = m_rig->simDispenser().requests().size();
    LogCapture log;

    const Card::Ptr payload = IssuerRig::entryPayload(42);
    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().issueCard(payload));
    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.result().card->uid(), uid);
    // The result tag must be a Card whose name is the PRAXv1 template's.
    const Card::Ptr written = outcome.result().card.dynamicCast<Card>();
    QVERIFY(written);
    QCOMPARE(written->name(), PRAXv1Card::Name);
    QCOMPARE(m_rig->issuer().currCard(), outcome.result().card);
    QCOMPARE(m_rig->issuer().failCount(), 0);

    const SimCard onCard = m_rig->lane().card(uid);
    QCOMPARE(onCard.templateName, PRAXv1Card::Name);
    // The customsId passed to entryPayload(42) is read back from the simulated card's data,
    // alongside exactly one usage log entry.
    QCOMPARE(onCard.data.value("info").toObject().value("customsId").toInt(), 42);
    QCOMPARE(onCard.usageLog().size(), 1);
    QCOMPARE(m_rig->readerCard(), uid);
    // A card already on the reader is written with enable, create, write and disable, and the
    // dispenser moves nothing.
    QCOMPARE(IssuerRig::methods(m_rig->reader(), readerRequests),
        (QStringList { "/enable", "/card/create", "/card/write", "/disable" }));
    QCOMPARE(IssuerRig::methods(m_rig->simDispenser(), dispenserRequests), QStringList());
    QVERIFY(log.texts(QStringLiteral("[CardIssuer] Card present. Creating.")).size() == 1);
    QVERIFY(log.texts(QStringLiteral("[CardIssuer] Creating card : PRAXv1")).size() == 1);
    QVERIFY(log.texts(QStringLiteral("[CardIssuer] Card written successfully : ") + uid).size() == 1);
}

void TestCardIssuerIssue::issuePreparesWhenNoCardIsCurrent()
{
    QVERIFY(m_rig->start());
    const QString head = m_rig->lane().cardAt(SimLane::Cartridge);
    LogCapture log;
    // With no current card, issueCard logs the warning, takes the cartridge head with a single
    // /issue and writes the PRAXv1 template onto it.
    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().issueCard(IssuerRig::entryPayload()));
    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.result().card->uid(), head);
    QCOMPARE(m_rig->lane().card(head).templateName, PRAXv1Card::Name);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] WARN: Card not present. Preparing.")).size(), 1);
    QCOMPARE(IssuerRig::methods(m_rig->simDispenser()), QStringList { "/issue" });
}

// The card held is no longer at the reader (handed to the mouth and left there): a fresh card is prepared, the way
// a card is prepared, instead of writing to a reader position that holds none.
void TestCardIssuerIssue::issuePreparesWhenTheHeldCardIsInTheMouth()
{
    QVERIFY(m_rig->start());
    QVERIFY(IssuerRig::settle(m_rig->issuer().prepareCard()).resolved());
    const QString held = m_rig->readerCard();
    // eject moves the held card into the mouth, while currCard() still returns it.
    QVERIFY(IssuerRig::settle(m_rig->issuer().eject()).resolved());
    QCOMPARE(m_rig->mouthCard(), held);
    QVERIFY(m_rig->issuer().currCard());
    const int dispenserRequests = m_rig->simDispenser().requests().size();
    LogCapture log;

    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().issueCard(IssuerRig::entryPayload()));
    QVERIFY(outcome.resolved());
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] WARN: Card not present. Preparing.")).size(), 1);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Card present. Creating.")).size(), 0);
    // Drawn back from the mouth and written there.
    QCOMPARE(IssuerRig::methods(m_rig->simDispenser(), dispenserRequests), QStringList { "/accept" });
    // The card drawn back from the mouth is the one written, and no failure is counted.
    QCOMPARE(outcome.result().card->uid(), held);
    QCOMPARE(m_rig->readerCard(), held);
    QCOMPARE(m_rig->lane().card(held).templateName, PRAXv1Card::Name);
    QCOMPARE(m_rig->issuer().failCount(), 0);
}

// The held card has gone (ejected and taken) but the reader missed it leaving and still reports it in its field:
// the dispenser's sensors decide, so a fresh card comes from the cartridge and the gone card is not written.
void TestCardIssuerIssue::issuePreparesWhileTheReaderReportsAGoneCard()
{
    QVERIFY(m_rig->start());
    QVERIFY(IssuerRig::settle(m_rig->issuer().prepareCard()).resolved());
    const QString held = m_rig->readerCard();
    // Armed before the eject, so the reader misses the card leaving.
    QVERIFY(m_rig->run(R"({"cmd":"staleCard","value":true})"));
    QVERIFY(IssuerRig::settle(m_rig->issuer().eject()).resolved());
    // The field on: the reader reports the card it missed leaving, which keeps the issuer holding it once taken.
    m_rig->rfid().enable(false);
    QTRY_VERIFY_WITH_TIMEOUT(
        m_rig->rfid().activeCard() && m_rig->rfid().activeCard()->uid() == held, IssuerRig::SettleMs);
    // take moves the card from the mouth into the hand. Below, the dispenser sees no card at the
    // reader, while the RFID client still reports CardFound and the issuer still holds the gone
    // uid.
    QVERIFY(m_rig->run(R"({"cmd":"take"})"));
    QCOMPARE(m_rig->lane().placeOf(held), SimLane::Hand);
    QVERIFY(m_rig->quiet());
    QVERIFY(!m_rig->dispenser().cardInRfid());
    QCOMPARE(m_rig->rfid().state(), manager::RFID::CardFound);
    QVERIFY(m_rig->issuer().currCard());
    QCOMPARE(m_rig->issuer().currCard()->uid(), held);
    // Snapshots of the gone card and of the cartridge head let the checks show that the gone card
    // was left untouched and that the fresh card was written.
    const SimCard before = m_rig->lane().card(held);
    const QString fresh = m_rig->cartridgeHead();
    const int dispenserRequests = m_rig->simDispenser().requests().size();
    LogCapture log;

    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().issueCard(IssuerRig::entryPayload()));
    QVERIFY(outcome.resolved());
    const SimCard after = m_rig->lane().card(held);
    QCOMPARE(after.templateName, before.templateName);
    QCOMPARE(after.data, before.data);
    QCOMPARE(outcome.result().card->uid(), fresh);
    QCOMPARE(m_rig->readerCard(), fresh);
    QCOMPARE(m_rig->lane().card(fresh).templateName, PRAXv1Card::Name);
    QCOMPARE(IssuerRig::methods(m_rig->simDispenser(), dispenserRequests), QStringList { "/issue" });
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] WARN: Card not present. Preparing.")).size(), 1);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Card present. Creating.")).size(), 0);
}

void TestCardIssuerIssue::issueFailures_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");
    QTest::addColumn<SimLane::Place>("place");
    QTest::addColumn<int>("failCount");
    QTest::addColumn<int>("counted"); // failures the issuer counted before

    // Refused at once: the card waits on the reader, untouched.
    QTest::newRow("reader updating") << R"({"cmd":"readerState","state":"Updating","error":"Updating firmware"})"
                                     << "RFID updating" << SimLane::Reader << 0 << 0;
    QTest::newRow("reader offline") << R"({"cmd":"online","service":"rfid","value":false})"
                                    << "RFID error" << SimLane::Reader << 0 << 0;
    QTest::newRow("dispenser offline") << R"({"cmd":"online","service":"dispenser","value":false})"
                                       << "Dispenser error" << SimLane::Reader << 0 << 0;
    // No fault is armed here: only the four failures preloaded through countFailures apply, so the
    // issue is refused and the counter stays at 4.
    QTest::newRow("four failures counted") << ""
                                           << "Too many failures" << SimLane::Reader << 4 << 4;

    // The card cannot be written: into the box, counted.
    QTest::newRow("reader enable refused")
        << R"({"cmd":"failNext","service":"rfid","method":"/enable","text":"Reader busy"})"
        << "RFID enable failed : Reader busy" << SimLane::Box << 1 << 0;
    QTest::newRow("card no longer detected") << R"({"cmd":"cardFaults","place":"reader","faults":["undetectable"]})"
                                             << "Card search failed : Timeout" << SimLane::Box << 1 << 0;
    QTest::newRow("unwritable card") << R"({"cmd":"cardFaults","place":"reader","faults":["writeFails"]})"
                                     << "Create card failed : Create failed" << SimLane::Box << 1 << 0;
    QTest::newRow("torn write") << R"({"cmd":"cardFaults","place":"reader","faults":["writeCorrupts"]})"
                                << "Create card failed : Create failed" << SimLane::Box << 1 << 0;
    QTest::newRow("create refused")
        << R"({"cmd":"failNext","service":"rfid","method":"/card/create","text":"Reader busy"})"
        << "Create card failed : Reader busy" << SimLane::Box << 1 << 0;
    QTest::newRow("write refused")
        << R"({"cmd":"failNext","service":"rfid","method":"/card/write","text":"Reader busy"})"
        << "Write card failed : Reader busy" << SimLane::Box << 1 << 0;
    QTest::newRow("write not answered") << R"({"cmd":"noReplyNext","service":"rfid","method":"/card/write"})"
                                        << "Write card failed : Timeout" << SimLane::Box << 1 << 0;
    // A reply that arrives 500 ms late is expected to produce the same timeout error as no reply
    // at all.
    QTest::newRow("write answered too late")
        << R"({"cmd":"delayReplyNext","service":"rfid","method":"/card/write","ms":500})"
        << "Write card failed : Timeout" << SimLane::Box << 1 << 0;
    QTest::newRow("write answered with garbage")
        << R"({"cmd":"malformedReplyNext","service":"rfid","method":"/card/write"})"
        << "Write card failed : Invalid response" << SimLane::Box << 1 << 0;
    // If the dispose is refused or jams, the card stays on the reader, yet the failed write is
    // still counted.
    QTest::newRow("unwritable card, dispose refused")
        << R"([{"cmd":"cardFaults","place":"reader","faults":["writeFails"]},)"
           R"({"cmd":"failNext","service":"dispenser","method":"/dispose","code":5,"text":"Motor fault"}])"
        << "Create card failed : Create failed" << SimLane::Reader << 1 << 0;
    QTest::newRow("unwritable card, dispenser jams on dispose")
        << R"([{"cmd":"cardFaults","place":"reader","faults":["writeFails"]},)"
           R"({"cmd":"jamNext","method":"/dispose"}])"
        << "Create card failed : Create failed" << SimLane::Reader << 1 << 0;
}

void TestCardIssuerIssue::issueFailures()
{
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(SimLane::Place, place);
    QFETCH(int, failCount);
    QFETCH(int, counted);

    QVERIFY(m_rig->start());
    QVERIFY(IssuerRig::settle(m_rig->issuer().prepareCard()).resolved());
    // The prepared card on the reader is the card every row is about.
    const QString card = m_rig->readerCard();
    // Preloads the counter before the row's faults are armed; only the four failures counted row
    // passes a nonzero number.
    countFailures(counted);
    QVERIFY(m_rig->run(faults));
    QVERIFY(m_rig->waitSynced());
    // A refusal leaves the card on the reader with a counter other than 1. For example, reader
    // updating gives Reader and 0, and four failures counted gives Reader and 4. The
    // dispose-refused rows give Reader and 1 because the write was tried and counted.
    const bool refused = place == SimLane::Reader && failCount != 1;
    const int readerRequests = m_rig->reader().requests().size();
    QSignalSpy disposed(&m_rig->issuer(), &CardIssuer::cardDisposed);
    LogCapture log;

    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().issueCard(IssuerRig::entryPayload()));
    QVERIFY(m_rig->quiet());

    QCOMPARE(outcome.settles(), 1);
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(m_rig->lane().placeOf(card), place);
    QCOMPARE(m_rig->issuer().failCount(), failCount);
    // cardDisposed fires once exactly when the card reached the box, and never otherwise.
    QCOMPARE(disposed.count(), place == SimLane::Box ? 1 : 0);
    // Every failed issue, refusals included, writes an ERROR line that carries its error text.
    QVERIFY(log.texts(QStringLiteral("[CardIssuer] ERROR: ")).contains(QStringLiteral("[CardIssuer] ERROR: ") + error));
    // A refusal sends the reader no new request.
    if (refused)
        QCOMPARE(m_rig->reader().requests().size(), readerRequests);
}

void TestCardIssuerIssue::writeCardLeavesTheCounter()
{
    QVERIFY(m_rig->start());
    countFailures(2);
    // A card that already holds the PRAXv1 template sits on the reader, and the payload below is
    // given its uid.
    const QString uid = m_rig->addCard("reader", PRAXv1Card::Name);
    QVERIFY(m_rig->waitSynced());

    auto payload = IssuerRig::entryPayload(9).dynamicCast<PRAXv1Card>();
    payload->setUid(uid);
    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().writeCard(payload));
    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.result().card->uid(), uid);
    // writeCard leaves the two preloaded failures counted, both on this success and on the failure
    // below.
    QCOMPARE(m_rig->issuer().failCount(), 2);
    QCOMPARE(m_rig->lane().card(uid).data.value("info").toObject().value("customsId").toInt(), 9);
    // Written without switching the field on first.
    QCOMPARE(IssuerRig::methods(m_rig->reader()), (QStringList { "/card/write", "/disable" }));

    // A failed write passes the reader's text on and leaves the card where it is.
    QVERIFY(m_rig->run(R"({"cmd":"failNext","service":"rfid","method":"/card/write","text":"Reader busy"})"));
    const IssuerOutcome failed = IssuerRig::settle(m_rig->issuer().writeCard(payload));
    QVERIFY(!failed.resolved());
    QCOMPARE(failed.result().error, QStringLiteral("Write card failed : Reader busy"));
    QCOMPARE(m_rig->readerCard(), uid);
    QCOMPARE(m_rig->issuer().failCount(), 2);

    // A null payload is rejected with its own error text.
    const IssuerOutcome nothing = IssuerRig::settle(m_rig->issuer().writeCard(Card::Ptr()));
    QVERIFY(!nothing.resolved());
    QCOMPARE(nothing.result().error, QStringLiteral("No card to write"));
}

void TestCardIssuerIssue::finalReaderOffFailure_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");

    // Four operations times two /disable faults give eight rows, named for example "prepare,
    // reader-off refused".
    for (const char* operation : { "prepare", "issue", "write", "collect" }) {
        QTest::addRow("%s, reader-off refused", operation)
            << operation << R"({"cmd":"failNext","service":"rfid","method":"/disable","text":"Reader busy"})"
            << "Reader busy";
        QTest::addRow("%s, reader-off not answered", operation)
            << operation << R"({"cmd":"noReplyNext","service":"rfid","method":"/disable"})"
            << "Timeout";
    }
}

void TestCardIssuerIssue::finalReaderOffFailure()
{
    QFETCH(QString, operation);
    QFETCH(QString, fault);
    QFETCH(QString, error);

    QVERIFY(m_rig->start());
    QString uid;
    // Setup differs by operation: write and collect need a PRAXv1 card already on the reader,
    // issue needs a card prepared first, and prepare starts from the cartridge head.
    if (operation == QLatin1String("write") || operation == QLatin1String("collect")) {
        uid = m_rig->addCard("reader", PRAXv1Card::Name);
        QVERIFY(m_rig->waitSynced());
    } else if (operation == QLatin1String("issue")) {
        QVERIFY(IssuerRig::settle(m_rig->issuer().prepareCard()).resolved());
        uid = m_rig->readerCard();
    } else {
        uid = m_rig->lane().cardAt(SimLane::Cartridge);
    }
    // The fault is armed only after setup, so it hits the reader switch-off of the operation under
    // test and not that of the preparation.
    QVERIFY(m_rig->run(fault));
    LogCapture log;

    QDeferred<Result> running;
    // The deferred is default-constructed above and then assigned from whichever operation the row
    // names.
    if (operation == QLatin1String("prepare"))
        running = m_rig->issuer().prepareCard();
    else if (operation == QLatin1String("issue"))
        running = m_rig->issuer().issueCard(IssuerRig::entryPayload());
    else if (operation == QLatin1String("write"))
        running = m_rig->issuer().writeCard(IssuerRig::entryPayload());
    else
        running = m_rig->issuer().collectCard();
    const IssuerOutcome outcome = IssuerRig::settle(running);
    QVERIFY(m_rig->quiet());

    // The card is good (identified, written or kept): the operation succeeds, with a warning.
    QCOMPARE(outcome.settles(), 1);
    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.result().error, QString());
    // Exactly one warning names the /disable error, and no ERROR line is written at all.
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] WARN: RFID disable failed")),
        QStringList { QStringLiteral("[CardIssuer] WARN: RFID disable failed : ") + error });
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR")), QStringList());
    // collectCard resolves with no card and sends the reader's card to the box. The other
    // operations keep the card on the reader, with nothing disposed and nothing counted.
    if (operation == QLatin1String("collect")) {
        QCOMPARE(outcome.result().card, Tag::Ptr());
        QCOMPARE(m_rig->lane().placeOf(uid), SimLane::Box);
    } else {
        QCOMPARE(outcome.result().card->uid(), uid);
        QCOMPARE(m_rig->lane().placeOf(uid), SimLane::Reader);
        QCOMPARE(m_rig->boxCount(), 0);
        QCOMPARE(m_rig->issuer().failCount(), 0);
    }
    // The written card's customsId of 7 is what entryPayload() without an argument is expected to
    // carry.
    if (operation == QLatin1String("issue") || operation == QLatin1String("write"))
        QCOMPARE(m_rig->lane().card(uid).data.value("info").toObject().value("customsId").toInt(), 7);
}

// Runs the test class with a console application object and no GUI.
QTEST_GUILESS_MAIN(TestCardIssuerIssue)
#include "tst_cardissuer_issue.moc"

/*
 * Exercises CardIssuer's single card operations against the simulated lane: ejecting to the mouth,
 * retracting to the reader, presenting a card and waiting for the driver to take it, writing an
 * inserted card back, and collecting a card into the box. Rows pair JSON control commands, which
 * set the driver's behaviour or inject dispenser and reader faults, with the expected error text
 * and the card's final place. Helpers put an identified card on the reader and add driver actions
 * the simulator's policies cannot express. Each test settles one operation and checks its result,
 * the card's place, the emitted signals and the CardIssuer log lines.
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

namespace {

// What the driver does beyond the simulator's policies: takes the card just as the dispenser is asked to draw it
// back, or 100 ms after it reached the mouth without the dispenser reporting it.
enum class Taking { ByPolicy, AsTheRetractComes, Unreported };

// Used as a fault row value, and also compared against in presentCard, where a match switches on
// the check for the two eject warning lines.
const QString MouthSensorSilent = QStringLiteral(R"({"cmd":"statusOrder","method":"/eject","order":"none"})");

} // namespace

// Lets Taking serve as a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(Taking)

// Ejecting a card to the mouth, drawing it back, presenting it to the driver, writing an inserted card back and
// collecting it into the box, with the driver's behaviour and the dispenser's failure modes, against the simulated
// lane.
class TestCardIssuerPresent : public IssuerCase
{
    Q_OBJECT

private slots:
    void eject_data();
    void eject();
    void retract_data();
    void retract();
    void presentCard_data();
    void presentCard();
    void presentCardWithoutLimit();
    void returnCard_data();
    void returnCard();
    void collectCard_data();
    void collectCard();

private:
    // A card on the reader, blank or formatted with the template, identified and current; its UID.
    QString cardOnReader(const QString& templateName = {});
    // What the driver does beyond the simulator's policies, played here.
    void takeAlso(Taking taking, const QString& uid);
};

// Returns an empty string if the rig fails to sync or readCardUid does not resolve. Callers that
// assert a non-empty UID therefore also assert that the card was identified.
QString TestCardIssuerPresent::cardOnReader(const QString& templateName)
{
    const QString uid = m_rig->addCard("reader", templateName);
    if (!m_rig->waitSynced() || !IssuerRig::settle(m_rig->issuer().readCardUid()).resolved())
        return {};
    return uid;
}

// ByPolicy adds nothing. The other cases make connections with this as context, before the
// operation under test starts.
void TestCardIssuerPresent::takeAlso(Taking taking, const QString& uid)
{
    if (taking == Taking::AsTheRetractComes) {
        SimDispenser& dispenser = m_rig->simDispenser();
        // The card is taken at the moment the dispenser receives /accept, so the retract that
        // follows an unanswered presentation finds the mouth empty.
        connect(&dispenser, &SimService::requestReceived, this, [&dispenser](const QString& method) {
            if (method == QLatin1String("/accept"))
                dispenser.takeCard();
        });
    } else if (taking == Taking::Unreported) {
        SimLane* lane = &m_rig->lane();
        // The card is moved to the hand through the lane, never through the dispenser, 100 ms
        // after it reaches the mouth. With lane as the timer's context, the move is dropped if the
        // lane is destroyed first.
        connect(lane, &SimLane::cardMoved, this, [lane, uid](const QString& moved, SimLane::Place, SimLane::Place to) {
            if (moved == uid && to == SimLane::Mouth)
                QTimer::singleShot(100, lane, [lane, uid] { lane->move(uid, SimLane::Hand); });
        });
    }
}

// place is where the card must end. A garbage answer still leaves the card in the mouth, while
// errors raised before the move leave it on the reader. Nowhere marks the row with no card, whose
// place is not checked.
void TestCardIssuerPresent::eject_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");
    QTest::addColumn<SimLane::Place>("place");

    QTest::newRow("confirmed after the answer") << ""
                                                << "" << SimLane::Mouth;
    // Status arriving before the answer must give the same success as status arriving after it.
    QTest::newRow("confirmed before the answer") << R"({"cmd":"statusOrder","method":"/eject","order":"before"})"
                                                 << "" << SimLane::Mouth;
    QTest::newRow("mouth sensor silent") << MouthSensorSilent << "Timeout waiting for mouth sensor" << SimLane::Mouth;
    QTest::newRow("not answered") << R"({"cmd":"noReplyNext","service":"dispenser","method":"/eject"})"
                                  << "Failed to eject card : Timeout" << SimLane::Reader;
    QTest::newRow("refused")
        << R"({"cmd":"failNext","service":"dispenser","method":"/eject","code":5,"text":"Motor fault"})"
        << "Failed to eject card : Motor fault" << SimLane::Reader;
    QTest::newRow("answered with garbage") << R"({"cmd":"malformedReplyNext","service":"dispenser","method":"/eject"})"
                                           << "Failed to eject card : Invalid response" << SimLane::Mouth;
    QTest::newRow("card path jams") << R"({"cmd":"jamNext","method":"/eject"})"
                                    << "Failed to eject card : Card jam" << SimLane::Reader;
    QTest::newRow("cartridge door open") << R"({"cmd":"door","value":true})"
                                         << "Failed to eject card : Cartridge door open" << SimLane::Reader;
    QTest::newRow("dispenser offline") << R"({"cmd":"online","service":"dispenser","value":false})"
                                       << "Failed to eject card : Timeout" << SimLane::Reader;
    QTest::newRow("no card") << ""
                             << "Failed to eject card : No card in RF position" << SimLane::Nowhere;
}

void TestCardIssuerPresent::eject()
{
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(SimLane::Place, place);

    QVERIFY(m_rig->start());
    QString uid;
    // The no-card row leaves uid empty, which skips the place check below.
    if (place != SimLane::Nowhere)
        QVERIFY(!(uid = cardOnReader()).isEmpty());
    const Tag::Ptr current = m_rig->issuer().currCard();
    QVERIFY(m_rig->run(faults));
    // Synced again after the faults, so the simulator state they set is in place before the eject.
    QVERIFY(m_rig->waitSynced());
    QSignalSpy ejected(&m_rig->issuer(), &CardIssuer::cardEjected);
    LogCapture log;

    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().eject());
    QVERIFY(m_rig->quiet());

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    if (!uid.isEmpty())
        QCOMPARE(m_rig->lane().placeOf(uid), place);
    if (error.isEmpty()) {
        // On success, the result and the single cardEjected both carry the card that was current
        // before the eject.
        QCOMPARE(outcome.result().card, current);
        QCOMPARE(ejected.count(), 1);
        QCOMPARE(ejected.at(0).at(0).value<Tag::Ptr>(), current);
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Card ejected successfully")).size(), 1);
    } else {
        QCOMPARE(outcome.result().card, Tag::Ptr());
        QCOMPARE(ejected.count(), 0);
        // On failure, exactly one ERROR line is logged and it holds the error text.
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR")), QStringList { "[CardIssuer] ERROR: " + error });
    }
}

void TestCardIssuerPresent::retract_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");
    QTest::addColumn<SimLane::Place>("place");

    QTest::newRow("confirmed after the answer") << ""
                                                << "" << SimLane::Reader;
    QTest::newRow("confirmed before the answer") << R"({"cmd":"statusOrder","method":"/accept","order":"before"})"
                                                 << "" << SimLane::Reader;
    // The card does get back onto the reader, but with no status for /accept the operation fails.
    QTest::newRow("reader-position sensor silent") << R"({"cmd":"statusOrder","method":"/accept","order":"none"})"
                                                   << "Retract timeout" << SimLane::Reader;
    QTest::newRow("not answered") << R"({"cmd":"noReplyNext","service":"dispenser","method":"/accept"})"
                                  << "Accept failed : Timeout" << SimLane::Mouth;
    QTest::newRow("refused")
        << R"({"cmd":"failNext","service":"dispenser","method":"/accept","code":5,"text":"Motor fault"})"
        << "Accept failed : Motor fault" << SimLane::Mouth;
    QTest::newRow("card path jams") << R"({"cmd":"jamNext","method":"/accept"})"
                                    << "Accept failed : Card jam" << SimLane::Mouth;
    QTest::newRow("dispenser inactive") << R"({"cmd":"active","value":false})"
                                        << "Accept failed : Device not active" << SimLane::Mouth;
    // The take command moves the card from the mouth to the hand first, so the dispenser finds no
    // card.
    QTest::newRow("card already taken") << R"({"cmd":"take"})"
                                        << "Accept failed : No card in mouth" << SimLane::Hand;
}

void TestCardIssuerPresent::retract()
{
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(SimLane::Place, place);

    QVERIFY(m_rig->start());
    const QString uid = cardOnReader();
    QVERIFY(!uid.isEmpty());
    // Setup ejects the card to the mouth and must succeed, so that each row starts with a card to
    // draw back.
    QVERIFY(IssuerRig::settle(m_rig->issuer().eject()).resolved());
    QVERIFY(m_rig->waitSynced());
    const Tag::Ptr current = m_rig->issuer().currCard();
    QVERIFY(current);
    QVERIFY(m_rig->run(faults));
    QVERIFY(m_rig->waitSynced());
    LogCapture log;

    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().retract());
    QVERIFY(m_rig->quiet());

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    // No card even though one is current.
    QCOMPARE(outcome.result().card, Tag::Ptr());
    QCOMPARE(m_rig->lane().placeOf(uid), place);
    if (error.isEmpty()) {
        // Success logs one line before and one after the retract, each with the card's UID.
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Retract")),
            (QStringList { "[CardIssuer] Retracting card : " + uid, "[CardIssuer] Retracted card : " + uid }));
    } else {
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR")), QStringList { "[CardIssuer] ERROR: " + error });
    }
}

void TestCardIssuerPresent::presentCard_data()
{
    QTest::addColumn<QString>("driver"); // control commands
    QTest::addColumn<Taking>("taking");
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");
    QTest::addColumn<SimLane::Place>("place");
    QTest::addColumn<int>("removed");

    // notCollected means the driver never took the card and the issuer drew it back to the reader.
    // notRetracted means that draw-back failed too, leaving the card in the mouth.
    const QString notCollected = QStringLiteral("Card not collected");
    const QString notRetracted = QStringLiteral("Card not collected and card retract failed");

    // removed is the number of cardRemoved signals expected.
    QTest::newRow("taken at once") << R"({"cmd":"driver","policy":"instantly"})" << Taking::ByPolicy << ""
                                   << "" << SimLane::Hand << 1;
    QTest::newRow("taken in time") << R"({"cmd":"driver","policy":"after","ms":100})" << Taking::ByPolicy << ""
                                   << "" << SimLane::Hand << 1;
    QTest::newRow("not taken") << R"({"cmd":"driver","policy":"never"})" << Taking::ByPolicy << "" << notCollected
                               << SimLane::Reader << 0;
    QTest::newRow("not taken, retract refused")
        << R"({"cmd":"driver","policy":"never"})" << Taking::ByPolicy
        << R"({"cmd":"failNext","service":"dispenser","method":"/accept","code":5,"text":"Motor fault"})"
        << notRetracted << SimLane::Mouth << 0;
    QTest::newRow("not taken, path jams on retract")
        << R"({"cmd":"driver","policy":"never"})" << Taking::ByPolicy << R"({"cmd":"jamNext","method":"/accept"})"
        << notRetracted << SimLane::Mouth << 0;
    QTest::newRow("not taken, retract not answered")
        << R"({"cmd":"driver","policy":"never"})" << Taking::ByPolicy
        << R"({"cmd":"noReplyNext","service":"dispenser","method":"/accept"})" << notRetracted << SimLane::Mouth << 0;
    // Taken just as /accept arrives: counted as success with one removal.
    QTest::newRow("taken late, as the retract comes")
        << R"({"cmd":"driver","policy":"never"})" << Taking::AsTheRetractComes << ""
        << "" << SimLane::Hand << 1;
    // Taken outside the dispenser's view: still a success with the card in hand, but with no
    // cardRemoved.
    QTest::newRow("taken, removal not reported") << R"({"cmd":"driver","policy":"never"})" << Taking::Unreported << ""
                                                 << "" << SimLane::Hand << 0;
    // With the mouth sensor silent, the eject is still treated as done and two warnings are
    // logged; the outcome then depends only on the driver.
    QTest::newRow("mouth sensor silent, taken at once")
        << R"({"cmd":"driver","policy":"instantly"})" << Taking::ByPolicy << MouthSensorSilent << "" << SimLane::Hand
        << 1;
    QTest::newRow("mouth sensor silent, taken later")
        << R"({"cmd":"driver","policy":"after","ms":250})" << Taking::ByPolicy << MouthSensorSilent << ""
        << SimLane::Hand << 1;
    QTest::newRow("mouth sensor silent, not taken") << R"({"cmd":"driver","policy":"never"})" << Taking::ByPolicy
                                                    << MouthSensorSilent << notCollected << SimLane::Reader << 0;
    // Eject failures are reported with the "Eject failed: " prefix, and the card never leaves the
    // reader.
    QTest::newRow("eject refused")
        << R"({"cmd":"driver","policy":"instantly"})" << Taking::ByPolicy
        << R"({"cmd":"failNext","service":"dispenser","method":"/eject","code":5,"text":"Motor fault"})"
        << "Eject failed: Failed to eject card : Motor fault" << SimLane::Reader << 0;
    QTest::newRow("eject not answered") << R"({"cmd":"driver","policy":"instantly"})" << Taking::ByPolicy
                                        << R"({"cmd":"noReplyNext","service":"dispenser","method":"/eject"})"
                                        << "Eject failed: Failed to eject card : Timeout" << SimLane::Reader << 0;
    QTest::newRow("card path jammed") << R"({"cmd":"driver","policy":"instantly"})" << Taking::ByPolicy
                                      << R"({"cmd":"jam","value":true})"
                                      << "Eject failed: Failed to eject card : Card jam" << SimLane::Reader << 0;
    QTest::newRow("dispenser offline") << R"({"cmd":"driver","policy":"instantly"})" << Taking::ByPolicy
                                       << R"({"cmd":"online","service":"dispenser","value":false})"
                                       << "Eject failed: Failed to eject card : Timeout" << SimLane::Reader << 0;
}

void TestCardIssuerPresent::presentCard()
{
    QFETCH(QString, driver);
    QFETCH(Taking, taking);
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(SimLane::Place, place);
    QFETCH(int, removed);

    QVERIFY(m_rig->start());
    const QString uid = cardOnReader();
    QVERIFY(!uid.isEmpty());
    const Tag::Ptr current = m_rig->issuer().currCard();
    QVERIFY(m_rig->run(driver));
    // Driver policy first, then any extra driver action, then faults, all before presentCard
    // starts.
    takeAlso(taking, uid);
    QVERIFY(m_rig->run(faults));
    QVERIFY(m_rig->waitSynced());
    QSignalSpy removedSpy(&m_rig->issuer(), &CardIssuer::cardRemoved);
    LogCapture log;

    // The limit passed here is in seconds, as the "timeout=5 sec" log line checked below shows.
    QDeferred<Result> presentation = m_rig->issuer().presentCard(5);
    // Where the card is the moment the lane hears the outcome: a card counted as taken must be in the driver's hand.
    SimLane::Place placeAtOutcome = SimLane::Nowhere;
    // Both handlers record the place at settlement. Comparing it with the place after quiet shows
    // the card does not move once the outcome is known.
    presentation.done([&](const Result&) { placeAtOutcome = m_rig->lane().placeOf(uid); });
    presentation.fail([&](const Result&) { placeAtOutcome = m_rig->lane().placeOf(uid); });
    const IssuerOutcome outcome = IssuerRig::settle(presentation);
    QVERIFY(m_rig->quiet());

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    // presentCard never returns a card, whether it succeeds or fails.
    QCOMPARE(outcome.result().card, Tag::Ptr());
    QCOMPARE(placeAtOutcome, place);
    QCOMPARE(m_rig->lane().placeOf(uid), place);
    QCOMPARE(removedSpy.count(), removed);
    if (removed)
        QCOMPARE(removedSpy.at(0).at(0).value<Tag::Ptr>(), current);
    // A card in the driver's hand is no longer the issuer's, whether or not its removal was reported.
    if (place == SimLane::Hand)
        QCOMPARE(m_rig->issuer().currCard(), Tag::Ptr());
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Waiting for card to be collected")).first(),
        QStringLiteral("[CardIssuer] Waiting for card to be collected (timeout=5 sec)"));
    if (error.isEmpty()) {
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Card collected successfully")).size(), 1);
    } else {
        // The operation adds its own line after that of the step below it.
        QCOMPARE(
            log.texts(QStringLiteral("[CardIssuer] ERROR")).last(), QStringLiteral("[CardIssuer] ERROR: ") + error);
        // At least the failing step's line and the operation's own line.
        QVERIFY(log.texts(QStringLiteral("[CardIssuer] ERROR")).size() >= 2);
    }
    if (faults == MouthSensorSilent) {
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] WARN: ")).mid(0, 2),
            (QStringList { "[CardIssuer] WARN: Eject failed : Timeout waiting for mouth sensor",
                "[CardIssuer] WARN: Considering eject successful." }));
    }
}

// A limit of 0 waits for as long as the driver takes: a 600 ms delay still ends in success.
void TestCardIssuerPresent::presentCardWithoutLimit()
{
    QVERIFY(m_rig->start());
    const QString uid = cardOnReader();
    QVERIFY(!uid.isEmpty());
    // Longer than any limit of a second's worth in these tests.
    QVERIFY(m_rig->run(R"({"cmd":"driver","policy":"after","ms":600})"));
    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().presentCard(0));
    QVERIFY(outcome.resolved());
    QCOMPARE(m_rig->lane().placeOf(uid), SimLane::Hand);
    // Given no start count, the list covers the whole run and must hold only /eject, so no retract
    // was attempted.
    QCOMPARE(IssuerRig::methods(m_rig->simDispenser()), QStringList { "/eject" });
}

void TestCardIssuerPresent::returnCard_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");

    // Faults target the rfid service's /card/write or the card itself, and every error carries the
    // "Write card failed : " prefix.
    QTest::newRow("written back") << ""
                                  << "";
    QTest::newRow("write refused")
        << R"({"cmd":"failNext","service":"rfid","method":"/card/write","text":"Reader busy"})"
        << "Write card failed : Reader busy";
    QTest::newRow("write not answered") << R"({"cmd":"noReplyNext","service":"rfid","method":"/card/write"})"
                                        << "Write card failed : Timeout";
    QTest::newRow("card that no longer writes") << R"({"cmd":"cardFaults","place":"reader","faults":["writeFails"]})"
                                                << "Write card failed : Write failed";
}

void TestCardIssuerPresent::returnCard()
{
    QFETCH(QString, faults);
    QFETCH(QString, error);

    m_rig->set("cartridge", "0");
    QVERIFY(m_rig->start());
    // An inserted card, read.
    SimCard issued = SimCard::blank(m_rig->lane().newUid());
    issued.format(PRAXv1Card::Name);
    issued.write(IssuerRig::entryPayload(3)->data());
    QSignalSpy inserted(&m_rig->issuer(), &CardIssuer::cardInserted);
    QVERIFY(IssuerRig::settle(m_rig->issuer().enableAccept()).resolved());
    QCOMPARE(m_rig->simDispenser().insertCard(issued), QString());
    // Waits up to SettleMs for cardInserted, whose card must cast to PRAXv1Card for the usage
    // calls below.
    QVERIFY(inserted.wait(IssuerRig::SettleMs));
    auto card = inserted.at(0).at(0).value<Card::Ptr>().dynamicCast<PRAXv1Card>();
    QVERIFY(card);
    // Faults run only after the insert and read, so they reach the write alone.
    QVERIFY(m_rig->run(faults));

    // The exit lane adds its record and hands the card back.
    card->addUsageLog(QStringLiteral("exit"), QStringLiteral("DEV-2"), QStringLiteral("LOC-2"));
    card->incrUsageCounter(1);
    LogCapture log;
    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().returnCard(card));
    QVERIFY(m_rig->quiet());

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    // The card stays on the reader in every row.
    QCOMPARE(m_rig->readerCard(), issued.uid);
    const SimCard stored = m_rig->lane().card(issued.uid);
    if (error.isEmpty()) {
        QCOMPARE(outcome.result().card->uid(), issued.uid);
        // On success, the lane's stored copy has gained the added log entry (1 to 2) and shows a
        // counter of 2; a failed write leaves its single entry.
        QCOMPARE(stored.usageLog().size(), 2);
        QCOMPARE(stored.data.value("usageCounter").toInt(), 2);
        // The reader is switched off after a successful write.
        QVERIFY(!m_rig->reader().isEnabled());
    } else {
        QCOMPARE(stored.usageLog().size(), 1);
        // The write's own line, and no second one.
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR")), QStringList { "[CardIssuer] ERROR: " + error });
    }
}

void TestCardIssuerPresent::collectCard_data()
{
    QTest::addColumn<bool>("current");
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");

    // Errors are the dispenser's bare texts, with no prefix.
    QTest::newRow("current card") << true << ""
                                  << "";
    QTest::newRow("no current card") << false << ""
                                     << "";
    QTest::newRow("event after the answer") << true << R"({"cmd":"disposedOrder","order":"after"})"
                                            << "";
    QTest::newRow("dispose refused")
        << true << R"({"cmd":"failNext","service":"dispenser","method":"/dispose","code":5,"text":"Motor fault"})"
        << "Motor fault";
    QTest::newRow("dispose not answered")
        << true << R"({"cmd":"noReplyNext","service":"dispenser","method":"/dispose"})"
        << "Timeout";
    QTest::newRow("box full") << true << R"({"cmd":"boxFull","value":true})"
                              << "Storage box full";
    QTest::newRow("card path jams") << true << R"({"cmd":"jamNext","method":"/dispose"})"
                                    << "Card jam";
    QTest::newRow("dispenser offline") << true << R"({"cmd":"online","service":"dispenser","value":false})"
                                       << "Timeout";
}

void TestCardIssuerPresent::collectCard()
{
    QFETCH(bool, current);
    QFETCH(QString, faults);
    QFETCH(QString, error);

    QVERIFY(m_rig->start());
    QString uid;
    if (current) {
        uid = cardOnReader(PRAXv1Card::Name);
        // As after reading an inserted card, the reader is on.
        QVERIFY(IssuerRig::settle(m_rig->issuer().readCard()).resolved());
        QVERIFY(m_rig->issuer().currCard());
    } else {
        uid = m_rig->addCard("reader");
        QVERIFY(m_rig->waitSynced());
    }
    QVERIFY(m_rig->run(faults));
    QVERIFY(m_rig->waitSynced());
    // Reader request count after setup, so that only collectCard's reader calls are compared.
    const int readerRequests = m_rig->reader().requests().size();
    const Tag::Ptr before = m_rig->issuer().currCard();
    QSignalSpy disposed(&m_rig->issuer(), &CardIssuer::cardDisposed);
    LogCapture log;

    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().collectCard());
    QVERIFY(m_rig->quiet());

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(outcome.result().card, Tag::Ptr());
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Collecting")),
        QStringList { "[CardIssuer] Collecting card : uid=" + (current ? uid : QStringLiteral("<none>")) });
    // Exactly one /dispose over the whole run in every row, so a failed dispose is not retried.
    QCOMPARE(m_rig->simDispenser().requests("/dispose").size(), 1);
    // Unlike dispose(false) in the path tests, a failed collect leaves failCount at 0.
    QCOMPARE(m_rig->issuer().failCount(), 0);
    if (error.isEmpty()) {
        QCOMPARE(m_rig->lane().placeOf(uid), SimLane::Box);
        QCOMPARE(disposed.count(), 1);
        // cardDisposed carries whatever card was current before the call.
        QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>(), before);
        // Success sends exactly one /disable to the reader and leaves it off.
        QCOMPARE(IssuerRig::methods(m_rig->reader(), readerRequests), QStringList { "/disable" });
        QVERIFY(!m_rig->reader().isEnabled());
    } else {
        // On failure, the card stays on the reader and the reader receives no request.
        QCOMPARE(m_rig->lane().placeOf(uid), SimLane::Reader);
        QCOMPARE(disposed.count(), 0);
        QCOMPARE(IssuerRig::methods(m_rig->reader(), readerRequests), QStringList());
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR")), QStringList { "[CardIssuer] ERROR: " + error });
    }
}

QTEST_GUILESS_MAIN(TestCardIssuerPresent)
#include "tst_cardissuer_present.moc"

/*
 * Tests CardIssuer's automatic acceptance of cards that a driver inserts into the dispenser,
 * against the same simulated lane as the other issuer tests. issuedCard builds a card formatted as
 * PRAXv1 with an entry payload written on it, and insert switches acceptance on before handing a
 * card to the simulated dispenser. The tests cover the enable and disable requests, the read that
 * follows an insertion and the cardInserted signal it raises, and the waits of acceptCard,
 * waitCardInRfid and waitInserted. Faults are injected by control commands, and captured log lines
 * check that each step and each error is logged once.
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

// A card as an entry lane hands it out, for the driver to insert at the exit.
SimCard issuedCard(const QString& uid)
{
    // The card starts blank and is then formatted and written, as an entry lane would leave it.
    SimCard card = SimCard::blank(uid);
    card.format(PRAXv1Card::Name);
    // The data written is entryPayload(3)'s, so a read of this card is expected to show customs id
    // 3 and one usage log.
    card.write(IssuerRig::entryPayload(3)->data());
    return card;
}

} // namespace

// Switching the dispenser's automatic acceptance, waiting for an inserted card and reading it, against the simulated
// lane.
class TestCardIssuerAccept : public IssuerCase
{
    Q_OBJECT

private slots:
    void acceptSwitch_data();
    void acceptSwitch();
    void insertedCardIsReadAndAnnounced();
    void insertedCardFailures_data();
    void insertedCardFailures();
    void acceptCard_data();
    void acceptCard();
    void waitCardInRfidWithoutLimit();
    void waitInserted_data();
    void waitInserted();

private:
    // Enables acceptance and lets the driver insert the card; false when the dispenser refuses it.
    bool insert(const SimCard& card);
};

bool TestCardIssuerAccept::insert(const SimCard& card)
{
    // Acceptance must be on before the card goes in; a refused enable returns false without
    // handing the card over.
    if (!IssuerRig::settle(m_rig->issuer().enableAccept()).resolved())
        return false;
    // insertCard returns an empty string on success, otherwise the refusal text, which is logged
    // as a warning.
    const QString refusal = m_rig->simDispenser().insertCard(card);
    if (!refusal.isEmpty())
        qWarning("insert refused: %s", qPrintable(refusal));
    return refusal.isEmpty();
}

void TestCardIssuerAccept::acceptSwitch_data()
{
    QTest::addColumn<bool>("enable");
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("switched"); // the dispenser carried the request out

    // Each case is generated twice, once for enable and once for disable, with the fault aimed at
    // the matching method.
    for (bool enable : { true, false }) {
        const char* name = enable ? "enable" : "disable";
        const QString method = enable ? QStringLiteral("/accept/enable") : QStringLiteral("/accept/disable");
        QTest::addRow("%s", name) << enable << ""
                                  << "" << true;
        QTest::addRow("%s refused", name)
            << enable
            << QString(R"({"cmd":"failNext","service":"dispenser","method":"%1","code":5,"text":"Motor fault"})")
                   .arg(method)
            << "Motor fault" << false;
        QTest::addRow("%s not answered", name)
            << enable << QString(R"({"cmd":"noReplyNext","service":"dispenser","method":"%1"})").arg(method)
            << "Timeout" << false;
        // A garbled answer is still reported as an error, but the dispenser did switch, so
        // switched is true.
        QTest::addRow("%s answered with garbage", name)
            << enable << QString(R"({"cmd":"malformedReplyNext","service":"dispenser","method":"%1"})").arg(method)
            << "Invalid response" << true;
        // An offline dispenser gives no answer, which is reported as Timeout.
        QTest::addRow("%s, dispenser offline", name)
            << enable << R"({"cmd":"online","service":"dispenser","value":false})"
            << "Timeout" << false;
    }
}

void TestCardIssuerAccept::acceptSwitch()
{
    QFETCH(bool, enable);
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(bool, switched);

    QVERIFY(m_rig->start());
    // For the disable rows acceptance is switched on first, so that a successful switch can be
    // seen.
    if (!enable)
        QVERIFY(IssuerRig::settle(m_rig->issuer().enableAccept()).resolved());
    QVERIFY(m_rig->run(faults));
    LogCapture log;

    const IssuerOutcome outcome
        = IssuerRig::settle(enable ? m_rig->issuer().enableAccept() : m_rig->issuer().disableAccept());
    QVERIFY(m_rig->quiet());
    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(outcome.result().card, Tag::Ptr());
    // When the request was carried out the dispenser's setting equals enable; otherwise it keeps
    // the opposite value set up before.
    QCOMPARE(m_rig->simDispenser().isAcceptEnabled(), switched ? enable : !enable);
    QStringList expected { enable ? QStringLiteral("[CardIssuer] Enabling automatic card acceptance")
                                  : QStringLiteral("[CardIssuer] Disabling automatic card acceptance") };
    if (!error.isEmpty())
        expected.append(QStringLiteral("[CardIssuer] ERROR: ") + error);
    // Only the enabling, disabling and error lines are compared, so other log lines do not affect
    // the result.
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ")).filter(QRegularExpression(QStringLiteral("abling|ERROR"))),
        expected);
}

void TestCardIssuerAccept::insertedCardIsReadAndAnnounced()
{
    m_rig->set("cartridge", "0");
    QVERIFY(m_rig->start());
    QSignalSpy inserted(&m_rig->issuer(), &CardIssuer::cardInserted);
    LogCapture log;

    const QString uid = m_rig->lane().newUid();
    QVERIFY(insert(issuedCard(uid)));
    // wait returns true once the signal fires, or false when SettleMs passes first.
    QVERIFY(inserted.wait(IssuerRig::SettleMs));

    // The argument arrives as a Card::Ptr inside a QVariant, which relies on that type being
    // registered.
    const Card::Ptr card = inserted.at(0).at(0).value<Card::Ptr>();
    QVERIFY(card);
    QCOMPARE(card->uid(), uid);
    QCOMPARE(card->name(), PRAXv1Card::Name);
    // The cast to PRAXv1Card succeeds because the read produced a card of that format.
    const auto prax = card.dynamicCast<PRAXv1Card>();
    QVERIFY(prax);
    QCOMPARE(prax->customsId(), 3);
    QCOMPARE(prax->usageLogs().size(), 1);
    QCOMPARE(m_rig->issuer().currCard(), Tag::Ptr(card));
    QCOMPARE(m_rig->readerCard(), uid);
    // The reader stays on: the write back or the collection that follows switches it off.
    QVERIFY(m_rig->reader().isEnabled());
    // Only the enable and the read reach the reader; nothing switches it off afterwards.
    QCOMPARE(IssuerRig::methods(m_rig->reader()), (QStringList { "/enable", "/card/read" }));
    const QJsonObject read = QJsonDocument::fromJson(m_rig->reader().requests("/card/read").at(0).payload).object();
    QCOMPARE(read.value("template").toString(), QStringLiteral("auto"));
    QCOMPARE(read.value("usageLogs").toInt(), 1);
    // The lookahead skips State changed lines, and requiring a capital letter after the prefix
    // drops lowercase lines such as checkState().
    const QRegularExpression steps(QStringLiteral("^\\[CardIssuer\\] (?!State changed)[A-Z]"));
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ")).filter(steps),
        (QStringList { QStringLiteral("[CardIssuer] Enabling automatic card acceptance"),
            QStringLiteral("[CardIssuer] Card inserted"), QStringLiteral("[CardIssuer] Reading card"),
            QStringLiteral("[CardIssuer] RFID enabled."), QStringLiteral("[CardIssuer] Card found : ") + uid,
            QStringLiteral("[CardIssuer] Card read successfully"),
            QStringLiteral("[CardIssuer] Card read successfully : uid=%1 name=PRAXv1").arg(uid) }));
    QVERIFY(m_rig->quiet());
    QCOMPARE(inserted.count(), 1);
    // The card now sits on the reader, so the issuer moves to Busy.
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->issuer().state(), CardIssuer::Busy, 20000);
}

void TestCardIssuerAccept::insertedCardFailures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<bool>("readerOn");

    // readerOn tells whether the reader is expected to stay enabled; it is false only when
    // enabling it failed.
    QTest::newRow("unreadable card") << "issued"
                                     << R"({"cmd":"cardFaults","place":"hand","faults":["unreadable"]})"
                                     << "Read card failed : Failed to read card : Read failed" << true;
    QTest::newRow("blank card") << "blank"
                                << ""
                                << "Invalid card : uid=<none>" << true;
    QTest::newRow("card of another format") << "foreign"
                                            << ""
                                            << "Invalid card : uid=<none>" << true;
    QTest::newRow("card not detected") << "issued"
                                       << R"({"cmd":"cardFaults","place":"hand","faults":["undetectable"]})"
                                       << "Read card failed : Failed to find card : Timeout" << true;
    QTest::newRow("reader enable refused")
        << "issued"
        << R"({"cmd":"failNext","service":"rfid","method":"/enable","text":"Reader busy"})"
        << "Read card failed : RFID enable failed : Reader busy" << false;
    QTest::newRow("reader offline") << "issued"
                                    << R"({"cmd":"online","service":"rfid","value":false})"
                                    << "Read card failed : RFID enable failed : Timeout" << false;
    // An updating reader fails the enable step with Reader not ready, not with the device's own
    // error text.
    QTest::newRow("reader updating") << "issued"
                                     << R"({"cmd":"readerState","state":"Updating","error":"Updating firmware"})"
                                     << "Read card failed : RFID enable failed : Reader not ready" << false;
    QTest::newRow("read refused") << "issued"
                                  << R"({"cmd":"failNext","service":"rfid","method":"/card/read","text":"Reader busy"})"
                                  << "Read card failed : Failed to read card : Reader busy" << true;
    QTest::newRow("read not answered") << "issued"
                                       << R"({"cmd":"noReplyNext","service":"rfid","method":"/card/read"})"
                                       << "Read card failed : Failed to read card : Timeout" << true;
    QTest::newRow("read answered with garbage")
        << "issued"
        << R"({"cmd":"malformedReplyNext","service":"rfid","method":"/card/read"})"
        << "Read card failed : Failed to read card : Invalid response" << true;
}

void TestCardIssuerAccept::insertedCardFailures()
{
    QFETCH(QString, kind);
    QFETCH(QString, faults);
    QFETCH(QString, logged);
    QFETCH(bool, readerOn);

    m_rig->set("cartridge", "0");
    QVERIFY(m_rig->start());
    const QString uid = m_rig->lane().newUid();
    SimCard card = issuedCard(uid);
    // Blank and foreign cards replace the issued card before it is put in the driver's hand.
    if (kind == QLatin1String("blank")) {
        card = SimCard::blank(uid);
    } else if (kind == QLatin1String("foreign")) {
        card = SimCard::blank(uid);
        card.format(QStringLiteral("TRANSITv2"));
    }
    QVERIFY(m_rig->lane().addCard(card, SimLane::Hand));
    // Faults run after the card is in the hand, so those aimed at place hand find it.
    QVERIFY(m_rig->run(faults));
    QSignalSpy inserted(&m_rig->issuer(), &CardIssuer::cardInserted);
    LogCapture log;

    QVERIFY(IssuerRig::settle(m_rig->issuer().enableAccept()).resolved());
    // Inserting by uid hands over the card already in the hand, with its faults applied.
    QCOMPARE(m_rig->simDispenser().insertCard(uid), QString());
    QVERIFY(inserted.wait(IssuerRig::SettleMs));
    QVERIFY(m_rig->quiet());

    // Never silent towards the lane: one announcement, without a card.
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(inserted.at(0).at(0).value<Card::Ptr>(), Card::Ptr());
    // A read that answers without a card of a known format clears the current card.
    if (logged.startsWith(QLatin1String("Invalid card")))
        QCOMPARE(m_rig->issuer().currCard(), Tag::Ptr());
    // The card reaches the reader even when its read fails.
    QCOMPARE(m_rig->readerCard(), uid);
    // Only the final error line is compared against the row's text.
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR: ")).last(), QStringLiteral("[CardIssuer] ERROR: ") + logged);
    QCOMPARE(m_rig->reader().isEnabled(), readerOn);
}

void TestCardIssuerAccept::acceptCard_data()
{
    QTest::addColumn<QString>("setup"); // control commands
    QTest::addColumn<bool>("insert"); // the driver inserts a card once acceptance is on
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("waited");

    // waited tells whether acceptCard gets as far as waiting for a card on the reader; it does not
    // when enabling acceptance fails.
    QTest::newRow("card inserted in time") << "" << true << "" << true;
    QTest::newRow("card already on the reader") << R"({"cmd":"addCard","place":"reader"})" << false << "" << true;
    QTest::newRow("nothing inserted") << "" << false << "Timeout" << true;
    // A card only in the mouth never reaches the reader, so the wait runs out.
    QTest::newRow("a card in the mouth alone") << R"({"cmd":"addCard","place":"mouth"})" << false << "Timeout" << true;
    QTest::newRow("acceptance refused")
        << R"({"cmd":"failNext","service":"dispenser","method":"/accept/enable","code":5,"text":"Motor fault"})"
        << false << "Motor fault" << false;
    QTest::newRow("acceptance not answered")
        << R"({"cmd":"noReplyNext","service":"dispenser","method":"/accept/enable"})" << false << "Timeout" << false;
}

void TestCardIssuerAccept::acceptCard()
{
    QFETCH(QString, setup);
    QFETCH(bool, insert);
    QFETCH(QString, error);
    QFETCH(bool, waited);

    m_rig->set("cartridge", "0");
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->run(setup));
    // The uid of a card placed by the setup row, replaced below when a card is inserted.
    QString uid = m_rig->readerCard();
    QVERIFY(m_rig->waitSynced());
    LogCapture log;

    // A limit of 6 seconds, which the log line below reports.
    IssuerOutcome outcome(m_rig->issuer().acceptCard(6));
    if (insert) {
        // The card is inserted only once the dispenser shows acceptance switched on.
        QVERIFY(waitUntil([this] { return m_rig->simDispenser().isAcceptEnabled(); }));
        uid = m_rig->lane().newUid();
        QCOMPARE(m_rig->simDispenser().insertCard(issuedCard(uid)), QString());
    }
    QVERIFY(waitUntil([&outcome] { return outcome.settled(); }, IssuerRig::SettleMs));
    QVERIFY(m_rig->quiet());

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    if (error.isEmpty())
        QCOMPARE(m_rig->readerCard(), uid);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Waiting for card to be placed on Rfid")),
        waited ? QStringList { QStringLiteral("[CardIssuer] Waiting for card to be placed on Rfid : timeout=6 sec") }
               : QStringList());
    // A failure is logged once, by the step that failed.
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR")).size(), error.isEmpty() ? 0 : 1);
}

void TestCardIssuerAccept::waitCardInRfidWithoutLimit()
{
    // One card in the cartridge gives the test a card to move onto the reader.
    m_rig->set("cartridge", "1");
    QVERIFY(m_rig->start());
    IssuerOutcome outcome(m_rig->issuer().waitCardInRfid(0));
    // A limit of no seconds would have run out by the time a round trip through the lane is back.
    QVERIFY(m_rig->quiet());
    QVERIFY(!outcome.settled());

    const QString uid = m_rig->lane().cardAt(SimLane::Cartridge);
    // Moving the card straight from the cartridge to the reader is what ends the wait.
    m_rig->lane().move(uid, SimLane::Reader);
    QVERIFY(waitUntil([&outcome] { return outcome.settled(); }));
    QVERIFY(outcome.resolved());

    // With a card there already it ends at once, with the current card (none here).
    const IssuerOutcome again = IssuerRig::settle(m_rig->issuer().waitCardInRfid(0));
    QVERIFY(again.resolved());
    QCOMPARE(again.result().card, Tag::Ptr());
}

void TestCardIssuerAccept::waitInserted_data()
{
    QTest::addColumn<QString>("inserted"); // an issued card, a card of another format, or none
    QTest::addColumn<QString>("faults"); // control commands, once the card is in the driver's hand
    QTest::addColumn<QString>("error");

    QTest::newRow("readable card") << "issued"
                                   << ""
                                   << "";
    QTest::newRow("unreadable card") << "issued"
                                     << R"({"cmd":"cardFaults","place":"hand","faults":["unreadable"]})"
                                     << "Invalid card";
    QTest::newRow("card of another format") << "foreign"
                                            << ""
                                            << "Invalid card";
    QTest::newRow("nothing inserted") << ""
                                      << ""
                                      << "Timeout";
}

void TestCardIssuerAccept::waitInserted()
{
    QFETCH(QString, inserted);
    QFETCH(QString, faults);
    QFETCH(QString, error);

    m_rig->set("cartridge", "0");
    QVERIFY(m_rig->start());
    // An older card was current: the driver took it out without the dispenser saying so. The sensors show the
    // path empty, so it is no longer held, and the wait can only end with the card inserted next.
    const QString old = m_rig->addCard("reader", PRAXv1Card::Name);
    QVERIFY(m_rig->waitSynced());
    QVERIFY(IssuerRig::settle(m_rig->issuer().readCardUid()).resolved());
    QCOMPARE(m_rig->issuer().currCard()->uid(), old);
    m_rig->lane().move(old, SimLane::Hand);
    QVERIFY(m_rig->waitSynced());
    QCOMPARE(m_rig->issuer().currCard(), Tag::Ptr());
    QVERIFY(IssuerRig::settle(m_rig->issuer().enableAccept()).resolved());
    LogCapture log;

    // A limit of 10 seconds, which the log line reports.
    IssuerOutcome outcome(m_rig->issuer().waitInserted(10));
    const QString uid = m_rig->lane().newUid();
    // With nothing inserted no card enters the lane, and the wait runs out with Timeout.
    if (!inserted.isEmpty()) {
        SimCard card = issuedCard(uid);
        if (inserted == QLatin1String("foreign"))
            card.format(QStringLiteral("TRANSITv2"));
        QVERIFY(m_rig->lane().addCard(card, SimLane::Hand));
        // Faults go in while the card is in the hand, before the insert command moves it in.
        QVERIFY(m_rig->run(faults));
        QVERIFY(m_rig->run(R"({"cmd":"insert"})"));
    }
    QVERIFY(waitUntil([&outcome] { return outcome.settled(); }, IssuerRig::SettleMs));
    QVERIFY(m_rig->quiet());

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    // Only a resolved wait carries the card; a failed one carries none.
    if (error.isEmpty())
        QCOMPARE(outcome.result().card->uid(), uid);
    else
        QCOMPARE(outcome.result().card, Tag::Ptr());
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Waiting for card to be inserted")),
        QStringList { QStringLiteral("[CardIssuer] Waiting for card to be inserted : timeout=10 sec") });
    if (!error.isEmpty())
        QCOMPARE(
            log.texts(QStringLiteral("[CardIssuer] ERROR: ")).last(), QStringLiteral("[CardIssuer] ERROR: ") + error);
}

QTEST_GUILESS_MAIN(TestCardIssuerAccept)
#include "tst_cardissuer_accept.moc"

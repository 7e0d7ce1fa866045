#include "IssuerBench.h"
#include "support/LogCapture.h"

#include <QSignalSpy>
#include <QtTest>

using manager::CardIssuer;

namespace {

// A card as an entry lane hands it out, for the driver to insert at the exit.
SimCard issuedCard(const QString& uid, SimCard::Faults faults = SimCard::NoFault)
{
    SimCard card = SimCard::blank(uid);
    card.format(PRAXv1Card::Name);
    card.write(IssuerBench::entryPayload(3)->data());
    card.faults = faults;
    return card;
}

} // namespace

// Switching the dispenser's automatic acceptance, waiting for an inserted card and reading it, against the simulated
// lane.
class TestCardIssuerAccept : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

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

    MqttBroker m_broker;
    IssuerBench m_bench;
};

void TestCardIssuerAccept::initTestCase()
{
    qRegisterMetaType<Tag::Ptr>("Tag::Ptr");
    qRegisterMetaType<Card::Ptr>("Card::Ptr");
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestCardIssuerAccept::cleanup()
{
    m_bench.stop();
}

bool TestCardIssuerAccept::insert(const SimCard& card)
{
    if (!IssuerBench::settle(m_bench.issuer->enableAccept()).resolved())
        return false;
    const QString refusal = m_bench.sim->dispenser().insertCard(card);
    if (!refusal.isEmpty())
        qWarning("insert refused: %s", qPrintable(refusal));
    return refusal.isEmpty();
}

void TestCardIssuerAccept::acceptSwitch_data()
{
    QTest::addColumn<bool>("enable");
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");

    for (bool enable : { true, false }) {
        const char* name = enable ? "enable" : "disable";
        const QString method = enable ? QStringLiteral("accept/enable") : QStringLiteral("accept/disable");
        QTest::addRow("%s", name) << enable << ""
                                  << "";
        QTest::addRow("%s refused", name) << enable << method + ":fail"
                                          << "Motor fault";
        QTest::addRow("%s not answered", name) << enable << method + ":noReply"
                                               << "Timeout";
        QTest::addRow("%s answered with garbage", name) << enable << method + ":malformed"
                                                        << "Invalid response";
        QTest::addRow("%s, dispenser offline", name) << enable << "offline"
                                                     << "Timeout";
    }
}

void TestCardIssuerAccept::acceptSwitch()
{
    QFETCH(bool, enable);
    QFETCH(QString, faults);
    QFETCH(QString, error);

    QVERIFY(m_bench.start(m_broker));
    if (!enable)
        QVERIFY(IssuerBench::settle(m_bench.issuer->enableAccept()).resolved());
    QVERIFY(m_bench.setUp(faults));
    LogCapture log;

    const IssuerOutcome outcome
        = IssuerBench::settle(enable ? m_bench.issuer->enableAccept() : m_bench.issuer->disableAccept());
    IssuerBench::drain();
    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(outcome.result().card, Tag::Ptr());
    const bool changed = error.isEmpty() || faults.endsWith(QLatin1String("malformed"));
    QCOMPARE(m_bench.sim->dispenser().isAcceptEnabled(), changed ? enable : !enable);
    QStringList expected { enable ? QStringLiteral("[CardIssuer] Enabling automatic card acceptance")
                                  : QStringLiteral("[CardIssuer] Disabling automatic card acceptance") };
    if (!error.isEmpty())
        expected.append(QStringLiteral("[CardIssuer] ERROR: ") + error);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ")).filter(QRegularExpression(QStringLiteral("abling|ERROR"))),
        expected);
}

void TestCardIssuerAccept::insertedCardIsReadAndAnnounced()
{
    QVERIFY(m_bench.start(m_broker, IssuerBench::options(0)));
    QSignalSpy inserted(m_bench.issuer.get(), &CardIssuer::cardInserted);
    LogCapture log;

    const QString uid = m_bench.sim->lane().newUid();
    QVERIFY(insert(issuedCard(uid)));
    QVERIFY(inserted.wait(IssuerBench::SettleMs));

    const Card::Ptr card = inserted.at(0).at(0).value<Card::Ptr>();
    QVERIFY(card);
    QCOMPARE(card->uid(), uid);
    QCOMPARE(card->name(), PRAXv1Card::Name);
    const auto prax = card.dynamicCast<PRAXv1Card>();
    QVERIFY(prax);
    QCOMPARE(prax->customsId(), 3);
    QCOMPARE(prax->usageLogs().size(), 1);
    QCOMPARE(m_bench.issuer->currCard(), Tag::Ptr(card));
    QCOMPARE(m_bench.readerCard(), uid);
    // The reader stays on: the write back or the collection that follows switches it off.
    QVERIFY(m_bench.sim->reader().isEnabled());
    QCOMPARE(IssuerBench::methods(m_bench.sim->reader()), (QStringList { "/enable", "/card/read" }));
    const QJsonObject read
        = QJsonDocument::fromJson(m_bench.sim->reader().requests("/card/read").at(0).payload).object();
    QCOMPARE(read.value("template").toString(), QStringLiteral("auto"));
    QCOMPARE(read.value("usageLogs").toInt(), 1);
    const QRegularExpression steps(QStringLiteral("^\\[CardIssuer\\] (?!State changed)[A-Z]"));
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ")).filter(steps),
        (QStringList { QStringLiteral("[CardIssuer] Enabling automatic card acceptance"),
            QStringLiteral("[CardIssuer] Card inserted"), QStringLiteral("[CardIssuer] Reading card"),
            QStringLiteral("[CardIssuer] RFID enabled."), QStringLiteral("[CardIssuer] Card found : ") + uid,
            QStringLiteral("[CardIssuer] Card read successfully"),
            QStringLiteral("[CardIssuer] Card read successfully : uid=%1 name=PRAXv1").arg(uid) }));
    IssuerBench::drain();
    QCOMPARE(inserted.count(), 1);
    QTRY_COMPARE(m_bench.issuer->state(), CardIssuer::Busy);
}

void TestCardIssuerAccept::insertedCardFailures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<bool>("readerOn");

    QTest::newRow("unreadable card") << "issued"
                                     << "unreadable"
                                     << "Read card failed : Failed to read card : Read failed" << true;
    QTest::newRow("blank card") << "blank"
                                << ""
                                << "Invalid card : uid=<none>" << true;
    QTest::newRow("card of another format") << "foreign"
                                            << ""
                                            << "Invalid card : uid=<none>" << true;
    QTest::newRow("card not detected") << "issued"
                                       << "undetectable"
                                       << "Read card failed : Failed to find card : Timeout" << true;
    QTest::newRow("reader enable refused") << "issued"
                                           << "enable:fail"
                                           << "Read card failed : RFID enable failed : Reader busy" << false;
    QTest::newRow("reader offline") << "issued"
                                    << "rfidOffline"
                                    << "Read card failed : RFID enable failed : Timeout" << false;
    QTest::newRow("reader updating") << "issued"
                                     << "updating"
                                     << "Read card failed : RFID enable failed : Reader not ready" << false;
    QTest::newRow("read refused") << "issued"
                                  << "card/read:fail"
                                  << "Read card failed : Failed to read card : Reader busy" << true;
    QTest::newRow("read not answered") << "issued"
                                       << "card/read:noReply"
                                       << "Read card failed : Failed to read card : Timeout" << true;
    QTest::newRow("read answered with garbage") << "issued"
                                                << "card/read:malformed"
                                                << "Read card failed : Failed to read card : Invalid response" << true;
}

void TestCardIssuerAccept::insertedCardFailures()
{
    QFETCH(QString, kind);
    QFETCH(QString, faults);
    QFETCH(QString, logged);
    QFETCH(bool, readerOn);

    QVERIFY(m_bench.start(m_broker, IssuerBench::options(0)));
    const QString uid = m_bench.sim->lane().newUid();
    SimCard card = issuedCard(uid);
    if (kind == QLatin1String("blank")) {
        card = SimCard::blank(uid);
    } else if (kind == QLatin1String("foreign")) {
        card = SimCard::blank(uid);
        card.format(QStringLiteral("TRANSITv2"));
    }
    QVERIFY(m_bench.sim->lane().addCard(card, SimLane::Hand));
    QVERIFY(m_bench.setUp(faults, uid));
    QSignalSpy inserted(m_bench.issuer.get(), &CardIssuer::cardInserted);
    LogCapture log;

    QVERIFY(IssuerBench::settle(m_bench.issuer->enableAccept()).resolved());
    QCOMPARE(m_bench.sim->dispenser().insertCard(uid), QString());
    QVERIFY(inserted.wait(IssuerBench::SettleMs));
    IssuerBench::drain(300);

    // Never silent towards the lane: one announcement, without a card.
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(inserted.at(0).at(0).value<Card::Ptr>(), Card::Ptr());
    // A read that answers without a card of a known format clears the current card.
    if (logged.startsWith(QLatin1String("Invalid card")))
        QCOMPARE(m_bench.issuer->currCard(), Tag::Ptr());
    QCOMPARE(m_bench.readerCard(), uid);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR: ")).last(), QStringLiteral("[CardIssuer] ERROR: ") + logged);
    if (!faults.contains(QLatin1String("Offline")))
        QCOMPARE(m_bench.sim->reader().isEnabled(), readerOn);
}

void TestCardIssuerAccept::acceptCard_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("waited");

    QTest::newRow("card inserted in time") << "insert"
                                           << "" << true;
    QTest::newRow("card already on the reader") << "reader"
                                                << "" << true;
    QTest::newRow("nothing inserted") << ""
                                      << "Timeout" << true;
    QTest::newRow("a card in the mouth alone") << "mouth"
                                               << "Timeout" << true;
    QTest::newRow("acceptance refused") << "accept/enable:fail"
                                        << "Motor fault" << false;
    QTest::newRow("acceptance not answered") << "accept/enable:noReply"
                                             << "Timeout" << false;
}

void TestCardIssuerAccept::acceptCard()
{
    QFETCH(QString, setup);
    QFETCH(QString, error);
    QFETCH(bool, waited);

    QVERIFY(m_bench.start(m_broker, IssuerBench::options(0)));
    QString uid;
    if (setup == QLatin1String("reader"))
        uid = m_bench.addCard(SimLane::Reader);
    else if (setup == QLatin1String("mouth"))
        uid = m_bench.addCard(SimLane::Mouth);
    else if (setup != QLatin1String("insert"))
        QVERIFY(m_bench.setUp(setup));
    QVERIFY(m_bench.waitSynced());
    LogCapture log;

    IssuerOutcome outcome(m_bench.issuer->acceptCard(3));
    if (setup == QLatin1String("insert")) {
        QVERIFY(waitUntil([this] { return m_bench.sim->dispenser().isAcceptEnabled(); }));
        uid = m_bench.sim->lane().newUid();
        QCOMPARE(m_bench.sim->dispenser().insertCard(issuedCard(uid)), QString());
    }
    QVERIFY(waitUntil([&outcome] { return outcome.settled(); }, IssuerBench::SettleMs));
    IssuerBench::drain();

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    if (error.isEmpty())
        QCOMPARE(m_bench.readerCard(), uid);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Waiting for card to be placed on Rfid")),
        waited ? QStringList { QStringLiteral("[CardIssuer] Waiting for card to be placed on Rfid : timeout=3 sec") }
               : QStringList());
    // A failure is logged once, by the step that failed.
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR")).size(), error.isEmpty() ? 0 : 1);
}

void TestCardIssuerAccept::waitCardInRfidWithoutLimit()
{
    QVERIFY(m_bench.start(m_broker, IssuerBench::options(1)));
    IssuerOutcome outcome(m_bench.issuer->waitCardInRfid(0));
    // Far beyond any limit the seconds could give.
    IssuerBench::drain(1000);
    QVERIFY(!outcome.settled());

    const QString uid = m_bench.sim->lane().cardAt(SimLane::Cartridge);
    m_bench.sim->lane().move(uid, SimLane::Reader);
    QVERIFY(waitUntil([&outcome] { return outcome.settled(); }));
    QVERIFY(outcome.resolved());

    // With a card there already it ends at once, with the current card (none here).
    const IssuerOutcome again = IssuerBench::settle(m_bench.issuer->waitCardInRfid(0));
    QVERIFY(again.resolved());
    QCOMPARE(again.result().card, Tag::Ptr());
}

void TestCardIssuerAccept::waitInserted_data()
{
    QTest::addColumn<QString>("inserted");
    QTest::addColumn<QString>("error");

    QTest::newRow("readable card") << "issued"
                                   << "";
    QTest::newRow("unreadable card") << "unreadable"
                                     << "Invalid card";
    QTest::newRow("card of another format") << "foreign"
                                            << "Invalid card";
    QTest::newRow("nothing inserted") << ""
                                      << "Timeout";
}

void TestCardIssuerAccept::waitInserted()
{
    QFETCH(QString, inserted);
    QFETCH(QString, error);

    QVERIFY(m_bench.start(m_broker, IssuerBench::options(0)));
    // An older card was current: the driver took it out without the dispenser saying so. The sensors show the
    // path empty, so it is no longer held, and the wait can only end with the card inserted next.
    const QString old = m_bench.addCard(SimLane::Reader, SimCard::NoFault, PRAXv1Card::Name);
    QVERIFY(m_bench.waitSynced());
    QVERIFY(IssuerBench::settle(m_bench.issuer->readCardUid()).resolved());
    QCOMPARE(m_bench.issuer->currCard()->uid(), old);
    m_bench.sim->lane().move(old, SimLane::Hand);
    QVERIFY(m_bench.waitSynced());
    QCOMPARE(m_bench.issuer->currCard(), Tag::Ptr());
    QVERIFY(IssuerBench::settle(m_bench.issuer->enableAccept()).resolved());
    LogCapture log;

    IssuerOutcome outcome(m_bench.issuer->waitInserted(5));
    const QString uid = m_bench.sim->lane().newUid();
    if (!inserted.isEmpty()) {
        SimCard card
            = issuedCard(uid, inserted == QLatin1String("unreadable") ? SimCard::Unreadable : SimCard::NoFault);
        if (inserted == QLatin1String("foreign"))
            card.format(QStringLiteral("TRANSITv2"));
        QCOMPARE(m_bench.sim->dispenser().insertCard(card), QString());
    }
    QVERIFY(waitUntil([&outcome] { return outcome.settled(); }, IssuerBench::SettleMs));
    IssuerBench::drain();

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    if (error.isEmpty())
        QCOMPARE(outcome.result().card->uid(), uid);
    else
        QCOMPARE(outcome.result().card, Tag::Ptr());
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Waiting for card to be inserted")),
        QStringList { QStringLiteral("[CardIssuer] Waiting for card to be inserted : timeout=5 sec") });
    if (!error.isEmpty())
        QCOMPARE(
            log.texts(QStringLiteral("[CardIssuer] ERROR: ")).last(), QStringLiteral("[CardIssuer] ERROR: ") + error);
}

QTEST_GUILESS_MAIN(TestCardIssuerAccept)
#include "tst_cardissuer_accept.moc"

#include "IssuerBench.h"
#include "support/LogCapture.h"

#include <QSignalSpy>
#include <QtTest>

using manager::CardIssuer;

Q_DECLARE_METATYPE(CardIssuer::State)

// The card issuer's readiness state and reason, its failure counter and what clears it, the disposal of a card and
// the card events it passes on, against the simulated reader and dispenser.
class TestCardIssuer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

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
    // Sets the lane up from words: "failures:N" (counted first), "reader", "mouth", "empty", "EmptyText", "jam",
    // "door", "inactive", "offline", "updating", "rfidError", "rfidOffline".
    void setUp(const QString& words);
    void countFailures(int count);

    MqttBroker m_broker;
    IssuerBench m_bench;
};

void TestCardIssuer::initTestCase()
{
    qRegisterMetaType<Tag::Ptr>("Tag::Ptr");
    qRegisterMetaType<Card::Ptr>("Card::Ptr");
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestCardIssuer::cleanup()
{
    m_bench.stop();
}

void TestCardIssuer::countFailures(int count)
{
    for (int i = 0; i < count; ++i) {
        // Nothing in the card path: the dispose is refused, but the failure is counted before it is sent.
        const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->dispose(false));
        QVERIFY(outcome.settled());
    }
}

void TestCardIssuer::setUp(const QString& words)
{
    const QStringList list = words.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& word : list) {
        if (word.startsWith(QLatin1String("failures:")))
            countFailures(word.mid(9).toInt());
    }
    SimDispenser& dispenser = m_bench.sim->dispenser();
    SimRfidReader& reader = m_bench.sim->reader();
    for (const QString& word : list) {
        if (word == QLatin1String("reader"))
            QVERIFY(!m_bench.addCard(SimLane::Reader).isEmpty());
        else if (word == QLatin1String("mouth"))
            QVERIFY(!m_bench.addCard(SimLane::Mouth).isEmpty());
        else if (word == QLatin1String("empty"))
            dispenser.setCartridge(0);
        else if (word == QLatin1String("EmptyText"))
            dispenser.setCartridgeText(QStringLiteral("Empty"));
        else if (word == QLatin1String("jam"))
            dispenser.setJammed(true);
        else if (word == QLatin1String("door"))
            dispenser.setDoorOpen(true);
        else if (word == QLatin1String("inactive"))
            dispenser.setActive(false);
        else if (word == QLatin1String("offline"))
            dispenser.setOnline(false);
        else if (word == QLatin1String("updating"))
            reader.setReaderState(SimRfidReader::Updating, QStringLiteral("Updating firmware"));
        else if (word == QLatin1String("rfidError"))
            reader.setReaderState(SimRfidReader::Error, QStringLiteral("Antenna fault"));
        else if (word == QLatin1String("rfidOffline"))
            reader.setOnline(false);
        else
            QVERIFY2(word.startsWith(QLatin1String("failures:")), qPrintable(word));
    }
    QVERIFY(m_bench.waitSynced());
}

void TestCardIssuer::staysInitUntilFirstReport()
{
    manager::MqttClient mqtt;
    manager::RFID rfid(mqtt, QStringLiteral("t/never/rfid"));
    manager::Dispenser dispenser(mqtt, QStringLiteral("t/never/dispenser"));
    CardIssuer issuer(&rfid, &dispenser);
    QCOMPARE(issuer.state(), CardIssuer::Init);
    QCOMPARE(issuer.reason(), QString());
    QCOMPARE(issuer.currCard(), Tag::Ptr());
    QCOMPARE(issuer.failCount(), 0);
    // Nothing is known of the devices yet: no card may be taken.
    const IssuerOutcome prepared = IssuerBench::settle(issuer.prepareCard());
    QVERIFY(!prepared.resolved());
    QCOMPARE(prepared.result().error, QStringLiteral("Card issuer not ready"));
    QCOMPARE(CardIssuer::stateToStr(CardIssuer::Busy), QStringLiteral("Busy"));
    QCOMPARE(CardIssuer::stateToStr(static_cast<CardIssuer::State>(7)), QStringLiteral("Unknown"));
}

void TestCardIssuer::stateTable_data()
{
    QTest::addColumn<QString>("words");
    QTest::addColumn<CardIssuer::State>("state");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("failCount");

    QTest::newRow("ready") << "" << CardIssuer::Ready << "" << 0;
    QTest::newRow("reader error beats all") << "rfidError door jam" << CardIssuer::Error << "RFID error" << 0;
    QTest::newRow("reader offline") << "rfidOffline" << CardIssuer::Error << "RFID error" << 0;
    QTest::newRow("reader updating beats a jam") << "updating jam" << CardIssuer::Init << "RFID updating" << 0;
    QTest::newRow("reader updating keeps failures")
        << "failures:2 updating door" << CardIssuer::Init << "RFID updating" << 2;
    QTest::newRow("door open while jammed resets failures")
        << "failures:2 door jam" << CardIssuer::Error << "Cartridge door open" << 0;
    QTest::newRow("inactive dispenser resets failures")
        << "failures:3 inactive" << CardIssuer::Error << "Dispenser error" << 0;
    QTest::newRow("dispenser offline") << "offline" << CardIssuer::Error << "Dispenser error" << 0;
    QTest::newRow("jam keeps failures") << "failures:2 jam" << CardIssuer::Error << "Dispenser jammed" << 2;
    QTest::newRow("empty cartridge") << "empty" << CardIssuer::Error << "No more cards" << 0;
    QTest::newRow("empty cartridge, card on reader") << "empty reader" << CardIssuer::Busy << "Card on RFID" << 0;
    QTest::newRow("empty cartridge beats failures") << "failures:4 empty" << CardIssuer::Error << "No more cards" << 4;
    QTest::newRow("Empty in other case is not empty") << "EmptyText" << CardIssuer::Ready << "" << 0;
    QTest::newRow("three failures") << "failures:3" << CardIssuer::Ready << "" << 3;
    QTest::newRow("four failures") << "failures:4" << CardIssuer::Error << "Too many failures" << 4;
    QTest::newRow("four failures, card on reader")
        << "failures:4 reader" << CardIssuer::Error << "Too many failures" << 4;
    QTest::newRow("card on reader") << "reader" << CardIssuer::Busy << "Card on RFID" << 0;
    QTest::newRow("card in mouth") << "mouth" << CardIssuer::Busy << "Card in Mouth" << 0;
    QTest::newRow("card on reader and in mouth") << "reader mouth" << CardIssuer::Busy << "Card on RFID" << 0;
}

void TestCardIssuer::stateTable()
{
    QFETCH(QString, words);
    QFETCH(CardIssuer::State, state);
    QFETCH(QString, reason);
    QFETCH(int, failCount);

    QVERIFY(m_bench.start(m_broker));
    setUp(words);
    QTRY_COMPARE(m_bench.issuer->state(), state);
    QCOMPARE(m_bench.issuer->reason(), reason);
    QCOMPARE(m_bench.issuer->failCount(), failCount);
}

void TestCardIssuer::stateChangesAreLoggedAndSignalledOnce()
{
    QVERIFY(m_bench.start(m_broker));
    QCOMPARE(m_bench.issuer->state(), CardIssuer::Ready);
    QSignalSpy changed(m_bench.issuer.get(), &CardIssuer::stateChanged);
    LogCapture log;

    QVERIFY(!m_bench.addCard(SimLane::Reader).isEmpty());
    QTRY_COMPARE(m_bench.issuer->state(), CardIssuer::Busy);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] State")),
        QStringList { QStringLiteral("[CardIssuer] State changed : (1) Busy (reason=Card on RFID)") });

    // A report that changes the cartridge text but not the outcome evaluates again and changes nothing.
    log.clear();
    QCOMPARE(m_bench.dispenser->cartridge(), QStringLiteral("low"));
    m_bench.sim->dispenser().setCartridgeText(QStringLiteral("ok"));
    QTRY_COMPARE(m_bench.dispenser->cartridge(), QStringLiteral("ok"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] State")), QStringList());
    QVERIFY(!log.texts(QStringLiteral("[CardIssuer] checkState() : Dispenser(true) RFID(Idle) cardInRfid(true) "
                                      "cardInMouth(false) cartridge(ok)"))
                 .isEmpty());

    // Ready has no reason: the line ends in a blank.
    m_bench.sim->lane().move(m_bench.readerCard(), SimLane::Box);
    QTRY_COMPARE(m_bench.issuer->state(), CardIssuer::Ready);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] State")),
        QStringList { QStringLiteral("[CardIssuer] State changed : (2) Ready ") });
}

void TestCardIssuer::failureCounterStopsAtFour()
{
    QVERIFY(m_bench.start(m_broker));
    LogCapture log;
    for (int i = 1; i <= 4; ++i) {
        QDeferred<Result> disposal = m_bench.issuer->dispose(false);
        // Counted before the request goes out, and whatever its outcome.
        QCOMPARE(m_bench.issuer->failCount(), i);
        const IssuerOutcome outcome = IssuerBench::settle(disposal);
        QVERIFY(!outcome.resolved());
        QCOMPARE(outcome.result().error, QStringLiteral("Dispose failed : No card in RF position"));
        QCOMPARE(m_bench.issuer->state(), i < 4 ? CardIssuer::Ready : CardIssuer::Error);
    }
    QCOMPARE(m_bench.issuer->reason(), QStringLiteral("Too many failures"));
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Incremented")),
        (QStringList { QStringLiteral("[CardIssuer] Incremented fail counter : 1"),
            QStringLiteral("[CardIssuer] Incremented fail counter : 2"),
            QStringLiteral("[CardIssuer] Incremented fail counter : 3"),
            QStringLiteral("[CardIssuer] Incremented fail counter : 4") }));

    // A fifth counts nothing and says nothing; an orderly disposal never counts.
    log.clear();
    IssuerBench::settle(m_bench.issuer->dispose(false));
    IssuerBench::settle(m_bench.issuer->dispose(true));
    QCOMPARE(m_bench.issuer->failCount(), 4);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Incremented")), QStringList());

    // Nothing more may be taken from the cartridge, with or without a card waiting on the reader.
    const int sent = m_bench.sim->dispenser().requests().size();
    const IssuerOutcome prepared = IssuerBench::settle(m_bench.issuer->prepareCard());
    QVERIFY(!prepared.resolved());
    QCOMPARE(prepared.result().error, QStringLiteral("Too many failures"));
    QVERIFY(!m_bench.addCard(SimLane::Reader).isEmpty());
    QVERIFY(m_bench.waitSynced());
    const IssuerOutcome issued = IssuerBench::settle(m_bench.issuer->issueCard(IssuerBench::entryPayload()));
    QVERIFY(!issued.resolved());
    QCOMPARE(issued.result().error, QStringLiteral("Too many failures"));
    QCOMPARE(m_bench.sim->dispenser().requests().size(), sent);
    QCOMPARE(IssuerBench::methods(m_bench.sim->reader()), QStringList());
    QCOMPARE(m_bench.cartridgeCount(), 5);
}

void TestCardIssuer::failureCounterClears_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("failCount");
    QTest::addColumn<CardIssuer::State>("state");
    QTest::addColumn<QString>("reason");

    QTest::newRow("cartridge door opened") << "door" << 0 << CardIssuer::Ready << "";
    QTest::newRow("dispenser inactive") << "inactive" << 0 << CardIssuer::Ready << "";
    QTest::newRow("dispenser offline") << "offline" << 0 << CardIssuer::Ready << "";
    QTest::newRow("card written by createCard") << "create" << 0 << CardIssuer::Busy << "Card on RFID";
    QTest::newRow("jam does not clear") << "jam" << 4 << CardIssuer::Error << "Too many failures";
    QTest::newRow("reader update does not clear") << "updating" << 4 << CardIssuer::Error << "Too many failures";
    QTest::newRow("card written back does not clear") << "write" << 4 << CardIssuer::Error << "Too many failures";
}

void TestCardIssuer::failureCounterClears()
{
    QFETCH(QString, action);
    QFETCH(int, failCount);
    QFETCH(CardIssuer::State, state);
    QFETCH(QString, reason);

    QVERIFY(m_bench.start(m_broker));
    countFailures(4);
    QCOMPARE(m_bench.issuer->reason(), QStringLiteral("Too many failures"));

    SimDispenser& dispenser = m_bench.sim->dispenser();
    if (action == QLatin1String("door")) {
        dispenser.setDoorOpen(true);
        QTRY_COMPARE(m_bench.issuer->reason(), QStringLiteral("Cartridge door open"));
        dispenser.setDoorOpen(false);
    } else if (action == QLatin1String("inactive")) {
        dispenser.setActive(false);
        QTRY_COMPARE(m_bench.issuer->reason(), QStringLiteral("Dispenser error"));
        dispenser.setActive(true);
    } else if (action == QLatin1String("offline")) {
        dispenser.setOnline(false);
        QTRY_COMPARE(m_bench.issuer->reason(), QStringLiteral("Dispenser error"));
        dispenser.setOnline(true);
    } else if (action == QLatin1String("jam")) {
        dispenser.setJammed(true);
        QTRY_COMPARE(m_bench.issuer->reason(), QStringLiteral("Dispenser jammed"));
        dispenser.setJammed(false);
    } else if (action == QLatin1String("updating")) {
        m_bench.sim->reader().setReaderState(SimRfidReader::Updating);
        QTRY_COMPARE(m_bench.issuer->reason(), QStringLiteral("RFID updating"));
        m_bench.sim->reader().setReaderState(SimRfidReader::Idle);
    } else if (action == QLatin1String("create")) {
        QVERIFY(!m_bench.addCard(SimLane::Reader).isEmpty());
        QVERIFY(m_bench.waitSynced());
        QVERIFY(IssuerBench::settle(m_bench.issuer->createCard(IssuerBench::entryPayload())).resolved());
    } else if (action == QLatin1String("write")) {
        QVERIFY(!m_bench.addCard(SimLane::Reader, SimCard::NoFault, PRAXv1Card::Name).isEmpty());
        QVERIFY(m_bench.waitSynced());
        QVERIFY(IssuerBench::settle(m_bench.issuer->writeCard(IssuerBench::entryPayload())).resolved());
    }
    QVERIFY(m_bench.waitSynced());
    QCOMPARE(m_bench.issuer->failCount(), failCount);
    QTRY_COMPARE(m_bench.issuer->state(), state);
    QCOMPARE(m_bench.issuer->reason(), reason);
}

void TestCardIssuer::dispose_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<QString>("error");

    QTest::newRow("disposed, event before the answer") << "reader" << true << "";
    QTest::newRow("disposed, event after the answer") << "reader after" << true << "";
    QTest::newRow("card in the mouth") << "mouth" << true << "";
    QTest::newRow("no card") << "" << false << "Dispose failed : No card in RF position";
    QTest::newRow("box full") << "reader boxFull" << false << "Dispose failed : Storage box full";
    QTest::newRow("no reply") << "reader noReply" << false << "Dispose failed : Timeout";
    QTest::newRow("error answer") << "reader fail" << false << "Dispose failed : Motor fault";
    QTest::newRow("jam") << "reader jam" << false << "Dispose failed : Card jam";
    QTest::newRow("door open") << "reader door" << false << "Dispose failed : Cartridge door open";
    QTest::newRow("dispenser offline") << "reader offline" << false << "Dispose failed : Timeout";
}

void TestCardIssuer::dispose()
{
    QFETCH(QString, setup);
    QFETCH(bool, resolved);
    QFETCH(QString, error);

    QVERIFY(m_bench.start(m_broker));
    SimDispenser& dispenser = m_bench.sim->dispenser();
    QString uid;
    if (setup.contains(QLatin1String("reader"))) {
        uid = m_bench.addCard(SimLane::Reader);
        QVERIFY(m_bench.waitSynced());
        QVERIFY(IssuerBench::settle(m_bench.issuer->readCardUid()).resolved());
        QCOMPARE(m_bench.issuer->currCard()->uid(), uid);
    } else if (setup.contains(QLatin1String("mouth"))) {
        uid = m_bench.addCard(SimLane::Mouth);
    }
    if (setup.contains(QLatin1String("after")))
        dispenser.setDisposedOrder(SimDispenser::EventOrder::AfterReply);
    if (setup.contains(QLatin1String("boxFull")))
        dispenser.setBoxFull(true);
    if (setup.contains(QLatin1String("noReply")))
        dispenser.noReplyNext(QStringLiteral("/dispose"));
    if (setup.contains(QLatin1String("fail")))
        dispenser.failNext(QStringLiteral("/dispose"), 5, QStringLiteral("Motor fault"));
    if (setup.contains(QLatin1String("jam")))
        dispenser.jamNext(QStringLiteral("/dispose"));
    if (setup.contains(QLatin1String("door")))
        dispenser.setDoorOpen(true);
    if (setup.contains(QLatin1String("offline")))
        dispenser.setOnline(false);
    QVERIFY(m_bench.waitSynced());

    QSignalSpy disposed(m_bench.issuer.get(), &CardIssuer::cardDisposed);
    const Tag::Ptr current = m_bench.issuer->currCard();
    const int failures = m_bench.issuer->failCount();
    LogCapture log;
    const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->dispose(true));
    IssuerBench::drain();

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), resolved);
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(m_bench.issuer->failCount(), failures);
    const QString name = current ? current->uid() : QStringLiteral("<none>");
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Disposing")),
        QStringList { QStringLiteral("[CardIssuer] Disposing card : ") + name });
    if (resolved) {
        QCOMPARE(m_bench.sim->lane().placeOf(uid), SimLane::Box);
        QCOMPARE(disposed.count(), 1);
        QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>(), current);
        QCOMPARE(m_bench.issuer->currCard(), Tag::Ptr());
        // The result carries the card still current when the answer came: none once the event went first.
        const bool eventFirst = !setup.contains(QLatin1String("after"));
        QCOMPARE(outcome.result().card, eventFirst ? Tag::Ptr() : current);
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Card disposed")),
            QStringList { QStringLiteral("[CardIssuer] Card disposed : ")
                + (eventFirst || !current ? QStringLiteral("<none>") : name) });
    } else {
        QCOMPARE(disposed.count(), 0);
        QCOMPARE(outcome.result().card, Tag::Ptr());
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR")),
            QStringList { QStringLiteral("[CardIssuer] ERROR: ") + error });
        if (!uid.isEmpty())
            QCOMPARE(m_bench.sim->lane().placeOf(uid), SimLane::Reader);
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
    QFETCH(bool, withCurrent);

    QVERIFY(m_bench.start(m_broker));
    QSignalSpy removed(m_bench.issuer.get(), &CardIssuer::cardRemoved);
    QSignalSpy disposed(m_bench.issuer.get(), &CardIssuer::cardDisposed);

    // The driver takes a card from the mouth.
    const QString taken = m_bench.addCard(SimLane::Reader);
    QVERIFY(m_bench.waitSynced());
    if (withCurrent)
        QVERIFY(IssuerBench::settle(m_bench.issuer->readCardUid()).resolved());
    const Tag::Ptr first = m_bench.issuer->currCard();
    QCOMPARE(first.isNull(), !withCurrent);
    m_bench.sim->lane().move(taken, SimLane::Mouth);
    QVERIFY(m_bench.waitSynced());
    QVERIFY(m_bench.sim->dispenser().takeCard());
    QTRY_COMPARE(removed.count(), 1);
    QCOMPARE(removed.at(0).at(0).value<Tag::Ptr>(), first);
    QCOMPARE(m_bench.issuer->currCard(), Tag::Ptr());

    // A card goes into the box.
    const QString kept = m_bench.addCard(SimLane::Reader);
    QVERIFY(m_bench.waitSynced());
    if (withCurrent)
        QVERIFY(IssuerBench::settle(m_bench.issuer->readCardUid()).resolved());
    const Tag::Ptr second = m_bench.issuer->currCard();
    QCOMPARE(second.isNull(), !withCurrent);
    QVERIFY(IssuerBench::settle(m_bench.issuer->dispose(true)).resolved());
    QTRY_COMPARE(disposed.count(), 1);
    QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>(), second);
    QCOMPARE(m_bench.issuer->currCard(), Tag::Ptr());
    if (withCurrent) {
        QCOMPARE(first->uid(), taken);
        QCOMPARE(second->uid(), kept);
    }
}

void TestCardIssuer::destroyedIssuerSettlesItsOperations()
{
    QVERIFY(m_bench.start(m_broker));
    QVERIFY(!m_bench.addCard(SimLane::Reader).isEmpty());
    QVERIFY(m_bench.waitSynced());
    CardIssuer& issuer = *m_bench.issuer;

    // A presentation waiting for a driver who never comes, waits without a limit, and a request in flight.
    IssuerOutcome presented(issuer.presentCard(0));
    QVERIFY(waitUntil([this] { return m_bench.sim->lane().count(SimLane::Mouth) == 1; }));
    QVERIFY(m_bench.waitSynced());
    IssuerOutcome inserted(issuer.waitInserted(0));
    IssuerOutcome placed(issuer.waitCardInRfid(0));
    m_bench.sim->dispenser().noReplyNext(QStringLiteral("/accept/enable"));
    IssuerOutcome accepted(issuer.acceptCard(0));
    QVERIFY(!inserted.settled() && !placed.settled() && !presented.settled() && !accepted.settled());

    m_bench.issuer.reset();
    QVERIFY(waitUntil([&] { return accepted.settled(); }, IssuerBench::SettleMs));
    IssuerBench::drain();
    for (const IssuerOutcome* outcome : { &inserted, &placed, &presented, &accepted }) {
        QCOMPARE(outcome->settles(), 1);
        QVERIFY(!outcome->resolved());
        QCOMPARE(outcome->result().error, QStringLiteral("Card issuer destroyed"));
    }
}

QTEST_GUILESS_MAIN(TestCardIssuer)
#include "tst_cardissuer.moc"

#include "IssuerBench.h"
#include "support/LogCapture.h"

#include <QSignalSpy>
#include <QtTest>

using manager::CardIssuer;

// Preparing a card on the reader and writing a payload onto it, with every failure mode of the reader and the
// dispenser on the way, against the simulated lane.
class TestCardIssuerIssue : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void prepareTakesACardFromTheCartridge();
    void prepareWaitsForACardNamed();
    void prepareGoesByTheSensors_data();
    void prepareGoesByTheSensors();
    void issueAnsweredWithCode14Continues();
    void prepareFailures_data();
    void prepareFailures();
    void updatingReaderKeepsTheCartridge();
    void fourFailedCardsStopTheLane();
    void issueWritesThePayload();
    void issuePreparesWhenNoCardIsCurrent();
    void issueFailures_data();
    void issueFailures();
    void writeCardLeavesTheCounter();
    void finalReaderOffFailure_data();
    void finalReaderOffFailure();

private:
    // Counts failures with a dispose that the dispenser refuses, so that no card moves.
    void countFailures(int count);

    MqttBroker m_broker;
    IssuerBench m_bench;
};

void TestCardIssuerIssue::initTestCase()
{
    qRegisterMetaType<Tag::Ptr>("Tag::Ptr");
    qRegisterMetaType<Card::Ptr>("Card::Ptr");
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestCardIssuerIssue::cleanup()
{
    m_bench.stop();
}

void TestCardIssuerIssue::countFailures(int count)
{
    for (int i = 0; i < count; ++i) {
        QVERIFY(m_bench.setUp(QStringLiteral("dispose:fail")));
        QVERIFY(!IssuerBench::settle(m_bench.issuer->dispose(false)).resolved());
    }
}

void TestCardIssuerIssue::prepareTakesACardFromTheCartridge()
{
    QVERIFY(m_bench.start(m_broker));
    const QString head = m_bench.sim->lane().cardAt(SimLane::Cartridge);
    QSignalSpy prepared(m_bench.issuer.get(), &CardIssuer::cardPrepared);
    LogCapture log;

    IssuerOutcome outcome(m_bench.issuer->prepareCard());
    bool settledFirst = false;
    connect(m_bench.issuer.get(), &CardIssuer::cardPrepared, this, [&] { settledFirst = outcome.settled(); });
    QVERIFY(waitUntil([&] { return outcome.settled(); }, IssuerBench::SettleMs));

    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.result().error, QString());
    QCOMPARE(outcome.result().card->uid(), head);
    QCOMPARE(m_bench.readerCard(), head);
    QCOMPARE(m_bench.issuer->currCard(), outcome.result().card);
    QCOMPARE(prepared.count(), 1);
    QCOMPARE(prepared.at(0).at(0).value<Tag::Ptr>(), outcome.result().card);
    QVERIFY(settledFirst);
    QCOMPARE(IssuerBench::methods(m_bench.sim->dispenser()), QStringList { QStringLiteral("/issue") });
    QCOMPARE(IssuerBench::methods(m_bench.sim->reader()),
        (QStringList { QStringLiteral("/enable"), QStringLiteral("/disable") }));
    QVERIFY(!m_bench.sim->reader().isEnabled());
    const QRegularExpression steps(QStringLiteral("^\\[CardIssuer\\] (?!State changed)[A-Z]"));
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ")).filter(steps),
        (QStringList { QStringLiteral("[CardIssuer] Preparing card"),
            QStringLiteral("[CardIssuer] Moving card on RFID"), QStringLiteral("[CardIssuer] Reading card UID"),
            QStringLiteral("[CardIssuer] RFID enabled."), QStringLiteral("[CardIssuer] Card found : ") + head,
            QStringLiteral("[CardIssuer] RFID disabled") }));
    QTRY_COMPARE(m_bench.issuer->state(), CardIssuer::Busy);
}

// The reader's status can say a card is in the field before the reader has named it: preparing must not take that
// for a card.
void TestCardIssuerIssue::prepareWaitsForACardNamed()
{
    QVERIFY(m_bench.start(m_broker));
    const QString uid = m_bench.addCard(SimLane::Reader);
    QVERIFY(m_bench.waitSynced());
    QVERIFY(m_bench.sim->reader().publishRaw(
        m_bench.rfid->base() + QStringLiteral("/status"), R"({"service":true,"device":{"state":3,"error":null}})"));
    QTRY_COMPARE(m_bench.rfid->state(), manager::RFID::CardFound);
    QCOMPARE(m_bench.rfid->activeCard(), Tag::Ptr());

    QSignalSpy prepared(m_bench.issuer.get(), &CardIssuer::cardPrepared);
    const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->prepareCard());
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
    QTest::newRow("card in the mouth") << false << true << QStringList { "/accept" };
    QTest::newRow("cards on the reader and in the mouth") << true << true << QStringList();
}

void TestCardIssuerIssue::prepareGoesByTheSensors()
{
    QFETCH(bool, onReader);
    QFETCH(bool, inMouth);
    QFETCH(QStringList, dispenserMethods);

    QVERIFY(m_bench.start(m_broker));
    const QString reader = onReader ? m_bench.addCard(SimLane::Reader) : QString();
    const QString mouth = inMouth ? m_bench.addCard(SimLane::Mouth) : QString();
    QVERIFY(m_bench.waitSynced());

    const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->prepareCard());
    QVERIFY(outcome.resolved());
    const QString expected = onReader ? reader : mouth;
    QCOMPARE(outcome.result().card->uid(), expected);
    QCOMPARE(m_bench.readerCard(), expected);
    QCOMPARE(IssuerBench::methods(m_bench.sim->dispenser()), dispenserMethods);
    QCOMPARE(m_bench.cartridgeCount(), 5);
}

void TestCardIssuerIssue::issueAnsweredWithCode14Continues()
{
    QVERIFY(m_bench.start(m_broker));
    m_bench.sim->dispenser().failNext(QStringLiteral("/issue"), 14, QStringLiteral("Card already in RF position"));
    QDeferred<Result> preparation = m_bench.issuer->prepareCard();
    // A card reaches the reader position behind the client's back; the dispenser then refuses with code 14.
    const QString card = m_bench.addCard(SimLane::Reader);
    const IssuerOutcome outcome = IssuerBench::settle(preparation);
    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.result().card->uid(), card);
    QCOMPARE(IssuerBench::methods(m_bench.sim->dispenser()), QStringList { QStringLiteral("/issue") });
}

void TestCardIssuerIssue::prepareFailures_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");
    QTest::addColumn<SimLane::Place>("place");
    QTest::addColumn<int>("failCount");
    QTest::addColumn<QStringList>("dispenserMethods");

    const QStringList none;
    const QStringList issue { "/issue" };
    const QStringList issueDispose { "/issue", "/dispose" };

    // Refused at once: nothing leaves the cartridge.
    QTest::newRow("reader updating") << "updating"
                                     << "RFID updating" << SimLane::Cartridge << 0 << none;
    QTest::newRow("reader error") << "rfidError"
                                  << "RFID error" << SimLane::Cartridge << 0 << none;
    QTest::newRow("reader offline") << "rfidOffline"
                                    << "RFID error" << SimLane::Cartridge << 0 << none;
    QTest::newRow("dispenser offline") << "offline"
                                       << "Dispenser error" << SimLane::Cartridge << 0 << none;
    QTest::newRow("dispenser inactive") << "inactive"
                                        << "Dispenser error" << SimLane::Cartridge << 0 << none;
    QTest::newRow("cartridge door open") << "door"
                                         << "Cartridge door open" << SimLane::Cartridge << 0 << none;
    QTest::newRow("jammed") << "jam"
                            << "Dispenser jammed" << SimLane::Cartridge << 0 << none;
    QTest::newRow("empty cartridge") << "empty"
                                     << "No more cards" << SimLane::Nowhere << 0 << none;

    // The dispenser fails to move the card: it stays, nothing is counted.
    QTest::newRow("issue not answered") << "issue:noReply"
                                        << "Issue failed : Timeout" << SimLane::Cartridge << 0 << issue;
    QTest::newRow("issue refused") << "issue:fail"
                                   << "Issue failed : Motor fault" << SimLane::Cartridge << 0 << issue;
    QTest::newRow("issue answered with garbage") << "issue:malformed"
                                                 << "Issue failed : Invalid response" << SimLane::Reader << 0 << issue;
    QTest::newRow("card path jams") << "issue:jam"
                                    << "Issue failed : Card jam" << SimLane::Cartridge << 0 << issue;
    QTest::newRow("card in the mouth not drawn in")
        << "mouth accept:fail"
        << "Accept failed : Motor fault" << SimLane::Mouth << 0 << QStringList { "/accept" };

    // The card on the reader cannot be identified: into the box, counted.
    QTest::newRow("reader enable refused") << "enable:fail"
                                           << "RFID enable failed : Reader busy" << SimLane::Box << 1 << issueDispose;
    QTest::newRow("reader enable not answered") << "enable:noReply"
                                                << "RFID enable failed : Timeout" << SimLane::Box << 1 << issueDispose;
    QTest::newRow("card not detected") << "undetectable"
                                       << "Failed to find card : Timeout" << SimLane::Box << 1 << issueDispose;
    QTest::newRow("card not detected, dispose refused")
        << "undetectable dispose:fail"
        << "Failed to find card : Timeout" << SimLane::Reader << 1 << issueDispose;
    QTest::newRow("card not detected, dispose not answered")
        << "undetectable dispose:noReply"
        << "Failed to find card : Timeout" << SimLane::Reader << 1 << issueDispose;
}

void TestCardIssuerIssue::prepareFailures()
{
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(SimLane::Place, place);
    QFETCH(int, failCount);
    QFETCH(QStringList, dispenserMethods);

    QVERIFY(m_bench.start(m_broker));
    QString card = m_bench.sim->lane().cardAt(SimLane::Cartridge);
    if (faults.startsWith(QLatin1String("mouth"))) {
        card = m_bench.addCard(SimLane::Mouth);
        faults = faults.mid(6);
    }
    QVERIFY(m_bench.setUp(faults, card));
    QVERIFY(m_bench.waitSynced());
    const bool refused = dispenserMethods.isEmpty();
    QSignalSpy prepared(m_bench.issuer.get(), &CardIssuer::cardPrepared);
    LogCapture log;

    const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->prepareCard());
    IssuerBench::drain();

    QCOMPARE(outcome.settles(), 1);
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(outcome.result().card, Tag::Ptr());
    QCOMPARE(prepared.count(), 0);
    if (place != SimLane::Nowhere)
        QCOMPARE(m_bench.sim->lane().placeOf(card), place);
    QCOMPARE(m_bench.issuer->failCount(), failCount);
    QCOMPARE(IssuerBench::methods(m_bench.sim->dispenser()), dispenserMethods);
    // A refusal writes no error line; a failed step writes one.
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR: ")).contains(QStringLiteral("[CardIssuer] ERROR: ") + error),
        !refused);
    if (refused)
        QCOMPARE(IssuerBench::methods(m_bench.sim->reader()), QStringList());
}

void TestCardIssuerIssue::updatingReaderKeepsTheCartridge()
{
    QVERIFY(m_bench.start(m_broker));
    QVERIFY(m_bench.setUp(QStringLiteral("updating")));
    QVERIFY(m_bench.waitSynced());
    QCOMPARE(m_bench.issuer->state(), CardIssuer::Init);

    // The entry lane tries again on every return to idle.
    for (int i = 0; i < 10; ++i) {
        const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->prepareCard());
        QVERIFY(!outcome.resolved());
        QCOMPARE(outcome.result().error, QStringLiteral("RFID updating"));
        const IssuerOutcome issue = IssuerBench::settle(m_bench.issuer->issueCard(IssuerBench::entryPayload()));
        QVERIFY(!issue.resolved());
        QCOMPARE(issue.result().error, QStringLiteral("RFID updating"));
    }
    QCOMPARE(m_bench.cartridgeCount(), 5);
    QCOMPARE(m_bench.boxCount(), 0);
    QCOMPARE(m_bench.issuer->failCount(), 0);
    QCOMPARE(m_bench.sim->dispenser().requests().size(), 0);

    // Once the reader is back the lane prepares as before.
    m_bench.sim->reader().setReaderState(SimRfidReader::Idle);
    QTRY_COMPARE(m_bench.issuer->state(), CardIssuer::Ready);
    QVERIFY(IssuerBench::settle(m_bench.issuer->prepareCard()).resolved());
    QCOMPARE(m_bench.cartridgeCount(), 4);
}

void TestCardIssuerIssue::fourFailedCardsStopTheLane()
{
    QVERIFY(m_bench.start(m_broker));
    for (const QString& uid : m_bench.sim->lane().cardsIn(SimLane::Cartridge))
        m_bench.setFaults(uid, SimCard::Undetectable);
    QSignalSpy disposed(m_bench.issuer.get(), &CardIssuer::cardDisposed);

    QStringList errors;
    for (int i = 0; i < 5; ++i) {
        const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->prepareCard());
        QVERIFY(outcome.settled());
        errors.append(outcome.result().error);
        QVERIFY(m_bench.waitSynced());
        QVERIFY(m_bench.issuer->failCount() <= CardIssuer::MaxFailures);
    }
    const QString notFound = QStringLiteral("Failed to find card : Timeout");
    QCOMPARE(errors, (QStringList { notFound, notFound, notFound, notFound, QStringLiteral("Too many failures") }));
    QCOMPARE(m_bench.boxCount(), 4);
    QCOMPARE(disposed.count(), 4);
    QCOMPARE(m_bench.cartridgeCount(), 1);
    QCOMPARE(m_bench.issuer->state(), CardIssuer::Error);
    QCOMPARE(m_bench.issuer->reason(), QStringLiteral("Too many failures"));
}

void TestCardIssuerIssue::issueWritesThePayload()
{
    QVERIFY(m_bench.start(m_broker));
    countFailures(2);
    QVERIFY(IssuerBench::settle(m_bench.issuer->prepareCard()).resolved());
    const QString uid = m_bench.readerCard();
    const int readerRequests = m_bench.sim->reader().requests().size();
    const int dispenserRequests = m_bench.sim->dispenser().requests().size();
    LogCapture log;

    const Card::Ptr payload = IssuerBench::entryPayload(42);
    const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->issueCard(payload));
    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.result().card->uid(), uid);
    const Card::Ptr written = outcome.result().card.dynamicCast<Card>();
    QVERIFY(written);
    QCOMPARE(written->name(), PRAXv1Card::Name);
    QCOMPARE(m_bench.issuer->currCard(), outcome.result().card);
    QCOMPARE(m_bench.issuer->failCount(), 0);

    const SimCard onCard = m_bench.sim->lane().card(uid);
    QCOMPARE(onCard.templateName, PRAXv1Card::Name);
    QCOMPARE(onCard.data.value("info").toObject().value("customsId").toInt(), 42);
    QCOMPARE(onCard.usageLog().size(), 1);
    QCOMPARE(m_bench.readerCard(), uid);
    QCOMPARE(IssuerBench::methods(m_bench.sim->reader(), readerRequests),
        (QStringList { "/enable", "/card/create", "/card/write", "/disable" }));
    QCOMPARE(IssuerBench::methods(m_bench.sim->dispenser(), dispenserRequests), QStringList());
    QVERIFY(log.texts(QStringLiteral("[CardIssuer] Card present. Creating.")).size() == 1);
    QVERIFY(log.texts(QStringLiteral("[CardIssuer] Creating card : PRAXv1")).size() == 1);
    QVERIFY(log.texts(QStringLiteral("[CardIssuer] Card written successfully : ") + uid).size() == 1);
}

void TestCardIssuerIssue::issuePreparesWhenNoCardIsCurrent()
{
    QVERIFY(m_bench.start(m_broker));
    const QString head = m_bench.sim->lane().cardAt(SimLane::Cartridge);
    LogCapture log;
    const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->issueCard(IssuerBench::entryPayload()));
    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.result().card->uid(), head);
    QCOMPARE(m_bench.sim->lane().card(head).templateName, PRAXv1Card::Name);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] WARN: Card not present. Preparing.")).size(), 1);
    QCOMPARE(IssuerBench::methods(m_bench.sim->dispenser()), QStringList { "/issue" });
}

void TestCardIssuerIssue::issueFailures_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");
    QTest::addColumn<SimLane::Place>("place");
    QTest::addColumn<int>("failCount");

    // Refused at once: the card waits on the reader, untouched.
    QTest::newRow("reader updating") << "updating"
                                     << "RFID updating" << SimLane::Reader << 0;
    QTest::newRow("reader offline") << "rfidOffline"
                                    << "RFID error" << SimLane::Reader << 0;
    QTest::newRow("dispenser offline") << "offline"
                                       << "Dispenser error" << SimLane::Reader << 0;
    QTest::newRow("four failures counted") << "failures:4"
                                           << "Too many failures" << SimLane::Reader << 4;

    // The card cannot be written: into the box, counted.
    QTest::newRow("reader enable refused") << "enable:fail"
                                           << "RFID enable failed : Reader busy" << SimLane::Box << 1;
    QTest::newRow("card no longer detected") << "undetectable"
                                             << "Card search failed : Timeout" << SimLane::Box << 1;
    QTest::newRow("unwritable card") << "writeFails"
                                     << "Create card failed : Create failed" << SimLane::Box << 1;
    QTest::newRow("torn write") << "writeCorrupts"
                                << "Create card failed : Create failed" << SimLane::Box << 1;
    QTest::newRow("create refused") << "card/create:fail"
                                    << "Create card failed : Reader busy" << SimLane::Box << 1;
    QTest::newRow("write refused") << "card/write:fail"
                                   << "Write card failed : Reader busy" << SimLane::Box << 1;
    QTest::newRow("write not answered") << "card/write:noReply"
                                        << "Write card failed : Timeout" << SimLane::Box << 1;
    QTest::newRow("write answered too late") << "card/write:late"
                                             << "Write card failed : Timeout" << SimLane::Box << 1;
    QTest::newRow("write answered with garbage") << "card/write:malformed"
                                                 << "Write card failed : Invalid response" << SimLane::Box << 1;
    QTest::newRow("unwritable card, dispose refused") << "writeFails dispose:fail"
                                                      << "Create card failed : Create failed" << SimLane::Reader << 1;
    QTest::newRow("unwritable card, dispenser jams on dispose")
        << "writeFails dispose:jam"
        << "Create card failed : Create failed" << SimLane::Reader << 1;
}

void TestCardIssuerIssue::issueFailures()
{
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(SimLane::Place, place);
    QFETCH(int, failCount);

    QVERIFY(m_bench.start(m_broker));
    QVERIFY(IssuerBench::settle(m_bench.issuer->prepareCard()).resolved());
    const QString card = m_bench.readerCard();
    if (faults.startsWith(QLatin1String("failures:")))
        countFailures(faults.mid(9).toInt());
    else
        QVERIFY(m_bench.setUp(faults, card));
    QVERIFY(m_bench.waitSynced());
    const bool refused = place == SimLane::Reader && failCount != 1;
    const int readerRequests = m_bench.sim->reader().requests().size();
    QSignalSpy disposed(m_bench.issuer.get(), &CardIssuer::cardDisposed);
    LogCapture log;

    const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->issueCard(IssuerBench::entryPayload()));
    IssuerBench::drain();

    QCOMPARE(outcome.settles(), 1);
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(m_bench.sim->lane().placeOf(card), place);
    QCOMPARE(m_bench.issuer->failCount(), failCount);
    QCOMPARE(disposed.count(), place == SimLane::Box ? 1 : 0);
    QVERIFY(log.texts(QStringLiteral("[CardIssuer] ERROR: ")).contains(QStringLiteral("[CardIssuer] ERROR: ") + error));
    if (refused)
        QCOMPARE(m_bench.sim->reader().requests().size(), readerRequests);
}

void TestCardIssuerIssue::writeCardLeavesTheCounter()
{
    QVERIFY(m_bench.start(m_broker));
    countFailures(2);
    const QString uid = m_bench.addCard(SimLane::Reader, SimCard::NoFault, PRAXv1Card::Name);
    QVERIFY(m_bench.waitSynced());

    auto payload = IssuerBench::entryPayload(9).dynamicCast<PRAXv1Card>();
    payload->setUid(uid);
    const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->writeCard(payload));
    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.result().card->uid(), uid);
    QCOMPARE(m_bench.issuer->failCount(), 2);
    QCOMPARE(m_bench.sim->lane().card(uid).data.value("info").toObject().value("customsId").toInt(), 9);
    // Written without switching the field on first.
    QCOMPARE(IssuerBench::methods(m_bench.sim->reader()), (QStringList { "/card/write", "/disable" }));

    // A failed write passes the reader's text on and leaves the card where it is.
    QVERIFY(m_bench.setUp(QStringLiteral("card/write:fail")));
    const IssuerOutcome failed = IssuerBench::settle(m_bench.issuer->writeCard(payload));
    QVERIFY(!failed.resolved());
    QCOMPARE(failed.result().error, QStringLiteral("Write card failed : Reader busy"));
    QCOMPARE(m_bench.readerCard(), uid);
    QCOMPARE(m_bench.issuer->failCount(), 2);

    const IssuerOutcome nothing = IssuerBench::settle(m_bench.issuer->writeCard(Card::Ptr()));
    QVERIFY(!nothing.resolved());
    QCOMPARE(nothing.result().error, QStringLiteral("No card to write"));
}

void TestCardIssuerIssue::finalReaderOffFailure_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("error");

    for (const char* operation : { "prepare", "issue", "write", "collect" }) {
        QTest::addRow("%s, reader-off refused", operation) << operation << "fail"
                                                           << "Reader busy";
        QTest::addRow("%s, reader-off not answered", operation) << operation << "noReply"
                                                                << "Timeout";
    }
}

void TestCardIssuerIssue::finalReaderOffFailure()
{
    QFETCH(QString, operation);
    QFETCH(QString, mode);
    QFETCH(QString, error);

    QVERIFY(m_bench.start(m_broker));
    QString uid;
    if (operation == QLatin1String("write") || operation == QLatin1String("collect")) {
        uid = m_bench.addCard(SimLane::Reader, SimCard::NoFault, PRAXv1Card::Name);
        QVERIFY(m_bench.waitSynced());
    } else if (operation == QLatin1String("issue")) {
        QVERIFY(IssuerBench::settle(m_bench.issuer->prepareCard()).resolved());
        uid = m_bench.readerCard();
    } else {
        uid = m_bench.sim->lane().cardAt(SimLane::Cartridge);
    }
    QVERIFY(m_bench.setUp(QStringLiteral("disable:") + mode));
    LogCapture log;

    QDeferred<Result> running;
    if (operation == QLatin1String("prepare"))
        running = m_bench.issuer->prepareCard();
    else if (operation == QLatin1String("issue"))
        running = m_bench.issuer->issueCard(IssuerBench::entryPayload());
    else if (operation == QLatin1String("write"))
        running = m_bench.issuer->writeCard(IssuerBench::entryPayload());
    else
        running = m_bench.issuer->collectCard();
    const IssuerOutcome outcome = IssuerBench::settle(running);
    IssuerBench::drain();

    // The card is good (identified, written or kept): the operation succeeds, with a warning.
    QCOMPARE(outcome.settles(), 1);
    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.result().error, QString());
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] WARN: RFID disable failed")),
        QStringList { QStringLiteral("[CardIssuer] WARN: RFID disable failed : ") + error });
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR")), QStringList());
    if (operation == QLatin1String("collect")) {
        QCOMPARE(outcome.result().card, Tag::Ptr());
        QCOMPARE(m_bench.sim->lane().placeOf(uid), SimLane::Box);
    } else {
        QCOMPARE(outcome.result().card->uid(), uid);
        QCOMPARE(m_bench.sim->lane().placeOf(uid), SimLane::Reader);
        QCOMPARE(m_bench.boxCount(), 0);
        QCOMPARE(m_bench.issuer->failCount(), 0);
    }
    if (operation == QLatin1String("issue") || operation == QLatin1String("write"))
        QCOMPARE(m_bench.sim->lane().card(uid).data.value("info").toObject().value("customsId").toInt(), 7);
}

QTEST_GUILESS_MAIN(TestCardIssuerIssue)
#include "tst_cardissuer_issue.moc"

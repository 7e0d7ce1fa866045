#include "IssuerBench.h"
#include "support/LogCapture.h"

#include <QSignalSpy>
#include <QtTest>

using manager::CardIssuer;

// Ejecting a card to the mouth, drawing it back, presenting it to the driver, writing an inserted card back and
// collecting it into the box, with the driver's behaviour and the dispenser's failure modes, against the simulated
// lane.
class TestCardIssuerPresent : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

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
    // A card on the reader, identified and current; its UID.
    QString cardOnReader(SimCard::Faults faults = SimCard::NoFault, const QString& templ = {});
    // The driver's behaviour from a word: "never", "instantly", "after:<ms>", "late" (takes the card as the retract
    // arrives), "unreported:<ms>" (takes it and the dispenser reports only its sensors).
    void setDriver(const QString& driver, const QString& uid);

    MqttBroker m_broker;
    IssuerBench m_bench;
};

void TestCardIssuerPresent::initTestCase()
{
    qRegisterMetaType<Tag::Ptr>("Tag::Ptr");
    qRegisterMetaType<Card::Ptr>("Card::Ptr");
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestCardIssuerPresent::cleanup()
{
    m_bench.stop();
}

QString TestCardIssuerPresent::cardOnReader(SimCard::Faults faults, const QString& templ)
{
    const QString uid = m_bench.addCard(SimLane::Reader, faults, templ);
    if (!m_bench.waitSynced() || !IssuerBench::settle(m_bench.issuer->readCardUid()).resolved())
        return {};
    return uid;
}

void TestCardIssuerPresent::setDriver(const QString& driver, const QString& uid)
{
    SimDispenser& dispenser = m_bench.sim->dispenser();
    const int ms = driver.section(QLatin1Char(':'), 1).toInt();
    if (driver == QLatin1String("instantly")) {
        dispenser.setDriverPolicy(SimDispenser::DriverPolicy::TakeInstantly);
    } else if (driver.startsWith(QLatin1String("after:"))) {
        dispenser.setDriverPolicy(SimDispenser::DriverPolicy::TakeAfter, ms);
    } else if (driver == QLatin1String("late")) {
        connect(&dispenser, &SimService::requestReceived, this, [&dispenser](const QString& method) {
            if (method == QLatin1String("/accept"))
                dispenser.takeCard();
        });
    } else if (driver.startsWith(QLatin1String("unreported:"))) {
        SimLane* lane = &m_bench.sim->lane();
        connect(
            lane, &SimLane::cardMoved, this, [lane, uid, ms](const QString& moved, SimLane::Place, SimLane::Place to) {
                if (moved == uid && to == SimLane::Mouth)
                    QTimer::singleShot(ms, lane, [lane, uid] { lane->move(uid, SimLane::Hand); });
            });
    }
}

void TestCardIssuerPresent::eject_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");
    QTest::addColumn<SimLane::Place>("place");

    QTest::newRow("confirmed after the answer") << ""
                                                << "" << SimLane::Mouth;
    QTest::newRow("confirmed before the answer") << "eject:early"
                                                 << "" << SimLane::Mouth;
    QTest::newRow("mouth sensor silent") << "eject:silent"
                                         << "Timeout waiting for mouth sensor" << SimLane::Mouth;
    QTest::newRow("not answered") << "eject:noReply"
                                  << "Failed to eject card : Timeout" << SimLane::Reader;
    QTest::newRow("refused") << "eject:fail"
                             << "Failed to eject card : Motor fault" << SimLane::Reader;
    QTest::newRow("answered with garbage") << "eject:malformed"
                                           << "Failed to eject card : Invalid response" << SimLane::Mouth;
    QTest::newRow("card path jams") << "eject:jam"
                                    << "Failed to eject card : Card jam" << SimLane::Reader;
    QTest::newRow("cartridge door open") << "door"
                                         << "Failed to eject card : Cartridge door open" << SimLane::Reader;
    QTest::newRow("dispenser offline") << "offline"
                                       << "Failed to eject card : Timeout" << SimLane::Reader;
    QTest::newRow("no card") << "none"
                             << "Failed to eject card : No card in RF position" << SimLane::Nowhere;
}

void TestCardIssuerPresent::eject()
{
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(SimLane::Place, place);

    QVERIFY(m_bench.start(m_broker));
    QString uid;
    if (faults == QLatin1String("none"))
        faults.clear();
    else
        QVERIFY(!(uid = cardOnReader()).isEmpty());
    const Tag::Ptr current = m_bench.issuer->currCard();
    QVERIFY(m_bench.setUp(faults));
    QSignalSpy ejected(m_bench.issuer.get(), &CardIssuer::cardEjected);
    LogCapture log;

    const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->eject());
    IssuerBench::drain();

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    if (!uid.isEmpty())
        QCOMPARE(m_bench.sim->lane().placeOf(uid), place);
    if (error.isEmpty()) {
        QCOMPARE(outcome.result().card, current);
        QCOMPARE(ejected.count(), 1);
        QCOMPARE(ejected.at(0).at(0).value<Tag::Ptr>(), current);
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Card ejected successfully")).size(), 1);
    } else {
        QCOMPARE(outcome.result().card, Tag::Ptr());
        QCOMPARE(ejected.count(), 0);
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
    QTest::newRow("confirmed before the answer") << "accept:early"
                                                 << "" << SimLane::Reader;
    QTest::newRow("reader-position sensor silent") << "accept:silent"
                                                   << "Retract timeout" << SimLane::Reader;
    QTest::newRow("not answered") << "accept:noReply"
                                  << "Accept failed : Timeout" << SimLane::Mouth;
    QTest::newRow("refused") << "accept:fail"
                             << "Accept failed : Motor fault" << SimLane::Mouth;
    QTest::newRow("card path jams") << "accept:jam"
                                    << "Accept failed : Card jam" << SimLane::Mouth;
    QTest::newRow("dispenser inactive") << "inactive"
                                        << "Accept failed : Device not active" << SimLane::Mouth;
    QTest::newRow("card already taken") << "taken"
                                        << "Accept failed : No card in mouth" << SimLane::Hand;
}

void TestCardIssuerPresent::retract()
{
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(SimLane::Place, place);

    QVERIFY(m_bench.start(m_broker));
    const QString uid = cardOnReader();
    QVERIFY(!uid.isEmpty());
    QVERIFY(IssuerBench::settle(m_bench.issuer->eject()).resolved());
    QVERIFY(m_bench.waitSynced());
    const Tag::Ptr current = m_bench.issuer->currCard();
    QVERIFY(current);
    if (faults == QLatin1String("taken")) {
        QVERIFY(m_bench.sim->dispenser().takeCard());
        QVERIFY(m_bench.waitSynced());
        faults.clear();
    }
    QVERIFY(m_bench.setUp(faults));
    LogCapture log;

    const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->retract());
    IssuerBench::drain();

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    // No card even though one is current.
    QCOMPARE(outcome.result().card, Tag::Ptr());
    QCOMPARE(m_bench.sim->lane().placeOf(uid), place);
    if (error.isEmpty()) {
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Retract")),
            (QStringList { "[CardIssuer] Retracting card : " + uid, "[CardIssuer] Retracted card : " + uid }));
    } else {
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR")), QStringList { "[CardIssuer] ERROR: " + error });
    }
}

void TestCardIssuerPresent::presentCard_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");
    QTest::addColumn<SimLane::Place>("place");
    QTest::addColumn<int>("removed");

    const QString notCollected = QStringLiteral("Card not collected");
    const QString notRetracted = QStringLiteral("Card not collected and card retract failed");

    QTest::newRow("taken at once") << "instantly"
                                   << ""
                                   << "" << SimLane::Hand << 1;
    QTest::newRow("taken in time") << "after:150"
                                   << ""
                                   << "" << SimLane::Hand << 1;
    QTest::newRow("not taken") << "never"
                               << "" << notCollected << SimLane::Reader << 0;
    QTest::newRow("not taken, retract refused") << "never"
                                                << "accept:fail" << notRetracted << SimLane::Mouth << 0;
    QTest::newRow("not taken, path jams on retract") << "never"
                                                     << "accept:jam" << notRetracted << SimLane::Mouth << 0;
    QTest::newRow("not taken, retract not answered") << "never"
                                                     << "accept:noReply" << notRetracted << SimLane::Mouth << 0;
    QTest::newRow("taken late, as the retract comes") << "late"
                                                      << ""
                                                      << "" << SimLane::Hand << 1;
    QTest::newRow("taken, removal not reported") << "unreported:100"
                                                 << ""
                                                 << "" << SimLane::Hand << 0;
    QTest::newRow("mouth sensor silent, taken at once") << "instantly"
                                                        << "eject:silent"
                                                        << "" << SimLane::Hand << 1;
    QTest::newRow("mouth sensor silent, taken later") << "after:700"
                                                      << "eject:silent"
                                                      << "" << SimLane::Hand << 1;
    QTest::newRow("mouth sensor silent, not taken") << "never"
                                                    << "eject:silent" << notCollected << SimLane::Reader << 0;
    QTest::newRow("eject refused") << "instantly"
                                   << "eject:fail"
                                   << "Eject failed: Failed to eject card : Motor fault" << SimLane::Reader << 0;
    QTest::newRow("eject not answered") << "instantly"
                                        << "eject:noReply"
                                        << "Eject failed: Failed to eject card : Timeout" << SimLane::Reader << 0;
    QTest::newRow("card path jammed") << "instantly"
                                      << "jam"
                                      << "Eject failed: Failed to eject card : Card jam" << SimLane::Reader << 0;
    QTest::newRow("dispenser offline") << "instantly"
                                       << "offline"
                                       << "Eject failed: Failed to eject card : Timeout" << SimLane::Reader << 0;
}

void TestCardIssuerPresent::presentCard()
{
    QFETCH(QString, driver);
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(SimLane::Place, place);
    QFETCH(int, removed);

    QVERIFY(m_bench.start(m_broker));
    const QString uid = cardOnReader();
    QVERIFY(!uid.isEmpty());
    const Tag::Ptr current = m_bench.issuer->currCard();
    setDriver(driver, uid);
    QVERIFY(m_bench.setUp(faults));
    QSignalSpy removedSpy(m_bench.issuer.get(), &CardIssuer::cardRemoved);
    LogCapture log;

    QDeferred<Result> presentation = m_bench.issuer->presentCard(5);
    // Where the card is the moment the lane hears the outcome: a card counted as taken must be in the driver's hand.
    SimLane::Place placeAtOutcome = SimLane::Nowhere;
    presentation.done([&](const Result&) { placeAtOutcome = m_bench.sim->lane().placeOf(uid); });
    presentation.fail([&](const Result&) { placeAtOutcome = m_bench.sim->lane().placeOf(uid); });
    const IssuerOutcome outcome = IssuerBench::settle(presentation);
    IssuerBench::drain();

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(outcome.result().card, Tag::Ptr());
    QCOMPARE(placeAtOutcome, place);
    QCOMPARE(m_bench.sim->lane().placeOf(uid), place);
    QCOMPARE(removedSpy.count(), removed);
    if (removed)
        QCOMPARE(removedSpy.at(0).at(0).value<Tag::Ptr>(), current);
    // A card in the driver's hand is no longer the issuer's, whether or not its removal was reported.
    if (place == SimLane::Hand)
        QCOMPARE(m_bench.issuer->currCard(), Tag::Ptr());
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Waiting for card to be collected")).first(),
        QStringLiteral("[CardIssuer] Waiting for card to be collected (timeout=5 sec)"));
    if (error.isEmpty()) {
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Card collected successfully")).size(), 1);
    } else {
        // The operation adds its own line after that of the step below it.
        QCOMPARE(
            log.texts(QStringLiteral("[CardIssuer] ERROR")).last(), QStringLiteral("[CardIssuer] ERROR: ") + error);
        QVERIFY(log.texts(QStringLiteral("[CardIssuer] ERROR")).size() >= 2);
    }
    if (faults == QLatin1String("eject:silent")) {
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] WARN: ")).mid(0, 2),
            (QStringList { "[CardIssuer] WARN: Eject failed : Timeout waiting for mouth sensor",
                "[CardIssuer] WARN: Considering eject successful." }));
    }
}

void TestCardIssuerPresent::presentCardWithoutLimit()
{
    QVERIFY(m_bench.start(m_broker));
    const QString uid = cardOnReader();
    QVERIFY(!uid.isEmpty());
    // Longer than any limit of a second's worth in these tests.
    setDriver(QStringLiteral("after:1200"), uid);
    const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->presentCard(0));
    QVERIFY(outcome.resolved());
    QCOMPARE(m_bench.sim->lane().placeOf(uid), SimLane::Hand);
    QCOMPARE(IssuerBench::methods(m_bench.sim->dispenser()), QStringList { "/eject" });
}

void TestCardIssuerPresent::returnCard_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");

    QTest::newRow("written back") << ""
                                  << "";
    QTest::newRow("write refused") << "card/write:fail"
                                   << "Write card failed : Reader busy";
    QTest::newRow("write not answered") << "card/write:noReply"
                                        << "Write card failed : Timeout";
    QTest::newRow("card that no longer writes") << "writeFails"
                                                << "Write card failed : Write failed";
}

void TestCardIssuerPresent::returnCard()
{
    QFETCH(QString, faults);
    QFETCH(QString, error);

    QVERIFY(m_bench.start(m_broker, IssuerBench::options(0)));
    // An inserted card, read.
    SimCard issued = SimCard::blank(m_bench.sim->lane().newUid());
    issued.format(PRAXv1Card::Name);
    issued.write(IssuerBench::entryPayload(3)->data());
    QSignalSpy inserted(m_bench.issuer.get(), &CardIssuer::cardInserted);
    QVERIFY(IssuerBench::settle(m_bench.issuer->enableAccept()).resolved());
    QCOMPARE(m_bench.sim->dispenser().insertCard(issued), QString());
    QVERIFY(inserted.wait(IssuerBench::SettleMs));
    auto card = inserted.at(0).at(0).value<Card::Ptr>().dynamicCast<PRAXv1Card>();
    QVERIFY(card);
    QVERIFY(m_bench.setUp(faults, issued.uid));

    // The exit lane adds its record and hands the card back.
    card->addUsageLog(QStringLiteral("exit"), QStringLiteral("DEV-2"), QStringLiteral("LOC-2"));
    card->incrUsageCounter(1);
    LogCapture log;
    const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->returnCard(card));
    IssuerBench::drain();

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(m_bench.readerCard(), issued.uid);
    const SimCard stored = m_bench.sim->lane().card(issued.uid);
    if (error.isEmpty()) {
        QCOMPARE(outcome.result().card->uid(), issued.uid);
        QCOMPARE(stored.usageLog().size(), 2);
        QCOMPARE(stored.data.value("usageCounter").toInt(), 2);
        QVERIFY(!m_bench.sim->reader().isEnabled());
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

    QTest::newRow("current card") << true << ""
                                  << "";
    QTest::newRow("no current card") << false << ""
                                     << "";
    QTest::newRow("event after the answer") << true << "disposedAfter"
                                            << "";
    QTest::newRow("dispose refused") << true << "dispose:fail"
                                     << "Motor fault";
    QTest::newRow("dispose not answered") << true << "dispose:noReply"
                                          << "Timeout";
    QTest::newRow("box full") << true << "boxFull"
                              << "Storage box full";
    QTest::newRow("card path jams") << true << "dispose:jam"
                                    << "Card jam";
    QTest::newRow("dispenser offline") << true << "offline"
                                       << "Timeout";
}

void TestCardIssuerPresent::collectCard()
{
    QFETCH(bool, current);
    QFETCH(QString, faults);
    QFETCH(QString, error);

    QVERIFY(m_bench.start(m_broker));
    QString uid;
    if (current) {
        uid = cardOnReader(SimCard::NoFault, PRAXv1Card::Name);
        // As after reading an inserted card, the reader is on.
        QVERIFY(IssuerBench::settle(m_bench.issuer->readCard()).resolved());
        QVERIFY(m_bench.issuer->currCard());
    } else {
        uid = m_bench.addCard(SimLane::Reader);
        QVERIFY(m_bench.waitSynced());
    }
    QVERIFY(m_bench.setUp(faults));
    const int readerRequests = m_bench.sim->reader().requests().size();
    const Tag::Ptr before = m_bench.issuer->currCard();
    QSignalSpy disposed(m_bench.issuer.get(), &CardIssuer::cardDisposed);
    LogCapture log;

    const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->collectCard());
    IssuerBench::drain();

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(outcome.result().card, Tag::Ptr());
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Collecting")),
        QStringList { "[CardIssuer] Collecting card : uid=" + (current ? uid : QStringLiteral("<none>")) });
    QCOMPARE(m_bench.sim->dispenser().requests("/dispose").size(), 1);
    QCOMPARE(m_bench.issuer->failCount(), 0);
    if (error.isEmpty()) {
        QCOMPARE(m_bench.sim->lane().placeOf(uid), SimLane::Box);
        QCOMPARE(disposed.count(), 1);
        QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>(), before);
        QCOMPARE(IssuerBench::methods(m_bench.sim->reader(), readerRequests), QStringList { "/disable" });
        QVERIFY(!m_bench.sim->reader().isEnabled());
    } else {
        QCOMPARE(m_bench.sim->lane().placeOf(uid), SimLane::Reader);
        QCOMPARE(disposed.count(), 0);
        QCOMPARE(IssuerBench::methods(m_bench.sim->reader(), readerRequests), QStringList());
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR")), QStringList { "[CardIssuer] ERROR: " + error });
    }
}

QTEST_GUILESS_MAIN(TestCardIssuerPresent)
#include "tst_cardissuer_present.moc"

#include "IssuerBench.h"
#include "support/LogCapture.h"

#include <QSignalSpy>
#include <QtTest>

using manager::CardIssuer;

// The three card path tests of the diagnostics, their main roads and each failing step, against the simulated lane.
class TestCardIssuerPathTests : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void dispenseCycle_data();
    void dispenseCycle();
    void dispenseFailures_data();
    void dispenseFailures();
    void acceptEject_data();
    void acceptEject();
    void acceptDispose_data();
    void acceptDispose();

private:
    // Cards from words: "mouth", "reader".
    QString placeCard(const QString& where);
    // Failures counted before the test, with nothing in the card path.
    void countFailures(int count);

    MqttBroker m_broker;
    IssuerBench m_bench;
};

void TestCardIssuerPathTests::initTestCase()
{
    qRegisterMetaType<Tag::Ptr>("Tag::Ptr");
    qRegisterMetaType<Card::Ptr>("Card::Ptr");
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestCardIssuerPathTests::cleanup()
{
    m_bench.stop();
}

QString TestCardIssuerPathTests::placeCard(const QString& where)
{
    QString uid;
    if (where == QLatin1String("mouth"))
        uid = m_bench.addCard(SimLane::Mouth, SimCard::NoFault, PRAXv1Card::Name);
    else if (where == QLatin1String("reader"))
        uid = m_bench.addCard(SimLane::Reader, SimCard::NoFault, PRAXv1Card::Name);
    m_bench.waitSynced();
    return uid;
}

void TestCardIssuerPathTests::countFailures(int count)
{
    for (int i = 0; i < count; ++i)
        IssuerBench::settle(m_bench.issuer->dispose(false));
    QCOMPARE(m_bench.issuer->failCount(), count);
}

void TestCardIssuerPathTests::dispenseCycle_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QStringList>("dispenserMethods");

    QTest::newRow("card from the cartridge") << "" << QStringList { "/issue", "/eject", "/accept", "/dispose" };
    QTest::newRow("card already on the reader") << "reader" << QStringList { "/eject", "/accept", "/dispose" };
    QTest::newRow("card in the mouth") << "mouth" << QStringList { "/accept", "/eject", "/accept", "/dispose" };
}

void TestCardIssuerPathTests::dispenseCycle()
{
    QFETCH(QString, where);
    QFETCH(QStringList, dispenserMethods);

    QVERIFY(m_bench.start(m_broker));
    countFailures(2);
    const int sent = m_bench.sim->dispenser().requests().size();
    QString uid = placeCard(where);
    if (uid.isEmpty())
        uid = m_bench.sim->lane().cardAt(SimLane::Cartridge);
    // The event after the answer: the result then still names the card.
    QVERIFY(m_bench.setUp(QStringLiteral("disposedAfter")));
    QSignalSpy disposed(m_bench.issuer.get(), &CardIssuer::cardDisposed);
    QSignalSpy ejected(m_bench.issuer.get(), &CardIssuer::cardEjected);

    const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->testDispense());
    IssuerBench::drain();

    QCOMPARE(outcome.settles(), 1);
    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.result().card->uid(), uid);
    QCOMPARE(m_bench.sim->lane().placeOf(uid), SimLane::Box);
    QTRY_COMPARE(disposed.count(), 1);
    QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>()->uid(), uid);
    QCOMPARE(ejected.count(), 1);
    QCOMPARE(IssuerBench::methods(m_bench.sim->dispenser(), sent), dispenserMethods);
    QCOMPARE(m_bench.issuer->failCount(), 2);
}

void TestCardIssuerPathTests::dispenseFailures_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");
    QTest::addColumn<SimLane::Place>("place");
    QTest::addColumn<QStringList>("dispenserMethods");

    QTest::newRow("issue refused") << "issue:fail"
                                   << "Issue failed : Motor fault" << SimLane::Cartridge << QStringList { "/issue" };
    QTest::newRow("dispenser offline") << "offline"
                                       << "Issue failed : Timeout" << SimLane::Cartridge << QStringList { "/issue" };
    QTest::newRow("card not detected") << "undetectable"
                                       << "Failed to find card : Timeout" << SimLane::Box
                                       << QStringList { "/issue", "/dispose" };
    QTest::newRow("card not detected, dispose refused")
        << "undetectable dispose:fail"
        << "Failed to find card : Timeout" << SimLane::Reader << QStringList { "/issue", "/dispose" };
    QTest::newRow("eject refused") << "eject:fail"
                                   << "Failed to eject card : Motor fault" << SimLane::Reader
                                   << QStringList { "/issue", "/eject" };
    QTest::newRow("mouth sensor silent") << "eject:silent"
                                         << "Timeout waiting for mouth sensor" << SimLane::Mouth
                                         << QStringList { "/issue", "/eject" };
    QTest::newRow("retract refused") << "accept:fail"
                                     << "Accept failed : Motor fault" << SimLane::Mouth
                                     << QStringList { "/issue", "/eject", "/accept" };
    QTest::newRow("reader-position sensor silent")
        << "accept:silent"
        << "Retract timeout" << SimLane::Reader << QStringList { "/issue", "/eject", "/accept" };
    QTest::newRow("last dispose refused") << "dispose:fail"
                                          << "Dispose failed : Motor fault" << SimLane::Reader
                                          << QStringList { "/issue", "/eject", "/accept", "/dispose" };
    QTest::newRow("last dispose, box full") << "boxFull"
                                            << "Dispose failed : Storage box full" << SimLane::Reader
                                            << QStringList { "/issue", "/eject", "/accept", "/dispose" };
    QTest::newRow("last dispose not answered")
        << "dispose:noReply"
        << "Dispose failed : Timeout" << SimLane::Reader << QStringList { "/issue", "/eject", "/accept", "/dispose" };
}

void TestCardIssuerPathTests::dispenseFailures()
{
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(SimLane::Place, place);
    QFETCH(QStringList, dispenserMethods);

    QVERIFY(m_bench.start(m_broker));
    countFailures(1);
    const int sent = m_bench.sim->dispenser().requests().size();
    const QString uid = m_bench.sim->lane().cardAt(SimLane::Cartridge);
    QVERIFY(m_bench.setUp(faults, uid));
    QSignalSpy disposed(m_bench.issuer.get(), &CardIssuer::cardDisposed);
    LogCapture log;

    const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->testDispense());
    IssuerBench::drain();

    QCOMPARE(outcome.settles(), 1);
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(outcome.result().card, Tag::Ptr());
    QCOMPARE(m_bench.sim->lane().placeOf(uid), place);
    QCOMPARE(disposed.count(), place == SimLane::Box ? 1 : 0);
    QCOMPARE(IssuerBench::methods(m_bench.sim->dispenser(), sent), dispenserMethods);
    // The test counts no failed card (an offline dispenser clears the count), and adds no line to that of the failed
    // step.
    QCOMPARE(m_bench.issuer->failCount(), faults == QLatin1String("offline") ? 0 : 1);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR")).count(QStringLiteral("[CardIssuer] ERROR: ") + error), 1);
}

void TestCardIssuerPathTests::acceptEject_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("dispenserMethods");
    QTest::addColumn<bool>("acceptOn");

    QTest::newRow("card in the mouth") << "mouth"
                                       << ""
                                       << "" << QStringList { "/accept", "/eject", "/accept/disable" } << false;
    QTest::newRow("card on the reader") << "reader"
                                        << ""
                                        << "" << QStringList { "/eject", "/accept/disable" } << false;
    QTest::newRow("no card") << ""
                             << ""
                             << "No card found" << QStringList { "/accept/disable" } << false;
    QTest::newRow("retract refused") << "mouth"
                                     << "accept:fail"
                                     << "Accept failed : Motor fault" << QStringList { "/accept", "/accept/disable" }
                                     << false;
    QTest::newRow("eject refused") << "reader"
                                   << "eject:fail"
                                   << "Failed to eject card : Motor fault"
                                   << QStringList { "/eject", "/accept/disable" } << false;
    QTest::newRow("mouth sensor silent") << "reader"
                                         << "eject:silent"
                                         << "Timeout waiting for mouth sensor"
                                         << QStringList { "/eject", "/accept/disable" } << false;
    QTest::newRow("acceptance not switched off")
        << "reader"
        << "accept/disable:fail"
        << "Motor fault" << QStringList { "/eject", "/accept/disable" } << true;
    QTest::newRow("eject and switching off refused")
        << "reader"
        << "eject:fail accept/disable:fail"
        << "Failed to eject card : Motor fault" << QStringList { "/eject", "/accept/disable" } << true;
}

void TestCardIssuerPathTests::acceptEject()
{
    QFETCH(QString, where);
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(QStringList, dispenserMethods);
    QFETCH(bool, acceptOn);

    QVERIFY(m_bench.start(m_broker, IssuerBench::options(0)));
    // As the diagnostics do before this test.
    QVERIFY(IssuerBench::settle(m_bench.issuer->enableAccept()).resolved());
    const QString uid = placeCard(where);
    const Tag::Ptr current = m_bench.issuer->currCard();
    QVERIFY(m_bench.setUp(faults));
    const int sent = m_bench.sim->dispenser().requests().size();
    LogCapture log;

    const IssuerOutcome outcome = IssuerBench::settle(m_bench.issuer->testAcceptEject());
    IssuerBench::drain();

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(IssuerBench::methods(m_bench.sim->dispenser(), sent), dispenserMethods);
    QCOMPARE(m_bench.sim->dispenser().isAcceptEnabled(), acceptOn);
    if (error.isEmpty()) {
        QCOMPARE(outcome.result().card, current);
        QCOMPARE(m_bench.sim->lane().placeOf(uid), SimLane::Mouth);
    }
    if (where == QLatin1String("mouth"))
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Card in")),
            QStringList { "[CardIssuer] Card in mouth. Retracting." });
    else if (where == QLatin1String("reader"))
        QCOMPARE(
            log.texts(QStringLiteral("[CardIssuer] Card in")), QStringList { "[CardIssuer] Card in RFID. Ejecting." });
    if (!error.isEmpty())
        QVERIFY(
            log.texts(QStringLiteral("[CardIssuer] ERROR")).contains(QStringLiteral("[CardIssuer] ERROR: ") + error));
}

void TestCardIssuerPathTests::acceptDispose_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("dispenserMethods");

    QTest::newRow("card in the mouth") << "mouth"
                                       << ""
                                       << "" << QStringList { "/accept", "/dispose", "/accept/disable" };
    QTest::newRow("card on the reader") << "reader"
                                        << ""
                                        << "" << QStringList { "/dispose", "/accept/disable" };
    QTest::newRow("card inserted") << "insert"
                                   << ""
                                   << "" << QStringList { "/accept/enable", "/dispose", "/accept/disable" };
    QTest::newRow("nothing inserted") << ""
                                      << ""
                                      << "Timeout" << QStringList { "/accept/enable", "/accept/disable" };
    QTest::newRow("acceptance refused") << ""
                                        << "accept/enable:fail"
                                        << "Motor fault" << QStringList { "/accept/enable", "/accept/disable" };
    QTest::newRow("retract refused") << "mouth"
                                     << "accept:fail"
                                     << "Accept failed : Motor fault" << QStringList { "/accept", "/accept/disable" };
    QTest::newRow("dispose refused") << "reader"
                                     << "dispose:fail"
                                     << "Dispose failed : Motor fault" << QStringList { "/dispose", "/accept/disable" };
    QTest::newRow("box full") << "reader"
                              << "boxFull"
                              << "Dispose failed : Storage box full" << QStringList { "/dispose", "/accept/disable" };
}

void TestCardIssuerPathTests::acceptDispose()
{
    QFETCH(QString, where);
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(QStringList, dispenserMethods);

    QVERIFY(m_bench.start(m_broker, IssuerBench::options(0)));
    // The wait for an inserted card is a minute; here a minute passes in 600 ms.
    CardIssuer::Timing timing = m_bench.issuer->timing();
    timing.secondMs = 10;
    m_bench.issuer->setTiming(timing);
    countFailures(1);
    QString uid = placeCard(where);
    QVERIFY(m_bench.setUp(faults));
    const int sent = m_bench.sim->dispenser().requests().size();
    LogCapture log;

    IssuerOutcome outcome(m_bench.issuer->testAcceptDispose());
    if (where == QLatin1String("insert")) {
        QVERIFY(waitUntil([this] { return m_bench.sim->dispenser().isAcceptEnabled(); }));
        uid = m_bench.sim->lane().newUid();
        QCOMPARE(m_bench.sim->dispenser().insertCard(SimCard::blank(uid)), QString());
    }
    QVERIFY(waitUntil([&outcome] { return outcome.settled(); }, IssuerBench::SettleMs));
    IssuerBench::drain();

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(IssuerBench::methods(m_bench.sim->dispenser(), sent), dispenserMethods);
    // Acceptance is off again however the test ended.
    QVERIFY(!m_bench.sim->dispenser().isAcceptEnabled());
    QCOMPARE(m_bench.issuer->failCount(), 1);
    if (error.isEmpty())
        QCOMPARE(m_bench.sim->lane().placeOf(uid), SimLane::Box);
    if (where.isEmpty())
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] No card found")),
            QStringList { "[CardIssuer] No card found. Waiting insert." });
    if (where == QLatin1String("mouth"))
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Card in")),
            QStringList { "[CardIssuer] Card in mouth. Retracting and disposing." });
    if (where == QLatin1String("reader"))
        QCOMPARE(
            log.texts(QStringLiteral("[CardIssuer] Card in")), QStringList { "[CardIssuer] Card in RFID. Disposing." });
}

QTEST_GUILESS_MAIN(TestCardIssuerPathTests)
#include "tst_cardissuer_pathtests.moc"

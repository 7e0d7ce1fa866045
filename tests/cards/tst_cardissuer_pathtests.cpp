/*
 * Exercises CardIssuer's three diagnostic card-path operations (testDispense, testAcceptEject and
 * testAcceptDispose) against the simulated lane, dispenser and reader held by m_rig. Each test is
 * data-driven. Its _data partner lists rows of a starting card place, JSON control commands that
 * inject faults into the simulator, the expected error text and the exact dispenser methods
 * expected in order. A test starts the rig, may count prior failures and place a card, records the
 * dispenser's request count, runs the faults, settles the operation, and then checks the
 * settlement, the card's final place, the signals and the CardIssuer log lines.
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

// The three card path tests of the diagnostics, their main roads and each failing step, against the simulated lane.
class TestCardIssuerPathTests : public IssuerCase
{
    Q_OBJECT

private slots:
    void dispenseCycle_data();
    void dispenseCycle();
    void dispenseFailures_data();
    void dispenseFailures();
    void acceptEject_data();
    void acceptEject();
    void acceptDispose_data();
    void acceptDispose();

private:
    // A card formatted as the lanes do, put into the place (none when empty); its UID.
    QString placeCard(const QString& where);
    // Failures counted before the test, with nothing in the card path.
    void countFailures(int count);
};

// Only "mouth" and "reader" add a card. Any other value, including "insert" and the empty string,
// leaves the path empty and returns an empty UID, which callers read as "no card placed".
// waitSynced runs in either case, before the caller goes on to drive the issuer.
QString TestCardIssuerPathTests::placeCard(const QString& where)
{
    QString uid;
    if (where == QLatin1String("mouth") || where == QLatin1String("reader"))
        uid = m_rig->addCard(where, PRAXv1Card::Name);
    m_rig->waitSynced();
    return uid;
}

// Each dispose(false) with an empty card path is expected to count one failure, so after count
// calls failCount must equal count; this holds only if the count is zero after start(). The tests
// later compare against the same number, which shows the diagnostic operations leave the count as
// it was.
void TestCardIssuerPathTests::countFailures(int count)
{
    for (int i = 0; i < count; ++i)
        IssuerRig::settle(m_rig->issuer().dispose(false));
    QCOMPARE(m_rig->issuer().failCount(), count);
}

void TestCardIssuerPathTests::dispenseCycle_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QStringList>("dispenserMethods");

    // From the cartridge, a card is issued, ejected, drawn back and disposed. A card already on
    // the reader skips /issue. A card in the mouth is first drawn in with /accept and then follows
    // the reader path.
    QTest::newRow("card from the cartridge") << "" << QStringList { "/issue", "/eject", "/accept", "/dispose" };
    QTest::newRow("card already on the reader") << "reader" << QStringList { "/eject", "/accept", "/dispose" };
    QTest::newRow("card in the mouth") << "mouth" << QStringList { "/accept", "/eject", "/accept", "/dispose" };
}

void TestCardIssuerPathTests::dispenseCycle()
{
    QFETCH(QString, where);
    QFETCH(QStringList, dispenserMethods);

    QVERIFY(m_rig->start());
    countFailures(2);
    // Taken after countFailures, so the expected method lists can start with the test's own first
    // request.
    const int sent = m_rig->simDispenser().requests().size();
    QString uid = placeCard(where);
    // When no card was placed, the card waiting at the cartridge position is the one the test
    // expects to be issued and tracked.
    if (uid.isEmpty())
        uid = m_rig->lane().cardAt(SimLane::Cartridge);
    // The event after the answer: the result then still names the card.
    QVERIFY(m_rig->run(R"({"cmd":"disposedOrder","order":"after"})"));
    // Spies are made after setup, so they count only signals emitted during testDispense.
    QSignalSpy disposed(&m_rig->issuer(), &CardIssuer::cardDisposed);
    QSignalSpy ejected(&m_rig->issuer(), &CardIssuer::cardEjected);

    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().testDispense());
    QVERIFY(m_rig->quiet());

    // Exactly one settlement, resolved, still naming the dispensed card although that card already
    // lies in the box.
    QCOMPARE(outcome.settles(), 1);
    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.result().card->uid(), uid);
    QCOMPARE(m_rig->lane().placeOf(uid), SimLane::Box);
    // Disposed events were set to follow the answer, so cardDisposed may arrive after the outcome;
    // the test polls for it for up to 20 s.
    QTRY_COMPARE_WITH_TIMEOUT(disposed.count(), 1, 20000);
    QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>()->uid(), uid);
    QCOMPARE(ejected.count(), 1);
    QCOMPARE(IssuerRig::methods(m_rig->simDispenser(), sent), dispenserMethods);
    // The two failures counted in setup survive a successful cycle unchanged.
    QCOMPARE(m_rig->issuer().failCount(), 2);
}

void TestCardIssuerPathTests::dispenseFailures_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");
    QTest::addColumn<SimLane::Place>("place");
    QTest::addColumn<QStringList>("dispenserMethods");

    // Each row expects the error text, the card's final place and the dispenser calls made. The
    // calls stop at the failing step, except that an undetected card is sent on with /dispose.
    QTest::newRow("issue refused")
        << R"({"cmd":"failNext","service":"dispenser","method":"/issue","code":5,"text":"Motor fault"})"
        << "Issue failed : Motor fault" << SimLane::Cartridge << QStringList { "/issue" };
    QTest::newRow("dispenser offline") << R"({"cmd":"online","service":"dispenser","value":false})"
                                       << "Issue failed : Timeout" << SimLane::Cartridge << QStringList { "/issue" };
    // An undetectable card is disposed into the box, so this row alone expects Box and one
    // cardDisposed, while the error still reports the failed detection.
    QTest::newRow("card not detected") << R"({"cmd":"cardFaults","place":"cartridge","faults":["undetectable"]})"
                                       << "Failed to find card : Timeout" << SimLane::Box
                                       << QStringList { "/issue", "/dispose" };
    // When that dispose is refused too, the card stays on the reader and the reported error
    // remains the detection failure, not the dispose.
    QTest::newRow("card not detected, dispose refused")
        << R"([{"cmd":"cardFaults","place":"cartridge","faults":["undetectable"]},)"
           R"({"cmd":"failNext","service":"dispenser","method":"/dispose","code":5,"text":"Motor fault"}])"
        << "Failed to find card : Timeout" << SimLane::Reader << QStringList { "/issue", "/dispose" };
    QTest::newRow("eject refused")
        << R"({"cmd":"failNext","service":"dispenser","method":"/eject","code":5,"text":"Motor fault"})"
        << "Failed to eject card : Motor fault" << SimLane::Reader << QStringList { "/issue", "/eject" };
    // The card does reach the mouth, but with no status sent for /eject, the wait on the mouth
    // sensor times out.
    QTest::newRow("mouth sensor silent") << R"({"cmd":"statusOrder","method":"/eject","order":"none"})"
                                         << "Timeout waiting for mouth sensor" << SimLane::Mouth
                                         << QStringList { "/issue", "/eject" };
    QTest::newRow("retract refused")
        << R"({"cmd":"failNext","service":"dispenser","method":"/accept","code":5,"text":"Motor fault"})"
        << "Accept failed : Motor fault" << SimLane::Mouth << QStringList { "/issue", "/eject", "/accept" };
    // The card is drawn back onto the reader, yet with no status for /accept the retract is
    // reported as timed out.
    QTest::newRow("reader-position sensor silent")
        << R"({"cmd":"statusOrder","method":"/accept","order":"none"})"
        << "Retract timeout" << SimLane::Reader << QStringList { "/issue", "/eject", "/accept" };
    QTest::newRow("last dispose refused")
        << R"({"cmd":"failNext","service":"dispenser","method":"/dispose","code":5,"text":"Motor fault"})"
        << "Dispose failed : Motor fault" << SimLane::Reader
        << QStringList { "/issue", "/eject", "/accept", "/dispose" };
    QTest::newRow("last dispose, box full") << R"({"cmd":"boxFull","value":true})"
                                            << "Dispose failed : Storage box full" << SimLane::Reader
                                            << QStringList { "/issue", "/eject", "/accept", "/dispose" };
    QTest::newRow("last dispose not answered")
        << R"({"cmd":"noReplyNext","service":"dispenser","method":"/dispose"})"
        << "Dispose failed : Timeout" << SimLane::Reader << QStringList { "/issue", "/eject", "/accept", "/dispose" };
}

void TestCardIssuerPathTests::dispenseFailures()
{
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(SimLane::Place, place);
    QFETCH(QStringList, dispenserMethods);

    QVERIFY(m_rig->start());
    countFailures(1);
    const int sent = m_rig->simDispenser().requests().size();
    // No card is placed here, so each row tracks the card waiting in the cartridge.
    const QString uid = m_rig->lane().cardAt(SimLane::Cartridge);
    QVERIFY(m_rig->run(faults));
    QSignalSpy disposed(&m_rig->issuer(), &CardIssuer::cardDisposed);
    LogCapture log;

    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().testDispense());
    QVERIFY(m_rig->quiet());

    QCOMPARE(outcome.settles(), 1);
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.result().error, error);
    // A failed dispense carries no card in its result.
    QCOMPARE(outcome.result().card, Tag::Ptr());
    QCOMPARE(m_rig->lane().placeOf(uid), place);
    // cardDisposed fires only where the card reached the box, which is the undetected-card row.
    QCOMPARE(disposed.count(), place == SimLane::Box ? 1 : 0);
    QCOMPARE(IssuerRig::methods(m_rig->simDispenser(), sent), dispenserMethods);
    // The test counts no failed card (an offline dispenser clears the count), and adds no line to that of the failed
    // step.
    QCOMPARE(m_rig->issuer().failCount(), m_rig->simDispenser().isOnline() ? 1 : 0);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] ERROR")).count(QStringLiteral("[CardIssuer] ERROR: ") + error), 1);
}

void TestCardIssuerPathTests::acceptEject_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("dispenserMethods");
    QTest::addColumn<bool>("acceptOn");

    // Columns are the start place, faults, expected error (empty for success), dispenser calls,
    // and whether acceptance is still on afterwards. Every row ends with /accept/disable, even
    // after a failure, and acceptance stays on only in rows where that call is refused.
    QTest::newRow("card in the mouth") << "mouth"
                                       << ""
                                       << "" << QStringList { "/accept", "/eject", "/accept/disable" } << false;
    QTest::newRow("card on the reader") << "reader"
                                        << ""
                                        << "" << QStringList { "/eject", "/accept/disable" } << false;
    // With no card anywhere, the operation fails without moving anything and only switches
    // acceptance off.
    QTest::newRow("no card") << ""
                             << ""
                             << "No card found" << QStringList { "/accept/disable" } << false;
    QTest::newRow("retract refused")
        << "mouth"
        << R"({"cmd":"failNext","service":"dispenser","method":"/accept","code":5,"text":"Motor fault"})"
        << "Accept failed : Motor fault" << QStringList { "/accept", "/accept/disable" } << false;
    QTest::newRow("eject refused")
        << "reader"
        << R"({"cmd":"failNext","service":"dispenser","method":"/eject","code":5,"text":"Motor fault"})"
        << "Failed to eject card : Motor fault" << QStringList { "/eject", "/accept/disable" } << false;
    QTest::newRow("mouth sensor silent") << "reader"
                                         << R"({"cmd":"statusOrder","method":"/eject","order":"none"})"
                                         << "Timeout waiting for mouth sensor"
                                         << QStringList { "/eject", "/accept/disable" } << false;
    // Only the disable is refused: the card was ejected, but the result fails with the bare
    // dispenser text.
    QTest::newRow("acceptance not switched off")
        << "reader"
        << R"({"cmd":"failNext","service":"dispenser","method":"/accept/disable","code":5,"text":"Motor fault"})"
        << "Motor fault" << QStringList { "/eject", "/accept/disable" } << true;
    // When both eject and disable are refused, the eject error is the one reported.
    QTest::newRow("eject and switching off refused")
        << "reader"
        << R"([{"cmd":"failNext","service":"dispenser","method":"/eject","code":5,"text":"Motor fault"},)"
           R"({"cmd":"failNext","service":"dispenser","method":"/accept/disable","code":5,"text":"Motor fault"}])"
        << "Failed to eject card : Motor fault" << QStringList { "/eject", "/accept/disable" } << true;
}

void TestCardIssuerPathTests::acceptEject()
{
    QFETCH(QString, where);
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(QStringList, dispenserMethods);
    QFETCH(bool, acceptOn);

    m_rig->set("cartridge", "0");
    QVERIFY(m_rig->start());
    // As the diagnostics do before this test.
    QVERIFY(IssuerRig::settle(m_rig->issuer().enableAccept()).resolved());
    // An empty where places no card and leaves uid empty. Only success rows check the card's
    // place, and none of them has an empty where.
    const QString uid = placeCard(where);
    // Captured before the faults and the operation, so success is checked against the card the
    // issuer already held.
    const Tag::Ptr current = m_rig->issuer().currCard();
    QVERIFY(m_rig->run(faults));
    const int sent = m_rig->simDispenser().requests().size();
    LogCapture log;

    const IssuerOutcome outcome = IssuerRig::settle(m_rig->issuer().testAcceptEject());
    QVERIFY(m_rig->quiet());

    QCOMPARE(outcome.settles(), 1);
    // Resolved exactly when the row expects no error.
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(IssuerRig::methods(m_rig->simDispenser(), sent), dispenserMethods);
    QCOMPARE(m_rig->simDispenser().isAcceptEnabled(), acceptOn);
    if (error.isEmpty()) {
        QCOMPARE(outcome.result().card, current);
        // Success leaves the card in the mouth, whether it started there (drawn in, then ejected)
        // or on the reader.
        QCOMPARE(m_rig->lane().placeOf(uid), SimLane::Mouth);
    }
    // The start place decides the single "Card in" line: a card in the mouth is retracted first,
    // and a card on the reader is ejected at once.
    if (where == QLatin1String("mouth"))
        QCOMPARE(log.texts(QStringLiteral("[CardIssuer] Card in")),
            QStringList { "[CardIssuer] Card in mouth. Retracting." });
    else if (where == QLatin1String("reader"))
        QCOMPARE(
            log.texts(QStringLiteral("[CardIssuer] Card in")), QStringList { "[CardIssuer] Card in RFID. Ejecting." });
    // Checked with contains, so other ERROR lines may appear next to the expected one.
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

    // Every row ends with /accept/disable. With no card in the path, the issuer enables acceptance
    // and waits for an insert: the "insert" row gets a card from the test, and the empty row gets
    // none and times out.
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
    // A refused /accept/enable fails with the bare dispenser text and skips the wait.
    QTest::newRow("acceptance refused")
        << ""
        << R"({"cmd":"failNext","service":"dispenser","method":"/accept/enable","code":5,"text":"Motor fault"})"
        << "Motor fault" << QStringList { "/accept/enable", "/accept/disable" };
    QTest::newRow("retract refused")
        << "mouth"
        << R"({"cmd":"failNext","service":"dispenser","method":"/accept","code":5,"text":"Motor fault"})"
        << "Accept failed : Motor fault" << QStringList { "/accept", "/accept/disable" };
    QTest::newRow("dispose refused")
        << "reader"
        << R"({"cmd":"failNext","service":"dispenser","method":"/dispose","code":5,"text":"Motor fault"})"
        << "Dispose failed : Motor fault" << QStringList { "/dispose", "/accept/disable" };
    QTest::newRow("box full") << "reader"
                              << R"({"cmd":"boxFull","value":true})"
                              << "Dispose failed : Storage box full" << QStringList { "/dispose", "/accept/disable" };
}

void TestCardIssuerPathTests::acceptDispose()
{
    QFETCH(QString, where);
    QFETCH(QString, faults);
    QFETCH(QString, error);
    QFETCH(QStringList, dispenserMethods);

    m_rig->set("cartridge", "0");
    QVERIFY(m_rig->start());
    // The wait for an inserted card is a minute; here a minute passes in 600 ms.
    CardIssuer::Timing timing = m_rig->issuer().timing();
    timing.secondMs = 10;
    m_rig->issuer().setTiming(timing);
    // One prior failure, which the end of the test expects to find unchanged.
    countFailures(1);
    QString uid = placeCard(where);
    QVERIFY(m_rig->run(faults));
    const int sent = m_rig->simDispenser().requests().size();
    LogCapture log;

    // Built directly rather than through settle, because the "insert" row must act while the
    // operation is still pending; settlement is awaited further down.
    IssuerOutcome outcome(m_rig->issuer().testAcceptDispose());
    if (where == QLatin1String("insert")) {
        // The card is inserted only once acceptance is on; insertCard returns an empty string when
        // the simulator accepts it.
        QVERIFY(waitUntil([this] { return m_rig->simDispenser().isAcceptEnabled(); }));
        // placeCard returned nothing for "insert", so the tracked UID becomes that of the new
        // blank card.
        uid = m_rig->lane().newUid();
        QCOMPARE(m_rig->simDispenser().insertCard(SimCard::blank(uid)), QString());
    }
    // The "nothing inserted" row settles only after the shortened one-minute wait, which must fit
    // within SettleMs.
    QVERIFY(waitUntil([&outcome] { return outcome.settled(); }, IssuerRig::SettleMs));
    QVERIFY(m_rig->quiet());

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(IssuerRig::methods(m_rig->simDispenser(), sent), dispenserMethods);
    // Acceptance is off again however the test ended.
    QVERIFY(!m_rig->simDispenser().isAcceptEnabled());
    QCOMPARE(m_rig->issuer().failCount(), 1);
    if (error.isEmpty())
        QCOMPARE(m_rig->lane().placeOf(uid), SimLane::Box);
    // Covers both "nothing inserted" and "acceptance refused": the wait is logged even when
    // enabling acceptance then fails.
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

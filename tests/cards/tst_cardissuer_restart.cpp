#include "cards/PRAXv1Card.h"
#include "support/CardCase.h"
#include "support/IssuerRig.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/WaitUntil.h"

#include <QProcess>
#include <QtTest>

#include <csignal>

using manager::CardIssuer;
using Result = CardIssuer::Result;

// A card the issuer holds can leave the card path without any event reaching it: the device service restarts, a
// "/card/disposed" is lost, a technician takes the card out. Held on, every issue would take the "card present" road
// and fail, four failures would take the lane out of service with a full cartridge, and only a restart recovered.
class TestCardIssuerRestart : public IssuerCase
{
    Q_OBJECT

private slots:
    void cardTakenUnreportedIsDropped();
    void deviceServiceKilledWhileACardIsPrepared();
};

void TestCardIssuerRestart::cardTakenUnreportedIsDropped()
{
    QVERIFY(m_rig->start());
    CardIssuer& issuer = m_rig->issuer();
    const IssuerOutcome prepared = IssuerRig::settle(issuer.prepareCard());
    QVERIFY(prepared.resolved());
    const QString old = prepared.result().card->uid();

    // A technician takes the prepared card out of the reader position; no event names it.
    LogCapture log;
    QVERIFY(m_rig->lane().move(old, SimLane::Hand));
    QVERIFY(m_rig->waitSynced());
    QTRY_COMPARE_WITH_TIMEOUT(issuer.currCard(), Tag::Ptr(), 20000);
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] WARN: No card")),
        QStringList { QStringLiteral("[CardIssuer] WARN: No card in the card path. Dropping current card : ") + old });
    QCOMPARE(issuer.state(), CardIssuer::Ready);

    const IssuerOutcome issued = IssuerRig::settle(issuer.issueCard(IssuerRig::entryPayload()));
    QVERIFY2(issued.resolved(), qPrintable(issued.result().error));
    QVERIFY(issued.result().card->uid() != old);
    QCOMPARE(issuer.failCount(), 0);
    QCOMPARE(m_rig->boxCount(), 0);
}

void TestCardIssuerRestart::deviceServiceKilledWhileACardIsPrepared()
{
    // The rig's lane, run by lane-sim as a process; the terminal's side is the rig's.
    m_rig->set("cartridge", "10");
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QStringLiteral(LANE_SIM_PATH), m_rig->arguments());
    QVERIFY(sim.waitForStarted());
    QVERIFY(m_rig->startTerminal());
    CardIssuer& issuer = m_rig->issuer();
    QTRY_COMPARE_WITH_TIMEOUT(issuer.state(), CardIssuer::Ready, 20000);

    const IssuerOutcome prepared = IssuerRig::settle(issuer.prepareCard());
    QVERIFY2(prepared.resolved(), qPrintable(prepared.result().error));
    QTRY_VERIFY_WITH_TIMEOUT(m_rig->dispenser().cardInRfid(), 20000);

    // Killed without a goodbye: the broker publishes the services' last wills. Started again, the dispenser has a
    // fresh cartridge and nothing at the reader position.
    ::kill(pid_t(sim.processId()), SIGKILL);
    QVERIFY(sim.waitForFinished());
    QTRY_COMPARE_WITH_TIMEOUT(issuer.state(), CardIssuer::Error, 20000);
    sim.start(QStringLiteral(LANE_SIM_PATH), m_rig->arguments());
    QVERIFY(sim.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(issuer.state(), CardIssuer::Ready, 20000);
    QCOMPARE(issuer.currCard(), Tag::Ptr());

    // The fresh simulator numbers its cards as the first did: the UIDs tell nothing here, the road taken does.
    LogCapture log;
    const IssuerOutcome issued = IssuerRig::settle(issuer.issueCard(IssuerRig::entryPayload()));
    QVERIFY2(issued.resolved(), qPrintable(issued.result().error));
    QVERIFY(log.texts(QStringLiteral("[CardIssuer] WARN: Card not present. Preparing.")).size() == 1);
    QCOMPARE(issuer.failCount(), 0);

    m_rig->stopTerminal();
    sim.terminate();
    QVERIFY(sim.waitForFinished());
}

QTEST_GUILESS_MAIN(TestCardIssuerRestart)
#include "tst_cardissuer_restart.moc"

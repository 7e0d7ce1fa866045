#include "IssuerBench.h"
#include "support/LogCapture.h"

#include <QProcess>
#include <QtTest>

#include <csignal>

using manager::CardIssuer;

// A card the issuer holds can leave the card path without any event reaching it: the device service restarts, a
// "/card/disposed" is lost, a technician takes the card out. Held on, every issue would take the "card present" road
// and fail, four failures would take the lane out of service with a full cartridge, and only a restart recovered.
class TestCardIssuerRestart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void cardTakenUnreportedIsDropped();
    void deviceServiceKilledWhileACardIsPrepared();

private:
    MqttBroker m_broker;
    IssuerBench m_bench;
};

void TestCardIssuerRestart::initTestCase()
{
    qRegisterMetaType<Tag::Ptr>("Tag::Ptr");
    qRegisterMetaType<Card::Ptr>("Card::Ptr");
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestCardIssuerRestart::cleanup()
{
    m_bench.stop();
}

void TestCardIssuerRestart::cardTakenUnreportedIsDropped()
{
    QVERIFY(m_bench.start(m_broker));
    CardIssuer& issuer = *m_bench.issuer;
    const IssuerOutcome prepared = IssuerBench::settle(issuer.prepareCard());
    QVERIFY(prepared.resolved());
    const QString old = prepared.result().card->uid();

    // A technician takes the prepared card out of the reader position; no event names it.
    LogCapture log;
    QVERIFY(m_bench.sim->lane().move(old, SimLane::Hand));
    QVERIFY(m_bench.waitSynced());
    QTRY_COMPARE(issuer.currCard(), Tag::Ptr());
    QCOMPARE(log.texts(QStringLiteral("[CardIssuer] WARN: No card")),
        QStringList { QStringLiteral("[CardIssuer] WARN: No card in the card path. Dropping current card : ") + old });
    QCOMPARE(issuer.state(), CardIssuer::Ready);

    const IssuerOutcome issued = IssuerBench::settle(issuer.issueCard(IssuerBench::entryPayload()));
    QVERIFY2(issued.resolved(), qPrintable(issued.result().error));
    QVERIFY(issued.result().card->uid() != old);
    QCOMPARE(issuer.failCount(), 0);
    QCOMPARE(m_bench.boxCount(), 0);
}

void TestCardIssuerRestart::deviceServiceKilledWhileACardIsPrepared()
{
    const CardDevicesSim::Options options = IssuerBench::options(0);
    const QStringList arguments { QStringLiteral("--port"), QString::number(m_broker.port()),
        QStringLiteral("--services"), QStringLiteral("cards"), QStringLiteral("--fast"), QStringLiteral("--cartridge"),
        QStringLiteral("10"), QStringLiteral("--rfid-base"), options.rfidBase, QStringLiteral("--dispenser-base"),
        options.dispenserBase, QStringLiteral("--control-base"), options.rfidBase + QStringLiteral("-control"),
        QStringLiteral("--client-id-prefix"), options.clientIdPrefix };
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QStringLiteral(LANE_SIM_PATH), arguments);
    QVERIFY(sim.waitForStarted());

    m_bench.mqtt = std::make_unique<manager::MqttClient>();
    manager::MqttClient& mqtt = *m_bench.mqtt;
    mqtt.setHostname(m_broker.host());
    mqtt.setPort(m_broker.port());
    mqtt.setRetryMillis(200);
    mqtt.setClientId(QStringLiteral("lane-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    m_bench.rfid = std::make_unique<manager::RFID>(mqtt, options.rfidBase);
    m_bench.rfid->setRequestTimeout(IssuerBench::RfidTimeoutMs);
    m_bench.dispenser = std::make_unique<manager::Dispenser>(mqtt, options.dispenserBase);
    m_bench.dispenser->setRequestTimeout(IssuerBench::DispenserTimeoutMs);
    m_bench.issuer = std::make_unique<CardIssuer>(m_bench.rfid.get(), m_bench.dispenser.get());
    m_bench.issuer->setTiming(IssuerBench::timing());
    CardIssuer& issuer = *m_bench.issuer;
    mqtt.connect();
    QTRY_COMPARE_WITH_TIMEOUT(issuer.state(), CardIssuer::Ready, 10000);

    const IssuerOutcome prepared = IssuerBench::settle(issuer.prepareCard());
    QVERIFY2(prepared.resolved(), qPrintable(prepared.result().error));
    QTRY_VERIFY(m_bench.dispenser->cardInRfid());

    // Killed without a goodbye: the broker publishes the services' last wills. Started again, the dispenser has a
    // fresh cartridge and nothing at the reader position.
    ::kill(pid_t(sim.processId()), SIGKILL);
    QVERIFY(sim.waitForFinished());
    QTRY_COMPARE_WITH_TIMEOUT(issuer.state(), CardIssuer::Error, 10000);
    sim.start(QStringLiteral(LANE_SIM_PATH), arguments);
    QVERIFY(sim.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(issuer.state(), CardIssuer::Ready, 10000);
    QCOMPARE(issuer.currCard(), Tag::Ptr());

    // The fresh simulator numbers its cards as the first did: the UIDs tell nothing here, the road taken does.
    LogCapture log;
    const IssuerOutcome issued = IssuerBench::settle(issuer.issueCard(IssuerBench::entryPayload()));
    QVERIFY2(issued.resolved(), qPrintable(issued.result().error));
    QVERIFY(log.texts(QStringLiteral("[CardIssuer] WARN: Card not present. Preparing.")).size() == 1);
    QCOMPARE(issuer.failCount(), 0);

    m_bench.stop();
    sim.terminate();
    QVERIFY(sim.waitForFinished());
}

QTEST_GUILESS_MAIN(TestCardIssuerRestart)
#include "tst_cardissuer_restart.moc"

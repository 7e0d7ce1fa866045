/*
 * Tests the card-sim executable as a child process: its help text, its refusals of bad options,
 * and a live run against the broker that `initTestCase` starts once for every test function.
 * `runTool` runs a program to completion and returns everything it printed, so the help and
 * refusal cases need only search that text. `runsAgainstABroker` starts the simulator, watches it
 * through a `SimTerminal` and the mosquitto clients, then terminates it and expects both services
 * to report themselves offline.
 */
#include "MqttBroker.h"
#include "SimTerminal.h"

#include <QProcess>
#include <QTest>

// card-sim as a person at a desk runs it: its help, its refusals of bad options, and a run against a broker watched
// and driven with the mosquitto command-line clients.
class TestCardSim : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void helpExplainsTheRun();
    void refusedOptions_data();
    void refusedOptions();
    void runsAgainstABroker();

private:
    QByteArray runTool(const QString& program, const QStringList& arguments, int* exitCode = nullptr);

    MqttBroker m_broker;
};

void TestCardSim::initTestCase()
{
    // On failure, the broker's own log becomes the message.
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

QByteArray TestCardSim::runTool(const QString& program, const QStringList& arguments, int* exitCode)
{
    QProcess process;
    process.start(program, arguments);
    // A tool that hangs is killed after ten seconds so it cannot stall the suite; the second wait
    // lets the kill finish.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Standard output comes first, then standard error, so a search finds text printed on either
    // stream, though their interleaving is lost.
    return process.readAllStandardOutput() + process.readAllStandardError();
}

void TestCardSim::helpExplainsTheRun()
{
    int exitCode = -1;
    const QByteArray help = runTool(CARD_SIM_PATH, { "--help" }, &exitCode);
    QCOMPARE(exitCode, 0);
    // Each text is checked on its own so that a failure names the one missing.
    for (const char* text : { "--host", "--port", "--model", "ELR19093", "ELG0909", "--cartridge", "--fast",
             "--move-ms", "orvo/rfid", "orvo/dispenser", "mosquitto_sub", "sim/cards/cmd", "sim/cards/state" })
        QVERIFY2(help.contains(text), text);
}

void TestCardSim::refusedOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("model") << QStringList { "--model", "X1" } << QByteArray("--model must be ELR19093 or ELG0909");
    QTest::newRow("cartridge") << QStringList { "--cartridge", "-1" }
                               << QByteArray("--cartridge needs a whole number from 0");
    QTest::newRow("capacity") << QStringList { "--capacity", "0" }
                              << QByteArray("--capacity needs a whole number from 1");
    QTest::newRow("port") << QStringList { "--port", "70000" } << QByteArray("--port must be at most 65535");
    QTest::newRow("timing") << QStringList { "--move-ms", "fast" }
                            << QByteArray("--move-ms needs a whole number from 0");
    QTest::newRow("driver") << QStringList { "--driver", "maybe" }
                            << QByteArray("--driver must be never, instantly or after");
}

void TestCardSim::refusedOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);

    int exitCode = -1;
    const QByteArray output = runTool(CARD_SIM_PATH, arguments, &exitCode);
    // Every refusal must end with exit code 2, distinct from the 0 of a help run.
    QCOMPARE(exitCode, 2);
    QVERIFY2(output.contains(message), output.constData());
}

void TestCardSim::runsAgainstABroker()
{
    const QString port = QString::number(m_broker.port());
    QProcess sim;
    // The simulator's errors go to the test's own output; its standard output is never read.
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(CARD_SIM_PATH,
        { "--port", port, "--fast", "--cartridge", "3", "--rfid-base", "desk/rfid", "--dispenser-base",
            "desk/dispenser", "--control-base", "desk/control", "--client-id-prefix", "desk" });
    QVERIFY(sim.waitForStarted());

    SimTerminal terminal(m_broker, { "desk/rfid", "desk/dispenser" }, "desk-terminal");
    // `contains` compares nested objects member by member, so `{state: 1}` matches whatever else
    // the device object holds.
    QVERIFY(terminal.waitForDocument("desk/rfid/status", { { "device", QJsonObject { { "state", 1 } } } }));
    QVERIFY(
        terminal.waitForDocument("desk/dispenser/status", { { "device", QJsonObject { { "cartridge", "low" } } } }));

    // A person watching with mosquitto_sub finds every retained document.
    int exitCode = -1;
    QByteArray seen;
    // With -C 5 the watch ends after five messages and with -W 2 it gives up after two seconds; it
    // is retried for up to ten seconds until one run sees all five retained documents.
    QVERIFY(waitUntil(
        [&] {
            seen = runTool("mosquitto_sub",
                { "-h", "127.0.0.1", "-p", port, "-v", "-t", "desk/+/info", "-t", "desk/+/status", "-t",
                    "desk/control/state", "-C", "5", "-W", "2" },
                &exitCode);
            return exitCode == 0;
        },
        10000));
    // The -v output prints the topic then a space, so the trailing space keeps each topic from
    // matching a longer one.
    for (const char* topic : { "desk/rfid/info ", "desk/rfid/status ", "desk/dispenser/info ", "desk/dispenser/status ",
             "desk/control/state " })
        QVERIFY2(seen.contains(topic), seen.constData());

    // The terminal's request is answered; mosquitto_pub acts as the technician.
    QCOMPARE(terminal.call("desk/dispenser", "/issue").answer(), QJsonObject({ { "completed", true } }));
    runTool("mosquitto_pub",
        { "-h", "127.0.0.1", "-p", port, "-t", "desk/control/cmd", "-m", R"({"cmd":"door","value":true})" }, &exitCode);
    QCOMPARE(exitCode, 0);
    // After the issued card, opening the door through the control channel must show both flags in
    // one status document.
    QVERIFY(terminal.waitForDocument("desk/dispenser/status",
        { { "device", QJsonObject { { "isCartridgeDoorOpen", true }, { "cardInRfid", true } } } }));

    // Stopped, it leaves both services offline.
    sim.terminate();
    // `terminate` sends SIGTERM, and a normal exit with code 0 shows the tool ends cleanly on it.
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    // The offline status is published as the simulator stops, so the terminal still sees it.
    QVERIFY(terminal.waitForDocument("desk/rfid/status", { { "service", false } }));
    QVERIFY(terminal.waitForDocument("desk/dispenser/status", { { "service", false } }));
}

QTEST_GUILESS_MAIN(TestCardSim)
#include "tst_cardsim.moc"

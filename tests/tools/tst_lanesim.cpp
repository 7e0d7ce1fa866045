#include "support/MqttBroker.h"
#include "support/SimTerminal.h"
#include "support/WaitUntil.h"
#include "tools/SimRegistry.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QModbusDataUnit>
#include <QModbusReply>
#include <QModbusTcpClient>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <array>
#include <csignal>

// lane-sim as a person at a desk runs it: its help, its refusals of bad options, a run against a broker watched
// and driven with the mosquitto command-line clients, a run without a broker, and its end on a signal.
// How long a desk simulator just started may take to reach its broker: under the sanitizers on a loaded machine it
// is slow to start, and nothing is asserted about its speed.
constexpr int ChildStartMs = 30000;

class TestLaneSim : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void helpExplainsTheRun();
    void helpListsEveryPeer();
    void helpExamplesWorkAsPrinted();
    void refusedOptions_data();
    void refusedOptions();
    void runsAgainstABroker();
    void runsTheSystemServicesAskedFor();
    void runsTheBarrierController();
    void runsTheCameras();
    void processesShareAPrefix();
    void processesShareAControlBase();
    void saysWhichBrokerItCannotReach();

private:
    QByteArray runTool(const QString& program, const QStringList& arguments, int* exitCode = nullptr);

    MqttBroker m_broker;
};

void TestLaneSim::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

QByteArray TestLaneSim::runTool(const QString& program, const QStringList& arguments, int* exitCode)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput() + process.readAllStandardError();
}

void TestLaneSim::helpExplainsTheRun()
{
    int exitCode = -1;
    const QByteArray help = runTool(LANE_SIM_PATH, { "--help" }, &exitCode);
    QCOMPARE(exitCode, 0);
    for (const char* text :
        { "--host", "--port", "--model", "ELR19093", "ELG0909", "--cartridge", "--fast", "--move-ms", "orvo/rfid",
            "orvo/dispenser", "mosquitto_sub", "sim/lane/cmd", "sim/lane/state", "--services", "--network-base",
            "--inspector-base", "--update-base", "--gps-base", "--update-version", "--update-step-ms",
            "--gps-interval-ms", "orvo/network", "orvo/inspector", "orvo/update", "orvo/gps", "installFailsNext" })
        QVERIFY2(help.contains(text), text);
}

void TestLaneSim::helpListsEveryPeer()
{
    int exitCode = -1;
    const QString help = QString::fromUtf8(runTool(LANE_SIM_PATH, { "--help" }, &exitCode));
    QCOMPARE(exitCode, 0);
    const SimRegistry& registry = SimRegistry::builtin();
    for (const SimPeerType& type : registry.types()) {
        QVERIFY2(help.contains(type.name() + ": "), qPrintable(type.name()));
        for (const QCommandLineOption& option : type.options())
            QVERIFY2(help.contains("--" + option.names().first() + " <" + option.valueName() + ">"),
                qPrintable(option.names().first()));
    }
    // Every command with its usage line and examples, a peer's or every endpoint's.
    for (const SimCommand& command : registry.commands()) {
        const QString usage = command.name + (command.usage.isEmpty() ? QString() : " " + command.usage) + "\n";
        // A peer's commands under it, every endpoint's at the end.
        QVERIFY2(help.contains("\n    " + usage) || help.contains("\n  " + usage), qPrintable(command.name));
        for (const SimCommand::Example& example : command.examples)
            QVERIFY2(help.contains("mosquitto_pub -h 127.0.0.1 -p 1883 -t sim/lane/cmd -m '" + example.json + "'"),
                qPrintable(example.json));
    }
    for (const char* endpoint : { "rfid (/enable", "dispenser (/accept", "network (/ethernet/state/get", "update (",
             "inspector (", "gps (", "barrier (read, write)", "alpr1 (/basicdeviceinfo", "ccr1 (" })
        QVERIFY2(help.contains(endpoint), endpoint);
}

void TestLaneSim::helpExamplesWorkAsPrinted()
{
    // The help for the broker of a desk run, on a port of its own, as the run prints the line to ask for it.
    const QString port = QString::number(m_broker.port());
    int exitCode = -1;
    const QString help = QString::fromUtf8(runTool(LANE_SIM_PATH, { "--port", port, "--help" }, &exitCode));
    QCOMPARE(exitCode, 0);
    // Each line to paste: a watch to its end, a command up to the closing quote of its message (the note after it
    // left out).
    QStringList commands;
    const QRegularExpression command(QStringLiteral(R"((mosquitto_pub .* -m '[^']*'|mosquitto_sub .*))"));
    for (const QString& line : help.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = command.match(line);
        if (match.hasMatch())
            commands.append(match.captured(1).trimmed());
    }
    for (const SimCommand& known : SimRegistry::builtin().commands()) {
        for (const SimCommand::Example& example : known.examples)
            QVERIFY2(!example.json.contains(QLatin1Char('\'')), qPrintable(example.json));
    }
    QVERIFY(!commands.isEmpty());

    // The desk lane's simulator on that broker, every peer.
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(LANE_SIM_PATH, { "--port", port, "--fast", "--barrier-port", "0", "--client-id-prefix", "desk5" });
    QVERIFY(sim.waitForStarted());
    SimTerminal watcher(m_broker, { "sim/lane" }, "desk5-watcher");
    QVERIFY(watcher.waitFor("sim/lane/state", 1, ChildStartMs));

    // Pasted into a shell, in the help's order: each reaches the desk lane's broker and simulator.
    for (QString line : commands) {
        QVERIFY2(line.contains(" -h 127.0.0.1 -p " + port + " "), qPrintable(line));
        const bool watch = line.startsWith(QLatin1String("mosquitto_sub"));
        if (watch)
            line += QStringLiteral(" -C 1 -W 10"); // the first retained document is enough
        watcher.clear();
        QProcess shell;
        shell.start(QStringLiteral("sh"), { QStringLiteral("-c"), line });
        QVERIFY(shell.waitForFinished(20000));
        QVERIFY2(shell.exitCode() == 0, qPrintable(line + "\n" + shell.readAllStandardError()));
        if (watch)
            continue;
        QVERIFY2(watcher.waitFor("sim/lane/result"), qPrintable(line));
        // Understood as the command it shows; carried out, or refused only for what the lane is doing now (a boom
        // at rest does not step, a driver without a card inserts none), never for its form.
        const QJsonObject result = watcher.documents("sim/lane/result").first();
        const QString answer = QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Compact));
        const QJsonDocument message = QJsonDocument::fromJson(line.section(QLatin1Char('\''), 1, 1).toUtf8());
        QJsonValue names = message.object().value("cmd");
        if (message.isArray()) {
            QJsonArray batch;
            for (const QJsonValue& item : message.array())
                batch.append(item.toObject().value("cmd"));
            names = batch;
        }
        QVERIFY2(!names.isUndefined() && result.value("cmd") == names, qPrintable(line + "\n" + answer));
        const QString error = result.value("error").toString();
        for (const char* form : { "Unknown", "must be", "JSON object", "needs" })
            QVERIFY2(!error.contains(QLatin1String(form)), qPrintable(line + "\n" + answer));
    }

    sim.terminate();
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 0);
}

void TestLaneSim::refusedOptions_data()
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
    QTest::newRow("unknown service") << QStringList { "--services", "cards,wifi" }
                                     << QByteArray("--services takes cards, network, inspector, update, gps, barrier, "
                                                   "cameras, card-bo, esb or weighing, not wifi");
    QTest::newRow("no service") << QStringList { "--services", "," }
                                << QByteArray("--services needs at least one of cards, network, inspector, update, "
                                              "gps, barrier, cameras, card-bo, esb and weighing");
    QTest::newRow("update step") << QStringList { "--update-step-ms", "-5" }
                                 << QByteArray("--update-step-ms needs a whole number from 0");
    QTest::newRow("gps interval") << QStringList { "--gps-interval-ms", "often" }
                                  << QByteArray("--gps-interval-ms needs a whole number from 0");
    QTest::newRow("barrier port") << QStringList { "--barrier-port", "70000" }
                                  << QByteArray("--barrier-port must be at most 65535");
    QTest::newRow("barrier step") << QStringList { "--barrier-step-ms", "slow" }
                                  << QByteArray("--barrier-step-ms needs a whole number from 0");
}

void TestLaneSim::refusedOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);

    int exitCode = -1;
    const QByteArray output = runTool(LANE_SIM_PATH, arguments, &exitCode);
    QCOMPARE(exitCode, 2);
    QVERIFY2(output.contains(message), output.constData());
}

void TestLaneSim::runsAgainstABroker()
{
    const QString port = QString::number(m_broker.port());
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(LANE_SIM_PATH,
        { "--port", port, "--fast", "--cartridge", "3", "--rfid-base", "desk/rfid", "--dispenser-base",
            "desk/dispenser", "--control-base", "desk/control", "--client-id-prefix", "desk" });
    QVERIFY(sim.waitForStarted());

    SimTerminal terminal(m_broker, { "desk/rfid", "desk/dispenser" }, "desk-terminal");
    QVERIFY(
        terminal.waitForDocument("desk/rfid/status", { { "device", QJsonObject { { "state", 1 } } } }, ChildStartMs));
    QVERIFY(
        terminal.waitForDocument("desk/dispenser/status", { { "device", QJsonObject { { "cartridge", "low" } } } }));

    // A person watching with mosquitto_sub finds every retained document.
    int exitCode = -1;
    QByteArray seen;
    QVERIFY(waitUntil(
        [&] {
            seen = runTool("mosquitto_sub",
                { "-h", "127.0.0.1", "-p", port, "-v", "-t", "desk/+/info", "-t", "desk/+/status", "-t",
                    "desk/control/state", "-C", "5", "-W", "2" },
                &exitCode);
            return exitCode == 0;
        },
        10000));
    for (const char* topic : { "desk/rfid/info ", "desk/rfid/status ", "desk/dispenser/info ", "desk/dispenser/status ",
             "desk/control/state " })
        QVERIFY2(seen.contains(topic), seen.constData());

    // The terminal's request is answered; mosquitto_pub acts as the technician.
    QCOMPARE(terminal.call("desk/dispenser", "/issue").answer(), QJsonObject({ { "completed", true } }));
    runTool("mosquitto_pub",
        { "-h", "127.0.0.1", "-p", port, "-t", "desk/control/cmd", "-m", R"({"cmd":"door","value":true})" }, &exitCode);
    QCOMPARE(exitCode, 0);
    QVERIFY(terminal.waitForDocument("desk/dispenser/status",
        { { "device", QJsonObject { { "isCartridgeDoorOpen", true }, { "cardInRfid", true } } } }));

    // Stopped, it leaves both services offline.
    sim.terminate();
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    QVERIFY(terminal.waitForDocument("desk/rfid/status", { { "service", false } }));
    QVERIFY(terminal.waitForDocument("desk/dispenser/status", { { "service", false } }));
}

void TestLaneSim::runsTheSystemServicesAskedFor()
{
    const QString port = QString::number(m_broker.port());
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(LANE_SIM_PATH,
        { "--port", port, "--fast", "--services", "network,update,inspector", "--network-base", "desk2/network",
            "--update-base", "desk2/update", "--inspector-base", "desk2/inspector", "--rfid-base", "desk2/rfid",
            "--gps-base", "desk2/gps", "--update-version", "3.1.4", "--update-step-ms", "1", "--control-base",
            "desk2/control", "--client-id-prefix", "desk2" });
    QVERIFY(sim.waitForStarted());

    SimTerminal terminal(m_broker, { "desk2/network", "desk2/update", "desk2/inspector" }, "desk2-terminal");
    QVERIFY(terminal.waitReady(10000));
    QVERIFY(terminal.waitFor("desk2/network/ethernet/config"));
    QCOMPARE(terminal.documents("desk2/update/status").last().value("version"), QJsonValue("3.1.4"));

    // The update service downloads as the terminal asks; the control channel, driven with mosquitto_pub, makes the
    // installation fail.
    int exitCode = -1;
    runTool("mosquitto_pub",
        { "-h", "127.0.0.1", "-p", port, "-t", "desk2/control/cmd", "-m", R"({"cmd":"installFailsNext","code":102})" },
        &exitCode);
    QCOMPARE(exitCode, 0);
    QVERIFY(terminal.send("desk2/update/trigger", R"({"v":"3.2.0","uri":"file:/tmp/x","md5":""})"));
    QVERIFY(terminal.waitForDocument("desk2/update/status", { { "state", "Ready to install" } }));
    QVERIFY(waitUntil([&] {
        const QByteArray state = runTool(
            "mosquitto_sub", { "-h", "127.0.0.1", "-p", port, "-t", "desk2/control/state", "-C", "1", "-W", "2" });
        return state.contains("\"pending\":\"3.2.0\"");
    }));
    QVERIFY(terminal.send("desk2/update/install", QByteArray()));
    QVERIFY(terminal.waitForDocument("desk2/update/progress", { { "progress", 102 } }));

    // Only the services asked for run: no card device and no GPS.
    SimTerminal others(m_broker, { "desk2/rfid", "desk2/gps", "desk2/inspector" }, "desk2-others");
    QVERIFY(others.waitFor("desk2/inspector/status"));
    for (const SimTerminal::Message& message : others.messages())
        QVERIFY2(message.topic.startsWith("desk2/inspector/"), qPrintable(message.topic));

    // Killed, it leaves every service offline through the broker's last wills.
    sim.kill();
    QVERIFY(sim.waitForFinished(5000));
    for (const char* base : { "desk2/network", "desk2/update", "desk2/inspector" })
        QVERIFY2(terminal.waitForDocument(QString(base) + "/status", { { "service", false } }), base);
}

void TestLaneSim::runsTheBarrierController()
{
    QTcpServer probe;
    QVERIFY2(probe.listen(QHostAddress::LocalHost), qPrintable(probe.errorString()));
    const quint16 barrierPort = probe.serverPort();
    probe.close();
    const QString port = QString::number(m_broker.port());
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(LANE_SIM_PATH,
        { "--port", port, "--fast", "--services", "barrier", "--barrier-port", QString::number(barrierPort),
            "--control-base", "desk3/control", "--client-id-prefix", "desk3" });
    QVERIFY(sim.waitForStarted());

    // A Modbus client reads the status block as the terminal does, and writes the command register.
    QModbusTcpClient client;
    client.setConnectionParameter(QModbusDevice::NetworkAddressParameter, "127.0.0.1");
    client.setConnectionParameter(QModbusDevice::NetworkPortParameter, barrierPort);
    client.setTimeout(1000);
    QVERIFY(waitUntil(
        [&] {
            if (client.state() == QModbusDevice::UnconnectedState)
                client.connectDevice();
            return client.state() == QModbusDevice::ConnectedState;
        },
        10000));
    const auto statusWord = [&client]() -> qint64 {
        QModbusReply* reply = client.sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 1, 6), 1);
        if (!reply || !waitUntil([reply] { return reply->isFinished(); }))
            return -1;
        reply->deleteLater();
        const QModbusDataUnit unit = reply->result();
        if (reply->error() != QModbusDevice::NoError || unit.valueCount() != 6)
            return -1;
        return qint64(unit.value(0)) << 16 | unit.value(1);
    };
    // Closed and ready.
    QCOMPARE(statusWord(), qint64(0x00100001));

    // mosquitto_pub acts as the technician: priority, then the boom opened by a command and stepped on.
    int exitCode = -1;
    runTool("mosquitto_pub",
        { "-h", "127.0.0.1", "-p", port, "-t", "desk3/control/cmd", "-m", R"({"cmd":"barrier","mode":"priority"})" },
        &exitCode);
    QCOMPARE(exitCode, 0);
    QVERIFY(waitUntil([&] { return statusWord() == 0x00102001; }));
    QModbusReply* write
        = client.sendWriteRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, QVector<quint16> { 1 }), 1);
    QVERIFY(write);
    QVERIFY(waitUntil([write] { return write->isFinished(); }));
    QCOMPARE(write->error(), QModbusDevice::NoError);
    write->deleteLater();
    QCOMPARE(statusWord(), qint64(0x2D402001));
    runTool("mosquitto_pub",
        { "-h", "127.0.0.1", "-p", port, "-t", "desk3/control/cmd", "-m", R"({"cmd":"boomStep"})" }, &exitCode);
    QVERIFY(waitUntil([&] { return statusWord() == 0x5A802001; }));

    client.disconnectDevice();
    sim.terminate();
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 0);
}

void TestLaneSim::runsTheCameras()
{
    // The cameras' port, fixed so that the terminal's configuration can name it.
    QTcpServer probe;
    QVERIFY2(probe.listen(QHostAddress("127.0.0.2")), qPrintable(probe.errorString()));
    const QString cameraPort = QString::number(probe.serverPort());
    probe.close();

    const QString port = QString::number(m_broker.port());
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(LANE_SIM_PATH,
        { "--port", port, "--fast", "--services", "cameras", "--cameras", "alpr1,ccr1", "--camera-port", cameraPort,
            "--control-base", "desk4/control", "--client-id-prefix", "desk4" });
    QVERIFY(sim.waitForStarted());

    // Each camera answers on its own address.
    for (const char* address : { "127.0.0.2", "127.0.0.4" }) {
        QVERIFY(waitUntil(
            [&] {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress(address), quint16(cameraPort.toInt()));
                return socket.waitForConnected(200);
            },
            10000));
    }

    // The cameras listen before the control channel is up: the person waits for its state, as a command published
    // before it subscribes is lost.
    QVERIFY(waitUntil(
        [&] {
            return runTool(
                "mosquitto_sub", { "-h", "127.0.0.1", "-p", port, "-t", "desk4/control/state", "-C", "1", "-W", "2" })
                .contains("\"cameras\"");
        },
        10000));

    // The person sets the next plate and a fault with mosquitto_pub, and sees them in the state.
    int exitCode = -1;
    runTool("mosquitto_pub",
        { "-h", "127.0.0.1", "-p", port, "-t", "desk4/control/cmd", "-m",
            R"([{"cmd":"camera","name":"alpr1","plate":"IKA1234"},{"cmd":"camera","name":"ccr1","mode":"noPush"}])" },
        &exitCode);
    QCOMPARE(exitCode, 0);
    QVERIFY(waitUntil(
        [&] {
            const QByteArray state = runTool(
                "mosquitto_sub", { "-h", "127.0.0.1", "-p", port, "-t", "desk4/control/state", "-C", "1", "-W", "2" });
            return state.contains("\"plate\":\"IKA1234\"") && state.contains("\"mode\":\"noPush\"")
                && state.contains("\"url\":\"http://127.0.0.4:" + cameraPort.toUtf8() + "\"");
        },
        10000));

    sim.terminate();
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 0);
}

void TestLaneSim::processesShareAPrefix()
{
    // The help names the control channel's client id.
    const QByteArray help = runTool(LANE_SIM_PATH, { "--help" });
    QVERIFY2(help.contains("\"<prefix>-control-<process id>\""), help.constData());

    // Two simulators at one desk with one prefix, each running services of its own, and each driven on its own
    // control channel.
    const QString port = QString::number(m_broker.port());
    const int logStart = m_broker.log().size();
    const QStringList services { "network", "inspector" };
    std::array<QProcess, 2> sims;
    SimTerminal watcher(m_broker, { "desk3" }, "desk3-watcher");
    for (int i = 0; i < 2; ++i) {
        const QString base = QStringLiteral("desk3/%1").arg(i);
        sims[i].setProcessChannelMode(QProcess::ForwardedErrorChannel);
        sims[i].start(LANE_SIM_PATH,
            { "--port", port, "--fast", "--services", services[i], "--" + services[i] + "-base",
                base + "/" + services[i], "--control-base", base + "/control", "--client-id-prefix", "desk3" });
        QVERIFY(sims[i].waitForStarted());
        QVERIFY(watcher.waitFor(base + "/control/state", 1, ChildStartMs));
    }
    // Each carries out a command; the broker took each control connection once, as its own client.
    for (int i = 0; i < 2; ++i) {
        const QString base = QStringLiteral("desk3/%1").arg(i);
        const QByteArray command
            = QStringLiteral(R"({"cmd":"online","service":"%1","value":false})").arg(services[i]).toUtf8();
        QVERIFY(watcher.publish(base + "/control/cmd", command));
        QVERIFY(watcher.waitForDocument(base + "/control/result", { { "ok", true } }));
        QVERIFY(watcher.waitForDocument(base + "/" + services[i] + "/status", { { "service", false } }));
    }
    const QByteArray log = m_broker.log().mid(logStart);
    QVERIFY2(!log.contains("already connected, closing old connection"), log.constData());
    for (const QProcess& sim : sims) {
        const QByteArray id = " as desk3-control-" + QByteArray::number(sim.processId()) + " ";
        QVERIFY2(log.count(id) == 1, log.constData());
    }

    for (QProcess& sim : sims) {
        sim.terminate();
        QVERIFY(sim.waitForFinished(5000));
        QCOMPARE(sim.exitCode(), 0);
    }
}

void TestLaneSim::processesShareAControlBase()
{
    // Two simulators at one desk on one control channel, as two started without --control-base are.
    const QString port = QString::number(m_broker.port());
    const QString control = QStringLiteral("desk5/control");
    const QStringList services { "network", "inspector" };
    std::array<QProcess, 2> sims;
    std::array<QString, 2> presence;
    SimTerminal watcher(m_broker, { control }, "desk5-watcher");
    for (int i = 0; i < 2; ++i) {
        sims[i].setProcessChannelMode(QProcess::ForwardedErrorChannel);
        sims[i].start(LANE_SIM_PATH,
            { "--port", port, "--fast", "--services", services[i], "--" + services[i] + "-base", "desk5/" + services[i],
                "--control-base", control, "--client-id-prefix", "desk5" });
        QVERIFY(sims[i].waitForStarted());
        presence[i] = control + "/peers/desk5-control-" + QString::number(sims[i].processId());
        // Said once its subscriptions are in force: by then it has what the one before said.
        QVERIFY(watcher.waitFor(presence[i], 1, ChildStartMs));
    }

    // Each command is answered once; a fence through each simulator (a command that it alone runs) shows that
    // nothing more comes.
    const QString results = control + "/result";
    const auto left = [&](const QString& topic) {
        const QList<QByteArray> said = watcher.payloads(topic);
        return !said.isEmpty() && said.last().isEmpty();
    };
    const QJsonObject fenced { { "cmd", "clearFaults" }, { "ok", true } };
    const auto answers = [&](const QByteArray& command, int running) {
        watcher.clear();
        if (!watcher.publish(control + "/cmd", command))
            return QList<QJsonObject>();
        for (int i = 0; i < running; ++i)
            watcher.publish(
                control + "/cmd", QStringLiteral(R"({"cmd":"clearFaults","service":"%1"})").arg(services[i]).toUtf8());
        if (!waitUntil([&] { return watcher.documents(results).count(fenced) == running; }, ChildStartMs))
            return QList<QJsonObject>();
        QList<QJsonObject> answered = watcher.documents(results);
        answered.removeAll(fenced);
        return answered;
    };
    QCOMPARE(answers(R"({"cmd":"online","service":"inspector","value":false})", 2),
        QList<QJsonObject>({ { { "cmd", "online" }, { "ok", true } } }));
    QCOMPARE(answers(R"({"cmd":"online","service":"network","value":false})", 2),
        QList<QJsonObject>({ { { "cmd", "online" }, { "ok", true } } }));

    // Killed, the inspector's simulator leaves the channel all the same: its command is refused, not left unanswered.
    ::kill(pid_t(sims[1].processId()), SIGKILL);
    QVERIFY(sims[1].waitForFinished(5000));
    QVERIFY(waitUntil([&] { return left(presence[1]); }, ChildStartMs));
    QCOMPARE(answers(R"({"cmd":"online","service":"inspector","value":true})", 1),
        QList<QJsonObject>({ { { "cmd", "online" }, { "ok", false }, { "error", "Unknown service: inspector" } } }));

    // Ended, the other says goodbye.
    sims[0].terminate();
    QVERIFY(sims[0].waitForFinished(5000));
    QCOMPARE(sims[0].exitCode(), 0);
    QVERIFY(waitUntil([&] { return left(presence[0]); }, ChildStartMs));
}

void TestLaneSim::saysWhichBrokerItCannotReach()
{
    // A port where nothing listens.
    QTcpServer server;
    QVERIFY2(server.listen(QHostAddress::LocalHost), qPrintable(server.errorString()));
    const quint16 port = server.serverPort();
    server.close();

    QProcess sim;
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(LANE_SIM_PATH, { "--port", QString::number(port), "--fast" });
    QVERIFY(sim.waitForStarted());
    QByteArray output;
    const QByteArray line = "[Sim control] Cannot reach the broker at 127.0.0.1:" + QByteArray::number(port) + "\n";
    QVERIFY(waitUntil(
        [&] {
            output += sim.readAll();
            return output.contains(line);
        },
        ChildStartMs));
    QElapsedTimer running;
    running.start();
    QTest::qWait(2000);
    output += sim.readAll();
    const int seconds = int(running.elapsed() / 1000) + 1;

    // One line for each attempt, not one for every connection of every service; nothing of the broker client.
    const int lines = output.count(line);
    QVERIFY2(lines >= 1 && lines <= 2 * seconds + 1, output.constData());
    QVERIFY2(!output.contains("[MqttClient]"), output.constData());
    QVERIFY2(output.count('\n') <= 20 + lines, output.constData());

    // Ended by an interrupt as by a termination.
    ::kill(pid_t(sim.processId()), SIGINT);
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestLaneSim)
#include "tst_lanesim.moc"

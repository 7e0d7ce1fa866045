#include "MqttBroker.h"
#include "SimControl.h"
#include "SimTerminal.h"

#include <QJsonArray>
#include <QTest>

class TestSimControl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void commandsChangeTheLane_data();
    void commandsChangeTheLane();
    void refusedCommands_data();
    void refusedCommands();
    void commandsAndResultsThroughTheBroker();
    void faultCommandsReachTheServices();
    void snapshotIsRetainedAndFollowsChanges();

private:
    QString execute(const QJsonObject& command) { return m_control->execute(command); }

    MqttBroker m_broker;
    SimBench m_bench;
    std::unique_ptr<SimControl> m_control;
    std::unique_ptr<SimTerminal> m_watcher;
    QString m_base;
};

void TestSimControl::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestSimControl::init()
{
    CardDevicesSim::Options options = SimBench::options();
    options.cartridge = 2;
    options.hand = 1;
    m_base = options.rfidBase.section('/', 0, -2) + "/control";
    // Commands act on the simulation directly; only the cases about topics need the broker.
    const QByteArray function = QTest::currentTestFunction();
    if (function == "commandsChangeTheLane" || function == "refusedCommands") {
        m_bench.sim = std::make_unique<CardDevicesSim>(options);
        m_control = std::make_unique<SimControl>(*m_bench.sim, m_base);
        return;
    }
    QVERIFY(m_bench.start(m_broker, options));
    m_control = std::make_unique<SimControl>(*m_bench.sim, m_base, options.clientIdPrefix + "-control");
    m_control->start(m_broker.host(), m_broker.port());
    QVERIFY(waitUntil([this] { return m_control->isReady(); }));
    m_watcher = std::make_unique<SimTerminal>(m_broker, QStringList { m_base }, options.clientIdPrefix + "-watcher");
    QVERIFY(m_watcher->waitFor(m_base + "/state"));
}

void TestSimControl::cleanup()
{
    m_watcher.reset();
    m_control.reset();
    m_bench.reset();
}

void TestSimControl::commandsChangeTheLane_data()
{
    QTest::addColumn<QJsonObject>("command");
    QTest::addColumn<QJsonObject>("expected"); // members of the snapshot afterwards

    const QJsonObject blank { { "uid", "04AA0000000001" } };
    QTest::newRow("jam") << QJsonObject { { "cmd", "jam" }, { "value", true } }
                         << QJsonObject { { "dispenser", QJsonObject { { "jammed", true } } } };
    QTest::newRow("active") << QJsonObject { { "cmd", "active" }, { "value", false } }
                            << QJsonObject { { "dispenser", QJsonObject { { "active", false } } } };
    QTest::newRow("door") << QJsonObject { { "cmd", "door" }, { "value", true } }
                          << QJsonObject { { "dispenser", QJsonObject { { "doorOpen", true } } } };
    QTest::newRow("box full") << QJsonObject { { "cmd", "boxFull" }, { "value", true } }
                              << QJsonObject { { "dispenser", QJsonObject { { "boxFull", true } } } };
    QTest::newRow("reader offline") << QJsonObject { { "cmd", "online" }, { "service", "rfid" }, { "value", false } }
                                    << QJsonObject { { "rfid", QJsonObject { { "online", false } } } };
    QTest::newRow("empty cartridge") << QJsonObject { { "cmd", "cartridge" }, { "count", 0 } }
                                     << QJsonObject { { "cartridge", QJsonArray() },
                                            { "dispenser", QJsonObject { { "cartridge", "empty" } } } };
    QTest::newRow("cartridge text") << QJsonObject { { "cmd", "cartridgeText" }, { "text", "Empty" } }
                                    << QJsonObject { { "dispenser", QJsonObject { { "cartridge", "Empty" } } } };
    QTest::newRow("reader updating") << QJsonObject { { "cmd", "readerState" }, { "state", "updating" } }
                                     << QJsonObject { { "rfid", QJsonObject { { "state", "Updating" } } } };
    QTest::newRow("reader error") << QJsonObject {
        { "cmd", "readerState" }, { "state", "Error" }, { "error", "Antenna" }
    } << QJsonObject { { "rfid", QJsonObject { { "state", "Error" }, { "error", "Antenna" } } } };
    QTest::newRow("found before reply") << QJsonObject { { "cmd", "foundBeforeReply" }, { "value", true } }
                                        << QJsonObject { { "rfid", QJsonObject { { "foundBeforeReply", true } } } };
    QTest::newRow("driver") << QJsonObject { { "cmd", "driver" }, { "policy", "after" }, { "ms", 250 } }
                            << QJsonObject { { "driver", QJsonObject { { "policy", "after" }, { "ms", 250 } } } };
    QTest::newRow("timing") << QJsonObject { { "cmd", "timing" }, { "moveMs", 5 } }
                            << QJsonObject { { "timing", QJsonObject { { "moveMs", 5 }, { "findDelayMs", 20 } } } };
    QTest::newRow("card at the reader") << QJsonObject { { "cmd", "addCard" }, { "card", blank },
        { "place", "reader" } } << QJsonObject { { "reader", "04AA0000000001" } };
}

void TestSimControl::commandsChangeTheLane()
{
    QFETCH(QJsonObject, command);
    QFETCH(QJsonObject, expected);

    QCOMPARE(execute(command), QString());
    QVERIFY2(SimTerminal::contains(m_bench.sim->snapshot(), expected),
        QJsonDocument(m_bench.sim->snapshot()).toJson().constData());
    QVERIFY(m_bench.sim->lane().invariantViolations().isEmpty());
}

void TestSimControl::refusedCommands_data()
{
    QTest::addColumn<QJsonObject>("command");
    QTest::addColumn<QString>("error");

    QTest::newRow("no command") << QJsonObject() << "Unknown command: ";
    QTest::newRow("unknown command") << QJsonObject { { "cmd", "explode" } } << "Unknown command: explode";
    QTest::newRow("flag as text") << QJsonObject { { "cmd", "jam" }, { "value", "yes" } }
                                  << "\"value\" must be true or false";
    QTest::newRow("negative count") << QJsonObject { { "cmd", "cartridge" }, { "count", -1 } }
                                    << "\"count\" must be a whole number from 0";
    QTest::newRow("missing count") << QJsonObject { { "cmd", "cartridge" } }
                                   << "\"count\" must be a whole number from 0";
    QTest::newRow("unknown service") << QJsonObject { { "cmd", "online" }, { "service", "gps" }, { "value", false } }
                                     << "Unknown service: gps";
    QTest::newRow("unknown method") << QJsonObject { { "cmd", "failNext" }, { "service", "rfid" },
        { "method", "/open" }, { "text", "x" } }
                                    << "Unknown method: /open";
    QTest::newRow("jam a non-movement") << QJsonObject { { "cmd", "jamNext" }, { "method", "/collect" } }
                                        << "Not a card movement: /collect";
    QTest::newRow("unknown order") << QJsonObject { { "cmd", "statusOrder" }, { "method", "/issue" },
        { "order", "soon" } } << "Unknown status order: soon";
    QTest::newRow("unknown policy") << QJsonObject { { "cmd", "driver" }, { "policy", "sometimes" } }
                                    << "Unknown driver policy: sometimes";
    QTest::newRow("reader searching") << QJsonObject { { "cmd", "readerState" }, { "state", "Searching" } }
                                      << "The reader can be put only into Idle, Updating or Error";
    QTest::newRow("take from an empty mouth") << QJsonObject { { "cmd", "take" } } << "No card in the mouth";
    QTest::newRow("insert with acceptance off") << QJsonObject { { "cmd", "insert" } } << "Card acceptance disabled";
    QTest::newRow("insert a card in the cartridge")
        << QJsonObject { { "cmd", "insert" }, { "uid", "04000000000001" } } << "Card not in the driver's hand";
    QTest::newRow("card without uid") << QJsonObject { { "cmd", "addCard" }, { "card", QJsonObject() },
        { "place", "box" } } << "A card needs a \"uid\" text";
    QTest::newRow("unknown place") << QJsonObject { { "cmd", "addCard" }, { "card", QJsonObject { { "uid", "04AB" } } },
        { "place", "pocket" } } << "Unknown place: pocket";
    QTest::newRow("known card added again") << QJsonObject { { "cmd", "addCard" },
        { "card", QJsonObject { { "uid", "04000000000001" } } }, { "place", "box" } }
                                            << "Card 04000000000001 cannot go into the box";
    QTest::newRow("faults of an unknown card")
        << QJsonObject { { "cmd", "cardFaults" }, { "uid", "04FF" } } << "Unknown card: 04FF";
    QTest::newRow("unknown fault") << QJsonObject { { "cmd", "cardFaults" }, { "uid", "04000000000001" },
        { "faults", QJsonArray { "wet" } } }
                                   << "Unknown card fault: wet";
}

void TestSimControl::refusedCommands()
{
    QFETCH(QJsonObject, command);
    QFETCH(QString, error);

    const QJsonObject before = m_bench.sim->snapshot();
    QTest::ignoreMessage(QtWarningMsg, qPrintable("[Sim control] Refused: " + error));
    QCOMPARE(execute(command), error);
    // A refused command changes nothing.
    QCOMPARE(m_bench.sim->snapshot(), before);
}

void TestSimControl::commandsAndResultsThroughTheBroker()
{
    SimTerminal& watcher = *m_watcher;
    const QString results = m_base + "/result";
    QVERIFY(watcher.publish(m_base + "/cmd", R"({"cmd":"jam","value":true})"));
    QVERIFY(watcher.waitFor(results));
    QCOMPARE(watcher.documents(results).last(), QJsonObject({ { "cmd", "jam" }, { "ok", true } }));
    QVERIFY(m_bench.terminal->waitForDocument(
        m_bench.dispenser + "/status", { { "device", QJsonObject { { "isJammed", true } } } }));

    QTest::ignoreMessage(QtWarningMsg, "[Sim control] Refused: A command must be a JSON object");
    QVERIFY(watcher.publish(m_base + "/cmd", "jam"));
    QVERIFY(watcher.waitFor(results, 2));
    QCOMPARE(watcher.documents(results).last(),
        QJsonObject({ { "cmd", QJsonValue() }, { "ok", false }, { "error", "A command must be a JSON object" } }));

    // The driver's cards: accept, insert the one in the hand, and take it back after the eject.
    QCOMPARE(
        m_bench.terminal->call(m_bench.dispenser, "/accept/enable").answer(), QJsonObject({ { "completed", true } }));
    QVERIFY(watcher.publish(m_base + "/cmd", R"({"cmd":"jam","value":false})"));
    QVERIFY(watcher.publish(m_base + "/cmd", R"({"cmd":"insert"})"));
    QVERIFY(m_bench.terminal->waitFor(m_bench.dispenser + "/card/inserted"));
    QVERIFY(watcher.waitFor(results, 4));
    QCOMPARE(watcher.documents(results).last(), QJsonObject({ { "cmd", "insert" }, { "ok", true } }));
    QCOMPARE(m_bench.terminal->call(m_bench.dispenser, "/eject").answer(), QJsonObject({ { "completed", true } }));
    QVERIFY(m_bench.terminal->waitForDocument(
        m_bench.dispenser + "/status", { { "device", QJsonObject { { "cardInMouth", true } } } }));
    QVERIFY(watcher.publish(m_base + "/cmd", R"({"cmd":"take"})"));
    QVERIFY(m_bench.terminal->waitFor(m_bench.dispenser + "/card/removed"));
    QCOMPARE(m_bench.sim->lane().count(SimLane::Hand), 1);
}

void TestSimControl::faultCommandsReachTheServices()
{
    SimTerminal& terminal = *m_bench.terminal;
    QCOMPARE(execute({ { "cmd", "failNext" }, { "service", "dispenser" }, { "method", "/issue" }, { "code", 4 },
                 { "text", "Cartridge empty" } }),
        QString());
    QCOMPARE(execute({ { "cmd", "malformedReplyNext" }, { "service", "rfid" }, { "method", "enable" },
                 { "payload", "[1]" } }),
        QString());
    QCOMPARE(
        execute({ { "cmd", "statusOrder" }, { "method", "/issue" }, { "order", "after" }, { "ms", 0 } }), QString());
    QCOMPARE(
        execute({ { "cmd", "cardFaults" }, { "uid", "04000000000001" }, { "faults", QJsonArray { "unreadable" } } }),
        QString());

    QCOMPARE(terminal.call(m_bench.dispenser, "/issue").answer(),
        QJsonObject({ { "completed", false },
            { "error", QJsonObject { { "code", 4 }, { "description", "Cartridge empty" } } } }));
    QCOMPARE(terminal.call(m_bench.rfid, "/enable", { { "autoread", false } }).failure(),
        QStringLiteral("Invalid response"));
    QCOMPARE(terminal.call(m_bench.dispenser, "/issue").answer(), QJsonObject({ { "completed", true } }));
    QCOMPARE(terminal.call(m_bench.rfid, "/card/read", { { "template", "auto" } }).answer().value("error"),
        QJsonValue(QJsonObject { { "what", "Read failed" } }));
    QCOMPARE(m_bench.sim->lane().card("04000000000001").faults, SimCard::Faults(SimCard::Unreadable));
}

void TestSimControl::snapshotIsRetainedAndFollowsChanges()
{
    const QString state = m_base + "/state";
    SimTerminal late(m_broker, { m_base }, "late-watcher");
    QVERIFY(late.waitFor(state));
    const QJsonObject first = late.documents(state).last();
    QCOMPARE(first.value("cartridge").toArray(), QJsonArray({ "04000000000001", "04000000000002" }));
    QCOMPARE(first.value("hand").toArray().size(), 1);
    QCOMPARE(first.value("reader"), QJsonValue());
    QCOMPARE(first.value("cards").toArray().size(), 3);
    for (const QJsonValue& card : first.value("cards").toArray()) {
        const QString place = card.toObject().value("place").toString();
        QVERIFY2(place == "cartridge" || place == "hand", qPrintable(place));
    }

    QCOMPARE(m_bench.terminal->call(m_bench.dispenser, "/issue").answer(), QJsonObject({ { "completed", true } }));
    QVERIFY(late.waitForDocument(state, { { "reader", "04000000000001" } }));
    QCOMPARE(late.documents(state).last().value("cartridge").toArray(), QJsonArray({ "04000000000002" }));
}

QTEST_GUILESS_MAIN(TestSimControl)
#include "tst_simcontrol.moc"

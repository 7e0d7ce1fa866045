/*
 * Runs the system service simulators against one MQTT broker, started once for the whole run, and
 * checks what they share. Each test builds a fresh TerminalRig with the peers it needs, and
 * cleanup destroys it. The tests cover which services exist when only some peers run, going
 * offline and back, the last will published when the services vanish, and faults injected into the
 * next reply of a method. The Exchanges table feeds both offline(), which takes the first exchange
 * of each service, and the rows of messageFaults(), which has five rows per exchange.
 */
#include "support/MqttBroker.h"
#include "support/TerminalRig.h"
#include "support/WaitUntil.h"
#include "tools/SimGps.h"
#include "tools/SimInspector.h"
#include "tools/SimNetwork.h"
#include "tools/SimUpdate.h"

#include <QTest>

namespace {

// The fault injected into the next reply of a method. messageFaults() maps each kind to the
// payloads the terminal should then receive.
enum class Kind { Error, NoReply, Late, Malformed, Empty };

// A message of each service and the document that answers it.
struct Exchange
{
    QString service;
    QString method;
    QByteArray payload;
    QString answer;
};

// offline() dereferences the first entry whose service matches without checking for a match, so
// every service named in offline_data needs at least one entry here. The update and gps methods
// are sent with an empty payload.
const QList<Exchange> Exchanges {
    { "network", "/ethernet/state/get", "{}", "/ethernet/state" },
    { "network", "/ethernet/config/get", "{}", "/ethernet/config" },
    { "inspector", "/audio/get", "{}", "/audio" },
    { "inspector", "/stats/disk/get", "{}", "/stats/disk" },
    { "update", "/status/get", "", "/status" },
    { "gps", "/enable", "", "/status" },
};

} // namespace

// Registers Kind with the meta-type system so it can be a QTest data column.
Q_DECLARE_METATYPE(Kind)

// What the system services share: all run or some, offline and back, the last will when they vanish, and the
// faults of the next message of a method.
class TestSystemServicesSim : public QObject
{
    Q_OBJECT

private slots:
    // Starts the broker once for all tests and shows its log if it fails to start.
    void initTestCase();
    // Drops the rig after each test, so the next test starts services and a terminal of its own.
    void cleanup();

    void onlySomeServicesRun();
    void offline_data();
    void offline();
    void vanishedServicesLeaveOfflineStatus();
    void messageFaults_data();
    void messageFaults();

private:
    bool startAll();
    bool start(const QStringList& peers);
    QString base(const QString& service) { return m_rig->sim().service(service)->base(); }

    // Lives for the whole run; each rig connects to it.
    MqttBroker m_broker;
    // Replaced by start() and emptied by cleanup().
    std::unique_ptr<TerminalRig> m_rig;
};

void TestSystemServicesSim::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestSystemServicesSim::cleanup()
{
    m_rig.reset();
}

bool TestSystemServicesSim::startAll()
{
    return start({ "network", "inspector", "update", "gps" });
}

bool TestSystemServicesSim::start(const QStringList& peers)
{
    // Builds a rig that runs only the peers named and replaces any previous rig. The setting must
    // be set before start() is called.
    m_rig = std::make_unique<TerminalRig>(m_broker, peers);
    m_rig->set("update-step-ms", "5");
    return m_rig->start();
}

void TestSystemServicesSim::onlySomeServicesRun()
{
    QVERIFY(start({ "update", "inspector" }));
    QVERIFY(!m_rig->sim().peer<SimNetwork>() && !m_rig->sim().peer<SimGps>());
    // "rfid" belongs to none of the peers started here, so looking it up must also give null.
    QVERIFY(!m_rig->sim().service("network") && !m_rig->sim().service("gps") && !m_rig->sim().service("rfid"));
    QCOMPARE(m_rig->sim().service("update"), static_cast<SimService*>(m_rig->sim().peer<SimUpdate>()));
    QCOMPARE(m_rig->sim().snapshot().keys(), QStringList({ "inspector", "update" }));

    // Nothing is published under the bases of the services not run: subscribed before the update service's base,
    // their retained documents would arrive before its status.
    SimTerminal watcher(m_broker, { m_rig->base("network"), m_rig->base("gps"), m_rig->base("update") }, "watcher");
    // The update status is the fence: any retained document under the network or gps bases would
    // have arrived before it.
    QVERIFY(watcher.waitFor(m_rig->base("update") + "/status"));
    for (const SimTerminal::Message& message : watcher.messages())
        QVERIFY2(message.topic.startsWith(m_rig->base("update")), qPrintable(message.topic));
}

void TestSystemServicesSim::offline_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QStringList>("documents"); // published again when back online

    QTest::newRow("network") << "network" << QStringList { "/status", "/ethernet/state", "/ethernet/config" };
    QTest::newRow("inspector") << "inspector"
                               << QStringList { "/status", "/audio", "/stats/cpu", "/stats/memory", "/stats/disk" };
    QTest::newRow("update") << "update" << QStringList { "/status" };
    QTest::newRow("gps") << "gps" << QStringList { "/status" };
}

void TestSystemServicesSim::offline()
{
    QFETCH(QString, service);
    QFETCH(QStringList, documents);

    QVERIFY(startAll());
    SimService& target = m_rig->service(service);
    SimTerminal& terminal = m_rig->terminal();
    const QString status = target.base() + "/status";
    // Waits for the last document in the row's list. This means the service has finished its
    // initial publications before the test takes the online status.
    QVERIFY(terminal.waitFor(target.base() + documents.last()));
    // Kept so the status after coming back can be compared with the one before going offline.
    const QJsonObject online = terminal.documents(status).last();

    target.setOnline(false);
    QVERIFY(terminal.waitForDocument(status, { { "service", false } }));
    QCOMPARE(terminal.documents(status).last(), QJsonObject({ { "service", false } }));
    // Offline, a message is received and logged but not answered.
    const Exchange exchange
        = *std::find_if(Exchanges.begin(), Exchanges.end(), [&](const Exchange& e) { return e.service == service; });
    // The count of publications so far. If it is unchanged after the message is logged, no answer
    // went out.
    const int published = target.publications().size();
    QVERIFY(terminal.send(target.base() + exchange.method, exchange.payload));
    QVERIFY(waitUntil([&] { return target.messages(exchange.method).size() == 1; }));
    QCOMPARE(target.publications().size(), published);

    // Clears the terminal so the waits below see only what is published after the service comes
    // back online.
    terminal.clear();
    target.setOnline(true);
    for (const QString& suffix : documents)
        QVERIFY2(terminal.waitFor(target.base() + suffix), qPrintable(suffix));
    QCOMPARE(terminal.documents(status).last(), online);
}

void TestSystemServicesSim::vanishedServicesLeaveOfflineStatus()
{
    QVERIFY(startAll());
    const QStringList bases { m_rig->base("network"), m_rig->base("inspector"), m_rig->base("update"),
        m_rig->base("gps") };
    // Gone without a goodbye: the broker publishes each service's last will.
    m_rig->vanish();
    const QJsonObject offline { { "service", false } };
    for (const QString& base : bases)
        QVERIFY2(m_rig->terminal().waitForDocument(base + "/status", offline), qPrintable(base));

    // Subscribes after the wills went out, so it sees them only if the broker retained them.
    SimTerminal late(m_broker, bases, "late-terminal");
    QVERIFY(late.waitReady());
    for (const QString& base : bases)
        QCOMPARE(late.documents(base + "/status").last(), offline);
}

void TestSystemServicesSim::messageFaults_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<Kind>("kind");

    // Adds five rows for each exchange. With six exchanges that makes 30 rows, named like "network
    // /ethernet/state/get late".
    for (const Exchange& exchange : Exchanges) {
        auto row = [&](const char* kind) -> QTestData& {
            return QTest::addRow("%s %s %s", qPrintable(exchange.service), qPrintable(exchange.method), kind)
                << exchange.service << exchange.method << exchange.payload << exchange.answer;
        };
        row("no reply") << Kind::NoReply;
        row("error") << Kind::Error;
        row("late") << Kind::Late;
        row("malformed") << Kind::Malformed;
        row("empty") << Kind::Empty;
    }
}

void TestSystemServicesSim::messageFaults()
{
    QFETCH(QString, service);
    QFETCH(QString, method);
    QFETCH(QByteArray, payload);
    QFETCH(QString, answer);
    QFETCH(Kind, kind);

    QVERIFY(startAll());
    SimService& target = m_rig->service(service);
    SimTerminal& terminal = m_rig->terminal();
    const QString topic = target.base() + answer;
    QVERIFY(terminal.waitFor(topic));
    // The retained answer before any fault, used both as the expected fence answer and as what a
    // late subscriber must finally see.
    const QByteArray sound = terminal.payloads(topic).last();
    switch (kind) {
    case Kind::NoReply:
        QVERIFY(target.noReplyNext(method));
        break;
    case Kind::Error:
        QVERIFY(target.failNext(method, 3, "Refused"));
        break;
    case Kind::Late:
        QVERIFY(target.delayReplyNext(method, 400));
        break;
    case Kind::Malformed:
        QVERIFY(target.malformedReplyNext(method, "{\"state\":"));
        break;
    case Kind::Empty:
        QVERIFY(target.emptyReplyNext(method));
        break;
    }

    // The faulty message, then a sound one as a fence.
    terminal.clear();
    const int before = target.published(answer).size();
    QVERIFY(terminal.send(target.base() + method, payload));
    QVERIFY(terminal.send(target.base() + method, payload));
    // NoReply and Error publish nothing for the faulty message, so only the fence is answered.
    // Late answers both. Malformed publishes the truncated text as set, and Empty publishes an
    // empty payload, each followed by the fence's answer.
    const QList<QByteArray> expected = [&]() -> QList<QByteArray> {
        switch (kind) {
        case Kind::NoReply:
        case Kind::Error:
            return { sound };
        case Kind::Late:
            return { sound, sound };
        case Kind::Malformed:
            return { "{\"state\":", sound };
        case Kind::Empty:
            return { QByteArray(), sound };
        }
        // Not reached, since every Kind returns above, but the lambda needs a return after the
        // switch.
        return {};
    }();
    // Both messages must have been received before the publications are counted.
    QVERIFY(waitUntil([&] { return target.messages(method).size() == 2; }));
    // The faulty reply is held back for 400 ms, so the fence's answer is out first.
    if (kind == Kind::Late) {
        // The fence is answered first.
        QCOMPARE(target.published(answer).size(), before + 1);
    }
    // Checks first on the service side and then on the terminal side, so a slow delivery is not
    // mistaken for a wrong payload.
    QVERIFY(waitUntil([&] { return target.published(answer).size() == before + expected.size(); }));
    QVERIFY(waitUntil([&] { return terminal.payloads(topic).size() == expected.size(); }));
    QCOMPARE(terminal.payloads(topic), expected);
    // A malformed or empty answer stays retained until the next sound one replaces it.
    SimTerminal late(m_broker, { target.base() }, "late-terminal");
    QVERIFY(late.waitFor(topic));
    QCOMPARE(late.payloads(topic).last(), sound);
}

QTEST_GUILESS_MAIN(TestSystemServicesSim)
#include "tst_systemservicessim.moc"

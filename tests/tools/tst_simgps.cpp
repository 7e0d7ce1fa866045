/*
 * Runs Qt Test cases against the simulated GPS peer over a real MQTT broker, which is started once
 * for the whole run. Each test gets a new TerminalRig that holds only the "gps" peer, and cleanup
 * destroys it, so enable state and interval changes do not carry over. The checks look at two
 * records: the documents the rig's terminal receives, and the peer's own log of incoming messages
 * and outgoing publications. Between them they cover the retained identity and status, the order
 * of status and position after enabling, and the gap in positions while disabled.
 */
#include "support/MqttBroker.h"
#include "support/TerminalRig.h"
#include "support/WaitUntil.h"
#include "tools/SimGps.h"

#include <QTest>

namespace {

// Builds the expected status document; in these tests an enabled receiver reports status(3, 1) and
// a disabled one status(0, 0), and "error" is always JSON null.
QJsonObject status(int fix, int state)
{
    return { { "service", true }, { "simulation", true },
        { "device", QJsonObject { { "fix", fix }, { "state", state }, { "error", QJsonValue() } } } };
}

} // namespace

// The simulated GPS service: its identity and status, positions while enabled, and the receiver switched by the
// client's enable and disable messages.
class TestSimGps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void retainedDocuments();
    void enableAndDisable();
    void positionsEveryInterval();

private:
    // Joins the rig's base topic for "gps" with a suffix such as "/status"; m_rig is only set
    // between init and cleanup, so call this only inside a test.
    QString topic(const QString& suffix) const { return m_rig->base("gps") + suffix; }

    MqttBroker m_broker;
    std::unique_ptr<TerminalRig> m_rig;
};

void TestSimGps::initTestCase()
{
    // The broker's log is the failure message, so a broker that fails to start shows why.
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestSimGps::init()
{
    // A new rig per test, so one test's disable or interval change never reaches the next.
    m_rig = std::make_unique<TerminalRig>(m_broker, QStringList { "gps" });
    QVERIFY(m_rig->start());
}

void TestSimGps::cleanup()
{
    m_rig.reset();
}

void TestSimGps::retainedDocuments()
{
    SimTerminal& terminal = m_rig->terminal();
    // documents() stays empty until the retained document has arrived, so the wait must come
    // before last().
    QVERIFY(terminal.waitFor(topic("/info")));
    QCOMPARE(terminal.documents(topic("/info")).last(),
        QJsonObject({ { "device",
                          QJsonObject { { "firmware", "2.3.1" }, { "manufacturer", "Sim" }, { "model", "SIM-GNSS" },
                              { "imei", "356938035643809" }, { "assisted", true } } },
            { "service", QJsonObject { { "type", "gnss" }, { "version", "sim-1.0" } } } }));
    QCOMPARE(terminal.documents(topic("/status")).last(), status(3, 1));
}

void TestSimGps::enableAndDisable()
{
    SimTerminal& terminal = m_rig->terminal();
    SimGps& gps = m_rig->peer<SimGps>();
    // Clearing drops the retained documents, so the next status wait can only be met by the answer
    // to the disable.
    terminal.clear();
    QVERIFY(terminal.send(topic("/disable"), QByteArray()));
    QVERIFY(terminal.waitForDocument(topic("/status"), status(0, 0)));
    // isEnabled is read only after status(0, 0) has come back, which means the peer has already
    // handled the disable.
    QVERIFY(!gps.isEnabled());

    QVERIFY(terminal.send(topic("/enable"), QByteArray()));
    QVERIFY(terminal.waitFor(topic("/data")));
    QCOMPARE(terminal.documents(topic("/status")).last(), status(3, 1));
    // The status comes first, then a position, every value a text holding a number.
    QVERIFY(terminal.indexOfDocument(topic("/status"), status(3, 1)) < terminal.indexOf(topic("/data")));
    const QJsonObject data = terminal.documents(topic("/data")).first();
    // QJsonObject keeps its keys sorted, so this list is alphabetical and not the order in which
    // the fields were written.
    QCOMPARE(data.keys(),
        QStringList({ "altitude", "direction", "groundSpeed", "horizontalAccuracy", "latitude", "longitude",
            "magneticVariation", "verticalAccuracy", "verticalSpeed" }));
    for (const QString& key : data.keys()) {
        bool ok = false;
        data.value(key).toString().toDouble(&ok);
        QVERIFY2(data.value(key).isString() && ok, qPrintable(key));
    }
    QCOMPARE(data.value("latitude"), QJsonValue("45.815011"));
    // The client's own messages come back to it through its wildcard subscription; the service keeps them apart.
    QCOMPARE(terminal.payloads(topic("/enable")), QList<QByteArray>({ QByteArray() }));
    // The peer has received exactly two messages, the disable and the enable; its echo of its own
    // traffic does not add to them.
    QCOMPARE(gps.messages().size(), 2);
    QVERIFY(gps.published("/enable").isEmpty());

    // Positions are not retained.
    SimTerminal late(m_broker, { m_rig->base("gps") }, "late-terminal");
    // The retained status arrives, which shows the subscription is live before data is checked for
    // being empty.
    QVERIFY(late.waitFor(topic("/status")));
    QVERIFY(late.documents(topic("/data")).isEmpty());
}

void TestSimGps::positionsEveryInterval()
{
    SimTerminal& terminal = m_rig->terminal();
    SimGps& gps = m_rig->peer<SimGps>();
    // A 10 ms interval makes three positions arrive quickly, and waitFor's count of 3 waits for
    // all three.
    gps.setIntervalMs(10);
    QVERIFY(terminal.waitFor(topic("/data"), 3));
    QVERIFY(terminal.send(topic("/disable"), QByteArray()));
    QVERIFY(terminal.waitForDocument(topic("/status"), status(0, 0)));
    // Disabled, the receiver sends no more positions; enabling it brings them back.
    const int positions = gps.published("/data").size();
    QVERIFY(terminal.send(topic("/enable"), QByteArray()));
    QVERIFY(waitUntil([&] { return gps.published("/data").size() >= positions + 3; }));
    const QList<SimService::Publication> all = gps.publications();
    // The loop overwrites both indexes, so each ends at the last matching publication; the
    // start-up status with state 1 is superseded by the re-enable's.
    int disabledAt = -1;
    int enabledAt = -1;
    for (int i = 0; i < all.size(); ++i) {
        // The match relies on compact JSON without spaces, as in the payloads the peer publishes.
        if (all.at(i).topic == topic("/status") && all.at(i).payload.contains("\"state\":0"))
            disabledAt = i;
        if (all.at(i).topic == topic("/status") && all.at(i).payload.contains("\"state\":1"))
            enabledAt = i;
    }
    QVERIFY(disabledAt >= 0 && enabledAt > disabledAt);
    // Between the disabling status and the later enabling status, the peer published no position.
    for (int i = disabledAt; i < enabledAt; ++i)
        QVERIFY(all.at(i).topic != topic("/data"));
}

// QTEST_GUILESS_MAIN builds a QCoreApplication, since none of these tests needs a GUI.
QTEST_GUILESS_MAIN(TestSimGps)
#include "tst_simgps.moc"

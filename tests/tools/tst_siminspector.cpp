/*
 * Runs Qt Test cases against the simulated inspector peer through a real MQTT broker. The broker
 * is started once, and each test gets a new rig holding only the "inspector" peer. The tests cover
 * several areas: the retained documents; "/get" requests answered in the order they were sent;
 * volume settings and sound requests, both driven by data rows; and power requests. Power requests
 * emit powerRequested and are answered on their response topics. Faults are staged with failNext,
 * noReplyNext and setOnline and then exercised through terminal.call, which sends a request and
 * waits for its answer or for a timeout.
 */
#include "support/MqttBroker.h"
#include "support/TerminalRig.h"
#include "support/WaitUntil.h"
#include "tools/SimInspector.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// Builds the audio document for the internal card; tests expect 50 at start and after any refused
// setting.
QJsonObject audio(int volume)
{
    return { { "internal", QJsonObject { { "volume", volume } } } };
}

// Serialises as a multi-line document, so the peer's parser is exercised with whitespace the way
// the client sends it.
QByteArray indented(const QJsonObject& document)
{
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

} // namespace

// The simulated system inspector: its retained documents, the answers to the inspector client's refresh, volume
// settings applied or refused, sounds played, and power requests recorded and answered.
class TestSimInspector : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void retainedDocuments();
    void refreshIsAnsweredInOrder();
    void volume_data();
    void volume();
    void sounds_data();
    void sounds();
    void powerRequests();
    void powerRequestFaults();

private:
    // Only valid between init and cleanup, since it reads m_rig.
    QString topic(const QString& suffix) const { return m_rig->base("inspector") + suffix; }

    MqttBroker m_broker;
    std::unique_ptr<TerminalRig> m_rig;
};

void TestSimInspector::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestSimInspector::init()
{
    m_rig = std::make_unique<TerminalRig>(m_broker, QStringList { "inspector" });
    QVERIFY(m_rig->start());
}

void TestSimInspector::cleanup()
{
    m_rig.reset();
}

void TestSimInspector::retainedDocuments()
{
    SimTerminal& terminal = m_rig->terminal();
    // The suffix is the failure message, so a missing retained document is named.
    for (const char* suffix : { "/info", "/status", "/audio", "/stats/cpu", "/stats/memory", "/stats/disk" })
        QVERIFY2(terminal.waitFor(topic(suffix)), suffix);
    QCOMPARE(terminal.documents(topic("/info")).last(),
        QJsonObject({ { "service", QJsonObject { { "version", "sim-1.0" } } } }));
    QCOMPARE(terminal.documents(topic("/status")).last(), QJsonObject({ { "service", true } }));
    QCOMPARE(terminal.documents(topic("/audio")).last(), audio(50));
    // Memory figures are not fixed by the peer, so only their presence is checked.
    QVERIFY(!terminal.documents(topic("/stats/memory")).last().isEmpty());
}

void TestSimInspector::refreshIsAnsweredInOrder()
{
    SimTerminal& terminal = m_rig->terminal();
    // Waiting for the disk statistics first lets clear() drop the retained documents, so that what
    // follows is made up only of answers to the requests below.
    QVERIFY(terminal.waitFor(topic("/stats/disk")));
    terminal.clear();
    // The request order differs from the order of the retained list, so matching it shows the
    // answers follow the requests and not a fixed order.
    const QStringList gets { "/audio/get", "/stats/memory/get", "/stats/disk/get", "/stats/cpu/get" };
    for (const QString& get : gets)
        QVERIFY(terminal.send(topic(get), "{}"));
    // cpu is asked last, so with answers in order its arrival means the other three have come too.
    QVERIFY(terminal.waitFor(topic("/stats/cpu")));

    QStringList answered;
    // The terminal also receives its own "/get" messages, so these are filtered out and the base
    // is stripped, leaving suffixes such as "/audio".
    for (const SimTerminal::Message& message : terminal.messages()) {
        if (!message.topic.endsWith("/get"))
            answered.append(message.topic.mid(m_rig->base("inspector").size()));
    }
    QCOMPARE(answered, QStringList({ "/audio", "/stats/memory", "/stats/disk", "/stats/cpu" }));
    QCOMPARE(terminal.documents(topic("/audio")).last(), audio(50));
}

void TestSimInspector::volume_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("volume");
    QTest::addColumn<QString>("refusal");

    // Columns: the payload sent, the volume expected afterwards, and the logged refusal, which is
    // empty when the setting is applied.
    QTest::newRow("80") << indented(audio(80)) << 80 << "";
    QTest::newRow("silent") << indented(audio(0)) << 0 << "";
    QTest::newRow("full") << indented(audio(100)) << 100 << "";
    const QString range = "The internal card's volume must be a whole number from 0 to 100";
    // Each refused row expects the volume to stay at its starting 50.
    QTest::newRow("above 100") << indented(audio(101)) << 50 << range;
    QTest::newRow("negative") << indented(audio(-1)) << 50 << range;
    // Written as raw JSON because audio() only takes whole numbers; 40.5 and the text "40" are
    // refused even though they are near valid values.
    QTest::newRow("fraction") << QByteArray(R"({"internal":{"volume":40.5}})") << 50 << range;
    QTest::newRow("text") << QByteArray(R"({"internal":{"volume":"40"}})") << 50 << range;
    // Only the "internal" card is accepted; a document without it is refused with the same range
    // message.
    QTest::newRow("other card") << QByteArray(R"({"hdmi":{"volume":40}})") << 50 << range;
    QTest::newRow("not JSON") << QByteArray("volume=40") << 50 << "A volume setting must be a JSON object";
}

void TestSimInspector::volume()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, volume);
    QFETCH(QString, refusal);

    SimTerminal& terminal = m_rig->terminal();
    QVERIFY(terminal.waitFor(topic("/audio")));
    terminal.clear();
    // ignoreMessage makes the exact refusal line expected; if the peer does not log it, the test
    // fails.
    if (!refusal.isEmpty())
        QTest::ignoreMessage(QtInfoMsg, qPrintable("[Sim inspector] Refused volume: " + refusal));
    QVERIFY(terminal.send(topic("/audio/set"), payload));
    // Refused, the unchanged volume is reported again, so the terminal's slider goes back.
    QVERIFY(terminal.waitFor(topic("/audio")));
    // After clear() exactly one /audio document must arrive, whether it carries the new volume or
    // repeats the old one.
    QCOMPARE(terminal.documents(topic("/audio")), QList<QJsonObject>({ audio(volume) }));
    QCOMPARE(m_rig->peer<SimInspector>().volume(), volume);

    // The new volume is what a later terminal finds.
    SimTerminal late(m_broker, { m_rig->base("inspector") }, "late-terminal");
    QVERIFY(late.waitFor(topic("/audio")));
    QCOMPARE(late.documents(topic("/audio")).last(), audio(volume));
}

void TestSimInspector::sounds_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("refusal");

    // An empty refusal means the file is expected in played().
    QTest::newRow("played") << indented({ { "device", "internal" }, { "filepath", "/usr/share/lane/valid.wav" } })
                            << "";
    QTest::newRow("other card") << indented({ { "device", "hdmi" }, { "filepath", "/tmp/a.wav" } })
                                << "Unknown audio card: hdmi";
    // An empty filepath is refused even for the known card.
    QTest::newRow("no file") << indented({ { "device", "internal" }, { "filepath", "" } })
                             << "\"filepath\" must be a file's path";
    QTest::newRow("not JSON") << QByteArray("play") << "A sound request must be a JSON object";
}

void TestSimInspector::sounds()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, refusal);

    SimInspector& inspector = m_rig->peer<SimInspector>();
    if (!refusal.isEmpty())
        QTest::ignoreMessage(QtInfoMsg, qPrintable("[Sim inspector] Refused sound: " + refusal));
    QVERIFY(m_rig->terminal().send(topic("/audio/play"), payload));
    // The peer logs the message whether it plays or refuses it, so this wait works for every row.
    QVERIFY(waitUntil([&] { return inspector.messages("/audio/play").size() == 1; }));
    QCOMPARE(inspector.played(), refusal.isEmpty() ? QStringList { "/usr/share/lane/valid.wav" } : QStringList());
    // Playing publishes nothing.
    QVERIFY(inspector.published("/audio").size() == 1);
}

void TestSimInspector::powerRequests()
{
    SimTerminal& terminal = m_rig->terminal();
    SimInspector& inspector = m_rig->peer<SimInspector>();
    // Records each powerRequested emission with its arguments.
    QSignalSpy requested(&inspector, &SimInspector::powerRequested);
    // As the inspector client sends them: an empty payload under the fixed id 1, no answer awaited.
    QVERIFY(terminal.send(topic("/power/reboot/request/1"), QByteArray()));
    // A second request with the same id is counted again; ids are not used to drop repeats.
    QVERIFY(terminal.send(topic("/power/reboot/request/1"), QByteArray()));
    QVERIFY(terminal.send(topic("/power/shutdown/request/1"), QByteArray()));
    QVERIFY(waitUntil([&] { return requested.size() == 3; }));
    QCOMPARE(inspector.powerRequests(), QStringList({ "reboot", "reboot", "shutdown" }));
    // The signal's first argument is the action, taken from the topic segment after "/power/".
    QCOMPARE(requested.at(2).at(0).toString(), QStringLiteral("shutdown"));
    // requests() files both reboots under the method without the "/request/<id>" part, and keeps
    // the id.
    QCOMPARE(inspector.requests("/power/reboot").size(), 2);
    QCOMPARE(inspector.requests("/power/reboot").first().id, QStringLiteral("1"));

    // Answered all the same, for a terminal that would listen.
    QVERIFY(terminal.waitFor(topic("/power/shutdown/response/1")));
    // Two reboot answers share one response topic, hence the count of 2.
    QVERIFY(terminal.waitFor(topic("/power/reboot/response/1"), 2));
    QCOMPARE(terminal.documents(topic("/power/shutdown/response/1")).first(), QJsonObject({ { "completed", true } }));
    // A power request without an id is not one.
    QVERIFY(terminal.send(topic("/power/reboot"), QByteArray()));
    QVERIFY(waitUntil([&] { return inspector.messages("/power/reboot").size() == 1; }));
    // The count stays 3, so the id-less message neither emitted nor recorded anything.
    QCOMPARE(inspector.powerRequests().size(), 3);
}

void TestSimInspector::powerRequestFaults()
{
    SimTerminal& terminal = m_rig->terminal();
    SimInspector& inspector = m_rig->peer<SimInspector>();
    // Arms one failure for the next reboot request; the answer carries the given code and
    // description with "completed" false.
    QVERIFY(inspector.failNext("/power/reboot", 5, "Not permitted"));
    QCOMPARE(terminal.call(m_rig->base("inspector"), "/power/reboot").answer(),
        QJsonObject({ { "completed", false },
            { "error", QJsonObject { { "code", 5 }, { "description", "Not permitted" } } } }));
    QVERIFY(inspector.noReplyNext("/power/shutdown"));
    // With the reply withheld, the 300 ms call ends in "Timeout".
    QCOMPARE(terminal.call(m_rig->base("inspector"), "/power/shutdown", {}, 300).failure(), QStringLiteral("Timeout"));
    // Neither the failed reboot nor the unanswered shutdown is recorded as carried out.
    QVERIFY(inspector.powerRequests().isEmpty());

    // Offline, a request is neither carried out nor answered.
    inspector.setOnline(false);
    QCOMPARE(terminal.call(m_rig->base("inspector"), "/power/shutdown", {}, 300).failure(), QStringLiteral("Timeout"));
    QVERIFY(inspector.powerRequests().isEmpty());
    inspector.setOnline(true);
    // Once back online, the same request succeeds and is the only one recorded.
    QCOMPARE(
        terminal.call(m_rig->base("inspector"), "/power/shutdown").answer(), QJsonObject({ { "completed", true } }));
    QCOMPARE(inspector.powerRequests(), QStringList({ "shutdown" }));
    // Other requests are refused.
    QCOMPARE(
        terminal.call(m_rig->base("inspector"), "/audio/get").answer().value("error").toObject().value("description"),
        QJsonValue("Unknown method"));
}

QTEST_GUILESS_MAIN(TestSimInspector)
#include "tst_siminspector.moc"

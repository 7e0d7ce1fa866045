/*
 * Exercises the terminal's inspector client end to end. The client is read through
 * `m_rig->inspector()` and its simulated service through `m_rig->simInspector()`. Each test drives
 * the client, then waits for the service to handle the requests, through `m_rig->handled` or
 * `waitUntil`. It then compares the two sides' state and the service's recorded methods, topics,
 * payloads and arrival times. Data-driven rows give the value sent and the state expected
 * afterwards.
 */
#include "support/ClientCase.h"
#include "support/MqttBroker.h"
#include "support/SystemRig.h"
#include "support/WaitUntil.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using manager::Inspector;

// The terminal's inspector client against the simulated system inspector, through a real broker: the service's
// identity and state, the volume of the internal audio card, the sounds played, and the reboot and shutdown requests
// that go out after their delay.

namespace {

// Short, but long enough that a request that went out at once could not pass for one that waited.
constexpr int PowerDelay = 300;

} // namespace

// The fixture pointer `m_rig` comes from the `RigCaseOf` base; every test reaches the client and
// the simulated service only through it.
class TestInspectorSim : public RigCaseOf<SystemRig>
{
    Q_OBJECT

private slots:
    void mirrorsTheServiceOnConnect();
    void volume_data();
    void volume();
    void playSounds_data();
    void playSounds();
    void powerRequests_data();
    void powerRequests();

private:
};

void TestInspectorSim::mirrorsTheServiceOnConnect()
{
    // By the time a test runs the client has already mirrored the service, so no waiting is needed
    // before these reads.
    const Inspector& inspector = m_rig->inspector();
    QCOMPARE(inspector.info(), QVariantMap({ { "version", "sim-1.0" } }));
    QCOMPARE(inspector.status(), QStringLiteral("online"));
    QCOMPARE(inspector.audioVolume(), m_rig->simInspector().volume());
    // 50 is the service's starting volume; `volume()` relies on it as the value before each row
    // and the value kept after a refusal.
    QCOMPARE(inspector.audioVolume(), 50);
    // The statistics arrive but are not kept.
    QVERIFY(!m_rig->simInspector().published("/stats/cpu").isEmpty());
    QVERIFY(inspector.cpu().isEmpty() && inspector.memory().isEmpty() && inspector.disks().isEmpty());

    // Joining method and payload checks both the exact order of the connect-time requests and that
    // each is sent with an empty JSON object.
    QStringList asked;
    const auto messages = m_rig->simInspector().messages();
    for (const SimService::Request& message : messages)
        asked.append(message.method + QLatin1Char(' ') + QString::fromUtf8(message.payload));
    QCOMPARE(
        asked, QStringList({ "/audio/get {}", "/stats/memory/get {}", "/stats/disk/get {}", "/stats/cpu/get {}" }));
}

// `value` is what the client asks for, `after` what both sides hold once the service has answered.
void TestInspectorSim::volume_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("after");

    QTest::newRow("lower") << 20 << 20;
    QTest::newRow("silent") << 0 << 0;
    QTest::newRow("loudest") << 100 << 100;
    // Asking for the current 50 still sends a request, but no change signal follows.
    QTest::newRow("unchanged") << 50 << 50;
    // Refused, the service reports the volume it kept.
    QTest::newRow("above the range") << 101 << 50;
    QTest::newRow("below the range") << -5 << 50;
}

void TestInspectorSim::volume()
{
    QFETCH(int, value);
    QFETCH(int, after);

    Inspector& inspector = m_rig->inspector();
    SimInspector& service = m_rig->simInspector();
    QSignalSpy changed(&inspector, &Inspector::audioVolumeChanged);

    // Written through the meta-object system, so this also checks that `audioVolume` is a writable
    // property.
    QVERIFY(inspector.setProperty("audioVolume", value));
    // Only the service's report changes the property.
    QCOMPARE(inspector.audioVolume(), 50);
    // Waits until the service has handled exactly one `/audio/set`, including for out-of-range
    // values, which the client sends unchecked.
    QVERIFY(m_rig->handled(service, "/audio/set", 1));

    // The payload carries the requested value as given, e.g. 101, nested under "internal";
    // refusing it is left to the service.
    const QByteArray payload = SimRig::received(service, "/audio/set").last().payload;
    QCOMPARE(QJsonDocument::fromJson(payload).object(),
        QJsonObject({ { "internal", QJsonObject { { "volume", value } } } }));
    QCOMPARE(service.volume(), after);
    QCOMPARE(inspector.audioVolume(), after);
    // A signal is expected only when the reported volume differs from the starting 50; e.g. -5 is
    // refused, the service reports 50, and nothing fires.
    QCOMPARE(changed.count(), after == 50 ? 0 : 1);
}

void TestInspectorSim::playSounds_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("played");

    // Each row pairs the paths requested with what the service records as played; an invalid file
    // still appears, and a repeated path plays twice.
    const QStringList valid { "/usr/share/lane/sounds/valid.wav" };
    const QStringList twice { "/usr/share/lane/sounds/valid.wav", "/usr/share/lane/sounds/invalid.wav",
        "/usr/share/lane/sounds/valid.wav" };
    // Blanks, quotes and a backslash must survive JSON encoding unchanged.
    const QStringList quoted { R"(/tmp/lane sounds/"odd" name\.wav)" };
    QTest::newRow("one sound") << valid << valid;
    QTest::newRow("sounds in order") << twice << twice;
    QTest::newRow("path with blanks, quotes and a backslash") << quoted << quoted;
    // An empty path still produces one request, with an empty "filepath", but nothing is played.
    QTest::newRow("no path") << QStringList { "" } << QStringList {};
}

void TestInspectorSim::playSounds()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, played);

    SimInspector& service = m_rig->simInspector();
    for (const QString& file : files)
        m_rig->inspector().audioPlay(file);
    // Waits for one `/audio/play` per call, in call order, which the index loop below relies on.
    QVERIFY(m_rig->handled(service, "/audio/play", files.size()));

    QCOMPARE(service.played(), played);
    const auto requests = SimRig::received(service, "/audio/play");
    for (int i = 0; i < files.size(); ++i) {
        QCOMPARE(QJsonDocument::fromJson(requests.at(i).payload).object(),
            QJsonObject({ { "device", "internal" }, { "filepath", files.at(i) } }));
    }
}

void TestInspectorSim::powerRequests_data()
{
    QTest::addColumn<QStringList>("calls");

    QTest::newRow("reboot") << QStringList { "reboot" };
    QTest::newRow("shutdown") << QStringList { "shutdown" };
    QTest::newRow("reboot twice") << QStringList { "reboot", "reboot" };
    QTest::newRow("shutdown, then reboot") << QStringList { "shutdown", "reboot" };
}

void TestInspectorSim::powerRequests()
{
    QFETCH(QStringList, calls);

    Inspector& inspector = m_rig->inspector();
    SimInspector& service = m_rig->simInspector();
    // Set before the calls, so each request waits this long.
    inspector.setPowerDelay(PowerDelay);
    QSignalSpy rebootStarted(&inspector, &Inspector::systemRebootStarted);
    QSignalSpy shutdownStarted(&inspector, &Inspector::systemShutdownStarted);

    // Taken before any call, so the measured interval covers the whole delay.
    const qint64 calledAt = QDateTime::currentMSecsSinceEpoch();
    for (const QString& call : calls) {
        // Any entry other than "reboot" is taken as a shutdown.
        if (call == QLatin1String("reboot"))
            inspector.systemReboot();
        else
            inspector.systemShutdown();
    }
    // The signals come at once, for the busy screen; the requests wait.
    QCOMPARE(rebootStarted.count(), calls.count("reboot"));
    QCOMPARE(shutdownStarted.count(), calls.count("shutdown"));

    // Every call produces its own request, even a repeated or mixed one; the next line also checks
    // that they arrive in call order.
    QVERIFY(waitUntil([&] { return service.powerRequests().size() == calls.size(); }));
    QCOMPARE(service.powerRequests(), calls);
    const QList<SimService::Request> requests = service.requests();
    for (const SimService::Request& request : requests) {
        // Skips the audio and statistics requests sent at connect.
        if (!request.method.startsWith(QLatin1String("/power/")))
            continue;
        // Each power request goes to the service base, the method, then `/request/1`, with an
        // empty payload.
        QCOMPARE(request.topic, service.base() + request.method + QStringLiteral("/request/1"));
        QCOMPARE(request.payload, QByteArray());
        // Not before the delay; a timer may fire a little early, never by a tenth.
        QVERIFY2(request.atMs - calledAt >= PowerDelay * 9 / 10, qPrintable(QString::number(request.atMs - calledAt)));
    }
}

QTEST_GUILESS_MAIN(TestInspectorSim)
#include "tst_inspectorsim.moc"

/*
 * Exercises the Inspector client through a broker and a client rig: how status, info and audio
 * documents change its properties, signals and log, the refresh it publishes on every connection,
 * the requests its calls publish, and the timing of reboot, shutdown, scheduled shutdown and the
 * monitor. The broker starts once, and init builds a fresh rig under the base t/insp with the
 * power delay set to 0 before starting it, so power requests go out at once unless a test sets
 * another delay. Each test reads back what was published and what was logged with the [Inspector]
 * prefix, often after waiting for the four refresh requests of the connection and clearing them
 * first. Statistics documents are parsed but kept nowhere, and unknown topics under the base are
 * parsed and then dropped.
 */
#include "support/ClientRig.h"
#include "support/DocumentTable.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "system/Inspector.h"

#include <QtTest>

#include <limits>
#include <memory>

using manager::Inspector;

namespace {

// Service true makes the status text "online".
const QString Online = QStringLiteral(R"(/status {"service":true})");
// Only the internal card's volume is read into audioVolume.
const QString Volume40 = QStringLiteral(R"(/audio {"internal":{"volume":40}})");
// The service version is what the info property keeps.
const QString Info = QStringLiteral(R"(/info {"service":{"version":"3.1"}})");
// The four requests the client publishes, in this order, on each connection, on refresh() and on
// each monitor expiry; each carries an empty JSON object.
const QStringList Refresh { QStringLiteral("/audio/get {}"), QStringLiteral("/stats/memory/get {}"),
    QStringLiteral("/stats/disk/get {}"), QStringLiteral("/stats/cpu/get {}") };

// The info property as the table compares it: a map with the service version under "version", so
// version("3.1") gives that single entry.
QVariantMap version(const QString& text)
{
    return { { QStringLiteral("version"), text } };
}

} // namespace

class TestInspector : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void documents_data();
    void documents();
    void debugLinesNameTheTopic();
    void topicWithTextBeforeBase();
    void otherTopicsUnderBase();
    void refreshOnEveryConnection();
    void requests_data();
    void requests();
    void writingVolumeOnlyAsks();
    void powerRequestsAfterDelay_data();
    void powerRequestsAfterDelay();
    void pendingPowerRequestGoesWithInspector();
    void scheduledShutdown();
    void laterScheduleIgnored();
    void abortShutdown();
    void shutdownDelayOutOfRange_data();
    void shutdownDelayOutOfRange();
    void monitor();

private:
    // Started once in initTestCase and shared by the rig of every test.
    MqttBroker m_broker;
    // Built in init and released in cleanup, so each test starts with a new client, a new
    // connection and a fresh refresh.
    std::unique_ptr<ClientRig<Inspector>> m_rig;
};

void TestInspector::initTestCase()
{
    QVERIFY(m_broker.start());
}

void TestInspector::init()
{
    m_rig = std::make_unique<ClientRig<Inspector>>(m_broker, QStringLiteral("t/insp"));
    // Set before start so that power requests made in a test go out at once; the delay tests set
    // their own value later.
    m_rig->client().setPowerDelay(0);
    QVERIFY(m_rig->start());
}

void TestInspector::cleanup()
{
    m_rig.reset();
}

void TestInspector::documents_data()
{
    DocumentTable::addColumns();

    const QStringList none;

    // Info becomes a map holding the version, and info is announced.
    QTest::newRow("info") << none << Info << QVariantMap { { "info", version("3.1") } } << QStringList { "info" }
                          << none;
    // The same info again changes nothing yet is announced again.
    QTest::newRow("info repeated is announced again")
        << QStringList { Info } << Info << QVariantMap {} << QStringList { "info" } << none;
    // An empty payload is taken as an empty document, not as a parse failure: the version clears
    // and info is announced.
    QTest::newRow("empty info") << QStringList { Info } << "/info " << QVariantMap { { "info", version("") } }
                                << QStringList { "info" } << none;
    // A numeric version reads as empty text.
    QTest::newRow("info version not text") << QStringList { Info } << R"(/info {"service":{"version":3}})"
                                           << QVariantMap { { "info", version("") } } << QStringList { "info" } << none;

    // Status is kept as the text online or offline, and each change logs a Status changed line
    // with the new value.
    QTest::newRow("online") << none << Online << QVariantMap { { "status", "online" } } << QStringList { "status" }
                            << QStringList { "[Inspector] Status changed : online" };
    QTest::newRow("offline") << QStringList { Online } << R"(/status {"service":false})"
                             << QVariantMap { { "status", "offline" } } << QStringList { "status" }
                             << QStringList { "[Inspector] Status changed : offline" };
    // A status equal to the current one emits nothing and logs nothing, unlike a repeated info.
    QTest::newRow("status repeated") << QStringList { Online } << Online << QVariantMap {} << none << none;
    // An empty payload is an empty document, which has no service flag, so the status becomes
    // offline.
    QTest::newRow("empty status is offline")
        << QStringList { Online } << "/status " << QVariantMap { { "status", "offline" } } << QStringList { "status" }
        << QStringList { "[Inspector] Status changed : offline" };
    // Only the boolean true means online; the string "yes" does not.
    QTest::newRow("service not a flag is offline")
        << QStringList { Online } << R"(/status {"service":"yes"})" << QVariantMap { { "status", "offline" } }
        << QStringList { "status" } << QStringList { "[Inspector] Status changed : offline" };
    // A top-level array is treated as an empty document: no service flag, so offline, and no parse
    // failure.
    QTest::newRow("array is an empty document")
        << QStringList { Online } << "/status [true]" << QVariantMap { { "status", "offline" } }
        << QStringList { "status" } << QStringList { "[Inspector] Status changed : offline" };

    // audioVolume is the internal card's volume, here 40.
    QTest::newRow("volume") << none << Volume40 << QVariantMap { { "audioVolume", 40 } }
                            << QStringList { "audioVolume" } << none;
    QTest::newRow("volume repeated") << QStringList { Volume40 } << Volume40 << QVariantMap {} << none << none;
    // A document without the internal card sets the volume to 0 and announces it, since 40
    // differs.
    QTest::newRow("audio without internal card")
        << QStringList { Volume40 } << R"(/audio {"usb":{"volume":70}})" << QVariantMap { { "audioVolume", 0 } }
        << QStringList { "audioVolume" } << none;
    // With no volume received yet, audioVolume is already 0, so the same document changes nothing
    // and emits nothing.
    QTest::newRow("audio without internal card at 0")
        << none << R"(/audio {"usb":{"volume":70}})" << QVariantMap {} << none << none;
    // A volume given as the string "55" reads as 0.
    QTest::newRow("volume as text") << QStringList { Volume40 } << R"(/audio {"internal":{"volume":"55"}})"
                                    << QVariantMap { { "audioVolume", 0 } } << QStringList { "audioVolume" } << none;
    // A fractional 55.5 reads as 0, not 55.
    QTest::newRow("volume not whole") << QStringList { Volume40 } << R"(/audio {"internal":{"volume":55.5}})"
                                      << QVariantMap { { "audioVolume", 0 } } << QStringList { "audioVolume" } << none;

    // A valid statistics document changes no property and emits nothing, on each of the three
    // topics.
    for (const char* stats : { "/stats/cpu", "/stats/memory", "/stats/disk" }) {
        QTest::addRow("%s kept nowhere", stats)
            << none << QString(QLatin1String(stats) + QLatin1String(R"( {"load":[1,2],"total":1000})"))
            << QVariantMap {} << none << none;
    }

    // The logged reason is the parser's own description of the error, not the payload; the status
    // and volume set first stay as they were.
    QTest::newRow("not JSON") << QStringList { Online, Volume40 } << "/status not json" << QVariantMap {} << none
                              << QStringList { "[Inspector] Failed to parse JSON message: illegal value" };
    // Statistics topics are parsed as well, so a broken document there is logged.
    QTest::newRow("not JSON on a statistics topic")
        << none << "/stats/cpu {\"load\":" << QVariantMap {} << none
        << QStringList { "[Inspector] Failed to parse JSON message: unterminated object" };
    // /power is not a topic the inspector keeps, so a valid document on it changes nothing and
    // logs nothing.
    QTest::newRow("unknown topic under the base")
        << QStringList { Online } << R"(/power {"service":false})" << QVariantMap {} << none << none;
}

void TestInspector::documents()
{
    // Only lines starting with [Inspector] are compared with a row's log column; no row lists the
    // Processing lines, which debugLinesNameTheTopic checks on its own.
    DocumentTable(*m_rig, m_rig->recorder(), QStringLiteral("[Inspector]")).check();
}

void TestInspector::debugLinesNameTheTopic()
{
    LogCapture log;
    // Info and status each log a Processing line naming the full topic under the rig's base; the
    // audio document logs none, so the list holds exactly two.
    QVERIFY(m_rig->send({ Info, Online, Volume40 }));
    const QString base = m_rig->base();
    QCOMPARE(log.texts(QStringLiteral("[Inspector] Processing")),
        QStringList({ "[Inspector] Processing info topic " + base + "/info",
            "[Inspector] Processing status topic " + base + "/status" }));
}

// Every client sees every message of the shared client: one on "x/" + base passes the substring filter but is
// dispatched only by its exact topic.
void TestInspector::topicWithTextBeforeBase()
{
    QVERIFY(m_rig->sendTo(QStringLiteral("x/") + m_rig->base() + QStringLiteral("/status"), "{\"service\":true}"));
    // status() is still the empty text it has before any status arrives, not offline.
    QCOMPARE(m_rig->client().status(), QString());
    QCOMPARE(m_rig->recorder().names(), QStringList());
}

// Parsed like every message that passes the filter, then dropped.
void TestInspector::otherTopicsUnderBase()
{
    // A status and a volume are set first, so a change to either would show in the snapshot.
    QVERIFY(m_rig->send({ Online, Volume40 }));
    QVERIFY(m_rig->listenToAll());
    const QVariantMap before = m_rig->recorder().snapshot();
    // Clearing the recorded names leaves only what the three messages below emit.
    m_rig->recorder().clear();

    LogCapture log;
    // The request topic with its empty payload raises no error, so the non-JSON audio/set payload
    // gives the single parse failure.
    QVERIFY(m_rig->send({ R"(/power {"service":false})", "/power/reboot/request/1 ", "/audio/set not json" }));
    QCOMPARE(m_rig->recorder().snapshot(), before);
    QCOMPARE(m_rig->recorder().names(), QStringList());
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Inspector]")),
        QStringList { "[Inspector] Failed to parse JSON message: illegal value" });
}

void TestInspector::refreshOnEveryConnection()
{
    // The first refresh goes out as soon as the client connects in init.
    QVERIFY(m_rig->waitPublished(Refresh.size()));
    QCOMPARE(m_rig->published(), Refresh);

    m_rig->fake().clearRecords();
    LogCapture log;
    // Reconnecting publishes the same four requests again and logs Refreshing data once.
    QVERIFY(m_rig->reconnect());
    QVERIFY(m_rig->waitPublished(Refresh.size()));
    QCOMPARE(m_rig->published(), Refresh);
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Inspector]")), QStringList { "[Inspector] Refreshing data" });
}

void TestInspector::requests_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QStringList>("published");
    QTest::addColumn<QStringList>("logs");

    // refresh() publishes the same four requests as a connection does.
    QTest::newRow("refresh") << "refresh" << Refresh << QStringList { "[Inspector] Refreshing data" };
    QTest::newRow("volume") << "volume 55" << QStringList { R"(/audio/set {"internal":{"volume":55}})" }
                            << QStringList { "[Inspector] Setting 'internal' audio volume : 55%" };
    // No clamping: 140 goes out as it is and is logged as 140%.
    QTest::newRow("volume out of range goes out unchanged")
        << "volume 140" << QStringList { R"(/audio/set {"internal":{"volume":140}})" }
        << QStringList { "[Inspector] Setting 'internal' audio volume : 140%" };
    QTest::newRow("play")
        << "play /usr/share/lane/sounds/valid.wav"
        << QStringList { R"(/audio/play {"device":"internal","filepath":"/usr/share/lane/sounds/valid.wav"})" }
        << QStringList { "[Inspector] Playing audio file (card='internal') : "
                         "/usr/share/lane/sounds/valid.wav" };
    // The quotes in the path are escaped in the JSON payload but logged as written.
    QTest::newRow("play a path with quotes")
        << R"(play /tmp/a "b".wav)"
        << QStringList { R"(/audio/play {"device":"internal","filepath":"/tmp/a \"b\".wav"})" }
        << QStringList { R"([Inspector] Playing audio file (card='internal') : /tmp/a "b".wav)" };
    // A power request goes to its request topic with id 1 and an empty payload, at once because
    // init set the delay to 0.
    QTest::newRow("reboot") << "reboot" << QStringList { "/power/reboot/request/1 " }
                            << QStringList { "[Inspector] Requesting System reboot" };
    QTest::newRow("shutdown") << "shutdown" << QStringList { "/power/shutdown/request/1 " }
                              << QStringList { "[Inspector] Requesting System shutdown" };
}

void TestInspector::requests()
{
    QFETCH(QString, call);
    QFETCH(QStringList, published);
    QFETCH(QStringList, logs);

    // Waits for the connection's refresh and clears it, so only this call's requests are compared.
    QVERIFY(m_rig->waitPublished(Refresh.size()));
    m_rig->fake().clearRecords();
    LogCapture log;

    // The first word picks the method and the rest, spaces kept, is its argument: play /tmp/a
    // "b".wav gives the path /tmp/a "b".wav.
    const QString name = call.section(QLatin1Char(' '), 0, 0);
    const QString argument = call.section(QLatin1Char(' '), 1);
    if (name == QLatin1String("refresh"))
        m_rig->client().refresh();
    else if (name == QLatin1String("volume"))
        m_rig->client().setAudioVolume(argument.toInt());
    else if (name == QLatin1String("play"))
        m_rig->client().audioPlay(argument);
    else if (name == QLatin1String("reboot"))
        m_rig->client().systemReboot();
    else if (name == QLatin1String("shutdown"))
        m_rig->client().systemShutdown();

    QVERIFY(m_rig->waitPublished(published.size()));
    // The fence lets any further request arrive before the exact list is compared.
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));
    QCOMPARE(m_rig->published(), published);
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Inspector]")), logs);
}

void TestInspector::writingVolumeOnlyAsks()
{
    QVERIFY(m_rig->send({ Volume40 }));
    m_rig->fake().clearRecords();
    m_rig->recorder().clear();

    // Writing the property returns true and publishes a set request, but audioVolume stays 40 and
    // nothing is emitted: the value changes only when the service reports it.
    QVERIFY(m_rig->client().setProperty("audioVolume", 70));
    QVERIFY(m_rig->waitPublished(1));
    QCOMPARE(m_rig->published(), QStringList { R"(/audio/set {"internal":{"volume":70}})" });
    QCOMPARE(m_rig->client().audioVolume(), 40);
    QCOMPARE(m_rig->recorder().names(), QStringList());

    // The service's audio document with 70 is what finally changes the property and announces it.
    QVERIFY(m_rig->send({ R"(/audio {"internal":{"volume":70}})" }));
    QCOMPARE(m_rig->client().audioVolume(), 70);
    QCOMPARE(m_rig->recorder().names(), QStringList { "audioVolume" });
}

void TestInspector::powerRequestsAfterDelay_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("signal");

    QTest::newRow("reboot") << "/power/reboot"
                            << "systemRebootStarted";
    QTest::newRow("shutdown") << "/power/shutdown"
                              << "systemShutdownStarted";
}

// The signal comes at once so the interface can show its busy screen; the request follows after the delay, and every
// call makes its own.
void TestInspector::powerRequestsAfterDelay()
{
    QFETCH(QString, method);
    QFETCH(QString, signal);

    // With a 100 ms delay, each call's signal comes before its request is published.
    m_rig->client().setPowerDelay(100);
    // How many requests the fake had received when the signal fired; it stays -1 if no signal
    // comes.
    int publishedAtSignal = -1;
    // Both signals are connected, so whichever the row's call emits is recorded.
    connect(&m_rig->client(), &Inspector::systemRebootStarted, this,
        [this, &publishedAtSignal] { publishedAtSignal = m_rig->fake().requests().size(); });
    connect(&m_rig->client(), &Inspector::systemShutdownStarted, this,
        [this, &publishedAtSignal] { publishedAtSignal = m_rig->fake().requests().size(); });

    const auto call = [&] {
        if (method == QLatin1String("/power/reboot"))
            m_rig->client().systemReboot();
        else
            m_rig->client().systemShutdown();
    };
    call();
    QCOMPARE(m_rig->recorder().names(), QStringList { signal });
    // No request had reached the fake yet when the first signal fired.
    QCOMPARE(publishedAtSignal, 0);
    // A second call before the first request goes out still makes a request of its own.
    call();
    QCOMPARE(m_rig->recorder().names(), QStringList({ signal, signal }));

    // Both delayed requests arrive, and the fence shows no third one follows.
    QVERIFY(m_rig->fake().waitRequests(2));
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));
    const auto requests = m_rig->fake().requests();
    QCOMPARE(requests.size(), 2);
    for (const auto& request : requests) {
        QCOMPARE(request.method, method);
        QCOMPARE(request.id, QStringLiteral("1"));
        QCOMPARE(request.payload, QByteArray());
    }
}

void TestInspector::pendingPowerRequestGoesWithInspector()
{
    // Dropping the client destroys it while its 50 ms delay is still running; the wait below is
    // five times that delay.
    m_rig->client().setPowerDelay(50);
    m_rig->client().systemReboot();
    m_rig->dropClient();
    // A request that outlived its inspector would be out by now.
    QTest::qWait(250);
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));
    QCOMPARE(m_rig->fake().requests().size(), 0);
}

void TestInspector::scheduledShutdown()
{
    LogCapture log;
    // A schedule of 0 seconds shuts down as systemShutdown does: the started signal, then a
    // request on /power/shutdown.
    m_rig->client().scheduleShutdown(0);
    QVERIFY(m_rig->fake().waitRequests(1));
    QCOMPARE(m_rig->fake().requests().first().method, QStringLiteral("/power/shutdown"));
    QCOMPARE(m_rig->recorder().names(), QStringList { "systemShutdownStarted" });
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Inspector]")),
        QStringList(
            { "[Inspector] Scheduling System shutdown in : 0 sec(s)", "[Inspector] Requesting System shutdown" }));
}

void TestInspector::laterScheduleIgnored()
{
    LogCapture log;
    m_rig->client().scheduleShutdown(0);
    // A second schedule while the first is pending is neither logged nor run, so only one request
    // goes out.
    m_rig->client().scheduleShutdown(60);
    QVERIFY(m_rig->fake().waitRequests(1));
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));
    QCOMPARE(m_rig->fake().requests().size(), 1);
    QCOMPARE(m_rig->recorder().names(), QStringList { "systemShutdownStarted" });
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Inspector]")),
        QStringList(
            { "[Inspector] Scheduling System shutdown in : 0 sec(s)", "[Inspector] Requesting System shutdown" }));
}

void TestInspector::abortShutdown()
{
    LogCapture log;
    // Aborting with nothing scheduled logs nothing; only the abort of a running schedule is
    // logged, and the second abort is silent.
    m_rig->client().abortShutdown();
    m_rig->client().scheduleShutdown(60);
    m_rig->client().abortShutdown();
    m_rig->client().abortShutdown();
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Inspector]")),
        QStringList(
            { "[Inspector] Scheduling System shutdown in : 60 sec(s)", "[Inspector] Aborting System shutdown" }));

    // Once aborted, a new schedule is taken.
    m_rig->client().scheduleShutdown(0);
    QVERIFY(m_rig->fake().waitRequests(1));
    QCOMPARE(m_rig->recorder().names(), QStringList { "systemShutdownStarted" });
}

void TestInspector::shutdownDelayOutOfRange_data()
{
    QTest::addColumn<int>("sec");
    QTest::addColumn<bool>("scheduled");

    // 2147483 seconds is 2147483000 ms, still within a 32-bit int whose maximum is 2147483647.
    QTest::newRow("largest the timer holds") << 2147483 << true;
    // 2147484 seconds is 2147484000 ms, past that maximum, so the schedule is refused.
    QTest::newRow("one second more") << 2147484 << false;
    // In 32 bits this product wraps to 704 ms: the machine would go down at once.
    QTest::newRow("wraps to a short delay") << 4294968 << false;
    // int max is refused like any delay past the limit, and a negative delay is refused too.
    QTest::newRow("int max") << std::numeric_limits<int>::max() << false;
    QTest::newRow("negative") << -1 << false;
}

void TestInspector::shutdownDelayOutOfRange()
{
    QFETCH(int, sec);
    QFETCH(bool, scheduled);

    LogCapture log;
    m_rig->client().scheduleShutdown(sec);
    // A running schedule is the only one that can be aborted.
    m_rig->client().abortShutdown();
    // For a refused delay the log shows only the warning, since aborting with nothing scheduled
    // logs nothing.
    const QString secs = QString::number(sec) + QStringLiteral(" sec(s)");
    const QStringList expected = scheduled
        ? QStringList { "[Inspector] Scheduling System shutdown in : " + secs, "[Inspector] Aborting System shutdown" }
        : QStringList { "[Inspector] WARN: Cannot schedule System shutdown in : " + secs };
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Inspector]")), expected);

    // Neither case may publish a request or emit systemShutdownStarted.
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));
    QCOMPARE(m_rig->fake().requests().size(), 0);
    QCOMPARE(m_rig->recorder().names(), QStringList());
}

void TestInspector::monitor()
{
    QVERIFY(m_rig->waitPublished(Refresh.size()));
    m_rig->fake().clearRecords();

    LogCapture log;
    // A negative interval is refused with a warning and starts nothing.
    m_rig->client().monitor(-5);
    // 30 ms starts the monitor, which refreshes at once.
    m_rig->client().monitor(30);
    // One refresh at once, then one per expiry.
    QVERIFY(m_rig->waitPublished(3 * Refresh.size()));
    // Stopping twice logs Monitor stopped both times, unlike abortShutdown, which is silent with
    // nothing pending.
    m_rig->client().monitor(0);
    m_rig->client().monitor(0);

    const QStringList texts = log.textsAboveDebug(QStringLiteral("[Inspector]"));
    QVERIFY(texts.size() >= 6);
    QCOMPARE(texts.mid(0, 3),
        QStringList({ "[Inspector] WARN: Invalid monitor interval : -5 msec(s)",
            "[Inspector] Monitor started : 30 msec(s)", "[Inspector] Refreshing data" }));
    QCOMPARE(
        texts.mid(texts.size() - 2), QStringList({ "[Inspector] Monitor stopped", "[Inspector] Monitor stopped" }));
    // Only the first two refreshes are compared, since the timer may fire again before the monitor
    // stops.
    QCOMPARE(m_rig->published().mid(0, 2 * Refresh.size()), Refresh + Refresh);
}

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestInspector)
#include "tst_inspector.moc"

#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "common/MqttClient.h"
#include "support/LaneRig.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/WaitUntil.h"
#include "terminal/RemoteTerminal.h"
#include "terminal/Terminal.h"
#include "terminal/Zone.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <deque>
#include <memory>

// The next-zone guard against a peer terminal whose retained documents the test publishes on the peer's own broker,
// over a real terminal on its own broker whose finished passages the test announces. Every test case has a base topic
// of its own on the peer, so that nothing retained leaks between cases. A fence is a marker in an info document: once
// the remote terminal shows it, everything published before it on the peer has been read.

namespace {

const QString ZonePrefix = QStringLiteral("[Zone] ");
const QString RemotePrefix = QStringLiteral("[RemoteTerminal] ");

// Short, yet a connection attempt on a loaded machine fits in it.
constexpr unsigned RetryMs = 200;
// One minute of the time-out where a test waits for it.
constexpr int ShortMinuteMs = 20;

QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson();
}

QByteArray info(const QString& serialNum)
{
    return json(
        { { "terminal",
              QJsonObject { { "customsId", "12" }, { "customsName", "Piraeus" }, { "locationId", "7" },
                  { "locationName", "Gate 7" }, { "serialNum", serialNum }, { "type", "CARD_COLLECTION_MACHINE" } } },
            { "version", "2.4.1" } });
}

QByteArray statusDocument(bool occupied, const QString& state = QStringLiteral("Ready"), const QJsonValue& error = {})
{
    return json({ { "service", true }, { "occupied", occupied }, { "state", state }, { "error", error } });
}

// A zone as the terminal makes it, over the rig's terminal with a configuration store of its own.
struct ZoneUnderTest
{
    std::unique_ptr<Config> config;
    std::unique_ptr<Zone> zone;

    RemoteTerminal& remote() const { return *zone->remoteTerminal(); }
};

} // namespace

class TestZone : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void url_data();
    void url();
    void noHost_data();
    void noHost();
    void disabled();
    void constructedWithUrl();
    void bareHost();
    void terminalsZone();

    void followsPeer();
    void status_data();
    void status();
    void mirror();
    void foreign_data();
    void foreign();

    void localPassage_data();
    void localPassage();
    void timeout_data();
    void timeout();
    void timeoutTurnedOff();
    void timeoutTurnedOn();

    void configuration();
    void peerLost_data();
    void peerLost();
    void disabledWhilePeerAway();
    void disabledWhileOccupied();

private:
    // A zone whose "zone/terminal" is text; minutes of time-out, each unitMs long.
    ZoneUnderTest& makeZone(const QString& text, int minutes = 5, int unitMs = Zone::MinuteMs);
    // "zone/terminal" naming the peer under the test's base.
    QString peerText() const
    {
        return QStringLiteral("127.0.0.1:") + QString::number(m_peer.port()) + QLatin1Char('/') + m_root;
    }
    bool publish(const QString& topic, const QByteArray& payload, bool retain = true);
    bool publishStatus(const QByteArray& payload) { return publish(m_root + QStringLiteral("/status"), payload); }
    // A zone that follows the peer: it has read the retained status (not occupied, Ready); null when it does not.
    const ZoneUnderTest* following(int minutes = 5, int unitMs = Zone::MinuteMs);
    bool fence(const RemoteTerminal& remote);
    bool restartPeer();

    MqttBroker m_local;
    MqttBroker m_peer;
    std::unique_ptr<LaneRig> m_rig;
    std::unique_ptr<manager::MqttClient> m_publisher;
    std::deque<ZoneUnderTest> m_zones; // references stay valid as zones are added
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
    int m_cases = 0;
    int m_fences = 0;
};

void TestZone::initTestCase()
{
    QVERIFY2(m_local.start(), m_local.log().constData());
    QVERIFY2(m_peer.start(), m_peer.log().constData());
    m_rig = std::make_unique<LaneRig>(m_local);
    QVERIFY(m_rig->start());

    m_publisher = std::make_unique<manager::MqttClient>();
    m_publisher->setHostname(m_peer.host());
    m_publisher->setPort(m_peer.port());
    m_publisher->setRetryMillis(RetryMs);
    m_publisher->connect();
    QVERIFY(waitUntil([this] { return m_publisher->isConnected(); }));
}

void TestZone::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_root = QStringLiteral("peer/%1/%2").arg(QLatin1String(QTest::currentTestFunction())).arg(++m_cases);
}

void TestZone::cleanup()
{
    m_zones.clear();
    m_dir.reset();
}

void TestZone::cleanupTestCase()
{
    m_publisher.reset();
    m_rig.reset();
}

ZoneUnderTest& TestZone::makeZone(const QString& text, int minutes, int unitMs)
{
    ZoneUnderTest z;
    z.config = std::make_unique<Config>(
        m_dir->filePath(QStringLiteral("zone%1.conf").arg(m_zones.size())), ConfigDefaults::table());
    z.config->set(QStringLiteral("zone/terminal"), text);
    z.config->set(QStringLiteral("zone/occupancyTimeoutMin"), minutes);
    z.zone = std::make_unique<Zone>(*z.config, &m_rig->terminal());
    z.zone->setMinuteMs(unitMs);
    z.remote().setReconnectMs(RetryMs);
    m_zones.push_back(std::move(z));
    return m_zones.back();
}

bool TestZone::publish(const QString& topic, const QByteArray& payload, bool retain)
{
    return waitUntil([this] { return m_publisher->isConnected(); }) && m_publisher->publish(payload, topic, 0, retain);
}

const ZoneUnderTest* TestZone::following(int minutes, int unitMs)
{
    if (!publishStatus(statusDocument(false)))
        return nullptr;
    const ZoneUnderTest& z = makeZone(peerText(), minutes, unitMs);
    // The status is subscribed last: once its retained document is read, both subscriptions are in force.
    return waitUntil([&z] { return z.remote().state() == RemoteTerminal::Ready; }) ? &z : nullptr;
}

bool TestZone::fence(const RemoteTerminal& remote)
{
    const QString marker = QStringLiteral("fence-%1").arg(++m_fences);
    return publish(m_root + QStringLiteral("/info"), info(marker), false)
        && waitUntil([&remote, marker] { return remote.serialNum() == marker; });
}

bool TestZone::restartPeer()
{
    return m_peer.restart() && waitUntil([this] { return m_publisher->isConnected(); });
}

// --- Configuration and connection ------------------------------------------------------------------------------------

void TestZone::url_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("root");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("empty") << ""
                           << ""
                           << "" << false;
    QTest::newRow("bare host") << "127.0.0.1"
                               << "mqtt://127.0.0.1"
                               << "" << true;
    QTest::newRow("host and port") << "127.0.0.1:9"
                                   << "mqtt://127.0.0.1:9"
                                   << "" << true;
    QTest::newRow("path") << "127.0.0.1:9/orvo/ui"
                          << "mqtt://127.0.0.1:9/orvo/ui"
                          << "orvo/ui" << true;
    QTest::newRow("encoded path") << "127.0.0.1:9/lane%201/a%2Fb"
                                  << "mqtt://127.0.0.1:9/lane 1/a%2Fb"
                                  << "lane 1/a/b" << true;
    QTest::newRow("scheme kept") << "tcp://user:secret@127.0.0.1:9/base"
                                 << "tcp://user:secret@127.0.0.1:9/base"
                                 << "base" << true;
    // No host to reach: the zone is disabled.
    QTest::newRow("no host") << "host//base"
                             << ""
                             << "" << false;
    QTest::newRow("no host after the scheme") << "mqtt://:1883/base"
                                              << ""
                                              << "" << false;
}

void TestZone::url()
{
    QFETCH(QString, text);
    QFETCH(QString, url);
    QFETCH(QString, root);
    QFETCH(bool, enabled);

    const ZoneUnderTest& z = makeZone(text);
    QCOMPARE(z.remote().url().toString(), url);
    QCOMPARE(z.remote().rootTopic(), root);
    QCOMPARE(z.zone->isEnabled(), enabled);
}

void TestZone::noHost_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown"); // the value as the error names it

    QTest::newRow("double slash") << "host//base"
                                  << "host//base";
    QTest::newRow("empty host") << "mqtt://:1883/base"
                                << "mqtt://:1883/base";
    // The password stays out of the log.
    QTest::newRow("credentials") << "tcp://user:secret@:9/base"
                                 << "tcp://user@:9/base";
    // The value comes from outside: a line break in it must not start a log line of its own.
    QTest::newRow("line separator") << QStringLiteral("host//base\u2028[Zone] FREE")
                                    << QStringLiteral("host//base\\u{2028}[Zone] FREE");
}

// An address without a host disables the zone with an error naming it: a successful passage leaves the zone free
// instead of occupied for its whole time-out.
void TestZone::noHost()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);

    LogCapture log;
    const ZoneUnderTest& z = makeZone(text);
    QVERIFY(!z.zone->isEnabled());
    QCOMPARE(log.texts(QtCriticalMsg).filter(ZonePrefix),
        QStringList(ZonePrefix + QStringLiteral("ERROR: Zone address has no host, zone disabled : ") + shown));
    QVERIFY(!log.texts(QString()).join(QLatin1Char('\n')).contains(QLatin1String("secret")));
    emit m_rig->terminal().sessionFinished(true);
    QVERIFY(!z.zone->isOccupied());
}

void TestZone::disabled()
{
    LogCapture log;
    const ZoneUnderTest& z = makeZone(QString());
    QSignalSpy changed(z.zone.get(), &Zone::isOccupiedChanged);

    // No connection is tried at all.
    QVERIFY(!z.zone->isEnabled());
    QCOMPARE(z.remote().state(), RemoteTerminal::Init);
    QVERIFY(z.remote().reason().isEmpty());
    QVERIFY(log.texts(RemotePrefix).isEmpty());

    // A passage of this lane does not occupy a zone nobody guards.
    emit m_rig->terminal().sessionFinished(true);
    QVERIFY(!z.zone->isOccupied());
    QVERIFY(z.zone->lastChange().isNull());
    QCOMPARE(changed.count(), 0);
}

void TestZone::constructedWithUrl()
{
    LogCapture log;
    QVERIFY(publishStatus(statusDocument(true)));
    const QUrl url(QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(m_peer.port()).arg(m_root));
    RemoteTerminal remote(url);
    QVERIFY(waitUntil([&remote] { return remote.state() == RemoteTerminal::Ready; }));
    QVERIFY(remote.isOccupied());
    QVERIFY(log.texts(RemotePrefix).contains(RemotePrefix + QStringLiteral("Connected to remote terminal broker")));

    // An invalid URL is refused at once.
    RemoteTerminal invalid(QUrl(QStringLiteral("mqtt://[::1")));
    QCOMPARE(invalid.state(), RemoteTerminal::Error);
    QCOMPARE(invalid.reason(), QStringLiteral("Disconnected"));
    QVERIFY(
        log.texts(QtCriticalMsg).contains(RemotePrefix + QStringLiteral("ERROR: Cannot init : MQTT url is invalid")));
}

void TestZone::bareHost()
{
    // Without a path the peer's base is empty: its documents are "/info" and "/status".
    m_root.clear();
    QVERIFY(publishStatus(statusDocument(true)));
    const ZoneUnderTest& z = makeZone(QStringLiteral("127.0.0.1:") + QString::number(m_peer.port()));
    QVERIFY(waitUntil([&z] { return z.zone->isOccupied(); }));
    QVERIFY(fence(z.remote()));
    QCOMPARE(z.remote().type(), QStringLiteral("CARD_COLLECTION_MACHINE"));

    // The shared retained documents go again.
    QVERIFY(publish(QStringLiteral("/status"), QByteArray()));
    QVERIFY(publish(QStringLiteral("/info"), QByteArray()));
}

void TestZone::terminalsZone()
{
    Zone& zone = *m_rig->terminal().zone();
    QVERIFY(!zone.isEnabled());

    QVERIFY(publishStatus(statusDocument(true)));
    m_rig->config().set(QStringLiteral("zone/terminal"), peerText());
    QVERIFY(zone.isEnabled());
    QVERIFY(waitUntil([&zone] { return zone.isOccupied(); }));

    m_rig->config().set(QStringLiteral("zone/terminal"), QString());
    QVERIFY(!zone.isEnabled());
    QCOMPARE(zone.remoteTerminal()->state(), RemoteTerminal::Error);
    QVERIFY(!zone.isOccupied());
    // Freed by the peer for the next test case's terminal: guarded again, the zone is as the peer was last heard.
    m_rig->config().set(QStringLiteral("zone/terminal"), peerText());
    QVERIFY(zone.isOccupied());
    QVERIFY(publishStatus(statusDocument(false)));
    QVERIFY(waitUntil([&zone] { return !zone.isOccupied(); }));
    m_rig->config().set(QStringLiteral("zone/terminal"), QString());
}

// --- What the peer says ----------------------------------------------------------------------------------------------

void TestZone::followsPeer()
{
    const ZoneUnderTest* followed = following();
    QVERIFY(followed);
    const ZoneUnderTest& z = *followed;
    Zone& zone = *z.zone;
    QVERIFY(zone.isEnabled());
    QVERIFY(!zone.isOccupied());
    QSignalSpy changed(&zone, &Zone::isOccupiedChanged);
    QSignalSpy occupied(&zone, &Zone::occupied);
    QSignalSpy freed(&zone, &Zone::freed);
    LogCapture log;

    const QDateTime before = QDateTime::currentDateTime();
    QVERIFY(publishStatus(statusDocument(true)));
    QVERIFY(changed.wait(WaitUntilDefaultMs));
    QVERIFY(zone.isOccupied());
    QCOMPARE(occupied.count(), 1);
    QCOMPARE(freed.count(), 0);
    QVERIFY(zone.lastChange() >= before);

    // The same occupancy again changes nothing.
    QVERIFY(publishStatus(statusDocument(true, QStringLiteral("Busy"))));
    QVERIFY(fence(z.remote()));
    QCOMPARE(z.remote().state(), RemoteTerminal::Busy);
    QCOMPARE(changed.count(), 1);

    QVERIFY(publishStatus(statusDocument(false)));
    QVERIFY(changed.wait(WaitUntilDefaultMs));
    QVERIFY(!zone.isOccupied());
    QCOMPARE(freed.count(), 1);
    QCOMPARE(log.texts(ZonePrefix),
        QStringList({ ZonePrefix + QStringLiteral("WARN: Zone is : OCCUPIED"),
            ZonePrefix + QStringLiteral("WARN: Zone is : FREE") }));
    QCOMPARE(log.texts(QtWarningMsg).filter(ZonePrefix).size(), 2);
}

void TestZone::status_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("occupied");
    QTest::addColumn<QString>("line");

    QTest::newRow("ready, error null") << statusDocument(false, QStringLiteral("Ready"), QJsonValue::Null)
                                       << int(RemoteTerminal::Ready) << "" << false << "State changed : (2) Ready ";
    QTest::newRow("error with reason") << statusDocument(false, QStringLiteral("Error"), QStringLiteral("Barrier"))
                                       << int(RemoteTerminal::Error) << "Barrier" << false
                                       << "State changed : (3) Error (reason=Barrier)";
    QTest::newRow("stopped") << statusDocument(true, QStringLiteral("Stopped")) << int(RemoteTerminal::Stopped) << ""
                             << true << "State changed : (4) Stopped ";
    QTest::newRow("unknown word") << statusDocument(false, QStringLiteral("Sleeping")) << int(RemoteTerminal::Init)
                                  << "" << false << "State changed : (0) Init ";
    QTest::newRow("lower case") << statusDocument(false, QStringLiteral("ready")) << int(RemoteTerminal::Init) << ""
                                << false << "State changed : (0) Init ";
    // The peer's last will: out of service, and the occupancy stays what the peer said last.
    QTest::newRow("last will") << QByteArray(R"({"service": false})") << int(RemoteTerminal::Error)
                               << "Remote terminal inoperational" << true
                               << "State changed : (3) Error (reason=Remote terminal inoperational)";
    QTest::newRow("empty payload") << QByteArray("") << int(RemoteTerminal::Error) << "Remote terminal inoperational"
                                   << true << "State changed : (3) Error (reason=Remote terminal inoperational)";
    QTest::newRow("text ends at NUL") << QByteArray(R"({"service":true,"state":"Stopped"})") + '\0' + "garbage"
                                      << int(RemoteTerminal::Stopped) << "" << false << "State changed : (4) Stopped ";
}

void TestZone::status()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, state);
    QFETCH(QString, reason);
    QFETCH(bool, occupied);
    QFETCH(QString, line);

    const ZoneUnderTest* followed = following();
    QVERIFY(followed);
    const ZoneUnderTest& z = *followed;
    QVERIFY(publishStatus(statusDocument(true, QStringLiteral("Busy"), QStringLiteral("Before"))));
    QVERIFY(waitUntil([&z] { return z.zone->isOccupied(); }));

    LogCapture log;
    QSignalSpy stateChanged(&z.remote(), &RemoteTerminal::stateChanged);
    QVERIFY(publishStatus(payload));
    QVERIFY(fence(z.remote()));
    QCOMPARE(int(z.remote().state()), state);
    QCOMPARE(z.remote().reason(), reason);
    QCOMPARE(z.remote().isOccupied(), occupied);
    QCOMPARE(z.zone->isOccupied(), occupied);
    QCOMPARE(stateChanged.count(), 1);
    QCOMPARE(log.texts(RemotePrefix + QStringLiteral("State changed")), QStringList(RemotePrefix + line));
}

void TestZone::mirror()
{
    const ZoneUnderTest* followed = following();
    QVERIFY(followed);
    const ZoneUnderTest& z = *followed;
    RemoteTerminal& remote = z.remote();
    LogCapture log;

    QVERIFY(publish(m_root + QStringLiteral("/info"), info(QStringLiteral("TS0099"))));
    QVERIFY(waitUntil([&remote] { return remote.serialNum() == QLatin1String("TS0099"); }));
    QCOMPARE(remote.type(), QStringLiteral("CARD_COLLECTION_MACHINE"));
    QCOMPARE(remote.customsId(), QStringLiteral("12"));
    QCOMPARE(remote.customsName(), QStringLiteral("Piraeus"));
    QCOMPARE(remote.locationId(), QStringLiteral("7"));
    QCOMPARE(remote.locationName(), QStringLiteral("Gate 7"));
    QCOMPARE(log.texts(RemotePrefix).mid(0, 5),
        QStringList({ RemotePrefix + QStringLiteral("--- REMOTE TERMINAL -----------------------"),
            RemotePrefix + QStringLiteral(" Type      : CARD_COLLECTION_MACHINE"),
            RemotePrefix + QStringLiteral(" S/N       : TS0099"), RemotePrefix + QStringLiteral(" Location  : Gate 7"),
            RemotePrefix + QStringLiteral("-------------------------------------------") }));

    // The barrier's turn is told after its property.
    QStringList order;
    connect(&remote, &RemoteTerminal::isBarrierOpenChanged, this, [&order] { order << "changed"; });
    connect(&remote, &RemoteTerminal::barrierOpened, this, [&order] { order << "opened"; });
    connect(&remote, &RemoteTerminal::barrierClosed, this, [&order] { order << "closed"; });
    QJsonObject document { { "service", true }, { "state", "Ready" }, { "uptime", 3600 }, { "cardLevel", "LOW" },
        { "cardLevel%", 12 }, { "cardLevelPercent", 99 }, { "barrier", QJsonObject { { "isOpen", true } } } };
    QVERIFY(publishStatus(json(document)));
    QVERIFY(fence(remote));
    QCOMPARE(remote.uptime(), 3600);
    QCOMPARE(remote.cardLevel(), QStringLiteral("LOW"));
    QCOMPARE(remote.cardLevelPercent(), 12);
    QVERIFY(remote.isBarrierOpen());

    // Missing members read as their empty values.
    QVERIFY(publishStatus(json({ { "service", true }, { "state", "Ready" } })));
    QVERIFY(fence(remote));
    QCOMPARE(remote.uptime(), 0);
    QCOMPARE(remote.cardLevel(), QString());
    QCOMPARE(remote.cardLevelPercent(), 0);
    QVERIFY(!remote.isBarrierOpen());
    QCOMPARE(order, QStringList({ "changed", "opened", "changed", "closed" }));
}

void TestZone::foreign_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("not JSON") << "/status" << QByteArray(R"({"service": true, "occupied": tru)");
    // Valid JSON, yet no document: as the empty object it would read as the peer out of service.
    QTest::newRow("array") << "/status" << QByteArray("[true]");
    QTest::newRow("number") << "/status" << QByteArray("1");
    QTest::newRow("info not JSON") << "/info" << QByteArray("<terminal/>");
    QTest::newRow("info array") << "/info" << QByteArray(R"([{"serialNum": "TS0001"}])");
}

void TestZone::foreign()
{
    QFETCH(QString, suffix);
    QFETCH(QByteArray, payload);

    const ZoneUnderTest* followed = following();
    QVERIFY(followed);
    const ZoneUnderTest& z = *followed;
    QVERIFY(fence(z.remote()));
    const QString serialNum = z.remote().serialNum();
    QSignalSpy stateChanged(&z.remote(), &RemoteTerminal::stateChanged);
    QSignalSpy occupied(&z.remote(), &RemoteTerminal::isOccupiedChanged);
    QSignalSpy serial(&z.remote(), &RemoteTerminal::serialNumChanged);
    LogCapture log;

    const QString topic = m_root + suffix;
    QVERIFY(publish(topic, payload, false));
    QVERIFY(fence(z.remote()));
    QCOMPARE(serial.count(), 1); // the fence's own
    QCOMPARE(stateChanged.count(), 0);
    QCOMPARE(occupied.count(), 0);
    QCOMPARE(z.remote().state(), RemoteTerminal::Ready);
    QVERIFY(!z.zone->isOccupied());
    QVERIFY(serialNum != z.remote().serialNum());

    const QStringList errors = log.texts(QtCriticalMsg).filter(RemotePrefix);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(
                 RemotePrefix + QStringLiteral("ERROR: Failed to parse JSON message (topic=") + topic + ") :"),
        qPrintable(errors.first()));
    QVERIFY(errors.first().endsWith(QStringLiteral(" )")));
}

// --- This lane's passages and the time-out ---------------------------------------------------------------------------

void TestZone::localPassage_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("occupied");

    QTest::newRow("successful") << true << true << true;
    QTest::newRow("failed") << true << false << false;
    QTest::newRow("successful, disabled") << false << true << false;
}

void TestZone::localPassage()
{
    QFETCH(bool, enabled);
    QFETCH(bool, result);
    QFETCH(bool, occupied);

    const ZoneUnderTest* chosen = enabled ? following() : &makeZone(QString());
    QVERIFY(chosen);
    const ZoneUnderTest& z = *chosen;
    QSignalSpy occupiedSpy(z.zone.get(), &Zone::occupied);
    emit m_rig->terminal().sessionFinished(result);
    QCOMPARE(z.zone->isOccupied(), occupied);
    QCOMPARE(occupiedSpy.count(), occupied ? 1 : 0);

    if (enabled) {
        // The peer, still saying free, does not free the zone by repeating it; only a change of its word does.
        QVERIFY(publishStatus(statusDocument(false)));
        QVERIFY(fence(z.remote()));
        QCOMPARE(z.zone->isOccupied(), occupied);
    }
}

void TestZone::timeout_data()
{
    QTest::addColumn<int>("minutes");
    QTest::addColumn<int>("unitMs");
    QTest::addColumn<bool>("freed");

    QTest::newRow("one minute") << 1 << ShortMinuteMs << true;
    QTest::newRow("two minutes") << 2 << ShortMinuteMs << true;
    QTest::newRow("0 never") << 0 << ShortMinuteMs << false;
    QTest::newRow("negative never") << -1 << ShortMinuteMs << false;
    // 641 minutes of 6700417 ms are 2^32 + 1 ms: wrapped into an int, a single millisecond.
    QTest::newRow("beyond a timer's range") << 641 << 6700417 << false;
}

void TestZone::timeout()
{
    QFETCH(int, minutes);
    QFETCH(int, unitMs);
    QFETCH(bool, freed);

    // The reference times out after one short minute; a zone that is to time out sooner or at all does so by then
    // or soon after, and one that is not is still occupied once the reference has been freed.
    const ZoneUnderTest* followed = following(minutes, unitMs);
    const ZoneUnderTest* referenced = following(1, ShortMinuteMs);
    QVERIFY(followed && referenced);
    const ZoneUnderTest& z = *followed;
    const ZoneUnderTest& reference = *referenced;
    LogCapture log;
    emit m_rig->terminal().sessionFinished(true);
    QVERIFY(z.zone->isOccupied());
    QVERIFY(reference.zone->isOccupied());

    QVERIFY(waitUntil([&reference] { return !reference.zone->isOccupied(); }));
    if (freed) {
        QVERIFY(waitUntil([&z] { return !z.zone->isOccupied(); }));
        QCOMPARE(log.texts(ZonePrefix + QStringLiteral("WARN: Timed out waiting for Zone to be freed")).size(), 2);
    } else {
        QVERIFY(z.zone->isOccupied());
        // Only the peer frees it.
        QVERIFY(publishStatus(statusDocument(true)));
        QVERIFY(publishStatus(statusDocument(false)));
        QVERIFY(waitUntil([&z] { return !z.zone->isOccupied(); }));
    }
}

void TestZone::timeoutTurnedOff()
{
    // Occupied with the time-out running, then the time-out is turned off: the zone waits for its peer, it is not
    // freed at once.
    const ZoneUnderTest* followed = following(5, Zone::MinuteMs);
    const ZoneUnderTest* referenced = following(1, ShortMinuteMs);
    QVERIFY(followed && referenced);
    const ZoneUnderTest& z = *followed;
    emit m_rig->terminal().sessionFinished(true);
    z.config->set(QStringLiteral("zone/occupancyTimeoutMin"), 0);
    QVERIFY(waitUntil([referenced] { return !referenced->zone->isOccupied(); }));
    QVERIFY(z.zone->isOccupied());

    QVERIFY(publishStatus(statusDocument(true)));
    QVERIFY(publishStatus(statusDocument(false)));
    QVERIFY(waitUntil([&z] { return !z.zone->isOccupied(); }));
}

void TestZone::timeoutTurnedOn()
{
    // Occupied while there is no time-out, then one is set: it runs from then on.
    const ZoneUnderTest* followed = following(0, ShortMinuteMs);
    QVERIFY(followed);
    const ZoneUnderTest& z = *followed;
    emit m_rig->terminal().sessionFinished(true);
    QVERIFY(z.zone->isOccupied());
    z.config->set(QStringLiteral("zone/occupancyTimeoutMin"), 1);
    QVERIFY(waitUntil([&z] { return !z.zone->isOccupied(); }));
}

// --- Configuration changes and a lost peer ---------------------------------------------------------------------------

void TestZone::configuration()
{
    LogCapture log;
    ZoneUnderTest& z = makeZone(QString());
    RemoteTerminal& remote = z.remote();
    const QString second = m_root;
    m_root += QStringLiteral("/lane");
    QVERIFY(publishStatus(statusDocument(true)));

    // Another group's key is none of the zone's business.
    z.config->set(QStringLiteral("esb/url"), QStringLiteral("http://127.0.0.1:9"));
    QVERIFY(log.texts(ZonePrefix).isEmpty());

    // Enabled: the peer is followed.
    z.config->set(QStringLiteral("zone/terminal"), peerText());
    QCOMPARE(log.texts(ZonePrefix), QStringList(ZonePrefix + QStringLiteral("WARN: Configuration changed. Applying.")));
    QVERIFY(z.zone->isEnabled());
    QVERIFY(waitUntil([&z] { return z.zone->isOccupied(); }));
    QCOMPARE(remote.state(), RemoteTerminal::Ready);

    // Another zone key runs the set-up again, with the same peer: the connection stays.
    QSignalSpy stateChanged(&remote, &RemoteTerminal::stateChanged);
    log.clear();
    z.config->set(QStringLiteral("zone/occupancyTimeoutMin"), 7);
    QVERIFY(fence(remote));
    QCOMPARE(stateChanged.count(), 0);
    QVERIFY(log.texts(RemotePrefix + QStringLiteral("Connected")).isEmpty());
    QCOMPARE(log.texts(ZonePrefix), QStringList(ZonePrefix + QStringLiteral("WARN: Configuration changed. Applying.")));

    // Disabled: the connection is closed, and the zone holds no truck for the lane any more.
    log.clear();
    z.config->set(QStringLiteral("zone/terminal"), QString());
    QVERIFY(!z.zone->isEnabled());
    QCOMPARE(remote.state(), RemoteTerminal::Error);
    QCOMPARE(remote.reason(), QStringLiteral("Disconnected"));
    QVERIFY(!z.zone->isOccupied());
    QCOMPARE(log.texts(QtCriticalMsg).filter(RemotePrefix),
        QStringList({ RemotePrefix + QStringLiteral("ERROR: Disconnected from remote terminal broker"),
            RemotePrefix + QStringLiteral("ERROR: Cannot init : MQTT url is invalid") }));

    // Another peer (another base on the same broker) is followed from its own documents.
    const QString first = m_root;
    m_root = second;
    QVERIFY(publishStatus(statusDocument(false, QStringLiteral("Busy"))));
    z.config->set(QStringLiteral("zone/terminal"), peerText());
    QVERIFY(waitUntil([&remote] { return remote.state() == RemoteTerminal::Busy; }));
    QVERIFY(!z.zone->isOccupied());
    // The first peer is no longer heard, though its topic holds the new base.
    QVERIFY(publish(first + QStringLiteral("/status"), statusDocument(true, QStringLiteral("Stopped"))));
    QVERIFY(fence(remote));
    QCOMPARE(remote.state(), RemoteTerminal::Busy);
    QVERIFY(!z.zone->isOccupied());
}

void TestZone::peerLost_data()
{
    QTest::addColumn<int>("minutes");
    QTest::addColumn<bool>("peerFrees");

    QTest::newRow("peer frees after restart") << 0 << true;
    QTest::newRow("time-out frees while away") << 1 << false;
}

void TestZone::peerLost()
{
    QFETCH(int, minutes);
    QFETCH(bool, peerFrees);

    // The time-out is long until the peer is gone.
    const ZoneUnderTest* followed = following(minutes, Zone::MinuteMs);
    QVERIFY(followed);
    const ZoneUnderTest& z = *followed;
    QVERIFY(publishStatus(statusDocument(true)));
    QVERIFY(waitUntil([&z] { return z.zone->isOccupied(); }));

    LogCapture log;
    m_peer.stop();
    QVERIFY(waitUntil([&z] { return z.remote().state() == RemoteTerminal::Error; }));
    QCOMPARE(z.remote().reason(), QStringLiteral("Disconnected"));
    QVERIFY(z.remote().isOccupied());
    QVERIFY(z.zone->isOccupied());
    QVERIFY(log.texts(QtCriticalMsg)
                .contains(RemotePrefix + QStringLiteral("ERROR: Disconnected from remote terminal broker")));

    if (peerFrees) {
        // The broker comes back without its retained documents; the peer publishes its status again.
        QVERIFY(restartPeer());
        QVERIFY(publishStatus(statusDocument(false)));
        QVERIFY(waitUntil([&z] { return !z.zone->isOccupied(); }));
        QCOMPARE(z.remote().state(), RemoteTerminal::Ready);
    } else {
        z.zone->setMinuteMs(ShortMinuteMs);
        QVERIFY(waitUntil([&z] { return !z.zone->isOccupied(); }));
        QVERIFY(log.texts(ZonePrefix)
                    .contains(ZonePrefix + QStringLiteral("WARN: Timed out waiting for Zone to be freed")));
        QCOMPARE(z.remote().state(), RemoteTerminal::Error);
        QVERIFY(restartPeer());
    }
}

void TestZone::disabledWhilePeerAway()
{
    // Disabled while the client is still trying to reach the peer: it gives up, so that the peer, once back, is not
    // followed. Compared with a remote terminal of the same peer that keeps trying.
    const ZoneUnderTest* followed = following();
    QVERIFY(followed);
    const ZoneUnderTest& z = *followed;
    RemoteTerminal control(QUrl(QStringLiteral("mqtt://127.0.0.1:%1").arg(m_peer.port())));
    control.setReconnectMs(RetryMs);

    m_peer.stop();
    QVERIFY(waitUntil([&z] { return z.remote().state() == RemoteTerminal::Error; }));
    z.config->set(QStringLiteral("zone/terminal"), QString());
    QVERIFY(!z.zone->isEnabled());

    QVERIFY(restartPeer());
    // An invalid URL has the empty base: its documents would be "/status".
    QVERIFY(publish(QStringLiteral("/status"), statusDocument(true)));
    QVERIFY(waitUntil([&control] { return control.isOccupied(); }));
    // The remote terminal had its chance as often as the control; a few more reconnection intervals for good measure.
    QVERIFY(!waitUntil(
        [&z] { return z.zone->isOccupied() || z.remote().state() != RemoteTerminal::Error; }, int(RetryMs) * 3));
    QVERIFY(publish(QStringLiteral("/status"), QByteArray()));
}

// The guard is switched off while its peer says the zone is occupied: the zone is free at once, not once the
// time-out has run; switched on again, it is as the peer was last heard and follows the peer from there.
void TestZone::disabledWhileOccupied()
{
    const ZoneUnderTest* followed = following();
    QVERIFY(followed);
    const ZoneUnderTest& z = *followed;
    Zone& zone = *z.zone;
    QVERIFY(publishStatus(statusDocument(true)));
    QVERIFY(waitUntil([&zone] { return zone.isOccupied(); }));
    QSignalSpy changed(&zone, &Zone::isOccupiedChanged);
    QSignalSpy freed(&zone, &Zone::freed);
    LogCapture log;

    const QDateTime before = QDateTime::currentDateTime();
    z.config->set(QStringLiteral("zone/terminal"), QString());
    QVERIFY(!zone.isEnabled());
    QVERIFY(!zone.isOccupied());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(freed.count(), 1);
    QVERIFY(zone.lastChange() >= before);
    QCOMPARE(log.texts(ZonePrefix + QStringLiteral("WARN: Zone is : ")),
        QStringList(ZonePrefix + QStringLiteral("WARN: Zone is : FREE")));
    // Nor does a passage of this lane occupy it.
    emit m_rig->terminal().sessionFinished(true);
    QVERIFY(!zone.isOccupied());

    // Switched on again, the peer still occupied: occupied at once, and it stays so once the peer's status is read.
    z.config->set(QStringLiteral("zone/terminal"), peerText());
    QVERIFY(zone.isEnabled());
    QVERIFY(zone.isOccupied());
    QVERIFY(waitUntil([&z] { return z.remote().state() == RemoteTerminal::Ready; }));
    QVERIFY(fence(z.remote()));
    QVERIFY(zone.isOccupied());
    QVERIFY(publishStatus(statusDocument(false)));
    QVERIFY(waitUntil([&zone] { return !zone.isOccupied(); }));
}

QTEST_GUILESS_MAIN(TestZone)

#include "tst_zone.moc"

#include "app/GUIManager.h"
#include "common/Config.h"
#include "common/Logger.h"
#include "support/BarrierRig.h"
#include "support/ControllerRig.h"
#include "support/FakeService.h"
#include "support/MqttBroker.h"
#include "support/ProgramRun.h"
#include "support/WaitUntil.h"
#include "terminal/RemoteTerminal.h"
#include "tools/CardDevicesSim.h"
#include "tools/SimBarrier.h"
#include "tools/SimDispenser.h"
#include "tools/SimGpio.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include <memory>

// What peers read of this terminal on its broker: the retained status document while the program runs, the last will
// the broker puts in its place when the program dies without a goodbye (the built program killed with SIGKILL, read
// byte for byte by a subscriber of the test's and by mosquitto_sub), none after a clean set-up change, and a peer
// terminal's RemoteTerminal that follows the state, reason and occupancy of a controller on the simulated lane and
// reads the program's death as "Remote terminal inoperational".

namespace {

const QString Program = QStringLiteral(LANE_PROGRAM);
// Exactly these bytes, one space after the colon.
const QByteArray Will = QByteArrayLiteral("{\"service\": false}");
const QString Inoperational = QStringLiteral("Remote terminal inoperational");
const QString ApiKey = QStringLiteral("will-test-key");

constexpr int WaitMs = 10000;
// The program under the sanitizers on a loaded machine: its lane may take a while to come up.
constexpr int StartMs = 60000;

// The Greek translation: the program's own when its resources are built in, else the test's.
QString translationFile()
{
    return QFile::exists(GUIManager::TranslationFile) ? GUIManager::TranslationFile : QStringLiteral(LANE_TEST_QM);
}

QString stateName(RemoteTerminal::State state)
{
    return QString::fromLatin1(QMetaEnum::fromType<RemoteTerminal::State>().valueToKey(state));
}

QUrl peerUrl(const MqttBroker& broker, const QString& base)
{
    return QUrl(QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(broker.port()).arg(base));
}

// The payloads a subscriber saw on one topic, in order.
QList<QByteArray> payloads(const FakeService& monitor, const QString& topic)
{
    QList<QByteArray> found;
    const QList<FakeService::Message> messages = monitor.messages();
    for (const FakeService::Message& message : messages) {
        if (message.topic == topic)
            found.append(message.payload);
    }
    return found;
}

// The last of them; empty when there is none.
QByteArray lastPayload(const FakeService& monitor, const QString& topic)
{
    const QList<QByteArray> found = payloads(monitor, topic);
    return found.isEmpty() ? QByteArray() : found.last();
}

QJsonObject object(const QByteArray& payload)
{
    return QJsonDocument::fromJson(payload).object();
}

// A status document that says the program is in service.
bool serviceUp(const QByteArray& payload)
{
    return object(payload).value(QStringLiteral("service")) == QJsonValue(true);
}

// The broker's own command-line client on one topic, one line per message: the retained flag, the payload's length
// and the payload.
QStringList mosquittoSub(const MqttBroker& broker, const QString& topic)
{
    return { QStringLiteral("-h"), broker.host(), QStringLiteral("-p"), QString::number(broker.port()),
        QStringLiteral("-t"), topic, QStringLiteral("-F"), QStringLiteral("%r %l %p") };
}

} // namespace

class TestLastWill : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void remoteFollowsTheTerminal();
    void killedProgram();
    void cleanSetUpChange_data();
    void cleanSetUpChange();

private:
    QString base() const
    {
        QString tag = QString::fromUtf8(QTest::currentDataTag());
        tag.replace(QLatin1Char(' '), QLatin1Char('-'));
        // Not "t/<function>", under which the simulated lane's services have their topics: the lane's traffic does not
        // contain this base.
        return QStringLiteral("w/") + QString::fromLatin1(QTest::currentTestFunction())
            + (tag.isEmpty() ? QString() : QLatin1Char('/') + tag);
    }
    // What a program on the test's broker under that base needs so that it touches nothing of the machine.
    QVariantMap programValues(const QString& base) const;
    // A subscriber of everything under the base, connected with its subscription in force.
    std::unique_ptr<FakeService> monitor(const QString& base)
    {
        auto service = std::make_unique<FakeService>(m_broker.host(), m_broker.port(), base);
        return service->start(WaitMs) ? std::move(service) : nullptr;
    }
    // What a subscriber that comes now gets retained on base + "/status"; empty when nothing.
    QByteArray retainedStatus(const QString& base)
    {
        const std::unique_ptr<FakeService> fresh = monitor(base);
        if (!fresh)
            return QByteArrayLiteral("no subscriber");
        // Retained documents come before the subscriber's own round trip: start() has seen them through.
        return lastPayload(*fresh, base + QStringLiteral("/status"));
    }

    MqttBroker m_broker;
    ControllerRig m_rig { m_broker };
};

void TestLastWill::initTestCase()
{
    QVERIFY2(ControllerRig::initProcess(m_broker), m_broker.log().constData());
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("mosquitto_sub")).isEmpty(),
        "mosquitto_sub is missing (scripts/setup installs mosquitto-clients)");
}

void TestLastWill::init()
{
    QVERIFY(m_rig.init());
}

void TestLastWill::cleanup()
{
    m_rig.reset();
}

QVariantMap TestLastWill::programValues(const QString& base) const
{
    return {
        { QStringLiteral("log/syslog"), false },
        { QStringLiteral("log/stderr"), true },
        { QStringLiteral("log/level"), 2 },
        { QStringLiteral("mqtt/host"), m_broker.host() },
        { QStringLiteral("mqtt/port"), int(m_broker.port()) },
        { QStringLiteral("mqtt/base"), base },
        { QStringLiteral("cameras/serverPort"), 0 },
        { QStringLiteral("gui/displayOffMin"), 0 },
        { QStringLiteral("terminal/deviceId"), QStringLiteral("LT-0002") },
        { QStringLiteral("terminal/customsId"), QStringLiteral("12") },
        { QStringLiteral("terminal/locationId"), QStringLiteral("7") },
    };
}

void TestLastWill::remoteFollowsTheTerminal()
{
    // The controller on the simulated lane, registered; the peer reads its documents on the same broker.
    const QVariantMap values = m_rig.startLane(Terminal::EntryModel);
    QVERIFY(!values.isEmpty());
    QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).setValue("apiKey", ApiKey);
    GUIManager& manager = m_rig.make(base(), values, ControllerRig::startedOptions(translationFile()));
    Terminal& terminal = manager.terminal();
    RemoteTerminal remote(peerUrl(m_broker, base()));
    remote.setReconnectMs(200);

    QVERIFY(waitUntil([&] { return terminal.state() == Terminal::Ready; }, 20000));
    QVERIFY2(waitUntil([&] { return remote.state() == RemoteTerminal::Ready; }, WaitMs),
        qPrintable(stateName(remote.state()) + QLatin1Char(' ') + remote.reason()));
    QCOMPARE(remote.reason(), QString());
    QVERIFY(!remote.isOccupied());
    QCOMPARE(remote.type(), Terminal::EntryType);
    QCOMPARE(remote.serialNum(), QStringLiteral("LT-0001"));
    QCOMPARE(remote.customsId(), QStringLiteral("12"));
    QCOMPARE(remote.locationId(), QStringLiteral("7"));

    // From here on, every state and occupancy the peer reads.
    QStringList states;
    QStringList occupancy;
    connect(&remote, &RemoteTerminal::stateChanged, this,
        [&] { states.append(stateName(remote.state()) + QStringLiteral(" : ") + remote.reason()); });
    connect(&remote, &RemoteTerminal::isOccupiedChanged, this,
        [&] { occupancy.append(remote.isOccupied() ? QStringLiteral("occupied") : QStringLiteral("free")); });

    // The barrier's priority puts the terminal in Error with its reason, and lets it go again.
    SimBarrier& barrier = m_rig.lane->peer<SimBarrier>();
    barrier.setMode(SimBarrier::Priority, true);
    QVERIFY(waitUntil([&] { return terminal.state() == Terminal::Error; }, WaitMs));
    QCOMPARE(terminal.reason(), QStringLiteral("Barrier priority open"));
    QVERIFY(waitUntil([&] { return remote.state() == RemoteTerminal::Error; }, WaitMs));
    QCOMPARE(remote.reason(), QStringLiteral("Barrier priority open"));
    // In Error the engine is stopped, and a stopped session counts as occupied: the peer reads it so too.
    QVERIFY(waitUntil([&] { return remote.isOccupied(); }, WaitMs));
    QVERIFY(terminal.isOccupied());
    barrier.setMode(SimBarrier::Priority, false);
    QVERIFY(waitUntil([&] { return terminal.state() == Terminal::Ready; }, WaitMs));
    QVERIFY(waitUntil([&] { return remote.state() == RemoteTerminal::Ready; }, WaitMs));
    QCOMPARE(remote.reason(), QString());
    QVERIFY(waitUntil([&] { return !remote.isOccupied(); }, WaitMs));

    // One truck's passage: occupied from the loop to the loop's end, free after.
    Session* session = terminal.session();
    QVERIFY(waitUntil([&] { return session->state() == Session::Idle; }, WaitMs));
    QVERIFY(waitUntil([&] { return terminal.board()->polls() > 0; }, WaitMs));
    m_rig.lane->peer<CardDevicesSim>().dispenser().setDriverPolicy(SimDispenser::DriverPolicy::TakeInstantly);
    QVERIFY(m_rig.publish(QStringLiteral("orvo/ui/loop/present")));
    QVERIFY(waitUntil([&] { return session->state() == Session::WaitUser; }, WaitMs));
    QVERIFY(waitUntil([&] { return remote.isOccupied(); }, WaitMs));
    QVERIFY(m_rig.publish(QStringLiteral("orvo/ui/button")));
    QVERIFY(waitUntil([&] { return !barrier.commands().isEmpty(); }, 20000));
    barrier.setBoom(SimBarrier::Boom::Open);
    QVERIFY(BarrierRig::pollRoundTrip(*terminal.barrier(), WaitMs));
    barrier.setBoom(SimBarrier::Boom::Closed);
    QVERIFY(waitUntil([&] { return session->state() == Session::PostExit; }, WaitMs));
    // Still occupied until the truck has left the loop.
    QVERIFY(remote.isOccupied());
    QVERIFY(m_rig.publish(QStringLiteral("orvo/ui/loop/free")));
    QVERIFY(waitUntil([&] { return session->state() == Session::Idle; }, WaitMs));
    QVERIFY(waitUntil([&] { return !remote.isOccupied(); }, WaitMs));
    QCOMPARE(terminal.state(), Terminal::Ready);
    QCOMPARE(remote.state(), RemoteTerminal::Ready);

    QCOMPARE(states, QStringList({ "Error : Barrier priority open", "Ready : " }));
    // The stopped engine and its start again, then the passage.
    QCOMPARE(occupancy, QStringList({ "occupied", "free", "occupied", "free" }));
}

void TestLastWill::killedProgram()
{
    // The program on the simulated lane, registered: it comes to Ready, as a peer sees it.
    const QString root = base();
    const QString statusTopic = root + QStringLiteral("/status");
    QVariantMap values = m_rig.startLane(Terminal::EntryModel);
    QVERIFY(!values.isEmpty());
    const QVariantMap own = programValues(root);
    for (auto it = own.cbegin(); it != own.cend(); ++it)
        values.insert(it.key(), it.value());
    ProgramRun program(Program);
    QVERIFY(program.prepare(values, ApiKey));
    const std::unique_ptr<FakeService> watcher = monitor(root);
    QVERIFY(watcher);
    RemoteTerminal remote(peerUrl(m_broker, root));
    remote.setReconnectMs(200);

    QVERIFY(program.start());
    QVERIFY2(waitUntil([&] { return remote.state() == RemoteTerminal::Ready; }, StartMs),
        program.output().right(3000).constData());
    QCOMPARE(remote.reason(), QString());
    QCOMPARE(remote.type(), Terminal::EntryType);
    QCOMPARE(remote.serialNum(), QStringLiteral("LT-0002"));
    QVERIFY(!remote.isOccupied());
    // The retained status document says the service is up.
    const QByteArray up = retainedStatus(root);
    QVERIFY2(serviceUp(up), up.constData());
    QCOMPARE(object(up).value(QStringLiteral("state")), QJsonValue(QStringLiteral("Ready")));

    // mosquitto_sub on the status topic, its subscription in force once the retained document is out.
    QProcess live;
    live.start(QStringLiteral("mosquitto_sub"), mosquittoSub(m_broker, statusTopic));
    QVERIFY(live.waitForStarted(WaitMs));
    QByteArray liveOutput;
    connect(&live, &QProcess::readyReadStandardOutput, this, [&] { liveOutput += live.readAllStandardOutput(); });
    QVERIFY2(waitUntil([&] { return liveOutput.contains("\"service\": true"); }, WaitMs), liveOutput.constData());
    QVERIFY(liveOutput.startsWith("1 "));

    QVERIFY(program.kill());

    // The broker puts the will in its place: exactly the 18 bytes, once, after documents that all said "service" true.
    QVERIFY2(waitUntil([&] { return !serviceUp(lastPayload(*watcher, statusTopic)); }, WaitMs),
        "the status document still says \"service\" true");
    const QList<QByteArray> said = payloads(*watcher, statusTopic);
    QCOMPARE(said.last(), Will);
    QCOMPARE(said.count(Will), 1);
    for (const QByteArray& payload : said.mid(0, said.size() - 1))
        QVERIFY2(serviceUp(payload), payload.constData());
    QCOMPARE(Will.size(), 18);
    // Retained: a subscriber that comes now gets exactly those bytes.
    QCOMPARE(retainedStatus(root), Will);
    // The peer reads the will; the rest keeps what the program said last.
    QVERIFY(waitUntil([&] { return remote.state() == RemoteTerminal::Error; }, WaitMs));
    QCOMPARE(remote.reason(), Inoperational);
    QVERIFY(!remote.isOccupied());
    QCOMPARE(remote.type(), Terminal::EntryType);
    // A peer that comes up after the program died reads the retained will first thing.
    RemoteTerminal late(peerUrl(m_broker, root));
    QVERIFY(waitUntil([&] { return late.state() == RemoteTerminal::Error; }, WaitMs));
    QCOMPARE(late.reason(), Inoperational);

    // mosquitto_sub saw it arrive, and one that comes now gets it retained.
    // Delivered to a standing subscription, the will is no retained message (flag 0); its line is the last.
    const QByteArray willLine = QByteArrayLiteral("18 ") + Will + '\n';
    QVERIFY2(waitUntil([&] { return liveOutput.endsWith("\n0 " + willLine); }, WaitMs), liveOutput.constData());
    live.kill();
    live.waitForFinished(WaitMs);
    QProcess fresh;
    fresh.start(QStringLiteral("mosquitto_sub"),
        mosquittoSub(m_broker, statusTopic)
            + QStringList { QStringLiteral("-C"), QStringLiteral("1"), QStringLiteral("-W"), QStringLiteral("10") });
    QVERIFY(fresh.waitForFinished(WaitMs));
    QCOMPARE(fresh.readAllStandardOutput(), QByteArrayLiteral("1 ") + willLine);

    // Started again, the program's first status document replaces the will, and the peer follows it once more.
    QVERIFY(program.start());
    QVERIFY2(waitUntil([&] { return remote.state() == RemoteTerminal::Ready; }, StartMs),
        program.output().right(3000).constData());
    QCOMPARE(remote.reason(), QString());
    QCOMPARE(object(retainedStatus(root)).value(QStringLiteral("service")), QJsonValue(true));
}

void TestLastWill::cleanSetUpChange_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value"); // "/": the base of the row with "/moved" after it

    QTest::newRow("user name") << "username"
                               << "lane-2";
    QTest::newRow("base") << "base"
                          << "/";
}

void TestLastWill::cleanSetUpChange()
{
    QFETCH(QString, key);
    QFETCH(QString, value);

    // A change of a broker setting over the channel sets the connection up again: a clean disconnection, so the
    // broker keeps the will to itself, and the documents of the new connection. The will goes with the new base.
    const QString root = base();
    const QString moved = value == QStringLiteral("/") ? root + QStringLiteral("/moved") : root;
    if (value == QStringLiteral("/"))
        value = moved;
    ProgramRun program(Program);
    QVERIFY(program.prepare(programValues(root)));
    const std::unique_ptr<FakeService> watcher = monitor(root);
    QVERIFY(watcher);
    // The moved base lies under the old one: the one subscriber sees both.
    const QString statusTopic = root + QStringLiteral("/status");
    const QString movedStatus = moved + QStringLiteral("/status");
    QVERIFY(program.start());
    QVERIFY2(waitUntil([&] { return !payloads(*watcher, root + QStringLiteral("/config")).isEmpty(); }, StartMs),
        program.output().right(3000).constData());
    QCOMPARE(object(retainedStatus(root)).value(QStringLiteral("service")), QJsonValue(true));

    const QString movedInfo = moved + QStringLiteral("/info");
    const int infos = payloads(*watcher, movedInfo).size();
    const QJsonObject change { { QStringLiteral("mqtt"), QJsonObject { { key, value } } } };
    QVERIFY(watcher->publishDoc(QStringLiteral("/config/set"), change));
    // The new connection publishes the info document again (nothing else does here).
    QVERIFY2(waitUntil([&] { return payloads(*watcher, movedInfo).size() > infos; }, WaitMs),
        program.output().right(3000).constData());
    // A fence through the program on its new connection: whatever the broker did with the old one is out by now.
    QVERIFY(watcher->publishDoc(moved.mid(root.size()) + QStringLiteral("/info/get"), QByteArrayLiteral("{}")));
    QVERIFY(waitUntil([&] { return payloads(*watcher, movedInfo).size() > infos + 1; }, WaitMs));

    // The broker kept the will to itself; the program said it was leaving, under the base it left to, and is back
    // in service there. A base it left has nothing retained.
    const QList<QByteArray> after = payloads(*watcher, movedStatus);
    const int leaving = after.indexOf(Will);
    QVERIFY2(leaving >= 0, qPrintable(movedStatus + QStringLiteral(" never said it was leaving")));
    QCOMPARE(after.count(Will), 1);
    QVERIFY(leaving + 1 < after.size());
    for (int i = leaving + 1; i < after.size(); ++i)
        QVERIFY2(serviceUp(after.at(i)), after.at(i).constData());
    QCOMPARE(object(retainedStatus(moved)).value(QStringLiteral("service")), QJsonValue(true));
    if (moved != root) {
        QCOMPARE(payloads(*watcher, statusTopic).count(Will), 0);
        QCOMPARE(retainedStatus(root), QByteArray());
    }

    // Killed now, the program leaves its will under the base it was set up with last.
    QVERIFY(program.kill());
    QVERIFY2(waitUntil([&] { return !serviceUp(lastPayload(*watcher, movedStatus)); }, WaitMs),
        qPrintable(movedStatus + QStringLiteral(" still says \"service\" true")));
    QCOMPARE(lastPayload(*watcher, movedStatus), Will);
    QCOMPARE(payloads(*watcher, movedStatus).count(Will), 2);
    QCOMPARE(retainedStatus(moved), Will);
    if (moved != root) {
        QCOMPARE(payloads(*watcher, statusTopic).count(Will), 0);
        QCOMPARE(retainedStatus(root), QByteArray());
    }
}

QTEST_GUILESS_MAIN(TestLastWill)
#include "tst_lastwill.moc"

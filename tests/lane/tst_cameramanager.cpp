/*
 * Runs a CameraManager, built by a CameraRig, against simulated cameras, a simulated network
 * service and an MQTT broker that is started once for the whole case, and checks what
 * cameraProcess resolves to under each camera behaviour. Each row gets a fresh rig in init and
 * loses it in cleanup. Presets therefore have to come before the rig's start, and camera commands
 * before the trigger they should affect. Outcome wraps a deferred so that settled, resolved,
 * result and settles can be polled with QTRY or waitUntil, and values and expected turn readings
 * and simulated cameras into comparable "name=code" lists.
 */
#include "lane/CameraManager.h"
#include "support/CameraRig.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/Outcome.h"
#include "support/WaitUntil.h"
#include "tools/SimHttp.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUuid>

#include <algorithm>
#include <memory>

using Readings = manager::CameraManager::Readings;

namespace {

// The names and plate or container codes of readings, as "alpr1=ABC1234".
QStringList values(const Readings& readings)
{
    // Keys that start with "ccr" give a container code and every other key gives a plate. The list
    // follows the order in which Readings iterates, so the expected lists in the rows must name
    // cameras in that same order.
    QStringList values;
    for (auto it = readings.cbegin(); it != readings.cend(); ++it)
        values.append(
            it.key() + '=' + (it.key().startsWith("ccr") ? it.value()->containerCode() : it.value()->plate()));
    return values;
}

// The id of the last trigger the camera received; a configuration or status request may have come after it.
QString lastTriggerId(const SimCamera& camera)
{
    // Walks the received requests newest first, so a configuration or status request that came
    // later does not hide the trigger. A camera that never got a trigger gives an empty string.
    const QList<SimCamera::Received> received = camera.received();
    for (auto it = received.crbegin(); it != received.crend(); ++it) {
        if (it->method == QLatin1String("/trigger"))
            return it->triggerId;
    }
    return QString();
}

} // namespace

// The camera manager against the simulated cameras and network service: the cameras it builds from the
// configuration and the terminal's address, the passage's trigger and the readings it returns by camera name whatever
// the cameras do, the pushes it routes by address, its rebuilds under a running trigger, its listener and its
// diagnostics.
class TestCameraManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void build();
    void process_data();
    void process();
    void nothingToTriggerResolvesAtOnce_data();
    void nothingToTriggerResolvesAtOnce();
    void emptyIdIsAUuid();
    void noRetriesStillWaits();
    void routing_data();
    void routing();
    void sameAddressLaterWins();
    void rebuildUnderATrigger_data();
    void rebuildUnderATrigger();
    void managerGoneUnderATrigger();
    void portChangeMovesTheListener();
    void noAddressNoConfiguration();
    void addressKnownBeforeTheManager();
    void diagnostics();
    void heartbeats();
    void pushOfAnotherTrigger_data();
    void pushOfAnotherTrigger();
    void triggerDelay();

private:
    // The expected readings of the named cameras, from what the simulated cameras read.
    QStringList expected(const QStringList& names) const;
    // Built from the manager's current serverPort, which moves when "cameras/serverPort" changes,
    // so a URL has to be made after any port change.
    QUrl listener(const QString& path) const
    {
        return QUrl(QString("http://127.0.0.1:%1%2").arg(m_rig->manager().serverPort()).arg(path));
    }

    // Lives for the whole test case; every row's rig is built on it.
    MqttBroker m_broker;
    // Replaced for each test function and each data row, since init and cleanup run around every
    // row.
    std::unique_ptr<CameraRig> m_rig;
};

void TestCameraManager::initTestCase()
{
    // A broker that fails to start aborts the case and prints its log.
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestCameraManager::init()
{
    // Each row gets its own rig on the shared broker.
    m_rig = std::make_unique<CameraRig>(m_broker);
}

void TestCameraManager::cleanup()
{
    // The rig is dropped before the next row's init makes another.
    m_rig.reset();
}

QStringList TestCameraManager::expected(const QStringList& names) const
{
    // Reads each simulated camera's value at the time of the call, so commands that change a plate
    // or code must run before this is called.
    QStringList values;
    for (const QString& name : names)
        values.append(name + '=' + m_rig->simCamera(name).value());
    return values;
}

void TestCameraManager::build()
{
    QVERIFY(m_rig->start());
    manager::CameraManager& manager = m_rig->manager();
    // The spy is attached between start and ready, so it counts only the signals emitted while the
    // rig becomes ready.
    QSignalSpy listChanged(&manager, &manager::CameraManager::camerasIPsChanged);
    QVERIFY(m_rig->ready());
    // Exactly four, the same as the number of cameras listed below.
    QCOMPARE(listChanged.count(), 4);

    QStringList titles;
    for (RUDCamera* camera : manager.list())
        titles.append(camera->type() + ':' + camera->title());
    // The plate cameras carry their configured titles, while the container cameras' titles equal
    // their names here.
    QCOMPARE(titles, QStringList({ "alpr1:ALPR Front", "alpr2:ALPR Back", "ccr1:ccr1", "ccr2:ccr2" }));
    const QVariantList cameras = manager.camerasIPsList();
    QCOMPARE(cameras.size(), 4);
    // camerasIPsList keeps the same order as list(), so index 2 is ccr1.
    QCOMPARE(cameras.at(2).value<RUDCamera*>(), manager.find("ccr1"));
    QCOMPARE(manager.find("ccr2")->url(), m_rig->simCamera("ccr2").url());
    QCOMPARE(manager.find("ccr2")->type2(), RUDCamera::CCR);
    // A name that is not configured gives nullptr.
    QCOMPARE(manager.find("alpr3"), nullptr);
    // A camera only reports "ON" once it has been polled for status, hence the long timeout.
    for (RUDCamera* camera : manager.list())
        QTRY_COMPARE_WITH_TIMEOUT(camera->status(), "ON", 20000);
    QCOMPARE(manager.find("alpr1")->vorezId(), "101");
}

void TestCameraManager::process_data()
{
    QTest::addColumn<QString>("commands");
    QTest::addColumn<QStringList>("types");
    QTest::addColumn<QStringList>("readings");
    // The failing cameras, whose time-outs the row waits out; the others answer within a long limit.
    QTest::addColumn<QStringList>("failing");

    // Already in the order that values() produces for all four cameras.
    const QStringList all { "alpr1", "alpr2", "ccr1", "ccr2" };
    QTest::newRow("four cameras: every reading by name") << "" << QStringList {} << all << QStringList {};
    QTest::newRow("the cameras named") << "" << QStringList { "ccr1", "alpr2" } << QStringList { "alpr2", "ccr1" }
                                       << QStringList {};
    // Ten failed triggers leave alpr2 without a reading for the whole passage.
    QTest::newRow("a camera failing its triggers: missing")
        << R"({"cmd":"camera","name":"alpr2","mode":"failTrigger","count":10})" << QStringList {}
        << QStringList { "alpr1", "ccr1", "ccr2" } << QStringList { "alpr2" };
    QTest::newRow("a silent camera: missing") << R"({"cmd":"camera","name":"ccr1","mode":"noPush"})" << QStringList {}
                                              << QStringList { "alpr1", "alpr2", "ccr2" } << QStringList { "ccr1" };
    QTest::newRow("a malformed push: missing")
        << R"({"cmd":"camera","name":"ccr2","mode":"malformedPush"})" << QStringList {}
        << QStringList { "alpr1", "alpr2", "ccr1" } << QStringList { "ccr2" };
    QTest::newRow("an offline camera: missing")
        << R"({"cmd":"camera","name":"alpr1","mode":"offline"})" << QStringList {}
        << QStringList { "alpr2", "ccr1", "ccr2" } << QStringList { "alpr1" };
    // Its answers come far behind its short limit.
    QTest::newRow("a slow camera: missing")
        << R"({"cmd":"camera","name":"alpr2","mode":"slow","ms":5000})" << QStringList {}
        << QStringList { "alpr1", "ccr1", "ccr2" } << QStringList { "alpr2" };
    // The reading reaches the manager before the trigger's HTTP answer and still counts.
    QTest::newRow("a reading before the trigger's answer: kept")
        << R"({"cmd":"camera","name":"alpr1","mode":"pushFirst"})" << QStringList {} << all << QStringList {};
    // Even with no camera delivering anything, process expects the deferred to resolve, with an
    // empty map, not to reject.
    QTest::newRow("every camera failing: empty")
        << R"([{"cmd":"camera","name":"alpr1","mode":"offline"},{"cmd":"camera","name":"alpr2","mode":"failTrigger","count":9},)"
           R"({"cmd":"camera","name":"ccr1","mode":"noPush"},{"cmd":"camera","name":"ccr2","mode":"malformedPush"}])"
        << QStringList {} << QStringList {} << all;
}

void TestCameraManager::process()
{
    QFETCH(QString, commands);
    QFETCH(QStringList, types);
    QFETCH(QStringList, readings);
    QFETCH(QStringList, failing);

    QVERIFY(m_rig->start());
    QVERIFY(m_rig->ready());
    // Fixes alpr1's plate and ccr2's code first; the row's own commands may then change modes on
    // top of them.
    QVERIFY(m_rig->run(
        R"([{"cmd":"camera","name":"alpr1","plate":"IKA1234"},{"cmd":"camera","name":"ccr2","code":"TCLU7654321"}])"));
    QVERIFY(m_rig->run(commands));
    // Only the failing cameras get the short limit, so the row waits out their time-outs quickly
    // while the others keep the long one.
    m_rig->shortenResponses(failing);

    // cameraProcess returns a deferred; Outcome records when and how it settles.
    const Outcome<Readings> outcome(m_rig->manager().cameraProcess("passage-1", types));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    QVERIFY(outcome.resolved());
    QCOMPARE(values(outcome.result()), expected(readings));
    // results() must hold exactly the readings that the resolved map holds.
    QCOMPARE(values(m_rig->manager().results()), expected(readings));
    // Only plate readings are checked for the passage's id.
    for (const RUDReading::Ptr& reading : outcome.result()) {
        if (reading->isPlate())
            QCOMPARE(reading->id(), "passage-1");
    }

    // Every camera chosen was triggered under the passage's id, the others not at all.
    QVERIFY(m_rig->fence());
    // An offline camera is skipped in the count check, but any trigger it did record must still
    // carry the passage's id.
    for (SimCamera* camera : m_rig->simCameras().cameras()) {
        const bool chosen = types.isEmpty() || types.contains(camera->name());
        if (camera->isOnline())
            QCOMPARE(camera->count("/trigger") > 0, chosen);
        for (const SimCamera::Received& received : camera->received()) {
            if (received.method == "/trigger")
                QCOMPARE(received.triggerId, "passage-1");
        }
    }
    // A single settle shows that late or repeated answers never settle the deferred a second time.
    QCOMPARE(outcome.settles(), 1);
}

void TestCameraManager::nothingToTriggerResolvesAtOnce_data()
{
    QTest::addColumn<QStringList>("configured");
    QTest::addColumn<QStringList>("types");
    QTest::addColumn<QString>("warning");

    QTest::newRow("no camera configured")
        << QStringList {} << QStringList {} << "[CameraManager] WARN: Camera list is empty";
    QTest::newRow("no camera of those named") << QStringList { "alpr1", "ccr1" } << QStringList { "alpr3", "ccr2" }
                                              << "[CameraManager] WARN: No camera to trigger";
}

void TestCameraManager::nothingToTriggerResolvesAtOnce()
{
    QFETCH(QStringList, configured);
    QFETCH(QStringList, types);
    QFETCH(QString, warning);

    // Blanking a camera's key leaves it out of the configuration; the first row blanks all four
    // names.
    for (const QString& name : SimCamera::Names) {
        if (!configured.contains(name))
            m_rig->preset("cameras/" + name, QString());
    }
    QVERIFY(m_rig->start());
    QCOMPARE(m_rig->manager().list().size(), configured.size());

    LogCapture log;
    // Kept as a bare QDeferred so that isResolved can be checked right after the call, before any
    // event loop runs.
    QDeferred<Readings> result = m_rig->manager().cameraProcess("passage-2", types);
    QVERIFY(result.isResolved());
    const Outcome<Readings> outcome(result);
    QVERIFY(outcome.result().isEmpty());
    QVERIFY(log.texts(QtWarningMsg).contains(warning));
    // After the fence no camera may have seen a trigger.
    QVERIFY(m_rig->fence());
    for (SimCamera* camera : m_rig->simCameras().cameras())
        QCOMPARE(camera->count("/trigger"), 0);
}

void TestCameraManager::emptyIdIsAUuid()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->ready());
    // An empty id leaves the manager to choose one, which triggerId gives right after the call.
    const Outcome<Readings> outcome(m_rig->manager().cameraProcess(QString(), { "alpr2" }));
    const QString id = m_rig->manager().triggerId();
    // 36 characters without braces is the hyphenated UUID form, and QUuid::fromString must still
    // parse it.
    QCOMPARE(id.size(), 36);
    QVERIFY(!id.contains('{'));
    QVERIFY(!QUuid::fromString(id).isNull());
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    // The same generated id has to appear on the reading and on the trigger the camera received.
    QCOMPARE(outcome.result().value("alpr2")->id(), id);
    QCOMPARE(lastTriggerId(m_rig->simCamera("alpr2")), id);
}

void TestCameraManager::noRetriesStillWaits()
{
    // No retries: each trigger is sent once, and the wait for the reading still lasts one time-out.
    m_rig->preset("cameras/numberOfRetries", 0);
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->ready());
    // Every camera sends its reading 100 ms late, so the single trigger alone must be followed by
    // a wait long enough to catch it.
    for (const QString& name : SimCamera::Names)
        QVERIFY(m_rig->run(QString(R"({"cmd":"camera","name":"%1","mode":"latePush","ms":100})").arg(name)));
    const Outcome<Readings> outcome(m_rig->manager().cameraProcess("passage-3"));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    QCOMPARE(values(outcome.result()), expected(SimCamera::Names));
}

void TestCameraManager::routing_data()
{
    QTest::addColumn<QString>("alpr2Url"); // "%port": the simulated camera's port
    QTest::addColumn<QString>("from");
    QTest::addColumn<QStringList>("warnings");

    // An empty alpr2Url keeps the rig's own camera addresses.
    QTest::newRow("a peer of no camera") << ""
                                         << "127.0.0.6"
                                         << QStringList { "[CameraManager] Unknown peer address : 127.0.0.6" };
    QTest::newRow("a camera given by host name")
        << "http://localhost:%port"
        << "127.0.0.3"
        << QStringList { "[CameraManager] WARN: Camera alpr2 is not given by an IPv4 address, its posts cannot be "
                         "routed : localhost",
               "[CameraManager] Unknown peer address : 127.0.0.3" };
}

void TestCameraManager::routing()
{
    QFETCH(QString, alpr2Url);
    QFETCH(QString, from);
    QFETCH(QStringList, warnings);

    LogCapture log;
    if (!alpr2Url.isEmpty()) {
        // Before the simulation runs its port is not known: the rig's first build has it, the preset a rebuild.
        QVERIFY(m_rig->startSim());
        m_rig->preset(
            "cameras/alpr2", QString(alpr2Url).replace("%port", QString::number(m_rig->simCamera("alpr2").port())));
    }
    // startSim is called again here, also in the row that already started it above.
    QVERIFY(m_rig->startSim() && m_rig->startTerminal());
    QVERIFY(m_rig->ready());
    manager::CameraManager& manager = m_rig->manager();

    // Posts a stray plate reading from the row's source address, so the manager sees that peer.
    // The continuation resolves with the HTTP status and turns any failure into a rejection with
    // 0.
    const Outcome<int> pushed(simHttpPost(this, QHostAddress(from), listener("/alpr/plate"),
        QJsonDocument(m_rig->simCamera("alpr2").reading("stray")).toJson(QJsonDocument::Compact))
                                  .then(
                                      this,
                                      [](int status, QString) {
                                          QDeferred<int> done;
                                          done.resolve(status);
                                          return done;
                                      },
                                      [](int, QString) {
                                          QDeferred<int> failed;
                                          failed.reject(0);
                                          return failed;
                                      }));
    QTRY_VERIFY_WITH_TIMEOUT(pushed.settled(), 20000);
    // The listener answers whoever it was.
    QCOMPARE(pushed.result(), 200);
    // Each expected warning must appear at least once; repeats are allowed.
    for (const QString& warning : warnings)
        QVERIFY2(log.texts(warning).size() >= 1, qPrintable(warning));
    // The stray reading goes to no camera.
    for (RUDCamera* camera : manager.list())
        QVERIFY(!camera->lastReading());
}

void TestCameraManager::sameAddressLaterWins()
{
    QVERIFY(m_rig->startSim());
    // Both plate cameras point at the first simulated one.
    m_rig->preset("cameras/alpr2", m_rig->simCamera("alpr1").url().toString());
    QVERIFY(m_rig->startTerminal());
    QVERIFY(m_rig->ready());
    manager::CameraManager& manager = m_rig->manager();
    // alpr1 and alpr2 share an address and the later one, alpr2, keeps it. alpr1 drops out of find
    // and list, leaving three cameras, while four RUDCamera children were made.
    QCOMPARE(manager.find("alpr1"), nullptr);
    QVERIFY(manager.find("alpr2"));
    QCOMPARE(manager.list().size(), 3);
    const QList<RUDCamera*> made = manager.findChildren<RUDCamera*>();
    QCOMPARE(made.size(), 4);

    const Outcome<Readings> outcome(manager.cameraProcess("passage-4"));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    // ccr1 and ccr2 give the simulation's own codes here, since no command changed them.
    QCOMPARE(values(outcome.result()),
        QStringList({ "alpr2=" + m_rig->simCamera("alpr1").value(), "ccr1=MSCU1234565", "ccr2=TGHU9876543" }));
    // The shared simulated camera is triggered once, not once per configured camera that points at
    // it.
    QCOMPARE(m_rig->simCamera("alpr1").count("/trigger"), 1);

    // The displaced camera, still a child of the manager, goes with the next rebuild as the others do.
    QList<QPointer<RUDCamera>> before;
    for (RUDCamera* camera : made)
        before.append(camera);
    // The test relies on a "cameras/" key change deleting every old camera; 59000 only has to
    // differ from the current value.
    m_rig->config().set("cameras/statusIntervalMsec", 59000);
    QVERIFY(waitUntil([&] {
        return std::all_of(before.cbegin(), before.cend(), [](const QPointer<RUDCamera>& camera) { return !camera; });
    }));
    // The rebuild again makes four children, the displaced one included.
    QCOMPARE(manager.findChildren<RUDCamera*>().size(), 4);
}

void TestCameraManager::rebuildUnderATrigger_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("rebuild");

    // The cameras' answers and the manager's time-out are held: only the rebuild can end the wait.
    QTest::newRow("triggers unanswered, a key changes") << R"("mode":"slow","ms":600000)"
                                                        << "key";
    QTest::newRow("triggers unanswered, the address changes") << R"("mode":"slow","ms":600000)"
                                                              << "address";
    QTest::newRow("readings awaited, a key changes") << R"("mode":"latePush","ms":600000)"
                                                     << "key";
    QTest::newRow("readings awaited, the address changes") << R"("mode":"latePush","ms":600000)"
                                                           << "address";
}

void TestCameraManager::rebuildUnderATrigger()
{
    QFETCH(QString, mode);
    QFETCH(QString, rebuild);

    // With the manager's own time-out at ten minutes, only the rebuild can end the pending
    // passage.
    m_rig->preset("cameras/responseTimeoutMsec", 600000);
    // The cameras push to the terminal's new address: the listener takes pushes on every address, as the program's.
    if (rebuild == "address")
        m_rig->setListenAddress(QHostAddress::Any);
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->ready());
    for (const QString& name : SimCamera::Names)
        QVERIFY(m_rig->run(QString(R"({"cmd":"camera","name":"%1",%2})").arg(name, mode)));

    const Outcome<Readings> outcome(m_rig->manager().cameraProcess("passage-5"));
    // Waits until every simulated camera has counted a trigger, so the passage's requests are all
    // held before the rebuild.
    QVERIFY(waitUntil([&] {
        for (SimCamera* camera : m_rig->simCameras().cameras()) {
            if (camera->count("/trigger") == 0)
                return false;
        }
        return true;
    }));
    // Only what the cameras were asked before stays held: the rebuilt manager's requests are answered.
    for (const QString& name : SimCamera::Names)
        QVERIFY(m_rig->run(QString(R"({"cmd":"camera","name":"%1","mode":"normal"})").arg(name)));
    // Setting triggerDelayMsec is simply some "cameras/" key change; setAddress changes the
    // terminal's address instead.
    if (rebuild == "key")
        m_rig->config().set("cameras/triggerDelayMsec", 1);
    else
        QVERIFY(m_rig->setAddress("127.0.0.7"));
    // The rebuild must settle the pending passage by resolving it with an empty map, not by
    // rejecting it.
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 30000);
    QVERIFY(outcome.resolved());
    QVERIFY(outcome.result().isEmpty());

    // The new cameras work.
    QVERIFY(m_rig->configured());
    const Outcome<Readings> next(m_rig->manager().cameraProcess("passage-6"));
    QTRY_VERIFY_WITH_TIMEOUT(next.settled(), 30000);
    QCOMPARE(values(next.result()), expected(SimCamera::Names));
}

void TestCameraManager::managerGoneUnderATrigger()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->ready());
    QVERIFY(m_rig->run(R"({"cmd":"camera","name":"alpr1","mode":"noPush"})"));
    const Outcome<Readings> outcome(m_rig->manager().cameraProcess("passage-7", { "alpr1" }));
    // The manager is dropped only once alpr1 has actually received the trigger.
    QVERIFY(waitUntil([&] { return m_rig->simCamera("alpr1").count("/trigger") == 1; }));
    m_rig->dropManager();
    // With the manager gone, the passage must still resolve, empty, rather than stay pending.
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    QVERIFY(outcome.resolved());
    QVERIFY(outcome.result().isEmpty());
}

void TestCameraManager::portChangeMovesTheListener()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->ready());
    manager::CameraManager& manager = m_rig->manager();
    const quint16 before = manager.serverPort();
    // Binding port 0 gives a free port, which is released again before the manager is moved to it.
    QTcpServer probe;
    QVERIFY2(probe.listen(QHostAddress::Any), qPrintable(probe.errorString()));
    const quint16 port = probe.serverPort();
    probe.close();

    QSignalSpy portChanged(&manager, &manager::CameraManager::portChanged);
    m_rig->config().set("cameras/serverPort", port);
    // portChanged is checked at once, without waiting, so it must be emitted within the set call.
    QCOMPARE(portChanged.count(), 1);
    QCOMPARE(manager.port(), int(port));
    QCOMPARE(manager.serverPort(), port);
    QVERIFY(m_rig->configured());
    // ccr1 is reconfigured to push to the new port.
    QCOMPARE(m_rig->simCamera("ccr1").pushUrl().port(), int(port));

    QTcpSocket old;
    old.connectToHost(QHostAddress::LocalHost, before);
    // Nothing may accept connections on the old port anymore.
    QVERIFY(!old.waitForConnected(2000));

    const Outcome<Readings> outcome(manager.cameraProcess("passage-8"));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    QCOMPARE(values(outcome.result()), expected(SimCamera::Names));

    // Another "cameras/" change keeps it where it is.
    m_rig->config().set("cameras/triggerDelayMsec", 2);
    // The later "cameras/" change must neither emit portChanged nor move the listener.
    QCOMPARE(portChanged.count(), 1);
    QCOMPARE(manager.serverPort(), port);
}

void TestCameraManager::noAddressNoConfiguration()
{
    // The manager is built before the network service has reported the terminal's address, as in the terminal.
    LogCapture log;
    QVERIFY(m_rig->start());
    // %1 is filled with each camera's name.
    const QString unknown = "[RUDCamera] [%1] WARN: Terminal address unknown, camera configuration not updated";
    // One warning per camera while the address is still unknown at start.
    for (const QString& name : SimCamera::Names)
        QCOMPARE(log.texts(unknown.arg(name)).size(), 1);

    // The service's lease brings an address: now each camera is told where to push.
    QVERIFY(waitUntil([&] { return !m_rig->manager().terminalAddress().isEmpty(); }));
    QCOMPARE(m_rig->manager().terminalAddress(), m_rig->simNetwork().lease().address);
    QVERIFY(m_rig->configured());

    // The link goes down: the service reports the interface without addresses.
    const QString state = m_rig->base("network") + "/ethernet/state";
    // The disconnected state is published through the broker under the network service's base
    // topic, as the service would publish it.
    const QString down = QJsonDocument(QJsonObject { { "cmd", "publish" }, { "topic", state },
                                           { "payload", R"({"interface":"eth0","stateStr":"disconnected"})" } })
                             .toJson(QJsonDocument::Compact);
    QVERIFY(m_rig->run(down));
    QVERIFY(waitUntil([&] { return m_rig->manager().terminalAddress().isEmpty(); }));
    QVERIFY(m_rig->fence());
    for (const QString& name : SimCamera::Names)
        QCOMPARE(log.texts(unknown.arg(name)).size(), 2);

    // No camera was ever told to push to an address without a host.
    for (SimCamera* camera : m_rig->simCameras().cameras()) {
        // Exactly one configuration upload per camera over the whole test: the one after the
        // lease. The loss of the address uploads nothing.
        QCOMPARE(camera->count("/config/set"), 1);
        for (const QString& url : camera->uploadedPushUrls())
            QVERIFY2(!QUrl(url).host().isEmpty(), qPrintable(url));
    }
}

void TestCameraManager::addressKnownBeforeTheManager()
{
    // A manager made once the network has reported the address configures its cameras at once.
    QVERIFY(m_rig->start());
    // The address is set before the rig's manager is dropped, so the new manager finds it already
    // known.
    QVERIFY(m_rig->setAddress("127.0.0.1"));
    m_rig->dropManager();
    // Built directly on the rig's configuration, MQTT client and network service; it is destroyed
    // at the end of this function.
    manager::CameraManager manager(
        m_rig->config(), m_rig->mqtt(), m_rig->network(), nullptr, m_rig->programDirectory());
    QCOMPARE(manager.terminalAddress(), "127.0.0.1");
    // Waits until every camera pushes to this manager's port.
    QVERIFY(waitUntil([&] {
        for (SimCamera* camera : m_rig->simCameras().cameras()) {
            if (camera->pushUrl().port() != manager.serverPort())
                return false;
        }
        return true;
    }));
    const Outcome<Readings> outcome(manager.cameraProcess("passage-10"));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    QCOMPARE(values(outcome.result()), expected(SimCamera::Names));

    // Keys of other groups leave the cameras as they are.
    QSignalSpy rebuilt(&manager, &manager::CameraManager::camerasIPsChanged);
    m_rig->config().set("esb/url", "http://127.0.0.1:1/esb");
    m_rig->config().set("cameras/statusIntervalMsec", 58000);
    QCOMPARE(rebuilt.count(), 4);
}

void TestCameraManager::diagnostics()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->ready());
    manager::CameraManager& manager = m_rig->manager();
    // A passage first, so that the result map holds a reading for every camera.
    const Outcome<Readings> passage(manager.cameraProcess("passage-9"));
    QTRY_VERIFY_WITH_TIMEOUT(passage.settled(), 20000);
    QCOMPARE(passage.result().size(), 4);

    // No plate, the null token, and a camera that delivers nothing now although the last passage has its reading.
    QVERIFY(m_rig->run(
        R"([{"cmd":"camera","name":"alpr1","plate":""},{"cmd":"camera","name":"alpr2","plate":"NONE"},)"
        R"({"cmd":"camera","name":"ccr1","mode":"noPush"},{"cmd":"camera","name":"ccr2","code":"OOLU1112223"}])"));
    m_rig->shortenResponses({ "ccr1" });
    QSignalSpy reported(&manager, &manager::CameraManager::diagnosticsTrigger);
    // diagnosticsTrigger is emitted once per camera with its name and result; an empty plate and
    // "NONE" both report "Failed".
    manager.cameraDiagnosticsTrigger();
    QVERIFY(waitUntil([&] { return reported.count() == 4; }));
    QStringList results;
    // qAsConst iterates the spy's recorded argument lists without detaching them.
    for (const QList<QVariant>& report : qAsConst(reported))
        results.append(report.at(0).toString() + '=' + report.at(1).toString());
    QCOMPARE(results, QStringList({ "alpr1=Failed", "alpr2=Failed", "ccr1=Failed", "ccr2=OOLU1112223" }));

    // Under the last passage's id; the result map keeps what this run did not replace.
    for (SimCamera* camera : m_rig->simCameras().cameras())
        QCOMPARE(lastTriggerId(*camera), "passage-9");
    // ccr1 delivered nothing new, so the map still holds the very reading of the passage.
    QCOMPARE(manager.results().value("ccr1"), passage.result().value("ccr1"));
    QCOMPARE(manager.results().value("ccr2")->containerCode(), "OOLU1112223");
}

void TestCameraManager::heartbeats()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->ready());
    RUDCamera& plate = *m_rig->manager().find("alpr2");
    RUDCamera& container = *m_rig->manager().find("ccr2");
    QTRY_COMPARE_WITH_TIMEOUT(plate.status(), "ON", 20000);
    QTRY_COMPARE_WITH_TIMEOUT(container.status(), "ON", 20000);
    // Kept to show that ccr2's heartbeat leaves its last communication time unchanged.
    const QDateTime containerCommunication = container.lastCommunication();

    // The device information's time is the terminal's own; a heartbeat's is the camera's, in UTC.
    QVERIFY(m_rig->run(R"([{"cmd":"cameraHeartbeat","name":"alpr2"},{"cmd":"cameraHeartbeat","name":"ccr2"}])"));
    // The plate camera's heartbeat turns its last communication time into UTC.
    QVERIFY(waitUntil([&] { return plate.lastCommunication().timeSpec() == Qt::UTC; }));
    QVERIFY(waitUntil([&] {
        // ccr2's heartbeat push must be answered once, with 200.
        return m_rig->simCamera("ccr2").pushes().size() == 1 && m_rig->simCamera("ccr2").pushes().first().status == 200;
    }));
    QCOMPARE(plate.status(), "ON");
    QCOMPARE(container.lastCommunication(), containerCommunication);
    // A heartbeat brings no reading.
    QVERIFY(!plate.lastReading());
}

void TestCameraManager::pushOfAnotherTrigger_data()
{
    QTest::addColumn<QString>("id"); // of the push from the camera's address; "-": none
    QTest::addColumn<bool>("own"); // the camera pushes its own reading, after that push
    QTest::addColumn<QString>("plate"); // the passage's reading of the camera

    // The push of an older id is dropped, and the camera's own later reading, IKA1234, is kept.
    QTest::newRow("the truck before's late reading: dropped") << "passage-before" << true << "IKA1234";
    // A push under the current id is taken as alpr2's reading, even though its plate differs.
    QTest::newRow("under the passage's id: taken") << "passage-now" << false << "FAKE01";
    QTest::newRow("without an id: taken") << "-" << false << "FAKE01";
}

void TestCameraManager::pushOfAnotherTrigger()
{
    QFETCH(QString, id);
    QFETCH(bool, own);
    QFETCH(QString, plate);

    // The camera's own reading comes late, well within the wait of three time-outs of 1.5 s.
    m_rig->preset("cameras/responseTimeoutMsec", 1500);
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->ready());
    SimCamera& camera = m_rig->simCamera("alpr2");
    camera.setValue("IKA1234");
    // 1000 ms: the camera's own reading, when it comes, follows the forged push.
    camera.setMode(own ? SimCamera::Mode::LatePush : SimCamera::Mode::NoPush, 1000);
    LogCapture log;
    const Outcome<Readings> outcome(m_rig->manager().cameraProcess("passage-now", { "alpr2" }));
    QVERIFY(waitUntil([&] { return camera.count("/trigger") == 1; }));

    // A reading body for alpr2 under the row's id, with its plate replaced; for "-" the id field
    // is removed altogether.
    QJsonObject push = camera.reading(id);
    push.insert("plate", "FAKE01");
    if (id == "-")
        push.remove("id");
    int status = 0;
    // Sent from alpr2's own address, so the manager routes it to alpr2. status stays 0 until the
    // answer arrives and becomes -1 on failure.
    simHttpPost(this, camera.address(), listener("/alpr/plate"), QJsonDocument(push).toJson(QJsonDocument::Compact))
        .done([&status](int answered, QString) { status = answered; })
        .fail([&status](int, QString) { status = -1; });
    QVERIFY(waitUntil([&status] { return status != 0; }));
    QCOMPARE(status, 200);

    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 10000);
    QVERIFY(outcome.result().value("alpr2"));
    QCOMPARE(outcome.result().value("alpr2")->plate(), plate);
    // Neither the forged push nor a dropped one makes the manager trigger again.
    QCOMPARE(camera.count("/trigger"), 1);
    const QStringList dropped = log.texts("[RUDCamera] [alpr2] WARN: Dropping a reading of another trigger");
    // The drop warning names both the pushed id and the current one.
    QCOMPARE(dropped,
        own ? QStringList { "[RUDCamera] [alpr2] WARN: Dropping a reading of another trigger : id=passage-before, "
                            "current=passage-now" }
            : QStringList {});
    // lastPlate follows whichever reading the passage kept.
    QCOMPARE(m_rig->manager().find("alpr2")->lastPlate(), plate);
}

void TestCameraManager::triggerDelay()
{
    // A delay far beyond the test: nothing is triggered while it lasts.
    m_rig->preset("cameras/triggerDelayMsec", 600000);
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->ready());
    const Outcome<Readings> held(m_rig->manager().cameraProcess("passage-held", { "alpr1" }));
    // Two fences in a row before checking that no trigger went out during the delay.
    QVERIFY(m_rig->fence());
    QVERIFY(m_rig->fence());
    for (SimCamera* camera : m_rig->simCameras().cameras())
        QCOMPARE(camera->count("/trigger"), 0);
    // The held passage stays pending while the delay lasts.
    QVERIFY(!held.settled());

    // A short one still ends in a trigger and its reading.
    m_rig->config().set("cameras/triggerDelayMsec", 100);
    // Waits until the cameras have been reconfigured after the key change before starting the next
    // passage.
    QVERIFY(m_rig->configured());
    const Outcome<Readings> delayed(m_rig->manager().cameraProcess("passage-delayed", { "alpr1" }));
    QTRY_VERIFY_WITH_TIMEOUT(delayed.settled(), 10000);
    QCOMPARE(values(delayed.result()), expected({ "alpr1" }));
    // The delayed trigger carries the new passage's id, not the held one's.
    QCOMPARE(lastTriggerId(m_rig->simCamera("alpr1")), "passage-delayed");
}

QTEST_GUILESS_MAIN(TestCameraManager)
#include "tst_cameramanager.moc"

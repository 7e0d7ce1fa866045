#include "app/BrokerTrial.h"
#include "app/GUIManager.h"
#include "app/SessionManager.h"
#include "backend/CardBO.h"
#include "backend/ESB.h"
#include "common/Config.h"
#include "common/Logger.h"
#include "common/MosquittoClient.h"
#include "lane/Barrier.h"
#include "lane/Button.h"
#include "lane/CameraManager.h"
#include "lane/Loop.h"
#include "lane/RUDCamera.h"
#include "support/BackOfficeRig.h"
#include "support/ControllerRig.h"
#include "support/FakeService.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/SimRig.h"
#include "support/TestCertificates.h"
#include "support/WaitUntil.h"
#include "terminal/Zone.h"
#include "tools/CardDevicesSim.h"
#include "tools/SimBarrier.h"
#include "tools/SimCamera.h"
#include "tools/SimCameras.h"
#include "tools/SimDispenser.h"
#include "tools/SimGpio.h"
#include "tools/SimLane.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <mosquitto.h>
#include <poll.h>

// The controller's control channel against the real broker, seen as a monitoring system sees it: the retained info,
// status and configuration documents at connection, after a broker restart and across a clean set-up change (no last
// will), nothing queued while the broker is away; the status document following each of its sources on the simulated
// lane and the info document following the lane type; the dispatch of what arrives on the shared client; configuration
// changes accepted and refused as a whole, a base moved through the channel, and the two secrets kept out of every
// document and every log line.

namespace {

const QString Prefix = QStringLiteral("[GUIManager] ");
const QString Received = QStringLiteral("[GUIManager] Message received : ");
const QString Refused = QStringLiteral("[GUIManager] WARN: Configuration change refused : ");
const QString Version = QStringLiteral("4.2.7-test");
const QString Serial = QStringLiteral("LT-0001");
const QString Pin = QStringLiteral("80517733");
const QByteArray Will = QByteArrayLiteral("{\"service\": false}");

constexpr int WaitMs = 10000;
// Starting a terminal against the simulated lane and waiting for its state takes a while on a loaded machine.
constexpr int LaneMs = 20000;

constexpr int ButtonPin = 0;
constexpr int LoopPin = 1;

QJsonObject parse(const QByteArray& payload)
{
    return QJsonDocument::fromJson(payload).object();
}

// A member of a status document by its path: "state", "box/count", "cameras/alpr1/state" (cameras by name).
QJsonValue member(const QJsonObject& document, const QString& path)
{
    const QStringList pieces = path.split(QLatin1Char('/'));
    QJsonValue value = document;
    for (int i = 0; i < pieces.size(); ++i) {
        if (value.isArray()) {
            const QJsonArray list = value.toArray();
            QJsonValue found = QJsonValue::Undefined;
            for (const QJsonValue& element : list) {
                if (element.toObject().value(QStringLiteral("name")).toString() == pieces.at(i))
                    found = element;
            }
            value = found;
            continue;
        }
        value = value.toObject().value(pieces.at(i));
    }
    return value;
}

// A monitoring peer on a connection of its own, driven by the test rather than by the event loop: it connects and
// subscribes while the controller's client gets no turn (so it is in before the controller comes back from a broker
// restart), writes no log line (a secret it receives stays out of the capture), and tells a retained document from a
// live one. What it publishes itself is not recorded when it comes back.
class Monitor
{
public:
    struct Message
    {
        QString topic;
        QByteArray payload;
        bool retained = false;
    };

    Monitor()
    {
        manager::MosquittoClient::initLibrary();
        m_mosq = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(
            m_mosq, [](mosquitto*, void* self, int rc) { static_cast<Monitor*>(self)->m_connected = rc == 0; });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int mid, int, const int*) {
            static_cast<Monitor*>(self)->m_subscribed.append(mid);
        });
        mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* message) {
            static_cast<Monitor*>(self)->onMessage(message);
        });
    }

    ~Monitor()
    {
        if (m_connected)
            mosquitto_disconnect(m_mosq);
        mosquitto_destroy(m_mosq);
    }

    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Blocks until the broker has accepted the connection. The socket connects without blocking: a blocking connect
    // fails with EINTR when a child of the controller (a clock or board command) ends meanwhile.
    bool connect(const MqttBroker& broker)
    {
        if (mosquitto_connect_async(m_mosq, qPrintable(broker.host()), broker.port(), 60) != MOSQ_ERR_SUCCESS)
            return false;
        return block([this] { return m_connected; });
    }

    // Blocks until the subscription is in force and everything retained under it has arrived: a probe published
    // after it comes back behind them, since the broker handles one connection's packets in order.
    bool subscribe(const QString& filter)
    {
        const QString probe = QStringLiteral("probe/%1").arg(quintptr(this));
        int probeId = 0;
        int filterId = 0;
        if (mosquitto_subscribe(m_mosq, &probeId, qPrintable(probe), 0) != MOSQ_ERR_SUCCESS
            || mosquitto_subscribe(m_mosq, &filterId, filter.toUtf8().constData(), 0) != MOSQ_ERR_SUCCESS)
            return false;
        m_probeSeen = false;
        m_probeTopic = probe;
        return block([this, filterId] { return m_subscribed.contains(filterId); }) && publishRaw(probe, "probe")
            && block([this] { return m_probeSeen; });
    }

    bool publish(const QString& topic, const QByteArray& payload = {}, bool retain = false)
    {
        m_echoes.append({ topic, payload });
        return publishRaw(topic, payload, retain);
    }

    // Takes in what has arrived, without waiting.
    void pump()
    {
        for (int i = 0; i < 10000; ++i) {
            pollfd socket { mosquitto_socket(m_mosq), POLLIN, 0 };
            const bool readable = ::poll(&socket, 1, 0) > 0 && (socket.revents & POLLIN);
            mosquitto_loop(m_mosq, 0, 1);
            if (!readable)
                break;
        }
    }

    // Runs the event loop (the controller) until the predicate holds, taking in what arrives on the way.
    bool waitFor(const std::function<bool()>& predicate, int timeoutMs = WaitMs)
    {
        return waitUntil(
            [this, &predicate] {
                pump();
                return predicate();
            },
            timeoutMs);
    }

    QList<Message> messages() const { return m_messages; }
    void clear() { m_messages.clear(); }
    QStringList topics() const
    {
        QStringList topics;
        for (const Message& message : m_messages)
            topics.append(message.topic);
        return topics;
    }
    QList<Message> on(const QString& topic) const
    {
        QList<Message> found;
        for (const Message& message : m_messages) {
            if (message.topic == topic)
                found.append(message);
        }
        return found;
    }
    int count(const QString& topic) const { return on(topic).size(); }
    // The newest document on the topic, empty when none came.
    QJsonObject newest(const QString& topic) const
    {
        const QList<Message> found = on(topic);
        return found.isEmpty() ? QJsonObject() : parse(found.last().payload);
    }

    // A request that the controller answers on answerTopic: returns the position of the answer in messages(), or -1
    // when none came. The controller handles its messages in order, so whatever an earlier request published stands
    // before it.
    int roundTrip(const QString& request, const QString& answerTopic)
    {
        const int before = count(answerTopic);
        if (!publish(request) || !waitFor([&] { return count(answerTopic) > before; }))
            return -1;
        for (int i = 0, seen = 0; i < m_messages.size(); ++i) {
            if (m_messages.at(i).topic == answerTopic && ++seen > before)
                return i;
        }
        return -1;
    }

    // Returns once everything the controller published before it answers a request sent now has come: a cancel
    // while no test runs, which changes nothing. The position of the answer, or -1 when none came.
    int fence(const QString& base)
    {
        const QString id = QStringLiteral("fence-%1").arg(++m_fences);
        return roundTrip(
            base + QStringLiteral("/test/cancel/request/") + id, base + QStringLiteral("/test/cancel/response/") + id);
    }

private:
    bool publishRaw(const QString& topic, const QByteArray& payload, bool retain = false)
    {
        return mosquitto_publish(
                   m_mosq, nullptr, topic.toUtf8().constData(), payload.size(), payload.constData(), 0, retain)
            == MOSQ_ERR_SUCCESS;
    }

    // Drives the connection alone, without the event loop.
    bool block(const std::function<bool()>& done)
    {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.hasExpired(WaitMs) || mosquitto_loop(m_mosq, 20, 1) != MOSQ_ERR_SUCCESS)
                return false;
        }
        return true;
    }

    void onMessage(const mosquitto_message* message)
    {
        const QString topic = QString::fromUtf8(message->topic);
        const QByteArray payload(static_cast<const char*>(message->payload), message->payloadlen);
        if (topic == m_probeTopic) {
            m_probeSeen = true;
            return;
        }
        for (int i = 0; i < m_echoes.size(); ++i) {
            if (m_echoes.at(i).topic == topic && m_echoes.at(i).payload == payload) {
                m_echoes.removeAt(i);
                return;
            }
        }
        m_messages.append({ topic, payload, message->retain });
    }

    mosquitto* m_mosq = nullptr;
    bool m_connected = false;
    QList<int> m_subscribed;
    QString m_probeTopic;
    bool m_probeSeen = false;
    QList<Message> m_echoes;
    QList<Message> m_messages;
    int m_fences = 0;
};

// What drives a source of the status document in a row of the table.
enum class Drive {
    StartTerminal, // the terminal's start
    BackOfficeStarts, // the card back office's engine alone, the terminal left as it is
    VehicleArrives, // the lane simulation's loop message: a passage starts
    CartridgeEmpties, // the simulated dispenser's cartridge down to 20 of 100 cards
    PressButton, // the button's pin
    VehicleOnLoop, // the loop's pin
    BoomOpens, // the simulated barrier controller reports the boom open
    BarrierAway, // the simulated barrier controller goes offline
    ServiceBusUrl, // "esb/url" through the channel, to a port where nothing listens
    CameraOffline, // the simulated camera "alpr1" refuses connections
    BoxFills, // three cards into the storage box
    PeerOccupied, // the peer terminal of the next zone says it is occupied
    GuardCleared, // "zone/terminal" cleared through the channel while the peer says the zone is occupied
    GuardClearedWhileFree, // the same while the zone is free: only the guard itself changes
    Login, // the maintenance login with the PIN
    Logout, // and out again
};

// The source signal a row must see.
enum class Source {
    TerminalState,
    TerminalOccupied,
    CardLevel,
    Button,
    Loop,
    BarrierOpen,
    BarrierState,
    ServiceBus,
    BackOffice,
    Cameras,
    Box,
    Zone,
    Maintenance,
};

} // namespace

Q_DECLARE_METATYPE(Drive)
Q_DECLARE_METATYPE(Source)

class TestControlChannel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void documentsAtConnection();
    void cleanSetUpChangeLeavesNoWill();
    void brokerChangeFallsBack_data();
    void brokerChangeFallsBack();
    void brokerTrialKeptBeforeTheChange_data();
    void brokerTrialKeptBeforeTheChange();
    void nothingQueuedWhileTheBrokerIsDown();
    void statusFollowsItsSources_data();
    void statusFollowsItsSources();
    void pendingCountAsTheHeartbeat();
    void infoFollowsTheLaneType_data();
    void infoFollowsTheLaneType();
    void dispatch_data();
    void dispatch();
    void handledOnceAfterSetUpChanges_data();
    void handledOnceAfterSetUpChanges();
    void configChanges_data();
    void configChanges();
    void baseMovesThroughTheChannel();
    void secretsStayHidden();

private:
    // A base of the test's own for every case, so that nothing retained by one reaches the next (and apart from the
    // simulated lane's topics).
    QString base() const
    {
        return QStringLiteral("chan/%1/%2").arg(QString::fromLatin1(QTest::currentTestFunction())).arg(m_case);
    }
    GUIManager& make(const QVariantMap& values = {}, GUIManager::Options options = shortOptions())
    {
        return m_rig.make(base(), values, options);
    }
    static GUIManager::Options shortOptions() { return ControllerRig::shortOptions(QString()); }
    // The controller with a broker change's trial of that length.
    GUIManager& makeWithTrial(int brokerFallbackMs)
    {
        GUIManager::Options options = shortOptions();
        options.timing.brokerFallbackMs = brokerFallbackMs;
        return make({}, options);
    }
    static GUIManager::Options startedOptions() { return ControllerRig::startedOptions(QString()); }
    // The controller connected, with its documents of the connection at the broker; a monitor subscribed to
    // everything under the base afterwards, holding the three retained documents.
    bool monitorAfterConnection(Monitor& monitor, const QString& filter);
    // Returns once the controller's subscriptions are in force. It publishes its configuration document after it
    // subscribes, on the same connection: once the monitor (subscribed to that document) has it, the broker has taken
    // the subscriptions. A message published to the controller before then may find none and be lost.
    bool controllerSubscribed(Monitor& monitor);
    // The service bus client first looks at its address 1 to 10 s after it is made, and its verdict is news for the
    // status document: a change of one of its keys has it look now, so that nothing of it comes later unasked.
    void settleServiceBus();
    // The terminal against the simulated lane of that model, registered and started, ready for a passage.
    GUIManager* readyLane(const QString& model, const QVariantMap& more = {});
    // The lines of the controller and the diagnostics, above the debug level.
    static QStringList channelLines(const LogCapture& log);

    MqttBroker m_broker;
    ControllerRig m_rig { m_broker };
    std::shared_ptr<SimGpio> m_gpio;
    int m_case = 0;
};

void TestControlChannel::initTestCase()
{
    QVERIFY(m_broker.start());
    QCoreApplication::setApplicationVersion(Version);
    manager::Logger::instance().setSyslog(false);
}

void TestControlChannel::init()
{
    ++m_case;
    // The board reads simulated pins, all low: no button pressed, no vehicle on the loop.
    m_gpio = std::make_shared<SimGpio>();
    manager::GpioBackend::setInstance(m_gpio);
    // The storage box keeps its count in the user's settings: every case starts with an empty box.
    QSettings().remove(QStringLiteral("storageBox/count"));
    QVERIFY(m_rig.init());
}

void TestControlChannel::cleanup()
{
    m_rig.reset();
    manager::GpioBackend::setInstance(nullptr);
    m_gpio.reset();
    if (!m_broker.isRunning())
        QVERIFY(m_broker.start());
}

void TestControlChannel::settleServiceBus()
{
    m_rig.config->set(QStringLiteral("esb/responseTimeoutMsec"), 4000);
}

bool TestControlChannel::monitorAfterConnection(Monitor& monitor, const QString& filter)
{
    // A first subscriber sees the documents of the connection go by, and then what the board's first look at its pins
    // published (each pin's first reading is news): then the retained ones are the last.
    Monitor early;
    if (!early.connect(m_broker) || !early.subscribe(filter))
        return false;
    if (!early.waitFor([&] { return early.count(base() + QStringLiteral("/config")) > 0; }))
        return false;
    settleServiceBus();
    if (!waitUntil([this] { return m_rig.manager->terminal().board()->polls() > 0; }, WaitMs)
        || early.fence(base()) < 0)
        return false;
    return monitor.connect(m_broker) && monitor.subscribe(filter) && monitor.messages().size() == 3;
}

bool TestControlChannel::controllerSubscribed(Monitor& monitor)
{
    const QString configTopic = base() + QStringLiteral("/config");
    return monitor.waitFor([&] { return monitor.count(configTopic) > 0; });
}

GUIManager* TestControlChannel::readyLane(const QString& model, const QVariantMap& more)
{
    QVariantMap values = m_rig.startLane(model);
    if (values.isEmpty())
        return nullptr;
    for (auto it = more.cbegin(); it != more.cend(); ++it)
        values.insert(it.key(), it.value());
    // Registered before: the back office's first tick keeps the terminal's back-office check passing.
    QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).setValue("apiKey", "channel-test-key");
    GUIManager& manager = make(values, startedOptions());
    Terminal& terminal = manager.terminal();
    if (!waitUntil([&] { return terminal.state() == Terminal::Ready; }, LaneMs))
        return nullptr;
    if (!waitUntil(
            [&] { return terminal.session()->state() == Session::Idle && terminal.board()->polls() > 0; }, WaitMs))
        return nullptr;
    return &manager;
}

QStringList TestControlChannel::channelLines(const LogCapture& log)
{
    QStringList lines;
    const QList<LogCapture::Line> all = log.lines();
    for (const LogCapture::Line& line : all) {
        if (line.type != QtDebugMsg
            && (line.text.startsWith(Prefix) || line.text.startsWith(QLatin1String("[Diagnostics] "))))
            lines.append(line.text);
    }
    return lines;
}

// --- Connection ----------------------------------------------------------------------------------------------------

void TestControlChannel::documentsAtConnection()
{
    const QString b = base();
    // There before the controller: the documents of the first connection go by in their order.
    Monitor early;
    QVERIFY(early.connect(m_broker));
    QVERIFY(early.subscribe(b + QStringLiteral("/#")));
    LogCapture log;
    GUIManager& manager = make();
    // Back quickly once the broker returns.
    manager.mqtt().setRetryMillis(100);
    QVERIFY(early.waitFor([&] { return early.count(b + QStringLiteral("/config")) > 0; }));
    const QStringList inOrder { b + QStringLiteral("/info"), b + QStringLiteral("/status"),
        b + QStringLiteral("/config") };
    QCOMPARE(early.topics().mid(0, 3), inOrder);
    // The board's first look at its pins is news too; once it is through, the retained documents are the last.
    settleServiceBus();
    QVERIFY(waitUntil([&] { return manager.terminal().board()->polls() > 0; }, WaitMs));
    QVERIFY(early.fence(b) >= 0);

    // A fresh subscriber gets all three, retained.
    Monitor fresh;
    QVERIFY(fresh.connect(m_broker));
    QVERIFY(fresh.subscribe(b + QStringLiteral("/#")));
    QStringList topics = fresh.topics();
    topics.sort();
    QCOMPARE(topics,
        QStringList({ b + QStringLiteral("/config"), b + QStringLiteral("/info"), b + QStringLiteral("/status") }));
    for (const Monitor::Message& message : fresh.messages())
        QVERIFY2(message.retained, qPrintable(message.topic));
    const QJsonObject info = fresh.newest(b + QStringLiteral("/info"));
    QCOMPARE(member(info, QStringLiteral("terminal/serialNum")).toString(), Serial);
    QCOMPARE(member(info, QStringLiteral("terminal/customsId")).toString(), QStringLiteral("12"));
    QCOMPARE(member(info, QStringLiteral("terminal/locationId")).toString(), QStringLiteral("7"));
    QCOMPARE(info.value(QStringLiteral("version")).toString(), Version);
    const QJsonObject status = fresh.newest(b + QStringLiteral("/status"));
    QCOMPARE(status.value(QStringLiteral("service")), QJsonValue(true));
    QCOMPARE(status.value(QStringLiteral("state")).toString(), QStringLiteral("Init"));
    QCOMPARE(status.value(QStringLiteral("technician")), QJsonValue(false));
    const QJsonObject config = fresh.newest(b + QStringLiteral("/config"));
    QCOMPARE(member(config, QStringLiteral("mqtt/base")).toString(), b);
    QCOMPARE(member(config, QStringLiteral("terminal/deviceId")).toString(), Serial);

    // The broker restarts without persistence: nothing retained survives. This subscriber is in before the
    // controller's client has had a turn, and sees the documents come again, live and in their order.
    QVERIFY(m_broker.restart());
    Monitor after;
    QVERIFY(after.connect(m_broker));
    QVERIFY(after.subscribe(b + QStringLiteral("/#")));
    QCOMPARE(after.topics(), QStringList());
    QVERIFY(after.waitFor([&] { return after.count(b + QStringLiteral("/config")) > 0; }));
    QCOMPARE(after.topics(), inOrder);
    for (const Monitor::Message& message : after.messages())
        QVERIFY2(!message.retained, qPrintable(message.topic));
    QCOMPARE(after.newest(b + QStringLiteral("/status")).value(QStringLiteral("service")), QJsonValue(true));
    QCOMPARE(
        member(after.newest(b + QStringLiteral("/info")), QStringLiteral("terminal/serialNum")).toString(), Serial);
    QCOMPARE(log.textsAboveDebug(Prefix + QStringLiteral("Connected to MQTT broker")).size(), 2);
    // Retained again for whoever comes next.
    Monitor next;
    QVERIFY(next.connect(m_broker));
    QVERIFY(next.subscribe(b + QStringLiteral("/#")));
    QCOMPARE(next.messages().size(), 3);
}

void TestControlChannel::cleanSetUpChangeLeavesNoWill()
{
    const QString b = base();
    GUIManager& manager = make();
    Monitor monitor;
    QVERIFY(monitorAfterConnection(monitor, b + QStringLiteral("/#")));
    monitor.clear();
    LogCapture log;

    // A new user name: the controller leaves the broker cleanly and comes back with it.
    QVERIFY(monitor.publish(b + QStringLiteral("/config/set"), R"({"mqtt": {"username": "lane-7"}})"));
    QVERIFY(monitor.waitFor([&] { return monitor.count(b + QStringLiteral("/info")) > 0; }));
    QVERIFY(monitor.fence(b) >= 0);

    QCOMPARE(m_rig.config->get(QStringLiteral("mqtt/username")).toString(), QStringLiteral("lane-7"));
    QCOMPARE(log.textsAboveDebug(Prefix + QStringLiteral("Connected to MQTT broker")).size(), 1);
    QVERIFY(manager.mqtt().isConnected());
    // The broker keeps the will to itself; the controller says it before it leaves, and is back in service after.
    const QList<Monitor::Message> statuses = monitor.on(b + QStringLiteral("/status"));
    QVERIFY(statuses.size() >= 2);
    QCOMPARE(statuses.first().payload, Will);
    for (int i = 1; i < statuses.size(); ++i)
        QCOMPARE(parse(statuses.at(i).payload).value(QStringLiteral("service")), QJsonValue(true));
    // And the retained one a newcomer reads.
    Monitor fresh;
    QVERIFY(fresh.connect(m_broker));
    QVERIFY(fresh.subscribe(b + QStringLiteral("/status")));
    QCOMPARE(fresh.newest(b + QStringLiteral("/status")).value(QStringLiteral("service")), QJsonValue(true));
}

void TestControlChannel::brokerChangeFallsBack_data()
{
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<QString>("refused"); // the host and port the error names

    QTest::newRow("port where nothing listens") << QByteArray(R"({"mqtt": {"port": 1}})") << "127.0.0.1:1";
    QTest::newRow("host that does not answer")
        << QByteArray(R"({"mqtt": {"host": "127.0.0.2", "port": 1}})") << "127.0.0.2:1";
}

void TestControlChannel::brokerChangeFallsBack()
{
    QFETCH(QByteArray, change);
    QFETCH(QString, refused);

    // A valid but wrong broker setting: the controller leaves, cannot come back, and returns to what worked.
    const QString b = base();
    GUIManager& manager = makeWithTrial(300);
    Monitor monitor;
    QVERIFY(monitorAfterConnection(monitor, b + QStringLiteral("/#")));
    const QVariant host = m_rig.config->get(QStringLiteral("mqtt/host"));
    const QVariant port = m_rig.config->get(QStringLiteral("mqtt/port"));
    monitor.clear();
    LogCapture log;

    QVERIFY(monitor.publish(b + QStringLiteral("/config/set"), change));
    // While away, peers read it out of service.
    QVERIFY(monitor.waitFor([&] { return monitor.count(b + QStringLiteral("/status")) > 0; }));
    QCOMPARE(monitor.on(b + QStringLiteral("/status")).first().payload, Will);
    // Back on the broker with the settings that worked, and says so.
    QVERIFY(monitor.waitFor([&] { return monitor.count(b + QStringLiteral("/info")) > 0; }, LaneMs));
    QVERIFY(manager.mqtt().isConnected());
    QCOMPARE(m_rig.config->get(QStringLiteral("mqtt/host")).toString(), host.toString());
    QCOMPARE(m_rig.config->get(QStringLiteral("mqtt/port")).toInt(), port.toInt());
    const QStringList errors = log.textsAboveDebug(Prefix + QStringLiteral("ERROR: No connection to MQTT broker "));
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().contains(refused), qPrintable(errors.first()));
    QVERIFY(monitor.fence(b) >= 0);
    QCOMPARE(parse(monitor.on(b + QStringLiteral("/status")).last().payload).value(QStringLiteral("service")),
        QJsonValue(true));
    QCOMPARE(member(monitor.newest(b + QStringLiteral("/config")), QStringLiteral("mqtt/port")).toInt(), port.toInt());
}

void TestControlChannel::brokerTrialKeptBeforeTheChange_data()
{
    QTest::addColumn<bool>("channel"); // through the channel, else set in the store as the back office's answer sets it
    QTest::addColumn<bool>("blocked"); // a directory stands at the trial record's name
    // The port on trial in the record each time the store announced the new port; "" when there was no record.
    QTest::addColumn<QStringList>("announced");

    QTest::newRow("channel: on disk first") << true << false << QStringList { "1" };
    QTest::newRow("back office: on disk first") << false << false << QStringList { "1" };
    // Refused before it reaches the store: gui.conf never holds the unproven broker, not even for a moment.
    QTest::newRow("channel: no record, refused") << true << true << QStringList {};
    // The back office's answer sets the store itself: the change is undone once it is announced.
    QTest::newRow("back office: no record, refused") << false << true << QStringList { "" };
}

void TestControlChannel::brokerTrialKeptBeforeTheChange()
{
    QFETCH(bool, channel);
    QFETCH(bool, blocked);
    QFETCH(QStringList, announced);

    // A broker change taken up: a program ended before its trial is on disk would stay on the unproven broker.
    const QString b = base();
    // No trial ends on its own here.
    GUIManager& manager = makeWithTrial(600000);
    QVERIFY(m_rig.connected(WaitMs));
    const QString record = BrokerTrial::fileNameFor(m_rig.config->filename());
    if (blocked)
        QVERIFY(QDir().mkpath(record));
    const int port = m_rig.config->get(QStringLiteral("mqtt/port")).toInt();
    // Looked at as the store announces the change, after the controller: the channel's change is in the file by then,
    // the back office's is written next.
    QObject context;
    QStringList onDisk;
    connect(m_rig.config.get(), &Config::configChanged, &context, [&](const QVariantMap& changes) {
        if (changes.value(QStringLiteral("mqtt/port")).toInt() != 1)
            return;
        const std::optional<BrokerTrial::Record> kept = BrokerTrial(record).read();
        onDisk.append(kept ? kept->trying.value(QStringLiteral("mqtt/port")).toString() : QString());
    });
    LogCapture log;

    Monitor monitor;
    if (channel) {
        QVERIFY(monitor.connect(m_broker));
        QVERIFY(monitor.subscribe(b + QStringLiteral("/config")));
        QVERIFY(controllerSubscribed(monitor));
        QVERIFY(monitor.publish(b + QStringLiteral("/config/set"), R"({"mqtt": {"port": 1}})"));
    } else {
        m_rig.config->set(QStringLiteral("mqtt/port"), 1);
    }
    const QString settingsFile = m_rig.config->filename();
    if (!blocked) {
        QTRY_VERIFY_WITH_TIMEOUT(manager.channel().isBrokerOnTrial(), WaitMs);
        QCOMPARE(onDisk, announced);
        QCOMPARE(QSettings(settingsFile, QSettings::IniFormat).value(QStringLiteral("mqtt/port")).toInt(), 1);
        return;
    }
    // Refused as an unsafe change is, and nothing of it taken up: the first broker stays, in the file too.
    const QString refusal = Refused + QStringLiteral("Could not keep the last working MQTT settings in : ") + record;
    QTRY_VERIFY_WITH_TIMEOUT(log.textsAboveDebug(Prefix).contains(refusal), WaitMs);
    QCOMPARE(onDisk, announced);
    QCOMPARE(m_rig.config->get(QStringLiteral("mqtt/port")).toInt(), port);
    QCOMPARE(QSettings(settingsFile, QSettings::IniFormat).value(QStringLiteral("mqtt/port")).toInt(), port);
    QVERIFY(log.textsAboveDebug(Prefix + QStringLiteral("MQTT configuration changed")).isEmpty());
    QVERIFY(!manager.channel().isBrokerOnTrial());
    QVERIFY(manager.mqtt().isConnected());
}

void TestControlChannel::nothingQueuedWhileTheBrokerIsDown()
{
    const QString b = base();
    GUIManager& manager = make();
    QVERIFY(m_rig.connected(WaitMs));
    manager.mqtt().setRetryMillis(100);
    // The board's first look at its pins (news that is published) is over before the broker goes.
    QVERIFY(waitUntil([&] { return manager.terminal().board()->polls() > 0; }, WaitMs));
    settleServiceBus();
    StorageBox* box = manager.terminal().storageBox();

    m_broker.stop();
    QVERIFY(waitUntil([&] { return manager.screen() == GUIManager::OutOfOrder; }, WaitMs));
    QVERIFY(!manager.mqtt().isConnected());
    // Each of these asks for a document while nobody can take it.
    box->incrCount(1);
    box->incrCount(1);
    m_rig.config->set(QStringLiteral("gui/showCursor"), false);

    QVERIFY(m_broker.start());
    Monitor monitor;
    QVERIFY(monitor.connect(m_broker));
    QVERIFY(monitor.subscribe(b + QStringLiteral("/#")));
    QCOMPARE(monitor.topics(), QStringList());
    QVERIFY(monitor.waitFor([&] { return monitor.count(b + QStringLiteral("/config")) > 0; }));
    const int fence = monitor.fence(b);
    QVERIFY(fence >= 0);

    // The three documents of the connection, as they are now, and nothing from the time away.
    QCOMPARE(monitor.topics().mid(0, fence),
        QStringList({ b + QStringLiteral("/info"), b + QStringLiteral("/status"), b + QStringLiteral("/config") }));
    QCOMPARE(member(parse(monitor.messages().at(1).payload), QStringLiteral("box/count")), QJsonValue(2));
    QCOMPARE(
        member(monitor.newest(b + QStringLiteral("/config")), QStringLiteral("gui/showCursor")), QJsonValue(false));
}

// --- The status and info documents ---------------------------------------------------------------------------------

void TestControlChannel::statusFollowsItsSources_data()
{
    QTest::addColumn<Drive>("drive");
    QTest::addColumn<Source>("source");
    QTest::addColumn<QString>("lane"); // the simulated lane's dispenser model; empty: none
    QTest::addColumn<bool>("ready"); // the terminal started against it, registered and ready for a passage
    QTest::addColumn<QVariantMap>("shows"); // the members of the newest status document afterwards

    const QString none;
    QTest::newRow("terminal stateChanged: state and error")
        << Drive::StartTerminal << Source::TerminalState << none << false
        << QVariantMap { { "state", "Error" }, { "error", "Terminal not registered" } };
    QTest::newRow("terminal isOccupiedChanged") << Drive::VehicleArrives << Source::TerminalOccupied
                                                << Terminal::EntryModel << true << QVariantMap { { "occupied", true } };
    QTest::newRow("terminal cardLevelPercentChanged")
        << Drive::CartridgeEmpties << Source::CardLevel << Terminal::EntryModel << true
        << QVariantMap { { "cardLevel%", 20 } };
    QTest::newRow("button isPressedChanged")
        << Drive::PressButton << Source::Button << none << false << QVariantMap { { "button/isPressed", true } };
    QTest::newRow("loop isOccupiedChanged")
        << Drive::VehicleOnLoop << Source::Loop << none << false << QVariantMap { { "loop/isOccupied", true } };
    QTest::newRow("barrier isOpenChanged") << Drive::BoomOpens << Source::BarrierOpen << Terminal::EntryModel << false
                                           << QVariantMap { { "barrier/isOpen", true } };
    QTest::newRow("barrier stateChanged") << Drive::BarrierAway << Source::BarrierState << Terminal::EntryModel << false
                                          << QVariantMap { { "barrier/state", "Error" } };
    QTest::newRow("service bus stateChanged")
        << Drive::ServiceBusUrl << Source::ServiceBus << none << false << QVariantMap { { "esb/state", "Error" } };
    QTest::newRow("card back office stateChanged") << Drive::BackOfficeStarts << Source::BackOffice << none << false
                                                   << QVariantMap { { "cardBo/state", "NotRegistered" } };
    QTest::newRow("camera manager cameraStatusChanged")
        << Drive::CameraOffline << Source::Cameras << Terminal::EntryModel << false
        << QVariantMap { { "cameras/alpr1/state", "off" } };
    QTest::newRow("storage box countChanged")
        << Drive::BoxFills << Source::Box << none << false << QVariantMap { { "box/count", 3 } };
    QTest::newRow("zone isOccupiedChanged")
        << Drive::PeerOccupied << Source::Zone << none << false << QVariantMap { { "zone/isOccupied", true } };
    // Nobody guards the zone any more: it is free at once, not once its time-out has run.
    QTest::newRow("zone guard switched off")
        << Drive::GuardCleared << Source::Zone << none << false
        << QVariantMap { { "zone/isEnabled", false }, { "zone/isOccupied", false } };
    QTest::newRow("zone guard switched off while free")
        << Drive::GuardClearedWhileFree << Source::Zone << none << false << QVariantMap { { "zone/isEnabled", false } };
    QTest::newRow("maintenance login") << Drive::Login << Source::Maintenance << none << false
                                       << QVariantMap { { "technician", true } };
    QTest::newRow("maintenance logout") << Drive::Logout << Source::Maintenance << none << false
                                        << QVariantMap { { "technician", false } };
}

void TestControlChannel::statusFollowsItsSources()
{
    QFETCH(Drive, drive);
    QFETCH(Source, source);
    QFETCH(QString, lane);
    QFETCH(bool, ready);
    QFETCH(QVariantMap, shows);

    const QString b = base();
    const QString statusTopic = b + QStringLiteral("/status");
    // The peer terminal whose documents the next-zone guard reads.
    const QString peer = QStringLiteral("chan/zone-peer/%1").arg(m_case);
    QVariantMap values {
        { QStringLiteral("gui/settingsPin"), Pin },
        // A camera's status is asked for often, so that one gone offline shows soon.
        { QStringLiteral("cameras/statusIntervalMsec"), 200 },
        { QStringLiteral("zone/terminal"),
            QStringLiteral("mqtt://%1:%2/%3").arg(m_broker.host()).arg(m_broker.port()).arg(peer) },
    };
    GUIManager* made = nullptr;
    if (ready) {
        made = readyLane(lane, values);
        QVERIFY(made);
    } else {
        if (!lane.isEmpty()) {
            const QVariantMap laneValues = m_rig.startLane(lane);
            QVERIFY(!laneValues.isEmpty());
            for (auto it = laneValues.cbegin(); it != laneValues.cend(); ++it)
                values.insert(it.key(), it.value());
        }
        made = &make(values);
    }
    GUIManager& manager = *made;
    Terminal& terminal = manager.terminal();
    QVERIFY(m_rig.connected(WaitMs));
    // The board has read its pins once: a pin driven from now on is a change.
    QVERIFY(waitUntil([&] { return terminal.board()->polls() > 0; }, WaitMs));

    // What each row starts from.
    switch (drive) {
    case Drive::BoomOpens:
    case Drive::BarrierAway:
        QVERIFY(waitUntil([&] { return terminal.barrier()->state() == manager::Barrier::Ready; }, WaitMs));
        terminal.barrier()->setPollInterval(50);
        break;
    case Drive::CameraOffline:
        // The cameras are made again once the network tells the terminal's address: only those made then count.
        QVERIFY(waitUntil(
            [&] {
                if (terminal.cameras()->terminalAddress().isEmpty())
                    return false;
                const QList<RUDCamera*> cameras = terminal.cameras()->list();
                return std::any_of(cameras.cbegin(), cameras.cend(), [](const RUDCamera* camera) {
                    return camera->type() == QLatin1String("alpr1") && camera->status() == QLatin1String("ON");
                });
            },
            WaitMs));
        break;
    case Drive::CartridgeEmpties: {
        // Settled: the issuer has drawn its first card to the reader, and the terminal knows the level that leaves.
        CardDevicesSim& cards = m_rig.lane->peer<CardDevicesSim>();
        QVERIFY(waitUntil(
            [&] {
                return cards.lane().count(SimLane::Reader) == 1
                    && terminal.cardLevelPercent() == cards.dispenser().cartridgePercent();
            },
            WaitMs));
        break;
    }
    case Drive::Logout:
        manager.settingsLoginRequest(Pin);
        QVERIFY(manager.maintenanceActive());
        break;
    case Drive::GuardCleared: {
        // Retained, as the peer's own.
        Monitor peerTerminal;
        QVERIFY(peerTerminal.connect(m_broker));
        QVERIFY(peerTerminal.publish(peer + QStringLiteral("/status"),
            R"({"service": true, "state": "Ready", "error": "", "occupied": true})", true));
        const Zone& zone = *terminal.zone();
        QVERIFY(peerTerminal.waitFor([&zone] { return zone.isEnabled() && zone.isOccupied(); }));
        break;
    }
    default:
        break;
    }

    Monitor monitor;
    QVERIFY(monitor.connect(m_broker));
    QVERIFY(monitor.subscribe(b + QStringLiteral("/#")));
    QVERIFY(controllerSubscribed(monitor));
    // What the controller published last may still be on its way: a fence, and the newest is the current one.
    QVERIFY(monitor.fence(b) >= 0);
    QVERIFY(monitor.count(statusTopic) > 0);
    const QJsonObject before = monitor.newest(statusTopic);
    for (auto it = shows.cbegin(); it != shows.cend(); ++it)
        QVERIFY2(member(before, it.key()) != QJsonValue::fromVariant(it.value()), qPrintable(it.key()));

    // At each emission of the row's signal, once the values read now show the change, a marker goes out on the
    // controller's own connection, right behind whatever the controller published for that emission: the status
    // document that shows the change must come before it, or it came from some other source.
    const auto showsChange = [&shows](const QJsonObject& document) {
        for (auto it = shows.cbegin(); it != shows.cend(); ++it) {
            if (member(document, it.key()) != QJsonValue::fromVariant(it.value()))
                return false;
        }
        return true;
    };
    // The row's members as a document shows them, for a failure message.
    const auto shown = [&shows](const QJsonObject& document) {
        QJsonObject members;
        for (auto it = shows.cbegin(); it != shows.cend(); ++it)
            members.insert(it.key(), member(document, it.key()));
        return QJsonDocument(members).toJson(QJsonDocument::Compact);
    };
    const QString markerTopic = b + QStringLiteral("/marker");
    bool marked = false;
    QObject context;
    const auto onEmission = [&] {
        if (marked || !showsChange(ChannelDocuments::status(manager.channel().statusValues())))
            return;
        marked = true;
        manager.mqtt().publish(QByteArrayLiteral("changed"), markerTopic);
    };
    switch (source) {
    case Source::TerminalState:
        connect(&terminal, &Terminal::stateChanged, &context, onEmission);
        break;
    case Source::TerminalOccupied:
        connect(&terminal, &Terminal::isOccupiedChanged, &context, onEmission);
        break;
    case Source::CardLevel:
        connect(&terminal, &Terminal::cardLevelPercentChanged, &context, onEmission);
        break;
    case Source::Button:
        connect(terminal.button(), &manager::Button::isPressedChanged, &context, onEmission);
        break;
    case Source::Loop:
        connect(terminal.loop(), &manager::Loop::isOccupiedChanged, &context, onEmission);
        break;
    case Source::BarrierOpen:
        connect(terminal.barrier(), &manager::Barrier::isOpenChanged, &context, onEmission);
        break;
    case Source::BarrierState:
        connect(terminal.barrier(), &manager::Barrier::stateChanged, &context, onEmission);
        break;
    case Source::ServiceBus:
        connect(terminal.esb(), &Backend::ESB::stateChanged, &context, onEmission);
        break;
    case Source::BackOffice:
        connect(terminal.cardBO(), &Backend::CardBO::stateChanged, &context, onEmission);
        break;
    case Source::Cameras:
        connect(terminal.cameras(), &manager::CameraManager::cameraStatusChanged, &context, onEmission);
        break;
    case Source::Box:
        connect(terminal.storageBox(), &StorageBox::countChanged, &context, onEmission);
        break;
    case Source::Zone:
        connect(terminal.zone(), &Zone::isEnabledChanged, &context, onEmission);
        connect(terminal.zone(), &Zone::isOccupiedChanged, &context, onEmission);
        break;
    case Source::Maintenance:
        connect(&manager.sessionManager(), &SessionManager::sessionActiveChanged, &context, onEmission);
        break;
    }

    switch (drive) {
    case Drive::StartTerminal:
        terminal.start();
        break;
    case Drive::BackOfficeStarts:
        terminal.cardBO()->start();
        break;
    case Drive::VehicleArrives:
        QVERIFY(m_rig.publish(QStringLiteral("orvo/ui/loop/present")));
        break;
    case Drive::CartridgeEmpties:
        m_rig.lane->peer<CardDevicesSim>().dispenser().setCartridge(20);
        break;
    case Drive::PressButton:
        m_gpio->setLevel(ButtonPin, 1);
        break;
    case Drive::VehicleOnLoop:
        m_gpio->setLevel(LoopPin, 1);
        break;
    case Drive::BoomOpens:
        m_rig.lane->peer<SimBarrier>().setBoom(SimBarrier::Boom::Open);
        break;
    case Drive::BarrierAway:
        m_rig.lane->peer<SimBarrier>().setOnline(false);
        break;
    case Drive::ServiceBusUrl:
        QVERIFY(monitor.publish(b + QStringLiteral("/config/set"), "{\"esb\": {\"url\": \"http://127.0.0.1:1/\"}}"));
        break;
    case Drive::CameraOffline:
        m_rig.lane->peer<SimCameras>().camera(QStringLiteral("alpr1"))->setOnline(false);
        break;
    case Drive::BoxFills:
        terminal.storageBox()->incrCount(3);
        break;
    case Drive::PeerOccupied:
        // Retained, as the peer's own: the guard reads it whenever its connection is up.
        QVERIFY(monitor.publish(peer + QStringLiteral("/status"),
            R"({"service": true, "state": "Ready", "error": "", "occupied": true})", true));
        break;
    case Drive::GuardCleared:
    case Drive::GuardClearedWhileFree:
        QVERIFY(monitor.publish(b + QStringLiteral("/config/set"), R"({"zone": {"terminal": ""}})"));
        break;
    case Drive::Login:
        manager.settingsLoginRequest(Pin);
        break;
    case Drive::Logout:
        manager.settingsLogoutRequest();
        break;
    }

    QVERIFY2(monitor.waitFor([&] { return monitor.count(markerTopic) > 0; }, LaneMs),
        shown(ChannelDocuments::status(manager.channel().statusValues())).constData());
    const QStringList topics = monitor.topics();
    const int marker = topics.indexOf(markerTopic);
    const int document = topics.lastIndexOf(statusTopic, marker);
    QVERIFY(document >= 0);
    const QJsonObject published = parse(monitor.messages().at(document).payload);
    QVERIFY2(showsChange(published), shown(published).constData());
    // And the newest one still shows it once everything published before a fence has come.
    QVERIFY(monitor.fence(b) >= 0);
    QVERIFY2(showsChange(monitor.newest(statusTopic)), shown(monitor.newest(statusTopic)).constData());
    QCOMPARE(monitor.newest(statusTopic).value(QStringLiteral("service")), QJsonValue(true));
}

void TestControlChannel::pendingCountAsTheHeartbeat()
{
    // A card back office that keeps every upload waiting: what is handed over stays pending.
    TestCertificates certificates;
    QVERIFY2(certificates.create(), qPrintable(certificates.error()));
    BackOfficeRig office(m_broker, certificates, { QStringLiteral("card-bo") });
    QVERIFY(office.startSim());
    SimCardBo& backOffice = office.cardBo();
    QVERIFY(backOffice.hold(SimCardBo::Transaction, true));
    QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).setValue("apiKey", BackOfficeRig::ApiKey);
    const QString b = base();
    const QString statusTopic = b + QStringLiteral("/status");
    GUIManager& manager = make({
        { QStringLiteral("card-bo/url"), BackOfficeRig::url(backOffice).toString() },
        { QStringLiteral("card-bo/rootCA"), certificates.path(QStringLiteral("ca.crt")) },
        { QStringLiteral("card-bo/pubCert"), certificates.path(QStringLiteral("client.crt")) },
        { QStringLiteral("card-bo/privKey"), certificates.path(QStringLiteral("client.key")) },
    });
    Terminal& terminal = manager.terminal();
    Backend::CardBO& cardBO = *terminal.cardBO();
    QVERIFY(m_rig.connected(WaitMs));

    const auto transaction = [](const QString& uuid) {
        Backend::Transaction::Ptr made(new Backend::Transaction);
        made->setUuid(uuid);
        made->setTimestamp(QDateTime::currentDateTime());
        made->setDeviceSerial(Serial);
        made->setCardUid(QStringLiteral("04A1B2C3"));
        made->setVorezDbId(QStringLiteral("0"));
        return made;
    };
    // One stored and on its way; then the store refuses new rows (as a full disk would) while it still reads, and
    // the next is held in memory.
    cardBO.sendTransaction(transaction(QStringLiteral("tr-stored")));
    QVERIFY(waitUntil([&] { return backOffice.heldCount(SimCardBo::Transaction) == 1; }, WaitMs));
    {
        QSqlDatabase store = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("refusing"));
        store.setDatabaseName(QDir::current().filePath(QStringLiteral("terminal.db")));
        QVERIFY(store.open());
        QSqlQuery refuse(store);
        QVERIFY2(refuse.exec(QStringLiteral("CREATE TRIGGER refused BEFORE INSERT ON Transactions "
                                            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")),
            qPrintable(refuse.lastError().text()));
        store.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("refusing"));
    {
        LogCapture log;
        cardBO.sendTransaction(transaction(QStringLiteral("tr-held")));
        QVERIFY(!log.texts(QStringLiteral("[Backend::CardBO] WARN: Transaction kept in memory")).isEmpty());
    }

    // The heartbeat's count.
    backOffice.clearRecords();
    cardBO.heartbeat();
    QVERIFY(waitUntil([&] { return backOffice.count(SimCardBo::Heartbeat) == 1; }, WaitMs));
    const QJsonValue heartbeat = backOffice.exchanges(SimCardBo::Heartbeat)
                                     .first()
                                     .json.toObject()
                                     .value(QStringLiteral("pendingTransactions"));

    // The status document's, published with the next change of one of its sources.
    Monitor monitor;
    QVERIFY(monitor.connect(m_broker));
    QVERIFY(monitor.subscribe(statusTopic));
    monitor.clear();
    terminal.storageBox()->incrCount(1);
    QVERIFY(monitor.waitFor([&] { return member(monitor.newest(statusTopic), QStringLiteral("box/count")) == 1; }));
    const QJsonValue status = member(monitor.newest(statusTopic), QStringLiteral("cardBo/pending"));

    QCOMPARE(heartbeat, QJsonValue(2));
    QCOMPARE(status, QJsonValue(2));
}

void TestControlChannel::infoFollowsTheLaneType_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("type");

    QTest::newRow("entry lane") << Terminal::EntryModel << Terminal::EntryType;
    QTest::newRow("exit lane") << Terminal::ExitModel << Terminal::ExitType;
}

void TestControlChannel::infoFollowsTheLaneType()
{
    QFETCH(QString, model);
    QFETCH(QString, type);

    const QString b = base();
    const QString infoTopic = b + QStringLiteral("/info");
    QVariantMap values = m_rig.startLane(model);
    QVERIFY(!values.isEmpty());
    // The serial number from a file, as on the board: rewriting the file changes it while the program runs.
    const QString serialFile = m_rig.dir->filePath(QStringLiteral("serialnumber"));
    QFile file(serialFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(Serial.toUtf8());
    file.close();
    values.insert(QStringLiteral("terminal/deviceId"), serialFile);

    Monitor monitor;
    QVERIFY(monitor.connect(m_broker));
    QVERIFY(monitor.subscribe(b + QStringLiteral("/#")));
    GUIManager& manager = make(values, startedOptions());
    // At connection without a type; once the dispenser has told its model, again with the type.
    QVERIFY(monitor.waitFor([&] { return monitor.count(infoTopic) >= 2; }, LaneMs));
    QCOMPARE(manager.terminal().type(), type);
    QStringList types;
    for (const Monitor::Message& message : monitor.on(infoTopic))
        types.append(member(parse(message.payload), QStringLiteral("terminal/type")).toString());
    QCOMPARE(types, QStringList({ QString(), type }));
    QCOMPARE(member(monitor.newest(infoTopic), QStringLiteral("terminal/serialNum")).toString(), Serial);

    // A new serial number alone does not bring the info document.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("LT-0002");
    file.close();
    QVERIFY(waitUntil([&] { return manager.deviceId() == QLatin1String("LT-0002"); }, WaitMs));
    QVERIFY(monitor.fence(b) >= 0);
    QCOMPARE(monitor.count(infoTopic), 2);
    // Asked for, it shows the number as it is now.
    QVERIFY(monitor.roundTrip(b + QStringLiteral("/info/get"), infoTopic) >= 0);
    QCOMPARE(
        member(monitor.newest(infoTopic), QStringLiteral("terminal/serialNum")).toString(), QStringLiteral("LT-0002"));
}

// --- Dispatch ------------------------------------------------------------------------------------------------------

void TestControlChannel::dispatch_data()
{
    QTest::addColumn<QString>("topic"); // %1: the base
    QTest::addColumn<QByteArray>("payload");
    // The shared client subscribes the topic for another of its users (the channel's own filters do not reach it).
    QTest::addColumn<bool>("foreign");
    QTest::addColumn<QStringList>("lines"); // of the controller and the diagnostics
    QTest::addColumn<QStringList>("published"); // under the base, in order (the topics without the base)
    QTest::addColumn<QJsonObject>("answer"); // the last of them; empty: not looked at

    // Another service's topic that holds the base further on is not the channel's.
    QTest::newRow("the base after other levels, then /info/get")
        << "x/y/%1/info/get" << QByteArray() << true << QStringList() << QStringList() << QJsonObject();
    QTest::newRow("the base inside a device service's topic: no configuration change")
        << "orvo/rfid/x/%1/config/set" << QByteArray(R"({"gui": {"showCursor": false}})") << true << QStringList()
        << QStringList() << QJsonObject();
    QTest::newRow("the base inside a device service's topic: no box reset")
        << "orvo/rfid/%1/box/reset/request/77" << QByteArray("{}") << true << QStringList() << QStringList()
        << QJsonObject();
    QTest::newRow("a request path with more levels")
        << "%1/box/reset/request/77/x" << QByteArray("{}") << true
        << QStringList { Received + "%1/box/reset/request/77/x" } << QStringList() << QJsonObject();
    QTest::newRow("a request path under another level")
        << "%1/x/info/get" << QByteArray() << true << QStringList { Received + "%1/x/info/get" } << QStringList()
        << QJsonObject();
    QTest::newRow("the base's first level alone")
        << "%1-other/info/get" << QByteArray() << true << QStringList() << QStringList() << QJsonObject();
    QTest::newRow("info") << "%1/info/get" << QByteArray() << false << QStringList { Received + "%1/info/get" }
                          << QStringList { "/info" } << QJsonObject();
    QTest::newRow("status") << "%1/status/get" << QByteArray() << false << QStringList { Received + "%1/status/get" }
                            << QStringList { "/status" } << QJsonObject();
    QTest::newRow("configuration") << "%1/config/get" << QByteArray() << false
                                   << QStringList { Received + "%1/config/get" } << QStringList { "/config" }
                                   << QJsonObject();
    QTest::newRow("a cancel is a cancel, never a test request")
        << "%1/test/cancel/request/7" << QByteArray("{}") << false
        << QStringList { Received + "%1/test/cancel/request/7", "[Diagnostics] Received cancel test request",
               "[Diagnostics] ERROR: Cancel test failed: No test in proress" }
        << QStringList { "/test/cancel/response/7" }
        << QJsonObject { { "result", false }, { "error", "No test in progress" } };
    QTest::newRow("the lane simulation's button")
        << "%1/button" << QByteArray() << true << QStringList { Received + "%1/button" } << QStringList()
        << QJsonObject();
    QTest::newRow("a topic without the base")
        << "elsewhere/info/get" << QByteArray() << true << QStringList() << QStringList() << QJsonObject();
    QTest::newRow("the base and no match text")
        << "%1/reboot/request/1" << QByteArray("{}") << true << QStringList { Received + "%1/reboot/request/1" }
        << QStringList() << QJsonObject();
}

void TestControlChannel::dispatch()
{
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    QFETCH(bool, foreign);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, published);
    QFETCH(QJsonObject, answer);

    const QString b = base();
    topic.replace(QStringLiteral("%1"), b);
    for (QString& line : lines)
        line.replace(QStringLiteral("%1"), b);
    GUIManager& manager = make();
    Monitor monitor;
    QVERIFY(monitorAfterConnection(monitor, b + QStringLiteral("/#")));
    if (foreign) {
        manager.mqtt().subscribe(topic, 0);
        QVERIFY(FakeService::sync(manager.mqtt()));
    }
    monitor.clear();

    LogCapture log;
    QVERIFY(monitor.publish(topic, payload));
    // A round trip that none of the rows makes: whatever the row's message published comes before its answer.
    const QString fenceRequest = b + QStringLiteral("/box/reset/request/fence");
    const int fence = monitor.roundTrip(fenceRequest, b + QStringLiteral("/box/reset/response/fence"));
    QVERIFY(fence >= 0);

    QStringList shown = channelLines(log);
    QVERIFY(!shown.isEmpty());
    QCOMPARE(shown.takeLast(), QString(Received + fenceRequest));
    QCOMPARE(shown, lines);
    QStringList topics = monitor.topics().mid(0, fence);
    for (QString& each : topics)
        each.remove(0, b.size());
    QVERIFY2(topics == published, qPrintable(topics.join(QLatin1Char(' '))));
    if (!answer.isEmpty())
        QCOMPARE(parse(monitor.messages().at(fence - 1).payload), answer);
    QVERIFY(log.texts(QStringLiteral("[Diagnostics] Received perform test request")).isEmpty());
}

void TestControlChannel::handledOnceAfterSetUpChanges_data()
{
    QTest::addColumn<QStringList>("changes"); // one after the other; %1: the base at the start
    QTest::addColumn<QStringList>("bases"); // the base after each

    QTest::newRow("base changed twice") << QStringList { R"({"mqtt": {"base": "%1/b"}})",
        R"({"mqtt": {"base": "%1/c"}})" }
                                        << QStringList { "%1/b", "%1/c" };
    QTest::newRow("user name changed twice")
        << QStringList { R"({"mqtt": {"username": "first"}})", R"({"mqtt": {"username": "second"}})" }
        << QStringList { "%1", "%1" };
    QTest::newRow("base, user name, base") << QStringList { R"({"mqtt": {"base": "%1/b"}})",
        R"({"mqtt": {"username": "third"}})", R"({"mqtt": {"base": "%1/b/c"}})" }
                                           << QStringList { "%1/b", "%1/b", "%1/b/c" };
}

void TestControlChannel::handledOnceAfterSetUpChanges()
{
    QFETCH(QStringList, changes);
    QFETCH(QStringList, bases);

    const QString b = base();
    make();
    Monitor monitor;
    // Every base here lies under the first.
    QVERIFY(monitorAfterConnection(monitor, b + QStringLiteral("/#")));
    LogCapture log;
    QString current = b;
    for (int i = 0; i < changes.size(); ++i) {
        const QString next = QString(bases.at(i)).replace(QStringLiteral("%1"), b);
        const int infos = monitor.count(next + QStringLiteral("/info"));
        QVERIFY(monitor.publish(
            current + QStringLiteral("/config/set"), QString(changes.at(i)).replace(QStringLiteral("%1"), b).toUtf8()));
        // Connected again: the documents of the connection come under the base now in force.
        QVERIFY(monitor.waitFor([&] { return monitor.count(next + QStringLiteral("/info")) > infos; }));
        current = next;
    }
    QCOMPARE(log.textsAboveDebug(Prefix + QStringLiteral("Connected to MQTT broker")).size(), changes.size());

    monitor.clear();
    log.clear();
    const QString request = current + QStringLiteral("/box/reset/request/1");
    QVERIFY(monitor.publish(request, "{}"));
    QVERIFY(monitor.fence(current) >= 0);
    QCOMPARE(monitor.count(current + QStringLiteral("/box/reset/response/1")), 1);
    QCOMPARE(log.textsAboveDebug(Received + request).size(), 1);
}

// --- Configuration changes -----------------------------------------------------------------------------------------

void TestControlChannel::configChanges_data()
{
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<QVariantMap>("stored"); // what is stored afterwards
    QTest::addColumn<bool>("published"); // one change and one new configuration document
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("key"); // the key the warning names; empty for the payload itself

    QTest::newRow("a boolean") << QByteArray(R"({"gui": {"showCursor": false}})")
                               << QVariantMap { { "gui/showCursor", false } } << true << false << QString();
    QTest::newRow("an integer") << QByteArray(R"({"gui": {"displayOffMin": 5}})")
                                << QVariantMap { { "gui/displayOffMin", 5 } } << true << false << QString();
    QTest::newRow("a text") << QByteArray(R"({"gui": {"screenSaverBg": "white"}})")
                            << QVariantMap { { "gui/screenSaverBg", "white" } } << true << false << QString();
    QTest::newRow("whole numbers, 0 among them")
        << QByteArray(R"({"barrier": {"unitId": 3}, "cameras": {"numberOfRetries": 0}})")
        << QVariantMap { { "barrier/unitId", 3 }, { "cameras/numberOfRetries", 0 } } << true << false << QString();
    QTest::newRow("a batch over two groups")
        << QByteArray(R"({"gui": {"showErrorDesc": true, "shutdownDelaySec": 30}, "zone": {"occupancyTimeoutMin": 9}})")
        << QVariantMap { { "gui/showErrorDesc", true }, { "gui/shutdownDelaySec", 30 },
               { "zone/occupancyTimeoutMin", 9 } }
        << true << false << QString();
    QTest::newRow("equal to the stored values")
        << QByteArray(R"({"gui": {"showCursor": true, "displayOffMin": 3}, "terminal": {"deviceId": "LT-0001"}})")
        << QVariantMap { { "gui/showCursor", true }, { "gui/displayOffMin", 3 } } << false << false << QString();

    const QVariantMap nothing;
    QTest::newRow("unknown key") << QByteArray(R"({"gui": {"colour": "red"}})") << nothing << false << true
                                 << "gui/colour";
    QTest::newRow("unknown group") << QByteArray(R"({"printer": {"paper": "A4"}})") << nothing << false << true
                                   << "printer/paper";
    // The terminal shows values read from its file as text: sent back so, they are the numbers and booleans meant.
    QTest::newRow("text for a boolean") << QByteArray(R"({"gui": {"showCursor": "false"}})")
                                        << QVariantMap { { "gui/showCursor", false } } << true << false << QString();
    QTest::newRow("text for an integer") << QByteArray(R"({"gui": {"displayOffMin": "5"}})")
                                         << QVariantMap { { "gui/displayOffMin", 5 } } << true << false << QString();
    QTest::newRow("text for a boolean, not plain")
        << QByteArray(R"({"gui": {"showCursor": "no"}})") << nothing << false << true << "gui/showCursor";
    QTest::newRow("null for a boolean") << QByteArray(R"({"gui": {"showCursor": null}})") << nothing << false << true
                                        << "gui/showCursor";
    QTest::newRow("text for an integer, not plain")
        << QByteArray(R"({"gui": {"displayOffMin": "5 min"}})") << nothing << false << true << "gui/displayOffMin";
    QTest::newRow("number for a text") << QByteArray(R"({"gui": {"screenSaverBg": 5}})") << nothing << false << true
                                       << "gui/screenSaverBg";
    QTest::newRow("2.5 for an integer") << QByteArray(R"({"gui": {"displayOffMin": 2.5}})") << nothing << false << true
                                        << "gui/displayOffMin";
    QTest::newRow("negative") << QByteArray(R"({"gui": {"displayOffMin": -1}})") << nothing << false << true
                              << "gui/displayOffMin";
    // A bus interval of 0 asks the bus every lane shares again the moment it answers.
    QTest::newRow("bus interval 0") << QByteArray(R"({"esb": {"hbIntervalSec": 0}})") << nothing << false << true
                                    << "esb/hbIntervalSec";
    QTest::newRow("camera time-out 0 as text") << QByteArray(R"({"cameras": {"responseTimeoutMsec": "0"}})") << nothing
                                               << false << true << "cameras/responseTimeoutMsec";
    QTest::newRow("camera retries without end") << QByteArray(R"({"cameras": {"numberOfRetries": 2147483647}})")
                                                << nothing << false << true << "cameras/numberOfRetries";
    QTest::newRow("an empty serial number")
        << QByteArray(R"({"terminal": {"deviceId": ""}})") << nothing << false << true << "terminal/deviceId";
    QTest::newRow("port 0") << QByteArray(R"({"mqtt": {"port": 0}})") << nothing << false << true << "mqtt/port";
    QTest::newRow("port 65536") << QByteArray(R"({"mqtt": {"port": 65536}})") << nothing << false << true
                                << "mqtt/port";
    QTest::newRow("empty host") << QByteArray(R"({"mqtt": {"host": ""}})") << nothing << false << true << "mqtt/host";
    QTest::newRow("base with +") << QByteArray(R"({"mqtt": {"base": "t/+/x"}})") << nothing << false << true
                                 << "mqtt/base";
    QTest::newRow("base with #") << QByteArray(R"({"mqtt": {"base": "t/#"}})") << nothing << false << true
                                 << "mqtt/base";
    QTest::newRow("empty base") << QByteArray(R"({"mqtt": {"base": ""}})") << nothing << false << true << "mqtt/base";
    QTest::newRow("serial number a file") << QByteArray(R"({"terminal": {"deviceId": "/opt/certs/device.key"}})")
                                          << nothing << false << true << "terminal/deviceId";
    QTest::newRow("certificate check off, stranger's back office")
        << QByteArray("{\"card-bo\": {\"url\": \"https://127.0.0.1:1\", \"ignoreSslErrors\": true}}") << nothing
        << false << true << "card-bo/ignoreSslErrors";
    // One message must not hand the back office's role, and with it the API key, to a server in clear.
    QTest::newRow("back office in clear")
        << QByteArray(R"({"card-bo": {"url": "http://127.0.0.1:18700"}})") << nothing << false << true << "card-bo/url";
    QTest::newRow("serial number forging a log line")
        << QByteArray(R"({"terminal": {"deviceId": "LT\u001b[2J\nforged"}})") << nothing << false << true
        << "terminal/deviceId";
    QTest::newRow("serial number of 1000 characters")
        << QByteArray(R"({"terminal": {"deviceId": ")" + QByteArray(1000, 'L') + R"("}})") << nothing << false << true
        << "terminal/deviceId";
    QTest::newRow("a plain serial number")
        << QByteArray(R"({"terminal": {"deviceId": "LT-0042"}})") << QVariantMap { { "terminal/deviceId", "LT-0042" } }
        << true << false << QString();
    QTest::newRow("an empty PIN") << QByteArray(R"({"gui": {"settingsPin": ""}})") << nothing << false << true
                                  << "gui/settingsPin";
    QTest::newRow("a PIN of letters") << QByteArray(R"({"gui": {"settingsPin": "abcd"}})") << nothing << false << true
                                      << "gui/settingsPin";
    QTest::newRow("a locale of 1 MB") << QByteArray(R"({"gui": {"locale": ")" + QByteArray(1024 * 1024, 'x') + R"("}})")
                                      << nothing << false << true << "gui/locale";
    QTest::newRow("a group that is not an object")
        << QByteArray(R"({"gui": true})") << nothing << false << true << "gui";
    QTest::newRow("one bad member refuses the batch")
        << QByteArray(R"({"gui": {"showCursor": false}, "mqtt": {"port": 0}})")
        << QVariantMap { { "gui/showCursor", true } } << false << true << "mqtt/port";
    QTest::newRow("a payload that is an array")
        << QByteArray(R"([{"gui": {"showCursor": false}}])") << nothing << false << true << QString();
    QTest::newRow("a payload that is no JSON")
        << QByteArray("gui/showCursor=false") << nothing << false << true << QString();
}

void TestControlChannel::configChanges()
{
    QFETCH(QByteArray, change);
    QFETCH(QVariantMap, stored);
    QFETCH(bool, published);
    QFETCH(bool, refused);
    QFETCH(QString, key);

    const QString b = base();
    const QString configTopic = b + QStringLiteral("/config");
    make();
    Monitor monitor;
    QVERIFY(monitorAfterConnection(monitor, b + QStringLiteral("/#")));
    monitor.clear();
    const QJsonObject before = m_rig.config->toJson();
    QSignalSpy changed(m_rig.config.get(), &Config::configChanged);

    LogCapture log;
    QVERIFY(monitor.publish(b + QStringLiteral("/config/set"), change));
    QVERIFY(monitor.fence(b) >= 0);

    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        QCOMPARE(m_rig.config->get(it.key()), it.value());
    QCOMPARE(changed.count(), published ? 1 : 0);
    QCOMPARE(monitor.count(configTopic), published ? 1 : 0);
    const QStringList warnings = log.textsAboveDebug(Refused);
    if (published) {
        QCOMPARE(changed.at(0).at(0).toMap().keys(), stored.keys());
        const QJsonObject document = monitor.newest(configTopic);
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            QCOMPARE(member(document, it.key()), QJsonValue::fromVariant(it.value()));
    }
    if (!refused) {
        QCOMPARE(warnings, QStringList());
        return;
    }
    // Refused as a whole: nothing stored, one warning that names the key.
    QCOMPARE(m_rig.config->toJson(), before);
    QCOMPARE(warnings.size(), 1);
    if (!key.isEmpty())
        QVERIFY2(warnings.first().startsWith(Refused + key + QStringLiteral(" : ")), qPrintable(warnings.first()));
}

void TestControlChannel::baseMovesThroughTheChannel()
{
    const QString b = base();
    const QString moved = QStringLiteral("chan/moved/%1").arg(m_case);
    make();
    Monitor monitor;
    QVERIFY(monitorAfterConnection(monitor, b + QStringLiteral("/#")));
    QVERIFY(monitor.subscribe(moved + QStringLiteral("/#")));
    monitor.clear();
    LogCapture log;

    QVERIFY(monitor.publish(
        b + QStringLiteral("/config/set"), QStringLiteral(R"({"mqtt": {"base": "%1"}})").arg(moved).toUtf8()));
    // The old base's retained documents cleared first, then the new base at once for the changed configuration,
    // the status out of service while the controller leaves, and the documents of the new connection there.
    QVERIFY(monitor.waitFor([&] { return monitor.count(moved + QStringLiteral("/info")) > 0; }));
    QVERIFY(monitor.waitFor([&] { return monitor.count(moved + QStringLiteral("/config")) >= 2; }));
    QCOMPARE(monitor.topics(),
        QStringList({ b + QStringLiteral("/info"), b + QStringLiteral("/status"), b + QStringLiteral("/config"),
            moved + QStringLiteral("/config"), moved + QStringLiteral("/status"), moved + QStringLiteral("/info"),
            moved + QStringLiteral("/status"), moved + QStringLiteral("/config") }));
    for (const QString& path : { QStringLiteral("/info"), QStringLiteral("/status"), QStringLiteral("/config") })
        QCOMPARE(monitor.on(b + path).first().payload, QByteArray());
    QCOMPARE(monitor.on(moved + QStringLiteral("/status")).first().payload, Will);
    QCOMPARE(member(monitor.newest(moved + QStringLiteral("/config")), QStringLiteral("mqtt/base")).toString(), moved);
    QCOMPARE(m_rig.config->get(QStringLiteral("mqtt/base")).toString(), moved);

    // The controller answers under the new base; the old one is left alone.
    monitor.clear();
    log.clear();
    QVERIFY(monitor.publish(b + QStringLiteral("/status/get")));
    QVERIFY(monitor.roundTrip(
                moved + QStringLiteral("/box/reset/request/5"), moved + QStringLiteral("/box/reset/response/5"))
        >= 0);
    QCOMPARE(monitor.topics(), QStringList({ moved + QStringLiteral("/box/reset/response/5") }));
    QCOMPARE(log.textsAboveDebug(Prefix), QStringList({ Received + moved + QStringLiteral("/box/reset/request/5") }));
    // A newcomer finds the documents under the new base, and none under the old one: no status there says
    // "service" true for ever.
    Monitor fresh;
    QVERIFY(fresh.connect(m_broker));
    QVERIFY(fresh.subscribe(moved + QStringLiteral("/#")));
    QCOMPARE(fresh.messages().size(), 3);
    QCOMPARE(fresh.newest(moved + QStringLiteral("/status")).value(QStringLiteral("service")), QJsonValue(true));
    Monitor old;
    QVERIFY(old.connect(m_broker));
    QVERIFY(old.subscribe(b + QStringLiteral("/#")));
    QCOMPARE(old.messages().size(), 0);
}

// --- Secrets -------------------------------------------------------------------------------------------------------

void TestControlChannel::secretsStayHidden()
{
    const QString b = base();
    const QString password = QStringLiteral("Br0ker-Passw0rd-71");
    const QString pin = QStringLiteral("99887766");
    // Everything captured from the start, at the debug level.
    LogCapture log;
    make({ { QStringLiteral("log/level"), 3 } });
    Monitor monitor;
    QVERIFY(monitorAfterConnection(monitor, b + QStringLiteral("/#")));
    monitor.clear();

    // And passwords in the URLs of a camera and of the service bus, one with an unencoded "@".
    const QString cameraPassword = QStringLiteral("Cam3ra@Pw-55");
    const QString busPassword = QStringLiteral("Bu5-Pw-66");
    const QByteArray change = QStringLiteral("{\"mqtt\": {\"password\": \"%1\"}, \"gui\": {\"settingsPin\": \"%2\"}, "
                                             "\"cameras\": {\"alpr1\": \"http://admin:%3@127.0.0.9:1/\"}, "
                                             "\"esb\": {\"url\": \"https://lane:%4@127.0.0.1:1/esb\"}}")
                                  .arg(password, pin, cameraPassword, busPassword)
                                  .toUtf8();
    QVERIFY(monitor.publish(b + QStringLiteral("/config/set"), change));
    // A new password: the controller connects again with it.
    QVERIFY(monitor.waitFor([&] { return monitor.count(b + QStringLiteral("/info")) > 0; }));
    QVERIFY(monitor.fence(b) >= 0);
    QVERIFY(monitor.roundTrip(b + QStringLiteral("/config/get"), b + QStringLiteral("/config")) >= 0);

    QCOMPARE(m_rig.config->get(QStringLiteral("mqtt/password")).toString(), password);
    QCOMPARE(m_rig.config->get(QStringLiteral("gui/settingsPin")).toString(), pin);
    // The debug lines were written.
    QVERIFY(!log.texts(Prefix + QStringLiteral("Config changed : ")).isEmpty());
    QVERIFY(!log.texts(Prefix + QStringLiteral("Data : ")).isEmpty());
    // The shared MQTT client's own debug line of each received message included.
    QVERIFY(!log.texts(QStringLiteral("[MqttClient] Received on topic: ")).isEmpty());
    // The service bus has tried its new address and failed.
    QVERIFY(waitUntil([&] { return m_rig.manager->terminal().esb()->state() == Backend::ESB::Error; }, LaneMs));
    QCOMPARE(m_rig.config->get(QStringLiteral("esb/url")).toString(),
        QStringLiteral("https://lane:%1@127.0.0.1:1/esb").arg(busPassword));
    const QStringList secrets { password, pin, cameraPassword, busPassword, QStringLiteral("Cam3ra") };
    QStringList leaks;
    const QList<LogCapture::Line> lines = log.lines();
    for (const LogCapture::Line& line : lines) {
        for (const QString& secret : secrets) {
            if (line.text.contains(secret))
                leaks.append(line.text);
        }
    }
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
    for (const Monitor::Message& message : monitor.messages()) {
        for (const QString& secret : secrets)
            QVERIFY2(!message.payload.contains(secret.toUtf8()), qPrintable(message.topic));
    }
    const QJsonObject document = monitor.newest(b + QStringLiteral("/config"));
    QCOMPARE(member(document, QStringLiteral("mqtt/password")).toString(), QStringLiteral("****"));
    QCOMPARE(member(document, QStringLiteral("gui/settingsPin")).toString(), QStringLiteral("****"));

    // The document's groups sent back as they are, masks and all: the secrets stay, nothing changes.
    QSignalSpy changed(m_rig.config.get(), &Config::configChanged);
    monitor.clear();
    const QJsonObject back { { QStringLiteral("mqtt"), document.value(QStringLiteral("mqtt")) },
        { QStringLiteral("gui"), document.value(QStringLiteral("gui")) } };
    QVERIFY(monitor.publish(b + QStringLiteral("/config/set"), QJsonDocument(back).toJson()));
    QVERIFY(monitor.fence(b) >= 0);
    QCOMPARE(m_rig.config->get(QStringLiteral("mqtt/password")).toString(), password);
    QCOMPARE(m_rig.config->get(QStringLiteral("gui/settingsPin")).toString(), pin);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(monitor.count(b + QStringLiteral("/config")), 0);
    QCOMPARE(log.textsAboveDebug(Refused), QStringList());
}

QTEST_GUILESS_MAIN(TestControlChannel)
#include "tst_controlchannel.moc"

// The program's own share of a passage: a real terminal, with the engine of its lane type, on a private mosquitto
// broker against the simulated lane (card devices, barrier controller over Modbus TCP, cameras over HTTP) and back
// office (card back office and service bus over HTTPS, weighing server), every peer answering at once, all in this
// process on one event loop. The engine's and the card issuer's waits are shortened; the board and the barrier poll
// only when the benchmark asks, at the moment it changes their input, so that no poll interval is counted. Each step
// is timed at the peers, from the input the lane gives to the output the program makes:
//   entry: loop to camera trigger (the last camera's), button to card write, card taken to barrier write,
//          barrier closed to stored transaction;
//   exit:  loop to camera trigger, card inserted to barrier write, barrier closed to stored transaction.
// An exit passage also writes the storage box's count, durably, on the way to the barrier: the baseline makes the
// least such a write needs (a copy of the file synced to the disk, then renamed over it) where the program made it,
// and the count write is timed alone as well, the program's beside that least write.
// The baseline, in the same run against the same peers: the peer exchanges each step made, as the peers saw them
// (MQTT requests with their answers, HTTP requests, Modbus reads and writes, the row written to a store), made by
// bare clients (libmosquitto, QNetworkAccessManager, QModbusTcpClient, QtSql) one after the other, timed the same way.
// The store's write is timed at SQLite's update hook on both sides: the commit's synchronous write that follows is
// the disk's, not the program's.
//
// Then the running terminal's idle CPU over a few seconds (an entry lane in Idle, the engine's and the clients' timers
// at their defaults, the board and the barrier polling at theirs), beside a bare event loop with the same timers.
//
//   bench_passage [--passages=N] [--idle-seconds=S] [--verbose]

#include "backend/Database.h"
#include "common/HttpClient.h"
#include "lane/Barrier.h"
#include "lane/MIOBoard.h"
#include "support/BackOfficeRig.h"
#include "support/CameraRig.h"
#include "support/LaneRig.h"
#include "support/MqttBroker.h"
#include "support/TestCertificates.h"
#include "terminal/CollectEngine.h"
#include "terminal/IssueEngine.h"
#include "terminal/Terminal.h"
#include "tools/SimCardBo.h"
#include "tools/SimEsb.h"
#include "tools/SimWeighing.h"

#include "common/Logger.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QModbusDataUnit>
#include <QModbusReply>
#include <QModbusTcpClient>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTimer>
#include <QTimerEvent>

#include <cstdlib>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int ButtonPin = 0;
constexpr int LoopPin = 1;
constexpr int Never = 3600 * 1000;
constexpr double GoalP95Ms = 5.0;
// The reader's method of a card write, as the simulated reader names it.
const QString CardWrite = QStringLiteral("/card/write");

QElapsedTimer g_clock;
qint64 nowNs()
{
    return g_clock.nsecsElapsed();
}

bool g_verbose = false;

// Runs the event loop until the predicate holds; false after the limit.
bool spin(const std::function<bool()>& done, int limitMs = 10000)
{
    QElapsedTimer limit;
    limit.start();
    // Blocks for the next event; the timer only wakes the loop up to look at the limit.
    QTimer wake;
    wake.start(50);
    while (!done()) {
        if (limit.hasExpired(limitMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// --- What the peers saw ------------------------------------------------------------------------------------------

// One thing a peer received (or the store wrote), with what a bare client needs to make the same exchange.
struct Exchange
{
    enum Kind { Mqtt, Http, CameraTrigger, ModbusWrite, Store, CountWrite };
    Kind kind = Mqtt;
    qint64 atNs = 0;
    QString peer;
    QString method;
    // MQTT: the request and the topic the service answered it on.
    QString topic;
    QByteArray payload;
    QString answerTopic;
    SimService* service = nullptr;
    // HTTP: the request as the peer took it, and where.
    QUrl base;
    SimHttpRequest request;
    // Modbus: the command written.
    quint16 command = 0;
};

QString describe(const Exchange& e)
{
    switch (e.kind) {
    case Exchange::Mqtt:
        return QStringLiteral("MQTT %1 %2").arg(e.peer, e.method);
    case Exchange::Http:
        return QStringLiteral("HTTP %1 %2").arg(e.peer, e.method);
    case Exchange::CameraTrigger:
        return QStringLiteral("HTTP %1 trigger").arg(e.peer);
    case Exchange::ModbusWrite:
        return QStringLiteral("Modbus write %1").arg(e.command);
    case Exchange::Store:
        return QStringLiteral("store insert");
    case Exchange::CountWrite:
        return QStringLiteral("storage box count write");
    }
    return {};
}

// Everything the simulated peers receive, stamped when they receive it, and every row written to a table of the
// watched SQLite connections.
class PeerLog : public QObject
{
public:
    std::vector<Exchange> exchanges;

    void watch(LaneRig& lane, BackOfficeRig& office)
    {
        for (SimCamera* camera : lane.simCameras().cameras()) {
            QPointer<SimCamera> c(camera);
            connect(camera, &SimCamera::requestReceived, this, [this, c](const QString& method) {
                if (!c || method != QLatin1String("/trigger"))
                    return;
                Exchange e;
                e.kind = Exchange::CameraTrigger;
                e.atNs = nowNs();
                e.peer = c->name();
                e.method = method;
                e.base = c->url();
                e.base.setPath(c->applicationPath() + QStringLiteral("/trigger.cgi"));
                e.request.query.addQueryItem(QStringLiteral("id"), c->received().constLast().triggerId);
                exchanges.push_back(e);
            });
        }
        for (SimService* service :
            { static_cast<SimService*>(&lane.cards().reader()), static_cast<SimService*>(&lane.simDispenser()) }) {
            connect(
                service, &SimService::requestReceived, this, [this, service](const QString& method, const QString&) {
                    const QList<SimService::Request> requests = service->requests();
                    Exchange e;
                    e.kind = Exchange::Mqtt;
                    e.atNs = nowNs();
                    e.peer = service->name();
                    e.method = method;
                    e.service = service;
                    if (!requests.isEmpty()) {
                        e.topic = requests.constLast().topic;
                        e.payload = requests.constLast().payload;
                    }
                    exchanges.push_back(e);
                });
            // The first response published after a request is its answer.
            connect(service, &SimService::documentPublished, this, [this, service](const QString& topic) {
                if (!topic.contains(QLatin1String("/response/")))
                    return;
                for (auto it = exchanges.rbegin(); it != exchanges.rend(); ++it) {
                    if (it->service == service) {
                        if (it->answerTopic.isEmpty())
                            it->answerTopic = topic;
                        break;
                    }
                }
            });
        }
        for (SimRestPeer* peer : { static_cast<SimRestPeer*>(&office.esb()),
                 static_cast<SimRestPeer*>(&office.cardBo()), static_cast<SimRestPeer*>(&office.weighing()) }) {
            connect(peer, &SimRestPeer::requestReceived, this, [this, peer](const QString& method) {
                Exchange e;
                e.kind = Exchange::Http;
                e.atNs = nowNs();
                e.peer = peer->name();
                e.method = method;
                e.base = peer->url();
                const QList<SimRestPeer::Exchange> all = peer->exchanges();
                if (!all.isEmpty())
                    e.request = all.constLast().request;
                exchanges.push_back(e);
            });
        }
        SimBarrier* controller = &lane.controller();
        connect(controller, &SimPeer::changed, this, [this, controller] {
            const QList<quint16> commands = controller->commands();
            if (commands.size() <= m_commands)
                return;
            m_commands = commands.size();
            Exchange e;
            e.kind = Exchange::ModbusWrite;
            e.atNs = nowNs();
            e.peer = controller->name();
            e.command = commands.constLast();
            exchanges.push_back(e);
        });
        m_commands = controller->commands().size();
    }

    // The storage box's count, stamped once it is written.
    void watchCount(StorageBox* box)
    {
        connect(box, &StorageBox::countChanged, this, [this] {
            Exchange e;
            e.kind = Exchange::CountWrite;
            e.atNs = nowNs();
            e.peer = QStringLiteral("storage box");
            exchanges.push_back(e);
        });
    }

    // Rows inserted through this connection are stamped as stored.
    bool watchStore(const QSqlDatabase& db)
    {
        const QVariant handle = db.driver()->handle();
        if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
            return false;
        sqlite3* sqlite = *static_cast<sqlite3* const*>(handle.data());
        if (!sqlite)
            return false;
        sqlite3_update_hook(sqlite, &PeerLog::onUpdate, this);
        return true;
    }

    // The first exchange of that kind (and method, when given) from the mark on.
    const Exchange* find(qint64 fromNs, Exchange::Kind kind, const QString& method = {}) const
    {
        for (const Exchange& e : exchanges)
            if (e.atNs >= fromNs && e.kind == kind && (method.isEmpty() || e.method == method))
                return &e;
        return nullptr;
    }
    std::vector<Exchange> between(qint64 fromNs, qint64 toNs) const
    {
        std::vector<Exchange> found;
        for (const Exchange& e : exchanges)
            if (e.atNs >= fromNs && e.atNs <= toNs)
                found.push_back(e);
        return found;
    }

private:
    static void onUpdate(void* self, int op, const char*, const char* table, sqlite3_int64)
    {
        if (op != SQLITE_INSERT || qstricmp(table, "Transactions") != 0)
            return;
        Exchange e;
        e.kind = Exchange::Store;
        e.atNs = nowNs();
        e.peer = QStringLiteral("store");
        static_cast<PeerLog*>(self)->exchanges.push_back(e);
    }

    int m_commands = 0;
};

// --- Figures -------------------------------------------------------------------------------------------------------

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

struct Step
{
    enum Input { Pin, Event, Poll };
    Step(const QString& name, Input input)
        : name(name)
        , input(input)
    {
    }
    QString name;
    std::vector<double> programMs;
    std::vector<double> bareMs;
    // The exchanges the program made in this step, in the first measured passage: the baseline makes them.
    std::vector<Exchange> script;
    // How the step's input reaches a bare client: a pin read, an event from a peer, a poll of the controller.
    Input input = Pin;
    Exchange event; // the peer's event, for Input Event
};

// --- The bare clients ----------------------------------------------------------------------------------------------

// libmosquitto with its own network thread; the callbacks wake the event loop.
class BareMqtt
{
public:
    BareMqtt(const QString& host, quint16 port, const char* id)
    {
        m_mosq = mosquitto_new(id, true, this);
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(m_mosq, [](mosquitto*, void* self, int rc) {
            static_cast<BareMqtt*>(self)->m_connected = rc == 0;
            wake();
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            ++static_cast<BareMqtt*>(self)->m_subscribed;
            wake();
        });
        mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* message) {
            auto* client = static_cast<BareMqtt*>(self);
            {
                std::lock_guard<std::mutex> lock(client->m_mutex);
                client->m_received.push_back(QString::fromUtf8(message->topic));
            }
            wake();
        });
        mosquitto_connect_async(m_mosq, host.toUtf8().constData(), port, 60);
        mosquitto_loop_start(m_mosq);
    }
    ~BareMqtt()
    {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, true);
        mosquitto_destroy(m_mosq);
    }
    BareMqtt(const BareMqtt&) = delete;
    BareMqtt& operator=(const BareMqtt&) = delete;

    bool connected()
    {
        return spin([this] { return m_connected.load(); });
    }
    bool subscribe(const QString& topic)
    {
        const int before = m_subscribed;
        mosquitto_subscribe(m_mosq, nullptr, topic.toUtf8().constData(), 1);
        return spin([this, before] { return m_subscribed > before; });
    }
    void publish(const QString& topic, const QByteArray& payload)
    {
        mosquitto_publish(m_mosq, nullptr, topic.toUtf8().constData(), payload.size(), payload.constData(), 1, false);
    }
    int received(const QString& topic)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(std::count(m_received.begin(), m_received.end(), topic));
    }

private:
    static void wake()
    {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
    }

    mosquitto* m_mosq = nullptr;
    std::atomic<bool> m_connected { false };
    std::atomic<int> m_subscribed { 0 };
    std::mutex m_mutex;
    std::vector<QString> m_received;
};

// The bare clients of every peer, and the same exchanges made with them.
class Bare
{
public:
    Bare(
        const MqttBroker& broker, LaneRig& lane, const TestCertificates& certificates, PeerLog& log, const QString& dir)
        : m_client(broker.host(), broker.port(), "bench-bare")
        , m_peer(broker.host(), broker.port(), "bench-bare-peer")
        , m_lane(lane)
        , m_log(log)
    {
        m_modbus.setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
        m_modbus.setConnectionParameter(QModbusDevice::NetworkPortParameter, lane.controller().port());
        m_modbus.setTimeout(2000);
        m_modbus.connectDevice();
        m_ssl = QSslConfiguration::defaultConfiguration();
        QFile cert(certificates.path(QStringLiteral("client.crt")));
        QFile key(certificates.path(QStringLiteral("client.key")));
        if (cert.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly)) {
            m_ssl.setLocalCertificate(QSslCertificate(&cert));
            m_ssl.setPrivateKey(QSslKey(&key, QSsl::Rsa));
        }
        // A store of its own with the table's columns, the write-ahead log and synchronous writes, as the local
        // store keeps them.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-bare"));
        db.setDatabaseName(dir + QStringLiteral("/bare.db"));
        db.open();
        QSqlQuery query(db);
        query.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        query.exec(QStringLiteral("PRAGMA synchronous=FULL"));
        query.exec(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS Transactions (type TEXT, uuid TEXT UNIQUE, timestamp TEXT, deviceSerial TEXT, "
            "cardUid TEXT, vorezDbId TEXT, errorDetails TEXT, sendDate TEXT, sendSchedDate TEXT, sendStatus TEXT, "
            "sendAttempts INTEGER, respStatus INTEGER, respData TEXT)"));
        m_log.watchStore(db);
        m_countFile = dir + QStringLiteral("/bare.conf");
    }
    ~Bare() { QSqlDatabase::removeDatabase(QStringLiteral("bench-bare")); }

    bool ready(const std::vector<Step>& steps)
    {
        if (!m_client.connected() || !m_peer.connected())
            return false;
        if (!spin([this] { return m_modbus.state() == QModbusDevice::ConnectedState; }))
            return false;
        for (const Step& step : steps) {
            if (step.input == Step::Event && !subscribeOnce(step.event.topic))
                return false;
            for (const Exchange& e : step.script)
                if (e.kind == Exchange::Mqtt && !e.answerTopic.isEmpty() && !subscribeOnce(e.answerTopic))
                    return false;
        }
        return true;
    }

    // The step's input and its exchanges; the time from the input to the last exchange's arrival at its peer.
    double run(const Step& step, bool* ok)
    {
        *ok = false;
        const qint64 start = nowNs();
        switch (step.input) {
        case Step::Pin: {
            quint32 level = 0;
            m_lane.gpio().getLevel(LoopPin, 1u << LoopPin, &level);
            benchmarkKeep(level);
            break;
        }
        case Step::Event: {
            const int before = m_client.received(step.event.topic);
            m_peer.publish(step.event.topic, step.event.payload);
            if (!spin([&] { return m_client.received(step.event.topic) > before; }, 5000))
                return 0;
            break;
        }
        case Step::Poll: {
            QModbusReply* reply = m_modbus.sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 1, 6), 1);
            if (!reply || !spin([reply] { return reply->isFinished(); }, 5000))
                return 0;
            reply->deleteLater();
            break;
        }
        }
        size_t i = 0;
        while (i < step.script.size()) {
            const Exchange& e = step.script[i];
            // Camera triggers go out together, as the camera manager sends them.
            if (e.kind == Exchange::CameraTrigger) {
                size_t j = i;
                std::vector<QNetworkReply*> replies;
                for (; j < step.script.size() && step.script[j].kind == Exchange::CameraTrigger; ++j) {
                    QUrl url = step.script[j].base;
                    url.setQuery(step.script[j].request.query);
                    replies.push_back(m_nam.get(QNetworkRequest(url)));
                }
                if (!spin(
                        [&] {
                            return std::all_of(
                                replies.begin(), replies.end(), [](QNetworkReply* r) { return r->isFinished(); });
                        },
                        5000))
                    return 0;
                for (QNetworkReply* r : replies)
                    r->deleteLater();
                i = j;
                continue;
            }
            if (!exchange(e)) {
                std::fprintf(stderr, "bare exchange failed: %s\n", qPrintable(describe(e)));
                return 0;
            }
            ++i;
        }
        // The last exchange's arrival at its peer.
        const Exchange* last = nullptr;
        for (const Exchange& e : m_log.exchanges)
            if (e.atNs >= start && (!last || e.atNs >= last->atNs))
                last = &e;
        if (!last)
            return 0;
        *ok = true;
        return double(last->atNs - start) / 1e6;
    }

private:
    template<class T> static void benchmarkKeep(const T& value) { asm volatile("" : : "g"(value) : "memory"); }

    bool subscribeOnce(const QString& topic)
    {
        if (topic.isEmpty() || m_subscriptions.contains(topic))
            return true;
        m_subscriptions.append(topic);
        return m_client.subscribe(topic);
    }

    bool exchange(const Exchange& e)
    {
        switch (e.kind) {
        case Exchange::Mqtt: {
            const int before = m_client.received(e.answerTopic);
            m_client.publish(e.topic, e.payload);
            if (e.answerTopic.isEmpty()) {
                const qint64 from = nowNs();
                return spin([&] { return m_log.find(from, Exchange::Mqtt, e.method) != nullptr; }, 5000);
            }
            return spin([&] { return m_client.received(e.answerTopic) > before; }, 5000);
        }
        case Exchange::Http: {
            QUrl url = e.base;
            url.setPath(e.request.path);
            url.setQuery(e.request.query);
            QNetworkRequest request(url);
            request.setSslConfiguration(m_ssl);
            for (auto it = e.request.headers.cbegin(); it != e.request.headers.cend(); ++it) {
                if (it.key() != "host" && it.key() != "content-length" && it.key() != "connection")
                    request.setRawHeader(it.key(), it.value());
            }
            QNetworkReply* reply = m_nam.sendCustomRequest(request, e.request.method, e.request.body);
            // Qt writes the head and the body apart with Nagle's algorithm on: the least an upload needs is its
            // connection without that delay, as the terminal's client sets it.
            const QHostAddress peer(request.url().host());
            const quint16 port = quint16(request.url().port());
            QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [peer, port](qint64 sent, qint64) {
                if (sent > 0)
                    HttpClient::sendWithoutDelay({ peer }, port);
            });
            const bool done = spin([reply] { return reply->isFinished(); }, 5000);
            reply->deleteLater();
            return done;
        }
        case Exchange::ModbusWrite: {
            QModbusDataUnit unit(QModbusDataUnit::HoldingRegisters, 0, 1);
            unit.setValue(0, e.command);
            QModbusReply* reply = m_modbus.sendWriteRequest(unit, 1);
            if (!reply || !spin([reply] { return reply->isFinished(); }, 5000))
                return false;
            reply->deleteLater();
            return true;
        }
        case Exchange::Store: {
            QSqlQuery query(QSqlDatabase::database(QStringLiteral("bench-bare"), false));
            query.prepare(QStringLiteral(
                "INSERT INTO Transactions (type, uuid, timestamp, deviceSerial, cardUid, vorezDbId, errorDetails, "
                "sendDate, sendSchedDate, sendStatus, sendAttempts, respStatus, respData) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
            const QString uuid = QStringLiteral("bench-%1").arg(++m_rows);
            for (const QVariant& value : { QVariant(QStringLiteral("ISSUANCE")), QVariant(uuid),
                     QVariant(QDateTime::currentDateTime().toString(Qt::ISODateWithMs)), QVariant(LaneRig::DeviceId),
                     QVariant(QStringLiteral("04A1B2C3D4E5F6")), QVariant(uuid), QVariant(QString()),
                     QVariant(QString()), QVariant(QDateTime::currentDateTime().toString(Qt::ISODateWithMs)),
                     QVariant(QStringLiteral("PENDING")), QVariant(0), QVariant(0), QVariant(QString()) })
                query.addBindValue(value);
            return query.exec();
        }
        case Exchange::CountWrite: {
            ++m_count;
            return durableWrite(m_countFile, m_count);
        }
        case Exchange::CameraTrigger:
            break;
        }
        return false;
    }

public:
    // The least a durable count needs: the file's text in a copy that is synced to the disk, then renamed over it.
    static bool durableWrite(const QString& fileName, int count)
    {
        QSaveFile file(fileName);
        const QByteArray text = QByteArrayLiteral("[storageBox]\ncount=") + QByteArray::number(count) + '\n';
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
    }

private:
    BareMqtt m_client;
    BareMqtt m_peer; // stands in for a peer's own event
    LaneRig& m_lane;
    PeerLog& m_log;
    QModbusTcpClient m_modbus;
    QNetworkAccessManager m_nam;
    QSslConfiguration m_ssl;
    QStringList m_subscriptions;
    int m_rows = 0;
    QString m_countFile;
    int m_count = 0;
};

// --- The lane ------------------------------------------------------------------------------------------------------

class Lane
{
public:
    Lane(const MqttBroker& broker, const TestCertificates& certificates, bool exit)
        : m_certificates(certificates)
        , m_exit(exit)
    {
        m_office = std::make_unique<BackOfficeRig>(broker, certificates);
        m_lane = std::make_unique<LaneRig>(broker);
    }

    bool start(int passages)
    {
        if (!m_office->startSim())
            return fail("the simulated back office did not start");
        // A card for every passage, the warm-up's and the one prepared after the last included.
        m_lane->set(QStringLiteral("cartridge"), QString::number(m_exit ? 0 : passages + 5));
        if (m_exit) {
            m_lane->set(QStringLiteral("model"), Terminal::ExitModel);
            m_lane->set(QStringLiteral("hand"), QString::number(passages + 2));
        }
        const QVariantMap presets {
            { QStringLiteral("card-bo/url"), BackOfficeRig::url(m_office->cardBo()).toString() },
            { QStringLiteral("card-bo/pubCert"), m_certificates.path(QStringLiteral("client.crt")) },
            { QStringLiteral("card-bo/privKey"), m_certificates.path(QStringLiteral("client.key")) },
            { QStringLiteral("card-bo/rootCA"), m_certificates.path(QStringLiteral("ca.crt")) },
            { QStringLiteral("esb/url"), BackOfficeRig::url(m_office->esb()).toString() },
            { QStringLiteral("local/url"), BackOfficeRig::url(m_office->weighing()).toString() },
            { QStringLiteral("local/scaleId"), QStringLiteral("S1") },
            { QStringLiteral("terminal/collectTimeoutSec"), 300 },
        };
        for (auto it = presets.cbegin(); it != presets.cend(); ++it)
            m_lane->preset(it.key(), it.value());
        // The terminal makes the engine of its type once ready, with the waits shortened.
        m_lane->setEngineFactory([](Terminal* terminal, const QString& type) -> QSharedPointer<Engine> {
            Engine::Timing timing;
            timing.closedOkMs = 1;
            timing.closedFailedMs = 1;
            timing.retryMs = 1;
            timing.cardReturnMs = 1;
            if (type == Terminal::EntryType)
                return QSharedPointer<Engine>(new IssueEngine(terminal, timing));
            if (type == Terminal::ExitType)
                return QSharedPointer<Engine>(new CollectEngine(terminal, timing));
            return {};
        });
        if (!m_lane->start() || !m_lane->camerasReady())
            return fail("the lane did not start");
        Terminal& t = terminal();
        t.database()->setParam(QStringLiteral("apiKey"), m_office->cardBo().apiKey());
        manager::CardIssuer::Timing issuer = t.cardIssuer()->timing();
        issuer.cardFoundMs = 200;
        issuer.sensorMs = 200;
        t.cardIssuer()->setTiming(issuer);
        t.button()->enable();
        m_lane->simDispenser().setDriverPolicy(SimDispenser::DriverPolicy::Never);
        // The card devices answer at once: no card movement, card search or sensor takes time.
        m_lane->simDispenser().setTiming({ 0, 0, 0 });
        m_lane->cards().reader().setTiming({ 0, 0, 0 });
        for (SimCamera* camera : m_lane->simCameras().cameras())
            camera->setValue(camera->isPlate() ? QStringLiteral("LT1234") : QStringLiteral("MSCU1234565"));
        if (m_exit)
            m_office->esb().setPermission({ { "code", "OPEN" }, { "descr", "Exit granted" }, { "cardReturn", false } });
        // Polls only when the benchmark changes an input.
        t.board()->setPollInterval(Never);
        t.barrier()->setPollInterval(Never);
        if (!spin([&t] { return t.engine() && t.session()->state() == Session::Idle; }, 15000))
            return fail("no engine in Idle");

        m_log.watch(*m_lane, *m_office);
        m_log.watchCount(t.storageBox());
        bool watched = false;
        for (const QString& name : QSqlDatabase::connectionNames()) {
            const QSqlDatabase db = QSqlDatabase::database(name, false);
            if (db.databaseName().endsWith(QLatin1String("terminal.db")))
                watched = m_log.watchStore(db) || watched;
        }
        if (!watched)
            return fail("the store's connection was not found");
        return true;
    }

    Terminal& terminal() const { return m_lane->terminal(); }
    LaneRig& rig() const { return *m_lane; }
    BackOfficeRig& office() const { return *m_office; }
    PeerLog& log() { return m_log; }

    std::vector<Step> steps() const
    {
        if (m_exit)
            return { Step(QStringLiteral("exit: loop to camera trigger"), Step::Pin),
                Step(QStringLiteral("exit: card inserted to barrier write"), Step::Event),
                Step(QStringLiteral("exit: barrier closed to stored transaction"), Step::Poll) };
        return { Step(QStringLiteral("entry: loop to camera trigger"), Step::Pin),
            Step(QStringLiteral("entry: button to card write"), Step::Pin),
            Step(QStringLiteral("entry: card taken to barrier write"), Step::Event),
            Step(QStringLiteral("entry: barrier closed to stored transaction"), Step::Poll) };
    }

    // One passage; each step's time is added to its list, and the first passage that is kept gives the scripts.
    bool passage(std::vector<Step>& steps, bool keep)
    {
        Session* session = terminal().session();
        if (!settle())
            return fail("the lane did not settle in Idle");
        const int triggers = int(m_lane->simCameras().cameras().size());
        std::vector<std::pair<qint64, qint64>> spans;

        // The truck on the loop; the step ends when the cameras have been triggered, the data collected.
        qint64 start = nowNs();
        drive(LoopPin, 1, start);
        if (!spin([&] { return session->state() == Session::WaitUser; }))
            return fail("no WaitUser after the loop");
        const qint64 lastTrigger = lastOf(start, Exchange::CameraTrigger, triggers);
        if (!lastTrigger)
            return fail("no camera trigger");
        spans.emplace_back(start, lastTrigger);
        if (!settle(false))
            return fail("not settled in WaitUser");

        if (!m_exit) {
            start = nowNs();
            drive(ButtonPin, 1, start);
            if (!spin([&] { return m_log.find(start, Exchange::Mqtt, CardWrite) != nullptr; }))
                return fail("no card write");
            spans.emplace_back(start, m_log.find(start, Exchange::Mqtt, CardWrite)->atNs);
            drive(ButtonPin, 0, nowNs());
            SimLane& cards = m_lane->cards().lane();
            if (!spin([&] { return session->state() == Session::WaitCollect && cards.count(SimLane::Mouth) == 1; }))
                return fail("no card in the mouth");
            if (!settle(false))
                return fail("not settled in WaitCollect");
            m_event = Exchange();
            start = nowNs();
            m_lane->simDispenser().takeCard();
        } else {
            const QStringList hand = m_lane->cards().lane().cardsIn(SimLane::Hand);
            if (hand.isEmpty())
                return fail("no card in the hand");
            m_event = Exchange();
            start = nowNs();
            const QString refused = m_lane->simDispenser().insertCard(hand.first());
            if (!refused.isEmpty())
                return fail("insert refused: " + refused);
        }
        if (!spin([&] { return m_log.find(start, Exchange::ModbusWrite) != nullptr; }))
            return fail("no barrier write");
        spans.emplace_back(start, m_log.find(start, Exchange::ModbusWrite)->atNs);

        // The boom opens and closes.
        SimBarrier& controller = m_lane->controller();
        manager::Barrier* barrier = terminal().barrier();
        if (!spin([&] { return session->state() == Session::Exit; }))
            return fail("no Exit");
        controller.setBoom(SimBarrier::Boom::Open);
        if (!pollBarrier() || !spin([barrier] { return barrier->isOpen(); }))
            return fail("the barrier did not open");
        if (!settle(false))
            return fail("not settled in Exit");
        controller.setBoom(SimBarrier::Boom::Closed);
        start = nowNs();
        barrier->pollNow();
        if (!spin([&] { return m_log.find(start, Exchange::Store) != nullptr; }))
            return fail("no stored transaction");
        spans.emplace_back(start, m_log.find(start, Exchange::Store)->atNs);
        if (!spin([barrier] { return !barrier->isPolling(); }))
            return fail("the poll did not end");
        drive(LoopPin, 0, nowNs());

        if (keep) {
            for (size_t i = 0; i < spans.size() && i < steps.size(); ++i) {
                steps[i].programMs.push_back(double(spans[i].second - spans[i].first) / 1e6);
                if (steps[i].programMs.size() == 1) {
                    // The card back office's heartbeats run beside the passage, not on its way to the output.
                    for (const Exchange& e : m_log.between(spans[i].first, spans[i].second))
                        if (e.peer != QLatin1String("card-bo"))
                            steps[i].script.push_back(e);
                    if (steps[i].input == Step::Event)
                        steps[i].event = m_event;
                }
            }
        }
        return true;
    }

    // Watches the dispenser's publications from now on, for the event a step starts with.
    void listenForEvent()
    {
        QObject::connect(&m_lane->simDispenser(), &SimService::documentPublished, &m_log,
            [this](const QString& topic, const QByteArray& payload) {
                if (m_event.topic.isEmpty()
                    && (topic.endsWith(QLatin1String("/card/removed"))
                        || topic.endsWith(QLatin1String("/card/inserted")))) {
                    m_event.topic = topic;
                    m_event.payload = payload;
                }
            });
    }
    QString error() const { return m_error; }

private:
    bool fail(const QString& error)
    {
        m_error = error;
        return false;
    }

    // The pin changes and the board polls it at once.
    void drive(int pin, int level, qint64)
    {
        m_lane->gpio().setLevel(pin, level);
        QMetaObject::invokeMethod(terminal().board(), "onGpiosMonitor", Qt::DirectConnection);
    }
    bool pollBarrier()
    {
        manager::Barrier* barrier = terminal().barrier();
        return spin([barrier] { return !barrier->isPolling(); }) && barrier->pollNow()
            && spin([barrier] { return !barrier->isPolling(); });
    }
    // Whatever the last step set off has gone round: the peers and the shared client are quiet.
    bool settle(bool idle = true)
    {
        Session* session = terminal().session();
        if (idle && !spin([&] { return session->state() == Session::Idle; }, 15000))
            return false;
        // The rig's own fence waits for the barrier's timed poll, which runs here only when asked for.
        const auto laneFence = [this] {
            return m_lane->SimRig::fence() && pollBarrier() && CameraRig::cameraRoundTrip(m_lane->simCameras(), 5000);
        };
        return laneFence() && m_office->fence() && laneFence();
    }
    qint64 lastOf(qint64 from, Exchange::Kind kind, int count) const
    {
        int seen = 0;
        qint64 last = 0;
        for (const Exchange& e : m_log.exchanges) {
            if (e.atNs >= from && e.kind == kind && seen < count) {
                ++seen;
                last = e.atNs;
            }
        }
        return seen ? last : 0;
    }

    const TestCertificates& m_certificates;
    bool m_exit;
    std::unique_ptr<BackOfficeRig> m_office;
    std::unique_ptr<LaneRig> m_lane;
    PeerLog m_log;
    Exchange m_event;
    QString m_error;
};

// --- Idle CPU --------------------------------------------------------------------------------------------------------

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Percent of one core this process used while the event loop ran for that long.
double idleCpu(int seconds)
{
    QElapsedTimer wall;
    const double before = cpuSeconds();
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    return 100.0 * (cpuSeconds() - before) / (double(wall.nsecsElapsed()) / 1e9);
}

// Counts the timer events of every object on the event loop, so that the timers of the terminal's objects (those
// gone once the terminal is) can be told apart from the simulation's and run again on a bare loop. Installed for
// both measurements alike.
class TimerCount : public QObject
{
public:
    struct Fires
    {
        QPointer<QObject> receiver;
        int count = 0;
    };
    std::map<std::pair<const QObject*, int>, Fires> fires;

    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Timer) {
            Fires& f = fires[{ object, static_cast<QTimerEvent*>(event)->timerId() }];
            if (!f.receiver)
                f.receiver = object;
            ++f.count;
        }
        return false;
    }
    // The intervals of the timers whose objects are gone, from how often each fired in that many seconds; those
    // that fired once (single shots) are left out.
    QList<int> goneTimers(int seconds) const
    {
        QList<int> intervals;
        for (const auto& entry : fires)
            if (!entry.second.receiver && entry.second.count > 1)
                intervals.append(seconds * 1000 / entry.second.count);
        std::sort(intervals.begin(), intervals.end());
        return intervals;
    }
};

// --- Printing ------------------------------------------------------------------------------------------------------

bool report(std::vector<Step>& steps)
{
    bool complete = true;
    for (const Step& step : steps) {
        if (step.programMs.empty() || step.bareMs.empty()) {
            std::printf("%-46s missing a measurement\n", qPrintable(step.name));
            complete = false;
            continue;
        }
        const double p50 = percentile(step.programMs, 0.5);
        const double p95 = percentile(step.programMs, 0.95);
        const double b50 = percentile(step.bareMs, 0.5);
        const double b95 = percentile(step.bareMs, 0.95);
        std::printf("%-46s program p50 %7.3f ms  p95 %7.3f ms | bare p50 %7.3f ms  p95 %7.3f ms | ratio p50 %6.2f  "
                    "p95 %6.2f | goal p95 <= %.0f ms\n",
            qPrintable(step.name), p50, p95, b50, b95, b50 > 0 ? p50 / b50 : 0.0, b95 > 0 ? p95 / b95 : 0.0, GoalP95Ms);
        // Each passage's own share is its program step less the bare step of the same passage: the program's p95
        // less the bare p95 goes negative when the bare side alone had a slow passage, and would then pass any goal.
        std::vector<double> own;
        for (size_t i = 0; i < step.programMs.size() && i < step.bareMs.size(); ++i)
            own.push_back(step.programMs[i] - step.bareMs[i]);
        std::printf("%-46s own share per passage (program less bare, same passage) p50 %7.3f ms  p95 %7.3f ms\n",
            qPrintable(step.name), percentile(own, 0.5), percentile(own, 0.95));
        if (g_verbose) {
            QStringList exchanges;
            for (const Exchange& e : step.script)
                exchanges.append(describe(e));
            std::printf("    exchanges: %s%s\n", step.input == Step::Event ? "peer event, " : "",
                qPrintable(exchanges.join(QStringLiteral(", "))));
        }
    }
    return complete;
}

bool runLane(const MqttBroker& broker, const TestCertificates& certificates, bool exit, int passages, int idleSeconds)
{
    Lane lane(broker, certificates, exit);
    if (!lane.start(passages)) {
        std::fprintf(stderr, "%s lane: %s\n", exit ? "exit" : "entry", qPrintable(lane.error()));
        return false;
    }
    lane.listenForEvent();
    std::vector<Step> steps = lane.steps();
    // The first passage warms the connections and the caches up, and is not counted.
    for (int i = 0; i <= passages; ++i) {
        if (!lane.passage(steps, i > 0)) {
            std::fprintf(stderr, "%s lane, passage %d: %s\n", exit ? "exit" : "entry", i, qPrintable(lane.error()));
            return false;
        }
    }
    // The storage box's count write alone, the program's and the least durable write taking turns on the same disk.
    std::vector<Step> alone;
    QTemporaryDir countDir;
    if (exit) {
        Step count(QStringLiteral("exit: storage box count write alone"), Step::Pin);
        StorageBox* box = lane.terminal().storageBox();
        const QString bareFile = countDir.filePath(QStringLiteral("bare.conf"));
        for (int i = 0; i <= passages; ++i) {
            qint64 at = nowNs();
            box->incrCount();
            const double program = double(nowNs() - at) / 1e6;
            at = nowNs();
            if (!Bare::durableWrite(bareFile, i)) {
                std::fprintf(stderr, "the bare count write failed\n");
                return false;
            }
            if (i > 0) {
                count.programMs.push_back(program);
                count.bareMs.push_back(double(nowNs() - at) / 1e6);
            }
        }
        alone.push_back(count);
    }
    // Idle: the terminal at its own poll intervals, then a bare loop with the same timers, the simulation running
    // under both.
    double program = 0;
    QList<int> timers;
    TimerCount counter;
    const bool idle = !exit && idleSeconds > 0;
    if (idle) {
        Terminal& terminal = lane.terminal();
        terminal.board()->setPollInterval(manager::MIOBoard::PollIntervalMs);
        terminal.barrier()->setPollInterval(manager::Barrier::PollIntervalMs);
        spin([] { return false; }, 1000);
        QCoreApplication::instance()->installEventFilter(&counter);
        program = idleCpu(idleSeconds);
    }
    // The bare clients' requests and events would reach a terminal still there.
    lane.rig().dropTerminal();
    if (idle) {
        QCoreApplication::instance()->removeEventFilter(&counter);
        timers = counter.goneTimers(idleSeconds);
    }

    QTemporaryDir dir;
    Bare bare(broker, lane.rig(), certificates, lane.log(), dir.path());
    if (!bare.ready(steps)) {
        std::fprintf(stderr, "the bare clients did not connect\n");
        return false;
    }
    for (int i = 0; i <= passages; ++i) {
        for (Step& step : steps) {
            bool ok = false;
            const double ms = bare.run(step, &ok);
            if (!ok) {
                std::fprintf(stderr, "%s: the bare exchanges failed\n", qPrintable(step.name));
                return false;
            }
            if (i > 0)
                step.bareMs.push_back(ms);
        }
    }
    std::printf("%s lane, %d passages (bare: the same exchanges by bare clients)\n", exit ? "exit" : "entry", passages);
    const bool complete = report(steps) && report(alone);
    if (!idle)
        return complete;

    QModbusTcpClient modbus;
    modbus.setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
    modbus.setConnectionParameter(QModbusDevice::NetworkPortParameter, lane.rig().controller().port());
    modbus.connectDevice();
    spin([&modbus] { return modbus.state() == QModbusDevice::ConnectedState; });
    std::vector<std::unique_ptr<QTimer>> bareTimers;
    bool boardDone = false;
    bool barrierDone = false;
    for (int interval : timers) {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(interval);
        // The board's and the barrier's polls do their reads; every other timer only fires.
        if (qAbs(interval - manager::MIOBoard::PollIntervalMs) <= 10 && !boardDone) {
            boardDone = true;
            SimGpio& gpio = lane.rig().gpio();
            QObject::connect(timer.get(), &QTimer::timeout, [&gpio] {
                for (quint32 pin = 0; pin < 8; ++pin) {
                    quint32 level = 0;
                    gpio.getLevel(pin, 1u << pin, &level);
                }
            });
        } else if (qAbs(interval - manager::Barrier::PollIntervalMs) <= 100 && !barrierDone) {
            barrierDone = true;
            QObject::connect(timer.get(), &QTimer::timeout, [&modbus] {
                if (QModbusReply* reply
                    = modbus.sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 1, 6), 1))
                    QObject::connect(reply, &QModbusReply::finished, reply, &QObject::deleteLater);
            });
        } else {
            QObject::connect(timer.get(), &QTimer::timeout, [] {});
        }
        timer->start();
        bareTimers.push_back(std::move(timer));
    }
    QCoreApplication::instance()->installEventFilter(&counter);
    const double baseline = idleCpu(idleSeconds);
    QCoreApplication::instance()->removeEventFilter(&counter);
    QStringList names;
    for (int interval : timers)
        names.append(QString::number(interval));
    std::printf("idle CPU over %d s, entry lane in Idle:  terminal %6.2f %% of a core | bare event loop with the same "
                "%d timers (ms: %s) %6.2f %% | ratio %6.2f\n",
        idleSeconds, program, int(timers.size()), qPrintable(names.join(QLatin1Char(' '))), baseline,
        baseline > 0 ? program / baseline : 0.0);
    return complete;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    g_clock.start();
    int passages = 50;
    int idleSeconds = 10;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg.startsWith("--passages="))
            passages = std::max(1, arg.mid(11).toInt());
        else if (arg.startsWith("--idle-seconds="))
            idleSeconds = arg.mid(15).toInt();
        else if (arg == "--verbose")
            g_verbose = true;
    }
    if (qEnvironmentVariableIsEmpty("LANE_SOURCE_DIR"))
        qputenv("LANE_SOURCE_DIR", LANE_SOURCE_DIR);
    QTemporaryDir logDir;
    // The storage box's count and the API key go to user settings: the benchmark's own, not those of whoever runs it.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(logDir.filePath(QStringLiteral("settings"))));
    // The program's lines are written as it writes them, to a file here rather than the system log; the
    // simulation's and the rigs' lines go there too.
    const QString logFile = logDir.filePath(QStringLiteral("passage.log"));
    if (!std::freopen(qPrintable(logFile), "w", stderr))
        return 1;
    manager::Logger::instance().setSyslog(false);
    manager::Logger::instance().setStderr(true);
    manager::Logger::instance().setLevel(manager::Logger::Info);
    const auto failed = [&logFile] {
        QFile file(logFile);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray text = file.readAll();
            std::printf("--- last lines of the log\n%s\n", text.right(6000).constData());
        }
        return 1;
    };

    MqttBroker broker;
    TestCertificates certificates;
    if (!broker.start() || !certificates.create()) {
        std::printf("no broker or no certificates\n");
        return failed();
    }
    QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
    trusted.addCaCertificates(certificates.path(QStringLiteral("ca.crt")));
    QSslConfiguration::setDefaultConfiguration(trusted);
    mosquitto_lib_init();

    const bool entry = runLane(broker, certificates, false, passages, idleSeconds);
    const bool exit = entry && runLane(broker, certificates, true, passages, 0);
    mosquitto_lib_cleanup();
    if (!entry || !exit)
        return failed();
    return 0;
}

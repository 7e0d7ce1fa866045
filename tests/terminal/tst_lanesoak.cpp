#include "common/MqttClient.h"
#include "support/MqttBroker.h"
#include "support/TestCertificates.h"
#include "support/WaitUntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <cstdio>
#include <memory>

// The lane as it will run at the gate, for many passages in a row: the host program (configuration, broker
// connection, terminal) as a child process against its own broker and its own desk simulator, one lane at a time,
// entry and exit. Passages are driven through the lane simulation topics and the simulator's control channel (the
// card taken or inserted, the boom coming down), while the host is killed outright at random points and started
// again, the broker restarted and the card back office made unreachable for a while. Then, everything back, the
// promises of the lane: every stored transaction reached the back office, a re-sent copy equal to the first; a
// passage the cameras saw begin without a transaction was left by its truck before the road asks for one or cut by a
// kill; every card is in one place and none is left in the card path; nothing stays pending; the lane serves one
// more passage.
//
// LANE_SOAK_SEED replays a run, LANE_SOAK_PASSAGES sets the passages per lane. Nothing is asserted about speed: every
// wait is generous, and a wait that runs out is a passage abandoned (the truck backs out), except the lane's return
// to serving, whose absence is a hang.

namespace {

constexpr quint32 DefaultSeed = 20240917;
constexpr int DefaultPassages = 6;
// How long a step of a passage may take before the truck gives up on it; then the lane must come back within
// ServeAgainMs. Long enough that only a step that cannot come to pass runs out, however busy the machine: the seed,
// not the machine's speed, decides which passages are served.
constexpr int StepMs = 30000;
constexpr int ServeAgainMs = 60000;
constexpr int ChildStartMs = 30000;

quint32 envNumber(const char* name, quint32 fallback)
{
    bool ok = false;
    const quint32 value = qEnvironmentVariable(name).toUInt(&ok);
    return ok ? value : fallback;
}

QStringList texts(const QJsonValue& value)
{
    QStringList list;
    for (const QJsonValue& element : value.toArray())
        list.append(element.toString());
    return list;
}

// One lane under test: its broker, its simulator, its host, and the test's own view of them.
class SoakLane : public QObject
{
    Q_OBJECT

public:
    SoakLane(bool entry, const TestCertificates& certificates, QRandomGenerator& random)
        : m_entry(entry)
        , m_certificates(certificates)
        , m_random(random)
    {
    }
    ~SoakLane() override
    {
        for (QProcess* process : { &m_host, &m_sim }) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    QString name() const { return m_entry ? QStringLiteral("entry") : QStringLiteral("exit"); }
    QString failure() const { return m_failure; }

    bool start(int passages);
    // One passage; false only when the lane stopped serving (a hang) or the test's own setup failed.
    bool passage(bool disrupt);
    // The peers back, everything settled; false with failure() set.
    bool settle();
    bool check();
    void dump() const;

    bool killedAny() const { return m_kills > 0; }
    int kills() const { return m_kills; }
    int brokerRestarts() const { return m_brokerRestarts; }
    int outages() const { return m_outages; }
    int completed() const { return m_completed; }

private:
    enum Disruption { None, Kill, BrokerRestart, BackOfficeAway };

    bool startSim();
    bool startHost();
    void onHostOutput();
    void onReceived(const QByteArray& data, const QByteArray& topic);
    bool publish(const QString& topic, const QByteArray& payload = QByteArrayLiteral("{}"));
    // Carries out a control command in the simulator; false when it was refused or no result came.
    bool run(const QJsonObject& command, QString* error = nullptr);
    bool waitSession(std::initializer_list<QString> states, int timeoutMs = StepMs);
    bool waitServing(int timeoutMs = ServeAgainMs);
    // The truck backs out of whatever is left of the passage, and the boom is brought down.
    void abandon();
    bool disrupt(Disruption disruption);
    // One disruption per passage, in an order drawn from the seed; every kind comes at least once when there are
    // passages enough.
    void planDisruptions(int passages);
    bool kill();
    QJsonObject simState(const QString& peer) const { return m_simState.value(peer).toObject(); }
    bool fail(const QString& text)
    {
        if (m_failure.isEmpty())
            m_failure = name() + QStringLiteral(" lane: ") + text;
        return false;
    }
    // The store's transactions: uuid to [vorezDbId, sendStatus]; empty on a store that cannot be read.
    QMap<QString, QStringList> storedTransactions(bool* ok) const;

    bool m_entry;
    const TestCertificates& m_certificates;
    QRandomGenerator& m_random;
    QTemporaryDir m_dir;
    MqttBroker m_broker;
    QProcess m_sim;
    QProcess m_host;
    manager::MqttClient m_client;
    QMap<QString, QString> m_peerUrls; // where each simulated peer listens, by peer or camera name

    QJsonObject m_simState;
    QList<QJsonObject> m_results;
    QByteArray m_hostBuffer;
    QStringList m_hostLines; // the last ones, for a report
    QString m_terminalState;
    QString m_sessionState;
    QString m_uuid;
    bool m_barrierOpen = false;
    QString m_barrierState; // "Ready", "Busy Opening", ... as the terminal's polls read the controller
    bool m_boomSeenOpening = false; // since the passage's road began, or the host's start
    bool m_cardInMouth = false; // from the dispenser's status
    bool m_hostOnBroker = false;
    bool m_registered = false; // the host's back-office client has been Online since the host started

    // Passages the test knows could end without a transaction: cut by a kill, or left by the truck in a state
    // where the road takes none.
    QSet<QString> m_cut;
    QMap<QString, QString> m_leftIn;
    QList<Disruption> m_plan;
    int m_outageLeft = 0;
    int m_kills = 0;
    int m_brokerRestarts = 0;
    int m_outages = 0;
    int m_completed = 0;
    QString m_failure;
};

bool SoakLane::start(int passages)
{
    if (!m_dir.isValid())
        return fail(QStringLiteral("no temporary directory"));
    if (qEnvironmentVariableIsSet("LANE_SOAK_KEEP")) {
        m_dir.setAutoRemove(false);
        std::fprintf(stderr, "  %s lane: files kept in %s\n", qPrintable(name()), qPrintable(m_dir.path()));
    }
    if (!m_broker.start())
        return fail(QStringLiteral("no broker: ") + QString::fromUtf8(m_broker.log()));

    m_client.setClientId(QStringLiteral("soak-") + name());
    m_client.setHostname(m_broker.host());
    m_client.setPort(m_broker.port());
    connect(&m_client, &manager::MqttClient::received, this, &SoakLane::onReceived);
    connect(&m_client, &manager::MqttClient::connected, this, [this] {
        m_client.subscribe(QStringLiteral("sim/lane/state"), 0);
        m_client.subscribe(QStringLiteral("sim/lane/result"), 0);
        m_client.subscribe(QStringLiteral("orvo/dispenser/status"), 0);
    });
    m_client.connect();
    if (!waitUntil([this] { return m_client.isConnected(); }, ChildStartMs))
        return fail(QStringLiteral("the test's client did not reach the broker"));

    // The cards the exit lane's drivers bring, enough for every passage.
    if (!startSim() || !startHost())
        return false;
    planDisruptions(passages);
    return waitServing(ChildStartMs * 2) || fail(QStringLiteral("the lane never became ready"));
}

bool SoakLane::startSim()
{
    const QStringList arguments { QStringLiteral("--host"), m_broker.host(), QStringLiteral("--port"),
        QString::number(m_broker.port()), QStringLiteral("--model"),
        m_entry ? QStringLiteral("ELR19093") : QStringLiteral("ELG0909"), QStringLiteral("--fast"),
        QStringLiteral("--driver"), m_entry ? QStringLiteral("never") : QStringLiteral("instantly"),
        m_entry ? QStringLiteral("--cartridge") : QStringLiteral("--hand"), QStringLiteral("400"),
        // Every peer listens on a port the system picks, read back from its state: a port picked here and
        // handed on could be taken by another test in between.
        QStringLiteral("--barrier-port"), QStringLiteral("0"), QStringLiteral("--card-bo-cert"),
        m_certificates.path(QStringLiteral("server.crt")), QStringLiteral("--card-bo-key"),
        m_certificates.path(QStringLiteral("server.key")), QStringLiteral("--card-bo-ca"),
        m_certificates.path(QStringLiteral("ca.crt")), QStringLiteral("--esb-cert"),
        m_certificates.path(QStringLiteral("server.crt")), QStringLiteral("--esb-key"),
        m_certificates.path(QStringLiteral("server.key")), QStringLiteral("--esb-ca"),
        m_certificates.path(QStringLiteral("ca.crt")) };
    m_sim.setStandardOutputFile(m_dir.filePath(QStringLiteral("lane-sim.log")));
    m_sim.setStandardErrorFile(m_dir.filePath(QStringLiteral("lane-sim.log")), QIODevice::Append);
    m_sim.start(QStringLiteral(LANE_SIM_PATH), arguments);
    if (!m_sim.waitForStarted())
        return fail(QStringLiteral("lane-sim did not start"));
    const auto url = [this](const QString& peer, const QString& name = QString()) {
        const QJsonObject state = name.isEmpty() ? simState(peer) : simState(peer).value(name).toObject();
        return QUrl(state.value(QStringLiteral("url")).toString());
    };
    const bool listening = waitUntil(
        [&] {
            if (!simState(QStringLiteral("card-bo")).value(QStringLiteral("online")).toBool()
                || simState(QStringLiteral("barrier")).value(QStringLiteral("port")).toInt() <= 0)
                return false;
            for (const QString& peer :
                { QStringLiteral("card-bo"), QStringLiteral("esb"), QStringLiteral("weighing") }) {
                if (url(peer).port() <= 0)
                    return false;
            }
            for (const QString& camera :
                { QStringLiteral("alpr1"), QStringLiteral("alpr2"), QStringLiteral("ccr1"), QStringLiteral("ccr2") }) {
                if (url(QStringLiteral("cameras"), camera).port() <= 0)
                    return false;
            }
            return true;
        },
        ChildStartMs);
    if (!listening)
        return fail(QStringLiteral("lane-sim did not publish where its peers listen"));
    m_peerUrls.clear();
    m_peerUrls.insert(QStringLiteral("barrier"),
        QStringLiteral("127.0.0.1:")
            + QString::number(simState(QStringLiteral("barrier")).value(QStringLiteral("port")).toInt()));
    for (const QString& peer : { QStringLiteral("card-bo"), QStringLiteral("esb"), QStringLiteral("weighing") })
        m_peerUrls.insert(peer, url(peer).toString());
    for (const QString& camera :
        { QStringLiteral("alpr1"), QStringLiteral("alpr2"), QStringLiteral("ccr1"), QStringLiteral("ccr2") })
        m_peerUrls.insert(camera, url(QStringLiteral("cameras"), camera).toString());
    return true;
}

bool SoakLane::startHost()
{
    const QString home = m_dir.filePath(QStringLiteral("host"));
    QDir().mkpath(home);
    const QString file = m_dir.filePath(QStringLiteral("host/gui.conf"));
    if (!QFile::exists(file)) {
        QFile::copy(qEnvironmentVariable("LANE_SOURCE_DIR") + QStringLiteral("/tools/cameraSettings.json"),
            m_dir.filePath(QStringLiteral("host/cameraSettings.json")));
        QFile conf(file);
        if (!conf.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("no configuration file"));
        const QString text
            = QStringLiteral("[log]\nlevel=2\nstderr=true\nsyslog=false\n\n"
                             "[mqtt]\nhost=127.0.0.1\nport=%1\n\n"
                             "[terminal]\ndeviceId=LANE-SOAK-%2\ncustomsId=1\nlocationId=1\ncollectTimeoutSec=3\n\n"
                             "[barrier]\nurl=%3\n\n"
                             "[cameras]\nalpr1=%4\nalpr2=%5\nccr1=%6\nccr2=%7\nserverPort=%8\nsettingsFile=%9\n"
                             "responseTimeoutMsec=2000\n\n")
                  .arg(m_broker.port())
                  .arg(m_entry ? QStringLiteral("IN") : QStringLiteral("OUT"))
                  .arg(m_peerUrls.value(QStringLiteral("barrier")))
                  .arg(m_peerUrls.value(QStringLiteral("alpr1")), m_peerUrls.value(QStringLiteral("alpr2")),
                      m_peerUrls.value(QStringLiteral("ccr1")), m_peerUrls.value(QStringLiteral("ccr2")))
                  .arg(0)
                  .arg(m_dir.filePath(QStringLiteral("host/cameraSettings.json")))
            + QStringLiteral("[card-bo]\nurl=%1\nrootCA=%2\npubCert=%3\nprivKey=%4\n"
                             "hbIntervalSec=30\n\n"
                             "[esb]\nurl=%5\nignoreSslErrors=true\nresponseTimeoutMsec=2000\n\n"
                             "[local]\nurl=%6\n")
                  .arg(m_peerUrls.value(QStringLiteral("card-bo")))
                  .arg(m_certificates.path(QStringLiteral("ca.crt")), m_certificates.path(QStringLiteral("client.crt")),
                      m_certificates.path(QStringLiteral("client.key")))
                  .arg(m_peerUrls.value(QStringLiteral("esb")), m_peerUrls.value(QStringLiteral("weighing")));
        conf.write(text.toUtf8());
    }

    // Its own home: the API key lives in user-scope settings, the store in the working directory.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    m_host.setProcessEnvironment(environment);
    m_host.setWorkingDirectory(home);
    m_host.setStandardErrorFile(m_dir.filePath(QStringLiteral("host.log")), QIODevice::Append);
    disconnect(&m_host, nullptr, this, nullptr);
    connect(&m_host, &QProcess::readyReadStandardOutput, this, &SoakLane::onHostOutput);
    m_hostBuffer.clear();
    m_terminalState.clear();
    m_sessionState.clear();
    m_uuid.clear();
    m_barrierOpen = false;
    m_barrierState.clear();
    m_boomSeenOpening = false;
    m_hostOnBroker = false;
    m_registered = false;
    m_host.start(QStringLiteral(LANE_HOST_PATH), { file });
    return m_host.waitForStarted() || fail(QStringLiteral("the host did not start"));
}

void SoakLane::onHostOutput()
{
    m_hostBuffer += m_host.readAllStandardOutput();
    int end;
    while ((end = m_hostBuffer.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_hostBuffer.left(end));
        m_hostBuffer.remove(0, end + 1);
        m_hostLines.append(line);
        if (m_hostLines.size() > 60)
            m_hostLines.removeFirst();
        const QStringList words = line.split(QLatin1Char(' '));
        if (words.value(0) == QLatin1String("terminal")) {
            m_terminalState = words.value(1);
        } else if (words.value(0) == QLatin1String("session")) {
            m_sessionState = words.value(1);
            m_uuid = words.value(2);
        } else if (words.value(0) == QLatin1String("backoffice")) {
            m_registered = m_registered || words.value(1) == QLatin1String("Online");
        } else if (words.value(0) == QLatin1String("broker")) {
            m_hostOnBroker = words.value(1) == QLatin1String("connected");
        } else if (words.value(0) == QLatin1String("barrier") && words.value(1) == QLatin1String("state")) {
            m_barrierState = words.mid(2).join(QLatin1Char(' ')).trimmed();
            if (m_barrierState == QLatin1String("Busy Opening"))
                m_boomSeenOpening = true;
        } else if (words.value(0) == QLatin1String("barrier")) {
            m_barrierOpen = words.value(1) == QLatin1String("open");
        }
    }
}

void SoakLane::onReceived(const QByteArray& data, const QByteArray& topic)
{
    const QJsonObject object = QJsonDocument::fromJson(data).object();
    if (topic == "sim/lane/state")
        m_simState = object;
    else if (topic == "orvo/dispenser/status")
        m_cardInMouth = object.value(QStringLiteral("device")).toObject().value(QStringLiteral("cardInMouth")).toBool();
    else if (topic == "sim/lane/result")
        m_results.append(object);
}

bool SoakLane::publish(const QString& topic, const QByteArray& payload)
{
    return m_client.publish(payload, topic, 0);
}

bool SoakLane::run(const QJsonObject& command, QString* error)
{
    const int before = m_results.size();
    if (!publish(QStringLiteral("sim/lane/cmd"), QJsonDocument(command).toJson(QJsonDocument::Compact)))
        return false;
    if (!waitUntil([this, before] { return m_results.size() > before; }, StepMs))
        return false;
    const QJsonObject result = m_results.at(before);
    if (error)
        *error = result.value(QStringLiteral("error")).toString();
    return result.value(QStringLiteral("ok")).toBool();
}

bool SoakLane::waitSession(std::initializer_list<QString> states, int timeoutMs)
{
    const QStringList wanted(states);
    return waitUntil([this, &wanted] { return wanted.contains(m_sessionState); }, timeoutMs);
}

bool SoakLane::waitServing(int timeoutMs)
{
    return waitUntil(
        [this] {
            // The lane simulation's loop and button reach the host only over its broker connection.
            return m_host.state() == QProcess::Running && m_hostOnBroker && m_terminalState == QLatin1String("Ready")
                && m_sessionState == QLatin1String("Idle");
        },
        timeoutMs);
}

void SoakLane::abandon()
{
    if (!m_uuid.isEmpty() && !m_leftIn.contains(m_uuid))
        m_leftIn.insert(m_uuid, m_sessionState);
    publish(QStringLiteral("orvo/ui/loop/free"));
    run({ { "cmd", "boom" }, { "position", "closed" } });
}

bool SoakLane::kill()
{
    if (!m_uuid.isEmpty())
        m_cut.insert(m_uuid);
    ::kill(pid_t(m_host.processId()), SIGKILL);
    m_host.waitForFinished(10000);
    ++m_kills;
    // Sometimes the truck backs out while the lane is down.
    if (m_random.bounded(2) == 0)
        abandon();
    // A truck that stays goes on once the lane offers its service again, as its screen tells the driver to.
    return startHost() && (waitServing() || fail(QStringLiteral("the lane does not serve after a restart")));
}

void SoakLane::planDisruptions(int passages)
{
    m_plan = { Kill, BrokerRestart, BackOfficeAway };
    while (m_plan.size() < passages) {
        const quint32 roll = m_random.bounded(100);
        m_plan.append(roll < 35 ? Kill : roll < 50 ? BrokerRestart : roll < 65 ? BackOfficeAway : None);
    }
    for (int i = m_plan.size() - 1; i > 0; --i)
        m_plan.swapItemsAt(i, int(m_random.bounded(i + 1)));
}

bool SoakLane::disrupt(Disruption disruption)
{
    switch (disruption) {
    case None:
        return true;
    case Kill:
        return kill();
    case BrokerRestart:
        ++m_brokerRestarts;
        m_simState = {};
        m_hostOnBroker = false;
        if (!m_broker.restart())
            return fail(QStringLiteral("the broker did not start again"));
        if (!waitUntil([this] { return m_client.isConnected(); }, ChildStartMs))
            return fail(QStringLiteral("the test's client did not reach the restarted broker"));
        // The simulator's control channel (its state published afresh) and the host back on the broker: commands
        // and the lane simulation sent before would be lost on the way.
        if (!waitUntil([this] { return !m_simState.isEmpty(); }, ChildStartMs))
            return fail(QStringLiteral("the simulator did not come back to the restarted broker"));
        return waitUntil([this] { return m_hostOnBroker; }, ChildStartMs)
            || fail(QStringLiteral("the host did not come back to the restarted broker"));
    case BackOfficeAway:
        if (m_outageLeft > 0)
            return true;
        ++m_outages;
        m_outageLeft = 1 + int(m_random.bounded(3));
        // The terminal serves before its first answer from the back office; an outage that began before that
        // answer would keep it unregistered, and which of the two comes first would be the machine's speed.
        if (!waitUntil([this] { return m_registered; }, ServeAgainMs))
            return fail(QStringLiteral("the host never reached the back office"));
        return run({ { "cmd", "online" }, { "service", "card-bo" }, { "value", false } })
            || fail(QStringLiteral("the back office did not go away"));
    }
    return true;
}

bool SoakLane::passage(bool disturbed)
{
    if (!waitServing())
        return fail(
            QStringLiteral("the lane does not serve (session %1, terminal %2)").arg(m_sessionState, m_terminalState));
    if (m_outageLeft > 0 && --m_outageLeft == 0) {
        if (!run({ { "cmd", "online" }, { "service", "card-bo" }, { "value", true } }))
            return fail(QStringLiteral("the back office did not come back"));
    }

    Disruption disruption = None;
    int at = -1;
    if (disturbed) {
        disruption = m_plan.isEmpty() ? None : m_plan.takeFirst();
        at = int(m_random.bounded(6));
    }
    m_boomSeenOpening = false;
    int step = 0;
    QElapsedTimer stepClock;
    stepClock.start();
    // Each step of the road: the disruption strikes before the step it was aimed at; a step that does not come
    // to pass makes the truck back out.
    const auto next = [&](const std::function<bool()>& action) -> int {
        if (step++ == at && !disrupt(disruption))
            return -1;
        if (!m_failure.isEmpty())
            return -1;
        const bool done = action();
        return done ? 1 : 0;
    };
    const auto road = [&]() -> int {
        int r = next([&] {
            publish(QStringLiteral("orvo/ui/loop/present"));
            return waitSession({ QStringLiteral("WaitUser") });
        });
        if (r != 1)
            return r;
        r = next([&] {
            if (m_entry) {
                publish(QStringLiteral("orvo/ui/button"));
                return waitSession({ QStringLiteral("WaitCollect") });
            }
            return run({ { "cmd", "insert" } }) && waitSession({ QStringLiteral("Exit") });
        });
        if (r != 1)
            return r;
        if (m_entry) {
            r = next([&] {
                // The driver reaches for the card once it stands in the mouth, as the dispenser reports it, not
                // the moment it gets there: the terminal waits for that report before it waits for the card to go.
                const bool taken = waitUntil([this] { return m_cardInMouth; }, StepMs) && run({ { "cmd", "take" } });
                return taken && waitSession({ QStringLiteral("Exit") });
            });
            if (r != 1)
                return r;
        }
        r = next([&] {
            // The boom goes up on the terminal's command and stays up until the terminal has seen it up: a boom
            // whose rise no poll saw is one that ignored the command. The open flag alone is set by the command.
            if (!waitUntil([this] { return m_boomSeenOpening; }, StepMs))
                return false;
            return run({ { "cmd", "boom" }, { "position", "open" } })
                && waitUntil([this] { return m_barrierOpen && m_barrierState == QLatin1String("Ready"); }, StepMs);
        });
        if (r != 1)
            return r;
        r = next([&] {
            // The boom comes down behind the truck; the terminal reads its phases by polling, and a boom that is
            // still seen closing after a while is brought down all the way.
            if (!run({ { "cmd", "boom" }, { "position", "closing" } }))
                return false;
            if (waitSession({ QStringLiteral("PostExit"), QStringLiteral("Idle") }, 3000))
                return true;
            return run({ { "cmd", "boom" }, { "position", "closed" } })
                && waitSession({ QStringLiteral("PostExit"), QStringLiteral("Idle") });
        });
        if (r != 1)
            return r;
        return next([&] {
            publish(QStringLiteral("orvo/ui/loop/free"));
            run({ { "cmd", "boom" }, { "position", "closed" } });
            return true;
        });
    };
    QElapsedTimer clock;
    clock.start();
    const int outcome = road();
    static const char* const names[] = { "none", "kill", "broker restart", "back office away" };
    std::fprintf(stderr, "  %s lane: passage %s %s, %s at step %d, %lld ms\n", qPrintable(name()),
        qPrintable(m_uuid.left(8)),
        outcome == 1       ? "served"
            : outcome == 0 ? "abandoned"
                           : "failed",
        names[disruption], at, clock.elapsed());
    if (outcome < 0)
        return false;
    if (outcome == 0)
        abandon();
    else
        ++m_completed;
    if (step <= at && !disrupt(disruption))
        return false;
    return waitServing()
        || fail(QStringLiteral("the lane hangs after a passage (session %1, terminal %2)")
                    .arg(m_sessionState, m_terminalState));
}

QMap<QString, QStringList> SoakLane::storedTransactions(bool* ok) const
{
    QMap<QString, QStringList> rows;
    *ok = false;
    const QString connection = QStringLiteral("soak-") + name();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(m_dir.filePath(QStringLiteral("host/terminal.db")));
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("SELECT uuid, vorezDbId, sendStatus FROM Transactions"))) {
                *ok = true;
                while (query.next())
                    rows.insert(query.value(0).toString(), { query.value(1).toString(), query.value(2).toString() });
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return rows;
}

bool SoakLane::settle()
{
    if (m_outageLeft > 0) {
        m_outageLeft = 0;
        if (!run({ { "cmd", "online" }, { "service", "card-bo" }, { "value", true } }))
            return fail(QStringLiteral("the back office did not come back"));
    }
    if (!waitServing())
        return fail(QStringLiteral("the lane does not serve at the end"));
    // One more passage, undisturbed, served to its end.
    const int before = m_completed;
    if (!passage(false))
        return false;
    if (m_completed != before + 1)
        return fail(QStringLiteral("the lane did not serve one more passage"));
    // Nothing pending: every row taken by the back office (the later re-transmits wait some seconds).
    bool ok = false;
    const bool settled = waitUntil(
        [this, &ok] {
            const QMap<QString, QStringList> rows = storedTransactions(&ok);
            if (!ok)
                return false;
            for (const QStringList& row : rows) {
                if (row.value(1) == QLatin1String("PENDING"))
                    return false;
            }
            return true;
        },
        120000);
    return settled || fail(QStringLiteral("transactions stay pending in the store"));
}

bool SoakLane::check()
{
    // The simulator's state as published after the host is gone.
    m_host.terminate();
    m_host.waitForFinished(10000);
    bool ok = false;
    const QMap<QString, QStringList> stored = storedTransactions(&ok);
    if (!ok)
        return fail(QStringLiteral("the store cannot be read"));
    if (!run({ { "cmd", "boom" }, { "position", "closed" } }))
        return fail(QStringLiteral("no answer from the simulator"));
    // The state the simulator publishes after its last change.
    waitUntil(
        [this, &stored] {
            return texts(simState(QStringLiteral("card-bo")).value(QStringLiteral("transactions"))).size()
                >= stored.size();
        },
        5000);

    const QJsonObject office = simState(QStringLiteral("card-bo"));
    const QStringList received = texts(office.value(QStringLiteral("transactions")));
    const QStringList differing = texts(office.value(QStringLiteral("differing")));
    if (!differing.isEmpty())
        return fail(QStringLiteral("the back office got differing transactions under one uid: ") + differing.join(' '));
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        if (it.value().value(0) != it.key())
            return fail(QStringLiteral("transaction %1 names record %2").arg(it.key(), it.value().value(0)));
        if (it.value().value(1) != QLatin1String("OK"))
            return fail(QStringLiteral("transaction %1 ends %2").arg(it.key(), it.value().value(1)));
        if (!received.contains(it.key()))
            return fail(QStringLiteral("transaction %1 never reached the back office").arg(it.key()));
    }
    for (const QString& uid : received) {
        if (!stored.contains(uid))
            return fail(QStringLiteral("the back office got %1, which the store does not hold").arg(uid));
    }

    // Each passage the cameras saw begin ended in a transaction, or the rules let it go without.
    const QStringList triggers = texts(simState(QStringLiteral("cameras"))
                                           .value(QStringLiteral("alpr1"))
                                           .toObject()
                                           .value(QStringLiteral("triggerIds")));
    if (triggers.isEmpty())
        return fail(QStringLiteral("the cameras saw no passage"));
    const QStringList leavingStates { QStringLiteral("Idle"), QStringLiteral("DataCollect"),
        QStringLiteral("WaitUser") };
    for (const QString& trigger : QSet<QString>(triggers.cbegin(), triggers.cend())) {
        if (stored.contains(trigger) || m_cut.contains(trigger))
            continue;
        if (leavingStates.contains(m_leftIn.value(trigger)))
            continue;
        return fail(QStringLiteral("passage %1 began and ended without a transaction (the truck left in %2)")
                        .arg(trigger, m_leftIn.value(trigger, QStringLiteral("no state: it was not left"))));
    }

    const QJsonObject cards = simState(QStringLiteral("cards"));
    const QStringList violations = texts(cards.value(QStringLiteral("invariantViolations")));
    if (!violations.isEmpty())
        return fail(QStringLiteral("cards astray: ") + violations.join(QStringLiteral("; ")));
    // The entry lane keeps its next card prepared at the reader; nothing else stays in the card path.
    const QString reader = cards.value(QStringLiteral("reader")).toString();
    const QString mouth = cards.value(QStringLiteral("mouth")).toString();
    if (!mouth.isEmpty() || (!m_entry && !reader.isEmpty()))
        return fail(QStringLiteral("a card is left in the card path: reader %1, mouth %2").arg(reader, mouth));
    return true;
}

void SoakLane::dump() const
{
    std::fprintf(stderr, "  %s lane: last host lines:\n", qPrintable(name()));
    for (const QString& line : m_hostLines)
        std::fprintf(stderr, "  | %s\n", qPrintable(line));
    QFile log(m_dir.filePath(QStringLiteral("host.log")));
    if (log.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = log.readAll().split('\n');
        std::fprintf(stderr, "  %s lane: last host log lines:\n", qPrintable(name()));
        for (int i = std::max(0, int(lines.size()) - 80); i < lines.size(); ++i)
            std::fprintf(stderr, "  > %s\n", lines.at(i).constData());
    }
}

} // namespace

class TestLaneSoak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void soak_data();
    void soak();

private:
    TestCertificates m_certificates;
};

void TestLaneSoak::initTestCase()
{
    QVERIFY2(m_certificates.create(), qPrintable(m_certificates.error()));
    // The broker client's lines about every message would bury the soak's own.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
}

void TestLaneSoak::soak_data()
{
    QTest::addColumn<bool>("entry");
    QTest::newRow("entry") << true;
    QTest::newRow("exit") << false;
}

void TestLaneSoak::soak()
{
    QFETCH(bool, entry);
    const quint32 seed = envNumber("LANE_SOAK_SEED", DefaultSeed) + (entry ? 0 : 1);
    const int passages = int(envNumber("LANE_SOAK_PASSAGES", DefaultPassages));
    QRandomGenerator random(seed);
    std::fprintf(stderr, "lane soak: seed %u, %d passages (LANE_SOAK_SEED, LANE_SOAK_PASSAGES)\n", seed, passages);

    SoakLane lane(entry, m_certificates, random);
    bool ok = lane.start(passages);
    for (int i = 0; ok && i < passages; ++i)
        ok = lane.passage(true);
    ok = ok && lane.settle() && lane.check();
    std::fprintf(stderr, "  %s lane: %d passages served to the end, %d kills, %d broker restarts, %d outages\n",
        qPrintable(lane.name()), lane.completed(), lane.kills(), lane.brokerRestarts(), lane.outages());
    if (!ok) {
        lane.dump();
        QFAIL(qPrintable(QStringLiteral("seed %1 (LANE_SOAK_SEED=%2): %3")
                             .arg(seed)
                             .arg(envNumber("LANE_SOAK_SEED", DefaultSeed))
                             .arg(lane.failure())));
    }
}

QTEST_GUILESS_MAIN(TestLaneSoak)
#include "tst_lanesoak.moc"

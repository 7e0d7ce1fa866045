#include "cards/PRAXv1Card.h"
#include "cards/StorageBox.h"
#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "support/IssuerRig.h"
#include "support/MqttBroker.h"
#include "support/WaitUntil.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using manager::CardIssuer;
using Result = CardIssuer::Result;

namespace {

// The seed of the CI run; CARD_SOAK_SEED replays any other, CARD_SOAK_OPS changes the number of operations.
constexpr quint32 DefaultSeed = 20240611;
constexpr int DefaultOps = 200;

// Limits of this run: the rig's short ones, so that the failure modes that wait for them stay cheap, with seconds
// shorter still.
constexpr int D = IssuerRig::DispenserMs; // a dispenser request
constexpr int R = IssuerRig::ReaderMs; // a reader request
constexpr int F = IssuerRig::CardFoundMs; // the reader finding a card
constexpr int S = IssuerRig::SensorMs; // a sensor confirming a movement
constexpr int SecondMs = 15;
// A late answer comes this long after the request, when the client has given up.
constexpr int LateMs = IssuerRig::LateMs;

const QStringList ReaderMethods { "/enable", "/disable", "/card/create", "/card/write", "/card/read" };

QString compact(const QJsonValue& value)
{
    return QString::fromUtf8(value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// What a person at the desk would type to make the next request of the method go wrong in that way.
QJsonObject requestFault(const QString& method, const QString& mode)
{
    const QString service = ReaderMethods.contains(method) ? QStringLiteral("rfid") : QStringLiteral("dispenser");
    if (mode == QLatin1String("fail")) {
        if (service == QLatin1String("rfid"))
            return { { "cmd", "failNext" }, { "service", service }, { "method", method }, { "text", "Reader busy" } };
        return { { "cmd", "failNext" }, { "service", service }, { "method", method }, { "code", 5 },
            { "text", "Motor fault" } };
    }
    if (mode == QLatin1String("noReply"))
        return { { "cmd", "noReplyNext" }, { "service", service }, { "method", method } };
    if (mode == QLatin1String("malformed"))
        return { { "cmd", "malformedReplyNext" }, { "service", service }, { "method", method } };
    if (mode == QLatin1String("late"))
        return { { "cmd", "delayReplyNext" }, { "service", service }, { "method", method }, { "ms", LateMs } };
    return { { "cmd", "jamNext" }, { "method", method } };
}

quint32 envNumber(const char* name, quint32 fallback)
{
    bool ok = false;
    const quint32 value = qEnvironmentVariable(name).toUInt(&ok);
    return ok ? value : fallback;
}

// Keeps the last lines of the log for the report of a failure, and counts deferred results settled twice.
struct LogSink
{
    static void install()
    {
        recent.clear();
        doubleSettles = 0;
        previous = qInstallMessageHandler(&LogSink::handler);
    }
    static void uninstall() { qInstallMessageHandler(previous); }
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (text.contains(QLatin1String("already processed deferred object")))
            ++doubleSettles;
        recent.append(text);
        if (recent.size() > 400)
            recent.removeFirst();
        if (type == QtFatalMsg && previous)
            previous(type, context, text);
    }
    static void dump()
    {
        for (const QString& line : qAsConst(recent))
            std::fprintf(stderr, "  | %s\n", qPrintable(line));
    }

    static inline QStringList recent;
    static inline int doubleSettles = 0;
    static inline QtMessageHandler previous = nullptr;
};

} // namespace

// Hundreds of random card operations against the simulated lane, with random device faults and random driver
// behaviour, checking after each one the promises that keep a lane running: every operation settles exactly once
// within its bound, every card is in exactly one place, the storage box count equals the cards dropped, the failure
// count never exceeds four, no card is handed to a driver twice without coming back in between, a refused
// preparation or issue moves nothing, and every inserted card is announced.
class TestCardIssuerSoak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void soak();

private:
    enum Op {
        Prepare,
        Issue,
        Present,
        EnableAccept,
        DisableAccept,
        AcceptCard,
        ReadCard,
        ReturnCard,
        CollectCard,
        Dispose,
        Eject,
        Retract,
        TestDispense,
        TestAcceptEject,
        TestAcceptDispose,
        WaitInserted,
        WaitCardInRfid,
        WaitRemoved,
        DriverInserts,
        DriverTakes,
        OpCount
    };

    static const char* opName(Op op);
    Op pickOp();
    // The requests an operation may send, to aim most faults at them.
    static QStringList methodsOf(Op op);
    // The control commands that make this operation's faults and the driver's behaviour.
    void injectFaults(Op op, QJsonArray& applied);
    void setDriver(QJsonArray& applied);
    void restoreDevices();
    // Waits until the late answers of this operation are out, counting the requests of each method from before it.
    bool lateAnswersOut(const QMap<QString, int>& requestsBefore);
    // A card from the driver's hand, chosen now; empty when the hand is empty.
    QString handCard();
    // The card goes from the driver's hand into the mouth; true when the dispenser took it.
    bool driverInserts(const QString& uid);
    // The driver inserts the card after a while, unless the operation is over by then.
    void scheduleInsert(int ms, const QString& uid);
    // Waits until the lane is still: the clients show what the devices report, and every event has been passed on.
    bool quiet(int timeoutMs);
    QString violation(Op op, const IssuerOutcome& outcome, qint64 elapsed, qint64 bound, const QString& presented,
        SimLane::Place presentedPlace);

    MqttBroker m_broker;
    std::unique_ptr<IssuerRig> m_rig;
    QTemporaryDir m_dir;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<StorageBox> m_box;
    QRandomGenerator m_random;

    // The driver's behaviour of the current operation beyond the simulator's own policies.
    bool m_takeAsRetractComes = false;
    bool m_takeUnreported = false;
    // The methods answered late in this operation.
    QStringList m_lateMethods;

    int m_dispenserInserted = 0;
    int m_issuerInserted = 0;
    int m_maxFailCount = 0;
    // An insertion planned during the running operation.
    QTimer m_insertTimer;
    QString m_insertUid;
    // Cards handed to a driver since they last came back into the lane.
    QSet<QString> m_handedOut;
};

const char* TestCardIssuerSoak::opName(Op op)
{
    static const char* const names[]
        = { "prepareCard", "issueCard", "presentCard", "enableAccept", "disableAccept", "acceptCard", "readCard",
              "returnCard", "collectCard", "dispose", "eject", "retract", "testDispense", "testAcceptEject",
              "testAcceptDispose", "waitInserted", "waitCardInRfid", "waitRemoved", "driver inserts", "driver takes" };
    return names[op];
}

void TestCardIssuerSoak::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("lane-test"));
    QCoreApplication::setApplicationName(QStringLiteral("tst_cardissuer_soak"));
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestCardIssuerSoak::cleanup()
{
    LogSink::uninstall();
    m_rig.reset();
    m_box.reset();
    m_config.reset();
}

TestCardIssuerSoak::Op TestCardIssuerSoak::pickOp()
{
    struct Choice
    {
        Op op;
        int weight;
    };
    QVector<Choice> choices;
    if (m_random.bounded(2) == 0) {
        // Anything, at any time.
        static const int weights[OpCount] = { 4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 2, 1, 1, 3, 2 };
        for (int op = 0; op < OpCount; ++op)
            choices.append({ static_cast<Op>(op), weights[op] });
    } else {
        // What a lane would do next with the card path as it is.
        SimLane& lane = m_rig->lane();
        const bool inMouth = !lane.cardAt(SimLane::Mouth).isEmpty();
        const bool onReader = !lane.cardAt(SimLane::Reader).isEmpty();
        const bool known = !m_rig->issuer().currCard().dynamicCast<Card>().isNull();
        if (inMouth)
            choices = { { DriverTakes, 4 }, { Retract, 3 }, { TestAcceptDispose, 1 }, { TestAcceptEject, 1 },
                { Prepare, 1 } };
        else if (onReader && known)
            choices = { { Present, 5 }, { CollectCard, 2 }, { ReturnCard, 2 }, { TestAcceptEject, 1 } };
        else if (onReader)
            choices = { { Issue, 5 }, { Present, 2 }, { ReadCard, 1 }, { TestDispense, 1 }, { Dispose, 1 } };
        else if (m_rig->simDispenser().isAcceptEnabled())
            choices = { { Prepare, 3 }, { Issue, 1 }, { DriverInserts, 3 }, { WaitInserted, 2 }, { AcceptCard, 1 },
                { DisableAccept, 1 }, { TestDispense, 1 } };
        else
            choices = { { Prepare, 4 }, { Issue, 2 }, { EnableAccept, 3 }, { DriverInserts, 1 }, { AcceptCard, 1 },
                { TestDispense, 1 } };
    }
    int total = 0;
    for (const Choice& choice : qAsConst(choices))
        total += choice.weight;
    int pick = m_random.bounded(total);
    for (const Choice& choice : qAsConst(choices)) {
        if (pick < choice.weight)
            return choice.op;
        pick -= choice.weight;
    }
    return Prepare;
}

QStringList TestCardIssuerSoak::methodsOf(Op op)
{
    switch (op) {
    case Prepare:
        return { "issue", "accept", "enable", "disable", "dispose" };
    case Issue:
        return { "issue", "enable", "disable", "card/create", "card/write", "dispose" };
    case Present:
    case WaitRemoved:
        return { "eject", "accept" };
    case EnableAccept:
    case AcceptCard:
        return { "accept/enable" };
    case DisableAccept:
        return { "accept/disable" };
    case ReadCard:
    case WaitInserted:
    case DriverInserts:
        return { "enable", "card/read" };
    case ReturnCard:
        return { "card/write", "disable" };
    case CollectCard:
        return { "dispose", "disable" };
    case Dispose:
        return { "dispose" };
    case Eject:
        return { "eject" };
    case Retract:
        return { "accept" };
    case TestDispense:
        return { "issue", "enable", "disable", "eject", "accept", "dispose" };
    case TestAcceptEject:
        return { "accept", "eject", "accept/disable" };
    case TestAcceptDispose:
        return { "accept", "dispose", "accept/enable", "accept/disable" };
    default:
        return {};
    }
}

void TestCardIssuerSoak::injectFaults(Op op, QJsonArray& applied)
{
    SimLane& lane = m_rig->lane();
    static const QStringList dispenserMethods { "issue", "accept", "eject", "dispose", "accept/enable",
        "accept/disable" };
    static const QStringList readerMethods { "enable", "disable", "card/create", "card/write", "card/read" };
    static const QStringList movements { "issue", "accept", "eject", "dispose" };
    // A late answer holds the lane still until it is out, so it comes less often.
    static const QStringList modes { "fail", "fail", "noReply", "noReply", "malformed", "late" };

    // A failing request, for this operation only; mostly one that the operation sends.
    if (m_random.bounded(100) < 35) {
        QStringList methods = methodsOf(op);
        if (methods.isEmpty() || m_random.bounded(4) == 0)
            methods = m_random.bounded(2) ? dispenserMethods : readerMethods;
        const QString method = methods.at(m_random.bounded(methods.size()));
        QString mode = modes.at(m_random.bounded(modes.size()));
        if (movements.contains(method) && m_random.bounded(4) == 0)
            mode = QStringLiteral("jam");
        if (mode == QLatin1String("late"))
            m_lateMethods.append(QLatin1Char('/') + method);
        applied.append(requestFault(QLatin1Char('/') + method, mode));
    }
    // Sensors that report before the answer, or not at all.
    const QStringList moving = methodsOf(op);
    if ((moving.contains(QLatin1String("eject")) || moving.contains(QLatin1String("accept")))
        && m_random.bounded(100) < 40) {
        const QString method = m_random.bounded(2) ? QStringLiteral("/eject") : QStringLiteral("/accept");
        applied.append(QJsonObject {
            { "cmd", "statusOrder" }, { "method", method }, { "order", m_random.bounded(2) ? "none" : "before" } });
    }
    // A device out of order for this operation.
    if (m_random.bounded(100) < 10) {
        static const QList<QJsonObject> conditions {
            { { "cmd", "readerState" }, { "state", "Updating" }, { "error", "Updating firmware" } },
            { { "cmd", "readerState" }, { "state", "Error" }, { "error", "Antenna fault" } },
            { { "cmd", "online" }, { "service", "rfid" }, { "value", false } },
            { { "cmd", "online" }, { "service", "dispenser" }, { "value", false } },
            { { "cmd", "active" }, { "value", false } },
            { { "cmd", "door" }, { "value", true } },
            { { "cmd", "jam" }, { "value", true } },
            { { "cmd", "boxFull" }, { "value", true } },
        };
        applied.append(conditions.at(m_random.bounded(conditions.size())));
    }
    if (m_random.bounded(2))
        applied.append(QJsonObject { { "cmd", "disposedOrder" }, { "order", "after" } });

    // A bad card, for good.
    if (m_random.bounded(100) < 8) {
        QStringList candidates { lane.cardAt(SimLane::Cartridge), lane.cardAt(SimLane::Reader) };
        const QStringList hand = lane.cardsIn(SimLane::Hand);
        if (!hand.isEmpty())
            candidates.append(hand.at(m_random.bounded(hand.size())));
        candidates.removeAll(QString());
        static const QStringList faults { "undetectable", "unreadable", "writeFails", "writeCorrupts" };
        if (!candidates.isEmpty()) {
            const QString uid = candidates.at(m_random.bounded(candidates.size()));
            const QString fault = faults.at(m_random.bounded(faults.size()));
            applied.append(QJsonObject { { "cmd", "cardFaults" }, { "uid", uid }, { "faults", QJsonArray { fault } } });
        }
    }
}

void TestCardIssuerSoak::setDriver(QJsonArray& applied)
{
    const int roll = m_random.bounded(100);
    QJsonObject driver { { "cmd", "driver" }, { "policy", "never" } };
    if (roll < 30) {
    } else if (roll < 50) {
        driver.insert("policy", "instantly");
    } else if (roll < 80) {
        driver.insert("policy", "after");
        driver.insert("ms", m_random.bounded(8 * SecondMs));
    } else if (roll < 90) {
        m_takeAsRetractComes = true;
    } else {
        m_takeUnreported = true;
    }
    applied.append(driver);
}

void TestCardIssuerSoak::restoreDevices()
{
    SimDispenser& dispenser = m_rig->simDispenser();
    SimRfidReader& reader = m_rig->reader();
    m_takeAsRetractComes = false;
    m_takeUnreported = false;
    QJsonArray restore {
        QJsonObject { { "cmd", "clearFaults" } },
        QJsonObject { { "cmd", "driver" }, { "policy", "never" } },
        QJsonObject { { "cmd", "statusOrder" }, { "method", "/accept" }, { "order", "after" } },
        QJsonObject { { "cmd", "statusOrder" }, { "method", "/eject" }, { "order", "after" } },
        QJsonObject { { "cmd", "disposedOrder" }, { "order", "before" } },
    };
    if (!reader.isOnline())
        restore.append(QJsonObject { { "cmd", "online" }, { "service", "rfid" }, { "value", true } });
    if (reader.state() == SimRfidReader::Updating || reader.state() == SimRfidReader::Error)
        restore.append(QJsonObject { { "cmd", "readerState" }, { "state", "Idle" } });
    if (!dispenser.isOnline())
        restore.append(QJsonObject { { "cmd", "online" }, { "service", "dispenser" }, { "value", true } });
    if (dispenser.isDoorOpen())
        restore.append(QJsonObject { { "cmd", "door" }, { "value", false } });
    if (!dispenser.isActive())
        restore.append(QJsonObject { { "cmd", "active" }, { "value", true } });
    if (dispenser.isJammed())
        restore.append(QJsonObject { { "cmd", "jam" }, { "value", false } });
    if (dispenser.isBoxFull())
        restore.append(QJsonObject { { "cmd", "boxFull" }, { "value", false } });
    if (m_rig->cartridgeCount() < 3)
        restore.append(QJsonObject { { "cmd", "cartridge" }, { "count", 20 } });
    // A movement whose status was held back shows now.
    restore.append(QJsonObject { { "cmd", "cartridgeText" }, { "text", "" } });
    QVERIFY2(m_rig->run(compact(restore)), qPrintable(compact(restore)));
}

bool TestCardIssuerSoak::lateAnswersOut(const QMap<QString, int>& requestsBefore)
{
    // The request a late fault answered is the first of its method in this operation; its answer goes out LateMs
    // after it came, unless the service went offline in between.
    for (const QString& method : qAsConst(m_lateMethods)) {
        SimService& service = ReaderMethods.contains(method) ? static_cast<SimService&>(m_rig->reader())
                                                             : static_cast<SimService&>(m_rig->simDispenser());
        const QList<SimService::Request> requests = service.requests(method);
        const int first = requestsBefore.value(method);
        if (requests.size() <= first)
            continue;
        const SimService::Request request = requests.at(first);
        const QString response = service.base() + method + QStringLiteral("/response/") + request.id;
        const bool out = waitUntil([&] {
            const auto publications = service.publications();
            for (const SimService::Publication& publication : publications) {
                if (publication.topic == response)
                    return true;
            }
            return QDateTime::currentMSecsSinceEpoch() > request.atMs + LateMs + 500;
        });
        if (!out)
            return false;
    }
    return true;
}

QString TestCardIssuerSoak::handCard()
{
    const QStringList hand = m_rig->lane().cardsIn(SimLane::Hand);
    return hand.isEmpty() ? QString() : hand.at(m_random.bounded(hand.size()));
}

bool TestCardIssuerSoak::driverInserts(const QString& uid)
{
    if (uid.isEmpty() || !m_rig->simDispenser().insertCard(uid).isEmpty())
        return false;
    // Back in the lane: it may be handed out again.
    m_handedOut.remove(uid);
    return true;
}

void TestCardIssuerSoak::scheduleInsert(int ms, const QString& uid)
{
    m_insertUid = uid;
    m_insertTimer.start(ms);
}

bool TestCardIssuerSoak::quiet(int timeoutMs)
{
    const auto still = [this] {
        // Every card drawn in has reached the client, and the issuer has read and announced it.
        SimDispenser& dispenser = m_rig->simDispenser();
        return !dispenser.isBusy() && m_rig->synced() && m_box->count() == m_rig->boxCount()
            && m_dispenserInserted == dispenser.published(QStringLiteral("/card/inserted")).size()
            && m_issuerInserted == m_dispenserInserted;
    };
    // Still, and still once everything the devices said so far has arrived.
    return waitUntil(still, timeoutMs) && m_rig->fence(timeoutMs) && waitUntil(still, timeoutMs);
}

QString TestCardIssuerSoak::violation(Op op, const IssuerOutcome& outcome, qint64 elapsed, qint64 bound,
    const QString& presented, SimLane::Place presentedPlace)
{
    if (op != DriverInserts && op != DriverTakes) {
        if (!outcome.settled())
            return QStringLiteral("did not settle within %1 ms").arg(bound);
        if (outcome.settles() != 1)
            return QStringLiteral("settled %1 times").arg(outcome.settles());
        if (elapsed > bound)
            return QStringLiteral("settled after %1 ms, beyond its bound of %2 ms").arg(elapsed).arg(bound);
    }
    if (LogSink::doubleSettles > 0)
        return QStringLiteral("a deferred result was settled a second time");
    const QStringList broken = m_rig->lane().invariantViolations();
    if (!broken.isEmpty())
        return QStringLiteral("cards out of place: ") + broken.join(QStringLiteral("; "));
    if (m_box->count() != m_rig->boxCount())
        return QStringLiteral("storage box counts %1, the box holds %2").arg(m_box->count()).arg(m_rig->boxCount());
    if (m_maxFailCount > CardIssuer::MaxFailures)
        return QStringLiteral("failure count reached %1").arg(m_maxFailCount);
    if (m_issuerInserted != m_dispenserInserted)
        return QStringLiteral("%1 cards inserted, %2 announced").arg(m_dispenserInserted).arg(m_issuerInserted);
    if (op == Present && outcome.resolved()) {
        if (presented.isEmpty())
            return QStringLiteral("presented without a card on the reader");
        if (presentedPlace != SimLane::Hand)
            return QStringLiteral("card %1 counted as taken while in the %2")
                .arg(presented, SimLane::placeName(presentedPlace));
        if (m_handedOut.contains(presented))
            return QStringLiteral("card %1 handed out twice").arg(presented);
        m_handedOut.insert(presented);
    }
    return {};
}

void TestCardIssuerSoak::soak()
{
    const quint32 seed = envNumber("CARD_SOAK_SEED", DefaultSeed);
    const int ops = static_cast<int>(envNumber("CARD_SOAK_OPS", DefaultOps));
    m_random.seed(seed);
    std::fprintf(stderr, "card issuer soak: seed %u, %d operations (CARD_SOAK_SEED, CARD_SOAK_OPS)\n", seed, ops);

    m_rig = std::make_unique<IssuerRig>(m_broker, 30);
    m_rig->set(QStringLiteral("hand"), QStringLiteral("5"));
    QVERIFY(m_rig->start());
    m_rig->issuer().setTiming({ F, S, SecondMs });
    QVERIFY(m_dir.isValid());
    m_config = std::make_unique<Config>(m_dir.filePath(QStringLiteral("gui.conf")), ConfigDefaults::table());
    m_box = std::make_unique<StorageBox>(*m_config);
    m_box->resetCount();
    // As the terminal counts the box.
    connect(&m_rig->issuer(), &CardIssuer::cardDisposed, m_box.get(), [this] { m_box->incrCount(); });
    connect(&m_rig->dispenser(), &manager::Dispenser::cardInserted, this, [this] { ++m_dispenserInserted; });
    connect(&m_rig->issuer(), &CardIssuer::cardInserted, this, [this] { ++m_issuerInserted; });
    connect(&m_rig->issuer(), &CardIssuer::stateChanged, this,
        [this] { m_maxFailCount = qMax(m_maxFailCount, m_rig->issuer().failCount()); });
    SimDispenser& dispenser = m_rig->simDispenser();
    m_insertTimer.setSingleShot(true);
    connect(&m_insertTimer, &QTimer::timeout, this, [this] { driverInserts(m_insertUid); });
    connect(&dispenser, &SimService::requestReceived, this, [this, &dispenser](const QString& method) {
        if (m_takeAsRetractComes && method == QLatin1String("/accept"))
            dispenser.takeCard();
    });
    SimLane* lane = &m_rig->lane();
    connect(lane, &SimLane::cardMoved, this, [this, lane](const QString& uid, SimLane::Place, SimLane::Place to) {
        if (m_takeUnreported && to == SimLane::Mouth) {
            QTimer::singleShot(2 * SecondMs + 100, lane, [lane, uid] {
                if (lane->placeOf(uid) == SimLane::Mouth)
                    lane->move(uid, SimLane::Hand);
            });
        }
    });
    QVERIFY(quiet(5000));
    LogSink::install();

    QElapsedTimer run;
    run.start();
    struct Tally
    {
        int resolved = 0;
        int rejected = 0;
        qint64 ms = 0;
        QMap<QString, int> errors;
    };
    QMap<QString, Tally> tally;
    qint64 restingMs = 0;
    for (int i = 0; i < ops; ++i) {
        QJsonArray applied;
        m_lateMethods.clear();
        const Op op = pickOp();
        injectFaults(op, applied);
        setDriver(applied);
        QMap<QString, int> requestsBefore;
        for (const QString& method : qAsConst(m_lateMethods)) {
            const SimService& service = ReaderMethods.contains(method) ? static_cast<const SimService&>(m_rig->reader())
                                                                       : static_cast<const SimService&>(dispenser);
            requestsBefore.insert(method, service.requests(method).size());
        }
        QVERIFY2(m_rig->run(compact(applied)), qPrintable(compact(applied)));
        // The devices' condition reaches the issuer's clients before the operation that meets it starts.
        if (!quiet(5000)) {
            LogSink::dump();
            QFAIL(qPrintable(QStringLiteral("seed %1, operation %2 with [%3]: the clients did not show the devices")
                                 .arg(seed)
                                 .arg(i)
                                 .arg(compact(applied))));
        }

        // Waits for an inserted card leave time for the card to be drawn in and read.
        const bool insertWait = op == WaitInserted || op == AcceptCard;
        const int sec = insertWait ? 20 + m_random.bounded(20) : 1 + m_random.bounded(5);
        const int W = sec * SecondMs;
        const QString presented = m_rig->readerCard();
        const CardIssuer::State stateAtCall = m_rig->issuer().state();
        const int failsAtCall = m_rig->issuer().failCount();
        const int dispenserRequests = dispenser.requests().size();
        const int readerRequests = m_rig->reader().requests().size();

        QDeferred<Result> running;
        qint64 bound = 0;
        switch (op) {
        case Prepare:
            running = m_rig->issuer().prepareCard();
            bound = 3 * D + 2 * R + F;
            break;
        case Issue:
            running = m_rig->issuer().issueCard(IssuerRig::entryPayload(i));
            bound = 4 * D + 7 * R + 2 * F;
            break;
        case Present:
            running = m_rig->issuer().presentCard(sec);
            bound = 2 * D + 2 * S + W;
            break;
        case EnableAccept:
            running = m_rig->issuer().enableAccept();
            bound = D;
            break;
        case DisableAccept:
            running = m_rig->issuer().disableAccept();
            bound = D;
            break;
        case AcceptCard:
            running = m_rig->issuer().acceptCard(sec);
            bound = D + W;
            if (m_random.bounded(2)) {
                const QString uid = handCard();
                scheduleInsert(m_random.bounded(W / 3), uid);
            }
            break;
        case ReadCard:
            running = m_rig->issuer().readCard();
            bound = 2 * R + F;
            break;
        case ReturnCard: {
            Card::Ptr card = m_rig->issuer().currCard().dynamicCast<Card>();
            if (!card)
                card = IssuerRig::entryPayload(i);
            running = m_rig->issuer().returnCard(card);
            bound = 2 * R;
            break;
        }
        case CollectCard:
            running = m_rig->issuer().collectCard();
            bound = D + R;
            break;
        case Dispose:
            running = m_rig->issuer().dispose(m_random.bounded(2) == 0);
            bound = D;
            break;
        case Eject:
            running = m_rig->issuer().eject();
            bound = D + S;
            break;
        case Retract:
            running = m_rig->issuer().retract();
            bound = D + S;
            break;
        case TestDispense:
            running = m_rig->issuer().testDispense();
            bound = 5 * D + 2 * R + F + 2 * S;
            break;
        case TestAcceptEject:
            running = m_rig->issuer().testAcceptEject();
            bound = 3 * D + 2 * S;
            break;
        case TestAcceptDispose:
            running = m_rig->issuer().testAcceptDispose();
            bound = 4 * D + S + CardIssuer::InsertWaitSec * SecondMs;
            break;
        case WaitInserted:
            running = m_rig->issuer().waitInserted(sec);
            bound = W;
            if (m_random.bounded(2)) {
                const QString uid = handCard();
                scheduleInsert(m_random.bounded(W / 3), uid);
            }
            break;
        case WaitCardInRfid:
            running = m_rig->issuer().waitCardInRfid(sec);
            bound = W;
            break;
        case WaitRemoved:
            running = m_rig->issuer().waitRemoved(sec);
            bound = W + D + S;
            break;
        case DriverInserts:
            driverInserts(handCard());
            break;
        case DriverTakes:
            dispenser.takeCard();
            break;
        case OpCount:
            break;
        }
        // What is promised is settling within the operation's own limits; a busy machine may take far longer to get
        // there, so what is checked is that it settles at all, within a limit beyond any working issuer.
        const qint64 allowed = 2 * bound + WaitUntilDefaultMs;

        // When it settled and, for a presentation, where the card was at that moment; shared with the callbacks,
        // which may run after this round when an operation overruns.
        struct Settling
        {
            QElapsedTimer clock;
            qint64 elapsed = 0;
            SimLane::Place presentedPlace = SimLane::Nowhere;
        };
        auto settling = std::make_shared<Settling>();
        settling->clock.start();
        IssuerOutcome outcome(running);
        if (op != DriverInserts && op != DriverTakes) {
            QPointer<SimLane> watchedLane = lane;
            running.done([settling, watchedLane, presented](const Result&) {
                settling->elapsed = settling->clock.elapsed();
                if (watchedLane)
                    settling->presentedPlace = watchedLane->placeOf(presented);
            });
            running.fail([settling](const Result&) { settling->elapsed = settling->clock.elapsed(); });
            waitUntil([&outcome] { return outcome.settled(); }, static_cast<int>(allowed));
        }

        // A driver who did not get to insert the card keeps it: an insertion during the next operation would mix
        // its reading into that operation's requests.
        m_insertTimer.stop();
        // A late answer still on its way must not land on the next operation's devices.
        QElapsedTimer resting;
        resting.start();
        const bool lateOut = lateAnswersOut(requestsBefore);
        restoreDevices();
        const bool stillness = lateOut && quiet(5000);
        restingMs += resting.elapsed();
        m_maxFailCount = qMax(m_maxFailCount, m_rig->issuer().failCount());

        QString broken = violation(op, outcome, settling->elapsed, allowed, presented, settling->presentedPlace);
        if (broken.isEmpty() && !stillness)
            broken = QStringLiteral("the lane did not come to rest");
        // A refused preparation or issue must not have moved or read anything.
        const bool refusable = op == Prepare || (op == Issue);
        if (broken.isEmpty() && refusable
            && (stateAtCall == CardIssuer::Init || stateAtCall == CardIssuer::Error
                || failsAtCall >= CardIssuer::MaxFailures)) {
            if (outcome.resolved() || dispenser.requests().size() != dispenserRequests
                || m_rig->reader().requests().size() != readerRequests)
                broken = QStringLiteral("went ahead in state %1 with %2 failures")
                             .arg(CardIssuer::stateToStr(stateAtCall))
                             .arg(failsAtCall);
        }
        if (!broken.isEmpty()) {
            LogSink::dump();
            QFAIL(qPrintable(QStringLiteral("seed %1, operation %2 (%3) with [%4]: %5")
                                 .arg(seed)
                                 .arg(i)
                                 .arg(QLatin1String(opName(op)), compact(applied), broken)));
        }
        if (op != DriverInserts && op != DriverTakes) {
            Tally& counts = tally[QLatin1String(opName(op))];
            (outcome.resolved() ? counts.resolved : counts.rejected)++;
            counts.ms += settling->elapsed;
            if (!outcome.resolved())
                ++counts.errors[outcome.result().error];
        }
    }
    LogSink::uninstall();

    std::fprintf(stderr,
        "card issuer soak: %d operations in %lld ms (%lld ms waiting for the lane to rest); box %d, hand %d, "
        "cartridge %d, failures %d\n",
        ops, static_cast<long long>(run.elapsed()), static_cast<long long>(restingMs), m_rig->boxCount(),
        m_rig->lane().count(SimLane::Hand), m_rig->cartridgeCount(), m_rig->issuer().failCount());
    for (auto it = tally.cbegin(); it != tally.cend(); ++it)
        std::fprintf(stderr, "  %-18s resolved %3d rejected %3d in %6lld ms\n", qPrintable(it.key()),
            it.value().resolved, it.value().rejected, static_cast<long long>(it.value().ms));
    for (auto it = tally.cbegin(); it != tally.cend(); ++it) {
        for (auto error = it.value().errors.cbegin(); error != it.value().errors.cend(); ++error)
            std::fprintf(stderr, "  %-18s %3d x %s\n", qPrintable(it.key()), error.value(), qPrintable(error.key()));
    }
}

QTEST_GUILESS_MAIN(TestCardIssuerSoak)
#include "tst_cardissuer_soak.moc"

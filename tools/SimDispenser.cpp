/*
 * Simulates a card dispenser service that moves cards between the places of a shared `SimLane`:
 * driver's hand, mouth, reader, cartridge and box. Terminal requests and the drawing in of an
 * inserted card go through one job queue. pump() runs the jobs in order until one starts a
 * movement; that movement sets `m_busy` and finishes after timing().moveMs, and then pumping
 * resumes. check() decides refusals both before a movement starts and again when it finishes. The
 * order of the status publication, of the disposed and removed events and of the driver taking an
 * ejected card can each be set for tests. `m_ownMove` separates the dispenser's own card moves
 * from outside ones seen through `SimLane::cardMoved`, which publish a status at once.
 */
#include "tools/SimDispenser.h"

#include <QJsonArray>
#include <QTimer>

const QString SimDispenser::EntryModel = QStringLiteral("ELR19093");
const QString SimDispenser::ExitModel = QStringLiteral("ELG0909");

namespace {

const QString Accept = QStringLiteral("/accept");
const QString Issue = QStringLiteral("/issue");
const QString Dispose = QStringLiteral("/dispose");
const QString Eject = QStringLiteral("/eject");
const QString Collect = QStringLiteral("/collect");
const QString AcceptEnable = QStringLiteral("/accept/enable");
const QString AcceptDisable = QStringLiteral("/accept/disable");

// The movement methods are the only ones that can be armed to jam or given a status order. The
// accept enable and disable methods and /collect are not among them.
bool isMovement(const QString& method)
{
    return method == Accept || method == Issue || method == Dispose || method == Eject;
}

} // namespace

SimDispenser::SimDispenser(SimLane& lane, const QString& base, const QString& clientId, QObject* parent)
    : SimService([&lane] { return lane.nextSeq(); }, QStringLiteral("dispenser"), base, clientId, parent)
    , m_lane(lane)
    , m_model(EntryModel)
{
    // Those who wait for the sensor after the answer must not see it change before.
    m_statusOrders.insert(Accept, { StatusOrder::AfterReply, -1 });
    m_statusOrders.insert(Eject, { StatusOrder::AfterReply, -1 });
    connect(&m_lane, &SimLane::cardMoved, this, &SimDispenser::onCardMoved);
}

QStringList SimDispenser::methods() const
{
    return { Accept, Issue, Dispose, Eject, Collect, AcceptEnable, AcceptDisable };
}

QJsonObject SimDispenser::snapshot() const
{
    QJsonObject snapshot = SimService::snapshot();
    snapshot.insert(QStringLiteral("model"), m_model);
    snapshot.insert(QStringLiteral("active"), m_active);
    snapshot.insert(QStringLiteral("jammed"), m_jammed);
    snapshot.insert(QStringLiteral("doorOpen"), m_doorOpen);
    snapshot.insert(QStringLiteral("boxFull"), m_boxFull);
    snapshot.insert(QStringLiteral("acceptEnabled"), m_acceptEnabled);
    snapshot.insert(QStringLiteral("cartridge"), cartridgeText());
    snapshot.insert(QStringLiteral("cartridgePercent"), cartridgePercent());
    snapshot.insert(QStringLiteral("jamNext"), QJsonArray::fromStringList(m_jamNext));
    QJsonObject orders;
    // The name is picked by the StatusOrder value used as an index into `names`. "ms" appears only
    // when a delay other than the default was set.
    for (auto it = m_statusOrders.begin(); it != m_statusOrders.end(); ++it) {
        const char* const names[] = { "before", "after", "none" };
        QJsonObject order { { QStringLiteral("order"), QLatin1String(names[int(it->order)]) } };
        if (it->delayMs >= 0)
            order.insert(QStringLiteral("ms"), it->delayMs);
        orders.insert(it.key(), order);
    }
    snapshot.insert(QStringLiteral("statusOrder"), orders);
    snapshot.insert(QStringLiteral("disposedOrder"),
        m_disposedOrder == EventOrder::BeforeReply      ? QStringLiteral("before")
            : m_disposedOrder == EventOrder::AfterReply ? QStringLiteral("after")
                                                        : QStringLiteral("none"));
    snapshot.insert(QStringLiteral("removedEventFirst"), m_removedEventFirst);
    return snapshot;
}

void SimDispenser::setModel(const QString& model)
{
    if (m_model == model)
        return;
    m_model = model;
    // The model shows in the device info and in the cartridge text: the exit model reports "none".
    publishInfo();
    publishStatus();
    emit changed();
}

void SimDispenser::setCartridgeCapacity(int capacity)
{
    // Clamped to at least 1, so the division in cartridgePercent() never divides by zero.
    m_capacity = qMax(1, capacity);
    publishStatus();
    emit changed();
}

void SimDispenser::setLowPercent(int percent)
{
    m_lowPercent = percent;
    publishStatus();
    emit changed();
}

void SimDispenser::setCartridge(int count)
{
    // With `m_ownMove` set, any cardMoved raised by these changes publishes nothing, and a single
    // status goes out after all of them.
    m_ownMove = true;
    const int current = m_lane.count(SimLane::Cartridge);
    if (count > current) {
        m_lane.addBlankCards(count - current);
    } else {
        const QStringList cards = m_lane.cardsIn(SimLane::Cartridge);
        // Removes from the end of the list. With 5 cards and count 2, indices 4, 3 and 2 go; a
        // negative count removes every card.
        for (int i = cards.size() - 1; i >= qMax(0, count); --i)
            m_lane.removeCard(cards.at(i));
    }
    m_ownMove = false;
    publishStatus();
}

QString SimDispenser::cartridgeText() const
{
    // A text set by hand wins over the computed one; setting an empty text returns to the computed
    // value.
    if (!m_cartridgeText.isEmpty())
        return m_cartridgeText;
    if (m_model == ExitModel)
        return QStringLiteral("none");
    const int count = m_lane.count(SimLane::Cartridge);
    if (count == 0)
        return QStringLiteral("empty");
    // Example: capacity 100, low threshold 20 and 15 cards give 15 percent, below 20, so "low".
    return cartridgePercent() < m_lowPercent ? QStringLiteral("low") : QStringLiteral("ok");
}

void SimDispenser::setCartridgeText(const QString& text)
{
    m_cartridgeText = text;
    publishStatus();
    emit changed();
}

int SimDispenser::cartridgePercent() const
{
    // An integer percent capped at 100. For example, 1 card of 3 gives 33, and 150 cards of 100
    // give 100.
    return qMin(100, m_lane.count(SimLane::Cartridge) * 100 / m_capacity);
}

void SimDispenser::start(const QString& host, quint16 port)
{
    // Acceptance is off after every start until the terminal sends /accept/enable.
    m_acceptEnabled = false;
    SimService::start(host, port);
}

void SimDispenser::setActive(bool active)
{
    m_active = active;
    publishStatus();
    emit changed();
}

void SimDispenser::setJammed(bool jammed)
{
    m_jammed = jammed;
    publishStatus();
    emit changed();
}

void SimDispenser::setDoorOpen(bool open)
{
    m_doorOpen = open;
    publishStatus();
    emit changed();
}

void SimDispenser::setBoxFull(bool full)
{
    m_boxFull = full;
    // Box fullness is not part of deviceStatus(), so no status goes out. It only shows in the
    // snapshot and as refusal 9 of /dispose.
    emit changed();
}

bool SimDispenser::jamNext(const QString& method)
{
    // Each entry jams one later request of that method. Adding the same method twice jams two
    // requests.
    const QString name = normalizeMethod(method);
    if (!isMovement(name))
        return false;
    m_jamNext.append(name);
    emit changed();
    return true;
}

bool SimDispenser::setStatusOrder(const QString& method, StatusOrder order, int delayMs)
{
    const QString name = normalizeMethod(method);
    if (!isMovement(name))
        return false;
    m_statusOrders.insert(name, { order, delayMs });
    emit changed();
    return true;
}

void SimDispenser::setDisposedOrder(EventOrder order)
{
    m_disposedOrder = order;
    emit changed();
}

void SimDispenser::setRemovedEventFirst(bool first)
{
    m_removedEventFirst = first;
    emit changed();
}

void SimDispenser::setDriverPolicy(DriverPolicy policy, int delayMs)
{
    m_driverPolicy = policy;
    m_driverDelayMs = qMax(0, delayMs);
    emit changed();
}

QString SimDispenser::driverPolicyName(DriverPolicy policy)
{
    switch (policy) {
    case DriverPolicy::Never:
        return QStringLiteral("never");
    case DriverPolicy::TakeInstantly:
        return QStringLiteral("instantly");
    case DriverPolicy::TakeAfter:
        return QStringLiteral("after");
    }
    return {};
}

std::optional<SimDispenser::DriverPolicy> SimDispenser::driverPolicyFromName(const QString& name)
{
    for (DriverPolicy policy : { DriverPolicy::Never, DriverPolicy::TakeInstantly, DriverPolicy::TakeAfter }) {
        if (driverPolicyName(policy) == name)
            return policy;
    }
    return std::nullopt;
}

QString SimDispenser::insertCard(const QString& uid)
{
    // The checks run in this order and the first one that fails is returned as the reason; on any
    // refusal the card stays in the hand.
    if (m_lane.placeOf(uid) != SimLane::Hand)
        return QStringLiteral("Card not in the driver's hand");
    if (!isOnline())
        return QStringLiteral("Dispenser offline");
    if (!m_acceptEnabled)
        return QStringLiteral("Card acceptance disabled");
    if (!m_active)
        return QStringLiteral("Device not active");
    if (m_doorOpen)
        return QStringLiteral("Cartridge door open");
    if (m_jammed)
        return QStringLiteral("Card jam");
    if (!m_lane.cardAt(SimLane::Mouth).isEmpty())
        return QStringLiteral("Mouth occupied");
    if (!m_lane.cardAt(SimLane::Reader).isEmpty())
        return QStringLiteral("Card path occupied");

    log(QStringLiteral("Driver inserts card %1").arg(uid));
    moveCard(uid, SimLane::Mouth);
    publishStatus();
    // Drawing in waits in the job queue behind any request or movement already pending.
    enqueue([this, uid] { drawIn(uid); });
    return {};
}

QString SimDispenser::insertCard(const SimCard& card)
{
    // Adding fails for a uid that is already somewhere in the lane. An added card that is then
    // refused stays in the hand.
    if (!m_lane.addCard(card, SimLane::Hand))
        return QStringLiteral("Card %1 is already in the lane").arg(card.uid);
    return insertCard(card.uid);
}

bool SimDispenser::takeCard()
{
    const QString uid = m_lane.cardAt(SimLane::Mouth);
    if (uid.isEmpty())
        return false;
    log(QStringLiteral("Driver takes card %1").arg(uid));
    moveCard(uid, SimLane::Hand);
    // Chooses whether the removed event or the status showing the empty mouth reaches subscribers
    // first.
    if (m_removedEventFirst) {
        publishEvent(QStringLiteral("/card/removed"), {});
        publishStatus();
    } else {
        publishStatus();
        publishEvent(QStringLiteral("/card/removed"), {});
    }
    return true;
}

QJsonObject SimDispenser::info() const
{
    return {
        { QStringLiteral("device"),
            QJsonObject {
                { QStringLiteral("firmware"), QStringLiteral("2.1") },
                { QStringLiteral("manufacturer"), QStringLiteral("Sim") },
                { QStringLiteral("model"), m_model },
            } },
        { QStringLiteral("service"), QJsonObject { { QStringLiteral("version"), QStringLiteral("sim-1.0") } } },
    };
}

QJsonObject SimDispenser::deviceStatus() const
{
    return {
        { QStringLiteral("active"), m_active },
        { QStringLiteral("isJammed"), m_jammed },
        { QStringLiteral("isCartridgeDoorOpen"), m_doorOpen },
        { QStringLiteral("cardInMouth"), !m_lane.cardAt(SimLane::Mouth).isEmpty() },
        { QStringLiteral("cardInRfid"), !m_lane.cardAt(SimLane::Reader).isEmpty() },
        { QStringLiteral("cartridge"), cartridgeText() },
        { QStringLiteral("cartridgePercent"), cartridgePercent() },
    };
}

QJsonObject SimDispenser::failure(int code, const QString& text) const
{
    return { { QStringLiteral("completed"), false },
        { QStringLiteral("error"),
            QJsonObject { { QStringLiteral("code"), code }, { QStringLiteral("description"), text } } } };
}

void SimDispenser::handleRequest(const Request& request)
{
    // Requests share the queue with drawing in, so neither one starts while the other's movement
    // is under way.
    enqueue([this, request] { run(request); });
}

void SimDispenser::enqueue(std::function<void()> job)
{
    m_jobs.append(std::move(job));
    pump();
}

void SimDispenser::pump()
{
    // Runs jobs synchronously until one sets `m_busy`. A request that is answered at once, such as
    // a refusal or an enable, lets the next job run in the same call.
    while (!m_busy && !m_jobs.isEmpty())
        m_jobs.takeFirst()();
}

void SimDispenser::run(const Request& request)
{
    const QString& method = request.method;
    bool faultAnswered = false;
    // A fault that has already answered the request ends the processing here; otherwise the fault
    // goes along with whatever reply follows.
    const std::optional<Fault> fault = takeRequestFault(request, &faultAnswered);
    if (faultAnswered)
        return;
    bool ok = false;
    // The parameters are only checked for validity; none of their values are used.
    parseParams(request.payload, &ok);
    if (!ok) {
        reply(request, failure(5, QStringLiteral("Invalid request")), fault);
        return;
    }

    const QJsonObject done { { QStringLiteral("completed"), true } };
    // /collect is listed among the methods but always refused with code 10, just like any unknown
    // method.
    if (method == Collect || !methods().contains(method)) {
        reply(request, failure(10, QStringLiteral("Not supported")), fault);
        return;
    }
    if (method == AcceptEnable || method == AcceptDisable) {
        // Enable and disable skip check(), so they succeed even while the device is inactive,
        // jammed or open.
        m_acceptEnabled = method == AcceptEnable;
        emit changed();
        reply(request, done, fault);
        return;
    }

    if (const std::optional<Refusal> refusal = check(method)) {
        reply(request, failure(refusal->code, refusal->text), fault);
        return;
    }
    // An armed jam uses up one entry and leaves the device jammed, so later movements are refused
    // with code 3 until setJammed(false).
    if (m_jamNext.removeOne(method)) {
        log(QStringLiteral("Fault: card path jams on %1").arg(method));
        m_jammed = true;
        publishStatus();
        emit changed();
        reply(request, failure(3, QStringLiteral("Card jam")), fault);
        return;
    }

    // Jobs wait while the card travels; the timer clears the flag, finishes the move and resumes
    // the queue.
    m_busy = true;
    QTimer::singleShot(timing().moveMs, this, [this, request, fault] {
        m_busy = false;
        finishMove(request, fault);
        pump();
    });
}

// General faults come first, then conditions for each method. Example: /eject with cards in both
// the reader and the mouth passes the reader test and is refused with 7.
std::optional<SimDispenser::Refusal> SimDispenser::check(const QString& method) const
{
    if (!m_active)
        return Refusal { 1, QStringLiteral("Device not active") };
    if (m_doorOpen)
        return Refusal { 2, QStringLiteral("Cartridge door open") };
    if (m_jammed)
        return Refusal { 3, QStringLiteral("Card jam") };

    const bool inReader = !m_lane.cardAt(SimLane::Reader).isEmpty();
    const bool inMouth = !m_lane.cardAt(SimLane::Mouth).isEmpty();
    if (method == Issue) {
        if (inReader)
            return Refusal { 14, QStringLiteral("Card already in RF position") };
        if (m_lane.count(SimLane::Cartridge) == 0)
            return Refusal { 4, QStringLiteral("Cartridge empty") };
    } else if (method == Accept) {
        if (!inMouth)
            return Refusal { 6, QStringLiteral("No card in mouth") };
        if (inReader)
            return Refusal { 7, QStringLiteral("Card path occupied") };
    } else if (method == Eject) {
        if (!inReader)
            return Refusal { 8, QStringLiteral("No card in RF position") };
        if (inMouth)
            return Refusal { 7, QStringLiteral("Card path occupied") };
    } else if (method == Dispose) {
        // /dispose takes the reader's card, or the mouth's when the reader is empty, and always
        // sends it to the box.
        if (!inReader && !inMouth)
            return Refusal { 8, QStringLiteral("No card in RF position") };
        if (m_boxFull)
            return Refusal { 9, QStringLiteral("Storage box full") };
    }
    return std::nullopt;
}

void SimDispenser::finishMove(const Request& request, const std::optional<Fault>& fault)
{
    const QString& method = request.method;
    // The path may have changed while the card was on its way (the driver pulled it, a technician opened the door).
    if (const std::optional<Refusal> refusal = check(method)) {
        reply(request, failure(refusal->code, refusal->text), fault);
        return;
    }

    QString uid;
    SimLane::Place to = SimLane::Box;
    if (method == Issue) {
        uid = m_lane.cardAt(SimLane::Cartridge);
        to = SimLane::Reader;
    } else if (method == Accept) {
        uid = m_lane.cardAt(SimLane::Mouth);
        to = SimLane::Reader;
    } else if (method == Eject) {
        uid = m_lane.cardAt(SimLane::Reader);
        to = SimLane::Mouth;
    } else {
        uid = m_lane.cardAt(SimLane::Reader);
        if (uid.isEmpty())
            uid = m_lane.cardAt(SimLane::Mouth);
    }
    log(QStringLiteral("Card %1 to the %2").arg(uid, SimLane::placeName(to)));
    moveCard(uid, to);

    const Order order = m_statusOrders.value(method);
    const int statusDelayMs = order.delayMs < 0 ? timing().sensorMs : order.delayMs;
    const bool disposed = method == Dispose;
    const bool ejected = method == Eject;

    // A status order other than before or after publishes nothing for this move, because
    // onCardMoved ignores the dispenser's own movements.
    if (order.order == StatusOrder::BeforeReply)
        publishStatus();
    if (disposed && m_disposedOrder == EventOrder::BeforeReply)
        publishEvent(QStringLiteral("/card/disposed"), {});

    const QJsonObject done { { QStringLiteral("completed"), true } };
    // Everything in this callback goes out after the reply; the before-reply status and disposed
    // event above go out ahead of it.
    reply(request, done, fault, [this, order, statusDelayMs, disposed, ejected, uid] {
        if (disposed && m_disposedOrder == EventOrder::AfterReply)
            publishEvent(QStringLiteral("/card/disposed"), {});
        if (order.order == StatusOrder::AfterReply) {
            // The status showing the card in the mouth comes first and the driver acts only after
            // it, so a taken card never appears before it was seen as presented.
            QTimer::singleShot(statusDelayMs, this, [this, ejected, uid] {
                publishStatus();
                if (ejected)
                    startDriver(uid);
            });
        } else if (ejected) {
            startDriver(uid);
        }
    });
}

void SimDispenser::drawIn(const QString& uid)
{
    // Drawing in blocks the queue like a movement; the conditions are checked again after moveMs,
    // since the driver may have taken the card back.
    m_busy = true;
    QTimer::singleShot(timing().moveMs, this, [this, uid] {
        m_busy = false;
        const bool stillThere = m_lane.cardAt(SimLane::Mouth) == uid;
        const bool pathFree = m_lane.cardAt(SimLane::Reader).isEmpty();
        // A card left in the mouth stays there for the driver to take back.
        if (stillThere && pathFree && m_acceptEnabled && m_active && !m_jammed && !m_doorOpen) {
            log(QStringLiteral("Card %1 drawn in to the reader").arg(uid));
            moveCard(uid, SimLane::Reader);
            publishStatus();
            publishEvent(QStringLiteral("/card/inserted"), {});
        }
        // Resumes the queue whether the card went in or stayed in the mouth.
        pump();
    });
}

void SimDispenser::startDriver(const QString& uid)
{
    // Each ejection gets a new number, which a delayed take compares against to tell whether its
    // card was drawn in and ejected again since.
    ++m_presentations;
    switch (m_driverPolicy) {
    case DriverPolicy::Never:
        break;
    case DriverPolicy::TakeInstantly:
        // The card is taken only if it is still the one in the mouth.
        if (m_lane.cardAt(SimLane::Mouth) == uid)
            takeCard();
        break;
    case DriverPolicy::TakeAfter: {
        const quint64 presentation = m_presentations;
        QTimer::singleShot(m_driverDelayMs, this, [this, uid, presentation] {
            // A card drawn back in the meantime, even one ejected again since, is not the one the driver reaches for.
            if (m_presentations == presentation && m_lane.cardAt(SimLane::Mouth) == uid)
                takeCard();
        });
        break;
    } break;
    }
}

void SimDispenser::moveCard(const QString& uid, SimLane::Place to)
{
    // Raised around the lane move so that onCardMoved leaves the status to the order chosen by the
    // caller.
    m_ownMove = true;
    m_lane.move(uid, to);
    m_ownMove = false;
}

void SimDispenser::onCardMoved()
{
    // Cards placed by hand (a test, the control channel) show in the status at once; the dispenser's own movements
    // report when their order says.
    if (!m_ownMove)
        publishStatus();
}

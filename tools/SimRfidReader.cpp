/*
 * Simulates an RFID reader service on top of SimService. Requests reach handleRequest, which
 * applies a queued fault first, refuses every method while the reader is in Init, Updating or
 * Error, then dispatches by path to enable, disable, create, write or read; each returns a success
 * or failure object that reply sends. Card presence comes from the lane: cardInField takes the
 * card at the Reader place, or a stale uid kept after it left, and hides Undetectable cards. A
 * single-shot find timer, started after an "/enable" answer or when a card arrives, calls detect,
 * which publishes "/card/found" (and "/card/autoread" when asked) once per card. onCardMoved
 * publishes "/card/removed" and goes back to Searching. Every state change goes through setState,
 * which republishes the retained status.
 */
#include "tools/SimRfidReader.h"

#include <QJsonArray>
#include <QJsonValue>

namespace {

// Request paths with their leading "/", compared as they are against the method that SimService
// cuts from the topic.
const QString Enable = QStringLiteral("/enable");
const QString Disable = QStringLiteral("/disable");
const QString Create = QStringLiteral("/card/create");
const QString Read = QStringLiteral("/card/read");
const QString Write = QStringLiteral("/card/write");

// The one payload template the reader can create.
const QString Praxv1 = QStringLiteral("PRAXv1");

// Indexed by the State value, so the order must match the enum from Init (0) to Error (5); both
// stateName and stateFromName rely on it.
const char* const StateNames[] = { "Init", "Idle", "Searching", "CardFound", "Updating", "Error" };

QJsonObject success(const QJsonObject& data)
{
    return { { QStringLiteral("completed"), true }, { QStringLiteral("data"), data } };
}

// Only uid and type, the payload of "/card/found"; "/card/removed" is rebuilt from the saved uid
// and type because the card may be gone by then.
QJsonObject tagDocument(const SimCard& card)
{
    return { { QStringLiteral("uid"), card.uid }, { QStringLiteral("type"), card.type } };
}

} // namespace

// Records take their sequence from the lane, so they interleave with the lane's own numbering; the
// timer is single-shot and each start replaces a pending one.
SimRfidReader::SimRfidReader(SimLane& lane, const QString& base, const QString& clientId, QObject* parent)
    : SimService([&lane] { return lane.nextSeq(); }, QStringLiteral("rfid"), base, clientId, parent)
    , m_lane(lane)
{
    m_findTimer.setSingleShot(true);
    connect(&m_findTimer, &QTimer::timeout, this, &SimRfidReader::detect);
    connect(&m_lane, &SimLane::cardMoved, this, &SimRfidReader::onCardMoved);
}

QStringList SimRfidReader::methods() const
{
    return { Enable, Disable, Create, Read, Write };
}

QJsonObject SimRfidReader::snapshot() const
{
    // The base part carries "online" and any queued faults; the reader adds its own fields.
    QJsonObject snapshot = SimService::snapshot();
    snapshot.insert(QStringLiteral("state"), stateName(m_state));
    snapshot.insert(QStringLiteral("error"), m_error);
    snapshot.insert(QStringLiteral("enabled"), m_enabled);
    snapshot.insert(QStringLiteral("autoread"), m_autoread);
    snapshot.insert(QStringLiteral("foundBeforeReply"), m_foundBeforeReply);
    snapshot.insert(QStringLiteral("staleCard"), m_staleCard);
    return snapshot;
}

QString SimRfidReader::stateName(State state)
{
    // No range check: the state must be a valid enum value.
    return QString::fromLatin1(StateNames[state]);
}

std::optional<SimRfidReader::State> SimRfidReader::stateFromName(const QString& name)
{
    // Case-insensitive, so "idle" gives Idle; an unknown name gives nullopt.
    for (int i = Init; i <= Error; ++i) {
        if (name.compare(QLatin1String(StateNames[i]), Qt::CaseInsensitive) == 0)
            return static_cast<State>(i);
    }
    return std::nullopt;
}

bool SimRfidReader::setReaderState(State state, const QString& error)
{
    // Any other state, Searching for example, returns false and changes nothing.
    if (state != Idle && state != Updating && state != Error)
        return false;
    // The field goes off without a "/card/removed" for a card that was found; the found uid is
    // simply forgotten.
    m_enabled = false;
    m_autoread = false;
    m_findTimer.stop();
    m_foundUid.clear();
    // The error text is kept only for Updating and Error; Idle clears it.
    m_error = state == Idle ? QString() : error;
    m_state = state;
    log(QStringLiteral("State %1 %2").arg(stateName(state), m_error));
    // publishStatus sends only when the status bytes differ, but changed is emitted every time.
    publishStatus();
    emit changed();
    return true;
}

void SimRfidReader::setFoundBeforeReply(bool on)
{
    if (m_foundBeforeReply == on)
        return;
    m_foundBeforeReply = on;
    emit changed();
}

void SimRfidReader::setStaleCard(bool on)
{
    if (m_staleCard == on)
        return;
    m_staleCard = on;
    // Cleared on either switch, so turning the mode off also drops a card the reader was still
    // pretending to see.
    m_staleUid.clear();
    emit changed();
}

QJsonObject SimRfidReader::info() const
{
    // A fixed document, published retained on each connection by publishInfo.
    return {
        { QStringLiteral("device"),
            QJsonObject {
                { QStringLiteral("uid"), QStringLiteral("RDR-0001") },
                { QStringLiteral("firmware"), QStringLiteral("1.4.2") },
                { QStringLiteral("manufacturer"), QStringLiteral("Sim") },
                { QStringLiteral("model"), QStringLiteral("SIM-RF") },
            } },
        { QStringLiteral("service"), QJsonObject { { QStringLiteral("version"), QStringLiteral("sim-1.0") } } },
    };
}

QJsonObject SimRfidReader::deviceStatus() const
{
    // The state goes out as its integer enum value; the error is null rather than an empty string.
    return {
        { QStringLiteral("state"), static_cast<int>(m_state) },
        { QStringLiteral("error"), m_error.isEmpty() ? QJsonValue() : QJsonValue(m_error) },
    };
}

// The code is ignored. Because this override is virtual, ErrorReply faults sent from
// takeRequestFault also reach the terminal as {"completed":false,"error":{"what":text}}, without
// their code.
QJsonObject SimRfidReader::failure(int, const QString& text) const
{
    return { { QStringLiteral("completed"), false },
        { QStringLiteral("error"), QJsonObject { { QStringLiteral("what"), text } } } };
}

void SimRfidReader::onConnected()
{
    // Only the first connection moves Init to Idle; later reconnects keep the current state.
    // onConnectionUp has already sent the Init status by the time this runs.
    if (m_started)
        return;
    m_started = true;
    // A reader service reports Init as it starts and is idle once its device answers.
    if (m_state == Init)
        setState(Idle);
}

void SimRfidReader::setState(State state)
{
    // A repeated state sends no status and emits no changed signal.
    if (m_state == state)
        return;
    m_state = state;
    publishStatus();
    emit changed();
}

void SimRfidReader::handleRequest(const Request& request)
{
    // done is true when the fault dropped the request (NoReply) or already answered it
    // (ErrorReply); other faults are passed to reply, where they change the payload or timing.
    bool done = false;
    const std::optional<Fault> fault = takeRequestFault(request, &done);
    if (done)
        return;

    bool ok = false;
    // An empty payload counts as {}; non-JSON or a non-object payload gets "Invalid request".
    const QJsonObject params = parseParams(request.payload, &ok);
    if (!ok) {
        reply(request, failure(0, QStringLiteral("Invalid request")), fault);
        return;
    }
    // Checked after parsing, so a bad payload gets "Invalid request" even when the reader is not
    // ready; "/disable" is refused too.
    if (m_state == Init || m_state == Updating || m_state == Error) {
        reply(request, failure(0, QStringLiteral("Reader not ready")), fault);
        return;
    }

    if (request.method == Enable) {
        // scheduleFind runs after reply has been called. When foundBeforeReply has already
        // reported the card, m_foundUid is set and scheduleFind does nothing.
        reply(request, enable(params), fault);
        // The card is reported only once the terminal has the answer and waits for it.
        scheduleFind();
    } else if (request.method == Disable) {
        reply(request, disable(), fault);
    } else if (request.method == Create) {
        reply(request, create(params), fault);
    } else if (request.method == Write) {
        reply(request, write(params), fault);
    } else if (request.method == Read) {
        reply(request, read(params), fault);
    } else {
        reply(request, failure(0, QStringLiteral("Unknown method")), fault);
    }
}

QJsonObject SimRfidReader::enable(const QJsonObject& params)
{
    m_enabled = true;
    // A missing "autoread" counts as false.
    m_autoread = params.value(QStringLiteral("autoread")).toBool();
    m_findTimer.stop();
    // Clearing the found uid lets a card that is already in the field be reported again after a
    // re-enable.
    m_foundUid.clear();
    // Searching goes out before the answer: the terminal waits for a card only once it sees the field on.
    setState(Searching);
    // detect publishes "/card/found" here, before reply sends the answer.
    if (m_foundBeforeReply)
        detect();
    emit changed();
    return success({});
}

QJsonObject SimRfidReader::disable()
{
    m_enabled = false;
    m_autoread = false;
    m_findTimer.stop();
    m_foundUid.clear();
    // Idle goes out before the answer.
    setState(Idle);
    emit changed();
    return success({});
}

QJsonObject SimRfidReader::create(const QJsonObject& params)
{
    // The presence check comes before the template check; the template must be exactly "PRAXv1".
    const QString uid = cardInField();
    if (uid.isEmpty())
        return failure(0, QStringLiteral("No card in field"));
    if (params.value(QStringLiteral("template")).toString() != Praxv1)
        return failure(0, QStringLiteral("Unknown template"));

    SimCard card = m_lane.card(uid);
    // A blank card or a PRAXv1 card may be formatted, even again; a card with another template, or
    // one that is Unreadable or WriteFails, fails and stays unchanged.
    const bool foreign = !card.templateName.isEmpty() && card.templateName != Praxv1;
    if (foreign || card.faults & (SimCard::Unreadable | SimCard::WriteFails))
        return failure(0, QStringLiteral("Create failed"));
    // The failed create leaves the card Unreadable, so later reads and writes of it fail too.
    if (card.faults & SimCard::WriteCorrupts) {
        card.faults |= SimCard::Unreadable;
        m_lane.updateCard(card);
        return failure(0, QStringLiteral("Create failed"));
    }
    // card is a copy, so updateCard is needed for the change to reach the lane.
    card.format(Praxv1);
    m_lane.updateCard(card);
    QJsonObject document = card.document();
    // A fresh card is answered with an empty "data" object.
    document.insert(QStringLiteral("data"), QJsonObject());
    return success(document);
}

QJsonObject SimRfidReader::write(const QJsonObject& params)
{
    const QString uid = cardInField();
    if (uid.isEmpty())
        return failure(0, QStringLiteral("No card in field"));
    const QJsonValue data = params.value(QStringLiteral("data"));
    // A missing "data" also fails, because an undefined value is not an object.
    if (!data.isObject())
        return failure(0, QStringLiteral("Invalid request"));

    SimCard card = m_lane.card(uid);
    const QString requestedUid = params.value(QStringLiteral("uid")).toString();
    // An empty UID means whatever card is in the field.
    if (!requestedUid.isEmpty() && requestedUid != uid)
        return failure(0, QStringLiteral("UID mismatch"));
    // A missing template reads as empty, so a blank card (empty templateName) matches only a
    // request without a template.
    if (params.value(QStringLiteral("template")).toString() != card.templateName)
        return failure(0, QStringLiteral("Template mismatch"));
    if (card.faults & (SimCard::Unreadable | SimCard::WriteFails))
        return failure(0, QStringLiteral("Write failed"));

    const QJsonObject payload = data.toObject();
    // WriteCorrupts is checked only after the other checks have passed.
    if (card.faults & SimCard::WriteCorrupts) {
        // Torn write: the first block (the info) made it, the rest did not, and the card no longer reads.
        card.data.insert(QStringLiteral("info"), payload.value(QStringLiteral("info")));
        card.faults |= SimCard::Unreadable;
        m_lane.updateCard(card);
        return failure(0, QStringLiteral("Write failed"));
    }
    card.write(payload);
    m_lane.updateCard(card);

    // The answer echoes the request's "usageLog" (an empty array when none was sent) over whatever
    // card.data holds.
    QJsonObject written = card.data;
    written.insert(QStringLiteral("usageLog"), payload.value(QStringLiteral("usageLog")).toArray());
    QJsonObject document = card.document();
    document.insert(QStringLiteral("data"), written);
    return success(document);
}

QJsonObject SimRfidReader::read(const QJsonObject& params)
{
    const QString uid = cardInField();
    if (uid.isEmpty())
        return failure(0, QStringLiteral("No card in field"));
    const SimCard card = m_lane.card(uid);
    const QString name = params.value(QStringLiteral("template")).toString();
    // "auto" accepts any template.
    if (name != QLatin1String("auto") && name != card.templateName)
        return failure(0, QStringLiteral("Template mismatch"));
    if (card.faults & SimCard::Unreadable)
        return failure(0, QStringLiteral("Read failed"));
    // A negative or missing "usageLogs" becomes 0.
    const int usageLogs = qMax(0, params.value(QStringLiteral("usageLogs")).toInt());
    return success(card.document(usageLogs));
}

QString SimRfidReader::cardInField() const
{
    // The stale uid is used only while no real card sits at the reader.
    QString uid = m_lane.cardAt(SimLane::Reader);
    if (uid.isEmpty())
        uid = m_staleUid;
    // An Undetectable card counts as absent, stale or not.
    if (uid.isEmpty() || m_lane.card(uid).faults & SimCard::Undetectable)
        return {};
    return uid;
}

void SimRfidReader::scheduleFind()
{
    // Starts the timer only while the field is on, no card has been reported yet and one is
    // visible; a new start replaces the pending delay.
    if (m_enabled && m_foundUid.isEmpty() && !cardInField().isEmpty())
        m_findTimer.start(timing().findDelayMs);
}

void SimRfidReader::detect()
{
    // Stopping the timer here means a direct call cancels any pending find.
    m_findTimer.stop();
    const QString uid = cardInField();
    // Comparing with m_foundUid gives one "/card/found" per card until it leaves.
    if (!m_enabled || uid.isEmpty() || uid == m_foundUid)
        return;
    const SimCard card = m_lane.card(uid);
    m_foundUid = uid;
    m_foundType = card.type;
    publishEvent(QStringLiteral("/card/found"), tagDocument(card));
    setState(CardFound);
    // With autoread on, an Unreadable card gets an error object in place of its document.
    if (m_autoread) {
        if (card.faults & SimCard::Unreadable)
            publishEvent(QStringLiteral("/card/autoread"),
                { { QStringLiteral("error"),
                    QJsonObject { { QStringLiteral("what"), QStringLiteral("Read failed") } } } });
        else
            publishEvent(QStringLiteral("/card/autoread"), card.document());
    }
    emit changed();
}

void SimRfidReader::onCardMoved(const QString& uid, SimLane::Place from, SimLane::Place to)
{
    // A card arriving replaces any stale presence.
    if (to == SimLane::Reader)
        m_staleUid.clear();
    // The found uid and the pending timer are kept, so the reader goes on reporting and serving
    // the card that left.
    if (from == SimLane::Reader && m_staleCard) {
        // The reader misses the card leaving: it keeps it as found and in its field.
        m_staleUid = uid;
        return;
    }
    // A card that was never reported leaves without an event.
    if (from == SimLane::Reader && uid == m_foundUid) {
        m_foundUid.clear();
        // The card may have left the lane altogether, so the event is made from what the reader saw.
        publishEvent(QStringLiteral("/card/removed"),
            { { QStringLiteral("uid"), uid }, { QStringLiteral("type"), m_foundType } });
        // The state returns to Searching only while the field is on; otherwise it stays as it was.
        if (m_enabled)
            setState(Searching);
        emit changed();
    }
    // Leaving cancels a pending find; an arrival schedules one, subject to scheduleFind's
    // conditions.
    if (from == SimLane::Reader)
        m_findTimer.stop();
    if (to == SimLane::Reader)
        scheduleFind();
}

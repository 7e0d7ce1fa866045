#include "cards/RFID.h"

#include "common/ComponentLog.h"
#include "common/Utils.h"

#include "cards/PRAXv1Card.h"
#include "common/MqttClient.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QPointer>

#include <algorithm>

namespace manager {

namespace {

    const QString Prefix = QStringLiteral("[RFID] ");

    const QString InfoSuffix = QStringLiteral("/info");
    const QString StatusSuffix = QStringLiteral("/status");
    const QString FoundSuffix = QStringLiteral("/card/found");
    const QString RemovedSuffix = QStringLiteral("/card/removed");
    const QString AutoreadSuffix = QStringLiteral("/card/autoread");

    // Every line of this client starts with its prefix.
    const ComponentLog Log(Prefix);

    constexpr int MaxUidLength = 64;

    // A UID as a reader renders a tag's serial number: 1 to 64 printable ASCII characters. Anything else is a fault
    // or an attack, not a UID: it would flood the log, forge lines in it, and travel on in requests. Non-ASCII is
    // refused as well: no reader writes it, and some of it (line separators, direction overrides) passes the log's
    // escaping unchanged.
    bool plausibleUid(const QJsonValue& value)
    {
        if (!value.isString())
            return false;
        const QString uid = value.toString();
        if (uid.isEmpty() || uid.size() > MaxUidLength)
            return false;
        return std::all_of(uid.cbegin(), uid.cend(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
    }

    // The tag of a "/card/found" document, or null when the document names no card.
    Tag::Ptr foundTag(const QJsonObject& document)
    {
        const QJsonValue type = document.value(QStringLiteral("type"));
        if (!plausibleUid(document.value(QStringLiteral("uid"))) || !(type.isUndefined() || type.isDouble()))
            return {};
        return Tag::fromJson(document);
    }

} // namespace

RFID::RFID(MqttClient& mqtt, const QString& base, QObject* parent)
    : ServiceClient(mqtt, base, parent)
{
    listen(routes(), Log);
    subscribeToTopics();
}

bool RFID::active() const
{
    return m_state == Idle || m_state == Searching || m_state == CardFound;
}

QString RFID::stateToStr(State state)
{
    return Utils::enumKey(state, QStringLiteral("Unknown"));
}

Card::Ptr RFID::cardFactory(const QJsonObject& doc)
{
    if (doc.value(QStringLiteral("template")).toString() == PRAXv1Card::Name)
        return PRAXv1Card::fromJson(doc);
    return {};
}

QDeferred<RFID::Result> RFID::enable(bool autoread)
{
    return executeRpc(
        QStringLiteral("/enable"), QJsonObject { { QStringLiteral("autoread"), autoread } }, m_requestTimeout);
}

QDeferred<RFID::Result> RFID::disable()
{
    return executeRpc(QStringLiteral("/disable"), QJsonObject {}, m_requestTimeout);
}

QDeferred<RFID::Result> RFID::createCard(const QString& name)
{
    return executeRpc(
        QStringLiteral("/card/create"), QJsonObject { { QStringLiteral("template"), name } }, m_requestTimeout);
}

QDeferred<RFID::Result> RFID::readCard(const QString& name, int usageLogs)
{
    const QJsonObject params {
        { QStringLiteral("template"), name },
        { QStringLiteral("usageLogs"), usageLogs },
        { QStringLiteral("topupLogs"), 0 },
    };
    return executeRpc(QStringLiteral("/card/read"), params, m_requestTimeout);
}

QDeferred<RFID::Result> RFID::writeCard(Card::Ptr card)
{
    if (!card) {
        QDeferred<Result> result;
        result.reject(Result { {}, QStringLiteral("No card to write") });
        return result;
    }
    const QJsonObject params {
        { QStringLiteral("uid"), card->uid() },
        { QStringLiteral("type"), static_cast<int>(card->type()) },
        { QStringLiteral("template"), card->name() },
        { QStringLiteral("data"), card->data() },
    };
    return executeRpc(QStringLiteral("/card/write"), params, m_requestTimeout);
}

QDeferred<RFID::Result> RFID::waitCardFound(int msec)
{
    QDeferred<Result> result;
    if (m_state == CardFound && m_activeCard) {
        result.resolve(Result { m_activeCard, {} });
    } else if (m_state == Searching) {
        waitNextCard(result, msec);
    } else if (m_state == CardFound) {
        // The reader reports a card but the client does not know which (its status came before or without the
        // announcement): a wait for a card must not succeed without one, so wait for the reader to name it.
        Log.warning(QStringLiteral("WARN: Card found but none known. Waiting for it"));
        waitNextCard(result, msec);
    } else {
        result.reject(Result { {}, QStringLiteral("RF is disabled") });
    }
    return result;
}

void RFID::waitNextCard(QDeferred<Result> result, int msec)
{
    // The client's own handler sees the same message and makes its own active tag of it.
    mqtt()
        .waitTopic(topic(FoundSuffix), qMax(0, msec))
        .done([result](const QJsonValue& value) {
            const Tag::Ptr tag = foundTag(value.toObject());
            if (tag)
                result.resolve(Result { tag, {} });
            else
                result.reject(Result { {}, QStringLiteral("Invalid response") });
        })
        .fail([result](const QJsonValue& value) {
            result.reject(Result { {}, value.toString() });
        });
}

bool RFID::beepValid()
{
    return publish(QStringLiteral("/beep/valid"), QByteArray());
}

bool RFID::beepInvalid()
{
    return publish(QStringLiteral("/beep/invalid"), QByteArray());
}

void RFID::subscribeToTopics()
{
    mqtt().subscribe(topic(QStringLiteral("/#")), 0);
}

QDeferred<RFID::Result> RFID::executeRpc(const QString& method, const QJsonObject& params, int msec)
{
    QDeferred<Result> result;
    QPointer<RFID> self(this);
    const QString id = nextRpcId();
    const QString responseTopic = topic(method) + QStringLiteral("/response/") + id;
    mqtt()
        .executeRpc(topic(method), id, params, msec)
        .done([self, result, responseTopic](const QJsonValue& value) {
            const QJsonObject reply = value.toObject();
            if (!reply.value(QStringLiteral("completed")).toBool()) {
                const QString what
                    = reply.value(QStringLiteral("error")).toObject().value(QStringLiteral("what")).toString();
                result.reject(Result { {}, what });
                return;
            }
            // Only a reply that carries a card document speaks about the card on the reader. Replies without one
            // ("/enable", "/disable") leave the active card alone: clearing it there made a following wait for the
            // found card succeed without a card.
            const QJsonObject data = reply.value(QStringLiteral("data")).toObject();
            // A card document that does not name its card by a plausible UID is refused whole, as the reader's
            // announcements are: the card on the reader stays as it was and the request fails.
            if (!data.isEmpty() && !plausibleUid(data.value(QStringLiteral("uid")))) {
                Log.warning(QStringLiteral("Ignoring malformed document on ") + responseTopic + QStringLiteral(": ")
                    + Utils::printable(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
                result.reject(Result { {}, QStringLiteral("Invalid card UID") });
                return;
            }
            const Card::Ptr card = data.isEmpty() ? Card::Ptr() : cardFactory(data);
            if (self && !data.isEmpty())
                self->setActiveCard(card);
            result.resolve(Result { card, {} });
        })
        .fail([result](const QJsonValue& value) {
            result.reject(Result { {}, value.toString() });
        });
    return result;
}

ServiceClient::Routes RFID::routes()
{
    const auto onFound = [this](const QJsonObject& document, const QString&) {
        setActiveCard(Tag::fromJson(document));
        emit cardFound(m_activeCard);
    };
    const auto onRemoved = [this](const QJsonObject&, const QString&) {
        const Tag::Ptr removed = m_activeCard;
        emit cardRemoved(removed);
        setActiveCard({});
    };
    return {
        // The payload is parsed as it comes: an empty one does not parse, on "/card/removed" too.
        {},
        &ServiceClient::quotedParseError,
        {
            { InfoSuffix,
                { { "device", Member::Object }, { "service", Member::Object }, { "device/uid", Member::String },
                    { "device/firmware", Member::String }, { "device/manufacturer", Member::String },
                    { "device/model", Member::String }, { "service/version", Member::String } },
                {}, call(this, &RFID::onInfoReceived) },
            { StatusSuffix,
                { { "service", Member::Bool }, { "device", Member::Object }, { "device/state", Member::Int } }, {},
                call(this, &RFID::onStatusReceived) },
            // A card announced without a plausible UID is no card.
            { FoundSuffix, {}, [](const QJsonObject& document) { return !foundTag(document).isNull(); }, onFound },
            // Whatever the document says: the active card is the one removed.
            { RemovedSuffix, {}, {}, onRemoved },
            // Either a failure or a card with a plausible UID.
            { AutoreadSuffix, { { "error", Member::Object } },
                [](const QJsonObject& document) {
                    return document.contains(QStringLiteral("error"))
                        || plausibleUid(document.value(QStringLiteral("uid")));
                },
                [this](const QJsonObject& document, const QString&) { onAutoreadReceived(document); } },
        },
    };
}

void RFID::onInfoReceived(const QJsonObject& document, const QString& /*topic*/)
{
    const QJsonObject device = document.value(QStringLiteral("device")).toObject();
    setUid(device.value(QStringLiteral("uid")).toString());
    setFirmware(device.value(QStringLiteral("firmware")).toString());
    setManufacturer(device.value(QStringLiteral("manufacturer")).toString());
    setModel(device.value(QStringLiteral("model")).toString());
    setSoftware(document.value(QStringLiteral("service")).toObject().value(QStringLiteral("version")).toString());
}

void RFID::onStatusReceived(const QJsonObject& document, const QString& /*topic*/)
{
    if (!document.value(QStringLiteral("service")).toBool()) {
        // The active card stays: the service going away says nothing about the card.
        setState(Error);
        setError(QStringLiteral("Service is offline"));
        return;
    }
    const QJsonObject device = document.value(QStringLiteral("device")).toObject();
    setState(static_cast<State>(device.value(QStringLiteral("state")).toInt()));
    setError(device.value(QStringLiteral("error")).toString());
    if (m_state == Idle && m_activeCard) {
        Log.warning(QStringLiteral("WARN: RF disabled. Clearing active card"));
        setActiveCard({});
    }
}

void RFID::onAutoreadReceived(const QJsonObject& document)
{
    if (document.contains(QStringLiteral("error"))) {
        emit cardAutoreadFailed(
            document.value(QStringLiteral("error")).toObject().value(QStringLiteral("what")).toString());
        return;
    }
    const Card::Ptr card = cardFactory(document);
    setActiveCard(card);
    emit cardAutoread(card);
}

void RFID::setUid(const QString& uid)
{
    if (assign(m_uid, uid))
        emit uidChanged();
}

void RFID::setManufacturer(const QString& manufacturer)
{
    if (assign(m_manufacturer, manufacturer))
        emit manufacturerChanged();
}

void RFID::setModel(const QString& model)
{
    if (assign(m_model, model))
        emit modelChanged();
}

void RFID::setFirmware(const QString& firmware)
{
    if (assign(m_firmware, firmware))
        emit firmwareChanged();
}

void RFID::setSoftware(const QString& software)
{
    if (assign(m_software, software))
        emit softwareChanged();
}

void RFID::setError(const QString& error)
{
    if (assign(m_error, error))
        emit errorChanged();
}

void RFID::setState(State state)
{
    if (!assign(m_state, state))
        return;
    Log.info(QStringLiteral("State changed : ") + stateToStr(state));
    emit stateChanged();
}

void RFID::setActiveCard(Tag::Ptr card)
{
    if (m_activeCard == card)
        return;
    // Both texts in one arg(): a UID from the reader must not be taken for a placeholder.
    Log.info(QStringLiteral("Active tag changed : old=%1 new=%2")
                 .arg(Utils::uidOrNone(m_activeCard), Utils::uidOrNone(card)));
    m_activeCard = card;
    emit activeCardChanged();
}

} // namespace manager

/*
 * Client of the card dispenser service over the shared MQTT connection. On construction it
 * installs its routes and subscribes to the service's five topics. Info and status documents are
 * copied into the properties, and each setter emits its change signal only when assign reports a
 * change. The three card event topics become signals with no arguments. Each card movement command
 * is an RPC whose reply is turned into a Result.
 */
#include "cards/Dispenser.h"

#include "common/ComponentLog.h"
#include "common/Utils.h"

#include "common/MqttClient.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <limits>

namespace manager {

namespace {

    const QString Prefix = QStringLiteral("[Dispenser] ");

    const QString InfoSuffix = QStringLiteral("/info");
    const QString StatusSuffix = QStringLiteral("/status");
    const QString InsertedSuffix = QStringLiteral("/card/inserted");
    const QString RemovedSuffix = QStringLiteral("/card/removed");
    const QString DisposedSuffix = QStringLiteral("/card/disposed");

    const ComponentLog Log(Prefix);

} // namespace

Dispenser::Dispenser(MqttClient& mqtt, const QString& base, QObject* parent)
    : ServiceClient(mqtt, base, parent)
{
    // The routes are handed to listen before any topic is subscribed, so a document that arrives
    // right after a subscription already has a handler.
    listen(routes(), Log);
    subscribeToTopics();
}

QDeferred<Dispenser::Result> Dispenser::accept()
{
    // Every command reads m_requestTimeout when it is called, so setRequestTimeout only affects
    // commands sent after it.
    return executeRpc(QStringLiteral("/accept"), {}, m_requestTimeout);
}

QDeferred<Dispenser::Result> Dispenser::issue()
{
    return executeRpc(QStringLiteral("/issue"), {}, m_requestTimeout);
}

QDeferred<Dispenser::Result> Dispenser::dispose()
{
    return executeRpc(QStringLiteral("/dispose"), {}, m_requestTimeout);
}

QDeferred<Dispenser::Result> Dispenser::eject()
{
    return executeRpc(QStringLiteral("/eject"), {}, m_requestTimeout);
}

QDeferred<Dispenser::Result> Dispenser::collect()
{
    return executeRpc(QStringLiteral("/collect"), {}, m_requestTimeout);
}

QDeferred<Dispenser::Result> Dispenser::enableAccept()
{
    return executeRpc(QStringLiteral("/accept/enable"), {}, m_requestTimeout);
}

QDeferred<Dispenser::Result> Dispenser::disableAccept()
{
    return executeRpc(QStringLiteral("/accept/disable"), {}, m_requestTimeout);
}

QDeferred<Dispenser::Result> Dispenser::waitCollect(int sec)
{
    // A negative wait, like 0, has no limit.
    const int msec = Utils::cappedMsec(sec);
    // This waits for the next document on "/card/removed" rather than calling an RPC, so it has no
    // "completed" check. Any document resolves with code 0, and a failed wait rejects with -1 and
    // the MQTT client's text.
    QDeferred<Result> result;
    mqtt()
        .waitTopic(topic(RemovedSuffix), msec)
        .done([result](const QJsonValue&) { result.resolve(Result {}); })
        .fail([result](const QJsonValue& value) {
            result.reject(Result { -1, value.toString() });
        });
    return result;
}

bool Dispenser::setLEDs(unsigned char leds)
{
    // Only bit 0 is used: 0x03 sends red true, and 0x02 sends red false. The other bits are
    // dropped.
    const QJsonObject request { { QStringLiteral("red"), (leds & 0x01) != 0 } };
    return publish(QStringLiteral("/led/set"), QJsonDocument(request).toJson(QJsonDocument::Indented));
}

void Dispenser::subscribeToTopics()
{
    for (const QString& suffix : { InfoSuffix, StatusSuffix, InsertedSuffix, RemovedSuffix, DisposedSuffix })
        mqtt().subscribe(topic(suffix), 0);
}

QDeferred<Dispenser::Result> Dispenser::executeRpc(const QString& method, const QJsonObject& params, int msec)
{
    // The RPC id comes from nextRpcId() for each call, so each call is tracked as a separate
    // request.
    QDeferred<Result> result;
    mqtt()
        .executeRpc(topic(method), nextRpcId(), params, msec)
        .done([result](const QJsonValue& value) {
            const QJsonObject reply = value.toObject();
            // Only a reply whose "completed" is true counts as success; a missing or false flag is
            // a refusal.
            if (reply.value(QStringLiteral("completed")).toBool()) {
                result.resolve(Result {});
                return;
            }
            // A refusal without an "error" object reads its code as 0 and its text as empty, yet
            // it still rejects.
            const QJsonObject error = reply.value(QStringLiteral("error")).toObject();
            result.reject(Result {
                error.value(QStringLiteral("code")).toInt(), error.value(QStringLiteral("description")).toString() });
        })
        .fail([result](const QJsonValue& value) {
            // Transport failures always use code -1, so the caller can tell them from the
            // service's own codes.
            result.reject(Result { -1, value.toString() });
        });
    return result;
}

ServiceClient::Routes Dispenser::routes()
{
    // The card events carry nothing the client reads: any document raises the signal.
    const auto raise = [this](void (Dispenser::*signal)()) {
        // The handler ignores both the document and the topic, so any well-formed payload on the
        // topic emits the signal once.
        return [this, signal](const QJsonObject&, const QString&) { emit(this->*signal)(); };
    };
    return {
        // The service may pad its documents with a NUL byte; an empty message counts as an empty document, on
        // "/card/removed" too.
        [](const QByteArray& payload) -> QByteArray {
            QByteArray text = payload;
            // Everything from the first NUL on is dropped. For example, "{}" followed by two NUL
            // bytes becomes "{}", and a payload of only a NUL becomes empty and then "{}".
            const int nul = text.indexOf('\0');
            if (nul >= 0)
                text.truncate(nul);
            // Substituting "{}" lets an empty retained or event message pass JSON parsing and
            // still reach its route.
            return text.isEmpty() ? QByteArrayLiteral("{}") : text;
        },
        // Both values in one arg(): a topic holding "%2" must not swallow the payload.
        [](const QString& topic, const QByteArray& text, const QString&) -> QString {
            return QStringLiteral("ERROR: Failed to parse JSON message (topic=%1) :%2 )")
                .arg(topic, Utils::printable(text));
        },
        {
            { InfoSuffix,
                { { "device", Member::Object }, { "service", Member::Object }, { "device/firmware", Member::String },
                    { "device/manufacturer", Member::String }, { "device/model", Member::String },
                    { "service/version", Member::String } },
                {}, call(this, &Dispenser::onInfoReceived) },
            { StatusSuffix,
                { { "service", Member::Bool }, { "device", Member::Object }, { "device/active", Member::Bool },
                    { "device/isJammed", Member::Bool }, { "device/isCartridgeDoorOpen", Member::Bool },
                    { "device/cardInMouth", Member::Bool }, { "device/cardInRfid", Member::Bool },
                    { "device/cartridge", Member::String }, { "device/cartridgePercent", Member::Int } },
                {}, call(this, &Dispenser::onStatusReceived) },
            { InsertedSuffix, {}, {}, raise(&Dispenser::cardInserted) },
            { RemovedSuffix, {}, {}, raise(&Dispenser::cardRemoved) },
            { DisposedSuffix, {}, {}, raise(&Dispenser::cardDisposed) },
        },
    };
}

void Dispenser::onInfoReceived(const QJsonObject& document, const QString& /*topic*/)
{
    const QJsonObject device = document.value(QStringLiteral("device")).toObject();
    setFirmware(device.value(QStringLiteral("firmware")).toString());
    setManufacturer(device.value(QStringLiteral("manufacturer")).toString());
    setModel(device.value(QStringLiteral("model")).toString());
    // Identity values missing from the document read as empty text and overwrite what was known
    // before.
    setSoftware(document.value(QStringLiteral("service")).toObject().value(QStringLiteral("version")).toString());
}

void Dispenser::onStatusReceived(const QJsonObject& document, const QString& /*topic*/)
{
    // A missing "service" member reads as false, so such a document only marks the dispenser
    // inactive.
    if (!document.value(QStringLiteral("service")).toBool()) {
        // An offline service says nothing about the sensors: they keep their last values.
        setActive(false);
        return;
    }
    const QJsonObject device = document.value(QStringLiteral("device")).toObject();
    // When the service is up, any missing device member reads as false, empty or 0 and replaces
    // the previous sensor value.
    setActive(device.value(QStringLiteral("active")).toBool());
    setIsJammed(device.value(QStringLiteral("isJammed")).toBool());
    setIsDoorOpen(device.value(QStringLiteral("isCartridgeDoorOpen")).toBool());
    setCardInMouth(device.value(QStringLiteral("cardInMouth")).toBool());
    setCardInRfid(device.value(QStringLiteral("cardInRfid")).toBool());
    setCartridge(device.value(QStringLiteral("cartridge")).toString());
    setCartridgePercent(device.value(QStringLiteral("cartridgePercent")).toInt());
}

void Dispenser::setManufacturer(const QString& manufacturer)
{
    if (assign(m_manufacturer, manufacturer))
        emit manufacturerChanged();
}

void Dispenser::setModel(const QString& model)
{
    if (assign(m_model, model))
        emit modelChanged();
}

void Dispenser::setFirmware(const QString& firmware)
{
    if (assign(m_firmware, firmware))
        emit firmwareChanged();
}

void Dispenser::setSoftware(const QString& software)
{
    if (assign(m_software, software))
        emit softwareChanged();
}

void Dispenser::setActive(bool active)
{
    // Of the status setters, only active, jammed and door changes are logged; the card sensor and
    // cartridge setters just emit.
    if (!assign(m_active, active))
        return;
    Log.info(QStringLiteral("Active changed : ") + Utils::boolText(active));
    emit activeChanged();
}

void Dispenser::setIsJammed(bool isJammed)
{
    if (!assign(m_isJammed, isJammed))
        return;
    Log.info(QStringLiteral("Jammed changed : ") + Utils::boolText(isJammed));
    emit isJammedChanged();
}

void Dispenser::setIsDoorOpen(bool isDoorOpen)
{
    if (!assign(m_isDoorOpen, isDoorOpen))
        return;
    Log.info(
        QStringLiteral("Door state changed : ") + (isDoorOpen ? QStringLiteral("Open") : QStringLiteral("Closed")));
    emit isDoorOpenChanged();
}

void Dispenser::setCardInMouth(bool cardInMouth)
{
    if (assign(m_cardInMouth, cardInMouth))
        emit cardInMouthChanged();
}

void Dispenser::setCardInRfid(bool cardInRfid)
{
    if (assign(m_cardInRfid, cardInRfid))
        emit cardInRfidChanged();
}

void Dispenser::setCartridge(const QString& cartridge)
{
    if (assign(m_cartridge, cartridge))
        emit cartridgeChanged();
}

void Dispenser::setCartridgePercent(int cartridgePercent)
{
    if (assign(m_cartridgePercent, cartridgePercent))
        emit cartridgePercentChanged();
}

} // namespace manager

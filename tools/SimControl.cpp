#include "tools/SimControl.h"

#include "tools/CardDevicesSim.h"
#include "tools/SystemServicesSim.h"

#include <QJsonDocument>
#include <QtDebug>

#include <functional>
#include <map>

namespace {

// Reads a member of a command with the JSON type the command needs; records what is wrong in error.
class Args
{
public:
    explicit Args(const QJsonObject& command)
        : m_command(command)
    {
    }

    bool flag(const QString& key)
    {
        const QJsonValue value = m_command.value(key);
        if (!value.isBool())
            fail(QStringLiteral("\"%1\" must be true or false").arg(key));
        return value.toBool();
    }

    int number(const QString& key, int fallback, bool required = false)
    {
        const QJsonValue value = m_command.value(key);
        if (value.isUndefined() && !required)
            return fallback;
        if (!value.isDouble() || value.toDouble() != value.toInt() || value.toInt() < 0)
            fail(QStringLiteral("\"%1\" must be a whole number from 0").arg(key));
        return value.toInt();
    }

    QString text(const QString& key, bool required = true)
    {
        const QJsonValue value = m_command.value(key);
        if (value.isUndefined() && !required)
            return {};
        if (!value.isString())
            fail(QStringLiteral("\"%1\" must be a text").arg(key));
        return value.toString();
    }

    QJsonObject object(const QString& key)
    {
        const QJsonValue value = m_command.value(key);
        if (!value.isObject())
            fail(QStringLiteral("\"%1\" must be an object").arg(key));
        return value.toObject();
    }

    bool has(const QString& key) const { return m_command.contains(key); }

    void fail(const QString& error)
    {
        if (m_error.isEmpty())
            m_error = error;
    }
    QString error() const { return m_error; }

private:
    QJsonObject m_command;
    QString m_error;
};

QString refusedUnless(bool ok, const QString& error)
{
    return ok ? QString() : error;
}

using Handler = std::function<QString(Args&)>;
using Handlers = std::map<QString, Handler>;

// The commands that act on the card devices, refused with a clear reason when they are not simulated.
const QStringList CardCommands { "insert", "take", "driver", "active", "jam", "door", "boxFull", "cartridge",
    "cartridgeText", "readerState", "foundBeforeReply", "addCard", "cardFaults", "jamNext", "statusOrder",
    "disposedOrder", "removedEventFirst", "timing" };
const QStringList UpdateCommands { "downloadFailsNext", "installFailsNext", "updateManager" };

} // namespace

SimControl::SimControl(CardDevicesSim& sim, const QString& base, const QString& clientId, QObject* parent)
    : SimControl(&sim, nullptr, base, clientId, parent)
{
}

SimControl::SimControl(
    CardDevicesSim* cards, SystemServicesSim* system, const QString& base, const QString& clientId, QObject* parent)
    : QObject(parent)
    , m_cards(cards)
    , m_system(system)
    , m_base(base)
    , m_connection(clientId)
{
    m_connection.subscribe(m_base + QStringLiteral("/cmd"));
    connect(&m_connection, &SimConnection::received, this, &SimControl::onReceived);
    connect(&m_connection, &SimConnection::ready, this, [this] {
        publishState();
        emit ready();
    });
    // Several changes of one step go out as one snapshot.
    m_stateTimer.setSingleShot(true);
    m_stateTimer.setInterval(0);
    connect(&m_stateTimer, &QTimer::timeout, this, &SimControl::publishState);
    if (m_cards)
        connect(m_cards, &CardDevicesSim::changed, &m_stateTimer, qOverload<>(&QTimer::start));
    if (m_system)
        connect(m_system, &SystemServicesSim::changed, &m_stateTimer, qOverload<>(&QTimer::start));
}

void SimControl::start(const QString& host, quint16 port)
{
    m_connection.start(host, port);
}

void SimControl::stop()
{
    m_stateTimer.stop();
    m_connection.stop();
}

void SimControl::onReceived(const QByteArray& payload, const QString& topic)
{
    if (topic != m_base + QStringLiteral("/cmd"))
        return;
    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
    QJsonObject command = document.object();
    QString error;
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        error = QStringLiteral("A command must be a JSON object");
        qWarning().noquote() << QStringLiteral("[Sim control] Refused: ") + error;
    } else {
        error = execute(command);
    }

    // A command without a name is answered with a null one.
    const QJsonValue name = command.value(QStringLiteral("cmd"));
    QJsonObject result { { QStringLiteral("cmd"), name.isUndefined() ? QJsonValue() : name },
        { QStringLiteral("ok"), error.isEmpty() } };
    if (!error.isEmpty())
        result.insert(QStringLiteral("error"), error);
    m_connection.publish(m_base + QStringLiteral("/result"), QJsonDocument(result).toJson(QJsonDocument::Compact));
}

QJsonObject SimControl::snapshot() const
{
    QJsonObject snapshot = m_cards ? m_cards->snapshot() : QJsonObject();
    if (m_system) {
        const QJsonObject system = m_system->snapshot();
        for (auto it = system.begin(); it != system.end(); ++it)
            snapshot.insert(it.key(), it.value());
    }
    return snapshot;
}

SimService* SimControl::service(const QString& name) const
{
    SimService* service = m_cards ? m_cards->service(name) : nullptr;
    if (!service && m_system)
        service = m_system->service(name);
    return service;
}

QList<SimService*> SimControl::services() const
{
    QList<SimService*> services;
    if (m_cards)
        services << &m_cards->dispenser() << &m_cards->reader();
    if (m_system)
        services << m_system->services();
    return services;
}

void SimControl::publishState()
{
    m_connection.publish(
        m_base + QStringLiteral("/state"), QJsonDocument(snapshot()).toJson(QJsonDocument::Compact), true);
}

QString SimControl::execute(const QJsonObject& command)
{
    // Null when the card devices are not simulated; the commands that use them are refused first.
    SimDispenser* dispenser = m_cards ? &m_cards->dispenser() : nullptr;
    SimRfidReader* reader = m_cards ? &m_cards->reader() : nullptr;
    SimLane* lane = m_cards ? &m_cards->lane() : nullptr;
    SimUpdate* update = m_system ? m_system->update() : nullptr;

    auto serviceOf = [this](Args& args) -> SimService* {
        const QString name = args.text(QStringLiteral("service"));
        SimService* service = this->service(name);
        if (!service)
            args.fail(QStringLiteral("Unknown service: ") + name);
        return service;
    };
    auto unknownMethod = [](const QString& method) -> QString { return QStringLiteral("Unknown method: ") + method; };

    const Handlers handlers {
        { QStringLiteral("insert"),
            [&](Args& args) -> QString {
                if (args.has(QStringLiteral("card"))) {
                    QString error;
                    const SimCard card = SimCard::fromJson(args.object(QStringLiteral("card")), &error);
                    return error.isEmpty() ? dispenser->insertCard(card) : error;
                }
                QString uid = args.text(QStringLiteral("uid"), false);
                if (uid.isEmpty())
                    uid = lane->cardAt(SimLane::Hand);
                if (uid.isEmpty())
                    return QStringLiteral("The driver holds no card");
                return dispenser->insertCard(uid);
            } },
        { QStringLiteral("take"),
            [&](Args&) { return refusedUnless(dispenser->takeCard(), QStringLiteral("No card in the mouth")); } },
        { QStringLiteral("driver"),
            [&](Args& args) -> QString {
                const QString name = args.text(QStringLiteral("policy"));
                const int ms = args.number(QStringLiteral("ms"), 0);
                const auto policy = SimDispenser::driverPolicyFromName(name);
                if (!args.error().isEmpty())
                    return {};
                if (!policy)
                    return QStringLiteral("Unknown driver policy: ") + name;
                dispenser->setDriverPolicy(*policy, ms);
                return {};
            } },
        { QStringLiteral("active"),
            [&](Args& args) {
                const bool value = args.flag(QStringLiteral("value"));
                if (args.error().isEmpty())
                    dispenser->setActive(value);
                return QString();
            } },
        { QStringLiteral("jam"),
            [&](Args& args) {
                const bool value = args.flag(QStringLiteral("value"));
                if (args.error().isEmpty())
                    dispenser->setJammed(value);
                return QString();
            } },
        { QStringLiteral("door"),
            [&](Args& args) {
                const bool value = args.flag(QStringLiteral("value"));
                if (args.error().isEmpty())
                    dispenser->setDoorOpen(value);
                return QString();
            } },
        { QStringLiteral("boxFull"),
            [&](Args& args) {
                const bool value = args.flag(QStringLiteral("value"));
                if (args.error().isEmpty())
                    dispenser->setBoxFull(value);
                return QString();
            } },
        { QStringLiteral("online"),
            [&](Args& args) {
                SimService* service = serviceOf(args);
                const bool value = args.flag(QStringLiteral("value"));
                if (args.error().isEmpty())
                    service->setOnline(value);
                return QString();
            } },
        { QStringLiteral("cartridge"),
            [&](Args& args) {
                const int count = args.number(QStringLiteral("count"), 0, true);
                if (args.error().isEmpty())
                    dispenser->setCartridge(count);
                return QString();
            } },
        { QStringLiteral("cartridgeText"),
            [&](Args& args) {
                const QString text = args.text(QStringLiteral("text"));
                if (args.error().isEmpty())
                    dispenser->setCartridgeText(text);
                return QString();
            } },
        { QStringLiteral("readerState"),
            [&](Args& args) -> QString {
                const QString name = args.text(QStringLiteral("state"));
                const QString error = args.text(QStringLiteral("error"), false);
                if (!args.error().isEmpty())
                    return {};
                const auto state = SimRfidReader::stateFromName(name);
                return refusedUnless(state && reader->setReaderState(*state, error),
                    QStringLiteral("The reader can be put only into Idle, Updating or Error"));
            } },
        { QStringLiteral("foundBeforeReply"),
            [&](Args& args) {
                const bool value = args.flag(QStringLiteral("value"));
                if (args.error().isEmpty())
                    reader->setFoundBeforeReply(value);
                return QString();
            } },
        { QStringLiteral("addCard"),
            [&](Args& args) -> QString {
                const QJsonObject json = args.object(QStringLiteral("card"));
                const QString placeName = args.text(QStringLiteral("place"));
                if (!args.error().isEmpty())
                    return {};
                QString error;
                const SimCard card = SimCard::fromJson(json, &error);
                if (!error.isEmpty())
                    return error;
                const SimLane::Place place = SimLane::placeFromName(placeName);
                if (place == SimLane::Nowhere)
                    return QStringLiteral("Unknown place: ") + placeName;
                return refusedUnless(lane->addCard(card, place),
                    QStringLiteral("Card %1 cannot go into the %2").arg(card.uid, placeName));
            } },
        { QStringLiteral("cardFaults"),
            [&](Args& args) -> QString {
                const QString uid = args.text(QStringLiteral("uid"));
                if (!args.error().isEmpty())
                    return {};
                if (!lane->hasCard(uid))
                    return QStringLiteral("Unknown card: ") + uid;
                const QJsonValue names = command.value(QStringLiteral("faults"));
                if (!names.isUndefined() && !names.isArray())
                    return QStringLiteral("\"faults\" must be an array of texts");
                SimCard::Faults faults;
                for (const QJsonValue& name : names.toArray()) {
                    bool known = false;
                    faults |= SimCard::faultFromName(name.toString(), &known);
                    if (!known)
                        return QStringLiteral("Unknown card fault: ") + name.toString();
                }
                lane->setCardFaults(uid, faults);
                return {};
            } },
        { QStringLiteral("failNext"),
            [&](Args& args) -> QString {
                SimService* service = serviceOf(args);
                const QString method = args.text(QStringLiteral("method"));
                const int code = args.number(QStringLiteral("code"), 0);
                const QString text = args.text(QStringLiteral("text"));
                if (!args.error().isEmpty())
                    return {};
                return refusedUnless(service->failNext(method, code, text), unknownMethod(method));
            } },
        { QStringLiteral("noReplyNext"),
            [&](Args& args) -> QString {
                SimService* service = serviceOf(args);
                const QString method = args.text(QStringLiteral("method"));
                if (!args.error().isEmpty())
                    return {};
                return refusedUnless(service->noReplyNext(method), unknownMethod(method));
            } },
        { QStringLiteral("emptyReplyNext"),
            [&](Args& args) -> QString {
                SimService* service = serviceOf(args);
                const QString method = args.text(QStringLiteral("method"));
                if (!args.error().isEmpty())
                    return {};
                return refusedUnless(service->emptyReplyNext(method), unknownMethod(method));
            } },
        { QStringLiteral("delayReplyNext"),
            [&](Args& args) -> QString {
                SimService* service = serviceOf(args);
                const QString method = args.text(QStringLiteral("method"));
                const int ms = args.number(QStringLiteral("ms"), 0, true);
                if (!args.error().isEmpty())
                    return {};
                return refusedUnless(service->delayReplyNext(method, ms), unknownMethod(method));
            } },
        { QStringLiteral("malformedReplyNext"),
            [&](Args& args) -> QString {
                SimService* service = serviceOf(args);
                const QString method = args.text(QStringLiteral("method"));
                const QString payload = args.text(QStringLiteral("payload"), false);
                if (!args.error().isEmpty())
                    return {};
                const bool known = args.has(QStringLiteral("payload"))
                    ? service->malformedReplyNext(method, payload.toUtf8())
                    : service->malformedReplyNext(method);
                return refusedUnless(known, unknownMethod(method));
            } },
        { QStringLiteral("jamNext"),
            [&](Args& args) -> QString {
                const QString method = args.text(QStringLiteral("method"));
                if (!args.error().isEmpty())
                    return {};
                return refusedUnless(dispenser->jamNext(method), QStringLiteral("Not a card movement: ") + method);
            } },
        { QStringLiteral("statusOrder"),
            [&](Args& args) -> QString {
                const QString method = args.text(QStringLiteral("method"));
                const QString name = args.text(QStringLiteral("order"));
                const int ms = args.number(QStringLiteral("ms"), -1);
                if (!args.error().isEmpty())
                    return {};
                const std::map<QString, SimDispenser::StatusOrder> orders {
                    { QStringLiteral("before"), SimDispenser::StatusOrder::BeforeReply },
                    { QStringLiteral("after"), SimDispenser::StatusOrder::AfterReply },
                    { QStringLiteral("none"), SimDispenser::StatusOrder::None },
                };
                const auto order = orders.find(name);
                if (order == orders.end())
                    return QStringLiteral("Unknown status order: ") + name;
                return refusedUnless(dispenser->setStatusOrder(method, order->second, ms),
                    QStringLiteral("Not a card movement: ") + method);
            } },
        { QStringLiteral("disposedOrder"),
            [&](Args& args) -> QString {
                const QString name = args.text(QStringLiteral("order"));
                if (!args.error().isEmpty())
                    return {};
                if (name != QLatin1String("before") && name != QLatin1String("after"))
                    return QStringLiteral("Unknown event order: ") + name;
                dispenser->setDisposedOrder(name == QLatin1String("before") ? SimDispenser::EventOrder::BeforeReply
                                                                            : SimDispenser::EventOrder::AfterReply);
                return {};
            } },
        { QStringLiteral("removedEventFirst"),
            [&](Args& args) {
                const bool value = args.flag(QStringLiteral("value"));
                if (args.error().isEmpty())
                    dispenser->setRemovedEventFirst(value);
                return QString();
            } },
        { QStringLiteral("timing"),
            [&](Args& args) {
                SimService::Timing timing = dispenser->timing();
                timing.moveMs = args.number(QStringLiteral("moveMs"), timing.moveMs);
                timing.findDelayMs = args.number(QStringLiteral("findDelayMs"), timing.findDelayMs);
                timing.sensorMs = args.number(QStringLiteral("sensorMs"), timing.sensorMs);
                if (args.error().isEmpty())
                    m_cards->setTiming(timing);
                return QString();
            } },
        { QStringLiteral("publish"),
            [&](Args& args) {
                const QString topic = args.text(QStringLiteral("topic"));
                const QString payload = args.text(QStringLiteral("payload"), false);
                const bool retain = args.has(QStringLiteral("retain")) && args.flag(QStringLiteral("retain"));
                if (!args.error().isEmpty())
                    return QString();
                // Published (and recorded) by the service the topic belongs to, else by any.
                const QList<SimService*> all = services();
                if (all.isEmpty())
                    return QStringLiteral("No service to publish with");
                SimService* publisher = all.first();
                for (SimService* service : all) {
                    if (topic.startsWith(service->base() + QLatin1Char('/')))
                        publisher = service;
                }
                publisher->publishRaw(topic, payload.toUtf8(), retain);
                return QString();
            } },
        { QStringLiteral("downloadFailsNext"),
            [&](Args& args) -> QString {
                const int percent = args.number(QStringLiteral("percent"), 50);
                const QString text = args.has(QStringLiteral("text")) ? args.text(QStringLiteral("text"))
                                                                      : QStringLiteral("Download failed");
                if (!args.error().isEmpty())
                    return {};
                return refusedUnless(
                    update->failDownloadNext(percent, text), QStringLiteral("A download fails at 0 to 100 percent"));
            } },
        { QStringLiteral("installFailsNext"),
            [&](Args& args) -> QString {
                const int code = args.number(QStringLiteral("code"), 0, true);
                const int percent = args.number(QStringLiteral("percent"), 50);
                const QString text = args.has(QStringLiteral("text")) ? args.text(QStringLiteral("text"))
                                                                      : QStringLiteral("Installation failed");
                if (!args.error().isEmpty())
                    return {};
                return refusedUnless(update->failInstallNext(code, percent, text),
                    QStringLiteral("An installation fails with code 102, 103 or 104 at 0 to 100 percent"));
            } },
        { QStringLiteral("updateManager"),
            [&](Args& args) {
                const bool value = args.flag(QStringLiteral("value"));
                if (args.error().isEmpty())
                    update->setManagerRunning(value);
                return QString();
            } },
    };

    const QString name = command.value(QStringLiteral("cmd")).toString();
    const auto handler = handlers.find(name);
    QString error;
    if (handler == handlers.end()) {
        error = QStringLiteral("Unknown command: ") + name;
    } else if (!m_cards && CardCommands.contains(name)) {
        error = QStringLiteral("The card devices are not simulated");
    } else if (!update && UpdateCommands.contains(name)) {
        error = QStringLiteral("The update service is not simulated");
    } else {
        Args args(command);
        error = handler->second(args);
        if (!args.error().isEmpty())
            error = args.error();
    }
    if (error.isEmpty())
        qInfo().noquote() << QStringLiteral("[Sim control] ")
                + QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact));
    else
        qWarning().noquote() << QStringLiteral("[Sim control] Refused: ") + error;
    emit executed(command, error);
    return error;
}

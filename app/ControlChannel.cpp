#include "app/ControlChannel.h"

#include "app/Diagnostics.h"
#include "app/SessionManager.h"

#include "backend/CardBO.h"
#include "backend/Database.h"
#include "backend/ESB.h"
#include "common/ComponentLog.h"
#include "common/Config.h"
#include "common/ConfigCheck.h"
#include "common/ConfigDefaults.h"
#include "common/MqttClient.h"
#include "common/Utils.h"
#include "terminal/Session.h"
#include "terminal/Terminal.h"
#include "terminal/Zone.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <utility>

using namespace ChannelDocuments;

namespace {

const ComponentLog Log(QStringLiteral("[GUIManager] "));

// Exactly these 18 bytes: readers of the status topic match the text.
const QByteArray MqttWill = QByteArrayLiteral("{\"service\": false}");

// How long a planned disconnection waits for the broker to take the last status in.
constexpr int LeavingMs = 2000;

// What a received topic asks for, by its levels after the base: exactly a route's path, or its path and one more
// level (the request id) for the routes whose filter ends in "+".
enum class Request { Info, Status, Config, ConfigChange, Test, TestCancel, BoxReset, CameraTrigger, None };

struct Route
{
    const char* match;
    const char* filter;
    Request request;
};

const Route Routes[] = {
    { "/info/get", "/info/get", Request::Info },
    { "/status/get", "/status/get", Request::Status },
    { "/config/get", "/config/get", Request::Config },
    { "/config/set", "/config/set", Request::ConfigChange },
    { "/test/request", "/test/request/+", Request::Test },
    { "/test/cancel/request", "/test/cancel/request/+", Request::TestCancel },
    { "/box/reset/request", "/box/reset/request/+", Request::BoxReset },
    { "/cameras/trigger/request", "/cameras/trigger/request/+", Request::CameraTrigger },
};

Request requestFor(const QByteArray& path)
{
    for (const Route& route : Routes) {
        const QByteArray filter(route.filter);
        if (!filter.endsWith('+')) {
            if (path == filter)
                return route.request;
            continue;
        }
        const QByteArray prefix = filter.left(filter.size() - 1);
        // One level, as the filter's "+" matches it: an empty one too.
        if (path.startsWith(prefix) && path.indexOf('/', prefix.size()) < 0)
            return route.request;
    }
    return Request::None;
}

// A message whose payload is not to be logged as it is: whatever it is dispatched as, it names a configuration change.
bool mayCarrySecrets(const QByteArray& topic)
{
    return topic.contains("/config/set");
}

} // namespace

ControlChannel::ControlChannel(Parts parts, int brokerFallbackMs)
    : m_config(parts.config)
    , m_mqtt(parts.mqtt)
    , m_terminal(parts.terminal)
    , m_diagnostics(parts.diagnostics)
    , m_sessions(parts.sessions)
    , m_brokerFallbackMs(brokerFallbackMs)
    , m_brokerTrial(BrokerTrial::fileNameFor(parts.config.filename()))
{
    connect(&m_brokerFallback, &QTimer::timeout, this, &ControlChannel::onBrokerFallback);
    // Always just before the configChanged of the same change.
    connect(&m_config, &Config::configFileChanged, this, [this] { m_fileChanged = true; });
}

ControlChannel::~ControlChannel()
{
    disconnect(&m_mqtt, nullptr, this, nullptr);
}

void ControlChannel::start()
{
    resumeBrokerTrial();
    m_brokerBefore = brokerSettings();
    initMqtt();
}

void ControlChannel::followTerminal()
{
    Terminal* terminal = &m_terminal;
    const auto follow
        = [this](const auto* sender, auto signal) { connect(sender, signal, this, &ControlChannel::publishStatus); };
    follow(terminal, &Terminal::stateChanged);
    follow(terminal, &Terminal::isOccupiedChanged);
    follow(terminal, &Terminal::cardLevelPercentChanged);
    follow(terminal->button(), &manager::Button::isPressedChanged);
    follow(terminal->loop(), &manager::Loop::isOccupiedChanged);
    follow(terminal->barrier(), &manager::Barrier::isOpenChanged);
    follow(terminal->barrier(), &manager::Barrier::stateChanged);
    follow(terminal->esb(), &Backend::ESB::stateChanged);
    follow(terminal->cardBO(), &Backend::CardBO::stateChanged);
    follow(terminal->cameras(), &manager::CameraManager::cameraStatusChanged);
    follow(terminal->storageBox(), &StorageBox::countChanged);
    follow(terminal->zone(), &Zone::isEnabledChanged);
    follow(terminal->zone(), &Zone::isOccupiedChanged);
    connect(terminal, &Terminal::typeChanged, this, &ControlChannel::publishInfo);
}

void ControlChannel::onConfigChanged(const QVariantMap& changes)
{
    const bool fromFile = std::exchange(m_fileChanged, false);
    // A refused broker change undone: nothing to take up.
    if (m_undoing) {
        publishConfig();
        return;
    }
    if (Config::contains(changes, QStringLiteral("mqtt\\/.+")) && takesBrokerChange(fromFile)) {
        Log.info(QStringLiteral("MQTT configuration changed. Applying."));
        // A moved base: the old one's retained documents go before anything is published under the new one, or
        // peers would read the old status, "service" true, for ever.
        if (changes.contains(QStringLiteral("mqtt/base")) && m_mqtt.isConnected() && !m_connectedBase.isEmpty()
            && m_connectedBase != base()) {
            clearRetained(m_connectedBase);
            m_connectedBase = base();
        }
        // Last, and from the event loop: the connection is not torn down under whoever changed the keys (a message
        // of that very connection, say), and a batch of changes sets it up once.
        if (!m_mqttSetupQueued) {
            m_mqttSetupQueued = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_mqttSetupQueued = false;
                    initMqtt();
                },
                Qt::QueuedConnection);
        }
    }
    m_brokerBefore = brokerSettings();
    publishConfig();
}

bool ControlChannel::takesBrokerChange(bool fromFile)
{
    // Here the store has not written the file yet, but for a change read from it: a program ended before the
    // record is on disk would stay on the unproven broker for good.
    const QVariantMap trying = brokerSettings();
    if (trying == m_brokerBefore || recordTrial(trying))
        return true;
    // The technician's own file is not overruled: the trial runs without its record, and arming it says so.
    if (fromFile)
        return true;
    refuseBrokerChange();
    const bool undoing = std::exchange(m_undoing, true);
    restoreBroker(m_brokerBefore);
    m_undoing = undoing;
    return false;
}

bool ControlChannel::recordTrial(const QVariantMap& trying)
{
    // Nothing to prove: the settings of the start, or those that worked.
    if (m_workingBroker.isEmpty() || trying == m_workingBroker)
        return true;
    if (m_recordedAhead && m_recordedAhead->trying == trying)
        return true;
    const BrokerTrial::Record record { m_workingBroker, trying,
        QDateTime::currentDateTimeUtc().addMSecs(m_brokerFallbackMs) };
    if (!m_brokerTrial.write(record))
        return false;
    m_recordedAhead = record;
    return true;
}

void ControlChannel::refuseBrokerChange()
{
    Log.warning(
        QStringLiteral("WARN: Configuration change refused : Could not keep the last working MQTT settings in : ")
        + m_brokerTrial.fileName());
}

void ControlChannel::restoreBroker(const QVariantMap& settings)
{
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
        // The port as the number it is stored as.
        const QVariant value = it.key() == QLatin1String("mqtt/port") ? QVariant(it.value().toInt()) : it.value();
        if (m_config.get(it.key()).toString() != it.value().toString())
            m_config.set(it.key(), value);
    }
}

QString ControlChannel::base() const
{
    // Read at every use: a new base applies at once.
    return m_config.get(QStringLiteral("mqtt/base")).toString();
}

void ControlChannel::publish(const QString& topic, const QJsonObject& document, bool retain)
{
    // While not connected the client drops it: the next connection brings the documents up to date.
    m_mqtt.publish(ChannelDocuments::text(document), topic, 0, retain);
}

// --- Connection ----------------------------------------------------------------------------------------------------

void ControlChannel::initMqtt()
{
    // However often this runs, each signal reaches its handler once.
    disconnect(&m_mqtt, &manager::MqttClient::connected, this, nullptr);
    disconnect(&m_mqtt, &manager::MqttClient::disconnected, this, nullptr);
    disconnect(&m_mqtt, &manager::MqttClient::error, this, nullptr);
    disconnect(&m_mqtt, &manager::MqttClient::received, this, nullptr);
    connect(&m_mqtt, &manager::MqttClient::connected, this, &ControlChannel::onMqttConnected);
    connect(&m_mqtt, &manager::MqttClient::disconnected, this, &ControlChannel::onMqttDisconnected);
    connect(&m_mqtt, &manager::MqttClient::error, this, &ControlChannel::onMqttError);
    connect(&m_mqtt, &manager::MqttClient::received, this, &ControlChannel::onMqttMessage);
    configureClient();
    reconnect();
    armBrokerTrial();
}

void ControlChannel::configureClient()
{
    // The client's own debug lines show payloads too: a configuration change may carry the PIN or the password.
    m_mqtt.setLoggedPayload([](const QString& topic, const QByteArray& payload) {
        return loggedPayload(payload, mayCarrySecrets(topic.toUtf8()));
    });
    m_mqtt.setClientId(
        QStringLiteral("%1_%2").arg(QCoreApplication::applicationName()).arg(QCoreApplication::applicationPid()));
    m_mqtt.setWillMessage(MqttWill);
    m_mqtt.setWillTopic(base() + QStringLiteral("/status"));
    m_mqtt.setHostname(m_config.get(QStringLiteral("mqtt/host")).toString());
    m_mqtt.setPort(m_config.get(QStringLiteral("mqtt/port")).toUInt());
    m_mqtt.setUsername(m_config.get(QStringLiteral("mqtt/username")).toString());
    m_mqtt.setPassword(m_config.get(QStringLiteral("mqtt/password")).toString());
}

void ControlChannel::reconnect()
{
    // A clean disconnection: the broker keeps the will to itself, so the status says it instead. Peers must not read
    // "service" true while the terminal is away, for a moment or, should the new settings fail, for good.
    const quint64 setup = ++m_mqttSetups;
    const auto again = [this, setup]() {
        // A later set-up has taken over.
        if (setup != m_mqttSetups)
            return;
        m_mqtt.disconnect();
        m_mqtt.connect();
    };
    if (!m_mqtt.isConnected() || m_leavingTopic.isEmpty()) {
        again();
        return;
    }
    // Left only once the broker has taken the status in: a fence of its own round trip, outside the base. Left at
    // once, the new connection could overtake the old one's last packets, and the broker would drop them and send
    // the will.
    // The one subscribed at this connection: the base may have moved since.
    const QString fence = m_leavingTopic;
    QDeferred<QJsonValue> echoed = m_mqtt.waitTopic(fence, LeavingMs);
    m_mqtt.publish(MqttWill, base() + QStringLiteral("/status"), 1, true);
    m_mqtt.publish(QByteArray(), fence, 1, false);
    // From the event loop: the echo is a message of the very connection that goes.
    const auto later = [this, again](QJsonValue) { QMetaObject::invokeMethod(this, again, Qt::QueuedConnection); };
    echoed.done(this, later);
    echoed.fail(this, later);
}

void ControlChannel::armBrokerTrial()
{
    // A broker change that does not connect would cut the lane off for good: no message could undo it. Nor would one
    // that connects to a broker the lane's device services are not on: the lane would look ready and serve nobody.
    m_brokerUnproven = false;
    const int resumedMs = m_resumedTrialMs;
    m_resumedTrialMs = -1;
    const std::optional<BrokerTrial::Record> ahead = std::exchange(m_recordedAhead, std::nullopt);
    if (m_workingBroker.isEmpty() || brokerSettings() == m_workingBroker) {
        endBrokerTrial();
        return;
    }
    int windowMs = m_brokerFallbackMs;
    if (resumedMs >= 0) {
        // Carried on from the run before: it ends when it would have.
        windowMs = resumedMs;
    } else if (ahead && ahead->trying == brokerSettings()) {
        // On disk since before the configuration was saved.
        windowMs = BrokerTrial::remainingMs(ahead->ends, QDateTime::currentDateTimeUtc(), m_brokerFallbackMs);
    } else {
        // On disk until proven or undone, so that a restart inside the trial carries it on.
        const BrokerTrial::Record record { m_workingBroker, brokerSettings(),
            QDateTime::currentDateTimeUtc().addMSecs(windowMs) };
        if (!m_brokerTrial.write(record))
            Log.warning(
                QStringLiteral("WARN: Could not keep the last working MQTT settings in : ") + m_brokerTrial.fileName());
    }
    m_brokerFallback.setSingleShot(true);
    m_brokerFallback.start(windowMs);
}

void ControlChannel::resumeBrokerTrial()
{
    QString why;
    const std::optional<BrokerTrial::Record> record = m_brokerTrial.read(&why);
    if (!why.isEmpty()) {
        Log.warning(QStringLiteral("WARN: Broker trial not read (%1) : %2").arg(why, m_brokerTrial.fileName()));
        m_brokerTrial.remove();
        return;
    }
    if (!record)
        return;
    // Other settings than those on trial were given for this start (the file edited while the program was stopped,
    // the command line): they are taken as any start's are.
    if (brokerSettings() != record->trying) {
        m_brokerTrial.remove();
        return;
    }
    m_workingBroker = record->working;
    m_resumedTrialMs = BrokerTrial::remainingMs(record->ends, QDateTime::currentDateTimeUtc(), m_brokerFallbackMs);
    Log.info(QStringLiteral("MQTT broker %1:%2 still on trial for %3 ms. Last working settings : %4:%5")
                 .arg(Utils::printable(record->trying.value(QStringLiteral("mqtt/host")).toString()),
                     record->trying.value(QStringLiteral("mqtt/port")).toString())
                 .arg(m_resumedTrialMs)
                 .arg(Utils::printable(record->working.value(QStringLiteral("mqtt/host")).toString()),
                     record->working.value(QStringLiteral("mqtt/port")).toString()));
}

void ControlChannel::endBrokerTrial()
{
    m_brokerFallback.stop();
    m_recordedAhead.reset();
    if (!m_brokerTrial.remove())
        Log.warning(QStringLiteral("WARN: Could not remove : ") + m_brokerTrial.fileName());
}

QVariantMap ControlChannel::brokerSettings() const
{
    QVariantMap settings;
    for (const char* key : { "mqtt/host", "mqtt/port", "mqtt/username", "mqtt/password" })
        settings.insert(QLatin1String(key), m_config.get(QLatin1String(key)).toString());
    return settings;
}

void ControlChannel::onBrokerFallback()
{
    if (m_workingBroker.isEmpty() || brokerSettings() == m_workingBroker)
        return;
    const QString failure = m_mqtt.isConnected() ? QStringLiteral("No device service heard on MQTT broker")
                                                 : QStringLiteral("No connection to MQTT broker");
    m_brokerUnproven = false;
    Log.critical(QStringLiteral("ERROR: %1 %2:%3. Returning to the last working settings : %4:%5")
                     .arg(failure, Utils::printable(m_config.get(QStringLiteral("mqtt/host")).toString()),
                         m_config.get(QStringLiteral("mqtt/port")).toString(),
                         Utils::printable(m_workingBroker.value(QStringLiteral("mqtt/host")).toString()),
                         m_workingBroker.value(QStringLiteral("mqtt/port")).toString()));
    const QVariantMap working = m_workingBroker;
    restoreBroker(working);
}

QVariantMap ControlChannel::brokerSettingsWith(const QJsonObject& change) const
{
    QVariantMap settings = brokerSettings();
    const QJsonObject group = change.value(QStringLiteral("mqtt")).toObject();
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        const QJsonValue value = group.value(it.key().section(QLatin1Char('/'), 1));
        if (!value.isUndefined())
            it.value() = value.toVariant().toString();
    }
    return settings;
}

bool ControlChannel::isDeviceServiceDocument(const QByteArray& topic) const
{
    for (const QString& service : { m_terminal.rfid()->base(), m_terminal.dispenser()->base() }) {
        const QByteArray root = service.toUtf8();
        if (!root.isEmpty() && (topic == root + "/status" || topic == root + "/info"))
            return true;
    }
    return false;
}

void ControlChannel::keepBroker()
{
    Log.info(QStringLiteral("Device services heard on MQTT broker %1:%2. Keeping its settings")
                 .arg(Utils::printable(m_config.get(QStringLiteral("mqtt/host")).toString()),
                     m_config.get(QStringLiteral("mqtt/port")).toString()));
    m_brokerUnproven = false;
    m_workingBroker = brokerSettings();
    endBrokerTrial();
}

void ControlChannel::clearRetained(const QString& oldBase)
{
    Log.info(QStringLiteral("Clearing retained documents under : ") + Utils::printable(oldBase));
    for (const char* path : { "/info", "/status", "/config" })
        m_mqtt.publish(QByteArray(), oldBase + QLatin1String(path), 1, true);
}

void ControlChannel::subscribeToTopics()
{
    const QString root = base();
    for (const Route& route : Routes)
        m_mqtt.subscribe(root + QLatin1String(route.filter), 0);
    // Held for good, so that a planned disconnection's fence sends no subscription of its own: anything the broker
    // reads just before the DISCONNECT gives the next connection a chance to overtake it.
    m_leavingTopic = leavingTopic();
    m_mqtt.subscribe(m_leavingTopic, 1);
}

QString ControlChannel::leavingTopic() const
{
    return base() + QStringLiteral("-leaving/") + QString::number(QCoreApplication::applicationPid());
}

void ControlChannel::onMqttConnected()
{
    Log.info(QStringLiteral("Connected to MQTT broker"));
    // The settings of the start, or those that worked before: nothing to prove. Changed ones work once the lane's
    // device services are heard on them; until then the fall-back stays armed.
    if (m_workingBroker.isEmpty() || brokerSettings() == m_workingBroker) {
        m_workingBroker = brokerSettings();
        endBrokerTrial();
    } else {
        m_brokerUnproven = true;
    }
    m_connectedBase = base();
    subscribeToTopics();
    publishInfo();
    publishStatus();
    publishConfig();
    emit brokerConnected();
}

void ControlChannel::onMqttDisconnected()
{
    Log.warning(QStringLiteral("WARN: Disconnected from MQTT broker"));
    emit brokerDisconnected();
}

void ControlChannel::onMqttError(const QString& error)
{
    Log.critical(QStringLiteral("ERROR: ") + error);
}

// --- Dispatch ------------------------------------------------------------------------------------------------------

void ControlChannel::onMqttMessage(const QByteArray& data, const QByteArray& topic)
{
    if (m_brokerUnproven && isDeviceServiceDocument(topic))
        keepBroker();
    // The shared client carries the device services' messages too. Only a topic that begins with the base is the
    // channel's: another service's topic may hold the base further on ("orvo/rfid/x/orvo/ui/config/set").
    const QByteArray root = base().toUtf8() + '/';
    if (!topic.startsWith(root))
        return;
    const Request request = requestFor(topic.mid(root.size() - 1));
    Log.info(QStringLiteral("Message received : ") + Utils::printable(topic));
    if (Log.category().isDebugEnabled()) {
        qCDebug(Log.category()).noquote()
            << Log.prefix() + QStringLiteral("Data : ") + loggedPayload(data, mayCarrySecrets(topic));
    }

    switch (request) {
    case Request::Info:
        publishInfo();
        break;
    case Request::Status:
        publishStatus();
        break;
    case Request::Config:
        publishConfig();
        break;
    case Request::ConfigChange:
        applyConfigChange(data);
        break;
    case Request::Test:
        handleTestRequest(data, topic);
        break;
    case Request::TestCancel:
        handleTestCancel(data, topic);
        break;
    case Request::BoxReset:
        handleBoxReset(data, topic);
        break;
    case Request::CameraTrigger:
        handleCameraTrigger(data, topic);
        break;
    case Request::None:
        break;
    }
}

void ControlChannel::applyConfigChange(const QByteArray& data)
{
    // Checked as a whole first: one bad member stores nothing, since a base the broker refuses or a port that is no
    // port would cut the terminal off the broker, out of reach to undo it.
    const ConfigChange change = checkConfigChange(data, ConfigDefaults::table(), ConfigCheck::current(m_config));
    if (change.isRefused()) {
        const QString what = change.refusedKey.isEmpty()
            ? change.why
            : Utils::printable(change.refusedKey) + QStringLiteral(" : ") + change.why;
        Log.warning(QStringLiteral("WARN: Configuration change refused : ") + what);
        return;
    }
    if (change.accepted.isEmpty())
        return;
    // The store writes the file before it tells of the change: a broker change's trial goes on disk first.
    const QVariantMap trying = brokerSettingsWith(change.accepted);
    if (trying != brokerSettings() && !recordTrial(trying)) {
        refuseBrokerChange();
        return;
    }
    m_config.fromJson(change.accepted);
}

// --- Documents -----------------------------------------------------------------------------------------------------

Info ControlChannel::infoValues() const
{
    const Terminal& terminal = m_terminal;
    return { terminal.customsId(), terminal.customsName(), terminal.locationId(), terminal.locationName(),
        terminal.serialNum(), terminal.type(), QCoreApplication::applicationVersion() };
}

Status ControlChannel::statusValues() const
{
    Terminal& terminal = m_terminal;
    Status values;

    const manager::Barrier* barrier = terminal.barrier();
    values.barrier = { barrier->isOpen(), barrier->lastChange(), Utils::enumKey(barrier->state()) };
    const StorageBox* box = terminal.storageBox();
    values.box = { box->capacity(), box->count(), box->level(), box->levelPercent() };
    const manager::Button* button = terminal.button();
    values.button = { button->isPressed(), button->lastPress() };
    const QList<RUDCamera*> cameras = terminal.cameras()->list();
    for (const RUDCamera* camera : cameras) {
        values.cameras.append({ camera->lastPlate(), camera->lastTrigger(), camera->type(), camera->status(),
            Utils::enumKey(camera->type2()) });
    }
    const Backend::CardBO* cardBO = terminal.cardBO();
    Backend::Database* database = terminal.database();
    values.cardBo = { cardBO->blacklistVer(), database->transCount(QStringLiteral("FAILED")), cardBO->lastComms(),
        cardBO->pendingCount(), cardBO->reason(), Utils::enumKey(cardBO->state()) };
    values.cardLevel = terminal.cardLevel();
    values.cardLevelPercent = terminal.cardLevelPercent();
    values.error = terminal.reason();
    const Backend::ESB* esb = terminal.esb();
    values.esb = { esb->lastComms(), esb->reason(), Utils::enumKey(esb->state()), esb->version() };
    const manager::Loop* loop = terminal.loop();
    values.loop = { loop->isOccupied(), loop->lastChange() };
    values.occupied = terminal.isOccupied();
    values.state = Utils::enumKey(terminal.state());
    values.technician = m_sessions.sessionActive();
    values.uptime = terminal.uptime();
    const Zone* zone = terminal.zone();
    values.zone = { zone->isEnabled(), zone->isOccupied(), zone->lastChange() };
    return values;
}

void ControlChannel::publishInfo()
{
    publish(base() + QStringLiteral("/info"), info(infoValues()), true);
}

void ControlChannel::publishStatus()
{
    publish(base() + QStringLiteral("/status"), status(statusValues()), true);
}

void ControlChannel::publishConfig()
{
    publish(base() + QStringLiteral("/config"), config(m_config.toJson()), true);
}

// --- Remote requests -----------------------------------------------------------------------------------------------

void ControlChannel::handleTestRequest(const QByteArray& data, const QByteArray& topic)
{
    const QString id = requestId(topic);
    const TestRequest request = testRequest(data);
    const QString& mode = request.mode;
    const int numberOfCards = request.numberOfCards;

    // A test no cycle of the diagnostics ends, or one without cards, is answered at once and touches nothing.
    QString refusal;
    if (!Diagnostics::isTestMode(mode))
        refusal = QStringLiteral("Unknown test mode");
    else if (numberOfCards < 1)
        refusal = QStringLiteral("Invalid number of cards");
    if (!refusal.isEmpty()) {
        Log.warning(QStringLiteral("WARN: Test request refused : ") + refusal);
        publish(responseTopic(base(), QStringLiteral("/test/response"), id), refusedTest(mode, refusal));
        return;
    }

    // The diagnostics pause the lane only when they take the test: a passage under way goes on.
    QDeferred<Test> test = m_diagnostics.performTest(mode, numberOfCards, id);
    if (!test.isPending()) {
        // Refused (a passage or another test under way): the screen and the speaker are theirs, only the asker hears.
        test.done(this, [this](Test finished) { publishTestFinished(finished); });
        return;
    }

    test.progress(this, [this](Test progress) { publishTestProgress(progress); });
    test.done(this, [this](Test finished) { publishTestFinished(finished); });
    emit testStarted(mode, test);
}

void ControlChannel::handleTestCancel(const QByteArray& /*data*/, const QByteArray& topic)
{
    const QString id = requestId(topic);
    const bool cancelled = m_diagnostics.cancelTest();
    publish(responseTopic(base(), QStringLiteral("/test/cancel/response"), id),
        cancelled ? result(true) : result(false, QStringLiteral("No test in progress")));
}

void ControlChannel::handleBoxReset(const QByteArray& /*data*/, const QByteArray& topic)
{
    const QString id = requestId(topic);
    m_terminal.resetBoxCount();
    publish(responseTopic(base(), QStringLiteral("/box/reset/response"), id), result(true));
}

void ControlChannel::handleCameraTrigger(const QByteArray& data, const QByteArray& topic)
{
    const QString id = requestId(topic);
    const QString answerTopic = responseTopic(base(), QStringLiteral("/cameras/trigger/response"), id);
    const QStringList names = cameraNames(data);
    Log.info(QStringLiteral("Received MQTT camera trigger command : rpcId=") + Utils::printable(id)
        + QStringLiteral(" cameras=") + Utils::printable(names.join(QLatin1Char(','))));
    // The cameras serve the passage under way: its trigger id and its readings stay its own.
    if (m_terminal.session()->inProgress()) {
        Log.warning(QStringLiteral("WARN: Camera trigger refused : a passage is in progress"));
        publish(answerTopic, result(false, QStringLiteral("A passage is in progress")));
        return;
    }
    m_terminal.cameras()->cameraProcess(id, names).done(
        this, [this, answerTopic](const manager::CameraManager::Readings& readings) {
            publishStatus();
            publish(answerTopic, cameraTrigger(readings));
        });
}

void ControlChannel::publishTestProgress(const Test& test)
{
    publish(base() + QStringLiteral("/test/progress"), testProgress(test));
}

void ControlChannel::publishTestFinished(const Test& test)
{
    publish(responseTopic(base(), QStringLiteral("/test/response"), test.id()), testResponse(test));
}

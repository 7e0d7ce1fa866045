#include "terminal/Terminal.h"

#include "backend/CardBO.h"
#include "backend/Database.h"
#include "backend/ESB.h"
#include "common/ComponentLog.h"
#include "common/Config.h"
#include "common/ConfigCheck.h"
#include "common/MqttClient.h"
#include "common/Utils.h"
#include "lane/RUDCamera.h"
#include "system/Ethernet.h"
#include "system/IPv4.h"
#include "terminal/Engine.h"
#include "terminal/Zone.h"

#include <QElapsedTimer>
#include <QFileInfo>

namespace {

const ComponentLog Log(QStringLiteral("[Terminal] "));

// Inputs of the I/O board.
constexpr int ButtonInput = 0;
constexpr int LoopInput = 1;

const QString ButtonTopic = QStringLiteral("orvo/ui/button");
const QString LoopPresentTopic = QStringLiteral("orvo/ui/loop/present");
const QString LoopFreeTopic = QStringLiteral("orvo/ui/loop/free");
const QString CameraTriggerTopic = QStringLiteral("orvo/ui/camera/trigger");
const QString BarrierOpenTopic = QStringLiteral("orvo/ui/barrier/open");
const QString BarrierCloseTopic = QStringLiteral("orvo/ui/barrier/close");

QString topicText(const QString& key, const Config& config)
{
    return config.get(key).toString();
}

// The number of a reference list's record that an id names. An id that is no decimal number, a missing one
// included, names none: read as 0 it would show the name of record 0 for a terminal that has no id.
std::optional<int> referenceId(const QString& id)
{
    bool ok = false;
    const int number = id.toInt(&ok, 10);
    return ok ? std::optional<int>(number) : std::nullopt;
}

QString activeText(bool active)
{
    return active ? QStringLiteral("active") : QStringLiteral("inactive");
}

QString occupiedText(bool occupied)
{
    return occupied ? QStringLiteral("occupied") : QStringLiteral("free");
}

} // namespace

const QString Terminal::EntryModel = QStringLiteral("ELR19093");
const QString Terminal::ExitModel = QStringLiteral("ELG0909");
const QString Terminal::EntryType = QStringLiteral("CARD_VENDING_MACHINE");
const QString Terminal::ExitType = QStringLiteral("CARD_COLLECTION_MACHINE");
const QStringList Terminal::SimulationTopics { ButtonTopic, LoopPresentTopic, LoopFreeTopic, CameraTriggerTopic,
    BarrierOpenTopic, BarrierCloseTopic };

Terminal::Terminal(Config& config, manager::MqttClient& mqtt, QObject* parent, const QString& programDirectory,
    const QHostAddress& cameraListenAddress)
    : Terminal(config, mqtt, Backend::CardBO::Timing(), parent, programDirectory, cameraListenAddress)
{
}

Terminal::Terminal(Config& config, manager::MqttClient& mqtt, const Backend::CardBO::Timing& backOfficeTiming,
    QObject* parent, const QString& programDirectory, const QHostAddress& cameraListenAddress)
    : Backend::TerminalView(parent)
    , m_config(config)
    , m_mqtt(mqtt)
    , m_rfid(mqtt, topicText(QStringLiteral("topics/rfid"), config))
    , m_dispenser(mqtt, topicText(QStringLiteral("topics/dispenser"), config))
    , m_storageBox(config)
    , m_cardIssuer(&m_rfid, &m_dispenser)
    , m_network(mqtt, topicText(QStringLiteral("topics/network"), config))
    , m_update(mqtt, topicText(QStringLiteral("topics/update"), config))
    , m_barrier(config)
    , m_button(m_board, ButtonInput)
    , m_loop(m_board, LoopInput)
    , m_cameras(config, mqtt, m_network, nullptr, programDirectory, cameraListenAddress)
    , m_database(new Backend::Database(config, this))
    , m_cardBO(new Backend::CardBO(config, *m_database, *this, backOfficeTiming, &QDateTime::currentDateTime, this))
    , m_esb(new Backend::ESB(config, this))
    , m_session(new Session(this))
    , m_zone(new Zone(config, this, this))
    , m_now(&QDateTime::currentDateTime)
    , m_engineFactory(&Terminal::createLaneEngine)
{
    qRegisterMetaType<Session::State>();
    init();
    for (const QString& topic : SimulationTopics)
        m_mqtt.subscribe(topic, 0);
    m_simulation = connect(&m_mqtt, &manager::MqttClient::received, this, &Terminal::onMqttReceived);
}

Terminal::~Terminal()
{
    m_engine.reset();
    m_released.clear();
    // The members go next, and some of them announce their end (pending card operations fail, a barrier command in
    // flight is dropped): none of that may reach a terminal that is already half gone.
    cutLinks();
    disconnect(m_simulation);
}

QString Terminal::stateToStr(State state)
{
    return Utils::enumKey(state, QStringLiteral("Unknown"));
}

bool Terminal::isOccupied() const
{
    return m_session->state() != Session::Idle;
}

QString Terminal::customsName() const
{
    const std::optional<int> id = referenceId(m_customsId);
    return id ? m_database->findCustoms(*id).name : QString();
}

QString Terminal::locationName() const
{
    const std::optional<int> id = referenceId(m_locationId);
    return id ? m_database->findLocation(*id).name : QString();
}

int Terminal::uptime() const
{
    // QElapsedTimer reads the monotonic clock here: the time since its reference (the boot), not since this program
    // started.
    QElapsedTimer now;
    now.start();
    return int(now.msecsSinceReference() / 1000);
}

int Terminal::cardLevelPercent() const
{
    if (m_type == EntryType)
        return m_dispenser.cartridgePercent();
    if (m_type == ExitType)
        return m_storageBox.levelPercent();
    return 0;
}

QString Terminal::cardLevel() const
{
    return Utils::levelToStr(cardLevelPercent());
}

std::optional<Terminal::Progress> Terminal::updateProgressFor(const QString& status, int progressPercent)
{
    // The statuses exclude one another, so at most one of them speaks.
    if (status == QLatin1String("Downloading"))
        return Progress { QStringLiteral("Downloading"), progressPercent };
    if (status == QLatin1String("Installing"))
        return Progress { QStringLiteral("Installing"), 0 };
    if (status.contains(QLatin1String("failed")))
        return Progress { status, 100 };
    if (status == QLatin1String("Installation success"))
        return Progress { QStringLiteral("Updated"), 100 };
    return std::nullopt;
}

QString Terminal::typeForModel(const QString& model)
{
    if (model == EntryModel)
        return EntryType;
    if (model == ExitModel)
        return ExitType;
    return {};
}

void Terminal::setNow(Now now)
{
    m_now = now ? std::move(now) : Now(&QDateTime::currentDateTime);
}

void Terminal::setEngineFactory(EngineFactory factory)
{
    m_engineFactory = factory ? std::move(factory) : EngineFactory(&Terminal::createLaneEngine);
}

QStringList Terminal::watchedPaths() const
{
    return m_watcher.files() + m_watcher.directories();
}

// --- Start and stop ------------------------------------------------------------------------------------------------

void Terminal::start()
{
    if (m_state != Init && m_state != Stopped)
        return;
    // Until readiness moves the state on, a second start finds the state as it was: the links stand once.
    if (!m_links.isEmpty())
        return;
    Log.info(QStringLiteral("Starting Terminal engine"));

    link(connect(&m_config, &Config::configChanged, this, &Terminal::onConfigChanged));
    link(connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &Terminal::onFileChanged));
    link(connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &Terminal::onDirectoryChanged));
    link(connect(&m_update, &manager::Update::progressPercentChanged, this, &Terminal::onUpdateProgress));
    link(connect(&m_update, &manager::Update::statusChanged, this, &Terminal::onUpdateProgress));
    link(connect(&m_dispenser, &manager::Dispenser::modelChanged, this, &Terminal::onDispenserModelChanged));
    link(connect(&m_dispenser, &manager::Dispenser::cartridgePercentChanged, this, &Terminal::cardLevelPercentChanged));
    link(connect(&m_dispenser, &manager::Dispenser::cartridgeChanged, this, &Terminal::cardLevelChanged));
    link(connect(&m_storageBox, &StorageBox::levelPercentChanged, this, &Terminal::cardLevelPercentChanged));
    link(connect(&m_storageBox, &StorageBox::levelChanged, this, &Terminal::cardLevelChanged));
    link(connect(&m_cardIssuer, &manager::CardIssuer::stateChanged, this, &Terminal::updateState));
    link(connect(&m_cardIssuer, &manager::CardIssuer::cardDisposed, this, &Terminal::onCardDisposed));
    link(connect(&m_button, &manager::Button::pressed, this, &Terminal::onButtonPressed));
    link(connect(&m_barrier, &manager::Barrier::stateChanged, this, &Terminal::updateState));
    // The priority flag changes without the barrier's state: readiness reads it all the same.
    link(connect(&m_barrier, &manager::Barrier::isPriorityChanged, this, &Terminal::updateState));
    link(connect(m_cardBO, &Backend::CardBO::stateChanged, this, &Terminal::updateState));
    // Queued: the state is judged once the change that ended a passage has returned to the event loop.
    link(connect(m_session, &Session::stateChanged, this, &Terminal::updateState, Qt::QueuedConnection));
    link(connect(m_session, &Session::stateChanged, this, &Terminal::isOccupiedChanged));
    link(connect(this, &Terminal::typeChanged, this, &Terminal::onTypeChanged));
    link(connect(this, &Terminal::serialNumChanged, this, &Terminal::updateState));
    link(connect(this, &Terminal::customsIdChanged, this, &Terminal::updateState));
    link(connect(this, &Terminal::locationIdChanged, this, &Terminal::updateState));
    link(connect(this, &Terminal::stateChanged, this, &Terminal::updateEngine, Qt::QueuedConnection));
    m_cardBO->start();
    if (m_engine && !m_paused)
        m_engine->start();
    updateState();
}

void Terminal::stop()
{
    if (m_state == Stopped)
        return;
    Log.info(QStringLiteral("Stopping Terminal engine"));
    m_cardBO->stop();
    if (m_engine)
        m_engine->stop();
    cutLinks();
    setState(Stopped, QStringLiteral("User request"));
}

bool Terminal::pause()
{
    // Stopping the engine now would abort the truck's passage with its card inside.
    if (m_session->inProgress()) {
        Log.warning(QStringLiteral("WARN: Not pausing during a passage : ") + Session::stateToStr(m_session->state()));
        return false;
    }
    m_paused = true;
    if (m_engine && m_engine->isRunning())
        m_engine->stop();
    return true;
}

void Terminal::resume()
{
    // Only the end of a test that did pause: a refused one finds the lane as it was, maybe mid-passage.
    if (!m_paused)
        return;
    m_paused = false;
    if (m_engine && engineMayRun() && m_session->state() == Session::Stopped)
        m_engine->start();
}

bool Terminal::engineMayRun() const
{
    return !m_paused && m_state != Error && m_state != Stopped && m_state != Init;
}

void Terminal::cutLinks()
{
    for (const QMetaObject::Connection& connection : qAsConst(m_links))
        disconnect(connection);
    m_links.clear();
}

void Terminal::setState(State state, const QString& reason)
{
    if (m_state == state && m_reason == reason)
        return;
    // One pass over the pattern: a reason from outside may hold "%1" itself.
    Log.info(QStringLiteral("State changed : (%1) %2 %3")
                 .arg(QString::number(int(state)), stateToStr(state),
                     reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + QLatin1Char(')')));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
    if (state == Ready || state == Error)
        logStateReport();
}

// --- Readiness and the engine ----------------------------------------------------------------------------------

std::optional<Terminal::Readiness> Terminal::readiness(const ReadinessInputs& in)
{
    if (in.passage)
        return std::nullopt;
    const auto error = [](const QString& reason) { return Readiness { Error, reason }; };

    if (!in.backOffice)
        return error(QStringLiteral("No backend instance"));
    if (*in.backOffice == Backend::CardBO::NotRegistered)
        return error(QStringLiteral("Terminal not registered"));
    if (*in.backOffice == Backend::CardBO::Disabled)
        return error(QStringLiteral("Terminal disabled"));

    if (in.issuer == manager::CardIssuer::Error)
        return error(in.issuerReason);
    if (!in.barrierActive)
        return error(QStringLiteral("Barrier inactive"));
    if (in.barrierPriority)
        return error(QStringLiteral("Barrier priority open"));

    if (in.deviceId.isEmpty())
        return error(QStringLiteral("Missing Device id"));
    if (in.customsId.isEmpty())
        return error(QStringLiteral("Missing Customs id"));
    if (in.locationId.isEmpty())
        return error(QStringLiteral("Missing Location id"));
    if (in.type.isEmpty())
        return error(QStringLiteral("Missing Terminal type"));

    if (!in.engine)
        return error(QStringLiteral("Unsupported dispenser model"));
    return Readiness { Ready, QString() };
}

Terminal::ReadinessInputs Terminal::readinessInputs() const
{
    ReadinessInputs in;
    in.passage = m_session && m_session->inProgress();
    if (m_cardBO)
        in.backOffice = m_cardBO->state();
    in.issuer = m_cardIssuer.state();
    in.issuerReason = m_cardIssuer.reason();
    in.barrierActive = m_barrier.active();
    in.barrierPriority = m_barrier.isPriority();
    in.deviceId = m_deviceId;
    in.customsId = m_customsId;
    in.locationId = m_locationId;
    in.type = m_type;
    in.engine = !m_engine.isNull();
    return in;
}

void Terminal::updateState()
{
    // A stopped terminal judges nothing, also where a change queued before the stop comes after it.
    if (m_links.isEmpty())
        return;
    ReadinessInputs in = readinessInputs();
    // Whether an engine is to be made is decided by the checks before the engine's.
    const bool hadEngine = in.engine;
    in.engine = true;
    std::optional<Readiness> verdict = readiness(in);
    if (!verdict)
        return;
    if (verdict->state == Ready && !hadEngine) {
        createEngine();
        in.engine = !m_engine.isNull();
        verdict = readiness(in);
    }
    setState(verdict->state, verdict->reason);
}

void Terminal::createEngine()
{
    Log.info(QStringLiteral("Creating terminal engine for : ") + m_type);
    if (m_type != EntryType && m_type != ExitType) {
        Log.critical(QStringLiteral("ERROR: Terminal type not supported"));
        return;
    }
    m_engine = m_engineFactory(this, m_type);
    if (!m_engine)
        return;
    connect(m_engine.data(), &Engine::sessionStarted, this, &Terminal::sessionStarted);
    connect(m_engine.data(), &Engine::sessionFinished, this, &Terminal::sessionFinished);
    // A test that holds the lane starts it when it ends.
    if (!m_paused)
        m_engine->start();
    emit sessionChanged();
}

void Terminal::onTypeChanged()
{
    Log.warning(QStringLiteral("WARN: Terminal type changed : ") + m_type);
    releaseEngine();
    updateState();
}

void Terminal::releaseEngine()
{
    if (!m_engine)
        return;
    QSharedPointer<Engine> engine = std::move(m_engine);
    // A passage under way is finished by the engine that began it (its card handed out or back, its report sent):
    // dropped at once, it would be lost, its card left in the path and its truck served twice. The engine then
    // stops, the session leaves the passage (Stopped), so the state is judged again and the engine of the new type
    // made.
    m_released.append(engine);
    Engine* released = engine.data();
    connect(released, &Engine::retired, this, [this, released] {
        // What was queued for it (its Stopped, a passage's close) is delivered first; then it goes, and with it every
        // answer and timer still bound to it.
        QMetaObject::invokeMethod(
            this,
            [this, released] {
                for (int i = 0; i < m_released.size(); ++i) {
                    if (m_released.at(i).data() == released) {
                        m_released.removeAt(i);
                        break;
                    }
                }
                updateState();
            },
            Qt::QueuedConnection);
    });
    released->retire();
}

Engine* Terminal::laneEngine() const
{
    if (m_engine)
        return m_engine.data();
    // An engine let go that still finishes its passage serves the lane until then.
    for (int i = m_released.size() - 1; i >= 0; --i) {
        if (m_released.at(i)->isRunning())
            return m_released.at(i).data();
    }
    return nullptr;
}

void Terminal::updateEngine()
{
    // As for the state: a stopped terminal's engine stays stopped.
    if (!m_engine || m_links.isEmpty())
        return;
    if (m_state == Error) {
        if (m_session->state() != Session::Stopped) {
            Log.warning(QStringLiteral("WARN: Terminal in error state : stopping engine"));
            m_engine->stop();
        }
        return;
    }
    // A test holds the lane: it starts the engine again when it ends.
    if (m_paused)
        return;
    if (m_session->state() == Session::Stopped) {
        Log.warning(QStringLiteral("WARN: Terminal recovered from error: starting engine"));
        m_engine->start();
    }
}

void Terminal::logStateReport() const
{
    const auto line = [](const QString& text) { Log.info(text); };
    const QString rule = QStringLiteral("-------------------------------------------------");
    line(rule);
    line(QStringLiteral(" TERMINAL STATE"));
    line(rule);
    line(QStringLiteral(" Serial Num : %1").arg(m_deviceId));
    line(QStringLiteral(" Type       : %1").arg(m_type));
    line(QStringLiteral(" State      : %1").arg(stateToStr(m_state)));
    line(QStringLiteral(" Reason     : %1").arg(m_reason));
    line(QStringLiteral(" Customs    : (%1) %2").arg(m_customsId, customsName()));
    line(QStringLiteral(" Location   : (%1) %2").arg(m_locationId, locationName()));
    line(QStringLiteral(" Uptime     : %1").arg(uptime()));
    line(QStringLiteral("--- CARDS ---------------------------------------"));
    line(QStringLiteral(" RFID       : %1").arg(activeText(m_rfid.active())));
    line(QStringLiteral(" Dispenser  : %1").arg(activeText(m_dispenser.active())));
    line(QStringLiteral(" Card Level : %1 (%2%)").arg(cardLevel()).arg(cardLevelPercent()));
    line(QStringLiteral("--- STORAGE BOX ---------------------------------"));
    line(QStringLiteral(" Card count : %1 of %2").arg(m_storageBox.count()).arg(m_storageBox.capacity()));
    line(QStringLiteral(" Fill Level : %1 (%2%)").arg(m_storageBox.level()).arg(m_storageBox.levelPercent()));
    line(QStringLiteral("--- CAMERAS -------------------------------------"));
    line(QStringLiteral(" Pres. Loop : %1").arg(occupiedText(m_loop.isOccupied())));
    for (const RUDCamera* camera : m_cameras.list())
        line(QStringLiteral(" %1 : %2").arg(camera->type().toUpper(), camera->status()));
    line(QStringLiteral("--- BARRIER -------------------------------------"));
    line(QStringLiteral(" Active     : %1").arg(m_barrier.active() ? QStringLiteral("yes") : QStringLiteral("no")));
    line(QStringLiteral(" Reason     : %1").arg(m_barrier.reason()));
    line(
        QStringLiteral(" State      : %1").arg(m_barrier.isOpen() ? QStringLiteral("open") : QStringLiteral("closed")));
    line(QStringLiteral(" Loop A     : %1").arg(occupiedText(m_barrier.loopA())));
    line(QStringLiteral(" Loop B     : %1").arg(occupiedText(m_barrier.loopB())));
    line(QStringLiteral("--- CARD BO -------------------------------------"));
    line(QStringLiteral(" State      : %1").arg(Utils::enumKey(m_cardBO->state())));
    line(QStringLiteral(" Reason     : %1").arg(m_cardBO->reason()));
    line(QStringLiteral("--- ESB -----------------------------------------"));
    line(QStringLiteral(" State      : %1").arg(Utils::enumKey(m_esb->state())));
    line(QStringLiteral(" Reason     : %1").arg(m_esb->reason()));
    line(QStringLiteral(" Last comms : %1").arg(m_esb->lastComms().toString()));
    line(rule);
}

// --- What the back office reads ------------------------------------------------------------------------------------

Backend::TerminalView::Devices Terminal::deviceStates() const
{
    Devices devices;
    devices.rfidActive = m_rfid.active();
    devices.rfidError = m_rfid.error();
    devices.dispenserActive = m_dispenser.active();
    devices.barrierActive = m_barrier.active();
    devices.barrierReason = m_barrier.reason();
    devices.ntpSynced = m_clock.ntpSynced();
    return devices;
}

QList<Backend::TerminalView::Camera> Terminal::cameraStates() const
{
    QList<Camera> cameras;
    for (const RUDCamera* camera : m_cameras.list())
        cameras.append({ camera->type(), camera->status(), camera->vorezId() });
    return cameras;
}

Backend::TerminalView::Network Terminal::networkSettings() const
{
    const manager::Ethernet* ethernet = m_network.ethernet();
    if (!ethernet)
        return {};
    const IPv4* ipv4 = ethernet->ipv4();
    return { ipv4->address(), ipv4->gateway(), ipv4->dns0(), ipv4->dns1() };
}

QString Terminal::softwareVersion() const
{
    return m_update.current();
}

void Terminal::startSoftwareUpdate(const QString& version, const QString& url, const QString& md5)
{
    // Every heartbeat names the version until it is installed: a download under way or done is not started again.
    // One that failed, or that a service gone away can no longer finish, may be.
    const QString status = m_update.status();
    const bool given = version == m_update.pending()
        || (version == m_updateVersion && !status.contains(QLatin1String("failed"), Qt::CaseInsensitive)
            && status != QLatin1String("Disconnected") && status != QLatin1String("Service not running"));
    if (given) {
        qCDebug(Log.category()).noquote()
            << Log.prefix() + QStringLiteral("Software update already under way : ") + Utils::printable(version);
        return;
    }
    m_updateVersion = version;
    m_update.trigger(version, url, md5);
}

// --- Identity --------------------------------------------------------------------------------------------------------

const QList<Terminal::Identity>& Terminal::identities()
{
    static const QList<Identity> list {
        { QStringLiteral("terminal/deviceId"), &Terminal::setDeviceId },
        { QStringLiteral("terminal/customsId"), &Terminal::setCustomsId },
        { QStringLiteral("terminal/locationId"), &Terminal::setLocationId },
    };
    return list;
}

void Terminal::init()
{
    for (const Identity& identity : identities())
        (this->*identity.set)(resolveIdentity(m_config.get(identity.key).toString()));
}

QString Terminal::resolveIdentity(const QString& text)
{
    // A value with "/" or "." is a path, and so is a bare name that a file in the working directory has: the
    // configuration file may name an identity file either way. A value set from outside the terminal never names a
    // file: the channel and the back office refuse one that does when it is set.
    if (text.contains(QLatin1Char('/')) || text.contains(QLatin1Char('.')) || QFileInfo::exists(text))
        return loadIdentity(text);
    if (!ConfigCheck::isIdentity(text)) {
        Log.critical(QStringLiteral("ERROR: Not an identity : ") + Utils::printable(text, 128));
        return {};
    }
    return text;
}

QString Terminal::loadIdentity(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        Log.critical(QStringLiteral("ERROR: File does not exist : ") + Utils::printable(path));
        const QString directory = info.absolutePath();
        Log.info(QStringLiteral("Watching path for file creation : ") + Utils::printable(directory));
        m_watcher.addPath(directory);
        return {};
    }
    // Only a plain file of an identity's size is read: a pipe would block the terminal for good, a device like
    // /dev/zero never end. A link to it is the technician's, and followed.
    const Utils::SmallFile file = Utils::readSmallFile(path, MaxIdentityBytes, true);
    if (file.state != Utils::SmallFile::Regular) {
        Log.critical(QStringLiteral("ERROR: Could not open file : ") + Utils::printable(path));
        return {};
    }
    const int nul = file.content.indexOf('\0');
    const QString text = QString::fromUtf8(nul < 0 ? file.content : file.content.left(nul)).trimmed();
    m_watcher.addPath(path);
    // Whatever file the key names, its contents go to the info document, the log and every back-office request:
    // only a short printable id is taken.
    if (!ConfigCheck::isIdentity(text)) {
        Log.critical(QStringLiteral("ERROR: File does not hold an identity : ") + Utils::printable(path));
        return {};
    }
    return text;
}

void Terminal::setDeviceId(const QString& id)
{
    if (m_deviceId == id)
        return;
    Log.info(QStringLiteral("Device ID changed : ") + Utils::printable(id));
    m_deviceId = id;
    emit serialNumChanged();
}

void Terminal::setCustomsId(const QString& id)
{
    if (m_customsId == id)
        return;
    Log.info(QStringLiteral("Customs ID changed : ") + Utils::printable(id));
    m_customsId = id;
    emit customsIdChanged();
}

void Terminal::setLocationId(const QString& id)
{
    if (m_locationId == id)
        return;
    Log.info(QStringLiteral("Location ID changed : ") + Utils::printable(id));
    m_locationId = id;
    emit locationIdChanged();
}

void Terminal::onFileChanged(const QString& path)
{
    Log.info(QStringLiteral("File changed : ") + Utils::printable(path));
    for (const Identity& identity : identities()) {
        if (m_config.get(identity.key).toString() == path)
            (this->*identity.set)(loadIdentity(path));
    }
    // A file replaced on disk (written elsewhere and renamed over it) is a new file: watched again under its path.
    // A path still watched is left as it is; one that is gone cannot be watched and waits for its directory.
    m_watcher.addPath(path);
}

void Terminal::onDirectoryChanged(const QString& path)
{
    qCDebug(Log.category()).noquote() << Log.prefix() + QStringLiteral("Directory changed : ") + Utils::printable(path);
    for (const Identity& identity : identities()) {
        const QString file = m_config.get(identity.key).toString();
        if (!createdRecently(file))
            continue;
        Log.info(QStringLiteral("File created : ") + Utils::printable(file));
        (this->*identity.set)(loadIdentity(file));
    }
}

bool Terminal::createdRecently(const QString& path) const
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    // The birth time where the file system keeps one; else the last change of the file's metadata, which creation
    // sets too (a file rewritten in place then counts as new and is read again, which does no harm).
    QDateTime created = info.birthTime();
    if (!created.isValid())
        created = info.metadataChangeTime();
    return created.isValid() && qAbs(created.msecsTo(m_now())) < CreatedRecentlyMs;
}

// --- Type, card level and side reactions --------------------------------------------------------------------------

void Terminal::setType(const QString& type)
{
    if (m_type == type)
        return;
    m_type = type;
    emit typeChanged();
}

void Terminal::onDispenserModelChanged()
{
    const QString model = m_dispenser.model();
    Log.warning(QStringLiteral("WARN: Dispenser model changed : ") + Utils::printable(model));
    setType(typeForModel(model));
}

void Terminal::onConfigChanged(const QVariantMap& changes)
{
    if (!Config::contains(changes, QStringLiteral("terminal\\/.+")))
        return;
    Log.warning(QStringLiteral("WARN: Configuration changed. Applying."));
    // A changed identity key is taken at once, as a changed identity file is: a terminal that has not registered
    // cannot be restarted from afar.
    for (const Identity& identity : identities()) {
        if (changes.contains(identity.key))
            (this->*identity.set)(resolveIdentity(m_config.get(identity.key).toString()));
    }
}

void Terminal::onUpdateProgress()
{
    if (const std::optional<Progress> progress = updateProgressFor(m_update.status(), m_update.progressPercent()))
        emit updateProgress(progress->oper, progress->progress);
}

void Terminal::onCardDisposed(Tag::Ptr card)
{
    Log.info(QStringLiteral("Card disposed : uid=%1").arg(Utils::uidOrNone(card)));
    m_storageBox.incrCount(1);
    Log.info(QStringLiteral("Card Storage box : ") + m_storageBox.toString());
}

void Terminal::onButtonPressed()
{
    // At an entry lane the button belongs to the engine.
    if (m_type != ExitType)
        return;
    Log.warning(QStringLiteral("WARN: Internal button pressed"));
    resetBoxCount();
}

void Terminal::resetBoxCount()
{
    Log.warning(QStringLiteral("WARN: Resettig card storage box counter"));
    m_storageBox.resetCount();
    Log.info(QStringLiteral("Card Storage box : ") + m_storageBox.toString());
}

// --- Lane simulation -----------------------------------------------------------------------------------------------

void Terminal::onMqttReceived(const QByteArray& /*data*/, const QByteArray& from)
{
    // Every message of the shared client arrives here; only the exact simulation topics act.
    const QString topic = QString::fromUtf8(from);
    if (topic == ButtonTopic) {
        Log.info(QStringLiteral("On button pressed from MQTT"));
        if (Engine* engine = laneEngine())
            engine->simButtonPressed();
    } else if (topic == LoopPresentTopic) {
        Log.info(QStringLiteral("On Vehicle Present from MQTT"));
        if (Engine* engine = laneEngine())
            engine->simLoopPresent();
    } else if (topic == LoopFreeTopic) {
        Log.info(QStringLiteral("On Vehicle Free from MQTT"));
        if (Engine* engine = laneEngine())
            engine->simLoopFree();
    } else if (topic == CameraTriggerTopic) {
        Log.info(QStringLiteral("On Camera trigger from MQTT"));
        // A trigger by hand: the readings are of no passage and go nowhere. During a passage it would put its own
        // id on the cameras and take the passage's readings from it.
        if (m_session->inProgress()) {
            Log.warning(QStringLiteral("WARN: Camera trigger refused : a passage is in progress"));
            return;
        }
        m_cameras.cameraProcess(QString(), {});
    } else if (topic == BarrierOpenTopic) {
        openBarrier();
    }
}

void Terminal::openBarrier()
{
    Log.info(QStringLiteral("Openning barrier from MQTT"));
    // Only logged, and nothing of the terminal is touched: the answer may come while the terminal is going.
    m_barrier.open(false).done([] { Log.info(QStringLiteral("BARRIER Openned")); }).failZero([] {
        Log.critical(QStringLiteral("ERROR: Failed to open barrier"));
    });
}

/*
 * Drives the terminal's screen and wires the lane, the maintenance sessions, the diagnostics, the
 * event log and the control channel to the QML interface. Screen choices come from decide(), which
 * reads only a Situation snapshot and the timings. It returns an Outcome that apply() turns into
 * message lines and a screen. m_screenTimer ends a timed screen by asking the idle rule again, and
 * m_resultHeld guards a test's result against idle decisions. The constructor builds the parts in
 * dependency order and exposes them to QML before load(); the destructor tears them down from the
 * interface inward.
 */
#include "app/GUIManager.h"

#include "app/Event.h"
#include "app/EventLogin.h"
#include "app/EventLogout.h"
#include "app/ShownFrames.h"
#include "app/Test.h"
#include "backend/CardBO.h"
#include "common/ComponentLog.h"
#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "common/Logger.h"
#include "common/Utils.h"
#include "lane/RUDReading.h"
#include "qml/QmlResources.h"
#include "system/Connection.h"
#include "system/IPv4.h"
#include "system/Network.h"
#include "system/Update.h"
#include "terminal/Zone.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml>

#include <algorithm>
#include <limits>

namespace {

const ComponentLog Log(QStringLiteral("[GUIManager] "));

// Played after a test: the first for a pass, the second for a failure or a cancel.
const QString ValidSound = QStringLiteral("/opt/orvo/prax-terminal-ui/Valid.wav");
const QString InvalidSound = QStringLiteral("/opt/orvo/prax-terminal-ui/Invalid.wav");

// "i of n (p%)" of a test's cards.
QString cardCounts(const Test& test)
{
    // Example: card 3 of 10 at 30 percent gives "3 of 10 (30%)".
    return QStringLiteral("%1 of %2 (%3%)").arg(test.currCardIndex()).arg(test.numberOfCards()).arg(test.percent());
}

} // namespace

const QUrl GUIManager::MainUrl(QStringLiteral("qrc:/qml/main.qml"));
const QString GUIManager::TranslationFile = QStringLiteral(":/qml/translations/prax-terminal-ui_el_GR.qm");

// Screen names as QML and m_screen know them; every comparison against them is plain string
// equality.
const QString GUIManager::Busy = QStringLiteral("Busy");
const QString GUIManager::CollectScreen = QStringLiteral("CollectScreen");
const QString GUIManager::DispenseScreen = QStringLiteral("DispenseScreen");
const QString GUIManager::ErrorScreen = QStringLiteral("ErrorScreen");
const QString GUIManager::InitPage = QStringLiteral("InitPage");
const QString GUIManager::Login = QStringLiteral("Login");
const QString GUIManager::OutOfOrder = QStringLiteral("OutOfOrder");
const QString GUIManager::Settings = QStringLiteral("Settings");
const QString GUIManager::Success = QStringLiteral("Success");

// Returns the shared defaults table by reference, as ConfigDefaults gives it.
const QVariantMap& GUIManager::Defaults()
{
    return ConfigDefaults::table();
}

// --- Decisions -----------------------------------------------------------------------------------------------------

namespace {

GUIManager::Outcome show(const QString& screen, const char* message)
{
    // tr() runs at decision time, so message follows the language installed then. messageTr keeps
    // the source text, and the time-out is 0, so the screen stays until the next decision.
    return { screen, 0, GUIManager::tr(message), QString::fromUtf8(message) };
}

// The session's row: the screen and message its state gives, or nothing when the row leaves the screen to the idle
// rule (or, for Stopped, changes nothing at all). Only the rows of Idle, WaitUser and DataCollect look at the zone.
std::optional<GUIManager::Outcome> sessionRow(const GUIManager::Situation& situation)
{
    const bool waitRows = situation.session == Session::Idle || situation.session == Session::WaitUser
        || situation.session == Session::DataCollect;
    if (waitRows) {
        // Example: WaitUser with the zone occupied gives Busy "Please wait"; DataCollect with a
        // free zone but the button pressed does too; Idle with a free zone gives nothing.
        const bool busy
            = situation.zoneOccupied || (situation.session == Session::DataCollect && situation.buttonPressed);
        if (busy)
            return show(GUIManager::Busy, QT_TRANSLATE_NOOP("GUIManager", "Please wait"));
        return std::nullopt;
    }
    switch (situation.session) {
    case Session::Permission:
    case Session::CardProcess:
        return show(GUIManager::Busy, QT_TRANSLATE_NOOP("GUIManager", "Please wait"));
    case Session::WaitCollect:
        return show(GUIManager::Success, QT_TRANSLATE_NOOP("GUIManager", "Please collect your card"));
    case Session::Exit:
    case Session::PostExit:
        return show(GUIManager::Success, QT_TRANSLATE_NOOP("GUIManager", "Thank you"));
    case Session::Error:
        // Error has no time-out: the error screen stays until a later decision replaces it.
        return GUIManager::Outcome { GUIManager::ErrorScreen, 0, situation.sessionError, situation.messageTr };
    default:
        return std::nullopt;
    }
}

GUIManager::Outcome idleScreen(const GUIManager::Situation& situation, const GUIManager::Timing& timing)
{
    // An empty screen tells apply() to keep the current one; the message lines are written back as
    // they are.
    GUIManager::Outcome unchanged { QString(), 0, situation.message, situation.messageTr };
    // The technician's pages stay while a technician works on them; any other screen (a passage's, a test's) goes
    // back to the lane's idle page, or the next driver would find no prompt until logout.
    if (situation.maintenance && situation.screen == GUIManager::Settings)
        return unchanged;
    if (situation.resultHeld) {
        // A test's result stays its time (the lane resuming after the test would replace it at once); only a
        // passage under way takes its place.
        if (situation.terminalState == Terminal::Ready) {
            // Example: a held test result on a Ready lane gives way to Busy once a vehicle
            // occupies the zone; with the zone free, the result stays.
            if (const std::optional<GUIManager::Outcome> row = sessionRow(situation))
                return *row;
        }
        return unchanged;
    }
    switch (situation.terminalState) {
    case Terminal::Init:
        // Busy with busyMs: when it runs out, onScreenTimeout asks again, so a long Init keeps
        // re-arming the busy screen.
        return { GUIManager::Busy, timing.busyMs, situation.message, situation.messageTr };
    case Terminal::Ready:
        // A passage under way keeps its screen: a time-out (the login's, say) must not ask for a card while the
        // driver's card waits in the mouth.
        if (const std::optional<GUIManager::Outcome> row = sessionRow(situation))
            return *row;
        // An entry lane shows the dispense screen, and any other lane type the collect screen; the
        // message lines stay.
        unchanged.screen
            = situation.laneType == Terminal::EntryType ? GUIManager::DispenseScreen : GUIManager::CollectScreen;
        return unchanged;
    case Terminal::Error:
        // A failing lane leaves the login page where it is, so a PIN being typed is not cut off.
        if (situation.screen == GUIManager::Login)
            return unchanged;
        // Only a reason containing "not registered" leads to the init page; any other error reason
        // gives out of order.
        unchanged.screen = situation.reason.contains(QLatin1String("not registered")) ? GUIManager::InitPage
                                                                                      : GUIManager::OutOfOrder;
        return unchanged;
    // Busy and Stopped leave the screen and the lines as they are.
    case Terminal::Busy:
    case Terminal::Stopped:
        break;
    }
    return unchanged;
}

} // namespace

GUIManager::Outcome GUIManager::decide(Trigger trigger, const Situation& situation, const Timing& timing)
{
    // Reads nothing but its arguments, so a decision can be checked from a built Situation alone.
    const Outcome unchanged { QString(), 0, situation.message, situation.messageTr };
    if (trigger == Trigger::Idle)
        return idleScreen(situation, timing);

    const bool waitRows = situation.session == Session::Idle || situation.session == Session::WaitUser
        || situation.session == Session::DataCollect;
    // A zone change counts only while the session waits for a driver; mid-passage it changes
    // nothing, not even the lines.
    if (trigger == Trigger::Zone && !waitRows)
        return unchanged;
    // A stopped session keeps the screen and the lines for every trigger but Idle.
    if (situation.session == Session::Stopped)
        return unchanged;
    if (const std::optional<Outcome> row = sessionRow(situation))
        return *row;
    // A held test result survives session changes that give no row of their own.
    if (situation.resultHeld)
        return unchanged;
    // Both lines cleared, then the idle screen.
    Situation cleared = situation;
    cleared.message.clear();
    cleared.messageTr.clear();
    // Example: outside maintenance, a session back to Idle after Exit on an entry lane with the
    // zone free clears both lines, then shows the dispense screen.
    return idleScreen(cleared, timing);
}

int GUIManager::displayOffInterval(qint64 minutes, qint64 minuteMs)
{
    // Zero or negative minutes give 0, which onScreenChanged takes as no display-off timer.
    if (minutes <= 0)
        return 0;
    // Minutes up to the display page's 86400, or any number from the file: computed in 64 bits and clamped, so that
    // a long interval stays long instead of wrapping into a short or negative one.
    const qint64 limit = std::numeric_limits<int>::max();
    // Example: 86400 minutes of 60000 ms exceed 2147483647 / 60000 = 35791 and give 2147483647; 5
    // minutes give 300000.
    if (minutes > limit / std::max<qint64>(minuteMs, 1))
        return int(limit);
    return int(std::min(minutes * minuteMs, limit));
}

// --- Construction --------------------------------------------------------------------------------------------------

GUIManager::GUIManager(Config& config)
    : GUIManager(config, Options())
{
}

GUIManager::GUIManager(Config& config, Options options)
    : m_engine(std::make_unique<QQmlApplicationEngine>())
    , m_rootContext(m_engine->rootContext())
    , m_config(config)
    , m_options(std::move(options))
{
    // Hooks left empty get the real ones: the application's exit and the system clock.
    if (!m_options.exit)
        m_options.exit = [](int status) { QCoreApplication::exit(status); };
    if (!m_options.now)
        m_options.now = &QDateTime::currentDateTime;
    m_inspector
        = std::make_unique<manager::Inspector>(m_mqtt, m_config.get(QStringLiteral("topics/inspector")).toString());
    m_terminal = std::make_unique<Terminal>(
        m_config, m_mqtt, nullptr, m_options.programDirectory, m_options.cameraListenAddress);
    // Diagnostics share the controller's clock and timings; each override below applies only when
    // its option is set.
    m_diagnostics = std::make_unique<Diagnostics>(*m_terminal);
    m_diagnostics->setNow(m_options.now);
    m_diagnostics->setTiming(m_options.timing.diagnostics);
    if (!m_options.usbRoot.isEmpty())
        m_diagnostics->setUsbRoot(m_options.usbRoot);
    if (!m_options.sdCardDevice.isEmpty())
        m_diagnostics->setSdCardDevice(m_options.sdCardDevice);
    if (!m_options.reportFolder.isEmpty())
        m_diagnostics->setReportFolder(m_options.reportFolder);
    m_sessions = std::make_unique<SessionManager>(m_config, m_options.timing.sessionMs);
    // An explicit file wins, then events.ini in programDirectory, then the one beside the
    // executable.
    QString eventFile = m_options.eventFile;
    if (eventFile.isEmpty()) {
        eventFile = m_options.programDirectory.isEmpty() ? EventManager::defaultFileName()
                                                         : m_options.programDirectory + QStringLiteral("/events.ini");
    }
    // The log shares the injected clock, so its period bounds and the stamps pushed here come from
    // the same source.
    m_events = std::make_unique<EventManager>(m_config, eventFile, m_options.now);
    m_channel = std::make_unique<ControlChannel>(
        ControlChannel::Parts { m_config, m_mqtt, *m_terminal, *m_diagnostics, *m_sessions },
        m_options.timing.brokerFallbackMs);

    // Log level and outputs take effect from here; later log/ changes reapply them in
    // onConfigChanged.
    applyLogSettings(m_config);

    // Kept in m_links so the destructor can cut them before it tears down the parts.
    m_links.append(connect(&m_config, &Config::configChanged, this, &GUIManager::onConfigChanged));
    m_links.append(connect(&m_config, &Config::configFileChanged, this, &GUIManager::onConfigFileChanged));
    m_config.print();

    // Types and context properties go in before load() creates the interface.
    setupQml();
    // Broker up goes to the idle rule; broker down goes to out of order with "Disconnected",
    // unless maintenance or the login or init page holds the screen.
    connect(m_channel.get(), &ControlChannel::brokerConnected, this, &GUIManager::setIdleScreen);
    connect(m_channel.get(), &ControlChannel::brokerDisconnected, this,
        [this] { setOutOfOrderScreen(QStringLiteral("Disconnected")); });
    connect(m_channel.get(), &ControlChannel::testStarted, this, &GUIManager::showTest);
    m_channel->start();
    wire();
    // The terminal runs only when the options ask for it.
    if (m_options.startsTerminal)
        m_terminal->start();
}

GUIManager::~GUIManager()
{
    // The interface goes first, while everything its bindings read still stands.
    m_engine.reset();
    // Then nothing that goes next reaches this controller any more.
    for (const QMetaObject::Connection& link : qAsConst(m_links))
        disconnect(link);
    m_links.clear();
    // The channel goes before the parts it was given references to.
    m_channel.reset();
    disconnect(&m_mqtt, nullptr, this, nullptr);
    // A session ending now would record a logout into a log on its way out.
    disconnect(m_sessions.get(), nullptr, this, nullptr);
    m_sessions.reset();
    // The log outlives the sessions that could push into it; diagnostics go before the terminal
    // they were built on.
    m_events.reset();
    m_diagnostics.reset();
    m_terminal.reset();
    m_inspector.reset();
}

void GUIManager::applyLogSettings(const Config& config)
{
    // Read anew from the configuration on each call: at start and whenever a log/ key changes.
    manager::Logger& logger = manager::Logger::instance();
    logger.setLevel(config.get(QStringLiteral("log/level")).toInt());
    logger.setStderr(config.get(QStringLiteral("log/stderr")).toBool());
    logger.setSyslog(config.get(QStringLiteral("log/syslog")).toBool());
    logger.setColor(config.get(QStringLiteral("log/color")).toBool());
}

void GUIManager::setupQml()
{
    QQuickStyle::setStyle(QStringLiteral("Material"));
    Log.info(QStringLiteral("QtQuick Style name is : ") + QQuickStyle::name());

    // Registered types are what QML imports under these URIs; Session and Test are visible there
    // but only made in C++.
    qmlRegisterType<manager::Connection>("com.orvo.network.connection", 1, 0, "Connection");
    qmlRegisterType<IPv4>("com.orvo.network.ipv4", 1, 0, "IPv4");
    qmlRegisterUncreatableType<Session>(
        "com.orvo.terminal.session", 1, 0, "Session", QStringLiteral("Not creatable in QML"));
    qmlRegisterUncreatableType<Test>("com.orvo.diagnostics.test", 1, 0, "Test", QStringLiteral("Not creatable in QML"));
    // Lets Test values travel by name in QVariant and queued signals.
    qRegisterMetaType<Test>("Test");

    // The icons in their colours, drawn once on the CPU instead of by a shader effect on every frame.
    addImageProviders(*m_engine);
    // Context properties must exist before load() so the first bindings find them; each points to
    // an object this controller owns or reaches through the terminal.
    m_rootContext->setContextProperty(QStringLiteral("manager"), this);
    m_rootContext->setContextProperty(QStringLiteral("board"), m_terminal->board());
    m_rootContext->setContextProperty(QStringLiteral("inspector"), m_inspector.get());
    m_rootContext->setContextProperty(QStringLiteral("eventLogManager"), m_events.get());
    m_rootContext->setContextProperty(QStringLiteral("network"), m_terminal->network());
    m_rootContext->setContextProperty(QStringLiteral("terminal"), m_terminal.get());

    // Any timed screen ends in onScreenTimeout, which clears a held result and asks the idle rule.
    connect(&m_screenTimer, &QTimer::timeout, this, &GUIManager::onScreenTimeout);
    // The interface opens on Busy "Initializing" for initMs, after which the idle rule picks the
    // screen.
    showBusy(m_options.timing.initMs, QT_TRANSLATE_NOOP("GUIManager", "Initializing"));
}

void GUIManager::wire()
{
    Terminal* terminal = m_terminal.get();
    // The session manager's links are not kept in m_links; the destructor cuts them all at once
    // instead.
    connect(m_sessions.get(), &SessionManager::accessGranted, this, &GUIManager::settingsAccessGranted);
    connect(m_sessions.get(), &SessionManager::accessDenied, this, &GUIManager::settingsAccessDenied);
    connect(m_sessions.get(), &SessionManager::sessionActiveChanged, this, &GUIManager::onMaintenanceSessionChanged);
    // Started only by onScreenChanged while out of order.
    connect(&m_displayOffTimer, &QTimer::timeout, this, &GUIManager::onDisplayOffTimeout);
    // Each screen change rechecks the display-off timer.
    connect(this, &GUIManager::screenChanged, this, &GUIManager::onScreenChanged);
    // Direct: the busy screen is set inside the emit itself, not later from the event loop.
    m_links.append(connect(
        m_inspector.get(), &manager::Inspector::systemRebootStarted, this,
        [this] { showBusy(m_options.timing.busyMs, QT_TRANSLATE_NOOP("GUIManager", "Rebooting")); },
        Qt::DirectConnection));
    m_links.append(connect(
        m_inspector.get(), &manager::Inspector::systemShutdownStarted, this,
        [this] { showBusy(m_options.timing.busyMs, QT_TRANSLATE_NOOP("GUIManager", "Shutting down")); },
        Qt::DirectConnection));
    // The serial number is deviceId, so its change is forwarded as deviceIdChanged.
    m_links.append(connect(terminal, &Terminal::serialNumChanged, this, &GUIManager::deviceIdChanged));
    // A new lane type or terminal state brings the idle rule.
    m_links.append(connect(terminal, &Terminal::typeChanged, this, &GUIManager::setIdleScreen));
    m_links.append(connect(terminal, &Terminal::stateChanged, this, &GUIManager::setIdleScreen));
    m_links.append(
        connect(terminal->cardBO(), &Backend::CardBO::commandReceived, this, &GUIManager::onCommandReceived));
    Session* session = terminal->session();
    m_links.append(connect(session, &Session::stateChanged, this, &GUIManager::onSessionStateChanged));
    m_links.append(connect(session, &Session::readingsChanged, this, &GUIManager::onReadingsChanged));
    m_links.append(connect(terminal->zone(), &Zone::isOccupiedChanged, this, &GUIManager::onZoneChanged));

    m_channel->followTerminal();
}

bool GUIManager::load()
{
    m_engine->load(m_options.mainUrl);
    // No root objects means main.qml failed to load or create; the caller gets false, and no start
    // event is logged.
    if (m_engine->rootObjects().isEmpty()) {
        Log.critical(QStringLiteral("ERROR: Failed to load QML interface : ") + m_options.mainUrl.toString());
        return false;
    }
    // Frames are watched only when the root object is a window.
    if (auto* window = qobject_cast<QQuickWindow*>(m_engine->rootObjects().constFirst()))
        watchFrames(window);
    setLanguage(m_config.get(QStringLiteral("gui/locale")).toString());
    // Pushed only after a successful load, stamped with the injected clock.
    m_events->push(
        new Event(QStringLiteral("General"), QStringLiteral("Application started"), QString(), m_options.now()));
    return true;
}

// --- Properties ----------------------------------------------------------------------------------------------------

QString GUIManager::deviceId() const
{
    return m_terminal->serialNum();
}

bool GUIManager::showCursor() const
{
    return m_config.get(QStringLiteral("gui/showCursor")).toBool();
}

void GUIManager::setShowCursor(bool value)
{
    // Written only on a real change; the change signal comes from onConfigChanged, not from here.
    if (value != showCursor())
        m_config.set(QStringLiteral("gui/showCursor"), value);
}

bool GUIManager::showErrorDesc() const
{
    return m_config.get(QStringLiteral("gui/showErrorDesc")).toBool();
}

void GUIManager::setShowErrorDesc(bool value)
{
    if (value != showErrorDesc())
        m_config.set(QStringLiteral("gui/showErrorDesc"), value);
}

int GUIManager::displayOffMin() const
{
    return m_config.get(QStringLiteral("gui/displayOffMin")).toInt();
}

void GUIManager::setDisplayOffMin(int value)
{
    if (value != displayOffMin())
        m_config.set(QStringLiteral("gui/displayOffMin"), value);
}

int GUIManager::shutdownDelaySec() const
{
    return m_config.get(QStringLiteral("gui/shutdownDelaySec")).toInt();
}

void GUIManager::setShutdownDelaySec(int value)
{
    if (value != shutdownDelaySec())
        m_config.set(QStringLiteral("gui/shutdownDelaySec"), value);
}

QColor GUIManager::screenSaverBg() const
{
    // A name QColor cannot parse gives an invalid colour.
    return QColor(m_config.get(QStringLiteral("gui/screenSaverBg")).toString());
}

QString GUIManager::screenSaverImg() const
{
    return m_config.get(QStringLiteral("gui/screenSaverImg")).toString();
}

manager::Update* GUIManager::update() const
{
    return m_terminal->update();
}

void GUIManager::setMessage(const QString& message)
{
    // The guard keeps equal texts from emitting, and so from marking a new frame.
    if (m_message == message)
        return;
    m_message = message;
    emit messageChanged();
}

void GUIManager::setMessageTr(const QString& messageTr)
{
    if (m_messageTr == messageTr)
        return;
    m_messageTr = messageTr;
    emit messageTrChanged();
}

void GUIManager::setPlate(const QString& plate)
{
    if (m_plate == plate)
        return;
    m_plate = plate;
    emit plateChanged();
}

void GUIManager::setContainer(const QString& container)
{
    if (m_container == container)
        return;
    m_container = container;
    emit containerChanged();
}

// --- Screens -------------------------------------------------------------------------------------------------------

void GUIManager::watchFrames(QQuickWindow* window)
{
    // ShownFrames gets shownText() as its text source and the screenshot folder from the options.
    m_frames = std::make_unique<ShownFrames>(
        window, [this] { return shownText(); }, m_options.screenshotFolder);
    ShownFrames* frames = m_frames.get();
    // Every change of what the screen shows marks the frame as changed.
    for (auto signal : { &GUIManager::screenChanged, &GUIManager::messageChanged, &GUIManager::messageTrChanged,
             &GUIManager::plateChanged, &GUIManager::containerChanged, &GUIManager::languageChanged })
        connect(this, signal, frames, [frames] { frames->changed(); });
    // The out-of-order page shows the terminal's reason, an exit lane's pages the container.
    connect(m_terminal.get(), &Terminal::stateChanged, frames, [frames] { frames->changed(); });
    connect(m_terminal.get(), &Terminal::typeChanged, frames, [frames] { frames->changed(); });
}

QString GUIManager::shownText() const
{
    QString words;
    // Busy and Success give the untranslated line, so the text is the same in any language;
    // screens other than these four give no words.
    if (m_screen == Busy || m_screen == Success)
        words = m_messageTr;
    else if (m_screen == ErrorScreen)
        words = m_message; // the session's error text: the English line keeps the message before it
    else if (m_screen == OutOfOrder)
        words = m_terminal->reason();
    // The plate counts on Busy only once one is read; its field is empty otherwise.
    const bool plateShown = m_screen == Success || m_screen == DispenseScreen || m_screen == CollectScreen
        || (m_screen == Busy && !m_plate.isEmpty());
    // The container beside it at an exit lane only.
    const bool containerShown = plateShown && m_terminal->type() == Terminal::ExitType;
    const QString separator = QStringLiteral(" | ");
    // Example: Busy with "Please wait" and plate ABC123 at an entry lane gives four fields joined
    // by " | ": the screen, the message, the plate and an empty container. Newlines become spaces
    // first.
    return m_screen + separator + Utils::printable(words.replace(QLatin1Char('\n'), QLatin1Char(' ')), 200) + separator
        + (plateShown ? Utils::printable(m_plate, 40) : QString()) + separator
        + (containerShown ? Utils::printable(m_container, 40) : QString());
}

void GUIManager::setScreen(const QString& value)
{
    // The same screen returns early, keeping its timer and any held result.
    if (value == m_screen)
        return;
    Log.info(QStringLiteral("Setting screen : ") + value);
    m_screen = value;
    // A new screen ends a held result and any time-out.
    m_resultHeld = false;
    m_screenTimer.stop();
    emit screenChanged();
}

void GUIManager::setScreen(QString value, int timeout)
{
    Log.info(QStringLiteral("Setting screen : ") + value + QStringLiteral(" (timeout=") + QString::number(timeout)
        + QStringLiteral(" msec)"));
    // No sameness check: the time-out restarts and screenChanged is emitted even for the current
    // screen.
    m_screenTimer.setSingleShot(true);
    m_screenTimer.start(timeout);
    m_screen = value;
    m_resultHeld = false;
    emit screenChanged();
}

void GUIManager::showBusy(int timeoutMs, const char* message)
{
    // The translated text and the source text go to the two message lines.
    setScreen(Busy, timeoutMs);
    setMessage(tr(message));
    setMessageTr(QString::fromUtf8(message));
}

GUIManager::Situation GUIManager::situation() const
{
    // A snapshot of everything decide() reads, taken at one moment.
    Situation situation;
    situation.terminalState = m_terminal->state();
    situation.reason = m_terminal->reason();
    situation.laneType = m_terminal->type();
    const Session* session = m_terminal->session();
    situation.session = session->state();
    situation.sessionError = session->error();
    situation.buttonPressed = session->buttonPressed();
    situation.zoneOccupied = m_terminal->zone()->isOccupied();
    situation.maintenance = maintenanceActive();
    situation.resultHeld = m_resultHeld;
    situation.screen = m_screen;
    situation.message = m_message;
    situation.messageTr = m_messageTr;
    return situation;
}

void GUIManager::apply(const Outcome& outcome)
{
    // The lines are written even when the screen stays.
    setMessage(outcome.message);
    setMessageTr(outcome.messageTr);
    if (outcome.screen.isEmpty())
        return;
    // A positive time-out re-arms the timer even on the same screen; 0 keeps the timer only if the
    // screen is unchanged.
    if (outcome.timeoutMs > 0)
        setScreen(outcome.screen, outcome.timeoutMs);
    else
        setScreen(outcome.screen);
}

void GUIManager::setIdleScreen()
{
    // A held result keeps the time-out that ends it.
    if (!m_resultHeld)
        m_screenTimer.stop();
    apply(decide(Trigger::Idle, situation(), m_options.timing));
}

void GUIManager::onScreenTimeout()
{
    Log.info(QStringLiteral("Screen timeout : ") + m_screen);
    // Cleared first, or the idle rule would keep the expired result.
    m_resultHeld = false;
    setIdleScreen();
}

void GUIManager::setOutOfOrderScreen(QString message)
{
    // Out of order never replaces the login or init page, nor anything shown during maintenance.
    if (m_screen == Login || m_screen == InitPage || maintenanceActive())
        return;
    setScreen(OutOfOrder);
    // Only the translated line is set; messageTr keeps its text.
    setMessage(message);
}

void GUIManager::setMaintenanceScreen()
{
    // Works as a toggle: Settings during maintenance, back to the idle rule from the login page,
    // else the login page for loginMs.
    if (maintenanceActive())
        setScreen(Settings);
    else if (m_screen == Login)
        setIdleScreen();
    else
        setScreen(Login, m_options.timing.loginMs);
}

void GUIManager::onScreenChanged()
{
    // Read as 64 bits so a large value from the file reaches the clamp intact.
    const qint64 minutes = m_config.get(QStringLiteral("gui/displayOffMin")).toLongLong();
    const int interval = displayOffInterval(minutes, m_options.timing.minuteMs);
    if (interval == 0)
        return;
    // Re-armed at each entry to out of order; any other screen stops a running timer.
    if (m_screen == OutOfOrder) {
        Log.info(QStringLiteral("Staring Display OFF timer : ") + QString::number(minutes) + QStringLiteral(" min(s)"));
        m_displayOffTimer.setSingleShot(true);
        m_displayOffTimer.start(interval);
    } else if (m_displayOffTimer.isActive()) {
        Log.info(QStringLiteral("Stopping Display OFF timer."));
        m_displayOffTimer.stop();
    }
}

void GUIManager::onDisplayOffTimeout()
{
    Log.warning(QStringLiteral("WARN: Turning off Display due to inactivity."));
}

// --- The lane --------------------------------------------------------------------------------------------------------

void GUIManager::onSessionStateChanged(Session::State /*prev*/, Session::State curr)
{
    Situation now = situation();
    // The state the signal carries is the one decided on, whatever the session object reports now.
    now.session = curr;
    apply(decide(Trigger::SessionState, now, m_options.timing));
}

void GUIManager::onZoneChanged()
{
    apply(decide(Trigger::Zone, situation(), m_options.timing));
}

void GUIManager::onReadingsChanged()
{
    const Session* session = m_terminal->session();
    // Cleared first so plateChanged fires even when a new reading has the same plate.
    setPlate(QString());
    const QSharedPointer<RUDReading> plate = session->alprReading(QString());
    setPlate(plate ? plate->plate() : QString());
    // The container has no such clearing: an equal code emits nothing.
    const QSharedPointer<RUDReading> container = session->ccrReading(QString());
    setContainer(container ? container->containerCode() : QString());
}

void GUIManager::onCommandReceived(const QString& id, const QString& command)
{
    bool known = true;
    // The known commands are resetBox, systemReboot and applicationRestart. The restart waits for
    // exitDelayMs, so its result is sent first.
    if (command == QLatin1String("resetBox"))
        m_terminal->resetBoxCount();
    else if (command == QLatin1String("systemReboot"))
        m_inspector->systemReboot();
    else if (command == QLatin1String("applicationRestart"))
        exitRequest();
    else
        known = false;
    // A command this terminal does not know has not been carried out, and the back office must not count it done.
    if (known)
        m_terminal->cardBO()->sendCommandResult(id, command, true, QString());
    else
        m_terminal->cardBO()->sendCommandResult(id, command, false, QStringLiteral("Unknown command"));
}

void GUIManager::showTest(const QString& mode, QDeferred<Test> test)
{
    // The same text on both lines: the test's messages have no translation.
    const auto show = [this](const QString& screen, const QString& text, int timeoutMs = 0) {
        apply({ screen, timeoutMs, text, text });
    };
    // Mode "dispense" says a card is being dispensed; any other mode asks for a card.
    show(Busy, mode == QLatin1String("dispense") ? QStringLiteral("Dispensing card") : QStringLiteral("Insert card"));
    // Each progress update rewrites the Busy lines, for example "Test 3 of 10 (30%)".
    test.progress(this, [show](Test progress) { show(Busy, QStringLiteral("Test ") + cardCounts(progress)); });
    test.done(this, [this, show](Test finished) {
        // For its whole time, held against the lane's own idle decisions as the lane resumes; then the idle page.
        // A cancelled test is a test that did not pass: its result page says so, with "Cancelled" as its error.
        if (finished.result()) {
            // The result screen lasts testResultMs; a failure puts the test's error on a second
            // line.
            show(Success, QStringLiteral("Success ") + cardCounts(finished), m_options.timing.testResultMs);
        } else {
            show(ErrorScreen, QStringLiteral("Failed ") + cardCounts(finished) + QLatin1Char('\n') + finished.error(),
                m_options.timing.testResultMs);
        }
        // Set after the screen, since setScreen() clears it.
        m_resultHeld = true;
        m_inspector->audioPlay(finished.result() ? ValidSound : InvalidSound);
    });
}

// --- Maintenance, exit, reboot and shutdown
// ----------------------------------------------------------------------------

void GUIManager::settingsLoginRequest(QString pin)
{
    m_sessions->loginRequest(pin);
}

void GUIManager::settingsLogoutRequest()
{
    m_sessions->logoutRequest();
}

void GUIManager::onMaintenanceSessionChanged()
{
    // The login page itself turns to the settings on settingsAccessGranted; only the way out is the controller's.
    const QDateTime now = m_options.now();
    // A user means a session has just opened; no user means it has closed.
    const std::optional<SessionManager::User> user = m_sessions->user();
    if (user) {
        m_events->push(new EventLogin(*user, now));
    } else {
        // On logout the screen goes back to the idle rule before the event is logged.
        setIdleScreen();
        m_events->push(new EventLogout(now));
    }
    // The channel publishes status on both login and logout.
    m_channel->publishStatus();
}

void GUIManager::exitRequest()
{
    // The busy screen comes first; the exit hook runs once exitDelayMs has passed and the event
    // loop reaches the timer.
    showBusy(m_options.timing.busyMs, QT_TRANSLATE_NOOP("GUIManager", "Exiting"));
    QTimer::singleShot(m_options.timing.exitDelayMs, this, [this] { m_options.exit(0); });
}

void GUIManager::rebootRequest()
{
    showBusy(m_options.timing.busyMs, QT_TRANSLATE_NOOP("GUIManager", "Rebooting"));
    // The busy screen is shown before the inspector is asked, as for shutdown below.
    m_inspector->systemReboot();
}

void GUIManager::shutdownRequest()
{
    showBusy(m_options.timing.busyMs, QT_TRANSLATE_NOOP("GUIManager", "Shutting down"));
    m_inspector->systemShutdown();
}

// --- Language ------------------------------------------------------------------------------------------------------

void GUIManager::setLanguage(const QString& locale)
{
    // A repeat of the current locale does nothing.
    if (locale == m_language)
        return;
    Log.info(QStringLiteral("Language changed : ") + locale);
    // The translation file is loaded once; a failed load leaves the language as it was, so a later
    // call tries again.
    if (!m_translatorLoaded) {
        Log.info(QStringLiteral("Loading translation file : ") + m_options.translationFile);
        if (!m_translator.load(m_options.translationFile)) {
            Log.critical(QStringLiteral("ERROR: Failed to load translation file"));
            return;
        }
        m_translatorLoaded = true;
    }
    // English removes the translator; any other language installs the one translation file.
    if (QLocale(locale).language() == QLocale::English) {
        QCoreApplication::removeTranslator(&m_translator);
    } else if (!QCoreApplication::installTranslator(&m_translator)) {
        Log.critical(QStringLiteral("ERROR: Failed to install translator"));
        return;
    }
    QLocale::setDefault(QLocale(locale));
    // Set before the configuration write, so a change that comes back for the same locale stops at
    // the check above.
    m_language = locale;
    m_config.set(QStringLiteral("gui/locale"), locale);
    emit languageChanged();
}

// --- Configuration -------------------------------------------------------------------------------------------------

void GUIManager::onConfigChanged(const QVariantMap& changes)
{
    // The copy and the masking happen only when debug output is on.
    if (Log.category().isDebugEnabled()) {
        // The PIN and the broker password never reach the log: masked as the configuration's printout masks them.
        QVariantMap shown = changes;
        for (auto it = shown.begin(); it != shown.end(); ++it) {
            if (Config::isSecret(it.key()))
                it.value() = QStringLiteral("****");
            else if (it.value().type() == QVariant::String)
                it.value() = Utils::withoutPasswords(it.value().toString());
        }
        qCDebug(Log.category()).noquote() << Log.prefix() + QStringLiteral("Config changed : ")
                + QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(shown)).toJson());
    }

    // Changes come in batches (the heartbeat's configuration, an edited file): every row that matches acts, in order.
    if (changes.contains(QStringLiteral("gui/showCursor"))) {
        Log.info(QStringLiteral("Cursor changed : ")
            + (changes.value(QStringLiteral("gui/showCursor")).toBool() ? QStringLiteral("visible")
                                                                        : QStringLiteral("hidden")));
        emit showCursorChanged();
    }
    if (changes.contains(QStringLiteral("gui/displayOffMin"))) {
        Log.info(QStringLiteral("Display OFF interval changed : ")
            + changes.value(QStringLiteral("gui/displayOffMin")).toString() + QStringLiteral(" min(s)"));
        emit displayOffMinChanged();
    }
    if (changes.contains(QStringLiteral("gui/shutdownDelaySec"))) {
        Log.info(QStringLiteral("Shutdown delay changed : ")
            + changes.value(QStringLiteral("gui/shutdownDelaySec")).toString() + QStringLiteral(" sec(s)"));
        emit shutdownDelaySecChanged();
    }
    if (changes.contains(QStringLiteral("gui/locale")))
        setLanguage(changes.value(QStringLiteral("gui/locale")).toString());
    if (changes.contains(QStringLiteral("gui/showErrorDesc"))) {
        Log.info(QStringLiteral("Show Error description changed : ")
            + (changes.value(QStringLiteral("gui/showErrorDesc")).toBool() ? QStringLiteral("YES")
                                                                           : QStringLiteral("NO")));
        emit showErrorDescChanged();
    }
    if (changes.contains(QStringLiteral("gui/screenSaverBg"))) {
        Log.info(QStringLiteral("Screen-saver background changed : ")
            + changes.value(QStringLiteral("gui/screenSaverBg")).toString());
        emit screenSaverBgChanged();
    }
    if (changes.contains(QStringLiteral("gui/screenSaverImg"))) {
        Log.info(QStringLiteral("Screen-saver image changed : ")
            + changes.value(QStringLiteral("gui/screenSaverImg")).toString());
        emit screenSaverImgChanged();
    }
    // Any key under log/ reapplies all four log settings from the current configuration.
    if (Config::contains(changes, QStringLiteral("log\\/.+"))) {
        Log.info(QStringLiteral("Log configuration changed. Applying."));
        applyLogSettings(m_config);
    }
    // The channel sees every batch, after the interface's own reactions.
    m_channel->onConfigChanged(changes);
}

void GUIManager::onConfigFileChanged()
{
    Log.warning(QStringLiteral("WARN: Configuration file changed!"));
    m_config.print();
}

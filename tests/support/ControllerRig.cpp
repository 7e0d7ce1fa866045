#include "support/ControllerRig.h"

#include "common/Logger.h"
#include "support/MqttBroker.h"
#include "support/WaitUntil.h"
#include "tools/SimBarrier.h"
#include "tools/SimCameras.h"
#include "tools/SimGpio.h"

#include <QDate>
#include <QDir>
#include <QLocale>
#include <QSettings>
#include <QTime>

const QDateTime ControllerRig::Now(QDate(2026, 3, 14), QTime(9, 26, 53));

ControllerRig::ControllerRig(MqttBroker& broker)
    : broker(broker)
{
}

ControllerRig::~ControllerRig()
{
    reset();
}

GUIManager::Options ControllerRig::shortOptions(const QString& translationFile)
{
    GUIManager::Options options;
    options.timing.initMs = 60000;
    options.timing.busyMs = 60000;
    options.timing.loginMs = 200;
    options.timing.exitDelayMs = 100;
    options.timing.minuteMs = 100;
    options.translationFile = translationFile;
    options.startsTerminal = false;
    options.now = [] { return Now; };
    options.timing.diagnostics = { 20, 20, 20, 50 };
    return options;
}

GUIManager::Options ControllerRig::startedOptions(const QString& translationFile)
{
    GUIManager::Options options = shortOptions(translationFile);
    options.startsTerminal = true;
    return options;
}

bool ControllerRig::initProcess(MqttBroker& broker)
{
    manager::Logger::instance().setSyslog(false);
    manager::GpioBackend::setInstance(std::make_shared<SimGpio>());
    return broker.start();
}

bool ControllerRig::init()
{
    dir = std::make_unique<QTemporaryDir>();
    exits.clear();
    if (!dir->isValid())
        return false;
    // The local store and whatever else the program keeps in its working directory land in the test's folder, also
    // when the test runs outside the test runner, from the source tree.
    previousDirectory = QDir::currentPath();
    return QDir::setCurrent(dir->path());
}

void ControllerRig::reset()
{
    manager.reset();
    lane.reset();
    // The API key the back office handed out lives in the user's settings: the next test starts unregistered.
    QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).clear();
    // The language and the log level are process-wide: the next test starts in English at the info level.
    QLocale::setDefault(QLocale::c());
    manager::Logger::instance().setLevel(2);
    config.reset();
    if (!previousDirectory.isEmpty())
        QDir::setCurrent(previousDirectory);
    previousDirectory.clear();
    dir.reset();
}

QVariantMap ControllerRig::startLane(const QString& model, bool barrier)
{
    QStringList peers { QStringLiteral("cards"), QStringLiteral("network"), QStringLiteral("update"),
        QStringLiteral("cameras") };
    if (barrier)
        peers.append(QStringLiteral("barrier"));
    lane = std::make_unique<SimRig>(broker, peers);
    lane->set(QStringLiteral("model"), model);
    lane->set(QStringLiteral("driver"), QStringLiteral("never"));
    lane->set(QStringLiteral("barrier-port"), QStringLiteral("0"));
    if (!lane->startSim())
        return {};
    QVariantMap values {
        { QStringLiteral("topics/rfid"), lane->base(QStringLiteral("rfid")) },
        { QStringLiteral("topics/dispenser"), lane->base(QStringLiteral("dispenser")) },
        { QStringLiteral("topics/network"), lane->base(QStringLiteral("network")) },
        { QStringLiteral("topics/update"), lane->base(QStringLiteral("update")) },
        // Long: a busy machine's late answer must not put the lane out of order in the middle of a row.
        { QStringLiteral("barrier/timeout"), 10000 },
        { QStringLiteral("barrier/retries"), 0 },
        // Short: the cameras are not told where to push, and a passage waits their time-out out for no readings. A
        // test that needs readings sets its own.
        { QStringLiteral("cameras/responseTimeoutMsec"), 1000 },
    };
    // Without its controller the barrier points at a port where nothing listens.
    const quint16 barrierPort = barrier ? lane->peer<SimBarrier>().port() : broker.port();
    values.insert(QStringLiteral("barrier/url"), QString(QStringLiteral("127.0.0.1:") + QString::number(barrierPort)));
    for (SimCamera* camera : lane->peer<SimCameras>().cameras())
        values.insert(QStringLiteral("cameras/") + camera->name(), camera->url().toString());
    return values;
}

bool ControllerRig::publish(const QString& topic)
{
    return lane->service(QStringLiteral("update")).publishRaw(topic, QByteArrayLiteral("{}"));
}

bool ControllerRig::connected(int timeoutMs)
{
    return waitUntil([this] { return manager->mqtt().isConnected(); }, timeoutMs);
}

GUIManager& ControllerRig::make(const QString& base, const QVariantMap& values, GUIManager::Options options)
{
    config = std::make_unique<Config>(dir->filePath(QStringLiteral("gui.conf")), GUIManager::Defaults());
    QVariantMap all {
        { QStringLiteral("log/syslog"), false },
        { QStringLiteral("log/stderr"), true },
        { QStringLiteral("mqtt/host"), QVariant(broker.host()) },
        { QStringLiteral("mqtt/port"), int(broker.port()) },
        { QStringLiteral("mqtt/base"), base },
        { QStringLiteral("cameras/serverPort"), 0 },
        { QStringLiteral("terminal/deviceId"), QStringLiteral("LT-0001") },
        { QStringLiteral("terminal/customsId"), QStringLiteral("12") },
        { QStringLiteral("terminal/locationId"), QStringLiteral("7") },
    };
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        all.insert(it.key(), it.value());
    for (auto it = all.cbegin(); it != all.cend(); ++it)
        config->set(it.key(), it.value());
    manager = std::make_unique<GUIManager>(*config, inFolder(std::move(options)));
    return *manager;
}

GUIManager& ControllerRig::restart(GUIManager::Options options)
{
    const QString file = config->filename();
    manager.reset();
    config.reset();
    config = std::make_unique<Config>(file, GUIManager::Defaults());
    manager = std::make_unique<GUIManager>(*config, inFolder(std::move(options)));
    return *manager;
}

GUIManager::Options ControllerRig::inFolder(GUIManager::Options options)
{
    if (!options.exit)
        options.exit = [this](int status) { exits.append(status); };
    // Nothing of the machine: the event log, the report and the devices the diagnostics look for are the test's.
    options.programDirectory = dir->path();
    options.reportFolder = dir->path();
    options.usbRoot = dir->filePath(QStringLiteral("usb"));
    options.sdCardDevice = dir->filePath(QStringLiteral("mmcblk1p1"));
    // The camera listener beside other tests' listeners, on the loopback only.
    options.cameraListenAddress = QHostAddress::LocalHost;
    return options;
}

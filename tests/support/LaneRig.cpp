/*
 * Runs the terminal against the simulated lane inside a temporary working directory. The
 * constructor sets the simulation's options and copies the cameras' settings in. makeClients
 * writes the configuration (topics, simulated endpoints, identity, then presets over them) and
 * makes the terminal, and dropClients removes it again. The helpers change the simulation and then
 * wait until the terminal has taken the change in, by counting polls, moves or round trips.
 */
#include "support/LaneRig.h"

#include "common/ConfigDefaults.h"
#include "lane/GpioBackend.h"
#include "support/BarrierRig.h"
#include "support/CameraRig.h"
#include "support/CardRig.h"
#include "support/WaitUntil.h"

#include <QDebug>
#include <QDir>
#include <QFile>

const QString LaneRig::DeviceId = QStringLiteral("TS0042");
const QString LaneRig::CustomsId = QStringLiteral("12");
const QString LaneRig::LocationId = QStringLiteral("34");

LaneRig::LaneRig(const MqttBroker& broker)
    : SimRig(broker,
        { QStringLiteral("cards"), QStringLiteral("network"), QStringLiteral("update"), QStringLiteral("barrier"),
            QStringLiteral("cameras") })
    , m_previousDirectory(QDir::currentPath())
    , m_gpio(std::make_shared<SimGpio>())
{
    set(QStringLiteral("cartridge"), QStringLiteral("50"));
    set(QStringLiteral("capacity"), QStringLiteral("100"));
    set(QStringLiteral("driver"), QStringLiteral("never"));
    set(QStringLiteral("barrier-port"), QStringLiteral("0"));
    // Relative paths resolve in the rig's temporary directory from here until the destructor
    // switches back.
    QDir::setCurrent(m_dir.path());
    // A failed copy (LANE_SOURCE_DIR unset, file missing) is not reported.
    QFile::copy(qEnvironmentVariable("LANE_SOURCE_DIR") + QStringLiteral("/tools/cameraSettings.json"),
        m_dir.filePath(QStringLiteral("cameraSettings.json")));
}

LaneRig::~LaneRig()
{
    // Here, while the rig's own clients can still be dropped: the base would only stop the shared client.
    stop();
    QDir::setCurrent(m_previousDirectory);
}

void LaneRig::makeClients(manager::MqttClient& mqtt)
{
    m_config = std::make_unique<Config>(m_dir.filePath(QStringLiteral("gui.conf")), ConfigDefaults::table());
    QVariantMap values {
        { QStringLiteral("topics/rfid"), base(QStringLiteral("rfid")) },
        { QStringLiteral("topics/dispenser"), base(QStringLiteral("dispenser")) },
        { QStringLiteral("topics/network"), base(QStringLiteral("network")) },
        { QStringLiteral("topics/update"), base(QStringLiteral("update")) },
        { QStringLiteral("barrier/url"), QString(QStringLiteral("127.0.0.1:") + QString::number(controller().port())) },
        { QStringLiteral("barrier/timeout"), BarrierRequestMs },
        { QStringLiteral("barrier/retries"), 0 },
        { QStringLiteral("cameras/serverPort"), 0 },
        { QStringLiteral("cameras/responseTimeoutMsec"), CameraResponseMs },
        { QStringLiteral("terminal/deviceId"), DeviceId },
        { QStringLiteral("terminal/customsId"), CustomsId },
        { QStringLiteral("terminal/locationId"), LocationId },
    };
    for (SimCamera* camera : simCameras().cameras())
        values.insert(QStringLiteral("cameras/") + camera->name(), camera->url().toString());
    // Presets go in after the defaults above, so one with the same key, such as
    // "terminal/deviceId", replaces it.
    for (auto it = m_presets.cbegin(); it != m_presets.cend(); ++it)
        values.insert(it.key(), it.value());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        m_config->set(it.key(), it.value());

    // Installed before the terminal is made, and cleared in dropClients only after the terminal is
    // gone.
    manager::GpioBackend::setInstance(m_gpio);
    // The camera listener beside other tests' listeners, on the loopback only.
    m_terminal = std::make_unique<Terminal>(*m_config, mqtt, nullptr, m_dir.path(), QHostAddress::LocalHost);
    m_terminal->setEngineFactory(m_engineFactory);
    m_terminal->board()->setPollInterval(BoardPollMs);
    m_terminal->barrier()->setPollInterval(BarrierPollMs);
    m_terminal->barrier()->setReconnectInterval(BarrierReconnectMs);
    if (m_startsTerminal)
        m_terminal->start();
}

void LaneRig::dropTerminal()
{
    m_terminal.reset();
}

void LaneRig::dropClients()
{
    m_terminal.reset();
    manager::GpioBackend::setInstance(nullptr);
    m_config.reset();
}

bool LaneRig::settled(int connects)
{
    // Needs at least one network and one update request per connect so far: with connects = 2, two
    // of each.
    const bool asked = waitUntil([this, connects] {
        return received(simNetwork(), QStringLiteral("/ethernet/config/get")).size() >= connects
            && received(simUpdate(), QStringLiteral("/status/get")).size() >= connects;
    });
    return asked && cardsSynced()
        && waitUntil([this] { return !controller().isOnline() || m_terminal->barrier()->pollsDone() > 0; });
}

bool LaneRig::cardsSynced(int timeoutMs) const
{
    return waitUntil(
        [this] { return CardRig::synced(cards(), *m_terminal->rfid(), *m_terminal->dispenser()); }, timeoutMs);
}

bool LaneRig::drive(int pin, int level)
{
    m_gpio->setLevel(pin, level);
    manager::MIOBoard& board = *m_terminal->board();
    // Waits two polls past the current count: the poll under way may have read the pin before the
    // new level, so only the one after it surely saw it. With polls() at 10 it waits for 12.
    const quint64 target = board.polls() + 2;
    return waitUntil([&board, target] { return board.polls() >= target; });
}

bool LaneRig::insertCard(const QString& uid)
{
    SimLane& lane = cards().lane();
    // Only moves after this count are searched, so an earlier pass of the same card from mouth to
    // reader does not count.
    const int movesBefore = lane.moves().size();
    const QString refused = simDispenser().insertCard(uid);
    // A non-empty answer is the simulated dispenser's reason for refusing; nothing is waited for
    // then.
    if (!refused.isEmpty()) {
        qWarning() << "insert refused:" << refused;
        return false;
    }
    return waitUntil([&lane, uid, movesBefore] {
        const QList<SimLane::Move> moves = lane.moves();
        for (int i = movesBefore; i < moves.size(); ++i) {
            if (moves.at(i).uid == uid && moves.at(i).from == SimLane::Mouth && moves.at(i).to == SimLane::Reader)
                return true;
        }
        return false;
    });
}

bool LaneRig::passBarrier(int timeoutMs)
{
    SimBarrier& boom = controller();
    if (!waitUntil([&boom] { return boom.boom() == SimBarrier::Boom::Opening; }, timeoutMs))
        return false;
    // The barrier reads only what changed since its last poll: each phase is polled before the next.
    while (boom.step()) {
        // A failed round trip stops the pass with the boom in mid-phase.
        if (!BarrierRig::pollRoundTrip(*m_terminal->barrier()))
            return false;
    }
    return true;
}

QString LaneRig::barrierCommands() const
{
    QStringList commands;
    for (quint16 command : controller().commands())
        commands.append(QString::number(command));
    return commands.join(QLatin1Char(','));
}

QStringList LaneRig::triggerIds(const QString& camera) const
{
    QStringList ids;
    for (const SimCamera::Received& received : simCameras().camera(camera)->received()) {
        if (received.method == QLatin1String("/trigger"))
            ids.append(received.triggerId);
    }
    return ids;
}

bool LaneRig::publish(const QString& topic, const QByteArray& payload)
{
    // Through the update service's connection: the fence's marker on the same connection comes after it.
    return service(QStringLiteral("update")).publishRaw(topic, payload) && fence();
}

bool LaneRig::camerasReady()
{
    manager::CameraManager& manager = *m_terminal->cameras();
    return CameraRig::setAddress(*m_terminal->network(), manager, QStringLiteral("127.0.0.1"))
        && CameraRig::configured(simCameras(), *m_config, manager);
}

bool LaneRig::fence(int timeoutMs)
{
    // The simulated services go first, then a barrier poll only while a terminal exists, then
    // every camera; each gets its own timeoutMs, so the whole may take up to three times it.
    if (!SimRig::fence(timeoutMs))
        return false;
    if (m_terminal && !BarrierRig::pollRoundTrip(*m_terminal->barrier(), timeoutMs))
        return false;
    return CameraRig::cameraRoundTrip(simCameras(), timeoutMs);
}

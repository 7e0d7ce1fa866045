/*
 * Builds and drives the lane-sim peer that holds the simulated recognition cameras, and registers
 * its options, factory and control commands. The factory turns the command-line settings into
 * Options. The constructor makes one SimCamera per requested name and forwards each camera's
 * change signal as the peer's own. Start, stop, snapshot and endpoints fan out over those cameras.
 * The control commands find their camera by name through cameraOf, which records a refusal in the
 * SimArgs when no such camera runs. A command then returns an empty text when it did its work or
 * when the refusal already sits in the args, and a message otherwise.
 */
#include "tools/SimCameras.h"

#include "tools/SimArgs.h"

namespace {

// The camera named by the command's "name"; null (and the refusal recorded) when it does not run.
SimCamera* cameraOf(SimCameras& sim, SimArgs& args)
{
    // Any problem reading the name leaves args not ok, and the lookup below is skipped.
    const QString name = args.text(QStringLiteral("name"));
    if (!args.ok())
        return nullptr;
    // camera() searches only the cameras that run, so a known name left out of --cameras is
    // refused just like an unknown one. The message still lists every known name, not only the
    // running ones.
    SimCamera* camera = sim.camera(name);
    if (!camera)
        args.fail(QStringLiteral("No camera %1 runs; the cameras are %2")
                      .arg(name, SimCamera::Names.join(QStringLiteral(", "))));
    return camera;
}

// Handler of the camera command. Every member is read before anything changes, and every check
// returns before the first setter, so a refused command leaves the camera as it was. The checks
// are: the camera, the member types, the mode and plate versus code. Absent members leave their
// setting alone. imageBytes defaults to -1 to mean untouched, so 0 is a size that gets applied.
QString setCamera(SimCameras& sim, SimArgs& args)
{
    SimCamera* camera = cameraOf(sim, args);
    const QString modeText = args.text(QStringLiteral("mode"), false);
    const int ms = args.number(QStringLiteral("ms"), 0);
    const int count = args.number(QStringLiteral("count"), 1);
    const QString plate = args.text(QStringLiteral("plate"), false);
    const QString code = args.text(QStringLiteral("code"), false);
    const QJsonObject reading
        = args.has(QStringLiteral("reading")) ? args.object(QStringLiteral("reading")) : QJsonObject();
    const int imageBytes = args.number(QStringLiteral("imageBytes"), -1);
    if (!args.ok())
        return {};

    std::optional<SimCamera::Mode> mode;
    // failTrigger is not a Mode: it arms a count of failing triggers on top of whatever mode is
    // current, so it is kept away from modeFromName and leaves mode unset.
    const bool failTrigger = modeText == QLatin1String("failTrigger");
    if (!modeText.isEmpty() && !failTrigger) {
        mode = SimCamera::modeFromName(modeText);
        if (!mode)
            return QStringLiteral("Unknown camera mode: %1 (normal, offline, slow, failTrigger, noPush, malformedPush, "
                                  "pushFirst or latePush)")
                .arg(modeText);
    }
    // A camera reads either plates or container codes, and giving the other kind is refused. So a
    // command that gives both plate and code is always refused by one of these two checks.
    if (args.has(QStringLiteral("plate")) && !camera->isPlate())
        return QStringLiteral("%1 reads container codes: give \"code\"").arg(camera->name());
    if (args.has(QStringLiteral("code")) && camera->isPlate())
        return QStringLiteral("%1 reads plates: give \"plate\"").arg(camera->name());

    // plate and code share one setter; the checks above guarantee that the value given matches the
    // camera's kind.
    if (args.has(QStringLiteral("plate")))
        camera->setValue(plate);
    if (args.has(QStringLiteral("code")))
        camera->setValue(code);
    if (args.has(QStringLiteral("reading")))
        camera->setReadingOverrides(reading);
    if (imageBytes >= 0)
        camera->setImageBytes(imageBytes);
    // count defaults to 1, so failTrigger alone fails only the next trigger; with count 4 the next
    // four fail.
    if (failTrigger)
        camera->failTriggers(count);
    if (mode) {
        // Going back to normal also clears trigger failures still pending, while any other mode
        // keeps them. ms is passed as read, 0 when absent.
        if (*mode == SimCamera::Mode::Normal)
            camera->failTriggers(0);
        camera->setMode(*mode, ms);
    }
    return {};
}

} // namespace

SimCameras::SimCameras()
    : SimCameras(Options())
{
}

// Walks SimCamera::Names rather than options.names, so cameras are made in that fixed order. A
// name repeated in options.names still makes one camera, and a name outside Names is ignored here.
// Every camera gets the same port, credentials and timings.
SimCameras::SimCameras(const Options& options, QObject* parent)
    : SimPeer(QStringLiteral("cameras"), parent)
{
    for (const QString& name : SimCamera::Names) {
        if (!options.names.contains(name))
            continue;
        SimCamera::Options camera;
        camera.name = name;
        camera.port = options.port;
        camera.user = options.user;
        camera.password = options.password;
        camera.slowMs = options.slowMs;
        camera.latePushMs = options.latePushMs;
        m_cameras.push_back(std::make_unique<SimCamera>(camera));
        // Forwarding changed lets a change in any one camera reach whoever watches the whole peer.
        connect(m_cameras.back().get(), &SimCamera::changed, this, &SimPeer::changed);
    }
}

SimCameras::~SimCameras() = default;

namespace {

// The peer of the settings given on the command line, or null after a refusal.
std::unique_ptr<SimPeer> fromSettings(SimSettings& settings)
{
    SimCameras::Options options;
    // SkipEmptyParts drops empty items, so "alpr1,,ccr1" or a trailing comma still names just
    // those cameras. An empty list gives a peer with no cameras.
    options.names = settings.value(QStringLiteral("cameras")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    // Each unknown name gets its own refusal, and nothing is returned until every setting has been
    // read.
    for (const QString& name : qAsConst(options.names)) {
        if (!SimCamera::Names.contains(name))
            settings.refuse(QStringLiteral("--cameras takes alpr1, alpr2, ccr1 and ccr2, not ") + name);
    }
    // 0 lets each camera pick its port at start. Values above 65535 are refused before the
    // narrowing cast below, which would wrap them (65536 would become 0).
    const int port = settings.number(QStringLiteral("camera-port"), 0, 0);
    if (port > 65535)
        settings.refuse(QStringLiteral("--camera-port must be at most 65535"));
    options.port = quint16(port);
    options.user = settings.value(QStringLiteral("camera-user"));
    options.password = settings.value(QStringLiteral("camera-password"));
    // Any refusal above makes the factory return null instead of a partly configured peer.
    if (!settings.error().isEmpty())
        return nullptr;
    return std::make_unique<SimCameras>(options);
}

} // namespace

// Describes the peer for lane-sim: help text, options with their defaults, three commands with
// examples, and the failures it can play. The default of --cameras is SimCamera::Names joined with
// commas, the same list the constructor walks.
SimPeerType SimCameras::type()
{
    SimPeerType type(QStringLiteral("cameras"),
        QStringLiteral(
            "plate and container recognition cameras, each an HTTP peer on its own loopback address: alpr1 on "
            "127.0.0.2, alpr2 on 127.0.0.3, ccr1 on 127.0.0.4, ccr2 on 127.0.0.5, on --camera-port or a port picked "
            "at start (logged, and in the state as each camera's \"url\"). Point a terminal at them: set "
            "cameras/alpr1 to http://127.0.0.2:<port> (and so on, with the credentials when --camera-user is given), "
            "copy tools/cameraSettings.json beside the terminal's program as cameras/settingsFile names it, and give "
            "the terminal's wired interface an address the cameras reach (127.0.0.1 here); the terminal then uploads "
            "the configuration that tells each camera to push to that address and its listener's port "
            "(cameras/serverPort). A trigger is answered, then the reading is "
            "pushed from the camera's own address."),
        fromSettings);
    type.absent(QStringLiteral("The cameras are not simulated"))
        .option(QStringLiteral("cameras"),
            QStringLiteral("The cameras that run, separated by commas (default alpr1,alpr2,ccr1,ccr2)."),
            QStringLiteral("list"), SimCamera::Names.join(QLatin1Char(',')))
        .option(QStringLiteral("camera-port"),
            QStringLiteral("The port every camera listens on, each on its own address (default: picked at start)."),
            QStringLiteral("port"), QStringLiteral("0"))
        .option(QStringLiteral("camera-user"),
            QStringLiteral("User name the cameras ask for (HTTP Basic); none by default."), QStringLiteral("user"))
        .option(QStringLiteral("camera-password"), QStringLiteral("Password the cameras ask for with --camera-user."),
            QStringLiteral("password"));

    // Each command<SimCameras> binds a handler that receives this peer and the command's
    // arguments; example and further command calls chain onto the returned builder.
    type.command<SimCameras>(QStringLiteral("camera"),
            QStringLiteral("{name, plate? | code?, mode?, ms?, count?, reading?, imageBytes?}"),
            QStringLiteral(
                "Sets up one camera: the plate (plate camera) or container code (container camera) of its next "
                "readings, other members of the reading's JSON (\"reading\"), the size of its image text, and its "
                "mode: \"normal\", \"offline\" (connections refused), \"slow\" (every answer ms late, default 6000), "
                "\"failTrigger\" (the next count triggers answered 500, default 1), \"noPush\", \"malformedPush\" "
                "(a push that is not a JSON object), \"pushFirst\" (the reading before the trigger's answer) or "
                "\"latePush\" (the reading ms after the answer, default 16000). A mode stays until another is set."),
            setCamera)
        .example(QStringLiteral(R"({"cmd":"camera","name":"alpr1","plate":"IKA1234"})"),
            QStringLiteral("the front camera reads IKA1234 next"))
        .example(QStringLiteral(R"({"cmd":"camera","name":"ccr1","code":"MSCU1234565"})"),
            QStringLiteral("the container camera reads MSCU1234565 next"))
        .example(QStringLiteral(R"({"cmd":"camera","name":"alpr1","mode":"noPush"})"),
            QStringLiteral("the front camera takes triggers and pushes nothing"))
        .example(QStringLiteral(R"({"cmd":"camera","name":"alpr2","mode":"failTrigger","count":4})"),
            QStringLiteral("the rear camera fails its next four triggers"))
        .command<SimCameras>(QStringLiteral("cameraHeartbeat"), QStringLiteral("{name}"),
            QStringLiteral("The camera pushes a heartbeat (serial number, firmware, date) to where its configuration "
                           "says; refused while it has nowhere to push."),
            [](SimCameras& sim, SimArgs& args) -> QString {
                // A failed lookup has already recorded its refusal in args, so the handler returns
                // an empty text without touching the null camera.
                SimCamera* camera = cameraOf(sim, args);
                if (!args.ok())
                    return {};
                // The heartbeat address comes from the configuration uploaded to the camera;
                // before that it is empty and the command is refused instead of pushing.
                if (camera->heartbeatUrl().isEmpty())
                    return QStringLiteral("%1 has no heartbeat address").arg(camera->name());
                camera->pushHeartbeat();
                return {};
            })
        .example(QStringLiteral(R"({"cmd":"cameraHeartbeat","name":"alpr1"})"),
            QStringLiteral("the front camera says it is alive"))
        .command<SimCameras>(QStringLiteral("cameraPush"), QStringLiteral("{name, id?}"),
            QStringLiteral("The camera pushes its next reading now, unasked, under the id; refused while it has "
                           "nowhere to push."),
            [](SimCameras& sim, SimArgs& args) -> QString {
                SimCamera* camera = cameraOf(sim, args);
                // id is optional; when absent, an empty id goes to pushReading.
                const QString id = args.text(QStringLiteral("id"), false);
                if (!args.ok())
                    return {};
                // As with the heartbeat, a camera with no push address yet refuses the command.
                if (camera->pushUrl().isEmpty())
                    return QStringLiteral("%1 has no address to push to").arg(camera->name());
                camera->pushReading(id);
                return {};
            });
    type.failures(QStringLiteral(
        "a camera offline (connections refused), slow (answers after the time-out), failing its next triggers, "
        "pushing something that is not a reading, pushing nothing, pushing before the trigger's answer or long "
        "after it (camera's mode), asking for credentials (--camera-user), and those of every endpoint on the "
        "methods /basicdeviceinfo, /config/get, /config/set and /trigger (an error status, no answer, a late, "
        "malformed or empty answer)."));
    return type;
}

// host and port are the broker's and are not used. ready is emitted here only if, once all cameras
// have been started, every online camera already listens.
void SimCameras::start(const QString&, quint16)
{
    for (const auto& camera : m_cameras)
        camera->start();
    if (isReady())
        emit ready();
}

void SimCameras::stop()
{
    for (const auto& camera : m_cameras)
        camera->stop();
}

// Offline cameras are left out because they refuse connections by mode. A peer with no cameras is
// ready at once.
bool SimCameras::isReady() const
{
    for (const auto& camera : m_cameras) {
        if (camera->isOnline() && !camera->isListening())
            return false;
    }
    return true;
}

// Keyed by camera name, so the state holds one member per running camera.
QJsonObject SimCameras::snapshot() const
{
    QJsonObject snapshot;
    for (const auto& camera : m_cameras)
        snapshot.insert(camera->name(), camera->snapshot());
    return snapshot;
}

// The pointers stay owned by m_cameras and live as long as this peer.
QList<SimEndpoint*> SimCameras::endpoints()
{
    QList<SimEndpoint*> endpoints;
    for (const auto& camera : m_cameras)
        endpoints.append(camera.get());
    return endpoints;
}

QList<SimCamera*> SimCameras::cameras() const
{
    QList<SimCamera*> cameras;
    for (const auto& camera : m_cameras)
        cameras.append(camera.get());
    return cameras;
}

// Linear search over the running cameras; null when none has that name.
SimCamera* SimCameras::camera(const QString& name) const
{
    for (const auto& camera : m_cameras) {
        if (camera->name() == name)
            return camera.get();
    }
    return nullptr;
}

// lane-sim: the simulated local services of one lane terminal (RFID reader and card dispenser, network, system
// inspector, software update, GPS), run against a broker for a person at a desk. The terminal talks to them as to the
// real services; the person watches with mosquitto_sub and acts as the driver, technician or a fault with
// mosquitto_pub on the control channel.

#include "tools/CardDevicesSim.h"
#include "tools/SimControl.h"
#include "tools/SystemServicesSim.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <memory>

namespace {

volatile std::sig_atomic_t quitRequested = 0;

void requestQuit(int)
{
    quitRequested = 1;
}

const char* const Description = R"(Simulated local services of one lane terminal: RFID reader and card dispenser
("cards"), network, system inspector, software update and GPS.

Each service connects to the broker as "<prefix>-<service>" (sim-rfid, sim-dispenser, sim-network,
sim-inspector, sim-update, sim-gps) and speaks the protocol of the real service under its base topic
(default orvo/rfid, orvo/dispenser, orvo/network, orvo/inspector, orvo/update, orvo/gps): retained
documents, events, and requests on <base><method>/request/<id> answered on
<base><method>/response/<id>. A killed simulator leaves {"service":false} as every status.
--services chooses which run.

Watch everything:
  mosquitto_sub -h 127.0.0.1 -v -t 'orvo/#' -t 'sim/lane/#'

Control channel (base sim/lane unless --control-base says otherwise): JSON commands on
sim/lane/cmd, the outcome of each on sim/lane/result, and the state of everything (every card and
where it is, the devices, the system services) retained on sim/lane/state. Examples:
  mosquitto_pub -t sim/lane/cmd -m '{"cmd":"take"}'                 driver takes the card
  mosquitto_pub -t sim/lane/cmd -m '{"cmd":"insert"}'               driver inserts a card
  mosquitto_pub -t sim/lane/cmd -m '{"cmd":"jam","value":true}'     card path jams
  mosquitto_pub -t sim/lane/cmd -m '{"cmd":"door","value":true}'    cartridge door opens
  mosquitto_pub -t sim/lane/cmd -m '{"cmd":"cartridge","count":0}'  cartridge runs empty
  mosquitto_pub -t sim/lane/cmd -m '{"cmd":"online","service":"rfid","value":false}'
  mosquitto_pub -t sim/lane/cmd -m '{"cmd":"readerState","state":"Updating"}'
  mosquitto_pub -t sim/lane/cmd -m '{"cmd":"failNext","service":"dispenser","method":"/issue","code":4,"text":"Cartridge empty"}'
  mosquitto_pub -t sim/lane/cmd -m '{"cmd":"noReplyNext","service":"rfid","method":"/card/write"}'
  mosquitto_pub -t sim/lane/cmd -m '{"cmd":"online","service":"update","value":false}'
  mosquitto_pub -t sim/lane/cmd -m '{"cmd":"downloadFailsNext","percent":50,"text":"Checksum mismatch"}'
  mosquitto_pub -t sim/lane/cmd -m '{"cmd":"installFailsNext","code":103}'
  mosquitto_pub -t sim/lane/cmd -m '{"cmd":"malformedReplyNext","service":"network","method":"/ethernet/state/get"}'
  mosquitto_pub -t sim/lane/cmd -m '{"cmd":"publish","topic":"orvo/inspector/audio","payload":"{"}'
Further commands: driver, active, boxFull, cartridgeText, foundBeforeReply, addCard, cardFaults,
delayReplyNext, emptyReplyNext, jamNext, statusOrder, disposedOrder, removedEventFirst, timing,
updateManager (see tools/SimControl.h).

Movements take human times by default (a card movement 1200 ms, the reader reports a card after
150 ms, sensors follow an answer by 300 ms; the driver takes an ejected card after 3 s; a download
or installation step 700 ms; a GPS position every second).)";

const QStringList ServiceGroups { "cards", "network", "inspector", "update", "gps" };

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lane-sim"));
    // The broker client's debug lines drown what the services do; QT_LOGGING_RULES brings them back.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(Description));
    parser.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Broker host (default 127.0.0.1)."),
        QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Broker port (default 1883)."),
        QStringLiteral("port"), QStringLiteral("1883"));
    const QCommandLineOption model(QStringLiteral("model"),
        QStringLiteral("Dispenser model: ELR19093 (entry lane, issues cards) or ELG0909 (exit lane, takes them back); "
                       "default ELR19093."),
        QStringLiteral("model"), SimDispenser::EntryModel);
    const QCommandLineOption cartridge(QStringLiteral("cartridge"),
        QStringLiteral("Blank cards in the cartridge at start (default 50; 0 for the exit model)."),
        QStringLiteral("count"));
    const QCommandLineOption capacity(QStringLiteral("capacity"),
        QStringLiteral("Cards a full cartridge holds, for its level (default 100)."), QStringLiteral("count"),
        QStringLiteral("100"));
    const QCommandLineOption hand(QStringLiteral("hand"),
        QStringLiteral("Issued cards the driver holds at start (default 0; 3 for the exit model)."),
        QStringLiteral("count"));
    const QCommandLineOption rfidBase(QStringLiteral("rfid-base"),
        QStringLiteral("Base topic of the reader service (default orvo/rfid)."), QStringLiteral("topic"),
        QStringLiteral("orvo/rfid"));
    const QCommandLineOption dispenserBase(QStringLiteral("dispenser-base"),
        QStringLiteral("Base topic of the dispenser service (default orvo/dispenser)."), QStringLiteral("topic"),
        QStringLiteral("orvo/dispenser"));
    const QCommandLineOption controlBase(QStringLiteral("control-base"),
        QStringLiteral("Base topic of the control channel (default sim/lane)."), QStringLiteral("topic"),
        QStringLiteral("sim/lane"));
    const QCommandLineOption prefix(QStringLiteral("client-id-prefix"),
        QStringLiteral("Prefix of the broker client ids (default sim)."), QStringLiteral("prefix"),
        QStringLiteral("sim"));
    const QCommandLineOption fast(QStringLiteral("fast"), QStringLiteral("Test timings instead of human ones."));
    const QCommandLineOption moveMs(
        QStringLiteral("move-ms"), QStringLiteral("Time of one card movement."), QStringLiteral("ms"));
    const QCommandLineOption findMs(QStringLiteral("find-ms"),
        QStringLiteral("Time until the reader reports a card in its field."), QStringLiteral("ms"));
    const QCommandLineOption sensorMs(QStringLiteral("sensor-ms"),
        QStringLiteral("Time by which a sensor report follows an answer."), QStringLiteral("ms"));
    const QCommandLineOption driver(QStringLiteral("driver"),
        QStringLiteral("What the driver does with an ejected card: never, instantly or after (default after)."),
        QStringLiteral("policy"), QStringLiteral("after"));
    const QCommandLineOption driverMs(QStringLiteral("driver-ms"),
        QStringLiteral("Delay of the driver's \"after\" (default 3000)."), QStringLiteral("ms"),
        QStringLiteral("3000"));
    const QCommandLineOption services(QStringLiteral("services"),
        QStringLiteral("The services to run, separated by commas, from cards, network, inspector, update and gps "
                       "(default all)."),
        QStringLiteral("list"), ServiceGroups.join(QLatin1Char(',')));
    const QCommandLineOption networkBase(QStringLiteral("network-base"),
        QStringLiteral("Base topic of the network service (default orvo/network; Ethernet under it)."),
        QStringLiteral("topic"), QStringLiteral("orvo/network"));
    const QCommandLineOption inspectorBase(QStringLiteral("inspector-base"),
        QStringLiteral("Base topic of the system inspector (default orvo/inspector)."), QStringLiteral("topic"),
        QStringLiteral("orvo/inspector"));
    const QCommandLineOption updateBase(QStringLiteral("update-base"),
        QStringLiteral("Base topic of the software update service (default orvo/update)."), QStringLiteral("topic"),
        QStringLiteral("orvo/update"));
    const QCommandLineOption gpsBase(QStringLiteral("gps-base"),
        QStringLiteral("Base topic of the GPS service (default orvo/gps)."), QStringLiteral("topic"),
        QStringLiteral("orvo/gps"));
    const QCommandLineOption updateVersion(QStringLiteral("update-version"),
        QStringLiteral("Installed software version (default 1.0.0)."), QStringLiteral("version"),
        QStringLiteral("1.0.0"));
    const QCommandLineOption updateStepMs(QStringLiteral("update-step-ms"),
        QStringLiteral("Time of one step of a download or installation."), QStringLiteral("ms"));
    const QCommandLineOption gpsIntervalMs(QStringLiteral("gps-interval-ms"),
        QStringLiteral("Time between two GPS positions; 0 sends one only when the receiver is enabled."),
        QStringLiteral("ms"));
    parser.addOptions({ host, port, model, cartridge, capacity, hand, rfidBase, dispenserBase, controlBase, prefix,
        fast, moveMs, findMs, sensorMs, driver, driverMs, services, networkBase, inspectorBase, updateBase, gpsBase,
        updateVersion, updateStepMs, gpsIntervalMs });
    parser.process(app);

    auto refuse = [](const QString& message) {
        QTextStream(stderr) << "lane-sim: " << message << Qt::endl;
        std::exit(2);
    };
    auto number = [&](const QCommandLineOption& option, int fallback, int minimum) {
        if (!parser.isSet(option) && option.defaultValues().isEmpty())
            return fallback;
        bool ok = false;
        const int value = parser.value(option).toInt(&ok);
        if (!ok || value < minimum)
            refuse(QStringLiteral("--%1 needs a whole number from %2").arg(option.names().first()).arg(minimum));
        return value;
    };

    CardDevicesSim::Options options;
    options.model = parser.value(model);
    if (options.model != SimDispenser::EntryModel && options.model != SimDispenser::ExitModel)
        refuse(QStringLiteral("--model must be %1 or %2").arg(SimDispenser::EntryModel, SimDispenser::ExitModel));
    const bool exitLane = options.model == SimDispenser::ExitModel;
    options.cartridge = number(cartridge, exitLane ? 0 : 50, 0);
    options.cartridgeCapacity = number(capacity, 100, 1);
    options.hand = number(hand, exitLane ? 3 : 0, 0);
    options.rfidBase = parser.value(rfidBase);
    options.dispenserBase = parser.value(dispenserBase);
    options.clientIdPrefix = parser.value(prefix);
    SimService::Timing timing = parser.isSet(fast) ? SimService::Timing::fast() : SimService::Timing::human();
    timing.moveMs = number(moveMs, timing.moveMs, 0);
    timing.findDelayMs = number(findMs, timing.findDelayMs, 0);
    timing.sensorMs = number(sensorMs, timing.sensorMs, 0);
    options.timing = timing;
    const auto policy = SimDispenser::driverPolicyFromName(parser.value(driver));
    if (!policy)
        refuse(QStringLiteral("--driver must be never, instantly or after"));
    const int brokerPort = number(port, 1883, 1);
    if (brokerPort > 65535)
        refuse(QStringLiteral("--port must be at most 65535"));

    const QStringList chosen = parser.value(services).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& name : chosen) {
        if (!ServiceGroups.contains(name))
            refuse(QStringLiteral("--services takes cards, network, inspector, update or gps, not ") + name);
    }
    if (chosen.isEmpty())
        refuse(QStringLiteral("--services needs at least one of cards, network, inspector, update and gps"));
    SystemServicesSim::Options system
        = parser.isSet(fast) ? SystemServicesSim::Options() : SystemServicesSim::Options::human();
    system.network = chosen.contains(QStringLiteral("network"));
    system.inspector = chosen.contains(QStringLiteral("inspector"));
    system.update = chosen.contains(QStringLiteral("update"));
    system.gps = chosen.contains(QStringLiteral("gps"));
    system.networkBase = parser.value(networkBase);
    system.inspectorBase = parser.value(inspectorBase);
    system.updateBase = parser.value(updateBase);
    system.gpsBase = parser.value(gpsBase);
    system.clientIdPrefix = options.clientIdPrefix;
    system.installedVersion = parser.value(updateVersion);
    system.updateStepMs = number(updateStepMs, system.updateStepMs, 0);
    system.gpsIntervalMs = number(gpsIntervalMs, system.gpsIntervalMs, 0);

    std::unique_ptr<CardDevicesSim> cards;
    if (chosen.contains(QStringLiteral("cards"))) {
        cards = std::make_unique<CardDevicesSim>(options);
        cards->dispenser().setDriverPolicy(*policy, number(driverMs, 3000, 0));
    }
    std::unique_ptr<SystemServicesSim> systemServices;
    if (system.network || system.inspector || system.update || system.gps)
        systemServices = std::make_unique<SystemServicesSim>(system);
    SimControl control(cards.get(), systemServices.get(), parser.value(controlBase),
        options.clientIdPrefix + QStringLiteral("-control"));
    if (cards)
        cards->start(parser.value(host), quint16(brokerPort));
    if (systemServices)
        systemServices->start(parser.value(host), quint16(brokerPort));
    control.start(parser.value(host), quint16(brokerPort));

    std::signal(SIGINT, requestQuit);
    std::signal(SIGTERM, requestQuit);
    QTimer quitPoll;
    QObject::connect(&quitPoll, &QTimer::timeout, &app, [&] {
        if (!quitRequested)
            return;
        quitPoll.stop();
        // Say goodbye as offline services, then leave the broker a moment to pass it on.
        if (cards)
            cards->stop();
        if (systemServices)
            systemServices->stop();
        control.stop();
        QTimer::singleShot(300, &app, &QCoreApplication::quit);
    });
    quitPoll.start(100);

    return app.exec();
}

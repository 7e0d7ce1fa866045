// card-sim: the simulated RFID reader and card dispenser services of one lane, run against a broker for a person at
// a desk. The terminal talks to them as to the real services; the person watches with mosquitto_sub and acts as the
// driver or technician with mosquitto_pub on the control channel.

#include "CardDevicesSim.h"
#include "SimControl.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <cstdlib>

namespace {

volatile std::sig_atomic_t quitRequested = 0;

void requestQuit(int)
{
    quitRequested = 1;
}

const char* const Description = R"(Simulated RFID reader and card dispenser services of one lane.

Both services connect to the broker as "<prefix>-rfid" and "<prefix>-dispenser" and speak the
protocol of the real services under their base topics (default orvo/rfid and orvo/dispenser):
retained info and status documents, card events, and requests on <base><method>/request/<id>
answered on <base><method>/response/<id>. A killed simulator leaves {"service":false} as status.

Watch everything:
  mosquitto_sub -h 127.0.0.1 -v -t 'orvo/rfid/#' -t 'orvo/dispenser/#' -t 'sim/cards/#'

Control channel (base sim/cards unless --control-base says otherwise): JSON commands on
sim/cards/cmd, the outcome of each on sim/cards/result, and the whole lane (every card and where
it is, the devices' state) retained on sim/cards/state. Examples:
  mosquitto_pub -t sim/cards/cmd -m '{"cmd":"take"}'                 driver takes the card
  mosquitto_pub -t sim/cards/cmd -m '{"cmd":"insert"}'               driver inserts a card
  mosquitto_pub -t sim/cards/cmd -m '{"cmd":"jam","value":true}'     card path jams
  mosquitto_pub -t sim/cards/cmd -m '{"cmd":"door","value":true}'    cartridge door opens
  mosquitto_pub -t sim/cards/cmd -m '{"cmd":"cartridge","count":0}'  cartridge runs empty
  mosquitto_pub -t sim/cards/cmd -m '{"cmd":"online","service":"rfid","value":false}'
  mosquitto_pub -t sim/cards/cmd -m '{"cmd":"readerState","state":"Updating"}'
  mosquitto_pub -t sim/cards/cmd -m '{"cmd":"failNext","service":"dispenser","method":"/issue","code":4,"text":"Cartridge empty"}'
  mosquitto_pub -t sim/cards/cmd -m '{"cmd":"noReplyNext","service":"rfid","method":"/card/write"}'
Further commands: driver, active, boxFull, cartridgeText, foundBeforeReply, addCard, cardFaults,
delayReplyNext, emptyReplyNext, malformedReplyNext, jamNext, statusOrder, disposedOrder,
removedEventFirst, timing, publish (see tools/SimControl.h).

Movements take human times by default (a card movement 1200 ms, the reader reports a card after
150 ms, sensors follow an answer by 300 ms; the driver takes an ejected card after 3 s).)";

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("card-sim"));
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
        QStringLiteral("Base topic of the control channel (default sim/cards)."), QStringLiteral("topic"),
        QStringLiteral("sim/cards"));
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
    parser.addOptions({ host, port, model, cartridge, capacity, hand, rfidBase, dispenserBase, controlBase, prefix,
        fast, moveMs, findMs, sensorMs, driver, driverMs });
    parser.process(app);

    auto refuse = [](const QString& message) {
        QTextStream(stderr) << "card-sim: " << message << Qt::endl;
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

    CardDevicesSim sim(options);
    sim.dispenser().setDriverPolicy(*policy, number(driverMs, 3000, 0));
    SimControl control(sim, parser.value(controlBase), options.clientIdPrefix + QStringLiteral("-control"));
    sim.start(parser.value(host), quint16(brokerPort));
    control.start(parser.value(host), quint16(brokerPort));

    std::signal(SIGINT, requestQuit);
    std::signal(SIGTERM, requestQuit);
    QTimer quitPoll;
    QObject::connect(&quitPoll, &QTimer::timeout, &app, [&] {
        if (!quitRequested)
            return;
        quitPoll.stop();
        // Say goodbye as offline services, then leave the broker a moment to pass it on.
        sim.stop();
        control.stop();
        QTimer::singleShot(300, &app, &QCoreApplication::quit);
    });
    quitPoll.start(100);

    return app.exec();
}

// lane-sim: the simulated peers of one lane terminal, run against a broker for a person at a desk. The terminal
// talks to them as to the real ones; the person watches with mosquitto_sub and acts as the driver, technician or a
// fault with mosquitto_pub on the control channel. Everything about the peers comes from the registry.

#include "tools/LaneSim.h"
#include "tools/SimControl.h"
#include "tools/UnixSignalNotifier.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <cstdlib>

namespace {

const char* const Intro = R"(Usage: lane-sim [options]

Simulated peers of one lane terminal (listed below), run against a broker for a person at a desk.
Each broker service connects as "<prefix>-<service>" (sim-rfid, sim-network, ...) and speaks the
protocol of the real service under its base topic: retained documents, events, and requests on
<base><method>/request/<id> answered on <base><method>/response/<id>. A killed simulator leaves
{"service":false} as every status. --services chooses which peers run. The control channel connects
as "<prefix>-control-<process id>" (sim-control-4242), its own in every process: simulators that run
different --services may share a prefix.

The examples of this help go to the broker of --host and --port (here %1): for another broker, give
them with --help (the desk run, scripts/run, prints that line for its broker).

Options:
)";

// %1 the broker options of mosquitto_pub and mosquitto_sub, %2 the control channel's base.
const char* const Control = R"(
Watch everything:
  mosquitto_sub %1 -v -t 'orvo/#' -t '%2/#'

Control channel (base sim/lane unless --control-base says otherwise): JSON commands on %2/cmd,
each an object with "cmd" and its members, or an array of them carried out in order up to the first
refusal; the outcome on %2/result ({"cmd","ok","error"}, and for an array the "index" of the
refused command: those before it were carried out, those after it not); the state of every running
peer under its name, retained on %2/state. For example:
  mosquitto_pub %1 -t %2/cmd -m '[{"cmd":"jam","value":true},{"cmd":"addCard","place":"mouth"}]'

Simulators that share the control base each carry out and answer only the commands for the peers and
services they run (each says which, retained on %2/peers/<client id> while it runs); a command for
one that none of them runs is refused once, by one of them.

Without --fast, things take times a person can follow (each peer's options say which).
)";

bool verbose = false;
QtMessageHandler defaultHandler = nullptr;

// The broker client's own lines, several for every attempt of every connection, drown what the peers do; the
// control channel says once per attempt which broker it cannot reach.
void filterMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!verbose && (type == QtDebugMsg || message.startsWith(QLatin1String("[MqttClient] "))))
        return;
    defaultHandler(type, context, message);
}

[[noreturn]] void refuse(const QString& message)
{
    QTextStream(stderr) << "lane-sim: " << message << Qt::endl;
    std::exit(2);
}

// The program's own options, beside those of the peers.
struct Options
{
    explicit Options(const SimRegistry& registry)
        : help({ QStringLiteral("h"), QStringLiteral("help") }, QStringLiteral("This help."))
        , host(QStringLiteral("host"), QStringLiteral("Broker host (default 127.0.0.1)."), QStringLiteral("host"),
              QStringLiteral("127.0.0.1"))
        , port(QStringLiteral("port"), QStringLiteral("Broker port (default 1883)."), QStringLiteral("port"),
              QStringLiteral("1883"))
        , services(QStringLiteral("services"),
              QStringLiteral("The peers to run, separated by commas, from %1 (default all).")
                  .arg(registry.names().join(QStringLiteral(", "))),
              QStringLiteral("list"))
        , controlBase(QStringLiteral("control-base"),
              QStringLiteral("Base topic of the control channel (default sim/lane)."), QStringLiteral("topic"),
              QStringLiteral("sim/lane"))
        , prefix(QStringLiteral("client-id-prefix"), QStringLiteral("Prefix of the broker client ids (default sim)."),
              QStringLiteral("prefix"), QStringLiteral("sim"))
        , fast(QStringLiteral("fast"), QStringLiteral("Test timings instead of human ones."))
        , verbose(QStringLiteral("verbose"), QStringLiteral("Also the broker client's own lines and debug lines."))
    {
    }

    QList<QCommandLineOption> all() const { return { help, host, port, services, controlBase, prefix, fast, verbose }; }

    const QCommandLineOption help;
    const QCommandLineOption host;
    const QCommandLineOption port;
    const QCommandLineOption services;
    const QCommandLineOption controlBase;
    const QCommandLineOption prefix;
    const QCommandLineOption fast;
    const QCommandLineOption verbose;
};

void printHelp(const QCommandLineParser& parser, const Options& options, const SimRegistry& registry)
{
    const QString broker = QStringLiteral("-h %1 -p %2").arg(parser.value(options.host), parser.value(options.port));
    const QString base = parser.value(options.controlBase);
    QTextStream(stdout) << QString::fromUtf8(Intro).arg(broker) << SimRegistry::formatOptions(options.all())
                        << QString::fromUtf8(Control).arg(broker, base) << QLatin1Char('\n')
                        << registry.help(base, broker);
}

quint16 brokerPort(const QString& text)
{
    bool ok = false;
    const int port = text.toInt(&ok);
    if (!ok || port < 1)
        refuse(QStringLiteral("--port needs a whole number from 1"));
    if (port > 65535)
        refuse(QStringLiteral("--port must be at most 65535"));
    return quint16(port);
}

// The peers' settings: the services chosen and the values of the peers' options that are given.
LaneSim::Settings simSettings(const QCommandLineParser& parser, const Options& options, const SimRegistry& registry)
{
    LaneSim::Settings settings;
    if (parser.isSet(options.services))
        settings.services = parser.value(options.services).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QCommandLineOption& option : registry.options()) {
        if (parser.isSet(option))
            settings.values.insert(option.names().first(), parser.value(option));
    }
    settings.clientIdPrefix = parser.value(options.prefix);
    settings.fast = parser.isSet(options.fast);
    return settings;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lane-sim"));
    defaultHandler = qInstallMessageHandler(filterMessages);
    const SimRegistry& registry = SimRegistry::builtin();

    const Options options(registry);
    QCommandLineParser parser;
    parser.addOptions(options.all());
    parser.addOptions(registry.options());
    parser.process(app);
    if (parser.isSet(options.help)) {
        printHelp(parser, options, registry);
        return 0;
    }
    verbose = parser.isSet(options.verbose);
    if (!verbose)
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    const quint16 port = brokerPort(parser.value(options.port));
    const LaneSim::Settings settings = simSettings(parser, options, registry);

    LaneSim sim(registry);
    const QString refusal = sim.build(settings);
    if (!refusal.isEmpty())
        refuse(refusal);
    // Every process has a control connection: one client id for all of them would have the broker throw each off
    // as the next connects.
    SimControl control(sim, parser.value(options.controlBase),
        QStringLiteral("%1-control-%2").arg(settings.clientIdPrefix).arg(QCoreApplication::applicationPid()));
    control.start(parser.value(options.host), port);
    sim.start(parser.value(options.host), port);

    UnixSignalNotifier quit({ SIGINT, SIGTERM });
    bool quitting = false;
    QObject::connect(&quit, &UnixSignalNotifier::received, &app, [&] {
        if (quitting)
            return;
        quitting = true;
        // Say goodbye as offline services, then leave the broker a moment to pass it on.
        sim.stop();
        control.stop();
        QTimer::singleShot(300, &app, &QCoreApplication::quit);
    });

    return app.exec();
}

#include "backend/CardBO.h"
#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "common/Logger.h"
#include "common/MqttClient.h"
#include "terminal/CollectEngine.h"
#include "terminal/IssueEngine.h"
#include "terminal/Session.h"
#include "terminal/Terminal.h"

#include <QCoreApplication>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <memory>

// A lane terminal as the program runs it, without its interface: the configuration file named on the command line,
// the broker connection set up as the program sets it up, and the terminal with the lane's engine. The lane's waits
// are shortened (engine delays, back-office schedule, barrier poll) so that a reliability test drives many passages
// in little time. It tells its parent what the lane does, one line at a time on standard output, written through at
// once so that a line is out before any kill:
//   terminal <State> <reason>
//   session <State> <uuid>
//   barrier open|closed
//   barrier state <State> <reason>     (what the terminal's polls last made of the controller's words)
//   broker connected|disconnected
//   backoffice <State>                 (the card back-office client's state)
// It ends on SIGTERM or SIGINT with status 0; the test also kills it outright.

namespace {

void say(const QString& line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

Backend::CardBO::Timing backOfficeTiming()
{
    Backend::CardBO::Timing timing;
    timing.firstTickMs = 50;
    timing.longTickMs = 2000;
    timing.errorTickMs = 300;
    timing.pendingMs = 200;
    timing.requestTimeoutMs = 5000;
    // The first re-transmits 300 ms after a failure, the later ones some seconds.
    timing.retransmitSecondMs = 5;
    return timing;
}

Engine::Timing engineTiming()
{
    Engine::Timing timing;
    timing.closedOkMs = 100;
    timing.closedFailedMs = 200;
    timing.retryMs = 100;
    timing.cardReturnMs = 100;
    return timing;
}

QSharedPointer<Engine> shortEngine(Terminal* terminal, const QString& type)
{
    if (type == Terminal::EntryType)
        return QSharedPointer<Engine>(new IssueEngine(terminal, engineTiming()));
    if (type == Terminal::ExitType)
        return QSharedPointer<Engine>(new CollectEngine(terminal, engineTiming()));
    return {};
}

void quit(int)
{
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lane-host"));
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: lane_host <configuration file>\n");
        return 2;
    }
    std::signal(SIGTERM, quit);
    std::signal(SIGINT, quit);

    Config config(arguments.at(1), ConfigDefaults::table());
    manager::Logger& logger = manager::Logger::instance();
    logger.setLevel(config.get(QStringLiteral("log/level")).toInt());
    logger.setStderr(config.get(QStringLiteral("log/stderr")).toBool());
    logger.setSyslog(false);

    manager::MqttClient mqtt;
    mqtt.setClientId(QStringLiteral("lane-host_%1").arg(QCoreApplication::applicationPid()));
    mqtt.setWillMessage(QByteArrayLiteral("{\"service\": false}"));
    mqtt.setWillTopic(config.get(QStringLiteral("mqtt/base")).toString() + QStringLiteral("/status"));
    mqtt.setHostname(config.get(QStringLiteral("mqtt/host")).toString());
    mqtt.setPort(config.get(QStringLiteral("mqtt/port")).toUInt());

    // The camera listener on the loopback only, beside the tests' own listeners.
    auto terminal
        = std::make_unique<Terminal>(config, mqtt, backOfficeTiming(), nullptr, QString(), QHostAddress::LocalHost);
    terminal->setEngineFactory(&shortEngine);
    terminal->barrier()->setPollInterval(100);
    Terminal* lane = terminal.get();
    QObject::connect(lane, &Terminal::stateChanged, lane,
        [lane] { say(QStringLiteral("terminal %1 %2").arg(Terminal::stateToStr(lane->state()), lane->reason())); });
    QObject::connect(lane->session(), &Session::stateChanged, lane, [lane](Session::State, Session::State curr) {
        say(QStringLiteral("session %1 %2").arg(Session::stateToStr(curr), lane->session()->uuid()));
    });
    QObject::connect(lane->barrier(), &manager::Barrier::isOpenChanged, lane,
        [lane] { say(lane->barrier()->isOpen() ? QStringLiteral("barrier open") : QStringLiteral("barrier closed")); });
    QObject::connect(lane->cardBO(), &Backend::CardBO::stateChanged, lane,
        [lane] { say(QStringLiteral("backoffice ") + Backend::CardBO::stateToStr(lane->cardBO()->state())); });
    QObject::connect(lane->barrier(), &manager::Barrier::stateChanged, lane, [lane] {
        say(QStringLiteral("barrier state %1 %2").arg(lane->barrier()->stateString(), lane->barrier()->reason()));
    });

    // After the terminal's own handlers, so that its subscriptions are on their way when the line is out.
    QObject::connect(&mqtt, &manager::MqttClient::connected, lane, [] { say(QStringLiteral("broker connected")); });
    QObject::connect(
        &mqtt, &manager::MqttClient::disconnected, lane, [] { say(QStringLiteral("broker disconnected")); });

    mqtt.connect();
    terminal->start();
    const int status = QCoreApplication::exec();
    terminal->stop();
    terminal.reset();
    return status;
}

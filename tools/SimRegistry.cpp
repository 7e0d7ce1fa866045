/*
 * Holds every peer type together with the commands of the whole simulation, runs control commands
 * against the running peers and writes lane-sim's help. run takes one command object or a batch;
 * execute looks each one up by its "cmd", checking the shared commands before each type's, then
 * calls the shared or the peer's handler and logs the outcome. target tells which peer or endpoint
 * a batch aims at. help builds a sample of each type from its defaults to list endpoints and
 * methods, and problems reports names registered twice.
 */
#include "tools/SimRegistry.h"

#include "tools/SimEndpoint.h"
#include "tools/SimRestPeer.h"
#include "tools/SimService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QtDebug>

namespace {

QString refusedUnless(bool ok, const QString& error)
{
    // The error only when the condition failed; an empty text means the command was accepted.
    return ok ? QString() : error;
}

QString unknownMethod(const QString& method)
{
    return QStringLiteral("Unknown method: ") + method;
}

QList<SimService*> brokerServices(const QList<SimPeer*>& peers)
{
    // Only endpoints that are SimService, the broker services, can publish raw text or disconnect;
    // all other endpoints are passed over.
    QList<SimService*> services;
    for (SimPeer* peer : peers) {
        for (SimEndpoint* endpoint : peer->endpoints()) {
            if (auto* service = dynamic_cast<SimService*>(endpoint))
                services.append(service);
        }
    }
    return services;
}

// A fault of the next message of one method of any endpoint; addFault is false for a method it does not know.
SimCommand faultCommand(const QString& name, const QString& usage, const QString& help,
    std::function<bool(SimEndpoint&, const QString& method, SimArgs&)> add,
    const QList<SimCommand::Example>& examples = {})
{
    return SimCommand::ofAll(
        name, usage, help,
        [add](const QList<SimPeer*>& peers, SimArgs& args) -> QString {
            // Both lookups run before the check so that either missing member is recorded; the
            // endpoint is only used once args is ok, so it is never null there.
            SimEndpoint* endpoint = namedEndpoint(peers, args);
            const QString method = args.text(QStringLiteral("method"));
            // The empty text lets execute report what SimArgs recorded instead.
            if (!args.ok())
                return {};
            // The handler reads the rest of its members before it adds anything.
            const bool known = add(*endpoint, method, args);
            if (!args.ok())
                return {};
            // All members held, but the endpoint does not know the method: "Unknown method:
            // <method>".
            return refusedUnless(known, unknownMethod(method));
        },
        examples);
}

// The faults and the online state of every endpoint.
QList<SimCommand> endpointCommands()
{
    return {
        SimCommand::ofAll(QStringLiteral("online"), QStringLiteral("{service, value}"),
            QStringLiteral("The endpoint goes offline (a broker service publishes {\"service\":false}, answers nothing "
                           "and reports nothing) or comes back online."),
            [](const QList<SimPeer*>& peers, SimArgs& args) -> QString {
                SimEndpoint* endpoint = namedEndpoint(peers, args);
                // "value" must be present; if either member is missing, setOnline is not called.
                const bool value = args.flag(QStringLiteral("value"));
                if (args.ok())
                    endpoint->setOnline(value);
                return {};
            },
            { { QStringLiteral(R"({"cmd":"online","service":"rfid","value":false})"),
                  QStringLiteral("the reader goes offline") },
                { QStringLiteral(R"({"cmd":"online","service":"update","value":false})"),
                    QStringLiteral("the update service goes offline") } }),
        faultCommand(QStringLiteral("failNext"), QStringLiteral("{service, method, code?, text}"),
            QStringLiteral("The next message of the method is refused with the code (default 0) and text; nothing "
                           "is done. A plain message (such as the network's \"/ethernet/state/get\") is dropped."),
            [](SimEndpoint& endpoint, const QString& method, SimArgs& args) {
                // "code" is 0 when absent, as the help says.
                const int code = args.number(QStringLiteral("code"), 0);
                const QString text = args.text(QStringLiteral("text"));
                // A member that failed to read stops here, before the endpoint queues anything.
                return args.ok() && endpoint.failNext(method, code, text);
            },
            { { QStringLiteral(
                    R"({"cmd":"failNext","service":"dispenser","method":"/issue","code":4,"text":"Cartridge empty"})"),
                QStringLiteral("the next issue is refused") } }),
        faultCommand(QStringLiteral("noReplyNext"), QStringLiteral("{service, method}"),
            QStringLiteral("The next message of the method is lost: nothing is done, nothing answered."),
            [](SimEndpoint& endpoint, const QString& method, SimArgs&) { return endpoint.noReplyNext(method); },
            { { QStringLiteral(R"({"cmd":"noReplyNext","service":"rfid","method":"/card/write"})"),
                QStringLiteral("the next write goes unanswered") } }),
        faultCommand(QStringLiteral("delayReplyNext"), QStringLiteral("{service, method, ms}"),
            QStringLiteral("The next message of the method is carried out and answered ms late."),
            [](SimEndpoint& endpoint, const QString& method, SimArgs& args) {
                const int ms = args.number(QStringLiteral("ms"), 0, true);
                return args.ok() && endpoint.delayReplyNext(method, ms);
            }),
        faultCommand(QStringLiteral("malformedReplyNext"), QStringLiteral("{service, method, payload?}"),
            QStringLiteral("The next message of the method is carried out and answered with the payload (by default "
                           "a broken JSON object)."),
            [](SimEndpoint& endpoint, const QString& method, SimArgs& args) {
                // The payload is optional here: when present it is queued as the malformed reply,
                // encoded as UTF-8; when absent, the endpoint's own malformed reply is used.
                const QString payload = args.text(QStringLiteral("payload"), false);
                if (!args.ok())
                    return false;
                return args.has(QStringLiteral("payload"))
                    ? endpoint.addFault(method, SimFault::malformed(payload.toUtf8()))
                    : endpoint.malformedReplyNext(method);
            },
            { { QStringLiteral(R"({"cmd":"malformedReplyNext","service":"network","method":"/ethernet/state/get"})"),
                QStringLiteral("the next Ethernet state is garbage") } }),
        faultCommand(QStringLiteral("emptyReplyNext"), QStringLiteral("{service, method}"),
            QStringLiteral("The next message of the method is carried out and answered with an empty payload."),
            [](SimEndpoint& endpoint, const QString& method, SimArgs&) { return endpoint.emptyReplyNext(method); }),
        SimCommand::ofAll(QStringLiteral("clearFaults"), QStringLiteral("{service?}"),
            QStringLiteral("Drops the faults still queued for the endpoint's next messages, or every endpoint's."),
            [](const QList<SimPeer*>& peers, SimArgs& args) -> QString {
                // With a service, only that endpoint's faults go; an unknown name is refused
                // through args and nothing is cleared.
                if (args.has(QStringLiteral("service"))) {
                    SimEndpoint* endpoint = namedEndpoint(peers, args);
                    if (args.ok())
                        endpoint->clearFaults();
                    return {};
                }
                // Without one, every endpoint of every running peer loses its queued faults.
                for (SimPeer* peer : peers) {
                    for (SimEndpoint* endpoint : peer->endpoints())
                        endpoint->clearFaults();
                }
                return {};
            }),
    };
}

// The broker services' raw publications and connection.
QList<SimCommand> brokerCommands()
{
    return {
        SimCommand::ofAll(QStringLiteral("publish"), QStringLiteral("{topic, payload, retain?}"),
            QStringLiteral("Publishes the text on any topic, such as a malformed document, through the broker "
                           "service the topic belongs to (else any)."),
            [](const QList<SimPeer*>& peers, SimArgs& args) -> QString {
                const QString topic = args.text(QStringLiteral("topic"));
                const QString payload = args.text(QStringLiteral("payload"), false);
                // retain defaults to false.
                const bool retain = args.flag(QStringLiteral("retain"), false);
                if (!args.ok())
                    return {};
                const QList<SimService*> all = brokerServices(peers);
                // None of the running peers has a broker service endpoint to publish through.
                if (all.isEmpty())
                    return QStringLiteral("No service to publish with");
                // Published (and recorded) by the service the topic belongs to.
                SimService* publisher = all.first();
                // The last service whose base plus "/" starts the topic wins, otherwise the first
                // one found: with the network's default base "orvo/network",
                // "orvo/network/ethernet/state" goes out through the network service, but
                // "orvo/networks" does not match it.
                for (SimService* service : all) {
                    if (topic.startsWith(service->base() + QLatin1Char('/')))
                        publisher = service;
                }
                publisher->publishRaw(topic, payload.toUtf8(), retain);
                return {};
            },
            { { QStringLiteral(R"({"cmd":"publish","topic":"orvo/inspector/audio","payload":"{"})"),
                QStringLiteral("a malformed volume document") } }),
        SimCommand::ofAll(QStringLiteral("disconnect"), QStringLiteral("{service}"),
            QStringLiteral("The broker service says goodbye (its offline status) and leaves the broker."),
            [](const QList<SimPeer*>& peers, SimArgs& args) -> QString {
                // Any other kind of endpoint is refused as "Not a broker service: <name>".
                auto* service = namedEndpoint<SimService>(peers, args, QStringLiteral("Not a broker service: "));
                if (!args.ok())
                    return {};
                service->stop();
                return {};
            }),
        SimCommand::ofAll(QStringLiteral("reconnect"), QStringLiteral("{service}"),
            QStringLiteral("The broker service connects again to the broker it last left."),
            [](const QList<SimPeer*>& peers, SimArgs& args) -> QString {
                auto* service = namedEndpoint<SimService>(peers, args, QStringLiteral("Not a broker service: "));
                if (!args.ok())
                    return {};
                // restart is false when the service has no broker it last left, so a reconnect
                // before any connection is refused.
                return refusedUnless(
                    service->restart(), QStringLiteral("The service %1 never connected").arg(service->name()));
            }),
    };
}

// The commands of the whole simulation.
QList<SimCommand> commonCommands()
{
    // Endpoint commands come before broker commands, and this order carries into the help.
    return endpointCommands() + brokerCommands();
}

QString compact(const QJsonValue& value)
{
    // Anything that is not an array is written as an object, so a scalar becomes "{}".
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// Words wrapped at width, every line indented.
QString wrap(const QString& text, int indent, int width = 110)
{
    const QString pad(indent, QLatin1Char(' '));
    QString result;
    QString line;
    // Runs of spaces collapse to a single space, and an empty text gives an empty result.
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // A word starts a new line when the indent, the line so far, one space and the word would
        // pass the width: with indent 4, 100 characters so far and a 6-letter word, 4 + 100 + 1 +
        // 6 = 111 > 110, so the line is written out first. A word longer than the width still
        // stands whole on a line of its own.
        if (!line.isEmpty() && indent + line.size() + 1 + word.size() > width) {
            result += pad + line + QLatin1Char('\n');
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    if (!line.isEmpty())
        result += pad + line + QLatin1Char('\n');
    return result;
}

QString optionLines(const QList<QCommandLineOption>& options, int indent)
{
    QString text;
    for (const QCommandLineOption& option : options) {
        QStringList names;
        // One-letter names get a single dash and longer ones two: "p" and "port" show as "-p,
        // --port".
        for (const QString& name : option.names())
            names.append((name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name);
        QString head = names.join(QStringLiteral(", "));
        // An option that takes a value shows its value name in angle brackets after its names.
        if (!option.valueName().isEmpty())
            head += QStringLiteral(" <") + option.valueName() + QLatin1Char('>');
        text += QString(indent, QLatin1Char(' ')) + head + QLatin1Char('\n');
        text += wrap(option.description(), indent + 4);
    }
    return text;
}

QString commandLines(
    const QList<SimCommand>& commands, const QString& controlBase, const QString& brokerOptions, int indent)
{
    QString text;
    for (const SimCommand& command : commands) {
        text += QString(indent, QLatin1Char(' ')) + command.name
            + (command.usage.isEmpty() ? QString() : QLatin1Char(' ') + command.usage) + QLatin1Char('\n');
        text += wrap(command.help, indent + 4);
        for (const SimCommand::Example& example : command.examples) {
            // Each example becomes a mosquitto_pub line that publishes its JSON to controlBase +
            // "/cmd", with its note after three spaces.
            text += QString(indent + 4, QLatin1Char(' '))
                + QStringLiteral("mosquitto_pub %1 -t %2/cmd -m '%3'").arg(brokerOptions, controlBase, example.json);
            text += QStringLiteral("   ") + example.note + QLatin1Char('\n');
        }
    }
    return text;
}

} // namespace

// The shared commands come from this file and from the REST peers; the types' own commands are not
// copied here but read from the types on each lookup.
SimRegistry::SimRegistry(const QList<SimPeerType>& types)
    : m_types(types)
    , m_common(commonCommands() + SimRestPeer::commands())
{
}

QStringList SimRegistry::names() const
{
    QStringList names;
    for (const SimPeerType& type : m_types)
        names.append(type.name());
    return names;
}

const SimPeerType* SimRegistry::type(const QString& name) const
{
    for (const SimPeerType& type : m_types) {
        // The first type with the name wins; duplicates are reported by problems.
        if (type.name() == name)
            return &type;
    }
    return nullptr;
}

QList<SimCommand> SimRegistry::commands() const
{
    // The shared commands come first, then each type's in registration order, which is also the
    // order command searches in.
    QList<SimCommand> commands = m_common;
    for (const SimPeerType& type : m_types)
        commands.append(type.commands());
    return commands;
}

const SimCommand* SimRegistry::command(const QString& name) const
{
    // A shared command hides any peer type's command with the same name; problems lists such
    // clashes.
    for (const SimCommand& command : m_common) {
        if (command.name == name)
            return &command;
    }
    for (const SimPeerType& type : m_types) {
        for (const SimCommand& command : type.commands()) {
            if (command.name == name)
                return &command;
        }
    }
    return nullptr;
}

QList<QCommandLineOption> SimRegistry::options() const
{
    QList<QCommandLineOption> options;
    // The options of all types in one list; a name shared by two types is not merged here but
    // reported by problems.
    for (const SimPeerType& type : m_types)
        options.append(type.options());
    return options;
}

QStringList SimRegistry::problems() const
{
    QStringList problems;
    // A name is reported each time it appears again, so three registrations give two lines.
    auto once = [&problems](QSet<QString>& seen, const QString& what, const QString& name) {
        if (seen.contains(name))
            problems.append(QStringLiteral("%1 %2 registered twice").arg(what, name));
        seen.insert(name);
    };
    QSet<QString> peers;
    QSet<QString> options;
    QSet<QString> commandNames;
    for (const SimPeerType& type : m_types) {
        once(peers, QStringLiteral("Peer"), type.name());
        for (const QCommandLineOption& option : type.options()) {
            for (const QString& name : option.names())
                once(options, QStringLiteral("Option"), name);
        }
    }
    // Shared and per-type commands are checked together, so a peer command named like a shared one
    // also counts as a duplicate.
    for (const SimCommand& command : commands())
        once(commandNames, QStringLiteral("Command"), command.name);
    return problems;
}

QString SimRegistry::execute(const QList<SimPeer*>& peers, const QJsonObject& command) const
{
    SimArgs args(command);
    const QString name = args.name();
    const SimCommand* known = this->command(name);
    QString error;
    if (!known) {
        error = QStringLiteral("Unknown command: ") + name;
    } else if (known->peer.isEmpty()) {
        // A shared command gets every running peer, whichever peer it concerns.
        error = known->onAll(peers, args);
    } else {
        SimPeer* target = nullptr;
        // No break: if two running peers have the type's name, the last one is the one the command
        // acts on.
        for (SimPeer* peer : peers) {
            if (peer->name() == known->peer)
                target = peer;
        }
        // The type surely exists, because the command was found in its list; its refusal says that
        // the peer does not run.
        if (target)
            error = known->onPeer(*target, args);
        else
            error = type(known->peer)->absentRefusal();
    }
    // A member that failed to read overrides whatever the handler returned.
    if (!args.ok())
        error = args.error();

    // Accepted commands are logged in compact form, refused ones with the reason only.
    if (error.isEmpty())
        qInfo().noquote() << QStringLiteral("[Sim control] ") + compact(command);
    else
        qWarning().noquote() << QStringLiteral("[Sim control] Refused: ") + error;
    return error;
}

QJsonValue SimRegistry::parse(const QByteArray& text)
{
    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    // Broken JSON gives an undefined value, which run refuses as not a JSON object.
    if (parseError.error != QJsonParseError::NoError || document.isNull())
        return QJsonValue(QJsonValue::Undefined);
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

SimRegistry::Target SimRegistry::target(const QJsonValue& commands) const
{
    // A single command is treated as a batch of one.
    const QJsonArray batch = commands.isArray() ? commands.toArray() : QJsonArray { commands };
    for (const QJsonValue& element : batch) {
        const QJsonObject command = element.toObject();
        const SimCommand* known = this->command(command.value(QStringLiteral("cmd")).toString());
        // Unknown commands are skipped; the first known command that belongs to a peer type, or a
        // shared one with a string "service", decides the target.
        if (!known)
            continue;
        if (!known->peer.isEmpty())
            return { known->peer, {} };
        const QJsonValue service = command.value(QStringLiteral("service"));
        if (service.isString())
            return { {}, service.toString() };
    }
    // Neither was found: an empty target.
    return {};
}

QJsonObject SimRegistry::run(const QList<SimPeer*>& peers, const QByteArray& text) const
{
    return run(peers, parse(text));
}

QJsonObject SimRegistry::run(const QList<SimPeer*>& peers, const QJsonValue& commands) const
{
    auto refused = [](const QJsonValue& name, const QString& error) {
        qWarning().noquote() << QStringLiteral("[Sim control] Refused: ") + error;
        return QJsonObject { { QStringLiteral("cmd"), name }, { QStringLiteral("ok"), false },
            { QStringLiteral("error"), error } };
    };

    if (commands.isObject()) {
        const QJsonObject command = commands.toObject();
        // A single object runs as it is, and the answer echoes its name.
        const QString error = execute(peers, command);
        // A command without a name is answered with a null one.
        const QJsonValue name = command.value(QStringLiteral("cmd"));
        // A missing "cmd" is answered with null, so the answer always carries the key.
        QJsonObject result { { QStringLiteral("cmd"), name.isUndefined() ? QJsonValue() : name },
            { QStringLiteral("ok"), error.isEmpty() } };
        if (!error.isEmpty())
            result.insert(QStringLiteral("error"), error);
        return result;
    }
    // Anything else, including text that did not parse, is refused before any command runs.
    if (!commands.isArray())
        return refused(QJsonValue(), QStringLiteral("A command must be a JSON object"));

    const QJsonArray batch = commands.toArray();
    QJsonArray names;
    int malformed = -1;
    // The first pass collects every name for the answer and finds the first element that is not an
    // object, so a bad batch does nothing at all.
    for (int i = 0; i < batch.size(); ++i) {
        names.append(batch.at(i).toObject().value(QStringLiteral("cmd")));
        if (!batch.at(i).isObject() && malformed < 0)
            malformed = i;
    }
    if (malformed >= 0) {
        // With the batch [{"cmd":"online",...}, 5] the refusal names index 1, and the online
        // command is not run.
        QJsonObject result = refused(
            names, QStringLiteral("Command %1 of the batch is not a JSON object: nothing done").arg(malformed));
        result.insert(QStringLiteral("index"), malformed);
        return result;
    }
    // Commands run in order and the first refusal stops the batch; the ones before it stay done,
    // and "index" tells which one failed.
    for (int i = 0; i < batch.size(); ++i) {
        const QString error = execute(peers, batch.at(i).toObject());
        if (!error.isEmpty()) {
            return { { QStringLiteral("cmd"), names }, { QStringLiteral("ok"), false },
                { QStringLiteral("error"), error }, { QStringLiteral("index"), i } };
        }
    }
    // Every command ran: the answer lists all of their names with ok true.
    return { { QStringLiteral("cmd"), names }, { QStringLiteral("ok"), true } };
}

QString SimRegistry::help(const QString& controlBase, const QString& brokerOptions) const
{
    QString text = QStringLiteral("Peers (--services chooses which run, by name; default all):\n");
    QStringList allEndpoints;
    for (const SimPeerType& type : m_types) {
        text += QLatin1Char('\n') + wrap(type.name() + QStringLiteral(": ") + type.description(), 0);
        // The endpoints and their methods, as a peer built with its defaults has them; nothing connects.
        SimSettings defaults(type.options(), {}, true, QStringLiteral("help"), {});
        // The sample gets fast timings, the client id prefix "help" and no given values, so every
        // option takes its default. A type whose defaults are refused shows no endpoint line but
        // still shows its options and commands.
        if (const std::unique_ptr<SimPeer> sample = type.build(defaults)) {
            QStringList endpoints;
            for (SimEndpoint* endpoint : sample->endpoints()) {
                // Every endpoint name is gathered for the heading of the shared commands, which
                // take these names as "service".
                allEndpoints.append(endpoint->name());
                endpoints.append(endpoint->name() + QStringLiteral(" (")
                    + endpoint->methods().join(QStringLiteral(", ")) + QLatin1Char(')'));
            }
            text += wrap(QStringLiteral("Endpoints: ") + endpoints.join(QStringLiteral("; ")), 2);
        }
        if (!type.options().isEmpty())
            text += QStringLiteral("  Options:\n") + optionLines(type.options(), 4);
        if (!type.commands().isEmpty())
            text += QStringLiteral("  Commands:\n") + commandLines(type.commands(), controlBase, brokerOptions, 4);
        if (!type.failureModes().isEmpty())
            text += wrap(QStringLiteral("Failure modes: ") + type.failureModes(), 2);
    }
    text += QStringLiteral("\nCommands of every endpoint (\"service\" names one: %1):\n")
                .arg(allEndpoints.join(QStringLiteral(", ")));
    text += commandLines(m_common, controlBase, brokerOptions, 2);
    return text;
}

QString SimRegistry::formatOptions(const QList<QCommandLineOption>& options)
{
    // Indented two spaces; help indents the types' options by four.
    return optionLines(options, 2);
}

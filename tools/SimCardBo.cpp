/*
 * Implements the simulated card back office, a REST peer that serves the device API under
 * DevicePath. methodOf maps a request's path and verb to one of the method names, refusal checks
 * the API key, serve builds the answer, and answered tallies accepted transactions. The key,
 * heartbeat members, queued commands, reference lists and blacklist changes are set by the
 * backOffice command and read by serve, and every setter emits changed. serviceSnapshot, uploads
 * and accepted expose what was received.
 */
#include "tools/SimCardBo.h"

#include "tools/SimArgs.h"

#include <QJsonDocument>
#include <QUuid>

namespace {

const QString DevicePath = QStringLiteral("/api/v1/device");

QJsonArray texts(const QStringList& list)
{
    return QJsonArray::fromStringList(list);
}

} // namespace

// A method name is the path after DevicePath, so /api/v1/device/heartbeat maps to Heartbeat.
const QString SimCardBo::Register = QStringLiteral("/register");
const QString SimCardBo::Heartbeat = QStringLiteral("/heartbeat");
const QString SimCardBo::UpdateData = QStringLiteral("/updateData");
const QString SimCardBo::Blacklist = QStringLiteral("/blacklist");
const QString SimCardBo::CommandStatus = QStringLiteral("/command/status");
const QString SimCardBo::OperationStatus = QStringLiteral("/operation/status");
const QString SimCardBo::Transaction = QStringLiteral("/transaction");

SimCardBo::SimCardBo()
    : SimCardBo(Options())
{
}

// Without a configured key the peer makes its own: "sim-" plus a random UUID as 32 hex digits
// without braces or dashes. Registration hands this key out, and refusal demands it on every other
// request.
SimCardBo::SimCardBo(const Options& options, QObject* parent)
    : SimRestPeer(QStringLiteral("card-bo"), options.port, parent)
    , m_apiKey(options.apiKey.isEmpty() ? QStringLiteral("sim-") + QUuid::createUuid().toString(QUuid::Id128)
                                        : options.apiKey)
    , m_customs { QJsonObject { { QStringLiteral("id"), 1 }, { QStringLiteral("name"), QStringLiteral("Sim Customs") },
          { QStringLiteral("uuid"), QStringLiteral("c0000000-0000-4000-8000-000000000001") } } }
    , m_locations { QJsonObject { { QStringLiteral("id"), 7 }, { QStringLiteral("name"), QStringLiteral("Sim Gate 7") },
          { QStringLiteral("uuid"), QStringLiteral("10000000-0000-4000-8000-000000000007") } } }
{
    setTls(options.certificate, options.key, options.ca, true);
}

// Handler of the backOffice command. All members are read and checked before any setter, so a
// refused command changes nothing. customs and locations are taken raw from the command so the
// check below can insist on arrays.
QString SimCardBo::backOfficeCommand(SimCardBo& bo, SimArgs& args)
{
    const QJsonObject heartbeat
        = args.has(QStringLiteral("heartbeat")) ? args.object(QStringLiteral("heartbeat")) : QJsonObject();
    const QJsonObject command
        = args.has(QStringLiteral("command")) ? args.object(QStringLiteral("command")) : QJsonObject();
    const QString apiKey = args.text(QStringLiteral("apiKey"), false);
    const QStringList added = args.texts(QStringLiteral("blacklistAdded"));
    const QStringList removed = args.texts(QStringLiteral("blacklistRemoved"));
    const QJsonValue customs = args.command().value(QStringLiteral("customs"));
    const QJsonValue locations = args.command().value(QStringLiteral("locations"));
    if (!args.ok())
        return {};
    if ((!customs.isUndefined() && !customs.isArray()) || (!locations.isUndefined() && !locations.isArray()))
        return QStringLiteral("\"customs\" and \"locations\" must be arrays");
    // An empty command object is treated as absent and queues nothing.
    if (!command.isEmpty()
        && (!command.value(QStringLiteral("id")).isString() || !command.value(QStringLiteral("command")).isString()))
        return QStringLiteral("\"command\" needs the texts \"id\" and \"command\"");
    if (args.has(QStringLiteral("heartbeat")))
        bo.setHeartbeatAnswer(heartbeat);
    if (!command.isEmpty())
        bo.queueCommand(
            command.value(QStringLiteral("id")).toString(), command.value(QStringLiteral("command")).toString());
    // An empty apiKey leaves the key as it is, so this command never clears the key.
    if (!apiKey.isEmpty())
        bo.setApiKey(apiKey);
    // Giving only one of the two lists keeps the current other one.
    if (customs.isArray() || locations.isArray())
        bo.setReferenceData(customs.isArray() ? customs.toArray() : bo.m_customs,
            locations.isArray() ? locations.toArray() : bo.m_locations);
    // Either member replaces both lists with what was read, so each command states the whole
    // blacklist change rather than adding to the last one.
    if (args.has(QStringLiteral("blacklistAdded")) || args.has(QStringLiteral("blacklistRemoved")))
        bo.setBlacklist(added, removed);
    return {};
}

namespace {

// The peer of the settings given on the command line, or null after a refusal.
std::unique_ptr<SimPeer> fromSettings(SimSettings& settings)
{
    SimCardBo::Options options;
    // 0 picks a port at start. Values above 65535 are refused before the narrowing cast, which
    // would otherwise wrap them.
    const int port = settings.number(QStringLiteral("card-bo-port"), 0, 0);
    if (port > 65535)
        settings.refuse(QStringLiteral("--card-bo-port must be at most 65535"));
    options.port = quint16(port);
    options.certificate = settings.value(QStringLiteral("card-bo-cert"));
    options.key = settings.value(QStringLiteral("card-bo-key"));
    options.ca = settings.value(QStringLiteral("card-bo-ca"));
    // A server certificate needs both its key and the CA. Without a certificate, the key and CA
    // values are passed on unchecked.
    if (!options.certificate.isEmpty() && (options.key.isEmpty() || options.ca.isEmpty()))
        settings.refuse(QStringLiteral("--card-bo-cert needs --card-bo-key and --card-bo-ca"));
    options.apiKey = settings.value(QStringLiteral("card-bo-api-key"));
    if (!settings.error().isEmpty())
        return nullptr;
    return std::make_unique<SimCardBo>(options);
}

} // namespace

// Describes the peer for lane-sim: help text, options, the backOffice command with its examples,
// and the failures it can play.
SimPeerType SimCardBo::type()
{
    SimPeerType type(QStringLiteral("card-bo"),
        QStringLiteral(
            "card back office over HTTPS on 127.0.0.1 (--card-bo-port, or a port picked at start and logged): a "
            "client certificate is required and every request but the registration must carry the API key it hands "
            "out. Without --card-bo-cert it makes a throw-away PKI at start and logs its files: point the terminal's "
            "card-bo/rootCA at its ca.crt, card-bo/pubCert and card-bo/privKey at its client.crt and client.key, and "
            "card-bo/url at the logged address. Heartbeat answers carry what the backOffice command sets, and the "
            "commands it queues once each."),
        fromSettings);
    type.absent(QStringLiteral("The card back office is not simulated"))
        .option(QStringLiteral("card-bo-port"),
            QStringLiteral("Port of the card back office (default: picked at start)."), QStringLiteral("port"),
            QStringLiteral("0"))
        .option(QStringLiteral("card-bo-cert"),
            QStringLiteral("Server certificate of the card back office (PEM); default: a throw-away PKI."),
            QStringLiteral("file"))
        .option(QStringLiteral("card-bo-key"), QStringLiteral("Private key of --card-bo-cert (PEM)."),
            QStringLiteral("file"))
        .option(QStringLiteral("card-bo-ca"),
            QStringLiteral("The authority that client certificates must chain to (PEM), with --card-bo-cert."),
            QStringLiteral("file"))
        .option(QStringLiteral("card-bo-api-key"),
            QStringLiteral("The API key the card back office hands out and checks (default: one of its own)."),
            QStringLiteral("key"));
    type.command<SimCardBo>(QStringLiteral("backOffice"),
            QStringLiteral("{heartbeat?, command?, apiKey?, customs?, locations?, blacklistAdded?, blacklistRemoved?}"),
            QStringLiteral(
                "Sets what the card back office answers: the members of every heartbeat answer (\"heartbeat\", such "
                "as blacklistVersion, softwareVersion, softwareUrl, softwareMd5, configUpdatedAt and config, an array "
                "of {name, value}), a command for the terminal ({id, command}) handed over with the next heartbeat "
                "answer, the API key, the reference lists and the blacklist changes."),
            backOfficeCommand)
        .example(QStringLiteral(
                     R"({"cmd":"backOffice","heartbeat":{"blacklistVersion":"17"},"blacklistAdded":["04A1B2C3"]})"),
            QStringLiteral("a new blacklist with one card"))
        .example(QStringLiteral(R"({"cmd":"backOffice","command":{"id":"c-1","command":"resetBox"}})"),
            QStringLiteral("the terminal resets its storage box count"))
        .example(
            QStringLiteral(
                R"({"cmd":"backOffice","heartbeat":{"configUpdatedAt":"2030-01-01T00:00:00Z","config":[{"name":"card-bo/hbIntervalSec","value":30}]}})"),
            QStringLiteral("a newer configuration with a shorter heartbeat"));
    type.failures(QStringLiteral(
        "those of every back-office service on the methods /register, /heartbeat, /updateData, /blacklist, "
        "/command/status, /operation/status and /transaction: any status with any body (answerNext, failNext; "
        "{\"errorCode\":\"DEVICE_DISABLED\"} disables the terminal), slow (answerNext ms, delayReplyNext), no answer, "
        "the connection closed, a body that is not an object (malformedReplyNext), requests held until released; a "
        "client without a certificate of its CA or without the API key is refused."));
    return type;
}

// methodOf checks the verb of the last four against this list, so a new POST method only needs
// adding here and to serve.
QStringList SimCardBo::methods() const
{
    return { Register, Heartbeat, UpdateData, Blacklist, CommandStatus, OperationStatus, Transaction };
}

void SimCardBo::setApiKey(const QString& key)
{
    m_apiKey = key;
    emit changed();
}

void SimCardBo::setHeartbeatAnswer(const QJsonObject& members)
{
    m_heartbeat = members;
    emit changed();
}

// Commands queue in order, and every queued command leaves with the next heartbeat answer.
void SimCardBo::queueCommand(const QString& id, const QString& command)
{
    m_commands.append(qMakePair(id, command));
    emit changed();
}

void SimCardBo::setReferenceData(const QJsonArray& customs, const QJsonArray& locations)
{
    m_customs = customs;
    m_locations = locations;
    emit changed();
}

void SimCardBo::setBlacklist(const QStringList& added, const QStringList& removed)
{
    m_blacklistAdded = added;
    m_blacklistRemoved = removed;
    emit changed();
}

// Counts every transaction exchange whose JSON names the UID without looking at its status.
// accepted() counts only exchanges answered 200 or 201.
int SimCardBo::uploads(const QString& transactionUid) const
{
    int count = 0;
    const QList<Exchange> uploads = exchanges(Transaction);
    for (const Exchange& exchange : uploads) {
        if (exchange.json.toObject().value(QStringLiteral("transactionUid")).toString() == transactionUid)
            ++count;
    }
    return count;
}

// 0 for a UID never accepted.
int SimCardBo::accepted(const QString& transactionUid) const
{
    return m_accepted.value(transactionUid);
}

QString SimCardBo::methodOf(const SimHttpRequest& request) const
{
    // The prefix is matched together with its slash, so a path such as /api/v1/devices is not
    // taken.
    if (!request.path.startsWith(DevicePath + QLatin1Char('/')))
        return {};
    // Example: POST /api/v1/device/heartbeat gives "/heartbeat", while GET on the same path gives
    // an empty text. Paths outside the prefix, unknown methods and wrong verbs all give an empty
    // text. OperationStatus takes PUT or DELETE, UpdateData and Blacklist take GET, and the rest
    // take POST.
    const QString method = request.path.mid(DevicePath.size());
    const QByteArray verb = request.method;
    if (method == OperationStatus)
        return verb == "PUT" || verb == "DELETE" ? method : QString();
    if (method == UpdateData || method == Blacklist)
        return verb == "GET" ? method : QString();
    if (methods().contains(method))
        return verb == "POST" ? method : QString();
    return {};
}

std::optional<SimHttpReply> SimCardBo::refusal(const QString& method, const SimHttpRequest& request)
{
    // Registration is exempt since it is where the key is handed out. Any other request must carry
    // the key in x-api-key, compared as UTF-8 bytes. nullopt lets the request through; otherwise
    // it gets a 401 with UNAUTHORIZED.
    if (method == Register || request.headers.value("x-api-key") == m_apiKey.toUtf8())
        return std::nullopt;
    return jsonReply(401,
        QJsonObject { { QStringLiteral("errorCode"), QStringLiteral("UNAUTHORIZED") },
            { QStringLiteral("message"), QStringLiteral("Missing or invalid API key") } });
}

SimHttpReply SimCardBo::serve(const QString& method, const SimHttpRequest& request)
{
    // Each registration counts a new device, numbered from 1001 upward, and every device gets the
    // same current API key. The logged serial number is empty when the body has none or is not a
    // JSON object.
    if (method == Register) {
        ++m_devices;
        log(QStringLiteral("Registered device %1 as %2")
                .arg(QJsonDocument::fromJson(request.body).object().value(QStringLiteral("serialNumber")).toString())
                .arg(1000 + m_devices));
        return jsonReply(
            201, QJsonObject { { QStringLiteral("id"), 1000 + m_devices }, { QStringLiteral("apiKey"), m_apiKey } });
    }
    if (method == Heartbeat) {
        // The answer is the set members plus, when any are queued, a commands array. The queue is
        // then emptied so each command is handed over once, and changed is emitted only in that
        // case.
        QJsonObject answer = m_heartbeat;
        QJsonArray commands;
        for (const auto& command : qAsConst(m_commands))
            commands.append(
                QJsonObject { { QStringLiteral("id"), command.first }, { QStringLiteral("command"), command.second } });
        if (!commands.isEmpty()) {
            answer.insert(QStringLiteral("commands"), commands);
            m_commands.clear();
            emit changed();
        }
        return jsonReply(200, answer);
    }
    if (method == UpdateData)
        return jsonReply(200,
            QJsonObject { { QStringLiteral("customs"), m_customs }, { QStringLiteral("locations"), m_locations } });
    if (method == Blacklist)
        return jsonReply(200,
            QJsonObject { { QStringLiteral("added"), texts(m_blacklistAdded) },
                { QStringLiteral("removed"), texts(m_blacklistRemoved) } });
    // The transaction UID is echoed from the request body with ACCEPTED; the counting happens in
    // answered.
    if (method == Transaction) {
        const QString uid
            = QJsonDocument::fromJson(request.body).object().value(QStringLiteral("transactionUid")).toString();
        return jsonReply(201,
            QJsonObject {
                { QStringLiteral("transactionUid"), uid }, { QStringLiteral("status"), QStringLiteral("ACCEPTED") } });
    }
    // CommandStatus and OperationStatus get 200 with an empty object.
    return jsonReply(200, QJsonObject());
}

void SimCardBo::answered(const Exchange& exchange)
{
    // An exchange answered with any other status, or on another method, is not counted as
    // accepted.
    if (exchange.method != Transaction || (exchange.status != 200 && exchange.status != 201))
        return;
    const QString uid = exchange.json.toObject().value(QStringLiteral("transactionUid")).toString();
    m_accepted[uid] += 1;
    m_acceptedOrder.append(uid);
    const QJsonObject body = exchange.json.toObject();
    // The first accepted body of each UID is kept. A later acceptance with a different body adds
    // the UID to m_differing once and logs it, while repeats of the same body are only counted.
    // Example: three identical uploads of one UID give it accepted 3 and no differing entry.
    const auto first = m_firstAccepted.constFind(uid);
    if (first == m_firstAccepted.cend()) {
        m_firstAccepted.insert(uid, body);
    } else if (*first != body && !m_differing.contains(uid)) {
        m_differing.append(uid);
        log(QStringLiteral("Transaction differs from the one accepted before: %1").arg(uid));
    }
    log(QStringLiteral("Transaction accepted: %1 (%2 time(s))").arg(uid).arg(m_accepted.value(uid)));
}

// accepted is the total of acceptances with repeats, and acceptedTwice the number of UIDs accepted
// more than once. transactions lists the distinct accepted UIDs, and uploadsAtOnce is what
// maxInFlight reports for transactions. Example: UID a accepted twice and b once give accepted 3,
// acceptedTwice 1, and two transactions.
QJsonObject SimCardBo::serviceSnapshot() const
{
    int doubled = 0;
    for (int count : m_accepted) {
        if (count > 1)
            ++doubled;
    }
    QJsonArray commands;
    for (const auto& command : m_commands)
        commands.append(
            QJsonObject { { QStringLiteral("id"), command.first }, { QStringLiteral("command"), command.second } });
    return {
        { QStringLiteral("heartbeat"), m_heartbeat },
        { QStringLiteral("commands"), commands },
        { QStringLiteral("accepted"), m_acceptedOrder.size() },
        { QStringLiteral("acceptedTwice"), doubled },
        { QStringLiteral("transactions"), QJsonArray::fromStringList(m_firstAccepted.keys()) },
        { QStringLiteral("differing"), QJsonArray::fromStringList(m_differing) },
        { QStringLiteral("uploadsAtOnce"), maxInFlight(Transaction) },
    };
}

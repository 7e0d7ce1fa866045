/*
 * Acts as an HTTP back-office service for the simulator: it listens on localhost, optionally with
 * TLS, and records every request as an Exchange whose position in m_exchanges is its lasting id.
 * Each request then gets an Answer, taken from the endpoint faults first and from the per-method
 * script queue second. Depending on the hold switch, the request is either kept in m_held or
 * delivered, at once or after a delay, as a scripted reply or as what serve() builds. An exchange
 * ends exactly once, when it is answered or its client goes. The answerNext, hold and release
 * control commands drive this state.
 */
#include "tools/SimRestPeer.h"

#include "tools/SimArgs.h"
#include "tools/SimPki.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QtDebug>

#include <algorithm>

namespace {

// Content type of every JSON reply, and of a text reply whose body parses as JSON.
const QByteArray JsonType = QByteArrayLiteral("application/json");

// The body as JSON when it is JSON (an object, an array, or a scalar written as JSON), else nothing.
QJsonValue parseJson(const QByteArray& body)
{
    // Any parse error gives Undefined; textReply reads that as "not JSON".
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return QJsonValue(QJsonValue::Undefined);
    if (document.isArray())
        return document.array();
    return document.object();
}

// The words here are the ones fromJson accepts in "answer" and toJson writes back, so a snapshot's
// script reads as commands would write it.
QString kindName(SimRestPeer::Answer::Kind kind)
{
    switch (kind) {
    case SimRestPeer::Answer::Own:
        return QStringLiteral("own");
    case SimRestPeer::Answer::Status:
        return QStringLiteral("status");
    case SimRestPeer::Answer::None:
        return QStringLiteral("none");
    case SimRestPeer::Answer::Close:
        return QStringLiteral("close");
    }
    // Reached only for a value outside the four kinds; it gives an empty word.
    return {};
}

} // namespace

// Reads the answer members of a control command and ignores the rest. "answer" defaults to own. A
// status turns own into Status, and a body needs that status. For example,
// {"status":503,"count":3} gives Status 503 with no body, {"ms":8000} gives Own 8000 ms late, and
// {"answer":"none","status":500} is refused.
std::optional<SimRestPeer::Answer> SimRestPeer::Answer::fromJson(const QJsonObject& json, QString* error)
{
    Answer answer;
    const QString kind = json.value(QStringLiteral("answer")).toString(QStringLiteral("own"));
    if (kind == QLatin1String("none")) {
        answer.kind = None;
    } else if (kind == QLatin1String("close")) {
        answer.kind = Close;
    } else if (kind != QLatin1String("own")) {
        *error = QStringLiteral("\"answer\" is own, none or close, not ") + kind;
        return std::nullopt;
    }
    if (json.contains(QStringLiteral("status"))) {
        // A status written as a string or a fraction reads as -1 and falls outside 100..599.
        const int status = json.value(QStringLiteral("status")).toInt(-1);
        if (status < 100 || status > 599) {
            *error = QStringLiteral("\"status\" must be an HTTP status from 100 to 599");
            return std::nullopt;
        }
        // Checked after "answer" is read, so a status cannot be combined with none or close.
        if (answer.kind != Own) {
            *error = QStringLiteral("\"status\" goes with an answer, not with \"answer\": ") + kind;
            return std::nullopt;
        }
        answer.kind = Status;
        answer.status = status;
    }
    if (json.contains(QStringLiteral("body"))) {
        const QJsonValue body = json.value(QStringLiteral("body"));
        if (answer.kind != Status) {
            *error = QStringLiteral("\"body\" goes with a \"status\"");
            return std::nullopt;
        }
        // A string is sent byte for byte as UTF-8. An array or object is sent as compact JSON, and
        // any other value goes through toObject as an empty object.
        if (body.isString())
            answer.body = body.toString().toUtf8();
        else if (body.isArray())
            answer.body = QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
        else
            answer.body = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    }
    const QJsonValue ms = json.value(QStringLiteral("ms"));
    if (!ms.isUndefined()) {
        // A delay given as a string, a negative number or a fraction is refused.
        if (!ms.isDouble() || ms.toInt(-1) < 0) {
            *error = QStringLiteral("\"ms\" must be a whole number from 0");
            return std::nullopt;
        }
        answer.delayMs = ms.toInt();
    }
    return answer;
}

// The reverse of fromJson, used by snapshot. The body is shown as text even when it holds JSON,
// and a zero delay is left out.
QJsonObject SimRestPeer::Answer::toJson() const
{
    QJsonObject json { { QStringLiteral("answer"), kindName(kind) } };
    if (kind == Status)
        json.insert(QStringLiteral("status"), status);
    if (body)
        json.insert(QStringLiteral("body"), QString::fromUtf8(*body));
    if (delayMs > 0)
        json.insert(QStringLiteral("ms"), delayMs);
    return json;
}

// The listener hands each request, with its responder, to onRequest; nothing listens until start.
SimRestPeer::SimRestPeer(const QString& name, quint16 port, QObject* parent)
    : SimPeer(name, parent)
    , m_port(port)
    , m_listener([this](const SimHttpRequest& request, SimHttpResponder responder) { onRequest(request, responder); })
{
    // As the real servers do: a client's connection serves its next request too.
    m_listener.setKeepAlive(true);
}

SimRestPeer::~SimRestPeer() = default;

// Every line of this peer carries its name, as "[Sim <name>] ...".
void SimRestPeer::log(const QString& text) const
{
    qInfo().noquote() << QStringLiteral("[Sim %1] ").arg(name()) + text;
}

// Only records the wish. The files are read at the next start, through prepareTls, while url()
// turns https at once.
void SimRestPeer::setTls(
    const QString& certificateFile, const QString& keyFile, const QString& caFile, bool requireClientCertificate)
{
    m_tlsWanted = true;
    m_certificateFile = certificateFile;
    m_keyFile = keyFile;
    m_caFile = caFile;
    m_requireClientCertificate = requireClientCertificate;
}

// Empty when no throw-away PKI was made.
QString SimRestPeer::pkiFile(const QString& name) const
{
    return m_pki ? m_pki->filePath(name) : QString();
}

// Without a certificate file, a throw-away PKI is made once and kept across restarts. Once it
// exists, its server files take the place of any given ones. The only failure is a PKI that cannot
// be made, and start then stays off the network.
bool SimRestPeer::prepareTls()
{
    if (!m_tlsWanted)
        return true;
    if (m_certificateFile.isEmpty() && !m_pki) {
        QString error;
        m_pki = SimPki::throwAway(&error);
        if (!m_pki) {
            qWarning().noquote() << QStringLiteral("[Sim %1] No throw-away PKI: ").arg(name()) + error;
            return false;
        }
        log(QStringLiteral("Throw-away PKI in %1: CA %2, client certificate %3, client key %4")
                .arg(m_pki->path(), pkiFile(QStringLiteral("ca.crt")), pkiFile(QStringLiteral("client.crt")),
                    pkiFile(QStringLiteral("client.key"))));
    }
    const QString certificate = m_pki ? pkiFile(QStringLiteral("server.crt")) : m_certificateFile;
    const QString key = m_pki ? pkiFile(QStringLiteral("server.key")) : m_keyFile;
    const QString ca = m_pki ? pkiFile(QStringLiteral("ca.crt")) : m_caFile;
    m_listener.setTlsConfiguration(SimPki::serverConfiguration(certificate, key, ca, m_requireClientCertificate));
    return true;
}

// Its arguments are unused. Nothing happens while offline or when already listening, so setOnline
// can call it again safely.
void SimRestPeer::start(const QString&, quint16)
{
    if (!m_online || m_listener.isListening())
        return;
    if (!prepareTls())
        return;
    // Bound to the loopback address only. After a port 0 bind, the port the system chose is read
    // back below.
    if (!m_listener.listen(QHostAddress::LocalHost, m_port)) {
        qWarning().noquote() << QStringLiteral("[Sim %1] Cannot listen on port %2: %3")
                                    .arg(name())
                                    .arg(m_port)
                                    .arg(m_listener.errorString());
        return;
    }
    // Kept: the service comes back on the same port after going offline.
    m_port = m_listener.port();
    log(QStringLiteral("Listening on ") + url().toString()
        + (m_requireClientCertificate ? QStringLiteral(" (client certificate required)") : QString()));
    emit changed();
    emit ready();
}

// Leaves m_online as it is, so an online peer that was stopped reports not ready.
void SimRestPeer::stop()
{
    m_listener.close();
    emit changed();
}

// An offline peer counts as ready, since refusing connections is what it should be doing.
bool SimRestPeer::isReady() const
{
    return !m_online || m_listener.isListening();
}

// Going online can still fail to listen; start then only warns, and the peer stays online but not
// listening.
void SimRestPeer::setOnline(bool online)
{
    if (m_online == online)
        return;
    m_online = online;
    if (online) {
        start({}, 0);
    } else {
        log(QStringLiteral("Offline: connections refused"));
        m_listener.close();
    }
    emit changed();
}

// Built from the stored port, which is the bound one once start has succeeded.
QUrl SimRestPeer::url() const
{
    QUrl url;
    url.setScheme(m_tlsWanted ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_port);
    return url;
}

// Turns "heartbeat" into "/heartbeat" and leaves "/heartbeat" as it is, so both spellings name one
// method.
QString SimRestPeer::methodKey(const QString& method) const
{
    return method.startsWith(QLatin1Char('/')) ? method : QLatin1Char('/') + method;
}

// Appends count copies after any answers already queued; a count of 0 or less queues nothing but
// still succeeds.
bool SimRestPeer::answerNext(const QString& method, const Answer& answer, int count)
{
    const QString key = methodKey(method);
    if (!methods().contains(key))
        return false;
    for (int i = 0; i < count; ++i)
        m_script[key].append(answer);
    emit changed();
    return true;
}

// Switching the hold off releases what waits at once; switching it on affects only requests that
// arrive later.
bool SimRestPeer::hold(const QString& method, bool held)
{
    const QString key = methodKey(method);
    if (!methods().contains(key))
        return false;
    m_holding[key] = held;
    if (!held)
        release(key);
    emit changed();
    return true;
}

// Collects first and delivers afterwards, because deliver can reach end, which erases from m_held
// while it is being walked. A released answer still keeps its own delay.
int SimRestPeer::release(const QString& method)
{
    const QString key = methodKey(method);
    QList<Held> released;
    for (auto it = m_held.begin(); it != m_held.end();) {
        if (m_exchanges.at(it->index).method == key) {
            released.append(*it);
            it = m_held.erase(it);
        } else {
            ++it;
        }
    }
    for (const Held& held : qAsConst(released))
        deliver(held.index, held.answer, held.responder);
    emit changed();
    return released.size();
}

int SimRestPeer::heldCount(const QString& method) const
{
    const QString key = methodKey(method);
    return int(std::count_if(
        m_held.cbegin(), m_held.cend(), [&](const Held& held) { return m_exchanges.at(held.index).method == key; }));
}

// An empty method means every method. Only records after the last clearRecords are returned.
QList<SimRestPeer::Exchange> SimRestPeer::exchanges(const QString& method) const
{
    const QString key = method.isEmpty() ? QString() : methodKey(method);
    QList<Exchange> matching;
    for (int i = m_firstKept; i < m_exchanges.size(); ++i) {
        if (key.isEmpty() || m_exchanges.at(i).method == key)
            matching.append(m_exchanges.at(i));
    }
    return matching;
}

int SimRestPeer::count(const QString& method) const
{
    const QString key = methodKey(method);
    return int(std::count_if(m_exchanges.cbegin() + m_firstKept, m_exchanges.cend(),
        [&](const Exchange& exchange) { return exchange.method == key; }));
}

// Counts open exchanges hidden by clearRecords too, because they still occupy the service.
int SimRestPeer::inFlight(const QString& method) const
{
    const QString key = methodKey(method);
    return int(std::count_if(m_exchanges.cbegin(), m_exchanges.cend(),
        [&](const Exchange& exchange) { return exchange.method == key && exchange.fate == Exchange::Open; }));
}

// 0 for a method with no request since the last clear.
int SimRestPeer::maxInFlight(const QString& method) const
{
    return m_maxInFlight.value(methodKey(method));
}

void SimRestPeer::clearRecords()
{
    // Kept, as answers still to come refer to them, but no longer shown.
    m_firstKept = m_exchanges.size();
    // The peak starts again from the requests that arrive next.
    m_maxInFlight.clear();
    emit changed();
}

// By default no request is refused before its answer is chosen.
std::optional<SimHttpReply> SimRestPeer::refusal(const QString&, const SimHttpRequest&)
{
    return std::nullopt;
}

// By default nothing follows a written reply.
void SimRestPeer::answered(const Exchange&) { }

// A body that is neither array nor object is sent empty, still labelled as JSON.
SimHttpReply SimRestPeer::jsonReply(int status, const QJsonValue& body)
{
    SimHttpReply reply;
    reply.status = status;
    if (body.isArray())
        reply.body = QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
    else if (body.isObject())
        reply.body = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    reply.headers << qMakePair(QByteArrayLiteral("Content-Type"), JsonType);
    return reply;
}

// The content type follows the body. For example, {"errorCode":"DEVICE_DISABLED"} goes out as
// application/json, and "Busy" goes out as text/plain.
SimHttpReply SimRestPeer::textReply(int status, const QByteArray& body)
{
    SimHttpReply reply;
    reply.status = status;
    reply.body = body;
    reply.headers << qMakePair(
        QByteArrayLiteral("Content-Type"), parseJson(body).isUndefined() ? QByteArrayLiteral("text/plain") : JsonType);
    return reply;
}

// Each request is numbered from 1 and kept for good. Because m_exchanges never shrinks, its index
// stays valid for timers, held entries and close callbacks. After that, an unknown path gets 404,
// then a refusal is checked, and only then is an answer chosen.
void SimRestPeer::onRequest(const SimHttpRequest& request, SimHttpResponder responder)
{
    const QString method = methodOf(request);
    Exchange exchange;
    exchange.sequence = ++m_sequence;
    exchange.method = method;
    exchange.request = request;
    exchange.json = parseJson(request.body);
    const int index = m_exchanges.size();
    m_exchanges.append(exchange);
    // Measured after this request is appended, so the first one alone gives a peak of 1.
    m_maxInFlight[method] = std::max(m_maxInFlight.value(method), inFlight(method));
    // The exchange ends when the client goes, whether or not it was answered.
    responder.whenClosed(this, [this, index]() { end(index, Exchange::Dropped, 0); });
    emit requestReceived(method);
    emit changed();

    // An empty method means the path matches none of this service's methods.
    if (method.isEmpty()) {
        log(QStringLiteral("Unknown path: %1 %2").arg(QString::fromLatin1(request.method), request.path));
        responder.send(jsonReply(404, QJsonObject { { QStringLiteral("error"), QStringLiteral("Not found") } }));
        end(index, Exchange::Answered, 404);
        return;
    }
    if (const std::optional<SimHttpReply> refused = refusal(method, request)) {
        log(QStringLiteral("Refused %1: %2").arg(method).arg(refused->status));
        responder.send(*refused);
        end(index, Exchange::Answered, refused->status);
        return;
    }
    // The answer is taken on arrival and uses up its fault or script entry even when the request
    // is held. A script added while it waits does not apply to it.
    const Answer answer = answerFor(method);
    if (m_holding.value(method)) {
        m_held.append(Held { index, answer, responder });
        log(QStringLiteral("Holding %1 (%2 held)").arg(method).arg(heldCount(method)));
        emit changed();
        return;
    }
    deliver(index, answer, responder);
}

// A pending endpoint fault beats the script. An ErrorReply code outside 100..599 becomes 500, and
// LateReply keeps the service's own answer with a delay. MalformedReply and EmptyReply both send
// 200 with a body of their own.
SimRestPeer::Answer SimRestPeer::answerFor(const QString& method)
{
    if (const std::optional<SimFault> fault = takeFault(method)) {
        Answer answer;
        switch (fault->kind) {
        case SimFault::ErrorReply:
            answer.kind = Answer::Status;
            answer.status = fault->code >= 100 && fault->code <= 599 ? fault->code : 500;
            answer.body = fault->text.toUtf8();
            break;
        case SimFault::NoReply:
            answer.kind = Answer::None;
            break;
        case SimFault::LateReply:
            answer.delayMs = fault->delayMs;
            break;
        case SimFault::MalformedReply:
            answer.kind = Answer::Status;
            answer.status = 200;
            answer.body = fault->payload;
            break;
        case SimFault::EmptyReply:
            answer.kind = Answer::Status;
            answer.status = 200;
            answer.body = QByteArray();
            break;
        }
        return answer;
    }
    // With neither a fault nor a script entry, the default Answer lets the service answer itself.
    auto scripted = m_script.find(method);
    if (scripted == m_script.end() || scripted->isEmpty())
        return {};
    const Answer answer = scripted->takeFirst();
    // An emptied queue is removed, so the snapshot lists only methods with answers still to come.
    if (scripted->isEmpty())
        m_script.erase(scripted);
    emit changed();
    return answer;
}

void SimRestPeer::deliver(int index, const Answer& answer, SimHttpResponder responder)
{
    if (answer.delayMs <= 0) {
        write(index, answer, responder);
        return;
    }
    // The timer belongs to this peer, so no write is left pending after the peer is destroyed.
    QTimer::singleShot(answer.delayMs, this, [this, index, answer, responder]() { write(index, answer, responder); });
}

void SimRestPeer::write(int index, const Answer& answer, SimHttpResponder responder)
{
    const QString method = m_exchanges.at(index).method;
    switch (answer.kind) {
    // No reply at all: the exchange stays open until the client closes it and whenClosed records
    // it as dropped.
    case Answer::None:
        log(QStringLiteral("Not answering ") + method);
        return;
    case Answer::Close:
        log(QStringLiteral("Closing the connection of ") + method);
        responder.close();
        end(index, Exchange::Dropped, 0);
        return;
    default:
        break;
    }
    // Checked only for answers that would send something, since a delay or a hold may outlast the
    // client.
    if (!responder.isOpen()) {
        // The client has gone: what the service would have done with the request does not happen.
        end(index, Exchange::Dropped, 0);
        return;
    }
    SimHttpReply reply;
    // An explicit body always wins, even an empty one from EmptyReply.
    if (answer.kind == Answer::Status && answer.body) {
        reply = textReply(answer.status, *answer.body);
    } else if (answer.kind == Answer::Status && (answer.status < 200 || answer.status > 299)) {
        // A refusal does nothing at the service: no command handed over, no upload taken.
        reply = jsonReply(answer.status,
            QJsonObject {
                { QStringLiteral("error"), QString::fromLatin1(SimHttpReply::reasonPhrase(answer.status)) } });
    } else {
        // The service's own answer; a scripted 2xx status such as 201 replaces only its status.
        reply = serve(method, m_exchanges.at(index).request);
        if (answer.kind == Answer::Status)
            reply.status = answer.status;
    }
    responder.send(reply);
    end(index, Exchange::Answered, reply.status);
    // Called after end, so the hook sees the final fate and status.
    answered(m_exchanges.at(index));
}

// The first end wins. A close that arrives after an answer, or after a Close answer, changes
// nothing.
void SimRestPeer::end(int index, Exchange::Fate fate, int status)
{
    Exchange& exchange = m_exchanges[index];
    if (exchange.fate != Exchange::Open)
        return;
    exchange.fate = fate;
    exchange.status = status;
    // A held request whose client has gone is no longer held.
    m_held.erase(
        std::remove_if(m_held.begin(), m_held.end(), [index](const Held& held) { return held.index == index; }),
        m_held.end());
    emit exchangeEnded(exchange.method);
    emit changed();
}

// Starts from the service's own snapshot and then sets its common keys over it. A method appears
// under "held" while its hold is on, even with 0 waiting, and "url" is empty while not listening.
QJsonObject SimRestPeer::snapshot() const
{
    QJsonObject requests;
    QJsonObject held;
    for (const QString& method : methods()) {
        requests.insert(method, count(method));
        if (heldCount(method) > 0 || m_holding.value(method))
            held.insert(method, heldCount(method));
    }
    QJsonObject script;
    for (auto it = m_script.cbegin(); it != m_script.cend(); ++it) {
        QJsonArray answers;
        for (const Answer& answer : it.value())
            answers.append(answer.toJson());
        script.insert(it.key(), answers);
    }
    QJsonObject faults;
    const auto pending = pendingFaults();
    for (auto it = pending.cbegin(); it != pending.cend(); ++it) {
        QJsonArray list;
        for (const SimFault& fault : it.value())
            list.append(fault.toJson());
        faults.insert(it.key(), list);
    }
    QJsonObject snapshot = serviceSnapshot();
    snapshot.insert(QStringLiteral("online"), m_online);
    snapshot.insert(QStringLiteral("url"), m_listener.isListening() ? url().toString() : QString());
    snapshot.insert(QStringLiteral("requests"), requests);
    snapshot.insert(QStringLiteral("held"), held);
    snapshot.insert(QStringLiteral("script"), script);
    snapshot.insert(QStringLiteral("faults"), faults);
    if (m_pki)
        snapshot.insert(QStringLiteral("pki"), m_pki->path());
    return snapshot;
}

// The commands every back-office service takes. Each one finds the peer by the command's service
// and works on one of its methods.
QList<SimCommand> SimRestPeer::commands()
{
    return {
        SimCommand::ofAll(QStringLiteral("answerNext"),
            QStringLiteral("{service, method, status?, body?, ms?, answer?, count?}"),
            QStringLiteral(
                "The next count requests (default 1) of the back-office service's method get this answer: the status "
                "with the body (JSON, or a text sent as it is; without a body the service's own answer for a status "
                "of 2xx, an error object otherwise), the service's own "
                "answer ms late (a slow service), no answer (\"answer\":\"none\") or the connection closed "
                "(\"answer\":\"close\"). Answers queue up per method, after the endpoint faults."),
            [](const QList<SimPeer*>& peers, SimArgs& args) -> QString {
                auto* peer = namedEndpoint<SimRestPeer>(peers, args, QStringLiteral("Not a back-office service: "));
                const QString method = args.text(QStringLiteral("method"));
                const int count = args.number(QStringLiteral("count"), 1);
                if (!args.ok())
                    return {};
                QString error;
                // Reads the whole command, but only answer, status, body and ms matter to it.
                const std::optional<Answer> answer = Answer::fromJson(args.command(), &error);
                if (!answer)
                    return error;
                if (!peer->answerNext(method, *answer, count))
                    return QStringLiteral("Unknown method: ") + method;
                return {};
            },
            { { QStringLiteral(
                    R"({"cmd":"answerNext","service":"card-bo","method":"/heartbeat","status":403,"body":{"errorCode":"DEVICE_DISABLED"}})"),
                  QStringLiteral("the next heartbeat finds the terminal disabled") },
                { QStringLiteral(
                      R"({"cmd":"answerNext","service":"card-bo","method":"/transaction","status":503,"count":3})"),
                    QStringLiteral("the next three uploads are refused for now") },
                { QStringLiteral(R"({"cmd":"answerNext","service":"esb","method":"/request","ms":8000})"),
                    QStringLiteral("the next permission comes after the terminal's time-out") },
                { QStringLiteral(
                      R"({"cmd":"answerNext","service":"weighing","method":"/api/Passages","answer":"close"})"),
                    QStringLiteral("the next passage report's connection is closed unanswered") } }),
        SimCommand::ofAll(QStringLiteral("hold"), QStringLiteral("{service, method, value}"),
            QStringLiteral("Requests of the back-office service's method are kept unanswered (value true) until "
                           "released; false releases them in order and answers from then on."),
            [](const QList<SimPeer*>& peers, SimArgs& args) -> QString {
                auto* peer = namedEndpoint<SimRestPeer>(peers, args, QStringLiteral("Not a back-office service: "));
                const QString method = args.text(QStringLiteral("method"));
                const bool value = args.flag(QStringLiteral("value"));
                if (!args.ok())
                    return {};
                return peer->hold(method, value) ? QString() : QStringLiteral("Unknown method: ") + method;
            },
            { { QStringLiteral(R"({"cmd":"hold","service":"card-bo","method":"/transaction","value":true})"),
                QStringLiteral("uploads wait at the back office") } }),
        SimCommand::ofAll(QStringLiteral("release"), QStringLiteral("{service, method}"),
            QStringLiteral("Answers the held requests of the back-office service's method, in order; the hold "
                           "stays."),
            [](const QList<SimPeer*>& peers, SimArgs& args) -> QString {
                auto* peer = namedEndpoint<SimRestPeer>(peers, args, QStringLiteral("Not a back-office service: "));
                const QString method = args.text(QStringLiteral("method"));
                if (!args.ok())
                    return {};
                // Checked here because release returns a count, so an unknown method would
                // otherwise pass silently as zero released.
                if (!peer->methods().contains(peer->methodKey(method)))
                    return QStringLiteral("Unknown method: ") + method;
                peer->release(method);
                return {};
            },
            {}),
    };
}

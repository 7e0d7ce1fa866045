/*
 * Base of the simulated services that live on a publish/subscribe connection under one topic base.
 * The constructor sets a will that marks the service down and subscribes to everything under the
 * base; on each connection, info and status go out retained and then the subclass's onConnected
 * runs. onReceived splits each incoming topic into a Request, either a request with an id or a
 * message without one, records it with a sequence number, and hands it to handleRequest or
 * handleMessage while online. Subclasses answer through reply or answer, which apply a queued
 * late, malformed or empty fault, and they publish events and retained documents. Every
 * publication passes through record, which keeps it and marks its topic as the service's own so
 * its echo is ignored. Status goes out only when its compact JSON differs from the last one sent.
 */
#include "tools/SimService.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QtDebug>

namespace {

// Topics take the form base + method + mark + id, for example "orvo/rfid" + "/enable" +
// "/request/" + "7".
const QString RequestMark = QStringLiteral("/request/");
const QString ResponseMark = QStringLiteral("/response/");

QByteArray compact(const QJsonObject& json)
{
    // Compact bytes are also what publishStatus compares, so equal documents must serialize the
    // same way.
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

} // namespace

SimService::SimService(
    Sequence sequence, const QString& name, const QString& base, const QString& clientId, QObject* parent)
    : SimPeer(name, parent)
    , m_sequence(std::move(sequence))
    , m_base(base)
    , m_connection(clientId)
{
    // Without a given sequence, the service counts on its own, starting at 1.
    if (!m_sequence)
        m_sequence = [this] { return ++m_ownSeq; };
    // The will carries the same document that statusDocument gives when offline.
    m_connection.setWill(m_base + QStringLiteral("/status"), compact({ { QStringLiteral("service"), false } }));
    // The subscription also delivers the service's own publications; onReceived filters them out.
    m_connection.subscribe(m_base + QStringLiteral("/#"));
    connect(&m_connection, &SimConnection::connected, this, &SimService::onConnectionUp);
    connect(&m_connection, &SimConnection::disconnected, this, [this] { onDisconnected(); });
    connect(&m_connection, &SimConnection::ready, this, &SimService::ready);
    connect(&m_connection, &SimConnection::received, this, &SimService::onReceived);
}

SimService::~SimService() = default;

void SimService::start(const QString& host, quint16 port)
{
    log(QStringLiteral("Connecting to %1:%2").arg(host).arg(port));
    // Host and port are kept for restart.
    m_host = host;
    m_port = port;
    m_connection.start(host, port);
}

bool SimService::restart()
{
    // Before any start there is nowhere to reconnect, so restart returns false.
    if (m_host.isEmpty())
        return false;
    start(m_host, m_port);
    return true;
}

void SimService::stop()
{
    // Sends an offline status before closing, then restores m_online so the next start comes back
    // in the same mode; onConnectionUp clears m_lastStatus so the real status goes out again.
    const bool wasOnline = m_online;
    m_online = false;
    publishStatus();
    m_online = wasOnline;
    m_connection.stop();
}

void SimService::setOnline(bool online)
{
    if (m_online == online)
        return;
    m_online = online;
    log(online ? QStringLiteral("Service online") : QStringLiteral("Service offline"));
    // The status goes out before the onOnline hook runs.
    publishStatus();
    if (online)
        onOnline();
    emit changed();
}

void SimService::setTiming(const Timing& timing)
{
    m_timing = timing;
}

QJsonObject SimService::snapshot() const
{
    // "faults" appears only when some method still has queued faults, keyed by method.
    QJsonObject snapshot { { QStringLiteral("online"), m_online } };
    const QMap<QString, QList<Fault>> faults = pendingFaults();
    if (!faults.isEmpty()) {
        QJsonObject byMethod;
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            QJsonArray queued;
            for (const Fault& fault : it.value())
                queued.append(fault.toJson());
            byMethod.insert(it.key(), queued);
        }
        snapshot.insert(QStringLiteral("faults"), byMethod);
    }
    return snapshot;
}

QString SimService::normalizeMethod(const QString& method)
{
    // "enable" becomes "/enable"; "/enable" stays as it is.
    return method.startsWith(QLatin1Char('/')) ? method : QLatin1Char('/') + method;
}

bool SimService::publishRaw(const QString& topic, const QByteArray& payload, bool retain)
{
    // Unlike publishRetained, this path does not update m_lastStatus, even for the status topic.
    record(topic, payload, retain);
    return m_connection.publish(topic, payload, retain);
}

QList<SimService::Request> SimService::requests(const QString& method) const
{
    // An empty method returns every record, messages included; a named method returns only records
    // with an id.
    if (method.isEmpty())
        return m_requests;
    const QString name = normalizeMethod(method);
    QList<Request> matching;
    for (const Request& request : m_requests) {
        if (request.method == name && !request.id.isEmpty())
            matching.append(request);
    }
    return matching;
}

QList<SimService::Request> SimService::messages(const QString& method) const
{
    const QString name = method.isEmpty() ? QString() : normalizeMethod(method);
    QList<Request> matching;
    for (const Request& request : m_requests) {
        if (request.id.isEmpty() && (name.isEmpty() || request.method == name))
            matching.append(request);
    }
    return matching;
}

QList<QByteArray> SimService::published(const QString& suffix) const
{
    // The suffix is joined to the base and matched exactly against each topic.
    const QString topic = m_base + suffix;
    QList<QByteArray> payloads;
    for (const Publication& publication : m_publications) {
        if (publication.topic == topic)
            payloads.append(publication.payload);
    }
    return payloads;
}

void SimService::reply(const Request& request, const QJsonObject& answer, const std::optional<Fault>& fault,
    std::function<void()> afterReply)
{
    const QString topic = m_base + request.method + ResponseMark + request.id;
    QByteArray payload = compact(answer);
    int delayMs = 0;
    // LateReply delays the answer, MalformedReply replaces the payload and EmptyReply empties it;
    // any other fault leaves the answer as it is.
    if (fault) {
        if (fault->kind == Fault::LateReply)
            delayMs = fault->delayMs;
        else if (fault->kind == Fault::MalformedReply)
            payload = fault->payload;
        else if (fault->kind == Fault::EmptyReply)
            payload.clear();
    }

    auto send = [this, topic, payload, afterReply] {
        // Checked when the answer is sent, so a service that goes offline during a delay answers
        // nothing, while afterReply still runs.
        if (m_online) {
            log(QStringLiteral("Answer on %1: %2").arg(topic, QString::fromUtf8(payload)));
            record(topic, payload, false);
            m_connection.publish(topic, payload, false);
        }
        if (afterReply)
            afterReply();
    };
    if (delayMs > 0)
        QTimer::singleShot(delayMs, this, send);
    else
        send();
}

void SimService::handleRequest(const Request& request)
{
    // Without a subclass override, every request not taken by a fault gets "Unknown method".
    bool done = false;
    const std::optional<Fault> fault = takeRequestFault(request, &done);
    if (!done)
        reply(request, failure(0, QStringLiteral("Unknown method")), fault);
}

std::optional<SimService::Fault> SimService::takeRequestFault(const Request& request, bool* done)
{
    const std::optional<Fault> fault = takeFault(request.method);
    *done = fault && (fault->kind == Fault::NoReply || fault->kind == Fault::ErrorReply);
    if (fault && fault->kind == Fault::NoReply)
        log(QStringLiteral("Fault: request %1 id=%2 lost").arg(request.method, request.id));
    else if (fault && fault->kind == Fault::ErrorReply)
        reply(request, failure(fault->code, fault->text), fault);
    return fault;
}

QJsonObject SimService::failure(int code, const QString& text) const
{
    return { { QStringLiteral("completed"), false },
        { QStringLiteral("error"),
            QJsonObject { { QStringLiteral("code"), code }, { QStringLiteral("description"), text } } } };
}

QJsonObject SimService::onlineStatus() const
{
    // The device part comes from the subclass's deviceStatus.
    return { { QStringLiteral("service"), true }, { QStringLiteral("device"), deviceStatus() } };
}

QJsonObject SimService::statusDocument() const
{
    if (!m_online)
        return { { QStringLiteral("service"), false } };
    return onlineStatus();
}

void SimService::publishStatus()
{
    const QByteArray payload = compact(statusDocument());
    // An unchanged status is not resent; m_lastStatus is updated in publishRetained.
    if (payload == m_lastStatus)
        return;
    publishRetained(m_base + QStringLiteral("/status"), payload);
}

void SimService::publishInfo()
{
    const QJsonObject document = info();
    // An empty info document is not published.
    if (!document.isEmpty())
        publishRetained(m_base + QStringLiteral("/info"), compact(document));
}

void SimService::publishDocument(const QString& suffix, const QJsonObject& document)
{
    if (m_online)
        publishRetained(m_base + suffix, compact(document));
}

void SimService::publishRetained(const QString& topic, const QByteArray& payload)
{
    // Any retained publish to the status topic updates the last-status bytes, whatever path it
    // took.
    if (topic == m_base + QStringLiteral("/status"))
        m_lastStatus = payload;
    record(topic, payload, true);
    m_connection.publish(topic, payload, true);
}

bool SimService::dropsMessage(const Request& message, const std::optional<Fault>& fault)
{
    // Messages have no response topic, so NoReply and ErrorReply simply drop them with a log line;
    // any other fault returns false and the caller goes on.
    if (!fault || (fault->kind != Fault::NoReply && fault->kind != Fault::ErrorReply))
        return false;
    if (fault->kind == Fault::NoReply)
        log(QStringLiteral("Fault: message %1 lost").arg(message.method));
    else
        log(QStringLiteral("Fault: message %1 refused: %2 %3").arg(message.method).arg(fault->code).arg(fault->text));
    return true;
}

void SimService::answer(const QList<Document>& documents, const std::optional<Fault>& fault)
{
    // Payloads are built up front with the fault applied to each, so a late send publishes all of
    // them together.
    struct Payload
    {
        QString topic;
        QByteArray payload;
        bool retained = true;
    };
    QList<Payload> payloads;
    for (const Document& document : documents) {
        QByteArray payload = compact(document.content);
        if (fault && fault->kind == Fault::MalformedReply)
            payload = fault->payload;
        else if (fault && fault->kind == Fault::EmptyReply)
            payload.clear();
        payloads.append({ m_base + document.suffix, payload, document.retained });
    }
    auto send = [this, payloads] {
        // Nothing goes out if the service is offline when the send runs.
        if (!m_online)
            return;
        for (const Payload& payload : payloads) {
            if (payload.retained) {
                publishRetained(payload.topic, payload.payload);
            } else {
                record(payload.topic, payload.payload, false);
                m_connection.publish(payload.topic, payload.payload, false);
            }
        }
    };
    // A LateReply with no delay sends at once.
    if (fault && fault->kind == Fault::LateReply && fault->delayMs > 0)
        QTimer::singleShot(fault->delayMs, this, send);
    else
        send();
}

void SimService::publishEvent(const QString& suffix, const QJsonObject& document)
{
    // While offline, events are dropped and are not kept for later.
    if (!m_online)
        return;
    const QString topic = m_base + suffix;
    const QByteArray payload = compact(document);
    log(QStringLiteral("Event %1 %2").arg(suffix, QString::fromUtf8(payload)));
    record(topic, payload, false);
    m_connection.publish(topic, payload, false);
}

QJsonObject SimService::parseParams(const QByteArray& payload, bool* ok)
{
    // An empty request counts as the empty object, as it does for the clients' answers.
    if (payload.isEmpty()) {
        *ok = true;
        return {};
    }
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    *ok = error.error == QJsonParseError::NoError && document.isObject();
    return document.object();
}

void SimService::log(const QString& text) const
{
    qInfo().noquote() << QStringLiteral("[Sim %1] ").arg(name()) + text;
}

void SimService::onConnectionUp()
{
    // The will may have replaced the retained status while the connection was down.
    m_lastStatus.clear();
    // Info, then status, then the subclass hook, so a subclass's first status change follows the
    // initial status.
    publishInfo();
    publishStatus();
    onConnected();
}

void SimService::onReceived(const QByteArray& payload, const QString& topic)
{
    if (!topic.startsWith(m_base + QLatin1Char('/')))
        return;
    // rest keeps its leading "/", like the method paths.
    const QString rest = topic.mid(m_base.size());
    // The service's own documents come back through its subscription.
    if (rest.contains(ResponseMark))
        return;
    // Any topic this service has ever published is ignored from then on, even when a client
    // publishes to it.
    if (m_ownTopics.contains(topic))
        return;

    Request request;
    // A sequence number is taken for every accepted topic, messages included.
    request.seq = m_sequence();
    request.atMs = QDateTime::currentMSecsSinceEpoch();
    request.topic = topic;
    request.payload = payload;
    // For "orvo/rfid/card/read/request/42", rest is "/card/read/request/42", so the method is
    // "/card/read" and the id "42". Requiring mark > 0 means a rest of "/request/x" becomes a
    // message whose method is the whole rest.
    const int mark = rest.lastIndexOf(RequestMark);
    if (mark > 0) {
        request.method = rest.left(mark);
        request.id = rest.mid(mark + RequestMark.size());
    } else {
        request.method = rest;
    }
    // Recorded and signalled even while offline.
    m_requests.append(request);
    emit requestReceived(request.method, request.id);

    if (request.id.isEmpty()) {
        log(QStringLiteral("Received %1 %2").arg(request.method, QString::fromUtf8(payload)));
        if (m_online)
            handleMessage(request);
        return;
    }
    log(QStringLiteral("Request %1 id=%2 %3").arg(request.method, request.id, QString::fromUtf8(payload)));
    // Offline requests are kept but never answered.
    if (!m_online) {
        log(QStringLiteral("Offline: request %1 id=%2 left unanswered").arg(request.method, request.id));
        return;
    }
    handleRequest(request);
}

void SimService::record(const QString& topic, const QByteArray& payload, bool retain)
{
    // Each publication takes a sequence number from the same source as received requests, so both
    // lists interleave in one order.
    m_publications.append({ m_sequence(), QDateTime::currentMSecsSinceEpoch(), topic, payload, retain });
    m_ownTopics.insert(topic);
    emit documentPublished(topic, payload);
}

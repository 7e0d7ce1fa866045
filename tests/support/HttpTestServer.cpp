/*
 * Records each request the listener hands over, asks the handler for a reply and writes it at
 * once, after a delay, or when the next request arrives. Requests stay in arrival order for the
 * test to read, and answers held for the next request wait in the server.
 */
#include "support/HttpTestServer.h"

#include <QTimer>

#include <utility>

HttpTestServer::HttpTestServer(Handler handler, QObject* parent)
    : QObject(parent)
    , m_handler(std::move(handler))
    , m_listener([this](const SimHttpRequest& request, SimHttpResponder responder) { onRequest(request, responder); })
{
}

HttpTestServer::~HttpTestServer() = default;

void HttpTestServer::setTlsConfiguration(const QSslConfiguration& configuration)
{
    m_listener.setTlsConfiguration(configuration);
}

void HttpTestServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

void HttpTestServer::setKeepAlive(bool keepAlive)
{
    m_listener.setKeepAlive(keepAlive);
}

bool HttpTestServer::listen()
{
    // Port 0 lets the system choose; port() and url() give the chosen one only after listen()
    // succeeds.
    return m_listener.listen(QHostAddress::LocalHost, 0);
}

quint16 HttpTestServer::port() const
{
    return m_listener.port();
}

QUrl HttpTestServer::url(const QString& pathAndQuery) const
{
    const QString scheme = m_listener.isTls() ? QStringLiteral("https") : QStringLiteral("http");
    return QUrl(scheme + QStringLiteral("://127.0.0.1:") + QString::number(port()) + pathAndQuery);
}

HttpTestServer::Reply HttpTestServer::json(int status, const QByteArray& body)
{
    Reply reply;
    reply.status = status;
    reply.body = body;
    reply.headers << qMakePair(QByteArray("Content-Type"), QByteArray("application/json"));
    return reply;
}

HttpTestServer::Reply HttpTestServer::redirect(int status, const QUrl& location)
{
    Reply reply;
    reply.status = status;
    reply.headers << qMakePair(QByteArray("Location"), location.toEncoded());
    return reply;
}

void HttpTestServer::onRequest(const SimHttpRequest& request, SimHttpResponder responder)
{
    m_requests << Request { request.method, request.target, request.headers, request.body, request.peerCertificate };
    // The handler sees the stored copy; without a handler, the default Reply answers 200 with an
    // empty body.
    const Reply reply = m_handler ? m_handler(m_requests.last()) : Reply();
    // Answers held by earlier requests go out now, before this one's; emptying the list first lets
    // a reply held below wait for the following request. Example: A is held, then B arrives: A's
    // answer goes, then B's.
    const QList<QPair<SimHttpResponder, SimHttpReply>> held = std::exchange(m_held, {});
    for (auto answer : held)
        answer.first.send(answer.second);
    if (reply.noAnswer)
        return;
    if (reply.closeUnanswered) {
        responder.close();
        return;
    }
    SimHttpReply written;
    written.status = reply.status;
    written.body = reply.body;
    written.headers = reply.headers;
    written.withoutLength = reply.withoutLength;
    written.pieces = reply.pieces;
    written.pieceIntervalMs = reply.pieceIntervalMsec;
    // A held reply ignores delayMsec; the timer is bound to this server, so a delayed answer is
    // dropped if the server goes first.
    if (reply.untilNextRequest)
        m_held << qMakePair(responder, written);
    else if (reply.delayMsec > 0)
        QTimer::singleShot(reply.delayMsec, this, [responder, written]() mutable { responder.send(written); });
    else
        responder.send(written);
}

/*
 * Serves HTTP over plain TCP or TLS for the simulated peers, and posts single requests out.
 * SimHttpListener accepts each descriptor through the Server subclass, wraps it in a QTcpSocket or
 * QSslSocket, and serve() gathers bytes into an Incoming until the header and body are complete,
 * then hands a SimHttpRequest and a SimHttpResponder to the handler. Copies of a responder share
 * one State, so whichever copy answers first marks it answered and later answers are dropped.
 * send() writes the head, then the body through writePiece() timers, and on a kept-open connection
 * calls finished(), whose next callback resets the Incoming and reads again. simHttpPost() is a
 * separate one-shot client that settles a QDeferred from the first status line.
 */
#include "tools/SimHttp.h"

#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>

namespace {

// Hands each accepted descriptor to a callback, so that a connection can be wrapped in a TLS socket first.
class Server : public QTcpServer
{
public:
    // Set in the listener's constructor, before any connection can arrive.
    std::function<void(qintptr)> onIncoming;

protected:
    void incomingConnection(qintptr descriptor) override { onIncoming(descriptor); }
};

// The bytes of one connection until its request is complete.
struct Incoming
{
    QByteArray buffer;
    // -1 while the header is still awaited, the body's offset once the header is parsed, and -2
    // once the request has been handed on or refused, after which further bytes are ignored.
    int bodyOffset = -1;
    // The request's Content-Length, 0 when that header is absent.
    qint64 length = 0;
    SimHttpRequest request;
};

// Parses the header section once it is there; false when it cannot be understood.
bool parseHeader(Incoming& incoming, int end)
{
    // end is the index of the blank line, so each line still ends in '\r', which trimmed()
    // removes.
    const QList<QByteArray> lines = incoming.buffer.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    // A request line needs at least a method and a target: "GET /a?b=1 HTTP/1.1" gives method GET,
    // path /a and query b=1.
    if (requestLine.size() < 2)
        return false;
    incoming.request.method = requestLine.at(0);
    const QByteArray target = requestLine.at(1);
    incoming.request.target = target;
    const int question = target.indexOf('?');
    incoming.request.path = QString::fromUtf8(question < 0 ? target : target.left(question));
    if (question >= 0)
        incoming.request.query = QUrlQuery(QString::fromUtf8(target.mid(question + 1)));
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        // Lines without a colon, or starting with one, are skipped; a repeated header keeps its
        // last value.
        if (colon <= 0)
            continue;
        incoming.request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    bool ok = true;
    // A non-numeric or negative Content-Length makes the header unusable, which serve() answers
    // with 400.
    incoming.length = incoming.request.headers.value("content-length", "0").toLongLong(&ok);
    return ok && incoming.length >= 0;
}

// The body of one reply, written piece by piece; after the last one the connection closes, or, kept open, done runs.
struct Pieces
{
    QPointer<QTcpSocket> socket;
    QByteArray body;
    int count = 1;
    // Bytes per piece, rounded up so that count pieces cover the whole body.
    int size = 0;
    int intervalMs = 0;
    std::function<void()> done;
};

void writePiece(const std::shared_ptr<Pieces>& pieces, int index)
{
    // The socket may have been deleted between timer shots; then the rest is dropped and done
    // never runs.
    if (!pieces->socket)
        return;
    // mid() stops at the end, so the last piece can be shorter: a 10-byte body in 3 pieces has
    // size 4 and writes 4, 4 and 2 bytes.
    pieces->socket->write(pieces->body.mid(index * pieces->size, pieces->size));
    if (index + 1 < pieces->count) {
        // The socket is the timer's context, so no further piece fires once the socket is deleted.
        QTimer::singleShot(pieces->intervalMs, pieces->socket, [pieces, index]() { writePiece(pieces, index + 1); });
        return;
    }
    // done is set only for a kept-open connection; otherwise the body ends by disconnecting, which
    // also ends a reply without a length.
    if (pieces->done)
        pieces->done();
    else
        pieces->socket->disconnectFromHost();
}

} // namespace

QByteArray SimHttpReply::reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 425:
        return "Too Early";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        // A status not listed, such as 418, still gets a phrase, so the status line keeps its
        // three parts.
        return "Status";
    }
}

SimHttpResponder::SimHttpResponder(QTcpSocket* socket)
    : m_state(std::make_shared<State>())
{
    m_state->socket = socket;
}

SimHttpResponder::SimHttpResponder(QTcpSocket* socket, std::function<void()> next)
    : SimHttpResponder(socket)
{
    m_state->next = std::move(next);
}

void SimHttpResponder::finished() const
{
    // The releases are taken out before they run, so each runs once; next is cleared the same way
    // before it runs, so a second finished() reads nothing.
    const QList<std::function<void()>> releases = std::exchange(m_state->whenAnswered, {});
    for (const auto& release : releases)
        release();
    if (m_state->next)
        std::exchange(m_state->next, {})();
}

bool SimHttpResponder::isOpen() const
{
    // False once any copy has answered or closed, or once the socket is gone or not connected, so
    // a late answer to a departed client is dropped.
    return m_state && !m_state->answered && m_state->socket
        && m_state->socket->state() == QAbstractSocket::ConnectedState;
}

void SimHttpResponder::answer(int status, const QByteArray& body, const QByteArray& contentType,
    const QList<QPair<QByteArray, QByteArray>>& headers)
{
    SimHttpReply reply;
    reply.status = status;
    reply.body = body;
    // Content-Type always comes first, before the caller's headers.
    reply.headers << qMakePair(QByteArrayLiteral("Content-Type"), contentType);
    reply.headers += headers;
    send(reply);
}

void SimHttpResponder::send(const SimHttpReply& reply)
{
    if (!isOpen())
        return;
    // Marked before writing, so a second send() or answer() from any copy is dropped.
    m_state->answered = true;
    QTcpSocket* socket = m_state->socket;
    QByteArray head
        = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + SimHttpReply::reasonPhrase(reply.status) + "\r\n";
    for (const auto& header : reply.headers)
        head += header.first + ": " + header.second + "\r\n";
    if (!reply.withoutLength)
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    // Without a length the body ends with the connection.
    const bool keepAlive = m_state->next && !reply.withoutLength;
    head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    socket->write(head);

    auto pieces = std::make_shared<Pieces>();
    pieces->socket = socket;
    pieces->body = reply.body;
    // A piece count below 1 counts as 1.
    pieces->count = std::max(1, reply.pieces);
    pieces->size = (reply.body.size() + pieces->count - 1) / pieces->count;
    pieces->intervalMs = reply.pieceIntervalMs;
    if (keepAlive) {
        // The copy keeps the shared state alive until the last piece is written.
        const SimHttpResponder self = *this;
        pieces->done = [self]() { self.finished(); };
    }
    writePiece(pieces, 0);
}

void SimHttpResponder::close()
{
    // close() after an answer does nothing; otherwise the state counts as answered, so a later
    // send() is dropped, and abort() discards anything unwritten.
    if (!m_state || m_state->answered)
        return;
    m_state->answered = true;
    if (m_state->socket)
        m_state->socket->abort();
}

void SimHttpResponder::whenClosed(QObject* context, std::function<void()> callback) const
{
    // With no live connection the callback runs synchronously, before whenClosed() returns.
    if (!m_state || !m_state->socket || m_state->socket->state() == QAbstractSocket::UnconnectedState) {
        callback();
        return;
    }
    // Either end of the connection: the socket says it has gone, or goes itself.
    struct Once
    {
        std::function<void()> callback;
        QMetaObject::Connection disconnected;
        QMetaObject::Connection destroyed;
    };
    auto once = std::make_shared<Once>();
    once->callback = std::move(callback);
    const QPointer<QObject> guard(context);
    // Whichever signal fires first disconnects both, and the callback is swapped out before it
    // runs, so it runs at most once; the guard keeps it from running once context is gone.
    const auto run = [once, guard]() {
        QObject::disconnect(once->disconnected);
        QObject::disconnect(once->destroyed);
        if (once->callback && guard)
            std::exchange(once->callback, {})();
    };
    // With context as the receiver, both connections are also dropped when context is destroyed.
    once->disconnected = QObject::connect(m_state->socket, &QTcpSocket::disconnected, context, run);
    once->destroyed = QObject::connect(m_state->socket, &QObject::destroyed, context, run);
    // A connection kept open serves many requests: once this one is answered, its callback lets go of the socket.
    if (m_state->next) {
        m_state->whenAnswered.append([once]() {
            QObject::disconnect(once->disconnected);
            QObject::disconnect(once->destroyed);
            once->callback = {};
        });
    }
}

SimHttpListener::SimHttpListener(Handler handler, QObject* parent)
    : QObject(parent)
    , m_handler(std::move(handler))
{
    // Owned by the listener through its parent, so the this captured by the callback lives at
    // least as long as the server.
    auto* server = new Server;
    server->setParent(this);
    server->onIncoming = [this](qintptr descriptor) { accept(descriptor); };
    m_server = server;
}

SimHttpListener::~SimHttpListener() = default;

void SimHttpListener::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

void SimHttpListener::setTlsConfiguration(const QSslConfiguration& configuration)
{
    m_tls = configuration;
}

bool SimHttpListener::listen(const QHostAddress& address, quint16 port)
{
    // Listening again moves the server to the new address and port instead of failing because it
    // is already listening.
    if (m_server->isListening())
        m_server->close();
    return m_server->listen(address, port);
}

void SimHttpListener::close()
{
    m_server->close();
    // Connections still open go too, as when the device is switched off.
    const QList<QTcpSocket*> sockets = m_server->findChildren<QTcpSocket*>();
    for (QTcpSocket* socket : sockets)
        socket->abort();
}

bool SimHttpListener::isListening() const
{
    return m_server->isListening();
}

QHostAddress SimHttpListener::address() const
{
    return m_server->serverAddress();
}

quint16 SimHttpListener::port() const
{
    return m_server->serverPort();
}

QString SimHttpListener::errorString() const
{
    return m_server->errorString();
}

QUrl SimHttpListener::url() const
{
    QUrl url;
    // The scheme follows whether a TLS configuration is set, not whether connections already open
    // use it.
    url.setScheme(m_tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(address().toString());
    url.setPort(port());
    return url;
}

void SimHttpListener::accept(qintptr descriptor)
{
    if (!m_tls) {
        auto* socket = new QTcpSocket(m_server);
        if (!socket->setSocketDescriptor(descriptor)) {
            // A descriptor that cannot be adopted is dropped without an answer.
            socket->deleteLater();
            return;
        }
        serve(socket);
        return;
    }
    auto* socket = new QSslSocket(m_server);
    socket->setSslConfiguration(*m_tls);
    // Certificate errors and a failed handshake are both collected for tlsFailures().
    connect(socket, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors), this,
        [this](const QList<QSslError>& errors) {
            for (const QSslError& error : errors)
                m_tlsFailures << error.errorString();
        });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::SslHandshakeFailedError)
            m_tlsFailures << socket->errorString();
    });
    if (!socket->setSocketDescriptor(descriptor)) {
        socket->deleteLater();
        return;
    }
    // The reader is attached before the handshake starts, so it is in place for the first
    // decrypted bytes.
    serve(socket);
    socket->startServerEncryption();
}

void SimHttpListener::serve(QTcpSocket* socket)
{
    auto incoming = std::make_shared<Incoming>();
    // Each socket deletes itself on disconnect, which also ends its connections and so frees the
    // reader.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // Reads what has arrived; called again for the next request on a connection kept open.
    auto read = std::make_shared<std::function<void()>>();
    *read = [this, socket, incoming, weakRead = std::weak_ptr<std::function<void()>>(read)]() {
        if (incoming->bodyOffset == -2)
            return; // handed on already
        incoming->buffer += socket->readAll();
        if (incoming->bodyOffset < 0) {
            const int end = incoming->buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                // A header still incomplete beyond 64 KiB drops the connection without an answer.
                if (incoming->buffer.size() > 64 * 1024)
                    socket->abort();
                return;
            }
            if (!parseHeader(*incoming, end)) {
                // Set before answering, so bytes arriving after the refusal are ignored.
                incoming->bodyOffset = -2;
                SimHttpResponder(socket).answer(400, "Malformed request");
                return;
            }
            // Skips the four bytes of "\r\n\r\n": with the blank line at 40, the body starts at
            // 44.
            incoming->bodyOffset = end + 4;
            // Checked against the declared length before the body arrives, so a large upload is
            // refused without being read.
            if (incoming->length > MaxRequestBytes) {
                incoming->bodyOffset = -2;
                SimHttpResponder(socket).answer(413, "Request too large");
                return;
            }
        }
        // Waits for the whole body: with the body at 44 and a length of 10, the buffer needs 54
        // bytes.
        if (incoming->buffer.size() < incoming->bodyOffset + incoming->length)
            return;
        SimHttpRequest request = incoming->request;
        request.body = incoming->buffer.mid(incoming->bodyOffset, int(incoming->length));
        if (auto* tlsSocket = qobject_cast<QSslSocket*>(socket))
            request.peerCertificate = tlsSocket->peerCertificate();
        // Keep-alive needs both the listener's setting and a client that has not sent "Connection:
        // close".
        const bool keepAlive = m_keepAlive && request.headers.value("connection").toLower() != "close";
        // Bytes beyond this request stay in the buffer for the next one on a kept-open connection.
        incoming->buffer.remove(0, incoming->bodyOffset + int(incoming->length));
        incoming->bodyOffset = -2;
        SimHttpResponder responder(socket);
        if (keepAlive) {
            // next holds the reader only weakly: if the connection has been freed by then, nothing
            // runs.
            responder = SimHttpResponder(socket, [socket, incoming, weakRead]() {
                // The connection waits for the client's next request, which may have arrived already.
                const QByteArray rest = incoming->buffer;
                *incoming = Incoming();
                incoming->buffer = rest;
                // Deferred to the event loop, so the next request is not read inside the answer
                // that finished this one, and bytes already buffered are handled without waiting
                // for another readyRead.
                QTimer::singleShot(0, socket, [weakRead]() {
                    if (const auto next = weakRead.lock())
                        (*next)();
                });
            });
        } else {
            // On a connection that closes, bytes sent after the request are discarded.
            incoming->buffer.clear();
        }
        // Without a handler the request gets no answer.
        if (m_handler)
            m_handler(request, responder);
    };
    // The socket holds the reader; the reader holds itself only weakly.
    connect(socket, &QTcpSocket::readyRead, this, [read]() { (*read)(); });
}

QDeferred<int, QString> simHttpPost(QObject* owner, const QHostAddress& from, const QUrl& to, const QByteArray& body,
    const QByteArray& contentType, int timeoutMs)
{
    QDeferred<int, QString> result;
    // A URL without a host or an explicit port is rejected synchronously, before any socket
    // exists.
    if (!to.isValid() || to.host().isEmpty() || to.port() <= 0) {
        result.reject(0, QStringLiteral("No address to push to: ") + to.toString());
        return result;
    }
    // Deleted once the exchange has settled, or with its owner.
    auto* socket = new QTcpSocket(owner);
    auto* timer = new QTimer(socket);
    auto received = std::make_shared<QByteArray>();
    // Settles only once, since later signals find the deferred no longer pending; disconnect()
    // removes every connection of the socket, and the timer, a child of the socket, goes with it.
    auto finish = [socket, result, received](bool sent, const QString& error) {
        if (!result.isPending())
            return;
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
        const QByteArray statusLine = received->left(received->indexOf("\r\n"));
        // The status is the second word of the first line: "HTTP/1.1 204 No Content" gives 204,
        // and no bytes or no number give 0 and a rejection.
        const int status = statusLine.split(' ').value(1).toInt();
        if (sent && status > 0)
            result.resolve(status, QString::fromLatin1(statusLine));
        else
            result.reject(0, error.isEmpty() ? QStringLiteral("No answer") : error);
    };

    // Binding fixes the local address the push is sent from; the local port is left to the system.
    if (!socket->bind(from)) {
        const QString error = QStringLiteral("Cannot send from %1: %2").arg(from.toString(), socket->errorString());
        // Deleting the socket also deletes the timer, which has not started yet.
        delete socket;
        result.reject(0, error);
        return result;
    }
    timer->setSingleShot(true);
    QObject::connect(
        timer, &QTimer::timeout, socket, [finish]() { finish(false, QStringLiteral("No answer in time")); });
    timer->start(timeoutMs);

    QByteArray path = to.path(QUrl::FullyEncoded).toUtf8();
    // An empty path becomes "/"; the query is appended still encoded.
    if (path.isEmpty())
        path = "/";
    if (to.hasQuery())
        path += '?' + to.query(QUrl::FullyEncoded).toUtf8();
    const QByteArray request = "POST " + path + " HTTP/1.1\r\nHost: " + to.host().toUtf8() + ':'
        + QByteArray::number(to.port()) + "\r\nContent-Type: " + contentType
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;

    // The request is written only once the connection stands.
    QObject::connect(socket, &QTcpSocket::connected, socket, [socket, request]() { socket->write(request); });
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, received, finish]() {
        *received += socket->readAll();
        // The answer's header is all a push needs.
        if (received->contains("\r\n\r\n"))
            finish(true, {});
    });
    // A close by the server settles with whatever status has arrived, or with "No answer" when
    // none did.
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [finish]() { finish(true, {}); });
    QObject::connect(
        socket, &QAbstractSocket::errorOccurred, socket, [socket, finish](QAbstractSocket::SocketError error) {
            // RemoteHostClosedError is left to the disconnected handler, which still resolves with
            // a status already received.
            if (error != QAbstractSocket::RemoteHostClosedError)
                finish(false, socket->errorString());
        });
    socket->connectToHost(to.host(), quint16(to.port()));
    return result;
}

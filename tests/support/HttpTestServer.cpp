#include "support/HttpTestServer.h"

#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

// Hands each accepted descriptor to a callback, so the test server can wrap it in a TLS socket.
class Listener : public QTcpServer
{
public:
    std::function<void(qintptr)> accept;

protected:
    void incomingConnection(qintptr descriptor) override { accept(descriptor); }
};

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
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
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// One request taken from the front of the buffer, or nothing while it is incomplete.
std::optional<HttpTestServer::Request> takeRequest(QByteArray& buffer)
{
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return std::nullopt;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    HttpTestServer::Request request;
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            request.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
    }
    const int length = request.headers.value("content-length", "0").toInt();
    if (buffer.size() < headerEnd + 4 + length)
        return std::nullopt;
    request.body = buffer.mid(headerEnd + 4, length);
    buffer.remove(0, headerEnd + 4 + length);
    return request;
}

// The body of one reply, written piece by piece; the connection closes after the last one.
struct Pieces
{
    QTcpSocket* socket = nullptr;
    QByteArray body;
    int count = 1;
    int size = 0;
    int intervalMsec = 0;
};

void writePiece(const std::shared_ptr<Pieces>& pieces, int index)
{
    pieces->socket->write(pieces->body.mid(index * pieces->size, pieces->size));
    if (index + 1 < pieces->count) {
        QTimer::singleShot(pieces->intervalMsec, pieces->socket, [pieces, index]() { writePiece(pieces, index + 1); });
        return;
    }
    pieces->socket->disconnectFromHost();
}

} // namespace

HttpTestServer::HttpTestServer(Handler handler, QObject* parent)
    : QObject(parent)
    , m_handler(std::move(handler))
{
    auto* listener = new Listener;
    listener->setParent(this);
    listener->accept = [this, listener](qintptr descriptor) {
        if (!m_tls) {
            auto* socket = new QTcpSocket(listener);
            socket->setSocketDescriptor(descriptor);
            serve(socket);
            return;
        }
        auto* socket = new QSslSocket(listener);
        socket->setSslConfiguration(*m_tls);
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
        serve(socket);
        socket->startServerEncryption();
    };
    m_server = listener;
}

HttpTestServer::~HttpTestServer() = default;

void HttpTestServer::setTlsConfiguration(const QSslConfiguration& configuration)
{
    m_tls = configuration;
}

void HttpTestServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

bool HttpTestServer::listen()
{
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 HttpTestServer::port() const
{
    return m_server->serverPort();
}

QUrl HttpTestServer::url(const QString& pathAndQuery) const
{
    const QString scheme = m_tls ? QStringLiteral("https") : QStringLiteral("http");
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

void HttpTestServer::serve(QTcpSocket* socket)
{
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer]() {
        buffer->append(socket->readAll());
        std::optional<Request> request = takeRequest(*buffer);
        if (!request)
            return;
        if (auto* tlsSocket = qobject_cast<QSslSocket*>(socket))
            request->peerCertificate = tlsSocket->peerCertificate();
        m_requests << *request;
        const Reply reply = m_handler ? m_handler(*request) : Reply();
        if (reply.noAnswer)
            return;
        if (reply.delayMsec > 0)
            QTimer::singleShot(reply.delayMsec, socket, [this, socket, reply]() { answer(socket, reply); });
        else
            answer(socket, reply);
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void HttpTestServer::answer(QTcpSocket* socket, const Reply& reply)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    for (const auto& header : reply.headers)
        head += header.first + ": " + header.second + "\r\n";
    if (!reply.withoutLength)
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);

    auto pieces = std::make_shared<Pieces>();
    pieces->socket = socket;
    pieces->body = reply.body;
    pieces->count = std::max(1, reply.pieces);
    pieces->size = (reply.body.size() + pieces->count - 1) / pieces->count;
    pieces->intervalMsec = reply.pieceIntervalMsec;
    writePiece(pieces, 0);
}

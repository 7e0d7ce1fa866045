#include "tools/SimHttp.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace {

QByteArray reasonOf(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 413:
        return "Payload Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// The bytes of one connection until its request is complete.
struct Incoming
{
    QByteArray buffer;
    int bodyOffset = -1;
    qint64 length = 0;
    SimHttpRequest request;
};

// Parses the header section once it is there; false when it cannot be understood.
bool parseHeader(Incoming& incoming, int end)
{
    const QList<QByteArray> lines = incoming.buffer.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() < 2)
        return false;
    incoming.request.method = requestLine.at(0);
    const QByteArray target = requestLine.at(1);
    const int question = target.indexOf('?');
    incoming.request.path = QString::fromUtf8(question < 0 ? target : target.left(question));
    if (question >= 0)
        incoming.request.query = QUrlQuery(QString::fromUtf8(target.mid(question + 1)));
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        incoming.request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    bool ok = true;
    incoming.length = incoming.request.headers.value("content-length", "0").toLongLong(&ok);
    return ok && incoming.length >= 0;
}

} // namespace

SimHttpResponder::SimHttpResponder(QTcpSocket* socket)
    : m_socket(socket)
{
}

bool SimHttpResponder::isOpen() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void SimHttpResponder::answer(int status, const QByteArray& body, const QByteArray& contentType,
    const QList<QPair<QByteArray, QByteArray>>& headers)
{
    if (!isOpen())
        return;
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonOf(status) + "\r\n";
    reply += "Content-Type: " + contentType + "\r\n";
    reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto& header : headers)
        reply += header.first + ": " + header.second + "\r\n";
    reply += "Connection: close\r\n\r\n" + body;
    m_socket->write(reply);
    m_socket->disconnectFromHost();
    m_socket.clear();
}

SimHttpListener::SimHttpListener(Handler handler, QObject* parent)
    : QObject(parent)
    , m_handler(std::move(handler))
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &SimHttpListener::onNewConnection);
}

SimHttpListener::~SimHttpListener() = default;

bool SimHttpListener::listen(const QHostAddress& address, quint16 port)
{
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

quint16 SimHttpListener::port() const
{
    return m_server->serverPort();
}

QString SimHttpListener::errorString() const
{
    return m_server->errorString();
}

void SimHttpListener::onNewConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        auto incoming = std::make_shared<Incoming>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, incoming]() {
            if (incoming->bodyOffset == -2)
                return; // handed on already
            incoming->buffer += socket->readAll();
            if (incoming->bodyOffset < 0) {
                const int end = incoming->buffer.indexOf("\r\n\r\n");
                if (end < 0) {
                    if (incoming->buffer.size() > 64 * 1024)
                        socket->abort();
                    return;
                }
                if (!parseHeader(*incoming, end)) {
                    incoming->bodyOffset = -2;
                    SimHttpResponder(socket).answer(400, "Malformed request");
                    return;
                }
                incoming->bodyOffset = end + 4;
                if (incoming->length > MaxRequestBytes) {
                    incoming->bodyOffset = -2;
                    SimHttpResponder(socket).answer(413, "Request too large");
                    return;
                }
            }
            if (incoming->buffer.size() < incoming->bodyOffset + incoming->length)
                return;
            incoming->request.body = incoming->buffer.mid(incoming->bodyOffset, int(incoming->length));
            incoming->bodyOffset = -2;
            incoming->buffer.clear();
            m_handler(incoming->request, SimHttpResponder(socket));
        });
    }
}

QDeferred<int, QString> simHttpPost(QObject* owner, const QHostAddress& from, const QUrl& to, const QByteArray& body,
    const QByteArray& contentType, int timeoutMs)
{
    QDeferred<int, QString> result;
    if (!to.isValid() || to.host().isEmpty() || to.port() <= 0) {
        result.reject(0, QStringLiteral("No address to push to: ") + to.toString());
        return result;
    }
    // Deleted once the exchange has settled, or with its owner.
    auto* socket = new QTcpSocket(owner);
    auto* timer = new QTimer(socket);
    auto received = std::make_shared<QByteArray>();
    auto finish = [socket, result, received](bool sent, const QString& error) {
        if (!result.isPending())
            return;
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
        const QByteArray statusLine = received->left(received->indexOf("\r\n"));
        const int status = statusLine.split(' ').value(1).toInt();
        if (sent && status > 0)
            result.resolve(status, QString::fromLatin1(statusLine));
        else
            result.reject(0, error.isEmpty() ? QStringLiteral("No answer") : error);
    };

    if (!socket->bind(from)) {
        const QString error = QStringLiteral("Cannot send from %1: %2").arg(from.toString(), socket->errorString());
        delete socket;
        result.reject(0, error);
        return result;
    }
    timer->setSingleShot(true);
    QObject::connect(
        timer, &QTimer::timeout, socket, [finish]() { finish(false, QStringLiteral("No answer in time")); });
    timer->start(timeoutMs);

    QByteArray path = to.path(QUrl::FullyEncoded).toUtf8();
    if (path.isEmpty())
        path = "/";
    if (to.hasQuery())
        path += '?' + to.query(QUrl::FullyEncoded).toUtf8();
    const QByteArray request = "POST " + path + " HTTP/1.1\r\nHost: " + to.host().toUtf8() + ':'
        + QByteArray::number(to.port()) + "\r\nContent-Type: " + contentType
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;

    QObject::connect(socket, &QTcpSocket::connected, socket, [socket, request]() { socket->write(request); });
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, received, finish]() {
        *received += socket->readAll();
        // The answer's header is all a push needs.
        if (received->contains("\r\n\r\n"))
            finish(true, {});
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [finish]() { finish(true, {}); });
    QObject::connect(
        socket, &QAbstractSocket::errorOccurred, socket, [socket, finish](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError)
                finish(false, socket->errorString());
        });
    socket->connectToHost(to.host(), quint16(to.port()));
    return result;
}

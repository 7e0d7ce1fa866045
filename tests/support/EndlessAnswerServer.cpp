#include "support/EndlessAnswerServer.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>
#include <memory>

void EndlessAnswerServer::Listener::incomingConnection(qintptr descriptor)
{
    if (!tls) {
        QTcpServer::incomingConnection(descriptor);
        return;
    }
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(*tls);
    socket->startServerEncryption();
    addPendingConnection(socket);
}

EndlessAnswerServer::EndlessAnswerServer(
    qint64 size, bool declareLength, std::optional<QSslConfiguration> tls, QObject* parent)
    : QObject(parent)
    , m_size(size)
    , m_declareLength(declareLength)
{
    m_server.tls = std::move(tls);
    connect(&m_server, &QTcpServer::newConnection, this, [this]() {
        while (QTcpSocket* socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

bool EndlessAnswerServer::listen()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl EndlessAnswerServer::url(const QString& path) const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                    .arg(m_server.tls ? QStringLiteral("https") : QStringLiteral("http"))
                    .arg(m_server.serverPort())
                    .arg(path));
}

void EndlessAnswerServer::serve(QTcpSocket* socket)
{
    socket->setParent(this);
    // The request's header read so far, then the body bytes still to write; shared by the socket's handlers.
    const auto header = std::make_shared<QByteArray>();
    const auto left = std::make_shared<qint64>(-1);
    connect(socket, &QTcpSocket::disconnected, this, [this, socket]() {
        ++m_closed;
        socket->deleteLater();
    });
    // Over TLS the body is encrypted at once into the connection's own buffer: what waits there counts too.
    auto* tls = qobject_cast<QSslSocket*>(socket);
    const auto drained = [this, socket, tls, left]() {
        const qint64 waiting = socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
        if (*left >= 0 && waiting < Piece)
            pump(socket, *left);
    };
    connect(socket, &QTcpSocket::bytesWritten, this, drained);
    if (tls)
        connect(tls, &QSslSocket::encryptedBytesWritten, this, drained);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, header, left]() {
        const QByteArray bytes = socket->readAll();
        if (*left != -1)
            return; // answered already; the rest of the request is of no interest
        header->append(bytes);
        if (!header->contains("\r\n\r\n"))
            return;
        ++m_answered;
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        if (m_declareLength)
            head += "Content-Length: " + QByteArray::number(m_size) + "\r\n";
        else
            head += "Connection: close\r\n";
        socket->write(head + "\r\n");
        *left = m_size;
        pump(socket, *left);
    });
}

void EndlessAnswerServer::pump(QTcpSocket* socket, qint64& left)
{
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (left == 0) {
        left = -2; // done: nothing more to write
        socket->disconnectFromHost();
        return;
    }
    if (left < 0)
        return;
    // A JSON array that never closes: it could be parsed only once whole.
    static const QByteArray piece = QByteArray("[") + QByteArray(Piece - 1, '1');
    const qint64 size = std::min(left, Piece);
    socket->write(piece.constData(), size);
    left -= size;
    m_written += size;
}

#include "common/HttpServer.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

const QByteArray okReply = QByteArrayLiteral("HTTP/1.1 200 OK\r\n\r\n");

// The socket buffers at most this much before we drain it, so a fast peer cannot make the
// listener hold more than the request limits allow.
constexpr qint64 socketReadBufferSize = 256 * 1024;

// The length of the first "content-length" header, in any mix of cases; 0 when there is
// none or it is not a number, and over the body limit when the number does not fit 64 bits.
qint64 contentLength(const QByteArray& header)
{
    static const QByteArray name = QByteArrayLiteral("content-length:");
    const QList<QByteArray> lines = header.split('\n');
    for (const QByteArray& rawLine : lines) {
        const QByteArray line = rawLine.trimmed().toLower();
        if (!line.startsWith(name))
            continue;
        const QByteArray text = line.mid(name.size()).trimmed();
        bool ok = false;
        const qint64 length = text.toLongLong(&ok, 10);
        if (ok)
            return std::max<qint64>(length, 0);
        const bool allDigits
            = !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; });
        return allDigits ? HttpServer::Parser::maxBodySize + 1 : 0;
    }
    return 0;
}

} // namespace

HttpServer::Parser::Status HttpServer::Parser::handleRequest(const QByteArray& data)
{
    m_request.reset();

    if (m_contentLength < 0) {
        // Only the new bytes, and the three before them, can complete the blank line: a peer
        // dribbling its header byte by byte must not make every read scan all of it again.
        const int from = std::max(0, m_buffer.size() - 3);
        m_buffer.append(data);
        // The earliest blank line ends the header, whether the lines end in CR LF or in LF only,
        // so a body holding the other kind of blank line cannot move the header's end.
        const int crlfEnd = m_buffer.indexOf("\r\n\r\n", from);
        const int lfEnd = m_buffer.indexOf("\n\n", from);
        int headerEnd = -1;
        int terminatorSize = 0;
        if (crlfEnd >= 0 && (lfEnd < 0 || crlfEnd < lfEnd)) {
            headerEnd = crlfEnd;
            terminatorSize = 4;
        } else if (lfEnd >= 0) {
            headerEnd = lfEnd;
            terminatorSize = 2;
        }
        if (headerEnd < 0) {
            if (m_buffer.size() >= maxHeaderSize) {
                reset();
                return Status::TooLarge;
            }
            return Status::Incomplete;
        }
        m_bodyOffset = qint64(headerEnd) + terminatorSize;
        if (m_bodyOffset > maxHeaderSize) {
            reset();
            return Status::TooLarge;
        }
        m_contentLength = contentLength(m_buffer.left(headerEnd));
        if (m_contentLength > maxBodySize) {
            reset();
            return Status::TooLarge;
        }
    } else {
        const qint64 missing = m_bodyOffset + m_contentLength - m_buffer.size();
        m_buffer.append(data.constData(), int(std::min<qint64>(missing, data.size())));
    }

    if (m_buffer.size() < m_bodyOffset + m_contentLength)
        return Status::Incomplete;

    static const QRegularExpression requestLine(QStringLiteral("^(\\w+)\\s+([^\\s?]+)"));
    // The header ends where the body begins, less its blank line; decoding stops at a NUL byte.
    const int headerEnd = int(m_bodyOffset) - (m_buffer.mid(int(m_bodyOffset) - 4, 4) == "\r\n\r\n" ? 4 : 2);
    const QString header = QString::fromUtf8(m_buffer.left(headerEnd).constData());
    const QRegularExpressionMatch match = requestLine.match(header);
    std::optional<Request> request;
    if (match.hasMatch())
        request
            = Request { match.captured(1), match.captured(2), m_buffer.mid(int(m_bodyOffset), int(m_contentLength)) };
    reset();
    m_request = std::move(request);
    return Status::Complete;
}

void HttpServer::Parser::reset()
{
    m_buffer.clear();
    m_contentLength = -1;
    m_bodyOffset = 0;
    m_request.reset();
}

HttpServer::HttpServer(QObject* parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    qRegisterMetaType<HttpServer::Request>("HttpServer::Request");
    qRegisterMetaType<QHostAddress>("QHostAddress");
    connect(m_server, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

HttpServer::~HttpServer() = default;

void HttpServer::listen(int port)
{
    if (m_server->isListening())
        m_server->close();
    qInfo().noquote() << QStringLiteral("[HttpServer] Listening for HTTP requests on : 0.0.0.0:")
            + QString::number(port);
    // A mistyped port must not wrap into some other port the cameras don't push to.
    if (port < 0 || port > 65535) {
        qCritical().noquote() << QStringLiteral("[HttpServer] ERROR: Failed to listen : invalid port ")
                + QString::number(port);
        return;
    }
    if (!m_server->listen(QHostAddress::Any, quint16(port)))
        qCritical().noquote() << QStringLiteral("[HttpServer] ERROR: Failed to listen : ") + m_server->errorString();
}

void HttpServer::close()
{
    if (!m_server->isListening())
        return;
    qInfo().noquote() << QStringLiteral("[HttpServer] Stopped listening for HTTP requests");
    m_server->close();
}

quint16 HttpServer::serverPort() const
{
    return m_server->serverPort();
}

void HttpServer::setIdleTimeoutMsec(int msec)
{
    m_idleTimeoutMsec = msec;
}

void HttpServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        const QHostAddress peer = socket->peerAddress();
        qInfo().noquote() << QStringLiteral("[HttpServer] New connection received from : ") + peer.toString();
        socket->setReadBufferSize(socketReadBufferSize);

        // Each connection parses on its own, so bytes of one peer never join another's request.
        auto parser = std::make_shared<Parser>();
        auto* idleTimer = new QTimer(socket);
        idleTimer->setSingleShot(true);
        idleTimer->setInterval(m_idleTimeoutMsec);
        connect(idleTimer, &QTimer::timeout, socket, [socket, peer]() {
            qWarning().noquote() << QStringLiteral("[HttpServer] WARN: Closing idle connection from : ")
                    + peer.toString();
            socket->abort();
        });

        connect(socket, &QTcpSocket::readyRead, this, [this, socket, peer, parser, idleTimer]() {
            const QByteArray data = socket->readAll();
            if (socket->state() != QAbstractSocket::ConnectedState)
                return; // answered already; whatever follows is dropped
            idleTimer->start();
            switch (parser->handleRequest(data)) {
            case Parser::Status::Incomplete:
                return;
            case Parser::Status::TooLarge:
                qWarning().noquote() << QStringLiteral(
                                            "[HttpServer] WARN: Request too large, closing connection from : ")
                        + peer.toString();
                socket->abort();
                return;
            case Parser::Status::Complete:
                break;
            }
            // Answer first: nothing touches the socket after the receivers have run, whatever they do.
            const std::optional<Request> request = parser->request();
            socket->write(okReply);
            socket->disconnectFromHost();
            if (request) {
                qDebug().noquote() << QStringLiteral("[HttpServer] HTTP request received : method=%1, path=%2")
                                          .arg(request->method, request->path);
                emit requestReceived(peer, *request);
            }
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        idleTimer->start();
    }
}

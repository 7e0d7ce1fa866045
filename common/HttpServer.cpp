#include "common/HttpServer.h"

#include "common/ComponentLog.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

const ComponentLog Log(QStringLiteral("[HttpServer] "));

const QByteArray okReply = QByteArrayLiteral("HTTP/1.1 200 OK\r\n\r\n");

const QString TooManyConnections = QStringLiteral("too many connections");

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

struct HttpServer::Connection
{
    QTcpSocket* socket = nullptr;
    QHostAddress peer;
    // Each connection parses on its own, so bytes of one peer never join another's request.
    Parser parser;
    QTimer* idleTimer = nullptr;
    QTimer* requestTimer = nullptr;
};

HttpServer::HttpServer(QObject* parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
    , m_reportTimer(new QTimer(this))
{
    m_reportTimer->setSingleShot(true);
    m_reportTimer->setInterval(5000);
    connect(m_reportTimer, &QTimer::timeout, this, &HttpServer::reportRefusals);
    qRegisterMetaType<HttpServer::Request>("HttpServer::Request");
    qRegisterMetaType<QHostAddress>("QHostAddress");
    connect(m_server, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

HttpServer::~HttpServer() = default;

void HttpServer::setListenAddress(const QHostAddress& address)
{
    m_listenAddress = address;
}

void HttpServer::listen(int port)
{
    if (m_server->isListening())
        m_server->close();
    const QHostAddress address = m_listenAddress;
    const QString addressText
        = address == QHostAddress(QHostAddress::Any) ? QStringLiteral("0.0.0.0") : address.toString();
    Log.info(
        QStringLiteral("Listening for HTTP requests on : ") + addressText + QLatin1Char(':') + QString::number(port));
    // A mistyped port must not wrap into some other port the cameras don't push to.
    if (port < 0 || port > 65535) {
        Log.critical(QStringLiteral("ERROR: Failed to listen : invalid port ") + QString::number(port));
        return;
    }
    if (!m_server->listen(address, quint16(port)))
        Log.critical(QStringLiteral("ERROR: Failed to listen : ") + m_server->errorString());
}

void HttpServer::close()
{
    if (!m_server->isListening())
        return;
    Log.info(QStringLiteral("Stopped listening for HTTP requests"));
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

void HttpServer::setRequestTimeoutMsec(int msec)
{
    m_requestTimeoutMsec = msec;
}

void HttpServer::setMaxConnections(int count)
{
    m_maxConnections = std::max(1, count);
}

void HttpServer::setMaxBufferedBytes(qint64 bytes)
{
    m_maxBufferedBytes = std::max<qint64>(0, bytes);
}

void HttpServer::setPreferredPeers(const QList<QHostAddress>& peers)
{
    m_preferred.clear();
    for (const QHostAddress& peer : peers) {
        bool ok = false;
        const quint32 address = peer.toIPv4Address(&ok);
        if (ok)
            m_preferred.insert(address);
    }
}

void HttpServer::setRefusalReportMsec(int msec)
{
    m_reportTimer->setInterval(std::max(0, msec));
}

bool HttpServer::isPreferred(const QHostAddress& peer) const
{
    // The listener takes both protocols: an IPv4-mapped IPv6 peer is its IPv4 address.
    bool ok = false;
    const quint32 address = peer.toIPv4Address(&ok);
    return ok && m_preferred.contains(address);
}

void HttpServer::countRefusal(const QString& reason, const QHostAddress& peer)
{
    auto found = std::find_if(
        m_refusals.begin(), m_refusals.end(), [&reason](const QPair<QString, int>& r) { return r.first == reason; });
    if (found == m_refusals.end())
        m_refusals.append({ reason, 1 });
    else
        ++found->second;
    // An IPv4 peer as its IPv4 address, not the mapped form the listener of both protocols sees.
    bool ok = false;
    const quint32 ipv4 = peer.toIPv4Address(&ok);
    const QString address = ok ? QHostAddress(ipv4).toString() : peer.toString();
    if (!m_refusedPeers.contains(address))
        m_refusedPeers.append(address);
    if (!m_reportTimer->isActive())
        m_reportTimer->start();
}

void HttpServer::reportRefusals()
{
    if (m_refusals.isEmpty())
        return;
    QStringList counts;
    for (const QPair<QString, int>& refusal : qAsConst(m_refusals))
        counts.append(QStringLiteral("%1 x %2").arg(refusal.first).arg(refusal.second));
    // A few peers name the flood; all of them could be thousands.
    constexpr int shownPeers = 8;
    QString peers = m_refusedPeers.mid(0, shownPeers).join(QStringLiteral(", "));
    if (m_refusedPeers.size() > shownPeers)
        peers += QStringLiteral(" and %1 more").arg(m_refusedPeers.size() - shownPeers);
    Log.warning(QStringLiteral("WARN: Connections closed : ") + counts.join(QStringLiteral(", "))
        + QStringLiteral(" (from : ") + peers + QLatin1Char(')'));
    m_refusals.clear();
    m_refusedPeers.clear();
}

qint64 HttpServer::bufferedBytes() const
{
    qint64 total = 0;
    for (const std::shared_ptr<Connection>& connection : m_connections)
        total += connection->parser.bufferedSize();
    return total;
}

void HttpServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        const QHostAddress peer = socket->peerAddress();
        // A flood would write a line per connection.
        qCDebug(Log.category()).noquote()
            << Log.prefix() + QStringLiteral("New connection received from : ") + peer.toString();
        socket->setReadBufferSize(socketReadBufferSize);

        // At the limit the oldest stranger's connection still collecting its request gives way. Refusing the
        // newcomer instead would let whoever holds the places keep the cameras out for good; a camera's own
        // connection is never closed for a stranger's: while only cameras hold places, a stranger is closed at once.
        const bool preferred = isPreferred(peer);
        bool refused = false;
        while (int(m_connections.size()) >= m_maxConnections) {
            const auto stranger = std::find_if(m_connections.cbegin(), m_connections.cend(),
                [this](const std::shared_ptr<Connection>& c) { return !isPreferred(c->peer); });
            if (stranger != m_connections.cend()) {
                drop(*stranger, TooManyConnections);
            } else if (!preferred) {
                refused = true;
                break;
            } else {
                drop(m_connections.front(), TooManyConnections);
            }
        }
        if (refused) {
            countRefusal(TooManyConnections, peer);
            socket->abort();
            socket->deleteLater();
            continue;
        }

        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        connection->peer = peer;
        connection->idleTimer = new QTimer(socket);
        connection->idleTimer->setSingleShot(true);
        connection->idleTimer->setInterval(m_idleTimeoutMsec);
        connect(connection->idleTimer, &QTimer::timeout, this,
            [this, connection]() { drop(connection, QStringLiteral("idle")); });
        // The idle limit restarts with every read, so it alone would let a peer that sends a byte now
        // and then hold its connection for ever.
        connection->requestTimer = new QTimer(socket);
        connection->requestTimer->setSingleShot(true);
        connection->requestTimer->setInterval(m_requestTimeoutMsec);
        connect(connection->requestTimer, &QTimer::timeout, this,
            [this, connection]() { drop(connection, QStringLiteral("request not complete in time")); });

        connect(socket, &QTcpSocket::readyRead, this, [this, connection]() { receive(connection); });
        // Whichever comes first; the list must never keep a socket that is gone.
        connect(socket, &QTcpSocket::disconnected, this, [this, connection]() { forget(connection.get()); });
        connect(socket, &QObject::destroyed, this, [this, id = connection.get()]() { forget(id); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        m_connections.push_back(connection);
        connection->idleTimer->start();
        connection->requestTimer->start();
    }
}

void HttpServer::receive(const std::shared_ptr<Connection>& connection)
{
    QTcpSocket* socket = connection->socket;
    const QByteArray data = socket->readAll();
    if (socket->state() != QAbstractSocket::ConnectedState)
        return; // answered already; whatever follows is dropped
    connection->idleTimer->start();
    switch (connection->parser.handleRequest(data)) {
    case Parser::Status::Incomplete:
        limitBufferedBytes();
        return;
    case Parser::Status::TooLarge:
        drop(connection, QStringLiteral("request too large"));
        return;
    case Parser::Status::Complete:
        break;
    }
    forget(connection.get());
    connection->requestTimer->stop();
    // Answer first: nothing touches the socket after the receivers have run, whatever they do.
    const std::optional<Request> request = connection->parser.request();
    socket->write(okReply);
    socket->disconnectFromHost();
    if (request) {
        qCDebug(Log.category()).noquote() << Log.prefix()
                + QStringLiteral("HTTP request received : method=%1, path=%2").arg(request->method, request->path);
        emit requestReceived(connection->peer, *request);
    }
}

void HttpServer::limitBufferedBytes()
{
    // Over the limit, the connection holding the most gives way, whichever one brought the last
    // bytes: a camera's small push is then never the one closed while large unfinished bodies hold
    // the memory, and after each read the listener holds no more than the limit.
    // Strangers' connections go first, the largest of them; a camera's only when no stranger's is left.
    while (!m_connections.empty() && bufferedBytes() > m_maxBufferedBytes) {
        const auto largest = std::max_element(m_connections.cbegin(), m_connections.cend(),
            [this](const std::shared_ptr<Connection>& a, const std::shared_ptr<Connection>& b) {
                const bool aStranger = !isPreferred(a->peer);
                const bool bStranger = !isPreferred(b->peer);
                if (aStranger != bStranger)
                    return bStranger;
                return a->parser.bufferedSize() < b->parser.bufferedSize();
            });
        drop(*largest, QStringLiteral("too many bytes buffered"));
    }
}

void HttpServer::drop(const std::shared_ptr<Connection>& connection, const QString& reason)
{
    // Taken off the list before the socket closes: closing emits the disconnection at once.
    const std::shared_ptr<Connection> keep = connection;
    forget(keep.get());
    keep->idleTimer->stop();
    keep->requestTimer->stop();
    // Its bytes go now, not when the socket is deleted later: they no longer count against the limit.
    keep->parser = Parser();
    countRefusal(reason, keep->peer);
    keep->socket->abort();
}

void HttpServer::forget(const Connection* connection)
{
    m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(),
                            [connection](const std::shared_ptr<Connection>& c) { return c.get() == connection; }),
        m_connections.end());
}

#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QTimer;

// Minimal HTTP listener for the cameras' pushes. The camera manager owns it; it accepts TCP
// connections, takes one request per connection, reports it with the peer's address and answers
// "200 OK" whatever the request was, then closes the connection. The number of connections, the
// bytes they hold together and the time each may take are bounded, so a flood of peers cannot
// exhaust the memory nor keep the cameras out.
class HttpServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QString method;
        QString path;
        QByteArray body;

        bool operator==(const Request& other) const
        {
            return method == other.method && path == other.path && body == other.body;
        }
    };

    // Collects the bytes of one connection until one request is complete. It knows nothing of
    // sockets, so the tests and the fuzz target drive it directly.
    class Parser
    {
    public:
        enum class Status {
            Incomplete, // more bytes are needed
            Complete, // one request is done; request() holds it
            TooLarge, // the header section or the declared body is over its limit
        };

        static constexpr qint64 maxHeaderSize = 64 * 1024;
        static constexpr qint64 maxBodySize = 32 * 1024 * 1024;

        // Appends the bytes and looks for the end of the request. Bytes after a complete
        // request's body are dropped, and the parser starts afresh with the next call.
        Status handleRequest(const QByteArray& data);

        // The request of the last Complete status; empty when its request line was not understood.
        const std::optional<Request>& request() const { return m_request; }

        // The bytes held for the request being collected; none once a request is complete or too large.
        qint64 bufferedSize() const { return m_buffer.size(); }

    private:
        void reset();

        QByteArray m_buffer;
        qint64 m_contentLength = -1; // -1 until the header section is complete
        qint64 m_bodyOffset = 0;
        std::optional<Request> m_request;
    };

    explicit HttpServer(QObject* parent = nullptr);
    ~HttpServer() override;

    // Listens on the listen address and that port.
    void listen(int port);
    void close();

    // The address to listen on from the next listen(); any address unless set. The terminal's cameras push to any
    // of its addresses, so the program keeps the default; tests keep their listeners on the loopback.
    void setListenAddress(const QHostAddress& address);
    QHostAddress listenAddress() const { return m_listenAddress; }

    // The port actually listened on (the one chosen by the system when listening on port 0).
    quint16 serverPort() const;

    // Connections that send nothing for this long are closed; 30 s unless set otherwise.
    void setIdleTimeoutMsec(int msec);
    int idleTimeoutMsec() const { return m_idleTimeoutMsec; }

    // A connection whose request is not complete this long after it was accepted is closed, however
    // steadily its bytes come; 30 s unless set otherwise. Both time limits apply to later connections.
    void setRequestTimeoutMsec(int msec);
    int requestTimeoutMsec() const { return m_requestTimeoutMsec; }

    // Connections collecting a request at the same time; 32 unless set otherwise, at least 1.
    void setMaxConnections(int count);
    int maxConnections() const { return m_maxConnections; }

    // Bytes of unfinished requests held over all connections together; 64 MiB unless set otherwise.
    void setMaxBufferedBytes(qint64 bytes);
    qint64 maxBufferedBytes() const { return m_maxBufferedBytes; }
    qint64 bufferedBytes() const;

    // The peers whose connections are never closed to make room for another's (the cameras): at a limit, a
    // stranger's connection goes first, and a stranger who comes while only these hold places is closed at once.
    void setPreferredPeers(const QList<QHostAddress>& peers);

    // Closed connections are counted and reported in one line this often (5000 ms unless set otherwise): a flood
    // must not flood the log as well.
    void setRefusalReportMsec(int msec);

signals:
    void requestReceived(QHostAddress peer, HttpServer::Request request);

private:
    struct Connection;

    void onNewConnection();
    void receive(const std::shared_ptr<Connection>& connection);
    void limitBufferedBytes();
    void drop(const std::shared_ptr<Connection>& connection, const QString& reason);
    void forget(const Connection* connection);
    bool isPreferred(const QHostAddress& peer) const;
    // Counts one closed connection for the next report.
    void countRefusal(const QString& reason, const QHostAddress& peer);
    void reportRefusals();

    QTcpServer* m_server;
    QHostAddress m_listenAddress { QHostAddress::Any };
    // Connections still collecting their request, oldest first. An answered connection is only
    // closing: it holds nothing and takes no place here.
    std::vector<std::shared_ptr<Connection>> m_connections;
    int m_idleTimeoutMsec = 30000;
    int m_requestTimeoutMsec = 30000;
    int m_maxConnections = 32;
    // Room for one request at the body limit with the others beside it.
    qint64 m_maxBufferedBytes = 64 * 1024 * 1024;
    QSet<quint32> m_preferred;
    // Closed connections since the last report: by reason in order of first occurrence, and their peers.
    QList<QPair<QString, int>> m_refusals;
    QStringList m_refusedPeers;
    QTimer* m_reportTimer;
};

Q_DECLARE_METATYPE(HttpServer::Request)
// Qt 5 does not declare it; the request signal needs it for queued connections and spies.
Q_DECLARE_METATYPE(QHostAddress)

#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <optional>

class QTcpServer;
class QTcpSocket;

// Minimal HTTP listener for the cameras' pushes. The camera manager owns it; it accepts TCP
// connections, takes one request per connection, reports it with the peer's address and answers
// "200 OK" whatever the request was, then closes the connection.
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

    private:
        void reset();

        QByteArray m_buffer;
        qint64 m_contentLength = -1; // -1 until the header section is complete
        qint64 m_bodyOffset = 0;
        std::optional<Request> m_request;
    };

    explicit HttpServer(QObject* parent = nullptr);
    ~HttpServer() override;

    void listen(int port);
    void close();

    // The port actually listened on (the one chosen by the system when listening on port 0).
    quint16 serverPort() const;

    // Connections that send nothing for this long are closed; 30 s unless set otherwise.
    void setIdleTimeoutMsec(int msec);
    int idleTimeoutMsec() const { return m_idleTimeoutMsec; }

signals:
    void requestReceived(QHostAddress peer, HttpServer::Request request);

private:
    void onNewConnection();

    QTcpServer* m_server;
    int m_idleTimeoutMsec = 30000;
};

Q_DECLARE_METATYPE(HttpServer::Request)
// Qt 5 does not declare it; the request signal needs it for queued connections and spies.
Q_DECLARE_METATYPE(QHostAddress)

#pragma once

#include <QObject>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QUrl>

#include <optional>

class QTcpSocket;

// A hostile HTTP peer on 127.0.0.1 that answers every request with 200 and a body of `size` bytes, written as the
// socket drains so that it never holds more than one piece: the answer can be far larger than the test's memory.
// With a declared length, or without one (the body then ends when the connection closes). Over TLS when given a
// server configuration, for clients that speak HTTPS only.
class EndlessAnswerServer : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 Piece = 64 * 1024;

    explicit EndlessAnswerServer(qint64 size, bool declareLength, std::optional<QSslConfiguration> tls = std::nullopt,
        QObject* parent = nullptr);

    bool listen();
    QUrl url(const QString& path = QStringLiteral("/")) const;

    // Body bytes handed to the sockets so far, over all connections.
    qint64 written() const { return m_written; }
    // Requests whose answer has started.
    int answered() const { return m_answered; }
    // Connections that ended (the client went away, or the body was complete).
    int closed() const { return m_closed; }

private:
    void serve(QTcpSocket* socket);
    // Writes the next piece of the body, if any is left; ends the connection after the last one.
    void pump(QTcpSocket* socket, qint64& left);

    // Hands out TLS sockets, their handshake started, when the server has a TLS configuration.
    class Listener : public QTcpServer
    {
    public:
        std::optional<QSslConfiguration> tls;

    protected:
        void incomingConnection(qintptr descriptor) override;
    };

    Listener m_server;
    qint64 m_size;
    bool m_declareLength;
    qint64 m_written = 0;
    int m_answered = 0;
    int m_closed = 0;
};

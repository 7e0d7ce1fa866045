#pragma once

#include "tools/SimHttp.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>
#include <QUrl>

#include <functional>

// An HTTP/1.1 peer for the client tests, listening on 127.0.0.1 on a port the system chooses, on the simulated
// peers' HTTP core. Every request is handed to a handler whose reply says what to answer and how: any status,
// headers and body, late, in pieces, without a length, or not at all. With a TLS configuration it serves HTTPS
// instead and can require a client certificate.
class HttpTestServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query, as sent
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        QSslCertificate peerCertificate; // the client's certificate, over TLS
    };

    struct Reply
    {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        int delayMsec = 0; // wait this long before answering
        bool noAnswer = false; // read the request and never answer
        bool closeUnanswered = false; // read the request and drop the connection without a word
        bool withoutLength = false; // no Content-Length: the body ends when the connection closes
        int pieces = 1; // write the body in this many parts ...
        int pieceIntervalMsec = 0; // ... this far apart
        bool untilNextRequest = false; // answer only once the next request has come in
    };

    using Handler = std::function<Reply(const Request&)>;

    explicit HttpTestServer(Handler handler = {}, QObject* parent = nullptr);
    ~HttpTestServer() override;

    // Serves HTTPS with this configuration (certificate, key, CA and peer verification).
    void setTlsConfiguration(const QSslConfiguration& configuration);
    void setHandler(Handler handler);
    // Keeps each connection open for the client's next request, as the back-office servers do.
    void setKeepAlive(bool keepAlive);

    bool listen();
    // Why listen() failed.
    QString errorString() const { return m_listener.errorString(); }
    quint16 port() const;
    // The server's address with the given path and query, "http" or "https" as it serves.
    QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const;

    const QList<Request>& requests() const { return m_requests; }
    // Why TLS handshakes with clients failed, as the server saw it.
    QStringList tlsFailures() const { return m_listener.tlsFailures(); }

    static Reply json(int status, const QByteArray& body);
    static Reply redirect(int status, const QUrl& location);

private:
    void onRequest(const SimHttpRequest& request, SimHttpResponder responder);

    Handler m_handler;
    SimHttpListener m_listener;
    QList<Request> m_requests;
    QList<QPair<SimHttpResponder, SimHttpReply>> m_held; // answers waiting for the next request
};

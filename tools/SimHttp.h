#pragma once

#include "common/QDeferred.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

// The one HTTP core of every simulated peer that speaks HTTP (the cameras, the card back office, the service bus,
// the weighing server) and of the HTTP test server of the client tests: a listener on one address that hands each
// request, headers and query included, to its owner, which answers when it likes (at once, late, in pieces, without
// a length, never, or by closing the connection); over TLS when given a configuration, a client certificate required
// when the configuration verifies its peer; closing each connection after its answer, or keeping it open for the
// client's next request as the servers of the back office, the service bus and the weighing server do. And a push, a
// POST sent from a given local address, as a camera sends its readings to the terminal. Kept apart from the terminal's
// own HTTP classes: the simulation is an independent peer.
struct SimHttpRequest
{
    QByteArray method;
    QString path; // the target up to "?"
    QByteArray target; // path and query, as sent
    QUrlQuery query;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    QSslCertificate peerCertificate; // the client's certificate, over TLS
};

// One answer as it is written: the status line, exactly these headers, the body.
struct SimHttpReply
{
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    bool withoutLength = false; // no Content-Length: the body ends when the connection closes
    int pieces = 1; // the body written in this many parts ...
    int pieceIntervalMs = 0; // ... this far apart

    // The reason phrase of a status ("Not Found"), "Status" for one without a name here.
    static QByteArray reasonPhrase(int status);
};

// Answers one request, once; what it answers after the client has gone is dropped. Copies share the request.
class SimHttpResponder
{
public:
    SimHttpResponder() = default;
    explicit SimHttpResponder(QTcpSocket* socket);
    // Answers on a connection kept open for the next request: the answer says so, and once it is written whole the
    // exchange is over and next runs, which reads the client's next request.
    SimHttpResponder(QTcpSocket* socket, std::function<void()> next);

    bool isOpen() const;
    // The status, a Content-Type, the headers and the body; then the connection closes, unless it is kept open.
    void answer(int status, const QByteArray& body, const QByteArray& contentType = QByteArrayLiteral("text/plain"),
        const QList<QPair<QByteArray, QByteArray>>& headers = {});
    void send(const SimHttpReply& reply);
    // Drops the connection without a word.
    void close();
    // Runs once the connection has gone, answered or not (at once when it has gone already); on a connection kept
    // open, only when it goes before the answer is written whole. Never after context.
    void whenClosed(QObject* context, std::function<void()> callback) const;

private:
    struct State
    {
        QPointer<QTcpSocket> socket;
        bool answered = false;
        // Set on a connection kept open: reads the next request once this one is answered.
        std::function<void()> next;
        QList<std::function<void()>> whenAnswered; // let go of the connection once answered
    };
    void finished() const;
    std::shared_ptr<State> m_state;
};

class SimHttpListener : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<void(const SimHttpRequest&, SimHttpResponder)>;

    // A request larger than this is refused with 413.
    static constexpr int MaxRequestBytes = 8 * 1024 * 1024;

    explicit SimHttpListener(Handler handler, QObject* parent = nullptr);
    ~SimHttpListener() override;

    void setHandler(Handler handler);
    // HTTPS from the next connection on: the certificate, key and trusted authorities of the configuration, and a
    // client certificate required when it verifies its peer.
    void setTlsConfiguration(const QSslConfiguration& configuration);
    bool isTls() const { return m_tls.has_value(); }
    // Connections stay open for the client's next request, unless it asks to close or an answer has no length.
    void setKeepAlive(bool keepAlive) { m_keepAlive = keepAlive; }

    // Listens on the address and port (0: the system picks one); false, with the error, when it cannot.
    bool listen(const QHostAddress& address, quint16 port);
    // Refuses connections from now on; those open are dropped.
    void close();
    bool isListening() const;
    QHostAddress address() const;
    quint16 port() const;
    QString errorString() const;
    // "http://<address>:<port>" or "https://...".
    QUrl url() const;

    // Why TLS handshakes with clients failed, as this side saw it.
    QStringList tlsFailures() const { return m_tlsFailures; }

private:
    void accept(qintptr descriptor);
    void serve(QTcpSocket* socket);

    Handler m_handler;
    std::optional<QSslConfiguration> m_tls;
    QTcpServer* m_server;
    QStringList m_tlsFailures;
    bool m_keepAlive = false;
};

// One POST of a body from a local address to a URL; resolves with the answer's status (and its first line), or
// rejects with 0 and why it could not be sent (refused, no answer within timeoutMs). An exchange still running when
// its owner goes is dropped unsettled.
QDeferred<int, QString> simHttpPost(QObject* owner, const QHostAddress& from, const QUrl& to, const QByteArray& body,
    const QByteArray& contentType = QByteArrayLiteral("application/json"), int timeoutMs = 5000);

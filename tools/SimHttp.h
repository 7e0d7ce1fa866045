#pragma once

#include "common/QDeferred.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <functional>

class QTcpServer;
class QTcpSocket;

// The HTTP of the simulated peers that speak it (the cameras): a listener on one address that hands each request,
// headers and query included, to its peer, which answers when it likes (at once, late, or never); and a push, a
// POST sent from a given local address, as a camera sends its readings to the terminal. Kept apart from the
// terminal's own HTTP classes: the simulation is an independent peer.
struct SimHttpRequest
{
    QByteArray method;
    QString path; // the target up to "?"
    QUrlQuery query;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

// Answers one request, once; what it answers after the client has gone is dropped.
class SimHttpResponder
{
public:
    SimHttpResponder() = default;
    explicit SimHttpResponder(QTcpSocket* socket);

    bool isOpen() const;
    void answer(int status, const QByteArray& body, const QByteArray& contentType = QByteArrayLiteral("text/plain"),
        const QList<QPair<QByteArray, QByteArray>>& headers = {});

private:
    QPointer<QTcpSocket> m_socket;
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

    // Listens on the address and port (0: the system picks one); false, with the error, when it cannot.
    bool listen(const QHostAddress& address, quint16 port);
    // Refuses connections from now on; those open are dropped.
    void close();
    bool isListening() const;
    quint16 port() const;
    QString errorString() const;

private:
    void onNewConnection();

    Handler m_handler;
    QTcpServer* m_server;
};

// One POST of a body from a local address to a URL; resolves with the answer's status (and its first line), or
// rejects with 0 and why it could not be sent (refused, no answer within timeoutMs). An exchange still running when
// its owner goes is dropped unsettled.
QDeferred<int, QString> simHttpPost(QObject* owner, const QHostAddress& from, const QUrl& to, const QByteArray& body,
    const QByteArray& contentType = QByteArrayLiteral("application/json"), int timeoutMs = 5000);

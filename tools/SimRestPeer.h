#pragma once

#include "tools/SimEndpoint.h"
#include "tools/SimHttp.h"
#include "tools/SimPeer.h"
#include "tools/SimPeerType.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>
#include <optional>

// A simulated REST service of the back office (card back office, service bus, weighing server): one HTTP or HTTPS
// listener on 127.0.0.1 that keeps a client's connection open for its next request, its methods named by their paths,
// every request kept with what became of it, and what it answers chosen per method, in this order: an endpoint fault of
// the control channel (failNext with any status and a body, noReplyNext, delayReplyNext, malformedReplyNext,
// emptyReplyNext), else the next scripted answer of the method (any status with any body, the service's own answer
// late, no answer, the connection closed), else the service's own answer. Requests of a held method wait, in order,
// until released. The subclass says which method a request is, refuses what its credentials do not allow, and makes its
// own answer when it is written, so that what an answer does at the service (an upload accepted, a command handed over)
// happens only when it goes out.
class SimRestPeer : public SimPeer, public SimEndpoint
{
    Q_OBJECT

public:
    // One scripted answer to the next request of a method.
    struct Answer
    {
        enum Kind {
            Own, // the service's own answer
            Status, // this status, with the body given; else with the service's own body (2xx) or an error object
            None, // no answer: the request is read and left open until the client goes
            Close, // the connection is closed without an answer
        };
        Kind kind = Own;
        int status = 0;
        std::optional<QByteArray> body;
        int delayMs = 0; // the answer (or the close) this late: a slow service

        // {"status"?, "body"? (JSON, or text sent as it is), "ms"?, "answer"?: "own", "none" or "close"}; null,
        // with the error, when the members do not hold.
        static std::optional<Answer> fromJson(const QJsonObject& json, QString* error);
        QJsonObject toJson() const;
    };

    // One request kept, with what became of it.
    struct Exchange
    {
        enum Fate {
            Open, // not answered yet
            Answered, // an answer with `status` went out
            Dropped, // the connection went without an answer (closed here, or by the client)
        };
        quint64 sequence = 0; // the simulation's sequence, or the peer's own count
        QString method; // empty for a path the service does not know
        SimHttpRequest request;
        QJsonValue json; // the body parsed, when it is JSON
        Fate fate = Open;
        int status = 0;
    };

    // "card-bo", ...; its TLS, when given, is set before start.
    SimRestPeer(const QString& name, quint16 port, QObject* parent = nullptr);
    ~SimRestPeer() override;

    // Listens on 127.0.0.1 (the broker's address is not its).
    void start(const QString& host, quint16 port) override;
    void stop() override;
    bool isReady() const override;
    QJsonObject snapshot() const override;
    QList<SimEndpoint*> endpoints() override { return { this }; }

    QString name() const override { return SimPeer::name(); }
    // Accepts a method with or without its leading "/".
    QString methodKey(const QString& method) const override;
    bool isOnline() const override { return m_online; }
    // Offline, the service refuses connections; those open are dropped.
    void setOnline(bool online) override;

    // HTTPS from the next start: the service's certificate and key, and a client certificate that chains to the
    // authorities of caFile required when asked to. With no certificate file a throw-away PKI is made at start and
    // its files logged.
    void setTls(
        const QString& certificateFile, const QString& keyFile, const QString& caFile, bool requireClientCertificate);
    bool isTls() const { return m_tlsWanted; }
    // The throw-away PKI's file of that name ("ca.crt", "client.key"), empty when none was made.
    QString pkiFile(const QString& name) const;

    // "https://127.0.0.1:<port>" once it listens.
    QUrl url() const;
    quint16 port() const { return m_port; }

    // Scripts the next count requests of the method; false for a method the service does not know.
    bool answerNext(const QString& method, const Answer& answer, int count = 1);
    // Requests of a held method are kept unanswered until released (or the hold lifted, which releases them).
    bool hold(const QString& method, bool held);
    // Answers the held requests of the method, in order; returns how many.
    int release(const QString& method);
    int heldCount(const QString& method) const;

    // Every request kept since the last clearRecords, or those of one method, in order of arrival.
    QList<Exchange> exchanges(const QString& method = {}) const;
    int count(const QString& method) const;
    // Requests of the method received and neither answered nor dropped yet; the most there were at once.
    int inFlight(const QString& method) const;
    int maxInFlight(const QString& method) const;
    void clearRecords();

    // The control commands of every REST service, for the registry: "answerNext", "hold" and "release".
    static QList<SimCommand> commands();

    // A JSON answer (compact) or a text answer.
    static SimHttpReply jsonReply(int status, const QJsonValue& body);
    static SimHttpReply textReply(int status, const QByteArray& body);

signals:
    // A request of a method was received (before it is answered); method is empty for a path it does not know.
    void requestReceived(const QString& method);
    // An exchange has ended, answered or dropped.
    void exchangeEnded(const QString& method);

protected:
    // The method of a request, or empty for a path the service does not know (answered 404).
    virtual QString methodOf(const SimHttpRequest& request) const = 0;
    // An answer that refuses the request before anything else (missing credentials), or none to go on.
    virtual std::optional<SimHttpReply> refusal(const QString& method, const SimHttpRequest& request);
    // The service's own answer, made as it is written.
    virtual SimHttpReply serve(const QString& method, const SimHttpRequest& request) = 0;
    // An answer went out on an open connection.
    virtual void answered(const Exchange& exchange);
    // The service's own part of the snapshot.
    virtual QJsonObject serviceSnapshot() const { return {}; }

    void log(const QString& text) const;
    void faultsChanged() override { emit changed(); }
    QByteArray malformedPayload() const override { return QByteArrayLiteral("[\"not\",\"an\",\"object\"]"); }

private:
    struct Held
    {
        int index = 0;
        Answer answer;
        SimHttpResponder responder;
    };

    void onRequest(const SimHttpRequest& request, SimHttpResponder responder);
    Answer answerFor(const QString& method);
    void deliver(int index, const Answer& answer, SimHttpResponder responder);
    void write(int index, const Answer& answer, SimHttpResponder responder);
    void end(int index, Exchange::Fate fate, int status);
    bool prepareTls();

    bool m_online = true;
    quint16 m_port = 0;
    bool m_tlsWanted = false;
    QString m_certificateFile;
    QString m_keyFile;
    QString m_caFile;
    bool m_requireClientCertificate = false;
    std::shared_ptr<const QTemporaryDir> m_pki;
    quint64 m_sequence = 0;
    QList<Exchange> m_exchanges;
    int m_firstKept = 0; // the exchanges before were cleared
    QMap<QString, QList<Answer>> m_script;
    QMap<QString, bool> m_holding;
    QList<Held> m_held;
    QMap<QString, int> m_maxInFlight;
    SimHttpListener m_listener;
};

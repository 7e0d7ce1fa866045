#pragma once

#include "common/QDeferred.h"

#include <QAuthenticator>
#include <QDeadlineTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonValue>
#include <QMap>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QUrl>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>

class QThread;

// JSON over HTTP and HTTPS for the back-office, service-bus, weighing-server and camera clients,
// each of which owns one instance and sets its headers and TLS files on it. Every request returns
// a deferred result with the HTTP status and the parsed body; download progress comes through
// the result's progress channel as a percentage and a text.
class HttpClient : public QObject
{
    Q_OBJECT

public:
    // Redirections followed for one request; the next one fails it.
    static constexpr int maxRedirects = 10;
    // The largest answer taken by default: every answer is held whole and parsed, so a peer must not choose its size.
    static constexpr qint64 defaultMaxAnswerBytes = 4 * 1024 * 1024;
    // The text a request is rejected with (status 0) when its answer grows past the limit.
    static const QString answerTooLarge; // "Answer too large"
    // The text a request is rejected with (status 0) when its answer comes compressed or otherwise encoded: requests
    // ask for the body as it is, and an encoded one could inflate far beyond the limit before anything could count it.
    static const QString answerEncoded; // "Answer encoding not supported"

    explicit HttpClient(QObject* parent = nullptr);
    // Requests still running are aborted; their results are rejected from the event loop
    // afterwards, never inside the destructor of whoever owns this client.
    ~HttpClient() override;

    // What of a request body the log shows: a client whose bodies carry secrets (passwords in URLs) masks them.
    using LogFilter = std::function<QJsonValue(const QJsonValue&)>;
    void setLogFilter(LogFilter filter);

    void setHeader(const QString& name, const QString& value);
    QMap<QString, QString> headers() const { return m_headers; }
    void setIgnoreSslErrors(bool ignore);
    bool ignoreSslErrors() const { return m_ignoreSslErrors; }
    void setTLSCert(const QString& path);
    void setTLSKey(const QString& path);
    void setTLSRootCA(const QString& path);
    // Bytes an answer may have; a larger one is refused while it arrives, and nothing of it is parsed.
    void setMaxAnswerBytes(qint64 bytes);
    qint64 maxAnswerBytes() const { return m_maxAnswerBytes; }

    // An answer's body as the requests resolve with it: a JSON object or array when it starts as one (an empty object
    // when it does not parse), any other body as text up to its first NUL byte.
    static QJsonValue parsePayload(const QByteArray& bytes);

    // A byte count as "1.5 MB", in decimal units with one digit after the point; "-- KB" when unknown.
    static QString bytesToStr(qint64 bytes);

    // This process's TCP connections to the peer (any of its addresses, on the port), by descriptor.
    static QVector<int> connectionsTo(const QList<QHostAddress>& addresses, quint16 port);
    // Switches Nagle's algorithm off on this process's TCP connections to the peer; see the request's upload.
    static void sendWithoutDelay(const QList<QHostAddress>& addresses, quint16 port);

signals:
    void authRequired(QNetworkReply* reply, QAuthenticator* authenticator);

public slots:
    QDeferred<int, QJsonValue> get(QUrl url, int timeout = 30000);
    QDeferred<int, QJsonValue> del(QUrl url, int timeout = 30000);
    QDeferred<int, QJsonValue> put(QUrl url, QJsonValue data, int timeout = 30000);
    QDeferred<int, QJsonValue> post(QUrl url, QJsonValue data, int timeout = 30000);

private:
    // A request's time limit. It holds for the whole chain of redirections, so the deadline runs from
    // the first request; the limit itself is kept for the time-out line.
    struct TimeLimit
    {
        explicit TimeLimit(int msec);

        int msec = 0; // 0 or less: no limit
        QDeadlineTimer deadline;
    };

    // The network access manager of one thread. The network stack keeps connections per host and
    // port with the TLS settings they were opened with, so when the TLS files change the manager
    // is retired (it finishes its replies, then goes) and the next request gets a fresh one.
    struct ThreadManager
    {
        QNetworkAccessManager* qnam = nullptr;
        QByteArray tlsMaterial;
        QList<QPointer<QNetworkAccessManager>> retired;
        QMetaObject::Connection threadFinished;
    };

    class AnswerReader;

    QDeferred<int, QJsonValue> request(QNetworkAccessManager::Operation verb, const QUrl& url, const QJsonValue& data,
        const TimeLimit& limit, int redirects);
    QNetworkAccessManager* qnam(const QByteArray& tlsMaterial);
    static QList<QNetworkAccessManager*> managersOf(const ThreadManager& entry);
    // The request with the headers and TLS settings; tlsMaterial names the TLS files' bytes (empty without any).
    QNetworkRequest createRequest(const QUrl& url, QByteArray& tlsMaterial) const;
    QSslConfiguration createSslConfig(QByteArray& tlsMaterial) const;
    static QByteArray createPayload(const QJsonValue& data);
    // Whether a request to the url may have to answer an authentication challenge, which the network stack does by
    // sending the request again.
    bool mayAuthenticate(const QUrl& url) const;
    QDeferred<int, QJsonValue> processReply(
        QNetworkReply* reply, const QJsonValue& data, const TimeLimit& limit, int redirects);
    QDeferred<int, QJsonValue> processRedirect(
        QNetworkReply* reply, const QJsonValue& data, const TimeLimit& limit, int redirects);
    void onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

    bool m_ignoreSslErrors = false;
    qint64 m_maxAnswerBytes = defaultMaxAnswerBytes;
    LogFilter m_logFilter;
    QMap<QString, QString> m_headers;
    QMap<QString, QString> m_tlsFiles;

    QMutex m_managersMutex;
    QHash<QThread*, ThreadManager> m_managers;
    // Set when this client goes away; the requests' callbacks, which may outlive it, look at it.
    std::shared_ptr<std::atomic<bool>> m_closing;
};

#pragma once

#include "SimConnection.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class SimLane;

// What a simulated local device service has in common: its broker connection (with a retained {"service": false}
// as last will on its status), its retained info and status documents, the request convention (a request on
// B<method>/request/<id> answered once on B<method>/response/<id>, QoS 1, never retained), the faults a test sets
// for the next request of a method, and the logs of every request received and every document published.
// `SimRfidReader` and `SimDispenser` derive from it and act on the shared `SimLane`.
class SimService : public QObject
{
    Q_OBJECT

public:
    // Movement and sensor times: short for tests, human for a person watching at a desk.
    struct Timing
    {
        int moveMs = 30; // one card movement of the dispenser
        int findDelayMs = 20; // a card in the reader's field until the reader reports it
        int sensorMs = 20; // a sensor report that follows a reply

        static Timing fast() { return {}; }
        static Timing human() { return { 1200, 150, 300 }; }
    };

    // A fault for the next request of one method.
    struct Fault
    {
        enum Kind {
            ErrorReply, // nothing is done; the answer is a failure with code and text
            NoReply, // the request is lost: nothing is done, nothing is answered
            LateReply, // the request is carried out; the answer comes delayMs late
            MalformedReply, // the request is carried out; the answer is the raw payload
            EmptyReply, // the request is carried out; the answer has an empty payload
        };
        Kind kind = ErrorReply;
        int code = 0;
        QString text;
        int delayMs = 0;
        QByteArray payload;
    };

    // One message from a terminal under the base topic: a request (method and id set) or a plain publication such
    // as a beep (id empty, method the topic after the base).
    struct Request
    {
        quint64 seq = 0; // the lane's sequence number
        qint64 atMs = 0; // milliseconds since the epoch
        QString topic;
        QString method; // "/enable", "/card/write", "/accept/enable", ...
        QString id;
        QByteArray payload;
    };

    struct Publication
    {
        quint64 seq = 0;
        qint64 atMs = 0;
        QString topic;
        QByteArray payload;
        bool retained = false;
    };

    SimService(SimLane& lane, const QString& name, const QString& base, const QString& clientId, QObject* parent);
    ~SimService() override;

    QString base() const { return m_base; }
    // "rfid" or "dispenser": the name the control channel knows the service by.
    QString name() const { return m_name; }
    // The request methods the service answers, each with its leading slash.
    virtual QStringList methods() const = 0;

    void start(const QString& host, quint16 port);
    // Publishes the offline status and disconnects.
    void stop();
    // Connected, documents published and requests listened to.
    bool isReady() const { return m_connection.isReady(); }

    // An offline service publishes {"service": false} as its status, answers nothing and reports no events.
    bool isOnline() const { return m_online; }
    void setOnline(bool online);

    Timing timing() const { return m_timing; }
    void setTiming(const Timing& timing);

    // Faults for the next request of a method (with or without its leading slash); several queue up in order. False
    // for a method the service does not know.
    bool addFault(const QString& method, const Fault& fault);
    bool failNext(const QString& method, int code, const QString& text);
    bool noReplyNext(const QString& method);
    bool delayReplyNext(const QString& method, int delayMs);
    bool malformedReplyNext(const QString& method, const QByteArray& payload = QByteArrayLiteral("{\"completed\":tru"));
    bool emptyReplyNext(const QString& method);
    void clearFaults();

    // Publishes anything on any topic (QoS 1), to feed a client malformed or empty documents.
    bool publishRaw(const QString& topic, const QByteArray& payload, bool retain = false);

    // Everything received from terminals, optionally only one method's requests, in order of arrival.
    QList<Request> requests(const QString& method = {}) const;
    QList<Publication> publications() const { return m_publications; }
    // The payloads published on base + suffix, in order.
    QList<QByteArray> published(const QString& suffix) const;

    // "/card/write" from "card/write" or "/card/write".
    static QString normalizeMethod(const QString& method);

signals:
    void ready();
    void requestReceived(const QString& method, const QString& id);
    void documentPublished(const QString& topic, const QByteArray& payload);
    // Anything of the service's state changed (for the snapshot of the control channel).
    void changed();

protected:
    virtual void handleRequest(const Request& request) = 0;
    virtual QJsonObject info() const = 0;
    // The "device" member of the status while online.
    virtual QJsonObject deviceStatus() const = 0;
    // The answer of a refused request.
    virtual QJsonObject failure(int code, const QString& text) const = 0;
    // Called on every connect after info and status went out.
    virtual void onConnected() { }

    std::optional<Fault> takeFault(const QString& method);

    // Answers a request as the fault says (late, malformed, empty) or at once; then runs afterReply. Nothing goes
    // out while offline.
    void reply(const Request& request, const QJsonObject& answer, const std::optional<Fault>& fault,
        std::function<void()> afterReply = {});
    // Publishes the status when it differs from the last one published.
    void publishStatus();
    void publishInfo();
    // Never retained; dropped while offline.
    void publishEvent(const QString& suffix, const QJsonObject& document);

    static QJsonObject parseParams(const QByteArray& payload, bool* ok);
    void log(const QString& text) const;

    SimLane& m_lane;

private:
    void onReceived(const QByteArray& payload, const QString& topic);
    void onConnectionUp();
    QJsonObject statusDocument() const;
    void record(const QString& topic, const QByteArray& payload, bool retain);

    QString m_name;
    QString m_base;
    SimConnection m_connection;
    Timing m_timing;
    bool m_online = true;
    QByteArray m_lastStatus;
    QMap<QString, QList<Fault>> m_faults;
    QList<Request> m_requests;
    QList<Publication> m_publications;
    QSet<QString> m_ownTopics;
};

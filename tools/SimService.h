#pragma once

#include "tools/SimConnection.h"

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

// What a simulated local service has in common: its broker connection (with a retained {"service": false} as last
// will on its status), its retained info and status documents, the request convention (a request on
// B<method>/request/<id> answered once on B<method>/response/<id>, QoS 1, never retained), plain messages that a
// service answers with retained documents (B + "/state/get" answered on B + "/state"), the faults a test sets for the
// next message of a method, and the logs of every message received and every document published. The card devices
// (`SimRfidReader`, `SimDispenser`) act on the shared `SimLane`; the system services (`SimNetwork`, `SimInspector`,
// `SimUpdate`, `SimGps`) keep their own state.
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

    // A fault for the next request or plain message of one method. A plain message has no answer to carry an
    // error: ErrorReply drops it as NoReply does, and its "answer" is the documents it makes the service publish.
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
        quint64 seq = 0; // the sequence number shared with the other services of the simulation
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

    // Hands out one increasing number for everything that happens in a simulation, so that the order of events
    // across its services can be checked.
    using Sequence = std::function<quint64()>;

    SimService(Sequence sequence, const QString& name, const QString& base, const QString& clientId, QObject* parent);
    ~SimService() override;

    QString base() const { return m_base; }
    // "rfid", "dispenser", "network", ...: the name the control channel knows the service by.
    QString name() const { return m_name; }
    // The methods the service acts on (requests it answers and plain messages), each with its leading slash.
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
    // The plain messages (those without a request id) received, optionally only one method's, in order of arrival.
    QList<Request> messages(const QString& method = {}) const;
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
    // By default a request is answered as a failure: the service answers requests of no method.
    virtual void handleRequest(const Request& request);
    // A plain message received (and logged) while online; the card devices only log theirs.
    virtual void handleMessage(const Request&) { }
    // Not published when empty.
    virtual QJsonObject info() const = 0;
    // The status while online; by default {"service": true, "device": deviceStatus()}.
    virtual QJsonObject onlineStatus() const;
    // The "device" member of the default status.
    virtual QJsonObject deviceStatus() const { return {}; }
    // The answer of a refused request; by default {"completed": false, "error": {"code", "description"}}.
    virtual QJsonObject failure(int code, const QString& text) const;
    // Called on every connect after info and status went out.
    virtual void onConnected() { }
    // Called when the service comes back online, after its status went out.
    virtual void onOnline() { }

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
    // Retained on base + suffix; dropped while offline.
    void publishDocument(const QString& suffix, const QJsonObject& document);

    // A document that answers a plain message: the suffix of its topic under the base and its content.
    struct Document
    {
        QString suffix;
        QJsonObject content;
        bool retained = true; // false for an event such as a progress report
    };
    // Publishes the documents that answer a plain message, in order, as the fault says (late,
    // malformed, empty: each document alike) or at once. Call only when the fault did not drop the message; the
    // status among them also counts as the last status published.
    void answer(const QList<Document>& documents, const std::optional<Fault>& fault);
    // True (and logged) when the fault taken for a plain message drops it: nothing is done, nothing published.
    bool dropsMessage(const Request& message, const std::optional<Fault>& fault);

    static QJsonObject parseParams(const QByteArray& payload, bool* ok);
    void log(const QString& text) const;
    // {"service": false} while offline, else the online status.
    QJsonObject statusDocument() const;

private:
    void onReceived(const QByteArray& payload, const QString& topic);
    void onConnectionUp();
    void record(const QString& topic, const QByteArray& payload, bool retain);
    void publishRetained(const QString& topic, const QByteArray& payload);

    Sequence m_sequence;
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

#pragma once

#include "tools/SimConnection.h"
#include "tools/SimEndpoint.h"
#include "tools/SimPeer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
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
// next message of a method, and the logs of every message received and every document published. A service is the
// simplest peer (one connection, one endpoint: itself); the system services (`SimNetwork`, `SimInspector`,
// `SimUpdate`, `SimGps`) run as peers of their own, while the card devices (`SimRfidReader`, `SimDispenser`) act
// on the shared `SimLane` of the "cards" peer (`CardDevicesSim`).
class SimService : public SimPeer, public SimEndpoint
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

    // A plain message has no answer to carry an error: ErrorReply drops it as NoReply does, and its "answer" is the
    // documents it makes the service publish.
    using Fault = SimFault;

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

    // Without a sequence the service numbers its own events.
    SimService(Sequence sequence, const QString& name, const QString& base, const QString& clientId, QObject* parent);
    ~SimService() override;

    QString base() const { return m_base; }
    // "rfid", "dispenser", "network", ...: the name the control channel knows the service by, as a peer and as an
    // endpoint. The methods it acts on (requests it answers and plain messages) have their leading slash.
    QString name() const override { return SimPeer::name(); }
    QString methodKey(const QString& method) const override { return normalizeMethod(method); }

    void start(const QString& host, quint16 port) override;
    // Publishes the offline status and disconnects.
    void stop() override;
    // Connects again to the broker of the last start; false when never started.
    bool restart();
    // Connected, documents published and requests listened to.
    bool isReady() const override { return m_connection.isReady(); }
    // {"online"}, and the faults still queued under "faults" when there are any.
    QJsonObject snapshot() const override;
    QList<SimEndpoint*> endpoints() override { return { this }; }

    // An offline service publishes {"service": false} as its status, answers nothing and reports no events.
    bool isOnline() const override { return m_online; }
    void setOnline(bool online) override;

    Timing timing() const { return m_timing; }
    void setTiming(const Timing& timing);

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
    void requestReceived(const QString& method, const QString& id);
    void documentPublished(const QString& topic, const QByteArray& payload);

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
    // The fault queued for the request's method, taken. A lost request (logged) and a failure answer (sent) are all
    // there is to do with the request: *done says so.
    std::optional<Fault> takeRequestFault(const Request& request, bool* done);
    // Called on every connect after info and status went out, and whenever the connection is lost.
    virtual void onConnected() { }
    virtual void onDisconnected() { }
    bool isConnected() const { return m_connection.isConnected(); }
    // Called when the service comes back online, after its status went out.
    virtual void onOnline() { }

    void faultsChanged() override { emit changed(); }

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
    quint64 m_ownSeq = 0;
    QString m_base;
    QString m_host;
    quint16 m_port = 0;
    SimConnection m_connection;
    Timing m_timing;
    bool m_online = true;
    QByteArray m_lastStatus;
    QList<Request> m_requests;
    QList<Publication> m_publications;
    QSet<QString> m_ownTopics;
};

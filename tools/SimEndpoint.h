#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// A fault for the next message of one method of an endpoint, whatever carries it: an MQTT request or plain message,
// an HTTP request, a Modbus transaction. Each transport maps the kinds onto its own answers (an MQTT failure
// document, an HTTP status, a Modbus exception code); the control channel names them the same for all.
struct SimFault
{
    enum Kind {
        ErrorReply, // nothing is done; the answer is a failure with code and text
        NoReply, // the message is lost: nothing is done, nothing is answered
        LateReply, // the message is carried out; the answer comes delayMs late
        MalformedReply, // the message is carried out; the answer is the raw payload
        EmptyReply, // the message is carried out; the answer has an empty payload
    };
    Kind kind = ErrorReply;
    int code = 0;
    QString text;
    int delayMs = 0;
    QByteArray payload;

    static SimFault error(int code, const QString& text) { return { ErrorReply, code, text, 0, {} }; }
    static SimFault noReply() { return { NoReply, 0, {}, 0, {} }; }
    static SimFault late(int delayMs) { return { LateReply, 0, {}, delayMs, {} }; }
    static SimFault malformed(const QByteArray& payload) { return { MalformedReply, 0, {}, 0, payload }; }
    static SimFault empty() { return { EmptyReply, 0, {}, 0, {} }; }

    // "errorReply", "noReply", "lateReply", "malformedReply", "emptyReply".
    static QString kindName(Kind kind);
    // What the snapshot shows of a pending fault: its kind and the members that matter for it.
    QJsonObject toJson() const;
};

// Something a terminal talks to, addressed by name on the control channel ("rfid", "dispenser", "network", ...):
// the methods it answers, whether it is online, and the faults queued for the next message of a method. The broker
// services (`SimService`) are endpoints; so will be the HTTP and Modbus peers, which offer the same faults through
// the same commands. Not a QObject, so that a QObject-based peer can be one too.
class SimEndpoint
{
public:
    virtual ~SimEndpoint();

    virtual QString name() const = 0;
    // The methods a fault may name, in the endpoint's own spelling ("/card/write", "/ethernet/state/get").
    virtual QStringList methods() const = 0;
    // The spelling the endpoint knows a method by; by default the name as given.
    virtual QString methodKey(const QString& method) const { return method; }

    // An offline endpoint answers nothing and reports nothing.
    virtual bool isOnline() const = 0;
    virtual void setOnline(bool online) = 0;

    // Faults for the next messages of a method; several queue up in order. False for a method the endpoint does
    // not know.
    bool addFault(const QString& method, const SimFault& fault);
    bool failNext(const QString& method, int code, const QString& text);
    bool noReplyNext(const QString& method);
    bool delayReplyNext(const QString& method, int delayMs);
    // Without a payload, the endpoint's own broken answer.
    bool malformedReplyNext(const QString& method, const QByteArray& payload = {});
    bool emptyReplyNext(const QString& method);
    void clearFaults();
    // The faults still queued, by method.
    QMap<QString, QList<SimFault>> pendingFaults() const { return m_faults; }

protected:
    // The fault for the message of a method now received (by its key), if one is queued.
    std::optional<SimFault> takeFault(const QString& method);
    // A broken answer that no client can read as one.
    virtual QByteArray malformedPayload() const { return QByteArrayLiteral("{\"completed\":tru"); }
    // The queue changed.
    virtual void faultsChanged() { }

private:
    QMap<QString, QList<SimFault>> m_faults;
};

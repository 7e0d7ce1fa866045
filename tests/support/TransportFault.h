#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QTest>

class FakeService;

// What can go wrong on the way between a client and its service, whatever the method: the message is lost (no
// reply), answered after the client gave up (late), answered with something no client reads (malformed) or with
// nothing (empty), or the service is offline. A client test adds the same rows for each of its methods to its
// table (addTransportFaultRows) and sets the row's fault up as the control channel's command (against the
// simulation) or as the fake service's reply (against a FakeService); the test says what its client makes of each.
struct TransportFault
{
    enum Kind { None, NoReply, LateReply, MalformedReply, EmptyReply, Offline };

    Kind kind = None;
    QString service; // the endpoint's name on the control channel: "rfid", "dispenser", "update", ...
    QString method; // "/card/write", "/check", ...
    int lateMs = 0;

    // The five faults, in the order the rows come.
    static QList<Kind> kinds();
    // "no reply", "late reply", "malformed reply", "empty reply", "service offline".
    static QString kindName(Kind kind);

    bool isNone() const { return kind == None; }
    // The client's time limit for the row: shortMs where the row waits the limit out (no reply, late, offline), and
    // a generous one where an answer must come in time (malformed, empty, none), so that a loaded machine cannot
    // turn the answer into a time-out.
    int timeLimit(int shortMs) const
    {
        return kind == NoReply || kind == LateReply || kind == Offline ? shortMs : 30000;
    }
    // The control command that sets the fault up, as a person at the desk types it; empty for None.
    QString command() const;
    // Sets the fault up on a fake service whose good answer to the method is reply: an offline service publishes
    // {"service": false} as its retained status and answers nothing. Nothing for None. False when a publication
    // fails; the caller fences what the fake published before it looks at its client.
    bool applyTo(FakeService& fake, const QByteArray& reply) const;
};

Q_DECLARE_METATYPE(TransportFault)

// What a client makes of each fault, as its test expects it.
template<class Failure> struct TransportFailures
{
    Failure noReply;
    Failure late;
    Failure malformed;
    Failure empty;
    Failure offline;

    const Failure& of(TransportFault::Kind kind) const
    {
        switch (kind) {
        case TransportFault::NoReply:
            return noReply;
        case TransportFault::LateReply:
            return late;
        case TransportFault::MalformedReply:
            return malformed;
        case TransportFault::EmptyReply:
            return empty;
        default:
            return offline;
        }
    }
};

// Adds one row per transport fault of the method to the current _data table, named "<prefix>: <fault>": first the
// fault (a late answer lateMs after the request), then what the client makes of it, then the values of the table's
// other columns. The table's first two columns are therefore a TransportFault and the failure; its other rows give
// TransportFault() when they have none.
template<class Failure, class... Values>
void addTransportFaultRows(const QString& prefix, const QString& service, const QString& method, int lateMs,
    const TransportFailures<Failure>& failures, const Values&... values)
{
    for (TransportFault::Kind kind : TransportFault::kinds()) {
        const QString name = prefix + QStringLiteral(": ") + TransportFault::kindName(kind);
        QTestData& row = QTest::newRow(name.toUtf8().constData());
        row << TransportFault { kind, service, method, lateMs } << failures.of(kind);
        static_cast<void>((row << ... << values));
    }
}

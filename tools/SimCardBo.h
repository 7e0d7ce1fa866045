#pragma once

#include "tools/SimRestPeer.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

// The simulated card back office, the "card-bo" peer: HTTPS on 127.0.0.1, a client certificate that chains to its
// CA required, and every request but the registration refused with 401 unless its "X-API-Key" is the key this back
// office hands out. Its methods are the device paths under "/api/v1/device":
//   POST   /register          {"id", "apiKey"}: the terminal's id and the key
//   POST   /heartbeat         the heartbeat answer set here (blacklist and software versions, configuration and its
//                             time) with the commands queued since the last one, each handed over once
//   GET    /updateData        {"customs": [...], "locations": [...]}
//   GET    /blacklist         {"added": [...], "removed": [...]}, whatever "after" asks
//   POST   /command/status    a command's result, kept
//   PUT    /operation/status  an operation's progress ("progress", "operation" in the query), kept; DELETE clears it
//   POST   /transaction       a card transaction, counted per "transactionUid" as received and as accepted; an
//                             accepted one that differs from the first accepted under its uid is recorded
// An upload counts as accepted when an answer of 200 or 201 goes out to a client still waiting for it. Owned by
// `LaneSim` or a test.
class SimCardBo : public SimRestPeer
{
    Q_OBJECT

public:
    static const QString Register;
    static const QString Heartbeat;
    static const QString UpdateData;
    static const QString Blacklist;
    static const QString CommandStatus;
    static const QString OperationStatus;
    static const QString Transaction;

    struct Options
    {
        quint16 port = 0; // 0: picked when it starts
        QString certificate; // the server's certificate and key; none: a throw-away PKI made at start
        QString key;
        QString ca; // client certificates must chain to it
        QString apiKey; // the key it hands out; empty: one of its own
    };

    SimCardBo();
    explicit SimCardBo(const Options& options, QObject* parent = nullptr);

    // Its name, options, factory, commands and failure modes for lane-sim.
    static SimPeerType type();

    QStringList methods() const override;

    QString apiKey() const { return m_apiKey; }
    void setApiKey(const QString& key);
    // The members of every heartbeat answer from now on (the commands come on top), as the back office announces
    // them: "blacklistVersion", "softwareVersion", "softwareUrl", "softwareMd5", "configUpdatedAt", "config", ...
    void setHeartbeatAnswer(const QJsonObject& members);
    QJsonObject heartbeatAnswer() const { return m_heartbeat; }
    // A command for the terminal, handed over with the next heartbeat answer that goes out.
    void queueCommand(const QString& id, const QString& command);
    QList<QPair<QString, QString>> queuedCommands() const { return m_commands; }
    void setReferenceData(const QJsonArray& customs, const QJsonArray& locations);
    void setBlacklist(const QStringList& added, const QStringList& removed);

    // Uploads of one transaction received, and accepted.
    int uploads(const QString& transactionUid) const;
    int accepted(const QString& transactionUid) const;
    // Every accepted upload's transactionUid, in the order of acceptance.
    QStringList acceptedUids() const { return m_acceptedOrder; }
    // The transactionUids whose accepted uploads differ in content: a re-sent copy equal to the first counts as the
    // same transaction, a different one under the same uid is two transactions claiming one passage.
    QStringList differingUids() const { return m_differing; }

protected:
    QString methodOf(const SimHttpRequest& request) const override;
    std::optional<SimHttpReply> refusal(const QString& method, const SimHttpRequest& request) override;
    SimHttpReply serve(const QString& method, const SimHttpRequest& request) override;
    void answered(const Exchange& exchange) override;
    QJsonObject serviceSnapshot() const override;

private:
    // The "backOffice" command of the control channel.
    static QString backOfficeCommand(SimCardBo& bo, SimArgs& args);

    QString m_apiKey;
    int m_devices = 0;
    QJsonObject m_heartbeat;
    QList<QPair<QString, QString>> m_commands;
    QJsonArray m_customs;
    QJsonArray m_locations;
    QStringList m_blacklistAdded;
    QStringList m_blacklistRemoved;
    QMap<QString, int> m_accepted;
    QMap<QString, QJsonObject> m_firstAccepted; // by transactionUid
    QStringList m_differing;
    QStringList m_acceptedOrder;
};

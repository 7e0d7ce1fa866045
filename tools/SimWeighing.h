#pragma once

#include "tools/SimRestPeer.h"

#include <QJsonObject>
#include <QString>

// The simulated local weighing server, the "weighing" peer: plain HTTP on 127.0.0.1. Its one method,
//   POST .../api/Passages   {"licensePlate", "cardId", "scaleId"}: a passage, answered 201 with its record
// ({"id", "licensePlate", "cardId", "scaleId", "status", "weightKg", "createdAt", "weightAssociatedAt",
// "sentToEsbAt", "retryCount", "lastErrorMessage"}), under whatever base path the terminal's URL has; with a user
// set, behind HTTP Basic authentication. Owned by `LaneSim` or a test.
class SimWeighing : public SimRestPeer
{
    Q_OBJECT

public:
    static const QString Passages;

    struct Options
    {
        quint16 port = 0;
        QString user; // with a user, every request must carry the credentials
        QString password;
    };

    SimWeighing();
    explicit SimWeighing(const Options& options, QObject* parent = nullptr);

    static SimPeerType type();

    QStringList methods() const override;

    // Members of every passage record from now on that replace the server's own ("weightKg", "status", ...).
    void setRecord(const QJsonObject& members);
    void setCredentials(const QString& user, const QString& password);

protected:
    QString methodOf(const SimHttpRequest& request) const override;
    std::optional<SimHttpReply> refusal(const QString& method, const SimHttpRequest& request) override;
    SimHttpReply serve(const QString& method, const SimHttpRequest& request) override;
    QJsonObject serviceSnapshot() const override;

private:
    QJsonObject m_record;
    QString m_user;
    QString m_password;
    int m_passages = 0;
};

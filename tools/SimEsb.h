#pragma once

#include "tools/SimRestPeer.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

// The simulated enterprise service bus, the "esb" peer: HTTPS on 127.0.0.1, no client certificate asked. Its methods,
// each under whatever base path the terminal's URL has, but the lookup, which lies at the root:
//   GET  .../app/version                                           {"Deployed Version": <version>}
//   POST .../integration/internal/cardReader/truckAlprFront        {"eventId"}: a front plate report, kept
//   POST .../integration/internal/cardReader/truckAlprBack         {"eventId"}: a rear plate and container report
//   POST .../integration/internal/cardReader/request               the permission answer set here
//   GET  /cmnreferencedata/equipment-lookup/alpr/<id>/weighing     {"weighingId", "localServerIp"} of the camera,
//                                                                  behind HTTP Basic authentication
// The lookup's credential is the reference-data service's fixed one unless another is given. Owned by `LaneSim` or a
// test.
class SimEsb : public SimRestPeer
{
    Q_OBJECT

public:
    static const QString Version;
    static const QString AlprFront;
    static const QString AlprBack;
    static const QString Permission;
    static const QString Lookup;

    // The credential of the bus's reference-data service, the same for every terminal.
    static const QString LookupUser;
    static const QString LookupPassword;

    struct Options
    {
        quint16 port = 0;
        QString certificate; // none: a throw-away PKI made at start
        QString key;
        QString ca;
        QString user = LookupUser; // what the lookup asks for
        QString password = LookupPassword;
    };

    SimEsb();
    explicit SimEsb(const Options& options, QObject* parent = nullptr);

    static SimPeerType type();

    QStringList methods() const override;

    QString version() const { return m_version; }
    void setVersion(const QString& version);
    // The answer to every permission request: {"code", "descr", "cardReturn"} or any object.
    void setPermission(const QJsonObject& answer);
    QJsonObject permission() const { return m_permission; }
    // The lookup's answer for one camera id, or (an empty id) for any camera without one of its own. Until a default
    // is set, it is "SCALE-01" on the simulated weighing server when that runs beside, else on 127.0.0.1.
    void setLookup(const QString& alprId, const QString& weighingId, const QString& localServerIp);
    void setCredentials(const QString& user, const QString& password);

    void meet(const QList<SimPeer*>& peers) override;

protected:
    QString methodOf(const SimHttpRequest& request) const override;
    std::optional<SimHttpReply> refusal(const QString& method, const SimHttpRequest& request) override;
    SimHttpReply serve(const QString& method, const SimHttpRequest& request) override;
    QJsonObject serviceSnapshot() const override;

private:
    QString m_version = QStringLiteral("2.7.1");
    QJsonObject m_permission;
    QMap<QString, QJsonObject> m_lookups;
    bool m_defaultLookupSet = false; // by a command or a test
    QString m_user;
    QString m_password;
    int m_events = 0;
};

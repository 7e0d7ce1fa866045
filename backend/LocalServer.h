#pragma once

#include "backend/ESB.h"
#include "common/HttpClient.h"
#include "common/QDeferred.h"

#include <QAuthenticator>
#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

class Config;

namespace Backend {

class TerminalView;

// The entry lane's client of the local weighing server: each truck's passage (card and plate) is reported so that
// the server can tie the truck's weight to it. The server's URL and scale id come from the configuration; when
// either is missing the client asks the service bus for the weighing equipment of the front plate camera "alpr1",
// retrying at an interval, and writes the answer into the configuration. Created and owned by the entry engine;
// everything runs on the GUI thread, and an answer that arrives after the client has gone is dropped.
class LocalServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QString cardId;
        QString licensePlate;
    };

    // The server's passage record; the empty record stands for a failed report.
    struct Response
    {
        QString id;
        QString licensePlate;
        QString cardId;
        QString scaleId;
        QString status;
        double weightKg = 0;
        QDateTime createdAt;
        QDateTime weightAssociatedAt;
        QDateTime sentToEsbAt;
        int retryCount = 0;
        QString lastErrorMessage;

        static Response fromJson(const QJsonObject& json);
    };

    struct Timing
    {
        int lookupRetryMs = 15000; // between two lookup attempts
    };

    LocalServer(Config& config, TerminalView* terminal, QObject* parent = nullptr);
    LocalServer(Config& config, TerminalView* terminal, const Timing& timing, QObject* parent = nullptr);

    // Reports one passage; resolves with the server's record, rejects with the empty record.
    QDeferred<Response> sendData(const Request& request);
    QDateTime lastComms() const { return m_lastComms; }

    // The server's URL from a looked-up address: one with "://" as it is, else http on the address's port or 8080.
    // Empty for an address without a host, or that is no host and port.
    static QString parseUrl(const QString& address);
    // The body of a passage report: {"licensePlate", "cardId", "scaleId"}.
    static QJsonObject requestBody(const Request& request, const QString& scaleId);

    // The service bus's answer to the equipment lookup of the current round: the server's URL and the scale id are
    // stored when both pass the checks of any setting from outside; public so that answers can be fed without a bus.
    void applyLookup(const ESB::LookupResp& answer);

signals:
    void lastCommsChanged();
    void dataResponseReceived(Backend::LocalServer::Response resp);

private:
    void initClient();
    void initConfig();
    void performLookup();
    void retryLookup();
    QUrl createUrl() const;
    void onConfigChanged(const QVariantMap& changes);
    void onAuthRequired(QNetworkReply* reply, QAuthenticator* authenticator);
    void setLastComms(const QDateTime& lastComms);

    Config& m_config;
    Timing m_timing;
    QDateTime m_lastComms;
    HttpClient m_client;
    ESB* m_esb;
    TerminalView* m_terminal;
    QTimer m_timer;
    // Counts the checks that found the configuration complete: a lookup answer of an earlier round is not applied.
    int m_lookupRound = 0;
};

} // namespace Backend

Q_DECLARE_METATYPE(Backend::LocalServer::Response)

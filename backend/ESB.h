#pragma once

#include "common/HttpClient.h"
#include "common/QDeferred.h"

#include <QAuthenticator>
#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

class Config;

namespace Backend {

// The terminal's client of the enterprise service bus: it checks at an interval that the bus answers (its deployed
// version) and shows the outcome as a state, sends the plate reports of a passage, asks whether a truck may leave,
// and looks up the weighing equipment of a plate camera. Created by the terminal, used by the lane engines and the
// weighing-server client; everything runs on the GUI thread. Requests do not look at the state: a caller that must
// not use a stopped bus checks it itself.
class ESB : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString version READ version NOTIFY versionChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(QDateTime lastComms READ lastComms NOTIFY lastCommsChanged)

public:
    enum State { Init = 0, Online = 1, Error = 2, Stopped = 3 };
    Q_ENUM(State)

    // The entry lane's front plate report.
    struct TruckAlprFront
    {
        QDateTime timestamp;
        QString cardReaderId;
        QString alprId;
        QString cardId;
        QString frontPlateNumber;
        QString vehicleType;
        QString vehicleColour;
        QString vehicleBrand;
        int confidence = 0;
        QStringList frontImages;
        QString countryCode;
        QString adrPlate;
        QString adrPlateImage;

        QJsonObject toJson() const;
    };

    // The exit lane's rear plate and container report.
    struct TruckAlprBack
    {
        QDateTime timestamp;
        QString cardReaderId;
        QString backAlprId;
        QString sideCcr1;
        QString sideCcr2;
        QString cardId;
        QString backPlateNumber;
        QString vehicleType;
        QString vehicleColour;
        QString vehicleBrand;
        int confidence = 0;
        QStringList backImages;
        QString containerISOCode;
        QStringList containerImages;
        QString countryCode;
        QString adrPlate;
        QString adrPlateImage;

        QJsonObject toJson() const;
    };

    struct PermissionReq
    {
        QDateTime timestamp;
        QString cardReaderId;
        QString cardId;

        QJsonObject toJson() const;
    };

    struct PermissionResp
    {
        QString code;
        QString descr;
        bool cardReturn = false; // the bus asks for the card to be handed back to the driver

        // The bus's answer: "code" and "descr" as text, "cardReturn" as a flag (false when it is none).
        static PermissionResp fromJson(const QJsonObject& answer);
        // Passage is granted by the code "OPEN" alone.
        bool granted() const { return code == QLatin1String("OPEN"); }
    };

    // The weighing equipment of a plate camera; both empty in a failed lookup.
    struct LookupResp
    {
        QString weighingId;
        QString localServerIp;

        // The bus's answer: "weighingId" and "localServerIp" as text.
        static LookupResp fromJson(const QJsonObject& answer);
    };

    // What tests shorten.
    struct Timing
    {
        int startDelayMs = -1; // before the first check; below 0: a whole number of seconds from 1 to 10
        int secondMs = 1000; // one second of "esb/hbIntervalSec"
        // The least wait between two checks: a bus that answers or refuses at once must not be asked again at once,
        // whatever "esb/hbIntervalSec" says (the file may still hold 0).
        int leastCheckWaitMs = 1000;
    };

    ESB(Config& config, QObject* parent = nullptr);
    ESB(Config& config, const Timing& timing, QObject* parent = nullptr);

    QString version() const { return m_version; }
    State state() const { return m_state; }
    QString reason() const { return m_reason; }
    QDateTime lastComms() const { return m_lastComms; }

    // Resolve with the answer's "eventId", reject with its "error".
    QDeferred<QString> sendAlprFront(const TruckAlprFront& report);
    QDeferred<QString> sendAlprBack(const TruckAlprBack& report);
    // Resolves with the answer when its code is "OPEN"; rejects with any other answer, and with the code "ERROR"
    // when the request failed. Emits permissionResponse with the same answer either way.
    QDeferred<PermissionResp> permissionRequest(const PermissionReq& request);
    // Rejects with an empty answer.
    QDeferred<LookupResp> equipmentLookupByAlprId(const QString& alprId);

    // "/app/version" on a base path "/esb/" gives "/esb/app/version".
    static QString joinPath(const QString& basePath, const QString& requestPath);

signals:
    void versionChanged();
    void stateChanged();
    void lastCommsChanged();
    void permissionResponse(Backend::ESB::PermissionResp resp);

private:
    QDeferred<QJsonObject> postRequest(const QString& path, const QJsonObject& body);
    QDeferred<QJsonObject> getRequest(const QUrl& url);
    QDeferred<QJsonObject> handle(QDeferred<int, QJsonValue> reply);
    QUrl requestUrl(const QString& path) const;

    void initClient();
    void initTimer();
    void checkState();
    void onConfigChanged(const QVariantMap& changes);
    void onAuthRequired(QNetworkReply* reply, QAuthenticator* authenticator);

    void setState(State state, const QString& reason);
    void setVersion(const QString& version);
    void setLastComms(const QDateTime& lastComms);

    Config& m_config;
    Timing m_timing;
    State m_state = Init;
    QString m_reason;
    QString m_version;
    QDateTime m_lastComms;
    HttpClient m_client;
    QTimer m_timer;
};

} // namespace Backend

Q_DECLARE_METATYPE(Backend::ESB::PermissionResp)
Q_DECLARE_METATYPE(Backend::ESB::LookupResp)

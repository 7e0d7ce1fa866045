#pragma once

#include "tools/SimEndpoint.h"
#include "tools/SimHttp.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// One simulated recognition camera, as the terminal reaches it over HTTP on its own loopback address: a plate camera
// ("alpr1" on 127.0.0.2, "alpr2" on 127.0.0.3) or a container camera ("ccr1" on 127.0.0.4, "ccr2" on 127.0.0.5), on a
// port picked when it starts unless one is given. It answers
//   POST /axis-cgi/basicdeviceinfo.cgi   its device information (JSON), method "/basicdeviceinfo";
//   GET  <app>/alpr.cgi                  its application's XML configuration, method "/config/get";
//   POST <app>/alpr.cgi                  a new configuration, stored and served from then on, method "/config/set";
//   GET  <app>/trigger.cgi?id=<id>       a trigger, method "/trigger": answered, then the reading pushed;
// where <app> is "/local/Viroduziv" for a plate camera and "/local/Daduvuzovuzo" for a container camera; with
// credentials set, every request must carry them (HTTP Basic) or is answered 401 with a challenge. The configuration
// names where to push: the "url" of its element "result_push" (readings) and of "heartbeat_push" (heartbeats, sent on
// request), each only while its "enabled" is 1 or true. A push is a POST of JSON sent from the camera's own address,
// as the terminal's listener routes it by that address. The next reading's plate or container code, its other
// members and the camera's failure mode are set by control commands; the endpoint's faults act on the next request
// of a method. Owned by the "cameras" peer (`SimCameras`) or a test.
class SimCamera : public QObject, public SimEndpoint
{
    Q_OBJECT

public:
    enum class Mode {
        Normal, // answers, then pushes
        Offline, // refuses connections
        Slow, // answers every request ms late (by default after the terminal's time-out)
        NoPush, // answers a trigger and pushes nothing
        MalformedPush, // pushes something that is not a JSON object
        PushFirst, // pushes the reading before it answers the trigger
        LatePush, // pushes the reading ms after it answered the trigger
    };

    struct Options
    {
        QString name = QStringLiteral("alpr1");
        QHostAddress address; // by default the name's own loopback address
        quint16 port = 0; // 0: picked when it starts
        QString user; // with a user, every request must carry the credentials
        QString password;
        int slowMs = 6000; // a slow camera's delay: beyond the terminal's default time-out of 5 s
        int latePushMs = 16000; // beyond the terminal's default wait of 15 s
    };

    struct Received
    {
        QString method; // "/trigger", ...; the path for a request of no method
        QString triggerId; // the "id" of a trigger
        bool authorized = true;
    };

    struct Push
    {
        QString kind; // "reading" or "heartbeat"
        QUrl url;
        QString triggerId;
        int status = 0; // the listener's answer; 0 when none came
        QString error;
    };

    // "alpr1", "alpr2", "ccr1", "ccr2".
    static const QStringList Names;
    // 127.0.0.2 to 127.0.0.5 for the four names; null for any other.
    static QHostAddress addressOf(const QString& name);
    // "normal", "offline", "slow", "noPush", "malformedPush", "pushFirst", "latePush".
    static QString modeName(Mode mode);
    static std::optional<Mode> modeFromName(const QString& name);
    // The application's directory on the camera, without the final "/".
    QString applicationPath() const;

    explicit SimCamera(const Options& options, QObject* parent = nullptr);
    ~SimCamera() override;

    // Listens on its address; false, with a warning, when it cannot.
    bool start();
    void stop();
    bool isListening() const { return m_listener.isListening(); }

    QString name() const override { return m_name; }
    QStringList methods() const override;
    bool isOnline() const override { return m_online; }
    void setOnline(bool online) override;

    bool isPlate() const { return m_name.startsWith(QLatin1String("alpr")); }
    QHostAddress address() const { return m_address; }
    quint16 port() const { return m_port; }
    // "http://127.0.0.2:<port>", with the credentials when given: what the terminal's "cameras/<name>" is set to.
    QUrl url() const;

    // The plate (plate camera) or container code (container camera) of the next readings.
    QString value() const { return m_value; }
    void setValue(const QString& value);
    // Members of the reading's JSON that replace the camera's own, until set again ({} for none).
    void setReadingOverrides(const QJsonObject& members);
    // The size of the scene image's text in a reading.
    void setImageBytes(int bytes);
    Mode mode() const { return m_mode; }
    // ms: the delay of Slow or LatePush; 0 keeps the one set.
    void setMode(Mode mode, int ms = 0);
    int modeMs() const;
    // The next count triggers are answered 500 and carried out not.
    void failTriggers(int count);
    int failingTriggers() const { return m_failTriggers; }
    void setCredentials(const QString& user, const QString& password);

    QString configuration() const { return m_configuration; }
    QUrl pushUrl() const { return m_pushUrl; }
    QUrl heartbeatUrl() const { return m_heartbeatUrl; }
    // The "url" of "result_push" in every configuration uploaded so far, as uploaded.
    QStringList uploadedPushUrls() const { return m_uploadedPushUrls; }

    // The reading the camera pushes for a trigger id.
    QJsonObject reading(const QString& triggerId) const;
    // Pushes a reading (or, in MalformedPush, something that is not one) or a heartbeat now; resolves with the
    // listener's status, rejects with why none came.
    QDeferred<int, QString> pushReading(const QString& triggerId);
    QDeferred<int, QString> pushHeartbeat();

    QList<Received> received() const { return m_received; }
    int count(const QString& method) const;
    QList<Push> pushes() const { return m_pushes; }
    void clearRecords();

    QJsonObject snapshot() const;

signals:
    void changed();
    // A request was received (before it is answered).
    void requestReceived(const QString& method);
    // A push has ended, answered or not.
    void pushed();

protected:
    QByteArray malformedPayload() const override { return QByteArrayLiteral("<config><unclosed"); }
    void faultsChanged() override { emit changed(); }

private:
    void onRequest(const SimHttpRequest& request, SimHttpResponder responder);
    QString methodOf(const SimHttpRequest& request) const;
    bool authorized(const SimHttpRequest& request) const;
    // The answer, possibly late.
    void answerAfter(int delayMs, SimHttpResponder responder, int status, const QByteArray& body,
        const QByteArray& contentType, std::function<void()> then = {});
    void trigger(const QString& id, int delayMs, SimHttpResponder responder, const std::optional<SimFault>& fault);
    // Takes an uploaded configuration; returns why it is refused, or an empty text.
    QString storeConfiguration(const QByteArray& xml);
    QDeferred<int, QString> push(const QString& kind, const QUrl& url, const QByteArray& body, const QString& id);
    QJsonObject deviceInfo() const;
    void log(const QString& text) const;

    QString m_name;
    QHostAddress m_address;
    quint16 m_port = 0;
    QString m_user;
    QString m_password;
    bool m_online = true;
    Mode m_mode = Mode::Normal;
    int m_slowMs = 0;
    int m_latePushMs = 0;
    int m_failTriggers = 0;
    QString m_value;
    QJsonObject m_overrides;
    int m_imageBytes = 1024;
    int m_readings = 0;
    QString m_configuration;
    QUrl m_pushUrl;
    QUrl m_heartbeatUrl;
    QStringList m_uploadedPushUrls;
    QList<Received> m_received;
    QList<Push> m_pushes;
    SimHttpListener m_listener;
};

#pragma once

#include "common/HttpClient.h"
#include "common/QDeferred.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <optional>

class RUDReading;

// The terminal's client of one recognition camera: an IP camera running a plate-reading (ALPR) or container-code
// reading (CCR) application, reached over HTTP. It polls the camera's device information to know whether it is alive,
// patches the application's XML configuration from the local settings file so that the camera pushes its results to
// the terminal's listener, and triggers it. The camera manager creates it (as its Qt child), routes the camera's
// pushes to it by address and waits here for the pushed reading; `Plate` and `Container` parse the two kinds of push.
// Answers that arrive after the camera is gone are dropped; a trigger or a wait still open then fails.
class RUDCamera : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString firmwareVersion READ firmwareVersion NOTIFY firmwareVersionChanged)
    Q_PROPERTY(QString vorezId READ vorezId NOTIFY vorezIdChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString serialNumber READ serialNumber NOTIFY serialNumberChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
    Q_PROPERTY(QDateTime lastCommunication READ lastCommunication NOTIFY statusChanged)
    Q_PROPERTY(QDateTime lastTrigger READ lastTrigger NOTIFY lastTriggerChanged)
    Q_PROPERTY(QString lastPlate READ lastPlate NOTIFY lastReadingChanged)

public:
    enum Type { ALPR = 0, CCR = 1 };
    Q_ENUM(Type)

    // The outcome of one read: an error text (empty on success) and the reading (null on failure).
    struct Result
    {
        QString error;
        QSharedPointer<RUDReading> reading;
    };

    // The largest push a reading can come in (its images included); a larger one is refused unread.
    static constexpr int MaxPushBytes = 8 * 1024 * 1024;
    // A plate or container code: at most this many printable characters.
    static constexpr int MaxCodeLength = 32;
    static bool isCode(const QString& text);
    // The camera's own id in its configuration: kept, published and looked up at the service bus.
    static constexpr int MaxIdLength = 64;

    RUDCamera(Type type, const QUrl& url, QObject* parent = nullptr);
    ~RUDCamera() override;

    QString type() const { return m_type; }
    Type type2() const { return m_type2; }
    QUrl url() const { return m_url; }
    int responseTimeoutMsec() const { return m_responseTimeoutMsec; }
    int statusIntervalMsec() const { return m_statusIntervalMsec; }
    QDateTime lastCommunication() const { return m_lastCommunication; }
    QString firmwareVersion() const { return m_firmwareVersion; }
    QString vorezId() const { return m_vorezId; }
    QString model() const { return m_model; }
    QString serialNumber() const { return m_serialNumber; }
    QString status() const { return m_status; }
    QString title() const { return m_title; }
    QString triggerId() const { return m_triggerId; }
    QDateTime lastTrigger() const { return m_lastTrigger; }
    QSharedPointer<RUDReading> lastReading() const { return m_lastReading; }
    QString lastPlate() const;

    void setType(const QString& type);
    void setTitle(const QString& title);
    void setUrl(const QUrl& url);
    void setModel(const QString& model);
    void setFirmwareVersion(const QString& version);
    void setVorezId(const QString& id);
    void setSerialNumber(const QString& serialNumber);
    void setStatus(const QString& status);
    void setLastCommunication(const QDateTime& time);
    void setResponseTimeoutMsec(int msec) { m_responseTimeoutMsec = msec; }
    // Starts (or restarts) the device-information poll; 0 stops it.
    void setStatusIntervalMsec(int msec);

    // The directory the settings file is looked for in: the program's own, unless a test gives another.
    QString programDirectory() const;
    void setProgramDirectory(const QString& directory) { m_programDirectory = directory; }

    void retrieveCameraInfo();
    void parseCameraInfo(const QByteArray& data);

    void updateCameraConfiguration(const QString& settingsFile, const QString& ip, int port);
    QDeferred<int, QJsonValue> downloadConfiguration(
        const QUrl& url, const QString& settingsFile, const QString& ip, int port);
    QByteArray parseCameraXMLData(const QByteArray& xml, const QString& settingsFile, const QString& ip, int port);
    void uploadConfiguration(const QUrl& url, const QJsonValue& xml);

    // Triggers the camera under the id, repeating a failed request up to retries times; resolves with empty text
    // once the camera has taken the trigger, rejects with the error text.
    QDeferred<QString> startCameraProcess(QString triggerId, int retries);
    void sendCameraTrigger(const QUrl& url, QDeferred<QString> result);
    // The reading this camera pushes, waited for up to msec: one pushed since the last trigger was sent counts too.
    QDeferred<RUDCamera::Result> waitTCPDataMessage(int msec);

    // A push from this camera's address, as the listener received it.
    void handleTCPMessage(const QString& path, const QByteArray& body);
    void processHeartbeatMessage(const QByteArray& data);
    virtual bool processData(const QByteArray& data, QSharedPointer<RUDReading> reading) = 0;

    void stop();

signals:
    // Never emitted.
    void retrieveTriggerDataSignal(QString type, const RUDReading* cameraData);
    void typeChanged();
    void titleChanged();
    void urlChanged();
    void modelChanged();
    void firmwareVersionChanged();
    void vorezIdChanged();
    void serialNumberChanged();
    void statusChanged();
    void processDataFinished(RUDCamera::Result result);
    void lastTriggerChanged();
    void lastReadingChanged();

protected:
    // "[RUDCamera] [<name>] " for the camera's own lines.
    QString named(const QString& text) const;
    // The camera URL with the application's path (under "/local/Viroduziv/" or "/local/Daduvuzovuzo/").
    QUrl applicationUrl(const QString& file) const;

private:
    // A trigger handed out and not settled yet: failed when the camera goes.
    void track(const QDeferred<QString>& trigger);
    // Whether a push is the reading of a trigger other than the one sent last (logged then).
    bool isOfAnotherTrigger(const QByteArray& body) const;

    QString m_type;
    Type m_type2;
    QUrl m_url;
    HttpClient m_client;
    int m_retries = 0;
    int m_responseTimeoutMsec = 0;
    int m_statusIntervalMsec = 0;
    QDateTime m_lastCommunication;
    QString m_firmwareVersion;
    QString m_vorezId;
    QString m_model;
    QString m_serialNumber;
    QString m_status = QStringLiteral("OFF");
    QString m_title;
    QString m_triggerId;
    QTimer m_statusTimer;
    QDateTime m_lastTrigger;
    QSharedPointer<RUDReading> m_lastReading;
    QString m_programDirectory;
    // From the moment a trigger is sent until a wait takes over, what the camera pushes is kept for that wait: a
    // camera may push its reading before the answer to the trigger is handled.
    bool m_collecting = false;
    std::optional<Result> m_sinceTrigger;
    QList<QDeferred<QString>> m_openTriggers;
};

Q_DECLARE_METATYPE(RUDCamera::Result)

// A plate camera: parses a plate reading.
class Plate : public RUDCamera
{
    Q_OBJECT

public:
    Plate(Type type, const QUrl& url, QObject* parent = nullptr);
    ~Plate() override;

    bool processData(const QByteArray& data, QSharedPointer<RUDReading> reading) override;
};

// A container camera: parses a container-code reading.
class Container : public RUDCamera
{
    Q_OBJECT

public:
    Container(Type type, const QUrl& url, QObject* parent = nullptr);
    ~Container() override;

    bool processData(const QByteArray& data, QSharedPointer<RUDReading> reading) override;
};

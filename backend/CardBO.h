#pragma once

#include "backend/Transaction.h"
#include "backend/UploadQueue.h"
#include "common/HttpClient.h"
#include "common/QDeferred.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrlQuery>
#include <QVariant>
#include <QVariantMap>

#include <functional>

class Config;

namespace Backend {

class Database;
class TerminalView;

// The terminal's client of the card back office, over HTTPS with a client certificate and the API key the back
// office handed out at registration. A single-shot tick drives registration and the heartbeat, whose answer can
// announce a new blacklist, a software version to install, a newer configuration and commands for the terminal.
// Every card transaction handed over goes to its upload queue (UploadQueue), which keeps it in the local store and
// uploads it through this client. Created and started by the terminal; everything runs on the GUI thread.
class CardBO : public QObject
{
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(QDateTime lastComms READ lastComms NOTIFY lastCommsChanged)

public:
    enum State { Init = 0, NotRegistered = 1, Online = 2, Error = 3, Stopped = 4, Disabled = 5 };
    Q_ENUM(State)

    // "Now" for the heartbeat, the lost-communication window and the upload schedule.
    using Clock = std::function<QDateTime()>;

    // What tests shorten; the defaults are the terminal's.
    struct Timing
    {
        int firstTickMs = 500; // the first tick after start
        int longTickMs = 30000; // after an Init, NotRegistered, Stopped or Disabled tick; Online without an interval
        int errorTickMs = 5000; // after an Error tick
        int secondMs = 1000; // one second of "card-bo/hbIntervalSec"
        int pendingMs = 120000; // the upload of due transactions, and again after each transmission
        int requestTimeoutMs = 30000; // every request
        int retransmitSecondMs = 1000; // one second of the re-transmit schedule
    };

    // A member of an answer read "as text": a string as it is, a number or boolean as it would be written; empty for
    // anything else.
    static QString textOf(const QJsonValue& value);
    // "Init", "Not Registered", "Online", "Error", "Stopped", "Disabled"; "Unknown" for any other value.
    static QString stateToStr(State state);
    // A JSON value as it may reach the log: secret configuration values and API keys masked, passwords dropped
    // from URLs.
    static QJsonValue redacted(const QJsonValue& value);
    // A configuration value as it may reach the log, by its key.
    static QString redacted(const QString& key, const QVariant& value);

    CardBO(Config& config, Database& database, TerminalView& terminal, QObject* parent = nullptr);
    CardBO(Config& config, Database& database, TerminalView& terminal, const Timing& timing, Clock now,
        QObject* parent = nullptr);
    ~CardBO() override;

    State state() const { return m_state; }
    QString reason() const { return m_reason; }
    QDateTime lastComms() const { return m_lastComms; }
    // The stored blacklist version, empty when none.
    QString blacklistVer() const;
    // Transactions waiting for their upload, those held in memory while the store refuses them included: the one
    // count the heartbeat and the control channel's status report.
    int pendingCount() const { return m_uploads.pendingCount(); }

    QDeferred<> registerDevice();
    QDeferred<> heartbeat();
    QDeferred<> updateData();
    QDeferred<> updateBlacklist(const QString& version);
    QDeferred<> sendProgress(const QString& operation, int progress);
    QDeferred<> clearProgress();

    // One step of the state machine as the tick timer runs it; it arms the timer for the next one. Tests step it.
    void tick();
    // The interval the tick timer was last armed with.
    int tickInterval() const { return m_tickTimer.interval(); }
    bool isTicking() const { return m_tickTimer.isActive(); }

    // The answers of the back office as the client takes them: a failed request's status and body, and the bodies of
    // the successful registration, heartbeat, reference data and blacklist requests. The requests hand their answers
    // here; public so that answers can be fed to the client without a connection.
    void handleError(int status, const QJsonValue& body);
    void onRegisterAnswer(int status, const QJsonValue& body);
    void onHeartbeatAnswer(int status, const QJsonValue& body);
    void onUpdateDataAnswer(int status, const QJsonValue& body);
    void onBlacklistAnswer(int status, const QJsonValue& body);

public slots:
    void start();
    void stop();
    void sendTransaction(Backend::Transaction::Ptr trans);
    void sendCommandResult(QString id, QString command, bool result, QString error);
    void sendCommandResult(QString id, QString command, bool result);

signals:
    void stateChanged();
    void lastCommsChanged();
    void commandReceived(QString id, QString command);

private:
    void initClient();
    QUrl requestUrl(const QString& path, const QUrlQuery& query = {}) const;
    // Runs onSuccess on a successful answer and resolves, or handles the failure and rejects.
    QDeferred<> operation(QDeferred<int, QJsonValue> reply, std::function<void(int, const QJsonValue&)> onSuccess);
    QJsonObject heartbeatBody() const;
    QJsonArray deviceStatus() const;
    QJsonArray configEntries() const;
    void applyConfiguration(const QJsonArray& entries);
    // One entry of a heartbeat answer's commands: passed on, answered as unknown, or refused.
    void onCommand(const QJsonObject& command);

    bool registrationCheck();
    bool identityCheck();
    bool communicationLost() const;
    int onlineTickMs() const;

    void onParamChanged(const QString& key, const QVariant& value);
    void onConfigChanged(const QVariantMap& changes);

    void setState(State state, const QString& reason);
    void setLastComms(const QDateTime& lastComms);
    // Answers that change the state do not wake a client that was stopped meanwhile.
    void setStateFromAnswer(State state, const QString& reason);

    Config& m_config;
    Database& m_database;
    TerminalView& m_terminal;
    Timing m_timing;
    Clock m_now;
    State m_state = Stopped;
    QString m_reason;
    QDateTime m_lastComms;
    HttpClient m_client;
    QTimer m_tickTimer;
    UploadQueue m_uploads;
};

} // namespace Backend

#pragma once

#include "app/BrokerTrial.h"
#include "app/ChannelDocuments.h"
#include "common/QDeferred.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <optional>

class Config;
class Diagnostics;
class SessionManager;
class Terminal;

namespace manager {
class MqttClient;
} // namespace manager

// The terminal's control channel over the application's broker connection: the connection's settings and last will,
// the retained info, status and configuration documents under the base topic ("mqtt/base"), configuration changes
// and the remote requests (card-path test and its cancel, box reset, camera trigger), each answered on its response
// topic. It also keeps a broker change on trial until the lane's device services are heard on it, returning to the
// settings that last worked otherwise, with the trial kept on disk (BrokerTrial) so that a restart carries it on.
// Owned by the operator interface controller, which wires it to the configuration's changes and shows what the
// channel asks for on the screen; works on the controller's broker connection, terminal, diagnostics and
// maintenance login, which outlive it. GUI thread only.
class ControlChannel : public QObject
{
    Q_OBJECT

public:
    // What the channel works on; all outlive it.
    struct Parts
    {
        Config& config;
        manager::MqttClient& mqtt;
        Terminal& terminal;
        Diagnostics& diagnostics;
        const SessionManager& sessions;
    };

    // brokerFallbackMs: a broker change not connected by then, or on which none of the lane's device services has
    // been heard, returns to the last settings that worked.
    ControlChannel(Parts parts, int brokerFallbackMs);
    ~ControlChannel() override;

    // Carries on a trial the run before left on disk, then configures the client and connects.
    void start();
    // The status document follows every value it shows that a peer or the monitoring acts on, the info document the
    // lane type.
    void followTerminal();
    // The "mqtt/" part of a configuration change, then the configuration document.
    void onConfigChanged(const QVariantMap& changes);

    // A broker change is on trial: not yet known to work, it returns to the last working settings at the time-out.
    // The trial is kept on disk until then, and a start inside it carries it on.
    bool isBrokerOnTrial() const { return m_brokerFallback.isActive(); }

    // (Re)configures the shared client with the "mqtt/" keys and the last will, and connects.
    void initMqtt();
    void subscribeToTopics();
    void onMqttConnected();
    void onMqttDisconnected();
    void onMqttError(const QString& error);
    // Every message of the shared client: those under the base topic are the channel's.
    void onMqttMessage(const QByteArray& data, const QByteArray& topic);
    void publishInfo();
    void publishStatus();
    void publishConfig();
    // The values the documents show, read now.
    ChannelDocuments::Info infoValues() const;
    ChannelDocuments::Status statusValues() const;

    // The remote requests, with the payload and topic as received.
    void handleTestRequest(const QByteArray& data, const QByteArray& topic);
    void handleTestCancel(const QByteArray& data, const QByteArray& topic);
    void handleBoxReset(const QByteArray& data, const QByteArray& topic);
    void handleCameraTrigger(const QByteArray& data, const QByteArray& topic);
    void publishTestProgress(const Test& test);
    void publishTestFinished(const Test& test);

signals:
    // The broker connection came up (the documents are published) or went.
    void brokerConnected();
    void brokerDisconnected();
    // A remote card-path test the diagnostics took, in that mode ("dispense" or "collect"); its answers are the
    // channel's, its screens the receiver's. Direct connections only.
    void testStarted(const QString& mode, QDeferred<Test> test);

private:
    QString base() const;
    // A channel document or answer under the base topic.
    void publish(const QString& path, const QJsonObject& document, bool retain = false);
    // The client's id, will and broker settings from the configuration.
    void configureClient();
    // Disconnects cleanly (the status said first) and connects again.
    void reconnect();
    // Arms the fall-back when the settings are not those that last worked, else ends any trial.
    void armBrokerTrial();
    void applyConfigChange(const QByteArray& data);
    // The "mqtt/" keys that reach the broker: host, port, user name and password.
    QVariantMap brokerSettings() const;
    // The same as a configuration change of "group": {"name": value} members would leave them.
    QVariantMap brokerSettingsWith(const QJsonObject& change) const;
    // Whether changed broker settings are taken up: their trial kept on disk, or undone (the store set back to the
    // settings before) when it cannot be.
    bool takesBrokerChange(bool fromFile);
    // Keeps the trial of those settings on disk ahead of the store's write; true when there is nothing to prove or
    // it is kept.
    bool recordTrial(const QVariantMap& trying);
    void refuseBrokerChange();
    // Stores those broker settings, each only where it differs.
    void restoreBroker(const QVariantMap& settings);
    void onBrokerFallback();
    // A broker change that was on trial when the program last ended, carried on: from the trial's record on disk,
    // before the first connection.
    void resumeBrokerTrial();
    // No broker change on trial any more: the fall-back disarmed and the record gone.
    void endBrokerTrial();
    // Whether a topic is one of the documents the card reader's or the dispenser's service publishes (its status or
    // its info): a broker that brings one is the lane's.
    bool isDeviceServiceDocument(const QByteArray& topic) const;
    void keepBroker();
    // The controller's own round trip before a planned disconnection, outside the base.
    QString leavingTopic() const;
    // Empties the retained documents under a base the terminal no longer uses.
    void clearRetained(const QString& oldBase);

    Config& m_config;
    manager::MqttClient& m_mqtt;
    Terminal& m_terminal;
    Diagnostics& m_diagnostics;
    const SessionManager& m_sessions;
    const int m_brokerFallbackMs;
    bool m_mqttSetupQueued = false;
    quint64 m_mqttSetups = 0;
    // The broker settings that last worked (connected, and the lane's device services heard unless they were the
    // start's), and the base of the last connection.
    QVariantMap m_workingBroker;
    // Connected to changed settings, waiting to hear the device services on them.
    bool m_brokerUnproven = false;
    QString m_connectedBase;
    QString m_leavingTopic;
    QTimer m_brokerFallback;
    // The trial's record on disk, beside the configuration file.
    BrokerTrial m_brokerTrial;
    // What is left of a trial carried on from the run before, until the first set-up arms the fall-back with it; -1:
    // none.
    int m_resumedTrialMs = -1;
    // The trial written before the store saved the change, until the set-up arms it.
    std::optional<BrokerTrial::Record> m_recordedAhead;
    // The broker settings before the change being told of.
    QVariantMap m_brokerBefore;
    // The change being told of was read from the file.
    bool m_fileChanged = false;
    // A refused broker change is being undone.
    bool m_undoing = false;
};

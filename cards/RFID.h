#pragma once

#include "cards/Card.h"
#include "cards/Tag.h"
#include "common/QDeferred.h"
#include "common/ServiceClient.h"

#include <QJsonObject>
#include <QString>

namespace manager {

class MqttClient;

// Client of the local RFID reader service. Mirrors the reader's identity and state, keeps the tag the reader
// currently sees (the active card), announces tags that arrive and leave, and sends the reader its requests (radio
// field on and off, create, read and write a card payload) with the request and response convention of the shared
// MqttClient. The terminal owns it; the card issuer drives it; the heartbeat and the maintenance pages read it.
class RFID : public ServiceClient
{
    Q_OBJECT
    Q_PROPERTY(QString uid READ uid NOTIFY uidChanged)
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(QString software READ software NOTIFY softwareChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(Tag::Ptr activeCard READ activeCard NOTIFY activeCardChanged)
    Q_PROPERTY(bool active READ active NOTIFY stateChanged)

public:
    // The values the service sends in its status document; any other value is kept as it comes.
    enum State : int {
        Init = 0,
        Idle = 1,
        Searching = 2,
        CardFound = 3,
        Updating = 4,
        Error = 5,
    };
    Q_ENUM(State)

    // Outcome of a request: the card or tag concerned (null on failure and when the reply carries none) and the
    // reason of a failure (empty on success).
    struct Result
    {
        Tag::Ptr card;
        QString error;
    };

    static constexpr int DefaultRequestTimeout = 3000;

    RFID(MqttClient& mqtt, const QString& base, QObject* parent = nullptr);

    QString uid() const { return m_uid; }
    QString manufacturer() const { return m_manufacturer; }
    QString model() const { return m_model; }
    QString firmware() const { return m_firmware; }
    QString software() const { return m_software; }
    QString error() const { return m_error; }
    State state() const { return m_state; }
    Tag::Ptr activeCard() const { return m_activeCard; }
    // Idle, Searching or CardFound.
    bool active() const;

    static QString stateToStr(State state);

    // The card of a card document: a PRAXv1Card for the template "PRAXv1" whose payload reads, else null.
    static Card::Ptr cardFactory(const QJsonObject& doc);

    QDeferred<Result> enable(bool autoread);
    QDeferred<Result> disable();
    QDeferred<Result> createCard(const QString& name);
    QDeferred<Result> readCard(const QString& name, int usageLogs);
    QDeferred<Result> writeCard(Card::Ptr card);

    // Resolves only with a card: at once with the active card when the reader has found one, else with the next
    // card the reader announces within msec; rejects with "RF is disabled" when the reader is not searching.
    QDeferred<Result> waitCardFound(int msec);

    bool beepValid();
    bool beepInvalid();

    // Time limit of each request, DefaultRequestTimeout unless set.
    int requestTimeout() const { return m_requestTimeout; }
    void setRequestTimeout(int msec) { m_requestTimeout = msec; }

signals:
    void uidChanged();
    void manufacturerChanged();
    void modelChanged();
    void firmwareChanged();
    void softwareChanged();
    void stateChanged();
    void errorChanged();
    void activeCardChanged();
    void cardFound(Tag::Ptr tag);
    void cardRemoved(Tag::Ptr tag);
    void cardAutoread(Card::Ptr card);
    void cardAutoreadFailed(QString error);
    void updateProgress(int percent, int minutes, int seconds);

private:
    void subscribeToTopics();
    // The service's topics, what each document may carry and what the client does with it.
    Routes routes();
    void onInfoReceived(const QJsonObject& document, const QString& topic);
    void onStatusReceived(const QJsonObject& document, const QString& topic);
    void onAutoreadReceived(const QJsonObject& document);
    QDeferred<Result> executeRpc(const QString& method, const QJsonObject& params, int msec);
    void waitNextCard(QDeferred<Result> result, int msec);

    void setUid(const QString& uid);
    void setManufacturer(const QString& manufacturer);
    void setModel(const QString& model);
    void setFirmware(const QString& firmware);
    void setSoftware(const QString& software);
    void setError(const QString& error);
    void setState(State state);
    void setActiveCard(Tag::Ptr card);

    QString m_uid;
    QString m_manufacturer;
    QString m_model;
    QString m_firmware;
    QString m_software;
    QString m_error;
    State m_state = Init;
    Tag::Ptr m_activeCard;
    int m_requestTimeout = DefaultRequestTimeout;
};

} // namespace manager

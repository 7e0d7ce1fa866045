#pragma once

#include "common/QDeferred.h"
#include "common/ServiceClient.h"

#include <QJsonObject>
#include <QString>

namespace manager {

class MqttClient;

// Client of the local card dispenser service (the motorised card path with cartridge, reader position, mouth and
// storage box). Mirrors the service's identity and sensors, turns its card events into signals, and sends the card
// movement commands with the request and response convention of the shared MqttClient. The terminal owns it and
// reads the model (which decides the lane type), `active` and the cartridge level; the card issuer alone sends
// commands.
class Dispenser : public ServiceClient
{
    Q_OBJECT
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(QString software READ software NOTIFY softwareChanged)
    Q_PROPERTY(QString cartridge READ cartridge NOTIFY cartridgeChanged)
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(bool isJammed READ isJammed NOTIFY isJammedChanged)
    Q_PROPERTY(bool isDoorOpen READ isDoorOpen NOTIFY isDoorOpenChanged)
    Q_PROPERTY(bool cardInMouth READ cardInMouth NOTIFY cardInMouthChanged)
    Q_PROPERTY(bool cardInRfid READ cardInRfid NOTIFY cardInRfidChanged)
    Q_PROPERTY(int cartridgePercent READ cartridgePercent NOTIFY cartridgePercentChanged)

public:
    // Outcome of a command: code 0 and no description on success, the service's code and text on a refusal, -1 and
    // the transport's text ("Not connected", "Subscription failed", "Timeout", "Invalid response") otherwise.
    struct Result
    {
        int code = 0;
        QString description;
    };

    static constexpr int DefaultRequestTimeout = 30000;

    Dispenser(MqttClient& mqtt, const QString& base, QObject* parent = nullptr);

    QString manufacturer() const { return m_manufacturer; }
    QString model() const { return m_model; }
    QString firmware() const { return m_firmware; }
    QString software() const { return m_software; }
    QString cartridge() const { return m_cartridge; }
    bool active() const { return m_active; }
    bool isJammed() const { return m_isJammed; }
    bool isDoorOpen() const { return m_isDoorOpen; }
    bool cardInMouth() const { return m_cardInMouth; }
    bool cardInRfid() const { return m_cardInRfid; }
    int cartridgePercent() const { return m_cartridgePercent; }

    // Card in the mouth to the reader position.
    QDeferred<Result> accept();
    // Card from the cartridge to the reader position.
    QDeferred<Result> issue();
    // Card into the storage box.
    QDeferred<Result> dispose();
    // Card to the mouth.
    QDeferred<Result> eject();
    QDeferred<Result> collect();
    // Let the mouth take in, or stop taking in, a card that a driver inserts.
    QDeferred<Result> enableAccept();
    QDeferred<Result> disableAccept();

    // Resolves when the service reports the card taken from the mouth within sec seconds (0 waits without limit).
    QDeferred<Result> waitCollect(int sec);

    bool setLEDs(unsigned char leds);

    // Time limit of each command, DefaultRequestTimeout unless set.
    int requestTimeout() const { return m_requestTimeout; }
    void setRequestTimeout(int msec) { m_requestTimeout = msec; }

signals:
    void manufacturerChanged();
    void modelChanged();
    void firmwareChanged();
    void softwareChanged();
    void activeChanged();
    void isJammedChanged();
    void isDoorOpenChanged();
    void cardInMouthChanged();
    void cardInRfidChanged();
    void cartridgeChanged();
    void cartridgePercentChanged();
    void sensorsChanged();
    void cardInserted();
    void cardRemoved();
    void cardDisposed();

private:
    void subscribeToTopics();
    // The service's topics, what each document may carry and what the client does with it.
    Routes routes();
    void onInfoReceived(const QJsonObject& document, const QString& topic);
    void onStatusReceived(const QJsonObject& document, const QString& topic);
    QDeferred<Result> executeRpc(const QString& method, const QJsonObject& params, int msec);

    void setManufacturer(const QString& manufacturer);
    void setModel(const QString& model);
    void setFirmware(const QString& firmware);
    void setSoftware(const QString& software);
    void setActive(bool active);
    void setIsJammed(bool isJammed);
    void setIsDoorOpen(bool isDoorOpen);
    void setCardInMouth(bool cardInMouth);
    void setCardInRfid(bool cardInRfid);
    void setCartridge(const QString& cartridge);
    void setCartridgePercent(int cartridgePercent);

    QString m_manufacturer;
    QString m_model;
    QString m_firmware;
    QString m_software;
    bool m_active = false;
    bool m_isJammed = false;
    bool m_isDoorOpen = false;
    bool m_cardInMouth = false;
    bool m_cardInRfid = false;
    QString m_cartridge;
    int m_cartridgePercent = 0;
    int m_requestTimeout = DefaultRequestTimeout;
};

} // namespace manager

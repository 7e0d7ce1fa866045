#pragma once

#include "common/MqttClient.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

// The peer terminal that guards the next zone, as seen from here: a second MQTT connection, to the peer's own broker
// named by the URL (its path is the peer's base topic), that mirrors the peer's retained info and status documents
// into properties. Owned by the zone, which follows its occupancy. GUI thread only.
class RemoteTerminal : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QUrl url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(bool isOccupied READ isOccupied NOTIFY isOccupiedChanged)
    Q_PROPERTY(bool isBarrierOpen READ isBarrierOpen NOTIFY isBarrierOpenChanged)
    Q_PROPERTY(QString serialNum READ serialNum NOTIFY serialNumChanged)
    Q_PROPERTY(QString customsId READ customsId NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationId READ locationId NOTIFY locationIdChanged)
    Q_PROPERTY(QString customsName READ customsName NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationName READ locationName NOTIFY locationIdChanged)
    Q_PROPERTY(int uptime READ uptime NOTIFY uptimeChanged)
    Q_PROPERTY(QString cardLevel READ cardLevel NOTIFY cardLevelChanged)
    Q_PROPERTY(int cardLevelPercent READ cardLevelPercent NOTIFY cardLevelPercentChanged)

public:
    // The same keys and values as the terminal's own state: the peer publishes the key text.
    enum State : int {
        Init = 0,
        Busy = 1,
        Ready = 2,
        Error = 3,
        Stopped = 4,
    };
    Q_ENUM(State)

    explicit RemoteTerminal(QObject* parent = nullptr);
    // Connects to the peer's broker at once.
    RemoteTerminal(const QUrl& url, QObject* parent = nullptr);
    ~RemoteTerminal() override;

    QUrl url() const { return m_url; }
    // A different URL connects anew; an equal one leaves the connection as it is.
    void setUrl(const QUrl& url);
    // The URL's path without its leading "/": the peer's base topic. Empty for an invalid URL.
    QString rootTopic() const;

    QString type() const { return m_type; }
    State state() const { return m_state; }
    QString reason() const { return m_reason; }
    bool isOccupied() const { return m_isOccupied; }
    bool isBarrierOpen() const { return m_isBarrierOpen; }
    QString serialNum() const { return m_serialNum; }
    QString customsId() const { return m_customsId; }
    QString locationId() const { return m_locationId; }
    QString customsName() const { return m_customsName; }
    QString locationName() const { return m_locationName; }
    int uptime() const { return m_uptime; }
    QString cardLevel() const { return m_cardLevel; }
    int cardLevelPercent() const { return m_cardLevelPercent; }

    // The state whose key is text; Init for a text that is no key.
    static State stateFromText(const QString& text);

    // Test seam: the pause between two connection attempts to the peer's broker.
    void setReconnectMs(unsigned ms) { m_mqtt.setRetryMillis(ms); }

public slots:
    // (Re)connects to the peer's broker named by the URL.
    void initMqtt();

signals:
    void urlChanged();
    void typeChanged();
    void stateChanged();
    void isOccupiedChanged();
    void isBarrierOpenChanged();
    void serialNumChanged();
    void customsIdChanged();
    void locationIdChanged();
    void uptimeChanged();
    void cardLevelChanged();
    void cardLevelPercentChanged();
    // After isBarrierOpenChanged, as the peer's barrier turns open or closed.
    void barrierOpened();
    void barrierClosed();

private:
    void onConnected();
    void onDisconnected();
    void onError(const QString& error);
    void onReceived(const QByteArray& data, const QByteArray& from);
    void readInfo(const QJsonObject& document);
    void readStatus(const QJsonObject& document);

    void setState(State state, const QString& reason);
    void setType(const QString& type);
    void setIsOccupied(bool occupied);
    void setIsBarrierOpen(bool open);
    void setSerialNum(const QString& serialNum);
    void setCustomsId(const QString& customsId);
    void setLocationId(const QString& locationId);
    void setCustomsName(const QString& customsName);
    void setLocationName(const QString& locationName);
    void setUptime(int uptime);
    void setCardLevel(const QString& cardLevel);
    void setCardLevelPercent(int percent);

    QUrl m_url;
    manager::MqttClient m_mqtt;
    QString m_type;
    bool m_isOccupied = false;
    bool m_isBarrierOpen = false;
    QString m_serialNum;
    QString m_customsId;
    QString m_locationId;
    QString m_customsName;
    QString m_locationName;
    int m_uptime = 0;
    QString m_cardLevel;
    int m_cardLevelPercent = 0;
    State m_state = Init;
    QString m_reason;
};

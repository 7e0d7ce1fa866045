#pragma once

#include "cards/PRAXv1Card.h"
#include "lane/RUDReading.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>

// One vehicle passage through the lane and the state machine the lane engine drives: who the terminal is for this
// passage, the card, the camera readings and how the passage ended. The terminal owns exactly one session for its
// whole life (Qt parent); the engine resets, fills and moves it, the terminal's readiness and the operator interface
// follow its state. It never changes state by itself. GUI thread only.
class Session : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool result READ result WRITE setResult NOTIFY resultChanged)
    Q_PROPERTY(QString error READ error WRITE setError NOTIFY errorChanged)
    Q_PROPERTY(QDateTime start READ start WRITE setStart NOTIFY startChanged)
    Q_PROPERTY(QDateTime end READ end WRITE setEnd NOTIFY endChanged)
    Q_PROPERTY(QString uuid READ uuid WRITE setUuid NOTIFY uuidChanged)
    Q_PROPERTY(QString type READ type WRITE setType NOTIFY typeChanged)
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY deviceIdChanged)
    Q_PROPERTY(QString customsId READ customsId WRITE setCustomsId NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationId READ locationId WRITE setLocationId NOTIFY locationIdChanged)
    Q_PROPERTY(QString cardId READ cardId WRITE setCardId NOTIFY cardIdChanged)
    Q_PROPERTY(bool cardReturned READ cardReturned WRITE setCardReturned NOTIFY cardReturnedChanged)
    Q_PROPERTY(bool buttonPressed READ buttonPressed WRITE setButtonPressed NOTIFY buttonPressedChanged)

public:
    enum State : int {
        Stopped = 0,
        Idle = 1,
        DataCollect = 2,
        WaitUser = 3,
        Permission = 4,
        CardProcess = 5,
        WaitCollect = 6,
        Exit = 7,
        PostExit = 8,
        Error = 9,
    };
    Q_ENUM(State)

    // Camera readings by camera name ("alpr1", "alpr2", "ccr1", "ccr2").
    using Readings = QMap<QString, QSharedPointer<RUDReading>>;

    explicit Session(QObject* parent = nullptr);

    State state() const { return m_state; }
    void setState(State state);
    // Neither Stopped nor Idle: a truck is being served.
    bool inProgress() const { return m_state > Idle; }
    // The state's name; "Unknown" for a value outside the enumeration.
    static QString stateToStr(State state);

    bool result() const { return m_result; }
    QString error() const { return m_error; }
    QDateTime start() const { return m_start; }
    QDateTime end() const { return m_end; }
    QString uuid() const { return m_uuid; }
    QString type() const { return m_type; }
    QString deviceId() const { return m_deviceId; }
    QString customsId() const { return m_customsId; }
    QString locationId() const { return m_locationId; }
    QString cardId() const { return m_cardId; }
    bool cardReturned() const { return m_cardReturned; }
    bool buttonPressed() const { return m_buttonPressed; }

    void setResult(bool result);
    void setError(const QString& error);
    void setStart(const QDateTime& start);
    void setEnd(const QDateTime& end);
    void setUuid(const QString& uuid);
    void setType(const QString& type);
    void setDeviceId(const QString& deviceId);
    void setCustomsId(const QString& customsId);
    void setLocationId(const QString& locationId);
    void setCardId(const QString& cardId);
    void setCardReturned(bool cardReturned);
    void setButtonPressed(bool buttonPressed);

    Readings readings() const { return m_readings; }
    // Replaces the readings when the keys or the reading objects differ.
    void setReadings(const Readings& readings);
    QSharedPointer<PRAXv1Card> card() const { return m_card; }
    // No comparison and no signal: the card is not observed.
    void setCard(const QSharedPointer<PRAXv1Card>& card) { m_card = card; }

    // The plate reading of the named camera; for an empty name the front camera's, or the back camera's when the
    // front gave none.
    QSharedPointer<RUDReading> alprReading(const QString& name = {}) const;
    // The container reading of the named camera; for an empty name the first camera's when it read a code, else the
    // second camera's.
    QSharedPointer<RUDReading> ccrReading(const QString& name = {}) const;
    // The readings of every container camera, in order of camera name.
    QList<QSharedPointer<RUDReading>> ccrReadings() const;

signals:
    // Named in full: receivers over a queued connection find the registered type by this name.
    void stateChanged(Session::State prev, Session::State curr);
    void resultChanged();
    void errorChanged();
    void startChanged();
    void endChanged();
    void uuidChanged();
    void typeChanged();
    void deviceIdChanged();
    void customsIdChanged();
    void locationIdChanged();
    void readingsChanged();
    void cardIdChanged();
    void cardReturnedChanged();
    void buttonPressedChanged();

private:
    template<class T> void assign(T& member, const T& value, void (Session::*changed)());

    State m_state = Stopped;
    bool m_result = false;
    QString m_error;
    QDateTime m_start;
    QDateTime m_end;
    QString m_uuid;
    QString m_type;
    QString m_deviceId;
    QString m_customsId;
    QString m_locationId;
    Readings m_readings;
    QString m_cardId;
    QSharedPointer<PRAXv1Card> m_card;
    bool m_cardReturned = false;
    bool m_buttonPressed = false;
};

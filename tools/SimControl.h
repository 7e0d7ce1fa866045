#pragma once

#include "SimConnection.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

class CardDevicesSim;

// The control channel of the simulated card devices, for a person at a desk (with mosquitto_pub and mosquitto_sub)
// and for tests: JSON commands on base + "/cmd" act as the driver, the technician or a fault would; each command's
// outcome goes out on base + "/result" ({"cmd", "ok", "error"}), and a snapshot of the whole lane is kept retained
// on base + "/state". Its own broker connection; does not own the simulation.
//
// Commands, each an object with "cmd" and its members:
//   insert {uid?, card?}        the driver inserts the card with that UID from the hand, a new card, or else the
//                               card last put into the hand
//   take                        the driver takes the card in the mouth
//   driver {policy, ms?}        after an eject the driver takes the card: "never", "instantly", "after" ms
//   active|jam|door|boxFull {value}
//   online {service, value}     service "rfid" or "dispenser"
//   cartridge {count}           refills or empties the cartridge to count blank cards
//   cartridgeText {text}        a fixed cartridge text ("" for the level's)
//   readerState {state, error?} "Idle", "Updating" or "Error"
//   foundBeforeReply {value}
//   addCard {card, place}       a card from outside put straight into a place
//   cardFaults {uid, faults}    replaces a card's faults: "unreadable", "writeFails", "writeCorrupts", "undetectable"
//   failNext {service, method, code?, text}
//   noReplyNext|emptyReplyNext {service, method}
//   delayReplyNext {service, method, ms}
//   malformedReplyNext {service, method, payload?}
//   jamNext {method}
//   statusOrder {method, order, ms?}  order "before", "after" or "none"
//   disposedOrder {order}       "before" or "after"
//   removedEventFirst {value}
//   timing {moveMs?, findDelayMs?, sensorMs?}
//   publish {topic, payload, retain?}  raw text on any topic
class SimControl : public QObject
{
    Q_OBJECT

public:
    explicit SimControl(CardDevicesSim& sim, const QString& base = QStringLiteral("sim/cards"),
        const QString& clientId = QStringLiteral("sim-control"), QObject* parent = nullptr);

    QString base() const { return m_base; }

    void start(const QString& host, quint16 port);
    void stop();
    bool isReady() const { return m_connection.isReady(); }

    // Carries out one command; returns why it was refused, or an empty text.
    QString execute(const QJsonObject& command);

signals:
    void ready();
    void executed(const QJsonObject& command, const QString& error);

private:
    void onReceived(const QByteArray& payload, const QString& topic);
    void publishState();

    CardDevicesSim& m_sim;
    QString m_base;
    SimConnection m_connection;
    QTimer m_stateTimer;
};

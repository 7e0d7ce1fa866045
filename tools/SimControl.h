#pragma once

#include "tools/SimConnection.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

class CardDevicesSim;
class SimService;
class SystemServicesSim;

// The control channel of the simulated services, for a person at a desk (with mosquitto_pub and mosquitto_sub) and
// for tests: JSON commands on base + "/cmd" act as the driver, the technician or a fault would; each command's
// outcome goes out on base + "/result" ({"cmd", "ok", "error"}), and a snapshot of the whole lane and of the system
// services is kept retained on base + "/state". Its own broker connection; owns neither simulation, and either may
// be absent: its commands are then refused.
//
// Commands, each an object with "cmd" and its members:
//   insert {uid?, card?}        the driver inserts the card with that UID from the hand, a new card, or else the
//                               card last put into the hand
//   take                        the driver takes the card in the mouth
//   driver {policy, ms?}        after an eject the driver takes the card: "never", "instantly", "after" ms
//   active|jam|door|boxFull {value}
//   online {service, value}     service "rfid", "dispenser", "network", "inspector", "update" or "gps"
//   cartridge {count}           refills or empties the cartridge to count blank cards
//   cartridgeText {text}        a fixed cartridge text ("" for the level's)
//   readerState {state, error?} "Idle", "Updating" or "Error"
//   foundBeforeReply {value}
//   addCard {card, place}       a card from outside put straight into a place
//   cardFaults {uid, faults}    replaces a card's faults: "unreadable", "writeFails", "writeCorrupts", "undetectable"
//   failNext {service, method, code?, text}  for the methods of any service; a plain message (such as the network's
//                               "/ethernet/state/get") is then dropped, and the other faults below apply to the
//                               documents that answer it
//   noReplyNext|emptyReplyNext {service, method}
//   delayReplyNext {service, method, ms}
//   malformedReplyNext {service, method, payload?}
//   jamNext {method}
//   statusOrder {method, order, ms?}  order "before", "after" or "none"
//   disposedOrder {order}       "before" or "after"
//   removedEventFirst {value}
//   timing {moveMs?, findDelayMs?, sensorMs?}
//   publish {topic, payload, retain?}  raw text on any topic, such as a malformed document
//   downloadFailsNext {percent?, text?}           the update service's next download fails (at 50 % by default)
//   installFailsNext {code, percent?, text?}      its next installation fails with code 102, 103 or 104
//   updateManager {value}       the update manager runs or not
class SimControl : public QObject
{
    Q_OBJECT

public:
    explicit SimControl(CardDevicesSim& sim, const QString& base = QStringLiteral("sim/lane"),
        const QString& clientId = QStringLiteral("sim-control"), QObject* parent = nullptr);
    // Either simulation may be null.
    SimControl(CardDevicesSim* cards, SystemServicesSim* system, const QString& base = QStringLiteral("sim/lane"),
        const QString& clientId = QStringLiteral("sim-control"), QObject* parent = nullptr);

    QString base() const { return m_base; }

    void start(const QString& host, quint16 port);
    void stop();
    bool isReady() const { return m_connection.isReady(); }

    // Carries out one command; returns why it was refused, or an empty text.
    QString execute(const QJsonObject& command);
    // The card devices' snapshot with each system service's state beside it.
    QJsonObject snapshot() const;

signals:
    void ready();
    void executed(const QJsonObject& command, const QString& error);

private:
    void onReceived(const QByteArray& payload, const QString& topic);
    void publishState();
    SimService* service(const QString& name) const;
    QList<SimService*> services() const;

    CardDevicesSim* m_cards = nullptr;
    SystemServicesSim* m_system = nullptr;
    QString m_base;
    SimConnection m_connection;
    QTimer m_stateTimer;
};

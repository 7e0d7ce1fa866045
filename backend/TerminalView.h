#pragma once

#include <QList>
#include <QObject>
#include <QString>

namespace Backend {

class ESB;

// What the card back office and the weighing-server client read of the terminal, and the one signal they follow:
// its identity and type, its card level and uptime, the states of its devices and cameras for the heartbeat, its
// network settings, the installed software and the update it is told to start, and its service-bus client. The
// terminal implements it; the clients keep a reference and read it afresh whenever they need a value, so a test
// hands them a small view of its own. Values are plain, so that the back office needs none of the device classes.
class TerminalView : public QObject
{
    Q_OBJECT

public:
    // The states the heartbeat reports, one row per device.
    struct Devices
    {
        bool rfidActive = false; // the reader service reports a working state
        QString rfidError; // the reader's last error text
        bool dispenserActive = false;
        bool barrierActive = false;
        QString barrierReason;
        bool ntpSynced = false; // the system clock is synchronised by NTP
    };

    // One camera of the camera manager, in its list order.
    struct Camera
    {
        QString name; // "alpr1", "alpr2", "ccr1", "ccr2"
        QString status; // "ON" while it answers
        QString vorezId; // its equipment id, empty until known
    };

    // The applied IPv4 settings of the wired interface.
    struct Network
    {
        QString ipv4;
        QString gateway;
        QString dns0;
        QString dns1;
    };

    using QObject::QObject;

    // The serial number (device id), customs id and location id, as loaded; empty while unknown.
    virtual QString serialNum() const = 0;
    virtual QString customsId() const = 0;
    virtual QString locationId() const = 0;
    // "CARD_VENDING_MACHINE", "CARD_COLLECTION_MACHINE" or empty.
    virtual QString type() const = 0;
    // The level word of the card supply ("EMPTY" ... "FULL").
    virtual QString cardLevel() const = 0;
    // Whole seconds of the system's monotonic clock.
    virtual int uptime() const = 0;

    virtual Devices deviceStates() const = 0;
    virtual QList<Camera> cameraStates() const = 0;
    virtual Network networkSettings() const = 0;

    // The installed software version, and a software update started from the given address and checksum.
    virtual QString softwareVersion() const = 0;
    virtual void startSoftwareUpdate(const QString& version, const QString& url, const QString& md5) = 0;

    // The terminal's service-bus client (not owned by the reader).
    virtual ESB* esb() const = 0;

signals:
    // A software update's progress: "Downloading" with its percentage, "Installing" with 0, a failure text with 100,
    // "Updated" with 100.
    void updateProgress(QString oper, int progress);
};

} // namespace Backend

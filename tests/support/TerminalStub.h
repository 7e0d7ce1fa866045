/*
 * Implements TerminalView with public fields that the overrides return as they stand, starting
 * from fixed sample values, while startSoftwareUpdate() only appends its arguments to updates in
 * call order.
 */
#pragma once

#include "backend/TerminalView.h"

#include <QList>
#include <QString>

// A small terminal for the back-office clients: every value it shows is a member the test sets, and the software
// updates it is told to start are kept.
class TerminalStub : public Backend::TerminalView
{
public:
    struct Update
    {
        QString version;
        QString url;
        QString md5;
    };

    // Sample values a test can overwrite before the client under test reads them.
    QString serial = QStringLiteral("SN-0042");
    QString customs = QStringLiteral("12");
    QString location = QStringLiteral("7");
    QString terminalType = QStringLiteral("CARD_VENDING_MACHINE");
    QString level = QStringLiteral("OK");
    int uptimeSec = 86400;
    Devices devices;
    QList<Camera> cameras;
    Network network;
    QString installed = QStringLiteral("1.4.0");
    // Null unless a test sets it; esb() hands it out as it is.
    Backend::ESB* bus = nullptr;
    QList<Update> updates;

    QString serialNum() const override { return serial; }
    QString customsId() const override { return customs; }
    QString locationId() const override { return location; }
    QString type() const override { return terminalType; }
    QString cardLevel() const override { return level; }
    int uptime() const override { return uptimeSec; }
    Devices deviceStates() const override { return devices; }
    QList<Camera> cameraStates() const override { return cameras; }
    Network networkSettings() const override { return network; }
    QString softwareVersion() const override { return installed; }
    // Nothing is started; two calls leave two entries in updates, the first call first.
    void startSoftwareUpdate(const QString& version, const QString& url, const QString& md5) override
    {
        updates.append({ version, url, md5 });
    }
    Backend::ESB* esb() const override { return bus; }
};

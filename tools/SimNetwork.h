#pragma once

#include "tools/SimPeerType.h"
#include "tools/SimService.h"

// The simulated network service: the terminal's view of the network (state, connectivity, host name and primary
// connection) retained on B + "/status", and its wired interface under E = B + "/ethernet": the interface's state
// and its stored configuration, retained on E + "/state" and E + "/config" and published again on E + "/state/get"
// and E + "/config/get". A configuration on E + "/config/set" is applied ("auto" takes the addresses of the
// simulated DHCP lease, "manual" the configured ones) or refused, and in both cases the configuration and the
// interface state go out again, then the network status when the addresses in use changed: the terminal learns the
// outcome only from these documents. A peer of its own ("network"), owned by `LaneSim` or a test.
class SimNetwork : public SimService
{
    Q_OBJECT

public:
    // The IPv4 settings of the interface under the keys the documents use.
    struct Addresses
    {
        QString address;
        QString netmask;
        QString gateway;
        QString dns0;
        QString dns1;

        QJsonObject toJson() const;
        bool operator==(const Addresses& other) const;
        bool operator!=(const Addresses& other) const { return !(*this == other); }
    };

    static const QString Interface; // "eth0", the wired interface
    static const QString Auto; // "auto"
    static const QString Manual; // "manual"

    struct Options
    {
        QString base = QStringLiteral("orvo/network");
        QString clientId = QStringLiteral("sim-network");
        // The address DHCP gives the interface; at a desk the loopback address, which the cameras can push to.
        QString address = QStringLiteral("192.0.2.50");
    };

    explicit SimNetwork(const Options& options, Sequence sequence = {}, QObject* parent = nullptr);

    // Its name, option, factory and failure modes for lane-sim.
    static SimPeerType type();

    QStringList methods() const override;
    // {"online", "method", "configured", "inUse"}.
    QJsonObject snapshot() const override;

    QString hostname() const { return m_hostname; }
    QString mac() const { return m_mac; }
    // "auto" or "manual".
    QString method() const { return m_method; }
    // The stored configuration's addresses: empty for "auto".
    Addresses configured() const { return m_configured; }
    // The addresses the interface uses: the lease's for "auto", the configured ones for "manual".
    Addresses inUse() const;
    Addresses lease() const { return m_lease; }

protected:
    void handleMessage(const Request& message) override;
    QJsonObject info() const override;
    QJsonObject onlineStatus() const override;
    void onConnected() override;
    void onOnline() override;

private:
    QJsonObject stateDocument() const;
    QJsonObject configDocument() const;
    // Takes a configuration as E + "/config/set" carries it; returns why it is refused (nothing changed then), or
    // an empty text.
    QString apply(const QByteArray& payload);
    void publishEthernet();

    QString m_hostname = QStringLiteral("lane-sim");
    QString m_mac = QStringLiteral("02:00:00:5e:10:01");
    QString m_method = Auto;
    Addresses m_configured;
    Addresses m_lease;
};

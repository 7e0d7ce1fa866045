#pragma once

#include "support/HttpRoundTrip.h"
#include "support/SimRig.h"
#include "support/TestCertificates.h"
#include "support/WaitUntil.h"
#include "tools/SimCardBo.h"
#include "tools/SimEsb.h"
#include "tools/SimWeighing.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <map>
#include <memory>
#include <utility>

// The simulated back office as the terminal's back-office clients meet it: any of the card back office ("card-bo",
// HTTPS, client certificate and API key required), the service bus ("esb", HTTPS) and the weighing server
// ("weighing", HTTP), built from the registry as lane-sim builds them, with the test PKI's server certificate. They
// need no broker: the rig is started with startSim() alone, and its fence is a round trip through every listening
// peer. The certificates are the test's (made once per test program).
class BackOfficeRig : public SimRig
{
public:
    // The API key the simulated card back office hands out.
    static const QString ApiKey;

    BackOfficeRig(const MqttBroker& broker, const TestCertificates& certificates,
        const QStringList& peers = { QStringLiteral("card-bo"), QStringLiteral("esb"), QStringLiteral("weighing") });

    SimCardBo& cardBo() const { return peer<SimCardBo>(); }
    SimEsb& esb() const { return peer<SimEsb>(); }
    SimWeighing& weighing() const { return peer<SimWeighing>(); }

    // The peer's address ("https://127.0.0.1:<port>") with the path and query.
    static QUrl url(const SimRestPeer& peer, const QString& pathAndQuery = {});

    // The terminal's keys for the running peers: the card back office with the test PKI's client certificate, the
    // service bus, the weighing server (scale "S1"); generous answer times.
    QVariantMap laneSettings() const;
    // The transactions the card back office received, as uploaded, in order of arrival.
    QList<QJsonObject> transactions() const;

    // What the transaction of a passage is to say: its type, the passage's uuid (as transaction and record id),
    // the card, the terminal and the error (none for a passage that went through).
    struct Expected
    {
        QString type;
        QString uuid;
        QString card;
        QString device;
        QString error;
    };
    // How a received transaction differs from the expected one, a line a field; empty when it does not.
    static QStringList differences(const QJsonObject& transaction, const Expected& expected);

    // A request through every listening peer, answered: whatever each received before has been taken in.
    bool fence(int timeoutMs = WaitUntilDefaultMs) override;

private:
    const TestCertificates& m_certificates;
    // The fences' connections, one a peer (and whether it served TLS), kept while the peer keeps them.
    std::map<std::pair<const SimPeer*, bool>, std::unique_ptr<HttpRoundTrip>> m_fences;
};

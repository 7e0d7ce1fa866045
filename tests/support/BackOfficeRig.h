#pragma once

#include "support/SimRig.h"
#include "support/TestCertificates.h"
#include "tools/SimCardBo.h"
#include "tools/SimEsb.h"
#include "tools/SimWeighing.h"

#include <QStringList>
#include <QUrl>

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

    // A request through every listening peer, answered: whatever each received before has been taken in.
    bool fence(int timeoutMs = 5000) override;

private:
    const TestCertificates& m_certificates;
};

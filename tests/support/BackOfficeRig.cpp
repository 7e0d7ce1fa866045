/*
 * Lets the tests stand a simulated card back office, ESB and weighing service up against the lane.
 * The constructor publishes the certificate paths and API key the simulated servers use.
 * laneSettings turns whichever peers are present into the lane's settings. transactions and
 * differences let a test read back what the card back office received and compare it field by
 * field. fence extends the base fence with one HTTP round trip to each online REST peer, reusing a
 * cached round trip per peer and TLS mode across calls.
 */
#include "support/BackOfficeRig.h"

#include "support/WaitUntil.h"

#include <QFile>
#include <QSslKey>
#include <QSslSocket>

// Handed to the simulated card back office as card-bo-api-key.
const QString BackOfficeRig::ApiKey = QStringLiteral("k-7f3a9c1e-test");

// The card back office and the ESB serve with the same server certificate and key.
BackOfficeRig::BackOfficeRig(const MqttBroker& broker, const TestCertificates& certificates, const QStringList& peers)
    : SimRig(broker, peers)
    , m_certificates(certificates)
{
    set(QStringLiteral("card-bo-cert"), certificates.path(QStringLiteral("server.crt")));
    set(QStringLiteral("card-bo-key"), certificates.path(QStringLiteral("server.key")));
    set(QStringLiteral("card-bo-ca"), certificates.path(QStringLiteral("ca.crt")));
    set(QStringLiteral("card-bo-api-key"), ApiKey);
    set(QStringLiteral("esb-cert"), certificates.path(QStringLiteral("server.crt")));
    set(QStringLiteral("esb-key"), certificates.path(QStringLiteral("server.key")));
}

// Keys appear only for the peers the rig was built with, so a missing peer leaves its settings out
// entirely.
QVariantMap BackOfficeRig::laneSettings() const
{
    QVariantMap settings;
    if (const SimCardBo* cardBo = sim().peer<SimCardBo>()) {
        settings.insert(QStringLiteral("card-bo/url"), url(*cardBo).toString());
        // The lane authenticates to the card back office with the client certificate, checked
        // against the same CA as the server.
        settings.insert(QStringLiteral("card-bo/pubCert"), m_certificates.path(QStringLiteral("client.crt")));
        settings.insert(QStringLiteral("card-bo/privKey"), m_certificates.path(QStringLiteral("client.key")));
        settings.insert(QStringLiteral("card-bo/rootCA"), m_certificates.path(QStringLiteral("ca.crt")));
    }
    if (const SimEsb* esb = sim().peer<SimEsb>()) {
        settings.insert(QStringLiteral("esb/url"), url(*esb).toString());
        settings.insert(QStringLiteral("esb/responseTimeoutMsec"), 5000);
    }
    if (const SimWeighing* weighing = sim().peer<SimWeighing>()) {
        settings.insert(QStringLiteral("local/url"), url(*weighing).toString());
        settings.insert(QStringLiteral("local/scaleId"), QStringLiteral("S1"));
        settings.insert(QStringLiteral("local/responseTimeoutMsec"), 5000);
    }
    return settings;
}

QList<QJsonObject> BackOfficeRig::transactions() const
{
    QList<QJsonObject> bodies;
    // Only Transaction exchanges count; each body that is not a JSON object becomes an empty
    // object.
    for (const SimRestPeer::Exchange& exchange : cardBo().exchanges(SimCardBo::Transaction))
        bodies.append(exchange.json.toObject());
    return bodies;
}

// An empty list means every field matched; both transactionUid and vorezDbRecordId must equal the
// same uuid.
QStringList BackOfficeRig::differences(const QJsonObject& transaction, const Expected& expected)
{
    QStringList lines;
    const auto compare = [&](const char* key, const QString& wanted) {
        // A passage that went through has no error: the field is null or empty.
        const QString actual = transaction.value(QLatin1String(key)).toString();
        if (actual != wanted)
            lines.append(QStringLiteral("%1: \"%2\", expected \"%3\"").arg(QLatin1String(key), actual, wanted));
    };
    compare("type", expected.type);
    compare("transactionUid", expected.uuid);
    compare("vorezDbRecordId", expected.uuid);
    compare("cardUid", expected.card);
    compare("deviceSerial", expected.device);
    compare("errorDetails", expected.error);
    return lines;
}

QUrl BackOfficeRig::url(const SimRestPeer& peer, const QString& pathAndQuery)
{
    // Plain string concatenation, so pathAndQuery must begin with its own slash or query mark.
    return QUrl(peer.url().toString() + pathAndQuery);
}

bool BackOfficeRig::fence(int timeoutMs)
{
    // Peers are only probed after the base fence passes, and the first failing peer stops the
    // rest.
    if (!SimRig::fence(timeoutMs))
        return false;
    for (SimPeer* peer : sim().peers()) {
        auto* rest = qobject_cast<SimRestPeer*>(peer);
        if (!rest || !rest->isOnline())
            continue;
        // Keying on the TLS mode as well gives a peer that switches between plain and TLS a
        // separate round trip.
        std::unique_ptr<HttpRoundTrip>& trip = m_fences[{ peer, rest->isTls() }];
        if (!trip) {
            std::optional<QSslConfiguration> tls;
            if (rest->isTls()) {
                const auto read = [](const QString& path) {
                    QFile file(path);
                    // An unreadable file yields empty data, leaving that certificate or key empty.
                    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                };
                tls = QSslConfiguration::defaultConfiguration();
                tls->setCaCertificates(QSslCertificate::fromData(read(m_certificates.path(QStringLiteral("ca.crt")))));
                tls->setLocalCertificate(QSslCertificate(read(m_certificates.path(QStringLiteral("client.crt")))));
                tls->setPrivateKey(QSslKey(read(m_certificates.path(QStringLiteral("client.key"))), QSsl::Rsa));
                // A fence, not a check of the peer: whatever certificate it shows today.
                tls->setPeerVerifyMode(QSslSocket::VerifyNone);
            }
            trip = std::make_unique<HttpRoundTrip>(tls);
        }
        // Always dials the loopback address on the peer's port, not the host in its URL.
        if (!trip->run(QHostAddress::LocalHost, rest->port(), timeoutMs))
            return false;
    }
    return true;
}

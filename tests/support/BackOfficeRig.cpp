#include "support/BackOfficeRig.h"

#include "support/WaitUntil.h"

#include <QFile>
#include <QSslKey>
#include <QSslSocket>

const QString BackOfficeRig::ApiKey = QStringLiteral("k-7f3a9c1e-test");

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

QUrl BackOfficeRig::url(const SimRestPeer& peer, const QString& pathAndQuery)
{
    return QUrl(peer.url().toString() + pathAndQuery);
}

bool BackOfficeRig::fence(int timeoutMs)
{
    if (!SimRig::fence(timeoutMs))
        return false;
    for (SimPeer* peer : sim().peers()) {
        auto* rest = qobject_cast<SimRestPeer*>(peer);
        if (!rest || !rest->isOnline())
            continue;
        QSslSocket socket;
        const auto read = [](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        if (rest->isTls()) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.setCaCertificates(QSslCertificate::fromData(read(m_certificates.path(QStringLiteral("ca.crt")))));
            tls.setLocalCertificate(QSslCertificate(read(m_certificates.path(QStringLiteral("client.crt")))));
            tls.setPrivateKey(QSslKey(read(m_certificates.path(QStringLiteral("client.key"))), QSsl::Rsa));
            // A fence, not a check of the peer: whatever certificate it shows today.
            tls.setPeerVerifyMode(QSslSocket::VerifyNone);
            socket.setSslConfiguration(tls);
            socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), rest->port());
        } else {
            socket.connectToHost(QStringLiteral("127.0.0.1"), rest->port());
        }
        socket.write("GET /fence HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
        QByteArray answer;
        const bool answered = waitUntil(
            [&] {
                answer += socket.readAll();
                return answer.contains("\r\n\r\n");
            },
            timeoutMs);
        if (!answered)
            return false;
    }
    return true;
}

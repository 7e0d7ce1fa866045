#include "support/TestCertificates.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSslKey>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

bool TestCertificates::create()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory: ") + m_dir.errorString();
        return false;
    }
    // The script lies beside this source file.
    const QString script = QFileInfo(QStringLiteral(__FILE__)).absolutePath() + QStringLiteral("/make-test-certs.sh");
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("sh"), { script, m_dir.path() });
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        m_error
            = script + QStringLiteral(" failed: ") + QString::fromLocal8Bit(openssl.readAll()) + openssl.errorString();
        return false;
    }
    return true;
}

QString TestCertificates::path(const QString& name) const
{
    return m_dir.filePath(name);
}

QSslConfiguration TestCertificates::serverConfiguration(bool requireClientCertificate, bool foreignServer) const
{
    const QString name = foreignServer ? QStringLiteral("foreign-server") : QStringLiteral("server");
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(readAll(path(name + QStringLiteral(".crt")))));
    configuration.setPrivateKey(QSslKey(readAll(path(name + QStringLiteral(".key"))), QSsl::Rsa));
    configuration.setCaCertificates(QSslCertificate::fromData(readAll(path(QStringLiteral("ca.crt")))));
    configuration.setPeerVerifyMode(requireClientCertificate ? QSslSocket::VerifyPeer : QSslSocket::VerifyNone);
    return configuration;
}

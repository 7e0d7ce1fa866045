/*
 * Creates the PKI files in the temporary directory through SimPki and builds TLS configurations
 * from them; path() names existing files only after create() succeeded.
 */
#include "support/TestCertificates.h"

#include "tools/SimPki.h"

bool TestCertificates::create()
{
    // Without a usable directory, SimPki is never run.
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory: ") + m_dir.errorString();
        return false;
    }
    // SimPki reports failure as text, which is empty on success.
    m_error = SimPki::create(m_dir.path());
    return m_error.isEmpty();
}

QString TestCertificates::path(const QString& name) const
{
    return m_dir.filePath(name);
}

QSslConfiguration TestCertificates::serverConfiguration(bool requireClientCertificate, bool foreignServer) const
{
    // A foreign server uses the "foreign-server" key pair, yet still trusts only the test CA.
    const QString name = foreignServer ? QStringLiteral("foreign-server") : QStringLiteral("server");
    return SimPki::serverConfiguration(path(name + QStringLiteral(".crt")), path(name + QStringLiteral(".key")),
        path(QStringLiteral("ca.crt")), requireClientCertificate);
}

void TestCertificates::trustInProcess() const
{
    // The test CA is added to the process default, so CAs trusted before stay trusted.
    QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
    trusted.addCaCertificates(path(QStringLiteral("ca.crt")));
    QSslConfiguration::setDefaultConfiguration(trusted);
}

#pragma once

#include <QSslConfiguration>
#include <QString>
#include <QTemporaryDir>

// A throw-away PKI for the TLS tests, the simulated HTTPS peers' own (tools/SimPki.h), in a temporary directory
// that goes away with the object: a test CA with a server certificate for 127.0.0.1 and a client certificate, and a
// foreign CA with a server and a client certificate of its own.
class TestCertificates
{
public:
    // Runs openssl; false, with the reason in error(), when it could not.
    bool create();
    QString error() const { return m_error; }

    // The file of the given name: "ca.crt", "server.key", "client.crt", "foreign-client.key", ...
    QString path(const QString& name) const;

    // Makes the test CA trusted by every TLS client of the process that takes the default configuration (the
    // service-bus and weighing clients do), as the machine's store trusts the real one.
    void trustInProcess() const;

    // A server side configuration with the test CA's server certificate (or the foreign one),
    // trusting only the test CA, and requiring a client certificate when asked to.
    QSslConfiguration serverConfiguration(bool requireClientCertificate, bool foreignServer = false) const;

private:
    QTemporaryDir m_dir;
    QString m_error;
};

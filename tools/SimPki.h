#pragma once

#include <QSslConfiguration>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A throw-away public-key infrastructure made with openssl in a directory: a test CA with a server certificate for
// 127.0.0.1 and localhost and a client certificate, and a foreign CA with a server and a client certificate of its
// own that nobody trusts. The simulated HTTPS peers use it when they are given no files of their own, the TLS tests
// always. Keys are unencrypted RSA PEM, as the terminal's device key is. Nothing of it is ever committed.
//
//   ca.crt/.key                    the test CA
//   server.crt/.key                signed by the test CA, for 127.0.0.1 and localhost
//   client.crt/.key                signed by the test CA, for client authentication
//   foreign-ca.crt/.key            a second CA (these three only in the full set)
//   foreign-server.crt/.key        signed by the foreign CA, for 127.0.0.1 and localhost
//   foreign-client.crt/.key        signed by the foreign CA, for client authentication
namespace SimPki {

// The full set, for the TLS tests, or the desk's: the test CA with its server and client certificates only.
enum Set { Full, Desk };

// Makes every file of the set in the directory, which must exist; the error, or an empty text when it worked.
QString create(const QString& directory, Set set = Full);

// The desk set in a temporary directory, shared by every caller while one holds it; null, with the error, when
// openssl failed.
std::shared_ptr<const QTemporaryDir> throwAway(QString* error);

// A server side configuration with the certificate and key, trusting the authorities of caFile, and requiring a
// client certificate that chains to them when asked to.
QSslConfiguration serverConfiguration(
    const QString& certificateFile, const QString& keyFile, const QString& caFile, bool requireClientCertificate);

} // namespace SimPki

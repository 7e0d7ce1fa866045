/*
 * Makes the throw-away certificates by running an embedded shell script under sh that calls
 * openssl in the given directory, and builds a TLS server configuration from the resulting files.
 * throwAway gives every caller the same temporary directory for as long as any of them holds it,
 * and creates a new one with the desk set when none is held.
 */
#include "tools/SimPki.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>

namespace {

// Run by sh with the directory and "full" or "desk" as its arguments.
const char* const Script = R"SH(set -eu
cd "$1"

cat > server.ext <<'EXT'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
EXT
cat > client.ext <<'EXT'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
EXT

key() {
    openssl genrsa -traditional -out "$1.key" 2048 2>/dev/null
}

authority() { # name, common name
    key "$1"
    openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 2 -subj "/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

leaf() { # name, issuing CA, common name, extensions file
    key "$1"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$3"
    openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" \
        -days 2 -extfile "$4" -out "$1.crt" 2>/dev/null
    rm "$1.csr"
}

authority ca "Lane Test CA"
leaf server ca "127.0.0.1" server.ext
leaf client ca "lane-terminal-test" client.ext
if [ "$2" = full ]; then
    authority foreign-ca "Foreign Test CA"
    leaf foreign-server foreign-ca "127.0.0.1" server.ext
    leaf foreign-client foreign-ca "foreign-terminal" client.ext
fi
rm server.ext client.ext
)SH";

// The file's contents, or an empty array when it cannot be opened, so a missing file is not
// reported here.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

namespace SimPki {

QString create(const QString& directory, Set set)
{
    QProcess openssl;
    // Merged channels put openssl's error output into the text that is returned on failure.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    // The script gets "sim-pki" as $0, the directory as $1 and the set as $2; its set -eu ends it
    // with a non-zero code at the first command that fails.
    openssl.start(QStringLiteral("sh"),
        { QStringLiteral("-c"), QString::fromLatin1(Script), QStringLiteral("sim-pki"), directory,
            set == Full ? QStringLiteral("full") : QStringLiteral("desk") });
    // A run that takes more than a minute, crashes or exits non-zero is reported with everything
    // it printed, followed by the process's error text.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return QStringLiteral("openssl failed in %1: %2%3")
            .arg(directory, QString::fromLocal8Bit(openssl.readAll()), openssl.errorString());
    return {};
}

std::shared_ptr<const QTemporaryDir> throwAway(QString* error)
{
    // Kept while a peer holds it; every HTTPS peer of the process meanwhile shares it, so that a desk simulator
    // makes its keys once, not once per peer.
    static std::weak_ptr<const QTemporaryDir> current;
    // The weak pointer does not keep the directory alive: once the last holder drops it,
    // QTemporaryDir removes it, and the next call makes a new set.
    if (std::shared_ptr<const QTemporaryDir> pki = current.lock())
        return pki;
    auto pki = std::make_shared<QTemporaryDir>();
    // A directory that could not be made reports its own error, and openssl is not run then.
    const QString failure = pki->isValid() ? create(pki->path(), Desk) : pki->errorString();
    if (!failure.isEmpty()) {
        if (error)
            *error = failure;
        // Nothing is remembered on failure, so the next call tries again from the start.
        return {};
    }
    current = pki;
    return pki;
}

QSslConfiguration serverConfiguration(
    const QString& certificateFile, const QString& keyFile, const QString& caFile, bool requireClientCertificate)
{
    // Starts from the process-wide defaults, so only the members set below differ from them.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(readAll(certificateFile)));
    configuration.setPrivateKey(QSslKey(readAll(keyFile), QSsl::Rsa));
    // An empty caFile leaves no authorities at all, because it replaces the default list with an
    // empty one.
    configuration.setCaCertificates(
        caFile.isEmpty() ? QList<QSslCertificate>() : QSslCertificate::fromData(readAll(caFile)));
    // Without requireClientCertificate the client is not asked for a certificate.
    configuration.setPeerVerifyMode(requireClientCertificate ? QSslSocket::VerifyPeer : QSslSocket::VerifyNone);
    return configuration;
}

} // namespace SimPki

#include "common/HttpClient.h"

#include "common/ComponentLog.h"
#include "common/Json.h"
#include "common/Utils.h"

#include <QFile>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QMutexLocker>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslKey>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Result = QDeferred<int, QJsonValue>;

const QString certKey = QStringLiteral("cert");
const QString keyKey = QStringLiteral("key");
const QString rootCAKey = QStringLiteral("rootCA");

const ComponentLog Log(QStringLiteral("[HttpClient] "));

QString verbName(QNetworkAccessManager::Operation verb)
{
    switch (verb) {
    case QNetworkAccessManager::GetOperation:
        return QStringLiteral("GET");
    case QNetworkAccessManager::DeleteOperation:
        return QStringLiteral("DELETE");
    case QNetworkAccessManager::PutOperation:
        return QStringLiteral("PUT");
    case QNetworkAccessManager::PostOperation:
        return QStringLiteral("POST");
    default:
        return QStringLiteral("CUSTOM");
    }
}

// Aborts what is still running (each reply finishes, so its result settles) and lets the manager go.
void shutdown(QNetworkAccessManager* manager)
{
    const QList<QNetworkReply*> replies = manager->findChildren<QNetworkReply*>();
    for (QNetworkReply* reply : replies)
        reply->abort();
    // Later, not now: this may run inside a reply's own signal.
    manager->deleteLater();
}

bool busy(const QNetworkAccessManager* manager)
{
    const QList<QNetworkReply*> replies = manager->findChildren<QNetworkReply*>();
    return std::any_of(
        replies.cbegin(), replies.cend(), [](const QNetworkReply* reply) { return !reply->isFinished(); });
}

// Lets a manager finish the replies it carries, then go.
void retire(QNetworkAccessManager* manager)
{
    if (!busy(manager)) {
        manager->deleteLater();
        return;
    }
    QObject::connect(manager, &QNetworkAccessManager::finished, manager, [manager]() {
        if (!busy(manager))
            manager->deleteLater();
    });
}

// Parsed TLS settings by the bytes of the files they came from. Decoding a key and certificates costs about a
// millisecond a request. Shared by the clients of every thread.
QMutex parsedTlsMutex;
QHash<QByteArray, QSslConfiguration> parsedTls;
constexpr int maxParsedTls = 8;

// A CA bundle is the largest TLS file a lane is given: Debian's whole bundle is about 200 KiB.
constexpr qint64 maxTlsFileBytes = 1024 * 1024;

// How a file looked on disk: device, inode, size, modification and change times.
QByteArray lookOf(const struct stat& status)
{
    const qint64 fields[]
        = { qint64(status.st_dev), qint64(status.st_ino), qint64(status.st_size), qint64(status.st_mtim.tv_sec),
              qint64(status.st_mtim.tv_nsec), qint64(status.st_ctim.tv_sec), qint64(status.st_ctim.tv_nsec) };
    return QByteArray(reinterpret_cast<const char*>(fields), sizeof(fields));
}

// The TLS files as last read, by path, with how each looked just before and a number for that read; guarded by
// parsedTlsMutex.
struct ReadTlsFile
{
    QByteArray look;
    QByteArray bytes;
    quint64 serial = 0;
};
QHash<QString, ReadTlsFile> readTlsFiles;
constexpr int maxReadTlsFiles = 16;
quint64 lastTlsRead = 0;

// The TLS material and settings made of files as last read, by the numbers of those reads: a request whose files all
// look as they did takes them without putting the files' bytes together again, an allocation that costs as much as
// the looks. Guarded by parsedTlsMutex.
QHash<QByteArray, QPair<QByteArray, QSslConfiguration>> builtTls;

// The bytes of a TLS file as they are on disk when a request is made, so that a new file counts from the next request.
// Reading the three files and putting them together was some 40% of what a request costs this thread before it goes
// out, so a file that looks as it did just before it was last read is taken as read: a look is one system call, a read
// six. Only a file left alone for a while by then is taken so: a change stamps the times with a coarse clock (some file
// systems to two seconds), and one just after the look could leave them as they were. A file is read as the program's
// other small files are, only a regular file within its size and opened without waiting: a pipe there would hold the
// request's thread for good, /dev/zero fill its memory. serial is that of the read the bytes come from, or 0 when the
// file is read again next time.
QByteArray tlsFileBytes(const QString& path, bool& read, quint64& serial)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status = {};
    const bool looked = ::stat(name.constData(), &status) == 0;
    QMutexLocker locker(&parsedTlsMutex);
    const auto known = readTlsFiles.constFind(path);
    if (looked && known != readTlsFiles.cend() && known->look == lookOf(status)) {
        read = true;
        serial = known->serial;
        return known->bytes;
    }
    locker.unlock();

    const Utils::SmallFile file = Utils::readSmallFile(path, maxTlsFileBytes, true);
    read = file.state == Utils::SmallFile::Regular;
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    constexpr time_t margin = 3;
    const bool settled = looked && std::max(status.st_mtim.tv_sec, status.st_ctim.tv_sec) < now.tv_sec - margin;
    locker.relock();
    serial = 0;
    if (read && settled) {
        if (readTlsFiles.size() >= maxReadTlsFiles)
            readTlsFiles.clear();
        serial = ++lastTlsRead;
        readTlsFiles.insert(path, { lookOf(status), file.content, serial });
    } else {
        readTlsFiles.remove(path);
    }
    locker.unlock();
    if (!read)
        Log.critical(QStringLiteral("ERROR: Could not open file : ") + Utils::printable(path));
    return file.content;
}

// What the network stack may hold of an answer that has not been read yet. Past it, it stops reading the socket and
// TCP holds the peer back; so the process holds an answer's bytes read so far, this, and the socket buffers. Each time
// it is full costs a round trip between the network stack's thread and this one, so a large answer wants it large; but
// the network stack's buffer costs it time by the square of the pieces it holds. The pieces of a chunked answer are
// the peer's chunks, one byte each if it likes: such an answer gets the small one, and so does every answer until its
// head tells how it comes. Any other answer comes in pieces as large as what the socket holds.
constexpr qint64 unreadAnswerBytes = 64 * 1024;
constexpr qint64 unreadChunkedAnswerBytes = 4096;

// A URL as the log and the error texts show it: without the user information, which may be a credential itself.
QString shown(const QUrl& url)
{
    return Utils::printable(Utils::withoutPasswords(url.toDisplayString(QUrl::RemoveUserInfo)));
}

// A request's body, handed to the network stack once. When a peer closes the connection without answering, the
// network stack sends the request again by itself, twice or three times within milliseconds: a back office that
// stored the first would store each. It cannot rewind this body once it has read it, so that send fails instead, and
// the caller's own schedule makes the next attempt. Rewinding before anything was read (a kept connection found
// closing before the request went out on it) is harmless and allowed.
class OnceUpload : public QIODevice
{
public:
    OnceUpload(QByteArray bytes, QObject* parent)
        : QIODevice(parent)
        , m_bytes(std::move(bytes))
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_bytes.size(); }
    bool reset() override { return seek(0); }
    bool seek(qint64 pos) override { return pos >= m_readUpTo && QIODevice::seek(pos); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 count = std::min(maxSize, m_bytes.size() - pos());
        if (count <= 0)
            return 0;
        std::memcpy(data, m_bytes.constData() + pos(), size_t(count));
        m_readUpTo = std::max(m_readUpTo, pos() + count);
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_readUpTo = 0;
};

// The peer a request's connections go to, as the no-delay switch needs it: its addresses once known, and its port.
struct Peer
{
    QList<QHostAddress> addresses;
    quint16 port = 0;
    bool known = false;
    bool bodyWaiting = false; // a body was handed to a connection before the addresses were known
};

// Looks up the addresses of a request's peer, given by name, for the no-delay switch. A child of the request's reply,
// it goes with the request; an answer that comes later goes nowhere. The answer comes to a slot named by its
// signature: Qt 5 keeps a function given to a look-up until it delivers the answer to it, and never frees one whose
// context has gone, so every request that ended before its look-up left one behind.
class PeerLookup : public QObject
{
    Q_OBJECT

public:
    PeerLookup(const QString& host, std::shared_ptr<Peer> peer, QObject* parent)
        : QObject(parent)
        , m_peer(std::move(peer))
    {
        QHostInfo::lookupHost(host, this, SLOT(lookedUp(QHostInfo)));
    }

private slots:
    void lookedUp(const QHostInfo& info)
    {
        m_peer->addresses = info.addresses();
        m_peer->known = true;
        if (m_peer->bodyWaiting)
            HttpClient::sendWithoutDelay(m_peer->addresses, m_peer->port);
    }

private:
    std::shared_ptr<Peer> m_peer;
};

// Qt's HTTP stack writes a request's head and its body apart, with Nagle's algorithm on: the body then waits in the
// kernel for the peer's acknowledgement of the head, which the peer delays by some 40 ms. Qt's sockets live in its own
// thread, out of reach, so the process's connections to the request's peer are looked up once the body is handed to
// one, and the delay switched off on them; that sends what the kernel holds back at once, and a connection kept for
// later requests sends them without waiting. The peer's addresses are those the network stack connects to: the host's
// own, or what a look-up of its name gives.
void sendBodyWithoutDelay(QNetworkReply* reply, const QUrl& url)
{
    const bool https = url.scheme().toLower() == QLatin1String("https");
    auto peer = std::make_shared<Peer>();
    peer->port = quint16(url.port(https ? 443 : 80));
    const QHostAddress literal(url.host());
    if (!literal.isNull()) {
        peer->addresses = { literal };
        peer->known = true;
    } else {
        new PeerLookup(url.host(), peer, reply);
    }
    // The body is handed to a connection at the first report of it sent; a report that does not go beyond the last
    // one is the body sent again, maybe on a new connection.
    QObject::connect(
        reply, &QNetworkReply::uploadProgress, reply, [peer, last = qint64(0)](qint64 sent, qint64) mutable {
            if (sent > 0 && (last == 0 || sent <= last)) {
                if (peer->known)
                    HttpClient::sendWithoutDelay(peer->addresses, peer->port);
                else
                    peer->bodyWaiting = true;
            }
            last = sent;
        });
}

} // namespace

const QString HttpClient::answerTooLarge = QStringLiteral("Answer too large");
const QString HttpClient::answerEncoded = QStringLiteral("Answer encoding not supported");

HttpClient::TimeLimit::TimeLimit(int msec)
    : msec(msec)
    , deadline(msec > 0 ? QDeadlineTimer(msec) : QDeadlineTimer(QDeadlineTimer::Forever))
{
}

HttpClient::HttpClient(QObject* parent)
    : QObject(parent)
    , m_closing(std::make_shared<std::atomic<bool>>(false))
{
}

HttpClient::~HttpClient()
{
    m_closing->store(true);
    QMutexLocker locker(&m_managersMutex);
    const QHash<QThread*, ThreadManager> managers = std::exchange(m_managers, {});
    locker.unlock();
    for (auto it = managers.cbegin(); it != managers.cend(); ++it) {
        QObject::disconnect(it->threadFinished);
        const bool here = it.key() == QThread::currentThread();
        for (QNetworkAccessManager* manager : managersOf(*it)) {
            disconnect(manager, nullptr, this, nullptr);
            if (here)
                shutdown(manager);
            else
                QMetaObject::invokeMethod(
                    manager, [manager]() { shutdown(manager); }, Qt::QueuedConnection);
        }
    }
}

QList<QNetworkAccessManager*> HttpClient::managersOf(const ThreadManager& entry)
{
    QList<QNetworkAccessManager*> managers { entry.qnam };
    for (const QPointer<QNetworkAccessManager>& retired : entry.retired) {
        if (retired)
            managers << retired.data();
    }
    return managers;
}

void HttpClient::setHeader(const QString& name, const QString& value)
{
    m_headers.insert(name, value);
}

void HttpClient::setLogFilter(LogFilter filter)
{
    m_logFilter = std::move(filter);
}

void HttpClient::setIgnoreSslErrors(bool ignore)
{
    m_ignoreSslErrors = ignore;
}

void HttpClient::setTLSCert(const QString& path)
{
    m_tlsFiles.insert(certKey, path);
}

void HttpClient::setTLSKey(const QString& path)
{
    m_tlsFiles.insert(keyKey, path);
}

void HttpClient::setTLSRootCA(const QString& path)
{
    m_tlsFiles.insert(rootCAKey, path);
}

void HttpClient::setMaxAnswerBytes(qint64 bytes)
{
    m_maxAnswerBytes = bytes;
}

QString HttpClient::bytesToStr(qint64 bytes)
{
    if (bytes < 0)
        return QStringLiteral("%1 KB").arg(QStringLiteral("--"));
    const double value = double(bytes);
    if (value / 1e9 > 1)
        return QStringLiteral("%1 GB").arg(value / 1e9, 0, 'f', 1);
    if (value / 1e6 > 1)
        return QStringLiteral("%1 MB").arg(value / 1e6, 0, 'f', 1);
    return QStringLiteral("%1 KB").arg(value / 1000, 0, 'f', 1);
}

Result HttpClient::get(QUrl url, int timeout)
{
    return request(QNetworkAccessManager::GetOperation, url, QJsonValue(), TimeLimit(timeout), 0);
}

Result HttpClient::del(QUrl url, int timeout)
{
    return request(QNetworkAccessManager::DeleteOperation, url, QJsonValue(), TimeLimit(timeout), 0);
}

Result HttpClient::put(QUrl url, QJsonValue data, int timeout)
{
    return request(QNetworkAccessManager::PutOperation, url, data, TimeLimit(timeout), 0);
}

Result HttpClient::post(QUrl url, QJsonValue data, int timeout)
{
    return request(QNetworkAccessManager::PostOperation, url, data, TimeLimit(timeout), 0);
}

QVector<int> HttpClient::connectionsTo(const QList<QHostAddress>& addresses, quint16 port)
{
    QVector<int> connections;
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory)
        return connections;
    const int own = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        bool ok = false;
        const int fd = QByteArray(entry->d_name).toInt(&ok);
        if (!ok || fd == own)
            continue;
        // Only a TCP socket answers this.
        int noDelay = 0;
        socklen_t length = sizeof(noDelay);
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) != 0)
            continue;
        sockaddr_storage peer {};
        length = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            continue;
        const QHostAddress address(reinterpret_cast<const sockaddr*>(&peer));
        quint16 peerPort = 0;
        if (peer.ss_family == AF_INET)
            peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        else if (peer.ss_family == AF_INET6)
            peerPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        const bool toPeer = peerPort == port
            && std::any_of(addresses.cbegin(), addresses.cend(),
                [&](const QHostAddress& a) { return a.isEqual(address, QHostAddress::ConvertV4MappedToIPv4); });
        if (toPeer)
            connections << fd;
    }
    ::closedir(directory);
    return connections;
}

void HttpClient::sendWithoutDelay(const QList<QHostAddress>& addresses, quint16 port)
{
    for (const int fd : connectionsTo(addresses, port)) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
}

Result HttpClient::request(QNetworkAccessManager::Operation verb, const QUrl& url, const QJsonValue& data,
    const TimeLimit& limit, int redirects)
{
    Result result;
    const bool withBody = verb == QNetworkAccessManager::PutOperation || verb == QNetworkAccessManager::PostOperation;
    const QByteArray payload = withBody ? createPayload(data) : QByteArray();
    const bool logged = Log.category().isInfoEnabled();
    if (logged)
        Log.info(QStringLiteral("Performing %1 request : ").arg(verbName(verb)) + shown(url));
    if (withBody && logged) {
        // The body as sent is the object's or array's JSON text, written once for both.
        const QString text = !m_logFilter && (data.isObject() || data.isArray())
            ? QString::fromUtf8(payload)
            : Utils::jsonText(m_logFilter ? m_logFilter(data) : data);
        // A body can come from a peer (a camera's configuration): one line, escaped, bounded.
        Log.info(QStringLiteral("Data : ") + Utils::printable(text, 8192));
    }

    if (!url.isValid()) {
        Log.critical(QStringLiteral("ERROR: Invalid URL : ") + shown(url));
        result.reject(0, QJsonValue(QStringLiteral("Invalid URL")));
        return result;
    }

    QByteArray tlsMaterial;
    const QNetworkRequest networkRequest = createRequest(url, tlsMaterial);
    QNetworkAccessManager* manager = qnam(tlsMaterial);
    QNetworkReply* reply = nullptr;
    // Answering an authentication challenge sends the request again, its body too: that body stays rewindable. An
    // empty body is never read, so a send of it cannot be told from the next; it goes as it always did.
    OnceUpload* upload
        = withBody && !payload.isEmpty() && !mayAuthenticate(url) ? new OnceUpload(payload, nullptr) : nullptr;
    switch (verb) {
    case QNetworkAccessManager::PutOperation:
        reply = upload ? manager->put(networkRequest, upload) : manager->put(networkRequest, payload);
        break;
    case QNetworkAccessManager::PostOperation:
        reply = upload ? manager->post(networkRequest, upload) : manager->post(networkRequest, payload);
        break;
    case QNetworkAccessManager::DeleteOperation:
        reply = manager->deleteResource(networkRequest);
        break;
    default:
        reply = manager->get(networkRequest);
        break;
    }
    if (upload)
        upload->setParent(reply);

    if (withBody)
        sendBodyWithoutDelay(reply, url);

    processReply(reply, withBody ? data : QJsonValue(), limit, redirects)
        .progress([result](int percent, QJsonValue text) { result.notify(percent, text); })
        .fail([result](int status, QJsonValue body) { result.reject(status, body); })
        .done([result](int status, QJsonValue body) { result.resolve(status, body); });
    return result;
}

bool HttpClient::mayAuthenticate(const QUrl& url) const
{
    // Credentials come from the URL or from whoever answers authRequired.
    return !url.userInfo().isEmpty() || isSignalConnected(QMetaMethod::fromSignal(&HttpClient::authRequired));
}

QNetworkAccessManager* HttpClient::qnam(const QByteArray& tlsMaterial)
{
    QThread* thread = QThread::currentThread();
    QMutexLocker locker(&m_managersMutex);
    ThreadManager& entry = m_managers[thread];
    if (entry.qnam && entry.tlsMaterial == tlsMaterial)
        return entry.qnam;

    if (entry.qnam) {
        entry.retired.removeAll(nullptr);
        entry.retired << entry.qnam;
        retire(entry.qnam);
    } else {
        // The managers of a thread end with it.
        entry.threadFinished = connect(
            thread, &QThread::finished, thread,
            [this, thread]() {
                QMutexLocker lock(&m_managersMutex);
                const ThreadManager ended = m_managers.take(thread);
                lock.unlock();
                for (QNetworkAccessManager* manager : managersOf(ended))
                    shutdown(manager);
            },
            Qt::DirectConnection);
    }

    qCDebug(Log.category()).noquote() << Log.prefix()
            + QStringLiteral("Creating new Network Access Manager for thread 0x%1").arg(quintptr(thread), 0, 16);
    // No Qt parent: it belongs to its thread, not to this client's.
    auto* manager = new QNetworkAccessManager;
    // Direct: the handlers must act before the reply goes on, also for requests of other threads.
    connect(manager, &QNetworkAccessManager::sslErrors, this, &HttpClient::onSslErrors, Qt::DirectConnection);
    connect(
        manager, &QNetworkAccessManager::authenticationRequired, this, &HttpClient::authRequired, Qt::DirectConnection);
    entry.qnam = manager;
    entry.tlsMaterial = tlsMaterial;
    return manager;
}

QNetworkRequest HttpClient::createRequest(const QUrl& url, QByteArray& tlsMaterial) const
{
    QNetworkRequest request(url);
    // Redirections are followed here, by the rules of this client, never by the network stack.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (auto it = m_headers.cbegin(); it != m_headers.cend(); ++it)
        request.setRawHeader(it.key().toLatin1(), it.value().toLatin1());
    // Left to itself the network stack asks for a compressed answer and inflates whatever has come in one go, before
    // anything here could count it: a small answer could take gigabytes. Every peer answers small JSON or XML.
    request.setRawHeader("Accept-Encoding", "identity");
    if (!m_tlsFiles.isEmpty())
        request.setSslConfiguration(createSslConfig(tlsMaterial));
    return request;
}

QSslConfiguration HttpClient::createSslConfig(QByteArray& tlsMaterial) const
{
    // The files are looked at for every request, so new files count from the next request on; they are decoded only
    // when their bytes are new.
    QMap<QString, QByteArray> contents;
    QByteArray serials;
    bool asLastRead = true;
    for (auto it = m_tlsFiles.cbegin(); it != m_tlsFiles.cend(); ++it) {
        // One that cannot be read is tried, and the failure logged, on every request.
        bool read = false;
        quint64 serial = 0;
        contents.insert(it.key(), tlsFileBytes(it.value(), read, serial));
        asLastRead = asLastRead && serial != 0;
        serials.append(reinterpret_cast<const char*>(&serial), sizeof(serial));
    }

    QMutexLocker locker(&parsedTlsMutex);
    const auto built = asLastRead ? builtTls.constFind(serials) : builtTls.cend();
    if (built != builtTls.cend()) {
        tlsMaterial = built->first;
        return built->second;
    }
    locker.unlock();

    QByteArray files;
    for (auto it = contents.cbegin(); it != contents.cend(); ++it)
        files += it.key().toLatin1() + ':' + QByteArray::number(it.value().size()) + ':' + it.value();
    tlsMaterial = files;
    const auto keep = [&](const QSslConfiguration& config) {
        if (!asLastRead)
            return;
        if (builtTls.size() >= maxParsedTls)
            builtTls.clear();
        builtTls.insert(serials, qMakePair(files, config));
    };

    locker.relock();
    const auto parsed = parsedTls.constFind(files);
    if (parsed != parsedTls.cend()) {
        keep(parsed.value());
        return parsed.value();
    }
    locker.unlock();

    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    if (contents.contains(certKey))
        config.setLocalCertificate(QSslCertificate(contents.value(certKey), QSsl::Pem));
    if (contents.contains(keyKey))
        config.setPrivateKey(QSslKey(contents.value(keyKey), QSsl::Rsa, QSsl::Pem));
    if (contents.contains(rootCAKey))
        config.setCaCertificates({ QSslCertificate(contents.value(rootCAKey), QSsl::Pem) });
    config.setProtocol(QSsl::TlsV1_2);

    locker.relock();
    if (parsedTls.size() >= maxParsedTls)
        parsedTls.clear();
    parsedTls.insert(files, config);
    keep(config);
    return config;
}

QByteArray HttpClient::createPayload(const QJsonValue& data)
{
    if (data.isObject())
        return QJsonDocument(data.toObject()).toJson(QJsonDocument::Compact);
    if (data.isArray())
        return QJsonDocument(data.toArray()).toJson(QJsonDocument::Compact);
    if (data.isString())
        return data.toString().toUtf8();
    return {};
}

QJsonValue HttpClient::parsePayload(const QByteArray& bytes)
{
    if (bytes.startsWith('[') || bytes.startsWith('{')) {
        const QJsonDocument document = Json::parse(bytes);
        if (document.isArray())
            return document.array();
        return document.object();
    }
    return QString::fromUtf8(bytes.constData());
}

// Reads a request's answer as it comes, into one buffer, and counts it there: the network stack holds no more than a
// little of it, and neither the size limit nor the time limit waits for the end of it. An answer that grows past the
// limit, or comes encoded, is refused while it arrives.
class HttpClient::AnswerReader
{
public:
    // What a finished request settles with.
    struct Outcome
    {
        bool failed = false;
        int status = 0;
        QJsonValue value;
    };

    // Reads the reply's answer from now on. The reader lives as long as the reply's connections to it.
    static std::shared_ptr<AnswerReader> attach(QNetworkReply* reply, qint64 maxBytes)
    {
        const std::shared_ptr<AnswerReader> reader(new AnswerReader(reply, maxBytes));
        reply->setReadBufferSize(unreadChunkedAnswerBytes);
        // The network stack starts an upload only once the event loop turns, and forgets a limit set before: again
        // then.
        QMetaObject::invokeMethod(
            reply, [reply]() { reply->setReadBufferSize(unreadChunkedAnswerBytes); }, Qt::QueuedConnection);
        connect(reply, &QNetworkReply::metaDataChanged, reply, [reader]() { reader->checkHead(); });
        connect(reply, &QNetworkReply::readyRead, reply, [reader]() {
            if (!reader->m_whole)
                reader->take();
        });
        return reader;
    }

    // The outcome of the finished reply, with whatever came after the last report of it.
    Outcome finish()
    {
        take();
        const bool refused = !m_refusal.isEmpty();
        // A refused answer has no status: whatever it said, it is not an answer (an upload stays to be sent again).
        const int status = refused ? 0 : m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QJsonValue parsed = parsePayload(refused ? QByteArray() : m_body);
        const bool failed = refused || m_reply->error() != QNetworkReply::NoError;
        // Qt's error texts carry the whole URL, its password included.
        QString errorText = Utils::withoutPasswords(m_reply->errorString());
        if (refused)
            errorText = m_refusal;
        else if (m_reply->error() == QNetworkReply::ContentReSendError)
            errorText = QStringLiteral("Connection closed"); // without an answer; it is not sent again here
        return { failed, status, !failed || parsed.isObject() ? parsed : QJsonValue(errorText) };
    }

private:
    AnswerReader(QNetworkReply* reply, qint64 maxBytes)
        : m_reply(reply)
        , m_maxBytes(maxBytes)
        , m_tooLarge(QStringLiteral("ERROR: Answer larger than %1 bytes refused : ").arg(maxBytes))
    {
    }

    void checkHead()
    {
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        const QByteArray encoding = m_reply->rawHeader("Content-Encoding").trimmed().toLower();
        if (length.isValid() && length.toLongLong() > m_maxBytes)
            refuse(answerTooLarge, m_tooLarge);
        else if (!encoding.isEmpty() && encoding != "identity")
            refuse(answerEncoded,
                QStringLiteral("ERROR: Answer encoded as '%1' refused : ")
                    .arg(Utils::printable(QString::fromLatin1(encoding), 64)));
        else
            setUnreadLimit(length);
    }

    // Every change of the limit, and every read while the answer comes, is a message to the network stack's thread.
    // An answer whose length is within the present limit comes whole under it: it is read once, at its end.
    void setUnreadLimit(const QVariant& length)
    {
        const qint64 present = m_reply->readBufferSize();
        m_whole = length.isValid() && length.toLongLong() <= present;
        const qint64 wanted = m_reply->rawHeader("Transfer-Encoding").toLower().contains("chunked")
            ? unreadChunkedAnswerBytes
            : unreadAnswerBytes;
        if (!m_whole && wanted != present)
            m_reply->setReadBufferSize(wanted);
    }

    // Reads what has come of the answer.
    void take()
    {
        if (!m_refusal.isEmpty() || !m_reply->isReadable())
            return;
        const qint64 available = m_reply->bytesAvailable();
        if (m_body.size() + available > m_maxBytes)
            refuse(answerTooLarge, m_tooLarge);
        else if (m_reply->isFinished())
            m_body.append(m_reply->read(available)); // all there is: no chunk to grow and cut back as readAll does
        else
            m_body.append(m_reply->readAll()); // which also tells the network stack it may read on
    }

    void refuse(const QString& text, const QString& line)
    {
        m_refusal = text;
        m_body.clear();
        m_body.squeeze();
        Log.critical(line + shown(m_reply->url()));
        m_reply->abort();
    }

    QNetworkReply* m_reply;
    qint64 m_maxBytes;
    QString m_tooLarge; // the log line of a refusal for size
    QString m_refusal; // why the answer was refused while it came, if it was: the text the request is rejected with
    QByteArray m_body;
    bool m_whole = false; // the answer's length is known and within the limit: it is read at its end
};

Result HttpClient::processReply(QNetworkReply* reply, const QJsonValue& data, const TimeLimit& limit, int redirects)
{
    Result result;
    const std::shared_ptr<AnswerReader> reader = AnswerReader::attach(reply, m_maxAnswerBytes);
    connect(reply, &QNetworkReply::downloadProgress, reply, [result](qint64 received, qint64 total) {
        const int percent = total > 0 ? int(received * 100 / total) : 0;
        const QString text = QStringLiteral("Downloaded %1 / %2").arg(bytesToStr(received), bytesToStr(total));
        result.notify(percent, QJsonValue(text));
    });

    auto* timer = new QTimer(reply);
    connect(timer, &QTimer::timeout, reply, [reply, timeout = limit.msec]() {
        Log.critical(QStringLiteral("ERROR: Request timed-out (timeout=%1 msec). Aborting.").arg(timeout));
        reply->abort();
    });
    if (!limit.deadline.isForever()) {
        // What is left of the first request's limit: a redirection gets no time of its own.
        timer->setSingleShot(true);
        timer->setInterval(int(std::min<qint64>(limit.deadline.remainingTime(), std::numeric_limits<int>::max())));
        timer->start();
    }

    const std::shared_ptr<std::atomic<bool>> closing = m_closing;
    connect(reply, &QNetworkReply::finished, reply,
        [this, reply, timer, result, data, limit, redirects, closing, reader]() {
            timer->stop();
            reply->deleteLater();
            qCDebug(Log.category()).noquote()
                << Log.prefix() + QStringLiteral("Received response for : %1").arg(shown(reply->url()));

            // An aborted reply (time limit, client going away) is not followed anywhere.
            const bool redirected = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid();
            if (redirected && reply->error() != QNetworkReply::OperationCanceledError && !closing->load()) {
                processRedirect(reply, data, limit, redirects)
                    .progress([result](int percent, QJsonValue text) { result.notify(percent, text); })
                    .fail([result](int status, QJsonValue body) { result.reject(status, body); })
                    .done([result](int status, QJsonValue body) { result.resolve(status, body); });
                return;
            }

            const AnswerReader::Outcome outcome = reader->finish();
            const auto settle = [result, outcome]() {
                if (outcome.failed)
                    result.reject(outcome.status, outcome.value);
                else
                    result.resolve(outcome.status, outcome.value);
            };
            // While the client is going away its owner may be half destroyed: tell the callers later.
            if (closing->load())
                QTimer::singleShot(0, settle);
            else
                settle();
        });
    return result;
}

Result HttpClient::processRedirect(QNetworkReply* reply, const QJsonValue& data, const TimeLimit& limit, int redirects)
{
    const QUrl from = reply->url();
    const QUrl url = from.resolved(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
    Log.warning(QStringLiteral("WARN: Request was redirected to : ") + shown(url));

    // The request carries the API key and the client certificate: it must not leave TLS,
    // nor go to a scheme other than HTTP(S), nor loop for ever.
    QString refusal;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        refusal = QStringLiteral("ERROR: Refusing redirection to scheme '%1' : ").arg(url.scheme());
    else if (from.scheme().toLower() == QLatin1String("https") && scheme != QLatin1String("https"))
        refusal = QStringLiteral("ERROR: Refusing redirection from HTTPS to HTTP : ");
    else if (redirects >= maxRedirects)
        refusal = QStringLiteral("ERROR: Too many redirections (%1), giving up at : ").arg(redirects);

    const QNetworkAccessManager::Operation verb = reply->operation();
    const bool knownVerb = verb == QNetworkAccessManager::GetOperation || verb == QNetworkAccessManager::DeleteOperation
        || verb == QNetworkAccessManager::PutOperation || verb == QNetworkAccessManager::PostOperation;
    if (!refusal.isEmpty() || !knownVerb) {
        if (!refusal.isEmpty())
            Log.critical(refusal + shown(url));
        Result result;
        result.reject(-1, QJsonValue(QStringLiteral("Cannot redirect request to : ") + shown(url)));
        return result;
    }
    return request(verb, url, data, limit, redirects + 1);
}

void HttpClient::onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors)
{
    Log.warning(QStringLiteral("SSL Error(s) occured : "));
    for (const QSslError& error : errors)
        Log.warning(QStringLiteral(" - ") + error.errorString());
    if (m_ignoreSslErrors) {
        Log.warning(QStringLiteral("Ignoring SSL Errors ('ignoreSslErrors' is set to 'true' in configuration)"));
        reply->ignoreSslErrors(errors);
    }
}

#include "HttpClient.moc"

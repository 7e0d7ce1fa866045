#include "common/HttpClient.h"

#include "common/ComponentLog.h"
#include "common/Utils.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QNetworkReply>
#include <QSet>
#include <QSslConfiguration>
#include <QSslKey>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <limits>
#include <utility>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

using Result = QDeferred<int, QJsonValue>;

const QString certKey = QStringLiteral("cert");
const QString keyKey = QStringLiteral("key");
const QString rootCAKey = QStringLiteral("rootCA");

const ComponentLog Log(QStringLiteral("[HttpClient] "));

QByteArray readFile(const QString& path, bool& read)
{
    QFile file(path);
    read = file.open(QIODevice::ReadOnly);
    if (!read) {
        Log.critical(QStringLiteral("ERROR: Could not open file : ") + path);
        return {};
    }
    return file.readAll();
}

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
// millisecond a request; reading the files, which may change at any time, costs next to nothing. Shared by the clients
// of every thread.
QMutex parsedTlsMutex;
QHash<QByteArray, QSslConfiguration> parsedTls;
constexpr int maxParsedTls = 8;

// How a file looks on disk (device, inode, size, change and modification times), empty when it cannot be looked at;
// and whether it had been left alone for a while before now, so that a later change cannot keep every one of these.
QByteArray fileSignature(const QString& path, bool* settled)
{
    struct stat status = {};
    *settled = false;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A change stamps the times with a coarse clock (and some file systems to two seconds): one within this margin
    // of the last could leave them as they were.
    constexpr time_t margin = 3;
    const time_t latest = std::max(status.st_ctim.tv_sec, status.st_mtim.tv_sec);
    *settled = latest < now.tv_sec - margin;
    const qint64 fields[]
        = { qint64(status.st_dev), qint64(status.st_ino), qint64(status.st_size), qint64(status.st_mtim.tv_sec),
              qint64(status.st_mtim.tv_nsec), qint64(status.st_ctim.tv_sec), qint64(status.st_ctim.tv_nsec) };
    return QByteArray(reinterpret_cast<const char*>(fields), sizeof(fields));
}

// A URL as the log and the error texts show it: without the user information, which may be a credential itself.
QString shown(const QUrl& url)
{
    return Utils::withoutPasswords(url.toDisplayString(QUrl::RemoveUserInfo));
}

// The peer port of a connected socket over IP; 0 for anything else.
quint16 peerPort(int fd)
{
    sockaddr_storage peer {};
    socklen_t length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return 0;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    return 0;
}

// One TCP connection of this process: its descriptor and its socket's inode, which together tell it from a later
// connection that was given the same descriptor.
struct TcpSocket
{
    int fd = -1;
    ino_t inode = 0;
};

// Whether the descriptor still holds that same socket, sending without delay.
bool stillSendsAtOnce(const TcpSocket& socket)
{
    struct stat status = {};
    if (::fstat(socket.fd, &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_ino != socket.inode)
        return false;
    int noDelay = 0;
    socklen_t length = sizeof(noDelay);
    return ::getsockopt(socket.fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) == 0 && noDelay != 0;
}

// Qt's HTTP stack writes a request's head and its body apart, with Nagle's algorithm on: the body then waits in the
// kernel for the peer's acknowledgement of the head, which the peer delays by some 40 ms. Qt's sockets live in its
// own thread, out of reach, so the process's TCP connections to the request's port are looked up here and the
// delay switched off on them; switching it off sends what the kernel holds back at once, and a connection kept
// open for the next request sends every later request without waiting. Returns the connections to the port.
QVector<TcpSocket> sendWithoutDelay(quint16 port)
{
    QVector<TcpSocket> sockets;
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory)
        return sockets;
    const int own = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        bool ok = false;
        const int fd = QByteArray(entry->d_name).toInt(&ok);
        if (!ok || fd == own)
            continue;
        // Only a TCP socket answers this.
        int noDelay = 0;
        socklen_t length = sizeof(noDelay);
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) != 0 || peerPort(fd) != port)
            continue;
        struct stat status = {};
        if (::fstat(fd, &status) != 0)
            continue;
        if (noDelay == 0) {
            noDelay = 1;
            if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) != 0)
                continue;
        }
        sockets.append(TcpSocket { fd, status.st_ino });
    }
    ::closedir(directory);
    return sockets;
}

} // namespace

// The connections one network access manager's uploads went out on, by origin, so that the process's descriptors
// are looked through again only when an upload may be on a connection not seen yet: the first to an origin, one
// opened by a TLS handshake, one after a seen connection went, or one opened beside a busy one.
class HttpClient::NoDelayBook
{
public:
    void started(const QString& origin)
    {
        if (++m_inFlight[origin] > 1)
            m_unsettled.insert(origin);
    }

    void finished(const QString& origin)
    {
        const auto it = m_inFlight.find(origin);
        if (it != m_inFlight.end() && --it.value() <= 0)
            m_inFlight.erase(it);
    }

    // The body of an upload to the origin went to its connection; freshConnection when a handshake opened it.
    void bodyHandedOver(const QString& origin, quint16 port, bool freshConnection)
    {
        const auto seen = m_seen.constFind(origin);
        const bool known = !freshConnection && !m_unsettled.contains(origin) && seen != m_seen.cend()
            && !seen->isEmpty() && std::all_of(seen->cbegin(), seen->cend(), stillSendsAtOnce);
        if (known)
            return;
        m_seen.insert(origin, sendWithoutDelay(port));
        // Once nothing else is in flight there, a connection opened beside a busy one has been seen now.
        if (m_inFlight.value(origin) <= 1)
            m_unsettled.remove(origin);
    }

private:
    QHash<QString, QVector<TcpSocket>> m_seen;
    QHash<QString, int> m_inFlight;
    QSet<QString> m_unsettled;
};

const QString HttpClient::answerTooLarge = QStringLiteral("Answer too large");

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
    std::shared_ptr<NoDelayBook> book;
    QNetworkAccessManager* manager = qnam(tlsMaterial, book);
    QNetworkReply* reply = nullptr;
    switch (verb) {
    case QNetworkAccessManager::PutOperation:
        reply = manager->put(networkRequest, payload);
        break;
    case QNetworkAccessManager::PostOperation:
        reply = manager->post(networkRequest, payload);
        break;
    case QNetworkAccessManager::DeleteOperation:
        reply = manager->deleteResource(networkRequest);
        break;
    default:
        reply = manager->get(networkRequest);
        break;
    }
    // Every request counts: one in flight makes the network stack open another connection for the next.
    const bool https = url.scheme().toLower() == QLatin1String("https");
    const quint16 port = quint16(url.port(https ? 443 : 80));
    const QString origin = url.scheme().toLower() + QStringLiteral("://") + url.host().toLower() + QLatin1Char(':')
        + QString::number(port);
    book->started(origin);
    // Before the reply's own handling, which may start the next request.
    connect(reply, &QNetworkReply::finished, reply, [book, origin]() { book->finished(origin); });
    if (withBody) {
        // A handshake means a connection opened for this request.
        const auto handshake = std::make_shared<bool>(false);
        connect(reply, &QNetworkReply::encrypted, reply, [handshake]() { *handshake = true; });
        // Once the body is handed to the connection (the first report of it sent), the connection is known. A report
        // that does not go beyond the last one is the body sent again, maybe on a new connection.
        connect(reply, &QNetworkReply::uploadProgress, reply,
            [book, origin, port, handshake, last = qint64(0)](qint64 sent, qint64) mutable {
                if (sent > 0 && (last == 0 || sent <= last)) {
                    book->bodyHandedOver(origin, port, *handshake);
                    *handshake = false;
                }
                last = sent;
            });
    }

    processReply(reply, withBody ? data : QJsonValue(), limit, redirects)
        .progress([result](int percent, QJsonValue text) { result.notify(percent, text); })
        .fail([result](int status, QJsonValue body) { result.reject(status, body); })
        .done([result](int status, QJsonValue body) { result.resolve(status, body); });
    return result;
}

QNetworkAccessManager* HttpClient::qnam(const QByteArray& tlsMaterial, std::shared_ptr<NoDelayBook>& book)
{
    QThread* thread = QThread::currentThread();
    QMutexLocker locker(&m_managersMutex);
    ThreadManager& entry = m_managers[thread];
    if (entry.qnam && entry.tlsMaterial == tlsMaterial) {
        book = entry.noDelay;
        return entry.qnam;
    }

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
    // A new manager opens connections of its own.
    entry.noDelay = std::make_shared<NoDelayBook>();
    book = entry.noDelay;
    return manager;
}

QNetworkRequest HttpClient::createRequest(const QUrl& url, QByteArray& tlsMaterial)
{
    QNetworkRequest request(url);
    // Redirections are followed here, by the rules of this client, never by the network stack.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (auto it = m_headers.cbegin(); it != m_headers.cend(); ++it)
        request.setRawHeader(it.key().toLatin1(), it.value().toLatin1());
    if (!m_tlsFiles.isEmpty())
        request.setSslConfiguration(createSslConfig(tlsMaterial));
    return request;
}

QSslConfiguration HttpClient::createSslConfig(QByteArray& tlsMaterial)
{
    // New files count from the next request on. A file is read again unless it looks on disk as it did when it was
    // last read and had been left alone for a while by then; the files are decoded only when their bytes changed.
    QMutexLocker tlsLocker(&m_tlsMutex);
    bool same = !m_tlsMaterial.isEmpty();
    for (const QString& which : { certKey, keyKey, rootCAKey }) {
        if (!m_tlsFiles.contains(which))
            continue;
        const QString path = m_tlsFiles.value(which);
        TlsFile& file = m_tlsRead[which];
        bool settled = false;
        const QByteArray signature = fileSignature(path, &settled);
        if (file.settled && file.path == path && !signature.isEmpty() && signature == file.signature)
            continue;
        // One that cannot be read is tried, and the failure logged, on every request.
        bool read = false;
        const QByteArray bytes = readFile(path, read);
        same = same && file.path == path && file.bytes == bytes;
        file = TlsFile { path, signature, bytes, read && settled && !signature.isEmpty() };
    }
    if (same) {
        tlsMaterial = m_tlsMaterial;
        return m_tlsConfig;
    }

    QByteArray files;
    for (const QString& which : { certKey, keyKey, rootCAKey }) {
        if (m_tlsFiles.contains(which)) {
            const QByteArray& bytes = m_tlsRead[which].bytes;
            files += which.toLatin1() + ':' + QByteArray::number(bytes.size()) + ':' + bytes;
        }
    }
    m_tlsMaterial = files;
    m_tlsConfig = parsedTlsOf(files);
    tlsMaterial = m_tlsMaterial;
    return m_tlsConfig;
}

QSslConfiguration HttpClient::parsedTlsOf(const QByteArray& files) const
{
    QMutexLocker locker(&parsedTlsMutex);
    const auto parsed = parsedTls.constFind(files);
    if (parsed != parsedTls.cend())
        return parsed.value();
    locker.unlock();

    const auto contents = [this](const QString& which) { return m_tlsRead.value(which).bytes; };
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    if (m_tlsFiles.contains(certKey))
        config.setLocalCertificate(QSslCertificate(contents(certKey), QSsl::Pem));
    if (m_tlsFiles.contains(keyKey))
        config.setPrivateKey(QSslKey(contents(keyKey), QSsl::Rsa, QSsl::Pem));
    if (m_tlsFiles.contains(rootCAKey))
        config.setCaCertificates({ QSslCertificate(contents(rootCAKey), QSsl::Pem) });
    config.setProtocol(QSsl::TlsV1_2);

    locker.relock();
    if (parsedTls.size() >= maxParsedTls)
        parsedTls.clear();
    parsedTls.insert(files, config);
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
        const QJsonDocument document = QJsonDocument::fromJson(bytes);
        if (document.isArray())
            return document.array();
        return document.object();
    }
    return QString::fromUtf8(bytes.constData());
}

Result HttpClient::processReply(QNetworkReply* reply, const QJsonValue& data, const TimeLimit& limit, int redirects)
{
    Result result;

    // An answer past the limit is cut off as it arrives: held whole, it could exhaust the memory.
    const auto tooLarge = std::make_shared<bool>(false);
    const qint64 maxBytes = m_maxAnswerBytes;
    const auto refuseBeyond = [reply, tooLarge, maxBytes](qint64 bytes) {
        if (*tooLarge || bytes <= maxBytes)
            return;
        *tooLarge = true;
        Log.critical(
            QStringLiteral("ERROR: Answer larger than %1 bytes refused : ").arg(maxBytes) + shown(reply->url()));
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, refuseBeyond]() {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            refuseBeyond(length.toLongLong());
    });
    connect(reply, &QNetworkReply::downloadProgress, reply, [result, refuseBeyond](qint64 received, qint64 total) {
        refuseBeyond(std::max(received, total));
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
        [this, reply, timer, result, data, limit, redirects, closing, tooLarge]() {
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

            // A refused answer has no status: whatever it said, it is not an answer (an upload stays to be sent again).
            const int status = *tooLarge ? 0 : reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // An aborted reply is closed: there is nothing left to read.
            const QJsonValue body = parsePayload(reply->isReadable() && !*tooLarge ? reply->readAll() : QByteArray());
            const bool failed = *tooLarge || reply->error() != QNetworkReply::NoError;
            // Qt's error texts carry the whole URL, its password included.
            const QJsonValue value = !failed || body.isObject()
                ? body
                : QJsonValue(*tooLarge ? answerTooLarge : Utils::withoutPasswords(reply->errorString()));
            const auto settle = [result, failed, status, value]() {
                if (failed)
                    result.reject(status, value);
                else
                    result.resolve(status, value);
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

#include "common/HttpClient.h"
#include "common/Utils.h"
#include "support/EndlessAnswerServer.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestCertificates.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <memory>

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nss.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <zlib.h>

using Result = QDeferred<int, QJsonValue>;
using Reply = HttpTestServer::Reply;

namespace {

// How one request's result settled, and what it reported on the way.
struct Outcome
{
    bool settled = false;
    bool resolved = false;
    int status = 0;
    QJsonValue body;
    QList<QPair<int, QString>> progress;
    QThread* thread = nullptr;
};

std::shared_ptr<Outcome> watch(Result result)
{
    auto outcome = std::make_shared<Outcome>();
    result
        .progress([outcome](int percent, QJsonValue text) { outcome->progress << qMakePair(percent, text.toString()); })
        .done([outcome](int status, QJsonValue body) {
            *outcome = Outcome { true, true, status, body, outcome->progress, QThread::currentThread() };
        })
        .fail([outcome](int status, QJsonValue body) {
            *outcome = Outcome { true, false, status, body, outcome->progress, QThread::currentThread() };
        });
    return outcome;
}

Result send(HttpClient& client, const QString& verb, const QUrl& url, const QJsonValue& data = {}, int timeout = 30000)
{
    if (verb == QLatin1String("get"))
        return client.get(url, timeout);
    if (verb == QLatin1String("del"))
        return client.del(url, timeout);
    if (verb == QLatin1String("put"))
        return client.put(url, data, timeout);
    return client.post(url, data, timeout);
}

QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// A server that sends each request down a chain of redirections: "/hop/N" redirects to
// "/hop/N-1" and "/hop/0" answers with what it received.
Reply hopHandler(HttpTestServer* server, const HttpTestServer::Request& request)
{
    const QByteArray path = request.target;
    if (path.startsWith("/hop/")) {
        const int hops = path.mid(5).toInt();
        if (hops > 0)
            return HttpTestServer::redirect(302, server->url(QStringLiteral("/hop/%1").arg(hops - 1)));
    }
    return HttpTestServer::json(200,
        QJsonDocument(QJsonObject { { "method", QString::fromLatin1(request.method) },
                          { "body", QString::fromUtf8(request.body) } })
            .toJson(QJsonDocument::Compact));
}

// Whether a TCP connection sends small writes at once (Nagle off).
bool sendsAtOnce(int fd)
{
    int noDelay = 0;
    socklen_t length = sizeof(noDelay);
    return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) == 0 && noDelay != 0;
}

// For each TCP connection of this process to the port on 127.0.0.1: whether it sends small writes at once.
QList<bool> sendsAtOnce(quint16 port)
{
    QList<bool> connections;
    for (const int fd : HttpClient::connectionsTo({ QHostAddress(QHostAddress::LocalHost) }, port))
        connections << sendsAtOnce(fd);
    return connections;
}

// The process's peak resident memory in KiB.
qint64 peakResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts measuring the peak resident memory from now: returns what is resident now, where the kernel lets the peak be
// reset, and otherwise the peak so far, above which growth then counts.
qint64 startPeakResident()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
    refs.close();
    return peakResidentKiB();
}

// The most the kernel may buffer on one TCP connection, from a tcp_rmem or tcp_wmem setting ("min default max").
qint64 kernelBufferMax(const QString& setting)
{
    QFile file(QStringLiteral("/proc/sys/net/ipv4/") + setting);
    if (!file.open(QIODevice::ReadOnly))
        return 64 * 1024 * 1024;
    return file.readAll().simplified().split(' ').value(2).toLongLong();
}

// A gzip body of zero bytes that inflates a thousandfold: one deflated mebibyte of them, which stands alone after a
// full flush, repeated, then the empty final block and the trailer.
QByteArray gzipOfZeros(int mebibytes)
{
    const QByteArray block(1024 * 1024, '\0');
    QByteArray segment(block.size() / 64, '\0');
    z_stream stream {};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.constData()));
    stream.avail_in = uInt(block.size());
    stream.next_out = reinterpret_cast<Bytef*>(segment.data());
    stream.avail_out = uInt(segment.size());
    const int flushed = deflate(&stream, Z_FULL_FLUSH);
    segment.resize(segment.size() - int(stream.avail_out));
    deflateEnd(&stream);
    if (flushed != Z_OK || stream.avail_in != 0)
        return {};

    QByteArray gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(block.constData()), uInt(block.size()));
    uLong crc = 0;
    for (int i = 0; i < mebibytes; ++i) {
        gzip += segment;
        crc = crc32_combine(crc, blockCrc, block.size());
    }
    gzip += QByteArray("\x03\x00", 2);
    const quint32 size = quint32(qint64(mebibytes) * block.size());
    for (const quint32 value : { quint32(crc), size }) {
        for (int shift = 0; shift < 32; shift += 8)
            gzip += char((value >> shift) & 0xff);
    }
    return gzip;
}

// The hostile peer in a thread of its own, so that it writes as fast as the client's network stack reads, whatever
// the client's own thread is doing.
class ThreadedAnswerServer
{
public:
    ThreadedAnswerServer(qint64 size, bool declareLength)
    {
        m_thread.start();
        m_server = new EndlessAnswerServer(size, declareLength);
        m_server->moveToThread(&m_thread);
    }

    ~ThreadedAnswerServer()
    {
        QMetaObject::invokeMethod(
            m_server, [this]() { delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    bool listen()
    {
        return ask([this]() { return m_server->listen(); });
    }
    QUrl url(const QString& path)
    {
        return ask([this, path]() { return m_server->url(path); });
    }
    qint64 written()
    {
        return ask([this]() { return m_server->written(); });
    }
    int closed()
    {
        return ask([this]() { return m_server->closed(); });
    }

private:
    template<typename F> auto ask(F f) -> decltype(f())
    {
        decltype(f()) value {};
        QMetaObject::invokeMethod(
            m_server, [&]() { value = f(); }, Qt::BlockingQueuedConnection);
        return value;
    }

    QThread m_thread;
    EndlessAnswerServer* m_server = nullptr;
};

// A peer that answers every request with a chunked body of one-byte chunks: `chunks` of them at once, or, with an
// interval, one each interval without end.
class ChunkedServer : public QObject
{
public:
    ChunkedServer(int chunks, int intervalMsec)
        : m_chunks(chunks)
        , m_intervalMsec(intervalMsec)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }

    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/api/v1/blacklist").arg(m_server.serverPort())); }

private:
    void serve(QTcpSocket* socket)
    {
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head = QByteArray()]() mutable {
            head += socket->readAll();
            if (!head.contains("\r\n\r\n") || socket->property("answered").toBool())
                return;
            socket->setProperty("answered", true);
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
            if (m_intervalMsec <= 0) {
                QByteArray body;
                body.reserve(m_chunks * 6 + 5);
                for (int i = 0; i < m_chunks; ++i)
                    body += "1\r\nx\r\n";
                socket->write(body + "0\r\n\r\n");
                return;
            }
            auto* timer = new QTimer(socket);
            connect(timer, &QTimer::timeout, socket, [socket]() { socket->write("1\r\nx\r\n"); });
            timer->start(m_intervalMsec);
        });
    }

    QTcpServer m_server;
    int m_chunks;
    int m_intervalMsec;
};

// The longest time the event loop went without turning, as a timer ticking every 10 ms sees it.
class StallWatch
{
public:
    StallWatch()
    {
        m_clock.start();
        QObject::connect(&m_tick, &QTimer::timeout, [this]() { tick(); });
        m_tick.start(10);
    }

    qint64 longestMsec()
    {
        tick();
        return m_longest;
    }

private:
    void tick()
    {
        const qint64 now = m_clock.elapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }

    QElapsedTimer m_clock;
    QTimer m_tick;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

// Host look-ups held in the resolver, by the test's own name service: loaded once and asked first for host names, it
// keeps a look-up of a name under ".held.invalid" waiting while a HeldLookups lives, as a resolver that does not
// answer would.
class HeldLookups
{
public:
    HeldLookups()
    {
        static void* const module = load();
        if (!module)
            return;
        m_hold = reinterpret_cast<void (*)()>(::dlsym(module, "heldhosts_hold"));
        m_release = reinterpret_cast<void (*)()>(::dlsym(module, "heldhosts_release"));
        m_waiting = reinterpret_cast<int (*)()>(::dlsym(module, "heldhosts_waiting"));
        if (m_hold && m_release && m_waiting)
            m_hold();
    }
    // The program's end waits for the resolver's threads: none is left waiting.
    ~HeldLookups() { release(); }
    HeldLookups(const HeldLookups&) = delete;
    HeldLookups& operator=(const HeldLookups&) = delete;

    bool isHolding() const { return m_hold && m_release && m_waiting; }
    int waiting() const { return isHolding() ? m_waiting() : 0; }
    void release()
    {
        if (isHolding())
            m_release();
    }

private:
    static void* load()
    {
        // The name service is looked for by its file name, which it then has among the loaded libraries.
        void* module = ::dlopen(HELD_HOSTS_NSS, RTLD_NOW);
        if (!module)
            qWarning("%s", ::dlerror());
        else if (::__nss_configure_lookup("hosts", "heldhosts [NOTFOUND=return] files dns") != 0)
            module = nullptr;
        return module;
    }

    void (*m_hold)() = nullptr;
    void (*m_release)() = nullptr;
    int (*m_waiting)() = nullptr;
};

} // namespace

class TestHttpClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void bytesToStr_data();
    void bytesToStr();

    void verbsAndPayloads_data();
    void verbsAndPayloads();
    void answers_data();
    void answers();
    void transportFailures();
    void uploadSentOncePerAttempt_data();
    void uploadSentOncePerAttempt();
    void answerSizeLimit_data();
    void answerSizeLimit();
    void answerInManySmallChunks_data();
    void answerInManySmallChunks();
    void encodedAnswers_data();
    void encodedAnswers();
    void noPasswordInTexts_data();
    void noPasswordInTexts();
    void invalidUrl();
    void bodyFromAPeerIsLoggedOnOneLine();
    void timeout();
    void noTimeoutWaits();
    void bodiesGoOutWithoutDelay_data();
    void bodiesGoOutWithoutDelay();

    void redirects_data();
    void redirects();
    void redirectFromHttpsToHttpIsRefused();
    void redirectKeepsDataAndTimeLimit_data();
    void redirectKeepsDataAndTimeLimit();

    void downloadProgress_data();
    void downloadProgress();

    void tls_data();
    void tls();
    void tlsFilesAreReadForEveryRequest();
    void tlsFilesRewrittenInPlace_data();
    void tlsFilesRewrittenInPlace();

    void authenticationIsAskedFor_data();
    void authenticationIsAskedFor();
    void requestsOfAnotherThread();
    void destroyedClientRejectsLater_data();
    void destroyedClientRejectsLater();

private:
    void configureTls(HttpClient& client, const QString& clientCertificate, bool rootCA);

    TestCertificates m_certs;
};

void TestHttpClient::initTestCase()
{
    QVERIFY2(m_certs.create(), qPrintable(m_certs.error()));
}

void TestHttpClient::bytesToStr_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("unknown") << qint64(-1) << "-- KB";
    QTest::newRow("zero") << qint64(0) << "0.0 KB";
    QTest::newRow("below a kilobyte") << qint64(999) << "1.0 KB";
    QTest::newRow("exactly 1e6 stays in KB") << qint64(1000000) << "1000.0 KB";
    QTest::newRow("1.5 MB") << qint64(1500000) << "1.5 MB";
    QTest::newRow("exactly 1e9 stays in MB") << qint64(1000000000) << "1000.0 MB";
    QTest::newRow("beyond 32 bits") << qint64(5000000000) << "5.0 GB";
}

void TestHttpClient::bytesToStr()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(HttpClient::bytesToStr(bytes), text);
}

void TestHttpClient::verbsAndPayloads_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QJsonValue>("data");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("body");

    const QJsonObject reading = object(R"({"plate":"ABC1234","confidence":0.93,"images":[]})");
    const QString xml = QStringLiteral("<?xml version=\"1.0\"?><config><port>8000</port></config>");
    QTest::newRow("get") << "get" << QJsonValue() << QByteArray("GET") << QByteArray();
    QTest::newRow("delete") << "del" << QJsonValue() << QByteArray("DELETE") << QByteArray();
    QTest::newRow("post object") << "post" << QJsonValue(reading) << QByteArray("POST")
                                 << QByteArray(R"({"confidence":0.93,"images":[],"plate":"ABC1234"})");
    QTest::newRow("put object") << "put" << QJsonValue(reading) << QByteArray("PUT")
                                << QByteArray(R"({"confidence":0.93,"images":[],"plate":"ABC1234"})");
    QTest::newRow("post array") << "post" << QJsonValue(QJsonArray { 1, "two", false }) << QByteArray("POST")
                                << QByteArray(R"([1,"two",false])");
    QTest::newRow("put XML as string") << "put" << QJsonValue(xml) << QByteArray("PUT") << xml.toUtf8();
    QTest::newRow("post UTF-8 string unquoted") << "post" << QJsonValue(QStringLiteral("Καλημέρα \"x\""))
                                                << QByteArray("POST") << QStringLiteral("Καλημέρα \"x\"").toUtf8();
    QTest::newRow("post number sends nothing") << "post" << QJsonValue(42) << QByteArray("POST") << QByteArray();
    QTest::newRow("put bool sends nothing") << "put" << QJsonValue(true) << QByteArray("PUT") << QByteArray();
    QTest::newRow("post null sends nothing")
        << "post" << QJsonValue(QJsonValue::Null) << QByteArray("POST") << QByteArray();
}

void TestHttpClient::verbsAndPayloads()
{
    QFETCH(QString, verb);
    QFETCH(QJsonValue, data);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, body);

    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::json(200, R"({"ok":true})"); });
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    HttpClient client;
    client.setHeader(QStringLiteral("X-Api-Key"), QStringLiteral("first"));
    client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    client.setHeader(QStringLiteral("X-Api-Key"), QStringLiteral("s3cr3t")); // replaces
    QCOMPARE(client.headers().value(QStringLiteral("X-Api-Key")), QStringLiteral("s3cr3t"));

    const auto outcome = watch(send(client, verb, server.url(QStringLiteral("/api/v1/device/heartbeat?id=7")), data));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 20000);
    QVERIFY(outcome->resolved);
    QCOMPARE(outcome->status, 200);
    QCOMPARE(outcome->body, QJsonValue(object(R"({"ok":true})")));

    QCOMPARE(server.requests().size(), 1);
    const HttpTestServer::Request& received = server.requests().first();
    QCOMPARE(received.method, method);
    QCOMPARE(received.target, QByteArray("/api/v1/device/heartbeat?id=7"));
    QCOMPARE(received.body, body);
    QCOMPARE(received.headers.value("x-api-key"), QByteArray("s3cr3t"));
    QCOMPARE(received.headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(received.headers.value("accept-encoding"), QByteArray("identity"));
}

void TestHttpClient::answers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<QJsonValue>("body");
    QTest::addColumn<QString>("errorText"); // instead of body, when set

    const QJsonObject error = object(R"({"error":"Unknown device","code":17})");
    QTest::newRow("object") << 200 << QByteArray(R"({"registered":true})") << true
                            << QJsonValue(object(R"({"registered":true})")) << QString();
    QTest::newRow("array") << 200 << QByteArray(R"([{"id":1},{"id":2}])") << true
                           << QJsonValue(QJsonArray { QJsonObject { { "id", 1 } }, QJsonObject { { "id", 2 } } })
                           << QString();
    QTest::newRow("text") << 200 << QByteArray("1.4.2") << true << QJsonValue("1.4.2") << QString();
    QTest::newRow("text cut at NUL") << 200 << QByteArray("ok\0trailing", 11) << true << QJsonValue("ok") << QString();
    QTest::newRow("JSON after blank is text")
        << 200 << QByteArray(" {\"a\":1}") << true << QJsonValue(" {\"a\":1}") << QString();
    QTest::newRow("empty") << 200 << QByteArray() << true << QJsonValue("") << QString();
    QTest::newRow("no content") << 204 << QByteArray() << true << QJsonValue("") << QString();
    QTest::newRow("broken JSON object") << 200 << QByteArray("{\"a\":") << true << QJsonValue(QJsonObject())
                                        << QString();
    QTest::newRow("broken JSON array") << 201 << QByteArray("[1,2") << true << QJsonValue(QJsonObject()) << QString();
    QTest::newRow("404 with object") << 404 << QJsonDocument(error).toJson() << false << QJsonValue(error) << QString();
    QTest::newRow("404 with HTML") << 404 << QByteArray("<html><body>Not here</body></html>") << false << QJsonValue()
                                   << "server replied: Not Found";
    QTest::newRow("500 without body") << 500 << QByteArray() << false << QJsonValue()
                                      << "server replied: Internal Server Error";
    QTest::newRow("503 with array") << 503 << QByteArray("[1]") << false << QJsonValue()
                                    << "server replied: Service Unavailable";
    QTest::newRow("400 with broken JSON")
        << 400 << QByteArray("{oops") << false << QJsonValue(QJsonObject()) << QString();
}

void TestHttpClient::answers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(bool, resolved);
    QFETCH(QJsonValue, body);
    QFETCH(QString, errorText);

    HttpTestServer server([&](const HttpTestServer::Request&) { return HttpTestServer::json(status, answer); });
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    HttpClient client;
    const auto outcome = watch(client.get(server.url(QStringLiteral("/api/v1/device/commands"))));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 20000);
    QCOMPARE(outcome->resolved, resolved);
    QCOMPARE(outcome->status, status);
    if (errorText.isEmpty()) {
        QCOMPARE(outcome->body, body);
    } else {
        QVERIFY(outcome->body.isString());
        QVERIFY2(outcome->body.toString().contains(errorText), qPrintable(outcome->body.toString()));
    }
}

void TestHttpClient::transportFailures()
{
    HttpClient client;

    // Nobody listens on a port that was just freed.
    QTcpServer probe;
    QVERIFY2(probe.listen(QHostAddress::LocalHost), qPrintable(probe.errorString()));
    const QUrl closed(QStringLiteral("http://127.0.0.1:%1/").arg(probe.serverPort()));
    probe.close();
    const auto refused = watch(client.get(closed));

    // A peer that closes without answering.
    QTcpServer rude;
    QVERIFY2(rude.listen(QHostAddress::LocalHost), qPrintable(rude.errorString()));
    connect(&rude, &QTcpServer::newConnection, &rude, [&rude]() { delete rude.nextPendingConnection(); });
    const auto dropped = watch(
        client.post(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(rude.serverPort())), QJsonObject { { "a", 1 } }));

    QTRY_VERIFY_WITH_TIMEOUT(refused->settled && dropped->settled, 20000);
    QVERIFY(!refused->resolved);
    QCOMPARE(refused->status, 0);
    QCOMPARE(refused->body, QJsonValue("Connection refused"));
    QVERIFY(!dropped->resolved);
    QCOMPARE(dropped->status, 0);
    QVERIFY(dropped->body.isString() && !dropped->body.toString().isEmpty());
}

void TestHttpClient::uploadSentOncePerAttempt_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("kept");
    for (const bool tls : { false, true }) {
        const char* scheme = tls ? "HTTPS with a client certificate" : "HTTP";
        QTest::addRow("%s, on a kept connection", scheme) << tls << true;
        QTest::addRow("%s, on a new connection", scheme) << tls << false;
    }
}

void TestHttpClient::uploadSentOncePerAttempt()
{
    QFETCH(bool, tls);
    QFETCH(bool, kept);
    // A back office that stores a transaction and then drops the connection without answering must find it once per
    // attempt: the network stack would send it again by itself, up to four times within milliseconds.
    HttpTestServer server([](const HttpTestServer::Request& request) {
        Reply reply = HttpTestServer::json(200, "{}");
        reply.closeUnanswered = request.method == "POST";
        return reply;
    });
    server.setKeepAlive(true);
    if (tls)
        server.setTlsConfiguration(m_certs.serverConfiguration(true));
    QVERIFY(server.listen());
    HttpClient client;
    if (tls)
        configureTls(client, QStringLiteral("client"), true);
    const auto fence = [&]() {
        const auto outcome = watch(client.get(server.url(QStringLiteral("/fence"))));
        return QTest::qWaitFor([&]() { return outcome->settled; }, 20000) && outcome->resolved;
    };
    if (kept)
        QVERIFY(fence());

    const QJsonObject transaction = object(R"({"type":"ISSUANCE","uuid":"5f0c8a52-6d1e-4c1a-9a51-0d2b8f1e7c3a"})");
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const auto outcome = watch(client.post(server.url(QStringLiteral("/api/v1/device/transaction")), transaction));
        QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 20000);
        QVERIFY(!outcome->resolved);
        QCOMPARE(outcome->status, 0);
        QCOMPARE(outcome->body, QJsonValue("Connection closed"));
        // Whatever the client sent before the fence has come.
        QVERIFY(fence());
        int posts = 0;
        for (const HttpTestServer::Request& request : server.requests())
            posts += request.method == "POST" ? 1 : 0;
        QCOMPARE(posts, attempt);
    }
}

void TestHttpClient::answerSizeLimit_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("declareLength");
    QTest::addColumn<qint64>("limit"); // 0: the client's default
    QTest::addColumn<bool>("refused");

    const qint64 gib = qint64(1) << 30;
    QTest::newRow("1 GiB declared, default limit") << "post" << gib << true << qint64(0) << true;
    QTest::newRow("1 GiB without length, default limit") << "get" << gib << false << qint64(0) << true;
    QTest::newRow("1 GiB without length, small limit") << "put" << gib << false << qint64(256 * 1024) << true;
    QTest::newRow("one byte over the limit") << "get" << qint64(300001) << false << qint64(300000) << true;
    QTest::newRow("exactly the limit") << "get" << qint64(300000) << false << qint64(300000) << false;
    QTest::newRow("exactly the limit, declared") << "get" << qint64(300000) << true << qint64(300000) << false;
    // An answer declared within what the network stack may hold unread is taken whole at its end; one byte more is
    // read as it comes.
    QTest::newRow("4 KiB declared, upload") << "post" << qint64(4096) << true << qint64(0) << false;
    QTest::newRow("4 KiB and a byte declared, upload") << "post" << qint64(4097) << true << qint64(0) << false;
}

void TestHttpClient::answerSizeLimit()
{
    QFETCH(QString, verb);
    QFETCH(qint64, size);
    QFETCH(bool, declareLength);
    QFETCH(qint64, limit);
    QFETCH(bool, refused);

    // The body is streamed as the socket drains: the test never holds it.
    ThreadedAnswerServer server(size, declareLength);
    QVERIFY(server.listen());
    HttpClient client;
    if (limit > 0)
        client.setMaxAnswerBytes(limit);
    const qint64 max = client.maxAnswerBytes();
    QVERIFY(max < size || !refused);
    LogCapture log;
    const qint64 baselineKiB = startPeakResident();
    Result result
        = send(client, verb, server.url(QStringLiteral("/api/v1/device/heartbeat")), QJsonObject { { "a", 1 } }, 0);
    // The client's thread busy for a moment while a large answer streams in, as drawing the screen keeps it: the
    // network stack must not read on meanwhile.
    bool busy = size > 64 * 1024 * 1024;
    result.progress([&busy](int, QJsonValue) {
        if (std::exchange(busy, false))
            QThread::msleep(1000);
    });
    const auto outcome = watch(result);
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 60000);
    // The client holds the answer up to the limit and little else. (The sanitizers' quarantine keeps what was freed on
    // the way: some tens of mebibytes.)
    const qint64 grownBytes = (peakResidentKiB() - baselineKiB) * 1024;
    QVERIFY2(grownBytes < max + 160 * 1024 * 1024, qPrintable(QString::number(grownBytes)));

    if (!refused) {
        QVERIFY(outcome->resolved);
        QCOMPARE(outcome->status, 200);
        QCOMPARE(server.written(), size);
        return;
    }
    // No status: whatever the peer said, it is no answer (an upload stays to be sent again); nothing parsed.
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->status, 0);
    QCOMPARE(outcome->body, QJsonValue(HttpClient::answerTooLarge));
    QCOMPARE(
        log.texts(QStringLiteral("[HttpClient] ERROR: Answer larger than %1 bytes refused : ").arg(max)).size(), 1);
    // Refused while it arrives, and the peer held back by TCP meanwhile: it got no further than the limit, what the
    // kernel buffers on both ends, and what the two sides' Qt buffers hold.
    QTRY_COMPARE_WITH_TIMEOUT(server.closed(), 1, 30000);
    const qint64 buffered = kernelBufferMax(QStringLiteral("tcp_rmem")) + kernelBufferMax(QStringLiteral("tcp_wmem"));
    QVERIFY2(server.written() <= max + buffered + 1024 * 1024, qPrintable(QString::number(server.written())));
}

void TestHttpClient::answerInManySmallChunks_data()
{
    QTest::addColumn<int>("chunks"); // of one byte each
    QTest::addColumn<int>("intervalMsec"); // between chunks; 0: all at once
    QTest::addColumn<qint64>("limit"); // 0: the client's default
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonValue>("refusal"); // undefined: the answer is taken

    QTest::newRow("taken") << 300000 << 0 << qint64(0) << 60000 << 200 << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("past the size limit") << 300000 << 0 << qint64(100000) << 60000 << 0
                                         << QJsonValue(HttpClient::answerTooLarge);
    // Trickling on for ever: the time limit ends it, with the status that had come.
    QTest::newRow("past the time limit") << 0 << 20 << qint64(0) << 300 << 200 << QJsonValue("Operation canceled");
}

void TestHttpClient::answerInManySmallChunks()
{
    QFETCH(int, chunks);
    QFETCH(int, intervalMsec);
    QFETCH(qint64, limit);
    QFETCH(int, timeout);
    QFETCH(int, status);
    QFETCH(QJsonValue, refusal);

    // An answer in one-byte chunks: read whole at its end, it used to freeze the program for minutes (the cost grows
    // with the square of the chunks). Read as it comes, the event loop keeps turning and the limits hold.
    ChunkedServer server(chunks, intervalMsec);
    QVERIFY(server.listen());
    HttpClient client;
    if (limit > 0)
        client.setMaxAnswerBytes(limit);
    LogCapture log;
    StallWatch stalls;
    const auto outcome = watch(client.get(server.url(), timeout));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 120000);
    // Generous for a busy machine, where a thread may wait a second or more for a CPU; the answer read whole at its
    // end stalls for minutes.
    QVERIFY2(stalls.longestMsec() < 10000, qPrintable(QString::number(stalls.longestMsec())));
    QCOMPARE(outcome->status, status);
    if (refusal.isUndefined()) {
        QVERIFY(outcome->resolved);
        QCOMPARE(outcome->body, QJsonValue(QString(chunks, QLatin1Char('x'))));
    } else {
        QVERIFY(!outcome->resolved);
        QCOMPARE(outcome->body, refusal);
    }
}

void TestHttpClient::encodedAnswers_data()
{
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("refused");

    // A mebibyte that inflates to a gibibyte.
    QTest::newRow("gzip bomb") << QByteArray("gzip") << gzipOfZeros(1024) << true;
    QTest::newRow("deflate") << QByteArray("Deflate") << qCompress(QByteArray(R"({"a":1})")).mid(4) << true;
    QTest::newRow("unknown") << QByteArray("br") << QByteArray("\x0b\x02\x80{}\x03", 6) << true;
    QTest::newRow("identity") << QByteArray("identity") << QByteArray(R"({"a":1})") << false;
}

void TestHttpClient::encodedAnswers()
{
    QFETCH(QByteArray, encoding);
    QFETCH(QByteArray, body);
    QFETCH(bool, refused);
    QVERIFY(!body.isEmpty());

    HttpTestServer server([&](const HttpTestServer::Request&) {
        Reply reply = HttpTestServer::json(200, body);
        reply.headers << qMakePair(QByteArray("Content-Encoding"), encoding);
        return reply;
    });
    QVERIFY(server.listen());
    HttpClient client;
    LogCapture log;
    const qint64 baselineKiB = startPeakResident();
    const auto outcome = watch(client.get(server.url(QStringLiteral("/api/v1/device/commands"))));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 60000);
    const qint64 grownBytes = (peakResidentKiB() - baselineKiB) * 1024;

    // Nothing inflated: the answer is asked for as it is.
    QVERIFY2(grownBytes < 64 * 1024 * 1024, qPrintable(QString::number(grownBytes)));
    QCOMPARE(server.requests().value(0).headers.value("accept-encoding"), QByteArray("identity"));
    if (!refused) {
        QVERIFY(outcome->resolved);
        QCOMPARE(outcome->body, QJsonValue(object(R"({"a":1})")));
        return;
    }
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->status, 0);
    QCOMPARE(outcome->body, QJsonValue(HttpClient::answerEncoded));
    QCOMPARE(log.texts(QStringLiteral("[HttpClient] ERROR: Answer encoded as '%1' refused : ")
                           .arg(QString::fromLatin1(encoding.toLower())))
                 .size(),
        1);
}

void TestHttpClient::noPasswordInTexts_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("404 with HTML") << "404";
    QTest::newRow("500 without body") << "500";
    QTest::newRow("401 with text") << "401";
    QTest::newRow("connection refused") << "refused";
    QTest::newRow("closed without answer") << "closed";
    QTest::newRow("time-out") << "timeout";
    QTest::newRow("redirect to another scheme") << "redirect";
    QTest::newRow("answer too large") << "large";
    QTest::newRow("success") << "200";
}

void TestHttpClient::noPasswordInTexts()
{
    QFETCH(QString, failure);

    // Passwords as terminals are set up with them, one with an "@" left unencoded.
    const QStringList passwords { QStringLiteral("s3cretpw"), QStringLiteral("s3cr@t") };
    HttpTestServer server([&](const HttpTestServer::Request&) {
        Reply reply;
        if (failure == QLatin1String("404")) {
            reply = HttpTestServer::json(404, "<html><body>Not here</body></html>");
        } else if (failure == QLatin1String("500")) {
            reply = HttpTestServer::json(500, "");
        } else if (failure == QLatin1String("401")) {
            reply = HttpTestServer::json(401, "go away");
        } else if (failure == QLatin1String("timeout")) {
            reply.noAnswer = true;
        } else if (failure == QLatin1String("redirect")) {
            reply = HttpTestServer::redirect(302, QUrl(QStringLiteral("ftp://lane:s3cretpw@127.0.0.1/x")));
        } else {
            reply = HttpTestServer::json(200, "{}");
        }
        return reply;
    });
    QVERIFY(server.listen());
    EndlessAnswerServer large(qint64(1) << 30, false);
    QVERIFY(large.listen());
    QTcpServer rude;
    QVERIFY(rude.listen(QHostAddress::LocalHost));
    connect(&rude, &QTcpServer::newConnection, &rude, [&rude]() { delete rude.nextPendingConnection(); });

    quint16 port = server.port();
    if (failure == QLatin1String("large")) {
        port = large.url().port();
    } else if (failure == QLatin1String("closed")) {
        port = rude.serverPort();
    } else if (failure == QLatin1String("refused")) {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }

    HttpClient client;
    client.setMaxAnswerBytes(256 * 1024);
    LogCapture log;
    QList<std::shared_ptr<Outcome>> outcomes;
    // The password with an "@" makes no valid URL: refused at once, and its text holds the password too.
    for (const QString& password : passwords) {
        const QUrl url(QStringLiteral("http://lane:%1@127.0.0.1:%2/nothing-here").arg(password).arg(port));
        outcomes << watch(client.get(url, failure == QLatin1String("timeout") ? 200 : 30000));
    }
    for (const auto& outcome : outcomes) {
        QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 30000);
        QCOMPARE(outcome->resolved, failure == QLatin1String("200") && outcome == outcomes.first());
        const QString text = Utils::jsonText(outcome->body);
        for (const QString& password : passwords)
            QVERIFY2(!text.contains(password), qPrintable(text));
    }
    const QList<LogCapture::Line> lines = log.lines();
    QVERIFY(!lines.isEmpty());
    for (const LogCapture::Line& line : lines) {
        for (const QString& password : passwords)
            QVERIFY2(!line.text.contains(password), qPrintable(line.text));
        // Nor the user name, which may be a credential of its own.
        if (line.text.startsWith(QLatin1String("[HttpClient] ")))
            QVERIFY2(!line.text.contains(QLatin1String("lane:")), qPrintable(line.text));
    }
}

void TestHttpClient::invalidUrl()
{
    HttpClient client;
    QTest::ignoreMessage(QtCriticalMsg, "[HttpClient] ERROR: Invalid URL : ");
    const Result result = client.post(QUrl(), QJsonObject());
    // Rejected before the call returns.
    const auto outcome = watch(result);
    QVERIFY(outcome->settled);
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->status, 0);
    QCOMPARE(outcome->body, QJsonValue("Invalid URL"));
}

void TestHttpClient::bodyFromAPeerIsLoggedOnOneLine()
{
    // A camera's configuration goes back as text: its line breaks and escape codes must not forge log lines.
    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::json(200, "{}"); });
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    HttpClient client;
    LogCapture log;
    const QString body = QStringLiteral("<config>\n[HttpClient] forged\x1b[0m\n") + QString(9000, QLatin1Char('x'));
    const auto outcome = watch(client.post(server.url(QStringLiteral("/config")), QJsonValue(body)));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 20000);
    QVERIFY(outcome->resolved);
    QCOMPARE(server.requests().value(0).body, body.toUtf8());

    const QStringList data = log.texts(QStringLiteral("[HttpClient] Data : "));
    QCOMPARE(data.size(), 1);
    QVERIFY(
        data.first().startsWith(QStringLiteral("[HttpClient] Data : <config>\\n[HttpClient] forged\\x1b[0m\\nxxx")));
    QVERIFY(data.first().endsWith(QStringLiteral("x... (9033 characters)")));
    QVERIFY(!data.first().contains(QLatin1Char('\n')) && !data.first().contains(QChar(0x1b)));
    QVERIFY(log.texts(QStringLiteral("[HttpClient] forged")).isEmpty());
}

void TestHttpClient::timeout()
{
    HttpTestServer server([](const HttpTestServer::Request&) {
        Reply reply;
        reply.noAnswer = true;
        return reply;
    });
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    HttpClient client;
    QTest::ignoreMessage(QtCriticalMsg, "[HttpClient] ERROR: Request timed-out (timeout=150 msec). Aborting.");
    const auto outcome = watch(client.put(server.url(QStringLiteral("/slow")), QJsonObject { { "a", 1 } }, 150));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 20000);
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->status, 0);
    QCOMPARE(outcome->body, QJsonValue("Operation canceled"));
    // On a busy machine the limit may run out before the request has even reached the server; it is never sent twice.
    QVERIFY(server.requests().size() <= 1);
}

void TestHttpClient::noTimeoutWaits()
{
    HttpTestServer server([](const HttpTestServer::Request&) {
        Reply reply = HttpTestServer::json(200, "[]");
        reply.delayMsec = 300;
        return reply;
    });
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    HttpClient client;
    const auto unlimited = watch(client.get(server.url(), 0));
    const auto generous = watch(client.get(server.url(), 60000));
    QTRY_VERIFY_WITH_TIMEOUT(unlimited->settled && generous->settled, 20000);
    QVERIFY(unlimited->resolved);
    QVERIFY(generous->resolved);
}

void TestHttpClient::bodiesGoOutWithoutDelay_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("road");
    QTest::addColumn<QString>("host");
    for (const bool tls : { false, true }) {
        const char* scheme = tls ? "HTTPS with a client certificate" : "HTTP";
        QTest::addRow("%s, one connection kept open", scheme) << tls << "kept"
                                                              << "127.0.0.1";
        QTest::addRow("%s, a new connection after the server closed one", scheme) << tls << "closed"
                                                                                  << "127.0.0.1";
        QTest::addRow("%s, a second connection beside a busy one", scheme) << tls << "beside"
                                                                           << "127.0.0.1";
    }
    // The peer's addresses are looked up as the network stack looks them up.
    QTest::newRow("HTTP to a host by name") << false << "kept"
                                            << "localhost";
}

void TestHttpClient::bodiesGoOutWithoutDelay()
{
    QFETCH(bool, tls);
    QFETCH(QString, road);
    QFETCH(QString, host);
    // Head and body go out apart: with Nagle's algorithm on, the body would wait for the server's delayed
    // acknowledgement of the head on every upload. The connections an upload may go out on: the one kept open,
    // a new one once the server has closed it (likely with the same descriptor), a second one while the first
    // is busy.
    HttpTestServer server([](const HttpTestServer::Request& request) {
        Reply reply = HttpTestServer::json(201, "{}");
        reply.untilNextRequest = request.target.endsWith("?held");
        return reply;
    });
    server.setKeepAlive(true);
    if (tls)
        server.setTlsConfiguration(m_certs.serverConfiguration(true));
    QVERIFY(server.listen());

    // Another peer of the process on the same port, whose connection is none of the client's business.
    QTcpServer otherPeer;
    if (!otherPeer.listen(QHostAddress(QStringLiteral("127.0.0.2")), server.port()))
        QSKIP(qPrintable(QStringLiteral("No second loopback address: ") + otherPeer.errorString()));
    QTcpSocket other;
    other.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), server.port());
    QVERIFY(other.waitForConnected(20000));
    QVERIFY(!sendsAtOnce(int(other.socketDescriptor())));

    HttpClient client;
    if (tls)
        configureTls(client, QStringLiteral("client"), true);
    const QJsonObject transaction = object(R"({"type":"SCAN","cardUid":"04A1B2C3"})");
    QUrl url = server.url(QStringLiteral("/api/v1/device/transaction"));
    url.setHost(host);
    const auto upload = [&](const QUrl& to) {
        const auto outcome = watch(client.post(to, transaction));
        QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 20000);
        QVERIFY(outcome->resolved);
        QCOMPARE(outcome->status, 201);
    };
    QList<bool> expected { true };
    if (road == QLatin1String("kept")) {
        for (int i = 0; i < 3; ++i)
            upload(url);
    } else if (road == QLatin1String("closed")) {
        upload(url);
        upload(url);
        server.setKeepAlive(false);
        upload(url);
        QTRY_VERIFY_WITH_TIMEOUT(sendsAtOnce(server.port()).isEmpty(), 20000);
        server.setKeepAlive(true);
        upload(url);
        upload(url);
    } else {
        upload(url);
        // The first is answered only once the second has come in, which it cannot on the busy connection.
        QUrl held = url;
        held.setQuery(QStringLiteral("held"));
        const auto first = watch(client.post(held, transaction));
        const auto second = watch(client.post(url, transaction));
        QTRY_VERIFY_WITH_TIMEOUT(first->settled && second->settled, 20000);
        QCOMPARE(first->status, 201);
        QCOMPARE(second->status, 201);
        upload(url);
        expected = { true, true };
    }
    for (const HttpTestServer::Request& request : server.requests())
        QCOMPARE(request.body, QByteArray(R"({"cardUid":"04A1B2C3","type":"SCAN"})"));
    // Every connection that carried an upload, kept open, sends without waiting; the other peer's as it was.
    QCOMPARE(sendsAtOnce(server.port()), expected);
    QVERIFY(!sendsAtOnce(int(other.socketDescriptor())));
}

void TestHttpClient::redirects_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("redirects"); // requests the server sees, less one
    QTest::addColumn<bool>("resolved");

    QTest::newRow("get") << "get"
                         << "/hop/1" << 1 << true;
    QTest::newRow("delete") << "del"
                            << "/hop/1" << 1 << true;
    QTest::newRow("put") << "put"
                         << "/hop/2" << 2 << true;
    QTest::newRow("post") << "post"
                          << "/hop/1" << 1 << true;
    QTest::newRow("ten hops") << "get"
                              << "/hop/10" << 10 << true;
    QTest::newRow("eleven hops") << "post"
                                 << "/hop/11" << 10 << false;
    QTest::newRow("endless loop") << "get"
                                  << "/hop/1000" << 10 << false;
}

void TestHttpClient::redirects()
{
    QFETCH(QString, verb);
    QFETCH(QString, path);
    QFETCH(int, redirects);
    QFETCH(bool, resolved);

    HttpTestServer server;
    server.setHandler([&server](const HttpTestServer::Request& request) { return hopHandler(&server, request); });
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    HttpClient client;
    client.setHeader(QStringLiteral("X-Api-Key"), QStringLiteral("s3cr3t"));
    client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));

    if (!resolved)
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[HttpClient\\] ERROR: Too many redirections"));
    const QJsonObject data { { "uid", "04A1B2C3D4E5F6" } };
    const auto outcome = watch(send(client, verb, server.url(path), data));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 20000);

    QCOMPARE(outcome->resolved, resolved);
    QCOMPARE(server.requests().size(), redirects + 1);
    for (const HttpTestServer::Request& request : server.requests()) {
        QCOMPARE(request.method, server.requests().first().method);
        QCOMPARE(request.headers.value("x-api-key"), QByteArray("s3cr3t"));
        QCOMPARE(request.body, server.requests().first().body);
    }
    if (resolved) {
        QCOMPARE(outcome->status, 200);
        QCOMPARE(server.requests().last().target, QByteArray("/hop/0"));
    } else {
        QCOMPARE(outcome->status, -1);
        const int refusedHop = path.mid(5).toInt() - redirects - 1;
        const QUrl refused = server.url(QStringLiteral("/hop/%1").arg(refusedHop));
        QCOMPARE(outcome->body, QJsonValue(QStringLiteral("Cannot redirect request to : ") + refused.toString()));
    }
}

void TestHttpClient::redirectFromHttpsToHttpIsRefused()
{
    HttpTestServer plain([](const HttpTestServer::Request&) { return HttpTestServer::json(200, "{}"); });
    QVERIFY2(plain.listen(), qPrintable(plain.errorString()));
    HttpTestServer secure;
    secure.setTlsConfiguration(m_certs.serverConfiguration(false));
    secure.setHandler([&](const HttpTestServer::Request& request) {
        if (request.target == "/to-file")
            return HttpTestServer::redirect(301, QUrl(QStringLiteral("file:///etc/hostname")));
        if (request.target == "/to-https")
            return HttpTestServer::redirect(307, secure.url(QStringLiteral("/final")));
        if (request.target == "/final")
            return HttpTestServer::json(200, R"({"secure":true})");
        return HttpTestServer::redirect(302, plain.url(QStringLiteral("/api/v1/device/register")));
    });
    QVERIFY2(secure.listen(), qPrintable(secure.errorString()));

    HttpClient client;
    client.setTLSRootCA(m_certs.path(QStringLiteral("ca.crt")));
    client.setHeader(QStringLiteral("X-Api-Key"), QStringLiteral("s3cr3t"));

    QTest::ignoreMessage(QtCriticalMsg,
        qPrintable("[HttpClient] ERROR: Refusing redirection from HTTPS to HTTP : "
            + plain.url(QStringLiteral("/api/v1/device/register")).toString()));
    const auto downgrade = watch(client.post(secure.url(QStringLiteral("/register")), QJsonObject { { "id", 1 } }));
    QTRY_VERIFY_WITH_TIMEOUT(downgrade->settled, 20000);
    QVERIFY(!downgrade->resolved);
    QCOMPARE(downgrade->status, -1);
    QCOMPARE(downgrade->body,
        QJsonValue("Cannot redirect request to : " + plain.url(QStringLiteral("/api/v1/device/register")).toString()));
    QCOMPARE(plain.requests().size(), 0);

    // Nor may a server send the client to read local files.
    QTest::ignoreMessage(
        QtCriticalMsg, "[HttpClient] ERROR: Refusing redirection to scheme 'file' : file:///etc/hostname");
    const auto toFile = watch(client.get(secure.url(QStringLiteral("/to-file"))));
    QTRY_VERIFY_WITH_TIMEOUT(toFile->settled, 20000);
    QVERIFY(!toFile->resolved);
    QCOMPARE(toFile->status, -1);
    QCOMPARE(toFile->body, QJsonValue("Cannot redirect request to : file:///etc/hostname"));

    // Staying on HTTPS is followed.
    const auto staying = watch(client.get(secure.url(QStringLiteral("/to-https"))));
    QTRY_VERIFY_WITH_TIMEOUT(staying->settled, 20000);
    QVERIFY(staying->resolved);
    QCOMPARE(staying->body, QJsonValue(object(R"({"secure":true})")));
    QCOMPARE(secure.requests().last().headers.value("x-api-key"), QByteArray("s3cr3t"));
}

void TestHttpClient::redirectKeepsDataAndTimeLimit_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("hopDelay"); // before each redirection
    QTest::addColumn<int>("targetDelay"); // before the final answer; -1 never answers
    QTest::addColumn<bool>("resolved");

    QTest::newRow("no limit") << "/moved" << 0 << 0 << 400 << true;
    QTest::newRow("limit longer than the chain") << "/moved" << 20000 << 0 << 400 << true;
    // A redirection used to start afresh with 30 s, whatever the caller had asked for.
    QTest::newRow("target never answers") << "/moved" << 300 << 0 << -1 << false;
    // Each hop is well inside the limit, the chain (over a second) well beyond it.
    QTest::newRow("limit spent over several hops") << "/hop/10" << 500 << 100 << 100 << false;
}

void TestHttpClient::redirectKeepsDataAndTimeLimit()
{
    QFETCH(QString, path);
    QFETCH(int, limit);
    QFETCH(int, hopDelay);
    QFETCH(int, targetDelay);
    QFETCH(bool, resolved);

    HttpTestServer server;
    server.setHandler([&](const HttpTestServer::Request& request) {
        Reply reply = request.target == "/moved"
            ? HttpTestServer::redirect(308, QUrl(QStringLiteral("/new/place"))) // relative target
            : hopHandler(&server, request);
        const bool final = reply.status == 200;
        reply.delayMsec = final ? targetDelay : hopDelay;
        reply.noAnswer = final && targetDelay < 0;
        return reply;
    });
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    HttpClient client;
    client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));

    if (!resolved)
        QTest::ignoreMessage(QtCriticalMsg,
            qPrintable(
                QStringLiteral("[HttpClient] ERROR: Request timed-out (timeout=%1 msec). Aborting.").arg(limit)));
    const auto outcome = watch(client.post(server.url(path), QJsonArray { 1, 2 }, limit));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 20000);
    QCOMPARE(outcome->resolved, resolved);
    // A limit that runs out may do so before a busy machine has followed the first redirection.
    QVERIFY(server.requests().size() >= (resolved ? 2 : 1));
    for (const HttpTestServer::Request& request : server.requests()) {
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.body, QByteArray("[1,2]"));
    }
    if (resolved) {
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests().at(1).target, QByteArray("/new/place"));
        QCOMPARE(outcome->body, QJsonValue(object(R"({"method":"POST","body":"[1,2]"})")));
    } else {
        QCOMPARE(outcome->body, QJsonValue("Operation canceled"));
    }
}

void TestHttpClient::downloadProgress_data()
{
    QTest::addColumn<bool>("withLength");
    QTest::addColumn<QString>("totalWhileLoading");

    QTest::newRow("known size") << true << " / 3.0 MB";
    QTest::newRow("unknown size") << false << " / -- KB";
}

void TestHttpClient::downloadProgress()
{
    QFETCH(bool, withLength);
    QFETCH(QString, totalWhileLoading);

    const QByteArray update(3000000, 'u');
    HttpTestServer server([&](const HttpTestServer::Request&) {
        Reply reply;
        reply.body = update;
        reply.withoutLength = !withLength;
        // The network stack reports progress at most every 100 ms: space the pieces wider.
        reply.pieces = 4;
        reply.pieceIntervalMsec = 150;
        return reply;
    });
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    HttpClient client;
    const auto outcome = watch(client.get(server.url(QStringLiteral("/update.tar"))));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 20000);
    QVERIFY(outcome->resolved);
    QCOMPARE(outcome->body.toString().size(), update.size());

    // Several steps, growing, and complete at the end; while the size is unknown the percentage
    // stays 0 and the total shows as dashes.
    QVERIFY(outcome->progress.size() >= 2);
    for (int i = 1; i < outcome->progress.size(); ++i)
        QVERIFY(outcome->progress.at(i).first >= outcome->progress.at(i - 1).first);
    QVERIFY(outcome->progress.first().first < 100);
    QVERIFY(outcome->progress.first().second.endsWith(totalWhileLoading));
    QCOMPARE(outcome->progress.last(), qMakePair(100, QStringLiteral("Downloaded 3.0 MB / 3.0 MB")));
}

void TestHttpClient::configureTls(HttpClient& client, const QString& clientCertificate, bool rootCA)
{
    if (!clientCertificate.isEmpty()) {
        client.setTLSCert(m_certs.path(clientCertificate + QStringLiteral(".crt")));
        client.setTLSKey(m_certs.path(clientCertificate + QStringLiteral(".key")));
    }
    if (rootCA)
        client.setTLSRootCA(m_certs.path(QStringLiteral("ca.crt")));
}

void TestHttpClient::tls_data()
{
    QTest::addColumn<bool>("requireClientCertificate");
    QTest::addColumn<bool>("foreignServer");
    QTest::addColumn<QString>("clientCertificate");
    QTest::addColumn<bool>("rootCA");
    QTest::addColumn<bool>("ignoreSslErrors");
    QTest::addColumn<bool>("resolved");

    QTest::newRow("client certificate accepted") << true << false << "client" << true << false << true;
    QTest::newRow("no client certificate") << true << false << "" << true << false << false;
    QTest::newRow("certificate from another CA") << true << false << "foreign-client" << true << false << false;
    QTest::newRow("untrusted server") << false << true << "client" << true << false << false;
    QTest::newRow("untrusted server, errors ignored") << false << true << "client" << true << true << true;
    QTest::newRow("no TLS files, server not trusted") << false << false << "" << false << false << false;
    QTest::newRow("no TLS files, errors ignored") << false << false << "" << false << true << true;
}

void TestHttpClient::tls()
{
    QFETCH(bool, requireClientCertificate);
    QFETCH(bool, foreignServer);
    QFETCH(QString, clientCertificate);
    QFETCH(bool, rootCA);
    QFETCH(bool, ignoreSslErrors);
    QFETCH(bool, resolved);

    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::json(200, R"({"ok":1})"); });
    server.setTlsConfiguration(m_certs.serverConfiguration(requireClientCertificate, foreignServer));
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    HttpClient client;
    configureTls(client, clientCertificate, rootCA);
    client.setIgnoreSslErrors(ignoreSslErrors);
    QCOMPARE(client.ignoreSslErrors(), ignoreSslErrors);

    if (ignoreSslErrors)
        QTest::ignoreMessage(
            QtWarningMsg, "[HttpClient] Ignoring SSL Errors ('ignoreSslErrors' is set to 'true' in configuration)");
    const auto outcome = watch(client.post(server.url(QStringLiteral("/api/v1/device/transaction")), QJsonObject()));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 20000);

    QCOMPARE(outcome->resolved, resolved);
    if (resolved) {
        QCOMPARE(outcome->status, 200);
        QCOMPARE(server.requests().size(), 1);
        if (requireClientCertificate)
            QCOMPARE(server.requests().first().peerCertificate.subjectInfo(QSslCertificate::CommonName),
                QStringList { "lane-terminal-test" });
    } else {
        QCOMPARE(outcome->status, 0);
        QVERIFY(outcome->body.isString() && !outcome->body.toString().isEmpty());
        QCOMPARE(server.requests().size(), 0);
    }
}

void TestHttpClient::tlsFilesAreReadForEveryRequest()
{
    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::json(200, "{}"); });
    server.setTlsConfiguration(m_certs.serverConfiguration(true));
    QVERIFY2(server.listen(), qPrintable(server.errorString()));

    const QString certificate = QDir(QDir::currentPath()).filePath(QStringLiteral("device.crt"));
    QFile::remove(certificate);
    HttpClient client;
    client.setTLSCert(certificate);
    client.setTLSKey(m_certs.path(QStringLiteral("client.key")));
    client.setTLSRootCA(m_certs.path(QStringLiteral("ca.crt")));

    // A missing file is logged and the request still goes out, without the certificate.
    QTest::ignoreMessage(QtCriticalMsg, qPrintable("[HttpClient] ERROR: Could not open file : " + certificate));
    const auto missing = watch(client.get(server.url()));
    QTRY_VERIFY_WITH_TIMEOUT(missing->settled, 20000);
    QVERIFY(!missing->resolved);
    QCOMPARE(server.requests().size(), 0);
    QVERIFY(!server.tlsFailures().isEmpty());

    // A folder by that name cannot be read either.
    QVERIFY(QDir().mkdir(certificate));
    QTest::ignoreMessage(QtCriticalMsg, qPrintable("[HttpClient] ERROR: Could not open file : " + certificate));
    const auto folder = watch(client.get(server.url()));
    QTRY_VERIFY_WITH_TIMEOUT(folder->settled, 20000);
    QVERIFY(!folder->resolved);
    QCOMPARE(server.requests().size(), 0);
    QVERIFY(QDir().rmdir(certificate));

    // Nor a pipe, which would hold the request's thread for good, nor a file larger than any CA bundle.
    QCOMPARE(::mkfifo(QFile::encodeName(certificate).constData(), 0600), 0);
    QTest::ignoreMessage(QtCriticalMsg, qPrintable("[HttpClient] ERROR: Could not open file : " + certificate));
    const auto pipe = watch(client.get(server.url()));
    QTRY_VERIFY_WITH_TIMEOUT(pipe->settled, 20000);
    QVERIFY(!pipe->resolved);
    QVERIFY(QFile::remove(certificate));
    {
        QFile large(certificate);
        QVERIFY(large.open(QIODevice::WriteOnly) && large.resize(2 * 1024 * 1024));
    }
    QTest::ignoreMessage(QtCriticalMsg, qPrintable("[HttpClient] ERROR: Could not open file : " + certificate));
    const auto tooLarge = watch(client.get(server.url()));
    QTRY_VERIFY_WITH_TIMEOUT(tooLarge->settled, 20000);
    QVERIFY(!tooLarge->resolved);
    QCOMPARE(server.requests().size(), 0);
    QVERIFY(QFile::remove(certificate));

    // Once the file is there, the next request carries it.
    QVERIFY(QFile::copy(m_certs.path(QStringLiteral("client.crt")), certificate));
    const auto present = watch(client.get(server.url()));
    QTRY_VERIFY_WITH_TIMEOUT(present->settled, 20000);
    QVERIFY2(present->resolved, qPrintable(present->body.toString() + server.tlsFailures().join(';')));
    QCOMPARE(server.requests().size(), 1);
    QFile::remove(certificate);
}

void TestHttpClient::tlsFilesRewrittenInPlace_data()
{
    QTest::addColumn<bool>("leftAlone");
    QTest::newRow("rewritten just after they were read") << false;
    QTest::newRow("rewritten after they had been left alone") << true;
}

void TestHttpClient::tlsFilesRewrittenInPlace()
{
    // A certificate and key renewed in place look, to a glance at the file, much as before: the same file, the same
    // size, and here even the same modification time. The next request must present the new ones all the same, whether
    // they were written just before they were last read or long before.
    QFETCH(bool, leftAlone);
    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::json(200, "{}"); });
    server.setTlsConfiguration(m_certs.serverConfiguration(true));
    QVERIFY2(server.listen(), qPrintable(server.errorString()));

    const auto bytesOf = [this](const QString& name) {
        QFile file(m_certs.path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QMap<QString, QPair<QByteArray, QByteArray>> renewal; // file: foreign bytes, then trusted bytes, padded alike
    for (const QString& suffix : { QStringLiteral(".crt"), QStringLiteral(".key") }) {
        QByteArray before = bytesOf(QStringLiteral("foreign-client") + suffix);
        QByteArray after = bytesOf(QStringLiteral("client") + suffix);
        QVERIFY(!before.isEmpty() && !after.isEmpty());
        const int size = std::max(before.size(), after.size());
        before += QByteArray(size - before.size(), '\n');
        after += QByteArray(size - after.size(), '\n');
        renewal.insert(QStringLiteral("device") + suffix, qMakePair(before, after));
    }
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    };
    QMap<QString, timespec> modified;
    for (auto it = renewal.cbegin(); it != renewal.cend(); ++it) {
        const QString path = QDir::current().filePath(it.key());
        QVERIFY(write(path, it.value().first));
        struct stat status = {};
        QVERIFY(::stat(QFile::encodeName(path).constData(), &status) == 0);
        modified.insert(path, status.st_mtim);
    }
    if (leftAlone) // long enough for any file system's time stamps to tell a later change
        QTest::qWait(4500);
    HttpClient client;
    client.setTLSCert(QDir::current().filePath(QStringLiteral("device.crt")));
    client.setTLSKey(QDir::current().filePath(QStringLiteral("device.key")));
    client.setTLSRootCA(m_certs.path(QStringLiteral("ca.crt")));

    const auto foreign = watch(client.get(server.url()));
    QTRY_VERIFY_WITH_TIMEOUT(foreign->settled, 20000);
    QVERIFY(!foreign->resolved);
    QCOMPARE(server.requests().size(), 0);

    for (auto it = modified.cbegin(); it != modified.cend(); ++it) {
        QVERIFY(write(it.key(), renewal.value(QFileInfo(it.key()).fileName()).second));
        const timespec times[] = { it.value(), it.value() };
        QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(it.key()).constData(), times, 0) == 0);
    }
    const auto renewed = watch(client.get(server.url()));
    QTRY_VERIFY_WITH_TIMEOUT(renewed->settled, 20000);
    QVERIFY2(renewed->resolved, qPrintable(renewed->body.toString() + server.tlsFailures().join(';')));
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().peerCertificate.subjectInfo(QSslCertificate::CommonName),
        QStringList { "lane-terminal-test" });
    for (auto it = modified.cbegin(); it != modified.cend(); ++it)
        QFile::remove(it.key());
}

void TestHttpClient::authenticationIsAskedFor_data()
{
    QTest::addColumn<QString>("verb");
    QTest::newRow("get") << "get";
    // Answering the challenge sends the request again, its body too.
    QTest::newRow("post") << "post";
}

void TestHttpClient::authenticationIsAskedFor()
{
    QFETCH(QString, verb);
    HttpTestServer server([](const HttpTestServer::Request& request) {
        if (request.headers.value("authorization") == "Basic " + QByteArray("admin:1234").toBase64())
            return HttpTestServer::json(200, R"({"deviceInfo":"cam"})");
        Reply reply;
        reply.status = 401;
        reply.headers << qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"camera\""));
        return reply;
    });
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    HttpClient client;
    int asked = 0;
    connect(&client, &HttpClient::authRequired, this, [&asked](QNetworkReply*, QAuthenticator* authenticator) {
        ++asked;
        QCOMPARE(authenticator->realm(), QStringLiteral("camera"));
        authenticator->setUser(QStringLiteral("admin"));
        authenticator->setPassword(QStringLiteral("1234"));
    });
    const QJsonObject trigger { { "trigger", "5f0c8a52" } };
    const auto outcome = watch(send(client, verb, server.url(QStringLiteral("/ISAPI/System/deviceInfo")), trigger));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 20000);
    QVERIFY(outcome->resolved);
    QCOMPARE(asked, 1);
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.requests().last().body,
        verb == QLatin1String("post") ? QByteArray(R"({"trigger":"5f0c8a52"})") : QByteArray());
    QCOMPARE(outcome->body, QJsonValue(object(R"({"deviceInfo":"cam"})")));
}

void TestHttpClient::requestsOfAnotherThread()
{
    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::json(200, R"({"t":1})"); });
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    HttpClient client;
    const QUrl url = server.url();

    QThread worker;
    worker.start();
    std::shared_ptr<Outcome> outcome;
    QObject context;
    context.moveToThread(&worker);
    QMetaObject::invokeMethod(
        &context, [&]() { outcome = watch(client.get(url)); }, Qt::BlockingQueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 20000);
    QVERIFY(outcome->resolved);
    QCOMPARE(outcome->thread, &worker); // answered on the thread that asked

    // The main thread gets a manager of its own.
    const auto local = watch(client.get(url));
    QTRY_VERIFY_WITH_TIMEOUT(local->settled, 20000);
    QVERIFY(local->resolved);
    QCOMPARE(local->thread, QThread::currentThread());

    // The worker's manager goes with the thread.
    worker.quit();
    QVERIFY(worker.wait(20000));
}

void TestHttpClient::destroyedClientRejectsLater_data()
{
    QTest::addColumn<bool>("lookingUp");
    QTest::newRow("request under way") << false;
    // An upload's peer named by a host name the resolver does not answer while the client lives: what the look-up
    // leaves goes with the request (the sanitizer's leak check at the program's end tells).
    QTest::newRow("host look-up under way") << true;
}

void TestHttpClient::destroyedClientRejectsLater()
{
    QFETCH(bool, lookingUp);
    HttpTestServer server([](const HttpTestServer::Request&) {
        Reply reply;
        reply.noAnswer = true;
        return reply;
    });
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    auto client = std::make_unique<HttpClient>();
    HeldLookups held;
    std::shared_ptr<Outcome> outcome;
    if (lookingUp) {
        QVERIFY(held.isHolding());
        QUrl url = server.url(QStringLiteral("/local/Viroduziv/trigger.cgi"));
        url.setHost(QStringLiteral("alpr1.held.invalid"));
        outcome = watch(client->post(url, QJsonObject { { "id", "5f0c8a52" } }, 0));
        QTRY_VERIFY_WITH_TIMEOUT(held.waiting() > 0, 20000);
    } else {
        outcome = watch(client->get(server.url(), 0));
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 20000);
    }

    // Callers hear of it after the client is gone, never inside its destruction.
    client.reset();
    QVERIFY(!outcome->settled);
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, 20000);
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->status, 0);
    QCOMPARE(outcome->body, QJsonValue("Operation canceled"));

    // The look-up ends after its request.
    held.release();
    QTRY_COMPARE_WITH_TIMEOUT(held.waiting(), 0, 20000);
    QVERIFY(server.requests().size() == (lookingUp ? 0 : 1));
}

QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_httpclient.moc"

// Draining a backlog of 10,000 card transactions through the card back-office client as the terminal does it: each
// taken from the store as the next due one, uploaded over HTTPS with the client certificate and the API key to the
// simulated card back office, which keeps the connection open and accepts each at once, and its outcome written back
// to the store, one after the other. Beside it, in the same run, the baselines of the same work without the client:
// the bare QtSql loop that selects the next due row and updates it, on a file of its own made the same way, and the
// same bodies posted one after another, to back offices of their own, by the terminal's HTTP client, by a bare
// QNetworkAccessManager as Qt leaves it and with its connection's delay switched off, and by a bare TLS socket that
// writes each request in one piece without delay on one connection (the least an upload needs); these take turns in
// rounds. The wall times and the ratios are printed, so the figures compare across machines and disks.
//
//   bench_cardbo [--transactions=N]

#include "backend/CardBO.h"
#include "backend/Database.h"
#include "backend/TerminalView.h"
#include "bench/BareStore.h"
#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "common/HttpClient.h"
#include "tools/SimCardBo.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSslKey>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {

using BareStore::drainBare;
using BareStore::kBase;
using BareStore::prepare;

// The terminal as the client reads it; nothing of it matters to an upload.
class BenchTerminal : public Backend::TerminalView
{
public:
    QString serialNum() const override { return QStringLiteral("SN-BENCH"); }
    QString customsId() const override { return QStringLiteral("12"); }
    QString locationId() const override { return QStringLiteral("7"); }
    QString type() const override { return QStringLiteral("CARD_VENDING_MACHINE"); }
    QString cardLevel() const override { return QStringLiteral("OK"); }
    int uptime() const override { return 0; }
    Devices deviceStates() const override { return {}; }
    QList<Camera> cameraStates() const override { return {}; }
    Network networkSettings() const override { return {}; }
    QString softwareVersion() const override { return QStringLiteral("1.0.0"); }
    void startSoftwareUpdate(const QString&, const QString&, const QString&) override { }
    Backend::ESB* esb() const override { return nullptr; }
};

// Sleeps in the event loop between events (a timer wakes it at the limit), so waiting burns no processor time.
bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QTimer limit;
    limit.start(timeoutMs);
    while (!done()) {
        if (clock.hasExpired(timeoutMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

QUrl transactionUrl(const SimCardBo& backOffice)
{
    QUrl url = backOffice.url();
    url.setPath(QStringLiteral("/api/v1/device/transaction"));
    return url;
}

QByteArray bodyOf(int n)
{
    return QJsonDocument(Backend::Transaction::create(Backend::Transaction::Scan, QStringLiteral("SN-BENCH"),
                             QStringLiteral("CARD-%1").arg(n), QString())
                             ->toJson())
        .toJson(QJsonDocument::Compact);
}

QSslConfiguration tlsOf(const SimCardBo& backOffice)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    QFile cert(backOffice.pkiFile(QStringLiteral("client.crt")));
    QFile key(backOffice.pkiFile(QStringLiteral("client.key")));
    QFile ca(backOffice.pkiFile(QStringLiteral("ca.crt")));
    if (cert.open(QIODevice::ReadOnly))
        config.setLocalCertificate(QSslCertificate(cert.readAll(), QSsl::Pem));
    if (key.open(QIODevice::ReadOnly))
        config.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa, QSsl::Pem));
    if (ca.open(QIODevice::ReadOnly))
        config.setCaCertificates({ QSslCertificate(ca.readAll(), QSsl::Pem) });
    config.setProtocol(QSsl::TlsV1_2);
    return config;
}

// The same uploads by a bare QNetworkAccessManager, each posted when the last is answered; with noDelay, its
// connection sends without waiting from the first body on. The number answered 201.
int postQnam(SimCardBo& backOffice, int count, bool noDelay)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(transactionUrl(backOffice));
    request.setSslConfiguration(tlsOf(backOffice));
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("X-API-Key", backOffice.apiKey().toLatin1());
    int answered = 0;
    int settled = 0;
    std::function<void()> post = [&]() {
        QNetworkReply* reply = manager.post(request, bodyOf(settled));
        if (noDelay) {
            QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [&backOffice](qint64 sent, qint64) {
                if (sent > 0)
                    HttpClient::sendWithoutDelay({ QHostAddress(QHostAddress::LocalHost) }, quint16(backOffice.port()));
            });
        }
        QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply]() {
            reply->deleteLater();
            ++settled;
            answered += reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 201 ? 1 : 0;
            if (reply->error() != QNetworkReply::NoError)
                settled = count;
            else if (settled < count)
                post();
        });
    };
    post();
    return spinUntil([&] { return settled >= count; }, 30 * 60 * 1000) ? answered : 0;
}

// The same uploads over one TLS connection by hand: each request's head and body in one write, Nagle off, the
// answer's length read from its head. The number answered 201.
int postSocket(SimCardBo& backOffice, int count)
{
    const QUrl url = transactionUrl(backOffice);
    QSslSocket socket;
    socket.setSslConfiguration(tlsOf(backOffice));
    const QByteArray head = "POST " + url.path().toLatin1() + " HTTP/1.1\r\nHost: " + url.host().toLatin1() + ':'
        + QByteArray::number(url.port()) + "\r\nContent-Type: application/json\r\nX-API-Key: "
        + backOffice.apiKey().toLatin1() + "\r\nConnection: keep-alive\r\nContent-Length: ";
    int answered = 0;
    int settled = 0;
    QByteArray received;
    const auto post = [&]() {
        const QByteArray body = bodyOf(settled);
        socket.write(head + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    };
    QObject::connect(&socket, &QSslSocket::readyRead, &socket, [&]() {
        received += socket.readAll();
        for (;;) {
            const int end = received.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray lower = received.left(end).toLower();
            const int at = lower.indexOf("content-length:");
            const int length = at < 0 ? 0 : lower.mid(at + 15, lower.indexOf('\r', at) - at - 15).trimmed().toInt();
            if (received.size() < end + 4 + length)
                return;
            answered += received.startsWith("HTTP/1.1 201") ? 1 : 0;
            received.remove(0, end + 4 + length);
            if (++settled < count)
                post();
        }
    });
    QObject::connect(&socket, &QSslSocket::disconnected, &socket, [&]() { settled = count; });
    // The back office runs on this thread: the handshake is waited for in the event loop, not blocking.
    QObject::connect(&socket, &QSslSocket::encrypted, &socket, [&]() {
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        post();
    });
    socket.connectToHostEncrypted(url.host(), quint16(url.port()));
    return spinUntil([&] { return settled >= count; }, 30 * 60 * 1000) ? answered : 0;
}

// A back office of its own on a port picked at start, with a throw-away PKI.
std::unique_ptr<SimCardBo> startBackOffice()
{
    SimCardBo::Options options;
    options.apiKey = QStringLiteral("bench-key");
    auto backOffice = std::make_unique<SimCardBo>(options);
    backOffice->start({}, 0);
    if (!backOffice->isReady() || backOffice->port() == 0)
        return nullptr;
    return backOffice;
}

void useBackOffice(Config& config, const SimCardBo& backOffice)
{
    config.set(QStringLiteral("card-bo/url"), backOffice.url().toString());
    config.set(QStringLiteral("card-bo/rootCA"), backOffice.pkiFile(QStringLiteral("ca.crt")));
    config.set(QStringLiteral("card-bo/pubCert"), backOffice.pkiFile(QStringLiteral("client.crt")));
    config.set(QStringLiteral("card-bo/privKey"), backOffice.pkiFile(QStringLiteral("client.key")));
}

// The backlog but one already stored; the last is handed over as a passage hands it over, which starts the drain.
// Returns the number the back office accepted, each once, one at a time, with every outcome in the store.
int drainThroughClient(Config& config, const QString& path, SimCardBo& backOffice, int count)
{
    useBackOffice(config, backOffice);
    Backend::Database store(config, path, &QDateTime::currentDateTime);
    store.setParam(QStringLiteral("apiKey"), backOffice.apiKey());
    BenchTerminal terminal;
    Backend::CardBO::Timing timing;
    timing.firstTickMs = 24 * 3600 * 1000; // uploads only: no registration, no heartbeat
    Backend::CardBO cardBo(config, store, terminal, timing, &QDateTime::currentDateTime);

    cardBo.sendTransaction(Backend::Transaction::create(
        Backend::Transaction::Scan, QStringLiteral("SN-BENCH"), QStringLiteral("CARD-LAST"), QString()));
    const bool drained = spinUntil([&] { return backOffice.acceptedUids().size() >= count; }, 30 * 60 * 1000)
        && spinUntil([&] { return store.transCount(QStringLiteral("PENDING")) == 0; }, 30000);
    if (!drained || backOffice.maxInFlight(SimCardBo::Transaction) != 1
        || store.transCount(QStringLiteral("OK")) != count)
        return 0;
    return backOffice.acceptedUids().size();
}

// The same uploads by the terminal's HTTP client, set up as the back-office client sets it up, each posted when the
// last is answered. Returns the number answered 201.
int postHttpClient(Config& config, SimCardBo& backOffice, int count)
{
    useBackOffice(config, backOffice);
    HttpClient client;
    client.setTLSRootCA(backOffice.pkiFile(QStringLiteral("ca.crt")));
    client.setTLSCert(backOffice.pkiFile(QStringLiteral("client.crt")));
    client.setTLSKey(backOffice.pkiFile(QStringLiteral("client.key")));
    client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    client.setHeader(QStringLiteral("Connection"), QStringLiteral("keep-alive"));
    client.setHeader(QStringLiteral("X-API-Key"), backOffice.apiKey());
    QUrl url = backOffice.url();
    url.setPath(QStringLiteral("/api/v1/device/transaction"));

    int answered = 0;
    int settled = 0;
    std::function<void()> post = [&]() {
        const Backend::Transaction::Ptr transaction = Backend::Transaction::create(
            Backend::Transaction::Scan, QStringLiteral("SN-BENCH"), QStringLiteral("CARD-%1").arg(settled), QString());
        client.post(url, transaction->toJson())
            .done([&](int status, QJsonValue) {
                ++settled;
                answered += status == 201 ? 1 : 0;
                if (settled < count)
                    post();
            })
            .fail([&](int, QJsonValue) { settled = count; });
    };
    post();
    if (!spinUntil([&] { return settled >= count; }, 30 * 60 * 1000))
        return 0;
    return answered;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = BareStore::start(argc, argv);
    if (count == 0)
        return 2;

    QTemporaryDir dir;
    // The API key lives in user settings: the benchmark's own, not those of whoever runs it.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("settings"))));
    Config config(dir.filePath(QStringLiteral("gui.conf")), ConfigDefaults::table());
    const QString clientPath = dir.filePath(QStringLiteral("terminal.db"));
    const QString barePath = dir.filePath(QStringLiteral("bare.db"));
    const QString type = QStringLiteral("SCAN");
    const QString recordId = QStringLiteral("0");
    if (!prepare(config, clientPath, count - 1, type, recordId) || !prepare(config, barePath, count, type, recordId))
        return 1;
    const std::unique_ptr<SimCardBo> clientBackOffice = startBackOffice();
    const std::unique_ptr<SimCardBo> httpBackOffice = startBackOffice();
    const std::unique_ptr<SimCardBo> qnamBackOffice = startBackOffice();
    const std::unique_ptr<SimCardBo> socketBackOffice = startBackOffice();
    const std::unique_ptr<SimCardBo> fastQnamBackOffice = startBackOffice();
    if (!clientBackOffice || !httpBackOffice || !qnamBackOffice || !socketBackOffice || !fastQnamBackOffice) {
        std::fprintf(stderr, "the simulated back office did not start\n");
        return 1;
    }

    QElapsedTimer timer;
    timer.start();
    const int clientDrained = drainThroughClient(config, clientPath, *clientBackOffice, count);
    const double clientMs = double(timer.nsecsElapsed()) / 1e6;

    timer.restart();
    const int bareDrained
        = drainBare(barePath, QDateTime::currentDateTime(), QStringLiteral(R"({"status":"ACCEPTED"})"));
    const double bareMs = double(timer.nsecsElapsed()) / 1e6;

    // The uploads alone: fewer of them, each kind measured the same way, in rounds that take the kinds in turn, so that
    // a change of the machine's load while they run falls on all of them alike.
    const int uploads = std::min(count, 1000);
    const int rounds = std::max(1, std::min(5, uploads / 100));
    int httpPosted = 0;
    int qnamPosted = 0;
    int fastQnamPosted = 0;
    int socketPosted = 0;
    double httpMs = 0;
    double qnamMs = 0;
    double fastQnamMs = 0;
    double socketMs = 0;
    const auto timed = [&timer](double& ms, int& posted, const std::function<int()>& post) {
        timer.restart();
        posted += post();
        ms += double(timer.nsecsElapsed()) / 1e6;
        // What a round left for deletion (a client's network manager, its thread and connection) goes now, as the
        // program's event loop would: kept, it made each later round of that kind walk more descriptors.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    for (int round = 0; round < rounds; ++round) {
        const int n = uploads / rounds + (round < uploads % rounds ? 1 : 0);
        timed(httpMs, httpPosted, [&] { return postHttpClient(config, *httpBackOffice, n); });
        timed(fastQnamMs, fastQnamPosted, [&] { return postQnam(*fastQnamBackOffice, n, true); });
        timed(socketMs, socketPosted, [&] { return postSocket(*socketBackOffice, n); });
        timed(qnamMs, qnamPosted, [&] { return postQnam(*qnamBackOffice, n, false); });
    }

    if (clientDrained != count || bareDrained != count || httpPosted != uploads || qnamPosted != uploads
        || socketPosted != uploads || fastQnamPosted != uploads) {
        std::fprintf(stderr,
            "of %d: %d drained through the client, %d by the bare SQL loop; of %d: %d posted by the HTTP client, %d "
            "by the bare network access manager, %d by the bare socket\n",
            count, clientDrained, bareDrained, uploads, httpPosted, qnamPosted, socketPosted);
        return 1;
    }
    std::printf("client drain, %d transactions (next due, HTTPS upload, outcome stored): %10.1f ms %8.1f us each\n",
        count, clientMs, clientMs * 1000 / count);
    std::printf("bare QtSql loop, same select and update:                               %10.1f ms %8.1f us each\n",
        bareMs, bareMs * 1000 / count);
    std::printf("HTTPS uploads, %d one after another, terminal's HTTP client:          %10.1f ms %8.1f us each\n",
        uploads, httpMs, httpMs * 1000 / uploads);
    std::printf("  the same by a bare QNetworkAccessManager:                            %10.1f ms %8.1f us each\n",
        qnamMs, qnamMs * 1000 / uploads);
    std::printf("  the same by a bare QNetworkAccessManager, its connection without delay: %7.1f ms %8.1f us each\n",
        fastQnamMs, fastQnamMs * 1000 / uploads);
    std::printf("  the same by a bare TLS socket, one write each, no delay:             %10.1f ms %8.1f us each\n",
        socketMs, socketMs * 1000 / uploads);
    const double socketEach = socketMs / uploads;
    std::printf("ratio upload, HTTP client / bare socket:                               %10.2f\n", httpMs / socketMs);
    std::printf("ratio upload, HTTP client / bare QNetworkAccessManager:                %10.2f\n", httpMs / qnamMs);
    std::printf("ratio upload, HTTP client / bare QNetworkAccessManager without delay:  %10.2f\n", httpMs / fastQnamMs);
    std::printf("ratio client drain / bare SQL:                                         %10.2f\n", clientMs / bareMs);
    std::printf("ratio client drain / (bare SQL + bare socket):                         %10.2f\n",
        clientMs / (bareMs + socketEach * count));
    std::fflush(stdout);
    return 0;
}

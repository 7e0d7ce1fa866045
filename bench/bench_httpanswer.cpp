// Reading a large answer: a 3.9 MB JSON answer (a blacklist of about 55,000 cards) fetched over HTTP from a peer in a
// thread of its own, by the terminal's HTTP client and, in the same run, by a bare QNetworkAccessManager that reads
// the answer as it comes as the client does, with the network stack's unread part capped at 4 KiB, at 64 KiB and not
// capped at all. The answer comes once with its length and once in chunks of 8 KiB. The kinds take turns in rounds;
// the median time of each and the ratios are printed, so the figures compare across machines.
//
//   bench_httpanswer [--rounds=N]

#include "common/HttpClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr qint64 KiB = 1024;

// A blacklist as the back office sends it, compact JSON of about 3.9 MB; after a blank, so that the client takes it as
// text and its parsing is not timed.
QByteArray blacklist()
{
    QByteArray body = " [";
    for (int i = 0; body.size() < 3900000; ++i) {
        if (i > 0)
            body += ',';
        body += "{\"uid\":\"04A1B2C3" + QByteArray::number(i, 16).rightJustified(6, '0')
            + "\",\"reason\":\"LOST\",\"since\":\"2024-03-01T08:00:00Z\"}";
    }
    return body + "]";
}

// Answers every request on a kept connection with the body: with its length, or, for "/chunked", in chunks of 8 KiB.
class AnswerServer : public QObject
{
public:
    explicit AnswerServer(QByteArray body)
        : m_server(this) // moves to the peer's thread with it
        , m_body(std::move(body))
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }

    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_server.serverPort(); }

private:
    void serve(QTcpSocket* socket)
    {
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head = QByteArray()]() mutable {
            head += socket->readAll();
            const int end = head.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const bool chunked = head.startsWith("GET /chunked ");
            head.remove(0, end + 4);
            if (!chunked) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                    + QByteArray::number(m_body.size()) + "\r\n\r\n" + m_body);
                return;
            }
            QByteArray answer
                = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
            for (int at = 0; at < m_body.size(); at += 8 * KiB) {
                const QByteArray chunk = m_body.mid(at, 8 * KiB);
                answer += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
            }
            socket->write(answer + "0\r\n\r\n");
        });
    }

    QTcpServer m_server;
    QByteArray m_body;
};

// Runs the event loop until done, at most a minute.
bool spinUntil(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    QTimer limit;
    limit.start(60000);
    while (!done()) {
        if (clock.hasExpired(60000))
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// One fetch by a bare network access manager that reads the answer as it comes, the unread part capped at cap bytes
// (0: no cap); the milliseconds it took, or -1 when the answer did not come whole.
double fetchBare(QNetworkAccessManager& manager, const QUrl& url, qint64 cap, int size)
{
    QElapsedTimer clock;
    clock.start();
    QNetworkRequest request(url);
    request.setRawHeader("Accept-Encoding", "identity");
    QNetworkReply* reply = manager.get(request);
    reply->setReadBufferSize(cap);
    // As the client does: the network stack forgets a cap set before it starts.
    QMetaObject::invokeMethod(
        reply, [reply, cap]() { reply->setReadBufferSize(cap); }, Qt::QueuedConnection);
    QByteArray body;
    bool finished = false;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&]() { body.append(reply->readAll()); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [&]() {
        body.append(reply->readAll());
        finished = true;
    });
    const bool done = spinUntil([&] { return finished; });
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    const bool whole = done && reply->error() == QNetworkReply::NoError && body.size() == size;
    delete reply;
    return whole ? ms : -1;
}

double fetchClient(HttpClient& client, const QUrl& url)
{
    QElapsedTimer clock;
    clock.start();
    bool settled = false;
    bool whole = false;
    client.get(url)
        .done([&](int status, QJsonValue body) {
            settled = true;
            whole = status == 200 && body.isString();
        })
        .fail([&](int, QJsonValue) { settled = true; });
    const bool done = spinUntil([&] { return settled; });
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    return done && whole ? ms : -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The client's request lines would be timed too.
    QLoggingCategory::setFilterRules(QStringLiteral("lane.httpclient.info=false\nlane.httpclient.debug=false"));
    int rounds = 30;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
    }

    const QByteArray body = blacklist();
    QThread serverThread;
    serverThread.start();
    auto* server = new AnswerServer(body);
    server->moveToThread(&serverThread);
    bool listening = false;
    QMetaObject::invokeMethod(
        server, [&]() { listening = server->listen(); }, Qt::BlockingQueuedConnection);
    if (!listening) {
        std::fprintf(stderr, "the answering peer did not listen\n");
        return 1;
    }

    struct Kind
    {
        const char* name;
        qint64 cap; // -1: the terminal's HTTP client
    };
    const Kind kinds[] = { { "terminal's HTTP client", -1 }, { "bare, unread part capped at 4 KiB", 4 * KiB },
        { "bare, unread part capped at 64 KiB", 64 * KiB }, { "bare, not capped", 0 } };
    int status = 0;
    for (const char* path : { "/blacklist", "/chunked" }) {
        const QUrl url(QStringLiteral("http://127.0.0.1:%1%2").arg(server->port()).arg(QLatin1String(path)));
        HttpClient client;
        QNetworkAccessManager manager;
        std::vector<std::vector<double>> times(std::size(kinds));
        // The first fetch of each opens its connection; it is not counted.
        for (int round = -1; round < rounds; ++round) {
            for (std::size_t k = 0; k < std::size(kinds); ++k) {
                const double ms
                    = kinds[k].cap < 0 ? fetchClient(client, url) : fetchBare(manager, url, kinds[k].cap, body.size());
                if (ms < 0) {
                    std::fprintf(stderr, "%s: %s did not get the whole answer\n", path, kinds[k].name);
                    status = 1;
                }
                if (round >= 0)
                    times[k].push_back(ms);
            }
        }
        std::printf("answer of %.1f MB %s, median of %d fetches:\n", body.size() / 1e6,
            std::strcmp(path, "/chunked") == 0 ? "in chunks of 8 KiB" : "with its length", rounds);
        std::vector<double> medians;
        for (std::size_t k = 0; k < std::size(kinds); ++k) {
            medians.push_back(median(times[k]));
            std::printf("  %-40s %8.2f ms\n", kinds[k].name, medians.back());
        }
        const char* label = std::strcmp(path, "/chunked") == 0 ? "chunked" : "length";
        std::printf("ratio %s, bare 4 KiB / bare 64 KiB: %8.2f\n", label, medians[1] / medians[2]);
        std::printf("ratio %s, HTTP client / bare 64 KiB: %8.2f\n", label, medians[0] / medians[2]);
        std::printf("ratio %s, HTTP client / bare 4 KiB: %8.2f\n", label, medians[0] / medians[1]);
    }
    std::fflush(stdout);

    QMetaObject::invokeMethod(
        server, [server]() { delete server; }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return status;
}

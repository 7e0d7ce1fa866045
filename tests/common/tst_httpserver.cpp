/*
 * Tests HttpServer and its incremental Parser. The parser is fed rows of request bytes, first in
 * the chunks a peer might send and then one byte at a time, and must reach Complete with the same
 * Request or with none; limits and overflowing lengths must give TooLarge. Real listeners are then
 * started on the loopback and driven by RawPeer sockets. Each check looks at the fixed reply, at
 * the requestReceived signal with its sender address and Request, and at the log lines of closed
 * connections caught by LogCapture. The same path covers timeouts, connection and buffer limits
 * under floods, preference for listed peers, and the listen and close errors.
 */
#include "common/HttpServer.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

using Status = HttpServer::Parser::Status;
using Request = HttpServer::Request;
using OptionalRequest = std::optional<Request>;

// Needed so that QTest::addColumn and QFETCH can carry Status and OptionalRequest as row data.
Q_DECLARE_METATYPE(Status)
Q_DECLARE_METATYPE(OptionalRequest)

namespace {

// The only bytes a peer is expected to get back. Rows compare the received bytes with it exactly,
// so any header added to the reply breaks them.
const QByteArray okReply = QByteArrayLiteral("HTTP/1.1 200 OK\r\n\r\n");

// The length is taken as raw text, so rows can declare lengths that are not numbers or that
// overflow. With no body the declared body stays outstanding; postWithLength("2", "ok") gives a
// complete request.
QByteArray postWithLength(const QByteArray& length, const QByteArray& body = {})
{
    return "POST /push HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n" + body;
}

// A peer writing raw bytes to the listener, the way a camera would, and keeping what it gets back.
class RawPeer
{
public:
    // From another local address when one is given ("127.0.0.2"): a host other than the cameras'.
    explicit RawPeer(quint16 port, const QHostAddress& from = QHostAddress())
    {
        // Bytes are gathered across every read, so the whole reply can be compared once the socket
        // has closed.
        QObject::connect(&socket, &QTcpSocket::readyRead, [this]() { received += socket.readAll(); });
        if (!from.isNull())
            socket.bind(from);
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    // False when the connection fails or is not made within WaitUntilDefaultMs.
    bool connected() { return socket.waitForConnected(WaitUntilDefaultMs); }

    void write(const QByteArray& bytes)
    {
        socket.write(bytes);
        // Flushing sends the bytes now rather than at the next event loop turn, so the waits
        // between chunks really separate them.
        socket.flush();
    }

    // Writes each chunk as a packet of its own: the listener must see them in separate reads.
    void writeChunks(const QList<QByteArray>& chunks)
    {
        // The event loop runs during each 20 ms wait, so replies keep arriving in received
        // meanwhile; there is no wait before the first chunk.
        for (int i = 0; i < chunks.size(); ++i) {
            if (i > 0)
                QTest::qWait(20);
            write(chunks.at(i));
        }
    }

    // True at once if already unconnected, otherwise waits up to WaitUntilDefaultMs for
    // disconnected.
    bool waitClosed()
    {
        if (socket.state() == QAbstractSocket::UnconnectedState)
            return true;
        QSignalSpy spy(&socket, &QTcpSocket::disconnected);
        return spy.wait(WaitUntilDefaultMs);
    }

    // Left public: tests read the socket state and the received bytes directly.
    QTcpSocket socket;
    QByteArray received;
};

} // namespace

// Each slot is a Qt Test function; a slot ending in _data fills the rows for the slot of the same
// name without it.
class TestHttpServer : public QObject
{
    Q_OBJECT

private slots:
    void parser_data();
    void parser();
    void parserLimits_data();
    void parserLimits();
    void parserStartsAfreshAfterARequest();

    void rawRequests_data();
    void rawRequests();
    void interleavedConnections();
    void peerClosingRightAfterItsRequest();
    void limitsCloseTheConnection_data();
    void limitsCloseTheConnection();
    void idleConnectionIsClosed();
    void slowRequestIsClosedAtItsDeadline();
    void floodOfConnections_data();
    void floodOfConnections();
    void floodIsNotLoggedLineByLine();
    void strangersGiveWayToCameras_data();
    void strangersGiveWayToCameras();
    void listenRefusesPortsOutOfRange_data();
    void listenRefusesPortsOutOfRange();
    void listenFailureAndRestart();
    void listenAddress();

private:
    // The returned server has port 0 if listening failed, which every caller checks first with
    // QVERIFY2.
    std::unique_ptr<HttpServer> startServer();
};

// Requests as the cameras and worse peers write them. Each row is cut into chunks as they
// arrive in separate reads; the same rows go through a real socket in rawRequests().
static void addRequestRows()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<OptionalRequest>("expected");

    // Only the method, the path without its query and the body make up the Request; the Host
    // header plays no part.
    QTest::newRow("post with query string") << QList<QByteArray> {
        "POST /alpr/result?id=5&x=1 HTTP/1.1\r\nHost: 10.0.0.2\r\nContent-Length: 5\r\n\r\nhello"
    } << OptionalRequest(Request { "POST", "/alpr/result", "hello" });
    QTest::newRow("LF-only header lines")
        << QList<QByteArray> { "POST /ccr HTTP/1.1\nHost: cam\nContent-Length: 3\n\nabc" }
        << OptionalRequest(Request { "POST", "/ccr", "abc" });
    // Once the header has ended at LF LF, the CR LF CR LF inside the body stays body: 6 bytes,
    // "a\r\n\r\nb".
    QTest::newRow("LF-only header, body holding a CR LF blank line")
        << QList<QByteArray> { "POST /ccr HTTP/1.1\nContent-Length: 6\n\na\r\n\r\nb" }
        << OptionalRequest(Request { "POST", "/ccr", "a\r\n\r\nb" });
    // The header name is matched without regard to case, and the spaces around the value are
    // ignored.
    QTest::newRow("mixed-case Content-Length")
        << QList<QByteArray> { "PUT /x HTTP/1.1\r\ncOnTeNt-LeNgTh:   4  \r\n\r\n{}{}" }
        << OptionalRequest(Request { "PUT", "/x", "{}{}" });
    QTest::newRow("body split across packets")
        << QList<QByteArray> { "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234", "567", "89" }
        << OptionalRequest(Request { "POST", "/x", "0123456789" });
    // The blank line itself is cut between "\r" and "\nok", so the end of the header must be found
    // across reads.
    QTest::newRow("header and its blank line split across packets") << QList<QByteArray> { "POST /x HTTP/1.1\r\nConte",
        "nt-Length: 2\r\n\r", "\nok" } << OptionalRequest(Request { "POST", "/x", "ok" });
    QTest::newRow("no body") << QList<QByteArray> { "GET /status?verbose HTTP/1.1\r\nHost: cam\r\n\r\n" }
                             << OptionalRequest(Request { "GET", "/status", {} });
    QTest::newRow("zero Content-Length") << QList<QByteArray> { "POST /hb HTTP/1.1\r\nContent-Length: 0\r\n\r\n" }
                                         << OptionalRequest(Request { "POST", "/hb", {} });
    // Only Content-Length bytes are taken; the rest is not part of this request.
    QTest::newRow("bytes after the body are dropped")
        << QList<QByteArray> { "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nokEXTRA" }
        << OptionalRequest(Request { "POST", "/x", "ok" });
    // A length that is not a number, or that is negative, gives a complete request with an empty
    // body rather than a refusal.
    QTest::newRow("Content-Length not a number")
        << QList<QByteArray> { "POST /x HTTP/1.1\r\nContent-Length: five\r\n\r\n" }
        << OptionalRequest(Request { "POST", "/x", {} });
    QTest::newRow("negative Content-Length") << QList<QByteArray> { "POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n" }
                                             << OptionalRequest(Request { "POST", "/x", {} });
    // The size is explicit because the NUL bytes would otherwise end the literal: 20 + 19 + 2
    // header bytes and 4 body bytes make 45.
    QTest::newRow("binary body with NUL bytes")
        << QList<QByteArray> { QByteArray("POST /img HTTP/1.1\r\nContent-Length: 4\r\n\r\n\0\x01\xff\0", 45) }
        << OptionalRequest(Request { "POST", "/img", QByteArray("\0\x01\xff\0", 4) });
    // A request line that cannot be read still completes the parse, but with no Request.
    QTest::newRow("garbage request line") << QList<QByteArray> { "\x01\x02\x03 ???\r\n\r\n" } << OptionalRequest();
    QTest::newRow("request line without target") << QList<QByteArray> { "GARBAGE\r\n\r\n" } << OptionalRequest();
    // The size 41 keeps the NUL and the one-byte body "z"; the parse completes with no Request.
    QTest::newRow("NUL before the target")
        << QList<QByteArray> { QByteArray("POST\0 /x HTTP/1.1\r\nContent-Length: 1\r\n\r\nz", 41) }
        << OptionalRequest();
}

void TestHttpServer::parser_data()
{
    addRequestRows();
}

// Checking status before each feed requires every chunk but the last to leave the parser
// Incomplete.
void TestHttpServer::parser()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(OptionalRequest, expected);

    HttpServer::Parser parser;
    Status status = Status::Incomplete;
    for (const QByteArray& chunk : chunks) {
        QCOMPARE(status, Status::Incomplete);
        status = parser.handleRequest(chunk);
    }
    QCOMPARE(status, Status::Complete);
    QCOMPARE(parser.request(), expected);

    // Byte by byte the outcome must be the same: a peer may cut its request anywhere.
    const QByteArray whole = chunks.join();
    HttpServer::Parser bytewise;
    status = Status::Incomplete;
    int fed = 0;
    // Feeding stops at Complete, so bytes after the body ("EXTRA") are not fed; after a request
    // the parser starts afresh and would take them as a new one.
    while (status == Status::Incomplete && fed < whole.size())
        status = bytewise.handleRequest(whole.mid(fed++, 1));
    QCOMPARE(status, Status::Complete);
    QCOMPARE(bytewise.request(), expected);
}

void TestHttpServer::parserLimits_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Status>("status");
    QTest::addColumn<int>("bodySize");

    // Builds a header section of exactly size bytes, blank line included. start is 25 bytes and
    // end is 23, so size 100 gets 52 pad bytes.
    const auto headerOfSize = [](int size) -> QByteArray {
        const QByteArray start = "POST /x HTTP/1.1\r\nX-Pad: ";
        const QByteArray end = "\r\nContent-Length: 1\r\n\r\n";
        return start + QByteArray(size - start.size() - end.size(), 'a') + end;
    };
    const int maxHeader = int(HttpServer::Parser::maxHeaderSize);
    // The trailing "b" is the one-byte body. A header section of maxHeader bytes passes, and one
    // more byte gives TooLarge, so the limit counts the terminating blank line.
    QTest::newRow("header section at its limit") << headerOfSize(maxHeader) + "b" << Status::Complete << 1;
    QTest::newRow("header section one byte over") << headerOfSize(maxHeader + 1) + "b" << Status::TooLarge << 0;
    // The padding alone already passes the limit, so the parse gives TooLarge instead of waiting
    // forever for the blank line.
    QTest::newRow("header without end reaching the limit")
        << "GET /x HTTP/1.1\r\nX-Pad: " + QByteArray(maxHeader, 'a') << Status::TooLarge << 0;

    const QByteArray maxBody = QByteArray::number(HttpServer::Parser::maxBodySize);
    QTest::newRow("body at its limit") << postWithLength(maxBody, QByteArray(int(HttpServer::Parser::maxBodySize), 'b'))
                                       << Status::Complete << int(HttpServer::Parser::maxBodySize);
    // Refused from the header alone, before any body byte arrives.
    QTest::newRow("body one byte over") << postWithLength(QByteArray::number(HttpServer::Parser::maxBodySize + 1))
                                        << Status::TooLarge << 0;
    // In 32 bits these lengths wrap to 5, and negative: neither may pass for a small body.
    QTest::newRow("length wrapping 32 bits") << postWithLength("4294967301", "12345") << Status::TooLarge << 0;
    // 3000000000 is above 2^31 and would be negative as a 32-bit int.
    QTest::newRow("length over 2^31") << postWithLength("3000000000") << Status::TooLarge << 0;
    // Unlike "five", a number too big for 64 bits is refused as too large rather than read as no
    // length.
    QTest::newRow("length beyond 64 bits") << postWithLength("99999999999999999999999") << Status::TooLarge << 0;
}

void TestHttpServer::parserLimits()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Status, status);
    QFETCH(int, bodySize);

    HttpServer::Parser parser;
    QCOMPARE(parser.handleRequest(bytes), status);
    // A request is present only after Complete.
    QCOMPARE(parser.request().has_value(), status == Status::Complete);
    if (parser.request())
        QCOMPARE(parser.request()->body.size(), bodySize);
}

// After Complete, the bytes left over ("GET /left-over") are dropped, and request() is empty again
// while the next request is incomplete.
void TestHttpServer::parserStartsAfreshAfterARequest()
{
    HttpServer::Parser parser;
    QCOMPARE(parser.handleRequest(postWithLength("3", "abc") + "GET /left-over"), Status::Complete);
    QCOMPARE(parser.request(), OptionalRequest(Request { "POST", "/push", "abc" }));

    QCOMPARE(parser.handleRequest("PUT /next HTTP/1.1\nContent-Length: 2\n\n"), Status::Incomplete);
    QCOMPARE(parser.request(), OptionalRequest());
    QCOMPARE(parser.handleRequest("xy"), Status::Complete);
    QCOMPARE(parser.request(), OptionalRequest(Request { "PUT", "/next", "xy" }));
}

std::unique_ptr<HttpServer> TestHttpServer::startServer()
{
    auto server = std::make_unique<HttpServer>();
    // Beside other tests' listeners, on the loopback only.
    server->setListenAddress(QHostAddress::LocalHost);
    // The report of closed connections soon, so that a row need not wait seconds for it.
    server->setRefusalReportMsec(50);
    // Port 0 lets the system pick a free port, read back with serverPort().
    server->listen(0);
    return server;
}

namespace {

// The report lines of closed connections.
QStringList refusalReports(const LogCapture& log)
{
    // Keeps only the report lines, whatever else the listener logs.
    return log.texts(QStringLiteral("[HttpServer] WARN: Connections closed : "));
}

} // namespace

void TestHttpServer::rawRequests_data()
{
    addRequestRows();
}

// The parser rows again, this time through a socket. Even a row with no Request gets okReply, but
// no signal.
void TestHttpServer::rawRequests()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(OptionalRequest, expected);

    const auto server = startServer();
    QVERIFY2(server->serverPort() != 0, "no listener: its error is logged above");
    QSignalSpy spy(server.get(), &HttpServer::requestReceived);

    RawPeer peer(server->serverPort());
    QVERIFY(peer.connected());
    peer.writeChunks(chunks);
    // The listener closes the connection after answering, so the reply is complete once this
    // returns.
    QVERIFY(peer.waitClosed());

    // Every complete request gets the same fixed answer, understood or not.
    QCOMPARE(peer.received, okReply);
    QCOMPARE(spy.count(), expected ? 1 : 0);
    if (expected) {
        QCOMPARE(spy.at(0).at(1).value<Request>(), *expected);
        const auto address = spy.at(0).at(0).value<QHostAddress>();
        // The sender address may come as an IPv4-mapped IPv6 address; converting through
        // toIPv4Address compares only its IPv4 part.
        QCOMPARE(QHostAddress(address.toIPv4Address()), QHostAddress(QHostAddress::LocalHost));
    }
}

// Each connection keeps its own parse state. The second completes while the first's 8-byte body
// ("fir", "st-", "bo") is still outstanding.
void TestHttpServer::interleavedConnections()
{
    const auto server = startServer();
    QVERIFY2(server->serverPort() != 0, "no listener: its error is logged above");
    QSignalSpy spy(server.get(), &HttpServer::requestReceived);

    RawPeer first(server->serverPort());
    RawPeer second(server->serverPort());
    QVERIFY(first.connected());
    QVERIFY(second.connected());

    first.write("POST /first HTTP/1.1\r\nContent-Length: 8\r\n\r\nfir");
    QTest::qWait(20);
    second.write("POST /second HTTP/1.1\r\nContent-Len");
    QTest::qWait(20);
    first.write("st-");
    QTest::qWait(20);
    second.write("gth: 6\r\n\r\nsecond");
    QVERIFY(second.waitClosed());
    QCOMPARE(second.received, okReply);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(1).value<Request>(), (Request { "POST", "/second", "second" }));

    // The first connection must still be open after the second was answered.
    QCOMPARE(first.socket.state(), QAbstractSocket::ConnectedState);
    first.write("bo");
    QVERIFY(first.waitClosed());
    QCOMPARE(first.received, okReply);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(1).value<Request>(), (Request { "POST", "/first", "first-bo" }));
}

// Bytes that arrived before the peer closed must still yield a request, even with no one left to
// answer.
void TestHttpServer::peerClosingRightAfterItsRequest()
{
    const auto server = startServer();
    QVERIFY2(server->serverPort() != 0, "no listener: its error is logged above");
    QSignalSpy spy(server.get(), &HttpServer::requestReceived);
    RawPeer peer(server->serverPort());
    QVERIFY(peer.connected());
    peer.write(postWithLength("4", "last"));
    peer.socket.disconnectFromHost();
    QVERIFY(spy.wait(WaitUntilDefaultMs));
    QCOMPARE(spy.at(0).at(1).value<Request>(), (Request { "POST", "/push", "last" }));
}

void TestHttpServer::limitsCloseTheConnection_data()
{
    QTest::addColumn<QByteArray>("bytes");

    // The row names give the limits: 70 KiB of padding exceeds 64 KiB, and 33554433 is 32 MiB plus
    // one.
    QTest::newRow("header section over 64 KiB") << "POST /x HTTP/1.1\r\nX-Pad: " + QByteArray(70 * 1024, 'a');
    QTest::newRow("body over 32 MiB") << postWithLength("33554433");
    QTest::newRow("length wrapping 32 bits") << postWithLength("4294967301", "12345");
}

// An oversized request is closed without any reply or signal, reported once as too large, and the
// listener goes on serving.
void TestHttpServer::limitsCloseTheConnection()
{
    QFETCH(QByteArray, bytes);

    const auto server = startServer();
    QVERIFY2(server->serverPort() != 0, "no listener: its error is logged above");
    QSignalSpy spy(server.get(), &HttpServer::requestReceived);
    RawPeer peer(server->serverPort());
    QVERIFY(peer.connected());

    LogCapture log;
    peer.write(bytes);
    QVERIFY(peer.waitClosed());
    QCOMPARE(peer.received, QByteArray());
    QCOMPARE(spy.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(refusalReports(log),
        QStringList { "[HttpServer] WARN: Connections closed : request too large x 1 (from : 127.0.0.1)" },
        WaitUntilDefaultMs);

    // The listener keeps serving others.
    RawPeer next(server->serverPort());
    QVERIFY(next.connected());
    next.write(postWithLength("2", "ok"));
    QVERIFY(next.waitClosed());
    QCOMPARE(next.received, okReply);
    QCOMPARE(spy.count(), 1);
}

// Checks the 30000 ms default, then a 100 ms idle limit. A connection holding part of a body
// counts as idle, just like a silent one.
void TestHttpServer::idleConnectionIsClosed()
{
    const auto server = startServer();
    QVERIFY2(server->serverPort() != 0, "no listener: its error is logged above");
    QCOMPARE(server->idleTimeoutMsec(), 30000);
    server->setIdleTimeoutMsec(100);
    // A 2000 ms report period gathers both closes into the one report line checked below.
    server->setRefusalReportMsec(2000);
    QSignalSpy spy(server.get(), &HttpServer::requestReceived);

    RawPeer silent(server->serverPort());
    RawPeer halfway(server->serverPort());
    QVERIFY(silent.connected());
    QVERIFY(halfway.connected());
    LogCapture log;
    halfway.write("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");

    QVERIFY(silent.waitClosed());
    QVERIFY(halfway.waitClosed());
    QCOMPARE(silent.received, QByteArray());
    QCOMPARE(halfway.received, QByteArray());
    QCOMPARE(spy.count(), 0);
    // Both in one line.
    QTRY_COMPARE_WITH_TIMEOUT(refusalReports(log),
        QStringList { "[HttpServer] WARN: Connections closed : idle x 2 (from : 127.0.0.1)" }, WaitUntilDefaultMs);
}

// Checks the 30000 ms default. A 300 ms deadline with a 60000 ms idle limit shows that steady
// activity does not extend the deadline.
void TestHttpServer::slowRequestIsClosedAtItsDeadline()
{
    const auto server = startServer();
    QVERIFY2(server->serverPort() != 0, "no listener: its error is logged above");
    QCOMPARE(server->requestTimeoutMsec(), 30000);
    // The idle limit held far beyond the request's: only the deadline can close the dribbler.
    server->setIdleTimeoutMsec(60000);
    server->setRequestTimeoutMsec(300);
    QSignalSpy spy(server.get(), &HttpServer::requestReceived);

    // A header byte every 20 ms, and the header never ends: activity does not move the deadline.
    RawPeer dribbler(server->serverPort());
    QVERIFY(dribbler.connected());
    dribbler.write("POST /x HTTP/1.1\r\nX-Pad: ");
    // Writes only while connected, so the dripping stops once the listener has closed the
    // connection.
    QTimer drip;
    QObject::connect(&drip, &QTimer::timeout, [&dribbler]() {
        if (dribbler.socket.state() == QAbstractSocket::ConnectedState)
            dribbler.write("a");
    });
    drip.start(20);
    LogCapture log;
    QVERIFY(dribbler.waitClosed());
    QCOMPARE(dribbler.received, QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(refusalReports(log),
        QStringList { "[HttpServer] WARN: Connections closed : request not complete in time x 1 (from : 127.0.0.1)" },
        WaitUntilDefaultMs);

    // A request that completes in time is answered as usual; its connection gets a deadline no busy machine reaches.
    server->setRequestTimeoutMsec(60000);
    RawPeer prompt(server->serverPort());
    QVERIFY(prompt.connected());
    prompt.write(postWithLength("2", "ok"));
    QVERIFY(prompt.waitClosed());
    QCOMPARE(prompt.received, okReply);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(1).value<Request>(), (Request { "POST", "/push", "ok" }));
}

// Each row names the log prefix of the limit it should trigger.
void TestHttpServer::floodOfConnections_data()
{
    QTest::addColumn<int>("attackers");
    QTest::addColumn<int>("maxConnections");
    QTest::addColumn<int>("rounds"); // of 8 KiB body chunks from every attacker; none when 0
    QTest::addColumn<QString>("warning");

    // 12 peers declaring 1 MiB bodies and sending none, against 4 places, hit the connection
    // limit.
    QTest::newRow("places held without a body")
        << 12 << 4 << 0 << "[HttpServer] WARN: Connections closed : too many connections x ";
    // 16 places fit all 12 peers and the camera. Each round adds 12 × 8 KiB = 96 KiB, so by the
    // second round the 128 KiB buffer limit is passed.
    QTest::newRow("large bodies sent slowly")
        << 12 << 16 << 40 << "[HttpServer] WARN: Connections closed : too many bytes buffered x ";
}

// Many peers declaring large bodies hold connections and memory while a camera pushes a small
// request: the camera is still answered, and the listener never holds more than its limit.
void TestHttpServer::floodOfConnections()
{
    QFETCH(int, attackers);
    QFETCH(int, maxConnections);
    QFETCH(int, rounds);
    QFETCH(QString, warning);

    const auto server = startServer();
    QVERIFY2(server->serverPort() != 0, "no listener: its error is logged above");
    // Checks the defaults before the row's limits replace them.
    QCOMPARE(server->maxConnections(), 32);
    QCOMPARE(server->maxBufferedBytes(), qint64(64 * 1024 * 1024));
    const qint64 maxBuffered = 128 * 1024;
    server->setMaxConnections(maxConnections);
    server->setMaxBufferedBytes(maxBuffered);
    QSignalSpy spy(server.get(), &HttpServer::requestReceived);
    LogCapture log;

    // What the listener holds, looked at whenever the event loop turns.
    qint64 mostBuffered = 0;
    // A 0 ms timer fires on every event loop turn, so mostBuffered keeps the highest bufferedBytes
    // seen during the test.
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
        [&mostBuffered, &server]() { mostBuffered = std::max(mostBuffered, server->bufferedBytes()); });
    sampler.start(0);

    const QByteArray largeHeader = postWithLength(QByteArray::number(1024 * 1024));
    const auto isOpen
        = [](const std::unique_ptr<RawPeer>& peer) { return peer->socket.state() == QAbstractSocket::ConnectedState; };
    std::vector<std::unique_ptr<RawPeer>> flood;
    // Drops the peers the listener has closed and opens new ones, each declaring a 1 MiB body,
    // until there are attackers of them again.
    const auto attack = [&]() {
        // Whoever the listener closed comes back at once, so the flood goes on all along.
        std::vector<std::unique_ptr<RawPeer>> open;
        for (auto& peer : flood) {
            if (isOpen(peer))
                open.push_back(std::move(peer));
        }
        flood = std::move(open);
        while (int(flood.size()) < attackers) {
            flood.push_back(std::make_unique<RawPeer>(server->serverPort()));
            QVERIFY(flood.back()->connected());
            flood.back()->write(largeHeader);
        }
    };
    attack();

    // The camera's push comes in two parts, with the flood's bytes in between when there are any.
    const QByteArray photo(4 * 1024, 'p');
    // With 40 rounds the camera connects in round 20 and finishes in round 21, with the flood's
    // chunks in between. With 0 rounds, both halves go out in round 0.
    const int cameraRound = rounds / 2;
    std::unique_ptr<RawPeer> camera;
    const QByteArray chunk(8 * 1024, 'x');
    // The loop runs rounds + 1 times, so the camera's checks still run when rounds is 0.
    for (int round = 0; round <= rounds; ++round) {
        if (round == cameraRound) {
            camera = std::make_unique<RawPeer>(server->serverPort());
            QVERIFY(camera->connected());
            camera->write(postWithLength(QByteArray::number(photo.size()), photo.left(photo.size() / 2)));
        }
        if (round == std::min(cameraRound + 1, rounds)) {
            camera->write(photo.mid(photo.size() / 2));
            QVERIFY(camera->waitClosed());
            QCOMPARE(camera->received, okReply);
            QCOMPARE(spy.count(), 1);
            QCOMPARE(spy.at(0).at(1).value<Request>(), (Request { "POST", "/push", photo }));
        }
        if (round < rounds) {
            for (auto& peer : flood) {
                if (isOpen(peer))
                    peer->write(chunk);
            }
            QTest::qWait(10);
            attack();
        }
    }

    // No more connections stay open than the limit allows, the camera's place included.
    QTRY_VERIFY_WITH_TIMEOUT(
        std::count_if(flood.cbegin(), flood.cend(), isOpen) <= maxConnections - 1, WaitUntilDefaultMs);
    // A nonzero peak shows the sampler saw buffering at all, so the upper bound below means
    // something.
    QVERIFY(mostBuffered > 0);
    QVERIFY2(mostBuffered <= maxBuffered, qPrintable(QString::number(mostBuffered)));
    // Only the row's own warning prefix is looked for.
    QTRY_VERIFY_WITH_TIMEOUT(!log.texts(warning).isEmpty(), WaitUntilDefaultMs);
    QCOMPARE(spy.count(), 1);
    sampler.stop();
}

// With 4 places, 36 of the 40 connections are closed. A 60000 ms report period holds the report
// back while they are counted.
void TestHttpServer::floodIsNotLoggedLineByLine()
{
    const auto server = startServer();
    server->setMaxConnections(4);
    server->setRefusalReportMsec(60000);
    QSignalSpy spy(server.get(), &HttpServer::requestReceived);
    LogCapture log;
    // 40 connections that hold their place with a header and no body: 36 of them closed for the others.
    std::vector<std::unique_ptr<RawPeer>> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(std::make_unique<RawPeer>(server->serverPort()));
        QVERIFY(flood.back()->connected());
        flood.back()->write(postWithLength("1000"));
    }
    const auto isOpen
        = [](const std::unique_ptr<RawPeer>& peer) { return peer->socket.state() == QAbstractSocket::ConnectedState; };
    QTRY_COMPARE_WITH_TIMEOUT(int(std::count_if(flood.cbegin(), flood.cend(), isOpen)), 4, WaitUntilDefaultMs);
    // Each connection at the debug level only, and nothing else yet: the closed ones wait for the report.
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[HttpServer] ")), QStringList());
    // The report, once, in one line.
    server->setRefusalReportMsec(0);
    QTRY_COMPARE_WITH_TIMEOUT(refusalReports(log),
        QStringList { "[HttpServer] WARN: Connections closed : too many connections x 36 (from : 127.0.0.1)" },
        WaitUntilDefaultMs);
    QCOMPARE(spy.count(), 0);
}

// With 4 places, one camera leaves 3 for the 40 strangers, so 37 are closed; four cameras leave
// none, so all 10 are closed.
void TestHttpServer::strangersGiveWayToCameras_data()
{
    QTest::addColumn<int>("cameras"); // connections from the cameras' address holding a place, half-pushed
    QTest::addColumn<int>("strangers"); // then connections from another host, each holding a place
    QTest::addColumn<int>("strangersOpen"); // how many of those are open at the end

    QTest::newRow("one camera among a flood") << 1 << 40 << 3;
    QTest::newRow("cameras hold every place: strangers closed at once") << 4 << 10 << 0;
}

// A camera's push is never closed for a stranger's connection, however many strangers come.
void TestHttpServer::strangersGiveWayToCameras()
{
    QFETCH(int, cameras);
    QFETCH(int, strangers);
    QFETCH(int, strangersOpen);

    const QHostAddress stranger(QStringLiteral("127.0.0.2"));
    const auto server = startServer();
    server->setMaxConnections(4);
    server->setRefusalReportMsec(60000);
    server->setPreferredPeers({ QHostAddress(QHostAddress::LocalHost) });
    QSignalSpy spy(server.get(), &HttpServer::requestReceived);
    LogCapture log;

    const QByteArray photo(4 * 1024, 'p');
    std::vector<std::unique_ptr<RawPeer>> pushes;
    for (int i = 0; i < cameras; ++i) {
        pushes.push_back(std::make_unique<RawPeer>(server->serverPort()));
        QVERIFY(pushes.back()->connected());
        pushes.back()->write(postWithLength(QByteArray::number(photo.size()), photo.left(photo.size() / 2)));
    }
    std::vector<std::unique_ptr<RawPeer>> flood;
    for (int i = 0; i < strangers; ++i) {
        flood.push_back(std::make_unique<RawPeer>(server->serverPort(), stranger));
        QVERIFY(flood.back()->connected());
        flood.back()->write(postWithLength("1000"));
    }
    const auto isOpen
        = [](const std::unique_ptr<RawPeer>& peer) { return peer->socket.state() == QAbstractSocket::ConnectedState; };
    // Strangers come in after the cameras, so only the places the cameras leave can stay open to
    // them.
    QTRY_COMPARE_WITH_TIMEOUT(
        int(std::count_if(flood.cbegin(), flood.cend(), isOpen)), strangersOpen, WaitUntilDefaultMs);

    // Every camera's push goes through.
    for (auto& push : pushes)
        push->write(photo.mid(photo.size() / 2));
    for (auto& push : pushes) {
        QVERIFY(push->waitClosed());
        QCOMPARE(push->received, okReply);
    }
    QCOMPARE(spy.count(), cameras);
    for (int i = 0; i < cameras; ++i)
        QCOMPARE(spy.at(i).at(1).value<Request>(), (Request { "POST", "/push", photo }));
    server->setRefusalReportMsec(0);
    // Strangers closed are strangers - strangersOpen, e.g. 40 - 3 = 37, all reported from
    // 127.0.0.2.
    QTRY_COMPARE_WITH_TIMEOUT(refusalReports(log),
        QStringList {
            QStringLiteral("[HttpServer] WARN: Connections closed : too many connections x %1 (from : 127.0.0.2)")
                .arg(strangers - strangersOpen) },
        WaitUntilDefaultMs);
}

void TestHttpServer::listenRefusesPortsOutOfRange_data()
{
    QTest::addColumn<int>("port");
    // As a quint16, 70000 wraps to 70000 - 65536 = 4464, and -1 would become 65535; both must be
    // refused instead.
    QTest::newRow("would wrap to 4464") << 70000;
    QTest::newRow("negative") << -1;
}

void TestHttpServer::listenRefusesPortsOutOfRange()
{
    QFETCH(int, port);
    HttpServer server;
    server.setListenAddress(QHostAddress::LocalHost);
    // The info line is logged with the port as given, before the failure.
    QTest::ignoreMessage(
        QtInfoMsg, qPrintable("[HttpServer] Listening for HTTP requests on : 127.0.0.1:" + QString::number(port)));
    QTest::ignoreMessage(
        QtCriticalMsg, qPrintable("[HttpServer] ERROR: Failed to listen : invalid port " + QString::number(port)));
    server.listen(port);
    QCOMPARE(server.serverPort(), quint16(0));
}

// The occupier holds a port on every address, so listening on the loopback at that port fails.
// After that, the server can still listen again.
void TestHttpServer::listenFailureAndRestart()
{
    QTcpServer occupier;
    QVERIFY2(occupier.listen(QHostAddress::Any), qPrintable(occupier.errorString()));
    const quint16 taken = occupier.serverPort();

    HttpServer server;
    server.setListenAddress(QHostAddress::LocalHost);
    QTest::ignoreMessage(
        QtInfoMsg, qPrintable("[HttpServer] Listening for HTTP requests on : 127.0.0.1:" + QString::number(taken)));
    QTest::ignoreMessage(QtCriticalMsg, "[HttpServer] ERROR: Failed to listen : The bound address is already in use");
    server.listen(taken);
    // After a failed listen, serverPort() is 0.
    QCOMPARE(server.serverPort(), quint16(0));
    server.close(); // not listening: nothing to say

    server.listen(0);
    const quint16 first = server.serverPort();
    QVERIFY(first != 0);
    server.listen(0); // closes the first listener before opening the next
    QVERIFY(server.serverPort() != 0);
    QTcpSocket stale;
    stale.connectToHost(QHostAddress::LocalHost, first);
    // The first port refuses connections once replaced, unless the system happened to give the
    // same port again.
    QVERIFY(!stale.waitForConnected(WaitUntilDefaultMs) || server.serverPort() == first);

    QTest::ignoreMessage(QtInfoMsg, "[HttpServer] Stopped listening for HTTP requests");
    server.close();
    QCOMPARE(server.serverPort(), quint16(0));
}

// The program listens on every address of the terminal, where its cameras push; a test keeps its listener on the
// loopback. Each listener has its own address, whatever another one of the process was given.
void TestHttpServer::listenAddress()
{
    // Without setListenAddress, a server listens on every address.
    HttpServer everywhere;
    HttpServer loopback;
    loopback.setListenAddress(QHostAddress::LocalHost);
    QCOMPARE(everywhere.listenAddress(), QHostAddress(QHostAddress::Any));
    QCOMPARE(loopback.listenAddress(), QHostAddress(QHostAddress::LocalHost));

    // The info line shows the port as given (0), not the one the system picks.
    QTest::ignoreMessage(QtInfoMsg, "[HttpServer] Listening for HTTP requests on : 0.0.0.0:0");
    everywhere.listen(0);
    QTest::ignoreMessage(QtInfoMsg, "[HttpServer] Listening for HTTP requests on : 127.0.0.1:0");
    loopback.listen(0);
    QVERIFY(everywhere.serverPort() != 0);
    QVERIFY(loopback.serverPort() != 0);

    // Another local address reaches the one listening everywhere and not the one on the loopback.
    const QHostAddress other(QStringLiteral("127.0.0.2"));
    QTcpSocket reaches;
    reaches.connectToHost(other, everywhere.serverPort());
    QVERIFY2(reaches.waitForConnected(WaitUntilDefaultMs), qPrintable(reaches.errorString()));
    QTcpSocket refused;
    refused.connectToHost(other, loopback.serverPort());
    QVERIFY(!refused.waitForConnected(WaitUntilDefaultMs));
    QCOMPARE(refused.error(), QAbstractSocket::ConnectionRefusedError);
    QTcpSocket local;
    local.connectToHost(QHostAddress::LocalHost, loopback.serverPort());
    QVERIFY2(local.waitForConnected(WaitUntilDefaultMs), qPrintable(local.errorString()));
}

// Runs the tests under a QCoreApplication; the .moc include is needed because the Q_OBJECT class
// is declared in this .cpp.
QTEST_GUILESS_MAIN(TestHttpServer)
#include "tst_httpserver.moc"

/*
 * Tests the simulated recognition cameras from the outside, with raw HTTP requests over TCP and a
 * local HttpServer that records every push a camera sends. Before each test function and each data
 * row, init builds a fresh camera set and listener, and cleanup drops them afterwards, so no mode,
 * fault or configuration carries over. run sends JSON control commands through the builtin
 * SimRegistry and keeps the result so a test can read its error. pointAtListener uploads a
 * configuration from configured, so a camera's pushes land on the listener under a path that
 * starts with the camera's name. The tests then check answer statuses and times, push counts and
 * bodies, and members of the snapshot.
 */
#include "common/HttpServer.h"
#include "support/WaitUntil.h"
#include "tools/SimCameras.h"
#include "tools/SimRegistry.h"

#include <QDomDocument>
#include <QDomElement>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

// An answer as it came over the wire.
struct Answer
{
    int status = 0; // 0: no answer (refused, or none in time)
    // head is the status line and headers without the blank line; body is everything after it,
    // even if it came short.
    QByteArray head;
    QByteArray body;
    qint64 ms = 0; // from the request to the answer
};

// One raw HTTP request to a camera, as a terminal sends it.
Answer request(const SimCamera& camera, const QByteArray& method, const QString& target, const QByteArray& body = {},
    const QByteArray& headers = {}, int timeoutMs = 3000)
{
    // Returned unchanged, with status 0, when the connection or the answer fails.
    Answer answer;
    QTcpSocket socket;
    QElapsedTimer clock;
    // Started before connecting, so ms includes the connection time.
    clock.start();
    socket.connectToHost(camera.address(), camera.port());
    // The connection gets its own one second, apart from timeoutMs.
    if (!socket.waitForConnected(1000))
        return answer;
    // Content-Length is always sent, 0 for a bodiless GET, and Host is always "camera". Each extra
    // header line the caller gives must end in CRLF.
    socket.write(method + ' ' + target.toUtf8() + " HTTP/1.1\r\nHost: camera\r\n" + headers
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray received;
    // Polls the socket and stops once the headers and as many body bytes as Content-Length
    // announces have arrived, or when the time runs out.
    waitUntil(
        [&] {
            received += socket.readAll();
            const int end = received.indexOf("\r\n\r\n");
            if (end < 0)
                return false;
            // The digits after the 16 characters of "Content-Length: ", up to the next CR, matched
            // case-sensitively. For "Content-Length: 2\r\n\r\nOK" the blank line starts at 17, so
            // it waits for 17 + 4 + 2 = 23 bytes, which is all of it.
            const int length = received.mid(received.indexOf("Content-Length: ") + 16).split('\r').value(0).toInt();
            return received.size() >= end + 4 + length;
        },
        timeoutMs);
    // Parses whatever arrived, even after a timeout; with no blank line yet (refused, dropped or
    // silent) the answer keeps status 0.
    const int end = received.indexOf("\r\n\r\n");
    if (end < 0)
        return answer;
    answer.head = received.left(end);
    answer.body = received.mid(end + 4);
    // The second space-separated field of the status line, so "HTTP/1.1 404 Not Found" gives 404.
    answer.status = answer.head.split(' ').value(1).toInt();
    answer.ms = clock.elapsed();
    return answer;
}

// Builds a camera configuration whose result push goes to pushUrl + "/plate" and whose heartbeat
// goes to pushUrl + "/heartbeat". Only the result push follows enabled; the heartbeat is always
// enabled. The two-argument arg fills %1 and %2 in one pass.
QString configured(const QString& pushUrl, const QString& enabled = "1")
{
    return QString(
        "<?xml version=\"1.0\"?>\n<config>\n <vorez camera_id=\"7\"/>\n"
        " <result_push enabled=\"%2\" url=\"%1/plate\"/>\n <heartbeat_push enabled=\"1\" url=\"%1/heartbeat\"/>\n"
        "</config>\n")
        .arg(pushUrl, enabled);
}

} // namespace

// The simulated recognition cameras as a terminal and a person at the desk meet them: each on its own address, the
// requests they answer, the configuration that says where they push, what their modes and the endpoint faults do to
// a trigger and its push, their credentials, and the control commands they take or refuse.
class TestSimCameras : public QObject
{
    Q_OBJECT

private slots:
    // Called by QTest before each test function and each data row.
    void init();
    void cleanup();

    void eachOnItsOwnAddress();
    void answers_data();
    void answers();
    void configurationSaysWhereToPush();
    void modes_data();
    void modes();
    void credentials_data();
    void credentials();
    void endpointFaults_data();
    void endpointFaults();
    void heartbeatAndUnaskedPush();
    void commands_data();
    void commands();
    void refusedOptions_data();
    void refusedOptions();

private:
    // Runs JSON commands against this set only and answers whether the result says ok.
    bool run(const QString& commands);
    // Configures a camera to push to the test's listener.
    bool pointAtListener(SimCamera& camera);

    // Owns the cameras under test; it is rebuilt for every function and row.
    std::unique_ptr<SimCameras> m_sims;
    std::unique_ptr<HttpServer> m_listener;
    // Each request the listener received, with the peer it came from, in order of arrival.
    QList<QPair<QHostAddress, HttpServer::Request>> m_pushes;
    // The whole result of the last run, kept for its error text.
    QJsonObject m_lastResult;
};

void TestSimCameras::init()
{
    SimCameras::Options options;
    // Only the credentials test gets a user; every other test sends no Authorization and expects
    // its requests to be answered.
    options.user = QTest::currentTestFunction() == QByteArray("credentials") ? "root" : "";
    options.password = "secret";
    m_sims = std::make_unique<SimCameras>(options);
    // isReady is checked right after this call, so the cameras must be serving by the time it
    // returns.
    m_sims->start({}, 0);
    QVERIFY(m_sims->isReady());
    // The member outlives a test, so pushes from the last one are dropped here.
    m_pushes.clear();
    m_listener = std::make_unique<HttpServer>();
    m_listener->setListenAddress(QHostAddress::LocalHost);
    // Port 0 lets the system pick a free port; pointAtListener reads it back with serverPort.
    m_listener->listen(0);
    connect(m_listener.get(), &HttpServer::requestReceived, this,
        [this](const QHostAddress& peer, const HttpServer::Request& request) {
            m_pushes.append({ peer, request });
        });
}

void TestSimCameras::cleanup()
{
    // Both are released so that the next init starts with fresh cameras, no pending faults and an
    // empty listener.
    m_listener.reset();
    m_sims.reset();
}

bool TestSimCameras::run(const QString& commands)
{
    m_lastResult = SimRegistry::builtin().run({ m_sims.get() }, commands.toUtf8());
    return m_lastResult.value("ok").toBool();
}

bool TestSimCameras::pointAtListener(SimCamera& camera)
{
    const QString target = QString("http://127.0.0.1:%1/%2").arg(m_listener->serverPort()).arg(camera.name());
    // The configuration is uploaded by POST to the camera's own directory; only a 200 counts.
    return request(camera, "POST", camera.applicationPath() + "/alpr.cgi", configured(target).toUtf8()).status == 200;
}

void TestSimCameras::eachOnItsOwnAddress()
{
    QStringList seen;
    for (SimCamera* camera : m_sims->cameras()) {
        seen.append(camera->name() + '@' + camera->address().toString());
        QVERIFY(camera->port() != 0);
        QCOMPARE(
            camera->url().toString(), QString("http://%1:%2").arg(camera->address().toString()).arg(camera->port()));
        // Each camera answers device information on its own address and port.
        QCOMPARE(request(*camera, "POST", "/axis-cgi/basicdeviceinfo.cgi").status, 200);
    }
    // Four cameras in this order, on consecutive loopback addresses.
    QCOMPARE(seen, QStringList({ "alpr1@127.0.0.2", "alpr2@127.0.0.3", "ccr1@127.0.0.4", "ccr2@127.0.0.5" }));
    QStringList endpoints;
    for (SimEndpoint* endpoint : m_sims->endpoints())
        endpoints.append(endpoint->name());
    // The endpoints follow the same names in the same order.
    QCOMPARE(endpoints, SimCamera::Names);
    const QJsonObject snapshot = m_sims->snapshot();
    // QJsonObject keys come back sorted, so this holds only if Names is sorted and the snapshot
    // has exactly these members.
    QCOMPARE(snapshot.keys(), SimCamera::Names);
    // ccr1's factory container code.
    QCOMPARE(snapshot.value("ccr1").toObject().value("code").toString(), "MSCU1234565");
    QCOMPARE(snapshot.value("alpr2").toObject().value("url").toString(), m_sims->camera("alpr2")->url().toString());

    // One port for all of them, each on its own address.
    SimCameras::Options options;
    options.names = QStringList { "alpr2", "ccr2" };
    // alpr1 still holds this port on its own address while the second set starts, so readiness
    // shows the other addresses can share it.
    options.port = m_sims->camera("alpr1")->port();
    SimCameras fixed(options);
    fixed.start({}, 0);
    QVERIFY(fixed.isReady());
    QCOMPARE(fixed.cameras().size(), 2);
    for (SimCamera* camera : fixed.cameras())
        QCOMPARE(camera->port(), options.port);
}

void TestSimCameras::answers_data()
{
    QTest::addColumn<QString>("camera");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("contains");

    QTest::newRow("plate camera's device information")
        << "alpr1" << QByteArray("POST") << "/axis-cgi/basicdeviceinfo.cgi" << 200
        << R"("ProdFullName":"SimCam ALPR 3100")";
    QTest::newRow("container camera's device information")
        << "ccr2" << QByteArray("POST") << "/axis-cgi/basicdeviceinfo.cgi" << 200 << R"("SerialNumber":"SIMCCR2")";
    QTest::newRow("plate camera's configuration")
        << "alpr2" << QByteArray("GET") << "/local/Viroduziv/alpr.cgi" << 200 << R"(<vorez camera_id="102")";
    // A container camera serves from its own directory, not the plate cameras' one.
    QTest::newRow("container camera's configuration, in its own directory")
        << "ccr1" << QByteArray("GET") << "/local/Daduvuzovuzo/alpr.cgi" << 200 << R"(<vorez camera_id="201")";
    QTest::newRow("a trigger") << "alpr1" << QByteArray("GET") << "/local/Viroduziv/trigger.cgi?id=p-1" << 200 << "OK";
    // The plate cameras' directory does not exist on a container camera.
    QTest::newRow("the other kind's directory: not found")
        << "ccr1" << QByteArray("GET") << "/local/Viroduziv/trigger.cgi?id=p-1" << 404 << "";
    QTest::newRow("another path: not found") << "alpr1" << QByteArray("GET") << "/index.html" << 404 << "";
    // The body sent is the unclosed XML that answers sends with every POST.
    QTest::newRow("a configuration that is no XML: refused")
        << "alpr1" << QByteArray("POST") << "/local/Viroduziv/alpr.cgi" << 400 << "Malformed XML";
}

void TestSimCameras::answers()
{
    QFETCH(QString, camera);
    QFETCH(QByteArray, method);
    QFETCH(QString, target);
    QFETCH(int, status);
    QFETCH(QString, contains);

    SimCamera& sim = *m_sims->camera(camera);
    const QString factory = sim.configuration();
    // Every POST carries malformed XML: the device information ignores it and answers 200, while
    // the configuration refuses it with 400.
    const Answer answer
        = request(sim, method, target, method == "POST" ? QByteArray("<config><unclosed") : QByteArray());
    QCOMPARE(answer.status, status);
    // An empty expected text is contained in any body, so the not-found rows check the status
    // only.
    QVERIFY2(answer.body.contains(contains.toUtf8()), answer.body.constData());
    // No request in the table, answered or refused, may change the stored configuration.
    QCOMPARE(sim.configuration(), factory);
}

void TestSimCameras::configurationSaysWhereToPush()
{
    SimCamera& camera = *m_sims->camera("alpr2");
    // Before any configuration the camera has nowhere to push.
    QVERIFY(camera.pushUrl().isEmpty());
    QVERIFY(pointAtListener(camera));
    const QString base = QString("http://127.0.0.1:%1/alpr2").arg(m_listener->serverPort());
    QCOMPARE(camera.pushUrl(), QUrl(base + "/plate"));
    QCOMPARE(camera.heartbeatUrl(), QUrl(base + "/heartbeat"));
    // The camera records each result push address it was given.
    QCOMPARE(camera.uploadedPushUrls(), QStringList { base + "/plate" });
    // Served as stored.
    QCOMPARE(request(camera, "GET", "/local/Viroduziv/alpr.cgi").body, configured(base).toUtf8());

    // Disabled: it pushes nowhere.
    QCOMPARE(request(camera, "POST", "/local/Viroduziv/alpr.cgi", configured(base, "0").toUtf8()).status, 200);
    // With result_push disabled the push address is cleared again.
    QVERIFY(camera.pushUrl().isEmpty());
    // The trigger is still answered; only its push fails.
    QCOMPARE(request(camera, "GET", "/local/Viroduziv/trigger.cgi?id=p-2").status, 200);
    // The push attempt ends after the answer, so its record is awaited. It is kept with an error
    // and never reaches the listener.
    QVERIFY(waitUntil([&] { return camera.pushes().size() == 1; }));
    QVERIFY(!camera.pushes().first().error.isEmpty());
    QVERIFY(m_pushes.isEmpty());
}

void TestSimCameras::modes_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QList<int>>("statuses"); // of three triggers; 0: refused
    QTest::addColumn<int>("pushes");
    QTest::addColumn<bool>("reading"); // the pushes are readings
    QTest::addColumn<bool>("pushedFirst"); // the push reached the listener before the answer
    QTest::addColumn<int>("minMs"); // of the answer, or of the push after it

    QTest::newRow("normal") << R"({"cmd":"camera","name":"alpr1","mode":"normal"})" << QList<int> { 200, 200, 200 } << 3
                            << true << false << 0;
    // The first two triggers fail with 500; only the third is taken and pushed.
    QTest::newRow("failing two triggers") << R"({"cmd":"camera","name":"alpr1","mode":"failTrigger","count":2})"
                                          << QList<int> { 500, 500, 200 } << 1 << true << false << 0;
    QTest::newRow("no push") << R"({"cmd":"camera","name":"alpr1","mode":"noPush"})" << QList<int> { 200, 200, 200 }
                             << 0 << true << false << 0;
    QTest::newRow("malformed push") << R"({"cmd":"camera","name":"alpr1","mode":"malformedPush"})"
                                    << QList<int> { 200, 200, 200 } << 3 << false << false << 0;
    QTest::newRow("push before the answer") << R"({"cmd":"camera","name":"alpr1","mode":"pushFirst"})"
                                            << QList<int> { 200, 200, 200 } << 3 << true << true << 0;
    // The answer is immediate, but the push comes at least 150 ms after it.
    QTest::newRow("push late") << R"({"cmd":"camera","name":"alpr1","mode":"latePush","ms":150})"
                               << QList<int> { 200, 200, 200 } << 3 << true << false << 150;
    // The answer itself takes at least 150 ms.
    QTest::newRow("slow") << R"({"cmd":"camera","name":"alpr1","mode":"slow","ms":150})" << QList<int> { 200, 200, 200 }
                          << 3 << true << false << 150;
    // The camera refuses connections, so each answer has status 0 and nothing is pushed.
    QTest::newRow("offline") << R"({"cmd":"camera","name":"alpr1","mode":"offline"})" << QList<int> { 0, 0, 0 } << 0
                             << true << false << 0;
}

void TestSimCameras::modes()
{
    QFETCH(QString, command);
    QFETCH(QList<int>, statuses);
    QFETCH(int, pushes);
    QFETCH(bool, reading);
    QFETCH(bool, pushedFirst);
    QFETCH(int, minMs);

    SimCamera& camera = *m_sims->camera("alpr1");
    // The camera points at the listener and reads IKA1234 before the mode is set, so every reading
    // that gets pushed carries that plate.
    QVERIFY(pointAtListener(camera));
    QVERIFY(run(R"({"cmd":"camera","name":"alpr1","plate":"IKA1234"})"));
    QVERIFY(run(command));

    for (int i = 0; i < statuses.size(); ++i) {
        const int before = m_pushes.size();
        const QString id = QString("p-%1").arg(i);
        const Answer answer = request(camera, "GET", "/local/Viroduziv/trigger.cgi?id=" + id);
        QCOMPARE(answer.status, statuses.at(i));
        // Only the slow mode delays the answer itself.
        if (statuses.at(i) == 200 && command.contains("slow"))
            QVERIFY(answer.ms >= minMs);
        // Pushed first, it is at the listener already; otherwise it may come at any time after.
        if (pushedFirst)
            QVERIFY(m_pushes.size() > before);
        QElapsedTimer clock;
        clock.start();
        // A pushing camera pushes once for each trigger it takes.
        const int expected = pushes == 0 ? 0 : int(std::count(statuses.cbegin(), statuses.cbegin() + i + 1, 200));
        // Waits until every push the camera recorded has ended and the listener holds the same
        // number, so an extra or lost push fails here.
        QVERIFY(waitUntil([&] {
            int ended = 0;
            for (const SimCamera::Push& push : camera.pushes())
                ended += push.status != 0 || !push.error.isEmpty() ? 1 : 0;
            return ended == expected && m_pushes.size() == expected;
        }));
        QCOMPARE(camera.pushes().size(), expected);
        // The late push is timed from the end of the answer, allowing 20 ms below minMs.
        if (m_pushes.size() > before && command.contains("latePush"))
            QVERIFY(clock.elapsed() >= minMs - 20);
    }
    QCOMPARE(m_pushes.size(), pushes);
    for (int i = 0; i < m_pushes.size(); ++i) {
        // Tolerant conversion lets an IPv4-mapped peer address equal the camera's IPv4 address.
        QVERIFY(m_pushes.at(i).first.isEqual(camera.address(), QHostAddress::TolerantConversion));
        QCOMPARE(m_pushes.at(i).second.path, "/alpr1/plate");
        const QJsonDocument body = QJsonDocument::fromJson(m_pushes.at(i).second.body);
        QCOMPARE(body.isObject(), reading);
        if (reading) {
            QCOMPARE(body.object().value("plate").toString(), "IKA1234");
            QCOMPARE(body.object().value("ip").toString(), "127.0.0.2");
            // Failed triggers are never pushed, so ids shift by their number. With two 500s the
            // only push is the third trigger's, so push 0 carries "p-2".
            QCOMPARE(body.object().value("id").toString(), QString("p-%1").arg(i + statuses.count(500)));
        }
    }
}

void TestSimCameras::credentials_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<int>("status");

    // Only the credentials test has user root, and every camera has the password "secret".
    QTest::newRow("right credentials") << QByteArray("Basic " + QByteArray("root:secret").toBase64()) << 200;
    QTest::newRow("wrong password") << QByteArray("Basic " + QByteArray("root:guess").toBase64()) << 401;
    QTest::newRow("none") << QByteArray() << 401;
}

void TestSimCameras::credentials()
{
    QFETCH(QByteArray, authorization);
    QFETCH(int, status);

    SimCamera& camera = *m_sims->camera("ccr2");
    // The user name is part of the camera's URL.
    QCOMPARE(camera.url().userName(), "root");
    const Answer answer = request(camera, "GET", "/local/Daduvuzovuzo/trigger.cgi?id=p", {},
        authorization.isEmpty() ? QByteArray() : "Authorization: " + authorization + "\r\n");
    QCOMPARE(answer.status, status);
    // The Basic challenge, with the camera's name as realm, comes only with a 401.
    QCOMPARE(answer.head.contains("WWW-Authenticate: Basic realm=\"ccr2\""), status == 401);
    // The camera marks the last request it received as authorized only when it accepted the
    // credentials.
    QCOMPARE(camera.received().last().authorized, status == 200);
}

void TestSimCameras::endpointFaults_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("minMs");

    // The "method" in each command names the camera's service method; each row pairs it with a
    // request that reaches it.
    const QString trigger = "/local/Viroduziv/trigger.cgi?id=p";
    QTest::newRow("error status")
        << R"({"cmd":"failNext","service":"alpr1","method":"/trigger","code":503,"text":"busy"})" << QByteArray("GET")
        << trigger << 503 << QByteArray("busy") << 0;
    // With no answer the request ends on its timeout with status 0.
    QTest::newRow("no answer") << R"({"cmd":"noReplyNext","service":"alpr1","method":"/config/get"})"
                               << QByteArray("GET") << "/local/Viroduziv/alpr.cgi" << 0 << QByteArray() << 0;
    QTest::newRow("late answer") << R"({"cmd":"delayReplyNext","service":"alpr1","method":"/basicdeviceinfo","ms":150})"
                                 << QByteArray("POST") << "/axis-cgi/basicdeviceinfo.cgi" << 200 << QByteArray("SimCam")
                                 << 150;
    QTest::newRow("malformed answer") << R"({"cmd":"malformedReplyNext","service":"alpr1","method":"/config/get"})"
                                      << QByteArray("GET") << "/local/Viroduziv/alpr.cgi" << 200
                                      << QByteArray("<config><unclosed") << 0;
    QTest::newRow("empty answer") << R"({"cmd":"emptyReplyNext","service":"alpr1","method":"/trigger"})"
                                  << QByteArray("GET") << trigger << 200 << QByteArray() << 0;
}

void TestSimCameras::endpointFaults()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, method);
    QFETCH(QString, target);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, minMs);

    SimCamera& camera = *m_sims->camera("alpr1");
    QVERIFY(run(command));
    // The command queues one fault and does not carry it out.
    QCOMPARE(camera.pendingFaults().size(), 1);
    // Waiting for a request that gets no answer is cut to 300 ms.
    const Answer answer = request(camera, method, target, {}, {}, status == 0 ? 300 : 3000);
    QCOMPARE(answer.status, status);
    if (status != 0) {
        // An empty expected body must match exactly; any other body only has to be contained.
        QVERIFY2(answer.body == body || (!body.isEmpty() && answer.body.contains(body)), answer.body.constData());
        QVERIFY(answer.ms >= minMs);
    }
    // For the next request only.
    QVERIFY(camera.pendingFaults().isEmpty());
    QCOMPARE(request(camera, method, target).status, 200);
}

void TestSimCameras::heartbeatAndUnaskedPush()
{
    SimCamera& camera = *m_sims->camera("ccr1");
    // Before it is configured, the camera refuses both a heartbeat and a push of its own.
    QVERIFY(!run(R"({"cmd":"cameraHeartbeat","name":"ccr1"})"));
    QCOMPARE(m_lastResult.value("error").toString(), "ccr1 has no heartbeat address");
    QVERIFY(!run(R"({"cmd":"cameraPush","name":"ccr1"})"));
    QCOMPARE(m_lastResult.value("error").toString(), "ccr1 has no address to push to");

    QVERIFY(pointAtListener(camera));
    // Both commands run as one array once the camera points at the listener.
    QVERIFY(run(R"([{"cmd":"cameraHeartbeat","name":"ccr1"},{"cmd":"cameraPush","name":"ccr1","id":"desk"}])"));
    QVERIFY(waitUntil([&] { return m_pushes.size() == 2; }));
    QStringList paths;
    for (const auto& push : qAsConst(m_pushes)) {
        QVERIFY(push.first.isEqual(camera.address(), QHostAddress::TolerantConversion));
        paths.append(push.second.path);
    }
    // The two pushes can arrive in either order, so their paths are sorted before comparing.
    paths.sort();
    QCOMPARE(paths, QStringList({ "/ccr1/heartbeat", "/ccr1/plate" }));
    for (const auto& push : qAsConst(m_pushes)) {
        const QJsonObject body = QJsonDocument::fromJson(push.second.body).object();
        if (push.second.path.endsWith("heartbeat")) {
            QCOMPARE(body.value("SerialNumber").toString(), "SIMCCR1");
            QVERIFY(QDateTime::fromString(body.value("Date").toString(), Qt::ISODate).isValid());
        } else {
            QCOMPARE(body.value("containercode").toString(), "MSCU1234565");
            // The control digit is the last digit of the factory code.
            QCOMPARE(body.value("controldigit").toInt(), 5);
        }
    }
}

void TestSimCameras::commands_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("error"); // empty: carried out
    QTest::addColumn<QJsonObject>("snapshot"); // members of the camera's snapshot afterwards

    QTest::newRow("a plate") << R"({"cmd":"camera","name":"alpr2","plate":"IKA1234"})"
                             << "" << QJsonObject { { "plate", "IKA1234" } };
    QTest::newRow("a container code") << R"({"cmd":"camera","name":"ccr2","code":"OOLU1112223"})"
                                      << "" << QJsonObject { { "code", "OOLU1112223" } };
    QTest::newRow("members of the reading")
        << R"({"cmd":"camera","name":"alpr2","reading":{"countrycode":"BG"}})"
        << "" << QJsonObject { { "reading", QJsonObject { { "countrycode", "BG" } } } };
    QTest::newRow("a mode with its time") << R"({"cmd":"camera","name":"alpr2","mode":"slow","ms":250})"
                                          << "" << QJsonObject { { "mode", "slow" }, { "ms", 250 } };
    // The count of triggers to fail is stored while the mode stays normal.
    QTest::newRow("triggers to fail") << R"({"cmd":"camera","name":"alpr2","mode":"failTrigger","count":3})"
                                      << "" << QJsonObject { { "failTriggers", 3 }, { "mode", "normal" } };
    // Offline also sets online to false.
    QTest::newRow("offline") << R"({"cmd":"camera","name":"alpr2","mode":"offline"})"
                             << "" << QJsonObject { { "online", false }, { "mode", "offline" } };
    // An empty expected snapshot checks nothing, since no camera by that name exists.
    QTest::newRow("refused: a camera that does not run")
        << R"({"cmd":"camera","name":"alpr9","plate":"X"})"
        << "No camera alpr9 runs; the cameras are alpr1, alpr2, ccr1, ccr2" << QJsonObject {};
    QTest::newRow("refused: an unknown mode") << R"({"cmd":"camera","name":"alpr2","mode":"sleepy"})"
                                              << "Unknown camera mode: sleepy (normal, offline, slow, failTrigger, "
                                                 "noPush, malformedPush, pushFirst or latePush)"
                                              << QJsonObject { { "mode", "normal" } };
    QTest::newRow("refused: a plate for a container camera")
        << R"({"cmd":"camera","name":"ccr2","plate":"X"})"
        << "ccr2 reads container codes: give \"code\"" << QJsonObject { { "code", "TGHU9876543" } };
    QTest::newRow("refused: a code for a plate camera")
        << R"({"cmd":"camera","name":"alpr2","code":"X"})"
        << "alpr2 reads plates: give \"plate\"" << QJsonObject { { "plate", "XYZ9876" } };
    QTest::newRow("refused: no name") << R"({"cmd":"camera","plate":"X"})"
                                      << "\"name\" must be a text" << QJsonObject {};
}

void TestSimCameras::commands()
{
    QFETCH(QString, command);
    QFETCH(QString, error);
    QFETCH(QJsonObject, snapshot);

    QCOMPARE(run(command), error.isEmpty());
    QCOMPARE(m_lastResult.value("error").toString(), error);
    // Without a name this is empty, the state is an empty object and the row's empty snapshot
    // compares nothing.
    const QString name = QJsonDocument::fromJson(command.toUtf8()).object().value("name").toString();
    const QJsonObject state = m_sims->snapshot().value(name).toObject();
    // Only the members the row lists are compared; others in the snapshot may differ.
    for (auto it = snapshot.constBegin(); it != snapshot.constEnd(); ++it)
        QCOMPARE(state.value(it.key()), it.value());
}

void TestSimCameras::refusedOptions_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("unknown camera") << "cameras"
                                    << "alpr1,alpr3"
                                    << "--cameras takes alpr1, alpr2, ccr1 and ccr2, not alpr3";
    // Port 70000 is above 65535, the highest TCP port.
    QTest::newRow("port out of range") << "camera-port"
                                       << "70000"
                                       << "--camera-port must be at most 65535";
    QTest::newRow("port not a number") << "camera-port"
                                       << "any"
                                       << "--camera-port needs a whole number from 0";
}

void TestSimCameras::refusedOptions()
{
    QFETCH(QString, option);
    QFETCH(QString, value);
    QFETCH(QString, refusal);

    const SimPeerType type = SimCameras::type();
    SimSettings settings(type.options(), { { option, value } }, true, "sim", {});
    // A refused option makes build fail and leaves its message in the settings.
    QVERIFY(!type.build(settings));
    QCOMPARE(settings.error(), refusal);
}

// A core application is enough; the sockets and waits need its event loop, not a GUI.
QTEST_GUILESS_MAIN(TestSimCameras)
#include "tst_simcameras.moc"

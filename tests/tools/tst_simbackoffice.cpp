/*
 * Tests the simulated back office end to end. Each test builds a fresh BackOfficeRig on shared
 * test certificates, sends requests through a real HttpClient over TLS, and then reads what the
 * sim recorded: its exchanges, counters and snapshots. Control commands are JSON texts passed to
 * the rig's run(), which scripts answers, holds, faults and queued back-office data before the
 * requests go out. watch() catches each request's outcome in a shared Reply, and tests poll it
 * with waitUntil because the client reports through deferred callbacks on the event loop.
 * Table-driven slots pair a _data function of rows with a body that fetches them.
 */
#include "common/HttpClient.h"
#include "support/BackOfficeRig.h"
#include "support/MqttBroker.h"
#include "support/TestCertificates.h"
#include "support/WaitUntil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

namespace {

// How one request settled.
struct Reply
{
    // Turns true once either callback has run; tests wait on this before reading any other field.
    bool settled = false;
    // True when the deferred resolved through done, false when it went through fail, as with a 404
    // or a dropped request.
    bool ok = false;
    // The client's HTTP status; the tables expect 0 where no HTTP answer came back.
    int status = 0;
    QJsonValue body;
};

// Hooks both outcomes of a deferred request into one heap-held Reply. The lambdas and the caller
// share it, so it outlives this function and can be polled after the request is sent. Each
// callback overwrites the whole struct at once, so settled and the result fields change together.
std::shared_ptr<Reply> watch(QDeferred<int, QJsonValue> result)
{
    auto reply = std::make_shared<Reply>();
    result.done([reply](int status, QJsonValue body) {
              *reply = Reply { true, true, status, body };
          })
        .fail([reply](int status, QJsonValue body) {
            *reply = Reply { true, false, status, body };
        });
    // The Reply stays all defaults, with settled false, until the event loop delivers a callback.
    return reply;
}

// Parses the tables' JSON literals. An empty or unparsable text, or one holding an array, yields
// an empty object, which the tests use to mean "no members to check" or "no body".
QJsonObject object(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

// The simulated back office as the terminal's clients meet it (requests as an HTTP client sends them, over TLS with
// the test PKI) and as a person at the desk drives it through control commands: what each service answers, the
// credentials it asks for, the scripted answers and holds, and the uploads it counts.
class TestSimBackOffice : public QObject
{
    Q_OBJECT

private slots:
    // Builds the test PKI once, before any test function runs.
    void initTestCase();
    // Runs before each test function and each data row, so every row meets a newly started sim
    // with no recorded exchanges.
    void init();
    void cleanup();

    // Each _data slot defines the rows that the slot of the same name below it runs once per row.
    void ownAnswers_data();
    void ownAnswers();
    void credentials_data();
    void credentials();
    void scriptedAnswers_data();
    void scriptedAnswers();
    void heldUntilReleased();
    void uploadsCounted();
    void commandsHandedOverOnce();
    void refusedCommands_data();
    void refusedCommands();

private:
    // A client as the card back office's: the test CA, the client certificate, and the API key unless told not to.
    void configure(HttpClient& client, bool withKey = true, bool withCertificate = true) const;
    // Picks the client call by verb. GET and DELETE ignore body, and any verb other than GET, PUT
    // or DELETE is sent as POST. The 30 s default is the client's own time limit for the request.
    std::shared_ptr<Reply> send(HttpClient& client, const QString& verb, const QUrl& url, const QJsonValue& body = {},
        int timeoutMs = 30000) const;
    // Looks the named service up in the rig's sim and hands it back as the REST peer whose
    // exchanges the tests inspect.
    SimRestPeer& peer(const QString& name) const;

    MqttBroker m_broker; // never started: these peers need none
    // Created once in initTestCase and read by every rig and client for the whole run.
    TestCertificates m_certificates;
    // Replaced in init and destroyed in cleanup, so no scripting, hold or count carries from one
    // row to the next.
    std::unique_ptr<BackOfficeRig> m_rig;
};

void TestSimBackOffice::initTestCase()
{
    // On failure the certificate helper's error text becomes the failure message, and every test
    // that needs TLS is then skipped.
    QVERIFY2(m_certificates.create(), qPrintable(m_certificates.error()));
}

void TestSimBackOffice::init()
{
    // The rig takes the unstarted broker and the certificate set. A startSim failure aborts this
    // row before any request is made.
    m_rig = std::make_unique<BackOfficeRig>(m_broker, m_certificates);
    QVERIFY(m_rig->startSim());
}

void TestSimBackOffice::cleanup()
{
    // Tears the sim down after each row. Leftover clients of that row are already gone, being
    // locals of the test function.
    m_rig.reset();
}

void TestSimBackOffice::configure(HttpClient& client, bool withKey, bool withCertificate) const
{
    // Every client trusts the test CA. Without the client certificate the card back office refuses
    // the TLS session, which credentials() checks as status 0.
    client.setTLSRootCA(m_certificates.path(QStringLiteral("ca.crt")));
    if (withCertificate) {
        client.setTLSCert(m_certificates.path(QStringLiteral("client.crt")));
        client.setTLSKey(m_certificates.path(QStringLiteral("client.key")));
    }
    // X-API-Key is the header the card back office checks. credentials() shows heartbeat answering
    // 401 without it while registration passes.
    if (withKey)
        client.setHeader(QStringLiteral("X-API-Key"), BackOfficeRig::ApiKey);
}

std::shared_ptr<Reply> TestSimBackOffice::send(
    HttpClient& client, const QString& verb, const QUrl& url, const QJsonValue& body, int timeoutMs) const
{
    // Verb names are compared exactly, so a lower-case "get" would fall through to POST.
    if (verb == QLatin1String("GET"))
        return watch(client.get(url, timeoutMs));
    if (verb == QLatin1String("PUT"))
        return watch(client.put(url, body, timeoutMs));
    if (verb == QLatin1String("DELETE"))
        return watch(client.del(url, timeoutMs));
    return watch(client.post(url, body, timeoutMs));
}

// qobject_cast leaves the peer's ownership with the sim; the reference is valid only while m_rig
// lives.
SimRestPeer& TestSimBackOffice::peer(const QString& name) const
{
    return *qobject_cast<SimRestPeer*>(m_rig->sim().peer(name));
}

void TestSimBackOffice::ownAnswers_data()
{
    // Service picks the peer; path is the full request target including any base path and query
    // string.
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    // The name under which the sim records the exchange, or "" where no method matched and the
    // answer is 404.
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("status");
    // An empty text parses to an empty object, so the rows with QByteArray() compare only the
    // status.
    QTest::addColumn<QByteArray>("members"); // what the answer holds, at least

    QTest::newRow("registration") << "card-bo"
                                  << "POST"
                                  << "/api/v1/device/register" << QByteArray(R"({"serialNumber":"SN-1"})")
                                  << "/register" << 201 << QByteArray(R"({"apiKey":"k-7f3a9c1e-test","id":1001})");
    QTest::newRow("heartbeat") << "card-bo"
                               << "POST"
                               << "/api/v1/device/heartbeat" << QByteArray("{}") << "/heartbeat" << 200
                               << QByteArray("{}");
    // The expected customs entry is only a subset check; other members of the answer are not
    // compared.
    QTest::newRow("reference data") << "card-bo"
                                    << "GET"
                                    << "/api/v1/device/updateData" << QByteArray() << "/updateData" << 200
                                    << QByteArray(R"({"customs":[{"id":1,"name":"Sim Customs",)"
                                                  R"("uuid":"c0000000-0000-4000-8000-000000000001"}]})");
    // The query string stays part of the target: the exchange check below compares the whole text
    // "/api/v1/device/blacklist?after=3".
    QTest::newRow("blacklist") << "card-bo"
                               << "GET"
                               << "/api/v1/device/blacklist?after=3" << QByteArray() << "/blacklist" << 200
                               << QByteArray(R"({"added":[],"removed":[]})");
    QTest::newRow("progress") << "card-bo"
                              << "PUT"
                              << "/api/v1/device/operation/status?progress=5&operation=x" << QByteArray()
                              << "/operation/status" << 200 << QByteArray("{}");
    QTest::newRow("progress cleared") << "card-bo"
                                      << "DELETE"
                                      << "/api/v1/device/operation/status" << QByteArray() << "/operation/status" << 200
                                      << QByteArray("{}");
    QTest::newRow("transaction") << "card-bo"
                                 << "POST"
                                 << "/api/v1/device/transaction" << QByteArray(R"({"transactionUid":"t-1"})")
                                 << "/transaction" << 201
                                 << QByteArray(R"({"transactionUid":"t-1","status":"ACCEPTED"})");
    // An unmatched path gets a 404 whose body carries an error member, and the exchange is still
    // recorded with an empty method.
    QTest::newRow("unknown path") << "card-bo"
                                  << "GET"
                                  << "/api/v1/device/nothing" << QByteArray() << "" << 404
                                  << QByteArray(R"({"error":"Not found"})");
    // Heartbeat exists only as POST, so a GET on its path is treated as no method at all: 404 and
    // method "".
    QTest::newRow("a method by another verb")
        << "card-bo"
        << "GET"
        << "/api/v1/device/heartbeat" << QByteArray() << "" << 404 << QByteArray();
    // The bus is reached under "/esb", which the sim strips to match "/app/version"; the lookup
    // row below shows that prefix does not serve every bus method.
    QTest::newRow("bus version, under a base path")
        << "esb"
        << "GET"
        << "/esb/app/version" << QByteArray() << "/app/version" << 200 << QByteArray(R"({"Deployed Version":"2.7.1"})");
    QTest::newRow("front report") << "esb"
                                  << "POST"
                                  << "/integration/internal/cardReader/truckAlprFront" << QByteArray("{}")
                                  << "/truckAlprFront" << 200 << QByteArray(R"({"eventId":"evt-1"})");
    QTest::newRow("permission") << "esb"
                                << "POST"
                                << "/integration/internal/cardReader/request" << QByteArray("{}") << "/request" << 200
                                << QByteArray(R"({"code":"OPEN","descr":"Exit granted","cardReturn":false})");
    // Compare the credentials rows, where the same lookup without "/esb" answers 200 or 401.
    QTest::newRow("lookup under a base path is none")
        << "esb"
        << "GET"
        << "/esb/cmnreferencedata/equipment-lookup/alpr/7/weighing" << QByteArray() << "" << 404 << QByteArray();
    // The weighing service's paths start with "/lane", and its method name drops it:
    // "/lane/api/Passages" records as "/api/Passages".
    QTest::newRow("passage") << "weighing"
                             << "POST"
                             << "/lane/api/Passages"
                             << QByteArray(R"({"cardId":"C1","licensePlate":"IKA1234","scaleId":"S1"})")
                             << "/api/Passages" << 201
                             << QByteArray(R"({"id":"psg-1","licensePlate":"IKA1234","cardId":"C1","scaleId":"S1",)"
                                           R"("status":"PENDING_WEIGHT","retryCount":0})");
}

void TestSimBackOffice::ownAnswers()
{
    QFETCH(QString, service);
    QFETCH(QString, verb);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QString, method);
    QFETCH(int, status);
    QFETCH(QByteArray, members);

    HttpClient client;
    configure(client);
    // GET and DELETE rows carry no body, so nothing is sent; the others send the row's JSON as an
    // object.
    const QJsonValue sent = body.isEmpty() ? QJsonValue() : QJsonValue(object(body));
    const auto reply = send(client, verb, BackOfficeRig::url(peer(service), path), sent);
    // waitUntil polls while running the event loop; the reply can settle only inside that loop.
    QVERIFY(waitUntil([&] { return reply->settled; }));
    QCOMPARE(reply->status, status);
    const QJsonObject answer = reply->body.toObject();
    const QJsonObject expected = object(members);
    // Only the expected members are checked, each by exact value, so extra members in the answer
    // pass. For the registration row that means apiKey must be "k-7f3a9c1e-test" and id 1001.
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
        QCOMPARE(answer.value(it.key()), it.value());

    // Every request is kept, with its method, body and fate.
    const QList<SimRestPeer::Exchange> kept = peer(service).exchanges();
    // Exactly one exchange holds because init gave this row a fresh sim and nothing else has
    // talked to the peer.
    QCOMPARE(kept.size(), 1);
    QCOMPARE(kept.first().method, method);
    QCOMPARE(kept.first().request.target, path.toUtf8());
    // The recorded body is compared byte for byte with the row's literal; rows with no body expect
    // an empty body.
    QCOMPARE(kept.first().request.body, body);
    // Even 404 answers count as Answered: the fate tells whether a reply went out, not whether the
    // path matched.
    QCOMPARE(kept.first().fate, SimRestPeer::Exchange::Answered);
    QCOMPARE(kept.first().status, status);
}

void TestSimBackOffice::credentials_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<bool>("withCertificate");
    // Set as the URL's user info, "name:password", which the client turns into a credential for
    // the lookup.
    QTest::addColumn<QString>("user"); // in the URL
    QTest::addColumn<int>("status"); // 0: no HTTP answer, and nothing reached the service

    // Written without the "/esb" base path; with it, ownAnswers shows the lookup is not found at
    // all.
    const QString lookup = QStringLiteral("/cmnreferencedata/equipment-lookup/alpr/7/weighing");
    QTest::newRow("API key") << "card-bo"
                             << "POST"
                             << "/api/v1/device/heartbeat" << true << true << "" << 200;
    QTest::newRow("no API key") << "card-bo"
                                << "POST"
                                << "/api/v1/device/heartbeat" << false << true << "" << 401;
    // Registration is the one card back office method shown passing without an API key: 201 where
    // heartbeat gives 401.
    QTest::newRow("registration without a key") << "card-bo"
                                                << "POST"
                                                << "/api/v1/device/register" << false << true << "" << 201;
    // Without a client certificate the TLS session fails, so the client settles with status 0 and
    // the service records no exchange.
    QTest::newRow("no client certificate") << "card-bo"
                                           << "POST"
                                           << "/api/v1/device/register" << false << false << "" << 0;
    // The bus asks for no client certificate and no key: version answers 200 with neither.
    QTest::newRow("bus without client certificate") << "esb"
                                                    << "GET"
                                                    << "/app/version" << false << false << "" << 200;
    QTest::newRow("lookup with the service's credential")
        << "esb"
        << "GET" << lookup << false << false << "lpwkdmrtqbzxvnhsyjcaefo:tqvnoxmrlbsdkwzyhpjgcfaeuim" << 200;
    QTest::newRow("lookup with another credential") << "esb"
                                                    << "GET" << lookup << false << false << "someone:else" << 401;
    QTest::newRow("lookup without a credential") << "esb"
                                                 << "GET" << lookup << false << false << "" << 401;
}

void TestSimBackOffice::credentials()
{
    QFETCH(QString, service);
    QFETCH(QString, verb);
    QFETCH(QString, path);
    QFETCH(bool, withKey);
    QFETCH(bool, withCertificate);
    QFETCH(QString, user);
    QFETCH(int, status);

    HttpClient client;
    configure(client, withKey, withCertificate);
    QUrl url = BackOfficeRig::url(peer(service), path);
    if (!user.isEmpty())
        url.setUserInfo(user);
    // An empty object body is passed to every row, but send hands it only to POST or PUT calls;
    // the GET rows send none.
    const auto reply = send(client, verb, url, QJsonObject());
    QVERIFY(waitUntil([&] { return reply->settled; }));
    QCOMPARE(reply->status, status);
    // The fence's request lands after the test's, so its exchange is the last one kept, which the
    // next lines remove.
    QVERIFY(m_rig->fence());
    QList<SimRestPeer::Exchange> kept = peer(service).exchanges();
    kept.removeLast(); // the fence's
    if (status == 0) {
        // With the session refused, no exchange reached the service; once the fence's is removed
        // the list is empty.
        QVERIFY(kept.isEmpty());
        QVERIFY(!peer(service).snapshot().isEmpty());
        return;
    }
    // Challenged requests come twice: first without the credential, then with it.
    QVERIFY(!kept.isEmpty());
    // Only the last exchange is checked because a challenged request leaves two. For "lookup with
    // the service's credential" the first try is refused and the retry answers 200.
    QCOMPARE(kept.last().status, status);
}

void TestSimBackOffice::scriptedAnswers_data()
{
    // A row's command reaches the sim before the one upload is sent. answerNext and the fault
    // commands script only the next request to the named method.
    QTest::addColumn<QString>("command"); // what the person types; "%1" for the method
    QTest::addColumn<int>("status"); // the client's status: 0 for none
    QTest::addColumn<QByteArray>("body"); // the body as the client parses it ("" for any)
    // Held as int so the rows can carry SimRestPeer::Exchange fates; the check below casts the
    // recorded fate back to int.
    QTest::addColumn<int>("fate");

    const int answered = SimRestPeer::Exchange::Answered;
    const int dropped = SimRestPeer::Exchange::Dropped;
    QTest::newRow("a status with a body")
        << R"({"cmd":"answerNext","service":"card-bo","method":"/transaction","status":403,"body":{"errorCode":"DEVICE_DISABLED"}})"
        << 403 << QByteArray(R"({"errorCode":"DEVICE_DISABLED"})") << answered;
    // The method may be named with or without its leading slash: "transaction" scripts the same
    // method as "/transaction".
    QTest::newRow("a status with the service's own body")
        << R"({"cmd":"answerNext","service":"card-bo","method":"transaction","status":200})" << 200
        << QByteArray(R"({"status":"ACCEPTED","transactionUid":"t-1"})") << answered;
    // A 204 reaches the client as an empty string, the JSON text "\"\"", rather than as an object.
    QTest::newRow("no content") << R"({"cmd":"answerNext","service":"card-bo","method":"/transaction","status":204})"
                                << 204 << QByteArray("\"\"") << answered;
    // A 50 ms delay stays inside the 30 s client limit, so the service's own 201 arrives.
    QTest::newRow("slow, then its own answer")
        << R"({"cmd":"answerNext","service":"card-bo","method":"/transaction","ms":50})" << 201
        << QByteArray(R"({"status":"ACCEPTED","transactionUid":"t-1"})") << answered;
    // Far slower: the client goes first, once the request is in.
    QTest::newRow("slower than the client")
        << R"({"cmd":"answerNext","service":"card-bo","method":"/transaction","ms":600000})" << 0 << QByteArray()
        << dropped;
    QTest::newRow("none") << R"({"cmd":"answerNext","service":"card-bo","method":"/transaction","answer":"none"})" << 0
                          << QByteArray() << dropped;
    // Closed unanswered: the client sends the upload once all the same (its network stack, left to itself, would send
    // it again up to three times).
    QTest::newRow("connection closed")
        << R"({"cmd":"answerNext","service":"card-bo","method":"/transaction","answer":"close"})" << 0 << QByteArray()
        << dropped;
    // failNext takes any status, here 429; the body is left unchecked.
    QTest::newRow("endpoint fault: any status") << R"({"cmd":"failNext","service":"card-bo","method":"/transaction",)"
                                                   R"("code":429,"text":"Slow down"})"
                                                << 429 << QByteArray() << answered;
    // The client parses the malformed reply as an array, which the body check below accepts
    // because it wraps both sides.
    QTest::newRow("endpoint fault: not an object")
        << R"({"cmd":"malformedReplyNext","service":"card-bo","method":"/transaction"})" << 200
        << QByteArray(R"(["not","an","object"])") << answered;
    QTest::newRow("endpoint fault: late") << R"({"cmd":"delayReplyNext","service":"card-bo","method":"/transaction",)"
                                             R"("ms":30})"
                                          << 201 << QByteArray() << answered;
    QTest::newRow("endpoint fault: no reply")
        << R"({"cmd":"noReplyNext","service":"card-bo","method":"/transaction"})" << 0 << QByteArray() << dropped;
}

void TestSimBackOffice::scriptedAnswers()
{
    QFETCH(QString, command);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, fate);

    // A refused control command fails the row here, before any request goes out.
    QVERIFY(m_rig->run(command));
    // Held by pointer so the dropped rows can destroy this client mid-request and send the second
    // request from a new one.
    auto client = std::make_unique<HttpClient>();
    configure(*client);
    const QUrl url = BackOfficeRig::url(m_rig->cardBo(), QStringLiteral("/api/v1/device/transaction"));
    const QJsonObject upload { { QStringLiteral("transactionUid"), QStringLiteral("t-1") } };
    // Every row uploads the same uid, so the uid counters below read this one request.
    const auto first = send(*client, QStringLiteral("POST"), url, upload);
    // Where the service holds its answer back, the client gives up once the request has reached the service (a time
    // limit would race the request on a busy machine).
    if (fate == SimRestPeer::Exchange::Dropped && QTest::currentDataTag() != QLatin1String("connection closed")) {
        // Waits for the upload to reach the service, so the client is not destroyed before its
        // request is in. The reset on the next line then destroys the old client while its request
        // is pending, which is what settles first with status 0.
        QVERIFY(waitUntil([&] { return m_rig->cardBo().uploads(QStringLiteral("t-1")) == 1; }));
        client = std::make_unique<HttpClient>();
        configure(*client);
    }
    QVERIFY(waitUntil([&] { return first->settled; }));
    QCOMPARE(first->status, status);
    if (!body.isEmpty()) {
        // A document can hold only an object or an array, and the 204 row expects a bare string,
        // so both sides are wrapped in one-element arrays before comparing.
        const QJsonDocument expected = QJsonDocument::fromJson("[" + body + "]");
        QCOMPARE(QJsonDocument(QJsonArray { first->body }), expected);
    }
    // Waits for the service to finish the exchange, which for a dropped or held-back answer comes
    // after the client has settled.
    QVERIFY(waitUntil([&] { return m_rig->cardBo().inFlight(SimCardBo::Transaction) == 0; }));
    QCOMPARE(int(m_rig->cardBo().exchanges(SimCardBo::Transaction).first().fate), fate);
    // Only an answer of 200 or 201 that reached the client counts as accepted.
    QCOMPARE(m_rig->cardBo().accepted(QStringLiteral("t-1")), status == 200 || status == 201 ? 1 : 0);
    // One upload in every row, the closed connection included, so the client made no silent
    // retries.
    QCOMPARE(m_rig->cardBo().uploads(QStringLiteral("t-1")), 1);

    // As many requests as scripted: the next gets the service's own answer.
    const auto second = send(*client, QStringLiteral("POST"), url, upload);
    QVERIFY(waitUntil([&] { return second->settled; }));
    // The scripting was used up by the first request, so this one gets the service's own 201.
    QCOMPARE(second->status, 201);
}

void TestSimBackOffice::heldUntilReleased()
{
    // A hold keeps every request to the method waiting, without answering it, until released or
    // lifted.
    QVERIFY(m_rig->run(R"({"cmd":"hold","service":"card-bo","method":"/transaction","value":true})"));
    HttpClient client;
    configure(client);
    const QUrl url = BackOfficeRig::url(m_rig->cardBo(), QStringLiteral("/api/v1/device/transaction"));
    // Held in the order they arrive: on two connections, the second is sent once the first has arrived.
    const auto first = send(client, QStringLiteral("POST"), url, QJsonObject { { "transactionUid", "a" } });
    // Waiting for the first to be held before sending the second fixes their order for the
    // accepted list checked after release.
    QVERIFY(waitUntil([&] { return m_rig->cardBo().heldCount(SimCardBo::Transaction) == 1; }));
    const auto second = send(client, QStringLiteral("POST"), url, QJsonObject { { "transactionUid", "b" } });
    QVERIFY(waitUntil([&] { return m_rig->cardBo().heldCount(SimCardBo::Transaction) == 2; }));
    // Both are held: neither client request has settled while the hold stands.
    QVERIFY(!first->settled && !second->settled);
    // Two at once: the service saw them in parallel.
    QCOMPARE(m_rig->cardBo().maxInFlight(SimCardBo::Transaction), 2);
    // The snapshot reports holds per service and method: card-bo, then held, then "/transaction",
    // here 2.
    QCOMPARE(m_rig->sim().snapshot().value("card-bo").toObject().value("held").toObject().value("/transaction"), 2);

    QVERIFY(m_rig->run(R"({"cmd":"release","service":"card-bo","method":"/transaction"})"));
    QVERIFY(waitUntil([&] { return first->settled && second->settled; }));
    // Release answers what was held in arrival order, and both uploads are accepted: "a" before
    // "b".
    QCOMPARE(m_rig->cardBo().acceptedUids(), QStringList({ "a", "b" }));
    // The hold stays until lifted.
    const auto third = send(client, QStringLiteral("POST"), url, QJsonObject { { "transactionUid", "c" } });
    QVERIFY(waitUntil([&] { return m_rig->cardBo().heldCount(SimCardBo::Transaction) == 1; }));
    // Lifting the hold with value false also answers the request it was keeping, so third settles
    // with the service's own 201.
    QVERIFY(m_rig->run(R"({"cmd":"hold","service":"card-bo","method":"/transaction","value":false})"));
    QVERIFY(waitUntil([&] { return third->settled; }));
    QCOMPARE(third->status, 201);
}

void TestSimBackOffice::uploadsCounted()
{
    HttpClient client;
    configure(client);
    const QUrl url = BackOfficeRig::url(m_rig->cardBo(), QStringLiteral("/api/v1/device/transaction"));
    // Scripts 503 for the next transaction only: the first "x" is refused, and the second "x" and
    // the "y" get 201.
    QVERIFY(m_rig->run(R"({"cmd":"answerNext","service":"card-bo","method":"/transaction","status":503})"));
    // Each upload waits for its reply before the next is sent, which is why the peak in flight
    // checked below is 1.
    for (const char* uid : { "x", "x", "y" }) {
        const auto reply = send(client, QStringLiteral("POST"), url, QJsonObject { { "transactionUid", uid } });
        QVERIFY(waitUntil([&] { return reply->settled; }));
    }
    // Both "x" uploads count, but only the one answered 201 was accepted.
    QCOMPARE(m_rig->cardBo().uploads(QStringLiteral("x")), 2);
    QCOMPARE(m_rig->cardBo().accepted(QStringLiteral("x")), 1);
    QCOMPARE(m_rig->cardBo().uploads(QStringLiteral("y")), 1);
    QCOMPARE(m_rig->cardBo().accepted(QStringLiteral("y")), 1);
    QCOMPARE(m_rig->cardBo().maxInFlight(SimCardBo::Transaction), 1);

    // A client that has gone before its answer has not had it accepted: it goes once its request is in.
    QVERIFY(m_rig->run(R"({"cmd":"answerNext","service":"card-bo","method":"/transaction","ms":600000})"));
    auto leaving = std::make_unique<HttpClient>();
    configure(*leaving);
    const auto gone = send(*leaving, QStringLiteral("POST"), url, QJsonObject { { "transactionUid", "z" } });
    // The service must have the request before the client is destroyed; otherwise nothing would be
    // recorded for "z".
    QVERIFY(waitUntil([&] { return m_rig->cardBo().uploads(QStringLiteral("z")) == 1; }));
    // Destroying the client with its request pending is what settles gone, as the next wait shows.
    leaving.reset();
    QVERIFY(waitUntil([&] { return gone->settled; }));
    QVERIFY(waitUntil([&] { return m_rig->cardBo().inFlight(SimCardBo::Transaction) == 0; }));
    QCOMPARE(m_rig->cardBo().uploads(QStringLiteral("z")), 1);
    // The upload of "z" counts, yet its late answer met no client, so it is not accepted.
    QCOMPARE(m_rig->cardBo().accepted(QStringLiteral("z")), 0);

    // A copy sent again with equal content is the same transaction; one that differs under the same uid is not.
    for (const char* card : { "C1", "C1", "C2" }) {
        const auto reply
            = send(client, QStringLiteral("POST"), url, QJsonObject { { "transactionUid", "w" }, { "cardUid", card } });
        QVERIFY(waitUntil([&] { return reply->settled; }));
        // The first two copies carry card "C1" and are equal, so no uid is marked differing until
        // "C2" arrives under the same uid.
        if (qstrcmp(card, "C2") != 0)
            QVERIFY(m_rig->cardBo().differingUids().isEmpty());
    }
    // Each of the three copies of "w" was answered and counts as accepted, equal or not.
    QCOMPARE(m_rig->cardBo().accepted(QStringLiteral("w")), 3);
    QCOMPARE(m_rig->cardBo().differingUids(), QStringList { "w" });
    const QJsonObject snapshot = m_rig->sim().snapshot().value("card-bo").toObject();
    QCOMPARE(snapshot.value("differing").toArray(), QJsonArray { "w" });
    // The list puts "w" before "x" and "y" though it arrived last, and leaves out "z", which was
    // uploaded but never accepted.
    QCOMPARE(snapshot.value("transactions").toArray(), QJsonArray({ "w", "x", "y" }));
}

void TestSimBackOffice::commandsHandedOverOnce()
{
    // A run may take an array of commands. The heartbeat values are kept for every answer; the two
    // commands are queued for the next heartbeat answer.
    QVERIFY(m_rig->run(R"([{"cmd":"backOffice","heartbeat":{"blacklistVersion":"17","softwareVersion":"3.0"}},)"
                       R"({"cmd":"backOffice","command":{"id":"c-1","command":"resetBox"}},)"
                       R"({"cmd":"backOffice","command":{"id":"c-2","command":"systemReboot"}}])"));
    HttpClient client;
    configure(client);
    const QUrl url = BackOfficeRig::url(m_rig->cardBo(), QStringLiteral("/api/v1/device/heartbeat"));
    const auto first = send(client, QStringLiteral("POST"), url, QJsonObject());
    QVERIFY(waitUntil([&] { return first->settled; }));
    // The first heartbeat answer carries the heartbeat values plus both queued commands in the
    // order they were given.
    QCOMPARE(first->body.toObject(),
        object(R"({"blacklistVersion":"17","softwareVersion":"3.0","commands":[{"id":"c-1","command":"resetBox"},)"
               R"({"id":"c-2","command":"systemReboot"}]})"));
    const auto second = send(client, QStringLiteral("POST"), url, QJsonObject());
    QVERIFY(waitUntil([&] { return second->settled; }));
    // The second answer repeats the heartbeat values but no commands: they were handed over by the
    // first.
    QCOMPARE(second->body.toObject(), object(R"({"blacklistVersion":"17","softwareVersion":"3.0"})"));

    // A command whose heartbeat answer never reached the terminal is handed over with the next one.
    QVERIFY(m_rig->run(R"({"cmd":"backOffice","command":{"id":"c-3","command":"applicationRestart"}})"));
    // The next heartbeat is answered 503, so the command queued just before it does not reach the
    // terminal.
    QVERIFY(m_rig->run(R"({"cmd":"answerNext","service":"card-bo","method":"/heartbeat","status":503})"));
    const auto refused = send(client, QStringLiteral("POST"), url, QJsonObject());
    QVERIFY(waitUntil([&] { return refused->settled; }));
    const auto third = send(client, QStringLiteral("POST"), url, QJsonObject());
    QVERIFY(waitUntil([&] { return third->settled; }));
    // The command held back by the refused heartbeat comes with the next answer, and only once:
    // the array holds one entry.
    QCOMPARE(third->body.toObject().value("commands").toArray().size(), 1);
}

void TestSimBackOffice::refusedCommands_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("error");

    // Each row pairs a command the sim refuses with the exact error text it reports.
    QTest::newRow("unknown method") << R"({"cmd":"answerNext","service":"card-bo","method":"/nothing","status":500})"
                                    << "Unknown method: /nothing";
    // Status 99 is below the accepted range of 100 to 599.
    QTest::newRow("status out of range") << R"({"cmd":"answerNext","service":"esb","method":"/request","status":99})"
                                         << "\"status\" must be an HTTP status from 100 to 599";
    QTest::newRow("body without a status") << R"({"cmd":"answerNext","service":"esb","method":"/request","body":{}})"
                                           << "\"body\" goes with a \"status\"";
    QTest::newRow("unknown answer")
        << R"({"cmd":"answerNext","service":"weighing","method":"/api/Passages","answer":"maybe"})"
        << "\"answer\" is own, none or close, not maybe";
    // The hold is valid, but the named service is not one of the back-office peers.
    QTest::newRow("not a back-office service") << R"({"cmd":"hold","service":"alpr1","method":"/trigger","value":true})"
                                               << "Unknown service: alpr1";
    QTest::newRow("lookup without its ids") << R"({"cmd":"serviceBus","lookup":{"weighingId":"S1"}})"
                                            << "\"lookup\" needs the texts \"weighingId\" and \"localServerIp\"";
    QTest::newRow("command without its id") << R"({"cmd":"backOffice","command":{"command":"resetBox"}})"
                                            << "\"command\" needs the texts \"id\" and \"command\"";
}

void TestSimBackOffice::refusedCommands()
{
    QFETCH(QString, command);
    QFETCH(QString, error);

    // Each call absorbs one warning, and QTest fails a test whose ignored message never appears. A
    // refused command must therefore log two warnings, each matching one of the two texts.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Control command refused|\\[Sim control\\] Refused"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Control command refused|\\[Sim control\\] Refused"));
    // run reports refusal as false; the reason is read from the rig's last result.
    QVERIFY(!m_rig->run(command));
    QCOMPARE(m_rig->lastResult().value("error").toString(), error);
    // Nothing was scripted by a refused command.
    for (SimPeer* peer : m_rig->sim().peers())
        QCOMPARE(peer->snapshot().value("script").toObject(), QJsonObject());
}

QTEST_GUILESS_MAIN(TestSimBackOffice)
#include "tst_simbackoffice.moc"

#include "common/MqttClient.h"
#include "common/QDeferredWait.h"
#include "support/MqttBroker.h"

#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using manager::MqttClient;

namespace {

// What became of one deferred result.
struct Outcome
{
    int resolved = 0;
    int rejected = 0;
    QJsonValue value;
    bool settled() const { return resolved + rejected > 0; }
};

std::shared_ptr<Outcome> watch(QDeferred<QJsonValue> deferred)
{
    auto outcome = std::make_shared<Outcome>();
    deferred
        .done([outcome](QJsonValue value) {
            ++outcome->resolved;
            outcome->value = value;
        })
        .fail([outcome](QJsonValue value) {
            ++outcome->rejected;
            outcome->value = value;
        });
    return outcome;
}

// A device service on its own connection: answers every request under its base topic with the
// configured raw replies, each after the configured delay.
class Responder : public QObject
{
public:
    Responder(const QString& host, quint16 port, const QString& base)
        : m_base(base)
    {
        m_client.setHostname(host);
        m_client.setPort(port);
        m_client.setClientId(QStringLiteral("responder"));
        m_client.setRetryMillis(100);
        m_client.subscribe(base + QStringLiteral("/request/+"), 1);
        QObject::connect(&m_client, &MqttClient::received, this, &Responder::onRequest);
    }

    // Connected, with its subscription in place.
    bool start()
    {
        QSignalSpy connected(&m_client, &MqttClient::connected);
        m_client.connect();
        if (!connected.wait(20000))
            return false;
        m_client.publish("ping", m_base + QStringLiteral("/request/ping"), 1);
        return QTest::qWaitFor([this] { return m_pinged; }, 20000);
    }

    QList<QByteArray> replies { "{}" };
    int delayMillis = 0;
    int gapMillis = 0; // between two replies
    QList<QPair<QByteArray, QByteArray>> requests; // (topic, payload)

private:
    void onRequest(const QByteArray& payload, const QByteArray& topic)
    {
        if (topic.endsWith("/request/ping")) {
            m_pinged = true;
            return;
        }
        requests.append({ topic, payload });
        QString responseTopic = QString::fromUtf8(topic);
        responseTopic.replace(responseTopic.lastIndexOf(QStringLiteral("/request/")), 9, QStringLiteral("/response/"));
        int delay = delayMillis;
        for (const QByteArray& reply : qAsConst(replies)) {
            QTimer::singleShot(
                delay, this, [this, reply, responseTopic] { m_client.publish(reply, responseTopic, 1); });
            delay += gapMillis;
        }
    }

    MqttClient m_client;
    QString m_base;
    bool m_pinged = false;
};

} // namespace

class TestMqttRpc : public QObject
{
    Q_OBJECT

    MqttBroker m_broker;
    std::unique_ptr<MqttClient> m_client;
    int m_base = 0;

    // A base topic of its own for every test, so that no reply strays into another.
    QString base() { return QStringLiteral("t/%1/%2").arg(QTest::currentTestFunction()).arg(++m_base); }

    // A marker published to a topic the client takes, and its arrival: whatever the broker had for the client
    // before has come. The spy sees the marker too.
    bool fence(const QString& topic, QSignalSpy& received)
    {
        const int before = received.count();
        if (!m_client->publish("fence", topic, 1))
            return false;
        return QTest::qWaitFor(
            [&] { return received.count() > before && received.last().at(0).toByteArray() == QByteArray("fence"); },
            20000);
    }

    std::unique_ptr<Responder> startResponder(const QString& base)
    {
        auto responder = std::make_unique<Responder>(m_broker.host(), m_broker.port(), base);
        return responder->start() ? std::move(responder) : nullptr;
    }

    std::unique_ptr<MqttClient> makeClient(const QString& id)
    {
        auto client = std::make_unique<MqttClient>();
        client->setHostname(m_broker.host());
        client->setPort(m_broker.port());
        client->setClientId(id);
        client->setRetryMillis(100);
        return client;
    }

    static bool connectClient(MqttClient& client)
    {
        QSignalSpy connected(&client, &MqttClient::connected);
        client.connect();
        return connected.wait(20000);
    }

private slots:
    void initTestCase() { QVERIFY2(m_broker.start(), m_broker.log().constData()); }

    void init()
    {
        m_client = makeClient(QStringLiteral("terminal"));
        QVERIFY(connectClient(*m_client));
    }

    void cleanup() { m_client.reset(); }

    void settlesByTheResponsePayload_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("resolves");
        QTest::addColumn<QJsonValue>("value");
        const QJsonObject completed { { QStringLiteral("completed"), true } };
        QTest::newRow("object") << QByteArray("{\"completed\":true}") << true << QJsonValue(completed);
        QTest::newRow("empty") << QByteArray() << true << QJsonValue(QJsonObject());
        QTest::newRow("object, NUL and trash")
            << QByteArray("{\"completed\":true}\0]]not json", 29) << true << QJsonValue(completed);
        QTest::newRow("array") << QByteArray("[{\"completed\":true}]") << false << QJsonValue("Invalid response");
        QTest::newRow("not JSON") << QByteArray("completed") << false << QJsonValue("Invalid response");
        QTest::newRow("number") << QByteArray("42") << false << QJsonValue("Invalid response");
    }

    void settlesByTheResponsePayload()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, resolves);
        QFETCH(QJsonValue, value);
        const QString base = this->base() + QStringLiteral("/enable");
        auto responder = startResponder(base);
        QVERIFY(responder);
        responder->replies = { reply };
        if (!resolves)
            QTest::ignoreMessage(QtCriticalMsg, "[MqttClient] [RPC] ERROR : Invalid response");

        const QJsonObject request { { QStringLiteral("autoread"), true }, { QStringLiteral("n"), 1 } };
        auto outcome = watch(m_client->executeRpc(base, QStringLiteral("7"), request));
        QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 20000);
        QCOMPARE(outcome->resolved, resolves ? 1 : 0);
        QCOMPARE(outcome->value, value);

        QCOMPARE(responder->requests.size(), 1);
        QCOMPARE(responder->requests.at(0).first, (base + QStringLiteral("/request/7")).toUtf8());
        QCOMPARE(responder->requests.at(0).second, QByteArray("{\"autoread\":true,\"n\":1}"));
    }

    // A second answer, and the broker's delivery through a stored subscription of the same topic,
    // reach the settled wait after its timer has gone: nothing may change and nothing may crash.
    void ignoresSecondAndLateResponses_data()
    {
        QTest::addColumn<int>("limitMillis");
        QTest::addColumn<int>("delayMillis");
        QTest::addColumn<bool>("resolves");
        QTest::newRow("second") << 30000 << 0 << true;
        QTest::newRow("late") << 100 << 300 << false;
    }

    void ignoresSecondAndLateResponses()
    {
        QFETCH(int, limitMillis);
        QFETCH(int, delayMillis);
        QFETCH(bool, resolves);
        const QString base = this->base();
        const QString responseTopic = base + QStringLiteral("/response/1");
        auto responder = startResponder(base);
        QVERIFY(responder);
        responder->replies = { "{\"n\":1}", "{\"n\":2}", "{\"n\":3}" };
        responder->delayMillis = delayMillis;
        responder->gapMillis = 50;
        m_client->subscribe(responseTopic, 1);
        QSignalSpy received(m_client.get(), &MqttClient::received);
        if (!resolves)
            QTest::ignoreMessage(QtCriticalMsg, "[MqttClient] [RPC] ERROR : Timeout");

        auto outcome = watch(m_client->executeRpc(base, QStringLiteral("1"), {}, limitMillis));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 3, 20000);
        QCOMPARE(outcome->resolved + outcome->rejected, 1);
        if (resolves)
            QCOMPARE(outcome->value, QJsonValue(QJsonObject { { QStringLiteral("n"), 1 } }));
        else
            QCOMPARE(outcome->value, QJsonValue("Timeout"));
        QVERIFY(fence(responseTopic, received));
        QCOMPARE(received.count(), 4);
        QCOMPARE(outcome->resolved + outcome->rejected, 1);
    }

    // The dispenser client's stored "card/removed" subscription is also what a collect waits on:
    // the end of the wait must not end the stored subscription at the broker.
    void waitLeavesAStoredSubscriptionInPlace_data()
    {
        QTest::addColumn<int>("limitMillis");
        QTest::newRow("answered") << 30000;
        QTest::newRow("timed out") << 50;
    }

    void waitLeavesAStoredSubscriptionInPlace()
    {
        QFETCH(int, limitMillis);
        const QString topic = base() + QStringLiteral("/card/removed");
        m_client->subscribe(topic);
        QSignalSpy received(m_client.get(), &MqttClient::received);
        auto outcome = watch(m_client->waitTopic(topic, limitMillis));
        if (limitMillis < 30000) {
            QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 20000);
            QCOMPARE(outcome->value, QJsonValue("Timeout"));
        } else {
            QVERIFY(m_client->publish("{\"card\":1}", topic));
            QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 20000);
            QCOMPARE(outcome->value, QJsonValue(QJsonObject { { QStringLiteral("card"), 1 } }));
            QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 20000);
        }

        received.clear();
        for (int card = 2; card <= 4; ++card)
            QVERIFY(m_client->publish("{\"card\":" + QByteArray::number(card) + "}", topic));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 3, 20000);
        QVERIFY(fence(topic, received));
        QCOMPARE(received.count(), 4);
        QCOMPARE(received.at(2).at(0).toByteArray(), QByteArray("{\"card\":4}"));
    }

    void waitsShareAFilterAndSeeEachMessageOnce()
    {
        const QString base = this->base();
        const QString found = base + QStringLiteral("/a/found");
        const QString fenceTopic = base + QStringLiteral("/fence");
        m_client->subscribe(fenceTopic, 1);
        QSignalSpy received(m_client.get(), &MqttClient::received);

        // The first wait's time-out must not end the subscription of the second.
        auto shortWait = watch(m_client->waitTopic(found, 50));
        auto longWait = watch(m_client->waitTopic(found, 0));
        auto overlapping = watch(m_client->waitTopic(base + QStringLiteral("/+/found"), 0));
        QTRY_VERIFY_WITH_TIMEOUT(shortWait->settled(), 20000);
        QCOMPARE(shortWait->value, QJsonValue("Timeout"));

        QVERIFY(m_client->publish("{\"uid\":\"04A1\"}", found));
        QTRY_VERIFY_WITH_TIMEOUT(longWait->settled() && overlapping->settled(), 20000);
        const QJsonValue card(QJsonObject { { QStringLiteral("uid"), QStringLiteral("04A1") } });
        QCOMPARE(longWait->resolved, 1);
        QCOMPARE(longWait->value, card);
        QCOMPARE(overlapping->resolved, 1);
        QCOMPARE(overlapping->value, card);
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 20000);
        QVERIFY(fence(fenceTopic, received));
        QCOMPARE(received.count(), 2);
        QCOMPARE(shortWait->rejected, 1);
    }

    void waitWithoutTimeLimitNeverTimesOut()
    {
        const QString topic = base() + QStringLiteral("/card/found");
        const QString other = base() + QStringLiteral("/fence");
        m_client->subscribe(other, 1);
        QSignalSpy received(m_client.get(), &MqttClient::received);
        auto outcome = watch(m_client->waitTopic(topic, 0));
        QVERIFY(fence(other, received));
        QVERIFY(!outcome->settled());
        QVERIFY(m_client->publish(QByteArray(), topic));
        QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 20000);
        QCOMPARE(outcome->resolved, 1);
        QCOMPARE(outcome->value, QJsonValue(QJsonObject()));
    }

    void rejectsAtOnce_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("error");
        QTest::newRow("disconnected") << false << QStringLiteral("t/now") << QStringLiteral("Not connected");
        QTest::newRow("invalid filter") << true << QStringLiteral("t/#") << QStringLiteral("Subscription failed");
    }

    void rejectsAtOnce()
    {
        QFETCH(bool, connected);
        QFETCH(QString, base);
        QFETCH(QString, error);
        if (!connected)
            m_client->disconnect();
        const QByteArray line = "[MqttClient] [RPC] ERROR : " + error.toUtf8();
        QTest::ignoreMessage(QtCriticalMsg, line.constData());
        auto rpc = watch(m_client->executeRpc(base, QStringLiteral("1"), {}));
        QCOMPARE(rpc->rejected, 1);
        QCOMPARE(rpc->value, QJsonValue(error));
        auto wait = watch(m_client->waitTopic(base + QStringLiteral("/response/2")));
        QCOMPARE(wait->rejected, 1);
        QCOMPARE(wait->value, QJsonValue(error));
    }

    // A lost connection settles no wait. One with a time limit ends by it; one without (a dispenser's collect, a
    // reader's card search with no limit) hears the first message published after the reconnection: its
    // subscription is renewed with the connection, as the stored ones are.
    void waitsOutliveALostConnection()
    {
        const QString topic = base() + QStringLiteral("/card/found");
        QSignalSpy connected(m_client.get(), &MqttClient::connected);
        QTest::ignoreMessage(QtCriticalMsg, "[MqttClient] [RPC] ERROR : Timeout");
        auto limited = watch(m_client->executeRpc(base(), QStringLiteral("1"), {}, 1000));
        auto unlimited = watch(m_client->waitTopic(topic, 0));
        bool settledByTheLoss = false;
        QObject::connect(m_client.get(), &MqttClient::disconnected, this,
            [&] { settledByTheLoss = limited->settled() || unlimited->settled(); });
        QVERIFY(m_broker.restart());
        QVERIFY(connected.wait(20000));
        QVERIFY(!settledByTheLoss);

        QVERIFY(m_client->publish("{\"uid\":\"04A1\"}", topic));
        QTRY_VERIFY_WITH_TIMEOUT(unlimited->settled(), 20000);
        QCOMPARE(unlimited->resolved, 1);
        QCOMPARE(unlimited->value, QJsonValue(QJsonObject { { QStringLiteral("uid"), QStringLiteral("04A1") } }));
        QTRY_VERIFY_WITH_TIMEOUT(limited->settled(), 20000);
        QCOMPARE(limited->value, QJsonValue("Timeout"));
    }

    // The mosquitto command-line clients act as the service, so the convention is not only
    // checked against this client's own idea of it.
    void answeredByTheMosquittoTools()
    {
        const QString base = this->base() + QStringLiteral("/card/read");
        QProcess service;
        service.setProcessChannelMode(QProcess::MergedChannels);
        const QStringList broker { QStringLiteral("-h"), m_broker.host(), QStringLiteral("-p"),
            QString::number(m_broker.port()) };
        service.start(QStringLiteral("stdbuf"),
            QStringList { QStringLiteral("-oL"), QStringLiteral("mosquitto_sub") } + broker
                + QStringList { QStringLiteral("-d"), QStringLiteral("-v"), QStringLiteral("-C"), QStringLiteral("1"),
                    QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-t"),
                    base + QStringLiteral("/request/+") });
        QByteArray seen;
        QTRY_VERIFY2_WITH_TIMEOUT((seen += service.readAll()).contains("SUBACK"), seen.constData(), 20000);

        const QJsonObject request { { QStringLiteral("template"), QStringLiteral("auto") },
            { QStringLiteral("usageLogs"), 1 } };
        auto outcome = watch(m_client->executeRpc(base, QStringLiteral("12"), request));
        QVERIFY(service.waitForFinished(20000));
        seen += service.readAll();
        QVERIFY2(seen.contains("received PUBLISH (d0, q1, r0,"), seen.constData());
        QVERIFY2(
            seen.contains(base.toUtf8() + "/request/12 {\"template\":\"auto\",\"usageLogs\":1}"), seen.constData());

        QProcess answer;
        answer.start(QStringLiteral("mosquitto_pub"),
            broker
                + QStringList { QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-t"),
                    base + QStringLiteral("/response/12"), QStringLiteral("-m"),
                    QStringLiteral("{\"completed\":true,\"data\":{\"uid\":\"04A1\"}}") });
        QVERIFY(answer.waitForFinished(20000));
        QCOMPARE(answer.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), 20000);
        QCOMPARE(outcome->resolved, 1);
        QCOMPARE(outcome->value.toObject().value(QStringLiteral("data")).toObject().value(QStringLiteral("uid")),
            QJsonValue(QStringLiteral("04A1")));
    }

    // The client goes while a request's time limit runs and a wait without one is open: neither is settled, and
    // the end of the time limit finds nothing of the client to reach.
    void clientCanGoWhileWaitsArePending()
    {
        constexpr int LimitMs = 100;
        const QString base = this->base();
        auto rpc = watch(m_client->executeRpc(base, QStringLiteral("1"), {}, LimitMs));
        auto wait = watch(m_client->waitTopic(base + QStringLiteral("/event"), 0));
        m_client.reset();
        // A time limit of this thread that ends later than the request's: once it has ended, so has the request's.
        QDeferredWait<> later;
        later.expireAfter(2 * LimitMs, [](const QDeferredWait<>& expired) { expired.reject(); });
        QTRY_VERIFY_WITH_TIMEOUT(later.isSettled(), 20000);
        QVERIFY(!rpc->settled());
        QVERIFY(!wait->settled());
    }

    // A caller that drops the client from its result callback, with a second answer on the way: only that nothing
    // crashes is checked, also once the second answer has gone out to every subscriber.
    void clientGoingFromAResultCallbackDoesNotCrash()
    {
        const QString base = this->base();
        const QString answers = base + QStringLiteral("/response/+");
        auto responder = startResponder(base);
        QVERIFY(responder);
        responder->replies = { "{}", "{}" };
        // Another subscriber of the answers; its own marker first, so that its subscription is known to be in place.
        auto observer = makeClient(QStringLiteral("observer"));
        observer->subscribe(answers, 1);
        QVERIFY(connectClient(*observer));
        QSignalSpy observed(observer.get(), &MqttClient::received);
        QVERIFY(observer->publish("fence", base + QStringLiteral("/response/fence"), 1));
        QTRY_COMPARE_WITH_TIMEOUT(observed.count(), 1, 20000);

        m_client->subscribe(answers);
        QPointer<MqttClient> client = m_client.release();
        bool answered = false;
        client->executeRpc(base, QStringLiteral("1"), {}).done([&](QJsonValue) {
            answered = true;
            delete client.data();
        });
        QTRY_VERIFY_WITH_TIMEOUT(answered, 20000);
        QVERIFY(client.isNull());
        // Both answers have reached the other subscriber: the broker has sent the second to every subscriber.
        QTRY_COMPARE_WITH_TIMEOUT(observed.count(), 3, 20000);
    }
};

QTEST_GUILESS_MAIN(TestMqttRpc)
#include "tst_mqttrpc.moc"

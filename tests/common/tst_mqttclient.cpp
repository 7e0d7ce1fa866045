/*
 * Tests the MQTT client against a broker started once for the whole test case, and against local
 * TCP servers that either stay silent or answer with a hand-written refusal. Helper functions
 * build clients with a short retry interval. They also collect received messages and signal events
 * into heap lists that live exactly as long as the client, and capture log lines through a
 * temporary message handler. Each test drives connect, publish, subscribe, disconnect or a broker
 * restart, then waits with timeouts for the resulting signals. Sentinel publications show that
 * every earlier delivery has arrived. Tests that need their own broker or server pass its port, so
 * the shared broker is left alone.
 */
#include "common/MqttClient.h"
#include "support/MqttBroker.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>

using manager::MqttClient;

namespace {

// Collects the log lines of the client while a test runs; the lines still reach the test log.
class LogLines
{
public:
    // Clearing the static list here means the counts cover only messages logged since this object
    // was made. The handler that was installed before is kept, both to forward to and to restore.
    LogLines()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler(&LogLines::handle);
        s_previous = m_previous;
    }
    // Puts back the handler found at construction. The captured lines stay in the static list
    // until the next instance clears them.
    ~LogLines() { qInstallMessageHandler(m_previous); }

    // Counts whole-message matches only. For example, two identical subscribe lines give 2, while
    // a longer line that merely contains the text gives 0.
    int count(const QString& line) const { return static_cast<int>(s_lines.count(line)); }
    // Used with the "[MqttClient]" prefix to prove that the client logged nothing at all.
    int countStartingWith(const QString& prefix) const
    {
        return static_cast<int>(std::count_if(
            s_lines.cbegin(), s_lines.cend(), [&](const QString& line) { return line.startsWith(prefix); }));
    }

private:
    // Static because qInstallMessageHandler takes a plain function pointer, so the state the
    // handler needs lives in static members. Only the message text is stored; the type and context
    // are passed on unchanged to the previous handler.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        s_lines.append(message);
        if (s_previous)
            s_previous(type, context, message);
    }

    // The per-instance copy is what the destructor restores. The static copy is the only one the
    // static handler can reach.
    QtMessageHandler m_previous = nullptr;
    static inline QtMessageHandler s_previous = nullptr;
    static inline QStringList s_lines;
};

using Messages = QList<QPair<QByteArray, QByteArray>>; // (payload, topic)

// The link's signals in the order they come, each as one short line.
QStringList* record(MqttClient& client)
{
    // The list is owned by nobody but the client's destroyed signal, which deletes it. Callers
    // must not delete it or use it once the client is gone. Each connection uses the client as its
    // context, so the connections end with it.
    auto* events = new QStringList;
    QObject::connect(&client, &MqttClient::stateChanged, &client, [events](MqttClient::State state) {
        // The enum key gives lines such as "state Connecting", which the expected event lists
        // spell out the same way.
        events->append(QStringLiteral("state ") + QLatin1String(QMetaEnum::fromType<MqttClient::State>().key(state)));
    });
    QObject::connect(
        &client, &MqttClient::connected, &client, [events] { events->append(QStringLiteral("connected")); });
    QObject::connect(
        &client, &MqttClient::disconnected, &client, [events] { events->append(QStringLiteral("disconnected")); });
    // Recorded even when the text is empty: the "broker restarted" row expects a bare "errorString
    // " line when the reason is cleared.
    QObject::connect(&client, &MqttClient::errorStringChanged, &client,
        [events](const QString& text) { events->append(QStringLiteral("errorString ") + text); });
    QObject::connect(&client, &MqttClient::error, &client,
        [events](const QString& text) { events->append(QStringLiteral("error ") + text); });
    // Has no context object, so the lambda still runs while the client is being destroyed.
    QObject::connect(&client, &QObject::destroyed, [events] { delete events; });
    return events;
}

// The client's exact reason text for a broken transport. It is shared by the expected event lists
// and the errorString checks.
const QString TransportInvalid = QStringLiteral("Transport invalid: The underlying transport caused an error. For "
                                                "example, the connection might have been interrupted unexpectedly.");

} // namespace

// Most tests share one broker, started in initTestCase. Every client a test makes is owned by a
// unique_ptr, so it is destroyed when the test function returns.
class TestMqttClient : public QObject
{
    Q_OBJECT

    MqttBroker m_broker;

    // A port of 0 selects the shared broker. The 100 ms retry interval keeps reconnection tests
    // short.
    std::unique_ptr<MqttClient> makeClient(const QString& id, quint16 port = 0)
    {
        auto client = std::make_unique<MqttClient>();
        client->setHostname(m_broker.host());
        client->setPort(port ? port : m_broker.port());
        client->setClientId(id);
        client->setRetryMillis(100);
        return client;
    }

    // Same ownership as record: the list is freed when the client is destroyed.
    static Messages* collect(MqttClient& client)
    {
        auto* messages = new Messages;
        QObject::connect(
            &client, &MqttClient::received, &client, [messages](const QByteArray& data, const QByteArray& from) {
                messages->append({ data, from });
            });
        QObject::connect(&client, &QObject::destroyed, [messages] { delete messages; });
        return messages;
    }

    // Returns false if no connected signal comes within 20 s.
    static bool connectClient(MqttClient& client)
    {
        QSignalSpy connected(&client, &MqttClient::connected);
        client.connect();
        return connected.wait(20000);
    }

    // Runs a command-line client of the mosquitto package.
    std::unique_ptr<QProcess> startTool(const QString& program, const QStringList& arguments)
    {
        // Merged channels let one readAll see both the tool's output and its errors.
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::MergedChannels);
        // Line-buffered, so that the test sees each line when the tool writes it.
        const QStringList common { QStringLiteral("-oL"), program, QStringLiteral("-h"), m_broker.host(),
            QStringLiteral("-p"), QString::number(m_broker.port()) };
        // The tool is run through stdbuf, so stdbuf's own options come before the tool name and
        // the broker's address follows it.
        process->start(QStringLiteral("stdbuf"), common + arguments);
        return process;
    }

private slots:
    // On failure, the broker's log becomes the failure message.
    void initTestCase() { QVERIFY2(m_broker.start(), m_broker.log().constData()); }

    void roundTripKeepsThePayload()
    {
        auto client = makeClient(QStringLiteral("round-trip"));
        Messages* messages = collect(*client);
        // Subscribed before the first connect: sent once the connection is up.
        client->subscribe(QStringLiteral("t/round/trip"), 1);
        QVERIFY(connectClient(*client));
        QVERIFY(client->isConnected());

        // The length is given explicitly so the bytes after the embedded NUL are kept. The object
        // text is 13 bytes, plus 1 for the NUL and 4 for "tail", which makes 18.
        const QByteArray payload("{\"a\": [1, 2]}\0tail", 18);
        QVERIFY(client->publish(payload, QStringLiteral("t/round/trip"), 1));
        // The message comes back because the client is subscribed to the very topic it publishes
        // to.
        QTRY_COMPARE_WITH_TIMEOUT(messages->size(), 1, 20000);
        QCOMPARE(messages->at(0).first, payload);
        QCOMPARE(messages->at(0).second, QByteArray("t/round/trip"));
        // A sentinel behind it: whatever the broker had for the client has come, and it is the second message.
        QVERIFY(client->publish("sentinel", QStringLiteral("t/round/trip"), 1));
        QTRY_COMPARE_WITH_TIMEOUT(messages->size(), 2, 20000);
        QCOMPARE(messages->at(1).first, QByteArray("sentinel"));
    }

    // Publishing with no connection ever made must fail quietly: no error signal and no client log
    // line.
    void publishBeforeTheFirstConnect()
    {
        auto client = makeClient(QStringLiteral("early"));
        QSignalSpy errors(client.get(), &MqttClient::error);
        LogLines log;
        QVERIFY(!client->publish("early", QStringLiteral("t/early")));
        QCOMPARE(errors.count(), 0);
        QCOMPARE(log.countStartingWith(QStringLiteral("[MqttClient]")), 0);
    }

    // The publication of a connected handler leaves before the stored subscriptions are renewed:
    // the client does not get it back although it is subscribed to its topic.
    void restoresEveryStoredSubscriptionAfterABrokerRestart()
    {
        auto client = makeClient(QStringLiteral("restoring"));
        Messages* messages = collect(*client);
        client->subscribe(QStringLiteral("t/restore/a"));
        QObject::connect(client.get(), &MqttClient::connected, client.get(),
            [&client] { client->publish("from handler", QStringLiteral("t/restore/a")); });
        QVERIFY(connectClient(*client));
        client->subscribe(QStringLiteral("t/restore/b"), 1);
        client->subscribe(QStringLiteral("t/restore/+/c"), 2);

        QSignalSpy connected(client.get(), &MqttClient::connected);
        QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
        // Restarting drops the connection. The client then reconnects on its own after the retry
        // interval.
        QVERIFY(m_broker.restart());
        QVERIFY(connected.wait(20000));
        QVERIFY(disconnected.count() >= 1);

        // Clearing drops anything received before the restart, so only the three publications
        // below are counted.
        messages->clear();
        // On one connection the broker takes the packets in order: the renewed subscriptions first.
        const QStringList topics { QStringLiteral("t/restore/a"), QStringLiteral("t/restore/b"),
            QStringLiteral("t/restore/x/c") };
        for (const QString& topic : topics)
            QVERIFY(client->publish("after " + topic.toUtf8(), topic, 1));
        // Each is sent at QoS 1 and must arrive in publish order. The third topic matches only
        // through the "+" wildcard subscription.
        QTRY_COMPARE_WITH_TIMEOUT(messages->size(), 3, 20000);
        for (int i = 0; i < topics.size(); ++i) {
            QCOMPARE(messages->at(i).second, topics.at(i).toUtf8());
            QCOMPARE(messages->at(i).first, QByteArray("after " + topics.at(i).toUtf8()));
        }
    }

    // A handler that subscribes on every connect neither grows the stored list nor the renewal.
    void subscribingAgainStoresThePairOnce()
    {
        auto client = makeClient(QStringLiteral("again"));
        Messages* messages = collect(*client);
        QObject::connect(client.get(), &MqttClient::connected, client.get(),
            [&client] { client->subscribe(QStringLiteral("t/again"), 1); });
        LogLines log;
        const QString line = QStringLiteral("[MqttClient] Subscribing to 't/again' with QoS = 1");
        // Four rounds of connecting, with a disconnect between them. The count grows by two each
        // round, so round 3 expects 6.
        for (int round = 1; round <= 4; ++round) {
            QVERIFY(connectClient(*client));
            // Once from the handler, once from the renewal of the stored list.
            QCOMPARE(log.count(line), 2 * round);
            if (round < 4) {
                client->disconnect();
                QVERIFY(!client->isConnected());
            }
        }
        // The sentinel right after "once" shows that no second copy of "once" came in between.
        QVERIFY(client->publish("once", QStringLiteral("t/again"), 1));
        QVERIFY(client->publish("sentinel", QStringLiteral("t/again"), 1));
        QTRY_COMPARE_WITH_TIMEOUT(messages->size(), 2, 20000);
        QCOMPARE(messages->at(0).first, QByteArray("once"));
        QCOMPARE(messages->at(1).first, QByteArray("sentinel"));
    }

    void hangingAttemptIsCutAndRetried()
    {
        // Accepts TCP connections but never sends a byte, so the client's attempt hangs until the
        // client cuts it.
        QTcpServer silent;
        QVERIFY2(silent.listen(QHostAddress::LocalHost, 0), qPrintable(silent.errorString()));
        auto client = makeClient(QStringLiteral("hanging"), silent.serverPort());
        client->setRetryMillis(200);
        QSignalSpy errors(client.get(), &MqttClient::error);
        QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
        QTest::ignoreMessage(QtWarningMsg,
            "[MqttClient] Transport invalid: The underlying transport caused an error. For example, the connection "
            "might have been interrupted unexpectedly.");

        client->connect();
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 20000);
        QTcpSocket* first = silent.nextPendingConnection();
        // The peer's disconnect shows that the client gave up on this first socket.
        QSignalSpy firstGone(first, &QTcpSocket::disconnected);
        QVERIFY(firstGone.wait(20000));
        // One cut attempt gives exactly one disconnected signal and one error.
        QCOMPARE(disconnected.count(), 1);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Mqtt client error"));
        QVERIFY(!client->isConnected());

        // A second pending connection proves the retry. Disconnecting then stops further attempts
        // before the server goes out of scope.
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 20000);
        client->disconnect();
    }

    void disconnectStopsReconnectionUntilTheNextConnect()
    {
        auto client = makeClient(QStringLiteral("stopping"));
        // With a 50 ms interval, the wait below spans ten retry intervals.
        client->setRetryMillis(50);
        QVERIFY(connectClient(*client));
        QSignalSpy connected(client.get(), &MqttClient::connected);
        QSignalSpy disconnected(client.get(), &MqttClient::disconnected);

        client->disconnect();
        // Checked without waiting, so disconnected is emitted during the disconnect call itself.
        QCOMPARE(disconnected.count(), 1);
        QVERIFY(m_broker.restart());
        // Every retry timer armed before has fired once a later and longer one has; then another client's round
        // trip through the broker gives an attempt under way the time to arrive.
        bool passed = false;
        QTimer::singleShot(10 * 50, [&passed] { passed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(passed, 20000);
        auto other = makeClient(QStringLiteral("fence"));
        Messages* fenced = collect(*other);
        other->subscribe(QStringLiteral("t/stopping/fence"), 1);
        QVERIFY(connectClient(*other));
        QVERIFY(other->publish("fence", QStringLiteral("t/stopping/fence"), 1));
        QTRY_COMPARE_WITH_TIMEOUT(fenced->size(), 1, 20000);
        // No connected signal since the disconnect: no armed retry brought the link back.
        QCOMPARE(connected.count(), 0);
        QVERIFY(!client->isConnected());

        // After a fresh connect, reconnection works again. That makes two connects (this one and
        // the one after the restart) and two disconnects (the explicit one and the restart drop).
        QVERIFY(connectClient(*client));
        QVERIFY(m_broker.restart());
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, 20000);
        QCOMPARE(disconnected.count(), 2);
    }

    // The row tag goes into both the topic and the client id, so the two rows never share a
    // retained will or a session.
    void lastWillOnlyOnAnAbruptEnd_data()
    {
        QTest::addColumn<bool>("abrupt");
        QTest::newRow("destroyed") << true;
        QTest::newRow("disconnected") << false;
    }

    void lastWillOnlyOnAnAbruptEnd()
    {
        QFETCH(bool, abrupt);
        const QString willTopic = QStringLiteral("t/will/") + QTest::currentDataTag();
        auto watcher = makeClient(QStringLiteral("watcher"));
        Messages* seen = collect(*watcher);
        watcher->subscribe(willTopic, 1);
        QVERIFY(connectClient(*watcher));

        const QString subjectId = QStringLiteral("subject-") + QTest::currentDataTag();
        auto subject = makeClient(subjectId);
        subject->setWillTopic(willTopic);
        subject->setWillMessage("{\"service\":false}");
        QVERIFY(connectClient(*subject));

        if (abrupt) {
            subject.reset(); // sends no DISCONNECT
            // The broker sends the will when the connection ends without a DISCONNECT.
            QTRY_COMPARE_WITH_TIMEOUT(seen->size(), 1, 20000);
            QCOMPARE(seen->at(0).first, QByteArray("{\"service\":false}"));
            QCOMPARE(seen->at(0).second, willTopic.toUtf8());
        } else {
            // Only the log written after this point is searched, so lines from earlier connections
            // under the same id cannot match.
            const int logFrom = m_broker.log().size();
            subject->disconnect();
            // The broker's own word that the subject has gone, however it went: a will would be on its way to the
            // watcher by then, and the watcher's sentinel comes after it.
            const QRegularExpression gone(
                QStringLiteral("Client %1 (disconnected|closed its connection)\\.").arg(subjectId));
            QTRY_VERIFY_WITH_TIMEOUT(gone.match(QString::fromUtf8(m_broker.log().mid(logFrom))).hasMatch(), 20000);
            QVERIFY(watcher->publish("sentinel", willTopic, 1));
            QTRY_COMPARE_WITH_TIMEOUT(seen->size(), 1, 20000);
            // The sentinel is the first and only message, which shows that no will was sent for a
            // clean disconnect.
            QCOMPARE(seen->at(0).first, QByteArray("sentinel"));
        }
        // The will is retained; a later subscriber must not inherit it.
        watcher->publish(QByteArray(), willTopic, 1, true);
    }

    void encryptionFallsBackToPlainText()
    {
        auto client = makeClient(QStringLiteral("plain"));
        // The client warns and then connects over plain TCP anyway.
        client->setEncrypted(true);
        QTest::ignoreMessage(QtWarningMsg, "[MqttClient] Encryption not yet supported");
        QVERIFY(connectClient(*client));
    }

    // Each failed attempt reports once; the reset to no error in between emits nothing.
    void reportsEachFailedAttempt_data()
    {
        // Not listening gives a transport error on each attempt, while a broker refusing the login
        // gives an authorization refusal.
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QString>("warning");
        QTest::newRow("not authorized") << true
                                        << QStringLiteral("[MqttClient] Not authorized: refused. The client is not "
                                                          "authorized to connect.");
        QTest::newRow("nothing listening")
            << false
            << QStringLiteral("[MqttClient] Transport invalid: The underlying transport caused an error. For example, "
                              "the connection might have been interrupted unexpectedly.");
    }

    void reportsEachFailedAttempt()
    {
        QFETCH(bool, listening);
        QFETCH(QString, warning);
        // The false argument is the same flag that followsTheLinkThroughItsStates passes as
        // "anonymous". Without it, this broker refuses the unauthenticated client.
        MqttBroker closed(false);
        QVERIFY(closed.start());
        if (!listening)
            closed.stop();
        auto client = makeClient(QStringLiteral("refused"), closed.port());
        // A 20 ms interval makes three failed attempts come quickly.
        client->setRetryMillis(20);
        QSignalSpy errors(client.get(), &MqttClient::error);
        QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
        QSignalSpy connected(client.get(), &MqttClient::connected);
        QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());

        client->connect();
        QTRY_VERIFY_WITH_TIMEOUT(disconnected.count() >= 3, 20000);
        // One error per disconnect, and every error carries the same generic text.
        QCOMPARE(errors.count(), disconnected.count());
        for (const QList<QVariant>& error : qAsConst(errors))
            QCOMPARE(error.at(0).toString(), QStringLiteral("Mqtt client error"));
        QCOMPARE(connected.count(), 0);
        client->disconnect();
    }

    void reportsRefusedPublicationsAndSubscriptions()
    {
        auto client = makeClient(QStringLiteral("refusals"));
        QVERIFY(connectClient(*client));
        QSignalSpy errors(client.get(), &MqttClient::error);
        // The publish fails at once. Both errors are counted without waiting, so they are emitted
        // during the calls themselves and the connection stays up.
        QVERIFY(!client->publish("x", QStringLiteral("t/+/bad")));
        client->subscribe(QStringLiteral("t/#/bad"));
        QCOMPARE(errors.count(), 2);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Publish to t/+/bad failed."));
        QCOMPARE(errors.at(1).at(0).toString(), QStringLiteral("Subscription to t/#/bad failed."));
        QVERIFY(client->isConnected());
    }

    // The mosquitto command-line clients check the client against another implementation.
    void interoperatesWithTheMosquittoTools()
    {
        auto client = makeClient(QStringLiteral("interop"));
        Messages* messages = collect(*client);
        client->subscribe(QStringLiteral("t/cli/in"), 1);
        QVERIFY(connectClient(*client));

        // The tool prints its packet traffic, prints each message together with its topic, and
        // exits after one message received at QoS 1.
        auto sub = startTool(QStringLiteral("mosquitto_sub"),
            { QStringLiteral("-d"), QStringLiteral("-v"), QStringLiteral("-C"), QStringLiteral("1"),
                QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-t"), QStringLiteral("t/cli/out") });
        QByteArray subOutput;
        // Output is accumulated until SUBACK appears, so the client publishes only after the tool
        // has subscribed.
        QTRY_VERIFY2_WITH_TIMEOUT((subOutput += sub->readAll()).contains("SUBACK"), subOutput.constData(), 20000);
        QVERIFY(client->publish("{\"door\":\"open\"}", QStringLiteral("t/cli/out"), 1));
        QVERIFY(sub->waitForFinished(5000));
        subOutput += sub->readAll();
        // The first check reads the tool's trace line for the incoming publication; the second
        // reads its topic-and-payload line.
        QVERIFY2(subOutput.contains("received PUBLISH (d0, q1, r0,"), subOutput.constData());
        QVERIFY2(subOutput.contains("t/cli/out {\"door\":\"open\"}"), subOutput.constData());

        // A subscription to the same topic makes sure that the client's own one is in place.
        QVERIFY(client->publish("ready", QStringLiteral("t/cli/in"), 1));
        QTRY_COMPARE_WITH_TIMEOUT(messages->size(), 1, 20000);
        // Publishes to the topic the client subscribed to before connecting. A zero exit code
        // shows the tool's publication succeeded.
        auto pub = startTool(QStringLiteral("mosquitto_pub"),
            { QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-t"), QStringLiteral("t/cli/in"),
                QStringLiteral("-m"), QStringLiteral("{\"card\":\"removed\"}") });
        QVERIFY(pub->waitForFinished(5000));
        QCOMPARE(pub->exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(messages->size(), 2, 20000);
        QCOMPARE(messages->at(1).first, QByteArray("{\"card\":\"removed\"}"));
        QCOMPARE(messages->at(1).second, QByteArray("t/cli/in"));
    }

    // What a maintenance page follows: the state with its reason, beside the signals the users had before, in the
    // order they come. Each row: the broker, the events of the first attempt, what is done then, and the events that
    // follow (a retry, for an attempt that failed).
    void followsTheLinkThroughItsStates_data()
    {
        // "anonymous" configures the row's own broker, "listening" stops it before the attempt,
        // "then" is the action taken after the first attempt, and "errorString" is the reason
        // expected at the end.
        QTest::addColumn<bool>("anonymous");
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QStringList>("attempt");
        QTest::addColumn<QString>("then");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QString>("errorString");

        const QString connecting = QStringLiteral("state Connecting");
        const QString connectedState = QStringLiteral("state Connected");
        const QString connected = QStringLiteral("connected");
        const QString down = QStringLiteral("state Disconnected");
        const QString disconnected = QStringLiteral("disconnected");
        const QString error = QStringLiteral("error Mqtt client error");
        const QString notAuthorized
            = QStringLiteral("Not authorized: states. The client is not authorized to connect.");
        const QStringList up { connecting, connectedState, connected };

        // A plain connect: only the three "up" events, no action afterwards, and no reason.
        QTest::newRow("connect") << true << true << up << QString() << QStringList() << QString();
        // The reason stays while the link is retried, and is not signalled again.
        QTest::newRow("wrong port") << true << false
                                    << QStringList { connecting, down, disconnected,
                                           QStringLiteral("errorString ") + TransportInvalid, error }
                                    << QStringLiteral("retry") << QStringList { connecting, down, disconnected, error }
                                    << TransportInvalid;
        // The broker's refusal comes before the connection ends.
        QTest::newRow("password required")
            << false << true
            << QStringList { connecting, QStringLiteral("errorString ") + notAuthorized, error, down, disconnected }
            << QStringLiteral("retry") << QStringList { connecting, error, down, disconnected } << notAuthorized;
        // The reason is set when the link drops, then cleared (an empty errorString line) after
        // reconnecting has begun and before Connected. The final reason is therefore empty.
        QTest::newRow("broker restarted")
            << true << true << up << QStringLiteral("restart")
            << QStringList { down, disconnected, QStringLiteral("errorString ") + TransportInvalid, error, connecting,
                   QStringLiteral("errorString "), connectedState, connected }
            << QString();
        // A deliberate disconnect produces no reason and no error.
        QTest::newRow("disconnect") << true << true << up << QStringLiteral("disconnect")
                                    << QStringList { down, disconnected } << QString();
    }

    void followsTheLinkThroughItsStates()
    {
        QFETCH(bool, anonymous);
        QFETCH(bool, listening);
        QFETCH(QStringList, attempt);
        QFETCH(QString, then);
        QFETCH(QStringList, after);
        QFETCH(QString, errorString);
        // Each row gets its own broker, so restarting or stopping it leaves the shared broker
        // untouched.
        MqttBroker own(anonymous);
        QVERIFY(own.start());
        if (!listening)
            own.stop();
        auto client = makeClient(QStringLiteral("states"), own.port());
        client->setRetryMillis(200);
        QStringList* events = record(*client);
        QCOMPARE(client->state(), MqttClient::Disconnected);

        client->connect();
        // Waits for at least as many events as expected, then compares only that prefix. Later
        // events, such as further retries, are ignored.
        QTRY_VERIFY_WITH_TIMEOUT(events->size() >= attempt.size(), 20000);
        QCOMPARE(events->mid(0, attempt.size()), attempt);
        // Only an attempt whose events include the exact "connected" line leaves the reason empty.
        QCOMPARE(client->errorString(), attempt.contains(QStringLiteral("connected")) ? QString() : errorString);

        events->clear();
        // "retry" and an empty action do nothing here. The after-events then come by themselves,
        // and an empty list passes at once.
        if (then == QLatin1String("restart"))
            QVERIFY(own.restart());
        else if (then == QLatin1String("disconnect"))
            client->disconnect();
        QTRY_VERIFY_WITH_TIMEOUT(events->size() >= after.size(), 20000);
        QCOMPARE(events->mid(0, after.size()), after);
        QCOMPARE(client->errorString(), errorString);
        // Settled links stay in the state their last event named; a failed one is retried meanwhile.
        if (then != QLatin1String("retry")) {
            // Takes the last state line across both phases. For example, the "broker restarted"
            // row ends with "state Connected" and the "disconnect" row with "state Disconnected".
            const QStringList states = (attempt + after).filter(QRegularExpression(QStringLiteral("^state ")));
            QCOMPARE(
                QStringLiteral("state ") + QLatin1String(QMetaEnum::fromType<MqttClient::State>().key(client->state())),
                states.last());
        }
        client->disconnect();
        QCOMPARE(client->state(), MqttClient::Disconnected);
    }

    // A peer that refuses the connection with each code of the protocol: the warning and the reason name it alike.
    void namesTheBrokersRefusal_data()
    {
        QTest::addColumn<int>("code");
        // The %port placeholder is replaced by the peer's real port before the reason is used.
        QTest::addColumn<QString>("reason"); // %port stands for the peer's port
        QTest::newRow("protocol version")
            << 1
            << QStringLiteral("Invalid protocol version: 4. Broker does not accept a connection using the specified "
                              "protocol version.");
        QTest::newRow("id rejected")
            << 2
            << QStringLiteral(
                   "Id rejected: refusing. The client ID is malformed. This might be related to its length.");
        QTest::newRow("server unavailable")
            << 3
            << QStringLiteral(
                   "Server unavailable: 127.0.0.1:%port. The network connection has been established, but the "
                   "service is unavailable on the broker side.");
        QTest::newRow("bad user name or password")
            << 4 << QStringLiteral("Bad username or password. The data in the username or password is malformed.");
        QTest::newRow("not authorized") << 5
                                        << QStringLiteral(
                                               "Not authorized: refusing. The client is not authorized to connect.");
    }

    void namesTheBrokersRefusal()
    {
        QFETCH(int, code);
        QFETCH(QString, reason);
        QTcpServer peer;
        QVERIFY2(peer.listen(QHostAddress::LocalHost, 0), qPrintable(peer.errorString()));
        reason.replace(QStringLiteral("%port"), QString::number(peer.serverPort()));
        auto client = makeClient(QStringLiteral("refusing"), peer.serverPort());
        // A one-minute interval keeps a second attempt out of the test, so exactly one reason
        // change is counted.
        client->setRetryMillis(60000);
        QSignalSpy reasons(client.get(), &MqttClient::errorStringChanged);
        QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
        QTest::ignoreMessage(QtWarningMsg, ("[MqttClient] " + reason).toUtf8().constData());

        client->connect();
        QTRY_VERIFY_WITH_TIMEOUT(peer.hasPendingConnections(), 20000);
        QTcpSocket* socket = peer.nextPendingConnection();
        // Waits for the client's first bytes, which are read and thrown away before the reply is
        // written.
        QTRY_VERIFY_WITH_TIMEOUT(socket->bytesAvailable() > 0, 20000); // the CONNECT packet
        socket->readAll();
        // The refusal code from the row is appended after the fixed bytes.
        socket->write(QByteArray("\x20\x02\x00", 3) + char(code)); // CONNACK, refused
        QVERIFY(disconnected.wait(20000));
        QCOMPARE(client->state(), MqttClient::Disconnected);
        QCOMPARE(client->errorString(), reason);
        // One change only: the refusal sets the reason, and nothing clears it before the check.
        QCOMPARE(reasons.count(), 1);
        client->disconnect();
    }

    // A broker that never answers the CONNECT: the client destroyed meanwhile leaves nothing open behind it.
    void destroyedWhileConnectingClosesItsConnection()
    {
        QTcpServer silent;
        QVERIFY2(silent.listen(QHostAddress::LocalHost, 0), qPrintable(silent.errorString()));
        auto client = makeClient(QStringLiteral("doomed"), silent.serverPort());
        client->connect();
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 20000);
        QTcpSocket* peer = silent.nextPendingConnection();
        client.reset();
        // The accepted socket ends up unconnected, which shows the client's destruction closed its
        // side of the connection.
        QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, 20000);
    }
};

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestMqttClient)
#include "tst_mqttclient.moc"

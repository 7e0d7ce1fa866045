/*
 * Exercises MosquittoClient, and the MosquittoSubscription objects it hands out, against a real
 * broker started by MqttBroker. It also uses bare QTcpServer peers that play the broker by writing
 * raw MQTT packets. Clients come from makeClient and connect through connectClient or
 * acceptConnection, and subscriptions are awaited with waitSubscribed through a QPointer because
 * the client may delete them. Checks cover state and error signals and their order, payload
 * delivery, shared and refused subscriptions, lost and hanging connections, and handlers that
 * disconnect or delete the client mid-delivery.
 */
#include "common/MosquittoClient.h"
#include "common/MosquittoSubscription.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using manager::MosquittoClient;
using manager::MosquittoSubscription;

class TestMosquittoClient : public QObject
{
    Q_OBJECT

    MqttBroker m_broker;

    // A client aimed at the shared broker, or at port when it is non-zero; the caller owns it and
    // still has to connect it.
    std::unique_ptr<MosquittoClient> makeClient(const QString& id, quint16 port = 0)
    {
        auto client = std::make_unique<MosquittoClient>();
        client->setHostname(m_broker.host());
        client->setPort(port ? port : m_broker.port());
        client->setClientId(id);
        return client;
    }

    bool connectClient(MosquittoClient& client)
    {
        QSignalSpy connected(&client, &MosquittoClient::connected);
        client.connectToHost();
        // The state check covers a connected signal emitted before wait() began, which wait()
        // would not count.
        return connected.wait(20000) || client.state() == MosquittoClient::Connected;
    }

    // Plays the broker on server for the client's connection: takes its CONNECT and accepts it. The peer's end, or
    // none when a step did not come.
    static QTcpSocket* acceptConnection(QTcpServer& server, MosquittoClient& client)
    {
        // Each of the three steps waits at most 5 s and yields null on timeout.
        client.connectToHost();
        if (!QTest::qWaitFor([&] { return server.hasPendingConnections(); }, 5000))
            return nullptr;
        QTcpSocket* peer = server.nextPendingConnection();
        if (!QTest::qWaitFor([&] { return peer->bytesAvailable() > 0; }, 5000))
            return nullptr;
        // The CONNECT bytes are discarded; only their arrival matters.
        peer->readAll();
        peer->write(QByteArray("\x20\x02\x00\x00", 4)); // CONNACK, accepted
        // The returned socket is a child of server and lives no longer than it.
        return QTest::qWaitFor([&] { return client.state() == MosquittoClient::Connected; }, 5000) ? peer : nullptr;
    }

    static bool waitSubscribed(MosquittoSubscription* subscription)
    {
        // The guard turns null if the client deletes the subscription, as a refusal does, so false
        // comes back instead of a dangling access.
        QPointer<MosquittoSubscription> guard(subscription);
        // Three checks: alive at the start, subscribed or gone within 5 s, and still alive at the
        // end.
        return guard
            && QTest::qWaitFor([&] { return !guard || guard->state() == MosquittoSubscription::Subscribed; }, 5000)
            && guard;
    }

private slots:
    void initTestCase()
    {
        // Registration lets QSignalSpy store these enum arguments and value<>() read them back.
        qRegisterMetaType<MosquittoClient::ClientState>();
        qRegisterMetaType<MosquittoClient::ClientError>();
        qRegisterMetaType<MosquittoSubscription::SubscriptionState>();
        // The broker's log becomes the failure message when it does not start.
        QVERIFY2(m_broker.start(), m_broker.log().constData());
    }

    void connectsThroughTheStates_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("address") << QStringLiteral("127.0.0.1");
        // A host name adds a lookup before the TCP connection.
        QTest::newRow("name") << QStringLiteral("localhost");
    }

    void connectsThroughTheStates()
    {
        QFETCH(QString, host);
        auto client = makeClient(QStringLiteral("states"));
        client->setHostname(host);
        QSignalSpy states(client.get(), &MosquittoClient::stateChanged);
        QSignalSpy connected(client.get(), &MosquittoClient::connected);
        QSignalSpy errors(client.get(), &MosquittoClient::errorChanged);

        client->connectToHost();
        // Connecting is entered synchronously inside connectToHost.
        QCOMPARE(client->state(), MosquittoClient::Connecting);
        QVERIFY(connected.wait(20000));
        // Exactly two changes: Connecting, then Connected, and nothing in between.
        QCOMPARE(states.count(), 2);
        QCOMPARE(states.at(0).at(0).value<MosquittoClient::ClientState>(), MosquittoClient::Connecting);
        QCOMPARE(states.at(1).at(0).value<MosquittoClient::ClientState>(), MosquittoClient::Connected);
        QCOMPARE(errors.count(), 0);

        // Connecting again while connected leaves the session alone.
        client->connectToHost();
        QCOMPARE(client->state(), MosquittoClient::Connected);

        QSignalSpy disconnected(client.get(), &MosquittoClient::disconnected);
        // Disconnecting a connected client finishes synchronously: state and signal are set before
        // it returns, with no error.
        client->disconnectFromHost();
        QCOMPARE(client->state(), MosquittoClient::Disconnected);
        QCOMPARE(disconnected.count(), 1);
        QCOMPARE(errors.count(), 0);
    }

    // Binary payloads with NUL bytes, an empty one, and one far larger than a socket buffer, which
    // the library can only write out piece by piece as the socket becomes writable again.
    void deliversPayloadsUnchanged_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("qos");
        QTest::newRow("text") << QByteArray("{\"a\":1}") << 0;
        // NUL bytes need the explicit length; the rows use QoS 0, 1, 2 and 1.
        QTest::newRow("binary") << QByteArray("x\0y\0\xff", 5) << 1;
        QTest::newRow("empty") << QByteArray() << 2;
        QTest::newRow("large") << QByteArray(8 * 1024 * 1024, 'L') << 1;
    }

    void deliversPayloadsUnchanged()
    {
        QFETCH(QByteArray, payload);
        QFETCH(int, qos);
        auto client = makeClient(QStringLiteral("payloads"));
        QVERIFY(connectClient(*client));
        // Each row uses its own topic, so a late message from one row cannot reach another.
        const QString topic = QStringLiteral("t/payload/") + QTest::currentDataTag();
        MosquittoSubscription* subscription = client->subscribe(topic, static_cast<quint8>(qos));
        QVERIFY(subscription);
        QVERIFY(waitSubscribed(subscription));
        QSignalSpy onSubscription(subscription, &MosquittoSubscription::messageReceived);
        QSignalSpy onClient(client.get(), &MosquittoClient::messageReceived);

        // A negative result means refusal; the client's own subscription brings the message back.
        QVERIFY(client->publish(topic, payload, static_cast<quint8>(qos)) >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(onClient.count(), 1, 20000);
        // The client's signal carries the payload first and the topic second.
        QCOMPARE(onClient.at(0).at(0).toByteArray(), payload);
        QCOMPARE(onClient.at(0).at(1).toString(), topic);
        // The same message also reaches the subscription object for its filter.
        QCOMPARE(onSubscription.count(), 1);
        QCOMPARE(onSubscription.at(0).at(0).toByteArray(), payload);
    }

    void sharesOneSubscriptionPerFilter()
    {
        auto client = makeClient(QStringLiteral("shared"));
        QVERIFY(connectClient(*client));
        MosquittoSubscription* first = client->subscribe(QStringLiteral("t/shared"), 0);
        QVERIFY(first);
        // A second subscribe to the same filter returns the existing object rather than a new one.
        QCOMPARE(client->subscribe(QStringLiteral("t/shared"), 0), first);
        // A higher QoS is asked of the broker again on the same object.
        QCOMPARE(client->subscribe(QStringLiteral("t/shared"), 1), first);
        QCOMPARE(first->qos(), quint8(1));
        QVERIFY(waitSubscribed(first));

        QPointer<MosquittoSubscription> guard(first);
        QSignalSpy states(first, &MosquittoSubscription::stateChanged);
        // Unsubscribing marks the object pending at once; it is deleted later, which the guard
        // detects.
        client->unsubscribe(QStringLiteral("t/shared"));
        QCOMPARE(first->state(), MosquittoSubscription::UnsubscriptionPending);
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 20000);
        // Two changes: UnsubscriptionPending, then Unsubscribed before deletion.
        QCOMPARE(states.count(), 2);
        QCOMPARE(
            states.last().at(0).value<MosquittoSubscription::SubscriptionState>(), MosquittoSubscription::Unsubscribed);

        // Nothing more arrives for the filter.
        QSignalSpy onClient(client.get(), &MosquittoClient::messageReceived);
        MosquittoSubscription* sentinel = client->subscribe(QStringLiteral("t/sentinel"), 0);
        QVERIFY(waitSubscribed(sentinel));
        // Both publishes go out in order on one connection, so the sentinel arriving as the only
        // message shows that "gone" was not delivered.
        client->publish(QStringLiteral("t/shared"), "gone");
        client->publish(QStringLiteral("t/sentinel"), "last");
        QTRY_COMPARE_WITH_TIMEOUT(onClient.count(), 1, 20000);
        QCOMPARE(onClient.at(0).at(1).toString(), QStringLiteral("t/sentinel"));
    }

    void refusesWhatItCannotSend()
    {
        auto client = makeClient(QStringLiteral("refusals"));
        // While unconnected, publish gives -1 and subscribe gives null.
        QCOMPARE(client->publish(QStringLiteral("t/x"), "p"), -1);
        QVERIFY(!client->subscribe(QStringLiteral("t/x")));

        QVERIFY(connectClient(*client));
        // Wildcards in a publish topic, "#" before the end of a filter, and empty topics or
        // filters are refused without harming the connection.
        QCOMPARE(client->publish(QStringLiteral("t/+/x"), "p"), -1);
        QCOMPARE(client->publish(QString(), "p"), -1);
        QVERIFY(!client->subscribe(QStringLiteral("t/#/x")));
        QVERIFY(!client->subscribe(QString()));
        // A QoS 1 publish yields a value above 0.
        QVERIFY(client->publish(QStringLiteral("t/x"), "p", 1) > 0);
        QCOMPARE(client->state(), MosquittoClient::Connected);
    }

    void reportsFailedAttempts_data()
    {
        QTest::addColumn<bool>("brokerAllowsAnonymous");
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QString>("host");
        QTest::addColumn<MosquittoClient::ClientError>("error");
        // A broker that refuses anonymous clients gives NotAuthorized; no listener and no host
        // name both end in TransportInvalid.
        QTest::newRow("refused by the broker") << false << true << m_broker.host() << MosquittoClient::NotAuthorized;
        QTest::newRow("nothing listening") << true << false << m_broker.host() << MosquittoClient::TransportInvalid;
        QTest::newRow("no host name") << true << true << QString() << MosquittoClient::TransportInvalid;
    }

    void reportsFailedAttempts()
    {
        QFETCH(bool, brokerAllowsAnonymous);
        QFETCH(bool, listening);
        QFETCH(QString, host);
        QFETCH(MosquittoClient::ClientError, error);

        // A broker of its own for this row, so the shared one keeps running.
        MqttBroker closed(brokerAllowsAnonymous);
        QVERIFY(closed.start());
        // The port is read before stopping, so with listening false the client aims at a port
        // nothing answers.
        const quint16 port = closed.port();
        if (!listening)
            closed.stop();

        auto client = makeClient(QStringLiteral("failing"), port);
        client->setHostname(host);
        QSignalSpy errors(client.get(), &MosquittoClient::errorChanged);
        QSignalSpy disconnected(client.get(), &MosquittoClient::disconnected);
        QSignalSpy connected(client.get(), &MosquittoClient::connected);
        // Two attempts show that the client can be reused after a failure.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            client->connectToHost();
            QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), attempt, 20000);
            QCOMPARE(client->state(), MosquittoClient::Disconnected);
            QCOMPARE(client->error(), error);
        }
        QCOMPARE(connected.count(), 0);
        // Every attempt starts without an error and ends with its own.
        QCOMPARE(errors.count(), 3);
        QCOMPARE(errors.at(0).at(0).value<MosquittoClient::ClientError>(), error);
        QCOMPARE(errors.at(1).at(0).value<MosquittoClient::ClientError>(), MosquittoClient::NoError);
        QCOMPARE(errors.at(2).at(0).value<MosquittoClient::ClientError>(), error);
    }

    // A peer that acknowledges the connection and then falls silent: the housekeeping timer lets the
    // library ping it and, with no answer within the keep-alive, drop the connection by itself.
    void pingsAndDropsASilentPeer()
    {
        QTcpServer peerServer;
        QVERIFY2(peerServer.listen(QHostAddress::LocalHost, 0), qPrintable(peerServer.errorString()));
        auto client = makeClient(QStringLiteral("pinging"), peerServer.serverPort());
        client->setKeepAlive(1); // raised to the library's shortest, 5 s
        QTcpSocket* peer = acceptConnection(peerServer, *client);
        QVERIFY(peer);

        QByteArray seen;
        // Reads accumulate in seen, because the two bytes may be split across reads or follow
        // other data.
        QTRY_VERIFY_WITH_TIMEOUT((seen += peer->readAll()).contains(QByteArray("\xc0\x00", 2)), 20000); // PINGREQ
        QSignalSpy disconnected(client.get(), &MosquittoClient::disconnected);
        // The peer never replies, so the client must drop the connection itself; 20 s is well
        // above the 5 s keep-alive.
        QVERIFY(disconnected.wait(20000));
        QCOMPARE(client->state(), MosquittoClient::Disconnected);
        QCOMPARE(client->error(), MosquittoClient::TransportInvalid);
    }

    // Handlers of a lost connection's error must already see the client disconnected (a publish from there would
    // otherwise be tried and fail on a dead link).
    void errorOfALostConnectionComesAfterTheState()
    {
        QTcpServer peerServer;
        QVERIFY2(peerServer.listen(QHostAddress::LocalHost, 0), qPrintable(peerServer.errorString()));
        auto client = makeClient(QStringLiteral("lost"), peerServer.serverPort());
        QTcpSocket* peer = acceptConnection(peerServer, *client);
        QVERIFY(peer);

        QList<MosquittoClient::ClientState> statesAtError;
        // Records the state that each handler of a real error sees.
        connect(client.get(), &MosquittoClient::errorChanged, this, [&](MosquittoClient::ClientError error) {
            if (error != MosquittoClient::NoError)
                statesAtError.append(client->state());
        });
        QSignalSpy disconnected(client.get(), &MosquittoClient::disconnected);
        // abort() resets the connection at once, without a clean close.
        peer->abort();
        QVERIFY(disconnected.wait(20000));
        // One error only, and its handler already saw Disconnected.
        QTRY_COMPARE_WITH_TIMEOUT(statesAtError.size(), 1, 20000);
        QCOMPARE(statesAtError.first(), MosquittoClient::Disconnected);
    }

    // A raised QoS sends a second SUBSCRIBE for the same filter; a broker that refuses both must leave nothing of the
    // refused subscription behind (the second refusal used to reach an already deleted object).
    void refusedSubscriptionWithTwoRequestsInFlight()
    {
        QTcpServer peerServer;
        QVERIFY2(peerServer.listen(QHostAddress::LocalHost, 0), qPrintable(peerServer.errorString()));
        auto client = makeClient(QStringLiteral("refused-twice"), peerServer.serverPort());
        QTcpSocket* peer = acceptConnection(peerServer, *client);
        QVERIFY(peer);

        QPointer<MosquittoSubscription> first = client->subscribe(QStringLiteral("t/refused"), 0);
        // Raising the QoS returns the same object and sends a second SUBSCRIBE.
        QPointer<MosquittoSubscription> raised = client->subscribe(QStringLiteral("t/refused"), 1);
        QVERIFY(first);
        QCOMPARE(raised, first);

        // Collect both SUBSCRIBE packets and their ids.
        QByteArray seen;
        QList<QByteArray> ids;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                seen += peer->readAll();
                ids.clear();
                // Each pass parses seen from the start. A SUBSCRIBE has its type byte and a
                // one-byte remaining length, then the two-byte packet id, so the id is at +2 and
                // the next packet at 2 + length; a partial header or another packet type ends the
                // loop.
                int at = 0;
                while (at + 4 <= seen.size() && quint8(seen.at(at)) == 0x82) {
                    const int length = quint8(seen.at(at + 1)); // short packets: one length byte
                    ids.append(seen.mid(at + 2, 2));
                    at += 2 + length;
                }
                return ids.size() == 2;
            }(),
            5000);

        QSignalSpy disconnected(client.get(), &MosquittoClient::disconnected);
        QByteArray refusals;
        for (const QByteArray& id : qAsConst(ids))
            refusals += QByteArray("\x90\x03", 2) + id + QByteArray("\x80", 1); // SUBACK, failure
        peer->write(refusals);
        // The first refusal already removes the subscription.
        QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 20000);
        // The short wait lets the second refusal be handled; it must neither disconnect nor crash.
        QTest::qWait(100);
        QCOMPARE(client->state(), MosquittoClient::Connected);
        QCOMPARE(disconnected.count(), 0);

        // The filter can be subscribed afresh.
        QPointer<MosquittoSubscription> again = client->subscribe(QStringLiteral("t/refused"), 0);
        QVERIFY(again);
        // A fresh object, waiting for a SUBACK the silent peer never sends.
        QCOMPARE(again->state(), MosquittoSubscription::SubscriptionPending);
    }

    // A listener that accepts the connection and never answers: only closing the transport ends it.
    void closesAHangingAttempt()
    {
        QTcpServer silent;
        QVERIFY2(silent.listen(QHostAddress::LocalHost, 0), qPrintable(silent.errorString()));
        auto client = makeClient(QStringLiteral("hanging"), silent.serverPort());
        client->connectToHost();
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 20000);
        QTcpSocket* peer = silent.nextPendingConnection();
        QTRY_VERIFY_WITH_TIMEOUT(peer->bytesAvailable() > 0, 20000); // the CONNECT packet
        // The peer never sends a CONNACK, so the client stays Connecting.
        QCOMPARE(client->state(), MosquittoClient::Connecting);

        QSignalSpy disconnected(client.get(), &MosquittoClient::disconnected);
        QSignalSpy peerGone(peer, &QTcpSocket::disconnected);
        // closeTransport ends the attempt synchronously with TransportInvalid and one disconnected
        // signal, and the peer then sees its socket close.
        client->closeTransport();
        QCOMPARE(client->state(), MosquittoClient::Disconnected);
        QCOMPARE(client->error(), MosquittoClient::TransportInvalid);
        QCOMPARE(disconnected.count(), 1);
        QVERIFY(peerGone.wait(20000));

        // A new attempt opens a new connection.
        client->connectToHost();
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 20000);
        // Disconnecting during Connecting also settles on Disconnected at once.
        client->disconnectFromHost();
        QCOMPARE(client->state(), MosquittoClient::Disconnected);
    }

    void losesTheBrokerAndItsSubscriptions()
    {
        MqttBroker own;
        QVERIFY(own.start());
        auto client = makeClient(QStringLiteral("losing"), own.port());
        // The event loop warns of a notifier on a closed descriptor.
        LogCapture log;
        QVERIFY(connectClient(*client));
        QPointer<MosquittoSubscription> subscription = client->subscribe(QStringLiteral("t/lost"));
        QVERIFY(waitSubscribed(subscription));
        QSignalSpy states(subscription.data(), &MosquittoSubscription::stateChanged);
        QSignalSpy disconnected(client.get(), &MosquittoClient::disconnected);

        // Stopping the broker drops the connection while the subscription is active.
        own.stop();
        // Publishing into the broken connection must neither crash nor raise SIGPIPE.
        for (int i = 0; i < 20; ++i)
            client->publish(QStringLiteral("t/lost"), QByteArray(64 * 1024, 'p'));
        QVERIFY(disconnected.wait(20000));
        QCOMPARE(client->error(), MosquittoClient::TransportInvalid);
        // The subscription reports Unsubscribed exactly once and is then deleted.
        QCOMPARE(states.count(), 1);
        QCOMPARE(
            states.at(0).at(0).value<MosquittoSubscription::SubscriptionState>(), MosquittoSubscription::Unsubscribed);
        QTRY_VERIFY_WITH_TIMEOUT(subscription.isNull(), 20000);

        QVERIFY(own.start());
        // The same client object connects again after the broker restarts.
        QVERIFY(connectClient(*client));
        // No notifier warning may appear across the loss and the reconnection.
        QCOMPARE(log.texts(QStringLiteral("QSocketNotifier")), QStringList());
    }

    // Handlers may call back into the client, or delete it, while it delivers what one read brought.
    void survivesHandlersThatChangeCourse_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("disconnect") << QStringLiteral("disconnect");
        QTest::newRow("close transport") << QStringLiteral("close");
        QTest::newRow("delete") << QStringLiteral("delete");
    }

    void survivesHandlersThatChangeCourse()
    {
        QFETCH(QString, action);
        auto owned = makeClient(QStringLiteral("course"));
        // Ownership moves to a QPointer, so the handler may delete the client and the test can see
        // that it is gone.
        QPointer<MosquittoClient> client = owned.release();
        LogCapture log;
        QVERIFY(connectClient(*client));
        MosquittoSubscription* subscription = client->subscribe(QStringLiteral("t/course"), 1);
        QVERIFY(waitSubscribed(subscription));

        int delivered = 0;
        // Only the first message is acted on; the captured locals outlive every wait below.
        QObject::connect(client.data(), &MosquittoClient::messageReceived, this, [&] {
            ++delivered;
            if (action == QLatin1String("disconnect"))
                client->disconnectFromHost();
            else if (action == QLatin1String("close"))
                client->closeTransport();
            else
                delete client.data();
        });
        // Ten QoS 1 messages come back so that one read may hold several; none after the first may
        // be delivered once the handler has acted.
        for (int i = 0; i < 10; ++i)
            client->publish(QStringLiteral("t/course"), QByteArray::number(i), 1);
        QTRY_COMPARE_WITH_TIMEOUT(delivered, 1, 20000);
        QTest::qWait(100);
        // After another 100 ms, there is still only one delivery.
        QCOMPARE(delivered, 1);
        // Disconnect and close leave the client alive and Disconnected; the test owns it and
        // deletes it here.
        if (client) {
            QCOMPARE(client->state(), MosquittoClient::Disconnected);
            delete client.data();
        }
        // Deleting or closing mid-delivery must leave no notifier on a closed descriptor.
        QCOMPARE(log.texts(QStringLiteral("QSocketNotifier")), QStringList());
    }

    void canBeDeletedWhileConnecting_data()
    {
        QTest::addColumn<int>("eventLoopTurns");
        // With 0 turns, the client is deleted while resolving "localhost"; with 1, after its TCP
        // connection reached the listener.
        QTest::newRow("resolving") << 0;
        QTest::newRow("connecting") << 1;
    }

    void canBeDeletedWhileConnecting()
    {
        QFETCH(int, eventLoopTurns);
        QTcpServer silent;
        QVERIFY2(silent.listen(QHostAddress::LocalHost, 0), qPrintable(silent.errorString()));
        auto client = makeClient(QStringLiteral("doomed"), silent.serverPort());
        client->setHostname(QStringLiteral("localhost"));
        client->connectToHost();
        if (eventLoopTurns)
            QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 20000);
        // Deleting while connecting must not crash, either now or during the wait that follows.
        client.reset();
        // The wait runs any events still queued for the deleted client.
        QTest::qWait(50);
    }
};

QTEST_GUILESS_MAIN(TestMosquittoClient)
#include "tst_mosquittoclient.moc"

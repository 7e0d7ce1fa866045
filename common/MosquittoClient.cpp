/*
 * Runs libmosquitto on the Qt event loop instead of the library's own thread. Socket notifiers on
 * the library's descriptor drive its reads and writes, and a one-second timer drives its
 * housekeeping. Library callbacks only queue events. flush() later turns them into state changes,
 * subscription updates and signals, so no handler runs inside a library call. A connection goes
 * connectToHost, then an asynchronous host lookup, then onHostResolved creating the handle and
 * opening the socket, then a CONNACK event setting Connected. Every library call goes through
 * callLibrary, which keeps the notifiers on the current socket and queues a loss when the socket
 * is gone.
 */
#include "common/MosquittoClient.h"

#include "common/ComponentLog.h"
#include "common/MosquittoSubscription.h"

#include <QAbstractSocket>
#include <QDebug>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QSocketNotifier>

#include <mosquitto.h>

#include <algorithm>

namespace manager {

namespace {

    // libmosquitto wants its housekeeping (keep-alive pings, retries) about once a second.
    constexpr int HousekeepingMillis = 1000;

    // The CONNACK return codes of MQTT 3.1.1, which the connection is set to use; 0 (accepted) is
    // handled before this is called.
    MosquittoClient::ClientError errorOfConnack(int code)
    {
        switch (code) {
        case 1:
            return MosquittoClient::InvalidProtocolVersion;
        case 2:
            return MosquittoClient::IdRejected;
        case 3:
            return MosquittoClient::ServerUnavailable;
        case 4:
            return MosquittoClient::BadUsernameOrPassword;
        case 5:
            return MosquittoClient::NotAuthorized;
        default:
            return MosquittoClient::UnknownError;
        }
    }

    // A success reason means the client itself asked to disconnect, so no error is reported.
    MosquittoClient::ClientError errorOfLoss(int reason)
    {
        if (reason == MOSQ_ERR_SUCCESS)
            return MosquittoClient::NoError;
        if (reason == MOSQ_ERR_PROTOCOL || reason == MOSQ_ERR_MALFORMED_PACKET)
            return MosquittoClient::ProtocolViolation;
        return MosquittoClient::TransportInvalid;
    }

    // The lines of the protocol client belong to the MQTT client's.
    const ComponentLog Log(QStringLiteral("[MqttClient] "));

    void logLibrary(const char* what, int rc)
    {
        // Logged at debug level only.
        qCDebug(Log.category).noquote() << Log.prefix() + QLatin1String(what) + QStringLiteral(": ")
                + QLatin1String(mosquitto_strerror(rc));
    }

} // namespace

// The library calls these from inside its own functions; they only record what happened.
struct MosquittoClient::Callbacks
{
    // obj is the user data given to mosquitto_new, which is the client itself.
    static MosquittoClient* client(void* obj) { return static_cast<MosquittoClient*>(obj); }

    static void onConnect(mosquitto*, void* obj, int code)
    {
        Event event(Event::ConnAck, code);
        client(obj)->push(std::move(event));
    }

    static void onDisconnect(mosquitto*, void* obj, int reason)
    {
        Event event(Event::Lost, reason);
        client(obj)->push(std::move(event));
    }

    static void onMessage(mosquitto*, void* obj, const mosquitto_message* message)
    {
        Event event(Event::Message);
        event.qos = message->qos;
        event.topic = QString::fromUtf8(message->topic);
        // Topic and payload are copied because the message belongs to the library and is only read
        // during the call.
        event.payload = QByteArray(static_cast<const char*>(message->payload), message->payloadlen);
        client(obj)->push(std::move(event));
    }

    static void onSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted)
    {
        Event event(Event::SubAck, mid);
        // Each request carries one filter, so only the first granted QoS counts. 0x80 is MQTT's
        // failure code, used also when nothing was granted.
        event.qos = count > 0 ? granted[0] : 0x80;
        client(obj)->push(std::move(event));
    }

    static void onUnsubscribe(mosquitto*, void* obj, int mid)
    {
        Event event(Event::UnsubAck, mid);
        client(obj)->push(std::move(event));
    }
};

MosquittoClient::MosquittoClient(QObject* parent)
    : QObject(parent)
{
    // The timer is only started by syncTransport once a socket exists.
    m_housekeeping.setInterval(HousekeepingMillis);
    QObject::connect(&m_housekeeping, &QTimer::timeout, this, &MosquittoClient::onHousekeeping);
}

MosquittoClient::~MosquittoClient()
{
    if (m_lookupId >= 0)
        QHostInfo::abortHostLookup(m_lookupId);
    // Destroys the handle without sending DISCONNECT and emits nothing.
    teardown();
}

void MosquittoClient::initLibrary()
{
    // A function-local static runs the library's initialisation once, on the first connection
    // attempt; its result is ignored.
    static const int rc = mosquitto_lib_init();
    Q_UNUSED(rc)
}

bool MosquittoClient::topicMatches(const QString& filter, const QString& topic)
{
    bool result = false;
    const QByteArray f = filter.toUtf8();
    const QByteArray t = topic.toUtf8();
    // Handles the + and # wildcards: "a/+/c" matches "a/b/c". A filter the library refuses counts
    // as no match.
    return mosquitto_topic_matches_sub(f.constData(), t.constData(), &result) == MOSQ_ERR_SUCCESS && result;
}

void MosquittoClient::connectToHost()
{
    if (m_state != Disconnected)
        return;
    // A previous connection may still be sending its DISCONNECT.
    teardown();

    QPointer<MosquittoClient> self(this);
    setError(NoError);
    // setError and setState emit signals. A handler may delete the client or change its state
    // again, and then this attempt is dropped.
    if (!self)
        return;
    setState(Connecting);
    if (!self || m_state != Connecting)
        return;

    // Each attempt gets a new number, so a lookup result from an abandoned attempt is recognised
    // and ignored.
    const quint64 attempt = ++m_attempt;
    m_lookupId = QHostInfo::lookupHost(
        m_hostname, this, [this, attempt](const QHostInfo& info) { onHostResolved(attempt, info); });
}

void MosquittoClient::onHostResolved(quint64 attempt, const QHostInfo& info)
{
    if (attempt != m_attempt || m_state != Connecting)
        return;
    m_lookupId = -1;

    // IPv4 first: a local broker often listens on 127.0.0.1 only, while "localhost" also gives ::1.
    QHostAddress address;
    for (const QHostAddress& candidate : info.addresses()) {
        if (address.isNull()
            || (candidate.protocol() == QAbstractSocket::IPv4Protocol
                && address.protocol() != QAbstractSocket::IPv4Protocol))
            address = candidate;
    }
    if (info.error() != QHostInfo::NoError || address.isNull()) {
        qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("Cannot resolve ") + m_hostname
                + QStringLiteral(": ") + info.errorString();
        failAttempt(TransportInvalid);
        return;
    }

    initLibrary();
    teardown();
    const QByteArray id = m_clientId.toUtf8();
    // An empty id is passed as null so that the library chooses one. The client is the user data
    // the callbacks receive.
    m_mosq = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), m_cleanSession, this);
    if (!m_mosq) {
        failAttempt(IdRejected);
        return;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // The library writes each packet on its own; with Nagle's algorithm a request that follows its
    // response subscription would wait for the broker's delayed acknowledgement.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_mosq, &Callbacks::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &Callbacks::onDisconnect);
    mosquitto_message_callback_set(m_mosq, &Callbacks::onMessage);
    mosquitto_subscribe_callback_set(m_mosq, &Callbacks::onSubscribe);
    mosquitto_unsubscribe_callback_set(m_mosq, &Callbacks::onUnsubscribe);

    const QByteArray username = m_username.toUtf8();
    const QByteArray password = m_password.toUtf8();
    if (!username.isEmpty() || !password.isEmpty()) {
        // Whichever of name and password is empty is passed as null rather than as an empty
        // string.
        mosquitto_username_pw_set(m_mosq, username.isEmpty() ? nullptr : username.constData(),
            password.isEmpty() ? nullptr : password.constData());
    }
    if (!m_willTopic.isEmpty()) {
        const QByteArray topic = m_willTopic.toUtf8();
        const int rc = mosquitto_will_set(
            m_mosq, topic.constData(), m_willMessage.size(), m_willMessage.constData(), m_willQoS, m_willRetain);
        // A will that cannot be set is only logged; the connection goes ahead without it.
        if (rc != MOSQ_ERR_SUCCESS) {
            Log.warning(QStringLiteral("Last will on '") + m_willTopic + QStringLiteral("' not set: ")
                + QLatin1String(mosquitto_strerror(rc)));
        }
    }

    // The resolved address is passed as text, so the library connects to it directly.
    const QByteArray host = address.toString().toUtf8();
    // The library refuses keep-alives of 1 to 4 seconds; 5 is the nearest it takes.
    const int keepAlive = m_keepAlive > 0 && m_keepAlive < 5 ? 5 : m_keepAlive;
    const int rc = callLibrary([&] { return mosquitto_connect_async(m_mosq, host.constData(), m_port, keepAlive); });
    if (rc != MOSQ_ERR_SUCCESS) {
        logLibrary("Cannot open the connection", rc);
        failAttempt(TransportInvalid);
        return;
    }
    // Delivers whatever the call queued, such as a loss when the socket could not be opened.
    flush();
}

void MosquittoClient::disconnectFromHost()
{
    switch (m_state) {
    case Disconnected:
        return;
    case Connecting:
        // No session yet: abandoning the attempt is all there is to do.
        ++m_attempt;
        if (m_lookupId >= 0) {
            QHostInfo::abortHostLookup(m_lookupId);
            m_lookupId = -1;
        }
        teardown();
        goDisconnected(NoError);
        return;
    case Connected:
        break;
    }
    // Only a Connected client gets here.
    callLibrary([this] { return mosquitto_disconnect(m_mosq); });
    // Normally the DISCONNECT is written and the socket closed within the call; otherwise the
    // library finishes it from the notifiers and its loss event then releases the connection.
    if (m_socket < 0)
        teardown();
    // Events the call queued are delivered later from the event loop, and only while the client
    // still exists.
    if (goDisconnected(NoError))
        scheduleFlush();
}

// Drops the connection at once, without DISCONNECT, and reports TransportInvalid; ++m_attempt
// voids a pending lookup.
void MosquittoClient::closeTransport()
{
    if (m_state == Disconnected)
        return;
    ++m_attempt;
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    teardown();
    goDisconnected(TransportInvalid);
}

MosquittoSubscription* MosquittoClient::subscribe(const QString& filter, quint8 qos)
{
    // The library lets an empty filter through, which the broker answers by closing the connection.
    if (m_state != Connected || !m_mosq || filter.isEmpty())
        return nullptr;
    MosquittoSubscription* existing = m_subscriptions.value(filter);
    // Asking for the same or a lower QoS sends nothing and returns the object already there.
    if (existing && qos <= existing->qos())
        return existing;

    int mid = 0;
    const QByteArray f = filter.toUtf8();
    const int rc = callLibrary([&] { return mosquitto_subscribe(m_mosq, &mid, f.constData(), qos); });
    scheduleFlush();
    // On failure the caller gets the earlier object, or null when there was none.
    if (rc != MOSQ_ERR_SUCCESS)
        return existing;

    if (existing) {
        // A raised QoS is recorded before the broker answers; the SUBACK of the new request
        // settles the object.
        existing->m_qos = qos;
        m_subscribing.insert(mid, existing);
        return existing;
    }
    // Parented to the client and pending until its SUBACK, which m_subscribing finds by message
    // id.
    auto* subscription = new MosquittoSubscription(filter, qos, this);
    subscription->m_state = MosquittoSubscription::SubscriptionPending;
    m_subscriptions.insert(filter, subscription);
    m_subscribing.insert(mid, subscription);
    return subscription;
}

void MosquittoClient::unsubscribe(const QString& filter)
{
    MosquittoSubscription* subscription = m_subscriptions.take(filter);
    if (!subscription)
        return;
    // Pending SUBACKs of this object are forgotten, so their answers no longer reach it.
    for (auto it = m_subscribing.begin(); it != m_subscribing.end();) {
        if (it.value() == subscription)
            it = m_subscribing.erase(it);
        else
            ++it;
    }

    if (m_state == Connected && m_mosq) {
        int mid = 0;
        const QByteArray f = filter.toUtf8();
        const int rc = callLibrary([&] { return mosquitto_unsubscribe(m_mosq, &mid, f.constData()); });
        scheduleFlush();
        if (rc == MOSQ_ERR_SUCCESS) {
            m_unsubscribing.insert(mid, subscription);
            subscription->setState(MosquittoSubscription::UnsubscriptionPending);
            return;
        }
    }
    // Not connected, or the request failed: the object ends at once. deleteLater keeps the
    // caller's pointer valid until control returns to the event loop.
    subscription->setState(MosquittoSubscription::Unsubscribed);
    subscription->deleteLater();
}

// A filter without an object: its messages reach only the client's own messageReceived. true means
// granted or requested; it is not yet a grant.
bool MosquittoClient::subscribeFilter(const QString& filter, quint8 qos)
{
    if (m_state != Connected || !m_mosq || filter.isEmpty())
        return false;
    const auto existing = m_filters.find(filter);
    if (existing != m_filters.end() && qos <= existing->qos)
        return true;

    int mid = 0;
    const QByteArray f = filter.toUtf8();
    const int rc = callLibrary([&] { return mosquitto_subscribe(m_mosq, &mid, f.constData(), qos); });
    scheduleFlush();
    if (rc != MOSQ_ERR_SUCCESS)
        return existing != m_filters.end();
    // The message id is kept so that settleFilter can match the broker's answer.
    m_filters.insert(filter, Filter { qos, mid });
    return true;
}

void MosquittoClient::unsubscribeFilter(const QString& filter)
{
    // Forgotten locally even when not connected. No id is kept, so the UNSUBACK matches nothing
    // and is ignored.
    if (m_filters.remove(filter) == 0 || m_state != Connected || !m_mosq)
        return;
    const QByteArray f = filter.toUtf8();
    callLibrary([&] { return mosquitto_unsubscribe(m_mosq, nullptr, f.constData()); });
    scheduleFlush();
}

qint32 MosquittoClient::publish(const QString& topic, const QByteArray& payload, quint8 qos, bool retain)
{
    if (m_state != Connected || !m_mosq)
        return -1;
    int mid = 0;
    const QByteArray t = topic.toUtf8();
    const int rc = callLibrary([&] {
        return mosquitto_publish(m_mosq, &mid, t.constData(), payload.size(), payload.constData(), qos, retain);
    });
    scheduleFlush();
    // The library's message id for the publication, or -1 when not connected or the call failed.
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

void MosquittoClient::failAttempt(ClientError error)
{
    teardown();
    goDisconnected(error);
}

void MosquittoClient::setState(ClientState state)
{
    if (m_state == state)
        return;
    m_state = state;
    QPointer<MosquittoClient> self(this);
    emit stateChanged(state);
    // A stateChanged handler may delete the client or move it to another state. The narrower
    // signal then describes a past state and is skipped.
    if (!self || m_state != state)
        return;
    if (state == Disconnected)
        emit disconnected();
    else if (state == Connected)
        emit connected();
}

void MosquittoClient::setError(ClientError error)
{
    // Emits only on a change, so the same error twice is announced once.
    if (m_error == error)
        return;
    m_error = error;
    emit errorChanged(error);
}

bool MosquittoClient::goDisconnected(ClientError error)
{
    QPointer<MosquittoClient> self(this);
    dropSubscriptions();
    if (!self)
        return false;
    // State first: handlers of the error must already see the client disconnected.
    setState(Disconnected);
    if (!self)
        return false;
    if (error != NoError)
        setError(error);
    // false when a handler destroyed the client; callers must then stop touching its members.
    return !self.isNull();
}

void MosquittoClient::dropSubscriptions()
{
    // A clean session ends the broker's subscriptions with the connection.
    if (!m_cleanSession)
        return;
    // QPointers, because a state handler may delete a subscription or the client. The maps are
    // emptied before any signal, so handlers see no stale entries.
    QList<QPointer<MosquittoSubscription>> dropped;
    for (MosquittoSubscription* subscription : qAsConst(m_subscriptions))
        dropped.append(subscription);
    for (MosquittoSubscription* subscription : qAsConst(m_unsubscribing))
        dropped.append(subscription);
    m_subscriptions.clear();
    m_subscribing.clear();
    m_unsubscribing.clear();
    m_filters.clear();

    QPointer<MosquittoClient> self(this);
    for (const QPointer<MosquittoSubscription>& subscription : qAsConst(dropped)) {
        if (!subscription)
            continue;
        subscription->setState(MosquittoSubscription::Unsubscribed);
        if (!self)
            return;
        if (subscription)
            subscription->deleteLater();
    }
}

template<typename F> int MosquittoClient::callLibrary(F&& f)
{
    // Any library call may close the socket; a notifier must never watch a closed descriptor. Nothing runs the
    // event loop inside the call, and syncTransport() lets go of the notifiers of a closed socket right after it,
    // before any signal is emitted; so the notifiers are left alone unless the socket or the wish to write changes.
    const int rc = f();
    syncTransport();
    return rc;
}

void MosquittoClient::syncTransport()
{
    // The library's descriptor, or -1 without a handle or socket.
    const int socket = m_mosq ? mosquitto_socket(m_mosq) : -1;
    if (socket != m_socket) {
        deleteNotifiers();
        m_socket = socket;
        if (socket >= 0) {
            m_readNotifier = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Read);
            m_writeNotifier = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Write);
            // Writing is enabled only while the library has output waiting, else the notifier
            // would fire on every pass of the loop.
            m_writeNotifier->setEnabled(false);
            QObject::connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &MosquittoClient::onReadable);
            QObject::connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &MosquittoClient::onWritable);
        }
    }
    if (socket < 0) {
        m_housekeeping.stop();
        // The library reports a loss through its callback; should it ever close without one, the
        // connection must still end.
        const bool lossQueued
            = std::any_of(m_events.begin(), m_events.end(), [](const Event& e) { return e.kind == Event::Lost; });
        if (m_mosq && m_state != Disconnected && !lossQueued)
            push(Event(Event::Lost, MOSQ_ERR_CONN_LOST));
        return;
    }
    // Switching a notifier wakes the event loop up; only a change of the library's wish to write does it.
    const bool wantWrite = mosquitto_want_write(m_mosq);
    if (m_writeNotifier->isEnabled() != wantWrite)
        m_writeNotifier->setEnabled(wantWrite);
    if (!m_housekeeping.isActive())
        m_housekeeping.start();
}

void MosquittoClient::deleteNotifiers()
{
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_socket = -1;
}

void MosquittoClient::teardown()
{
    // Notifiers go before the handle, since destroying it closes the descriptor they watch. Queued
    // events belong to that handle and go with it.
    deleteNotifiers();
    m_housekeeping.stop();
    if (m_mosq) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    m_events.clear();
}

void MosquittoClient::onReadable()
{
    if (!m_mosq)
        return;
    // One packet per wake-up; the notifier fires again while data remains.
    callLibrary([this] { return mosquitto_loop_read(m_mosq, 1); });
    flush();
}

void MosquittoClient::onWritable()
{
    if (!m_mosq)
        return;
    callLibrary([this] { return mosquitto_loop_write(m_mosq, 1); });
    flush();
}

void MosquittoClient::onHousekeeping()
{
    if (!m_mosq)
        return;
    // Sends keep-alive pings and retries, and notices a broker that has gone quiet.
    callLibrary([this] { return mosquitto_loop_misc(m_mosq); });
    flush();
}

void MosquittoClient::push(Event event)
{
    // Only queues; process runs the event when flush next gets to it.
    m_events.push_back(std::move(event));
}

void MosquittoClient::scheduleFlush()
{
    if (m_events.empty() || m_flushScheduled)
        return;
    m_flushScheduled = true;
    // Public calls do not deliver events on the caller's stack. A single queued flush runs from
    // the event loop, and Qt drops it if the client is gone first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_flushScheduled = false;
            flush();
        },
        Qt::QueuedConnection);
}

void MosquittoClient::flush()
{
    // A handler may call back into this client; its events join the queue and keep their order.
    if (m_flushing)
        return;
    m_flushing = true;
    QPointer<MosquittoClient> self(this);
    while (!m_events.empty()) {
        // Taken off the queue before processing, so events a handler adds join behind it.
        const Event event = std::move(m_events.front());
        m_events.pop_front();
        // A false result means the client is gone; m_flushing belongs to a destroyed object and is
        // left as it is.
        if (!process(event) || !self)
            return;
    }
    m_flushing = false;
}

void MosquittoClient::settleFilter(int mid, bool granted)
{
    for (auto it = m_filters.begin(); it != m_filters.end(); ++it) {
        if (it->mid != mid)
            continue;
        // A refused filter is forgotten, so that it can be asked for again.
        if (granted)
            it->mid = 0;
        else
            m_filters.erase(it);
        // Returns straight after the erase, which leaves the iterator unusable.
        return;
    }
}

bool MosquittoClient::process(const Event& event)
{
    QPointer<MosquittoClient> self(this);
    switch (event.kind) {
    case Event::ConnAck:
        // A CONNACK counts only during an attempt.
        if (m_state != Connecting)
            break;
        if (event.code == 0)
            setState(Connected);
        else
            setError(errorOfConnack(event.code)); // the library closes the connection next
        break;

    case Event::Lost: {
        // A loss after disconnectFromHost or closeTransport only releases the handle.
        if (m_state == Disconnected) {
            teardown();
            break;
        }
        // A refused CONNACK has already set the more precise error.
        const ClientError error = m_error != NoError ? NoError : errorOfLoss(event.code);
        teardown();
        goDisconnected(error);
        break;
    }

    case Event::Message: {
        if (m_state != Connected)
            break;
        // Matches are collected first, since a handler may unsubscribe and change m_subscriptions
        // during delivery.
        QList<QPointer<MosquittoSubscription>> matching;
        for (MosquittoSubscription* subscription : qAsConst(m_subscriptions)) {
            if (topicMatches(subscription->topic(), event.topic))
                matching.append(subscription);
        }
        for (const QPointer<MosquittoSubscription>& subscription : qAsConst(matching)) {
            if (subscription)
                emit subscription->messageReceived(event.payload, event.topic);
            if (!self)
                return false;
        }
        // Every message reaches the client-wide signal, those of bare filters included.
        emit messageReceived(event.payload, event.topic);
        break;
    }

    case Event::SubAck: {
        MosquittoSubscription* subscription = m_subscribing.take(event.code);
        // No object waits on this id, so it may belong to a bare filter.
        if (!subscription) {
            settleFilter(event.code, event.qos < 0x80);
            break;
        }
        if (event.qos >= 0x80) {
            // A raised QoS can have a second request in flight for the same object: forget it too, and leave a
            // newer subscription of the same filter alone.
            for (auto it = m_subscribing.begin(); it != m_subscribing.end();)
                it = it.value() == subscription ? m_subscribing.erase(it) : std::next(it);
            if (m_subscriptions.value(subscription->topic()) == subscription)
                m_subscriptions.remove(subscription->topic());
            QPointer<MosquittoSubscription> refused(subscription);
            subscription->setState(MosquittoSubscription::Error);
            if (self && refused)
                refused->deleteLater();
        } else {
            // The granted QoS itself is not stored; m_qos keeps the one asked for.
            subscription->setState(MosquittoSubscription::Subscribed);
        }
        break;
    }

    case Event::UnsubAck: {
        QPointer<MosquittoSubscription> subscription = m_unsubscribing.take(event.code);
        if (!subscription)
            break;
        subscription->setState(MosquittoSubscription::Unsubscribed);
        if (self && subscription)
            subscription->deleteLater();
        break;
    }
    }
    // Tells flush whether the client outlived the handlers.
    return !self.isNull();
}

} // namespace manager

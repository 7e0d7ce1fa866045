#pragma once

#include "common/QDeferredDataBase.h"
#include "common/QDeferredProxyEvent.h"
#include "common/QDeferredProxyObject.h"

#include <QAtomicInt>
#include <QExplicitlySharedDataPointer>
#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QRecursiveMutex>
#include <QThread>
#include <QVarLengthArray>
#include <QtDebug>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

template<class... T> class QDeferred;

namespace QDeferredDetail {
// Keeps a parameter out of template argument deduction, so lambdas convert to the std::function it names.
template<class X> struct NoDeduce
{
    using type = X;
};
} // namespace QDeferredDetail

// The shared state behind QDeferred handles: the outcome, the stored values and, per registering thread, the
// callbacks still waiting for it. Everything is guarded by one recursive mutex, so a callback run at once may
// register on the same result again.
template<class... T> class QDeferredData : public QDeferredDataBase
{
public:
    enum State { Pending = 0, Resolved = 1, Rejected = 2 };

    struct CallbackData
    {
        std::function<void(T...)> callback;
        Qt::ConnectionType type;
    };

    struct CallbackDataZero
    {
        std::function<void()> callback;
        Qt::ConnectionType type;
    };

    struct DeferredAllCallbacks
    {
        QList<CallbackData> done;
        QList<CallbackData> fail;
        QList<CallbackData> progress;
        QList<CallbackDataZero> doneZero;
        QList<CallbackDataZero> failZero;
    };

    QDeferredData() = default;
    QDeferredData(const QDeferredData&) = delete;
    QDeferredData& operator=(const QDeferredData&) = delete;
    ~QDeferredData();

    void done(std::function<void(T...)> callback, Qt::ConnectionType type);
    void fail(std::function<void(T...)> callback, Qt::ConnectionType type);
    void progress(std::function<void(T...)> callback, Qt::ConnectionType type);
    void doneZero(std::function<void()> const& callback, Qt::ConnectionType const& type);
    void failZero(std::function<void()> const& callback, Qt::ConnectionType const& type);

    void resolve(QDeferred<T...> self, T&... values);
    void reject(QDeferred<T...> self, T&... values);
    void rejectZero(QDeferred<T...> self);
    void notify(QDeferred<T...> self, T&... values);

    bool isPending();

    // Reference count of the handles; first, as QExplicitlySharedDataPointer expects.
    QAtomicInt ref;
    // Members of a join that have resolved; used only when this result is the outcome of when().
    QAtomicInt joinCount;

private:
    // Lets the proxy-destroyed handlers reach this data only while it exists: the destructor clears the pointer
    // under the guard's mutex before it frees anything.
    struct Guard
    {
        explicit Guard(QDeferredData* owner)
            : data(owner)
        {
        }
        QMutex mutex;
        QDeferredData* data;
    };

    using ThreadCallbacks = std::pair<QThread*, std::shared_ptr<DeferredAllCallbacks>>;
    using ThreadSnapshot = QVarLengthArray<ThreadCallbacks, 4>;

    DeferredAllCallbacks& getCallbacksForThread();
    ThreadSnapshot snapshot() const;
    void callStored(const std::function<void(T...)>& callback) const { std::apply(callback, *m_values); }
    void dispatchStored(const QDeferred<T...>& self, QThread* owner, const CallbackData& entry);
    void dispatchZero(const QDeferred<T...>& self, QThread* owner, const CallbackDataZero& entry);
    void dispatchNotified(
        const QDeferred<T...>& self, QThread* owner, const CallbackData& entry, const std::tuple<T...>& values);
    template<class Call> static void dispatch(QThread* owner, Qt::ConnectionType type, const Call& call);

    std::optional<std::tuple<T...>> m_values;
    std::map<QThread*, std::shared_ptr<DeferredAllCallbacks>> m_callbacks;
    State m_state = Pending;
    QRecursiveMutex m_mutex;
    QList<QMetaObject::Connection> m_connections;
    std::shared_ptr<Guard> m_guard;
};

// Shared handle to one asynchronous result with values of the types T... . Copies share the result; it lives
// until the last handle (including those held by pending deliveries and chains) is gone. Producers settle it once
// with resolve, reject or rejectZero and may notify progress before; consumers register done, fail and progress.
// A callback registered with Qt::AutoConnection runs at once when the settling thread registered it, otherwise it
// is posted to the registering thread's event loop.
template<class... T> class QDeferred
{
public:
    QDeferred()
        : d(new QDeferredData<T...>)
    {
    }

    QDeferred& done(std::function<void(T...)> callback, Qt::ConnectionType const& type = Qt::AutoConnection)
    {
        d->done(std::move(callback), type);
        return *this;
    }

    QDeferred& fail(std::function<void(T...)> callback, Qt::ConnectionType const& type = Qt::AutoConnection)
    {
        d->fail(std::move(callback), type);
        return *this;
    }

    QDeferred& progress(std::function<void(T...)> callback, Qt::ConnectionType const& type = Qt::AutoConnection)
    {
        d->progress(std::move(callback), type);
        return *this;
    }

    QDeferred& doneZero(std::function<void()> const& callback, Qt::ConnectionType const& type = Qt::AutoConnection)
    {
        d->doneZero(callback, type);
        return *this;
    }

    QDeferred& failZero(std::function<void()> const& callback, Qt::ConnectionType const& type = Qt::AutoConnection)
    {
        d->failZero(callback, type);
        return *this;
    }

    void resolve(T... values) const { d->resolve(*this, values...); }
    void reject(T... values) const { d->reject(*this, values...); }
    void rejectZero() const { d->rejectZero(*this); }
    void notify(T... values) const { d->notify(*this, values...); }

    // Chains the next step: when this result resolves, fn starts it and the chained result takes its outcome and
    // its notifications. A rejection of this result rejects the chained one without values.
    template<class... U>
    QDeferred<U...> thenAlias(typename QDeferredDetail::NoDeduce<std::function<QDeferred<U...>(T...)>>::type const& fn,
        Qt::ConnectionType const& type = Qt::AutoConnection);

    // Joins results: the joined result resolves once every member has resolved and is rejected at the first
    // member failure. A join of no members is complete at once.
    static QDeferred<> when(QDeferred<> first, QDeferred<> second);
    template<class... U> static QDeferred<> when(QList<QDeferred<U...>> const& members);

private:
    template<class... U> friend class QDeferred;

    QExplicitlySharedDataPointer<QDeferredData<T...>> d;
};

// ---------------------------------------------------------------------------------------------------------------

template<class... T> QDeferredData<T...>::~QDeferredData()
{
    if (m_guard) {
        QMutexLocker lock(&m_guard->mutex);
        m_guard->data = nullptr;
    }
    m_callbacks.clear();
    for (const QMetaObject::Connection& connection : qAsConst(m_connections))
        QObject::disconnect(connection);
}

template<class... T> bool QDeferredData<T...>::isPending()
{
    QMutexLocker lock(&m_mutex);
    return m_state == Pending;
}

template<class... T> typename QDeferredData<T...>::DeferredAllCallbacks& QDeferredData<T...>::getCallbacksForThread()
{
    QThread* thread = QThread::currentThread();
    auto it = m_callbacks.find(thread);
    if (it != m_callbacks.end())
        return *it->second;

    QDeferredProxyObject* proxy = QDeferredDataBase::getObjectForThread(thread);
    if (!m_guard)
        m_guard = std::make_shared<Guard>(this);
    // When the thread finishes its proxy goes, and with it the thread's callbacks here: they could never be
    // delivered. They are freed with the QThread object rather than here, under this result's lock. Connections
    // without a context object are direct.
    m_connections.append(QObject::connect(proxy, &QObject::destroyed, [guard = m_guard, thread] {
        std::shared_ptr<DeferredAllCallbacks> taken;
        {
            QMutexLocker guardLock(&guard->mutex);
            if (!guard->data)
                return;
            QMutexLocker lock(&guard->data->m_mutex);
            auto found = guard->data->m_callbacks.find(thread);
            if (found == guard->data->m_callbacks.end())
                return;
            taken = std::move(found->second);
            guard->data->m_callbacks.erase(found);
        }
        QObject::connect(thread, &QObject::destroyed, [taken] { *taken = DeferredAllCallbacks(); });
    }));

    auto lists = std::make_shared<DeferredAllCallbacks>();
    m_callbacks.emplace(thread, lists);
    return *lists;
}

template<class... T> typename QDeferredData<T...>::ThreadSnapshot QDeferredData<T...>::snapshot() const
{
    // Callbacks run during delivery may register, so the map is walked on a copy.
    ThreadSnapshot threads;
    for (const auto& entry : m_callbacks)
        threads.append(ThreadCallbacks(entry.first, entry.second));
    return threads;
}

template<class... T>
template<class Call>
void QDeferredData<T...>::dispatch(QThread* owner, Qt::ConnectionType type, const Call& call)
{
    switch (type) {
    case Qt::DirectConnection:
        call();
        break;
    case Qt::AutoConnection:
        if (owner == QThread::currentThread()) {
            call();
            break;
        }
        QDeferredDataBase::postToThread(owner, new QDeferredProxyEvent(call));
        break;
    case Qt::QueuedConnection:
        QDeferredDataBase::postToThread(owner, new QDeferredProxyEvent(call));
        break;
    default:
        break;
    }
}

template<class... T>
void QDeferredData<T...>::dispatchStored(const QDeferred<T...>& self, QThread* owner, const CallbackData& entry)
{
    // The posted call holds a handle, so the result outlives every delivery still on its way.
    dispatch(owner, entry.type, [self, data = this, callback = entry.callback] { data->callStored(callback); });
}

template<class... T>
void QDeferredData<T...>::dispatchZero(const QDeferred<T...>& self, QThread* owner, const CallbackDataZero& entry)
{
    dispatch(owner, entry.type, [self, callback = entry.callback] { callback(); });
}

template<class... T>
void QDeferredData<T...>::dispatchNotified(
    const QDeferred<T...>& self, QThread* owner, const CallbackData& entry, const std::tuple<T...>& values)
{
    dispatch(owner, entry.type, [self, callback = entry.callback, values] { std::apply(callback, values); });
}

template<class... T> void QDeferredData<T...>::done(std::function<void(T...)> callback, Qt::ConnectionType type)
{
    QMutexLocker lock(&m_mutex);
    if (m_state == Resolved) {
        callStored(callback);
        return;
    }
    getCallbacksForThread().done.append(CallbackData { std::move(callback), type });
}

template<class... T> void QDeferredData<T...>::fail(std::function<void(T...)> callback, Qt::ConnectionType type)
{
    QMutexLocker lock(&m_mutex);
    // Only reject stores values; after rejectZero there is nothing to call a value callback with.
    if (m_state == Rejected && m_values) {
        callStored(callback);
        return;
    }
    getCallbacksForThread().fail.append(CallbackData { std::move(callback), type });
}

template<class... T> void QDeferredData<T...>::progress(std::function<void(T...)> callback, Qt::ConnectionType type)
{
    QMutexLocker lock(&m_mutex);
    getCallbacksForThread().progress.append(CallbackData { std::move(callback), type });
}

template<class... T>
void QDeferredData<T...>::doneZero(std::function<void()> const& callback, Qt::ConnectionType const& type)
{
    QMutexLocker lock(&m_mutex);
    if (m_state == Resolved) {
        callback();
        return;
    }
    getCallbacksForThread().doneZero.append(CallbackDataZero { callback, type });
}

template<class... T>
void QDeferredData<T...>::failZero(std::function<void()> const& callback, Qt::ConnectionType const& type)
{
    QMutexLocker lock(&m_mutex);
    if (m_state == Rejected) {
        callback();
        return;
    }
    getCallbacksForThread().failZero.append(CallbackDataZero { callback, type });
}

template<class... T> void QDeferredData<T...>::resolve(QDeferred<T...> self, T&... values)
{
    QMutexLocker lock(&m_mutex);
    if (m_state != Pending) {
        qWarning("Cannot resolve already processed deferred object.");
        return;
    }
    m_state = Resolved;
    m_values.emplace(values...);
    const ThreadSnapshot threads = snapshot();
    for (const ThreadCallbacks& entry : threads) {
        DeferredAllCallbacks& lists = *entry.second;
        const QList<CallbackData> values = std::exchange(lists.done, {});
        const QList<CallbackDataZero> zero = std::exchange(lists.doneZero, {});
        for (const CallbackData& callback : values)
            dispatchStored(self, entry.first, callback);
        for (const CallbackDataZero& callback : zero)
            dispatchZero(self, entry.first, callback);
        lists.fail.clear();
        lists.failZero.clear();
    }
}

template<class... T> void QDeferredData<T...>::reject(QDeferred<T...> self, T&... values)
{
    QMutexLocker lock(&m_mutex);
    if (m_state != Pending) {
        qWarning("Cannot reject already processed deferred object.");
        return;
    }
    m_state = Rejected;
    m_values.emplace(values...);
    const ThreadSnapshot threads = snapshot();
    for (const ThreadCallbacks& entry : threads) {
        DeferredAllCallbacks& lists = *entry.second;
        const QList<CallbackData> values = std::exchange(lists.fail, {});
        const QList<CallbackDataZero> zero = std::exchange(lists.failZero, {});
        for (const CallbackData& callback : values)
            dispatchStored(self, entry.first, callback);
        for (const CallbackDataZero& callback : zero)
            dispatchZero(self, entry.first, callback);
        lists.done.clear();
        lists.doneZero.clear();
    }
}

template<class... T> void QDeferredData<T...>::rejectZero(QDeferred<T...> self)
{
    QMutexLocker lock(&m_mutex);
    if (m_state != Pending) {
        qWarning("Cannot reject already processed deferred object.");
        return;
    }
    m_state = Rejected;
    const ThreadSnapshot threads = snapshot();
    for (const ThreadCallbacks& entry : threads) {
        // The value lists stay: after rejectZero neither done nor fail callbacks can ever run.
        DeferredAllCallbacks& lists = *entry.second;
        const QList<CallbackDataZero> zero = std::exchange(lists.failZero, {});
        for (const CallbackDataZero& callback : zero)
            dispatchZero(self, entry.first, callback);
        lists.doneZero.clear();
    }
}

template<class... T> void QDeferredData<T...>::notify(QDeferred<T...> self, T&... values)
{
    QMutexLocker lock(&m_mutex);
    if (m_state != Pending) {
        qWarning("Cannot notify already processed deferred object.");
        return;
    }
    const std::tuple<T...> notified(values...);
    const ThreadSnapshot threads = snapshot();
    for (const ThreadCallbacks& entry : threads) {
        const QList<CallbackData> progress = entry.second->progress;
        for (const CallbackData& callback : progress)
            dispatchNotified(self, entry.first, callback, notified);
    }
}

// ---------------------------------------------------------------------------------------------------------------

template<class... T>
template<class... U>
QDeferred<U...> QDeferred<T...>::thenAlias(
    typename QDeferredDetail::NoDeduce<std::function<QDeferred<U...>(T...)>>::type const& fn,
    Qt::ConnectionType const& type)
{
    QDeferred<U...> chained;
    done(
        [fn, chained](T... values) {
            QDeferred<U...> inner = fn(values...);
            inner.done([chained](U... result) { chained.resolve(result...); });
            inner.fail([chained](U... result) { chained.reject(result...); });
            inner.progress([chained](U... result) { chained.notify(result...); });
        },
        type);
    failZero([chained] { chained.rejectZero(); }, type);
    return chained;
}

template<class... T> QDeferred<> QDeferred<T...>::when(QDeferred<> first, QDeferred<> second)
{
    return when(QList<QDeferred<>> { first, second });
}

template<class... T> template<class... U> QDeferred<> QDeferred<T...>::when(QList<QDeferred<U...>> const& members)
{
    QDeferred<> joined;
    const int total = members.size();
    if (total == 0) {
        // Nothing to wait for; left pending, the join would never settle.
        joined.resolve();
        return joined;
    }
    for (QDeferred<U...> member : members) {
        member.doneZero([joined, total] {
            if (joined.d->joinCount.fetchAndAddRelaxed(1) + 1 == total && joined.d->isPending())
                joined.resolve();
        });
        member.failZero([joined] {
            if (joined.d->isPending())
                joined.reject();
        });
    }
    return joined;
}

#pragma once

#include "common/QDeferredDataBase.h"
#include "common/QDeferredProxyEvent.h"
#include "common/QDeferredProxyObject.h"

#include <QAtomicInt>
#include <QExplicitlySharedDataPointer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QVarLengthArray>
#include <QtDebug>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

template<class... T> class QDeferred;

namespace QDeferredDetail {
// Keeps a parameter out of template argument deduction, so lambdas convert to the std::function it names.
template<class X> struct NoDeduce
{
    using type = X;
};

template<class X> struct IsDeferred : std::false_type
{
};
template<class... U> struct IsDeferred<QDeferred<U...>> : std::true_type
{
};

// An ordered list whose first entry lives inline: most results get one callback of each kind, on one thread, and
// should not allocate a list for it.
template<class X> class SmallList
{
public:
    SmallList() = default;
    // Written out: moving the inline entry through std::optional's own assignment makes GCC warn of an
    // uninitialised read that cannot happen.
    SmallList(SmallList&& other) noexcept { takeFrom(other); }
    SmallList& operator=(SmallList&& other) noexcept
    {
        if (this != &other) {
            clear();
            takeFrom(other);
        }
        return *this;
    }

    void append(X&& entry)
    {
        if (!m_first)
            m_first.emplace(std::move(entry));
        else
            m_more.push_back(std::move(entry));
    }
    bool isEmpty() const { return !m_first; }
    int size() const { return m_first ? int(m_more.size()) + 1 : 0; }
    X& operator[](int index) { return index == 0 ? *m_first : m_more[size_t(index - 1)]; }
    const X& operator[](int index) const { return index == 0 ? *m_first : m_more[size_t(index - 1)]; }
    X& last() { return m_more.empty() ? *m_first : m_more.back(); }
    // Moves every entry out, leaving the list empty.
    SmallList take() { return SmallList(std::move(*this)); }
    void clear()
    {
        m_first.reset();
        m_more.clear();
    }

private:
    void takeFrom(SmallList& other)
    {
        if (other.m_first) {
            m_first.emplace(std::move(*other.m_first));
            other.m_first.reset();
        }
        m_more.swap(other.m_more);
    }

    std::optional<X> m_first;
    std::vector<X> m_more;
};
} // namespace QDeferredDetail

// The shared state behind QDeferred handles: the outcome, the stored values and, per registering thread, the
// callbacks still waiting for it. Everything is guarded by one recursive mutex, so a callback run at once may
// register on the same result again.
template<class... T> class QDeferredData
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

    template<class X> using List = QDeferredDetail::SmallList<X>;

    struct DeferredAllCallbacks
    {
        List<CallbackData> done;
        List<CallbackData> fail;
        List<CallbackData> progress;
        List<CallbackDataZero> doneZero;
        List<CallbackDataZero> failZero;
    };

    QDeferredData() = default;
    QDeferredData(const QDeferredData&) = delete;
    QDeferredData& operator=(const QDeferredData&) = delete;

    void done(std::function<void(T...)> callback, Qt::ConnectionType type);
    void fail(std::function<void(T...)> callback, Qt::ConnectionType type);
    void progress(std::function<void(T...)> callback, Qt::ConnectionType type);
    void doneZero(std::function<void()> callback, Qt::ConnectionType type);
    void failZero(std::function<void()> callback, Qt::ConnectionType type);

    void resolve(const QDeferred<T...>& self, T&... values);
    void reject(const QDeferred<T...>& self, T&... values);
    void rejectZero(const QDeferred<T...>& self);
    void notify(const QDeferred<T...>& self, T&... values);

    State state();
    bool isPending() { return state() == Pending; }
    // Rejected by rejectZero: no values to call a fail callback with.
    bool isRejectedWithoutValues();

    // Reference count of the handles; first, as QExplicitlySharedDataPointer expects.
    QAtomicInt ref;
    // Members of a join that have resolved; used only when this result is the outcome of when().
    QAtomicInt joinCount;

private:
    using ThreadKey = QDeferredDataBase::ThreadKey;

    struct ThreadCallbacks
    {
        ThreadKey key;
        DeferredAllCallbacks lists;
    };

    // What one settlement delivers to one thread, taken out of its lists before anything runs.
    template<class Values, class Zero> struct Delivery
    {
        ThreadKey key;
        Values values;
        Zero zero;
    };

    DeferredAllCallbacks& getCallbacksForThread();
    void callStored(const std::function<void(T...)>& callback) const { std::apply(callback, *m_values); }
    template<class Entry, class RunHere, class MakePosted>
    static void dispatch(const ThreadKey& owner, const Entry& entry, const RunHere& runHere, const MakePosted& posted);
    template<class Take> void settle(const QDeferred<T...>& self, const Take& take, bool withValues);

    std::optional<std::tuple<T...>> m_values;
    List<ThreadCallbacks> m_threads;
    State m_state = Pending;
    std::recursive_mutex m_mutex;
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

    // Guarded forms, as Qt's connect with a context object: the callback runs only while the context exists, so a
    // callback that uses its owner is never run after the owner is gone. A null context guards nothing.
    QDeferred& done(const QObject* context, std::function<void(T...)> callback)
    {
        return done(guarded(context, std::move(callback)));
    }
    QDeferred& fail(const QObject* context, std::function<void(T...)> callback)
    {
        return fail(guarded(context, std::move(callback)));
    }
    QDeferred& progress(const QObject* context, std::function<void(T...)> callback)
    {
        return progress(guarded(context, std::move(callback)));
    }

    void resolve(T... values) const { d->resolve(*this, values...); }
    void reject(T... values) const { d->reject(*this, values...); }
    void rejectZero() const { d->rejectZero(*this); }
    void notify(T... values) const { d->notify(*this, values...); }

    bool isPending() const { return d->state() == QDeferredData<T...>::Pending; }
    bool isResolved() const { return d->state() == QDeferredData<T...>::Resolved; }
    bool isRejected() const { return d->state() == QDeferredData<T...>::Rejected; }

    // Chains the next step: when this result resolves, fn starts it and the chained result takes its outcome and
    // its notifications. A rejection of this result rejects the chained one without values.
    template<class... U>
    QDeferred<U...> thenAlias(typename QDeferredDetail::NoDeduce<std::function<QDeferred<U...>(T...)>>::type const& fn,
        Qt::ConnectionType const& type = Qt::AutoConnection);

    // Chains the next step of the same kind, guarded by a context object: when this result resolves, onDone(values)
    // starts the next step and the chained result takes that step's outcome (values, failure values, progress);
    // when this result fails, the chained result fails with the same values, unchanged, and no later step starts.
    // A step whose context is gone when its turn comes is not started; the chained result is then rejected
    // without values. So a chain reads top to bottom: a.then(this, step1).then(this, step2).fail(this, report).
    template<class Fn> auto then(const QObject* context, Fn onDone) -> std::invoke_result_t<Fn&, T...>;
    // The same with a step for the failure, which may recover or turn it into a failure of the next kind: the
    // chained result takes the outcome of the step that onFail(values) returns.
    template<class Fn, class FailFn>
    auto then(const QObject* context, Fn onDone, FailFn onFail) -> std::invoke_result_t<Fn&, T...>;

    // Joins results: the joined result resolves once every member has resolved and is rejected at the first
    // member failure. A join of no members is complete at once.
    static QDeferred<> when(QDeferred<> first, QDeferred<> second);
    template<class... U> static QDeferred<> when(QList<QDeferred<U...>> const& members);

private:
    template<class... U> friend class QDeferred;

    static std::function<void(T...)> guarded(const QObject* context, std::function<void(T...)> callback)
    {
        if (!context)
            return callback;
        return [guard = QPointer<const QObject>(context), callback = std::move(callback)](T... values) {
            if (guard)
                callback(values...);
        };
    }

    // The chained result follows inner: its values, its failure with or without values, its notifications.
    void adopt(const QDeferred& inner) const;

    QExplicitlySharedDataPointer<QDeferredData<T...>> d;
};

// ---------------------------------------------------------------------------------------------------------------

template<class... T> typename QDeferredData<T...>::State QDeferredData<T...>::state()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_state;
}

template<class... T> bool QDeferredData<T...>::isRejectedWithoutValues()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_state == Rejected && !m_values;
}

template<class... T> typename QDeferredData<T...>::DeferredAllCallbacks& QDeferredData<T...>::getCallbacksForThread()
{
    const ThreadKey key = QDeferredDataBase::currentThread();
    for (int i = 0; i < m_threads.size(); ++i) {
        ThreadCallbacks& entry = m_threads[i];
        if (entry.key.thread != key.thread)
            continue;
        if (entry.key.serial != key.serial) {
            // An earlier thread at the same address has finished: its callbacks could never be delivered.
            entry.lists = DeferredAllCallbacks();
            entry.key = key;
        }
        return entry.lists;
    }
    m_threads.append(ThreadCallbacks { key, DeferredAllCallbacks() });
    return m_threads.last().lists;
}

template<class... T>
template<class Entry, class RunHere, class MakePosted>
void QDeferredData<T...>::dispatch(
    const ThreadKey& owner, const Entry& entry, const RunHere& runHere, const MakePosted& posted)
{
    switch (entry.type) {
    case Qt::DirectConnection:
        runHere();
        break;
    case Qt::AutoConnection:
        if (owner.thread == QThread::currentThread()) {
            runHere();
            break;
        }
        QDeferredDataBase::postToThread(owner, new QDeferredProxyEvent(posted()));
        break;
    case Qt::QueuedConnection:
        QDeferredDataBase::postToThread(owner, new QDeferredProxyEvent(posted()));
        break;
    default:
        break;
    }
}

template<class... T>
template<class Take>
void QDeferredData<T...>::settle(const QDeferred<T...>& self, const Take& take, bool withValues)
{
    using Values = List<CallbackData>;
    using Zero = List<CallbackDataZero>;
    // Every thread's lists are taken out before anything runs: a callback run below may register again.
    QVarLengthArray<Delivery<Values, Zero>, 1> deliveries;
    for (int i = 0; i < m_threads.size(); ++i) {
        ThreadCallbacks& entry = m_threads[i];
        Delivery<Values, Zero> delivery { entry.key, {}, {} };
        take(entry.lists, delivery.values, delivery.zero);
        deliveries.append(std::move(delivery));
    }
    std::sort(deliveries.begin(), deliveries.end(),
        [](const auto& a, const auto& b) { return std::less<QThread*>()(a.key.thread, b.key.thread); });

    for (const auto& delivery : deliveries) {
        if (withValues) {
            for (int i = 0; i < delivery.values.size(); ++i) {
                const CallbackData& entry = delivery.values[i];
                // The posted call holds a handle, so the result outlives every delivery still on its way.
                dispatch(
                    delivery.key, entry, [&] { callStored(entry.callback); },
                    [&] { return [self, data = this, callback = entry.callback] { data->callStored(callback); }; });
            }
        }
        for (int i = 0; i < delivery.zero.size(); ++i) {
            const CallbackDataZero& entry = delivery.zero[i];
            dispatch(
                delivery.key, entry, [&] { entry.callback(); },
                [&] { return [self, callback = entry.callback] { callback(); }; });
        }
    }
}

template<class... T> void QDeferredData<T...>::done(std::function<void(T...)> callback, Qt::ConnectionType type)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state == Resolved) {
        callStored(callback);
        return;
    }
    getCallbacksForThread().done.append(CallbackData { std::move(callback), type });
}

template<class... T> void QDeferredData<T...>::fail(std::function<void(T...)> callback, Qt::ConnectionType type)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Only reject stores values; after rejectZero there is nothing to call a value callback with.
    if (m_state == Rejected && m_values) {
        callStored(callback);
        return;
    }
    getCallbacksForThread().fail.append(CallbackData { std::move(callback), type });
}

template<class... T> void QDeferredData<T...>::progress(std::function<void(T...)> callback, Qt::ConnectionType type)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    getCallbacksForThread().progress.append(CallbackData { std::move(callback), type });
}

template<class... T> void QDeferredData<T...>::doneZero(std::function<void()> callback, Qt::ConnectionType type)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state == Resolved) {
        callback();
        return;
    }
    getCallbacksForThread().doneZero.append(CallbackDataZero { std::move(callback), type });
}

template<class... T> void QDeferredData<T...>::failZero(std::function<void()> callback, Qt::ConnectionType type)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state == Rejected) {
        callback();
        return;
    }
    getCallbacksForThread().failZero.append(CallbackDataZero { std::move(callback), type });
}

template<class... T> void QDeferredData<T...>::resolve(const QDeferred<T...>& self, T&... values)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state != Pending) {
        qWarning("Cannot resolve already processed deferred object.");
        return;
    }
    m_state = Resolved;
    m_values.emplace(values...);
    settle(
        self,
        [](DeferredAllCallbacks& lists, List<CallbackData>& run, List<CallbackDataZero>& zero) {
            run = lists.done.take();
            zero = lists.doneZero.take();
            lists.fail.clear();
            lists.failZero.clear();
        },
        true);
}

template<class... T> void QDeferredData<T...>::reject(const QDeferred<T...>& self, T&... values)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state != Pending) {
        qWarning("Cannot reject already processed deferred object.");
        return;
    }
    m_state = Rejected;
    m_values.emplace(values...);
    settle(
        self,
        [](DeferredAllCallbacks& lists, List<CallbackData>& run, List<CallbackDataZero>& zero) {
            run = lists.fail.take();
            zero = lists.failZero.take();
            lists.done.clear();
            lists.doneZero.clear();
        },
        true);
}

template<class... T> void QDeferredData<T...>::rejectZero(const QDeferred<T...>& self)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state != Pending) {
        qWarning("Cannot reject already processed deferred object.");
        return;
    }
    m_state = Rejected;
    // The value lists stay: after rejectZero neither done nor fail callbacks can ever run.
    settle(
        self,
        [](DeferredAllCallbacks& lists, List<CallbackData>&, List<CallbackDataZero>& zero) {
            zero = lists.failZero.take();
            lists.doneZero.clear();
        },
        false);
}

template<class... T> void QDeferredData<T...>::notify(const QDeferred<T...>& self, T&... values)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state != Pending) {
        qWarning("Cannot notify already processed deferred object.");
        return;
    }
    const std::tuple<T...> notified(values...);
    // Progress callbacks stay registered for the next notification; a copy is walked in case one registers.
    QVarLengthArray<std::pair<ThreadKey, List<CallbackData>>, 1> deliveries;
    for (int i = 0; i < m_threads.size(); ++i) {
        const List<CallbackData>& progress = m_threads[i].lists.progress;
        List<CallbackData> copy;
        for (int j = 0; j < progress.size(); ++j)
            copy.append(CallbackData(progress[j]));
        deliveries.append({ m_threads[i].key, std::move(copy) });
    }
    std::sort(deliveries.begin(), deliveries.end(),
        [](const auto& a, const auto& b) { return std::less<QThread*>()(a.first.thread, b.first.thread); });
    for (const auto& delivery : deliveries) {
        for (int i = 0; i < delivery.second.size(); ++i) {
            const CallbackData& entry = delivery.second[i];
            dispatch(
                delivery.first, entry, [&] { std::apply(entry.callback, notified); },
                [&] { return [self, callback = entry.callback, notified] { std::apply(callback, notified); }; });
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------

template<class... T> void QDeferred<T...>::adopt(const QDeferred& inner) const
{
    const QDeferred chained = *this;
    QDeferred source = inner;
    source.done([chained](T... values) { chained.resolve(values...); });
    source.fail([chained](T... values) { chained.reject(values...); });
    // A raw pointer: a handle would keep the inner result alive through its own callback. The callback runs only
    // while the settling call (or a posted delivery) holds a handle.
    source.failZero([chained, data = inner.d.data()] {
        if (data->isRejectedWithoutValues())
            chained.rejectZero();
    });
    source.progress([chained](T... values) { chained.notify(values...); });
}

template<class... T>
template<class Fn>
auto QDeferred<T...>::then(const QObject* context, Fn onDone) -> std::invoke_result_t<Fn&, T...>
{
    using Next = std::invoke_result_t<Fn&, T...>;
    static_assert(QDeferredDetail::IsDeferred<Next>::value, "a step returns the deferred result it starts");
    static_assert(std::is_same<Next, QDeferred<T...>>::value,
        "a failure passes on unchanged only to a step of the same kind; give a failure step too");
    return then(context, std::move(onDone), [](T... values) {
        Next failed;
        failed.reject(values...);
        return failed;
    });
}

template<class... T>
template<class Fn, class FailFn>
auto QDeferred<T...>::then(const QObject* context, Fn onDone, FailFn onFail) -> std::invoke_result_t<Fn&, T...>
{
    using Next = std::invoke_result_t<Fn&, T...>;
    static_assert(QDeferredDetail::IsDeferred<Next>::value, "a step returns the deferred result it starts");
    static_assert(std::is_same<std::invoke_result_t<FailFn&, T...>, Next>::value,
        "the failure step starts a result of the same kind as the next step");
    Next chained;
    const bool isGuarded = context != nullptr;
    const QPointer<const QObject> guard(context);
    done([chained, isGuarded, guard, onDone](T... values) mutable {
        if (isGuarded && !guard)
            chained.rejectZero();
        else
            chained.adopt(onDone(values...));
    });
    fail([chained, isGuarded, guard, onFail](T... values) mutable {
        if (isGuarded && !guard)
            chained.rejectZero();
        else
            chained.adopt(onFail(values...));
    });
    failZero([chained, data = d.data()] {
        if (data->isRejectedWithoutValues())
            chained.rejectZero();
    });
    return chained;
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

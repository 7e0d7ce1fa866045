#pragma once

#include "common/QDeferredDataBase.h"
#include "common/QDeferredProxyEvent.h"
#include "common/QDeferredProxyObject.h"

#include <QAtomicInt>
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
} // namespace QDeferredDetail

// The shared state behind QDeferred handles: the outcome, the stored values and the callbacks still waiting for it,
// each with the thread that registered it. Two flat lists in registration order (callbacks with values, callbacks
// without) hold every kind. Everything is guarded by one recursive mutex, so a callback run at once may register on
// the same result again.
template<class... T> class QDeferredData
{
public:
    enum State { Pending = 0, Resolved = 1, Rejected = 2 };

    QDeferredData() = default;
    QDeferredData(const QDeferredData&) = delete;
    QDeferredData& operator=(const QDeferredData&) = delete;

    void done(std::function<void(T...)>&& callback, Qt::ConnectionType type);
    void fail(std::function<void(T...)>&& callback, Qt::ConnectionType type);
    void progress(std::function<void(T...)>&& callback, Qt::ConnectionType type);
    void doneZero(std::function<void()>&& callback, Qt::ConnectionType type);
    void failZero(std::function<void()>&& callback, Qt::ConnectionType type);

    void resolve(T&... values);
    void reject(T&... values);
    void rejectZero();
    void notify(T&... values);

    // Drops one handle's reference; the last deletes the result.
    static void release(QDeferredData* data)
    {
        if (!data->ref.deref())
            delete data;
    }

    State state();
    bool isPending() { return state() == Pending; }
    // Rejected by rejectZero: no values to call a fail callback with.
    bool isRejectedWithoutValues();

    // Reference count of the handles. The first handle adopts the new result, so it starts at one.
    QAtomicInt ref { 1 };
    // Members of a join that have resolved; used only when this result is the outcome of when().
    QAtomicInt joinCount;

private:
    using ThreadKey = QDeferredDataBase::ThreadKey;

    enum class Kind : quint8 { Done, Fail, Progress, DoneZero, FailZero };

    template<class Callback> struct Entry
    {
        Callback callback;
        ThreadKey owner;
        Qt::ConnectionType type;
        Kind kind;
    };
    using ValueEntry = Entry<std::function<void(T...)>>;
    using ZeroEntry = Entry<std::function<void()>>;
    // Room inline for one callback of each kind: done, fail and progress; doneZero and failZero.
    using ValueList = QVarLengthArray<ValueEntry, 3>;
    using ZeroList = QVarLengthArray<ZeroEntry, 2>;

    void callStored(const std::function<void(T...)>& callback) const { std::apply(callback, *m_values); }
    // A handle of the result's own. A call that may run callbacks at once holds one until it returns, declared before
    // the lock: a callback may release every other handle, the caller's too. A delivery posted to another thread
    // holds one, so the result outlives every delivery still on its way.
    QDeferred<T...> handle() { return QDeferred<T...>(this); }
    // Moves every entry of from to the end of to, leaving from empty.
    template<class List> static void moveAll(List& from, List& to)
    {
        for (auto& entry : from)
            to.append(std::move(entry));
        from.clear();
    }
    template<class List, class Callback>
    static void add(List& list, Callback&& callback, Kind kind, Qt::ConnectionType type);
    // The threads a delivery goes to, each once, taken in ascending order of their QThread. Nearly always one.
    using Owners = QVarLengthArray<ThreadKey, 2>;
    static void addOwner(Owners& owners, const ThreadKey& key)
    {
        if (!owners.contains(key))
            owners.append(key);
    }
    static void sortOwners(Owners& owners)
    {
        if (owners.size() > 1) {
            std::stable_sort(owners.begin(), owners.end(),
                [](const ThreadKey& a, const ThreadKey& b) { return std::less<QThread*>()(a.thread, b.thread); });
        }
    }
    template<class Callback, class RunHere, class MakePosted>
    static void dispatch(
        const ThreadKey& settling, Entry<Callback>& entry, const RunHere& runHere, const MakePosted& posted);
    void settle(Kind valueKind, Kind zeroKind);

    std::optional<std::tuple<T...>> m_values;
    ValueList m_withValues;
    ZeroList m_withoutValues;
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
    // A result resolved already, with the values: the outcome of a step that has nothing (more) to do.
    static QDeferred resolved(T... values)
    {
        QDeferred result;
        result.resolve(values...);
        return result;
    }

    QDeferred(const QDeferred& other) noexcept
        : d(other.d)
    {
        if (d)
            d->ref.ref();
    }
    QDeferred(QDeferred&& other) noexcept
        : d(std::exchange(other.d, nullptr))
    {
    }
    QDeferred& operator=(const QDeferred& other) noexcept
    {
        QDeferred(other).swap(*this);
        return *this;
    }
    QDeferred& operator=(QDeferred&& other) noexcept
    {
        QDeferred(std::move(other)).swap(*this);
        return *this;
    }
    ~QDeferred()
    {
        if (d)
            QDeferredData<T...>::release(d);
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
        d->doneZero(std::function<void()>(callback), type);
        return *this;
    }

    QDeferred& failZero(std::function<void()> const& callback, Qt::ConnectionType const& type = Qt::AutoConnection)
    {
        d->failZero(std::function<void()>(callback), type);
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

    void resolve(T... values) const { d->resolve(values...); }
    void reject(T... values) const { d->reject(values...); }
    void rejectZero() const { d->rejectZero(); }
    void notify(T... values) const { d->notify(values...); }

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
    friend class QDeferredData<T...>;

    void swap(QDeferred& other) noexcept { std::swap(d, other.d); }

    // One more handle of a result that a call of it, or a delivery, holds alive.
    explicit QDeferred(QDeferredData<T...>* shared) noexcept
        : d(shared)
    {
        d->ref.ref();
    }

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

    // Shared explicitly: copies share the result, and the last handle to go deletes it. Null only once moved from.
    QDeferredData<T...>* d;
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

template<class... T>
template<class List, class Callback>
void QDeferredData<T...>::add(List& list, Callback&& callback, Kind kind, Qt::ConnectionType type)
{
    list.append(Entry<Callback> { std::move(callback), QDeferredDataBase::currentThread(), type, kind });
}

template<class... T>
template<class Callback, class RunHere, class MakePosted>
void QDeferredData<T...>::dispatch(
    const ThreadKey& settling, Entry<Callback>& entry, const RunHere& runHere, const MakePosted& posted)
{
    switch (entry.type) {
    case Qt::DirectConnection:
        runHere();
        break;
    case Qt::AutoConnection:
        // The serial too: a thread that has finished never runs anything, not even on a later thread that happens
        // to get its QThread's address.
        if (entry.owner == settling) {
            runHere();
            break;
        }
        QDeferredDataBase::postToThread(entry.owner, new QDeferredProxyEvent(posted()));
        break;
    case Qt::QueuedConnection:
        QDeferredDataBase::postToThread(entry.owner, new QDeferredProxyEvent(posted()));
        break;
    default:
        break;
    }
}

template<class... T> void QDeferredData<T...>::settle(Kind valueKind, Kind zeroKind)
{
    // Both lists are taken out before anything runs: a callback run below may register again. Progress callbacks
    // stay registered; every other kind is delivered now or never.
    ValueList withValues;
    if (m_values) {
        moveAll(m_withValues, withValues);
        for (ValueEntry& entry : withValues) {
            if (entry.kind == Kind::Progress)
                m_withValues.append(std::move(entry));
        }
    }
    ZeroList withoutValues;
    moveAll(m_withoutValues, withoutValues);

    // On each thread, the callbacks with values before those without, each in registration order.
    Owners owners;
    for (int i = 0; i < withValues.size(); ++i) {
        if (withValues[i].kind == valueKind)
            addOwner(owners, withValues[i].owner);
    }
    for (int i = 0; i < withoutValues.size(); ++i) {
        if (withoutValues[i].kind == zeroKind)
            addOwner(owners, withoutValues[i].owner);
    }
    sortOwners(owners);

    const ThreadKey settling = QDeferredDataBase::currentThreadIfKnown();
    for (const ThreadKey& owner : owners) {
        for (int i = 0; i < withValues.size(); ++i) {
            ValueEntry& entry = withValues[i];
            if (entry.kind != valueKind || entry.owner != owner)
                continue;
            dispatch(
                settling, entry, [&] { callStored(entry.callback); },
                [&] {
                    return [self = handle(), callback = std::move(entry.callback)] { self.d->callStored(callback); };
                });
        }
        for (int i = 0; i < withoutValues.size(); ++i) {
            ZeroEntry& entry = withoutValues[i];
            if (entry.kind != zeroKind || entry.owner != owner)
                continue;
            dispatch(
                settling, entry, [&] { entry.callback(); },
                [&] { return [self = handle(), callback = std::move(entry.callback)] { callback(); }; });
        }
    }
}

template<class... T> void QDeferredData<T...>::done(std::function<void(T...)>&& callback, Qt::ConnectionType type)
{
    const QDeferred<T...> alive = handle();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state == Resolved) {
        callStored(callback);
        return;
    }
    add(m_withValues, std::move(callback), Kind::Done, type);
}

template<class... T> void QDeferredData<T...>::fail(std::function<void(T...)>&& callback, Qt::ConnectionType type)
{
    const QDeferred<T...> alive = handle();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Only reject stores values; after rejectZero there is nothing to call a value callback with.
    if (m_state == Rejected && m_values) {
        callStored(callback);
        return;
    }
    add(m_withValues, std::move(callback), Kind::Fail, type);
}

template<class... T> void QDeferredData<T...>::progress(std::function<void(T...)>&& callback, Qt::ConnectionType type)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    add(m_withValues, std::move(callback), Kind::Progress, type);
}

template<class... T> void QDeferredData<T...>::doneZero(std::function<void()>&& callback, Qt::ConnectionType type)
{
    const QDeferred<T...> alive = handle();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state == Resolved) {
        callback();
        return;
    }
    add(m_withoutValues, std::move(callback), Kind::DoneZero, type);
}

template<class... T> void QDeferredData<T...>::failZero(std::function<void()>&& callback, Qt::ConnectionType type)
{
    const QDeferred<T...> alive = handle();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state == Rejected) {
        callback();
        return;
    }
    add(m_withoutValues, std::move(callback), Kind::FailZero, type);
}

template<class... T> void QDeferredData<T...>::resolve(T&... values)
{
    const QDeferred<T...> alive = handle();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state != Pending) {
        qWarning("Cannot resolve already processed deferred object.");
        return;
    }
    m_state = Resolved;
    m_values.emplace(std::move(values)...);
    settle(Kind::Done, Kind::DoneZero);
}

template<class... T> void QDeferredData<T...>::reject(T&... values)
{
    const QDeferred<T...> alive = handle();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state != Pending) {
        qWarning("Cannot reject already processed deferred object.");
        return;
    }
    m_state = Rejected;
    m_values.emplace(std::move(values)...);
    settle(Kind::Fail, Kind::FailZero);
}

template<class... T> void QDeferredData<T...>::rejectZero()
{
    const QDeferred<T...> alive = handle();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state != Pending) {
        qWarning("Cannot reject already processed deferred object.");
        return;
    }
    m_state = Rejected;
    // No values stored: the callbacks with values stay, never called, and only failZero callbacks run.
    settle(Kind::Fail, Kind::FailZero);
}

template<class... T> void QDeferredData<T...>::notify(T&... values)
{
    const QDeferred<T...> alive = handle();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state != Pending) {
        qWarning("Cannot notify already processed deferred object.");
        return;
    }
    const std::tuple<T...> notified(std::move(values)...);
    // Progress callbacks stay registered for the next notification; copies are walked in case one registers.
    ValueList progress;
    Owners owners;
    for (int i = 0; i < m_withValues.size(); ++i) {
        const ValueEntry& entry = m_withValues[i];
        if (entry.kind != Kind::Progress)
            continue;
        progress.append(ValueEntry(entry));
        addOwner(owners, entry.owner);
    }
    sortOwners(owners);
    const ThreadKey settling = QDeferredDataBase::currentThreadIfKnown();
    for (const ThreadKey& owner : owners) {
        for (int i = 0; i < progress.size(); ++i) {
            ValueEntry& entry = progress[i];
            if (entry.owner != owner)
                continue;
            dispatch(
                settling, entry, [&] { std::apply(entry.callback, notified); },
                [&] {
                    return [self = handle(), callback = std::move(entry.callback), notified] {
                        std::apply(callback, notified);
                    };
                });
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
    source.failZero([chained, data = inner.d] {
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
    failZero([chained, data = d] {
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

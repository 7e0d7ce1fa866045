#pragma once

#include "common/QDeferred.h"

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>

// A deferred result that the first of several events settles: the producer's answer, a time limit, or the end of the
// objects it listens to. Whatever comes after the first is dropped quietly, without the warning that a second
// settlement of a deferred result gives. The time limit needs no timer object of its own: it runs on the calling
// thread's deferred proxy. Copies share the wait; the result lives on after the wait is forgotten.
template<class... T> class QDeferredWait
{
public:
    using Handler = std::function<void(const QDeferredWait&)>;

    QDeferredWait()
        : m_state(std::make_shared<State>())
    {
    }

    QDeferred<T...> result() const { return m_state->result; }
    bool isSettled() const { return m_state->settled; }

    // Each returns false, doing nothing, when the wait has settled already.
    bool resolve(T... values) const
    {
        if (!finish())
            return false;
        m_state->result.resolve(values...);
        return true;
    }
    bool reject(T... values) const
    {
        if (!finish())
            return false;
        m_state->result.reject(values...);
        return true;
    }
    bool rejectZero() const
    {
        if (!finish())
            return false;
        m_state->result.rejectZero();
        return true;
    }

    // After msec (0 or less: never) onExpired runs once, unless the wait has settled by then; it normally rejects.
    void expireAfter(int msec, Handler onExpired) const
    {
        if (msec <= 0 || m_state->settled)
            return;
        QDeferredDataBase::stopTimer(m_state->timerId);
        m_state->timerId = QDeferredDataBase::startTimer(msec, [state = m_state, onExpired] {
            state->timerId = 0;
            const QDeferredWait wait(state);
            if (!wait.isSettled())
                onExpired(wait);
        });
    }

    // Listens to the sender's signal, its handler running in the context's thread (the sender's when context is
    // null): onSignal(wait, arguments...) runs at each emission until the wait has settled. When the sender or the
    // context is destroyed before the wait has settled, onGone(wait) runs from the event loop: it runs inside no
    // destructor, and nothing waits for ever on an object that is gone.
    template<class Sender, class... Args, class OnSignal>
    void listen(Sender* sender, void (Sender::*signal)(Args...), const QObject* context, OnSignal onSignal,
        Handler onGone) const
    {
        const std::shared_ptr<State> state = m_state;
        const QObject* receiver = context ? context : sender;
        state->connections.push_back(
            QObject::connect(sender, signal, receiver, [state, onSignal](typename std::decay<Args>::type... args) {
                const QDeferredWait wait(state);
                if (!wait.isSettled())
                    onSignal(wait, args...);
            }));
        const auto ended = [state, onGone, key = QDeferredDataBase::currentThread()] {
            if (state->settled || state->goneSeen)
                return;
            state->goneSeen = true;
            QDeferredDataBase::postToThread(key, new QDeferredProxyEvent([state, onGone] {
                const QDeferredWait wait(state);
                if (!wait.isSettled())
                    onGone(wait);
            }));
        };
        // Direct: these run inside the destructors, which only post.
        state->connections.push_back(QObject::connect(sender, &QObject::destroyed, ended));
        if (context && context != static_cast<const QObject*>(sender))
            state->connections.push_back(QObject::connect(context, &QObject::destroyed, ended));
    }

    // The signal wait shared by the whole program: resolves at the first emission of the signal (its arguments
    // ignored); rejects without values when msec passes first (0 or less: no limit), or, from the event loop, when
    // the sender or the context is destroyed first.
    template<class Sender, class Signal>
    static QDeferred<> forSignal(Sender* sender, Signal signal, int msec, const QObject* context = nullptr)
    {
        QDeferredWait<> wait;
        wait.listen(
            sender, signal, context, [](const QDeferredWait<>& settling, auto&&...) { settling.resolve(); },
            [](const QDeferredWait<>& gone) { gone.reject(); });
        wait.expireAfter(msec, [](const QDeferredWait<>& expired) { expired.reject(); });
        return wait.result();
    }

    // Follows source and settles as it does, unless msec (0 or less: never) passes first: then the result is
    // rejected with the given values, and the source's late outcome is dropped.
    static QDeferred<T...> timeout(QDeferred<T...> source, int msec, T... onTimeout)
    {
        QDeferredWait wait;
        source.done([wait](T... values) { wait.resolve(values...); });
        source.fail([wait](T... values) { wait.reject(values...); });
        source.failZero([wait] { wait.rejectZero(); });
        wait.expireAfter(msec, [onTimeout...](const QDeferredWait& expired) { expired.reject(onTimeout...); });
        return wait.result();
    }

private:
    struct State
    {
        QDeferred<T...> result;
        bool settled = false;
        bool goneSeen = false;
        int timerId = 0;
        std::vector<QMetaObject::Connection> connections;
    };

    explicit QDeferredWait(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

    // Marks the wait settled and lets go of its timer and connections; false when it had settled already.
    bool finish() const
    {
        if (m_state->settled)
            return false;
        m_state->settled = true;
        QDeferredDataBase::stopTimer(std::exchange(m_state->timerId, 0));
        for (const QMetaObject::Connection& connection : std::exchange(m_state->connections, {}))
            QObject::disconnect(connection);
        return true;
    }

    std::shared_ptr<State> m_state;
};

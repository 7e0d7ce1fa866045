#pragma once

#include "common/QDeferred.h"

#include <memory>

// How a deferred result settled, for tests. The state is shared with the callbacks, so a result that settles after
// the test has moved on writes into nothing that is gone.
template<class R> class Outcome
{
public:
    explicit Outcome(QDeferred<R> deferred)
        : m_state(std::make_shared<State>())
    {
        auto state = m_state;
        deferred.done([state](const R& result) { state->settle(true, result); }).fail([state](const R& result) {
            state->settle(false, result);
        });
    }

    bool settled() const { return m_state->settles > 0; }
    bool resolved() const { return m_state->resolved; }
    int settles() const { return m_state->settles; }
    R result() const { return m_state->result; }

private:
    struct State
    {
        void settle(bool ok, const R& value)
        {
            ++settles;
            resolved = ok;
            result = value;
        }
        int settles = 0;
        bool resolved = false;
        R result {};
    };
    std::shared_ptr<State> m_state;
};

// The same for a result without values; a rejection with or without values counts once.
template<> class Outcome<void>
{
public:
    explicit Outcome(QDeferred<> deferred)
        : m_state(std::make_shared<State>())
    {
        auto state = m_state;
        deferred.done([state] { state->settle(true); }).failZero([state] { state->settle(false); });
    }

    bool settled() const { return m_state->settles > 0; }
    bool resolved() const { return m_state->resolved; }
    bool rejected() const { return settled() && !m_state->resolved; }
    int settles() const { return m_state->settles; }

private:
    struct State
    {
        void settle(bool ok)
        {
            ++settles;
            resolved = ok;
        }
        int settles = 0;
        bool resolved = false;
    };
    std::shared_ptr<State> m_state;
};

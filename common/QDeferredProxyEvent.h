#pragma once

#include <QEvent>

#include <functional>

// One delivery of a deferred result, posted to the proxy object of the thread that registered the callback.
class QDeferredProxyEvent : public QEvent
{
public:
    static constexpr QEvent::Type ProxyEventType = static_cast<QEvent::Type>(QEvent::User + 123);

    explicit QDeferredProxyEvent(std::function<void()> function);

    void run() const;

private:
    std::function<void()> m_function;
};

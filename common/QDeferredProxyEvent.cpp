/*
 * Carries a function inside an event; run() calls it on delivery.
 */
#include "common/QDeferredProxyEvent.h"

QDeferredProxyEvent::QDeferredProxyEvent(std::function<void()> function)
    : QEvent(ProxyEventType)
    , m_function(std::move(function))
{
}

void QDeferredProxyEvent::run() const
{
    m_function();
}

#include "common/QDeferredProxyObject.h"

#include "common/QDeferredProxyEvent.h"

bool QDeferredProxyObject::event(QEvent* event)
{
    if (event->type() == QDeferredProxyEvent::ProxyEventType) {
        static_cast<QDeferredProxyEvent*>(event)->run();
        return true;
    }
    return QObject::event(event);
}

#pragma once

#include <QMap>
#include <QMutex>
#include <QObject>

class QDeferredProxyEvent;
class QDeferredProxyObject;
class QThread;

// Process-wide registry of the per-thread proxy objects through which deferred results deliver callbacks to the
// thread that registered them. A proxy is created on a thread's first registration and dropped when the thread
// finishes, so callbacks of a finished thread are never delivered.
class QDeferredDataBase
{
public:
    // Returns the proxy of the thread, creating it on first use; called by the thread itself.
    static QDeferredProxyObject* getObjectForThread(QThread* thread);

    // Posts a delivery to the thread's proxy. A thread that has finished has no proxy any more: the event is
    // dropped and false returned, so no proxy is ever made for a thread from outside it.
    static bool postToThread(QThread* thread, QDeferredProxyEvent* event);

protected:
    static QMutex s_mutex;
    static QMap<QThread*, QDeferredProxyObject*> s_threadMap;
    static QObject s_objExitCleaner;
};

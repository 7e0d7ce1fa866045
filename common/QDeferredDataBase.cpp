#include "common/QDeferredDataBase.h"

#include "common/QDeferredProxyEvent.h"
#include "common/QDeferredProxyObject.h"

#include <QCoreApplication>
#include <QThread>
#include <QtDebug>

#include <memory>

QMutex QDeferredDataBase::s_mutex;
QMap<QThread*, QDeferredProxyObject*> QDeferredDataBase::s_threadMap;
QObject QDeferredDataBase::s_objExitCleaner;

namespace {

// The calling thread's proxy and key, so that a registration need not take the registry's lock nor look the thread
// up. Plain values: they are still readable while the main thread's statics are destroyed at exit. Both are cleared
// when the thread finishes; at exit only the proxy is, so callbacks of the main thread still run at once there.
thread_local QDeferredProxyObject* t_proxy = nullptr;
thread_local QDeferredDataBase::ThreadKey t_key;

quint64 s_lastSerial = 0;

} // namespace

QDeferredDataBase::ThreadKey QDeferredDataBase::currentThread()
{
    // An operating-system thread keeps its QThread for its whole life, and thread-local values start anew with
    // each thread: a proxy known here is the calling thread's.
    if (t_proxy)
        return t_key;
    QThread* thread = QThread::currentThread();
    QDeferredProxyObject* proxy = getObjectForThread(thread);
    t_proxy = proxy;
    t_key = { thread, proxy->serial() };
    return t_key;
}

QDeferredDataBase::ThreadKey QDeferredDataBase::currentThreadIfKnown()
{
    return t_key;
}

QDeferredProxyObject* QDeferredDataBase::getObjectForThread(QThread* thread)
{
    QMutexLocker lock(&s_mutex);
    static bool exitCleanerConnected = false;
    if (!exitCleanerConnected) {
        exitCleanerConnected = true;
        QObject::connect(&s_objExitCleaner, &QObject::destroyed, [] {
            qDebug("QDeferredDataBase was deleted.");
            // The main thread never finishes, so its proxy is freed here, at program exit. Proxies of threads
            // still running belong to those threads and are left alone.
            QMap<QThread*, QDeferredProxyObject*> remaining;
            {
                QMutexLocker exitLock(&s_mutex);
                remaining.swap(s_threadMap);
            }
            t_proxy = nullptr;
            for (QDeferredProxyObject* proxy : qAsConst(remaining)) {
                if (proxy->thread() == QThread::currentThread())
                    delete proxy;
            }
        });
    }

    QDeferredProxyObject* proxy = s_threadMap.value(thread);
    if (proxy)
        return proxy;

    // Direct: finished is emitted by the ending thread itself, which then runs the deferred deletion of its proxy.
    QObject::connect(thread, &QThread::finished, [thread] {
        QDeferredProxyObject* removed = nullptr;
        {
            QMutexLocker finishedLock(&s_mutex);
            removed = s_threadMap.take(thread);
        }
        if (t_proxy == removed) {
            t_proxy = nullptr;
            t_key = {};
        }
        if (removed)
            removed->deleteLater();
    });
    proxy = new QDeferredProxyObject(++s_lastSerial);
    if (proxy->thread() != thread)
        proxy->moveToThread(thread);
    s_threadMap.insert(thread, proxy);
    return proxy;
}

bool QDeferredDataBase::postToThread(QThread* thread, QDeferredProxyEvent* event)
{
    std::unique_ptr<QDeferredProxyEvent> dropped(event);
    {
        // Held while posting: the proxy cannot be removed and deleted in between.
        QMutexLocker lock(&s_mutex);
        QDeferredProxyObject* proxy = s_threadMap.value(thread);
        if (proxy) {
            QCoreApplication::postEvent(proxy, dropped.release(), Qt::HighEventPriority);
            return true;
        }
    }
    return false;
}

bool QDeferredDataBase::postToThread(const ThreadKey& key, QDeferredProxyEvent* event)
{
    std::unique_ptr<QDeferredProxyEvent> dropped(event);
    QMutexLocker lock(&s_mutex);
    QDeferredProxyObject* proxy = s_threadMap.value(key.thread);
    if (!proxy || proxy->serial() != key.serial)
        return false;
    QCoreApplication::postEvent(proxy, dropped.release(), Qt::HighEventPriority);
    return true;
}

int QDeferredDataBase::startTimer(int msec, std::function<void()> callback)
{
    currentThread();
    return t_proxy ? t_proxy->startCallbackTimer(msec, std::move(callback)) : 0;
}

void QDeferredDataBase::stopTimer(int id)
{
    if (id > 0 && t_proxy)
        t_proxy->stopCallbackTimer(id);
}

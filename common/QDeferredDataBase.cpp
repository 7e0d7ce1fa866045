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
        if (removed)
            removed->deleteLater();
    });
    proxy = new QDeferredProxyObject;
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

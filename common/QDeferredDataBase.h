#pragma once

#include <QMap>
#include <QMutex>
#include <QObject>

#include <functional>

class QDeferredProxyEvent;
class QDeferredProxyObject;
class QThread;

// Process-wide registry of the per-thread proxy objects through which deferred results deliver callbacks to the
// thread that registered them, and on which their time limits run. A proxy is created on a thread's first
// registration and dropped when the thread finishes, so callbacks of a finished thread are never delivered.
class QDeferredDataBase
{
public:
    // A registering thread as deferred results remember it. The serial tells one proxy from the next, so callbacks
    // of a finished thread are never delivered to a later thread that happens to get the same QThread address.
    struct ThreadKey
    {
        QThread* thread = nullptr;
        quint64 serial = 0;

        // The same thread: a later thread that happens to get a finished one's QThread address has another serial.
        bool operator==(const ThreadKey& other) const { return thread == other.thread && serial == other.serial; }
        bool operator!=(const ThreadKey& other) const { return !(*this == other); }
    };

    // The calling thread, its proxy created on first use.
    static ThreadKey currentThread();
    // The calling thread as its registrations know it, without making a proxy: a null key when it has none, so
    // it matches no registration.
    static ThreadKey currentThreadIfKnown();

    // Returns the proxy of the thread, creating it on first use; called by the thread itself.
    static QDeferredProxyObject* getObjectForThread(QThread* thread);

    // Posts a delivery to the thread's proxy. A thread that has finished has no proxy any more: the event is
    // dropped and false returned, so no proxy is ever made for a thread from outside it.
    static bool postToThread(QThread* thread, QDeferredProxyEvent* event);
    // The same, only while the thread still has the proxy the key names.
    static bool postToThread(const ThreadKey& key, QDeferredProxyEvent* event);

    // Runs callback once after msec on the calling thread, unless stopped first; returns the timer's id. No timer
    // object is made: the thread's proxy keeps the callback. Timers of a finished thread never fire.
    static int startTimer(int msec, std::function<void()> callback);
    // Stops a timer of the calling thread and drops its callback; an id that already fired is ignored.
    static void stopTimer(int id);

protected:
    static QMutex s_mutex;
    static QMap<QThread*, QDeferredProxyObject*> s_threadMap;
    static QObject s_objExitCleaner;
};

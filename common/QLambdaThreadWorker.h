#pragma once

#include "common/QDeferred.h"

#include <QEvent>
#include <QExplicitlySharedDataPointer>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSharedData>
#include <QString>
#include <QThread>

#include <functional>

// Carries one function to the worker object, which runs it on the worker thread.
class QLambdaThreadWorkerDataEvent : public QEvent
{
public:
    static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 666);

    explicit QLambdaThreadWorkerDataEvent(std::function<void()> fn)
        : QEvent(kType)
        , m_fn(std::move(fn))
    {
    }

    std::function<void()> m_fn;
};

// Lives in the worker thread: runs the posted functions and the periodic loops, and counts the
// functions posted but not yet run, so that the thread quits only after all of them.
class QLambdaThreadWorkerObjectData : public QObject
{
    Q_OBJECT

public:
    int incrementCallbackCount();
    // Emits finishedProcessingCallbacks() when the count reaches 0.
    int decrementCallbackCount();

    // Timer id to function of every running loop; touched on the worker thread only.
    QMap<int, std::function<void()>> m_loopFunctions;

signals:
    void finishedProcessingCallbacks();

protected:
    bool event(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    int m_callbackCount = 0;
    QMutex m_mutex;
};

// What the handles of one worker share.
class QLambdaThreadWorkerData : public QSharedData
{
public:
    QLambdaThreadWorkerData();
    ~QLambdaThreadWorkerData();
    QLambdaThreadWorkerData(const QLambdaThreadWorkerData&) = delete;
    QLambdaThreadWorkerData& operator=(const QLambdaThreadWorkerData&) = delete;

    // The thread and the worker object delete themselves when the thread has finished.
    QPointer<QThread> m_thread;
    QLambdaThreadWorkerObjectData* m_worker = nullptr;
    QString m_threadId;
    // Loop id to timer id; touched on the worker thread only.
    QMap<int, int> m_loops;
    int m_lastLoopId = 0;
    bool m_quitting = false;
    // Makes "accept, count and post" one step against quitThread, so that nothing is posted once the
    // thread may be about to end. Recursive: quitThread posts the stop of the loops while holding it.
    QRecursiveMutex m_mutex;
};

// Owns one worker thread with its own event loop and runs functions on it, once or periodically.
// Copies share the same thread; the thread is asked to quit when the last copy is gone.
class QLambdaThreadWorker
{
public:
    QLambdaThreadWorker();

    // Runs fn once on the worker thread; false when the worker no longer accepts work.
    bool execInThread(const std::function<void()>& fn, const Qt::EventPriority& priority = Qt::NormalEventPriority);
    // Runs fn every intervalMs on the worker thread, first one interval from now; the loop id, or -1
    // when refused.
    int startLoopInThread(const std::function<void()>& fn, const unsigned int& intervalMs);
    QDeferred<> stopLoopInThread(const int& loopId);
    QDeferred<> stopAllLoopsInThread();
    // Stops the loops, lets every function posted so far run, then ends the thread; resolves when the
    // thread has finished.
    QDeferred<> quitThread();
    bool moveQObjectToThread(QObject* object);

    QString getThreadId() const;
    QThread* getThread() const;

private:
    using DataPtr = QExplicitlySharedDataPointer<QLambdaThreadWorkerData>;

    static bool acceptsWork(const QLambdaThreadWorkerData& d);
    static bool post(const DataPtr& d, const std::function<void()>& fn, Qt::EventPriority priority);

    DataPtr m_data;
};

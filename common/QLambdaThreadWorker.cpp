#include "common/QLambdaThreadWorker.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>
#include <QTimerEvent>

#include <climits>

int QLambdaThreadWorkerObjectData::incrementCallbackCount()
{
    QMutexLocker lock(&m_mutex);
    return ++m_callbackCount;
}

int QLambdaThreadWorkerObjectData::decrementCallbackCount()
{
    int count;
    {
        QMutexLocker lock(&m_mutex);
        count = --m_callbackCount;
    }
    if (count == 0)
        emit finishedProcessingCallbacks();
    return count;
}

bool QLambdaThreadWorkerObjectData::event(QEvent* event)
{
    if (event->type() == QLambdaThreadWorkerDataEvent::kType) {
        static_cast<QLambdaThreadWorkerDataEvent*>(event)->m_fn();
        decrementCallbackCount();
        return true;
    }
    return QObject::event(event);
}

void QLambdaThreadWorkerObjectData::timerEvent(QTimerEvent* event)
{
    const auto loop = m_loopFunctions.constFind(event->timerId());
    if (loop == m_loopFunctions.constEnd())
        return;
    // A copy: a loop function that spins an event loop may see its own loop stopped meanwhile.
    const std::function<void()> fn = loop.value();
    fn();
}

QLambdaThreadWorkerData::QLambdaThreadWorkerData()
    : m_thread(new QThread)
    , m_worker(new QLambdaThreadWorkerObjectData)
{
    m_threadId = QStringLiteral("QThread(0x") + QString::number(reinterpret_cast<quintptr>(m_thread.data()), 16)
        + QLatin1Char(')');
    m_worker->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    QObject::connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
    m_thread->start(QThread::InheritPriority);
}

QLambdaThreadWorkerData::~QLambdaThreadWorkerData()
{
    if (!m_quitting && m_thread && !m_thread->isFinished())
        m_thread->quit();
}

QLambdaThreadWorker::QLambdaThreadWorker()
    : m_data(new QLambdaThreadWorkerData)
{
}

bool QLambdaThreadWorker::acceptsWork(const QLambdaThreadWorkerData& d)
{
    // The quitting flag first: once set, the thread may already be gone.
    return !d.m_quitting && d.m_thread && d.m_thread->isRunning();
}

bool QLambdaThreadWorker::post(const DataPtr& d, const std::function<void()>& fn, Qt::EventPriority priority)
{
    QMutexLocker lock(&d->m_mutex);
    if (!acceptsWork(*d))
        return false;
    d->m_worker->incrementCallbackCount();
    QCoreApplication::postEvent(d->m_worker, new QLambdaThreadWorkerDataEvent(fn), priority);
    return true;
}

bool QLambdaThreadWorker::execInThread(const std::function<void()>& fn, const Qt::EventPriority& priority)
{
    return post(m_data, fn, priority);
}

int QLambdaThreadWorker::startLoopInThread(const std::function<void()>& fn, const unsigned int& intervalMs)
{
    // A timer cannot take a longer interval; refuse rather than hand out the id of a loop that never runs.
    if (intervalMs > static_cast<unsigned int>(INT_MAX))
        return -1;
    QMutexLocker lock(&m_data->m_mutex);
    if (!acceptsWork(*m_data))
        return -1;
    const int loopId = ++m_data->m_lastLoopId;
    // The posted functions hold the record, so that it outlives them even when every handle is gone.
    const DataPtr d = m_data;
    post(
        d,
        [d, loopId, fn, intervalMs]() {
            const int timerId = d->m_worker->startTimer(static_cast<int>(intervalMs), Qt::CoarseTimer);
            d->m_loops.insert(loopId, timerId);
            d->m_worker->m_loopFunctions.insert(timerId, fn);
        },
        Qt::HighEventPriority);
    return loopId;
}

QDeferred<> QLambdaThreadWorker::stopLoopInThread(const int& loopId)
{
    QDeferred<> result;
    const DataPtr d = m_data;
    const bool posted = post(
        d,
        [d, loopId, result]() {
            const auto loop = d->m_loops.find(loopId);
            if (loop == d->m_loops.end()) {
                qWarning("QLambdaThreadWorker::stopLoopInThread : Invalid loop Id.");
                result.reject();
                return;
            }
            const int timerId = loop.value();
            d->m_loops.erase(loop);
            d->m_worker->m_loopFunctions.remove(timerId);
            d->m_worker->killTimer(timerId);
            result.resolve();
        },
        Qt::HighEventPriority);
    if (!posted)
        result.reject();
    return result;
}

QDeferred<> QLambdaThreadWorker::stopAllLoopsInThread()
{
    QDeferred<> result;
    const DataPtr d = m_data;
    const bool posted = post(
        d,
        [d, result]() {
            while (!d->m_loops.isEmpty()) {
                const int timerId = d->m_loops.take(d->m_loops.firstKey());
                d->m_worker->m_loopFunctions.remove(timerId);
                d->m_worker->killTimer(timerId);
            }
            result.resolve();
        },
        Qt::HighEventPriority);
    if (!posted)
        result.reject();
    return result;
}

QDeferred<> QLambdaThreadWorker::quitThread()
{
    QDeferred<> result;
    QMutexLocker lock(&m_data->m_mutex);
    if (!acceptsWork(*m_data)) {
        lock.unlock();
        result.resolve();
        return result;
    }
    const QPointer<QThread> thread = m_data->m_thread;
    QLambdaThreadWorkerObjectData* worker = m_data->m_worker;
    QObject::connect(thread, &QThread::finished, worker, [result]() { result.resolve(); });

    // Both posted while the flag is still clear, the quit armed right behind the stop of the loops and on
    // the worker thread itself: the arming is counted as posted work, so the count reaches zero only after
    // it, however early the thread runs. Waiting for the stop's result on the calling thread instead
    // could miss the last signal (the count already zero) or never be called (that thread already gone),
    // and the thread would never quit.
    stopAllLoopsInThread();
    post(
        m_data,
        [thread, worker]() {
            QObject::connect(worker, &QLambdaThreadWorkerObjectData::finishedProcessingCallbacks, worker, [thread]() {
                if (thread)
                    thread->quit();
            });
        },
        Qt::HighEventPriority);
    m_data->m_quitting = true;
    return result;
}

bool QLambdaThreadWorker::moveQObjectToThread(QObject* object)
{
    QMutexLocker lock(&m_data->m_mutex);
    if (!object || !acceptsWork(*m_data))
        return false;
    object->moveToThread(m_data->m_thread);
    // moveToThread refuses objects with a parent or of another thread, with only a warning.
    return object->thread() == m_data->m_thread;
}

QString QLambdaThreadWorker::getThreadId() const
{
    return m_data->m_threadId;
}

QThread* QLambdaThreadWorker::getThread() const
{
    return m_data->m_thread;
}

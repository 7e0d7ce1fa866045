/*
 * Collects every Qt message into one process-wide list while a LogCapture lives, still passing
 * each to the handler installed before it; the constructor asserts that no other capture is
 * running. The list, the flag and the previous handler are shared and guarded by one mutex, and
 * each query filters the list under it.
 */
#include "support/LogCapture.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex mutex;
QList<LogCapture::Line> captured;
QtMessageHandler previous = nullptr;
bool capturing = false;

} // namespace

LogCapture::LogCapture()
{
    QMutexLocker lock(&mutex);
    Q_ASSERT(!capturing);
    captured.clear();
    capturing = true;
    previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    QMutexLocker lock(&mutex);
    // Puts back the earlier handler, then drops the lines so nothing outlives the capture.
    qInstallMessageHandler(previous);
    previous = nullptr;
    capturing = false;
    captured.clear();
}

QList<LogCapture::Line> LogCapture::lines() const
{
    QMutexLocker lock(&mutex);
    return captured;
}

QStringList LogCapture::texts(const QString& prefix) const
{
    QMutexLocker lock(&mutex);
    QStringList texts;
    for (const Line& line : qAsConst(captured)) {
        if (line.text.startsWith(prefix))
            texts.append(line.text);
    }
    return texts;
}

QStringList LogCapture::textsAboveDebug(const QString& prefix) const
{
    QMutexLocker lock(&mutex);
    QStringList texts;
    for (const Line& line : qAsConst(captured)) {
        if (line.type != QtDebugMsg && line.text.startsWith(prefix))
            texts.append(line.text);
    }
    return texts;
}

QStringList LogCapture::texts(QtMsgType type) const
{
    QMutexLocker lock(&mutex);
    QStringList texts;
    for (const Line& line : qAsConst(captured)) {
        if (line.type == type)
            texts.append(line.text);
    }
    return texts;
}

void LogCapture::clear()
{
    QMutexLocker lock(&mutex);
    captured.clear();
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    QtMessageHandler next = nullptr;
    {
        QMutexLocker lock(&mutex);
        if (capturing)
            captured.append(Line { type, text });
        next = previous;
    }
    // Called outside the lock, so a handler that logs itself cannot deadlock on the mutex.
    if (next)
        next(type, context, text);
}

#pragma once

#include <QString>
#include <QThread>

#include <functional>
#include <memory>

// Runs work on a thread of its own, so that work that hangs on what stands in a file's place (a read of a pipe that
// no one writes) fails the test instead of stopping it. Going, it waits for the work; a pipe named at construction is
// meanwhile opened and closed again and again, so that a reader stuck on it sees an end each time and goes on.
class OffThread
{
public:
    explicit OffThread(std::function<void()> work, QString pipe = QString());
    ~OffThread();
    OffThread(const OffThread&) = delete;
    OffThread& operator=(const OffThread&) = delete;

    bool finished() const { return m_thread->isFinished(); }

private:
    std::unique_ptr<QThread> m_thread;
    QString m_pipe;
};

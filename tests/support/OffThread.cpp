#include "support/OffThread.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

OffThread::OffThread(std::function<void()> work, QString pipe)
    : m_thread(QThread::create(std::move(work)))
    , m_pipe(std::move(pipe))
{
    m_thread->start();
}

OffThread::~OffThread()
{
    // A writer that comes and goes while a reader waits lets the reader through with nothing to read; one that finds
    // no reader is refused at once, without waiting.
    for (int round = 0; round < 600 && !m_pipe.isEmpty() && !m_thread->wait(50); ++round) {
        const int fd = ::open(QFile::encodeName(m_pipe).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
    m_thread->wait();
}

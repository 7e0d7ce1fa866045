#include "tools/UnixSignalNotifier.h"

#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The write end of the pipe of the notifier in place; -1 when none is.
volatile std::sig_atomic_t writeFd = -1;

void onSignal(int signalNumber)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Nothing to do about a full pipe: the signals already waiting in it are enough to act on.
    [[maybe_unused]] const ssize_t written = ::write(writeFd, &byte, 1);
    errno = saved;
}

} // namespace

UnixSignalNotifier::UnixSignalNotifier(const QList<int>& signalNumbers, QObject* parent)
    : QObject(parent)
    , m_signalNumbers(signalNumbers)
{
    Q_ASSERT_X(writeFd < 0, "UnixSignalNotifier", "one at a time per process");
    if (::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    writeFd = m_fds[1];
    m_notifier = new QSocketNotifier(m_fds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &UnixSignalNotifier::onReadable);

    m_valid = true;
    for (int signalNumber : qAsConst(m_signalNumbers)) {
        struct sigaction action
        {
        };
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        m_valid = ::sigaction(signalNumber, &action, nullptr) == 0 && m_valid;
    }
}

UnixSignalNotifier::~UnixSignalNotifier()
{
    for (int signalNumber : qAsConst(m_signalNumbers))
        std::signal(signalNumber, SIG_DFL);
    if (m_fds[0] >= 0) {
        writeFd = -1;
        delete m_notifier;
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
}

void UnixSignalNotifier::onReadable()
{
    QList<int> arrived;
    unsigned char byte = 0;
    while (::read(m_fds[0], &byte, 1) == 1)
        arrived.append(byte);
    // A receiver may end the notifier.
    const QPointer<UnixSignalNotifier> self(this);
    for (int signalNumber : qAsConst(arrived)) {
        if (!self)
            return;
        emit received(signalNumber);
    }
}

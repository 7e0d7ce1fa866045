#pragma once

#include <QList>
#include <QObject>

class QSocketNotifier;

// Delivers Unix signals (SIGINT, SIGTERM) through the event loop: the handler only writes the signal's number into
// a pipe, and a socket notifier on the pipe's other end emits `received`, where anything may be done. The default
// handlers come back when it is destroyed. One at a time per process, since a signal handler has only a global to
// write to.
class UnixSignalNotifier : public QObject
{
    Q_OBJECT

public:
    explicit UnixSignalNotifier(const QList<int>& signalNumbers, QObject* parent = nullptr);
    ~UnixSignalNotifier() override;

    // False when the pipe or a handler could not be set up.
    bool isValid() const { return m_valid; }

signals:
    void received(int signalNumber);

private:
    void onReadable();

    QList<int> m_signalNumbers;
    int m_fds[2] = { -1, -1 };
    QSocketNotifier* m_notifier = nullptr;
    bool m_valid = false;
};

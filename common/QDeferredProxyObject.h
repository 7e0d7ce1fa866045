#pragma once

#include <QHash>
#include <QObject>

#include <functional>

// Lives in one thread and runs the deferred deliveries posted to that thread, and the time limits of the waits
// started there. One per thread, shared by every deferred result; created and removed by QDeferredDataBase.
class QDeferredProxyObject : public QObject
{
    Q_OBJECT

public:
    explicit QDeferredProxyObject(quint64 serial, QObject* parent = nullptr);

    quint64 serial() const { return m_serial; }

    int startCallbackTimer(int msec, std::function<void()> callback);
    void stopCallbackTimer(int id);

protected:
    bool event(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    quint64 m_serial;
    QHash<int, std::function<void()>> m_timers;
};

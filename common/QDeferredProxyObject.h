#pragma once

#include <QObject>

// Lives in one thread and runs the deferred deliveries posted to that thread. One per thread, shared by every
// deferred result; created and removed by QDeferredDataBase.
class QDeferredProxyObject : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

protected:
    bool event(QEvent* event) override;
};

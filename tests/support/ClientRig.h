#pragma once

#include "support/MqttBroker.h"
#include "support/PropertyRecorder.h"
#include "support/ServiceRig.h"

#include <QString>

#include <memory>

// A service client under test on a ServiceRig of its own, with a PropertyRecorder watching it: the ground of a
// client test case. The base is fresh for every rig (ServiceRig::freshBase), so that nothing retained or in flight
// leaks between cases. The client is made on the shared MqttClient at once, before start(), so that what it does on
// the first connection is recorded too; a test gives it its settings and the recorder further objects before
// start(). Recorder, client and rig go in that order.
template<class Client> class ClientRig : public ServiceRig
{
public:
    ClientRig(const MqttBroker& broker, const QString& prefix)
        : ServiceRig(broker.host(), broker.port(), freshBase(prefix))
        , m_client(std::make_unique<Client>(mqtt(), base()))
        , m_recorder(std::make_unique<PropertyRecorder>(m_client.get()))
    {
    }

    Client& client() const { return *m_client; }
    PropertyRecorder& recorder() const { return *m_recorder; }
    // Destroys the client before the rig, for a test of what it leaves behind.
    void dropClient() { m_client.reset(); }

private:
    std::unique_ptr<Client> m_client;
    std::unique_ptr<PropertyRecorder> m_recorder;
};

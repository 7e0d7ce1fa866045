/*
 * Holds one filter's topic and QoS under its client as QObject parent, and emits stateChanged
 * whenever the state changes.
 */
#include "common/MosquittoSubscription.h"

#include "common/MosquittoClient.h"

namespace manager {

MosquittoSubscription::MosquittoSubscription(const QString& topic, quint8 qos, MosquittoClient* client)
    : QObject(client)
    , m_topic(topic)
    , m_qos(qos)
{
}

void MosquittoSubscription::setState(SubscriptionState state)
{
    // Setting the current state again emits nothing, so each listener hears of every change once.
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

} // namespace manager

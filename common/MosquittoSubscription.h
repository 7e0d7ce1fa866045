#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace manager {

class MosquittoClient;

// One topic filter subscribed at the broker through a MosquittoClient. The client creates, shares
// (one object per filter) and owns it; it deletes the object itself some time after the state has
// become Unsubscribed, so holders connect to its signals rather than keep the pointer.
class MosquittoSubscription : public QObject
{
    Q_OBJECT
public:
    enum SubscriptionState { Unsubscribed, SubscriptionPending, Subscribed, UnsubscriptionPending, Error };
    Q_ENUM(SubscriptionState)

    QString topic() const { return m_topic; }
    quint8 qos() const { return m_qos; }
    SubscriptionState state() const { return m_state; }

signals:
    void stateChanged(manager::MosquittoSubscription::SubscriptionState state);
    void messageReceived(const QByteArray& message, const QString& topic);

private:
    friend class MosquittoClient;
    MosquittoSubscription(const QString& topic, quint8 qos, MosquittoClient* client);
    void setState(SubscriptionState state);

    QString m_topic;
    quint8 m_qos;
    SubscriptionState m_state = Unsubscribed;
};

} // namespace manager

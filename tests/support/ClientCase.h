#pragma once

#include "support/ClientRig.h"
#include "support/MqttBroker.h"

#include <QObject>
#include <QString>
#include <QTest>

#include <memory>

// The ground of a service client's test file: one broker for the file and a fresh, started rig for each test
// function (made by the derived class), gone after it.
class ClientCase : public QObject
{
    Q_OBJECT

protected:
    virtual void makeRig() = 0;
    virtual void dropRig() = 0;

    MqttBroker m_broker;

private slots:
    void initTestCase();
    void init();
    void cleanup();
};

// The same for one client class, its rig under the base topic prefix given.
template<class Client> class ClientCaseOf : public ClientCase
{
protected:
    explicit ClientCaseOf(const QString& prefix)
        : m_prefix(prefix)
    {
    }

    void makeRig() override
    {
        m_rig = std::make_unique<ClientRig<Client>>(m_broker, m_prefix);
        QVERIFY(m_rig->start());
    }
    void dropRig() override { m_rig.reset(); }

    std::unique_ptr<ClientRig<Client>> m_rig;

private:
    QString m_prefix;
};

// The same for a rig made of the broker alone, started for each test function unless the test starts it itself.
template<class Rig, bool Started = true> class RigCaseOf : public ClientCase
{
protected:
    void makeRig() override
    {
        m_rig = std::make_unique<Rig>(m_broker);
        if constexpr (Started)
            QVERIFY(m_rig->start());
    }
    void dropRig() override { m_rig.reset(); }

    std::unique_ptr<Rig> m_rig;
};

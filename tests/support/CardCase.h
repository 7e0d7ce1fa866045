#pragma once

#include "support/CardRig.h"
#include "support/IssuerRig.h"
#include "support/MqttBroker.h"

#include <QObject>

#include <memory>

// The ground of a test file of the card clients against the simulated card devices: one broker for the file and a
// fresh, started CardRig for each test function, gone after it. A test class derives from it and declares only its
// test functions.
class CardCase : public QObject
{
    Q_OBJECT

protected:
    MqttBroker m_broker;
    std::unique_ptr<CardRig> m_rig;

private slots:
    void initTestCase();
    void init();
    void cleanup();
};

// The same for the card issuer: a fresh lane with a few blank cards in its cartridge for each test function (the
// test sets another count or its settings, then starts it).
class IssuerCase : public QObject
{
    Q_OBJECT

protected:
    MqttBroker m_broker;
    std::unique_ptr<IssuerRig> m_rig;

private slots:
    void initTestCase();
    void init();
    void cleanup();
};

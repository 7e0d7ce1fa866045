/*
 * Each case starts the file's broker once, then makes a fresh rig for each test function and drops
 * it after.
 */
#include "support/CardCase.h"

#include <QtTest>

void CardCase::initTestCase()
{
    // The broker's log is shown when it fails to start.
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void CardCase::init()
{
    m_rig = std::make_unique<CardRig>(m_broker);
    QVERIFY(m_rig->start());
}

void CardCase::cleanup()
{
    m_rig.reset();
}

void IssuerCase::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void IssuerCase::init()
{
    // Not started: the test sets its count or settings first.
    m_rig = std::make_unique<IssuerRig>(m_broker);
}

void IssuerCase::cleanup()
{
    m_rig.reset();
}

/*
 * Starts the broker once per file; each test function's rig comes from the derived class's hooks.
 */
#include "support/ClientCase.h"

void ClientCase::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void ClientCase::init()
{
    makeRig();
}

void ClientCase::cleanup()
{
    dropRig();
}

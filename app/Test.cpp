/*
 * Creates and updates the test record. create gives each test a deferred of its own, held both
 * strongly and weakly; deferred reads it through the weak pointer, and delivered drops the strong
 * one, so the copy the deferred carries does not keep it alive. A test is finished once marked
 * pass or fail, or once every cycle asked for is counted.
 */
#include "app/Test.h"

Test Test::create(const QString& name, int numberOfCards, const QString& id)
{
    Test test;
    test.m_id = id;
    test.m_name = name;
    test.m_numberOfCards = numberOfCards;
    test.m_deferred = QSharedPointer<QDeferred<Test>>::create();
    test.m_deferredRef = test.m_deferred;
    return test;
}

void Test::setPass()
{
    m_result = true;
    m_error.clear();
    m_finished = true;
}

void Test::setFail(const QString& error, const Tag::Ptr& tag)
{
    m_error = error;
    m_tag = tag;
    m_finished = true;
}

void Test::incrCardIndex()
{
    // Capped at the count: with 4 asked for, four calls or more give 4 * 100 / 4 = 100 percent.
    if (m_currCardIndex < m_numberOfCards)
        ++m_currCardIndex;
}

bool Test::isFinished() const
{
    return m_finished || m_currCardIndex >= m_numberOfCards;
}

int Test::percent() const
{
    if (m_numberOfCards < 1)
        return 0;
    return m_currCardIndex * 100 / m_numberOfCards;
}

QString Test::cardId() const
{
    return m_tag ? m_tag->uid() : QStringLiteral("<none>");
}

QDeferred<Test> Test::deferred() const
{
    if (const auto deferred = m_deferredRef.toStrongRef())
        return *deferred;
    return {};
}

Test Test::delivered() const
{
    Test copy = *this;
    copy.m_deferred.reset();
    return copy;
}

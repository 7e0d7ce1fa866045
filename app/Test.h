#pragma once

#include "cards/Tag.h"
#include "common/QDeferred.h"

#include <QMetaType>
#include <QSharedPointer>
#include <QString>
#include <QWeakPointer>

// One card-path test of the diagnostics as a value record: the mode and count asked for, the cycles done, the last
// card handled and the outcome. Copies travel in the diagnostics' signals and in the deferred result that settles once
// when the test ends; the diagnostics keep the current one. Exposed to QML as an uncreatable type.
class Test
{
    Q_GADGET
    Q_PROPERTY(QString id READ id WRITE setId)
    Q_PROPERTY(QString name READ name WRITE setName)
    Q_PROPERTY(QString error READ error WRITE setError)
    Q_PROPERTY(int currCardIndex READ currCardIndex WRITE setCurrCardIndex)
    Q_PROPERTY(int numberOfCards READ numberOfCards WRITE setNumberOfCards)
    Q_PROPERTY(bool result READ result WRITE setResult)
    Q_PROPERTY(QString cardId READ cardId)
    Q_PROPERTY(int percent READ percent)
    Q_PROPERTY(bool inProgress READ inProgress)
    Q_PROPERTY(bool isFinished READ isFinished)
    Q_PROPERTY(bool isCancelled READ isCancelled)

public:
    // An empty test: no cycles asked for, so never in progress, and no deferred.
    Test() = default;

    // A fresh test with a pending deferred of its own.
    static Test create(const QString& name, int numberOfCards, const QString& id = {});

    QString id() const { return m_id; }
    void setId(const QString& id) { m_id = id; }
    QString name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }
    QString error() const { return m_error; }
    void setError(const QString& error) { m_error = error; }
    int currCardIndex() const { return m_currCardIndex; }
    void setCurrCardIndex(int index) { m_currCardIndex = index; }
    int numberOfCards() const { return m_numberOfCards; }
    void setNumberOfCards(int count) { m_numberOfCards = count; }
    bool result() const { return m_result; }
    void setResult(bool result) { m_result = result; }
    Tag::Ptr tag() const { return m_tag; }
    void setTag(const Tag::Ptr& tag) { m_tag = tag; }

    void setPass();
    void setFail(const QString& error, const Tag::Ptr& tag);
    Q_INVOKABLE void cancel() { m_cancelled = true; }
    void incrCardIndex();

    // Ended, or every cycle asked for is done.
    bool isFinished() const;
    bool isCancelled() const { return m_cancelled; }
    bool inProgress() const { return !isFinished() && !isCancelled(); }
    // Cycles done in percent of those asked for, rounded down; 0 for a count below 1.
    int percent() const;
    // The last card's UID, or "<none>".
    QString cardId() const;

    // The deferred that settles with this test. A pending one of its own when the test has none (an empty test) or
    // when every holder of its own has gone.
    QDeferred<Test> deferred() const;
    // This test as the deferred carries it: a copy that only points at the deferred, since a result that held its
    // own deferred would keep itself alive for ever.
    Test delivered() const;

private:
    QString m_id;
    QString m_name;
    QString m_error;
    int m_currCardIndex = 0;
    int m_numberOfCards = 0;
    bool m_result = false;
    Tag::Ptr m_tag;
    QSharedPointer<QDeferred<Test>> m_deferred;
    QWeakPointer<QDeferred<Test>> m_deferredRef;
    bool m_cancelled = false;
    bool m_finished = false;
};

Q_DECLARE_METATYPE(Test)

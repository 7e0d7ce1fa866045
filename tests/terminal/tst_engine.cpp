#include "backend/Database.h"
#include "common/ComponentLog.h"
#include "support/LaneRig.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/WaitUntil.h"
#include "terminal/Engine.h"
#include "terminal/Terminal.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

// What both lane engines share, through an engine that only records what it is asked to do: the passage reset,
// opened and closed, the delayed return to Idle, the transaction that ends a passage, the run every state change
// belongs to, and the guard that keeps a late step of one passage off the next.

namespace {

const ComponentLog TestLog(QStringLiteral("[TestEngine] "));

class RecordingEngine : public Engine
{
public:
    struct Entry
    {
        Session::State prev;
        Session::State curr;
        bool ofThisRun;
    };

    using Engine::Engine;
    using Engine::holds;

    void start() override
    {
        beginStart();
        startSession();
    }
    void stop() override { stopSession(); }
    void simLoopPresent() override { }
    void simLoopFree() override { }
    void simButtonPressed() override { }

    QList<Entry> entries;

protected:
    void enterState(Session::State prev, Session::State curr) override
    {
        entries.append({ prev, curr, changeOfThisRun() });
    }
    const ComponentLog& log() const override { return TestLog; }
};

// Short enough for a test, long enough that a check made at once sees the passage still closed.
Engine::Timing shortTiming()
{
    Engine::Timing timing;
    timing.closedOkMs = 200;
    timing.closedFailedMs = 300;
    return timing;
}

QStringList states(const QList<RecordingEngine::Entry>& entries)
{
    QStringList list;
    for (const RecordingEngine::Entry& entry : entries)
        list.append(
            Session::stateToStr(entry.curr) + (entry.ofThisRun ? QString() : QStringLiteral(" (not of this run)")));
    return list;
}

} // namespace

class TestEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void resetSession();
    void closeSession_data();
    void closeSession();
    void returnToIdleKeepsToItsPassage_data();
    void returnToIdleKeepsToItsPassage();
    void transaction_data();
    void transaction();
    void stopWhileIdle();
    void changesOfAnEarlierRun();
    void guard_data();
    void guard();
    void droppedWithAReturnPending();

private:
    Session& session() const { return *m_rig->terminal().session(); }
    // Everything posted so far has reached the engine.
    void settle() { QCoreApplication::processEvents(); }

    MqttBroker m_broker;
    std::unique_ptr<LaneRig> m_rig;
    std::unique_ptr<RecordingEngine> m_engine;
};

void TestEngine::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestEngine::init()
{
    m_rig = std::make_unique<LaneRig>(m_broker);
    // The terminal keeps still: only the engine under test moves the session.
    m_rig->setStartsTerminal(false);
    QVERIFY(m_rig->start());
    m_engine = std::make_unique<RecordingEngine>(&m_rig->terminal(), shortTiming());
}

void TestEngine::cleanup()
{
    m_engine.reset();
    m_rig.reset();
}

void TestEngine::resetSession()
{
    Session& s = session();
    s.setResult(true);
    s.setError(QStringLiteral("Card not taken"));
    s.setStart(QDateTime::currentDateTime());
    s.setEnd(QDateTime::currentDateTime());
    s.setCardId(QStringLiteral("04A1B2C3"));
    s.setCardReturned(true);
    s.setButtonPressed(true);
    s.setState(Session::Error);

    m_engine->resetSession();
    const QString first = s.uuid();
    QCOMPARE(first.size(), 36);
    QVERIFY(!first.contains(QLatin1Char('{')) && !first.contains(QLatin1Char('}')));
    QCOMPARE(first, first.toLower());
    QVERIFY(!s.result());
    QVERIFY(s.error().isEmpty());
    QVERIFY(!s.start().isValid() && !s.end().isValid());
    QVERIFY(s.cardId().isEmpty());
    QVERIFY(s.readings().isEmpty());
    QVERIFY(s.card().isNull());
    QVERIFY(!s.cardReturned() && !s.buttonPressed());
    QCOMPARE(s.deviceId(), LaneRig::DeviceId);
    QCOMPARE(s.customsId(), LaneRig::CustomsId);
    QCOMPARE(s.locationId(), LaneRig::LocationId);
    QCOMPARE(s.type(), m_rig->terminal().type());
    // The state is not the reset's to change.
    QCOMPARE(s.state(), Session::Error);

    m_engine->resetSession();
    QVERIFY(s.uuid() != first);
}

void TestEngine::closeSession_data()
{
    QTest::addColumn<bool>("ok");
    QTest::addColumn<Session::State>("ended");

    QTest::newRow("completed") << true << Session::PostExit;
    QTest::newRow("failed") << false << Session::Error;
}

void TestEngine::closeSession()
{
    QFETCH(bool, ok);
    QFETCH(Session::State, ended);

    m_engine->start();
    m_engine->resetSession();
    QSignalSpy started(m_engine.get(), &Engine::sessionStarted);
    QSignalSpy finished(m_engine.get(), &Engine::sessionFinished);
    m_engine->openSession();
    QCOMPARE(started.count(), 1);
    QVERIFY(session().start().isValid());
    session().setState(ended);

    LogCapture log;
    m_engine->closeSession(ok);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().at(0).toBool(), ok);
    QCOMPARE(session().result(), ok);
    QVERIFY(session().end() >= session().start());
    // The passage stays closed until the delay is over, then the lane is ready for the next truck.
    QCOMPARE(session().state(), ended);
    QVERIFY(waitUntil([&] { return session().state() == Session::Idle; }));
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Engine] ----- Resetting")),
        QStringList({ "[Engine] ----- Resetting state machine -------" }));
}

void TestEngine::returnToIdleKeepsToItsPassage_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<Session::State>("state"); // where the session stays

    QTest::newRow("engine stopped") << "stop" << Session::Stopped;
    QTest::newRow("stopped and started again, next truck in") << "restart" << Session::DataCollect;
    QTest::newRow("next passage under way") << "next" << Session::DataCollect;
}

void TestEngine::returnToIdleKeepsToItsPassage()
{
    QFETCH(QString, meanwhile);
    QFETCH(Session::State, state);

    m_engine->start();
    m_engine->resetSession();
    m_engine->openSession();
    session().setState(Session::PostExit);
    m_engine->closeSession(true);

    if (meanwhile == QLatin1String("stop")) {
        m_engine->stop();
    } else if (meanwhile == QLatin1String("restart")) {
        m_engine->stop();
        m_engine->start();
        m_engine->resetSession();
        session().setState(Session::DataCollect);
    } else {
        m_engine->resetSession();
        session().setState(Session::DataCollect);
    }
    LogCapture log;
    // The old passage's return comes and goes: one warning, and the session stays where it is.
    const QString ignored = QStringLiteral("[TestEngine] WARN: Ignoring return to Idle");
    QVERIFY(waitUntil([&] { return !log.textsAboveDebug(ignored).isEmpty(); }));
    QCOMPARE(log.textsAboveDebug(ignored),
        QStringList({ "[TestEngine] WARN: Ignoring return to Idle of an earlier passage in current state : "
            + Session::stateToStr(state) }));
    QCOMPARE(session().state(), state);
    QVERIFY(log.textsAboveDebug(QStringLiteral("[Engine] ----- Resetting")).isEmpty());
}

void TestEngine::transaction_data()
{
    QTest::addColumn<Backend::Transaction::Type>("type");
    QTest::addColumn<QString>("error");

    QTest::newRow("issuance") << Backend::Transaction::Issuance << "";
    QTest::newRow("scan") << Backend::Transaction::Scan << "";
    QTest::newRow("error report") << Backend::Transaction::ErrorReport << "Card not taken";
}

void TestEngine::transaction()
{
    QFETCH(Backend::Transaction::Type, type);
    QFETCH(QString, error);

    m_engine->resetSession();
    session().setCardId(QStringLiteral("04A1B2C3"));
    session().setError(error);
    LogCapture log;
    m_engine->sendTransaction(type);

    // Handed to the card back office, which keeps it until the back office takes it.
    const QList<Backend::Transaction::Ptr> pending = m_rig->terminal().database()->transPending();
    QCOMPARE(pending.size(), 1);
    const Backend::Transaction& sent = *pending.first();
    QCOMPARE(sent.type(), type);
    QCOMPARE(sent.uuid(), session().uuid());
    QCOMPARE(sent.vorezDbId(), session().uuid());
    QCOMPARE(sent.deviceSerial(), LaneRig::DeviceId);
    QCOMPARE(sent.cardUid(), QStringLiteral("04A1B2C3"));
    QCOMPARE(sent.errorDetails(), error);
    QVERIFY(sent.timestamp().isValid());
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[Engine] Sending")).size(), 1);
}

void TestEngine::stopWhileIdle()
{
    m_engine->start();
    settle();
    m_engine->entries.clear();
    LogCapture log;
    m_engine->stop();
    settle();

    QCOMPARE(log.textsAboveDebug(QStringLiteral("[TestEngine] State changed")),
        QStringList({ "[TestEngine] State changed : (1)Idle -> (0)Stopped" }));
    QCOMPARE(states(m_engine->entries), QStringList({ "Stopped (not of this run)" }));
    QVERIFY(!m_engine->isRunning());
}

void TestEngine::changesOfAnEarlierRun()
{
    m_engine->start();
    settle();
    m_engine->entries.clear();

    // Two changes made before a stop and a new start, not yet handled: the passage that ended is still closed and
    // reported, while the work of a state the lane has left behind is not started.
    session().setState(Session::WaitUser);
    session().setState(Session::Error);
    m_engine->stop();
    m_engine->start();
    LogCapture log;
    settle();

    QCOMPARE(
        states(m_engine->entries), QStringList({ "Error (not of this run)", "Stopped (not of this run)", "Idle" }));
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[TestEngine] WARN")),
        QStringList({ "[TestEngine] WARN: Ignoring in current state : Idle" }));
}

void TestEngine::guard_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("holds");

    QTest::newRow("its passage in the awaited state") << "awaited" << true;
    QTest::newRow("its passage, another state") << "other state" << false;
    QTest::newRow("another passage in the awaited state") << "other passage" << false;
    QTest::newRow("engine stopped") << "stopped" << false;
}

void TestEngine::guard()
{
    QFETCH(QString, situation);
    QFETCH(bool, holds);

    m_engine->start();
    m_engine->resetSession();
    const QString passage = session().uuid();
    session().setState(Session::WaitCollect);
    if (situation == QLatin1String("other state"))
        session().setState(Session::Exit);
    else if (situation == QLatin1String("other passage"))
        m_engine->resetSession();
    else if (situation == QLatin1String("stopped"))
        m_engine->stop();

    LogCapture log;
    QCOMPARE(
        m_engine->holds(passage, { Session::CardProcess, Session::WaitCollect }, QStringLiteral("card taken")), holds);
    QCOMPARE(log.textsAboveDebug(QStringLiteral("[TestEngine] WARN")).size(), holds ? 0 : 1);
    if (!holds)
        QVERIFY(log.textsAboveDebug(QStringLiteral("[TestEngine] WARN"))
                    .first()
                    .startsWith(QStringLiteral(
                        "[TestEngine] WARN: Ignoring card taken of an earlier passage in current state : ")));
}

void TestEngine::droppedWithAReturnPending()
{
    m_engine->start();
    m_engine->resetSession();
    session().setState(Session::Error);
    m_engine->closeSession(false);
    m_engine.reset();

    // The return was the engine's: it goes with it and touches nothing (the sanitizers watch the rest). A timer of
    // the same length started after it fires after it would have.
    LogCapture log;
    bool passed = false;
    QTimer::singleShot(shortTiming().closedFailedMs, [&passed] { passed = true; });
    QVERIFY(waitUntil([&] { return passed; }));
    QCOMPARE(session().state(), Session::Error);
    QVERIFY(log.textsAboveDebug(QStringLiteral("[Engine]")).isEmpty());
}

QTEST_GUILESS_MAIN(TestEngine)
#include "tst_engine.moc"

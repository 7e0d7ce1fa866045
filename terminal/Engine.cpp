#include "terminal/Engine.h"

#include "backend/CardBO.h"
#include "common/ComponentLog.h"
#include "lane/Barrier.h"
#include "terminal/Terminal.h"

#include <QDateTime>
#include <QTimer>

namespace {

const ComponentLog Log(QStringLiteral("[Engine] "));

QString stateText(Session::State state)
{
    return QStringLiteral("(%1)%2").arg(int(state)).arg(Session::stateToStr(state));
}

} // namespace

Engine::Engine(Terminal* terminal, QObject* parent)
    : Engine(terminal, Timing(), parent)
{
}

Engine::Engine(Terminal* terminal, const Timing& timing, QObject* parent)
    : QObject(parent)
    , m_terminal(terminal)
    , m_session(terminal->session())
    , m_esb(terminal->esb())
    , m_zone(terminal->zone())
    , m_timing(timing)
{
    qRegisterMetaType<Session::State>();
    m_closeTimer.setSingleShot(true);
    connect(&m_closeTimer, &QTimer::timeout, this, &Engine::returnToIdle);
}

Engine::~Engine()
{
    cutLinks();
}

// --- The passage ---------------------------------------------------------------------------------------------------

void Engine::resetSession()
{
    m_session->setResult(false);
    m_session->setError(QString());
    m_session->setStart(QDateTime());
    m_session->setEnd(QDateTime());
    m_session->setUuid(Backend::Transaction::createUid());
    m_session->setType(m_terminal->type());
    m_session->setDeviceId(m_terminal->serialNum());
    m_session->setCustomsId(m_terminal->customsId());
    m_session->setLocationId(m_terminal->locationId());
    m_session->setCardId(QString());
    m_session->setReadings({});
    m_session->setCard({});
    m_session->setCardReturned(false);
    m_session->setButtonPressed(false);
}

void Engine::openSession()
{
    m_session->setStart(QDateTime::currentDateTime());
    emit sessionStarted();
}

void Engine::closeSession(bool ok)
{
    m_session->setResult(ok);
    m_session->setEnd(QDateTime::currentDateTime());
    emit sessionFinished(ok);
    m_closedPassage = m_session->uuid();
    m_closedState = ok ? Session::PostExit : Session::Error;
    m_closeTimer.start(ok ? m_timing.closedOkMs : m_timing.closedFailedMs);
}

void Engine::returnToIdle()
{
    // The return to Idle belongs to its passage's end: a session that has moved on since (a stop, a new start) is
    // left alone.
    if (!holds(m_closedPassage, { m_closedState }, QStringLiteral("return to Idle")))
        return;
    Log.warning(QStringLiteral("----- Resetting state machine -------"));
    m_session->setState(Session::Idle);
}

void Engine::setTiming(const Timing& timing)
{
    m_timing = timing;
    if (m_closeTimer.isActive())
        m_closeTimer.start(m_closedState == Session::PostExit ? m_timing.closedOkMs : m_timing.closedFailedMs);
}

Engine::Passage Engine::passage() const
{
    return Passage { m_session->uuid(), m_session->deviceId(), m_session->cardId(), m_session->error() };
}

void Engine::sendTransaction(Backend::Transaction::Type type)
{
    sendTransaction(type, passage());
}

void Engine::sendTransaction(Backend::Transaction::Type type, const Passage& passage)
{
    const Backend::Transaction::Ptr transaction(new Backend::Transaction);
    transaction->setType(type);
    transaction->setUuid(passage.uuid);
    transaction->setTimestamp(QDateTime::currentDateTime());
    transaction->setDeviceSerial(passage.deviceId);
    transaction->setCardUid(passage.cardId);
    transaction->setVorezDbId(passage.uuid);
    transaction->setErrorDetails(passage.error);
    Log.info(QStringLiteral("Sending CardBO transaction : ") + transaction->toString());
    m_terminal->cardBO()->sendTransaction(transaction);
}

bool Engine::holds(const QString& passage, std::initializer_list<Session::State> awaiting, const QString& step) const
{
    bool inState = awaiting.size() == 0;
    for (Session::State state : awaiting)
        inState = inState || m_session->state() == state;
    if (m_running && inState && m_session->uuid() == passage)
        return true;
    log().warning(QStringLiteral("WARN: Ignoring %1 of an earlier passage in current state : %2")
                      .arg(step, Session::stateToStr(m_session->state())));
    return false;
}

// --- The barrier ---------------------------------------------------------------------------------------------------

void Engine::watchBarrier()
{
    // Judged once the barrier has taken a whole answer: one word may pass through Error on its way to Ready.
    link(connect(m_terminal->barrier(), &manager::Barrier::stateChanged, this, [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_running)
                    failAtBarrier();
            },
            Qt::QueuedConnection);
    }));
}

void Engine::failAtBarrier()
{
    const manager::Barrier* barrier = m_terminal->barrier();
    if (m_session->state() != Session::Exit || barrier->state() != manager::Barrier::Error)
        return;
    log().critical(QStringLiteral("ERROR: Barrier failed while the truck waits at it : ") + barrier->reason());
    m_session->setError(barrier->reason());
    m_session->setState(Session::Error);
}

// --- Start and stop ------------------------------------------------------------------------------------------------

void Engine::beginStart()
{
    if (m_session->state() != Session::Stopped)
        stop();
    log().info(QStringLiteral("Starting engine"));
}

void Engine::startSession()
{
    // Each change is posted to the engine as it happens, with the run it belongs to, so that a change made before a
    // stop still reaches the engine after it, in order: a passage that ended just before is closed and reported all
    // the same, while the work of any other state of an earlier run is not started.
    const quint64 run = ++m_run;
    m_stateLink
        = connect(m_session, &Session::stateChanged, this, [this, run](Session::State prev, Session::State curr) {
              QMetaObject::invokeMethod(
                  this, [this, run, prev, curr] { onStateChanged(run, prev, curr); }, Qt::QueuedConnection);
          });
    m_running = true;
    m_session->setState(Session::Idle);
}

void Engine::stopSession()
{
    m_running = false;
    m_session->setState(Session::Stopped);
    cutLinks();
}

void Engine::cutLinks()
{
    for (const QMetaObject::Connection& connection : qAsConst(m_links))
        disconnect(connection);
    m_links.clear();
    disconnect(m_stateLink);
}

void Engine::onStateChanged(quint64 run, Session::State prev, Session::State curr)
{
    log().info(QStringLiteral("State changed : %1 -> %2").arg(stateText(prev), stateText(curr)));
    m_changeOfThisRun = run == m_run && m_running;
    const bool ending = curr == Session::Stopped || curr == Session::PostExit || curr == Session::Error;
    if (m_changeOfThisRun || ending)
        enterState(prev, curr);
    else
        log().warning(QStringLiteral("WARN: Ignoring in current state : ") + Session::stateToStr(m_session->state()));
    m_changeOfThisRun = false;
}

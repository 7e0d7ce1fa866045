#include "terminal/Engine.h"

#include "backend/CardBO.h"
#include "common/ComponentLog.h"
#include "lane/Barrier.h"
#include "lane/Loop.h"
#include "lane/RUDCamera.h"
#include "terminal/Terminal.h"

#include <QDateTime>
#include <QPointer>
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
    // An engine that goes with a passage under way (the program ends, or it was dropped before it could finish)
    // reports it as failed: a passage that began is never lost.
    const QList<Passage> awaiting = m_awaitingReport;
    for (const Passage& failed : awaiting) {
        Log.warning(QStringLiteral("WARN: Reporting a failed passage as its engine ends : ") + failed.uuid);
        sendTransaction(Backend::Transaction::ErrorReport, failed);
    }
    if (!m_opened.isEmpty() && m_session->uuid() == m_opened) {
        Passage open = passage();
        if (open.error.isEmpty())
            open.error = QStringLiteral("Passage interrupted");
        Log.warning(QStringLiteral("WARN: Reporting a passage under way as its engine ends : ") + open.uuid);
        sendTransaction(Backend::Transaction::ErrorReport, open);
    }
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
    m_opened.clear();
}

void Engine::openSession()
{
    m_session->setStart(QDateTime::currentDateTime());
    m_opened = m_session->uuid();
    emit sessionStarted();
}

void Engine::closeSession(bool ok)
{
    m_session->setResult(ok);
    m_session->setEnd(QDateTime::currentDateTime());
    emit sessionFinished(ok);
    m_closedPassage = m_session->uuid();
    // Where the passage ended: one that completed may have ended in Error (the barrier failed after the boom was
    // seen opening).
    m_closedState = m_session->state();
    m_closedOk = ok;
    m_closeTimer.start(ok ? m_timing.closedOkMs : m_timing.closedFailedMs);
    // A retiring engine goes once the passage's report, which follows the close, has been handed over.
    if (m_retiring)
        QMetaObject::invokeMethod(
            this, [this] { checkRetired(); }, Qt::QueuedConnection);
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
        m_closeTimer.start(m_closedOk ? m_timing.closedOkMs : m_timing.closedFailedMs);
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
    // A passage that keeps its own transaction after a late failure carries no error in it.
    transaction->setErrorDetails(type == Backend::Transaction::ErrorReport ? passage.error : QString());
    Log.info(QStringLiteral("Sending CardBO transaction : ") + transaction->toString());
    if (passage.uuid == m_opened)
        m_opened.clear();
    for (int i = m_awaitingReport.size() - 1; i >= 0; --i) {
        if (m_awaitingReport.at(i).uuid == passage.uuid)
            m_awaitingReport.removeAt(i);
    }
    m_terminal->cardBO()->sendTransaction(transaction);
}

void Engine::awaitReport(const Passage& passage)
{
    m_awaitingReport.append(passage);
}

// --- The road ------------------------------------------------------------------------------------------------------

void Engine::followRoad(Session::State curr, const Road& road)
{
    if (curr == Session::DataCollect) {
        openSession();
        road.collectData();
    } else if (curr == Session::Permission) {
        road.permission();
    } else if (curr == Session::CardProcess) {
        road.cardStep();
    } else if (curr == Session::WaitCollect) {
        road.presentCard();
    } else if (curr == Session::Exit) {
        openBarrier(m_session->uuid());
    } else if (curr == Session::PostExit) {
        complete(road.completed);
    }
}

void Engine::complete(Backend::Transaction::Type type)
{
    closeSession(true);
    sendTransaction(type);
}

void Engine::driverGoes(Session::State state)
{
    if (state == Session::Idle)
        m_session->setState(Session::DataCollect);
    else if (state == Session::WaitUser)
        m_session->setState(Session::Permission);
    else
        ignore();
}

void Engine::logCollectedData() const
{
    const Session::Readings readings = m_session->readings();
    log().info(QStringLiteral("--- DATA COLLECTED -----------------"));
    log().info(QStringLiteral("Card UID : ") + m_session->cardId());
    log().info(QStringLiteral("Cameras  : ") + QString::number(readings.size()));
    for (auto it = readings.cbegin(); it != readings.cend(); ++it)
        log().info(QStringLiteral("  ") + it.key() + QStringLiteral(" : ")
            + (it.value() ? it.value()->toString() : QString()));
    log().info(QStringLiteral("------------------------------------"));
}

void Engine::appendImages(QStringList& images, const RUDReading& reading)
{
    for (const QByteArray& image : { reading.plateImage(), reading.image() }) {
        const QString text = QString::fromUtf8(image.constData());
        if (!text.isEmpty())
            images.append(text);
    }
}

QString Engine::cameraId(const RUDReading& reading)
{
    return reading.camera() ? reading.camera()->vorezId() : QString();
}

// --- Retiring ------------------------------------------------------------------------------------------------------

void Engine::retire()
{
    if (m_retiring)
        return;
    m_retiring = true;
    if (m_running && m_session->inProgress() && m_session->uuid() != m_closedPassage)
        log().warning(QStringLiteral("WARN: Engine dropped : finishing the passage under way : ") + m_session->uuid());
    checkRetired();
}

void Engine::checkRetired()
{
    if (!m_retiring || m_retired)
        return;
    // The passage goes on to its close and report; a stopped engine's passage goes nowhere.
    if (m_running && m_session->inProgress() && m_session->uuid() != m_closedPassage)
        return;
    if (m_running)
        stop();
    if (cardInFlight())
        return;
    m_retired = true;
    emit retired();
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
    manager::Barrier* barrier = m_terminal->barrier();
    // Judged once the barrier has taken a whole answer: one word may pass through Error on its way to Ready.
    link(connect(barrier, &manager::Barrier::stateChanged, this, [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_running)
                    failAtBarrier();
            },
            Qt::QueuedConnection);
    }));
    // Taken the moment the poll shows it: a failure judged after the same answer knows the boom went up.
    link(connect(barrier, &manager::Barrier::openConfirmed, this, [this] {
        if (!m_openTaken.isEmpty() && m_openTaken == m_session->uuid())
            m_openSeen = m_openTaken;
    }));
}

void Engine::noteBarrier()
{
    const manager::Barrier* barrier = m_terminal->barrier();
    m_barrierInError = barrier->state() == manager::Barrier::Error;
    m_barrierReason = barrier->reason();
}

void Engine::failAtBarrier()
{
    const manager::Barrier* barrier = m_terminal->barrier();
    const bool wasInError = m_barrierInError;
    const QString reasonBefore = m_barrierReason;
    noteBarrier();
    if (m_session->state() != Session::Exit || barrier->state() != manager::Barrier::Error)
        return;
    // The Error it was in already; or the controller's error that the truck found at the boom, which the barrier,
    // told to open all the same, leaves for Busy as the boom moves and takes again when it stops or when a whole
    // answer is read.
    if ((wasInError && reasonBefore == barrier->reason())
        || (!m_errorAtExit.isEmpty() && m_errorAtExit == barrier->reason()))
        return;
    log().critical(QStringLiteral("ERROR: Barrier failed while the truck waits at it : ") + barrier->reason());
    if (!m_openSeen.isEmpty() && m_openSeen == m_session->uuid()) {
        log().warning(QStringLiteral("WARN: The boom was seen opening : the passage keeps its transaction"));
        m_failedPastTheOpening = m_openSeen;
    }
    m_session->setError(barrier->reason());
    m_session->setState(Session::Error);
}

bool Engine::failedPastTheOpening() const
{
    return !m_failedPastTheOpening.isEmpty() && m_failedPastTheOpening == m_session->uuid();
}

void Engine::openBarrier(const QString& passage)
{
    log().info(QStringLiteral("Opening barrier"));
    manager::Barrier* barrier = m_terminal->barrier();
    if (!barrier->givesStatus()) {
        log().critical(QStringLiteral("ERROR: Barrier gives no status : ") + barrier->reason());
        retryOpen(passage);
        return;
    }
    const QPointer<Engine> self(this);
    barrier->open(false)
        .done(this,
            [this, passage] {
                log().info(QStringLiteral("Barrier opened"));
                m_openTaken = passage;
            })
        .failZero([self, passage] {
            if (self)
                self->retryOpen(passage);
        });
}

void Engine::retryOpen(const QString& passage)
{
    log().critical(
        QStringLiteral("ERROR: Failed to send Barrier open command. Retrying in %1 msec").arg(m_timing.retryMs));
    // Retried for as long as its passage waits at the barrier; another passage, or a stop, ends it.
    QTimer::singleShot(m_timing.retryMs, this, [this, passage] {
        if (holds(passage, { Session::Exit }, QStringLiteral("barrier opening")))
            openBarrier(passage);
    });
}

// --- Start and stop ------------------------------------------------------------------------------------------------

void Engine::beginStart()
{
    if (m_session->state() != Session::Stopped)
        stop();
    log().info(QStringLiteral("Starting engine"));
}

void Engine::beginStart(const std::function<void()>& vehiclePresent, const std::function<void()>& vehicleLeft)
{
    beginStart();
    link(connect(m_terminal->loop(), &manager::Loop::vehiclePresent, this, vehiclePresent));
    link(connect(m_terminal->loop(), &manager::Loop::vehicleLeft, this, vehicleLeft));
    link(connect(m_terminal->barrier(), &manager::Barrier::barrierClosed, this, &Engine::onBarrierClosed));
    watchBarrier();
}

void Engine::onBarrierClosed()
{
    log().info(QStringLiteral("Barrier closed"));
    if (m_session->state() != Session::Exit) {
        ignore();
        return;
    }
    m_session->setState(Session::PostExit);
}

void Engine::ignore() const
{
    log().warning(QStringLiteral("WARN: Ignoring in current state : ") + Session::stateToStr(m_session->state()));
}

void Engine::startSession()
{
    // Each change is posted to the engine as it happens, with the run it belongs to, so that a change made before a
    // stop still reaches the engine after it, in order: a passage that ended just before is closed and reported all
    // the same, while the work of any other state of an earlier run is not started.
    const quint64 run = ++m_run;
    m_stateLink
        = connect(m_session, &Session::stateChanged, this, [this, run](Session::State prev, Session::State curr) {
              const quint64 change = ++m_changes;
              // The next passage's session is made the moment the lane is Idle, not when Idle's work comes: a card
              // or a button that arrives in between belongs to it and must not be wiped.
              if (curr == Session::Idle)
                  resetSession();
              // What the barrier is as the truck comes to it: an Error it already had is not one under this truck.
              if (curr == Session::Exit) {
                  noteBarrier();
                  const manager::Barrier* barrier = m_terminal->barrier();
                  m_errorAtExit = barrier->inControllerError() ? barrier->reason() : QString();
              }
              QMetaObject::invokeMethod(
                  this, [this, run, change, prev, curr] { onStateChanged(run, change, prev, curr); },
                  Qt::QueuedConnection);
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

void Engine::onStateChanged(quint64 run, quint64 change, Session::State prev, Session::State curr)
{
    log().info(QStringLiteral("State changed : %1 -> %2").arg(stateText(prev), stateText(curr)));
    m_changeOfThisRun = run == m_run && m_running;
    m_handling = change;
    const bool ending = curr == Session::Stopped || curr == Session::PostExit || curr == Session::Error;
    if (m_retiring && curr == Session::Idle && m_changeOfThisRun)
        checkRetired(); // the passage is over; a retiring engine starts no other
    else if (m_changeOfThisRun || ending)
        enterState(prev, curr);
    else
        ignore();
    m_changeOfThisRun = false;
}

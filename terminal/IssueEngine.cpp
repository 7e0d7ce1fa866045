/*
 * Runs the entry lane's passage through the session's states. Each Idle entry starts preparing a
 * card in the issuer, with retries. A passage in DataCollect stores the camera readings, then
 * waits on that preparation's deferred before it reports to the weighing server and the service
 * bus. It then moves to Permission or WaitUser, depending on the button. Entry is refused while
 * the next zone is occupied; otherwise a new card is written, presented and, once taken, the
 * session moves to Exit. Each asynchronous answer first passes holds() for the passage uuid it
 * captured and the state it expects, so late answers never touch a newer passage.
 */
#include "terminal/IssueEngine.h"

#include "backend/ESB.h"
#include "backend/LocalServer.h"
#include "common/ComponentLog.h"
#include "common/Config.h"
#include "common/Utils.h"
#include "terminal/Terminal.h"

#include <QTimer>
#include <QUrl>

namespace {

const ComponentLog Log(QStringLiteral("[IssueEngine] "));

// The camera whose reading alone fills the front plate report sent to the service bus.
const QString FrontCamera = QStringLiteral("alpr1");

QString uidOf(const Tag::Ptr& tag, const QString& none)
{
    return tag ? tag->uid() : none;
}

} // namespace

// Delegates to the full constructor with a default Timing, which supplies the retry interval used
// for card preparation.
IssueEngine::IssueEngine(Terminal* terminal, QObject* parent)
    : IssueEngine(terminal, Timing(), parent)
{
}

// The weighing-server client is created with the engine passed as its last, parent argument, so
// each engine has its own client.
IssueEngine::IssueEngine(Terminal* terminal, const Timing& timing, QObject* parent)
    : Engine(terminal, timing, parent)
    , m_localServer(new Backend::LocalServer(terminal->config(), terminal, this))
{
}

IssueEngine::~IssueEngine() = default;

const ComponentLog& IssueEngine::log() const
{
    return Log;
}

// --- Start and stop ------------------------------------------------------------------------------------------------

void IssueEngine::start()
{
    // Loop presence and loop release are routed to this lane's handlers through the base's start.
    beginStart([this] { onVehiclePresent(); }, [this] { onVehicleLeft(); });
    // The button and card-issuer signals are connected only while started, each through link
    // alongside the loop callbacks.
    link(connect(m_terminal->button(), &manager::Button::pressed, this, &IssueEngine::onButtonPressed));
    link(connect(m_terminal->cardIssuer(), &manager::CardIssuer::cardDisposed, this, &IssueEngine::onCardDisposed));
    link(connect(m_terminal->cardIssuer(), &manager::CardIssuer::cardRemoved, this, &IssueEngine::onCardCollected));
    // The session starts last, after every handler is connected.
    startSession();
}

void IssueEngine::stop()
{
    stopSession();
}

// The simulated inputs call the same handlers as the hardware, so a simulated passage takes
// exactly the real path.
void IssueEngine::simLoopPresent()
{
    onVehiclePresent();
}

void IssueEngine::simLoopFree()
{
    onVehicleLeft();
}

void IssueEngine::simButtonPressed()
{
    onButtonPressed();
}

// --- Lane events ---------------------------------------------------------------------------------------------------

void IssueEngine::onVehiclePresent()
{
    Log.info(QStringLiteral("Vehicle present"));
    // Only an Idle lane starts a passage; presence during a passage already running changes
    // nothing.
    if (m_session->state() == Session::Idle)
        m_session->setState(Session::DataCollect);
    else
        ignore();
}

void IssueEngine::onVehicleLeft()
{
    Log.info(QStringLiteral("Vehicle left"));
    const Session::State state = m_session->state();
    // The truck may back away only before entry is asked for: DataCollect or WaitUser fall back to
    // Idle, and any later state ignores the loop.
    if (state == Session::DataCollect || state == Session::WaitUser)
        m_session->setState(Session::Idle);
    else
        ignore();
}

void IssueEngine::onButtonPressed()
{
    Log.info(QStringLiteral("Button pressed"));
    // The press is kept in the session even during DataCollect, so that onDataCollected can go
    // straight to Permission without a second press.
    m_session->setButtonPressed(true);
    driverGoes(m_session->state());
}

void IssueEngine::onCardCollected(Tag::Ptr tag)
{
    Log.info(QStringLiteral("Card collected : ") + uidOf(tag, QStringLiteral("<none>")));
}

void IssueEngine::onCardDisposed(Tag::Ptr tag)
{
    Log.info(QStringLiteral("Card disposed : uid=") + uidOf(tag, QStringLiteral("<none>")));
}

// --- States --------------------------------------------------------------------------------------------------------

void IssueEngine::enterState(Session::State /*prev*/, Session::State curr)
{
    switch (curr) {
    case Session::Stopped:
        break;
    case Session::Idle:
        // Every return to Idle starts preparing the card for the next passage; prepareCard skips
        // this when a preparation is still running.
        prepareCard();
        // A button pressed since (the session reset when it became Idle) has started the passage already.
        if (changeIsLatest() && m_session->state() == Session::Idle && m_terminal->loop()->isOccupied())
            m_session->setState(Session::DataCollect);
        break;
    case Session::Error:
        // An error past the opening still ends the passage as an issuance, with no error report.
        if (failedPastTheOpening()) {
            complete(Backend::Transaction::Issuance);
            break;
        }
        // Any other error closes the session unsuccessfully and reports the error to the backend.
        closeSession(false);
        sendTransaction(Backend::Transaction::ErrorReport);
        break;
    default:
        // The rest of the road, which both lanes take alike, with this lane's own steps.
        followRoad(curr,
            { [this] { collectData(); }, [this] { requestEntry(); }, [this] { issueCard(); }, [this] { presentCard(); },
                Backend::Transaction::Issuance });
    }
}

// --- Card preparation ----------------------------------------------------------------------------------------------

void IssueEngine::prepareCard()
{
    Log.info(QStringLiteral("Preparing card"));
    // Idle can be entered again while a preparation is still retrying; m_preparing keeps a single
    // chain of attempts running.
    if (m_preparing) {
        Log.warning(QStringLiteral("WARN: Card preparation already in progress. Skipping"));
        return;
    }
    m_preparing = true;
    // A new deferred for each preparation; collectData copies the current one, so replacing it
    // later does not affect a passage already waiting.
    m_cardPrepared = QDeferred<>();
    // The flag clears however the preparation ends, with or without a card, so the next Idle can
    // prepare again.
    m_cardPrepared.done(this, [this] { m_preparing = false; });
    prepareCardAttempt(m_cardPrepared);
}

// Resolves done on every ending except a failed attempt, which schedules a retry and leaves done
// pending, so a passage in DataCollect keeps waiting.
void IssueEngine::prepareCardAttempt(QDeferred<> done)
{
    // A stopped engine (a card-path test holds the lane) leaves the card path alone; the next start prepares anew.
    if (!isRunning()) {
        Log.info(QStringLiteral("Card preparation ended : engine stopped"));
        done.resolve();
        return;
    }
    manager::CardIssuer* issuer = m_terminal->cardIssuer();
    if (!issuer) {
        Log.critical(QStringLiteral("ERROR: Card issuer is null"));
        done.resolve();
        return;
    }
    // When the issuer is in its Error state, done resolves with no card and no retry, so the
    // passage is not held up.
    if (issuer->state() == manager::CardIssuer::Error) {
        // The passage goes on without a prepared card; the issue step then reports the issuer's own failure.
        Log.critical(QStringLiteral("ERROR: ") + issuer->reason());
        done.resolve();
        return;
    }
    // The card is the lane's, not a passage's: whichever passage the session holds when it is ready gets its id.
    m_attempting = true;
    issuer->prepareCard()
        .done(this,
            [this, done](const manager::CardIssuer::Result& result) {
                m_attempting = false;
                // A result without a card gives an empty card id, which later goes to the weighing
                // server as it is.
                const QString id = uidOf(result.card, QString());
                Log.info(QStringLiteral("Card prepared : ") + id);
                m_session->setCardId(id);
                done.resolve();
                // Called after m_attempting has cleared, on success and on failure alike.
                checkRetired();
            })
        .fail(this, [this, done](const manager::CardIssuer::Result& result) {
            m_attempting = false;
            Log.critical(QStringLiteral("ERROR: Failed to prepare card : ") + result.error);
            // Each failure retries after timing().retryMs; the chain ends only on success, on
            // issuer Error, or when the engine stops.
            scheduleNextAttempt(done);
            checkRetired();
        });
}

bool IssueEngine::cardInFlight() const
{
    return m_attempting;
}

void IssueEngine::scheduleNextAttempt(QDeferred<> done)
{
    // With the engine as the timer's context, Qt drops the retry if the engine is destroyed before
    // it fires.
    QTimer::singleShot(timing().retryMs, this, [this, done] { prepareCardAttempt(done); });
}

// --- Data collection -----------------------------------------------------------------------------------------------

void IssueEngine::collectData()
{
    const QString passage = m_session->uuid();
    // Copied now because the next Idle replaces m_cardPrepared; this passage must wait on the
    // preparation that was running when it began.
    const QDeferred<> cardPrepared = m_cardPrepared;
    m_terminal->cameras()->cameraProcess(passage).done(
        this, [this, passage, cardPrepared](const manager::CameraManager::Readings& readings) {
            // Readings of a passage that has ended belong to no session: the one now held is another truck's.
            if (!holds(passage, { Session::DataCollect }, QStringLiteral("camera readings")))
                return;
            // The readings are stored at once; the move onward still waits until the card
            // preparation has ended.
            m_session->setReadings(readings);
            QDeferred<> prepared = cardPrepared;
            prepared.done(this, [this, passage] { onDataCollected(passage); });
        });
}

void IssueEngine::onDataCollected(const QString& passage)
{
    // The preparation may end long after the readings, when the truck has gone and the lane is waiting for the
    // next one: only the passage that collected the data moves on.
    if (!holds(passage, { Session::DataCollect }, QStringLiteral("collected data")))
        return;
    logCollectedData();
    sendCollectedData();
    // Example: if the driver pressed the button while the cameras were working, the passage goes
    // straight to Permission; otherwise it waits in WaitUser for the press.
    m_session->setState(m_session->buttonPressed() ? Session::Permission : Session::WaitUser);
}

void IssueEngine::sendCollectedData()
{
    // The weighing-server report goes out whatever the service bus's state, and before the bus
    // check.
    sendDataToLocalServer();
    if (!m_esb || m_esb->state() == Backend::ESB::Stopped) {
        Log.warning(QStringLiteral("WARN: ESB is inactive. Skipping ESB data transmission."));
        return;
    }
    Log.info(QStringLiteral("Seding collected data to ESB"));
    // May be null when the front camera gave no reading; describeVehicle then receives a null
    // pointer, and the id, plate and images stay unset.
    const QSharedPointer<RUDReading> reading = m_session->alprReading(FrontCamera);

    Backend::ESB::TruckAlprFront report;
    describeVehicle(report, reading.data());
    if (reading) {
        report.alprId = cameraId(*reading);
        report.frontPlateNumber = reading->plate();
        appendImages(report.frontImages, *reading);
    }
    // The result is only logged; the passage never waits for the bus.
    m_esb->sendAlprFront(report)
        .done([](const QString& eventId) { Log.info(QStringLiteral("Data sent successfully : eventId=") + eventId); })
        .fail([](const QString& error) { Log.critical(QStringLiteral("ERROR: Data send failed : ") + error); });
}

void IssueEngine::sendDataToLocalServer()
{
    Config& config = m_terminal->config();
    const QUrl url(config.get(QStringLiteral("local/url")).toString());
    const QString scaleId = config.get(QStringLiteral("local/scaleId")).toString();
    const int timeout = config.get(QStringLiteral("local/responseTimeoutMsec")).toInt();
    // The URL is logged without its password; the timeout is read here for the log only.
    Log.info(QStringLiteral("Seding collected data to local server (scaleId%1, timeout=%2 msec) : %3")
                 .arg(Utils::printable(scaleId))
                 .arg(timeout)
                 .arg(Utils::printable(url.toDisplayString(QUrl::RemovePassword))));
    // A missing or invalid URL, or an empty scaleId, skips only this report; the passage goes on.
    if (!url.isValid() || url.isEmpty()) {
        Log.warning(QStringLiteral("WARN: Local server url is invalid. Will not send collected data"));
        return;
    }
    if (scaleId.isEmpty()) {
        Log.warning(QStringLiteral("WARN: Local server scaleId is empty. Will not send collected data"));
        return;
    }
    Backend::LocalServer::Request request;
    // The id of the card prepared before the truck arrived, possibly empty; the card written at
    // issue time is not known yet.
    request.cardId = m_session->cardId();
    const QSharedPointer<RUDReading> reading = m_session->alprReading();
    // Empty plate when the session holds no reading.
    request.licensePlate = reading ? reading->plate() : QString();
    // Fire and forget: the outcome is logged, and the session state never depends on it.
    m_localServer->sendData(request)
        .done([](const Backend::LocalServer::Response& response) {
            Log.info(QStringLiteral("Data sent to local server successfully : id=") + response.id);
        })
        .fail([](const Backend::LocalServer::Response&) {
            Log.critical(QStringLiteral("ERROR: Request to local server failed"));
        });
}

// --- Entry, card and barrier ---------------------------------------------------------------------------------------

void IssueEngine::requestEntry()
{
    // The check applies only when a zone is set and enabled; an occupied next zone turns the
    // request into an Error with this reason.
    if (m_zone && m_zone->isEnabled() && m_zone->isOccupied()) {
        Log.info(QStringLiteral("ERROR: Next zone is occupied"));
        m_session->setError(QStringLiteral("Next zone is occupied"));
        m_session->setState(Session::Error);
        return;
    }
    m_session->setState(Session::CardProcess);
}

QSharedPointer<PRAXv1Card> IssueEngine::createCard() const
{
    QSharedPointer<PRAXv1Card> card(new PRAXv1Card);
    bool ok = false;
    // A customs id that is not an integer is written as 0; for example "12A" gives 0, and "42"
    // gives 42.
    const int customsId = m_terminal->customsId().toInt(&ok);
    card->setCustomsId(ok ? customsId : 0);
    card->setStatus(QStringLiteral("active"));
    // The card records its entry at this terminal's serial number and location, and its usage
    // counter starts at one.
    card->addUsageLog(QStringLiteral("entry"), m_terminal->serialNum(), m_terminal->locationId());
    card->incrUsageCounter(1);
    return card;
}

void IssueEngine::issueCard()
{
    Log.info(QStringLiteral("Issuing card"));
    // Captured so that an answer arriving after the passage ended is dropped by holds().
    const QString passage = m_session->uuid();
    // The card object that was written is the one kept in the session; the result supplies only
    // its uid.
    const QSharedPointer<PRAXv1Card> card = createCard();
    m_terminal->cardIssuer()
        ->issueCard(card)
        .done(this,
            [this, passage, card](const manager::CardIssuer::Result& result) {
                if (!holds(passage, { Session::CardProcess }, QStringLiteral("card issue")))
                    return;
                m_session->setCard(card);
                const QString id = uidOf(result.card, QStringLiteral("<null>"));
                m_session->setCardId(id);
                Log.info(QStringLiteral("Card issued successfully : ") + id);
                m_session->setState(Session::WaitCollect);
            })
        .fail(this, [this, passage](const manager::CardIssuer::Result& result) {
            if (!holds(passage, { Session::CardProcess }, QStringLiteral("card issue")))
                return;
            Log.critical(QStringLiteral("ERROR: ") + result.error);
            // The issuer's error text becomes the session's error, and the Error state reports it
            // through enterState.
            m_session->setError(result.error);
            m_session->setState(Session::Error);
        });
}

void IssueEngine::presentCard()
{
    // The issuer's collect timeout comes from the configuration in seconds; when it expires, the
    // fail branch sends the passage to Error.
    const int seconds = m_terminal->config().get(QStringLiteral("terminal/collectTimeoutSec")).toInt();
    Log.info(QStringLiteral("Ejecting card for collection (collectTimeout=%1 sec)").arg(seconds));
    const QString passage = m_session->uuid();
    m_terminal->cardIssuer()
        ->presentCard(seconds)
        .done(this,
            [this, passage](const manager::CardIssuer::Result& result) {
                // A card taken long after its passage ended opens nothing for the truck now in the lane.
                if (!holds(passage, { Session::WaitCollect }, QStringLiteral("card collection")))
                    return;
                Log.info(
                    QStringLiteral("Card collected successfully : ") + uidOf(result.card, QStringLiteral("<null>")));
                // Only a card taken while this passage is still in WaitCollect lets the passage
                // reach Exit.
                m_session->setState(Session::Exit);
            })
        .fail(this, [this, passage](const manager::CardIssuer::Result& result) {
            if (!holds(passage, { Session::WaitCollect }, QStringLiteral("card collection")))
                return;
            Log.critical(QStringLiteral("ERROR: ") + result.error);
            m_session->setError(result.error);
            m_session->setState(Session::Error);
        });
}

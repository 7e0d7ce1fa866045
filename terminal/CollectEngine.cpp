#include "terminal/CollectEngine.h"

#include "backend/ESB.h"
#include "cards/CardIssuer.h"
#include "cards/Dispenser.h"
#include "cards/PRAXv1Card.h"
#include "common/ComponentLog.h"
#include "common/Config.h"
#include "common/Utils.h"
#include "lane/Barrier.h"
#include "lane/CameraManager.h"
#include "lane/Loop.h"
#include "lane/RUDCamera.h"
#include "terminal/Terminal.h"
#include "terminal/Zone.h"

#include <QPointer>
#include <QTimer>

namespace {

const ComponentLog Log(QStringLiteral("[CollectEngine] "));

using Result = manager::CardIssuer::Result;

QString uidOrNull(const Tag::Ptr& tag)
{
    return tag ? tag->uid() : QStringLiteral("<null>");
}

} // namespace

const ComponentLog& CollectEngine::log() const
{
    return Log;
}

// --- Start and stop ------------------------------------------------------------------------------------------------

void CollectEngine::start()
{
    beginStart([this] { onVehiclePresent(); }, [this] { onVehicleLeft(); });
    link(connect(m_terminal->cardIssuer(), &manager::CardIssuer::cardInserted, this, &CollectEngine::onCardInserted));
    link(connect(m_terminal->cardIssuer()->dispenser(), &manager::Dispenser::activeChanged, this,
        &CollectEngine::onDispenserActiveChanged));
    startSession();
}

void CollectEngine::stop()
{
    stopSession();
}

void CollectEngine::simLoopPresent()
{
    onVehiclePresent();
}

void CollectEngine::simLoopFree()
{
    onVehicleLeft();
}

void CollectEngine::simButtonPressed()
{
    // The driver's button has no part in an exit passage.
}

// --- Lane events ---------------------------------------------------------------------------------------------------

void CollectEngine::onVehiclePresent()
{
    Log.info(QStringLiteral("Vehicle present"));
    // A truck that comes while the path is cleared is taken once it is clear.
    if (m_session->state() == Session::Idle && m_clearing) {
        m_truckWaiting = true;
        return;
    }
    if (m_session->state() != Session::Idle) {
        ignore();
        return;
    }
    m_session->setState(Session::DataCollect);
}

void CollectEngine::onVehicleLeft()
{
    Log.info(QStringLiteral("Vehicle left"));
    m_truckWaiting = false;
    const Session::State state = m_session->state();
    const QString passage = m_session->uuid();
    if ((state != Session::DataCollect && state != Session::WaitUser) || m_leaving == passage) {
        ignore();
        return;
    }
    if (!m_session->card()) {
        m_session->setState(Session::Idle);
        return;
    }
    // The truck leaves its card inside: the passage is dropped, and the card goes back before the lane takes the
    // next truck, as it would otherwise stay in the path with nobody to claim it.
    m_leaving = passage;
    handBack().done(this, [this, passage] {
        m_leaving.clear();
        if (holds(passage, { Session::DataCollect, Session::WaitUser }, QStringLiteral("return to Idle")))
            m_session->setState(Session::Idle);
    });
}

void CollectEngine::onCardInserted(Card::Ptr inserted)
{
    Log.info(QStringLiteral("Card inserted"));
    const QSharedPointer<PRAXv1Card> card = inserted.dynamicCast<PRAXv1Card>();
    const Session::State state = m_session->state();
    // From the exit on, the passage has had its card and is ending: any card now belongs to no passage, and must
    // neither end this one in error nor change the card its transaction names.
    const bool ending = state == Session::Exit || state == Session::PostExit || state == Session::Error;
    if (!card) {
        if (ending) {
            refuseCard(QStringLiteral("Invalid card"));
            return;
        }
        fail(QStringLiteral("Invalid card"));
        return;
    }
    // A valid card is taken only where the road waits for one, and only as the passage's first.
    const bool takes = (state == Session::Idle || state == Session::DataCollect || state == Session::WaitUser)
        && !m_session->card() && m_leaving.isEmpty();
    if (!takes) {
        refuseCard(card->uid());
        return;
    }
    m_session->setButtonPressed(true);
    m_session->setCard(card);
    m_session->setCardId(card->uid());
    driverGoes(state);
}

void CollectEngine::onDispenserActiveChanged()
{
    // A dispenser service that restarted has lost the acceptance the lane turned on at Idle and keeps on until it
    // stops: every card would be refused until the truck left. Not while Idle clears the card path, which turned it
    // off on purpose and turns it on again when done.
    if (!m_terminal->cardIssuer()->dispenser()->active() || m_session->state() == Session::Stopped || m_clearing)
        return;
    enableAccept();
}

void CollectEngine::refuseCard(const QString& why)
{
    ignore();
    Log.warning(QStringLiteral("WARN: Card not taken by the passage, handing it back : ") + why);
    handBack();
}

// --- States --------------------------------------------------------------------------------------------------------

void CollectEngine::enterState(Session::State, Session::State curr)
{
    switch (curr) {
    case Session::Stopped:
        disableAccept();
        break;
    case Session::Idle:
        m_leaving.clear();
        m_truckWaiting = false;
        // A card taken since (the session reset when it became Idle) has started the passage already.
        if (!changeIsLatest() || m_session->state() != Session::Idle) {
            enableAccept();
            break;
        }
        if (cardInPath())
            clearCardPath(m_session->uuid());
        else
            idleReady(m_session->uuid());
        break;
    case Session::Error: {
        if (failedPastTheOpening()) {
            // Its card is in the storage box or in the driver's hand: there is nothing to hand back.
            complete(Backend::Transaction::Scan);
            break;
        }
        // Taken now: by the time the card is back the session may hold another passage.
        const Passage failed = passage();
        awaitReport(failed);
        returnCard().done(this, [this, failed] { closeFailed(failed); });
        break;
    }
    default:
        // The rest of the road, which both lanes take alike, with this lane's own steps.
        followRoad(curr,
            { [this] { collectData(); }, [this] { requestPermission(); }, [this] { processCard(); },
                [this] { presentCard(); }, Backend::Transaction::Scan });
    }
}

bool CollectEngine::cardInPath() const
{
    const manager::Dispenser* dispenser = m_terminal->cardIssuer()->dispenser();
    return dispenser->cardInRfid() || dispenser->cardInMouth();
}

void CollectEngine::clearCardPath(const QString& passage)
{
    m_clearing = true;
    // Acceptance goes off first. What the dispenser announced before its answer (a card it drew in for a driver)
    // has reached the issuer when the answer comes, and no other card is drawn in while the path is cleared.
    m_terminal->cardIssuer()
        ->disableAccept()
        .done(this, [this, passage](const Result&) { decideCardPath(passage); })
        .fail(this, [this, passage](const Result&) { decideCardPath(passage); });
}

void CollectEngine::decideCardPath(const QString& passage)
{
    if (!isRunning()) {
        m_clearing = false;
        checkRetired();
        return;
    }
    // A card read since has started a passage with it: it is that passage's.
    if (m_session->uuid() != passage || m_session->state() != Session::Idle) {
        m_clearing = false;
        enableAccept();
        return;
    }
    if (!cardInPath() || m_session->card()) {
        idleReady(passage);
        return;
    }
    // The issuer still works on the card (reading one just drawn in, finishing a step of an earlier passage): it is
    // looked at again once that is done.
    manager::CardIssuer* issuer = m_terminal->cardIssuer();
    if (issuer->isBusy()) {
        QTimer::singleShot(timing().retryMs, this, [this, passage] { decideCardPath(passage); });
        return;
    }
    Log.warning(QStringLiteral("WARN: Card left in the card path. Handing it back"));
    handBack().done(this, [this, passage] {
        if (holds(passage, { Session::Idle }, QStringLiteral("card path clearing"))) {
            idleReady(passage);
            return;
        }
        m_clearing = false;
        checkRetired();
    });
}

bool CollectEngine::cardInFlight() const
{
    return m_clearing || m_handBacks > 0;
}

void CollectEngine::idleReady(const QString& passage)
{
    m_clearing = false;
    const bool truck = m_truckWaiting || m_terminal->loop()->isOccupied();
    m_truckWaiting = false;
    enableAccept();
    if (m_session->uuid() == passage && m_session->state() == Session::Idle && truck)
        m_session->setState(Session::DataCollect);
}

bool CollectEngine::awaits(
    const QString& passage, std::initializer_list<Session::State> states, const QString& step) const
{
    if (!holds(passage, states, step))
        return false;
    if (m_leaving != passage)
        return true;
    Log.warning(QStringLiteral("WARN: Ignoring %1 of a passage whose truck has left").arg(step));
    return false;
}

void CollectEngine::fail(const QString& error)
{
    m_session->setError(error);
    m_session->setState(Session::Error);
}

// --- Card acceptance -----------------------------------------------------------------------------------------------

void CollectEngine::enableAccept()
{
    m_terminal->cardIssuer()
        ->enableAccept()
        .done([](const Result&) { Log.info(QStringLiteral("Enabled card auto-accept")); })
        .fail([](const Result&) { Log.critical(QStringLiteral("Failed to enable card auto-accept")); });
}

void CollectEngine::disableAccept()
{
    m_terminal->cardIssuer()
        ->disableAccept()
        .done([](const Result&) { Log.info(QStringLiteral("Disabled card auto-accept")); })
        .fail([](const Result&) { Log.critical(QStringLiteral("Failed to disable card auto-accept")); });
}

// --- Data collection and permission --------------------------------------------------------------------------------

void CollectEngine::collectData()
{
    const QString passage = m_session->uuid();
    m_terminal->cameras()->cameraProcess(passage).done(this, [this, passage](const Session::Readings& readings) {
        if (!awaits(passage, { Session::DataCollect }, QStringLiteral("camera readings")))
            return;
        m_session->setReadings(readings);
        logCollectedData();
        m_session->setState(m_session->buttonPressed() ? Session::Permission : Session::WaitUser);
    });
}

void CollectEngine::requestPermission()
{
    if (m_zone->isEnabled() && m_zone->isOccupied()) {
        Log.info(QStringLiteral("ERROR: Next zone is occupied"));
        fail(QStringLiteral("Next zone is occupied"));
        return;
    }
    if (m_esb->state() == Backend::ESB::Stopped) {
        Log.warning(QStringLiteral("WARN: ESB is inactive. Skipping ESB permission request."));
        m_session->setState(Session::CardProcess);
        return;
    }
    const QString passage = m_session->uuid();
    sendCollectedData().done(this, [this, passage] {
        if (!awaits(passage, { Session::Permission }, QStringLiteral("permission request")))
            return;
        Log.info(QStringLiteral("Requesting ESB permission for opening barrier"));
        const Backend::ESB::PermissionReq request { m_session->start(), m_session->deviceId(), m_session->cardId() };
        const auto answerText = [](const Backend::ESB::PermissionResp& answer) {
            return QStringLiteral("code=%1 desc=%2 cardReturn=%3")
                .arg(answer.code, answer.descr, answer.cardReturn ? QStringLiteral("yes") : QStringLiteral("no"));
        };
        m_esb->permissionRequest(request)
            .done(this,
                [this, passage, answerText](const Backend::ESB::PermissionResp& answer) {
                    if (!awaits(passage, { Session::Permission }, QStringLiteral("permission answer")))
                        return;
                    Log.info(QStringLiteral("ESB permission granted : ") + answerText(answer));
                    m_session->setCardReturned(answer.cardReturn);
                    m_session->setState(Session::CardProcess);
                })
            .fail(this, [this, passage, answerText](const Backend::ESB::PermissionResp& answer) {
                if (!awaits(passage, { Session::Permission }, QStringLiteral("permission answer")))
                    return;
                Log.info(QStringLiteral("ERROR: ESB Permission rejected : ") + answerText(answer));
                fail(answer.descr);
            });
    });
}

QDeferred<> CollectEngine::sendCollectedData()
{
    QDeferred<> result;
    if (m_esb->state() == Backend::ESB::Stopped) {
        Log.warning(QStringLiteral("WARN: ESB is inactive. Skipping ESB data transmission."));
        result.resolve();
        return result;
    }
    if (m_terminal->cameras()->list().isEmpty()) {
        Log.warning(QStringLiteral("WARN: No cameras configured. Skipping ESB data transmission."));
        result.resolve();
        return result;
    }
    Log.info(QStringLiteral("Seding collected data to ESB"));
    Backend::ESB::TruckAlprBack report;
    const QSharedPointer<RUDReading> plate = m_session->alprReading(QStringLiteral("alpr2"));
    describeVehicle(report, plate.data());
    if (plate) {
        report.backAlprId = cameraId(*plate);
        report.backPlateNumber = plate->plate();
        appendImages(report.backImages, *plate);
    }
    for (const QSharedPointer<RUDReading>& container : m_session->ccrReadings()) {
        if (!container)
            continue;
        report.containerISOCode = container->containerCode();
        if (container->type() == QLatin1String("ccr1"))
            report.sideCcr1 = cameraId(*container);
        else if (container->type() == QLatin1String("ccr2"))
            report.sideCcr2 = cameraId(*container);
        appendImages(report.containerImages, *container);
    }
    // The bus and the log only: the answer settles the result whether or not the engine is still there.
    m_esb->sendAlprBack(report)
        .done([result](const QString& eventId) {
            Log.info(QStringLiteral("Data sent successfully : eventId=") + eventId);
            result.resolve();
        })
        .fail([result](const QString& error) {
            Log.critical(QStringLiteral("ERROR: Data send failed : ") + error);
            result.resolve();
        });
    return result;
}

// --- The card ------------------------------------------------------------------------------------------------------

bool CollectEngine::shouldReturnCard() const
{
    const QString mode = m_terminal->config().get(QStringLiteral("terminal/cardReturnMode")).toString();
    const bool esb = m_session->cardReturned();
    Log.info(QStringLiteral("Checking if card should be returned : conf=%1 esb=%2")
                 .arg(mode, esb ? QStringLiteral("true") : QStringLiteral("false")));
    if (mode == QLatin1String("true"))
        return true;
    if (mode == QLatin1String("false"))
        return false;
    if (!mode.isEmpty() && mode != QLatin1String("auto") && mode != QLatin1String("esb"))
        Log.warning(QStringLiteral("WARN: Invalid configuration cardReturnMode : ") + mode);
    return esb;
}

void CollectEngine::processCard()
{
    const QString passage = m_session->uuid();
    const QSharedPointer<PRAXv1Card> card = m_session->card();
    if (!card) {
        Log.critical(QStringLiteral("ERROR: Invalid card"));
        fail(QStringLiteral("Invalid card"));
        return;
    }
    Log.info(QStringLiteral("Processing card : ") + card->uid());
    const bool returned = shouldReturnCard();
    PRAXv1Card::_Usage usage;
    usage.type = returned ? QStringLiteral("entry") : QStringLiteral("exit");
    usage.deviceId = m_session->deviceId();
    usage.locationId = m_session->locationId();
    usage.timestamp = m_session->start();
    usage.usageCounter = card->usageCounter();
    card->incrUsageCounter(1);
    card->addUsageLog(usage);

    const auto failed = [this, passage](const Result& failure) {
        if (!awaits(passage, { Session::CardProcess }, QStringLiteral("card step")))
            return;
        Log.critical(QStringLiteral("ERROR: ") + failure.error);
        fail(failure.error);
    };
    manager::CardIssuer* issuer = m_terminal->cardIssuer();
    if (returned) {
        Log.info(QStringLiteral("Writing card : ") + card->uid());
        issuer->returnCard(card)
            .done(this,
                [this, passage](const Result& written) {
                    if (!awaits(passage, { Session::CardProcess }, QStringLiteral("card write")))
                        return;
                    Log.info(QStringLiteral("Card written successfully : ") + uidOrNull(written.card));
                    m_session->setState(Session::WaitCollect);
                })
            .fail(this, failed);
        return;
    }
    Log.info(QStringLiteral("Collecting card : ") + card->uid());
    issuer->collectCard()
        .done(this,
            [this, passage](const Result& collected) {
                if (!awaits(passage, { Session::CardProcess }, QStringLiteral("card collection")))
                    return;
                Log.info(QStringLiteral("Card collected successfully : ") + uidOrNull(collected.card));
                m_session->setState(Session::Exit);
            })
        .fail(this, failed);
}

void CollectEngine::presentCard()
{
    const QString passage = m_session->uuid();
    const int seconds = m_terminal->config().get(QStringLiteral("terminal/collectTimeoutSec")).toInt();
    Log.info(QStringLiteral("Ejecting card for collection (collectTimeout=%1 sec)").arg(seconds));
    m_terminal->cardIssuer()
        ->presentCard(seconds)
        .done(this,
            [this, passage](const Result& taken) {
                if (!awaits(passage, { Session::WaitCollect }, QStringLiteral("card presentation")))
                    return;
                Log.info(QStringLiteral("Card collected successfully : ") + uidOrNull(taken.card));
                m_session->setState(Session::Exit);
            })
        .fail(this, [this, passage](const Result& failure) {
            if (!awaits(passage, { Session::WaitCollect }, QStringLiteral("card presentation")))
                return;
            Log.critical(QStringLiteral("ERROR: ") + failure.error);
            fail(failure.error);
        });
}

QDeferred<> CollectEngine::handBack()
{
    QDeferred<> result;
    Log.warning(QStringLiteral("WARN: Returning card"));
    const int seconds = m_terminal->config().get(QStringLiteral("terminal/collectTimeoutSec")).toInt();
    manager::CardIssuer* issuer = m_terminal->cardIssuer();
    const manager::Dispenser* dispenser = issuer->dispenser();
    const QPointer<CollectEngine> self(this);
    ++m_handBacks;
    result.done(this, [this] {
        --m_handBacks;
        checkRetired();
    });
    // A card already in the mouth cannot be ejected: the driver is given the time to take it from there.
    const bool inMouth = dispenser->cardInMouth() && !dispenser->cardInRfid();
    (inMouth ? issuer->waitRemoved(seconds) : issuer->presentCard(seconds))
        .done([result](const Result&) {
            Log.info(QStringLiteral("Card collected by user"));
            result.resolve();
        })
        .fail([self, issuer, result](const Result&) {
            Log.critical(QStringLiteral("ERROR: Card not collected by user."));
            // The issuer draws a card the driver left back in; nobody would claim it there, and it would bar the
            // next card. The engine gone, the lane's next engine finds it at its Idle.
            if (!self || !issuer->dispenser()->cardInRfid()) {
                result.resolve();
                return;
            }
            const auto keep = [issuer, result] {
                Log.warning(
                    QStringLiteral("WARN: Keeping card in storage box : ") + Utils::uidOrNone(issuer->currCard()));
                issuer->collectCard()
                    .done([result](const Result&) {
                        Log.info(QStringLiteral("Card kept in storage box"));
                        result.resolve();
                    })
                    .fail([result](const Result& failure) {
                        Log.critical(QStringLiteral("ERROR: ") + failure.error);
                        result.resolve();
                    });
            };
            // A card the issuer never read (found in the path at start) is named by its UID all the same.
            if (issuer->currCard()) {
                keep();
                return;
            }
            issuer->readCardUid().done([keep](const Result&) { keep(); }).fail([keep](const Result&) { keep(); });
        });
    return result;
}

QDeferred<> CollectEngine::returnCard()
{
    QDeferred<> result;
    // Bound to the engine: an engine dropped meanwhile returns nothing, and its passage is not reported.
    QTimer::singleShot(
        timing().cardReturnMs, this, [this, result] { handBack().done(this, [result] { result.resolve(); }); });
    return result;
}

void CollectEngine::closeFailed(const Passage& failed)
{
    if (m_session->uuid() == failed.uuid) {
        closeSession(false);
    } else {
        Log.warning(QStringLiteral("WARN: Reporting a failed passage after the session moved on : ") + failed.uuid);
    }
    sendTransaction(Backend::Transaction::ErrorReport, failed);
    checkRetired();
}

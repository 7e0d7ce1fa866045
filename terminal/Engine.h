#pragma once

#include "backend/Transaction.h"
#include "lane/RUDReading.h"
#include "terminal/Session.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <initializer_list>

class ComponentLog;
class Terminal;
class Zone;

namespace Backend {
class ESB;
} // namespace Backend

// The base of the two lane engines: the entry lane's IssueEngine and the exit lane's CollectEngine. An engine turns
// the lane's events and the answers of the services it calls into moves of the terminal's session, and does the work
// of each state when the session enters it (through a queued link, so that a state's work starts once the code that
// set it has returned to the event loop). The base holds what both roads share: opening, closing and resetting a
// passage, the delayed return to Idle, the transaction that ends every opened passage, the states both lanes take
// alike (each lane gives its own steps), the loop and the barrier, and the guard every late step goes through. The
// terminal creates the engine of its type without a Qt parent and drops it when the type changes. GUI thread only.
class Engine : public QObject
{
    Q_OBJECT

public:
    // The engine's waits; tests and the benchmark shorten them, the lane uses the defaults.
    struct Timing
    {
        int closedOkMs = 2000; // from a completed passage's close to Idle
        int closedFailedMs = 5000; // from a failed passage's close to Idle
        int retryMs = 1000; // between attempts at preparing a card or opening the barrier
        int cardReturnMs = 1000; // before a card is handed back on an error
    };

    explicit Engine(Terminal* terminal, QObject* parent = nullptr);
    Engine(Terminal* terminal, const Timing& timing, QObject* parent = nullptr);
    ~Engine() override;

    Session* session() const { return m_session; }
    Terminal* terminal() const { return m_terminal; }
    const Timing& timing() const { return m_timing; }
    // The waits from now on. A return to Idle under way is timed anew with the new delay, so that a test can hold a
    // passage's end (a long delay) until the truck has gone, then let it go.
    void setTiming(const Timing& timing);
    // Between start() and stop().
    bool isRunning() const { return m_running; }

    // The terminal lets the engine go: a passage under way is finished on its own road (closed and reported once),
    // and a card the engine is moving comes to rest; then the engine stops and emits retired(). An engine with
    // nothing under way stops and retires at once.
    void retire();
    bool isRetired() const { return m_retired; }

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void simLoopPresent() = 0;
    virtual void simLoopFree() = 0;
    virtual void simButtonPressed() = 0;

    // Prepares the session for the next passage: a fresh uuid, the terminal's identity, nothing of the last truck.
    // The state stays.
    void resetSession();
    // The passage begins now.
    void openSession();
    // The passage ends with ok; the session returns to Idle after the close delay, unless by then it has moved on
    // from this passage's end.
    void closeSession(bool ok);
    // What a passage's transaction names, as the session held it.
    struct Passage
    {
        QString uuid;
        QString deviceId;
        QString cardId;
        QString error;
    };
    Passage passage() const;
    // The transaction of the passage the session holds, handed to the card back office.
    void sendTransaction(Backend::Transaction::Type type);
    // The transaction of a passage taken from the session earlier: a step that ends its passage late reports it
    // as it was, whatever the session holds by then.
    void sendTransaction(Backend::Transaction::Type type, const Passage& passage);

signals:
    void sessionStarted();
    void sessionFinished(bool result);
    // A retiring engine has finished what it had under way; nothing of it acts on the lane any more.
    void retired();

protected:
    // The first half of a subclass's start(): an engine whose session is not Stopped is stopped first, then
    // "Starting engine" is logged. The subclass links its devices (link()) and then calls startSession().
    void beginStart();
    // The same, with the lane devices both roads follow linked: the truck coming onto and leaving the loop to the
    // subclass's handlers, the barrier closing behind the truck (Exit to PostExit) and its failures (watchBarrier()).
    void beginStart(const std::function<void()>& vehiclePresent, const std::function<void()>& vehicleLeft);
    // Links the session's state changes to enterState() (queued) and sets Idle, which starts the first passage.
    void startSession();
    // A subclass's stop(): Stopped, then every link cut. The change to Stopped, and any made before it, still reach
    // enterState(), with isRunning() false.
    void stopSession();
    void link(const QMetaObject::Connection& connection) { m_links.append(connection); }
    // Part of a subclass's start(). A passage waits in Exit for the barrier to close behind its truck, which a
    // barrier gone to Error may never report: the passage then ends in Error with the barrier's reason. An Error the
    // barrier was in already when it was last looked at is no new failure, nor, while the truck waits, the error its
    // controller reported when the passage came to Exit (the barrier still shows the boom, which goes Busy as it
    // moves and back to that Error): the truck waits it out. The opening's retries see to a barrier that gives no
    // status.
    void watchBarrier();
    // Entering Exit: the barrier is told to open for this passage, and told again after the retry time while it
    // refuses, for as long as the passage waits in Exit. A barrier that gives no status is not told at all (what it
    // would make of the command could not be seen): the passage waits for it in the same way. One in any other
    // Error still shows what it does, and is told.
    void openBarrier(const QString& passage);
    // Within enterState(Error): the barrier failed after a poll had shown the boom opening or open for this
    // passage's open command. The truck has its way out and its card is where its road put it (issued and taken, or
    // read and decided), so the passage closes as completed and keeps its own transaction (the next zone holds the
    // truck); the failure is logged and shown as any other. A failure before that (the command taken and never
    // carried out) is a failed passage.
    bool failedPastTheOpening() const;

    // A lane's own steps on the road of a passage, which followRoad() runs as the session enters their states.
    struct Road
    {
        std::function<void()> collectData; // DataCollect, once the passage is opened
        std::function<void()> permission; // Permission
        std::function<void()> cardStep; // CardProcess
        std::function<void()> presentCard; // WaitCollect
        Backend::Transaction::Type completed; // the transaction of a completed passage
    };
    // Within enterState(), the states both lanes take alike between Idle and the end of a passage: DataCollect opens
    // the passage and collects its data, WaitUser waits for the driver, Permission, CardProcess and WaitCollect run
    // the lane's steps, Exit opens the barrier, PostExit completes the passage. Stopped, Idle and Error are the
    // lane's own.
    void followRoad(Session::State curr, const Road& road);
    // Closes the passage as completed and sends its transaction.
    void complete(Backend::Transaction::Type type);
    // The driver asks to go (the button at the entry, a valid card at the exit) with the session in that state: a
    // passage begins from Idle, and one that waits for the driver goes on to Permission; elsewhere nothing changes.
    void driverGoes(Session::State state);
    // The block that says what a passage's data collection gathered: its card and its readings.
    void logCollectedData() const;
    // The passage, and what its plate reading (when there is one) says of the vehicle, into either lane's report to
    // the service bus; the plate itself, its camera and its images go under each report's own names.
    template<class Report> void describeVehicle(Report& report, const RUDReading* plate) const;
    // A reading's plate image and then its full image, each as the bus takes it (the bytes as text up to the first
    // NUL), when not empty.
    static void appendImages(QStringList& images, const RUDReading& reading);
    // The bus's id of the camera that took the reading; empty when the cameras were rebuilt since.
    static QString cameraId(const RUDReading& reading);

    // The state's work, after the base has logged the change in the subclass's lines. A change made before the
    // engine was stopped (or stopped and started again) comes here only when it ends something: Stopped, PostExit or
    // Error, which still close and report their passage; changeOfThisRun() then says false.
    virtual void enterState(Session::State prev, Session::State curr) = 0;
    // The subclass's log lines ("[IssueEngine] ...").
    virtual const ComponentLog& log() const = 0;

    // A lane event that does not apply in the session's state: logged, and nothing changes.
    void ignore() const;

    // Whether a step of the passage with this uuid, awaiting one of these states, may still act: the engine runs
    // and the session holds that passage in such a state. Otherwise it logs one warning naming the step and the
    // session's state, and the step must change nothing. An empty list accepts any state of the passage.
    bool holds(const QString& passage, std::initializer_list<Session::State> awaiting, const QString& step) const;
    // Within enterState(): the change was made while the engine ran, in its current run.
    bool changeOfThisRun() const { return m_changeOfThisRun; }
    // Within enterState(): no other change of the session has come since this one, so the state entered is still
    // the session's. Idle's work runs only for the Idle it was posted for: a card or a button that came in between
    // has started the passage already.
    bool changeIsLatest() const { return m_handling == m_changes; }

    // A card the engine moves outside a passage (handing one back, preparing one): a retiring engine waits for it.
    virtual bool cardInFlight() const { return false; }
    // Something the engine waited for has ended: a retiring engine goes once nothing is left.
    void checkRetired();
    // A failed passage whose report waits for its card: reported all the same when the engine goes before.
    void awaitReport(const Passage& passage);

    Terminal* m_terminal;
    Session* m_session;
    Backend::ESB* m_esb;
    Zone* m_zone;

private:
    void onStateChanged(quint64 run, quint64 change, Session::State prev, Session::State curr);
    void cutLinks();
    void onBarrierClosed();
    void failAtBarrier();
    // Takes the barrier's state as the one to compare the next with.
    void noteBarrier();
    void retryOpen(const QString& passage);
    void returnToIdle();

    Timing m_timing;
    // The return to Idle of the passage closed last, and the state it ended in.
    QTimer m_closeTimer;
    QString m_closedPassage;
    Session::State m_closedState = Session::Stopped;
    bool m_closedOk = false;
    bool m_running = false;
    quint64 m_run = 0; // counts start()s
    bool m_changeOfThisRun = false;
    quint64 m_changes = 0; // counts the session's changes while the engine runs
    quint64 m_handling = 0; // the change enterState() handles
    bool m_retiring = false;
    bool m_retired = false;
    // The passage opened and not yet reported.
    QString m_opened;
    // The passage whose open command the barrier took, the one whose opening a poll then showed, and the one that
    // failed at the barrier after that.
    QString m_openTaken;
    QString m_openSeen;
    QString m_failedPastTheOpening;
    // The barrier as last looked at: whether it was in Error, and its reason.
    bool m_barrierInError = false;
    QString m_barrierReason;
    // The controller's error when the passage waiting in Exit came there; empty for none.
    QString m_errorAtExit;
    QList<Passage> m_awaitingReport;
    QList<QMetaObject::Connection> m_links;
    QMetaObject::Connection m_stateLink;
};

template<class Report> void Engine::describeVehicle(Report& report, const RUDReading* plate) const
{
    report.timestamp = m_session->start();
    report.cardReaderId = m_session->deviceId();
    report.cardId = m_session->cardId();
    if (!plate)
        return;
    report.vehicleType = plate->vehicleClass();
    report.vehicleColour = plate->vehicleColor();
    report.vehicleBrand = plate->vehicleMake();
    report.confidence = int(plate->confidence()); // the fraction dropped
    report.countryCode = plate->countryCode();
}

#pragma once

#include "common/QDeferred.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QModbusDevice>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QVector>

#include <functional>
#include <memory>

class Config;
template<class... T> class QDeferredWait;
class QModbusReply;
class QModbusTcpClient;

namespace manager {

// The lane's boom barrier, driven through its controller as a Modbus TCP server at "barrier/url". It keeps the
// connection (retried every 5 s while the controller cannot be reached), polls the status word and the two loop
// words once a second, and turns them into a state with a reason, the open flag, the priority flag and the loops;
// it writes the open and close commands. The boom closes by itself after a passage, which barrierClosed reports.
// The terminal owns it with the configuration store, which outlives it; readiness wants it active and not in
// priority, and the engines open it and wait for barrierClosed. GUI thread only.
class Barrier : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString stateString READ stateString NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY isOpenChanged)
    Q_PROPERTY(bool loopA READ loopA NOTIFY loopAChanged)
    Q_PROPERTY(bool loopB READ loopB NOTIFY loopBChanged)
    Q_PROPERTY(QDateTime lastChange READ lastChange NOTIFY isOpenChanged)

public:
    enum State : int {
        Init = 0,
        Busy = 1,
        Ready = 2,
        Error = 3,
    };
    Q_ENUM(State)

    // The controller's holding registers: the command, then the polled block (status word high and low, two
    // registers not used, loop A, loop B).
    static constexpr int CommandRegister = 0;
    static constexpr int FirstStatusRegister = 1;
    static constexpr int StatusRegisterCount = 6;
    static constexpr quint16 OpenCommand = 1;
    static constexpr quint16 CloseCommand = 2;
    static constexpr quint16 OpenCommandAlt = 4; // open(true)

    static constexpr int DefaultPort = 502;
    static constexpr int PollIntervalMs = 1000;
    static constexpr int ReconnectIntervalMs = 5000;
    // An open command that no poll shows the boom answering within this time sets Error.
    static constexpr int OpenConfirmTimeoutMs = 10000;
    // Reads failing in a row, with the link up, after which the barrier no longer claims to know its state.
    static constexpr int FailedReadsForNoStatus = 3;
    // Added to the client's own time for a request (its time-out times its tries): past both, the request is given
    // up and the link made again, since the client may wait for ever on an answer that came in part.
    static constexpr int RequestDeadlineMarginMs = 1000;

    explicit Barrier(Config& config, QObject* parent = nullptr);
    ~Barrier() override;

    QString manufacturer() const { return QStringLiteral("Magnetic"); }
    QString model() const { return QStringLiteral("MGC(MicroDrive)"); }
    State state() const { return m_state; }
    // The state's key: "Ready".
    QString stateString() const;
    QString reason() const { return m_reason; }
    bool isOpen() const { return m_isOpen; }
    bool isPriority() const { return m_isPriority; }
    bool loopA() const { return m_loopA; }
    bool loopB() const { return m_loopB; }
    QDateTime lastChange() const { return m_lastChange; }
    // Busy or Ready.
    bool active() const { return m_state == Busy || m_state == Ready; }
    // The link to the controller is up.
    bool isConnected() const;
    // The controller's answers come in and can be read: the link is up, the controller has answered on it, and its
    // answers are not failing in a row (Error "No status"). A barrier in any other Error still shows what it does.
    bool givesStatus() const;
    // In an Error that the controller's words report (an error bit of the status word, a loop's fault), its status
    // still coming in; not one of the barrier's own (the link, unreadable answers, an open command not carried out).
    bool inControllerError() const;

    // "Init", "Busy", "Ready", "Error"; "Unknown" for any other value.
    static QString stateName(int state);

    // Writes the open command (1, or 4 for true); resolves once the controller took it, with isOpen already set.
    QDeferred<> open(bool b = false);
    // Writes the close command (2); the open flag is left to the poll.
    QDeferred<> close();

    // Test seams; the defaults are the lane's.
    void setPollInterval(int ms);
    void setReconnectInterval(int ms);
    void setOpenConfirmTimeout(int ms);
    // Starts a poll now unless one is under way or the link is down; true when it started one.
    bool pollNow();
    bool isPolling() const { return m_polling; }
    // Polls answered (or failed) on the links so far.
    quint64 pollsDone() const { return m_polls; }
    // How long a request may take at most before the link is made again: from "barrier/timeout" and
    // "barrier/retries".
    int requestDeadline() const;
    // The connection parameters of the client; empty and -1 while there is none.
    QString host() const;
    int port() const;
    bool reconnectScheduled() const { return m_reconnectTimer.isActive(); }
    // An open command waits for a poll to show the boom moving up.
    bool awaitingConfirmation() const { return m_confirmTimer.isActive() || m_confirmJudgedBy != 0; }
    // A poll sent now and answered with these registers, from the status register on (fewer than the status block
    // stand for a failed read): what the barrier makes of an answer, without a controller.
    void answerPoll(const QVector<quint16>& registers);

    // What the answers seen on the link hold that the Modbus client does not look at, by function code.
    struct FrameCounts
    {
        QHash<quint8, quint64> foreign; // answers for another unit
        QHash<quint8, quint64> broken; // frames whose length field and contents disagree
        int lastForeignUnit = -1; // the unit that gave the last answer for another
    };
    // Counts the whole frames at the head of inbound (answers for the unit given) and takes them out; what is left is
    // the start of a frame still to come. A length field no frame can have empties inbound: no frame can be found
    // after it.
    static void scanFrames(QByteArray& inbound, int unit, FrameCounts& counts);

public slots:
    void onConfigChanged(const QVariantMap& changes);

signals:
    void manufacturerChanged();
    void modelChanged();
    void stateChanged();
    void isOpenChanged();
    void isPriorityChanged();
    void loopAChanged();
    void loopBChanged();
    void barrierOpened();
    void barrierClosed();
    // A poll showed the boom opening or open in answer to the open command taken last.
    void openConfirmed();

private:
    struct Words
    {
        quint32 status = 0;
        quint16 loopA = 0;
        quint16 loopB = 0;
    };

    void initClient();
    // What a link is made with, as the link reads it: the controller's host and port (empty when the address is
    // none), the request's time limit and its retries.
    QVariantList linkSettings() const;
    // Lets go of the client; its last state changes are logged but schedule nothing.
    void dropClient();
    void onClientState(QModbusTcpClient* client, QModbusDevice::State state);
    void onClientError(QModbusTcpClient* client);
    void reconnect();
    static QString clientUrl(const QModbusTcpClient* client);
    int unitId() const;

    QDeferred<QVector<quint16>> readRegisters(int start, int count);
    QDeferred<> writeRegister(int address, quint16 value);
    void sendRead(const QDeferredWait<QVector<quint16>>& wait, int start, int count);
    void sendWrite(const QDeferredWait<>& wait, int address, quint16 value);
    // One request at a time on the link: each waits until the one before it has its answer or has been given up,
    // so that an answer that came in part is never completed by the bytes of another.
    template<class... T> void inTurn(QDeferred<T...> result, std::function<void()> send);
    void sendNext();
    void requestEnded(quint64 request);
    // Requests still waiting for their turn go now, and find the link down.
    void flushRequests();

    // Watches the answers as they arrive on the link, for what the client does not look at: the unit id, and whether
    // the length field agrees with what the frame holds.
    void watchFrames();
    void inspectFrames();
    // Whether an answer the client took cannot be used all the same, from the frames that came since the counts
    // were taken: logged as the request ("Read", "Write") failed. A broken frame also has the link made again.
    bool refused(const QModbusReply& reply, const FrameCounts& counts, const QPointer<QModbusTcpClient>& client,
        const QString& request);
    // Gives up a request past its deadline: the link is made again, as after a time-out.
    void dropLinkOf(const QPointer<QModbusTcpClient>& client);

    void poll();
    // A poll's answer: the registers read, none for a failed read.
    void pollAnswered(quint64 link, quint64 sent, const QVector<quint16>& registers);
    void afterPoll(quint64 link, bool answered, quint64 sent);
    void onAnswer(const Words& words, quint64 sent);
    void processStatus(quint32 word);
    void processLoop(QChar letter, quint16 word, bool changed);
    // Whether the state is an Error that this loop's word set, and the word now sets none.
    bool loopErrorGone(QChar letter, quint16 word) const;
    void onConfirmTimeUp();
    void stopConfirmation();
    void onOpenNotConfirmed();

    void setState(State state, const QString& reason);
    void setOpen(bool open);
    void setPriority(bool priority);
    void setLoop(QChar letter, bool vehicle);

    Config& m_config;
    State m_state = Init;
    QString m_reason;
    bool m_isOpen = false;
    bool m_isPriority = false;
    bool m_loopA = false;
    bool m_loopB = false;
    // The words last processed.
    Words m_words;
    // The next good answer (to a poll numbered m_fullFrom or later) is taken in full, changed or not: on a new link,
    // after a failed read and after an open command, when the boom may have moved unseen.
    bool m_fullPending = true;
    quint64 m_fullFrom = 0;
    // A good answer came on this link: only then is the barrier Ready.
    bool m_answered = false;
    int m_failedReads = 0;
    // A read failed since the open command that awaits its confirmation: a closed boom may have been up meanwhile.
    bool m_failedSinceOpen = false;
    // The answers seen on the link.
    QByteArray m_inbound;
    FrameCounts m_frames;
    // Requests in their turn: numbered, the one on the link now (0: none) and those waiting.
    struct Waiting
    {
        quint64 request;
        std::function<void()> send;
    };
    quint64 m_requests = 0;
    quint64 m_requestUnderWay = 0;
    QList<Waiting> m_waiting;
    QDateTime m_lastChange;
    std::unique_ptr<QModbusTcpClient> m_client;
    QTimer m_statusTimer;
    QTimer m_reconnectTimer;
    QTimer m_confirmTimer;
    // Counts links (a client connected until it drops or is replaced): an answer of an earlier one is dropped.
    quint64 m_link = 0;
    // The settings of the link made last.
    QVariantList m_linkSettings;
    bool m_polling = false;
    quint64 m_polls = 0;
    // Polls sent so far; once the open confirmation's time is up, the first poll sent after it judges the command.
    quint64 m_pollsSent = 0;
    quint64 m_confirmJudgedBy = 0;
};

} // namespace manager

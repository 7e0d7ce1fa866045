#include "lane/Barrier.h"

#include "common/ComponentLog.h"
#include "common/Config.h"
#include "common/QDeferredWait.h"
#include "common/Utils.h"

#include <QDataStream>
#include <QModbusDataUnit>
#include <QModbusPdu>
#include <QModbusReply>
#include <QModbusTcpClient>
#include <QPointer>
#include <QTcpSocket>
#include <QUrl>

namespace manager {

namespace {

    const ComponentLog Log(QStringLiteral("[Barrier] "));

    constexpr quint32 bit(int n)
    {
        return quint32(1) << n;
    }

    // Status word.
    constexpr quint32 ReadyBit = bit(0);
    constexpr quint32 ErrorPresentBit = bit(1);
    constexpr quint32 HomingBit = bit(2);
    constexpr quint32 TemperatureBit = bit(4);
    constexpr quint32 PriorityBit = bit(13);
    constexpr quint32 ClosedBit = bit(20);
    constexpr quint32 ClosingBit = bit(21);
    constexpr quint32 OpeningBit = bit(22);
    constexpr quint32 OpenBit = bit(23);
    constexpr int AngleShift = 24;

    // Loop words.
    constexpr quint16 VehicleBit = quint16(bit(0));
    constexpr quint16 ShortCircuitBit = quint16(bit(12));
    constexpr quint16 InactiveBit = quint16(bit(13));
    constexpr quint16 LoopErrorBit = quint16(bit(15));

    const QString Disconnected = QStringLiteral("Disconnected");
    const QString NoStatus = QStringLiteral("No status");
    const QString OpenNotConfirmed = QStringLiteral("Open not confirmed");

    // Modbus TCP framing: the header (transaction, protocol, length, unit) before the function code.
    constexpr int MbapHeaderSize = 7;
    constexpr int MaxFrameLength = 254; // the length field: the unit and at most 253 bytes of PDU
    constexpr quint8 ExceptionFlag = 0x80;

    // The length of an answer's PDU as its function code, and a read's byte count, make it; -1 for a function the
    // barrier never asks for.
    int answerLength(const QByteArray& pdu)
    {
        const quint8 code = quint8(pdu.at(0));
        if (code & ExceptionFlag)
            return 2; // the code and the exception
        switch (code) {
        case QModbusPdu::ReadHoldingRegisters:
            return pdu.size() < 2 ? -1 : 2 + quint8(pdu.at(1));
        case QModbusPdu::WriteSingleRegister:
        case QModbusPdu::WriteMultipleRegisters:
            return 5; // the code, the address and the value or count
        default:
            return -1;
        }
    }

    QString shortCircuit(QChar letter)
    {
        return QStringLiteral("Loop %1 short-circuit").arg(letter);
    }

    QString loopError(QChar letter)
    {
        return QStringLiteral("Loop %1 error").arg(letter);
    }

    // The Error reason a loop word sets; empty when it sets none.
    QString loopErrorOf(QChar letter, quint16 word)
    {
        if (word & InactiveBit)
            return {};
        if (word & LoopErrorBit)
            return loopError(letter);
        if (word & ShortCircuitBit)
            return shortCircuit(letter);
        return {};
    }

} // namespace

Barrier::Barrier(Config& config, QObject* parent)
    : QObject(parent)
    , m_config(config)
{
    m_statusTimer.setInterval(PollIntervalMs);
    m_statusTimer.setSingleShot(true);
    connect(&m_statusTimer, &QTimer::timeout, this, &Barrier::poll);
    m_reconnectTimer.setInterval(ReconnectIntervalMs);
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &Barrier::reconnect);
    m_confirmTimer.setInterval(OpenConfirmTimeoutMs);
    m_confirmTimer.setSingleShot(true);
    connect(&m_confirmTimer, &QTimer::timeout, this, &Barrier::onConfirmTimeUp);

    initClient();
    connect(&m_config, &Config::configChanged, this, &Barrier::onConfigChanged);
}

Barrier::~Barrier()
{
    // Quietly: the client's last state changes must not reach a barrier being destroyed.
    if (m_client)
        disconnect(m_client.get(), nullptr, this, nullptr);
    m_client.reset();
    // Requests still waiting for their turn settle too.
    flushRequests();
}

QString Barrier::stateString() const
{
    return Utils::enumKey(m_state);
}

QString Barrier::stateName(int state)
{
    return Utils::enumKey(State(state), QStringLiteral("Unknown"));
}

void Barrier::setPollInterval(int ms)
{
    m_statusTimer.setInterval(ms);
}

void Barrier::setReconnectInterval(int ms)
{
    m_reconnectTimer.setInterval(ms);
}

void Barrier::setOpenConfirmTimeout(int ms)
{
    m_confirmTimer.setInterval(ms);
}

QString Barrier::host() const
{
    return m_client ? m_client->connectionParameter(QModbusDevice::NetworkAddressParameter).toString() : QString();
}

int Barrier::requestDeadline() const
{
    const int timeout = qMax(0, m_config.get(QStringLiteral("barrier/timeout")).toInt());
    const int tries = 1 + qMax(0, m_config.get(QStringLiteral("barrier/retries")).toInt());
    return timeout * tries + RequestDeadlineMarginMs;
}

int Barrier::port() const
{
    return m_client ? m_client->connectionParameter(QModbusDevice::NetworkPortParameter).toInt() : -1;
}

void Barrier::onConfigChanged(const QVariantMap& changes)
{
    if (!Config::contains(changes, QStringLiteral("barrier\\/.+")))
        return;
    Log.warning(QStringLiteral("WARN: Configuration changed. Applying."));
    // A new link puts the lane out of order for a moment and may cut a passage: an edit that leaves what the link
    // uses as it was (a value written another way, the unit id, which every request reads) keeps it.
    if (linkSettings() == m_linkSettings)
        return;
    initClient();
}

// --- Connection ------------------------------------------------------------------------------------------------

namespace {

    // The controller's address as the configuration gives it; invalid when it gives none.
    QUrl controllerUrl(const QString& value)
    {
        // An address with a port but no scheme would read the host as a scheme.
        const QUrl url(value.contains(QStringLiteral("//")) ? value : QStringLiteral("tcp://") + value);
        if (value.isEmpty() || !url.isValid() || url.host().isEmpty())
            return {};
        return url;
    }

} // namespace

QVariantList Barrier::linkSettings() const
{
    const QUrl url = controllerUrl(m_config.get(QStringLiteral("barrier/url")).toString());
    return { url.host(), url.port(DefaultPort), m_config.get(QStringLiteral("barrier/timeout")).toInt(),
        m_config.get(QStringLiteral("barrier/retries")).toInt() };
}

void Barrier::initClient()
{
    m_statusTimer.stop();
    m_reconnectTimer.stop();
    dropClient();

    m_linkSettings = linkSettings();
    const QString value = m_config.get(QStringLiteral("barrier/url")).toString();
    const QUrl url = controllerUrl(value);
    if (!url.isValid()) {
        Log.critical(QStringLiteral("ERROR: Cannot init : url is invalid"));
        setState(Error, Disconnected);
        return;
    }

    const int timeout = m_config.get(QStringLiteral("barrier/timeout")).toInt();
    const int retries = m_config.get(QStringLiteral("barrier/retries")).toInt();
    Log.info(QStringLiteral("Initializing client : address=%1, timeout=%2 msec, retries=%3")
                 .arg(Utils::printable(url.toDisplayString()))
                 .arg(timeout)
                 .arg(retries));

    m_client = std::make_unique<QModbusTcpClient>();
    QModbusTcpClient* client = m_client.get();
    connect(client, &QModbusDevice::stateChanged, this,
        [this, client](QModbusDevice::State state) { onClientState(client, state); });
    connect(client, &QModbusDevice::errorOccurred, this, [this, client] { onClientError(client); });
    client->setConnectionParameter(QModbusDevice::NetworkAddressParameter, url.host());
    client->setConnectionParameter(QModbusDevice::NetworkPortParameter, url.port(DefaultPort));
    client->setTimeout(timeout);
    client->setNumberOfRetries(retries);
    watchFrames();
    client->connectDevice();
}

void Barrier::dropClient()
{
    if (!m_client)
        return;
    const std::unique_ptr<QModbusTcpClient> old = std::move(m_client);
    ++m_link;
    m_polling = false;
    stopConfirmation();
    if (old->state() != QModbusDevice::UnconnectedState)
        old->disconnectDevice();
    disconnect(old.get(), nullptr, this, nullptr);
    // Its pending replies go with it; their waits end from the event loop and belong to an earlier link.
    flushRequests();
}

void Barrier::reconnect()
{
    if (m_client && m_client->state() == QModbusDevice::UnconnectedState)
        m_client->connectDevice();
}

QString Barrier::clientUrl(const QModbusTcpClient* client)
{
    return QStringLiteral("tcp://") + client->connectionParameter(QModbusDevice::NetworkAddressParameter).toString()
        + QLatin1Char(':') + QString::number(client->connectionParameter(QModbusDevice::NetworkPortParameter).toInt());
}

bool Barrier::isConnected() const
{
    return m_client && m_client->state() == QModbusDevice::ConnectedState;
}

bool Barrier::givesStatus() const
{
    return isConnected() && m_answered && !(m_state == Error && m_reason == NoStatus);
}

bool Barrier::inControllerError() const
{
    return m_state == Error && givesStatus() && m_reason != Disconnected && m_reason != OpenNotConfirmed;
}

int Barrier::unitId() const
{
    return m_config.get(QStringLiteral("barrier/unitId")).toInt();
}

void Barrier::onClientState(QModbusTcpClient* client, QModbusDevice::State state)
{
    const QString url = clientUrl(client);
    // A client let go of only says how it ends; the timers are the current one's.
    const bool current = client == m_client.get();
    switch (state) {
    case QModbusDevice::UnconnectedState:
        Log.info(QStringLiteral("Disconnected from : ") + url);
        if (current) {
            ++m_link;
            m_polling = false;
            // Judged on this link or not at all: a passage waiting on it has seen the link go.
            stopConfirmation();
        }
        setState(Error, Disconnected);
        if (current) {
            m_statusTimer.stop();
            m_reconnectTimer.start();
            flushRequests();
        }
        break;
    case QModbusDevice::ConnectingState:
        Log.info(QStringLiteral("Connecting to : ") + url);
        if (current) {
            m_statusTimer.stop();
            m_reconnectTimer.stop();
        }
        break;
    case QModbusDevice::ConnectedState:
        Log.info(QStringLiteral("Connected to : ") + url);
        if (!current)
            break;
        // What the controller said before the link dropped may have changed meanwhile: the first answer is taken in
        // full, and until it comes the barrier does not know that the controller answers at all.
        m_fullPending = true;
        m_fullFrom = 0;
        m_answered = false;
        m_failedReads = 0;
        m_inbound.clear();
        if (QIODevice* socket = client->device()) {
            // Nothing is asked yet: whatever an earlier link left is gone with it.
            if (socket->isTransactionStarted()) {
                socket->rollbackTransaction();
                socket->readAll();
            }
            socket->startTransaction();
        }
        m_statusTimer.start();
        m_reconnectTimer.stop();
        break;
    case QModbusDevice::ClosingState:
        Log.info(QStringLiteral("Disconnecting from : ") + url);
        if (current) {
            m_statusTimer.stop();
            m_reconnectTimer.stop();
        }
        break;
    }
}

void Barrier::onClientError(QModbusTcpClient* client)
{
    if (client->error() == QModbusDevice::NoError)
        return;
    Log.critical(QStringLiteral("ERROR: ") + client->errorString());
}

// --- Requests --------------------------------------------------------------------------------------------------

void Barrier::watchFrames()
{
    // The client reads the socket before anybody else and keeps no unit id of an answer. Inside a read transaction
    // its reads leave the bytes in the socket's buffer, where the barrier reads them again after it.
    auto* socket = qobject_cast<QTcpSocket*>(m_client->device());
    if (!socket)
        return;
    connect(socket, &QIODevice::readyRead, this, &Barrier::inspectFrames);
}

void Barrier::inspectFrames()
{
    QIODevice* socket = m_client ? m_client->device() : nullptr;
    if (!socket || !socket->isTransactionStarted())
        return;
    socket->rollbackTransaction();
    m_inbound += socket->readAll();
    socket->startTransaction();
    scanFrames(m_inbound, unitId(), m_frames);
}

void Barrier::scanFrames(QByteArray& inbound, int unit, FrameCounts& counts)
{
    while (inbound.size() >= MbapHeaderSize) {
        QDataStream header(inbound);
        quint16 transaction = 0;
        quint16 protocol = 0;
        quint16 length = 0;
        quint8 answeredBy = 0;
        header >> transaction >> protocol >> length >> answeredBy;
        if (length < 2 || length > MaxFrameLength) {
            // No frame can be found after this one: the request's deadline ends the link.
            inbound.clear();
            return;
        }
        if (inbound.size() < 6 + length)
            return;
        const QByteArray pdu = inbound.mid(MbapHeaderSize, length - 1);
        const quint8 function = quint8(pdu.at(0)) & ~ExceptionFlag;
        if (answeredBy != unit) {
            ++counts.foreign[function];
            counts.lastForeignUnit = answeredBy;
        }
        // The client reads an answer by its function code and byte count, past the end of its frame if need be:
        // what it would take from there is not this answer's.
        if (protocol != 0 || answerLength(pdu) != pdu.size())
            ++counts.broken[function];
        inbound.remove(0, 6 + length);
    }
}

bool Barrier::refused(const QModbusReply& reply, const FrameCounts& counts, const QPointer<QModbusTcpClient>& client,
    const QString& request)
{
    inspectFrames();
    const quint8 functionCode = quint8(reply.rawResult().functionCode());
    QString why;
    if (m_frames.broken.value(functionCode) > counts.broken.value(functionCode)) {
        why = QStringLiteral("malformed answer, its frame cut or overlong");
        // What the client took from past the frame is the next one's: the link is in doubt.
        dropLinkOf(client);
    } else if (m_frames.foreign.value(functionCode) > counts.foreign.value(functionCode)) {
        why = QStringLiteral("malformed answer, from unit %1").arg(m_frames.lastForeignUnit);
    } else {
        return false;
    }
    Log.critical(QStringLiteral("ERROR: %1 failed : %2").arg(request, why));
    return true;
}

void Barrier::dropLinkOf(const QPointer<QModbusTcpClient>& client)
{
    // From the event loop: the client may be inside its own handling of the reply.
    QMetaObject::invokeMethod(
        this,
        [this, client] {
            if (client && client == m_client.get() && client->state() != QModbusDevice::UnconnectedState)
                m_client->disconnectDevice();
        },
        Qt::QueuedConnection);
}

template<class... T> void Barrier::inTurn(QDeferred<T...> result, std::function<void()> send)
{
    const quint64 request = ++m_requests;
    const QPointer<Barrier> self(this);
    const auto ended = [self, request] {
        if (self)
            self->requestEnded(request);
    };
    result.doneZero(ended).failZero(ended);
    m_waiting.append({ request, std::move(send) });
    sendNext();
}

void Barrier::sendNext()
{
    // A request that ends at once (the link is down) lets the next one go in the same pass.
    while (m_requestUnderWay == 0 && !m_waiting.isEmpty()) {
        const Waiting next = m_waiting.takeFirst();
        m_requestUnderWay = next.request;
        next.send();
    }
}

void Barrier::requestEnded(quint64 request)
{
    if (request != m_requestUnderWay)
        return;
    m_requestUnderWay = 0;
    // From the event loop: the answer's own handlers run first, and the client may be inside its handling of it.
    QMetaObject::invokeMethod(
        this, [this] { sendNext(); }, Qt::QueuedConnection);
}

void Barrier::flushRequests()
{
    // A request of the link gone settles with it and no longer holds the turn.
    m_requestUnderWay = 0;
    sendNext();
}

QDeferred<QVector<quint16>> Barrier::readRegisters(int start, int count)
{
    const QDeferredWait<QVector<quint16>> wait;
    inTurn(wait.result(), [this, wait, start, count] { sendRead(wait, start, count); });
    return wait.result();
}

void Barrier::sendRead(const QDeferredWait<QVector<quint16>>& wait, int start, int count)
{
    using Wait = QDeferredWait<QVector<quint16>>;
    if (!isConnected()) {
        Log.critical(QStringLiteral("ERROR: Not connected"));
        wait.reject({});
        return;
    }
    QModbusReply* reply = m_client->sendReadRequest(
        QModbusDataUnit(QModbusDataUnit::HoldingRegisters, start, quint16(count)), unitId());
    if (!reply) {
        Log.critical(QStringLiteral("ERROR: Read failed : unable to send"));
        wait.reject({});
        return;
    }
    const QPointer<QModbusTcpClient> client = m_client.get();
    const FrameCounts frames = m_frames;
    const auto onFinished = [this, reply, client, count, frames](const Wait& finished) {
        reply->deleteLater();
        const QModbusDevice::Error error = reply->error();
        if (error != QModbusDevice::NoError) {
            Log.critical(QStringLiteral("ERROR: Read failed : ") + reply->errorString());
            if (error == QModbusDevice::TimeoutError || error == QModbusDevice::ConnectionError)
                dropLinkOf(client);
            finished.reject({});
            return;
        }
        if (refused(*reply, frames, client, QStringLiteral("Read"))) {
            finished.reject({});
            return;
        }
        const QModbusDataUnit unit = reply->result();
        if (int(unit.valueCount()) < count) {
            Log.critical(QStringLiteral("ERROR: Read failed : %1 registers expected, %2 received")
                             .arg(count)
                             .arg(unit.valueCount()));
            finished.reject({});
            return;
        }
        finished.resolve(unit.values());
    };
    if (reply->isFinished()) {
        onFinished(wait);
        return;
    }
    wait.listen(reply, &QModbusReply::finished, this, onFinished, [](const Wait& gone) { gone.reject({}); });
    const QPointer<QModbusReply> pending = reply;
    const int deadline = requestDeadline();
    wait.expireAfter(deadline, [this, client, pending, deadline](const Wait& expired) {
        Log.critical(QStringLiteral("ERROR: Read failed : no answer within %1 msec").arg(deadline));
        if (pending)
            pending->deleteLater();
        dropLinkOf(client);
        expired.reject({});
    });
}

QDeferred<> Barrier::writeRegister(int address, quint16 value)
{
    const QDeferredWait<> wait;
    inTurn(wait.result(), [this, wait, address, value] { sendWrite(wait, address, value); });
    return wait.result();
}

void Barrier::sendWrite(const QDeferredWait<>& wait, int address, quint16 value)
{
    using Wait = QDeferredWait<>;
    if (!isConnected()) {
        Log.critical(QStringLiteral("ERROR: Not connected"));
        wait.reject();
        return;
    }
    QModbusReply* reply = m_client->sendWriteRequest(
        QModbusDataUnit(QModbusDataUnit::HoldingRegisters, address, QVector<quint16> { value }), unitId());
    if (!reply) {
        Log.critical(QStringLiteral("ERROR: Write failed : unable to send"));
        wait.reject();
        return;
    }
    const QPointer<QModbusTcpClient> client = m_client.get();
    const FrameCounts frames = m_frames;
    const auto onFinished = [this, reply, client, frames](const Wait& finished) {
        reply->deleteLater();
        if (reply->error() != QModbusDevice::NoError) {
            Log.critical(QStringLiteral("ERROR: Write failed : ") + reply->errorString());
            finished.reject();
            return;
        }
        if (refused(*reply, frames, client, QStringLiteral("Write"))) {
            finished.reject();
            return;
        }
        finished.resolve();
    };
    if (reply->isFinished()) {
        onFinished(wait);
        return;
    }
    wait.listen(reply, &QModbusReply::finished, this, onFinished, [](const Wait& gone) { gone.reject(); });
    const QPointer<QModbusReply> pending = reply;
    const int deadline = requestDeadline();
    wait.expireAfter(deadline, [this, client, pending, deadline](const Wait& expired) {
        Log.critical(QStringLiteral("ERROR: Write failed : no answer within %1 msec").arg(deadline));
        if (pending)
            pending->deleteLater();
        dropLinkOf(client);
        expired.reject();
    });
}

QDeferred<> Barrier::open(bool b)
{
    return writeRegister(CommandRegister, b ? OpenCommandAlt : OpenCommand).then(this, [this] {
        setOpen(true);
        // Taken is not done: a controller may take the command and leave the boom down. The window counts from
        // here, whatever the polls return meanwhile.
        m_confirmJudgedBy = 0;
        m_failedSinceOpen = false;
        m_confirmTimer.start();
        // A boom quick enough to go up and down between two polls leaves the same words behind.
        m_fullPending = true;
        m_fullFrom = m_pollsSent + 1;
        QDeferred<> opened;
        opened.resolve();
        return opened;
    });
}

QDeferred<> Barrier::close()
{
    return writeRegister(CommandRegister, CloseCommand);
}

// --- Status poll -----------------------------------------------------------------------------------------------

bool Barrier::pollNow()
{
    if (m_polling || !isConnected())
        return false;
    poll();
    return true;
}

void Barrier::poll()
{
    if (m_polling || !isConnected())
        return;
    m_statusTimer.stop();
    m_polling = true;
    const quint64 link = m_link;
    const quint64 sent = ++m_pollsSent;
    readRegisters(FirstStatusRegister, StatusRegisterCount)
        .done(this, [this, link, sent](const QVector<quint16>& values) { pollAnswered(link, sent, values); })
        .fail(this, [this, link, sent](const QVector<quint16>&) { pollAnswered(link, sent, {}); });
}

void Barrier::answerPoll(const QVector<quint16>& registers)
{
    pollAnswered(m_link, ++m_pollsSent, registers);
}

void Barrier::pollAnswered(quint64 link, quint64 sent, const QVector<quint16>& registers)
{
    // A read that succeeds holds the whole block.
    const bool answered = registers.size() >= StatusRegisterCount;
    if (answered && link == m_link)
        onAnswer(Words { quint32(registers.at(0)) << 16 | registers.at(1), registers.at(4), registers.at(5) }, sent);
    afterPoll(link, answered, sent);
}

void Barrier::afterPoll(quint64 link, bool answered, quint64 sent)
{
    if (link != m_link)
        return;
    m_polling = false;
    ++m_polls;
    if (answered) {
        m_failedReads = 0;
    } else {
        // The boom may move while nobody sees it: the next good answer is taken in full, and an open command
        // whose time is up is not confirmed by a poll that failed.
        m_fullPending = true;
        m_fullFrom = 0;
        if (awaitingConfirmation())
            m_failedSinceOpen = true;
        if (m_confirmJudgedBy && sent >= m_confirmJudgedBy) {
            stopConfirmation();
            onOpenNotConfirmed();
        }
        if (++m_failedReads >= FailedReadsForNoStatus && !(m_state == Error && m_reason == NoStatus)) {
            Log.critical(QStringLiteral("ERROR: No status : %1 reads failed in a row").arg(m_failedReads));
            setState(Error, NoStatus);
        }
    }
    // The next poll comes one interval after this answer, so polls never overlap.
    if (!m_statusTimer.isActive() && isConnected())
        m_statusTimer.start();
}

void Barrier::onAnswer(const Words& words, quint64 sent)
{
    // Any poll that shows the boom moving up or up answers the open command; once its time is up, the first
    // answer to a poll sent after that time that does not, refutes it.
    if (m_confirmTimer.isActive() || m_confirmJudgedBy) {
        const bool confirmed = words.status & (OpeningBit | OpenBit);
        if (confirmed || (m_confirmJudgedBy && sent >= m_confirmJudgedBy)) {
            stopConfirmation();
            if (confirmed)
                emit openConfirmed();
            else
                onOpenNotConfirmed();
        }
    }
    // Ready is the answering controller's, not the link's; an Error of no status ends with an answer.
    if (!m_answered || (m_state == Error && m_reason == NoStatus)) {
        m_answered = true;
        setState(Ready, {});
    }

    const bool statusChanged = words.status != m_words.status;
    const bool loopAChanged = words.loopA != m_words.loopA;
    const bool loopBChanged = words.loopB != m_words.loopB;
    // Only a processed word clears an Error; a loop fault that has gone would leave its Error behind for as long as
    // the status word stays the same. Then the whole answer is taken again.
    const bool pending = m_fullPending && sent >= m_fullFrom;
    const bool full = pending || (loopAChanged && loopErrorGone(QLatin1Char('A'), words.loopA))
        || (loopBChanged && loopErrorGone(QLatin1Char('B'), words.loopB));
    m_words = words;
    if (pending)
        m_fullPending = false;

    if (full || statusChanged)
        processStatus(words.status);
    if (full || loopAChanged)
        processLoop(QLatin1Char('A'), words.loopA, loopAChanged);
    if (full || loopBChanged)
        processLoop(QLatin1Char('B'), words.loopB, loopBChanged);
}

bool Barrier::loopErrorGone(QChar letter, quint16 word) const
{
    return m_state == Error && (m_reason == shortCircuit(letter) || m_reason == loopError(letter))
        && loopErrorOf(letter, word).isEmpty();
}

void Barrier::processStatus(quint32 word)
{
    if (word & ErrorPresentBit)
        setState(Error, QStringLiteral("Error present"));
    if (word & HomingBit)
        setState(Error, QStringLiteral("Homing not performed"));
    if (word & TemperatureBit)
        setState(Error, QStringLiteral("Control temperature exceeded"));
    setPriority(word & PriorityBit);
    if (word & ClosedBit) {
        // A boom still down under an open command it has not answered yet has not been up: unless polls failed
        // since the command, the boom may have been up and down unseen.
        if (!awaitingConfirmation() || m_failedSinceOpen) {
            // Seen down: whether it rose meanwhile no longer matters.
            stopConfirmation();
            setOpen(false);
        }
    } else if (word & OpenBit)
        setOpen(true);
    const quint32 angle = word >> AngleShift;
    if (word & ClosingBit) {
        setState(Busy, QStringLiteral("Closing"));
        Log.info(QStringLiteral("Boom is closing : %1 degrees").arg(angle));
    } else if (word & OpeningBit) {
        setState(Busy, QStringLiteral("Opening"));
        Log.info(QStringLiteral("Boom is opening : %1 degrees").arg(angle));
    } else if (word & ReadyBit) {
        setState(Ready, {});
    }
}

void Barrier::processLoop(QChar letter, quint16 word, bool changed)
{
    if (changed)
        Log.info(QStringLiteral("Loop %1 changed : 0x%2").arg(letter).arg(word, 4, 16, QLatin1Char('0')));
    setLoop(letter, word & VehicleBit);
    if (word & InactiveBit) {
        Log.warning(QStringLiteral("WARN: Loop %1 is inactive").arg(letter));
        return;
    }
    if (word & ShortCircuitBit)
        setState(Error, shortCircuit(letter));
    if (word & LoopErrorBit)
        setState(Error, loopError(letter));
}

void Barrier::onConfirmTimeUp()
{
    // The time is the controller's, not the event loop's: an answer that was late to arrive, or a poll sent
    // before the time was up, does not refute the command. The next poll sent decides.
    m_confirmJudgedBy = m_pollsSent + 1;
    if (!m_polling && isConnected())
        poll();
}

void Barrier::stopConfirmation()
{
    m_confirmTimer.stop();
    m_confirmJudgedBy = 0;
}

void Barrier::onOpenNotConfirmed()
{
    Log.critical(QStringLiteral("ERROR: ") + OpenNotConfirmed);
    setState(Error, OpenNotConfirmed);
}

// --- Setters ---------------------------------------------------------------------------------------------------

void Barrier::setState(State state, const QString& reason)
{
    if (state == m_state && reason == m_reason)
        return;
    Log.info(QStringLiteral("State changed : (%1) %2 %3")
                 .arg(int(state))
                 .arg(stateName(state),
                     reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + QLatin1Char(')')));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void Barrier::setOpen(bool open)
{
    if (open == m_isOpen)
        return;
    m_isOpen = open;
    m_lastChange = QDateTime::currentDateTime();
    emit isOpenChanged();
    if (open)
        emit barrierOpened();
    else
        emit barrierClosed();
}

void Barrier::setPriority(bool priority)
{
    if (priority == m_isPriority)
        return;
    m_isPriority = priority;
    Log.warning(priority ? QStringLiteral("WARN: Detected priority open/close")
                         : QStringLiteral("WARN: Priority open/close cleared"));
    emit isPriorityChanged();
}

void Barrier::setLoop(QChar letter, bool vehicle)
{
    if (letter == QLatin1Char('A')) {
        if (vehicle == m_loopA)
            return;
        m_loopA = vehicle;
        emit loopAChanged();
    } else {
        if (vehicle == m_loopB)
            return;
        m_loopB = vehicle;
        emit loopBChanged();
    }
}

} // namespace manager

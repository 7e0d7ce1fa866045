/*
 * Simulates a barrier controller as a Modbus TCP server on 127.0.0.1. A QModbusTcpServer accepts
 * the connections, but this peer parses each connection's frames itself. It applies the endpoint
 * faults and its modes, takes the answer to register reads and writes from `answer()`, and writes
 * the frame back, possibly late, broken or doubled. The boom runs through closed, opening, open
 * and closing on writes to register 0, on a single-shot timer and on boomStep, and the status and
 * loop words are made from the boom and the mode flags unless barrierWords fixes them. `type()`
 * registers the command-line options and the barrier, boomStep, boom and barrierWords commands.
 */
#include "tools/SimBarrier.h"

#include <QDataStream>
#include <QJsonArray>
#include <QModbusTcpServer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtDebug>

#include <utility>

namespace {

// The controller's own copy of its register map and bits.
constexpr int RegisterCount = 7;
// The only command values accepted: 1 and 4 both open and 2 closes; any other value is refused by
// `command()` and answered with IllegalDataValue.
constexpr quint16 OpenCommand = 1;
constexpr quint16 CloseCommand = 2;
constexpr quint16 OpenCommandAlt = 4;
// The Modbus TCP header: transaction, protocol and length at two bytes each, then the one-byte
// unit id.
constexpr int MbapHeaderSize = 7;

constexpr quint32 bit(int n)
{
    return quint32(1) << n;
}

const QString Read = QStringLiteral("read");
const QString Write = QStringLiteral("write");

// This order sets the order of the snapshot's "modes" list and of `modeNames`, and both name
// lookups go through it.
const QList<std::pair<SimBarrier::Mode, QString>>& modeList()
{
    static const QList<std::pair<SimBarrier::Mode, QString>> modes {
        { SimBarrier::NoAnswer, QStringLiteral("noAnswer") },
        { SimBarrier::ExceptionAnswer, QStringLiteral("exception") },
        { SimBarrier::ErrorPresent, QStringLiteral("errorPresent") },
        { SimBarrier::HomingNotPerformed, QStringLiteral("homingNotPerformed") },
        { SimBarrier::TemperatureExceeded, QStringLiteral("temperatureExceeded") },
        { SimBarrier::Priority, QStringLiteral("priority") },
        { SimBarrier::IgnoreOpen, QStringLiteral("ignoreOpen") },
        { SimBarrier::LoopAVehicle, QStringLiteral("loopAVehicle") },
        { SimBarrier::LoopAShortCircuit, QStringLiteral("loopAShortCircuit") },
        { SimBarrier::LoopAInactive, QStringLiteral("loopAInactive") },
        { SimBarrier::LoopAError, QStringLiteral("loopAError") },
        { SimBarrier::LoopBVehicle, QStringLiteral("loopBVehicle") },
        { SimBarrier::LoopBShortCircuit, QStringLiteral("loopBShortCircuit") },
        { SimBarrier::LoopBInactive, QStringLiteral("loopBInactive") },
        { SimBarrier::LoopBError, QStringLiteral("loopBError") },
        { SimBarrier::TruncatedAnswer, QStringLiteral("truncated") },
        { SimBarrier::ZeroLength, QStringLiteral("zeroLength") },
        { SimBarrier::ShortAnswer, QStringLiteral("shortAnswer") },
        { SimBarrier::OtherUnit, QStringLiteral("otherUnit") },
        { SimBarrier::CutShort, QStringLiteral("cutShort") },
    };
    return modes;
}

QString hex(quint32 word, int digits)
{
    // Lowercase hex, zero-padded to digits: hex(0x1A, 4) gives "0x001a", and 0 digits means no
    // padding.
    return QStringLiteral("0x%1").arg(word, digits, 16, QLatin1Char('0'));
}

bool isRead(QModbusPdu::FunctionCode code)
{
    // Only function code 3 counts as a read; other codes draw no fault and go to neither the
    // "read" nor the "write" list.
    return code == QModbusPdu::ReadHoldingRegisters;
}

bool isWrite(QModbusPdu::FunctionCode code)
{
    return code == QModbusPdu::WriteSingleRegister || code == QModbusPdu::WriteMultipleRegisters;
}

QModbusExceptionResponse exception(QModbusPdu::FunctionCode code, int exceptionCode)
{
    return QModbusExceptionResponse(code, QModbusExceptionResponse::ExceptionCode(exceptionCode));
}

// The PDU as it goes on the wire: the function code (with the exception flag of an exception) and the data.
QByteArray wire(const QModbusPdu& pdu)
{
    // The exception flag is the high bit of the function code, so an exception to
    // ReadHoldingRegisters goes out as 0x83.
    const quint8 code = quint8(pdu.functionCode()) | (pdu.isException() ? quint8(QModbusPdu::ExceptionByte) : 0);
    return QByteArray(1, char(code)) + pdu.data();
}

QString refusedUnless(bool ok, const QString& error)
{
    return ok ? QString() : error;
}

// A word given as a number or as "0x" hexadecimal text, at most max; null (the refusal recorded) otherwise.
std::optional<quint32> wordArg(SimArgs& args, const QString& key, quint32 max)
{
    const QJsonValue value = args.command().value(key);
    bool ok = false;
    quint32 word = 0;
    if (value.isDouble()) {
        const double number = value.toDouble();
        // A number must be whole and within max, so 3.5 fails because quint32(3.5) is 3.
        ok = number >= 0 && number <= double(max) && number == double(quint32(number));
        word = quint32(number);
    } else if (value.isString() && value.toString().startsWith(QLatin1String("0x"))) {
        // Only a lowercase "0x" prefix is taken; "0x" alone leaves empty digits, and that
        // conversion fails.
        const qulonglong parsed = value.toString().mid(2).toULongLong(&ok, 16);
        ok = ok && parsed <= max;
        word = quint32(parsed);
    }
    if (!ok) {
        args.fail(
            QStringLiteral("\"%1\" must be a word from 0 to %2, as a number or \"0x\" text").arg(key, hex(max, 0)));
        return std::nullopt;
    }
    return word;
}

} // namespace

// The server listens and accepts; the controller reads each connection's requests itself (its handler is connected
// first and takes every byte), so that it can hold an answer back, delay it or break it.
class SimBarrier::Server : public QModbusTcpServer
{
public:
    // The observer hands every accepted socket to `onConnection`.
    explicit Server(SimBarrier& barrier)
        : m_barrier(barrier)
    {
        // The server owns its observer.
        installConnectionObserver(new Observer(barrier));
    }

    // Function codes that `answer` does not handle get the base server's own processing.
    QModbusResponse process(const QModbusRequest& request)
    {
        if (const std::optional<QModbusResponse> own = m_barrier.answer(request))
            return *own;
        return processRequest(request);
    }

    // The port actually bound, which differs from the one asked for when 0 asks for any free port;
    // 0 when no listener is found.
    quint16 listeningPort() const
    {
        const QTcpServer* listener = findChild<QTcpServer*>();
        return listener ? listener->serverPort() : 0;
    }

private:
    class Observer : public QModbusTcpConnectionObserver
    {
    public:
        explicit Observer(SimBarrier& barrier)
            : m_barrier(barrier)
        {
        }

        bool acceptNewConnection(QTcpSocket* socket) override
        {
            m_barrier.onConnection(socket);
            // Every connection is accepted.
            return true;
        }

    private:
        SimBarrier& m_barrier;
    };

    SimBarrier& m_barrier;
};

// The sequence is not used: the controller numbers no events. Each timeout moves the boom on one
// phase, as boomStep does.
SimBarrier::SimBarrier(const Options& options, Sequence, QObject* parent)
    : SimPeer(QStringLiteral("barrier"), parent)
    , m_options(options)
    , m_unitId(options.unitId)
{
    m_boomTimer.setSingleShot(true);
    connect(&m_boomTimer, &QTimer::timeout, this, [this] { step(); });
}

SimBarrier::~SimBarrier()
{
    // Sockets go before the server, as `closeServer` requires.
    closeServer();
}

namespace {

// The peer of the settings given on the command line, or null after a refusal.
std::unique_ptr<SimPeer> fromSettings(SimSettings& settings)
{
    SimBarrier::Options options;
    const int port = settings.number(QStringLiteral("barrier-port"), 1502, 0);
    // A refused port is still clamped, so that 70000 leaves 65535 in the options, but no peer is
    // built after a refusal.
    if (port > 65535)
        settings.refuse(QStringLiteral("--barrier-port must be at most 65535"));
    options.port = quint16(qBound(0, port, 65535));
    options.unitId = settings.number(QStringLiteral("barrier-unit-id"), 1, 0);
    if (options.unitId > 255)
        settings.refuse(QStringLiteral("--barrier-unit-id must be at most 255"));
    // With fast timings both times default to 0, so the boom moves only on commands and boomStep.
    options.stepMs = settings.number(QStringLiteral("barrier-step-ms"), settings.fast() ? 0 : 1500, 0);
    options.openMs = settings.number(QStringLiteral("barrier-open-ms"), settings.fast() ? 0 : 5000, 0);
    // The peer is built only when no option was refused.
    if (!settings.error().isEmpty())
        return nullptr;
    return std::make_unique<SimBarrier>(options, settings.sequence());
}

// The "barrier" command: a mode set or cleared, the connections dropped, or every fault cleared.
QString modeCommand(SimBarrier& barrier, SimArgs& args)
{
    // Every member is read before anything changes, so a bad member refuses the whole command;
    // value defaults to true and count to 0, which means until cleared.
    const QString name = args.text(QStringLiteral("mode"));
    const bool value = args.flag(QStringLiteral("value"), true);
    const int code = args.number(QStringLiteral("code"), SimBarrier::DefaultExceptionCode);
    const int count = args.number(QStringLiteral("count"), 0, 0);
    if (!args.ok())
        return {};
    // These two are actions, not modes: they ignore value, code and count.
    if (name == QLatin1String("dropConnections")) {
        barrier.dropConnections();
        return {};
    }
    if (name == QLatin1String("normal")) {
        barrier.normal();
        return {};
    }
    const std::optional<SimBarrier::Mode> mode = SimBarrier::modeFromName(name);
    if (!mode)
        return QStringLiteral("Unknown barrier mode: ") + name;
    // The code is set even when the mode is being cleared; for example,
    // {"mode":"exception","code":6} sets 6 and then turns the mode on.
    if (*mode == SimBarrier::ExceptionAnswer) {
        if (code < 1 || code > 255)
            return QStringLiteral("An exception code is 1 to 255");
        barrier.setExceptionCode(code);
    }
    const SimBarrier::Modes answerModes = SimBarrier::ExceptionAnswer | SimBarrier::TruncatedAnswer
        | SimBarrier::ZeroLength | SimBarrier::ShortAnswer | SimBarrier::OtherUnit | SimBarrier::CutShort;
    // A count with a state mode such as ignoreOpen is refused; count 0 passes for any mode.
    if (count > 0 && !(answerModes & *mode))
        return QStringLiteral("Only the answer modes take a count");
    barrier.setMode(*mode, value, count);
    return {};
}

// The "barrierWords" command.
QString wordsCommand(SimBarrier& barrier, SimArgs& args)
{
    std::optional<quint32> status;
    std::optional<quint32> loopA;
    std::optional<quint32> loopB;
    // A member not given stays empty, so `setWords` clears that fixed word; loop words are limited
    // to 0xFFFF and status to 32 bits.
    if (args.has(QStringLiteral("status")))
        status = wordArg(args, QStringLiteral("status"), 0xFFFFFFFFu);
    if (args.has(QStringLiteral("loopA")))
        loopA = wordArg(args, QStringLiteral("loopA"), 0xFFFFu);
    if (args.has(QStringLiteral("loopB")))
        loopB = wordArg(args, QStringLiteral("loopB"), 0xFFFFu);
    if (!args.ok())
        return {};
    const auto word16
        = [](std::optional<quint32> word) { return word ? std::optional<quint16>(quint16(*word)) : std::nullopt; };
    barrier.setWords(status, word16(loopA), word16(loopB));
    return {};
}

// The "boom" command: the boom straight to a named position.
QString boomCommand(SimBarrier& barrier, SimArgs& args)
{
    const QString name = args.text(QStringLiteral("position"));
    if (!args.ok())
        return {};
    const std::optional<SimBarrier::Boom> boom = SimBarrier::boomFromName(name);
    if (!boom)
        return QStringLiteral("Unknown boom position: ") + name;
    // Goes through `enter`, so the phase's timer starts as for a real move, but no opening is
    // counted and no command is recorded.
    barrier.setBoom(*boom);
    return {};
}

// The controller's command-line options.
void addOptions(SimPeerType& type)
{
    type.absent(QStringLiteral("The barrier controller is not simulated"))
        .option(QStringLiteral("barrier-port"),
            QStringLiteral("Port of the barrier controller on 127.0.0.1 (default 1502; 0 for any free one). The "
                           "terminal's \"barrier/url\" is then 127.0.0.1:<port>."),
            QStringLiteral("port"), QStringLiteral("1502"))
        .option(QStringLiteral("barrier-unit-id"),
            QStringLiteral("Modbus server address the controller answers to (default 1, as \"barrier/unitId\")."),
            QStringLiteral("id"), QStringLiteral("1"))
        .option(QStringLiteral("barrier-step-ms"),
            QStringLiteral("Time of one boom movement, up or down (default 1500; with --fast 0: the boom moves only "
                           "on boomStep)."),
            QStringLiteral("ms"))
        .option(QStringLiteral("barrier-open-ms"),
            QStringLiteral("Time the boom stays open before it closes by itself (default 5000; with --fast 0: until "
                           "boomStep or a close command)."),
            QStringLiteral("ms"));
}

// The "barrier" command, which sets and clears the controller's modes, with its examples.
void addModeCommand(SimPeerType& type)
{
    type.command<SimBarrier>(QStringLiteral("barrier"), QStringLiteral("{mode, value?, code?, count?}"),
            QStringLiteral("Sets (value true, the default) or clears a mode of the controller: noAnswer (requests are "
                           "never answered), exception (every request is answered with the exception code, default "
                           "4), truncated (an answer's header goes and the rest never does), zeroLength (an answer "
                           "with 0 in its length field), shortAnswer (a read answers one register), otherUnit (an "
                           "answer carries another unit id), cutShort (a read's frame ends one register early, its "
                           "byte count still promising all, and the whole answer follows it); with count these six "
                           "last for that many answers, then "
                           "end by themselves. errorPresent, homingNotPerformed, temperatureExceeded (status bits 1, "
                           "2, 4), priority "
                           "(bit 13), ignoreOpen (an open command is answered as taken and the boom stays down), "
                           "loopAVehicle, loopAShortCircuit, loopAInactive, loopAError and the same for loop B (loop "
                           "word bits 0, 12, 13, 15). dropConnections cuts every connection at once (the controller "
                           "keeps listening); normal clears every mode and fixed word."),
            modeCommand)
        .example(QStringLiteral(R"({"cmd":"barrier","mode":"ignoreOpen"})"),
            QStringLiteral("open commands are taken and ignored"))
        .example(QStringLiteral(R"({"cmd":"barrier","mode":"errorPresent"})"), QStringLiteral("the controller fails"))
        .example(QStringLiteral(R"({"cmd":"barrier","mode":"loopAVehicle","value":true})"),
            QStringLiteral("a truck on loop A"))
        .example(QStringLiteral(R"({"cmd":"barrier","mode":"exception","code":6})"),
            QStringLiteral("every request answered \"server busy\""))
        .example(QStringLiteral(R"({"cmd":"barrier","mode":"truncated","count":1})"),
            QStringLiteral("the next answer stops after its header"))
        .example(QStringLiteral(R"({"cmd":"barrier","mode":"otherUnit"})"),
            QStringLiteral("every answer names another unit"))
        .example(QStringLiteral(R"({"cmd":"barrier","mode":"dropConnections"})"), QStringLiteral("the link drops"))
        .example(QStringLiteral(R"({"cmd":"barrier","mode":"normal"})"), QStringLiteral("every fault cleared"));
}

// The commands that move the boom or fix the controller's words.
void addBoomCommands(SimPeerType& type)
{
    type.command<SimBarrier>(QStringLiteral("boomStep"), {},
            QStringLiteral("The boom moves on by one phase: opening to open, open to closing, closing to closed "
                           "(refused while closed)."),
            [](SimBarrier& barrier, SimArgs&) {
                // `step` fails only when the boom is closed.
                return refusedUnless(barrier.step(), QStringLiteral("The boom is closed"));
            })
        .example(QStringLiteral(R"({"cmd":"boomStep"})"), QStringLiteral("the boom moves on"))
        .command<SimBarrier>(QStringLiteral("boom"), QStringLiteral("{position}"),
            QStringLiteral("The boom goes straight to \"closed\", \"opening\", \"open\" or \"closing\"."), boomCommand)
        .command<SimBarrier>(QStringLiteral("barrierWords"), QStringLiteral("{status?, loopA?, loopB?}"),
            QStringLiteral("Fixed words in place of those the boom and the modes make, each a number or \"0x\" text; "
                           "a word not given follows the boom and the modes again, so the command alone brings all "
                           "three back."),
            wordsCommand)
        .example(QStringLiteral(R"({"cmd":"barrierWords","status":"0x00100003"})"),
            QStringLiteral("closed, ready and an error present"));
}

} // namespace

SimPeerType SimBarrier::type()
{
    SimPeerType type(QStringLiteral("barrier"),
        QStringLiteral(
            "barrier controller: a Modbus TCP server on 127.0.0.1 with the command register 0 and the status "
            "block 1 to 6 (status word, openings, loop A and B words); the boom opens on command and "
            "closes by itself"),
        fromSettings);
    // The options, the mode command and the boom commands are registered in this order.
    addOptions(type);
    addModeCommand(type);
    addBoomCommands(type);
    type.failures(QStringLiteral(
        "no answer at all (barrier noAnswer), exception answers (barrier exception, or failNext on \"read\" or "
        "\"write\" for the next one), broken answers (truncated, zeroLength, shortAnswer, otherUnit, cutShort, each "
        "for a count of answers or until cleared), the error bits 1, 2 and 4 (errorPresent, homingNotPerformed, "
        "temperatureExceeded), priority, the loop words' vehicle, short-circuit, inactive and error bits, an open "
        "command taken but ignored (ignoreOpen), every connection dropped (dropConnections), the controller away "
        "(online false), any status and loop words (barrierWords), and the faults of every endpoint on \"read\" and "
        "\"write\"."));
    return type;
}

// --- Peer ------------------------------------------------------------------------------------------------------

void SimBarrier::start(const QString&, quint16)
{
    // Host and port are the broker's; the controller serves its own port. Started is remembered so
    // that coming back online later listens again.
    m_started = true;
    if (m_online)
        listen();
}

void SimBarrier::stop()
{
    // `m_online` is kept, so the next start listens again unless the controller was taken offline.
    m_started = false;
    closeServer();
    emit changed();
}

void SimBarrier::closeServer()
{
    // Clears the tracked connections and aborts them before the sockets are deleted.
    dropConnections();
    if (!m_server)
        return;
    // Every connection goes before the server: the server frees a connection's buffer when the connection is
    // destroyed, but only while the server itself is still there.
    const QList<QTcpSocket*> sockets = m_server->findChildren<QTcpSocket*>();
    for (QTcpSocket* socket : sockets) {
        // Cut first so that a deleted socket's disconnected signal does not log or emit changed
        // during teardown.
        disconnect(socket, nullptr, this, nullptr);
        delete socket;
    }
    m_server->disconnectDevice();
    m_server.reset();
}

bool SimBarrier::isReady() const
{
    // Ready only while a server exists and is listening.
    return m_server && m_server->state() == QModbusDevice::ConnectedState;
}

bool SimBarrier::listen()
{
    if (isReady())
        return true;
    // A fresh server each time; the old one was destroyed by `closeServer` or by a failed listen.
    m_server = std::make_unique<Server>(*this);
    m_server->setServerAddress(m_unitId);
    m_server->setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
    // Back online it comes back where it was.
    m_server->setConnectionParameter(QModbusDevice::NetworkPortParameter, m_port ? m_port : m_options.port);
    // On failure the server is dropped and no ready is emitted; `start` ignores the result.
    if (!m_server->connectDevice()) {
        log(QStringLiteral("Cannot listen on 127.0.0.1:%1: %2")
                .arg(m_port ? m_port : m_options.port)
                .arg(m_server->errorString()));
        m_server.reset();
        emit changed();
        return false;
    }
    // Records the port really bound, which the snapshot reports.
    m_port = m_server->listeningPort();
    log(QStringLiteral("Listening on 127.0.0.1:%1, unit %2").arg(m_port).arg(m_unitId));
    emit changed();
    emit ready();
    return true;
}

QStringList SimBarrier::methods() const
{
    // The names under which faults are drawn: reads take "read" faults, and single and multiple
    // register writes take "write" faults.
    return { Read, Write };
}

void SimBarrier::setOnline(bool online)
{
    // An unchanged state logs and emits nothing.
    if (online == m_online)
        return;
    m_online = online;
    log(online ? QStringLiteral("Online") : QStringLiteral("Offline"));
    if (online) {
        // Going online before start only records the state; start listens later.
        if (m_started)
            listen();
    } else {
        // Offline closes the server and every connection at once.
        closeServer();
    }
    emit changed();
}

QJsonObject SimBarrier::snapshot() const
{
    QJsonArray modes;
    // Modes are listed in `modeList` order, whatever order they were set in.
    for (const auto& mode : modeList()) {
        if (m_modes & mode.first)
            modes.append(mode.second);
    }
    QJsonObject faults;
    const QMap<QString, QList<SimFault>> pending = pendingFaults();
    for (auto it = pending.cbegin(); it != pending.cend(); ++it) {
        QJsonArray list;
        for (const SimFault& fault : it.value())
            list.append(fault.toJson());
        faults.insert(it.key(), list);
    }
    QJsonObject answersLeft;
    // Only modes set with a count appear, each with the answers it has left.
    for (auto it = m_answersLeft.cbegin(); it != m_answersLeft.cend(); ++it)
        answersLeft.insert(modeName(Mode(it.key())), it.value());
    QJsonArray commands;
    // Every accepted command value in the order received; `normal` does not clear it.
    for (quint16 command : m_commands)
        commands.append(int(command));
    return {
        { QStringLiteral("online"), m_online },
        { QStringLiteral("listening"), isReady() },
        { QStringLiteral("port"), int(m_port) },
        { QStringLiteral("unitId"), m_unitId },
        { QStringLiteral("connections"), connectionCount() },
        { QStringLiteral("boom"), boomName(m_boom) },
        { QStringLiteral("status"), hex(statusWord(), 8) },
        { QStringLiteral("loopA"), hex(loopWord(QLatin1Char('A')), 4) },
        { QStringLiteral("loopB"), hex(loopWord(QLatin1Char('B')), 4) },
        { QStringLiteral("fixedWords"), m_fixedStatus || m_fixedLoopA || m_fixedLoopB },
        { QStringLiteral("modes"), modes },
        { QStringLiteral("exceptionCode"), m_exceptionCode },
        { QStringLiteral("answersLeft"), answersLeft },
        { QStringLiteral("commands"), commands },
        { QStringLiteral("openings"), int(m_openings) },
        { QStringLiteral("reads"), m_reads },
        { QStringLiteral("overlaps"), m_overlaps },
        { QStringLiteral("stepMs"), m_options.stepMs },
        { QStringLiteral("openMs"), m_options.openMs },
        { QStringLiteral("faults"), faults },
    };
}

QByteArray SimBarrier::malformedPayload() const
{
    return QByteArray::fromHex("030c0001");
}

void SimBarrier::log(const QString& text) const
{
    qInfo().noquote() << QStringLiteral("[Sim barrier] ") + text;
}

// --- Connections -----------------------------------------------------------------------------------------------

void SimBarrier::onConnection(QTcpSocket* socket)
{
    // A new connection starts with an empty buffer and no reads held back.
    m_connections.insert(socket, Connection());
    // Before the server's own handler, which then finds nothing left to read.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        // Only a connection still tracked logs its closing, so connections that `dropConnections`
        // removed first stay silent.
        if (m_connections.remove(socket) > 0) {
            log(QStringLiteral("Connection closed (%1 left)").arg(m_connections.size()));
            emit changed();
        }
    });
    // Removes the entry also when a socket is deleted without a disconnected signal, as in
    // `closeServer`.
    connect(socket, &QObject::destroyed, this, [this, socket] { m_connections.remove(socket); });
    log(QStringLiteral("Connection from %1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort()));
    emit changed();
}

void SimBarrier::dropConnections()
{
    // The keys are copied because the loop removes entries; each is removed before its abort, so
    // the disconnected handler finds nothing.
    const QList<QTcpSocket*> sockets = m_connections.keys();
    if (!sockets.isEmpty())
        log(QStringLiteral("Dropping %1 connection(s)").arg(sockets.size()));
    for (QTcpSocket* socket : sockets) {
        m_connections.remove(socket);
        socket->abort();
    }
    emit changed();
}

void SimBarrier::onReadyRead(QTcpSocket* socket)
{
    auto it = m_connections.find(socket);
    // Data on a socket no longer tracked is ignored.
    if (it == m_connections.end())
        return;
    it->buffer += socket->readAll();
    // Several frames arriving in one read are handled in turn; an incomplete one waits in the
    // buffer for more data.
    while (it->buffer.size() >= MbapHeaderSize) {
        QDataStream header(it->buffer);
        quint16 transaction = 0;
        quint16 protocol = 0;
        quint16 length = 0;
        quint8 unit = 0;
        header >> transaction >> protocol >> length >> unit;
        // The length counts the unit id and the PDU, so 2 to 254 means at least a function code;
        // anything else cuts the connection rather than trying to resynchronise.
        if (protocol != 0 || length < 2 || length > 254) {
            log(QStringLiteral("Not a Modbus TCP request: connection cut"));
            m_connections.remove(socket);
            socket->abort();
            return;
        }
        // A whole frame is 6 + length bytes: a read of 2 registers has length 6 and takes 12
        // bytes.
        if (it->buffer.size() < 6 + length)
            return;
        const QByteArray pdu = it->buffer.mid(MbapHeaderSize, length - 1);
        // The frame leaves the buffer before it is handled, since handling may abort the socket.
        it->buffer.remove(0, 6 + length);
        onRequest(socket, transaction, unit, pdu);
        // Handling may have cut the connection.
        it = m_connections.find(socket);
        if (it == m_connections.end())
            return;
    }
}

void SimBarrier::onRequest(QTcpSocket* socket, quint16 transaction, quint8 unit, const QByteArray& pdu)
{
    // The header check guarantees at least one PDU byte.
    const auto code = QModbusPdu::FunctionCode(quint8(pdu.at(0)));
    const QModbusRequest request(code, pdu.mid(1));
    const bool read = isRead(code);
    Connection& connection = m_connections[socket];
    // Reads are counted before the unit and mode checks, so unanswered reads count too; an overlap
    // is a read arriving while an earlier read on the same connection is still held back by a late
    // reply.
    if (read) {
        ++m_reads;
        if (connection.readsDue > 0)
            ++m_overlaps;
    }
    // A unit not ours is nobody's answer to give.
    if (unit != m_unitId)
        return;
    // No fault is drawn for a wrong unit or under noAnswer.
    if (m_modes & NoAnswer)
        return;

    const QString method = read ? Read : isWrite(code) ? Write : QString();
    const std::optional<SimFault> fault = method.isEmpty() ? std::nullopt : takeFault(method);
    // A NoReply fault sends nothing and uses up no mode count.
    if (fault && fault->kind == SimFault::NoReply)
        return;

    QByteArray answer;
    QByteArray again; // sent in full right behind a cut answer
    // An error-reply fault comes before the exception mode, which comes before normal processing;
    // a fault code of 0 falls back to the mode's exception code.
    if (fault && fault->kind == SimFault::ErrorReply) {
        answer = wire(exception(code, fault->code ? fault->code : m_exceptionCode));
    } else if (takeMode(ExceptionAnswer)) {
        answer = wire(exception(code, m_exceptionCode));
    } else {
        // Carried out now, whenever the answer goes.
        answer = wire(m_server->process(request));
        // One register of those asked: a byte count of 2 and its two bytes.
        if (read && answer.size() > 4 && takeMode(ShortAnswer))
            answer = answer.left(1) + QByteArray(1, char(2)) + answer.mid(2, 2);
        else if (read && answer.size() > 4 && takeMode(CutShort))
            again = std::exchange(answer, answer.chopped(2));
    }
    // Taken for every answer that reaches this point, exception answers included; unit 255 wraps
    // to 0.
    if (takeMode(OtherUnit))
        unit = quint8(unit + 1);
    // A malformed-reply fault replaces the whole PDU, and an empty reply keeps only the function
    // code byte.
    if (fault && fault->kind == SimFault::MalformedReply)
        answer = fault->payload;
    else if (fault && fault->kind == SimFault::EmptyReply)
        answer = answer.left(1);

    // The answer is fixed now, but zeroLength and truncated are taken only when it is sent.
    if (fault && fault->kind == SimFault::LateReply) {
        if (read)
            ++connection.readsDue;
        // The pointer guard covers a socket that was deleted, and the map check covers a
        // connection that was dropped in the meantime.
        const QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(fault->delayMs, this, [this, guard, transaction, unit, answer, again, read] {
            if (!guard || !m_connections.contains(guard))
                return;
            if (read)
                --m_connections[guard].readsDue;
            send(guard, transaction, unit, answer, again);
        });
        return;
    }
    send(socket, transaction, unit, answer, again);
}

void SimBarrier::send(
    QTcpSocket* socket, quint16 transaction, quint8 unit, const QByteArray& pdu, const QByteArray& again)
{
    // Both framing modes are taken at send time, so a late answer uses them up when it goes out.
    const bool zeroLength = takeMode(ZeroLength);
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    // The length counts the unit id byte and the PDU; zeroLength writes 0 there.
    out << transaction << quint16(0) << quint16(zeroLength ? 0 : pdu.size() + 1) << unit;
    frame += pdu;
    // Only the first frame is cut; a following full frame still goes out whole.
    if (takeMode(TruncatedAnswer)) {
        // The header and the function code; the client waits for the rest that its length field promises.
        frame.truncate(MbapHeaderSize + 1);
    }
    if (!again.isEmpty()) {
        // In the same write, so that the client finds both frames at once.
        QDataStream next(&frame, QIODevice::WriteOnly | QIODevice::Append);
        // The second frame repeats the transaction and the possibly changed unit.
        next << transaction << quint16(0) << quint16(again.size() + 1) << unit;
        frame += again;
    }
    socket->write(frame);
}

bool SimBarrier::takeMode(Mode mode)
{
    // A mode that is off uses up nothing.
    if (!(m_modes & mode))
        return false;
    const auto left = m_answersLeft.find(mode);
    // The answer that uses up the last count still gets the mode: with count 1 the first answer is
    // broken, and then the mode is off.
    if (left != m_answersLeft.end() && --left.value() <= 0) {
        m_answersLeft.erase(left);
        m_modes.setFlag(mode, false);
        log(QStringLiteral("Mode %1 off: its answers are used up").arg(modeName(mode)));
        emit changed();
    }
    return true;
}

// --- Registers -------------------------------------------------------------------------------------------------

std::optional<QModbusResponse> SimBarrier::answer(const QModbusRequest& request)
{
    // Only function codes 3, 6 and 16 are answered here; null hands any other code back to the
    // base server.
    switch (request.functionCode()) {
    case QModbusPdu::ReadHoldingRegisters: {
        quint16 start = 0;
        quint16 count = 0;
        request.decodeData(&start, &count);
        // The data must be exactly start and count, with count 1 to 125.
        if (request.dataSize() != 4 || count < 1 || count > 125)
            return QModbusExceptionResponse(request.functionCode(), QModbusExceptionResponse::IllegalDataValue);
        // Added as ints so that quint16 cannot wrap: start 5 with count 3 gives 8 > 7, so the
        // request is refused.
        if (int(start) + int(count) > RegisterCount)
            return QModbusExceptionResponse(request.functionCode(), QModbusExceptionResponse::IllegalDataAddress);
        QVector<quint16> values;
        for (int address = start; address < start + count; ++address)
            values.append(registerValue(address));
        // The byte count is two per register.
        return QModbusResponse(request.functionCode(), quint8(count * 2), values);
    }
    case QModbusPdu::WriteSingleRegister: {
        quint16 address = 0;
        quint16 value = 0;
        request.decodeData(&address, &value);
        // Only register 0 is writable; the answer echoes the address and value.
        if (request.dataSize() != 4 || address != 0)
            return QModbusExceptionResponse(request.functionCode(), QModbusExceptionResponse::IllegalDataAddress);
        if (!command(value))
            return QModbusExceptionResponse(request.functionCode(), QModbusExceptionResponse::IllegalDataValue);
        return QModbusResponse(request.functionCode(), address, value);
    }
    case QModbusPdu::WriteMultipleRegisters: {
        const QByteArray data = request.data();
        // The data must be exactly address, count, byte count and one value, which is 7 bytes.
        if (data.size() != 7)
            return QModbusExceptionResponse(request.functionCode(), QModbusExceptionResponse::IllegalDataAddress);
        quint16 address = 0;
        quint16 count = 0;
        quint8 bytes = 0;
        quint16 value = 0;
        QDataStream(data) >> address >> count >> bytes >> value;
        if (address != 0 || count != 1 || bytes != 2)
            return QModbusExceptionResponse(request.functionCode(), QModbusExceptionResponse::IllegalDataAddress);
        if (!command(value))
            return QModbusExceptionResponse(request.functionCode(), QModbusExceptionResponse::IllegalDataValue);
        // The answer to a multiple write echoes the address and count.
        return QModbusResponse(request.functionCode(), address, count);
    }
    default:
        return std::nullopt;
    }
}

quint16 SimBarrier::registerValue(int address) const
{
    switch (address) {
    case 0:
        // Register 0 reads back the last accepted command.
        return m_lastCommand;
    case 1:
        // 32-bit words are split high half first: status in registers 1 and 2, openings in 3 and
        // 4.
        return quint16(statusWord() >> 16);
    case 2:
        return quint16(statusWord() & 0xFFFF);
    case 3:
        return quint16(m_openings >> 16);
    case 4:
        return quint16(m_openings & 0xFFFF);
    case 5:
        return loopWord(QLatin1Char('A'));
    case 6:
        return loopWord(QLatin1Char('B'));
    default:
        return 0;
    }
}

quint32 SimBarrier::statusWord() const
{
    // A fixed status word replaces everything, the boom's bits included.
    if (m_fixedStatus)
        return *m_fixedStatus;
    quint32 word = 0;
    // Bit 0 is set only while none of the three error modes is on.
    if (!(m_modes & (ErrorPresent | HomingNotPerformed | TemperatureExceeded)))
        word |= bit(0);
    if (m_modes & ErrorPresent)
        word |= bit(1);
    if (m_modes & HomingNotPerformed)
        word |= bit(2);
    if (m_modes & TemperatureExceeded)
        word |= bit(4);
    if (m_modes & Priority)
        word |= bit(13);
    // The top byte carries the angle: 0 closed, 45 moving, 90 open. Open with no modes gives bit
    // 0, bit 23 and 90 << 24, which is 0x5A800001.
    quint32 angle = 0;
    switch (m_boom) {
    case Boom::Closed:
        word |= bit(20);
        break;
    case Boom::Closing:
        word |= bit(21);
        angle = 45;
        break;
    case Boom::Opening:
        word |= bit(22);
        angle = 45;
        break;
    case Boom::Open:
        word |= bit(23);
        angle = 90;
        break;
    }
    return word | angle << 24;
}

quint16 SimBarrier::loopWord(QChar letter) const
{
    const bool a = letter == QLatin1Char('A');
    // Each loop's fixed word applies on its own; the other loop still follows the modes.
    if (a && m_fixedLoopA)
        return *m_fixedLoopA;
    if (!a && m_fixedLoopB)
        return *m_fixedLoopB;
    quint16 word = 0;
    // loopAVehicle together with loopAError gives 0x8001.
    if (m_modes & (a ? LoopAVehicle : LoopBVehicle))
        word |= quint16(bit(0));
    if (m_modes & (a ? LoopAShortCircuit : LoopBShortCircuit))
        word |= quint16(bit(12));
    if (m_modes & (a ? LoopAInactive : LoopBInactive))
        word |= quint16(bit(13));
    if (m_modes & (a ? LoopAError : LoopBError))
        word |= quint16(bit(15));
    return word;
}

void SimBarrier::setWords(std::optional<quint32> status, std::optional<quint16> loopA, std::optional<quint16> loopB)
{
    // All three are replaced at once, so an absent word clears its earlier fixed value.
    m_fixedStatus = status;
    m_fixedLoopA = loopA;
    m_fixedLoopB = loopB;
    emit changed();
}

// --- The boom and its modes ------------------------------------------------------------------------------------

bool SimBarrier::command(quint16 value)
{
    // A refused value leaves the last command, the history and the boom unchanged.
    if (value != OpenCommand && value != OpenCommandAlt && value != CloseCommand)
        return false;
    // Recorded even when ignoreOpen ignores it.
    m_lastCommand = value;
    m_commands.append(value);
    if (value == CloseCommand) {
        log(QStringLiteral("Close command"));
        // Closing a boom that is closed or already closing changes nothing.
        if (m_boom == Boom::Open || m_boom == Boom::Opening)
            enter(Boom::Closing);
    } else if (m_modes & IgnoreOpen) {
        log(QStringLiteral("Open command (%1) taken and ignored").arg(value));
    } else {
        log(QStringLiteral("Open command (%1)").arg(value));
        // An open while closing reverses the boom and counts as a new opening; an open while
        // opening changes nothing.
        if (m_boom == Boom::Closed || m_boom == Boom::Closing) {
            ++m_openings;
            enter(Boom::Opening);
        } else if (m_boom == Boom::Open) {
            // Held open for another while.
            enter(Boom::Open);
        }
    }
    emit changed();
    return true;
}

void SimBarrier::enter(Boom boom)
{
    // A pending timer is stopped so that the previous phase's timeout cannot move the new one.
    m_boomTimer.stop();
    if (boom != m_boom)
        log(QStringLiteral("Boom %1").arg(boomName(boom)));
    m_boom = boom;
    const bool moving = boom == Boom::Opening || boom == Boom::Closing;
    // With a time of 0 a moving boom, or an open one, stays until step or a command; closed starts
    // no timer.
    if (moving && m_options.stepMs > 0)
        m_boomTimer.start(m_options.stepMs);
    else if (boom == Boom::Open && m_options.openMs > 0)
        m_boomTimer.start(m_options.openMs);
    emit changed();
}

void SimBarrier::setBoom(Boom boom)
{
    enter(boom);
}

bool SimBarrier::step()
{
    // Called by the timer and by boomStep; closed is the only phase with no next step.
    switch (m_boom) {
    case Boom::Closed:
        return false;
    case Boom::Opening:
        enter(Boom::Open);
        break;
    case Boom::Open:
        enter(Boom::Closing);
        break;
    case Boom::Closing:
        enter(Boom::Closed);
        break;
    }
    return true;
}

QString SimBarrier::boomName(Boom boom)
{
    switch (boom) {
    case Boom::Closed:
        return QStringLiteral("closed");
    case Boom::Opening:
        return QStringLiteral("opening");
    case Boom::Open:
        return QStringLiteral("open");
    case Boom::Closing:
        return QStringLiteral("closing");
    }
    // Reached only for a value outside the four phases.
    return {};
}

std::optional<SimBarrier::Boom> SimBarrier::boomFromName(const QString& name)
{
    for (Boom boom : { Boom::Closed, Boom::Opening, Boom::Open, Boom::Closing }) {
        if (boomName(boom) == name)
            return boom;
    }
    return std::nullopt;
}

void SimBarrier::setMode(Mode mode, bool on, int count)
{
    // A count is kept only when turning a mode on with a count above 0; otherwise any earlier
    // count is dropped and the mode lasts until cleared.
    if (on && count > 0)
        m_answersLeft.insert(mode, count);
    else
        m_answersLeft.remove(mode);
    // Changed is emitted even when the flag stays as it was, since the count may have changed.
    if (m_modes.testFlag(mode) == on) {
        emit changed();
        return;
    }
    m_modes.setFlag(mode, on);
    log(QStringLiteral("Mode %1 %2").arg(modeName(mode), on ? QStringLiteral("on") : QStringLiteral("off"))
        + (on && count > 0 ? QStringLiteral(" for %1 answer(s)").arg(count) : QString()));
    emit changed();
}

void SimBarrier::setMode(Mode mode, bool on)
{
    // This form always drops the count and emits nothing when the flag is unchanged.
    m_answersLeft.remove(mode);
    if (m_modes.testFlag(mode) == on)
        return;
    m_modes.setFlag(mode, on);
    log(QStringLiteral("Mode %1 %2").arg(modeName(mode), on ? QStringLiteral("on") : QStringLiteral("off")));
    emit changed();
}

void SimBarrier::setExceptionCode(int code)
{
    m_exceptionCode = code;
    emit changed();
}

void SimBarrier::normal()
{
    // Clears modes, counts, exception code and fixed words, but not the boom, the connections, the
    // pending faults or the online state; `setWords` emits changed.
    m_modes = {};
    m_answersLeft.clear();
    m_exceptionCode = DefaultExceptionCode;
    setWords(std::nullopt, std::nullopt, std::nullopt);
    log(QStringLiteral("Normal: every mode off"));
}

QString SimBarrier::modeName(Mode mode)
{
    for (const auto& entry : modeList()) {
        if (entry.first == mode)
            return entry.second;
    }
    // An unknown mode gives empty text.
    return {};
}

std::optional<SimBarrier::Mode> SimBarrier::modeFromName(const QString& name)
{
    for (const auto& entry : modeList()) {
        if (entry.second == name)
            return entry.first;
    }
    return std::nullopt;
}

QStringList SimBarrier::modeNames()
{
    QStringList names;
    for (const auto& entry : modeList())
        names.append(entry.second);
    return names;
}

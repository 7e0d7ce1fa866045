#pragma once

#include "tools/SimEndpoint.h"
#include "tools/SimPeerType.h"

#include <QByteArray>
#include <QFlags>
#include <QHash>
#include <QList>
#include <QModbusPdu>
#include <QTimer>

#include <memory>
#include <optional>

class QTcpSocket;

// The simulated barrier controller, the "barrier" peer: a Modbus TCP server (QModbusTcpServer) on 127.0.0.1 that
// speaks the controller's holding registers. Register 0 takes the command (1 or 4 open, 2 close) and reads back the
// last one; registers 1 and 2 are the status word (high, low), 3 and 4 count the openings, 5 and 6 are the loop A and
// loop B words. The status word has bit 0 ready (while no error bit is set), error bits 1 (error present), 2 (homing
// not performed) and 4 (control temperature exceeded), bit 13 priority, the boom's phase in bits 20 (closed),
// 21 (closing), 22 (opening) and 23 (open), and its angle in degrees in bits 24 to 31. A loop word has bit 0 vehicle,
// 12 short-circuit, 13 inactive and 15 error. An open command lifts the boom through opening to open; it comes down
// through closing to closed after a close command or by itself. With a step time the boom moves on its own (at a
// desk); without one a test steps it. Its modes stand for the controller's faults, and its endpoint takes the faults
// of the next "read" or "write" (an error reply is an exception answer). Owned by `LaneSim` or a test.
class SimBarrier : public SimPeer, public SimEndpoint
{
    Q_OBJECT

public:
    enum class Boom { Closed, Opening, Open, Closing };

    enum Mode : quint32 {
        NoAnswer = 1u << 0, // requests are taken and never answered
        ExceptionAnswer = 1u << 1, // every request is answered with the exception code
        ErrorPresent = 1u << 2,
        HomingNotPerformed = 1u << 3,
        TemperatureExceeded = 1u << 4,
        Priority = 1u << 5,
        IgnoreOpen = 1u << 6, // an open command is answered as taken, and the boom stays down
        LoopAVehicle = 1u << 7,
        LoopAShortCircuit = 1u << 8,
        LoopAInactive = 1u << 9,
        LoopAError = 1u << 10,
        LoopBVehicle = 1u << 11,
        LoopBShortCircuit = 1u << 12,
        LoopBInactive = 1u << 13,
        LoopBError = 1u << 14,
        // Broken answers, as a controller's firmware or a line may send them.
        TruncatedAnswer = 1u << 15, // the header goes, the rest of the frame never does
        ZeroLength = 1u << 16, // the whole frame goes with 0 in its length field
        ShortAnswer = 1u << 17, // a read answers one register, whatever was asked
        OtherUnit = 1u << 18, // the answer carries another unit id than the request
        // A read's frame ends one register early, its length field with it, while its byte count still promises
        // every register asked; the whole answer follows it at once, as a line that repeats a frame it cut may.
        CutShort = 1u << 19,
    };
    Q_DECLARE_FLAGS(Modes, Mode)

    struct Options
    {
        quint16 port = 1502; // 0: any free port
        int unitId = 1;
        int stepMs = 0; // time of one movement; 0: the boom moves only when stepped
        int openMs = 0; // time the boom stays open before it closes by itself; 0: until stepped or told to close
    };

    static constexpr int DefaultExceptionCode = 4; // server device failure

    explicit SimBarrier(const Options& options, Sequence sequence = {}, QObject* parent = nullptr);
    ~SimBarrier() override;

    // Its name, options, factory, commands and failure modes for lane-sim.
    static SimPeerType type();

    // Listens on 127.0.0.1 at the port of its options; the broker's address is not its business.
    void start(const QString& host, quint16 port) override;
    // Stops listening and drops every connection.
    void stop() override;
    // Listening.
    bool isReady() const override;
    QJsonObject snapshot() const override;
    QList<SimEndpoint*> endpoints() override { return { this }; }

    QString name() const override { return QStringLiteral("barrier"); }
    // "read" (the status block), "write" (the command).
    QStringList methods() const override;
    // Offline it does not listen and has no connections.
    bool isOnline() const override { return m_online; }
    void setOnline(bool online) override;

    // The port it listens on (the one chosen for port 0); 0 before it listens.
    quint16 port() const { return m_port; }
    int unitId() const { return m_unitId; }

    Boom boom() const { return m_boom; }
    void setBoom(Boom boom);
    // The boom moves on by one phase; false while it is closed.
    bool step();
    static QString boomName(Boom boom);
    static std::optional<Boom> boomFromName(const QString& name);

    Modes modes() const { return m_modes; }
    void setMode(Mode mode, bool on);
    // The mode for the next count answers only (it then ends by itself); 0: until it is cleared.
    void setMode(Mode mode, bool on, int count);
    // Answers left for a mode set for a number of them; 0 for one set until cleared.
    int answersLeft(Mode mode) const { return m_answersLeft.value(mode); }
    int exceptionCode() const { return m_exceptionCode; }
    void setExceptionCode(int code);
    // Every mode off, the words follow the boom and the modes again.
    void normal();
    static QString modeName(Mode mode);
    static std::optional<Mode> modeFromName(const QString& name);
    static QStringList modeNames();

    // The words as a read finds them now.
    quint32 statusWord() const;
    quint16 loopWord(QChar letter) const;
    // Fixed words in place of those of the boom and the modes; a word not given follows them again.
    void setWords(std::optional<quint32> status, std::optional<quint16> loopA, std::optional<quint16> loopB);

    int connectionCount() const { return m_connections.size(); }
    // Every connection is cut at once; the controller keeps listening.
    void dropConnections();

    // What it was told: the values written to the command register, in order.
    QList<quint16> commands() const { return m_commands; }
    // Reads of the status block received, and those of them that came while an answer to an earlier one on the same
    // connection was still due.
    int reads() const { return m_reads; }
    int overlaps() const { return m_overlaps; }

protected:
    // A read answer whose byte count promises more than it carries.
    QByteArray malformedPayload() const override;
    void faultsChanged() override { emit changed(); }

private:
    class Server;
    struct Connection
    {
        QByteArray buffer;
        int readsDue = 0;
    };

    bool listen();
    void closeServer();
    void onConnection(QTcpSocket* socket);
    void onReadyRead(QTcpSocket* socket);
    void onRequest(QTcpSocket* socket, quint16 transaction, quint8 unit, const QByteArray& pdu);
    // A frame of its own for again, if any, follows in the same write.
    void send(QTcpSocket* socket, quint16 transaction, quint8 unit, const QByteArray& pdu, const QByteArray& again);
    // Whether a mode applies to the answer now going out; one set for a number of answers counts it.
    bool takeMode(Mode mode);
    // The controller's own answer, the command carried out; none for a function it leaves to the server.
    std::optional<QModbusResponse> answer(const QModbusRequest& request);
    quint16 registerValue(int address) const;
    bool command(quint16 value);
    void enter(Boom boom);
    void log(const QString& text) const;

    Options m_options;
    std::unique_ptr<Server> m_server;
    bool m_online = true;
    bool m_started = false;
    quint16 m_port = 0;
    int m_unitId = 1;
    QHash<QTcpSocket*, Connection> m_connections;
    Boom m_boom = Boom::Closed;
    QTimer m_boomTimer;
    Modes m_modes;
    QHash<quint32, int> m_answersLeft;
    int m_exceptionCode = DefaultExceptionCode;
    std::optional<quint32> m_fixedStatus;
    std::optional<quint16> m_fixedLoopA;
    std::optional<quint16> m_fixedLoopB;
    quint16 m_lastCommand = 0;
    quint32 m_openings = 0;
    QList<quint16> m_commands;
    int m_reads = 0;
    int m_overlaps = 0;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SimBarrier::Modes)

// libFuzzer target for the barrier controller's Modbus TCP answers: the bytes on the link as the barrier watches them
// (the unit and the length of each frame, which the Modbus client does not look at), each frame as the client decodes
// it, and the registers of each read as the barrier turns them into its state. The first byte is the unit the barrier
// asks, the second how many bytes each read of the link brings; the rest is what the controller sends. Besides the
// sanitizers' findings it checks that the way the bytes are cut into reads never changes what the barrier counts,
// that it keeps no more than one frame's start, and that after each answer the state, its reason, the priority flag,
// the loops and the open flag are what the words say.
#include "FuzzSupport.h"

#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "lane/Barrier.h"

#include <QModbusDataUnit>
#include <QModbusPdu>
#include <QModbusTcpClient>

#include <memory>

namespace {

using manager::Barrier;

constexpr int HeaderSize = 7;
constexpr int LongestFrame = 6 + 254;

// The Modbus client's own decoding of an answer.
class Decoder : public QModbusTcpClient
{
public:
    bool decode(const QModbusResponse& response, QModbusDataUnit& unit) { return processResponse(response, &unit); }
};

QVariantMap defaults()
{
    QVariantMap table = ConfigDefaults::table();
    // No controller: the barrier makes no connection, and the answers come from here.
    table.insert(QStringLiteral("barrier/url"), QString());
    return table;
}

struct Lane
{
    Config config { fuzz::scratch() + QStringLiteral("/barrier.conf"), defaults() };
    Decoder decoder;
};

Lane& lane()
{
    static Lane* made = new Lane;
    return *made;
}

bool sameCounts(const Barrier::FrameCounts& a, const Barrier::FrameCounts& b)
{
    return a.foreign == b.foreign && a.broken == b.broken && a.lastForeignUnit == b.lastForeignUnit;
}

quint64 total(const QHash<quint8, quint64>& counts)
{
    quint64 sum = 0;
    for (const quint64 count : counts)
        sum += count;
    return sum;
}

void checkState(const Barrier& barrier, const QVector<quint16>& registers)
{
    const quint32 status = quint32(registers.at(0)) << 16 | registers.at(1);
    const quint16 loopA = registers.at(4);
    const quint16 loopB = registers.at(5);
    switch (barrier.state()) {
    case Barrier::Ready:
        fuzz::check(barrier.reason().isEmpty(), "Ready with a reason");
        break;
    case Barrier::Busy:
        fuzz::check(barrier.reason() == QLatin1String("Opening") || barrier.reason() == QLatin1String("Closing"),
            "Busy for another reason than a moving boom");
        break;
    case Barrier::Error:
        fuzz::check(!barrier.reason().isEmpty(), "Error without a reason");
        break;
    default:
        fuzz::check(false, "a state other than Ready, Busy or Error after an answer");
    }
    // A moving boom's state is its movement's; one at rest and ready is Ready, unless a loop is in error.
    if (status & (1u << 21))
        fuzz::check(barrier.reason() == QLatin1String("Closing") || barrier.state() == Barrier::Error,
            "a closing boom not said to be closing");
    fuzz::check(barrier.isPriority() == bool(status & (1u << 13)), "the priority flag is not the word's");
    fuzz::check(barrier.loopA() == bool(loopA & 1) && barrier.loopB() == bool(loopB & 1), "a loop is not its word's");
    if ((status & (1u << 23)) && !(status & (1u << 20)))
        fuzz::check(barrier.isOpen(), "an open boom not said to be open");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::start();
    lane();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    fuzz::begin();
    const int unit = data[0];
    const int chunk = data[1] % 64 + 1;
    const QByteArray link(reinterpret_cast<const char*>(data) + 2, int(size) - 2);

    // The link as one read, and cut into reads of the chunk size: the same frames, the same counts.
    QByteArray whole = link;
    Barrier::FrameCounts once;
    Barrier::scanFrames(whole, unit, once);
    QByteArray cut;
    Barrier::FrameCounts inReads;
    for (int offset = 0; offset < link.size(); offset += chunk) {
        cut += link.mid(offset, chunk);
        Barrier::scanFrames(cut, unit, inReads);
        fuzz::check(cut.size() < LongestFrame, "more than one frame's start kept");
    }
    // Up to a length no frame can have: from there on the barrier gives the link up, and what it finds after such a
    // length depends on where the reads end.
    bool framed = true;
    for (int at = 0; framed && link.size() - at >= HeaderSize;) {
        const int length = quint8(link.at(at + 4)) << 8 | quint8(link.at(at + 5));
        framed = length >= 2 && length <= LongestFrame - 6;
        at += 6 + length;
    }
    if (framed)
        fuzz::check(sameCounts(once, inReads) && whole == cut, "the reads' cut changed what was counted");

    // Frame by frame: a frame the barrier counts as broken or foreign is a failed read; a clean answer is decoded as
    // the client decodes it, and its registers are the barrier's poll answer.
    Barrier barrier(lane().config);
    QByteArray rest = link;
    while (rest.size() >= HeaderSize) {
        const int length = quint8(rest.at(4)) << 8 | quint8(rest.at(5));
        if (length < 2 || rest.size() < 6 + length)
            break;
        QByteArray frame = rest.left(6 + length);
        rest.remove(0, 6 + length);
        const QByteArray pdu = frame.mid(HeaderSize, length - 1);
        Barrier::FrameCounts counts;
        Barrier::scanFrames(frame, unit, counts);
        fuzz::check(frame.isEmpty(), "a whole frame left behind");

        const auto code = QModbusPdu::FunctionCode(quint8(pdu.at(0)));
        QModbusDataUnit values(
            QModbusDataUnit::HoldingRegisters, Barrier::FirstStatusRegister, quint16(Barrier::StatusRegisterCount));
        const bool clean = total(counts.broken) == 0 && total(counts.foreign) == 0;
        const bool decoded = clean && code == QModbusPdu::ReadHoldingRegisters
            && lane().decoder.decode(QModbusResponse(code, pdu.mid(1)), values);
        const QVector<quint16> registers = decoded ? values.values() : QVector<quint16>();
        barrier.answerPoll(registers);
        if (registers.size() >= Barrier::StatusRegisterCount)
            checkState(barrier, registers);
    }
    return 0;
}

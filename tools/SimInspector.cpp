/*
 * Simulates the system inspector peer on topics under a base. It answers "/get" messages with
 * documents for the audio volume and for fixed processor, memory and disk figures, and it takes
 * volume settings and sound requests as plain messages. Reboot and shutdown are taken only through
 * the request path. On connecting and on coming online, publishAll sends every document again.
 * Both handlers take a fault for the method before doing any work and pass it on to answer or
 * reply. The state is the volume, the files played and the power requests, all shown in snapshot
 * and changed only by these handlers.
 */
#include "tools/SimInspector.h"

#include <QJsonArray>

#include <QJsonDocument>

const QString SimInspector::Reboot = QStringLiteral("reboot");
const QString SimInspector::Shutdown = QStringLiteral("shutdown");

namespace {

const QString AudioGet = QStringLiteral("/audio/get");
const QString AudioSet = QStringLiteral("/audio/set");
const QString AudioPlay = QStringLiteral("/audio/play");
const QString CpuGet = QStringLiteral("/stats/cpu/get");
const QString MemoryGet = QStringLiteral("/stats/memory/get");
const QString DiskGet = QStringLiteral("/stats/disk/get");
const QString PowerReboot = QStringLiteral("/power/reboot");
const QString PowerShutdown = QStringLiteral("/power/shutdown");

// The one audio card of the terminal.
const QString Internal = QStringLiteral("internal");

// Fixed figures: the terminal asks for them but shows none.
QJsonObject statistics(const QString& suffix)
{
    // Only these two exact suffixes are matched; any other suffix, "/stats/disk" included, gets
    // the disk figures.
    if (suffix == QLatin1String("/stats/cpu"))
        return { { QStringLiteral("cores"), 4 }, { QStringLiteral("usage"), 12.5 } };
    if (suffix == QLatin1String("/stats/memory"))
        return { { QStringLiteral("totalMiB"), 4096 }, { QStringLiteral("usedMiB"), 1310 } };
    return { { QStringLiteral("totalMiB"), 29818 }, { QStringLiteral("usedMiB"), 6214 } };
}

std::optional<QJsonObject> parseObject(const QByteArray& payload)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    // A parse error and valid JSON that is not an object, such as an array, both give nullopt, so
    // callers report one message for either.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace

SimInspector::SimInspector(const Options& options, Sequence sequence, QObject* parent)
    : SimService(std::move(sequence), QStringLiteral("inspector"), options.base, options.clientId, parent)
{
}

SimPeerType SimInspector::type()
{
    return SimPeerType(QStringLiteral("inspector"),
        QStringLiteral("system inspector: audio volume, sounds played, processor, memory and disk statistics, "
                       "reboot and shutdown requests (recorded, never carried out)"),
        [](SimSettings& settings) -> std::unique_ptr<SimPeer> {
            // The factory reads the base topic and client id from the settings; the base falls
            // back to the option's default declared below.
            Options options;
            options.base = settings.value(QStringLiteral("inspector-base"));
            options.clientId = settings.clientId(QStringLiteral("inspector"));
            return std::make_unique<SimInspector>(options, settings.sequence());
        })
        .absent(QStringLiteral("The system inspector is not simulated"))
        .option(QStringLiteral("inspector-base"),
            QStringLiteral("Base topic of the system inspector (default orvo/inspector)."), QStringLiteral("topic"),
            QStringLiteral("orvo/inspector"))
        .failures(QStringLiteral("those of every endpoint; a volume outside 0 to 100 is refused and the unchanged "
                                 "one published again."));
}

QJsonObject SimInspector::snapshot() const
{
    QJsonObject snapshot = SimService::snapshot();
    snapshot.insert(QStringLiteral("volume"), m_volume);
    snapshot.insert(QStringLiteral("played"), QJsonArray::fromStringList(m_played));
    snapshot.insert(QStringLiteral("power"), QJsonArray::fromStringList(m_powerRequests));
    return snapshot;
}

QStringList SimInspector::methods() const
{
    // handleMessage also uses this list as a filter, so a method left out here is ignored even
    // when a branch below handles it.
    return { AudioGet, AudioSet, AudioPlay, CpuGet, MemoryGet, DiskGet, PowerReboot, PowerShutdown };
}

QJsonObject SimInspector::info() const
{
    return { { QStringLiteral("service"), QJsonObject { { QStringLiteral("version"), QStringLiteral("sim-1.0") } } } };
}

QJsonObject SimInspector::onlineStatus() const
{
    return { { QStringLiteral("service"), true } };
}

QJsonObject SimInspector::audioDocument() const
{
    // Has the shape {"internal": {"volume": 50}} at the initial volume; setVolume reads the same
    // path, so a published document can be sent back unchanged as a setting.
    return { { Internal, QJsonObject { { QStringLiteral("volume"), m_volume } } } };
}

QList<SimService::Document> SimInspector::statsDocuments() const
{
    QList<Document> documents;
    // Each suffix serves both as the document's topic suffix and as the key that statistics()
    // matches on.
    for (const char* suffix : { "/stats/cpu", "/stats/memory", "/stats/disk" })
        documents.append({ QString::fromLatin1(suffix), statistics(QString::fromLatin1(suffix)) });
    return documents;
}

void SimInspector::onConnected()
{
    publishAll();
}

void SimInspector::onOnline()
{
    publishAll();
}

void SimInspector::publishAll()
{
    // Audio goes out first, then cpu, memory and disk in that order.
    publishDocument(QStringLiteral("/audio"), audioDocument());
    for (const Document& document : statsDocuments())
        publishDocument(document.suffix, document.content);
}

void SimInspector::handleMessage(const Request& message)
{
    const QString& method = message.method;
    // The power requests come in the request convention only.
    if (!methods().contains(method) || method == PowerReboot || method == PowerShutdown)
        return;
    // takeFault is called for every accepted method, including /audio/play, which sends no answer.
    const std::optional<Fault> fault = takeFault(method);
    if (dropsMessage(message, fault))
        return;

    if (method == AudioGet) {
        answer({ { QStringLiteral("/audio"), audioDocument() } }, fault);
    } else if (method == AudioSet) {
        const QString error = setVolume(message.payload);
        // On success this logs the new volume, e.g. "Volume 70"; on refusal it logs the reason
        // returned by setVolume.
        log(error.isEmpty() ? QStringLiteral("Volume %1").arg(m_volume) : QStringLiteral("Refused volume: ") + error);
        // Refused, the unchanged volume goes out: the terminal shows the volume only as reported.
        answer({ { QStringLiteral("/audio"), audioDocument() } }, fault);
    } else if (method == AudioPlay) {
        // No answer is sent for a sound; only a refusal is logged here, because play() logs a
        // success itself.
        const QString error = play(message.payload);
        if (!error.isEmpty())
            log(QStringLiteral("Refused sound: ") + error);
    } else {
        // Only the three statistics methods reach this branch. "/stats/memory/get" minus the four
        // characters of "/get" gives "/stats/memory", which is both the answer's suffix and the
        // key for statistics().
        const QString suffix = method.chopped(QStringLiteral("/get").size());
        answer({ { suffix, statistics(suffix) } }, fault);
    }
}

QString SimInspector::setVolume(const QByteArray& payload)
{
    const std::optional<QJsonObject> document = parseObject(payload);
    if (!document)
        return QStringLiteral("A volume setting must be a JSON object");
    const QJsonValue volume = document->value(Internal).toObject().value(QStringLiteral("volume"));
    if (!volume.isDouble() || volume.toDouble() != volume.toInt() || volume.toInt() < 0 || volume.toInt() > 100)
        return QStringLiteral("The internal card's volume must be a whole number from 0 to 100");
    // changed is emitted only when the volume really differs, so setting 50 twice notifies once.
    if (m_volume != volume.toInt()) {
        m_volume = volume.toInt();
        emit changed();
    }
    return {};
}

QString SimInspector::play(const QByteArray& payload)
{
    const std::optional<QJsonObject> document = parseObject(payload);
    if (!document)
        return QStringLiteral("A sound request must be a JSON object");
    const QString device = document->value(QStringLiteral("device")).toString();
    // A missing or non-text "device" becomes an empty string and is refused as an unknown card.
    if (device != Internal)
        return QStringLiteral("Unknown audio card: ") + device;
    const QJsonValue file = document->value(QStringLiteral("filepath"));
    if (!file.isString() || file.toString().isEmpty())
        return QStringLiteral("\"filepath\" must be a file's path");
    // Files are appended in the order they arrive, repeats included.
    m_played.append(file.toString());
    log(QStringLiteral("Playing ") + file.toString());
    emit changed();
    return {};
}

void SimInspector::handleRequest(const Request& request)
{
    // Every other method goes to the base request handling; only the two power methods are handled
    // here.
    if (request.method != PowerReboot && request.method != PowerShutdown) {
        SimService::handleRequest(request);
        return;
    }
    bool done = false;
    const std::optional<Fault> fault = takeRequestFault(request, &done);
    // When takeRequestFault reports the request done, nothing is recorded or replied here.
    if (done)
        return;
    const QString action = request.method == PowerReboot ? Reboot : Shutdown;
    // Recorded only: the desk's computer stays up.
    m_powerRequests.append(action);
    log(QStringLiteral("System %1 requested").arg(action));
    // The reply goes out before the signals, so a listener of powerRequested finds the request
    // already in powerRequests() and answered.
    reply(request, { { QStringLiteral("completed"), true } }, fault);
    emit powerRequested(action);
    emit changed();
}

/*
 * Simulates a software update service that answers four plain messages: "/status/get", "/check",
 * "/trigger" and "/install". A download or installation is a queue of closures in m_steps, drained
 * one per tick of a single-shot timer. begin() marks the service busy and answers with the status,
 * runSteps() fills the queue, nextStep() runs one entry per tick, and end() clears the busy flag
 * and publishes the final status and report. The one-shot step faults are copied and cleared when
 * a run starts, so each one affects exactly one download or installation. type() declares the
 * options and control commands that build and steer the peer.
 */
#include "tools/SimUpdate.h"

#include <QJsonDocument>

#include <iterator>

// These are the texts of the status "state" member. restingState() picks between UpToDate and
// ReadyToInstall; the other four are set while a run is busy or after it fails.
const QString SimUpdate::UpToDate = QStringLiteral("Up to date");
const QString SimUpdate::ReadyToInstall = QStringLiteral("Ready to install");
const QString SimUpdate::DownloadingState = QStringLiteral("Downloading");
const QString SimUpdate::DownloadFailedState = QStringLiteral("Download failed");
const QString SimUpdate::InstallingState = QStringLiteral("Installing");
const QString SimUpdate::InstallationFailedState = QStringLiteral("Installation failed");

namespace {

// handleMessage compares these with Request::method, so they keep the leading slash; methods()
// returns the same four, and any other method is ignored before a fault is taken.
const QString StatusGet = QStringLiteral("/status/get");
const QString Check = QStringLiteral("/check");
const QString Trigger = QStringLiteral("/trigger");
const QString Install = QStringLiteral("/install");

// These are the percentages of the progress reports that come before the last one. A step fault at
// 50 yields reports at 0 and 25, and the failure then takes the third slot.
const int StepPercents[] = { 0, 25, 50, 75 };

} // namespace

// The state starts at UpToDate, which matches restingState() because nothing is pending yet; a
// negative step time is clamped to 0.
SimUpdate::SimUpdate(const Options& options, Sequence sequence, QObject* parent)
    : SimService(std::move(sequence), QStringLiteral("update"), options.base, options.clientId, parent)
    , m_current(options.installedVersion)
    , m_state(UpToDate)
    , m_stepMs(qMax(0, options.stepMs))
{
    // The timer is single-shot, so nextStep re-arms it only while steps remain; downloads and
    // installations share it, and m_busy keeps a second run from starting.
    m_stepTimer.setSingleShot(true);
    connect(&m_stepTimer, &QTimer::timeout, this, &SimUpdate::nextStep);
}

SimPeerType SimUpdate::type()
{
    return SimPeerType(QStringLiteral("update"),
        QStringLiteral("software update service: installed and pending versions, check, download and installation "
                       "in steps"),
        [](SimSettings& settings) -> std::unique_ptr<SimPeer> {
            Options options;
            options.base = settings.value(QStringLiteral("update-base"));
            options.clientId = settings.clientId(QStringLiteral("update"));
            options.installedVersion = settings.value(QStringLiteral("update-version"));
            // One step defaults to 20 ms under fast settings, otherwise 700 ms.
            options.stepMs = settings.number(QStringLiteral("update-step-ms"), settings.fast() ? 20 : 700, 0);
            return std::make_unique<SimUpdate>(options, settings.sequence());
        })
        .absent(QStringLiteral("The update service is not simulated"))
        .option(QStringLiteral("update-base"),
            QStringLiteral("Base topic of the software update service (default orvo/update)."), QStringLiteral("topic"),
            QStringLiteral("orvo/update"))
        .option(QStringLiteral("update-version"), QStringLiteral("Installed software version (default 1.0.0)."),
            QStringLiteral("version"), QStringLiteral("1.0.0"))
        .option(QStringLiteral("update-step-ms"),
            QStringLiteral("Time of one step of a download or installation (default 700, 20 with --fast)."),
            QStringLiteral("ms"))
        .command<SimUpdate>(QStringLiteral("downloadFailsNext"), QStringLiteral("{percent?, text?}"),
            QStringLiteral("The next download fails when it reaches percent (default 50), reported with the text "
                           "(default \"Download failed\")."),
            [](SimUpdate& update, SimArgs& args) -> QString {
                const int percent = args.number(QStringLiteral("percent"), 50);
                const QString text = args.text(QStringLiteral("text"), QStringLiteral("Download failed"));
                // When an argument could not be read, nothing is set, and the empty text returned
                // is the same as on success.
                if (!args.ok())
                    return {};
                if (!update.failDownloadNext(percent, text))
                    return QStringLiteral("A download fails at 0 to 100 percent");
                return {};
            })
        .example(QStringLiteral(R"({"cmd":"downloadFailsNext","percent":50,"text":"Checksum mismatch"})"),
            QStringLiteral("the next download fails halfway"))
        .command<SimUpdate>(QStringLiteral("installFailsNext"), QStringLiteral("{code, percent?, text?}"),
            QStringLiteral("The next installation fails with code 102, 103 or 104 when it reaches percent "
                           "(default 50), reported with the text (default \"Installation failed\")."),
            [](SimUpdate& update, SimArgs& args) -> QString {
                // A code left at its default of 0 fails failInstallNext's 102 to 104 range check,
                // so the command is refused.
                const int code = args.number(QStringLiteral("code"), 0, true);
                const int percent = args.number(QStringLiteral("percent"), 50);
                const QString text = args.text(QStringLiteral("text"), QStringLiteral("Installation failed"));
                if (!args.ok())
                    return {};
                if (!update.failInstallNext(code, percent, text))
                    return QStringLiteral("An installation fails with code 102, 103 or 104 at 0 to 100 percent");
                return {};
            })
        .example(
            QStringLiteral(R"({"cmd":"installFailsNext","code":103})"), QStringLiteral("the next installation fails"))
        .command<SimUpdate>(QStringLiteral("versions"), QStringLiteral("{current?, pending}"),
            QStringLiteral("The installed version (by default the one installed now) and the version downloaded and "
                           "pending installation (\"\" for none), as after an earlier download; refused while a "
                           "download or installation runs."),
            [](SimUpdate& update, SimArgs& args) -> QString {
                // "current" defaults to the installed version, so a command that gives only
                // "pending" leaves the installed version as it is.
                const QString current = args.text(QStringLiteral("current"), update.current());
                const QString pending = args.text(QStringLiteral("pending"));
                if (!args.ok())
                    return {};
                if (!update.setVersions(current, pending))
                    return QStringLiteral("A download or installation runs");
                return {};
            })
        .example(QStringLiteral(R"({"cmd":"versions","pending":"1.1.0"})"),
            QStringLiteral("version 1.1.0 is downloaded, ready to install"))
        .command<SimUpdate>(QStringLiteral("updateManager"), QStringLiteral("{value}"),
            QStringLiteral("The update manager runs or not; while not, the status says {\"updateman\":false} and "
                           "checks, downloads and installations are refused."),
            [](SimUpdate& update, SimArgs& args) -> QString {
                const bool value = args.flag(QStringLiteral("value"));
                if (args.ok())
                    update.setManagerRunning(value);
                return {};
            })
        .failures(QStringLiteral("a download that fails (downloadFailsNext), an installation that fails with code "
                                 "102, 103 or 104 (installFailsNext), the update manager not running "
                                 "(updateManager), and those of every endpoint."));
}

QJsonObject SimUpdate::snapshot() const
{
    QJsonObject snapshot = SimService::snapshot();
    snapshot.insert(QStringLiteral("managerRunning"), m_managerRunning);
    snapshot.insert(QStringLiteral("current"), m_current);
    snapshot.insert(QStringLiteral("pending"), m_pending);
    snapshot.insert(QStringLiteral("state"), m_state);
    snapshot.insert(QStringLiteral("stepMs"), m_stepMs);
    return snapshot;
}

QStringList SimUpdate::methods() const
{
    return { StatusGet, Check, Trigger, Install };
}

bool SimUpdate::setVersions(const QString& current, const QString& pending)
{
    // This is refused while busy because the queued closures would later overwrite m_current or
    // m_pending when the run ends.
    if (m_busy)
        return false;
    m_current = current;
    m_pending = pending;
    // The state is recomputed from pending, which also clears a failed state: pending "1.1.0"
    // gives "Ready to install", and "" gives "Up to date".
    m_state = restingState();
    publishStatus();
    emit changed();
    return true;
}

void SimUpdate::setManagerRunning(bool running)
{
    // Setting the same value again is a no-op, so it logs nothing and emits no changed signal.
    if (m_managerRunning == running)
        return;
    m_managerRunning = running;
    log(running ? QStringLiteral("Update manager running") : QStringLiteral("Update manager not running"));
    publishStatus();
    emit changed();
}

void SimUpdate::setStepMs(int ms)
{
    m_stepMs = qMax(0, ms);
    emit changed();
}

bool SimUpdate::failDownloadNext(int percent, const QString& text)
{
    // A percent of 0 makes the download fail at its first step, before any progress report goes
    // out.
    if (percent < 0 || percent > 100)
        return false;
    m_downloadFault = StepFault { DownloadFailed, percent, text };
    emit changed();
    return true;
}

bool SimUpdate::failInstallNext(int code, int percent, const QString& text)
{
    // Only codes 102, 103 and 104 are accepted, since these are the installation failure codes the
    // progress reports carry.
    if (code < 102 || code > 104 || percent < 0 || percent > 100)
        return false;
    m_installFault = StepFault { code, percent, text };
    emit changed();
    return true;
}

void SimUpdate::clearUpdateFaults()
{
    m_downloadFault.reset();
    m_installFault.reset();
    emit changed();
}

QString SimUpdate::restingState() const
{
    return m_pending.isEmpty() ? UpToDate : ReadyToInstall;
}

QJsonObject SimUpdate::onlineStatus() const
{
    // statusDocument() uses this while online; offline, {"service": false} replaces it.
    return {
        { QStringLiteral("updateman"), m_managerRunning },
        { QStringLiteral("service"), true },
        // The service's way of saying that no version is installed.
        { QStringLiteral("version"), m_current.isEmpty() ? QStringLiteral("0") : m_current },
        { QStringLiteral("pending"), m_pending },
        { QStringLiteral("state"), m_state },
    };
}

SimService::Document SimUpdate::progress(const QString& description, int percent, int code)
{
    // Progress reports are events and are not retained; the "progress" member carries the code.
    return { QStringLiteral("/progress"),
        { { QStringLiteral("description"), description }, { QStringLiteral("percent"), percent },
            { QStringLiteral("progress"), code } },
        false };
}

void SimUpdate::handleMessage(const Request& message)
{
    const QString& method = message.method;
    // Unknown methods return before takeFault, so a fault queued for another method stays queued.
    if (!methods().contains(method))
        return;
    const std::optional<Fault> fault = takeFault(method);
    if (dropsMessage(message, fault))
        return;

    // The status request is answered even while busy or while the update manager is stopped.
    if (method == StatusGet) {
        answer({ status() }, fault);
        return;
    }
    // While busy, a check still gets the current status, but a trigger or install gets no answer
    // at all.
    if (m_busy) {
        // The running step's reports answer for it.
        log(QStringLiteral("Busy: %1 ignored while %2").arg(method, m_state));
        if (method == Check)
            answer({ status() }, fault);
        return;
    }
    // The status sent here carries {"updateman": false}, and that is the refusal.
    if (!m_managerRunning) {
        log(QStringLiteral("Update manager not running: %1 refused").arg(method));
        answer({ status() }, fault);
        return;
    }

    if (method == Check) {
        // For example, pending "1.1.0" reports "Version 1.1.0 ready to install" with percent 100
        // and code 200.
        const QString found = m_pending.isEmpty() ? QStringLiteral("No updates available")
                                                  : QStringLiteral("Version %1 ready to install").arg(m_pending);
        answer({ status(), progress(found, 100, CheckDone) }, fault);
    } else if (method == Trigger) {
        // An error text is returned only for an invalid payload; on success startDownload has
        // already answered through begin().
        const QString error = startDownload(message.payload, fault);
        if (!error.isEmpty()) {
            log(QStringLiteral("Refused download: ") + error);
            // A refused download never becomes busy: it moves straight to the failed state and
            // reports percent 0 with code 101.
            m_state = DownloadFailedState;
            answer({ status(), progress(error, 0, DownloadFailed) }, fault);
            emit changed();
        }
    } else if (method == Install) {
        // With nothing pending, only the status is sent, and the state is left unchanged.
        if (m_pending.isEmpty()) {
            log(QStringLiteral("Nothing to install"));
            answer({ status() }, fault);
            return;
        }
        startInstall(fault);
    }
}

QString SimUpdate::startDownload(const QByteArray& payload, const std::optional<Fault>& fault)
{
    QJsonParseError parseError {};
    const QJsonDocument json = QJsonDocument::fromJson(payload, &parseError);
    // The payload must be a JSON object with non-empty strings "v" and "uri". "md5" may be absent
    // but otherwise must be a string, and other members are not checked.
    if (parseError.error != QJsonParseError::NoError || !json.isObject())
        return QStringLiteral("A download request must be a JSON object");
    const QJsonObject document = json.object();
    const QJsonValue version = document.value(QStringLiteral("v"));
    const QJsonValue uri = document.value(QStringLiteral("uri"));
    const QJsonValue md5 = document.value(QStringLiteral("md5"));
    if (!version.isString() || version.toString().isEmpty())
        return QStringLiteral("\"v\" must name a version");
    if (!uri.isString() || uri.toString().isEmpty())
        return QStringLiteral("\"uri\" must be a download address");
    if (!md5.isUndefined() && !md5.isString())
        return QStringLiteral("\"md5\" must be a text");

    const QString v = version.toString();
    log(QStringLiteral("Downloading %1 from %2").arg(v, uri.toString()));
    // The fault is copied and cleared before the steps run, so a fault set during this download
    // applies to the next one.
    const std::optional<StepFault> stepFault = m_downloadFault;
    m_downloadFault.reset();
    begin(DownloadingState, fault, [this, v, stepFault] {
        runSteps(
            Downloading, QStringLiteral("Downloading ") + v, stepFault,
            [this, v] {
                // The pending version is set before end(), so the status end() publishes already
                // says "Ready to install" with this version.
                m_pending = v;
                end(ReadyToInstall, progress(QStringLiteral("Downloaded ") + v, 100, Downloading));
            },
            [this](const StepFault& failure) {
                end(DownloadFailedState, progress(failure.text, failure.percent, failure.code));
            });
    });
    return {};
}

void SimUpdate::startInstall(const std::optional<Fault>& fault)
{
    // The version is captured when the install starts and carried into the closures by value.
    const QString v = m_pending;
    log(QStringLiteral("Installing ") + v);
    const std::optional<StepFault> stepFault = m_installFault;
    m_installFault.reset();
    begin(InstallingState, fault, [this, v, stepFault] {
        runSteps(
            Installing, QStringLiteral("Installing ") + v, stepFault,
            [this, v] {
                // A successful install moves pending to current and clears pending, which makes
                // the resting state "Up to date".
                m_current = v;
                m_pending.clear();
                end(UpToDate, progress(QStringLiteral("Installed ") + v, 100, Installed));
            },
            [this](const StepFault& failure) {
                end(InstallationFailedState, progress(failure.text, failure.percent, failure.code));
            });
    });
}

void SimUpdate::begin(const QString& state, const std::optional<Fault>& fault, std::function<void()> steps)
{
    m_busy = true;
    m_state = state;
    emit changed();
    // A late answer holds back the steps too, so that the status that starts them still comes first.
    auto start = [this, fault, steps] {
        // LateReply is removed because the delay has already been served by the timer; other fault
        // kinds, such as a malformed answer, still apply to the status.
        std::optional<Fault> rest = fault;
        if (rest && rest->kind == Fault::LateReply)
            rest.reset();
        answer({ status() }, rest);
        steps();
    };
    // A LateReply with a zero delay starts at once, like no fault.
    if (fault && fault->kind == Fault::LateReply && fault->delayMs > 0)
        QTimer::singleShot(fault->delayMs, this, start);
    else
        start();
}

void SimUpdate::runSteps(int code, const QString& description, const std::optional<StepFault>& fault,
    std::function<void()> finish, std::function<void(const StepFault&)> fail)
{
    // Each run starts from an empty queue and appends one closure per step.
    m_steps.clear();
    for (const int percent : StepPercents) {
        // With a step fault at 30, the queue holds reports at 0 and 25 and then the failure; with
        // a fault at 0, it holds the failure alone.
        if (fault && fault->percent <= percent) {
            m_steps.append([fail, fault] { fail(*fault); });
            break;
        }
        m_steps.append([this, description, percent, code] {
            const Document report = progress(description, percent, code);
            publishEvent(report.suffix, report.content);
        });
    }
    // Without a fault, four reports are followed by finish, five steps in all. A fault between 76
    // and 100 gets all four reports and then the failure in place of finish.
    if (!fault || fault->percent > StepPercents[std::size(StepPercents) - 1]) {
        if (fault)
            m_steps.append([fail, fault] { fail(*fault); });
        else
            m_steps.append(finish);
    }
    // The first step runs only after one step time, not immediately.
    m_stepTimer.start(m_stepMs);
}

void SimUpdate::nextStep()
{
    // This guards against a timeout that fires with nothing queued.
    if (m_steps.isEmpty())
        return;
    // The step is taken off the queue before it runs, and the timer is re-armed only if more steps
    // remain, so it stops after finish or fail.
    const std::function<void()> step = m_steps.takeFirst();
    step();
    if (!m_steps.isEmpty())
        m_stepTimer.start(m_stepMs);
}

void SimUpdate::end(const QString& state, const Document& report)
{
    // Busy is cleared first, so any message handled after this point can start a new check,
    // download or install.
    m_busy = false;
    m_state = state;
    log(QStringLiteral("%1: %2").arg(state, report.content.value(QStringLiteral("description")).toString()));
    publishStatus();
    publishEvent(report.suffix, report.content);
    emit changed();
}

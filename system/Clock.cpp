#include "system/Clock.h"

#include "common/ComponentLog.h"
#include "common/Utils.h"

#include <QDir>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <limits>
#include <utility>

namespace manager {

namespace {

    const ComponentLog Log(QStringLiteral("[Clock] "));

    void logCritical(const QString& text)
    {
        Log.critical(QStringLiteral("ERROR: ") + text);
    }

    QString commandLine(const QString& program, const QStringList& arguments)
    {
        return arguments.isEmpty() ? program : program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
    }

    bool isIPv4Address(const QString& text)
    {
        static const QRegularExpression dottedQuad(
            QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\z"));
        const QRegularExpressionMatch match = dottedQuad.match(text);
        if (!match.hasMatch())
            return false;
        for (int i = 1; i <= 4; ++i) {
            if (match.captured(i).toInt() > 255)
                return false;
        }
        return true;
    }

    bool isIPv6Address(const QString& text)
    {
        // Plain addresses only: a scope suffix ("%eth0") means nothing to the time service.
        static const QRegularExpression characters(QStringLiteral("^[0-9A-Fa-f:.]+\\z"));
        return text.contains(QLatin1Char(':')) && characters.match(text).hasMatch()
            && QHostAddress(text).protocol() == QAbstractSocket::IPv6Protocol;
    }

    bool isHostName(const QString& text)
    {
        static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\z"));
        static const QRegularExpression digits(QStringLiteral("^[0-9]+\\z"));
        if (text.isEmpty() || text.size() > 253)
            return false;
        const QStringList labels = text.split(QLatin1Char('.'));
        for (const QString& part : labels) {
            if (!label.match(part).hasMatch())
                return false;
        }
        // A name whose last label is all digits can only be a malformed IPv4 address.
        return !digits.match(labels.last()).hasMatch();
    }

    // The server text ends up in a stream-editor expression run as root: only letters, digits, '-', '.', ':' and
    // single spaces can pass, none of which the editor gives a meaning.
    bool isValidNtpServerList(const QString& text)
    {
        const QStringList servers = text.split(QLatin1Char(' '));
        for (const QString& server : servers) {
            if (!isHostName(server) && !isIPv4Address(server) && !isIPv6Address(server))
                return false;
        }
        return true;
    }

} // namespace

Clock::Clock(QObject* parent)
    : QObject(parent)
    , m_ownRunner(std::make_unique<ProcessRunner>())
    , m_runner(*m_ownRunner)
    , m_options()
{
    start();
}

Clock::Clock(CommandRunner& runner, const Options& options, QObject* parent)
    : QObject(parent)
    , m_runner(runner)
    , m_options(options)
{
    start();
}

Clock::~Clock() = default;

void Clock::start()
{
    m_timezones = readTimezones();
    initTimer(m_options.refreshIntervalMsec);
    // The values are there from construction on, as the zone list is; the refreshes after run without blocking.
    refreshStatus();
    refreshConfig();
}

void Clock::setTimezone(const QString& zone)
{
    if (zone == m_timezone)
        return;
    // The zone list comes from the system itself; anything else, an empty entry of it included, is no zone.
    if (zone.isEmpty() || !m_timezones.contains(zone)) {
        logCritical(QStringLiteral("Refusing time zone '%1' : not a known time zone").arg(Utils::printable(zone)));
        return;
    }
    executeCmd(QStringLiteral("timedatectl"), { QStringLiteral("set-timezone"), zone });
    // Whatever the system now reports wins: the new zone, or the old one when the command failed.
    refreshStatus();
}

void Clock::setNtpEnabled(bool enabled)
{
    if (enabled == m_ntpEnabled)
        return;
    Log.info(QStringLiteral("Setting NTP : ") + (enabled ? QStringLiteral("enabled") : QStringLiteral("disabled")));
    executeCmd(QStringLiteral("timedatectl"),
        { QStringLiteral("set-ntp"), enabled ? QStringLiteral("true") : QStringLiteral("false") });
    refreshStatus();
}

void Clock::setNtpServer(const QString& server)
{
    if (server == m_ntpServer)
        return;
    if (!isValidNtpServerList(server)) {
        logCritical(QStringLiteral("Refusing NTP server '%1' : expected host names or IP addresses separated by "
                                   "single spaces")
                        .arg(Utils::printable(server)));
        return;
    }
    Log.info(QStringLiteral("Setting NTP server : ") + server);
    if (!writeNtpServer(server))
        logCritical(QStringLiteral("NTP server not set : ") + server);
    // The property follows what the file says now, whether or not the rewrite went through.
    refreshConfig();
}

void Clock::setRefreshInterval(int seconds)
{
    if (seconds < 1) {
        m_timer.stop();
        m_timer.setInterval(0);
        return;
    }
    m_timer.setInterval(Utils::cappedMsec(seconds));
    m_timer.setSingleShot(false);
    m_timer.start();
    refresh();
}

QString Clock::capture(const QString& text, const QString& pattern)
{
    return QRegularExpression(pattern).match(text).captured(1);
}

void Clock::ntpSync()
{
    Log.info(QStringLiteral("Requesting NTP sync"));
    setNtpEnabled(true);
    refresh();
}

void Clock::refresh()
{
    if (m_refreshing) {
        m_refreshAgain = true;
        return;
    }
    m_refreshing = true;
    // A change made meanwhile has read the system again after it: what this refresh read before it is stale.
    const int reads = m_syncReads;
    startCmd(QStringLiteral("timedatectl"), { QStringLiteral("status") },
        [this, reads](const std::optional<QString>& status) {
            if (reads == m_syncReads)
                applyStatus(status.value_or(QString()));
            startCmd(
                QStringLiteral("cat"), { m_options.configFile }, [this, reads](const std::optional<QString>& config) {
                    if (reads == m_syncReads)
                        applyConfig(config.value_or(QString()));
                    m_refreshing = false;
                    if (std::exchange(m_refreshAgain, false))
                        refresh();
                });
        });
}

void Clock::startCmd(const QString& program, const QStringList& arguments,
    const std::function<void(const std::optional<QString>&)>& done)
{
    m_runner.start(program, arguments, m_options.commandTimeoutMsec, this,
        [this, program, arguments, done](
            const CommandRunner::Result& result) { done(outputOf(program, arguments, result)); });
}

std::optional<QString> Clock::executeCmd(const QString& program, const QStringList& arguments)
{
    return outputOf(program, arguments, m_runner.run(program, arguments, m_options.commandTimeoutMsec));
}

std::optional<QString> Clock::outputOf(
    const QString& program, const QStringList& arguments, const CommandRunner::Result& result)
{
    const QString line = commandLine(program, arguments);
    QString failure;
    if (!result.finished)
        failure = QStringLiteral("Could not execute '%1' : error=%2").arg(line, QString::number(int(result.error)));
    else if (result.crashed)
        failure = QStringLiteral("Command crashed '%1'").arg(line);
    else if (result.exitCode != 0)
        failure = QStringLiteral("Command failed '%1' : exitCode=%2 ").arg(line, QString::number(result.exitCode));
    reportOutcome(line, failure);
    if (!failure.isEmpty())
        return std::nullopt;
    QByteArray output = result.output;
    const int nul = output.indexOf('\0');
    if (nul >= 0)
        output.truncate(nul);
    return QString::fromUtf8(output);
}

void Clock::reportOutcome(const QString& line, const QString& failure)
{
    const auto last = m_failures.find(line);
    if (failure.isEmpty()) {
        if (last != m_failures.end()) {
            Log.info(QStringLiteral("Command succeeded again '%1'").arg(line));
            m_failures.erase(last);
        }
        return;
    }
    if (last != m_failures.end() && *last == failure)
        return;
    m_failures.insert(line, failure);
    logCritical(failure);
}

QStringList Clock::readTimezones()
{
    // One zone per line; a trailing line break leaves one empty entry, a failed command a list of one empty entry.
    return executeCmd(QStringLiteral("timedatectl"), { QStringLiteral("--no-pager"), QStringLiteral("list-timezones") })
        .value_or(QString())
        .split(QLatin1Char('\n'));
}

bool Clock::writeNtpServer(const QString& server)
{
    // A private file with a name nobody can guess, not a fixed name in a world-writable directory that another user
    // could plant or read; removed when this function returns.
    QTemporaryFile copy(QDir::tempPath() + QStringLiteral("/timesyncd.conf.XXXXXX"));
    if (!copy.open()) {
        logCritical(QStringLiteral("Could not create a temporary file : ") + copy.errorString());
        return false;
    }
    copy.close();
    const QString copyPath = copy.fileName();

    const QList<QPair<QString, QStringList>> steps {
        { QStringLiteral("cp"), { QStringLiteral("-f"), m_options.configFile, copyPath } },
        { QStringLiteral("sed"),
            { QStringLiteral("-i"), QStringLiteral("-E"), QStringLiteral("s/^#?NTP=.*/NTP=%1/").arg(server),
                copyPath } },
        { QStringLiteral("cp"), { QStringLiteral("-f"), copyPath, m_options.configFile } },
        { QStringLiteral("/bin/sync"), {} },
        { QStringLiteral("systemctl"), { QStringLiteral("restart"), QStringLiteral("systemd-timesyncd") } },
    };
    // Each step builds on the one before: copying back a file the editor did not finish would damage the
    // configuration, and restarting the service on an unchanged file would report nothing.
    for (const auto& step : steps) {
        if (!executeCmd(step.first, step.second))
            return false;
    }
    return true;
}

void Clock::initTimer(int msec)
{
    connect(&m_timer, &QTimer::timeout, this, &Clock::refresh);
    m_timer.setSingleShot(false);
    m_timer.setInterval(msec);
    m_timer.start();
}

void Clock::refreshStatus()
{
    ++m_syncReads;
    applyStatus(executeCmd(QStringLiteral("timedatectl"), { QStringLiteral("status") }).value_or(QString()));
}

void Clock::applyStatus(const QString& status)
{
    if (status.isEmpty())
        return;

    const QString zone = capture(status, QStringLiteral("Time zone:\\s(.+)\\s\\("));
    if (zone != m_timezone) {
        Log.info(QStringLiteral("Timezone changed : ") + zone);
        m_timezone = zone;
        emit timezoneChanged();
    }

    const bool synced
        = capture(status, QStringLiteral("System clock synchronized:\\s(.+)\\s")).contains(QStringLiteral("yes"));
    if (synced != m_ntpSynced) {
        Log.info(
            QStringLiteral("NTP sync changed : ") + (synced ? QStringLiteral("synced") : QStringLiteral("not synced")));
        m_ntpSynced = synced;
        emit ntpSyncedChanged();
    }

    // Older systemd prints "systemd-timesyncd.service active: yes", current versions "NTP service: active" (or
    // "inactive", which contains "active", so that one is compared whole).
    bool enabled = false;
    const QString service = capture(status, QStringLiteral(".+\\.service active:\\s(.+)\\s"));
    if (!service.isEmpty())
        enabled = service.contains(QStringLiteral("yes"));
    else
        enabled = capture(status, QStringLiteral("NTP service:\\s(.+)\\s")).trimmed() == QStringLiteral("active");
    if (enabled != m_ntpEnabled) {
        Log.info(QStringLiteral("NTP status changed : ")
            + (enabled ? QStringLiteral("enabled") : QStringLiteral("disabled")));
        m_ntpEnabled = enabled;
        emit ntpEnabledChanged();
    }
}

void Clock::refreshConfig()
{
    ++m_syncReads;
    applyConfig(executeCmd(QStringLiteral("cat"), { m_options.configFile }).value_or(QString()));
}

void Clock::applyConfig(const QString& config)
{
    if (config.isEmpty())
        return;

    // The first "NTP=" with text after it wins, also in a commented line or in "FallbackNTP=": with the server line
    // commented out, the fallback servers are the ones in use.
    const QString server = capture(config, QStringLiteral("NTP=(.+)"));
    if (server != m_ntpServer) {
        Log.info(QStringLiteral("NTP server changed : ") + server);
        m_ntpServer = server;
        emit ntpServerChanged();
    }
}

} // namespace manager

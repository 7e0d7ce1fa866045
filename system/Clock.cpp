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

    // What became of a command that did not finish, beside QProcess's number for it: "error=2" alone reads as a
    // missing program (ENOENT) where the command ran out of time.
    QString unfinished(QProcess::ProcessError error)
    {
        switch (error) {
        case QProcess::FailedToStart:
            return QStringLiteral("failed to start");
        case QProcess::Crashed:
            return QStringLiteral("crashed");
        case QProcess::Timedout:
            return QStringLiteral("timed out");
        case QProcess::ReadError:
            return QStringLiteral("output not read");
        case QProcess::WriteError:
            return QStringLiteral("input not written");
        case QProcess::UnknownError:
            break;
        }
        return QStringLiteral("ended without an exit status");
    }

    const QString TimeTool = QStringLiteral("timedatectl");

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

// The commands still running end with this object, their context, and hand nothing back.
Clock::~Clock() = default;

void Clock::start()
{
    ask([this] { return readTimezones(); });
    initTimer(m_options.refreshIntervalMsec);
    refresh();
}

void Clock::ask(const std::function<QDeferred<>()>& step)
{
    m_asked = m_asked.then(this, step, step);
}

void Clock::setTimezone(const QString& zone)
{
    if (zone == m_timezone && idle())
        return;
    // The zone list comes from the system itself; anything else, an empty entry of it included, is no zone.
    if (zone.isEmpty() || !m_timezones.contains(zone)) {
        logCritical(QStringLiteral("Refusing time zone '%1' : not a known time zone").arg(Utils::printable(zone)));
        return;
    }
    // Compared again at its turn: a change asked before this one may have moved the zone meanwhile.
    ask([this, zone] {
        if (zone == m_timezone)
            return QDeferred<>::resolved();
        // Whatever the system then reports wins: the new zone, or the old one when the command failed.
        return execute({ TimeTool, { QStringLiteral("set-timezone"), zone } }, {}).then(this, [this] {
            return refreshStatus();
        });
    });
}

void Clock::setNtpEnabled(bool enabled)
{
    if (enabled == m_ntpEnabled && idle())
        return;
    ask([this, enabled] {
        if (enabled == m_ntpEnabled)
            return QDeferred<>::resolved();
        Log.info(QStringLiteral("Setting NTP : ") + (enabled ? QStringLiteral("enabled") : QStringLiteral("disabled")));
        return execute(
            { TimeTool, { QStringLiteral("set-ntp"), enabled ? QStringLiteral("true") : QStringLiteral("false") } }, {})
            .then(this, [this] { return refreshStatus(); });
    });
}

void Clock::setNtpServer(const QString& server)
{
    if (server == m_ntpServer && idle())
        return;
    if (!isValidNtpServerList(server)) {
        logCritical(QStringLiteral("Refusing NTP server '%1' : expected host names or IP addresses separated by "
                                   "single spaces")
                        .arg(Utils::printable(server)));
        emit ntpServerChanged();
        return;
    }
    ask([this, server] {
        const QString before = m_ntpServer;
        QDeferred<> changed = server == m_ntpServer ? QDeferred<>::resolved() : changeNtpServer(server);
        return changed.then(this, [this, before] {
            if (m_ntpServer == before)
                emit ntpServerChanged();
            return QDeferred<>::resolved();
        });
    });
}

QDeferred<> Clock::changeNtpServer(const QString& server)
{
    Log.info(QStringLiteral("Setting NTP server : ") + server);
    // The property follows what the file says now, whether or not the rewrite went through.
    return writeNtpServer(server).then(
        this, [this](const QString&) { return refreshConfig(); },
        [this, server](const QString&) {
            logCritical(QStringLiteral("NTP server not set : ") + server);
            return refreshConfig();
        });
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
    // One waiting is enough; one asked while a refresh runs follows it, so that it reads what a change just made.
    if (m_refreshQueued)
        return;
    m_refreshQueued = true;
    ask([this] {
        m_refreshQueued = false;
        return refreshStatus().then(this, [this] { return refreshConfig(); });
    });
}

QDeferred<QString> Clock::run(const Command& command)
{
    QDeferred<QString> output;
    m_runner.run(command.program, command.arguments, m_options.commandTimeoutMsec, this)
        .done(this, [this, command, output](const CommandRunner::Result& result) {
            const QString failure = failureOf(command, result);
            if (!failure.isEmpty()) {
                output.reject(failure);
                return;
            }
            QByteArray text = result.output;
            const int nul = text.indexOf('\0');
            if (nul >= 0)
                text.truncate(nul);
            output.resolve(QString::fromUtf8(text));
        });
    return output;
}

QDeferred<> Clock::execute(const Command& command, const std::function<void(const QString&)>& use)
{
    const auto used = [use](const QString& output) {
        if (use)
            use(output);
        return QDeferred<>::resolved();
    };
    return run(command).then(this, used, [used](const QString&) { return used(QString()); });
}

QString Clock::failureOf(const Command& command, const CommandRunner::Result& result)
{
    const QString line = commandLine(command.program, command.arguments);
    QString failure;
    if (!result.finished)
        failure = QStringLiteral("Could not execute '%1' : error=%2 (%3)")
                      .arg(line, QString::number(int(result.error)), unfinished(result.error));
    else if (result.crashed)
        failure = QStringLiteral("Command crashed '%1'").arg(line);
    else if (result.exitCode != 0)
        failure = QStringLiteral("Command failed '%1' : exitCode=%2 ").arg(line, QString::number(result.exitCode));
    reportOutcome(line, failure);
    return failure;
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

QDeferred<> Clock::readTimezones()
{
    return execute({ TimeTool, { QStringLiteral("--no-pager"), QStringLiteral("list-timezones") } },
        [this](const QString& output) {
            // One zone per line; a trailing line break leaves one empty entry, a failed command a list of one empty
            // entry. Read once; announced when it comes, since the pages may have asked for it before.
            const QStringList zones = output.split(QLatin1Char('\n'));
            if (zones != m_timezones) {
                m_timezones = zones;
                emit timezonesChanged();
            }
        });
}

QDeferred<QString> Clock::writeNtpServer(const QString& server)
{
    // A private file with a name nobody can guess, not a fixed name in a world-writable directory that another user
    // could plant or read; removed once copied back. One rewrite runs at a time.
    m_serverCopy = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/timesyncd.conf.XXXXXX"));
    if (!m_serverCopy->open()) {
        const QString failure = QStringLiteral("Could not create a temporary file : ") + m_serverCopy->errorString();
        logCritical(failure);
        m_serverCopy.reset();
        QDeferred<QString> notWritten;
        notWritten.reject(failure);
        return notWritten;
    }
    m_serverCopy->close();
    const QString copyPath = m_serverCopy->fileName();
    const QString configFile = m_options.configFile;

    // Each step builds on the one before: copying back a file the editor did not finish would damage the
    // configuration, and restarting the service on an unchanged file would report nothing.
    QDeferred<QString> copiedBack
        = run({ QStringLiteral("cp"), { QStringLiteral("-f"), configFile, copyPath } })
              .then(this,
                  [this, server, copyPath](const QString&) {
                      return run({ QStringLiteral("sed"),
                          { QStringLiteral("-i"), QStringLiteral("-E"),
                              QStringLiteral("s/^#?NTP=.*/NTP=%1/").arg(server), copyPath } });
                  })
              .then(this, [this, copyPath, configFile](const QString&) {
                  return run({ QStringLiteral("cp"), { QStringLiteral("-f"), copyPath, configFile } });
              });
    const auto removeCopy = [this](const QString&) { m_serverCopy.reset(); };
    copiedBack.done(this, removeCopy).fail(this, removeCopy);
    return copiedBack.then(this, [this](const QString&) {
        // The file holds the new server now; the sync only makes it lasting. One that is slow (a busy disk) or
        // fails says so in its own line, and does not leave the time service on the old server.
        const auto restart = [this](const QString&) {
            return run(
                { QStringLiteral("systemctl"), { QStringLiteral("restart"), QStringLiteral("systemd-timesyncd") } });
        };
        return run({ QStringLiteral("/bin/sync"), {} }).then(this, restart, restart);
    });
}

void Clock::initTimer(int msec)
{
    connect(&m_timer, &QTimer::timeout, this, &Clock::refresh);
    m_timer.setSingleShot(false);
    m_timer.setInterval(msec);
    m_timer.start();
}

QDeferred<> Clock::refreshStatus()
{
    return execute({ TimeTool, { QStringLiteral("status") } }, [this](const QString& status) { applyStatus(status); });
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

QDeferred<> Clock::refreshConfig()
{
    return execute(
        { QStringLiteral("cat"), { m_options.configFile } }, [this](const QString& config) { applyConfig(config); });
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

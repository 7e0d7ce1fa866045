#pragma once

#include "common/QDeferred.h"
#include "system/CommandRunner.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <QTimer>

#include <functional>
#include <memory>

namespace manager {

// The computer's time settings for the maintenance pages and the back office's heartbeat: the known time zones, the
// current one, whether NTP is switched on and has synchronised the clock, and the NTP server of systemd-timesyncd.
// Reads and changes them with the system's time tools through a command runner, never waiting for a command on the
// calling (GUI) thread: the event loop carries each command, and the values follow once it ends. What the clock asks
// of the system runs one step at a time in the order asked (the first reading, each refresh, each change), so that a
// reading never overtakes the change it should show. Owned by the terminal.
class Clock : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList timezones READ timezones NOTIFY timezonesChanged)
    Q_PROPERTY(QString timezone READ timezone WRITE setTimezone NOTIFY timezoneChanged)
    Q_PROPERTY(QString ntpServer READ ntpServer WRITE setNtpServer NOTIFY ntpServerChanged)
    Q_PROPERTY(bool ntpEnabled READ ntpEnabled WRITE setNtpEnabled NOTIFY ntpEnabledChanged)
    Q_PROPERTY(bool ntpSynced READ ntpSynced NOTIFY ntpSyncedChanged)
    Q_PROPERTY(int refreshInterval READ refreshInterval WRITE setRefreshInterval NOTIFY ntpSyncedChanged)

public:
    struct Options
    {
        QString configFile = QStringLiteral("/etc/systemd/timesyncd.conf");
        int refreshIntervalMsec = 10000;
        int commandTimeoutMsec = 1000;
    };

    // Runs the real system commands with the default options.
    explicit Clock(QObject* parent = nullptr);
    // The runner must outlive the clock.
    Clock(CommandRunner& runner, const Options& options, QObject* parent = nullptr);
    ~Clock() override;

    QStringList timezones() const { return m_timezones; }
    QString timezone() const { return m_timezone; }
    QString ntpServer() const { return m_ntpServer; }
    bool ntpEnabled() const { return m_ntpEnabled; }
    bool ntpSynced() const { return m_ntpSynced; }
    // In whole seconds; 0 while the periodic refresh is off.
    int refreshInterval() const { return m_timer.interval() / 1000; }

    // The setters change the system and then read it back: the property follows once the commands have ended.
    // Only a zone of `timezones` is accepted; anything else is refused with an error line.
    void setTimezone(const QString& zone);
    void setNtpEnabled(bool enabled);
    // Only host names or IP addresses separated by single spaces are accepted; anything else is refused with an
    // error line and changes nothing. Asking for another server ends with ntpServerChanged, also when the server
    // stays as it was (refused, or not written), so that a page that showed the text typed learns the outcome.
    void setNtpServer(const QString& server);
    // Seconds; below 1 switches the periodic refresh off, anything else restarts it and refreshes at once.
    void setRefreshInterval(int seconds);

    // The first capture group of the first match of pattern in text, or an empty text.
    static QString capture(const QString& text, const QString& pattern);

public slots:
    void ntpSync();
    void refresh();

signals:
    void timezonesChanged();
    void timezoneChanged();
    void ntpServerChanged();
    void ntpEnabledChanged();
    void ntpSyncedChanged();

private:
    struct Command
    {
        QString program;
        QStringList arguments;
    };

    void start();
    // Chains a step after everything asked before it, however that ended: the first reading, each refresh and each
    // change run one at a time, in the order asked.
    void ask(const std::function<QDeferred<>()>& step);
    // Whether nothing is asked of the system or on its way.
    bool idle() const { return !m_asked.isPending(); }
    // Runs the command: resolved with its standard output up to the first NUL byte, or rejected with its failure
    // (logged here).
    QDeferred<QString> run(const Command& command);
    // Runs the command and hands use its output, or an empty text when it failed; resolved either way, once use has
    // run.
    QDeferred<> execute(const Command& command, const std::function<void(const QString&)>& use);
    // Why the command failed (an empty text: it did not), said in the log.
    QString failureOf(const Command& command, const CommandRunner::Result& result);
    QDeferred<> readTimezones();
    QDeferred<> changeNtpServer(const QString& server);
    // Resolved once the time service has been restarted on the rewritten file; rejected when the copy, the edit,
    // the copy back or the restart failed (a failed sync is only said).
    QDeferred<QString> writeNtpServer(const QString& server);
    void initTimer(int msec);
    QDeferred<> refreshStatus();
    QDeferred<> refreshConfig();
    void applyStatus(const QString& status);
    void applyConfig(const QString& config);
    // Logs a command's failure (an empty text is success) when it differs from the command's last outcome: a
    // refresh that fails the same way every few seconds says so once.
    void reportOutcome(const QString& line, const QString& failure);

    std::unique_ptr<CommandRunner> m_ownRunner;
    CommandRunner& m_runner;
    const Options m_options;

    QStringList m_timezones;
    QString m_timezone;
    QString m_ntpServer;
    bool m_ntpEnabled = false;
    bool m_ntpSynced = false;
    // The last step asked of the system; resolved while nothing is.
    QDeferred<> m_asked = QDeferred<>::resolved();
    // A refresh waits in the queue: another one asked meanwhile would read the same.
    bool m_refreshQueued = false;
    QTimer m_timer;
    // The copy of the time-sync configuration that a server change edits, while it does.
    std::unique_ptr<QTemporaryFile> m_serverCopy;
    // The last failure of each command line that failed.
    QHash<QString, QString> m_failures;
};

} // namespace manager

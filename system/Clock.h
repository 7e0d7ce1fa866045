#pragma once

#include "system/CommandRunner.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace manager {

// The computer's time settings for the maintenance pages and the back office's heartbeat: the known time zones, the
// current one, whether NTP is switched on and has synchronised the clock, and the NTP server of systemd-timesyncd.
// Changes them with the system's time tools through a command runner, blocking the calling (GUI) thread for each
// command up to its time limit, and reads them again on a timer without blocking: the reading commands run while the
// event loop goes on, one refresh at a time. Owned by the terminal.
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

    // Only a zone of `timezones` is accepted; anything else is refused with an error line.
    void setTimezone(const QString& zone);
    void setNtpEnabled(bool enabled);
    // Only host names or IP addresses separated by single spaces are accepted; anything else is refused with an
    // error line and changes nothing.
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
    void start();
    // Standard output up to its first NUL byte, or nothing when the command failed (logged here).
    std::optional<QString> executeCmd(const QString& program, const QStringList& arguments);
    std::optional<QString> outputOf(
        const QString& program, const QStringList& arguments, const CommandRunner::Result& result);
    // Runs the command without waiting; done gets what executeCmd would return.
    void startCmd(const QString& program, const QStringList& arguments,
        const std::function<void(const std::optional<QString>&)>& done);
    QStringList readTimezones();
    bool writeNtpServer(const QString& server);
    void initTimer(int msec);
    void refreshStatus();
    void refreshConfig();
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
    bool m_refreshing = false;
    // A refresh asked for while one runs: one more follows it, so that it reads what a change just made.
    bool m_refreshAgain = false;
    int m_syncReads = 0; // reads made by the changes, which wait for their commands
    QTimer m_timer;
    // The last failure of each command line that failed.
    QHash<QString, QString> m_failures;
};

} // namespace manager

#pragma once

#include <QByteArray>
#include <QMutex>
#include <QtGlobal>

namespace manager {

// Process-wide sink of every log line. Components log through the Qt message functions; the one
// handler installed here stamps each line with the seconds since start and writes it to the system
// log and/or standard error. The logger also turns a numeric level into category filter rules and
// chooses the plain or coloured message pattern. Created on first use, never destroyed.
class Logger
{
public:
    enum Level { Critical = 0, Warning = 1, Info = 2, Debug = 3, All = 4 };

    static Logger& instance();

    // 0 to 4 select that level; any other number selects Info.
    void setLevel(int level);
    // A value outside 0 to 4 changes nothing.
    void setLevel(Level level);
    void setSyslog(bool enabled);
    void setStderr(bool enabled);
    void setColor(bool enabled);

    QMutex& getMutex();
    bool getSyslog() const;
    bool getStderr() const;
    double getStartTime() const;

    // The exact bytes written for one formatted message, kept apart from the handler so the format
    // can be checked without a system log.
    static int syslogPriority(QtMsgType type);
    static QByteArray syslogEntry(QtMsgType type, double elapsedSeconds, const QByteArray& text);
    static QByteArray stderrLine(double elapsedSeconds, const QByteArray& text);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger();
    ~Logger() = default;

    static void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message);

    mutable QMutex m_mutex;
    bool m_toSyslog = true;
    bool m_toStderr = false;
    double m_startTime = 0;
};

} // namespace manager

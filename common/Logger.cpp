/*
 * Routes every Qt log message of the process through one handler, which the singleton installs
 * when it is first built. The handler formats each message with the current pattern, stamps it
 * with the seconds since construction and writes it to syslog, standard error, or both. It holds
 * the same mutex the setters take, so a pattern or destination never changes halfway through a
 * message.
 */
#include "common/Logger.h"

#include <QLoggingCategory>
#include <QMutexLocker>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <syslog.h>

namespace manager {

namespace {

    // Wall-clock time with a fractional part: tv_sec 10 and tv_nsec 500000000 give 10500.0.
    double nowMilliseconds()
    {
        timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        return (double(ts.tv_sec) * 1e9 + double(ts.tv_nsec)) / 1e6;
    }

    // Qt applies rules in order, so each list first enables everything and then switches
    // severities off. Warning, for example, leaves only warning and critical lines, and the qt.*
    // categories stay silent at every level but All.
    QString filterRules(Logger::Level level)
    {
        switch (level) {
        case Logger::Critical:
            return QStringLiteral("*=true\n*.warning=false\n*.info=false\n*.debug=false\nqt.*=false");
        case Logger::Warning:
            return QStringLiteral("*=true\n*.info=false\n*.debug=false\nqt.*=false");
        case Logger::Info:
            return QStringLiteral("*=true\n*.debug=false\nqt.*=false");
        case Logger::Debug:
            return QStringLiteral("*=true\nqt.*=false");
        case Logger::All:
            break;
        }
        // All, and any value outside the enum, enables every category, Qt's own included.
        return QStringLiteral("*=true");
    }

    // Only fatal messages carry their function, place and process and thread ids; the others are
    // the bare message.
    const char plainPattern[] = "%{if-fatal}%{function} at %{file}:%{line} (%{pid}:%{threadid}:%{qthreadptr}) - "
                                "%{endif}%{message}";

    // ANSI colours: warnings yellow (33), debug magenta (35), critical and fatal red (31), each
    // reset with 39. Info stays uncoloured.
    const char colorPattern[] = "%{if-category}[%{category}] %{endif}"
                                "%{if-info}%{message}%{endif}"
                                "%{if-warning}\033[33m%{message}\033[39m%{endif}"
                                "%{if-debug}\033[35m%{message}\033[39m%{endif}"
                                "%{if-critical}\033[31m%{message}\033[39m%{endif}"
                                "%{if-fatal}%{function} at %{file}:%{line} (%{pid}:%{threadid}:%{qthreadptr}) - "
                                "\033[31m%{message}\033[39m%{endif}";

    QByteArray stamp(double elapsedSeconds)
    {
        char buffer[64];
        // Right-aligned in nine columns, in milliseconds: 12.3456 seconds gives "[   12.346] ".
        const int n = std::snprintf(buffer, sizeof buffer, "[%9.03f] ", elapsedSeconds);
        // Clamped so that a negative return from snprintf, or one longer than the buffer, never
        // makes the array read outside it.
        return QByteArray(buffer, qBound(0, n, int(sizeof buffer) - 1));
    }

} // namespace

Logger& Logger::instance()
{
    // Deliberately leaked: messages may still arrive from static destructors at exit.
    static Logger* logger = new Logger;
    return *logger;
}

Logger::Logger()
    : m_startTime(nowMilliseconds())
{
    // Defaults are a plain pattern and Info. The handler is installed only after they apply.
    setColor(false);
    setLevel(2);
    qInstallMessageHandler(&Logger::handleMessage);
}

void Logger::setLevel(int level)
{
    // 3 gives Debug, while 7 or -1 give Info.
    setLevel(level >= Critical && level <= All ? Level(level) : Info);
}

void Logger::setLevel(Level level)
{
    if (level < Critical || level > All)
        return;
    QMutexLocker lock(&m_mutex);
    QLoggingCategory::setFilterRules(filterRules(level));
}

void Logger::setSyslog(bool enabled)
{
    QMutexLocker lock(&m_mutex);
    m_toSyslog = enabled;
}

void Logger::setStderr(bool enabled)
{
    QMutexLocker lock(&m_mutex);
    m_toStderr = enabled;
}

void Logger::setColor(bool enabled)
{
    QMutexLocker lock(&m_mutex);
    qSetMessagePattern(QString::fromLatin1(enabled ? colorPattern : plainPattern));
}

QMutex& Logger::getMutex()
{
    // The lock the handler holds from formatting to writing. Holding it keeps every thread's
    // messages out meanwhile.
    return m_mutex;
}

bool Logger::getSyslog() const
{
    return m_toSyslog;
}

bool Logger::getStderr() const
{
    return m_toStderr;
}

double Logger::getStartTime() const
{
    return m_startTime;
}

int Logger::syslogPriority(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return LOG_DEBUG;
    case QtInfoMsg:
        return LOG_INFO;
    case QtWarningMsg:
        return LOG_WARNING;
    case QtCriticalMsg:
        return LOG_CRIT;
    case QtFatalMsg:
        return LOG_ERR;
    }
    return LOG_INFO;
}

QByteArray Logger::syslogEntry(QtMsgType type, double elapsedSeconds, const QByteArray& text)
{
    // Info lines carry no severity word. A warning "disk" 3.5 seconds in reads "[    3.500]
    // [warning] disk".
    const char* word = nullptr;
    switch (type) {
    case QtDebugMsg:
        word = "[debug] ";
        break;
    case QtInfoMsg:
        break;
    case QtWarningMsg:
        word = "[warning] ";
        break;
    case QtCriticalMsg:
        word = "[error] ";
        break;
    case QtFatalMsg:
        word = "[fatal] ";
        break;
    }
    QByteArray entry = stamp(elapsedSeconds);
    if (word)
        entry += word;
    return entry + text;
}

QByteArray Logger::stderrLine(double elapsedSeconds, const QByteArray& text)
{
    // The newline is added here because fwrite adds none; syslog entries need none.
    return stamp(elapsedSeconds) + text + '\n';
}

void Logger::handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    Logger& logger = instance();
    // Held for the whole message, so lines from different threads never interleave on standard
    // error.
    QMutexLocker lock(&logger.m_mutex);

    const QByteArray text = qFormatLogMessage(type, context, message).toUtf8();
    // 2500 ms after construction gives 2.5.
    const double elapsed = (nowMilliseconds() - logger.m_startTime) / 1000.0;

    // The text is always an argument, never the format: a logged "%n" must not reach printf.
    if (logger.m_toSyslog)
        ::syslog(syslogPriority(type), "%s", syslogEntry(type, elapsed, text).constData());
    if (logger.m_toStderr) {
        const QByteArray line = stderrLine(elapsed, text);
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        // Flushed at once, so a line reaches the stream even if the process aborts right after.
        std::fflush(stderr);
    }

    // Only after both sinks have the fatal text.
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace manager

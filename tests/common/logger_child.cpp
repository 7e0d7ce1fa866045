// Helper process for tst_logger: applies the logger settings given as arguments, in order, then logs
// the given messages and exits, so the test can read what really reaches standard error.
//
//   level=N       Logger::setLevel(int)
//   levelenum=N   Logger::setLevel(Logger::Level(N))
//   syslog=0|1, stderr=0|1, color=0|1
//   perror        echo system-log entries to standard error, prefixed "syslog: "
//   d:, i:, w:, c:, f:TEXT   log TEXT as debug, info, warning, critical, fatal (default category)
//   qd:, qw:TEXT  log TEXT as debug or warning in the category "qt.lanetest"
//   cd:, ci:, cw:, cc:TEXT   log TEXT as debug, info, warning, critical of the component "[Child] "

#include "common/ComponentLog.h"
#include "common/Logger.h"

#include <QByteArray>
#include <QLoggingCategory>

#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace {
Q_LOGGING_CATEGORY(qtTestCategory, "qt.lanetest")

const ComponentLog Log(QStringLiteral("[Child] "));

bool startsWith(const char* arg, const char* prefix, const char** rest)
{
    const size_t n = std::strlen(prefix);
    if (std::strncmp(arg, prefix, n) != 0)
        return false;
    *rest = arg + n;
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    auto& logger = manager::Logger::instance();
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* v = nullptr;
        if (startsWith(arg, "levelenum=", &v))
            logger.setLevel(manager::Logger::Level(std::atoi(v)));
        else if (startsWith(arg, "level=", &v))
            logger.setLevel(std::atoi(v));
        else if (startsWith(arg, "syslog=", &v))
            logger.setSyslog(*v == '1');
        else if (startsWith(arg, "stderr=", &v))
            logger.setStderr(*v == '1');
        else if (startsWith(arg, "color=", &v))
            logger.setColor(*v == '1');
        else if (std::strcmp(arg, "perror") == 0)
            openlog("syslog", LOG_PERROR, LOG_USER);
        else if (startsWith(arg, "d:", &v))
            qDebug("%s", v);
        else if (startsWith(arg, "i:", &v))
            qInfo("%s", v);
        else if (startsWith(arg, "w:", &v))
            qWarning("%s", v);
        else if (startsWith(arg, "c:", &v))
            qCritical("%s", v);
        else if (startsWith(arg, "f:", &v))
            qFatal("%s", v);
        else if (startsWith(arg, "cd:", &v))
            qCDebug(Log.category).noquote() << Log.prefix() + QString::fromUtf8(v);
        else if (startsWith(arg, "ci:", &v))
            Log.info(QString::fromUtf8(v));
        else if (startsWith(arg, "cw:", &v))
            Log.warning(QString::fromUtf8(v));
        else if (startsWith(arg, "cc:", &v))
            Log.critical(QString::fromUtf8(v));
        else if (startsWith(arg, "qd:", &v))
            qCDebug(qtTestCategory, "%s", v);
        else if (startsWith(arg, "qw:", &v))
            qCWarning(qtTestCategory, "%s", v);
        else
            return 2;
    }
    return 0;
}

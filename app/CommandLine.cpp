#include "app/CommandLine.h"

#include "common/Logger.h"
#include "common/Utils.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QList>

namespace {

const QString HelpOption = QStringLiteral("help");
const QString VersionOption = QStringLiteral("version");
const QString VerboseOption = QStringLiteral("verbose");
const QString StderrOption = QStringLiteral("stderr");
const QString ColorOption = QStringLiteral("color");
const QString ConfigOption = QStringLiteral("config");
const QString HostOption = QStringLiteral("host");
const QString PortOption = QStringLiteral("port");
const QString UsernameOption = QStringLiteral("username");
const QString PasswordOption = QStringLiteral("password");

QList<QCommandLineOption> options()
{
    return {
        { { QStringLiteral("h"), HelpOption }, QStringLiteral("Print help and exit") },
        { { QStringLiteral("V"), VersionOption }, QStringLiteral("Print version and exit") },
        { { QStringLiteral("v"), VerboseOption }, QStringLiteral("Set log level: 0=err, 1=warn, 2=info(dfl), 3=dbg"),
            QStringLiteral("level") },
        { { QStringLiteral("e"), StderrOption }, QStringLiteral("Print messages to stderr, not just syslog") },
        { { QStringLiteral("c"), ColorOption }, QStringLiteral("Print messages in color.") },
        { { QStringLiteral("f"), ConfigOption }, QStringLiteral("Set configuration file"), QStringLiteral("filename") },
        { { QStringLiteral("H"), HostOption }, QStringLiteral("Set mqtt broker url"), QStringLiteral("hostname") },
        { { QStringLiteral("P"), PortOption }, QStringLiteral("Set mqtt broker port"), QStringLiteral("port") },
        { { QStringLiteral("u"), UsernameOption }, QStringLiteral("Set mqtt username"), QStringLiteral("username") },
        { { QStringLiteral("p"), PasswordOption }, QStringLiteral("Set mqtt password"), QStringLiteral("password") },
    };
}

void info(const QString& text)
{
    qInfo().noquote() << text;
}

// The port of a decimal number from 1 to 65535; 0 for any other text.
int portOf(const QString& text)
{
    bool ok = false;
    const int port = text.toInt(&ok, 10);
    return ok && port >= 1 && port <= 65535 ? port : 0;
}

// The log level of a decimal number from 0 to 4; -1 for any other text.
int levelOf(const QString& text)
{
    bool ok = false;
    const int level = text.toInt(&ok, 10);
    return ok && level >= manager::Logger::Critical && level <= manager::Logger::All ? level : -1;
}

} // namespace

CommandLine::CommandLine()
{
    m_parser.addOptions(options());
}

CommandLine::Result CommandLine::parse(const QStringList& arguments)
{
    Result result;
    if (!m_parser.parse(arguments)) {
        result.action = Error;
        result.error = m_parser.errorText();
        return result;
    }
    if (m_parser.isSet(HelpOption)) {
        result.action = Help;
        return result;
    }
    if (m_parser.isSet(VersionOption)) {
        result.action = Version;
        return result;
    }
    // Refused before anything is logged or built, like any other command line the parser refuses.
    result.error = refusal();
    if (!result.error.isEmpty()) {
        result.action = Error;
        return result;
    }
    result.overrides = overrides();
    return result;
}

QString CommandLine::refusal() const
{
    // A port that is not a number would become 0, and the terminal would never reach its broker.
    if (m_parser.isSet(PortOption) && portOf(m_parser.value(PortOption)) == 0)
        return QStringLiteral("Invalid MQTT port : ") + m_parser.value(PortOption);
    // A file in a folder that does not exist would have the folder made and the lane run on every default: a
    // mistyped path must not start an unconfigured lane. A folder in place of the file holds no settings either.
    if (m_parser.isSet(ConfigOption)) {
        const QString file = m_parser.value(ConfigOption);
        const QFileInfo fileInfo(file);
        if (file.isEmpty() || fileInfo.isDir())
            return QStringLiteral("Not a configuration file : ") + file;
        if (!fileInfo.dir().exists())
            return QStringLiteral("Folder of the configuration file does not exist : ") + fileInfo.path();
    }
    return {};
}

QVariantMap CommandLine::overrides() const
{
    QVariantMap overrides;
    // A level that is none sets nothing: the lane starts at the file's level, and says so, since it would otherwise log
    // at another level than asked without a word. A stray "-v debug" in a unit must not leave the lane out of service.
    if (m_parser.isSet(VerboseOption)) {
        const int level = levelOf(m_parser.value(VerboseOption));
        if (level < 0) {
            qWarning().noquote() << QStringLiteral("WARN: Invalid log level ignored : %1 (0 to 4)")
                                        .arg(Utils::printable(m_parser.value(VerboseOption), 64));
        } else {
            info(QStringLiteral("Setting Log level : ") + QString::number(level));
            overrides.insert(QStringLiteral("log/level"), level);
        }
    }
    if (m_parser.isSet(StderrOption)) {
        info(QStringLiteral("Log to stderr overridden from user to true"));
        overrides.insert(QStringLiteral("log/stderr"), true);
    }
    if (m_parser.isSet(ColorOption)) {
        info(QStringLiteral("Log with color overridden from user to true"));
        overrides.insert(QStringLiteral("log/color"), true);
    }
    if (m_parser.isSet(HostOption)) {
        const QString host = m_parser.value(HostOption);
        info(QStringLiteral("Setting MQTT Host : ") + host);
        overrides.insert(QStringLiteral("mqtt/host"), host);
    }
    if (m_parser.isSet(PortOption)) {
        info(QStringLiteral("Setting MQTT Port : ") + m_parser.value(PortOption));
        overrides.insert(QStringLiteral("mqtt/port"), portOf(m_parser.value(PortOption)));
    }
    if (m_parser.isSet(UsernameOption)) {
        const QString username = m_parser.value(UsernameOption);
        info(QStringLiteral("Setting MQTT User : ") + username);
        overrides.insert(QStringLiteral("mqtt/username"), username);
    }
    if (m_parser.isSet(PasswordOption))
        overrides.insert(QStringLiteral("mqtt/password"), m_parser.value(PasswordOption));
    if (m_parser.isSet(ConfigOption)) {
        const QString file = m_parser.value(ConfigOption);
        info(QStringLiteral("Using configuration file : ") + file);
        overrides.insert(QStringLiteral("config"), file);
    }
    return overrides;
}

QStringList CommandLine::withoutToolkitOptions(const QStringList& arguments)
{
    // The options that Qt's GUI application consumes (with the X11 platform's own among them), checked against it:
    // each takes the next argument as its value, even where that is missing, except the flags.
    static const QStringList withValue { QStringLiteral("platform"), QStringLiteral("platformpluginpath"),
        QStringLiteral("platformtheme"), QStringLiteral("plugin"), QStringLiteral("qwindowgeometry"),
        QStringLiteral("qwindowicon"), QStringLiteral("qwindowtitle"), QStringLiteral("session"),
        QStringLiteral("style"), QStringLiteral("geometry"), QStringLiteral("title"), QStringLiteral("icon"),
        QStringLiteral("display"), QStringLiteral("name"), QStringLiteral("visual") };
    static const QStringList flags { QStringLiteral("reverse"), QStringLiteral("testability"), QStringLiteral("nograb"),
        QStringLiteral("dograb") };

    QStringList kept;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (i == 0 || !argument.startsWith(QLatin1Char('-'))) {
            kept.append(argument);
            continue;
        }
        // One dash or two, as the GUI application takes them.
        const QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
        if (withValue.contains(name))
            ++i;
        else if (!flags.contains(name) && !name.startsWith(QLatin1String("qmljsdebugger=")))
            kept.append(argument);
    }
    return kept;
}

void CommandLine::answer(Action action)
{
    if (action == Version)
        m_parser.showVersion();
    m_parser.showHelp(0);
}

#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The program's command line: ten options that override configuration keys for one run ("log/level", "log/stderr",
// "log/color", "mqtt/host", "mqtt/port", "mqtt/username", "mqtt/password") or choose the configuration file
// ("config"), plus help and version. parse() is the core and takes any argument list; parseCLIArgs() reads the
// application's arguments and ends the process for help, version and a refused command line. Used by main before
// anything else is built; its lines use the toolkit's default message output.
class CommandLine
{
public:
    // What a command line asks for.
    enum Action { Run, Help, Version, Error };

    struct Result
    {
        Action action = Run;
        QVariantMap overrides; // only for Run
        QString error; // the reason of a refusal, for the "ERROR: " line
    };

    CommandLine();

    // The arguments as the process has them, the program's name first.
    Result parse(const QStringList& arguments);
    QString helpText() const { return m_parser.helpText(); }

    // Whether the arguments ask for the help or the version, which the program answers before it makes its GUI
    // application, so without a display. Logs nothing.
    static bool asksHelpOrVersion(const QStringList& arguments);

    // The overrides of the application's command line; ends the process with status 0 after the help or the
    // version and with status 1 after the "ERROR: " line of a refused command line.
    static QVariantMap parseCLIArgs();

private:
    QCommandLineParser m_parser;
};

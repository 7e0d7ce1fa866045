#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The program's command line: ten options that override configuration keys for one run ("log/level", "log/stderr",
// "log/color", "mqtt/host", "mqtt/port", "mqtt/username", "mqtt/password") or choose the configuration file
// ("config"), plus help and version. Beside what the parser refuses (an unknown option, a missing value), a command
// line is refused for a port that is no port and a configuration file that cannot be one (a folder, or a file in a
// folder that does not exist); a log level that is none is warned about and sets nothing. parse() is the core and takes
// any argument list. main reads the whole command line before it makes any application object, so that every outcome
// (help, version, a refusal) is given also where no display can be reached; its lines use the toolkit's default message
// output.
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

    // The arguments without the GUI application's own options ("-platform xcb", "-display :0", "-reverse", ...),
    // which the GUI application takes out of the command line when it is made: they are left to it, not refused.
    static QStringList withoutToolkitOptions(const QStringList& arguments);

    // Prints the help or the version and ends the process with status 0; needs an application object.
    [[noreturn]] void answer(Action action);

private:
    // Why a command line that the parser took is refused; empty when it is not.
    QString refusal() const;
    // The overrides of a run, each option's line logged as it is taken.
    QVariantMap overrides() const;

    QCommandLineParser m_parser;
};

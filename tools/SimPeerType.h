#pragma once

#include "tools/SimArgs.h"
#include "tools/SimEndpoint.h"
#include "tools/SimPeer.h"

#include <QCommandLineOption>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// What a peer's factory reads its options from: the values given (on lane-sim's command line, or by a test) by
// option name, the defaults of the peer's own options, and what every peer shares (test or human timings, the
// client id prefix, the simulation's sequence). A value that does not hold is refused with a message for the person
// who gave it; the first refusal counts.
class SimSettings
{
public:
    SimSettings(const QList<QCommandLineOption>& options, const QMap<QString, QString>& values, bool fast,
        const QString& clientIdPrefix, SimPeer::Sequence sequence);

    // Test timings rather than times a person can follow.
    bool fast() const { return m_fast; }
    // prefix + "-" + service: "sim-rfid".
    QString clientId(const QString& service) const;
    QString clientIdPrefix() const { return m_clientIdPrefix; }
    SimPeer::Sequence sequence() const { return m_sequence; }

    // Given explicitly (not only by default).
    bool isSet(const QString& option) const { return m_values.contains(option); }
    // The value given, else the option's default, else empty.
    QString value(const QString& option) const;
    // The value as a whole number of at least minimum ("--<option> needs a whole number from <minimum>"
    // otherwise); the fallback when the option is neither given nor has a default.
    int number(const QString& option, int fallback, int minimum);

    void refuse(const QString& message);
    QString error() const { return m_error; }

private:
    const QCommandLineOption* find(const QString& option) const;

    QList<QCommandLineOption> m_options;
    QMap<QString, QString> m_values;
    bool m_fast = true;
    QString m_clientIdPrefix;
    SimPeer::Sequence m_sequence;
    QString m_error;
};

// One control command: its name ("cmd"), a usage line of its members ("{method, order, ms?}"), what it does, and
// examples for lane-sim's help. A command of a peer gets that peer (when it runs) and the command's members; a
// command of the whole simulation (faults of any endpoint, online, raw publications) gets every running peer.
// Returns why it refused, or an empty text; what SimArgs recorded counts first.
struct SimCommand
{
    struct Example
    {
        QString json; // the command as a person publishes it
        QString note;
    };

    QString name;
    QString usage;
    QString help;
    QList<Example> examples;
    QString peer; // the peer type's name; empty for a command of the whole simulation
    std::function<QString(SimPeer&, SimArgs&)> onPeer;
    std::function<QString(const QList<SimPeer*>&, SimArgs&)> onAll;

    // A command of the whole simulation.
    static SimCommand ofAll(const QString& name, const QString& usage, const QString& help,
        std::function<QString(const QList<SimPeer*>&, SimArgs&)> handler, const QList<Example>& examples = {});
};

// The endpoint named by the command's "service" among the running peers'; null (and the refusal recorded) when no
// running peer has it.
SimEndpoint* namedEndpoint(const QList<SimPeer*>& peers, SimArgs& args);

// The same endpoint as one of a kind; null (and "<notKind><name>" recorded) when it is of another.
template<class Kind> Kind* namedEndpoint(const QList<SimPeer*>& peers, SimArgs& args, const QString& notKind)
{
    SimEndpoint* endpoint = namedEndpoint(peers, args);
    if (!endpoint)
        return nullptr;
    if (auto* kind = dynamic_cast<Kind*>(endpoint))
        return kind;
    args.fail(notKind + endpoint->name());
    return nullptr;
}

// Everything the simulator knows of one kind of peer, registered in the list of `SimRegistry::builtin()`: its name
// (the group --services chooses), a line that says what it is, its command-line options and how they are read into
// the peer's own options (the factory), its control commands, its failure modes (for the help) and the refusal of
// its commands while it does not run. A new peer writes one of these in its own files and adds one line to that
// list; nothing else in the program knows it.
class SimPeerType
{
public:
    // Builds the peer from the settings, or refuses (settings.refuse) and returns null.
    using Factory = std::function<std::unique_ptr<SimPeer>(SimSettings&)>;

    SimPeerType(const QString& name, const QString& description, Factory factory);

    QString name() const { return m_name; }
    QString description() const { return m_description; }
    // "The card devices are not simulated"; by default "The <name> peer is not simulated".
    QString absentRefusal() const;
    QString failureModes() const { return m_failureModes; }
    const QList<QCommandLineOption>& options() const { return m_options; }
    const QList<SimCommand>& commands() const { return m_commands; }

    SimPeerType& absent(const QString& refusal);
    SimPeerType& failures(const QString& text);
    SimPeerType& option(const QString& name, const QString& description, const QString& valueName = {},
        const QString& defaultValue = {});
    // A command that acts on the peer as its own class.
    template<class Peer>
    SimPeerType& command(
        const QString& name, const QString& usage, const QString& help, std::function<QString(Peer&, SimArgs&)> handler)
    {
        return addCommand(name, usage, help, [handler](SimPeer& peer, SimArgs& args) -> QString {
            Peer* typed = qobject_cast<Peer*>(&peer);
            if (!typed)
                return QStringLiteral("The %1 peer cannot take this command").arg(peer.name());
            return handler(*typed, args);
        });
    }
    // An example of the command added last.
    SimPeerType& example(const QString& json, const QString& note);

    // Null, with the refusal in settings, when the options do not hold.
    std::unique_ptr<SimPeer> build(SimSettings& settings) const;

private:
    SimPeerType& addCommand(const QString& name, const QString& usage, const QString& help,
        std::function<QString(SimPeer&, SimArgs&)> handler);

    QString m_name;
    QString m_description;
    QString m_absent;
    QString m_failureModes;
    Factory m_factory;
    QList<QCommandLineOption> m_options;
    QList<SimCommand> m_commands;
};

#pragma once

#include "tools/SimPeerType.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

// The kinds of peer the simulator knows, with the commands that every endpoint takes (faults of the next message
// of a method, online, raw publications), and the one parser of control commands: lane-sim's control topic, a test
// and a person at a desk all say the same thing through it. A command is a JSON object with "cmd" and its members;
// a batch is an array of them, carried out in order up to the first refusal. The registry owns no peer: it
// dispatches to the running peers it is given.
class SimRegistry
{
public:
    explicit SimRegistry(const QList<SimPeerType>& types);

    // Every peer of lane-sim, in the order of its help (the one list of registrations, in SimPeers.cpp).
    static const SimRegistry& builtin();

    QList<SimPeerType> types() const { return m_types; }
    QStringList names() const;
    const SimPeerType* type(const QString& name) const;
    // The commands of the whole simulation, then every peer's.
    QList<SimCommand> commands() const;
    const SimCommand* command(const QString& name) const;
    // Every peer's options.
    QList<QCommandLineOption> options() const;
    // Names given twice (peers, options, commands); empty when the registry is sound.
    QStringList problems() const;

    // Carries out one command on the running peers; returns why it was refused, or an empty text. Logged either
    // way as "[Sim control] ...".
    QString execute(const QList<SimPeer*>& peers, const QJsonObject& command) const;
    // A command or a batch as the control topic carries it, as text or parsed; returns the result published on
    // "<base>/result": {"cmd": <name>, "ok": bool, "error"?: text} for a command, and for a batch "cmd" lists
    // the names and a refusal adds the "index" of the refused command (those before it were carried out, those
    // after it were not). A batch with an element that is not an object is refused whole.
    QJsonObject run(const QList<SimPeer*>& peers, const QByteArray& text) const;
    QJsonObject run(const QList<SimPeer*>& peers, const QJsonValue& commands) const;
    // The control topic's text as run() reads it: an object, an array, or undefined when it is neither.
    static QJsonValue parse(const QByteArray& text);

    // What a command or a batch is for, so that of several simulators on one control channel only the one that runs
    // it answers: the peer whose command it is, or the endpoint its "service" names; a batch is for what its first
    // such command is for. Empty for the commands of the whole simulation and for what names no command.
    struct Target
    {
        QString peer;
        QString endpoint;
        bool isEmpty() const { return peer.isEmpty() && endpoint.isEmpty(); }
    };
    Target target(const QJsonValue& commands) const;

    // The peers with their options, endpoints, commands, examples and failure modes, for lane-sim --help; the
    // examples publish on controlBase + "/cmd" to the broker that brokerOptions name for mosquitto_pub
    // ("-h 127.0.0.1 -p 1883"), so that they work as printed.
    QString help(const QString& controlBase, const QString& brokerOptions) const;
    // Options as the help lists them: names and value, then the description indented below.
    static QString formatOptions(const QList<QCommandLineOption>& options);

private:
    QList<SimPeerType> m_types;
    QList<SimCommand> m_common;
};

/*
 * Implements the option reading of peer factories, the command records and a peer type's chained
 * setup. A factory reads its values through SimSettings, and any refusal recorded there makes
 * build discard the peer. A type keeps its options and commands in the order they are added, and
 * each example goes to the command added just before it.
 */
#include "tools/SimPeerType.h"

SimSettings::SimSettings(const QList<QCommandLineOption>& options, const QMap<QString, QString>& values, bool fast,
    const QString& clientIdPrefix, SimPeer::Sequence sequence)
    : m_options(options)
    , m_values(values)
    , m_fast(fast)
    , m_clientIdPrefix(clientIdPrefix)
    , m_sequence(std::move(sequence))
{
}

QString SimSettings::clientId(const QString& service) const
{
    // With the prefix "sim" and the service "rfid" this gives "sim-rfid".
    return m_clientIdPrefix + QLatin1Char('-') + service;
}

const QCommandLineOption* SimSettings::find(const QString& option) const
{
    // Any of an option's names matches, so an alias finds the same option; the pointer stays valid
    // only as long as these settings do.
    for (const QCommandLineOption& known : m_options) {
        if (known.names().contains(option))
            return &known;
    }
    return nullptr;
}

QString SimSettings::value(const QString& option) const
{
    if (m_values.contains(option))
        return m_values.value(option);
    const QCommandLineOption* known = find(option);
    Q_ASSERT_X(known, "SimSettings::value", "an option the peer did not register");
    // An unregistered option stops debug builds at the assertion; otherwise it reads as empty,
    // like an option without a default.
    return known && !known->defaultValues().isEmpty() ? known->defaultValues().first() : QString();
}

int SimSettings::number(const QString& option, int fallback, int minimum)
{
    const QCommandLineOption* known = find(option);
    // Neither given nor defaulted: the fallback is returned and no refusal is recorded.
    if (!isSet(option) && (!known || known->defaultValues().isEmpty()))
        return fallback;
    bool ok = false;
    const int number = value(option).toInt(&ok);
    // A text such as "12x", or "0" with minimum 1, is refused as "--<option> needs a whole number
    // from 1", and the caller still gets the fallback so it can carry on.
    if (!ok || number < minimum) {
        refuse(QStringLiteral("--%1 needs a whole number from %2").arg(option).arg(minimum));
        return fallback;
    }
    return number;
}

void SimSettings::refuse(const QString& message)
{
    // Only the first refusal is kept, so later bad values cannot replace its message.
    if (m_error.isEmpty())
        m_error = message;
}

SimCommand SimCommand::ofAll(const QString& name, const QString& usage, const QString& help,
    std::function<QString(const QList<SimPeer*>&, SimArgs&)> handler, const QList<Example>& examples)
{
    // The members follow the struct's order, leaving the peer name and onPeer empty, which is what
    // makes execute call onAll with every running peer.
    return { name, usage, help, examples, {}, {}, std::move(handler) };
}

SimEndpoint* namedEndpoint(const QList<SimPeer*>& peers, SimArgs& args)
{
    const QString name = args.text(QStringLiteral("service"));
    // A missing "service" member is already recorded in args; the caller must check args before
    // using the null.
    if (!args.ok())
        return nullptr;
    for (SimPeer* peer : peers) {
        // Peers and their endpoints are searched in order, and the first endpoint with the name
        // wins.
        for (SimEndpoint* endpoint : peer->endpoints()) {
            if (endpoint->name() == name)
                return endpoint;
        }
    }
    args.fail(QStringLiteral("Unknown service: ") + name);
    return nullptr;
}

SimPeerType::SimPeerType(const QString& name, const QString& description, Factory factory)
    : m_name(name)
    , m_description(description)
    , m_factory(std::move(factory))
{
}

QString SimPeerType::absentRefusal() const
{
    return m_absent.isEmpty() ? QStringLiteral("The %1 peer is not simulated").arg(m_name) : m_absent;
}

SimPeerType& SimPeerType::absent(const QString& refusal)
{
    m_absent = refusal;
    return *this;
}

SimPeerType& SimPeerType::failures(const QString& text)
{
    m_failureModes = text;
    return *this;
}

SimPeerType& SimPeerType::option(
    const QString& name, const QString& description, const QString& valueName, const QString& defaultValue)
{
    m_options.append(QCommandLineOption(name, description, valueName, defaultValue));
    return *this;
}

SimPeerType& SimPeerType::addCommand(
    const QString& name, const QString& usage, const QString& help, std::function<QString(SimPeer&, SimArgs&)> handler)
{
    m_commands.append({ name, usage, help, {}, m_name, std::move(handler), {} });
    return *this;
}

SimPeerType& SimPeerType::example(const QString& json, const QString& note)
{
    Q_ASSERT_X(!m_commands.isEmpty(), "SimPeerType::example", "an example before any command");
    // Without any command the example is dropped, after the assertion in debug builds.
    if (!m_commands.isEmpty())
        m_commands.last().examples.append({ json, note });
    return *this;
}

std::unique_ptr<SimPeer> SimPeerType::build(SimSettings& settings) const
{
    std::unique_ptr<SimPeer> peer = m_factory(settings);
    // Any refusal in the settings, even one recorded before this factory ran, discards the peer
    // the factory returned.
    if (!settings.error().isEmpty())
        return nullptr;
    return peer;
}

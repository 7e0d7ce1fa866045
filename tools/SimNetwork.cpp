/*
 * Simulates the network service for one Ethernet interface: a DHCP lease fixed at construction and
 * an optional manual configuration, with inUse() picking the one in force by method. handleMessage
 * answers the state and config get messages with documents built fresh from that state. On a
 * config set it runs apply, then answers with both documents, adding the status document when it
 * differs from before. apply checks the whole JSON payload before touching anything, so a refusal
 * leaves the method and configuration unchanged. The same documents are published on connecting
 * and on coming online.
 */
#include "tools/SimNetwork.h"

#include <QJsonDocument>
#include <QRegularExpression>

const QString SimNetwork::Interface = QStringLiteral("eth0");
const QString SimNetwork::Auto = QStringLiteral("auto");
const QString SimNetwork::Manual = QStringLiteral("manual");

namespace {

const QString StateGet = QStringLiteral("/ethernet/state/get");
const QString ConfigGet = QStringLiteral("/ethernet/config/get");
const QString ConfigSet = QStringLiteral("/ethernet/config/set");

// Four decimal bytes, each from 0 to 255, without leading zeros that some parsers read as octal.
std::optional<quint32> parseIPv4(const QString& text)
{
    // The pattern fixes the shape and forbids leading zeros but lets up to three digits through,
    // so "300" passes it and is caught by the range check below.
    static const QRegularExpression pattern(QStringLiteral("^(0|[1-9][0-9]{0,2})(\\.(0|[1-9][0-9]{0,2})){3}$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    quint32 value = 0;
    for (const QString& part : text.split(QLatin1Char('.'))) {
        const uint byte = part.toUInt();
        if (byte > 255)
            return std::nullopt;
        value = value << 8 | byte;
    }
    return value;
}

bool isNetmask(const QString& text)
{
    const std::optional<quint32> mask = parseIPv4(text);
    // An all-zero mask is refused explicitly, although its inverse would pass the test below.
    if (!mask || *mask == 0)
        return false;
    // The ones come first: inverted, the mask is one less than a power of two.
    const quint32 hostBits = ~*mask;
    return (hostBits & (hostBits + 1)) == 0;
}

} // namespace

QJsonObject SimNetwork::Addresses::toJson() const
{
    return {
        { QStringLiteral("address"), address },
        { QStringLiteral("netmask"), netmask },
        { QStringLiteral("gateway"), gateway },
        { QStringLiteral("dns0"), dns0 },
        { QStringLiteral("dns1"), dns1 },
    };
}

bool SimNetwork::Addresses::operator==(const Addresses& other) const
{
    return address == other.address && netmask == other.netmask && gateway == other.gateway && dns0 == other.dns0
        && dns1 == other.dns1;
}

SimNetwork::SimNetwork(const Options& options, Sequence sequence, QObject* parent)
    : SimService(std::move(sequence), QStringLiteral("network"), options.base, options.clientId, parent)
    , m_lease { options.address, QStringLiteral("255.255.255.0"), QStringLiteral("192.0.2.1"),
        QStringLiteral("192.0.2.1"), QStringLiteral("192.0.2.2") }
{
}

SimPeerType SimNetwork::type()
{
    return SimPeerType(QStringLiteral("network"),
        QStringLiteral("network service: the terminal's view of the network and its Ethernet interface, configured "
                       "by DHCP or by hand"),
        [](SimSettings& settings) -> std::unique_ptr<SimPeer> {
            Options options;
            options.base = settings.value(QStringLiteral("network-base"));
            options.clientId = settings.clientId(QStringLiteral("network"));
            options.address = settings.value(QStringLiteral("network-address"));
            if (!parseIPv4(options.address)) {
                settings.refuse(QStringLiteral("--network-address: not an IPv4 address: ") + options.address);
                return nullptr;
            }
            return std::make_unique<SimNetwork>(options, settings.sequence());
        })
        .absent(QStringLiteral("The network service is not simulated"))
        .option(QStringLiteral("network-base"),
            QStringLiteral("Base topic of the network service (default orvo/network; Ethernet under it)."),
            QStringLiteral("topic"), QStringLiteral("orvo/network"))
        .option(QStringLiteral("network-address"),
            QStringLiteral("Address DHCP gives the interface (default 192.0.2.50); at a desk 127.0.0.1, so that the "
                           "cameras push their readings to the terminal."),
            QStringLiteral("address"), QStringLiteral("192.0.2.50"))
        .failures(QStringLiteral("those of every endpoint (its Ethernet documents answer the \"/get\" messages, so a "
                                 "fault of those messages garbles or withholds them); a configuration that does not "
                                 "hold is refused and the unchanged one published again."));
}

QStringList SimNetwork::methods() const
{
    return { StateGet, ConfigGet, ConfigSet };
}

QJsonObject SimNetwork::snapshot() const
{
    QJsonObject snapshot = SimService::snapshot();
    snapshot.insert(QStringLiteral("method"), m_method);
    snapshot.insert(QStringLiteral("configured"), m_configured.toJson());
    snapshot.insert(QStringLiteral("inUse"), inUse().toJson());
    return snapshot;
}

SimNetwork::Addresses SimNetwork::inUse() const
{
    // Any method other than Manual uses the lease.
    return m_method == Manual ? m_configured : m_lease;
}

QJsonObject SimNetwork::info() const
{
    return { { QStringLiteral("service"), QJsonObject { { QStringLiteral("version"), QStringLiteral("sim-1.0") } } } };
}

QJsonObject SimNetwork::onlineStatus() const
{
    return {
        { QStringLiteral("stateStr"), QStringLiteral("Connected") },
        { QStringLiteral("connectivityStr"), QStringLiteral("Full") },
        { QStringLiteral("hostname"), m_hostname },
        { QStringLiteral("primaryConnection"),
            QJsonObject {
                { QStringLiteral("interface"), Interface },
                { QStringLiteral("stateStr"), QStringLiteral("activated") },
                { QStringLiteral("typeStr"), QStringLiteral("ethernet") },
                { QStringLiteral("ipv4"), inUse().toJson() },
            } },
    };
}

QJsonObject SimNetwork::stateDocument() const
{
    return {
        { QStringLiteral("interface"), Interface },
        { QStringLiteral("typeStr"), QStringLiteral("ethernet") },
        { QStringLiteral("stateStr"), QStringLiteral("Connected") },
        { QStringLiteral("reasonStr"), QStringLiteral("none") },
        { QStringLiteral("mac"), m_mac },
        { QStringLiteral("ipv4"), inUse().toJson() },
    };
}

QJsonObject SimNetwork::configDocument() const
{
    // The configuration document carries the stored manual addresses; after apply sets auto, they
    // are all empty.
    QJsonObject document = m_configured.toJson();
    document.insert(QStringLiteral("interface"), Interface);
    document.insert(QStringLiteral("method"), m_method);
    return document;
}

void SimNetwork::onConnected()
{
    publishEthernet();
}

void SimNetwork::onOnline()
{
    publishEthernet();
}

void SimNetwork::publishEthernet()
{
    publishDocument(QStringLiteral("/ethernet/state"), stateDocument());
    publishDocument(QStringLiteral("/ethernet/config"), configDocument());
}

void SimNetwork::handleMessage(const Request& message)
{
    if (!methods().contains(message.method))
        return;
    const std::optional<Fault> fault = takeFault(message.method);
    if (dropsMessage(message, fault))
        return;

    // Both documents are built before the branch but used only by the two get methods; a set
    // rebuilds them after apply.
    const Document state { QStringLiteral("/ethernet/state"), stateDocument() };
    const Document config { QStringLiteral("/ethernet/config"), configDocument() };
    if (message.method == StateGet) {
        answer({ state }, fault);
        return;
    }
    if (message.method == ConfigGet) {
        answer({ config }, fault);
        return;
    }

    // The status is captured before apply, so that "/status" is added to the answer only when the
    // status document differs afterwards.
    const QJsonObject statusBefore = statusDocument();
    const QString error = apply(message.payload);
    if (!error.isEmpty())
        log(QStringLiteral("Refused configuration: ") + error);
    else
        log(QStringLiteral("Configuration applied: ") + m_method);
    QList<Document> documents { { QStringLiteral("/ethernet/config"), configDocument() },
        { QStringLiteral("/ethernet/state"), stateDocument() } };
    if (statusDocument() != statusBefore)
        documents.append({ QStringLiteral("/status"), statusDocument() });
    // A refused configuration is still answered, with the unchanged documents: config first, then
    // state.
    answer(documents, fault);
    // changed is emitted for every accepted setting, even one identical to the current
    // configuration.
    if (error.isEmpty())
        emit changed();
}

QString SimNetwork::apply(const QByteArray& payload)
{
    QJsonParseError parseError {};
    const QJsonDocument json = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError || !json.isObject())
        return QStringLiteral("A configuration must be a JSON object");
    const QJsonObject document = json.object();

    QMap<QString, QString> texts;
    for (const char* key : { "interface", "method", "address", "netmask", "gateway", "dns0", "dns1" }) {
        const QString name = QString::fromLatin1(key);
        const QJsonValue value = document.value(name);
        // Each key may be absent, giving an empty text, but when present it must be a string; null
        // or a number is refused.
        if (!value.isUndefined() && !value.isString())
            return QStringLiteral("\"%1\" must be a text").arg(name);
        texts.insert(name, value.toString());
    }
    // The terminal sends the interface it was told about, or nothing before it heard of one.
    const QString interface = texts.value(QStringLiteral("interface"));
    if (!interface.isEmpty() && interface != Interface)
        return QStringLiteral("Unknown interface: ") + interface;
    const QString method = texts.value(QStringLiteral("method"));
    // A missing method becomes an empty text and is refused as "Unknown method: " with nothing
    // after it.
    if (method != Auto && method != Manual)
        return QStringLiteral("Unknown method: ") + method;
    if (method == Auto) {
        m_method = Auto;
        // Auto discards any stored manual addresses and ignores the address fields of the payload.
        m_configured = {};
        return {};
    }

    const Addresses addresses { texts.value(QStringLiteral("address")), texts.value(QStringLiteral("netmask")),
        texts.value(QStringLiteral("gateway")), texts.value(QStringLiteral("dns0")),
        texts.value(QStringLiteral("dns1")) };
    const std::optional<quint32> address = parseIPv4(addresses.address);
    if (!address || *address == 0)
        return QStringLiteral("Invalid address: ") + addresses.address;
    if (!isNetmask(addresses.netmask))
        return QStringLiteral("Invalid netmask: ") + addresses.netmask;
    // The gateway and name servers are optional: an empty text is allowed, and anything else must
    // parse.
    if (!addresses.gateway.isEmpty() && !parseIPv4(addresses.gateway))
        return QStringLiteral("Invalid gateway: ") + addresses.gateway;
    for (const QString& server : { addresses.dns0, addresses.dns1 }) {
        if (!server.isEmpty() && !parseIPv4(server))
            return QStringLiteral("Invalid name server: ") + server;
    }
    // State is written only after every check has passed.
    m_method = Manual;
    m_configured = addresses;
    return {};
}

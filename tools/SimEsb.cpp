/*
 * Serves the simulated service bus on top of the REST peer. methodOf maps each request's path and
 * verb to one of five methods, and refusal challenges an equipment lookup that lacks the expected
 * Basic credential. serve builds the answer from state kept by the setters, the serviceBus command
 * and meet. The lookups map holds one answer per camera id, and the empty id is the fallback for
 * every camera without its own. type() describes the peer, its command-line options and its
 * command, and fromSettings turns those options into a peer.
 */
#include "tools/SimEsb.h"

#include "tools/SimArgs.h"
#include "tools/SimWeighing.h"

#include <QRegularExpression>

namespace {

// The card-reader methods match as this prefix plus the method's own path, so any base path in
// front of it is accepted.
const QString CardReader = QStringLiteral("/integration/internal/cardReader");

// The lookup path, and the camera id in it.
const QRegularExpression LookupPath(QStringLiteral("^/cmnreferencedata/equipment-lookup/alpr/([^/]+)/weighing$"));

} // namespace

const QString SimEsb::Version = QStringLiteral("/app/version");
const QString SimEsb::AlprFront = QStringLiteral("/truckAlprFront");
const QString SimEsb::AlprBack = QStringLiteral("/truckAlprBack");
const QString SimEsb::Permission = QStringLiteral("/request");
const QString SimEsb::Lookup = QStringLiteral("/equipment-lookup");

const QString SimEsb::LookupUser = QStringLiteral("lpwkdmrtqbzxvnhsyjcaefo");
const QString SimEsb::LookupPassword = QStringLiteral("tqvnoxmrlbsdkwzyhpjgcfaeuim");

SimEsb::SimEsb()
    : SimEsb(Options())
{
}

SimEsb::SimEsb(const Options& options, QObject* parent)
    : SimRestPeer(QStringLiteral("esb"), options.port, parent)
    , m_permission { { QStringLiteral("code"), QStringLiteral("OPEN") },
        { QStringLiteral("descr"), QStringLiteral("Exit granted") }, { QStringLiteral("cardReturn"), false } }
    , m_user(options.user)
    , m_password(options.password)
{
    m_lookups.insert(QString(),
        QJsonObject { { QStringLiteral("weighingId"), QStringLiteral("SCALE-01") },
            { QStringLiteral("localServerIp"), QStringLiteral("127.0.0.1") } });
    setTls(options.certificate, options.key, options.ca, false);
}

namespace {

// The peer of the settings given on the command line, or null after a refusal.
std::unique_ptr<SimPeer> fromSettings(SimSettings& settings)
{
    SimEsb::Options options;
    // Every check records its refusal instead of returning early, so all bad options are reported
    // together; the error check at the end then returns null.
    const int port = settings.number(QStringLiteral("esb-port"), 0, 0);
    if (port > 65535)
        settings.refuse(QStringLiteral("--esb-port must be at most 65535"));
    options.port = quint16(port);
    options.certificate = settings.value(QStringLiteral("esb-cert"));
    options.key = settings.value(QStringLiteral("esb-key"));
    options.ca = settings.value(QStringLiteral("esb-ca"));
    if (!options.certificate.isEmpty() && options.key.isEmpty())
        settings.refuse(QStringLiteral("--esb-cert needs --esb-key"));
    // Only an option that was actually given replaces the default credential; one given with an
    // empty value makes that part of the credential empty.
    if (settings.isSet(QStringLiteral("esb-user")))
        options.user = settings.value(QStringLiteral("esb-user"));
    if (settings.isSet(QStringLiteral("esb-password")))
        options.password = settings.value(QStringLiteral("esb-password"));
    if (!settings.error().isEmpty())
        return nullptr;
    return std::make_unique<SimEsb>(options);
}

} // namespace

SimPeerType SimEsb::type()
{
    SimPeerType type(QStringLiteral("esb"),
        QStringLiteral(
            "enterprise service bus over HTTPS on 127.0.0.1 (--esb-port, or a port picked at start and logged): the "
            "deployed version, plate reports, exit permission and the weighing equipment of a plate camera, the last "
            "behind HTTP Basic authentication with the reference-data service's credential. Without --esb-cert it "
            "makes a throw-away PKI at start and logs its files: the terminal trusts its ca.crt only through the "
            "system's store, else set esb/ignoreSslErrors on purpose. What it answers comes from the serviceBus "
            "command."),
        fromSettings);
    type.absent(QStringLiteral("The service bus is not simulated"))
        .option(QStringLiteral("esb-port"), QStringLiteral("Port of the service bus (default: picked at start)."),
            QStringLiteral("port"), QStringLiteral("0"))
        .option(QStringLiteral("esb-cert"),
            QStringLiteral("Server certificate of the service bus (PEM); default: a throw-away PKI."),
            QStringLiteral("file"))
        .option(QStringLiteral("esb-key"), QStringLiteral("Private key of --esb-cert (PEM)."), QStringLiteral("file"))
        .option(QStringLiteral("esb-ca"), QStringLiteral("Authorities the service bus trusts (PEM), with --esb-cert."),
            QStringLiteral("file"))
        .option(QStringLiteral("esb-user"),
            QStringLiteral("User name the equipment lookup asks for (default: the reference-data service's)."),
            QStringLiteral("user"))
        .option(QStringLiteral("esb-password"), QStringLiteral("Password the equipment lookup asks for."),
            QStringLiteral("password"));
    type.command<SimEsb>(QStringLiteral("serviceBus"), QStringLiteral("{version?, permission?, lookup?}"),
            QStringLiteral("Sets what the service bus answers: its deployed version, the answer to every permission "
                           "request ({code, descr, cardReturn}: only the code \"OPEN\" lets a truck out), and the "
                           "weighing equipment of a camera ({alprId?, weighingId, localServerIp}; without alprId for "
                           "every camera without one of its own)."),
            [](SimEsb& esb, SimArgs& args) -> QString {
                // All arguments are read before any setter runs, so a bad argument leaves the bus
                // unchanged.
                const QString version = args.text(QStringLiteral("version"), false);
                const QJsonObject permission = args.has(QStringLiteral("permission"))
                    ? args.object(QStringLiteral("permission"))
                    : QJsonObject();
                const QJsonObject lookup
                    = args.has(QStringLiteral("lookup")) ? args.object(QStringLiteral("lookup")) : QJsonObject();
                if (!args.ok())
                    return {};
                // This check also runs before anything is applied, so a lookup missing either text
                // keeps an otherwise valid version or permission from being set too.
                if (args.has(QStringLiteral("lookup"))
                    && (!lookup.value(QStringLiteral("weighingId")).isString()
                        || !lookup.value(QStringLiteral("localServerIp")).isString()))
                    return QStringLiteral("\"lookup\" needs the texts \"weighingId\" and \"localServerIp\"");
                if (args.has(QStringLiteral("version")))
                    esb.setVersion(version);
                if (args.has(QStringLiteral("permission")))
                    esb.setPermission(permission);
                // A lookup without alprId yields the empty id, so it replaces the default for
                // every camera and stops meet from changing that default.
                if (args.has(QStringLiteral("lookup")))
                    esb.setLookup(lookup.value(QStringLiteral("alprId")).toString(),
                        lookup.value(QStringLiteral("weighingId")).toString(),
                        lookup.value(QStringLiteral("localServerIp")).toString());
                return {};
            })
        .example(QStringLiteral(R"({"cmd":"serviceBus","permission":{"code":"DENIED","descr":"Customs hold"}})"),
            QStringLiteral("trucks are refused exit"))
        .example(QStringLiteral(
                     R"({"cmd":"serviceBus","lookup":{"weighingId":"SCALE-07","localServerIp":"127.0.0.1:8080"}})"),
            QStringLiteral("every camera belongs to scale SCALE-07 on this machine"));
    type.failures(QStringLiteral(
        "those of every back-office service on the methods /app/version, /truckAlprFront, /truckAlprBack, /request "
        "and /equipment-lookup: any status with any body, slow, no answer, the connection closed, a body that is "
        "not an object, requests held until released; a lookup without the credential is challenged (401)."));
    return type;
}

void SimEsb::meet(const QList<SimPeer*>& peers)
{
    // Once the default was set through an empty id, the weighing server's address is left alone.
    if (m_defaultLookupSet)
        return;
    for (SimPeer* peer : peers) {
        const auto* weighing = qobject_cast<SimWeighing*>(peer);
        if (!weighing || weighing->port() == 0)
            continue;
        QJsonObject answer = m_lookups.value(QString());
        const QString address = QStringLiteral("127.0.0.1:") + QString::number(weighing->port());
        answer.insert(QStringLiteral("localServerIp"), address);
        m_lookups.insert(QString(), answer);
        emit changed();
        return;
    }
}

QStringList SimEsb::methods() const
{
    return { Version, AlprFront, AlprBack, Permission, Lookup };
}

void SimEsb::setVersion(const QString& version)
{
    m_version = version;
    emit changed();
}

void SimEsb::setPermission(const QJsonObject& answer)
{
    m_permission = answer;
    emit changed();
}

void SimEsb::setLookup(const QString& alprId, const QString& weighingId, const QString& localServerIp)
{
    // Only the empty id marks the default as set; per-camera entries leave meet free to adjust the
    // default.
    if (alprId.isEmpty())
        m_defaultLookupSet = true;
    m_lookups.insert(alprId,
        QJsonObject {
            { QStringLiteral("weighingId"), weighingId }, { QStringLiteral("localServerIp"), localServerIp } });
    emit changed();
}

void SimEsb::setCredentials(const QString& user, const QString& password)
{
    m_user = user;
    m_password = password;
    emit changed();
}

QString SimEsb::methodOf(const SimHttpRequest& request) const
{
    const QString& path = request.path;
    const QByteArray& verb = request.method;
    // A known path with the wrong verb yields an empty name, just as an unknown path does. For
    // example, POST .../app/version is not Version.
    if (LookupPath.match(path).hasMatch())
        return verb == "GET" ? Lookup : QString();
    if (path.endsWith(Version))
        return verb == "GET" ? Version : QString();
    // For example, POST /esb/integration/internal/cardReader/request ends with the card-reader
    // prefix plus "/request", so it maps to Permission.
    for (const QString& method : { AlprFront, AlprBack, Permission }) {
        if (path.endsWith(CardReader + method))
            return verb == "POST" ? method : QString();
    }
    return {};
}

std::optional<SimHttpReply> SimEsb::refusal(const QString& method, const SimHttpRequest& request)
{
    if (method != Lookup)
        return std::nullopt;
    // For example, user "u" and password "p" give "Basic dTpw". The header, looked up under its
    // lower-case name, must match this exactly, or the request is challenged.
    const QByteArray expected = "Basic " + (m_user + QLatin1Char(':') + m_password).toUtf8().toBase64();
    if (request.headers.value("authorization") == expected)
        return std::nullopt;
    // The 401 carries a Basic challenge, so a client knows to send credentials.
    SimHttpReply reply = jsonReply(401, QJsonObject { { QStringLiteral("error"), QStringLiteral("Unauthorized") } });
    reply.headers << qMakePair(QByteArrayLiteral("WWW-Authenticate"), QByteArrayLiteral("Basic realm=\"esb\""));
    return reply;
}

SimHttpReply SimEsb::serve(const QString& method, const SimHttpRequest& request)
{
    if (method == Version)
        return jsonReply(200, QJsonObject { { QStringLiteral("Deployed Version"), m_version } });
    if (method == AlprFront || method == AlprBack) {
        // One counter serves both plate reports and only rises: the first report gets "evt-1", and
        // the next one, front or back, gets "evt-2".
        ++m_events;
        return jsonReply(200, QJsonObject { { QStringLiteral("eventId"), QStringLiteral("evt-%1").arg(m_events) } });
    }
    if (method == Permission)
        return jsonReply(200, m_permission);
    // The remaining method is the lookup. An id without its own entry gets the default, so "CAM-9"
    // answers the empty id's entry when only the default exists.
    const QString id = LookupPath.match(request.path).captured(1);
    return jsonReply(200, m_lookups.value(m_lookups.contains(id) ? id : QString()));
}

QJsonObject SimEsb::serviceSnapshot() const
{
    QJsonObject lookups;
    // The default entry, kept under the empty id, shows as "*".
    for (auto it = m_lookups.cbegin(); it != m_lookups.cend(); ++it)
        lookups.insert(it.key().isEmpty() ? QStringLiteral("*") : it.key(), it.value());
    return {
        { QStringLiteral("version"), m_version },
        { QStringLiteral("permission"), m_permission },
        { QStringLiteral("lookups"), lookups },
    };
}

/*
 * Simulates a weighing server with one REST method: a POST whose path ends in /api/Passages gets a
 * 201 answer carrying a passage record built from the request body. methodOf picks that method,
 * refusal can turn a request away when credentials are set, and serve builds the record. type()
 * describes how the peer is built from command-line settings and adds the weighingServer command.
 * Every request reads the overrides from setRecord and the credentials, and a passage counter
 * numbers each record and shows in the snapshot.
 */
#include "tools/SimWeighing.h"

#include "tools/SimArgs.h"

#include <QDateTime>
#include <QJsonDocument>

// This path suffix is the only entry in methods(), and methodOf matches requests against it.
const QString SimWeighing::Passages = QStringLiteral("/api/Passages");

SimWeighing::SimWeighing()
    : SimWeighing(Options())
{
}

SimWeighing::SimWeighing(const Options& options, QObject* parent)
    : SimRestPeer(QStringLiteral("weighing"), options.port, parent)
    , m_user(options.user)
    , m_password(options.password)
{
}

SimPeerType SimWeighing::type()
{
    // The factory lambda reads the three options and builds the peer from them.
    SimPeerType type(QStringLiteral("weighing"),
        QStringLiteral("local weighing server over HTTP on 127.0.0.1 (--weighing-port, or a port picked at start and "
                       "logged): each passage report is answered with the server's passage record, whose members the "
                       "weighingServer command sets. Point the terminal's local/url at the logged address."),
        [](SimSettings& settings) -> std::unique_ptr<SimPeer> {
            Options options;
            const int port = settings.number(QStringLiteral("weighing-port"), 0, 0);
            if (port > 65535)
                settings.refuse(QStringLiteral("--weighing-port must be at most 65535"));
            options.port = quint16(port);
            options.user = settings.value(QStringLiteral("weighing-user"));
            options.password = settings.value(QStringLiteral("weighing-password"));
            // If the settings recorded any error while the options were read, no peer is built and
            // the factory returns null.
            if (!settings.error().isEmpty())
                return nullptr;
            return std::make_unique<SimWeighing>(options);
        });
    type.absent(QStringLiteral("The weighing server is not simulated"))
        .option(QStringLiteral("weighing-port"),
            QStringLiteral("Port of the weighing server (default: picked at start)."), QStringLiteral("port"),
            QStringLiteral("0"))
        .option(QStringLiteral("weighing-user"),
            QStringLiteral("User name the weighing server asks for (HTTP Basic); none by default."),
            QStringLiteral("user"))
        .option(QStringLiteral("weighing-password"), QStringLiteral("Password it asks for with --weighing-user."),
            QStringLiteral("password"));
    type.command<SimWeighing>(QStringLiteral("weighingServer"), QStringLiteral("{record}"),
            QStringLiteral("Members of every passage record from now on that replace the server's own, such as "
                           "weightKg, status or retryCount."),
            [](SimWeighing& weighing, SimArgs& args) -> QString {
                // The record is applied only when args.ok() holds after reading it, and the
                // command always answers with an empty string.
                const QJsonObject record = args.object(QStringLiteral("record"));
                if (args.ok())
                    weighing.setRecord(record);
                return {};
            })
        .example(QStringLiteral(R"({"cmd":"weighingServer","record":{"weightKg":18250.5,"status":"WEIGHED"}})"),
            QStringLiteral("the next passages come back weighed"));
    type.failures(QStringLiteral(
        "those of every back-office service on the method /api/Passages: any status with any body, slow, no answer, "
        "the connection closed, a body that is not an object, requests held until released; with --weighing-user a "
        "request without the credentials is challenged (401)."));
    return type;
}

QStringList SimWeighing::methods() const
{
    return { Passages };
}

void SimWeighing::setRecord(const QJsonObject& members)
{
    // This replaces the whole override set rather than merging into it, so an empty object brings
    // back the server's own values.
    m_record = members;
    emit changed();
}

void SimWeighing::setCredentials(const QString& user, const QString& password)
{
    m_user = user;
    m_password = password;
    emit changed();
}

QString SimWeighing::methodOf(const SimHttpRequest& request) const
{
    // Matching on the suffix lets any base path come first, so POST /v1/api/Passages selects
    // Passages. Any other verb or path yields an empty string.
    return request.method == "POST" && request.path.endsWith(Passages) ? Passages : QString();
}

std::optional<SimHttpReply> SimWeighing::refusal(const QString&, const SimHttpRequest& request)
{
    // An empty user turns authentication off, and the password is then ignored.
    if (m_user.isEmpty())
        return std::nullopt;
    // The header must equal "Basic " plus base64 of "user:password" byte for byte, so a different
    // scheme spelling or extra spaces are challenged.
    const QByteArray expected = "Basic " + (m_user + QLatin1Char(':') + m_password).toUtf8().toBase64();
    if (request.headers.value("authorization") == expected)
        return std::nullopt;
    SimHttpReply reply = jsonReply(401, QJsonObject { { QStringLiteral("error"), QStringLiteral("Unauthorized") } });
    // The challenge names Basic with realm "weighing" so the client knows which credentials to
    // send.
    reply.headers << qMakePair(QByteArrayLiteral("WWW-Authenticate"), QByteArrayLiteral("Basic realm=\"weighing\""));
    return reply;
}

SimHttpReply SimWeighing::serve(const QString&, const SimHttpRequest& request)
{
    // The counter goes up before the record is built, so the first record is psg-1. Requests with
    // unparseable bodies are counted too.
    ++m_passages;
    // A body that is not a JSON object gives an empty object. QJsonObject drops undefined values,
    // so members missing from the body are left out of the record.
    const QJsonObject passage = QJsonDocument::fromJson(request.body).object();
    QJsonObject record {
        { QStringLiteral("id"), QStringLiteral("psg-%1").arg(m_passages) },
        { QStringLiteral("licensePlate"), passage.value(QStringLiteral("licensePlate")) },
        { QStringLiteral("cardId"), passage.value(QStringLiteral("cardId")) },
        { QStringLiteral("scaleId"), passage.value(QStringLiteral("scaleId")) },
        { QStringLiteral("status"), QStringLiteral("PENDING_WEIGHT") },
        { QStringLiteral("weightKg"), 0 },
        { QStringLiteral("createdAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate) },
        { QStringLiteral("weightAssociatedAt"), QJsonValue() },
        { QStringLiteral("sentToEsbAt"), QJsonValue() },
        { QStringLiteral("retryCount"), 0 },
        { QStringLiteral("lastErrorMessage"), QJsonValue() },
    };
    // Overrides are applied last, so each key replaces the default of the same name and new keys
    // are added. For example, {"status":"WEIGHED"} gives status WEIGHED while id stays psg-N.
    for (auto it = m_record.constBegin(); it != m_record.constEnd(); ++it)
        record.insert(it.key(), it.value());
    return jsonReply(201, record);
}

QJsonObject SimWeighing::serviceSnapshot() const
{
    return { { QStringLiteral("record"), m_record }, { QStringLiteral("passages"), m_passages } };
}

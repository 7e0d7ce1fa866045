/*
 * Implements the lane's weighing-server client: it keeps "local/url" and "local/scaleId" complete
 * and posts passages to the server's Passages path. initConfig runs at construction and on every
 * "local/" change. Complete settings stop any armed retry and advance m_lookupRound; incomplete
 * settings start performLookup, which takes the front camera's id and asks the bus for the
 * equipment. A lookup answer is applied only if no completion happened meanwhile, only after
 * passing the same checks as outside settings, and then written into the configuration. sendData
 * reads both settings per call, posts the body and reports the parsed answer through its deferred
 * and the dataResponseReceived signal.
 */
#include "backend/LocalServer.h"

#include "backend/ESB.h"
#include "backend/TerminalView.h"
#include "common/ComponentLog.h"
#include "common/Config.h"
#include "common/ConfigCheck.h"
#include "common/Utils.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QPointer>

#include <cmath>

namespace Backend {

namespace {

    const ComponentLog Log(QStringLiteral("[Backend::LocalServer] "));

    // The camera whose id is looked up, matched by exact name among the terminal's camera states.
    const QString kFrontCamera = QStringLiteral("alpr1");
    const QString kPassagesPath = QStringLiteral("/api/Passages");

    // Any value that is not a string, including numbers, booleans and null, gives an empty string.
    QString textOf(const QJsonObject& json, const QString& key)
    {
        const QJsonValue value = json.value(key);
        return value.isString() ? value.toString() : QString();
    }

    // A missing or badly formed date gives an invalid QDateTime; milliseconds in the text are
    // kept.
    QDateTime dateOf(const QJsonObject& json, const QString& key)
    {
        return QDateTime::fromString(textOf(json, key), Qt::ISODateWithMs);
    }

} // namespace

LocalServer::Response LocalServer::Response::fromJson(const QJsonObject& json)
{
    // Missing or mistyped fields take empty or zero values, so an empty object gives an empty
    // response.
    Response response;
    response.id = textOf(json, QStringLiteral("id"));
    response.licensePlate = textOf(json, QStringLiteral("licensePlate"));
    response.cardId = textOf(json, QStringLiteral("cardId"));
    response.scaleId = textOf(json, QStringLiteral("scaleId"));
    response.status = textOf(json, QStringLiteral("status"));
    const QJsonValue weight = json.value(QStringLiteral("weightKg"));
    // A weight sent as text, such as "1200", gives 0, not 1200.
    response.weightKg = weight.isDouble() ? weight.toDouble() : 0;
    response.createdAt = dateOf(json, QStringLiteral("createdAt"));
    response.weightAssociatedAt = dateOf(json, QStringLiteral("weightAssociatedAt"));
    response.sentToEsbAt = dateOf(json, QStringLiteral("sentToEsbAt"));
    const QJsonValue retries = json.value(QStringLiteral("retryCount"));
    const double count = retries.toDouble();
    // Kept only when it is a whole number within the int range: 3.0 gives 3, while 2.5, 3e10 and
    // the string "3" each give 0.
    response.retryCount
        = retries.isDouble() && std::floor(count) == count && std::abs(count) <= 2147483647.0 ? int(count) : 0;
    response.lastErrorMessage = textOf(json, QStringLiteral("lastErrorMessage"));
    return response;
}

LocalServer::LocalServer(Config& config, TerminalView* terminal, QObject* parent)
    : LocalServer(config, terminal, Timing(), parent)
{
}

LocalServer::LocalServer(Config& config, TerminalView* terminal, const Timing& timing, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_timing(timing)
    , m_esb(terminal ? terminal->esb() : nullptr)
    , m_terminal(terminal)
{
    qRegisterMetaType<Backend::LocalServer::Response>();
    connect(&m_config, &Config::configChanged, this, &LocalServer::onConfigChanged);
    connect(&m_client, &HttpClient::authRequired, this, &LocalServer::onAuthRequired);
    connect(&m_timer, &QTimer::timeout, this, &LocalServer::performLookup);
    initClient();
    // initConfig may start a lookup straight from the constructor when the settings are
    // incomplete.
    initConfig();
}

QString LocalServer::parseUrl(const QString& address)
{
    if (address.contains(QLatin1String("://"))) {
        // One that does not parse still shows its host: stored, it would fail every report and every check after.
        const QUrl url(address);
        return url.isValid() && !url.host().isEmpty() ? address : QString();
    }
    // A host name or an address, with or without a port ("10.1.2.3", "10.1.2.3:8080", "[fe80::1]:8080"); a bare
    // IPv6 address takes the brackets a URL needs.
    QString authority = address.trimmed();
    if (QHostAddress(authority).protocol() == QAbstractSocket::IPv6Protocol)
        authority = QLatin1Char('[') + authority + QLatin1Char(']');
    QUrl url(QStringLiteral("http://") + authority, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.path().isEmpty() || url.hasQuery() || url.hasFragment()
        || !url.userInfo().isEmpty())
        return QString();
    if (url.port() < 0)
        url.setPort(8080);
    return url.toString();
}

// The scale id is sent as given. The plate and card go through Utils::strToJson, the plate with
// "NONE" as its null token.
QJsonObject LocalServer::requestBody(const Request& request, const QString& scaleId)
{
    return {
        { QStringLiteral("licensePlate"), Utils::strToJson(request.licensePlate, { QStringLiteral("NONE") }) },
        { QStringLiteral("cardId"), Utils::strToJson(request.cardId) },
        { QStringLiteral("scaleId"), scaleId },
    };
}

void LocalServer::initClient()
{
    m_client.setHeader(QStringLiteral("accept"), QStringLiteral("application/json"));
    m_client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    m_client.setHeader(QStringLiteral("User-Agent"), QStringLiteral("prax/terminal"));
    // Re-run on every "local/" change, so the TLS switch follows the settings and the warning is
    // logged each time.
    const bool unverified = m_config.get(QStringLiteral("local/ignoreSslErrors")).toBool();
    // Terminals set up before verification was the default still carry the switch: said at every start.
    if (unverified)
        Log.warning(QStringLiteral("WARN: Server certificate is not verified ('local/ignoreSslErrors' is true)"));
    m_client.setIgnoreSslErrors(unverified);
}

void LocalServer::initConfig()
{
    // An empty "local/url" does not parse as a valid URL either, so it also starts a lookup.
    const QUrl url(m_config.get(QStringLiteral("local/url")).toString());
    if (!url.isValid()) {
        Log.warning(QStringLiteral("WARN: local/url is invalid. Performing equipment lookup"));
        performLookup();
        return;
    }
    const QString scaleId = m_config.get(QStringLiteral("local/scaleId")).toString();
    if (scaleId.isEmpty()) {
        Log.warning(QStringLiteral("WARN: local/scaleId is empty. Performing equipment lookup"));
        performLookup();
        return;
    }
    // Complete, whoever made it so: a retry still armed, or a lookup still under way, would write its answer over
    // what the operator has set.
    m_timer.stop();
    // performLookup's callbacks compare the round they started in with this counter, so advancing
    // it is what makes a lookup still in flight drop its answer.
    ++m_lookupRound;
    const QString line = QStringLiteral("----------------------------------------");
    Log.info(line);
    Log.info(QStringLiteral(" LOCAL SERVER CONFIGURATION"));
    Log.info(line);
    Log.info(QStringLiteral(" Local server : ") + Utils::printable(url.toDisplayString()));
    Log.info(QStringLiteral(" Scale Id     : ") + Utils::printable(scaleId));
    Log.info(line);
}

void LocalServer::retryLookup()
{
    // Uses the interval performLookup set: an interval of 30000 ms is logged as 30 sec(s).
    Log.warning(QStringLiteral("WARN: Attempting again in %1 sec(s)").arg(m_timer.interval() / 1000));
    m_timer.start();
}

void LocalServer::performLookup()
{
    // Stopping and re-arming as single-shot means each failure schedules exactly one more attempt;
    // the timer's timeout calls this method again.
    m_timer.stop();
    m_timer.setSingleShot(true);
    m_timer.setInterval(m_timing.lookupRetryMs);

    const QList<TerminalView::Camera> cameras = m_terminal ? m_terminal->cameraStates() : QList<TerminalView::Camera>();
    const auto camera = std::find_if(cameras.cbegin(), cameras.cend(),
        [](const TerminalView::Camera& camera) { return camera.name == kFrontCamera; });
    if (camera == cameras.cend()) {
        Log.warning(QStringLiteral("WARN: Front ALPR1 camera not found. Cannot perform lookup."));
        retryLookup();
        return;
    }
    if (camera->vorezId.isEmpty()) {
        Log.warning(QStringLiteral("WARN: Front ALPR1 camera Vorez ID not found. Cannot perform lookup."));
        retryLookup();
        return;
    }
    if (!m_esb) {
        Log.critical(QStringLiteral("ERROR: Equipemnt lookup failed"));
        retryLookup();
        return;
    }

    Log.info(QStringLiteral("Performing equiment lookup with ESB : alprId") + Utils::printable(camera->vorezId));
    // A captured round that no longer matches means initConfig found the settings complete
    // meanwhile. The answer is then dropped, and a failure schedules no retry either.
    const int round = m_lookupRound;
    m_esb->equipmentLookupByAlprId(camera->vorezId)
        .done(this,
            [this, round](ESB::LookupResp answer) {
                Log.info(QStringLiteral("Equipment lookup succeeded"));
                if (round != m_lookupRound) {
                    qCDebug(Log.category()).noquote() << Log.prefix()
                            + QStringLiteral("Configuration completed meanwhile; the answer is not applied");
                    return;
                }
                applyLookup(answer);
            })
        .fail(this, [this, round](ESB::LookupResp) {
            Log.critical(QStringLiteral("ERROR: Equipemnt lookup failed"));
            if (round == m_lookupRound)
                retryLookup();
        });
}

void LocalServer::applyLookup(const ESB::LookupResp& answer)
{
    // A refused or hostless answer is only logged, and no retry is armed: the settings stay
    // incomplete until a "local/" key changes or the client is created again.
    const QString url = parseUrl(answer.localServerIp);
    if (url.isEmpty()) {
        // An address without a host would make every report fail: the settings stay as they are.
        Log.critical(QStringLiteral("ERROR: Equipment lookup answered no server address : ")
            + Utils::printable(answer.localServerIp));
        return;
    }
    // Stored and sent with every report: the bus's values pass the checks of any setting from outside.
    const ConfigCheck::Result checked = ConfigCheck::check(
        { { QStringLiteral("local/url"), url }, { QStringLiteral("local/scaleId"), answer.weighingId } },
        m_config.defaults(), ConfigCheck::current(m_config));
    if (!checked.refused.isEmpty()) {
        for (const ConfigCheck::Refusal& refusal : checked.refused)
            Log.critical(QStringLiteral("ERROR: Equipment lookup answer refused : ") + refusal.key
                + QStringLiteral(" : ") + refusal.why);
        return;
    }
    // One nested object carries the url and the scale id, so both are written in a single update.
    m_config.fromJson(QJsonObject { { QStringLiteral("local"),
        QJsonObject { { QStringLiteral("url"), url }, { QStringLiteral("scaleId"), answer.weighingId } } } });
}

QUrl LocalServer::createUrl() const
{
    QUrl url(m_config.get(QStringLiteral("local/url")).toString());
    url.setPath(ESB::joinPath(url.path(), kPassagesPath));
    return url;
}

QDeferred<LocalServer::Response> LocalServer::sendData(const Request& request)
{
    QDeferred<Response> result;
    // Both settings are read on each call, so a lookup applied meanwhile is used by the next
    // report.
    const QString scaleId = m_config.get(QStringLiteral("local/scaleId")).toString();
    if (scaleId.isEmpty()) {
        Log.critical(QStringLiteral("ERROR: local/scaleId is empty. Cannot send data"));
        result.reject(Response());
        return result;
    }
    // The configured URL itself: an empty one would give a relative path that still parses.
    const QUrl url = createUrl();
    if (!QUrl(m_config.get(QStringLiteral("local/url")).toString()).isValid() || !url.isValid()) {
        Log.critical(QStringLiteral("ERROR: local/url is invalid. Cannot send data"));
        result.reject(Response());
        return result;
    }
    const int timeout = m_config.get(QStringLiteral("local/responseTimeoutMsec")).toInt();
    const QPointer<LocalServer> self(this);
    // The result settles also when this client has gone meanwhile (its HTTP client then rejects what is in flight);
    // only the client's own state is left alone.
    m_client.post(url, requestBody(request, scaleId), timeout)
        .done([self, result](int status, QJsonValue body) {
            Log.info(QStringLiteral("Data sent successfully to local server : (%1) %2")
                         .arg(status)
                         .arg(body.isString() ? Utils::printable(body.toString()) : QString()));
            // A success body that is not a JSON object, such as plain text, resolves with an empty
            // response; the HTTP status is logged but not checked.
            const Response response = Response::fromJson(body.toObject());
            if (self) {
                self->setLastComms(QDateTime::currentDateTime());
                emit self->dataResponseReceived(response);
            }
            result.resolve(response);
        })
        .fail([result](int status, QJsonValue body) {
            const QString error = body.isString()
                ? body.toString()
                : QString::fromUtf8(QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact));
            Log.critical(QStringLiteral("ERROR: Operation failed : (%1) %2").arg(status).arg(Utils::printable(error)));
            // Every failure rejects with an empty response, and the failure body is only logged.
            result.reject(Response());
        });
    return result;
}

void LocalServer::onConfigChanged(const QVariantMap& changes)
{
    // Any change of a key under "local/" re-applies the client settings and runs the completeness
    // check again.
    if (!Config::contains(changes, QStringLiteral("local\\/.+")))
        return;
    Log.warning(QStringLiteral("WARN: Configuration changed. Applying."));
    initClient();
    initConfig();
}

void LocalServer::onAuthRequired(QNetworkReply*, QAuthenticator* authenticator)
{
    // Credentials come from the user info of "local/url", fully decoded, and are read again each
    // time the server asks.
    const QUrl url(m_config.get(QStringLiteral("local/url")).toString());
    authenticator->setUser(url.userName(QUrl::FullyDecoded));
    authenticator->setPassword(url.password(QUrl::FullyDecoded));
}

void LocalServer::setLastComms(const QDateTime& lastComms)
{
    if (lastComms == m_lastComms)
        return;
    m_lastComms = lastComms;
    emit lastCommsChanged();
}

} // namespace Backend

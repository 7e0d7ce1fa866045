/*
 * Implements the bus client. Each report and request struct becomes a JSON body, and every call
 * goes through postRequest or getRequest into handle. handle logs the answer and turns the HTTP
 * client's status-and-body result into a deferred JSON object, which each public method maps to
 * its own result type. The heartbeat is a single-shot timer that checkState re-arms after every
 * answer, so checks are spaced by the interval after each answer, not at fixed times. A change of
 * an "esb/" key re-applies the client settings and the interval, then checks at once. State,
 * version and last contact are kept by setters that emit only on a real change.
 */
#include "backend/ESB.h"

#include "common/ComponentLog.h"
#include "common/Config.h"
#include "common/Utils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

#include <algorithm>

namespace Backend {

namespace {

    const ComponentLog Log(QStringLiteral("[Backend::ESB] "));

    const QString kVersionPath = QStringLiteral("/app/version");
    const QString kFrontPath = QStringLiteral("/integration/internal/cardReader/truckAlprFront");
    const QString kBackPath = QStringLiteral("/integration/internal/cardReader/truckAlprBack");
    const QString kPermissionPath = QStringLiteral("/integration/internal/cardReader/request");
    // %1 is filled in equipmentLookupByAlprId with the percent-encoded camera id, so the id is
    // always exactly one path segment.
    const QString kLookupPath = QStringLiteral("/cmnreferencedata/equipment-lookup/alpr/%1/weighing");

    // The reference-data service's own credential, the same for every terminal.
    const QString kLookupUser = QStringLiteral("lpwkdmrtqbzxvnhsyjcaefo");
    const QString kLookupPassword = QStringLiteral("tqvnoxmrlbsdkwzyhpjgcfaeuim");

    // Null tokens that text() hands to Utils::strToJson: "NONE" for plates, ADR plates and
    // container codes, "UNK" for country codes; how such values are written is decided there.
    const QStringList kPlateNull { QStringLiteral("NONE") };
    const QStringList kCountryNull { QStringLiteral("UNK") };

    // Every string field of the three request bodies of this client goes through here, so empty
    // values and null tokens are mapped the same way in each body.
    QJsonValue text(const QString& value, const QStringList& nullTokens = {})
    {
        return Utils::strToJson(value, nullTokens);
    }

    // A null timestamp becomes JSON null rather than an empty string. Others are sent as UTC in
    // ISO form: a local 14:00:00 at UTC+2 goes out as T12:00:00Z.
    QJsonValue utc(const QDateTime& timestamp)
    {
        if (timestamp.isNull())
            return QJsonValue();
        return timestamp.toUTC().toString(Qt::ISODate);
    }

    // One-line JSON, used only for the log lines of answers and failed bodies.
    QString compact(const QJsonObject& object)
    {
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }

} // namespace

// Image lists go out as arrays even when empty. Confidence is sent as the number it holds, 0 when
// it was never set.
QJsonObject ESB::TruckAlprFront::toJson() const
{
    return {
        { QStringLiteral("timestamp"), utc(timestamp) },
        { QStringLiteral("cardReaderId"), text(cardReaderId) },
        { QStringLiteral("alprId"), text(alprId) },
        { QStringLiteral("cardId"), text(cardId) },
        { QStringLiteral("frontPlateNumber"), text(frontPlateNumber, kPlateNull) },
        { QStringLiteral("vehicleType"), text(vehicleType) },
        { QStringLiteral("vehicleColour"), text(vehicleColour) },
        { QStringLiteral("vehicleBrand"), text(vehicleBrand) },
        { QStringLiteral("confidence"), confidence },
        { QStringLiteral("frontImages"), QJsonArray::fromStringList(frontImages) },
        { QStringLiteral("countryCode"), text(countryCode, kCountryNull) },
        { QStringLiteral("adrPlate"), text(adrPlate, kPlateNull) },
        { QStringLiteral("adrPlateImage"), text(adrPlateImage) },
    };
}

// Same field rules as the front report. The container ISO code uses the plate null token, and both
// image lists are always arrays.
QJsonObject ESB::TruckAlprBack::toJson() const
{
    return {
        { QStringLiteral("timestamp"), utc(timestamp) },
        { QStringLiteral("cardReaderId"), text(cardReaderId) },
        { QStringLiteral("backAlprId"), text(backAlprId) },
        { QStringLiteral("sideCcr1"), text(sideCcr1) },
        { QStringLiteral("sideCcr2"), text(sideCcr2) },
        { QStringLiteral("cardId"), text(cardId) },
        { QStringLiteral("backPlateNumber"), text(backPlateNumber, kPlateNull) },
        { QStringLiteral("vehicleType"), text(vehicleType) },
        { QStringLiteral("vehicleColour"), text(vehicleColour) },
        { QStringLiteral("vehicleBrand"), text(vehicleBrand) },
        { QStringLiteral("confidence"), confidence },
        { QStringLiteral("backImages"), QJsonArray::fromStringList(backImages) },
        { QStringLiteral("containerISOCode"), text(containerISOCode, kPlateNull) },
        { QStringLiteral("containerImages"), QJsonArray::fromStringList(containerImages) },
        { QStringLiteral("countryCode"), text(countryCode, kCountryNull) },
        { QStringLiteral("adrPlate"), text(adrPlate, kPlateNull) },
        { QStringLiteral("adrPlateImage"), text(adrPlateImage) },
    };
}

QJsonObject ESB::PermissionReq::toJson() const
{
    return {
        { QStringLiteral("timestamp"), utc(timestamp) },
        { QStringLiteral("cardReaderId"), text(cardReaderId) },
        { QStringLiteral("cardId"), text(cardId) },
    };
}

// Missing or non-text fields give empty strings, so an answer without a code is never granted. A
// missing or non-boolean "cardReturn" gives false.
ESB::PermissionResp ESB::PermissionResp::fromJson(const QJsonObject& answer)
{
    return { answer.value(QStringLiteral("code")).toString(), answer.value(QStringLiteral("descr")).toString(),
        answer.value(QStringLiteral("cardReturn")).toBool(false) };
}

// Missing fields give empty strings. The weighing-server client's applyLookup refuses an address
// that parses to no host.
ESB::LookupResp ESB::LookupResp::fromJson(const QJsonObject& answer)
{
    return { answer.value(QStringLiteral("weighingId")).toString(),
        answer.value(QStringLiteral("localServerIp")).toString() };
}

ESB::ESB(Config& config, QObject* parent)
    : ESB(config, Timing(), parent)
{
}

ESB::ESB(Config& config, const Timing& timing, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_timing(timing)
{
    // Registered so that both answer types can travel in QVariant and in queued signal
    // connections.
    qRegisterMetaType<Backend::ESB::PermissionResp>();
    qRegisterMetaType<Backend::ESB::LookupResp>();
    connect(&m_config, &Config::configChanged, this, &ESB::onConfigChanged);
    connect(&m_timer, &QTimer::timeout, this, &ESB::checkState);
    connect(&m_client, &HttpClient::authRequired, this, &ESB::onAuthRequired);
    // Single-shot, so each check arms the next one only after its own answer; initTimer sets this
    // again every time.
    m_timer.setSingleShot(true);
    // The client's settings at once: a lane asks the bus for a passage as soon as it serves, which can be before the
    // first check below, and a request without them (the TLS policy, the headers) fails against a sound bus.
    initClient();

    // Spread over some seconds, so that terminals started together do not ask the bus at the same moment.
    const int delay = m_timing.startDelayMs >= 0 ? m_timing.startDelayMs : Utils::random(1, 10) * 1000;
    // With startDelayMs at -1, a Utils::random result of 4 waits 4000 ms; a test passing 0 starts
    // on the next event-loop turn. Until then the timer has no interval, so initTimer must run
    // before the first check re-arms it.
    QTimer::singleShot(delay, this, [this]() {
        initTimer();
        checkState();
    });
}

// Exactly one slash joins the parts. Base "/esb/" with "/app/version" drops the base's slash, and
// base "/esb" with "app/version" gains one. An empty base with "/app/version" gives
// "/app/version". Only one trailing slash of the base is removed.
QString ESB::joinPath(const QString& basePath, const QString& requestPath)
{
    QString path = basePath;
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (!requestPath.startsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path + requestPath;
}

QUrl ESB::requestUrl(const QString& path) const
{
    // The base is read from "esb/url" on each call, so a changed address applies to the next
    // request without rebuilding the client.
    QUrl url(m_config.get(QStringLiteral("esb/url")).toString());
    // A broken address must reach the HTTP client as invalid, which refuses it: setting the path would clear the
    // parser's error and send the request elsewhere ("https://bus:99999" to port 443).
    if (!url.isValid() || url.host().isEmpty())
        return QUrl();
    url.setPath(joinPath(url.path(), path));
    return url;
}

// Re-run on every "esb/" configuration change, so the TLS switch follows the settings and the
// warning is logged again each time.
void ESB::initClient()
{
    m_client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    m_client.setHeader(QStringLiteral("User-Agent"), QStringLiteral("prax/terminal"));
    const bool unverified = m_config.get(QStringLiteral("esb/ignoreSslErrors")).toBool();
    // Terminals set up before verification was the default still carry the switch: said at every start.
    if (unverified)
        Log.warning(QStringLiteral("WARN: Server certificate is not verified ('esb/ignoreSslErrors' is true)"));
    m_client.setIgnoreSslErrors(unverified);
}

// With "esb/hbIntervalSec" at 30, the interval is 30000 ms. With 0 or a negative value, the
// interval is leastCheckWaitMs, 1000 by default. Large values are bounded by Utils::cappedMsec.
void ESB::initTimer()
{
    m_timer.setSingleShot(true);
    // Every lane shares the bus: an interval of 0 would ask it again the moment it answers, thousands of times a
    // second.
    m_timer.setInterval(
        std::max(Utils::cappedMsec(m_config.get(QStringLiteral("esb/hbIntervalSec")).toLongLong(), m_timing.secondMs),
            m_timing.leastCheckWaitMs));
}

void ESB::onConfigChanged(const QVariantMap& changes)
{
    // Only keys that begin with "esb/" matter. Changes to other sections leave the client and the
    // timer untouched.
    if (!Config::contains(changes, QStringLiteral("esb\\/.+")))
        return;
    Log.warning(QStringLiteral("WARN: Configuration changed. Applying."));
    initClient();
    initTimer();
    // The check runs at once, so a new address is tried without waiting for the timer. A check
    // still in flight from before also answers and re-arms the timer.
    checkState();
}

void ESB::onAuthRequired(QNetworkReply*, QAuthenticator* authenticator)
{
    // The credentials come from the user info of "esb/url", read again each time the server asks.
    // They are fully decoded, so percent escapes in the address become plain characters.
    const QUrl url(m_config.get(QStringLiteral("esb/url")).toString());
    authenticator->setUser(url.userName(QUrl::FullyDecoded));
    authenticator->setPassword(url.password(QUrl::FullyDecoded));
}

// On success, resolves with the body as an object, which is empty when the body is not one. On
// failure, the body is logged and the deferred rejects with it as an object, so a plain-text error
// body rejects with an empty object.
QDeferred<QJsonObject> ESB::handle(QDeferred<int, QJsonValue> reply)
{
    QDeferred<QJsonObject> result;
    // Not tied to this client: when it goes, its HTTP client rejects what is in flight, and every caller hears of it.
    reply.done([result](int, QJsonValue body) {
        const QJsonObject object = body.toObject();
        Log.info(QStringLiteral("Received response : ") + Utils::printable(compact(object), 4096));
        result.resolve(object);
    });
    reply.fail([result](int status, QJsonValue body) {
        const QString error = body.isString() ? body.toString() : compact(body.toObject());
        Log.critical(
            QStringLiteral("ERROR: Operation failed : (%1) %2").arg(status).arg(Utils::printable(error, 4096)));
        result.reject(body.toObject());
    });
    return result;
}

QDeferred<QJsonObject> ESB::postRequest(const QString& path, const QJsonObject& body)
{
    Log.info(QStringLiteral("Sending ESB request"));
    // The timeout is read per request from "esb/responseTimeoutMsec". An empty URL from requestUrl
    // is passed on unchanged, so the HTTP client fails the request.
    const int timeout = m_config.get(QStringLiteral("esb/responseTimeoutMsec")).toInt();
    return handle(m_client.post(requestUrl(path), body, timeout));
}

// Takes a full URL rather than a path, so the equipment lookup can carry its own user info and
// replace the whole base path.
QDeferred<QJsonObject> ESB::getRequest(const QUrl& url)
{
    Log.info(QStringLiteral("Sending ESB GET request"));
    const int timeout = m_config.get(QStringLiteral("esb/responseTimeoutMsec")).toInt();
    return handle(m_client.get(url, timeout));
}

QDeferred<QString> ESB::sendAlprFront(const TruckAlprFront& report)
{
    Log.info(QStringLiteral("Sending 'Truck ALPR Front' data"));
    QDeferred<QString> result;
    // An answer without "eventId" resolves with an empty string. A failure body without "error",
    // such as a plain-text one, rejects with an empty string.
    postRequest(kFrontPath, report.toJson())
        .done([result](QJsonObject answer) { result.resolve(answer.value(QStringLiteral("eventId")).toString()); })
        .fail([result](QJsonObject answer) { result.reject(answer.value(QStringLiteral("error")).toString()); });
    return result;
}

QDeferred<QString> ESB::sendAlprBack(const TruckAlprBack& report)
{
    Log.info(QStringLiteral("Sending 'Truck ALPR Back' data"));
    QDeferred<QString> result;
    postRequest(kBackPath, report.toJson())
        .done([result](QJsonObject answer) { result.resolve(answer.value(QStringLiteral("eventId")).toString()); })
        .fail([result](QJsonObject answer) { result.reject(answer.value(QStringLiteral("error")).toString()); });
    return result;
}

QDeferred<ESB::PermissionResp> ESB::permissionRequest(const PermissionReq& request)
{
    QDeferred<PermissionResp> result;
    // The QPointer lets the answer settle the caller's deferred even after this client is gone;
    // the signal is emitted only while the client still exists.
    const QPointer<ESB> self(this);
    const auto answer = [self, result](const PermissionResp& resp, bool granted) {
        if (granted)
            result.resolve(resp);
        else
            result.reject(resp);
        if (self)
            emit self->permissionResponse(resp);
    };
    // A failed request answers with code "ERROR" and cardReturn true, so the lane is asked to hand
    // the card back. The failure body itself is never parsed.
    postRequest(kPermissionPath, request.toJson())
        .done([answer](QJsonObject body) {
            const PermissionResp resp = PermissionResp::fromJson(body);
            // Any code but "OPEN", including the empty code of an answer that has none, rejects
            // with that same answer.
            answer(resp, resp.granted());
        })
        .fail([answer](QJsonObject) {
            // The body of a failed request is never read as an answer: a 403 saying "OPEN" opens nothing.
            answer(PermissionResp { QStringLiteral("ERROR"), QStringLiteral("Communication error"), true }, false);
        });
    return result;
}

QDeferred<ESB::LookupResp> ESB::equipmentLookupByAlprId(const QString& alprId)
{
    QDeferred<LookupResp> result;
    // "esb/url" is read directly rather than through requestUrl, because the lookup path replaces
    // the base path entirely and the URL carries its own user info.
    QUrl url(m_config.get(QStringLiteral("esb/url")).toString());
    if (!url.isValid()) {
        Log.warning(QStringLiteral("WARN: Invalid ESB url. Cannot perform equipment lookup"));
        result.reject(LookupResp());
        return result;
    }
    // The id comes from the camera: one path segment, whatever it holds, so that it cannot name another resource
    // of the reference-data service, which is asked with a credential of its own.
    if (alprId.isEmpty() || alprId == QLatin1String(".") || alprId == QLatin1String("..")) {
        Log.warning(QStringLiteral("WARN: No camera id to look up : ") + Utils::printable(alprId));
        result.reject(LookupResp());
        return result;
    }
    url.setUserName(kLookupUser);
    url.setPassword(kLookupPassword);
    // toPercentEncoding turns a slash in the id into %2F, and StrictMode keeps setPath from
    // decoding it again, so an id "a/b" remains one segment.
    url.setPath(kLookupPath.arg(QString::fromLatin1(QUrl::toPercentEncoding(alprId))), QUrl::StrictMode);
    getRequest(url)
        .done([result](QJsonObject answer) { result.resolve(LookupResp::fromJson(answer)); })
        .fail([result](QJsonObject) { result.reject(LookupResp()); });
    return result;
}

void ESB::checkState()
{
    const QUrl base(m_config.get(QStringLiteral("esb/url")).toString());
    // Only an address that does not parse stops checking. A parsable one without a host reaches
    // the client as an empty URL, fails, and is retried as Error at the interval.
    if (!base.isValid()) {
        // No timer: checking resumes with the next change of an "esb/" key.
        setState(Stopped, QStringLiteral("Invalid URL"));
        return;
    }
    // Both callbacks get this object as their context. Each outcome re-reads the interval and arms
    // the next check, so a changed "esb/hbIntervalSec" applies from the next wait on.
    getRequest(requestUrl(kVersionPath))
        .done(this,
            [this](QJsonObject answer) {
                setVersion(answer.value(QStringLiteral("Deployed Version")).toString());
                setLastComms(QDateTime::currentDateTime());
                // Online is set after the version and the contact time, so a listener of
                // stateChanged already sees both updated.
                setState(Online, QString());
                initTimer();
                m_timer.start();
            })
        .fail(this, [this](QJsonObject) {
            setState(Error, QStringLiteral("Communication error"));
            initTimer();
            m_timer.start();
        });
}

void ESB::setState(State state, const QString& reason)
{
    // Emits only when the state or the reason differs, so a run of failures with the same reason
    // is logged and signalled once.
    if (state == m_state && reason == m_reason)
        return;
    Log.info(QStringLiteral("State changed : (%1) %2 %3")
                 .arg(int(state))
                 .arg(Utils::enumKey(state), reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + ')'));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void ESB::setVersion(const QString& version)
{
    if (version == m_version)
        return;
    m_version = version;
    emit versionChanged();
}

void ESB::setLastComms(const QDateTime& lastComms)
{
    // currentDateTime differs at each success, so in practice every successful check emits
    // lastCommsChanged.
    if (lastComms == m_lastComms)
        return;
    m_lastComms = lastComms;
    emit lastCommsChanged();
}

} // namespace Backend

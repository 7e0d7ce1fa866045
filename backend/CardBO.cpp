/*
 * Runs a terminal's exchange with a card back office over HTTP. A single-shot timer drives a state
 * machine: Init checks the stored API key and the terminal's identity, then fetches reference data
 * and sends a heartbeat; NotRegistered registers; Online and Disabled keep sending heartbeats;
 * Error returns to Init. Each request goes through m_client. operation() wraps each reply so that
 * the answer handler runs and the result resolves, or handleError logs the failure, may set
 * Disabled, and the result rejects. Heartbeat answers can bring blacklist changes, software
 * updates, configuration and commands. Text from the back office is checked for length and control
 * characters before it is kept, and logged bodies have secrets masked. Transactions are passed to
 * m_uploads, which posts them itself once start() has run.
 */
#include "backend/CardBO.h"

#include "backend/Database.h"
#include "backend/TerminalView.h"
#include "common/ComponentLog.h"
#include "common/Config.h"
#include "common/ConfigCheck.h"
#include "common/ConfigKeys.h"
#include "common/Utils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <limits>

namespace Backend {

namespace {

    const ComponentLog Log(QStringLiteral("[Backend::CardBO] "));

    // Each path replaces the path of the configured address in requestUrl().
    const QString kRegisterPath = QStringLiteral("/api/v1/device/register");
    const QString kHeartbeatPath = QStringLiteral("/api/v1/device/heartbeat");
    const QString kUpdateDataPath = QStringLiteral("/api/v1/device/updateData");
    const QString kBlacklistPath = QStringLiteral("/api/v1/device/blacklist");
    const QString kCommandStatusPath = QStringLiteral("/api/v1/device/command/status");
    const QString kOperationStatusPath = QStringLiteral("/api/v1/device/operation/status");
    const QString kTransactionPath = QStringLiteral("/api/v1/device/transaction");

    // Database parameter keys for the registration's API key and for the blacklist version stored
    // after a successful fetch.
    const QString kApiKey = QStringLiteral("apiKey");
    const QString kBlacklistVer = QStringLiteral("blacklistVer");
    const QString kOk = QStringLiteral("OK");
    const QString kFailed = QStringLiteral("FAILED");
    // Written in place of every secret value in logged bodies and settings.
    const QString kMask = QStringLiteral("****");

    // Single-line JSON of an array or an object. A string, number, boolean or null comes out as
    // "{}", because toObject() gives an empty object for them.
    QString compact(const QJsonValue& value)
    {
        if (value.isArray())
            return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }

    // What the back office hands over to be kept or passed on: an id, a version, a checksum are short; an address is
    // no longer than any setting.
    constexpr int MaxIdLength = 256;
    constexpr int MaxNameLength = 64;

    // The heartbeat's pace when "card-bo/hbIntervalSec" is 0 or less (the terminal's long tick).
    constexpr qint64 DefaultHeartbeatSec = 30;

    // Why a text from the back office is not one to keep or pass on; empty when it is.
    QString misfit(const QString& text, int maxLength)
    {
        // The length counts UTF-16 units: a 257-character id against MaxIdLength 256 is refused.
        // An empty text passes both checks, so callers test for emptiness themselves where it
        // matters.
        if (text.size() > maxLength)
            return QStringLiteral("longer than %1 characters").arg(maxLength);
        if (!std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isPrint(); }))
            return QStringLiteral("holds a control character");
        return {};
    }

    // Why an announced update is not one to hand to the update service as it comes; empty when it is. Signed
    // download addresses carry a token and run to thousands of characters: the address is bounded only by the
    // answer that brings it (maxUrlLength).
    QString updateMisfit(const QString& version, const QString& url, const QString& md5, qint64 maxUrlLength)
    {
        if (const QString why = misfit(version, MaxNameLength); !why.isEmpty())
            return QStringLiteral("version ") + why;
        // maxAnswerBytes is a qint64 and misfit takes an int, so the limit is clamped: a limit of
        // 5,000,000,000 becomes INT_MAX instead of wrapping.
        const int maxUrl = int(std::min<qint64>(maxUrlLength, std::numeric_limits<int>::max()));
        if (const QString why = misfit(url, maxUrl); !why.isEmpty())
            return QStringLiteral("address ") + why;
        if (const QString why = misfit(md5, MaxNameLength); !why.isEmpty())
            return QStringLiteral("checksum ") + why;
        return {};
    }

    // An API key goes into a request header with every request: printable ASCII without blanks, as keys are.
    QString keyMisfit(const QJsonValue& key)
    {
        // Only a JSON string is taken. A numeric key is refused, unlike ids, which textOf turns
        // into text.
        if (!key.isString() || key.toString().isEmpty())
            return QStringLiteral("no key given");
        const QString text = key.toString();
        if (text.size() > ConfigCheck::MaxTextLength)
            return QStringLiteral("longer than %1 characters").arg(ConfigCheck::MaxTextLength);
        // Only codes 0x21 through 0x7E pass: a blank, a control character or any non-ASCII
        // character refuses the whole key.
        if (!std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; }))
            return QStringLiteral("not printable ASCII");
        return {};
    }

    // ISO text in UTC: a local 14:00:00 at +02:00 is written as 12:00:00 followed by "Z".
    QString utcText(const QDateTime& time)
    {
        return time.toUTC().toString(Qt::ISODate);
    }

    // Text that holds a URL with a password, the password masked (also one with an unencoded "@"); anything else
    // as it is.
    QString withoutPassword(const QString& text)
    {
        return Utils::withoutPasswords(text);
    }

    // Compared case-insensitively, and "password" only as an ending: "apiKey", "X-API-Key" and
    // "dbPassword" match, "passwordHint" does not.
    bool isSecretMember(const QString& name)
    {
        const QString lower = name.toLower();
        return lower == QLatin1String("apikey") || lower == QLatin1String("x-api-key")
            || lower.endsWith(QLatin1String("password"));
    }

} // namespace

// Numbers and booleans become text through QVariant: 42 gives "42" and true gives "true". Null,
// arrays and objects give empty text, which callers treat as absent.
QString CardBO::textOf(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble() || value.isBool())
        return value.toVariant().toString();
    return {};
}

// Every other state goes through Utils::enumKey, with "Unknown" given as the fallback text.
QString CardBO::stateToStr(State state)
{
    // The one name that logs and documents have always written with a blank.
    if (state == NotRegistered)
        return QStringLiteral("Not Registered");
    return Utils::enumKey(state, QStringLiteral("Unknown"));
}

// Walks arrays and objects recursively. Strings lose URL passwords, and numbers, booleans and null
// pass unchanged. Members with secret names are masked whole. In an object whose "name" is a
// secret configuration key, the "value" member is masked whatever its type.
QJsonValue CardBO::redacted(const QJsonValue& value)
{
    if (value.isString())
        return withoutPassword(value.toString());
    if (value.isArray()) {
        QJsonArray array;
        for (const QJsonValue& element : value.toArray())
            array.append(redacted(element));
        return array;
    }
    if (!value.isObject())
        return value;
    QJsonObject object = value.toObject();
    // A configuration entry, {"name": key, "value": value}, is masked by its key.
    const bool secretEntry = Config::isSecret(object.value(QStringLiteral("name")).toString());
    for (auto it = object.begin(); it != object.end(); ++it) {
        // A secret member is masked before any recursion, so an object held under "password" is
        // replaced whole and never walked.
        if (isSecretMember(it.key()) || (secretEntry && it.key() == QLatin1String("value")))
            it.value() = kMask;
        else
            it.value() = redacted(it.value());
    }
    return object;
}

// Masks by the full key or by its last segment, so "card-bo/apiKey" is masked through "apiKey". A
// string list is joined with commas before its URL passwords are removed.
QString CardBO::redacted(const QString& key, const QVariant& value)
{
    if (Config::isSecret(key) || isSecretMember(key.section(QLatin1Char('/'), -1)))
        return kMask;
    if (value.userType() == QMetaType::QStringList)
        return withoutPassword(value.toStringList().join(QLatin1Char(',')));
    return withoutPassword(value.toString());
}

// Uses default Timing and the wall clock. The second constructor lets tests supply both.
CardBO::CardBO(Config& config, Database& database, TerminalView& terminal, QObject* parent)
    : CardBO(config, database, terminal, Timing(), &QDateTime::currentDateTime, parent)
{
}

// m_uploads gets a poster for the transaction path, the shared error handler, the clock and two
// timings. The poster calls requestUrl() at each send, so a change of address applies to later
// uploads.
CardBO::CardBO(
    Config& config, Database& database, TerminalView& terminal, const Timing& timing, Clock now, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_database(database)
    , m_terminal(terminal)
    , m_timing(timing)
    , m_now(std::move(now))
    , m_uploads(
          database,
          [this](const QJsonObject& body) {
              return m_client.post(requestUrl(kTransactionPath), body, m_timing.requestTimeoutMs);
          },
          [this](int status, const QJsonValue& body) { handleError(status, body); }, m_now,
          { m_timing.pendingMs, m_timing.retransmitSecondMs })
{
    // Parameter changes update the key header, card-bo configuration changes rebuild the client,
    // and update progress is forwarded to the back office.
    connect(&m_database, &Database::paramChanged, this, &CardBO::onParamChanged);
    connect(&m_config, &Config::configChanged, this, &CardBO::onConfigChanged);
    connect(&m_terminal, &TerminalView::updateProgress, this,
        [this](const QString& operation, int progress) { sendProgress(operation, progress); });

    // Bodies carry camera URLs, whose passwords stay out of the log.
    m_client.setLogFilter([](const QJsonValue& body) { return redacted(body); });
    initClient();

    // The first tick comes firstTickMs after start(). Each later delay is chosen by tick(), which
    // restarts this single-shot timer itself.
    m_tickTimer.setSingleShot(true);
    m_tickTimer.setInterval(m_timing.firstTickMs);
    connect(&m_tickTimer, &QTimer::timeout, this, &CardBO::tick);
}

CardBO::~CardBO() = default;

// The version last stored after a successful blacklist fetch. It is sent in each heartbeat and
// compared with each answer.
QString CardBO::blacklistVer() const
{
    return m_database.param(kBlacklistVer).toString();
}

// ---------------------------------------------------------------------------------------------------------------
// Set-up, requests and their failures

void CardBO::initClient()
{
    // Runs at construction and after each card-bo change, so TLS files and headers follow the
    // current settings. The key header is set here only when a key is stored; after registration,
    // onParamChanged sets it.
    const bool unverified = m_config.get(QStringLiteral("card-bo/ignoreSslErrors")).toBool();
    // Terminals set up before verification was the default still carry the switch: said at every start.
    if (unverified)
        Log.warning(QStringLiteral("WARN: Server certificate is not verified ('card-bo/ignoreSslErrors' is true)"));
    m_client.setIgnoreSslErrors(unverified);
    m_client.setTLSRootCA(m_config.get(QStringLiteral("card-bo/rootCA")).toString());
    m_client.setTLSCert(m_config.get(QStringLiteral("card-bo/pubCert")).toString());
    m_client.setTLSKey(m_config.get(QStringLiteral("card-bo/privKey")).toString());
    m_client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    m_client.setHeader(QStringLiteral("User-Agent"), QStringLiteral("prax/terminal"));
    m_client.setHeader(QStringLiteral("Connection"), QStringLiteral("keep-alive"));
    const QString apiKey = m_database.param(kApiKey).toString();
    if (!apiKey.isEmpty())
        m_client.setHeader(QStringLiteral("X-API-Key"), apiKey);
}

// Reads card-bo/url at each call. A configured address with path /base keeps its scheme, host and
// port, and its path becomes, for example, /api/v1/device/heartbeat.
QUrl CardBO::requestUrl(const QString& path, const QUrlQuery& query) const
{
    const QString configured = m_config.get(QStringLiteral("card-bo/url")).toString();
    QUrl url(configured);
    // A missing or broken address must reach the HTTP client as invalid, which refuses it at once: setting the path
    // would clear the parser's error and make a request of it elsewhere (port or host dropped, or no scheme at all).
    if (!url.isValid() || url.host().isEmpty())
        return QUrl();
    // Every request carries the API key, the heartbeat the cameras' credentials too: never in clear, wherever the
    // address came from (the file, the control channel or an earlier answer).
    const QString refusal = ConfigCheck::backOfficeUrlRefusal(configured);
    if (!refusal.isEmpty()) {
        Log.critical(QStringLiteral("ERROR: Nothing is sent to the card back office : ") + refusal);
        return QUrl();
    }
    // The configured path is replaced, not prefixed.
    url.setPath(path);
    // An empty query leaves any query of the configured address in place.
    if (!query.isEmpty())
        url.setQuery(query);
    return url;
}

// Turns a raw reply into a QDeferred<> that tick() can chain. On success, onSuccess runs first and
// the result then resolves, so later steps see what the handler stored. If the object has been
// destroyed before a success arrives, the result is rejected and no handler touches it.
QDeferred<> CardBO::operation(QDeferred<int, QJsonValue> reply, std::function<void(int, const QJsonValue&)> onSuccess)
{
    QDeferred<> result;
    const QPointer<CardBO> self(this);
    reply.done([self, result, onSuccess](int status, QJsonValue body) {
        if (!self) {
            result.reject();
            return;
        }
        if (onSuccess)
            onSuccess(status, body);
        result.resolve();
    });
    // On failure, a destroyed object skips error handling, but the result is still rejected.
    reply.fail([self, result](int status, QJsonValue body) {
        if (self)
            self->handleError(status, body);
        result.reject();
    });
    return result;
}

// A string body is logged with URL passwords masked. Any other body is logged as compact redacted
// JSON of its object form (an array becomes {}), with 4096 passed to printable as its limit.
void CardBO::handleError(int status, const QJsonValue& body)
{
    const QString text = body.isString() ? withoutPassword(body.toString()) : compact(redacted(body.toObject()));
    Log.critical(QStringLiteral("ERROR: Operation failed : (%1) %2").arg(status).arg(Utils::printable(text, 4096)));
    // Only an object answer whose errorCode is "DEVICE_DISABLED" changes the state here. Other
    // failures leave the state to tick().
    if (body.isObject()
        && body.toObject().value(QStringLiteral("errorCode")).toString() == QLatin1String("DEVICE_DISABLED"))
        setState(Disabled, QStringLiteral("Terminal disabled from BO"));
}

// ---------------------------------------------------------------------------------------------------------------
// State machine

void CardBO::start()
{
    // A running timer marks a started engine, so a second start() does nothing. Init is set before
    // the timer starts, so the first tick begins with the registration check.
    if (m_tickTimer.isActive())
        return;
    Log.info(QStringLiteral("Starting Card BO engine"));
    setState(Init, QStringLiteral("User request"));
    m_tickTimer.start();
    m_uploads.start();
}

// Stopped is set after the timers halt. From then on, setStateFromAnswer ignores answers to
// requests still in flight.
void CardBO::stop()
{
    if (!m_tickTimer.isActive())
        return;
    Log.info(QStringLiteral("Stopping Card BO engine"));
    m_tickTimer.stop();
    m_uploads.stop();
    setState(Stopped, QStringLiteral("User request"));
}

// The delay used while Online: hbIntervalSec 10 gives 10 × secondMs, passed through
// Utils::cappedMsec. A value of 0 or less falls back to longTickMs.
int CardBO::onlineTickMs() const
{
    const qint64 seconds = m_config.get(QStringLiteral("card-bo/hbIntervalSec")).toLongLong();
    return seconds > 0 ? Utils::cappedMsec(seconds, m_timing.secondMs) : m_timing.longTickMs;
}

// One step of the state machine per timer shot. Requests run in the background while the next
// delay counts, and the timer is restarted at the end with the chosen delay whatever the state.
void CardBO::tick()
{
    int next = m_timing.longTickMs;
    switch (m_state) {
    case Init:
        if (registrationCheck() && identityCheck()) {
            Log.info(QStringLiteral("Updating Data for terminal : ") + Utils::printable(m_terminal.serialNum()));
            // The heartbeat starts only after updateData resolves. If either fails, the state is
            // not set to Online: it stays Init, or becomes Disabled through handleError, and the
            // next long tick tries again.
            updateData().then(this, [this]() { return heartbeat(); }).done(this, [this]() {
                setStateFromAnswer(Online, QString());
            });
        }
        break;
    case NotRegistered:
        // Registered without its identity, the terminal would hold a key that the back office gave to no terminal.
        if (identityCheck())
            registerDevice().done(this, [this]() { setStateFromAnswer(Init, QString()); });
        break;
    case Online:
    case Disabled:
        // Disabled keeps sending heartbeats at longTickMs, so a successful answer can bring the
        // terminal back Online.
        if (m_state == Online)
            next = onlineTickMs();
        if (identityCheck()) {
            heartbeat().done(this, [this]() { setStateFromAnswer(Online, QString()); }).fail(this, [this]() {
                // Error is set only after three missed intervals since the last answer. A terminal
                // that has never had an answer keeps an invalid m_lastComms and never reaches
                // Error this way.
                if (m_state != Disabled && m_state != Stopped && communicationLost())
                    setState(Error, QStringLiteral("Communication error"));
            });
        }
        break;
    case Error:
        setState(Init, QStringLiteral("Recovering from error"));
        // Init is set now, but its first tick waits errorTickMs.
        next = m_timing.errorTickMs;
        break;
    case Stopped:
        break;
    }
    m_tickTimer.start(next);
}

bool CardBO::registrationCheck()
{
    // A stored API key is what marks the terminal as registered.
    if (!m_database.param(kApiKey).toString().isEmpty())
        return true;
    Log.warning(QStringLiteral("WARN: API key is missing. Terminal is not registered."));
    setState(NotRegistered, QStringLiteral("Missing API key"));
    return false;
}

bool CardBO::identityCheck()
{
    // Checks serial, customs and location in that order. The first empty one sets Error with its
    // reason, and the Error tick then returns to Init to check again.
    if (m_terminal.serialNum().isEmpty()) {
        Log.critical(QStringLiteral("ERROR: Device ID is empty"));
        setState(Error, QStringLiteral("Missing Device ID"));
        return false;
    }
    if (m_terminal.customsId().isEmpty()) {
        Log.critical(QStringLiteral("ERROR: Customs ID is empty"));
        setState(Error, QStringLiteral("Missing Customs ID"));
        return false;
    }
    if (m_terminal.locationId().isEmpty()) {
        Log.critical(QStringLiteral("ERROR: Location ID is empty"));
        setState(Error, QStringLiteral("Missing Location ID"));
        return false;
    }
    return true;
}

bool CardBO::communicationLost() const
{
    if (!m_lastComms.isValid())
        return false;
    // Three heartbeats missed at the pace in force: with 0 or less they follow every 30 s, not every 0 s.
    const qint64 configured = m_config.get(QStringLiteral("card-bo/hbIntervalSec")).toLongLong();
    const qint64 interval = configured > 0 ? configured : DefaultHeartbeatSec;
    // With hbIntervalSec 10 and a last answer at 12:00:00, communication counts as lost from
    // 12:00:30 on.
    return m_now() >= m_lastComms.addSecs(3 * interval);
}

void CardBO::setState(State state, const QString& reason)
{
    // A repeat of the same state and reason is dropped. The same state with a new reason is still
    // logged and signalled.
    if (state == m_state && reason == m_reason)
        return;
    Log.info(QStringLiteral("State changed : (%1) %2 %3")
                 .arg(int(state))
                 .arg(stateToStr(state), reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + ')'));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void CardBO::setStateFromAnswer(State state, const QString& reason)
{
    // An answer to a request made before stop() would otherwise show a stopped client as Online, with no tick to
    // follow it up.
    if (m_state == Stopped)
        return;
    setState(state, reason);
}

void CardBO::setLastComms(const QDateTime& lastComms)
{
    // lastCommsChanged fires only when the time actually moves.
    if (lastComms == m_lastComms)
        return;
    m_lastComms = lastComms;
    emit lastCommsChanged();
}

void CardBO::onParamChanged(const QString& key, const QVariant& value)
{
    // A new key goes into the header at once, even an empty one. The blacklist version is only
    // logged.
    if (key == kApiKey) {
        Log.warning(QStringLiteral("WARN: API Key changed"));
        m_client.setHeader(QStringLiteral("X-API-Key"), value.toString());
    } else if (key == kBlacklistVer) {
        Log.info(QStringLiteral("New blacklist avaliable : ") + Utils::printable(value.toString()));
    }
}

void CardBO::onConfigChanged(const QVariantMap& changes)
{
    // The client is rebuilt only when some changed key matches the card-bo/ pattern.
    if (!Config::contains(changes, QStringLiteral("card-bo\\/.+")))
        return;
    Log.warning(QStringLiteral("WARN: Configuration changed. Applying."));
    // Every changed key, those of other groups changed alongside included: secrets masked, URLs without passwords.
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        Log.info(QStringLiteral("  ") + Utils::printable(it.key()) + QStringLiteral(" : ")
            + Utils::printable(redacted(it.key(), it.value())));
    initClient();
}

// ---------------------------------------------------------------------------------------------------------------
// Registration, heartbeat, reference data, blacklist, commands and progress

QDeferred<> CardBO::registerDevice()
{
    // The name is sent as JSON null, and the other members come from the terminal as they stand.
    const QJsonObject body {
        { QStringLiteral("serialNumber"), m_terminal.serialNum() },
        { QStringLiteral("type"), m_terminal.type() },
        { QStringLiteral("name"), QJsonValue() },
        { QStringLiteral("customsId"), m_terminal.customsId() },
        { QStringLiteral("locationId"), m_terminal.locationId() },
    };
    return operation(m_client.post(requestUrl(kRegisterPath), body, m_timing.requestTimeoutMs),
        [this](int status, const QJsonValue& answer) { onRegisterAnswer(status, answer); });
}

// The status is not used. An answer that is not an object reads as empty, so neither id nor key is
// kept. The key is stored last, and after this resolves tick() returns to Init, where
// registrationCheck reads it.
void CardBO::onRegisterAnswer(int, const QJsonValue& answer)
{
    const QJsonObject registration = answer.toObject();
    // Without a key the terminal is not registered: the banner only for a key that is kept.
    const QString refusal = keyMisfit(registration.value(kApiKey));
    if (refusal.isEmpty()) {
        Log.info(QStringLiteral("+-------------------------------+"));
        Log.info(QStringLiteral("|      TERMINAL REGISTERED      |"));
        Log.info(QStringLiteral("+-------------------------------+"));
    }
    const QJsonValue id = registration.value(QStringLiteral("id"));
    // The id is kept as a string or number of at most 256 printable characters, with its JSON type
    // preserved through toVariant.
    if ((id.isString() || id.isDouble()) && misfit(textOf(id), MaxIdLength).isEmpty())
        m_database.setParam(QStringLiteral("id"), id.toVariant());
    else
        Log.warning(QStringLiteral("WARN: Registration answer's id not kept"));
    // Without a key the next check registers again.
    if (refusal.isEmpty())
        m_database.setParam(kApiKey, registration.value(kApiKey).toString());
    else
        Log.critical(QStringLiteral("ERROR: Registration answer's API key not kept : ") + refusal);
}

QJsonArray CardBO::deviceStatus() const
{
    // Builds one row per device and one per camera. A healthy row reads "OK" twice. A failure
    // reads ERROR, or WARNING for NTP, with its reason. A camera counts as healthy only when its
    // status is exactly "ON".
    const TerminalView::Devices devices = m_terminal.deviceStates();
    const auto row = [](const QString& name, bool ok, const QString& bad, const QString& badText) {
        return QJsonObject { { QStringLiteral("name"), name }, { QStringLiteral("status"), ok ? kOk : bad },
            { QStringLiteral("statusText"), ok ? kOk : badText } };
    };
    const QString error = QStringLiteral("ERROR");
    QJsonArray status {
        row(QStringLiteral("RFID"), devices.rfidActive, error, devices.rfidError),
        row(QStringLiteral("Dispenser"), devices.dispenserActive, error, QStringLiteral("Dispenser is inactive")),
        row(QStringLiteral("Barrier"), devices.barrierActive, error, devices.barrierReason),
        row(QStringLiteral("NTP"), devices.ntpSynced, QStringLiteral("WARNING"),
            QStringLiteral("Clock not synchronized")),
    };
    const QList<TerminalView::Camera> cameras = m_terminal.cameraStates();
    for (const TerminalView::Camera& camera : cameras)
        status.append(row(
            camera.name.toUpper(), camera.status == QLatin1String("ON"), error, QStringLiteral("Camera disconnected")));
    return status;
}

QJsonArray CardBO::configEntries() const
{
    // Reports each key that ConfigKeys::isReported allows, with a type tag: URL, STR for strings
    // and booleans (a boolean stays a JSON boolean), CSV for lists, and NUM for anything else. An
    // empty URL is sent as null. Values go out as stored; the log filter masks secret entries by
    // their "name".
    QJsonArray entries;
    const QStringList keys = m_config.keys();
    for (const QString& key : keys) {
        if (!ConfigKeys::isReported(key))
            continue;
        const QVariant value = m_config.get(key);
        QString type;
        QJsonValue json;
        switch (value.userType()) {
        case QMetaType::QUrl: {
            const QString text = value.toUrl().toString();
            type = QStringLiteral("URL");
            json = text.isEmpty() ? QJsonValue() : QJsonValue(text);
            break;
        }
        case QMetaType::QString:
            type = QStringLiteral("STR");
            json = value.toString();
            break;
        case QMetaType::Bool:
            type = QStringLiteral("STR");
            json = value.toBool();
            break;
        case QMetaType::QStringList:
        case QMetaType::QVariantList:
            type = QStringLiteral("CSV");
            json = QJsonArray::fromStringList(value.toStringList());
            break;
        default:
            type = QStringLiteral("NUM");
            json = QJsonValue::fromVariant(value);
            break;
        }
        entries.append(QJsonObject {
            { QStringLiteral("name"), key }, { QStringLiteral("type"), type }, { QStringLiteral("value"), json } });
    }
    return entries;
}

QJsonObject CardBO::heartbeatBody() const
{
    // Built fresh for each heartbeat. reportTime and configUpdatedAt are UTC ISO text, and the two
    // DNS servers always form a two-element array.
    const TerminalView::Network network = m_terminal.networkSettings();
    return {
        { QStringLiteral("reportTime"), utcText(m_now()) },
        { QStringLiteral("deviceSerial"), m_terminal.serialNum() },
        { QStringLiteral("softwareVersion"), m_terminal.softwareVersion() },
        { QStringLiteral("blacklistVersion"), blacklistVer() },
        { QStringLiteral("cardLevel"), m_terminal.cardLevel() },
        { QStringLiteral("pendingTransactions"), pendingCount() },
        { QStringLiteral("uptimeSec"), m_terminal.uptime() },
        { QStringLiteral("network"),
            QJsonObject { { QStringLiteral("ipv4"), network.ipv4 }, { QStringLiteral("gway"), network.gateway },
                { QStringLiteral("dns"), QJsonArray { network.dns0, network.dns1 } } } },
        { QStringLiteral("status"), deviceStatus() },
        { QStringLiteral("config"), configEntries() },
        { QStringLiteral("configUpdatedAt"), utcText(m_config.lastModified()) },
    };
}

QDeferred<> CardBO::heartbeat()
{
    return operation(m_client.post(requestUrl(kHeartbeatPath), heartbeatBody(), m_timing.requestTimeoutMs),
        [this](int status, const QJsonValue& body) { onHeartbeatAnswer(status, body); });
}

// Acts on one answer in order: blacklist, software, configuration, commands, and finally the time
// of this last communication. Each part reads its own member, so a missing member skips only that
// part.
void CardBO::onHeartbeatAnswer(int status, const QJsonValue& body)
{
    Log.info(QStringLiteral("Heartbeat response received : status=") + QString::number(status));
    Log.info(Utils::printable(compact(redacted(body)), 8192));
    const QJsonObject answer = body.toObject();

    const QString blacklist = textOf(answer.value(QStringLiteral("blacklistVersion")));
    // Stored, and asked for again with the next fetch: a version is a short text.
    const QString blacklistMisfit = misfit(blacklist, MaxNameLength);
    // The size and control-character check comes before any comparison, and an empty version
    // starts no fetch.
    if (!blacklistMisfit.isEmpty()) {
        Log.warning(QStringLiteral("WARN: Blacklist version refused : ") + blacklistMisfit);
    } else if (!blacklist.isEmpty() && blacklist != blacklistVer()) {
        Log.warning(QStringLiteral("WARN: New blacklist version available : %1 ").arg(Utils::printable(blacklist)));
        // Stored once the changes are in: a fetch that fails is tried again with the next answer.
        updateBlacklist(blacklist).done(this, [this, blacklist]() { m_database.setParam(kBlacklistVer, blacklist); });
    }

    const QString software = textOf(answer.value(QStringLiteral("softwareVersion")));
    // Only a different, non-empty version starts an update. Version and checksum are limited to 64
    // characters, the address to the client's answer size limit.
    if (!software.isEmpty() && software != m_terminal.softwareVersion()) {
        const QString url = textOf(answer.value(QStringLiteral("softwareUrl")));
        const QString md5 = textOf(answer.value(QStringLiteral("softwareMd5")));
        const QString why = updateMisfit(software, url, md5, m_client.maxAnswerBytes());
        if (why.isEmpty()) {
            Log.warning(QStringLiteral("WARN: New software version available : %1").arg(Utils::printable(software)));
            m_terminal.startSoftwareUpdate(software, url, md5);
        } else {
            Log.warning(QStringLiteral("WARN: Software update refused : ") + why);
        }
    }

    // Parsed with milliseconds allowed, and a missing or unparseable time is invalid and applies
    // nothing. The file time is compared in UTC: a file at 12:00:00Z and an answer at 12:00:01Z
    // apply the answer's configuration.
    const QDateTime configTime
        = QDateTime::fromString(textOf(answer.value(QStringLiteral("configUpdatedAt"))), Qt::ISODateWithMs);
    const QDateTime fileTime = m_config.lastModified();
    if (configTime.isValid() && fileTime.toUTC() < configTime) {
        Log.warning(QStringLiteral("WARN: New configuration received (backend=%1, local=%2)")
                        .arg(configTime.toLocalTime().toString(Qt::ISODate), fileTime.toString(Qt::ISODate)));
        // A "config" member that is not an array gives an empty list, and nothing changes.
        applyConfiguration(answer.value(QStringLiteral("config")).toArray());
    }

    const QJsonArray commands = answer.value(QStringLiteral("commands")).toArray();
    // Each command is handled on its own. A non-object entry becomes an empty object, whose empty
    // id and name pass misfit and are emitted.
    for (const QJsonValue& entry : commands)
        onCommand(entry.toObject());

    setLastComms(m_now());
}

void CardBO::onCommand(const QJsonObject& command)
{
    // The id goes back with the command's result as text: a command without one is carried out and answered with "".
    const QString id = textOf(command.value(QStringLiteral("id")));
    const QString name = textOf(command.value(QStringLiteral("command")));
    Log.info(QStringLiteral("Received command : id=") + Utils::printable(id) + QStringLiteral(" command=")
        + Utils::printable(name));
    QString why;
    // The id is checked before the name, so only the first reason for refusal is reported.
    if (const QString idWhy = misfit(id, MaxIdLength); !idWhy.isEmpty())
        why = QStringLiteral("id ") + idWhy;
    else if (const QString nameWhy = misfit(name, MaxNameLength); !nameWhy.isEmpty())
        why = QStringLiteral("command ") + nameWhy;
    if (why.isEmpty()) {
        emit commandReceived(id, name);
        return;
    }
    // Not carried out, and answered as a command this terminal does not know: a back office repeats a command
    // until it is answered.
    Log.warning(QStringLiteral("WARN: Command refused : ") + why);
    sendCommandResult(id, name, false, QStringLiteral("Unknown command"));
}

void CardBO::applyConfiguration(const QJsonArray& entries)
{
    // Entries without a name string are dropped before the check. Their values stay as JSON until
    // they are set.
    QList<ConfigCheck::Setting> settings;
    for (const QJsonValue& entry : entries) {
        const QJsonObject item = entry.toObject();
        const QString key = item.value(QStringLiteral("name")).toString();
        if (!key.isEmpty())
            settings.append({ key, item.value(QStringLiteral("value")) });
    }
    // Checked as the control channel's changes are: the answer must not name files for the terminal to read and
    // publish, turn certificate checks off or move the back office to a server in clear. Each refused entry is
    // said; the others are applied.
    const ConfigCheck::Result checked
        = ConfigCheck::check(settings, m_config.defaults(), ConfigCheck::current(m_config));
    for (const ConfigCheck::Refusal& refusal : checked.refused)
        Log.warning(QStringLiteral("WARN: Configuration entry refused : ") + Utils::printable(refusal.key, 256)
            + QStringLiteral(" : ") + refusal.why);
    for (const ConfigCheck::Setting& setting : checked.accepted)
        m_config.set(setting.key, setting.value.toVariant());
}

QDeferred<> CardBO::updateData()
{
    return operation(m_client.get(requestUrl(kUpdateDataPath), m_timing.requestTimeoutMs),
        [this](int status, const QJsonValue& body) { onUpdateDataAnswer(status, body); });
}

// Each list is handed to the database only when the answer carries it as an array, so a missing
// member leaves the stored list as it is. A row id that is not a whole number becomes 0.
void CardBO::onUpdateDataAnswer(int status, const QJsonValue& body)
{
    Log.info(QStringLiteral("UpdateData response received : status=") + QString::number(status));
    const QJsonObject answer = body.toObject();
    const auto rows = [](const QJsonArray& array) {
        QList<Database::DataRecord> records;
        for (const QJsonValue& element : array) {
            const QJsonObject row = element.toObject();
            records.append({ row.value(QStringLiteral("id")).toInt(0), textOf(row.value(QStringLiteral("name"))),
                textOf(row.value(QStringLiteral("uuid"))) });
        }
        return records;
    };
    if (answer.value(QStringLiteral("customs")).isArray())
        m_database.setCustoms(rows(answer.value(QStringLiteral("customs")).toArray()));
    if (answer.value(QStringLiteral("locations")).isArray())
        m_database.setLocations(rows(answer.value(QStringLiteral("locations")).toArray()));
}

// The version goes in as the "after" query item. An empty version sends no item.
QDeferred<> CardBO::updateBlacklist(const QString& version)
{
    QUrlQuery query;
    if (!version.isEmpty())
        query.addQueryItem(QStringLiteral("after"), version);
    return operation(m_client.get(requestUrl(kBlacklistPath, query), m_timing.requestTimeoutMs),
        [this](int status, const QJsonValue& body) { onBlacklistAnswer(status, body); });
}

// The log shows at most 200 lines: a 450-line answer shows the first 200 lines followed by "...
// (450 lines)".
void CardBO::onBlacklistAnswer(int status, const QJsonValue& body)
{
    Log.info(QStringLiteral("Update Blacklist response received : status=") + QString::number(status));
    // Indented as the JSON writer lays it out, each of its lines escaped; a long list is cut.
    const QJsonValue shown = redacted(body);
    const QByteArray indented = shown.isArray() ? QJsonDocument(shown.toArray()).toJson(QJsonDocument::Indented)
                                                : QJsonDocument(shown.toObject()).toJson(QJsonDocument::Indented);
    const QList<QByteArray> lines = indented.trimmed().split('\n');
    constexpr int kShownLines = 200;
    QStringList text;
    for (int i = 0; i < std::min<int>(lines.size(), kShownLines); ++i)
        text.append(Utils::printable(lines.at(i)));
    if (lines.size() > kShownLines)
        text.append(QStringLiteral("... (%1 lines)").arg(lines.size()));
    Log.info(text.join(QLatin1Char('\n')));

    const QJsonObject answer = body.toObject();
    const QJsonArray added = answer.value(QStringLiteral("added")).toArray();
    const QJsonArray removed = answer.value(QStringLiteral("removed")).toArray();
    // Additions come before removals, inside one database transaction, so a uid in both lists ends
    // up removed. Entries that are neither strings nor numbers become empty text.
    m_database.inOneTransaction([&]() {
        for (const QJsonValue& uid : added)
            m_database.blacklistAdd(textOf(uid));
        for (const QJsonValue& uid : removed)
            m_database.blacklistRemove(textOf(uid));
    });
}

// Without an error text, the body carries "error" as an empty string.
void CardBO::sendCommandResult(QString id, QString command, bool result)
{
    sendCommandResult(id, command, result, QString());
}

void CardBO::sendCommandResult(QString id, QString command, bool result, QString error)
{
    Log.info(
        QStringLiteral("Sending command status : id=%1 command=%2, result=%3, error=%4")
            .arg(Utils::printable(id), Utils::printable(command), result ? kOk : kFailed, Utils::printable(error)));
    // The local time with its present offset, so that its text carries it ("+02:00", or "Z" at UTC).
    QDateTime executed = m_now();
    executed.setOffsetFromUtc(executed.offsetFromUtc());
    const QJsonObject body {
        { QStringLiteral("id"), id },
        { QStringLiteral("command"), command },
        { QStringLiteral("result"), result },
        { QStringLiteral("error"), error },
        { QStringLiteral("executedAt"), executed.toString(Qt::ISODate) },
    };
    // The deferred is discarded, and a failure still reaches handleError.
    operation(m_client.post(requestUrl(kCommandStatusPath), body, m_timing.requestTimeoutMs), {});
}

// The parameter named operation hides the member function, hence this->operation. Progress and
// operation travel as query items of a PUT with no body.
QDeferred<> CardBO::sendProgress(const QString& operation, int progress)
{
    Log.info(QStringLiteral("Sending progress : [%1%%] %2").arg(progress).arg(operation));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("progress"), QString::number(progress));
    query.addQueryItem(QStringLiteral("operation"), operation);
    return this->operation(
        m_client.put(requestUrl(kOperationStatusPath, query), QJsonValue(), m_timing.requestTimeoutMs), {});
}

QDeferred<> CardBO::clearProgress()
{
    // A DELETE on the same path, with no query, clears what sendProgress set.
    return operation(m_client.del(requestUrl(kOperationStatusPath), m_timing.requestTimeoutMs), {});
}

// ---------------------------------------------------------------------------------------------------------------
// Transactions

void CardBO::sendTransaction(Transaction::Ptr trans)
{
    // Queued with m_uploads, which sends the transaction through the poster given to it in the
    // constructor.
    m_uploads.add(trans);
}

} // namespace Backend

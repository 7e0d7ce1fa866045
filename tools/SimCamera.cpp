/*
 * Simulates one recognition camera on a loopback HTTP listener. Each request goes through
 * onRequest, which records it, checks credentials, maps the path to a method, takes any pending
 * fault, then answers, possibly after a delay. A trigger additionally pushes a reading, built from
 * the camera's value, overrides and a running count, to the URL named by the last configuration
 * uploaded through storeConfiguration. The order of that push against the trigger's answer depends
 * on the mode. Every change of state emits changed so observers can re-read snapshot.
 */
#include "tools/SimCamera.h"

#include <QDateTime>
#include <QDomDocument>
#include <QDomElement>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <QtDebug>

#include <algorithm>

namespace {

// The four method names under which requests are recorded, counted, and matched against endpoint
// faults; methods() returns them in this order, which snapshot follows.
const QString DeviceInfo = QStringLiteral("/basicdeviceinfo");
const QString ConfigGet = QStringLiteral("/config/get");
const QString ConfigSet = QStringLiteral("/config/set");
const QString Trigger = QStringLiteral("/trigger");

const QByteArray JsonType = QByteArrayLiteral("application/json");
const QByteArray XmlType = QByteArrayLiteral("application/xml");

// The camera application's configuration as it comes from the factory: it pushes nowhere until told.
QString factoryConfiguration(const QString& name, const QString& application, int cameraId)
{
    // %1 is the application, %2 the camera id and %3 the name, so the .arg calls must stay in this
    // order. Both push elements are disabled, so storeConfiguration must run before any push has a
    // target.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<config application=\"%1\" version=\"2.4\">\n"
                          " <vorez camera_id=\"%2\" name=\"%3\" lane=\"1\"/>\n"
                          " <result_push enabled=\"0\" url=\"\" format=\"json\" timeout_ms=\"3000\"/>\n"
                          " <heartbeat_push enabled=\"0\" url=\"\" interval_s=\"60\"/>\n"
                          " <recognition min_confidence=\"60\" countries=\"GR,BG,RO,TR\"/>\n"
                          "</config>\n")
        .arg(application)
        .arg(cameraId)
        .arg(name);
}

// Text of the given length as an image's base64 text looks.
QByteArray imageText(int bytes, int seed)
{
    // Every character is picked from these 64 by (i * 7 + seed) % 64. With seed 0 the text starts
    // "AHO", and with seed 3 it starts "D". A negative size gives empty text.
    static const QByteArray alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    QByteArray text(std::max(0, bytes), 'A');
    for (int i = 0; i < text.size(); ++i)
        text[i] = alphabet.at((i * 7 + seed) % alphabet.size());
    return text;
}

// Only "1" or "true" in any letter case counts as on; "0", "yes" and empty text all count as off.
bool enabled(const QString& text)
{
    return text == QLatin1String("1") || text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

} // namespace

const QStringList SimCamera::Names { QStringLiteral("alpr1"), QStringLiteral("alpr2"), QStringLiteral("ccr1"),
    QStringLiteral("ccr2") };

QHostAddress SimCamera::addressOf(const QString& name)
{
    const int index = Names.indexOf(name);
    if (index < 0)
        return {};
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(index + 2));
}

QString SimCamera::modeName(Mode mode)
{
    switch (mode) {
    case Mode::Normal:
        return QStringLiteral("normal");
    case Mode::Offline:
        return QStringLiteral("offline");
    case Mode::Slow:
        return QStringLiteral("slow");
    case Mode::NoPush:
        return QStringLiteral("noPush");
    case Mode::MalformedPush:
        return QStringLiteral("malformedPush");
    case Mode::PushFirst:
        return QStringLiteral("pushFirst");
    case Mode::LatePush:
        return QStringLiteral("latePush");
    }
    // Reached only for a value outside the enumerators, which then gets empty text.
    return {};
}

std::optional<SimCamera::Mode> SimCamera::modeFromName(const QString& name)
{
    // A linear scan comparing against modeName, so the match is exact and case-sensitive: "noPush"
    // matches, "NoPush" gives nullopt.
    for (Mode mode : { Mode::Normal, Mode::Offline, Mode::Slow, Mode::NoPush, Mode::MalformedPush, Mode::PushFirst,
             Mode::LatePush }) {
        if (modeName(mode) == name)
            return mode;
    }
    return std::nullopt;
}

SimCamera::SimCamera(const Options& options, QObject* parent)
    : QObject(parent)
    , m_name(options.name)
    , m_address(options.address.isNull() ? addressOf(options.name) : options.address)
    , m_port(options.port)
    , m_user(options.user)
    , m_password(options.password)
    , m_slowMs(std::max(0, options.slowMs))
    , m_latePushMs(std::max(0, options.latePushMs))
    , m_listener([this](const SimHttpRequest& request, SimHttpResponder responder) { onRequest(request, responder); })
{
    // A camera keeps its connections open between requests, as a real one does.
    m_listener.setKeepAlive(true);
    // An unknown name falls back to index 0. The camera id is 100 or 200 plus index % 2 + 1: alpr1
    // is 101, alpr2 102, ccr1 201, ccr2 202.
    const int index = std::max(0, Names.indexOf(m_name));
    m_value = QStringList { QStringLiteral("ABC1234"), QStringLiteral("XYZ9876"), QStringLiteral("MSCU1234565"),
        QStringLiteral("TGHU9876543") }
                  .value(index);
    m_configuration
        = factoryConfiguration(m_name, isPlate() ? QStringLiteral("Viroduziv") : QStringLiteral("Daduvuzovuzo"),
            (isPlate() ? 100 : 200) + index % 2 + 1);
}

SimCamera::~SimCamera() = default;

QString SimCamera::applicationPath() const
{
    return isPlate() ? QStringLiteral("/local/Viroduziv") : QStringLiteral("/local/Daduvuzovuzo");
}

QStringList SimCamera::methods() const
{
    return { DeviceInfo, ConfigGet, ConfigSet, Trigger };
}

void SimCamera::log(const QString& text) const
{
    qInfo().noquote() << QStringLiteral("[Sim camera %1] ").arg(m_name) + text;
}

bool SimCamera::start()
{
    // An offline camera does not listen; setOnline(true) calls start again.
    if (!m_online)
        return false;
    if (!m_listener.listen(m_address, m_port)) {
        qWarning().noquote() << QStringLiteral("[Sim camera %1] Cannot listen on %2:%3: %4")
                                    .arg(m_name, m_address.toString())
                                    .arg(m_port)
                                    .arg(m_listener.errorString());
        return false;
    }
    // Kept: the camera comes back on the same port after going offline.
    m_port = m_listener.port();
    log(QStringLiteral("Listening on ") + url().toDisplayString());
    emit changed();
    return true;
}

void SimCamera::stop()
{
    m_listener.close();
    emit changed();
}

void SimCamera::setOnline(bool online)
{
    // Setting the same state again does nothing and emits nothing.
    if (m_online == online)
        return;
    m_online = online;
    if (online) {
        // Going online leaves Offline mode, so mode and online state keep agreeing.
        if (m_mode == Mode::Offline)
            m_mode = Mode::Normal;
        start();
    } else {
        log(QStringLiteral("Offline: connections refused"));
        m_listener.close();
    }
    emit changed();
}

QUrl SimCamera::url() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(m_address.toString());
    url.setPort(m_port);
    if (!m_user.isEmpty()) {
        url.setUserName(m_user);
        url.setPassword(m_password);
    }
    return url;
}

void SimCamera::setValue(const QString& value)
{
    m_value = value;
    emit changed();
}

void SimCamera::setReadingOverrides(const QJsonObject& members)
{
    m_overrides = members;
    emit changed();
}

void SimCamera::setImageBytes(int bytes)
{
    m_imageBytes = std::max(0, bytes);
    emit changed();
}

void SimCamera::setMode(Mode mode, int ms)
{
    // A zero or negative ms keeps the previous delay; ms is ignored for the other modes.
    if (mode == Mode::Slow && ms > 0)
        m_slowMs = ms;
    if (mode == Mode::LatePush && ms > 0)
        m_latePushMs = ms;
    m_mode = mode;
    log(QStringLiteral("Mode ") + modeName(mode));
    // Every mode but Offline puts the camera online, so setMode(Normal) on an offline camera
    // starts it listening again. changed may be emitted twice here.
    setOnline(mode != Mode::Offline);
    emit changed();
}

int SimCamera::modeMs() const
{
    if (m_mode == Mode::Slow)
        return m_slowMs;
    if (m_mode == Mode::LatePush)
        return m_latePushMs;
    return 0;
}

void SimCamera::failTriggers(int count)
{
    m_failTriggers = std::max(0, count);
    emit changed();
}

void SimCamera::setCredentials(const QString& user, const QString& password)
{
    m_user = user;
    m_password = password;
    emit changed();
}

int SimCamera::count(const QString& method) const
{
    // Unknown paths are recorded under the path itself, so count("/other") also counts those
    // requests.
    return int(std::count_if(m_received.cbegin(), m_received.cend(),
        [&method](const Received& received) { return received.method == method; }));
}

void SimCamera::clearRecords()
{
    m_received.clear();
    m_pushes.clear();
    m_uploadedPushUrls.clear();
    emit changed();
}

QString SimCamera::methodOf(const SimHttpRequest& request) const
{
    const QString application = applicationPath();
    // Each method is bound to one HTTP verb. alpr.cgi with any verb other than GET or POST gives
    // empty text, and the request is answered 404.
    if (request.method == "POST" && request.path == QLatin1String("/axis-cgi/basicdeviceinfo.cgi"))
        return DeviceInfo;
    if (request.path == application + QStringLiteral("/alpr.cgi"))
        return request.method == "GET" ? ConfigGet : request.method == "POST" ? ConfigSet : QString();
    if (request.method == "GET" && request.path == application + QStringLiteral("/trigger.cgi"))
        return Trigger;
    return {};
}

bool SimCamera::authorized(const SimHttpRequest& request) const
{
    // With no user set, every request passes, whatever password is set.
    if (m_user.isEmpty())
        return true;
    // The header must equal this text exactly; for user "a" and password "b" that is "Basic YTpi".
    const QByteArray expected = "Basic " + (m_user + QLatin1Char(':') + m_password).toUtf8().toBase64();
    return request.headers.value("authorization") == expected;
}

void SimCamera::answerAfter(int delayMs, SimHttpResponder responder, int status, const QByteArray& body,
    const QByteArray& contentType, std::function<void()> then)
{
    // The responder and body are copied in, so the answer can be sent after this call returns.
    // then runs only after the answer, which is how a push follows its trigger's answer.
    auto answer = [responder, status, body, contentType, then]() mutable {
        responder.answer(status, body, contentType);
        if (then)
            then();
    };
    if (delayMs <= 0)
        answer();
    else
        QTimer::singleShot(delayMs, this, answer);
}

void SimCamera::onRequest(const SimHttpRequest& request, SimHttpResponder responder)
{
    const QString method = methodOf(request);
    // Recorded before the credentials are checked, so refused and unknown requests still appear in
    // received() and emit requestReceived.
    Received received { method.isEmpty() ? request.path : method,
        method == Trigger ? request.query.queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded) : QString(),
        authorized(request) };
    m_received.append(received);
    emit requestReceived(received.method);
    emit changed();

    // Refusals and 404s come before takeFault, so they never use up a fault meant for that method.
    if (!received.authorized) {
        log(QStringLiteral("Refused without credentials: ") + QString::fromLatin1(request.method) + QLatin1Char(' ')
            + request.path);
        responder.answer(401, "Authorization required", "text/plain",
            { { "WWW-Authenticate", "Basic realm=\"" + m_name.toUtf8() + "\"" } });
        return;
    }
    if (method.isEmpty()) {
        responder.answer(404, "Not found");
        return;
    }

    // At most one fault is taken per request. The Slow delay applies to every method, and faults
    // add to it or replace the answer.
    const std::optional<SimFault> fault = takeFault(method);
    int delay = m_mode == Mode::Slow ? m_slowMs : 0;
    if (fault) {
        switch (fault->kind) {
        case SimFault::ErrorReply:
            // A fault code below 400 is answered 500, so an error fault always gives an error
            // status.
            answerAfter(delay, responder, fault->code >= 400 ? fault->code : 500, fault->text.toUtf8(), "text/plain");
            return;
        case SimFault::NoReply:
            log(QStringLiteral("Not answering ") + method);
            // The responder is dropped unanswered, so this request never gets a reply.
            return;
        case SimFault::LateReply:
            // Adds to the Slow delay: 6000 ms in Slow plus a late fault of 2000 ms answers after
            // 8000 ms.
            delay += fault->delayMs;
            break;
        default:
            break;
        }
    }
    // Malformed and empty faults replace only the body; the status stays 200 and the content type
    // is kept.
    auto body = [&fault](const QByteArray& good) {
        if (fault && fault->kind == SimFault::MalformedReply)
            return fault->payload;
        if (fault && fault->kind == SimFault::EmptyReply)
            return QByteArray();
        return good;
    };

    if (method == DeviceInfo) {
        answerAfter(delay, responder, 200, body(QJsonDocument(deviceInfo()).toJson(QJsonDocument::Compact)), JsonType);
    } else if (method == ConfigGet) {
        answerAfter(delay, responder, 200, body(m_configuration.toUtf8()), XmlType);
    } else if (method == ConfigSet) {
        // The configuration is stored before a malformed or empty fault alters the "OK", so those
        // faults still change where pushes go. An error or no-reply fault returns earlier, and
        // nothing is stored then.
        const QString refusal = storeConfiguration(request.body);
        if (!refusal.isEmpty()) {
            log(QStringLiteral("Configuration refused: ") + refusal);
            answerAfter(delay, responder, 400, refusal.toUtf8(), "text/plain");
            return;
        }
        answerAfter(delay, responder, 200, body("OK"), "text/plain");
    } else if (method == Trigger) {
        trigger(received.triggerId, delay, responder, fault);
    }
}

void SimCamera::trigger(
    const QString& id, int delayMs, SimHttpResponder responder, const std::optional<SimFault>& fault)
{
    // A failing trigger ignores the mode and pushes nothing. It still waits the delay. After
    // failTriggers(2), the first two triggers get 500 and the third behaves normally.
    if (m_failTriggers > 0) {
        --m_failTriggers;
        log(QStringLiteral("Trigger %1 failed (%2 more to fail)").arg(id).arg(m_failTriggers));
        emit changed();
        answerAfter(delayMs, responder, 500, "Trigger failed", "text/plain");
        return;
    }
    log(QStringLiteral("Triggered: ") + id);
    QByteArray answer = "OK";
    // The trigger's fault reached here only as malformed or empty, or late, which already changed
    // the delay; error and no-reply faults were handled in onRequest.
    if (fault && fault->kind == SimFault::MalformedReply)
        answer = fault->payload;
    else if (fault && fault->kind == SimFault::EmptyReply)
        answer.clear();

    // Callbacks may run after the camera is gone; each checks the guard before touching it.
    const QPointer<SimCamera> self(this);
    switch (m_mode) {
    case Mode::PushFirst:
        // The reading is at the terminal before the answer to its trigger.
        pushReading(id)
            .done([self, delayMs, responder, answer](int, QString) {
                if (self)
                    self->answerAfter(delayMs, responder, 200, answer, "text/plain");
            })
            .fail([self, delayMs, responder, answer](int, QString) {
                if (self)
                    self->answerAfter(delayMs, responder, 200, answer, "text/plain");
            });
        return;
    case Mode::NoPush:
        answerAfter(delayMs, responder, 200, answer, "text/plain");
        return;
    case Mode::LatePush:
        // The late timer starts once the answer is sent, so the push leaves about delay plus
        // m_latePushMs after the request. The camera is the timer's context, so the timer is
        // dropped with it.
        answerAfter(delayMs, responder, 200, answer, "text/plain", [self, id]() {
            if (self)
                QTimer::singleShot(self->m_latePushMs, self, [self, id]() { self->pushReading(id); });
        });
        return;
    default:
        // Normal, Slow and MalformedPush all answer first and push right after; MalformedPush
        // changes only the pushed body.
        answerAfter(delayMs, responder, 200, answer, "text/plain", [self, id]() {
            if (self)
                self->pushReading(id);
        });
        return;
    }
}

QString SimCamera::storeConfiguration(const QByteArray& xml)
{
    QDomDocument document;
    QString error;
    int line = 0;
    // Unparsable XML is refused with its line, and the stored configuration, push targets and
    // upload list all stay as they were.
    if (!document.setContent(xml, &error, &line))
        return QStringLiteral("Malformed XML (line %1): %2").arg(line).arg(error);
    const auto target = [&document](const QString& element) -> QUrl {
        // Only the first element of each name is read. A missing element or one not enabled gives
        // an empty URL, logged as "nowhere".
        const QDomElement push = document.elementsByTagName(element).item(0).toElement();
        if (push.isNull() || !enabled(push.attribute(QStringLiteral("enabled"))))
            return {};
        return QUrl(push.attribute(QStringLiteral("url")));
    };
    // The accepted text is kept verbatim and served by later configuration reads; nothing else in
    // it is checked.
    m_configuration = QString::fromUtf8(xml);
    // Recorded whether or not result_push is enabled; a missing element records empty text.
    m_uploadedPushUrls.append(
        document.elementsByTagName(QStringLiteral("result_push")).item(0).toElement().attribute(QStringLiteral("url")));
    m_pushUrl = target(QStringLiteral("result_push"));
    m_heartbeatUrl = target(QStringLiteral("heartbeat_push"));
    log(QStringLiteral("Configuration stored; readings go to %1, heartbeats to %2")
            .arg(m_pushUrl.isEmpty() ? QStringLiteral("nowhere") : m_pushUrl.toDisplayString(),
                m_heartbeatUrl.isEmpty() ? QStringLiteral("nowhere") : m_heartbeatUrl.toDisplayString()));
    emit changed();
    return {};
}

QJsonObject SimCamera::deviceInfo() const
{
    return {
        { QStringLiteral("apiVersion"), QStringLiteral("1.3") },
        { QStringLiteral("data"),
            QJsonObject { { QStringLiteral("propertyList"),
                QJsonObject {
                    { QStringLiteral("Brand"), QStringLiteral("SimCam") },
                    { QStringLiteral("ProdFullName"),
                        isPlate() ? QStringLiteral("SimCam ALPR 3100") : QStringLiteral("SimCam CCR 3200") },
                    { QStringLiteral("Version"), QStringLiteral("10.12.1") },
                    { QStringLiteral("SerialNumber"), QStringLiteral("SIM%1").arg(m_name.toUpper()) },
                } } } },
    };
}

QJsonObject SimCamera::reading(const QString& triggerId) const
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // pushReading increments the count only after building, so the first reading has tag 0 and
    // imageid "alpr1-0". Calling reading alone does not advance it.
    const int seed = m_readings;
    QJsonObject reading;
    if (isPlate()) {
        reading = {
            { QStringLiteral("timestamp"), now.toString(Qt::ISODate) },
            { QStringLiteral("localtime"), now.toLocalTime().time().toString(Qt::ISODate) },
            { QStringLiteral("confidence"), 92.5 },
            { QStringLiteral("processingtime"), 38.2 },
            { QStringLiteral("direction"), 1 },
            { QStringLiteral("directionstr"), QStringLiteral("approaching") },
            { QStringLiteral("signaled"), 1 },
            { QStringLiteral("tag"), seed },
            { QStringLiteral("speed"), 8 },
            { QStringLiteral("category"), QStringLiteral("truck") },
            { QStringLiteral("country"), QStringLiteral("Greece") },
            { QStringLiteral("countrycode"), QStringLiteral("GR") },
            { QStringLiteral("id"), triggerId },
            { QStringLiteral("imageid"), QStringLiteral("%1-%2").arg(m_name).arg(seed) },
            { QStringLiteral("ip"), m_address.toString() },
            { QStringLiteral("plate"), m_value },
            { QStringLiteral("state"), QString() },
            { QStringLiteral("class"), QStringLiteral("truck") },
            { QStringLiteral("color"), QStringLiteral("white") },
            { QStringLiteral("make"), QStringLiteral("Volvo") },
            { QStringLiteral("model"), QStringLiteral("FH16") },
            { QStringLiteral("image"), QString::fromLatin1(imageText(m_imageBytes, seed)) },
            { QStringLiteral("plateImage"), QString::fromLatin1(imageText(256, seed)) },
        };
    } else {
        // For "MSCU1234565": controldigit 5, numdigits 11, ownercode "MSCU", serialcode "123456".
        // A last character that is not a digit gives controldigit 0.
        const QString digit = m_value.right(1);
        reading = {
            { QStringLiteral("containercode"), m_value },
            { QStringLiteral("timestamp"), now.toString(Qt::ISODate) },
            { QStringLiteral("confidence"), 88.0 },
            { QStringLiteral("processingtime"), 51.7 },
            { QStringLiteral("confidencecode"), 9 },
            { QStringLiteral("controldigit"), digit.toInt() },
            { QStringLiteral("numdigits"), m_value.size() },
            { QStringLiteral("ip"), m_address.toString() },
            { QStringLiteral("ownercity"), QStringLiteral("Geneva") },
            { QStringLiteral("ownercode"), m_value.left(4) },
            { QStringLiteral("ownercompany"), QStringLiteral("Sim Shipping") },
            { QStringLiteral("serialcode"), m_value.mid(4, 6) },
            { QStringLiteral("sizecode"), QStringLiteral("45") },
            { QStringLiteral("sizetypecode"), QStringLiteral("45G1") },
            { QStringLiteral("image"), QString::fromLatin1(imageText(m_imageBytes, seed)) },
            { QStringLiteral("patch"), QString::fromLatin1(imageText(256, seed)) },
        };
    }
    // Overrides go in last, so they replace members of the same name and add any others.
    for (auto it = m_overrides.constBegin(); it != m_overrides.constEnd(); ++it)
        reading.insert(it.key(), it.value());
    return reading;
}

QDeferred<int, QString> SimCamera::pushReading(const QString& triggerId)
{
    // The count advances for malformed pushes too, so later tags and image texts still differ.
    const QByteArray body = m_mode == Mode::MalformedPush
        ? QByteArrayLiteral("[\"not\",\"a\",\"reading\"]")
        : QJsonDocument(reading(triggerId)).toJson(QJsonDocument::Compact);
    ++m_readings;
    return push(QStringLiteral("reading"), m_pushUrl, body, triggerId);
}

QDeferred<int, QString> SimCamera::pushHeartbeat()
{
    const QJsonObject heartbeat { { QStringLiteral("SerialNumber"), QStringLiteral("SIM%1").arg(m_name.toUpper()) },
        { QStringLiteral("FirmwareVersion"), QStringLiteral("10.12.1") },
        { QStringLiteral("Date"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate) } };
    return push(QStringLiteral("heartbeat"), m_heartbeatUrl, QJsonDocument(heartbeat).toJson(QJsonDocument::Compact),
        QString());
}

QDeferred<int, QString> SimCamera::push(const QString& kind, const QUrl& url, const QByteArray& body, const QString& id)
{
    // The record is added with status 0 before the POST, so pushes() lists a push still in flight.
    // The callbacks fill in this same record by its index.
    const int index = m_pushes.size();
    m_pushes.append(Push { kind, url, id, 0, QString() });
    const QPointer<SimCamera> self(this);
    // Sent from the camera's own address, which the terminal's listener uses to tell the cameras
    // apart. Callers chain on the same deferred that is returned.
    QDeferred<int, QString> result = simHttpPost(this, m_address, url, body);
    result
        .done([self, index, kind, url](int status, QString) {
            if (!self)
                return;
            self->m_pushes[index].status = status;
            self->log(QStringLiteral("Pushed %1 to %2: %3").arg(kind, url.toDisplayString()).arg(status));
            emit self->pushed();
            emit self->changed();
        })
        .fail([self, index, kind](int, QString error) {
            if (!self)
                return;
            self->m_pushes[index].error = error;
            self->log(QStringLiteral("No %1 pushed: ").arg(kind) + error);
            emit self->pushed();
            emit self->changed();
        });
    return result;
}

QJsonObject SimCamera::snapshot() const
{
    QJsonObject requests;
    // Only the four methods are counted here; requests to unknown paths show up only in
    // received().
    for (const QString& method : methods())
        requests.insert(method, count(method));
    QJsonObject faults;
    const auto pending = pendingFaults();
    for (auto it = pending.cbegin(); it != pending.cend(); ++it) {
        QJsonArray list;
        for (const SimFault& fault : it.value())
            list.append(fault.toJson());
        faults.insert(it.key(), list);
    }
    // The ids of the triggers received, each passage the camera was asked to read.
    QJsonArray triggerIds;
    for (const Received& received : m_received) {
        if (received.method == QLatin1String("/trigger"))
            triggerIds.append(received.triggerId);
    }
    QJsonObject snapshot {
        { QStringLiteral("online"), m_online },
        { QStringLiteral("url"), url().toString(QUrl::RemovePassword) },
        { QStringLiteral("mode"), modeName(m_mode) },
        { QStringLiteral("failTriggers"), m_failTriggers },
        { isPlate() ? QStringLiteral("plate") : QStringLiteral("code"), m_value },
        { QStringLiteral("pushUrl"), m_pushUrl.toString() },
        { QStringLiteral("heartbeatUrl"), m_heartbeatUrl.toString() },
        { QStringLiteral("requests"), requests },
        { QStringLiteral("pushes"), m_pushes.size() },
        { QStringLiteral("faults"), faults },
        { QStringLiteral("triggerIds"), triggerIds },
    };
    // "ms" appears only in Slow or LatePush mode, and "reading" only while overrides are set.
    if (modeMs() > 0)
        snapshot.insert(QStringLiteral("ms"), modeMs());
    if (!m_overrides.isEmpty())
        snapshot.insert(QStringLiteral("reading"), m_overrides);
    return snapshot;
}

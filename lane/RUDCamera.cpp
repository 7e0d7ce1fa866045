/*
 * Talks to one recognition camera over HTTP and turns its pushes into readings. The constructor
 * asks the camera for its identity at once; the status timer repeats that at whatever interval is
 * set later. Configuration is a chain: download the camera's XML, patch it from the settings
 * file's section for the camera's type with the terminal's address and port, and upload it. A
 * passage is a trigger under an id, retried on failure, then waitTCPDataMessage; each push handed
 * to handleTCPMessage is filtered by that id, parsed by the subclass's processData and announced,
 * and one that arrives before the wait starts is kept for it. Plate and Container differ only in
 * the fields they read and the code that must pass.
 */
#include "lane/RUDCamera.h"

#include "common/ComponentLog.h"
#include "common/Json.h"
#include "common/QDeferredWait.h"
#include "common/Utils.h"
#include "lane/RUDReading.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <algorithm>
#include <utility>

namespace {

const ComponentLog Log(QStringLiteral("[RUDCamera] "));

const QString ContentType = QStringLiteral("Content-Type");
const QString JsonContent = QStringLiteral("application/json");
const QString Xml = QStringLiteral("application/xml");

// Error bodies are logged as escaped text.
QString bodyText(const QJsonValue& body)
{
    return Utils::printable(Utils::jsonText(body));
}

} // namespace

RUDCamera::RUDCamera(Type type, const QUrl& url, QObject* parent)
    : QObject(parent)
    , m_type2(type)
    , m_url(url)
{
    // Lets Result travel in queued signals and QVariant.
    qRegisterMetaType<RUDCamera::Result>("RUDCamera::Result");
    Log.info(QStringLiteral("Camera url : ") + Utils::printable(m_url.toDisplayString()));
    // Credentials come from the camera URL, decoded, for every request that asks for them.
    connect(&m_client, &HttpClient::authRequired, this, [this](QNetworkReply*, QAuthenticator* authenticator) {
        authenticator->setUser(m_url.userName(QUrl::FullyDecoded));
        authenticator->setPassword(m_url.password(QUrl::FullyDecoded));
    });
    // The first identity request goes out now; the timer connected below stays idle until a
    // positive interval is set.
    retrieveCameraInfo();
    connect(&m_statusTimer, &QTimer::timeout, this, &RUDCamera::retrieveCameraInfo);
}

RUDCamera::~RUDCamera()
{
    // No more status requests once the camera is going.
    stop();
    // Whoever waits on a trigger of this camera hears that it failed, from the event loop: not inside this
    // destructor, where the caller might reach for the camera.
    for (const QDeferred<QString>& trigger : qAsConst(m_openTriggers)) {
        if (!trigger.isPending())
            continue;
        // Captures copies of the trigger and the name, not the camera; the second pending check
        // covers a trigger settled before the event loop gets here.
        QTimer::singleShot(0, [trigger, name = m_type]() {
            if (trigger.isPending())
                trigger.reject(QStringLiteral("[%1] Camera removed").arg(name));
        });
    }
}

void RUDCamera::stop()
{
    if (m_statusTimer.isActive())
        m_statusTimer.stop();
}

QString RUDCamera::named(const QString& text) const
{
    return QStringLiteral("[%1] ").arg(m_type) + text;
}

QString RUDCamera::programDirectory() const
{
    // An empty directory means the program's own directory.
    return m_programDirectory.isEmpty() ? QCoreApplication::applicationDirPath() : m_programDirectory;
}

QUrl RUDCamera::applicationUrl(const QString& file) const
{
    QString directory;
    // Each camera type keeps its application in its own directory on the camera; other types use
    // the root.
    if (m_type.contains(QLatin1String("alpr")))
        directory = QStringLiteral("/local/Viroduziv/");
    else if (m_type.contains(QLatin1String("ccr")))
        directory = QStringLiteral("/local/Daduvuzovuzo/");
    else
        directory = QStringLiteral("/");
    QUrl url = m_url;
    url.setPath(directory + file);
    // Host, port and credentials stay from the camera URL; any query it carries is dropped.
    url.setQuery(QString());
    return url;
}

QString RUDCamera::lastPlate() const
{
    if (!m_lastReading)
        return {};
    // A container camera reports its container code, every other camera its plate.
    return m_type2 == CCR ? m_lastReading->containerCode() : m_lastReading->plate();
}

void RUDCamera::setType(const QString& type)
{
    if (m_type != type) {
        m_type = type;
        emit typeChanged();
    }
    // Called even when the type is unchanged, so the title always follows the type.
    setTitle(type);
}

void RUDCamera::setTitle(const QString& title)
{
    QString mapped = title;
    // Only these two names are mapped; any other title is shown as given.
    if (title == QLatin1String("alpr1"))
        mapped = QStringLiteral("ALPR Front");
    else if (title == QLatin1String("alpr2"))
        mapped = QStringLiteral("ALPR Back");
    if (m_title == mapped)
        return;
    m_title = mapped;
    emit titleChanged();
}

void RUDCamera::setUrl(const QUrl& url)
{
    if (m_url == url)
        return;
    m_url = url;
    emit urlChanged();
}

void RUDCamera::setModel(const QString& model)
{
    if (m_model == model)
        return;
    m_model = model;
    emit modelChanged();
}

void RUDCamera::setFirmwareVersion(const QString& version)
{
    if (m_firmwareVersion == version)
        return;
    m_firmwareVersion = version;
    emit firmwareVersionChanged();
}

void RUDCamera::setVorezId(const QString& id)
{
    if (m_vorezId == id)
        return;
    m_vorezId = id;
    emit vorezIdChanged();
}

void RUDCamera::setSerialNumber(const QString& serialNumber)
{
    if (m_serialNumber == serialNumber)
        return;
    m_serialNumber = serialNumber;
    emit serialNumberChanged();
}

void RUDCamera::setStatus(const QString& status)
{
    if (m_status == status)
        return;
    m_status = status;
    emit statusChanged();
}

void RUDCamera::setLastCommunication(const QDateTime& time)
{
    if (m_lastCommunication == time)
        return;
    m_lastCommunication = time;
    // Shares the status signal, so watchers of the status also see each new communication time.
    emit statusChanged();
}

void RUDCamera::setStatusIntervalMsec(int msec)
{
    // An unchanged interval returns here, so the running timer is not restarted.
    if (m_statusIntervalMsec == msec)
        return;
    m_statusIntervalMsec = msec;
    // An interval of 0 would poll the camera on every turn of the event loop.
    if (msec > 0)
        m_statusTimer.start(msec);
    else
        m_statusTimer.stop();
}

// Identity and status.

void RUDCamera::retrieveCameraInfo()
{
    Log.info(named(QStringLiteral("retrieveCameraInfo")));
    QUrl url = m_url;
    // Path and query are replaced; host, port and credentials stay.
    url.setPath(QStringLiteral("/axis-cgi/basicdeviceinfo.cgi"));
    url.setQuery(QString());
    // The client is shared by every request of this camera, so the header is set before each one.
    m_client.setHeader(ContentType, JsonContent);
    const QJsonObject body { { QStringLiteral("apiVersion"), QStringLiteral("1.3") },
        { QStringLiteral("method"), QStringLiteral("getAllProperties") } };
    m_client.post(url, body, m_responseTimeoutMsec)
        .fail(this,
            [this](int status, QJsonValue body) {
                Log.critical(named(QStringLiteral("ERROR status : %1 - %2").arg(status).arg(bodyText(body))));
                setStatus(QStringLiteral("OFF"));
            })
        .done(this, [this](int, QJsonValue body) {
            // The answer is written back to compact JSON and parsed again by parseCameraInfo.
            parseCameraInfo(QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact));
        });
}

void RUDCamera::parseCameraInfo(const QByteArray& data)
{
    Log.info(named(QStringLiteral("parseCameraInfo")));
    const QJsonDocument document = Json::parse(data);
    // An answer that is not a JSON object leaves the status as it was.
    if (!document.isObject())
        return;
    // Missing keys give empty strings, which replace the values held before.
    setStatus(QStringLiteral("ON"));
    const QJsonObject properties
        = document.object().value(QStringLiteral("data")).toObject().value(QStringLiteral("propertyList")).toObject();
    setModel(properties.value(QStringLiteral("ProdFullName")).toString());
    setFirmwareVersion(properties.value(QStringLiteral("Version")).toString());
    setSerialNumber(properties.value(QStringLiteral("SerialNumber")).toString());
    setLastCommunication(QDateTime::currentDateTime());
    Log.info(named(QStringLiteral("Camera Name : ") + Utils::printable(m_model) + QStringLiteral(", FirmwareVersion : ")
        + Utils::printable(m_firmwareVersion) + QStringLiteral(", SerialNumber : ") + Utils::printable(m_serialNumber)
        + QStringLiteral(", Last Communication : ") + m_lastCommunication.toString(Qt::ISODate)));
}

// Configuration.

void RUDCamera::updateCameraConfiguration(const QString& settingsFile, const QString& ip, int port)
{
    Log.info(named(QStringLiteral("updateCameraConfiguration")));
    // Without the terminal's own address the camera would be told to push to a URL without a host, and every
    // reading of the passages to come would be lost: the camera keeps what it has until the address is known.
    if (ip.isEmpty()) {
        Log.warning(named(QStringLiteral("WARN: Terminal address unknown, camera configuration not updated")));
        return;
    }
    // The same URL serves the download and the upload.
    const QUrl url = applicationUrl(QStringLiteral("alpr.cgi"));
    downloadConfiguration(url, settingsFile, ip, port)
        .fail(this,
            [this](int status, QJsonValue text) {
                Log.critical(named(QStringLiteral("ERROR downloading camera configuration : %1 - %2")
                                       .arg(status)
                                       .arg(bodyText(text))));
            })
        .done(this, [this, url](int status, QJsonValue xml) {
            Log.info(named(QStringLiteral("Uploading camera configuration was successfull: %1").arg(status)));
            // Uploads the patched text that downloadConfiguration resolved with.
            uploadConfiguration(url, xml);
        });
}

QDeferred<int, QJsonValue> RUDCamera::downloadConfiguration(
    const QUrl& url, const QString& settingsFile, const QString& ip, int port)
{
    Log.info(named(QStringLiteral("downloadConfiguration")));
    QDeferred<int, QJsonValue> result;
    m_client.setHeader(ContentType, Xml);
    m_client.get(url, m_responseTimeoutMsec)
        .fail(this,
            [this, result](int status, QJsonValue body) {
                Log.critical(named(QStringLiteral("ERROR downloading camera configuration : %1 - %2")
                                       .arg(status)
                                       .arg(bodyText(body))));
                result.reject(status, body);
            })
        .done(this, [this, result, settingsFile, ip, port](int status, QJsonValue body) {
            // A body that is not a string gives empty XML, which fails to parse and rejects with
            // status 0.
            const QByteArray patched = parseCameraXMLData(body.toString().toUtf8(), settingsFile, ip, port);
            if (patched.isEmpty())
                result.reject(0, QJsonValue(QStringLiteral("ERROR: Cannot update XML configuration")));
            else
                result.resolve(status, QJsonValue(QString::fromUtf8(patched)));
        });
    return result;
}

QByteArray RUDCamera::parseCameraXMLData(
    const QByteArray& xml, const QString& settingsFile, const QString& ip, int port)
{
    Log.info(named(QStringLiteral("parseCameraXMLData")));
    QDomDocument document;
    // The camera gets the document back: one the parser lets pass but that does not read again once written (an XML
    // declaration with an entity in it, say) is as malformed as one that does not parse, and would be refused there.
    if (!document.setContent(xml) || !QDomDocument().setContent(document.toByteArray(1))) {
        Log.critical(named(QStringLiteral("XML data Error")));
        return {};
    }

    // Only the first element with this tag is read.
    const QDomElement vorez = document.elementsByTagName(QStringLiteral("vorez")).item(0).toElement();
    if (!vorez.isNull() && vorez.hasAttribute(QStringLiteral("camera_id"))) {
        // Kept, published and looked up at the service bus: an id is a short printable text.
        const QString id = vorez.attribute(QStringLiteral("camera_id"));
        if (id.size() <= MaxIdLength && std::all_of(id.cbegin(), id.cend(), [](QChar c) { return c.isPrint(); })) {
            setVorezId(id);
            Log.info(named(QStringLiteral("Vorez Camera ID: %1").arg(Utils::printable(m_vorezId))));
        } else {
            // A refused id leaves the id held before; the log shows at most 64 characters of it.
            Log.warning(named(QStringLiteral("WARN: Camera ID refused : %1").arg(Utils::printable(id, 64))));
        }
    }

    // Always below the program's own directory, whatever the name says.
    QString name = settingsFile;
    // "./settings.json" becomes the program directory followed by "/settings.json".
    if (name.startsWith(QLatin1String("./")))
        name = name.mid(2);
    const QString path = programDirectory() + QLatin1Char('/') + name;
    QFile file(path);
    // A missing file ends the patch with an empty result, which rejects the download.
    if (!file.open(QIODevice::ReadOnly)) {
        Log.critical(QStringLiteral("[%1] file does not exist").arg(path));
        return {};
    }
    // A file that is not a JSON object gives an empty object, so no section is found and the
    // result is empty.
    const QJsonObject settings = Json::parse(file.readAll()).object();

    QString sectionName;
    // The section follows the type's prefix; a type starting with neither gives an empty result
    // and no upload.
    if (m_type.startsWith(QLatin1String("alpr")))
        sectionName = QStringLiteral("alpr");
    else if (m_type.startsWith(QLatin1String("ccr")))
        sectionName = QStringLiteral("ccr");
    if (sectionName.isEmpty() || !settings.contains(sectionName))
        return {};
    const QJsonObject section = settings.value(sectionName).toObject();

    // Each key of the section is a tag name, and every element with that tag gets all of that
    // key's attributes.
    for (auto element = section.constBegin(); element != section.constEnd(); ++element) {
        const QJsonObject attributes = element.value().toObject();
        const QDomNodeList nodes = document.elementsByTagName(element.key());
        for (int i = 0; i < nodes.size(); ++i) {
            QDomElement node = nodes.item(i).toElement();
            for (auto attribute = attributes.constBegin(); attribute != attributes.constEnd(); ++attribute) {
                if (attribute.key() == QLatin1String("url_path")) {
                    node.setAttribute(QStringLiteral("url"),
                        QStringLiteral("http://%1:%2%3").arg(ip).arg(port).arg(attribute.value().toString()));
                    continue;
                }
                const QJsonValue value = attribute.value();
                // Non-string values go through QVariant: 5 becomes "5", true becomes "true".
                const QString text = value.isString() ? value.toString() : value.toVariant().toString();
                node.setAttribute(attribute.key(), text);
            }
        }
    }
    // Written with the same indent of 1 that was checked to parse again.
    return document.toByteArray(1);
}

void RUDCamera::uploadConfiguration(const QUrl& url, const QJsonValue& xml)
{
    Log.info(named(QStringLiteral("uploadConfiguration")));
    m_client.setHeader(ContentType, Xml);
    QDeferred<int, QJsonValue> upload = m_client.post(url, xml, m_responseTimeoutMsec);
    // The header goes back at once: the steps of this camera share one client.
    m_client.setHeader(ContentType, JsonContent);
    // Handlers are attached after the header is set back; they only log.
    upload
        .fail(this,
            [this](int status, QJsonValue body) {
                Log.critical(named(
                    QStringLiteral("ERROR uploading camera configuration : %1 - %2").arg(status).arg(bodyText(body))));
            })
        .done(this, [this](int, QJsonValue) {
            Log.info(named(QStringLiteral("Uploading camera configuration was successfull!")));
        });
}

// Trigger and reading.

void RUDCamera::track(const QDeferred<QString>& trigger)
{
    // Settled triggers are dropped on each call, so the list holds only pending ones and the new
    // one.
    m_openTriggers.erase(std::remove_if(m_openTriggers.begin(), m_openTriggers.end(),
                             [](const QDeferred<QString>& open) { return !open.isPending(); }),
        m_openTriggers.end());
    m_openTriggers.append(trigger);
}

QDeferred<QString> RUDCamera::startCameraProcess(QString triggerId, int retries)
{
    Log.info(named(QStringLiteral("startCameraProcess")));
    // Kept so isOfAnotherTrigger can drop pushes under other ids; m_retries is counted down by the
    // retries below.
    m_triggerId = triggerId;
    m_retries = retries;
    QUrl url = applicationUrl(QStringLiteral("trigger.cgi"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("id"), triggerId);
    url.setQuery(query);

    QDeferred<QString> result;
    track(result);
    // Collecting starts with an empty slot before the request goes out, so a push that comes
    // before the wait begins is kept for it.
    m_collecting = true;
    m_sinceTrigger.reset();
    sendCameraTrigger(url, result);
    return result;
}

void RUDCamera::sendCameraTrigger(const QUrl& url, QDeferred<QString> result)
{
    Log.info(named(QStringLiteral("sendCameraTrigger")));
    m_client.get(url, m_responseTimeoutMsec)
        .fail(this,
            [this, url, result](int status, QJsonValue body) {
                Log.critical(named(QStringLiteral("ERROR status : %1 %2").arg(status).arg(bodyText(body))));
                // Each failure retries at once, without delay: retries 2 allows up to three
                // requests before the trigger is rejected.
                if (m_retries > 0) {
                    --m_retries;
                    sendCameraTrigger(url, result);
                    return;
                }
                const QString error = QStringLiteral("Error");
                Log.critical(named(QStringLiteral("Trigger camera error : ") + error));
                result.reject(error);
            })
        .done(this, [this, result](int, QJsonValue) {
            Log.info(named(QStringLiteral("Successful trigger, wait for Camera Post")));
            // The time of the last trigger moves only on success.
            m_lastTrigger = QDateTime::currentDateTime();
            emit lastTriggerChanged();
            // A sent trigger resolves with an empty string; the reading comes later through a
            // push.
            result.resolve(QString());
        });
}

QDeferred<RUDCamera::Result> RUDCamera::waitTCPDataMessage(int msec)
{
    Log.info(named(QStringLiteral("waitTCPDataMessage")));
    QDeferredWait<Result> wait;
    // A result with a reading resolves the wait; any other rejects it with the result and its
    // error.
    const auto settle = [](const QDeferredWait<Result>& settling, const Result& result) {
        if (result.reading)
            settling.resolve(result);
        else
            settling.reject(result);
    };

    // What came since the trigger was sent is this wait's; from now on the wait listens itself.
    m_collecting = false;
    // A result kept since the trigger ends the wait at once, with no timer and no listening.
    if (const std::optional<Result> early = std::exchange(m_sinceTrigger, std::nullopt)) {
        settle(wait, *early);
        return wait.result();
    }

    const QString name = m_type;
    // The next announced result settles the wait; if the camera is destroyed first, it is rejected
    // as removed.
    wait.listen(
        this, &RUDCamera::processDataFinished, this,
        [settle](const QDeferredWait<Result>& settling, const Result& result) { settle(settling, result); },
        [name](const QDeferredWait<Result>& gone) {
            gone.reject(Result { QStringLiteral("[%1] Camera removed").arg(name), {} });
        });
    // A wait of no time still ends, at the next turn of the event loop.
    wait.expireAfter(std::max(msec, 1), [name](const QDeferredWait<Result>& expired) {
        Log.info(QStringLiteral("[%1] Timeout").arg(name));
        expired.reject(Result { QStringLiteral("[%1] Timeout").arg(name), {} });
    });
    return wait.result();
}

// Pushes.

bool RUDCamera::isCode(const QString& text)
{
    // A code is at most MaxCodeLength characters, each printable.
    return text.size() <= MaxCodeLength && std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isPrint(); });
}

void RUDCamera::handleTCPMessage(const QString& path, const QByteArray& body)
{
    Log.info(named(QStringLiteral("handleCameraPostMessage")));
    // A push carries whole images: the line shows the start of it, escaped.
    Log.info(QStringLiteral("Received post message : ") + Utils::printable(body));
    const QSharedPointer<RUDReading> reading = RUDReading::create(this);

    // Heartbeats are routed first; an oversized one is ignored without a log or a result.
    if (path.contains(QLatin1String("heartbeat"))) {
        Log.info(QStringLiteral("ALPR heartbeat"));
        if (body.size() <= MaxPushBytes)
            processHeartbeatMessage(body);
        return;
    }
    // A path naming neither a plate nor a container is ignored, with no result, and a running wait
    // keeps listening.
    if (!path.contains(QLatin1String("plate")) && !path.contains(QLatin1String("container")))
        return;

    Result result;
    // Parsed, a push many times a reading's size would stall the lane and fill the memory: it is refused before
    // anything in it is read, its trigger id included.
    if (body.size() > MaxPushBytes) {
        Log.warning(named(
            QStringLiteral("WARN: Push larger than %1 bytes refused (%2 bytes)").arg(MaxPushBytes).arg(body.size())));
        result.error = QStringLiteral("Push too large");
    } else if (isOfAnotherTrigger(body)) {
        return;
    } else if (processData(body, reading)) {
        // Only a parsed reading becomes the camera's last reading.
        m_lastReading = reading;
        emit lastReadingChanged();
        result.reading = reading;
    } else {
        result.error = QStringLiteral("Parse Error");
    }
    // While collecting, each new result replaces the kept one, except that an error never
    // displaces a reading: a reading then a parse error keeps the reading, an error then a reading
    // keeps the reading.
    if (m_collecting && !(m_sinceTrigger && m_sinceTrigger->reading && !result.reading))
        m_sinceTrigger = result;
    // Announced for every plate or container push not dropped above, errors included.
    emit processDataFinished(result);
}

bool RUDCamera::isOfAnotherTrigger(const QByteArray& body) const
{
    // A camera answers each trigger under its id: once one is sent, a push under another id is the reading of
    // another passage (a late one of the truck before), never this one's. A push without an id is taken.
    const QJsonDocument pushed = Json::parse(body);
    // A push that is not an object, or has no id, is taken.
    const QJsonValue pushId
        = pushed.isObject() ? pushed.object().value(QStringLiteral("id")) : QJsonValue(QJsonValue::Undefined);
    // Ids are compared as text, so a numeric id 42 matches the trigger id "42"; before any trigger
    // every push is taken.
    if (m_triggerId.isEmpty() || pushId.isUndefined() || pushId.toVariant().toString() == m_triggerId)
        return false;
    Log.warning(named(QStringLiteral("WARN: Dropping a reading of another trigger : id=%1, current=%2")
                          .arg(Utils::printable(pushId.toVariant().toString()), Utils::printable(m_triggerId))));
    return true;
}

void RUDCamera::processHeartbeatMessage(const QByteArray& data)
{
    Log.info(named(QStringLiteral("parseHeartbeatMessage")));
    // Only ALPR cameras take anything from a heartbeat.
    if (!m_type.contains(QLatin1String("alpr")))
        return;
    Log.info(named(QStringLiteral("Heartbeat message received")));
    const QJsonDocument document = Json::parse(data);
    if (!document.isObject())
        return;
    const QJsonObject heartbeat = document.object();
    setSerialNumber(heartbeat.value(QStringLiteral("SerialNumber")).toString());
    setFirmwareVersion(heartbeat.value(QStringLiteral("FirmwareVersion")).toString());
    // A date that does not parse is stored as an invalid time.
    setLastCommunication(QDateTime::fromString(heartbeat.value(QStringLiteral("Date")).toString(), Qt::ISODate));
}

// Plate and container readings.

namespace {

// The helpers below give an empty text or 0 for a missing key or a value of another JSON type.
QDateTime timestampOf(const QJsonObject& push)
{
    return QDateTime::fromString(push.value(QStringLiteral("timestamp")).toString(), Qt::ISODate);
}

QString text(const QJsonObject& push, const char* key)
{
    return push.value(QLatin1String(key)).toString();
}

QByteArray bytes(const QJsonObject& push, const char* key)
{
    return push.value(QLatin1String(key)).toString().toUtf8();
}

double number(const QJsonObject& push, const char* key)
{
    return push.value(QLatin1String(key)).toDouble();
}

int integer(const QJsonObject& push, const char* key)
{
    return push.value(QLatin1String(key)).toInt();
}

std::optional<QJsonObject> pushObject(const QByteArray& data)
{
    const QJsonDocument document = Json::parse(data);
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace

Plate::Plate(Type type, const QUrl& url, QObject* parent)
    : RUDCamera(type, url, parent)
{
}

Plate::~Plate() = default;

bool Plate::processData(const QByteArray& data, QSharedPointer<RUDReading> reading)
{
    Log.info(named(QStringLiteral("Plate::processData")));
    // A push that is not a JSON object fails here, which the caller reports as a parse error.
    const std::optional<QJsonObject> parsed = pushObject(data);
    if (!parsed)
        return false;
    const QJsonObject& push = *parsed;
    reading->setTimestamp(timestampOf(push));
    reading->setConfidence(number(push, "confidence"));
    reading->setProcessingTime(number(push, "processingtime"));
    reading->setDirection(integer(push, "direction"));
    reading->setSignalEd(integer(push, "signaled"));
    reading->setTag(integer(push, "tag"));
    reading->setVehicleSpeed(integer(push, "speed"));
    reading->setCategory(text(push, "category"));
    reading->setCountry(text(push, "country"));
    reading->setCountryCode(text(push, "countrycode"));
    reading->setDirectionStr(text(push, "directionstr"));
    reading->setId(text(push, "id"));
    reading->setImageId(text(push, "imageid"));
    reading->setIp(text(push, "ip"));
    const QString plate = text(push, "plate");
    // The plate goes to the status document that every peer reads, and to the service bus.
    if (!isCode(plate)) {
        // The whole reading fails; the fields already set on it are not published.
        Log.warning(named(QStringLiteral("WARN: Plate is not a code : ")) + Utils::printable(plate, 64));
        return false;
    }
    reading->setPlate(plate);
    reading->setState(text(push, "state"));
    reading->setVehicleClass(text(push, "class"));
    reading->setVehicleColor(text(push, "color"));
    reading->setVehicleMake(text(push, "make"));
    reading->setVehicleModel(text(push, "model"));
    reading->setImage(bytes(push, "image"));
    reading->setPlateImage(bytes(push, "plateImage"));
    reading->setLocalTime(QTime::fromString(text(push, "localtime"), Qt::ISODate));
    // The reading carries the camera's own type, whatever the push says.
    reading->setType(type());
    Log.info(QStringLiteral("Plate : ") + Utils::printable(reading->plate()) + QStringLiteral(", Country : ")
        + Utils::printable(reading->country()) + QStringLiteral(", Country Code : ")
        + Utils::printable(reading->countryCode()) + QStringLiteral(", Confidence : ")
        + QString::number(reading->confidence()) + QStringLiteral(", Direction : ")
        + QString::number(reading->direction()) + QStringLiteral(", Directionstr : ")
        + Utils::printable(reading->directionStr()) + QStringLiteral(", Id : ") + Utils::printable(reading->id())
        + QStringLiteral(", Imageid : ") + Utils::printable(reading->imageId()) + QStringLiteral(", IP : ")
        + Utils::printable(reading->ip()));
    return true;
}

Container::Container(Type type, const QUrl& url, QObject* parent)
    : RUDCamera(type, url, parent)
{
}

Container::~Container() = default;

bool Container::processData(const QByteArray& data, QSharedPointer<RUDReading> reading)
{
    Log.info(named(QStringLiteral("Container::processData")));
    const std::optional<QJsonObject> parsed = pushObject(data);
    if (!parsed)
        return false;
    const QJsonObject& push = *parsed;
    // The code is checked before any field is copied, so a refused push leaves the reading
    // untouched.
    const QString code = text(push, "containercode");
    if (!isCode(code)) {
        Log.warning(named(QStringLiteral("WARN: Container code is not a code : ")) + Utils::printable(code, 64));
        return false;
    }
    reading->setContainerCode(code);
    reading->setTimestamp(timestampOf(push));
    reading->setConfidence(number(push, "confidence"));
    reading->setProcessingTime(number(push, "processingtime"));
    reading->setConfidenceCode(integer(push, "confidencecode"));
    reading->setControlDigit(integer(push, "controldigit"));
    reading->setNumDigits(integer(push, "numdigits"));
    reading->setIp(text(push, "ip"));
    reading->setOwnerCity(text(push, "ownercity"));
    reading->setOwnerCode(text(push, "ownercode"));
    reading->setOwnerCompany(text(push, "ownercompany"));
    reading->setSerialCode(text(push, "serialcode"));
    reading->setSizeCode(text(push, "sizecode"));
    reading->setSizeTypeCode(text(push, "sizetypecode"));
    reading->setImage(bytes(push, "image"));
    // The patch image is taken as the text of the key, in UTF-8 bytes, like the full image.
    reading->setPatch(bytes(push, "patch"));
    reading->setType(type());
    Log.info(QStringLiteral("Container : ") + Utils::printable(reading->containerCode()) + QStringLiteral(", Date : ")
        + reading->timestamp().toString(Qt::ISODate) + QStringLiteral(", Confidence : ")
        + QString::number(reading->confidence()) + QStringLiteral(", Processingtime : ")
        + QString::number(reading->processingTime()) + QStringLiteral(", SizeCode : ")
        + Utils::printable(reading->sizeCode()) + QStringLiteral(", IP : ") + Utils::printable(reading->ip()));
    return true;
}

#include "moc_RUDCamera.cpp"

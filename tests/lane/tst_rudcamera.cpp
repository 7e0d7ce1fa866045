/*
 * Data-driven Qt tests run a RUDCamera client against cameras simulated in the same process. Each
 * test builds a OneCamera rig. The rig starts one simulated camera, writes a settings file into a
 * temporary program directory, and forwards HTTP requests from the simulation's address to the
 * client, the way pushes arrive. JSON control commands, run through SimRegistry, make the
 * simulation fail, stall, go offline or push late before the client asks for identity,
 * configuration, a trigger or a reading. Results are read from signal spies, Outcome wrappers of
 * the asynchronous calls, captured log lines, and the simulation's counts of received requests.
 * Fence round trips make sure earlier requests have arrived before those counts are compared.
 */
#include "common/HttpServer.h"
#include "lane/RUDCamera.h"
#include "lane/RUDReading.h"
#include "support/HttpRoundTrip.h"
#include "support/LogCapture.h"
#include "support/Outcome.h"
#include "support/WaitUntil.h"
#include "tools/SimCameras.h"
#include "tools/SimRegistry.h"

#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The time limit of a row that waits it out on purpose, and of every other: one no busy machine reaches.
const int ShortMs = 300;
const int LongMs = 30000;

// How many of the camera's own listeners wait on its results.
class Listeners
{
public:
    virtual ~Listeners() = default;
    virtual int listeners() const = 0;
};

// Mixes the Listeners interface into a client class, so the rig can count connections to
// processDataFinished. QObject::receivers is protected and can only be called from a subclass.
template<class Base> class Probe : public Base, public Listeners
{
public:
    using Base::Base;
    // receivers takes the signature string that the SIGNAL macro produces and counts current
    // connections. A wait that has settled should therefore leave zero.
    int listeners() const override { return this->receivers(SIGNAL(processDataFinished(RUDCamera::Result))); }
};

// Read at each call, relative to LANE_SOURCE_DIR. If the file cannot be opened, the result is a
// null array, and start then writes no settings file at all.
QByteArray shippedSettings()
{
    QFile file(qEnvironmentVariable("LANE_SOURCE_DIR") + QStringLiteral("/tools/cameraSettings.json"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One simulated camera and the terminal's client of it: the client under test with long time limits, the settings
// file in a program directory of its own, and a listener that hands the client what the simulation pushes from its
// address, as the camera manager does.
class OneCamera
{
public:
    // The simulation holds only this one name. When user and password are given, the simulation
    // demands them, as the credentials rows show. The late push delay is twice the short limit.
    explicit OneCamera(const QString& name, const QString& user = {}, const QString& password = {})
        : m_name(name)
    {
        SimCameras::Options options;
        options.names = QStringList { name };
        options.user = user;
        options.password = password;
        options.slowMs = 1000;
        options.latePushMs = 2 * ShortMs;
        m_sims = std::make_unique<SimCameras>(options);
        // Only requests whose peer is the simulated camera reach the client. TolerantConversion
        // lets an IPv4-mapped IPv6 peer match the IPv4 address. The null check covers pushes that
        // arrive before makeCamera or after dropCamera.
        QObject::connect(&m_listener, &HttpServer::requestReceived,
            [this](const QHostAddress& peer, const HttpServer::Request& request) {
                if (m_camera && peer.isEqual(sim().address(), QHostAddress::TolerantConversion))
                    m_camera->handleTCPMessage(request.path, request.body);
            });
    }

    // The listener takes a free port, because of 0. A null settings array writes no file, which
    // the "no settings file" row relies on. A short write makes start fail rather than leave a
    // partial file.
    bool start(const QByteArray& settings = shippedSettings())
    {
        m_sims->start({}, 0);
        m_listener.listen(0);
        if (!settings.isNull()) {
            QFile file(m_dir.filePath(QStringLiteral("cameraSettings.json")));
            if (!file.open(QIODevice::WriteOnly) || file.write(settings) != settings.size())
                return false;
        }
        return m_dir.isValid() && m_sims->isReady() && m_listener.serverPort() != 0;
    }

    // The client, made as the manager makes it; its first request (without a time limit) answered.
    RUDCamera& makeCamera(const QUrl& url = {}, bool waitForAnswer = true)
    {
        // An empty URL means the simulation's own. The credentials test passes a URL carrying user
        // and password.
        const QUrl target = url.isEmpty() ? sim().url() : url;
        // Names starting with "ccr" get the CCR kind in a Probe<Container>. Every other name gets
        // the ALPR kind in a Probe<Plate>.
        if (m_name.startsWith(QLatin1String("ccr")))
            m_camera = std::make_unique<Probe<Container>>(RUDCamera::CCR, target);
        else
            m_camera = std::make_unique<Probe<Plate>>(RUDCamera::ALPR, target);
        // The program directory must be set before any configuration update, because relative and
        // absolute settings names are both resolved below it.
        m_camera->setProgramDirectory(m_dir.path());
        // The long limit means only rows that shorten it themselves can time out.
        m_camera->setResponseTimeoutMsec(LongMs);
        m_camera->setType(m_name);
        // Waiting for the first /basicdeviceinfo to arrive keeps later request counts and fences
        // from racing the constructor's request. Tests that watch that request themselves pass
        // false.
        if (waitForAnswer)
            waitUntil([this] { return sim().count(QStringLiteral("/basicdeviceinfo")) >= 1; });
        return *m_camera;
    }
    RUDCamera& camera() const { return *m_camera; }
    void dropCamera() { m_camera.reset(); }
    // The cast always succeeds because makeCamera stores only Probe objects. Calling this before
    // makeCamera or after dropCamera dereferences an empty pointer.
    int listeners() const { return dynamic_cast<const Listeners&>(*m_camera).listeners(); }

    // The pointer from camera(m_name) is dereferenced unchecked. It relies on the name having been
    // given to the simulation in the constructor.
    SimCamera& sim() const { return *m_sims->camera(m_name); }
    SimCameras& sims() const { return *m_sims; }
    QString programDirectory() const { return m_dir.path(); }
    quint16 listenerPort() const { return m_listener.serverPort(); }

    // Control commands as lane-sim takes them.
    bool run(const QString& commands)
    {
        // An empty command string is a success with nothing sent, so rows without commands pass
        // straight through.
        if (commands.isEmpty())
            return true;
        const QJsonObject result = SimRegistry::builtin().run({ m_sims.get() }, commands.toUtf8());
        if (!result.value(QStringLiteral("ok")).toBool())
            qWarning().noquote() << "Refused:" << commands << QJsonDocument(result).toJson(QJsonDocument::Compact);
        return result.value(QStringLiteral("ok")).toBool();
    }

    // The camera told to push to the listener, as the manager tells it once the terminal has an address.
    bool configure()
    {
        // The relative name resolves in the program directory. The address and port are the
        // listener's, so the simulation's pushes come back through the forwarding lambda.
        m_camera->updateCameraConfiguration(
            QStringLiteral("./cameraSettings.json"), QStringLiteral("127.0.0.1"), m_listener.serverPort());
        // The simulation reports a push URL only once the uploaded configuration has reached it.
        return waitUntil([this] { return !sim().pushUrl().isEmpty(); });
    }

    // A round trip to the simulated camera, by a client of its own: whatever the camera was sent before has come.
    bool fence() { return m_fence.run(sim().address(), sim().port()); }

private:
    QString m_name;
    // Removed with the rig, so each test gets a fresh program directory.
    QTemporaryDir m_dir;
    std::unique_ptr<SimCameras> m_sims;
    HttpServer m_listener;
    // Declared after the simulation and the listener, so it is destroyed before them. The client
    // therefore never outlives the servers it talks to.
    std::unique_ptr<RUDCamera> m_camera;
    HttpRoundTrip m_fence;
};

// Only the first element with that tag is read. If the XML does not parse or has no such element,
// the null node yields an empty attribute, so a missing attribute shows up as an empty value.
QString attribute(const QString& xml, const QString& element, const QString& name)
{
    QDomDocument document;
    document.setContent(xml);
    return document.elementsByTagName(element).item(0).toElement().attribute(name);
}

QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Its id, p-7, differs from every trigger id the tests use. oversizedPushRefusedUnread relies on
// that difference.
const QJsonObject PlatePush { { "plate", "IKA1234" }, { "confidence", 92.5 }, { "timestamp", "2024-03-05T10:20:30Z" },
    { "country", "Greece" }, { "countrycode", "GR" }, { "id", "p-7" }, { "ip", "127.0.0.2" } };
const QJsonObject ContainerPush { { "containercode", "MSCU1234565" }, { "confidence", 88 },
    { "timestamp", "2024-03-05T10:20:30Z" }, { "sizecode", "45" } };
// push() expects a heartbeat to set the serial number to HB-1, the firmware to 11.0, and the last
// communication to this Date.
const QJsonObject Heartbeat { { "SerialNumber", "HB-1" }, { "FirmwareVersion", "11.0" },
    { "Date", "2024-03-05T10:20:30Z" } };

} // namespace

// The terminal's client of one camera against a simulated camera: its identity and status, the configuration it
// patches and uploads, the trigger with its retries, the pushes it parses and the wait for the pushed reading.
class TestRUDCamera : public QObject
{
    Q_OBJECT

private slots:
    void identity_data();
    void identity();
    void identityIsPolledEachInterval();
    void firstRequestHasNoTimeLimit();
    void credentials_data();
    void credentials();

    void configuration_data();
    void configuration();

    void trigger_data();
    void trigger();

    void push_data();
    void push();
    void pushIsLoggedEscapedAndCut();
    void oversizedPushRefusedUnread();

    void wait_data();
    void wait();
    void settledWaitSettlesNothingMore();
    void waitOfNoTimeStillEnds();
    void cameraRemovedUnderTriggerAndWait();
};

// Failure rows expect the identity from the constructor's first answer to survive. Only malformed
// answers that still succeed empty the three fields.
void TestRUDCamera::identity_data()
{
    QTest::addColumn<QString>("commands");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("identity"); // model, firmware, serial number
    QTest::addColumn<int>("limitMs"); // of the request asked; short where the row waits it out

    const QStringList sim { "SimCam ALPR 3100", "10.12.1", "SIMALPR1" };
    const QStringList none { "", "", "" };
    QTest::newRow("an object: on, with model, firmware and serial number") << ""
                                                                           << "ON" << sim << LongMs;
    QTest::newRow("an array: on, fields empty")
        << R"({"cmd":"malformedReplyNext","service":"alpr1","method":"/basicdeviceinfo","payload":"[1,2]"})"
        << "ON" << none << LongMs;
    QTest::newRow("text: on, fields empty")
        << R"({"cmd":"malformedReplyNext","service":"alpr1","method":"/basicdeviceinfo","payload":"hello"})"
        << "ON" << none << LongMs;
    QTest::newRow("error status: off")
        << R"({"cmd":"failNext","service":"alpr1","method":"/basicdeviceinfo","code":503,"text":"busy"})"
        << "OFF" << sim << LongMs;
    // ShortMs lets the request time out well before the 5000 ms the simulation takes to answer.
    QTest::newRow("slow: off") << R"({"cmd":"camera","name":"alpr1","mode":"slow","ms":5000})"
                               << "OFF" << sim << ShortMs;
    // The unanswered request ends only by the short time limit.
    QTest::newRow("no answer: off") << R"({"cmd":"noReplyNext","service":"alpr1","method":"/basicdeviceinfo"})"
                                    << "OFF" << sim << ShortMs;
    QTest::newRow("offline: off") << R"({"cmd":"camera","name":"alpr1","mode":"offline"})"
                                  << "OFF" << sim << LongMs;
}

void TestRUDCamera::identity()
{
    QFETCH(QString, commands);
    QFETCH(QString, status);
    QFETCH(QStringList, identity);
    QFETCH(int, limitMs);

    OneCamera rig("alpr1");
    QVERIFY(rig.start());
    RUDCamera& camera = rig.makeCamera();
    // The constructor's request must have made the status ON before the row's command, so every
    // row starts from the same state.
    QTRY_COMPARE_WITH_TIMEOUT(camera.status(), QString("ON"), 20000);
    // Set after the first answer, so only the request asked below runs under the row's limit.
    camera.setResponseTimeoutMsec(limitMs);
    const QDateTime first = camera.lastCommunication();
    QVERIFY(first.isValid());

    QVERIFY(rig.run(commands));
    // The spy is made before the request, so it catches the status change however quickly the
    // answer comes.
    QSignalSpy statusChanged(&camera, &RUDCamera::statusChanged);
    // A later answer is a later communication.
    QVERIFY(waitUntil([&] { return QDateTime::currentDateTime() > first; }));
    camera.retrieveCameraInfo();
    // Either way it announces something: a new last communication, or the status off.
    QVERIFY(statusChanged.wait(20000));
    QCOMPARE(camera.status(), status);
    QCOMPARE(QStringList({ camera.model(), camera.firmwareVersion(), camera.serialNumber() }), identity);
    // A communication time later than the first must appear exactly on the ON rows. Failures leave
    // it unchanged.
    QCOMPARE(camera.lastCommunication() > first, status == "ON");
}

void TestRUDCamera::identityIsPolledEachInterval()
{
    OneCamera rig("ccr2");
    QVERIFY(rig.start());
    RUDCamera& camera = rig.makeCamera();
    // With 20 ms between polls, four requests mean the constructor's request and at least three
    // polls.
    camera.setStatusIntervalMsec(20);
    QVERIFY(waitUntil([&] { return rig.sim().count("/basicdeviceinfo") >= 4; }));
    QCOMPARE(camera.status(), "ON");
    QCOMPARE(camera.model(), "SimCam CCR 3200");

    // 0: never polled again.
    camera.setStatusIntervalMsec(0);
    // The first fence makes sure any poll already sent is counted. No request may then arrive
    // during the next two fences.
    QVERIFY(rig.fence());
    const int asked = rig.sim().count("/basicdeviceinfo");
    QVERIFY(rig.fence());
    QVERIFY(rig.fence());
    QCOMPARE(rig.sim().count("/basicdeviceinfo"), asked);
}

void TestRUDCamera::firstRequestHasNoTimeLimit()
{
    // The request sent from the constructor goes before any time-out is set: a slow camera is still heard.
    OneCamera rig("alpr2");
    QVERIFY(rig.start());
    // A delay of 600 ms with a check of 500 leaves margin for timer granularity while still
    // proving the client waited out the delay.
    QVERIFY(rig.run(R"({"cmd":"camera","name":"alpr2","mode":"slow","ms":600})"));
    QElapsedTimer clock;
    clock.start();
    // Not waiting here lets the clock cover the constructor's request itself.
    RUDCamera& camera = rig.makeCamera({}, false);
    QTRY_COMPARE_WITH_TIMEOUT(camera.status(), QString("ON"), 20000);
    QVERIFY(clock.elapsed() >= 500);
}

void TestRUDCamera::credentials_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("status");

    // The password's space and slash have to survive being carried in the URL.
    QTest::newRow("the URL's credentials answer the challenge") << "root"
                                                                << "pass word/1"
                                                                << "ON";
    QTest::newRow("wrong password: off") << "root"
                                         << "wrong"
                                         << "OFF";
    QTest::newRow("no credentials: off") << ""
                                         << ""
                                         << "OFF";
}

void TestRUDCamera::credentials()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, status);

    OneCamera rig("alpr1", "root", "pass word/1");
    QVERIFY(rig.start());
    QUrl url = rig.sim().url();
    url.setUserName(user);
    url.setPassword(password);
    LogCapture log;
    RUDCamera& camera = rig.makeCamera(url, false);
    // The first request's outcome: on, or its failure logged.
    QVERIFY(waitUntil(
        [&] { return camera.status() == "ON" || !log.texts("[RUDCamera] [alpr1] ERROR status : ").isEmpty(); }));
    QCOMPARE(camera.status(), status);
    // Nothing goes on asking: a refused request is not sent again and again.
    QVERIFY(rig.fence());
    const int asked = rig.sim().count("/basicdeviceinfo");
    // Up to three requests are allowed for the exchanges of an authentication challenge. The count
    // must then stay still across the next fence.
    QVERIFY2(asked >= 1 && asked <= 3, qPrintable(QString::number(asked)));
    QVERIFY(rig.fence());
    QCOMPARE(rig.sim().count("/basicdeviceinfo"), asked);
    // The password never reaches the log.
    const QStringList urls = log.texts("[RUDCamera] Camera url : ");
    // Exactly one URL line is expected. An empty password is skipped in the check, because every
    // text contains an empty string.
    QCOMPARE(urls.size(), 1);
    QVERIFY(password.isEmpty() || !urls.first().contains(password));
}

void TestRUDCamera::configuration_data()
{
    QTest::addColumn<QString>("camera");
    QTest::addColumn<QByteArray>("settings"); // null: no file
    QTest::addColumn<QString>("settingsName");
    QTest::addColumn<QString>("commands");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QStringList>("uploaded"); // "element/attribute=value" of the stored XML; empty: no upload
    QTest::addColumn<QString>("vorezId");
    QTest::addColumn<QString>("logged"); // a line of the failure, as logged

    // The expected values of the first rows come from this shipped file, so changing the file
    // means changing these rows.
    const QByteArray shipped = shippedSettings();
    QTest::newRow("plate camera: named elements patched, others untouched")
        << "alpr1" << shipped << "./cameraSettings.json"
        << ""
        << "127.0.0.1"
        << QStringList { "result_push/url=http://127.0.0.1:%port/alpr/plate", "result_push/enabled=1",
               "result_push/format=json", "result_push/timeout_ms=3000",
               "heartbeat_push/url=http://127.0.0.1:%port/alpr/heartbeat", "heartbeat_push/interval_s=60",
               "recognition/min_confidence=60", "vorez/camera_id=101" }
        << "101"
        << "";
    QTest::newRow("ccr1 in its own directory, its own section")
        << "ccr1" << shipped << "./cameraSettings.json"
        << ""
        << "127.0.0.1"
        << QStringList { "result_push/url=http://127.0.0.1:%port/ccr/container", "result_push/enabled=1",
               "vorez/camera_id=201" }
        << "201"
        << "";
    // JSON numbers and booleans are written as their JSON text, for example 0.5 and true. The push
    // URL is built from the address, the listener port and url_path. Attributes the file does not
    // name, such as countries, keep the camera's values.
    QTest::newRow("numbers and booleans as text")
        << "alpr2"
        << QByteArray(R"({"alpr":{"recognition":{"min_confidence":75,"ratio":0.5,"strict":true},)"
                      R"("result_push":{"url_path":"/p","enabled":1}}})")
        << "cameraSettings.json"
        << ""
        << "127.0.0.1"
        << QStringList { "recognition/min_confidence=75", "recognition/ratio=0.5", "recognition/strict=true",
               "recognition/countries=GR,BG,RO,TR", "result_push/url=http://127.0.0.1:%port/p", "result_push/enabled=1",
               "heartbeat_push/url=", "heartbeat_push/enabled=0" }
        << "102"
        << "";
    // A leading slash does not escape the program directory. The name still resolves below it.
    QTest::newRow("an absolute name is still below the program's directory")
        << "alpr1" << shipped << "/cameraSettings.json"
        << ""
        << "127.0.0.1" << QStringList { "result_push/url=http://127.0.0.1:%port/alpr/plate" } << "101"
        << "";
    // A configuration without a vorez element is still patched and uploaded. Only the id stays
    // empty.
    QTest::newRow("no vorez element: no id")
        << "alpr1" << shipped << "./cameraSettings.json"
        << R"({"cmd":"malformedReplyNext","service":"alpr1","method":"/config/get",)"
           R"("payload":"<config><result_push enabled=\"0\" url=\"\"/></config>"})"
        << "127.0.0.1" << QStringList { "result_push/url=http://127.0.0.1:%port/alpr/plate" } << ""
        << "";
    // Kept, published and looked up at the service bus: an id is a short printable text.
    QTest::newRow("an id as long as a page: not kept")
        << "alpr1" << shipped << "./cameraSettings.json"
        << R"({"cmd":"malformedReplyNext","service":"alpr1","method":"/config/get",)"
           R"("payload":"<config><vorez camera_id=\")"
            + QString(100, QLatin1Char('7')) + R"(\"/><result_push enabled=\"0\" url=\"\"/></config>"})"
        << "127.0.0.1" << QStringList { "result_push/url=http://127.0.0.1:%port/alpr/plate" } << ""
        << "";
    // Without the file, the configuration is still downloaded once and its vorez id kept. Only the
    // upload is skipped, and the logged path carries the program directory in place of %dir.
    QTest::newRow("no settings file: nothing uploaded") << "alpr1" << QByteArray() << "./cameraSettings.json"
                                                        << ""
                                                        << "127.0.0.1" << QStringList {} << "101"
                                                        << "[%dir/cameraSettings.json] file does not exist";
    // A settings file without a section for this camera kind logs a download error with code 0,
    // not an upload error.
    QTest::newRow("no section for the camera: nothing uploaded")
        << "alpr1" << QByteArray(R"({"ccr":{"result_push":{"url_path":"/c"}}})") << "./cameraSettings.json"
        << ""
        << "127.0.0.1" << QStringList {} << "101"
        << "[alpr1] ERROR downloading camera configuration : 0 - ERROR: Cannot update XML configuration";
    // With no payload given, the malformed reply carries no vorez id either, so the id is empty.
    QTest::newRow("malformed XML: nothing uploaded")
        << "alpr1" << shipped << "./cameraSettings.json"
        << R"({"cmd":"malformedReplyNext","service":"alpr1","method":"/config/get"})"
        << "127.0.0.1" << QStringList {} << ""
        << "[alpr1] XML data Error";
    QTest::newRow("XML that does not read once written back: nothing uploaded")
        << "alpr1" << shipped << "./cameraSettings.json"
        << R"({"cmd":"malformedReplyNext","service":"alpr1","method":"/config/get",)"
           R"("payload":"<?xml version=\"1.0&amp;\"?><config><vorez camera_id=\"101\"/>)"
           R"(<result_push enabled=\"0\" url=\"\"/></config>"})"
        << "127.0.0.1" << QStringList {} << ""
        << "[alpr1] XML data Error";
    QTest::newRow("failed download: nothing uploaded")
        << "ccr2" << shipped << "./cameraSettings.json"
        << R"({"cmd":"failNext","service":"ccr2","method":"/config/get","code":500,"text":"no config"})"
        << "127.0.0.1" << QStringList {} << ""
        << "[ccr2] ERROR downloading camera configuration : 500 - ";
    // An empty terminal address stops the update before any request, so no /config/get is counted.
    QTest::newRow("no terminal address yet: nothing asked, nothing uploaded")
        << "alpr1" << shipped << "./cameraSettings.json"
        << ""
        << "" << QStringList {} << ""
        << "[alpr1] WARN: Terminal address unknown, camera configuration not updated";
}

void TestRUDCamera::configuration()
{
    QFETCH(QString, camera);
    QFETCH(QByteArray, settings);
    QFETCH(QString, settingsName);
    QFETCH(QString, commands);
    QFETCH(QString, ip);
    QFETCH(QStringList, uploaded);
    QFETCH(QString, vorezId);
    QFETCH(QString, logged);

    OneCamera rig(camera);
    QVERIFY(rig.start(settings));
    RUDCamera& client = rig.makeCamera();
    QVERIFY(rig.run(commands));
    // Taken after the row's command and before the update, so a row without upload can demand that
    // the configuration is unchanged.
    const QString factory = rig.sim().configuration();

    LogCapture log;
    // Any one of the four logged endings, success or failure, means the update has finished.
    const auto ended = [&log] {
        for (const QString& line : log.texts("[RUDCamera] ")) {
            if (line.contains("Uploading camera configuration was successfull!")
                || line.contains("ERROR uploading camera configuration")
                || line.contains("ERROR downloading camera configuration") || line.contains("not updated"))
                return true;
        }
        return false;
    };
    client.updateCameraConfiguration(settingsName, ip, rig.listenerPort());
    QVERIFY(waitUntil(ended));
    // The fence makes sure a /config/set already sent has reached the simulation before the counts
    // are compared.
    QVERIFY(rig.fence());

    QCOMPARE(client.vorezId(), vorezId);
    if (uploaded.isEmpty()) {
        QCOMPARE(rig.sim().count("/config/set"), 0);
        QCOMPARE(rig.sim().configuration(), factory);
        // There is exactly one download whenever an address is known, whether or not the upload
        // follows.
        QCOMPARE(rig.sim().count("/config/get"), ip.isEmpty() ? 0 : 1);
        QString expected = logged;
        expected.replace("%dir", rig.programDirectory());
        const QStringList lines = log.texts("[RUDCamera] " + expected);
        // When the line is missing, every captured client line is printed to show what was logged
        // instead.
        QVERIFY2(!lines.isEmpty(), qPrintable(log.texts("[RUDCamera] ").join('\n')));
        return;
    }
    QCOMPARE(rig.sim().count("/config/set"), 1);
    const QString xml = rig.sim().configuration();
    for (QString expected : uploaded) {
        expected.replace("%port", QString::number(rig.listenerPort()));
        const QString path = expected.section('=', 0, 0);
        QCOMPARE(path + '=' + attribute(xml, path.section('/', 0, 0), path.section('/', 1)), expected);
    }
}

void TestRUDCamera::trigger_data()
{
    QTest::addColumn<QString>("commands");
    QTest::addColumn<int>("retries");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("error"); // empty: triggered
    // The time limits of the first request and of those repeating it: short where the row waits them out.
    QTest::addColumn<int>("firstLimitMs");
    QTest::addColumn<int>("retryLimitMs");

    // With three retries, one failed request and one taken request make two. When everything fails
    // there are four: the first request plus three retries.
    QTest::newRow("first request taken") << "" << 3 << 1 << "" << LongMs << LongMs;
    QTest::newRow("second request taken: two requests")
        << R"({"cmd":"camera","name":"alpr1","mode":"failTrigger"})" << 3 << 2 << "" << LongMs << LongMs;
    QTest::newRow("all fail: four requests, then Error")
        << R"({"cmd":"camera","name":"alpr1","mode":"failTrigger","count":10})" << 3 << 4 << "Error" << LongMs
        << LongMs;
    QTest::newRow("no retries: one request")
        << R"({"cmd":"camera","name":"alpr1","mode":"failTrigger"})" << 0 << 1 << "Error" << LongMs << LongMs;
    // Only the first request has the short limit, so the retry that follows its time-out has time
    // to be answered.
    QTest::newRow("an unanswered request is repeated after the time-out")
        << R"({"cmd":"noReplyNext","service":"alpr1","method":"/trigger"})" << 3 << 2 << "" << ShortMs << LongMs;
    QTest::newRow("slow: every request times out")
        << R"({"cmd":"camera","name":"alpr1","mode":"slow","ms":5000})" << 1 << 2 << "Error" << ShortMs << ShortMs;
    // An offline camera receives nothing, so zero requests are counted, yet the outcome is still
    // Error.
    QTest::newRow("offline: Error") << R"({"cmd":"camera","name":"alpr1","mode":"offline"})" << 3 << 0 << "Error"
                                    << LongMs << LongMs;
}

void TestRUDCamera::trigger()
{
    QFETCH(QString, commands);
    QFETCH(int, retries);
    QFETCH(int, requests);
    QFETCH(QString, error);
    QFETCH(int, firstLimitMs);
    QFETCH(int, retryLimitMs);

    OneCamera rig("alpr1");
    QVERIFY(rig.start());
    RUDCamera& camera = rig.makeCamera();
    QVERIFY(rig.run(commands));
    QSignalSpy lastTrigger(&camera, &RUDCamera::lastTriggerChanged);

    // Each request takes the limit in force when it is sent.
    const QString id = "8f0c2a34-passage & co";
    camera.setResponseTimeoutMsec(firstLimitMs);
    const Outcome<QString> outcome(camera.startCameraProcess(id, retries));
    camera.setResponseTimeoutMsec(retryLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    QCOMPARE(outcome.resolved(), error.isEmpty());
    QCOMPARE(outcome.result(), error);
    // The trigger id is kept even when every request fails.
    QCOMPARE(camera.triggerId(), id);
    // An offline simulation cannot answer a fence, and nothing sent to it would be counted anyway.
    if (!commands.contains("offline"))
        QVERIFY(rig.fence());
    QCOMPARE(rig.sim().count("/trigger"), requests);
    for (const SimCamera::Received& received : rig.sim().received()) {
        if (received.method == "/trigger")
            QCOMPARE(received.triggerId, id);
    }
    // The last trigger time is set and announced once, and only on success.
    QCOMPARE(lastTrigger.count(), error.isEmpty() ? 1 : 0);
    QCOMPARE(camera.lastTrigger().isValid(), error.isEmpty());
    // However many retries ran, the outcome settles exactly once.
    QCOMPARE(outcome.settles(), 1);
}

void TestRUDCamera::push_data()
{
    QTest::addColumn<QString>("camera");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    // A "-" error means the push produced no result at all, neither a reading nor an error.
    QTest::addColumn<QString>("error"); // "-": no result at all
    QTest::addColumn<QString>("value"); // the reading's plate or container code
    QTest::addColumn<bool>("timestamp"); // valid
    QTest::addColumn<QString>("serialNumber");

    QTest::newRow("plate camera, plate path: plate reading") << "alpr1"
                                                             << "/alpr/plate" << json(PlatePush) << ""
                                                             << "IKA1234" << true << "SIMALPR1";
    QTest::newRow("container camera, container path: container reading")
        << "ccr1"
        << "/ccr/container" << json(ContainerPush) << ""
        << "MSCU1234565" << true << "SIMCCR1";
    // The reading's kind follows the camera's kind, not the push path.
    QTest::newRow("container camera, plate path: container reading") << "ccr1"
                                                                     << "/alpr/plate" << json(ContainerPush) << ""
                                                                     << "MSCU1234565" << true << "SIMCCR1";
    QTest::newRow("array: Parse Error") << "alpr1"
                                        << "/alpr/plate" << QByteArray("[1,2,3]") << "Parse Error"
                                        << "" << false << "SIMALPR1";
    QTest::newRow("not JSON: Parse Error") << "alpr1"
                                           << "/alpr/plate" << QByteArray("{\"plate\":") << "Parse Error"
                                           << "" << false << "SIMALPR1";
    // What the status document and the service bus get: a code, not a text of any length.
    const auto withPlate = [](const QString& key, const QString& code) {
        QJsonObject push = key == "plate" ? PlatePush : ContainerPush;
        push.insert(key, code);
        return json(push);
    };
    // MaxCodeLength characters are accepted and one more is refused. The container rows apply the
    // same bound to the container code.
    const QString longest(RUDCamera::MaxCodeLength, QLatin1Char('7'));
    QTest::newRow("plate of the longest length")
        << "alpr1"
        << "/alpr/plate" << withPlate("plate", longest) << "" << longest << true << "SIMALPR1";
    QTest::newRow("plate one character longer: Parse Error")
        << "alpr1"
        << "/alpr/plate" << withPlate("plate", longest + "7") << "Parse Error"
        << "" << false << "SIMALPR1";
    QTest::newRow("plate of a megabyte: Parse Error")
        << "alpr1"
        << "/alpr/plate" << withPlate("plate", QString(1024 * 1024, 'A')) << "Parse Error"
        << "" << false << "SIMALPR1";
    QTest::newRow("plate with a line break: Parse Error")
        << "alpr1"
        << "/alpr/plate" << withPlate("plate", "IKA\n1234") << "Parse Error"
        << "" << false << "SIMALPR1";
    QTest::newRow("container code one character longer: Parse Error")
        << "ccr1"
        << "/ccr/container" << withPlate("containercode", longest + "7") << "Parse Error"
        << "" << false << "SIMCCR1";
    QJsonObject huge = PlatePush;
    // An image of MaxPushBytes characters alone fills the limit, so the other fields carry the
    // body past it.
    huge.insert("image", QString(RUDCamera::MaxPushBytes, QLatin1Char('Q')));
    QTest::newRow("push larger than a reading: refused") << "alpr1"
                                                         << "/alpr/plate" << json(huge) << "Push too large"
                                                         << "" << false << "SIMALPR1";
    // An empty object is not an error. It gives a reading with an empty code and an invalid
    // timestamp.
    QTest::newRow("empty object: empty reading, invalid timestamp") << "alpr2"
                                                                    << "/alpr/plate" << QByteArray("{}") << ""
                                                                    << "" << false << "SIMALPR2";
    QTest::newRow("heartbeat of a plate camera: identity updated, no reading")
        << "alpr1"
        << "/alpr/heartbeat" << json(Heartbeat) << "-"
        << "" << false << "HB-1";
    // Any path containing "heartbeat" is taken as one, even when it also holds "plate".
    QTest::newRow("a path holding heartbeat and plate is a heartbeat") << "alpr1"
                                                                       << "/plate/heartbeat" << json(Heartbeat) << "-"
                                                                       << "" << false << "HB-1";
    QTest::newRow("heartbeat of a container camera: ignored") << "ccr1"
                                                              << "/ccr/heartbeat" << json(Heartbeat) << "-"
                                                              << "" << false << "SIMCCR1";
    QTest::newRow("another path: ignored") << "alpr1"
                                           << "/status" << json(PlatePush) << "-"
                                           << "" << false << "SIMALPR1";
}

void TestRUDCamera::push()
{
    QFETCH(QString, camera);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QFETCH(QString, value);
    QFETCH(bool, timestamp);
    QFETCH(QString, serialNumber);

    OneCamera rig(camera);
    QVERIFY(rig.start());
    RUDCamera& client = rig.makeCamera();
    // Waiting for ON first means the identity from the first answer is in place before the push
    // changes it or not.
    QTRY_COMPARE_WITH_TIMEOUT(client.status(), "ON", 20000);
    const QDateTime communication = client.lastCommunication();
    QSignalSpy finished(&client, &RUDCamera::processDataFinished);
    QSignalSpy lastReading(&client, &RUDCamera::lastReadingChanged);
    QSignalSpy statusChanged(&client, &RUDCamera::statusChanged);

    // Called directly, not through the listener. Every check below runs without waiting, which
    // shows the push is handled before the call returns.
    client.handleTCPMessage(path, body);

    QCOMPARE(client.serialNumber(), serialNumber);
    QCOMPARE(client.status(), "ON");
    const bool heartbeat = serialNumber == "HB-1";
    // Only a heartbeat moves the last communication, and then to the heartbeat's own Date. Other
    // pushes leave the time from the first answer.
    QCOMPARE(client.lastCommunication(),
        heartbeat ? QDateTime::fromString("2024-03-05T10:20:30Z", Qt::ISODate) : communication);
    QCOMPARE(client.firmwareVersion(), heartbeat ? "11.0" : "10.12.1");
    if (error == "-") {
        QCOMPARE(finished.count(), 0);
        QCOMPARE(lastReading.count(), 0);
        QVERIFY(!client.lastReading());
        return;
    }
    QCOMPARE(finished.count(), 1);
    const auto result = finished.at(0).at(0).value<RUDCamera::Result>();
    QCOMPARE(result.error, error);
    if (!error.isEmpty()) {
        QVERIFY(!result.reading);
        QCOMPARE(lastReading.count(), 0);
        return;
    }
    QVERIFY(result.reading);
    // The reading's type is the camera name the rig passed to setType.
    QCOMPARE(result.reading->type(), camera);
    QCOMPARE(result.reading->camera(), &client);
    QCOMPARE(client.lastReading(), result.reading);
    // On container rows, lastPlate holds the container code.
    QCOMPARE(client.lastPlate(), value);
    QCOMPARE(lastReading.count(), 1);
    QCOMPARE(result.reading->timestamp().isValid(), timestamp);
    QCOMPARE(camera.startsWith("ccr") ? result.reading->containerCode() : result.reading->plate(), value);
}

void TestRUDCamera::pushIsLoggedEscapedAndCut()
{
    OneCamera rig("alpr1");
    QVERIFY(rig.start());
    RUDCamera& camera = rig.makeCamera();
    QJsonObject push = PlatePush;
    // At 200 KiB the push is well under MaxPushBytes, so it is parsed in full while its log line
    // is cut.
    push.insert("image", QString(200 * 1024, QLatin1Char('Q')));
    const QByteArray large = json(push);
    // Control characters that would forge or garble log lines, in a push that is no JSON.
    const QByteArray hostile = "{\"plate\":\"A\n[RUDCamera] forged\x1b[2J\r\"}";

    LogCapture log;
    camera.handleTCPMessage("/alpr/plate", large);
    // The reading itself is whole.
    QVERIFY(camera.lastReading());
    QCOMPARE(camera.lastReading()->image().size(), 200 * 1024);
    camera.handleTCPMessage("/alpr/plate", hostile);
    const QStringList lines = log.texts("[RUDCamera] Received post message : ");
    QCOMPARE(lines.size(), 2);
    // The logged line stays under 1024 characters and ends with the full body size in bytes.
    QVERIFY2(lines.at(0).size() < 1024, qPrintable(QString::number(lines.at(0).size())));
    QVERIFY(lines.at(0).endsWith(QString("(%1 bytes)").arg(large.size())));
    // Raw line feed, carriage return and escape characters must not appear. The line feed shows
    // instead as a backslash and n, so the forged prefix stays inside the one line.
    for (const QChar c : { QChar('\n'), QChar('\r'), QChar(0x1b) })
        QVERIFY(!lines.at(1).contains(c));
    QVERIFY(lines.at(1).contains("\\n[RUDCamera] forged"));
}

void TestRUDCamera::oversizedPushRefusedUnread()
{
    // Refused before anything in it is read: a push of another trigger, which only its id tells apart, is refused as
    // too large and not dropped as another trigger's.
    OneCamera rig("alpr1");
    QVERIFY(rig.start());
    RUDCamera& camera = rig.makeCamera();
    // With no push of its own, the simulation leaves the body below as the only push.
    QVERIFY(rig.run(R"({"cmd":"camera","name":"alpr1","mode":"noPush"})"));
    const Outcome<QString> triggered(camera.startCameraProcess("p-1", 0));
    QTRY_VERIFY_WITH_TIMEOUT(triggered.resolved(), 20000);
    QJsonObject push = PlatePush;
    push.insert("image", QString(RUDCamera::MaxPushBytes, QLatin1Char('Q')));
    const QByteArray body = json(push);
    QSignalSpy finished(&camera, &RUDCamera::processDataFinished);

    LogCapture log;
    // The body carries id p-7 and the trigger was p-1. Had the body been read, it would have been
    // dropped as another trigger's, and no result would have followed.
    camera.handleTCPMessage("/alpr/plate", body);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).value<RUDCamera::Result>().error, "Push too large");
    // The warning is the only one captured and gives both the limit and the body's size.
    QCOMPARE(log.texts(QtWarningMsg),
        QStringList { QString("[RUDCamera] [alpr1] WARN: Push larger than %1 bytes refused (%2 bytes)")
                          .arg(RUDCamera::MaxPushBytes)
                          .arg(body.size()) });
}

void TestRUDCamera::wait_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("error"); // empty: the reading came
    // The mode is a JSON fragment spliced into the camera command in wait().
    QTest::addColumn<int>("waitMs"); // short where the row waits it out

    QTest::newRow("pushed after the answer: the reading") << R"("mode":"normal")"
                                                          << "" << LongMs;
    QTest::newRow("pushed before the answer: the reading") << R"("mode":"pushFirst")"
                                                           << "" << LongMs;
    QTest::newRow("no push: time-out") << R"("mode":"noPush")"
                                       << "[alpr1] Timeout" << ShortMs;
    // Far enough behind the wait that no busy machine brings it in time.
    QTest::newRow("pushed after the wait: time-out") << R"("mode":"latePush","ms":10000)"
                                                     << "[alpr1] Timeout" << ShortMs;
    QTest::newRow("malformed push: Parse Error") << R"("mode":"malformedPush")"
                                                 << "Parse Error" << LongMs;
}

void TestRUDCamera::wait()
{
    QFETCH(QString, mode);
    QFETCH(QString, error);
    QFETCH(int, waitMs);

    OneCamera rig("alpr1");
    QVERIFY(rig.start());
    RUDCamera& camera = rig.makeCamera();
    QVERIFY(rig.configure());
    // The simulation pushes this plate, in the way each mode sets out.
    QVERIFY(rig.run(QString(R"({"cmd":"camera","name":"alpr1",%1,"plate":"KZA9001"})").arg(mode)));

    // As the manager does: the wait starts once the trigger is answered.
    auto wait = std::make_shared<std::optional<Outcome<RUDCamera::Result>>>();
    const Outcome<QString> triggered(camera.startCameraProcess("p-1", 0).done(
        [&camera, wait, waitMs](QString) { wait->emplace(camera.waitTCPDataMessage(waitMs)); }));
    QTRY_VERIFY_WITH_TIMEOUT(triggered.resolved(), 20000);
    QVERIFY(wait->has_value());
    QTRY_VERIFY_WITH_TIMEOUT((*wait)->settled(), 20000);
    const RUDCamera::Result result = (*wait)->result();
    QCOMPARE((*wait)->resolved(), error.isEmpty());
    QCOMPARE(result.error, error);
    if (error.isEmpty()) {
        QVERIFY(result.reading);
        QCOMPARE(result.reading->plate(), "KZA9001");
        // The reading carries the trigger's id and the ip from the simulation's push.
        QCOMPARE(result.reading->id(), "p-1");
        QCOMPARE(result.reading->ip(), "127.0.0.2");
    } else {
        QVERIFY(!result.reading);
    }
}

void TestRUDCamera::settledWaitSettlesNothingMore()
{
    OneCamera rig("alpr1");
    QVERIFY(rig.start());
    RUDCamera& camera = rig.makeCamera();
    QVERIFY(rig.configure());
    // No wait is open yet, so nothing listens for results.
    QCOMPARE(rig.listeners(), 0);

    // Timed out, then the reading comes: pushed by hand once the wait is over.
    QVERIFY(rig.run(R"({"cmd":"camera","name":"alpr1","mode":"noPush"})"));
    const Outcome<QString> triggered(camera.startCameraProcess("p-2", 0));
    QTRY_VERIFY_WITH_TIMEOUT(triggered.resolved(), 20000);
    // While the 100 ms wait is open there is exactly one connection, and it goes once the wait
    // times out.
    const Outcome<RUDCamera::Result> late(camera.waitTCPDataMessage(100));
    QCOMPARE(rig.listeners(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(late.settled(), 20000);
    QCOMPARE(rig.listeners(), 0);
    QSignalSpy lastReading(&camera, &RUDCamera::lastReadingChanged);
    // The simulation pushes a reading with the trigger's id by hand, after the wait has ended.
    QVERIFY(rig.run(R"({"cmd":"cameraPush","name":"alpr1","id":"p-2"})"));
    QVERIFY(lastReading.wait(20000));
    QCOMPARE(camera.lastPlate(), "ABC1234");
    // The late reading still becomes the last one, yet the timed-out outcome neither settles again
    // nor changes its error.
    QCOMPARE(late.settles(), 1);
    QCOMPARE(late.result().error, "[alpr1] Timeout");

    // Settled by the reading: no time-out follows it, and the listener is gone.
    QVERIFY(rig.run(R"({"cmd":"camera","name":"alpr1","mode":"normal"})"));
    const Outcome<QString> again(camera.startCameraProcess("p-3", 0));
    QTRY_VERIFY_WITH_TIMEOUT(again.resolved(), 20000);
    const Outcome<RUDCamera::Result> read(camera.waitTCPDataMessage(LongMs));
    QTRY_VERIFY_WITH_TIMEOUT(read.settled(), 20000);
    QVERIFY(read.resolved());
    QCOMPARE(rig.listeners(), 0);
    // Another reading of the same trigger.
    QVERIFY(rig.run(R"({"cmd":"cameraPush","name":"alpr1","id":"p-3"})"));
    QVERIFY(lastReading.wait(20000));
    // A second reading of the same trigger replaces the last reading, while the settled result
    // keeps the first.
    QVERIFY(camera.lastReading() != read.result().reading);
    QCOMPARE(read.settles(), 1);
    QCOMPARE(read.result().reading->id(), "p-3");
}

void TestRUDCamera::waitOfNoTimeStillEnds()
{
    OneCamera rig("ccr1");
    QVERIFY(rig.start());
    RUDCamera& camera = rig.makeCamera();
    // A limit of zero still settles through the time-out path, not by waiting for a push that
    // never comes.
    const Outcome<RUDCamera::Result> wait(camera.waitTCPDataMessage(0));
    QTRY_VERIFY_WITH_TIMEOUT(wait.settled(), 20000);
    QCOMPARE(wait.result().error, "[ccr1] Timeout");
}

void TestRUDCamera::cameraRemovedUnderTriggerAndWait()
{
    OneCamera rig("alpr1");
    QVERIFY(rig.start());
    RUDCamera& camera = rig.makeCamera();
    QVERIFY(rig.configure());

    // A wait open when the camera goes fails, from the event loop.
    QVERIFY(rig.run(R"({"cmd":"camera","name":"alpr1","mode":"noPush"})"));
    const Outcome<QString> triggered(camera.startCameraProcess("p-4", 0));
    QTRY_VERIFY_WITH_TIMEOUT(triggered.resolved(), 20000);
    // A limit of 60 s makes sure this wait can only end by the camera's removal.
    const Outcome<RUDCamera::Result> wait(camera.waitTCPDataMessage(60000));
    // A trigger still waiting for its answer when the camera goes fails too; its late answer is dropped.
    QVERIFY(rig.run(R"({"cmd":"camera","name":"alpr1","mode":"slow","ms":5000})"));
    const Outcome<QString> pending(camera.startCameraProcess("p-5", 0));
    // Dropping the camera only once the slow trigger has reached the simulation makes it a request
    // still waiting for its answer.
    QVERIFY(waitUntil([&] { return rig.sim().count("/trigger") == 2; }));
    rig.dropCamera();
    // Neither outcome settles inside the destructor. Both fail later, from the event loop.
    QVERIFY(!wait.settled());
    QVERIFY(!pending.settled());

    QTRY_VERIFY_WITH_TIMEOUT(wait.settled(), 20000);
    QCOMPARE(wait.result().error, "[alpr1] Camera removed");
    QTRY_VERIFY_WITH_TIMEOUT(pending.settled(), 20000);
    QVERIFY(!pending.resolved());
    QCOMPARE(pending.result(), "[alpr1] Camera removed");
}

// Runs under a QCoreApplication, since nothing here needs a GUI.
QTEST_GUILESS_MAIN(TestRUDCamera)
#include "tst_rudcamera.moc"

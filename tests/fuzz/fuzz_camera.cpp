// libFuzzer target for what the plate and container cameras send: the pushes of readings and heartbeats that reach the
// listener, and the answers to the camera's own requests (the device information and the application's XML
// configuration). The first byte chooses what the rest is: a plate push, a container push, a heartbeat of either
// camera, a push on a path no camera uses, the device information or the configuration of either camera. Besides the
// sanitizers' findings it checks that a reading taken holds a code (a plate or container code of at most 32 printable
// characters), that a push refused leaves the camera's last reading as it was, and that a configuration the camera
// patches is still XML that tells the camera to push to the terminal.
#include "FuzzSupport.h"

#include "lane/RUDCamera.h"
#include "lane/RUDReading.h"

#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>

#include <memory>
#include <optional>

namespace {

const QString TerminalAddress = QStringLiteral("192.0.2.7");
constexpr int TerminalPort = 8000;
const QString SettingsFile = QStringLiteral("./cameraSettings.json");

struct Cameras
{
    // An address no request can reach: no event loop runs while an input is handled, and the camera's requests fail
    // without a network connection when it does.
    std::unique_ptr<Plate> plate = std::make_unique<Plate>(RUDCamera::ALPR, QUrl(QStringLiteral("fuzz://camera")));
    std::unique_ptr<Container> container
        = std::make_unique<Container>(RUDCamera::CCR, QUrl(QStringLiteral("fuzz://camera")));

    Cameras()
    {
        plate->setType(QStringLiteral("alpr1"));
        container->setType(QStringLiteral("ccr1"));
        for (RUDCamera* camera : { static_cast<RUDCamera*>(plate.get()), static_cast<RUDCamera*>(container.get()) })
            camera->setProgramDirectory(fuzz::scratch());
    }
};

Cameras& cameras()
{
    static Cameras* made = new Cameras;
    return *made;
}

void push(RUDCamera& camera, const QString& path, const QByteArray& body)
{
    const QSharedPointer<RUDReading> before = camera.lastReading();
    std::optional<RUDCamera::Result> finished;
    const QMetaObject::Connection connection = QObject::connect(
        &camera, &RUDCamera::processDataFinished, [&finished](const RUDCamera::Result& result) { finished = result; });
    camera.handleTCPMessage(path, body);
    QObject::disconnect(connection);
    if (!finished) {
        fuzz::check(camera.lastReading() == before, "a push not taken changed the last reading");
        return;
    }
    const RUDCamera::Result result = *finished;
    if (!result.reading) {
        fuzz::check(!result.error.isEmpty(), "a push refused without a reason");
        fuzz::check(camera.lastReading() == before, "a refused push changed the last reading");
        return;
    }
    fuzz::check(camera.lastReading() == result.reading, "the reading taken is not the last reading");
    const RUDReading& reading = *result.reading;
    const QString code = camera.type2() == RUDCamera::CCR ? reading.containerCode() : reading.plate();
    fuzz::check(RUDCamera::isCode(code), "a reading without a code was taken");
    fuzz::check(reading.type() == camera.type(), "a reading names another camera");
    // What the status documents and the service bus are given of it.
    reading.toJson();
    reading.toString();
}

void configure(RUDCamera& camera, const QByteArray& xml)
{
    const QByteArray patched = camera.parseCameraXMLData(xml, SettingsFile, TerminalAddress, TerminalPort);
    if (patched.isEmpty())
        return;
    QDomDocument document;
    fuzz::check(document.setContent(patched), "a patched configuration is no XML");
    // Every element the settings name for the results tells the camera to push them to the terminal.
    const QString prefix = QStringLiteral("http://%1:%2/").arg(TerminalAddress).arg(TerminalPort);
    const QDomNodeList pushes = document.elementsByTagName(QStringLiteral("result_push"));
    for (int i = 0; i < pushes.size(); ++i)
        fuzz::check(pushes.item(i).toElement().attribute(QStringLiteral("url")).startsWith(prefix),
            "a patched configuration pushes elsewhere");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::start();
    QFile::remove(fuzz::scratch() + QStringLiteral("/cameraSettings.json"));
    fuzz::check(QFile::copy(QStringLiteral(FUZZ_SOURCE_DIR "/tools/cameraSettings.json"),
                    fuzz::scratch() + QStringLiteral("/cameraSettings.json")),
        "the cameras' settings file cannot be copied");
    cameras();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    fuzz::begin();
    Cameras& all = cameras();
    const QByteArray body(reinterpret_cast<const char*>(data) + 1, int(size) - 1);
    switch (data[0] % 8) {
    case 0:
        push(*all.plate, QStringLiteral("/alpr/plate"), body);
        break;
    case 1:
        push(*all.container, QStringLiteral("/ccr/container"), body);
        break;
    case 2:
        push(*all.plate, QStringLiteral("/alpr/heartbeat"), body);
        break;
    case 3:
        push(*all.container, QStringLiteral("/ccr/heartbeat"), body);
        break;
    case 4:
        push(*all.plate, QStringLiteral("/alpr/other"), body);
        break;
    case 5:
        all.plate->parseCameraInfo(body);
        fuzz::check(all.plate->status() == QLatin1String("ON") || all.plate->status() == QLatin1String("OFF"),
            "a camera status other than on or off");
        break;
    case 6:
        configure(*all.plate, body);
        break;
    default:
        configure(*all.container, body);
        break;
    }
    QCoreApplication::processEvents();
    return 0;
}

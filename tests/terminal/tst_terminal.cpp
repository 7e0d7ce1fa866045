#include "backend/CardBO.h"
#include "backend/Database.h"
#include "backend/ESB.h"
#include "common/ConfigCheck.h"
#include "common/Utils.h"
#include "support/Capability.h"
#include "support/LaneRig.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/Outcome.h"
#include "support/PropertyRecorder.h"
#include "support/WaitUntil.h"
#include "terminal/Terminal.h"

#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaProperty>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <linux/capability.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

// The terminal built as the controller builds it, on a real broker against the simulated lane: who it is (values and
// identity files, watched as they change on disk), which lane it serves (the dispenser's model after start) with its
// card level, the fixed simulation topics, the reactions start() links and stop() cuts, and a terminal that goes
// with a barrier command or a camera trigger in flight.

namespace {

const QString Prefix = QStringLiteral("[Terminal] ");
const QString EntryType = QStringLiteral("CARD_VENDING_MACHINE");
const QString ExitType = QStringLiteral("CARD_COLLECTION_MACHINE");

constexpr int ButtonPin = 0;

using Result = manager::CardIssuer::Result;

// What readiness says as the lane's devices come and go: each Ready or Error with its state report, and each engine
// it makes (none here: the lane's engines are not the terminal's composition). tst_readiness follows these.
bool readinessLine(const QString& line)
{
    return line.startsWith(QLatin1String("State changed : (2)"))
        || line.startsWith(QLatin1String("State changed : (3)"))
        || line.startsWith(QLatin1String("Creating terminal engine for : "))
        || line.startsWith(QLatin1String("WARN: Terminal type changed : ")) || line.startsWith(QLatin1Char(' '))
        || line.startsWith(QLatin1Char('-'));
}

// The terminal's lines at the default log level, without the prefix and without readiness's.
QStringList terminalLines(const LogCapture& log)
{
    QStringList lines;
    for (QString line : log.textsAboveDebug(Prefix)) {
        line.remove(0, Prefix.size());
        if (!readinessLine(line))
            lines.append(line);
    }
    return lines;
}

int countLines(const LogCapture& log, const QString& start)
{
    const QStringList lines = log.texts(Prefix + start);
    return lines.size();
}

QString command(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

bool writeFile(const QString& path, const QByteArray& contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(contents) == contents.size();
}

// Written elsewhere and renamed over the file, as an editor or a provisioning tool replaces it.
bool replaceFile(const QString& path, const QByteArray& contents)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size() && file.commit();
}

// While it lives, this thread cannot read files by their permissions alone, as a process that is not root: root
// reads any file unless the capabilities that allow it are set aside.
class NoReadOverride
{
public:
    NoReadOverride()
    {
        if (geteuid() == 0)
            m_off = Capability::set(CAP_DAC_OVERRIDE, false) && Capability::set(CAP_DAC_READ_SEARCH, false);
    }
    ~NoReadOverride()
    {
        if (geteuid() == 0) {
            Capability::set(CAP_DAC_READ_SEARCH, true);
            Capability::set(CAP_DAC_OVERRIDE, true);
        }
    }
    NoReadOverride(const NoReadOverride&) = delete;
    NoReadOverride& operator=(const NoReadOverride&) = delete;

    bool active() const { return geteuid() != 0 || m_off; }

private:
    bool m_off = false;
};

qint64 monotonicSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

} // namespace

class TestTerminal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void composition();
    void backOfficeGoesWithTheTerminal();
    void backOfficeView();
    void identityNames_data();
    void identityNames();

    void identity_data();
    void identity();
    void identityFileOnDisk_data();
    void identityFileOnDisk();

    void type_data();
    void type();
    void modelBeforeStart();
    void cardLevel_data();
    void cardLevel();
    void cardLevelSignals();

    void cameraTrigger();
    void cameraTriggerRefusedDuringAPassage();
    void barrierOpen_data();
    void barrierOpen();
    void inertTopics_data();
    void inertTopics();

    void cardDisposed_data();
    void cardDisposed();
    void buttonResetsBoxAtExitOnly_data();
    void buttonResetsBoxAtExitOnly();
    void updateProgressFor_data();
    void updateProgressFor();
    void updateProgress_data();
    void updateProgress();
    void updateStartedOncePerVersion();
    void configurationChange_data();
    void configurationChange();
    void occupancy();

    void stopCutsTheLinks();
    void destroyedInFlight_data();
    void destroyedInFlight();

private:
    Terminal& terminal() const { return m_rig->terminal(); }
    // The dispenser reports a model; true once the terminal's client has it.
    bool reportModel(const QString& model);

    MqttBroker m_broker;
    std::unique_ptr<LaneRig> m_rig;
};

void TestTerminal::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestTerminal::init()
{
    m_rig = std::make_unique<LaneRig>(m_broker);
}

void TestTerminal::cleanup()
{
    m_rig.reset();
}

bool TestTerminal::reportModel(const QString& model)
{
    m_rig->simDispenser().setModel(model);
    return waitUntil([this, model] { return terminal().dispenser()->model() == model; });
}

// --- Composition and identity ----------------------------------------------------------------------------------------

void TestTerminal::composition()
{
    m_rig->setStartsTerminal(false);
    QVERIFY(m_rig->start());
    Terminal& t = terminal();

    QCOMPARE(t.state(), Terminal::Init);
    QVERIFY(t.reason().isEmpty());
    // No engine drives the session yet: it is Stopped, so the lane counts as occupied.
    QCOMPARE(t.session()->state(), Session::Stopped);
    QVERIFY(t.isOccupied());
    QVERIFY(t.database());
    QCOMPARE(t.database()->parent(), &t);
    QCOMPARE(t.session()->parent(), &t);
    QVERIFY(QFile::exists(m_rig->filePath(QStringLiteral("terminal.db"))));
    QCOMPARE(t.cardIssuer()->rfid(), t.rfid());
    QCOMPARE(t.cardIssuer()->dispenser(), t.dispenser());
    QCOMPARE(t.button()->gpio(), 0);
    QCOMPARE(t.loop()->gpio(), 1);
    QVERIFY(t.cardBO() && t.esb());
    QCOMPARE(t.cardBO()->parent(), &t);
    QCOMPARE(t.esb()->parent(), &t);
    // The card back office keeps still until the terminal starts.
    QCOMPARE(t.cardBO()->state(), Backend::CardBO::Stopped);
    QVERIFY(!t.cardBO()->isTicking());
    QCOMPARE(t.zone()->parent(), &t);
    QCOMPARE(t.zone()->localTerminal(), &t);

    // What the operator interface reads through the meta-object.
    const QVariantMap properties = PropertyRecorder::snapshot(&t);
    QCOMPARE(properties.value(QStringLiteral("serialNum")).toString(), LaneRig::DeviceId);
    QCOMPARE(properties.value(QStringLiteral("customsId")).toString(), LaneRig::CustomsId);
    QCOMPARE(properties.value(QStringLiteral("locationId")).toString(), LaneRig::LocationId);
    const QMetaObject& meta = Terminal::staticMetaObject;
    for (const char* name : { "session", "barrier", "button", "cameras", "clock", "dispenser", "loop", "rfid",
             "network", "board", "update", "storageBox", "esb", "zone" }) {
        const QMetaProperty property = meta.property(meta.indexOfProperty(name));
        QVERIFY2(property.isValid(), name);
        QVERIFY2(!property.isWritable(), name);
        QVERIFY2(property.read(&t).value<QObject*>(), name);
    }
    QCOMPARE(meta.property(meta.indexOfProperty("storageBox")).read(&t).value<QObject*>(), t.storageBox());

    // The system's monotonic clock, not the program's age.
    const qint64 before = monotonicSeconds();
    const int uptime = t.uptime();
    QVERIFY(uptime >= before && uptime <= monotonicSeconds());
}

void TestTerminal::backOfficeGoesWithTheTerminal()
{
    m_rig->setStartsTerminal(false);
    QVERIFY(m_rig->start());
    Terminal& t = terminal();
    Backend::CardBO& cardBO = *t.cardBO();

    t.start();
    QCOMPARE(cardBO.state(), Backend::CardBO::Init);
    QVERIFY(cardBO.isTicking());
    t.stop();
    QCOMPARE(cardBO.state(), Backend::CardBO::Stopped);
    QVERIFY(!cardBO.isTicking());
    // And again, as a stopped terminal may start once more.
    t.start();
    QCOMPARE(cardBO.state(), Backend::CardBO::Init);
    QVERIFY(cardBO.isTicking());
}

void TestTerminal::backOfficeView()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->camerasReady());
    QVERIFY(m_rig->cardsSynced());
    Terminal& t = terminal();
    const Backend::TerminalView& view = t;

    // The devices as the simulated lane reports them.
    const Backend::TerminalView::Devices devices = view.deviceStates();
    QCOMPARE(devices.rfidActive, t.rfid()->active());
    QCOMPARE(devices.rfidError, t.rfid()->error());
    QVERIFY(devices.dispenserActive);
    QVERIFY(devices.barrierActive);
    QCOMPARE(devices.barrierReason, t.barrier()->reason());
    QCOMPARE(devices.ntpSynced, t.clock()->ntpSynced());
    QVERIFY(m_rig->run(R"({"cmd":"barrier","mode":"errorPresent"})"));
    QVERIFY(waitUntil([&] { return !view.deviceStates().barrierActive; }));
    QCOMPARE(view.deviceStates().barrierReason, QStringLiteral("Error present"));

    // Every camera of the manager, in its order, by name. A camera is "ON" once its device information has come
    // back, which may be after its push address was set.
    QVERIFY(waitUntil([&] {
        const auto cameras = view.cameraStates();
        return std::all_of(cameras.cbegin(), cameras.cend(),
            [](const Backend::TerminalView::Camera& camera) { return camera.status == QLatin1String("ON"); });
    }));
    QStringList names;
    for (const Backend::TerminalView::Camera& camera : view.cameraStates()) {
        names.append(camera.name);
        QCOMPARE(camera.status, QStringLiteral("ON"));
        QVERIFY2(!camera.vorezId.isEmpty(), qPrintable(camera.name));
    }
    QCOMPARE(names, QStringList({ "alpr1", "alpr2", "ccr1", "ccr2" }));

    // The applied settings of the wired interface (set by hand to the loopback address for the cameras).
    const Backend::TerminalView::Network network = view.networkSettings();
    QCOMPARE(network.ipv4, QStringLiteral("127.0.0.1"));
    QCOMPARE(network.gateway, QString());

    // The installed software, and an update the back office announces goes to the update service.
    QCOMPARE(view.softwareVersion(), m_rig->simUpdate().current());
    QSignalSpy progress(&t, &Terminal::updateProgress);
    t.startSoftwareUpdate(
        QStringLiteral("1.1.0"), QStringLiteral("http://127.0.0.1:9/update.swu"), QStringLiteral("0123456789abcdef"));
    QVERIFY(waitUntil([&] { return m_rig->simUpdate().pending() == QLatin1String("1.1.0"); }));
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.first().at(0).toString(), QStringLiteral("Downloading"));
}

void TestTerminal::identityNames_data()
{
    QTest::addColumn<QString>("customsId");
    QTest::addColumn<QString>("customsName");

    QTest::newRow("decimal") << "12"
                             << "Piraeus";
    // The id stays text; only the lookup reads it as a decimal number.
    QTest::newRow("leading zero") << "012"
                                  << "Piraeus";
    QTest::newRow("unknown") << "13"
                             << "";
    // Record 0 is no name for an id that is missing or no number.
    QTest::newRow("missing") << ""
                             << "";
    QTest::newRow("no number") << "x12"
                               << "";
    QTest::newRow("hexadecimal") << "0x0c"
                                 << "";
}

void TestTerminal::identityNames()
{
    QFETCH(QString, customsId);
    QFETCH(QString, customsName);

    m_rig->preset(QStringLiteral("terminal/customsId"), customsId);
    QVERIFY(m_rig->start());
    Backend::Database& store = *terminal().database();
    QVERIFY(terminal().customsName().isEmpty());
    store.setCustoms({ { 0, QStringLiteral("Unassigned"), QStringLiteral("c-0") },
        { 12, QStringLiteral("Piraeus"), QStringLiteral("c-12") } });
    store.setLocations({ { 34, QStringLiteral("Gate 4"), QStringLiteral("l-34") } });

    QCOMPARE(terminal().customsId(), customsId);
    QCOMPARE(terminal().customsName(), customsName);
    QCOMPARE(terminal().locationName(), QStringLiteral("Gate 4"));
}

void TestTerminal::identity_data()
{
    QTest::addColumn<QString>("key"); // the text of "terminal/deviceId"
    // Created in the working directory first, unless empty: a file, or "dir:" or "fifo:" and the name.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("unreadable");
    QTest::addColumn<QString>("serialNum");
    QTest::addColumn<QStringList>("watched"); // "{dir}" stands for the working directory
    QTest::addColumn<QStringList>("logged");

    QTest::newRow("literal value") << "TS0042"
                                   << "" << QByteArray() << false << "TS0042" << QStringList()
                                   << QStringList { "Device ID changed : TS0042" };
    QTest::newRow("a.b missing") << "a.b"
                                 << "" << QByteArray() << false << "" << QStringList { "{dir}" }
                                 << QStringList { "ERROR: File does not exist : a.b",
                                        "Watching path for file creation : {dir}" };
    QTest::newRow("missing, directory missing too") << "etc/serialnumber"
                                                    << "" << QByteArray() << false << "" << QStringList()
                                                    << QStringList { "ERROR: File does not exist : etc/serialnumber",
                                                           "Watching path for file creation : {dir}/etc" };
    QTest::newRow("file ending in a line feed")
        << "serial.txt"
        << "serial.txt" << QByteArray("X\n") << false << "X" << QStringList { "serial.txt" }
        << QStringList { "Device ID changed : X" };
    QTest::newRow("NUL in the middle") << "serial.txt"
                                       << "serial.txt" << QByteArray("AB\0CD", 5) << false << "AB"
                                       << QStringList { "serial.txt" } << QStringList { "Device ID changed : AB" };
    QTest::newRow("white space around") << "serial.txt"
                                        << "serial.txt" << QByteArray(" \t X1 \r\n") << false << "X1"
                                        << QStringList { "serial.txt" } << QStringList { "Device ID changed : X1" };
    // A bare name that a file in the working directory has is read as that file, as the configuration file may
    // name it; the channel and the back office cannot set such a name (see the control channel's tests).
    QTest::newRow("plain name of an existing file")
        << "serialnumber"
        << "serialnumber" << QByteArray("Y7") << false << "Y7" << QStringList { "serialnumber" }
        << QStringList { "Device ID changed : Y7" };
    // A value taken as it is must be an id too: one stored before it was checked is refused at start.
    QTest::newRow("plain value with control characters")
        << "TS\x1b[2J\nforged"
        << "" << QByteArray() << false << "" << QStringList()
        << QStringList { "ERROR: Not an identity : TS\\x1b[2J\\nforged" };
    QTest::newRow("plain value too long") << QString(ConfigCheck::MaxIdentityLength + 1, QLatin1Char('T')) << ""
                                          << QByteArray() << false << "" << QStringList()
                                          << QStringList { QStringLiteral("ERROR: Not an identity : ")
                                                 + QString(ConfigCheck::MaxIdentityLength + 1, QLatin1Char('T')) };
    QTest::newRow("plain value of the longest length")
        << QString(ConfigCheck::MaxIdentityLength, QLatin1Char('T')) << "" << QByteArray() << false
        << QString(ConfigCheck::MaxIdentityLength, QLatin1Char('T')) << QStringList()
        << QStringList { QStringLiteral("Device ID changed : ")
               + QString(ConfigCheck::MaxIdentityLength, QLatin1Char('T')) };
    QTest::newRow("unreadable") << "serial.txt"
                                << "serial.txt" << QByteArray("X") << true << "" << QStringList()
                                << QStringList { "ERROR: Could not open file : serial.txt" };
    // Only a plain file is read, and only its head: a pipe would block the terminal, a device never end.
    QTest::newRow("a directory") << "serial.d"
                                 << "dir:serial.d" << QByteArray() << false << "" << QStringList()
                                 << QStringList { "ERROR: Could not open file : serial.d" };
    QTest::newRow("a pipe") << "serial.fifo"
                            << "fifo:serial.fifo" << QByteArray() << false << "" << QStringList()
                            << QStringList { "ERROR: Could not open file : serial.fifo" };
    // The technician's link to the file is followed.
    QTest::newRow("a link to a file") << "serial.lnk"
                                      << "link:serial.lnk" << QByteArray("L1\n") << false << "L1"
                                      << QStringList { "serial.lnk" } << QStringList { "Device ID changed : L1" };
    QTest::newRow("an endless device") << "/dev/zero"
                                       << "" << QByteArray() << false << "" << QStringList()
                                       << QStringList { "ERROR: Could not open file : /dev/zero" };
    // Whatever file the key names, only a short printable id becomes the identity: a key, a password file or a
    // log must not reach the info document and the back office.
    const QString longest(ConfigCheck::MaxIdentityLength, QLatin1Char('Z'));
    QTest::newRow("longest identity") << "serial.txt"
                                      << "serial.txt" << longest.toUtf8() + "\n"
                                      << false << longest << QStringList { "serial.txt" }
                                      << QStringList { QStringLiteral("Device ID changed : ") + longest };
    QTest::newRow("one character too long")
        << "serial.txt"
        << "serial.txt" << longest.toUtf8() + "Z" << false << "" << QStringList { "serial.txt" }
        << QStringList { "ERROR: File does not hold an identity : serial.txt" };
    QTest::newRow("a private key") << "device.key"
                                   << "device.key"
                                   << QByteArray("-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
                                                 "-----END PRIVATE KEY-----\n")
                                   << false << "" << QStringList { "device.key" }
                                   << QStringList { "ERROR: File does not hold an identity : device.key" };
    QTest::newRow("a line break inside") << "serial.txt"
                                         << "serial.txt" << QByteArray("A\nB") << false << ""
                                         << QStringList { "serial.txt" }
                                         << QStringList { "ERROR: File does not hold an identity : serial.txt" };
    QTest::newRow("a control character inside")
        << "serial.txt"
        << "serial.txt" << QByteArray("A\x1b[2JB") << false << "" << QStringList { "serial.txt" }
        << QStringList { "ERROR: File does not hold an identity : serial.txt" };
    // Printable by the letter, yet a line break to a log viewer.
    QTest::newRow("a line separator inside")
        << "serial.txt"
        << "serial.txt" << QByteArray("A\u2028B") << false << "" << QStringList { "serial.txt" }
        << QStringList { "ERROR: File does not hold an identity : serial.txt" };
    QTest::newRow("a paragraph separator inside")
        << "serial.txt"
        << "serial.txt" << QByteArray("A\u2029B") << false << "" << QStringList { "serial.txt" }
        << QStringList { "ERROR: File does not hold an identity : serial.txt" };
}

void TestTerminal::identity()
{
    QFETCH(QString, key);
    QFETCH(QString, file);
    QFETCH(QByteArray, contents);
    QFETCH(bool, unreadable);
    QFETCH(QString, serialNum);
    QFETCH(QStringList, watched);
    QFETCH(QStringList, logged);

    const QString directory = QDir::currentPath();
    watched.replaceInStrings(QStringLiteral("{dir}"), directory);
    logged.replaceInStrings(QStringLiteral("{dir}"), directory);
    if (file.startsWith(QLatin1String("dir:"))) {
        QVERIFY(QDir(m_rig->directory()).mkdir(file.mid(4)));
    } else if (file.startsWith(QLatin1String("fifo:"))) {
        QCOMPARE(mkfifo(QFile::encodeName(m_rig->filePath(file.mid(5))).constData(), 0600), 0);
    } else if (file.startsWith(QLatin1String("link:"))) {
        QVERIFY(writeFile(m_rig->filePath(QStringLiteral("linked")), contents));
        QVERIFY(QFile::link(m_rig->filePath(QStringLiteral("linked")), m_rig->filePath(file.mid(5))));
    } else if (!file.isEmpty()) {
        QVERIFY(writeFile(m_rig->filePath(file), contents));
        if (unreadable)
            QVERIFY(QFile::setPermissions(m_rig->filePath(file), {}));
    }
    m_rig->preset(QStringLiteral("terminal/deviceId"), key);
    LogCapture log;
    {
        NoReadOverride noOverride;
        if (unreadable && !noOverride.active())
            QSKIP("This process reads any file whatever its permissions");
        QVERIFY(m_rig->start());
    }

    QCOMPARE(terminal().serialNum(), serialNum);
    QCOMPARE(terminal().watchedPaths(), watched);
    // The device comes first, then the customs and location ids.
    QStringList lines = terminalLines(log);
    lines = lines.mid(0, lines.indexOf(QStringLiteral("Customs ID changed : ") + LaneRig::CustomsId));
    QCOMPARE(lines, logged);
    QCOMPARE(terminal().customsId(), LaneRig::CustomsId);
    QCOMPARE(terminal().locationId(), LaneRig::LocationId);
}

void TestTerminal::identityFileOnDisk_data()
{
    // Steps on the identity file "etc/serialnumber", which holds "A" at start: "write:<text>" in place,
    // "replace:<text>" by a rename over it, "remove", "clock:<ms>" makes the file that many milliseconds old to the
    // terminal, whenever it looks. Each step is followed by the serial number it leads to; "-" means none changes,
    // proved once the terminal has seen the directory change (its debug line).
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("serialNums");
    QTest::addColumn<QStringList>("logged"); // among the terminal's lines, in this order

    QTest::newRow("rewritten in place") << QStringList { "write:B", "write:C" } << QStringList { "B", "C" }
                                        << QStringList { "File changed : etc/serialnumber", "Device ID changed : C" };
    QTest::newRow("replaced by rename, still watched")
        << QStringList { "replace:B", "replace:C" } << QStringList { "B", "C" }
        << QStringList { "Device ID changed : B", "File changed : etc/serialnumber", "Device ID changed : C" };
    QTest::newRow("deleted") << QStringList { "remove" } << QStringList { "" }
                             << QStringList { "File changed : etc/serialnumber",
                                    "ERROR: File does not exist : etc/serialnumber",
                                    "Watching path for file creation : {dir}/etc", "Device ID changed : " };
    QTest::newRow("deleted, created again within 2 s")
        << QStringList { "remove", "clock:0", "write:B", "write:C" } << QStringList { "", "-", "B", "C" }
        << QStringList { "Device ID changed : ", "File created : etc/serialnumber", "Device ID changed : B",
               "Device ID changed : C" };
    QTest::newRow("deleted, created again 2 s old") << QStringList { "remove", "clock:2000",
        "write:B" } << QStringList { "", "-", "-" } << QStringList { "Device ID changed : " };
}

void TestTerminal::identityFileOnDisk()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, serialNums);
    QFETCH(QStringList, logged);

    const QString path = QStringLiteral("etc/serialnumber");
    logged.replaceInStrings(QStringLiteral("{dir}"), QDir::currentPath());
    QVERIFY(QDir(m_rig->directory()).mkdir(QStringLiteral("etc")));
    QVERIFY(writeFile(m_rig->filePath(path), "A"));
    m_rig->preset(QStringLiteral("terminal/deviceId"), path);
    QVERIFY(m_rig->start());
    QCOMPARE(terminal().serialNum(), QStringLiteral("A"));
    QCOMPARE(terminal().watchedPaths(), QStringList { path });
    LogCapture log;
    const QString directoryChanged
        = QStringLiteral("Directory changed : ") + QDir::current().absoluteFilePath(QStringLiteral("etc"));

    for (int i = 0; i < steps.size(); ++i) {
        const QString step = steps.at(i);
        const QString text = step.section(QLatin1Char(':'), 1);
        const int seen = countLines(log, directoryChanged);
        if (step.startsWith(QLatin1String("write:"))) {
            QVERIFY(writeFile(m_rig->filePath(path), text.toUtf8()));
        } else if (step.startsWith(QLatin1String("replace:"))) {
            QVERIFY(replaceFile(m_rig->filePath(path), text.toUtf8()));
        } else if (step == QLatin1String("remove")) {
            QVERIFY(QFile::remove(m_rig->filePath(path)));
        } else if (step.startsWith(QLatin1String("clock:"))) {
            // The file's age, exactly, however late the terminal hears of it: "now" is that long after the file
            // was made (its birth time, or its metadata change where the file system keeps no birth time).
            const qint64 ageMs = text.toLongLong();
            const QString file = m_rig->filePath(path);
            terminal().setNow([file, ageMs] {
                const QFileInfo info(file);
                const QDateTime made = info.birthTime().isValid() ? info.birthTime() : info.metadataChangeTime();
                return (made.isValid() ? made : QDateTime::currentDateTime()).addMSecs(ageMs);
            });
            continue;
        }
        const QString expected = serialNums.at(i);
        if (expected == QLatin1String("-")) {
            QVERIFY2(waitUntil([&] { return countLines(log, directoryChanged) > seen; }), qPrintable(step));
            QCOMPARE(terminal().serialNum(), QString());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(terminal().serialNum(), expected, WaitUntilDefaultMs);
        }
    }

    // Nothing missed and nothing in excess: every expected line in order.
    const QStringList lines = terminalLines(log);
    int from = 0;
    for (const QString& line : qAsConst(logged)) {
        const int at = lines.indexOf(line, from);
        QVERIFY2(at >= 0, qPrintable(line + QStringLiteral(" not in order in: ") + lines.join(QLatin1String(" | "))));
        from = at + 1;
    }
    if (serialNums.last() == QLatin1String("-"))
        QVERIFY(!lines.contains(QStringLiteral("File created : ") + path));
}

// --- Type and card level -----------------------------------------------------------------------------------------

void TestTerminal::type_data()
{
    QTest::addColumn<QString>("model"); // the simulated dispenser's at start
    QTest::addColumn<QString>("typeAtStart");
    QTest::addColumn<QString>("laterModel"); // reported afterwards, unless empty
    QTest::addColumn<QVariantList>("laterTypes"); // the types typeChanged announced then

    QTest::newRow("ELR19093") << "ELR19093" << EntryType << "" << QVariantList();
    QTest::newRow("ELG0909") << "ELG0909" << ExitType << "" << QVariantList();
    QTest::newRow("ELR19093, then ELG0909") << "ELR19093" << EntryType << "ELG0909" << QVariantList { ExitType };
    QTest::newRow("another model") << "ELR19093" << EntryType << "ELR19094" << QVariantList { QString() };
    QTest::newRow("model in lower case") << "ELG0909" << ExitType << "elg0909" << QVariantList { QString() };
}

void TestTerminal::type()
{
    QFETCH(QString, model);
    QFETCH(QString, typeAtStart);
    QFETCH(QString, laterModel);
    QFETCH(QVariantList, laterTypes);

    m_rig->set(QStringLiteral("model"), model);
    LogCapture log;
    QVERIFY(m_rig->start());
    QCOMPARE(terminal().type(), typeAtStart);
    QVERIFY(log.textsAboveDebug(Prefix).contains(Prefix + QStringLiteral("WARN: Dispenser model changed : ") + model));

    PropertyRecorder recorder(&terminal());
    if (!laterModel.isEmpty()) {
        QVERIFY(reportModel(laterModel));
        QVERIFY(
            log.texts(QtWarningMsg).contains(Prefix + QStringLiteral("WARN: Dispenser model changed : ") + laterModel));
    }
    QCOMPARE(recorder.values(QStringLiteral("type")), laterTypes);
}

void TestTerminal::modelBeforeStart()
{
    m_rig->setStartsTerminal(false);
    QVERIFY(m_rig->start());
    QCOMPARE(terminal().dispenser()->model(), QStringLiteral("ELR19093"));

    LogCapture log;
    PropertyRecorder recorder(&terminal());
    terminal().start();
    QVERIFY(m_rig->fence());
    // The model came before start: it makes no type until one is reported again.
    QCOMPARE(terminal().type(), QString());
    QCOMPARE(terminal().cardLevelPercent(), 0);
    QCOMPARE(terminalLines(log), QStringList { "Starting Terminal engine" });

    QVERIFY(m_rig->run(QStringLiteral(R"({"cmd":"model","model":"ELG0909"})")));
    QTRY_COMPARE_WITH_TIMEOUT(terminal().type(), ExitType, WaitUntilDefaultMs);
    QCOMPARE(recorder.values(QStringLiteral("type")), QVariantList { ExitType });
}

void TestTerminal::cardLevel_data()
{
    QTest::addColumn<QString>("model"); // reported after start
    QTest::addColumn<int>("cartridge"); // cards in the simulated cartridge of 100
    QTest::addColumn<int>("boxCount"); // cards in the storage box of 10
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("level");

    QTest::newRow("entry: cartridge percent") << "ELR19093" << 50 << 8 << 50 << "OK";
    QTest::newRow("entry: cartridge nearly empty") << "ELR19093" << 5 << 8 << 5 << "EMPTY";
    QTest::newRow("exit: box percent") << "ELG0909" << 50 << 8 << 80 << "ALMOST_FULL";
    QTest::newRow("exit: box full") << "ELG0909" << 50 << 10 << 100 << "FULL";
    QTest::newRow("no type") << "ELR19094" << 50 << 8 << 0 << "EMPTY";
}

void TestTerminal::cardLevel()
{
    QFETCH(QString, model);
    QFETCH(int, cartridge);
    QFETCH(int, boxCount);
    QFETCH(int, percent);
    QFETCH(QString, level);

    m_rig->set(QStringLiteral("cartridge"), QString::number(cartridge));
    m_rig->preset(QStringLiteral("terminal/storageBoxCapacity"), 10);
    QVERIFY(m_rig->start());
    terminal().resetBoxCount();
    terminal().storageBox()->incrCount(boxCount);
    QVERIFY(reportModel(model));

    QCOMPARE(terminal().cardLevelPercent(), percent);
    QCOMPARE(terminal().cardLevel(), level);
}

void TestTerminal::cardLevelSignals()
{
    // Forwarded whatever the type: the box's changes at an entry lane too.
    QVERIFY(m_rig->start());
    QCOMPARE(terminal().type(), EntryType);
    terminal().resetBoxCount();
    QSignalSpy percent(&terminal(), &Terminal::cardLevelPercentChanged);
    QSignalSpy level(&terminal(), &Terminal::cardLevelChanged);
    QSignalSpy cartridgePercent(terminal().dispenser(), &manager::Dispenser::cartridgePercentChanged);
    QSignalSpy cartridgeLevel(terminal().dispenser(), &manager::Dispenser::cartridgeChanged);
    QSignalSpy boxPercent(terminal().storageBox(), &StorageBox::levelPercentChanged);
    QSignalSpy boxLevel(terminal().storageBox(), &StorageBox::levelChanged);

    QVERIFY(m_rig->run(command({ { "cmd", "cartridge" }, { "count", 5 } })));
    QTRY_COMPARE_WITH_TIMEOUT(terminal().dispenser()->cartridgePercent(), 5, WaitUntilDefaultMs);
    QTRY_COMPARE_WITH_TIMEOUT(terminal().dispenser()->cartridge(), QStringLiteral("low"), WaitUntilDefaultMs);
    terminal().storageBox()->incrCount(200);

    QVERIFY(cartridgePercent.count() > 0 && cartridgeLevel.count() > 0);
    QVERIFY(boxPercent.count() > 0 && boxLevel.count() > 0);
    QCOMPARE(percent.count(), cartridgePercent.count() + boxPercent.count());
    QCOMPARE(level.count(), cartridgeLevel.count() + boxLevel.count());
}

// --- Simulation topics ---------------------------------------------------------------------------------------------

void TestTerminal::cameraTrigger()
{
    // Every camera's reading comes back, however busy the machine.
    m_rig->preset(QStringLiteral("cameras/responseTimeoutMsec"), 10000);
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->camerasReady());
    LogCapture log;

    QVERIFY(m_rig->publish(QStringLiteral("orvo/ui/camera/trigger")));

    QCOMPARE(terminalLines(log), QStringList { "On Camera trigger from MQTT" });
    QString id;
    for (SimCamera* camera : m_rig->simCameras().cameras()) {
        QVERIFY2(
            waitUntil([camera] { return camera->count(QStringLiteral("/trigger")) == 1; }), qPrintable(camera->name()));
        const QList<SimCamera::Received> received = camera->received();
        const auto trigger = std::find_if(received.cbegin(), received.cend(),
            [](const SimCamera::Received& request) { return request.method == QLatin1String("/trigger"); });
        // One made-up id for all of them: a trigger by hand belongs to no passage.
        if (id.isEmpty())
            id = trigger->triggerId;
        QCOMPARE(trigger->triggerId, id);
    }
    QCOMPARE(QUuid::fromString(id).isNull(), false);
    // The readings come back to the manager and go no further.
    QTRY_COMPARE_WITH_TIMEOUT(
        terminal().cameras()->results().size(), m_rig->simCameras().cameras().size(), WaitUntilDefaultMs);
    QCOMPARE(terminal().session()->readings().size(), 0);
}

void TestTerminal::cameraTriggerRefusedDuringAPassage()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->camerasReady());
    // A truck is being served: the cameras were triggered under its passage, which holds their readings.
    Session& session = *terminal().session();
    session.setState(Session::WaitUser);
    const QString passage = terminal().cameras()->triggerId();
    const Session::Readings readings = session.readings();
    LogCapture log;

    QVERIFY(m_rig->publish(QStringLiteral("orvo/ui/camera/trigger")));
    QVERIFY(m_rig->fence());

    QCOMPARE(terminalLines(log),
        QStringList({ "On Camera trigger from MQTT", "WARN: Camera trigger refused : a passage is in progress" }));
    for (SimCamera* camera : m_rig->simCameras().cameras())
        QCOMPARE(camera->count(QStringLiteral("/trigger")), 0);
    QCOMPARE(terminal().cameras()->triggerId(), passage);
    QCOMPARE(session.readings(), readings);
}

void TestTerminal::barrierOpen_data()
{
    QTest::addColumn<QString>("fault"); // "", "exception", "offline"
    QTest::addColumn<QString>("outcome");

    QTest::newRow("taken") << ""
                           << "BARRIER Openned";
    QTest::newRow("refused") << "exception"
                             << "ERROR: Failed to open barrier";
    QTest::newRow("controller away") << "offline"
                                     << "ERROR: Failed to open barrier";
}

void TestTerminal::barrierOpen()
{
    QFETCH(QString, fault);
    QFETCH(QString, outcome);

    QVERIFY(m_rig->start());
    SimBarrier& controller = m_rig->controller();
    manager::Barrier& barrier = *terminal().barrier();
    if (fault == QLatin1String("exception")) {
        controller.setMode(SimBarrier::ExceptionAnswer, true);
    } else if (fault == QLatin1String("offline")) {
        controller.setOnline(false);
        QVERIFY(waitUntil([&barrier] { return !barrier.isConnected(); }));
    }
    LogCapture log;

    QVERIFY(m_rig->publish(QStringLiteral("orvo/ui/barrier/open"), "anything"));

    QVERIFY(waitUntil([&] { return terminalLines(log).size() >= 2; }));
    QCOMPARE(terminalLines(log), QStringList({ "Openning barrier from MQTT", outcome }));
    // The command of open(false), whatever the payload.
    QCOMPARE(controller.commands(), fault.isEmpty() ? QList<quint16> { 1 } : QList<quint16>());
    QCOMPARE(barrier.isOpen(), fault.isEmpty());
}

void TestTerminal::inertTopics_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QStringList>("logged");

    // Without an engine the lane inputs are only logged.
    QTest::newRow("button") << "orvo/ui/button" << QStringList { "On button pressed from MQTT" };
    QTest::newRow("loop present") << "orvo/ui/loop/present" << QStringList { "On Vehicle Present from MQTT" };
    QTest::newRow("loop free") << "orvo/ui/loop/free" << QStringList { "On Vehicle Free from MQTT" };
    QTest::newRow("barrier close") << "orvo/ui/barrier/close" << QStringList();
    QTest::newRow("below a simulation topic") << "orvo/ui/barrier/open/now" << QStringList();
    QTest::newRow("in upper case") << "ORVO/UI/BARRIER/OPEN" << QStringList();
    QTest::newRow("the control channel's topic") << "orvo/ui/status" << QStringList();
    QTest::newRow("a device service's topic") << "orvo/dispenser/card/inserted" << QStringList();
}

void TestTerminal::inertTopics()
{
    QFETCH(QString, topic);
    QFETCH(QStringList, logged);

    QVERIFY(m_rig->start());
    // The back office's first look at the unregistered terminal, half a second after its start, has come and been
    // judged: its next is half a minute away, beyond the row on a busy machine too.
    QVERIFY(waitUntil([this] { return terminal().cardBO()->state() != Backend::CardBO::Init; }));
    // A topic the terminal did not subscribe still reaches its handler on the shared client.
    m_rig->mqtt().subscribe(topic, 0);
    QVERIFY(m_rig->sync());
    const QList<quint16> commands = m_rig->controller().commands();
    PropertyRecorder recorder(&terminal());
    recorder.watch(terminal().session(), QStringLiteral("session."));
    LogCapture log;

    QVERIFY(m_rig->publish(topic));

    QCOMPARE(terminalLines(log), logged);
    QCOMPARE(recorder.names(), QStringList());
    QCOMPARE(m_rig->controller().commands(), commands);
    for (SimCamera* camera : m_rig->simCameras().cameras())
        QCOMPARE(camera->count(QStringLiteral("/trigger")), 0);
}

// --- Side reactions ------------------------------------------------------------------------------------------------

void TestTerminal::cardDisposed_data()
{
    QTest::addColumn<bool>("cardKnown"); // the issuer read the card's UID before it went into the box

    QTest::newRow("card read") << true;
    QTest::newRow("card not known") << false;
}

void TestTerminal::cardDisposed()
{
    QFETCH(bool, cardKnown);

    QVERIFY(m_rig->start());
    manager::CardIssuer& issuer = *terminal().cardIssuer();
    QString uid;
    if (cardKnown) {
        Outcome<Result> prepared(issuer.prepareCard());
        QVERIFY(waitUntil([&] { return prepared.settled(); }));
        QVERIFY(prepared.resolved());
        uid = prepared.result().card->uid();
    } else {
        QVERIFY(m_rig->run(command({ { "cmd", "addCard" }, { "place", "reader" } })));
        QVERIFY(m_rig->cardsSynced());
    }
    const int count = terminal().storageBox()->count();
    LogCapture log;

    Outcome<Result> disposed(issuer.dispose(true));
    QVERIFY(waitUntil([&] { return disposed.settled(); }));
    QVERIFY(disposed.resolved());
    QVERIFY(m_rig->fence());

    QCOMPARE(terminal().storageBox()->count(), count + 1);
    QCOMPARE(terminalLines(log),
        QStringList({ QStringLiteral("Card disposed : uid=") + (cardKnown ? uid : QStringLiteral("<none>")),
            QStringLiteral("Card Storage box : ") + terminal().storageBox()->toString() }));
}

void TestTerminal::buttonResetsBoxAtExitOnly_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("reset");

    QTest::newRow("exit lane") << "ELG0909" << true;
    QTest::newRow("entry lane") << "ELR19093" << false;
    QTest::newRow("no type") << "ELR19094" << false;
}

void TestTerminal::buttonResetsBoxAtExitOnly()
{
    QFETCH(QString, model);
    QFETCH(bool, reset);

    QVERIFY(m_rig->start());
    QVERIFY(reportModel(model));
    terminal().storageBox()->incrCount(3);
    const int count = terminal().storageBox()->count();
    LogCapture log;

    QVERIFY(m_rig->drive(ButtonPin, 1));
    QVERIFY(terminal().button()->isPressed());

    QCOMPARE(terminal().storageBox()->count(), reset ? 0 : count);
    const QStringList expected = reset
        ? QStringList { "WARN: Internal button pressed", "WARN: Resettig card storage box counter",
              QStringLiteral("Card Storage box : ") + terminal().storageBox()->toString() }
        : QStringList();
    QCOMPARE(terminalLines(log), expected);
}

void TestTerminal::updateProgressFor_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("oper"); // "-" for no report
    QTest::addColumn<int>("progress");

    QTest::newRow("downloading") << "Downloading" << 40 << "Downloading" << 40;
    QTest::newRow("installing") << "Installing" << 60 << "Installing" << 0;
    QTest::newRow("download failed") << "Download failed" << 50 << "Download failed" << 100;
    QTest::newRow("installation failed") << "Installation failed" << 70 << "Installation failed" << 100;
    QTest::newRow("failed anywhere in the text") << "Check failed: timeout" << 0 << "Check failed: timeout" << 100;
    QTest::newRow("installation success") << "Installation success" << 0 << "Updated" << 100;
    QTest::newRow("Failed in upper case") << "Download Failed" << 50 << "-" << 0;
    QTest::newRow("downloading in lower case") << "downloading" << 40 << "-" << 0;
    QTest::newRow("ready to install") << "Ready to install" << 0 << "-" << 0;
    QTest::newRow("empty") << "" << 0 << "-" << 0;
}

void TestTerminal::updateProgressFor()
{
    QFETCH(QString, status);
    QFETCH(int, percent);
    QFETCH(QString, oper);
    QFETCH(int, progress);

    const std::optional<Terminal::Progress> report = Terminal::updateProgressFor(status, percent);
    QCOMPARE(report.has_value(), oper != QLatin1String("-"));
    if (report) {
        QCOMPARE(report->oper, oper);
        QCOMPARE(report->progress, progress);
    }
}

void TestTerminal::updateProgress_data()
{
    QTest::addColumn<QString>("run"); // "download" or "install"
    QTest::addColumn<QString>("fault"); // control command making the run fail, or ""
    QTest::addColumn<QStringList>("opers"); // the operations reported, repeats folded
    QTest::addColumn<int>("lastProgress"); // of the last report; -1 for any

    QTest::newRow("download") << "download"
                              << "" << QStringList { "Downloading" } << -1;
    QTest::newRow("download fails") << "download"
                                    << R"({"cmd":"downloadFailsNext","percent":50})"
                                    << QStringList { "Downloading", "Download failed" } << 100;
    QTest::newRow("installation") << "install"
                                  << "" << QStringList { "Installing", "Updated" } << 100;
    QTest::newRow("installation fails") << "install"
                                        << R"({"cmd":"installFailsNext","code":103,"percent":40})"
                                        << QStringList { "Installing", "Installation failed" } << 100;
}

void TestTerminal::updateProgress()
{
    QFETCH(QString, run);
    QFETCH(QString, fault);
    QFETCH(QStringList, opers);
    QFETCH(int, lastProgress);

    QVERIFY(m_rig->start());
    QVERIFY(m_rig->run(fault));
    SimUpdate& service = m_rig->simUpdate();
    manager::Update& client = *terminal().update();
    const QString version = QStringLiteral("1.1.0");
    if (run == QLatin1String("install")) {
        QVERIFY(service.setVersions(QStringLiteral("1.0.0"), version));
        QTRY_COMPARE_WITH_TIMEOUT(client.pending(), version, WaitUntilDefaultMs);
    }
    QSignalSpy reports(&terminal(), &Terminal::updateProgress);

    if (run == QLatin1String("download"))
        client.trigger(version, QStringLiteral("http://127.0.0.1:9/update.swu"), QStringLiteral("0123456789abcdef"));
    else
        client.install();
    // The run is over once the service says what it ended in.
    QVERIFY(waitUntil([&] {
        return !reports.isEmpty() && reports.last().at(0).toString() == opers.last()
            && (opers.last() != QLatin1String("Downloading") || client.pending() == version);
    }));
    QVERIFY(m_rig->fence());

    QStringList seen;
    QList<int> percents;
    for (const QList<QVariant>& report : qAsConst(reports)) {
        const QString oper = report.at(0).toString();
        if (seen.isEmpty() || seen.last() != oper)
            seen.append(oper);
        if (oper == opers.first())
            percents.append(report.at(1).toInt());
    }
    QCOMPARE(seen, opers);
    if (lastProgress >= 0)
        QCOMPARE(reports.last().at(1).toInt(), lastProgress);
    // A download shows the service's percentage, an installation none.
    if (run == QLatin1String("download"))
        QVERIFY(*std::max_element(percents.cbegin(), percents.cend()) > 0);
    else
        QVERIFY(std::all_of(percents.cbegin(), percents.cend(), [](int percent) { return percent == 0; }));
}

void TestTerminal::updateStartedOncePerVersion()
{
    QVERIFY(m_rig->start());
    SimUpdate& service = m_rig->simUpdate();
    service.setStepMs(100);
    manager::Update& client = *terminal().update();
    const QString url = QStringLiteral("http://127.0.0.1:9/update.swu");
    const QString md5 = QStringLiteral("0123456789abcdef");
    LogCapture log;
    const auto triggers = [&] { return log.texts(QStringLiteral("[Update] Triggerring download : ")).size(); };

    // Each heartbeat names the new version while it downloads: one download.
    terminal().startSoftwareUpdate(QStringLiteral("1.1.0"), url, md5);
    QTRY_COMPARE_WITH_TIMEOUT(client.status(), QStringLiteral("Downloading"), WaitUntilDefaultMs);
    terminal().startSoftwareUpdate(QStringLiteral("1.1.0"), url, md5);
    QCOMPARE(triggers(), 1);
    // Downloaded and pending: still none.
    QTRY_COMPARE_WITH_TIMEOUT(client.pending(), QStringLiteral("1.1.0"), WaitUntilDefaultMs);
    terminal().startSoftwareUpdate(QStringLiteral("1.1.0"), url, md5);
    QCOMPARE(triggers(), 1);

    // Another version is another download; one that failed may start again.
    QVERIFY(service.failDownloadNext(30));
    terminal().startSoftwareUpdate(QStringLiteral("1.2.0"), url, md5);
    QCOMPARE(triggers(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(client.status(), QStringLiteral("Download failed"), WaitUntilDefaultMs);
    terminal().startSoftwareUpdate(QStringLiteral("1.2.0"), url, md5);
    QCOMPARE(triggers(), 3);
}

void TestTerminal::configurationChange_data()
{
    QTest::addColumn<QString>("key"); // the new text of "terminal/deviceId"; empty: left alone
    QTest::addColumn<QByteArray>("contents"); // of "etc/other", written first when not empty
    QTest::addColumn<QString>("serialNum");
    QTest::addColumn<QStringList>("logged"); // the terminal's lines; "{dir}" stands for the working directory

    const QString applying = QStringLiteral("WARN: Configuration changed. Applying.");
    QTest::newRow("other keys: announced") << "" << QByteArray() << LaneRig::DeviceId << QStringList { applying };
    // Taken at once, as an identity file that changes: a terminal that has not registered cannot be restarted from
    // afar to read it.
    QTest::newRow("an id") << "TS0099" << QByteArray() << "TS0099"
                           << QStringList { applying, applying, "Device ID changed : TS0099" };
    QTest::newRow("a file that is there") << "etc/other" << QByteArray("TS0100\n") << "TS0100"
                                          << QStringList { applying, applying, "Device ID changed : TS0100" };
    // Said as at start, and watched for.
    QTest::newRow("a file that is not there")
        << "etc/other" << QByteArray() << ""
        << QStringList { applying, applying, "ERROR: File does not exist : etc/other",
               "Watching path for file creation : {dir}/etc", "Device ID changed : " };
}

void TestTerminal::configurationChange()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, contents);
    QFETCH(QString, serialNum);
    QFETCH(QStringList, logged);

    logged.replaceInStrings(QStringLiteral("{dir}"), QDir::currentPath());
    QVERIFY(QDir(m_rig->directory()).mkdir(QStringLiteral("etc")));
    if (!contents.isEmpty())
        QVERIFY(writeFile(m_rig->filePath(QStringLiteral("etc/other")), contents));
    QVERIFY(m_rig->start());
    LogCapture log;

    m_rig->config().set(QStringLiteral("barrier/retries"), 2);
    m_rig->config().set(QStringLiteral("terminal/collectTimeoutSec"), 30);
    if (!key.isEmpty())
        m_rig->config().set(QStringLiteral("terminal/deviceId"), key);

    QCOMPARE(terminalLines(log), logged);
    QCOMPARE(terminal().serialNum(), serialNum);
    QCOMPARE(terminal().customsId(), LaneRig::CustomsId);
}

void TestTerminal::occupancy()
{
    QVERIFY(m_rig->start());
    Session& session = *terminal().session();
    QSignalSpy changed(&terminal(), &Terminal::isOccupiedChanged);

    session.setState(Session::Idle);
    QVERIFY(!terminal().isOccupied());
    session.setState(Session::DataCollect);
    QVERIFY(terminal().isOccupied());
    session.setState(Session::Idle);
    session.setState(Session::Stopped);
    QVERIFY(terminal().isOccupied());
    QCOMPARE(changed.count(), 4);
}

// --- Start and stop ------------------------------------------------------------------------------------------------

void TestTerminal::stopCutsTheLinks()
{
    const QString path = QStringLiteral("etc/serialnumber");
    QVERIFY(QDir(m_rig->directory()).mkdir(QStringLiteral("etc")));
    QVERIFY(writeFile(m_rig->filePath(path), "A"));
    m_rig->preset(QStringLiteral("terminal/deviceId"), path);
    m_rig->preset(QStringLiteral("terminal/storageBoxCapacity"), 10);
    m_rig->set(QStringLiteral("model"), QStringLiteral("ELG0909"));
    QVERIFY(m_rig->start());
    QCOMPARE(terminal().type(), ExitType);
    terminal().resetBoxCount();
    StorageBox& box = *terminal().storageBox();
    manager::CardIssuer& issuer = *terminal().cardIssuer();
    SimUpdate& update = m_rig->simUpdate();
    // Sees the identity file change beside the terminal's own watcher: once it has, so has the terminal.
    QFileSystemWatcher fileWatcher { QStringList { m_rig->filePath(path) } };
    QSignalSpy fileChanged(&fileWatcher, &QFileSystemWatcher::fileChanged);

    // Each reaction start() links: act() does what sets it off (false when that failed), reacted() tells whether
    // the terminal took it up.
    struct Reaction
    {
        QString name;
        std::function<bool()> act;
        std::function<bool()> reacted;
    };
    int boxBefore = 0;
    int writes = 0;
    QSignalSpy types(&terminal(), &Terminal::typeChanged);
    QSignalSpy levels(&terminal(), &Terminal::cardLevelPercentChanged);
    QSignalSpy occupied(&terminal(), &Terminal::isOccupiedChanged);
    QSignalSpy progress(&terminal(), &Terminal::updateProgress);
    LogCapture log;
    const QList<Reaction> reactions {
        { QStringLiteral("dispenser model"),
            [&] {
                types.clear();
                return reportModel(QStringLiteral("ELR19094")) && reportModel(Terminal::ExitModel);
            },
            [&] { return types.count() == 2; } },
        { QStringLiteral("card disposed"),
            [&] {
                boxBefore = box.count();
                if (!m_rig->run(command({ { "cmd", "addCard" }, { "place", "reader" } })) || !m_rig->cardsSynced())
                    return false;
                Outcome<Result> disposed(issuer.dispose(true));
                return waitUntil([&] { return disposed.settled(); }) && m_rig->fence();
            },
            [&] { return box.count() == boxBefore + 1; } },
        { QStringLiteral("button at the exit lane"),
            [&] {
                box.incrCount(2);
                return m_rig->drive(ButtonPin, 1) && m_rig->drive(ButtonPin, 0);
            },
            [&] { return box.count() == 0; } },
        { QStringLiteral("card level"),
            [&] {
                levels.clear();
                box.incrCount(1);
                return true;
            },
            [&] { return levels.count() == 1; } },
        { QStringLiteral("session occupancy"),
            [&] {
                occupied.clear();
                terminal().session()->setState(Session::Idle);
                terminal().session()->setState(Session::Stopped);
                return true;
            },
            [&] { return occupied.count() == 2; } },
        { QStringLiteral("configuration"),
            [&] {
                log.clear();
                const QString key = QStringLiteral("terminal/collectTimeoutSec");
                m_rig->config().set(key, m_rig->config().get(key).toInt() + 1);
                return true;
            },
            [&] { return terminalLines(log).contains(QStringLiteral("WARN: Configuration changed. Applying.")); } },
        { QStringLiteral("update progress"),
            [&] {
                progress.clear();
                const QString next = QString::number(update.current().section(QLatin1Char('.'), 1, 1).toInt() + 1);
                const QString version = QStringLiteral("1.") + next + QStringLiteral(".0");
                if (!update.setVersions(update.current(), version)
                    || !waitUntil([&] { return terminal().update()->pending() == version; }))
                    return false;
                terminal().update()->install();
                return waitUntil([&] { return update.current() == version; }) && m_rig->fence();
            },
            [&] { return !progress.isEmpty(); } },
        { QStringLiteral("identity file"),
            [&] {
                log.clear();
                fileChanged.clear();
                // Written in place: a file replaced while the terminal is stopped is not watched again.
                const bool written = writeFile(m_rig->filePath(path), QByteArray::number(++writes));
                if (!written || !waitUntil([&] { return !fileChanged.isEmpty(); }))
                    return false;
                // The terminal's watcher was told in the same turn of the event loop.
                QCoreApplication::processEvents();
                return true;
            },
            [&] { return !log.texts(Prefix + QStringLiteral("File changed : ")).isEmpty(); } },
    };
    for (const Reaction& reaction : reactions) {
        QVERIFY2(reaction.act(), qPrintable(reaction.name));
        QVERIFY2(reaction.reacted(), qPrintable(reaction.name));
    }

    log.clear();
    terminal().stop();
    QCOMPARE(terminal().state(), Terminal::Stopped);
    QCOMPARE(terminal().reason(), QStringLiteral("User request"));
    QCOMPARE(terminalLines(log),
        QStringList({ "Stopping Terminal engine", "State changed : (4) Stopped (reason=User request)" }));
    terminal().stop();
    QCOMPARE(terminalLines(log).size(), 2);

    for (const Reaction& reaction : reactions) {
        QVERIFY2(reaction.act(), qPrintable(reaction.name));
        QVERIFY2(!reaction.reacted(), qPrintable(reaction.name));
    }
    // The simulation topics are no link of start: they act before start and after stop.
    log.clear();
    QVERIFY(m_rig->publish(QStringLiteral("orvo/ui/barrier/open")));
    QVERIFY(waitUntil([&] { return terminalLines(log).contains(QStringLiteral("BARRIER Openned")); }));

    // Started again, twice: every reaction is back, once.
    terminal().start();
    terminal().start();
    for (const Reaction& reaction : reactions) {
        QVERIFY2(reaction.act(), qPrintable(reaction.name));
        QVERIFY2(reaction.reacted(), qPrintable(reaction.name));
    }
}

void TestTerminal::destroyedInFlight_data()
{
    QTest::addColumn<QString>("topic");

    QTest::newRow("barrier opening") << "orvo/ui/barrier/open";
    QTest::newRow("camera trigger") << "orvo/ui/camera/trigger";
}

void TestTerminal::destroyedInFlight()
{
    QFETCH(QString, topic);

    QVERIFY(m_rig->start());
    QVERIFY(m_rig->camerasReady());
    SimBarrier& controller = m_rig->controller();
    const QList<SimCamera*> cameras = m_rig->simCameras().cameras();
    // Each answer comes late: the command or the trigger is taken, and the terminal goes before its answer, long
    // before on a busy machine too.
    const int lateMs = 1000;
    const bool barrier = topic.contains(QLatin1String("barrier"));
    if (barrier) {
        QVERIFY(controller.delayReplyNext(QStringLiteral("write"), lateMs));
    } else {
        for (SimCamera* camera : cameras)
            camera->setMode(SimCamera::Mode::Slow, lateMs);
    }

    QVERIFY(m_rig->service(QStringLiteral("update")).publishRaw(topic, "{}"));
    if (barrier) {
        QVERIFY(waitUntil([&] { return controller.commands() == QList<quint16> { 1 }; }));
    } else {
        for (SimCamera* camera : cameras)
            QVERIFY(waitUntil([camera] { return camera->count(QStringLiteral("/trigger")) == 1; }));
    }
    m_rig->dropTerminal();

    // Whatever was in flight ends with the terminal gone: what the destroyed clients left to the event loop runs,
    // and the late answers go out to connections that are closed.
    QVERIFY(m_rig->fence());
    // A timer started after the late answers' fires after them.
    bool passed = false;
    QTimer::singleShot(lateMs, this, [&passed] { passed = true; });
    QVERIFY(waitUntil([&passed] { return passed; }));
    QVERIFY(m_rig->fence());
}

QTEST_GUILESS_MAIN(TestTerminal)
#include "tst_terminal.moc"

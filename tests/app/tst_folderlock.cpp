#include "app/EventManager.h"
#include "app/FolderLock.h"
#include "support/FakeService.h"
#include "support/MqttBroker.h"
#include "support/ProgramRun.h"
#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <future>

#include <memory>
#include <sys/file.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <sys/syscall.h>
#include <unistd.h>

// One copy of the program per working folder: the folder's lock taken, refused while a running process holds it, and
// taken over from what a copy that is gone left (a lock file never written once it is seconds old, one of an ended
// process, one naming this very process as after a boot that gave it the same id, one from another machine), while a
// young one that names nobody is a copy starting; the lock files that the settings layer leaves beside the program's
// settings files removed once the folder is held, unless a running process holds them. Then the built program: a
// second copy started in the folder of a running one, or elsewhere with its configuration file, is refused with its
// "ERROR: " line and status 1 and never reaches the broker, a copy started after the first was killed runs, and a
// start removes the stale lock files beside its settings files.

namespace {

const QString Program = QStringLiteral(LANE_PROGRAM);
// The program under the sanitizers on a loaded machine: its lane may take a while to come up.
constexpr int StartMs = 60000;

// A lock file's contents as Qt writes them for a process of that id and name, here or on another machine.
QByteArray lockContents(qint64 pid, const QString& name, const QString& host = QSysInfo::machineHostName())
{
    QByteArray contents = QByteArray::number(pid) + '\n' + name.toUtf8() + '\n' + host.toUtf8() + '\n';
    if (host == QSysInfo::machineHostName())
        contents += QSysInfo::machineUniqueId() + '\n' + QSysInfo::bootUniqueId() + '\n';
    return contents;
}

// This process's name as Qt reads it from the system.
QString ownName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

bool writeFile(const QString& name, const QByteArray& contents)
{
    QDir().mkpath(QFileInfo(name).absolutePath());
    QFile file(name);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(contents) == contents.size();
}

// The file's time set that far from now: back for a file left long ago, ahead for one made before the clock was set
// back.
bool setAge(const QString& name, qint64 ms)
{
    QFile file(name);
    return file.open(QIODevice::ReadWrite)
        && file.setFileTime(QDateTime::currentDateTimeUtc().addMSecs(-ms), QFileDevice::FileModificationTime);
}

// A refusal's text with the "<folder>" and "<pid>" it names filled in.
QString refusalText(QString text, const QString& folder, qint64 pid)
{
    return text.replace(QLatin1String("<folder>"), folder).replace(QLatin1String("<pid>"), QString::number(pid));
}

qint64 lockHolder(const QString& name)
{
    qint64 pid = 0;
    QString host;
    QString application;
    return QLockFile(name).getLockInfo(&pid, &host, &application) ? pid : 0;
}

// The id of a process that has ended.
qint64 endedProcess()
{
    QProcess process;
    process.start(QStringLiteral("true"), QStringList());
    if (!process.waitForStarted())
        return 0;
    const qint64 pid = process.processId();
    return process.waitForFinished() ? pid : 0;
}

// Run as a child: a copy that stalls between making its lock file and locking it (a loaded panel), for as long as the
// file that FOLDERLOCK_STALL_WHILE names is there; then says whether it took the folder.
int stalledCopy(const QString& folder)
{
    FolderLock lock(folder);
    const bool locked = lock.lock(0);
    std::printf("%s\n", locked ? "locked" : qPrintable(QStringLiteral("refused: ") + lock.refusal()));
    return 0;
}

} // namespace

// Qt's lock locks its file right after making it: in the child that stalls, the first lock of a folder's lock file
// waits here.
extern "C" int flock(int fd, int operation)
{
    const char* stallWhile = std::getenv("FOLDERLOCK_STALL_WHILE");
    static bool stalled = false;
    if (stallWhile && !stalled) {
        char path[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t size = ::readlink(link.c_str(), path, sizeof path - 1);
        const QByteArray name = QFile::encodeName(QLatin1Char('/') + FolderLock::FileName);
        if (size > 0 && QByteArray(path, int(size)).endsWith(name)) {
            stalled = true;
            while (::access(stallWhile, F_OK) == 0)
                ::usleep(10000);
        }
    }
    return int(::syscall(SYS_flock, fd, operation));
}

class TestFolderLock : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void takesAFreeFolder();
    void takesOverWhatAGoneCopyLeft_data();
    void takesOverWhatAGoneCopyLeft();
    void takesOverALockNamingAThread();
    void lockFileNamingNobody_data();
    void lockFileNamingNobody();
    void refusedWhileHeld();
    void copyThatStalledBeforeLockingRefused();
    void refusals_data();
    void refusals();

    void settingsFiles();
    void settingsLocks_data();
    void settingsLocks();
    void settingsLocksKeptWithoutTheFolder();

    void secondCopyRefused_data();
    void secondCopyRefused();
    void startRemovesStaleSettingsLocks();

private:
    QVariantMap programValues() const;

    MqttBroker m_broker;
};

void TestFolderLock::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

QVariantMap TestFolderLock::programValues() const
{
    return {
        { QStringLiteral("log/syslog"), false },
        { QStringLiteral("log/stderr"), true },
        { QStringLiteral("log/level"), 2 },
        { QStringLiteral("mqtt/host"), m_broker.host() },
        { QStringLiteral("mqtt/port"), int(m_broker.port()) },
        { QStringLiteral("mqtt/base"),
            QString(QStringLiteral("lock/") + QString::fromLatin1(QTest::currentTestFunction())) },
        { QStringLiteral("cameras/serverPort"), 0 },
        { QStringLiteral("gui/displayOffMin"), 0 },
        { QStringLiteral("terminal/deviceId"), QStringLiteral("LT-0003") },
        { QStringLiteral("terminal/customsId"), QStringLiteral("12") },
        { QStringLiteral("terminal/locationId"), QStringLiteral("7") },
    };
}

// --- The folder's lock ---------------------------------------------------------------------------------------------

void TestFolderLock::takesAFreeFolder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(FolderLock::FileName);
    {
        FolderLock lock(dir.path());
        QCOMPARE(lock.fileName(), name);
        QVERIFY(lock.lock());
        QVERIFY(lock.isLocked());
        QCOMPARE(lockHolder(name), QCoreApplication::applicationPid());
    }
    // Given up with the program's end.
    QVERIFY(!QFile::exists(name));
}

void TestFolderLock::takesOverWhatAGoneCopyLeft_data()
{
    QTest::addColumn<QByteArray>("contents");

    const qint64 ended = endedProcess();
    QVERIFY(ended > 0);
    // Qt locks the file before it writes it: one cut short names a process that is gone.
    QTest::newRow("cut short in its write") << QByteArray("4242\npr");
    QTest::newRow("of a copy that has ended") << lockContents(ended, ownName());
    // The process id, the program and the boot are all this process's: a panel that boots the same way.
    QTest::newRow("naming this very process") << lockContents(QCoreApplication::applicationPid(), ownName());
    QTest::newRow("written on another machine") << lockContents(1, ownName(), QStringLiteral("other-panel"));
}

void TestFolderLock::takesOverWhatAGoneCopyLeft()
{
    QFETCH(QByteArray, contents);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(FolderLock::FileName);
    QVERIFY(writeFile(name, contents));

    FolderLock lock(dir.path());
    QVERIFY2(lock.lock(), qPrintable(lock.refusal()));
    QCOMPARE(lockHolder(name), QCoreApplication::applicationPid());
}

void TestFolderLock::takesOverALockNamingAThread()
{
    // The id in a gone copy's lock, given again to a thread of a running process of the same program (another copy
    // in another folder): that process does not hold this folder.
    std::promise<qint64> started;
    std::promise<void> done;
    std::thread thread([&] {
        started.set_value(qint64(::syscall(SYS_gettid)));
        done.get_future().wait();
    });
    const qint64 tid = started.get_future().get();
    const struct Join
    {
        std::promise<void>& done;
        std::thread& thread;
        ~Join()
        {
            done.set_value();
            thread.join();
        }
    } join { done, thread };
    QVERIFY(tid != QCoreApplication::applicationPid());

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(FolderLock::FileName);
    QVERIFY(writeFile(name, lockContents(tid, ownName())));
    FolderLock lock(dir.path());
    QVERIFY2(lock.lock(), qPrintable(lock.refusal()));
    QCOMPARE(lockHolder(name), QCoreApplication::applicationPid());
}

void TestFolderLock::lockFileNamingNobody_data()
{
    QTest::addColumn<qint64>("ageMs");
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<bool>("taken");

    const qint64 stale = FolderLock::UnnamedStaleMs;
    // Made and not yet locked: a copy that starts this moment, on a loaded panel maybe slowly.
    QTest::newRow("just made: a copy starting") << qint64(0) << 0 << false;
    QTest::newRow("a second short of old") << stale - 1000 << 0 << false;
    // Killed before its write, or a power cut before the write reached the disk.
    QTest::newRow("seconds old") << stale + 5000 << 0 << true;
    QTest::newRow("dated ahead: made before the clock was set back") << qint64(-3600 * 1000) << 0 << true;
    QTest::newRow("young, watched until it is old") << stale - 300 << 5000 << true;
}

void TestFolderLock::lockFileNamingNobody()
{
    QFETCH(qint64, ageMs);
    QFETCH(int, waitMs);
    QFETCH(bool, taken);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(FolderLock::FileName);
    QVERIFY(writeFile(name, QByteArray()));
    QVERIFY(setAge(name, ageMs));

    FolderLock lock(dir.path());
    QCOMPARE(lock.lock(waitMs), taken);
    if (taken) {
        QCOMPARE(lockHolder(name), QCoreApplication::applicationPid());
        return;
    }
    QVERIFY(lock.isHeldElsewhere());
    QCOMPARE(lock.holder(), qint64(0));
    QCOMPARE(lock.refusal(), QStringLiteral("Another copy runs in this folder (pid unknown)"));
    // The starting copy's file is left to it.
    QCOMPARE(QFileInfo(name).size(), qint64(0));
}

void TestFolderLock::refusedWhileHeld()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FolderLock first(dir.path());
    QVERIFY(first.lock());

    // Its lock file names this very process, as a lock left by an earlier boot would: held, it stays.
    FolderLock second(dir.path());
    QVERIFY(!second.lock());
    QVERIFY(!second.isLocked());
    QCOMPARE(second.holder(), QCoreApplication::applicationPid());
    QCOMPARE(second.refusal(),
        QStringLiteral("Another copy runs in this folder (pid %1)").arg(QCoreApplication::applicationPid()));
    QVERIFY(first.isLocked());
    QCOMPARE(lockHolder(first.fileName()), QCoreApplication::applicationPid());
}

void TestFolderLock::copyThatStalledBeforeLockingRefused()
{
    // A copy stalls between making its lock file and locking it for longer than a lock file naming nobody is taken to
    // be a starting copy's, and another copy takes the folder over meanwhile. Once the first has locked its file, it
    // finds that the file at the name is the other's: it does not run, and leaves the other's file where it is.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(FolderLock::FileName);
    const QString stallWhile = dir.filePath(QStringLiteral("stall"));
    QVERIFY(writeFile(stallWhile, QByteArray()));
    QProcess stalled;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FOLDERLOCK_STALLED_COPY"), dir.path());
    environment.insert(QStringLiteral("FOLDERLOCK_STALL_WHILE"), stallWhile);
    stalled.setProcessEnvironment(environment);
    stalled.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(stalled.waitForStarted());
    QVERIFY(waitUntil([&] { return QFileInfo::exists(name); }, StartMs));

    QVERIFY(setAge(name, FolderLock::UnnamedStaleMs + 5000));
    FolderLock other(dir.path());
    QVERIFY(other.lock(0));
    QVERIFY(QFile::remove(stallWhile));
    QVERIFY(stalled.waitForFinished(StartMs));
    QCOMPARE(stalled.exitStatus(), QProcess::NormalExit);
    QCOMPARE(stalled.exitCode(), 0);
    QCOMPARE(stalled.readAllStandardOutput().trimmed(),
        QStringLiteral("refused: Another copy runs in this folder (pid %1)")
            .arg(QCoreApplication::applicationPid())
            .toUtf8());
    QVERIFY(other.isLocked());
    QCOMPARE(lockHolder(name), QCoreApplication::applicationPid());
}

void TestFolderLock::refusals_data()
{
    QTest::addColumn<int>("guarded");
    QTest::addColumn<bool>("held"); // by another lock; otherwise the folder is not there
    QTest::addColumn<QString>("refusal");

    QTest::newRow("working folder, held")
        << int(FolderLock::WorkingFolder) << true << QStringLiteral("Another copy runs in this folder (pid <pid>)");
    QTest::newRow("configuration file's folder, held")
        << int(FolderLock::ConfigurationFolder) << true
        << QStringLiteral("Another copy uses the configuration file's folder <folder> (pid <pid>)");
    QTest::newRow("working folder, not made")
        << int(FolderLock::WorkingFolder) << false
        << QStringLiteral("Cannot lock the working folder : <folder>/prax-terminal-ui.lock (not written)");
    QTest::newRow("configuration file's folder, not made")
        << int(FolderLock::ConfigurationFolder) << false
        << QStringLiteral("Cannot lock the configuration file's folder : <folder>/prax-terminal-ui.lock (not written)");
}

void TestFolderLock::refusals()
{
    QFETCH(int, guarded);
    QFETCH(bool, held);
    QFETCH(QString, refusal);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = held ? dir.path() : dir.filePath(QStringLiteral("gone"));
    FolderLock first(folder);
    QCOMPARE(first.lock(), held);

    FolderLock lock(folder, FolderLock::Guarded(guarded));
    QVERIFY(!lock.lock(0));
    QCOMPARE(lock.isHeldElsewhere(), held);
    QCOMPARE(lock.refusal(), refusalText(refusal, folder, QCoreApplication::applicationPid()));
}

// --- The settings layer's lock files -------------------------------------------------------------------------------

void TestFolderLock::settingsFiles()
{
    // Named as the settings layer names them where the program writes them, and as the event log names its file.
    QCoreApplication::setOrganizationName(QStringLiteral("orvo"));
    const QStringList files = FolderLock::settingsFiles(QStringLiteral("lane.conf"));
    const QStringList expected {
        QDir::current().absoluteFilePath(QStringLiteral("lane.conf")),
        EventManager::defaultFileName(),
        QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).fileName(),
        QSettings().fileName(),
    };
    QCOMPARE(files, expected);
}

void TestFolderLock::settingsLocks_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("held"); // a running process holds it
    QTest::addColumn<bool>("removed");

    QTest::newRow("never written") << QByteArray() << false << true;
    // A running process of this name on this machine: the settings layer would wait for it to go stale.
    QTest::newRow("naming this very process")
        << lockContents(QCoreApplication::applicationPid(), ownName()) << false << true;
    QTest::newRow("held by a running process") << QByteArray() << true << false;
}

void TestFolderLock::settingsLocks()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, held);
    QFETCH(bool, removed);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList files { dir.filePath(QStringLiteral("gui.conf")), dir.filePath(QStringLiteral("events.ini")),
        dir.filePath(QStringLiteral("user/orvo/prax-card-bo.conf")) };
    QVERIFY(writeFile(files.at(0), "[gui]\nlocale=en_US\n"));
    std::unique_ptr<QLockFile> holder;
    for (const QString& file : files) {
        if (held) {
            holder = std::make_unique<QLockFile>(file + QStringLiteral(".lock"));
            QVERIFY(holder->tryLock(0));
            break;
        }
        QVERIFY(writeFile(file + QStringLiteral(".lock"), contents));
    }

    FolderLock lock(dir.path());
    QVERIFY(lock.lock());
    const QStringList gone = lock.removeSettingsLocks(files);
    if (removed) {
        QStringList locks;
        for (const QString& file : files)
            locks.append(file + QStringLiteral(".lock"));
        QCOMPARE(gone, locks);
        for (const QString& name : locks)
            QVERIFY2(!QFileInfo::exists(name), qPrintable(name));
        // Written at once, as a settings file with no lock beside it is.
        QSettings settings(files.at(0), QSettings::IniFormat);
        settings.setValue(QStringLiteral("gui/locale"), QStringLiteral("el_GR"));
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
    } else {
        QCOMPARE(gone, QStringList());
        QVERIFY(QFileInfo::exists(files.at(0) + QStringLiteral(".lock")));
        QVERIFY(holder->isLocked());
    }
    // The settings files themselves are left as they were.
    QVERIFY(QFileInfo::exists(files.at(0)));
    QVERIFY(!QFileInfo::exists(files.at(1)));
}

void TestFolderLock::settingsLocksKeptWithoutTheFolder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("gui.conf"));
    QVERIFY(writeFile(file + QStringLiteral(".lock"), QByteArray()));
    FolderLock first(dir.path());
    QVERIFY(first.lock());

    // Another copy's files: not this one's to clear.
    FolderLock second(dir.path());
    QVERIFY(!second.lock());
    QCOMPARE(second.removeSettingsLocks({ file }), QStringList());
    QVERIFY(QFileInfo::exists(file + QStringLiteral(".lock")));
}

// --- The program ---------------------------------------------------------------------------------------------------

void TestFolderLock::secondCopyRefused_data()
{
    QTest::addColumn<bool>("elsewhere"); // the second copy started in a folder of its own
    QTest::addColumn<bool>("throughALink"); // with a link in a third folder to the first's configuration file
    QTest::addColumn<QString>("refusal");

    QTest::newRow("in the same folder") << false << false
                                        << QStringLiteral("Another copy runs in this folder (pid <pid>)");
    // A technician starting it by hand from their home folder while the service runs.
    QTest::newRow("from another folder with the same configuration file")
        << true << false << QStringLiteral("Another copy uses the configuration file's folder <folder> (pid <pid>)");
    QTest::newRow("through a link to the configuration file")
        << true << true << QStringLiteral("Another copy uses the configuration file's folder <folder> (pid <pid>)");
}

void TestFolderLock::secondCopyRefused()
{
    QFETCH(bool, elsewhere);
    QFETCH(bool, throughALink);
    QFETCH(QString, refusal);

    ProgramRun first(Program);
    QVERIFY(first.prepare(programValues()));
    QVERIFY(first.start());
    QVERIFY2(waitUntil([&] { return first.output().contains("Connected to MQTT broker"); }, StartMs),
        first.output().right(3000).constData());

    // A second copy on the same configuration file: refused before it reaches the broker or anything of the lane.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QTemporaryDir links;
    QVERIFY(links.isValid());
    QStringList arguments;
    if (throughALink) {
        const QString link = links.filePath(QStringLiteral("lane.conf"));
        QVERIFY(QFile::link(first.filePath(QStringLiteral("gui.conf")), link));
        arguments = QStringList { QStringLiteral("-f"), link };
    }
    const std::unique_ptr<ProgramRun> second = first.another();
    if (elsewhere)
        second->setWorkingFolder(home.path());
    QVERIFY(second->start(arguments));
    QVERIFY2(second->waitForFinished(StartMs), second->output().right(3000).constData());
    QCOMPARE(second->exitCode(), 1);
    const QByteArray line = "ERROR: " + refusalText(refusal, first.folder(), first.pid()).toUtf8();
    QVERIFY2(second->errors().split('\n').contains(line), second->errors().constData());
    // Its own folder is left as it was.
    QCOMPARE(QDir(home.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    const QString fence = QStringLiteral("lock-fence-%1").arg(second->pid());
    QProcess publisher;
    publisher.start(QStringLiteral("mosquitto_pub"),
        { QStringLiteral("-h"), m_broker.host(), QStringLiteral("-p"), QString::number(m_broker.port()),
            QStringLiteral("-i"), fence, QStringLiteral("-t"), QStringLiteral("lock/fence"), QStringLiteral("-m"),
            QStringLiteral("x") });
    QVERIFY(publisher.waitForFinished(StartMs));
    QVERIFY2(
        waitUntil([&] { return m_broker.log().contains(fence.toUtf8()); }), m_broker.log().right(3000).constData());
    const auto client = [](qint64 pid) -> QByteArray { return "as prax-terminal-ui_" + QByteArray::number(pid) + ' '; };
    QVERIFY2(m_broker.log().contains(client(first.pid())), m_broker.log().right(3000).constData());
    QVERIFY2(!m_broker.log().contains(client(second->pid())), m_broker.log().right(3000).constData());
    QVERIFY(first.isRunning());

    // The first copy killed, its lock file stays behind; the next copy takes it over and runs.
    QVERIFY(first.kill());
    QVERIFY(QFileInfo::exists(first.filePath(FolderLock::FileName)));
    const std::unique_ptr<ProgramRun> third = first.another();
    if (elsewhere)
        third->setWorkingFolder(home.path());
    QVERIFY(third->start(arguments));
    QVERIFY2(waitUntil([&] { return third->output().contains("Connected to MQTT broker"); }, StartMs),
        third->output().right(3000).constData());
    QCOMPARE(lockHolder(first.filePath(FolderLock::FileName)), third->pid());
}

void TestFolderLock::startRemovesStaleSettingsLocks()
{
    ProgramRun program(Program);
    QVERIFY(program.prepare(programValues()));
    // Left by a run cut short: the configuration file's, the event log's beside the program, and those of the API
    // key's and the storage box's user settings.
    const QStringList locks {
        program.filePath(QStringLiteral("gui.conf.lock")),
        program.filePath(QStringLiteral("events.ini.lock")),
        program.userSettingsFile(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")) + QStringLiteral(".lock"),
        program.userSettingsFile(QStringLiteral("orvo"), QStringLiteral("prax-terminal-ui")) + QStringLiteral(".lock"),
    };
    for (const QString& name : locks)
        QVERIFY(writeFile(name, QByteArray()));

    QVERIFY(program.start());
    QVERIFY2(waitUntil([&] { return program.output().contains("Connected to MQTT broker"); }, StartMs),
        program.output().right(3000).constData());
    // The event log lies beside the program, which runs from the folder unless no link could be made there.
    const bool linked = QFileInfo::exists(program.filePath(QFileInfo(Program).fileName()));
    for (const QString& name : locks) {
        if (linked || !name.endsWith(QLatin1String("events.ini.lock")))
            QVERIFY2(!QFileInfo::exists(name), qPrintable(name));
    }
    if (linked) {
        // The start's event is in it.
        QSettings events(program.filePath(QStringLiteral("events.ini")), QSettings::IniFormat);
        QCOMPARE(events.value(QStringLiteral("events/1/name")).toString(), QStringLiteral("Application started"));
    }
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QByteArray stalled = qgetenv("FOLDERLOCK_STALLED_COPY");
    if (!stalled.isEmpty())
        return stalledCopy(QString::fromLocal8Bit(stalled));
    TestFolderLock test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_folderlock.moc"

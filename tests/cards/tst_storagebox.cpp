#include "cards/StorageBox.h"
#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "common/Utils.h"
#include "support/BytesRead.h"
#include "support/FileFaults.h"
#include "support/LogCapture.h"
#include "support/OffThread.h"
#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void setUpApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("lane-test"));
    QCoreApplication::setApplicationName(QStringLiteral("tst_storagebox"));
}

// Named once, while nothing odd stands there: QSettings reads the file as it names it.
QString g_settingsFile;

QString settingsFile()
{
    return g_settingsFile;
}

// Writes the settings file as a person or another program might have left it: the stored count as raw text, or no
// count at all for a null text.
bool writeStoredCount(const QString& text)
{
    QFile file(settingsFile());
    if (!QDir().mkpath(QFileInfo(file).absolutePath()) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (!text.isNull())
        file.write("[storageBox]\ncount=" + text.toUtf8() + "\n");
    return file.flush();
}

QByteArray fileText()
{
    QFile file(settingsFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The stored count as the file holds it, read without the settings classes; a null text when it holds none.
QString persistedCount()
{
    QFile file(settingsFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    bool inSection = false;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(QLatin1Char('[')))
            inSection = line == QLatin1String("[storageBox]");
        else if (inSection && line.startsWith(QLatin1String("count=")))
            return line.mid(6);
    }
    return {};
}

// Run as a child process: count one card, then die at once as on a power cut, with no clean-up at all.
int countOneCardAndCut(const QString& configFile)
{
    Config config(configFile, ConfigDefaults::table());
    StorageBox box(config);
    box.incrCount();
    std::_Exit(0);
}

// Run as a child process, on a system that has no thread left to give or as usual: count three cards and end as the
// program does; then print the files and folders that were synced, one a line.
int countWithoutThreads(const QString& configFile, bool threads)
{
    if (!threads) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        // No thread can be started with a stack larger than the memory.
        pthread_attr_setstacksize(&attributes, std::size_t(1) << 40);
        pthread_setattr_default_np(&attributes);
        pthread_attr_destroy(&attributes);
    }
    {
        Config config(configFile, ConfigDefaults::table());
        StorageBox box(config);
        for (int card = 0; card < 3; ++card)
            box.incrCount();
    }
    for (const QString& path : syncedPaths())
        std::printf("%s\n", qPrintable(path));
    return 0;
}

// Runs this program again as the child that the variable names, with the configuration file; true when it ended by
// itself with exit code 0. What it wrote is kept in output and errors.
bool ranAsChild(const QString& variable, const QString& configFile, QByteArray* output = nullptr,
    QByteArray* errors = nullptr, const QString& mode = QString())
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(variable, configFile);
    env.insert(QStringLiteral("STORAGEBOX_CHILD_MODE"), mode);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    const bool ended
        = child.waitForFinished(30000) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    if (output)
        *output = child.readAllStandardOutput();
    if (errors)
        *errors = child.readAllStandardError();
    return ended;
}

bool writeSettingsFile(const QByteArray& text)
{
    QFile file(settingsFile());
    return QDir().mkpath(QFileInfo(file).absolutePath()) && file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(text) == text.size() && file.flush();
}

} // namespace

class TestStorageBox : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void levels_data();
    void levels();
    void incrementAddsOne();
    void resetOfEmptyBoxReevaluates();
    void countSurvivesRestart();
    void countSurvivesPowerCut();
    void countWriteKeepsOtherSettings_data();
    void countWriteKeepsOtherSettings();
    void unreadableSettingsNotWrittenOver_data();
    void unreadableSettingsNotWrittenOver();
    void symbolicLinkReplacedNotFollowed();
    void filesBesideTheSettingsKept();
    void countTheDiskDidNotTake();
    void countStoredWithoutTheTemporaryFolder_data();
    void countStoredWithoutTheTemporaryFolder();
    void countStoredWithoutThreads_data();
    void countStoredWithoutThreads();
    void storedCountNotANumber();
    void storedCountClamped_data();
    void storedCountClamped();
    void capacityChange();
    void toStringForm();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<Config> m_config;
};

void TestStorageBox::initTestCase()
{
    QVERIFY(!QFileInfo::exists(QSettings().fileName()));
    g_settingsFile = QSettings().fileName();
    // The box names the file as QSettings does, without reading it.
    QCOMPARE(Utils::userSettingsFile(QCoreApplication::organizationName(), QCoreApplication::applicationName()),
        g_settingsFile);
}

void TestStorageBox::init()
{
    // Whatever a test left in the file's place, a folder or a link, goes first.
    QDir(settingsFile()).removeRecursively();
    QFile::remove(settingsFile());
    QSettings().clear();
    QSettings().sync();
    m_config.reset();
    QFile::remove(m_dir.filePath("gui.conf"));
    m_config = std::make_unique<Config>(m_dir.filePath("gui.conf"), ConfigDefaults::table());
}

void TestStorageBox::levels_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("level");
    QTest::addColumn<bool>("full");
    QTest::newRow("empty") << 250 << 0 << 0 << "EMPTY" << false;
    QTest::newRow("100 of 250") << 250 << 100 << 40 << "OK" << false;
    QTest::newRow("224 of 250") << 250 << 224 << 89 << "ALMOST_FULL" << false;
    QTest::newRow("225 of 250") << 250 << 225 << 90 << "FULL" << true;
    QTest::newRow("past capacity") << 250 << 300 << 120 << "FULL" << true;
    QTest::newRow("capacity 0") << 0 << 42 << 0 << "EMPTY" << false;
    // The percentage of a huge count must not overflow into a negative level.
    QTest::newRow("huge count") << 250 << 2000000000 << 800000000 << "FULL" << true;
}

void TestStorageBox::levels()
{
    QFETCH(int, capacity);
    QFETCH(int, count);
    QFETCH(int, percent);
    QFETCH(QString, level);
    QFETCH(bool, full);

    m_config->set(QStringLiteral("terminal/storageBoxCapacity"), capacity);
    StorageBox box(*m_config);
    QCOMPARE(box.level(), QStringLiteral("EMPTY"));
    // What a listener of the count (the status document) reads when it hears of it.
    QList<QVariantList> heard;
    connect(&box, &StorageBox::countChanged, this, [&] {
        heard.append({ box.count(), box.levelPercent(), box.level(), box.isFull() });
    });
    box.incrCount(count);
    QCOMPARE(box.count(), count);
    QCOMPARE(box.capacity(), capacity);
    QCOMPARE(box.levelPercent(), percent);
    QCOMPARE(box.level(), level);
    QCOMPARE(box.isFull(), full);
    if (count != 0)
        QCOMPARE(heard, (QList<QVariantList> { { count, percent, level, full } }));

    // The box emptied: the count is heard with the level of an empty box.
    box.resetCount();
    if (count != 0)
        QCOMPARE(heard.last(), (QVariantList { 0, 0, QStringLiteral("EMPTY"), false }));
}

void TestStorageBox::incrementAddsOne()
{
    StorageBox box(*m_config);
    QSignalSpy counts(&box, &StorageBox::countChanged);
    box.incrCount();
    box.incrCount();
    QCOMPARE(box.count(), 2);
    QCOMPARE(counts.count(), 2);
}

void TestStorageBox::resetOfEmptyBoxReevaluates()
{
    StorageBox box(*m_config);
    box.incrCount(100);
    QCOMPARE(box.level(), QStringLiteral("OK"));
    box.resetCount();
    QCOMPARE(box.count(), 0);

    QSignalSpy counts(&box, &StorageBox::countChanged);
    QSignalSpy levels(&box, &StorageBox::levelChanged);
    box.resetCount();
    QCOMPARE(counts.count(), 0);
    QCOMPARE(levels.count(), 0);
    QCOMPARE(box.level(), QStringLiteral("EMPTY"));
}

void TestStorageBox::countSurvivesRestart()
{
    {
        StorageBox box(*m_config);
        box.incrCount(225);
    }
    // A new terminal start with a different capacity: the count is the one last written, the level follows.
    m_config->set(QStringLiteral("terminal/storageBoxCapacity"), 500);
    StorageBox box(*m_config);
    QCOMPARE(box.count(), 225);
    QCOMPARE(box.levelPercent(), 45);
    QCOMPARE(box.level(), QStringLiteral("OK"));
    QVERIFY(!box.isFull());
}

void TestStorageBox::countSurvivesPowerCut()
{
    QVERIFY(ranAsChild("STORAGEBOX_CUT_CONFIG", m_dir.filePath("gui.conf")));

    // Read the file the child left behind, not this process's cached settings.
    QSettings onDisk(settingsFile(), QSettings::IniFormat);
    onDisk.sync();
    QCOMPARE(onDisk.value(QStringLiteral("storageBox/count")).toInt(), 1);
}

void TestStorageBox::countWriteKeepsOtherSettings_data()
{
    QTest::addColumn<QByteArray>("before"); // null: no file
    QTest::addColumn<int>("count"); // after one card
    QTest::addColumn<QStringList>("after"); // every key of the file, as QSettings reads it

    QTest::newRow("no file") << QByteArray() << 1 << QStringList { "storageBox/count=1" };
    QTest::newRow("other section only") << QByteArray("[General]\nfoo=bar\n") << 1
                                        << QStringList { "foo=bar", "storageBox/count=1" };
    QTest::newRow("among other keys") << QByteArray("[storageBox]\na=1\ncount=7\nz=2\n\n[other]\ncount=99\n") << 8
                                      << QStringList { "other/count=99", "storageBox/a=1", "storageBox/count=8",
                                             "storageBox/z=2" };
    QTest::newRow("section without count") << QByteArray("[storageBox]\nx=1\n\n[other]\ny=2\n") << 1
                                           << QStringList { "other/y=2", "storageBox/count=1", "storageBox/x=1" };
    // Another section's count is not the box's.
    QTest::newRow("count of another section")
        << QByteArray("[other]\ncount=5") << 1 << QStringList { "other/count=5", "storageBox/count=1" };
    QTest::newRow("spaces and line feeds")
        << QByteArray("[storageBox]\r\ncount = 41\r\n") << 42 << QStringList { "storageBox/count=42" };
    QTest::newRow("two sections: the last count is the one")
        << QByteArray("[storageBox]\ncount=5\n[other]\nx=1\n[storageBox]\ncount=7\n") << 8
        << QStringList { "other/x=1", "storageBox/count=8" };
    QTest::newRow("two counts in a section")
        << QByteArray("[storageBox]\ncount=5\ncount=6\n") << 7 << QStringList { "storageBox/count=7" };
    QTest::newRow("escaped names") << QByteArray("[storage%42ox]\nc%6Funt=3\n") << 4
                                   << QStringList { "storageBox/count=4" };
    QTest::newRow("spaced section, count in a comment")
        << QByteArray("[ storageBox ]\n;count=9\n  count = 2\n") << 3 << QStringList { "storageBox/count=3" };
}

void TestStorageBox::countWriteKeepsOtherSettings()
{
    QFETCH(QByteArray, before);
    QFETCH(int, count);
    QFETCH(QStringList, after);

    QFile::remove(settingsFile());
    if (!before.isNull()) {
        QFile file(settingsFile());
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()) && file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(before), before.size());
    }
    StorageBox box(*m_config);
    box.incrCount();
    QCOMPARE(box.count(), count);
    QCOMPARE(persistedCount(), QString::number(count));

    // Read from a copy, since QSettings' cache of the file itself may be older.
    const QString copy = m_dir.filePath(QStringLiteral("copy-%1.conf").arg(QTest::currentDataTag()));
    QVERIFY(QFile::copy(settingsFile(), copy));
    const QSettings written(copy, QSettings::IniFormat);
    QStringList keys;
    for (const QString& key : written.allKeys())
        keys.append(key + QLatin1Char('=') + written.value(key).toString());
    keys.sort();
    QCOMPARE(keys, after);
}

void TestStorageBox::unreadableSettingsNotWrittenOver_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("far larger than a settings file") << "large"
                                                     << "larger than 1048576 bytes";
    QTest::newRow("100 MB, sparse") << "sparse"
                                    << "larger than 1048576 bytes";
    QTest::newRow("a folder in its place") << "folder"
                                           << "not a regular file";
    QTest::newRow("a pipe in its place") << "pipe"
                                         << "not a regular file";
}

void TestStorageBox::unreadableSettingsNotWrittenOver()
{
    // Not read, and so neither waited on nor taken apart, and not written over, which would lose what it holds; the
    // box counts on in memory, and says so once, at start.
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QByteArray large = "[storageBox]\ncount=3\n[other]\nbig=" + QByteArray(2 * 1024 * 1024, 'x') + "\n";
    const qint64 sparse = qint64(100) * 1024 * 1024;
    QFile::remove(settingsFile());
    QVERIFY(QDir().mkpath(QFileInfo(settingsFile()).absolutePath()));
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(settingsFile()));
    } else if (kind == QLatin1String("pipe")) {
        QCOMPARE(::mkfifo(QFile::encodeName(settingsFile()).constData(), 0600), 0);
    } else if (kind == QLatin1String("large")) {
        QVERIFY(writeSettingsFile(large));
    } else {
        QVERIFY(writeSettingsFile("[storageBox]\ncount=3\n"));
        QVERIFY(QFile::resize(settingsFile(), sparse));
    }
    const struct Cleanup
    {
        ~Cleanup() { QFile::remove(settingsFile()); }
    } cleanup;

    LogCapture log;
    const qint64 readBefore = bytesRead();
    std::unique_ptr<StorageBox> box;
    {
        QThread* const here = QThread::currentThread();
        const OffThread start(
            [&] {
                box = std::make_unique<StorageBox>(*m_config);
                box->moveToThread(here);
            },
            settingsFile());
        QTRY_VERIFY_WITH_TIMEOUT(start.finished(), WaitUntilDefaultMs);
    }
    QVERIFY(box);
    // Neither QSettings nor anything else read it.
    QVERIFY2(bytesRead() - readBefore < 64 * 1024, qPrintable(QString::number(bytesRead() - readBefore)));
    QCOMPARE(box->count(), 0);
    QCOMPARE(log.texts(QtCriticalMsg),
        QStringList { QStringLiteral("[StorageBox] ERROR: Settings file %1 not read (%2) : the count is kept in memory "
                                     "only")
                          .arg(settingsFile(), reason) });
    for (int card = 0; card < 3; ++card)
        box->incrCount();
    QCOMPARE(box->count(), 3);
    QCOMPARE(log.texts(QtCriticalMsg).size(), 1);
    const QFileInfo after(settingsFile());
    if (kind == QLatin1String("folder"))
        QVERIFY(after.isDir());
    else if (kind == QLatin1String("pipe"))
        QCOMPARE(after.isFile() || after.isDir(), false);
    else if (kind == QLatin1String("large"))
        QCOMPARE(fileText(), large);
    else
        QCOMPARE(after.size(), sparse);
}

void TestStorageBox::symbolicLinkReplacedNotFollowed()
{
    // A link in the file's place, as one planted to have the box write (or copy out) another file: neither read nor
    // written through, it is replaced by a file of the box's own at the first count.
    const QString target = m_dir.filePath(QStringLiteral("elsewhere"));
    const QByteArray elsewhere("[storageBox]\ncount=40\nsecret=kept\n");
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(elsewhere), elsewhere.size());
    }
    QFile::remove(settingsFile());
    QVERIFY(QDir().mkpath(QFileInfo(settingsFile()).absolutePath()));
    QVERIFY(QFile::link(target, settingsFile()));

    LogCapture log;
    StorageBox box(*m_config);
    QCOMPARE(box.count(), 0);
    box.incrCount();
    QVERIFY(!QFileInfo(settingsFile()).isSymLink());
    QCOMPARE(fileText(), QByteArray("[storageBox]\ncount=1\n"));
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), elsewhere);
    QCOMPARE(log.texts(QtWarningMsg),
        (QStringList { QStringLiteral("[StorageBox] WARN: Settings file %1 is a symbolic link : not read, and replaced "
                                      "by a file of its own at the next count")
                           .arg(settingsFile()),
            QStringLiteral("[StorageBox] WARN: Replaced the symbolic link %1 by a file of its own")
                .arg(settingsFile()) }));
}

void TestStorageBox::filesBesideTheSettingsKept()
{
    // Nothing beside the file is the box's to remove: not a technician's copy whose name has six letters after the
    // dot, as the copies QSettings writes before it renames one over the file have.
    QVERIFY(writeStoredCount(QStringLiteral("12")));
    const QDir folder = QFileInfo(settingsFile()).absoluteDir();
    const QString name = QFileInfo(settingsFile()).fileName();
    const QStringList beside { name + ".backup", name + ".AbCdEf", name + ".bak", "other.conf.AbCdEf" };
    for (const QString& file : beside) {
        QFile copy(folder.filePath(file));
        QVERIFY(copy.open(QIODevice::WriteOnly));
    }
    {
        StorageBox box(*m_config);
        QCOMPARE(box.count(), 12);
        box.incrCount();
    }
    QCOMPARE(persistedCount(), QStringLiteral("13"));
    for (const QString& file : beside) {
        QVERIFY2(folder.exists(file), qPrintable(file));
        QFile::remove(folder.filePath(file));
    }
}

void TestStorageBox::countTheDiskDidNotTake()
{
    // A count the disk does not take (full) is said, once for as long as it lasts, and its folder is not synced as
    // if it were stored; the box counts on, and the first count the disk takes again is stored and said so.
    QVERIFY(QDir().mkpath(QFileInfo(settingsFile()).absolutePath()));
    const QString folder = QFileInfo(QFileInfo(settingsFile()).absolutePath()).canonicalFilePath();
    clearSyncedPaths();
    LogCapture log;
    {
        StorageBox box(*m_config);
        {
            // Fewer bytes than the file with a count.
            const FileSizeLimit full(8);
            box.incrCount();
            box.incrCount();
        }
        QCOMPARE(box.count(), 2);
        const QStringList failed = log.texts(QtCriticalMsg);
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed.first().startsWith(QStringLiteral("[StorageBox] ERROR: Failed to store count 1 : ")),
            qPrintable(failed.first()));
    }
    // Gone, the box has waited for every folder sync it asked for.
    QVERIFY2(!syncedPaths().contains(folder), qPrintable(syncedPaths().join(QLatin1Char(' '))));
    QCOMPARE(persistedCount(), QString());

    StorageBox box(*m_config);
    QCOMPARE(box.count(), 0);
    {
        const FileSizeLimit full(8);
        box.incrCount();
    }
    box.incrCount();
    QCOMPARE(persistedCount(), QStringLiteral("2"));
    QCOMPARE(log.texts(QStringLiteral("[StorageBox] Count ")), QStringList { "[StorageBox] Count 2 stored again" });
}

void TestStorageBox::countStoredWithoutTheTemporaryFolder_data()
{
    TempFolderAt::addRows();
}

void TestStorageBox::countStoredWithoutTheTemporaryFolder()
{
    // The temporary folder may be full (a small memory file system) while the settings' own disk is not: the count is
    // stored all the same, or a restart would read an older one and the box could overfill.
    QFETCH(QString, tempFolder);
    StorageBox box(*m_config);
    LogCapture log;
    {
        const TempFolderAt at(TempFolderAt::pathOf(tempFolder, m_dir.path()));
        box.incrCount();
    }
    QCOMPARE(log.texts(QtCriticalMsg), QStringList());
    QCOMPARE(persistedCount(), QStringLiteral("1"));
}

void TestStorageBox::countStoredWithoutThreads_data()
{
    QTest::addColumn<bool>("threads");
    QTest::newRow("no thread can be started") << false;
    QTest::newRow("threads as usual") << true;
}

void TestStorageBox::countStoredWithoutThreads()
{
    // Where no thread can be started the count is stored all the same, its folder synced before the passage goes
    // on, the warning said once, and the program ends as it should; as it is where the worker syncs the folder.
    QFETCH(bool, threads);
    QByteArray synced;
    QByteArray errors;
    QVERIFY(ranAsChild("STORAGEBOX_NO_THREADS_CONFIG", m_dir.filePath("gui.conf"), &synced, &errors,
        threads ? QStringLiteral("threads") : QString()));
    QCOMPARE(persistedCount(), QStringLiteral("3"));
    const QString folder = QFileInfo(QFileInfo(settingsFile()).absolutePath()).canonicalFilePath();
    QVERIFY2(QString::fromLocal8Bit(synced).split(QLatin1Char('\n')).contains(folder), synced.constData());
    QCOMPARE(errors.count("[StorageBox] WARN: No thread for the folder sync : synced before the passage goes on"),
        threads ? 0 : 1);
}

void TestStorageBox::storedCountNotANumber()
{
    QSettings().setValue(QStringLiteral("storageBox/count"), QStringLiteral("lots"));
    StorageBox box(*m_config);
    QCOMPARE(box.count(), 0);
    QCOMPARE(box.level(), QStringLiteral("EMPTY"));
}

void TestStorageBox::storedCountClamped_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QString>("stored"); // null: no stored count
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("full");
    QTest::addColumn<QString>("logged"); // "invalid": brought to a count and written back

    QTest::newRow("negative") << 250 << "-500" << 0 << false << "invalid";
    QTest::newRow("garbage") << 250 << "garbage" << 0 << false << "invalid";
    // Rounded up: the box must not look emptier than it may be.
    QTest::newRow("fraction") << 250 << "12.5" << 13 << false << "invalid";
    QTest::newRow("empty") << 250 << "" << 0 << false << "invalid";
    // Counted past its capacity and not emptied since: kept as stored.
    QTest::newRow("above capacity") << 250 << "300" << 300 << true << "";
    QTest::newRow("valid") << 250 << "120" << 120 << false << "";
    QTest::newRow("at capacity") << 250 << "250" << 250 << true << "";
    QTest::newRow("none") << 250 << QString() << 0 << false << "";
    QTest::newRow("capacity 0") << 0 << "42" << 42 << false << "";
    // More than the count can hold says nothing of the box, as any other text that is no count.
    QTest::newRow("beyond int") << 250 << "99999999999" << 0 << false << "invalid";
    QTest::newRow("beyond the number range") << 250 << "1e9999" << 0 << false << "invalid";
    QTest::newRow("below int") << 250 << "-99999999999" << 0 << false << "invalid";
}

void TestStorageBox::storedCountClamped()
{
    QFETCH(int, capacity);
    QFETCH(QString, stored);
    QFETCH(int, count);
    QFETCH(bool, full);
    QFETCH(QString, logged);

    m_config->set(QStringLiteral("terminal/storageBoxCapacity"), capacity);
    QVERIFY(writeStoredCount(stored));

    LogCapture log;
    StorageBox box(*m_config);
    QCOMPARE(box.count(), count);
    QCOMPARE(box.isFull(), full);
    QStringList expected;
    if (logged == QLatin1String("invalid"))
        expected << QStringLiteral("[StorageBox] ERROR: Invalid stored count '%1', using %2 (capacity %3)")
                        .arg(stored, QString::number(count), QString::number(capacity));
    QCOMPARE(log.texts(QStringLiteral("[StorageBox]")), expected);
    for (const LogCapture::Line& line : log.lines()) {
        if (line.text.startsWith(QLatin1String("[StorageBox]")))
            QCOMPARE(line.type, QtCriticalMsg);
    }
    // An invalid count is replaced by its reading at once; any other is left as it was. The next card is counted on
    // from there, and stored.
    QCOMPARE(persistedCount(), logged == QLatin1String("invalid") ? QString::number(count) : stored);
    box.incrCount();
    QCOMPARE(persistedCount(), QString::number(count + 1));
}

void TestStorageBox::capacityChange()
{
    StorageBox box(*m_config);
    box.incrCount(100);
    QCOMPARE(box.levelPercent(), 40);

    QSignalSpy capacity(&box, &StorageBox::capacityChanged);
    QSignalSpy full(&box, &StorageBox::isFullChanged);
    m_config->set(QStringLiteral("terminal/storageBoxCapacity"), 110);
    QCOMPARE(capacity.count(), 1);
    QCOMPARE(box.levelPercent(), 90);
    QVERIFY(box.isFull());
    QCOMPARE(full.count(), 1);
}

void TestStorageBox::toStringForm()
{
    StorageBox box(*m_config);
    box.incrCount(100);
    QCOMPARE(box.toString(), QStringLiteral("OK (40%, 100 of 250)"));
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    setUpApplication();
    const QByteArray cutConfig = qgetenv("STORAGEBOX_CUT_CONFIG");
    if (!cutConfig.isEmpty())
        return countOneCardAndCut(QString::fromLocal8Bit(cutConfig));
    const QByteArray noThreadsConfig = qgetenv("STORAGEBOX_NO_THREADS_CONFIG");
    if (!noThreadsConfig.isEmpty())
        return countWithoutThreads(
            QString::fromLocal8Bit(noThreadsConfig), qgetenv("STORAGEBOX_CHILD_MODE") == "threads");
    TestStorageBox test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_storagebox.moc"

#include "cards/StorageBox.h"
#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "support/LogCapture.h"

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

#include <cstdlib>
#include <pthread.h>

namespace {

void setUpApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("lane-test"));
    QCoreApplication::setApplicationName(QStringLiteral("tst_storagebox"));
}

QString settingsFile()
{
    return QSettings().fileName();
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

// Run as a child process on a system that has no thread left to give: count three cards and end as the program does.
int countWithoutThreads(const QString& configFile)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // No thread can be started with a stack larger than the memory.
    pthread_attr_setstacksize(&attributes, std::size_t(1) << 40);
    pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
    Config config(configFile, ConfigDefaults::table());
    StorageBox box(config);
    for (int card = 0; card < 3; ++card)
        box.incrCount();
    return 0;
}

// Runs this program again as the child that the variable names, with the configuration file; true when it ended by
// itself with exit code 0.
bool ranAsChild(const QString& variable, const QString& configFile)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(variable, configFile);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    return child.waitForFinished(30000) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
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
    void staleCopiesRemoved();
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
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("no file") << QByteArray() << 1 << QByteArray("[storageBox]\ncount=1\n");
    QTest::newRow("other section only") << QByteArray("[General]\nfoo=bar\n") << 1
                                        << QByteArray("[General]\nfoo=bar\n\n[storageBox]\ncount=1\n");
    QTest::newRow("among other keys") << QByteArray("[storageBox]\na=1\ncount=7\nz=2\n\n[other]\ncount=99\n") << 8
                                      << QByteArray("[storageBox]\na=1\ncount=8\nz=2\n\n[other]\ncount=99\n");
    QTest::newRow("section without count") << QByteArray("[storageBox]\nx=1\n\n[other]\ny=2\n") << 1
                                           << QByteArray("[storageBox]\ncount=1\nx=1\n\n[other]\ny=2\n");
    // Another section's count is not the box's.
    QTest::newRow("count of another section")
        << QByteArray("[other]\ncount=5") << 1 << QByteArray("[other]\ncount=5\n\n[storageBox]\ncount=1\n");
    QTest::newRow("spaces and line feeds")
        << QByteArray("[storageBox]\r\ncount = 41\r\n") << 42 << QByteArray("[storageBox]\r\ncount=42\n");
    // Read as the settings classes read the file, and written so that they read the new count.
    QTest::newRow("two sections: the last count is the one")
        << QByteArray("[storageBox]\ncount=5\n[other]\nx=1\n[storageBox]\ncount=7\n") << 8
        << QByteArray("[storageBox]\ncount=8\n[other]\nx=1\n[storageBox]\n");
    QTest::newRow("two counts in a section")
        << QByteArray("[storageBox]\ncount=5\ncount=6\n") << 7 << QByteArray("[storageBox]\ncount=7\n");
    QTest::newRow("escaped names") << QByteArray("[storage%42ox]\nc%6Funt=3\n") << 4
                                   << QByteArray("[storage%42ox]\ncount=4\n");
    QTest::newRow("spaced section, count in a comment") << QByteArray("[ storageBox ]\n;count=9\n  count = 2\n") << 3
                                                        << QByteArray("[ storageBox ]\n;count=9\ncount=3\n");
}

void TestStorageBox::countWriteKeepsOtherSettings()
{
    QFETCH(QByteArray, before);
    QFETCH(int, count);
    QFETCH(QByteArray, after);

    QFile::remove(settingsFile());
    if (!before.isNull()) {
        QFile file(settingsFile());
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()) && file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(before), before.size());
    }
    StorageBox box(*m_config);
    box.incrCount();
    QCOMPARE(box.count(), count);
    QCOMPARE(fileText(), after);

    // The settings classes read it as they wrote it; a copy, since their cache of the file itself may be older.
    const QString copy = m_dir.filePath(QStringLiteral("copy-%1.conf").arg(QTest::currentDataTag()));
    QVERIFY(QFile::copy(settingsFile(), copy));
    QCOMPARE(QSettings(copy, QSettings::IniFormat).value(QStringLiteral("storageBox/count")).toInt(), count);
}

void TestStorageBox::unreadableSettingsNotWrittenOver_data()
{
    QTest::addColumn<bool>("folder"); // a folder in the file's place, else a huge file
    QTest::addColumn<QString>("reason");
    QTest::newRow("far larger than a settings file") << false << "larger than 1048576 bytes";
    QTest::newRow("a folder in its place") << true << "not a regular file";
}

void TestStorageBox::unreadableSettingsNotWrittenOver()
{
    // Not taken apart, and so not written over, which would lose what it holds; the box counts on in memory, and
    // says so once, at start.
    QFETCH(bool, folder);
    QFETCH(QString, reason);
    const QByteArray huge = "[storageBox]\ncount=3\n[other]\nbig=" + QByteArray(2 * 1024 * 1024, 'x') + "\n";
    QFile::remove(settingsFile());
    if (folder)
        QVERIFY(QDir().mkpath(settingsFile()));
    else
        QVERIFY(writeSettingsFile(huge));

    LogCapture log;
    StorageBox box(*m_config);
    QCOMPARE(box.count(), 0);
    QCOMPARE(log.texts(QtCriticalMsg),
        QStringList { QStringLiteral("[StorageBox] ERROR: Settings file %1 not read (%2) : the count is kept in memory "
                                     "only")
                          .arg(settingsFile(), reason) });
    for (int card = 0; card < 3; ++card)
        box.incrCount();
    QCOMPARE(box.count(), 3);
    QCOMPARE(log.texts(QtCriticalMsg).size(), 1);
    if (folder)
        QVERIFY(QFileInfo(settingsFile()).isDir());
    else
        QCOMPARE(fileText(), huge);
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

void TestStorageBox::staleCopiesRemoved()
{
    // What a program killed while replacing the file leaves beside it goes at the next start; nothing else does.
    QVERIFY(writeStoredCount(QStringLiteral("12")));
    const QDir folder = QFileInfo(settingsFile()).absoluteDir();
    const QString name = QFileInfo(settingsFile()).fileName();
    const QStringList stale { name + ".AbCdEf", name + ".xYzQwE" };
    const QStringList kept { name + ".lock", name + ".bak", name + ".AbCdEfG", "other.conf.AbCdEf", name };
    for (const QString& file : stale + kept) {
        if (file != name) {
            QFile copy(folder.filePath(file));
            QVERIFY(copy.open(QIODevice::WriteOnly));
        }
    }
    StorageBox box(*m_config);
    QCOMPARE(box.count(), 12);
    for (const QString& file : stale)
        QVERIFY2(!folder.exists(file), qPrintable(file));
    for (const QString& file : kept) {
        QVERIFY2(folder.exists(file), qPrintable(file));
        if (file != name)
            QFile::remove(folder.filePath(file));
    }
}

void TestStorageBox::countStoredWithoutThreads()
{
    // Where no thread can be started the count is stored all the same, and the program ends as it should.
    QVERIFY(ranAsChild("STORAGEBOX_NO_THREADS_CONFIG", m_dir.filePath("gui.conf")));
    QCOMPARE(persistedCount(), QStringLiteral("3"));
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
    QTest::addColumn<bool>("logged");

    QTest::newRow("negative") << 250 << "-500" << 0 << false << true;
    QTest::newRow("beyond int") << 250 << "99999999999" << 250 << true << true;
    QTest::newRow("garbage") << 250 << "garbage" << 0 << false << true;
    // Rounded up: the box must not look emptier than it may be.
    QTest::newRow("fraction") << 250 << "12.5" << 13 << false << true;
    QTest::newRow("empty") << 250 << "" << 0 << false << true;
    QTest::newRow("above capacity") << 250 << "300" << 250 << true << true;
    QTest::newRow("valid") << 250 << "120" << 120 << false << false;
    QTest::newRow("at capacity") << 250 << "250" << 250 << true << false;
    QTest::newRow("none") << 250 << QString() << 0 << false << false;
    // A capacity of 0 bounds nothing: the count stays.
    QTest::newRow("capacity 0") << 0 << "42" << 42 << false << false;
}

void TestStorageBox::storedCountClamped()
{
    QFETCH(int, capacity);
    QFETCH(QString, stored);
    QFETCH(int, count);
    QFETCH(bool, full);
    QFETCH(bool, logged);

    m_config->set(QStringLiteral("terminal/storageBoxCapacity"), capacity);
    QVERIFY(writeStoredCount(stored));

    LogCapture log;
    StorageBox box(*m_config);
    QCOMPARE(box.count(), count);
    QCOMPARE(box.isFull(), full);
    const QStringList expected { QStringLiteral("[StorageBox] ERROR: Invalid stored count '%1', using %2 (capacity %3)")
                                     .arg(stored, QString::number(count), QString::number(capacity)) };
    QCOMPARE(log.texts(QStringLiteral("[StorageBox]")), logged ? expected : QStringList {});
    for (const LogCapture::Line& line : log.lines()) {
        if (line.text.startsWith(QLatin1String("[StorageBox]")))
            QCOMPARE(line.type, QtCriticalMsg);
    }
    // A clamped count replaces the stored one at once; a valid or missing one is left as it was.
    QCOMPARE(persistedCount(), logged ? QString::number(count) : stored);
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
        return countWithoutThreads(QString::fromLocal8Bit(noThreadsConfig));
    TestStorageBox test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_storagebox.moc"

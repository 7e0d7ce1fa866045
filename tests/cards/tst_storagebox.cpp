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
    void unreadableSettingsNotWrittenOver();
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
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("STORAGEBOX_CUT_CONFIG"), m_dir.filePath("gui.conf"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitCode(), 0);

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

void TestStorageBox::unreadableSettingsNotWrittenOver()
{
    // Far larger than a settings file: not taken apart, and so not written over, which would lose what it holds.
    const QByteArray huge = "[storageBox]\ncount=3\n[other]\nbig=" + QByteArray(2 * 1024 * 1024, 'x') + "\n";
    {
        QFile file(settingsFile());
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()) && file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(huge), huge.size());
    }
    LogCapture log;
    StorageBox box(*m_config);
    box.incrCount();
    QCOMPARE(fileText(), huge);
    QCOMPARE(log.texts(QtCriticalMsg).size(), 1);
    QVERIFY(log.texts(QtCriticalMsg).first().contains(QLatin1String("Failed to store count")));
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
    TestStorageBox test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_storagebox.moc"

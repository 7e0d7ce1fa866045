/*
 * Tests a configuration store that is built from a table of defaults and an INI file, and that can
 * be read, set, overridden, exported, printed and kept in step with edits on disk. Each test gets
 * a new temporary folder from init. It then makes a store, either with freshConfig, which creates
 * the file, or directly on a file it wrote itself, acts on the store or on the file, and checks
 * values, signals and the file as a separate reader sees it through readBack. MessageCapture
 * replaces the test framework's message handler so warnings can be compared word for word, and
 * fileStamp shows whether the store wrote the file. Watcher tests edit the file in place, by
 * rename, by deletion or through a symbolic link, then poll up to watchTimeout for the store's
 * signals.
 */
#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "support/FileFaults.h"
#include "support/OffThread.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Milliseconds that each watcher test polls, at most, for the store to notice an edit on disk; the
// QTRY macros retry until the condition holds and fail the test once this much time has passed.
const int watchTimeout = 10000;

// Records every log message while alive, in place of the test framework's handler.
class MessageCapture
{
public:
    // Empties the shared list before installing the handler, so texts() and count() see only what
    // was logged since this capture was made. When two captures are alive at once, as in
    // fileMistakesWarnedOncePerLine, making the second one also wipes what the first had recorded.
    MessageCapture()
    {
        s_messages.clear();
        // The handler that was in place is kept so the destructor can put it back.
        m_previous = qInstallMessageHandler(&MessageCapture::handle);
    }
    // Restores the handler seen at construction, so captures must end in reverse order of making;
    // C++ destroys locals that way, and the later capture's destructor puts back the earlier
    // capture's handler, not the framework's.
    ~MessageCapture() { qInstallMessageHandler(m_previous); }
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    // Keeps the order in which messages were logged, which lets tests compare whole lists, e.g.
    // the eleven info lines of print() or the two warnings of a store's start.
    QStringList texts(QtMsgType type) const
    {
        QStringList result;
        for (const auto& message : qAsConst(s_messages))
            if (message.first == type)
                result << message.second;
        return result;
    }
    // Counts messages of every type, so a count of 0 shows that nothing at all was logged, not
    // just that no warnings were.
    int count() const { return s_messages.size(); }

private:
    // Static because a message handler is a plain function pointer with no object. It records the
    // message and does not pass it on, so while a capture is alive nothing reaches the test
    // framework's own handler, and QTest::ignoreMessage cannot see those messages either.
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        s_messages.append({ type, text });
    }

    // One list shared by every capture. It is defined outside the class because a non-inline
    // static member needs a definition of its own.
    static QList<QPair<QtMsgType, QString>> s_messages;
    QtMessageHandler m_previous = nullptr;
};

QList<QPair<QtMsgType, QString>> MessageCapture::s_messages;

// Identity of what is on disk now: a write by the store replaces the file (new inode) and moves
// its modification time, so an unchanged stamp means nothing was written.
QString fileStamp(const QString& path)
{
    // Zero-filled so that no field is read uninitialised when only some of them are used.
    struct stat st
    {
    };
    // A missing file gives an empty string, and two missing files compare equal.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    // Inode 42, seconds 100 and nanoseconds 5 give "42:100.5". A rename gives a new inode and a
    // rewrite moves the time, so either one changes the stamp.
    return QStringLiteral("%1:%2.%3").arg(st.st_ino).arg(st.st_mtim.tv_sec).arg(st.st_mtim.tv_nsec);
}

// Keeps the file's inode: the file is truncated and written again, so a watcher on that inode sees
// the edit. A failed check here returns from this helper only; QTest still records the failure
// against the calling test.
void writeInPlace(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// What an editor does on save: write a new file, then rename it over the old one.
void replaceByRename(const QString& path, const QByteArray& content)
{
    // The new file is made beside the target, on the same file system, so that the rename is a
    // single replacement of the directory entry; afterwards nothing named ".new" is left.
    const QString temporary = path + QStringLiteral(".new");
    writeInPlace(temporary, content);
    // The old inode is unlinked and the name now leads to a new one, which a watcher that follows
    // only the old inode would miss.
    QCOMPARE(std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()), 0);
}

// Seven keys, two of them secrets, in place of the full table: print output, watcher edits and the
// override tests stay short. The INI text smallFile below holds the same keys and values, so a
// store made from either one starts out the same.
const QVariantMap smallDefaults = {
    { QStringLiteral("gui/locale"), QStringLiteral("el_GR") },
    { QStringLiteral("gui/settingsPin"), QStringLiteral("8173") },
    { QStringLiteral("log/level"), 2 },
    { QStringLiteral("log/syslog"), true },
    { QStringLiteral("mqtt/host"), QStringLiteral("localhost") },
    { QStringLiteral("mqtt/password"), QString() },
    { QStringLiteral("mqtt/port"), 1883 },
};

} // namespace

// QtTest runs each private slot as one test, with init before it and cleanup after it. A slot
// ending in _data supplies the rows for the slot of the same name, which runs once per row.
class TestConfig : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void defaults_data();
    void defaults();
    void freshStartWritesEveryDefault();
    void existingFileIsReadNotRewritten();
    void fileIsReadableByItsOwnerOnly();

    void setEqualValue_data();
    void setEqualValue();
    void setSignalsBeforeWritingAndDropsOverride();
    void setAddsUnknownKeyThatFromJsonIgnores();
    void setWrittenWithoutTheTemporaryFolder_data();
    void setWrittenWithoutTheTemporaryFolder();

    void fromJson_data();
    void fromJson();
    void fromJsonKeepsOverride();

    void toJson();
    void contains_data();
    void contains();
    void overrideOnlyKey();
    void printMasksSecrets();
    void printOneLinePerKey();
    void accessors();

    void fileEditedInPlace();
    void deletedLineKeepsValue();
    void fileReplacedByRename();
    void fileDeletedAndRecreated();
    void linkPointedAtAnotherFile_data();
    void linkPointedAtAnotherFile();
    void editOfSameSizeAndTimeIsRead();
    void writeDuringTheHandler_data();
    void writeDuringTheHandler();

    void fileValueThatDoesNotFit_data();
    void fileValueThatDoesNotFit();
    void fileMistakesWarnedOncePerLine();
    void unreadableFileNotRead_data();
    void unreadableFileNotRead();

private:
    std::unique_ptr<Config> freshConfig(const QVariantMap& defaults = ConfigDefaults::table());
    // The file's values as a new reader sees them on disk.
    QVariantMap readBack();

    // Owned here so that cleanup can delete the folder, with the file, the copies, any link and
    // any pipe, before the next test makes a new one.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Path of the configuration file under test. init only names it; the file exists only once a
    // test or a store writes it.
    QString m_file;
    // Numbers the copies that readBack makes. It is not reset in init, because names only need to
    // differ within one folder, and each test gets a new folder.
    int m_copies = 0;
};

void TestConfig::init()
{
    // A new folder for each test, so every test starts with no configuration file at all.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Holds readBack's copies, and gives setWrittenWithoutTheTemporaryFolder a place for the
    // temporary folder that is away from the file itself.
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("copies")));
    m_file = m_dir->filePath(QStringLiteral("gui.conf"));
}

void TestConfig::cleanup()
{
    // Deleting the QTemporaryDir removes the folder and everything in it.
    m_dir.reset();
}

std::unique_ptr<Config> TestConfig::freshConfig(const QVariantMap& defaults)
{
    // Declared before the store is built, because QTest::ignoreMessage fails the test if the
    // message never comes; so this also checks that the file was created. It only works while the
    // test framework's handler is installed, so the tests make their stores before any
    // MessageCapture.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("[Config] Creating default config file : ") + m_file));
    return std::make_unique<Config>(m_file, defaults);
}

QVariantMap TestConfig::readBack()
{
    // Read through a copy under a new name: the settings layer caches files it has written by name.
    const QString copy = m_dir->filePath(QStringLiteral("copies/%1.ini").arg(++m_copies));
    QVariantMap values;
    // QFile::copy refuses to overwrite an existing target and fails when the source is missing;
    // either way an empty map comes back, so checks on its values fail visibly.
    if (!QFile::copy(m_file, copy))
        return values;
    // An INI reader gives every scalar back as text, which is why tests compare readBack values
    // with toString or check that they have the type QString.
    const QSettings settings(copy, QSettings::IniFormat);
    const QStringList keys = settings.allKeys();
    for (const QString& key : keys)
        values.insert(key, settings.value(key));
    return values;
}

void TestConfig::defaults_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");

    // A null string, so that rows meant to hold no value compare equal to a default stored as
    // QString().
    const QString none;
    // Each key, value and type the defaults table must hold. Types matter: defaults() compares
    // userType, so a row of 2 would fail against a default of "2".
    const QList<QPair<QString, QVariant>> rows = {
        { QStringLiteral("log/level"), 2 },
        { QStringLiteral("log/syslog"), true },
        { QStringLiteral("log/stderr"), false },
        { QStringLiteral("log/color"), false },
        { QStringLiteral("mqtt/host"), QStringLiteral("localhost") },
        { QStringLiteral("mqtt/port"), 1883 },
        { QStringLiteral("mqtt/username"), none },
        { QStringLiteral("mqtt/password"), none },
        { QStringLiteral("mqtt/base"), QStringLiteral("orvo/ui") },
        { QStringLiteral("gui/settingsPin"), QStringLiteral("8173") },
        { QStringLiteral("gui/showCursor"), true },
        { QStringLiteral("gui/locale"), QStringLiteral("el_GR") },
        { QStringLiteral("gui/displayOffMin"), 3 },
        { QStringLiteral("gui/shutdownDelaySec"), 60 },
        { QStringLiteral("gui/showErrorDesc"), false },
        { QStringLiteral("gui/screenSaverBg"), QStringLiteral("black") },
        { QStringLiteral("gui/screenSaverImg"), QStringLiteral("qrc:/qml/images/Icons/tevu-logo-top-gr.svg") },
        { QStringLiteral("topics/update"), QStringLiteral("orvo/update") },
        { QStringLiteral("topics/inspector"), QStringLiteral("orvo/inspector") },
        { QStringLiteral("topics/network"), QStringLiteral("orvo/network") },
        { QStringLiteral("topics/rfid"), QStringLiteral("orvo/rfid") },
        { QStringLiteral("topics/dispenser"), QStringLiteral("orvo/dispenser") },
        { QStringLiteral("cameras/alpr1"), none },
        { QStringLiteral("cameras/alpr2"), none },
        { QStringLiteral("cameras/ccr1"), none },
        { QStringLiteral("cameras/ccr2"), none },
        { QStringLiteral("cameras/serverPort"), 8000 },
        { QStringLiteral("cameras/numberOfRetries"), 3 },
        { QStringLiteral("cameras/triggerDelayMsec"), 0 },
        { QStringLiteral("cameras/responseTimeoutMsec"), 5000 },
        { QStringLiteral("cameras/statusIntervalMsec"), 60000 },
        { QStringLiteral("cameras/settingsFile"), QStringLiteral("./cameraSettings.json") },
        { QStringLiteral("barrier/url"), none },
        { QStringLiteral("barrier/timeout"), 1000 },
        { QStringLiteral("barrier/retries"), 3 },
        { QStringLiteral("barrier/unitId"), 1 },
        { QStringLiteral("card-bo/url"), none },
        { QStringLiteral("card-bo/pubCert"), QStringLiteral("/opt/certs/device.crt") },
        { QStringLiteral("card-bo/privKey"), QStringLiteral("/opt/certs/device.key") },
        { QStringLiteral("card-bo/rootCA"), QStringLiteral("/opt/certs/rootCA.crt") },
        // A back office or bus whose certificate does not verify is refused unless set otherwise on purpose.
        { QStringLiteral("card-bo/ignoreSslErrors"), false },
        { QStringLiteral("card-bo/hbIntervalSec"), 60 },
        { QStringLiteral("card-bo/hbPolicy"), QStringLiteral("on-change") },
        { QStringLiteral("card-bo/respTimeoutMsec"), 5000 },
        { QStringLiteral("terminal/deviceId"), QStringLiteral("/etc/serialnumber") },
        { QStringLiteral("terminal/customsId"), QStringLiteral("/etc/customsId") },
        { QStringLiteral("terminal/locationId"), QStringLiteral("/etc/locationId") },
        { QStringLiteral("terminal/collectTimeoutSec"), 60 },
        { QStringLiteral("terminal/storageBoxCapacity"), 250 },
        { QStringLiteral("terminal/cardReturnMode"), QStringLiteral("auto") },
        { QStringLiteral("esb/responseTimeoutMsec"), 5000 },
        { QStringLiteral("esb/hbIntervalSec"), 60 },
        { QStringLiteral("esb/ignoreSslErrors"), false },
        { QStringLiteral("esb/url"), none },
        { QStringLiteral("local/url"), none },
        { QStringLiteral("local/responseTimeoutMsec"), 1000 },
        { QStringLiteral("local/scaleId"), none },
        { QStringLiteral("local/ignoreSslErrors"), false },
        { QStringLiteral("zone/terminal"), none },
        { QStringLiteral("zone/occupancyTimeoutMin"), 5 },
    };
    // Each row is named after its key, so a failure report names the key that failed.
    for (const auto& row : rows)
        QTest::newRow(qPrintable(row.first)) << row.first << row.second;
}

void TestConfig::defaults()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);

    // First the table itself is checked: the key is there, with the same type and the same value.
    const QVariantMap& table = ConfigDefaults::table();
    QVERIFY(table.contains(key));
    QCOMPARE(table.value(key).userType(), value.userType());
    QCOMPARE(table.value(key), value);

    // A fresh start returns exactly that value and writes it as its text.
    const auto config = freshConfig();
    // Before any edit, get returns the default with its own type: an int stays an int and is not
    // turned into text.
    QCOMPARE(config->get(key).userType(), value.userType());
    QCOMPARE(config->get(key), value);
    const QVariantMap file = readBack();
    QVERIFY(file.contains(key));
    // The file holds text, e.g. true is written as "true" and 1883 as "1883"; a null default is
    // read back as an empty string.
    QCOMPARE(file.value(key).userType(), int(QMetaType::QString));
    QCOMPARE(file.value(key).toString(), value.toString());
}

void TestConfig::freshStartWritesEveryDefault()
{
    // 60 is the number of rows in defaults_data, so between them the two tests cover every
    // default's value and type; a new default needs a new row there and a higher count here.
    QCOMPARE(ConfigDefaults::table().size(), 60);

    const auto config = freshConfig();
    QVERIFY(QFile::exists(m_file));
    // QMap keeps its keys sorted, so this also shows that the file holds exactly the table's keys,
    // with none missing and none added.
    QCOMPARE(readBack().keys(), ConfigDefaults::table().keys());
    QCOMPARE(config->keys(), ConfigDefaults::table().keys());
    QCOMPARE(config->get(QStringLiteral("card-bo/respTimeoutMsec")), QVariant(5000));
    // A key unknown to both table and file gives an invalid QVariant, not an empty string.
    QVERIFY(!config->get(QStringLiteral("no/such")).isValid());
}

void TestConfig::existingFileIsReadNotRewritten()
{
    // One known key and one unknown group, and nothing else; the other 59 defaults are not in the
    // file.
    writeInPlace(m_file, "[log]\nlevel=4\n\n[extra]\nkey=value\n");
    // Taken before the store starts, so the check at the end shows that the store did not write
    // the missing defaults into an existing file.
    const QString before = fileStamp(m_file);

    MessageCapture capture;
    // Made directly, not through freshConfig, because an existing file raises no "Creating
    // default" warning and an ignored message that never comes would fail the test.
    Config config(m_file, ConfigDefaults::table());
    // A key the program does not know is taken all the same, and said.
    QCOMPARE(capture.texts(QtWarningMsg), QStringList { "[Config] WARN: Unknown configuration key : extra/key" });
    QCOMPARE(capture.count(), 1);

    // A value read from the file is text ("4"), even when the default of that key is an int.
    QCOMPARE(config.get(QStringLiteral("log/level")).userType(), int(QMetaType::QString));
    QCOMPARE(config.get(QStringLiteral("log/level")).toInt(), 4);
    // A key that is absent from the file keeps its default and the default's type.
    QCOMPARE(config.get(QStringLiteral("mqtt/port")).userType(), int(QMetaType::Int));
    QCOMPARE(config.get(QStringLiteral("extra/key")), QVariant(QStringLiteral("value")));
    QVERIFY(config.keys().contains(QStringLiteral("extra/key")));
    // 61 is the 60 defaults plus the unknown extra/key: keys() joins the table's keys and the
    // file's keys.
    QCOMPARE(config.keys().size(), 61);
    QCOMPARE(fileStamp(m_file), before);
}

void TestConfig::fileIsReadableByItsOwnerOnly()
{
    // The file holds the PIN and the broker's password.
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // QFile::permissions also reports the flags for the current user, which copy the owner flags
    // when the process owns the file; the mask keeps only the owner, group and other bits, so the
    // comparison does not depend on who runs the test.
    const auto permissions = [this] {
        // Owner, group and others; the flags for the process's own user follow from them.
        return QFile::permissions(m_file)
            & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
                | QFileDevice::ExeOther);
    };
    {
        // The scope ends this store before a second store is made on the same file below.
        const auto config = freshConfig();
        QCOMPARE(permissions(), ownerOnly);
        // A write after start must leave the mode at 0600 too, even if the store writes the file
        // anew.
        config->set(QStringLiteral("mqtt/password"), QStringLiteral("Br0kerPass"));
        QCOMPARE(readBack().value(QStringLiteral("mqtt/password")).toString(), QStringLiteral("Br0kerPass"));
        QCOMPARE(permissions(), ownerOnly);
    }
    // A file of an earlier set-up, readable by all: made private at start, and kept so.
    QVERIFY(QFile::setPermissions(m_file, ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    Config config(m_file, ConfigDefaults::table());
    // Checked before any set: the store narrows the mode at start, not only when it writes.
    QCOMPARE(permissions(), ownerOnly);
    config.set(QStringLiteral("gui/settingsPin"), QStringLiteral("24681357"));
    QCOMPARE(permissions(), ownerOnly);
}

void TestConfig::setEqualValue_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");

    // Each row sets a value that equals the stored default once converted: "60" for 60, 1883.0 for
    // 1883, "true" for true, and an empty string for a null one. None of them counts as a change.
    QTest::newRow("text over integer") << QStringLiteral("terminal/collectTimeoutSec")
                                       << QVariant(QStringLiteral("60"));
    QTest::newRow("same integer") << QStringLiteral("terminal/collectTimeoutSec") << QVariant(60);
    QTest::newRow("double over integer") << QStringLiteral("mqtt/port") << QVariant(1883.0);
    QTest::newRow("text over boolean") << QStringLiteral("gui/showCursor") << QVariant(QStringLiteral("true"));
    QTest::newRow("same text") << QStringLiteral("gui/locale") << QVariant(QStringLiteral("el_GR"));
    QTest::newRow("empty text") << QStringLiteral("esb/url") << QVariant(QString());
}

void TestConfig::setEqualValue()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);

    const auto config = freshConfig();
    // The override makes the outcome visible: if the set had counted as a change, the override
    // would be gone, as setSignalsBeforeWritingAndDropsOverride shows.
    config->addOverrides({ { key, QStringLiteral("from command line") } });
    QSignalSpy changed(config.get(), &Config::configChanged);
    const QString before = fileStamp(m_file);

    config->set(key, value);

    // An equal value raises no signal, leaves the file unwritten and keeps the override.
    QCOMPARE(changed.count(), 0);
    QCOMPARE(fileStamp(m_file), before);
    QCOMPARE(config->get(key), QVariant(QStringLiteral("from command line")));
}

void TestConfig::setSignalsBeforeWritingAndDropsOverride()
{
    const auto config = freshConfig();
    // The override of 4 stands over the stored default of 2 until the set below.
    config->addOverrides({ { QStringLiteral("log/level"), 4 } });
    QSignalSpy fileChanged(config.get(), &Config::configFileChanged);

    QVariantMap changes;
    QVariant seenByReceiver;
    QVariant onDiskDuringSignal;
    // The receiver records what it can see while configChanged is being delivered: the change map,
    // the value from get, and the value on disk.
    connect(config.get(), &Config::configChanged, this, [&](const QVariantMap& c) {
        changes = c;
        seenByReceiver = config->get(QStringLiteral("log/level"));
        onDiskDuringSignal = readBack().value(QStringLiteral("log/level"));
    });

    config->set(QStringLiteral("log/level"), 1);

    // Only the key that was set is reported, with the value 1 that was given.
    QCOMPARE(changes, (QVariantMap { { QStringLiteral("log/level"), 1 } }));
    // The receiver already sees 1 and not the override of 4, so the override is dropped before the
    // signal is sent.
    QCOMPARE(seenByReceiver, QVariant(1));
    // The file still holds "2" while receivers run: for set, the signal comes before the write.
    // fromJson, in contrast, writes first.
    QCOMPARE(onDiskDuringSignal.toString(), QStringLiteral("2"));
    QCOMPARE(readBack().value(QStringLiteral("log/level")).toString(), QStringLiteral("1"));
    QCOMPARE(config->get(QStringLiteral("log/level")), QVariant(1));

    // The store's own write is not taken for an edit of the file.
    QVERIFY(!fileChanged.wait(500));
}

void TestConfig::setAddsUnknownKeyThatFromJsonIgnores()
{
    const auto config = freshConfig();
    QSignalSpy changed(config.get(), &Config::configChanged);
    const QString before = fileStamp(m_file);

    // fromJson takes only keys the store knows, so the whole unknown group is dropped, with no
    // signal and no write.
    config->fromJson(QJsonObject { { QStringLiteral("extra"), QJsonObject { { QStringLiteral("name"), 1 } } } });
    QCOMPARE(changed.count(), 0);
    QCOMPARE(fileStamp(m_file), before);
    QVERIFY(!config->get(QStringLiteral("extra/name")).isValid());
    QVERIFY(!config->keys().contains(QStringLiteral("extra/name")));

    // set, unlike fromJson, accepts a key the store does not know: it raises a signal, writes the
    // file and adds the key to keys().
    config->set(QStringLiteral("extra/name"), QStringLiteral("first"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toMap(), (QVariantMap { { QStringLiteral("extra/name"), QStringLiteral("first") } }));
    QCOMPARE(config->get(QStringLiteral("extra/name")), QVariant(QStringLiteral("first")));
    QVERIFY(config->keys().contains(QStringLiteral("extra/name")));
    QCOMPARE(readBack().value(QStringLiteral("extra/name")), QVariant(QStringLiteral("first")));
}

void TestConfig::setWrittenWithoutTheTemporaryFolder_data()
{
    // The rows, with their column tempFolder, come from TempFolderAt.
    TempFolderAt::addRows();
}

void TestConfig::setWrittenWithoutTheTemporaryFolder()
{
    // The temporary folder may be full (a small memory file system) while the file's own disk is not: nothing of a
    // write needs it, and nothing of the write is left beside the file.
    QFETCH(QString, tempFolder);
    const auto config = freshConfig();
    MessageCapture messages;
    {
        // The temporary folder the row names is in force only while this object is alive, which
        // covers only the set below; its path is built under the copies folder.
        const TempFolderAt at(TempFolderAt::pathOf(tempFolder, m_dir->filePath(QStringLiteral("copies"))));
        config->set(QStringLiteral("gui/locale"), QStringLiteral("en_US"));
    }
    // No critical message, so the write did not fail for want of a temporary folder.
    QCOMPARE(messages.texts(QtCriticalMsg), QStringList());
    QCOMPARE(readBack().value(QStringLiteral("gui/locale")).toString(), QStringLiteral("en_US"));
    // Hidden entries are listed too, so no leftover temporary or backup file named like the
    // configuration file remains beside it.
    QCOMPARE(QDir(m_dir->path()).entryList({ QStringLiteral("gui.conf*") }, QDir::AllEntries | QDir::Hidden),
        QStringList { QStringLiteral("gui.conf") });
}

void TestConfig::fromJson_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QVariantMap>("expected");

    // Only gui/locale is both known and different. notStored is unknown inside a known group, and
    // "log" is a number rather than a group, so both are ignored.
    QTest::newRow("one known name among unknown ones")
        << QByteArray(R"({"gui": {"locale": "en_US", "notStored": 5}, "log": 3})")
        << QVariantMap { { QStringLiteral("gui/locale"), QStringLiteral("en_US") } };
    // All of these values equal the defaults, so neither a signal nor a write is expected.
    QTest::newRow("equal values") << QByteArray(R"({"gui": {"locale": "el_GR", "showCursor": true},
                                                    "log": {"level": 2}, "mqtt": {"port": 1883}})")
                                  << QVariantMap();
    QTest::newRow("unknown group") << QByteArray(R"({"nope": {"level": 3}})") << QVariantMap();
    // An array, a string or null where a group should be is skipped without effect.
    QTest::newRow("groups that are not objects")
        << QByteArray(R"({"log": [1, 2], "gui": "x", "mqtt": null})") << QVariantMap();
    // Three changes arrive in one signal; mqtt/host equals its default and is left out. JSON
    // numbers arrive as doubles, 3.0 and 1884.0, and the test checks that type.
    QTest::newRow("several keys, one signal")
        << QByteArray(R"({"log": {"level": 3, "syslog": false}, "mqtt": {"port": 1884, "host": "localhost"}})")
        << QVariantMap { { QStringLiteral("log/level"), 3.0 }, { QStringLiteral("log/syslog"), false },
               { QStringLiteral("mqtt/port"), 1884.0 } };
}

void TestConfig::fromJson()
{
    QFETCH(QByteArray, json);
    QFETCH(QVariantMap, expected);

    const auto config = freshConfig();
    QSignalSpy changed(config.get(), &Config::configChanged);
    QVariantMap onDiskDuringSignal;
    // Connected after the spy; the receiver reads the file as a new reader would, to show what was
    // already on disk when the signal was sent.
    connect(config.get(), &Config::configChanged, this, [&] { onDiskDuringSignal = readBack(); });
    const QString before = fileStamp(m_file);

    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    config->fromJson(document.object());

    // An empty expectation means no signal at all and an unchanged stamp.
    if (expected.isEmpty()) {
        QCOMPARE(changed.count(), 0);
        QCOMPARE(fileStamp(m_file), before);
        return;
    }
    QCOMPARE(changed.count(), 1);
    const QVariantMap changes = changed.at(0).at(0).toMap();
    // The keys must match exactly, so an unchanged or unknown key reported by mistake would fail
    // here.
    QCOMPARE(changes.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        // Types are compared as well as values, so that a double 3.0 does not pass as an int 3.
        QCOMPARE(changes.value(it.key()).userType(), it.value().userType());
        QCOMPARE(changes.value(it.key()), it.value());
        QCOMPARE(config->get(it.key()), it.value());
        // Already on disk when the receivers run.
        QCOMPARE(onDiskDuringSignal.value(it.key()).toString(), it.value().toString());
    }
}

void TestConfig::fromJsonKeepsOverride()
{
    const auto config = freshConfig();
    // The override stands over the value that fromJson is about to change.
    config->addOverrides({ { QStringLiteral("gui/locale"), QStringLiteral("en_IE") } });
    QSignalSpy changed(config.get(), &Config::configChanged);

    config->fromJson(QJsonObject { { QStringLiteral("gui"), QJsonObject { { QStringLiteral("locale"), "en_US" } } } });

    // The stored value still changes, and a signal is still raised, while the override stays in
    // force.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(config->get(QStringLiteral("gui/locale")), QVariant(QStringLiteral("en_IE")));
    // toJson shows the stored value and not the override, as does mqtt/port in the toJson test.
    QCOMPARE(config->toJson().value(QStringLiteral("gui")).toObject().value(QStringLiteral("locale")).toString(),
        QStringLiteral("en_US"));
}

void TestConfig::toJson()
{
    // The line "top=1" lies outside any section, and the log level is written as text.
    writeInPlace(m_file, "top=1\n\n[log]\nlevel=3\n");
    Config config(m_file, ConfigDefaults::table());
    // A key with three parts: the document below nests it as "a" holding "b" set to "deep", and
    // the third part does not appear.
    config.set(QStringLiteral("a/b/c"), QStringLiteral("deep"));
    // Overrides are set so as to show that toJson leaves both of them out: an override over a
    // stored key, and a key that exists only as an override.
    config.addOverrides({ { QStringLiteral("mqtt/port"), 1 }, { QStringLiteral("only/override"), 2 } });

    const QJsonObject json = config.toJson();
    QCOMPARE(json.value(QStringLiteral("a")).toObject(), (QJsonObject { { QStringLiteral("b"), "deep" } }));
    const QJsonObject mqtt = json.value(QStringLiteral("mqtt")).toObject();
    // The override of 1 is ignored, and the default 1883 stays a JSON number.
    QCOMPARE(mqtt.value(QStringLiteral("port")), QJsonValue(1883));
    QCOMPARE(mqtt.value(QStringLiteral("host")), QJsonValue(QStringLiteral("localhost")));
    QCOMPARE(json.value(QStringLiteral("gui")).toObject().value(QStringLiteral("showCursor")), QJsonValue(true));
    // The value read from the file stays the string "3" in the document.
    QCOMPARE(json.value(QStringLiteral("log")).toObject().value(QStringLiteral("level")), QJsonValue("3"));
    QVERIFY(!json.contains(QStringLiteral("only")));
    // A line outside any section has no group and no name: it stays out of the document.
    QVERIFY(config.keys().contains(QStringLiteral("top")));
    QVERIFY(!json.contains(QStringLiteral("top")));
    // The top-level names come sorted, with "a" first, and neither "top" nor the override-only
    // "only" among them.
    QCOMPARE(json.keys(),
        (QStringList { "a", "barrier", "cameras", "card-bo", "esb", "gui", "local", "log", "mqtt", "terminal", "topics",
            "zone" }));
}

void TestConfig::contains_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("expected");

    // The pattern is searched for anywhere in a key ("xcameras/y" matches), matching is
    // case-sensitive, and an invalid pattern gives false.
    QTest::newRow("group matches") << QStringList { "cameras/alpr1" } << QStringLiteral("cameras\\/.*") << true;
    QTest::newRow("empty map") << QStringList() << QStringLiteral("cameras\\/.*") << false;
    QTest::newRow("other group") << QStringList { "esb/url", "log/level" } << QStringLiteral("cameras\\/.*") << false;
    QTest::newRow("one of several") << QStringList { "esb/url", "card-bo/url" } << QStringLiteral("card-bo\\/.+")
                                    << true;
    QTest::newRow("not anchored") << QStringList { "xcameras/y" } << QStringLiteral("cameras\\/.*") << true;
    QTest::newRow("case sensitive") << QStringList { "Cameras/alpr1" } << QStringLiteral("cameras\\/.*") << false;
    QTest::newRow("invalid pattern") << QStringList { "cameras/alpr1" } << QStringLiteral("cameras(") << false;
}

void TestConfig::contains()
{
    QFETCH(QStringList, keys);
    QFETCH(QString, pattern);

    QVariantMap changes;
    // The values do not matter; Config::contains looks at the keys of the change map only.
    for (const QString& key : keys)
        changes.insert(key, 1);
    MessageCapture capture;
    // A count of 0 shows that even the invalid pattern is turned down without logging anything.
    QTEST(Config::contains(changes, pattern), "expected");
    QCOMPARE(capture.count(), 0);
}

void TestConfig::overrideOnlyKey()
{
    const auto config = freshConfig(smallDefaults);
    // A second override of the same key replaces the first.
    config->addOverrides({ { QStringLiteral("cli/only"), QStringLiteral("first") } });
    config->addOverrides({ { QStringLiteral("cli/only"), QStringLiteral("second") } });

    QCOMPARE(config->get(QStringLiteral("cli/only")), QVariant(QStringLiteral("second")));
    // A key that exists only as an override is found by get, but it is not in keys(), toJson or
    // print, and is never written.
    QVERIFY(!config->keys().contains(QStringLiteral("cli/only")));
    QVERIFY(!config->toJson().contains(QStringLiteral("cli")));
    {
        MessageCapture capture;
        config->print();
        QVERIFY(!capture.texts(QtInfoMsg).join(QLatin1Char('\n')).contains(QStringLiteral("cli/only")));
    }

    // The set forces a write, so the next checks can show that the override did not go to disk
    // with it.
    config->set(QStringLiteral("log/level"), 3); // writes the file
    QCOMPARE(readBack().value(QStringLiteral("log/level")).toString(), QStringLiteral("3"));
    QVERIFY(!readBack().contains(QStringLiteral("cli/only")));
}

void TestConfig::printMasksSecrets()
{
    const auto config = freshConfig(smallDefaults);
    config->set(QStringLiteral("mqtt/password"), QStringLiteral("s3cret"));
    // The override of 4 stands in place of the stored 2, and print shows it, since print gives
    // values in force.
    config->addOverrides({ { QStringLiteral("log/level"), 4 } });

    MessageCapture capture;
    config->print();

    // One separator line, a line with the file's path, and another separator come before the keys;
    // one more separator follows them.
    const QString separator = QStringLiteral("[Config] ------------------------------------------------------------");
    // The keys appear in sorted order, padded to the longest key, "gui/settingsPin" with 15
    // characters, so "gui/locale" is followed by five spaces. Both secrets show as "****" whatever
    // their length: the 4-character PIN and the 6-character password alike.
    const QStringList expected = {
        separator,
        QStringLiteral("[Config]  SETTINGS (") + m_file + QStringLiteral(")"),
        separator,
        QStringLiteral("[Config]  gui/locale      : el_GR"),
        QStringLiteral("[Config]  gui/settingsPin : ****"),
        QStringLiteral("[Config]  log/level       : 4"),
        QStringLiteral("[Config]  log/syslog      : true"),
        QStringLiteral("[Config]  mqtt/host       : localhost"),
        QStringLiteral("[Config]  mqtt/password   : ****"),
        QStringLiteral("[Config]  mqtt/port       : 1883"),
        separator,
    };
    QCOMPARE(capture.texts(QtInfoMsg), expected);
    QCOMPARE(capture.count(), expected.size());
}

void TestConfig::printOneLinePerKey()
{
    // A value set from outside may carry control characters: it must not forge a line of its own, nor clear a screen.
    const auto config = freshConfig(smallDefaults);
    // The value holds an escape sequence and a line break followed by a forged line.
    config->set(QStringLiteral("gui/locale"), QStringLiteral("el_GR\x1b[2J\n[Config]  mqtt/password : forged"));

    MessageCapture capture;
    config->print();

    const QStringList lines = capture.texts(QtInfoMsg);
    // The control characters are printed as the visible text \x1b and \n, on the locale's own
    // line.
    QVERIFY(
        lines.contains(QStringLiteral("[Config]  gui/locale      : el_GR\\x1b[2J\\n[Config]  mqtt/password : forged")));
    // 11 lines: three of header, seven keys and the closing separator, as in printMasksSecrets.
    // The line break added no line.
    QCOMPARE(lines.size(), 11);
}

void TestConfig::accessors()
{
    const auto config = freshConfig(smallDefaults);
    QCOMPARE(config->filename(), m_file);
    QCOMPARE(config->defaults(), smallDefaults);
    // lastModified matches the file that freshConfig created.
    QCOMPARE(config->lastModified(), QFileInfo(m_file).lastModified());
    QVERIFY(config->lastModified().isValid());

    // addDefaults adds a new fallback key and also replaces the default of an existing key.
    config->addDefaults({ { QStringLiteral("extra/fallback"), 7 }, { QStringLiteral("log/level"), 3 } });
    QCOMPARE(config->get(QStringLiteral("extra/fallback")), QVariant(7));
    // The file already holds 2 for log/level, so the new default of 3 only shows in defaults().
    QCOMPARE(config->get(QStringLiteral("log/level")), QVariant(2)); // the stored value wins
    // A key known only as a default stays out of keys(), while get still answers with its default.
    QVERIFY(!config->keys().contains(QStringLiteral("extra/fallback")));
    QCOMPARE(config->defaults().value(QStringLiteral("log/level")), QVariant(3));

    QVERIFY(QFile::remove(m_file));
    // lastModified follows the file on disk: once the file is removed, it is invalid.
    QVERIFY(!config->lastModified().isValid());
}

// Minimal file for the watcher tests; each edit also changes the file's size, since the settings
// layer re-reads a file of unchanged size only when its time stamp moved by a millisecond.
static const char smallFile[] = "[gui]\nlocale=el_GR\nsettingsPin=8173\n\n"
                                "[log]\nlevel=2\nsyslog=true\n\n"
                                "[mqtt]\nhost=localhost\npassword=\nport=1883\n";

void TestConfig::fileEditedInPlace()
{
    const auto config = freshConfig(smallDefaults);
    QStringList order;
    QVariantMap changes;
    // The two lambdas record the order of the signals: configFileChanged must come before
    // configChanged.
    connect(config.get(), &Config::configFileChanged, this, [&] { order << QStringLiteral("file"); });
    connect(config.get(), &Config::configChanged, this, [&](const QVariantMap& c) {
        order << QStringLiteral("config");
        changes = c;
    });

    QByteArray content(smallFile);
    // Two values change, and "broker.lan" also changes the file's size, so the settings layer
    // re-reads it.
    content.replace("level=2", "level=3").replace("host=localhost", "host=broker.lan");
    writeInPlace(m_file, content);

    QTRY_COMPARE_WITH_TIMEOUT(order, (QStringList { "file", "config" }), watchTimeout);
    QCOMPARE(changes,
        (QVariantMap { { QStringLiteral("log/level"), QStringLiteral("3") },
            { QStringLiteral("mqtt/host"), QStringLiteral("broker.lan") } }));
    // Values read from the file are text; values equal to the stored ones keep their type.
    QCOMPARE(config->get(QStringLiteral("log/level")).userType(), int(QMetaType::QString));
    // log/syslog reads "true" and mqtt/port reads "1883" in the file; both are equal to what is
    // stored, so they keep their bool and int types.
    QCOMPARE(config->get(QStringLiteral("log/syslog")).userType(), int(QMetaType::Bool));
    QCOMPARE(config->get(QStringLiteral("mqtt/port")).userType(), int(QMetaType::Int));

    QSignalSpy again(config.get(), &Config::configChanged);
    // One edit gives one pair of signals; no second configChanged comes within 300 ms.
    QVERIFY(!again.wait(300));
    QCOMPARE(order.size(), 2);
}

void TestConfig::deletedLineKeepsValue()
{
    const auto config = freshConfig(smallDefaults);
    QSignalSpy changed(config.get(), &Config::configChanged);

    QByteArray content(smallFile);
    // The log/level line is deleted and the host changes; only the host is reported.
    content.replace("level=2\n", "").replace("host=localhost", "host=other");
    writeInPlace(m_file, content);

    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, watchTimeout);
    QCOMPARE(changed.at(0).at(0).toMap(), (QVariantMap { { QStringLiteral("mqtt/host"), QStringLiteral("other") } }));
    // A key whose line is gone keeps the value it had, with its type, and stays in keys().
    QCOMPARE(config->get(QStringLiteral("log/level")), QVariant(2));
    QVERIFY(config->keys().contains(QStringLiteral("log/level")));
}

void TestConfig::fileReplacedByRename()
{
    const auto config = freshConfig(smallDefaults);
    QSignalSpy fileChanged(config.get(), &Config::configFileChanged);
    QSignalSpy changed(config.get(), &Config::configChanged);

    QByteArray content(smallFile);
    replaceByRename(m_file, content.replace("level=2", "level=3").replace("locale=el_GR", "locale=en_US"));
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, watchTimeout);
    QCOMPARE(changed.at(0).at(0).toMap(),
        (QVariantMap { { QStringLiteral("gui/locale"), QStringLiteral("en_US") },
            { QStringLiteral("log/level"), QStringLiteral("3") } }));
    // One rename gives one configFileChanged.
    QCOMPARE(fileChanged.count(), 1);

    // Later edits of the new file are still noticed, in place and by another rename.
    writeInPlace(m_file, content.replace("host=localhost", "host=broker.lan"));
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, watchTimeout);
    QCOMPARE(
        changed.at(1).at(0).toMap(), (QVariantMap { { QStringLiteral("mqtt/host"), QStringLiteral("broker.lan") } }));

    // A second rename is seen as well; in all, three edits give three file events.
    replaceByRename(m_file, content.replace("port=1883", "port=11883"));
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 3, watchTimeout);
    QCOMPARE(changed.at(2).at(0).toMap(), (QVariantMap { { QStringLiteral("mqtt/port"), QStringLiteral("11883") } }));
    QCOMPARE(fileChanged.count(), 3);
}

void TestConfig::fileDeletedAndRecreated()
{
    const auto config = freshConfig(smallDefaults);
    QSignalSpy changed(config.get(), &Config::configChanged);

    QVERIFY(QFile::remove(m_file));
    // Let the watcher see the deletion before the file comes back.
    QTest::qWait(300);
    // A removal is not a change: no signal, and the values stay as they were.
    QCOMPARE(changed.count(), 0);
    QCOMPARE(config->get(QStringLiteral("log/level")), QVariant(2));

    QByteArray content(smallFile);
    // The re-created file is read, and both of its changes are reported in one signal.
    writeInPlace(m_file, content.replace("level=2", "level=4").replace("host=localhost", "host=h"));
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, watchTimeout);
    QCOMPARE(changed.at(0).at(0).toMap(),
        (QVariantMap { { QStringLiteral("log/level"), QStringLiteral("4") },
            { QStringLiteral("mqtt/host"), QStringLiteral("h") } }));

    // A later edit of the re-created file is still seen.
    writeInPlace(m_file, content.replace("locale=el_GR", "locale=en_IE"));
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, watchTimeout);
    QCOMPARE(changed.at(1).at(0).toMap(), (QVariantMap { { QStringLiteral("gui/locale"), QStringLiteral("en_IE") } }));
}

void TestConfig::linkPointedAtAnotherFile_data()
{
    QTest::addColumn<QString>("how");
    // Three ways to point the name elsewhere: a new link renamed over the old one in one step, the
    // link removed and then made again, or a regular file put in the link's place by rename.
    QTest::newRow("a new link renamed over it") << QStringLiteral("renamed");
    QTest::newRow("the link removed and made again") << QStringLiteral("made again");
    QTest::newRow("a file of its own in the link's place") << QStringLiteral("file");
}

void TestConfig::linkPointedAtAnotherFile()
{
    // The name is a link, and is pointed at another file (as release tools switch folders): the file it leads to now
    // is read, followed and written; the file it led to is left as it is.
    QFETCH(QString, how);
    const QString first = m_dir->filePath(QStringLiteral("first.conf"));
    const QString second = m_dir->filePath(QStringLiteral("second.conf"));
    writeInPlace(first, smallFile);
    QByteArray content(smallFile);
    content.replace("level=2", "level=3").replace("locale=el_GR", "locale=en_US");
    writeInPlace(second, content);
    // At start the name is a link to the first file, which holds smallFile.
    QVERIFY(QFile::link(first, m_file));
    // Made directly: the name already leads to a file, so no creation warning comes.
    const auto config = std::make_unique<Config>(m_file, smallDefaults);
    QSignalSpy changed(config.get(), &Config::configChanged);

    // The file that later edits go to: the second file while the name is a link to it, or the name
    // itself once it has become a regular file.
    QString now = second;
    if (how == QLatin1String("renamed")) {
        QVERIFY(QFile::link(second, m_file + QStringLiteral(".new")));
        QCOMPARE(std::rename(QFile::encodeName(m_file + QStringLiteral(".new")).constData(),
                     QFile::encodeName(m_file).constData()),
            0);
    } else if (how == QLatin1String("made again")) {
        QVERIFY(QFile::remove(m_file));
        QVERIFY(QFile::link(second, m_file));
    } else {
        replaceByRename(m_file, content);
        now = m_file;
    }
    // The second file differs from the first in locale and level, and those two are what is
    // reported.
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, watchTimeout);
    QCOMPARE(changed.at(0).at(0).toMap(),
        (QVariantMap { { QStringLiteral("gui/locale"), QStringLiteral("en_US") },
            { QStringLiteral("log/level"), QStringLiteral("3") } }));

    // Later edits of that file are taken.
    writeInPlace(now, content.replace("host=localhost", "host=broker.lan"));
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, watchTimeout);
    QCOMPARE(
        changed.at(1).at(0).toMap(), (QVariantMap { { QStringLiteral("mqtt/host"), QStringLiteral("broker.lan") } }));

    // A change from the channel, the back office or a page leaves that file's other values alone.
    config->set(QStringLiteral("mqtt/port"), 11883);
    const QVariantMap onDisk = readBack();
    QCOMPARE(onDisk.value(QStringLiteral("mqtt/port")).toInt(), 11883);
    QCOMPARE(onDisk.value(QStringLiteral("log/level")).toInt(), 3);
    QCOMPARE(onDisk.value(QStringLiteral("gui/locale")).toString(), QStringLiteral("en_US"));
    QCOMPARE(onDisk.value(QStringLiteral("mqtt/host")).toString(), QStringLiteral("broker.lan"));
    // In the two link cases the name is still a link after the write, so the store wrote through
    // it and did not swap a regular file in.
    QCOMPARE(QFileInfo(m_file).isSymLink(), how != QLatin1String("file"));
    // The first file still holds smallFile byte for byte.
    QFile led(first);
    QVERIFY(led.open(QIODevice::ReadOnly));
    QCOMPARE(led.readAll(), QByteArray(smallFile));
}

void TestConfig::editOfSameSizeAndTimeIsRead()
{
    const auto config = freshConfig(smallDefaults);
    QSignalSpy changed(config.get(), &Config::configChanged);

    // Two saves within one tick of the file system's clock leave size and time stamp alike.
    struct stat original
    {
    };
    // The original size and times are kept, to be given to the new file below.
    QCOMPARE(::stat(QFile::encodeName(m_file).constData(), &original), 0);
    QFile file(m_file);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray content = file.readAll();
    file.close();
    QVERIFY(content.contains("level=2"));
    // "2" becomes "4", a change of one character, so the size stays the same.
    content.replace("level=2", "level=4");

    const QString temporary = m_file + QStringLiteral(".new");
    writeInPlace(temporary, content);
    // The new file gets the original's access and modification times before the rename, so only
    // its inode and its content differ from before.
    const timespec times[2] = { original.st_atim, original.st_mtim };
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(temporary).constData(), times, 0), 0);
    QCOMPARE(std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(m_file).constData()), 0);

    // The edit must still be seen, although the file's size and time stamp are unchanged.
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, watchTimeout);
    QCOMPARE(changed.at(0).at(0).toMap(), (QVariantMap { { QStringLiteral("log/level"), QStringLiteral("4") } }));
}

void TestConfig::writeDuringTheHandler_data()
{
    QTest::addColumn<QByteArray>("first"); // written in place before the handler runs
    QTest::addColumn<QByteArray>("second"); // written while the handler runs
    QTest::addColumn<bool>("append"); // the second step completes the first rather than writing the file anew
    // The file's time set back to the first write's after the second: of the same size, only its content tells.
    QTest::addColumn<bool>("timeBack");

    // The whole target: locale and level both changed.
    QByteArray whole(smallFile);
    whole.replace("locale=el_GR", "locale=en_US").replace("level=2", "level=3");
    // The offset of "[log]", so that left() holds the gui section and mid() holds the rest.
    const int cut = whole.indexOf("[log]");
    // Only the locale changed; the first row writes this, and then the whole file.
    const QByteArray saved = QByteArray(smallFile).replace("locale=el_GR", "locale=en_US");
    QTest::newRow("saved again") << saved << whole << false << false;
    // The same content, and since "level=2" and "level=3" are the same length, the same size, with
    // the time set back: only the content tells the two writes apart.
    QTest::newRow("saved again within the same tick") << saved << whole << false << true;
    // The file is first written up to "[log]", which reads as a file with no log lines (their
    // values are kept), and then appended to.
    QTest::newRow("read half-written") << whole.left(cut) << whole.mid(cut) << true << false;
}

void TestConfig::writeDuringTheHandler()
{
    // A save in place (truncated, then written) that lands while the handler reads the file raises no event of its
    // own: the watch is made again only after the read.
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(bool, append);
    QFETCH(bool, timeBack);

    const auto config = freshConfig(smallDefaults);
    QSignalSpy fileChanged(config.get(), &Config::configFileChanged);
    bool written = false;
    connect(config.get(), &Config::configChanged, this, [&] {
        // Only the first configChanged writes; std::exchange sets the flag and returns its
        // previous value, so later signals return at once.
        if (std::exchange(written, true))
            return;
        // The time of the first write, taken before the second one, for the rows that set it back.
        const QDateTime firstWritten = QFileInfo(m_file).lastModified();
        QFile file(m_file);
        QVERIFY(file.open(append ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(second), qint64(second.size()));
        // Flushed so that the content is on disk before the handler returns and the store reads
        // again.
        QVERIFY(file.flush());
        if (timeBack)
            QVERIFY(file.setFileTime(firstWritten, QFileDevice::FileModificationTime));
    });

    writeInPlace(m_file, first);
    // Level 3 exists only in the second write, so seeing it shows that the write made during the
    // handler was read.
    QTRY_COMPARE_WITH_TIMEOUT(config->get(QStringLiteral("log/level")), QVariant(QStringLiteral("3")), watchTimeout);
    QVERIFY(written);
    QCOMPARE(config->get(QStringLiteral("gui/locale")), QVariant(QStringLiteral("en_US")));
    // One configFileChanged for each of the two writes.
    QCOMPARE(fileChanged.count(), 2);

    // Still watched afterwards.
    writeInPlace(m_file, QByteArray(append ? first + second : second).replace("level=3", "level=4"));
    QTRY_COMPARE_WITH_TIMEOUT(config->get(QStringLiteral("log/level")), QVariant(QStringLiteral("4")), watchTimeout);
}

void TestConfig::fileValueThatDoesNotFit_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("read"); // what get() gives
    // The text after "<key>=<value> ". An empty string means no warning at all.
    QTest::addColumn<QString>("said"); // the warning after "<key>=<value> "; empty: none

    // Turns a raw value into text, as a value read from the file and kept as written is returned.
    const auto text = [](const char* value) { return QVariant(QString::fromLatin1(value)); };
    // The three endings: the default is used, the value is held at the end of its range, or the
    // value is kept with a warning.
    const QString byDefault = QStringLiteral("(%1), using the default : %2");
    const QString held = QStringLiteral("(%1), using the range's end : %2");
    const QString kept = QStringLiteral("(%1), kept as written");
    // Readers convert on use: each of these would read as 0 or false.
    QTest::newRow("a unit after the number") << QByteArray("[barrier]\ntimeout=1s\n") << "barrier/timeout"
                                             << QVariant(1000) << byDefault.arg("not a whole number", "1000");
    QTest::newRow("a fraction") << QByteArray("[cameras]\nresponseTimeoutMsec=2.5\n") << "cameras/responseTimeoutMsec"
                                << QVariant(5000) << byDefault.arg("not a whole number", "5000");
    QTest::newRow("empty") << QByteArray("[log]\nlevel=\n") << "log/level" << QVariant(2)
                           << byDefault.arg("not a whole number", "2");
    // A comma list for a number is refused, as "1s" is.
    QTest::newRow("a list") << QByteArray("[barrier]\ntimeout=1000,2000\n") << "barrier/timeout" << QVariant(1000)
                            << byDefault.arg("not a whole number", "1000");
    QTest::newRow("a word for a boolean") << QByteArray("[log]\nstderr=yes\n") << "log/stderr" << QVariant(false)
                                          << byDefault.arg("not a boolean", "false");

    // Out of range, and the harm itself: a time limit or an interval of 0 spins or loses every answer, a retry count
    // without end holds a truck. Held at the range's end.
    QTest::newRow("an interval of 0") << QByteArray("[esb]\nhbIntervalSec=0\n") << "esb/hbIntervalSec" << QVariant(1)
                                      << held.arg("not from 1 to 3600", "1");
    QTest::newRow("a barrier time-out of 0") << QByteArray("[barrier]\ntimeout=0\n") << "barrier/timeout"
                                             << QVariant(1000) << held.arg("not from 1000 to 10000", "1000");
    QTest::newRow("a negative time-out") << QByteArray("[cameras]\nresponseTimeoutMsec=-1\n")
                                         << "cameras/responseTimeoutMsec" << QVariant(1000)
                                         << held.arg("not from 1000 to 30000", "1000");
    // No time-out: a bus that never answers would hold the passage. Held at the longest wait instead.
    QTest::newRow("a bus time-out of 0") << QByteArray("[esb]\nresponseTimeoutMsec=0\n") << "esb/responseTimeoutMsec"
                                         << QVariant(60000) << held.arg("not from 1000 to 60000", "60000");
    QTest::newRow("a negative bus time-out")
        << QByteArray("[esb]\nresponseTimeoutMsec=-1\n") << "esb/responseTimeoutMsec" << QVariant(60000)
        << held.arg("not from 1000 to 60000", "60000");
    // The highest int is above 10 and is held at 10.
    QTest::newRow("retries without end") << QByteArray("[cameras]\nnumberOfRetries=2147483647\n")
                                         << "cameras/numberOfRetries" << QVariant(10)
                                         << held.arg("not from 0 to 10", "10");
    QTest::newRow("retries fewer than none") << QByteArray("[barrier]\nretries=-1\n") << "barrier/retries"
                                             << QVariant(0) << held.arg("not from 0 to 10", "0");
    // A value that does not fit in an int is still read as being above the range, and is held at
    // its upper end.
    QTest::newRow("retries beyond an int") << QByteArray("[barrier]\nretries=99999999999\n") << "barrier/retries"
                                           << QVariant(10) << held.arg("not from 0 to 10", "10");
    // Polled that often, a camera answers little else; 0 stays "never polled".
    QTest::newRow("camera polls each millisecond")
        << QByteArray("[cameras]\nstatusIntervalMsec=1\n") << "cameras/statusIntervalMsec" << QVariant(1000)
        << held.arg("not 0 or from 1000 to 3600000", "1000");
    QTest::newRow("camera polls in seconds for milliseconds")
        << QByteArray("[cameras]\nstatusIntervalMsec=60\n") << "cameras/statusIntervalMsec" << QVariant(1000)
        << held.arg("not 0 or from 1000 to 3600000", "1000");
    QTest::newRow("camera polls just under a second")
        << QByteArray("[cameras]\nstatusIntervalMsec=999\n") << "cameras/statusIntervalMsec" << QVariant(1000)
        << held.arg("not 0 or from 1000 to 3600000", "1000");
    // Readers would take it as 0, whatever the key.
    QTest::newRow("minutes beyond an int") << QByteArray("[gui]\ndisplayOffMin=99999999999\n") << "gui/displayOffMin"
                                           << QVariant(86400) << held.arg("not from 0 to 86400", "86400");

    // Out of range, and the technician's: kept.
    QTest::newRow("a barrier time-out under a second") << QByteArray("[barrier]\ntimeout=500\n") << "barrier/timeout"
                                                       << text("500") << kept.arg("not from 1000 to 10000");
    QTest::newRow("a camera time-out above its range")
        << QByteArray("[cameras]\nresponseTimeoutMsec=60000\n") << "cameras/responseTimeoutMsec" << text("60000")
        << kept.arg("not from 1000 to 30000");
    QTest::newRow("a log level of 7") << QByteArray("[log]\nlevel=7\n") << "log/level" << text("7")
                                      << kept.arg("not from 0 to 4");
    QTest::newRow("a port of 0 for the broker")
        << QByteArray("[mqtt]\nport=0\n") << "mqtt/port" << text("0") << kept.arg("not a port from 1 to 65535");
    QTest::newRow("camera polls less often than hourly")
        << QByteArray("[cameras]\nstatusIntervalMsec=7200000\n") << "cameras/statusIntervalMsec" << text("7200000")
        << kept.arg("not 0 or from 1000 to 3600000");
    // No time-out: the weighing report is not waited on.
    QTest::newRow("a weighing time-out of 0")
        << QByteArray("[local]\nresponseTimeoutMsec=0\n") << "local/responseTimeoutMsec" << text("0")
        << kept.arg("not from 1000 to 60000");
    QTest::newRow("a negative weighing time-out")
        << QByteArray("[local]\nresponseTimeoutMsec=-1\n") << "local/responseTimeoutMsec" << text("-1")
        << kept.arg("not from 1000 to 60000");
    QTest::newRow("a box larger than its range")
        << QByteArray("[terminal]\nstorageBoxCapacity=20000\n") << "terminal/storageBoxCapacity" << text("20000")
        << kept.arg("not from 0 to 10000");

    // What fits stays as written.
    QTest::newRow("a whole number") << QByteArray("[barrier]\ntimeout=2000\n") << "barrier/timeout" << text("2000")
                                    << "";
    // The blanks around the value are dropped: " 2000 " reads as "2000".
    QTest::newRow("blanks around it") << QByteArray("[barrier]\ntimeout = 2000 \n") << "barrier/timeout" << text("2000")
                                      << "";
    QTest::newRow("0 for no display-off")
        << QByteArray("[gui]\ndisplayOffMin=0\n") << "gui/displayOffMin" << text("0") << "";
    QTest::newRow("0 for a listener port the system picks")
        << QByteArray("[cameras]\nserverPort=0\n") << "cameras/serverPort" << text("0") << "";
    QTest::newRow("0 for a driver's wait without limit")
        << QByteArray("[terminal]\ncollectTimeoutSec=0\n") << "terminal/collectTimeoutSec" << text("0") << "";
    QTest::newRow("0 for a box never full")
        << QByteArray("[terminal]\nstorageBoxCapacity=0\n") << "terminal/storageBoxCapacity" << text("0") << "";
    QTest::newRow("0 for heartbeats every 30 s")
        << QByteArray("[card-bo]\nhbIntervalSec=0\n") << "card-bo/hbIntervalSec" << text("0") << "";
    QTest::newRow("0 for cameras never polled")
        << QByteArray("[cameras]\nstatusIntervalMsec=0\n") << "cameras/statusIntervalMsec" << text("0") << "";
    QTest::newRow("camera polls each second")
        << QByteArray("[cameras]\nstatusIntervalMsec=1000\n") << "cameras/statusIntervalMsec" << text("1000") << "";
    QTest::newRow("the largest") << QByteArray("[gui]\ndisplayOffMin=86400\n") << "gui/displayOffMin" << text("86400")
                                 << "";
    // "True" and "1" pass as booleans, while "yes" does not.
    QTest::newRow("a boolean in capitals") << QByteArray("[log]\nstderr=True\n") << "log/stderr" << text("True") << "";
    QTest::newRow("a boolean as 1") << QByteArray("[log]\nstderr=1\n") << "log/stderr" << text("1") << "";
    // Any text fits a key whose default is text.
    QTest::newRow("any text for a text") << QByteArray("[gui]\nlocale=1s\n") << "gui/locale" << text("1s") << "";
}

void TestConfig::fileValueThatDoesNotFit()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, key);
    QFETCH(QVariant, read);
    QFETCH(QString, said);

    writeInPlace(m_file, content);
    // What a plain reader sees of the key before the store touches the file, to compare with after
    // the store's own write.
    const QVariant written = readBack().value(key);
    MessageCapture capture;
    // Made directly: the file exists, so no creation warning comes to be ignored.
    Config config(m_file, ConfigDefaults::table());
    const QStringList warnings = capture.texts(QtWarningMsg);
    if (said.isEmpty()) {
        QCOMPARE(warnings, QStringList());
    } else {
        // Exactly one warning for the line. Its middle, the value as written, is left unchecked,
        // so " 2000 " or a list need not be spelled out here.
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith(
                     QStringLiteral("[Config] WARN: Invalid configuration value : ") + key + QLatin1Char('=')),
            qPrintable(warnings.first()));
        QVERIFY2(warnings.first().endsWith(QLatin1Char(' ') + said), qPrintable(warnings.first()));
    }
    // get gives the value in force: the default, the range's end, or the text as written.
    QCOMPARE(config.get(key), read);
    // The configuration document shows what is in force.
    const QJsonObject group = config.toJson().value(key.section('/', 0, 0)).toObject();
    QCOMPARE(group.value(key.section('/', 1)), QJsonValue::fromVariant(read));

    // The technician's line stays as written when the program writes the file.
    config.set(QStringLiteral("gui/showCursor"), false);
    // The line on disk is unchanged, so "1s" is still "1s", while get keeps the corrected value.
    QCOMPARE(readBack().value(key), written);
    QCOMPARE(config.get(key), read);
}

void TestConfig::fileMistakesWarnedOncePerLine()
{
    // The misspelled key comes after the last section, [mqtt], so it reads as mqtt/hostnmae.
    QByteArray content = QByteArray(smallFile) + "hostnmae=broker.lan\n";
    content.replace("level=2", "level=2s");
    writeInPlace(m_file, content);
    MessageCapture capture;
    auto config = std::make_unique<Config>(m_file, smallDefaults);
    // Both mistakes are reported at start, the invalid value first and then the unknown key.
    QCOMPARE(capture.texts(QtWarningMsg),
        (QStringList { "[Config] WARN: Invalid configuration value : log/level=2s (not a whole number), using the "
                       "default : 2",
            "[Config] WARN: Unknown configuration key : mqtt/hostnmae" }));
    QCOMPARE(config->get(QStringLiteral("log/level")), QVariant(2));
    // An unknown key is still taken.
    QCOMPARE(config->get(QStringLiteral("mqtt/hostnmae")), QVariant(QStringLiteral("broker.lan")));
    QSignalSpy changed(config.get(), &Config::configChanged);

    // Other lines edited: the mistakes, unchanged, are not said again.
    writeInPlace(m_file, content.replace("host=localhost", "host=h2").replace("hostnmae=broker.lan", "hostnmae=b2"));
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, watchTimeout);
    QCOMPARE(changed.at(0).at(0).toMap(),
        (QVariantMap { { QStringLiteral("mqtt/host"), QStringLiteral("h2") },
            { QStringLiteral("mqtt/hostnmae"), QStringLiteral("b2") } }));
    // Still two warnings: an unchanged mistaken line is not reported again.
    QCOMPARE(capture.texts(QtWarningMsg).size(), 2);
    QCOMPARE(config->get(QStringLiteral("log/level")), QVariant(2));

    // Another mistake on the line is said; the receivers hear of the value in force, here the technician's.
    writeInPlace(m_file, content.replace("level=2s", "level=9"));
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, watchTimeout);
    QCOMPARE(changed.at(1).at(0).toMap(), (QVariantMap { { QStringLiteral("log/level"), QStringLiteral("9") } }));
    QCOMPARE(capture.texts(QtWarningMsg).size(), 3);
    QCOMPARE(capture.texts(QtWarningMsg).last(),
        QStringLiteral("[Config] WARN: Invalid configuration value : log/level=9 (not from 0 to 4), kept as written"));

    // Mended, the line is in force.
    writeInPlace(m_file, content.replace("level=9", "level=4"));
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 3, watchTimeout);
    QCOMPARE(config->get(QStringLiteral("log/level")), QVariant(QStringLiteral("4")));
    QCOMPARE(capture.texts(QtWarningMsg).size(), 3);

    // A value set by the program is in force too, whatever the line held.
    writeInPlace(m_file, content.replace("level=4", "level=x"));
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 4, watchTimeout);
    QCOMPARE(config->get(QStringLiteral("log/level")), QVariant(2));
    // A value set by the program replaces the default that was standing in for the bad line.
    config->set(QStringLiteral("log/level"), 3);
    QCOMPARE(config->get(QStringLiteral("log/level")), QVariant(3));

    // A new store reads the same file with the same words, once.
    config.reset();
    // content still holds level=x and the misspelled key.
    writeInPlace(m_file, content);
    // A second capture while the first is alive: it empties the shared list, so only the new
    // store's messages are compared.
    MessageCapture again;
    config = std::make_unique<Config>(m_file, smallDefaults);
    QCOMPARE(again.texts(QtWarningMsg),
        (QStringList { "[Config] WARN: Invalid configuration value : log/level=x (not a whole number), using the "
                       "default : 2",
            "[Config] WARN: Unknown configuration key : mqtt/hostnmae" }));
}

void TestConfig::unreadableFileNotRead_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a pipe in its place at start") << "pipe"
                                                  << "not a regular file";
    // 1048576 bytes is 1 MiB, the size named in the expected reason.
    QTest::newRow("far larger than a configuration file at start") << "large"
                                                                   << "larger than 1048576 bytes";
    QTest::newRow("far larger than a configuration file, edited in") << "large edit"
                                                                     << "larger than 1048576 bytes";
}

void TestConfig::unreadableFileNotRead()
{
    // Neither waited on (a pipe would hold the program at its start for good) nor taken in whole; said once, and the
    // settings stay as they were.
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    // More than 2 MiB, with level=3; since level/log stays 2 at the end, nothing of this file was
    // taken.
    const QByteArray large = QByteArray(smallFile).replace("level=2", "level=3")
        + "[other]\nbig=" + QByteArray(2 * 1024 * 1024, 'x') + "\n";
    std::unique_ptr<Config> config;
    // In the edit case a store already runs on a normal file before the large one comes in.
    if (kind == QLatin1String("large edit")) {
        writeInPlace(m_file, smallFile);
        config = std::make_unique<Config>(m_file, smallDefaults);
    }
    // Made after any store, so that messages from the first start are not counted.
    MessageCapture capture;
    std::unique_ptr<QSignalSpy> changed;
    if (config)
        changed = std::make_unique<QSignalSpy>(config.get(), &Config::configChanged);
    if (kind == QLatin1String("pipe")) {
        // Opening a pipe for reading blocks until a writer comes, so the store is made on another
        // thread to keep the test thread free.
        QCOMPARE(::mkfifo(QFile::encodeName(m_file).constData(), 0600), 0);
        QThread* const here = QThread::currentThread();
        const OffThread start(
            [&] {
                config = std::make_unique<Config>(m_file, smallDefaults);
                // Called on the thread that made the store, the one thread allowed to move it, so
                // that the store's signals and timers belong to the test thread afterwards.
                config->moveToThread(here);
            },
            m_file);
        // The start must finish within the timeout, so the store did not wait on the pipe.
        QTRY_VERIFY_WITH_TIMEOUT(start.finished(), watchTimeout);
    } else if (kind == QLatin1String("large")) {
        writeInPlace(m_file, large);
        config = std::make_unique<Config>(m_file, smallDefaults);
    } else {
        // Renamed in, so the watched file is replaced by the large one in a single step; the
        // critical message shows it was seen and refused.
        replaceByRename(m_file, large);
        QTRY_VERIFY_WITH_TIMEOUT(!capture.texts(QtCriticalMsg).isEmpty(), watchTimeout);
    }
    // Exactly one error, naming the file and the reason.
    QCOMPARE(capture.texts(QtCriticalMsg),
        QStringList { QStringLiteral("[Config] ERROR: Configuration file not read : %1 : %2").arg(m_file, reason) });
    // The value stands as it was, at 2, not the 3 inside the refused file.
    QCOMPARE(config->get(QStringLiteral("log/level")).toInt(), 2);
    if (changed)
        QCOMPARE(changed->count(), 0);
    // The static check gives the same reason for the path as the store gave.
    QCOMPARE(Config::fileRefusal(m_file), reason);
}

// QTEST_GUILESS_MAIN runs a core application, whose event loop delivers the watcher's events while
// QTRY and QSignalSpy wait.
QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"

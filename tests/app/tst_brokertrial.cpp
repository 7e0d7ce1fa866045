#include "app/BrokerTrial.h"

#include "support/FileFaults.h"
#include "support/OffThread.h"
#include "support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

// The record of a broker change on trial as the controller keeps it on disk: written and read back whole and private
// to its owner, a file that holds no record a broker could take read as none with its reason, and the time a trial
// has left after a restart.

namespace {

QVariantMap settings(
    const QString& host, const QString& port, const QString& username = {}, const QString& password = {})
{
    return { { QStringLiteral("mqtt/host"), host }, { QStringLiteral("mqtt/port"), port },
        { QStringLiteral("mqtt/username"), username }, { QStringLiteral("mqtt/password"), password } };
}

const QDateTime Ends(QDate(2026, 3, 14), QTime(9, 27, 23, 250), Qt::UTC);

const BrokerTrial::Record Trial { settings(QStringLiteral("localhost"), QStringLiteral("1883"), QStringLiteral("lane"),
                                      QStringLiteral("s3cret")),
    settings(QStringLiteral("10.0.0.7"), QStringLiteral("18883")), Ends };

QByteArray contents(const QString& fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int modeOf(const QString& path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

} // namespace

class TestBrokerTrial : public QObject
{
    Q_OBJECT

private slots:
    void writtenAndRead();
    void unreadable_data();
    void unreadable();
    void somethingElseInItsPlace_data();
    void somethingElseInItsPlace();
    void writtenToDiskOrFalse();
    void remainingMs_data();
    void remainingMs();
};

void TestBrokerTrial::writtenAndRead()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = BrokerTrial::fileNameFor(dir.filePath(QStringLiteral("gui.conf")));
    QCOMPARE(file, dir.filePath(QStringLiteral("gui.conf.broker-trial")));
    const BrokerTrial trial(file);
    QVERIFY(!trial.read());

    const BrokerTrial::Record record { settings(QStringLiteral("localhost"), QStringLiteral("1883"),
                                           QStringLiteral("lane"), QStringLiteral("s3cret")),
        settings(QStringLiteral("10.0.0.7"), QStringLiteral("18883")), Ends };
    QVERIFY(trial.write(record));
    // It holds the passwords: its owner's alone.
    const QFile::Permissions modes = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(QFile::permissions(file) & modes, QFile::Permissions(QFile::ReadOwner | QFile::WriteOwner));
    QString why = QStringLiteral("unset");
    const std::optional<BrokerTrial::Record> read = trial.read(&why);
    QVERIFY(read);
    QCOMPARE(*read, record);
    QCOMPARE(why, QString());

    // Written anew whole.
    BrokerTrial::Record next = record;
    next.trying = settings(QStringLiteral("10.0.0.8"), QStringLiteral("1884"));
    QVERIFY(trial.write(next));
    QCOMPARE(*trial.read(), next);

    QVERIFY(trial.remove());
    QVERIFY(!QFile::exists(file));
    QVERIFY(!trial.read());
    QVERIFY(trial.remove());
}

void TestBrokerTrial::unreadable_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("why");

    const QByteArray working = R"("working": {"host": "localhost", "port": 1883, "username": "", "password": ""})";
    const QByteArray trying = R"("trying": {"host": "10.0.0.7", "port": 18883, "username": "", "password": ""})";
    const QByteArray ends = R"("ends": "2026-03-14T09:27:23.250Z")";
    const auto record = [](const QByteArray& a, const QByteArray& b, const QByteArray& c) -> QByteArray {
        return '{' + a + ',' + b + ',' + c + '}';
    };
    QTest::newRow("not JSON") << QByteArray("working=localhost") << "not a JSON object";
    QTest::newRow("an array") << QByteArray("[1]") << "not a JSON object";
    QTest::newRow("larger than the limit")
        << QByteArray("{\"pad\": \"" + QByteArray(int(BrokerTrial::MaxFileSize), 'x') + "\"}")
        << "larger than 16384 bytes";
    QTest::newRow("no working settings") << QByteArray('{' + trying + ',' + ends + '}') << "working : not an object";
    QTest::newRow("a port as text") << record(
        working, R"("trying": {"host": "h", "port": "18883", "username": "", "password": ""})", ends)
                                    << "trying/port : not a port from 1 to 65535";
    QTest::newRow("port 0") << record(R"("working": {"host": "h", "port": 0, "username": "", "password": ""})", trying,
        ends) << "working/port : not a port from 1 to 65535";
    QTest::newRow("a port with a fraction")
        << record(working, R"("trying": {"host": "h", "port": 1883.5, "username": "", "password": ""})", ends)
        << "trying/port : not a port from 1 to 65535";
    QTest::newRow("an empty host") << record(
        R"("working": {"host": " ", "port": 1883, "username": "", "password": ""})", trying, ends)
                                   << "working/host : empty";
    QTest::newRow("a password longer than any setting") << record(working,
        R"("trying": {"host": "h", "port": 1883, "username": "", "password": ")" + QByteArray(1025, 'p') + "\"}", ends)
                                                        << "trying/password : not a text of up to 1024 characters";
    QTest::newRow("no user name") << record(working, R"("trying": {"host": "h", "port": 1883, "password": ""})", ends)
                                  << "trying/username : not a text of up to 1024 characters";
    QTest::newRow("no end") << QByteArray('{' + working + ',' + trying + '}') << "ends : not a date and time";
    QTest::newRow("an end that is no time")
        << record(working, trying, R"("ends": "soon")") << "ends : not a date and time";
}

void TestBrokerTrial::unreadable()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, why);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("gui.conf.broker-trial"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    QCOMPARE(out.write(contents), contents.size());
    out.close();

    QString reason;
    QVERIFY(!BrokerTrial(file).read(&reason));
    QCOMPARE(reason, why);
}

void TestBrokerTrial::somethingElseInItsPlace_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");
    QTest::addColumn<bool>("written");

    QTest::newRow("a pipe") << "pipe"
                            << "not a regular file" << false;
    QTest::newRow("a folder") << "folder"
                              << "not a regular file" << false;
    // The record takes the link's place: the file it named keeps what it holds, and its mode.
    QTest::newRow("a symbolic link") << "link"
                                     << "a symbolic link" << true;
}

void TestBrokerTrial::somethingElseInItsPlace()
{
    // Neither waited on nor read through, nor written into: a pipe held the start for good, a link had its target
    // overwritten with the passwords and made private, a folder lost every record without a word.
    QFETCH(QString, kind);
    QFETCH(QString, why);
    QFETCH(bool, written);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("gui.conf.broker-trial"));
    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    const QByteArray elsewhere = "{\"working\": {}, \"kept\": true}\n";
    if (kind == QLatin1String("pipe")) {
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(QDir(file).filePath(QStringLiteral("inside"))));
    } else {
        QFile out(target);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(elsewhere) == elsewhere.size());
        out.close();
        QVERIFY(
            QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        QVERIFY(QFile::link(target, file));
    }

    const BrokerTrial trial(file);
    bool read = true;
    bool wrote = false;
    QString reason;
    QString writeReason;
    {
        const OffThread work(
            [&] {
                read = trial.read(&reason).has_value();
                wrote = trial.write(Trial, &writeReason);
            },
            kind == QLatin1String("pipe") ? file : QString());
        QTRY_VERIFY_WITH_TIMEOUT(work.finished(), WaitUntilDefaultMs);
    }
    QVERIFY(!read);
    QCOMPARE(reason, why);
    QCOMPARE(wrote, written);
    QCOMPARE(writeReason.isEmpty(), written);
    if (kind == QLatin1String("link")) {
        QCOMPARE(contents(target), elsewhere);
        QCOMPARE(modeOf(target), 0644);
        QVERIFY(!QFileInfo(file).isSymLink());
        QCOMPARE(*trial.read(), Trial);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QFileInfo(file).isDir());
        QVERIFY(QFileInfo::exists(QDir(file).filePath(QStringLiteral("inside"))));
    } else {
        QVERIFY(!QFileInfo(file).isFile() && !QFileInfo(file).isDir());
    }
}

void TestBrokerTrial::writtenToDiskOrFalse()
{
    // The record counts once it is on disk: the file synced before it takes the record's name, and its folder after.
    // A write the disk does not take says so and leaves the record before it whole.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("gui.conf.broker-trial"));
    const BrokerTrial trial(file);
    clearSyncedPaths();
    QVERIFY(trial.write(Trial));
    const QString folder = QFileInfo(dir.path()).canonicalFilePath();
    const QStringList synced = syncedPaths();
    QCOMPARE(synced.size(), 2);
    QVERIFY2(
        synced.first().startsWith(QFileInfo(file).canonicalFilePath() + QLatin1Char('.')), qPrintable(synced.first()));
    QCOMPARE(synced.last(), folder);

    BrokerTrial::Record next = Trial;
    next.ends = Ends.addSecs(60);
    QString why;
    {
        const FileSizeLimit full(64);
        QVERIFY(!trial.write(next, &why));
    }
    QCOMPARE(why, QString::fromLocal8Bit(std::strerror(EFBIG)));
    QCOMPARE(*trial.read(), Trial);
    // Nothing left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QFileInfo(file).fileName() });
}

void TestBrokerTrial::remainingMs_data()
{
    QTest::addColumn<QDateTime>("ends");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<int>("windowMs");
    QTest::addColumn<int>("remaining");

    QTest::newRow("inside the trial") << Ends << Ends.addMSecs(-1500) << 30000 << 1500;
    QTest::newRow("at its end") << Ends << Ends << 30000 << 0;
    QTest::newRow("ended while the program was stopped") << Ends << Ends.addSecs(3600) << 30000 << 0;
    // A clock set back since the trial began: no longer than a trial of this run.
    QTest::newRow("longer than a whole trial") << Ends << Ends.addSecs(-3600) << 30000 << 30000;
    QTest::newRow("the same time in another zone")
        << Ends << Ends.addMSecs(-1500).toOffsetFromUtc(7200) << 30000 << 1500;
    QTest::newRow("no end") << QDateTime() << Ends << 30000 << 0;
}

void TestBrokerTrial::remainingMs()
{
    QFETCH(QDateTime, ends);
    QFETCH(QDateTime, now);
    QFETCH(int, windowMs);
    QFETCH(int, remaining);

    QCOMPARE(BrokerTrial::remainingMs(ends, now, windowMs), remaining);
}

QTEST_GUILESS_MAIN(TestBrokerTrial)
#include "tst_brokertrial.moc"

#include "common/Utils.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QSettings>
#include <QTemporaryDir>

#include <QTest>
#include <limits>
#include <memory>

#include <sys/stat.h>

class TestUtils : public QObject
{
    Q_OBJECT

private slots:
    void levelToStr_data();
    void levelToStr();
    void strToJson_data();
    void strToJson();
    void dateToJson_data();
    void dateToJson();
    void randomStaysInRange_data();
    void randomStaysInRange();
    void randomIsBellShaped();
    void cappedMsec_data();
    void cappedMsec();
    void printable_data();
    void printable();
    void printableTextIsCut_data();
    void printableTextIsCut();
    void withoutPasswords_data();
    void withoutPasswords();
    void textForms();
    void checkSmallFile_data();
    void checkSmallFile();
    void userSettingsFileAsQSettingsNamesIt_data();
    void userSettingsFileAsQSettingsNamesIt();
};

void TestUtils::levelToStr_data()
{
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("word");
    QTest::newRow("negative") << -5 << "EMPTY";
    QTest::newRow("0") << 0 << "EMPTY";
    QTest::newRow("9") << 9 << "EMPTY";
    QTest::newRow("10") << 10 << "LOW";
    QTest::newRow("24") << 24 << "LOW";
    QTest::newRow("25") << 25 << "OK";
    QTest::newRow("74") << 74 << "OK";
    QTest::newRow("75") << 75 << "ALMOST_FULL";
    QTest::newRow("89") << 89 << "ALMOST_FULL";
    QTest::newRow("90") << 90 << "FULL";
    QTest::newRow("150") << 150 << "FULL";
}

void TestUtils::levelToStr()
{
    QFETCH(int, percent);
    QFETCH(QString, word);
    QCOMPARE(Utils::levelToStr(percent), word);
}

void TestUtils::strToJson_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("nullValues");
    QTest::addColumn<QJsonValue>("expected");
    const QJsonValue null(QJsonValue::Null);
    QTest::newRow("empty") << QString() << QStringList() << null;
    QTest::newRow("empty with list") << QString("") << QStringList { "N/A" } << null;
    QTest::newRow("listed value") << "N/A" << QStringList { "none", "N/A" } << null;
    QTest::newRow("other case is kept") << "n/a" << QStringList { "N/A" } << QJsonValue("n/a");
    QTest::newRow("plain text") << "ABC123" << QStringList() << QJsonValue("ABC123");
    QTest::newRow("blank is text") << " " << QStringList() << QJsonValue(" ");
}

void TestUtils::strToJson()
{
    QFETCH(QString, text);
    QFETCH(QStringList, nullValues);
    QFETCH(QJsonValue, expected);
    QCOMPARE(Utils::strToJson(text, nullValues), expected);
}

void TestUtils::dateToJson_data()
{
    QTest::addColumn<QDateTime>("dateTime");
    QTest::addColumn<QJsonValue>("expected");
    const QDate date(2026, 3, 14);
    const QTime time(15, 9, 26, 535);
    QTest::newRow("null") << QDateTime() << QJsonValue(QJsonValue::Null);
    QTest::newRow("utc drops milliseconds") << QDateTime(date, time, Qt::UTC) << QJsonValue("2026-03-14T15:09:26Z");
    QTest::newRow("offset") << QDateTime(date, time, Qt::OffsetFromUTC, 2 * 3600)
                            << QJsonValue("2026-03-14T15:09:26+02:00");
    QTest::newRow("local time has no zone")
        << QDateTime(date, time, Qt::LocalTime) << QJsonValue("2026-03-14T15:09:26");
}

void TestUtils::dateToJson()
{
    QFETCH(QDateTime, dateTime);
    QFETCH(QJsonValue, expected);
    QCOMPARE(Utils::dateToJson(dateTime), expected);
}

void TestUtils::randomStaysInRange_data()
{
    QTest::addColumn<int>("min");
    QTest::addColumn<int>("max");
    QTest::newRow("1..10") << 1 << 10;
    QTest::newRow("single value") << 5 << 5;
    QTest::newRow("negative range") << -20 << -10;
    // The middle and spread of the full range must be computed without overflow.
    QTest::newRow("full int range") << std::numeric_limits<int>::min() << std::numeric_limits<int>::max();
}

void TestUtils::randomStaysInRange()
{
    QFETCH(int, min);
    QFETCH(int, max);
    for (int i = 0; i < 2000; ++i) {
        const int value = Utils::random(min, max);
        QVERIFY2(value >= min && value <= max, qPrintable(QString::number(value)));
    }
}

void TestUtils::randomIsBellShaped()
{
    QMap<int, int> counts;
    for (int i = 0; i < 20000; ++i)
        ++counts[Utils::random(1, 10)];
    // The middle values are drawn far more often than the edges.
    QVERIFY(counts.value(5) > 2 * counts.value(1));
    QVERIFY(counts.value(6) > 2 * counts.value(10));
    QVERIFY(counts.value(5) + counts.value(6) > counts.value(1) + counts.value(2) + counts.value(9) + counts.value(10));
}

void TestUtils::cappedMsec_data()
{
    QTest::addColumn<qint64>("count");
    QTest::addColumn<qint64>("unitMs");
    QTest::addColumn<int>("msec");
    QTest::newRow("seconds") << qint64(5) << qint64(1000) << 5000;
    QTest::newRow("0 is no limit") << qint64(0) << qint64(1000) << 0;
    QTest::newRow("negative is no limit") << qint64(-3) << qint64(1000) << 0;
    QTest::newRow("short test seconds") << qint64(7) << qint64(100) << 700;
    QTest::newRow("int seconds overflow 32 bits")
        << qint64(std::numeric_limits<int>::max()) << qint64(1000) << std::numeric_limits<int>::max();
    QTest::newRow("product beyond 64 bits")
        << std::numeric_limits<qint64>::max() << qint64(1000) << std::numeric_limits<int>::max();
    QTest::newRow("largest interval exactly")
        << qint64(std::numeric_limits<int>::max()) << qint64(1) << std::numeric_limits<int>::max();
}

void TestUtils::cappedMsec()
{
    QFETCH(qint64, count);
    QFETCH(qint64, unitMs);
    QFETCH(int, msec);
    QCOMPARE(Utils::cappedMsec(count, unitMs), msec);
}

void TestUtils::printable_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("line");
    QTest::newRow("plain") << QByteArray("04A1B2C3D4E5F6") << "04A1B2C3D4E5F6";
    QTest::newRow("forged line") << QByteArray("AB\n[RFID] Card removed\r") << "AB\\n[RFID] Card removed\\r";
    QTest::newRow("escape codes") << QByteArray("\x1b[31mred\x7f\t") << "\\x1b[31mred\\x7f\\t";
    QTest::newRow("C1 control and line separator") << QByteArray("a\xc2\x9b"
                                                                 "1m\xe2\x80\xa8"
                                                                 "b")
                                                   << "a\\u{009b}1m\\u{2028}b";
    QTest::newRow("direction override") << QByteArray("\xe2\x80\xae"
                                                      "evil")
                                        << "\\u{202e}evil";
    QTest::newRow("emoji kept") << QByteArray("\xf0\x9f\x9a\x9b") << QString::fromUtf8("\xf0\x9f\x9a\x9b");
    QTest::newRow("utf-8 kept") << QByteArray("\xce\xb1\xce\xb2") << QString::fromUtf8("\xce\xb1\xce\xb2");
    QTest::newRow("cut with its size") << QByteArray(600, 'x') << QString(512, QLatin1Char('x')) + "... (600 bytes)";
}

void TestUtils::printable()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, line);
    QCOMPARE(Utils::printable(text), line);
}

void TestUtils::printableTextIsCut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");
    QTest::newRow("plain") << QString(20, QLatin1Char('x')) << QString(8, QLatin1Char('x')) + "... (20 characters)";
    QTest::newRow("escaped before the cut") << QStringLiteral("ab\ncdefghij") << "ab\\ncdefg... (11 characters)";
    QTest::newRow("line break after the cut") << QStringLiteral("abcdefgh\nij") << "abcdefgh... (11 characters)";
    QTest::newRow("exactly the limit") << QStringLiteral("abcdefgh") << "abcdefgh";
}

void TestUtils::printableTextIsCut()
{
    QFETCH(QString, text);
    QFETCH(QString, line);
    QCOMPARE(Utils::printable(text, 8), line);
}

void TestUtils::textForms()
{
    QCOMPARE(Utils::boolText(true), QStringLiteral("true"));
    QCOMPARE(Utils::boolText(false), QStringLiteral("false"));
    QCOMPARE(Utils::jsonText(QJsonObject { { "b", 1 }, { "a", "x" } }), QStringLiteral(R"({"a":"x","b":1})"));
    QCOMPARE(Utils::jsonText(QJsonArray { 1, true }), QStringLiteral("[1,true]"));
    QCOMPARE(Utils::jsonText(QJsonValue(QStringLiteral("Timeout"))), QStringLiteral("Timeout"));
    QCOMPARE(Utils::jsonText(QJsonValue(12.5)), QStringLiteral("12.5"));
    QCOMPARE(Utils::jsonText(QJsonValue(QJsonValue::Null)), QStringLiteral("null"));
    struct Tag
    {
        QString uid() const { return m_uid; }
        QString m_uid;
    };
    const auto tag = std::make_shared<Tag>(Tag { QStringLiteral("AB\ncd") });
    QCOMPARE(Utils::uidOrNone(tag), QStringLiteral("AB\\ncd"));
    QCOMPARE(Utils::uidOrNone(std::shared_ptr<Tag>()), QStringLiteral("<none>"));
}

void TestUtils::checkSmallFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("followLinks");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("refusal");
    const int missing = Utils::SmallFile::Missing;
    const int regular = Utils::SmallFile::Regular;
    const int link = Utils::SmallFile::Link;
    const int refused = Utils::SmallFile::Refused;
    QTest::newRow("missing") << "missing" << false << missing << "";
    QTest::newRow("small file") << "small" << false << regular << "";
    QTest::newRow("file at the limit") << "limit" << false << regular << "";
    QTest::newRow("file past the limit") << "past" << false << refused << "larger than 100 bytes";
    QTest::newRow("folder") << "folder" << false << refused << "not a regular file";
    QTest::newRow("pipe") << "pipe" << false << refused << "not a regular file";
    QTest::newRow("link, not followed") << "link" << false << link << "a symbolic link";
    QTest::newRow("link, followed") << "link" << true << regular << "";
    QTest::newRow("link to a pipe, followed") << "link to pipe" << true << refused << "not a regular file";
    QTest::newRow("link to nothing, followed") << "dangling" << true << missing << "";
}

void TestUtils::checkSmallFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, followLinks);
    QFETCH(int, state);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("file"));
    const QString small = dir.filePath(QStringLiteral("small"));
    const QString pipe = dir.filePath(QStringLiteral("pipe"));
    QFile file(small);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("x=1\n") == 4);
    file.close();
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    if (kind == QLatin1String("small"))
        QVERIFY(QFile::copy(small, path));
    else if (kind == QLatin1String("limit") || kind == QLatin1String("past"))
        QVERIFY(QFile::copy(small, path) && QFile::resize(path, kind == QLatin1String("limit") ? 100 : 101));
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));
    else if (kind == QLatin1String("pipe"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(small, path));
    else if (kind == QLatin1String("link to pipe"))
        QVERIFY(QFile::link(pipe, path));
    else if (kind == QLatin1String("dangling"))
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nothing")), path));

    const Utils::SmallFile checked = Utils::checkSmallFile(path, 100, followLinks);
    QCOMPARE(int(checked.state), state);
    QCOMPARE(checked.refusal, refusal);
}

void TestUtils::userSettingsFileAsQSettingsNamesIt_data()
{
    QTest::addColumn<QString>("organisation");
    QTest::addColumn<QString>("application");
    QTest::newRow("both named") << "orvo"
                                << "prax-card-bo";
    QTest::newRow("no organisation") << ""
                                     << "tst_utils";
    QTest::newRow("no application") << "orvo"
                                    << "";
    QTest::newRow("neither") << ""
                             << "";
}

void TestUtils::userSettingsFileAsQSettingsNamesIt()
{
    QFETCH(QString, organisation);
    QFETCH(QString, application);
    QCOMPARE(Utils::userSettingsFile(organisation, application), QSettings(organisation, application).fileName());
}

QTEST_GUILESS_MAIN(TestUtils)
void TestUtils::withoutPasswords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    QTest::newRow("Qt's error text")
        << "Error transferring http://lane:s3cretpw@127.0.0.1:8080/nothing-here - server replied: File not found"
        << "Error transferring http://lane:****@127.0.0.1:8080/nothing-here - server replied: File not found";
    QTest::newRow("@ in the password") << "https://lane:s3cr@t@bus.lan:9443/app/version"
                                       << "https://lane:****@bus.lan:9443/app/version";
    QTest::newRow("several @ and : in the password") << "http://u:a:b@c@d@host/"
                                                     << "http://u:****@host/";
    QTest::newRow("encoded @") << "http://lane:s3cr%40t@host/x"
                               << "http://lane:****@host/x";
    QTest::newRow("no path") << "rtsp://admin:Cam3ra@10.0.0.5"
                             << "rtsp://admin:****@10.0.0.5";
    QTest::newRow("two URLs") << "from http://a:p1@h1/x to http://b:p2@h2/y"
                              << "from http://a:****@h1/x to http://b:****@h2/y";
    QTest::newRow("URL in a query") << "http://h/x?next=http://u:p@h2/"
                                    << "http://h/x?next=http://u:****@h2/";
    QTest::newRow("quoted") << "{\"url\":\"http://u:pw@h/\"}"
                            << "{\"url\":\"http://u:****@h/\"}";
    QTest::newRow("user without password") << "http://lane@host/x"
                                           << "http://lane@host/x";
    QTest::newRow("port, no user") << "http://host:8080/a"
                                   << "http://host:8080/a";
    QTest::newRow("no URL") << "Connection refused"
                            << "Connection refused";
    QTest::newRow("empty") << ""
                           << "";
}

void TestUtils::withoutPasswords()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(Utils::withoutPasswords(text), shown);
}

#include "tst_utils.moc"

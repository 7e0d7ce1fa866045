/*
 * Tests Backend::Transaction with Qt Test: the JSON body it uploads, the mapping between types and
 * wire names, its generated identifiers, the factory's defaults and its log line. Each data-driven
 * slot pairs a `_data` table with a test that fetches one row at a time. The toJson rows may set a
 * process time zone through TimeZoneScope, which puts the earlier zone back when that row's test
 * returns. The helper upload() builds the seven-key object that every toJson row expects.
 */
#include "backend/Transaction.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <ctime>

using Backend::Transaction;

// Registering the enum lets it serve as a QTest column type and be read back with QFETCH.
Q_DECLARE_METATYPE(Transaction::Type)

namespace {

// Matches a lower-case version-4 UUID without braces: the version digit 4 starts the third group
// and the fourth group starts with 8, 9, a or b.
const QRegularExpression kUuidForm(
    QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));

// Sets the process's time zone for one test and puts the one it found back afterwards.
class TimeZoneScope
{
public:
    // Both members are read before anything changes, so the destructor can restore the earlier
    // state; an empty zone leaves TZ alone and the row runs in whatever zone the process already
    // has.
    explicit TimeZoneScope(const QByteArray& zone)
        : m_hadZone(qEnvironmentVariableIsSet("TZ"))
        , m_previous(qgetenv("TZ"))
    {
        if (!zone.isEmpty())
            apply(zone);
    }
    // An unset TZ is unset again rather than set to an empty value, so the process ends up as it
    // was before the test.
    ~TimeZoneScope()
    {
        if (m_hadZone)
            apply(m_previous);
        else
            qunsetenv("TZ");
        // tzset() makes the C library read TZ again; without it, later rows could still convert
        // local time in this test's zone.
        tzset();
    }
    // Copying is deleted so that two scopes can never both restore the zone.
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    static void apply(const QByteArray& zone)
    {
        qputenv("TZ", zone);
        tzset();
    }

    bool m_hadZone;
    QByteArray m_previous;
};

// errorDetails is a QJsonValue so rows can expect either null or a string, and vorezId lands under
// the key vorezDbRecordId.
QJsonObject upload(const QString& type, const QString& timestamp, const QString& serial, const QString& card,
    const QString& uuid, const QString& vorezId, const QJsonValue& errorDetails)
{
    return QJsonObject {
        { QStringLiteral("type"), type },
        { QStringLiteral("timestamp"), timestamp },
        { QStringLiteral("deviceSerial"), serial },
        { QStringLiteral("cardUid"), card },
        { QStringLiteral("transactionUid"), uuid },
        { QStringLiteral("vorezDbRecordId"), vorezId },
        { QStringLiteral("errorDetails"), errorDetails },
    };
}

} // namespace

class TestTransaction : public QObject
{
    Q_OBJECT

private slots:
    void toJson_data();
    void toJson();
    void strToType_data();
    void strToType();
    void typeToStrOutsideTheMap();
    void createUid();
    void create();
    void toString_data();
    void toString();
};

void TestTransaction::toJson_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<Transaction::Type>("type");
    QTest::addColumn<QDateTime>("timestamp");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("errorDetails");
    QTest::addColumn<QJsonObject>("expected");

    const QString uuid = QStringLiteral("0b7c2a4e-51d3-4c6f-9a0e-2f1d8b3c4e5a");
    // Qt::UTC makes the expected "Z" text hold whatever zone the process runs in.
    const QDateTime utc(QDate(2024, 3, 5), QTime(7, 15, 30), Qt::UTC);
    const QJsonValue null(QJsonValue::Null);

    // Only an error report sends its text: these rows set text on other types and still expect
    // null.
    QTest::newRow("issuance, error text not sent")
        << QByteArray() << Transaction::Issuance << utc << "SN-0042"
        << "04A1B2C3D4E5F6"
        << "ignored" << upload("ISSUANCE", "2024-03-05T07:15:30Z", "SN-0042", "04A1B2C3D4E5F6", uuid, uuid, null);
    QTest::newRow("scan, error text not sent")
        << QByteArray() << Transaction::Scan << utc << "SN-0042"
        << "04A1"
        << "Card not taken" << upload("SCAN", "2024-03-05T07:15:30Z", "SN-0042", "04A1", uuid, uuid, null);
    QTest::newRow("collection") << QByteArray() << Transaction::Collection << utc << "SN-0042"
                                << "04A1"
                                << ""
                                << upload("COLLECTION", "2024-03-05T07:15:30Z", "SN-0042", "04A1", uuid, uuid, null);
    QTest::newRow("error report with text") << QByteArray() << Transaction::ErrorReport << utc << "SN-0042"
                                            << "04A1"
                                            << "Card not taken"
                                            << upload("ERROR_REPORT", "2024-03-05T07:15:30Z", "SN-0042", "04A1", uuid,
                                                   uuid, QStringLiteral("Card not taken"));
    // An empty text on an error report goes out as a string, not null, which tells it apart from
    // the other types.
    QTest::newRow("error report with empty text, a string")
        << QByteArray() << Transaction::ErrorReport << utc << "SN-0042"
        << "04A1"
        << "" << upload("ERROR_REPORT", "2024-03-05T07:15:30Z", "SN-0042", "04A1", uuid, uuid, QString());
    // "<+03>-3" is three hours ahead of UTC in the POSIX form, which needs no zone files.
    QTest::newRow("local time three hours ahead of UTC")
        << QByteArray("<+03>-3") << Transaction::Issuance
        << QDateTime(QDate(2024, 3, 5), QTime(10, 15, 30), Qt::LocalTime) << "SN-0042"
        << "04A1"
        << "" << upload("ISSUANCE", "2024-03-05T07:15:30Z", "SN-0042", "04A1", uuid, uuid, null);
    // 01:00 on 1 January 2024 at UTC+3 is 22:00 UTC on 31 December 2023, so the date and the year
    // both roll back.
    QTest::newRow("local time across midnight")
        << QByteArray("<+03>-3") << Transaction::Scan << QDateTime(QDate(2024, 1, 1), QTime(1, 0, 0), Qt::LocalTime)
        << "SN-0042"
        << "04A1"
        << "" << upload("SCAN", "2023-12-31T22:00:00Z", "SN-0042", "04A1", uuid, uuid, null);
    // 07:15:30.999 is cut to 07:15:30, not rounded up to :31.
    QTest::newRow("fractions of a second dropped")
        << QByteArray() << Transaction::Issuance << QDateTime(QDate(2024, 3, 5), QTime(7, 15, 30, 999), Qt::UTC)
        << "SN-0042"
        << "04A1"
        << "" << upload("ISSUANCE", "2024-03-05T07:15:30Z", "SN-0042", "04A1", uuid, uuid, null);
    // A null QDateTime gives an empty timestamp that is still a string, as the type check in
    // toJson requires.
    QTest::newRow("null timestamp") << QByteArray() << Transaction::ErrorReport << QDateTime() << "SN-0042"
                                    << "04A1"
                                    << "No card"
                                    << upload("ERROR_REPORT", "", "SN-0042", "04A1", uuid, uuid, "No card");
    QTest::newRow("empty fields") << QByteArray() << Transaction::Issuance << utc << ""
                                  << ""
                                  << "" << upload("ISSUANCE", "2024-03-05T07:15:30Z", "", "", uuid, uuid, null);
}

void TestTransaction::toJson()
{
    QFETCH(QByteArray, zone);
    QFETCH(Transaction::Type, type);
    QFETCH(QDateTime, timestamp);
    QFETCH(QString, serial);
    QFETCH(QString, card);
    QFETCH(QString, errorDetails);
    QFETCH(QJsonObject, expected);

    // The scope lives until toJson returns, so the conversion inside transaction.toJson() runs in
    // this row's zone.
    const TimeZoneScope scope(zone);
    // Built as the engines build it: the passage's uuid is also the external record id.
    Transaction transaction;
    transaction.setType(type);
    transaction.setTimestamp(timestamp);
    transaction.setDeviceSerial(serial);
    transaction.setCardUid(card);
    // The uuid comes from the row itself, so the table and the setters cannot disagree.
    transaction.setUuid(expected.value(QStringLiteral("transactionUid")).toString());
    transaction.setVorezDbId(expected.value(QStringLiteral("transactionUid")).toString());
    transaction.setErrorDetails(errorDetails);
    // Bookkeeping gets non-default values here so that the size check below proves none of it
    // reaches the body.
    transaction.sendDetails().sendAttempts = 4;
    transaction.sendDetails().respData = QJsonObject { { QStringLiteral("errorCode"), QStringLiteral("X") } };

    const QJsonObject json = transaction.toJson();
    QCOMPARE(json, expected);
    // Empty texts are strings, never null, and nothing of the bookkeeping is sent.
    for (const QString& key :
        { QStringLiteral("deviceSerial"), QStringLiteral("cardUid"), QStringLiteral("timestamp") })
        QVERIFY2(json.value(key).isString(), qPrintable(key));
    // Seven keys, exactly the ones upload() builds.
    QCOMPARE(json.size(), 7);
}

void TestTransaction::strToType_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Transaction::Type>("type");
    QTest::newRow("ISSUANCE") << "ISSUANCE" << Transaction::Issuance;
    QTest::newRow("SCAN") << "SCAN" << Transaction::Scan;
    // Matching ignores case, so lower and mixed case resolve to their types.
    QTest::newRow("scan in lower case") << "scan" << Transaction::Scan;
    QTest::newRow("COLLECTION") << "COLLECTION" << Transaction::Collection;
    QTest::newRow("ERROR_REPORT") << "ERROR_REPORT" << Transaction::ErrorReport;
    QTest::newRow("error_report in lower case") << "error_report" << Transaction::ErrorReport;
    QTest::newRow("mixed case") << "Error_Report" << Transaction::ErrorReport;
    // Unknown text, including empty, a padded name or the enum's own name, falls back to Issuance.
    QTest::newRow("empty") << "" << Transaction::Issuance;
    QTest::newRow("not a wire name") << "REFUND" << Transaction::Issuance;
    QTest::newRow("enum name, not wire name") << "ErrorReport" << Transaction::Issuance;
    QTest::newRow("surrounding blank") << " SCAN" << Transaction::Issuance;
}

void TestTransaction::strToType()
{
    QFETCH(QString, text);
    QFETCH(Transaction::Type, type);
    QCOMPARE(Transaction::strToType(text), type);
    // Every type comes back from its own wire name.
    QCOMPARE(Transaction::strToType(Transaction::typeToStr(type)), type);
}

void TestTransaction::typeToStrOutsideTheMap()
{
    // Values outside the mapped types, above and below, give an empty string rather than a name.
    QCOMPARE(Transaction::typeToStr(Transaction::Type(4)), QString());
    QCOMPARE(Transaction::typeToStr(Transaction::Type(-1)), QString());
    QCOMPARE(Transaction::typeToStr(Transaction::ErrorReport), QStringLiteral("ERROR_REPORT"));
}

void TestTransaction::createUid()
{
    QSet<QString> seen;
    // A hundred ids: each 36 characters, each in version-4 form, and all distinct once collected
    // in the set.
    for (int i = 0; i < 100; ++i) {
        const QString uid = Transaction::createUid();
        QCOMPARE(uid.size(), 36);
        QVERIFY2(kUuidForm.match(uid).hasMatch(), qPrintable(uid));
        seen.insert(uid);
    }
    QCOMPARE(seen.size(), 100);
}

void TestTransaction::create()
{
    // A second of margin on each side lets the check pass even if the clock ticks during the call
    // or seconds are cut off.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const Transaction::Ptr transaction = Transaction::create(
        Transaction::ErrorReport, QStringLiteral("SN-0042"), QStringLiteral("04A1"), QStringLiteral("Card not taken"));
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);

    QVERIFY(transaction);
    // With no parent, the returned shared pointer alone owns the object.
    QVERIFY(!transaction->parent());
    QCOMPARE(transaction->type(), Transaction::ErrorReport);
    QCOMPARE(transaction->deviceSerial(), QStringLiteral("SN-0042"));
    QCOMPARE(transaction->cardUid(), QStringLiteral("04A1"));
    QCOMPARE(transaction->errorDetails(), QStringLiteral("Card not taken"));
    // The factory sets the external record id to "0", unlike the engine-built object in toJson,
    // which reuses the uuid.
    QCOMPARE(transaction->vorezDbId(), QStringLiteral("0"));
    QVERIFY2(kUuidForm.match(transaction->uuid()).hasMatch(), qPrintable(transaction->uuid()));
    // The factory stamps local time, which is why toJson must convert local times to UTC.
    QCOMPARE(transaction->timestamp().timeSpec(), Qt::LocalTime);
    QVERIFY(transaction->timestamp() >= before && transaction->timestamp() <= after);

    const Transaction::SendDetails& details = transaction->sendDetails();
    // A new transaction waits as PENDING with no dates, no attempts and no response.
    QCOMPARE(details.sendStatus, QStringLiteral("PENDING"));
    QVERIFY(details.sendDate.isNull());
    QVERIFY(details.sendSchedDate.isNull());
    QCOMPARE(details.sendAttempts, 0);
    QCOMPARE(details.respStatus, 0);
    QVERIFY(details.respData.isEmpty());

    // A second transaction, even one with empty fields, gets its own uuid.
    QVERIFY(Transaction::create(Transaction::Scan, {}, {}, {})->uuid() != transaction->uuid());
}

void TestTransaction::toString_data()
{
    QTest::addColumn<Transaction::Type>("type");
    QTest::addColumn<QDateTime>("timestamp");
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("expected");
    const QString uuid = QStringLiteral("0b7c2a4e-51d3-4c6f-9a0e-2f1d8b3c4e5a");
    // Local time shows no zone suffix and loses its milliseconds: 10:15:30.250 appears as
    // 10:15:30.
    QTest::newRow("local time, no zone suffix")
        << Transaction::ErrorReport << QDateTime(QDate(2024, 3, 5), QTime(10, 15, 30, 250), Qt::LocalTime) << "04A1"
        << uuid + " (type=ERROR_REPORT, cardUid=04A1, created=2024-03-05T10:15:30)";
    // A null timestamp and an empty card leave nothing after their '='.
    QTest::newRow("null timestamp, no card")
        << Transaction::Issuance << QDateTime() << "" << uuid + " (type=ISSUANCE, cardUid=, created=)";
    // A card identifier is text from outside: it must not start a forged line.
    QTest::newRow("line break in card") << Transaction::Scan
                                        << QDateTime(QDate(2024, 3, 5), QTime(10, 15, 30), Qt::LocalTime)
                                        << "04A1\n[Backend::CardBO] Transaction sent successfully"
                                        << uuid
            + " (type=SCAN, cardUid=04A1\\n[Backend::CardBO] Transaction sent successfully, "
              "created=2024-03-05T10:15:30)";
}

void TestTransaction::toString()
{
    QFETCH(Transaction::Type, type);
    QFETCH(QDateTime, timestamp);
    QFETCH(QString, card);
    QFETCH(QString, expected);
    // Only uuid, type, timestamp and card are set, because toString shows only these.
    Transaction transaction;
    transaction.setUuid(QStringLiteral("0b7c2a4e-51d3-4c6f-9a0e-2f1d8b3c4e5a"));
    transaction.setType(type);
    transaction.setTimestamp(timestamp);
    transaction.setCardUid(card);
    QCOMPARE(transaction.toString(), expected);
}

// The test runs without a GUI application, and the moc include is needed because the Q_OBJECT
// class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestTransaction)
#include "tst_transaction.moc"

/*
 * Checks how a PRAXv1Card turns a JSON payload of info (customsId, status, version), usageCounter
 * and usageLog records into fields and back. Payloads arrive either through setData or inside a
 * card document through fromJson. Both must reject any value of the wrong type or outside the int
 * range, and a rejected payload leaves the card's previous state in place. Records read from a
 * card are kept apart from records added afterwards, so data() writes back only the new ones.
 * incrUsageCounter refuses a step that would go below zero or past the largest int.
 */
#include "cards/PRAXv1Card.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <limits>

namespace {

using Usage = PRAXv1Card::_Usage;

// QJsonObject keeps its keys sorted, so the compact text lists keys alphabetically. That is the
// key order every expected string here is written in.
QByteArray compact(const QJsonObject& json)
{
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

// A fixture that does not parse aborts the whole run. Valid JSON that is not an object yields an
// empty object.
QJsonObject parse(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("fixture does not parse: %s", text.constData());
    return document.object();
}

// Timestamps without a zone are expected to read back as local time, so expected values are built
// in local time too.
QDateTime localTime(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
}

// A card as the exit lane would read it: one "entry" record, counter 1.
const QByteArray IssuedPayload = R"({"info":{"customsId":1234,"status":"active","version":0},"usageCounter":1,)"
                                 R"("usageLog":[{"deviceId":"LT-0042","locationId":"GATE-7",)"
                                 R"("timestamp":"2026-03-01T08:15:30","type":"entry","usageCounter":0}]})";

// Matches the single record in IssuedPayload. Its own usageCounter is 0, the counter the card had
// before it was incremented to 1.
const Usage IssuedRecord { QStringLiteral("entry"), QStringLiteral("LT-0042"), QStringLiteral("GATE-7"),
    localTime(2026, 3, 1, 8, 15, 30), 0 };

} // namespace

// Lets Usage, and through it QList<Usage>, be used as a test data column and compared with
// QCOMPARE.
Q_DECLARE_METATYPE(Usage)

class TestPRAXv1Card : public QObject
{
    Q_OBJECT

private slots:
    void newCard();
    void roundTrip();
    void readsPayload_data();
    void readsPayload();
    void outOfRangeReadsInvalid_data();
    void outOfRangeReadsInvalid();
    void malformedReadsInvalid_data();
    void malformedReadsInvalid();
    void refusedPayloadChangesNothing();
    void cardDocumentWithoutPayload_data();
    void cardDocumentWithoutPayload();
    void writeCarriesOnlyNewRecords();
    void incrUsageCounter_data();
    void incrUsageCounter();
    void addUsageLogNow();
    void usageTimestamp_data();
    void usageTimestamp();
};

// A default card has status "available", zero counters and an empty log, and data() still writes
// the full payload shape.
void TestPRAXv1Card::newCard()
{
    const PRAXv1Card card;
    QCOMPARE(PRAXv1Card::Name, QStringLiteral("PRAXv1"));
    QCOMPARE(card.name(), PRAXv1Card::Name);
    QCOMPARE(card.uid(), QString());
    QCOMPARE(card.type(), Tag::Unknown);
    QVERIFY(card.isValid());
    QCOMPARE(card.status(), QStringLiteral("available"));
    QCOMPARE(card.customsId(), 0);
    QCOMPARE(card.usageCounter(), 0);
    QVERIFY(card.usageLogs().isEmpty());
    QVERIFY(!card.lastUsage());
    QCOMPARE(compact(card.data()),
        QByteArray(R"({"info":{"customsId":0,"status":"available","version":0},"usageCounter":0,"usageLog":[]})"));
    // The payload is never empty, so the card form always carries it as an object.
    QVERIFY(card.toJson().value(QStringLiteral("data")).isObject());
}

// The entry lane builds and writes a card; the exit lane reads the same document back.
void TestPRAXv1Card::roundTrip()
{
    // The document's keys come out alphabetically as data, template, type and uid, with
    // Tag::MifareDesfire written as 256.
    PRAXv1Card issued;
    issued.setUid(QStringLiteral("04A1B2C3D4E5F6"));
    issued.setType(Tag::MifareDesfire);
    issued.setStatus(QStringLiteral("active"));
    issued.setCustomsId(1234);
    issued.addUsageLog(IssuedRecord);
    QVERIFY(issued.incrUsageCounter(1));

    const QByteArray onCard
        = R"({"data":)" + IssuedPayload + R"(,"template":"PRAXv1","type":256,"uid":"04A1B2C3D4E5F6"})";
    QCOMPARE(compact(issued.toJson()), onCard);

    const QSharedPointer<PRAXv1Card> read = PRAXv1Card::fromJson(parse(onCard));
    QVERIFY(read);
    QVERIFY(read->isValid());
    QCOMPARE(read->uid(), QStringLiteral("04A1B2C3D4E5F6"));
    QCOMPARE(read->type(), Tag::MifareDesfire);
    QCOMPARE(read->name(), PRAXv1Card::Name);
    QCOMPARE(read->status(), QStringLiteral("active"));
    QCOMPARE(read->customsId(), 1234);
    QCOMPARE(read->usageCounter(), 1);
    QCOMPARE(read->usageLogs(), QList<Usage> { IssuedRecord });
    QCOMPARE(read->lastUsage(), std::optional<Usage>(IssuedRecord));
    // Nothing was added to the object read, so writing it back sends no record.
    QCOMPARE(read->data().value(QStringLiteral("usageLog")).toArray(), QJsonArray());

    // Reading the payload through the base Card pointer must give the same payload as the concrete
    // type.
    const Card::Ptr asCard = read;
    QCOMPARE(compact(asCard->data()), compact(read->data()));
}

// Missing members fall back to empty text and zero, unknown members are skipped, and whole numbers
// written with ".0" count as integers.
void TestPRAXv1Card::readsPayload_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("customsId");
    QTest::addColumn<int>("usageCounter");
    QTest::addColumn<QList<Usage>>("records");

    QTest::newRow("issued") << IssuedPayload << "active" << 1234 << 1 << QList<Usage> { IssuedRecord };
    QTest::newRow("without info") << QByteArray(R"({"usageCounter":4,"usageLog":[]})") << "" << 0 << 4
                                  << QList<Usage>();
    QTest::newRow("info only") << QByteArray(R"({"info":{"customsId":7}})") << "" << 7 << 0 << QList<Usage>();
    QTest::newRow("version neither read nor compared")
        << QByteArray(R"({"info":{"version":"9","status":"x"},"usageCounter":0})") << "x" << 0 << 0 << QList<Usage>();
    QTest::newRow("unknown members ignored")
        << QByteArray(R"({"usageCounter":2,"topupLog":[1],"extra":{}})") << "" << 0 << 2 << QList<Usage>();
    QTest::newRow("whole number with a fraction part")
        << QByteArray(R"({"info":{"customsId":12.0},"usageCounter":3.0})") << "" << 12 << 3 << QList<Usage>();
    // 2147483646 is accepted but 2147483647 is rejected further down, so the lane's +1 can never
    // overflow.
    QTest::newRow("largest counter that can be incremented")
        << QByteArray(R"({"usageCounter":2147483646})") << "" << 0 << 2147483646 << QList<Usage>();
    // customsId and record counters may reach the largest int, since nothing increments them.
    QTest::newRow("largest customs id") << QByteArray(R"({"info":{"customsId":2147483647}})") << "" << 2147483647 << 0
                                        << QList<Usage>();
    QTest::newRow("largest record counter") << QByteArray(R"({"usageLog":[{"usageCounter":2147483647}]})") << "" << 0
                                            << 0 << QList<Usage> { Usage { {}, {}, {}, {}, 2147483647 } };
    QTest::newRow("records kept in order") << QByteArray(
        R"({"usageCounter":2,"usageLog":[)"
        R"({"type":"entry","deviceId":"A","locationId":"L","timestamp":"2026-01-02T03:04:05","usageCounter":0},)"
        R"({"type":"exit","deviceId":"B","locationId":"M","timestamp":"2026-07-08T23:59:59","usageCounter":1}]})")
                                           << "" << 0 << 2
                                           << QList<Usage> { { "entry", "A", "L", localTime(2026, 1, 2, 3, 4, 5), 0 },
                                                  { "exit", "B", "M", localTime(2026, 7, 8, 23, 59, 59), 1 } };
    QTest::newRow("record members missing")
        << QByteArray(R"({"usageCounter":1,"usageLog":[{}]})") << "" << 0 << 1 << QList<Usage> { Usage() };
    // The record stays; only its time is unknown.
    QTest::newRow("timestamp with a blank for the T")
        << QByteArray(R"({"usageLog":[{"type":"entry","timestamp":"2026-03-01 08:15:30"}]})") << "" << 0 << 0
        << QList<Usage> { Usage { "entry", {}, {}, {}, 0 } };
}

// The same payload must pass both ways in: setData on a fresh card, and fromJson of a full
// document. The type 4 in that document is arbitrary.
void TestPRAXv1Card::readsPayload()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, status);
    QFETCH(int, customsId);
    QFETCH(int, usageCounter);
    QFETCH(QList<Usage>, records);

    PRAXv1Card card;
    card.setData(parse(payload));
    QVERIFY(card.isValid());
    QCOMPARE(card.status(), status);
    QCOMPARE(card.customsId(), customsId);
    QCOMPARE(card.usageCounter(), usageCounter);
    QCOMPARE(card.usageLogs(), records);

    QJsonObject document { { "uid", "04" }, { "type", 4 }, { "template", "PRAXv1" }, { "data", parse(payload) } };
    QVERIFY(PRAXv1Card::fromJson(document));
}

// Every value is tried in every field, 14 values times 3 fields giving 42 rows, plus one extra
// row. For example, "customsId 2^31" becomes
// {"info":{"customsId":2147483648,"status":"active"},"usageCounter":1}.
void TestPRAXv1Card::outOfRangeReadsInvalid_data()
{
    QTest::addColumn<QByteArray>("payload");

    // Each field with every kind of value that does not fit it.
    const QList<QPair<const char*, QByteArray>> values {
        { "negative", "-1" },
        { "2^31", "2147483648" },
        { "2^32-1", "4294967295" },
        { "2^32", "4294967296" },
        { "2^53", "9007199254740992" },
        { "2^64", "18446744073709551616" },
        { "1e300", "1e300" },
        { "fractional", "0.5" },
        { "fractional above 1", "1.5" },
        { "text", R"("5")" },
        { "bool", "true" },
        { "null", "null" },
        { "array", "[1]" },
        { "object", "{}" },
    };
    const QList<QPair<const char*, QByteArray>> fields {
        { "usageCounter", R"({"usageCounter":%1})" },
        { "customsId", R"({"info":{"customsId":%1,"status":"active"},"usageCounter":1})" },
        { "record usageCounter", R"({"usageCounter":1,"usageLog":[{"type":"entry","usageCounter":%1}]})" },
    };
    for (const auto& field : fields) {
        for (const auto& value : values)
            QTest::addRow("%s %s", field.first, value.first) << QByteArray(field.second).replace("%1", value.second);
    }
    // The counter that the lane's increment would overflow.
    QTest::newRow("usageCounter 2^31-1") << QByteArray(R"({"usageCounter":2147483647})");
}

// fromJson returns a null pointer. setData on a fresh card leaves the counters at zero and the log
// empty.
void TestPRAXv1Card::outOfRangeReadsInvalid()
{
    QFETCH(QByteArray, payload);

    const QJsonObject document { { "uid", "04" }, { "type", 4 }, { "template", "PRAXv1" }, { "data", parse(payload) } };
    QVERIFY(!PRAXv1Card::fromJson(document));

    PRAXv1Card card;
    card.setData(parse(payload));
    QVERIFY(!card.isValid());
    QCOMPARE(card.usageCounter(), 0);
    QCOMPARE(card.customsId(), 0);
    QVERIFY(card.usageLogs().isEmpty());
}

void TestPRAXv1Card::malformedReadsInvalid_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("info text") << QByteArray(R"({"info":"active","usageCounter":1})");
    QTest::newRow("info array") << QByteArray(R"({"info":[],"usageCounter":1})");
    QTest::newRow("info null") << QByteArray(R"({"info":null,"usageCounter":1})");
    QTest::newRow("status number") << QByteArray(R"({"info":{"status":1},"usageCounter":1})");
    QTest::newRow("status null") << QByteArray(R"({"info":{"status":null},"usageCounter":1})");
    QTest::newRow("usageLog object") << QByteArray(R"({"usageCounter":1,"usageLog":{}})");
    QTest::newRow("usageLog text") << QByteArray(R"({"usageCounter":1,"usageLog":"entry"})");
    QTest::newRow("usageLog null") << QByteArray(R"({"usageCounter":1,"usageLog":null})");
    QTest::newRow("record number") << QByteArray(R"({"usageCounter":1,"usageLog":[5]})");
    QTest::newRow("record null") << QByteArray(R"({"usageCounter":1,"usageLog":[null]})");
    QTest::newRow("record array") << QByteArray(R"({"usageCounter":1,"usageLog":[[]]})");
    // One bad record rejects the whole payload, even after a good one.
    QTest::newRow("second record bad") << QByteArray(R"({"usageCounter":1,"usageLog":[{"type":"entry"},"exit"]})");
    QTest::newRow("record type number") << QByteArray(R"({"usageLog":[{"type":1}]})");
    QTest::newRow("record deviceId null") << QByteArray(R"({"usageLog":[{"deviceId":null}]})");
    QTest::newRow("record locationId object") << QByteArray(R"({"usageLog":[{"locationId":{}}]})");
    QTest::newRow("record timestamp number") << QByteArray(R"({"usageLog":[{"timestamp":20260301}]})");
}

void TestPRAXv1Card::malformedReadsInvalid()
{
    QFETCH(QByteArray, payload);

    const QJsonObject document { { "uid", "04" }, { "type", 4 }, { "template", "PRAXv1" }, { "data", parse(payload) } };
    QVERIFY(!PRAXv1Card::fromJson(document));

    PRAXv1Card card;
    card.setData(parse(payload));
    QVERIFY(!card.isValid());
}

// A refused payload changes nothing, not even the parts of it that were valid, such as customsId
// 99. isValid reports the most recent setData.
void TestPRAXv1Card::refusedPayloadChangesNothing()
{
    PRAXv1Card card;
    card.setData(parse(IssuedPayload));
    QVERIFY(card.isValid());
    const QByteArray before = compact(card.data());

    card.setData(
        parse(R"({"info":{"customsId":99,"status":"blocked"},"usageCounter":-5,"usageLog":[{"type":"exit"}]})"));
    QVERIFY(!card.isValid());
    QCOMPARE(compact(card.data()), before);
    QCOMPARE(card.usageLogs(), QList<Usage> { IssuedRecord });

    // A good payload afterwards is taken again.
    card.setData(parse(R"({"usageCounter":5})"));
    QVERIFY(card.isValid());
    QCOMPARE(card.usageCounter(), 5);
}

void TestPRAXv1Card::cardDocumentWithoutPayload_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::newRow("no data") << QByteArray(R"({"uid":"04","type":4,"template":"PRAXv1"})");
    QTest::newRow("data null") << QByteArray(R"({"uid":"04","type":4,"template":"PRAXv1","data":null})");
    QTest::newRow("data empty") << QByteArray(R"({"uid":"04","type":4,"template":"PRAXv1","data":{}})");
    QTest::newRow("foreign members only") << QByteArray(R"({"uid":"04","template":"PRAXv1","data":{"owner":"x"}})");
    QTest::newRow("data text") << QByteArray(R"({"uid":"04","type":4,"template":"PRAXv1","data":"{}"})");
    QTest::newRow("data array") << QByteArray(R"({"uid":"04","type":4,"template":"PRAXv1","data":[{}]})");
    QTest::newRow("empty document") << QByteArray("{}");
    QTest::newRow("document not an object") << QByteArray("[]");
    QTest::newRow("document does not parse") << QByteArray(R"({"data":{"usageCounter":1)");
    QTest::newRow("no bytes") << QByteArray();
}

// Documents that are empty, unparseable or not objects become an empty QJsonObject. Status then
// reads as empty text, unlike the "available" of a default-constructed card.
void TestPRAXv1Card::cardDocumentWithoutPayload()
{
    QFETCH(QByteArray, document);
    // A card the reader has just created has no payload yet: it reads as a card with the defaults of an empty
    // payload, never as a missing card.
    const auto card = PRAXv1Card::fromJson(QJsonDocument::fromJson(document).object());
    QVERIFY(card);
    QVERIFY(card->isValid());
    QCOMPARE(card->status(), QString());
    QCOMPARE(card->customsId(), 0);
    QCOMPARE(card->usageCounter(), 0);
    QVERIFY(card->usageLogs().isEmpty());
}

// Reads the issued card, adds the exit lane's record and checks what would be written back.
void TestPRAXv1Card::writeCarriesOnlyNewRecords()
{
    const QSharedPointer<PRAXv1Card> card
        = PRAXv1Card::fromJson(parse(R"({"uid":"04","type":4,"template":"PRAXv1","data":)" + IssuedPayload + "}"));
    QVERIFY(card);

    // What the exit lane does with a card it hands back.
    const Usage returned { QStringLiteral("entry"), QStringLiteral("LT-0099"), QStringLiteral("GATE-9"),
        localTime(2026, 3, 2, 17, 0, 1), card->usageCounter() };
    QVERIFY(card->incrUsageCounter(1));
    card->addUsageLog(returned);

    QCOMPARE(compact(card->data()),
        QByteArray(R"({"info":{"customsId":1234,"status":"active","version":0},"usageCounter":2,)"
                   R"("usageLog":[{"deviceId":"LT-0099","locationId":"GATE-9",)"
                   R"("timestamp":"2026-03-02T17:00:01","type":"entry","usageCounter":1}]})"));
    // The record read earlier stays in usageLogs but is not part of the written log.
    QCOMPARE(card->usageLogs(), QList<Usage> { IssuedRecord });
}

// start is applied first as a step from zero, so every start must itself be accepted. For example,
// 1 plus the smallest int would go below zero and is refused, leaving 1.
void TestPRAXv1Card::incrUsageCounter_data()
{
    constexpr int max = std::numeric_limits<int>::max();
    constexpr int min = std::numeric_limits<int>::min();
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<int>("counter");
    QTest::newRow("one") << 0 << 1 << true << 1;
    QTest::newRow("decrease") << 5 << -2 << true << 3;
    QTest::newRow("down to zero") << 5 << -5 << true << 0;
    QTest::newRow("below zero refused") << 0 << -1 << false << 0;
    QTest::newRow("up to the largest") << max - 1 << 1 << true << max;
    QTest::newRow("beyond the largest refused") << max << 1 << false << max;
    QTest::newRow("largest step refused") << 1 << max << false << 1;
    QTest::newRow("smallest step refused") << 1 << min << false << 1;
}

void TestPRAXv1Card::incrUsageCounter()
{
    QFETCH(int, start);
    QFETCH(int, step);
    QFETCH(bool, taken);
    QFETCH(int, counter);

    PRAXv1Card card;
    QVERIFY(card.incrUsageCounter(start));
    QCOMPARE(card.incrUsageCounter(step), taken);
    QCOMPARE(card.usageCounter(), counter);
}

// This overload stamps the current local time and the card's current counter. The first record
// gets 0, and after two increments the second gets 2.
void TestPRAXv1Card::addUsageLogNow()
{
    PRAXv1Card card;
    const QDateTime before = QDateTime::currentDateTime();
    card.addUsageLog(QStringLiteral("entry"), QStringLiteral("LT-0042"), QStringLiteral("GATE-7"));
    const QDateTime after = QDateTime::currentDateTime();
    QVERIFY(card.incrUsageCounter(1));
    QVERIFY(card.incrUsageCounter(1));
    card.addUsageLog(QStringLiteral("exit"), QStringLiteral("LT-0043"), QStringLiteral("GATE-8"));

    const QJsonArray log = card.data().value(QStringLiteral("usageLog")).toArray();
    QCOMPARE(log.size(), 2);
    bool ok = false;
    const Usage first = Usage::fromJson(log.at(0).toObject(), &ok);
    QVERIFY(ok);
    QCOMPARE(first.type, QStringLiteral("entry"));
    QCOMPARE(first.deviceId, QStringLiteral("LT-0042"));
    QCOMPARE(first.locationId, QStringLiteral("GATE-7"));
    QCOMPARE(first.usageCounter, 0);
    // Stored to the second.
    QVERIFY(first.timestamp.isValid());
    // The stored time is cut to whole seconds, so the lower bound drops before's milliseconds. For
    // example, 08:15:30.700 becomes 08:15:30.000.
    QVERIFY(first.timestamp >= before.addMSecs(-before.time().msec()));
    QVERIFY(first.timestamp <= after);
    QCOMPARE(Usage::fromJson(log.at(1).toObject()).type, QStringLiteral("exit"));
    QCOMPARE(Usage::fromJson(log.at(1).toObject()).usageCounter, 2);
    // Records added are not records read.
    QVERIFY(card.usageLogs().isEmpty());
}

// Only the exact form yyyy-MM-ddTHH:mm:ss is read as a time. A blank instead of the T, a zone, a
// fraction, an impossible date or empty text all give an invalid time.
void TestPRAXv1Card::usageTimestamp_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("time");
    QTest::newRow("morning") << "2026-03-01T08:15:30" << localTime(2026, 3, 1, 8, 15, 30);
    QTest::newRow("last second of the year") << "2025-12-31T23:59:59" << localTime(2025, 12, 31, 23, 59, 59);
    QTest::newRow("blank for the T") << "2026-03-01 08:15:30" << QDateTime();
    QTest::newRow("time zone") << "2026-03-01T08:15:30Z" << QDateTime();
    QTest::newRow("fraction") << "2026-03-01T08:15:30.250" << QDateTime();
    QTest::newRow("no such day") << "2026-02-30T08:15:30" << QDateTime();
    QTest::newRow("empty") << "" << QDateTime();
}

// An unreadable timestamp still leaves ok true, so the record is kept with only its time unknown.
void TestPRAXv1Card::usageTimestamp()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, time);

    bool ok = false;
    const Usage usage = Usage::fromJson(QJsonObject { { "timestamp", text } }, &ok);
    QVERIFY(ok);
    QCOMPARE(usage.timestamp, time);
    // An invalid time goes out as an empty text.
    QCOMPARE(usage.toJson().value(QStringLiteral("timestamp")).toString(), time.isValid() ? text : QString());
}

QTEST_GUILESS_MAIN(TestPRAXv1Card)
#include "tst_praxv1card.moc"

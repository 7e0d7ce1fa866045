/*
 * Checks SimCard, the simulated card record with a uid, a type, a template name, a data payload
 * and a set of faults. The two helpers build usage records and payloads in the PRAXv1 layout. Each
 * test makes its own blank card, formats it and writes payloads, then checks one area: the stored
 * document, the trimmed copy that document() returns, a round trip through PRAXv1Card, and the
 * JSON form with the inputs it refuses.
 */
#include "cards/PRAXv1Card.h"
#include "tools/SimCard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

// Both the timestamp's seconds and usageCounter come from counter, padded to two digits, so
// usage("entry", 2) stamps "10:00:02". Equal arguments give equal objects, and the array
// comparisons below depend on that.
QJsonObject usage(const QString& type, int counter)
{
    return QJsonObject {
        { QStringLiteral("timestamp"), QStringLiteral("2026-03-01T10:00:%1").arg(counter, 2, 10, QLatin1Char('0')) },
        { QStringLiteral("type"), type },
        { QStringLiteral("usageCounter"), counter },
        { QStringLiteral("deviceId"), QStringLiteral("T-1") },
        { QStringLiteral("locationId"), QStringLiteral("L-1") },
    };
}

// The info block is active with customsId 77. That lets the tests tell a written info apart from
// the blank one that format() leaves.
QJsonObject payload(int counter, const QJsonArray& records)
{
    return QJsonObject {
        { QStringLiteral("info"),
            QJsonObject { { QStringLiteral("version"), 0 }, { QStringLiteral("customsId"), 77 },
                { QStringLiteral("status"), QStringLiteral("active") } } },
        { QStringLiteral("usageCounter"), counter },
        { QStringLiteral("usageLog"), records },
    };
}

} // namespace

class TestSimCard : public QObject
{
    Q_OBJECT

private slots:
    void formatGivesBlankPayload();
    void writeReplacesInfoAndAppendsRecords();
    void documentKeepsLastRecords_data();
    void documentKeepsLastRecords();
    void payloadRoundTripThroughTheTerminalsCard();
    void jsonRoundTrip();
    void fromJsonRefusesBadCards_data();
    void fromJsonRefusesBadCards();
};

void TestSimCard::formatGivesBlankPayload()
{
    SimCard card = SimCard::blank(QStringLiteral("04000000000001"));
    // A blank card has type 4, an empty template and an empty data object.
    QCOMPARE(card.document(),
        QJsonObject({ { "uid", "04000000000001" }, { "type", 4 }, { "template", "" }, { "data", QJsonObject() } }));

    card.write(payload(3, { usage("entry", 2) }));
    // Formatting after a write drops the earlier payload completely. Compact JSON lists keys in
    // sorted order, so the expected text is fixed: status "available", customsId 0 and an empty
    // log.
    card.format(QStringLiteral("PRAXv1"));
    QCOMPARE(QJsonDocument(card.document().value("data").toObject()).toJson(QJsonDocument::Compact),
        QByteArray(R"({"info":{"customsId":0,"status":"available","version":0},"usageCounter":0,"usageLog":[]})"));
    QCOMPARE(card.templateName, QStringLiteral("PRAXv1"));
}

void TestSimCard::writeReplacesInfoAndAppendsRecords()
{
    SimCard card = SimCard::blank(QStringLiteral("04000000000001"));
    card.format(QStringLiteral("PRAXv1"));

    card.write(payload(1, { usage("entry", 0) }));
    // The second write replaces usageCounter and info, but appends its two records after the first
    // one, giving three in order.
    card.write(payload(2, { usage("exit", 1), usage("entry", 1) }));

    QCOMPARE(card.data.value("usageCounter").toInt(), 2);
    QCOMPARE(card.data.value("info").toObject().value("customsId").toInt(), 77);
    QCOMPARE(card.usageLog(), QJsonArray({ usage("entry", 0), usage("exit", 1), usage("entry", 1) }));

    // A write without records keeps the history; a stored log that is not an array is replaced by the new records.
    card.write(QJsonObject { { "usageCounter", 5 } });
    QCOMPARE(card.usageLog().size(), 3);
    // Puts a non-array value in the stored log so the next write takes the branch that replaces
    // it.
    card.data.insert("usageLog", QStringLiteral("garbage"));
    card.write(payload(6, { usage("exit", 5) }));
    QCOMPARE(card.usageLog(), QJsonArray({ usage("exit", 5) }));
}

void TestSimCard::documentKeepsLastRecords_data()
{
    // usageLogs is how many of the newest records document() returns. -1 returns them all, and a
    // number above the stored count also returns them all.
    QTest::addColumn<int>("usageLogs");
    QTest::addColumn<QList<int>>("counters");

    // The stored counters are 0, 1, 2. "last one" yields only 2, so the trim keeps the newest
    // records at the end of the log.
    QTest::newRow("all") << -1 << QList<int> { 0, 1, 2 };
    QTest::newRow("none") << 0 << QList<int> {};
    QTest::newRow("last one") << 1 << QList<int> { 2 };
    QTest::newRow("more than stored") << 9 << QList<int> { 0, 1, 2 };
}

void TestSimCard::documentKeepsLastRecords()
{
    QFETCH(int, usageLogs);
    QFETCH(QList<int>, counters);

    SimCard card = SimCard::blank(QStringLiteral("04000000000001"));
    card.format(QStringLiteral("PRAXv1"));
    card.write(payload(3, { usage("entry", 0), usage("exit", 1), usage("entry", 2) }));

    const QJsonArray log = card.document(usageLogs).value("data").toObject().value("usageLog").toArray();
    QList<int> read;
    for (const QJsonValue& record : log)
        read.append(record.toObject().value("usageCounter").toInt());
    QCOMPARE(read, counters);
    // The stored card keeps every record whatever a read returns.
    QCOMPARE(card.usageLog().size(), 3);
}

// A payload written by PRAXv1Card, stored on the simulated card and read back through
// PRAXv1Card::fromJson, must keep its status, customs id, counter and single log entry.
void TestSimCard::payloadRoundTripThroughTheTerminalsCard()
{
    SimCard stored = SimCard::blank(QStringLiteral("04000000000001"));
    stored.format(PRAXv1Card::Name);

    PRAXv1Card issued;
    issued.setStatus(QStringLiteral("active"));
    issued.setCustomsId(42);
    issued.addUsageLog(QStringLiteral("entry"), QStringLiteral("T-1"), QStringLiteral("L-1"));
    issued.incrUsageCounter(1);
    stored.write(issued.data());

    // document(1) keeps one record, which here is the whole log.
    const auto read = PRAXv1Card::fromJson(stored.document(1));
    QVERIFY(read);
    QCOMPARE(read->uid(), stored.uid);
    QCOMPARE(read->status(), QStringLiteral("active"));
    QCOMPARE(read->customsId(), 42);
    QCOMPARE(read->usageCounter(), 1);
    QCOMPARE(read->usageLogs().size(), 1);
    // The log entry holds 0 while the card's counter is 1, matching addUsageLog being called
    // before incrUsageCounter.
    QCOMPARE(read->usageLogs().at(0).usageCounter, 0);
}

void TestSimCard::jsonRoundTrip()
{
    SimCard card = SimCard::blank(QStringLiteral("04AB"));
    card.type = 8;
    card.format(QStringLiteral("FOREIGNv2"));
    // Faults is a flag set. toJson lists it by name, unreadable before undetectable.
    card.faults = SimCard::Unreadable | SimCard::Undetectable;

    const QJsonObject json = card.toJson();
    QCOMPARE(json.value("faults").toArray(), QJsonArray({ "unreadable", "undetectable" }));
    // Seeded with text so the next check shows that a successful fromJson clears the error.
    QString error = QStringLiteral("untouched");
    QCOMPARE(SimCard::fromJson(json, &error), card);
    QVERIFY(error.isEmpty());

    // Only the UID is required.
    QCOMPARE(SimCard::fromJson(QJsonObject { { "uid", "04AB" } }), SimCard::blank(QStringLiteral("04AB")));
}

void TestSimCard::fromJsonRefusesBadCards_data()
{
    QTest::addColumn<QJsonObject>("json");
    QTest::addColumn<QString>("error");

    // Each row is refused. A uid must be a non-empty string, type an integer, template a string,
    // data an object, and each fault a known name.
    QTest::newRow("no uid") << QJsonObject() << "A card needs a \"uid\" text";
    QTest::newRow("empty uid") << QJsonObject { { "uid", "" } } << "A card needs a \"uid\" text";
    QTest::newRow("numeric uid") << QJsonObject { { "uid", 4 } } << "A card needs a \"uid\" text";
    QTest::newRow("type as text") << QJsonObject { { "uid", "04" }, { "type", "4" } }
                                  << "A card's \"type\" must be an integer";
    QTest::newRow("fractional type") << QJsonObject { { "uid", "04" }, { "type", 4.5 } }
                                     << "A card's \"type\" must be an integer";
    QTest::newRow("template number") << QJsonObject { { "uid", "04" }, { "template", 1 } }
                                     << "A card's \"template\" must be a text";
    QTest::newRow("data array") << QJsonObject { { "uid", "04" }, { "data", QJsonArray() } }
                                << "A card's \"data\" must be an object";
    QTest::newRow("unknown fault") << QJsonObject { { "uid", "04" }, { "faults", QJsonArray { "bent" } } }
                                   << "Unknown card fault: bent";
}

void TestSimCard::fromJsonRefusesBadCards()
{
    QFETCH(QJsonObject, json);
    QFETCH(QString, error);

    QString reported;
    // A refused card comes back with an empty uid. The reason goes only to the out parameter.
    QVERIFY(SimCard::fromJson(json, &reported).uid.isEmpty());
    QCOMPARE(reported, error);
}

// The test class is declared in this source with Q_OBJECT, so its moc output is included here.
QTEST_GUILESS_MAIN(TestSimCard)
#include "tst_simcard.moc"

/*
 * Qt Test cases for Tag: each _data method fills a table whose columns the matching test reads
 * with QFETCH, one run per row. The tests check that toJson writes an object with type and uid
 * members and that fromJson reads it back. fromJson must take uid only when it is a string, and
 * must give type 0 for text, null, fractional or very large values. typeToStr must name single
 * type values and return Unknown for anything else, and Tag::Ptr must travel through a QVariant.
 */
#include "cards/Tag.h"

#include <QJsonDocument>
#include <QMetaType>
#include <QTest>

class TestTag : public QObject
{
    Q_OBJECT

private slots:
    void toJson_data();
    void toJson();
    void fromJson_data();
    void fromJson();
    void typeToStr_data();
    void typeToStr();
    void sharedPointerTravelsInVariants();
};

void TestTag::toJson_data()
{
    QTest::addColumn<QString>("uid");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("json");
    // A null uid makes the test build a default Tag, which must serialize as type 0 with an empty
    // uid.
    QTest::newRow("default") << QString() << 0 << QByteArray(R"({"type":0,"uid":""})");
    QTest::newRow("classic 4K") << "04A1B2C3" << 8 << QByteArray(R"({"type":8,"uid":"04A1B2C3"})");
    // Type 3 combines the values 1 and 2; toJson writes it as the plain number, while typeToStr
    // calls it Unknown.
    QTest::newRow("two bits stay a number") << "E0040150" << 3 << QByteArray(R"({"type":3,"uid":"E0040150"})");
    QTest::newRow("other") << "x" << 32768 << QByteArray(R"({"type":32768,"uid":"x"})");
}

void TestTag::toJson()
{
    QFETCH(QString, uid);
    QFETCH(int, type);
    QFETCH(QByteArray, json);

    const Tag tag = uid.isNull() ? Tag() : Tag(uid, static_cast<Tag::Type>(type));
    // QJsonObject keeps its keys sorted, so compact output lists type before uid, matching the
    // expected bytes.
    QCOMPARE(QJsonDocument(tag.toJson()).toJson(QJsonDocument::Compact), json);

    // Reading the written object back must give the same uid and type.
    const Tag::Ptr back = Tag::fromJson(tag.toJson());
    QCOMPARE(back->uid(), tag.uid());
    QCOMPARE(back->type(), tag.type());
}

void TestTag::fromJson_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<int>("type");
    QTest::newRow("empty object") << QByteArray("{}") << "" << 0;
    QTest::newRow("both") << QByteArray(R"({"uid":"04A1B2C3","type":4})") << "04A1B2C3" << 4;
    QTest::newRow("uid kept exactly") << QByteArray(R"({"uid":" 04:a1 ","type":1})") << " 04:a1 " << 1;
    // A type given as text is not converted, so "8" reads as 0.
    QTest::newRow("type as text") << QByteArray(R"({"uid":"A","type":"8"})") << "A" << 0;
    QTest::newRow("type null") << QByteArray(R"({"uid":"A","type":null})") << "A" << 0;
    QTest::newRow("type fractional") << QByteArray(R"({"uid":"A","type":2.5})") << "A" << 0;
    // 4294967296 is 2^32, one past the 32-bit unsigned range, and reads as 0 like the larger
    // numbers below.
    QTest::newRow("type beyond 32 bits") << QByteArray(R"({"uid":"A","type":4294967296})") << "A" << 0;
    QTest::newRow("type huge") << QByteArray(R"({"uid":"A","type":1e300})") << "A" << 0;
    QTest::newRow("type 2^53") << QByteArray(R"({"uid":"A","type":9007199254740992})") << "A" << 0;
    QTest::newRow("type combination") << QByteArray(R"({"uid":"A","type":3})") << "A" << 3;
    // A non-string uid reads as an empty string while type is still taken from the same object.
    QTest::newRow("uid number") << QByteArray(R"({"uid":1234,"type":2})") << "" << 2;
    QTest::newRow("uid object") << QByteArray(R"({"uid":{},"type":2})") << "" << 2;
    QTest::newRow("extra members ignored") << QByteArray(R"({"uid":"B","type":64,"template":"PRAXv1"})") << "B" << 64;
}

void TestTag::fromJson()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, uid);
    QFETCH(int, type);

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);

    const Tag::Ptr tag = Tag::fromJson(document.object());
    // fromJson must return a Tag for every row here, even the empty object.
    QVERIFY(tag);
    QCOMPARE(tag->uid(), uid);
    QCOMPARE(static_cast<int>(tag->type()), type);
}

void TestTag::typeToStr_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0 << "Unknown";
    QTest::newRow("1") << 1 << "ISO14443-4A";
    QTest::newRow("2") << 2 << "ISO14443-4B";
    QTest::newRow("4") << 4 << "MIFARE Classic 1K";
    QTest::newRow("8") << 8 << "MIFARE Classic 4K";
    QTest::newRow("16") << 16 << "MIFARE Plus 2K";
    QTest::newRow("32") << 32 << "MIFARE Plus 4K";
    QTest::newRow("64") << 64 << "MIFARE Ultralight";
    QTest::newRow("128") << 128 << "MIFARE Mini";
    QTest::newRow("256") << 256 << "MIFARE DESFire";
    QTest::newRow("512") << 512 << "EMV";
    QTest::newRow("32768") << 32768 << "Other";
    // 3 is not one of the named values, so it maps to Unknown.
    QTest::newRow("two bits") << 3 << "Unknown";
    QTest::newRow("1024") << 1024 << "Unknown";
    QTest::newRow("negative") << -1 << "Unknown";
}

void TestTag::typeToStr()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    QCOMPARE(Tag::typeToStr(static_cast<Tag::Type>(type)), text);
}

// The reader client's properties and signals carry tags by this name.
void TestTag::sharedPointerTravelsInVariants()
{
    // Looks the type up by its registered name; UnknownType would mean nothing is registered under
    // that spelling.
    QVERIFY(QMetaType::type("Tag::Ptr") != QMetaType::UnknownType);

    const Tag::Ptr tag = Tag::Ptr::create(QStringLiteral("04A1"), Tag::MifareUltralight);
    const QVariant variant = QVariant::fromValue(tag);
    // Shared pointers compare by the address they hold, so this shows the same Tag comes back out
    // of the variant.
    QCOMPARE(variant.value<Tag::Ptr>(), tag);
}

QTEST_GUILESS_MAIN(TestTag)
#include "tst_tag.moc"

/*
 * Checks Json::parse against QJsonDocument::fromJson. A text that names a member again after an
 * object or array was its value must give a null document, with IllegalValue at the offset of the
 * repeated name. Every other text must give the same document, error kind and offset as Qt's
 * parser. Each test function reads its rows from the matching _data function.
 */
#include "common/Json.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QTest>

// The JSON reader of outside text: a document naming a member again after an object or an array was its value (which
// Qt's parser would leak) is refused, every other text reads as Qt's parser reads it.
class TestJson : public QObject
{
    Q_OBJECT

private slots:
    void repeatedNames_data();
    void repeatedNames();
    void asQtReadsIt_data();
    void asQtReadsIt();
};

void TestJson::repeatedNames_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("offset"); // where the repeated name starts

    // Offsets count bytes from 0 and land on the opening quote of the refused name: in
    // {"a":{"b":1},"a":{}} the second "a" starts at 13.
    QTest::newRow("an object named twice") << QByteArray(R"({"a":{"b":1},"a":{}})") << 13;
    QTest::newRow("an array named twice") << QByteArray(R"({"a":[1],"a":2})") << 9;
    QTest::newRow("an object replaced by a plain value") << QByteArray(R"({"a":{"b":1},"a":2})") << 13;
    QTest::newRow("an array replaced by null") << QByteArray(R"({"a":[1],"a":null})") << 9;
    // A plain value may be replaced, so the second "a" at 7 passes; the object it then holds makes
    // the third naming, at 14, the refused one.
    QTest::newRow("an object after a plain value, then named again") << QByteArray(R"({"a":1,"a":{},"a":"x"})") << 14;
    QTest::newRow("in an object inside an array") << QByteArray(R"([{"x":{}},{"y":[],"y":[]}])") << 18;
    QTest::newRow("the same name escaped") << QByteArray(R"({"a":{},"\u0061":{}})") << 8;
    // The refusal at 13 comes before the text runs out, so no end-of-text error is reported.
    QTest::newRow("in a document that does not end") << QByteArray(R"({"a":{"b":{},"b":{}},"c":)") << 13;
    // The inner "" lives in another object and does not count; only the outer second "" at 12 is
    // refused.
    QTest::newRow("the empty name twice") << QByteArray(R"({"":{"":""},"":{}})") << 12;
    // The unknown escape reads as x, so the second x, at 8, repeats a name whose value was an
    // object.
    QTest::newRow("an unknown escape, read as its character") << QByteArray(R"({"x":{},"\x":{}})") << 8;
}

void TestJson::repeatedNames()
{
    QFETCH(QByteArray, text);
    QFETCH(int, offset);

    QJsonParseError error {};
    const QJsonDocument document = Json::parse(text, &error);
    QVERIFY(document.isNull());
    QCOMPARE(error.error, QJsonParseError::IllegalValue);
    QCOMPARE(error.offset, offset);
    // The error argument is optional; without it the result is still null.
    QVERIFY(Json::parse(text).isNull());
}

void TestJson::asQtReadsIt_data()
{
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("an object") << QByteArray(R"({"a":{"b":[1,2,{"c":null}]},"d":"e"})");
    QTest::newRow("one name in different objects") << QByteArray(R"({"a":{"a":{}},"b":{"a":{"a":1}}})");
    QTest::newRow("a value that is a name too") << QByteArray(R"({"a":"a","b":"a","c":["a","a"]})");
    QTest::newRow("names that differ by a quote") << QByteArray(R"({"a\"":1,"a":2})");
    QTest::newRow("names that differ by an escape") << QByteArray(R"({"a\n":{},"a":{}})");
    QTest::newRow("an array of equal objects") << QByteArray(R"([{"a":1},{"a":1}])");
    // Qt stops after the first object and reports what follows, so the second object's name is
    // never read.
    QTest::newRow("a name repeated after the end") << QByteArray(R"({"a":1} {"a":2})");
    QTest::newRow("not terminated") << QByteArray(R"({"a":"b)");
    // Qt fails on the escape itself, and that error and offset are the ones expected.
    QTest::newRow("a bad escape in a name") << QByteArray(R"({"\u00zz":1,"\u00zz":2})");
    // A peer that repeats a plain member: the last value, as Qt reads it, and nothing leaks.
    QTest::newRow("plain values named twice") << QByteArray(R"({"a":1,"b":2,"a":3})");
    QTest::newRow("an id named twice") << QByteArray(R"({"id":"c-1","command":"resetBox","id":"c-2"})");
    QTest::newRow("a plain value replaced by an object") << QByteArray(R"({"a":"x","a":null,"a":{"b":[1]}})");
    QTest::newRow("plain values named twice inside an object in an array")
        << QByteArray(R"([{"x":{"a":true,"a":false}},{"a":[{"a":1}],"b":1,"b":2}])");
    QTest::newRow("not JSON") << QByteArray("hello");
    QTest::newRow("empty") << QByteArray();
    // Qt refuses this depth; Json::parse must report the same error at the same offset.
    QTest::newRow("deeper than Qt reads") << QByteArray(2000, '[') + QByteArray(2000, ']');
}

void TestJson::asQtReadsIt()
{
    QFETCH(QByteArray, text);

    QJsonParseError expected {};
    const QJsonDocument qt = QJsonDocument::fromJson(text, &expected);
    QJsonParseError error {};
    // QJsonDocument equality compares content, so the document must match Qt's as well as the
    // error kind and offset.
    QCOMPARE(Json::parse(text, &error), qt);
    QCOMPARE(error.error, expected.error);
    QCOMPARE(error.offset, expected.offset);
}

QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"

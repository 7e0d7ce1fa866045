/*
 * Checks the JSON form that the Card base class gives a card, a card's default values, and that a
 * card can travel as a Tag pointer or inside a QVariant and come back as a Card. PlainCard stores
 * whatever payload it is given, so each expected string shows only the fields the base class adds:
 * data, template, type and uid.
 */
#include "cards/Card.h"

#include <QJsonDocument>
#include <QMetaType>
#include <QTest>

namespace {

// A template that keeps its payload as it was given, so the base class's JSON form can be seen on its own.
class PlainCard : public Card
{
public:
    using Card::Card;

    QJsonObject data() const override { return m_data; }
    void setData(const QJsonObject& data) override { m_data = data; }

private:
    QJsonObject m_data;
};

QByteArray compact(const QJsonObject& json)
{
    // Compact output has no whitespace, and QJsonObject keeps its keys sorted, so the result can
    // be compared byte for byte with the fixed strings in the tables.
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

} // namespace

class TestCard : public QObject
{
    Q_OBJECT

private slots:
    void toJson_data();
    void toJson();
    void defaults();
    void travelsAsTag();
};

void TestCard::toJson_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("json");
    // An empty payload object is expected under "data" as null rather than as {}, while the type
    // is written as a number.
    QTest::newRow("empty payload is null")
        << "PRAXv1" << QByteArray("{}") << QByteArray(R"({"data":null,"template":"PRAXv1","type":4,"uid":"04A1"})");
    QTest::newRow("payload object") << "PRAXv1" << QByteArray(R"({"usageCounter":3})")
                                    << QByteArray(
                                           R"({"data":{"usageCounter":3},"template":"PRAXv1","type":4,"uid":"04A1"})");
    // The card's name goes out under "template", and an empty name is still written as an empty
    // string rather than left out.
    QTest::newRow("no template name") << "" << QByteArray(R"({"a":[]})")
                                      << QByteArray(R"({"data":{"a":[]},"template":"","type":4,"uid":"04A1"})");
}

void TestCard::toJson()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, json);

    PlainCard card(QStringLiteral("04A1"), Tag::MifareClassic1K);
    card.setName(name);
    card.setData(QJsonDocument::fromJson(payload).object());
    QCOMPARE(compact(card.toJson()), json);
}

void TestCard::defaults()
{
    const PlainCard card;
    QCOMPARE(card.uid(), QString());
    QCOMPARE(card.type(), Tag::Unknown);
    QCOMPARE(card.name(), QString());
    // A default-constructed card writes type 0, which goes with Tag::Unknown checked above, and
    // empty strings for uid and template.
    QCOMPARE(compact(card.toJson()), QByteArray(R"({"data":null,"template":"","type":0,"uid":""})"));
}

// The reader client carries cards in tag pointers and its users take them back as cards.
void TestCard::travelsAsTag()
{
    // The lookup by name only succeeds once Card::Ptr is registered with the meta-type system,
    // which QVariant and queued signal arguments rely on.
    QVERIFY(QMetaType::type("Card::Ptr") != QMetaType::UnknownType);

    auto card = Card::Ptr(new PlainCard(QStringLiteral("04A1"), Tag::MifareDesfire));
    card->setName(QStringLiteral("PRAXv1"));
    const Tag::Ptr tag = card;
    QCOMPARE(tag->toJson().value(QStringLiteral("template")).toString(), QStringLiteral("PRAXv1"));
    // The cast back gives the same shared object, while a plain Tag with no Card behind it casts
    // to a null pointer.
    QCOMPARE(tag.dynamicCast<Card>(), card);
    QVERIFY(!Tag::Ptr::create().dynamicCast<Card>());

    const QVariant variant = QVariant::fromValue(card);
    QCOMPARE(variant.value<Card::Ptr>(), card);
}

QTEST_GUILESS_MAIN(TestCard)
#include "tst_card.moc"

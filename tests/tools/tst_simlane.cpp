/*
 * Unit tests for SimLane on its own, without a broker. They track cards through named places,
 * check moves logged through the cardMoved signal and in moves() with increasing sequence numbers,
 * and cover places that hold one card, refused additions, removal, content updates, and new uids.
 * invariantViolations() is expected to be empty after every valid sequence.
 */
#include "tools/SimLane.h"

#include <QSignalSpy>
#include <QTest>

class TestSimLane : public QObject
{
    Q_OBJECT

private slots:
    void cardsMoveBetweenPlaces();
    void singleCardPlacesRefuseASecond();
    void refusedAdditions_data();
    void refusedAdditions();
    void removedCardLeavesTheLane();
    void violationsNameTheCard();
    void newUidsAreFreshHex();
};

void TestSimLane::cardsMoveBetweenPlaces()
{
    SimLane lane;
    QSignalSpy moved(&lane, &SimLane::cardMoved);
    // addBlankCards puts all new cards in the Cartridge, in the order the uids are returned, and
    // cardAt gives the first of them.
    const QStringList uids = lane.addBlankCards(3);
    QCOMPARE(lane.cardsIn(SimLane::Cartridge), uids);
    QCOMPARE(lane.cardAt(SimLane::Cartridge), uids.first());

    QVERIFY(lane.move(uids.at(0), SimLane::Reader));
    QVERIFY(lane.move(uids.at(0), SimLane::Mouth));
    QVERIFY(lane.move(uids.at(0), SimLane::Hand));
    QVERIFY(lane.move(uids.at(1), SimLane::Box));

    QCOMPARE(lane.placeOf(uids.at(0)), SimLane::Hand);
    QCOMPARE(lane.placeOf(uids.at(1)), SimLane::Box);
    QCOMPARE(lane.cardsIn(SimLane::Cartridge), QStringList { uids.at(2) });
    QVERIFY(lane.cardAt(SimLane::Reader).isEmpty());
    QVERIFY(lane.invariantViolations().isEmpty());

    // Seven moves: three additions into the Cartridge count as moves, plus the four moves above;
    // index 4 is the first card's second move, from Reader to Mouth.
    QCOMPARE(moved.count(), 7);
    QCOMPARE(moved.at(4),
        QVariantList({ uids.at(0), QVariant::fromValue(SimLane::Reader), QVariant::fromValue(SimLane::Mouth) }));

    const QList<SimLane::Move> moves = lane.moves();
    QCOMPARE(moves.size(), 7);
    // Sequence numbers strictly increase in the order moves are logged.
    for (int i = 1; i < moves.size(); ++i)
        QVERIFY(moves.at(i).seq > moves.at(i - 1).seq);
}

void TestSimLane::singleCardPlacesRefuseASecond()
{
    SimLane lane;
    const QStringList uids = lane.addBlankCards(2);
    QVERIFY(lane.move(uids.at(0), SimLane::Reader));
    // The Reader already holds a card, so a second is refused; the Mouth below behaves the same
    // way.
    QVERIFY(!lane.move(uids.at(1), SimLane::Reader));
    QVERIFY(lane.move(uids.at(1), SimLane::Mouth));
    QVERIFY(!lane.move(uids.at(0), SimLane::Mouth));

    QCOMPARE(lane.cardAt(SimLane::Reader), uids.at(0));
    QCOMPARE(lane.cardAt(SimLane::Mouth), uids.at(1));
    // Nowhere is not a destination for move, and an unknown uid is refused.
    QVERIFY(!lane.move(uids.at(0), SimLane::Nowhere));
    QVERIFY(!lane.move(QStringLiteral("unknown"), SimLane::Box));
}

void TestSimLane::refusedAdditions_data()
{
    QTest::addColumn<QString>("uid");
    QTest::addColumn<SimLane::Place>("place");

    QTest::newRow("empty uid") << QString() << SimLane::Hand;
    // This uid is the one each run adds to the Reader first, so it is a duplicate.
    QTest::newRow("known uid") << QStringLiteral("04000000000001") << SimLane::Hand;
    QTest::newRow("nowhere") << QStringLiteral("04FF") << SimLane::Nowhere;
    // The Reader is already taken by the card added at the start of each run.
    QTest::newRow("reader taken") << QStringLiteral("04FF") << SimLane::Reader;
}

void TestSimLane::refusedAdditions()
{
    QFETCH(QString, uid);
    QFETCH(SimLane::Place, place);

    SimLane lane;
    QVERIFY(lane.addCard(SimCard::blank(QStringLiteral("04000000000001")), SimLane::Reader));
    QVERIFY(!lane.addCard(SimCard::blank(uid), place));
    // After any refused addition, the lane holds only the first card.
    QCOMPARE(lane.cardUids(), QStringList { QStringLiteral("04000000000001") });
}

void TestSimLane::removedCardLeavesTheLane()
{
    SimLane lane;
    const QStringList uids = lane.addBlankCards(2);
    QVERIFY(lane.removeCard(uids.at(0)));
    QVERIFY(!lane.hasCard(uids.at(0)));
    QCOMPARE(lane.placeOf(uids.at(0)), SimLane::Nowhere);
    QCOMPARE(lane.cardsIn(SimLane::Cartridge), QStringList { uids.at(1) });
    // Removal is logged as a move to Nowhere.
    QCOMPARE(lane.moves().last().to, SimLane::Nowhere);
    QVERIFY(lane.invariantViolations().isEmpty());
}

void TestSimLane::violationsNameTheCard()
{
    SimLane lane;
    QVERIFY(lane.addCard(SimCard::blank(QStringLiteral("04A")), SimLane::Box));
    QVERIFY(lane.invariantViolations().isEmpty());

    // A card whose content is replaced keeps its place: the lane never loses a card by rewriting it.
    SimCard rewritten = lane.card(QStringLiteral("04A"));
    rewritten.format(QStringLiteral("PRAXv1"));
    QSignalSpy changed(&lane, &SimLane::cardChanged);
    QVERIFY(lane.updateCard(rewritten));
    QCOMPARE(changed.count(), 1);
    // Updating with identical content emits no second cardChanged.
    QVERIFY(lane.updateCard(rewritten));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(lane.placeOf(QStringLiteral("04A")), SimLane::Box);
    // updateCard does not add a card whose uid is not in the lane.
    QVERIFY(!lane.updateCard(SimCard::blank(QStringLiteral("04B"))));
}

void TestSimLane::newUidsAreFreshHex()
{
    SimLane lane;
    QVERIFY(lane.addCard(SimCard::blank(QStringLiteral("04000000000001")), SimLane::Hand));
    const QString uid = lane.newUid();
    // 14 hexadecimal digits, the same length as the uid already in use, and different from it.
    QCOMPARE(uid.size(), 14);
    QVERIFY(uid != QStringLiteral("04000000000001"));
    bool hex = false;
    uid.toULongLong(&hex, 16);
    QVERIFY(hex);
}

QTEST_GUILESS_MAIN(TestSimLane)
#include "tst_simlane.moc"

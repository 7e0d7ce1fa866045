#include "lane/RUDReading.h"
#include "support/PropertyRecorder.h"
#include "support/WaitUntil.h"
#include "terminal/Session.h"

#include <QMetaProperty>
#include <QTest>

// The vehicle session as the engines and the operator interface see it: its properties announce changes only, its
// state moves once per change and reaches queued receivers in order, and the plate and container shown for a passage
// come from the right camera.

namespace {

using Readings = Session::Readings;

// A reading of a camera by name; a container camera's with the code given.
RUDReading::Ptr reading(const QString& camera, const QString& containerCode = {})
{
    RUDReading::Ptr reading = RUDReading::create(nullptr);
    reading->setType(camera);
    reading->setContainerCode(containerCode);
    return reading;
}

// A value of the property's type that differs from the current one.
QVariant otherValue(const QVariant& current)
{
    switch (current.userType()) {
    case QMetaType::Bool:
        return !current.toBool();
    case QMetaType::QString:
        return QString(current.toString() + QStringLiteral("x"));
    case QMetaType::QDateTime: {
        const QDateTime time = current.toDateTime();
        return time.isValid() ? time.addSecs(1) : QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30));
    }
    default:
        return {};
    }
}

} // namespace

class TestSession : public QObject
{
    Q_OBJECT

private slots:
    void propertiesAnnounceChangesOnly();
    void startsStopped();
    void setState();
    void stateChangedQueued();
    void readingsAndCard();
    void cameraReadings_data();
    void cameraReadings();
    void stateToStr_data();
    void stateToStr();
};

void TestSession::propertiesAnnounceChangesOnly()
{
    Session session;
    const QMetaObject& meta = Session::staticMetaObject;
    QCOMPARE(meta.propertyCount() - meta.propertyOffset(), 12);
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        PropertyRecorder recorder(&session);
        const QVariant value = otherValue(property.read(&session));
        QVERIFY2(value.isValid(), property.name());

        QVERIFY(property.write(&session, value));
        QVERIFY(property.write(&session, value));

        QCOMPARE(property.read(&session), value);
        // One record of the property and nothing else: the same value again is silent.
        QCOMPARE(recorder.names(), QStringList { QString::fromLatin1(property.name()) });
    }
}

void TestSession::startsStopped()
{
    Session session;
    QCOMPARE(session.state(), Session::Stopped);
    QVERIFY(!session.inProgress());
    QVERIFY(!session.result());
    QVERIFY(session.error().isEmpty());
    QVERIFY(!session.start().isValid());
    QVERIFY(!session.end().isValid());
    QVERIFY(session.uuid().isEmpty());
    QVERIFY(session.readings().isEmpty());
    QVERIFY(session.card().isNull());
    QVERIFY(!session.cardReturned());
    QVERIFY(!session.buttonPressed());
}

void TestSession::setState()
{
    Session session;
    PropertyRecorder recorder(&session);

    session.setState(Session::Stopped);
    QCOMPARE(recorder.names(), QStringList());

    session.setState(Session::Idle);
    session.setState(Session::Idle);
    QVERIFY(!session.inProgress());
    session.setState(Session::DataCollect);
    QVERIFY(session.inProgress());

    QCOMPARE(recorder.names(), QStringList({ "stateChanged", "stateChanged" }));
    QCOMPARE(recorder.records().at(0).arguments,
        QVariantList({ QVariant::fromValue(Session::Stopped), QVariant::fromValue(Session::Idle) }));
    QCOMPARE(recorder.records().at(1).arguments,
        QVariantList({ QVariant::fromValue(Session::Idle), QVariant::fromValue(Session::DataCollect) }));
}

void TestSession::stateChangedQueued()
{
    // The engine and the readiness see each transition after the code that made it has returned, in order.
    Session session;
    QList<QPair<Session::State, Session::State>> seen;
    connect(
        &session, &Session::stateChanged, this,
        [&seen](Session::State prev, Session::State curr) {
            seen.append({ prev, curr });
        },
        Qt::QueuedConnection);

    session.setState(Session::Idle);
    session.setState(Session::DataCollect);
    session.setState(Session::WaitUser);
    QVERIFY(seen.isEmpty());

    const QList<QPair<Session::State, Session::State>> expected { { Session::Stopped, Session::Idle },
        { Session::Idle, Session::DataCollect }, { Session::DataCollect, Session::WaitUser } };
    QVERIFY(waitUntil([&] { return seen.size() >= expected.size(); }));
    QCOMPARE(seen, expected);
}

void TestSession::readingsAndCard()
{
    Session session;
    PropertyRecorder recorder(&session);
    const RUDReading::Ptr front = reading(QStringLiteral("alpr1"));

    session.setReadings({ { QStringLiteral("alpr1"), front } });
    session.setReadings({ { QStringLiteral("alpr1"), front } });
    QCOMPARE(recorder.count(QStringLiteral("readingsChanged")), 1);
    // Another reading object under the same name is a change, whatever it holds.
    session.setReadings({ { QStringLiteral("alpr1"), reading(QStringLiteral("alpr1")) } });
    QCOMPARE(recorder.count(QStringLiteral("readingsChanged")), 2);
    session.setReadings({});
    QCOMPARE(recorder.count(QStringLiteral("readingsChanged")), 3);

    // The card has no change signal at all.
    recorder.clear();
    const QSharedPointer<PRAXv1Card> card(new PRAXv1Card);
    session.setCard(card);
    session.setCard(card);
    session.setCard({});
    QCOMPARE(recorder.names(), QStringList());
    session.setCard(card);
    QCOMPARE(session.card(), card);
}

void TestSession::cameraReadings_data()
{
    QTest::addColumn<QStringList>("names"); // "name" or "name=container code"; "name=null" holds a null reading
    QTest::addColumn<QString>("plateShown"); // name of the reading alprReading("") gives; "" for null
    QTest::addColumn<QString>("containerShown"); // the same for ccrReading("")
    QTest::addColumn<QStringList>("containers"); // ccrReadings(), by camera name

    QTest::newRow("only the back plate") << QStringList { "alpr2" } << "alpr2"
                                         << "" << QStringList();
    QTest::newRow("front plate first") << QStringList { "alpr1", "alpr2" } << "alpr1"
                                       << "" << QStringList();
    QTest::newRow("front entry holding null") << QStringList { "alpr1=null", "alpr2" } << "alpr2"
                                              << "" << QStringList();
    QTest::newRow("first container read NONE") << QStringList { "ccr1=NONE", "ccr2=MSCU1234565" } << ""
                                               << "ccr2" << QStringList { "ccr1", "ccr2" };
    QTest::newRow("first container read none, lower case") << QStringList { "ccr1=none", "ccr2=MSCU1234565" } << ""
                                                           << "ccr1" << QStringList { "ccr1", "ccr2" };
    QTest::newRow("first container read nothing") << QStringList { "ccr1=", "ccr2=MSCU1234565" } << ""
                                                  << "ccr2" << QStringList { "ccr1", "ccr2" };
    QTest::newRow("first container camera only, NONE") << QStringList { "ccr1=NONE" } << ""
                                                       << "" << QStringList { "ccr1" };
    QTest::newRow("plates and the second container") << QStringList { "alpr1", "alpr2", "ccr2=TGHU7654321" } << "alpr1"
                                                     << "ccr2" << QStringList { "ccr2" };
    QTest::newRow("empty map") << QStringList() << ""
                               << "" << QStringList();
}

void TestSession::cameraReadings()
{
    QFETCH(QStringList, names);
    QFETCH(QString, plateShown);
    QFETCH(QString, containerShown);
    QFETCH(QStringList, containers);

    Readings readings;
    for (const QString& entry : names) {
        const QString name = entry.section(QLatin1Char('='), 0, 0);
        const QString code = entry.section(QLatin1Char('='), 1);
        readings.insert(name, code == QLatin1String("null") ? RUDReading::Ptr() : reading(name, code));
    }
    Session session;
    session.setReadings(readings);

    const auto nameOf = [](const RUDReading::Ptr& reading) { return reading ? reading->type() : QString(); };
    QCOMPARE(nameOf(session.alprReading()), plateShown);
    QCOMPARE(nameOf(session.ccrReading()), containerShown);
    QStringList listed;
    for (const RUDReading::Ptr& container : session.ccrReadings())
        listed.append(nameOf(container));
    QCOMPARE(listed, containers);

    // A camera named is that camera's reading, or none.
    for (const QString& name : { QStringLiteral("alpr1"), QStringLiteral("alpr2"), QStringLiteral("ccr1") }) {
        QCOMPARE(session.alprReading(name), readings.value(name));
        QCOMPARE(session.ccrReading(name), readings.value(name));
    }
}

void TestSession::stateToStr_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("text");

    QTest::newRow("0") << 0 << "Stopped";
    QTest::newRow("2") << 2 << "DataCollect";
    QTest::newRow("7") << 7 << "Exit";
    QTest::newRow("9") << 9 << "Error";
    QTest::newRow("12") << 12 << "Unknown";
    QTest::newRow("-1") << -1 << "Unknown";
}

void TestSession::stateToStr()
{
    QFETCH(int, state);
    QFETCH(QString, text);
    QCOMPARE(Session::stateToStr(Session::State(state)), text);
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"

/*
 * Tests what a reading reports after a camera fills it from a push document, using cameras that no
 * request reaches. The helper camera() builds a Container or Plate from a type name, and filled()
 * binds a new reading to it and passes the push through processData. The data-driven forms test
 * pairs each push with its expected JSON and text. The other tests check that setters signal only
 * on real changes, that readings survive their camera, the state of a reading before filling, and
 * clearValues.
 */
#include "lane/RUDCamera.h"
#include "lane/RUDReading.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// A camera that no request reaches: nothing listens on port 9 of this address.
std::unique_ptr<RUDCamera> camera(const QString& name)
{
    const QUrl url(QStringLiteral("http://127.0.0.9:9"));
    std::unique_ptr<RUDCamera> camera;
    // The prefix picks the subclass; setType then stores the full name, which the reading reports
    // as its type and which, as forms_data shows, decides plate against container form.
    if (name.startsWith(QLatin1String("ccr")))
        camera = std::make_unique<Container>(RUDCamera::CCR, url);
    else
        camera = std::make_unique<Plate>(RUDCamera::ALPR, url);
    camera->setType(name);
    return camera;
}

// A reading as the camera fills it from a push.
RUDReading::Ptr filled(RUDCamera& camera, const QJsonObject& push)
{
    // The reading is bound to the camera before it is filled; a false return from processData
    // gives a null pointer, which callers check with QVERIFY.
    RUDReading::Ptr reading = RUDReading::create(&camera);
    if (!camera.processData(QJsonDocument(push).toJson(QJsonDocument::Compact), reading))
        return {};
    return reading;
}

// Raw keys as a plate camera pushes them, all lowercase, with the country given both as a name and
// as a code.
const QJsonObject PlatePush { { "plate", "IKA1234" }, { "confidence", 92.5 }, { "timestamp", "2024-03-05T10:20:30Z" },
    { "direction", 1 }, { "country", "Greece" }, { "countrycode", "GR" }, { "speed", 12 }, { "class", "truck" },
    { "color", "white" }, { "make", "Volvo" }, { "model", "FH16" }, { "image", "aW1hZ2U=" }, { "id", "r-1" },
    { "ip", "127.0.0.3" } };

// The patch field has no counterpart in the expected container form below, so that form leaves it
// out.
const QJsonObject ContainerPush { { "containercode", "MSCU1234565" }, { "confidence", 88 },
    { "timestamp", "2024-03-05T10:20:30Z" }, { "ownercity", "Geneva" }, { "ownercode", "MSCU" },
    { "ownercompany", "MSC" }, { "serialcode", "123456" }, { "sizecode", "45" }, { "sizetypecode", "45G1" },
    { "patch", "cGF0Y2g=" } };

// Works on a copy, so the shared pushes stay intact; passing QJsonValue::Undefined removes the
// key, which is how the missing-timestamp case is built.
QJsonObject with(QJsonObject object, const QString& key, const QJsonValue& value)
{
    if (value.isUndefined())
        object.remove(key);
    else
        object.insert(key, value);
    return object;
}

// Expected plate form: push keys renamed to camelCase with a vehicle prefix, the country given by
// its code, and image, id and ip left out. An empty timestamp stands for a reading without a valid
// time.
QJsonObject plateForm(const QString& type, const QString& timestamp, double confidence = 92.5)
{
    return { { "type", type }, { "plate", "IKA1234" }, { "confidence", confidence }, { "timestamp", timestamp },
        { "direction", 1 }, { "country", "GR" }, { "vehicleSpeed", 12 }, { "vehicleClass", "truck" },
        { "vehicleColor", "white" }, { "vehicleMake", "Volvo" }, { "vehicleModel", "FH16" } };
}

} // namespace

// The reading's two forms, JSON and text, as the control channel, the service-bus reports and the log lines see
// them, chosen by the camera the reading came from; its setters; and a reading that outlives its camera.
class TestRUDReading : public QObject
{
    Q_OBJECT

private slots:
    void forms_data();
    void forms();
    void equalValueEmitsNothing();
    void readingOutlivesItsCamera();
    void unfilledReadingKeepsItsCreationTime();
    void clearValues();
};

void TestRUDReading::forms_data()
{
    QTest::addColumn<QString>("camera");
    QTest::addColumn<QJsonObject>("push");
    QTest::addColumn<QJsonObject>("json");
    QTest::addColumn<QString>("text");

    // The text form holds only the plate, the confidence, the country name and three vehicle
    // fields; speed, model and time never appear in it.
    const QString plateText = "IKA1234 (confidence=92.5, country=Greece, vehicleClass=truck, vehicleMake=Volvo, "
                              "vehicleColor=white)";
    QTest::newRow("plate camera: plate form, country code in JSON and name in text")
        << "alpr2" << PlatePush << plateForm("alpr2", "2024-03-05T10:20:30Z") << plateText;
    QTest::newRow("container camera: container form")
        << "ccr1" << ContainerPush
        << QJsonObject { { "type", "ccr1" }, { "container", "MSCU1234565" }, { "confidence", 88 },
               { "timestamp", "2024-03-05T10:20:30Z" }, { "ownerCity", "Geneva" }, { "ownerCode", "MSCU" },
               { "ownerCompany", "MSC" }, { "serialCode", "123456" }, { "sizeCode", "45" }, { "sizeTypeCode", "45G1" } }
        << "MSCU1234565 (confidence=88, sizeCode=45)";
    // The prefix makes this a Plate, but the form follows the name: every container field comes
    // out empty while confidence and timestamp still show.
    QTest::newRow("a name without alpr: container form, whatever the reading holds")
        << "gate3" << PlatePush
        << QJsonObject { { "type", "gate3" }, { "container", "" }, { "confidence", 92.5 },
               { "timestamp", "2024-03-05T10:20:30Z" }, { "ownerCity", "" }, { "ownerCode", "" },
               { "ownerCompany", "" }, { "serialCode", "" }, { "sizeCode", "" }, { "sizeTypeCode", "" } }
        << " (confidence=92.5, sizeCode=)";
    // A missing timestamp and an unparsable one both give an empty timestamp in JSON; the text is
    // the full plate text because it never includes the time.
    QTest::newRow("no timestamp in the push: invalid, empty text")
        << "alpr1" << with(PlatePush, "timestamp", QJsonValue::Undefined) << plateForm("alpr1", "") << plateText;
    QTest::newRow("a timestamp that is no date: empty text")
        << "alpr1" << with(PlatePush, "timestamp", "yesterday") << plateForm("alpr1", "") << plateText;
    // The timestamp is written back as pushed: an offset stays, a zoneless time stays zoneless,
    // and only fractional seconds are dropped.
    QTest::newRow("offset kept") << "alpr1" << with(PlatePush, "timestamp", "2024-03-05T12:20:30+02:00")
                                 << plateForm("alpr1", "2024-03-05T12:20:30+02:00") << plateText;
    QTest::newRow("local time: no zone") << "alpr1" << with(PlatePush, "timestamp", "2024-03-05T10:20:30")
                                         << plateForm("alpr1", "2024-03-05T10:20:30") << plateText;
    QTest::newRow("fractions of a second dropped")
        << "alpr1" << with(PlatePush, "timestamp", "2024-03-05T10:20:30.250Z")
        << plateForm("alpr1", "2024-03-05T10:20:30Z") << plateText;
    // The text uses six significant digits, so 0.1234567 becomes 0.123457, while the JSON keeps
    // the full double.
    QTest::newRow("confidence in six significant digits")
        << "alpr1" << with(PlatePush, "confidence", 0.1234567) << plateForm("alpr1", "2024-03-05T10:20:30Z", 0.1234567)
        << "IKA1234 (confidence=0.123457, country=Greece, vehicleClass=truck, vehicleMake=Volvo, vehicleColor=white)";
    // With an empty plate the text starts with the space before the bracket.
    QTest::newRow("empty plate") << "alpr1" << with(PlatePush, "plate", "")
                                 << with(plateForm("alpr1", "2024-03-05T10:20:30Z"), "plate", "")
                                 << " (confidence=92.5, country=Greece, vehicleClass=truck, vehicleMake=Volvo, "
                                    "vehicleColor=white)";
}

void TestRUDReading::forms()
{
    QFETCH(QString, camera);
    QFETCH(QJsonObject, push);
    QFETCH(QJsonObject, json);
    QFETCH(QString, text);

    // The global qualifier reaches the helper, because the fetched QString is also named camera.
    const std::unique_ptr<RUDCamera> producer = ::camera(camera);
    const RUDReading::Ptr reading = filled(*producer, push);
    QVERIFY(reading);
    QCOMPARE(reading->type(), camera);
    QCOMPARE(reading->toJson(), json);
    QCOMPARE(reading->toString(), text);
}

void TestRUDReading::equalValueEmitsNothing()
{
    const std::unique_ptr<RUDCamera> producer = camera("alpr1");
    const RUDReading::Ptr reading = RUDReading::create(producer.get());
    QSignalSpy plate(reading.data(), &RUDReading::plateChanged);
    QSignalSpy confidence(reading.data(), &RUDReading::confidenceChanged);
    QSignalSpy image(reading.data(), &RUDReading::imageChanged);
    QSignalSpy timestamp(reading.data(), &RUDReading::timestampChanged);
    QSignalSpy speed(reading.data(), &RUDReading::vehicleSpeedChanged);
    QSignalSpy signalEd(reading.data(), &RUDReading::signalEdChanged);

    const QDateTime utc = QDateTime::fromString("2024-03-05T10:20:30Z", Qt::ISODate);
    // Two identical rounds: the first moves each value off its initial state and emits once, the
    // second sets equal values and must emit nothing, so each spy counts exactly one.
    for (int round = 0; round < 2; ++round) {
        reading->setPlate("IKA1234");
        reading->setConfidence(92.5);
        reading->setImage("aW1hZ2U=");
        reading->setTimestamp(utc);
        reading->setVehicleSpeed(12);
        reading->setSignalEd(1);
    }
    for (QSignalSpy* spy : { &plate, &confidence, &image, &timestamp, &speed, &signalEd })
        QCOMPARE(spy->count(), 1);

    // The same instant written with an offset is another text: a change.
    reading->setTimestamp(QDateTime::fromString("2024-03-05T12:20:30+02:00", Qt::ISODate));
    QCOMPARE(timestamp.count(), 2);
    // The JSON keeps the offset form that was set, not a normalised UTC text.
    QCOMPARE(reading->toJson().value("timestamp").toString(), "2024-03-05T12:20:30+02:00");
}

void TestRUDReading::readingOutlivesItsCamera()
{
    // The manager deletes its cameras on every rebuild while the session, the result map and the status documents
    // still hold their readings.
    std::unique_ptr<RUDCamera> producer = camera("alpr2");
    const RUDReading::Ptr plate = filled(*producer, PlatePush);
    QVERIFY(plate);
    std::unique_ptr<RUDCamera> container = camera("ccr1");
    const RUDReading::Ptr code = filled(*container, ContainerPush);
    QVERIFY(code);
    // Destroying both cameras before reading the forms checks that neither form needs its camera
    // once filled.
    producer.reset();
    container.reset();

    QCOMPARE(plate->toJson(), plateForm("alpr2", "2024-03-05T10:20:30Z"));
    QVERIFY(plate->toString().startsWith("IKA1234 (confidence=92.5, country=Greece"));
    QCOMPARE(code->toJson().value("container").toString(), "MSCU1234565");
    QCOMPARE(code->toString(), "MSCU1234565 (confidence=88, sizeCode=45)");
    // After the camera is gone the reading's camera pointer reads as null rather than pointing at
    // freed memory.
    QCOMPARE(plate->camera(), nullptr);
    QCOMPARE(code->camera(), nullptr);
}

void TestRUDReading::unfilledReadingKeepsItsCreationTime()
{
    const std::unique_ptr<RUDCamera> producer = camera("alpr2");
    // One second of slack keeps the lower bound from failing on clock granularity.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const RUDReading::Ptr reading = RUDReading::create(producer.get());
    QCOMPARE(reading->camera(), producer.get());
    // Before any push, the timestamp holds a valid time from around creation.
    QVERIFY(reading->timestamp().isValid());
    QVERIFY(reading->timestamp() >= before);
    QVERIFY(reading->localTime().isValid());
    // Not filled yet, it takes its form from its camera.
    QVERIFY(reading->isPlate());
    QCOMPARE(reading->toJson().value("plate").toString(), "");
}

void TestRUDReading::clearValues()
{
    const std::unique_ptr<RUDCamera> producer = camera("alpr1");
    const RUDReading::Ptr reading = filled(*producer, PlatePush);
    QVERIFY(reading);
    // The spy is attached after filling, so only the change made by clearValues is counted.
    QSignalSpy timestamp(reading.data(), &RUDReading::timestampChanged);
    reading->clearValues();
    QCOMPARE(reading->plate(), "");
    QCOMPARE(reading->id(), "");
    QCOMPARE(reading->country(), "");
    QCOMPARE(reading->vehicleMake(), "");
    QCOMPARE(reading->ip(), "");
    QVERIFY(reading->timestamp().isNull());
    // Going from a valid time to a null one is a change, so exactly one signal fires.
    QCOMPARE(timestamp.count(), 1);
    // What it does not name stays.
    QCOMPARE(reading->countryCode(), "GR");
    QCOMPARE(reading->confidence(), 92.5);
}

// Runs without a GUI application object; the moc include provides the meta-object code for the
// Q_OBJECT class declared in this source file.
QTEST_GUILESS_MAIN(TestRUDReading)
#include "tst_rudreading.moc"

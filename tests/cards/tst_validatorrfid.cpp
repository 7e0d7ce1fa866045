/*
 * Qt Test cases for loading SAM and ValidatorRfid from JSON. SAM::fromJson reads every key on each
 * call, resetting missing ones to defaults, and must emit a change signal only for properties
 * whose value differs. ValidatorRfid::fromJson gets partial messages: status ones carrying state,
 * active, error and slots, and info ones carrying firmware, model and the like, and each must
 * leave the fields it lacks untouched. SignalLog records signal names in firing order so tests can
 * compare exact sequences, and QPointer with posted DeferredDelete events shows when replaced SAM
 * children are destroyed.
 */
#include "cards/SAM.h"
#include "cards/ValidatorRfid.h"

#include <QCoreApplication>
#include <QEvent>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

namespace {

// Parse errors are not checked; malformed text gives a null document, whose object() is empty.
QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

// Records every change signal of an object by name, in the order they fire.
class SignalLog : public QObject
{
    Q_OBJECT
public:
    // Starts at methodOffset so only signals declared by the source's own class are recorded, not
    // inherited ones such as QObject::destroyed.
    explicit SignalLog(QObject* source)
    {
        const QMetaObject* meta = source->metaObject();
        // The slot is found by its normalized signature so the QMetaMethod overload of connect can
        // be used; a slot with no arguments accepts any signal.
        const QMetaMethod record = metaObject()->method(metaObject()->indexOfSlot("record()"));
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            if (meta->method(i).methodType() == QMetaMethod::Signal)
                connect(source, meta->method(i), this, record);
        }
    }
    QStringList names;

public slots:
    void record()
    {
        // senderSignalIndex identifies which connected signal fired, and only its bare name,
        // without parameters, is kept.
        const QMetaMethod signal = sender()->metaObject()->method(senderSignalIndex());
        names << QString::fromLatin1(signal.name());
    }
};

// Every key SAM reads is set to a non-default value, so loading this into a default SAM changes
// each property once.
const char* const FullSam = R"({"slot": 2, "enabled": true, "unlocked": true, "atr": "3B8F8001", "batch": "B-17",
    "mode": "T=1", "name": "SAM AV3", "production": "2021-06-15", "uid": "04112233", "vendor": "NXP",
    "version": "3.0"})";

} // namespace

class TestValidatorRfid : public QObject
{
    Q_OBJECT

private slots:
    void samFromJson();
    void samSignalsOnlyForChanges();
    void samProductionDate_data();
    void samProductionDate();

    void mapState_data();
    void mapState();
    void statusWithoutInfoKeepsIdentity();
    void infoWithoutStatusKeepsSlotsAndModules();
    void stateSignalsThenEnabled();
    void modulesAreReplaced();
    void emptyModuleListSignalsEvenWhenEmpty();
};

void TestValidatorRfid::samFromJson()
{
    SAM sam(json(FullSam));
    QCOMPARE(sam.slot(), 2);
    QCOMPARE(sam.enabled(), true);
    QCOMPARE(sam.unlocked(), true);
    QCOMPARE(sam.atr(), QStringLiteral("3B8F8001"));
    QCOMPARE(sam.batch(), QStringLiteral("B-17"));
    QCOMPARE(sam.mode(), QStringLiteral("T=1"));
    QCOMPARE(sam.name(), QStringLiteral("SAM AV3"));
    QCOMPARE(sam.production(), QDate(2021, 6, 15));
    QCOMPARE(sam.uid(), QStringLiteral("04112233"));
    QCOMPARE(sam.vendor(), QStringLiteral("NXP"));
    QCOMPARE(sam.version(), QStringLiteral("3.0"));

    // Missing keys are read as the defaults, not kept.
    sam.fromJson(json(R"({"name": "other"})"));
    // A missing slot reads as 0 rather than keeping the earlier 2.
    QCOMPARE(sam.slot(), 0);
    QCOMPARE(sam.enabled(), false);
    QCOMPARE(sam.atr(), QString());
    QCOMPARE(sam.production(), QDate());
    QCOMPARE(sam.name(), QStringLiteral("other"));
}

void TestValidatorRfid::samSignalsOnlyForChanges()
{
    SAM sam;
    SignalLog log(&sam);
    sam.fromJson(json(FullSam));
    // The expected order is the order fromJson emits signals, not the JSON's key order, which
    // QJsonObject sorts alphabetically.
    QCOMPARE(log.names,
        (QStringList { "slotChanged", "enabledChanged", "unlockedChanged", "atrChanged", "batchChanged", "modeChanged",
            "nameChanged", "productionChanged", "uidChanged", "vendorChanged", "versionChanged" }));

    log.names.clear();
    // Loading identical data again must emit nothing.
    sam.fromJson(json(FullSam));
    QCOMPARE(log.names, QStringList());

    QJsonObject changed = json(FullSam);
    // Changing one key must produce exactly one signal.
    changed[QStringLiteral("unlocked")] = false;
    sam.fromJson(changed);
    QCOMPARE(log.names, QStringList { "unlockedChanged" });
}

void TestValidatorRfid::samProductionDate_data()
{
    QTest::addColumn<QJsonValue>("production");
    QTest::addColumn<QDate>("date");
    QTest::newRow("day") << QJsonValue("2020-02-29") << QDate(2020, 2, 29);
    // The thirtieth of February is not a valid date, so production is a null QDate.
    QTest::newRow("thirtieth of February") << QJsonValue("2020-02-30") << QDate();
    QTest::newRow("day first") << QJsonValue("15-06-2021") << QDate();
    // Only a plain year-month-day date is accepted; a time suffix, day-first order or a number all
    // give a null date.
    QTest::newRow("with time") << QJsonValue("2021-06-15T10:00:00") << QDate();
    QTest::newRow("number") << QJsonValue(20210615) << QDate();
}

void TestValidatorRfid::samProductionDate()
{
    QFETCH(QJsonValue, production);
    QFETCH(QDate, date);

    SAM sam(QJsonObject { { "production", production } });
    QCOMPARE(sam.production(), date);
    QCOMPARE(sam.production().isNull(), date.isNull());
}

void TestValidatorRfid::mapState_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("enabled");
    // enabled is true only for Searching and CardFound.
    QTest::newRow("0") << 0 << "Init" << false;
    QTest::newRow("1") << 1 << "Idle" << false;
    QTest::newRow("2") << 2 << "Searching" << true;
    QTest::newRow("3") << 3 << "CardFound" << true;
    QTest::newRow("4") << 4 << "Updating" << false;
    QTest::newRow("5") << 5 << "Error" << false;
    // States outside 0 to 5 map to Unknown and disabled.
    QTest::newRow("9") << 9 << "Unknown" << false;
    QTest::newRow("-1") << -1 << "Unknown" << false;
}

void TestValidatorRfid::mapState()
{
    QFETCH(int, state);
    QFETCH(QString, name);
    QFETCH(bool, enabled);

    // The static mapping and the state read by fromJson must agree, and enabled must follow from
    // the mapped state.
    QCOMPARE(ValidatorRfid::mapState(state), name);
    ValidatorRfid validator;
    validator.fromJson(QJsonObject { { "state", state } });
    QCOMPARE(validator.state(), name);
    QCOMPARE(validator.enabled(), enabled);
}

void TestValidatorRfid::statusWithoutInfoKeepsIdentity()
{
    ValidatorRfid validator;
    validator.fromJson(json(R"({"firmware": "1.4.2", "model": "VR-300", "manufacturer": "Orvo", "uid": "A1B2"})"));
    QCOMPARE(validator.firmware(), QStringLiteral("1.4.2"));
    QCOMPARE(validator.deviceUid(), QStringLiteral("A1B2"));

    // Attached after the info message, so only changes caused by the status message are recorded.
    SignalLog log(&validator);
    validator.fromJson(json(R"({"active": true, "state": 3, "error": "", "slots": [true, false]})"));
    QCOMPARE(validator.state(), QStringLiteral("CardFound"));
    QCOMPARE(validator.enabled(), true);
    QCOMPARE(validator.active(), true);
    // numberOfSlots counts the entries of the slots array, whatever their values.
    QCOMPARE(validator.numberOfSlots(), 2);
    QCOMPARE(validator.firmware(), QStringLiteral("1.4.2"));
    QCOMPARE(validator.model(), QStringLiteral("VR-300"));
    QCOMPARE(validator.manufacturer(), QStringLiteral("Orvo"));
    QCOMPARE(validator.deviceUid(), QStringLiteral("A1B2"));
    // version was never sent, so it stays empty.
    QCOMPARE(validator.version(), QString());
    QVERIFY(!log.names.contains(QStringLiteral("firmwareChanged")));
}

void TestValidatorRfid::infoWithoutStatusKeepsSlotsAndModules()
{
    ValidatorRfid validator;
    validator.fromJson(json(R"({"state": 1, "slots": [true, "x", false], "sams": [{"slot": 1}]})"));
    // The non-boolean "x" still counts, giving 3 slots.
    QCOMPARE(validator.numberOfSlots(), 3);
    SAM* const sam = validator.sam();
    QVERIFY(sam);
    // The SAM is a child of the validator, which owns and deletes it.
    QCOMPARE(sam->parent(), &validator);

    SignalLog log(&validator);
    validator.fromJson(json(R"({"firmware": "2.0"})"));
    // An info message must not touch state, slots or modules, so only firmwareChanged fires.
    QCOMPARE(log.names, QStringList { "firmwareChanged" });
    QCOMPARE(validator.numberOfSlots(), 3);
    // The same SAM object is kept, not recreated.
    QCOMPARE(validator.sam(), sam);
    QCOMPARE(validator.state(), QStringLiteral("Idle"));
}

void TestValidatorRfid::stateSignalsThenEnabled()
{
    ValidatorRfid validator;
    // The log starts after state 2 is applied, so repeating it emits neither stateChanged nor
    // enabledChanged.
    validator.fromJson(json(R"({"state": 2})"));
    SignalLog log(&validator);

    validator.fromJson(json(R"({"state": 2, "active": false})"));
    // numberOfSlotsChanged and samChanged fire although the message has no slots or sams and both
    // stay empty; active was already false, so it stays silent.
    QCOMPARE(log.names, (QStringList { "numberOfSlotsChanged", "samChanged" }));

    log.names.clear();
    validator.fromJson(json(R"({"state": 5, "error": "Antenna fault"})"));
    // errorChanged comes before stateChanged, and enabledChanged follows because Error is disabled
    // while Searching was enabled.
    QCOMPARE(log.names,
        (QStringList { "errorChanged", "stateChanged", "enabledChanged", "numberOfSlotsChanged", "samChanged" }));
    QCOMPARE(validator.error(), QStringLiteral("Antenna fault"));
    QCOMPARE(validator.enabled(), false);
}

void TestValidatorRfid::modulesAreReplaced()
{
    ValidatorRfid validator;
    validator.fromJson(json(R"({"state": 1, "sams": [{"slot": 1, "name": "first"}, {"slot": 2, "name": "second"}]})"));
    // QPointer clears itself when the SAM is destroyed, which lets the test see the deletion.
    QPointer<SAM> first = validator.sam();
    QVERIFY(first);
    QCOMPARE(first->name(), QStringLiteral("first"));
    // Both modules become children, and sam() returns the first in the list.
    QCOMPARE(validator.findChildren<SAM*>().size(), 2);

    QSignalSpy spy(&validator, &ValidatorRfid::samChanged);
    validator.fromJson(json(R"({"state": 1, "sams": [{"slot": 3, "name": "third"}]})"));
    // Replacing the whole list emits a single samChanged.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(validator.sam()->name(), QStringLiteral("third"));
    // The old modules live until the event loop runs, then are gone.
    QVERIFY(first);
    // Delivers pending deleteLater requests without running an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!first);
    // Only the new module remains as a child.
    QCOMPARE(validator.findChildren<SAM*>().size(), 1);
}

void TestValidatorRfid::emptyModuleListSignalsEvenWhenEmpty()
{
    ValidatorRfid validator;
    validator.fromJson(json(R"({"state": 1, "sams": [{"slot": 1}]})"));
    QPointer<SAM> module = validator.sam();

    QSignalSpy spy(&validator, &ValidatorRfid::samChanged);
    // An empty array removes the modules, leaving sam() null.
    validator.fromJson(json(R"({"state": 1, "sams": []})"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(validator.sam(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!module);

    validator.fromJson(json(R"({"state": 1, "sams": []})"));
    // Repeating the empty list still emits samChanged, so the signal fires even when nothing
    // changed.
    QCOMPARE(spy.count(), 2);
}

QTEST_GUILESS_MAIN(TestValidatorRfid)
#include "tst_validatorrfid.moc"

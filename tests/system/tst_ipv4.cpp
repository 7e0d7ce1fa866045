/*
 * Tests the `IPv4` record: five text properties, each with its own change signal, and their map
 * form. In that map the `mask` property lives under the key "netmask". `SignalLog` collects change
 * signals by property name in firing order, so a test can compare which properties changed and in
 * what sequence. `fromMap` is checked as a whole replacement: keys missing from the incoming map
 * clear their property, and unknown keys are ignored. Non-text values are kept as text, and a key
 * never filled appears in `toMap` as a null entry rather than an empty one.
 */
#include "system/IPv4.h"

#include <QMetaProperty>
#include <QSignalSpy>
#include <QTest>

namespace {

// Records the change signals of a record by property name, in the order they fire.
class SignalLog : public QObject
{
public:
    // Logs property names, so a netmask change appears as "mask"; the expected lists in
    // `fromMap_data` use these names.
    explicit SignalLog(IPv4& record)
    {
        connect(&record, &IPv4::addressChanged, this, [this] { names << QStringLiteral("address"); });
        connect(&record, &IPv4::maskChanged, this, [this] { names << QStringLiteral("mask"); });
        connect(&record, &IPv4::gatewayChanged, this, [this] { names << QStringLiteral("gateway"); });
        connect(&record, &IPv4::dns0Changed, this, [this] { names << QStringLiteral("dns0"); });
        connect(&record, &IPv4::dns1Changed, this, [this] { names << QStringLiteral("dns1"); });
    }
    QStringList names;
};

// All five keys filled, under their map names; used both as input and as the expected `toMap()`.
QVariantMap fullMap()
{
    return { { QStringLiteral("address"), QStringLiteral("10.0.0.5") },
        { QStringLiteral("netmask"), QStringLiteral("255.255.255.0") },
        { QStringLiteral("gateway"), QStringLiteral("10.0.0.1") },
        { QStringLiteral("dns0"), QStringLiteral("8.8.8.8") }, { QStringLiteral("dns1"), QStringLiteral("8.8.4.4") } };
}

} // namespace

class TestIPv4 : public QObject
{
    Q_OBJECT

private slots:
    void newRecordIsEmpty();
    void setter_data();
    void setter();
    void emptyTextOnNewRecordKeepsNullEntry();
    void fromMap_data();
    void fromMap();
};

void TestIPv4::newRecordIsEmpty()
{
    IPv4 record;
    // A new record's map has no entries at all, while each property reads as a null string.
    QVERIFY(record.toMap().isEmpty());
    for (const char* name : { "address", "mask", "gateway", "dns0", "dns1" })
        QCOMPARE(record.property(name).toString(), QString());
}

// Pairs each property with its map key; only `mask` differs.
void TestIPv4::setter_data()
{
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("key");
    QTest::newRow("address") << "address"
                             << "address";
    QTest::newRow("mask is stored as netmask") << "mask"
                                               << "netmask";
    QTest::newRow("gateway") << "gateway"
                             << "gateway";
    QTest::newRow("dns0") << "dns0"
                          << "dns0";
    QTest::newRow("dns1") << "dns1"
                          << "dns1";
}

void TestIPv4::setter()
{
    QFETCH(QString, property);
    QFETCH(QString, key);

    IPv4 record;
    SignalLog log(record);
    // `setProperty` and `property` take the name as 8-bit text.
    const QByteArray name = property.toLatin1();

    // Setting a value fires exactly that property's signal once and adds one map entry under its
    // key.
    QVERIFY(record.setProperty(name, QStringLiteral("192.168.1.20")));
    QCOMPARE(log.names, QStringList { property });
    QCOMPARE(record.property(name).toString(), QStringLiteral("192.168.1.20"));
    QCOMPARE(record.toMap(), (QVariantMap { { key, QStringLiteral("192.168.1.20") } }));

    // The same text again is no change.
    record.setProperty(name, QStringLiteral("192.168.1.20"));
    QCOMPARE(log.names.size(), 1);

    // No validation here: any text is kept as given.
    record.setProperty(name, QStringLiteral("not an address"));
    QCOMPARE(log.names, (QStringList { property, property }));
    QCOMPARE(record.toMap().value(key), QVariant(QStringLiteral("not an address")));
}

// Setting a null string on a new record is no change, so nothing fires, yet the map gains a "dns1"
// entry holding a null variant.
void TestIPv4::emptyTextOnNewRecordKeepsNullEntry()
{
    IPv4 record;
    QSignalSpy spy(&record, &IPv4::dns1Changed);
    record.setDns1(QString());
    QCOMPARE(spy.count(), 0);
    QCOMPARE(record.toMap().keys(), QStringList { QStringLiteral("dns1") });
    QVERIFY(record.toMap().value(QStringLiteral("dns1")).isNull());
    QCOMPARE(record.dns1(), QString());
}

void TestIPv4::fromMap_data()
{
    QTest::addColumn<QVariantMap>("before");
    QTest::addColumn<QVariantMap>("incoming");
    QTest::addColumn<QStringList>("emitted");
    QTest::addColumn<QVariantMap>("after");

    const QVariantMap empty;
    // Every key mapped to an empty string: what a filled record holds after being cleared.
    QVariantMap allEmpty;
    for (const char* key : { "address", "netmask", "gateway", "dns0", "dns1" })
        allEmpty.insert(QString::fromLatin1(key), QString());

    // From a full record, keys absent from the incoming map become empty strings, and each fires
    // its signal.
    QVariantMap onlyAddress = allEmpty;
    onlyAddress[QStringLiteral("address")] = QStringLiteral("10.0.0.9");

    QTest::newRow("all five into an empty record, in order")
        << empty << fullMap() << QStringList { "address", "mask", "gateway", "dns0", "dns1" } << fullMap();
    QTest::newRow("same map again emits nothing") << fullMap() << fullMap() << QStringList() << fullMap();
    QTest::newRow("only address clears the rest")
        << fullMap() << QVariantMap { { "address", "10.0.0.9" } }
        << QStringList { "address", "mask", "gateway", "dns0", "dns1" } << onlyAddress;
    // Keys that were empty before are looked up, not written: they stay null entries.
    QVariantMap onlyAddressFromEmpty;
    // From a new record the same keys become null entries instead, and only "address" fires.
    for (const char* key : { "netmask", "gateway", "dns0", "dns1" })
        onlyAddressFromEmpty.insert(QString::fromLatin1(key), QVariant());
    onlyAddressFromEmpty[QStringLiteral("address")] = QStringLiteral("10.0.0.9");
    QTest::newRow("only address into an empty record")
        << empty << QVariantMap { { "address", "10.0.0.9" } } << QStringList { "address" } << onlyAddressFromEmpty;

    // The key "mask" is not read, so the netmask of a new record becomes a null entry and no mask
    // signal fires; "interface" is not among the five keys and is dropped.
    QVariantMap withMaskKey = fullMap();
    withMaskKey.remove(QStringLiteral("netmask"));
    withMaskKey.insert(QStringLiteral("mask"), QStringLiteral("255.0.0.0"));
    withMaskKey.insert(QStringLiteral("interface"), QStringLiteral("eth0"));
    QVariantMap withoutMask = fullMap();
    withoutMask[QStringLiteral("netmask")] = QVariant();
    QTest::newRow("key mask is not netmask, foreign keys ignored")
        << empty << withMaskKey << QStringList { "address", "gateway", "dns0", "dns1" } << withoutMask;

    // The integer 42 arrives as the text "42"; since only dns1 differs from the full record, only
    // its signal fires.
    QVariantMap numbers = fullMap();
    numbers[QStringLiteral("dns1")] = 42;
    QVariantMap numbersAsText = fullMap();
    numbersAsText[QStringLiteral("dns1")] = QStringLiteral("42");
    QTest::newRow("values are kept as text") << fullMap() << numbers << QStringList { "dns1" } << numbersAsText;
}

void TestIPv4::fromMap()
{
    QFETCH(QVariantMap, before);
    QFETCH(QVariantMap, incoming);
    QFETCH(QStringList, emitted);
    QFETCH(QVariantMap, after);

    IPv4 record;
    // An empty `before` means a record never filled, so the null-entry rows start from a truly new
    // record.
    if (!before.isEmpty())
        record.fromMap(before);
    // Connected after preloading, so only the signals from `incoming` are logged.
    SignalLog log(record);

    record.fromMap(incoming);
    QCOMPARE(log.names, emitted);
    QCOMPARE(record.toMap(), after);
    // `mask()` reads the netmask entry; a null or empty entry both give an empty string through
    // `toString()`.
    QCOMPARE(record.mask(), after.value(QStringLiteral("netmask")).toString());
}

QTEST_GUILESS_MAIN(TestIPv4)
#include "tst_ipv4.moc"

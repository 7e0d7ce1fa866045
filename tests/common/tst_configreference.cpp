#include "common/ConfigCheck.h"
#include "common/ConfigKeys.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <algorithm>

// The configuration reference in docs/ against the program's table of keys: every key of one is in the other, with the
// same type, default, range and marks, so the document a technician configures a lane from cannot drift from the
// program.

namespace {

struct Entry
{
    QString type;
    QString defaultText;
    QString range; // "1 to 3600"; empty for a key that is no number
};

// The rows of the reference's key table: "| `key` | type | `default` | range | meaning |".
QMap<QString, Entry> documentedKeys(const QString& markdown)
{
    QMap<QString, Entry> keys;
    const QRegularExpression row(QStringLiteral(R"(^\| `([^`]+)` \| (\w+) \| `([^`]*)` \|([^|]*)\|)"));
    for (const QString& line : markdown.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = row.match(line);
        if (match.hasMatch())
            keys.insert(match.captured(1), { match.captured(2), match.captured(3), match.captured(4).trimmed() });
    }
    return keys;
}

// A range as the reference writes it.
QString documented(const ConfigKeys::Range& range)
{
    return QStringLiteral("%1%2 to %3")
        .arg(range.orZero ? QStringLiteral("0, or ") : QString())
        .arg(range.min)
        .arg(range.max);
}

// A default as the reference writes it: a number, true or false, or a text in double quotes.
Entry documented(const QVariant& value)
{
    switch (value.type()) {
    case QVariant::Bool:
        return { QStringLiteral("boolean"), value.toBool() ? QStringLiteral("true") : QStringLiteral("false"), {} };
    case QVariant::Int:
    case QVariant::LongLong:
        return { QStringLiteral("integer"), QString::number(value.toLongLong()), {} };
    default:
        return { QStringLiteral("text"), QLatin1Char('"') + value.toString() + QLatin1Char('"'), {} };
    }
}

// What differs between the reference and the table, one line each; empty when they agree.
QStringList problems(const QString& markdown, const QList<ConfigKeys::Key>& table)
{
    QStringList found;
    const QMap<QString, Entry> keys = documentedKeys(markdown);
    QSet<QString> known;
    for (const ConfigKeys::Key& key : table) {
        known.insert(key.name);
        const auto row = keys.constFind(key.name);
        if (row == keys.cend()) {
            found.append(key.name + QStringLiteral(": not documented"));
            continue;
        }
        const Entry expected = documented(key.defaultValue);
        if (row->type != expected.type)
            found.append(key.name + QStringLiteral(": documented as %1, is %2").arg(row->type, expected.type));
        else if (row->defaultText != expected.defaultText)
            found.append(key.name
                + QStringLiteral(": documented default %1, is %2").arg(row->defaultText, expected.defaultText));
        const QString program = key.isNumber() ? documented(key.range) : QString();
        if (row->range != program)
            found.append(key.name + QStringLiteral(": documented range \"%1\", is \"%2\"").arg(row->range, program));
    }
    for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
        if (!known.contains(it.key()))
            found.append(it.key() + QStringLiteral(": documented, not a key of the program"));
    }
    return found;
}

// The marks of the reference's Meaning column: for settings from outside (the control channel and the back office),
// keys marked "*File only.*" and keys that "From outside only `false`" takes; for the file, keys marked "*Held.*".
struct OutsideRules
{
    QStringList fileOnly;
    QStringList onlyFalse;
    QStringList held; // "*Held.*": a number out of range in the file reads as the range's end
};

OutsideRules documentedOutsideRules(const QString& markdown)
{
    OutsideRules rules;
    const QRegularExpression row(QStringLiteral(R"(^\| `([^`]+)` \|.*\|([^|]*)\|\s*$)"));
    for (const QString& line : markdown.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = row.match(line);
        if (!match.hasMatch())
            continue;
        if (match.captured(2).contains(QLatin1String("*File only.*")))
            rules.fileOnly.append(match.captured(1));
        if (match.captured(2).contains(QLatin1String("From outside only `false`")))
            rules.onlyFalse.append(match.captured(1));
        if (match.captured(2).contains(QLatin1String("*Held.*")))
            rules.held.append(match.captured(1));
    }
    return rules;
}

// The same rules as the checks of settings from outside and the store's reading of the file apply them: a new value of
// each key, of its type, refused as one that only the panel sets; a number held in the file.
OutsideRules programOutsideRules(const QVariantMap& defaults)
{
    OutsideRules rules;
    const ConfigCheck::Current stored { QJsonObject(), false };
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
        const QJsonValue value = it.value().type() == QVariant::Bool ? QJsonValue(true)
            : it.value().type() == QVariant::Int                     ? QJsonValue(1)
                                                                     : QJsonValue(QStringLiteral("other"));
        const ConfigCheck::Result result = ConfigCheck::check({ { it.key(), value } }, defaults, stored);
        const QString why = result.refused.isEmpty() ? QString() : result.refused.first().why;
        if (why == QLatin1String("not settable from outside the terminal"))
            rules.fileOnly.append(it.key());
        if (why == QLatin1String("not settable to true from outside the terminal"))
            rules.onlyFalse.append(it.key());
        // Held where 0, an interval of a millisecond, or a count without end, is itself the harm.
        const QStringList harms { QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2147483647") };
        if (std::any_of(harms.cbegin(), harms.cend(), [&it](const QString& number) {
                return ConfigCheck::fromFile(it.key(), it.value(), number).verdict == ConfigCheck::FileValue::Held;
            }))
            rules.held.append(it.key());
    }
    return rules;
}

} // namespace

class TestConfigReference : public QObject
{
    Q_OBJECT

private slots:
    void comparison_data();
    void comparison();
    void referenceMatchesTheDefaults();
    void everyNumberHasARangeHoldingItsDefault();
    void outsideRulesAsMarked();
};

void TestConfigReference::comparison_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QStringList>("expected");

    const QString head = QStringLiteral("| Key | Type | Default | Range | Meaning |\n|---|---|---|---|---|\n");
    const QString level = QStringLiteral("| `log/level` | integer | `2` | 0 to 4 | Log level. |\n");
    const QString host = QStringLiteral("| `mqtt/host` | text | `\"localhost\"` | | Broker. |\n");
    const QString syslog = QStringLiteral("| `log/syslog` | boolean | `true` | | To the system log. |\n");
    const QString user = QStringLiteral("| `mqtt/username` | text | `\"\"` | | Not set. |\n");

    QTest::newRow("in step") << head + level + host + syslog + user << QStringList {};
    QTest::newRow("a key added to the table only")
        << head + level + host + syslog << QStringList { "mqtt/username: not documented" };
    QTest::newRow("a key documented only")
        << head + level + host + syslog + user + "| `mqtt/hostname` | text | `\"\"` | | Misspelt. |\n"
        << QStringList { "mqtt/hostname: documented, not a key of the program" };
    QTest::newRow("a default that differs") << head + "| `log/level` | integer | `3` | 0 to 4 | Log level. |\n" + host
            + syslog + user << QStringList { "log/level: documented default 3, is 2" };
    QTest::newRow("a text default that differs")
        << head + level + "| `mqtt/host` | text | `\"127.0.0.1\"` | | Broker. |\n" + syslog + user
        << QStringList { "mqtt/host: documented default \"127.0.0.1\", is \"localhost\"" };
    QTest::newRow("a type that differs") << head + level + host
            + "| `log/syslog` | text | `\"true\"` | | To the system log. |\n"
            + user << QStringList { "log/syslog: documented as text, is boolean" };
    QTest::newRow("a range that differs") << head + "| `log/level` | integer | `2` | 0 to 5 | Log level. |\n" + host
            + syslog + user << QStringList { "log/level: documented range \"0 to 5\", is \"0 to 4\"" };
    QTest::newRow("a range not documented") << head + "| `log/level` | integer | `2` | | Log level. |\n" + host + syslog
            + user << QStringList { "log/level: documented range \"\", is \"0 to 4\"" };
    QTest::newRow("a range documented only")
        << head + level + host + "| `log/syslog` | boolean | `true` | 0 to 1 | To the system log. |\n" + user
        << QStringList { "log/syslog: documented range \"0 to 1\", is \"\"" };
}

void TestConfigReference::comparison()
{
    QFETCH(QString, markdown);
    QFETCH(QStringList, expected);

    const QList<ConfigKeys::Key> table { { "log/level", 2, { 0, 4 }, {} },
        { "mqtt/host", QStringLiteral("localhost"), { 0, 0 }, {} }, { "log/syslog", true, { 0, 0 }, {} },
        { "mqtt/username", QString(), { 0, 0 }, {} } };
    QCOMPARE(problems(markdown, table), expected);
}

void TestConfigReference::referenceMatchesTheDefaults()
{
    QFile file(QStringLiteral(LANE_CONFIG_REFERENCE));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QString markdown = QString::fromUtf8(file.readAll());
    QVERIFY(!documentedKeys(markdown).isEmpty());
    const QStringList found = problems(markdown, ConfigKeys::all());
    QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
}

void TestConfigReference::everyNumberHasARangeHoldingItsDefault()
{
    // A default outside its range would be refused when a configuration document is sent back.
    for (const ConfigKeys::Key& key : ConfigKeys::all()) {
        if (!key.isNumber())
            continue;
        const int value = key.defaultValue.toInt();
        QVERIFY2(key.range.min <= key.range.max, qPrintable(key.name));
        QVERIFY2((key.range.min <= value && value <= key.range.max) || (key.range.orZero && value == 0),
            qPrintable(key.name));
    }
}

void TestConfigReference::outsideRulesAsMarked()
{
    QFile file(QStringLiteral(LANE_CONFIG_REFERENCE));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    OutsideRules documented = documentedOutsideRules(QString::fromUtf8(file.readAll()));
    OutsideRules program = programOutsideRules(ConfigKeys::defaults());
    for (QStringList* keys : { &documented.fileOnly, &documented.onlyFalse, &documented.held, &program.fileOnly,
             &program.onlyFalse, &program.held })
        keys->sort();
    QVERIFY(!program.fileOnly.isEmpty() && !program.onlyFalse.isEmpty() && !program.held.isEmpty());
    QCOMPARE(documented.fileOnly, program.fileOnly);
    QCOMPARE(documented.onlyFalse, program.onlyFalse);
    QCOMPARE(documented.held, program.held);
}

QTEST_GUILESS_MAIN(TestConfigReference)
#include "tst_configreference.moc"

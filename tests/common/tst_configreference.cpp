#include "common/ConfigDefaults.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

// The configuration reference in docs/ against the program's table of defaults: every key of one is in the other, with
// the same type and default, so the document a technician configures a lane from cannot drift from the program.

namespace {

struct Entry
{
    QString type;
    QString defaultText;
};

// The rows of the reference's key table: "| `key` | type | `default` | meaning |".
QMap<QString, Entry> documentedKeys(const QString& markdown)
{
    QMap<QString, Entry> keys;
    const QRegularExpression row(QStringLiteral(R"(^\| `([^`]+)` \| (\w+) \| `([^`]*)` \|)"));
    for (const QString& line : markdown.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = row.match(line);
        if (match.hasMatch())
            keys.insert(match.captured(1), { match.captured(2), match.captured(3) });
    }
    return keys;
}

// A default as the reference writes it: a number, true or false, or a text in double quotes.
Entry documented(const QVariant& value)
{
    switch (value.type()) {
    case QVariant::Bool:
        return { QStringLiteral("boolean"), value.toBool() ? QStringLiteral("true") : QStringLiteral("false") };
    case QVariant::Int:
    case QVariant::LongLong:
        return { QStringLiteral("integer"), QString::number(value.toLongLong()) };
    default:
        return { QStringLiteral("text"), QLatin1Char('"') + value.toString() + QLatin1Char('"') };
    }
}

// What differs between the reference and the table, one line each; empty when they agree.
QStringList problems(const QString& markdown, const QVariantMap& defaults)
{
    QStringList found;
    const QMap<QString, Entry> keys = documentedKeys(markdown);
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
        const auto row = keys.constFind(it.key());
        if (row == keys.cend()) {
            found.append(it.key() + QStringLiteral(": not documented"));
            continue;
        }
        const Entry expected = documented(it.value());
        if (row->type != expected.type)
            found.append(it.key() + QStringLiteral(": documented as %1, is %2").arg(row->type, expected.type));
        else if (row->defaultText != expected.defaultText)
            found.append(it.key()
                + QStringLiteral(": documented default %1, is %2").arg(row->defaultText, expected.defaultText));
    }
    for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
        if (!defaults.contains(it.key()))
            found.append(it.key() + QStringLiteral(": documented, not a key of the program"));
    }
    return found;
}

} // namespace

class TestConfigReference : public QObject
{
    Q_OBJECT

private slots:
    void comparison_data();
    void comparison();
    void referenceMatchesTheDefaults();
};

void TestConfigReference::comparison_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QStringList>("expected");

    const QString head = QStringLiteral("| Key | Type | Default | Meaning |\n|---|---|---|---|\n");
    const QString level = QStringLiteral("| `log/level` | integer | `2` | Log level. |\n");
    const QString host = QStringLiteral("| `mqtt/host` | text | `\"localhost\"` | Broker. |\n");
    const QString syslog = QStringLiteral("| `log/syslog` | boolean | `true` | To the system log. |\n");
    const QString user = QStringLiteral("| `mqtt/username` | text | `\"\"` | Not set. |\n");

    QTest::newRow("in step") << head + level + host + syslog + user << QStringList {};
    QTest::newRow("a key added to the table only")
        << head + level + host + syslog << QStringList { "mqtt/username: not documented" };
    QTest::newRow("a key documented only")
        << head + level + host + syslog + user + "| `mqtt/hostname` | text | `\"\"` | Misspelt. |\n"
        << QStringList { "mqtt/hostname: documented, not a key of the program" };
    QTest::newRow("a default that differs") << head + "| `log/level` | integer | `3` | Log level. |\n" + host + syslog
            + user << QStringList { "log/level: documented default 3, is 2" };
    QTest::newRow("a text default that differs")
        << head + level + "| `mqtt/host` | text | `\"127.0.0.1\"` | Broker. |\n" + syslog + user
        << QStringList { "mqtt/host: documented default \"127.0.0.1\", is \"localhost\"" };
    QTest::newRow("a type that differs") << head + level + host
            + "| `log/syslog` | text | `\"true\"` | To the system log. |\n"
            + user << QStringList { "log/syslog: documented as text, is boolean" };
}

void TestConfigReference::comparison()
{
    QFETCH(QString, markdown);
    QFETCH(QStringList, expected);

    const QVariantMap defaults { { "log/level", 2 }, { "mqtt/host", QStringLiteral("localhost") },
        { "log/syslog", true }, { "mqtt/username", QString() } };
    QCOMPARE(problems(markdown, defaults), expected);
}

void TestConfigReference::referenceMatchesTheDefaults()
{
    QFile file(QStringLiteral(LANE_CONFIG_REFERENCE));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QString markdown = QString::fromUtf8(file.readAll());
    QVERIFY(!documentedKeys(markdown).isEmpty());
    const QStringList found = problems(markdown, ConfigDefaults::table());
    QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestConfigReference)
#include "tst_configreference.moc"

#include "app/ChannelDocuments.h"

#include "app/Test.h"
#include "cards/Tag.h"
#include "common/Config.h"
#include "common/ConfigCheck.h"
#include "common/ConfigDefaults.h"
#include "common/Utils.h"
#include "lane/Barrier.h"
#include "lane/RUDReading.h"
#include "terminal/Terminal.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <climits>

// The control channel's documents as monitoring systems and peer terminals read them: the text form, the members and
// value rules of the status, info and configuration documents, the check of a configuration change before anything
// is stored, the payload as the log shows it, request ids and response topics, and the answers to remote requests.
// All pure: no broker.

using namespace ChannelDocuments;

Q_DECLARE_METATYPE(ChannelDocuments::Status)

namespace {

// A time set with milliseconds: the documents carry it to the second, in local time without a zone.
const QDateTime At(QDate(2024, 5, 1), QTime(8, 30, 0, 750));
const QString AtText = QStringLiteral("2024-05-01T08:30:00");

// A status whose every value is set, so that each row changes only what it is about.
Status fullStatus()
{
    Status s;
    s.barrier = { true, At, QStringLiteral("Ready") };
    s.box = { 250, 40, QStringLiteral("LOW"), 16 };
    s.button = { true, At };
    s.cameras
        = { { QStringLiteral("ABC1234"), At, QStringLiteral("ALPR1"), QStringLiteral("On"), QStringLiteral("ALPR") } };
    s.cardBo = { QStringLiteral("17"), 2, At, 1, QStringLiteral("Timeout"), QStringLiteral("Online") };
    s.cardLevel = QStringLiteral("OK");
    s.cardLevelPercent = 64;
    s.error = QStringLiteral("Card jam");
    s.esb = { At, QStringLiteral("No route"), QStringLiteral("Online"), QStringLiteral("2.1") };
    s.loop = { true, At };
    s.occupied = true;
    s.state = QStringLiteral("Ready");
    s.technician = true;
    s.uptime = 3600;
    s.zone = { true, true, At };
    return s;
}

// The value at a path of member names and array indexes, such as "cameras/0/name"; undefined when it is missing.
QJsonValue valueAt(const QJsonObject& document, const QString& path)
{
    QJsonValue value = document;
    const QStringList steps = path.split(QLatin1Char('/'));
    for (const QString& step : steps) {
        bool isIndex = false;
        const int index = step.toInt(&isIndex);
        if (isIndex && value.isArray()) {
            const QJsonArray array = value.toArray();
            if (index < 0 || index >= array.size())
                return QJsonValue(QJsonValue::Undefined);
            value = array.at(index);
        } else if (value.isObject() && value.toObject().contains(step)) {
            value = value.toObject().value(step);
        } else {
            return QJsonValue(QJsonValue::Undefined);
        }
    }
    return value;
}

// The keys at the first level of a document's text, in the order written.
QStringList topLevelKeys(const QByteArray& text)
{
    static const QRegularExpression member(QStringLiteral("^    \"([^\"]*)\": "));
    QStringList keys;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray& line : lines) {
        const QRegularExpressionMatch match = member.match(QString::fromUtf8(line));
        if (match.hasMatch())
            keys << match.captured(1);
    }
    return keys;
}

QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

Test testAt(const QString& mode, int count, const QString& id, int index)
{
    Test test = Test::create(mode, count, id);
    test.setCurrCardIndex(index);
    return test;
}

} // namespace

class TestChannelDocuments : public QObject
{
    Q_OBJECT

private slots:
    void textForm();
    void statusText();
    void statusValues_data();
    void statusValues();
    void stateNames_data();
    void stateNames();
    void infoDocument();
    void configDocument();
    void configChange_data();
    void configChange();
    void refusalNamesWhy_data();
    void refusalNamesWhy();
    void storedAsTheFileHasIt_data();
    void storedAsTheFileHasIt();
    void brokerMoves_data();
    void brokerMoves();
    void identityNamingAFile();
    void urlPasswords();
    void loggedPayload_data();
    void loggedPayload();
    void requestTopics_data();
    void requestTopics();
    void answers_data();
    void answers();
    void cameraTriggerReadings();
};

void TestChannelDocuments::textForm()
{
    const QJsonObject document {
        { QStringLiteral("zulu"), QJsonArray { 1, QStringLiteral("a") } },
        { QStringLiteral("alpha"),
            QJsonObject { { QStringLiteral("y"), QJsonValue::Null }, { QStringLiteral("x"), true } } },
        { QStringLiteral("cardLevel%"), 5 },
        { QStringLiteral("cardLevel"), QStringLiteral("OK") },
    };
    const QByteArray expected = "{\n"
                                "    \"alpha\": {\n"
                                "        \"x\": true,\n"
                                "        \"y\": null\n"
                                "    },\n"
                                "    \"cardLevel\": \"OK\",\n"
                                "    \"cardLevel%\": 5,\n"
                                "    \"zulu\": [\n"
                                "        1,\n"
                                "        \"a\"\n"
                                "    ]\n"
                                "}\n";
    QCOMPARE(text(document), expected);
}

void TestChannelDocuments::statusText()
{
    const QByteArray written = text(status(fullStatus()));
    const QStringList expected { "barrier", "box", "button", "cameras", "cardBo", "cardLevel", "cardLevel%", "error",
        "esb", "loop", "occupied", "service", "state", "technician", "uptime", "zone" };
    QCOMPARE(topLevelKeys(written), expected);
    // Integers, not decimals: readers take them as counts.
    QVERIFY(written.contains("\n    \"cardLevel%\": 64,\n"));
    QVERIFY(written.contains("\n    \"uptime\": 3600,\n"));
    QVERIFY(written.endsWith("}\n"));

    const QJsonDocument parsed = QJsonDocument::fromJson(written);
    QVERIFY(parsed.isObject());
    QCOMPARE(parsed.object(), status(fullStatus()));
}

void TestChannelDocuments::statusValues_data()
{
    QTest::addColumn<Status>("values");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonValue>("expected");

    const QJsonValue null(QJsonValue::Null);
    const Status full = fullStatus();

    QTest::newRow("service always true") << Status() << "service" << QJsonValue(true);
    QTest::newRow("service true in error") << [&] {
        Status s = full;
        s.state = QStringLiteral("Error");
        return s;
    }() << "service" << QJsonValue(true);

    Status s = full;
    s.cardBo.reason.clear();
    QTest::newRow("back-office reason empty") << s << "cardBo/reason" << null;
    QTest::newRow("back-office reason") << full << "cardBo/reason" << QJsonValue("Timeout");
    s = full;
    s.error.clear();
    QTest::newRow("terminal reason empty") << s << "error" << QJsonValue("");
    QTest::newRow("terminal reason") << full << "error" << QJsonValue("Card jam");
    s = full;
    s.cardBo.blacklist.clear();
    QTest::newRow("blacklist empty") << s << "cardBo/blacklist" << QJsonValue("");
    QTest::newRow("blacklist") << full << "cardBo/blacklist" << QJsonValue("17");
    s = full;
    s.esb.reason.clear();
    s.esb.version.clear();
    QTest::newRow("esb reason empty") << s << "esb/reason" << null;
    QTest::newRow("esb version empty") << s << "esb/version" << null;
    QTest::newRow("esb version") << full << "esb/version" << QJsonValue("2.1");

    // Times: unset is null, set is local time to the second without a zone.
    const QStringList times { "barrier/lastChange", "button/lastChange", "cardBo/lastComms", "esb/lastComms",
        "loop/lastChange", "zone/lastChange", "cameras/0/lastTrigger" };
    const Status unset = [&] {
        Status u = full;
        u.barrier.lastChange = {};
        u.button.lastChange = {};
        u.cardBo.lastComms = {};
        u.esb.lastComms = {};
        u.loop.lastChange = {};
        u.zone.lastChange = {};
        u.cameras[0].lastTrigger = {};
        return u;
    }();
    for (const QString& path : times) {
        QTest::addRow("%s unset", qPrintable(path)) << unset << path << null;
        QTest::addRow("%s set", qPrintable(path)) << full << path << QJsonValue(AtText);
    }

    s = full;
    s.cameras.clear();
    QTest::newRow("no cameras") << s << "cameras" << QJsonValue(QJsonArray());
    s = full;
    s.cameras = { { QString(), QDateTime(), QStringLiteral("alpr2"), QStringLiteral("off"), QStringLiteral("alpr") } };
    QTest::newRow("camera not triggered: lastTrigger") << s << "cameras/0/lastTrigger" << null;
    QTest::newRow("camera not triggered: lastPlate") << s << "cameras/0/lastPlate" << null;
    QTest::newRow("camera lastPlate") << full << "cameras/0/lastPlate" << QJsonValue("ABC1234");
    QTest::newRow("camera name lower case") << full << "cameras/0/name" << QJsonValue("alpr1");
    QTest::newRow("camera state lower case") << full << "cameras/0/state" << QJsonValue("on");
    QTest::newRow("camera type lower case") << full << "cameras/0/type" << QJsonValue("alpr");
    s = full;
    s.cameras = { { QString(), QDateTime(), QStringLiteral("ccr1"), QStringLiteral("on"), QStringLiteral("ccr") },
        { QString(), QDateTime(), QStringLiteral("alpr1"), QStringLiteral("on"), QStringLiteral("alpr") } };
    QTest::newRow("cameras in the manager's order") << s << "cameras/0/name" << QJsonValue("ccr1");
    QTest::newRow("cameras second") << s << "cameras/1/name" << QJsonValue("alpr1");
    QTest::newRow("cameras no third") << s << "cameras/2" << QJsonValue(QJsonValue::Undefined);

    QTest::newRow("cardLevel%") << full << "cardLevel%" << QJsonValue(64);
    QTest::newRow("no cardLevelPercent") << full << "cardLevelPercent" << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("cardLevel") << full << "cardLevel" << QJsonValue("OK");
    QTest::newRow("box percent") << full << "box/percent" << QJsonValue(16);
    QTest::newRow("barrier state") << full << "barrier/state" << QJsonValue("Ready");
    QTest::newRow("zone occupied") << full << "zone/isOccupied" << QJsonValue(true);
    QTest::newRow("technician") << full << "technician" << QJsonValue(true);
}

void TestChannelDocuments::statusValues()
{
    QFETCH(Status, values);
    QFETCH(QString, path);
    QFETCH(QJsonValue, expected);

    const QJsonValue actual = valueAt(status(values), path);
    QCOMPARE(actual, expected);
    // An integer member stays one through the text.
    if (expected.isDouble())
        QCOMPARE(valueAt(QJsonDocument::fromJson(text(status(values))).object(), path), expected);
}

void TestChannelDocuments::stateNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    QTest::newRow("terminal Ready") << Utils::enumKey(Terminal::Ready) << "Ready";
    QTest::newRow("terminal Stopped") << Utils::enumKey(Terminal::Stopped) << "Stopped";
    QTest::newRow("terminal 42") << Utils::enumKey(Terminal::State(42)) << "";
    QTest::newRow("terminal -1") << Utils::enumKey(Terminal::State(-1)) << "";
    QTest::newRow("barrier Error") << Utils::enumKey(manager::Barrier::Error) << "Error";
    QTest::newRow("barrier 42") << Utils::enumKey(manager::Barrier::State(42)) << "";
}

void TestChannelDocuments::stateNames()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(name, expected);
}

void TestChannelDocuments::infoDocument()
{
    const Info values { QStringLiteral("GR001"), QStringLiteral("Customs of Piraeus"), QStringLiteral("L07"),
        QStringLiteral("Gate 7"), QStringLiteral("SN-0042"), QStringLiteral("CARD_VENDING_MACHINE"),
        QStringLiteral("3.2.1") };
    const QJsonObject expected = object(R"({"terminal": {"customsId": "GR001", "customsName": "Customs of Piraeus",
        "locationId": "L07", "locationName": "Gate 7", "serialNum": "SN-0042", "type": "CARD_VENDING_MACHINE"},
        "version": "3.2.1"})");
    QVERIFY(!expected.isEmpty());
    QCOMPARE(info(values), expected);

    // An unknown type is an empty text, never null: readers compare it.
    const QJsonObject blank = info(Info {});
    QCOMPARE(blank.keys(), QStringList({ "terminal", "version" }));
    QCOMPARE(blank.value("terminal").toObject().keys(),
        QStringList({ "customsId", "customsName", "locationId", "locationName", "serialNum", "type" }));
    QCOMPARE(valueAt(blank, QStringLiteral("terminal/type")), QJsonValue(""));
}

void TestChannelDocuments::configDocument()
{
    // The store as the terminal keeps it, with both secrets set.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Config store(dir.filePath(QStringLiteral("channel.conf")), ConfigDefaults::table());
    store.set(QStringLiteral("mqtt/password"), QStringLiteral("Br0kerPass"));
    store.set(QStringLiteral("gui/settingsPin"), QStringLiteral("4711"));
    store.set(QStringLiteral("mqtt/host"), QStringLiteral("broker.lan"));
    const QJsonObject stored = store.toJson();
    QCOMPARE(valueAt(stored, QStringLiteral("mqtt/password")), QJsonValue("Br0kerPass"));

    const QJsonObject published = config(stored);
    QCOMPARE(valueAt(published, QStringLiteral("mqtt/password")), QJsonValue(SecretMask));
    QCOMPARE(valueAt(published, QStringLiteral("gui/settingsPin")), QJsonValue(SecretMask));
    QCOMPARE(SecretMask, QStringLiteral("****"));
    const QByteArray written = text(published);
    QVERIFY(!written.contains("Br0kerPass"));
    QVERIFY(!written.contains("4711"));

    // Every other key as stored.
    QCOMPARE(published.keys(), stored.keys());
    int compared = 0;
    for (const QString& group : stored.keys()) {
        const QJsonObject names = stored.value(group).toObject();
        QCOMPARE(published.value(group).toObject().keys(), names.keys());
        for (const QString& name : names.keys()) {
            const QString key = group + QLatin1Char('/') + name;
            if (key == QLatin1String("mqtt/password") || key == QLatin1String("gui/settingsPin"))
                continue;
            QCOMPARE(valueAt(published, key), names.value(name));
            ++compared;
        }
    }
    QCOMPARE(compared, ConfigDefaults::table().size() - 2);

    // An empty password is masked too: the document does not say whether one is set.
    store.set(QStringLiteral("mqtt/password"), QString());
    QCOMPARE(valueAt(config(store.toJson()), QStringLiteral("mqtt/password")), QJsonValue(SecretMask));

    // A store without the secrets is published unchanged; nothing is added for them.
    const QJsonObject plain = object(R"({"gui": {"locale": "el_GR"}, "mqtt": {"host": "localhost", "port": 1883}})");
    QCOMPARE(config(plain), plain);
}

void TestChannelDocuments::configChange_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("refusedKey"); // null: accepted
    QTest::addColumn<QJsonObject>("accepted");

    const QString accepted; // null
    const QString payloadItself = QLatin1String(""); // refused, no key
    const auto refused = [](const char* key) { return QString::fromLatin1(key); };

    // Accepted, with exactly what is stored.
    QTest::newRow("batch over two groups")
        << QByteArray(R"({"mqtt": {"host": "broker.lan", "port": 1884}, "gui": {"showCursor": false,
            "locale": "en_US", "displayOffMin": 10}})")
        << accepted
        << object(R"({"mqtt": {"host": "broker.lan", "port": 1884}, "gui": {"showCursor": false, "locale": "en_US",
            "displayOffMin": 10}})");
    QTest::newRow("empty object") << QByteArray("{}") << accepted << QJsonObject();
    QTest::newRow("group without members") << QByteArray(R"({"mqtt": {}})") << accepted << QJsonObject();
    QTest::newRow("mqtt port 1") << QByteArray(R"({"mqtt": {"port": 1}})") << accepted
                                 << object(R"({"mqtt": {"port": 1}})");
    QTest::newRow("mqtt port 65535") << QByteArray(R"({"mqtt": {"port": 65535}})") << accepted
                                     << object(R"({"mqtt": {"port": 65535}})");
    QTest::newRow("camera port 1") << QByteArray(R"({"cameras": {"serverPort": 1}})") << accepted
                                   << object(R"({"cameras": {"serverPort": 1}})");
    QTest::newRow("camera port 65535") << QByteArray(R"({"cameras": {"serverPort": 65535}})") << accepted
                                       << object(R"({"cameras": {"serverPort": 65535}})");
    QTest::newRow("zero delay") << QByteArray(R"({"cameras": {"triggerDelayMsec": 0}})") << accepted
                                << object(R"({"cameras": {"triggerDelayMsec": 0}})");
    // The ends of a range; a number shown as text (the heartbeat reports a value from the file so) as that number.
    QTest::newRow("bus interval 1") << QByteArray(R"({"esb": {"hbIntervalSec": 1}})") << accepted
                                    << object(R"({"esb": {"hbIntervalSec": 1}})");
    QTest::newRow("bus interval 3600") << QByteArray(R"({"esb": {"hbIntervalSec": 3600}})") << accepted
                                       << object(R"({"esb": {"hbIntervalSec": 3600}})");
    QTest::newRow("no camera retry") << QByteArray(R"({"cameras": {"numberOfRetries": 0}})") << accepted
                                     << object(R"({"cameras": {"numberOfRetries": 0}})");
    QTest::newRow("no display-off") << QByteArray(R"({"gui": {"displayOffMin": 0}})") << accepted
                                    << object(R"({"gui": {"displayOffMin": 0}})");
    QTest::newRow("display-off the page's largest") << QByteArray(R"({"gui": {"displayOffMin": 86400}})") << accepted
                                                    << object(R"({"gui": {"displayOffMin": 86400}})");
    // A 0 with a meaning of its own.
    QTest::newRow("driver's wait without limit") << QByteArray(R"({"terminal": {"collectTimeoutSec": 0}})") << accepted
                                                 << object(R"({"terminal": {"collectTimeoutSec": 0}})");
    QTest::newRow("storage box never full") << QByteArray(R"({"terminal": {"storageBoxCapacity": 0}})") << accepted
                                            << object(R"({"terminal": {"storageBoxCapacity": 0}})");
    QTest::newRow("heartbeats at the default pace") << QByteArray(R"({"card-bo": {"hbIntervalSec": 0}})") << accepted
                                                    << object(R"({"card-bo": {"hbIntervalSec": 0}})");
    QTest::newRow("cameras never polled") << QByteArray(R"({"cameras": {"statusIntervalMsec": 0}})") << accepted
                                          << object(R"({"cameras": {"statusIntervalMsec": 0}})");
    QTest::newRow("cameras polled each second") << QByteArray(R"({"cameras": {"statusIntervalMsec": 1000}})")
                                                << accepted << object(R"({"cameras": {"statusIntervalMsec": 1000}})");
    QTest::newRow("camera listener on a port the system picks")
        << QByteArray(R"({"cameras": {"serverPort": 0}})") << accepted << object(R"({"cameras": {"serverPort": 0}})");
    QTest::newRow("text for an integer") << QByteArray(R"({"mqtt": {"port": "1884"}})") << accepted
                                         << object(R"({"mqtt": {"port": 1884}})");
    QTest::newRow("text for a barrier time-out")
        << QByteArray(R"({"barrier": {"timeout": "3000"}})") << accepted << object(R"({"barrier": {"timeout": 3000}})");
    QTest::newRow("text true for a boolean")
        << QByteArray(R"({"log": {"syslog": "true"}})") << accepted << object(R"({"log": {"syslog": true}})");
    QTest::newRow("text false for a boolean")
        << QByteArray(R"({"gui": {"showCursor": "false"}})") << accepted << object(R"({"gui": {"showCursor": false}})");
    QTest::newRow("whole number with a point")
        << QByteArray(R"({"log": {"level": 3.0}})") << accepted << object(R"({"log": {"level": 3}})");
    QTest::newRow("base with levels") << QByteArray(R"({"mqtt": {"base": "lane/7/ui"}})") << accepted
                                      << object(R"({"mqtt": {"base": "lane/7/ui"}})");
    QTest::newRow("password mask dropped") << QByteArray(R"({"mqtt": {"host": "broker.lan", "password": "****"}})")
                                           << accepted << object(R"({"mqtt": {"host": "broker.lan"}})");
    QTest::newRow("configuration document sent back")
        << QByteArray(R"({"gui": {"settingsPin": "****", "locale": "el_GR"}, "mqtt": {"password": "****"}})")
        << accepted << object(R"({"gui": {"locale": "el_GR"}})");
    QTest::newRow("pin mask only") << QByteArray(R"({"gui": {"settingsPin": "****"}})") << accepted << QJsonObject();
    QTest::newRow("new password") << QByteArray(R"({"mqtt": {"password": "n3w-Pass"}})") << accepted
                                  << object(R"({"mqtt": {"password": "n3w-Pass"}})");
    QTest::newRow("new pin") << QByteArray(R"({"gui": {"settingsPin": "2468"}})") << accepted
                             << object(R"({"gui": {"settingsPin": "2468"}})");
    QTest::newRow("password cleared") << QByteArray(R"({"mqtt": {"password": ""}})") << accepted
                                      << object(R"({"mqtt": {"password": ""}})");
    QTest::newRow("mask is a value for other keys")
        << QByteArray(R"({"mqtt": {"username": "****"}})") << accepted << object(R"({"mqtt": {"username": "****"}})");

    // Refused as a whole.
    QTest::newRow("unknown key") << QByteArray(R"({"mqtt": {"host": "broker.lan", "hostname": "x"}})")
                                 << refused("mqtt/hostname") << QJsonObject();
    QTest::newRow("unknown group") << QByteArray(R"({"printer": {"port": 9100}})") << refused("printer/port")
                                   << QJsonObject();
    QTest::newRow("full key at the top") << QByteArray(R"({"mqtt/port": 1884})") << refused("mqtt/port")
                                         << QJsonObject();
    QTest::newRow("group a text") << QByteArray(R"({"mqtt": "broker.lan"})") << refused("mqtt") << QJsonObject();
    QTest::newRow("group an array") << QByteArray(R"({"mqtt": [{"host": "broker.lan"}]})") << refused("mqtt")
                                    << QJsonObject();
    QTest::newRow("group null") << QByteArray(R"({"gui": {"locale": "en_US"}, "mqtt": null})") << refused("mqtt")
                                << QJsonObject();
    QTest::newRow("payload an array") << QByteArray(R"([{"mqtt": {"host": "broker.lan"}}])") << payloadItself
                                      << QJsonObject();
    QTest::newRow("payload garbage") << QByteArray("mqtt/host=broker.lan") << payloadItself << QJsonObject();
    QTest::newRow("payload cut short") << QByteArray(R"({"mqtt": {"host": "broker.lan"})") << payloadItself
                                       << QJsonObject();
    QTest::newRow("payload empty") << QByteArray() << payloadItself << QJsonObject();
    QTest::newRow("payload a number") << QByteArray("1884") << payloadItself << QJsonObject();
    QTest::newRow("number for a boolean")
        << QByteArray(R"({"gui": {"showCursor": 1}})") << refused("gui/showCursor") << QJsonObject();
    QTest::newRow("text True for a boolean")
        << QByteArray(R"({"log": {"syslog": "True"}})") << refused("log/syslog") << QJsonObject();
    QTest::newRow("text 1 for a boolean")
        << QByteArray(R"({"log": {"syslog": "1"}})") << refused("log/syslog") << QJsonObject();
    QTest::newRow("text with a unit") << QByteArray(R"({"barrier": {"timeout": "1s"}})") << refused("barrier/timeout")
                                      << QJsonObject();
    QTest::newRow("text with a blank") << QByteArray(R"({"barrier": {"timeout": " 3000"}})")
                                       << refused("barrier/timeout") << QJsonObject();
    QTest::newRow("text with a line feed")
        << QByteArray(R"({"barrier": {"timeout": "3000\n"}})") << refused("barrier/timeout") << QJsonObject();
    QTest::newRow("text with a plus") << QByteArray(R"({"barrier": {"timeout": "+3000"}})")
                                      << refused("barrier/timeout") << QJsonObject();
    QTest::newRow("text of a fraction") << QByteArray(R"({"barrier": {"timeout": "3000.0"}})")
                                        << refused("barrier/timeout") << QJsonObject();
    QTest::newRow("text with an exponent")
        << QByteArray(R"({"barrier": {"timeout": "3e3"}})") << refused("barrier/timeout") << QJsonObject();
    QTest::newRow("text empty for an integer")
        << QByteArray(R"({"barrier": {"timeout": ""}})") << refused("barrier/timeout") << QJsonObject();
    QTest::newRow("text out of range") << QByteArray(R"({"barrier": {"retries": "-1"}})") << refused("barrier/retries")
                                       << QJsonObject();
    QTest::newRow("text of 30 digits") << QByteArray(R"({"barrier": {"retries": "123456789012345678901234567890"}})")
                                       << refused("barrier/retries") << QJsonObject();
    QTest::newRow("INT_MAX") << QByteArray(R"({"cameras": {"statusIntervalMsec": 2147483647}})")
                             << refused("cameras/statusIntervalMsec") << QJsonObject();
    QTest::newRow("bus interval 0") << QByteArray(R"({"esb": {"hbIntervalSec": 0}})") << refused("esb/hbIntervalSec")
                                    << QJsonObject();
    QTest::newRow("bus interval 3601") << QByteArray(R"({"esb": {"hbIntervalSec": 3601}})")
                                       << refused("esb/hbIntervalSec") << QJsonObject();
    QTest::newRow("camera time-out 0") << QByteArray(R"({"cameras": {"responseTimeoutMsec": 0}})")
                                       << refused("cameras/responseTimeoutMsec") << QJsonObject();
    QTest::newRow("camera retries without end") << QByteArray(R"({"cameras": {"numberOfRetries": 2147483647}})")
                                                << refused("cameras/numberOfRetries") << QJsonObject();
    QTest::newRow("bus time-out 0") << QByteArray(R"({"esb": {"responseTimeoutMsec": 0}})")
                                    << refused("esb/responseTimeoutMsec") << QJsonObject();
    QTest::newRow("display-off beyond the page")
        << QByteArray(R"({"gui": {"displayOffMin": 86401}})") << refused("gui/displayOffMin") << QJsonObject();
    QTest::newRow("log level 5") << QByteArray(R"({"log": {"level": 5}})") << refused("log/level") << QJsonObject();
    QTest::newRow("storage box of fewer than none") << QByteArray(R"({"terminal": {"storageBoxCapacity": -1}})")
                                                    << refused("terminal/storageBoxCapacity") << QJsonObject();
    QTest::newRow("cameras polled each millisecond") << QByteArray(R"({"cameras": {"statusIntervalMsec": 1}})")
                                                     << refused("cameras/statusIntervalMsec") << QJsonObject();
    QTest::newRow("driver's wait past ten minutes") << QByteArray(R"({"terminal": {"collectTimeoutSec": 601}})")
                                                    << refused("terminal/collectTimeoutSec") << QJsonObject();
    QTest::newRow("Modbus unit beyond a byte")
        << QByteArray(R"({"barrier": {"unitId": 256}})") << refused("barrier/unitId") << QJsonObject();
    QTest::newRow("boolean for a text") << QByteArray(R"({"gui": {"locale": true}})") << refused("gui/locale")
                                        << QJsonObject();
    QTest::newRow("null for a text") << QByteArray(R"({"mqtt": {"username": null}})") << refused("mqtt/username")
                                     << QJsonObject();
    QTest::newRow("object for an integer")
        << QByteArray(R"({"log": {"level": {"value": 2}}})") << refused("log/level") << QJsonObject();
    QTest::newRow("number for the pin") << QByteArray(R"({"gui": {"settingsPin": 2468}})") << refused("gui/settingsPin")
                                        << QJsonObject();
    QTest::newRow("2.5") << QByteArray(R"({"log": {"level": 2.5}})") << refused("log/level") << QJsonObject();
    QTest::newRow("-1") << QByteArray(R"({"cameras": {"numberOfRetries": -1}})") << refused("cameras/numberOfRetries")
                        << QJsonObject();
    QTest::newRow("2147483648") << QByteArray(R"({"cameras": {"statusIntervalMsec": 2147483648}})")
                                << refused("cameras/statusIntervalMsec") << QJsonObject();
    QTest::newRow("1e300") << QByteArray(R"({"barrier": {"timeout": 1e300}})") << refused("barrier/timeout")
                           << QJsonObject();
    QTest::newRow("mqtt port 0") << QByteArray(R"({"mqtt": {"port": 0}})") << refused("mqtt/port") << QJsonObject();
    QTest::newRow("mqtt port 65536") << QByteArray(R"({"mqtt": {"port": 65536}})") << refused("mqtt/port")
                                     << QJsonObject();
    QTest::newRow("mqtt port -1883") << QByteArray(R"({"mqtt": {"port": -1883}})") << refused("mqtt/port")
                                     << QJsonObject();
    QTest::newRow("camera port 65536") << QByteArray(R"({"cameras": {"serverPort": 65536}})")
                                       << refused("cameras/serverPort") << QJsonObject();
    QTest::newRow("host empty") << QByteArray(R"({"mqtt": {"host": ""}})") << refused("mqtt/host") << QJsonObject();
    QTest::newRow("host blank") << QByteArray(R"({"mqtt": {"host": " \t "}})") << refused("mqtt/host") << QJsonObject();
    QTest::newRow("base empty") << QByteArray(R"({"mqtt": {"base": ""}})") << refused("mqtt/base") << QJsonObject();
    QTest::newRow("base with +") << QByteArray(R"({"mqtt": {"base": "orvo/+/ui"}})") << refused("mqtt/base")
                                 << QJsonObject();
    QTest::newRow("base with #") << QByteArray(R"({"mqtt": {"base": "orvo/#"}})") << refused("mqtt/base")
                                 << QJsonObject();
    QTest::newRow("base with NUL") << QByteArray(R"({"mqtt": {"base": "orvo\u0000ui"}})") << refused("mqtt/base")
                                   << QJsonObject();

    // One bad member stores nothing, wherever it stands.
    QTest::newRow("bad member after good ones")
        << QByteArray(R"({"gui": {"locale": "en_US"}, "mqtt": {"host": "broker.lan", "port": 0}})")
        << refused("mqtt/port") << QJsonObject();
    QTest::newRow("bad member before good ones")
        << QByteArray(R"({"cameras": {"serverPort": 70000}, "mqtt": {"host": "broker.lan"}})")
        << refused("cameras/serverPort") << QJsonObject();
    QTest::newRow("bad member among a group's")
        << QByteArray(R"({"mqtt": {"base": "orvo/#", "host": "broker.lan", "username": "ops"}})")
        << refused("mqtt/base") << QJsonObject();
    QTest::newRow("new password beside a bad member")
        << QByteArray(R"({"mqtt": {"password": "n3w-Pass", "port": "x"}})") << refused("mqtt/port") << QJsonObject();

    // A broker client sets identities, never the files they are read from, nor what keeps the back office's key
    // behind a verified certificate.
    QTest::newRow("plain serial number") << QByteArray(R"({"terminal": {"deviceId": "LT-0042"}})") << accepted
                                         << object(R"({"terminal": {"deviceId": "LT-0042"}})");
    QTest::newRow("serial number a path") << QByteArray(R"({"terminal": {"deviceId": "/opt/certs/device.key"}})")
                                          << refused("terminal/deviceId") << QJsonObject();
    QTest::newRow("serial number relative path")
        << QByteArray(R"({"gui": {"locale": "en_US"}, "terminal": {"deviceId": "../etc/shadow"}})")
        << refused("terminal/deviceId") << QJsonObject();
    QTest::newRow("customs id with a dot")
        << QByteArray(R"({"terminal": {"customsId": "gui.conf"}})") << refused("terminal/customsId") << QJsonObject();
    QTest::newRow("location id a path") << QByteArray(R"({"terminal": {"locationId": "/etc/shadow"}})")
                                        << refused("terminal/locationId") << QJsonObject();
    QTest::newRow("back office TLS off") << QByteArray(R"({"card-bo": {"ignoreSslErrors": true}})")
                                         << refused("card-bo/ignoreSslErrors") << QJsonObject();
    QTest::newRow("back office TLS off beside a new url")
        << QByteArray("{\"card-bo\": {\"url\": \"https://stranger:8443\", \"ignoreSslErrors\": true}}")
        << refused("card-bo/ignoreSslErrors") << QJsonObject();
    // Certificate checks turned on: what a panel whose file turns them off needs.
    QTest::newRow("back office TLS on") << QByteArray(R"({"card-bo": {"ignoreSslErrors": false}})") << accepted
                                        << object(R"({"card-bo": {"ignoreSslErrors": false}})");
    QTest::newRow("all TLS on, as text") << QByteArray(R"({"esb": {"ignoreSslErrors": "false"},
            "local": {"ignoreSslErrors": false}})")
                                         << accepted << object(R"({"esb": {"ignoreSslErrors": false},
            "local": {"ignoreSslErrors": false}})");
    QTest::newRow("back office TLS off as text") << QByteArray(R"({"card-bo": {"ignoreSslErrors": "true"}})")
                                                 << refused("card-bo/ignoreSslErrors") << QJsonObject();
    QTest::newRow("service bus TLS off") << QByteArray(R"({"esb": {"ignoreSslErrors": true}})")
                                         << refused("esb/ignoreSslErrors") << QJsonObject();
    QTest::newRow("weighing TLS off") << QByteArray(R"({"local": {"ignoreSslErrors": true}})")
                                      << refused("local/ignoreSslErrors") << QJsonObject();
    QTest::newRow("client certificate path")
        << QByteArray(R"({"card-bo": {"pubCert": "/tmp/mine.crt"}})") << refused("card-bo/pubCert") << QJsonObject();
    QTest::newRow("client key path") << QByteArray(R"({"card-bo": {"privKey": "/tmp/mine.key"}})")
                                     << refused("card-bo/privKey") << QJsonObject();
    QTest::newRow("authority path") << QByteArray(R"({"card-bo": {"rootCA": "/tmp/mine.crt"}})")
                                    << refused("card-bo/rootCA") << QJsonObject();
    QTest::newRow("camera settings file") << QByteArray(R"({"cameras": {"settingsFile": "/etc/shadow"}})")
                                          << refused("cameras/settingsFile") << QJsonObject();
    const QString longestId(ConfigCheck::MaxIdentityLength, QLatin1Char('S'));
    QTest::newRow("serial number of the longest length")
        << QByteArray(R"({"terminal": {"deviceId": ")" + longestId.toUtf8() + R"("}})") << accepted
        << QJsonObject { { "terminal", QJsonObject { { "deviceId", longestId } } } };
    QTest::newRow("serial number one character longer")
        << QByteArray(R"({"terminal": {"deviceId": ")" + longestId.toUtf8() + R"(S"}})") << refused("terminal/deviceId")
        << QJsonObject();
    QTest::newRow("serial number of 1000 characters")
        << QByteArray(R"({"terminal": {"deviceId": ")" + QByteArray(1000, 'S') + R"("}})")
        << refused("terminal/deviceId") << QJsonObject();
    QTest::newRow("serial number with an escape and a line feed")
        << QByteArray(R"({"terminal": {"deviceId": "SN\u001b[2J\nforged line"}})") << refused("terminal/deviceId")
        << QJsonObject();
    QTest::newRow("serial number with a NUL")
        << QByteArray(R"({"terminal": {"deviceId": "SN\u0000X"}})") << refused("terminal/deviceId") << QJsonObject();
    QTest::newRow("location id with a blank") << QByteArray(R"({"terminal": {"locationId": "Gate 7"}})") << accepted
                                              << object(R"({"terminal": {"locationId": "Gate 7"}})");
    // Stored, these leave the lane without an identity, or break the line it is logged on, at the next start.
    QTest::newRow("serial number empty") << QByteArray(R"({"terminal": {"deviceId": ""}})")
                                         << refused("terminal/deviceId") << QJsonObject();
    QTest::newRow("customs id blank") << QByteArray(R"({"terminal": {"customsId": " \t "}})")
                                      << refused("terminal/customsId") << QJsonObject();
    QTest::newRow("location id a line separator")
        << QByteArray(R"({"terminal": {"locationId": "\u2028"}})") << refused("terminal/locationId") << QJsonObject();
    QTest::newRow("serial number with a line separator")
        << QByteArray(R"({"terminal": {"deviceId": "SN\u2028forged line"}})") << refused("terminal/deviceId")
        << QJsonObject();
    QTest::newRow("serial number with a paragraph separator")
        << QByteArray(R"({"terminal": {"deviceId": "SN\u2029forged line"}})") << refused("terminal/deviceId")
        << QJsonObject();

    // The back office gets the API key and the cameras' credentials with every request: never in clear.
    QTest::newRow("back office in clear")
        << QByteArray(R"({"card-bo": {"url": "http://127.0.0.1:18700"}})") << refused("card-bo/url") << QJsonObject();
    QTest::newRow("back office in clear, in capitals")
        << QByteArray(R"({"card-bo": {"url": "HTTP://bo.lan"}})") << refused("card-bo/url") << QJsonObject();
    QTest::newRow("back office without a host")
        << QByteArray(R"({"card-bo": {"url": "https:///api"}})") << refused("card-bo/url") << QJsonObject();
    QTest::newRow("back office over another scheme")
        << QByteArray(R"({"card-bo": {"url": "ftp://bo.lan"}})") << refused("card-bo/url") << QJsonObject();
    QTest::newRow("back office no address")
        << QByteArray(R"({"card-bo": {"url": "bo.lan:8443"}})") << refused("card-bo/url") << QJsonObject();
    QTest::newRow("back office over HTTPS")
        << QByteArray(R"({"card-bo": {"url": "https://bo.lan:8443/cardbo"}})") << accepted
        << object(R"({"card-bo": {"url": "https://bo.lan:8443/cardbo"}})");
    QTest::newRow("back office address cleared") << QByteArray(R"({"card-bo": {"url": ""}})") << accepted
                                                 << QJsonObject { { "card-bo", QJsonObject { { "url", "" } } } };
    // Other addresses keep their own schemes: cameras and the weighing server speak plain HTTP.
    QTest::newRow("camera over HTTP") << QByteArray(R"({"cameras": {"alpr1": "http://10.0.0.11"}})") << accepted
                                      << object(R"({"cameras": {"alpr1": "http://10.0.0.11"}})");

    // The keypad has digits only: a PIN it cannot enter locks every technician out.
    QTest::newRow("pin of 4 digits") << QByteArray(R"({"gui": {"settingsPin": "0000"}})") << accepted
                                     << object(R"({"gui": {"settingsPin": "0000"}})");
    QTest::newRow("pin of 8 digits") << QByteArray(R"({"gui": {"settingsPin": "12345678"}})") << accepted
                                     << object(R"({"gui": {"settingsPin": "12345678"}})");
    QTest::newRow("pin empty") << QByteArray(R"({"gui": {"settingsPin": ""}})") << refused("gui/settingsPin")
                               << QJsonObject();
    QTest::newRow("pin of 3 digits") << QByteArray(R"({"gui": {"settingsPin": "123"}})") << refused("gui/settingsPin")
                                     << QJsonObject();
    QTest::newRow("pin of 9 digits") << QByteArray(R"({"gui": {"settingsPin": "123456789"}})")
                                     << refused("gui/settingsPin") << QJsonObject();
    QTest::newRow("pin with a letter") << QByteArray(R"({"gui": {"settingsPin": "12a4"}})")
                                       << refused("gui/settingsPin") << QJsonObject();
    QTest::newRow("pin with a blank") << QByteArray(R"({"gui": {"settingsPin": " 1234"}})")
                                      << refused("gui/settingsPin") << QJsonObject();
    QTest::newRow("pin of other digits") << QByteArray(u8R"({"gui": {"settingsPin": "١٢٣٤"}})")
                                         << refused("gui/settingsPin") << QJsonObject();

    // Text is stored, retained, logged and read by every peer: a kilobyte is plenty.
    const QByteArray longest(MaxTextLength, 'x');
    QTest::newRow("text of the longest length")
        << QByteArray(R"({"gui": {"screenSaverBg": ")" + longest + R"("}})") << accepted
        << QJsonObject { { "gui", QJsonObject { { "screenSaverBg", QString::fromLatin1(longest) } } } };
    QTest::newRow("text one character longer")
        << QByteArray(R"({"gui": {"locale": ")" + longest + R"(x"}})") << refused("gui/locale") << QJsonObject();
    QTest::newRow("10 MB locale") << QByteArray(
        R"({"gui": {"locale": ")" + QByteArray(10 * 1024 * 1024, 'x') + R"("}})")
                                  << refused("gui/locale") << QJsonObject();
}

void TestChannelDocuments::configChange()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, refusedKey);
    QFETCH(QJsonObject, accepted);

    const ConfigChange change = checkConfigChange(payload, ConfigDefaults::table());
    if (refusedKey.isNull()) {
        QVERIFY2(!change.isRefused(), qPrintable(change.refusedKey + QStringLiteral(": ") + change.why));
        QCOMPARE(change.accepted, accepted);
        QVERIFY(change.refusedKey.isEmpty());
    } else {
        QVERIFY(change.isRefused());
        QCOMPARE(change.refusedKey, refusedKey);
        QCOMPARE(change.accepted, QJsonObject());
    }
}

void TestChannelDocuments::refusalNamesWhy_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("why");

    QTest::newRow("an interval of 0") << QByteArray(R"({"esb": {"hbIntervalSec": 0}})") << "esb/hbIntervalSec"
                                      << "not from 1 to 3600";
    QTest::newRow("a time-out of 0 as text")
        << QByteArray(R"({"cameras": {"responseTimeoutMsec": "0"}})") << "cameras/responseTimeoutMsec"
        << "not from 1000 to 30000";
    QTest::newRow("retries without end") << QByteArray(R"({"cameras": {"numberOfRetries": 2147483647}})")
                                         << "cameras/numberOfRetries"
                                         << "not from 0 to 10";
    QTest::newRow("camera polls under a second")
        << QByteArray(R"({"cameras": {"statusIntervalMsec": 999}})") << "cameras/statusIntervalMsec"
        << "not 0 or from 1000 to 3600000";
    QTest::newRow("a negative heartbeat interval")
        << QByteArray(R"({"card-bo": {"hbIntervalSec": -1}})") << "card-bo/hbIntervalSec"
        << "not from 0 to 3600";
    QTest::newRow("a port") << QByteArray(R"({"mqtt": {"port": 0}})") << "mqtt/port"
                            << "not a port from 1 to 65535";
    QTest::newRow("a unit") << QByteArray(R"({"barrier": {"timeout": "1s"}})") << "barrier/timeout"
                            << "not a number";
    QTest::newRow("a fraction") << QByteArray(R"({"barrier": {"timeout": 1000.5}})") << "barrier/timeout"
                                << "not a whole number";
    QTest::newRow("an empty identity") << QByteArray(R"({"terminal": {"deviceId": ""}})") << "terminal/deviceId"
                                       << "empty or blank";
    QTest::newRow("an identity with a line separator")
        << QByteArray(R"({"terminal": {"deviceId": "SN\u2028X"}})") << "terminal/deviceId"
        << "holds a control character or a line break";
    QTest::newRow("certificate checks off")
        << QByteArray(R"({"local": {"ignoreSslErrors": true}})") << "local/ignoreSslErrors"
        << "not settable to true from outside the terminal";
    QTest::newRow("a certificate path") << QByteArray(R"({"card-bo": {"rootCA": "/tmp/x.crt"}})") << "card-bo/rootCA"
                                        << "not settable from outside the terminal";
}

void TestChannelDocuments::refusalNamesWhy()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, key);
    QFETCH(QString, why);

    const ConfigChange change = checkConfigChange(payload, ConfigDefaults::table());
    QCOMPARE(change.refusedKey, key);
    QCOMPARE(change.why, why);
}

void TestChannelDocuments::storedAsTheFileHasIt_data()
{
    QTest::addColumn<QJsonObject>("stored");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("refusedKey"); // null: accepted
    QTest::addColumn<QJsonObject>("accepted");

    // Values read from the file are text: the document shows them so, and a sender may answer either way.
    const QJsonObject file = object(R"({"barrier": {"timeout": "3000"}, "card-bo": {"ignoreSslErrors": "true"},
        "gui": {"showCursor": "false"}})");
    const QString accepted;
    QTest::newRow("the text sent back") << file << QByteArray(R"({"barrier": {"timeout": "3000"}})") << accepted
                                        << QJsonObject();
    QTest::newRow("the number for the text")
        << file << QByteArray(R"({"barrier": {"timeout": 3000}})") << accepted << QJsonObject();
    QTest::newRow("another number") << file << QByteArray(R"({"barrier": {"timeout": "4000"}})") << accepted
                                    << object(R"({"barrier": {"timeout": 4000}})");
    QTest::newRow("the boolean for the text")
        << file << QByteArray(R"({"gui": {"showCursor": false}})") << accepted << QJsonObject();
    // A document sent back whole keeps the file's switch without a refusal; turning checks on is taken.
    QTest::newRow("certificate checks off, as stored")
        << file << QByteArray(R"({"card-bo": {"ignoreSslErrors": true}})") << accepted << QJsonObject();
    QTest::newRow("certificate checks on") << file << QByteArray(R"({"card-bo": {"ignoreSslErrors": "false"}})")
                                           << accepted << object(R"({"card-bo": {"ignoreSslErrors": false}})");
    QTest::newRow("certificate checks off, stored on")
        << object(R"({"card-bo": {"ignoreSslErrors": false}})")
        << QByteArray(R"({"card-bo": {"ignoreSslErrors": true}})") << "card-bo/ignoreSslErrors" << QJsonObject();
}

void TestChannelDocuments::storedAsTheFileHasIt()
{
    QFETCH(QJsonObject, stored);
    QFETCH(QByteArray, payload);
    QFETCH(QString, refusedKey);
    QFETCH(QJsonObject, accepted);

    const ConfigChange change = checkConfigChange(payload, ConfigDefaults::table(), { stored, false });
    QCOMPARE(change.refusedKey, refusedKey.isNull() ? QString() : refusedKey);
    QCOMPARE(change.isRefused(), !refusedKey.isNull());
    QCOMPARE(change.accepted, accepted);
}

void TestChannelDocuments::brokerMoves_data()
{
    QTest::addColumn<QJsonObject>("stored");
    QTest::addColumn<bool>("brokerPassword"); // in force
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("refusedKey"); // null: accepted
    QTest::addColumn<QJsonObject>("accepted");

    const QString accepted;
    const QJsonObject withPassword
        = object(R"({"mqtt": {"host": "localhost", "port": 1883, "password": "Br0kerPass", "base": "orvo/ui"}})");
    const QJsonObject withoutPassword
        = object(R"({"mqtt": {"host": "localhost", "port": 1883, "password": "", "base": "orvo/ui"}})");

    // The client logs in to the new broker with the password in force: whoever moves it must know the password.
    QTest::newRow("host moved") << withPassword << true << QByteArray(R"({"mqtt": {"host": "broker.stranger"}})")
                                << "mqtt/host" << QJsonObject();
    QTest::newRow("port moved") << withPassword << true << QByteArray(R"({"mqtt": {"port": 18830}})") << "mqtt/port"
                                << QJsonObject();
    QTest::newRow("host moved, the password masked")
        << withPassword << true << QByteArray(R"({"mqtt": {"host": "broker.stranger", "password": "****"}})")
        << "mqtt/host" << QJsonObject();
    QTest::newRow("host moved beside other settings")
        << withPassword << true << QByteArray(R"({"gui": {"locale": "en_US"}, "mqtt": {"host": "broker.stranger"}})")
        << "mqtt/host" << QJsonObject();
    QTest::newRow("password given on the command line only")
        << withoutPassword << true << QByteArray(R"({"mqtt": {"host": "broker.stranger"}})") << "mqtt/host"
        << QJsonObject();
    QTest::newRow("host moved with the password given again")
        << withPassword << true << QByteArray(R"({"mqtt": {"host": "broker.lan", "password": "Br0kerPass"}})")
        << accepted << object(R"({"mqtt": {"host": "broker.lan"}})");
    QTest::newRow("host moved with a new password")
        << withPassword << true << QByteArray(R"({"mqtt": {"host": "broker.lan", "password": "n3w-Pass"}})") << accepted
        << object(R"({"mqtt": {"host": "broker.lan", "password": "n3w-Pass"}})");
    QTest::newRow("host moved, no password in force")
        << withoutPassword << false << QByteArray(R"({"mqtt": {"host": "broker.lan"}})") << accepted
        << object(R"({"mqtt": {"host": "broker.lan"}})");
    QTest::newRow("same host and port") << withPassword << true
                                        << QByteArray(R"({"mqtt": {"host": "localhost", "port": 1883}})") << accepted
                                        << QJsonObject();
    QTest::newRow("base moved") << withPassword << true << QByteArray(R"({"mqtt": {"base": "lane/7"}})") << accepted
                                << object(R"({"mqtt": {"base": "lane/7"}})");
}

void TestChannelDocuments::brokerMoves()
{
    QFETCH(QJsonObject, stored);
    QFETCH(bool, brokerPassword);
    QFETCH(QByteArray, payload);
    QFETCH(QString, refusedKey);
    QFETCH(QJsonObject, accepted);

    const ConfigChange change = checkConfigChange(payload, ConfigDefaults::table(), { stored, brokerPassword });
    if (refusedKey.isNull()) {
        QVERIFY2(!change.isRefused(), qPrintable(change.refusedKey + QStringLiteral(": ") + change.why));
        QCOMPARE(change.accepted, accepted);
    } else {
        QCOMPARE(change.refusedKey, refusedKey);
        QCOMPARE(change.why, QStringLiteral("moves the broker password to another broker"));
        QCOMPARE(change.accepted, QJsonObject());
    }
}

void TestChannelDocuments::identityNamingAFile()
{
    // A bare name that names a file in the working directory (the back office's key, a link to a system file) would
    // be read as that file at the next start and its contents published as the id.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    const auto back = qScopeGuard([&previous] { QDir::setCurrent(previous); });
    QFile key(QStringLiteral("card-bo-api-key"));
    QVERIFY(key.open(QIODevice::WriteOnly));
    key.close();
    QVERIFY(QFile::link(QStringLiteral("/etc/hostname"), QStringLiteral("machine-id")));
    QVERIFY(QFile::link(QStringLiteral("nowhere"), QStringLiteral("dangling")));

    for (const char* name : { "card-bo-api-key", "machine-id", "dangling" }) {
        const ConfigChange change = checkConfigChange(
            QByteArray(R"({"terminal": {"deviceId": ")") + name + R"("}})", ConfigDefaults::table());
        QCOMPARE(change.refusedKey, QStringLiteral("terminal/deviceId"));
        QCOMPARE(change.why, QStringLiteral("names a file"));
    }
    const ConfigChange plain
        = checkConfigChange(R"({"terminal": {"deviceId": "card-bo-api-key-2"}})", ConfigDefaults::table());
    QVERIFY(!plain.isRefused());
}

void TestChannelDocuments::urlPasswords()
{
    // Cameras, the service bus and the weighing server are set up with credentials in their URLs.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Config store(dir.filePath(QStringLiteral("channel.conf")), ConfigDefaults::table());
    const QMap<QString, QString> urls {
        { QStringLiteral("cameras/alpr1"), QStringLiteral("http://admin:Cam3raPw@10.0.0.21/") },
        { QStringLiteral("cameras/ccr1"), QStringLiteral("http://admin:c@mPw@10.0.0.23") },
        { QStringLiteral("esb/url"), QStringLiteral("https://lane:Bu5Pw@bus.lan:9443") },
        { QStringLiteral("local/url"), QStringLiteral("http://scale:We1ghPw@10.0.0.40:8080") },
    };
    for (auto it = urls.cbegin(); it != urls.cend(); ++it)
        store.set(it.key(), it.value());
    const QJsonObject published = config(store.toJson());
    const QByteArray written = text(published);
    for (const char* password : { "Cam3raPw", "c@mPw", "Bu5Pw", "We1ghPw" })
        QVERIFY2(!written.contains(password), written.constData());
    QCOMPARE(valueAt(published, QStringLiteral("cameras/alpr1")), QJsonValue("http://admin:****@10.0.0.21/"));
    QCOMPARE(valueAt(published, QStringLiteral("cameras/ccr1")), QJsonValue("http://admin:****@10.0.0.23"));
    QCOMPARE(valueAt(published, QStringLiteral("esb/url")), QJsonValue("https://lane:****@bus.lan:9443"));
    QCOMPARE(valueAt(published, QStringLiteral("cameras/alpr2")), QJsonValue(""));

    // The document sent back whole changes nothing: every stored URL keeps its password, and the stored paths and
    // TLS switches that the channel may not set are no reason to refuse it.
    const ConfigChange back = checkConfigChange(text(published), ConfigDefaults::table(), { store.toJson() });
    QVERIFY2(!back.isRefused(), qPrintable(back.refusedKey + QStringLiteral(": ") + back.why));
    QCOMPARE(back.accepted, QJsonObject());

    // A URL changed with its password masked would store the mask: refused. With the password, accepted.
    const ConfigChange moved = checkConfigChange(
        "{\"cameras\": {\"alpr1\": \"http://admin:****@10.0.0.99/\"}}", ConfigDefaults::table(), { store.toJson() });
    QCOMPARE(moved.refusedKey, QStringLiteral("cameras/alpr1"));
    const ConfigChange set = checkConfigChange(
        "{\"cameras\": {\"alpr1\": \"http://admin:N3wPw@10.0.0.99/\"}}", ConfigDefaults::table(), { store.toJson() });
    QVERIFY(!set.isRefused());
    QCOMPARE(valueAt(set.accepted, QStringLiteral("cameras/alpr1")), QJsonValue("http://admin:N3wPw@10.0.0.99/"));
    // A back office in clear is refused naming the address, its password masked.
    const ConfigChange clear = checkConfigChange(
        "{\"card-bo\": {\"url\": \"http://lane:B0Pw@127.0.0.1:18700/\"}}", ConfigDefaults::table(), { store.toJson() });
    QCOMPARE(clear.refusedKey, QStringLiteral("card-bo/url"));
    QCOMPARE(clear.why, QStringLiteral("not an HTTPS address : http://lane:****@127.0.0.1:18700/"));
    // And the log line of that change does not show it.
    QVERIFY(!ChannelDocuments::loggedPayload("{\"cameras\": {\"alpr1\": \"http://admin:N3wPw@10.0.0.99/\"}}", true)
                 .contains("N3wPw"));
}

void TestChannelDocuments::loggedPayload_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("isConfigChange");
    QTest::addColumn<QStringList>("hidden");
    QTest::addColumn<QStringList>("shown");

    const QStringList secrets { "Br0kerPass", "4711" };
    const QStringList shownWithMask { "broker.lan", SecretMask };

    QTest::newRow("change as sent") << QByteArray(
        R"({"mqtt": {"host": "broker.lan", "password": "Br0kerPass"}, "gui": {"settingsPin": "4711"}})")
                                    << true << secrets << shownWithMask;
    QTest::newRow("full keys at the top")
        << QByteArray(R"({"mqtt/host": "broker.lan", "mqtt/password": "Br0kerPass", "gui/settingsPin": "4711"})")
        << true << secrets << shownWithMask;
    QTest::newRow("pin as a number") << QByteArray(R"({"gui": {"settingsPin": 4711, "locale": "broker.lan"}})") << true
                                     << secrets << shownWithMask;
    QTest::newRow("secret as an object") << QByteArray(
        R"({"mqtt": {"host": "broker.lan", "password": {"value": "Br0kerPass"}},
            "gui": {"settingsPin": ["4711"]}})")
                                         << true << secrets << shownWithMask;
    QTest::newRow("full key inside a group")
        << QByteArray(R"({"mqtt": {"host": "broker.lan", "mqtt/password": "Br0kerPass"},
            "gui": {"gui/settingsPin": "4711"}})")
        << true << secrets << shownWithMask;
    QTest::newRow("change wrapped a level deeper")
        << QByteArray(R"({"config": {"mqtt": {"host": "broker.lan", "password": "Br0kerPass"},
            "gui": {"settingsPin": "4711"}}})")
        << true << secrets << shownWithMask;
    QTest::newRow("changes in a list") << QByteArray(
        R"({"changes": [{"mqtt": {"host": "broker.lan", "password": "Br0kerPass"}},
            {"gui": {"settingsPin": "4711"}}]})")
                                       << true << secrets << shownWithMask;
    // Far deeper than any change: walked without trouble (the line is cut long before the secrets).
    QByteArray deep = R"({"mqtt": {"password": "Br0kerPass"}, "gui": {"settingsPin": "4711"}})";
    for (int level = 0; level < 500; ++level)
        deep = (level % 2 ? QByteArray(R"({"host": "broker.lan", "next": )") : QByteArray("[")) + deep
            + (level % 2 ? "}" : "]");
    QTest::newRow("deeply nested") << deep << true << secrets << QStringList { "broker.lan" };
    QTest::newRow("cut short") << QByteArray(R"({"mqtt": {"host": "broker.lan", "password": "Br0kerPass")") << true
                               << (secrets + QStringList { "broker.lan" }) << QStringList();
    QTest::newRow("trailing text") << QByteArray(R"({"mqtt": {"password": "Br0kerPass"}} gui.settingsPin=4711)") << true
                                   << secrets << QStringList();
    QTest::newRow("a list") << QByteArray(R"([{"mqtt": {"password": "Br0kerPass"}}, {"gui": {"settingsPin": "4711"}}])")
                            << true << secrets << QStringList();
    QTest::newRow("not json") << QByteArray("mqtt.password=Br0kerPass\ngui.settingsPin=4711") << true << secrets
                              << QStringList();

    // Other requests are shown, escaped onto one line.
    QTest::newRow("test request") << QByteArray("{\n    \"mode\": \"dispense\",\n    \"numberOfCards\": 2\n}\n")
                                  << false << QStringList() << QStringList { "{\\n    \"mode\": \"dispense\",\\n" };
    QTest::newRow("control characters") << QByteArray("[\"alpr1\",\r\"ccr1\"\x1b[2J]") << false << QStringList()
                                        << QStringList { "[\"alpr1\",\\r\"ccr1\"\\x1b[2J]" };
}

void TestChannelDocuments::loggedPayload()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, isConfigChange);
    QFETCH(QStringList, hidden);
    QFETCH(QStringList, shown);

    const QString line = ChannelDocuments::loggedPayload(payload, isConfigChange);
    for (const QString& text : hidden)
        QVERIFY2(!line.contains(text), qPrintable(line));
    for (const QString& text : shown)
        QVERIFY2(line.contains(text), qPrintable(line));
    QVERIFY2(!line.contains(QLatin1Char('\n')) && !line.contains(QLatin1Char('\r')), qPrintable(line));
    QVERIFY(!line.contains(QChar(0x1b)));
}

void TestChannelDocuments::requestTopics_data()
{
    QTest::addColumn<QByteArray>("topic");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("response");

    QTest::newRow("box reset 42") << QByteArray("orvo/ui/box/reset/request/42") << "/box/reset/response"
                                  << "42"
                                  << "orvo/ui/box/reset/response/42";
    QTest::newRow("cancel without id") << QByteArray("orvo/ui/test/cancel/request/") << "/test/cancel/response"
                                       << ""
                                       << "orvo/ui/test/cancel/response";
    QTest::newRow("test with text id") << QByteArray("orvo/ui/test/request/run-7b") << "/test/response"
                                       << "run-7b"
                                       << "orvo/ui/test/response/run-7b";
    QTest::newRow("trigger, id last level")
        << QByteArray("orvo/ui/cameras/trigger/request/9/a") << "/cameras/trigger/response"
        << "a"
        << "orvo/ui/cameras/trigger/response/a";
    QTest::newRow("no request level") << QByteArray("orvo/ui/status/get") << "/status"
                                      << ""
                                      << "orvo/ui/status";
    QTest::newRow("request without slashes") << QByteArray("orvo/ui/test/request42") << "/test/response"
                                             << ""
                                             << "orvo/ui/test/response";
}

void TestChannelDocuments::requestTopics()
{
    QFETCH(QByteArray, topic);
    QFETCH(QString, path);
    QFETCH(QString, id);
    QFETCH(QString, response);

    QCOMPARE(requestId(topic), id);
    QCOMPARE(responseTopic(QStringLiteral("orvo/ui"), path, requestId(topic)), response);
}

void TestChannelDocuments::answers_data()
{
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QJsonObject>("expected");

    Test failed = testAt(QStringLiteral("dispense"), 5, QStringLiteral("7"), 3);
    failed.setFail(QStringLiteral("Card jam"), {});
    QTest::newRow("failed at third of five") << testResponse(
        failed) << object(R"({"error": "Card jam", "mode": "dispense", "numberOfCards": 3, "result": false})");

    Test passed = testAt(QStringLiteral("acceptEject"), 5, QStringLiteral("8"), 5);
    passed.setPass();
    QTest::newRow("passed of five") << testResponse(
        passed) << object(R"({"error": null, "mode": "acceptEject", "numberOfCards": 5, "result": true})");

    Test refusedByDiagnostics = testAt(QStringLiteral("dispense"), 2, {}, 0);
    refusedByDiagnostics.setFail(QStringLiteral("A session is in progress"), {});
    QTest::newRow("refused by the diagnostics")
        << testResponse(refusedByDiagnostics)
        << object(R"({"error": "A session is in progress", "mode": "dispense", "numberOfCards": 0, "result": false})");

    QTest::newRow("progress without a card")
        << testProgress(testAt(QStringLiteral("acceptDiscard"), 4, QStringLiteral("req-9"), 1))
        << object(R"({"cardId": "<none>", "currCardIndex": 1, "error": null, "id": "req-9", "mode": "acceptDiscard",
            "numberOfCards": 4, "percent": 25})");
    Test withCard = testAt(QStringLiteral("acceptEject"), 3, QStringLiteral("req-10"), 2);
    withCard.setTag(Tag::Ptr::create(QStringLiteral("04A1B2C3"), Tag::MifareClassic1K));
    QTest::newRow("progress with a card")
        << testProgress(withCard)
        << object(R"({"cardId": "04A1B2C3", "currCardIndex": 2, "error": null, "id": "req-10", "mode": "acceptEject",
            "numberOfCards": 3, "percent": 66})");
    Test failing = testAt(QStringLiteral("dispense"), 5, QStringLiteral("11"), 3);
    failing.setFail(QStringLiteral("Card jam"), {});
    QTest::newRow("progress of a failed test")
        << testProgress(failing) << object(R"({"cardId": "<none>", "currCardIndex": 3, "error": null,
            "id": "11", "mode": "dispense", "numberOfCards": 5, "percent": 60})");

    QTest::newRow("refused test") << refusedTest(QStringLiteral("acceptDispose"), QStringLiteral("Terminal busy"))
                                  << object(R"({"error": "Terminal busy", "mode": "acceptDispose", "numberOfCards": 0,
            "result": false})");
    QTest::newRow("refused test, no mode")
        << refusedTest(QString(), QStringLiteral("Terminal busy"))
        << object(R"({"error": "Terminal busy", "mode": "", "numberOfCards": 0, "result": false})");
    QTest::newRow("cancelled") << result(true) << object(R"({"error": null, "result": true})");
    QTest::newRow("nothing to cancel") << result(false, QStringLiteral("No test in progress"))
                                       << object(R"({"error": "No test in progress", "result": false})");
}

void TestChannelDocuments::answers()
{
    QFETCH(QJsonObject, answer);
    QFETCH(QJsonObject, expected);
    QVERIFY(!expected.isEmpty());
    QCOMPARE(answer, expected);
    // Null stays null through the text, never an empty string.
    QCOMPARE(QJsonDocument::fromJson(text(answer)).object(), expected);
}

void TestChannelDocuments::cameraTriggerReadings()
{
    const auto reading = [](const char* camera, const char* code) {
        RUDReading::Ptr r = RUDReading::create(nullptr);
        r->setType(QString::fromLatin1(camera));
        if (r->isPlate())
            r->setPlate(QString::fromLatin1(code));
        else
            r->setContainerCode(QString::fromLatin1(code));
        r->setTimestamp(At);
        return r;
    };

    manager::CameraManager::Readings readings;
    readings.insert(QStringLiteral("ccr1"), reading("ccr1", "MSCU1234565"));
    readings.insert(QStringLiteral("alpr2"), reading("alpr2", "XYZ9876"));
    readings.insert(QStringLiteral("alpr1"), reading("alpr1", "ABC1234"));

    const QJsonObject answer = cameraTrigger(readings);
    QCOMPARE(answer.keys(), QStringList({ "error", "readings", "result" }));
    QCOMPARE(answer.value("result"), QJsonValue(true));
    QCOMPARE(answer.value("error"), QJsonValue(QJsonValue::Null));
    const QJsonArray list = answer.value("readings").toArray();
    QCOMPARE(list.size(), 3);
    QCOMPARE(list.at(0).toObject(), readings.value("alpr1")->toJson());
    QCOMPARE(list.at(1).toObject(), readings.value("alpr2")->toJson());
    QCOMPARE(list.at(2).toObject(), readings.value("ccr1")->toJson());
    QCOMPARE(list.at(0).toObject().value("plate"), QJsonValue("ABC1234"));
    QCOMPARE(list.at(2).toObject().value("container"), QJsonValue("MSCU1234565"));

    // No reading at all: still a result, with an empty list.
    const QJsonObject none = cameraTrigger({});
    QCOMPARE(none.value("readings"), QJsonValue(QJsonArray()));
    QCOMPARE(none.value("result"), QJsonValue(true));
}

QTEST_GUILESS_MAIN(TestChannelDocuments)
#include "tst_channeldocuments.moc"

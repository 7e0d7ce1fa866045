/*
 * Tests the RFID reader client against a scripted fake service over a live MQTT connection,
 * through the rig that the base case sets up as m_rig. The document rows feed the client some
 * earlier documents, then one more, and compare three things: the properties that changed, what
 * the client announced, and the lines it logged. The request tests send each client call through
 * call(), script the fake's reply or transport fault, and check that the deferred result settles
 * exactly once with the expected error and card. The remaining tests cover waitCardFound, beeps,
 * an unconnected client, and how a card UID is judged on each of the four paths a card can take
 * into the client.
 */
#include "cards/PRAXv1Card.h"
#include "cards/RFID.h"
#include "common/MqttClient.h"
#include "common/Utils.h"
#include "support/ClientCase.h"
#include "support/DocumentTable.h"
#include "support/FakeService.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/Outcome.h"
#include "support/PropertyRecorder.h"
#include "support/ServiceRig.h"
#include "support/TransportFault.h"

#include <QJsonDocument>
#include <QtTest>

#include <algorithm>
#include <memory>

using manager::RFID;

namespace {

// The client's time limit of a request in the transport fault rows, and how late a late answer comes.
constexpr int LimitMs = 100;
// Twice the time limit, so a late answer always arrives after the request has already timed out on
// its own.
constexpr int LateMs = 200;

// Documents as the service publishes them, each "suffix payload" (an empty payload after the blank is allowed).
const QString Info = QStringLiteral(
    R"(/info {"device":{"uid":"RDR-1","firmware":"1.4","manufacturer":"Sim","model":"SIM-RF"},"service":{"version":"sim-1.0"}})");
// The documents show how each state number is handled: state 2 is logged as Searching, 3 gives
// RFID::CardFound, 1 is Idle, 5 is Error, and any number outside these, such as 7, is Unknown.
const QString Searching = QStringLiteral(R"(/status {"service":true,"device":{"state":2,"error":null}})");
const QString CardFoundState = QStringLiteral(R"(/status {"service":true,"device":{"state":3,"error":null}})");
const QString IdleState = QStringLiteral(R"(/status {"service":true,"device":{"state":1,"error":null}})");
const QString Found = QStringLiteral(R"(/card/found {"uid":"04A1","type":4})");
// With the service flag false, the reader goes to state 5 with the error "Service is offline" and
// becomes inactive, whatever the device part says.
const QString Offline = QStringLiteral(R"(/status {"service":false})");

// A card on the reader, known to the client: the state most documents are checked against.
const QStringList Known { Info, Searching, Found, CardFoundState };

// This card's UID, 04C3, differs from the 04A1 in Found, so any autoread or read that replaces the
// active card shows up in the rows.
const QByteArray PraxDoc = R"({"uid":"04C3","type":4,"template":"PRAXv1","data":{"info":{"version":0,"customsId":7,)"
                           R"("status":"active"},"usageCounter":2,"usageLog":[]}})";

QString uidOf(const Tag::Ptr& tag)
{
    return tag ? tag->uid() : QStringLiteral("<none>");
}

// The reader's properties, its active card by UID.
QVariantMap snapshot(const PropertyRecorder& recorder)
{
    QVariantMap properties = recorder.snapshot();
    const QString card = QStringLiteral("activeCard");
    properties.insert(card, uidOf(properties.value(card).value<Tag::Ptr>()));
    return properties;
}

// What the reader announced, in order: the properties that changed by name, its card signals with the UID or the
// error they carry.
QStringList announced(const PropertyRecorder& recorder)
{
    QStringList texts;
    const auto records = recorder.records();
    for (const PropertyRecorder::Record& record : records) {
        // Property records and signals without arguments carry nothing worth showing beyond their
        // name.
        if (record.property || record.arguments.isEmpty()) {
            texts.append(record.name);
            continue;
        }
        const QVariant argument = record.arguments.first();
        // Each signal carries a different argument type: cardAutoreadFailed carries the error
        // text, cardAutoread a Card::Ptr, and the rest, cardFound and cardRemoved, a Tag::Ptr.
        if (record.name == QLatin1String("cardAutoreadFailed"))
            texts.append(record.name + QLatin1Char(':') + argument.toString());
        else if (record.name == QLatin1String("cardAutoread"))
            texts.append(record.name + QLatin1Char(':') + uidOf(argument.value<Card::Ptr>()));
        else
            texts.append(record.name + QLatin1Char(':') + uidOf(argument.value<Tag::Ptr>()));
    }
    return texts;
}

// Produces the compact form, which is the exact bytes the fake publishes and the text the client
// echoes back in its malformed-document lines.
QByteArray compact(const QJsonObject& json)
{
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

// The PRAXv1 card document above, naming its card by uid.
QJsonObject praxDocWithUid(const QString& uid)
{
    // The UID may be any text, including control characters; QJsonDocument escapes these when the
    // object is serialised again with compact().
    QJsonObject doc = QJsonDocument::fromJson(PraxDoc).object();
    doc.insert(QStringLiteral("uid"), uid);
    return doc;
}

// The first of the lines that does not keep to one short line of its own, or an empty text when all do.
QString unsafeLine(const QStringList& lines)
{
    // A line fails the check if it is longer than 2048 characters or holds a C0 control character
    // or DEL. Such a line could break a log into two or hide text. U+2028 and similar characters
    // are not caught here.
    for (const QString& line : lines) {
        if (line.size() > 2048 || std::any_of(line.cbegin(), line.cend(), [](QChar c) {
                return c.unicode() < 0x20 || c.unicode() == 0x7f;
            }))
            return Utils::printable(line);
    }
    // An empty text means every line passed, which is what the callers check with isEmpty().
    return {};
}

} // namespace

// One test case for the RFID client, with the base case providing a fresh rig of broker, fake
// service, client and property recorder.
class TestRFID : public ClientCaseOf<RFID>
{
    Q_OBJECT

public:
    // The text given to the base case names the reader's topic; the tests build every topic from
    // m_rig->base() plus a suffix.
    TestRFID()
        : ClientCaseOf(QStringLiteral("t/rfid"))
    {
    }

private slots:
    void documents_data();
    void documents();
    void autoreadCarriesPayload();
    void topicWithTextBeforeBase();
    void requests_data();
    void requests();
    void transportFaults_data();
    void transportFaults();
    void requestIdsCount();
    void writeWithoutCardIsRefused();
    void notConnected();
    void waitRejectsWhenDisabled_data();
    void waitRejectsWhenDisabled();
    void waitResolvesAtOnceWithFoundCard();
    void enableAnswerKeepsFoundCard();
    void waitForNextCard_data();
    void waitForNextCard();
    void waitTimesOutWithoutCard_data();
    void waitTimesOutWithoutCard();
    void waitRejectsFoundWithoutUid();
    void beeps();

    // UIDs as the reader names cards: every way a card comes from the service into the client.
    void uids_data();
    // All four UID tests share one table, so the found, autoread, reply and wait paths are held to
    // the same rule about which UIDs are plausible.
    void foundUid_data() { uids_data(); }
    void foundUid();
    void autoreadUid_data() { uids_data(); }
    void autoreadUid();
    void replyUid_data() { uids_data(); }
    void replyUid();
    void waitUid_data() { uids_data(); }
    void waitUid();

private:
    // Turns a row's call name into the matching client request, so request and fault rows can name
    // their call as text.
    QDeferred<RFID::Result> call(const QString& name);
};

// "enable" and "enableAutoread" differ only in the autoread flag, which shows up in the params as
// {"autoread":false} and {"autoread":true}. Any name not matched below falls through to a write.
QDeferred<RFID::Result> TestRFID::call(const QString& name)
{
    if (name == QLatin1String("enable"))
        return m_rig->client().enable(false);
    if (name == QLatin1String("enableAutoread"))
        return m_rig->client().enable(true);
    if (name == QLatin1String("disable"))
        return m_rig->client().disable();
    if (name == QLatin1String("create"))
        return m_rig->client().createCard(PRAXv1Card::Name);
    if (name == QLatin1String("read"))
        return m_rig->client().readCard(QStringLiteral("auto"), 1);

    // The card built here must serialise to exactly the writeParams of requests_data. QJsonObject
    // keeps its keys sorted, which is why the expected params list them alphabetically.
    // Tag::MifareClassic1K goes out as type 4.
    auto card = QSharedPointer<PRAXv1Card>::create();
    card->setUid(QStringLiteral("04A1"));
    card->setType(Tag::MifareClassic1K);
    card->setStatus(QStringLiteral("active"));
    card->setCustomsId(7);
    card->incrUsageCounter(1);
    card->addUsageLog(PRAXv1Card::_Usage { QStringLiteral("entry"), QStringLiteral("D1"), QStringLiteral("L1"),
        QDateTime(QDate(2024, 3, 1), QTime(10, 20, 30)), 1 });
    return m_rig->client().writeCard(card);
}

void TestRFID::documents_data()
{
    DocumentTable::addColumns();

    // In the expected line, %B marks the place where the base topic appears, as the explicit form
    // in waitRejectsFoundWithoutUid shows. Each malformed row appends the suffix and the payload
    // as received.
    const QString malformed = QStringLiteral("[RFID] Ignoring malformed document on %B");

    // The columns, in order, are: earlier documents, the document under test, the properties that
    // changed with their new values, the announcements in order, and the RFID log lines. The
    // service's version becomes the software property.
    QTest::newRow("info") << QStringList {} << Info
                          << QVariantMap { { "uid", "RDR-1" }, { "firmware", "1.4" }, { "manufacturer", "Sim" },
                                 { "model", "SIM-RF" }, { "software", "sim-1.0" } }
                          << QStringList { "uid", "firmware", "manufacturer", "model", "software" } << QStringList {};
    // With no device part, the four device fields are reset to empty text and only software keeps
    // a value.
    QTest::newRow("info without device") << QStringList { Info } << R"(/info {"service":{"version":"2"}})"
                                         << QVariantMap { { "uid", "" }, { "firmware", "" }, { "manufacturer", "" },
                                                { "model", "" }, { "software", "2" } }
                                         << QStringList { "uid", "firmware", "manufacturer", "model", "software" }
                                         << QStringList {};
    // A document identical to the last one changes nothing, so nothing is announced or logged.
    QTest::newRow("info repeated") << QStringList { Info } << Info << QVariantMap {} << QStringList {}
                                   << QStringList {};
    // In the state rows, active is announced together with each state change, even where its value
    // stays the same, as in the error and unknown rows.
    QTest::newRow("searching, error null")
        << QStringList {} << Searching << QVariantMap { { "state", 2 }, { "active", true } }
        << QStringList { "state", "active" } << QStringList { "[RFID] State changed : Searching" };
    QTest::newRow("error with its text") << QStringList {}
                                         << R"(/status {"service":true,"device":{"state":5,"error":"Antenna fault"}})"
                                         << QVariantMap { { "state", 5 }, { "error", "Antenna fault" } }
                                         << QStringList { "state", "active", "error" }
                                         << QStringList { "[RFID] State changed : Error" };
    // An error that is not text is read as no error, not as a malformed document, unlike a state
    // that is not a number.
    QTest::newRow("error that is not text reads as none")
        << QStringList { R"(/status {"service":true,"device":{"state":5,"error":"Antenna fault"}})" }
        << R"(/status {"service":true,"device":{"state":1,"error":42}})"
        << QVariantMap { { "state", 1 }, { "error", "" }, { "active", true } }
        << QStringList { "state", "active", "error" } << QStringList { "[RFID] State changed : Idle" };
    QTest::newRow("service offline") << QStringList { Searching } << Offline
                                     << QVariantMap { { "state", 5 }, { "error", "Service is offline" },
                                            { "active", false } }
                                     << QStringList { "state", "active", "error" }
                                     << QStringList { "[RFID] State changed : Error" };
    // Going offline leaves activeCard untouched even though Known had 04A1 on the reader.
    QTest::newRow("offline keeps the active card")
        << Known << Offline << QVariantMap { { "state", 5 }, { "error", "Service is offline" }, { "active", false } }
        << QStringList { "state", "active", "error" } << QStringList { "[RFID] State changed : Error" };
    // A JSON array is taken as an empty object, so its missing service flag reads as false and the
    // reader goes offline.
    QTest::newRow("array reads as an empty document")
        << QStringList { Searching } << "/status [1,2]"
        << QVariantMap { { "state", 5 }, { "error", "Service is offline" }, { "active", false } }
        << QStringList { "state", "active", "error" } << QStringList { "[RFID] State changed : Error" };
    // The unknown state 7 is kept as the number, while the log names it Unknown.
    QTest::newRow("unknown state") << QStringList {} << R"(/status {"service":true,"device":{"state":7}})"
                                   << QVariantMap { { "state", 7 } } << QStringList { "state", "active" }
                                   << QStringList { "[RFID] State changed : Unknown" };
    // State 1 while a card is held clears the card with a warning. The three lines come in this
    // order: the state change, then the warning, then the card change.
    QTest::newRow("idle clears the active card")
        << Known << IdleState << QVariantMap { { "state", 1 }, { "activeCard", "<none>" } }
        << QStringList { "state", "active", "activeCard" }
        << QStringList { "[RFID] State changed : Idle", "[RFID] WARN: RF disabled. Clearing active card",
               "[RFID] Active tag changed : old=04A1 new=<none>" };
    // Without a card there is nothing to clear, so only the state line appears.
    QTest::newRow("idle without active card")
        << QStringList { Searching } << IdleState << QVariantMap { { "state", 1 } } << QStringList { "state", "active" }
        << QStringList { "[RFID] State changed : Idle" };
    QTest::newRow("status repeated") << QStringList { Searching } << Searching << QVariantMap {} << QStringList {}
                                     << QStringList {};

    // For a found card, the activeCard property is announced before cardFound.
    QTest::newRow("card found") << QStringList { Searching } << Found << QVariantMap { { "activeCard", "04A1" } }
                                << QStringList { "activeCard", "cardFound:04A1" }
                                << QStringList { "[RFID] Active tag changed : old=<none> new=04A1" };
    QTest::newRow("another card found") << Known << R"(/card/found {"uid":"04B2","type":8})"
                                        << QVariantMap { { "activeCard", "04B2" } }
                                        << QStringList { "activeCard", "cardFound:04B2" }
                                        << QStringList { "[RFID] Active tag changed : old=04A1 new=04B2" };
    // Removal runs the other way: cardRemoved carries the old card 04A1 and comes before the
    // activeCard change.
    QTest::newRow("card removed") << Known << "/card/removed {}" << QVariantMap { { "activeCard", "<none>" } }
                                  << QStringList { "cardRemoved:04A1", "activeCard" }
                                  << QStringList { "[RFID] Active tag changed : old=04A1 new=<none>" };
    // cardRemoved is emitted even when no card is held, carrying a null tag.
    QTest::newRow("card removed without active card")
        << QStringList { Searching } << "/card/removed {}" << QVariantMap {} << QStringList { "cardRemoved:<none>" }
        << QStringList {};
    // An autoread of a complete card replaces the active card with the card it parsed.
    QTest::newRow("autoread card") << Known << QString(QStringLiteral("/card/autoread ") + PraxDoc)
                                   << QVariantMap { { "activeCard", "04C3" } }
                                   << QStringList { "activeCard", "cardAutoread:04C3" }
                                   << QStringList { "[RFID] Active tag changed : old=04A1 new=04C3" };
    // Template "auto", a missing template, and a payload that fails to parse all yield no card:
    // the active card is cleared and cardAutoread carries null.
    QTest::newRow("autoread of template auto")
        << Known << R"(/card/autoread {"uid":"04A1","type":4,"template":"auto","data":{}})"
        << QVariantMap { { "activeCard", "<none>" } } << QStringList { "activeCard", "cardAutoread:<none>" }
        << QStringList { "[RFID] Active tag changed : old=04A1 new=<none>" };
    QTest::newRow("autoread without template")
        << Known << R"(/card/autoread {"uid":"04A1","type":4})" << QVariantMap { { "activeCard", "<none>" } }
        << QStringList { "activeCard", "cardAutoread:<none>" }
        << QStringList { "[RFID] Active tag changed : old=04A1 new=<none>" };
    QTest::newRow("autoread of a damaged payload")
        << Known << R"(/card/autoread {"uid":"04A1","type":4,"template":"PRAXv1","data":{"usageCounter":-1}})"
        << QVariantMap { { "activeCard", "<none>" } } << QStringList { "activeCard", "cardAutoread:<none>" }
        << QStringList { "[RFID] Active tag changed : old=04A1 new=<none>" };
    // An autoread error only emits the failure signal with the error's "what" text; the active
    // card stays.
    QTest::newRow("autoread failed") << Known << R"(/card/autoread {"error":{"what":"Read failed"}})" << QVariantMap {}
                                     << QStringList { "cardAutoreadFailed:Read failed" } << QStringList {};

    // Malformed documents: one line, nothing changes.
    QTest::newRow("not JSON") << Known << "/status not json" << QVariantMap {} << QStringList {}
                              << QStringList { "[RFID] Failed to parse JSON message: not json" };
    // An empty payload after the blank fails to parse, unlike the array row, which is read as an
    // empty document.
    QTest::newRow("empty status") << Known << "/status " << QVariantMap {} << QStringList {}
                                  << QStringList { "[RFID] Failed to parse JSON message: " };
    // The same parse-failure line is logged on every document topic, card topics included.
    QTest::newRow("empty removal") << Known << "/card/removed " << QVariantMap {} << QStringList {}
                                   << QStringList { "[RFID] Failed to parse JSON message: " };
    // Line breaks and tabs in the payload are logged as \n and \t, so the log entry stays on one
    // line.
    QTest::newRow("line breaks stay on one line")
        << Known << "/info {\"device\":\n\t{" << QVariantMap {} << QStringList {}
        << QStringList { "[RFID] Failed to parse JSON message: {\"device\":\\n\\t{" };
    // A 600-character payload is logged as its first 512 characters, followed by "... (600
    // bytes)".
    QTest::newRow("long payload cut") << Known << QString(QStringLiteral("/status ") + QString(600, QLatin1Char('x')))
                                      << QVariantMap {} << QStringList {}
                                      << QStringList { QStringLiteral("[RFID] Failed to parse JSON message: ")
                                             + QString(512, QLatin1Char('x')) + QStringLiteral("... (600 bytes)") };
    // In the rows from here on, a field of the wrong JSON type makes the whole document malformed:
    // one warning is logged and nothing changes.
    QTest::newRow("service not a flag") << Known << R"(/status {"service":"yes"})" << QVariantMap {} << QStringList {}
                                        << QStringList { malformed + R"(/status: {"service":"yes"})" };
    QTest::newRow("state not a number") << Known << R"(/status {"service":true,"device":{"state":"1"}})"
                                        << QVariantMap {} << QStringList {}
                                        << QStringList { malformed
                                               + R"(/status: {"service":true,"device":{"state":"1"}})" };
    QTest::newRow("state not whole") << Known << R"(/status {"service":true,"device":{"state":1.5}})" << QVariantMap {}
                                     << QStringList {}
                                     << QStringList { malformed
                                            + R"(/status: {"service":true,"device":{"state":1.5}})" };
    QTest::newRow("device not an object")
        << Known << R"(/status {"service":true,"device":[1]})" << QVariantMap {} << QStringList {}
        << QStringList { malformed + R"(/status: {"service":true,"device":[1]})" };
    QTest::newRow("uid not text") << Known << R"(/info {"device":{"uid":5}})" << QVariantMap {} << QStringList {}
                                  << QStringList { malformed + R"(/info: {"device":{"uid":5}})" };
    QTest::newRow("found without uid") << Known << R"(/card/found {"type":4})" << QVariantMap {} << QStringList {}
                                       << QStringList { malformed + R"(/card/found: {"type":4})" };
    QTest::newRow("found with type as text")
        << Known << R"(/card/found {"uid":"04B2","type":"4"})" << QVariantMap {} << QStringList {}
        << QStringList { malformed + R"(/card/found: {"uid":"04B2","type":"4"})" };
    QTest::newRow("autoread error not an object")
        << Known << R"(/card/autoread {"error":"Read failed"})" << QVariantMap {} << QStringList {}
        << QStringList { malformed + R"(/card/autoread: {"error":"Read failed"})" };
    // Response topics are left to the pending requests, and unknown suffixes are ignored, so
    // garbage on either logs nothing.
    QTest::newRow("garbage on a response topic")
        << Known << "/enable/response/9 not json" << QVariantMap {} << QStringList {} << QStringList {};
    QTest::newRow("garbage on another topic")
        << Known << "/card/other {{" << QVariantMap {} << QStringList {} << QStringList {};
}

void TestRFID::documents()
{
    // The rig replays each row; the snapshot and announced helpers above produce what the row's
    // expected map and list are compared against.
    DocumentTable(*m_rig, m_rig->recorder(), QStringLiteral("[RFID]"))
        .withDebugLines()
        .snapshotBy([this] { return snapshot(m_rig->recorder()); })
        .announcedBy([this] { return announced(m_rig->recorder()); })
        .check();
}

void TestRFID::autoreadCarriesPayload()
{
    // The spy is attached before sending, so it also catches the signal emitted while the
    // documents are handled.
    QSignalSpy autoread(&m_rig->client(), &RFID::cardAutoread);
    QVERIFY(m_rig->send({ Searching, QStringLiteral("/card/autoread ") + PraxDoc }));

    QCOMPARE(autoread.count(), 1);
    // The dynamic cast checks that the autoread built a real PRAXv1Card and not just a generic
    // card.
    const auto card = qSharedPointerDynamicCast<PRAXv1Card>(autoread.first().first().value<Card::Ptr>());
    QVERIFY(card);
    QCOMPARE(card->uid(), QStringLiteral("04C3"));
    QCOMPARE(card->type(), Tag::MifareClassic1K);
    QCOMPARE(card->status(), QStringLiteral("active"));
    QCOMPARE(card->customsId(), 7);
    QCOMPARE(card->usageCounter(), 2);
    // The active card is the very object emitted, not a copy with equal fields.
    QCOMPARE(m_rig->client().activeCard(), card.staticCast<Tag>());
}

// The shared client hands every message to every client. A reader on "x/" + base passes our substring filter but
// is not ours: only exact topics are dispatched.
void TestRFID::topicWithTextBeforeBase()
{
    // A second client on the same MQTT client whose base topic merely ends in ours.
    RFID other(m_rig->mqtt(), QStringLiteral("x/") + m_rig->base());
    // Synchronising first makes sure the other client's subscription is in force before the
    // document arrives.
    QVERIFY(FakeService::sync(m_rig->mqtt()));
    const QVariantMap before = snapshot(m_rig->recorder());

    QVERIFY(m_rig->sendTo(
        QStringLiteral("x/") + m_rig->base() + QStringLiteral("/status"), ServiceRig::payloadOf(Searching)));

    // The other client does take the document, which shows that the message was delivered to our
    // client too and ignored there.
    QCOMPARE(other.state(), RFID::Searching);
    QCOMPARE(snapshot(m_rig->recorder()), before);
    QCOMPARE(announced(m_rig->recorder()), QStringList {});
}

void TestRFID::requests_data()
{
    // The reader holds 04A1 through Known before each row; "card" is the UID in the result and
    // "activeAfter" is the reader's card once the request has settled.
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QByteArray>("params");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("activeAfter"); // the reader holds 04A1 before the request

    const QByteArray none = "<none>";
    // Keys appear in sorted order because the params come from a QJsonObject.
    const QByteArray writeParams
        = R"({"data":{"info":{"customsId":7,"status":"active","version":0},"usageCounter":1,"usageLog":[)"
          R"({"deviceId":"D1","locationId":"L1","timestamp":"2024-03-01T10:20:30","type":"entry","usageCounter":1}]},)"
          R"("template":"PRAXv1","type":4,"uid":"04A1"})";

    // A completed reply without a card resolves with no card and leaves the held card 04A1 in
    // place.
    QTest::newRow("enable, answer without card") << "enable"
                                                 << "/enable" << QByteArray(R"({"autoread":false})")
                                                 << QByteArray(R"({"completed":true,"data":{}})") << true << ""
                                                 << "<none>"
                                                 << "04A1";
    QTest::newRow("enable autoread, answer without data")
        << "enableAutoread"
        << "/enable" << QByteArray(R"({"autoread":true})") << QByteArray(R"({"completed":true})") << true << ""
        << "<none>"
        << "04A1";
    QTest::newRow("disable") << "disable"
                             << "/disable" << QByteArray("{}") << QByteArray(R"({"completed":true,"data":{}})") << true
                             << ""
                             << "<none>"
                             << "04A1";
    // A created card's reply carries the card, which becomes the result and stays active.
    QTest::newRow("create") << "create"
                            << "/card/create" << QByteArray(R"({"template":"PRAXv1"})")
                            << QByteArray(R"({"completed":true,"data":{"uid":"04A1","type":4,"template":"PRAXv1",)"
                                          R"("data":{}}})")
                            << true << ""
                            << "04A1"
                            << "04A1";
    // A successful read replaces 04A1 with the card read, 04C3.
    QTest::newRow("read") << "read"
                          << "/card/read" << QByteArray(R"({"template":"auto","topupLogs":0,"usageLogs":1})")
                          << QByteArray(QByteArray(R"({"completed":true,"data":)") + PraxDoc + "}") << true << ""
                          << "04C3"
                          << "04C3";
    // A read of a foreign template still resolves, but without a card, and it clears the held
    // card.
    QTest::newRow("read of a foreign card")
        << "read"
        << "/card/read" << QByteArray(R"({"template":"auto","topupLogs":0,"usageLogs":1})")
        << QByteArray(R"({"completed":true,"data":{"uid":"04A1","type":4,"template":"OTHER","data":{}}})") << true << ""
        << "<none>"
        << "<none>";
    // A counter of 2^32, one past the largest 32-bit unsigned value, damages the payload: the
    // request resolves with no card and the held card is cleared.
    QTest::newRow("read of a damaged payload")
        << "read"
        << "/card/read" << QByteArray(R"({"template":"auto","topupLogs":0,"usageLogs":1})")
        << QByteArray(R"({"completed":true,"data":{"uid":"04A1","type":4,"template":"PRAXv1",)"
                      R"("data":{"usageCounter":4294967296}}})")
        << true << ""
        << "<none>"
        << "<none>";
    QTest::newRow("write") << "write"
                           << "/card/write" << writeParams
                           << QByteArray(R"({"completed":true,"data":{"uid":"04A1","type":4,"template":"PRAXv1",)"
                                         R"("data":{"usageCounter":1}}})")
                           << true << ""
                           << "04A1"
                           << "04A1";
    // On refusal, the error's "what" becomes the result's error and the held card stays.
    QTest::newRow("refused") << "create"
                             << "/card/create" << QByteArray(R"({"template":"PRAXv1"})")
                             << QByteArray(R"({"completed":false,"error":{"what":"No card in field"}})") << false
                             << "No card in field"
                             << "<none>"
                             << "04A1";
    // A refusal with no error object gives an empty error text.
    QTest::newRow("refused without reason")
        << "write"
        << "/card/write" << writeParams << QByteArray(R"({"completed":false})") << false << ""
        << "<none>"
        << "04A1";
    // A completed flag given as the text "true" does not count as completed, and no reason is
    // given.
    QTest::newRow("completed as text") << "disable"
                                       << "/disable" << QByteArray("{}") << QByteArray(R"({"completed":"true"})")
                                       << false << ""
                                       << "<none>"
                                       << "04A1";
    // Unlike the document handler, which reads an array as an empty document, a request rejects an
    // array answer with "Invalid response".
    QTest::newRow("array answer") << "enable"
                                  << "/enable" << QByteArray(R"({"autoread":false})") << QByteArray("[]") << false
                                  << "Invalid response"
                                  << "<none>"
                                  << "04A1";
    // Bytes after a NUL that follows the JSON are ignored, and the reply reads as a plain success.
    QTest::newRow("answer with trailing NUL and bytes")
        << "enable"
        << "/enable" << QByteArray(R"({"autoread":false})")
        << QByteArray(QByteArray(R"({"completed":true,"data":{}})") + QByteArray("\0trash", 6)) << true << ""
        << "<none>"
        << "04A1";
}

void TestRFID::requests()
{
    QFETCH(QString, call);
    QFETCH(QString, method);
    QFETCH(QByteArray, params);
    QFETCH(QByteArray, reply);
    QFETCH(bool, resolved);
    QFETCH(QString, error);
    QFETCH(QString, card);
    QFETCH(QString, activeAfter);

    // Known puts 04A1 on the reader, so activeAfter shows whether the request kept or replaced it.
    QVERIFY(m_rig->send(Known));
    // A limit of 600 ms is far longer than the scripted reply takes, so no row times out.
    m_rig->client().setRequestTimeout(600);
    m_rig->fake().onRequest(method, FakeService::Reply::raw(reply));

    // Capture starts after Known, so only lines caused by the request count.
    LogCapture log;
    const Outcome<RFID::Result> outcome(this->call(call));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);

    // Exactly one request per call proves the client neither retries nor duplicates.
    QCOMPARE(m_rig->fake().requests().size(), 1);
    QCOMPARE(m_rig->fake().requests().first().method, method);
    QCOMPARE(m_rig->fake().requests().first().payload, params);
    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), resolved);
    QCOMPARE(outcome.result().error, error);
    QCOMPARE(uidOf(outcome.result().card), card);
    QCOMPARE(uidOf(m_rig->client().activeCard()), activeAfter);
    // A card in the result must also be the very object the reader now holds.
    if (outcome.result().card)
        QCOMPARE(m_rig->client().activeCard(), outcome.result().card);
    // A bad answer is the request's failure alone: the client's own handler, which sees the response too, says
    // nothing about it.
    QCOMPARE(log.texts(QStringLiteral("[RFID] Failed")), QStringList {});
}

void TestRFID::transportFaults_data()
{
    QTest::addColumn<TransportFault>("fault");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("call");

    // An empty answer counts as an empty object: not completed, and no reason given.
    const TransportFailures<QString> failures { "Timeout", "Timeout", "Invalid response", "", "Timeout" };
    const QList<QPair<QString, QString>> calls { { "enable", "/enable" }, { "disable", "/disable" },
        { "create", "/card/create" }, { "read", "/card/read" }, { "write", "/card/write" } };
    // Each of the five calls is crossed with each fault kind, with the answer late by LateMs.
    for (const auto& [call, method] : calls)
        addTransportFaultRows(call, "rfid", method, LateMs, failures, call);
}

// Whatever goes wrong on the way, the request settles once with the transport's failure, without a card, and the
// reader keeps the card it holds; a late answer changes nothing, and the client says nothing of its own.
void TestRFID::transportFaults()
{
    QFETCH(TransportFault, fault);
    QFETCH(QString, error);
    QFETCH(QString, call);

    QVERIFY(m_rig->send(Known));
    // Each fault decides the client's limit from LimitMs.
    m_rig->client().setRequestTimeout(fault.timeLimit(LimitMs));
    // The answer the fault delivers, if any, is a successful read, so a card wrongly taken from it
    // would show up in the checks.
    QVERIFY(fault.applyTo(m_rig->fake(), R"({"completed":true,"data":)" + PraxDoc + "}"));
    // The fence lets all earlier traffic be handled before the snapshot, and clearing the recorder
    // leaves only what this request causes.
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));
    const QVariantMap before = snapshot(m_rig->recorder());
    m_rig->recorder().clear();

    LogCapture log;
    const Outcome<RFID::Result> outcome(this->call(call));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    // A late answer must actually reach the client before the checks, or they would prove nothing
    // about it.
    if (fault.kind == TransportFault::LateReply)
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->fake().repliesSent(), 1, 20000);
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));

    QCOMPARE(m_rig->fake().requests().size(), 1);
    QCOMPARE(m_rig->fake().requests().first().method, fault.method);
    QCOMPARE(outcome.settles(), 1);
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.result().error, error);
    QVERIFY(!outcome.result().card);
    QCOMPARE(uidOf(m_rig->client().activeCard()), QStringLiteral("04A1"));
    QCOMPARE(snapshot(m_rig->recorder()), before);
    QCOMPARE(announced(m_rig->recorder()), QStringList {});
    QCOMPARE(log.texts(QStringLiteral("[RFID]")), QStringList {});
}

// No documents are sent here, so only the request ids are under test.
void TestRFID::requestIdsCount()
{
    m_rig->fake().onRequest(QStringLiteral("/enable"), FakeService::Reply::object({ { "completed", true } }));
    m_rig->fake().onRequest(QStringLiteral("/disable"), FakeService::Reply::object({ { "completed", true } }));

    const Outcome<RFID::Result> first(m_rig->client().enable(false));
    const Outcome<RFID::Result> second(m_rig->client().disable());
    QTRY_VERIFY_WITH_TIMEOUT(first.settled() && second.settled(), 20000);

    QCOMPARE(m_rig->fake().requests().size(), 2);
    QCOMPARE(m_rig->fake().requests().at(0).method, QStringLiteral("/enable"));
    // Ids start at "1" for this client and count up by one per request, sent as text.
    QCOMPARE(m_rig->fake().requests().at(0).id, QStringLiteral("1"));
    QCOMPARE(m_rig->fake().requests().at(1).method, QStringLiteral("/disable"));
    QCOMPARE(m_rig->fake().requests().at(1).id, QStringLiteral("2"));
}

void TestRFID::writeWithoutCardIsRefused()
{
    // A null card fails at once, without any request going out.
    const Outcome<RFID::Result> outcome(m_rig->client().writeCard({}));
    QVERIFY(outcome.settled());
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.result().error, QStringLiteral("No card to write"));
    // The fence makes sure no request was merely still in flight when the count is taken.
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));
    QCOMPARE(m_rig->fake().requests().size(), 0);
}

void TestRFID::notConnected()
{
    // An MQTT client that never connects, to see how requests fail without a broker.
    manager::MqttClient offline;
    RFID rfid(offline, m_rig->base() + QStringLiteral("/offline"));

    // The unconnected client logs this critical line; it is declared here so that the test expects
    // it.
    QTest::ignoreMessage(QtCriticalMsg, "[MqttClient] [RPC] ERROR : Not connected");
    const Outcome<RFID::Result> outcome(rfid.enable(false));
    QVERIFY(outcome.settled());
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.result().error, QStringLiteral("Not connected"));
    QVERIFY(!outcome.result().card);
    // A beep on an unconnected client returns false rather than queuing the message.
    QVERIFY(!rfid.beepValid());
}

void TestRFID::waitRejectsWhenDisabled_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::newRow("init") << QStringList {};
    QTest::newRow("idle") << QStringList { IdleState };
    // Any state other than Searching or CardFound rejects a wait at once, including state 4.
    QTest::newRow("updating") << QStringList { R"(/status {"service":true,"device":{"state":4}})" };
    QTest::newRow("error") << QStringList { R"(/status {"service":true,"device":{"state":5,"error":"x"}})" };
    // Offline rejects the wait even though a found card is still held.
    QTest::newRow("offline with a card") << QStringList { Searching, Found, CardFoundState, Offline };
}

void TestRFID::waitRejectsWhenDisabled()
{
    QFETCH(QStringList, before);
    QVERIFY(m_rig->send(before));

    const Outcome<RFID::Result> outcome(m_rig->client().waitCardFound(5000));
    QVERIFY(outcome.settled());
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.result().error, QStringLiteral("RF is disabled"));
    QVERIFY(!outcome.result().card);
}

void TestRFID::waitResolvesAtOnceWithFoundCard()
{
    // Known leaves the reader in state 3 with 04A1, so the wait resolves without waiting.
    QVERIFY(m_rig->send(Known));

    const Outcome<RFID::Result> outcome(m_rig->client().waitCardFound(5000));
    QVERIFY(outcome.settled());
    QVERIFY(outcome.resolved());
    QVERIFY(outcome.result().error.isEmpty());
    // The result is the same object as the active card.
    QCOMPARE(outcome.result().card, m_rig->client().activeCard());
    QCOMPARE(uidOf(outcome.result().card), QStringLiteral("04A1"));
}

// The reader announces the card and its state before it answers the enable request; the answer carries no card.
// A wait for the card that follows must hand out that card.
void TestRFID::enableAnswerKeepsFoundCard()
{
    // The fake publishes the three documents before it replies, so they reach the client ahead of
    // the answer.
    m_rig->fake().onRequest(QStringLiteral("/enable"), [this](const FakeService::Request&) {
        for (const QString& doc : { Searching, Found, CardFoundState })
            m_rig->fake().publishDoc(ServiceRig::suffixOf(doc), ServiceRig::payloadOf(doc));
        // The empty data in the answer must not clear the card that the documents just set.
        return FakeService::Reply::object({ { "completed", true }, { "data", QJsonObject {} } });
    });

    const Outcome<RFID::Result> enabled(m_rig->client().enable(false));
    QTRY_VERIFY_WITH_TIMEOUT(enabled.settled(), 20000);
    QVERIFY(enabled.resolved());
    QCOMPARE(m_rig->client().state(), RFID::CardFound);

    // This short limit would only be reached if the card had been lost.
    const Outcome<RFID::Result> found(m_rig->client().waitCardFound(1000));
    QVERIFY(found.settled());
    QVERIFY(found.resolved());
    QCOMPARE(uidOf(found.result().card), QStringLiteral("04A1"));
}

void TestRFID::waitForNextCard_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::newRow("searching") << QStringList { Searching };
    // State 3 with no card known waits for the next card, just as Searching does.
    QTest::newRow("card found, none known") << QStringList { CardFoundState };
}

void TestRFID::waitForNextCard()
{
    QFETCH(QStringList, before);
    QVERIFY(m_rig->send(before));

    const Outcome<RFID::Result> outcome(m_rig->client().waitCardFound(5000));
    // A wait that has to wait never settles synchronously.
    QVERIFY(!outcome.settled());
    // The wait's own subscription is in force before the reader announces the card.
    QVERIFY(FakeService::sync(m_rig->mqtt()));
    QVERIFY(m_rig->send({ R"(/card/found {"uid":"04B2","type":8})" }));

    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    QVERIFY(outcome.resolved());
    QVERIFY(outcome.result().error.isEmpty());
    QCOMPARE(uidOf(outcome.result().card), QStringLiteral("04B2"));
    // Type 8 is read as MifareClassic4K.
    QCOMPARE(outcome.result().card->type(), Tag::MifareClassic4K);
    QCOMPARE(uidOf(m_rig->client().activeCard()), QStringLiteral("04B2"));
    // A single cardFound is emitted even though the wait also sees the document.
    QCOMPARE(announced(m_rig->recorder()).count(QStringLiteral("cardFound:04B2")), 1);
}

void TestRFID::waitTimesOutWithoutCard_data()
{
    waitForNextCard_data();
}

void TestRFID::waitTimesOutWithoutCard()
{
    QFETCH(QStringList, before);
    QVERIFY(m_rig->send(before));

    // With no card arriving, the 300 ms limit runs out and the wait rejects with "Timeout".
    const Outcome<RFID::Result> outcome(m_rig->client().waitCardFound(300));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.result().error, QStringLiteral("Timeout"));
    QVERIFY(!outcome.result().card);
}

// A found document with no UID ends the wait, instead of the wait ignoring it and waiting on.
void TestRFID::waitRejectsFoundWithoutUid()
{
    QVERIFY(m_rig->send({ Searching }));

    const Outcome<RFID::Result> outcome(m_rig->client().waitCardFound(5000));
    QVERIFY(FakeService::sync(m_rig->mqtt()));
    // The client logs this warning; it is declared so that the test expects it.
    QTest::ignoreMessage(QtWarningMsg,
        qPrintable(
            QStringLiteral("[RFID] Ignoring malformed document on %1/card/found: {\"type\":4}").arg(m_rig->base())));
    QVERIFY(m_rig->send({ R"(/card/found {"type":4})" }));

    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.result().error, QStringLiteral("Invalid response"));
    QVERIFY(!outcome.result().card);
    QVERIFY(!m_rig->client().activeCard());
}

void TestRFID::beeps()
{
    // Each beep returns true when it is published.
    QVERIFY(m_rig->client().beepValid());
    QVERIFY(m_rig->client().beepInvalid());
    // Beeps go out as plain messages with empty payloads, and they arrive in the order they were
    // sent.
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->fake().messages().size(), 2, 20000);
    QCOMPARE(m_rig->fake().messages().at(0).topic, m_rig->base() + QStringLiteral("/beep/valid"));
    QCOMPARE(m_rig->fake().messages().at(0).payload, QByteArray());
    QCOMPARE(m_rig->fake().messages().at(1).topic, m_rig->base() + QStringLiteral("/beep/invalid"));
    QCOMPARE(m_rig->fake().messages().at(1).payload, QByteArray());
}

void TestRFID::uids_data()
{
    QTest::addColumn<QString>("uid");
    QTest::addColumn<bool>("plausible");

    // Only non-empty UIDs of at most 64 characters, all printable ASCII, count as plausible.
    QTest::newRow("plain hex") << "04C0FFEE000001" << true;
    // 2 + 62 = 64 characters, exactly at the limit.
    QTest::newRow("64 characters") << QString(QStringLiteral("04") + QString(62, QLatin1Char('A'))) << true;
    // 65 characters, one over the limit.
    QTest::newRow("65 characters") << QString(QStringLiteral("04") + QString(63, QLatin1Char('A'))) << false;
    QTest::newRow("1 MB") << QString(1 << 20, QLatin1Char('A')) << false;
    QTest::newRow("empty") << "" << false;
    // The text after the line break imitates a second RFID log line.
    QTest::newRow("line break") << "04A1\n[RFID] Active tag changed : old=<none> new=04FF" << false;
    QTest::newRow("escape code") << "04A1\x1b[2J" << false;
    QTest::newRow("NUL") << QString(QStringLiteral("04A1") + QChar(0) + QStringLiteral("FF")) << false;
    QTest::newRow("DEL") << "04A1\x7f" << false;
    // No reader writes them, and some pass the log's escaping as they are.
    QTest::newRow("non-ASCII letters") << QStringLiteral("04\u00C41\u00E9") << false;
    QTest::newRow("line separator") << QString(QStringLiteral("04A1") + QChar(QChar::LineSeparator) + "[RFID] forged")
                                    << false;
}

void TestRFID::foundUid()
{
    QFETCH(QString, uid);
    QFETCH(bool, plausible);

    // Known puts 04A1 on the reader, so a plausible UID replaces it and an implausible one must
    // leave it.
    QVERIFY(m_rig->send(Known));
    const QVariantMap before = snapshot(m_rig->recorder());
    m_rig->recorder().clear();
    // Compact JSON escapes control characters in the UID, so the payload itself is one line.
    const QByteArray payload = compact({ { "uid", uid }, { "type", 4 } });

    LogCapture log;
    QVERIFY(m_rig->fake().publishDoc(QStringLiteral("/card/found"), payload));
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));

    // A plausible UID produces the normal card change; an implausible one produces only the
    // malformed-document warning, quoting the payload in printable form.
    if (plausible) {
        QCOMPARE(uidOf(m_rig->client().activeCard()), uid);
        QCOMPARE(announced(m_rig->recorder()), (QStringList { "activeCard", QStringLiteral("cardFound:") + uid }));
        QCOMPARE(log.texts(QStringLiteral("[RFID]")),
            QStringList { QStringLiteral("[RFID] Active tag changed : old=04A1 new=") + uid });
    } else {
        QCOMPARE(snapshot(m_rig->recorder()), before);
        QCOMPARE(announced(m_rig->recorder()), QStringList {});
        QCOMPARE(log.texts(QStringLiteral("[RFID]")),
            QStringList { QStringLiteral("[RFID] Ignoring malformed document on %1/card/found: %2")
                              .arg(m_rig->base(), Utils::printable(payload)) });
    }
    // Whichever way the row goes, every RFID line logged must stay on one short line.
    const QString unsafe = unsafeLine(log.texts(QStringLiteral("[RFID]")));
    QVERIFY2(unsafe.isEmpty(), qPrintable(unsafe));
}

void TestRFID::autoreadUid()
{
    QFETCH(QString, uid);
    QFETCH(bool, plausible);

    QVERIFY(m_rig->send(Known));
    const QVariantMap before = snapshot(m_rig->recorder());
    m_rig->recorder().clear();
    // The full PRAXv1 document with the row's UID, so only the UID can make it fail.
    const QByteArray payload = compact(praxDocWithUid(uid));

    LogCapture log;
    QVERIFY(m_rig->fake().publishDoc(QStringLiteral("/card/autoread"), payload));
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));

    if (plausible) {
        QCOMPARE(uidOf(m_rig->client().activeCard()), uid);
        QCOMPARE(announced(m_rig->recorder()), (QStringList { "activeCard", QStringLiteral("cardAutoread:") + uid }));
    } else {
        QCOMPARE(snapshot(m_rig->recorder()), before);
        QCOMPARE(announced(m_rig->recorder()), QStringList {});
        // The autoread path rejects the document whole: no card change and no autoread signal.
        QCOMPARE(log.texts(QStringLiteral("[RFID]")),
            QStringList { QStringLiteral("[RFID] Ignoring malformed document on %1/card/autoread: %2")
                              .arg(m_rig->base(), Utils::printable(payload)) });
    }
    const QString unsafe = unsafeLine(log.texts(QStringLiteral("[RFID]")));
    QVERIFY2(unsafe.isEmpty(), qPrintable(unsafe));
}

// A reply that names its card by no plausible UID fails the request and leaves the card on the reader as it was.
void TestRFID::replyUid()
{
    QFETCH(QString, uid);
    QFETCH(bool, plausible);

    QVERIFY(m_rig->send(Known));
    // The reply wraps the card document with the row's UID as a completed read.
    const QByteArray reply = compact({ { "completed", true }, { "data", praxDocWithUid(uid) } });
    m_rig->fake().onRequest(QStringLiteral("/card/read"), FakeService::Reply::raw(reply));

    LogCapture log;
    // This is the rig's first request, so its response arrives on /card/read/response/1.
    const Outcome<RFID::Result> outcome(m_rig->client().readCard(QStringLiteral("auto"), 1));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));

    QCOMPARE(outcome.settles(), 1);
    QCOMPARE(outcome.resolved(), plausible);
    if (plausible) {
        QVERIFY(outcome.result().error.isEmpty());
        QCOMPARE(uidOf(outcome.result().card), uid);
        QCOMPARE(m_rig->client().activeCard(), outcome.result().card);
    } else {
        // A reply path rejects the UID with its own error, "Invalid card UID", while still logging
        // the malformed document.
        QCOMPARE(outcome.result().error, QStringLiteral("Invalid card UID"));
        QVERIFY(!outcome.result().card);
        QCOMPARE(uidOf(m_rig->client().activeCard()), QStringLiteral("04A1"));
        QCOMPARE(log.texts(QStringLiteral("[RFID]")),
            QStringList { QStringLiteral("[RFID] Ignoring malformed document on %1/card/read/response/1: %2")
                              .arg(m_rig->base(), Utils::printable(reply)) });
    }
    const QString unsafe = unsafeLine(log.texts(QStringLiteral("[RFID]")));
    QVERIFY2(unsafe.isEmpty(), qPrintable(unsafe));
}

void TestRFID::waitUid()
{
    QFETCH(QString, uid);
    QFETCH(bool, plausible);

    // Searching makes the wait actually wait for the card that comes next.
    QVERIFY(m_rig->send({ Searching }));
    const Outcome<RFID::Result> outcome(m_rig->client().waitCardFound(5000));
    // The wait's subscription must be in force before the found document is published.
    QVERIFY(FakeService::sync(m_rig->mqtt()));
    QVERIFY(m_rig->fake().publishDoc(QStringLiteral("/card/found"), compact({ { "uid", uid }, { "type", 4 } })));

    QTRY_VERIFY_WITH_TIMEOUT(outcome.settled(), 20000);
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));
    QCOMPARE(outcome.resolved(), plausible);
    if (plausible) {
        QCOMPARE(uidOf(outcome.result().card), uid);
        QCOMPARE(uidOf(m_rig->client().activeCard()), uid);
    } else {
        // An implausible UID fails the wait with "Invalid response" and never becomes the active
        // card.
        QCOMPARE(outcome.result().error, QStringLiteral("Invalid response"));
        QVERIFY(!outcome.result().card);
        QVERIFY(!m_rig->client().activeCard());
    }
}

// Runs the tests with a core application only, since no GUI is involved.
QTEST_GUILESS_MAIN(TestRFID)
#include "tst_rfid.moc"

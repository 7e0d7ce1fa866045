#include "app/GUIManager.h"
#include "common/Logger.h"
#include "lane/MIOBoard.h"
#include "support/CameraRig.h"
#include "support/ControllerRig.h"
#include "support/FakeService.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/SimRig.h"
#include "support/WaitUntil.h"
#include "system/Network.h"
#include "tools/CardDevicesSim.h"
#include "tools/SimBarrier.h"
#include "tools/SimCamera.h"
#include "tools/SimCameras.h"
#include "tools/SimDispenser.h"
#include "tools/SimGpio.h"
#include "tools/SimLane.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

// The remote requests of the controller's control channel as a monitoring system sends them: a test client under the
// controller's base topic publishes each request and records every answer, and the system inspector's topic lies
// under the same base, so that one subscriber sees the answers and the sounds in the order the controller sent them.
// The edge cases of the four requests run against the controller alone; the card-path tests run through the
// diagnostics against the simulated card devices of a started entry lane (progress, response, screens, sounds, a
// failure, a cancel, a passage or a test already under way); the camera trigger against the simulated cameras.

namespace {

constexpr int WaitMs = 10000;
constexpr int TestMs = 30000;
// How long "Success" or "ErrorScreen" of a test stays: a terminal in Error waits it out.
constexpr int ResultMs = 300;

const QString ValidSound = QStringLiteral("/opt/orvo/prax-terminal-ui/Valid.wav");
const QString InvalidSound = QStringLiteral("/opt/orvo/prax-terminal-ui/Invalid.wav");
const QString AudioPlay = QStringLiteral("/inspector/audio/play");
const QString PerformLine = QStringLiteral("[Diagnostics] Received perform test request");
const QString Pin = QStringLiteral("2468");

QJsonObject object(const QByteArray& payload)
{
    return QJsonDocument::fromJson(payload).object();
}

QJsonObject testAnswer(const QJsonValue& error, const QString& mode, int numberOfCards, bool result)
{
    return { { "error", error }, { "mode", mode }, { "numberOfCards", numberOfCards }, { "result", result } };
}

QJsonObject plainAnswer(bool result, const QJsonValue& error)
{
    return { { "error", error }, { "result", result } };
}

// The screens the controller shows, each with the message it shows with it, and every message on its own.
struct Shown
{
    QStringList screens;
    QStringList messages;
};

} // namespace

class TestRemoteRequests : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void requestEdgeCases_data();
    void requestEdgeCases();

    void remoteTest_data();
    void remoteTest();
    void failingTest_data();
    void failingTest();
    void resultStaysItsTime();
    void cancelRunningTest();
    void refusedDuringPassage();
    void secondTestRefused();

    void cameraTrigger_data();
    void cameraTrigger();

private:
    // The base topic of this case, fresh for every row: nothing retained by an earlier one reaches it. Apart from
    // the simulated peers' "t/..." bases.
    QString base() const { return m_base; }
    // The controller under the case's base with the inspector under it too, and the asker listening there; true
    // once the controller has subscribed (its status document has come).
    bool make(QVariantMap values, GUIManager::Options options);
    // The simulated entry lane, the controller on it with the terminal started, settled in that state with its card
    // issuer ready and its idle screen shown.
    bool startOnLane(bool barrier, Terminal::State state, const QString& idleScreen, const QVariantMap& extra = {});
    // Idle with the lane's next card prepared.
    bool preparedIdle();
    GUIManager& manager() { return *m_rig.manager; }
    Terminal& terminal() { return m_rig.manager->terminal(); }
    SimRig& lane() { return *m_rig.lane; }

    bool ask(const QString& suffix, const QByteArray& payload);
    // Returns once everything the controller published before answering a later request has come: its info
    // document, which nothing else of this test publishes.
    bool fence();
    QList<QByteArray> received(const QString& suffix) const;
    bool waitFor(const QString& suffix, int count = 1, int timeoutMs = TestMs);
    // What came under the base apart from the documents and the inspector's own traffic: answers, reports, sounds.
    QStringList answerTopics() const;
    void record(Shown& shown);
    // The driver inserts a card from the hand whenever the dispenser accepts one and the card path is empty.
    void driveInserts();

    MqttBroker m_broker;
    ControllerRig m_rig { m_broker };
    std::unique_ptr<FakeService> m_asker;
    QString m_base;
    int m_cases = 0;
    // How long a test's result page stays in this case.
    int m_resultMs = ResultMs;
    QList<QMetaObject::Connection> m_links;
};

void TestRemoteRequests::initTestCase()
{
    QVERIFY2(ControllerRig::initProcess(m_broker), m_broker.log().constData());
}

void TestRemoteRequests::init()
{
    QVERIFY(m_rig.init());
    m_base = QStringLiteral("gui/%1/%2").arg(QString::fromLatin1(QTest::currentTestFunction())).arg(++m_cases);
}

void TestRemoteRequests::cleanup()
{
    for (const QMetaObject::Connection& link : qAsConst(m_links))
        disconnect(link);
    m_links.clear();
    m_asker.reset();
    m_rig.reset();
    // The box count is kept in the user's settings: the next case starts with an empty box.
    QSettings().remove(QStringLiteral("storageBox/count"));
}

bool TestRemoteRequests::make(QVariantMap values, GUIManager::Options options)
{
    values.insert(QStringLiteral("topics/inspector"), QString(base() + QStringLiteral("/inspector")));
    m_rig.make(base(), values, options);
    m_asker = std::make_unique<FakeService>(m_broker.host(), m_broker.port(), base());
    // The configuration document is the last of the three the connection brings.
    return m_asker->start() && m_rig.connected(WaitMs) && waitFor(QStringLiteral("/config"), 1, WaitMs);
}

bool TestRemoteRequests::startOnLane(
    bool barrier, Terminal::State state, const QString& idleScreen, const QVariantMap& extra)
{
    QVariantMap values = m_rig.startLane(Terminal::EntryModel, barrier);
    if (values.isEmpty())
        return false;
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        values.insert(it.key(), it.value());
    // Registered before: the back office's first tick keeps the terminal's back-office check passing.
    QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).setValue("apiKey", "gui-test-key");
    GUIManager::Options options = ControllerRig::startedOptions(GUIManager::TranslationFile);
    options.timing.testResultMs = m_resultMs;
    if (!make(values, options))
        return false;
    return waitUntil([&] { return terminal().state() == state; }, 20000)
        && waitUntil([&] { return terminal().cardIssuer()->state() == manager::CardIssuer::Ready; }, WaitMs)
        && waitUntil([&] { return manager().screen() == idleScreen; }, WaitMs)
        && (state != Terminal::Ready || waitUntil([&] { return preparedIdle(); }, WaitMs));
}

bool TestRemoteRequests::preparedIdle()
{
    // The entry engine prepares a card on entering Idle, and a pause does not end a preparation under way: a test
    // cycle begun meanwhile would share the reader with it.
    const Session* session = terminal().session();
    return session->state() == Session::Idle && !session->cardId().isEmpty();
}

bool TestRemoteRequests::ask(const QString& suffix, const QByteArray& payload)
{
    return m_asker->publishDoc(suffix, payload);
}

bool TestRemoteRequests::fence()
{
    const int before = received(QStringLiteral("/info")).size();
    return ask(QStringLiteral("/info/get"), QByteArrayLiteral("{}"))
        && waitFor(QStringLiteral("/info"), before + 1, WaitMs);
}

QList<QByteArray> TestRemoteRequests::received(const QString& suffix) const
{
    QList<QByteArray> payloads;
    const QList<FakeService::Message> messages = m_asker->messages();
    for (const FakeService::Message& message : messages) {
        if (message.topic == base() + suffix)
            payloads.append(message.payload);
    }
    return payloads;
}

bool TestRemoteRequests::waitFor(const QString& suffix, int count, int timeoutMs)
{
    return waitUntil([&] { return received(suffix).size() >= count; }, timeoutMs);
}

QStringList TestRemoteRequests::answerTopics() const
{
    QStringList topics;
    const QList<FakeService::Message> messages = m_asker->messages();
    for (const FakeService::Message& message : messages) {
        const QString suffix = message.topic.mid(base().size());
        if (suffix == QLatin1String("/status") || suffix == QLatin1String("/info")
            || (suffix.startsWith(QLatin1String("/inspector/")) && suffix != AudioPlay))
            continue;
        topics.append(suffix);
    }
    return topics;
}

void TestRemoteRequests::record(Shown& shown)
{
    GUIManager* controller = m_rig.manager.get();
    m_links.append(connect(controller, &GUIManager::screenChanged, this, [controller, &shown] {
        shown.screens.append(controller->screen() + QStringLiteral(" : ") + controller->message());
    }));
    m_links.append(connect(controller, &GUIManager::messageChanged, this,
        [controller, &shown] { shown.messages.append(controller->message()); }));
}

void TestRemoteRequests::driveInserts()
{
    CardDevicesSim& cards = lane().peer<CardDevicesSim>();
    SimLane& path = cards.lane();
    SimDispenser& dispenser = cards.dispenser();
    const auto insert = [&path, &dispenser] {
        if (dispenser.isAcceptEnabled() && path.cardAt(SimLane::Mouth).isEmpty()
            && path.cardAt(SimLane::Reader).isEmpty() && !path.cardAt(SimLane::Hand).isEmpty())
            dispenser.insertCard(path.cardAt(SimLane::Hand));
    };
    // The acceptance is switched on by a request, which changes nothing of the lane: look now and then as well.
    m_links.append(connect(&path, &SimLane::changed, &dispenser, insert, Qt::QueuedConnection));
    auto* poll = new QTimer(&dispenser);
    connect(poll, &QTimer::timeout, &dispenser, insert);
    poll->start(20);
}

// --- Edge cases of the four requests -------------------------------------------------------------------------------

void TestRemoteRequests::requestEdgeCases_data()
{
    QTest::addColumn<QString>("request"); // the topic under the base
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("response"); // the topic under the base
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<bool>("resets"); // the box count

    const QJsonValue null(QJsonValue::Null);
    const QString unknownMode = QStringLiteral("Unknown test mode");
    const QString invalidCount = QStringLiteral("Invalid number of cards");

    QTest::newRow("box reset, id 42") << "/box/reset/request/42" << QByteArray("{}") << "/box/reset/response/42"
                                      << plainAnswer(true, null) << true;
    QTest::newRow("cancel, empty id") << "/test/cancel/request/" << QByteArray("{}") << "/test/cancel/response"
                                      << plainAnswer(false, "No test in progress") << false;
    QTest::newRow("cancel, no test running") << "/test/cancel/request/c7" << QByteArray() << "/test/cancel/response/c7"
                                             << plainAnswer(false, "No test in progress") << false;
    QTest::newRow("test, unknown mode") << "/test/request/t1" << QByteArray(R"({"mode":"eject","numberOfCards":2})")
                                        << "/test/response/t1" << testAnswer(unknownMode, "eject", 0, false) << false;
    QTest::newRow("test, no mode") << "/test/request/t2" << QByteArray(R"({"numberOfCards":2})") << "/test/response/t2"
                                   << testAnswer(unknownMode, "", 0, false) << false;
    QTest::newRow("test, mode not a text") << "/test/request/t3" << QByteArray(R"({"mode":1,"numberOfCards":2})")
                                           << "/test/response/t3" << testAnswer(unknownMode, "", 0, false) << false;
    QTest::newRow("test, payload not JSON") << "/test/request/t4" << QByteArray("dispense 2") << "/test/response/t4"
                                            << testAnswer(unknownMode, "", 0, false) << false;
    QTest::newRow("test, no cards") << "/test/request/n1" << QByteArray(R"({"mode":"dispense","numberOfCards":0})")
                                    << "/test/response/n1" << testAnswer(invalidCount, "dispense", 0, false) << false;
    QTest::newRow("test, negative count")
        << "/test/request/n2" << QByteArray(R"({"mode":"acceptDispose","numberOfCards":-1})") << "/test/response/n2"
        << testAnswer(invalidCount, "acceptDispose", 0, false) << false;
    QTest::newRow("test, fractional count")
        << "/test/request/n3" << QByteArray(R"({"mode":"dispense","numberOfCards":2.5})") << "/test/response/n3"
        << testAnswer(invalidCount, "dispense", 0, false) << false;
    QTest::newRow("test, count as a text")
        << "/test/request/n4" << QByteArray(R"({"mode":"acceptEject","numberOfCards":"3"})") << "/test/response/n4"
        << testAnswer(invalidCount, "acceptEject", 0, false) << false;
    QTest::newRow("test, no count") << "/test/request/n5" << QByteArray(R"({"mode":"acceptDiscard"})")
                                    << "/test/response/n5" << testAnswer(invalidCount, "acceptDiscard", 0, false)
                                    << false;
}

void TestRemoteRequests::requestEdgeCases()
{
    QFETCH(QString, request);
    QFETCH(QByteArray, payload);
    QFETCH(QString, response);
    QFETCH(QJsonObject, answer);
    QFETCH(bool, resets);

    // The terminal left in Init: nothing of the lane moves the screen or the pause under the request.
    QVERIFY(make({}, ControllerRig::shortOptions(GUIManager::TranslationFile)));
    StorageBox* box = terminal().storageBox();
    box->incrCount(4);
    const int count = box->count();
    QVERIFY(count >= 4);
    const QString screen = manager().screen();
    const QString message = manager().message();
    QSignalSpy screens(&manager(), &GUIManager::screenChanged);
    QSignalSpy messages(&manager(), &GUIManager::messageChanged);
    LogCapture log;
    m_asker->clearRecords();

    QVERIFY(ask(request, payload));
    QVERIFY(waitFor(response, 1, WaitMs));
    QVERIFY(fence());
    // Answered once, on that topic only, and at once: before the fence's document.
    QCOMPARE(answerTopics().join(QLatin1Char(' ')), response);
    QCOMPARE(object(received(response).at(0)), answer);
    QCOMPARE(box->count(), resets ? 0 : count);
    // Neither the diagnostics nor the screen nor the lane heard of it.
    QCOMPARE(log.texts(PerformLine), QStringList());
    QCOMPARE(screens.count(), 0);
    QCOMPARE(messages.count(), 0);
    QCOMPARE(manager().screen(), screen);
    QCOMPARE(manager().message(), message);
    QVERIFY(!terminal().isPaused());

    // Not retained: a subscriber that comes now gets the retained documents and not the answer.
    FakeService late(m_broker.host(), m_broker.port(), base());
    QVERIFY(late.start());
    QStringList retained;
    const QList<FakeService::Message> lateMessages = late.messages();
    for (const FakeService::Message& message : lateMessages) {
        if (!message.topic.startsWith(base() + QStringLiteral("/inspector/")))
            retained.append(message.topic.mid(base().size()));
    }
    // A document the controller publishes again meanwhile may come twice, but the answer never.
    retained.removeDuplicates();
    retained.sort();
    QCOMPARE(retained.join(QLatin1Char(' ')), QStringLiteral("/config /info /status"));
}

// --- Card-path tests through the diagnostics -----------------------------------------------------------------------

void TestRemoteRequests::remoteTest_data()
{
    QTest::addColumn<bool>("barrier"); // without its controller the terminal is in Error
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("cards");
    QTest::addColumn<QString>("starting"); // the message shown with "Busy" at once
    QTest::addColumn<QString>("idleScreen");
    QTest::addColumn<bool>("maintenance"); // a technician logged in meanwhile

    QTest::newRow("dispense, two cards") << true << "dispense" << 2 << "Dispensing card"
                                         << "DispenseScreen" << false;
    // A terminal in Error keeps its engine stopped after the test: only the result's time-out brings the idle page.
    QTest::newRow("dispense, three cards, terminal in Error") << false << "dispense" << 3 << "Dispensing card"
                                                              << "OutOfOrder" << false;
    QTest::newRow("acceptDispose, the driver's cards") << true << "acceptDispose" << 2 << "Insert card"
                                                       << "DispenseScreen" << false;
    QTest::newRow("acceptEject, the driver's card") << true << "acceptEject" << 2 << "Insert card"
                                                    << "DispenseScreen" << false;
    // The technician's session does not keep the result page: the next driver needs the lane's prompt.
    QTest::newRow("dispense, during a maintenance session") << true << "dispense" << 1 << "Dispensing card"
                                                            << "DispenseScreen" << true;
}

void TestRemoteRequests::remoteTest()
{
    QFETCH(bool, barrier);
    QFETCH(QString, mode);
    QFETCH(int, cards);
    QFETCH(QString, starting);
    QFETCH(QString, idleScreen);
    QFETCH(bool, maintenance);

    // Without its controller the barrier points where nothing listens: inactive for good, the terminal in Error.
    QVariantMap extra;
    if (!barrier)
        extra.insert(QStringLiteral("barrier/url"), QStringLiteral("127.0.0.1:1"));
    extra.insert(QStringLiteral("gui/settingsPin"), Pin);
    QVERIFY(startOnLane(barrier, barrier ? Terminal::Ready : Terminal::Error, idleScreen, extra));
    if (maintenance) {
        manager().settingsLoginRequest(Pin);
        QVERIFY(manager().maintenanceActive());
    }
    if (mode != QLatin1String("dispense")) {
        for (int i = 0; i < cards; ++i)
            QVERIFY(lane().run(QStringLiteral(R"({"cmd":"addCard","place":"hand"})")));
        driveInserts();
    }
    QSignalSpy progress(manager().diagnostics(), &Diagnostics::testProgress);
    Shown shown;
    record(shown);
    m_asker->clearRecords();

    QVERIFY(ask(QStringLiteral("/test/request/r-17"),
        QStringLiteral(R"({"mode":"%1","numberOfCards":%2})").arg(mode).arg(cards).toUtf8()));
    QVERIFY(waitFor(QStringLiteral("/test/response/r-17")));
    QVERIFY(fence());

    // A report per card, never under the request's id, then the response under it; then the valid sound.
    QStringList expectedTopics;
    for (int card = 1; card <= cards; ++card)
        expectedTopics.append(QStringLiteral("/test/progress"));
    expectedTopics << QStringLiteral("/test/response/r-17") << AudioPlay;
    QCOMPARE(answerTopics(), expectedTopics);
    const QList<QByteArray> reports = received(QStringLiteral("/test/progress"));
    QCOMPARE(progress.count(), cards);
    for (int card = 1; card <= cards; ++card) {
        const QJsonObject report = object(reports.at(card - 1));
        // The card the diagnostics counted, as they tell it.
        const QString cardId = progress.at(card - 1).at(0).value<Test>().cardId();
        const QJsonObject expected { { "cardId", cardId }, { "currCardIndex", card }, { "error", QJsonValue::Null },
            { "id", "r-17" }, { "mode", mode }, { "numberOfCards", cards }, { "percent", card * 100 / cards } };
        QCOMPARE(report, expected);
    }
    QCOMPARE(
        object(received(QStringLiteral("/test/response/r-17")).at(0)), testAnswer(QJsonValue::Null, mode, cards, true));
    QCOMPARE(object(received(AudioPlay).at(0)), (QJsonObject { { "device", "internal" }, { "filepath", ValidSound } }));

    // "Busy" with the starting message at once, before the first report; each report's counts; then the result.
    QStringList messages { starting };
    for (int card = 1; card <= cards; ++card)
        messages.append(QStringLiteral("Test %1 of %2 (%3%)").arg(card).arg(cards).arg(card * 100 / cards));
    const QString success = QStringLiteral("Success %1 of %1 (100%)").arg(cards);
    messages.append(success);
    QCOMPARE(shown.messages.mid(0, messages.size()), messages);
    QCOMPARE(shown.screens.mid(0, 2),
        (QStringList { QStringLiteral("Busy : ") + starting, QStringLiteral("Success : ") + success }));
    // Then the lane's idle page again, however the terminal stands.
    QTRY_COMPARE_WITH_TIMEOUT(manager().screen(), idleScreen, WaitMs);
    for (const QString& later : shown.screens.mid(2))
        QVERIFY2(
            later.startsWith(idleScreen + QStringLiteral(" : ")), qPrintable(shown.screens.join(QLatin1Char('|'))));
    QVERIFY(waitUntil([&] { return !terminal().isPaused(); }, WaitMs));
}

void TestRemoteRequests::failingTest_data()
{
    QTest::addColumn<QString>("fault"); // a control command for the lane, given once the second card is through
    QTest::addColumn<QString>("error"); // a part of the card issuer's error text

    QTest::newRow("dispenser refuses the third issue")
        << R"({"cmd":"failNext","service":"dispenser","method":"/issue","code":5,"text":"Motor fault"})"
        << "Motor fault";
    // The reader never finds it: the issuer waits its time for the card out.
    QTest::newRow("third card undetectable") << R"({"cmd":"cardFaults","place":"cartridge","faults":["undetectable"]})"
                                             << "Failed to find card";
    QTest::newRow("card path jams at the third issue") << R"({"cmd":"jamNext","method":"/issue"})"
                                                       << "Card jam";
}

void TestRemoteRequests::failingTest()
{
    QFETCH(QString, fault);
    QFETCH(QString, error);

    QVERIFY(startOnLane(true, Terminal::Ready, GUIManager::DispenseScreen));
    Diagnostics* diagnostics = manager().diagnostics();
    QSignalSpy finished(diagnostics, &Diagnostics::testFinished);
    bool armed = false;
    m_links.append(connect(diagnostics, &Diagnostics::testProgress, this, [&](const Test& test) {
        if (test.currCardIndex() == 2 && !armed)
            armed = lane().run(fault);
    }));
    Shown shown;
    record(shown);
    m_asker->clearRecords();

    QVERIFY(ask(QStringLiteral("/test/request/f3"), QByteArrayLiteral(R"({"mode":"dispense","numberOfCards":5})")));
    QVERIFY(waitFor(QStringLiteral("/test/response/f3")));
    QVERIFY(fence());
    QVERIFY(armed);
    QCOMPARE(finished.count(), 1);
    const QString issuerError = finished.at(0).at(0).value<Test>().error();
    QVERIFY(!issuerError.isEmpty());
    QVERIFY2(issuerError.contains(error), qPrintable(issuerError));

    QCOMPARE(answerTopics(), (QStringList { "/test/progress", "/test/progress", "/test/response/f3", AudioPlay }));
    // How far the test came, not how far it was asked to go.
    QCOMPARE(
        object(received(QStringLiteral("/test/response/f3")).at(0)), testAnswer(issuerError, "dispense", 2, false));
    QCOMPARE(
        object(received(AudioPlay).at(0)), (QJsonObject { { "device", "internal" }, { "filepath", InvalidSound } }));
    const QString failed = QStringLiteral("Failed 2 of 5 (40%)\n") + issuerError;
    QCOMPARE(shown.messages.mid(0, 4),
        (QStringList { "Dispensing card", "Test 1 of 5 (20%)", "Test 2 of 5 (40%)", failed }));
    // A jam puts the terminal out of order meanwhile; the result is shown all the same.
    QCOMPARE(shown.screens.value(0), QStringLiteral("Busy : Dispensing card"));
    QVERIFY2(shown.screens.contains(QStringLiteral("ErrorScreen : ") + failed), qPrintable(shown.screens.join('|')));
}

void TestRemoteRequests::resultStaysItsTime()
{
    // The lane resumes a second after the test and its engine settles in Idle: the result page stays all the same,
    // its time-out still running.
    m_resultMs = 600000;
    QVERIFY(startOnLane(true, Terminal::Ready, GUIManager::DispenseScreen));
    Shown shown;
    record(shown);
    m_asker->clearRecords();

    QVERIFY(ask(QStringLiteral("/test/request/s1"), QByteArrayLiteral(R"({"mode":"dispense","numberOfCards":1})")));
    QVERIFY(waitFor(QStringLiteral("/test/response/s1")));
    QVERIFY(waitUntil([&] { return !terminal().isPaused(); }, WaitMs));
    QVERIFY(waitUntil([&] { return preparedIdle(); }, WaitMs));
    QVERIFY(fence());
    QCOMPARE(manager().screen(), GUIManager::Success);
    QCOMPARE(manager().message(), QStringLiteral("Success 1 of 1 (100%)"));
    QVERIFY(manager().isScreenTimerActive());
    QCOMPARE(shown.screens.last(), QStringLiteral("Success : Success 1 of 1 (100%)"));

    // A truck coming meanwhile has its own screens at once. The card is issued within a few tens of milliseconds
    // of its first screen, so each screen is recorded as it is shown instead of being polled for.
    QVERIFY(waitUntil([&] { return terminal().board()->polls() > 0; }, WaitMs));
    const auto truckScreens = std::make_shared<QStringList>();
    GUIManager* controller = &manager();
    m_links.append(connect(controller, &GUIManager::screenChanged, this, [controller, truckScreens] {
        truckScreens->append(controller->screen() + QStringLiteral(" : ") + controller->messageTr());
    }));
    QVERIFY(m_rig.publish(QStringLiteral("orvo/ui/loop/present")));
    QVERIFY(m_rig.publish(QStringLiteral("orvo/ui/button")));
    QVERIFY(waitUntil([&] { return !truckScreens->isEmpty(); }, WaitMs));
    QCOMPARE(truckScreens->first(), QString(GUIManager::Busy + QStringLiteral(" : Please wait")));
}

void TestRemoteRequests::cancelRunningTest()
{
    QVERIFY(startOnLane(true, Terminal::Ready, GUIManager::DispenseScreen));
    Diagnostics* diagnostics = manager().diagnostics();
    QSignalSpy finished(diagnostics, &Diagnostics::testFinished);
    Shown shown;
    record(shown);
    m_asker->clearRecords();

    // More cards than a cancel could ever come too late for.
    QVERIFY(ask(QStringLiteral("/test/request/long"), QByteArrayLiteral(R"({"mode":"dispense","numberOfCards":40})")));
    QVERIFY(waitFor(QStringLiteral("/test/progress")));
    QVERIFY(ask(QStringLiteral("/test/cancel/request/c1"), QByteArray()));
    QVERIFY(waitFor(QStringLiteral("/test/response/long")));
    QVERIFY(fence());

    QCOMPARE(object(received(QStringLiteral("/test/cancel/response/c1")).at(0)), plainAnswer(true, QJsonValue::Null));
    QCOMPARE(finished.count(), 1);
    const int done = finished.at(0).at(0).value<Test>().currCardIndex();
    QVERIFY2(done >= 1 && done < 40, qPrintable(QString::number(done)));
    QCOMPARE(object(received(QStringLiteral("/test/response/long")).at(0)),
        testAnswer("Cancelled", "dispense", done, false));
    // The cancel is answered at once, the test when its card is through.
    QStringList topics = answerTopics();
    topics.removeAll(QStringLiteral("/test/progress"));
    QCOMPARE(topics, (QStringList { "/test/cancel/response/c1", "/test/response/long", AudioPlay }));
    QCOMPARE(received(QStringLiteral("/test/progress")).size(), done);
    QCOMPARE(object(received(AudioPlay).at(0)).value("filepath").toString(), InvalidSound);
    // A cancelled test ends as a test that did not pass: its result page, not a spinner as if it still ran.
    const QString result
        = QStringLiteral("ErrorScreen : Failed %1 of 40 (%2%)\nCancelled").arg(done).arg(done * 100 / 40);
    const int at = shown.screens.indexOf(result);
    QVERIFY2(at > 0, qPrintable(shown.screens.join(QLatin1Char('|'))));
    for (const QString& later : shown.screens.mid(at + 1))
        QVERIFY2(!later.startsWith(GUIManager::Busy + QStringLiteral(" : ")), qPrintable(later));
    QVERIFY(waitUntil([&] { return !terminal().isPaused(); }, WaitMs));
}

void TestRemoteRequests::refusedDuringPassage()
{
    QVERIFY(startOnLane(true, Terminal::Ready, GUIManager::DispenseScreen));
    Session* session = terminal().session();
    // The board has read its pins once (loop and button free): what it reads later is no news to the passage.
    QVERIFY(waitUntil([&] { return terminal().board()->polls() > 0; }, WaitMs));
    lane().peer<CardDevicesSim>().dispenser().setDriverPolicy(SimDispenser::DriverPolicy::TakeInstantly);
    QVERIFY(m_rig.publish(QStringLiteral("orvo/ui/loop/present")));
    QVERIFY(waitUntil([&] { return session->state() == Session::WaitUser; }, WaitMs));
    const QString screen = manager().screen();
    QSignalSpy screens(&manager(), &GUIManager::screenChanged);
    QSignalSpy states(session, &Session::stateChanged);
    m_asker->clearRecords();

    QVERIFY(ask(QStringLiteral("/test/request/p1"), QByteArrayLiteral(R"({"mode":"dispense","numberOfCards":2})")));
    QVERIFY(waitFor(QStringLiteral("/test/response/p1")));
    QVERIFY(fence());
    // Only the asker hears of it: the truck's screen and the speaker belong to the passage.
    QCOMPARE(answerTopics(), QStringList { "/test/response/p1" });
    QCOMPARE(object(received(QStringLiteral("/test/response/p1")).at(0)),
        testAnswer("A session is in progress", "dispense", 0, false));
    QCOMPARE(screens.count(), 0);
    QCOMPARE(manager().screen(), screen);
    QCOMPARE(states.count(), 0);
    QCOMPARE(session->state(), Session::WaitUser);
    QVERIFY(!terminal().isPaused());

    // Nor a camera trigger: the passage's trigger id and readings stay its own.
    const QString triggerId = terminal().cameras()->triggerId();
    const Session::Readings readings = session->readings();
    m_asker->clearRecords();
    QVERIFY(ask(QStringLiteral("/cameras/trigger/request/p2"), QByteArrayLiteral(R"(["alpr1"])")));
    QVERIFY(waitFor(QStringLiteral("/cameras/trigger/response/p2")));
    QVERIFY(fence());
    QCOMPARE(answerTopics(), QStringList { "/cameras/trigger/response/p2" });
    QCOMPARE(object(received(QStringLiteral("/cameras/trigger/response/p2")).at(0)),
        QJsonObject({ { "result", false }, { "error", "A passage is in progress" } }));
    QCOMPARE(terminal().cameras()->triggerId(), triggerId);
    QCOMPARE(session->readings(), readings);
    QCOMPARE(states.count(), 0);

    // The passage goes on: the driver's button brings the card and the barrier opens.
    QVERIFY(m_rig.publish(QStringLiteral("orvo/ui/button")));
    SimBarrier& controller = lane().peer<SimBarrier>();
    QVERIFY(waitUntil([&] { return !controller.commands().isEmpty(); }, 20000));
    QVERIFY(!terminal().isPaused());
    QVERIFY(session->state() != Session::Stopped);
}

void TestRemoteRequests::secondTestRefused()
{
    QVERIFY(startOnLane(true, Terminal::Ready, GUIManager::DispenseScreen));
    Shown shown;
    record(shown);
    m_asker->clearRecords();

    // In one go: the controller takes the second while the first is under way.
    QVERIFY(ask(QStringLiteral("/test/request/first"), QByteArrayLiteral(R"({"mode":"dispense","numberOfCards":3})")));
    QVERIFY(ask(QStringLiteral("/test/request/second"), QByteArrayLiteral(R"({"mode":"dispense","numberOfCards":2})")));
    QVERIFY(waitFor(QStringLiteral("/test/response/first")));
    QVERIFY(fence());

    // The second is answered at once, the first at its end.
    const QStringList topics = answerTopics();
    QVERIFY2(topics.indexOf(QStringLiteral("/test/response/second")) >= 0
            && topics.indexOf(QStringLiteral("/test/response/second"))
                < topics.indexOf(QStringLiteral("/test/response/first")),
        qPrintable(topics.join(QLatin1Char(' '))));
    QCOMPARE(object(received(QStringLiteral("/test/response/second")).at(0)),
        testAnswer("Another test is already in progress", "dispense", 0, false));
    QCOMPARE(object(received(QStringLiteral("/test/response/first")).at(0)),
        testAnswer(QJsonValue::Null, "dispense", 3, true));
    const QList<QByteArray> reports = received(QStringLiteral("/test/progress"));
    QCOMPARE(reports.size(), 3);
    for (const QByteArray& report : reports)
        QCOMPARE(object(report).value("id").toString(), QStringLiteral("first"));
    // The refusal is heard by its asker only; the running test keeps its screen and has its own sound.
    QCOMPARE(received(AudioPlay).size(), 1);
    QCOMPARE(object(received(AudioPlay).at(0)).value("filepath").toString(), ValidSound);
    QCOMPARE(shown.screens.mid(0, 2), (QStringList { "Busy : Dispensing card", "Success : Success 3 of 3 (100%)" }));
    QCOMPARE(shown.messages.mid(0, 5),
        (QStringList { "Dispensing card", "Test 1 of 3 (33%)", "Test 2 of 3 (66%)", "Test 3 of 3 (100%)",
            "Success 3 of 3 (100%)" }));
}

// --- Camera trigger ------------------------------------------------------------------------------------------------

void TestRemoteRequests::cameraTrigger_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("silent"); // the camera that delivers nothing; empty: none
    QTest::addColumn<QString>("mode"); // how it stays silent
    // The cameras' time-out: long, and shorter only where a silent camera's is waited out; even then long enough for
    // the other camera's answer on a busy machine.
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QStringList>("triggered"); // the cameras that receive the trigger
    QTest::addColumn<QStringList>("readings"); // the cameras in the response, in order

    const QByteArray two = QByteArrayLiteral(R"(["alpr1","ccr1"])");
    QTest::newRow("both answer") << two << ""
                                 << "" << 30000 << QStringList { "alpr1", "ccr1" } << QStringList { "alpr1", "ccr1" };
    // Listed in the other order: the readings still come by camera name.
    QTest::newRow("both answer, listed backwards")
        << QByteArray(R"(["ccr1","alpr1"])") << ""
        << "" << 30000 << QStringList { "alpr1", "ccr1" } << QStringList { "alpr1", "ccr1" };
    QTest::newRow("container camera pushes nothing")
        << two << "ccr1"
        << "noPush" << 5000 << QStringList { "alpr1", "ccr1" } << QStringList { "alpr1" };
    QTest::newRow("plate camera offline") << two << "alpr1"
                                          << "offline" << 30000 << QStringList { "ccr1" } << QStringList { "ccr1" };
    QTest::newRow("not an array: every camera") << QByteArray("{}") << ""
                                                << "" << 30000 << QStringList { "alpr1", "alpr2", "ccr1", "ccr2" }
                                                << QStringList { "alpr1", "alpr2", "ccr1", "ccr2" };
}

void TestRemoteRequests::cameraTrigger()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, silent);
    QFETCH(QString, mode);
    QFETCH(int, timeoutMs);
    QFETCH(QStringList, triggered);
    QFETCH(QStringList, readings);

    // The cameras' application settings as the program ships them, beside the program.
    const QString settings = qEnvironmentVariable("LANE_SOURCE_DIR") + QStringLiteral("/tools/cameraSettings.json");
    QVERIFY2(QFile::copy(settings, m_rig.dir->filePath(QStringLiteral("cameraSettings.json"))),
        "LANE_SOURCE_DIR names no source tree with tools/cameraSettings.json");
    QVERIFY(startOnLane(true, Terminal::Ready, GUIManager::DispenseScreen,
        { { QStringLiteral("cameras/responseTimeoutMsec"), timeoutMs },
            { QStringLiteral("cameras/numberOfRetries"), 0 } }));
    SimCameras& cameras = lane().peer<SimCameras>();
    const QList<SimCamera*> all = cameras.cameras();
    // The terminal at an address the cameras reach, and each camera told to push its readings there.
    QVERIFY(CameraRig::setAddress(*terminal().network(), *terminal().cameras(), QStringLiteral("127.0.0.1")));
    QVERIFY(CameraRig::configured(cameras, *m_rig.config, *terminal().cameras(), WaitMs));
    if (!silent.isEmpty())
        QVERIFY(lane().run(QStringLiteral(R"({"cmd":"camera","name":"%1","mode":"%2"})").arg(silent, mode)));
    for (SimCamera* camera : all)
        camera->clearRecords();
    m_asker->clearRecords();

    QVERIFY(ask(QStringLiteral("/cameras/trigger/request/cam-7"), payload));
    QVERIFY(waitFor(QStringLiteral("/cameras/trigger/response/cam-7")));
    QVERIFY(fence());

    // The request's id is the trigger's.
    QStringList reached;
    for (const SimCamera* camera : all) {
        const QList<SimCamera::Received> requests = camera->received();
        for (const SimCamera::Received& request : requests) {
            if (request.method == QLatin1String("/trigger")) {
                reached.append(camera->name());
                QCOMPARE(request.triggerId, QStringLiteral("cam-7"));
            }
        }
    }
    QCOMPARE(reached, triggered);

    QCOMPARE(answerTopics(), QStringList { "/cameras/trigger/response/cam-7" });
    const QJsonObject answer = object(received(QStringLiteral("/cameras/trigger/response/cam-7")).at(0));
    QCOMPARE(answer.value("result"), QJsonValue(true));
    QCOMPARE(answer.value("error"), QJsonValue(QJsonValue::Null));
    QCOMPARE(answer.size(), 3);
    const QJsonArray list = answer.value("readings").toArray();
    QStringList names;
    QMap<QString, QString> values;
    for (const QJsonValue& value : list) {
        const QJsonObject reading = value.toObject();
        const QString name = reading.value("type").toString();
        names.append(name);
        const QString read = reading.value(name.startsWith("alpr") ? "plate" : "container").toString();
        values.insert(name, read);
        QCOMPARE(read, cameras.camera(name)->value());
    }
    QCOMPARE(names, readings);

    // Just before the response, the status document that shows what the cameras read.
    const QList<FakeService::Message> messages = m_asker->messages();
    int at = -1;
    for (int i = 0; i < messages.size(); ++i) {
        if (messages.at(i).topic == base() + QStringLiteral("/cameras/trigger/response/cam-7"))
            at = i;
    }
    QVERIFY(at > 0);
    QCOMPARE(messages.at(at - 1).topic, base() + QStringLiteral("/status"));
    const QJsonArray shown = object(messages.at(at - 1).payload).value("cameras").toArray();
    QMap<QString, QString> lastPlates;
    for (const QJsonValue& camera : shown)
        lastPlates.insert(camera.toObject().value("name").toString(), camera.toObject().value("lastPlate").toString());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        QCOMPARE(lastPlates.value(it.key()), it.value());
}

QTEST_GUILESS_MAIN(TestRemoteRequests)
#include "tst_remoterequests.moc"

/*
 * Exercises the simulated software update service through a terminal rig that runs only the
 * "update" peer with 5 ms steps, so downloads and installations finish quickly. The messages the
 * terminal receives on the service's /status and /progress topics become an ordered list of steps,
 * which the tests compare whole against expected sequences built with the status and progress
 * helpers. Requests go out on /trigger (download), /install, /check and /status/get. sendAndWait
 * returns once a status with the wanted end state has been followed by one progress report. Faults
 * queued on SimUpdate make the next download or installation fail at a chosen percent with a
 * chosen code. The tests then check the refusals while busy or idle, a stopped manager and a
 * delayed answer.
 */
#include "support/MqttBroker.h"
#include "support/TerminalRig.h"
#include "support/WaitUntil.h"
#include "tools/SimUpdate.h"

#include <QTest>

namespace {

// Builds the exact status document expected on /status. "updateman" follows running, and "service"
// is true in every expectation built here.
QJsonObject status(const QString& version, const QString& pending, const QString& state, bool running = true)
{
    return { { "updateman", running }, { "service", true }, { "version", version }, { "pending", pending },
        { "state", state } };
}

// In the expectations below, "progress" carries a code: 100 for download reports, 101 for a failed
// download, 201 for installation reports, 204 for an installed version, 200 for a check's answer,
// and 102 to 104 for failed installations.
QJsonObject progress(const QString& description, int percent, int code)
{
    return { { "description", description }, { "percent", percent }, { "progress", code } };
}

// One document the terminal received: "status" or "progress", and its content.
using Step = QPair<QString, QJsonObject>;

// An empty version or address yields the download requests that the refusal rows expect to be
// turned down.
QByteArray trigger(const QString& version, const QString& uri = "https://updates.example/lane.tar",
    const QString& md5 = "9e107d9d372bb6826bd81d3542a419d6")
{
    // As the update client writes it.
    return QJsonDocument(QJsonObject { { "at", 0 }, { "md5", md5 }, { "uri", uri }, { "v", version } })
        .toJson(QJsonDocument::Indented);
}

} // namespace

// The simulated software update service: its status, the answers to a status request and a check, downloads and
// installations reported step by step, their failures with their codes, and what it refuses.
class TestSimUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void retainedStatus();
    void statusRequestIsAnsweredEvenUnchanged();
    void check_data();
    void check();
    void downloadThenInstall();
    void failures_data();
    void failures();
    void refusedFaults();
    void refusedDownloads_data();
    void refusedDownloads();
    void busyAndIdleRefusals();
    void managerNotRunning();
    void lateAnswerDelaysTheSteps();

private:
    // Every topic of the update service is its base followed by a suffix.
    QString topic(const QString& suffix) const { return m_rig->base("update") + suffix; }
    // The status and progress documents received since the last clear, in order.
    QList<Step> steps() const;
    // Sends a message as the update client does and waits for the status that ends what it started.
    bool sendAndWait(const QString& suffix, const QByteArray& payload, const QString& endState);

    MqttBroker m_broker;
    std::unique_ptr<TerminalRig> m_rig;
};

void TestSimUpdate::initTestCase()
{
    QVERIFY2(m_broker.start(), m_broker.log().constData());
}

void TestSimUpdate::init()
{
    m_rig = std::make_unique<TerminalRig>(m_broker, QStringList { "update" });
    // Set before start, so the whole rig runs with 5 ms steps between progress reports.
    m_rig->set("update-step-ms", "5");
    QVERIFY(m_rig->start());
    // Drops what arrived during start, so steps() holds only what a test causes.
    m_rig->terminal().clear();
}

void TestSimUpdate::cleanup()
{
    m_rig.reset();
}

QList<Step> TestSimUpdate::steps() const
{
    QList<Step> steps;
    // Messages on other topics are skipped, and the order in which they were received is kept.
    for (const SimTerminal::Message& message : m_rig->terminal().messages()) {
        if (message.topic == topic("/status"))
            steps.append({ "status", message.json() });
        else if (message.topic == topic("/progress"))
            steps.append({ "progress", message.json() });
    }
    return steps;
}

bool TestSimUpdate::sendAndWait(const QString& suffix, const QByteArray& payload, const QString& endState)
{
    // Steps received before the send are not searched, so an end state left over from earlier
    // cannot end the wait.
    const int before = steps().size();
    if (!m_rig->terminal().send(topic(suffix), payload))
        return false;
    // The status that ends a step is followed by one last report.
    return waitUntil([&] {
        const QList<Step> all = steps();
        for (int i = before; i + 1 < all.size(); ++i) {
            if (all.at(i).first == "status" && all.at(i).second.value("state") == endState)
                return all.at(i + 1).first == "progress";
        }
        return false;
    });
}

void TestSimUpdate::retainedStatus()
{
    QCOMPARE(m_rig->peer<SimUpdate>().state(), QStringLiteral("Up to date"));
    // A terminal that subscribes after the status was published still receives it, so the status
    // is retained.
    SimTerminal late(m_broker, { m_rig->base("update") }, "late-terminal");
    QVERIFY(late.waitFor(topic("/status")));
    QCOMPARE(late.documents(topic("/status")).last(), status("1.0.0", "", "Up to date"));
    // No installed version reads "0"; a pending version makes it ready to install.
    QVERIFY(m_rig->peer<SimUpdate>().setVersions("", "2.0.0"));
    QVERIFY(late.waitForDocument(topic("/status"), { { "pending", "2.0.0" } }));
    QCOMPARE(late.documents(topic("/status")).last(), status("0", "2.0.0", "Ready to install"));
    // The service has no info document.
    QVERIFY(m_rig->peer<SimUpdate>().published("/info").isEmpty());
}

void TestSimUpdate::statusRequestIsAnsweredEvenUnchanged()
{
    SimTerminal& terminal = m_rig->terminal();
    // Two identical requests with empty payloads get two identical answers: the status is sent
    // even when nothing changed.
    QVERIFY(terminal.send(topic("/status/get"), QByteArray()));
    QVERIFY(terminal.send(topic("/status/get"), QByteArray()));
    QVERIFY(terminal.waitFor(topic("/status"), 2));
    QCOMPARE(terminal.documents(topic("/status")),
        QList<QJsonObject>({ status("1.0.0", "", "Up to date"), status("1.0.0", "", "Up to date") }));
    // The service logs both requests separately.
    QCOMPARE(m_rig->peer<SimUpdate>().messages("/status/get").size(), 2);
}

void TestSimUpdate::check_data()
{
    QTest::addColumn<QString>("pending");
    QTest::addColumn<QList<Step>>("expected");

    QTest::newRow("nothing pending") << ""
                                     << QList<Step> { { "status", status("1.0.0", "", "Up to date") },
                                            { "progress", progress("No updates available", 100, 200) } };
    QTest::newRow("pending") << "1.1.0"
                             << QList<Step> { { "status", status("1.0.0", "1.1.0", "Ready to install") },
                                    { "progress", progress("Version 1.1.0 ready to install", 100, 200) } };
}

void TestSimUpdate::check()
{
    QFETCH(QString, pending);
    QFETCH(QList<Step>, expected);

    QVERIFY(m_rig->peer<SimUpdate>().setVersions("1.0.0", pending));
    // With something pending, the version change publishes a status that is awaited before the
    // clear. With nothing pending, the versions are those the rig starts with and the wait passes
    // at once.
    QVERIFY(waitUntil([&] { return m_rig->terminal().indexOf(topic("/status")) >= 0 || pending.isEmpty(); }));
    m_rig->terminal().clear();
    QVERIFY(m_rig->terminal().send(topic("/check"), QByteArray()));
    // The progress report is the second and last document of a check, so the steps are complete
    // once it arrives.
    QVERIFY(m_rig->terminal().waitFor(topic("/progress")));
    QCOMPARE(steps(), expected);
}

void TestSimUpdate::downloadThenInstall()
{
    SimUpdate& update = m_rig->peer<SimUpdate>();
    // A download gives a Downloading status, progress at 0, 25, 50 and 75 percent with code 100,
    // the Ready to install status, and a final report at 100.
    QVERIFY(sendAndWait("/trigger", trigger("1.1.0"), "Ready to install"));
    QCOMPARE(steps(),
        QList<Step>({
            { "status", status("1.0.0", "", "Downloading") },
            { "progress", progress("Downloading 1.1.0", 0, 100) },
            { "progress", progress("Downloading 1.1.0", 25, 100) },
            { "progress", progress("Downloading 1.1.0", 50, 100) },
            { "progress", progress("Downloading 1.1.0", 75, 100) },
            { "status", status("1.0.0", "1.1.0", "Ready to install") },
            { "progress", progress("Downloaded 1.1.0", 100, 100) },
        }));
    QCOMPARE(update.pending(), QStringLiteral("1.1.0"));
    QVERIFY(!update.isBusy());

    m_rig->terminal().clear();
    // An installation follows the same pattern with code 201, then moves the pending version to
    // current and ends with code 204.
    QVERIFY(sendAndWait("/install", QByteArray(), "Up to date"));
    QCOMPARE(steps(),
        QList<Step>({
            { "status", status("1.0.0", "1.1.0", "Installing") },
            { "progress", progress("Installing 1.1.0", 0, 201) },
            { "progress", progress("Installing 1.1.0", 25, 201) },
            { "progress", progress("Installing 1.1.0", 50, 201) },
            { "progress", progress("Installing 1.1.0", 75, 201) },
            { "status", status("1.1.0", "", "Up to date") },
            { "progress", progress("Installed 1.1.0", 100, 204) },
        }));
    QCOMPARE(update.current(), QStringLiteral("1.1.0"));
    QVERIFY(update.pending().isEmpty());

    // Progress reports are not retained: a later terminal finds the status only.
    SimTerminal late(m_broker, { m_rig->base("update") }, "late-terminal");
    QVERIFY(late.waitFor(topic("/status")));
    QCOMPARE(late.documents(topic("/status")).last(), status("1.1.0", "", "Up to date"));
    QVERIFY(late.documents(topic("/progress")).isEmpty());
}

void TestSimUpdate::failures_data()
{
    QTest::addColumn<bool>("install");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("percent");
    // The reports come at 0, 25, 50 and 75 percent and stop before the failure percent. Failing at
    // 50 leaves two reports (0 and 25), failing at 90 leaves four, and failing at 0 leaves none.
    QTest::addColumn<int>("reportsBefore"); // progress reports before the failure
    QTest::addColumn<QJsonObject>("endStatus");

    const QJsonObject downloadFailed = status("1.0.0", "", "Download failed");
    QTest::newRow("download at 50") << false << 101 << 50 << 2 << downloadFailed;
    QTest::newRow("download at once") << false << 101 << 0 << 0 << downloadFailed;
    QTest::newRow("download at the end") << false << 101 << 100 << 4 << downloadFailed;
    // A failed installation keeps both versions.
    const QJsonObject installFailed = status("1.0.0", "1.1.0", "Installation failed");
    QTest::newRow("install 102 at 25") << true << 102 << 25 << 1 << installFailed;
    QTest::newRow("install 103 at once") << true << 103 << 0 << 0 << installFailed;
    QTest::newRow("install 104 at 90") << true << 104 << 90 << 4 << installFailed;
}

void TestSimUpdate::failures()
{
    QFETCH(bool, install);
    QFETCH(int, code);
    QFETCH(int, percent);
    QFETCH(int, reportsBefore);
    QFETCH(QJsonObject, endStatus);

    SimUpdate& update = m_rig->peer<SimUpdate>();
    if (install) {
        QVERIFY(update.setVersions("1.0.0", "1.1.0"));
        // An installation fault takes its code, the percent and a description; a download fault
        // always ends with code 101.
        QVERIFY(update.failInstallNext(code, percent, "Checksum mismatch"));
    } else {
        QVERIFY(update.failDownloadNext(percent, "Checksum mismatch"));
    }
    // For an installation, the status published by the version change must arrive before the
    // clear, or it would be counted among the steps.
    QVERIFY(m_rig->terminal().waitFor(topic("/status"), install ? 1 : 0));
    m_rig->terminal().clear();
    QVERIFY(sendAndWait(install ? "/install" : "/trigger", install ? QByteArray() : trigger("1.1.0"),
        endStatus.value("state").toString()));

    const QList<Step> all = steps();
    // The steps are the starting status, the reports before the failure, the end status and one
    // failure report: reportsBefore + 3 in all.
    QCOMPARE(all.size(), reportsBefore + 3);
    QCOMPARE(all.first().second.value("state"), QJsonValue(install ? "Installing" : "Downloading"));
    for (int i = 1; i <= reportsBefore; ++i)
        QCOMPARE(all.at(i).second.value("progress"), QJsonValue(install ? 201 : 100));
    QCOMPARE(all.at(reportsBefore + 1), Step("status", endStatus));
    // The failure report carries the fault's description, the percent where it struck, and its
    // code.
    QCOMPARE(all.last(), Step("progress", progress("Checksum mismatch", percent, code)));
    QVERIFY(!update.isBusy());

    // The fault was for one attempt: the next one succeeds.
    m_rig->terminal().clear();
    // The queued fault is used up by one attempt, so repeating the same request now succeeds.
    QVERIFY(sendAndWait(install ? "/install" : "/trigger", install ? QByteArray() : trigger("1.1.0"),
        install ? "Up to date" : "Ready to install"));
    QCOMPARE(steps().last().second.value("progress"), QJsonValue(install ? 204 : 100));
}

void TestSimUpdate::refusedFaults()
{
    SimUpdate& update = m_rig->peer<SimUpdate>();
    // Refused as installation faults: code 101 (the download failure code), code 204 (the success
    // code) and percent 101.
    QVERIFY(!update.failInstallNext(101));
    QVERIFY(!update.failInstallNext(204));
    QVERIFY(!update.failInstallNext(102, 101));
    // A download fault at -1 percent is refused, and one at 0 is accepted.
    QVERIFY(!update.failDownloadNext(-1));
    QVERIFY(update.failDownloadNext(0));
    // Clearing the accepted fault lets the next download run to Ready to install.
    update.clearUpdateFaults();
    QVERIFY(sendAndWait("/trigger", trigger("1.1.0"), "Ready to install"));
}

void TestSimUpdate::refusedDownloads_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("not JSON") << QByteArray("v=1.1.0") << "A download request must be a JSON object";
    QTest::newRow("empty") << QByteArray() << "A download request must be a JSON object";
    QTest::newRow("no version") << trigger("") << "\"v\" must name a version";
    QTest::newRow("version as a number") << QByteArray(R"({"v":2,"uri":"https://u"})") << "\"v\" must name a version";
    QTest::newRow("no address") << trigger("1.1.0", "") << "\"uri\" must be a download address";
    QTest::newRow("checksum as a number")
        << QByteArray(R"({"v":"1.1.0","uri":"https://u","md5":5})") << "\"md5\" must be a text";
}

void TestSimUpdate::refusedDownloads()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, refusal);

    // The refusal is logged at info level with the reason, and ignoreMessage keeps that expected
    // line out of the test output.
    QTest::ignoreMessage(QtInfoMsg, qPrintable("[Sim update] Refused download: " + refusal));
    QVERIFY(m_rig->terminal().send(topic("/trigger"), payload));
    QVERIFY(m_rig->terminal().waitFor(topic("/progress")));
    // A refused download never starts: no Downloading status, only Download failed and one report
    // at 0 percent with code 101 and the reason as its description.
    QCOMPARE(steps(),
        QList<Step>(
            { { "status", status("1.0.0", "", "Download failed") }, { "progress", progress(refusal, 0, 101) } }));
    QVERIFY(!m_rig->peer<SimUpdate>().isBusy());
    QVERIFY(m_rig->peer<SimUpdate>().pending().isEmpty());
}

void TestSimUpdate::busyAndIdleRefusals()
{
    SimUpdate& update = m_rig->peer<SimUpdate>();
    SimTerminal& terminal = m_rig->terminal();
    // Nothing pending: an installation only reports the status.
    QTest::ignoreMessage(QtInfoMsg, "[Sim update] Nothing to install");
    QVERIFY(terminal.send(topic("/install"), QByteArray()));
    QVERIFY(terminal.waitFor(topic("/status")));
    QCOMPARE(steps(), QList<Step>({ { "status", status("1.0.0", "", "Up to date") } }));

    // While a download runs, a second download and an installation are ignored, and a check reports the status.
    update.setStepMs(100);
    terminal.clear();
    QVERIFY(terminal.send(topic("/trigger"), trigger("1.1.0")));
    QVERIFY(waitUntil([&] { return update.isBusy(); }));
    QVERIFY(terminal.send(topic("/trigger"), trigger("9.9.9")));
    QVERIFY(terminal.send(topic("/install"), QByteArray()));
    QVERIFY(terminal.send(topic("/check"), QByteArray()));
    // Once the check has been logged, the service must still be busy, so the requests after the
    // first trigger all arrived during the download.
    QVERIFY(waitUntil([&] { return update.messages("/check").size() == 1; }));
    QVERIFY(update.isBusy());
    // While busy, a version change is refused both directly and through the rig's control command,
    // which also logs a warning.
    QVERIFY(!update.setVersions("2.0.0", {}));
    QTest::ignoreMessage(QtWarningMsg, "[Sim control] Refused: A download or installation runs");
    QVERIFY(!m_rig->run(R"({"cmd":"versions","current":"2.0.0","pending":""})"));
    QCOMPARE(update.current(), QStringLiteral("1.0.0"));
    update.setStepMs(5);
    QVERIFY(waitUntil([&] { return !update.isBusy(); }));
    QCOMPARE(update.pending(), QStringLiteral("1.1.0"));
    // All five progress reports belong to the first download (0, 25, 50, 75 and the final one).
    // Each description ends with "1.1.0", so the trigger for 9.9.9 and the installation were
    // ignored.
    QVERIFY(terminal.waitFor(topic("/progress"), 5));
    int statuses = 0;
    for (const Step& step : steps()) {
        if (step.first == "status")
            ++statuses;
        else
            QVERIFY(step.second.value("description").toString().endsWith("1.1.0"));
    }
    // Downloading, the check's answer, ready to install.
    QCOMPARE(statuses, 3);
}

void TestSimUpdate::managerNotRunning()
{
    SimUpdate& update = m_rig->peer<SimUpdate>();
    SimTerminal& terminal = m_rig->terminal();
    // With the manager stopped, the status carries "updateman": false.
    update.setManagerRunning(false);
    const QJsonObject stopped = status("1.0.0", "", "Up to date", false);
    QVERIFY(terminal.waitForDocument(topic("/status"), stopped));

    terminal.clear();
    // Each of the three requests is answered with the stopped status alone, and nothing starts.
    for (const QString suffix : { "/check", "/trigger", "/install" })
        QVERIFY(terminal.send(topic(suffix), suffix == "/trigger" ? trigger("1.1.0") : QByteArray()));
    QVERIFY(terminal.waitFor(topic("/status"), 3));
    QCOMPARE(steps(), QList<Step>({ { "status", stopped }, { "status", stopped }, { "status", stopped } }));
    QVERIFY(!update.isBusy());

    update.setManagerRunning(true);
    // After the manager is running again, a download goes through as usual.
    QVERIFY(sendAndWait("/trigger", trigger("1.1.0"), "Ready to install"));
}

void TestSimUpdate::lateAnswerDelaysTheSteps()
{
    SimUpdate& update = m_rig->peer<SimUpdate>();
    // The answer to the next trigger, the Downloading status, is held back for 400 ms while the
    // download itself starts.
    QVERIFY(update.delayReplyNext("/trigger", 400));
    QVERIFY(m_rig->terminal().send(topic("/trigger"), trigger("1.1.0")));
    QVERIFY(waitUntil([&] { return update.isBusy(); }));
    // /status/get returns the status at once, and sendAndWait then runs on until the download
    // ends.
    QVERIFY(sendAndWait("/status/get", QByteArray(), "Ready to install"));
    // The status that started the download came late, but before its reports.
    const QList<Step> all = steps();
    // The first two steps are both Downloading statuses, one answering /status/get and one the
    // delayed answer to the trigger, and both come before the first report.
    QCOMPARE(all.at(0), Step("status", status("1.0.0", "", "Downloading")));
    QCOMPARE(all.at(1), Step("status", status("1.0.0", "", "Downloading")));
    QCOMPARE(all.at(2), Step("progress", progress("Downloading 1.1.0", 0, 100)));
}

QTEST_GUILESS_MAIN(TestSimUpdate)
#include "tst_simupdate.moc"

#include "support/ClientCase.h"
#include "support/MqttBroker.h"
#include "support/SystemRig.h"
#include "support/TransportFault.h"
#include "support/WaitUntil.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using manager::Update;

// The terminal's update client against the simulated software update service, through a real broker: the status
// the update page shows through a check, a download and an installation, the failures of each with the service's
// progress codes, and an update manager that does not run.

namespace {

// Long enough that the simulated service answers a check first even on a busy machine, short enough to wait past.
constexpr int CheckTimeout = 300;
// A late answer to a check comes after its time limit.
constexpr int LateMs = CheckTimeout + 100;

// What the update page went through (each status, each new percentage as "n%"), and what it shows at the end.
using Seen = QPair<QStringList, QStringList>;

const QString Version = QStringLiteral("1.1.0");
const QString Uri = QStringLiteral("http://updates.example/lane-1.1.0.deb");
const QString Md5 = QStringLiteral("9e107d9d372bb6826bd81d3542a419d6");

// What the update page shows.
QStringList view(const Update& update)
{
    return { update.status(), update.current(), update.pending(), update.progressMessage(),
        QString::number(update.progressPercent()) };
}

} // namespace

class TestUpdateSim : public RigCaseOf<SystemRig, false>
{
    Q_OBJECT

private slots:
    void statusOnConnect_data();
    void statusOnConnect();
    void check_data();
    void check();
    void downloadAndInstall();
    void downloadFailures_data();
    void downloadFailures();
    void installFailures_data();
    void installFailures();
    void managerNotRunning();

private:
    // Each test function starts with nothing seen.
    void makeRig() override
    {
        m_seen.clear();
        RigCaseOf::makeRig();
    }
    bool startAll();
    // Records the status and progress percentage as they change.
    void record();
    // The status at the moment its signal fired, and each new percentage as "n%", in the order they came.
    QStringList takeSeen();

    QStringList m_seen;
};

bool TestUpdateSim::startAll()
{
    if (!m_rig->start())
        return false;
    m_rig->update().setCheckTimeout(CheckTimeout);
    record();
    return true;
}

void TestUpdateSim::record()
{
    Update& update = m_rig->update();
    connect(&update, &Update::statusChanged, this, [this, &update] { m_seen.append(update.status()); });
    connect(&update, &Update::progressPercentChanged, this,
        [this, &update] { m_seen.append(QString::number(update.progressPercent()) + QLatin1Char('%')); });
}

QStringList TestUpdateSim::takeSeen()
{
    QStringList seen;
    seen.swap(m_seen);
    return seen;
}

void TestUpdateSim::statusOnConnect_data()
{
    QTest::addColumn<QString>("setup"); // control commands, before the terminal connects
    QTest::addColumn<QStringList>("shown");

    QTest::newRow("up to date") << R"({"cmd":"versions","current":"1.0.0","pending":""})"
                                << QStringList { "Up to date", "1.0.0", "", "Idle", "0" };
    QTest::newRow("a version pending") << R"({"cmd":"versions","current":"1.0.0","pending":"1.1.0"})"
                                       << QStringList { "Ready to install", "1.0.0", Version, "Idle", "0" };
    QTest::newRow("nothing installed") << R"({"cmd":"versions","current":"","pending":""})"
                                       << QStringList { "Up to date", "", "", "Idle", "0" };
    QTest::newRow("update manager not running")
        << R"([{"cmd":"versions","current":"1.0.0","pending":""},{"cmd":"updateManager","value":false}])"
        << QStringList { "Service not running", "", "", "", "0" };
}

void TestUpdateSim::statusOnConnect()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, shown);

    QVERIFY(m_rig->startSim());
    QVERIFY(m_rig->run(setup));
    QVERIFY(m_rig->startTerminal());

    QCOMPARE(view(m_rig->update()), shown);
    // Asked for on connecting, with an empty payload.
    const auto asked = SimRig::received(m_rig->simUpdate(), "/status/get");
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.first().payload, QByteArray());
}

void TestUpdateSim::check_data()
{
    QTest::addColumn<TransportFault>("fault");
    QTest::addColumn<Seen>("seen"); // what the update page went through, and what it shows at the end
    QTest::addColumn<QString>("setup"); // control commands
    QTest::addColumn<bool>("managerStops"); // during the check

    const QString pending = R"({"cmd":"versions","current":"1.0.0","pending":"1.1.0"})";
    const QStringList checking { "Checking for updates" };
    const QStringList offline { "Service not running", "1.0.0", "", "Idle", "0" };

    QTest::newRow("nothing pending") << TransportFault()
                                     << Seen { { "Checking for updates", "Up to date", "100%" },
                                            { "Up to date", "1.0.0", "", "No updates available", "100" } }
                                     << "" << false;
    QTest::newRow("a version pending") << TransportFault()
                                       << Seen { { "Checking for updates", "Ready to install", "100%" },
                                              { "Ready to install", "1.0.0", Version, "Version 1.1.0 ready to install",
                                                  "100" } }
                                       << pending << false;
    // Neither the service's answer (its status alone) nor the time limit may end in an answer it did not give.
    QTest::newRow("update manager not running")
        << TransportFault() << Seen { {}, offline } << R"({"cmd":"updateManager","value":false})" << false;
    QTest::newRow("update manager stops during the check")
        << TransportFault { TransportFault::NoReply, "update", "/check", 0 }
        << Seen { { "Checking for updates", "Service not running" }, offline } << "" << true;

    // A late answer ends a check that its time limit had ended; an empty one is an empty status, which empties the
    // page.
    const QStringList emptied { "", "", "", "", "0" };
    addTransportFaultRows("nothing pending", "update", "/check", LateMs,
        TransportFailures<Seen> {
            { checking + QStringList { "No pending updates" }, { "No pending updates", "1.0.0", "", "Idle", "0" } },
            { checking + QStringList { "No pending updates", "Up to date", "100%" },
                { "Up to date", "1.0.0", "", "No updates available", "100" } },
            { checking + QStringList { "No pending updates" }, { "No pending updates", "1.0.0", "", "Idle", "0" } },
            { checking + QStringList { "" }, emptied }, { {}, offline } },
        QString(), false);
    addTransportFaultRows("a version pending", "update", "/check", LateMs,
        TransportFailures<Seen> {
            { checking + QStringList { "Ready to install" }, { "Ready to install", "1.0.0", Version, "Idle", "0" } },
            { checking + QStringList { "Ready to install", "100%" },
                { "Ready to install", "1.0.0", Version, "Version 1.1.0 ready to install", "100" } },
            { checking + QStringList { "Ready to install" }, { "Ready to install", "1.0.0", Version, "Idle", "0" } },
            { checking + QStringList { "" }, emptied },
            { {}, { "Service not running", "1.0.0", Version, "Idle", "0" } } },
        pending, false);
}

void TestUpdateSim::check()
{
    QFETCH(TransportFault, fault);
    QFETCH(Seen, seen);
    QFETCH(QString, setup);
    QFETCH(bool, managerStops);

    QVERIFY(startAll());
    SimUpdate& service = m_rig->simUpdate();
    QVERIFY(m_rig->run(setup));
    QVERIFY(m_rig->fence());
    QVERIFY(m_rig->run(fault.command()));
    QVERIFY(m_rig->fence());
    takeSeen();

    QElapsedTimer clock;
    clock.start();
    m_rig->update().check();
    QVERIFY(m_rig->handled(service, "/check", 1));
    QCOMPARE(SimRig::received(service, "/check").first().payload, QByteArray());
    if (managerStops) {
        QVERIFY(m_rig->run(R"({"cmd":"updateManager","value":false})"));
        QVERIFY(m_rig->fence());
    }
    // Past the time limit of the check, and past a late answer, which has come by then.
    QTest::qWait(int(qMax<qint64>(0, CheckTimeout * 3 / 2 - clock.elapsed())));
    if (fault.kind == TransportFault::LateReply) {
        QVERIFY(waitUntil([&] { return !service.published("/progress").isEmpty(); }));
        QVERIFY(m_rig->fence());
    }
    QCOMPARE(takeSeen(), seen.first);
    QCOMPARE(view(m_rig->update()), seen.second);
}

void TestUpdateSim::downloadAndInstall()
{
    QVERIFY(startAll());
    Update& update = m_rig->update();
    SimUpdate& service = m_rig->simUpdate();
    QCOMPARE(view(update), QStringList({ "Up to date", "1.0.0", "", "Idle", "0" }));

    update.trigger(Version, Uri, Md5);
    QVERIFY(waitUntil([&] { return update.status() == QLatin1String("Ready to install"); }));
    QVERIFY(m_rig->fence());
    const QByteArray trigger = SimRig::received(service, "/trigger").first().payload;
    QCOMPARE(QJsonDocument::fromJson(trigger).object(),
        QJsonObject({ { "at", 0 }, { "md5", Md5 }, { "uri", Uri }, { "v", Version } }));
    // Each status resets the percentage; the report after the last status leaves the download's end on show.
    QCOMPARE(takeSeen(), QStringList({ "Downloading", "25%", "50%", "75%", "Ready to install", "0%", "100%" }));
    QCOMPARE(view(update), QStringList({ "Ready to install", "1.0.0", Version, "Downloaded 1.1.0", "100" }));
    QCOMPARE(service.pending(), Version);

    update.install();
    QVERIFY(waitUntil([&] { return update.status() == QLatin1String("Installation success"); }));
    QVERIFY(m_rig->fence());
    QCOMPARE(SimRig::received(service, "/install").first().payload, QByteArray());
    QCOMPARE(takeSeen(),
        QStringList({ "Installing", "0%", "25%", "50%", "75%", "Up to date", "0%", "100%", "Installation success" }));
    QCOMPARE(view(update), QStringList({ "Installation success", Version, "", "Installed 1.1.0", "100" }));
    QCOMPARE(service.current(), Version);
    QVERIFY(service.pending().isEmpty());
}

void TestUpdateSim::downloadFailures_data()
{
    QTest::addColumn<int>("failAt"); // -1: the service refuses the request itself
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QStringList>("seen");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("percent");

    QTest::newRow("fails at once") << 0 << Uri << QStringList { "Downloading", "Download failed" }
                                   << "Checksum mismatch" << 0;
    QTest::newRow("fails halfway") << 50 << Uri << QStringList { "Downloading", "25%", "Download failed", "0%", "50%" }
                                   << "Checksum mismatch" << 50;
    QTest::newRow("fails at the end") << 100 << Uri
                                      << QStringList { "Downloading", "25%", "50%", "75%", "Download failed", "0%",
                                             "100%" }
                                      << "Checksum mismatch" << 100;
    QTest::newRow("refused without an address")
        << -1 << "" << QStringList { "Download failed" } << "\"uri\" must be a download address" << 0;
}

void TestUpdateSim::downloadFailures()
{
    QFETCH(int, failAt);
    QFETCH(QString, uri);
    QFETCH(QStringList, seen);
    QFETCH(QString, message);
    QFETCH(int, percent);

    QVERIFY(startAll());
    Update& update = m_rig->update();
    SimUpdate& service = m_rig->simUpdate();
    if (failAt >= 0)
        QVERIFY(
            m_rig->run(QString(R"({"cmd":"downloadFailsNext","percent":%1,"text":"Checksum mismatch"})").arg(failAt)));
    takeSeen();

    update.trigger(Version, uri, Md5);
    QVERIFY(waitUntil([&] { return update.status() == QLatin1String("Download failed"); }));
    QVERIFY(m_rig->fence());
    QCOMPARE(takeSeen(), seen);
    QCOMPARE(view(update), QStringList({ "Download failed", "1.0.0", "", message, QString::number(percent) }));
    QVERIFY(service.pending().isEmpty());

    // Nothing was downloaded, so there is nothing to install.
    QTest::ignoreMessage(QtWarningMsg, "[Update] WARN: Cannot install. There are no pending versions");
    update.install();
    QVERIFY(m_rig->fence());
    QVERIFY(SimRig::received(service, "/install").isEmpty());
}

void TestUpdateSim::installFailures_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("failAt");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("seen");

    QTest::newRow("102 at once") << 102 << 0 << "Package corrupt"
                                 << QStringList { "Installing", "Installation failed" };
    QTest::newRow("103 halfway") << 103 << 50 << "Dependency missing"
                                 << QStringList { "Installing", "25%", "Installation failed", "0%", "50%" };
    QTest::newRow("104 near the end") << 104 << 75 << "Disk full"
                                      << QStringList { "Installing", "25%", "50%", "Installation failed", "0%", "75%" };
}

void TestUpdateSim::installFailures()
{
    QFETCH(int, code);
    QFETCH(int, failAt);
    QFETCH(QString, text);
    QFETCH(QStringList, seen);

    QVERIFY(startAll());
    Update& update = m_rig->update();
    SimUpdate& service = m_rig->simUpdate();
    QVERIFY(m_rig->run(QString(R"([{"cmd":"versions","current":"1.0.0","pending":"%1"},)"
                               R"({"cmd":"installFailsNext","code":%2,"percent":%3,"text":"%4"}])")
                           .arg(Version)
                           .arg(code)
                           .arg(failAt)
                           .arg(text)));
    QVERIFY(m_rig->fence());
    takeSeen();

    update.install();
    QVERIFY(waitUntil([&] { return update.status() == QLatin1String("Installation failed"); }));
    QVERIFY(m_rig->fence());
    QCOMPARE(service.published("/progress").last(),
        QJsonDocument(QJsonObject { { "description", text }, { "percent", failAt }, { "progress", code } })
            .toJson(QJsonDocument::Compact));
    QCOMPARE(takeSeen(), seen);
    QCOMPARE(view(update), QStringList({ "Installation failed", "1.0.0", Version, text, QString::number(failAt) }));

    // The pending version stays; a second attempt installs it.
    update.install();
    QVERIFY(waitUntil([&] { return update.status() == QLatin1String("Installation success"); }));
    QVERIFY(m_rig->fence());
    QCOMPARE(view(update), QStringList({ "Installation success", Version, "", "Installed 1.1.0", "100" }));
}

void TestUpdateSim::managerNotRunning()
{
    QVERIFY(startAll());
    Update& update = m_rig->update();
    SimUpdate& service = m_rig->simUpdate();
    QVERIFY(m_rig->run(QString(R"([{"cmd":"versions","current":"1.0.0","pending":"%1"},)"
                               R"({"cmd":"updateManager","value":false}])")
                           .arg(Version)));
    QVERIFY(m_rig->fence());
    // The versions stay as they were last reported.
    QCOMPARE(view(update), QStringList({ "Service not running", "1.0.0", Version, "Idle", "0" }));
    takeSeen();

    // Refused, the service answers with its status alone.
    update.trigger(QStringLiteral("1.2.0"), Uri, Md5);
    update.install();
    QVERIFY(m_rig->handled(service, "/install", 1));
    QCOMPARE(SimRig::received(service, "/trigger").size(), 1);
    QCOMPARE(takeSeen(), QStringList());
    QCOMPARE(service.current(), QStringLiteral("1.0.0"));
    QCOMPARE(service.pending(), Version);
    QVERIFY(service.published("/progress").isEmpty());

    QVERIFY(m_rig->run(R"({"cmd":"updateManager","value":true})"));
    QVERIFY(m_rig->fence());
    QCOMPARE(view(update), QStringList({ "Ready to install", "1.0.0", Version, "Idle", "0" }));
}

QTEST_GUILESS_MAIN(TestUpdateSim)
#include "tst_updatesim.moc"

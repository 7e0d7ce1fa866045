#include "support/ClientRig.h"
#include "support/DocumentTable.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "system/Update.h"

#include <QtTest>

#include <memory>

using manager::Update;

namespace {

const QString Installed = QStringLiteral(R"(/status {"version":"1.4.0","pending":"","state":"Idle"})");
const QString Pending = QStringLiteral(R"(/status {"version":"1.4.0","pending":"1.5.0","state":"Idle"})");
const QString Downloading = QStringLiteral(R"(/progress {"description":"Downloading","percent":40,"progress":200})");

// Short enough to wait for, long enough that the documents a test sends during a check arrive first.
constexpr int CheckTimeout = 400;

} // namespace

class TestUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void documents_data();
    void documents();
    void otherTopicsUnderBase();
    void statusAskedOnEveryConnection();
    void requests_data();
    void requests();
    void checkEnds_data();
    void checkEnds();
    void checkWhileDisconnected();
    void checkWhileServiceNotRunning();

private:
    MqttBroker m_broker;
    std::unique_ptr<ClientRig<Update>> m_rig;
};

void TestUpdate::initTestCase()
{
    QVERIFY(m_broker.start());
}

void TestUpdate::init()
{
    m_rig = std::make_unique<ClientRig<Update>>(m_broker, QStringLiteral("t/upd"));
    m_rig->client().setCheckTimeout(CheckTimeout);
    QVERIFY(m_rig->start());
}

void TestUpdate::cleanup()
{
    m_rig.reset();
}

void TestUpdate::documents_data()
{
    DocumentTable::addColumns();

    const QStringList none;

    QTest::newRow("status") << none << Pending
                            << QVariantMap { { "status", "Idle" }, { "current", "1.4.0" }, { "pending", "1.5.0" },
                                   { "progressMessage", "Idle" } }
                            << QStringList { "current", "pending", "status", "progressMessage" } << none;
    QTest::newRow("status repeated") << QStringList { Pending } << Pending << QVariantMap {} << none << none;
    QTest::newRow("nothing installed") << QStringList { Pending } << R"(/status {"version":"0"})"
                                       << QVariantMap { { "status", "" }, { "current", "" }, { "pending", "" } }
                                       << QStringList { "current", "pending", "status" } << none;
    QTest::newRow("version 0.1 is a version")
        << none << R"(/status {"version":"0.1","state":"Idle"})"
        << QVariantMap { { "status", "Idle" }, { "current", "0.1" }, { "progressMessage", "Idle" } }
        << QStringList { "current", "status", "progressMessage" } << none;
    QTest::newRow("state passes unchanged")
        << QStringList { Pending } << R"(/status {"version":"1.4.0","pending":"1.5.0","state":"Download failed"})"
        << QVariantMap { { "status", "Download failed" } } << QStringList { "status" } << none;
    QTest::newRow("update manager not running")
        << QStringList { Pending } << R"(/status {"updateman":false,"version":"2.0","pending":"","state":"Idle"})"
        << QVariantMap { { "status", "Service not running" } } << QStringList { "status" } << none;
    QTest::newRow("service not running") << QStringList { Pending }
                                         << R"(/status {"service":false,"version":"2.0","state":"Idle"})"
                                         << QVariantMap { { "status", "Service not running" } }
                                         << QStringList { "status" } << none;
    QTest::newRow("update manager not a flag")
        << QStringList { Pending } << R"(/status {"updateman":"yes","version":"2.0"})"
        << QVariantMap { { "status", "Service not running" } } << QStringList { "status" } << none;
    QTest::newRow("both running")
        << QStringList { Installed }
        << R"(/status {"updateman":true,"service":true,"version":"1.4.0","pending":"1.5.0","state":"Idle"})"
        << QVariantMap { { "pending", "1.5.0" } } << QStringList { "pending" } << none;
    QTest::newRow("empty status is an empty document")
        << QStringList { Pending } << "/status "
        << QVariantMap { { "status", "" }, { "current", "" }, { "pending", "" } }
        << QStringList { "current", "pending", "status" } << none;
    QTest::newRow("array is an empty document")
        << QStringList { Pending } << R"(/status ["1.4.0"])"
        << QVariantMap { { "status", "" }, { "current", "" }, { "pending", "" } }
        << QStringList { "current", "pending", "status" } << none;
    QTest::newRow("status resets the progress")
        << QStringList { Pending, Downloading } << Pending
        << QVariantMap { { "progressMessage", "Idle" }, { "progressPercent", 0 } }
        << QStringList { "progressMessage", "progressPercent" } << none;

    QTest::newRow("progress") << QStringList { Pending } << Downloading
                              << QVariantMap { { "progressMessage", "Downloading" }, { "progressPercent", 40 } }
                              << QStringList { "progressMessage", "progressPercent" } << none;
    QTest::newRow("progress repeated") << QStringList { Pending, Downloading } << Downloading << QVariantMap {} << none
                                       << none;
    for (int code : { 102, 103, 104 }) {
        QTest::addRow("code %d: installation failed", code)
            << QStringList { Pending }
            << QStringLiteral(R"(/progress {"description":"Verifying","percent":80,"progress":%1})").arg(code)
            << QVariantMap { { "status", "Installation failed" }, { "progressMessage", "Verifying" },
                   { "progressPercent", 80 } }
            << QStringList { "progressMessage", "progressPercent", "status" } << none;
    }
    QTest::newRow("code 204: installation success")
        << QStringList { Pending } << R"(/progress {"description":"Done","percent":100,"progress":204})"
        << QVariantMap { { "status", "Installation success" }, { "progressMessage", "Done" },
               { "progressPercent", 100 } }
        << QStringList { "progressMessage", "progressPercent", "status" } << none;
    QTest::newRow("code as text changes no status")
        << QStringList { Pending } << R"(/progress {"description":"Verifying","percent":"80","progress":"102"})"
        << QVariantMap { { "progressMessage", "Verifying" } } << QStringList { "progressMessage" } << none;
    QTest::newRow("empty progress") << QStringList { Pending, Downloading } << "/progress "
                                    << QVariantMap { { "progressMessage", "" }, { "progressPercent", 0 } }
                                    << QStringList { "progressMessage", "progressPercent" } << none;

    QTest::newRow("not JSON") << QStringList { Pending } << "/status not json" << QVariantMap {} << none
                              << QStringList { "[Update] Failed to parse JSON message: illegal value" };
    QTest::newRow("not JSON on progress")
        << QStringList { Pending, Downloading } << R"(/progress {"percent":)" << QVariantMap {} << none
        << QStringList { "[Update] Failed to parse JSON message: unterminated object" };
}

void TestUpdate::documents()
{
    DocumentTable(*m_rig, m_rig->recorder(), QStringLiteral("[Update]")).withDebugLines().check();
}

void TestUpdate::otherTopicsUnderBase()
{
    QVERIFY(m_rig->send({ Pending }));
    QVERIFY(m_rig->listenToAll());
    const QVariantMap before = m_rig->recorder().snapshot();
    m_rig->recorder().clear();

    LogCapture log;
    QVERIFY(m_rig->send({ R"(/state {"state":"Installing"})", "/check ", "/trigger not json" }));
    QVERIFY(
        m_rig->sendTo(QStringLiteral("x/") + m_rig->base() + QStringLiteral("/status"), R"({"state":"Installing"})"));
    QCOMPARE(m_rig->recorder().snapshot(), before);
    QCOMPARE(m_rig->recorder().names(), QStringList());
    QCOMPARE(
        log.texts(QStringLiteral("[Update]")), QStringList { "[Update] Failed to parse JSON message: illegal value" });
}

void TestUpdate::statusAskedOnEveryConnection()
{
    QVERIFY(m_rig->waitPublished(1));
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));
    QCOMPARE(m_rig->published(), QStringList { "/status/get " });
    QCOMPARE(m_rig->client().status(), QStringLiteral("Disconnected"));

    QVERIFY(m_rig->send({ Pending }));
    m_rig->fake().clearRecords();
    m_rig->recorder().clear();
    QVERIFY(m_rig->reconnect());
    // Losing the link says so at once; the versions stay until the service speaks again.
    QCOMPARE(m_rig->recorder().names(), QStringList { "status" });
    QCOMPARE(m_rig->client().status(), QStringLiteral("Disconnected"));
    QCOMPARE(m_rig->client().pending(), QStringLiteral("1.5.0"));
    QVERIFY(m_rig->waitPublished(1));
    QCOMPARE(m_rig->published(), QStringList { "/status/get " });

    QVERIFY(m_rig->send({ Pending }));
    QCOMPARE(m_rig->client().status(), QStringLiteral("Idle"));
}

void TestUpdate::requests_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QStringList>("published");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("logs");

    QTest::newRow("check") << QStringList { Pending } << "check" << QStringList { "/check " } << "Checking for updates"
                           << QStringList { "[Update] Checking for updates" };
    QTest::newRow("install") << QStringList { Pending } << "install" << QStringList { "/install " } << "Idle"
                             << QStringList { "[Update] Installing pending update : 1.5.0" };
    QTest::newRow("install with nothing pending")
        << QStringList { Installed } << "install" << QStringList {} << "Idle"
        << QStringList { "[Update] WARN: Cannot install. There are no pending versions" };
    QTest::newRow("trigger")
        << QStringList { Installed } << "trigger 2.0 http://bo.example/lane-2.0.deb 9e107d9d37"
        << QStringList { R"(/trigger {"at":0,"md5":"9e107d9d37","uri":"http://bo.example/lane-2.0.deb","v":"2.0"})" }
        << "Idle"
        << QStringList { "[Update] Triggerring download : v=2.0, "
                         "uri=http://bo.example/lane-2.0.deb, checksum=9e107d9d37" };
    QTest::newRow("trigger without checksum")
        << QStringList { Installed } << "trigger 2.0 http://bo.example/lane-2.0.deb"
        << QStringList { R"(/trigger {"at":0,"md5":"","uri":"http://bo.example/lane-2.0.deb","v":"2.0"})" } << "Idle"
        << QStringList { "[Update] Triggerring download : v=2.0, uri=http://bo.example/lane-2.0.deb, checksum=" };
    QTest::newRow("trigger with a placeholder in the address")
        << QStringList { Installed } << "trigger 2.0 http://bo.example/%1%2 x"
        << QStringList { R"(/trigger {"at":0,"md5":"x","uri":"http://bo.example/%1%2","v":"2.0"})" } << "Idle"
        << QStringList { "[Update] Triggerring download : v=2.0, uri=http://bo.example/%1%2, checksum=x" };
    // The download goes out whole; the log keeps the signed address's token and a password to the terminal.
    QTest::newRow("trigger with a signed address")
        << QStringList { Installed } << "trigger 2.0 https://u:secret@bo.example/lane-2.0.deb?sig=t0ken&exp=9 x"
        << QStringList { R"(/trigger {"at":0,"md5":"x","uri":"https://u:secret@bo.example/lane-2.0.deb?sig=t0ken&exp=9","v":"2.0"})" }
        << "Idle"
        << QStringList {
               "[Update] Triggerring download : v=2.0, uri=https://u@bo.example/lane-2.0.deb?..., checksum=x"
           };
    // Signed by its query alone: the token is the whole credential.
    QTest::newRow("trigger with a signed address without a password")
        << QStringList { Installed } << "trigger 2.0 https://bo.example/lane-2.0.deb?sig=t0ken&exp=9 x"
        << QStringList { R"(/trigger {"at":0,"md5":"x","uri":"https://bo.example/lane-2.0.deb?sig=t0ken&exp=9","v":"2.0"})" }
        << "Idle"
        << QStringList { "[Update] Triggerring download : v=2.0, uri=https://bo.example/lane-2.0.deb?..., checksum=x" };
}

void TestUpdate::requests()
{
    QFETCH(QStringList, before);
    QFETCH(QString, call);
    QFETCH(QStringList, published);
    QFETCH(QString, status);
    QFETCH(QStringList, logs);

    QVERIFY(m_rig->send(before));
    m_rig->fake().clearRecords();
    LogCapture log;

    const QStringList words = call.split(QLatin1Char(' '));
    if (words.first() == QLatin1String("check"))
        m_rig->client().check();
    else if (words.first() == QLatin1String("install"))
        m_rig->client().install();
    else if (words.size() == 3)
        m_rig->client().trigger(words.at(1), words.at(2));
    else
        m_rig->client().trigger(words.at(1), words.at(2), words.at(3));

    QVERIFY(m_rig->waitPublished(published.size()));
    QVERIFY(m_rig->fake().fence(m_rig->mqtt()));
    QCOMPARE(m_rig->published(), published);
    QCOMPARE(m_rig->client().status(), status);
    QCOMPARE(log.texts(QStringLiteral("[Update]")), logs);
}

void TestUpdate::checkEnds_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("during"); // "reconnect", or a document
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("logs");

    const QStringList checking { "[Update] Checking for updates" };

    QTest::newRow("no answer, nothing pending")
        << QStringList { Installed } << ""
        << "No pending updates" << (checking + QStringList { "[Update] No pedning updates" });
    QTest::newRow("no answer, a version pending") << QStringList { Pending } << ""
                                                  << "Ready to install" << checking;
    QTest::newRow("status answer without state")
        << QStringList { Pending } << R"(/status {"version":"1.4.0","pending":"1.5.0"})"
        << "" << checking;
    QTest::newRow("progress answer stops the wait")
        << QStringList { Installed } << R"(/progress {"description":"Checking","percent":0,"progress":1})"
        << "Checking for updates" << checking;
    // The link went down during the check; the timer must not make it look like an answer.
    QTest::newRow("disconnected meanwhile") << QStringList { Installed } << "reconnect"
                                            << "Disconnected" << checking;
    QTest::newRow("service went away meanwhile") << QStringList { Installed } << R"(/status {"updateman":false})"
                                                 << "Service not running" << checking;
    QTest::newRow("download started meanwhile")
        << QStringList { Pending } << R"(/status {"version":"1.4.0","pending":"","state":"Downloading"})"
        << "Downloading" << checking;
}

void TestUpdate::checkEnds()
{
    QFETCH(QStringList, before);
    QFETCH(QString, during);
    QFETCH(QString, status);
    QFETCH(QStringList, logs);

    QVERIFY(m_rig->send(before));
    LogCapture log;
    m_rig->client().check();
    QCOMPARE(m_rig->client().status(), QStringLiteral("Checking for updates"));

    if (during == QLatin1String("reconnect")) {
        m_rig->mqtt().disconnect();
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->client().status(), QStringLiteral("Disconnected"), 20000);
    } else if (!during.isEmpty()) {
        QVERIFY(m_rig->send({ during }));
    }

    // Past the check's time limit.
    QTest::qWait(2 * CheckTimeout);
    QCOMPARE(m_rig->client().status(), status);
    QCOMPARE(log.texts(QStringLiteral("[Update]")), logs);
}

void TestUpdate::checkWhileDisconnected()
{
    QVERIFY(m_rig->send({ Installed }));
    m_rig->mqtt().disconnect();
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->client().status(), QStringLiteral("Disconnected"), 20000);
    m_rig->recorder().clear();

    LogCapture log;
    m_rig->client().check();
    QCOMPARE(m_rig->client().status(), QStringLiteral("Disconnected"));
    QTest::qWait(2 * CheckTimeout);
    QCOMPARE(m_rig->client().status(), QStringLiteral("Disconnected"));
    QCOMPARE(m_rig->recorder().names(), QStringList());
    QCOMPARE(log.texts(QStringLiteral("[Update]")),
        QStringList { "[Update] WARN: Cannot check for updates. Not connected" });
}

void TestUpdate::checkWhileServiceNotRunning()
{
    QVERIFY(m_rig->send({ Installed, R"(/status {"service":false})" }));
    QCOMPARE(m_rig->client().status(), QStringLiteral("Service not running"));
    m_rig->fake().clearRecords();
    m_rig->recorder().clear();

    LogCapture log;
    m_rig->client().check();
    QVERIFY(m_rig->waitPublished(1));
    QCOMPARE(m_rig->published(), QStringList { "/check " });
    // No answer comes: past the time limit the status still says why.
    QTest::qWait(2 * CheckTimeout);
    QCOMPARE(m_rig->client().status(), QStringLiteral("Service not running"));
    QCOMPARE(m_rig->recorder().names(), QStringList());
    QCOMPARE(log.texts(QStringLiteral("[Update]")), QStringList { "[Update] Checking for updates" });

    // A service back in the meantime answers the check as usual.
    QVERIFY(m_rig->send({ Pending }));
    QCOMPARE(m_rig->client().status(), QStringLiteral("Idle"));
}

QTEST_GUILESS_MAIN(TestUpdate)
#include "tst_update.moc"

/*
 * Checks that the back-office clients (CardBO, ESB through two of its calls, LocalServer) keep
 * credentials out of the log, and that they warn when certificate checks are switched off. Each
 * row builds a temporary Config, a TerminalStub and a LogCapture before the client, so messages
 * logged at construction are caught as well. The first test points the client at a failing
 * endpoint through a URL with user and password. It sets that URL after the client exists, waits
 * up to 30000 ms for the failure callback, then scans every captured line. The second test stores
 * an ignoreSslErrors switch, constructs the client and counts the warnings.
 */
#include "backend/CardBO.h"
#include "backend/Database.h"
#include "backend/ESB.h"
#include "backend/LocalServer.h"
#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TerminalStub.h"

#include <QDateTime>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The three back-office clients with credentials in their URLs, against every kind of failed request: no log line
// of any component holds the password, the one with an unencoded "@" included.

using namespace Backend;

namespace {

} // namespace

class TestCredentials : public QObject
{
    Q_OBJECT

private slots:
    void noPasswordInTheLog_data();
    void noPasswordInTheLog();
    void unverifiedServerIsWarnedOf_data();
    void unverifiedServerIsWarnedOf();
};

// Builds 4 clients × 6 rows = 24 rows: five failure kinds with "s3cretPw", plus one row per client
// whose password holds an "@" and which uses the 404 behaviour.
void TestCredentials::noPasswordInTheLog_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("password");

    const QStringList failures { "404 with HTML", "500 without body", "401 with text", "connection refused",
        "closed without answer" };
    // "lookup" is not a separate class; it selects ESB's equipment lookup call instead of
    // sendAlprFront.
    for (const char* client : { "card-bo", "esb", "lookup", "local" }) {
        for (const QString& failure : failures) {
            QTest::addRow("%s, %s", client, qPrintable(failure))
                << QString::fromLatin1(client) << failure << QStringLiteral("s3cretPw");
        }
        // Not a valid URL: refused before anything is sent, and its text holds the password all the same.
        QTest::addRow("%s, unencoded @ in the password", client)
            << QString::fromLatin1(client) << QStringLiteral("404 with HTML") << QStringLiteral("s3cr@tPw");
    }
}

void TestCredentials::noPasswordInTheLog()
{
    QFETCH(QString, client);
    QFETCH(QString, failure);
    QFETCH(QString, password);

    // The handler picks its answer from the failure text's prefix, and every other case gets 401.
    // In the "closed" and "connection refused" rows the URL's port points elsewhere, so this
    // server is never reached.
    HttpTestServer server([&](const HttpTestServer::Request&) {
        if (failure.startsWith(QLatin1String("404")))
            return HttpTestServer::json(404, "<html><body>Not here</body></html>");
        if (failure.startsWith(QLatin1String("500")))
            return HttpTestServer::json(500, "");
        return HttpTestServer::json(401, "go away");
    });
    QVERIFY(server.listen());
    QTcpServer rude;
    QVERIFY(rude.listen(QHostAddress::LocalHost));
    // Deleting each accepted socket closes the connection before anything is written, which gives
    // the "closed without answer" case.
    connect(&rude, &QTcpServer::newConnection, &rude, [&rude]() { delete rude.nextPendingConnection(); });
    quint16 port = server.port();
    if (failure.startsWith(QLatin1String("closed"))) {
        port = rude.serverPort();
    } else if (failure.startsWith(QLatin1String("connection refused"))) {
        // The probe takes a free local port and is destroyed at the end of this block, so nothing
        // listens there and connecting is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    const QString url = QStringLiteral("http://lane:%1@127.0.0.1:%2/nothing-here").arg(password).arg(port);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Config config(dir.filePath(QStringLiteral("gui.conf")), ConfigDefaults::table());
    TerminalStub terminal;
    LogCapture log;
    bool settled = false;

    if (client == QLatin1String("card-bo")) {
        QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).setValue(QStringLiteral("apiKey"), "k");
        auto database = std::make_unique<Database>(
            config, dir.filePath(QStringLiteral("terminal.db")), [] { return QDateTime::currentDateTime(); });
        CardBO::Timing timing;
        // One hour in milliseconds, far beyond the 30000 ms wait, so a timed first tick does not
        // run while this row waits on the explicit heartbeat.
        timing.firstTickMs = 3600 * 1000;
        auto cardBo = std::make_unique<CardBO>(
            config, *database, terminal, timing, [] { return QDateTime::currentDateTime(); });
        // Set while the client runs: the change is logged too.
        config.set(QStringLiteral("card-bo/url"), url);
        cardBo->heartbeat().fail([&]() { settled = true; });
        QTRY_VERIFY_WITH_TIMEOUT(settled, 30000);
        // The client is released before the database because it was built with a reference to
        // *database.
        cardBo.reset();
        database.reset();
        // Clears the stored apiKey so the setting set above does not remain once the row ends.
        QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).clear();
    } else if (client == QLatin1String("esb") || client == QLatin1String("lookup")) {
        ESB::Timing timing;
        // An hour's start delay, longer than the wait below, so only the explicit call issues a
        // request.
        timing.startDelayMs = 3600 * 1000;
        auto esb = std::make_unique<ESB>(config, timing);
        config.set(QStringLiteral("esb/url"), url);
        if (client == QLatin1String("esb")) {
            esb->sendAlprFront(ESB::TruckAlprFront()).fail([&](QString) { settled = true; });
        } else {
            esb->equipmentLookupByAlprId(QStringLiteral("17")).fail([&](ESB::LookupResp) { settled = true; });
        }
        QTRY_VERIFY_WITH_TIMEOUT(settled, 30000);
    } else {
        // Gives sendData a scale id, because this row sets no other local settings.
        config.set(QStringLiteral("local/scaleId"), QStringLiteral("S1"));
        LocalServer local(config, &terminal);
        config.set(QStringLiteral("local/url"), url);
        local.sendData({ QStringLiteral("C-1"), QStringLiteral("IKA1234") }).fail([&](LocalServer::Response) {
            settled = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(settled, 30000);
    }

    // A request went out and failed, or the URL was refused.
    QVERIFY(!log.texts(QtCriticalMsg).isEmpty() || !log.texts(QtWarningMsg).isEmpty());
    // Every line at every level is checked, not only the warnings and criticals counted above.
    const QList<LogCapture::Line> lines = log.lines();
    for (const LogCapture::Line& line : lines) {
        QVERIFY2(!line.text.contains(password), qPrintable(line.text));
        // Nor the part before an "@" of it, which a parser that stops at the first "@" leaves.
        QVERIFY2(!line.text.contains(QLatin1String(":s3cr")), qPrintable(line.text));
    }
}

void TestCredentials::unverifiedServerIsWarnedOf_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<bool>("ignoreSslErrors");
    // 3 groups × 2 = 6 rows; "lookup" is absent because it goes through the same ESB object.
    for (const char* group : { "card-bo", "esb", "local" }) {
        QTest::addRow("%s, not verified", group) << QString::fromLatin1(group) << true;
        QTest::addRow("%s, verified", group) << QString::fromLatin1(group) << false;
    }
}

void TestCredentials::unverifiedServerIsWarnedOf()
{
    QFETCH(QString, group);
    QFETCH(bool, ignoreSslErrors);

    // A terminal set up before verification was the default: its stored switch is kept, and said at start.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Config config(dir.filePath(QStringLiteral("gui.conf")), ConfigDefaults::table());
    // Stored before the client is constructed, because the warning checked below must come from
    // construction and no request is made.
    config.set(group + QStringLiteral("/ignoreSslErrors"), ignoreSslErrors);
    TerminalStub terminal;
    LogCapture log;
    std::unique_ptr<Database> database;
    std::unique_ptr<QObject> client;
    if (group == QLatin1String("card-bo")) {
        database = std::make_unique<Database>(
            config, dir.filePath(QStringLiteral("terminal.db")), [] { return QDateTime::currentDateTime(); });
        CardBO::Timing timing;
        timing.firstTickMs = 3600 * 1000;
        client = std::make_unique<CardBO>(
            config, *database, terminal, timing, [] { return QDateTime::currentDateTime(); });
    } else if (group == QLatin1String("esb")) {
        ESB::Timing timing;
        timing.startDelayMs = 3600 * 1000;
        client = std::make_unique<ESB>(config, timing);
    } else {
        client = std::make_unique<LocalServer>(config, &terminal);
    }
    // With the switch set, exactly one matching warning is expected, and it must name the setting
    // key, e.g. "esb/ignoreSslErrors"; otherwise none.
    const QStringList warnings
        = log.texts(QtWarningMsg).filter(QStringLiteral("WARN: Server certificate is not verified"));
    QCOMPARE(warnings.size(), ignoreSslErrors ? 1 : 0);
    if (ignoreSslErrors)
        QVERIFY2(warnings.first().contains(group + QStringLiteral("/ignoreSslErrors")), qPrintable(warnings.first()));
    // Kept as stored.
    QCOMPARE(config.get(group + QStringLiteral("/ignoreSslErrors")).toBool(), ignoreSslErrors);
    client.reset();
}

// Runs the test object without a GUI application; its event loop is what QTRY_VERIFY_WITH_TIMEOUT
// spins while waiting.
QTEST_GUILESS_MAIN(TestCredentials)

#include "tst_credentials.moc"

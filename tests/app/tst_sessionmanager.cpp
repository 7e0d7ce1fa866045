/*
 * Tests a SessionManager built on a Config stored in a fresh temporary directory. Each test makes
 * a manager with a chosen timeout and drives it through loginRequest, logoutRequest and
 * resetTimer. It then checks the signals, the session state, user(), remainingTime() and the log
 * lines that follow. Signals are counted with QSignalSpy or recorded in order by SignalLog,
 * together with the session state at each signal, and LogCapture gathers the log lines of one
 * step. The last test checks the text of the login and logout event records on their own.
 */
#include "app/EventLogin.h"
#include "app/EventLogout.h"
#include "app/SessionManager.h"
#include "common/Config.h"
#include "common/ConfigDefaults.h"

#include "support/LogCapture.h"

#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The maintenance login: which entries open a session, what the controller hears and in which order, how a session
// ends (logout, expiry) and what never reaches the log (the PIN).

namespace {

// The record that user() is expected to return after a login with "8173". The tests log in with
// that entry without setting gui/settingsPin, so it is the PIN a fresh config yields.
const SessionManager::User Admin { 0, QStringLiteral("ORVO"), QStringLiteral("Admin"), QStringLiteral("8173") };

// What the controller hears, in order, with the session's state at each signal.
class SignalLog : public QObject
{
public:
    // Each entry is a signal name plus "(active)" or "(none)", read while the signal is being
    // delivered. For example, a grant that opens the session before it signals is recorded as
    // "accessGranted(active)".
    explicit SignalLog(SessionManager& sessions)
    {
        // record makes one slot per signal name, and the inner lambda keeps its own name. sessions
        // is captured by reference, so a SignalLog must not outlive the manager it listens to.
        const auto record = [this, &sessions](const char* name) {
            return [this, &sessions, name] {
                entries.append(QString::fromLatin1(name) + (sessions.sessionActive() ? "(active)" : "(none)"));
            };
        };
        connect(&sessions, &SessionManager::accessGranted, this, record("accessGranted"));
        connect(&sessions, &SessionManager::accessDenied, this, record("accessDenied"));
        connect(&sessions, &SessionManager::sessionActiveChanged, this, record("sessionActiveChanged"));
        connect(&sessions, &SessionManager::expired, this, record("expired"));
    }

    // Entries are kept in the order they were delivered; tests clear it between phases so they
    // compare only what came after.
    QStringList entries;
};

} // namespace

class TestSessionManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void pin_data();
    void pin();
    void signalOrder_data();
    void signalOrder();
    void restartOfTheSession_data();
    void restartOfTheSession();
    void logoutTwice();
    void pinChangeDuringSession();
    void expiry();
    void defaultTimeout();
    void loginRecords();

private:
    // The default of 60 s is long enough that no session runs out in a test that does not wait for
    // it.
    std::unique_ptr<SessionManager> makeSessions(int timeoutMs = 60000);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Config> m_config;
};

void TestSessionManager::initTestCase()
{
    // The PIN line is a debug line: let it through, so that the test sees what a debug log would show.
    QLoggingCategory::setFilterRules(QStringLiteral("lane.sessionmanager.debug=true"));
}

void TestSessionManager::init()
{
    // A new directory for each test, so that a PIN written to config.ini by one test never reaches
    // the next.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_config = std::make_unique<Config>(m_dir->filePath(QStringLiteral("config.ini")), ConfigDefaults::table());
}

void TestSessionManager::cleanup()
{
    // The Config goes first, so the directory is removed only once nothing uses the file inside
    // it.
    m_config.reset();
    m_dir.reset();
}

std::unique_ptr<SessionManager> TestSessionManager::makeSessions(int timeoutMs)
{
    // The manager refers to m_config. Each test keeps its manager in a local unique_ptr, which is
    // destroyed at the end of the test function, before cleanup resets the config.
    return std::make_unique<SessionManager>(*m_config, timeoutMs);
}

void TestSessionManager::pin_data()
{
    // The rows show that matching is exact: blanks are not trimmed, a prefix or a longer entry
    // fails, and case counts. An empty configured PIN accepts only an empty entry.
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QString>("entered");
    QTest::addColumn<bool>("granted");

    QTest::newRow("exact") << "8173"
                           << "8173" << true;
    QTest::newRow("wrong") << "8173"
                           << "1234" << false;
    QTest::newRow("trailing blank") << "8173"
                                    << "8173 " << false;
    QTest::newRow("leading blank") << "8173"
                                   << " 8173" << false;
    QTest::newRow("prefix of the PIN") << "8173"
                                       << "817" << false;
    QTest::newRow("PIN and more") << "8173"
                                  << "81730" << false;
    QTest::newRow("empty entry") << "8173"
                                 << "" << false;
    QTest::newRow("case counts") << "AbC9"
                                 << "abc9" << false;
    QTest::newRow("letters, exact") << "AbC9"
                                    << "AbC9" << true;
    QTest::newRow("empty PIN configured: empty entry") << ""
                                                       << "" << true;
    QTest::newRow("empty PIN configured: old PIN") << ""
                                                   << "8173" << false;
    QTest::newRow("empty PIN configured: a blank") << ""
                                                   << " " << false;
}

void TestSessionManager::pin()
{
    QFETCH(QString, configured);
    QFETCH(QString, entered);
    QFETCH(bool, granted);

    // The PIN is set before the manager is made, so the row's PIN applies from its first login.
    m_config->set(QStringLiteral("gui/settingsPin"), configured);
    auto sessions = makeSessions();
    QSignalSpy grantedSpy(sessions.get(), &SessionManager::accessGranted);
    QSignalSpy deniedSpy(sessions.get(), &SessionManager::accessDenied);
    QSignalSpy activeSpy(sessions.get(), &SessionManager::sessionActiveChanged);

    // The capture starts just before the login, so only the login's own lines are checked.
    LogCapture log;
    sessions->loginRequest(entered);

    QCOMPARE(grantedSpy.count(), granted ? 1 : 0);
    QCOMPARE(deniedSpy.count(), granted ? 0 : 1);
    QCOMPARE(activeSpy.count(), granted ? 1 : 0);
    QCOMPARE(sessions->sessionActive(), granted);
    QCOMPARE(sessions->user().has_value(), granted);
    if (granted) {
        // The user record carries the row's PIN, for example "AbC9" in "letters, exact".
        QCOMPARE(*sessions->user(), (SessionManager::User { 0, "ORVO", "Admin", configured }));
        QVERIFY(sessions->remainingTime() > 0);
    } else {
        // With no session, remainingTime() reports -1.
        QCOMPARE(sessions->remainingTime(), -1);
    }

    const QString outcome
        = granted ? QStringLiteral("User logged-in : ORVO, Admin") : QStringLiteral("WARN: User entered wrong pin");
    // The logged PIN is always four asterisks, whatever was entered: "81730" and an empty entry
    // both show "****".
    QCOMPARE(log.texts(QString()), (QStringList { "Login requested with PIN", "Entered PIN    : ****", outcome }));
    // Only a denial logs at warning level; a grant adds no warning line.
    QCOMPARE(log.texts(QtWarningMsg), granted ? QStringList() : QStringList { outcome });
    // Neither the entry nor the right PIN reaches the log, whatever the level.
    for (const QString& secret : { entered, configured }) {
        // Blank or empty secrets are skipped, since an empty string is contained in every line and
        // a blank in any line with a space.
        if (secret.trimmed().isEmpty())
            continue;
        for (const QString& line : log.texts(QString()))
            QVERIFY2(!line.contains(secret), qPrintable(line));
    }
}

void TestSessionManager::signalOrder_data()
{
    QTest::addColumn<bool>("sessionBefore");
    QTest::addColumn<QString>("entered");
    QTest::addColumn<QStringList>("signalsHeard");
    QTest::addColumn<bool>("activeAfter");

    // Both signals already see the session active, so the state is set before accessGranted is
    // emitted.
    QTest::newRow("right PIN") << false << "8173"
                               << QStringList { "accessGranted(active)", "sessionActiveChanged(active)" } << true;
    QTest::newRow("wrong PIN") << false << "0000" << QStringList { "accessDenied(none)" } << false;
    // A login during a session is a login again: both signals again, so the controller records it.
    QTest::newRow("right PIN during a session")
        << true << "8173" << QStringList { "accessGranted(active)", "sessionActiveChanged(active)" } << true;
    // A wrong PIN never ends a session.
    QTest::newRow("wrong PIN during a session") << true << "0000" << QStringList { "accessDenied(active)" } << true;
}

void TestSessionManager::signalOrder()
{
    QFETCH(bool, sessionBefore);
    QFETCH(QString, entered);
    QFETCH(QStringList, signalsHeard);
    QFETCH(bool, activeAfter);

    auto sessions = makeSessions();
    // The earlier session is opened before the SignalLog exists, so its signals stay out of the
    // compared list.
    if (sessionBefore) {
        sessions->loginRequest(QStringLiteral("8173"));
        QVERIFY(sessions->sessionActive());
    }
    SignalLog heard(*sessions);
    sessions->loginRequest(entered);
    QCOMPARE(heard.entries, signalsHeard);
    QCOMPARE(sessions->sessionActive(), activeAfter);
    QCOMPARE(sessions->user().has_value(), activeAfter);
}

void TestSessionManager::restartOfTheSession_data()
{
    QTest::addColumn<bool>("byLogin");

    QTest::newRow("a login again") << true;
    QTest::newRow("resetTimer") << false;
}

void TestSessionManager::restartOfTheSession()
{
    QFETCH(bool, byLogin);

    // Far longer than any stall of a loaded machine: the first session must not run out before it is restarted.
    const int timeoutMs = 600000;
    auto sessions = makeSessions(timeoutMs);
    sessions->resetTimer();
    QCOMPARE(sessions->remainingTime(), -1); // nothing to restart without a session
    QVERIFY(!sessions->sessionActive());

    sessions->loginRequest(QStringLiteral("8173"));
    // Some seconds of it pass first, so that the restart shows: a timer this long counts whole seconds.
    QTRY_VERIFY_WITH_TIMEOUT(sessions->remainingTime() < timeoutMs - 2000, 10000);
    QVERIFY(sessions->sessionActive());
    // Read only after some seconds have passed: with 600000 ms, before is below 598000, while a
    // restart brings the time back near 600000.
    const int before = sessions->remainingTime();

    QSignalSpy activeSpy(sessions.get(), &SessionManager::sessionActiveChanged);
    if (byLogin)
        sessions->loginRequest(QStringLiteral("8173"));
    else
        sessions->resetTimer();
    QVERIFY(sessions->remainingTime() > before);
    // Only a login signals sessionActiveChanged again; resetTimer restarts the session without a
    // signal.
    QCOMPARE(activeSpy.count(), byLogin ? 1 : 0);
    QVERIFY(sessions->sessionActive());
}

void TestSessionManager::logoutTwice()
{
    auto sessions = makeSessions();
    QSignalSpy activeSpy(sessions.get(), &SessionManager::sessionActiveChanged);

    LogCapture log;
    sessions->logoutRequest(); // without a session: nothing
    QCOMPARE(activeSpy.count(), 0);
    QVERIFY(log.texts(QString()).isEmpty());

    sessions->loginRequest(QStringLiteral("8173"));
    QCOMPARE(activeSpy.count(), 1);
    // Cleared so that only the logout lines are compared.
    log.clear();

    sessions->logoutRequest();
    // The second logout finds no session, so the count stays at 2 (one login, one logout) and only
    // one logout line is logged.
    sessions->logoutRequest();
    QCOMPARE(activeSpy.count(), 2);
    QVERIFY(!sessions->sessionActive());
    QVERIFY(!sessions->user().has_value());
    QCOMPARE(sessions->remainingTime(), -1);
    QCOMPARE(log.texts(QString()), QStringList { "User logged-out : ORVO, Admin" });
}

void TestSessionManager::pinChangeDuringSession()
{
    auto sessions = makeSessions();
    sessions->loginRequest(QStringLiteral("8173"));
    QVERIFY(sessions->sessionActive());

    SignalLog heard(*sessions);
    // Changing the PIN during a session emits nothing and keeps the session open.
    m_config->set(QStringLiteral("gui/settingsPin"), QStringLiteral("4321"));
    // Any other change rebuilds the list too.
    m_config->set(QStringLiteral("gui/showCursor"), false);

    QVERIFY(heard.entries.isEmpty());
    QVERIFY(sessions->sessionActive());
    QCOMPARE(*sessions->user(), Admin); // the record as it was at login
    // users() already holds the new PIN, while user() keeps the copy taken at login.
    QCOMPARE(sessions->users().size(), 1);
    QCOMPARE(sessions->users().first().pin, QStringLiteral("4321"));

    // The old PIN is refused at once, without ending the session.
    sessions->loginRequest(QStringLiteral("8173"));
    QCOMPARE(heard.entries, QStringList { "accessDenied(active)" });

    sessions->logoutRequest();
    heard.entries.clear();
    // After the logout the old PIN still fails, and only the new one opens a session.
    sessions->loginRequest(QStringLiteral("8173"));
    QCOMPARE(heard.entries, QStringList { "accessDenied(none)" });
    sessions->loginRequest(QStringLiteral("4321"));
    QCOMPARE(
        heard.entries, (QStringList { "accessDenied(none)", "accessGranted(active)", "sessionActiveChanged(active)" }));
    QCOMPARE(sessions->user()->pin, QStringLiteral("4321"));
}

void TestSessionManager::expiry()
{
    // A 200 ms session, so the test waits only briefly for it to run out.
    auto sessions = makeSessions(200);
    SignalLog heard(*sessions);
    QSignalSpy activeSpy(sessions.get(), &SessionManager::sessionActiveChanged);
    sessions->loginRequest(QStringLiteral("8173"));
    QCOMPARE(activeSpy.count(), 1);

    LogCapture log;
    // Waits for the second sessionActiveChanged, the one emitted when the session runs out.
    QVERIFY(activeSpy.wait(10000));
    QCOMPARE(heard.entries,
        (QStringList { "accessGranted(active)", "sessionActiveChanged(active)", "sessionActiveChanged(none)" }));
    QVERIFY(!sessions->user().has_value());
    QCOMPARE(sessions->remainingTime(), -1);
    // An expiry logs a warning and then the same logout line as logoutRequest does.
    QCOMPARE(log.texts(QString()), (QStringList { "Session expired", "User logged-out : ORVO, Admin" }));
    QCOMPARE(log.texts(QtWarningMsg), QStringList { "Session expired" });

    // An expired session is over: logging out again says nothing.
    sessions->logoutRequest();
    // The count stays at 2: a logout after an expiry changes nothing.
    QCOMPARE(activeSpy.count(), 2);
}

void TestSessionManager::defaultTimeout()
{
    // Built without a timeout argument, so the default of 600000 ms applies.
    SessionManager sessions(*m_config);
    QCOMPARE(sessions.timeout(), 600000);
    QCOMPARE(sessions.remainingTime(), -1);
    sessions.loginRequest(QStringLiteral("8173"));
    // A coarse timer may be set up to 5 % either side of ten minutes.
    QVERIFY(sessions.remainingTime() > 600000 - 60000);
    QVERIFY(sessions.remainingTime() < 600000 + 60000);
}

void TestSessionManager::loginRecords()
{
    // A fixed time, so the formatted date in each description can be compared exactly.
    const QDateTime now(QDate(2024, 5, 15), QTime(12, 0, 5));

    const EventLogin login(Admin, now);
    QCOMPARE(login.category(), QStringLiteral("General"));
    QCOMPARE(login.name(), QStringLiteral("Maintenance login"));
    // The description has one field per line, separated by "\n", with the date last.
    QCOMPARE(login.description(),
        QStringLiteral("User ID : 0\nFirst name : ORVO\nLast name : Admin\nDate : Wed May 15 12:00:05 2024"));
    QCOMPARE(login.timestamp(), now);

    // Names are filled in as written, even when they look like a place holder.
    const EventLogin odd(SessionManager::User { 12, "Ann%2", "O'Neil %1", "x" }, now);
    QCOMPARE(odd.description(),
        QStringLiteral("User ID : 12\nFirst name : Ann%2\nLast name : O'Neil %1\nDate : Wed May 15 12:00:05 2024"));

    // The logout record carries only the date, with no user fields.
    const EventLogout logout(now);
    QCOMPARE(logout.category(), QStringLiteral("General"));
    QCOMPARE(logout.name(), QStringLiteral("Maintenance logout"));
    QCOMPARE(logout.description(), QStringLiteral("Date : Wed May 15 12:00:05 2024"));
    QCOMPARE(logout.timestamp(), now);
}

// Runs the tests under a QCoreApplication, without a GUI application.
QTEST_GUILESS_MAIN(TestSessionManager)
#include "tst_sessionmanager.moc"

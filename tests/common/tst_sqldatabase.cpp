/*
 * Tests SqlDatabase, which hands each thread its own named connection to one SQLite file. The
 * tests check that connections are created once per thread, removed when that thread ends or the
 * object is destroyed, and that open failures are logged once. They also cover user version read
 * and write, case-insensitive table lookup, and the debug and critical lines that execute writes.
 * LogCapture installs a process-wide message handler so tests can count exact log lines from any
 * thread. init and cleanup give every test function and data row a fresh temporary directory.
 */
#include "common/SqlDatabase.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

namespace {

// Collects every log line of the process, from any thread, while it lives; lines still reach the test log.
class LogCapture
{
public:
    // Earlier captured lines are dropped, and the current handler is kept so lines can be
    // forwarded and the handler restored later.
    LogCapture()
    {
        QMutexLocker lock(&s_mutex);
        s_lines.clear();
        s_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    // Putting the previous handler back ends the capture; lines already stored stay readable until
    // the next capture starts.
    ~LogCapture() { qInstallMessageHandler(s_previous); }

    // Returns a copy filtered by message type, taken under the lock, so callers can inspect it
    // while worker threads still log.
    static QStringList lines(QtMsgType type)
    {
        QMutexLocker lock(&s_mutex);
        QStringList result;
        for (const auto& line : qAsConst(s_lines))
            if (line.first == type)
                result << line.second;
        return result;
    }

    // Counts whole lines equal to the text, so a line only matches if it holds nothing beyond that
    // text.
    static int count(QtMsgType type, const QString& text) { return lines(type).count(text); }

private:
    // May run on any thread that logs, such as the connection threads started by runInThread.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        {
            QMutexLocker lock(&s_mutex);
            s_lines.append({ type, text });
        }
        // The message is forwarded after the lock is released, so the previous handler never runs
        // while s_mutex is held.
        if (s_previous)
            s_previous(type, context, text);
    }

    // These are static because a message handler is a plain function pointer with no object to
    // hold state. The mutex guards s_lines against concurrent logging threads.
    static QMutex s_mutex;
    static QList<QPair<QtMsgType, QString>> s_lines;
    static QtMessageHandler s_previous;
};

QMutex LogCapture::s_mutex;
QList<QPair<QtMsgType, QString>> LogCapture::s_lines;
QtMessageHandler LogCapture::s_previous = nullptr;

// Each log line exactly equal to this text counts as one new connection being made.
const QString kCreating = QStringLiteral("[SqlDatabase] Creating new Database connection for thread ");

// Runs fn on a thread of its own and returns once that thread has ended.
void runInThread(const std::function<void()>& fn)
{
    // The caller's lambda runs on a fresh thread, and returning only after it has finished lets
    // tests check what happened when that thread ended.
    std::unique_ptr<QThread> thread(QThread::create(fn));
    thread->start();
    QVERIFY(thread->wait(30000));
}

} // namespace

class TestSqlDatabase : public QObject
{
    Q_OBJECT

private slots:
    // init runs before every test function and every data row, so each gets an empty directory and
    // a new database file.
    void init();
    void cleanup();

    void connectionPerThread();
    void threadConnectionRemovedWhenThreadEnds();
    void destroyingRemovesOwnThreadConnection();
    void openFailureIsLoggedOncePerThread();
    void userVersion();
    void tableExists_data();
    void tableExists();
    void executeLogsAndReturnsRows();
    void executeBoundQuery();
    void failingStatement_data();
    void failingStatement();

private:
    QString m_path;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestSqlDatabase::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_path = m_dir->filePath(QStringLiteral("terminal.db"));
}

void TestSqlDatabase::cleanup()
{
    // Dropping the directory deletes the database file along with it.
    m_dir.reset();
}

void TestSqlDatabase::connectionPerThread()
{
    LogCapture log;
    SqlDatabase db(m_path);

    const QString mainName = db.database().connectionName();
    QVERIFY(db.database().isOpen());
    QCOMPARE(db.query(QStringLiteral("SELECT 1")).lastQuery(), QStringLiteral("SELECT 1"));
    QCOMPARE(db.database().connectionName(), mainName);
    // The name is checked against a UUID in braces: 36 hex digits and dashes.
    QVERIFY2(
        QRegularExpression(QStringLiteral("^\\{[0-9a-f-]{36}\\}$")).match(mainName).hasMatch(), qPrintable(mainName));
    // The first database() call on this thread creates the connection. The later calls reuse it
    // and log nothing more.
    QCOMPARE(LogCapture::count(QtInfoMsg, kCreating), 1);

    QVERIFY(db.execute(QStringLiteral("CREATE TABLE Items (name TEXT)")).isActive());
    QVERIFY(db.execute(QStringLiteral("INSERT INTO Items VALUES ('from main')")).isActive());

    QString threadName;
    QString threadSees;
    // The other thread opens the same file, so it sees the row the main thread inserted, through
    // its own connection.
    runInThread([&] {
        threadName = db.database().connectionName();
        QSqlQuery rows = db.execute(QStringLiteral("SELECT name FROM Items"));
        if (rows.next())
            threadSees = rows.value(0).toString();
    });

    QVERIFY(!threadName.isEmpty());
    QVERIFY(threadName != mainName);
    QCOMPARE(threadSees, QStringLiteral("from main"));
    // Exactly one more creation is logged, for the worker thread. Returning to the main thread
    // below adds none.
    QCOMPARE(LogCapture::count(QtInfoMsg, kCreating), 2);
    // The main thread keeps its own connection after the other thread has gone.
    QCOMPARE(db.database().connectionName(), mainName);
    QCOMPARE(LogCapture::count(QtInfoMsg, kCreating), 2);
}

void TestSqlDatabase::threadConnectionRemovedWhenThreadEnds()
{
    SqlDatabase db(m_path);
    const QString mainName = db.database().connectionName();

    QString threadName;
    bool registeredInThread = false;
    runInThread([&] {
        threadName = db.database().connectionName();
        // This must be checked inside the thread, because its connection is removed once the
        // thread ends.
        registeredInThread = QSqlDatabase::contains(threadName);
    });

    QVERIFY(registeredInThread);
    QVERIFY(!QSqlDatabase::contains(threadName));
    QVERIFY(QSqlDatabase::contains(mainName));

    // A new thread gets a new connection, not the removed one.
    QString secondName;
    runInThread([&] { secondName = db.database().connectionName(); });
    QVERIFY(!secondName.isEmpty());
    QVERIFY(secondName != threadName);
    // The second thread's connection is also gone once it has ended.
    QVERIFY(!QSqlDatabase::contains(secondName));
}

void TestSqlDatabase::destroyingRemovesOwnThreadConnection()
{
    QString name;
    {
        // Only the creating thread's connection is used here, so destroying the object must remove
        // it.
        SqlDatabase db(m_path);
        name = db.database().connectionName();
        QVERIFY(QSqlDatabase::contains(name));
    }
    QVERIFY(!QSqlDatabase::contains(name));
}

void TestSqlDatabase::openFailureIsLoggedOncePerThread()
{
    LogCapture log;
    // SQLite does not create the missing parent directory, so opening fails.
    SqlDatabase db(m_dir->filePath(QStringLiteral("missing/terminal.db")));

    QVERIFY(!db.database().isOpen());
    QVERIFY(!db.database().isOpen());
    // The two failed uses on this thread reuse one connection: one creation line and one critical
    // line, not one per call.
    QCOMPARE(LogCapture::count(QtInfoMsg, kCreating), 1);
    const QStringList critical = LogCapture::lines(QtCriticalMsg);
    QCOMPARE(critical.size(), 1);
    QVERIFY2(critical.first().startsWith(QStringLiteral("[SqlDatabase] ERROR: Database open failed : ")),
        qPrintable(critical.first()));
    // The critical line carries the driver's error text after the fixed prefix.
    QVERIFY(critical.first().size() > QStringLiteral("[SqlDatabase] ERROR: Database open failed : ").size());

    // Nothing can be read, and nothing claims success.
    QCOMPARE(db.userVersion(), 0);
    QVERIFY(!db.setUserVersion(3));
    QVERIFY(!db.tableExists(QStringLiteral("Transactions")));

    // Once the directory exists, the next use opens the same connection silently.
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("missing")));
    QVERIFY(db.database().isOpen());
    QVERIFY(db.setUserVersion(3));
    QCOMPARE(db.userVersion(), 3);
    QCOMPARE(LogCapture::count(QtInfoMsg, kCreating), 1);
    QCOMPARE(LogCapture::lines(QtCriticalMsg).size(), 1);
}

void TestSqlDatabase::userVersion()
{
    {
        SqlDatabase db(m_path);
        QCOMPARE(db.userVersion(), 0);
        QVERIFY(db.setUserVersion(7));
        QCOMPARE(db.userVersion(), 7);
        // Negative values round-trip, so 0 cannot be told apart from a failed read except through
        // setUserVersion's result.
        QVERIFY(db.setUserVersion(-2));
        QCOMPARE(db.userVersion(), -2);
        QVERIFY(db.setUserVersion(12));
    }
    // Kept in the file: a new instance, and another thread, read it back.
    SqlDatabase reopened(m_path);
    // The value was written to the file itself, so a new instance and another thread both read 12.
    QCOMPARE(reopened.userVersion(), 12);
    int inThread = -1;
    runInThread([&] { inThread = reopened.userVersion(); });
    QCOMPARE(inThread, 12);
}

// Table names match case-insensitively; views, SQLite's own tables, partial names and an empty
// name do not count.
void TestSqlDatabase::tableExists_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("exists");
    QTest::newRow("exact") << "Transactions" << true;
    QTest::newRow("lower case") << "transactions" << true;
    QTest::newRow("upper case") << "TRANSACTIONS" << true;
    QTest::newRow("prefix only") << "Transaction" << false;
    QTest::newRow("unknown") << "Blacklist" << false;
    QTest::newRow("view is not a table") << "Recent" << false;
    QTest::newRow("system table") << "sqlite_master" << false;
    QTest::newRow("empty") << "" << false;
}

void TestSqlDatabase::tableExists()
{
    QFETCH(QString, name);
    QFETCH(bool, exists);
    SqlDatabase db(m_path);
    QVERIFY(db.execute(QStringLiteral("CREATE TABLE Transactions (uuid TEXT PRIMARY KEY, sent INTEGER)")).isActive());
    QVERIFY(db.execute(QStringLiteral("CREATE VIEW Recent AS SELECT uuid FROM Transactions")).isActive());
    QCOMPARE(db.tableExists(name), exists);
}

void TestSqlDatabase::executeLogsAndReturnsRows()
{
    SqlDatabase db(m_path);
    // Creating the connection before capture starts keeps its creation line out of the captured
    // lines.
    db.database();
    LogCapture log;

    const QString create = QStringLiteral("CREATE TABLE Items (id INTEGER, name TEXT)");
    QVERIFY(db.execute(create).isActive());
    QVERIFY(db.execute(QStringLiteral("INSERT INTO Items VALUES (1, 'one'), (2, 'two')")).isActive());

    QSqlQuery rows = db.execute(QStringLiteral("SELECT id, name FROM Items ORDER BY id"));
    QVERIFY(rows.isActive());
    QVERIFY(rows.next());
    QCOMPARE(rows.value(0).toInt(), 1);
    QCOMPARE(rows.value(1).toString(), QStringLiteral("one"));
    QVERIFY(rows.next());
    QCOMPARE(rows.value(0).toInt(), 2);
    QVERIFY(!rows.next());

    const QStringList debug = LogCapture::lines(QtDebugMsg);
    // Three statements give six debug lines: at even indices 0, 2 and 4 "Executed query", and at
    // odd indices 1, 3 and 5 the timing line the loop checks.
    QCOMPARE(debug.size(), 6);
    QCOMPARE(debug.at(0), QStringLiteral("[SqlDatabase] Executed query : ") + create);
    const QRegularExpression completed(QStringLiteral("^\\[SqlDatabase\\] Operation completed in : \\d+ msec\\(s\\)$"));
    for (int i = 1; i < debug.size(); i += 2)
        QVERIFY2(completed.match(debug.at(i)).hasMatch(), qPrintable(debug.at(i)));
    QVERIFY(LogCapture::lines(QtCriticalMsg).isEmpty());
}

void TestSqlDatabase::executeBoundQuery()
{
    SqlDatabase db(m_path);
    QVERIFY(db.execute(QStringLiteral("CREATE TABLE Items (id INTEGER, name TEXT)")).isActive());

    LogCapture log;
    const QString insert = QStringLiteral("INSERT INTO Items (id, name) VALUES (:id, :name)");
    QSqlQuery query = db.query(insert);
    query.bindValue(QStringLiteral(":id"), 7);
    // Bound, not spliced into the statement: quotes in values are harmless.
    query.bindValue(QStringLiteral(":name"), QStringLiteral("O'Brien'); DROP TABLE Items; --"));
    // The QSqlQuery form reports success as a bool. The log shows the statement with its
    // placeholders, not the bound values.
    QVERIFY(db.execute(query));
    QCOMPARE(LogCapture::lines(QtDebugMsg).value(0), QStringLiteral("[SqlDatabase] Executed query : ") + insert);

    QSqlQuery rows = db.execute(QStringLiteral("SELECT name FROM Items WHERE id = 7"));
    QVERIFY(rows.next());
    QCOMPARE(rows.value(0).toString(), QStringLiteral("O'Brien'); DROP TABLE Items; --"));
}

// Prepare failures carry no specific driver text, so their rows use an empty errorPart, which any
// line contains. Only the constraint row checks the message text.
void TestSqlDatabase::failingStatement_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("errorPart");
    // Statements the driver refuses to prepare report the toolkit's generic error when executed.
    QTest::newRow("syntax error") << "SELEC name FRM Items"
                                  << "";
    QTest::newRow("unknown table") << "SELECT * FROM Missing"
                                   << "";
    QTest::newRow("unknown column") << "SELECT colour FROM Items"
                                    << "";
    QTest::newRow("unique constraint") << "INSERT INTO Items VALUES (1, 'again')"
                                       << "UNIQUE constraint failed";
}

void TestSqlDatabase::failingStatement()
{
    QFETCH(QString, sql);
    QFETCH(QString, errorPart);
    SqlDatabase db(m_path);
    // Making id the primary key means inserting id 1 a second time violates uniqueness.
    QVERIFY(db.execute(QStringLiteral("CREATE TABLE Items (id INTEGER PRIMARY KEY, name TEXT)")).isActive());
    QVERIFY(db.execute(QStringLiteral("INSERT INTO Items VALUES (1, 'one')")).isActive());

    LogCapture log;
    QSqlQuery query = db.query(sql);
    QVERIFY(!db.execute(query));

    const QStringList debug = LogCapture::lines(QtDebugMsg);
    // A failed statement logs only the "Executed query" debug line, without the timing line a
    // success adds.
    QCOMPARE(debug, QStringList { QStringLiteral("[SqlDatabase] Executed query : ") + sql });
    const QStringList critical = LogCapture::lines(QtCriticalMsg);
    // A failure logs two critical lines: the statement text, then the error text of that same
    // query.
    QCOMPARE(critical.size(), 2);
    QCOMPARE(critical.at(0), QStringLiteral("[SqlDatabase] ERROR: Could not execute query : ") + sql);
    QCOMPARE(critical.at(1), QStringLiteral("[SqlDatabase] ERROR: ") + query.lastError().text());
    QVERIFY(query.lastError().isValid());
    QVERIFY2(critical.at(1).contains(errorPart), qPrintable(critical.at(1)));

    // The text form reports the failure through the returned query and logs the same lines.
    QSqlQuery returned = db.execute(sql);
    QVERIFY(!returned.isActive());
    QVERIFY(returned.lastError().isValid());
    // The text form fails the same way and adds another two critical lines, giving four in total.
    QCOMPARE(LogCapture::lines(QtCriticalMsg).size(), 4);

    // Nothing was changed by the failed statements.
    QSqlQuery rows = db.execute(QStringLiteral("SELECT name FROM Items"));
    QVERIFY(rows.next());
    QCOMPARE(rows.value(0).toString(), QStringLiteral("one"));
    QVERIFY(!rows.next());
}

// Runs the tests with a non-GUI application object.
QTEST_GUILESS_MAIN(TestSqlDatabase)
#include "tst_sqldatabase.moc"

#include "backend/CardBO.h"
#include "backend/Database.h"
#include "backend/UploadQueue.h"
#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "common/Utils.h"
#include "support/BackOfficeRig.h"
#include "support/EndlessAnswerServer.h"
#include "support/FileFaults.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/TerminalStub.h"
#include "support/TestCertificates.h"
#include "support/WaitUntil.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>

using Backend::CardBO;
using Backend::Database;
using Backend::Transaction;
using Backend::UploadQueue;

namespace {

const QString kPrefix = QStringLiteral("[Backend::CardBO] ");
const QDateTime kMorning(QDate(2024, 3, 5), QTime(10, 0, 0), Qt::LocalTime);

// A connection of the test's own to the store's file, for the rows as the uploader left them.
class StoreFile
{
public:
    explicit StoreFile(const QString& path)
        : m_name(QStringLiteral("upload-test-%1").arg(++s_count))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        db.open();
    }
    ~StoreFile()
    {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;

    QSqlQuery exec(const QString& sql, const QVariantList& values = {}) const
    {
        QSqlQuery query(db());
        query.prepare(sql);
        for (const QVariant& value : values)
            query.addBindValue(value);
        if (!query.exec())
            qWarning().noquote() << "test statement failed:" << sql << query.lastError().text();
        return query;
    }
    int count(const QString& where = QStringLiteral("1")) const
    {
        QSqlQuery query = exec(QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE ") + where);
        return query.next() ? query.value(0).toInt() : -1;
    }
    // The transaction of the row, null when there is none.
    Transaction::Ptr row(const QString& uuid) const
    {
        QSqlQuery query = exec(QStringLiteral("SELECT * FROM Transactions WHERE uuid = ?"), { uuid });
        return query.next() ? Database::deserialize(query) : Transaction::Ptr();
    }
    // Rows as an earlier run of the terminal left them: pending and due at the given time, written at once.
    void addPending(int count, const QDateTime& due) const
    {
        db().transaction();
        for (int i = 0; i < count; ++i)
            exec(QStringLiteral(
                     "INSERT INTO Transactions (type, uuid, timestamp, deviceSerial, cardUid, vorezDbId, "
                     "errorDetails, sendSchedDate, sendStatus, sendAttempts, respStatus) VALUES ('SCAN', ?, ?, "
                     "'SN-0042', ?, '0', '', ?, 'PENDING', 0, 0)"),
                { QStringLiteral("backlog-%1").arg(i), due.addSecs(-60).toString(Qt::ISODate),
                    QStringLiteral("CARD-%1").arg(i), due.toString(Qt::ISODate) });
        db().commit();
    }

private:
    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }

    static int s_count;
    QString m_name;
};

int StoreFile::s_count = 0;

// The back office as the upload queue's transmission reaches it: every upload taken with 201 and the back office's
// body, answered from the event loop as a request is, or held until released.
class Transmissions
{
public:
    UploadQueue::Transmit transmit()
    {
        return [this](const QJsonObject& body) {
            const QString uuid = body.value(QStringLiteral("transactionUid")).toString();
            ++m_uploads[uuid];
            QDeferred<int, QJsonValue> answer;
            m_open.append({ uuid, answer });
            if (!m_held)
                QTimer::singleShot(0, &m_context, [this] { release(); });
            return answer;
        };
    }
    // Answers every upload received and not answered yet; while held, none is answered until then.
    void hold(bool held)
    {
        m_held = held;
        if (!held)
            release();
    }
    int heldCount() const { return m_open.size(); }
    int uploads(const QString& uuid) const { return m_uploads.value(uuid); }
    int accepted(const QString& uuid) const { return m_accepted.count(uuid); }

private:
    struct Open
    {
        QString uuid;
        QDeferred<int, QJsonValue> answer;
    };

    void release()
    {
        const QList<Open> open = std::exchange(m_open, {});
        for (const Open& upload : open) {
            m_accepted.append(upload.uuid);
            upload.answer.resolve(201,
                QJsonObject { { QStringLiteral("status"), QStringLiteral("ACCEPTED") },
                    { QStringLiteral("transactionUid"), upload.uuid } });
        }
    }

    QObject m_context;
    bool m_held = false;
    QList<Open> m_open;
    QHash<QString, int> m_uploads;
    QStringList m_accepted;
};

Transaction::Ptr makeTransaction(const QString& uuid)
{
    Transaction::Ptr transaction(new Transaction);
    transaction->setType(Transaction::Issuance);
    transaction->setUuid(uuid);
    transaction->setTimestamp(kMorning.addSecs(-30));
    transaction->setDeviceSerial(QStringLiteral("SN-0042"));
    transaction->setCardUid(QStringLiteral("04A1B2C3"));
    transaction->setVorezDbId(QStringLiteral("0"));
    return transaction;
}

QString dateText(const QDateTime& dateTime)
{
    return dateTime.isNull() ? QStringLiteral("<null>") : dateTime.toString(Qt::ISODate);
}

// The bookkeeping of a row in one line, so that a comparison shows which field differs.
QString bookkeeping(const Transaction::Ptr& transaction)
{
    if (!transaction)
        return QStringLiteral("<no row>");
    const Transaction::SendDetails& details = transaction->sendDetails();
    return QStringLiteral("%1 sent=%2 next=%3 attempts=%4 status=%5 data=%6")
        .arg(details.sendStatus, dateText(details.sendDate), dateText(details.sendSchedDate))
        .arg(details.sendAttempts)
        .arg(details.respStatus)
        .arg(Utils::jsonText(details.respData));
}

QString expected(const QString& status, const QDateTime& sent, const QDateTime& next, int attempts, int respStatus,
    const QByteArray& respData)
{
    return QStringLiteral("%1 sent=%2 next=%3 attempts=%4 status=%5 data=%6")
        .arg(status, dateText(sent), dateText(next))
        .arg(attempts)
        .arg(respStatus)
        .arg(QString::fromUtf8(respData));
}

} // namespace

// The card back office's transaction upload against the simulated back office over HTTPS, with the store on a
// SQLite file of the test's own: what each answer makes of the stored row and when the transaction goes again,
// the order and the one-at-a-time of the uploads, nothing lost when the back office is away or the process dies.
// The store failing under the uploader is the upload queue's own, driven through its transmission.
class TestCardBoUpload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void outcomeTable_data();
    void outcomeTable();
    void answerStored_data();
    void answerStored();
    void retransmitSchedule();
    void handedOverDuringFlight();
    void backOfficeDownThenUp();
    void killedWhileHeld();
    void unstoredKeptAndUploaded();
    void unwrittenOutcomeNotSentAgain();
    void alreadyStoredNotHeld();
    void failureUnderAFullDiskReachesTheOutput_data();
    void failureUnderAFullDiskReachesTheOutput();
    void invalidUrlRefusedAtOnce_data();
    void invalidUrlRefusedAtOnce();
    void backlogWithoutUrl();
    void hugeAnswerLeavesTransactionPending();

private:
    // The client on the test's store and clock; its state machine never ticks, these cases only upload.
    CardBO& makeClient(int pendingMs = 120000, int requestTimeoutMs = 30000);
    CardBO::Clock clock()
    {
        return [this] { return m_now; };
    }
    // Waits until the row of the transaction has that many attempts.
    bool attempted(const QString& uuid, int attempts, int timeoutMs = 20000);
    // A transaction handed over and accepted: every upload the client had to make before it has been made.
    bool fence(const QString& uuid);
    // The upload queue on the test's store and clock, transmitting to m_transmissions->
    UploadQueue& makeQueue(int pendingMs = 120000);
    // fence() for the queue.
    bool queueFence(const QString& uuid);

    MqttBroker m_broker; // never started: the back office needs none
    TestCertificates m_certificates;
    std::unique_ptr<BackOfficeRig> m_rig;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Config> m_config;
    QString m_path;
    QDateTime m_now;
    TerminalStub m_terminal;
    std::unique_ptr<Database> m_store;
    std::unique_ptr<StoreFile> m_file;
    std::unique_ptr<CardBO> m_cardBo;
    std::unique_ptr<Transmissions> m_transmissions;
    std::unique_ptr<UploadQueue> m_queue;
};

void TestCardBoUpload::initTestCase()
{
    QVERIFY2(m_certificates.create(), qPrintable(m_certificates.error()));
}

void TestCardBoUpload::init()
{
    m_rig = std::make_unique<BackOfficeRig>(m_broker, m_certificates, QStringList { QStringLiteral("card-bo") });
    QVERIFY(m_rig->startSim());
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_config = std::make_unique<Config>(m_dir->filePath(QStringLiteral("gui.conf")), ConfigDefaults::table());
    m_config->set(QStringLiteral("card-bo/url"), m_rig->cardBo().url().toString());
    m_config->set(QStringLiteral("card-bo/rootCA"), m_certificates.path(QStringLiteral("ca.crt")));
    m_config->set(QStringLiteral("card-bo/pubCert"), m_certificates.path(QStringLiteral("client.crt")));
    m_config->set(QStringLiteral("card-bo/privKey"), m_certificates.path(QStringLiteral("client.key")));
    // Registered: the back office takes uploads with this key.
    QSettings settings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo"));
    settings.setValue(QStringLiteral("apiKey"), BackOfficeRig::ApiKey);
    settings.sync();
    m_path = m_dir->filePath(QStringLiteral("terminal.db"));
    m_now = kMorning;
    m_store = std::make_unique<Database>(*m_config, m_path, clock());
    m_file = std::make_unique<StoreFile>(m_path);
    m_transmissions = std::make_unique<Transmissions>();
}

void TestCardBoUpload::cleanup()
{
    m_queue.reset();
    m_transmissions.reset();
    m_cardBo.reset();
    m_file.reset();
    m_store.reset();
    m_config.reset();
    m_rig.reset();
    m_dir.reset();
    QSettings(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")).clear();
}

CardBO& TestCardBoUpload::makeClient(int pendingMs, int requestTimeoutMs)
{
    CardBO::Timing timing;
    timing.firstTickMs = 3600 * 1000;
    timing.pendingMs = pendingMs;
    timing.requestTimeoutMs = requestTimeoutMs;
    m_cardBo = std::make_unique<CardBO>(*m_config, *m_store, m_terminal, timing, clock());
    return *m_cardBo;
}

bool TestCardBoUpload::attempted(const QString& uuid, int attempts, int timeoutMs)
{
    return waitUntil(
        [&] {
            const Transaction::Ptr row = m_file->row(uuid);
            return row && row->sendDetails().sendAttempts >= attempts;
        },
        timeoutMs);
}

bool TestCardBoUpload::fence(const QString& uuid)
{
    m_cardBo->sendTransaction(makeTransaction(uuid));
    return waitUntil([&] { return m_rig->cardBo().accepted(uuid) == 1; }, 20000);
}

UploadQueue& TestCardBoUpload::makeQueue(int pendingMs)
{
    m_queue = std::make_unique<UploadQueue>(
        *m_store, m_transmissions->transmit(), [](int, const QJsonValue&) {}, clock(),
        UploadQueue::Timing { pendingMs });
    return *m_queue;
}

bool TestCardBoUpload::queueFence(const QString& uuid)
{
    m_queue->add(makeTransaction(uuid));
    return waitUntil([&] { return m_transmissions->accepted(uuid) == 1; }, 20000);
}

void TestCardBoUpload::outcomeTable_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<QString>("sendStatus");
    QTest::addColumn<qint64>("delaySec");

    QTest::newRow("200") << 200 << 1 << "OK" << qint64(0);
    QTest::newRow("201") << 201 << 1 << "OK" << qint64(0);
    QTest::newRow("201 after many attempts") << 201 << 12 << "OK" << qint64(0);
    QTest::newRow("202") << 202 << 1 << "FAILED" << qint64(0);
    QTest::newRow("204") << 204 << 1 << "FAILED" << qint64(0);
    QTest::newRow("301") << 301 << 1 << "FAILED" << qint64(0);
    QTest::newRow("400") << 400 << 1 << "FAILED" << qint64(0);
    QTest::newRow("404") << 404 << 1 << "FAILED" << qint64(0);
    QTest::newRow("409") << 409 << 1 << "FAILED" << qint64(0);
    QTest::newRow("422") << 422 << 5 << "FAILED" << qint64(0);
    QTest::newRow("no answer") << 0 << 1 << "PENDING" << qint64(60);
    QTest::newRow("redirect not followed") << -1 << 1 << "PENDING" << qint64(60);
    QTest::newRow("401") << 401 << 1 << "PENDING" << qint64(60);
    QTest::newRow("403") << 403 << 1 << "PENDING" << qint64(60);
    // Transient by definition: the server timed out, too early, too many requests. Once given up for good.
    QTest::newRow("408") << 408 << 1 << "PENDING" << qint64(60);
    QTest::newRow("425") << 425 << 1 << "PENDING" << qint64(60);
    QTest::newRow("429") << 429 << 1 << "PENDING" << qint64(60);
    QTest::newRow("429, fifth attempt") << 429 << 5 << "PENDING" << qint64(900);
    QTest::newRow("500") << 500 << 1 << "PENDING" << qint64(60);
    QTest::newRow("599") << 599 << 1 << "PENDING" << qint64(60);
    QTest::newRow("600") << 600 << 1 << "FAILED" << qint64(0);
    // The schedule, by the attempts made, the one just answered included.
    QTest::newRow("503, 1 attempt") << 503 << 1 << "PENDING" << qint64(60);
    QTest::newRow("503, 3 attempts") << 503 << 3 << "PENDING" << qint64(60);
    QTest::newRow("503, 4 attempts") << 503 << 4 << "PENDING" << qint64(900);
    QTest::newRow("503, 6 attempts") << 503 << 6 << "PENDING" << qint64(900);
    QTest::newRow("503, 7 attempts") << 503 << 7 << "PENDING" << qint64(3600);
    QTest::newRow("503, 9 attempts") << 503 << 9 << "PENDING" << qint64(3600);
    QTest::newRow("503, 10 attempts") << 503 << 10 << "PENDING" << qint64(21600);
    QTest::newRow("503, 1000 attempts") << 503 << 1000 << "PENDING" << qint64(21600);
}

void TestCardBoUpload::outcomeTable()
{
    QFETCH(int, status);
    QFETCH(int, attempts);
    QFETCH(QString, sendStatus);
    QFETCH(qint64, delaySec);

    const UploadQueue::Outcome outcome = UploadQueue::outcome(status, attempts);
    QCOMPARE(outcome.sendStatus, sendStatus);
    QCOMPARE(outcome.delaySec, delaySec);
}

void TestCardBoUpload::answerStored_data()
{
    QTest::addColumn<int>("status"); // 0: no answer in time
    QTest::addColumn<QByteArray>("body"); // empty: the back office's own
    QTest::addColumn<QString>("sendStatus");
    QTest::addColumn<int>("delaySec");
    QTest::addColumn<QByteArray>("respData");

    const QByteArray accepted(R"({"status":"ACCEPTED","transactionUid":"tr-1"})");
    QTest::newRow("200") << 200 << QByteArray() << "OK" << 0 << accepted;
    QTest::newRow("201") << 201 << QByteArray() << "OK" << 0 << accepted;
    QTest::newRow("204") << 204 << QByteArray() << "FAILED" << 0 << QByteArray("{}");
    QTest::newRow("400 with a body") << 400 << QByteArray(R"({"errorCode":"INVALID_CARD","message":"Unknown card"})")
                                     << "FAILED" << 0
                                     << QByteArray(R"({"errorCode":"INVALID_CARD","message":"Unknown card"})");
    QTest::newRow("no answer") << 0 << QByteArray() << "PENDING" << 60 << QByteArray("{}");
    QTest::newRow("401") << 401 << QByteArray() << "PENDING" << 60 << QByteArray(R"({"error":"Unauthorized"})");
    QTest::newRow("403, disabled") << 403 << QByteArray(R"({"errorCode":"DEVICE_DISABLED"})") << "PENDING" << 60
                                   << QByteArray(R"({"errorCode":"DEVICE_DISABLED"})");
    QTest::newRow("408") << 408 << QByteArray() << "PENDING" << 60 << QByteArray(R"({"error":"Request Timeout"})");
    QTest::newRow("425") << 425 << QByteArray("{}") << "PENDING" << 60 << QByteArray("{}");
    QTest::newRow("429") << 429 << QByteArray(R"({"retryAfter":30})") << "PENDING" << 60
                         << QByteArray(R"({"retryAfter":30})");
    QTest::newRow("503, not an object") << 503 << QByteArray("Service Unavailable") << "PENDING" << 60
                                        << QByteArray("{}");
}

void TestCardBoUpload::answerStored()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, sendStatus);
    QFETCH(int, delaySec);
    QFETCH(QByteArray, respData);

    SimRestPeer::Answer answer;
    if (status == 0) {
        answer.kind = SimRestPeer::Answer::None;
    } else {
        answer.kind = SimRestPeer::Answer::Status;
        answer.status = status;
        if (!body.isEmpty())
            answer.body = body;
    }
    QVERIFY(m_rig->cardBo().answerNext(SimCardBo::Transaction, answer));
    // A short limit only where the answer never comes.
    CardBO& cardBo = makeClient(120000, status == 0 ? 300 : 30000);
    LogCapture log;
    cardBo.sendTransaction(makeTransaction(QStringLiteral("tr-1")));
    QVERIFY(attempted(QStringLiteral("tr-1"), 1));

    const Transaction::Ptr row = m_file->row(QStringLiteral("tr-1"));
    const QDateTime next = delaySec > 0 ? kMorning.addSecs(delaySec) : QDateTime();
    QCOMPARE(bookkeeping(row), expected(sendStatus, kMorning, next, 1, status, respData));
    // A request that ran out of time on a slow machine may not have reached the back office at all.
    const int uploads = m_rig->cardBo().uploads(QStringLiteral("tr-1"));
    QVERIFY2(status == 0 ? uploads <= 1 : uploads == 1, qPrintable(QString::number(uploads)));
    QCOMPARE(m_rig->cardBo().accepted(QStringLiteral("tr-1")), sendStatus == QLatin1String("OK") ? 1 : 0);

    const QString text = row->toString();
    const QStringList lines = log.texts(kPrefix);
    if (sendStatus == QLatin1String("OK")) {
        QVERIFY(lines.contains(kPrefix + "Transaction sent successfully : " + text));
        QVERIFY(log.texts(QtCriticalMsg).isEmpty());
    } else {
        QVERIFY2(!log.texts(kPrefix + QStringLiteral("ERROR: Operation failed : (%1)").arg(status)).isEmpty(),
            qPrintable(lines.join(QLatin1Char('\n'))));
        if (sendStatus == QLatin1String("FAILED"))
            QVERIFY(lines.contains(kPrefix + "WARN: Transaction will not be re-transmitted : " + text));
        else
            QVERIFY(lines.contains(
                kPrefix + "Scheduling re-transmit at " + next.toString(Qt::ISODate) + " (attempts=1) : " + text));
    }
    // The back office may disable the terminal through an upload's answer too.
    QCOMPARE(cardBo.state(), body.contains("DEVICE_DISABLED") ? CardBO::Disabled : CardBO::Stopped);
}

void TestCardBoUpload::retransmitSchedule()
{
    // The pending timer looks for due transactions every few milliseconds; the clock decides which are due.
    CardBO& cardBo = makeClient(20);
    const SimRestPeer::Answer unavailable { SimRestPeer::Answer::Status, 503, {}, 0 };
    const QList<int> delays { 60, 60, 60, 900, 900, 900, 3600, 3600, 3600, 21600 };
    const QString uuid = QStringLiteral("tr-1");

    QVERIFY(m_rig->cardBo().answerNext(SimCardBo::Transaction, unavailable));
    cardBo.sendTransaction(makeTransaction(uuid));
    for (int attempts = 1; attempts <= delays.size(); ++attempts) {
        QVERIFY2(attempted(uuid, attempts), qPrintable(QString::number(attempts)));
        const QDateTime next = m_now.addSecs(delays.at(attempts - 1));
        QCOMPARE(bookkeeping(m_file->row(uuid)),
            expected("PENDING", m_now, next, attempts, 503, R"({"error":"Service Unavailable"})"));
        QCOMPARE(m_rig->cardBo().uploads(uuid), attempts);

        // A second before its time it is not due: a transaction handed over then goes, and it stays.
        if (attempts == 1 || attempts == 4 || attempts == 10) {
            m_now = next.addSecs(-1);
            QVERIFY(fence(QStringLiteral("fence-%1").arg(attempts)));
            QCOMPARE(m_rig->cardBo().uploads(uuid), attempts);
        }
        if (attempts < delays.size())
            QVERIFY(m_rig->cardBo().answerNext(SimCardBo::Transaction, unavailable));
        m_now = next;
    }
    // No limit on attempts: the eleventh goes at its time, and is taken.
    QVERIFY(waitUntil([&] { return m_rig->cardBo().accepted(uuid) == 1; }));
    QVERIFY(attempted(uuid, 11));
    QCOMPARE(bookkeeping(m_file->row(uuid)),
        expected("OK", m_now, {}, 11, 201, R"({"status":"ACCEPTED","transactionUid":"tr-1"})"));
    QCOMPARE(m_rig->cardBo().maxInFlight(SimCardBo::Transaction), 1);
}

void TestCardBoUpload::handedOverDuringFlight()
{
    CardBO& cardBo = makeClient();
    QVERIFY(m_rig->cardBo().hold(SimCardBo::Transaction, true));
    cardBo.sendTransaction(makeTransaction(QStringLiteral("first")));
    QVERIFY(waitUntil([&] { return m_rig->cardBo().heldCount(SimCardBo::Transaction) == 1; }));

    m_now = kMorning.addSecs(1);
    cardBo.sendTransaction(makeTransaction(QStringLiteral("earlier")));
    m_now = kMorning.addSecs(2);
    cardBo.sendTransaction(makeTransaction(QStringLiteral("later")));
    // Stored and waiting, not sent beside the one in flight.
    QCOMPARE(
        bookkeeping(m_file->row(QStringLiteral("earlier"))), expected("PENDING", {}, kMorning.addSecs(1), 0, 0, "{}"));
    QCOMPARE(
        bookkeeping(m_file->row(QStringLiteral("later"))), expected("PENDING", {}, kMorning.addSecs(2), 0, 0, "{}"));
    QVERIFY(m_rig->fence());
    QCOMPARE(m_rig->cardBo().count(SimCardBo::Transaction), 1);

    QVERIFY(m_rig->cardBo().hold(SimCardBo::Transaction, false));
    QVERIFY(waitUntil([&] { return m_rig->cardBo().accepted(QStringLiteral("later")) == 1; }));
    QCOMPARE(m_rig->cardBo().acceptedUids(), QStringList({ "first", "earlier", "later" }));
    QCOMPARE(m_rig->cardBo().maxInFlight(SimCardBo::Transaction), 1);
    for (const char* uuid : { "first", "earlier", "later" })
        QCOMPARE(m_rig->cardBo().uploads(uuid), 1);
    QVERIFY(attempted(QStringLiteral("later"), 1));
    QCOMPARE(m_file->count(QStringLiteral("sendStatus = 'OK' AND sendAttempts = 1")), 3);
}

void TestCardBoUpload::backOfficeDownThenUp()
{
    CardBO& cardBo = makeClient(20);
    m_rig->cardBo().setOnline(false);
    const QStringList uuids { "tr-1", "tr-2", "tr-3" };
    for (const QString& uuid : uuids)
        cardBo.sendTransaction(makeTransaction(uuid));
    for (const QString& uuid : uuids) {
        QVERIFY(attempted(uuid, 1));
        QCOMPARE(bookkeeping(m_file->row(uuid)), expected("PENDING", kMorning, kMorning.addSecs(60), 1, 0, "{}"));
    }

    m_rig->cardBo().setOnline(true);
    m_now = kMorning.addSecs(60);
    QVERIFY(waitUntil([&] { return m_rig->cardBo().acceptedUids().size() == uuids.size(); }));
    QVERIFY(fence(QStringLiteral("fence")));
    QStringList accepted = m_rig->cardBo().acceptedUids();
    accepted.removeLast();
    accepted.sort();
    QCOMPARE(accepted, uuids);
    for (const QString& uuid : uuids) {
        QCOMPARE(m_rig->cardBo().uploads(uuid), 1); // the refused connections never reached it
        QCOMPARE(bookkeeping(m_file->row(uuid)),
            expected("OK", m_now, {}, 2, 201,
                QStringLiteral(R"({"status":"ACCEPTED","transactionUid":"%1"})").arg(uuid).toUtf8()));
    }
    QCOMPARE(m_rig->cardBo().maxInFlight(SimCardBo::Transaction), 1);
}

void TestCardBoUpload::killedWhileHeld()
{
    const int count = 5;
    QVERIFY(m_rig->cardBo().hold(SimCardBo::Transaction, true));
    m_file.reset();
    m_store.reset();

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
    child.setProcessEnvironment(environment);
    child.start(QStringLiteral(CARDBO_CHILD),
        { m_path, m_dir->filePath(QStringLiteral("child.conf")), m_rig->cardBo().url().toString(),
            m_certificates.path(QStringLiteral("ca.crt")), m_certificates.path(QStringLiteral("client.crt")),
            m_certificates.path(QStringLiteral("client.key")), QString::number(count) });
    QVERIFY(child.waitForStarted());

    // Every transaction stored, the first in flight at the back office.
    QByteArray output;
    QVERIFY(waitUntil(
        [&] {
            output += child.readAllStandardOutput();
            return (output.count('\n') >= count && m_rig->cardBo().heldCount(SimCardBo::Transaction) == 1)
                || child.state() == QProcess::NotRunning;
        },
        30000));
    QCOMPARE(child.state(), QProcess::Running);
    QCOMPARE(::kill(pid_t(child.processId()), SIGKILL), 0);
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    const QStringList uuids = QString::fromLatin1(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(uuids.size(), count);

    // The back office sees the connection go: the held upload was never answered, so never accepted.
    QVERIFY(waitUntil([&] { return m_rig->cardBo().heldCount(SimCardBo::Transaction) == 0; }));
    QCOMPARE(m_rig->cardBo().exchanges(SimCardBo::Transaction).first().fate, SimRestPeer::Exchange::Dropped);
    QCOMPARE(m_rig->cardBo().uploads(uuids.first()), 1);
    QVERIFY(m_rig->cardBo().hold(SimCardBo::Transaction, false));

    // The terminal comes back on the same file.
    m_now = QDateTime::currentDateTime().addSecs(1);
    m_store = std::make_unique<Database>(*m_config, m_path, clock());
    m_file = std::make_unique<StoreFile>(m_path);
    makeClient(20).start();
    QVERIFY(waitUntil([&] { return m_rig->cardBo().acceptedUids().size() == count; }, 30000));
    QVERIFY(fence(QStringLiteral("fence")));
    for (const QString& uuid : uuids) {
        QCOMPARE(m_rig->cardBo().accepted(uuid), 1);
        QCOMPARE(m_rig->cardBo().uploads(uuid), uuid == uuids.first() ? 2 : 1);
        QCOMPARE(m_file->row(uuid)->sendDetails().sendStatus, QStringLiteral("OK"));
    }
    QCOMPARE(m_rig->cardBo().acceptedUids().size(), count + 1);
    QCOMPARE(m_rig->cardBo().maxInFlight(SimCardBo::Transaction), 1);
}

void TestCardBoUpload::unstoredKeptAndUploaded()
{
    UploadQueue& queue = makeQueue();
    {
        const FileSizeLimit full(0);
        LogCapture log;
        queue.add(makeTransaction(QStringLiteral("tr-1")));
        QCOMPARE(queue.unstoredCount(), 1);
        QCOMPARE(queue.pendingCount(), 1);
        QVERIFY(log.texts(QtCriticalMsg)
                    .contains("[Backend::Database] ERROR: Could not store transaction : "
                        + makeTransaction(QStringLiteral("tr-1"))->toString()));
        // Uploaded from memory meanwhile, once; accepted, it is no longer pending, though the store has it not.
        QVERIFY(waitUntil([&] { return m_transmissions->accepted(QStringLiteral("tr-1")) == 1; }));
        QVERIFY(waitUntil([&] { return queue.pendingCount() == 0; }));
        QCOMPARE(queue.unstoredCount(), 1);
        QVERIFY(queueFence(QStringLiteral("tr-2")));
        QCOMPARE(m_transmissions->uploads(QStringLiteral("tr-1")), 1);
        QCOMPARE(queue.unstoredCount(), 2);
        QCOMPARE(m_file->count(), 0);
    }

    // The next run stores them, with what they have been through.
    QVERIFY(queueFence(QStringLiteral("tr-3")));
    QCOMPARE(queue.unstoredCount(), 0);
    QVERIFY(attempted(QStringLiteral("tr-3"), 1));
    for (const char* uuid : { "tr-1", "tr-2", "tr-3" }) {
        QCOMPARE(bookkeeping(m_file->row(uuid)),
            expected("OK", kMorning, {}, 1, 201,
                QStringLiteral(R"({"status":"ACCEPTED","transactionUid":"%1"})").arg(uuid).toUtf8()));
        QCOMPARE(m_transmissions->uploads(uuid), 1);
    }
}

void TestCardBoUpload::unwrittenOutcomeNotSentAgain()
{
    // The pending timer keeps looking: it must not send the transaction again either.
    UploadQueue& queue = makeQueue(20);
    m_transmissions->hold(true);
    queue.add(makeTransaction(QStringLiteral("tr-1")));
    QVERIFY(waitUntil([&] { return m_transmissions->heldCount() == 1; }));
    {
        const FileSizeLimit full(0);
        m_transmissions->hold(false);
        QVERIFY(waitUntil([&] { return queue.unwrittenCount() == 1; }));
        QCOMPARE(m_transmissions->accepted(QStringLiteral("tr-1")), 1);
        // The row is as it was, due; the outcome held here keeps it from going again.
        QCOMPARE(bookkeeping(m_file->row(QStringLiteral("tr-1"))), expected("PENDING", {}, kMorning, 0, 0, "{}"));
        QVERIFY(queueFence(QStringLiteral("tr-2")));
        QCOMPARE(m_transmissions->uploads(QStringLiteral("tr-1")), 1);
        QCOMPARE(queue.unwrittenCount(), 1);
    }

    // Once the store takes writes again, a run of the pending timer writes the outcome.
    QVERIFY(waitUntil([&] { return queue.unwrittenCount() == 0 && queue.unstoredCount() == 0; }));
    QCOMPARE(bookkeeping(m_file->row(QStringLiteral("tr-1"))),
        expected("OK", kMorning, {}, 1, 201, R"({"status":"ACCEPTED","transactionUid":"tr-1"})"));
    QVERIFY(queueFence(QStringLiteral("tr-3")));
    QVERIFY(attempted(QStringLiteral("tr-3"), 1));
    QCOMPARE(m_transmissions->uploads(QStringLiteral("tr-1")), 1);
    QCOMPARE(m_file->count(QStringLiteral("sendStatus = 'OK' AND sendAttempts = 1")), 3);
}

// The same passage handed over again: its stored row stands, with one warning. It is neither held nor uploaded a
// second time, and a transaction the store could not take meanwhile is stored once it can, not kept behind it. The
// pending count, which the heartbeat reports, counts the held ones.
void TestCardBoUpload::alreadyStoredNotHeld()
{
    UploadQueue& queue = makeQueue();
    QVERIFY(queueFence(QStringLiteral("tr-1")));
    QVERIFY(attempted(QStringLiteral("tr-1"), 1));
    const QString again = makeTransaction(QStringLiteral("tr-1"))->toString();
    LogCapture log;
    {
        const FileSizeLimit full(0);
        queue.add(makeTransaction(QStringLiteral("tr-1")));
        queue.add(makeTransaction(QStringLiteral("tr-2")));
        QCOMPARE(queue.unstoredCount(), 1);
        QCOMPARE(queue.pendingCount(), 1);
        QVERIFY(waitUntil([&] { return m_transmissions->accepted(QStringLiteral("tr-2")) == 1; }));
    }

    QVERIFY(queueFence(QStringLiteral("tr-3")));
    QCOMPARE(queue.unstoredCount(), 0);
    QVERIFY(m_file->row(QStringLiteral("tr-2")));
    QCOMPARE(bookkeeping(m_file->row(QStringLiteral("tr-2"))),
        expected("OK", kMorning, {}, 1, 201, R"({"status":"ACCEPTED","transactionUid":"tr-2"})"));
    QCOMPARE(m_transmissions->uploads(QStringLiteral("tr-1")), 1);
    QCOMPARE(m_file->count(), 3);
    QCOMPARE(log.texts(kPrefix + QStringLiteral("WARN: Transaction already stored, keeping the stored one : ") + again)
                 .size(),
        1);
    QVERIFY(!log.texts(QtCriticalMsg).contains("[Backend::Database] ERROR: Could not store transaction : " + again));
    QVERIFY(waitUntil([&] { return queue.pendingCount() == 0; }));
}

void TestCardBoUpload::failureUnderAFullDiskReachesTheOutput_data()
{
    QTest::addColumn<QString>("output"); // how the child is told where its lines go: "-o name", "-o path", "stdout"

    QTest::newRow("file named with -o") << "-o name";
    QTest::newRow("file given a path with -o") << "-o path";
    QTest::newRow("standard output sent to a file") << "stdout";
}

// The checks above run while no file of the process may grow: one that fails there keeps its lines, also when the
// test's output goes to a file.
void TestCardBoUpload::failureUnderAFullDiskReachesTheOutput()
{
    QFETCH(QString, output);

    const QString file = m_dir->filePath(QStringLiteral("output.txt"));
    QProcess child;
    child.setWorkingDirectory(m_dir->path());
    QStringList arguments;
    if (output == QLatin1String("stdout"))
        child.setStandardOutputFile(file);
    else
        arguments << QStringLiteral("-o")
                  << (output == QLatin1String("-o path") ? file : QStringLiteral("output.txt"))
                + QStringLiteral(",txt");
    child.start(QStringLiteral(FULLDISK_CHILD), arguments);
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 1);

    QFile written(file);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(written.readAll()).split(QLatin1Char('\n'));
    const auto at = [&lines](const QString& start) {
        for (int i = 0; i < lines.size(); ++i) {
            if (lines.at(i).startsWith(start))
                return i;
        }
        return -1;
    };
    const int warned = at(QStringLiteral("QWARN  : FullDiskChild::failsUnderAFullDisk() said under a full disk"));
    const int failed = at(QStringLiteral("FAIL!  : FullDiskChild::failsUnderAFullDisk() failed under a full disk"));
    const int totals = at(QStringLiteral("Totals: 2 passed, 1 failed"));
    QVERIFY2(warned >= 0 && failed > warned && totals > failed, qPrintable(lines.join(QLatin1Char('\n'))));
}

void TestCardBoUpload::invalidUrlRefusedAtOnce_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("none") << "";
    QTest::newRow("port out of range") << "https://127.0.0.1:99999";
    QTest::newRow("broken host") << "https://[::1";
    QTest::newRow("no scheme, no host") << "card-bo.example/api";
}

void TestCardBoUpload::invalidUrlRefusedAtOnce()
{
    QFETCH(QString, url);

    // Not turned into an address elsewhere (the default port, no host): the HTTP client refuses it, nothing is
    // sent, and the transaction waits for its next attempt as after any request that got no answer.
    m_config->set(QStringLiteral("card-bo/url"), url);
    CardBO& cardBo = makeClient();
    LogCapture log;
    cardBo.sendTransaction(makeTransaction(QStringLiteral("tr-1")));
    QVERIFY(attempted(QStringLiteral("tr-1"), 1));
    QCOMPARE(bookkeeping(m_file->row(QStringLiteral("tr-1"))),
        expected("PENDING", kMorning, kMorning.addSecs(60), 1, 0, "{}"));
    QCOMPARE(log.texts(QStringLiteral("[HttpClient] ERROR: Invalid URL : ")).size(), 1);
    QCOMPARE(log.texts(QStringLiteral("[HttpClient] Performing POST request : ")),
        QStringList { QStringLiteral("[HttpClient] Performing POST request : ") });
    QVERIFY(log.texts(kPrefix + "ERROR: Operation failed : (0) Invalid URL").size() == 1);
}

void TestCardBoUpload::backlogWithoutUrl()
{
    // No URL: every request fails at once, before anything is sent. What the case is about is thousands of runs in a
    // row, not the disk: the store goes to memory-backed files where the machine has them.
    m_config->set(QStringLiteral("card-bo/url"), QString());
    QTemporaryDir memory(QStringLiteral("/dev/shm/lane-upload-XXXXXX"));
    if (memory.isValid()) {
        m_file.reset();
        m_store.reset();
        m_path = memory.filePath(QStringLiteral("terminal.db"));
        m_store = std::make_unique<Database>(*m_config, m_path, clock());
        m_file = std::make_unique<StoreFile>(m_path);
    }
    const int backlog = 3000;
    m_file->addPending(backlog, kMorning);
    CardBO& cardBo = makeClient();

    LogCapture log;
    cardBo.sendTransaction(makeTransaction(QStringLiteral("tr-1")));
    // Each run starts from the event loop, not from within the call that handed the transaction over.
    QCOMPARE(m_file->count(QStringLiteral("sendAttempts > 0")), 0);
    QVERIFY(waitUntil([&] { return m_store->transNextDue().count == 0; }, 60000));
    QCOMPARE(m_file->count(QStringLiteral("sendStatus = 'PENDING' AND sendAttempts = 1 AND respStatus = 0 AND "
                                          "sendSchedDate = '2024-03-05T10:01:00'")),
        backlog + 1);
    QCOMPARE(log.texts(QStringLiteral("[HttpClient] ERROR: Invalid URL")).size(), backlog + 1);
    QCOMPARE(m_rig->cardBo().count(SimCardBo::Transaction), 0);

    // Closed before the memory directory goes.
    m_cardBo.reset();
    m_file.reset();
    m_store.reset();
}

QTEST_GUILESS_MAIN(TestCardBoUpload)
void TestCardBoUpload::hugeAnswerLeavesTransactionPending()
{
    // A server that answers the upload with 1 GiB: the answer is cut off as it arrives, nothing of it is taken for
    // an answer, and the transaction waits for its next attempt.
    EndlessAnswerServer server(qint64(1) << 30, false, m_certificates.serverConfiguration(false));
    QVERIFY(server.listen());
    m_config->set(QStringLiteral("card-bo/url"), server.url().toString());
    CardBO& cardBo = makeClient();
    LogCapture log;
    cardBo.sendTransaction(makeTransaction(QStringLiteral("tr-1")));
    QVERIFY(attempted(QStringLiteral("tr-1"), 1, 60000));
    QCOMPARE(bookkeeping(m_file->row(QStringLiteral("tr-1"))),
        expected("PENDING", kMorning, kMorning.addSecs(60), 1, 0, "{}"));
    QCOMPARE(log.texts(kPrefix + "ERROR: Operation failed : (0) " + HttpClient::answerTooLarge).size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(server.closed(), 1, 30000);
    QVERIFY(server.written() < (qint64(256) << 20));
}

#include "tst_cardbo_upload.moc"

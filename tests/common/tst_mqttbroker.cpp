#include "support/MqttBroker.h"
#include "support/WaitUntil.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>

namespace {

// What /proc tells of a process after its name: its state and its start time, which tells it from a later process
// given the same id; empty when there is no such process.
QList<QByteArray> procStat(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).simplified().split(' ');
    // Field 3 of the file is the state, field 22 the start time.
    if (fields.size() < 20)
        return {};
    return { fields.at(0), fields.at(19) };
}

// Whether the process that started at startTime still runs (a zombie has ended).
bool runs(qint64 pid, const QByteArray& startTime)
{
    const QList<QByteArray> stat = procStat(pid);
    return !stat.isEmpty() && stat.at(1) == startTime && stat.at(0) != "Z" && stat.at(0) != "X";
}

} // namespace

// The test broker that the MQTT tests' rigs start: it must not outlive a test program that a sanitizer aborts or a
// signal kills, which runs no destructor.
class TestMqttBroker : public QObject
{
    Q_OBJECT

private slots:
    void endsWithAKilledTestProgram();
    void cleanup();

private:
    qint64 m_broker = 0;
    QByteArray m_brokerStart;
};

void TestMqttBroker::endsWithAKilledTestProgram()
{
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(BROKER_CHILD), QStringList());
    QVERIFY(program.waitForStarted(WaitUntilDefaultMs));
    QTRY_VERIFY_WITH_TIMEOUT(program.canReadLine() || program.state() == QProcess::NotRunning, WaitUntilDefaultMs);
    m_broker = program.readLine().trimmed().toLongLong();
    QVERIFY(m_broker > 0);
    const QList<QByteArray> stat = procStat(m_broker);
    QVERIFY(!stat.isEmpty());
    m_brokerStart = stat.at(1);
    QVERIFY(runs(m_broker, m_brokerStart));

    // SIGKILL: nothing of the program runs any more.
    program.kill();
    QVERIFY(program.waitForFinished(WaitUntilDefaultMs));
    QCOMPARE(program.exitStatus(), QProcess::CrashExit);
    QTRY_VERIFY_WITH_TIMEOUT(!runs(m_broker, m_brokerStart), WaitUntilDefaultMs);
}

void TestMqttBroker::cleanup()
{
    // A broker left running by a failed test is ended here, not left to the machine.
    if (m_broker > 0 && runs(m_broker, m_brokerStart))
        ::kill(pid_t(m_broker), SIGKILL);
    m_broker = 0;
}

QTEST_GUILESS_MAIN(TestMqttBroker)
#include "tst_mqttbroker.moc"

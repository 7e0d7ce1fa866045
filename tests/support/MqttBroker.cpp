#include "support/MqttBroker.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

// A broker process that ends with the test program: a program killed by a signal or aborted by a sanitizer runs no
// destructor, and its broker would run on for good. The signal is sent when the thread that started the broker ends,
// which for the tests is their main thread.
class BrokerProcess : public QProcess
{
public:
    BrokerProcess()
        : m_parent(::getpid())
    {
    }

protected:
    void setupChildProcess() override
    {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The test program may have died before the line above.
        if (::getppid() != m_parent)
            ::_exit(1);
    }

private:
    const pid_t m_parent;
};

quint16 freePort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

} // namespace

MqttBroker::MqttBroker(bool allowAnonymous)
    : m_allowAnonymous(allowAnonymous)
{
}

MqttBroker::~MqttBroker()
{
    stop();
}

bool MqttBroker::start()
{
    if (isRunning())
        return true;
    if (m_port != 0) {
        // The same port again; give the kernel a moment should it still hold it.
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (launch())
                return true;
            QThread::msleep(50);
        }
        return false;
    }
    // Another test may take the port between our probe and the broker's bind: try a few.
    for (int attempt = 0; attempt < 10; ++attempt) {
        m_port = freePort();
        if (m_port != 0 && launch())
            return true;
    }
    m_port = 0;
    return false;
}

void MqttBroker::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_log += m_process->readAll();
    m_process.reset();
}

bool MqttBroker::restart()
{
    stop();
    return start();
}

bool MqttBroker::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

qint64 MqttBroker::processId() const
{
    return isRunning() ? m_process->processId() : 0;
}

QByteArray MqttBroker::log() const
{
    if (m_process)
        m_log += m_process->readAll();
    return m_log;
}

bool MqttBroker::launch()
{
    if (!m_dir.isValid())
        return false;
    const QString config = m_dir.filePath(QStringLiteral("mosquitto.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(QStringLiteral("listener %1 127.0.0.1\n").arg(m_port).toUtf8());
    file.write(m_allowAnonymous ? "allow_anonymous true\n" : "allow_anonymous false\n");
    file.write("persistence false\n"
               // One copy per message for a client whose subscriptions overlap.
               "allow_duplicate_messages false\n"
               // Requests and answers are small packets; don't hold them back for delayed acknowledgements.
               "set_tcp_nodelay true\n"
               "log_dest stderr\n"
               "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n");
    // Started as root, mosquitto changes to a user of its own, and the kernel then forgets the signal that ends it
    // with the test program: it keeps the user it was started as.
    if (::geteuid() == 0)
        file.write("user root\n");
    file.close();

    m_process = std::make_unique<BrokerProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(QStringLiteral("/usr/sbin/mosquitto"), { QStringLiteral("-c"), config });
    if (!m_process->waitForStarted(5000)) {
        m_process.reset();
        return false;
    }

    // A broker that failed to bind exits, while another process may answer on the port: wait for
    // this broker to report itself running before probing.
    const int logStart = m_log.size();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        if (m_process->state() != QProcess::Running)
            break;
        m_process->waitForReadyRead(50);
        m_log += m_process->readAll();
        if (m_log.indexOf(" running", logStart) < 0)
            continue;
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        if (probe.waitForConnected(200)) {
            probe.disconnectFromHost();
            return true;
        }
        QThread::msleep(20);
    }
    // Did not come up, most likely because the port is taken.
    stop();
    return false;
}

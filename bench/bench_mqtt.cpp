// Round trip of one request through a local mosquitto broker to a responder and back: the
// terminal's MqttClient::executeRpc on the Qt event loop, beside a plain libmosquitto client doing
// the same request and response with its own poll loop. Both run in the same process against the
// same broker and responder, so their ratio compares across machines.

#include "common/MosquittoClient.h"
#include "common/MqttClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace {

const char* const Base = "bench/rfid/card/read";
const QByteArray RequestPayload("{\"template\":\"auto\",\"usageLogs\":1,\"topupLogs\":0}");
const QByteArray ResponsePayload("{\"completed\":true,\"data\":{\"uid\":\"04A1B2C3D4E5F6\",\"type\":4}}");

// The benchmark's own broker on a free loopback port, ended by its process id. It writes without
// Nagle's delay, as the clients do, so that TCP's delayed acknowledgements do not mask the clients.
class Broker
{
public:
    bool start()
    {
        QTcpServer probe;
        if (!m_dir.isValid() || !probe.listen(QHostAddress::LocalHost, 0))
            return false;
        m_port = probe.serverPort();
        probe.close();
        const QString config = m_dir.filePath(QStringLiteral("mosquitto.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\n"
                                  "log_dest stderr\nlog_type information\nset_tcp_nodelay true\n")
                       .arg(m_port)
                       .toUtf8());
        file.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("/usr/sbin/mosquitto"), { QStringLiteral("-c"), config });
        QByteArray log;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000 && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(50);
            log += m_process.readAll();
            if (!log.contains(" running"))
                continue;
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            if (socket.waitForConnected(200))
                return true;
        }
        std::fprintf(stderr, "mosquitto did not start:\n%s\n", log.constData());
        return false;
    }

    ~Broker()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    quint16 port() const { return m_port; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

// Drives one libmosquitto client by poll(): what a plain C client of the library does.
void pump(mosquitto* mosq, int timeoutMillis)
{
    const int socket = mosquitto_socket(mosq);
    if (socket < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMillis));
        return;
    }
    pollfd fd { socket, static_cast<short>(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0 };
    if (poll(&fd, 1, timeoutMillis) > 0) {
        if (fd.revents & (POLLIN | POLLHUP | POLLERR))
            mosquitto_loop_read(mosq, 1);
        if ((fd.revents & POLLOUT) && mosquitto_socket(mosq) >= 0)
            mosquitto_loop_write(mosq, 1);
    }
    if (mosquitto_socket(mosq) >= 0 && mosquitto_want_write(mosq))
        mosquitto_loop_write(mosq, 1);
    mosquitto_loop_misc(mosq);
}

// The device service: answers every request under Base on its response topic, on its own thread.
class Responder
{
public:
    bool start(quint16 port)
    {
        m_mosq = mosquitto_new("bench-responder", true, this);
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(m_mosq, [](mosquitto* mosq, void*, int rc) {
            if (rc == 0)
                mosquitto_subscribe(mosq, nullptr, (std::string(Base) + "/request/+").c_str(), 1);
        });
        mosquitto_subscribe_callback_set(m_mosq,
            [](mosquitto*, void* self, int, int, const int*) { static_cast<Responder*>(self)->m_ready = true; });
        mosquitto_message_callback_set(m_mosq, [](mosquitto* mosq, void*, const mosquitto_message* message) {
            std::string topic(message->topic);
            const auto at = topic.rfind("/request/");
            if (at == std::string::npos)
                return;
            topic.replace(at, 9, "/response/");
            mosquitto_publish(
                mosq, nullptr, topic.c_str(), ResponsePayload.size(), ResponsePayload.constData(), 1, false);
        });
        if (mosquitto_connect_async(m_mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS)
            return false;
        m_thread = std::thread([this] {
            while (!m_stop)
                pump(m_mosq, 50);
        });
        for (int i = 0; i < 500 && !m_ready; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_ready;
    }

    ~Responder()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_mosq)
            mosquitto_destroy(m_mosq);
    }

private:
    mosquitto* m_mosq = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_ready { false };
    std::atomic<bool> m_stop { false };
};

quint16 g_port = 0;

void BM_ExecuteRpc(benchmark::State& state)
{
    manager::MqttClient client;
    client.setPort(g_port);
    client.setClientId(QStringLiteral("bench-terminal"));
    bool connected = false;
    QObject::connect(&client, &manager::MqttClient::connected, [&connected] { connected = true; });
    client.connect();
    QElapsedTimer limit;
    limit.start();
    while (!connected && limit.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    if (!connected) {
        state.SkipWithError("MqttClient not connected");
        return;
    }

    const QJsonObject request { { QStringLiteral("template"), QStringLiteral("auto") },
        { QStringLiteral("usageLogs"), 1 }, { QStringLiteral("topupLogs"), 0 } };
    int id = 0;
    for (auto _ : state) {
        bool settled = false;
        bool answered = false;
        client.executeRpc(QString::fromLatin1(Base), QString::number(++id), request)
            .done([&](QJsonValue) { settled = answered = true; })
            .fail([&](QJsonValue) { settled = true; });
        while (!settled)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (!answered) {
            state.SkipWithError("executeRpc was rejected");
            break;
        }
    }
    client.disconnect();
}

struct PlainState
{
    bool connected = false;
    std::string expected;
    bool answered = false;
};

void BM_PlainLibmosquitto(benchmark::State& state)
{
    PlainState plain;
    mosquitto* mosq = mosquitto_new("bench-plain", true, &plain);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(
        mosq, [](mosquitto*, void* self, int rc) { static_cast<PlainState*>(self)->connected = rc == 0; });
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message* message) {
        auto* plain = static_cast<PlainState*>(self);
        if (plain->expected == message->topic)
            plain->answered = true;
    });
    mosquitto_connect_async(mosq, "127.0.0.1", g_port, 60);
    QElapsedTimer limit;
    limit.start();
    while (!plain.connected && limit.elapsed() < 5000)
        pump(mosq, 10);
    if (!plain.connected) {
        state.SkipWithError("plain client not connected");
        mosquitto_destroy(mosq);
        return;
    }

    int id = 0;
    for (auto _ : state) {
        const std::string key = "p" + std::to_string(++id);
        const std::string response = std::string(Base) + "/response/" + key;
        const std::string requestTopic = std::string(Base) + "/request/" + key;
        plain.expected = response;
        plain.answered = false;
        mosquitto_subscribe(mosq, nullptr, response.c_str(), 1);
        mosquitto_publish(
            mosq, nullptr, requestTopic.c_str(), RequestPayload.size(), RequestPayload.constData(), 1, false);
        limit.restart();
        while (!plain.answered && limit.elapsed() < 3000)
            pump(mosq, 100);
        mosquitto_unsubscribe(mosq, nullptr, response.c_str());
        if (!plain.answered) {
            state.SkipWithError("no answer within 3000 ms");
            break;
        }
    }
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
}

// Medians of a few repetitions: a round trip through the broker shares the machine with others.
BENCHMARK(BM_ExecuteRpc)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly();
BENCHMARK(BM_PlainLibmosquitto)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly();

// Prints the usual table and keeps each benchmark's median real time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred) {
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
                cpuTimes[run.run_name.function_name] = run.GetAdjustedCPUTime();
            }
        }
    }
    std::map<std::string, double> times;
    std::map<std::string, double> cpuTimes;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The per-request debug lines are built but not written, as at the terminal's usual log level;
    // the connection's information lines would only interleave with the table.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    manager::MosquittoClient::initLibrary();

    benchmark::Initialize(&argc, argv);
    Broker broker;
    if (!broker.start())
        return 1;
    g_port = broker.port();
    Responder responder;
    if (!responder.start(g_port)) {
        std::fprintf(stderr, "the responder did not subscribe\n");
        return 1;
    }

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto find = [](const std::map<std::string, double>& times, const std::string& name) {
        const auto it = times.find(name);
        return it != times.end() ? it->second : 0.0;
    };
    const double rpc = find(reporter.times, "BM_ExecuteRpc");
    const double plain = find(reporter.times, "BM_PlainLibmosquitto");
    const double rpcCpu = find(reporter.cpuTimes, "BM_ExecuteRpc");
    const double plainCpu = find(reporter.cpuTimes, "BM_PlainLibmosquitto");
    if (rpc <= 0 || plain <= 0) {
        std::fprintf(stderr, "missing a measurement; no ratio\n");
        return 1;
    }
    std::printf("executeRpc round trip (median):          %10.1f us\n", rpc);
    std::printf("plain libmosquitto round trip (median):  %10.1f us\n", plain);
    std::printf("ratio executeRpc / plain:                %10.2f\n", rpc / plain);
    if (plainCpu > 0) {
        std::printf("client CPU per round trip (median):      %10.1f us / %.1f us, ratio %.2f\n", rpcCpu, plainCpu,
            rpcCpu / plainCpu);
    }
    return 0;
}

// Round trip of one request through a local mosquitto broker to a responder and back: the
// terminal's MqttClient::executeRpc on the Qt event loop, beside a plain libmosquitto client doing
// the same request and response with its own poll loop. Both run in the same process against the
// same broker and responder, so their ratio compares across machines. The "allocs" column counts the
// memory allocations of the client's thread per round trip.
//
// With --client=rpc or --client=plain and --round-trips=N it runs N round trips of that client alone,
// without the benchmark library, so that a tracer sees a fixed amount of work: the system calls of the
// client's thread per round trip are those of "strace -c bench_mqtt --client=rpc --round-trips=N" less
// those of the same run with N = 0, divided by N (strace without -f follows the main thread only).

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
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

// Every allocation of this process goes through these, which count those of the calling thread. Not
// with a sanitizer, which brings its own allocator.
#if !defined(__SANITIZE_ADDRESS__)
namespace {
thread_local unsigned long long t_allocations = 0;
} // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);

void* malloc(size_t size)
{
    ++t_allocations;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    ++t_allocations;
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size)
{
    ++t_allocations;
    return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size)
{
    ++t_allocations;
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    ++t_allocations;
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** pointer, size_t alignment, size_t size)
{
    ++t_allocations;
    *pointer = __libc_memalign(alignment, size);
    return *pointer ? 0 : ENOMEM;
}

void free(void* pointer)
{
    __libc_free(pointer);
}
}

static unsigned long long allocations()
{
    return t_allocations;
}
#else
static unsigned long long allocations()
{
    return 0;
}
#endif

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

// The terminal's client, connected, sending one request after the other.
class RpcClient
{
public:
    bool connect()
    {
        m_client.setPort(g_port);
        m_client.setClientId(QStringLiteral("bench-terminal"));
        bool connected = false;
        QObject::connect(&m_client, &manager::MqttClient::connected, [&connected] { connected = true; });
        m_client.connect();
        QElapsedTimer limit;
        limit.start();
        while (!connected && limit.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        return connected;
    }

    ~RpcClient() { m_client.disconnect(); }

    // False when the request was rejected.
    bool roundTrip()
    {
        bool settled = false;
        bool answered = false;
        m_client.executeRpc(QString::fromLatin1(Base), QString::number(++m_id), m_request)
            .done([&](QJsonValue) { settled = answered = true; })
            .fail([&](QJsonValue) { settled = true; });
        while (!settled)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return answered;
    }

private:
    manager::MqttClient m_client;
    const QJsonObject m_request { { QStringLiteral("template"), QStringLiteral("auto") },
        { QStringLiteral("usageLogs"), 1 }, { QStringLiteral("topupLogs"), 0 } };
    int m_id = 0;
};

// A plain libmosquitto client: subscribes the response topic, publishes the request, polls until
// the answer is in and unsubscribes.
class PlainClient
{
public:
    bool connect()
    {
        m_mosq = mosquitto_new("bench-plain", true, this);
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(
            m_mosq, [](mosquitto*, void* self, int rc) { static_cast<PlainClient*>(self)->m_connected = rc == 0; });
        mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* message) {
            auto* plain = static_cast<PlainClient*>(self);
            if (plain->m_expected == message->topic)
                plain->m_answered = true;
        });
        mosquitto_connect_async(m_mosq, "127.0.0.1", g_port, 60);
        QElapsedTimer limit;
        limit.start();
        while (!m_connected && limit.elapsed() < 5000)
            pump(m_mosq, 10);
        return m_connected;
    }

    ~PlainClient()
    {
        if (!m_mosq)
            return;
        if (m_connected)
            mosquitto_disconnect(m_mosq);
        mosquitto_destroy(m_mosq);
    }

    // False when no answer came within 3000 ms.
    bool roundTrip()
    {
        const std::string key = "p" + std::to_string(++m_id);
        const std::string response = std::string(Base) + "/response/" + key;
        const std::string requestTopic = std::string(Base) + "/request/" + key;
        m_expected = response;
        m_answered = false;
        mosquitto_subscribe(m_mosq, nullptr, response.c_str(), 1);
        mosquitto_publish(
            m_mosq, nullptr, requestTopic.c_str(), RequestPayload.size(), RequestPayload.constData(), 1, false);
        QElapsedTimer limit;
        limit.start();
        while (!m_answered && limit.elapsed() < 3000)
            pump(m_mosq, 100);
        mosquitto_unsubscribe(m_mosq, nullptr, response.c_str());
        return m_answered;
    }

private:
    mosquitto* m_mosq = nullptr;
    bool m_connected = false;
    std::string m_expected;
    bool m_answered = false;
    int m_id = 0;
};

template<class Client> void runRoundTrips(benchmark::State& state, const char* name)
{
    Client client;
    if (!client.connect()) {
        state.SkipWithError((std::string(name) + " not connected").c_str());
        return;
    }
    const unsigned long long allocationsBefore = allocations();
    for (auto _ : state) {
        if (!client.roundTrip()) {
            state.SkipWithError((std::string(name) + ": no answer").c_str());
            break;
        }
    }
    state.counters["allocs"]
        = benchmark::Counter(double(allocations() - allocationsBefore), benchmark::Counter::kAvgIterations);
}

void BM_ExecuteRpc(benchmark::State& state)
{
    runRoundTrips<RpcClient>(state, "executeRpc");
}

void BM_PlainLibmosquitto(benchmark::State& state)
{
    runRoundTrips<PlainClient>(state, "plain client");
}

// N round trips of one client with nothing else going on; 0 for the set-up alone.
template<class Client> int fixedRoundTrips(int count)
{
    Client client;
    if (!client.connect()) {
        std::fprintf(stderr, "not connected\n");
        return 1;
    }
    const unsigned long long allocationsBefore = allocations();
    for (int i = 0; i < count; ++i) {
        if (!client.roundTrip()) {
            std::fprintf(stderr, "no answer\n");
            return 1;
        }
    }
    if (count > 0)
        std::printf(
            "%d round trips, %.1f allocations each\n", count, double(allocations() - allocationsBefore) / count);
    return 0;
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
                const auto counter = run.counters.find("allocs");
                if (counter != run.counters.end())
                    allocations[run.run_name.function_name] = counter->second.value;
            }
        }
    }
    std::map<std::string, double> times;
    std::map<std::string, double> cpuTimes;
    std::map<std::string, double> allocations;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Debug lines are filtered out, as at the terminal's usual log level; the connection's
    // information lines would only interleave with the table.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    manager::MosquittoClient::initLibrary();

    std::string fixedClient;
    int fixedCount = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--client=", 9) == 0)
            fixedClient = argv[i] + 9;
        else if (std::strncmp(argv[i], "--round-trips=", 14) == 0)
            fixedCount = std::atoi(argv[i] + 14);
    }
    if (fixedCount < 0)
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

    if (fixedCount >= 0) {
        if (fixedClient == "rpc")
            return fixedRoundTrips<RpcClient>(fixedCount);
        if (fixedClient == "plain")
            return fixedRoundTrips<PlainClient>(fixedCount);
        std::fprintf(stderr, "--round-trips needs --client=rpc or --client=plain\n");
        return 2;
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
    const double rpcAllocations = find(reporter.allocations, "BM_ExecuteRpc");
    const double plainAllocations = find(reporter.allocations, "BM_PlainLibmosquitto");
    if (plainAllocations > 0) {
        std::printf("client allocations per round trip:       %10.1f / %.1f\n", rpcAllocations, plainAllocations);
    }
    return 0;
}

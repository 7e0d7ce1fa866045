// Time from a changed loop word in the simulated barrier controller to the barrier's loopAChanged, with the poll run
// at once (the poll interval left out): one read of the status block over Modbus TCP and the barrier's handling of
// the answer. Beside it, in the same run against the same controller, a bare QModbusTcpClient reads the same six
// registers; the ratio of the two compares across machines. Controller and clients share the event loop, as every
// figure of both.

#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "lane/Barrier.h"
#include "tools/SimBarrier.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QModbusDataUnit>
#include <QModbusReply>
#include <QModbusTcpClient>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

SimBarrier* g_controller = nullptr;

// Runs the event loop until the predicate holds; false after 3000 ms.
bool spin(const std::function<bool()>& done)
{
    QElapsedTimer limit;
    limit.start();
    // Wakes the loop so the limit holds when no event comes.
    QTimer wake;
    wake.start(20);
    while (!done()) {
        if (limit.hasExpired(3000))
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void BM_LoopWordToSignal(benchmark::State& state)
{
    QTemporaryDir dir;
    Config config(dir.filePath(QStringLiteral("gui.conf")), ConfigDefaults::table());
    config.set(
        QStringLiteral("barrier/url"), QString(QStringLiteral("127.0.0.1:") + QString::number(g_controller->port())));
    manager::Barrier barrier(config);
    // Only the polls the benchmark runs.
    barrier.setPollInterval(3600 * 1000);
    // Ready comes with the controller's first answer, which only a poll brings.
    if (!spin([&] { return barrier.pollNow(); })
        || !spin([&] { return !barrier.isPolling() && barrier.state() == manager::Barrier::Ready; })) {
        state.SkipWithError("the barrier did not connect");
        return;
    }
    int changes = 0;
    QObject::connect(&barrier, &manager::Barrier::loopAChanged, [&changes] { ++changes; });
    bool vehicle = barrier.loopA();
    for (auto _ : state) {
        vehicle = !vehicle;
        const int before = changes;
        g_controller->setMode(SimBarrier::LoopAVehicle, vehicle);
        if (!barrier.pollNow() || !spin([&] { return changes > before; })) {
            state.SkipWithError("no loopAChanged");
            break;
        }
    }
}

void BM_BareRead(benchmark::State& state)
{
    QModbusTcpClient client;
    client.setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
    client.setConnectionParameter(QModbusDevice::NetworkPortParameter, g_controller->port());
    client.connectDevice();
    if (!spin([&] { return client.state() == QModbusDevice::ConnectedState; })) {
        state.SkipWithError("the client did not connect");
        return;
    }
    const QModbusDataUnit block(QModbusDataUnit::HoldingRegisters, 1, 6);
    for (auto _ : state) {
        QModbusReply* reply = client.sendReadRequest(block, 1);
        if (!reply || !spin([reply] { return reply->isFinished(); }) || reply->error() != QModbusDevice::NoError) {
            state.SkipWithError("the read failed");
            break;
        }
        benchmark::DoNotOptimize(reply->result().value(5));
        delete reply;
    }
}

// Medians of a few repetitions: both share the machine with others.
BENCHMARK(BM_LoopWordToSignal)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly();
BENCHMARK(BM_BareRead)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly();

// Prints the usual table and keeps each benchmark's median real time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred)
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The barrier's and the controller's lines would only interleave with the table.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    benchmark::Initialize(&argc, argv);

    SimBarrier::Options options;
    options.port = 0;
    SimBarrier controller(options);
    controller.start({}, 0);
    if (!controller.isReady()) {
        std::fprintf(stderr, "the simulated controller does not listen\n");
        return 1;
    }
    g_controller = &controller;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto find = [&reporter](const std::string& name) {
        const auto it = reporter.times.find(name);
        return it != reporter.times.end() ? it->second : 0.0;
    };
    const double signal = find("BM_LoopWordToSignal");
    const double bare = find("BM_BareRead");
    if (signal <= 0 || bare <= 0) {
        std::fprintf(stderr, "missing a measurement; no ratio\n");
        return 1;
    }
    std::printf("loop word change to loopAChanged (median):  %10.1f us\n", signal);
    std::printf("bare QModbusTcpClient read (median):         %10.1f us\n", bare);
    std::printf("ratio barrier / bare read:                   %10.2f\n", signal / bare);
    return 0;
}

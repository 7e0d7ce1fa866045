// Cost of settling a deferred result with one done callback on one thread, beside a direct and a queued Qt
// signal to one slot and a one-shot signal connection (connect a functor, emit once, disconnect: what a single
// deferred result replaces) measured in the same run; every figure is printed as a ratio to the direct signal.

#include "common/QDeferred.h"
#include "common/QDeferredWait.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class Sender : public QObject
{
    Q_OBJECT

signals:
    void fired(int value);
};

class Receiver : public QObject
{
    Q_OBJECT

public slots:
    void take(int value) { sum += value; }

public:
    long long sum = 0;
};

void DirectSignal(benchmark::State& state)
{
    Sender sender;
    Receiver receiver;
    QObject::connect(&sender, &Sender::fired, &receiver, &Receiver::take, Qt::DirectConnection);
    int value = 0;
    for (auto _ : state)
        emit sender.fired(++value);
    benchmark::DoNotOptimize(receiver.sum);
}

void QueuedSignal(benchmark::State& state)
{
    Sender sender;
    Receiver receiver;
    QObject::connect(&sender, &Sender::fired, &receiver, &Receiver::take, Qt::QueuedConnection);
    int value = 0;
    for (auto _ : state) {
        emit sender.fired(++value);
        QCoreApplication::sendPostedEvents();
    }
    benchmark::DoNotOptimize(receiver.sum);
}

void OneShotSignal(benchmark::State& state)
{
    Sender sender;
    long long sum = 0;
    int value = 0;
    for (auto _ : state) {
        const QMetaObject::Connection connection
            = QObject::connect(&sender, &Sender::fired, [&sum](int result) { sum += result; });
        emit sender.fired(++value);
        QObject::disconnect(connection);
    }
    benchmark::DoNotOptimize(sum);
}

void DeferredResolveDone(benchmark::State& state)
{
    long long sum = 0;
    int value = 0;
    for (auto _ : state) {
        QDeferred<int> deferred;
        deferred.done([&sum](int result) { sum += result; });
        deferred.resolve(++value);
    }
    benchmark::DoNotOptimize(sum);
}

// The same wait made of a one-shot connection and a QTimer of its own, as MQTT requests were.
void SignalWithQTimer(benchmark::State& state)
{
    Sender sender;
    long long sum = 0;
    int value = 0;
    for (auto _ : state) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [&sum] { sum -= 1; });
        timer.start(3000);
        const QMetaObject::Connection connection = QObject::connect(&sender, &Sender::fired, [&](int result) {
            timer.stop();
            sum += result;
        });
        emit sender.fired(++value);
        QObject::disconnect(connection);
    }
    benchmark::DoNotOptimize(sum);
}

// A wait with a time limit that its answer settles first: what each MQTT request holds.
void DeferredWaitWithTimeLimit(benchmark::State& state)
{
    long long sum = 0;
    int value = 0;
    for (auto _ : state) {
        QDeferredWait<int> wait;
        wait.expireAfter(3000, [](const QDeferredWait<int>& expired) { expired.reject(-1); });
        wait.result().done([&sum](int result) { sum += result; });
        wait.resolve(++value);
    }
    benchmark::DoNotOptimize(sum);
}

BENCHMARK(DirectSignal);
BENCHMARK(QueuedSignal);
BENCHMARK(OneShotSignal);
BENCHMARK(DeferredResolveDone);
BENCHMARK(SignalWithQTimer);
BENCHMARK(DeferredWaitWithTimeLimit);

// Prints the usual table and keeps the time per iteration of each benchmark for the ratios.
class CollectingReporter : public benchmark::ConsoleReporter
{
public:
    CollectingReporter()
        : ConsoleReporter(OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run>& reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }

    std::map<std::string, double> nanoseconds;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto baseline = reporter.nanoseconds.find("DirectSignal");
    if (baseline == reporter.nanoseconds.end() || baseline->second <= 0) {
        std::printf("No DirectSignal baseline in this run; no ratios.\n");
        return 0;
    }
    std::printf("\nRatio to a direct signal to one slot (%.1f ns):\n", baseline->second);
    for (const char* name : { "DirectSignal", "QueuedSignal", "OneShotSignal", "DeferredResolveDone",
             "SignalWithQTimer", "DeferredWaitWithTimeLimit" }) {
        const auto found = reporter.nanoseconds.find(name);
        if (found != reporter.nanoseconds.end())
            std::printf("  %-26s %10.1f ns  x%.2f\n", name, found->second, found->second / baseline->second);
    }
    std::fflush(stdout);
    return 0;
}

#include "bench_deferred.moc"

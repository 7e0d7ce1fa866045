// One camera push, a plate reading with a 200 KB scene image, from a simulated camera's own address to the
// terminal: through the camera manager's listener, its routing by address and the camera's parsing up to
// processDataFinished, beside the bare HTTP listener's requestReceived for the same push. Both run in the same
// process, from the same sender with the same bytes, so their ratio is what the terminal adds to receiving the push
// and compares across machines.

#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "common/HttpServer.h"
#include "common/MqttClient.h"
#include "lane/CameraManager.h"
#include "system/Ethernet.h"
#include "system/IPv4.h"
#include "system/Network.h"
#include "tools/SimCameras.h"
#include "tools/SimHttp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int ImageBytes = 200 * 1024;

bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.hasExpired(timeoutMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// The terminal's side with one plate camera, and the camera it talks to.
class Lane
{
public:
    bool start()
    {
        SimCameras::Options options;
        options.names = QStringList { QStringLiteral("alpr1") };
        m_sims = std::make_unique<SimCameras>(options);
        m_sims->start({}, 0);
        if (!m_sims->isReady() || !m_dir.isValid())
            return false;
        QFile settings(m_dir.filePath(QStringLiteral("cameraSettings.json")));
        if (!settings.open(QIODevice::WriteOnly))
            return false;
        settings.write(R"({"alpr":{"result_push":{"enabled":1,"url_path":"/alpr/plate"}}})");
        settings.close();

        m_config = std::make_unique<Config>(m_dir.filePath(QStringLiteral("gui.conf")), ConfigDefaults::table());
        m_config->set(QStringLiteral("cameras/alpr1"), camera().url().toString());
        m_config->set(QStringLiteral("cameras/serverPort"), 0);
        m_network = std::make_unique<manager::Network>(m_mqtt, QStringLiteral("bench/network"));
        m_manager = std::make_unique<manager::CameraManager>(*m_config, m_mqtt, *m_network, nullptr, m_dir.path());
        // The address as the network service would report it.
        m_network->ethernet()->ipv4()->setAddress(QStringLiteral("127.0.0.1"));
        if (!spinUntil([this] { return !camera().pushUrl().isEmpty(); }))
            return false;
        RUDCamera* client = m_manager->find(QStringLiteral("alpr1"));
        if (!client)
            return false;
        QObject::connect(client, &RUDCamera::processDataFinished,
            [this](const RUDCamera::Result& result) { m_finished += result.reading ? 1 : 0; });

        m_bare.listen(0);
        QObject::connect(&m_bare, &HttpServer::requestReceived, [this] { ++m_received; });

        camera().setImageBytes(ImageBytes);
        m_body = QJsonDocument(camera().reading(QStringLiteral("bench"))).toJson(QJsonDocument::Compact);
        return m_bare.serverPort() != 0;
    }

    SimCamera& camera() const { return *m_sims->camera(QStringLiteral("alpr1")); }
    QUrl managerUrl() const { return url(m_manager->serverPort()); }
    QUrl bareUrl() const { return url(m_bare.serverPort()); }

    // One push to the listener at url, until counter has counted it.
    bool push(const QUrl& target, const int& counter)
    {
        const int before = counter;
        simHttpPost(m_sims.get(), camera().address(), target, m_body);
        return spinUntil([&] { return counter > before; });
    }
    const int& finished() const { return m_finished; }
    const int& received() const { return m_received; }

private:
    static QUrl url(quint16 port) { return QUrl(QStringLiteral("http://127.0.0.1:%1/alpr/plate").arg(port)); }

    QTemporaryDir m_dir;
    std::unique_ptr<SimCameras> m_sims;
    manager::MqttClient m_mqtt;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<manager::Network> m_network;
    std::unique_ptr<manager::CameraManager> m_manager;
    HttpServer m_bare;
    QByteArray m_body;
    int m_finished = 0;
    int m_received = 0;
};

Lane* g_lane = nullptr;

void BM_CameraPush(benchmark::State& state)
{
    for (auto _ : state) {
        if (!g_lane->push(g_lane->managerUrl(), g_lane->finished())) {
            state.SkipWithError("no reading");
            break;
        }
    }
}

void BM_BareListener(benchmark::State& state)
{
    for (auto _ : state) {
        if (!g_lane->push(g_lane->bareUrl(), g_lane->received())) {
            state.SkipWithError("no request");
            break;
        }
    }
}

// Medians of a few repetitions: each push opens a connection and shares the machine with others.
BENCHMARK(BM_CameraPush)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly();
BENCHMARK(BM_BareListener)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly();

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
    // Debug and information lines filtered out, as at the terminal's usual level for a busy lane; they would only
    // interleave with the table.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    benchmark::Initialize(&argc, argv);

    Lane lane;
    if (!lane.start()) {
        std::fprintf(stderr, "the camera was not configured\n");
        return 1;
    }
    g_lane = &lane;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto find = [&reporter](const std::string& name) {
        const auto it = reporter.times.find(name);
        return it != reporter.times.end() ? it->second : 0.0;
    };
    const double camera = find("BM_CameraPush");
    const double bare = find("BM_BareListener");
    if (camera <= 0 || bare <= 0) {
        std::fprintf(stderr, "missing a measurement; no ratio\n");
        return 1;
    }
    std::printf("camera push to processDataFinished (median):   %10.1f us\n", camera);
    std::printf("same push to the bare listener (median):       %10.1f us\n", bare);
    std::printf("ratio camera push / bare listener:             %10.2f\n", camera / bare);
    return 0;
}

// Draining a backlog of 10,000 card transactions through the card back-office client as the terminal does it: each
// taken from the store as the next due one, uploaded over HTTPS with the client certificate and the API key to the
// simulated card back office, which accepts it at once, and its outcome written back to the store, one after the
// other. Beside it, in the same run, two baselines of the same work without the client: the bare QtSql loop that
// selects the next due row and updates it, on a file of its own made the same way, and the bare HTTP client posting
// the same bodies one after another to a back office of its own. The wall times and the ratios of the client to the
// SQL loop and to both baselines together are printed, so the figures compare across machines and disks.
//
//   bench_cardbo [--transactions=N]

#include "backend/CardBO.h"
#include "backend/Database.h"
#include "backend/TerminalView.h"
#include "bench/BareStore.h"
#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "common/HttpClient.h"
#include "tools/SimCardBo.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

using BareStore::drainBare;
using BareStore::kBase;
using BareStore::prepare;

// The terminal as the client reads it; nothing of it matters to an upload.
class BenchTerminal : public Backend::TerminalView
{
public:
    QString serialNum() const override { return QStringLiteral("SN-BENCH"); }
    QString customsId() const override { return QStringLiteral("12"); }
    QString locationId() const override { return QStringLiteral("7"); }
    QString type() const override { return QStringLiteral("CARD_VENDING_MACHINE"); }
    QString cardLevel() const override { return QStringLiteral("OK"); }
    int uptime() const override { return 0; }
    Devices deviceStates() const override { return {}; }
    QList<Camera> cameraStates() const override { return {}; }
    Network networkSettings() const override { return {}; }
    QString softwareVersion() const override { return QStringLiteral("1.0.0"); }
    void startSoftwareUpdate(const QString&, const QString&, const QString&) override { }
    Backend::ESB* esb() const override { return nullptr; }
};

bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.hasExpired(timeoutMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// A back office of its own on a port picked at start, with a throw-away PKI.
std::unique_ptr<SimCardBo> startBackOffice()
{
    SimCardBo::Options options;
    options.apiKey = QStringLiteral("bench-key");
    auto backOffice = std::make_unique<SimCardBo>(options);
    backOffice->start({}, 0);
    if (!backOffice->isReady() || backOffice->port() == 0)
        return nullptr;
    return backOffice;
}

void useBackOffice(Config& config, const SimCardBo& backOffice)
{
    config.set(QStringLiteral("card-bo/url"), backOffice.url().toString());
    config.set(QStringLiteral("card-bo/rootCA"), backOffice.pkiFile(QStringLiteral("ca.crt")));
    config.set(QStringLiteral("card-bo/pubCert"), backOffice.pkiFile(QStringLiteral("client.crt")));
    config.set(QStringLiteral("card-bo/privKey"), backOffice.pkiFile(QStringLiteral("client.key")));
}

// The backlog but one already stored; the last is handed over as a passage hands it over, which starts the drain.
// Returns the number the back office accepted, each once, one at a time, with every outcome in the store.
int drainThroughClient(Config& config, const QString& path, SimCardBo& backOffice, int count)
{
    useBackOffice(config, backOffice);
    Backend::Database store(config, path, &QDateTime::currentDateTime);
    store.setParam(QStringLiteral("apiKey"), backOffice.apiKey());
    BenchTerminal terminal;
    Backend::CardBO::Timing timing;
    timing.firstTickMs = 24 * 3600 * 1000; // uploads only: no registration, no heartbeat
    Backend::CardBO cardBo(config, store, terminal, timing, &QDateTime::currentDateTime);

    cardBo.sendTransaction(Backend::Transaction::create(
        Backend::Transaction::Scan, QStringLiteral("SN-BENCH"), QStringLiteral("CARD-LAST"), QString()));
    const bool drained = spinUntil([&] { return backOffice.acceptedUids().size() >= count; }, 30 * 60 * 1000)
        && spinUntil([&] { return store.transCount(QStringLiteral("PENDING")) == 0; }, 30000);
    if (!drained || backOffice.maxInFlight(SimCardBo::Transaction) != 1
        || store.transCount(QStringLiteral("OK")) != count)
        return 0;
    return backOffice.acceptedUids().size();
}

// The same uploads by the bare HTTP client, set up as the back-office client sets it up, each posted when the last
// is answered. Returns the number answered 201.
int postBare(Config& config, SimCardBo& backOffice, int count)
{
    useBackOffice(config, backOffice);
    HttpClient client;
    client.setTLSRootCA(backOffice.pkiFile(QStringLiteral("ca.crt")));
    client.setTLSCert(backOffice.pkiFile(QStringLiteral("client.crt")));
    client.setTLSKey(backOffice.pkiFile(QStringLiteral("client.key")));
    client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    client.setHeader(QStringLiteral("Connection"), QStringLiteral("keep-alive"));
    client.setHeader(QStringLiteral("X-API-Key"), backOffice.apiKey());
    QUrl url = backOffice.url();
    url.setPath(QStringLiteral("/api/v1/device/transaction"));

    int answered = 0;
    int settled = 0;
    std::function<void()> post = [&]() {
        const Backend::Transaction::Ptr transaction = Backend::Transaction::create(
            Backend::Transaction::Scan, QStringLiteral("SN-BENCH"), QStringLiteral("CARD-%1").arg(settled), QString());
        client.post(url, transaction->toJson())
            .done([&](int status, QJsonValue) {
                ++settled;
                answered += status == 201 ? 1 : 0;
                if (settled < count)
                    post();
            })
            .fail([&](int, QJsonValue) { settled = count; });
    };
    post();
    if (!spinUntil([&] { return settled >= count; }, 30 * 60 * 1000))
        return 0;
    return answered;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = BareStore::start(argc, argv);
    if (count == 0)
        return 2;

    QTemporaryDir dir;
    // The API key lives in user settings: the benchmark's own, not those of whoever runs it.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath(QStringLiteral("settings")));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.filePath(QStringLiteral("settings")));
    Config config(dir.filePath(QStringLiteral("gui.conf")), ConfigDefaults::table());
    const QString clientPath = dir.filePath(QStringLiteral("terminal.db"));
    const QString barePath = dir.filePath(QStringLiteral("bare.db"));
    const QString type = QStringLiteral("SCAN");
    const QString recordId = QStringLiteral("0");
    if (!prepare(config, clientPath, count - 1, type, recordId) || !prepare(config, barePath, count, type, recordId))
        return 1;
    const std::unique_ptr<SimCardBo> clientBackOffice = startBackOffice();
    const std::unique_ptr<SimCardBo> bareBackOffice = startBackOffice();
    if (!clientBackOffice || !bareBackOffice) {
        std::fprintf(stderr, "the simulated back office did not start\n");
        return 1;
    }

    QElapsedTimer timer;
    timer.start();
    const int clientDrained = drainThroughClient(config, clientPath, *clientBackOffice, count);
    const double clientMs = double(timer.nsecsElapsed()) / 1e6;

    timer.restart();
    const int bareDrained
        = drainBare(barePath, QDateTime::currentDateTime(), QStringLiteral(R"({"status":"ACCEPTED"})"));
    const double bareMs = double(timer.nsecsElapsed()) / 1e6;

    timer.restart();
    const int barePosted = postBare(config, *bareBackOffice, count);
    const double postMs = double(timer.nsecsElapsed()) / 1e6;

    if (clientDrained != count || bareDrained != count || barePosted != count) {
        std::fprintf(stderr, "of %d: %d drained through the client, %d by the bare SQL loop, %d posted bare\n", count,
            clientDrained, bareDrained, barePosted);
        return 1;
    }
    std::printf("client drain, %d transactions (next due, HTTPS upload, outcome stored): %10.1f ms %8.1f us each\n",
        count, clientMs, clientMs * 1000 / count);
    std::printf("bare QtSql loop, same select and update:                               %10.1f ms %8.1f us each\n",
        bareMs, bareMs * 1000 / count);
    std::printf("bare HTTP client, same uploads one after another:                      %10.1f ms %8.1f us each\n",
        postMs, postMs * 1000 / count);
    std::printf("ratio client / bare SQL:                                               %10.2f\n", clientMs / bareMs);
    std::printf("ratio client / (bare SQL + bare HTTP):                                 %10.2f\n",
        clientMs / (bareMs + postMs));
    std::fflush(stdout);
    return 0;
}

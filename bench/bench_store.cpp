// Draining the local store as the transaction uploader does: 10,000 pending transactions, each taken as the next
// due one and then written back as accepted ("OK") with transUpdate, one after the other. Beside it, in the same run,
// a bare QtSql loop runs the same select and update on a file of its own with the same rows, the same journal and
// synchronous writes, and nothing else: no records, no store. Both wall times and their ratio are printed, so the
// figure compares across machines and disks, and the processor time of each in user space and in the kernel.
//
//   bench_store [--transactions=N]

#include "backend/Database.h"
#include "bench/BareStore.h"
#include "common/Config.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdio>
#include <sys/resource.h>

namespace {

using BareStore::drainBare;
using BareStore::kBase;
using BareStore::prepare;

// Processor time of the process so far, in user space and in the kernel.
struct Cpu
{
    double userMs = 0;
    double systemMs = 0;

    static Cpu now()
    {
        rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
        return { ms(usage.ru_utime), ms(usage.ru_stime) };
    }
    Cpu operator-(const Cpu& other) const { return { userMs - other.userMs, systemMs - other.systemMs }; }
};

int drainThroughStore(Config& config, const QString& path, const QDateTime& now)
{
    Backend::Database store(config, path, [now] { return now; });
    int drained = 0;
    for (;;) {
        const Backend::Database::NextDue next = store.transNextDue();
        if (!next.transaction)
            break;
        Backend::Transaction::SendDetails& details = next.transaction->sendDetails();
        details.sendStatus = QStringLiteral("OK");
        details.sendDate = now;
        details.sendSchedDate = QDateTime();
        details.sendAttempts += 1;
        details.respStatus = 201;
        details.respData = QJsonObject();
        if (!store.transUpdate(next.transaction))
            break;
        ++drained;
    }
    return drained;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = BareStore::start(argc, argv);
    if (count == 0)
        return 2;

    QTemporaryDir dir;
    Config config(dir.filePath(QStringLiteral("gui.conf")), {});
    const QString storePath = dir.filePath(QStringLiteral("store.db"));
    const QString barePath = dir.filePath(QStringLiteral("bare.db"));
    const QString type = QStringLiteral("ISSUANCE");
    if (!prepare(config, storePath, count, type, {}) || !prepare(config, barePath, count, type, {}))
        return 1;
    const QDateTime now = kBase.addSecs(count + 1);

    QElapsedTimer timer;
    timer.start();
    Cpu cpuStart = Cpu::now();
    const int storeDrained = drainThroughStore(config, storePath, now);
    const double storeMs = double(timer.nsecsElapsed()) / 1e6;
    const Cpu storeCpu = Cpu::now() - cpuStart;

    timer.restart();
    cpuStart = Cpu::now();
    const int bareDrained = drainBare(barePath, now, QStringLiteral("{}"));
    const double bareMs = double(timer.nsecsElapsed()) / 1e6;
    const Cpu bareCpu = Cpu::now() - cpuStart;

    if (storeDrained != count || bareDrained != count) {
        std::fprintf(stderr, "drained %d through the store and %d bare, of %d\n", storeDrained, bareDrained, count);
        return 1;
    }
    std::printf("store drain, %d transactions (next due, transUpdate to OK): %10.1f ms %8.1f us each\n", count, storeMs,
        storeMs * 1000 / count);
    std::printf("bare QtSql loop, same select and update:                    %10.1f ms %8.1f us each\n", bareMs,
        bareMs * 1000 / count);
    std::printf("ratio store / bare:                                         %10.2f\n", storeMs / bareMs);
    // The disk's flushes dominate the wall time and the kernel's share; the user time is what the store's own code
    // (statements prepared per call, records built, the SQL access service's timing) adds to the same SQL.
    std::printf("user CPU, store / bare:   %10.1f ms / %.1f ms, ratio %.2f\n", storeCpu.userMs, bareCpu.userMs,
        storeCpu.userMs / bareCpu.userMs);
    std::printf("kernel CPU, store / bare: %10.1f ms / %.1f ms, ratio %.2f\n", storeCpu.systemMs, bareCpu.systemMs,
        storeCpu.systemMs / bareCpu.systemMs);
    std::fflush(stdout);
    return 0;
}

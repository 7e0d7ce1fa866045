// Draining the local store as the transaction uploader does, at backlogs of 1,000, 10,000 and 100,000 pending
// transactions: each taken as the next due one and then written back as accepted ("OK") with transUpdate, one after
// the other, for a window of rows at each size rather than the whole backlog. Beside it, in the same run, a bare QtSql
// loop runs the least the work needs (the next due row and its update, with the store's journal and synchronous
// writes, nothing else) on a file of its own with the same rows. The rates, their ratio and how the rate holds as the
// backlog grows are printed, so the figures compare across machines and disks, with the processor time of each in user
// space and in the kernel, and the cost of counting the due rows, which grows with the backlog.
//
//   bench_store [--window=N]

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

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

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

int drainThroughStore(Config& config, const QString& path, const QDateTime& now, int limit)
{
    Backend::Database store(config, path, [now] { return now; });
    int drained = 0;
    while (drained < limit) {
        const Backend::Transaction::Ptr next = store.transEarliestDue();
        if (!next)
            break;
        Backend::Transaction::SendDetails& details = next->sendDetails();
        details.sendStatus = QStringLiteral("OK");
        details.sendDate = now;
        details.sendSchedDate = QDateTime();
        details.sendAttempts += 1;
        details.respStatus = 201;
        details.respData = QJsonObject();
        if (!store.transUpdate(next))
            break;
        ++drained;
    }
    return drained;
}

// Microseconds a count of the due rows takes, as the status documents ask for it.
double countMicroseconds(Config& config, const QString& path, const QDateTime& now)
{
    Backend::Database store(config, path, [now] { return now; });
    QElapsedTimer timer;
    timer.start();
    const int rounds = 5;
    for (int i = 0; i < rounds; ++i)
        store.transDueCount();
    return double(timer.nsecsElapsed()) / 1e3 / rounds;
}

// Median time of one page written and flushed to a file in the folder (what a commit needs of the disk at least,
// once in the write-ahead log): a drain whose commits each wait for one cannot go faster than one row per flush.
double flushMicroseconds(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/flush.bin"));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 0;
    const std::vector<char> page(4096, 'x');
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (::pwrite(fd, page.data(), page.size(), off_t(i) * off_t(page.size())) != ssize_t(page.size())
            || ::fdatasync(fd) != 0)
            break;
        times.push_back(double(timer.nsecsElapsed()) / 1e3);
    }
    ::close(fd);
    ::unlink(path.constData());
    if (times.empty())
        return 0;
    std::nth_element(times.begin(), times.begin() + long(times.size() / 2), times.end());
    return times[times.size() / 2];
}

struct Measure
{
    int drained = 0;
    double ms = 0;
    Cpu cpu;
    double rate() const { return drained * 1000.0 / ms; }
};

template<typename Drain> Measure measure(Drain drain)
{
    Measure result;
    QElapsedTimer timer;
    timer.start();
    const Cpu start = Cpu::now();
    result.drained = drain();
    result.ms = double(timer.nsecsElapsed()) / 1e6;
    result.cpu = Cpu::now() - start;
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    BareStore::start(argc, argv);
    int window = 1000;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--window=", 9) == 0)
            window = std::max(1, std::atoi(argv[i] + 9));
    }

    QTemporaryDir dir;
    Config config(dir.filePath(QStringLiteral("gui.conf")), {});
    const QString type = QStringLiteral("ISSUANCE");
    double firstRate = 0;
    double lastRate = 0;
    for (const int count : { 1000, 10000, 100000 }) {
        const QString storePath = dir.filePath(QStringLiteral("store-%1.db").arg(count));
        const QString barePath = dir.filePath(QStringLiteral("bare-%1.db").arg(count));
        if (!prepare(config, storePath, count, type, {}) || !prepare(config, barePath, count, type, {}))
            return 1;
        const QDateTime now = kBase.addSecs(count + 1);
        const int limit = std::min(window, count);

        const Measure store = measure([&] { return drainThroughStore(config, storePath, now, limit); });
        const Measure bare = measure([&] { return drainBare(barePath, now, QStringLiteral("{}"), limit); });
        const double countUs = countMicroseconds(config, storePath, now);
        QFile::remove(storePath);
        QFile::remove(barePath);
        if (store.drained != limit || bare.drained != limit) {
            std::fprintf(stderr, "at %d pending: drained %d through the store and %d bare, of %d\n", count,
                store.drained, bare.drained, limit);
            return 1;
        }
        firstRate = firstRate > 0 ? firstRate : store.rate();
        lastRate = store.rate();
        std::printf("store drain at %6d pending, %d rows: store %7.0f rows/s (%6.0f us each), bare %7.0f rows/s, "
                    "time ratio store / bare %.2f\n",
            count, limit, store.rate(), store.ms * 1000 / limit, bare.rate(), store.ms / bare.ms);
        std::printf(
            "  user CPU store / bare %.1f / %.1f ms, kernel CPU store / bare %.1f / %.1f ms; a count of the due "
            "rows %.0f us\n",
            store.cpu.userMs, bare.cpu.userMs, store.cpu.systemMs, bare.cpu.systemMs, countUs);
    }
    std::printf("store drain rate at 100000 / at 1000 pending: %.2f\n", lastRate / firstRate);
    const double flushUs = flushMicroseconds(dir.path());
    if (flushUs > 0)
        std::printf("one page written and flushed in this folder (median of 200): %.0f us, at most %.0f commits/s\n",
            flushUs, 1e6 / flushUs);
    std::fflush(stdout);
    return 0;
}

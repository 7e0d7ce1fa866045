// The storage box's count write, per collected card, as the GUI thread waits for it between the card's drop and the
// barrier: the box's own incrCount, and beside it, taking turns card by card on the same disk, the two ways such a
// count can be written durably:
//   settings: one long-lived QSettings object, setValue and sync (its lock file, then a synced copy renamed over the
//             file), as the box wrote before it went through the guarded settings writer (QSettings on a private copy
//             beside the file, which it writes over synced, the copy then renamed over the file);
//   copy:     the least a durable count needs, the file's text in a QSaveFile copy that is synced, then renamed over
//             it (what a writer of its own, without the lock file, comes down to);
// each also with the sync of its folder in line, which makes the new name itself durable. Medians and 95th percentiles
// in milliseconds, with the time of one page written and flushed in the same folder, so the figures compare across
// machines and disks.
//
//   bench_storagebox [--cards=N] [--dir=PATH]

#include "cards/StorageBox.h"
#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "common/Logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool copyWrite(const QString& fileName, int count)
{
    QSaveFile file(fileName);
    const QByteArray text = QByteArrayLiteral("[storageBox]\ncount=") + QByteArray::number(count) + '\n';
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

struct Way
{
    const char* name;
    std::function<bool(int)> write;
    std::vector<double> ms;
};

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    const auto at = values.begin() + long(double(values.size() - 1) * share);
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

// Median time of one page written and flushed to a file in the folder: what any durable write waits for at least.
double flushMs(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/flush.bin"));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    const std::vector<char> page(4096, 'x');
    std::vector<double> times;
    for (int i = 0; i < 100; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (::pwrite(fd, page.data(), page.size(), off_t(i) * off_t(page.size())) != ssize_t(page.size())
            || ::fdatasync(fd) != 0)
            break;
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    ::close(fd);
    ::unlink(path.constData());
    return percentile(times, 0.5);
}

} // namespace

int main(int argc, char** argv)
{
    int cards = 200;
    QString base;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cards=", 8) == 0)
            cards = std::max(1, std::atoi(argv[i] + 8));
        else if (std::strncmp(argv[i], "--dir=", 6) == 0)
            base = QString::fromLocal8Bit(argv[i] + 6);
    }
    QTemporaryDir dir(base.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench_storagebox-XXXXXX")
                                     : base + QStringLiteral("/bench_storagebox-XXXXXX"));
    if (!dir.isValid())
        return 1;
    // The box's count goes to user settings: the benchmark's own, not those of whoever runs it.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("orvo"));
    QCoreApplication::setApplicationName(QStringLiteral("bench_storagebox"));
    manager::Logger::instance().setSyslog(false);
    manager::Logger::instance().setStderr(false);

    Config config(dir.filePath(QStringLiteral("gui.conf")), ConfigDefaults::table());
    StorageBox box(config);
    const auto folder = [&dir](const char* name) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QDir().mkpath(path);
        return path;
    };
    const QString settingsFolder = folder("settings");
    const QString settingsSyncedFolder = folder("settings-synced");
    const QString copyFolder = folder("copy");
    const QString copySyncedFolder = folder("copy-synced");
    QSettings settings(settingsFolder + QStringLiteral("/box.conf"), QSettings::IniFormat);
    QSettings settingsSynced(settingsSyncedFolder + QStringLiteral("/box.conf"), QSettings::IniFormat);
    const auto settingsWrite = [](QSettings& s, int count) {
        s.setValue(QStringLiteral("storageBox/count"), count);
        s.sync();
        return s.status() == QSettings::NoError;
    };

    std::vector<Way> ways {
        { "box, incrCount",
            [&box](int) {
                box.incrCount();
                return true;
            },
            {} },
        { "settings", [&](int n) { return settingsWrite(settings, n); }, {} },
        { "settings, folder synced",
            [&](int n) { return settingsWrite(settingsSynced, n) && syncFolder(settingsSyncedFolder); }, {} },
        { "copy", [&](int n) { return copyWrite(copyFolder + QStringLiteral("/box.conf"), n); }, {} },
        { "copy, folder synced",
            [&](int n) {
                return copyWrite(copySyncedFolder + QStringLiteral("/box.conf"), n) && syncFolder(copySyncedFolder);
            },
            {} },
    };
    // The first card of each way sets its files up and is not counted.
    for (int card = 0; card <= cards; ++card) {
        for (Way& way : ways) {
            QElapsedTimer timer;
            timer.start();
            if (!way.write(card + 1)) {
                std::fprintf(stderr, "%s: the write of card %d failed\n", way.name, card + 1);
                return 1;
            }
            if (card > 0)
                way.ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
    }
    if (box.count() != cards + 1) {
        std::fprintf(stderr, "the box counted %d of %d cards\n", box.count(), cards + 1);
        return 1;
    }
    std::printf("storage box count write per card, %d cards, on the calling thread (ms):\n", cards);
    for (const Way& way : ways)
        std::printf("  %-26s median %6.3f  p95 %6.3f\n", way.name, percentile(way.ms, 0.5), percentile(way.ms, 0.95));
    std::printf("ratio settings / copy, median: %.2f\n", percentile(ways[1].ms, 0.5) / percentile(ways[3].ms, 0.5));
    std::printf("one page written and flushed in this folder (median of 100): %.3f ms\n", flushMs(dir.path()));
    std::fflush(stdout);
    return 0;
}

// The program as a panel runs it: prax-terminal-ui with a desk configuration against a private mosquitto and
// lane-sim (an entry lane), on an Xvfb display of the panel's size (1024x600x24, Mesa's software OpenGL through xcb).
// Beside it, each in its own process on the same display in the same run, a bare Qt Quick Controls 2 window of the
// same size and style with one label (this benchmark with --bare-window). For each: the time from the process's start
// to its first frame (the scene graph's first "Frame rendered" line), the resident and the private memory with the
// idle screen up (with the mappings that hold the private memory) and the CPU over idle seconds, with their ratios and
// the goals. Then the longest stall of the program's GUI thread over
// one entry passage driven through the lane simulation and the idle seconds after it, measured by a probe loaded
// into the program as a Qt generic plugin (a 5 ms timer whose late ticks are the stalls); stalls that recur every
// 10 s, the period of the clock's refresh and its two system commands, are shown apart. The stalls are measured
// twice: on a new panel, whose shader caches are empty, and after the program's restart on it. Last, the program's
// private memory on its idle screen after 10 entry passages at the desk and after all of them (50 unless told), to see
// that it stays flat (BENCH_VERBOSE=1 adds the mappings that hold it at the end).
//
//   bench_program [--idle-seconds=S] [--stall-seconds=S] [--startups=N] [--passages=N]

#include "support/TestCertificates.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMetaEnum>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr double GoalCpuPercent = 0.5;
constexpr double GoalRssMb = 120;
constexpr double GoalPrivateOverBareMb = 20;
// The passages after which the program's memory is first taken, once the pages of a passage have been shown and their
// glyphs and shaders made. Flat from there: a growth to the last passage of at most 1 MB, what a heartbeat or an
// upload under way when a figure is taken may hold, and 1 kB a passage, 2 MB over a day's 1000 passages.
constexpr int EarlyPassages = 10;
constexpr double GoalGrowthMb = 1;
constexpr double GoalGrowthPerPassageKb = 1;
constexpr int GoalStallMs = 50;
constexpr int ClockRefreshMs = 10000;
const QByteArray FirstFrame = "Frame rendered";
const QByteArray IdleScreen = "Setting screen : DispenseScreen";
constexpr int SettleMs = 2000;

bool spin(const std::function<bool()>& done, int limitMs)
{
    QElapsedTimer limit;
    limit.start();
    QTimer wake;
    wake.start(20);
    while (!done()) {
        if (limit.hasExpired(limitMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void sleepMs(int ms)
{
    QElapsedTimer timer;
    timer.start();
    spin([&timer, ms] { return timer.hasExpired(ms); }, ms + 1000);
}

quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// CPU of a process in seconds, from /proc: the run time of every thread in nanoseconds (schedstat), and the user
// and system time of the children it waited for (the clock's system commands), which count as its own.
double cpuSeconds(qint64 pid)
{
    double threads = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (schedstat.open(QIODevice::ReadOnly))
            threads += schedstat.readAll().split(' ').value(0).toDouble() / 1e9;
    }
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // The fields after the command's closing parenthesis; cutime and cstime are the 16th and 17th of the line.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const qint64 children = fields.at(13).toLongLong() + fields.at(14).toLongLong();
    return threads + double(children) / double(sysconf(_SC_CLK_TCK));
}

// Resident memory, and the private part of it: the pages no other process maps (Private_Clean + Private_Dirty), what
// the process alone costs the panel. Libraries that other processes map as well count in the resident figure only.
struct Memory
{
    double residentMb = -1;
    double privateMb = -1;
    // The written part of it, Private_Dirty. The clean pages of a file (a library's code) count as private only while
    // no other process maps them, so that a process starting or ending beside the program moves the private figure;
    // the written pages stay the program's own, and what it keeps growing is among them.
    double writtenMb = -1;
};

// The kB figure of a "Name:   N kB" line of smaps, or -1 when the line is not that field.
double smapsKb(const QByteArray& line, const char* field)
{
    if (!line.startsWith(field))
        return -1;
    return line.mid(qstrlen(field)).trimmed().split(' ').first().toDouble();
}

Memory memoryOf(qint64 pid)
{
    Memory memory;
    QFile file(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return memory;
    double resident = -1;
    double clean = -1;
    double dirty = -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        resident = std::max(resident, smapsKb(line, "Rss:"));
        clean = std::max(clean, smapsKb(line, "Private_Clean:"));
        dirty = std::max(dirty, smapsKb(line, "Private_Dirty:"));
    }
    if (resident >= 0)
        memory.residentMb = resident / 1024.0;
    if (clean >= 0 && dirty >= 0)
        memory.privateMb = (clean + dirty) / 1024.0;
    if (dirty >= 0)
        memory.writtenMb = dirty / 1024.0;
    return memory;
}

// The private memory of a process in kB by what holds it, from /proc/<pid>/smaps: a file by its name, the named
// regions ("[heap]", "[stack]") as they are, and the anonymous ones told apart where their shape says what they are:
// glibc's malloc arenas of other threads (aligned to their 64 MiB reservation), thread stacks (just above a guard
// page), the rest.
std::map<QString, double> privateByMapping(qint64 pid)
{
    std::map<QString, double> kb;
    QFile file(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return kb;
    constexpr quint64 ArenaAlignment = quint64(64) << 20;
    constexpr quint64 Page = 4096;
    QString name;
    quint64 lastEnd = 0;
    bool lastWasGuard = false;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // A mapping's first line starts with its address range; the field lines with a name and a colon.
        const int space = line.indexOf(' ');
        const int dash = line.indexOf('-');
        if (space > 0 && dash > 0 && dash < space && !line.left(space).endsWith(':')) {
            // "start-end perms offset dev inode [path]"
            const QList<QByteArray> fields = line.simplified().split(' ');
            bool startOk = false;
            bool endOk = false;
            const quint64 start = line.left(dash).toULongLong(&startOk, 16);
            const quint64 end = line.mid(dash + 1, space - dash - 1).toULongLong(&endOk, 16);
            if (!startOk || !endOk || fields.size() < 5)
                continue;
            const QByteArray perms = fields.at(1);
            QString path = fields.size() > 5 ? QString::fromUtf8(fields.mid(5).join(' ')) : QString();
            if (path.startsWith(QLatin1Char('/')))
                name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
            else if (!path.isEmpty())
                name = path;
            else if (perms.startsWith("rw") && start % ArenaAlignment == 0)
                name = QStringLiteral("[anon: malloc arena]");
            else if (perms.startsWith("rw") && lastWasGuard && lastEnd == start)
                name = QStringLiteral("[anon: thread stack]");
            else
                name = QStringLiteral("[anon]");
            lastWasGuard = path.isEmpty() && perms.startsWith("---") && end - start == Page;
            lastEnd = end;
            continue;
        }
        for (const char* field : { "Private_Clean:", "Private_Dirty:" }) {
            const double value = smapsKb(line, field);
            if (value > 0 && !name.isEmpty())
                kb[name] += value;
        }
    }
    return kb;
}

// The memory with the largest private figure of those taken over that time, a quarter of a second apart, with the
// private memory by mapping at that moment when asked. Another process that maps the same libraries for a while (on
// a busy machine) makes their pages shared and the private figure smaller; alone on its panel the program has them
// all to itself.
Memory largestMemory(qint64 pid, int ms, std::map<QString, double>* byMapping = nullptr)
{
    QElapsedTimer clock;
    clock.start();
    Memory largest;
    do {
        const Memory now = memoryOf(pid);
        if (now.privateMb > largest.privateMb) {
            largest = now;
            if (byMapping)
                *byMapping = privateByMapping(pid);
        }
        sleepMs(250);
    } while (!clock.hasExpired(ms));
    return largest;
}

// The mappings that hold the most private memory, largest first, and the rest summed; beside them those of the bare
// window when there are any.
void printBreakdown(const std::map<QString, double>& program, const std::map<QString, double>& bare, const char* when)
{
    constexpr size_t Shown = 16;
    std::map<QString, double> largest;
    for (const auto* kb : { &program, &bare })
        for (const auto& entry : *kb)
            largest[entry.first] = std::max(largest[entry.first], entry.second);
    std::vector<std::pair<QString, double>> sorted(largest.begin(), largest.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const auto mb = [](const std::map<QString, double>& kb, const QString& name) {
        const auto found = kb.find(name);
        return found == kb.end() ? 0.0 : found->second / 1024.0;
    };
    std::printf("private memory by mapping, %s (MB; the %zu largest, then the rest):\n", when, Shown);
    std::printf(
        bare.empty() ? "  %9s  %s\n" : "  %9s %9s  %s\n", "program", bare.empty() ? "mapping" : "bare", "mapping");
    double restProgram = 0;
    double restBare = 0;
    for (size_t i = 0; i < sorted.size(); ++i) {
        const QString& name = sorted[i].first;
        if (i >= Shown) {
            restProgram += mb(program, name);
            restBare += mb(bare, name);
        } else if (bare.empty()) {
            std::printf("  %9.2f  %s\n", mb(program, name), qPrintable(name));
        } else {
            std::printf("  %9.2f %9.2f  %s\n", mb(program, name), mb(bare, name), qPrintable(name));
        }
    }
    if (bare.empty())
        std::printf("  %9.2f  the rest\n", restProgram);
    else
        std::printf("  %9.2f %9.2f  the rest\n", restProgram, restBare);
}

// A child whose output is merged and kept, with the time each wanted line first came.
class Child
{
public:
    Child(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
        const QString& directory)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setProcessEnvironment(environment);
        m_process.setWorkingDirectory(directory);
        QObject::connect(&m_process, &QProcess::readyRead, [this] { read(); });
        m_clock.start();
        m_process.start(program, arguments);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Milliseconds from the start to the first line holding the text; -1 when it did not come within the limit.
    double waitFor(const QByteArray& text, int limitMs)
    {
        spin([this, &text] { return m_seen.count(text) || m_process.state() == QProcess::NotRunning; }, limitMs);
        read();
        return m_seen.count(text) ? m_seen[text] : -1;
    }
    void watch(const QByteArray& text) { m_watched.push_back(text); }
    // Until the text shows in the output from that offset on, or the other text anywhere in it; false after the
    // limit.
    bool waitFrom(const QByteArray& text, int from, int limitMs, const QByteArray& orElse = {})
    {
        const auto seen
            = [&] { return m_output.indexOf(text, from) >= 0 || (!orElse.isEmpty() && m_output.contains(orElse)); };
        spin([&] { return seen() || m_process.state() == QProcess::NotRunning; }, limitMs);
        read();
        return seen();
    }
    int outputSize() const { return m_output.size(); }
    // The output read so far is let go, as a long run needs; the times of the watched lines are kept.
    void forget() { m_output.clear(); }
    // True once the last screen set is the one named and has stayed for that long; false after the limit.
    bool settledOn(const QByteArray& screen, int stableMs, int limitMs)
    {
        QElapsedTimer stable;
        QByteArray last;
        return spin(
            [&] {
                const int at = m_output.lastIndexOf("Setting screen : ");
                const QByteArray now = at < 0 ? QByteArray() : m_output.mid(at, m_output.indexOf('\n', at) - at);
                if (now != last) {
                    last = now;
                    stable.start();
                }
                return now.startsWith(screen) && stable.hasExpired(stableMs);
            },
            limitMs);
    }
    qint64 pid() const { return m_process.processId(); }
    double elapsedMs() const { return double(m_clock.nsecsElapsed()) / 1e6; }
    QByteArray output() const { return m_output; }
    // Ended by its process id, and waited for.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    void read()
    {
        const QByteArray chunk = m_process.readAll();
        if (chunk.isEmpty())
            return;
        const double at = double(m_clock.nsecsElapsed()) / 1e6;
        m_output += chunk;
        for (const QByteArray& text : m_watched)
            if (!m_seen.count(text) && m_output.contains(text))
                m_seen[text] = at;
    }

    QProcess m_process;
    QElapsedTimer m_clock;
    QByteArray m_output;
    std::vector<QByteArray> m_watched;
    std::map<QByteArray, double> m_seen;
};

// The broker, the simulated lane and the desk configuration, as scripts/run sets them up.
class Desk
{
public:
    bool start(const QString& simulator)
    {
        if (!m_certificates.create()) {
            std::printf("no certificates: %s\n", qPrintable(m_certificates.error()));
            return false;
        }
        mqttPort = freePort();
        cardBo = freePort();
        esb = freePort();
        weighing = freePort();
        barrier = freePort();
        camera = freePort();
        const quint16 cameraServer = freePort();
        m_simulator = simulator;
        QFile::copy(QStringLiteral(LANE_SOURCE_DIR "/tools/cameraSettings.json"), path("cameraSettings.json"));
        QFile conf(path("gui.conf"));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        QTextStream(&conf) << "[log]\nlevel=2\nstderr=true\nsyslog=false\n\n"
                           << "[mqtt]\nhost=127.0.0.1\nport=" << mqttPort << "\n\n"
                           << "[gui]\nlocale=el_GR\ndisplayOffMin=0\n\n"
                           << "[terminal]\ndeviceId=LANE-DESK-01\ncustomsId=1\nlocationId=1\n\n"
                           << "[barrier]\nurl=127.0.0.1:" << barrier << "\n\n"
                           << "[cameras]\nalpr1=http://127.0.0.2:" << camera << "\nalpr2=http://127.0.0.3:" << camera
                           << "\nccr1=http://127.0.0.4:" << camera << "\nccr2=http://127.0.0.5:" << camera
                           << "\nserverPort=" << cameraServer
                           << "\nsettingsFile="
                           // The program reads the file relative to its own folder, an absolute path too.
                           << QDir(QFileInfo(QStringLiteral(PROGRAM_PATH)).absolutePath())
                                  .relativeFilePath(path("cameraSettings.json"))
                           << "\n\n"
                           << "[card-bo]\nurl=https://127.0.0.1:" << cardBo << "\nrootCA=" << cert("ca.crt")
                           << "\npubCert=" << cert("client.crt") << "\nprivKey=" << cert("client.key")
                           << "\nhbIntervalSec=30\n\n"
                           << "[esb]\nurl=https://127.0.0.1:" << esb << "\nignoreSslErrors=true\n\n"
                           << "[local]\nurl=http://127.0.0.1:" << weighing << "\n";
        conf.close();
        QFile mosquittoConf(path("mosquitto.conf"));
        if (!mosquittoConf.open(QIODevice::WriteOnly))
            return false;
        QTextStream(&mosquittoConf) << "listener " << mqttPort
                                    << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
        mosquittoConf.close();

        m_broker = std::make_unique<Child>(QStringLiteral("/usr/sbin/mosquitto"),
            QStringList { "-c", path("mosquitto.conf") }, QProcessEnvironment::systemEnvironment(), dir());
        sleepMs(300);
        startSim({});
        return true;
    }

    // The simulated peers, started anew with these options beside the desk's own. The card back office hands out
    // the same API key each time, so that the registration the program keeps stays good.
    void startSim(const QStringList& options)
    {
        m_sim.reset();
        const auto port = [](quint16 p) { return QString::number(p); };
        m_sim = std::make_unique<Child>(m_simulator,
            QStringList { "--host", "127.0.0.1", "--port", port(mqttPort), "--model", "ELR19093", "--barrier-port",
                port(barrier), "--camera-port", port(camera), "--card-bo-port", port(cardBo), "--card-bo-cert",
                cert("server.crt"), "--card-bo-key", cert("server.key"), "--card-bo-ca", cert("ca.crt"),
                "--card-bo-api-key", "bench-desk-api-key", "--esb-port", port(esb), "--esb-cert", cert("server.crt"),
                "--esb-key", cert("server.key"), "--esb-ca", cert("ca.crt"), "--weighing-port", port(weighing) }
                + options,
            QProcessEnvironment::systemEnvironment(), dir());
        sleepMs(1000);
    }

    // A message to the broker, as a person at the desk sends it.
    bool publish(const QString& topic, const QString& payload)
    {
        return QProcess::execute(QStringLiteral("mosquitto_pub"),
                   { "-h", "127.0.0.1", "-p", QString::number(mqttPort), "-t", topic, "-m", payload })
            == 0;
    }

    QString dir() const { return m_dir.path(); }
    QByteArray simOutput() const { return m_sim ? m_sim->output() : QByteArray(); }
    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    QString cert(const char* name) const { return m_certificates.path(QString::fromLatin1(name)); }

    quint16 mqttPort = 0;
    quint16 cardBo = 0;
    quint16 esb = 0;
    quint16 weighing = 0;
    quint16 barrier = 0;
    quint16 camera = 0;

private:
    QString m_simulator;
    QTemporaryDir m_dir;
    TestCertificates m_certificates;
    std::unique_ptr<Child> m_broker;
    std::unique_ptr<Child> m_sim;
};

// The panel's display: Xvfb at 1024x600x24, ended by its process id.
class Display
{
public:
    bool start()
    {
        m_process.start(
            QStringLiteral("Xvfb"), { "-displayfd", "1", "-screen", "0", "1024x600x24", "-nolisten", "tcp" });
        QByteArray number;
        spin(
            [this, &number] {
                number += m_process.readAllStandardOutput();
                return number.contains('\n') || m_process.state() == QProcess::NotRunning;
            },
            20000);
        name = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
        return !number.trimmed().isEmpty();
    }
    ~Display()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    QString name;

private:
    QProcess m_process;
};

struct Figures
{
    std::vector<double> startupMs;
    Memory memory;
    std::map<QString, double> privateKb; // by mapping
    double cpuPercent = -1;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One kind of process: started for each start-up, and the last run stays up for its memory and idle CPU.
bool measure(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
    const QString& directory, const QByteArray& idleText, int startups, int idleSeconds, Figures& figures)
{
    for (int i = 0; i < startups; ++i) {
        Child child(program, arguments, environment, directory);
        child.watch(FirstFrame);
        child.watch(idleText);
        const double first = child.waitFor(FirstFrame, 30000);
        // The idle screen up to stay: the terminal ready and registered, the first status documents in.
        if (first < 0 || !child.settledOn(idleText, SettleMs, 60000)) {
            std::printf("%s: no first frame or no idle screen\n%s\n", qPrintable(program),
                child.output().right(3000).constData());
            return false;
        }
        figures.startupMs.push_back(first);
        if (i + 1 < startups)
            continue;
        const double before = cpuSeconds(child.pid());
        QElapsedTimer wall;
        wall.start();
        figures.memory = largestMemory(child.pid(), idleSeconds * 1000, &figures.privateKb);
        const double used = cpuSeconds(child.pid()) - before;
        figures.cpuPercent = 100.0 * used / (double(wall.nsecsElapsed()) / 1e9);
    }
    return true;
}

// One stall the probe wrote, with the GUI thread's stack samples taken while it lasted.
struct Sample
{
    int atMs = 0;
    QString delivery;
    QStringList frames; // "<module>+0x<offset>[:<symbol>]", innermost first
};

struct Stall
{
    double at = 0;
    int ms = 0;
    std::vector<Sample> samples;
    int runMs = -1; // the GUI thread's time on a CPU during the stall, -1 unknown
    int waitMs = -1; // its time runnable but waiting for a CPU
};

std::vector<Stall> readStalls(const QString& path)
{
    std::vector<Stall> stalls;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return stalls;
    const QMetaEnum types = QMetaEnum::fromType<QEvent::Type>();
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("@ ") && !stalls.empty()) {
            // "@ <ms into the stall> <event type> <timer id> <receiver> <parent> <grandparent> <object name>"
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() < 8)
                continue;
            Sample sample;
            sample.atMs = parts.at(1).toInt();
            const char* type = types.valueToKey(parts.at(2).toInt());
            sample.delivery = QStringLiteral("%1 to %2")
                                  .arg(type ? QString::fromLatin1(type) : QString::fromLatin1(parts.at(2)),
                                      QString::fromUtf8(parts.at(4)));
            if (parts.at(3) != "0")
                sample.delivery += QStringLiteral(" (timer %1)").arg(QString::fromLatin1(parts.at(3)));
            if (!parts.at(7).isEmpty())
                sample.delivery += QStringLiteral(" \"%1\"").arg(QString::fromUtf8(parts.mid(7).join(' ')));
            if (parts.at(5) != "-")
                sample.delivery += QStringLiteral(" of %1").arg(QString::fromUtf8(parts.at(5)));
            if (parts.at(6) != "-")
                sample.delivery += QStringLiteral(" in %1").arg(QString::fromUtf8(parts.at(6)));
            stalls.back().samples.push_back(sample);
        } else if (line.startsWith("= ") && !stalls.empty() && !stalls.back().samples.empty()) {
            stalls.back().samples.back().frames = QString::fromUtf8(line.mid(2)).split(' ', Qt::SkipEmptyParts);
        } else {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() == 2 || parts.size() == 4)
                stalls.push_back(Stall { parts.at(0).toDouble(), parts.at(1).toInt(), {},
                    parts.size() == 4 ? parts.at(2).toInt() : -1, parts.size() == 4 ? parts.at(3).toInt() : -1 });
        }
    }
    return stalls;
}

// Function names for the frames: the symbol the probe found, demangled, else the module's own symbol table read
// by addr2line (the program's functions are not exported), else the module and offset.
std::map<QString, QString> symbolize(const std::vector<Stall>& stalls)
{
    std::map<QString, QString> names;
    std::map<QString, QStringList> unnamed; // module -> offsets
    for (const Stall& stall : stalls)
        for (const Sample& sample : stall.samples)
            for (const QString& frame : sample.frames) {
                if (names.count(frame))
                    continue;
                const int colon = frame.indexOf(QLatin1Char(':'));
                const int plus = frame.lastIndexOf(QLatin1String("+0x"), colon < 0 ? -1 : colon);
                names[frame] = QFileInfo(frame.left(plus)).fileName() + frame.mid(plus, colon < 0 ? -1 : colon - plus);
                if (colon >= 0) {
                    const QByteArray mangled = frame.mid(colon + 1).toUtf8();
                    int status = 0;
                    char* demangled = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status);
                    names[frame] = status == 0 && demangled ? QString::fromUtf8(demangled) : QString::fromUtf8(mangled);
                    std::free(demangled);
                } else if (plus > 0) {
                    unnamed[frame.left(plus)].append(frame.mid(plus + 1));
                }
            }
    for (const auto& module : unnamed) {
        QProcess addr2line;
        addr2line.start(QStringLiteral("addr2line"), QStringList { "-f", "-C", "-e", module.first } + module.second);
        if (!addr2line.waitForFinished(60000))
            continue;
        const QStringList lines = QString::fromUtf8(addr2line.readAllStandardOutput()).split(QLatin1Char('\n'));
        for (int i = 0; i < module.second.size() && 2 * i < lines.size(); ++i)
            if (lines.at(2 * i) != QLatin1String("??"))
                names[module.first + QLatin1Char('+') + module.second.at(i)] = lines.at(2 * i);
    }
    return names;
}

// The frames that say what the program was doing: its own functions, innermost first, without the plumbing of
// slots, functors and the program's entry; before them, in brackets, the innermost frames of all (where the thread
// waited or worked: a poll there is a GUI thread that was idle and woke late).
QStringList causeOf(const Sample& sample, const std::map<QString, QString>& names)
{
    const QString program = QFileInfo(QStringLiteral(PROGRAM_PATH)).canonicalFilePath();
    const auto shortened
        = [](QString name) { return name.size() > 110 ? name.left(107) + QStringLiteral("...") : name; };
    QStringList own;
    QStringList innermost;
    for (const QString& frame : sample.frames) {
        const QString module = QFileInfo(frame.left(frame.lastIndexOf(QLatin1String("+0x")))).canonicalFilePath();
        const QString name = shortened(names.count(frame) ? names.at(frame) : frame);
        if (innermost.size() < 3 && (innermost.isEmpty() || innermost.last() != name))
            innermost.append(name);
        if (module != program || name == QLatin1String("main") || name == QLatin1String("_start")
            || name.startsWith(QLatin1String("QtPrivate::")) || name.startsWith(QLatin1String("std::"))
            || name.startsWith(QLatin1String("void std::")) || name.contains(QLatin1String("qt_static_metacall"))
            || name.contains(QLatin1String("qt_metacall")))
            continue;
        if (own.isEmpty() || own.last() != name)
            own.append(name);
    }
    if (!innermost.isEmpty() && !own.isEmpty() && innermost.first() == own.first())
        return own;
    own.prepend(QStringLiteral("[") + innermost.join(QStringLiteral(" <- ")) + QStringLiteral("]"));
    return own;
}

// What the machine, not the program, made of a stall: most of it spent runnable but off the CPU (a busy machine), or
// spent asleep in the event loop's poll with next to no work done while the probe's timer was due (a wake-up the
// machine delivered late, as a virtual machine whose processor the host has taken away does). Empty for the
// program's own.
QString machineCause(const Stall& stall)
{
    if (stall.waitMs >= 0 && stall.waitMs * 2 > stall.ms)
        return QStringLiteral("the machine's load (waiting for a CPU)");
    // Without a sample (the watchdog was kept off the CPU as well) only the figures tell.
    const bool polling = std::all_of(stall.samples.begin(), stall.samples.end(),
        [](const Sample& sample) { return sample.frames.value(0).endsWith(QLatin1String(":poll")); });
    if (stall.runMs >= 0 && stall.runMs * 10 < stall.ms && polling)
        return QStringLiteral("a late wake-up (asleep in the event loop's poll or off the CPU, no work)");
    return {};
}

// Each stall over the goal with what the GUI thread was delivering and doing, then the causes by their longest stall.
void printCauses(
    const std::vector<Stall>& stalls, double passageEndS, const std::function<bool(double)>& atClockRefresh)
{
    if (stalls.empty())
        return;
    const std::map<QString, QString> names = symbolize(stalls);
    struct Cause
    {
        int count = 0;
        int longest = 0;
        QString delivery;
    };
    std::map<QString, Cause> causes;
    std::printf("stalls over %d ms and their causes (the GUI thread's stack sampled 30 ms into a stall and every 20 "
                "ms on; its own functions innermost first, the innermost frames of all in brackets):\n",
        GoalStallMs);
    for (const Stall& stall : stalls) {
        const char* when = stall.at <= passageEndS ? "passage"
            : atClockRefresh(stall.at)             ? "idle, clock refresh"
                                                   : "idle";
        const QString machine = machineCause(stall);
        if (stall.runMs >= 0)
            std::printf("  %8.3f s %4d ms %s | GUI thread on a CPU %d ms, waiting for one %d ms%s\n", stall.at,
                stall.ms, when, stall.runMs, stall.waitMs,
                machine.isEmpty() ? "" : qPrintable(QStringLiteral(" (") + machine + ')'));
        else
            std::printf("  %8.3f s %4d ms %s\n", stall.at, stall.ms, when);
        QStringList seen;
        for (const Sample& sample : stall.samples) {
            const QStringList cause = causeOf(sample, names);
            const QString line = sample.delivery + QStringLiteral(": ") + cause.mid(0, 6).join(QStringLiteral(" <- "));
            if (seen.contains(line))
                continue;
            seen.append(line);
            std::printf("      +%d ms delivering %s\n", sample.atMs, qPrintable(line));
            // A cause counts once per stall; named by its handler and what it did.
            Cause& entry = causes[machine.isEmpty() ? cause.mid(0, 3).join(QStringLiteral(" <- ")) : machine];
            if (seen.size() == 1 || entry.count == 0) {
                ++entry.count;
                entry.longest = std::max(entry.longest, stall.ms);
                entry.delivery = sample.delivery;
            }
        }
        if (stall.samples.empty())
            std::printf("      no sample (the stall ended before the watchdog's)\n");
    }
    std::vector<std::pair<QString, Cause>> sorted(causes.begin(), causes.end());
    std::sort(
        sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.longest > b.second.longest; });
    std::printf("top causes (stalls, longest; the machine's own apart):\n");
    for (size_t i = 0; i < sorted.size() && i < 10; ++i)
        std::printf("  %3d x, longest %4d ms: %s\n      delivering %s\n", sorted[i].second.count,
            sorted[i].second.longest, qPrintable(sorted[i].first), qPrintable(sorted[i].second.delivery));
}

int bareWindow(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.loadData("import QtQuick 2.15\nimport QtQuick.Controls 2.15\n"
                    "ApplicationWindow { visible: true; width: 1024; height: 600\n"
                    "    Label { anchors.centerIn: parent; text: \"Press button to issue card\" } }\n");
    if (engine.rootObjects().isEmpty())
        return 1;
    // Stands for the program's idle screen line.
    std::fprintf(stderr, "%s\n", IdleScreen.constData());
    return app.exec();
}

// One run of the program under the stall probe: one entry passage, then the idle seconds; prints the longest stalls
// and the causes of those over the goal.
bool probeStalls(const QString& program, const QStringList& programArguments, const QProcessEnvironment& environment,
    Desk& desk, int stallSeconds)
{
    // The stalls: one passage, then the idle seconds.
    QProcessEnvironment probed = environment;
    const QString stallFile = desk.path("stalls.txt");
    QFile::remove(stallFile);
    probed.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("stallprobe"));
    probed.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(STALLPROBE_PLUGIN_PATH));
    probed.insert(QStringLiteral("BENCH_STALL_FILE"), stallFile);
    Child child(program, programArguments, probed, desk.dir());
    if (!child.settledOn(IdleScreen, SettleMs, 60000)) {
        std::printf("no idle screen under the probe\n%s\n", child.output().right(3000).constData());
        return false;
    }
    // Stalls count from here: the start-up's are the start-up's.
    const double idleAtS = child.elapsedMs() / 1000.0;
    sleepMs(1000);
    const int linesBefore = child.output().count("Setting screen : ");
    // One entry passage, as a person at the desk drives it, each step once the engine has taken the last. The
    // simulated network leases the terminal an address the cameras cannot push to, so the readings never come and
    // the passage goes on after the cameras' time-out, as without cameras.
    const auto step = [&desk, &child](const QString& topic, const QString& payload, const QByteArray& then) {
        child.watch(then);
        desk.publish(topic, payload);
        return child.waitFor(then, 60000) >= 0;
    };
    const bool passed = step(QStringLiteral("orvo/ui/loop/present"), QStringLiteral("{}"), "DATA COLLECTED")
        && step(QStringLiteral("orvo/ui/button"), QStringLiteral("{}"), "Ejecting card for collection")
        && step(QStringLiteral("sim/lane/cmd"), QStringLiteral("{\"cmd\":\"take\"}"), "Opening barrier")
        && step(QStringLiteral("orvo/ui/loop/free"), QStringLiteral("{}"), "Barrier closed");
    child.settledOn(IdleScreen, 1000, 30000);
    const double passageEndS = child.elapsedMs() / 1000.0;
    QStringList screens;
    for (const QByteArray& line : child.output().split('\n'))
        if (line.contains("Setting screen : "))
            screens.append(QString::fromUtf8(line.mid(line.indexOf("Setting screen : ") + 17)).section(' ', 0, 0));
    screens = screens.mid(linesBefore);
    sleepMs(stallSeconds * 1000);
    child.stop();
    if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
        std::printf("%s\n--- lane-sim\n%s\n", child.output().right(20000).constData(),
            desk.simOutput().right(20000).constData());

    std::vector<std::pair<double, int>> stalls;
    std::vector<Stall> causes;
    for (const Stall& stall : readStalls(stallFile)) {
        if (stall.at <= idleAtS)
            continue;
        stalls.emplace_back(stall.at, stall.ms);
        if (stall.ms > GoalStallMs)
            causes.push_back(stall);
    }
    // The clock's refresh: the phase of the 10 s period that the most stalls keep (each stall tried as its origin,
    // 150 ms either side), when at least three do.
    const auto onPhase = [](double at, double origin) {
        const double apart = (at - origin) * 1000.0 / ClockRefreshMs;
        return std::abs(apart - std::round(apart)) * ClockRefreshMs < 150;
    };
    double phase = 0;
    int best = 0;
    for (const auto& candidate : stalls) {
        const int matches = int(std::count_if(stalls.begin(), stalls.end(),
            [&](const std::pair<double, int>& s) { return onPhase(s.first, candidate.first); }));
        if (matches > best) {
            best = matches;
            phase = candidate.first;
        }
    }
    const auto periodic = [&](double at) { return best >= 3 && onPhase(at, phase); };
    int longest = 0;
    int longestClock = 0;
    int longestOther = 0;
    int longestPassage = 0;
    int longestIdle = 0;
    int clockCount = 0;
    for (const auto& stall : stalls) {
        longest = std::max(longest, stall.second);
        int& part = stall.first <= passageEndS ? longestPassage : longestIdle;
        part = std::max(part, stall.second);
        if (periodic(stall.first)) {
            longestClock = std::max(longestClock, stall.second);
            ++clockCount;
        } else {
            longestOther = std::max(longestOther, stall.second);
        }
    }
    std::printf("passage %s; screens: %s\n", passed ? "to the barrier's close" : "NOT COMPLETED",
        qPrintable(screens.join(QStringLiteral(" -> "))));
    std::printf(
        "GUI thread stalls over one passage and %d idle s (probe tick 5 ms, stalls over 10 ms):\n", stallSeconds);
    std::printf("  longest over the passage %d ms, over the idle seconds %d ms\n", longestPassage, longestIdle);
    std::printf("  longest %d ms | at the clock's 10 s refresh: %d stalls, longest %d ms | elsewhere longest %d ms | "
                "stalls over %d ms: %d | goal none over %d ms\n",
        longest, clockCount, longestClock, longestOther, GoalStallMs,
        int(std::count_if(
            stalls.begin(), stalls.end(), [](const std::pair<double, int>& s) { return s.second > GoalStallMs; })),
        GoalStallMs);
    printCauses(causes, passageEndS, periodic);
    return true;
}

struct PassageFigures
{
    int early = 0;
    Memory afterEarly;
    int total = 0;
    Memory afterAll;
    int failed = 0;
    double seconds = 0;
};

// Entry passages at the desk, one after the other as a person drives them, with quick peers: the cards move in 30 ms,
// the driver takes the card 100 ms after its eject, the boom moves in 100 ms and stays open 1.5 s (the barrier's
// 1 s poll must see it open), and the cameras reach the program (the simulated network leases it the loopback
// address) and push their readings. Some 5 s a passage, 2 s of them the lane's own wait after a passage. The program's
// memory on its idle screen after the first passages and after all, each taken once the screen has stayed for the
// settling time, past the allocator's trim a second after it.
bool measurePassages(const QString& program, const QStringList& programArguments,
    const QProcessEnvironment& environment, Desk& desk, PassageFigures& figures)
{
    const QString cards = QString::number(figures.total + 10);
    desk.startSim({ "--cartridge", cards, "--capacity", cards, "--move-ms", "30", "--find-ms", "20", "--sensor-ms",
        "20", "--driver", "after", "--driver-ms", "100", "--barrier-step-ms", "100", "--barrier-open-ms", "1500",
        "--network-address", "127.0.0.1" });
    Child child(program, programArguments, environment, desk.dir());
    if (!child.settledOn(IdleScreen, SettleMs, 60000)) {
        std::printf("no idle screen before the passages\n%s\n", child.output().right(3000).constData());
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    // A passage that fails (a peer's answer later than the program waits, on a busy machine) ends on the error screen
    // with its error report, and counts as a passage too: the truck leaves, the lane returns to its idle screen.
    const QByteArray failed = "-> (9)Error";
    enum Outcome { Done, Failed, Lost };
    const auto step = [&](const QString& topic, const QByteArray& then) {
        const int from = child.outputSize();
        if (!desk.publish(topic, QStringLiteral("{}")))
            return Lost;
        child.waitFrom(then, from, 60000, failed);
        return child.output().indexOf(then, from) >= 0 ? Done : child.output().contains(failed) ? Failed : Lost;
    };
    for (int i = 1; i <= figures.total; ++i) {
        child.forget();
        Outcome outcome = step(QStringLiteral("orvo/ui/loop/present"), "DATA COLLECTED");
        if (outcome == Done)
            outcome = step(QStringLiteral("orvo/ui/button"), "Opening barrier");
        if (outcome == Done)
            outcome = step(QStringLiteral("orvo/ui/loop/free"), "Barrier closed");
        else if (outcome == Failed && !desk.publish(QStringLiteral("orvo/ui/loop/free"), QStringLiteral("{}")))
            outcome = Lost;
        const bool measured = i == figures.early || i == figures.total;
        if (outcome == Lost || !child.settledOn(IdleScreen, measured ? SettleMs : 0, 60000)) {
            std::printf("passage %d NOT COMPLETED\n%s\n--- lane-sim\n%s\n", i, child.output().right(5000).constData(),
                desk.simOutput().right(5000).constData());
            return false;
        }
        if (outcome == Failed)
            ++figures.failed;
        if (i == figures.early)
            figures.afterEarly = largestMemory(child.pid(), SettleMs);
    }
    figures.afterAll = largestMemory(child.pid(), SettleMs);
    figures.seconds = double(clock.elapsed()) / 1000.0;
    if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
        printBreakdown(privateByMapping(child.pid()), {}, "idle screen after the passages");
    return true;
}

// Two probed runs on the same desk, each printing its stalls.
bool stalls(const QString& program, const QStringList& programArguments, const QProcessEnvironment& environment,
    Desk& desk, int stallSeconds)
{
    // Two probed runs on the same desk. The first meets what only a new panel meets: Mesa's and Qt's shader caches
    // (kept under the user's home) are still empty, so each new kind of drawing of the passage's screens is compiled
    // as it first shows. The second is the program started again on that panel, as after any restart: its caches
    // are filled, while everything the program keeps in memory alone (the glyphs of its texts among them) is made
    // anew.
    std::printf("GUI thread stalls, first passage on a new panel (shader caches empty):\n");
    if (!probeStalls(program, programArguments, environment, desk, stallSeconds))
        return false;
    std::printf("GUI thread stalls, first passage after the program's restart (shader caches filled):\n");
    return probeStalls(program, programArguments, environment, desk, stallSeconds);
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "--bare-window") == 0)
            return bareWindow(argc, argv);

    QCoreApplication app(argc, argv);
    int idleSeconds = 10;
    int stallSeconds = 60;
    int startups = 3;
    int passages = 50;
    for (const QString& arg : app.arguments().mid(1)) {
        if (arg.startsWith(QLatin1String("--idle-seconds=")))
            idleSeconds = std::max(1, arg.mid(15).toInt());
        else if (arg.startsWith(QLatin1String("--stall-seconds=")))
            stallSeconds = std::max(0, arg.mid(16).toInt());
        else if (arg.startsWith(QLatin1String("--startups=")))
            startups = std::max(1, arg.mid(11).toInt());
        else if (arg.startsWith(QLatin1String("--passages=")))
            passages = std::max(0, arg.mid(11).toInt());
    }

    Display display;
    if (!display.start()) {
        std::printf("Xvfb did not start\n");
        return 1;
    }
    Desk desk;
    if (!desk.start(QStringLiteral(LANE_SIM_PATH)))
        return 1;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display.name);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("QT_QUICK_BACKEND"));
    // The API key the simulated back office hands out is kept in the user's settings: those of the desk.
    environment.insert(QStringLiteral("HOME"), desk.dir());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), desk.path("config"));
    // The scene graph's frame line marks the first frame; the same rule for both.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.scenegraph.time.renderloop.debug=true"));

    const QString program = QStringLiteral(PROGRAM_PATH);
    const QStringList programArguments { QStringLiteral("-f"), desk.path("gui.conf") };
    Figures programFigures;
    Figures bareFigures;
    if (!measure(program, programArguments, environment, desk.dir(), IdleScreen, startups, idleSeconds, programFigures)
        || !measure(QCoreApplication::applicationFilePath(), { QStringLiteral("--bare-window") }, environment,
            desk.dir(), IdleScreen, startups, idleSeconds, bareFigures))
        return 1;

    std::printf("platform: Xvfb %s 1024x600x24, xcb with Mesa's software OpenGL; entry lane against lane-sim\n",
        qPrintable(display.name));
    const auto row = [](const char* what, double mine, double bare, const QString& goal) {
        // A bare window that used no measurable CPU has no ratio.
        const QString ratio = bare > 0.005 ? QString::number(mine / bare, 'f', 2) : QStringLiteral("n/a");
        std::printf("%-34s program %9.2f | bare Quick Controls 2 window %9.2f | ratio %6s%s\n", what, mine, bare,
            qPrintable(ratio), qPrintable(goal));
    };
    row("start-up to first frame (ms, median)", median(programFigures.startupMs), median(bareFigures.startupMs), {});
    row("resident memory, idle screen (MB)", programFigures.memory.residentMb, bareFigures.memory.residentMb,
        QStringLiteral(" | goal <= %1 MB").arg(GoalRssMb));
    row("private memory, idle screen (MB)", programFigures.memory.privateMb, bareFigures.memory.privateMb,
        QStringLiteral(" | goal <= bare + %1 MB").arg(GoalPrivateOverBareMb));
    row("  of it written (Private_Dirty, MB)", programFigures.memory.writtenMb, bareFigures.memory.writtenMb, {});
    row(qPrintable(QStringLiteral("CPU over %1 idle s (% of a core)").arg(idleSeconds)), programFigures.cpuPercent,
        bareFigures.cpuPercent, QStringLiteral(" | goal < %1 %").arg(GoalCpuPercent));
    printBreakdown(programFigures.privateKb, bareFigures.privateKb, "idle screen");

    if (stallSeconds > 0 && !stalls(program, programArguments, environment, desk, stallSeconds))
        return 1;
    if (passages <= 0)
        return 0;
    PassageFigures figures;
    figures.total = passages;
    figures.early = std::min(passages, EarlyPassages);
    if (!measurePassages(program, programArguments, environment, desk, figures))
        return 1;
    const double growth = figures.afterAll.writtenMb - figures.afterEarly.writtenMb;
    const double tolerance = GoalGrowthMb + GoalGrowthPerPassageKb * (figures.total - figures.early) / 1024.0;
    std::printf(
        "private memory on the idle screen at the desk, after %d passages %.2f MB (written %.2f), after %d passages "
        "%.2f MB (written %.2f), growth of the written part %+.2f MB (resident %.2f and %.2f MB; %d passages in %.0f "
        "s, %d of them failed) | goal growth <= %.2f MB\n",
        figures.early, figures.afterEarly.privateMb, figures.afterEarly.writtenMb, figures.total,
        figures.afterAll.privateMb, figures.afterAll.writtenMb, growth, figures.afterEarly.residentMb,
        figures.afterAll.residentMb, figures.total, figures.seconds, figures.failed, tolerance);
    return 0;
}

// A generic plugin the benchmark loads into a Qt GUI program (QT_QPA_GENERIC_PLUGINS=stallprobe): a precise 5 ms
// timer on the GUI thread, whose late ticks are the thread's stalls. Every stall over 10 ms is appended to the file
// named by BENCH_STALL_FILE as "<seconds since the probe started> <stall in ms>", written at once, so that the
// benchmark reads it while the program runs and after it is ended.
//
// The cause of a stall over 50 ms: a watchdog thread sees the tick late by 30 ms and samples the GUI thread's stack
// then and every 20 ms while it stays late, by a signal whose handler takes the backtrace on the GUI thread itself. The
// handler also copies what an application event filter last saw being delivered (receiver class, its object name and
// parents' classes, event type, timer id). After the late tick each sample follows the stall line as
//   "@ <ms into the stall> <event type> <timer id> <receiver class> <parent class> <grandparent class> <name>"
//   "= <module>+0x<offset>[:<symbol>] ..." (innermost frame first)
// so that the benchmark names the handler and what it was doing with the program's own symbols. The stall line then
// carries the GUI thread's own figures for the stall from the scheduler, "<run ms> <waiting for a CPU ms>", which
// tell a thread that worked from one that was kept off the CPU by a busy machine (the rest it was blocked).

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QGenericPlugin>
#include <QObject>
#include <QTimer>
#include <QTimerEvent>

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr int MaxFrames = 48;
constexpr int NameChars = 48;
constexpr int MaxSamples = 25;

qint64 monotonicNs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What the GUI thread was doing when the signal came.
struct Sample
{
    qint64 atNs = 0;
    int frameCount = 0;
    void* frames[MaxFrames] = {};
    int eventType = 0;
    int timerId = 0;
    const char* receiverClass = nullptr;
    const char* parentClass = nullptr;
    const char* grandparentClass = nullptr;
    char16_t name[NameChars] = {};
};

// The delivery the application's event filter saw begin last, as plain data the signal handler may copy. The class
// names are static texts that outlive the receiver; the receiver's name is copied in, cut to fit.
struct Delivery
{
    int eventType = 0;
    int timerId = 0;
    const char* receiverClass = nullptr;
    const char* parentClass = nullptr;
    const char* grandparentClass = nullptr;
    char16_t name[NameChars] = {};
};

// All of these are touched on the GUI thread alone, by the event filter, the tick and the signal handler; the tick
// keeps the handler out while it takes the samples.
Delivery g_delivery;
volatile sig_atomic_t g_deliveryWriting = 0; // the filter is writing g_delivery: the handler copies none of it
Sample g_samples[MaxSamples];
volatile sig_atomic_t g_sampleCount = 0;
volatile sig_atomic_t g_inTick = 0;

void onSampleSignal(int)
{
    if (g_inTick || g_sampleCount >= MaxSamples)
        return;
    const int saved = errno;
    Sample& sample = g_samples[g_sampleCount];
    sample.atNs = monotonicNs();
    sample.frameCount = backtrace(sample.frames, MaxFrames);
    if (!g_deliveryWriting) {
        sample.eventType = g_delivery.eventType;
        sample.timerId = g_delivery.timerId;
        sample.receiverClass = g_delivery.receiverClass;
        sample.parentClass = g_delivery.parentClass;
        sample.grandparentClass = g_delivery.grandparentClass;
        std::memcpy(sample.name, g_delivery.name, sizeof sample.name);
    }
    g_sampleCount = g_sampleCount + 1;
    errno = saved;
}

// The thread's time on a CPU and waiting for one, in ns, from the scheduler's statistics.
bool readSchedstat(int fd, qint64& runNs, qint64& waitNs)
{
    char buffer[128];
    const ssize_t length = fd < 0 ? -1 : pread(fd, buffer, sizeof buffer - 1, 0);
    if (length <= 0)
        return false;
    buffer[length] = 0;
    long long run = 0, wait = 0;
    if (std::sscanf(buffer, "%lld %lld", &run, &wait) != 2)
        return false;
    runNs = run;
    waitNs = wait;
    return true;
}

QByteArray text(const char* name)
{
    return name && *name ? QByteArray(name) : QByteArrayLiteral("-");
}

class Probe : public QObject
{
public:
    static constexpr int TickMs = 5;
    static constexpr qint64 ReportMs = 10;
    static constexpr qint64 SampleAfterMs = 30;
    static constexpr qint64 SampleEveryMs = 20;

    explicit Probe(const QString& path)
        : m_file(path)
        , m_startNs(monotonicNs())
    {
        m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &Probe::tick);
        m_timer.start(TickMs);

        // The first backtrace loads the unwinder: never inside the handler.
        void* warm[4];
        backtrace(warm, 4);
        m_signal = SIGRTMIN + 4;
        struct sigaction action = {};
        action.sa_handler = onSampleSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(m_signal, &action, nullptr);
        m_guiThread = pthread_self();
        m_schedstat = ::open(
            QByteArray("/proc/self/task/" + QByteArray::number(qint64(syscall(SYS_gettid))) + "/schedstat").constData(),
            O_RDONLY | O_CLOEXEC);
        QCoreApplication::instance()->installEventFilter(this);
        m_watchdog = std::thread([this] { watch(); });
    }

    ~Probe() override
    {
        m_stop = true;
        if (m_watchdog.joinable())
            m_watchdog.join();
        if (m_schedstat >= 0)
            ::close(m_schedstat);
    }

    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        // The handler interrupts this thread: it must not find the record half written.
        g_deliveryWriting = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_delivery.eventType = int(event->type());
        g_delivery.timerId = event->type() == QEvent::Timer ? static_cast<QTimerEvent*>(event)->timerId() : 0;
        g_delivery.receiverClass = receiver->metaObject()->className();
        const QObject* parent = receiver->parent();
        g_delivery.parentClass = parent ? parent->metaObject()->className() : nullptr;
        g_delivery.grandparentClass
            = parent && parent->parent() ? parent->parent()->metaObject()->className() : nullptr;
        const QString name = receiver->objectName();
        const int length = std::min<int>(name.size(), NameChars - 1);
        std::memcpy(g_delivery.name, name.utf16(), size_t(length) * sizeof(char16_t));
        g_delivery.name[length] = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_deliveryWriting = 0;
        return false;
    }

private:
    void tick()
    {
        g_inTick = 1;
        const qint64 now = monotonicNs();
        const qint64 last = m_last.load();
        const qint64 stallMs = (now - last) / 1000000 - TickMs;
        m_last.store(now);
        const int count = g_sampleCount;
        if (last && stallMs > ReportMs && m_file.isOpen()) {
            QByteArray lines
                = QByteArray::number(double(now - m_startNs) / 1e9, 'f', 3) + ' ' + QByteArray::number(stallMs);
            qint64 runNs = 0, waitNs = 0;
            // The watchdog's reading just after the last tick starts the stall's figures.
            if (m_statTick.load() == last && readSchedstat(m_schedstat, runNs, waitNs))
                lines += ' ' + QByteArray::number((runNs - m_statRun.load()) / 1000000) + ' '
                    + QByteArray::number((waitNs - m_statWait.load()) / 1000000);
            lines += '\n';
            for (int s = 0; s < count; ++s) {
                const Sample& sample = g_samples[s];
                lines += "@ " + QByteArray::number((sample.atNs - last) / 1000000) + ' '
                    + QByteArray::number(sample.eventType) + ' ' + QByteArray::number(sample.timerId) + ' '
                    + text(sample.receiverClass) + ' ' + text(sample.parentClass) + ' ' + text(sample.grandparentClass)
                    + ' ' + QString::fromUtf16(sample.name).toUtf8().replace(' ', '_') + "\n=";
                // The handler's own frame and the signal trampoline first: skipped.
                for (int i = 2; i < sample.frameCount; ++i)
                    lines += ' ' + frame(sample.frames[i]);
                lines += '\n';
            }
            m_file.write(lines);
        }
        g_sampleCount = 0;
        g_inTick = 0;
    }

    static QByteArray frame(void* address)
    {
        Dl_info info = {};
        if (!dladdr(address, &info) || !info.dli_fname)
            return "?+0x" + QByteArray::number(quintptr(address), 16);
        // A return address points after the call: one byte back names the calling line's function.
        QByteArray token = QByteArray(info.dli_fname) + "+0x"
            + QByteArray::number(quintptr(address) - quintptr(info.dli_fbase) - 1, 16);
        if (info.dli_sname)
            token += ':' + QByteArray(info.dli_sname);
        return token;
    }

    // Off the GUI thread: wakes every tick and, while the GUI thread is late past the goal, has it sample its
    // own stack every SampleEveryMs.
    void watch()
    {
        qint64 stall = -1;
        int sent = 0;
        qint64 sentNs = 0;
        while (!m_stop) {
            const timespec pause { 0, TickMs * 1000000L };
            nanosleep(&pause, nullptr);
            const qint64 last = m_last.load();
            const qint64 now = monotonicNs();
            qint64 runNs = 0, waitNs = 0;
            if (last && last != m_statTick.load() && readSchedstat(m_schedstat, runNs, waitNs)) {
                m_statRun.store(runNs);
                m_statWait.store(waitNs);
                m_statTick.store(last);
            }
            if (!last || now - last < (SampleAfterMs + TickMs) * 1000000)
                continue;
            if (last != stall) {
                stall = last;
                sent = 0;
                sentNs = 0;
            }
            if (sent >= MaxSamples || (sentNs && now - sentNs < SampleEveryMs * 1000000))
                continue;
            sentNs = now;
            ++sent;
            pthread_kill(m_guiThread, m_signal);
        }
    }

    QFile m_file;
    const qint64 m_startNs;
    QTimer m_timer;
    std::atomic<qint64> m_last { 0 };
    std::atomic<bool> m_stop { false };
    int m_signal = 0;
    pthread_t m_guiThread {};
    int m_schedstat = -1;
    // The GUI thread's scheduler figures soon after the tick m_statTick, read by the watchdog.
    std::atomic<qint64> m_statTick { 0 };
    std::atomic<qint64> m_statRun { 0 };
    std::atomic<qint64> m_statWait { 0 };
    std::thread m_watchdog;
};

} // namespace

class StallProbePlugin : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "stallprobe.json")

public:
    QObject* create(const QString& name, const QString&) override
    {
        if (name.compare(QLatin1String("stallprobe"), Qt::CaseInsensitive) != 0)
            return nullptr;
        return new Probe(qEnvironmentVariable("BENCH_STALL_FILE"));
    }
};

#include "StallProbe.moc"

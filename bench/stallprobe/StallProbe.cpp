// A generic plugin the benchmark loads into a Qt GUI program (QT_QPA_GENERIC_PLUGINS=stallprobe): a precise 5 ms
// timer on the GUI thread, whose late ticks are the thread's stalls. Every stall over 10 ms is appended to the file
// named by BENCH_STALL_FILE as "<seconds since the probe started> <stall in ms>", written at once, so that the
// benchmark reads it while the program runs and after it is ended.

#include <QElapsedTimer>
#include <QFile>
#include <QGenericPlugin>
#include <QObject>
#include <QTimer>

#include <memory>

namespace {

class Probe : public QObject
{
public:
    static constexpr int TickMs = 5;
    static constexpr qint64 ReportMs = 10;

    explicit Probe(const QString& path)
        : m_file(path)
    {
        m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
        m_clock.start();
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &Probe::tick);
        m_timer.start(TickMs);
    }

private:
    void tick()
    {
        const qint64 now = m_clock.nsecsElapsed();
        const qint64 stallMs = (now - m_last) / 1000000 - TickMs;
        if (m_last && stallMs > ReportMs && m_file.isOpen())
            m_file.write(QByteArray::number(double(now) / 1e9, 'f', 3) + ' ' + QByteArray::number(stallMs) + '\n');
        m_last = now;
    }

    QFile m_file;
    QElapsedTimer m_clock;
    QTimer m_timer;
    qint64 m_last = 0;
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

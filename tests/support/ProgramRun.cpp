/*
 * Runs the built program as a child process inside a temporary folder of the test's, with its
 * configuration, user settings and per-user paths all pointed into that folder. prepare writes the
 * configuration through Config, optionally stores the API key through QSettings, and hard-links
 * the binary into the folder; start then launches m_program and drains both output channels into
 * buffers that output() and errors() return. another() hands the same shared folder to a second
 * run, so the folder stays until the last run using it is destroyed. prepare, when called, comes
 * before start, because it may redirect m_program to the link.
 */
#include "support/ProgramRun.h"

#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

// Bound in milliseconds on each wait for the process to start or to end.
constexpr int WaitMs = 10000;

} // namespace

ProgramRun::ProgramRun(const QString& program)
    : ProgramRun(std::make_shared<QTemporaryDir>(), program)
{
}

ProgramRun::ProgramRun(std::shared_ptr<QTemporaryDir> dir, const QString& program)
    : m_dir(std::move(dir))
    , m_built(program)
    , m_program(program)
{
}

ProgramRun::~ProgramRun()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(WaitMs);
    }
}

QVariantMap ProgramRun::standaloneValues()
{
    return {
        { QStringLiteral("log/syslog"), false },
        { QStringLiteral("log/stderr"), true },
        { QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1") },
        { QStringLiteral("mqtt/port"), 1 },
        { QStringLiteral("cameras/serverPort"), 0 },
        { QStringLiteral("gui/displayOffMin"), 0 },
    };
}

std::unique_ptr<ProgramRun> ProgramRun::another() const
{
    // The private constructor shares this run's folder; m_built stays the path of the build, so a
    // prepare on the copy finds or makes the same link.
    std::unique_ptr<ProgramRun> copy(new ProgramRun(m_dir, m_built));
    // Copied as well, so a copy made after prepare starts the linked program even if it never
    // calls prepare itself.
    copy->m_program = m_program;
    return copy;
}

bool ProgramRun::prepare(const QVariantMap& values, const QString& apiKey)
{
    if (!m_dir->isValid())
        return false;
    {
        // Each value is set over ConfigDefaults::table(); the block ends the Config before the
        // settings and the link are touched.
        Config config(filePath(QStringLiteral("gui.conf")), ConfigDefaults::table());
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            config.set(it.key(), it.value());
    }
    if (!apiKey.isEmpty()) {
        // The same path the program reaches through the XDG_CONFIG_HOME that start sets:
        // <folder>/settings/orvo/prax-card-bo.conf.
        QSettings settings(
            userSettingsFile(QStringLiteral("orvo"), QStringLiteral("prax-card-bo")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("apiKey"), apiKey);
        settings.sync();
        // After sync() the status reports a failed write now, so prepare can return false instead
        // of starting an unregistered terminal.
        if (settings.status() != QSettings::NoError)
            return false;
    }
    // A build at /build/gui gives <folder>/gui.
    const QString linked = filePath(QFileInfo(m_built).fileName());
    // A link already there was made by another run in the same folder, and is reused.
    if (QFileInfo::exists(linked)) {
        m_program = linked;
    } else if (::link(QFile::encodeName(m_built).constData(), QFile::encodeName(linked).constData()) == 0) {
        m_program = linked;
        QFile::copy(QFileInfo(m_built).dir().filePath(QStringLiteral("cameraSettings.json")),
            filePath(QStringLiteral("cameraSettings.json")));
    }
    return true;
}

bool ProgramRun::start(const QStringList& arguments)
{
    m_process = std::make_unique<QProcess>();
    m_process->setWorkingDirectory(m_workingFolder.isEmpty() ? folder() : m_workingFolder);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    // HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR all lead into the folder, so the program's
    // per-user files land there and parallel runs share none.
    environment.insert(QStringLiteral("HOME"), folder());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), filePath(QStringLiteral("settings")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder());
    // Killed, it has no leaks to report; every other finding of the sanitizers ends it, which the test sees.
    const QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
    // Appended to any options already set, so "abort_on_error=1" becomes
    // "abort_on_error=1:detect_leaks=0".
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
        sanitizer + (sanitizer.isEmpty() ? QString() : QStringLiteral(":")) + QStringLiteral("detect_leaks=0"));
    m_process->setProcessEnvironment(environment);
    // Draining on every readyRead keeps the pipes from filling; the process is the connections'
    // context, so they go with it when a later start replaces m_process.
    QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, m_process.get(), [this] { readAll(); });
    QObject::connect(m_process.get(), &QProcess::readyReadStandardError, m_process.get(), [this] { readAll(); });
    m_process->start(m_program, QStringList { QStringLiteral("-f"), filePath(QStringLiteral("gui.conf")) } + arguments);
    // On failure m_pid keeps the id of the previous start.
    if (!m_process->waitForStarted(WaitMs))
        return false;
    m_pid = m_process->processId();
    return true;
}

bool ProgramRun::kill()
{
    // False when never started or already ended by itself.
    if (!isRunning())
        return false;
    m_process->kill();
    return waitUntil([this] { return m_process->state() == QProcess::NotRunning; }, WaitMs);
}

bool ProgramRun::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

bool ProgramRun::waitForFinished(int timeoutMs)
{
    // False when start was never called.
    return m_process && waitUntil([this] { return m_process->state() == QProcess::NotRunning; }, timeoutMs);
}

int ProgramRun::exitCode() const
{
    // -1 also while it still runs and when it was killed or crashed, since those end with
    // CrashExit.
    if (!m_process || m_process->state() != QProcess::NotRunning || m_process->exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process->exitCode();
}

QString ProgramRun::folder() const
{
    return m_dir->path();
}

QString ProgramRun::filePath(const QString& name) const
{
    return m_dir->filePath(name);
}

QString ProgramRun::userSettingsFile(const QString& organisation, const QString& application) const
{
    return filePath(QStringLiteral("settings/%1/%2.conf").arg(organisation, application));
}

void ProgramRun::readAll()
{
    if (!m_process)
        return;
    // Both are read at each call, so output holds a read's standard output before its standard
    // error, not always the order the program wrote them.
    const QByteArray out = m_process->readAllStandardOutput();
    const QByteArray err = m_process->readAllStandardError();
    m_output += out + err;
    m_errors += err;
}

QByteArray ProgramRun::output()
{
    readAll();
    return m_output;
}

QByteArray ProgramRun::errors()
{
    readAll();
    return m_errors;
}

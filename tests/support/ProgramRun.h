#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class QProcess;
class QTemporaryDir;

// The built program in a process of its own, in a folder of the test's: its configuration file, its store and its
// user settings (the back office's API key, the storage box count under "settings/") there, its window offscreen. It
// runs as a hard link in the folder, so that what it keeps beside itself (the event log) is in the folder too and
// parallel runs share no file; across file systems it runs where it was built. It is ended by SIGKILL only, which
// leaves the broker no goodbye, and the destructor kills what is still running. Another copy may be started in the
// same folder.
class ProgramRun
{
public:
    explicit ProgramRun(const QString& program);
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // A second copy of the same program in this one's folder, started with its own start().
    std::unique_ptr<ProgramRun> another() const;

    // Values for a lane on its own: its log on standard error alone, a broker port nobody listens on, the cameras'
    // listener on a free port, the display never switched off.
    static QVariantMap standaloneValues();

    // The values are stored in the program's configuration before it starts; an API key, when given, is the back
    // office's in its user settings: the terminal is registered.
    bool prepare(const QVariantMap& values, const QString& apiKey = QString());
    // With "-f" and the folder's "gui.conf", and the arguments after them; in the folder, or in the working folder set.
    bool start(const QStringList& arguments = {});
    void setWorkingFolder(const QString& folder) { m_workingFolder = folder; }
    // SIGKILL: no clean disconnection, no exit handler. True once the process has ended; false when it had ended by
    // itself before (a crash, a sanitizer's finding, a refusal).
    bool kill();
    bool isRunning() const;
    // True once the process has ended by itself within the time.
    bool waitForFinished(int timeoutMs);
    // Its exit status once ended normally; -1 otherwise.
    int exitCode() const;
    // The process id of the last start, also once it has ended.
    qint64 pid() const { return m_pid; }

    QString folder() const;
    QString filePath(const QString& name) const;
    // Where the program keeps the user-scope settings of an organisation and application.
    QString userSettingsFile(const QString& organisation, const QString& application) const;
    // What it has written so far: both channels, and standard error alone.
    QByteArray output();
    QByteArray errors();

private:
    ProgramRun(std::shared_ptr<QTemporaryDir> dir, const QString& program);
    void readAll();

    std::shared_ptr<QTemporaryDir> m_dir;
    QString m_built;
    QString m_program;
    QString m_workingFolder;
    std::unique_ptr<QProcess> m_process;
    qint64 m_pid = 0;
    QByteArray m_output;
    QByteArray m_errors;
};

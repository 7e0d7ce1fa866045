#pragma once

#include "tools/SimPeerType.h"
#include "tools/SimService.h"

#include <QTimer>

#include <functional>

// The simulated software update service. It keeps the installed version and a pending (downloaded, not yet
// installed) one and reports both with its state in the status retained on B + "/status"; the steps of a check, a
// download and an installation are reported on B + "/progress" (never retained) as {"description", "percent",
// "progress"}, where "progress" is a code:
//   100 downloading, 101 download failed, 200 check done, 201 installing, 204 installation done, and
//   102, 103 or 104 installation failed.
// B + "/status/get" publishes the status again; B + "/check" answers with the status and a report; B + "/trigger"
// ({"v", "uri", "md5", "at"}) downloads that version in steps, which then becomes the pending one; B + "/install"
// installs the pending version in steps, which then becomes the installed one. The status that ends a step goes out
// before the step's last report, so that the report's description is what the terminal shows last. Faults make the
// next download or installation fail at a given percentage, and the update manager can be reported not running.
// A peer of its own ("update"), owned by `LaneSim` or a test.
class SimUpdate : public SimService
{
    Q_OBJECT

public:
    enum Code {
        Downloading = 100,
        DownloadFailed = 101,
        CheckDone = 200,
        Installing = 201,
        Installed = 204,
    };

    // The state texts of the status.
    static const QString UpToDate; // nothing pending
    static const QString ReadyToInstall; // a version is pending
    static const QString DownloadingState; // "Downloading"
    static const QString DownloadFailedState; // "Download failed"
    static const QString InstallingState; // "Installing"
    static const QString InstallationFailedState; // "Installation failed"

    struct Options
    {
        QString base = QStringLiteral("orvo/update");
        QString clientId = QStringLiteral("sim-update");
        QString installedVersion = QStringLiteral("1.0.0");
        int stepMs = 20; // between two steps of a download or installation
    };

    explicit SimUpdate(const Options& options, Sequence sequence = {}, QObject* parent = nullptr);

    // Its name, options, factory, commands (downloadFailsNext, installFailsNext, updateManager) and failure modes
    // for lane-sim.
    static SimPeerType type();

    QStringList methods() const override;
    // {"online", "managerRunning", "current", "pending", "state", "stepMs"}.
    QJsonObject snapshot() const override;

    // Empty when none; the status says "0" for an empty installed version.
    QString current() const { return m_current; }
    QString pending() const { return m_pending; }
    QString state() const { return m_state; }
    // A download or installation runs.
    bool isBusy() const { return m_busy; }
    // Sets both versions (the state follows from the pending one) and publishes the status; refused while busy.
    bool setVersions(const QString& current, const QString& pending);

    // While not running, the status says {"updateman": false} and checks, downloads and installations are refused.
    bool isManagerRunning() const { return m_managerRunning; }
    void setManagerRunning(bool running);

    // The time between two steps of a download or installation.
    int stepMs() const { return m_stepMs; }
    void setStepMs(int ms);

    // The next download fails when it reaches percent (0 to 100), reported with the text.
    bool failDownloadNext(int percent = 50, const QString& text = QStringLiteral("Download failed"));
    // The next installation fails with code 102, 103 or 104 when it reaches percent (0 to 100).
    bool failInstallNext(int code, int percent = 50, const QString& text = QStringLiteral("Installation failed"));
    void clearUpdateFaults();

protected:
    void handleMessage(const Request& message) override;
    QJsonObject info() const override { return {}; }
    QJsonObject onlineStatus() const override;

private:
    struct StepFault
    {
        int code = 0;
        int percent = 0;
        QString text;
    };

    QString restingState() const;
    Document status() const { return { QStringLiteral("/status"), statusDocument() }; }
    static Document progress(const QString& description, int percent, int code);
    QString startDownload(const QByteArray& payload, const std::optional<Fault>& fault);
    void startInstall(const std::optional<Fault>& fault);
    // Marks the service busy in the state and answers with the status (late, malformed, empty as the fault says),
    // then runs the steps.
    void begin(const QString& state, const std::optional<Fault>& fault, std::function<void()> steps);
    // Reports the progress of a download or installation at 0, 25, 50 and 75 percent, one step every stepMs, then
    // ends it with finish, or with fail where the fault says.
    void runSteps(int code, const QString& description, const std::optional<StepFault>& fault,
        std::function<void()> finish, std::function<void(const StepFault&)> fail);
    void nextStep();
    // Ends a download or installation: its state, the status, then its last report.
    void end(const QString& state, const Document& report);

    QString m_current;
    QString m_pending;
    QString m_state;
    bool m_busy = false;
    bool m_managerRunning = true;
    int m_stepMs = 20;
    std::optional<StepFault> m_downloadFault;
    std::optional<StepFault> m_installFault;
    QList<std::function<void()>> m_steps;
    QTimer m_stepTimer;
};

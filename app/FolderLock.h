#pragma once

#include <QLockFile>
#include <QString>
#include <QStringList>

#include <memory>

// The program's hold on a folder, for as long as it runs: the folder it works in (where the store and the test reports
// are) and the one of its configuration file, when that is another. One copy per folder, since a second would drive
// the same card dispenser, barrier and store as the first; a second started elsewhere with the same configuration file
// would drive the same devices as well. It is a lock file in the folder, taken by main before anything of the lane is
// made and given up when main returns.
//
// A lock file left by a copy that is gone is taken over: Qt's own checks take one whose process no longer runs, runs
// another program, or ran in an earlier boot. Beyond them, taken over only when no running process holds the file
// (the lock Qt keeps on it while it is held): one naming this very process (a panel that boots the same way gets the
// same process id), one written on another machine (a copied folder), and one never written to its end (a kill
// between its creation and its write, or a power cut before it reached the disk) once it is UnnamedStaleMs old. A
// younger one is a copy that is starting this moment, between making the file and locking it, which a loaded panel
// may take a while over: it is watched until it names that copy or grows old. A copy that stalled for longer between
// making its lock file and locking it finds, once it has locked it, that the file at the name is no longer the one it
// locked (the other copy took it over as left by a copy that is gone): it does not run.
//
// Once held, the folder's files are this copy's: removeSettingsLocks() takes away the lock files that the settings
// layer leaves beside the files it writes when a run is cut short, which would hold the next write for half a minute.
class FolderLock
{
public:
    static const QString FileName; // "prax-terminal-ui.lock"
    // The age from which a lock file that names no process is taken to be left by a copy that is gone.
    static constexpr int UnnamedStaleMs = 5000;

    // What the folder is to the program, as the refusal names it.
    enum Guarded { WorkingFolder, ConfigurationFolder };

    explicit FolderLock(const QString& folder, Guarded guarded = WorkingFolder);
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // True once held; false when another copy holds it or it cannot be made, with the reason in refusal(). A lock file
    // that names nobody and is not yet UnnamedStaleMs old is watched for up to waitMs: refused when it stays young.
    bool lock(int waitMs = UnnamedStaleMs + 1000);
    bool isLocked() const { return m_lock->isLocked(); }
    // Refused because another copy holds it, not because the file could not be made.
    bool isHeldElsewhere() const { return m_heldElsewhere; }
    QString fileName() const { return m_fileName; }
    // The process id in the lock file of the copy that holds it; 0 when it names none.
    qint64 holder() const { return m_holder; }
    // Why the lock was not taken, for the "ERROR: " line.
    QString refusal() const { return m_refusal; }

    // The files the program writes through the settings layer, named as that layer names them (without opening
    // them): the configuration file, the event log, the back office's API key and the storage box count (the user's
    // settings of the application named in QCoreApplication). The application object must exist: the event log lies
    // in the program's folder.
    static QStringList settingsFiles(const QString& configFile);
    // Removes "<file>.lock" beside each file, unless a running process holds it; only while the folder is held.
    // Returns the lock files removed.
    QStringList removeSettingsLocks(const QStringList& files);

private:
    bool isYoung() const;
    // Whether the lock file at the name is the one this process locked.
    bool holdsTheFileAtItsName() const;

    QString m_fileName;
    Guarded m_guarded;
    std::unique_ptr<QLockFile> m_lock;
    qint64 m_holder = 0;
    bool m_heldElsewhere = false;
    QString m_refusal;
};

#pragma once

#include <QByteArray>
#include <QStringList>

#include <csignal>
#include <memory>
#include <vector>

#include <sys/resource.h>

// Lets no file of this process grow past the limit while it lives, as a full disk would: a write beyond it fails
// instead of raising SIGXFSZ. The test's own output, when it goes to a file (-o, or the standard output sent to
// one), is held meanwhile and written once the limit is lifted: a check that fails under the limit keeps its line.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct HeldOutput;

    rlimit m_previous {};
    void (*m_handler)(int) = nullptr;
    std::vector<std::unique_ptr<HeldOutput>> m_held;
};

// Every file and folder this process synced (fsync) since the last clear, by the name it had then, in the order
// synced: a test that something is on disk before it counts looks here. Linking a test that calls these puts a
// noting fsync in front of the system's.
QStringList syncedPaths();
void clearSyncedPaths();

// Points the temporary folder (TMPDIR) elsewhere while it lives, as a folder where nothing can be made: what the
// program writes beside its own files needs no room there. Restored as it was after.
class TempFolderAt
{
public:
    // The kinds of such a folder, for a test table's column "tempFolder": "a file" (a regular file at its name) and
    // "a full folder" (one that takes no new entry, as a full or read-only disk).
    static void addRows();
    // The kind as a path, a file of its kind made in scratch where it needs one.
    static QString pathOf(const QString& kind, const QString& scratch);

    explicit TempFolderAt(const QString& path);
    ~TempFolderAt();
    TempFolderAt(const TempFolderAt&) = delete;
    TempFolderAt& operator=(const TempFolderAt&) = delete;

private:
    QByteArray m_previous;
    bool m_wasSet = false;
};

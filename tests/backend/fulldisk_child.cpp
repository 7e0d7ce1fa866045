#include "support/FileFaults.h"

#include <QTest>

// Child process of tst_cardbo_upload: a test whose check fails while no file of the process may grow, as the upload
// tests' checks under a full disk may. What the test framework says meanwhile must still reach its output file.
class FullDiskChild : public QObject
{
    Q_OBJECT

private slots:
    void failsUnderAFullDisk()
    {
        const FileSizeLimit full(0);
        qWarning("said under a full disk");
        QFAIL("failed under a full disk");
    }
};

QTEST_GUILESS_MAIN(FullDiskChild)
#include "fulldisk_child.moc"

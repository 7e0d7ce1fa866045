/*
 * Checks one row of a service client's document table. The rig sends the earlier documents. The
 * snapshot taken at that point, with the row's changes laid over it, becomes the expectation.
 * After the row's document, the snapshot, the announcements and the captured log lines must all
 * match. The chained setters swap the snapshot and announcement sources before check() runs.
 */
#include "support/DocumentTable.h"

#include "support/LogCapture.h"
#include "support/PropertyRecorder.h"
#include "support/ServiceRig.h"

#include <QTest>

// The default sources capture the recorder by reference, so they read it as it stands when check()
// runs.
DocumentTable::DocumentTable(ServiceRig& rig, PropertyRecorder& recorder, const QString& logPrefix)
    : m_rig(rig)
    , m_recorder(recorder)
    , m_logPrefix(logPrefix)
    , m_snapshot([&recorder] { return recorder.snapshot(); })
    , m_announced([&recorder] { return recorder.names(); })
{
}

void DocumentTable::addColumns()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("doc");
    QTest::addColumn<QVariantMap>("changes");
    QTest::addColumn<QStringList>("emitted");
    QTest::addColumn<QStringList>("logs");
}

DocumentTable& DocumentTable::snapshotBy(std::function<QVariantMap()> snapshot)
{
    m_snapshot = std::move(snapshot);
    return *this;
}

DocumentTable& DocumentTable::announcedBy(std::function<QStringList()> announced)
{
    m_announced = std::move(announced);
    return *this;
}

DocumentTable& DocumentTable::withDebugLines()
{
    m_debugLines = true;
    return *this;
}

void DocumentTable::check() const
{
    QFETCH(QStringList, before);
    QFETCH(QString, doc);
    QFETCH(QVariantMap, changes);
    QFETCH(QStringList, emitted);
    QFETCH(QStringList, logs);

    QVERIFY(m_rig.send(before));
    QVariantMap expected = m_snapshot();
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        // A change that names a property the snapshot lacks fails the row, so a misspelt name
        // cannot pass unnoticed.
        QVERIFY2(expected.contains(it.key()), qPrintable(it.key()));
        expected.insert(it.key(), it.value());
    }
    // Cleared after the expectation is built and before the document is sent, so only what the
    // document causes counts as announced.
    m_recorder.clear();

    LogCapture log;
    QVERIFY(m_rig.send({ doc }));

    const QVariantMap shown = m_snapshot();
    QCOMPARE(shown, expected);
    const QStringList announced = m_announced();
    QCOMPARE(announced, emitted);
    const QStringList written = m_debugLines ? log.texts(m_logPrefix) : log.textsAboveDebug(m_logPrefix);
    logs.replaceInStrings(QStringLiteral("%B"), m_rig.base());
    QCOMPARE(written, logs);
}

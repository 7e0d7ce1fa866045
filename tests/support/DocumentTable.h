#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

class PropertyRecorder;
class ServiceRig;

// The table of a service client test for the documents its service publishes. A row names the documents the client
// has had ("before"), the one it then gets ("doc"), the properties that change, by their recorded names ("changes";
// every other stays as it was), what the client announces ("emitted") and the log lines it writes ("logs", "%B"
// standing for the base topic). Documents are written "suffix payload", as ServiceRig::send takes them.
class DocumentTable
{
public:
    // The log lines compared are those that start with logPrefix, debug lines left out.
    DocumentTable(ServiceRig& rig, PropertyRecorder& recorder, const QString& logPrefix);

    // The columns of such a table, for the test's _data function.
    static void addColumns();

    // The client's properties as the row's changes name them; the recorder's snapshot unless given.
    DocumentTable& snapshotBy(std::function<QVariantMap()> snapshot);
    // What the client announced since the recorder was cleared; the recorder's names unless given.
    DocumentTable& announcedBy(std::function<QStringList()> announced);
    // Debug lines are compared too.
    DocumentTable& withDebugLines();

    // Checks the current row: sends "before", applies the changes to what the client shows, sends the document and
    // compares what the client shows, announces and logs.
    void check() const;

private:
    ServiceRig& m_rig;
    PropertyRecorder& m_recorder;
    const QString m_logPrefix;
    std::function<QVariantMap()> m_snapshot;
    std::function<QStringList()> m_announced;
    bool m_debugLines = false;
};

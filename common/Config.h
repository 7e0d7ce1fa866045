#pragma once

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QJsonObject>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

// The terminal's one configuration store: settings as variants under "group/name" keys, persisted
// in one INI file and re-read when the file changes on disk. Lookup order is override (command
// line), stored value, default. Every change is announced through configChanged. Lives on the GUI
// thread; other components hold it by reference.
class Config : public QObject
{
    Q_OBJECT

public:
    Config(const QString& fileName, const QVariantMap& defaults, QObject* parent = nullptr);

    // A key whose value in the file is no value of its type reads as its default, and a number out of its range that
    // would harm the lane as the range's end, until a value that fits is read or set.
    QVariant get(const QString& key) const;
    // Emits configChanged before the file is written, so receivers already see the new value.
    void set(const QString& key, const QVariant& value);
    // Changes only keys that are already stored; writes the file before emitting.
    void fromJson(const QJsonObject& object);
    // The stored values, each as get() reads it but for overrides.
    QJsonObject toJson() const;
    QStringList keys() const;

    // True when a key of changes matches pattern anywhere (no anchoring).
    static bool contains(const QVariantMap& changes, const QString& pattern);

    // Prints every key with its value, secrets masked.
    void print() const;
    // A key whose value never reaches the log (the broker password, the PIN; ConfigKeys::Secret): shown as a fixed
    // mask.
    static bool isSecret(const QString& key);

    void addOverrides(const QVariantMap& overrides);
    void addDefaults(const QVariantMap& defaults);

    // The file is a few kilobytes; anything far larger, or anything but a regular file (a pipe would hold the
    // program at its open), is not read.
    static constexpr qint64 MaxFileBytes = 1024 * 1024;
    // Why the file cannot be read as a configuration file; empty when it can, or when it is missing.
    static QString fileRefusal(const QString& fileName);

    QDateTime lastModified() const;
    QString filename() const;
    QVariantMap defaults() const;

    void load();
    void save();

signals:
    void configChanged(QVariantMap changes);
    void configFileChanged();

private:
    QVariantMap readFile();
    void onFileChanged();
    // Reads the file and announces what changed, as a change on disk.
    void takeFileChanges();
    // Whether the file on disk differs from what was read last (its size, its time or its content).
    bool changedSinceRead() const;
    void onDirectoryChanged();
    // Watches the file the name leads to now.
    void watchFile();
    // Readable and writable by its owner only.
    void restrictToOwner();
    // The stored value of a key as it is read: what is in force while the value from the file does not fit the key.
    QVariant storedValue(const QString& key) const;
    // Takes a value read from the file into the stored values, with the warnings it calls for.
    void storeFromFile(const QString& key, const QVariant& value);

    QString m_fileName;
    QVariantMap m_values;
    QVariantMap m_defaults;
    QVariantMap m_overrides;
    // Keys whose value from the file is kept as the technician wrote it, but read as another: the default, or the end
    // of the key's range.
    QVariantMap m_inForce;
    // What the last read found on disk.
    struct Read
    {
        qint64 size = -1;
        QDateTime modified;
        QByteArray content;
    };
    Read m_read;
    // The file the watch was put on, as the system knows it (device and inode, through a link at the name); zero when
    // nothing was there. A link pointed at another file, or a file put in a link's place, leads elsewhere.
    QPair<quint64, quint64> m_watched;
    QFileSystemWatcher m_watcher;
};

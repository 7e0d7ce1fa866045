#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>

class Config;

// Counts the cards collected into the terminal's storage box and derives its fill level from the configured
// capacity ("terminal/storageBoxCapacity"). The count persists in the program's own user-scope settings file, written
// whole at every change and its folder synced beside the lane, so it survives restarts, kills and power cuts. A count
// past the capacity is kept as stored; a stored count below 0, not a whole number or beyond what the count holds is
// brought to one at start, with a critical line. A settings file that cannot be read (not a regular file, far too
// large) is not written over: the box then counts in memory only, and says so once. Owned by the terminal; reads the
// configuration store it was given.
class StorageBox : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isFull READ isFull NOTIFY isFullChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int capacity READ capacity NOTIFY capacityChanged)
    Q_PROPERTY(int levelPercent READ levelPercent NOTIFY levelPercentChanged)
    Q_PROPERTY(QString level READ level NOTIFY levelChanged)

public:
    explicit StorageBox(Config& config, QObject* parent = nullptr);
    ~StorageBox() override;

    bool isFull() const { return m_isFull; }
    int count() const { return m_count; }
    int capacity() const;
    int levelPercent() const { return m_levelPercent; }
    QString level() const { return m_level; }

    QString toString() const;

public slots:
    void incrCount(int value);
    void incrCount() { incrCount(1); }
    void resetCount();
    void onConfigChanged(const QVariantMap& changes);

signals:
    void isFullChanged();
    void countChanged();
    void capacityChanged();
    void levelPercentChanged();
    void levelChanged();

private:
    class FolderSync;

    int storedCount(const QVariant& stored);
    void keepInMemory(const QString& reason);
    void update(int count);
    void storeCount();
    void storeFailed(const QString& reason);

    Config& m_config;
    const QString m_fileName;
    const std::unique_ptr<FolderSync> m_folderSync;
    int m_count = 0;
    int m_levelPercent = 0;
    bool m_isFull = false;
    QString m_level;
    // The stored count could not be read at start: the file is not written over.
    bool m_countUnread = false;
    // Why the count was last not stored; null while it is.
    QString m_storeFailure;
};

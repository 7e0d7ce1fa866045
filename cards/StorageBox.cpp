#include "cards/StorageBox.h"

#include "common/Config.h"
#include "common/Utils.h"

#include <QSettings>

#include <limits>

namespace {
const QString CountKey = QStringLiteral("storageBox/count");
const QString CapacityKey = QStringLiteral("terminal/storageBoxCapacity");
} // namespace

StorageBox::StorageBox(Config& config, QObject* parent)
    : QObject(parent)
    , m_config(config)
{
    bool ok = false;
    const int stored = QSettings().value(CountKey).toInt(&ok);
    update(ok ? stored : 0);

    // A new capacity changes the level at once rather than at the next collected card.
    connect(&m_config, &Config::configChanged, this, &StorageBox::onConfigChanged);
}

int StorageBox::capacity() const
{
    return m_config.get(CapacityKey).toInt();
}

QString StorageBox::toString() const
{
    return QStringLiteral("%1 (%2%, %3 of %4)").arg(m_level).arg(m_levelPercent).arg(m_count).arg(capacity());
}

void StorageBox::incrCount(int value)
{
    // Saturate rather than wrap: a wrapped count would show an overfull box as empty.
    const qint64 next = qint64(m_count) + value;
    update(int(qBound<qint64>(std::numeric_limits<int>::min(), next, std::numeric_limits<int>::max())));
}

void StorageBox::resetCount()
{
    update(0);
}

void StorageBox::onConfigChanged(const QVariantMap& changes)
{
    if (!changes.contains(CapacityKey))
        return;
    emit capacityChanged();
    update(m_count);
}

void StorageBox::update(int count)
{
    if (count != m_count) {
        m_count = count;
        QSettings settings;
        settings.setValue(CountKey, m_count);
        // A power cut right after a card drops must not lose it.
        settings.sync();
        emit countChanged();
    }

    const int cap = capacity();
    const int percent = cap == 0 ? 0
                                 : int(qBound<qint64>(std::numeric_limits<int>::min(), qint64(m_count) * 100 / cap,
                                     std::numeric_limits<int>::max()));
    if (percent != m_levelPercent) {
        m_levelPercent = percent;
        emit levelPercentChanged();
    }

    const QString text = Utils::levelToStr(percent);
    if (text != m_level) {
        m_level = text;
        emit levelChanged();
    }

    const bool full = percent >= 90;
    if (full != m_isFull) {
        m_isFull = full;
        emit isFullChanged();
    }
}

#include "cards/StorageBox.h"

#include "common/ComponentLog.h"
#include "common/Config.h"
#include "common/Utils.h"

#include <QSettings>

#include <cmath>
#include <limits>

namespace {

const QString CountKey = QStringLiteral("storageBox/count");
const QString CapacityKey = QStringLiteral("terminal/storageBoxCapacity");

const ComponentLog Log(QStringLiteral("[StorageBox] "));

// The stored count brought into [0, capacity] (no upper bound for a capacity of 0 or less, which bounds nothing):
// a negative or wrapped count would show a box that is full as empty and let it overflow. A fraction is rounded
// up, since a box must not look emptier than it may be; text that is no number at all says nothing and counts 0.
int clampedCount(const QString& text, int capacity)
{
    const double upper = capacity > 0 ? capacity : std::numeric_limits<int>::max();
    bool ok = false;
    const double number = text.toDouble(&ok);
    if (!ok || std::isnan(number))
        return 0;
    return int(std::ceil(qBound(0.0, number, upper)));
}

} // namespace

StorageBox::StorageBox(Config& config, QObject* parent)
    : QObject(parent)
    , m_config(config)
{
    const QVariant stored = QSettings().value(CountKey);
    int count = 0;
    if (stored.isValid()) {
        const QString text = stored.toString();
        const int cap = capacity();
        bool ok = false;
        count = text.toInt(&ok);
        if (!ok || count < 0 || (cap > 0 && count > cap)) {
            count = clampedCount(text, cap);
            Log.critical(QStringLiteral("ERROR: Invalid stored count '%1', using %2 (capacity %3)")
                             .arg(Utils::printable(text), QString::number(count), QString::number(cap)));
            // Written at once, also when the count stays at its initial 0, so that the bad value is gone.
            m_count = count;
            storeCount();
        }
    }
    update(count);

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
    const int cap = capacity();
    const int percent = cap == 0 ? 0
                                 : int(qBound<qint64>(std::numeric_limits<int>::min(), qint64(count) * 100 / cap,
                                     std::numeric_limits<int>::max()));
    const QString text = Utils::levelToStr(percent);
    const bool full = percent >= 90;

    // Every value first, the signals after: whoever hears of the count (the status document) reads the level of
    // that count, not the last one.
    const bool countMoved = count != m_count;
    const bool percentMoved = percent != m_levelPercent;
    const bool levelMoved = text != m_level;
    const bool fullMoved = full != m_isFull;
    m_count = count;
    m_levelPercent = percent;
    m_level = text;
    m_isFull = full;
    if (countMoved) {
        storeCount();
        emit countChanged();
    }
    if (percentMoved)
        emit levelPercentChanged();
    if (levelMoved)
        emit levelChanged();
    if (fullMoved)
        emit isFullChanged();
}

void StorageBox::storeCount()
{
    QSettings settings;
    settings.setValue(CountKey, m_count);
    // A power cut right after a card drops must not lose it.
    settings.sync();
}

#include "cards/PRAXv1Card.h"

#include <QJsonArray>
#include <QJsonValue>

#include <cmath>
#include <limits>

const QString PRAXv1Card::Name = QStringLiteral("PRAXv1");

namespace {

const QString TimestampFormat = QStringLiteral("yyyy-MM-dd'T'hh:mm:ss");

constexpr int IntMax = std::numeric_limits<int>::max();
// A counter read from a card must take the lane's increment without overflowing.
constexpr int UsageCounterMax = IntMax - 1;

// A missing member reads as 0. A present one must be a whole number in [0, max]; anything else (text, fraction,
// negative, beyond 32 bits) clears ok and reads as 0, so nothing is converted out of range.
int readNumber(const QJsonObject& json, const QString& key, int max, bool& ok)
{
    const QJsonValue value = json.value(key);
    if (value.isUndefined())
        return 0;
    const double number = value.toDouble();
    if (!value.isDouble() || !std::isfinite(number) || std::floor(number) != number || number < 0 || number > max) {
        ok = false;
        return 0;
    }
    return static_cast<int>(number);
}

// A missing member reads as empty text; a present one must be text.
QString readText(const QJsonObject& json, const QString& key, bool& ok)
{
    const QJsonValue value = json.value(key);
    if (value.isUndefined())
        return {};
    if (!value.isString())
        ok = false;
    return value.toString();
}

} // namespace

QJsonObject PRAXv1Card::_Usage::toJson() const
{
    return QJsonObject {
        { QStringLiteral("timestamp"), timestamp.toString(TimestampFormat) },
        { QStringLiteral("type"), type },
        { QStringLiteral("usageCounter"), usageCounter },
        { QStringLiteral("deviceId"), deviceId },
        { QStringLiteral("locationId"), locationId },
    };
}

PRAXv1Card::_Usage PRAXv1Card::_Usage::fromJson(const QJsonObject& json, bool* ok)
{
    bool valid = true;
    _Usage usage;
    usage.type = readText(json, QStringLiteral("type"), valid);
    usage.deviceId = readText(json, QStringLiteral("deviceId"), valid);
    usage.locationId = readText(json, QStringLiteral("locationId"), valid);
    // An unparseable time is kept as an invalid time: the record itself is still usable.
    usage.timestamp = QDateTime::fromString(readText(json, QStringLiteral("timestamp"), valid), TimestampFormat);
    usage.usageCounter = readNumber(json, QStringLiteral("usageCounter"), IntMax, valid);
    if (ok)
        *ok = valid;
    return usage;
}

bool PRAXv1Card::_Usage::operator==(const _Usage& other) const
{
    return type == other.type && deviceId == other.deviceId && locationId == other.locationId
        && timestamp == other.timestamp && usageCounter == other.usageCounter;
}

PRAXv1Card::PRAXv1Card()
    : m_status(QStringLiteral("available"))
{
    setName(Name);
}

QSharedPointer<PRAXv1Card> PRAXv1Card::fromJson(const QJsonObject& json)
{
    const Tag::Ptr tag = Tag::fromJson(json);
    auto card = QSharedPointer<PRAXv1Card>::create();
    card->setUid(tag->uid());
    card->setType(tag->type());
    card->setName(json.value(QStringLiteral("template")).toString());
    card->setData(json.value(QStringLiteral("data")).toObject());
    if (!card->isValid())
        return {};
    return card;
}

QJsonObject PRAXv1Card::data() const
{
    QJsonArray usageLog;
    for (const _Usage& usage : m_newLog)
        usageLog.append(usage.toJson());

    const QJsonObject info {
        { QStringLiteral("version"), 0 },
        { QStringLiteral("customsId"), m_customsId },
        { QStringLiteral("status"), m_status },
    };
    return QJsonObject {
        { QStringLiteral("info"), info },
        { QStringLiteral("usageCounter"), m_usageCounter },
        { QStringLiteral("usageLog"), usageLog },
    };
}

void PRAXv1Card::setData(const QJsonObject& data)
{
    const QJsonValue infoValue = data.value(QStringLiteral("info"));
    const QJsonValue counterValue = data.value(QStringLiteral("usageCounter"));
    const QJsonValue logValue = data.value(QStringLiteral("usageLog"));

    // Missing members read as their defaults (a freshly created card carries an empty payload); members that are
    // present must have the right type and range.
    bool ok = true;

    if (!infoValue.isUndefined() && !infoValue.isObject())
        ok = false;
    const QJsonObject info = infoValue.toObject();
    const QString status = readText(info, QStringLiteral("status"), ok);
    const int customsId = readNumber(info, QStringLiteral("customsId"), IntMax, ok);
    const int usageCounter = readNumber(data, QStringLiteral("usageCounter"), UsageCounterMax, ok);

    QList<_Usage> records;
    if (!logValue.isUndefined() && !logValue.isArray())
        ok = false;
    const QJsonArray log = logValue.toArray();
    for (const QJsonValue& element : log) {
        bool recordOk = false;
        records.append(_Usage::fromJson(element.toObject(), &recordOk));
        ok = ok && element.isObject() && recordOk;
    }

    // All or nothing: a refused payload leaves the card as it was.
    m_valid = ok;
    if (!ok)
        return;
    m_status = status;
    m_customsId = customsId;
    m_usageCounter = usageCounter;
    m_cardLog.append(records);
}

bool PRAXv1Card::incrUsageCounter(int n)
{
    const qint64 counter = qint64(m_usageCounter) + n;
    if (counter < 0 || counter > IntMax)
        return false;
    m_usageCounter = static_cast<int>(counter);
    return true;
}

std::optional<PRAXv1Card::_Usage> PRAXv1Card::lastUsage() const
{
    if (m_cardLog.isEmpty())
        return std::nullopt;
    return m_cardLog.last();
}

void PRAXv1Card::addUsageLog(const QString& type, const QString& deviceId, const QString& locationId)
{
    m_newLog.append(_Usage { type, deviceId, locationId, QDateTime::currentDateTime(), m_usageCounter });
}

void PRAXv1Card::addUsageLog(const _Usage& usage)
{
    m_newLog.append(usage);
}

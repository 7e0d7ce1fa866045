#include "cards/Tag.h"

#include <QHash>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace {

// Signals of the reader client and the card issuer carry tags under this name; registering it here makes them usable
// in queued connections and signal spies without each user doing it.
[[maybe_unused]] const int tagPtrMetaType = qRegisterMetaType<Tag::Ptr>("Tag::Ptr");

Tag::Type typeFromJson(const QJsonValue& value)
{
    if (!value.isDouble())
        return Tag::Unknown;
    // Checked before the conversion: a double outside the int range does not convert.
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::floor(number) != number || number < std::numeric_limits<int>::min()
        || number > std::numeric_limits<int>::max())
        return Tag::Unknown;
    return static_cast<Tag::Type>(static_cast<int>(number));
}

} // namespace

Tag::Tag() = default;

Tag::Tag(const QString& uid, Type type)
    : m_uid(uid)
    , m_type(type)
{
}

Tag::~Tag() = default;

QJsonObject Tag::toJson() const
{
    return QJsonObject { { QStringLiteral("uid"), m_uid }, { QStringLiteral("type"), static_cast<int>(m_type) } };
}

Tag::Ptr Tag::fromJson(const QJsonObject& json)
{
    return Ptr::create(json.value(QStringLiteral("uid")).toString(), typeFromJson(json.value(QStringLiteral("type"))));
}

QString Tag::typeToStr(Type type)
{
    static const QHash<int, QString> texts {
        { Unknown, QStringLiteral("Unknown") },
        { Iso14443_4A, QStringLiteral("ISO14443-4A") },
        { Iso14443_4B, QStringLiteral("ISO14443-4B") },
        { MifareClassic1K, QStringLiteral("MIFARE Classic 1K") },
        { MifareClassic4K, QStringLiteral("MIFARE Classic 4K") },
        { MifarePlus2K, QStringLiteral("MIFARE Plus 2K") },
        { MifarePlus4K, QStringLiteral("MIFARE Plus 4K") },
        { MifareUltralight, QStringLiteral("MIFARE Ultralight") },
        { MifareMini, QStringLiteral("MIFARE Mini") },
        { MifareDesfire, QStringLiteral("MIFARE DESFire") },
        { Emv, QStringLiteral("EMV") },
        { Other, QStringLiteral("Other") },
    };
    return texts.value(type, QStringLiteral("Unknown"));
}

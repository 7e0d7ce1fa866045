#include "cards/Card.h"

#include <QJsonValue>

namespace {

// Same reason as for tags: the reader client and the card issuer signal cards under this name.
[[maybe_unused]] const int cardPtrMetaType = qRegisterMetaType<Card::Ptr>("Card::Ptr");

} // namespace

Card::Card() = default;

Card::Card(const QString& uid, Type type)
    : Tag(uid, type)
{
}

QJsonObject Card::toJson() const
{
    QJsonObject json = Tag::toJson();
    json.insert(QStringLiteral("template"), m_name);
    const QJsonObject payload = data();
    json.insert(QStringLiteral("data"), payload.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(payload));
    return json;
}

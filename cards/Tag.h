#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>

// An RFID tag as the reader service reports it: its UID and technology. A plain polymorphic value, not a Qt
// object; the reader client creates tags from the service's documents, and the card issuer, the lane engines and
// the operator interface share them through `Tag::Ptr`.
class Tag
{
public:
    using Ptr = QSharedPointer<Tag>;

    // One bit per technology. The underlying type is fixed so that any code the reader sends, combinations of bits
    // included, is a valid value.
    enum Type : int {
        Unknown = 0,
        Iso14443_4A = 1,
        Iso14443_4B = 2,
        MifareClassic1K = 4,
        MifareClassic4K = 8,
        MifarePlus2K = 16,
        MifarePlus4K = 32,
        MifareUltralight = 64,
        MifareMini = 128,
        MifareDesfire = 256,
        Emv = 512,
        Other = 32768,
    };

    Tag();
    Tag(const QString& uid, Type type);
    Tag(const Tag&) = default;
    Tag(Tag&&) = default;
    Tag& operator=(const Tag&) = default;
    Tag& operator=(Tag&&) = default;
    virtual ~Tag();

    QString uid() const { return m_uid; }
    Type type() const { return m_type; }
    void setUid(const QString& uid) { m_uid = uid; }
    void setType(Type type) { m_type = type; }

    // {"uid": text, "type": number}
    virtual QJsonObject toJson() const;

    // Never fails: a missing or non-text "uid" gives an empty UID; a "type" that is missing, not a number, or not an
    // integer that fits the type gives 0.
    static Ptr fromJson(const QJsonObject& json);

    static QString typeToStr(Type type);

private:
    QString m_uid;
    Type m_type = Unknown;
};

Q_DECLARE_METATYPE(Tag::Ptr)

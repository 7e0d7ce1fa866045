#pragma once

#include "cards/Tag.h"

#include <QJsonObject>
#include <QSharedPointer>
#include <QString>

// A tag whose memory holds a JSON payload laid out by a named template. Each template is a subclass that takes the
// payload apart into its own fields (`setData`) and builds it again (`data`). The reader client picks the subclass
// from the template name; cards travel as `Card::Ptr`, which converts to `Tag::Ptr`.
class Card : public Tag
{
public:
    using Ptr = QSharedPointer<Card>;

    Card();
    Card(const QString& uid, Type type);

    QString name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }

    // The tag's members plus "template" (the name) and "data" (the payload, or null when it has no members).
    QJsonObject toJson() const override;

    virtual QJsonObject data() const = 0;
    virtual void setData(const QJsonObject& data) = 0;

private:
    QString m_name;
};

Q_DECLARE_METATYPE(Card::Ptr)

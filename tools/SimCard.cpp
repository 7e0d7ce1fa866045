/*
 * Implements the simulated card value: formatting it, merging writes into its payload, rendering
 * it as the document a reader answers with or as the full control-channel JSON, and reading that
 * JSON back. The usage log is the one payload member with special handling: writes append to it,
 * and documents can trim it to the newest records. Faults travel as names through the FaultNames
 * table, which both faultNames and faultFromName walk, so a fault missing from the table has no
 * name in either direction.
 */
#include "tools/SimCard.h"

#include <QJsonValue>

namespace {

const QString UsageLogKey = QStringLiteral("usageLog");

struct FaultName
{
    SimCard::Fault fault;
    const char* name;
};

// Table order is the order faultNames lists set faults in.
constexpr FaultName FaultNames[] = {
    { SimCard::Unreadable, "unreadable" },
    { SimCard::WriteFails, "writeFails" },
    { SimCard::WriteCorrupts, "writeCorrupts" },
    { SimCard::Undetectable, "undetectable" },
};

} // namespace

SimCard SimCard::blank(const QString& uid)
{
    SimCard card;
    card.uid = uid;
    return card;
}

QJsonObject SimCard::blankPayload()
{
    return QJsonObject {
        { QStringLiteral("info"),
            QJsonObject {
                { QStringLiteral("version"), 0 },
                { QStringLiteral("customsId"), 0 },
                { QStringLiteral("status"), QStringLiteral("available") },
            } },
        { QStringLiteral("usageCounter"), 0 },
        { UsageLogKey, QJsonArray() },
    };
}

// Any earlier payload is dropped, usage log included.
void SimCard::format(const QString& name)
{
    templateName = name;
    data = blankPayload();
}

void SimCard::write(const QJsonObject& payload)
{
    // The stored log is copied once up front; if the stored member is not an array the copy starts
    // empty, so the write replaces it with just the new records. Example: stored [a, b] and a
    // payload usageLog of [c] leave [a, b, c]. Other payload members overwrite their stored
    // namesakes, and stored members the payload lacks stay.
    QJsonArray log = usageLog();
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        if (it.key() != UsageLogKey) {
            data.insert(it.key(), it.value());
            continue;
        }
        // The service keeps the card's history: a write hands it only the new records.
        const QJsonArray added = it.value().toArray();
        for (const QJsonValue& record : added)
            log.append(record);
        data.insert(UsageLogKey, log);
    }
}

QJsonArray SimCard::usageLog() const
{
    return data.value(UsageLogKey).toArray();
}

QJsonObject SimCard::document(int usageLogs) const
{
    QJsonObject payload = data;
    const QJsonValue stored = data.value(UsageLogKey);
    // Trimming needs a non-negative count and a stored array; otherwise the payload goes out as
    // stored. Example: five records and usageLogs 2 start the loop at 3, keeping the last two.
    // usageLogs 0 gives an empty array, and a count above the size starts at 0 through qMax and
    // keeps all.
    if (usageLogs >= 0 && stored.isArray()) {
        const QJsonArray all = stored.toArray();
        QJsonArray last;
        for (int i = qMax(0, all.size() - usageLogs); i < all.size(); ++i)
            last.append(all.at(i));
        payload.insert(UsageLogKey, last);
    }
    return QJsonObject {
        { QStringLiteral("uid"), uid },
        { QStringLiteral("type"), type },
        { QStringLiteral("template"), templateName },
        { QStringLiteral("data"), payload },
    };
}

QJsonObject SimCard::toJson() const
{
    // document() defaults to -1, so this keeps every record.
    QJsonObject json = document();
    json.insert(QStringLiteral("faults"), QJsonArray::fromStringList(faultNames(faults)));
    return json;
}

SimCard SimCard::fromJson(const QJsonObject& json, QString* error)
{
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return SimCard();
    };

    SimCard card;
    const QJsonValue uid = json.value(QStringLiteral("uid"));
    if (!uid.isString() || uid.toString().isEmpty())
        return fail(QStringLiteral("A card needs a \"uid\" text"));
    card.uid = uid.toString();

    const QJsonValue type = json.value(QStringLiteral("type"));
    if (!type.isUndefined()) {
        // A fractional number fails this comparison, so 4.5 is refused while 4.0 is taken as 4. An
        // absent type keeps the struct's default.
        if (!type.isDouble() || type.toDouble() != type.toInt())
            return fail(QStringLiteral("A card's \"type\" must be an integer"));
        card.type = type.toInt();
    }

    const QJsonValue name = json.value(QStringLiteral("template"));
    if (!name.isUndefined() && !name.isString())
        return fail(QStringLiteral("A card's \"template\" must be a text"));
    // A missing template reads as empty, the template of a blank card.
    card.templateName = name.toString();

    const QJsonValue data = json.value(QStringLiteral("data"));
    // A null or missing data becomes an empty object.
    if (!data.isUndefined() && !data.isNull() && !data.isObject())
        return fail(QStringLiteral("A card's \"data\" must be an object"));
    card.data = data.toObject();

    // A faults member that is not an array counts as no faults. An element that is not text
    // becomes an empty name, which faultFromName rejects. "none" adds nothing.
    const QJsonArray faults = json.value(QStringLiteral("faults")).toArray();
    for (const QJsonValue& value : faults) {
        bool ok = false;
        const Fault fault = faultFromName(value.toString(), &ok);
        if (!ok)
            return fail(QStringLiteral("Unknown card fault: ") + value.toString());
        card.faults |= fault;
    }

    // error is cleared on success, so a caller can test it alone.
    if (error)
        error->clear();
    return card;
}

QStringList SimCard::faultNames(Faults faults)
{
    QStringList names;
    for (const FaultName& entry : FaultNames) {
        if (faults.testFlag(entry.fault))
            names.append(QString::fromLatin1(entry.name));
    }
    return names;
}

// NoFault comes back both for "none" and for an unknown name, so only ok tells them apart; it is
// set false only after no table row matched.
SimCard::Fault SimCard::faultFromName(const QString& name, bool* ok)
{
    if (ok)
        *ok = true;
    if (name == QLatin1String("none"))
        return NoFault;
    for (const FaultName& entry : FaultNames) {
        if (name == QLatin1String(entry.name))
            return entry.fault;
    }
    if (ok)
        *ok = false;
    return NoFault;
}

bool SimCard::operator==(const SimCard& other) const
{
    return uid == other.uid && type == other.type && templateName == other.templateName && data == other.data
        && faults == other.faults;
}

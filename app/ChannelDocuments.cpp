#include "app/ChannelDocuments.h"

#include "common/Config.h"
#include "common/Utils.h"
#include "lane/RUDReading.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ChannelDocuments {

const QString SecretMask = QStringLiteral("****");

namespace {

    QJsonValue nullIfEmpty(const QString& text)
    {
        return Utils::strToJson(text);
    }

    bool isPort(const QString& key)
    {
        return key.section(QLatin1Char('/'), -1).endsWith(QLatin1String("port"), Qt::CaseInsensitive);
    }

    bool isIdentityKey(const QString& key)
    {
        return key == QLatin1String("terminal/deviceId") || key == QLatin1String("terminal/customsId")
            || key == QLatin1String("terminal/locationId");
    }

    // Keys a broker client must not set: the TLS switches, which would hand the API key to any server, and the
    // paths of files the terminal reads.
    bool isLocalOnly(const QString& key)
    {
        static const QStringList keys {
            QStringLiteral("card-bo/ignoreSslErrors"),
            QStringLiteral("esb/ignoreSslErrors"),
            QStringLiteral("local/ignoreSslErrors"),
            QStringLiteral("card-bo/pubCert"),
            QStringLiteral("card-bo/privKey"),
            QStringLiteral("card-bo/rootCA"),
            QStringLiteral("cameras/settingsFile"),
        };
        return keys.contains(key);
    }

    // Why a value does not fit the key whose default is given; empty when it fits.
    QString misfit(const QString& key, const QVariant& defaultValue, const QJsonValue& value)
    {
        if (isLocalOnly(key))
            return QStringLiteral("not settable over the channel");
        switch (defaultValue.type()) {
        case QVariant::Bool:
            return value.isBool() ? QString() : QStringLiteral("not a boolean");
        case QVariant::Int:
        case QVariant::UInt:
        case QVariant::LongLong:
        case QVariant::ULongLong:
        case QVariant::Double: {
            if (!value.isDouble())
                return QStringLiteral("not a number");
            const double number = value.toDouble();
            if (!std::isfinite(number) || number != std::floor(number))
                return QStringLiteral("not a whole number");
            if (isPort(key))
                return number >= 1 && number <= 65535 ? QString() : QStringLiteral("not a port from 1 to 65535");
            if (number < 0)
                return QStringLiteral("negative");
            // The store hands numbers out as int: a larger one would wrap.
            if (number > std::numeric_limits<int>::max())
                return QStringLiteral("too large");
            return {};
        }
        default:
            break;
        }
        if (!value.isString())
            return QStringLiteral("not a text");
        const QString text = value.toString();
        // Stored, retained, logged and read by every peer: no setting needs more.
        if (text.size() > MaxTextLength)
            return QStringLiteral("longer than %1 characters").arg(MaxTextLength);
        // The keypad has digits only: any other PIN locks every technician out.
        if (key == QLatin1String("gui/settingsPin") && !isPin(text))
            return QStringLiteral("not a PIN of 4 to 8 digits");
        // A value with "/" or "." would be read as a file, and its contents published as the identity.
        if (isIdentityKey(key) && (text.contains(QLatin1Char('/')) || text.contains(QLatin1Char('.'))))
            return QStringLiteral("a path, not an identity");
        if (key == QLatin1String("mqtt/host") && text.trimmed().isEmpty())
            return QStringLiteral("empty");
        if (key == QLatin1String("mqtt/base")) {
            // A base the broker cannot take as a topic would silence the terminal with its last status retained.
            if (text.isEmpty())
                return QStringLiteral("empty");
            if (text.contains(QLatin1Char('+')) || text.contains(QLatin1Char('#')) || text.contains(QChar(0)))
                return QStringLiteral("holds +, # or NUL");
        }
        return {};
    }

    // Every member that names a secret, by its full key or as a name inside its group, at any depth: a careless
    // sender may wrap a change in another object or a list, or write full keys inside a group, and the log must not
    // show the secret either way.
    QJsonValue masked(const QJsonValue& value, const QString& parent)
    {
        if (value.isArray()) {
            QJsonArray items = value.toArray();
            for (auto item = items.begin(); item != items.end(); ++item)
                *item = masked(*item, parent);
            return items;
        }
        if (value.isString())
            return Utils::withoutPasswords(value.toString());
        if (!value.isObject())
            return value;
        QJsonObject members = value.toObject();
        for (auto member = members.begin(); member != members.end(); ++member) {
            if (Config::isSecret(member.key()) || Config::isSecret(parent + QLatin1Char('/') + member.key()))
                member.value() = SecretMask;
            else
                member.value() = masked(member.value(), member.key());
        }
        return members;
    }

    QJsonObject masked(const QJsonObject& document)
    {
        return masked(QJsonValue(document), QString()).toObject();
    }

} // namespace

bool isPin(const QString& text)
{
    if (text.size() < 4 || text.size() > 8)
        return false;
    return std::all_of(
        text.cbegin(), text.cend(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

QByteArray text(const QJsonObject& document)
{
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

QJsonObject info(const Info& values)
{
    return {
        { QStringLiteral("terminal"),
            QJsonObject {
                { QStringLiteral("customsId"), values.customsId },
                { QStringLiteral("customsName"), values.customsName },
                { QStringLiteral("locationId"), values.locationId },
                { QStringLiteral("locationName"), values.locationName },
                { QStringLiteral("serialNum"), values.serialNum },
                { QStringLiteral("type"), values.type },
            } },
        { QStringLiteral("version"), values.version },
    };
}

QJsonObject status(const Status& values)
{
    QJsonArray cameras;
    for (const Status::Camera& camera : values.cameras) {
        cameras.append(QJsonObject {
            { QStringLiteral("lastPlate"), nullIfEmpty(camera.lastPlate) },
            { QStringLiteral("lastTrigger"), Utils::dateToJson(camera.lastTrigger) },
            { QStringLiteral("name"), camera.name.toLower() },
            { QStringLiteral("state"), camera.state.toLower() },
            { QStringLiteral("type"), camera.type.toLower() },
        });
    }
    return {
        { QStringLiteral("barrier"),
            QJsonObject {
                { QStringLiteral("isOpen"), values.barrier.isOpen },
                { QStringLiteral("lastChange"), Utils::dateToJson(values.barrier.lastChange) },
                { QStringLiteral("state"), values.barrier.state },
            } },
        { QStringLiteral("box"),
            QJsonObject {
                { QStringLiteral("capacity"), values.box.capacity },
                { QStringLiteral("count"), values.box.count },
                { QStringLiteral("level"), values.box.level },
                { QStringLiteral("percent"), values.box.percent },
            } },
        { QStringLiteral("button"),
            QJsonObject {
                { QStringLiteral("isPressed"), values.button.isPressed },
                { QStringLiteral("lastChange"), Utils::dateToJson(values.button.lastChange) },
            } },
        { QStringLiteral("cameras"), cameras },
        { QStringLiteral("cardBo"),
            QJsonObject {
                // Written as a string even when empty: readers compare versions.
                { QStringLiteral("blacklist"), values.cardBo.blacklist },
                { QStringLiteral("failed"), values.cardBo.failed },
                { QStringLiteral("lastComms"), Utils::dateToJson(values.cardBo.lastComms) },
                { QStringLiteral("pending"), values.cardBo.pending },
                { QStringLiteral("reason"), nullIfEmpty(values.cardBo.reason) },
                { QStringLiteral("state"), values.cardBo.state },
            } },
        { QStringLiteral("cardLevel"), values.cardLevel },
        { QStringLiteral("cardLevel%"), values.cardLevelPercent },
        { QStringLiteral("error"), values.error },
        { QStringLiteral("esb"),
            QJsonObject {
                { QStringLiteral("lastComms"), Utils::dateToJson(values.esb.lastComms) },
                { QStringLiteral("reason"), nullIfEmpty(values.esb.reason) },
                { QStringLiteral("state"), values.esb.state },
                { QStringLiteral("version"), nullIfEmpty(values.esb.version) },
            } },
        { QStringLiteral("loop"),
            QJsonObject {
                { QStringLiteral("isOccupied"), values.loop.isOccupied },
                { QStringLiteral("lastChange"), Utils::dateToJson(values.loop.lastChange) },
            } },
        { QStringLiteral("occupied"), values.occupied },
        { QStringLiteral("service"), true },
        { QStringLiteral("state"), values.state },
        { QStringLiteral("technician"), values.technician },
        { QStringLiteral("uptime"), values.uptime },
        { QStringLiteral("zone"),
            QJsonObject {
                { QStringLiteral("isEnabled"), values.zone.isEnabled },
                { QStringLiteral("isOccupied"), values.zone.isOccupied },
                { QStringLiteral("lastChange"), Utils::dateToJson(values.zone.lastChange) },
            } },
    };
}

QJsonObject config(QJsonObject stored)
{
    // Peer terminals reach this broker over the network: the PIN opens the maintenance pages.
    return masked(std::move(stored));
}

ConfigChange checkConfigChange(const QByteArray& payload, const QVariantMap& defaults, const QJsonObject& stored)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return { {}, {}, QStringLiteral("not a JSON object") };

    ConfigChange change;
    const QJsonObject groups = document.object();
    for (auto group = groups.begin(); group != groups.end(); ++group) {
        if (!group.value().isObject())
            return { {}, group.key(), QStringLiteral("not an object of settings") };
        const QJsonObject names = group.value().toObject();
        QJsonObject accepted;
        for (auto name = names.begin(); name != names.end(); ++name) {
            const QString key = group.key() + QLatin1Char('/') + name.key();
            const auto known = defaults.constFind(key);
            if (known == defaults.cend())
                return { {}, key, QStringLiteral("unknown key") };
            // Unchanged: nothing to store, and nothing to refuse in a document sent back whole (the stored paths of
            // the identity and TLS files included).
            const QJsonObject storedGroup = stored.value(group.key()).toObject();
            if (storedGroup.contains(name.key()) && storedGroup.value(name.key()) == name.value())
                continue;
            // The mask is what the configuration document shows: sending the document back keeps the secret.
            if (Config::isSecret(key) && name.value().toString() == SecretMask)
                continue;
            const QString why = misfit(key, *known, name.value());
            if (!why.isEmpty())
                return { {}, key, why };
            // Likewise a URL as the document shows it; one with a masked password and anything else changed would
            // store the mask as the password.
            if (name.value().isString()) {
                const QString text = name.value().toString();
                const QString current = stored.value(group.key()).toObject().value(name.key()).toString();
                if (text != current && text == Utils::withoutPasswords(current))
                    continue;
                if (text.contains(QLatin1Char(':') + SecretMask + QLatin1Char('@')))
                    return { {}, key, QStringLiteral("a masked password") };
            }
            accepted.insert(name.key(), name.value());
        }
        if (!accepted.isEmpty())
            change.accepted.insert(group.key(), accepted);
    }
    return change;
}

QString loggedPayload(const QByteArray& payload, bool isConfigChange)
{
    if (!isConfigChange)
        return Utils::printable(payload);
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    if (!document.isObject())
        return QStringLiteral("<%1 bytes, not a JSON object>").arg(payload.size());
    return Utils::printable(QJsonDocument(masked(document.object())).toJson(QJsonDocument::Compact));
}

QString requestId(const QByteArray& topic)
{
    if (!topic.contains("/request/"))
        return {};
    return QString::fromUtf8(topic.mid(topic.lastIndexOf('/') + 1));
}

QString responseTopic(const QString& base, const QString& path, const QString& id)
{
    QString topic = base + path;
    if (!id.isEmpty())
        topic += QLatin1Char('/') + id;
    return topic;
}

QJsonObject testProgress(const Test& test)
{
    return {
        { QStringLiteral("cardId"), test.cardId() },
        { QStringLiteral("currCardIndex"), test.currCardIndex() },
        { QStringLiteral("error"), QJsonValue::Null },
        { QStringLiteral("id"), test.id() },
        { QStringLiteral("mode"), test.name() },
        { QStringLiteral("numberOfCards"), test.numberOfCards() },
        { QStringLiteral("percent"), test.percent() },
    };
}

QJsonObject testResponse(const Test& test)
{
    const bool passed = test.result();
    return {
        { QStringLiteral("error"), passed ? QJsonValue(QJsonValue::Null) : QJsonValue(test.error()) },
        { QStringLiteral("mode"), test.name() },
        // A failed test says how far it came.
        { QStringLiteral("numberOfCards"), passed ? test.numberOfCards() : test.currCardIndex() },
        { QStringLiteral("result"), passed },
    };
}

QJsonObject refusedTest(const QString& mode, const QString& error)
{
    return {
        { QStringLiteral("error"), error },
        { QStringLiteral("mode"), mode },
        { QStringLiteral("numberOfCards"), 0 },
        { QStringLiteral("result"), false },
    };
}

QJsonObject result(bool ok, const QString& error)
{
    return {
        { QStringLiteral("error"), nullIfEmpty(error) },
        { QStringLiteral("result"), ok },
    };
}

QJsonObject cameraTrigger(const manager::CameraManager::Readings& readings)
{
    QJsonArray list;
    // The map is ordered by camera name.
    for (auto it = readings.cbegin(); it != readings.cend(); ++it) {
        if (it.value())
            list.append(it.value()->toJson());
    }
    return {
        { QStringLiteral("error"), QJsonValue::Null },
        { QStringLiteral("readings"), list },
        { QStringLiteral("result"), true },
    };
}

} // namespace ChannelDocuments

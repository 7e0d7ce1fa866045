#include "app/ChannelDocuments.h"

#include "common/Config.h"
#include "common/ConfigCheck.h"
#include "common/Json.h"
#include "common/Utils.h"
#include "lane/RUDReading.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace ChannelDocuments {

namespace {

    QJsonValue nullIfEmpty(const QString& text)
    {
        return Utils::strToJson(text);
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

ConfigChange checkConfigChange(
    const QByteArray& payload, const QVariantMap& defaults, const ConfigCheck::Current& current)
{
    QJsonParseError error;
    const QJsonDocument document = Json::parse(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return { {}, {}, QStringLiteral("not a JSON object") };

    QList<ConfigCheck::Setting> settings;
    const QJsonObject groups = document.object();
    for (auto group = groups.begin(); group != groups.end(); ++group) {
        if (!group.value().isObject())
            return { {}, group.key(), QStringLiteral("not an object of settings") };
        const QJsonObject names = group.value().toObject();
        for (auto name = names.begin(); name != names.end(); ++name)
            settings.append({ group.key() + QLatin1Char('/') + name.key(), name.value() });
    }

    const ConfigCheck::Result checked = ConfigCheck::check(settings, defaults, current);
    if (!checked.refused.isEmpty())
        return { {}, checked.refused.first().key, checked.refused.first().why };
    ConfigChange change;
    for (const ConfigCheck::Setting& setting : checked.accepted) {
        const QString group = setting.key.section(QLatin1Char('/'), 0, 0);
        QJsonObject members = change.accepted.value(group).toObject();
        members.insert(setting.key.section(QLatin1Char('/'), 1), setting.value);
        change.accepted.insert(group, members);
    }
    return change;
}

QString loggedPayload(const QByteArray& payload, bool isConfigChange)
{
    if (!isConfigChange)
        return Utils::printable(payload);
    const QJsonDocument document = Json::parse(payload);
    if (!document.isObject())
        return QStringLiteral("<%1 bytes, not a JSON object>").arg(payload.size());
    return Utils::printable(QJsonDocument(masked(document.object())).toJson(QJsonDocument::Compact));
}

TestRequest testRequest(const QByteArray& payload)
{
    const QJsonObject request = Json::parse(payload).object();
    return { request.value(QStringLiteral("mode")).toString(), request.value(QStringLiteral("numberOfCards")).toInt() };
}

QStringList cameraNames(const QByteArray& payload)
{
    QStringList names;
    const QJsonArray list = Json::parse(payload).array();
    for (const QJsonValue& name : list)
        names.append(name.toString());
    return names;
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

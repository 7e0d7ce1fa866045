#include "app/BrokerTrial.h"

#include "common/ConfigCheck.h"
#include "common/Utils.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace {

const QString Host = QStringLiteral("mqtt/host");
const QString Port = QStringLiteral("mqtt/port");
const QString Username = QStringLiteral("mqtt/username");
const QString Password = QStringLiteral("mqtt/password");

// One side's settings from the file; why says what is wrong with them.
std::optional<QVariantMap> settingsFrom(const QJsonValue& value, const QString& side, QString& why)
{
    if (!value.isObject()) {
        why = side + QStringLiteral(" : not an object");
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    QVariantMap settings;
    for (const QString& key : { Host, Username, Password }) {
        const QString name = key.section(QLatin1Char('/'), 1);
        const QJsonValue text = object.value(name);
        if (!text.isString() || text.toString().size() > ConfigCheck::MaxTextLength) {
            why = side + QLatin1Char('/') + name
                + QStringLiteral(" : not a text of up to %1 characters").arg(ConfigCheck::MaxTextLength);
            return std::nullopt;
        }
        settings.insert(key, text.toString());
    }
    if (settings.value(Host).toString().trimmed().isEmpty()) {
        why = side + QStringLiteral("/host : empty");
        return std::nullopt;
    }
    const double port = object.value(QStringLiteral("port")).toDouble(-1);
    if (port < 1 || port > 65535 || port != std::floor(port)) {
        why = side + QStringLiteral("/port : not a port from 1 to 65535");
        return std::nullopt;
    }
    settings.insert(Port, QString::number(int(port)));
    return settings;
}

QJsonObject settingsObject(const QVariantMap& settings)
{
    return {
        { QStringLiteral("host"), settings.value(Host).toString() },
        { QStringLiteral("port"), settings.value(Port).toInt() },
        { QStringLiteral("username"), settings.value(Username).toString() },
        { QStringLiteral("password"), settings.value(Password).toString() },
    };
}

} // namespace

BrokerTrial::BrokerTrial(const QString& fileName)
    : m_fileName(fileName)
{
}

QString BrokerTrial::fileNameFor(const QString& configFile)
{
    return configFile + QStringLiteral(".broker-trial");
}

std::optional<BrokerTrial::Record> BrokerTrial::read(QString* why) const
{
    QString reason;
    const auto refuse = [&](const QString& text) -> std::optional<Record> {
        if (why)
            *why = text;
        return std::nullopt;
    };
    if (why)
        why->clear();
    // Only a file of its own is read: a link there is not followed, a pipe not waited on.
    const Utils::SmallFile file = Utils::readSmallFile(m_fileName, MaxFileSize, false);
    if (file.state == Utils::SmallFile::Missing)
        return std::nullopt;
    if (file.state != Utils::SmallFile::Regular)
        return refuse(file.refusal);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.content, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return refuse(QStringLiteral("not a JSON object"));
    const QJsonObject object = document.object();

    Record record;
    const std::optional<QVariantMap> working
        = settingsFrom(object.value(QStringLiteral("working")), QStringLiteral("working"), reason);
    if (!working)
        return refuse(reason);
    const std::optional<QVariantMap> trying
        = settingsFrom(object.value(QStringLiteral("trying")), QStringLiteral("trying"), reason);
    if (!trying)
        return refuse(reason);
    const QString ends = object.value(QStringLiteral("ends")).toString();
    record.working = *working;
    record.trying = *trying;
    record.ends = QDateTime::fromString(ends.left(64), Qt::ISODateWithMs).toUTC();
    if (!record.ends.isValid())
        return refuse(QStringLiteral("ends : not a date and time"));
    return record;
}

bool BrokerTrial::write(const Record& record, QString* why) const
{
    const QJsonObject object {
        { QStringLiteral("working"), settingsObject(record.working) },
        { QStringLiteral("trying"), settingsObject(record.trying) },
        { QStringLiteral("ends"), record.ends.toUTC().toString(Qt::ISODateWithMs) },
    };
    // Private as it is made, synced with its folder before it counts as written, and never written through a link in
    // its place (which would hand the passwords to the file it names).
    return Utils::writeSmallFile(m_fileName, QJsonDocument(object).toJson(), why);
}

bool BrokerTrial::remove() const
{
    QFile file(m_fileName);
    return !file.exists() || file.remove();
}

int BrokerTrial::remainingMs(const QDateTime& ends, const QDateTime& now, int windowMs)
{
    if (windowMs <= 0 || !ends.isValid() || !now.isValid())
        return 0;
    const qint64 left = now.msecsTo(ends);
    return int(std::clamp<qint64>(left, 0, windowMs));
}

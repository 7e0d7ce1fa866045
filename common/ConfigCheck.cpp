#include "common/ConfigCheck.h"

#include "common/Config.h"
#include "common/Utils.h"

#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ConfigCheck {

const QString SecretMask = QStringLiteral("****");

namespace {

    const QString kBrokerHost = QStringLiteral("mqtt/host");
    const QString kBrokerPort = QStringLiteral("mqtt/port");
    const QString kBrokerPassword = QStringLiteral("mqtt/password");

    bool isPort(const QString& key)
    {
        return key.section(QLatin1Char('/'), -1).endsWith(QLatin1String("port"), Qt::CaseInsensitive);
    }

    // Keys only the panel itself sets: the TLS switches, which would hand the API key to any server, and the paths of
    // files the terminal reads.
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

    QString identityMisfit(const QString& text)
    {
        // A value with "/" or "." is read as a file, and its contents published as the identity.
        if (text.contains(QLatin1Char('/')) || text.contains(QLatin1Char('.')))
            return QStringLiteral("a path, not an identity");
        if (text.size() > MaxIdentityLength)
            return QStringLiteral("longer than %1 characters").arg(MaxIdentityLength);
        if (!isIdentity(text))
            return QStringLiteral("holds a control character");
        const QFileInfo file(text);
        if (!text.isEmpty() && (file.exists() || file.isSymLink()))
            return QStringLiteral("names a file");
        return {};
    }

    // Why a value does not fit the key whose default is given; empty when it fits.
    QString misfit(const QString& key, const QVariant& defaultValue, const QJsonValue& value)
    {
        if (isLocalOnly(key))
            return QStringLiteral("not settable from outside the terminal");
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
        if (text.size() > MaxTextLength)
            return QStringLiteral("longer than %1 characters").arg(MaxTextLength);
        // The keypad has digits only: any other PIN locks every technician out.
        if (key == QLatin1String("gui/settingsPin") && !isPin(text))
            return QStringLiteral("not a PIN of 4 to 8 digits");
        if (isIdentityKey(key))
            return identityMisfit(text);
        if (key == QLatin1String("card-bo/url") && !text.isEmpty())
            return backOfficeUrlRefusal(text);
        if (key == kBrokerHost && text.trimmed().isEmpty())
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

    bool refused(const Result& result, const QString& key)
    {
        return std::any_of(result.refused.cbegin(), result.refused.cend(),
            [&key](const Refusal& refusal) { return refusal.key == key; });
    }

} // namespace

bool isPin(const QString& text)
{
    if (text.size() < 4 || text.size() > 8)
        return false;
    return std::all_of(
        text.cbegin(), text.cend(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

bool isIdentityKey(const QString& key)
{
    return key == QLatin1String("terminal/deviceId") || key == QLatin1String("terminal/customsId")
        || key == QLatin1String("terminal/locationId");
}

bool isIdentity(const QString& text)
{
    if (text.size() > MaxIdentityLength)
        return false;
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isPrint(); });
}

QString backOfficeUrlRefusal(const QString& url)
{
    const QUrl parsed(url);
    if (parsed.isValid() && parsed.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && !parsed.host().isEmpty())
        return {};
    return QStringLiteral("not an HTTPS address : ") + Utils::printable(Utils::withoutPasswords(url), 256);
}

Current current(const Config& config)
{
    // The password the client logs in with: one given on the command line counts as much as a stored one.
    return { config.toJson(), !config.get(kBrokerPassword).toString().isEmpty() };
}

Result check(const QList<Setting>& settings, const QVariantMap& defaults, const Current& current)
{
    Result result;
    for (const Setting& setting : settings) {
        const QString& key = setting.key;
        const auto known = defaults.constFind(key);
        if (known == defaults.cend()) {
            result.refused.append({ key, QStringLiteral("unknown key") });
            continue;
        }
        const QString group = key.section(QLatin1Char('/'), 0, 0);
        const QString name = key.section(QLatin1Char('/'), 1);
        const QJsonObject storedGroup = current.stored.value(group).toObject();
        // Unchanged: nothing to store, and nothing to refuse in a document sent back whole (the stored paths of the
        // identity and TLS files included).
        if (storedGroup.contains(name) && storedGroup.value(name) == setting.value)
            continue;
        // The mask is what the configuration document shows: sending the document back keeps the secret.
        if (Config::isSecret(key) && setting.value.toString() == SecretMask)
            continue;
        const QString why = misfit(key, *known, setting.value);
        if (!why.isEmpty()) {
            result.refused.append({ key, why });
            continue;
        }
        // Likewise a URL as the document shows it; one with a masked password and anything else changed would store
        // the mask as the password.
        if (setting.value.isString()) {
            const QString text = setting.value.toString();
            const QString stored = storedGroup.value(name).toString();
            if (text != stored && text == Utils::withoutPasswords(stored))
                continue;
            if (text.contains(QLatin1Char(':') + SecretMask + QLatin1Char('@'))) {
                result.refused.append({ key, QStringLiteral("a masked password") });
                continue;
            }
        }
        result.accepted.append(setting);
    }

    // The client logs in to whatever broker it is told to, with the password in force: moved by someone who does not
    // give the password, the broker would be a stranger's, and the password its catch.
    const bool passwordGiven = std::any_of(settings.cbegin(), settings.cend(), [](const Setting& setting) {
        return setting.key == kBrokerPassword && setting.value.isString() && setting.value.toString() != SecretMask;
    });
    if (current.brokerPassword && (!passwordGiven || refused(result, kBrokerPassword))) {
        for (auto it = result.accepted.begin(); it != result.accepted.end();) {
            if (it->key == kBrokerHost || it->key == kBrokerPort) {
                result.refused.append({ it->key, QStringLiteral("moves the broker password to another broker") });
                it = result.accepted.erase(it);
            } else {
                ++it;
            }
        }
    }
    return result;
}

} // namespace ConfigCheck

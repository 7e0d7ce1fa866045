#include "common/ConfigCheck.h"

#include "common/Config.h"
#include "common/Utils.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ConfigCheck {

const QString SecretMask = QStringLiteral("****");

namespace {

    bool isNumeric(const QVariant& defaultValue)
    {
        switch (defaultValue.type()) {
        case QVariant::Int:
        case QVariant::UInt:
        case QVariant::LongLong:
        case QVariant::ULongLong:
        case QVariant::Double:
            return true;
        default:
            return false;
        }
    }

    QString outOfRange(const QString& key)
    {
        const Range range = rangeOf(key);
        return (ConfigKeys::has(key, ConfigKeys::Port) ? QStringLiteral("not a port from %1 to %2")
                : range.orZero                         ? QStringLiteral("not 0 or from %1 to %2")
                                                       : QStringLiteral("not from %1 to %2"))
            .arg(range.min)
            .arg(range.max);
    }

    bool inRange(const QString& key, double number)
    {
        const Range range = rangeOf(key);
        return (number >= range.min && number <= range.max) || (range.orZero && number == 0);
    }

    // The number that a key held by its range reads as, for a number out of it; invalid when the number is kept.
    QVariant heldAt(const Range& range, qint64 number)
    {
        const int low = range.orZero ? 0 : range.min;
        // Readers would take the number as 0.
        if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
            return number < 0 ? low : range.max;
        switch (range.hold) {
        case Hold::NotPositive:
            return number <= 0 ? QVariant(low) : QVariant();
        case Hold::NotPositiveLongest:
            return number <= 0 ? QVariant(range.max) : QVariant();
        case Hold::Frequent:
            return number > 0 && number < range.min ? QVariant(range.min) : QVariant();
        case Hold::Ends:
            return number < low ? low : range.max;
        case Hold::Kept:
            break;
        }
        return {};
    }

    // The value as the key's type takes it: the terminal reports a value read from its file as text, and a sender
    // that hands it back as shown means the number or the boolean. Only the plain forms are taken.
    QJsonValue asKeyType(const QVariant& defaultValue, const QJsonValue& value)
    {
        if (!value.isString())
            return value;
        const QString text = value.toString();
        if (defaultValue.type() == QVariant::Bool) {
            if (text == QLatin1String("true"))
                return true;
            if (text == QLatin1String("false"))
                return false;
            return value;
        }
        if (!isNumeric(defaultValue))
            return value;
        static const QRegularExpression wholeNumber(QRegularExpression::anchoredPattern(QStringLiteral("-?[0-9]+")));
        if (!wholeNumber.match(text).hasMatch())
            return value;
        // Digits beyond any range still read as a number, and are refused for their range.
        bool ok = false;
        const double number = text.toDouble(&ok);
        return ok ? QJsonValue(number) : value;
    }

    QString identityMisfit(const QString& text)
    {
        // Stored, it would leave the lane without that id at the next start: out of order until someone comes.
        if (text.trimmed().isEmpty())
            return QStringLiteral("empty or blank");
        // A value with "/" or "." is read as a file, and its contents published as the identity.
        if (text.contains(QLatin1Char('/')) || text.contains(QLatin1Char('.')))
            return QStringLiteral("a path, not an identity");
        if (text.size() > MaxIdentityLength)
            return QStringLiteral("longer than %1 characters").arg(MaxIdentityLength);
        if (!isIdentity(text))
            return QStringLiteral("holds a control character or a line break");
        const QFileInfo file(text);
        if (file.exists() || file.isSymLink())
            return QStringLiteral("names a file");
        return {};
    }

    // Why a text does not fit the key; empty when it fits.
    QString textMisfit(const QString& key, const QString& text)
    {
        if (text.size() > MaxTextLength)
            return QStringLiteral("longer than %1 characters").arg(MaxTextLength);
        // The keypad has digits only: any other PIN locks every technician out.
        if (ConfigKeys::has(key, ConfigKeys::Pin) && !isPin(text))
            return QStringLiteral("not a PIN of 4 to 8 digits");
        if (ConfigKeys::has(key, ConfigKeys::Identity))
            return identityMisfit(text);
        if (ConfigKeys::has(key, ConfigKeys::Https) && !text.isEmpty())
            return backOfficeUrlRefusal(text);
        if (ConfigKeys::has(key, ConfigKeys::NotBlank) && text.trimmed().isEmpty())
            return QStringLiteral("empty");
        if (ConfigKeys::has(key, ConfigKeys::Topic)) {
            // A base the broker cannot take as a topic would silence the terminal with its last status retained.
            if (text.isEmpty())
                return QStringLiteral("empty");
            if (text.contains(QLatin1Char('+')) || text.contains(QLatin1Char('#')) || text.contains(QChar(0)))
                return QStringLiteral("holds +, # or NUL");
        }
        return {};
    }

    // Why a value does not fit the key whose default is given; empty when it fits.
    QString misfit(const QString& key, const QVariant& defaultValue, const QJsonValue& value)
    {
        // The paths of files the terminal reads.
        if (ConfigKeys::has(key, ConfigKeys::FileOnly))
            return QStringLiteral("not settable from outside the terminal");
        if (defaultValue.type() == QVariant::Bool) {
            if (!value.isBool())
                return QStringLiteral("not a boolean");
            // Turned on from outside, the TLS switches would hand the API key and the lane's reports to any server;
            // turning them off is always safe.
            if (ConfigKeys::has(key, ConfigKeys::TlsSwitch) && value.toBool())
                return QStringLiteral("not settable to true from outside the terminal");
            return {};
        }
        if (isNumeric(defaultValue)) {
            if (!value.isDouble())
                return QStringLiteral("not a number");
            const double number = value.toDouble();
            if (!std::isfinite(number) || number != std::floor(number))
                return QStringLiteral("not a whole number");
            return inRange(key, number) ? QString() : outOfRange(key);
        }
        if (!value.isString())
            return QStringLiteral("not a text");
        return textMisfit(key, value.toString());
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
    return ConfigKeys::has(key, ConfigKeys::Identity);
}

bool isIdentity(const QString& text)
{
    if (text.size() > MaxIdentityLength)
        return false;
    // Line and paragraph separators count as printable, yet break the line in a log or a viewer.
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.isPrint() && c.category() != QChar::Separator_Line && c.category() != QChar::Separator_Paragraph;
    });
}

Range rangeOf(const QString& key)
{
    const ConfigKeys::Key* known = ConfigKeys::find(key);
    if (known && known->isNumber())
        return known->range;
    // The store hands numbers out as int: a larger one would wrap.
    return { 0, std::numeric_limits<int>::max() };
}

FileValue fromFile(const QString& key, const QVariant& defaultValue, const QVariant& value)
{
    const QVariant::Type type = value.type();
    if (defaultValue.type() == QVariant::Bool) {
        // What the readers' conversion takes as meant: any other word ("yes", "no", "on") reads as true.
        static const QStringList words { QStringLiteral("true"), QStringLiteral("false"), QStringLiteral("1"),
            QStringLiteral("0") };
        if (type == QVariant::Bool
            || (type == QVariant::String && words.contains(value.toString().trimmed().toLower())))
            return {};
        return { FileValue::Default, QStringLiteral("not a boolean"), defaultValue };
    }
    if (!isNumeric(defaultValue))
        return {};
    bool ok = false;
    double number = 0;
    if (type == QVariant::String) {
        // As the readers convert it: "1s" or "2.5" would read as 0.
        number = double(value.toString().toLongLong(&ok));
    } else if (value.canConvert<double>() && type != QVariant::StringList && type != QVariant::Bool) {
        number = value.toDouble(&ok);
        ok = ok && std::isfinite(number) && number == std::floor(number);
    }
    if (!ok)
        return { FileValue::Default, QStringLiteral("not a whole number"), defaultValue };
    if (inRange(key, number))
        return {};
    const QVariant held = heldAt(rangeOf(key), qint64(std::clamp(number, -9e18, 9e18)));
    return { held.isValid() ? FileValue::Held : FileValue::Kept, outOfRange(key), held };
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
    const QList<ConfigKeys::Key>& keys = ConfigKeys::all();
    const bool password = std::any_of(keys.cbegin(), keys.cend(), [&config](const ConfigKeys::Key& key) {
        return key.flags.testFlag(ConfigKeys::BrokerPassword) && !config.get(key.name).toString().isEmpty();
    });
    return { config.toJson(), password };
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
        const QJsonValue value = asKeyType(*known, setting.value);
        // Unchanged: nothing to store, and nothing to refuse in a document sent back whole (the stored paths of the
        // identity and TLS files included). A number read from the file is stored as text.
        if (storedGroup.contains(name)
            && (storedGroup.value(name) == value || asKeyType(*known, storedGroup.value(name)) == value))
            continue;
        // The mask is what the configuration document shows: sending the document back keeps the secret.
        if (ConfigKeys::has(key, ConfigKeys::Secret) && value.toString() == SecretMask)
            continue;
        const QString why = misfit(key, *known, value);
        if (!why.isEmpty()) {
            result.refused.append({ key, why });
            continue;
        }
        // Likewise a URL as the document shows it; one with a masked password and anything else changed would store
        // the mask as the password.
        if (value.isString()) {
            const QString text = value.toString();
            const QString stored = storedGroup.value(name).toString();
            if (text != stored && text == Utils::withoutPasswords(stored))
                continue;
            if (text.contains(QLatin1Char(':') + SecretMask + QLatin1Char('@'))) {
                result.refused.append({ key, QStringLiteral("a masked password") });
                continue;
            }
        }
        result.accepted.append({ key, value });
    }

    // The client logs in to whatever broker it is told to, with the password in force: moved by someone who does not
    // give the password, the broker would be a stranger's, and the password its catch.
    const auto given = std::find_if(settings.cbegin(), settings.cend(), [](const Setting& setting) {
        return ConfigKeys::has(setting.key, ConfigKeys::BrokerPassword) && setting.value.isString()
            && setting.value.toString() != SecretMask;
    });
    if (current.brokerPassword && (given == settings.cend() || refused(result, given->key))) {
        for (auto it = result.accepted.begin(); it != result.accepted.end();) {
            if (ConfigKeys::has(it->key, ConfigKeys::BrokerAddress)) {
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

#include "common/Utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <sys/stat.h>

namespace Utils {

QString levelToStr(int percent)
{
    if (percent <= 9)
        return QStringLiteral("EMPTY");
    if (percent <= 24)
        return QStringLiteral("LOW");
    if (percent <= 74)
        return QStringLiteral("OK");
    if (percent <= 89)
        return QStringLiteral("ALMOST_FULL");
    return QStringLiteral("FULL");
}

QJsonValue strToJson(const QString& text, const QStringList& nullValues)
{
    if (text.isEmpty() || nullValues.contains(text, Qt::CaseSensitive))
        return QJsonValue(QJsonValue::Null);
    return QJsonValue(text);
}

QJsonValue dateToJson(const QDateTime& dateTime)
{
    if (dateTime.isNull())
        return QJsonValue(QJsonValue::Null);
    return QJsonValue(dateTime.toString(Qt::ISODate));
}

int random(int min, int max)
{
    static std::random_device device;
    static std::mt19937 generator(device());

    // Sum and difference in 64 bits: the full int range must not overflow.
    const double mean = static_cast<double>(qint64(min) + qint64(max)) / 2.0;
    const double deviation = static_cast<double>(qint64(max) - qint64(min)) / 6.0;

    // Polar method, one value per call.
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    double u = 0;
    double v = 0;
    double s = 0;
    do {
        u = uniform(generator);
        v = uniform(generator);
        s = u * u + v * v;
    } while (s <= 0.0 || s > 1.0);
    const double value = mean + deviation * v * std::sqrt(-2.0 * std::log(s) / s);

    const double rounded = std::round(value);
    const double clamped = std::max(std::min(rounded, double(max)), double(min));
    return static_cast<int>(clamped);
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString jsonText(const QJsonValue& value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isString())
        return value.toString();
    if (value.isUndefined())
        return QStringLiteral("undefined");
    // A scalar as JSON writes it: true, 12.5, null.
    const QByteArray array = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

QString withoutPasswords(const QString& text)
{
    static const QLatin1String separator("://");
    QList<int> starts;
    for (int at = text.indexOf(separator); at >= 0; at = text.indexOf(separator, at + separator.size()))
        starts << at + separator.size();
    if (starts.isEmpty())
        return text;

    const auto ends = [](QChar c) {
        return c.isSpace() || c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('<')
            || c == QLatin1Char('>');
    };
    QString result = text;
    // From the last URL back, so that a replacement does not move the URLs still to do.
    for (int i = starts.size() - 1; i >= 0; --i) {
        const int start = starts.at(i);
        const int limit = i + 1 < starts.size() ? starts.at(i + 1) - separator.size() : result.size();
        int end = start;
        while (end < limit && !ends(result.at(end)))
            ++end;
        // The user information runs to the last "@" of the authority: a password may hold one unencoded.
        const int at = result.lastIndexOf(QLatin1Char('@'), end - 1);
        if (at < start)
            continue;
        const int colon = result.indexOf(QLatin1Char(':'), start);
        if (colon < 0 || colon > at)
            continue;
        const QStringRef user = result.midRef(start, colon - start);
        if (user.contains(QLatin1Char('/')) || user.contains(QLatin1Char('?')) || user.contains(QLatin1Char('#'))
            || user.contains(QLatin1Char('@')))
            continue;
        result.replace(colon + 1, at - colon - 1, QStringLiteral("****"));
    }
    return result;
}

QString printable(const QByteArray& text, int limit)
{
    QString line = printable(QString::fromUtf8(text.left(limit)), std::numeric_limits<int>::max());
    if (text.size() > limit)
        line += QStringLiteral("... (%1 bytes)").arg(text.size());
    return line;
}

QString printable(const QString& text, int limit)
{
    const QString kept = text.left(limit);
    // Most lines are plain ASCII text, which stays as it is.
    if (std::all_of(kept.cbegin(), kept.cend(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; }))
        return text.size() > limit ? kept + QStringLiteral("... (%1 characters)").arg(text.size()) : kept;
    QString line;
    line.reserve(kept.size());
    const QVector<uint> codePoints = kept.toUcs4();
    for (const uint c : codePoints) {
        switch (c) {
        case '\n':
            line += QLatin1String("\\n");
            break;
        case '\r':
            line += QLatin1String("\\r");
            break;
        case '\t':
            line += QLatin1String("\\t");
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                line += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
                break;
            }
            // Beyond ASCII, whatever a terminal may act on or that breaks a line: C1 controls, format characters
            // such as direction overrides, line and paragraph separators, unpaired surrogates, unassigned points.
            switch (QChar::category(c)) {
            case QChar::Other_Control:
            case QChar::Other_Format:
            case QChar::Other_Surrogate:
            case QChar::Other_PrivateUse:
            case QChar::Other_NotAssigned:
            case QChar::Separator_Line:
            case QChar::Separator_Paragraph:
                line += QStringLiteral("\\u{%1}").arg(c, 4, 16, QLatin1Char('0'));
                break;
            default:
                line += QString::fromUcs4(&c, 1);
            }
        }
    }
    if (text.size() > limit)
        line += QStringLiteral("... (%1 characters)").arg(text.size());
    return line;
}

bool makePrivate(const QString& fileName, bool create)
{
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (!QFileInfo::exists(fileName)) {
        if (!create)
            return true;
        // Created empty and made private before anything is written into it: what it is to hold is never in a file
        // that others may read (the settings layer keeps a file's permissions when it writes it anew).
        QFile file(fileName);
        if (!QDir().mkpath(QFileInfo(fileName).absolutePath()) || !file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return false;
        file.close();
    }
    const QFileDevice::Permissions all = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
        | QFileDevice::WriteOther | QFileDevice::ExeOther;
    return (QFile::permissions(fileName) & all) == ownerOnly || QFile::setPermissions(fileName, ownerOnly);
}

SmallFile checkSmallFile(const QString& fileName, qint64 maxBytes, bool followLinks)
{
    SmallFile file;
    struct stat info;
    const QByteArray path = QFile::encodeName(fileName);
    if ((followLinks ? ::stat(path.constData(), &info) : ::lstat(path.constData(), &info)) != 0) {
        if (errno != ENOENT) {
            file.state = SmallFile::Refused;
            file.refusal = QString::fromLocal8Bit(std::strerror(errno));
        }
        return file;
    }
    if (S_ISLNK(info.st_mode)) {
        file.state = SmallFile::Link;
    } else if (!S_ISREG(info.st_mode)) {
        file.state = SmallFile::Refused;
        file.refusal = QStringLiteral("not a regular file");
    } else if (info.st_size > maxBytes) {
        file.state = SmallFile::Refused;
        file.refusal = QStringLiteral("larger than %1 bytes").arg(maxBytes);
    } else {
        file.state = SmallFile::Regular;
    }
    return file;
}

QString userSettingsFile(const QString& organisation, const QString& application)
{
    // As QSettings builds the name on this platform, with its stand-ins: an organisation without a name is "Unknown
    // Organization", and without an application name the file is the organisation's own. Absolute and clean, as
    // QSettings gives it.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString org = organisation.isEmpty() ? QStringLiteral("Unknown Organization") : organisation;
    const QString name = application.isEmpty() ? org : org + QLatin1Char('/') + application;
    return QDir::cleanPath(QFileInfo(folder + QLatin1Char('/') + name + QStringLiteral(".conf")).absoluteFilePath());
}

int cappedMsec(qint64 count, qint64 unitMs)
{
    if (count <= 0 || unitMs <= 0)
        return 0;
    const qint64 cap = std::numeric_limits<int>::max();
    return int(count > cap / unitMs ? cap : std::min(count * unitMs, cap));
}

} // namespace Utils

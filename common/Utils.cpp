#include "common/Utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        file.refusal = QStringLiteral("a symbolic link");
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

namespace {

    SmallFile refusedFile(const QString& why)
    {
        SmallFile file;
        file.state = SmallFile::Refused;
        file.refusal = why;
        return file;
    }

    QString systemError(int error)
    {
        return QString::fromLocal8Bit(std::strerror(error));
    }

    // Reads what the descriptor holds, at most limit bytes and one more to tell a larger file; false on an error.
    bool readAtMost(int fd, qint64 limit, QByteArray& content)
    {
        char buffer[16384];
        while (content.size() <= limit) {
            const qint64 wanted = std::min<qint64>(qint64(sizeof buffer), limit + 1 - content.size());
            const ssize_t n = ::read(fd, buffer, std::size_t(wanted));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                break;
            content.append(buffer, int(n));
        }
        return true;
    }

    bool writeAll(int fd, const QByteArray& content)
    {
        qint64 done = 0;
        while (done < content.size()) {
            const ssize_t n = ::write(fd, content.constData() + done, std::size_t(content.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    bool failed(QString* why, const QString& reason)
    {
        if (why)
            *why = reason;
        return false;
    }

    // The content in a private copy under a fresh name in dir, for QSettings to read: QSettings also caches a file by
    // name and would not read it again after a quick edit of the same size. Empty when none could be made.
    QString privateCopy(const QTemporaryDir& dir, const QByteArray& content)
    {
        if (!dir.isValid())
            return {};
        const QString name = dir.filePath(QStringLiteral("settings.ini"));
        const int fd = ::open(QFile::encodeName(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool written = fd >= 0 && writeAll(fd, content);
        if (fd >= 0)
            ::close(fd);
        return written ? name : QString();
    }

    // The file a write goes to: the name itself, or with followLinks the file a link there leads to.
    QString writtenFile(const QString& fileName, bool followLinks)
    {
        const QFileInfo info(fileName);
        if (!followLinks || !info.isSymLink())
            return fileName;
        const QString target = info.canonicalFilePath();
        return target.isEmpty() ? info.symLinkTarget() : target;
    }

    bool syncFile(const QByteArray& path)
    {
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool synced = ::fsync(fd) == 0;
        const int error = errno;
        ::close(fd);
        errno = error;
        return synced;
    }

    // A copy of content beside the file a write goes to, under a fresh name, made the owner's alone as it is created
    // and before anything is written into it; synced when asked. Beside it, the rename that makes it the file stays
    // on one disk, and nothing of the write depends on the room of another. Empty, with the reason in why, when it
    // could not be made, or when what stands at target is not ours to replace.
    QByteArray copyBeside(const QString& target, const QByteArray& content, bool sync, QString* why)
    {
        const QByteArray path = QFile::encodeName(target);
        struct stat info;
        if (::lstat(path.constData(), &info) == 0) {
            // A link is replaced by the rename, never written through; anything else but a file is not ours to
            // replace.
            if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
                failed(why, QStringLiteral("not a regular file"));
                return {};
            }
        } else if (errno != ENOENT) {
            failed(why, systemError(errno));
            return {};
        }
        // The folder too, as QSettings makes it for a settings file of its own.
        if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
            failed(why, QStringLiteral("its folder cannot be made"));
            return {};
        }
        QByteArray copy = path + ".XXXXXX";
        const int fd = ::mkostemp(copy.data(), O_CLOEXEC);
        if (fd < 0) {
            failed(why, systemError(errno));
            return {};
        }
        const bool written = writeAll(fd, content) && (!sync || ::fsync(fd) == 0);
        const int writeError = errno;
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            const int error = !written ? writeError : errno;
            ::unlink(copy.constData());
            failed(why, systemError(error));
            return {};
        }
        return copy;
    }

    // The copy renamed over target, and with syncFolder the folder synced; a copy that cannot take its place is
    // removed.
    bool replaceBy(const QByteArray& copy, const QString& target, bool syncFolder, QString* why)
    {
        if (::rename(copy.constData(), QFile::encodeName(target).constData()) != 0) {
            const int error = errno;
            ::unlink(copy.constData());
            return failed(why, systemError(error));
        }
        if (syncFolder)
            Utils::syncFolder(QFileInfo(target).absolutePath());
        if (why)
            why->clear();
        return true;
    }

} // namespace

void syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

SmallFile readSmallFile(const QString& fileName, qint64 maxBytes, bool followLinks)
{
    SmallFile file = checkSmallFile(fileName, maxBytes, followLinks);
    if (file.state != SmallFile::Regular)
        return file;
    // Without waiting: a pipe put in its place since the look would otherwise hold the open for good.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    const int fd = ::open(QFile::encodeName(fileName).constData(), flags);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return SmallFile();
        if (error == ELOOP && !followLinks) {
            file.state = SmallFile::Link;
            file.refusal = QStringLiteral("a symbolic link");
            return file;
        }
        return refusedFile(systemError(error));
    }
    struct stat info;
    QByteArray content;
    if (::fstat(fd, &info) != 0) {
        file = refusedFile(systemError(errno));
    } else if (!S_ISREG(info.st_mode)) {
        file = refusedFile(QStringLiteral("not a regular file"));
    } else if (!readAtMost(fd, maxBytes, content)) {
        file = refusedFile(systemError(errno));
    } else if (content.size() > maxBytes) {
        // Grown since the look, or a file whose size says nothing (one the system makes up as it is read).
        file = refusedFile(QStringLiteral("larger than %1 bytes").arg(maxBytes));
    } else {
        file.content = content;
    }
    ::close(fd);
    return file;
}

bool writeSmallFile(const QString& fileName, const QByteArray& content, QString* why, bool syncFolder, bool followLinks)
{
    const QString target = writtenFile(fileName, followLinks);
    const QByteArray copy = copyBeside(target, content, true, why);
    return !copy.isEmpty() && replaceBy(copy, target, syncFolder, why);
}

SmallFile readSettings(
    const QString& fileName, qint64 maxBytes, bool followLinks, const std::function<void(QSettings&)>& read)
{
    SmallFile file = readSmallFile(fileName, maxBytes, followLinks);
    if (file.state != SmallFile::Regular)
        return file;
    const QTemporaryDir dir;
    const QString copy = privateCopy(dir, file.content);
    // Without room for the copy (a full disk) the file itself is read, as it was just found: a settings file that
    // cannot be read would cost more than the small chance of something put in its place meanwhile.
    QSettings settings(copy.isEmpty() ? fileName : copy, QSettings::IniFormat);
    read(settings);
    return file;
}

bool writeSettings(const QString& fileName, qint64 maxBytes, const std::function<void(QSettings&)>& write, QString* why,
    bool syncFolder, bool followLinks)
{
    // What the file holds is kept; a link in its place (not followed) is replaced by a file of its own.
    const SmallFile file = readSmallFile(fileName, maxBytes, followLinks);
    if (file.state == SmallFile::Refused)
        return failed(why, file.refusal);
    const QString target = writtenFile(fileName, followLinks);
    // Unsynced: what QSettings writes over it is synced, and that file becomes the file.
    const QByteArray copy = copyBeside(target, file.content, false, why);
    if (copy.isEmpty())
        return false;
    struct stat made;
    const bool looked = ::lstat(copy.constData(), &made) == 0;
    {
        QSettings settings(QFile::decodeName(copy), QSettings::IniFormat);
        write(settings);
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            ::unlink(copy.constData());
            return failed(why, QStringLiteral("not written"));
        }
    }
    // QSettings renamed a synced file of its own over the copy, unless it had nothing to write: then the copy as it
    // was made is what becomes the file, and is synced first.
    struct stat now;
    const bool replaced = looked && ::lstat(copy.constData(), &now) == 0 && now.st_ino != made.st_ino;
    if (!replaced && !syncFile(copy)) {
        const int error = errno;
        ::unlink(copy.constData());
        return failed(why, systemError(error));
    }
    return replaceBy(copy, target, syncFolder, why);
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

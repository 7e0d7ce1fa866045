#include "common/Config.h"

#include "common/ConfigCheck.h"
#include "common/ConfigKeys.h"
#include "common/Utils.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QMap>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>

#include <sys/stat.h>

namespace {

const QString prefix = QStringLiteral("[Config] ");

// The file a name leads to, through a link, as the system knows it: its device and inode; zero when nothing is there.
QPair<quint64, quint64> fileAt(const QString& name)
{
    struct stat info;
    if (::stat(QFile::encodeName(name).constData(), &info) != 0)
        return {};
    return { quint64(info.st_dev), quint64(info.st_ino) };
}

} // namespace

Config::Config(const QString& fileName, const QVariantMap& defaults, QObject* parent)
    : QObject(parent)
    , m_fileName(fileName)
    , m_values(defaults)
    , m_defaults(defaults)
{
    if (!QFileInfo::exists(m_fileName)) {
        qWarning().noquote() << prefix + QStringLiteral("Creating default config file : ") + m_fileName;
        save();
    }
    // A file of an earlier set-up may be readable by all.
    restrictToOwner();
    load();

    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &Config::onFileChanged);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &Config::onDirectoryChanged);
    watchFile();
    // A deleted file cannot be watched; its directory tells when it comes back.
    m_watcher.addPath(QFileInfo(m_fileName).absolutePath());
}

QVariant Config::get(const QString& key) const
{
    const auto override = m_overrides.constFind(key);
    if (override != m_overrides.cend())
        return *override;
    const auto fallback = m_defaults.constFind(key);
    if (fallback != m_defaults.cend())
        return m_inForce.value(key, m_values.value(key, *fallback));
    return m_values.value(key);
}

QVariant Config::storedValue(const QString& key) const
{
    return m_inForce.value(key, m_values.value(key));
}

void Config::set(const QString& key, const QVariant& value)
{
    const auto stored = m_values.constFind(key);
    // The stored value is on the left: the new value is converted to its type, so "60" equals 60.
    if (stored != m_values.cend() && *stored == value)
        return;

    m_overrides.remove(key);
    m_values.insert(key, value);
    m_inForce.remove(key);
    emit configChanged(QVariantMap { { key, value } });
    save();
}

void Config::fromJson(const QJsonObject& object)
{
    QVariantMap incoming;
    for (auto group = object.begin(); group != object.end(); ++group) {
        if (!group.value().isObject())
            continue;
        const QJsonObject names = group.value().toObject();
        for (auto name = names.begin(); name != names.end(); ++name) {
            // Every JSON number becomes a double, whole or not, so the type does not depend on the sender.
            const QJsonValue value = name.value();
            incoming.insert(group.key() + QLatin1Char('/') + name.key(),
                value.isDouble() ? QVariant(value.toDouble()) : value.toVariant());
        }
    }

    QVariantMap changes;
    for (auto it = incoming.cbegin(); it != incoming.cend(); ++it) {
        const auto stored = m_values.constFind(it.key());
        if (stored == m_values.cend() || *stored == it.value())
            continue;
        m_values.insert(it.key(), it.value());
        m_inForce.remove(it.key());
        changes.insert(it.key(), it.value());
    }
    if (changes.isEmpty())
        return;

    save();
    emit configChanged(changes);
}

QJsonObject Config::toJson() const
{
    QMap<QString, QVariantMap> groups;
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it) {
        const QStringList pieces = it.key().split(QLatin1Char('/'));
        // A key without a name can only come from a hand-written line outside any section; it has
        // no place in the group/name document, so it is left out rather than guessed.
        if (pieces.size() < 2)
            continue;
        groups[pieces.at(0)].insert(pieces.at(1), storedValue(it.key()));
    }

    QJsonObject result;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        result.insert(it.key(), QJsonObject::fromVariantMap(it.value()));
    return result;
}

QStringList Config::keys() const
{
    return m_values.keys();
}

bool Config::contains(const QVariantMap& changes, const QString& pattern)
{
    const QRegularExpression expression(pattern);
    if (!expression.isValid())
        return false;
    const QStringList changedKeys = changes.keys();
    return std::any_of(changedKeys.cbegin(), changedKeys.cend(),
        [&expression](const QString& key) { return expression.match(key).hasMatch(); });
}

// Printed as a fixed mask so that neither the value nor its length reaches the log.
bool Config::isSecret(const QString& key)
{
    return ConfigKeys::has(key, ConfigKeys::Secret);
}

void Config::print() const
{
    const QString separator = prefix + QString(60, QLatin1Char('-'));

    int width = 0;
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it)
        width = std::max(width, it.key().size());

    qInfo().noquote() << separator;
    qInfo().noquote() << prefix + QStringLiteral(" SETTINGS (") + m_fileName + QLatin1Char(')');
    qInfo().noquote() << separator;
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it) {
        // A value from the file or from outside may hold control characters: one line per key, whatever it holds.
        const QString value = isSecret(it.key()) ? QStringLiteral("****")
                                                 : Utils::printable(Utils::withoutPasswords(get(it.key()).toString()));
        qInfo().noquote() << QStringLiteral("[Config]  %1 : %2").arg(it.key().leftJustified(width), value);
    }
    qInfo().noquote() << separator;
}

void Config::addOverrides(const QVariantMap& overrides)
{
    for (auto it = overrides.cbegin(); it != overrides.cend(); ++it)
        m_overrides.insert(it.key(), it.value());
}

void Config::addDefaults(const QVariantMap& defaults)
{
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
        m_defaults.insert(it.key(), it.value());
}

QDateTime Config::lastModified() const
{
    return QFileInfo(m_fileName).lastModified();
}

QString Config::filename() const
{
    return m_fileName;
}

QVariantMap Config::defaults() const
{
    return m_defaults;
}

void Config::load()
{
    const QVariantMap changes = readFile();
    if (!changes.isEmpty())
        emit configChanged(changes);
}

void Config::save()
{
    // Unwatched while writing, so that the store's own write is not taken for an edit.
    m_watcher.removePath(m_fileName);
    const auto write = [this](QSettings& settings) {
        for (auto it = m_values.cbegin(); it != m_values.cend(); ++it)
            settings.setValue(it.key(), it.value());
    };
    // Through a link to it, as it is read; never over a pipe or anything else in its place.
    QString why;
    if (!Utils::writeSettings(m_fileName, MaxFileBytes, write, &why, true, true))
        qCritical().noquote() << prefix
                + QStringLiteral("ERROR: Configuration file not written : %1 : %2").arg(m_fileName, why);
    restrictToOwner();
    watchFile();
}

void Config::restrictToOwner()
{
    // It holds the PIN, the broker's password and the back office's address with its credentials.
    if (!Utils::makePrivate(m_fileName))
        qWarning().noquote() << prefix + QStringLiteral("WARN: Could not make the file private : ") + m_fileName;
}

QString Config::fileRefusal(const QString& fileName)
{
    // The technician's file: a link to it, made on purpose, is followed.
    const Utils::SmallFile file = Utils::checkSmallFile(fileName, MaxFileBytes, true);
    return file.state == Utils::SmallFile::Refused ? file.refusal : QString();
}

QVariantMap Config::readFile()
{
    QVariantMap changes;
    // Taken before the read: a write in between shows as a time or size that differs at the next look.
    const QFileInfo info(m_fileName);
    m_read = { info.size(), info.lastModified(), QByteArray() };
    const auto read = [this, &changes](QSettings& settings) {
        const QStringList fileKeys = settings.allKeys();
        for (const QString& key : fileKeys) {
            const QVariant value = settings.value(key);
            // A line missing from the file keeps its setting: only keys present are compared. An unchanged line is
            // taken, and warned about, once.
            if (m_values.value(key) != value) {
                storeFromFile(key, value);
                changes.insert(key, storedValue(key));
            }
        }
    };
    const Utils::SmallFile file = Utils::readSettings(m_fileName, MaxFileBytes, true, read);
    m_read.content = file.content;
    if (file.state == Utils::SmallFile::Refused)
        qCritical().noquote() << prefix
                + QStringLiteral("ERROR: Configuration file not read : %1 : %2").arg(m_fileName, file.refusal);
    return changes;
}

void Config::storeFromFile(const QString& key, const QVariant& value)
{
    const auto known = m_defaults.constFind(key);
    if (known == m_defaults.cend()) {
        // Taken all the same (a newer program may know it), but a typo's setting would otherwise pass unnoticed.
        if (!m_values.contains(key))
            qWarning().noquote() << prefix + QStringLiteral("WARN: Unknown configuration key : ")
                    + Utils::printable(key, 128);
        m_values.insert(key, value);
        return;
    }
    m_values.insert(key, value);
    // Readers convert on use: "1s" for a time-out would read as 0 ms. The line stays as written; what is in force
    // while it is there is said.
    const ConfigCheck::FileValue read = ConfigCheck::fromFile(key, *known, value);
    if (read.inForce.isValid())
        m_inForce.insert(key, read.inForce);
    else
        m_inForce.remove(key);
    if (read.verdict == ConfigCheck::FileValue::Fits)
        return;
    const QString text
        = value.type() == QVariant::StringList ? value.toStringList().join(QLatin1Char(',')) : value.toString();
    const QString name = Utils::printable(key, 128);
    const QString written = Utils::printable(text, 64);
    QString line;
    switch (read.verdict) {
    case ConfigCheck::FileValue::Kept:
        line = QStringLiteral("WARN: Invalid configuration value : %1=%2 (%3), kept as written")
                   .arg(name, written, read.why);
        break;
    case ConfigCheck::FileValue::Held:
        line = QStringLiteral("WARN: Invalid configuration value : %1=%2 (%3), using the range's end : %4")
                   .arg(name, written, read.why, read.inForce.toString());
        break;
    default:
        line = QStringLiteral("WARN: Invalid configuration value : %1=%2 (%3), using the default : %4")
                   .arg(name, written, read.why, read.inForce.toString());
    }
    qWarning().noquote() << prefix + line;
}

void Config::onFileChanged()
{
    takeFileChanges();
    watchFile();
    // A write that landed between the read and the new watch raised no event (an edit saved in place while this ran,
    // or the rest of a file that was read half-written): what is on disk now is looked at once more. A write after
    // the new watch raises its own event.
    if (changedSinceRead())
        takeFileChanges();
}

void Config::takeFileChanges()
{
    const QVariantMap changes = readFile();
    if (!changes.isEmpty()) {
        emit configFileChanged();
        emit configChanged(changes);
    }
}

bool Config::changedSinceRead() const
{
    const QFileInfo info(m_fileName);
    // A deleted file is looked at again when its directory says it is back.
    if (!info.exists())
        return false;
    if (info.size() != m_read.size || info.lastModified() != m_read.modified)
        return true;
    // Two writes within one tick of the file system's clock leave size and time alike. A file that is not read is
    // not opened here either: it is said when its size or time moves.
    const Utils::SmallFile file = Utils::readSmallFile(m_fileName, MaxFileBytes, true);
    return file.state == Utils::SmallFile::Regular && file.content != m_read.content;
}

void Config::onDirectoryChanged()
{
    // The file is unwatched only while it is missing (or during the store's own write, which
    // re-adds it before this runs); once it is back, read it and follow it again. A name that now leads to another
    // file than the one watched (a link pointed elsewhere, a file put in a link's place) is still watched, on the
    // file it led to: the file it leads to now is read and followed.
    if (!QFileInfo::exists(m_fileName))
        return;
    if (!m_watcher.files().contains(m_fileName) || fileAt(m_fileName) != m_watched)
        onFileChanged();
}

void Config::watchFile()
{
    // Removed first so that the watch moves to the file now under that name: an editor that saves
    // by renaming a new file over the old one would otherwise leave the watch on the old file.
    m_watcher.removePath(m_fileName);
    // Looked at before the watch is put: a switch in between shows as another file at the next event of the folder.
    m_watched = fileAt(m_fileName);
    m_watcher.addPath(m_fileName);
}

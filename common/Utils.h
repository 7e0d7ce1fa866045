#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonValue>
#include <QMetaEnum>
#include <QString>
#include <QStringList>

#include "common/WaitSignal.h"

#include <functional>

class QSettings;

// Small helpers shared by the storage box, the back-office clients, the status documents and the log lines of
// every component.
namespace Utils {

// Fill-level word for a percentage: "EMPTY", "LOW", "OK", "ALMOST_FULL" or "FULL".
QString levelToStr(int percent);

// JSON null for an empty text or one of the given placeholder values, else the text.
QJsonValue strToJson(const QString& text, const QStringList& nullValues = {});

// JSON null for a null date-time, else ISO 8601 text to the second.
QJsonValue dateToJson(const QDateTime& dateTime);

// Integer in [min, max], bell-shaped around the middle of the range.
int random(int min, int max);

// "true" or "false".
QString boolText(bool value);

// A JSON value in one line: objects and arrays compact, a string as it is, other scalars as JSON writes them.
QString jsonText(const QJsonValue& value);

// Text from outside (a payload, a UID) as it may stand in one log line: control characters escaped, and cut after
// limit bytes with the full size said, so that one message can neither forge lines nor flood the log.
QString printable(const QByteArray& text, int limit = 512);
QString printable(const QString& text, int limit = 512);

// Text with the password of every URL in it masked as "****" ("http://user:****@host/"), wherever a URL stands in
// the text; a password holding an unencoded "@" is masked whole. Anything else stays as it is.
QString withoutPasswords(const QString& text);

// The UID of a tag or card for a log line, escaped; "<none>" for a null pointer.
template<class Pointer> QString uidOrNone(const Pointer& tag)
{
    return tag ? printable(tag->uid()) : QStringLiteral("<none>");
}

// The declared name of an enumerator of a registered enumeration (Q_ENUM), or fallback for a value that has none.
template<class Enum> QString enumKey(Enum value, const QString& fallback = QString())
{
    const char* key = QMetaEnum::fromType<Enum>().valueToKey(int(value));
    return key ? QString::fromLatin1(key) : fallback;
}

// Makes the file readable and writable by its owner only; with create, a missing file is first created empty (and
// its directory with it), so that what is then written into it is never readable by others. False when it could not.
bool makePrivate(const QString& fileName, bool create = false);

// What stands at a small file's path (a settings file, a record, an identity), and what it holds once read: a pipe or
// a device in its place would block or feed whoever reads it, a file far larger than such a file is would be read
// whole, and a link planted at the name of a file the program keeps would have it read or write another file.
struct SmallFile
{
    enum State {
        Missing, // nothing there (with followLinks, also a link to nothing)
        Regular, // a regular file of at most the size allowed
        Link, // a symbolic link, looked at as such when links are not followed
        Refused, // anything else: a pipe, a folder, a device, a file too large, or a path that cannot be looked at
    };
    State state = Missing;
    // Why it is not read: "not a regular file", "larger than N bytes", the system's error, or "a symbolic link".
    QString refusal;
    QByteArray content; // what a regular file holds, once read
};
// Looks at the path without opening it.
SmallFile checkSmallFile(const QString& fileName, qint64 maxBytes, bool followLinks);

// The one way the program reads and writes the small files it keeps or is given (the configuration, the storage
// box's and the API key's settings, the broker record, the event log, the identity files).
//
// Read whole: looked at before anything opens it, opened without waiting and, unless followLinks, not through a link
// at its name, then looked at again through what was opened, so that nothing put in its place meanwhile is read.
SmallFile readSmallFile(const QString& fileName, qint64 maxBytes, bool followLinks);
// Written whole: a private copy beside it, synced, renamed over it, and (with syncFolder) the folder synced, so that
// the file survives a power cut and is never seen half written. Only a regular file is written over; a link at its
// name is replaced, its target left as it is, unless followLinks, when the target is written. False, with the reason
// in why, when the file could not be written: anything else in its place, a full or read-only disk.
bool writeSmallFile(const QString& fileName, const QByteArray& content, QString* why = nullptr, bool syncFolder = true,
    bool followLinks = false);
// The same for a settings file in QSettings' INI format, as QSettings reads and writes it: read is given the settings
// the file holds (and not called when there is no file to read), write changes those the file holds (none for a
// missing file or a link in its place) and the result is written whole. QSettings works on a private copy, not on the
// file itself, which it would open unlooked at: to read, a copy in the temporary folder (only where none can be made
// does it read the file itself, just looked at); to write, a copy beside the file, which QSettings writes over synced
// and which is then renamed over the file. writeSettings refuses what readSmallFile refuses.
SmallFile readSettings(
    const QString& fileName, qint64 maxBytes, bool followLinks, const std::function<void(QSettings&)>& read);
bool writeSettings(const QString& fileName, qint64 maxBytes, const std::function<void(QSettings&)>& write,
    QString* why = nullptr, bool syncFolder = true, bool followLinks = false);
// Waits until the folder's entries (a file renamed into it) are on disk; a folder that cannot be synced is left as it
// is.
void syncFolder(const QString& folder);

// The file that QSettings of this organisation and application keeps in user scope:
// $XDG_CONFIG_HOME/<organisation>/<application>.conf, ~/.config when the variable is not set, with QSettings' own
// stand-ins for an empty name. Worked out without QSettings, which reads the file as it is constructed.
QString userSettingsFile(const QString& organisation, const QString& application);

// count units of unitMs milliseconds as a timer interval: 0 for 0 or less (callers read it as "no limit"), capped
// at the largest interval a timer holds instead of overflowing.
int cappedMsec(qint64 count, qint64 unitMs = 1000);

} // namespace Utils

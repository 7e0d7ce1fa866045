#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonValue>
#include <QMetaEnum>
#include <QString>
#include <QStringList>

#include "common/WaitSignal.h"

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

// What stands at a small file's path (a settings file), looked at without opening it: a pipe or a device in its place
// would block or feed whoever reads it, and a file far larger than such a file is would be read whole.
struct SmallFile
{
    enum State {
        Missing, // nothing there (with followLinks, also a link to nothing)
        Regular, // a regular file of at most the size allowed
        Link, // a symbolic link, looked at as such when links are not followed
        Refused, // anything else: a pipe, a folder, a device, a file too large, or a path that cannot be looked at
    };
    State state = Missing;
    QString refusal; // why it is refused: "not a regular file", "larger than N bytes" or the system's error
};
SmallFile checkSmallFile(const QString& fileName, qint64 maxBytes, bool followLinks);

// The file that QSettings of this organisation and application keeps in user scope:
// $XDG_CONFIG_HOME/<organisation>/<application>.conf, ~/.config when the variable is not set, with QSettings' own
// stand-ins for an empty name. Worked out without QSettings, which reads the file as it is constructed.
QString userSettingsFile(const QString& organisation, const QString& application);

// count units of unitMs milliseconds as a timer interval: 0 for 0 or less (callers read it as "no limit"), capped
// at the largest interval a timer holds instead of overflowing.
int cappedMsec(qint64 count, qint64 unitMs = 1000);

} // namespace Utils

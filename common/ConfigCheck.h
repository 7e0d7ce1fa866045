#pragma once

#include "common/ConfigKeys.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class Config;

// What a setting that comes from outside the terminal may be, before anything of it is stored: the control channel's
// configuration changes and the configuration that the card back office hands down with its heartbeat answer pass
// the same checks. Also the two rules the store's readers apply to values of any origin: the card back office is
// reached over HTTPS only, and an identity is a short printable id. Pure functions, except that an identity is looked
// up on disk.
namespace ConfigCheck {

// The fixed text that stands for a secret in the documents and the log; a change carrying it for a secret leaves the
// secret as stored.
extern const QString SecretMask; // "****"

// The longest text a setting may have: stored, retained, logged and read by every peer, no setting needs more.
constexpr int MaxTextLength = 1024;
// The longest identity (serial number, customs or location id).
constexpr int MaxIdentityLength = 64;

// A maintenance PIN: 4 to 8 digits, what the keypad can enter.
bool isPin(const QString& text);
// A key of the terminal's identity (ConfigKeys::Identity).
bool isIdentityKey(const QString& key);
// At most MaxIdentityLength characters, none of them a control character or a line or paragraph separator: what may
// be published and logged as an id on one line.
bool isIdentity(const QString& text);
// Why the card back office must not be reached at that address, the address named with its password masked; empty
// for an HTTPS address with a host. The API key, the client certificate and the cameras' credentials go with every
// request.
QString backOfficeUrlRefusal(const QString& url);

using Hold = ConfigKeys::Hold;
using Range = ConfigKeys::Range;

// The range of a numeric key: its row's (ConfigKeys), else any whole number within an int that is not negative.
Range rangeOf(const QString& key);

// What a value read from the configuration file stands for, for the key whose default is given. Readers convert on
// use: text that is no whole number for a number, or anything but true, false, 1 or 0 (in any case) for a boolean,
// would read as 0 or false, and reads as the default instead. A whole number out of the key's range is kept or held
// (Hold); one beyond an int, which readers would read as 0, is held at the nearer end. A text key takes any value.
struct FileValue
{
    enum Verdict {
        Fits,
        Kept, // out of range, in force as written
        Held, // out of range, in force as the range's end
        Default, // not of the key's type, in force as the default
    };
    Verdict verdict = Fits;
    QString why; // the mistake; empty when the value fits
    QVariant inForce; // what the key reads as while the value is in the file: invalid for Fits and Kept (the value)
};
FileValue fromFile(const QString& key, const QVariant& defaultValue, const QVariant& value);

struct Setting
{
    QString key; // "group/name"
    QJsonValue value;
};

struct Refusal
{
    QString key;
    QString why;
};

// The settings to store, in the order given, each with its value of the key's type (a number given as text as that
// number), and those refused, each with its reason. A setting equal to the stored one (also the text 90 for a stored
// 90, or the number 90 for the text 90 read from the file) is neither: there is nothing to store, and nothing to
// refuse in a document sent back whole.
struct Result
{
    QList<Setting> accepted;
    QList<Refusal> refused;
};

// What the store holds, for the checks that compare with it.
struct Current
{
    QJsonObject stored; // the store's JSON form
    bool brokerPassword = false; // a broker password is in force (stored, or given on the command line)
};

// What the store holds now.
Current current(const Config& config);

// Only keys of the defaults, each with a value of its default's JSON type; a number or a boolean may also come as
// text that is exactly a whole number, "true" or "false" (as the heartbeat reports a value read from the file), and
// is accepted as that number or boolean; whole numbers within their key's range (rangeOf); texts up to
// MaxTextLength; the broker's host and base not empty, the base without "+", "#" or NUL; a PIN the keypad can enter;
// identities not empty or blank, as isIdentity says, without "/" or "." and naming no file (never a file to read);
// the card back office's address HTTPS; no certificate, key or settings file path, and a TLS switch only turned off
// (certificate checks on). A secret given as the mask, and a URL as the configuration document shows the stored one
// (its password masked), keep the stored value; any other URL with a masked password is refused. A new broker host or
// port is refused while a broker password is in force and the same settings do not give the password anew: the
// terminal would hand it to the other broker.
Result check(const QList<Setting>& settings, const QVariantMap& defaults, const Current& current);

} // namespace ConfigCheck

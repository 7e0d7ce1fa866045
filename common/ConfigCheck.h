#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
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
// "terminal/deviceId", "terminal/customsId", "terminal/locationId".
bool isIdentityKey(const QString& key);
// At most MaxIdentityLength characters, none of them a control character or a line or paragraph separator: what may
// be published and logged as an id on one line.
bool isIdentity(const QString& text);
// Why the card back office must not be reached at that address, the address named with its password masked; empty
// for an HTTPS address with a host. The API key, the client certificate and the cameras' credentials go with every
// request.
QString backOfficeUrlRefusal(const QString& url);

// The whole numbers a numeric setting takes, both ends included.
struct Range
{
    int min;
    int max;
};

// Every numeric key with the numbers that keep the lane working: what the control channel and the card back office
// may set, and what the store takes from the file (any other number there reads as the key's default).
const QMap<QString, Range>& ranges();
// The range of a numeric key: its entry of ranges(), else 1 to 65535 for a port and any whole number within an int
// that is not negative.
Range rangeOf(const QString& key);

// Why a value read from the configuration file cannot stand for the key whose default is given: for a number, text
// that is no whole number or one out of the key's range; for a boolean, anything but true, false, 1 or 0 (in any
// case). Empty when it can; a text key takes any value. Readers convert on use, so a value that fails here would
// read as 0 or false, or as a number the lane cannot work with.
QString fileMisfit(const QString& key, const QVariant& defaultValue, const QVariant& value);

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

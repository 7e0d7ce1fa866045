#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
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
// At most MaxIdentityLength characters, none of them a control character: what may be published and logged as an id.
bool isIdentity(const QString& text);
// Why the card back office must not be reached at that address, the address named with its password masked; empty
// for an HTTPS address with a host. The API key, the client certificate and the cameras' credentials go with every
// request.
QString backOfficeUrlRefusal(const QString& url);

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

// The settings to store, in the order given, and those refused, each with its reason. A setting equal to the stored
// one is neither: there is nothing to store, and nothing to refuse in a document sent back whole.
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

// Only keys of the defaults, each with a value of its default's JSON type; whole numbers not negative and within an
// int; ports 1 to 65535; texts up to MaxTextLength; the broker's host and base not empty, the base without "+", "#"
// or NUL; a PIN the keypad can enter; identities as isIdentity says, without "/" or "." and naming no file (never a
// file to read); the card back office's address HTTPS; no TLS switch, certificate, key or settings file path. A
// secret given as the mask, and a URL as the configuration document shows the stored one (its password masked), keep
// the stored value; any other URL with a masked password is refused. A new broker host or port is refused while a
// broker password is in force and the same settings do not give the password anew: the terminal would hand it to
// the other broker.
Result check(const QList<Setting>& settings, const QVariantMap& defaults, const Current& current);

} // namespace ConfigCheck

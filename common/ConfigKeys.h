#pragma once

#include <QFlags>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// Every configuration key the terminal knows, in one table: its default (whose type is the key's type), the range of a
// number, and what the checks, the log and the card back office's report make of it. The configuration store, the
// checks of settings from outside and the back office's heartbeat read it; a new key is one row here (and its line in
// docs/configuration.md, which a test compares with this table).
namespace ConfigKeys {

// What the store makes of a number out of its key's range in the configuration file. The file is the technician's:
// the number is said and kept, unless the number is itself the harm.
enum class Hold {
    Kept, // in force as written
    NotPositive, // a time limit or an interval with no meaning for 0: 0 or less (spins, or loses every answer) reads
                 // as the range's low end
    NotPositiveLongest, // a time limit of a peer that may never answer, with a passage waiting on it: 0 or less (no
                        // limit) reads as the range's high end
    Frequent, // an interval whose 0 means "never": from 1 to under the range's low end (keeps the peer busy) reads as
              // the low end
    Ends, // a count of retries: beyond the range (without end, or less than none) reads as the nearer end
};

// The whole numbers a numeric setting takes, both ends included.
struct Range
{
    int min;
    int max;
    // 0 is taken as well, below min, for the meaning it has for the key ("never").
    bool orZero = false;
    Hold hold = Hold::Kept;
};

enum Flag {
    Secret = 1 << 0, // never in the log or a document in clear: shown as a fixed mask, and the mask sent back keeps it
    FileOnly = 1 << 1, // names a file the terminal reads: set only on the panel
    TlsSwitch = 1 << 2, // turns certificate checks off: set to true only on the panel
    Identity = 1 << 3, // an id of the terminal, or the file that holds it; from outside only the id itself
    Reported = 1 << 4, // reported to the card back office with each heartbeat
    Port = 1 << 5, // a TCP port
    BrokerAddress = 1 << 6, // where the broker is: a new one would take the broker password along
    BrokerPassword = 1 << 7, // the password the terminal logs in to the broker with
    Pin = 1 << 8, // 4 to 8 digits, what the keypad enters
    Https = 1 << 9, // an HTTPS address with a host, or empty
    NotBlank = 1 << 10, // never empty or blank
    Topic = 1 << 11, // a base topic: not empty, no wildcard, no NUL
};
Q_DECLARE_FLAGS(Flags, Flag)

struct Key
{
    QString name; // "group/name"
    QVariant defaultValue; // integer, boolean or text; an empty text means "not set"
    Range range; // of an integer key; { 0, 0 } for the others
    Flags flags;

    bool isNumber() const { return defaultValue.type() == QVariant::Int; }
};

// Every key, in the order of the groups and of their keys.
const QList<Key>& all();
// The row of a key; nullptr for a key the terminal does not know.
const Key* find(const QString& name);
// Whether the key is known and has the flag.
bool has(const QString& name, Flag flag);
// Every key with its default.
QVariantMap defaults();
// Whether the back office's heartbeat reports the key: a key of the table marked Reported, and any key in the store of
// a group whose keys are all reported (the file may hold more of them).
bool isReported(const QString& name);

} // namespace ConfigKeys

Q_DECLARE_OPERATORS_FOR_FLAGS(ConfigKeys::Flags)

#pragma once

#include <QVariantMap>

// Every configuration key the terminal knows, with its default value (integer, boolean or text; an
// empty text means "not set"): the defaults of the table of keys (ConfigKeys). The configuration store
// copies it into its values, writes it as a new file when none exists and falls back to it for keys
// that are not stored. Because the store never lets a JSON change add a key, this is also the list of
// keys that the control channel and the back office can change.
namespace ConfigDefaults {

const QVariantMap& table();

} // namespace ConfigDefaults

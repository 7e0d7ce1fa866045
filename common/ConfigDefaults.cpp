/*
 * Holds every key's default from the key table, built once on first use.
 */
#include "common/ConfigDefaults.h"

#include "common/ConfigKeys.h"

namespace ConfigDefaults {

const QVariantMap& table()
{
    // Built on the first call only; every later call returns this same map.
    static const QVariantMap defaults = ConfigKeys::defaults();
    return defaults;
}

} // namespace ConfigDefaults

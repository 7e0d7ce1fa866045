#pragma once

#include "system/IPv4.h"

#include <QVariantMap>

namespace manager {

// Refills an IPv4 record from a document's map when the two differ, and says whether they did. The maps are compared
// whole, so a map with keys the record does not keep always differs; values are compared as the texts the record
// keeps, so a value it holds as null (a key it was given empty) equals an empty text and a document repeated
// unchanged is not taken for a change.
inline bool refillIPv4(IPv4& record, const QVariantMap& map)
{
    const QVariantMap& current = record.toMap();
    bool same = current.size() == map.size();
    for (auto it = map.cbegin(); same && it != map.cend(); ++it) {
        const auto stored = current.constFind(it.key());
        same = stored != current.cend() && stored.value().toString() == it.value().toString();
    }
    if (same)
        return false;
    record.fromMap(map);
    return true;
}

} // namespace manager

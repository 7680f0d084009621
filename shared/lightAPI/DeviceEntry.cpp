/*
 * Fills a storage entry from a JSON node that stays the caller's, and prints one for the log.
 */
#include "shared/lightAPI/DeviceEntry.h"

#include "common/Json.h"

namespace tov_shared {

DeviceEntry DeviceEntry::fromJSON(const JsonNode* node) {
    DeviceEntry entry;
    entry.name = Json::getString(node, "name", "");
    // The three figures are read independently and kept as given: an absent one becomes 0 without
    // affecting the others.
    entry.space.available = Json::getUInt64(node, "available", 0);
    entry.space.capacity = Json::getUInt64(node, "capacity", 0);
    entry.space.free = Json::getUInt64(node, "free", 0);
    return entry;
}

std::ostream& operator<<(std::ostream& os, const DeviceEntry& entry) {
    return os << "DeviceEntry: name=" << entry.getName()
              << ", capacity=" << entry.getSpace().capacity
              << ", available=" << entry.getSpace().available
              << ", free=" << entry.getSpace().free;
}

}  // namespace tov_shared

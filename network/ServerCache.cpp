#include "network/ServerCache.h"

#include "common/ZLog.h"
#include "common/local_config.h"
#include "shared/lightAPI/ResourceType.h"

namespace tov_shared {

ServerCache::ServerCache(IDeviceListener* device)
    : EntryCache(device, "server", "Forced refresh of network server cache initiated") {
    ZLOG_INFO << "Network server cache created";
}

std::vector<ShareEntry> ServerCache::getServers() {
    return copyEntries("Request to initiate server cache collection denied. Server cache is closed");
}

void ServerCache::fill(const std::vector<std::string>& serverNames) {
    std::vector<ShareEntry> found;
    for (const std::string& name : serverNames) {
        ShareEntry entry;
        entry.setName(name);
        entry.setAlt(name);
        entry.setIcon(ResourceType::SERVER);
        entry.setHideEmpty(false);
        entry.setPath(local_config::NETWORK_PREFIX + name);
        found.push_back(entry);
    }
    replaceEntries(found, [](const ShareEntry& entry, const DeviceID& id) {
        ZLOG_TRACE << "Adding server \"" << entry.getName() << "\" to server cache: " << id;
    });
}

}  // namespace tov_shared

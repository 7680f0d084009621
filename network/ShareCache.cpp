#include "network/ShareCache.h"

#include "common/ZLog.h"

namespace tov_shared {

ShareCache::ShareCache(IDeviceListener* device)
    : EntryCache(device, "share", "Forced refresh of local server share cache initiated") {
    ZLOG_INFO << "Network share cache created";
}

std::vector<ShareEntry> ShareCache::getShares() {
    return copyEntries("Request to initiate local server share cache collection denied. Share cache is closed");
}

void ShareCache::fill(const std::vector<ShareEntry>& found) {
    replaceEntries(found, [](const ShareEntry& share, const DeviceID& id) {
        ZLOG_INFO << "Adding local server share \"" << share.getName() << "\" to share cache: " << id;
    });
}

}  // namespace tov_shared

#include "network/ShareCache.h"

#include "agent/IDeviceListener.h"
#include "common/ZLog.h"

namespace tov_shared {

// The scanning thread comes with the network neighbourhood; until then the
// cache holds what it was last filled with and never starts a scan.

ShareCache::ShareCache(IDeviceListener* device) : device(device) {
    ZLOG_INFO << "Network share cache created";
}

ShareCache::~ShareCache() = default;

std::vector<ShareEntry> ShareCache::getShares() {
    std::lock_guard<std::recursive_mutex> lock(cacheMutex);
    if (device && device->isDisabled()) return entries;
    if (closed) {
        ZLOG_WARNING << "Request to initiate local server share cache collection denied. Share "
                        "cache is closed";
    }
    return entries;
}

void ShareCache::refresh() {
    std::lock_guard<std::recursive_mutex> lock(cacheMutex);
    if (!closed) ZLOG_INFO << "Forced refresh of local server share cache initiated";
}

void ShareCache::fill(const std::vector<ShareEntry>& found) {
    std::lock_guard<std::recursive_mutex> lock(cacheMutex);
    if (closed) return;
    const DeviceID id = device ? device->getDeviceID() : DeviceID();
    entries.clear();
    ZLOG_INFO << "Clearing share cache: " << id;
    for (const ShareEntry& share : found) {
        ZLOG_INFO << "Adding local server share \"" << share.getName() << "\" to share cache: " << id;
        entries.push_back(share);
    }
}

void ShareCache::shutdown() {
    ZLOG_INFO << "Request to shutdown share cache: " << static_cast<const void*>(this);
    {
        std::lock_guard<std::recursive_mutex> lock(cacheMutex);
        if (!closed) {
            closed = true;
            refresh();
            ZLOG_INFO << "Share cache shutdown: " << static_cast<const void*>(this);
        }
    }
    // No scanning thread ever holds the cache, so it ends here.
    destroy();
}

void ShareCache::destroy() {
    ZLOG_INFO << "Share cache ending: " << static_cast<const void*>(this);
    delete this;
}

}  // namespace tov_shared

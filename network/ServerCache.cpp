#include "network/ServerCache.h"

#include "agent/IDeviceListener.h"
#include "common/ZLog.h"
#include "common/local_config.h"
#include "shared/lightAPI/ResourceType.h"

namespace tov_shared {

// The scanning thread comes with the network neighbourhood; until then the
// cache holds what it was last filled with and never starts a scan.

ServerCache::ServerCache(IDeviceListener* device) : device(device) {
    ZLOG_INFO << "Network server cache created";
}

ServerCache::~ServerCache() = default;

std::vector<ShareEntry> ServerCache::getServers() {
    std::lock_guard<std::recursive_mutex> lock(cacheMutex);
    if (device && device->isDisabled()) return entries;
    if (closed) {
        ZLOG_WARNING << "Request to initiate server cache collection denied. Server cache is closed";
    }
    return entries;
}

void ServerCache::refresh() {
    std::lock_guard<std::recursive_mutex> lock(cacheMutex);
    if (!closed) ZLOG_INFO << "Forced refresh of network server cache initiated";
}

void ServerCache::fill(const std::vector<std::string>& serverNames) {
    std::lock_guard<std::recursive_mutex> lock(cacheMutex);
    if (closed) return;
    const DeviceID id = device ? device->getDeviceID() : DeviceID();
    entries.clear();
    ZLOG_INFO << "Clearing server cache: " << id;
    for (const std::string& name : serverNames) {
        ShareEntry entry;
        entry.setName(name);
        entry.setAlt(name);
        entry.setIcon(ResourceType::SERVER);
        entry.setHideEmpty(false);
        entry.setPath(local_config::NETWORK_PREFIX + name);
        ZLOG_TRACE << "Adding server \"" << name << "\" to server cache: " << id;
        entries.push_back(entry);
    }
}

void ServerCache::shutdown() {
    ZLOG_INFO << "Request to shutdown server cache: " << static_cast<const void*>(this);
    {
        std::lock_guard<std::recursive_mutex> lock(cacheMutex);
        if (!closed) {
            closed = true;
            refresh();
            ZLOG_INFO << "Server cache shutdown: " << static_cast<const void*>(this);
        }
    }
    // No scanning thread ever holds the cache, so it ends here.
    destroy();
}

void ServerCache::destroy() {
    ZLOG_INFO << "Server cache ending: " << static_cast<const void*>(this);
    delete this;
}

}  // namespace tov_shared

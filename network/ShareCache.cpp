#include "network/ShareCache.h"

#include "common/FileTools.h"
#include "common/ZLog.h"
#include "common/local_config.h"
#include "device/IDeviceListener.h"
#include "network/NetworkManager.h"

namespace tov_shared {

namespace {

EntryCacheTexts shareTexts() {
    return {"share", "local server for share cache", "Local server share discovery monitor starting up",
            "Request to initiate local server share cache collection denied. Share cache is closed",
            "Forced refresh of local server share cache initiated"};
}

}  // namespace

ShareCache::ShareCache(IDeviceListener* device, std::shared_ptr<INetworkManager> manager)
    : EntryCache(device, std::move(manager), shareTexts()) {
    ZLOG_INFO << "Network share cache created";
}

std::vector<LightResourceInfo> ShareCache::getShares() { return copyEntries(); }

void ShareCache::scan(INetworkManager& manager, std::vector<LightResourceInfo>& found) {
    const std::string host = FileTools::getHostName();
    manager.getChildren(local_config::NETWORK_PREFIX + host, "Network/" + host, found);
}

void ShareCache::logEntry(const LightResourceInfo& share, const DeviceID& id) {
    ZLOG_INFO << "Adding local server share \"" << share.getName() << "\" to share cache: " << id;
}

}  // namespace tov_shared

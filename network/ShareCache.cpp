/*
 * Lists the local machine's shares by asking the network manager for the children of this host's
 * own SMB path. The descriptions it gives go into the cache unconverted, and getShares hands out
 * copies of them. EntryCache holds them and takes its log texts from here.
 */
#include "network/ShareCache.h"

#include "common/FileTools.h"
#include "common/ZLog.h"
#include "common/local_config.h"
#include "device/IDeviceListener.h"
#include "network/NetworkManager.h"

namespace tov_shared {

namespace {

EntryCacheTexts shareTexts() {
    EntryCacheTexts t;
    t.firstStart = "Local server share discovery monitor starting up";
    t.closedWarning = "Request to initiate local server share cache collection denied. Share cache is closed";
    t.refreshLine = "Forced refresh of local server share cache initiated";
    t.passStart = "Share cache scan: ";
    t.scanStart = "Scanning local server for share cache: user=";
    t.scanError = "Error encountered while scanning local server for share cache: ";
    t.otherScanError = "Unspecified error encountered while scanning local server for share cache";
    t.refill = "Clearing share cache: ";
    t.pause = "Share cache paused: ";
    t.interval = "Share cache setting time out: closed=";
    t.noDeviceID = "Share cache paused for device ID initialization...";
    t.wait = "Share cache conditional wait: closed=";
    t.shutdownRequest = "Request to shutdown share cache: ";
    t.shutdownDone = "Share cache shutdown: ";
    t.end = "Share cache ending: ";
    return t;
}

}  // namespace

// The texts come from a free function because they are needed before the base, and so this object,
// is constructed.
ShareCache::ShareCache(IDeviceListener* device, std::shared_ptr<INetworkManager> manager)
    : EntryCache(device, std::move(manager), shareTexts()) {
    ZLOG_INFO << "Network share cache created";
}

std::vector<LightResourceInfo> ShareCache::getShares() { return copyEntries(); }

// The manager fills found directly, so an exception from it passes straight through and nothing
// has to be copied over first.
void ShareCache::scan(INetworkManager& manager, std::vector<LightResourceInfo>& found) {
    const std::string host = FileTools::getHostName();
    manager.getChildren(local_config::NETWORK_PREFIX + host, "Network/" + host, found);
}

void ShareCache::logEntry(const LightResourceInfo& share, const DeviceID& id) {
    ZLOG_INFO << "Adding local server share \"" << share.getName() << "\" to share cache: " << id;
}

}  // namespace tov_shared

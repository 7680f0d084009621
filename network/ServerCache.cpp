/*
 * Turns names of SMB servers into share-list entries, taken either from a search of the network or
 * from a list handed in. Both ways build through makeEntry, so their entries have the same form.
 * EntryCache holds the result and is given this class's log texts at construction; scan and
 * logEntry are the steps it leaves to this class.
 */
#include "network/ServerCache.h"

#include "common/ZLog.h"
#include "common/local_config.h"
#include "device/IDeviceListener.h"
#include "network/NetworkManager.h"
#include "network/SMBServerList.h"
#include "shared/lightAPI/ResourceType.h"

namespace tov_shared {

namespace {

EntryCacheTexts serverTexts() {
    EntryCacheTexts t;
    t.firstStart = "Network server discovery monitor starting up";
    t.closedWarning = "Request to initiate server cache collection denied. Server cache is closed";
    t.refreshLine = "Forced refresh of network server cache initiated";
    t.passStart = "Server cache scan: ";
    t.scanStart = "Scanning network for server cache: user=";
    t.scanError = "Error encountered while scanning network for server cache: ";
    t.otherScanError = "Unspecified error encountered while scanning network for server cache";
    t.refill = "Clearing server cache: ";
    t.pause = "Server cache paused: ";
    t.interval = "Server cache setting time out: closed=";
    t.noDeviceID = "Server cache paused for device ID initialization...";
    t.wait = "Server cache conditional wait: closed=";
    t.shutdownRequest = "Request to shutdown server cache: ";
    t.shutdownDone = "Server cache shutdown: ";
    t.end = "Server cache ending: ";
    return t;
}

}  // namespace

ServerCache::ServerCache(IDeviceListener* device, std::shared_ptr<INetworkManager> manager)
    : EntryCache(device, std::move(manager), serverTexts()) {
    ZLOG_INFO << "Network server cache created";
}

std::vector<ShareEntry> ServerCache::getServers() { return copyEntries(); }

ShareEntry ServerCache::makeEntry(const std::string& name) {
    ShareEntry entry;
    entry.setName(name);
    entry.setAlt(name);
    entry.setIcon(ResourceType::SERVER);
    entry.setHideEmpty(false);
    entry.setPath(local_config::NETWORK_PREFIX + name);
    return entry;
}

// Repeated or empty names are not dropped here, and an empty vector leaves the cache empty.
void ServerCache::fill(const std::vector<std::string>& serverNames) {
    std::vector<ShareEntry> found;
    for (const std::string& name : serverNames) found.push_back(makeEntry(name));
    // The qualifier is needed: this class's fill, which takes names, hides the base's.
    EntryCache::fill(found);
}

void ServerCache::scan(INetworkManager& manager, std::vector<ShareEntry>& found) {
    SMBServerList servers;
    // Entries are never removed from the list, so an index below count stays valid between the two
    // separately locked calls. Servers that share a name but differ in workgroup give two entries
    // with the same path.
    const auto collect = [&] {
        for (int64_t i = 0; i < servers.count(); ++i) found.push_back(makeEntry(servers.get(i).getName()));
    };
    // The servers found before a failure are kept.
    try {
        manager.findServers(servers);
    } catch (...) {
        // Must come before the rethrow, as the list ends with this call.
        collect();
        throw;
    }
    collect();
}

void ServerCache::logEntry(const ShareEntry& entry, const DeviceID& id) {
    ZLOG_TRACE << "Adding server \"" << entry.getName() << "\" to server cache: " << id;
}

}  // namespace tov_shared

// The device's cache of the LAN's SMB servers, as share-list entries of type
// SERVER with the path "smb://" and the server's name, found by the network
// manager's server search. Owned by the device (EntryCache).
#pragma once

#include <string>
#include <memory>
#include <vector>

#include "network/EntryCache.h"
#include "shared/lightAPI/ShareEntry.h"

namespace tov_shared {

class ServerCache : public EntryCache<ShareEntry> {
public:
    // device is not owned and outlives the cache; manager is shared with
    // the device (null: no scans).
    explicit ServerCache(IDeviceListener* device, std::shared_ptr<INetworkManager> manager = nullptr);
    // Shuts down here, while scan is still this class's.
    ~ServerCache() override { shutdown(); }

    // A copy of the cached servers; starts the scans on first use.
    std::vector<ShareEntry> getServers();
    // Replaces the cached servers by these names, in their order.
    void fill(const std::vector<std::string>& serverNames);

    static ShareEntry makeEntry(const std::string& serverName);

private:
    void scan(INetworkManager& manager, std::vector<ShareEntry>& found) override;
    void logEntry(const ShareEntry& entry, const DeviceID& id) override;
};

}  // namespace tov_shared

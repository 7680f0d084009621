// The device's cache of the LAN's SMB servers, as share-list entries of type
// SERVER with the path "smb://" and the server's name, found by the network
// manager's server search. Created with new by the device; ends itself in
// shutdown (EntryCache). Owner bit 1 of the manager.
#pragma once

#include <string>
#include <vector>

#include "network/EntryCache.h"
#include "shared/lightAPI/ShareEntry.h"

namespace tov_shared {

class ServerCache : public EntryCache<ShareEntry> {
public:
    static constexpr uint32_t OWNER_BIT = 1;

    // device is not owned; the manager is the device's.
    explicit ServerCache(IDeviceListener* device);
    // With a manager of the caller's (may be null: no scans).
    ServerCache(IDeviceListener* device, INetworkManager* manager);

    // A copy of the cached servers; starts the scans on first use.
    std::vector<ShareEntry> getServers();
    // Replaces the cached servers by these names, in their order.
    void fill(const std::vector<std::string>& serverNames);

    static ShareEntry makeEntry(const std::string& serverName);

private:
    ~ServerCache() override = default;
    void scan(INetworkManager& manager, std::vector<ShareEntry>& found) override;
    void logEntry(const ShareEntry& entry, const DeviceID& id) override;
};

}  // namespace tov_shared

// The device's cache of the LAN's SMB servers, as share-list entries of type
// SERVER with the path "smb://" and the server's name. Created with new by
// the device; ends itself in shutdown (EntryCache).
#pragma once

#include <string>
#include <vector>

#include "network/EntryCache.h"

namespace tov_shared {

class ServerCache : public EntryCache {
public:
    // device is not owned.
    explicit ServerCache(IDeviceListener* device);

    // A copy of the cached servers.
    std::vector<ShareEntry> getServers();
    // Replaces the cached servers by the names a scan found, in its order.
    void fill(const std::vector<std::string>& serverNames);

private:
    ~ServerCache() override = default;
};

}  // namespace tov_shared

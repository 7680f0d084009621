// The device's cache of the LAN's SMB servers, as share-list entries of type
// SERVER with the path "smb://" and the server's name. Readers get copies at
// once and never wait for a scan.
//
// The cache ends itself: ServerCache::shutdown closes it and frees it, and
// the caller must not use it afterwards. Created with new by the device.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shared/lightAPI/ShareEntry.h"

namespace tov_shared {

class IDeviceListener;

class ServerCache {
public:
    // device is not owned.
    explicit ServerCache(IDeviceListener* device);
    ServerCache(const ServerCache&) = delete;
    ServerCache& operator=(const ServerCache&) = delete;

    // A copy of the cached servers.
    std::vector<ShareEntry> getServers();
    // Asks for a new scan at once.
    void refresh();
    // Closes the cache and frees it.
    void shutdown();

    // Replaces the cached servers by the names a scan found, in its order.
    void fill(const std::vector<std::string>& serverNames);

private:
    ~ServerCache();
    void destroy();

    IDeviceListener* device;
    bool closed = false;
    std::recursive_mutex cacheMutex;
    std::vector<ShareEntry> entries;
};

}  // namespace tov_shared

// The device's cache of the shares of the local machine's own SMB server,
// each as an entry with the share's name and icon type. Readers get copies
// at once and never wait for a scan.
//
// The cache ends itself: ShareCache::shutdown closes it and frees it, and
// the caller must not use it afterwards. Created with new by the device.
#pragma once

#include <mutex>
#include <vector>

#include "shared/lightAPI/ShareEntry.h"

namespace tov_shared {

class IDeviceListener;

class ShareCache {
public:
    // device is not owned.
    explicit ShareCache(IDeviceListener* device);
    ShareCache(const ShareCache&) = delete;
    ShareCache& operator=(const ShareCache&) = delete;

    // A copy of the cached shares.
    std::vector<ShareEntry> getShares();
    // Asks for a new scan at once.
    void refresh();
    // Closes the cache and frees it.
    void shutdown();

    // Replaces the cached shares by what a scan of the local server found.
    void fill(const std::vector<ShareEntry>& found);

private:
    ~ShareCache();
    void destroy();

    IDeviceListener* device;
    bool closed = false;
    std::recursive_mutex cacheMutex;
    std::vector<ShareEntry> entries;
};

}  // namespace tov_shared

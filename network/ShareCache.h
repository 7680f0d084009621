// The device's cache of the shares of the local machine's own SMB server,
// each as an entry with the share's name and icon type. Created with new by
// the device; ends itself in shutdown (EntryCache).
#pragma once

#include <vector>

#include "network/EntryCache.h"

namespace tov_shared {

class ShareCache : public EntryCache {
public:
    // device is not owned.
    explicit ShareCache(IDeviceListener* device);

    // A copy of the cached shares.
    std::vector<ShareEntry> getShares();
    // Replaces the cached shares by what a scan of the local server found.
    void fill(const std::vector<ShareEntry>& found);

private:
    ~ShareCache() override = default;
};

}  // namespace tov_shared

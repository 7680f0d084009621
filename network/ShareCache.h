// The device's cache of the shares of the local machine's own SMB server,
// each as the description the network manager gives of it. Owned by the
// device (EntryCache).
#pragma once

#include <memory>
#include <vector>

#include "network/EntryCache.h"
#include "shared/lightAPI/LightResourceInfo.h"

namespace tov_shared {

class ShareCache : public EntryCache<LightResourceInfo> {
public:
    // device is not owned and outlives the cache; manager is shared with
    // the device (null: no scans).
    explicit ShareCache(IDeviceListener* device, std::shared_ptr<INetworkManager> manager = nullptr);
    // Shuts down here, while scan is still this class's.
    ~ShareCache() override { shutdown(); }

    // A copy of the cached shares; starts the scans on first use.
    std::vector<LightResourceInfo> getShares();

private:
    void scan(INetworkManager& manager, std::vector<LightResourceInfo>& found) override;
    void logEntry(const LightResourceInfo& share, const DeviceID& id) override;
};

}  // namespace tov_shared

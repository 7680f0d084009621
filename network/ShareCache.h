// The device's cache of the shares of the local machine's own SMB server,
// each as the description the network manager gives of it. Created with new
// by the device; ends itself in shutdown (EntryCache). Owner bit 2 of the
// manager.
#pragma once

#include <vector>

#include "network/EntryCache.h"
#include "shared/lightAPI/LightResourceInfo.h"

namespace tov_shared {

class ShareCache : public EntryCache<LightResourceInfo> {
public:
    static constexpr uint32_t OWNER_BIT = 2;

    // device is not owned; the manager is the device's.
    explicit ShareCache(IDeviceListener* device);
    // With a manager of the caller's (may be null: no scans).
    ShareCache(IDeviceListener* device, INetworkManager* manager);

    // A copy of the cached shares; starts the scans on first use.
    std::vector<LightResourceInfo> getShares();

private:
    ~ShareCache() override = default;
    void scan(INetworkManager& manager, std::vector<LightResourceInfo>& found) override;
    void logEntry(const LightResourceInfo& share, const DeviceID& id) override;
};

}  // namespace tov_shared

// What the UPnP layer tells its listener (the manager): a root device whose
// description was read, and one that left (byebye, expired, or replaced by
// a new answer for the same UDN). Called under the layer's lock.
#pragma once

#include <memory>

namespace tov_shared {

class RootDevice;

class UPNPListener {
public:
    virtual void rootDeviceFound(const std::shared_ptr<RootDevice>& device) = 0;
    virtual void rootDeviceLost(const std::shared_ptr<RootDevice>& device) = 0;

protected:
    ~UPNPListener() = default;
};

}  // namespace tov_shared

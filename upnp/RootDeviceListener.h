// Told when the layer replaces a root device by a changed one.
#pragma once

namespace tov_shared {

class RootDevice;

class RootDeviceListener {
public:
    virtual void rootDeviceChanged(RootDevice* device, bool changed) = 0;

protected:
    ~RootDeviceListener() = default;
};

}  // namespace tov_shared

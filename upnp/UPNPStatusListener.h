// Discovery progress for outside users of the manager: 0 when a root device
// was reported, 3 when a media server was added. Called on a short-lived
// thread of its own per notification.
#pragma once

#include <cstdint>

namespace tov_shared {

class UPNPStatusListener {
public:
    virtual void statusUpdated(int32_t status) = 0;

protected:
    ~UPNPStatusListener() = default;
};

}  // namespace tov_shared

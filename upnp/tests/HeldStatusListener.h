// Status-notification pieces for tests of the UPnP manager's owners: a
// listener whose calls wait until it is opened, and a root device that only
// counts as found.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/URL.h"
#include "upnp/RootDevice.h"
#include "upnp/UPNPStatusListener.h"

namespace tov_shared {
namespace upnp_status_test {

// A listener whose calls wait until it is opened (30 s at most).
class HeldListener : public UPNPStatusListener {
public:
    void statusUpdated(int32_t) override {
        std::unique_lock<std::mutex> lock(mutex);
        ++calls;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [this] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    int callCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int calls = 0;
};

// A root device whose description cannot be fetched (nothing listens on
// the port): it has no devices, so it only counts as found.
inline std::shared_ptr<RootDevice> unreachableRoot() {
    return std::make_shared<RootDevice>(boost::asio::ip::udp::endpoint(), URL("http://127.0.0.1:1/d.xml"),
                                        RootDevice::Headers());
}

}  // namespace upnp_status_test
}  // namespace tov_shared

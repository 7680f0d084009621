// The owner of an idle watchdog (SocketMonitor): called back once, on the
// watchdog's thread, when it stayed idle for the whole time limit.
#pragma once

namespace tov_shared {

class Listener {
public:
    virtual ~Listener() = default;
    // Must not throw; the owner closes its connection here.
    virtual void onMonitorTimeout() = 0;
};

}  // namespace tov_shared

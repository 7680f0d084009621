// The "status" command's process-wide status values that lower layers set:
// the connected flag of the notification channel and whether network
// browsing is available. The command itself comes with the administration
// server, which reads them.
#pragma once

#include <atomic>

#include "config/IConfigCommand.h"

namespace tov_shared {

class StatusCodeCmd : public IConfigCommand {
public:
    // Written by the service connection's threads, read without a lock.
    static void setConnected(bool value) { connected.store(value); }
    static bool isConnected() { return connected.load(); }
    // Written once at start-up by the network-browsing probe.
    static void setNetwork(bool value) { network.store(value); }
    static bool isNetwork() { return network.load(); }

private:
    static std::atomic<bool> connected;
    static std::atomic<bool> network;
};

}  // namespace tov_shared

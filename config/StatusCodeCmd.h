// The "status" command's process-wide status values. So far only the
// connected flag of the notification channel; the command itself comes with
// the administration server.
#pragma once

#include <atomic>

#include "config/IConfigCommand.h"

namespace tov_shared {

class StatusCodeCmd : public IConfigCommand {
public:
    // Written by the service connection's threads, read without a lock.
    static void setConnected(bool value) { connected.store(value); }
    static bool isConnected() { return connected.load(); }

private:
    static std::atomic<bool> connected;
};

}  // namespace tov_shared

// The "status" command's process-wide status values that lower layers set:
// the connected flag of the notification channel and whether network
// browsing is available; and the reader of the machine's storage resources
// (getResources), which the status command, the device start-up and the
// share description of a control session use. The command itself comes
// with the administration server, which reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "config/IConfigCommand.h"
#include "shared/lightAPI/DeviceEntry.h"

namespace tov_shared {

class User;

class StatusCodeCmd : public IConfigCommand {
public:
    // Written by the service connection's threads, read without a lock.
    static void setConnected(bool value) { connected.store(value); }
    static bool isConnected() { return connected.load(); }
    // Written once at start-up by the network-browsing probe.
    static void setNetwork(bool value) { network.store(value); }
    static bool isNetwork() { return network.load(); }

    // Runs the utility script's resources command for the account (null:
    // none), which rewrites "resources.lst", and stores the time of the run
    // in lastRun (UTC microseconds). Leaves the calling thread as the
    // account. The agent installs it at start-up; until then no script runs.
    using ResourceScriptRunner = std::function<void(User* user, std::atomic<int64_t>& lastRun)>;
    static void setResourceScriptRunner(ResourceScriptRunner runner);

    // The resource list "resources.lst" is rewritten by the script at most
    // once in this time.
    static constexpr int64_t SCRIPT_INTERVAL_MICROS = 120000000;
    static constexpr const char* RESOURCES_FILE = "resources.lst";

    // The storage resources: first the volume of the application folder
    // (empty name; all 0 when it cannot be queried), then the named entries
    // of "<application folder>/resources.lst". The script runs first when
    // more than 120 s have passed since its last run (or it never ran).
    // Never throws: a missing or malformed list gives what was read so far.
    static std::vector<DeviceEntry> getResources(User* user);

    // The time of the last run, UTC microseconds; 0 for none yet.
    static int64_t getLastScriptExecute() { return lastScriptExecute.load(); }
    static void setLastScriptExecute(int64_t micros) { lastScriptExecute.store(micros); }

private:
    static std::atomic<bool> connected;
    static std::atomic<bool> network;
    // Guards getResources, the runner and lastScriptExecute's runs.
    static std::recursive_mutex mtx;
    static std::atomic<int64_t> lastScriptExecute;
    static ResourceScriptRunner runner;  // guarded by mtx
};

}  // namespace tov_shared

// Pieces of the watchdog: the command line and the restart throttle.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tov_shared {

// The update-server override of the "host" argument; empty for none.
extern std::string resolved_server;

// Reads "service" and "host=<url>" (keys in any case; a later one wins).
void processArguments(int argc, const char* const* argv);

// False once the five newest starts and now lie each within 120000 ms of the
// next; fewer than five starts always permit. Now is UpdaterClock's.
bool isRestartPermitted(std::vector<uint64_t> startTimes);

}  // namespace tov_shared

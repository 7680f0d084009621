// Pieces of the watchdog: the command line and the restart throttle.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tov_shared {

// An agent run of at most this long is a quick one; the restart throttle
// refuses a restart after RESTART_THRESHOLD quick ones in a row.
const uint64_t QUICK_RUN_MILLIS = 120000;
const std::size_t RESTART_THRESHOLD = 5;

// The update-server override of the "host" argument; empty for none.
extern std::string resolved_server;

// Reads "service" and "host=<url>" (keys in any case; a later one wins).
void processArguments(int argc, const char* const* argv);

// False once the five newest starts and now lie each within 120000 ms of the
// next; fewer than five starts always permit. Now is UpdaterClock's.
bool isRestartPermitted(std::vector<uint64_t> startTimes);
// The same, with now given: the time of the next start.
bool isRestartPermitted(std::vector<uint64_t> startTimes, uint64_t now);
// How many of the newest intervals up to now, at most RESTART_THRESHOLD,
// are quick ones in a row: the count the restart limit stops at.
std::size_t quickEndsInARow(const std::vector<uint64_t>& startTimes, uint64_t now);

}  // namespace tov_shared

// The agent program from its first instruction to its exit. The executable's
// main only calls agentMain.
#pragma once

namespace tov_shared {

// Runs start-up in its fixed order (paths and debug flag, logging settings and
// logger, version, command line, single-instance lock, configuration), then
// waits on main_service for SIGINT or SIGTERM and shuts down in order. Never
// returns: every path ends the process through the exit protocol.
[[noreturn]] void agentMain(int argc, char** argv);

}  // namespace tov_shared

// The updater program: start-up, the watchdog loop that runs one update
// cycle and one agent process per pass, the agent's start, and the exit.
#pragma once

namespace tov_shared {

// Starts the agent with "update=" and "detached=" and returns its exit code
// (0 when it did not end by an exit). With detached set the process becomes
// the agent. Ends the updater on a failed fork, wait or exec.
int runChild(bool update, bool detached);
// Clean-up, update check and one agent run; the agent's exit code.
int runCycle();
// Logs the code, stops the logger and ends the process.
[[noreturn]] void exitUpdater(int code);
// The program's main.
int watchdogMain(int argc, char** argv);

}  // namespace tov_shared

// The one way any part of the agent ends the process with a chosen code. The
// updater that started the agent reads the code as the exit status:
//   0 (0)      normal end: signal, update request, restart command
//   -1 (255)   fatal start-up or configuration error, failed updater hand-over
//   -9 (247)   another instance holds the lock; the updater stops
//   -10 (246)  the administration listener failed; the updater retries later
//   1 (1)      the notification channel found its watchdog on a dead owner
//
// Every path out of the process goes through endProcess: the log is flushed
// and the process leaves with _exit, so no static destructor runs while device
// threads still use what it would destroy.
#pragma once

#include <cstdint>

namespace tov_shared {

// Kernel thread id of the calling thread.
int32_t currentThreadId();

// On the main thread: ends the process at once with the code. On any other
// thread: records the code, stops main_service so the main thread ends the
// process with it, and parks the calling thread for good.
[[noreturn]] void requestExit(int32_t code);

// Flushes the log and standard streams and ends the process with the code.
// Nothing else is saved here; callers save what their path needs first.
[[noreturn]] void endProcess(int32_t code);

}  // namespace tov_shared

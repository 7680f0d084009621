// The update throttle and its file "vessolin.update.last" in the installation
// folder: checks that follow each other within a minute are counted, and
// from the fourth on each waits longer (30 s per count, at most 600 s), so a
// burst of update requests cannot flood the update service. A check that an
// updater with an agent to run skips instead of waiting leaves the wait's end
// in the file ("next_check"), and the next check may run only after it. Main
// thread only; time and waits go through UpdaterClock.
#pragma once

#include <cstdint>

namespace tov_shared {
namespace spam_blocker {

// Checks that followed each other closely.
extern int32_t count;

// The throttle: may wait, then records this check in the file.
void check();
// The throttle without the wait: 0 when the check may run now (recorded as
// check() records it); otherwise the time, in seconds since the epoch, from
// which the next check may run, and this check is not made.
int64_t admit();
// Replaces the file with the current time and count. A failure is logged
// and thrown as a plain std::exception.
void write();

}  // namespace spam_blocker
}  // namespace tov_shared

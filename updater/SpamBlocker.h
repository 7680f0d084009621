// The update throttle and its file "vessolin.update.last" in the installation
// folder: checks that follow each other within a minute are counted, and
// from the fourth on each waits longer (30 s per count, at most 600 s), so a
// burst of update requests cannot flood the update service. Main thread only;
// time and waits go through UpdaterClock.
#pragma once

#include <cstdint>

namespace tov_shared {
namespace spam_blocker {

// Checks that followed each other closely.
extern int32_t count;

// The throttle: may wait, then records this check in the file.
void check();
// Replaces the file with the current time and count. A failure is logged
// and thrown as a plain std::exception.
void write();

}  // namespace spam_blocker
}  // namespace tov_shared

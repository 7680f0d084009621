// The update status file "vessolin.update.status" of the installation folder:
// how many updates away from one installed version failed, kept across the
// updater's restarts so that each new attempt waits longer. Main thread only.
#pragma once

#include <cstdint>
#include <string>

namespace tov_shared {
namespace update_status {

// The offered version whose update failed, how often, and when the last
// failure was counted (UpdaterClock seconds; 0 when not known), so that a
// restarted updater measures the postponement from that failure.
extern std::string version;
extern int32_t failCount;
extern int64_t failedAt;
// Set when the version was installed and its agent failed its trial: it
// stays out for the longest postponement, whatever the count.
extern bool failedTrial;

// Loads the file into the variables; a missing or unreadable file, or a
// missing or malformed key, leaves them as they are.
void read();
// Replaces the file with the variables. A failure is logged and thrown as a
// plain std::exception.
void write();
// One more failure of version (restarting at 1 for another version), at
// the clock's now, then write(). trial: the failure was the version's trial.
void incrementFailure(const std::string& version, bool trial = false);
// A trial of version passed: a record of that version is dropped, in memory
// and on disk.
void passTrial(const std::string& version);
// Deletes the file (a missing one is no failure); the variables stay.
void clear();
// The wait in milliseconds before the next attempt, from failCount; the
// longest after a failed trial.
uint64_t getPostponeDelay();

}  // namespace update_status
}  // namespace tov_shared

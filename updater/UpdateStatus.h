// The update status file "vessolin.update.status" of the installation folder:
// how many updates away from one installed version failed, kept across the
// updater's restarts so that each new attempt waits longer. Main thread only.
#pragma once

#include <cstdint>
#include <string>

namespace tov_shared {
namespace update_status {

// The installed version whose update failed, and how often.
extern std::string version;
extern int32_t failCount;

// Loads the file into the variables; a missing or unreadable file, or a
// missing or malformed key, leaves them as they are.
void read();
// Replaces the file with the variables. A failure is logged and thrown as a
// plain std::exception.
void write();
// One more failure away from installedVersion (restarting at 1 for another
// version), then write().
void incrementFailure(const std::string& installedVersion);
// Deletes the file (a missing one is no failure); the variables stay.
void clear();
// The wait in milliseconds before the next attempt, from failCount.
uint64_t getPostponeDelay();

}  // namespace update_status
}  // namespace tov_shared

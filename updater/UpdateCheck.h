// The update check of one watchdog cycle and the clean-up before it: the
// manifest request, the optional modules it names, and the core archive's
// download and installation. A failed download or installation is counted
// and the core download skipped until its postponement has passed (the
// time of the last counted failure is kept in memory); the installed agent
// runs meanwhile. Main thread only.
#pragma once

#include <string>

namespace tov_shared {

enum class CheckResult {
    Continue,    // start the installed (or newly installed) agent
    NoVersion,   // nothing installed and no core update obtained: the updater must end
};

// Deletes the service signal file and a staged updater left over.
void clearStaleUpdateFiles();
// Puts a module's backup back in place of its folder (an interrupted update).
void restoreFailedOptionalUpdate(const std::string& moduleName);
// Deletes agent executables "vessolin.N.N.N" of the installation folder.
void removeOlderVersions();
// Whether the updater may read, write and execute its own executable.
bool canUpdateInPlace();
// Whether a new updater is staged ("updater" in the installation folder).
bool isUpdaterChangePending();
// The update check; installedVersion becomes the new version after a core update.
CheckResult checkForUpdate(std::string& installedVersion);
// Tests only: forgets the time of the last counted failure.
void resetFailureTime();

}  // namespace tov_shared

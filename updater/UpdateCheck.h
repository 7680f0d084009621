// The update check of one watchdog cycle and the clean-up before it: the
// manifest request, the optional modules it names, and the core archive's
// download and installation. A failed download or installation is counted
// against the offered version and the core download skipped until its
// postponement, measured from the stored time of the last failure, has
// passed; the installed agent runs meanwhile. With none installed the check
// is repeated after the waits until a download succeeds or the server names
// no core archive. Main thread only.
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

}  // namespace tov_shared

// Installation of update archives with rollback. A core update is unpacked
// into a staging folder first; the installed application folder, agent
// executable and version marker are swapped for the new ones by checked
// renames only once the whole archive verified, and the old ones are kept
// as a backup that carries its version until the new installation is
// verified. A module update replaces one module folder the same way.
// Hooks ("process.sh") run through the argument-vector runner with a time
// limit. Main thread only; the agent is not running meanwhile.
#pragma once

#include <string>

namespace tov_shared {

// Hooks end after this long, their process group killed.
const int64_t HOOK_TIMEOUT_MILLIS = 1800000;

// True when the new agent executable and version marker are in place and the
// installed version reads back as the new one. On false the previous
// installation is whole again, unless the agent executable could not be
// replaced (logged). On true the previous installation stays as the backup,
// on trial (below); offeredVersion is what a failed trial is counted
// against (the new version when empty). alreadyInstalled, when given, is set
// when the archive was refused for carrying the installed version.
bool updateCore(const std::string& archivePath, const std::string& agentPath,
                const std::string& installedVersion, const std::string& offeredVersion = std::string(),
                bool* alreadyInstalled = nullptr);

// A core update on trial: the previous application folder, agent executable
// and marker are kept as the backup until the new agent has once run past
// the watchdog's quick-run threshold.
struct CoreTrial {
    std::string previousVersion;
    std::string newVersion;
    std::string offeredVersion;
    int quickRuns = 0;  // quick ends of the new agent so far
};
// True when the backup holds a trial of the installed version.
bool readCoreTrial(CoreTrial& trial);
// Stores the number of quick ends of the agent on trial.
void recordQuickRuns(int quickRuns);
// The new agent has proved itself: the backup goes.
void commitCoreTrial(const std::string& agentPath);
// Puts the previous installation back. The restore is marked first, so one
// that is cut short is finished by restoreCoreBackup.
void restoreCoreTrial(const std::string& agentPath);
// True when the module's folder was replaced by the archive's content.
bool updateOptional(const std::string& archivePath, const std::string& moduleName);
// Moves the staged agent executable to agentPath, creates its version marker
// and removes the others; true when the version reads back as the new one.
// Throws invalid_argument_exception for a path that names no agent executable.
bool installExecutable(const std::string& extractedPath, const std::string& agentPath);
// Deletes a backup folder tree; failures are logged only.
void removeBackup(const std::string& path);
// Runs folder's "process.sh" (the application folder's when folder is empty)
// with arguments, words of [A-Za-z0-9_.-] separated by single blanks.
void runProcessScript(const std::string& arguments, const std::string& folder,
                      int64_t timeoutMillis = HOOK_TIMEOUT_MILLIS);
// At the start of every update cycle: a core backup whose version the marker
// still names is an interrupted swap, and one marked for restoring an
// interrupted restore: both are put back. A trial is kept; any other backup
// is removed.
void restoreCoreBackup(const std::string& agentPath);
// Not empty, and only ASCII letters, digits, "_", "-" and ".".
bool isPlainWord(const std::string& word);
// Whether a module name may be installed: a plain name that is none of the
// installation's own files or folders.
bool isAcceptableModuleName(const std::string& moduleName);

// Tests only: called with the number of each step of the core swap as it
// completes (1 to 10), so a test can end the process between any two.
extern void (*coreSwapStepHook)(int step);

}  // namespace tov_shared

#include "UpdateCheck.h"

#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <vector>

#include "Download.h"
#include "Installer.h"
#include "SpamBlocker.h"
#include "Supervision.h"
#include "UpdateManifest.h"
#include "UpdateStatus.h"
#include "UpdaterClock.h"
#include "UserConfiguration.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/HTTPSocket.h"
#include "common/URL.h"
#include "common/Utilities.h"
#include "common/ZLog.h"
#include "common/ZavicLibrary.h"
#include "common/config_values.h"
#include "common/local_config.h"

namespace tov_shared {

namespace {

const char* const kAttemptVersion = "2.0.0";
// When the last failure was counted; 0 until one is (or, after a restart of
// the updater, the first check, which then counts the delay from there).
uint64_t lastFailureMillis = 0;

std::string installationFile(const std::string& name) { return FileTools::getDataDir() + "/" + name; }

void countFailure(const std::string& version) {
    lastFailureMillis = UpdaterClock::get().nowMillis();
    update_status::incrementFailure(version);
}

// True while a version that failed before is still within its postponement.
bool isPostponed(const std::string& version) {
    if (version != update_status::version) return false;
    const uint64_t delay = update_status::getPostponeDelay();
    if (delay == 0) return false;
    const uint64_t now = UpdaterClock::get().nowMillis();
    if (lastFailureMillis == 0) lastFailureMillis = now;
    ZLOG_INFO << "Version " << version << " has failed to update " << update_status::failCount
              << " time(s) previously";
    if (now - lastFailureMillis >= delay) return false;
    ZLOG_INFO << "Postponing update attempt for " << (delay - (now - lastFailureMillis)) / 1000 << " seconds";
    return true;
}

}  // namespace

void resetFailureTime() { lastFailureMillis = 0; }

void clearStaleUpdateFiles() {
    FileTools::removeSignalFile(config_values::UPDATE_SIGNAL_SERVICE_NAME);
    File(installationFile(config_values::UPDATER)).remove(true);
}

void restoreFailedOptionalUpdate(const std::string& moduleName) {
    ZLOG_INFO << "Looking for previous update failures for module '" << moduleName << "'";
    const std::string folder = installationFile(moduleName);
    File(folder + ".del").removeAll(false);
    const File backup(folder + ".old");
    if (!backup.exists() || !backup.isDirectory()) return;
    ZLOG_INFO << "Optional update folder '" << moduleName << "' failed upgrade detected";
    File(folder).removeAll(false);
    ZLOG_INFO << "Restoring folder: " << moduleName << ".old to " << moduleName;
    backup.rename(folder);
}

void removeOlderVersions() {
    const std::string installation = FileTools::getDataDir();
    ZLOG_INFO << "Searching for older versions in: " << installation;
    std::vector<std::string> names;
    File(installation).list(names, nullptr, false, false);
    for (const std::string& name : names) {
        try {
            if (!Utilities::isVersionFileName(config_values::ZAVIC_PREFIX + ".", name, false)) continue;
            ZLOG_INFO << "Found older version: " << name;
            ZLOG_INFO << "Removing older version: " << name;
            File(installation + "/" + name).remove(true);
        } catch (...) {
            ZLOG_ERROR << "Error setting attributes on executable: " << name;
        }
    }
}

bool canUpdateInPlace() {
    const std::string exe = FileTools::getExePath();
    ZLOG_INFO << "Checking access on " << exe;
    return ::access(exe.c_str(), R_OK | W_OK | X_OK) == 0;
}

bool isUpdaterChangePending() {
    const std::string path = installationFile(config_values::UPDATER);
    const bool pending = File(path).exists();
    ZLOG_INFO << (pending ? "Updater or service change detected: " : "No updater or service changes required for: ")
              << path;
    return pending;
}

CheckResult checkForUpdate(std::string& installedVersion) {
    spam_blocker::check();
    const std::string attempt = installedVersion.empty() ? kAttemptVersion : installedVersion;
    const std::string archive = installationFile(config_values::UPDATE_FILE);
    const std::string agent = installationFile(config_values::ZAVIC_CONNECTOR);
    ZavicLibrary::debug = File(installationFile("debug")).exists();
    ZLOG_INFO << "Debug mode set to: " << (ZavicLibrary::debug ? 1 : 0);
    ZLOG_INFO << "Checking for update availability";

    std::string server = ZavicLibrary::debug ? local_config::DEBUG_VERSION_SERVER : local_config::VERSION_SERVER;
    if (!resolved_server.empty()) server = resolved_server;
    std::string overrideServer;
    HTTPSocket::setProxySettings(readUserConfiguration(overrideServer));
    if (!overrideServer.empty()) {
        server = overrideServer;
        ZLOG_INFO << "Update server override set: " << server;
    }
    const std::string report = buildOptionalUpdateJson();
    ZLOG_INFO << "Optional update json result=" << report;
    const std::string manifest = download(URL(server), "", report, false);
    const std::string coreURL = boost::algorithm::trim_copy(processUpdateReport(manifest));

    if (!coreURL.empty()) {
        const URL url(coreURL);
        ZLOG_INFO << "Update archive: " << url;
        if (isPostponed(attempt)) return installedVersion.empty() ? CheckResult::NoVersion : CheckResult::Continue;
        if (download(url, archive, "", true).empty()) {
            countFailure(attempt);
            ZLOG_INFO << "Updating failure detected. Attempting again at the next cycle with graduated wait times";
        } else {
            runProcessScript("preprocess core", "");
            if (updateCore(archive, agent, attempt)) {
                installedVersion = Utilities::getVersionFromFiles(kAttemptVersion);
                ZLOG_INFO << "Updated to version: " << installedVersion;
                update_status::clear();
                return CheckResult::Continue;
            }
            countFailure(attempt);
            ZLOG_ERROR << "Error: an error occurred during decompression, the installed version stays";
        }
    }
    if (installedVersion.empty()) {
        ZLOG_ERROR << "Fatal error: no existing version found and update not available..exiting";
        return CheckResult::NoVersion;
    }
    ZLOG_INFO << "No update available..continuing";
    return CheckResult::Continue;
}

}  // namespace tov_shared

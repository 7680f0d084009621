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

std::string installationFile(const std::string& name) { return FileTools::getDataDir() + "/" + name; }

// What is left of the postponement of a version that failed before, in
// milliseconds, measured from the stored time of its last failure.
uint64_t postponement(const std::string& version) {
    if (version != update_status::version) return 0;
    const uint64_t delay = update_status::getPostponeDelay();
    if (delay == 0) return 0;
    UpdaterClock& clock = UpdaterClock::get();
    // A record without its time: from now.
    if (update_status::failedAt <= 0) update_status::failedAt = clock.nowSeconds();
    ZLOG_INFO << "Version " << version << " has failed to update " << update_status::failCount
              << " time(s) previously";
    const uint64_t now = clock.nowMillis();
    const uint64_t failed = static_cast<uint64_t>(update_status::failedAt) * 1000;
    const uint64_t passed = now > failed ? now - failed : 0;
    if (passed >= delay) return 0;
    const uint64_t left = delay - passed;
    ZLOG_INFO << "Postponing update attempt for " << (left + 999) / 1000 << " seconds";
    return left;
}

void logAlreadyInstalled(const std::string& version) {
    ZLOG_INFO << version << " is already installed; nothing to do";
}

// A version text of the manifest that may be stored in the status file and
// the backup's record: a short plain word.
bool isPlainVersion(const std::string& text) { return text.size() <= 64 && isPlainWord(text); }

// Skipped: the throttle asked for a wait while an installed agent can run.
// Unchecked: no manifest was obtained; the cause says why.
enum class Attempt { Done, NoCore, Failed, Skipped, Unchecked };

// One pass of the check: throttle, manifest, optional modules, core archive.
Attempt checkOnce(std::string& installedVersion, std::string& cause) {
    if (installedVersion.empty()) {
        // Nothing to run meanwhile: the wait itself.
        spam_blocker::check();
    } else if (const int64_t due = spam_blocker::admit()) {
        // The agent runs during the wait; the server still hears nothing before its end.
        const int64_t now = UpdaterClock::get().nowSeconds();
        ZLOG_INFO << "Update check skipped by the update throttle; the next check may run at "
                  << UpdaterClock::text(due) << " (in " << (due > now ? due - now : 0) << " seconds); version "
                  << installedVersion << " starts now";
        return Attempt::Skipped;
    }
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
    URL serverURL;
    if (!URL::read(server, serverURL)) {
        ZLOG_WARNING << "Update server URL does not read: " << server;
        cause = "the update server URL does not read: " + server;
        return Attempt::Unchecked;
    }
    const std::string report = buildOptionalUpdateJson();
    ZLOG_INFO << "Optional update json result=" << report;
    const std::string manifest = download(serverURL, "", report, false, DownloadLimits(), &cause);
    if (manifest.empty()) {
        if (cause.empty()) cause = "the update server gave no manifest";
        return Attempt::Unchecked;
    }
    UpdateEntry core;
    const std::string coreText = boost::algorithm::trim_copy(processUpdateReport(manifest, core));
    if (coreText.empty()) return Attempt::NoCore;
    // The backup holds the last version known to run: a second core update
    // would replace it with one of the version still on trial.
    CoreTrial trial;
    if (readCoreTrial(trial)) {
        ZLOG_INFO << "Version " << trial.newVersion << " is still on trial; the core update waits until it has run";
        return Attempt::Done;
    }

    // Failures are counted against the version the server offers.
    const std::string offered = isPlainVersion(core.version) ? core.version : attempt;
    if (!installedVersion.empty() && core.version == installedVersion) {
        // Not fetched: the archive would only be refused for carrying this version.
        logAlreadyInstalled(installedVersion);
        return Attempt::Done;
    }
    URL url;
    const bool readable = URL::read(coreText, url);
    if (readable) ZLOG_INFO << "Update archive: " << url;
    if (const uint64_t left = postponement(offered)) {
        // The installed agent runs meanwhile; with none there is only the wait.
        if (!installedVersion.empty()) {
            const int64_t due = UpdaterClock::get().nowSeconds() + static_cast<int64_t>((left + 999) / 1000);
            ZLOG_INFO << "Version " << installedVersion << " starts now; the update to version " << offered
                      << " may be tried at the first check after " << UpdaterClock::text(due);
            return Attempt::Done;
        }
        UpdaterClock::get().sleepSeconds(static_cast<int64_t>((left + 999) / 1000));
    }
    if (!readable) {
        ZLOG_WARNING << "Update archive URL does not read: " << coreText;
        update_status::incrementFailure(offered);
        return Attempt::Failed;
    }
    if (download(url, archive, "", true).empty()) {
        update_status::incrementFailure(offered);
        return Attempt::Failed;
    }
    runProcessScript("preprocess core", "");
    bool alreadyInstalled = false;
    if (updateCore(archive, agent, attempt, offered, &alreadyInstalled)) {
        installedVersion = Utilities::getVersionFromFiles(kAttemptVersion);
        ZLOG_INFO << "Updated to version: " << installedVersion;
        // The record of a failed trial of this version stays until a trial passes.
        if (!update_status::failedTrial || update_status::version != offered) update_status::clear();
        return Attempt::Done;
    }
    if (alreadyInstalled && !installedVersion.empty()) {
        // An archive of the installed version, the manifest not naming it: no failed update.
        logAlreadyInstalled(installedVersion);
        return Attempt::Done;
    }
    update_status::incrementFailure(offered);
    ZLOG_ERROR << "Error: an error occurred during decompression, the installed version stays";
    return Attempt::Failed;
}

}  // namespace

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
    for (;;) {
        std::string cause;
        const Attempt attempt = checkOnce(installedVersion, cause);
        if (attempt == Attempt::Skipped) return CheckResult::Continue;
        if (attempt == Attempt::Unchecked) {
            if (!installedVersion.empty()) {
                ZLOG_WARNING << "Update check failed: " << cause << "; the installed version keeps running";
                return CheckResult::Continue;
            }
            ZLOG_WARNING << "Update check failed: " << cause;
            ZLOG_ERROR << "Fatal error: no existing version found and update not available..exiting";
            return CheckResult::NoVersion;
        }
        if (attempt == Attempt::Done && !installedVersion.empty()) return CheckResult::Continue;
        if (attempt == Attempt::Failed) {
            if (installedVersion.empty()) {
                // No agent to run meanwhile: again at once, after the graduated waits.
                ZLOG_INFO << "Updating failure detected. Attempting again with graduated wait times";
                continue;
            }
            // No check comes by itself: the next one is at the agent's next end or update request.
            const int64_t retry = update_status::failedAt + static_cast<int64_t>(update_status::getPostponeDelay() / 1000);
            ZLOG_INFO << "Update to version " << update_status::version << " failed; version " << installedVersion
                      << " continues, and the update is tried again at the next update check, not before "
                      << UpdaterClock::text(retry);
            return CheckResult::Continue;
        }
        if (installedVersion.empty()) {
            ZLOG_ERROR << "Fatal error: no existing version found and update not available..exiting";
            return CheckResult::NoVersion;
        }
        ZLOG_INFO << "No update available..continuing";
        return CheckResult::Continue;
    }
}

}  // namespace tov_shared

#include "Watchdog.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "Installer.h"
#include "Supervision.h"
#include "UpdateCheck.h"
#include "UpdateManifest.h"
#include "UpdateStatus.h"
#include "UpdaterClock.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/StagedFile.h"
#include "common/Utilities.h"
#include "common/ZLog.h"
#include "common/config_values.h"

namespace tov_shared {

namespace {

const char* const kVersion = "$Rev: 81508 $";
const int kAgentStopped = 247;
const int kListenerFailed = 246;
const int kExecFailed = 107;
const int64_t kRetryPauseSeconds = 30;
// More signal-file restarts than this within the window pause the next cycle.
const std::size_t kSignalRestarts = 5;
const uint64_t kSignalWindowMillis = 600000;
const int64_t kSignalPauseSeconds = 120;

// Carries the updater's arguments over an in-place start to the new updater,
// which the agent starts with none; unit-separated.
const char* const kArgumentsVariable = "VESSOLIN_UPDATER_ARGUMENTS";
const char kArgumentSeparator = '\x1f';
// Below the installation folder; the document converter's libraries, which
// the agent puts in front of LD_LIBRARY_PATH before a hand-over.
const char* const kConverterFolder = "/doc_convert/pdftron";

std::string agentPath() { return FileTools::getDataDir() + "/" + config_values::ZAVIC_CONNECTOR; }

std::vector<std::string> startArguments;

// Whether an agent ran in this cycle, and how long, in the updater's time.
bool agentRan = false;
uint64_t lastRunMillis = 0;
// Set when a failed trial put the previous installation back.
bool trialRestored = false;

// A core update stays on trial until its agent has once run longer than a
// quick run; when each of its first RESTART_THRESHOLD runs ends quicker (or
// it cannot be executed at all), the previous installation is put back and
// the failure counted against the offered version.
void judgeCoreTrial(uint64_t ranMillis, bool execFailed) {
    CoreTrial trial;
    if (!readCoreTrial(trial)) return;
    if (!execFailed && ranMillis > QUICK_RUN_MILLIS) {
        ZLOG_INFO << "Version " << trial.newVersion << " ran past " << QUICK_RUN_MILLIS / 1000
                  << " seconds; removing the backup of version " << trial.previousVersion;
        commitCoreTrial(agentPath());
        return;
    }
    const int quickRuns = execFailed ? static_cast<int>(RESTART_THRESHOLD) : trial.quickRuns + 1;
    if (quickRuns < static_cast<int>(RESTART_THRESHOLD)) {
        ZLOG_WARNING << "Version " << trial.newVersion << " ended within " << QUICK_RUN_MILLIS / 1000
                     << " seconds, " << quickRuns << " of " << RESTART_THRESHOLD << " times";
        recordQuickRuns(quickRuns);
        return;
    }
    ZLOG_ERROR << "Version " << trial.newVersion
               << (execFailed ? " could not be executed" : " ended within " + std::to_string(QUICK_RUN_MILLIS / 1000) +
                                                               " seconds on each of its first " +
                                                               std::to_string(quickRuns) + " starts")
               << "; restoring version " << trial.previousVersion;
    restoreCoreTrial(agentPath());
    trialRestored = true;
    try {
        update_status::incrementFailure(trial.offeredVersion);
    } catch (...) {
        // Logged by the status file's writer; the count stays in memory.
    }
}

// The agent cannot run without its lock file: a folder it cannot be
// created in ends the updater, with the reason, before the agent is started.
void requireLockFile() {
    const std::string path = FileTools::getAppPath() + "/" + FileTools::LOCK_FILE;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    const int error = errno;
    ZLOG_FATAL << "Unable to create the agent's lock file " << path << ": " << std::strerror(error);
    exitUpdater(-1);
}

// The converter's libraries are the agent's, never the updater's.
void dropConverterFromLibraryPath() {
    const char* value = std::getenv("LD_LIBRARY_PATH");
    if (!value) return;
    const std::string converter = FileTools::getDataDir() + kConverterFolder;
    std::string kept;
    std::string text(value);
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        const std::string part = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!part.empty() && part != converter) kept += (kept.empty() ? "" : ":") + part;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (kept.empty())
        ::unsetenv("LD_LIBRARY_PATH");
    else
        ::setenv("LD_LIBRARY_PATH", kept.c_str(), 1);
}

}  // namespace

void exitUpdater(int code) {
    ZLOG_INFO << "Updater exiting with code=" << code;
    ZLog::shutdown();
    std::exit(code);
}

int runChild(bool update, bool detached) {
    const std::string path = agentPath();
    const std::string updateArg = std::string("update=") + (update ? "true" : "false");
    const std::string detachedArg = std::string("detached=") + (detached ? "true" : "false");
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(updateArg.c_str()),
                          const_cast<char*>(detachedArg.c_str()), nullptr};
    if (detached) {
        std::string carried;
        for (const std::string& argument : startArguments) carried += argument + kArgumentSeparator;
        ::setenv(kArgumentsVariable, carried.c_str(), 1);
        ZLOG_INFO << "Update application executing core in place: " << path;
        ZLog::shutdown();
        ::execv(path.c_str(), argv);
        const int error = errno;
        ZLog::restart();
        ZLOG_FATAL << "Child application error, errno= " << error << ", msg=" << std::strerror(error);
        exitUpdater(kExecFailed);
    }
    // Before the fork: the clock may read a file, which the agent would see open.
    const uint64_t started = UpdaterClock::get().nowMillis();
    ZLOG_INFO << "Generating fork for child application";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ZLog::shutdown();
    const pid_t pid = ::fork();
    ZLog::restart();
    if (pid < 0) {
        ZLOG_FATAL << "Fatal error generating fork...exiting";
        exitUpdater(kExecFailed);
    }
    if (pid == 0) {
        ZLOG_INFO << "Child application executing: " << path;
        ::execv(path.c_str(), argv);
        const int error = errno;
        ZLOG_FATAL << "Child application error, errno= " << error << ", msg=" << std::strerror(error);
        exitUpdater(kExecFailed);
    }
    ZLOG_INFO << "Waiting for child process id=" << pid;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    const uint64_t ended = UpdaterClock::get().nowMillis();
    agentRan = true;
    lastRunMillis = ended > started ? ended - started : 0;
    ZLOG_INFO << "Child wait result=" << result;
    if (result < 0) {
        ZLOG_FATAL << "Fatal error waiting for child application...exiting";
        exitUpdater(-1);
    }
    int code = 0;
    if (WIFEXITED(status)) {
        code = WEXITSTATUS(status);
        if (code == kExecFailed) {
            // A new agent that cannot be executed at all gives way to the previous one.
            judgeCoreTrial(0, true);
            if (trialRestored) return 0;
            ZLOG_FATAL << "Fatal error executing child application...exiting";
            exitUpdater(1);
        }
        ZLOG_INFO << "Child ended normally, exit code=" << code;
    } else if (WIFSIGNALED(status)) {
        ZLOG_INFO << "Child ended because of an uncaught signal: " << WTERMSIG(status);
        ZLOG_INFO << "Sleeping for 30 seconds before retrying...";
        UpdaterClock::get().sleepSeconds(kRetryPauseSeconds);
    } else if (WIFSTOPPED(status)) {
        ZLOG_INFO << "Child process has stopped.";
    } else {
        ZLOG_INFO << "Unable to extract code for child process";
    }
    ZLOG_INFO << "Child application terminated with wait result=" << result << ", status=" << status
              << ", code=" << code;
    return code;
}

int runCycle() {
    bool checkAllowed = true;
    try {
        clearStaleUpdateFiles();
    } catch (...) {
        // A staged updater that stays must not be executed nor replaced this cycle.
        ZLOG_ERROR << "Unable to remove the staged updater; no update check this cycle";
        checkAllowed = false;
    }
    for (const std::string& module : optional_updates) restoreFailedOptionalUpdate(module);
    restoreCoreBackup(agentPath());
    // The status file stays until an update succeeds: a restarted updater
    // keeps counting, and measures the postponement from the last failure.
    try {
        removeOlderVersions();
    } catch (...) {
    }
    std::string installed = Utilities::getVersionFromFiles("");
    ZLOG_INFO << "User agent resolves to: " << Utilities::getUserAgent();
    if (!checkAllowed) {
        if (installed.empty()) exitUpdater(-1);
        requireLockFile();
        return runChild(true, false);
    }
    if (canUpdateInPlace()) {
        ZLOG_INFO << "Streaming update support detected";
        CheckResult result = CheckResult::Continue;
        // A failed check never keeps the installed agent from starting.
        try {
            result = checkForUpdate(installed);
        } catch (const std::exception& e) {
            ZLOG_ERROR << "Critical failure during update: " << e.what();
            installed = Utilities::getVersionFromFiles("");
        } catch (...) {
            ZLOG_ERROR << "Critical failure during update: unknown reason";
            installed = Utilities::getVersionFromFiles("");
        }
        if (result == CheckResult::NoVersion || installed.empty()) exitUpdater(-1);
        ZLOG_INFO << "Checking for updates to the streaming updater..";
        bool pending = isUpdaterChangePending();
        if (pending) {
            // The agent's own hand-over checks, before it is asked to run the file.
            const std::string staged = FileTools::getDataDir() + "/" + config_values::UPDATER;
            const std::string refusal = StagedFile(staged).refusal();
            if (!refusal.empty()) {
                ZLOG_ERROR << "Staged updater refused: " << staged << ": " << refusal;
                if (!File(staged).remove(false)) ZLOG_ERROR << "Unable to remove refused staged updater: " << staged;
                pending = false;
            }
        }
        ZLOG_INFO << "Vessolin executing with streaming update enabled, updater upgrade in progress="
                  << (pending ? 1 : 0);
        if (!pending) requireLockFile();
        return runChild(true, pending);
    }
    const int accessError = errno;
    if (accessError == EACCES || accessError == EPERM) {
        ZLOG_WARNING << "** Streaming updates are not supported in user mode.";
        ZLOG_WARNING << "** Run with admin permission to correct the issue.";
    } else {
        // Not a question of permission: say what it is.
        ZLOG_WARNING << "** Streaming updates are not possible: " << FileTools::getExePath() << ": "
                     << std::strerror(accessError);
    }
    if (installed.empty()) {
        ZLOG_FATAL << "** Fatal error: no existing version found and update disabled..exiting";
        exitUpdater(-1);
    }
    requireLockFile();
    ZLOG_WARNING << "** Vessolin executing with limited function...";
    return runChild(false, false);
}

int watchdogMain(int argc, char** argv) {
    FileTools::setPaths(FileTools::resolveExePath(argc > 0 ? argv[0] : ""), "vessolinapp");
    ZLog::init("vessolin", true, true, LOG_TRACE, 5, 8388608);
    try {
        FileTools::imbueUtf8PathLocale();
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error attempting to imbue filesystem path names with locale: " << e.what();
    }
    ZLOG_INFO << "vessolin-core 64 bit, internal revision " << kVersion;
    ZLOG_INFO << "OEM designation: " << "NQ";
    ZLOG_INFO << "Application path: " << FileTools::getAppPath();
    ZLOG_INFO << "Home path: " << FileTools::getDataDir();
    dropConverterFromLibraryPath();
    update_status::read();
    for (int i = 1; i < argc; ++i) startArguments.push_back(argv[i] ? argv[i] : "");
    if (const char* carried = std::getenv(kArgumentsVariable)) {
        // Started in place by the agent: the previous updater's arguments.
        if (argc <= 1) {
            startArguments.clear();
            std::string text(carried);
            std::size_t start = 0;
            for (std::size_t end; (end = text.find(kArgumentSeparator, start)) != std::string::npos; start = end + 1)
                startArguments.push_back(text.substr(start, end - start));
        }
        ::unsetenv(kArgumentsVariable);
    }
    std::vector<const char*> arguments{argc > 0 ? argv[0] : "vessolin"};
    for (const std::string& argument : startArguments) arguments.push_back(argument.c_str());
    processArguments(static_cast<int>(arguments.size()), arguments.data());

    std::vector<uint64_t> starts;
    std::deque<uint64_t> signalRestarts;
    for (;;) {
        const uint64_t now = UpdaterClock::get().nowMillis();
        starts.push_back(now);
        ZLOG_INFO << "Starting main updater process, epoch seconds=" << now / 1000 << ", runs=" << starts.size();
        agentRan = false;
        trialRestored = false;
        const int code = runCycle();
        if (agentRan && !trialRestored) judgeCoreTrial(lastRunMillis, false);
        if (trialRestored) {
            // The previous agent starts afresh; its throttle counts from here.
            starts.clear();
            signalRestarts.clear();
        }
        if (code == kAgentStopped) {
            ZLOG_INFO << "Shutdown requested";
            exitUpdater(0);
        }
        if (code == kListenerFailed) {
            ZLOG_INFO << "Child ended due to inability to bind port listener";
            ZLOG_INFO << "Sleeping for 30 seconds before retrying...";
            UpdaterClock::get().sleepSeconds(kRetryPauseSeconds);
        }
        if (FileTools::signalFileExists(config_values::UPDATE_SIGNAL_NAME)) {
            ZLOG_INFO << "Update signal file detected: " << config_values::UPDATE_SIGNAL_NAME;
            if (!FileTools::removeSignalFile(config_values::UPDATE_SIGNAL_NAME)) {
                ZLOG_ERROR << "Unable to remove update signal file...aborting update";
                break;
            }
            ZLOG_INFO << "Update signal file removed: " << config_values::UPDATE_SIGNAL_NAME;
            ZLOG_INFO << "Child process indicated an update is available. Checking for update and restarting child executable";
            // Signal restarts never end the watchdog, but a burst of them pauses it.
            const uint64_t at = UpdaterClock::get().nowMillis();
            signalRestarts.push_back(at);
            while (!signalRestarts.empty() && at - signalRestarts.front() > kSignalWindowMillis)
                signalRestarts.pop_front();
            if (signalRestarts.size() > kSignalRestarts) {
                ZLOG_INFO << "Many update requests in a short time; pausing " << kSignalPauseSeconds << " seconds";
                UpdaterClock::get().sleepSeconds(kSignalPauseSeconds);
            }
            continue;
        }
        if (!isRestartPermitted(starts)) break;
    }
    ZLOG_INFO << "Updater exiting with code=0";
    ZLog::shutdown();
    return 0;
}

}  // namespace tov_shared

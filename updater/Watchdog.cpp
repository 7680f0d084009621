#include "Watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
#include "common/ZavicLibrary.h"
#include "common/config_values.h"

namespace tov_shared {

namespace {

const char* const kVersion = "$Rev: 81508 $";
const int kAgentStopped = 247;
const int kListenerFailed = 246;
const int kExecFailed = 107;
const int64_t kRetryPauseSeconds = 30;
// The updater's own exit status when no version is left to run: the
// installed agent (not on trial) cannot be executed, or the restart limit
// ended its crash loop. Never 0, so a service manager sees the failure.
const int kNoRunnableVersion = 1;

// Carries the updater's arguments over an in-place start to the new updater,
// which the agent starts with none; unit-separated.
const char* const kArgumentsVariable = "VESSOLIN_UPDATER_ARGUMENTS";
const char kArgumentSeparator = '\x1f';
// Below the installation folder; the document converter's libraries, which
// the agent puts in front of LD_LIBRARY_PATH before a hand-over.
const char* const kConverterFolder = "/doc_convert/pdftron";

std::string agentPath() { return FileTools::getDataDir() + "/" + config_values::ZAVIC_CONNECTOR; }

std::vector<std::string> startArguments;

// Whether an agent ran in this cycle, how long, in the updater's time, and
// which version it was.
bool agentRan = false;
uint64_t lastRunMillis = 0;
std::string ranVersion;
// The signal that ended the agent of this cycle, 0 for an exit.
int endSignal = 0;
// SIGTERM or SIGINT to the updater: the number, and the agent it is passed
// on to. Written by the handler; the main loop stops once the agent ended.
volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t runningAgent = 0;
// An agent that does not end this long after the stop is killed.
const auto kStopBound = std::chrono::seconds(60);
// How long an agent of another instance may keep the lock before this one gives up.
const auto kForeignLockBound = std::chrono::seconds(60);
// How often a trial's run and a stopping agent are looked at.
const auto kPollStep = std::chrono::milliseconds(200);

void onStopSignal(int signal) {
    stopSignal = signal;
    const pid_t agent = runningAgent;
    if (agent > 0) ::kill(agent, SIGTERM);
}

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a wait or pause ends early
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void exitIfStopped() {
    if (stopSignal == 0) return;
    ZLOG_INFO << "Updater stopping on signal " << static_cast<int>(stopSignal);
    exitUpdater(0);
}

// The updater's own single-instance lock: its installation folder, held
// (not inherited by the agent) while the process runs.
void lockInstallation() {
    const std::string folder = FileTools::getDataDir();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // the lock file check before the start says why
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;  // kept open to the end
    const int error = errno;
    ::close(fd);
    if (error != EWOULDBLOCK) return;
    ZLOG_ERROR << "Another updater runs in " << folder;
    ZLOG_INFO << "Multiple instances...exiting";
    exitUpdater(-9);
}

// Whether a process other than ours holds the agent's lock.
bool agentLockHeld() {
    const std::string path = FileTools::getAppPath() + "/" + FileTools::LOCK_FILE;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// An agent of an earlier updater (one that died) still holding the lock is
// given time to end; true once the lock is free.
bool waitForForeignAgent() {
    if (!agentLockHeld()) return true;
    ZLOG_WARNING << "The agent's lock is held by another process; waiting up to "
                 << std::chrono::duration_cast<std::chrono::seconds>(kForeignLockBound).count()
                 << " seconds for it to end";
    const auto until = std::chrono::steady_clock::now() + kForeignLockBound;
    while (agentLockHeld()) {
        exitIfStopped();
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(kPollStep);
    }
    ZLOG_INFO << "The agent's lock was released";
    return true;
}

// A trial passes: the backup goes, and the record of the version's failures.
void commitTrial(const CoreTrial& trial) {
    ZLOG_INFO << "Version " << trial.newVersion << " ran past " << QUICK_RUN_MILLIS / 1000
              << " seconds; removing the backup of version " << trial.previousVersion;
    commitCoreTrial(agentPath());
    try {
        update_status::passTrial(trial.offeredVersion);
    } catch (...) {
        // Logged by the status file's writer.
    }
}

// Set when a failed trial put the previous installation back; the next
// cycle starts the restored agent at once, without an update check.
bool trialRestored = false;
bool startRestoredAtOnce = false;

// A core update stays on trial until its agent has once run longer than a
// quick run; when each of its first RESTART_THRESHOLD counted runs ends
// quicker (or it cannot be executed at all), the previous installation is
// put back and the failure counted against the offered version, which then
// stays out for the longest postponement. An end that names the agent's
// surroundings (port in use, another instance, an update request) is not
// counted: it says nothing of the new version.
void judgeCoreTrial(uint64_t ranMillis, bool execFailed, const char* surroundings) {
    CoreTrial trial;
    if (!readCoreTrial(trial)) return;
    if (!execFailed && ranMillis > QUICK_RUN_MILLIS) {
        commitTrial(trial);
        return;
    }
    if (!execFailed && surroundings) {
        ZLOG_INFO << "Version " << trial.newVersion << " ended because " << surroundings
                  << "; not counted against its trial";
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
    startRestoredAtOnce = true;
    try {
        update_status::incrementFailure(trial.offeredVersion, true);
    } catch (...) {
        // Logged by the status file's writer; the record stays in memory.
    }
    ZLOG_INFO << "Version " << trial.offeredVersion << " is not installed again for "
              << update_status::getPostponeDelay() / 1000 << " seconds unless the server offers another version";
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

// The level the configuration file's "logging.level" names, as the agent
// reads it; INFO, the agent's default, when there is none or the file does
// not read.
int configuredLogLevel() {
    std::string level = "INFO";
    try {
        boost::property_tree::ptree tree;
        boost::property_tree::read_ini(FileTools::getConfigFile(""), tree);
        level = tree.get<std::string>("logging.level", level);
    } catch (...) {
        // No logger yet; the default stands.
    }
    return ZLog::levelFromString(level);
}

// An agent's executable that the system would not run.
void logStartFailure(const std::string& version, int error) {
    ZLOG_ERROR << "Version " << (version.empty() ? std::string("(none)") : version)
               << " could not be started: " << std::strerror(error);
}

// The pause before the next start, after an end that asks for one.
void pauseBeforeRetry(int64_t seconds) {
    if (seconds <= 0) return;
    ZLOG_INFO << "Sleeping for 30 seconds before retrying...";
    UpdaterClock::get().sleepSeconds(seconds);
}

// A quick end of the installed version the restart limit counts: how it
// ended, how near the limit it is and when it starts again (nextStart, in
// the updater's milliseconds), or that it does not.
void warnQuickEnd(int code, std::size_t quickEnds, bool restarted, int64_t pauseSeconds, uint64_t nextStart) {
    std::string how = endSignal ? "ended by signal " + std::to_string(endSignal)
                                : "ended with exit status " + std::to_string(code);
    std::string next = "not started again";
    if (restarted) {
        next = pauseSeconds > 0 ? "started again after a " + std::to_string(pauseSeconds) + "-second pause, at "
                                : std::string("started again at once, at ");
        next += UpdaterClock::text(static_cast<int64_t>(nextStart / 1000));
    }
    ZLOG_WARNING << "Version " << (ranVersion.empty() ? std::string("(none)") : ranVersion) << " " << how
                 << " after " << lastRunMillis / 1000 << " seconds, " << quickEnds << " of " << RESTART_THRESHOLD
                 << " quick ends in a row; " << next;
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
        logStartFailure(Utilities::getVersionFromFiles(""), error);
        exitUpdater(kExecFailed);
    }
    if (!waitForForeignAgent()) {
        ZLOG_ERROR << "Another instance's agent still holds the lock";
        ZLOG_INFO << "Multiple instances...exiting";
        exitUpdater(-9);
    }
    exitIfStopped();
    // A run on trial passes once it has run past the quick-run threshold.
    CoreTrial trial;
    bool timing = readCoreTrial(trial);
    // Before the fork: the clock may read a file, which the agent would see open.
    const uint64_t started = UpdaterClock::get().nowMillis();
    ranVersion = Utilities::getVersionFromFiles("");
    ZLOG_INFO << "Generating fork for child application";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ZLog::shutdown();
    // A stop signal waits until the agent's id is known, and the agent
    // starts with the default actions.
    sigset_t stops;
    sigset_t previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stops, &previous);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        // The agent ends with its updater, also one that died before this line.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(0);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    }
    ZLog::restart();
    if (pid < 0) {
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ZLOG_FATAL << "Fatal error generating fork...exiting";
        exitUpdater(kExecFailed);
    }
    if (pid == 0) {
        ZLOG_INFO << "Child application executing: " << path;
        // Written before the image is replaced, which would drop it unwritten.
        ZLog::flush();
        ::execv(path.c_str(), argv);
        const int error = errno;
        ZLOG_FATAL << "Child application error, errno= " << error << ", msg=" << std::strerror(error);
        // Only this child ends; the updater goes on in the parent, which says what follows.
        logStartFailure(ranVersion, error);
        ZLog::shutdown();
        ::_exit(kExecFailed);
    }
    runningAgent = pid;
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ZLOG_INFO << "Waiting for child process id=" << pid;
    int status = 0;
    pid_t result;
    auto killAt = std::chrono::steady_clock::time_point::max();
    for (;;) {
        const bool stopping = stopSignal != 0;
        result = ::waitpid(pid, &status, timing || stopping ? WNOHANG : 0);
        if (result < 0 && errno == EINTR) continue;
        if (result != 0) break;
        if (stopping) {
            const auto now = std::chrono::steady_clock::now();
            if (killAt == std::chrono::steady_clock::time_point::max()) killAt = now + kStopBound;
            if (now >= killAt) {
                ZLOG_WARNING << "The agent did not end after the stop; killing it";
                ::kill(pid, SIGKILL);
                killAt = now + kStopBound;
            }
        }
        if (timing) {
            const uint64_t now = UpdaterClock::get().nowMillis();
            if (now > started && now - started > QUICK_RUN_MILLIS) {
                commitTrial(trial);
                timing = false;
            }
        }
        std::this_thread::sleep_for(kPollStep);
    }
    runningAgent = 0;
    const uint64_t ended = UpdaterClock::get().nowMillis();
    agentRan = true;
    lastRunMillis = ended > started ? ended - started : 0;
    ZLOG_INFO << "Child wait result=" << result;
    if (result < 0) {
        ZLOG_FATAL << "Fatal error waiting for child application...exiting";
        exitUpdater(-1);
    }
    // An end the updater's own stop caused is no end of the agent's.
    exitIfStopped();
    int code = 0;
    if (WIFEXITED(status)) {
        code = WEXITSTATUS(status);
        if (code == kExecFailed) {
            // A new agent that cannot be executed at all gives way to the previous one.
            judgeCoreTrial(0, true, nullptr);
            if (trialRestored) return 0;
            ZLOG_FATAL << "Fatal error executing child application...exiting";
            exitUpdater(kNoRunnableVersion);
        }
        if (code == 0)
            ZLOG_INFO << "Child ended normally, exit code=" << code;
        else
            ZLOG_INFO << "Child ended with exit code=" << code;
    } else if (WIFSIGNALED(status)) {
        // The pause follows once the watchdog loop has decided on the next start.
        ZLOG_INFO << "Child ended because of an uncaught signal: " << WTERMSIG(status);
        endSignal = WTERMSIG(status);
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
    const bool restored = startRestoredAtOnce;
    startRestoredAtOnce = false;
    CoreTrial trial;
    if (!installed.empty() && (restored || readCoreTrial(trial))) {
        // A new version on trial is retried, and a restored one started, with
        // no throttle wait: the machine is not left without an agent for long.
        if (restored)
            ZLOG_INFO << "Starting the restored version " << installed << " at once";
        else
            ZLOG_INFO << "Version " << installed << " is on trial; starting it again without an update check";
        requireLockFile();
        return runChild(canUpdateInPlace(), false);
    }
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
    ZavicLibrary::debug = File(FileTools::getDataDir() + "/debug").exists();
    ZLog::init("vessolin", true, true, configuredLogLevel(), 5, 8388608);
    try {
        FileTools::imbueUtf8PathLocale();
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error attempting to imbue filesystem path names with locale: " << e.what();
    }
    ZLOG_INFO << "vessolin-core 64 bit, internal revision " << kVersion;
    ZLOG_INFO << "OEM designation: " << "NQ";
    ZLOG_INFO << "Application path: " << FileTools::getAppPath();
    ZLOG_INFO << "Home path: " << FileTools::getDataDir();
    lockInstallation();
    installStopHandlers();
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

    // The rule every end of a cycle goes through (an agent's end, an update,
    // a trial's verdict, the restart limit, a signal file): the updater
    // starts an agent again, at once or after the pauses, or it ends, with 0
    // only when told to stop and otherwise because no version is left to
    // run. It never ends with 0 while no agent runs unless told to stop.
    //
    // The restart limit counts the starts of one version since its last
    // update request: the old version's starts and the signal-file
    // restarts say nothing of how the next version runs. While a version is
    // on trial the limit never ends the loop; the trial's own count of quick
    // ends decides, and its failure restores the previous version, which
    // starts at once.
    std::vector<uint64_t> starts;
    std::string startsOf;
    for (;;) {
        exitIfStopped();
        const uint64_t now = UpdaterClock::get().nowMillis();
        starts.push_back(now);
        ZLOG_INFO << "Starting main updater process, epoch seconds=" << now / 1000 << ", runs=" << starts.size();
        agentRan = false;
        trialRestored = false;
        ranVersion.clear();
        endSignal = 0;
        const int code = runCycle();
        if (agentRan && ranVersion != startsOf) {
            // Another version than the starts before: its count begins with this start.
            starts.assign(1, now);
            startsOf = ranVersion;
        }
        if (agentRan && !trialRestored) {
            const char* surroundings = nullptr;
            if (code == kListenerFailed)
                surroundings = "its administration port was in use";
            else if (code == kAgentStopped)
                surroundings = "another instance held the lock";
            else if (FileTools::signalFileExists(config_values::UPDATE_SIGNAL_NAME))
                surroundings = "it asked for an update";
            judgeCoreTrial(lastRunMillis, false, surroundings);
        }
        if (trialRestored) {
            // The previous agent starts afresh; its throttle counts from here.
            starts.clear();
            startsOf = Utilities::getVersionFromFiles("");
        }
        if (code == kAgentStopped) {
            // Our agent found another's lock: an agent of an updater that
            // died gets time to end; then ours starts again.
            if (agentLockHeld()) {
                if (waitForForeignAgent()) continue;
                ZLOG_INFO << "Multiple instances...exiting";
                exitUpdater(-9);
            }
            ZLOG_INFO << "Shutdown requested";
            exitUpdater(0);
        }
        // The pause after a busy port or a killing signal comes once the next
        // start is decided, so that what is logged of it holds.
        int64_t pause = endSignal ? kRetryPauseSeconds : 0;
        if (code == kListenerFailed) {
            ZLOG_INFO << "Child ended due to inability to bind port listener";
            pause = kRetryPauseSeconds;
        }
        if (FileTools::signalFileExists(config_values::UPDATE_SIGNAL_NAME)) {
            ZLOG_INFO << "Update signal file detected: " << config_values::UPDATE_SIGNAL_NAME;
            if (FileTools::removeSignalFile(config_values::UPDATE_SIGNAL_NAME)) {
                ZLOG_INFO << "Update signal file removed: " << config_values::UPDATE_SIGNAL_NAME;
                ZLOG_INFO << "Child process indicated an update is available. Checking for update and restarting child executable";
                // At once: the update check's throttle slows a burst.
                starts.clear();
                pauseBeforeRetry(pause);
                continue;
            }
            // Ending here would leave no agent: the restart limit decides, as after any end.
            ZLOG_ERROR << "Unable to remove update signal file...aborting update";
        }
        CoreTrial trial;
        if (readCoreTrial(trial)) {
            pauseBeforeRetry(pause);
            continue;
        }
        const uint64_t nextStart = UpdaterClock::get().nowMillis() + static_cast<uint64_t>(pause) * 1000;
        const bool permitted = isRestartPermitted(starts, nextStart);
        const std::size_t quickEnds = quickEndsInARow(starts, nextStart);
        if (agentRan && !trialRestored && quickEnds > 0) warnQuickEnd(code, quickEnds, permitted, pause, nextStart);
        if (!permitted) {
            ZLOG_ERROR << "Version " << (startsOf.empty() ? std::string("(none)") : startsOf) << " ended within "
                       << QUICK_RUN_MILLIS / 1000 << " seconds of each of its last " << RESTART_THRESHOLD
                       << " starts; no version left to run";
            exitUpdater(kNoRunnableVersion);
        }
        pauseBeforeRetry(pause);
    }
}

}  // namespace tov_shared

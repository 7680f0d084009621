/*
 * Swaps an unpacked core or module update into place by renames and puts the old one back when a
 * step fails. A core swap moves the application folder to a backup that carries its own record,
 * puts the staged files in place, and changes the agent executable and its version marker last.
 * That record on disk is the state shared across runs: the cycle-start restore, the trial
 * functions and the rollback compare it with the version the markers name to decide what an
 * earlier run left behind. restoreCoreBackup therefore has to run before another core update,
 * which begins by deleting the backup.
 */
#include "Installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <fstream>
#include <vector>

#include "ArchiveEntries.h"
#include "ArchiveExtractor.h"
#include "common/Exceptions.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/Utilities.h"
#include "common/ZLog.h"
#include "common/config_values.h"

namespace tov_shared {

namespace {

// In the backup: the version it holds, the version that replaced it, the
// version a failed trial is counted against and the markers it had, one a line.
const char* const kBackupVersionFile = ".vessolin-backup-version";
// A second hard link to the agent executable that was installed before the swap, kept inside the
// backup folder.
const char* const kAgentBackupFile = ".vessolin-agent-backup";
// In the backup: the quick ends of the agent on trial; and the mark of a
// restore under way.
const char* const kQuickRunsFile = ".vessolin-trial-runs";
// An empty file; its presence is the whole message.
const char* const kRestoreMark = ".vessolin-restore";
// Made executable for the owner after a core swap; a script the new application folder lacks is
// skipped.
const char* const kScripts[] = {"folders.sh",         "folders_desktop.sh", "folders_server.sh",
                                "resource_desktop.sh", "tovutil.sh",        "process.sh",
                                "launcher.sh"};

// The names are collected before the caller's loop starts, so callers can rename or remove entries
// of the folder while going through them.
std::vector<std::string> listNames(const std::string& folder) {
    std::vector<std::string> names;
    File(folder).list(names, nullptr, false, false);
    return names;
}

std::vector<std::string> versionMarkers(const std::string& installation) {
    std::vector<std::string> markers;
    for (const std::string& name : listNames(installation))
        if (boost::algorithm::starts_with(name, config_values::ZAVIC_VERSION_PREFIX)) markers.push_back(name);
    return markers;
}

// An existing file is emptied and counts as success, so a marker can be created again without
// harm. O_NOFOLLOW makes the call fail when the last part of the path is a symbolic link.
bool createEmptyFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    return ::close(fd) == 0;
}

// The stream is closed before its state is tested, so an error that appears while the last
// buffered bytes are flushed also gives false, as does a file that could not be opened.
bool writeTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return !out.fail();
}

// Stops after 64 lines, which bounds the work on a damaged file. A missing file gives an empty
// list, so callers treat it like an empty one.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; lines.size() < 64 && std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What the backup's version file says.
struct BackupRecord {
    std::string held;
    std::string replacedBy;
    // What a failed trial is counted against; it can differ from replacedBy, which comes from the
    // name of the staged executable.
    std::string offered;
    std::vector<std::string> markers;
};

BackupRecord readRecord(const std::string& backup) {
    const std::vector<std::string> lines = readLines(backup + "/" + kBackupVersionFile);
    BackupRecord record;
    if (lines.size() > 0) record.held = lines[0];
    if (lines.size() > 1) record.replacedBy = lines[1];
    if (lines.size() > 2) record.offered = lines[2];
    // These lines become file names in the installation folder when rollBackCore creates them, so
    // one without the marker prefix or with a slash is dropped.
    for (std::size_t i = 3; i < lines.size(); ++i)
        if (boost::algorithm::starts_with(lines[i], config_values::ZAVIC_VERSION_PREFIX) &&
            lines[i].find('/') == std::string::npos)
            record.markers.push_back(lines[i]);
    return record;
}

// Puts the agent executable, the version markers that were there before and
// the backup of the application folder back. The folder goes last: until it
// is renamed, the backup and its record stay for the next cycle start.
void rollBackCore(const std::string& app, const std::string& backup, const std::string& agentPath,
                  const std::vector<std::string>& markersBefore) {
    const std::string name = File(app).getName();
    const std::string savedAgent = backup + "/" + kAgentBackupFile;
    // Absent when linking failed or when an earlier, interrupted restore already moved it back;
    // the agent at agentPath is then left as it is. This lets the rollback be run again from the
    // start.
    if (File(savedAgent).exists()) {
        if (File(savedAgent).rename(agentPath) != 0)
            ZLOG_ERROR << "Error restoring agent executable: " << agentPath;
        else
            ::unlink(savedAgent.c_str());  // rename(2) keeps both names of one file
    }
    const std::string installation = File(agentPath).getParent();
    // The old markers are created before the others are removed, so the installation is not left
    // without a marker in between. Passing the markers now on disk leaves the set unchanged.
    for (const std::string& marker : markersBefore) createEmptyFile(installation + "/" + marker);
    for (const std::string& marker : versionMarkers(installation)) {
        bool before = false;
        for (const std::string& m : markersBefore) before = before || m == marker;
        if (!before) File(installation + "/" + marker).remove(false);
    }
    ZLOG_INFO << "Rolling back..removing: " << name;
    // The live folder is deleted only when a backup exists to take its place.
    if (File(backup).exists()) {
        File(app).removeAll(false);
        ZLOG_INFO << "Restoring folder: " << name << ".old to " << name;
        if (File(backup).rename(app) != 0) ZLOG_ERROR << "Error restoring folder: " << backup;
    }
    // The rename carried the backup's bookkeeping files into the live folder, where they no longer
    // describe anything.
    for (const char* leftover : {kBackupVersionFile, kQuickRunsFile, kRestoreMark})
        File(app + "/" + leftover).remove(false);
}

// Does nothing unless a test has set the hook.
void reached(int step) {
    if (coreSwapStepHook) coreSwapStepHook(step);
}

}  // namespace

void (*coreSwapStepHook)(int step) = nullptr;

bool isPlainWord(const std::string& word) {
    if (word.empty()) return false;
    for (char c : word) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-' || c == '.';
        if (!plain) return false;
    }
    return true;
}

// The name becomes a folder directly under the data folder. A plain word holds no slash, and
// refusing a leading dot also rules out "." and "..".
bool isAcceptableModuleName(const std::string& moduleName) {
    if (!isPlainWord(moduleName) || moduleName[0] == '.') return false;
    if (boost::algorithm::starts_with(moduleName, config_values::ZAVIC_PREFIX)) return false;
    // updateOptional puts these endings on module names for its own folders: a module called
    // "maps.old" would share its folder with the backup of "maps".
    for (const char* suffix : {".old", ".del", ".new", ".zip"})
        if (boost::algorithm::ends_with(moduleName, suffix)) return false;
    const std::string app = File(FileTools::getAppPath()).getName();
    if (moduleName == app || boost::algorithm::iequals(moduleName, config_values::UPDATER)) return false;
    const std::string logPath = ZLog::getLogPath();
    if (!logPath.empty() && File(logPath).getName() == moduleName) return false;
    return true;
}

// Swallows every exception, so a tree that cannot be deleted does not stop the caller's update or
// restore.
void removeBackup(const std::string& path) {
    ZLOG_INFO << "Removing any backed up data: " << path;
    try {
        const uint64_t removed = File(path).removeAll(true);
        ZLOG_INFO << "Back up files or folders removed: " << removed;
    } catch (...) {
        ZLOG_WARNING << "Failure detected attempting to remove old data: " << path;
    }
}

void runProcessScript(const std::string& arguments, const std::string& folder, int64_t timeoutMillis) {
    const std::string dir = folder.empty() ? FileTools::getAppPath() : folder;
    CommandLine command(dir + "/process.sh");
    std::string word;
    std::size_t start = 0;
    // Splits at single blanks: "postprocess core" has its blank at index 11, giving "postprocess",
    // then start 12 and "core". Two blanks in a row, or an empty string, yield an empty word,
    // which isPlainWord refuses. The command runs after the loop, so one bad word means nothing is
    // run.
    for (;;) {
        const std::size_t blank = arguments.find(' ', start);
        word = arguments.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
        if (!isPlainWord(word)) {
            ZLOG_ERROR << "Refused installation hook arguments: " << arguments;
            return;
        }
        command.arg(word);
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    if (!File(dir + "/process.sh").exists()) {
        ZLOG_INFO << "Installation hook not found: " << dir << "/process.sh";
        return;
    }
    char buffer[4096];
    FileTools::runCommand(command, buffer, sizeof(buffer), nullptr, "", true, nullptr, timeoutMillis);
}

// The order matters: executable, new marker, then removal of the old markers. A process ended in
// between leaves at least the old marker, which restoreCoreBackup needs to tell how far the swap
// came.
bool installExecutable(const std::string& extractedPath, const std::string& agentPath) {
    ZLOG_INFO << "Renaming " << extractedPath << " to " << agentPath;
    const std::string name = File(extractedPath).getName();
    // The version is what follows the prefix and one separator character, so the name must be
    // longer than both together. The check throws before anything has been moved.
    const std::size_t prefix = config_values::ZAVIC_PREFIX.size() + 1;
    if (extractedPath.empty() || name.size() <= prefix || !archive_entries::isAgentExecutableName(name))
        throw invalid_argument_exception("No agent executable to install: " + extractedPath);
    const std::string version = name.substr(prefix);
    if (File(extractedPath).rename(agentPath) != 0) {
        ZLOG_ERROR << "Error renaming " << extractedPath << " to " << agentPath;
        // The previous agent executable stays in place.
        ZLOG_WARNING << "Failure during removal of version file: " << agentPath;
        return false;
    }
    reached(7);
    const std::string installation = File(agentPath).getParent();
    const std::string markerName = config_values::ZAVIC_VERSION_PREFIX + version;
    const std::string marker = installation + "/" + markerName;
    ZLOG_INFO << "Creating version file: " << marker;
    if (!createEmptyFile(marker)) ZLOG_ERROR << "Error creating version file: " << marker;
    reached(8);
    for (const std::string& other : versionMarkers(installation)) {
        if (other == markerName) continue;
        ZLOG_INFO << "Removing previous versioning file: " << installation << "/" << other;
        if (!File(installation + "/" + other).remove(false))
            ZLOG_WARNING << "Error removing file: " << installation << "/" << other;
    }
    reached(9);
    // Problems with markers above are only logged; the result rests on the version that is
    // actually read back.
    return Utilities::getVersionFromFiles("") == version;
}

bool updateCore(const std::string& archivePath, const std::string& agentPath,
                const std::string& installedVersion, const std::string& offeredVersion, bool* alreadyInstalled) {
    ZLOG_INFO << "Updating existing installation: version=" << installedVersion << ", app=" << agentPath
              << ", archive=" << archivePath;
    const std::string app = FileTools::getAppPath();
    const std::string appName = File(app).getName();
    const std::string backup = app + ".old";
    const std::string installation = File(agentPath).getParent();
    // Frees the ".old" name, since a folder cannot be renamed onto one that still has content.
    removeBackup(backup);

    std::string staged;
    // Up to this point the live installation is unchanged, so a refused archive needs no rollback.
    if (!extractArchive(archivePath, installedVersion, staged, false, "", alreadyInstalled)) return false;
    const std::string staging = coreStagingFolder(archivePath);
    // Nothing installed is touched unless the archive holds a whole installation.
    if (staged.empty() || !File(staging + "/" + appName).isDirectory()) {
        ZLOG_ERROR << "Update archive holds no agent executable or no application folder";
        File(staging).removeAll(false);
        return false;
    }

    // Taken before the swap: the rollback needs the old set to tell which markers are new.
    const std::vector<std::string> markersBefore = versionMarkers(installation);
    const std::string newVersion = File(staged).getName().substr(config_values::ZAVIC_PREFIX.size() + 1);
    if (File(app).exists()) {
        // The backup names the version it holds and the one replacing it, for
        // the restore at the next cycle start and the trial of the new agent.
        std::string record = installedVersion + "\n" + newVersion + "\n" +
                             (offeredVersion.empty() ? newVersion : offeredVersion) + "\n";
        // With 2.0 installed, 2.1 in the archive and no offered version, the lines are 2.0, 2.1,
        // 2.1 and then one per marker. readRecord depends on this order.
        for (const std::string& marker : markersBefore) record += marker + "\n";
        // Written into the live folder, so that the rename below creates the backup with its
        // record already inside. Written afterwards, a process ended in between would leave a
        // backup without a version, which restoreCoreBackup deletes.
        if (!writeTextFile(app + "/" + kBackupVersionFile, record)) {
            ZLOG_ERROR << "Error writing backup version: " << app;
            File(staging).removeAll(false);
            return false;
        }
        reached(1);
        ZLOG_INFO << "Renaming folder: " << app << " to " << backup;
        if (File(app).rename(backup) != 0) {
            ZLOG_ERROR << "Error renaming folder: " << app;
            File(app + "/" + kBackupVersionFile).remove(false);
            File(staging).removeAll(false);
            return false;
        }
        reached(2);
        // A link keeps the old executable's content reachable after the new one is renamed over
        // agentPath, and agentPath itself stays usable meanwhile. A missing agent is accepted, and
        // then there is none to restore.
        if (File(agentPath).exists() && ::link(agentPath.c_str(), (backup + "/" + kAgentBackupFile).c_str()) != 0) {
            ZLOG_ERROR << "Error keeping the previous agent executable: " << agentPath;
            rollBackCore(app, backup, agentPath, markersBefore);
            File(staging).removeAll(false);
            return false;
        }
    }

    reached(3);
    bool ok = File(staging + "/" + appName).rename(app) == 0;
    if (ok) reached(4);
    // The other top-level files (a new updater, tools) go beside the agent.
    for (const std::string& name : listNames(staging)) {
        if (!ok) break;
        // The agent executable is left to installExecutable, which runs after the other files are
        // in place.
        if (name == appName || staging + "/" + name == staged) continue;
        ok = File(staging + "/" + name).rename(installation + "/" + name) == 0;
        if (!ok) ZLOG_ERROR << "Error installing file: " << installation << "/" << name;
    }
    if (ok) {
        reached(5);
        for (const char* script : kScripts) {
            const std::string path = app + "/" + script;
            ZLOG_INFO << "Setting permissions on script (if available): " << path;
            if (File(path).exists() && ::chmod(path.c_str(), 0700) == 0)
                ZLOG_INFO << "Script permission set: " << path;
        }
        reached(6);
        ZLOG_INFO << "Removing previous version executable: " << File(agentPath).getName();
        // An exception becomes an ordinary failure here, so the rollback below still runs.
        try {
            ok = installExecutable(staged, agentPath);
        } catch (const std::exception& e) {
            ZLOG_ERROR << "Error installing agent executable: " << e.what();
            ok = false;
        }
    }
    if (ok) {
        if (File(backup).exists())
            ZLOG_INFO << "Keeping version " << installedVersion << " as the backup until version " << newVersion
                      << " has run";
        reached(10);
    } else {
        ZLOG_ERROR << "Core update failed, restoring version " << installedVersion;
        rollBackCore(app, backup, agentPath, markersBefore);
    }
    File(staging).removeAll(false);
    // Runs after a finished swap and after the rollback, using the script of whichever application
    // folder is then in place. The early returns above skip it.
    runProcessScript("postprocess core", "");
    return ok;
}

void restoreCoreBackup(const std::string& agentPath) {
    const std::string app = FileTools::getAppPath();
    const std::string backup = app + ".old";
    const std::string installation = File(agentPath).getParent();
    File(installation + "/.vessolin-update-staging").removeAll(false);
    // A record written into the live folder just before the swap that never came.
    for (const char* leftover : {kBackupVersionFile, kQuickRunsFile, kRestoreMark})
        File(app + "/" + leftover).remove(false);
    if (!File(backup).exists()) return;
    const BackupRecord record = readRecord(backup);
    const std::string installed = Utilities::getVersionFromFiles("");
    const bool restoring = File(backup + "/" + kRestoreMark).exists();
    // Suppose the backup holds 2.0 and was replaced by 2.1. If 2.0 still reads as installed, the
    // swap did not finish and is undone; if 2.1 does, the backup is a trial and stays; with 2.2 it
    // belongs to neither and is removed. The restore mark is tested first, because halfway through
    // a restore the markers can name either version.
    if (restoring || (!record.held.empty() && record.held == installed)) {
        ZLOG_WARNING << "Restoring the installation of version " << record.held << " after an interrupted "
                     << (restoring ? "restore" : "update");
        // A cut-short restore may still have the new version's markers on disk, so the recorded
        // ones are used. For an interrupted update, the markers on disk are kept.
        rollBackCore(app, backup, agentPath, restoring ? record.markers : versionMarkers(installation));
        return;
    }
    if (!record.replacedBy.empty() && record.replacedBy == installed) {
        ZLOG_INFO << "Version " << installed << " is on trial; the backup of version " << record.held << " stays";
        return;
    }
    removeBackup(backup);
}

// On false, trial is left untouched. A backup marked for restoring is not a trial, even while the
// new version still reads as installed.
bool readCoreTrial(CoreTrial& trial) {
    const std::string backup = FileTools::getAppPath() + ".old";
    if (!File(backup).isDirectory() || File(backup + "/" + kRestoreMark).exists()) return false;
    const BackupRecord record = readRecord(backup);
    if (record.replacedBy.empty() || record.replacedBy != Utilities::getVersionFromFiles("")) return false;
    trial.previousVersion = record.held;
    trial.newVersion = record.replacedBy;
    trial.offeredVersion = record.offered.empty() ? record.replacedBy : record.offered;
    const std::vector<std::string> runs = readLines(backup + "/" + kQuickRunsFile);
    trial.quickRuns = 0;
    // At most five digits reach stoi, so it neither throws nor overflows: "99999" is taken, while
    // "100000", a sign or a missing file counts as 0.
    if (!runs.empty() && !runs[0].empty() && runs[0].size() < 6 &&
        runs[0].find_first_not_of("0123456789") == std::string::npos)
        trial.quickRuns = std::stoi(runs[0]);
    return true;
}

// The count lives inside the backup, so it disappears together with the trial. A failed write is
// logged and not reported to the caller.
void recordQuickRuns(int quickRuns) {
    const std::string path = FileTools::getAppPath() + ".old/" + kQuickRunsFile;
    if (!writeTextFile(path, std::to_string(quickRuns) + "\n")) ZLOG_WARNING << "Error writing file: " << path;
}

void commitCoreTrial(const std::string& agentPath) {
    const std::string backup = FileTools::getAppPath() + ".old";
    const std::string installed = Utilities::getVersionFromFiles("");
    removeBackup(backup);
    // Markers of an install cut short between creating the new one and removing the old.
    const std::string installation = File(agentPath).getParent();
    for (const std::string& marker : versionMarkers(installation))
        if (marker != config_values::ZAVIC_VERSION_PREFIX + installed) File(installation + "/" + marker).remove(false);
}

void restoreCoreTrial(const std::string& agentPath) {
    const std::string app = FileTools::getAppPath();
    const std::string backup = app + ".old";
    const BackupRecord record = readRecord(backup);
    // Without the mark, a restore ended after the old executable was back but before the markers
    // changed would look like a running trial to restoreCoreBackup, and the old agent would stay
    // beside the new application folder.
    if (!createEmptyFile(backup + "/" + kRestoreMark)) ZLOG_WARNING << "Error marking the restore: " << backup;
    rollBackCore(app, backup, agentPath, record.markers);
}

bool updateOptional(const std::string& archivePath, const std::string& moduleName) {
    if (!isAcceptableModuleName(moduleName)) {
        ZLOG_ERROR << "Refused optional module name: " << moduleName;
        File(archivePath).remove(false);
        return false;
    }
    const std::string folder = FileTools::getDataDir() + "/" + moduleName;
    const std::string backup = folder + ".old";
    const std::string removed = folder + ".del";
    const std::string staging = folder + ".new";
    ZLOG_INFO << "Extracting optional archive " << archivePath << " to " << folder;
    removeBackup(backup);
    File(staging).removeAll(false);
    std::string unused;
    // Unpacked beside the live module, which stays in use under its own name until the archive has
    // been extracted.
    if (!extractArchive(archivePath, "", unused, true, staging)) {
        ZLOG_INFO << "Rolling back..removing: " << moduleName;
        return false;
    }
    if (File(folder).exists()) {
        ZLOG_INFO << "Renaming folder: " << folder << " to " << backup;
        if (File(folder).rename(backup) != 0) {
            ZLOG_ERROR << "Error renaming folder: " << folder;
            File(staging).removeAll(false);
            return false;
        }
    }
    if (File(staging).rename(folder) != 0) {
        ZLOG_ERROR << "Error installing module folder: " << folder;
        ZLOG_INFO << "Restoring folder: " << moduleName << ".old to " << moduleName;
        // For a module installed for the first time there is no backup, and this rename has
        // nothing to put back.
        File(backup).rename(folder);
        File(staging).removeAll(false);
        return false;
    }
    if (File(backup).exists()) {
        ZLOG_INFO << "Renaming folder: " << backup << " to " << removed;
        // The old tree gives up the ".old" name before deletion starts, so a deletion cut short
        // does not leave a partial tree looking like a backup.
        File(backup).rename(removed);
        removeBackup(removed);
    }
    // The module's own script runs first, then the application's, both with the module name as
    // second word. A missing script is skipped, and neither run changes the result.
    runProcessScript("postprocess " + moduleName, folder);
    runProcessScript("postprocess " + moduleName, "");
    return true;
}

}  // namespace tov_shared

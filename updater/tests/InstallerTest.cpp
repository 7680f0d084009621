// Core and module installation against zip fixtures made by Python's zipfile:
// the installed layout and modes, the hooks in order, a table of bad
// archives that each leave the previous installation whole, the restore of an
// interrupted swap, and a hook that outlives its limit.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "UpdaterTestSupport.h"
#include "common/File.h"
#include "common/Utilities.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/LogLines.h"
#include "common/tests/suite/TestPaths.h"
#include "tests/peer/ServiceDouble.h"
#include "updater/ArchiveEntries.h"
#include "updater/ArchiveExtractor.h"
#include "updater/Installer.h"

using namespace tov_shared;
using tov_shared::testing_support::pathExists;
using tov_shared::testing_support::readAll;
using tov_shared::testing_support::writeText;

namespace {

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Only the backslash is added here; the character itself follows at the end of the loop
        // body.
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            // Room for the backslash, the u, four hex digits and the closing zero.
            char escaped[7];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escaped;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Uses lstat, so a symbolic link would show its own mode and not that of its target. The mask
// keeps the set-id and sticky bits, so an unwanted one fails a comparison, and a missing path
// gives -1, which equals no mode.
int modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Builds a small 2.0.0 installation for each test and offers helpers that describe zips as JSON,
// have the Python script write them, and check that the installation came through a refused update
// unchanged. Each file holds a distinct text, so reading it back tells which version it came from.
class InstallerTest : public updater_test::InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        // Set before any hook text is made, since hook() writes this path into the script.
        record = file("hooks.log");
        // The installed version 2.0.0.
        writeText(agent(), "old agent");
        ::chmod(agent().c_str(), 0700);
        writeText(file("vessolin"), "running updater");
        // The version is carried by the marker's name; its content stays empty.
        writeText(file("vessolin.version.2.0.0"), "");
        ::mkdir(app().c_str(), 0755);
        writeText(app() + "/old.txt", "old");
        writeText(file(".vessolin-config"), "[proxy]\nport=1\n");
    }
    std::string app() const { return file("vessolinapp"); }
    std::string agent() const { return file("vessolin.connector"); }
    // A hook that records its folder's name and arguments.
    std::string hook() const {
        // The folder name tells which copy of the script ran, as in "vessolinapp postprocess
        // core". Lines are appended, so the file also keeps the order of several hooks. The path
        // stands in single quotes and so must not contain one.
        return "#!/bin/sh\necho \"$(basename \"$(dirname \"$0\")\") $*\" >> '" + record + "'\n";
    }
    // make_zip.py's spec of a zip of entries (JSON objects, see the script).
    static std::string zipSpec(const std::vector<std::string>& entries) {
        std::string spec = "[";
        // Entries are already JSON and are joined as they are; their order is the order in the
        // archive, which several cases depend on.
        for (std::size_t i = 0; i < entries.size(); ++i) spec += (i ? ", " : "") + entries[i];
        return spec + "]";
    }
    // Writes each spec to its path in one run of make_zip.py: on a busy
    // machine the interpreter's start costs seconds, the zips nothing.
    void writeZips(const std::vector<std::pair<std::string, std::string>>& pathsAndSpecs) {
        // Builds a list of [path, spec] pairs. The path is quoted here, while the spec is JSON
        // already and goes in bare; quoting it too would turn the entry list into a string.
        std::string many = "[";
        for (std::size_t i = 0; i < pathsAndSpecs.size(); ++i)
            many += (i ? ", [" : "[") + jsonText(pathsAndSpecs[i].first) + ", " + pathsAndSpecs[i].second + "]";
        const std::string specFile = file("spec.json");
        writeText(specFile, many + "]");
        // -I -S: no site set-up, the fixture needs the standard library only.
        ASSERT_EQ(service_double::run({"python3", "-I", "-S", std::string(TEST_SOURCE_DIR) + "/fixtures/make_zip.py",
                                       "--many", specFile}),
                  0);
        ::unlink(specFile.c_str());
    }
    void makeZip(const std::string& path, const std::vector<std::string>& entries) {
        writeZips({{path, zipSpec(entries)}});
    }
    // A zip made once for a test, outside the installation folder; each
    // install consumes a copy.
    std::string keptZip(const std::string& name, const std::vector<std::string>& entries) {
        // A folder of its own keeps the master zips out of the installation, where an update or a
        // clean-up could touch them.
        const std::string path = zips / name;
        makeZip(path, entries);
        return path;
    }
    // An update removes its archive on success and on failure alike, so a test with several
    // updates copies the master before each one.
    static void copyZip(const std::string& from, const std::string& to) { writeText(to, readAll(from)); }
    // The mode is written in decimal because JSON has no octal numbers: 0755 goes out as 493.
    static std::string entry(const std::string& name, const std::string& data = "", int mode = 0644) {
        return "{\"name\": " + jsonText(name) + ", \"data\": " + jsonText(data) + ", \"mode\": " +
               std::to_string(mode) + "}";
    }
    // Carries neither data nor mode; the caller ends the name with a slash, which is what marks a
    // folder in a zip.
    static std::string folder(const std::string& name) { return "{\"name\": " + jsonText(name) + "}"; }
    // A complete core archive: the application folder with a hook, one agent named by its version,
    // and a new updater. Each folder entry comes before the files in it, as extraction does not
    // create missing parents. Most modes are given as 0755 so that the tests can see which files
    // are narrowed to 0700 during the installation.
    std::vector<std::string> goodCore() const {
        return {folder("vessolinapp/"), entry("vessolinapp/process.sh", hook(), 0755),
                folder("vessolinapp/lib/"), entry("vessolinapp/lib/tool", "t", 0755),
                entry("vessolinapp/a.txt", "new a"), entry("vessolinapp/bin-arp-scan", "x", 0755),
                entry("vessolin.3.1.22", "new agent", 0755), entry("updater", "new updater", 0755)};
    }
    // Checks the state a refused or undone update must leave: the 2.0.0 agent, marker, application
    // folder and running updater as SetUp wrote them, and no backup, staging folder or archive
    // left over. The argument names the case in the failure message. A caller whose update staged
    // a new updater removes that file itself.
    void expectPreviousInstallation(const std::string& what) {
        EXPECT_EQ(readAll(agent()), "old agent") << what;
        EXPECT_TRUE(pathExists(file("vessolin.version.2.0.0"))) << what;
        EXPECT_EQ(readAll(app() + "/old.txt"), "old") << what;
        EXPECT_EQ(readAll(file("vessolin")), "running updater") << what;
        EXPECT_EQ(Utilities::getVersionFromFiles(""), "2.0.0") << what;
        EXPECT_FALSE(pathExists(app() + ".old")) << what;
        EXPECT_FALSE(pathExists(file(".vessolin-update-staging"))) << what;
        EXPECT_FALSE(pathExists(file("update.zip"))) << what;
        EXPECT_FALSE(pathExists(dir.path + "/../vessolintest-escape")) << what;
    }
    std::string record;
    tov_shared::testing_support::TempDir zips;
};

TEST_F(InstallerTest, CoreArchiveInstallsTheLayoutAndModes) {
    // The update runs in a child because of the logger, but its results are files, so the checks
    // after the child's end can be made in the parent.
    makeZip(file("update.zip"), goodCore());
    testing_support::runForked([&] {
        const std::string logFile = startLog();
        EXPECT_TRUE(updateCore(file("update.zip"), agent(), "2.0.0"));
        ZLog::flush();
        // The extraction's lines in their order: each known executable's
        // permission line follows the line of its written file.
        const std::string staging = file(".vessolin-update-staging");
        // The sizes are those of the entry texts, for instance 9 for "new agent" and 11 for "new
        // updater". lib/tool has no permission line, since it is none of the known executables and
        // keeps the mode from the archive.
        const std::vector<std::pair<std::string, std::string>> lines = {
            {"INFO", "Extracting update archive: " + file("update.zip")},
            {"INFO", "Creating folder: " + staging + "/vessolinapp/"},
            {"INFO", "Writing file: vessolinapp/process.sh, size=" + std::to_string(hook().size())},
            {"INFO", "Creating folder: " + staging + "/vessolinapp/lib/"},
            {"INFO", "Writing file: vessolinapp/lib/tool, size=1"},
            {"INFO", "Writing file: vessolinapp/a.txt, size=5"},
            {"INFO", "Writing file: vessolinapp/bin-arp-scan, size=1"},
            {"INFO", "Setting permissions on executable: " + staging + "/vessolinapp/bin-arp-scan"},
            {"INFO", "Writing file: vessolin.3.1.22, size=9"},
            {"INFO", "Setting permissions on vessolin app: " + staging + "/vessolin.3.1.22"},
            {"INFO", "Writing file: updater, size=11"},
            {"INFO", "Setting permissions on new updater: " + staging + "/updater"},
        };
        std::istringstream log(readAll(logFile));
        std::string text;
        std::size_t next = 0;
        // Walks the log once and moves to the next expected line only after the current one was
        // found. Other lines may stand between them, but a swapped pair leaves next short of the
        // end. The bound is tested before each read, so lines[next] stays in range.
        for (std::string line; next < lines.size() && std::getline(log, line);) {
            text += line + "\n";
            if (testing_support::loggedAt(line, lines[next].first, lines[next].second)) ++next;
        }
        EXPECT_EQ(next, lines.size()) << "missing or out of order: "
                                      << (next < lines.size() ? lines[next].second : "") << "\n" << text;
    });
    EXPECT_EQ(readAll(agent()), "new agent");
    // The archive gave the agent 0755; an installed agent is narrowed to its owner.
    EXPECT_EQ(modeOf(agent()), 0700);
    EXPECT_EQ(readAll(file("vessolin.version.3.1.22")), "");
    EXPECT_FALSE(pathExists(file("vessolin.version.2.0.0")));
    EXPECT_FALSE(pathExists(file("vessolin.3.1.22")));
    // The previous installation stays as the backup while 3.1.22 is on trial.
    CoreTrial trial;
    ASSERT_TRUE(readCoreTrial(trial));
    EXPECT_EQ(trial.previousVersion, "2.0.0");
    EXPECT_EQ(trial.newVersion, "3.1.22");
    // updateCore was called without an offered version, so the new version itself is recorded.
    // FailedTrialRestoresThePreviousInstallation passes a different one.
    EXPECT_EQ(trial.offeredVersion, "3.1.22");
    EXPECT_EQ(trial.quickRuns, 0);
    EXPECT_EQ(readAll(app() + ".old/old.txt"), "old");
    EXPECT_FALSE(pathExists(file("update.zip")));
    EXPECT_FALSE(pathExists(file(".vessolin-update-staging")));
    // The application folder is replaced as a whole, not merged, so files of the old version do
    // not survive in it.
    EXPECT_FALSE(pathExists(app() + "/old.txt"));
    EXPECT_FALSE(pathExists(app() + "/.vessolin-backup-version"));
    EXPECT_EQ(readAll(file("updater")), "new updater");
    EXPECT_EQ(modeOf(file("updater")), 0700);
    // The archive's updater is placed beside the running one under the name "updater"; the running
    // file is not touched by the installation.
    EXPECT_EQ(readAll(file("vessolin")), "running updater");
    EXPECT_EQ(modeOf(app()), 0755);
    EXPECT_EQ(modeOf(app() + "/lib"), 0755);
    EXPECT_EQ(modeOf(app() + "/lib/tool"), 0755);
    EXPECT_EQ(modeOf(app() + "/a.txt"), 0644);
    // The hook and the known executable end as 0700 although the archive says 0755, while lib/tool
    // above keeps its 0755.
    EXPECT_EQ(modeOf(app() + "/bin-arp-scan"), 0700);
    EXPECT_EQ(modeOf(app() + "/process.sh"), 0700);
    EXPECT_EQ(Utilities::getVersionFromFiles(""), "3.1.22");
    // The new installation's hook, after the swap.
    EXPECT_EQ(readAll(record), "vessolinapp postprocess core\n");
    // A cycle start keeps the trial; its end drops the backup.
    restoreCoreBackup(agent());
    EXPECT_TRUE(readCoreTrial(trial));
    // Ends the trial in favour of the new version: the backup goes, and with it the record that
    // readCoreTrial() looks for. The agent stays as it is.
    commitCoreTrial(agent());
    EXPECT_FALSE(pathExists(app() + ".old"));
    EXPECT_FALSE(readCoreTrial(trial));
    EXPECT_EQ(readAll(agent()), "new agent");
}

// A failed trial puts 2.0.0 back whole; a restore cut short after the agent
// was put back is finished by the next cycle start; quick runs are counted.
TEST_F(InstallerTest, FailedTrialRestoresThePreviousInstallation) {
    struct Case {
        const char* name;
        bool interrupted;
    } cases[] = {{"Whole", false}, {"CutShort", true}};
    // One master serves both passes, which saves a second start of the interpreter.
    const std::string core = keptZip("core.zip", goodCore());
    for (const Case& c : cases) {
        copyZip(core, file("update.zip"));
        // The offered version differs from the one in the archive's file name on purpose, to show
        // that both are stored apart.
        ASSERT_TRUE(updateCore(file("update.zip"), agent(), "2.0.0", "3.1.22-offered")) << c.name;
        CoreTrial trial;
        // The count is read back from the installation by the next readCoreTrial(), so it lasts
        // beyond the call that set it.
        recordQuickRuns(4);
        ASSERT_TRUE(readCoreTrial(trial)) << c.name;
        EXPECT_EQ(trial.quickRuns, 4) << c.name;
        EXPECT_EQ(trial.offeredVersion, "3.1.22-offered") << c.name;
        if (c.interrupted) {
            // The mark, and the agent put back: where a restore may stop.
            writeText(app() + ".old/.vessolin-restore", "");
            ::rename((app() + ".old/.vessolin-agent-backup").c_str(), agent().c_str());
            // Once the restore mark exists the trial no longer counts as running. The following
            // restoreCoreBackup() then finishes the restore instead of keeping the new version,
            // although the agent's own backup file has already been moved away.
            EXPECT_FALSE(readCoreTrial(trial)) << c.name;
            restoreCoreBackup(agent());
        } else {
            // The direct way back, used when a trial is given up; it has to end in the same state
            // as the resumed restore.
            restoreCoreTrial(agent());
        }
        ::unlink(file("updater").c_str());  // the new updater the archive staged
        // Both ways must meet the same check, and the lines after it make sure that no bookkeeping
        // file came back with the restored folder.
        expectPreviousInstallation(c.name);
        EXPECT_FALSE(pathExists(file("vessolin.version.3.1.22"))) << c.name;
        EXPECT_FALSE(pathExists(app() + "/.vessolin-restore")) << c.name;
        EXPECT_FALSE(pathExists(app() + "/.vessolin-backup-version")) << c.name;
        EXPECT_FALSE(pathExists(app() + "/.vessolin-trial-runs")) << c.name;
        ::unlink(record.c_str());
    }
}

// Each case spoils an otherwise plausible archive in one way, mostly in its last entry, so that
// good entries are already staged when the failure comes. Nothing of the installation may have
// changed by then, and no hook may have run.
TEST_F(InstallerTest, BadCoreArchivesLeaveThePreviousInstallationWhole) {
    const std::string hookEntry = entry("vessolinapp/process.sh", hook(), 0755);
    // A case uses either entries or raw. The long name is 12 characters of "vessolinapp/" and 4084
    // more, 4096 in all. The size bound needs two entries: 4026531840 each is below 4 GiB,
    // together they make 8053063680, and a 32-bit sum would wrap to 3758096384 and seem to fit.
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        std::string raw;  // a body that is no zip
    } cases[] = {
        {"VersionConflictLast", {folder("vessolinapp/"), entry("vessolin.3.1.22", "n"), entry("vessolin.2.0.0", "c")}, ""},
        {"ParentComponent", {folder("vessolinapp/"), entry("vessolin.3.1.22", "n"), entry("../vessolintest-escape", "x")}, ""},
        {"ParentInside", {folder("vessolinapp/"), entry("vessolin.3.1.22", "n"), entry("vessolinapp/../../vessolintest-escape", "x")}, ""},
        {"AbsoluteName", {folder("vessolinapp/"), entry("vessolin.3.1.22", "n"), entry("/tmp/vessolin-abs-x", "x")}, ""},
        {"Symlink", {folder("vessolinapp/"), entry("vessolin.3.1.22", "n"),
                     "{\"name\": \"vessolinapp/link\", \"symlink\": \"/etc/passwd\"}"}, ""},
        {"NamesTheLiveAgent", {folder("vessolinapp/"), entry("vessolin.3.1.22", "n"), entry("vessolin.connector", "x")}, ""},
        {"NamesTheRunningUpdater", {folder("vessolinapp/"), entry("vessolin.3.1.22", "n"), entry("vessolin", "x")}, ""},
        {"NamesTheConfiguration", {folder("vessolinapp/"), entry("vessolin.3.1.22", "n"), entry(".vessolin-config", "x")}, ""},
        {"NamesAVersionMarker", {folder("vessolinapp/"), entry("vessolin.3.1.22", "n"), entry("vessolin.version.9.9.9", "")}, ""},
        {"CrcDamaged", {folder("vessolinapp/"), entry("vessolin.3.1.22", "n"),
                        "{\"name\": \"vessolinapp/b.txt\", \"size\": 5000, \"damage\": true}"}, ""},
        {"TwoAgentExecutables", {folder("vessolinapp/"), entry("vessolin.3.1.22", "n"), entry("vessolin.3.1.23", "n")}, ""},
        {"NoAgentExecutable", {folder("vessolinapp/"), hookEntry}, ""},
        {"NoApplicationFolder", {entry("vessolin.3.1.22", "n")}, ""},
        {"FolderWithoutFolderEntries", {folder("vessolinapp/"), entry("vessolin.3.1.22", "n"), entry("vessolinapp/a/b/c.txt", "x")}, ""},
        {"NameOf4096Bytes", {folder("vessolinapp/"), entry("vessolin.3.1.22", "n"), entry("vessolinapp/" + std::string(4084, 'n'), "x")}, ""},
        // Sizes: the declared sum above 4 GiB (two entries of 3.75 GiB), and
        // an entry that yields more than its header declares.
        {"DeclaresMoreThanTheBound", {folder("vessolinapp/"), entry("vessolin.3.1.22", "n"),
                                      "{\"name\": \"vessolinapp/a\", \"size\": 10, \"declare\": 4026531840}",
                                      "{\"name\": \"vessolinapp/b\", \"size\": 10, \"declare\": 4026531840}"}, ""},
        {"InflatesPastItsDeclaredSize", {folder("vessolinapp/"), entry("vessolin.3.1.22", "n"),
                                         "{\"name\": \"vessolinapp/big\", \"size\": 300000, \"declare\": 1000, \"deflate\": true}"}, ""},
        {"StoredPastItsDeclaredSize", {folder("vessolinapp/"), entry("vessolin.3.1.22", "n"),
                                       "{\"name\": \"vessolinapp/big\", \"size\": 300000, \"declare\": 1000}"}, ""},
        {"NotAZip", {}, "<html>error page</html>"},
        // Opens, but its one entry cannot be reached: the central directory
        // it points at is not one. (An archive without entries does not open
        // at all, as NotAZip.)
        {"FirstEntryUnreadable", {},
         std::string(46, 'x') + std::string("PK\x05\x06\0\0\0\0\x01\0\x01\0\x2e\0\0\0\0\0\0\0\0\0", 22)},
    };
    std::vector<std::pair<std::string, std::string>> made;
    // The case name is also the zip's file name, so names must be unique. An empty raw selects the
    // entry list; otherwise the script is given the bytes to write as they are.
    for (const Case& c : cases)
        made.emplace_back(zips / c.name, c.raw.empty() ? zipSpec(c.entries) : "{\"raw\": " + jsonText(c.raw) + "}");
    // The zips are made before the fork, so the child only copies them and the interpreter starts
    // once for the whole table.
    writeZips(made);
    // The extraction's ERROR line of each case, whole.
    const std::map<std::string, std::string> failureLines = {
        {"VersionConflictLast", "Version conflict detected...aborting " + file("vessolin.2.0.0")},
        {"ParentComponent", "Error extracting: ../vessolintest-escape"},
        {"ParentInside", "Error extracting: vessolinapp/../../vessolintest-escape"},
        {"AbsoluteName", "Error extracting: /tmp/vessolin-abs-x"},
        {"Symlink", "Error extracting: vessolinapp/link"},
        {"NamesTheLiveAgent", "Error extracting: vessolin.connector"},
        {"TwoAgentExecutables", "Error extracting: vessolin.3.1.23"},
        {"CrcDamaged", "Error reading compressed file: vessolinapp/b.txt"},
        {"FolderWithoutFolderEntries",
         "Error creating file: " + file(".vessolin-update-staging/vessolinapp/a/b/c.txt")},
        {"NameOf4096Bytes", "Error extracting compressed file during update"},
        {"InflatesPastItsDeclaredSize", "Error reading compressed file: vessolinapp/big"},
        {"StoredPastItsDeclaredSize", "Error reading compressed file: vessolinapp/big"},
        {"NotAZip", "Error opening update archive."},
    };
    testing_support::runForked([&] {
        const std::string logFile = startLog();
        for (const Case& c : cases) {
            ::unlink(record.c_str());
            copyZip(zips / c.name, file("update.zip"));
            // The log is one growing file. Flushing and noting its length here lets the check
            // below look at this case's lines alone; without it a line of an earlier case could
            // satisfy a later one.
            ZLog::flush();
            const std::size_t logged = readAll(logFile).size();
            EXPECT_FALSE(updateCore(file("update.zip"), agent(), "2.0.0")) << c.name;
            expectPreviousInstallation(c.name);
            // The one case with an absolute name would write here if the name were used as it
            // stands, outside the folder that the other checks cover.
            EXPECT_FALSE(pathExists("/tmp/vessolin-abs-x")) << c.name;
            EXPECT_FALSE(pathExists(file("vessolin.version.3.1.22"))) << c.name;
            // The good core's hook comes with some of these archives, so this file would appear if
            // an archive were installed before it was judged.
            EXPECT_FALSE(pathExists(record)) << c.name << ": a hook ran";
            ZLog::flush();
            const std::string log = readAll(logFile).substr(logged);
            EXPECT_TRUE(testing_support::loggedAt(log, "INFO", "Extracting update archive: " + file("update.zip")))
                << c.name << ":\n" << log;
            // Cases that have no line in the map, such as NoAgentExecutable, are checked by their
            // result and by the opening line alone.
            const auto line = failureLines.find(c.name);
            if (line != failureLines.end()) {
                EXPECT_TRUE(testing_support::loggedAt(log, "ERROR", line->second)) << c.name << ":\n" << log;
            }
        }
    });
}

TEST_F(InstallerTest, InterruptedSwapIsRestoredAtTheNextCycleStart) {
    makeZip(file("update.zip"), goodCore());
    // A real update comes first; the lines after it arrange the files by hand into the state of a
    // swap that stopped halfway.
    ASSERT_TRUE(updateCore(file("update.zip"), agent(), "2.0.0"));
    // The state after the application folder and the agent were swapped,
    // before the new marker: a backup of 2.0.0 while the marker says 2.0.0.
    ::rename(app().c_str(), (app() + ".old").c_str());
    ::mkdir(app().c_str(), 0755);
    // Stands for a new application folder that was not finished; the restore must drop it rather
    // than mix it with the old files.
    writeText(app() + "/partial.txt", "new");
    ::mkdir((app() + ".old").c_str(), 0755);
    writeText(app() + ".old/old.txt", "old");
    // This record decides the outcome: it names the same version as the marker, which means the
    // new version was never marked as installed and the backup has to go back.
    writeText(app() + ".old/.vessolin-backup-version", "2.0.0\n");
    writeText(app() + ".old/.vessolin-agent-backup", "old agent");
    ::unlink(file("vessolin.version.3.1.22").c_str());
    writeText(file("vessolin.version.2.0.0"), "");
    restoreCoreBackup(agent());
    EXPECT_EQ(readAll(agent()), "old agent");
    EXPECT_EQ(readAll(app() + "/old.txt"), "old");
    EXPECT_FALSE(pathExists(app() + "/partial.txt"));
    EXPECT_FALSE(pathExists(app() + ".old"));
    // The saved agent travels inside the backup folder, so it must be moved out before or after
    // that folder becomes the application folder again, and not stay behind.
    EXPECT_FALSE(pathExists(app() + "/.vessolin-agent-backup"));
    EXPECT_EQ(Utilities::getVersionFromFiles(""), "2.0.0");

    // A backup of another version than the marker names is stale: removed.
    ::mkdir((app() + ".old").c_str(), 0755);
    // Now the record says 1.0.0 while the marker says 2.0.0. Putting this backup back would pair
    // an older agent with the wrong marker, so the agent must still read "old agent" at the end.
    writeText(app() + ".old/.vessolin-backup-version", "1.0.0\n");
    writeText(app() + ".old/.vessolin-agent-backup", "older agent");
    restoreCoreBackup(agent());
    EXPECT_FALSE(pathExists(app() + ".old"));
    EXPECT_EQ(readAll(agent()), "old agent");
    EXPECT_EQ(readAll(app() + "/old.txt"), "old");
}

TEST_F(InstallerTest, ModuleInstallRunsBothHooksInOrder) {
    // The core needs a hook here as well, since SetUp gives it none and a module installation
    // calls both.
    writeText(app() + "/process.sh", hook());
    ::chmod((app() + "/process.sh").c_str(), 0755);
    ::mkdir(file("doc_convert").c_str(), 0755);
    // A file that the new archive does not contain, to show whether the module folder is replaced
    // or merged.
    writeText(file("doc_convert/old.bin"), "old");
    // Both archives begin with a valid hook. In the second it is followed by an escaping name, so
    // a hook that ran during extraction would leave a trace in the record.
    writeZips({{zips / "good.zip", zipSpec({entry("process.sh", hook(), 0755), entry("version_1.2.3", ""),
                                            folder("pdftron/"), entry("pdftron/doconvert", "bin", 0755),
                                            // A module is not tested for the core's version conflict.
                                            entry("vessolin.2.0.0", "")})},
               {zips / "escaping.zip", zipSpec({entry("process.sh", hook(), 0755), entry("../escape", "x")})}});
    copyZip(zips / "good.zip", file("optional.zip"));
    EXPECT_TRUE(updateOptional(file("optional.zip"), "doc_convert"));
    // The module's own hook runs first and the core's second, both with the module's name as the
    // last argument.
    EXPECT_EQ(readAll(record), "doc_convert postprocess doc_convert\nvessolinapp postprocess doc_convert\n");
    EXPECT_FALSE(pathExists(file("doc_convert/old.bin")));
    EXPECT_EQ(readAll(file("doc_convert/pdftron/doconvert")), "bin");
    // The module's executable keeps the 0755 of its entry, unlike the core's known executables,
    // which become 0700.
    EXPECT_EQ(modeOf(file("doc_convert/pdftron/doconvert")), 0755);
    EXPECT_EQ(modeOf(file("doc_convert/version_1.2.3")), 0644);
    for (const char* leftover : {"doc_convert.old", "doc_convert.del", "doc_convert.new", "optional.zip"})
        EXPECT_FALSE(pathExists(file(leftover))) << leftover;
    EXPECT_EQ(readAll(agent()), "old agent");

    // A failing module archive leaves the installed module.
    ::unlink(record.c_str());
    copyZip(zips / "escaping.zip", file("optional.zip"));
    // The refusal leaves the module of the first archive in place and still consumes optional.zip.
    EXPECT_FALSE(updateOptional(file("optional.zip"), "doc_convert"));
    EXPECT_EQ(readAll(file("doc_convert/pdftron/doconvert")), "bin");
    EXPECT_FALSE(pathExists(record));
    EXPECT_FALSE(pathExists(file("optional.zip")));
}

// Entries larger than the extractor's read window, stored and deflated, and
// small ones between them: every byte lands where it belongs, whatever
// window boundary an entry's header or data straddles.
TEST_F(InstallerTest, EntriesAcrossManyReadWindowsUnpackWhole) {
    // Describes an entry by its size instead of its data; the script fills it with the pattern
    // that is computed again below.
    const auto sized = [](const std::string& name, int size, bool deflate) {
        return "{\"name\": " + jsonText(name) + ", \"size\": " + std::to_string(size) +
               (deflate ? ", \"deflate\": true}" : "}");
    };
    // The sizes cover a tiny entry, exactly 65536 bytes, and 131073, which is twice that plus one.
    // The small one shifts the start of those that follow, so that headers do not sit at round
    // offsets.
    const std::vector<std::pair<std::string, int>> sizes = {
        {"vessolinapp/a.bin", 100000}, {"vessolinapp/b.bin", 7}, {"vessolinapp/c.bin", 65536},
        {"vessolinapp/d.bin", 131073}, {"vessolinapp/e.bin", 150001}};
    std::vector<std::string> entries = {folder("vessolinapp/"), entry("vessolin.3.1.22", "new agent", 0755)};
    // Only the last entry, e.bin, is deflated; the other four are stored, so both ways of reading
    // meet large data.
    for (std::size_t i = 0; i < sizes.size(); ++i) entries.push_back(sized(sizes[i].first, sizes[i].second, i == 4));
    makeZip(file("update.zip"), entries);
    ASSERT_TRUE(updateCore(file("update.zip"), agent(), "2.0.0"));
    EXPECT_EQ(readAll(agent()), "new agent");
    for (const auto& one : sizes) {
        std::string expected(static_cast<std::size_t>(one.second), '\0');
        // The pattern repeats every 251 bytes, a prime, so it does not line up with blocks of a
        // power of two. A block that starts 65536 bytes later begins 25 steps further on, and a
        // repeated or swapped block would therefore show.
        for (int i = 0; i < one.second; ++i) expected[static_cast<std::size_t>(i)] = static_cast<char>(i % 251);
        EXPECT_EQ(readAll(file(one.first)), expected) << one.first;
    }
}

// An archive that declares more than the installation's file system has free
// (minus a margin) is refused before anything is written: the installation on
// a small tmpfs of the test's own mount namespace.
TEST_F(InstallerTest, ArchiveLargerThanTheFreeSpaceIsRefused) {
    // 80 MiB declared: below the 4 GiB bound, above 96 MiB less the margin.
    writeZips({{zips / "large.zip", zipSpec({folder("vessolinapp/"), entry("vessolin.3.1.22", "n", 0755),
                                             "{\"name\": \"vessolinapp/a\", \"size\": 10, \"declare\": 83886080}"})},
               {zips / "small.zip", zipSpec({folder("vessolinapp/"), entry("vessolin.3.1.22", "n", 0755),
                                             entry("vessolinapp/a", "a")})}});
    // The mount namespace is changed in a child, so the parent and the other tests keep theirs.
    testing_support::runForked([&] {
        // Needs the right to create a mount namespace; without it the test fails here and does not
        // skip.
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        // Makes all mounts private first. Where the root is shared, the tmpfs mounted below would
        // otherwise spread to the namespace the child came from.
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        const std::string small = dir.path + "/small";
        ::mkdir(small.c_str(), 0755);
        // At 96 MiB the declared 80 MiB would fit by themselves with 16 MiB over, so the refusal
        // depends on the margin being larger than what remains.
        ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=96m"), 0);
        placeIn(small);
        // The installation is built anew on the small file system, as the one from SetUp lies on
        // another, whose free space would say nothing here.
        writeText(small + "/vessolin.connector", "old agent");
        writeText(small + "/vessolin.version.2.0.0", "");
        ::mkdir((small + "/vessolinapp").c_str(), 0755);
        const std::string zip = small + "/update.zip";
        copyZip(zips / "large.zip", zip);
        // The entry really holds ten bytes, so a write could not run out of space; the refusal
        // must come from the declared 83886080.
        EXPECT_FALSE(updateCore(zip, small + "/vessolin.connector", "2.0.0"));
        EXPECT_EQ(readAll(small + "/vessolin.connector"), "old agent");
        EXPECT_FALSE(pathExists(small + "/vessolinapp/a"));
        EXPECT_FALSE(pathExists(small + "/.vessolin-update-staging"));
        // A small one fits.
        copyZip(zips / "small.zip", zip);
        // The same mount and installation now take an update, which shows that the refused one
        // left them usable.
        EXPECT_TRUE(updateCore(zip, small + "/vessolin.connector", "2.0.0"));
        ::umount2(small.c_str(), MNT_DETACH);
    });
}

TEST_F(InstallerTest, ModuleNamesThatAreNoPlainNameOrCollideAreRefused) {
    const std::string module = keptZip("optional.zip", {entry("process.sh", hook(), 0755)});
    // The names fall into three groups: paths, blanks and characters with a meaning to the shell;
    // names the installation itself uses; and a name ending in .old, which would collide with the
    // backup folder of the module doc_convert.
    for (const char* name : {"../doc_convert", "doc convert", "doc\"x", "a$b", "a;b", "", ".", "..",
                                   "vessolinapp", "vessolin.connector", "vessolin", "updater", ".vessolin-config",
                                   "vessolin.version.9.9.9", "doc_convert.old"}) {
        copyZip(module, file("optional.zip"));
        EXPECT_FALSE(updateOptional(file("optional.zip"), name)) << name;
        // The module's only entry is a hook, so this file would appear as soon as one of the names
        // got through.
        EXPECT_FALSE(pathExists(record)) << name;
        expectPreviousInstallation(name);
    }
    // The counterpart to the refused names, so that a rule which refuses everything would not
    // pass.
    EXPECT_TRUE(isAcceptableModuleName("doc_convert"));
}

// The script starts a child of its own and waits for it. Ending the shell alone would leave that
// child running, so the test follows the child's process id and not the script's.
TEST_F(InstallerTest, HookOutlivingItsLimitIsKilledWithItsChildren) {
    const std::string pidFile = file("child.pid");
    writeText(app() + "/process.sh", "#!/bin/sh\nsleep 60 &\necho $! > '" + pidFile + "'\nwait\n");
    ::chmod((app() + "/process.sh").c_str(), 0755);
    const auto begin = std::chrono::steady_clock::now();
    runProcessScript("preprocess core", "", 500);
    // The script would take 60 seconds by itself; anything under 20 shows that the limit of 500 ms
    // ended it, with ample room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    const pid_t child = std::atoi(readAll(pidFile).c_str());
    // atoi gives 0 for an empty file, and kill with 0 addresses the caller's own process group,
    // which exists and would make the loop below wait for nothing.
    ASSERT_GT(child, 0);
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
        // Signal 0 sends nothing and only asks whether the process exists. A killed process still
        // exists until its parent has reaped it, so the answer is polled for up to 250 times 20
        // ms, five seconds.
        gone = ::kill(child, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
    // Arguments that are not plain words are not run.
    ::unlink(pidFile.c_str());
    // The first half of the argument is a valid call, so the hook would write the pid file again
    // if the text were cut at the semicolon or handed to a shell.
    runProcessScript("preprocess core;touch x", "", 500);
    EXPECT_FALSE(pathExists(pidFile));
}

TEST(ArchiveEntriesTest, JudgesNamesAndTypes) {
    // Two rule sets that differ only in the optional flag, so a difference between the two
    // verdicts of a case comes from that flag.
    archive_entries::Rules core;
    core.installedVersion = "2.0.0";
    core.appFolder = "vessolinapp";
    archive_entries::Rules module = core;
    module.optional = true;
    using archive_entries::Verdict;
    // A zip made on Unix keeps the file's mode in the upper 16 bits of the external attributes,
    // hence the shift. The leading octal digits give the type: 0100000 a regular file, 0120000 a
    // link, 0040000 a folder and 0010000 a fifo.
    const uint32_t file = 0100644u << 16, link = 0120777u << 16, dirMode = 040755u << 16, fifo = 010644u << 16;
    // One entry is judged under both rule sets. Module rules accept foreign folders and the
    // installed version's name, but links, fifos, parent or empty components, absolute names and
    // backslashes are refused for both. The second "vessolinapp/" has a folder's name with a
    // file's type, and that contradiction is refused too.
    struct Case {
        const char* name;
        uint32_t attributes;
        Verdict core;
        Verdict module;
    } cases[] = {
        {"vessolinapp/", dirMode, Verdict::Accepted, Verdict::Accepted},
        {"vessolinapp/x/y.txt", file, Verdict::Accepted, Verdict::Accepted},
        {"vessolin.3.1.22", file, Verdict::Accepted, Verdict::Accepted},
        {"updater", file, Verdict::Accepted, Verdict::Accepted},
        {"vessolin.2.0.0", file, Verdict::VersionConflict, Verdict::Accepted},
        {"other/", dirMode, Verdict::Refused, Verdict::Accepted},
        {"other/x", file, Verdict::Refused, Verdict::Accepted},
        {"vessolinapp/link", link, Verdict::Refused, Verdict::Refused},
        {"vessolinapp/fifo", fifo, Verdict::Refused, Verdict::Refused},
        {"vessolinapp/", file, Verdict::Refused, Verdict::Refused},
        {"a/../b", file, Verdict::Refused, Verdict::Refused},
        {"a//b", file, Verdict::Refused, Verdict::Refused},
        {"./a", file, Verdict::Refused, Verdict::Refused},
        {"/etc/passwd", file, Verdict::Refused, Verdict::Refused},
        {"a\\..\\b", file, Verdict::Refused, Verdict::Refused},
        {"vessolin.update.status", file, Verdict::Refused, Verdict::Accepted},
        {"vessolin.version.3.1.22", 0, Verdict::Refused, Verdict::Accepted},
        {"", 0, Verdict::Refused, Verdict::Refused},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(archive_entries::judge({c.name, c.attributes}, core).verdict, c.core) << c.name;
        EXPECT_EQ(archive_entries::judge({c.name, c.attributes}, module).verdict, c.module) << c.name;
    }
    EXPECT_EQ(archive_entries::fileMode(0104755u << 16), 0755u);  // set-id bits never kept
    // Write permission for group and others is removed as well: 0666 becomes 0644.
    EXPECT_EQ(archive_entries::fileMode(0100666u << 16), 0644u);
}

}  // namespace

namespace {

// The hook is a plain function without a context argument, so the chosen step is passed through
// this variable. Steps are counted from 1 in the test, so the initial 0 matches none of them.
int stopAt = 0;
// Ends the process with _exit, which runs no destructors and no exit handlers, so nothing can tidy
// up after the step, much as if the process had been killed. The status 9 tells this end from the
// 0 of an update that ran through.
void stopHere(int step) {
    if (step == stopAt) ::_exit(9);
}

// The process ends after each step of the core swap; the next cycle start's
// restore always leaves a runnable agent, its application folder and a
// marker that names it.
TEST_F(InstallerTest, AnInstallEndedAfterAnyStepIsWholeAfterTheRestore) {
    const std::string core = keptZip("core.zip", goodCore());
    // The bound is the number of steps the swap reports. With fewer steps the status check below
    // fails; a step added later is tested only when the bound is raised with it.
    for (int step = 1; step <= 10; ++step) {
        // A fresh 2.0.0 installation.
        File(app() + ".old").removeAll(false);
        // The backup and the application folder are both cleared, since the pass before may have
        // ended in either version and left a trial behind.
        File(app()).removeAll(false);
        ::mkdir(app().c_str(), 0755);
        writeText(app() + "/old.txt", "old");
        writeText(agent(), "old agent");
        // Both markers go first, as a leftover 3.1.22 beside the new 2.0.0 would make the
        // installed version ambiguous.
        for (const char* marker : {"vessolin.version.2.0.0", "vessolin.version.3.1.22"}) ::unlink(file(marker).c_str());
        writeText(file("vessolin.version.2.0.0"), "");
        copyZip(core, file("update.zip"));
        // Buffered output would be copied into the child and could then be written twice.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            stopAt = step;
            // Set after the fork and therefore in the child alone; the parent's restore is not
            // interrupted.
            coreSwapStepHook = &stopHere;
            updateCore(file("update.zip"), agent(), "2.0.0");
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // A status of 0 means updateCore returned before this step came up, so the pass would have
        // tested nothing.
        EXPECT_EQ(WEXITSTATUS(status), 9) << "step " << step << " not reached";
        restoreCoreBackup(agent());
        const std::string version = Utilities::getVersionFromFiles("");
        // Either version is acceptable, depending on how far the swap got, but marker, agent and
        // application folder must belong together. A new agent under the old marker is the mixture
        // this test looks for.
        if (version == "2.0.0") {
            EXPECT_EQ(readAll(agent()), "old agent") << step;
            EXPECT_EQ(readAll(app() + "/old.txt"), "old") << step;
        } else {
            EXPECT_EQ(version, "3.1.22") << step;
            EXPECT_EQ(readAll(agent()), "new agent") << step;
            EXPECT_EQ(readAll(app() + "/a.txt"), "new a") << step;
        }
        // A whole 3.1.22 is on trial, with 2.0.0 as its backup.
        CoreTrial trial;
        // The two go together: a restored 2.0.0 must have no trial and no backup, since a later
        // cycle start could act on them, while 3.1.22 must still have its way back.
        EXPECT_EQ(readCoreTrial(trial), version == "3.1.22") << step;
        EXPECT_EQ(pathExists(app() + ".old"), version == "3.1.22") << step;
        EXPECT_FALSE(pathExists(app() + "/.vessolin-agent-backup")) << step;
        // The staged files are cleaned up in both outcomes, including passes where the process
        // ended before the update could do so itself.
        EXPECT_FALSE(pathExists(file(".vessolin-update-staging"))) << step;
    }
}

}  // namespace

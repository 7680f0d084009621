// The utility script runner: which commands run, and that every argument
// reaches the script as it was, with no shell in between. Runs that touch the
// application path or the settings run in a forked child.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "agent/ScriptRunner.h"
#include "common/FileTools.h"
#include "common/TimeTools.h"
#include "common/tests/TestSupport.h"
#include "config/DataHandler.h"
#include "tests/peer/ServiceDouble.h"

using namespace tov_shared;
using service_double::TempDir;
using service_double::readText;
using service_double::writeText;

namespace {

// A tovutil.sh that records its arguments, one line each, and a line "--"
// after each run.
void writeRecordingScript(const std::string& app) {
    ::mkdir(app.c_str(), 0755);
    // The quoted "$@" keeps each argument whole and the brackets show where it begins and ends:
    // one argument "a b" is logged as [a b], two arguments as [a] and [b] on separate lines. The
    // log path is taken from $0, so it lands beside the script whatever the working directory is.
    writeText(app + "/tovutil.sh",
              "#!/bin/sh\nlog=\"$(dirname \"$0\")/args.log\"\n"
              "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$log\"; done\necho -- >> \"$log\"\n");
    ::chmod((app + "/tovutil.sh").c_str(), 0755);
}

// Runs the body in a forked child and returns its result as the exit code. A gtest failure
// recorded in the child would be lost to the parent, so bodies report by number. An exit code
// keeps only the low 8 bits, so results have to stay within 0 to 255.
int inChild(const std::function<int()>& body) {
    // Text still held in stdio buffers would be copied by the fork and could be written twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // This value stays when the body throws, which keeps an exception apart from the small
        // codes the bodies return themselves.
        int code = 124;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and is reported as -1, which matches no expected
    // value.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(ScriptRunnerTest, AcceptanceRule) {
    // The script name is matched without regard to case and must be there in full from the first
    // character: "tovu" is too short and a leading space is refused. A path after the name is
    // refused ("tovutil/../../bin/sh"), while "../x" is accepted as an argument, since it does not
    // choose the program.
    struct Case {
        const char* command;
        bool accepted;
    } cases[] = {
        {"tovutil.sh health", true},
        {"TOVUTIL.SH folders pc", true},
        {"tovutil", true},
        {"tovu", false},
        {"", false},
        {"other.sh health", false},
        {" tovutil.sh", false},
        {"tovutil/../../bin/sh -c id", false},
        {"tovutil.sh ../x", true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.accepted, ScriptRunner::isAcceptedCommand(c.command)) << c.command;
}

TEST(ScriptRunnerTest, NamesWithQuotesAndDollarArriveIntact) {
    TempDir dir;
    const std::string app = dir.file("app");
    writeRecordingScript(app);
    // A shell would expand $HOME, run the backtick and $( ) parts and split at the semicolon. The
    // text can only arrive unchanged as one element of the argument list.
    const std::string name = "Ann \"Q\" O'Neil $HOME `id` $(id) ; rm -rf x";
    const int code = inChild([&] {
        tov_shared::testing_support::useAppFolder(app);
        const std::vector<std::string> words = ScriptRunner::buildScriptCommand("tovutil.sh  folders pc", name);
        // Four words are the script's full path, "folders", "pc" and the user argument. The double
        // space in the command must not produce an empty fifth word.
        if (words.size() != 4 || words[0] != app + "/tovutil.sh") return 1;
        CommandLine line(words[0]);
        for (size_t i = 1; i < words.size(); ++i) line.arg(words[i]);
        char buffer[4096];
        return FileTools::runCommand(line, buffer, sizeof(buffer), nullptr, std::string());
    });
    ASSERT_EQ(0, code);
    EXPECT_EQ("[folders]\n[pc]\n[user=" + name + "]\n--\n", readText(app + "/args.log"));
    // A blank command gives no words at all, not a list holding just the user argument.
    EXPECT_TRUE(ScriptRunner::buildScriptCommand("   ", name).empty());
}

// A refused command only changes this run: the status command, which only
// reads, must never rewrite the administrator's configuration file.
TEST(ScriptRunnerTest, RefusedCommandRunsTheDefaultAndLeavesTheSettings) {
    // expectedArgs is the whole log of one run, so it also shows that the script ran once. A
    // refused command is expected to log the arguments of the default one.
    struct Case {
        const char* command;
        const char* expectedArgs;
        bool refused;
    } cases[] = {
        {"TOVUTIL.sh health", "[health]\n[user=default]\n--\n", false},
        {"tovu", "[resources]\n[user=default]\n--\n", true},
        {"", "[resources]\n[user=default]\n--\n", true},
        {"evil.sh resources", "[resources]\n[user=default]\n--\n", true},
        {"tovutil/../evil.sh", "[resources]\n[user=default]\n--\n", true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string app = dir.file("app");
        writeRecordingScript(app);
        // File names are case-sensitive, so the script has to exist under the spelling used in the
        // command.
        if (std::string(c.command).rfind("TOVUTIL", 0) == 0) {
            // The script name's letter case is the command's.
            ::rename((app + "/tovutil.sh").c_str(), (app + "/TOVUTIL.sh").c_str());
        }
        const int code = inChild([&] {
            tov_shared::testing_support::useAppFolder(app);
            // This value differs from the tested commands and from the default, so any write to
            // the setting during the run would show in the last check.
            DataHandler::getSettings()->setResourceScript("changed resources");
            std::string command = c.command;
            std::atomic<int64_t> lastRun{0};
            const int64_t before = TimeTools::nowMicros();
            ScriptRunner::runHelperScript(nullptr, command, lastRun, ScriptRunner::DEFAULT_RESOURCES_COMMAND);
            if (lastRun < before) return 1;
            // The command is passed by reference and replaced when refused: "tovu" must come back
            // as the default command, while "TOVUTIL.sh health" must not. Codes 1, 2 and 3 tell
            // which of the three checks failed.
            if (c.refused != (command == ScriptRunner::DEFAULT_RESOURCES_COMMAND)) return 2;
            return DataHandler::getSettings()->getResourceScript() == "changed resources" ? 0 : 3;
        });
        EXPECT_EQ(0, code) << c.command;
        EXPECT_EQ(c.expectedArgs, readText(app + "/args.log")) << c.command;
        EXPECT_FALSE(std::filesystem::exists(dir.file(".vessolin-config"))) << c.command;
    }
}

TEST(ScriptRunnerTest, LastRunIsSetWhenTheScriptIsMissing) {
    TempDir dir;
    const int code = inChild([&] {
        // This folder is never created, so there is no script to start. The time must still be
        // set, and an exception from the call would show as exit code 124.
        tov_shared::testing_support::useAppFolder(dir.file("none"));
        std::string command = "tovutil.sh health";
        std::atomic<int64_t> lastRun{0};
        const int64_t before = TimeTools::nowMicros();
        ScriptRunner::runHelperScript(nullptr, command, lastRun, "tovutil.sh health");
        return lastRun >= before ? 0 : 1;
    });
    EXPECT_EQ(0, code);
}

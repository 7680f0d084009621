/*
 * Runs real commands through FileTools::runCommand and runCommandAs and checks the result code,
 * the output lines and the log. A command's own status comes back as it is, a death by signal as
 * 128 plus the signal, a program that cannot be run as 126 or 127, a time-out as COMMAND_TIMED_OUT
 * and a refused call as -1. Two helpers cover the two ways to start a command, as shell text or as
 * an argument vector. Tests that read the log set the logger up inside a forked child, so the test
 * process keeps its own.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/FileTools.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"

using namespace tov_shared;
using tov_shared::testing_support::runForked;

using tov_shared::testing_support::TempDir;
using tov_shared::testing_support::readAll;

namespace {

// The buffer size is a parameter because runCommand returns output in pieces of at most bufferSize
// - 1 characters, which the long-line test measures.
int runShell(const std::string& command, std::vector<std::string>* lines = nullptr,
             int64_t timeoutMillis = FileTools::DEFAULT_COMMAND_TIMEOUT_MILLIS,
             int bufferSize = 4096) {
    std::vector<char> buffer(static_cast<size_t>(bufferSize));
    return FileTools::runCommand(command, "r", buffer.data(), bufferSize, lines, "", true,
                                 nullptr, timeoutMillis);
}

// The argument vector needs no mode and passes through no shell, so arguments need no quoting
// here.
int runArgv(const CommandLine& command, std::vector<std::string>* lines = nullptr,
            int64_t timeoutMillis = FileTools::DEFAULT_COMMAND_TIMEOUT_MILLIS) {
    char buffer[4096];
    return FileTools::runCommand(command, buffer, sizeof(buffer), lines, "", true, nullptr,
                                 timeoutMillis);
}

// Each line keeps its own line feed, so joining without a separator gives back the exact output.
std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l;
    return all;
}

TEST(RunCommandTest, ExitStatusOfShellCommands) {
    // In the last two commands $$ is the shell itself, so it dies by the signal: KILL gives 128 +
    // 9 = 137 and SEGV 128 + 11 = 139.
    const struct {
        const char* command;
        int status;
    } cases[] = {
        {"true", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"no-such-command-vessolin", 127},
        {"kill -KILL $$", 128 + SIGKILL},
        {"kill -SEGV $$", 128 + SIGSEGV},
    };
    for (const auto& c : cases) EXPECT_EQ(runShell(c.command), c.status) << c.command;
}

TEST(RunCommandTest, ExitStatusOfArgumentVectors) {
    EXPECT_EQ(runArgv(CommandLine("sh").args({"-c", "exit 7"})), 7);
    EXPECT_EQ(runArgv(CommandLine("/bin/true")), 0);
    // A bare name that the search path lacks and a full path that does not exist must give the
    // same 127 a shell would.
    EXPECT_EQ(runArgv(CommandLine("no-such-command-vessolin")), 127);
    EXPECT_EQ(runArgv(CommandLine("/nonexistent/tool")), 127);
    // A command ended by a signal is never reported as a clean 0.
    EXPECT_EQ(runArgv(CommandLine("sh").args({"-c", "kill -TERM $$"})), 128 + SIGTERM);
    TempDir dir;
    // The temporary stream is destroyed at the end of this statement, so the text is written and
    // the file closed before it is run.
    std::ofstream(dir / "plain.txt") << "not a program";
    ::chmod((dir / "plain.txt").c_str(), 0644);
    // Mode 0644 has no execute bit at all, so the kernel refuses the file even to root: found but
    // not runnable is 126, not 127.
    EXPECT_EQ(runArgv(CommandLine(dir / "plain.txt")), 126);
}

TEST(RunCommandTest, ErrorOutputIsMergedInOrder) {
    std::vector<std::string> lines;
    EXPECT_EQ(runShell("echo out; echo err >&2; echo out2", &lines), 0);
    // This order holds only when both outputs go into one pipe; two pipes read apart could deliver
    // err before or after both others.
    EXPECT_EQ(lines, (std::vector<std::string>{"out\n", "err\n", "out2\n"}));
    lines.clear();
    EXPECT_EQ(runShell("no-such-command-vessolin", &lines), 127);
    EXPECT_NE(joined(lines).find("not found"), std::string::npos) << joined(lines);
    lines.clear();
    // GNU ls returns 2 when an argument named on its command line cannot be reached.
    EXPECT_EQ(runArgv(CommandLine("ls").arg("/nonexistent-vessolin"), &lines), 2);
    EXPECT_NE(joined(lines).find("nonexistent-vessolin"), std::string::npos);
}

TEST(RunCommandTest, EmptyLinesAreListedButNotLogged) {
    TempDir dir;
    runForked([&] {
        // The log settings belong to the whole process, so they are changed in a child and end
        // with it.
        ZLog::setCustomLogPath(dir.path);
        ZLog::init("t", true, false, LOG_INFO, 3, 1 << 20);
        std::vector<std::string> lines;
        EXPECT_EQ(runShell("printf 'one\\n\\ntwo\\n'", &lines), 0);
        EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "\n", "two\n"}));
        // Lines are queued before they are written, so the file is complete only after the flush.
        ZLog::flush();
        std::string log = readAll(dir / "t.0.log");
        // Lines the parent queued before the fork come first.
        log = log.substr(log.find("Process starting: printf"));
        int outputLines = 0;
        std::istringstream in(log);
        // Each logged output line carries this marker, and the comparison adds 1 or 0. The caller
        // got three lines, the empty one is not logged, and so 2 remain.
        for (std::string l; std::getline(in, l);) outputLines += l.find(">    ") != std::string::npos;
        EXPECT_EQ(outputLines, 2) << log;
    });
}

TEST(RunCommandTest, LongLinesArriveInBufferSizedChunks) {
    // 10000 characters and a line feed, then a last line without one.
    struct Case {
        // A piece holds at most bufferSize - 1 characters, as one place is kept for the
        // terminator. With 4096 the 10001 characters of the first line split into 4095 + 4095 +
        // 1811, and tail follows with 4. With 2 each of the 10005 characters comes alone.
        int bufferSize;
        std::vector<size_t> chunkSizes;
    } cases[] = {
        {4096, {4095, 4095, 1811, 4}},
        {32768, {10001, 4}},
        {2, std::vector<size_t>(10005, 1)},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        EXPECT_EQ(runShell("head -c 10000 /dev/zero | tr '\\0' x; echo; printf tail", &lines,
                           FileTools::DEFAULT_COMMAND_TIMEOUT_MILLIS, c.bufferSize),
                  0);
        // This must be an ASSERT, because the loop below indexes lines by the expected count.
        ASSERT_EQ(lines.size(), c.chunkSizes.size()) << c.bufferSize;
        for (size_t i = 0; i < c.chunkSizes.size(); ++i) EXPECT_EQ(lines[i].size(), c.chunkSizes[i]);
        // The line feed is at offset 10000, so it falls in piece 10000 / (bufferSize - 1): 2 for
        // 4096, 0 for 32768 and 10000 for 2. It must be that piece's last character, since a piece
        // never runs on into the next line.
        EXPECT_EQ(lines[10000 / std::max(1, c.bufferSize - 1)].back(), '\n');
        EXPECT_EQ(joined(lines), std::string(10000, 'x') + "\ntail");
    }
}

TEST(RunCommandTest, MaskHidesTheSecretInCommandAndOutput) {
    TempDir dir;
    runForked([&] {
        ZLog::setCustomLogPath(dir.path);
        ZLog::init("t", true, false, LOG_INFO, 3, 1 << 20);
        const std::string secret = "S3cr3t-pw";
        char buffer[4096];
        std::vector<std::string> lines;
        // The secret occurs twice in the command and twice in its output, so a mask that stopped
        // at the first match would fail here.
        EXPECT_EQ(FileTools::runCommand("echo " + secret + " and " + secret, "r", buffer,
                                        sizeof(buffer), &lines, secret),
                  0);
        // The command ran unchanged and the caller gets the real output.
        EXPECT_EQ(lines, (std::vector<std::string>{secret + " and " + secret + "\n"}));
        // Here the secret is only the end of an argument, so it must be matched inside the text:
        // user%S3cr3t-pw is logged as user%<masked>. The output is logged although no list of
        // lines is asked for.
        EXPECT_EQ(FileTools::runCommand(CommandLine("echo").arg("-U").arg("user%" + secret), buffer,
                                        sizeof(buffer), nullptr, secret),
                  0);
        ZLog::flush();
        const std::string log = readAll(dir / "t.0.log");
        // The whole file is searched, so a line of any kind that shows the secret fails the test.
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
        EXPECT_NE(log.find("Process starting: echo <masked> and <masked>"), std::string::npos) << log;
        EXPECT_NE(log.find(">    <masked> and <masked>\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Process complete: echo <masked> and <masked> returned code: 0"),
                  std::string::npos);
        EXPECT_NE(log.find("Process starting: echo -U user%<masked>"), std::string::npos) << log;
        EXPECT_NE(log.find(">    -U user%<masked>\n"), std::string::npos) << log;
    });
}

TEST(RunCommandTest, TimeoutKillsTheWholeProcessGroup) {
    TempDir dir;
    const std::string pidFile = dir / "pid";
    std::vector<std::string> lines;
    const auto started = std::chrono::steady_clock::now();
    // The background sleep holds the output open and is a member of the group.
    int status = runShell("sleep 30 & echo $! > '" + pidFile + "'; echo started; sleep 30", &lines, 500);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(status, FileTools::COMMAND_TIMED_OUT);
    // The bound lies between the time-out of half a second and the 30-second sleeps, so a call
    // that waited for either sleep to end would exceed it.
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    // What was printed before the time-out must still reach the caller.
    EXPECT_EQ(lines, (std::vector<std::string>{"started\n"}));
    // Stays 0 when the pid file is missing or empty, which the assertion then catches.
    pid_t background = 0;
    std::ifstream(pidFile) >> background;
    ASSERT_GT(background, 0);
    bool gone = false;
    // A killed process does not vanish at once, so the test looks up to 200 times, 10 ms apart,
    // for about 2 seconds in all.
    for (int i = 0; i < 200 && !gone; ++i) {
        // Reaped by init or a zombie awaiting it: either way no longer sleeping.
        std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
        std::string pidText, comm, state;
        // The stat line starts with the pid, the name in brackets and the state. Three reads are
        // enough because (sleep) has no blank in it; a file that is gone makes them fail, which
        // counts as gone too.
        gone = !(stat >> pidText >> comm >> state) || state == "Z";
        if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone) << "background process " << background << " survived the time-out";

    // A command that closes its output but goes on running is timed out too.
    EXPECT_EQ(runArgv(CommandLine("sh").args({"-c", "exec >/dev/null 2>&1; sleep 30"}), nullptr, 300),
              FileTools::COMMAND_TIMED_OUT);
    // Within the limit nothing changes.
    EXPECT_EQ(runShell("sleep 0.1; exit 4", nullptr, 10000), 4);
}

TEST(RunCommandTest, ShellMetacharactersInArgumentsPassUntouched) {
    TempDir dir;
    // A shell that saw this name would run three touch commands and redirect output to x.txt, so
    // each way of leaking leaves its own file.
    const std::string name = "a b;touch pwned;$(touch pwned2)`touch pwned3`'\"*&|>x.txt";
    const std::string path = dir / name;
    std::ofstream(path) << "content\n";
    std::vector<std::string> lines;
    // Run from the folder, so a relative "touch" would land beside the file.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    EXPECT_EQ(runArgv(CommandLine("cat").arg(path), &lines), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"content\n"}));
    lines.clear();
    EXPECT_EQ(runArgv(CommandLine("ls").arg(dir.path), &lines), 0);
    // Output that goes to a pipe is not quoted by ls, so the raw name appears. A single line also
    // shows that no other visible entry was made in the folder.
    EXPECT_EQ(lines, (std::vector<std::string>{name + "\n"}));
    for (const char* planted : {"pwned", "pwned2", "pwned3", "x.txt"}) {
        struct stat st;
        EXPECT_NE(::stat((dir / planted).c_str(), &st), 0) << planted;
    }
    // The working folder belongs to the whole process, so it is put back for later tests and
    // before the temporary folder goes.
    EXPECT_EQ(::chdir(cwd), 0);
}

TEST(RunCommandTest, CommandLineDisplayQuotesForTheLogOnly) {
    EXPECT_EQ(CommandLine("smbclient").arg("-L").arg("srv").toString(), "smbclient -L srv");
    // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote
    // added and the text reopened. The empty argument shows as '' so that it is not lost from
    // view.
    EXPECT_EQ(CommandLine("cat").arg("a b").arg("it's").arg("").toString(),
              "cat 'a b' 'it'\\''s' ''");
    // The vector that is executed holds the plain arguments without any quoting.
    EXPECT_EQ(CommandLine("x").args({"1", "2"}).argv(), (std::vector<std::string>{"x", "1", "2"}));
}

// A tool for an account runs as that account for good: its uid, primary
// group and own groups (real, effective and saved), no capability left, in
// its work folder with HOME and TMPDIR there; never as root.
TEST(RunCommandTest, AccountToolRunsAsTheAccountInItsFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    User alice("vtest_alice", "Alice-Pass-1", "", false);
    if (!alice.isAuthenticated()) GTEST_SKIP() << "no test accounts (scripts/make-fixtures.sh)";
    TempDir home;
    // Root makes the folder, and the account could not enter it otherwise, as the closed folder
    // further down shows.
    ASSERT_EQ(::chown(home.path.c_str(), alice.getUid(), alice.getGid()), 0);
    // The account's groups are read from the thread while it acts as the account. The thread goes
    // back to its own identity before any command is started, so the drop to the account is the
    // work of runCommandAs.
    alice.impersonate();
    const AccountIdentity account = AccountIdentity::ofCallingThread();
    User::revertThreadIdentity();

    // The order of the commands fixes the order of the expected lines. The last four come in the
    // order of /proc/self/status, not of the pattern, so CapPrm precedes CapEff.
    const CommandLine probe = CommandLine("sh").args(
        {"-c", "id -u; id -g; id -G; pwd; echo \"$HOME $TMPDIR\"; grep -E '^(Uid|Gid|CapEff|CapPrm):' /proc/self/status"});
    std::vector<std::string> lines;
    char buffer[4096];
    ASSERT_EQ(FileTools::runCommandAs(probe, account, home.path, buffer, sizeof buffer, &lines, "", 10000), 0);
    // The group line is copied from the output because its order is not fixed; its content is
    // compared as a sorted set below. The size check keeps a short output from being indexed past
    // its end.
    std::string groups = lines.size() > 2 ? lines[2] : "";
    const std::string uid = std::to_string(alice.getUid());
    const std::string gid = std::to_string(alice.getGid());
    const std::vector<std::string> expected = {
        uid + "\n",
        gid + "\n",
        groups,
        home.path + "\n",
        home.path + " " + home.path + "\n",
        "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n",
        "Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n",
        "CapPrm:\t0000000000000000\n",
        "CapEff:\t0000000000000000\n",
    };
    EXPECT_EQ(lines, expected);
    // The account's own groups, as the thread had them, and no other.
    std::istringstream listed(groups);
    std::vector<gid_t> seen;
    for (gid_t g; listed >> g;) seen.push_back(g);
    std::vector<gid_t> own = account.groups;
    // id -G also lists the primary group, which the account's group list may lack, so it is added
    // before the comparison.
    if (std::find(own.begin(), own.end(), account.gid) == own.end()) own.push_back(account.gid);
    std::sort(seen.begin(), seen.end());
    std::sort(own.begin(), own.end());
    EXPECT_EQ(seen, own);
    // Group 0 would be one kept from the root process that started the tool.
    EXPECT_EQ(std::find(seen.begin(), seen.end(), 0u), seen.end());

    // Its group still goes at the time-out, and a program that is missing
    // or refused says so as a spawn would.
    EXPECT_EQ(FileTools::runCommandAs(CommandLine("sh").args({"-c", "sleep 30 & sleep 30"}), account, home.path,
                                      buffer, sizeof buffer, nullptr, "", 300),
              FileTools::COMMAND_TIMED_OUT);
    EXPECT_EQ(FileTools::runCommandAs(CommandLine("/nonexistent/no-such-tool-vessolin"), account, home.path, buffer,
                                      sizeof buffer, nullptr, "", 10000),
              127);
    // A folder the account cannot enter is no place to start.
    TempDir closed;
    // The program itself could be run by anyone; only the start folder fails, and the code is the
    // same 126 as for a file that may not be executed.
    EXPECT_EQ(FileTools::runCommandAs(CommandLine("true"), account, closed.path, buffer, sizeof buffer, nullptr,
                                      "", 10000),
              126);

    // The process's own identity is no account: nothing starts.
    const std::string marker = home / "ran";
    // Only the uid differs from the working account, so the refusal can rest on nothing else. The
    // marker file shows that the program did not run, which the code alone would not prove.
    AccountIdentity root = account;
    root.uid = 0;
    EXPECT_EQ(FileTools::runCommandAs(CommandLine("touch").arg(marker), root, home.path, buffer, sizeof buffer,
                                      nullptr, "", 10000),
              -1);
    EXPECT_FALSE(testing_support::pathExists(marker));
}

TEST(RunCommandTest, BadArgumentsDoNotStartAnything) {
    char buffer[4];
    EXPECT_EQ(FileTools::runCommand("true", "r", nullptr, 4096, nullptr, ""), -1);
    // A buffer of one character has room for the terminator only, so no output could ever be read
    // through it.
    EXPECT_EQ(FileTools::runCommand("true", "r", buffer, 1, nullptr, ""), -1);
    EXPECT_EQ(FileTools::runCommand("true", "w", buffer, 4, nullptr, ""), -1);
    // An empty program name is refused before a start, with -1 rather than the 127 of a name that
    // is not found.
    EXPECT_EQ(FileTools::runCommand(CommandLine(""), buffer, 4, nullptr, ""), -1);
}

}  // namespace

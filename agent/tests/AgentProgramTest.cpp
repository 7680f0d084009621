// The agent program as a process: start-up, the single-instance lock, the
// command line, the signal shutdown and the updater hand-over.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>

#include "agent/tests/AgentProcess.h"

using namespace agent_test;
using std::chrono::seconds;

namespace {

const seconds START_TIMEOUT(30);
const seconds EXIT_TIMEOUT(30);

// Whether another process holds the flock on the file (false when it is gone).
bool lockHeldElsewhere(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Waits until the agent serves, that is until it waits for SIGINT and SIGTERM.
void expectServing(AgentProcess& agent) {
    ASSERT_TRUE(agent.waitForHandler(SIGTERM, START_TIMEOUT)) << agent.output();
    ASSERT_TRUE(agent.waitForHandler(SIGINT, START_TIMEOUT)) << agent.output();
    // The logger writes on its own thread: wait for the last start-up line, so
    // every earlier one is in the output too.
    ASSERT_TRUE(agent.waitForText(" key(s)", START_TIMEOUT)) << agent.output();
}

void stopWithSignal(AgentProcess& agent, int signal) {
    ASSERT_EQ(::kill(agent.pid(), signal), 0);
    const int status = agent.waitExit(EXIT_TIMEOUT);
    ASSERT_NE(status, -1) << "agent did not end: " << agent.output();
    EXPECT_EQ(exitStatusOf(status), 0) << agent.output();
}

}  // namespace

class AgentSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(AgentSignalTest, SignalEndsWithFullShutdownAndReleasesTheLock) {
    AgentInstall install;
    AgentProcess agent(install, {"update=false", "detached=false"});
    expectServing(agent);

    const std::string started = agent.output();
    EXPECT_NE(started.find("File lock secured: " + install.lockPath), std::string::npos) << started;
    EXPECT_NE(started.find("Found 0 key(s)"), std::string::npos) << started;
    EXPECT_TRUE(lockHeldElsewhere(install.lockPath));

    stopWithSignal(agent, GetParam());

    const std::string out = agent.output();
    const size_t released = out.find("Exclusive file lock released");
    const size_t goodbye = out.find("Shutdown complete. Goodbye.");
    ASSERT_NE(released, std::string::npos) << out;
    ASSERT_NE(goodbye, std::string::npos) << out;
    EXPECT_LT(released, goodbye);
    EXPECT_EQ(countOf(out, "Shutdown complete. Goodbye."), 1u);
    EXPECT_FALSE(std::filesystem::exists(install.lockPath)) << "lock file left behind";
    EXPECT_FALSE(lockHeldElsewhere(install.lockPath));
}

INSTANTIATE_TEST_SUITE_P(Signals, AgentSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGTERM ? std::string("SIGTERM") : std::string("SIGINT");
                         });

// The one slow test: ten lock attempts with nine 3-second pauses.
TEST(AgentProgram, SecondInstanceGivesUpWith247AfterNineWaits) {
    AgentInstall install;
    AgentProcess first(install, {"update=false"});
    expectServing(first);

    AgentProcess second(install, {"update=false"}, "second.out");
    const int status = second.waitExit(seconds(60));
    ASSERT_NE(status, -1) << "second instance did not give up: " << second.output();
    EXPECT_EQ(exitStatusOf(status), 247);

    const std::string out = second.output();
    EXPECT_EQ(countOf(out, "Waiting for lock file to be released... "), 9u) << out;
    EXPECT_EQ(countOf(out, "Error locking file: " + install.lockPath), 10u) << out;
    const size_t lastWait = out.rfind("Waiting for lock file to be released... ");
    const size_t gaveUp = out.find("Multiple instances...exiting");
    ASSERT_NE(gaveUp, std::string::npos) << out;
    EXPECT_GT(gaveUp, lastWait);
    // The full configuration is never read by the instance that gave up.
    EXPECT_EQ(out.find("Found "), std::string::npos) << out;
    EXPECT_EQ(out.find("Shutdown complete"), std::string::npos) << out;

    // The first instance is unaffected and still holds the lock.
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(lockHeldElsewhere(install.lockPath));
    stopWithSignal(first, SIGTERM);
}

TEST(AgentProgram, LockReleasedDuringTheWaitIsTakenAtTheNextAttempt) {
    AgentInstall install;
    const int held = ::open(install.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    AgentProcess agent(install, {});
    ASSERT_TRUE(agent.waitForText("Waiting for lock file to be released... ", START_TIMEOUT)) << agent.output();
    ::close(held);
    expectServing(agent);

    const std::string out = agent.output();
    EXPECT_LE(countOf(out, "Waiting for lock file to be released... "), 2u) << out;
    EXPECT_EQ(out.find("Multiple instances"), std::string::npos) << out;
    EXPECT_NE(out.find("Found 0 key(s)"), std::string::npos) << out;
    EXPECT_TRUE(lockHeldElsewhere(install.lockPath));
    stopWithSignal(agent, SIGTERM);
}

// A stop signal while the agent waits for the lock ends it with status 0
// through the shutdown; the lock it never held stays with its holder.
TEST(AgentProgram, StopSignalDuringTheLockWaitEndsWithStatusZero) {
    AgentInstall install;
    const int held = ::open(install.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    AgentProcess agent(install, {});
    ASSERT_TRUE(agent.waitForText("Waiting for lock file to be released... ", START_TIMEOUT)) << agent.output();
    stopWithSignal(agent, SIGTERM);
    const std::string out = agent.output();
    EXPECT_NE(out.find("Shutdown complete. Goodbye."), std::string::npos) << out;
    EXPECT_EQ(out.find("Exclusive file lock released"), std::string::npos) << out;
    EXPECT_EQ(out.find("Found "), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::exists(install.lockPath));
    EXPECT_TRUE(lockHeldElsewhere(install.lockPath));
    ::close(held);
}

// A failure before serving ends the agent with -1 rather than leaving it
// half started; here the temporary folder named by the environment is missing.
TEST(AgentProgram, StartUpFailureEndsWith255) {
    AgentInstall install;
    AgentProcess agent(install, {}, "agent.out", {"TMPDIR=" + install.path("no-such-folder")});
    const int status = agent.waitExit(EXIT_TIMEOUT);
    ASSERT_NE(status, -1) << agent.output();
    EXPECT_EQ(exitStatusOf(status), 255) << agent.output();
    const std::string out = agent.output();
    EXPECT_NE(out.find("[FATAL]"), std::string::npos) << out;
    EXPECT_NE(out.find("Start-up failed: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Testing to ensure no other instances exist"), std::string::npos) << out;
}

TEST(AgentProgram, ArgumentsAreAppliedLoggedOrIgnored) {
    struct Case {
        const char* argument;
        const char* expected;  // a whole log text that must appear
    };
    const Case cases[] = {
        {"bogus=1", "Unknown argument: bogus=1"},
        {"word", "Unknown argument: word"},
        {"=oops", "Unknown argument: =oops"},
        {" UPDATE = TRUE ", "Streaming updates: enabled"},
        {"update=yes", "Streaming updates: disabled"},
        {"rserver=https://r.example/a=b", "Redirect server override set: https://r.example/a=b"},
        {"TServer = https://t.example ", "Translation server override set: https://t.example\n"},
        {"lserver=https://l.example", "Lookup server override set: https://l.example"},
        {"pkiserver=https://p.example:4007", "PKI server override set: https://p.example:4007"},
        {"ssl=ACCEPT", "SSL certificate forced accept set: 1"},
        {"ssl=maybe", "SSL certificate forced accept set: 0"},
        {"detached=false", nullptr},
    };
    std::vector<std::string> args;
    for (const Case& c : cases) args.push_back(c.argument);

    AgentInstall install;
    AgentProcess agent(install, args);
    expectServing(agent);
    const std::string out = agent.output();

    for (const Case& c : cases) {
        if (c.expected) {
            EXPECT_NE(out.find(c.expected), std::string::npos) << c.argument << "\n" << out;
        }
    }
    EXPECT_NE(out.find("Arguments: " + std::to_string(args.size() + 1) + " listed"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Detached process required"), std::string::npos) << out;
    EXPECT_EQ(out.find("Processing updater upgrade"), std::string::npos) << out;

    stopWithSignal(agent, SIGTERM);
}

TEST(AgentProgram, ConfiguredOverridesWinOverArguments) {
    AgentInstall install;
    writeText(install.path(".vessolin-config"),
              std::string(DEFAULT_CONFIG) +
                  "[override]\n"
                  "rserver=https://configured.example/redirect\n"
                  "ssl=ACCEPT\n",
              0600);
    AgentProcess agent(install, {"rserver=https://argument.example/redirect", "tserver=https://t.example"});
    expectServing(agent);
    const std::string out = agent.output();

    const size_t fromArgument = out.find("Redirect server override set: https://argument.example/redirect");
    const size_t fromConfig = out.rfind("Redirect server override set: https://configured.example/redirect");
    ASSERT_NE(fromArgument, std::string::npos) << out;
    ASSERT_NE(fromConfig, std::string::npos) << out;
    EXPECT_GT(fromConfig, fromArgument);
    EXPECT_EQ(out.rfind("Redirect server override set: "), fromConfig) << "the configuration must win";
    // An empty configured override leaves the argument's value alone.
    EXPECT_EQ(countOf(out, "Translation server override set: "), 1u) << out;
    EXPECT_NE(out.find("SSL certificate forced accept set: 1"), std::string::npos) << out;

    stopWithSignal(agent, SIGTERM);
}

TEST(AgentProgram, DebugFileSelectsDebugConfiguration) {
    AgentInstall install;
    writeText(install.path("debug"), "");
    writeText(install.path(".vessolin-config-debug"), DEFAULT_CONFIG, 0600);
    AgentProcess agent(install, {});
    expectServing(agent);
    const std::string out = agent.output();
    EXPECT_NE(out.find("Config path: " + install.path(".vessolin-config-debug")), std::string::npos) << out;
    const size_t arguments = out.find("Arguments: 1 listed");
    const size_t debug = out.find("Debug settings in effect");
    ASSERT_NE(debug, std::string::npos) << out;
    EXPECT_GT(debug, arguments);
    stopWithSignal(agent, SIGTERM);
}

// ---- updater hand-over ------------------------------------------------------

namespace {

const char* const INSTALLED_UPDATER = "#!/bin/sh\necho installed\n";

// A staged updater that records the process id it runs under and its
// arguments, so the test can tell it replaced the agent in place.
std::string recordingUpdater(const std::string& recordPath) {
    return "#!/bin/sh\necho \"pid=$$ argc=$# args=$*\" > '" + recordPath + "'\n";
}

struct HandoverFixture {
    AgentInstall install;
    std::string staged = install.path("updater");
    std::string installed = install.path("vessolin");
    std::string record = install.path("record");

    HandoverFixture() { writeText(installed, INSTALLED_UPDATER, 0755); }
};

}  // namespace

TEST(UpdaterHandover, StagedUpdaterReplacesInstalledAndRunsInTheAgentsProcess) {
    HandoverFixture f;
    const std::string script = recordingUpdater(f.record);
    writeText(f.staged, script, 0700);

    AgentProcess agent(f.install, {"update=true", "detached=TRUE", "bogus=after"});
    const int status = agent.waitExit(EXIT_TIMEOUT);
    ASSERT_NE(status, -1) << agent.output();
    EXPECT_EQ(exitStatusOf(status), 0) << agent.output();

    EXPECT_EQ(readText(f.record), "pid=" + std::to_string(agent.pid()) + " argc=0 args=\n");
    EXPECT_EQ(readText(f.installed), script);
    EXPECT_FALSE(std::filesystem::exists(f.staged));

    const std::string out = agent.output();
    const char* const inOrder[] = {"Streaming updates: enabled", "Detached process required: TRUE",
                                   "Processing updater upgrade", "Renaming new updater: ",
                                   "Executing new updater in process space"};
    size_t at = 0;
    for (const char* line : inOrder) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << out;
        at = found;
    }
    // Arguments after the hand-over are never looked at; no lock was taken.
    EXPECT_EQ(out.find("Unknown argument: bogus=after"), std::string::npos) << out;
    EXPECT_EQ(out.find("Testing to ensure no other instances exist"), std::string::npos) << out;
}

namespace {

struct RefusedCase {
    const char* name;
    void (*stage)(const HandoverFixture&);
    const char* expected;  // the log text of the refusal
};

void stageScript(const HandoverFixture& f, mode_t mode) {
    writeText(f.staged, recordingUpdater(f.record), 0700);
    ::chmod(f.staged.c_str(), mode);
}

const RefusedCase REFUSED[] = {
    {"GroupWritable", [](const HandoverFixture& f) { stageScript(f, 0770); }, "writable by group or others"},
    {"OtherWritable", [](const HandoverFixture& f) { stageScript(f, 0702); }, "writable by group or others"},
    {"NotExecutable", [](const HandoverFixture& f) { stageScript(f, 0600); }, "not executable by its owner"},
    {"OtherOwner",
     [](const HandoverFixture& f) {
         stageScript(f, 0700);
         ASSERT_EQ(::chown(f.staged.c_str(), 65534, 65534), 0);
     },
     "owned by uid 65534"},
    {"Symlink",
     [](const HandoverFixture& f) {
         const std::string target = f.install.path("real-updater");
         writeText(target, recordingUpdater(f.record), 0700);
         ASSERT_EQ(::symlink(target.c_str(), f.staged.c_str()), 0);
     },
     "cannot open"},
    {"Directory", [](const HandoverFixture& f) { std::filesystem::create_directory(f.staged); },
     "not a regular file"},
    {"Fifo", [](const HandoverFixture& f) { ASSERT_EQ(::mkfifo(f.staged.c_str(), 0700), 0); },
     "not a regular file"},
};

}  // namespace

class UpdaterRefusalTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(UpdaterRefusalTest, NothingIsReplacedAndTheAgentEndsWith255) {
    if (::geteuid() != 0 && std::string(GetParam().name) == "OtherOwner") GTEST_SKIP() << "needs root";
    HandoverFixture f;
    GetParam().stage(f);
    struct stat before;
    ASSERT_EQ(::lstat(f.staged.c_str(), &before), 0);

    AgentProcess agent(f.install, {"detached=true"});
    const int status = agent.waitExit(EXIT_TIMEOUT);
    ASSERT_NE(status, -1) << agent.output();
    EXPECT_EQ(exitStatusOf(status), 255) << agent.output();

    const std::string out = agent.output();
    EXPECT_NE(out.find("[ERROR]"), std::string::npos) << out;
    EXPECT_NE(out.find(GetParam().expected), std::string::npos) << out;
    EXPECT_EQ(out.find("Executing new updater"), std::string::npos) << out;
    EXPECT_EQ(readText(f.installed), INSTALLED_UPDATER);
    struct stat after;
    ASSERT_EQ(::lstat(f.staged.c_str(), &after), 0) << "staged file was moved";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(std::filesystem::exists(f.record)) << "staged file was executed";
}

INSTANTIATE_TEST_SUITE_P(Staged, UpdaterRefusalTest, ::testing::ValuesIn(REFUSED),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(UpdaterHandover, MissingFilesEndWith255BeforeAnythingChanges) {
    struct Case {
        bool staged;
        bool installed;
        const char* expected;
    };
    const Case cases[] = {
        {false, true, "Updater upgrade specified but no upgrader found"},
        {true, false, "Updater upgrade specified but no existing upgrader found"},
    };
    for (const Case& c : cases) {
        AgentInstall install;
        const std::string staged = install.path("updater");
        const std::string installed = install.path("vessolin");
        if (c.staged) writeText(staged, "#!/bin/sh\n", 0700);
        if (c.installed) writeText(installed, INSTALLED_UPDATER, 0755);

        AgentProcess agent(install, {"detached=true"});
        const int status = agent.waitExit(EXIT_TIMEOUT);
        ASSERT_NE(status, -1) << agent.output();
        EXPECT_EQ(exitStatusOf(status), 255) << c.expected;
        const std::string out = agent.output();
        EXPECT_NE(out.find(std::string("[FATAL]")), std::string::npos) << out;
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
        EXPECT_EQ(std::filesystem::exists(staged), c.staged);
        EXPECT_EQ(std::filesystem::exists(installed), c.installed);
        if (c.installed) {
            EXPECT_EQ(readText(installed), INSTALLED_UPDATER);
        }
    }
}

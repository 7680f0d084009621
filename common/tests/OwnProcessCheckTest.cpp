// The end-of-run check of every test binary: a run that leaves a process it
// started fails and the process is ended. The case below runs in a fresh
// copy of this binary.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "common/tests/ChildProcess.h"
#include "common/tests/TestSupport.h"

namespace tov_shared {
namespace testing_support {
namespace {

// A daemon-like leftover: its own session, reparented away from the run.
TEST(OwnProcessCheckCases, DISABLED_LeavesAProcess) {
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        ::setsid();
        if (::fork() == 0) {
            ::execl("/bin/sh", "sh", "-c", "exec sleep 613", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::_exit(0);
    }
    ::waitpid(first, nullptr, 0);
}

bool alive(pid_t pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(OwnProcessCheckTest, ALeftProcessFailsTheRunAndIsEnded) {
    TempDir dir;
    ChildOptions options;
    options.outputPath = dir / "out";
    options.env = {"VESSOLIN_TEST_LEFTOVER_GRACE=1"};
    ChildProcess run({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                      "--gtest_filter=OwnProcessCheckCases.DISABLED_LeavesAProcess"},
                     options);
    EXPECT_EQ(run.waitExitCode(std::chrono::minutes(3)), 1);
    const std::string out = run.output();
    EXPECT_NE(out.find("processes this run started are still running"), std::string::npos) << out;
    const size_t line = out.find("sleep 613");
    ASSERT_NE(line, std::string::npos) << out;
    const size_t start = out.rfind('\n', line) + 1;
    std::istringstream fields(out.substr(start, line - start));
    pid_t pid = 0;
    ASSERT_TRUE(fields >> pid) << out;
    EXPECT_TRUE(waitUntil([&] { return !alive(pid); }, std::chrono::seconds(60)));
    if (alive(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace testing_support
}  // namespace tov_shared

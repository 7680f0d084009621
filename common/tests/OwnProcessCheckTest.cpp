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
// The mark is read from a process's environment as it was at its exec, so
// the case waits until the leftover runs sleep.
TEST(OwnProcessCheckCases, DISABLED_LeavesAProcess) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        ::setsid();
        const pid_t second = ::fork();
        if (second == 0) {
            ::execl("/bin/sh", "sh", "-c", "exec sleep 613", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ssize_t ignored = ::write(fds[1], &second, sizeof second);
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    pid_t leftover = 0;
    ASSERT_EQ(::read(fds[0], &leftover, sizeof leftover), static_cast<ssize_t>(sizeof leftover));
    ::close(fds[0]);
    ::waitpid(first, nullptr, 0);
    EXPECT_TRUE(waitUntil(
        [&] { return readAll("/proc/" + std::to_string(leftover) + "/cmdline") == std::string("sleep\0" "613\0", 10); },
        std::chrono::seconds(60)));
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

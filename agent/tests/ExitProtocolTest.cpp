// requestExit from the main thread and from other threads, each in a forked
// child that plays the agent's main thread: the status the updater would see,
// the log line, and that no static destructor or exit handler runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/ExitProtocol.h"
#include "agent/ProcessState.h"
#include "agent/tests/AgentProcess.h"
#include "common/ZLog.h"

using namespace tov_shared;

namespace {

void markExitHandler() {
    const char text[] = "exit handler ran\n";
    ssize_t ignored = ::write(1, text, sizeof(text) - 1);
    (void)ignored;
}

struct ExitCase {
    const char* name;
    int32_t code;
    bool fromOtherThread;
    bool beforeServing;  // the other thread asks before main_service runs
    int status;          // as the updater sees it
};

// The child's main thread does what the agent's does: it runs main_service
// and, when the run returns with an exit requested, ends with the code.
void runChild(const ExitCase& c) {
    mainthread = currentThreadId();
    ZLog::init("exit-test", false, true, LOG_INFO, 1, 1 << 20);
    std::atexit(markExitHandler);
    ZLOG_INFO << "child started";

    if (!c.fromOtherThread) requestExit(c.code);

    auto work = boost::asio::make_work_guard(main_service);
    std::thread asker([&c] { requestExit(c.code); });
    asker.detach();
    if (c.beforeServing) {
        for (int i = 0; i < 500 && !vzexited.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    main_service.run();
    if (vzexited.load()) endProcess(vzexit_code.load());
    std::_Exit(99);  // the run ended without a request: not expected
}

const ExitCase CASES[] = {
    {"MainThreadZero", 0, false, false, 0},
    {"MainThreadMinusOne", -1, false, false, 255},
    {"MainThreadMinusNine", -9, false, false, 247},
    {"OtherThreadOne", 1, true, false, 1},
    {"OtherThreadZero", 0, true, false, 0},
    {"OtherThreadMinusTen", -10, true, false, 246},
    {"OtherThreadBeforeServing", 1, true, true, 1},
};

}  // namespace

class ExitProtocolTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitProtocolTest, EndsWithTheCodeAndNoExitHandlers) {
    const ExitCase& c = GetParam();
    const tov_shared::testing_support::TempDir folder;
    const std::string dir = folder.path;
    const std::string outPath = dir + "/out";
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(30);
        ::dup2(out, 1);
        ::dup2(out, 2);
        runChild(c);
    }
    ::close(out);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string text = agent_test::readText(outPath);

    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << text;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << text;
    EXPECT_NE(text.find("child started"), std::string::npos) << text;
    EXPECT_EQ(text.find("exit handler ran"), std::string::npos) << text;
    const std::string requested = "Exit requested on main thread, code=" + std::to_string(c.code) + "\n";
    if (c.fromOtherThread) {
        EXPECT_NE(text.find(requested), std::string::npos) << text;
    } else {
        EXPECT_EQ(text.find("Exit requested"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, ExitProtocolTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                             return std::string(info.param.name);
                         });

// Runs a test body in a forked child, for tests that change process-wide
// state (the logger's statics, the settings object). Failures inside the child
// are sent back over a pipe and reported in the parent.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/ZLog.h"

namespace tov_shared {
namespace testing_support {

class ChildFailureCollector : public ::testing::EmptyTestEventListener {
public:
    explicit ChildFailureCollector(int fd) : fd_(fd) {}
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) return;
        std::string text = std::string(result.file_name() ? result.file_name() : "?") + ":" +
                           std::to_string(result.line_number()) + ": " + result.summary() + "\n";
        ssize_t ignored = ::write(fd_, text.data(), text.size());
        (void)ignored;
    }

private:
    int fd_;
};

// Runs body in a child process; returns after the child has ended and every
// failure it saw has been reported here. timeoutSeconds bounds the child.
// The child starts without the log lines the parent had queued.
inline void runForked(const std::function<void()>& body, int timeoutSeconds = 120) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        ZLog::discardQueued();
        ::alarm(static_cast<unsigned>(timeoutSeconds));
        auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
        delete listeners.Release(listeners.default_result_printer());
        listeners.Append(new ChildFailureCollector(fds[1]));
        try {
            body();
        } catch (const std::exception& e) {
            std::string text = std::string("uncaught exception in child: ") + e.what() + "\n";
            ssize_t ignored = ::write(fds[1], text.data(), text.size());
            (void)ignored;
        }
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string failures;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) failures.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child ended abnormally, status " << status;
    EXPECT_TRUE(failures.empty()) << failures;
}

}  // namespace testing_support
}  // namespace tov_shared

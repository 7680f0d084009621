// Runs a test body in a forked child, for tests that change process-wide
// state (the logger's statics, the settings object). Failures inside the child
// are sent back over a pipe and reported in the parent.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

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
    // Close-on-exec: a peer the child starts must not hold the pipe open
    // after the child has ended.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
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
    // Reads until the child has ended and the pipe is drained; a process the
    // child forked without exec may still hold the pipe, so the end of the
    // child, not the pipe's end, finishes the wait.
    std::string failures;
    char buf[4096];
    int status = 0;
    bool ended = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds + 30);
    for (;;) {
        pollfd readable{fds[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, 200);
        if (ready > 0) {
            const ssize_t n = ::read(fds[0], buf, sizeof(buf));
            if (n > 0) {
                failures.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) break;
        }
        if (ended) break;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;  // one more pass drains what is left
            ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
            continue;
        }
        if (std::chrono::steady_clock::now() > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ended = true;
            failures += "child did not end in time\n";
            break;
        }
    }
    ::close(fds[0]);
    if (!ended) ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child ended abnormally, status " << status;
    EXPECT_TRUE(failures.empty()) << failures;
}

}  // namespace testing_support
}  // namespace tov_shared

// Runs a test body in a forked child, for tests that change process-wide
// state (the logger's statics, the settings object). Failures and skips inside
// the child are sent back over a pipe and reported in the parent: a child
// that skips leaves the test skipped there, not passed.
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
#include "common/tests/TestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tov_shared {
namespace testing_support {

// What the child sends: records of a kind letter, the text and a NUL.
constexpr char CHILD_FAILED = 'F';
constexpr char CHILD_SKIPPED = 'S';

inline void sendChildRecord(int fd, char kind, const std::string& text) {
    std::string record = kind + text;
    record.push_back('\0');
    for (size_t at = 0; at < record.size();) {
        const ssize_t n = ::write(fd, record.data() + at, record.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

class ChildFailureCollector : public ::testing::EmptyTestEventListener {
public:
    explicit ChildFailureCollector(int fd) : fd_(fd) {}
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed() && !result.skipped()) return;
        std::string text = std::string(result.file_name() ? result.file_name() : "?") + ":" +
                           std::to_string(result.line_number()) + ": " + result.summary() + "\n";
        sendChildRecord(fd_, result.skipped() ? CHILD_SKIPPED : CHILD_FAILED, text);
    }

private:
    int fd_;
};

// Whether the leak checker finds memory nothing points at any more (false
// without it). A forked child ends with _exit, past the checker's own run at
// exit: a child that must leave no leak asks here.
inline bool leaksFound() {
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

// Runs body in a child process; returns after the child has ended and every
// failure it saw has been reported here (a skip in a child that did not fail
// skips the test here). timeoutSeconds bounds the child.
// The child starts without the log lines the parent had queued.
inline void runForked(const std::function<void()>& body, int timeoutSeconds = 120) {
    int fds[2];
    // Close-on-exec: a peer the child starts must not hold the pipe open
    // after the child has ended.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // A running log consumer is stopped across the fork and started again on
    // both sides: a child would otherwise inherit its state without its
    // thread, and wait for it at the first flush.
    const bool logging = ZLog::isRunning();
    if (logging) ZLog::shutdown();
    pid_t pid = ::fork();
    if (logging) ZLog::restart();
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
            sendChildRecord(fds[1], CHILD_FAILED, std::string("uncaught exception in child: ") + e.what() + "\n");
        }
        // Its lines are written before its own folders go.
        ZLog::shutdown();
        removeThisChildsKeptFolders();
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    // Reads until the child has ended and the pipe is drained; a process the
    // child forked without exec may still hold the pipe, so the end of the
    // child, not the pipe's end, finishes the wait.
    std::string received;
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
                received.append(buf, static_cast<size_t>(n));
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
            received += std::string(1, CHILD_FAILED) + "child did not end in time\n" + '\0';
            break;
        }
    }
    ::close(fds[0]);
    if (!ended) ::waitpid(pid, &status, 0);
    // A record cut short (the child died writing it) counts as a failure.
    std::string failures, skips;
    for (size_t at = 0; at < received.size();) {
        size_t nul = received.find('\0', at);
        if (nul == std::string::npos) nul = received.size();
        const std::string record = received.substr(at, nul - at);
        if (!record.empty()) (record[0] == CHILD_SKIPPED ? skips : failures) += record.substr(1);
        at = nul + 1;
    }
    const bool cleanEnd = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(cleanEnd) << "child ended abnormally, status " << status;
    EXPECT_TRUE(failures.empty()) << failures;
    if (cleanEnd && failures.empty() && !skips.empty()) GTEST_SKIP() << skips;
}

}  // namespace testing_support
}  // namespace tov_shared

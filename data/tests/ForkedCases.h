// Independent cases of a table, each in a forked child of its own, several
// children at once: what runForked does for one body, for many. A case's
// failures are reported in the parent under its name once its child ended;
// a child that skipped without failing skips the test, as runForked does.
//
// Cases run together only where nothing outside the child is shared: each
// makes its own folders, peers and kernel-picked ports. A log read back by a
// case is its own (ChildLog), never the process-wide capture a sibling writes
// to as well.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/ZLog.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"

namespace tov_shared {
namespace data_test {

struct ForkedCase {
    std::string name;
    std::function<void()> body;
};

// This child's log from the call on, in a folder of its own that goes when
// the child ends (after its last line is written). Only inside a forked
// child: the logger is process-wide.
class ChildLog {
public:
    ChildLog() : dir(testing_support::makeTempDir()) {
        testing_support::keepToTheEnd(dir);
        ZLog::setCustomLogPath(dir);
        ZLog::init("test", true, false, LOG_TRACE, 5, 1 << 26);
    }
    ChildLog(const ChildLog&) = delete;
    ChildLog& operator=(const ChildLog&) = delete;
    std::string text() const {
        ZLog::flush();
        return testing_support::readAll(dir + "/test.0.log");
    }

private:
    std::string dir;
};

// How many children run at once: one a core, at least two.
inline size_t forkedCasesAtOnce() {
    return std::max<size_t>(2, std::thread::hardware_concurrency());
}

// Runs every case in a child of its own, at most atOnce children at a time;
// returns when all have ended. timeoutSeconds bounds each child from its
// start.
inline void runForkedAtOnce(const std::vector<ForkedCase>& cases, int timeoutSeconds = 300,
                            size_t atOnce = forkedCasesAtOnce()) {
    using testing_support::CHILD_FAILED;
    using testing_support::CHILD_SKIPPED;
    struct Child {
        const ForkedCase* forked = nullptr;
        pid_t pid = -1;
        int fd = -1;
        int status = 0;
        bool ended = false;
        bool pipeEnded = false;
        std::chrono::steady_clock::time_point limit;
        std::string received;
    };
    std::vector<Child> running;
    size_t next = 0;
    std::string skipped;

    const auto start = [&](const ForkedCase& forked) {
        int fds[2];
        // Close-on-exec: a peer the child starts must not hold the pipe open
        // after the child has ended.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << forked.name << ": no pipe";
            return;
        }
        std::fflush(nullptr);
        // As runForked: the log consumer is stopped across the fork.
        const bool logging = ZLog::isRunning();
        if (logging) ZLog::shutdown();
        const pid_t pid = ::fork();
        if (logging) ZLog::restart();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            ADD_FAILURE() << forked.name << ": fork failed";
            return;
        }
        if (pid == 0) {
            ::close(fds[0]);
            for (const Child& sibling : running) ::close(sibling.fd);
            ZLog::discardQueued();
            ::alarm(static_cast<unsigned>(timeoutSeconds));
            auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
            delete listeners.Release(listeners.default_result_printer());
            listeners.Append(new testing_support::ChildFailureCollector(fds[1]));
            try {
                SCOPED_TRACE(forked.name);
                forked.body();
            } catch (const std::exception& e) {
                testing_support::sendChildRecord(fds[1], CHILD_FAILED,
                                                 forked.name + ": uncaught exception in child: " + e.what() + "\n");
            }
            ZLog::shutdown();
            testing_support::removeThisChildsKeptFolders();
            ::close(fds[1]);
            ::_exit(0);
        }
        ::close(fds[1]);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        Child child;
        child.forked = &forked;
        child.pid = pid;
        child.fd = fds[0];
        child.limit = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds + 30);
        running.push_back(std::move(child));
    };

    // A child is done once it ended and its pipe is drained; a process it
    // forked without exec may still hold the pipe, so the end of the child,
    // not the pipe's end, decides.
    const auto drain = [](Child& child) {
        char buf[4096];
        while (!child.pipeEnded) {
            const ssize_t n = ::read(child.fd, buf, sizeof(buf));
            if (n <= 0) {
                child.pipeEnded = n == 0;
                return;
            }
            child.received.append(buf, static_cast<size_t>(n));
        }
    };
    const auto report = [&](Child& child) {
        ::close(child.fd);
        std::string failures, skips;
        for (size_t at = 0; at < child.received.size();) {
            size_t nul = child.received.find('\0', at);
            if (nul == std::string::npos) nul = child.received.size();
            const std::string record = child.received.substr(at, nul - at);
            if (!record.empty()) (record[0] == CHILD_SKIPPED ? skips : failures) += record.substr(1);
            at = nul + 1;
        }
        const bool cleanEnd = WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
        EXPECT_TRUE(cleanEnd) << child.forked->name << ": child ended abnormally, status " << child.status;
        EXPECT_TRUE(failures.empty()) << child.forked->name << ":\n" << failures;
        if (cleanEnd && failures.empty() && !skips.empty()) skipped += child.forked->name + ": " + skips;
    };

    while (next < cases.size() || !running.empty()) {
        while (next < cases.size() && running.size() < atOnce) start(cases[next++]);
        if (running.empty()) continue;
        std::vector<pollfd> readable;
        for (const Child& child : running)
            if (!child.pipeEnded) readable.push_back({child.fd, POLLIN, 0});
        ::poll(readable.data(), readable.size(), 200);
        for (auto it = running.begin(); it != running.end();) {
            Child& child = *it;
            drain(child);
            if (!child.ended && ::waitpid(child.pid, &child.status, WNOHANG) == child.pid) {
                child.ended = true;
                drain(child);  // what it wrote last
            }
            if (!child.ended && std::chrono::steady_clock::now() > child.limit) {
                ::kill(child.pid, SIGKILL);
                ::waitpid(child.pid, &child.status, 0);
                child.ended = true;
                child.received += std::string(1, CHILD_FAILED) + "child did not end in time\n" + '\0';
            }
            if (child.ended) {
                report(child);
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!skipped.empty() && !::testing::Test::HasFailure()) GTEST_SKIP() << skipped;
}

// Runs body for every row of a table (each row names itself in `name`), a
// forked child a row, several at once.
template <typename Rows, typename Body>
void runRowsAtOnce(const Rows& rows, const Body& body, int timeoutSeconds = 300) {
    std::vector<ForkedCase> cases;
    for (const auto& row : rows) cases.push_back({row.name, [&row, &body] { body(row); }});
    runForkedAtOnce(cases, timeoutSeconds);
}

}  // namespace data_test
}  // namespace tov_shared

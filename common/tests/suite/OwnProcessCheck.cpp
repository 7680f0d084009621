// Linked into every test binary: marks the binary's processes at start and,
// after the last test, fails the run for any of them still alive (they are
// killed then, so a failed run leaves nothing behind either).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/tests/OwnProcesses.h"

namespace tov_shared {
namespace testing_support {
namespace {

class OwnProcessCheck : public ::testing::Environment {
public:
    void TearDown() override {
        const std::string entry = ownerEntry();
        // Processes being stopped get time to end, on a loaded machine too
        // (VESSOLIN_TEST_LEFTOVER_GRACE seconds for the check's own test).
        const char* grace = ::getenv("VESSOLIN_TEST_LEFTOVER_GRACE");
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(grace ? std::atoi(grace) : 60);
        std::vector<MarkedProcess> left = processesWith(entry);
        while (!left.empty() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            left = processesWith(entry);
        }
        std::string listed;
        for (const auto& process : left) {
            listed += "  " + std::to_string(process.pid) + " " + process.commandLine + "\n";
            ::kill(process.pid, SIGKILL);
        }
        EXPECT_TRUE(left.empty()) << "processes this run started are still running:\n" << listed;
    }
};

// Each binary its own mark, also one started by another test binary.
const bool installed = [] {
    const std::string mark = std::to_string(::getpid()) + "." +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    ::setenv(OWNER_VARIABLE, mark.c_str(), 1);
    ::testing::AddGlobalTestEnvironment(new OwnProcessCheck);
    return true;
}();

}  // namespace
}  // namespace testing_support
}  // namespace tov_shared

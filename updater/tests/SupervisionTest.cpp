// The updater's command line and its restart throttle on a fake clock.
#include <gtest/gtest.h>

#include "UpdaterTestSupport.h"
#include "updater/Supervision.h"

using namespace tov_shared;

namespace {

class SupervisionTest : public updater_test::InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        resolved_server.clear();
    }
    void TearDown() override {
        resolved_server.clear();
        InstallationTest::TearDown();
    }
};

TEST_F(SupervisionTest, ArgumentsSetTheServerOverride) {
    struct Case {
        std::vector<const char*> arguments;
        const char* server;
    } cases[] = {
        {{"vessolin", "host=https://u.test/update"}, "https://u.test/update"},
        {{"vessolin", "HOST = https://u.test/a ", "Host=https://u.test/b"}, "https://u.test/b"},
        {{"vessolin", "host=https://u.test/a", "host"}, ""},
        {{"vessolin", "host=https://u.test/a", "service=yes", "other=1", "=x"}, "https://u.test/a"},
        {{"vessolin"}, ""},
    };
    for (const Case& c : cases) {
        resolved_server = "before";
        processArguments(static_cast<int>(c.arguments.size()), c.arguments.data());
        EXPECT_EQ(resolved_server, c.arguments.size() > 1 ? c.server : "before");
    }
}

TEST_F(SupervisionTest, RestartThrottle) {
    const uint64_t now = clock.nowMillis();
    struct Case {
        const char* name;
        std::vector<uint64_t> starts;
        bool permitted;
    } cases[] = {
        {"FourQuickRuns", {now - 4, now - 3, now - 2, now - 1}, true},
        {"FiveQuickRuns", {now - 5, now - 4, now - 3, now - 2, now - 1}, false},
        {"ExactlyTheLimitIsQuick", {now - 600000, now - 480000, now - 360000, now - 240000, now - 120000}, false},
        {"OneLongInterval", {now - 600001, now - 480000, now - 360000, now - 240000, now - 120000}, true},
        {"LongLastRun", {now - 200004, now - 200003, now - 200002, now - 200001, now - 200000}, true},
        {"OlderEntriesDoNotCount", {0, now - 5, now - 4, now - 3, now - 2, now - 1}, false},
        {"ClockSetBack", {now + 10, now + 20, now + 30, now + 40, now + 50}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(isRestartPermitted(c.starts), c.permitted) << c.name;
}

}  // namespace

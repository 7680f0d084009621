// The updater's command line and its restart throttle on a fake clock.
#include <gtest/gtest.h>

#include "UpdaterTestSupport.h"
#include "updater/Supervision.h"

using namespace tov_shared;

namespace {

// Checks two calls that share little but the fixture: one turns command-line arguments into the
// global resolved_server, the other judges from a list of start times whether another restart is
// allowed. Both tests run tables of cases, the second with times relative to the fake clock.
// Because resolved_server outlives a test, it is emptied after the base set-up and again before
// the base tear-down.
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
        // A marker value shows whether the call wrote the variable at all. With only the program
        // name it must stay "before"; a bare "host" must empty the address an earlier argument
        // set.
        resolved_server = "before";
        processArguments(static_cast<int>(c.arguments.size()), c.arguments.data());
        EXPECT_EQ(resolved_server, c.arguments.size() > 1 ? c.server : "before");
    }
}

// An interval runs from one start to the next, the last one to now, and up to 120000 ms is quick.
// Five quick ones in a row refuse the restart. In OneLongInterval the oldest lasts 600001 - 480000
// = 120001 ms, so only four count.
TEST_F(SupervisionTest, RestartThrottle) {
    const uint64_t now = clock.nowMillis();
    struct Case {
        const char* name;
        std::vector<uint64_t> starts;
        bool permitted;
        std::size_t quick;  // quick ends in a row up to now
    } cases[] = {
        {"FourQuickRuns", {now - 4, now - 3, now - 2, now - 1}, true, 4},
        {"FiveQuickRuns", {now - 5, now - 4, now - 3, now - 2, now - 1}, false, 5},
        {"ExactlyTheLimitIsQuick", {now - 600000, now - 480000, now - 360000, now - 240000, now - 120000}, false, 5},
        {"OneLongInterval", {now - 600001, now - 480000, now - 360000, now - 240000, now - 120000}, true, 4},
        {"LongLastRun", {now - 200004, now - 200003, now - 200002, now - 200001, now - 200000}, true, 0},
        {"OlderEntriesDoNotCount", {0, now - 5, now - 4, now - 3, now - 2, now - 1}, false, 5},
        {"ClockSetBack", {now + 10, now + 20, now + 30, now + 40, now + 50}, true, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isRestartPermitted(c.starts), c.permitted) << c.name;
        EXPECT_EQ(quickEndsInARow(c.starts, now), c.quick) << c.name;
        // Decided for a later start: a pause longer than a quick run makes the newest interval long.
        if (c.starts.back() < now) {
            // The newest start is at least 1 ms before now, so its interval becomes 120002 ms or
            // more and breaks the row.
            EXPECT_TRUE(isRestartPermitted(c.starts, now + 120001)) << c.name;
        }
    }
}

}  // namespace

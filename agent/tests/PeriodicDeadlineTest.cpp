// The periodic timer's work driven through a clock of the test's own: the
// idle update test, the LDAP scan and the antivirus freshen, each on its
// period; and the timer thread stopped and joined.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/PeriodicDeadline.h"
#include "config/DataHandler.h"
#include "common/tests/TestSupport.h"

using tov_shared::DataHandler;
using tov_shared::PeriodicDeadline;

namespace {

const uint64_t START = 1700000000000ULL;
const uint64_t SECOND = 1000;
const uint64_t MINUTE = 60 * SECOND;
const uint64_t HOUR = 60 * MINUTE;
const uint64_t TICK = 20 * SECOND;

// A clock that moves only when told; what the hooks were asked to do.
struct FakeWorld {
    uint64_t now = START;
    int devices = 0;
    bool updatesAllowed = true;
    int updateRequests = 0;
    int ldapScans = 0;
    std::vector<std::string> freshens;
    uint64_t ldapScanDuration = 0;  // the clock moves by this during a scan

    PeriodicDeadline::Hooks hooks() {
        PeriodicDeadline::Hooks h;
        h.now = [this] { return now; };
        h.deviceCount = [this] { return devices; };
        h.updatesAllowed = [this] { return updatesAllowed; };
        h.requestUpdate = [this] { ++updateRequests; };
        h.ldapScan = [this] {
            ++ldapScans;
            now += ldapScanDuration;
        };
        h.runFreshen = [this](const std::string& command) {
            freshens.push_back(command);
            return 0;
        };
        return h;
    }
};

class PeriodicDeadlineTest : public ::testing::Test {
protected:
    void SetUp() override { DataHandler::getSettings()->reset(); }
    void TearDown() override { DataHandler::getSettings()->reset(); }

    // Ticks every 20 s up to (and including) the given offset from START.
    void tickUntil(PeriodicDeadline& timer, uint64_t offset) {
        while (world.now + TICK <= START + offset) {
            world.now += TICK;
            timer.performDueWork();
        }
    }

    FakeWorld world;
};

TEST_F(PeriodicDeadlineTest, FirstTickScansAndFreshensButDoesNotUpdate) {
    DataHandler::getSettings()->setAntivirusBuiltinFreshCommand("freshclam --quiet");
    PeriodicDeadline timer(world.hooks());
    tickUntil(timer, TICK);
    EXPECT_EQ(world.ldapScans, 1);
    ASSERT_EQ(world.freshens.size(), 1u);
    EXPECT_EQ(world.freshens[0], "freshclam --quiet");
    EXPECT_EQ(world.updateRequests, 0);
}

struct IdleCase {
    const char* name;
    int devices;
    bool updatesAllowed;
    int expectedRequests;  // within the first five hours
};

class IdleUpdateTest : public PeriodicDeadlineTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleUpdateTest, FiresOnlyIdleAndAllowedEveryTwoHours) {
    world.devices = GetParam().devices;
    world.updatesAllowed = GetParam().updatesAllowed;
    PeriodicDeadline timer(world.hooks());
    tickUntil(timer, 2 * HOUR);  // exactly two hours is not more than two
    EXPECT_EQ(world.updateRequests, 0);
    tickUntil(timer, 5 * HOUR);
    EXPECT_EQ(world.updateRequests, GetParam().expectedRequests);
    // The other periods go on either way: a scan every 30 minutes and a bit.
    EXPECT_GE(world.ldapScans, 9);
}

INSTANTIATE_TEST_SUITE_P(Cases, IdleUpdateTest,
                         ::testing::Values(IdleCase{"NoDeviceAllowed", 0, true, 2},
                                           IdleCase{"DevicePresent", 1, true, 0},
                                           IdleCase{"UpdatesNotAllowed", 0, false, 0}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) { return info.param.name; });

TEST_F(PeriodicDeadlineTest, IdleTestFiresAtTheNextTickOnceTheLastDeviceIsGone) {
    world.devices = 1;
    PeriodicDeadline timer(world.hooks());
    tickUntil(timer, 3 * HOUR);
    EXPECT_EQ(world.updateRequests, 0);
    world.devices = 0;
    tickUntil(timer, 3 * HOUR + TICK);
    EXPECT_EQ(world.updateRequests, 1);
}

TEST_F(PeriodicDeadlineTest, LdapScanRunsAgainOnlyAfterThePeriodSinceTheLastOneEnded) {
    DataHandler::getSettings()->setLdapRefresh(30);
    world.ldapScanDuration = 5 * MINUTE;
    PeriodicDeadline timer(world.hooks());
    tickUntil(timer, TICK);
    ASSERT_EQ(world.ldapScans, 1);  // it ended at START + 20 s + 5 min
    const uint64_t ended = world.now;
    while (world.now < ended + 30 * MINUTE) {
        world.now += TICK;
        timer.performDueWork();
        if (world.now <= ended + 30 * MINUTE) {
            EXPECT_EQ(world.ldapScans, 1) << world.now - ended;
        }
    }
    world.now += TICK;
    timer.performDueWork();
    EXPECT_EQ(world.ldapScans, 2);
}

TEST_F(PeriodicDeadlineTest, EmptyFreshenCommandRunsNothingAndStillRestartsThePeriod) {
    DataHandler::getSettings()->setAntivirusBuiltinFreshHours(24);
    PeriodicDeadline timer(world.hooks());
    tickUntil(timer, TICK);
    EXPECT_TRUE(world.freshens.empty());
    // A command configured now waits for the full period after that tick.
    DataHandler::getSettings()->setAntivirusBuiltinFreshCommand("freshen");
    tickUntil(timer, 24 * HOUR);
    EXPECT_TRUE(world.freshens.empty());
    tickUntil(timer, 24 * HOUR + 2 * TICK);
    EXPECT_EQ(world.freshens.size(), 1u);
}

TEST_F(PeriodicDeadlineTest, FailingFreshenIsIgnoredAndWaitsAFullPeriod) {
    DataHandler::getSettings()->setAntivirusBuiltinFreshCommand("freshen");
    DataHandler::getSettings()->setAntivirusBuiltinFreshHours(1);
    PeriodicDeadline::Hooks hooks = world.hooks();
    int runs = 0;
    hooks.runFreshen = [&runs](const std::string&) -> int {
        ++runs;
        throw std::runtime_error("freshen exploded");
    };
    PeriodicDeadline timer(hooks);
    tickUntil(timer, HOUR);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(world.ldapScans, 2);  // the other work went on
    tickUntil(timer, 2 * HOUR);
    EXPECT_EQ(runs, 2);
}

TEST_F(PeriodicDeadlineTest, RealFreshenCommandRunsThroughTheRunner) {
    const tov_shared::testing_support::TempDir dir;
    const std::string marker = dir.file("ran");
    DataHandler::getSettings()->setAntivirusBuiltinFreshCommand("echo fresh > " + marker);
    PeriodicDeadline::Hooks hooks = PeriodicDeadline::Hooks::system();
    hooks.now = world.hooks().now;
    PeriodicDeadline timer(hooks);
    world.now += TICK;
    timer.performDueWork();
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(PeriodicDeadlineTest, StopEndsAndJoinsTheTimerThread) {
    auto timer = std::make_unique<PeriodicDeadline>(world.hooks());
    timer->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A stop that did not end the run would hang here (the test's time-out).
    timer->stop();
    timer.reset();
    EXPECT_EQ(world.ldapScans, 0);  // the first tick is 20 s away
}

}  // namespace

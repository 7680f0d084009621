// The trigger logic's dispatch of notifications, called as the channel's
// reader calls it: the mailbox for WAKE, the device operations of KILL,
// RESET, DELETE and UPDATE, the commands that do nothing, a disabled device,
// the periodic account validation through PAM, and the NOOP count line.
// Each case runs in a forked child (settings object, logger).
#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "device/DeviceSettings.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "config/DataHandler.h"
#include "ldap/LDAPManager.h"
#include "trigger/TriggerLogic.h"
#include "trigger/tests/FakeDevice.h"

using namespace tov_shared;
using testing_support::runForked;
using std::chrono::milliseconds;

namespace {

const char* const kWake =
    R"({"command":"WAKE","controlHost":"c.test","controlPort":4100,"dataHost":"d.test","dataPort":4200,)"
    R"("controlTimeOut":30000,"dataTimeOut":45000})";

bool fixtureUsersPresent() { return ::getpwnam("vtest_alice") != nullptr; }

// A device's trigger logic, not started: events go straight to notify.
struct Dispatch {
    explicit Dispatch(User* user = nullptr) : settings(user), logic(&mailbox, &settings) {
        settings.setProductionListener(&device);
        settings.setHost(&host, 1);
        logic.setConfig(TriggerConfig("https://127.0.0.1:9/redirect", "", "", 60000, DeviceID("DEV-9"), 0, "",
                                      "Startup"));
    }
    void send(const std::string& line) { logic.notify(TriggerEvent::fromJSON(line), line); }

    // What the mailbox holds now: a waiter gets the package at once, or the
    // abort's empty one after a short while.
    SessionParams taken() {
        auto waiter = std::async(std::launch::async, [this] { return mailbox.wait(); });
        if (waiter.wait_for(milliseconds(300)) != std::future_status::ready) mailbox.abort();
        return waiter.get();
    }

    trigger_test::FakeDevice device;
    trigger_test::FakeHost host{device};
    DeviceSettings settings;
    PersistentTrigger mailbox;
    TriggerLogic logic;
};

bool waitFor(const std::atomic<int>& value, int expected) {
    tov_shared::testing_support::waitUntil([&] { return value.load() >= expected; }, milliseconds(5000));
    return value.load() == expected;
}

void logToFile(const testing_support::TempDir& dir) {
    ZLog::setCustomLogPath(dir.path);
    ZLog::init("t", true, false, LOG_INFO, 5, 1 << 20);
}

std::string logText(const testing_support::TempDir& dir) {
    ZLog::flush();
    return testing_support::readAll(dir / "t.0.log");
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(TriggerDispatchTest, WakeReleasesTheSessionParametersToTheMailbox) {
    runForked([] {
        Dispatch d;
        d.send(kWake);
        const SessionParams p = d.taken();
        ASSERT_TRUE(p.isValid());
        EXPECT_EQ("c.test", p.getControlHost());
        EXPECT_EQ(4100, p.getControlPort());
        EXPECT_EQ("d.test", p.getDataHost());
        EXPECT_EQ(4200, p.getDataPort());
        // The configured device id, not the event's.
        EXPECT_EQ("DEV-9", p.getDeviceID().getID());
        EXPECT_EQ("My PC", p.getDeviceName());
        EXPECT_EQ(30000, p.getControlTimeOut());
        EXPECT_EQ(45000, p.getDataTimeOut());
    });
}

// What each device command does to the device (counted on the fake).
struct CommandCase {
    const char* command;
    int shutdowns;
    int clears;
    int updates;
};

class TriggerDeviceCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(TriggerDeviceCommandTest, ReachesTheDevice) {
    const CommandCase c = GetParam();
    runForked([&] {
        Dispatch d;
        d.send(std::string(R"({"command":")") + c.command + R"(","host":"h.test"})");
        // The close runs on a thread of its own.
        EXPECT_TRUE(waitFor(d.device.shutdowns, c.shutdowns)) << c.command;
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ(c.shutdowns, d.device.shutdowns.load()) << c.command;
        EXPECT_EQ(c.clears, d.device.codeClears.load()) << c.command;
        EXPECT_EQ(c.updates, d.device.updates.load()) << c.command;
        EXPECT_FALSE(d.taken().isValid()) << c.command;
        // A directory command may have started a scan: it ends before the child.
        LDAPManager::getInstance()->shutdown();
    });
}

INSTANTIATE_TEST_SUITE_P(
    Commands, TriggerDeviceCommandTest,
    ::testing::Values(CommandCase{"KILL", 1, 0, 0}, CommandCase{"RESET", 1, 0, 0}, CommandCase{"DELETE", 1, 1, 0},
                      CommandCase{"UPDATE", 0, 0, 1}, CommandCase{"NOOP", 0, 0, 0}, CommandCase{"LOG_GET", 0, 0, 0},
                      CommandCase{"INIT", 0, 0, 0}, CommandCase{"LDAP_ADD", 0, 0, 0},
                      CommandCase{"LDAP_UPDATE", 0, 0, 0}, CommandCase{"LDAP_REMOVE", 0, 0, 0},
                      CommandCase{"LDAP_GET", 0, 0, 0}, CommandCase{"LDAP_SYNC_GET", 0, 0, 0}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.command); });

TEST(TriggerDispatchTest, DisabledDeviceDropsEveryEvent) {
    runForked([] {
        Dispatch d;
        d.device.disabled = true;
        d.send(kWake);
        d.send(R"({"command":"KILL"})");
        d.send(R"({"command":"DELETE"})");
        d.send(R"({"command":"UPDATE"})");
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_FALSE(d.taken().isValid());
        EXPECT_EQ(0, d.device.shutdowns.load());
        EXPECT_EQ(0, d.device.codeClears.load());
        EXPECT_EQ(0, d.device.updates.load());
    });
}

TEST(TriggerDispatchTest, EverySeventySecondNoopIsCountedInTheLogAndSecretsStayOut) {
    runForked([] {
        testing_support::TempDir logs;
        logToFile(logs);
        Dispatch d;
        for (int i = 0; i < 150; ++i) d.send(R"({"command":"NOOP"})");
        d.send(R"({"command":"LOG_GET","password":"s3cret-Pa55","responseURL":"https://r.test/x"})");
        const std::string log = logText(logs);
        EXPECT_EQ(2u, countOf(log, "Total NOOP count=")) << log;
        EXPECT_NE(std::string::npos, log.find("Total NOOP count=72, TriggerEvent command=NOOP")) << log;
        EXPECT_NE(std::string::npos, log.find("Total NOOP count=144, TriggerEvent command=NOOP")) << log;
        EXPECT_NE(std::string::npos, log.find("TriggerEvent command=LOG_GET")) << log;
        EXPECT_NE(std::string::npos, log.find("DeviceID: id=DEV-9")) << log;
        EXPECT_EQ(std::string::npos, log.find("s3cret-Pa55")) << log;
    });
}

// A validation interval of 0 minutes checks the account before every event.
TEST(TriggerDispatchTest, PeriodicValidationPassesForTheAccountAndDropsEventsWhenItFails) {
    if (!fixtureUsersPresent()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    runForked([] {
        testing_support::TempDir logs;
        logToFile(logs);
        DataHandler::getSettings()->setValidate(0);
        {
            User alice("vtest_alice", "Alice-Pass-1", "", false);
            ASSERT_TRUE(alice.isAuthenticated());
            Dispatch d(&alice);
            d.send(kWake);
            EXPECT_TRUE(d.taken().isValid());
        }
        {
            // The account's password was changed behind the agent's back.
            User stale("vtest_alice", "not-alices", "", false);
            Dispatch d(&stale);
            d.send(kWake);
            EXPECT_FALSE(d.taken().isValid());
            // The relaunch thread finds no registered device to replace.
            std::this_thread::sleep_for(milliseconds(300));
        }
        const std::string log = logText(logs);
        EXPECT_EQ(2u, countOf(log, "Periodic security validation check activated")) << log;
        EXPECT_NE(std::string::npos, log.find("Periodic security validation check succeeded for user: ")) << log;
        EXPECT_NE(std::string::npos, log.find("Periodic security validation check FAILED for user: ")) << log;
        EXPECT_EQ(std::string::npos, log.find("Alice-Pass-1")) << log;
    });
}

TEST(TriggerDispatchTest, ValidationWaitsForTheConfiguredInterval) {
    runForked([] {
        testing_support::TempDir logs;
        logToFile(logs);
        DataHandler::getSettings()->setValidate(60);
        Dispatch d;
        d.send(kWake);
        EXPECT_TRUE(d.taken().isValid());
        EXPECT_EQ(std::string::npos, logText(logs).find("Periodic security validation"));
    });
}

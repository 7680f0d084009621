// Device adapters with the fixture users (scripts/make-fixtures.sh) checked
// through PAM: launching enabled and disabled, the registry, relaunching
// (one per device at a time, never a stale adapter), pairing answers, the
// owner password reset, the adapter's account operations and DeviceSettings.
#include <gtest/gtest.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/Desktop.h"
#include "agent/DesktopLauncher.h"
#include "agent/DesktopShares.h"
#include "agent/DeviceHost.h"
#include "common/InstalledInstance.h"
#include "agent/Launcher.h"
#include "agent/ScriptRunner.h"
#include "device/DeviceSettings.h"
#include "agent/tests/ServiceTestSupport.h"
#include "common/Exceptions.h"
#include "common/FileTools.h"
#include "common/TimeTools.h"
#include "common/User.h"
#include "common/local_config.h"
#include "common/tests/LogCapture.h"
#include "config/DataHandler.h"
#include "config/StatusCodeCmd.h"
#include "shared/lightAPI/ResourceType.h"
#include "trigger/TriggerLogic.h"
#include "tests/peer/ServiceDouble.h"
#include "trigger/TriggerLogic.h"

using namespace agent_test;
using namespace tov_shared;

namespace {

const char* const ALICE = "vtest_alice";
const char* const ALICE_PASSWORD = "Alice-Pass-1";

bool fixtureUsersPresent() { return ::getpwnam(ALICE) != nullptr; }

uid_t currentFsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(fd); }
    int fd;
    int port;
};

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fixtureUsersPresent()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
        std::filesystem::create_directory(dir.file("vessolinapp"));
        FileTools::setPaths(dir.file("vessolin.connector"), "vessolinapp");
        DataHandler::getSettings()->reset();
        // The share list runs its folders command for every new device.
        DataHandler::getSettings()->setScript(ScriptRunner::DEFAULT_FOLDERS_COMMAND);
        // The devices' trigger loops run no health script into the tests'
        // script logs: the shared throttle counts from now.
        TriggerLogic::setLastHealthRun(TimeTools::nowMicros());
        // No service sends INIT here: pairing answers come after a short wait.
        TriggerLogic::setInitWaitSeconds(1);
        // Every device's environment check meets a refused connection at once.
        local_config::OVERRIDE_REDIRECT_URL = "https://127.0.0.1:" + std::to_string(refusing.port) + "/r";
        local_config::OVERRIDE_TRANSLATE_URL = "https://127.0.0.1:" + std::to_string(refusing.port) + "/t";
        local_config::OVERRIDE_LOOKUP_URL = "https://127.0.0.1:" + std::to_string(refusing.port) + "/l";
    }
    void TearDown() override {
        TriggerLogic::setInitWaitSeconds(TriggerLogic::DEFAULT_INIT_WAIT_SECONDS);
        for (Desktop* desktop : Desktop::getInstances()) DesktopLauncher::retire(desktop);
        DataHandler::getSettings()->reset();
        local_config::OVERRIDE_REDIRECT_URL.clear();
        local_config::OVERRIDE_TRANSLATE_URL.clear();
        local_config::OVERRIDE_LOOKUP_URL.clear();
    }

    void storeAccount(const std::string& code, const std::string& password, int32_t security = 0) {
        DataHandler::getSettings()->addShare(code, ALICE, password, "", "device-pw", "", "", "", security, "");
    }

    DeviceAdapter* launchAlice(const std::string& code, const std::string& password, bool fallback,
                               int32_t security = 0) {
        return DesktopLauncher::launch(DeviceID(code), ALICE, password, "", "", fallback, security, "Connect");
    }

    // The test's own, installed before any device: it joins the device
    // tasks still under way after the devices are retired.
    DeviceHost host;
    InstalledInstance<DeviceHost>::Scope hostInstalled{host};
    TempDir dir;
    RefusingPort refusing;
};

TEST_F(DesktopTest, ValidUserStartsEnabledAndRegisteredAndTheThreadGetsItsIdentityBack) {
    DeviceAdapter* device = launchAlice("CODE-A", ALICE_PASSWORD, true);
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->isDisabled());
    EXPECT_EQ(device->getDisabledReason(), 0u);
    EXPECT_EQ(Desktop::instanceCount(), 1);
    EXPECT_EQ(Desktop::findDesktop("CODE-A"), device);
    EXPECT_EQ(Desktop::findDesktop("code-a"), nullptr);
    EXPECT_EQ(device->getName().rfind("Test alice@", 0), 0u) << device->getName();
    const auto roots = device->getDeviceRoots();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots.at("Computer"), "/");
    EXPECT_EQ(currentFsuid(), ::geteuid());
}

// The account's resources command runs once per launch, as the account,
// before its device exists; a refused account runs none.
TEST_F(DesktopTest, ALaunchRunsTheResourcesCommandAsTheAccountBeforeTheDeviceIsBuilt) {
    struct Run {
        uid_t fsuid;
        std::string user;
        int devices;
    };
    std::vector<Run> runs;
    StatusCodeCmd::setLastScriptExecute(0);
    StatusCodeCmd::setResourceScriptRunner([&runs](User* user, std::atomic<int64_t>& lastRun) {
        runs.push_back({currentFsuid(), user ? user->getName() : "", Desktop::instanceCount()});
        lastRun.store(0);  // every launch finds the list stale
    });
    DeviceAdapter* device = launchAlice("CODE-S", ALICE_PASSWORD, true);
    EXPECT_EQ(launchAlice("CODE-T", "wrong", false), nullptr);
    StatusCodeCmd::setResourceScriptRunner(nullptr);
    StatusCodeCmd::setLastScriptExecute(0);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].fsuid, ::getpwnam(ALICE)->pw_uid);
    EXPECT_EQ(runs[0].user, ALICE);
    EXPECT_EQ(runs[0].devices, 0);
    EXPECT_EQ(currentFsuid(), ::geteuid());
}

struct LaunchCase {
    const char* name;
    bool validPassword;
    bool fallback;
    int32_t security;
    bool launched;
    uint32_t reason;  // 0: enabled
};

class LaunchCaseTest : public DesktopTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchCaseTest, DisabledReasonOrRefusal) {
    const LaunchCase& c = GetParam();
    DeviceAdapter* device = launchAlice("CODE-X", c.validPassword ? ALICE_PASSWORD : "wrong", c.fallback, c.security);
    EXPECT_EQ(device != nullptr, c.launched);
    EXPECT_EQ(Desktop::instanceCount(), c.launched ? 1 : 0);
    if (device) {
        EXPECT_EQ(device->isDisabled(), c.reason != 0);
        EXPECT_EQ(device->getDisabledReason(), c.reason);
    }
    EXPECT_EQ(currentFsuid(), ::geteuid());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchCaseTest,
    ::testing::Values(LaunchCase{"InvalidUserStartsDisabled", false, true, 0, true, 1},
                      LaunchCase{"InvalidUserRefusedWithoutFallback", false, false, 0, false, 0},
                      LaunchCase{"EnclaveRequired", true, true, 2, true, 2},
                      LaunchCase{"EnclaveReasonWrittenLast", false, true, 2, true, 2}),
    [](const ::testing::TestParamInfo<LaunchCase>& info) { return info.param.name; });

TEST_F(DesktopTest, HostOverrideNamesTheDevice) {
    DataHandler::getSettings()->setHostOverride("nas-override");
    DeviceAdapter* device = launchAlice("CODE-H", ALICE_PASSWORD, true);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getName(), "Test alice@nas-override");
}

TEST_F(DesktopTest, RelaunchWithoutStoredAccountKeepsTheAdapter) {
    DeviceAdapter* device = launchAlice("CODE-R", ALICE_PASSWORD, true);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(DesktopLauncher::relaunch(device, "Connect"), nullptr);
    EXPECT_EQ(Desktop::findDesktop("CODE-R"), device);
    EXPECT_EQ(device->getDeviceID().getID(), "CODE-R");
}

TEST_F(DesktopTest, RelaunchReplacesTheAdapterAndAStalePointerIsRefused) {
    storeAccount("CODE-R", ALICE_PASSWORD);
    DeviceAdapter* old = launchAlice("CODE-R", ALICE_PASSWORD, true);
    ASSERT_NE(old, nullptr);
    DeviceAdapter* fresh = DesktopLauncher::relaunch(old, "Edit");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(Desktop::instanceCount(), 1);
    EXPECT_EQ(Desktop::findDesktop("CODE-R"), fresh);
    EXPECT_FALSE(fresh->isDisabled());
    if (fresh != old) {
        // old is gone; relaunching it again must not touch it.
        EXPECT_EQ(DesktopLauncher::relaunch(old, "Edit"), nullptr);
        EXPECT_EQ(Desktop::instanceCount(), 1);
    }
}

TEST_F(DesktopTest, RelaunchWithAChangedPasswordStartsDisabled) {
    storeAccount("CODE-P", "changed-meanwhile");
    DeviceAdapter* old = launchAlice("CODE-P", ALICE_PASSWORD, true);
    ASSERT_NE(old, nullptr);
    DeviceAdapter* fresh = DesktopLauncher::relaunch(old, "Connect");
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->isDisabled());
    EXPECT_EQ(fresh->getDisabledReason(), 1u);
}

TEST_F(DesktopTest, ConcurrentRelaunchesOfOneDeviceLeaveExactlyOneAdapter) {
    storeAccount("CODE-C", ALICE_PASSWORD);
    DeviceAdapter* old = launchAlice("CODE-C", ALICE_PASSWORD, true);
    ASSERT_NE(old, nullptr);
    std::atomic<int> successes{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            ++ready;
            for (int spin = 0; ready.load() < 4 && spin < 1000000; ++spin) std::this_thread::yield();
            if (DesktopLauncher::relaunch(old, "Connect")) ++successes;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(successes.load(), 1);
    EXPECT_EQ(Desktop::instanceCount(), 1);
    ASSERT_NE(Desktop::findDesktop("CODE-C"), nullptr);
}

TEST_F(DesktopTest, RelaunchAntivirusDisabledWithFalseFlagDoesNothing) {
    storeAccount("CODE-V", ALICE_PASSWORD);
    DeviceAdapter* device = launchAlice("CODE-V", ALICE_PASSWORD, true);
    ASSERT_NE(device, nullptr);
    device->setDisabled(true, Desktop::DISABLED_ANTIVIRUS_UNMET);
    EXPECT_EQ(Desktop::relaunchAntivirusDisabled(false), 0);
    EXPECT_EQ(Desktop::findDesktop("CODE-V"), device);
    EXPECT_EQ(Desktop::relaunchAntivirusDisabled(true), 0);
    Desktop* fresh = Desktop::findDesktop("CODE-V");
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->isDisabled());
}

TEST_F(DesktopTest, AddCodeAnswers) {
    std::string json;
    uint64_t device = 1;
    bool refused = false;
    Desktop::addCode(ALICE, "wrong", "", "", "123456", 0, "New", json, &device, &refused);
    EXPECT_EQ(json, "{ \"result\":false, \"code\":1001 }");
    EXPECT_EQ(device, 0u);
    EXPECT_EQ(Desktop::instanceCount(), 0);
    // The server counts the refusal against the peer.
    EXPECT_TRUE(refused);

    // The translation server refuses the connection: the device keeps the
    // translation's status code, answers with it, and nothing stays.
    device = 1;
    Desktop::addCode(ALICE, ALICE_PASSWORD, "", "", "123456", 0, "New", json, &device, &refused);
    EXPECT_EQ(json, "{ \"result\":false, \"code\":1002 }");
    EXPECT_FALSE(refused);
    EXPECT_EQ(device, 0u);
    EXPECT_EQ(Desktop::instanceCount(), 0);
    EXPECT_EQ(currentFsuid(), ::geteuid());
}

// Refused credentials still run the server environment check once, without
// an account, and launch nothing.
TEST_F(DesktopTest, AddCodeWithRefusedCredentialsStillChecksTheServerEnvironment) {
    auto& log = testing_support::LogCapture::instance();
    log.mark();
    std::string json;
    uint64_t device = 1;
    bool refused = false;
    Desktop::addCode(ALICE, "wrong", "", "", "123456", 0, "New", json, &device, &refused);
    EXPECT_EQ(json, "{ \"result\":false, \"code\":1001 }");
    EXPECT_TRUE(refused);
    EXPECT_EQ(Desktop::instanceCount(), 0);
    const std::string text = log.text();
    EXPECT_EQ(testing_support::countOf(text, "Server environment check failed, returned status=0"), 1u) << text;
}

TEST_F(DesktopTest, ResetOwnerPasswordAnswers) {
    std::string json;
    Desktop::resetOwnerPassword("CODE-Z", ALICE_PASSWORD, "", json);
    EXPECT_EQ(json, "{ \"result\":false, \"code\":1011 }");

    // A stored account without a running adapter changes nothing.
    storeAccount("CODE-Z", "old-password");
    Desktop::resetOwnerPassword("CODE-Z", ALICE_PASSWORD, "", json);
    EXPECT_EQ(json, "{ \"result\":false, \"code\":1011 }");
    EXPECT_EQ(DataHandler::getSettings()->findAccount("CODE-Z")->getUserPassword(), "old-password");

    DataHandler::getSettings()->findAccount("CODE-Z")->setUserDomain("WORKGROUP");
    ASSERT_NE(launchAlice("CODE-Z", "old-password", true), nullptr);
    bool refused = false;
    Desktop::resetOwnerPassword("CODE-Z", "not-alices", "", json, &refused);
    EXPECT_EQ(json, "{ \"result\":false, \"code\":1001 }");
    EXPECT_TRUE(refused);

    Desktop::resetOwnerPassword("CODE-Z", ALICE_PASSWORD, "", json, &refused);
    EXPECT_FALSE(refused);
    // Restarted; no redirect URL arrives without the service connection.
    EXPECT_EQ(json, "{ \"result\":false,\"redirectURL\":\"\" }");
    const auto account = DataHandler::getSettings()->findAccount("CODE-Z");
    EXPECT_EQ(account->getUserPassword(), ALICE_PASSWORD);
    EXPECT_EQ(account->getUserDomain(), "WORKGROUP");
    Desktop* fresh = Desktop::findDesktop("CODE-Z");
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->isDisabled());
    EXPECT_TRUE(std::filesystem::exists(FileTools::getConfigFile("")));
    EXPECT_EQ(currentFsuid(), ::geteuid());
}

// A password that cannot be saved does not stay running either.
TEST_F(DesktopTest, ResetOwnerPasswordThatCannotBeSavedKeepsTheStoredAccount) {
    storeAccount("CODE-W", "old-password");
    DataHandler::getSettings()->findAccount("CODE-W")->setUserDomain("OLDDOMAIN");
    DeviceAdapter* device = launchAlice("CODE-W", "old-password", true);
    ASSERT_NE(device, nullptr);
    DataHandler::setBeforeReplaceHook([](const std::string&) {
        throw std::system_error(ENOSPC, std::generic_category(), "the disk is full");
    });
    std::string json;
    Desktop::resetOwnerPassword("CODE-W", ALICE_PASSWORD, "WORKGROUP", json);
    DataHandler::setBeforeReplaceHook(nullptr);
    EXPECT_EQ(json, "{ \"result\":false, \"code\":1005 }");
    const auto account = DataHandler::getSettings()->findAccount("CODE-W");
    EXPECT_EQ(account->getUserPassword(), "old-password");
    EXPECT_EQ(account->getUserDomain(), "OLDDOMAIN");
    EXPECT_EQ(Desktop::findDesktop("CODE-W"), device);
    EXPECT_EQ(currentFsuid(), ::geteuid());
}

// A pairing whose account cannot be saved leaves no account running.
TEST_F(DesktopTest, PairingThatCannotBeSavedLeavesNoAccount) {
    DeviceAdapter* device = launchAlice("CODE-V", ALICE_PASSWORD, true);
    ASSERT_NE(device, nullptr);
    const std::string before = device->getDeviceID().getID();
    DataHandler::setBeforeReplaceHook([](const std::string&) {
        throw std::system_error(ENOSPC, std::generic_category(), "the disk is full");
    });
    EXPECT_THROW(device->storeConfiguration("CODE-N", "device-pw", nullptr, "", "", "", 0, ""), std::exception);
    DataHandler::setBeforeReplaceHook(nullptr);
    EXPECT_EQ(DataHandler::getSettings()->findAccount("CODE-N"), nullptr);
    EXPECT_EQ(device->getDeviceID().getID(), before);
}

TEST_F(DesktopTest, AdapterAccountOperations) {
    storeAccount("CODE-O", ALICE_PASSWORD);
    DeviceAdapter* device = launchAlice("CODE-O", ALICE_PASSWORD, true);
    ASSERT_NE(device, nullptr);

    EXPECT_EQ(device->getErrorCode(), "");
    device->setErrorCode("1003");
    device->setErrorCode("1007");
    EXPECT_EQ(device->getErrorCode(), "1003");

    EXPECT_TRUE(device->authenticate("device-pw"));
    EXPECT_FALSE(device->authenticate("DEVICE-PW"));
    const std::string config = FileTools::getConfigFile("");
    EXPECT_FALSE(device->setPassword("wrong-old", "new-pw"));
    EXPECT_FALSE(std::filesystem::exists(config)) << "written although the old password was wrong";
    EXPECT_TRUE(device->setPassword("device-pw", "new-pw"));
    EXPECT_TRUE(std::filesystem::exists(config));
    EXPECT_TRUE(device->authenticate("new-pw"));

    // The service refused the device: the pairing goes and the adapter leaves
    // the registry through the Desktop's own shutdown.
    device->codeFailed();
    EXPECT_EQ(DataHandler::getSettings()->findAccount("CODE-O"), nullptr);
    EXPECT_EQ(device->getDeviceID().getID(), "");
    EXPECT_EQ(Desktop::instanceCount(), 0);
    EXPECT_FALSE(device->authenticate("new-pw"));
    delete device;  // retired by nobody else: it left the registry itself
}

// The adapter builds its share list while it is constructed: the folders
// command runs for the account, the list file is read, a "servers"
// collection reaches the adapter's server cache; without a list file the
// fixed list starts with the adapter's own root. Shutting down ends the
// caches.
TEST_F(DesktopTest, ConstructionGeneratesTheShareListOverTheCaches) {
    // The account looks at the folders once the script has run.
    ::chmod(dir.path.c_str(), 0755);
    const std::string app = dir.file("vessolinapp");
    ::chmod(app.c_str(), 0755);
    std::filesystem::create_directory(dir.file("shared"));
    ::chmod(dir.file("shared").c_str(), 0755);
    const std::string list = "{\"shares\":[{\"name\":\"Apps\",\"path\":\"" + dir.file("shared") +
                             "\",\"hideEmpty\":false},{\"collection\":\"Servers\"}]}";
    service_double::writeText(app + "/tovutil.sh",
              "#!/bin/sh\nd=\"$(dirname \"$0\")\"\necho \"$*\" >> \"$d/runs.log\"\n"
              "if [ -f \"$d/next.lst\" ]; then cp \"$d/next.lst\" \"$d/shares.lst\"; fi\n");
    ::chmod((app + "/tovutil.sh").c_str(), 0755);
    service_double::writeText(app + "/next.lst", list);
    // The devices' health reports do not run the script meanwhile.
    TriggerLogic::setLastHealthRun(TimeTools::nowMicros());

    ASSERT_NE(launchAlice("CODE-S", ALICE_PASSWORD, true), nullptr);
    Desktop* desktop = Desktop::findDesktop("CODE-S");
    ASSERT_NE(desktop, nullptr);
    ASSERT_NE(desktop->getShares(), nullptr);
    EXPECT_NE(desktop->getServerCache(), nullptr);
    // The device's trigger thread may run the health command meanwhile; only
    // the folders runs are the share list's.
    const auto foldersRuns = [&app] {
        std::istringstream runs(service_double::readText(app + "/runs.log"));
        std::string kept;
        for (std::string line; std::getline(runs, line);) {
            if (line.rfind("health ", 0) != 0) kept += line + "\n";
        }
        return kept;
    };
    EXPECT_EQ(foldersRuns(), "folders pc user=Test alice\n");
    std::vector<Share> shares = desktop->getShares()->getShares();
    ASSERT_EQ(shares.size(), 1u) << "an empty server cache adds no servers";
    EXPECT_EQ(shares[0].getLabel(), "Apps");
    EXPECT_EQ(shares[0].getPath(), dir.file("shared"));
    EXPECT_EQ(currentFsuid(), ::geteuid());

    // The adapter's shutdown ends its caches; the share list stays until the
    // adapter goes.
    desktop->shutdown();
    EXPECT_EQ(desktop->getServerCache(), nullptr);
    EXPECT_EQ(Desktop::instanceCount(), 0);
    delete desktop;

    // Another device of the account: its own first run, no list file.
    std::filesystem::remove(app + "/next.lst");
    std::filesystem::remove(app + "/shares.lst");
    ASSERT_NE(launchAlice("CODE-T", ALICE_PASSWORD, true), nullptr);
    desktop = Desktop::findDesktop("CODE-T");
    ASSERT_NE(desktop, nullptr);
    EXPECT_EQ(foldersRuns(), "folders pc user=Test alice\nfolders pc user=Test alice\n");
    shares = desktop->getShares()->getShares();
    ASSERT_GE(shares.size(), 2u);
    EXPECT_EQ(shares[0].getLabel(), "Computer");
    EXPECT_EQ(shares[0].getPath(), "/");
    EXPECT_EQ(shares[0].getType(), ResourceType::ROOT);
    bool home = false;
    for (const Share& share : shares) home = home || share.getPath() == "/home/vtest_alice";
    EXPECT_TRUE(home);
}

// ---- lifetimes: one owner retires a device, once --------------------------

// A utility script whose health command marks its start, takes a while and
// marks its end; every other command does nothing.
class SlowHealthTest : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        if (IsSkipped()) return;
        app = dir.file("vessolinapp");
        service_double::writeText(app + "/tovutil.sh",
                                  "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n"
                                  "if [ \"$1\" = health ]; then touch \"$d/health.started\"; sleep 2; "
                                  "touch \"$d/health.done\"; fi\n");
        ::chmod((app + "/tovutil.sh").c_str(), 0755);
        // The next health request runs the script.
        TriggerLogic::setLastHealthRun(TriggerLogic::NOT_A_TIME);
    }
    bool exists(const char* name) const { return std::filesystem::exists(app + "/" + name); }
    // The device's loop is inside the health script.
    bool healthStarted() {
        for (int i = 0; i < 400 && !exists("health.started"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return exists("health.started") && !exists("health.done");
    }
    std::string app;
};

TEST_F(SlowHealthTest, TheHostRunsTheUtilityScriptsHealthCommand) {
    std::atomic<int64_t> lastRun{TriggerLogic::NOT_A_TIME};
    DeviceHost::instance().runHealthScript(nullptr, lastRun);
    EXPECT_TRUE(exists("health.done"));
    EXPECT_NE(lastRun.load(), TriggerLogic::NOT_A_TIME);
}

TEST_F(SlowHealthTest, SecondShutdownReturnsOnlyAfterTheFirstThenTheDeviceIsRetired) {
    DeviceAdapter* device = launchAlice("CODE-H1", ALICE_PASSWORD, true);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(healthStarted());
    Launcher* launcher = device->getLauncher();
    // Each call must return only once the loop has left the script and ended.
    std::atomic<int> returnedEarly{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 2; ++i) {
        stoppers.emplace_back([&] {
            launcher->shutdown();
            if (!exists("health.done")) ++returnedEarly;
        });
    }
    for (auto& t : stoppers) t.join();
    EXPECT_EQ(returnedEarly.load(), 0);
    EXPECT_TRUE(DesktopLauncher::retire(static_cast<Desktop*>(device)));
    EXPECT_EQ(Desktop::instanceCount(), 0);
}

TEST_F(SlowHealthTest, ConcurrentRetirementsOfOneDeviceRetireItOnceAndBothWait) {
    DeviceAdapter* device = launchAlice("CODE-H2", ALICE_PASSWORD, true);
    ASSERT_NE(device, nullptr);
    const uint64_t key = device->getKey();
    ASSERT_TRUE(healthStarted());
    std::atomic<int> retired{0};
    std::atomic<int> returnedEarly{0};
    std::vector<std::thread> retirers;
    for (int i = 0; i < 2; ++i) {
        retirers.emplace_back([&] {
            if (DeviceHost::instance().retireDevice(key)) ++retired;
            if (!exists("health.done") || Desktop::instanceCount() != 0) ++returnedEarly;
        });
    }
    for (auto& t : retirers) t.join();
    EXPECT_EQ(retired.load(), 1);
    EXPECT_EQ(returnedEarly.load(), 0);
    EXPECT_FALSE(DeviceHost::instance().retireDevice(key));
}

TEST_F(DesktopTest, KillFollowedAtOnceByARelaunchLeavesAtMostOneDevice) {
    storeAccount("CODE-K", ALICE_PASSWORD);
    for (int round = 0; round < 5; ++round) {
        DeviceAdapter* device = Desktop::findDesktop("CODE-K");
        if (!device) device = launchAlice("CODE-K", ALICE_PASSWORD, true);
        ASSERT_NE(device, nullptr) << round;
        const uint64_t key = device->getKey();
        // What the dispatch of KILL does, then a relaunch from elsewhere.
        device->getLauncher()->getDeviceSettings()->startBackgroundClose();
        const uint64_t successor = DesktopLauncher::relaunch(key, "Connect");
        // Whoever came second found the device gone; a retirement still
        // under way is waited for.
        EXPECT_FALSE(DeviceHost::instance().retireDevice(key)) << round;
        EXPECT_LE(Desktop::instanceCount(), 1) << round;
        if (successor != 0 && Desktop::findByKey(successor)) {
            EXPECT_EQ(Desktop::findDesktop("CODE-K"), Desktop::findByKey(successor)) << round;
        }
    }
}

TEST_F(DesktopTest, RefusedCodeForgetsThePairingAndRetiresTheDeviceOnce) {
    storeAccount("CODE-F", ALICE_PASSWORD);
    DeviceAdapter* device = launchAlice("CODE-F", ALICE_PASSWORD, true);
    ASSERT_NE(device, nullptr);
    const uint64_t key = device->getKey();
    std::atomic<int> retired{0};
    std::thread other([&] {
        if (DeviceHost::instance().codeFailed(key)) ++retired;
    });
    if (DeviceHost::instance().codeFailed(key)) ++retired;
    other.join();
    EXPECT_EQ(retired.load(), 1);
    EXPECT_EQ(Desktop::instanceCount(), 0);
    EXPECT_EQ(DataHandler::getSettings()->findAccount("CODE-F"), nullptr);
}

TEST_F(DesktopTest, DeviceIdWrittenAndReadFromTwoThreads) {
    DeviceAdapter* device = launchAlice("CODE-I", ALICE_PASSWORD, true);
    ASSERT_NE(device, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string id = device->getDeviceID().getID();
            if (!id.empty() && id != "CODE-I" && id != "CODE-J") ++torn;
            DeviceID registered;
            Desktop::registeredDeviceID(device->getKey(), registered);
            Desktop::findDesktop("CODE-J");
            device->getErrorCode();
        }
    });
    for (int i = 0; i < 20; ++i) {
        device->storeConfiguration("CODE-J", "device-pw", nullptr, "", "", "", 0, "");
        device->setErrorCode("1002");
        device->clearCode();
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(device->getErrorCode(), "1002");
    EXPECT_FALSE(device->getDeviceID().isValid());
}

}  // namespace

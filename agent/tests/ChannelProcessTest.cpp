// The agent program's notification channel as a process, inside fresh network
// and mount namespaces, with the service double started in the same
// namespace: a registered device (a fixture account, checked through PAM)
// asks the redirect server, opens the channel it names with its entry token,
// and obeys the device commands KILL, DELETE and UPDATE pushed onto it; a
// channel that stays silent past the idle limit is replaced through a new
// redirect, at the program's real timing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/tests/ChannelAgent.h"
#include "agent/tests/ServiceTestSupport.h"
#include "tests/peer/NamespaceTest.h"
#include "tests/peer/ServiceDouble.h"

using namespace agent_test;
using service_double::ServiceDouble;
using std::chrono::seconds;

namespace {

const seconds EXIT_TIMEOUT(30);
const char* const REDIRECT_PATH = CHANNEL_REDIRECT_PATH;
const char* const NOTIFY_PATH = CHANNEL_NOTIFY_PATH;
const char* const TOKEN = "tok-Secret-77";



}  // namespace

TEST(ChannelProcess, KillClosesTheDeviceAndItsChannelTheAgentRunsOn) {
    SKIP_WITHOUT_FIXTURE_USERS();
    ChannelAgent world(TOKEN, false);
    REQUIRE_CHANNEL_OPEN(world);
    // The channel's GET carries the entry token as its query, and the token
    // never shows in the agent's log.
    const auto gets = world.peer->requestsTo(NOTIFY_PATH);
    ASSERT_EQ(1u, gets.size());
    EXPECT_EQ(std::string("EntryToken=") + TOKEN, gets[0].query);
    EXPECT_EQ(std::string::npos, world.agent->output().find(TOKEN)) << world.agent->output();

    ASSERT_TRUE(world.pushToTheChannel(R"({"command":"KILL"})")) << world.agent->output();
    EXPECT_TRUE(world.agent->waitForText("Trigger aborting: ", seconds(30))) << world.agent->output();
    EXPECT_TRUE(world.peer->waitForChannels(0, seconds(30))) << world.agent->output();
    EXPECT_TRUE(world.agent->waitForText("TriggerLogic ending", seconds(30))) << world.agent->output();
    // The device stays down: no new redirect, and the agent itself goes on.
    std::this_thread::sleep_for(seconds(2));
    EXPECT_EQ(1u, world.peer->requestsTo(REDIRECT_PATH).size());
    EXPECT_TRUE(world.agent->running());
    EXPECT_EQ(0, world.agent->terminate(EXIT_TIMEOUT)) << world.agent->output();
    // The account is kept.
    EXPECT_NE(std::string::npos, readText(world.install.path(".vessolin-config")).find("CODE-ALICE"));
}

TEST(ChannelProcess, DeleteRemovesTheAccountFromTheConfiguration) {
    SKIP_WITHOUT_FIXTURE_USERS();
    ChannelAgent world(TOKEN, false);
    REQUIRE_CHANNEL_OPEN(world);
    const std::string config = world.install.path(".vessolin-config");
    ASSERT_NE(std::string::npos, readText(config).find("CODE-ALICE"));
    ASSERT_TRUE(world.pushToTheChannel(R"({"command":"DELETE"})")) << world.agent->output();
    EXPECT_TRUE(service_double::eventually([&] { return readText(config).find("CODE-ALICE") == std::string::npos; },
                               seconds(30)))
        << readText(config) << world.agent->output();
    EXPECT_TRUE(world.peer->waitForChannels(0, seconds(30))) << world.agent->output();
    EXPECT_TRUE(world.agent->waitForText("TriggerLogic ending", seconds(30))) << world.agent->output();
    EXPECT_EQ(0, world.agent->terminate(EXIT_TIMEOUT)) << world.agent->output();
    EXPECT_EQ(std::string::npos, readText(config).find("CODE-ALICE")) << readText(config);
}

TEST(ChannelProcess, UpdateCreatesTheSignalFileAndEndsTheAgentWithZero) {
    SKIP_WITHOUT_FIXTURE_USERS();
    ChannelAgent world(TOKEN, true);
    REQUIRE_CHANNEL_OPEN(world);
    const std::string signal = world.install.appDir + "/vzu-signal";
    ASSERT_FALSE(std::filesystem::exists(signal));
    ASSERT_TRUE(world.pushToTheChannel(R"({"command":"UPDATE"})")) << world.agent->output();
    const int status = world.agent->waitExit(EXIT_TIMEOUT);
    ASSERT_NE(-1, status) << world.agent->output();
    EXPECT_EQ(0, exitStatusOf(status)) << world.agent->output();
    EXPECT_TRUE(std::filesystem::exists(signal)) << world.agent->output();
    EXPECT_NE(std::string::npos, world.agent->output().find("Update requested - terminating"));
}

// Real timing: 60 s without a line, then the loop's pause of 10 to 60 s.
TEST(ChannelProcess, SilentChannelIsTornDownAndReplacedThroughANewRedirect) {
    SKIP_WITHOUT_FIXTURE_USERS();
    ChannelAgent world(TOKEN, false);
    REQUIRE_CHANNEL_OPEN(world);
    EXPECT_TRUE(world.agent->waitForText("Persistant connection timed out..closing connection", seconds(90)))
        << world.agent->output();
    EXPECT_TRUE(world.peer->waitForChannels(0, seconds(10))) << world.agent->output();
    ASSERT_TRUE(world.peer->waitForRequestsTo(NOTIFY_PATH, 2, seconds(90))) << world.agent->output();
    const auto redirects = world.peer->requestsTo(REDIRECT_PATH);
    ASSERT_EQ(2u, redirects.size());
    EXPECT_NE(std::string::npos, redirects[1].query.find("ConnectReason=Connect")) << redirects[1].query;
    EXPECT_TRUE(world.peer->waitForChannels(1, seconds(10)));
    EXPECT_EQ(0, world.agent->terminate(EXIT_TIMEOUT)) << world.agent->output();
    EXPECT_EQ(std::string::npos, world.agent->output().find(TOKEN));
}

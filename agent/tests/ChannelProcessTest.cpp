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

#include "agent/tests/ServiceTestSupport.h"
#include "tests/peer/ServiceDouble.h"

using namespace agent_test;
using service_double::ServiceDouble;
using std::chrono::seconds;

namespace {

const seconds START_TIMEOUT(90);
const seconds EXIT_TIMEOUT(30);
const char* const REDIRECT_PATH = "/zcweb/device/ajax/redirect";
const char* const NOTIFY_PATH = "/notify";
const char* const TOKEN = "tok-Secret-77";

bool fixtureUsersPresent() { return ::getpwnam("vtest_alice") != nullptr; }

std::string routes() {
    return std::string(R"({")") + REDIRECT_PATH + R"(": {"replies": [{"status": 200, "body": )" +
           R"("{\"persistanceHost\":\"https://127.0.0.1:${port:https}/notify\",\"persistanceToken\":\")" + TOKEN +
           R"(\"}"}]}, "/notify": {"stream": true}})";
}

// One agent with Alice's account, the double beside it in its namespace.
class ChannelAgent {
public:
    explicit ChannelAgent(bool update)
        : doubleDir(), certificate(doubleDir) {
        // The trust store is read as the device's user, as the system's is.
        ::chmod(doubleDir.path.c_str(), 0755);
        ::chmod(certificate.cert.c_str(), 0644);
        writeText(install.path(".vessolin-config"),
                  std::string(DEFAULT_CONFIG) +
                      "[account1]\ncode=CODE-ALICE\nuser=vtest_alice\nuser-password=Alice-Pass-1\n",
                  0600);
        const std::string script =
            service_double::shellStart(doubleDir, certificate, routes()) + "exec \"$AGENT\" update=" +
            (update ? "true" : "false") + " \"rserver=https://127.0.0.1:$VSD_HTTPS_PORT" + REDIRECT_PATH + "\"\n";
        agent.reset(new NamespacedAgent(install, script, {"SSL_CERT_FILE=" + certificate.cert}));
        peer.reset(new ServiceDouble(doubleDir, agent->pid));
    }

    // Whether the channel came up; false (with the reason added) otherwise.
    bool channelOpen() {
        if (!agent->waitForText("Notification connection established: ", START_TIMEOUT)) {
            ADD_FAILURE() << "no channel: " << agent->output();
            return false;
        }
        if (!peer->waitForChannels(1, seconds(10))) {
            ADD_FAILURE() << "the double holds no channel: " << agent->output();
            return false;
        }
        return true;
    }

    bool mountRefused() {
        return !agent->running() && agent->reaped && exitStatusOf(agent->status) == MOUNT_REFUSED;
    }

    AgentInstall install;
    service_double::TempDir doubleDir;
    service_double::Certificate certificate;
    std::unique_ptr<NamespacedAgent> agent;
    std::unique_ptr<ServiceDouble> peer;
};

bool eventuallyTrue(const std::function<bool()>& condition, seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

}  // namespace

TEST(ChannelProcess, KillClosesTheDeviceAndItsChannelTheAgentRunsOn) {
    if (!fixtureUsersPresent()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    ChannelAgent world(false);
    if (!world.channelOpen()) {
        if (world.mountRefused()) GTEST_SKIP() << "mounting refused here";
        return;
    }
    // The channel's GET carries the entry token as its query, and the token
    // never shows in the agent's log.
    const auto gets = world.peer->requestsTo(NOTIFY_PATH);
    ASSERT_EQ(1u, gets.size());
    EXPECT_EQ(std::string("EntryToken=") + TOKEN, gets[0].query);
    EXPECT_EQ(std::string::npos, world.agent->output().find(TOKEN)) << world.agent->output();

    ASSERT_EQ(1, world.peer->push(R"({"command":"KILL"})"));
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
    if (!fixtureUsersPresent()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    ChannelAgent world(false);
    if (!world.channelOpen()) {
        if (world.mountRefused()) GTEST_SKIP() << "mounting refused here";
        return;
    }
    const std::string config = world.install.path(".vessolin-config");
    ASSERT_NE(std::string::npos, readText(config).find("CODE-ALICE"));
    ASSERT_EQ(1, world.peer->push(R"({"command":"DELETE"})"));
    EXPECT_TRUE(eventuallyTrue([&] { return readText(config).find("CODE-ALICE") == std::string::npos; },
                               seconds(30)))
        << readText(config) << world.agent->output();
    EXPECT_TRUE(world.peer->waitForChannels(0, seconds(30))) << world.agent->output();
    EXPECT_TRUE(world.agent->waitForText("TriggerLogic ending", seconds(30))) << world.agent->output();
    EXPECT_EQ(0, world.agent->terminate(EXIT_TIMEOUT)) << world.agent->output();
    EXPECT_EQ(std::string::npos, readText(config).find("CODE-ALICE")) << readText(config);
}

TEST(ChannelProcess, UpdateCreatesTheSignalFileAndEndsTheAgentWithZero) {
    if (!fixtureUsersPresent()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    ChannelAgent world(true);
    if (!world.channelOpen()) {
        if (world.mountRefused()) GTEST_SKIP() << "mounting refused here";
        return;
    }
    const std::string signal = world.install.appDir + "/vzu-signal";
    ASSERT_FALSE(std::filesystem::exists(signal));
    ASSERT_EQ(1, world.peer->push(R"({"command":"UPDATE"})"));
    const int status = world.agent->waitExit(EXIT_TIMEOUT);
    ASSERT_NE(-1, status) << world.agent->output();
    EXPECT_EQ(0, exitStatusOf(status)) << world.agent->output();
    EXPECT_TRUE(std::filesystem::exists(signal)) << world.agent->output();
    EXPECT_NE(std::string::npos, world.agent->output().find("Update requested - terminating"));
}

// Real timing: 60 s without a line, then the loop's pause of 10 to 60 s.
TEST(ChannelProcess, SilentChannelIsTornDownAndReplacedThroughANewRedirect) {
    if (!fixtureUsersPresent()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    ChannelAgent world(false);
    if (!world.channelOpen()) {
        if (world.mountRefused()) GTEST_SKIP() << "mounting refused here";
        return;
    }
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

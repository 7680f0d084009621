// A WAKE on the notification channel, end to end, with the agent program as a
// process in fresh network and mount namespaces: the service double and a
// TLS control listener (control/tests/peer/control_listener.py) run beside it
// in the same namespace. The device's trigger manager must open the control
// connection the event names, as the account, and hand it to the session
// manager; a WAKE naming a port nobody listens on is logged as a failed
// handler.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent/tests/ChannelAgent.h"
#include "agent/tests/ServiceTestSupport.h"
#include "common/tests/suite/TestPaths.h"
#include "tests/peer/ServiceDouble.h"

using namespace agent_test;
using service_double::ServiceDouble;
using std::chrono::seconds;

namespace {

const seconds EVENT_TIMEOUT(30);
const seconds EXIT_TIMEOUT(30);
// Nothing listens on the discard port in a namespace of our own.
const int CLOSED_PORT = 9;

std::string listenerScript() {
    return std::string(PROJECT_SOURCE_DIR) + "/control/tests/peer/control_listener.py";
}

// Alice's device with its channel to the double, and the control listener,
// all in the agent's namespace.
class WakeWorld : public ChannelAgent {
public:
    WakeWorld() : ChannelAgent("tok-W", false, startListener) {}

    int controlPort() const {
        const std::string text = readText(install.path("control.port"));
        return text.rfind("PORT ", 0) == 0 ? std::atoi(text.c_str() + 5) : -1;
    }
    std::string controlLog() const { return readText(install.path("control.log")); }

private:
    static std::string startListener(const AgentInstall& install, const service_double::Certificate& certificate) {
        return "python3 '" + listenerScript() + "' --cert '" + certificate.cert + "' --key '" + certificate.key +
               "' --log '" + install.path("control.log") + "' --port-file '" + install.path("control.port") +
               "' > /dev/null &\n" +
               "i=0; while [ ! -s '" + install.path("control.port") +
               "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n";
    }
};

}  // namespace

TEST(WakeProcess, WakeOpensATlsControlConnectionHandedToTheSessionManager) {
    SKIP_WITHOUT_FIXTURE_USERS();
    WakeWorld world;
    REQUIRE_CHANNEL_OPEN(world);
    const int port = world.controlPort();
    ASSERT_GT(port, 0);

    ASSERT_EQ(1, world.peer->push(wakeLine(port)));
    ASSERT_TRUE(world.agent->waitForText("Creating new session: control host=127.0.0.1", EVENT_TIMEOUT))
        << world.agent->output();
    const std::string out = world.agent->output();
    EXPECT_NE(out.find("Trigger handler responding to event: control host=127.0.0.1, control port=" +
                       std::to_string(port)),
              std::string::npos) << out;
    EXPECT_NE(out.find("Control connection established: "), std::string::npos) << out;
    EXPECT_NE(out.find(", success=1"), std::string::npos) << out;
    EXPECT_NE(out.find("Disabled socket control timeout"), std::string::npos) << out;
    // The listener saw a completed TLS handshake, and the session manager
    // holds the connection open.
    // The listener notes the handshake a moment after the agent sees it.
    EXPECT_TRUE(service_double::waitUntil(
        [&] { return world.controlLog().find("ACCEPTED 1") != std::string::npos; }, EVENT_TIMEOUT))
        << world.controlLog();
    EXPECT_EQ(world.controlLog().find("CLOSED"), std::string::npos) << world.controlLog();

    EXPECT_EQ(0, world.agent->terminate(EXIT_TIMEOUT)) << world.agent->output();
}

TEST(WakeProcess, WakeToAClosedPortLogsAFailedHandler) {
    SKIP_WITHOUT_FIXTURE_USERS();
    WakeWorld world;
    REQUIRE_CHANNEL_OPEN(world);

    ASSERT_EQ(1, world.peer->push(wakeLine(CLOSED_PORT)));
    ASSERT_TRUE(world.agent->waitForText(", success=0", EVENT_TIMEOUT)) << world.agent->output();
    const std::string out = world.agent->output();
    const size_t complete = out.find("Trigger handler complete: ");
    ASSERT_NE(complete, std::string::npos) << out;
    const std::string line = out.substr(complete, out.find('\n', complete) - complete);
    EXPECT_NE(line.find(", success=0"), std::string::npos) << line;
    EXPECT_EQ(countOf(out, "Trigger handler complete: "), 1u) << out;
    EXPECT_EQ(out.find("Creating new session"), std::string::npos) << out;
    // The device goes on: its channel stays open.
    EXPECT_EQ(1, world.peer->openChannels());
    EXPECT_TRUE(world.controlLog().empty()) << world.controlLog();
    EXPECT_EQ(0, world.agent->terminate(EXIT_TIMEOUT)) << world.agent->output();
}

// A WAKE on the notification channel becomes a running control session, end
// to end: the agent program as a process in fresh network and mount
// namespaces with a veth pair, the service double beside it playing both the
// notification channel and the control endpoint the WAKE names. The agent
// sends its session parameters, reads the answer line, and answers NOOP and
// the listing of the virtual root as the account, and a failing command
// with its error.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/tests/ChannelAgent.h"
#include "agent/tests/ServiceTestSupport.h"
#include "tests/peer/ServiceDouble.h"

using namespace agent_test;
using service_double::waitUntil;
using std::chrono::seconds;

namespace {

const seconds EVENT_TIMEOUT(30);
const seconds EXIT_TIMEOUT(30);

}  // namespace

TEST(SessionProcess, WakeLeadsToASessionThatAnswersNoop) {
    SKIP_WITHOUT_FIXTURE_USERS();
    ChannelAgent world("tok-S", false, vethPair);
    REQUIRE_CHANNEL_OPEN(world);
    const int port = world.peer->port("control");
    ASSERT_GT(port, 0);
    ASSERT_EQ("OK", world.peer->admin(R"(CONTROL [{"line": "{}"}, {"command": {"requestID": 41, "cmd": "NOOP"}}, )"
                                      R"({"reply": 20}, {"command": {"requestID": 42, "cmd": "GET_CHILDREN"}}, )"
                                      R"({"reply": 20}, {"command": {"requestID": 43, "cmd": "MONITOR_UPDATE", )"
                                      R"("monitorUpdateParams": {"requestID": 987654}}}, )"
                                      R"({"reply": 20}])"));
    ASSERT_EQ(1, world.peer->push(wakeLine(port)));

    auto replies = [&] { return countOf(world.peer->controlLog(), "\"event\": \"reply\""); };
    ASSERT_TRUE(waitUntil([&] { return replies() >= 3; }, EVENT_TIMEOUT))
        << world.peer->controlLog() << world.agent->output();
    const std::string log = world.peer->controlLog();
    EXPECT_NE(log.find(R"(\"controlHost\":\"127.0.0.1\",\"controlPort\":)" + std::to_string(port)),
              std::string::npos) << log;
    EXPECT_NE(log.find(R"({\"responseID\":41,\"rsp\":\"OK\"})"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(\"responseID\":42,\"rsp\":\"OK\",\"getChildrenResult\")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(\"name\":\"Home\")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(\"responseID\":43,\"rsp\":\"EXCEPTION\")"), std::string::npos) << log;
    EXPECT_NE(log.find("Monitored request ID not found"), std::string::npos) << log;
    const std::string out = world.agent->output();
    EXPECT_NE(out.find("Control handler sending initial package: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Command refused without the account's identity"), std::string::npos) << out;

    // Shutting down ends the session and its connection.
    EXPECT_EQ(0, world.agent->terminate(EXIT_TIMEOUT)) << world.agent->output();
    EXPECT_TRUE(waitUntil([&] { return countOf(world.peer->controlLog(), "\"event\": \"closed\"") >= 1; },
                          EVENT_TIMEOUT)) << world.peer->controlLog();
}

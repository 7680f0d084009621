// DATA_MONITOR_UPDATE through the service double's control listener while
// the transfer it asks about ends: the spooler records the failure and then
// the end between the command's reads of the map, and the reply must never
// tell an ended transfer without the error that ended it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/InstalledInstance.h"
#include "session/tests/ControlWorld.h"
#include "shared/lightAPI/DataSpoolerErrorMap.h"

namespace tov_shared {
namespace {

using session_test::command;
using session_test::World;

// The device of the World's session.
const char* const kDevice = "DEV-SESSION";

std::string replyTo(const std::vector<std::string>& replies, int64_t id) {
    const std::string key = "\"responseID\":" + std::to_string(id) + ",";
    for (const std::string& reply : replies)
        if (reply.find(key) != std::string::npos) return reply;
    return "";
}

std::string monitor(int64_t id, int64_t transfer) {
    return command(id, "DATA_MONITOR_UPDATE",
                   R"("dataMonitorUpdateParams": {"requestID": )" + std::to_string(transfer) + "}") +
           R"(, {"reply": 20})";
}

TEST(DataMonitorUpdate, ATransferEndingBetweenTheReadsIsNeverCompleteWithoutItsError) {
    if (!session_test::fixtureUsers()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    session_test::inVethNamespace([] {
        DataSpoolerErrorMap map;
        const InstalledInstance<DataSpoolerErrorMap>::Scope installed(map);
        const int64_t transfer = 41;
        map.collect(kDevice, transfer, DATA_STATE_STREAMING);
        // The first read of the first poll lets the transfer fail and end,
        // in the spooler's order: the error, then the end.
        std::atomic<bool> ended{false};
        map.setReadSeam([&] {
            if (ended.exchange(true)) return;
            map.addError(kDevice,
                         DataSpoolerError(transfer, ERROR_TYPE_FILE_IO_ERROR, "Connection cut"));
            map.collect(kDevice, transfer, DATA_STATE_COMPLETE);
        });

        World world(true);
        ASSERT_TRUE(world.account->isAuthenticated());
        ASSERT_TRUE(world.script(R"({"line": "ok"}, )" + monitor(1, transfer) + ", " + monitor(2, transfer)));
        ASSERT_TRUE(world.open());
        ASSERT_TRUE(world.waitFor("reply", 2)) << world.peer.controlLog();
        const std::vector<std::string> replies = world.records("reply");
        for (int64_t id : {1, 2}) {
            const std::string reply = replyTo(replies, id);
            ASSERT_NE(reply.find("getDataMonitorUpdateResult"), std::string::npos) << reply;
            const bool complete = reply.find("DATA_STATE_COMPLETE") != std::string::npos;
            const bool failed = reply.find("Connection cut") != std::string::npos;
            EXPECT_TRUE(!complete || failed) << reply;
        }
        // Once ended, the end is told with its error.
        EXPECT_NE(replyTo(replies, 2).find("DATA_STATE_COMPLETE"), std::string::npos) << replyTo(replies, 2);
        EXPECT_NE(replyTo(replies, 2).find("ERROR_TYPE_FILE_IO_ERROR"), std::string::npos) << replyTo(replies, 2);
        world.manager.close();
    });
}

}  // namespace
}  // namespace tov_shared

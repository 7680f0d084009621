// Byte ranges at the 64-bit edges in GET_RESOURCE and ADD_RESOURCE: through
// the device's session manager with its real socket pool and spooler against
// the service double's data host, what a download sends stays inside the
// file; through the service double's control listener, every such command
// is answered and the session answers the next one.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "session/commands/CmdAddResource.h"
#include "session/commands/CmdGetInfo.h"
#include "session/commands/CmdGetResource.h"
#include "session/tests/ControlWorld.h"
#include "session/tests/SessionFixture.h"
#include "shared/resource/FileResourceHandler.h"

namespace tov_shared {
namespace {

using session_test::Captured;
using session_test::DataConnection;

const char* const kMin = "-9223372036854775808";
const char* const kMax = "9223372036854775807";

std::string rangeJSON(const std::string& start, const std::string& end) {
    return R"({"start": )" + start + R"(, "end": )" + end + "}";
}

std::string fileContent() {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

// Whether text holds six consecutive bytes of fileContent().
bool holdsFileBytes(const std::string& text) {
    const std::string cycle = fileContent().substr(0, 26 + 5);
    for (size_t at = 0; at < 26; ++at)
        if (text.find(cycle.substr(at, 6)) != std::string::npos) return true;
    return false;
}

TEST(TransferRangeEdges, ADownloadSendsOnlyBytesOfTheFile) {
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    testing_support::runForked(
        [] {
            session_test::SessionFixture fixture("{}");
            const std::string share = fixture.dir.file("share");
            std::filesystem::create_directories(share);
            const std::string content = fileContent();
            testing_support::writeText(share + "/f.bin", content);
            User& alice = fixture.alice;
            ASSERT_EQ(::chown(share.c_str(), alice.getUid(), alice.getGid()), 0);
            ASSERT_EQ(::chown((share + "/f.bin").c_str(), alice.getUid(), alice.getGid()), 0);
            FileResourceHandler resources(share, FileResourceHandler::THUMBNAILS_NONE);
            session_test::ResourceDevice device(&resources);
            session_test::DeviceSession run(fixture, &device, "Range device");

            const struct {
                std::string start, end;
                std::string sent;  // what the host receives
            } cases[] = {
                {kMin, kMin, ""},                    // last bytes, past the end
                {"-1", "-9223372036854775000", ""},  // the same, as the service sent it
                {"-1", "-1", ""},
                {kMin, "5", content.substr(995)},
                {"-1", kMax, content},
                {"0", kMax, content},
                {"0", kMin, content},
                {"1", kMax, content.substr(1)},
                {kMax, kMax, ""},  // a start past the end
                {kMax, "-1", ""},
            };
            int64_t connections = 0;
            int64_t id = 10;
            for (const auto& c : cases) {
                const std::string what = c.start + "," + c.end;
                Captured<CmdGetResource> get(
                    run.session.get(),
                    Command::fromJSON(R"({"requestID": )" + std::to_string(++id) +
                                      R"(, "cmd": "GET_RESOURCE", "resourceParams": {"path": "/f.bin", "range": )" +
                                      rangeJSON(c.start, c.end) + "}}"));
                session_test::executeAs(alice, get);
                ASSERT_EQ(get.replies.size(), 1u) << what;
                ASSERT_EQ(get.replies[0].getStatus().getName(), "OK_DATA") << what;
                DataConnection seen;
                ASSERT_TRUE(run.waitForConnection(++connections, seen)) << what;
                if (!c.sent.empty()) {
                    EXPECT_EQ(seen.content, c.sent) << what;
                } else {
                    // A range of length -1 announces no size: the host takes
                    // what follows (the END frame) as content; none of it is
                    // the file's.
                    EXPECT_FALSE(holdsFileBytes(seen.content)) << what;
                }
            }
            // A start past the end with an end before it is the range error.
            Captured<CmdGetResource> reversed(
                run.session.get(),
                Command::fromJSON(R"({"requestID": 30, "cmd": "GET_RESOURCE", "resourceParams": {"path": "/f.bin", )"
                                  R"("range": )" + rangeJSON(kMax, "0") + "}}"));
            session_test::executeAs(alice, reversed);
            ASSERT_EQ(reversed.errors.size(), 1u);
            EXPECT_EQ(reversed.errors[0].getErrorType().getName(), "ERROR_TYPE_RANGE_ERROR");

            // The session describes the file as before.
            Captured<CmdGetInfo> info(run.session.get(),
                                      Command::fromJSON(R"({"requestID": 31, "cmd": "GET_INFO", )"
                                                        R"("infoParams": {"paths": ["/f.bin"]}})"));
            session_test::executeAs(alice, info);
            ASSERT_EQ(info.replies.size(), 1u);
            EXPECT_EQ(info.replies[0].getStatus().getName(), "OK");
        },
        300);
}

// An upload's range whose length does not fit is refused; the other edges
// are answered and their transfers end; the session goes on answering.
TEST(TransferRangeEdges, EveryEdgeIsAnsweredAndTheSessionGoesOn) {
    if (!session_test::fixtureUsers()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    session_test::inVethNamespace([] {
        session_test::World world;
        ASSERT_TRUE(world.account->isAuthenticated());
        testing_support::writeText(world.dir.path + "/f.bin", fileContent(), 0644);
        const std::string edges[] = {kMin, "-1", "0", kMax};
        std::string steps = R"({"line": "ok"})";
        int64_t id = 0;
        for (const std::string& start : edges) {
            for (const std::string& end : edges) {
                steps += ", " +
                         session_test::command(++id, "GET_RESOURCE",
                                               R"("resourceParams": {"path": "/f.bin", "range": )" +
                                                   rangeJSON(start, end) + "}") +
                         R"(, {"reply": 20})";
                steps += ", " +
                         session_test::command(++id, "ADD_RESOURCE",
                                               R"("addResourceParams": {"pathParent": "/", "mode": "ADD_OR_UPDATE", )"
                                               R"("info": {"name": "up.bin", "size": 10}, "range": )" +
                                                   rangeJSON(start, end) + "}") +
                         R"(, {"reply": 20})";
            }
        }
        const int64_t last = ++id;
        steps += ", " + session_test::command(last, "NOOP") + R"(, {"reply": 20})";
        ASSERT_TRUE(world.script(steps));
        ASSERT_TRUE(world.open());
        ASSERT_TRUE(world.waitFor("reply", static_cast<size_t>(last))) << world.peer.controlLog();
        const std::vector<std::string> replies = world.records("reply");
        ASSERT_EQ(replies.size(), static_cast<size_t>(last));
        // Each command answered in turn (its data connection, if any, fails:
        // the data host is the discard port).
        for (size_t i = 0; i < replies.size(); ++i)
            EXPECT_NE(replies[i].find("\"responseID\":" + std::to_string(i + 1) + ","), std::string::npos)
                << replies[i];
        // Of the uploads only {0, INT64_MAX} has no length; of the others
        // only the reversed {INT64_MAX, 0}.
        const std::string tooLong = std::string("Request range error: start=0, end=") + kMax;
        const std::string reversed = std::string("Request range error: start=") + kMax + ", end=0";
        int tooLongSeen = 0, reversedSeen = 0;
        for (const std::string& reply : replies) {
            tooLongSeen += reply.find(tooLong) != std::string::npos;
            reversedSeen += reply.find(reversed) != std::string::npos;
        }
        EXPECT_EQ(tooLongSeen, 1);
        EXPECT_EQ(reversedSeen, 2);
        EXPECT_NE(replies.back().find("\"responseID\":" + std::to_string(last) + ",\"rsp\":\"OK\""),
                  std::string::npos)
            << replies.back();
        world.manager.close();
    });
}

}  // namespace
}  // namespace tov_shared

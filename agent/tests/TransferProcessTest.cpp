// GET_RESOURCE end to end: the agent program in network and mount namespaces
// of its own, the account's home replaced by a tmpfs holding a JPEG made by
// ImageMagick and a text file, the service double playing the channel, the
// control endpoint and the data host. An immediate thumbnail of the JPEG
// comes back as base64 JPEG text inside the reply; a thumbnail of the text
// file is the thumbnail error; a download of the JPEG answers OK_DATA and
// its data connection reaches the data host.
#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>
#include <string>

#include "agent/tests/ChannelAgent.h"
#include "agent/tests/ServiceTestSupport.h"
#include "tests/peer/ServiceDouble.h"

using namespace agent_test;
using service_double::waitUntil;
using std::chrono::seconds;

namespace {

const seconds EVENT_TIMEOUT(60);
const seconds EXIT_TIMEOUT(30);

std::string homeWithImages(const AgentInstall&, const service_double::Certificate&) {
    const std::string home = aliceHome();
    return aliceHomeOnTmpfs("/usr/bin/convert -size 400x300 gradient:red-blue '" + home + "/photo.jpg' || exit 1\n"
                            "echo 'not an image' > '" + home + "/notes.txt'\n") +
           VETH_PAIR_LINES;
}

std::string getResource(int id, const std::string& params) {
    return R"({"command": {"requestID": )" + std::to_string(id) +
           R"(, "cmd": "GET_RESOURCE", "resourceParams": )" + params + "}}";
}

// The one reply line of a request id in the control log.
std::string replyTo(const std::string& log, int id) {
    const std::string marker = "\\\"responseID\\\":" + std::to_string(id) + ",";
    const size_t at = log.find(marker);
    if (at == std::string::npos) return std::string();
    const size_t start = log.rfind('\n', at);
    const size_t end = log.find('\n', at);
    return log.substr(start == std::string::npos ? 0 : start + 1,
                      end == std::string::npos ? std::string::npos : end - start - 1);
}

}  // namespace

TEST(TransferProcess, ImmediateThumbnailOfAJpegTravelsInTheReply) {
    SKIP_WITHOUT_FIXTURE_USERS();
    if (::access("/usr/bin/convert", X_OK) != 0) GTEST_SKIP() << "ImageMagick missing";
    ChannelAgent world("tok-T", false, homeWithImages);
    REQUIRE_CHANNEL_OPEN(world);
    const int control = world.peer->port("control");
    const int data = world.peer->port("data");
    ASSERT_GT(control, 0);
    ASSERT_GT(data, 0);
    ASSERT_EQ("OK", world.peer->admin(
                        "CONTROL [{\"line\": \"{}\"}, " +
                        getResource(51, R"({"path": "/Home/photo.jpg", "asThumbnail": true, "immediate": true, "width": 64, "height": 64})") +
                        R"(, {"reply": 30}, )" +
                        getResource(52, R"({"path": "/Home/notes.txt", "asThumbnail": true, "immediate": true})") +
                        R"(, {"reply": 30}, )" + getResource(53, R"({"path": "/Home/photo.jpg", "encToken": "t"})") +
                        R"(, {"reply": 30}])"));
    ASSERT_EQ(1, world.peer->push(wakeLine(control, data)));

    const auto replies = [&] { return countOf(world.peer->controlLog(), "\"event\": \"reply\""); };
    ASSERT_TRUE(waitUntil([&] { return replies() >= 3; }, EVENT_TIMEOUT))
        << world.peer->controlLog() << world.agent->output();
    const std::string log = world.peer->controlLog();

    const std::string thumbnail = replyTo(log, 51);
    EXPECT_NE(thumbnail.find(R"(\"rsp\":\"OK\")"), std::string::npos) << thumbnail;
    // Base64 of a JPEG's first bytes (FF D8 FF).
    EXPECT_NE(thumbnail.find(R"(\"getResourceImmediateResult\":\"/9j/)"), std::string::npos) << thumbnail;
    EXPECT_NE(thumbnail.find(R"(\"contentType\":\"image/jpeg\")"), std::string::npos) << thumbnail;

    const std::string text = replyTo(log, 52);
    EXPECT_NE(text.find(R"(\"rsp\":\"EXCEPTION\")"), std::string::npos) << text;
    EXPECT_NE(text.find("Unable to create thumbnail-invalid data"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR_TYPE_THUMBNAIL_ERROR"), std::string::npos) << text;

    const std::string download = replyTo(log, 53);
    EXPECT_NE(download.find(R"(\"rsp\":\"OK_DATA\")"), std::string::npos) << download << world.agent->output();
    // Only the download opened a data connection.
    EXPECT_TRUE(waitUntil([&] { return countOf(service_double::readFinishedLines(world.doubleDir.file("data.jsonl")), "\"line\"") >= 1; }, EVENT_TIMEOUT))
        << world.agent->output();
    EXPECT_EQ(countOf(service_double::readFinishedLines(world.doubleDir.file("data.jsonl")), "\"line\""), 1u) << service_double::readFinishedLines(world.doubleDir.file("data.jsonl"));

    EXPECT_EQ(0, world.agent->terminate(EXIT_TIMEOUT)) << world.agent->output();
}

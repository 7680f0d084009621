// GET_RESOURCE and ADD_RESOURCE end to end: the agent program as a process in
// its own namespaces, the service double beside it playing the notification
// channel, the control endpoint the WAKE names and the data host. The
// download's content arrives on its data connection between START and END;
// the upload's content, sent by the double, replaces the file in the
// account's home folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "agent/tests/ChannelAgent.h"
#include "common/File.h"
#include "agent/tests/ServiceTestSupport.h"
#include "tests/peer/ServiceDouble.h"

using namespace agent_test;
using tov_shared::File;
using service_double::uploadPattern;
using tov_shared::testing_support::countOf;
using tov_shared::testing_support::readAll;
using service_double::waitUntil;
using std::chrono::seconds;

namespace {

// Ceiling for the wait on both data connections. It has to cover the scripted pause between the
// two commands as well as two transfers of 300000 bytes.
const seconds EVENT_TIMEOUT(60);

// A file of the account's home folder, removed at the end.
struct HomeFile {
    // Sets path and ids in every case but creates the file only for non-empty content. The account
    // must exist, because the result of getpwnam is used at once; the test therefore calls
    // SKIP_WITHOUT_FIXTURE_USERS() before it builds one.
    HomeFile(const std::string& name, const std::string& content) {
        const passwd* account = ::getpwnam("vtest_alice");
        path = std::string(account->pw_dir) + "/" + name;
        uid = account->pw_uid;
        gid = account->pw_gid;
        if (content.empty()) return;
        // The unnamed stream is closed at the end of this statement, so the content is on disk
        // before the chown and before the agent starts.
        std::ofstream(path, std::ios::binary) << content;
        // Giving a file to another account needs root. ADD_FAILURE records the problem without
        // returning, since the ASSERT macros cannot be used in a constructor.
        if (::chown(path.c_str(), uid, gid) != 0) ADD_FAILURE() << "chown " << path;
    }
    ~HomeFile() { ::unlink(path.c_str()); }
    std::string path;
    uid_t uid;
    gid_t gid;
};

}  // namespace

TEST(DataTransferProcess, ADownloadAndAnUploadMoveTheirContent) {
    SKIP_WITHOUT_FIXTURE_USERS();
    // The process id in the names keeps runs side by side from sharing files in the one home
    // folder.
    const std::string tag = std::to_string(::getpid());
    // The length 300000 appears again in the route, in the ADD_RESOURCE size, in the expected
    // START line and in the final comparison; change them together.
    const std::string content = uploadPattern(300000);
    HomeFile download("vessolin-down-" + tag + ".bin", content);
    // The old content makes this an update of an existing file, and it differs from the pattern,
    // so the last comparison cannot pass before the upload has arrived.
    HomeFile upload("vessolin-up-" + tag + ".bin", "old");
    ChannelAgent world("tok-D", false, vethPair);
    REQUIRE_CHANNEL_OPEN(world);
    const int controlPort = world.peer->port("control");
    const int dataPort = world.peer->port("data");
    ASSERT_GT(controlPort, 0);
    ASSERT_GT(dataPort, 0);
    // The route is keyed by connection number: the second data connection is the upload. The
    // download takes the first, which is why its bytes are looked for in data-1.bin.
    ASSERT_EQ("OK", world.peer->admin(
                        R"(ROUTE {"path": "@data", "connections": {"2": {"mode": "upload", "content_size": 300000}}})"));
    // Only the last path component goes into the request, giving "/Home/vessolin-down-<pid>.bin".
    // The requestID 61 comes back as responseID 61 in the control log.
    const std::string getResource = R"({"requestID": 61, "cmd": "GET_RESOURCE", "resourceParams": {"path": "/Home/)" +
                                    File(download.path).getName() + R"(", "encToken": "dG9rZW4taXYtYnl0ZXMtMTIz"}})";
    const std::string addResource =
        R"({"requestID": 62, "cmd": "ADD_RESOURCE", "addResourceParams": {"pathParent": "/Home", "mode": "ADD_OR_UPDATE", )"
        R"("encToken": "dG9rZW4taXYtYnl0ZXMtMTIz", "info": {"name": ")" +
        File(upload.path).getName() + R"(", "size": 300000}}})";
    // The order of the script matters: the download command and its reply come first, then the
    // pause, then the upload. That makes them data connections 1 and 2, as the route above
    // assumes.
    ASSERT_EQ("OK", world.peer->admin("CONTROL [{\"line\": \"{}\"}, {\"command\": " + getResource +
                                      "}, {\"reply\": 20}, {\"pause\": 3}, {\"command\": " + addResource +
                                      "}, {\"reply\": 20}]"));
    // Sent last, because the wake is what brings the agent to the two ports; the route and the
    // control script must be in place by then.
    ASSERT_EQ(1, world.peer->push(wakeLine(controlPort, dataPort)));

    // Reads the file afresh on each call, so it can serve as a polling condition.
    auto closedConnections = [&] {
        return countOf(service_double::readFinishedLines(world.doubleDir.file("data.jsonl")), "\"closed\": true");
    };
    ASSERT_TRUE(waitUntil([&] { return closedConnections() >= 2; }, EVENT_TIMEOUT))
        << world.peer->controlLog() << service_double::readFinishedLines(world.doubleDir.file("data.jsonl"))
        << world.agent->output();
    // The answers are logged as text inside JSON, so their quotes appear escaped; the raw strings
    // below search for the backslashes too.
    const std::string control = world.peer->controlLog();
    EXPECT_NE(control.find(R"(\"responseID\":61,\"rsp\":\"OK_DATA\")"), std::string::npos) << control;
    EXPECT_NE(control.find(R"(\"responseID\":62,\"rsp\":\"OK_DATA\")"), std::string::npos) << control;
    const std::string data = service_double::readFinishedLines(world.doubleDir.file("data.jsonl"));
    EXPECT_NE(data.find("\"state\": \"START\", \"size\": 300000"), std::string::npos) << data;
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print both contents of 300000
    // bytes.
    EXPECT_TRUE(readAll(world.doubleDir.file("data-1.bin")) == content);
    // A closed data connection does not prove that the file in the home folder has been replaced
    // yet, so its content is polled for up to ten more seconds.
    EXPECT_TRUE(waitUntil([&] { return readAll(upload.path) == uploadPattern(300000); }, seconds(10)))
        << data << world.agent->output();
    EXPECT_EQ(2, countOf(data, "\"state\": \"END\"")) << data;
}

// A transfer opens the file its command checked. Between the command's reply
// and the spooler's start the folder the command resolved is renamed and a
// link to another folder of the same share put in its place: the spooler
// must not read or write the file behind the link: it refuses, and the
// upload's kept revision goes back under the command's key. Runs GET_RESOURCE and
// ADD_RESOURCE through the device's session manager with its real socket
// pool and spooler, against the service double's data host on loopback.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "revision/RevisionManager.h"
#include "session/commands/CmdAddResource.h"
#include "session/commands/CmdGetResource.h"
#include "session/tests/SessionFixture.h"
#include "session/tests/SessionTestSupport.h"
#include "shared/resource/FileResourceHandler.h"

namespace tov_shared {
namespace {

using session_test::Captured;
using session_test::DataConnection;
using testing_support::readAll;
using testing_support::writeText;

const int64_t kUploadSize = 3000;

// The device's resource handler; the first thread other than the command's
// that asks for it (the transfer's) finds the folder swapped first.
class SwappingDevice : public session_test::ResourceDevice {
public:
    SwappingDevice(IResourceListener* resources, std::function<void()> swap)
        : ResourceDevice(resources), commandThread(std::this_thread::get_id()), swap(std::move(swap)) {}
    IResourceListener* getFileResourceHandler() override {
        if (std::this_thread::get_id() != commandThread && !swapped.exchange(true)) swap();
        return ResourceDevice::getFileResourceHandler();
    }
    void arm() { swapped = false; }

private:
    const std::thread::id commandThread;
    const std::function<void()> swap;
    std::atomic<bool> swapped{true};
};

bool refused(const DataConnection& seen) {
    return std::find(seen.states.begin(), seen.states.end(), "ERROR") != seen.states.end() && !seen.hasContent;
}

TEST(TransferResolvedOnce, AFolderSwappedForALinkAfterTheCommandIsNotFollowed) {
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    testing_support::runForked(
        [] {
            session_test::SessionFixture fixture(R"({"connections": {"2": {"mode": "upload", "content_size": )" +
                                                 std::to_string(kUploadSize) + "}}}");
            const std::string share = fixture.dir.file("share");
            std::filesystem::create_directories(share + "/docs");
            std::filesystem::create_directories(share + "/other");
            User& alice = fixture.alice;
            writeText(share + "/docs/a.txt", "checked");
            writeText(share + "/other/a.txt", "swapped");
            for (const char* entry : {"", "/docs", "/other", "/docs/a.txt", "/other/a.txt"})
                ASSERT_EQ(::chown((share + entry).c_str(), alice.getUid(), alice.getGid()), 0) << entry;
            RevisionManager& revisions = fixture.revisions;

            int swaps = 0;
            FileResourceHandler resources(share, FileResourceHandler::THUMBNAILS_NONE);
            SwappingDevice device(&resources, [&] {
                // The checked folder moves away; a link to the other takes its name.
                const std::string moved = share + "/docs.was" + std::to_string(swaps++);
                EXPECT_EQ(::rename((share + "/docs").c_str(), moved.c_str()), 0);
                EXPECT_EQ(::symlink("other", (share + "/docs").c_str()), 0);
            });
            session_test::DeviceSession run(fixture, &device, "Swapped device");

            const auto restore = [&] {
                ASSERT_EQ(::unlink((share + "/docs").c_str()), 0);
                ASSERT_EQ(::rename((share + "/docs.was" + std::to_string(swaps - 1)).c_str(),
                                   (share + "/docs").c_str()),
                          0);
            };
            const auto runAsAlice = [&](CommandHandler& handler) {
                device.arm();
                session_test::executeAs(alice, handler);
            };
            const auto waitFor = [&](int64_t number) {
                DataConnection seen;
                EXPECT_TRUE(run.waitForConnection(number, seen));
                return seen;
            };

            // A download sends the checked file's content or nothing.
            Captured<CmdGetResource> get(run.session.get(),
                                         Command::fromJSON(R"({"requestID": 5, "cmd": "GET_RESOURCE", )"
                                                           R"("resourceParams": {"path": "/docs/a.txt"}})"));
            runAsAlice(get);
            ASSERT_EQ(get.replies.size(), 1u);
            ASSERT_EQ(get.replies[0].getStatus().getName(), "OK_DATA");
            const DataConnection download = waitFor(1);
            EXPECT_EQ(swaps, 1);
            EXPECT_TRUE(refused(download)) << "sent: " << download.content << ", frames: " << download.states.size();
            restore();

            // An upload writes into the checked folder or nowhere; its kept
            // revision goes back when it is refused.
            Captured<CmdAddResource> add(
                run.session.get(),
                Command::fromJSON(R"({"requestID": 6, "cmd": "ADD_RESOURCE", "addResourceParams": {"pathParent": )"
                                  R"("/docs", "mode": "REVISION", "info": {"name": "a.txt", "size": )" +
                                  std::to_string(kUploadSize) + "}}}"));
            runAsAlice(add);
            ASSERT_EQ(add.replies.size(), 1u);
            ASSERT_EQ(add.replies[0].getStatus().getName(), "OK_DATA");
            const DataConnection upload = waitFor(2);
            EXPECT_EQ(swaps, 2);
            restore();
            const std::string behind = readAll(share + "/other/a.txt");
            EXPECT_TRUE(behind == "swapped") << "the file behind the link has " << behind.size() << " bytes";
            EXPECT_TRUE(std::find(upload.states.begin(), upload.states.end(), "ERROR") != upload.states.end());
            EXPECT_EQ(readAll(share + "/docs/a.txt"), "checked");
            EXPECT_EQ(revisions.getRevisionList(share + "/docs/a.txt").size(), 1u);
        },
        300);
}

}  // namespace
}  // namespace tov_shared

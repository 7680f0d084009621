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

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/InstalledInstance.h"
#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "data/CompressSpooledData.h"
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
using testing_support::waitUntil;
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

// share holding files (path below it, content), every entry the account's.
void accountShare(const std::string& share, const User& account,
                  const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, content] : files) {
        std::filesystem::create_directories(std::filesystem::path(share + "/" + path).parent_path());
        writeText(share + "/" + path, content);
    }
    ASSERT_EQ(::chown(share.c_str(), account.getUid(), account.getGid()), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(share))
        ASSERT_EQ(::lchown(entry.path().c_str(), account.getUid(), account.getGid()), 0) << entry.path();
}

// GET_RESOURCE of a folder zip (listPath a JSON list), run as the account:
// the command's replies.
std::vector<Response> orderZip(session_test::DeviceSession& run, User& account, int64_t id,
                               const std::string& listPath) {
    Captured<CmdGetResource> get(run.session.get(),
                                 Command::fromJSON(R"({"requestID": )" + std::to_string(id) +
                                                   R"(, "cmd": "GET_RESOURCE", "resourceParams": {"listPath": )" +
                                                   listPath + "}}"));
    session_test::executeAs(account, get);
    return get.replies;
}

// Holds the compression slot: the first abort test of its compression waits
// until it is released (or a minute has passed).
class SlotHolder : public ICompressionClient {
public:
    void sendPrepend(const std::string&, bool, bool) override {}
    bool isClosed() const override {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, std::chrono::seconds(60), [this] { return released; });
        return false;
    }
    void release() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        wake.notify_all();
    }

private:
    mutable std::mutex mutex;
    mutable std::condition_variable wake;
    bool released = false;
};

// A folder zip packs the files its transfer's walk found. While the zip
// waits for its turn at the compression queue (after the walk) one found
// file is swapped for a link to a file outside the share and another for a
// link to a file of the share the walk did not find; a FIFO stands among the
// entries. The archive holds neither file behind a link, and the FIFO
// neither blocks it nor is packed.
TEST(TransferResolvedOnce, AZipEntrySwappedForALinkAfterTheCommandIsNotFollowed) {
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    testing_support::runForked(
        [] {
            session_test::SessionFixture fixture("{}");
            const std::string share = fixture.dir.file("share");
            const std::string outside = fixture.dir.file("outside.txt");
            User& alice = fixture.alice;
            std::filesystem::create_directories(share + "/docs");
            ASSERT_EQ(::mkfifo((share + "/docs/pipe").c_str(), 0666), 0);
            accountShare(share, alice,
                         {{"docs/a.txt", "checked"},
                          {"docs/b.txt", "checked"},
                          {"docs/c.txt", "checked"},
                          {"other/unlisted.txt", "not listed by the command"}});
            writeText(outside, "outside of the share, readable by the account");
            ASSERT_EQ(::chown(outside.c_str(), alice.getUid(), alice.getGid()), 0);

            CompressSpooledData gate;
            const InstalledInstance<CompressSpooledData>::Scope installed(gate);
            SlotHolder holder;
            const std::string held = fixture.dir.file("held.zip");
            const int heldFd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(heldFd, 0);
            std::thread holding([&] { gate.compressInTurn(heldFd, {outside}, {"held"}, &holder); });
            const auto joinHolder = [&] {
                holder.release();
                if (holding.joinable()) holding.join();
                ::close(heldFd);
            };
            EXPECT_TRUE(waitUntil([&] { return gate.active() == 1; }, std::chrono::seconds(30)));

            FileResourceHandler resources(share, FileResourceHandler::THUMBNAILS_NONE);
            session_test::ResourceDevice device(&resources);
            {
                session_test::DeviceSession run(fixture, &device, "Swapped device");
                const std::vector<Response> replies = orderZip(run, alice, 7, R"(["/docs"])");
                EXPECT_EQ(replies.size(), 1u);
                EXPECT_EQ(replies.empty() ? "" : replies[0].getStatus().getName(), "OK_DATA");
                // The zip waits behind the held compression.
                EXPECT_TRUE(waitUntil([&] { return gate.listed() == 2; }, std::chrono::seconds(60)));
                EXPECT_EQ(::rename((share + "/docs/a.txt").c_str(), (share + "/a.was").c_str()), 0);
                EXPECT_EQ(::symlink(outside.c_str(), (share + "/docs/a.txt").c_str()), 0);
                EXPECT_EQ(::rename((share + "/docs/b.txt").c_str(), (share + "/b.was").c_str()), 0);
                EXPECT_EQ(::symlink("../other/unlisted.txt", (share + "/docs/b.txt").c_str()), 0);
                joinHolder();

                DataConnection seen;
                EXPECT_TRUE(run.waitForConnection(1, seen));
                std::sort(seen.zip.begin(), seen.zip.end());
                std::string frames;
                for (const std::string& state : seen.states) frames += state + " ";
                // Only the entry still as the walk found it.
                EXPECT_EQ(seen.zip, std::vector<std::string>{"docs/c.txt 7"}) << "frames: " << frames;
                EXPECT_EQ(seen.states.empty() ? "" : seen.states.back(), "END");
            }
            gate.stop();
        },
        300);
}

// The command answers a folder zip without walking its paths; the transfer
// walks them on its own thread. The share holds a ladder of folder links
// (L0..L24, each with a and b leading to the next): the reply comes at once
// and the archive holds the one file at the ladder's end.
TEST(TransferResolvedOnce, ALadderOfFolderLinksIsAnsweredAtOnceAndPackedOnce) {
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    testing_support::runForked(
        [] {
            session_test::SessionFixture fixture("{}");
            const std::string share = fixture.dir.file("share");
            const int rungs = 25;
            for (int i = 0; i < rungs; ++i)
                for (const char* name : {"/a", "/b"}) {
                    std::filesystem::create_directories(share + "/L" + std::to_string(i));
                    ASSERT_EQ(::symlink(("../L" + std::to_string(i + 1)).c_str(),
                                        (share + "/L" + std::to_string(i) + name).c_str()),
                              0);
                }
            accountShare(share, fixture.alice, {{"L" + std::to_string(rungs) + "/end.txt", "end"}});
            CompressSpooledData gate;
            const InstalledInstance<CompressSpooledData>::Scope installed(gate);
            FileResourceHandler resources(share, FileResourceHandler::THUMBNAILS_NONE);
            session_test::ResourceDevice device(&resources);
            {
                session_test::DeviceSession run(fixture, &device, "Ladder device");
                const std::vector<Response> replies = orderZip(run, fixture.alice, 9, R"(["/L0"])");
                ASSERT_EQ(replies.size(), 1u);
                EXPECT_EQ(replies[0].getStatus().getName(), "OK_DATA");
                DataConnection seen;
                EXPECT_TRUE(run.waitForConnection(1, seen));
                ASSERT_EQ(seen.zip.size(), 1u);
                EXPECT_TRUE(std::regex_match(seen.zip[0], std::regex("L0/([ab]/){25}end\\.txt 3"))) << seen.zip[0];
                EXPECT_EQ(seen.states.empty() ? "" : seen.states.back(), "END");
            }
            gate.stop();
        },
        120);
}

// A zip path that does not resolve leaves the reply as the command gives it
// for the first path; the transfer then fails in the spooler.
TEST(TransferResolvedOnce, AZipPathThatDoesNotResolveStillRepliesOkData) {
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    testing_support::runForked(
        [] {
            session_test::SessionFixture fixture("{}");
            const std::string share = fixture.dir.file("share");
            accountShare(share, fixture.alice, {{"docs/a.txt", "checked"}});
            CompressSpooledData gate;
            const InstalledInstance<CompressSpooledData>::Scope installed(gate);
            FileResourceHandler resources(share, FileResourceHandler::THUMBNAILS_NONE);
            session_test::ResourceDevice device(&resources);
            {
                session_test::DeviceSession run(fixture, &device, "Zip device");
                const std::vector<Response> replies = orderZip(run, fixture.alice, 7, R"(["/docs", "/missing"])");
                EXPECT_EQ(replies.size(), 1u);
                EXPECT_EQ(replies.empty() ? "" : replies[0].getStatus().getName(), "OK_DATA");
                EXPECT_TRUE(waitUntil([&] { return run.manager.getSocketPool()->size() == 0; },
                                      std::chrono::seconds(60)));
            }
            gate.stop();
        },
        300);
}

}  // namespace
}  // namespace tov_shared

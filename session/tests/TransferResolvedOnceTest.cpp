// A transfer opens the file its command checked. Between the command's reply
// and the spooler's start the folder the command resolved is renamed and a
// link to another folder of the same share put in its place: the spooler
// must not read or write the file behind the link: it refuses, and the
// upload's kept revision goes back under the command's key. Runs GET_RESOURCE and
// ADD_RESOURCE through the device's session manager with its real socket
// pool and spooler, against the service double's data host on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/InstalledInstance.h"
#include "common/Json.h"
#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "data/CompressSpooledData.h"
#include "data/SocketPool.h"
#include "device/DeviceSettings.h"
#include "revision/RevisionManager.h"
#include "revision/tests/RevisionTestSupport.h"
#include "session/Session.h"
#include "session/SessionManager.h"
#include "session/commands/CmdAddResource.h"
#include "session/commands/CmdGetResource.h"
#include "session/tests/SessionTestSupport.h"
#include "shared/lightAPI/JsonTree.h"
#include "shared/resource/FileResourceHandler.h"
#include "tests/peer/ServiceDouble.h"

namespace tov_shared {
namespace {

namespace sd = service_double;
using session_test::Captured;
using testing_support::readAll;
using testing_support::waitUntil;
using testing_support::writeText;

const char* const kDevice = "DEV-SESSION";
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

struct Seen {
    bool closed = false;
    std::vector<std::string> states;
    bool hasContent = false;
    std::string content;
    std::vector<std::string> zip;  // "name size", as the service unpacked it
};

Seen connection(const std::string& log, int64_t number) {
    Seen seen;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const JsonTree tree = parseTree(line);
        if (!tree || Json::getInt(tree.get(), "number", 0) != number || !Json::getBool(tree.get(), "closed", false))
            continue;
        seen.closed = true;
        if (JsonNode* frames = Json::getItem(tree.get(), "frames"))
            for (JsonNode* f : Json::children(frames)) seen.states.push_back(Json::getString(f, "state", ""));
        if (JsonNode* content = Json::getItem(tree.get(), "content")) {
            seen.hasContent = true;
            seen.content = readAll(Json::getString(content, "path", ""));
        }
        if (JsonNode* zip = Json::getItem(tree.get(), "zip"))
            for (JsonNode* e : Json::children(zip)) {
                const JsonNode* name = e->child;
                if (name && name->valuestring && name->next)
                    seen.zip.push_back(std::string(name->valuestring) + " " + std::to_string(name->next->valueint));
            }
    }
    return seen;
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

bool refused(const Seen& seen) {
    return std::find(seen.states.begin(), seen.states.end(), "ERROR") != seen.states.end() && !seen.hasContent;
}

TEST(TransferResolvedOnce, AFolderSwappedForALinkAfterTheCommandIsNotFollowed) {
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    testing_support::runForked(
        [] {
            sd::TempDir dir;
            ::chmod(dir.path.c_str(), 0711);
            const std::string share = dir.file("share");
            User alice("vtest_alice", "Alice-Pass-1", "", false);
            accountShare(share, alice, {{"docs/a.txt", "checked"}, {"other/a.txt", "swapped"}});
            sd::Certificate certificate(dir);
            ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
            sd::ServiceDouble peer(
                dir, certificate,
                R"({"@data": {"connections": {"2": {"mode": "upload", "content_size": )" +
                    std::to_string(kUploadSize) + "}}}}");
            DataHandler::getSettings()->addAccount(
                std::make_shared<CfgShare>(kDevice, "vtest_alice", "Alice-Pass-1", "", "pw", "", "", "", 0, ""));
            std::filesystem::create_directories(dir.file("revisions"));
            RevisionManager& revisions = testing_support::revisionsIn(dir.file("revisions"));

            int swaps = 0;
            FileResourceHandler resources(share, FileResourceHandler::THUMBNAILS_NONE);
            SwappingDevice device(&resources, [&] {
                // The checked folder moves away; a link to the other takes its name.
                const std::string moved = share + "/docs.was" + std::to_string(swaps++);
                EXPECT_EQ(::rename((share + "/docs").c_str(), moved.c_str()), 0);
                EXPECT_EQ(::symlink("other", (share + "/docs").c_str()), 0);
            });
            DeviceSettings settings(&alice);
            settings.setProductionListener(&device);
            SessionManager manager(&settings);
            const SessionParams params("127.0.0.1", 4000, "127.0.0.1", peer.port("data"), DeviceID(kDevice),
                                       "Swapped device", 30000, 30000);
            const auto session = std::make_shared<Session>(params, &settings, &manager, manager.getSocketPool());

            const auto restore = [&] {
                ASSERT_EQ(::unlink((share + "/docs").c_str()), 0);
                ASSERT_EQ(::rename((share + "/docs.was" + std::to_string(swaps - 1)).c_str(),
                                   (share + "/docs").c_str()),
                          0);
            };
            const auto runAsAlice = [&](CommandHandler& handler) {
                device.arm();
                // As on the control-handler thread: the command runs as the account.
                alice.impersonate();
                handler.execute();
                User::revertThreadIdentity();
            };
            const auto waitFor = [&](int64_t number) {
                Seen seen;
                EXPECT_TRUE(waitUntil([&] { return (seen = connection(sd::readText(dir.file("data.jsonl")), number)).closed; },
                                      std::chrono::seconds(60)));
                EXPECT_TRUE(waitUntil([&] { return manager.getSocketPool()->size() == 0; }, std::chrono::seconds(30)));
                return seen;
            };

            // A download sends the checked file's content or nothing.
            Captured<CmdGetResource> get(session.get(),
                                         Command::fromJSON(R"({"requestID": 5, "cmd": "GET_RESOURCE", )"
                                                           R"("resourceParams": {"path": "/docs/a.txt"}})"));
            runAsAlice(get);
            ASSERT_EQ(get.replies.size(), 1u);
            ASSERT_EQ(get.replies[0].getStatus().getName(), "OK_DATA");
            const Seen download = waitFor(1);
            EXPECT_EQ(swaps, 1);
            EXPECT_TRUE(refused(download)) << "sent: " << download.content << ", frames: " << download.states.size();
            restore();

            // An upload writes into the checked folder or nowhere; its kept
            // revision goes back when it is refused.
            Captured<CmdAddResource> add(
                session.get(),
                Command::fromJSON(R"({"requestID": 6, "cmd": "ADD_RESOURCE", "addResourceParams": {"pathParent": )"
                                  R"("/docs", "mode": "REVISION", "info": {"name": "a.txt", "size": )" +
                                  std::to_string(kUploadSize) + "}}}"));
            runAsAlice(add);
            ASSERT_EQ(add.replies.size(), 1u);
            ASSERT_EQ(add.replies[0].getStatus().getName(), "OK_DATA");
            const Seen upload = waitFor(2);
            EXPECT_EQ(swaps, 2);
            restore();
            const std::string behind = readAll(share + "/other/a.txt");
            EXPECT_TRUE(behind == "swapped") << "the file behind the link has " << behind.size() << " bytes";
            EXPECT_TRUE(std::find(upload.states.begin(), upload.states.end(), "ERROR") != upload.states.end());
            EXPECT_EQ(readAll(share + "/docs/a.txt"), "checked");
            EXPECT_EQ(revisions.getRevisionList(share + "/docs/a.txt").size(), 1u);
            manager.close();
            ::unsetenv("SSL_CERT_FILE");
        },
        300);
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

// A folder zip packs the files its command listed. While the zip waits for
// its turn at the compression queue (after its command) one listed file is
// swapped for a link to a file outside the share and another for a link to a
// file of the share the command did not list; a FIFO stands among the
// entries. The archive holds neither file behind a link, and the FIFO
// neither blocks it nor is packed.
TEST(TransferResolvedOnce, AZipEntrySwappedForALinkAfterTheCommandIsNotFollowed) {
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    testing_support::runForked(
        [] {
            sd::TempDir dir;
            ::chmod(dir.path.c_str(), 0711);
            const std::string share = dir.file("share");
            const std::string outside = dir.file("outside.txt");
            User alice("vtest_alice", "Alice-Pass-1", "", false);
            std::filesystem::create_directories(share + "/docs");
            ASSERT_EQ(::mkfifo((share + "/docs/pipe").c_str(), 0666), 0);
            accountShare(share, alice,
                         {{"docs/a.txt", "checked"},
                          {"docs/b.txt", "checked"},
                          {"docs/c.txt", "checked"},
                          {"other/unlisted.txt", "not listed by the command"}});
            writeText(outside, "outside of the share, readable by the account");
            ASSERT_EQ(::chown(outside.c_str(), alice.getUid(), alice.getGid()), 0);
            sd::Certificate certificate(dir);
            ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
            sd::ServiceDouble peer(dir, certificate, "{}");
            DataHandler::getSettings()->addAccount(
                std::make_shared<CfgShare>(kDevice, "vtest_alice", "Alice-Pass-1", "", "pw", "", "", "", 0, ""));

            CompressSpooledData gate;
            const InstalledInstance<CompressSpooledData>::Scope installed(gate);
            SlotHolder holder;
            const std::string held = dir.file("held.zip");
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
            DeviceSettings settings(&alice);
            settings.setProductionListener(&device);
            SessionManager manager(&settings);
            const SessionParams params("127.0.0.1", 4000, "127.0.0.1", peer.port("data"), DeviceID(kDevice),
                                       "Swapped device", 30000, 30000);
            const auto session = std::make_shared<Session>(params, &settings, &manager, manager.getSocketPool());

            Captured<CmdGetResource> get(session.get(),
                                         Command::fromJSON(R"({"requestID": 7, "cmd": "GET_RESOURCE", )"
                                                           R"("resourceParams": {"listPath": ["/docs"]}})"));
            alice.impersonate();
            get.execute();
            User::revertThreadIdentity();
            EXPECT_EQ(get.replies.size(), 1u);
            EXPECT_EQ(get.replies.empty() ? "" : get.replies[0].getStatus().getName(), "OK_DATA");
            // The zip waits behind the held compression.
            EXPECT_TRUE(waitUntil([&] { return gate.listed() == 2; }, std::chrono::seconds(60)));
            EXPECT_EQ(::rename((share + "/docs/a.txt").c_str(), (share + "/a.was").c_str()), 0);
            EXPECT_EQ(::symlink(outside.c_str(), (share + "/docs/a.txt").c_str()), 0);
            EXPECT_EQ(::rename((share + "/docs/b.txt").c_str(), (share + "/b.was").c_str()), 0);
            EXPECT_EQ(::symlink("../other/unlisted.txt", (share + "/docs/b.txt").c_str()), 0);
            joinHolder();

            Seen seen;
            EXPECT_TRUE(waitUntil([&] { return (seen = connection(sd::readText(dir.file("data.jsonl")), 1)).closed; },
                                  std::chrono::seconds(60)));
            EXPECT_TRUE(waitUntil([&] { return manager.getSocketPool()->size() == 0; }, std::chrono::seconds(30)));
            std::sort(seen.zip.begin(), seen.zip.end());
            std::string frames;
            for (const std::string& state : seen.states) frames += state + " ";
            // Only the entry still as its command found it.
            EXPECT_EQ(seen.zip, std::vector<std::string>{"docs/c.txt 7"}) << "frames: " << frames;
            EXPECT_EQ(seen.states.empty() ? "" : seen.states.back(), "END");
            manager.close();
            gate.stop();
            ::unsetenv("SSL_CERT_FILE");
        },
        300);
}

// A zip path that does not resolve leaves the reply as the command gives it
// for the first path; the transfer then fails in the spooler.
TEST(TransferResolvedOnce, AZipPathThatDoesNotResolveStillRepliesOkData) {
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    testing_support::runForked(
        [] {
            sd::TempDir dir;
            ::chmod(dir.path.c_str(), 0711);
            const std::string share = dir.file("share");
            User alice("vtest_alice", "Alice-Pass-1", "", false);
            accountShare(share, alice, {{"docs/a.txt", "checked"}});
            sd::Certificate certificate(dir);
            ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
            sd::ServiceDouble peer(dir, certificate, "{}");
            DataHandler::getSettings()->addAccount(
                std::make_shared<CfgShare>(kDevice, "vtest_alice", "Alice-Pass-1", "", "pw", "", "", "", 0, ""));
            CompressSpooledData gate;
            const InstalledInstance<CompressSpooledData>::Scope installed(gate);

            FileResourceHandler resources(share, FileResourceHandler::THUMBNAILS_NONE);
            session_test::ResourceDevice device(&resources);
            DeviceSettings settings(&alice);
            settings.setProductionListener(&device);
            SessionManager manager(&settings);
            const SessionParams params("127.0.0.1", 4000, "127.0.0.1", peer.port("data"), DeviceID(kDevice),
                                       "Zip device", 30000, 30000);
            const auto session = std::make_shared<Session>(params, &settings, &manager, manager.getSocketPool());

            Captured<CmdGetResource> get(session.get(),
                                         Command::fromJSON(R"({"requestID": 7, "cmd": "GET_RESOURCE", )"
                                                           R"("resourceParams": {"listPath": ["/docs", "/missing"]}})"));
            alice.impersonate();
            get.execute();
            User::revertThreadIdentity();
            EXPECT_EQ(get.replies.size(), 1u);
            EXPECT_EQ(get.replies.empty() ? "" : get.replies[0].getStatus().getName(), "OK_DATA");
            EXPECT_TRUE(waitUntil([&] { return manager.getSocketPool()->size() == 0; }, std::chrono::seconds(60)));
            manager.close();
            gate.stop();
            ::unsetenv("SSL_CERT_FILE");
        },
        300);
}

}  // namespace
}  // namespace tov_shared

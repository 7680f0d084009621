// Uploads onto a mounted SMB share keep, finalise, roll back and list their
// revisions under one key. The share is mounted by a stand-in network
// manager that bind-mounts a served folder (in a private mount namespace);
// the upload runs through ADD_RESOURCE, the device's session manager with its
// real socket pool and spooler, and the service double's data host on
// loopback, which either sends the whole content or cuts it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/LogCapture.h"
#include "common/tests/TestSupport.h"
#include "network/INetworkManager.h"
#include "network/SMBServerList.h"
#include "revision/RevisionManager.h"
#include "revision/tests/RevisionTestSupport.h"
#include "session/commands/CmdAddResource.h"
#include "session/commands/CmdGetRevisionList.h"
#include "session/tests/SessionFixture.h"
#include "session/tests/SessionTestSupport.h"
#include "shared/lightAPI/ResourceType.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/tests/FixedShares.h"
#include "tests/peer/ServiceDouble.h"

namespace tov_shared {
namespace {

namespace sd = service_double;
using session_test::Captured;
using testing_support::readAll;
using testing_support::writeText;

// Shared by three places that must agree: the size announced in the request, the content_size the
// data host sends, and the pattern the stored file is compared with. Cut transfers stop at half,
// 2500 bytes.
const int64_t kSize = 5000;

// Mounts "smb://SERVER/SHARE" by binding one served folder onto a mount
// point of its own; nothing else of the network is offered.
class BindMountNetwork : public INetworkManager {
public:
    BindMountNetwork(std::string served, std::string mountRoot)
        : served(std::move(served)), mountRoot(std::move(mountRoot)) {}
    // Detaching works even while a mount is busy. It has to happen before the fixture's folder is
    // removed, since a folder that is still a mount point cannot be deleted.
    ~BindMountNetwork() override {
        for (const std::string& point : points) ::umount2(point.c_str(), MNT_DETACH);
    }
    void parsePath(const std::string& path, const std::string&, std::string& server, std::string& share,
                   std::string& location) override {
        std::vector<std::string> parts;
        std::istringstream words(path.substr(std::string("smb://").size()));
        for (std::string part; std::getline(words, part, '/');)
            if (!part.empty()) parts.push_back(part);
        // Parts that are absent become empty strings: a path naming just a server yields an empty
        // share and location.
        server = parts.size() > 0 ? parts[0] : "";
        share = parts.size() > 1 ? parts[1] : "";
        location.clear();
        // The rest is joined without a leading slash: the parts "sub" and "x.txt" become
        // "sub/x.txt", and a path that ends at the share gives an empty location.
        for (size_t i = 2; i < parts.size(); ++i) location += (location.empty() ? "" : "/") + parts[i];
    }
    void mapShare(const std::string& server, const std::string& share, const std::string&,
                  std::string& networkLocation) override {
        const std::string point = mountRoot + "/" + server + "-" + share;
        // Serves a single share: the first call mounts, later ones reuse the point, for example
        // "FILES-pub" below the mount root. Mounting again would stack a second mount on the same
        // folder.
        if (points.empty()) {
            ::mkdir(point.c_str(), 0755);
            if (::mount(served.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0)
                throw std::runtime_error("bind mount failed");
            // Recorded only after the mount succeeded, so the destructor detaches nothing that was
            // not mounted.
            points.push_back(point);
        }
        networkLocation = point;
    }
    void getCachedServers(SMBServerList&) override {}
    void findServers(SMBServerList&) override {}
    void setListener(IDeviceListener*) override {}
    std::vector<CfgMount> getCredentials(const std::string&, const std::string&) override { return {}; }
    void updateDevice() override {}
    LightResourceInfo getInfo(const std::string&, const std::string&) override { return LightResourceInfo(); }
    std::vector<std::string> getChildren(const std::string&, const std::string&,
                                         std::vector<LightResourceInfo>&) override {
        return {};
    }
    bool setCredentials(const std::string&, const GetResourceAuthorizeParams&) override { return false; }
    void startGet(const std::string&, const std::string&, const std::string&) override {}
    void removeTemporaryFile(const std::string&) override {}
    void close() override {}
    bool isClosed() override { return false; }

private:
    const std::string served;
    const std::string mountRoot;
    std::vector<std::string> points;
};

// One upload mode with one outcome. From the starting two items, a whole update leaves "HEAD"
// alone, a whole REVISION upload adds one to make three, and a cut upload returns to two.
struct Case {
    const char* mode;
    bool whole;           // the data host sends every byte, else it cuts the content
    size_t revisionsAfter;  // "HEAD" and the kept revisions
};

// Each file starts with one kept revision: two items in its list.
const Case kCases[] = {
    {"ADD_OR_UPDATE", true, 1},  {"ADD_OR_UPDATE", false, 2}, {"UPDATE", true, 1},
    {"UPDATE", false, 2},        {"REVISION", true, 3},       {"REVISION", false, 2},
    {"UPDATE_RANGE", true, 1},   {"REVISION_RANGE", false, 2}, {"REVISION_RANGE", true, 3},
};

// Tells the data host how to treat each connection, numbered from 1 in the order of kCases. The
// first case gives "1" with content_size 5000; the second gives "2" with a cut_after of 2500 as
// well. This relies on each case opening exactly one connection, in turn.
std::string dataRoute() {
    std::string connections;
    for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
        connections += std::string(i ? ", " : "") + "\"" + std::to_string(i + 1) +
                       "\": {\"mode\": \"upload\", \"content_size\": " + std::to_string(kSize) +
                       (kCases[i].whole ? "" : ", \"cut_after\": " + std::to_string(kSize / 2)) + "}";
    }
    return "{\"connections\": {" + connections + "}}";
}

TEST(MountedShareRevisions, PrepareFinaliseRollbackAndListingMeetOneEntry) {
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    testing_support::runForked(
        [] {
            // Both steps are needed: the new namespace gives the child its own mount table, and
            // making it private recursively stops the bind mount from propagating back to the
            // host's.
            ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
            ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
            testing_support::LogCapture::instance().mark();
            session_test::SessionFixture fixture(dataRoute());
            const std::string served = fixture.dir.file("served");
            const std::string mounts = fixture.dir.file("mnt");
            std::filesystem::create_directories(served);
            std::filesystem::create_directories(mounts);
            User& alice = fixture.alice;
            // Uploads run as the account and must be able to create and replace files in the
            // served folder.
            ASSERT_EQ(::chown(served.c_str(), alice.getUid(), alice.getGid()), 0);
            RevisionManager& revisions = fixture.revisions;

            // The order of these declarations is also the order of teardown, reversed: the session
            // closes first, then the device and its resources go, then the share is detached, and
            // last the fixture removes the folder.
            BindMountNetwork network(served, mounts);
            // The share name "Net" stands for the network root, so in "/Net/FILES/pub/f0.txt" the
            // server is FILES and the share is pub.
            resource_test::FixedShares shares({Share("Net", "smb://", "", ResourceType::NETWORK)});
            FileResourceHandler resources(&shares, FileResourceHandler::THUMBNAILS_NONE);
            resources.setNetworkManager(&network);
            session_test::ResourceDevice device(&resources);
            session_test::DeviceSession run(fixture, &device, "Mounted device");

            for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
                const Case& c = kCases[i];
                SCOPED_TRACE(std::string(c.mode) + (c.whole ? ", whole" : ", cut"));
                // A file of its own for each case keeps one case's history out of the next one's
                // counts.
                const std::string name = "f" + std::to_string(i) + ".txt";
                const std::string virtualPath = "/Net/FILES/pub/" + name;
                writeText(served + "/" + name, "the older one");
                ASSERT_EQ(::chown((served + "/" + name).c_str(), alice.getUid(), alice.getGid()), 0);
                std::string devicePath;
                std::string mountPath;
                // Resolving here, as the test process, mounts the share in the first round, which
                // the account itself could not do. The mountPath it returns is the key under which
                // the history is kept and read below.
                ASSERT_TRUE(resources.resolvePath(virtualPath, devicePath, mountPath, PathAccess::Write));
                // Leaves "the old content" in the file and one earlier revision behind it. If the
                // upload used another key, this list would stay at two items, and the cases
                // expecting one or three would fail.
                testing_support::keepRevision(revisions, mountPath, "the old content");
                ASSERT_EQ(revisions.getRevisionList(mountPath).size(), 2u);

                Captured<CmdAddResource> add(
                    run.session.get(),
                    Command::fromJSON(R"({"requestID": 9, "cmd": "ADD_RESOURCE", "addResourceParams": {"pathParent": )"
                                      R"("/Net/FILES/pub", "mode": ")" +
                                      std::string(c.mode) + R"(", "info": {"name": ")" + name +
                                      R"(", "size": )" + std::to_string(kSize) + "}}}"));
                // The account's identity covers just this call; the checks and file reads around
                // it run as the test process.
                session_test::executeAs(alice, add);
                ASSERT_EQ(add.replies.size(), 1u);
                // OK_DATA answers the command before the content has arrived; the transfer then
                // runs over a data connection.
                ASSERT_EQ(add.replies[0].getStatus().getName(), "OK_DATA");
                session_test::DataConnection seen;
                // Waits until the data host has closed the connection and the socket pool is
                // empty. Looking at the file or its revisions sooner would race with the upload's
                // finishing or rollback.
                ASSERT_TRUE(run.waitForConnection(static_cast<int64_t>(i + 1), seen));

                if (c.whole) {
                    // Read through the served folder, not the mount, so the bytes are seen where
                    // the share really keeps them. Comparing inside EXPECT_TRUE keeps a mismatch
                    // from printing all 5000 bytes.
                    EXPECT_TRUE(readAll(served + "/" + name) == sd::uploadPattern(kSize));
                } else if (std::string(c.mode).find("RANGE") == std::string::npos) {
                    // Range modes write in place: only the others keep the old content.
                    EXPECT_TRUE(readAll(served + "/" + name) == "the old content")
                        << readAll(served + "/" + name).size() << " bytes";
                }
                const std::list<Revision> kept = revisions.getRevisionList(mountPath);
                EXPECT_EQ(kept.size(), c.revisionsAfter);

                // Asks for the same history by its virtual path, so the command has to resolve it
                // to the key that mountPath gave the direct call.
                Captured<CmdGetRevisionList> list(
                    run.session.get(), Command::fromJSON(R"({"requestID": 10, "cmd": "GET_REVISION_LIST", )"
                                                     R"("revisionListParams": {"path": ")" +
                                                     virtualPath + "\"}}"));
                session_test::executeAs(alice, list);
                ASSERT_EQ(list.replies.size(), 1u);
                EXPECT_EQ(list.replies[0].getStatus().getName(), "OK");
                const std::string listed = list.replies[0].toJSON();
                // The quotes around each name demand a full match, "HEAD" included. The check goes
                // one way: every kept revision must be listed.
                for (const Revision& revision : kept)
                    EXPECT_NE(listed.find("\"" + revision.getName() + "\""), std::string::npos) << revision.getName();
            }
            // Closed before the log is read, so that the session's work has ended and its messages
            // are in. The DeviceSession destructor closes the manager once more.
            run.manager.close();
            const std::string log = testing_support::LogCapture::instance().text();
            // This message would mean that a revision was looked up under a key with no entry,
            // which the counts above might not show.
            EXPECT_EQ(log.find("Revision entry does not exist"), std::string::npos);
        },
        300);
}

}  // namespace
}  // namespace tov_shared

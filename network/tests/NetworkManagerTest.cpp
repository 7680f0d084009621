// The network manager against a real smbd in the test's own network
// namespace (listings, credentials, downloads), with the recording
// mount.cifs for mounts, and the server and share caches' threads over a
// counting manager. Settings and the local-share list are process-wide:
// every test that touches them runs in a forked child.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/Exceptions.h"
#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/LogCapture.h"
#include "common/tests/LogLines.h"
#include "common/tests/TestSupport.h"
#include "common/tests/ThreadCount.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "device/tests/NullDeviceListener.h"
#include "network/ARPCache.h"
#include "network/LinuxNetwork.h"
#include "network/NetworkManager.h"
#include "network/SMBServerList.h"
#include "network/ServerCache.h"
#include "network/ShareCache.h"
#include "network/tests/SambaPeer.h"

namespace tov_shared {
namespace {

using testing_support::enterNamespace;
using testing_support::InstallFolder;
using testing_support::pathExists;
using testing_support::readAll;
using testing_support::runForked;
using testing_support::SambaPeer;
using testing_support::TempDir;
using testing_support::threadCount;
using testing_support::threadsBackTo;
using testing_support::threadsWorkingAs;
using testing_support::waitUntil;
using testing_support::writeText;

// TestDevice reports this ID by default and addAccount files its account under it. The two must
// stay equal, or the account's own user would not turn up among the manager's candidates.
const char* const kDevice = "DEV-NET-1";

// A device whose ID can change while a cache thread is reading it, hence the mutex around both
// accessors. The user pointer has no such guard, so it has to be in place before any cache thread
// starts.
class TestDevice : public testing_support::NullDeviceListener {
public:
    DeviceID getDeviceID() override {
        std::lock_guard<std::mutex> lock(mtx);
        return DeviceID(id);
    }

    void setID(const std::string& value) {
        std::lock_guard<std::mutex> lock(mtx);
        id = value;
    }
    User* getUser() const override { return user; }

    User* user = nullptr;  // set before a cache is made

private:
    std::mutex mtx;
    std::string id = kDevice;
};

// Settings holding the device's account, written below a folder of the
// test's own.
void addAccount(const std::string& user, const std::string& password) {
    // The reset drops whatever accounts were there, so the one added next is the sole account and
    // the lists the tests compare hold no strays. Callers create their InstallFolder first,
    // because adding an account writes to disk.
    DataHandler::getSettings()->reset();
    DataHandler::getSettings()->addAccount(
        std::make_shared<CfgShare>(kDevice, user, password, "", "pw", "", "", "", 0, ""));
}

// A manager that says when it is gone.
class TrackedManager : public NetworkManager {
public:
    // The flag belongs to the caller and is held by reference, so it has to outlive the manager:
    // the destructor writes to it.
    explicit TrackedManager(bool& gone) : gone(gone) {}
    ~TrackedManager() override { gone = true; }

private:
    bool& gone;
};

// The JSON is joined from raw text without escaping, so a quote or backslash in an argument would
// break it; the tests pass plain names and paths. Note that domain comes before user in the
// parameters.
GetResourceAuthorizeParams authorize(const std::string& path, const std::string& domain,
                                     const std::string& user, const std::string& password) {
    return GetResourceAuthorizeParams::fromJSON("{\"path\":\"" + path + "\",\"user\":\"" + user +
                                                "\",\"domain\":\"" + domain + "\",\"password\":\"" +
                                                password + "\"}");
}

// Order and repeats are carried over unchanged, so comparing the result with a literal list checks
// the order of the candidates and the absence of duplicates as well as the names.
std::vector<std::string> usersOf(const std::vector<CfgMount>& list) {
    std::vector<std::string> users;
    for (const CfgMount& m : list) users.push_back(m.getUser());
    return users;
}

TEST(NetworkManagerTest, PathsSplitIntoServerShareAndLocation) {
    NetworkManager manager;
    struct Case {
        const char* path;
        const char* server;
        const char* share;
        const char* location;
    } cases[] = {
        {"smb://NAS", "NAS", "", ""},
        {"smb://NAS/", "NAS", "", ""},
        {"smb://NAS/media/", "NAS", "media", ""},
        {"smb://NAS//media/a/b.txt", "NAS", "media", "a/b.txt"},
        {"smb://NAS/media/a/b/", "NAS", "media", "a/b"},
    };
    for (const Case& c : cases) {
        std::string server, share, location;
        manager.parsePath(c.path, "shown", server, share, location);
        EXPECT_EQ(server, c.server) << c.path;
        EXPECT_EQ(share, c.share) << c.path;
        EXPECT_EQ(location, c.location) << c.path;
    }
    const std::pair<const char*, const char*> bad[] = {
        {"smb:/NAS", "Invalid network path: shown"},
        {"SMB://NAS", "Invalid network path: shown"},
        {"/home/NAS", "Invalid network path: shown"},
        {"smb://", "Incomplete network path: shown"},
    };
    // The second argument, "shown", is what must appear in the message in place of the path that
    // was parsed: callers pass a display path there, and the exact comparison would fail if the
    // raw URL leaked in.
    for (const auto& b : bad) {
        std::string server, share, location;
        try {
            manager.parsePath(b.first, "shown", server, share, location);
            ADD_FAILURE() << b.first;
        } catch (const invalid_argument_exception& e) {
            EXPECT_STREQ(e.what(), b.second);
        }
    }
}

TEST(NetworkManagerTest, CandidatesComeInOrderWithoutRepeatsAndUpdateDeviceForgetsThem) {
    runForked([] {
        InstallFolder install;
        addAccount("vtest_alice", "Alice-Pass-1");
        TestDevice device;
        NetworkManager manager;
        manager.setListener(&device);

        // Four records at different distances from the path asked for later: bob on that very
        // location, anon on its share, carol on another share of the same server, and root on a
        // path that names no server.
        const GetResourceAuthorizeParams bob = authorize("smb://NAS/media/a", "", "bob", "b1");
        const GetResourceAuthorizeParams anon = authorize("smb://NAS/media", "DOM", "", "x");
        const GetResourceAuthorizeParams carol = authorize("smb://NAS/other", "", "carol", "c1");
        const GetResourceAuthorizeParams root = authorize("smb://", "", "root", "r");
        EXPECT_TRUE(manager.setCredentials("smb://NAS/media/a", bob));
        EXPECT_TRUE(manager.setCredentials("smb://NAS/media", anon));
        EXPECT_TRUE(manager.setCredentials("smb://NAS/other", carol));
        // The same carol again, one level deeper. Both of her records belong to the server, and
        // the list must still offer her once.
        EXPECT_TRUE(manager.setCredentials("smb://NAS/other/deeper", carol));
        // A path without a server cannot carry credentials. That is answered with false, not with
        // an exception.
        EXPECT_FALSE(manager.setCredentials("smb://", root));
        EXPECT_TRUE(pathExists(FileTools::getConfigFile("")));

        // The exact record, the share's user records, the server's, the
        // account's own user; carol twice appears once.
        const std::vector<CfgMount> list = manager.getCredentials("smb://NAS/media/a", "Network/NAS/media/a");
        EXPECT_EQ(usersOf(list), (std::vector<std::string>{"bob", "__ANON_USER_CRED__", "carol", "vtest_alice"}));
        ASSERT_EQ(list.size(), 4u);
        EXPECT_EQ(list[0].getType(), CfgMount::TYPE_USER);
        EXPECT_EQ(list[1].getType(), CfgMount::TYPE_DERIVED);
        EXPECT_EQ(list[1].getDomain(), "");
        EXPECT_EQ(list[1].getPassword(), "x");
        EXPECT_EQ(list[1].getShare(), "media");
        EXPECT_EQ(list[1].getPath(), "a");
        // Another server shares nothing with NAS, so none of its records apply and the account's
        // own user is the one candidate left.
        EXPECT_EQ(usersOf(manager.getCredentials("smb://OTHER", "x")),
                  std::vector<std::string>{"vtest_alice"});

        // The given credentials go, the account itself stays: the same query that had four
        // candidates is down to the account's user.
        manager.updateDevice();
        EXPECT_EQ(usersOf(manager.getCredentials("smb://NAS/media/a", "x")),
                  std::vector<std::string>{"vtest_alice"});
    });
}

// Credentials whose save fails are not kept: the account's records stay
// what the file holds.
TEST(NetworkManagerTest, CredentialsThatWereNotSavedAreNotKept) {
    runForked([] {
        InstallFolder install;
        addAccount("vtest_alice", "Alice-Pass-1");
        TestDevice device;
        NetworkManager manager;
        manager.setListener(&device);
        // Saved before the hook is installed, so that there is an earlier record which the failed
        // save must leave intact.
        ASSERT_TRUE(manager.setCredentials("smb://NAS/media/a", authorize("smb://NAS/media/a", "", "bob", "b1")));

        // The hook runs before the settings file is replaced, so throwing here acts as a full
        // disk: the new contents never take the place of the old.
        DataHandler::setBeforeReplaceHook([](const std::string&) {
            throw std::system_error(ENOSPC, std::generic_category(), "the disk is full");
        });
        // Two different paths through a failed save: the first would overwrite bob's record, the
        // second would add a new one. Neither may leave eve in memory.
        EXPECT_ANY_THROW(manager.setCredentials("smb://NAS/media/a", authorize("smb://NAS/media/a", "", "eve", "e1")));
        EXPECT_ANY_THROW(manager.setCredentials("smb://NAS/new", authorize("smb://NAS/new", "", "eve", "e1")));
        // Taken out again so that anything saved from here on works normally.
        DataHandler::setBeforeReplaceHook(nullptr);

        // Checking bob and his old password shows that the overwritten record came back, which the
        // mere absence of eve would not show.
        const std::vector<CfgMount> kept = manager.getCredentials("smb://NAS/media/a", "x");
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.front().getUser(), "bob");
        EXPECT_EQ(kept.front().getPassword(), "b1");
        for (const char* path : {"smb://NAS/media/a", "smb://NAS/new"}) {
            const std::vector<std::string> users = usersOf(manager.getCredentials(path, "x"));
            EXPECT_EQ(std::count(users.begin(), users.end(), "eve"), 0) << path;
        }
    });
}

// A share of a manager that the test keeps on its own stack.
std::shared_ptr<INetworkManager> unowned(NetworkManager& manager) {
    // The deleter does nothing, so the pointer keeps nobody alive: the manager has to be declared
    // before the caches that use it, so that it is destroyed after them.
    return std::shared_ptr<INetworkManager>(&manager, [](INetworkManager*) {});
}

TEST(NetworkManagerTest, TheManagerLivesAsLongAsTheLastCacheThatSharesIt) {
    bool gone = false;
    auto manager = std::make_shared<TrackedManager>(gone);
    // A plain pointer for looking at the manager after the shared one is dropped. It stays valid
    // while either cache still holds its share.
    NetworkManager* const kept = manager.get();
    TestDevice device;
    auto servers = std::make_unique<ServerCache>(&device, manager);
    auto shares = std::make_unique<ShareCache>(&device, manager);
    manager.reset();  // the device lets go first
    // Shutting one cache down closes the manager at once, even though the other cache still shares
    // it. Closing and destroying are separate: the object itself goes with the last owner, here
    // the share cache.
    servers->shutdown();
    EXPECT_TRUE(kept->isClosed());
    servers.reset();
    EXPECT_FALSE(gone);
    shares.reset();
    EXPECT_TRUE(gone);
}

// Runs body in a forked child against a running smbd that offers "pub" and "priv". The order
// matters: the namespace comes before the server that lives in it, the install folder before the
// settings written below it, and the hooks are set before the device is attached to the manager.
template <typename Body>
void withSamba(Body body) {
    runForked([&] {
        ASSERT_TRUE(enterNamespace());
        InstallFolder install;
        SambaPeer samba;
        ASSERT_TRUE(samba.isStarted()) << samba.log();
        // Six bytes counting the newline, which is the size that getInfo has to report for this
        // file.
        writeText(samba.share() + "/a.txt", "hello\n");
        ::mkdir((samba.share() + "/sub").c_str(), 0755);
        writeText(samba.share() + "/sub/inner.bin", std::string(3000, 'x'));
        TempDir tmp;
        ::chmod(tmp.path.c_str(), 0755);
        ::setenv("TMPDIR", tmp.path.c_str(), 1);
        // The account starts out anonymous, so a test sees what a guest may list until it gives
        // credentials itself.
        addAccount(LinuxNetwork::ANON_USER, "");
        TestDevice device;
        NetworkManager manager;
        NetworkDeviceHooks hooks;
        // An arbitrary value that the listing test looks for again in the security field of a
        // share, to show that it comes from this hook.
        hooks.security = [] { return 5; };
        manager.setDeviceHooks(hooks);
        manager.setListener(&device);
        body(manager, tmp.path);
    }, 180);
}

TEST(NetworkManagerTest, ServerRootListsItsSharesAndSharesDescribeThemselves) {
    withSamba([](NetworkManager& manager, const std::string&) {
        std::vector<LightResourceInfo> infos;
        // Names and infos run in parallel: infos[0] describes the first name returned. A share
        // counts as a traversable folder and has the size -1, as there is no file length to give.
        EXPECT_EQ(manager.getChildren("smb://127.0.0.1", "Network/127.0.0.1", infos),
                  (std::vector<std::string>{"pub", "priv"}));
        ASSERT_EQ(infos.size(), 2u);
        EXPECT_EQ(infos[0].getName(), "pub");
        EXPECT_TRUE(infos[0].isTraversable());
        EXPECT_EQ(infos[0].getSize(), -1);
        EXPECT_EQ(infos[0].getSecurity(), 5);

        EXPECT_EQ(manager.getInfo("smb://127.0.0.1", "Network/127.0.0.1").getName(), "127.0.0.1");
        // The trailing slash does not change the answer: the share still describes itself as
        // "pub".
        EXPECT_EQ(manager.getInfo("smb://127.0.0.1/pub/", "Network/127.0.0.1/pub").getName(), "pub");
        const LightResourceInfo file = manager.getInfo("smb://127.0.0.1/pub/a.txt", "x");
        EXPECT_EQ(file.getName(), "a.txt");
        EXPECT_EQ(file.getSize(), 6);
        try {
            // The administrative share is treated as if it did not exist, and the message shows
            // the display path, not the URL.
            manager.getInfo("smb://127.0.0.1/admin$", "Network/127.0.0.1/admin$");
            ADD_FAILURE() << "a hidden share was described";
        } catch (const file_not_found_exception& e) {
            EXPECT_STREQ(e.what(), "Network resource not found: Network/127.0.0.1/admin$");
        }
        infos.clear();
        EXPECT_EQ(manager.getChildren("smb://127.0.0.1/pub/sub", "x", infos),
                  std::vector<std::string>{"inner.bin"});
    });
}

TEST(NetworkManagerTest, CredentialsGivenForAPrivateShareAreUsedAndKept) {
    withSamba([](NetworkManager& manager, const std::string&) {
        std::vector<LightResourceInfo> infos;
        try {
            manager.getChildren("smb://127.0.0.1/priv", "Network/127.0.0.1/priv", infos);
            ADD_FAILURE() << "the private share was listed anonymously";
        } catch (const network_authentication_exception& e) {
            EXPECT_STREQ(e.what(), "Login failure for server: 127.0.0.1");
        }
        // A listing that fails for lack of rights must not leave entries behind in the caller's
        // vector.
        EXPECT_TRUE(infos.empty());
        // A wrong password for the share, the right one given on another
        // share of the server.
        const GetResourceAuthorizeParams wrong = authorize("smb://127.0.0.1/priv", "", SambaPeer::USER, "wrong");
        const GetResourceAuthorizeParams right =
            authorize("smb://127.0.0.1/pub", "", SambaPeer::USER, SambaPeer::PASSWORD);
        ASSERT_TRUE(manager.setCredentials("smb://127.0.0.1/priv", wrong));
        ASSERT_TRUE(manager.setCredentials("smb://127.0.0.1/pub", right));
        // Candidates run from near to far: "wrong" was given for this very share, the right
        // password for another share of the same server, and the account's anonymous user comes
        // last.
        std::vector<CfgMount> list = manager.getCredentials("smb://127.0.0.1/priv/sub", "x");
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[0].getPassword(), "wrong");
        EXPECT_EQ(list[1].getPassword(), SambaPeer::PASSWORD);

        // The wrong one fails, the right one lists and is kept for the
        // location, first in line from now on.
        EXPECT_EQ(manager.getChildren("smb://127.0.0.1/priv/sub", "x", infos),
                  std::vector<std::string>{"inner.bin"});
        // The success is recorded for "priv/sub" itself. An exact record comes before that of the
        // share, so the next listing starts with the right password instead of failing on "wrong"
        // first. It is marked derived because the user never gave it for this location.
        list = manager.getCredentials("smb://127.0.0.1/priv/sub", "x");
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list[0].getPassword(), SambaPeer::PASSWORD);
        EXPECT_EQ(list[0].getType(), CfgMount::TYPE_DERIVED);
        EXPECT_EQ(list[0].getPath(), "sub");
    });
}

TEST(NetworkManagerTest, SingleFilesDownloadToATemporaryFile) {
    withSamba([](NetworkManager& manager, const std::string& tmp) {
        // The caller picks the destination; startGet fills that file and removeTemporaryFile takes
        // it away again.
        const std::string local = tmp + "/fetched";
        manager.startGet("smb://127.0.0.1/pub/a.txt", "x", local);
        EXPECT_EQ(readAll(local), "hello\n");
        manager.removeTemporaryFile(local);
        EXPECT_FALSE(pathExists(local));
        manager.removeTemporaryFile(local);  // already gone: no error
        try {
            // A server alone names no file, so the request is refused as a bad argument before
            // anything could be written.
            manager.startGet("smb://127.0.0.1", "Network/127.0.0.1", local);
            ADD_FAILURE() << "a server was downloaded";
        } catch (const invalid_argument_exception& e) {
            EXPECT_STREQ(e.what(), "Attempt to download non-specific network resource: Network/127.0.0.1");
        }
    });
}

// Records that it ran; fails as MOUNT_RESULT asks.
const char* const kRecordingMount =
    "#!/bin/sh\n"
    "echo run >> \"$(dirname \"$0\")/mount-runs\"\n"
    "case \"$MOUNT_RESULT\" in\n"
    "  missing) echo 'mount error(2): No such file or directory'; exit 32;;\n"
    "  refused) echo 'mount error(13): Permission denied'; exit 32;;\n"
    "esac\n"
    "exit 0\n";

// The script appends a line to mount-runs and then acts as MOUNT_RESULT says. Both failures exit
// with 32, so the manager can tell a share that is not there from a refused login by the printed
// text alone. The mapping has to leave the thread working as alice whichever way it ends.
TEST(NetworkManagerTest, MountsRestoreTheDeviceUserAndAreReused) {
    runForked([] {
        ASSERT_TRUE(enterNamespace());
        User alice("vtest_alice", "Alice-Pass-1", "", false);
        if (!alice.isAuthenticated()) GTEST_SKIP() << "no test accounts (scripts/make-fixtures.sh)";
        InstallFolder install;
        install.addScript("mount.cifs", kRecordingMount);
        TempDir tmp;
        ::setenv("TMPDIR", tmp.path.c_str(), 1);
        addAccount("vtest_alice", "pw");
        TestDevice device;
        NetworkManager manager;
        manager.setMountRoot(tmp.path + "/media/.vessolin");
        NetworkDeviceHooks hooks;
        // The manager gets a pointer to alice, who is declared before it and so outlives it.
        hooks.user = [&alice] { return &alice; };
        manager.setDeviceHooks(hooks);
        manager.setListener(&device);
        // An ID of -1 is invalid, so setfsuid changes nothing and returns the current one. The
        // call has no error return, and this is the usual way to read the value.
        const auto fsuid = [] { return ::setfsuid(static_cast<uid_t>(-1)); };
        // The script writes one line a run, before it looks at MOUNT_RESULT, so the newlines count
        // failed runs as well.
        const auto runs = [&] {
            const std::string text = readAll(install / "mount-runs");
            return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
        };

        // From here on the thread works as alice, as a device session does. Every mapping below is
        // followed by a check that she is still the file-system user.
        alice.impersonate();
        struct Failure {
            const char* result;
            bool missing;
        } failures[] = {{"missing", true}, {"refused", false}};
        // The flag says which exception belongs to the result: "missing" must surface as a
        // traversable_exception, "refused" as an authentication failure naming the server.
        // Reaching the wrong handler fails the expectation inside it.
        for (const Failure& f : failures) {
            ::setenv("MOUNT_RESULT", f.result, 1);
            std::string location = "//NOWHERE/pub";
            try {
                manager.mapShare("NOWHERE", "pub", "", location);
                ADD_FAILURE() << f.result;
            } catch (const traversable_exception&) {
                EXPECT_TRUE(f.missing) << f.result;
            } catch (const network_authentication_exception& e) {
                EXPECT_FALSE(f.missing) << f.result;
                EXPECT_STREQ(e.what(), "Local share mapping failure: NOWHERE");
            }
            EXPECT_EQ(fsuid(), static_cast<int>(alice.getUid())) << f.result;
            // The last argument of mapShare is both input and output, and a failed mapping must
            // leave it as it was.
            EXPECT_EQ(location, "//NOWHERE/pub");
        }
        // An account without a local user: the tool refuses before running.
        ::unsetenv("MOUNT_RESULT");
        std::string location = "//NOWHERE/pub";
        // With MOUNT_RESULT unset the script succeeds, and location changes from the network name
        // to a folder below the mount root.
        manager.mapShare("NOWHERE", "pub", "", location);
        EXPECT_EQ(fsuid(), static_cast<int>(alice.getUid()));
        EXPECT_TRUE(location.rfind(tmp.path + "/media/.vessolin/", 0) == 0) << location;
        // The second mapping asks for a folder inside the same share. It gets the same location
        // back, so the result names the share's mount point and not the folder, and the unchanged
        // run count shows that the mount was reused.
        const int before = runs();
        std::string again = "//NOWHERE/pub";
        manager.mapShare("NOWHERE", "pub", "sub/dir", again);
        EXPECT_EQ(again, location);
        EXPECT_EQ(runs(), before);
        alice.revertIdentity();
    });
}

// Counts the scans; the caches' threads call it.
class CountingManager : public NetworkManager {
public:
    // The count goes into the name, so the first scan finds FOUND1 and the second FOUND2: a test
    // can tell from the cache's contents which scan filled it.
    void findServers(SMBServerList& servers) override {
        ++scans;
        servers.add(SMBServer("", "FOUND" + std::to_string(scans.load()), "", ""));
    }
    std::vector<std::string> getChildren(const std::string& path, const std::string&,
                                         std::vector<LightResourceInfo>& infos) override {
        ++scans;
        lastPath = path;
        infos.push_back(LightResourceInfo("music", "music", true, -1, 0, "", {}, false, 0, false));
        return {"music"};
    }
    std::atomic<int> scans{0};
    // Set after scans has gone up and without a lock, so a rising count is no sign that it can be
    // read. Wait until the cache shows the share, which happens after getChildren has returned.
    std::string lastPath;
};

// A forked child with the tools the probe asks for (so the caches start
// their threads), a five-minute cache interval, the device and a counting
// manager; skipped without the SMB tools.
template <typename Body>
void withCountingManager(Body body) {
    // Checked before the fork, so that the skip is reported by the test process itself. GTEST_SKIP
    // returns from this function and not from the caller, so a test should have nothing after its
    // call.
    if (!LinuxNetwork::isTrustedTool(LinuxNetwork::smbclientPath()) ||
        !LinuxNetwork::isTrustedTool(LinuxNetwork::nmblookupPath()))
        GTEST_SKIP() << "smbclient or nmblookup missing";
    runForked([&] {
        InstallFolder install;
        install.addScript("arp-scan", "#!/bin/sh\n");
        DataHandler::getSettings()->reset();
        DataHandler::getSettings()->setServerCache(5);
        TestDevice device;
        CountingManager manager;
        body(device, manager);
    });
}

TEST(NetworkCacheThreadTest, ServerCacheScansRefreshesOnRequestAndShutsDownOnce) {
    withCountingManager([](TestDevice& device, CountingManager& manager) {
        auto cache = std::make_unique<ServerCache>(&device, unowned(manager));
        // The first question starts the thread and is answered at once with what is there, which
        // is nothing yet. Results have to be polled for.
        EXPECT_TRUE(cache->getServers().empty());
        ASSERT_TRUE(waitUntil([&] { return cache->getServers().size() == 1; }, std::chrono::seconds(20)));
        EXPECT_EQ(cache->getServers()[0].getPath(), "smb://FOUND1");
        // The thread now waits five minutes; a refresh ends the wait.
        cache->refresh();
        ASSERT_TRUE(waitUntil([&] { return manager.scans.load() >= 2; }, std::chrono::seconds(20)));
        // Waiting for the count is not enough: it goes up at the start of the scan, before the
        // server is added and the cache takes the list over. The single entry also shows that
        // FOUND1 was replaced, not joined.
        ASSERT_TRUE(waitUntil([&] {
            const auto servers = cache->getServers();
            return servers.size() == 1 && servers[0].getName() == "FOUND2";
        }, std::chrono::seconds(20)));
        // One refresh causes one scan, no more; the five-minute interval keeps a scheduled one
        // from raising the count.
        EXPECT_EQ(manager.scans.load(), 2);
        cache->shutdown();
        EXPECT_TRUE(manager.isClosed());
    });
}

// A scan that fails with a message, then with no known kind of failure.
class FailingManager : public NetworkManager {
public:
    void findServers(SMBServerList&) override { fail(); }
    std::vector<std::string> getChildren(const std::string&, const std::string&,
                                         std::vector<LightResourceInfo>&) override {
        fail();
        // Not reached, as fail throws in both of its branches; the function merely needs a value
        // to return.
        return {};
    }
    std::atomic<int> scans{0};

private:
    // The first scan throws an exception with a message, which the cache can log. Later ones throw
    // an int, which no handler for std::exception catches, so the cache thread needs a catch-all
    // to survive it.
    void fail() {
        if (++scans == 1) throw std::runtime_error("tool gone");
        throw 7;
    }
};

// Whether the log holds a line at level whose message begins with prefix.
bool loggedWith(const std::string& text, const std::string& level, const std::string& prefix) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The prefix may stand anywhere after the level tag, so a line matches even with other
        // text between the two. A line of another level does not match, whatever it says.
        const size_t at = line.find(" [" + level + "] ");
        if (at != std::string::npos && line.find(prefix, at) != std::string::npos) return true;
    }
    return false;
}

// Each cache speaks its own lines through an unpaired pass, two failed
// scans, its waits and its shutdown.
TEST(NetworkCacheThreadTest, EachCacheLogsItsOwnLines) {
    if (!LinuxNetwork::isTrustedTool(LinuxNetwork::smbclientPath()) ||
        !LinuxNetwork::isTrustedTool(LinuxNetwork::nmblookupPath()))
        GTEST_SKIP() << "smbclient or nmblookup missing";
    // Each kind gets its own child, so that neither the settings nor the threads of the first
    // reach the second.
    for (const std::string kind : {"server", "share"}) {
        runForked([&] {
            InstallFolder install;
            install.addScript("arp-scan", "#!/bin/sh\n");
            DataHandler::getSettings()->reset();
            DataHandler::getSettings()->setServerCache(5);
            auto& log = testing_support::LogCapture::instance();
            log.mark();
            // The device's name is not its user's: the scan lines name the user.
            User scanner("vtest_cache_scanner", "", "", false);
            TestDevice device;
            device.user = &scanner;
            device.setID("");
            FailingManager manager;
            const bool server = kind == "server";
            const std::string Kind = server ? "Server" : "Share";
            const std::string scanned = server ? "network for server cache" : "local server for share cache";
            // Declared after the manager, the device and the user, so that the caches go first and
            // their threads never see those destroyed.
            std::unique_ptr<ServerCache> servers;
            std::unique_ptr<ShareCache> shares;
            if (server) {
                servers.reset(new ServerCache(&device, unowned(manager)));
                servers->getServers();
            } else {
                shares.reset(new ShareCache(&device, unowned(manager)));
                shares->getShares();
            }
            const auto logged = [&](const std::string& level, const std::string& prefix) {
                return waitUntil([&] { return loggedWith(log.text(), level, prefix); }, std::chrono::seconds(20));
            };
            // Wait for the pause before pairing the device. If the ID were set straight away, the
            // thread might make its first pass with it already there and the pause line would
            // never come.
            EXPECT_TRUE(logged("INFO", Kind + " cache paused for device ID initialization...")) << kind;
            device.setID(kDevice);
            const std::string id = "DeviceID: id=" + std::string(kDevice);
            EXPECT_TRUE(logged("WARNING", "Error encountered while scanning " + scanned + ": tool gone")) << kind;
            // The cache is now in its five-minute wait after the first failure; the refresh brings
            // the second scan, the one that throws an int, within the time limit.
            if (server) servers->refresh(); else shares->refresh();
            EXPECT_TRUE(logged("WARNING", "Unspecified error encountered while scanning " + scanned)) << kind;
            // Taken after both failures are logged, by which time the thread has been through the
            // scan, the clearing and the timed wait at least once, so these lines need no waiting
            // of their own.
            const std::string text = log.text();
            for (const std::string& line :
                 {Kind + " cache scan: " + id, "Scanning " + scanned + ": user=", "Clearing " + kind + " cache: " + id,
                  Kind + " cache paused: " + id, Kind + " cache setting time out: closed=0 cache=",
                  Kind + " cache conditional wait: closed=0, forced wake="})
                EXPECT_TRUE(loggedWith(text, "INFO", line)) << kind << ": " << line;
            const std::string scanLine = "Scanning " + scanned + ": user=vtest_cache_scanner, " + id;
            EXPECT_TRUE(testing_support::loggedAt(text, "INFO", scanLine)) << kind << ": " << text;
            log.mark();
            // The log is read right after this without polling: shutdown joins the thread before
            // it returns, so the thread's last line has been written.
            if (server) servers->shutdown(); else shares->shutdown();
            const std::string end = log.text();
            for (const std::string& line :
                 {"Request to shutdown " + kind + " cache: ", Kind + " cache shutdown: ", Kind + " cache ending: "})
                EXPECT_TRUE(loggedWith(end, "INFO", line)) << kind << ": " << line;
        });
    }
}

TEST(NetworkCacheThreadTest, UnpairedDeviceIsPolledEverySecondWithoutScanning) {
    withCountingManager([](TestDevice& device, CountingManager& manager) {
        device.setID("");
        auto cache = std::make_unique<ShareCache>(&device, unowned(manager));
        cache->getShares();
        // One and a half seconds is long enough for at least one further one-second pass, so a
        // thread that scanned without an ID would have been caught.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(manager.scans.load(), 0);
        // Paired now: the next one-second pass scans, without a refresh.
        device.setID(kDevice);
        // The limit of five seconds is far below the five-minute cache interval, so success here
        // can come from the one-second polling alone.
        ASSERT_TRUE(waitUntil([&] { return cache->getShares().size() == 1; }, std::chrono::seconds(5)));
        // The share cache lists this machine's own shares, so it asks for the local host name.
        EXPECT_EQ(manager.lastPath, "smb://" + FileTools::getHostName());
        EXPECT_EQ(cache->getShares()[0].getName(), "music");
        cache->shutdown();
        EXPECT_TRUE(manager.isClosed());
    });
}

TEST(NetworkCacheThreadTest, ShutdownBeforeUseClosesTheManagerAndStartsNoThread) {
    bool gone = false;
    auto manager = std::make_shared<TrackedManager>(gone);
    TestDevice device;
    const size_t before = threadCount();
    {
        ServerCache servers(&device, manager);
        servers.shutdown();
        EXPECT_TRUE(manager->isClosed());
        EXPECT_TRUE(servers.getServers().empty());  // closed: no thread starts
        ShareCache shares(&device, manager);
        // Asking twice on purpose: a repeated shutdown of a cache whose thread never ran must
        // simply return.
        shares.shutdown();
        shares.shutdown();
    }
    EXPECT_TRUE(threadsBackTo(before));
    // The caches are gone, but the test still holds its own share of the manager; dropping that
    // one frees it.
    EXPECT_FALSE(gone);
    manager.reset();
    EXPECT_TRUE(gone);
}

// In a forked child, skipped without the SMB tools: the test's own network
// namespace with a peer link, a private mount namespace, and stand-ins for
// arp-scan (in the installation folder) and nmblookup (bound over the
// system's; each run may append to the file $NMBLOOKUP_RUNS names). body gets
// that file once the ARP cache lists at least `addresses` addresses.
void withStandInTools(const std::string& arpScan, const std::string& nmblookup, size_t addresses,
                      const std::function<void(const std::string& runs)>& body) {
    if (!LinuxNetwork::isTrustedTool(LinuxNetwork::smbclientPath()) ||
        !LinuxNetwork::isTrustedTool(LinuxNetwork::nmblookupPath()))
        GTEST_SKIP() << "smbclient or nmblookup missing";
    runForked([&] {
        ASSERT_TRUE(enterNamespace());
        testing_support::PeerNamespace peer;
        ASSERT_TRUE(peer.isReady());
        // The bind mount below covers a system tool. A mount namespace of its own is not enough,
        // since mounts may still propagate between namespaces; making the whole tree private keeps
        // the change inside this child.
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        InstallFolder install;
        install.addScript("arp-scan", arpScan);
        const std::string runs = install / "nmblookup-runs";
        ::setenv("NMBLOOKUP_RUNS", runs.c_str(), 1);
        install.addScript("nmblookup", nmblookup);
        // The tool is run from its fixed system path, so a script in the install folder alone
        // would not be picked up. It has to be laid over the real one.
        ASSERT_EQ(::mount((install / "nmblookup").c_str(), LinuxNetwork::nmblookupPath().c_str(), nullptr, MS_BIND,
                          nullptr),
                  0);
        // Polling also starts the scanner, as the first question does. The search takes its
        // addresses from this shared cache, so body must not begin until they are there.
        ASSERT_TRUE(waitUntil([&] { return ARPCache::getInstance()->getAddresses().size() >= addresses; },
                              std::chrono::seconds(30)));
        // A failed ASSERT inside body returns from body alone, so the scanner is still shut down
        // and the tool uncovered afterwards.
        body(runs);
        ARPCache::getInstance()->shutdown();
        ::umount2(LinuxNetwork::nmblookupPath().c_str(), MNT_DETACH);
    }, 120);
}

// The server search's name queries are nmblookup stand-ins that each take 5
// seconds, for the 20 addresses of an arp-scan stand-in. Shutting the cache
// down mid-search ends the search: no further query starts and the running
// ones are ended.
TEST(NetworkCacheThreadTest, ShutdownDuringASlowServerSearchEndsItsToolRuns) {
    std::string addresses;
    // The last pair of the hardware address runs from 11 to 30, which keeps it at two digits for
    // all 20 hosts, as the format requires.
    for (int i = 1; i <= 20; ++i)
        addresses += "echo '192.0.2." + std::to_string(i) + "\t00:00:5e:00:53:" + std::to_string(10 + i) + "'\n";
    // The script writes its own process ID and then turns into sleep through exec, which keeps
    // that ID. The IDs in the file therefore belong to the processes that are really sleeping, and
    // the check at the end looks at those.
    withStandInTools("#!/bin/sh\n" + addresses, "#!/bin/sh\necho $$ >> \"$NMBLOOKUP_RUNS\"\nexec sleep 5\n", 20,
                     [](const std::string& runs) {
        addAccount("vtest_alice", "Alice-Pass-1");
        DataHandler::getSettings()->setServerCache(5);

        NetworkManager manager;
        TestDevice device;
        manager.setListener(&device);
        // The ARP scanner is already running by now and is part of this count, so only the server
        // cache's threads have to be gone later.
        const size_t before = threadCount();
        auto cache = std::make_unique<ServerCache>(&device, unowned(manager));
        cache->getServers();
        // At least one query must be running, or the shutdown would meet a search that has nothing
        // to end.
        ASSERT_TRUE(waitUntil([&] { return !readAll(runs).empty(); }, std::chrono::seconds(30)));
        const auto started = std::chrono::steady_clock::now();
        // A second shutdown returns only once the first has joined.
        std::thread other([&] { cache->shutdown(); });
        cache->shutdown();
        const auto took = std::chrono::steady_clock::now() - started;
        other.join();
        cache.reset();
        EXPECT_TRUE(threadsBackTo(before));
        // The whole search takes over 25 s and one name query's time-out is
        // 30 s; a generous bound for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(10))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        std::istringstream pids(readAll(runs));
        int started_runs = 0;
        for (std::string pid; std::getline(pids, pid);) {
            ++started_runs;
            // Signal 0 sends nothing and just asks whether the process exists. An ended child that
            // nobody has waited for still exists, so ESRCH shows that the query was both ended and
            // reaped.
            EXPECT_TRUE(::kill(std::stoi(pid), 0) != 0 && errno == ESRCH) << "still running: " << pid;
        }
        // Fewer runs than addresses: the queries still in line were dropped and not started.
        EXPECT_LT(started_runs, 20);
    });
}

// A server search whose name queries fail for all addresses but one: with
// output and a failing status, with nothing, or refused outright. A failing
// query adds no server and the search goes on; the search itself reports no
// failure, and the calling thread works as the device user again.
TEST(NetworkCacheThreadTest, AFailingNameQueryAddsNothingAndTheSearchGoesOn) {
    const std::string arpScan = "#!/bin/sh\n"
                                "printf '192.0.2.1\\t00:00:5e:00:53:11\\n'\n"
                                "printf '192.0.2.2\\t00:00:5e:00:53:12\\n'\n"
                                "printf '192.0.2.3\\t00:00:5e:00:53:13\\n'\n";
    // Imitates the name table that nmblookup prints: the unique <00> entry is the machine's name
    // and the one marked <GROUP> its workgroup. The doubled backslashes leave \t and \n for the
    // shell's printf to expand.
    const auto table = [](const std::string& name) {
        return "printf '\\t" + name + "            <00> -         B <ACTIVE>\\n"
               "\\tOFFICE          <00> - <GROUP> B <ACTIVE>\\n'\n";
    };
    // A name table printed with a failing status is not taken either.
    const std::string nmblookup = "#!/bin/sh\necho \"$2\" >> \"$NMBLOOKUP_RUNS\"\ncase \"$2\" in\n"
                                  "192.0.2.1) " + table("GOOD") + "exit 0;;\n"
                                  "192.0.2.2) " + table("HALF") + "exit 1;;\n"
                                  "192.0.2.3) exit 1;;\n"
                                  "*) echo 'name_query failed to find name' >&2; exit 127;;\n"
                                  "esac\n";
    // Four addresses: the three from the scan and the loopback.
    withStandInTools(arpScan, nmblookup, 4, [](const std::string& runs) {
        User alice("vtest_alice", "Alice-Pass-1", "", false);
        if (!alice.isAuthenticated()) GTEST_SKIP() << "no test accounts (scripts/make-fixtures.sh)";
        addAccount("vtest_alice", "Alice-Pass-1");
        TestDevice device;
        NetworkManager manager;
        NetworkDeviceHooks hooks;
        hooks.user = [&alice] { return &alice; };
        manager.setDeviceHooks(hooks);
        manager.setListener(&device);
        auto& log = testing_support::LogCapture::instance();
        log.mark();

        alice.impersonate();
        SMBServerList servers;
        EXPECT_NO_THROW(manager.findServers(servers));
        EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), static_cast<int>(alice.getUid()));
        alice.revertIdentity();
        ASSERT_EQ(servers.count(), 1);
        EXPECT_EQ(servers.get(0).getName(), "GOOD");
        EXPECT_EQ(servers.get(0).getWorkgroup(), "OFFICE");
        // Every address was asked, the failing ones too.
        std::istringstream asked(readAll(runs));
        std::vector<std::string> addresses;
        for (std::string line; std::getline(asked, line);) addresses.push_back(line);
        // The queries need not finish or start in the order of the addresses, so the log is sorted
        // before it is compared.
        std::sort(addresses.begin(), addresses.end());
        EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1", "192.0.2.1", "192.0.2.2", "192.0.2.3"}));
        const std::string text = log.text();
        // The three failed queries end with an empty workgroup in the log. The one for HALF is
        // among them, although it printed a complete table, because of its exit status.
        for (const char* address : {"127.0.0.1", "192.0.2.2", "192.0.2.3"})
            EXPECT_TRUE(testing_support::loggedAt(text, "INFO", std::string("Query task ended workgroup=, server=") +
                                                                    address))
                << address;
        EXPECT_TRUE(testing_support::loggedAt(text, "INFO", "Server search complete")) << text;
        EXPECT_EQ(text.find("Network server search failed"), std::string::npos) << text;
        EXPECT_TRUE(testing_support::loggedAt(text, "INFO", "Added SMB server: workgroup=OFFICE, server=GOOD"));
    });
}

// An arp-scan stand-in that never ends on its own, on the veth of the test's
// namespace: shutdown ends the run and joins the scanner, and a second
// shutdown returns only once the first has.
TEST(ARPCacheThreadTest, ShutdownDuringAScanEndsItAndLeavesNoThread) {
    if (!LinuxNetwork::isTrustedTool(LinuxNetwork::smbclientPath()) ||
        !LinuxNetwork::isTrustedTool(LinuxNetwork::nmblookupPath()))
        GTEST_SKIP() << "smbclient or nmblookup missing";
    runForked([] {
        ASSERT_TRUE(enterNamespace());
        testing_support::PeerNamespace peer;
        ASSERT_TRUE(peer.isReady());
        InstallFolder install;
        const std::string runs = install.addStuckArpScan();
        // Counted before the cache exists, so the scanner it starts must be gone again at the end.
        const size_t before = threadCount();
        {
            ARPCache cache;
            EXPECT_TRUE(cache.getAddresses().empty());
            // The script leaves its process ID in the file, so once there is text the scan is
            // under way and shutdown has a running tool to end.
            ASSERT_TRUE(waitUntil([&] { return !readAll(runs).empty(); }, std::chrono::seconds(30)));
            const auto started = std::chrono::steady_clock::now();
            // Between here and the join the checks are EXPECTs. A failed ASSERT would return while
            // the thread is still joinable, and destroying it then ends the whole process.
            std::thread other([&] { cache.shutdown(); });
            cache.shutdown();
            const auto took = std::chrono::steady_clock::now() - started;
            EXPECT_LT(took, std::chrono::seconds(10))
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            // Both shutdowns are past the scan: its tool run is gone.
            const int pid = std::stoi(readAll(runs));
            EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "still running: " << pid;
            other.join();
            // Asking again after shutdown gives an empty list and must not start a new scanner,
            // which the thread count below would reveal.
            EXPECT_TRUE(cache.getAddresses().empty());
        }
        EXPECT_TRUE(threadsBackTo(before));
    }, 120);
}

// A device's session asks first, on a thread working as its account: the
// scanner it starts is the process's own work and runs as the process.
TEST(ARPCacheThreadTest, TheScannerWorksAsTheProcessWhoeverAsksFirst) {
    if (!LinuxNetwork::isTrustedTool(LinuxNetwork::smbclientPath()) ||
        !LinuxNetwork::isTrustedTool(LinuxNetwork::nmblookupPath()))
        GTEST_SKIP() << "smbclient or nmblookup missing";
    runForked([] {
        User alice("vtest_alice", "Alice-Pass-1", "", false);
        if (!alice.isAuthenticated()) GTEST_SKIP() << "no test accounts (scripts/make-fixtures.sh)";
        ASSERT_TRUE(enterNamespace());
        testing_support::PeerNamespace peer;
        ASSERT_TRUE(peer.isReady());
        InstallFolder install;
        const std::string runs = install.addStuckArpScan();
        ARPCache cache;
        // A new Linux thread inherits the identity of the one that creates it, so a scanner
        // started from here would work as alice unless the cache sets it back to the process's
        // own.
        std::thread session([&] {
            // Made before the impersonation, so that leaving the thread function restores the
            // identity.
            ScopedIdentity restore;
            alice.impersonate();
            EXPECT_TRUE(cache.getAddresses().empty());
        });
        // With the session thread ended, no thread should be left working as alice. A count above
        // zero below can then be put down to the scanner.
        session.join();
        // The scanner is inside its scan, and the asking thread is gone.
        ASSERT_TRUE(waitUntil([&] { return !readAll(runs).empty(); }, std::chrono::seconds(30)));
        EXPECT_EQ(threadsWorkingAs(alice.getUid()), 0u);
        // The arp-scan script does not end on its own; this ends it and the scanner waiting for
        // it.
        cache.shutdown();
    }, 120);
}

}  // namespace
}  // namespace tov_shared

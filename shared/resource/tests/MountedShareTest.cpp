// A share mounted for the account (a bind mount the test makes, in a mount
// namespace of its own, stands in for mount.cifs) is worked on as the account
// and confined to its mount point like a local share to its folder: a link
// inside it that leads out is refused by every operation, while the
// account's own file works.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/Exceptions.h"
#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "shared/lightAPI/ResourceType.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/tests/FakeNetwork.h"
#include "shared/resource/tests/FixedShares.h"
#include "shared/resource/tests/RecordTable.h"

namespace tov_shared {
namespace {

using testing_support::pathExists;
using testing_support::readAll;
using testing_support::TempDir;
using testing_support::writeText;


// Builds a folder for the account, binds it over a second one and gives that mount point to the
// fake network, so paths under /Network/FILES/pub reach real files. Two stretches run under
// impersonation: first the refused operations, the plain transfers and a copy, then uploads
// through links prepared in between. File contents and owners are checked after the last revert,
// mostly through the served folder rather than the mount.
TEST(MountedShareTest, ALinkOutOfTheMountIsRefusedAndTheAccountsOwnFileWorks) {
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    testing_support::runForked([] {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        // A new namespace keeps the propagation of the mounts it copies, so without this the bind
        // mount below could spread to the namespace the test came from.
        ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        TempDir dir;
        // The account must pass through this folder to reach the two inside it, which are 0700.
        ASSERT_EQ(0, ::chmod(dir.path.c_str(), 0755));
        User alice("vtest_alice", "Alice-Pass-1", "", false);
        ASSERT_TRUE(alice.isAuthenticated());
        const std::string served = dir / "served";
        const std::string mountPoint = dir / "mnt";
        ASSERT_EQ(0, ::mkdir(served.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir(mountPoint.c_str(), 0700));
        // The target is absolute, so it leads to the real /etc from the mount as well: share +
        // "/link/hostname" names /etc/hostname.
        ASSERT_EQ(0, ::symlink("/etc", (served + "/link").c_str()));
        writeText(served + "/hers.txt", "hers", 0600);
        // The link is left out on purpose: chown follows links and would hand /etc itself to the
        // account.
        for (const std::string& path : {served, served + "/hers.txt"})
            ASSERT_EQ(0, ::chown(path.c_str(), alice.getUid(), alice.getGid()));
        // The mount shows the served folder's own owner and mode in place of the root-owned 0700
        // folder beneath, and what is written through it can be read back under served.
        ASSERT_EQ(0, ::mount(served.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr));
        const std::string hostname = readAll("/etc/hostname");

        resource_test::FakeNetwork network;
        network.mountPoint = mountPoint;
        resource_test::FixedShares shares({Share("Network", "smb://", "", ResourceType::NETWORK)});
        FileResourceHandler handler(&shares, FileResourceHandler::THUMBNAILS_NONE);
        handler.setNetworkManager(&network);
        resource_test::RecordTable progress;
        const std::string share = "/Network/FILES/pub";
        const std::string outside = share + "/link/hostname";
        struct Case {
            const char* what;
            std::function<void()> work;
        };
        // Building the table runs nothing; the lambdas hold references and are called in the loop
        // below, once the account is impersonated.
        const Case refused[] = {
            {"listing", [&] { handler.getChildren(share + "/link", LightPagination(), false); }},
            {"download",
             [&] {
                 File location;
                 handler.prepareStream(outside, nullptr, 0, true, "", {}, 0, location);
             }},
            {"upload",
             [&] {
                 File location;
                 handler.prepareStream(share + "/link/vessolin-upload", nullptr, 0, false, "", {},
                                       REVISION_MODE_ADD, location);
             }},
            {"delete", [&] { handler.deleteResources(&alice, 1, progress, outside, "", true, ""); }},
            {"copy out", [&] { handler.copyResources(&alice, 2, progress, outside, share, "Fail", true, true); }},
            {"copy in", [&] { handler.copyResources(&alice, 3, progress, share + "/hers.txt", share + "/link",
                                                    "Fail", true, true); }},
        };
        alice.impersonateChecked();
        for (const Case& c : refused) EXPECT_ANY_THROW(c.work()) << c.what;

        File location;
        ResourceStream download = handler.prepareStream(share + "/hers.txt", nullptr, 0, true, "", {}, 0, location);
        // Has room for the four bytes of hers.txt and no terminator, so the later check passes the
        // length.
        char buffer[4];
        EXPECT_EQ(handler.streamBlock(download, buffer, 4, true), 4);
        handler.endStream(download, true, true);
        ResourceStream upload =
            handler.prepareStream(share + "/new.txt", nullptr, 0, false, "", {}, REVISION_MODE_ADD, location);
        char text[] = "new";
        EXPECT_EQ(handler.streamBlock(upload, text, 3, false), 3);
        handler.endStream(upload, false, true);
        // With "newname" a copy into the source's own folder gets a name of its own, "Copy 1 of
        // hers.txt", instead of failing.
        handler.copyResources(&alice, 4, progress, share + "/hers.txt", share, "newname", true, true);
        alice.revertIdentity();

        // A link in the mount that its command confined, re-pointed to a file
        // of the account's outside the mount before the upload opens it, is
        // refused; one still leading inside is written through.
        writeText(dir / "outside.txt", "outside", 0600);
        // The account owns this file, so permissions alone would let the upload write it; the
        // refusal has to come from the confinement.
        ASSERT_EQ(0, ::chown((dir / "outside.txt").c_str(), alice.getUid(), alice.getGid()));
        for (const char* name : {"/mine.txt", "/ours.txt"})
            ASSERT_EQ(0, ::symlink("hers.txt", (served + name).c_str()));
        alice.impersonateChecked();
        for (const char* name : {"/mine.txt", "/ours.txt"}) {
            TransferLocation at = TransferLocation::resolve(handler, share + name, PathAccess::Write);
            // Pins the parent folder, not the link. Replacing an entry leaves the folder the same
            // one, so the pin still holds for /mine.txt and where the link now leads must decide.
            at.pin(File(at.path()).getParent());
            if (std::string(name) == "/mine.txt") {
                ASSERT_EQ(0, ::unlink((served + name).c_str()));
                ASSERT_EQ(0, ::symlink((dir / "outside.txt").c_str(), (served + name).c_str()));
            }
            try {
                ResourceStream through =
                    handler.prepareStream(share + name, nullptr, 0, false, "", at, REVISION_MODE_UPDATE, location);
                char ours[] = "ours";
                EXPECT_EQ(handler.streamBlock(through, ours, 4, false), 4);
                handler.endStream(through, false, true);
                // Reached only when the upload went through, which is right for /ours.txt alone;
                // the catch holds the reverse for /mine.txt.
                EXPECT_STREQ(name, "/ours.txt");
            } catch (const io_exception& e) {
                EXPECT_STREQ(name, "/mine.txt") << e.what();
            }
        }
        alice.revertIdentity();
        EXPECT_EQ(readAll(dir / "outside.txt"), "outside");
        // The upload through /ours.txt wrote into the link's target, while the buffer and the
        // copy, both taken earlier, still hold "hers".
        EXPECT_EQ(readAll(served + "/hers.txt"), "ours");

        EXPECT_EQ(std::string(buffer, 4), "hers");
        EXPECT_EQ(readAll(served + "/new.txt"), "new");
        EXPECT_EQ(readAll(served + "/Copy 1 of hers.txt"), "hers");
        struct stat status {};
        ASSERT_EQ(0, ::stat((served + "/new.txt").c_str(), &status));
        EXPECT_EQ(status.st_uid, alice.getUid());
        EXPECT_EQ(readAll("/etc/hostname"), hostname);
        EXPECT_FALSE(pathExists("/etc/vessolin-upload"));
        EXPECT_FALSE(pathExists(served + "/hostname"));
        // An empty list would let the loop below pass without checking anything.
        ASSERT_FALSE(network.mountingUids.empty());
        for (const uid_t uid : network.mountingUids) EXPECT_EQ(uid, alice.getUid());
        ::umount2(mountPoint.c_str(), MNT_DETACH);
    });
}

}  // namespace
}  // namespace tov_shared

// Path resolution of the resource handler against real folders: the virtual
// root, share labels and alternate labels, the one rescan, the network root,
// root-path mode, and a table of hostile paths none of which may reach
// outside its share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Exceptions.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "config/DataHandler.h"
#include "device/ISMBManager.h"
#include "shared/lightAPI/ResourceType.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/Shares.h"
#include "shared/resource/tests/FixedShares.h"

namespace tov_shared {
namespace {

using testing_support::TempDir;
using testing_support::writeText;

using resource_test::FixedShares;

// Refuses reading for names that contain "secret" and grants every write, so a test can tell
// whether a path was judged by the read rule.
class DenyingSMB : public ISMBManager {
public:
    bool canRead(const std::string& name, const std::string&) override { return name.find("secret") == std::string::npos; }
    bool canWrite(const std::string&, const std::string&) override { return true; }
};

class FileResourceHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        docs = dir / "Documents";
        ::mkdir(docs.c_str(), 0755);
        ::mkdir((dir / "Documents2").c_str(), 0755);
        ::mkdir((docs + "/a").c_str(), 0755);
        writeText(docs + "/a/b.txt", "b");
        writeText(dir / "outside.txt", "o");
        // Three links try the resolver: one leads to the file system's root, one to a file beside
        // the share, and one back into the share. The first two must be refused and the third
        // accepted, so a check of the path's text alone would not do.
        ASSERT_EQ(0, ::symlink("/", (docs + "/root").c_str()));
        ASSERT_EQ(0, ::symlink((dir / "outside.txt").c_str(), (docs + "/escape").c_str()));
        ASSERT_EQ(0, ::symlink((docs + "/a").c_str(), (docs + "/inner").c_str()));
        // "Docs" is also a textual prefix of "Docs2", and its share carries the alternate label
        // "Home"; the label tests rest on both.
        list.entries = {Share("Docs", docs, "Home", ResourceType::ROOT),
                        Share("Docs2", dir / "Documents2", ResourceType::ROOT),
                        Share("Network", "smb://", ResourceType::ROOT)};
        list.regenerate();
        // The setup's own regeneration is taken out of the count, so the tests count the rescans
        // they cause themselves.
        list.generations = 0;
    }

    // The mapped path, or the exception's class and text.
    std::string resolve(const std::string& path, PathAccess access = PathAccess::Read) {
        // Both outputs start with a value no mapping gives. A local path that the handler left
        // alone would show up as "|untouched", so a plain device path as the result also proves
        // that the local path was cleared.
        std::string device = "untouched", local = "untouched";
        try {
            const bool mounted = handler.resolvePath(path, device, local, access);
            return (mounted ? "mounted:" : "") + device + (local.empty() ? "" : "|" + local);
        } catch (const file_not_found_exception& e) {
            return std::string("not found: ") + e.what();
        } catch (const file_access_exception& e) {
            return std::string("access: ") + e.what();
        }
    }

    TempDir dir;
    std::string docs;
    // Declared before the handler, which holds a pointer to it: members are destroyed in reverse
    // order, so the list outlives the handler.
    FixedShares list;
    FileResourceHandler handler{&list, FileResourceHandler::THUMBNAILS_NONE};
};

TEST_F(FileResourceHandlerTest, VirtualRootResolvesToNothingAndLeavesTheOutputs) {
    for (const std::string path : {"", "/", "//", "\\", "/\\/"}) {
        EXPECT_TRUE(FileResourceHandler::isVirtualRoot(path)) << path;
        std::string device = "d", local = "l";
        EXPECT_FALSE(handler.resolvePath(path, device, local, PathAccess::Read)) << path;
        EXPECT_EQ(device, "d");
        EXPECT_EQ(local, "l");
    }
    EXPECT_FALSE(FileResourceHandler::isVirtualRoot("/Docs"));
    // Naming the virtual root is no unknown label, so it must not set off a rescan.
    EXPECT_EQ(list.generations, 0);
}

TEST_F(FileResourceHandlerTest, LabelsMapOntoTheirSharesPaths) {
    EXPECT_EQ(resolve("/Docs"), docs);
    EXPECT_EQ(resolve("/Docs/a/b.txt"), docs + "/a/b.txt");
    // The last name need not exist, or no new file could be given a path.
    EXPECT_EQ(resolve("/Docs/new-file"), docs + "/new-file");
    EXPECT_EQ(resolve("/Home/a"), docs + "/a");                     // alternate label
    EXPECT_EQ(resolve("/Docs2/x"), dir / "Documents2" + "/x");       // a label is no prefix of another
    EXPECT_EQ(resolve("/Docs/inner/b.txt"), docs + "/inner/b.txt");  // a link that stays inside
    EXPECT_EQ(resolve("/Network"), "smb://");
    EXPECT_EQ(resolve("/Network/srv"), "smb:///srv");
    EXPECT_EQ(resolve("/Network/srv/pub/dir"), "smb:///srv/pub/dir");  // no network manager: no mount
    EXPECT_EQ(list.generations, 0);
    // A search from position 0 backwards can match only at the start, so this is a prefix test
    // that leaves the rest of the message open.
    EXPECT_EQ(resolve("/docs/a").rfind("not found: Invalid virtual root: /docs/a", 0), 0u);
    EXPECT_EQ(list.generations, 1);  // labels are case-sensitive; one rescan
}

TEST_F(FileResourceHandlerTest, AnUnknownLabelRescansOnceAndFindsANewShare) {
    // "Late" is not in the list yet, so the lookup has to miss, regenerate the list and look
    // again.
    list.later = {Share("Late", dir / "Documents2", ResourceType::ROOT)};
    EXPECT_EQ(resolve("/Late/x"), dir / "Documents2" + "/x");
    EXPECT_EQ(list.generations, 1);
    // The rescan does not help here: the count goes from 1 to 2, one more rescan and then the
    // failure, not a loop.
    EXPECT_EQ(resolve("/Nowhere/x"), "not found: Invalid virtual root: /Nowhere/x");
    EXPECT_EQ(list.generations, 2);
}

struct HostilePath {
    const char* name;
    // A std::string and not a C string, because two of the cases carry a NUL in the middle.
    std::string path;
};

TEST_F(FileResourceHandlerTest, HostilePathsNeverReachOutsideTheShare) {
    // The explicit lengths 21 and 8 keep the text behind the NUL; cut there, "/Docs/a" and "/Docs"
    // would be valid paths. "/Docs/a/.." and "/Docs/./a" would stay inside the share and are
    // refused all the same, so dot segments are rejected as such and not worked out.
    const std::vector<HostilePath> cases = {
        {"parent", "/Docs/../etc"},
        {"parent at end", "/Docs/a/.."},
        {"deep parent", "/Docs/a/../../outside.txt"},
        {"dot", "/Docs/./a"},
        {"label as prefix", "/Docsx/a"},
        {"absolute", "/etc/passwd"},
        {"absolute twice", "//etc/passwd"},
        {"NUL", std::string("/Docs/a\0/../../../etc", 21)},
        {"NUL after label", std::string("/Docs\0/x", 8)},
        {"link to /", "/Docs/root/etc/passwd"},
        {"link to / itself", "/Docs/root"},
        {"link to a file outside", "/Docs/escape"},
        {"alternate label parent", "/Home/../../etc"},
    };
    for (const HostilePath& c : cases) {
        // Reading and writing are both tried, since the access decides which rules are applied to
        // a path.
        for (PathAccess access : {PathAccess::Read, PathAccess::Write}) {
            const std::string result = resolve(c.path, access);
            EXPECT_EQ(result.rfind("not found: ", 0), 0u) << c.name << ": " << result;
        }
    }
    // mapVirtualPath, the road of every other operation, refuses them too.
    EXPECT_THROW(handler.mapVirtualPath("/Docs/root/etc"), file_not_found_exception);
    EXPECT_THROW(handler.mapVirtualPath("/Docs/../etc"), file_not_found_exception);
}

TEST_F(FileResourceHandlerTest, BlockedPathsAreRefusedAndSambaRulesOnlyForReading) {
    DenyingSMB smb;
    handler.setSMBManager(&smb);
    ::mkdir((docs + "/secret").c_str(), 0755);
    // A Samba refusal is an access failure, while a blocked path further down answers as if it did
    // not exist.
    EXPECT_EQ(resolve("/Docs/secret").rfind("access: ", 0), 0u);
    EXPECT_EQ(resolve("/Docs/secret", PathAccess::Write), docs + "/secret");
    EXPECT_EQ(resolve("/Docs/a"), docs + "/a");

    // The settings object is the process's: the blocked path stays in a child.
    testing_support::runForked([&] {
        DataHandler::getSettings()->addBlockPath(docs + "/a");
        EXPECT_EQ(resolve("/Docs/a/b.txt"), "not found: Path not found: /Docs/a/b.txt");
        EXPECT_EQ(resolve("/Docs/a/new", PathAccess::Write), "not found: Path not found: /Docs/a/new");
        // "inner" is a link to the blocked "a", and its own text does not begin with the blocked
        // path. The block therefore has to be tested against what the link leads to.
        EXPECT_EQ(resolve("/Docs/inner/b.txt"), "not found: Path not found: /Docs/inner/b.txt");
        EXPECT_EQ(resolve("/Docs2/x"), dir / "Documents2" + "/x");
    });
}

TEST_F(FileResourceHandlerTest, RootPathModeMapsBelowItsRootOnly) {
    // Built on a folder instead of a share list: the virtual path has no label and is appended to
    // the root directly.
    FileResourceHandler rooted(docs, FileResourceHandler::THUMBNAILS_JPEG);
    EXPECT_FALSE(rooted.isSharesMode());
    EXPECT_EQ(rooted.getRootName(), docs);
    EXPECT_EQ(rooted.getThumbnailMode(), 1);
    std::string device, local;
    EXPECT_FALSE(rooted.resolvePath("/a/b.txt", device, local, PathAccess::Read));
    EXPECT_EQ(device, docs + "/a/b.txt");
    EXPECT_THROW(rooted.resolvePath("/../outside.txt", device, local, PathAccess::Read),
                 file_not_found_exception);
    // "root" is the link to "/" made in SetUp, so a path without any ".." can leave the root as
    // well.
    EXPECT_THROW(rooted.resolvePath("/root/etc", device, local, PathAccess::Read), file_not_found_exception);
}

TEST_F(FileResourceHandlerTest, SetUpValuesAndRefreshes) {
    EXPECT_TRUE(handler.isSharesMode());
    EXPECT_EQ(handler.getRootName(), "Computer");
    handler.setSecurity(3);
    EXPECT_EQ(handler.getSecurity(), 3);
    handler.refreshServers();
    EXPECT_EQ(list.refreshes, 1);
    // The labels come back in list order, and the alternate label "Home" is not among them.
    EXPECT_EQ(handler.rescanShares(), (std::vector<std::string>{"Docs", "Docs2", "Network"}));
    // notMounted builds the exception and returns it; throwing it is left to the caller.
    EXPECT_STREQ(FileResourceHandler::notMounted("/Network/srv").what(),
                 "Unable to modify unmounted network path: /Network/srv");
}

TEST(SharesIndexTest, SizeAndGetShareByIndex) {
    FixedShares list;
    list.entries = {Share("A", "/a", ResourceType::ROOT), Share("B", "/b", ResourceType::ROOT)};
    list.regenerate();
    list.regenerate();
    EXPECT_EQ(list.size(), 2u);  // a regeneration starts from an empty list
    ASSERT_TRUE(list.getShare(1).has_value());
    EXPECT_EQ(list.getShare(1)->getLabel(), "B");
    // The index is signed: -1 and the size itself, here 2, both give an empty optional instead of
    // reading outside the list.
    EXPECT_FALSE(list.getShare(-1).has_value());
    EXPECT_FALSE(list.getShare(2).has_value());
}

}  // namespace
}  // namespace tov_shared

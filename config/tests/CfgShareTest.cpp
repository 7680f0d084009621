/*
 * Checks the account record, the mounts it owns and the list of local shares that all records have
 * in common. Mounts are looked up by server, share and path without regard to case, and
 * updateMount decides by their type whether a new one may replace the old. Lookups return objects
 * by value, and a miss gives an invalid one, so the tests ask isValid rather than compare with
 * null. The local shares outlive a single record, which is why their tests use a fixture that
 * empties the list.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "config/CfgShare.h"

namespace tov_shared {
namespace {

CfgShare makeShare(int32_t security = 0) {
    return CfgShare("code", "user", "upw", "dom", "pw", "r", "t", "p", security, "msp");
}

TEST(CfgShareTest, SecurityRuleOnSetterConstructorAndCopy) {
    // Bit 2 or bit 4 brings bit 1 with it: 2 becomes 3, 4 becomes 5, 6 becomes 7 and 10 becomes
    // 11. Neither is set in 8, so it stays 8.
    const struct {
        int32_t given, stored;
    } cases[] = {{0, 0}, {1, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 8}, {10, 11}};
    for (const auto& c : cases) {
        CfgShare share = makeShare();
        share.setSecurity(c.given);
        EXPECT_EQ(share.getSecurity(), c.stored) << c.given;
        // The constructor must apply the same rule as the setter, or a record built from stored
        // values would differ from one that was edited.
        CfgShare built = makeShare(c.given);
        EXPECT_EQ(built.getSecurity(), c.stored) << c.given;
        CfgShare copy(built);
        EXPECT_EQ(copy.getSecurity(), c.stored) << c.given;
    }
}

TEST(CfgShareTest, CopyKeepsFieldsButNoMounts) {
    // Security is given as 2, so the copy is expected to hold 3.
    CfgShare share("c1", "u", "upw", "d", "pw", "https://r", "https://t", "https://p", 2, "m");
    ASSERT_TRUE(share.addMount(CfgMount("srv", "sh", "", "u", "p", "d", 0)));
    CfgShare copy(share);
    EXPECT_EQ(copy.getCode(), "c1");
    EXPECT_EQ(copy.getUser(), "u");
    EXPECT_EQ(copy.getUserPassword(), "upw");
    EXPECT_EQ(copy.getUserDomain(), "d");
    EXPECT_EQ(copy.getPassword(), "pw");
    EXPECT_EQ(copy.getRedirectURL(), "https://r");
    EXPECT_EQ(copy.getTranslationURL(), "https://t");
    EXPECT_EQ(copy.getPkiURL(), "https://p");
    EXPECT_EQ(copy.getSecurity(), 3);
    EXPECT_EQ(copy.getMsp(), "m");
    EXPECT_TRUE(copy.getMounts().empty());
    // The mounts were not moved: the source still has its own.
    EXPECT_EQ(share.getMounts().size(), 1u);
    EXPECT_FALSE(CfgShare("", "u", "", "", "", "", "", "", 0, "").isValid());
}

TEST(CfgMountTest, Validity) {
    // A server is required, and a path needs a share to lie in. A server alone is valid, a server
    // with a path but no share is not.
    const struct {
        const char *server, *share, *path;
        bool valid;
    } cases[] = {{"srv", "", "", true}, {"", "sh", "p", false}, {"srv", "", "dir", false},
                 {"srv", "sh", "dir", true}, {"srv", "sh", "", true}};
    for (const auto& c : cases)
        EXPECT_EQ(CfgMount(c.server, c.share, c.path, "u", "p", "d", 1).isValid(), c.valid)
            << c.server << "|" << c.share << "|" << c.path;
    // A default mount is invalid and counts as derived, the same state findMount returns when it
    // finds nothing.
    CfgMount none;
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(none.getType(), CfgMount::TYPE_DERIVED);
}

TEST(CfgMountTest, EqualityFoldsCaseExceptForThePassword) {
    const CfgMount base("Srv", "Share", "Dir", "User", "Secret", "Dom", 0);
    EXPECT_EQ(base, CfgMount("srv", "SHARE", "dir", "user", "Secret", "DOM", 0));
    // A corrected password that differs only in case is a different mount.
    EXPECT_NE(base, CfgMount("Srv", "Share", "Dir", "User", "secret", "Dom", 0));
    // The type is part of equality, so the same data entered by the user and derived by the agent
    // are two different values.
    EXPECT_NE(base, CfgMount("Srv", "Share", "Dir", "User", "Secret", "Dom", 1));
    EXPECT_NE(base, CfgMount("Srv", "Share", "Dir2", "User", "Secret", "Dom", 0));
}

TEST(CfgMountTest, LogFormHidesThePassword) {
    std::ostringstream derived, entered;
    // Type 1 is written as derived and type 0 as user-generated.
    derived << CfgMount("srv", "sh", "p", "u", "TopSecret", "d", 1);
    entered << CfgMount("srv", "sh", "p", "u", "TopSecret", "d", 0);
    EXPECT_EQ(derived.str(),
              "CfgMount: server=srv, share=sh, path=p, user=u, domain=d, password=xxxxxx (derived)");
    EXPECT_EQ(entered.str().find("TopSecret"), std::string::npos);
    EXPECT_NE(entered.str().find("password=xxxxxx (user-generated)"), std::string::npos);
}

TEST(CfgShareTest, AddAndFindMount) {
    CfgShare share = makeShare();
    EXPECT_FALSE(share.addMount(CfgMount("", "sh", "", "u", "p", "d", 0)));
    EXPECT_TRUE(share.getMounts().empty());
    EXPECT_TRUE(share.addMount(CfgMount("srv", "sh", "dir", "u", "p", "d", 1)));
    // The same key in another case is refused even though the credentials differ; addMount does
    // not update, that is left to updateMount.
    EXPECT_FALSE(share.addMount(CfgMount("SRV", "SH", "DIR", "x", "y", "z", 0)));
    EXPECT_EQ(share.findMount("Srv", "sH", "Dir").getUser(), "u");
    // A miss gives an invalid mount of type 1, so a caller that reads the type without asking
    // isValid would take it for a derived one.
    CfgMount missing = share.findMount("other", "sh", "dir");
    EXPECT_FALSE(missing.isValid());
    EXPECT_EQ(missing.getType(), 1);
    share.removeMount("srv", "SH", "dir");
    EXPECT_TRUE(share.getMounts().empty());
}

// What the user entered is never replaced by what the agent derived.
TEST(CfgShareTest, MountPrecedence) {
    enum Stored { NONE, USER, DERIVED };
    // The result tells whether anything was stored. A derived mount with password "new" against a
    // user's "old" gives false and leaves "old" in place, while a user's mount replaces either
    // type. An equal mount also gives false, so a caller can see that there is nothing to save.
    const struct {
        Stored stored;
        int32_t newType;
        const char* newPassword;
        bool result;
        const char* passwordAfter;
        int32_t typeAfter;
    } cases[] = {
        {NONE, 1, "new", true, "new", 1},
        {NONE, 0, "new", true, "new", 0},
        {USER, 1, "new", false, "old", 0},
        {USER, 0, "new", true, "new", 0},
        {USER, 0, "Old", true, "Old", 0},  // case-only correction replaces
        {USER, 0, "old", false, "old", 0},  // equal: no change
        {DERIVED, 0, "new", true, "new", 0},
        {DERIVED, 1, "new", true, "new", 1},
        {DERIVED, 1, "old", false, "old", 1},
    };
    for (const auto& c : cases) {
        CfgShare share = makeShare();
        // An unrelated mount goes in first, so the update has to find its target behind it and
        // must leave it in front.
        ASSERT_TRUE(share.addMount(CfgMount("other", "x", "", "u", "p", "d", 1)));
        if (c.stored != NONE) {
            ASSERT_TRUE(share.addMount(
                CfgMount("srv", "sh", "dir", "user", "old", "dom", c.stored == USER ? 0 : 1)));
        }
        // Server and path differ in case from the stored mount, so a lookup that compared exactly
        // would add a third mount.
        const CfgMount update("SRV", "sh", "DIR", "user", c.newPassword, "dom", c.newType);
        // The pointer difference is the index of the table row, which names the failing case in
        // the output.
        EXPECT_EQ(share.updateMount(update), c.result) << &c - cases;
        const CfgMount after = share.findMount("srv", "sh", "dir");
        EXPECT_EQ(after.getPassword(), c.passwordAfter) << &c - cases;
        EXPECT_EQ(after.getType(), c.typeAfter) << &c - cases;
        // Two in every row: where nothing was stored, updateMount adds the mount, otherwise it
        // replaces or keeps the present one.
        EXPECT_EQ(share.getMounts().size(), 2u) << &c - cases;
        EXPECT_EQ(share.getMounts().front().getServer(), "other");
    }
}

// The list of local shares is process-wide, so it is emptied before and after each test; otherwise
// entries of one test would change the counts of the next.
class LocalSharesTest : public ::testing::Test {
protected:
    void SetUp() override { share.clearLocalShares(); }
    void TearDown() override { share.clearLocalShares(); }
    std::vector<std::string> locations() const {
        std::vector<std::string> out;
        for (const LocalShare& s : share.getLocalShares()) out.push_back(s.getNetworkLocation());
        return out;
    }
    CfgShare share = makeShare();
};

TEST_F(LocalSharesTest, RemoveAtFrontMiddleEndAndAdjacent) {
    // Removals at the front, in the middle and of the two neighbours at the end.
    const char* names[] = {"//a/m", "//b/x", "//c/m", "//d/y", "//e/m", "//f/m"};
    for (const char* n : names) share.addLocalShare(LocalShare(n, "/mnt", "u", "d"));
    // Matches "//a/m" although the mapped name is missing and the case differs, since neither is
    // part of the comparison.
    share.removeLocalShare(LocalShare("//A/M", "", "U", "D"));
    share.removeLocalShare(LocalShare("//c/m", "", "u", "d"));
    share.removeLocalShare(LocalShare("//e/m", "", "u", "d"));
    share.removeLocalShare(LocalShare("//f/m", "", "u", "d"));
    EXPECT_EQ(locations(), (std::vector<std::string>{"//b/x", "//d/y"}));
    // Removing a share that is not listed changes nothing.
    share.removeLocalShare(LocalShare("//nothing", "", "u", "d"));
    EXPECT_EQ(locations().size(), 2u);
}

TEST_F(LocalSharesTest, IdentityIgnoresMappedName) {
    share.addLocalShare(LocalShare("//srv/share", "/media/one", "user", "dom"));
    // Same location, user and domain as the first apart from case, so it is dropped and
    // "/media/one" stays. The third has another user and is kept, which makes two.
    share.addLocalShare(LocalShare("//SRV/share", "/media/two", "USER", "dom"));
    share.addLocalShare(LocalShare("//srv/share", "/media/three", "other", "dom"));
    ASSERT_EQ(share.getLocalShares().size(), 2u);
    EXPECT_EQ(share.findLocalShare("//srv/SHARE", "user", "DOM", "").getMappedName(), "/media/one");
    EXPECT_FALSE(share.findLocalShare("//srv/share", "nobody", "dom", "").isValid());
    // The local account is part of the key, compared exactly: the same share
    // and credentials mounted for two accounts are two records.
    share.addLocalShare(LocalShare("//srv/share", "/media/four", "user", "dom", "alice"));
    share.addLocalShare(LocalShare("//srv/share", "/media/five", "user", "dom", "Alice"));
    EXPECT_EQ(share.findLocalShare("//srv/share", "user", "dom", "alice").getMappedName(), "/media/four");
    EXPECT_EQ(share.findLocalShare("//srv/share", "user", "dom", "Alice").getMappedName(), "/media/five");
    EXPECT_FALSE(share.findLocalShare("//srv/share", "user", "dom", "bob").isValid());
    share.removeLocalShare(LocalShare("//srv/share", "", "user", "dom", "alice"));
    EXPECT_FALSE(share.findLocalShare("//srv/share", "user", "dom", "alice").isValid());
    // Removing alice's record leaves the one without a local account, although location, user and
    // domain are equal.
    EXPECT_TRUE(share.findLocalShare("//srv/share", "user", "dom", "").isValid());
    share.removeLocalShare(LocalShare("//srv/share", "", "user", "dom", "Alice"));
    // The list is process-wide: any record sees it.
    CfgShare other("x", "", "", "", "", "", "", "", 0, "");
    // Four records were stored, for user, other, alice and Alice; the last two were removed, which
    // leaves two.
    EXPECT_EQ(other.getLocalShares().size(), 2u);
}

}  // namespace
}  // namespace tov_shared

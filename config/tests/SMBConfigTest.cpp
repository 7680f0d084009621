/*
 * Checks how SMBConfig turns a Samba configuration into shares for one account and decides access
 * from them. load takes the first candidate that exists, expands its includes into a temporary
 * copy and parses that; checkAccess and getPreliminaryShares then work on the resulting list. The
 * four accounts are logged in once for the suite, while the folder and TMPDIR are new for each
 * test, so a leftover temporary file can be noticed. The parsers for user lists and boolean words
 * are static and are tested without files or accounts.
 */
#include "common/tests/suite/TestPaths.h"
#include "config/SMBConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "common/File.h"
#include "common/User.h"
#include "common/tests/TestSupport.h"

using namespace tov_shared;

namespace {

const std::string kFixtures = std::string(TEST_SOURCE_DIR) + "/fixtures/smb";

// A file that cannot be opened gives an empty string and no error, so a missing fixture shows up
// only in a later expectation.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The search goes on behind the inserted text, so it ends even when to contains from: replacing
// "a" by "aa" in "aba" gives "aabaa". An empty from would match at every position and never
// finish.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Copies the fixture configuration into a fresh folder, with its own path
// in place of @DIR@, and keeps the temporary files of the reader inside it.
class SMBFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        alice = std::make_unique<User>("vtest_alice", "Alice-Pass-1", "", false);
        bob = std::make_unique<User>("vtest_bob", "Bob-Pass-2", "", false);
        carol = std::make_unique<User>("vtest_carol", "Carol-Pass-4", "", false);
        admin = std::make_unique<User>("vtest_admin", "Admin-Pass-3", "", false);
    }
    // Releases the accounts when the suite ends instead of during the destruction of static
    // objects at program exit.
    static void TearDownTestSuite() { alice.reset(); bob.reset(); carol.reset(); admin.reset(); }

    // Only alice is checked, as a sign that the fixture accounts exist. A failing ASSERT here
    // keeps the test body from running, while TearDown still does.
    void SetUp() override {
        ASSERT_TRUE(alice->isAuthenticated()) << "fixture users missing: run scripts/make-fixtures.sh";
        folder.reset(new tov_shared::testing_support::TempDir());
        dir = folder->path;
        tmp = dir + "/tmp";
        ::mkdir(tmp.c_str(), 0700);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        // Only these four files are copied. An include that depends on the account finds its file
        // for alice but not for the others.
        for (const char* name : {"smb.conf", "global-extra.conf", "smb.vtest_alice.conf", "loop.conf"}) {
            std::ofstream out(dir + "/" + name);
            out << replaceAll(readAll(kFixtures + "/" + name), "@DIR@", dir);
        }
        conf = dir + "/smb.conf";
    }
    void TearDown() override {
        ::unsetenv("TMPDIR");
        // TMPDIR has been unset by now, so it never names a folder that is already gone.
        folder.reset();
    }

    std::vector<std::string> names(const SMBConfig& config) const {
        std::vector<std::string> out;
        for (const auto& s : config.getShares()) out.push_back(s.getName());
        return out;
    }

    static std::unique_ptr<User> alice, bob, carol, admin;
    std::unique_ptr<tov_shared::testing_support::TempDir> folder;
    std::string dir, tmp, conf;
};

std::unique_ptr<User> SMBFixture::alice, SMBFixture::bob, SMBFixture::carol, SMBFixture::admin;

// Lets Samba's own checker judge the fixture, so the reader is not tested against a syntax that
// only it would accept.
TEST_F(SMBFixture, FixtureIsValidSambaSyntax) {
    std::string cmd = "testparm -s '" + conf + "' >/dev/null 2>'" + dir + "/testparm.err'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << readAll(dir + "/testparm.err");
    EXPECT_NE(readAll(dir + "/testparm.err").find("Loaded services file OK."), std::string::npos);
}

TEST_F(SMBFixture, ReadsSharesInOrderWithPerUserIncludesAndCutsIncludeLoops) {
    SMBConfig forAlice;
    // The first candidate does not exist and has to be skipped, not treated as a failure.
    ASSERT_TRUE(forAlice.load(*alice, {dir + "/missing.conf", conf}));
    // Names come in file order and unsubstituted, hence the literal "%u". Hidden and Invalidated,
    // which the access matrix uses, are absent because such shares are left out of the list.
    std::vector<std::string> expected = {"Public", "Inherited", "Team", "Restricted", "BobGroup",
                                         "Ones", "GuestList", "OsPerms", "%u", "Repeated",
                                         "AliceOnly", "LoopShare"};
    EXPECT_EQ(names(forAlice), expected);

    SMBConfig forBob;
    ASSERT_TRUE(forBob.load(*bob, {conf}));
    // Drops AliceOnly and LoopShare, which are reached through alice's own include, so ten of the
    // twelve names remain.
    expected.resize(expected.size() - 2);  // no smb.vtest_bob.conf
    EXPECT_EQ(names(forBob), expected);

    // The expanded copy was removed after reading.
    EXPECT_EQ(::rmdir(tmp.c_str()), 0) << "temporary files left behind";
}

// An include that names a FIFO would block the parse for ever, one that
// names /dev/zero would grow without end: both are skipped.
TEST_F(SMBFixture, IncludesOfAFifoOrADeviceAreSkipped) {
    const std::string fifo = dir + "/include.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string own = dir + "/special.conf";
    {
        // The inner block closes the stream, so the text is on disk before load opens the file.
        std::ofstream out(own);
        out << "[global]\n   include = " << fifo << "\n   include = /dev/zero\n"
            << "[Kept]\n   path = " << dir << "\n";
    }
    SMBConfig config;
    ASSERT_TRUE(config.load(*alice, {own}));
    EXPECT_EQ(names(config), std::vector<std::string>{"Kept"});
}

TEST_F(SMBFixture, RecordsTakeFlagsListsAndGlobalDefaults) {
    SMBConfig config;
    ASSERT_TRUE(config.load(*alice, {conf}));
    std::map<std::string, SMBShare> byName;
    // Indexing the map with a name that was not loaded creates an empty record, so a missing share
    // appears below as a wrong value, not as a crash.
    for (const auto& s : config.getShares()) byName[s.getName()] = s;

    EXPECT_FALSE(byName["Public"].isReadOnly());
    EXPECT_TRUE(byName["Public"].isGuestOk());
    EXPECT_EQ(byName["Public"].getGuestAccount(), "nobody");
    EXPECT_TRUE(byName["Inherited"].isReadOnly()) << "[global] read only = yes is the default";
    EXPECT_FALSE(byName["Restricted"].isReadOnly()) << "parameter names ignore case";
    EXPECT_TRUE(byName["Ones"].isReadOnly()) << "read only = 1";
    // The section occurs more than once in the fixture; the parts are merged into one record.
    EXPECT_EQ(byName["Repeated"].getPath(), dir + "/rep1");
    EXPECT_FALSE(byName["Repeated"].isReadOnly());

    const auto& team = byName["Team"].getValidUsers();
    ASSERT_EQ(team.size(), 2u);
    EXPECT_EQ(team[0].getName(), "vtest_share");
    // A leading @ marks a group to be looked up both in NIS and in the system, so both flags are
    // set; the plain name after it has neither.
    EXPECT_TRUE(team[0].isNisGroup() && team[0].isOsGroup());
    EXPECT_EQ(team[1].getName(), "vtest_bob");
    EXPECT_FALSE(team[1].isNisGroup() || team[1].isOsGroup());
    EXPECT_EQ(byName["Restricted"].getWriteList()[1].getName(), "vtest_admin");
}

// Neither missing files nor an empty candidate list is an error that throws: load returns false
// and the list stays as it was.
TEST_F(SMBFixture, NoCandidateLeavesListUnchanged) {
    SMBConfig config;
    EXPECT_FALSE(config.load(*alice, {dir + "/a.conf", dir + "/b.conf"}));
    EXPECT_FALSE(config.load(*alice, {}));
    EXPECT_TRUE(config.getShares().empty());
}

TEST_F(SMBFixture, SyntaxErrorGivesNoSharesAndRemovesTemporaryFile) {
    // The temporary stream is closed at the end of this statement, so load sees the new text. The
    // reader rejects the continued line; load still returns true because a candidate was found,
    // and only parse reports the failure.
    std::ofstream(conf) << "[Broken]\n path = /a \\\n   /b\n";
    SMBConfig config;
    EXPECT_TRUE(config.load(*alice, {conf}));
    EXPECT_TRUE(config.getShares().empty());
    EXPECT_FALSE(config.parse(*alice, conf));
    // rmdir succeeds only on an empty folder, which proves that the failed parses removed their
    // expanded copies too.
    EXPECT_EQ(::rmdir(tmp.c_str()), 0) << "temporary files left behind";
}

TEST_F(SMBFixture, ExpandedCopyIsPrivateAndUnwritableTempFolderFails) {
    SMBConfig config;
    // preprocess leaves the copy on disk and returns its path, so whoever calls it directly has to
    // delete the file, as this test does further down.
    std::string copy = config.preprocess(*alice, conf);
    struct stat st;
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(copy.rfind(tmp + "/", 0), 0u);
    std::string text = readAll(copy);
    // Includes are replaced by the content they name; a remaining include line would make the
    // parser meet it a second time.
    EXPECT_EQ(text.find("include"), std::string::npos);
    EXPECT_NE(text.find("map to guest = never"), std::string::npos);
    ::unlink(copy.c_str());

    ::setenv("TMPDIR", (dir + "/smb.conf").c_str(), 1);  // not a folder
    // With a plain file as TMPDIR no copy can be created, and parse must report that without
    // leaving any shares.
    EXPECT_FALSE(config.parse(*alice, conf));
    EXPECT_TRUE(config.getShares().empty());
}

struct UserListCase {
    const char* value;
    std::vector<std::tuple<std::string, bool, bool>> users;  // name, nis, os
};

// In the second row the tab and the comma both separate entries, + sets the system flag, & the NIS
// flag, and both together set both. A plain space does not separate, so "alice bob" is one name.
// Blank entries and a prefix without a name are dropped, which leaves the last row empty.
TEST(SMBConfigUserList, ParsesSeparatorsQuotesAndGroupPrefixes) {
    const UserListCase cases[] = {
        {"alice, @staff", {{"alice", false, false}, {"staff", true, true}}},
        {"+os\t&nis,+&both", {{"os", false, true}, {"nis", true, false}, {"both", true, true}}},
        {"\"John Smith\",,  bob  ", {{"John Smith", false, false}, {"bob", false, false}}},
        {"alice bob", {{"alice bob", false, false}}},
        {"@, ,", {}},
    };
    for (const auto& c : cases) {
        auto users = SMBConfig::parseUserList(c.value);
        ASSERT_EQ(users.size(), c.users.size()) << c.value;
        for (size_t i = 0; i < users.size(); ++i) {
            EXPECT_EQ(users[i].getName(), std::get<0>(c.users[i])) << c.value;
            EXPECT_EQ(users[i].isNisGroup(), std::get<1>(c.users[i])) << c.value;
            EXPECT_EQ(users[i].isOsGroup(), std::get<2>(c.users[i])) << c.value;
        }
    }
}

// Every known word runs with a default opposite to its meaning, so returning the default cannot
// pass by accident. Unknown and empty words give the default, which "maybe" shows with both
// values.
TEST(SMBConfigBool, SambaBooleanWords) {
    struct Case { const char* word; bool def; bool expected; };
    const Case cases[] = {{"yes", false, true}, {"No", true, false},  {"TRUE", false, true},
                          {"false", true, false}, {"1", false, true}, {"0", true, false},
                          {"on", false, true},   {"OFF", true, false}, {"y", false, true},
                          {"maybe", true, true}, {"maybe", false, false}, {"", true, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(SMBConfig::parseSambaBool(c.word, c.def), c.expected) << c.word;
    }
}

// Who may read (R) or write (W) where: the access matrix of the fixture.
struct AccessCase {
    const char* user;
    const char* path;
    bool readMode;
    bool granted;
    const char* why;
};

TEST_F(SMBFixture, AccessMatrix) {
    // A new row must use one of these four keys; indexing with another name would yield a null
    // pointer, which is dereferenced below.
    std::map<std::string, User*> users = {
        {"alice", alice.get()}, {"bob", bob.get()}, {"carol", carol.get()}, {"admin", admin.get()}};
    // The first path component selects the share, ignoring case and extra leading slashes, and
    // must match as a whole: /PublicData does not belong to Public. A path outside the listed
    // shares is granted here, as Samba's rules do not apply to it.
    const AccessCase cases[] = {
        {"alice", "/Public/a", false, true, "empty valid users"},
        {"carol", "/Public/a", true, true, "empty valid users"},
        {"alice", "/public/a", false, true, "share names ignore case"},
        {"alice", "/Inherited/a", false, false, "read only from [global]"},
        {"alice", "/Inherited/a", true, true, "reading a read-only share"},
        {"alice", "/Team/x", true, true, "group member on write list"},
        {"alice", "/Team/x", false, true, "on write list"},
        {"bob", "/Team/x", true, true, "on read list"},
        {"bob", "/Team/x", false, false, "read list only"},
        {"carol", "/Team/x", true, false, "not on valid users"},
        {"carol", "/Restricted/x", true, false, "invalid users"},
        {"bob", "/Restricted/x", true, true, "empty valid users"},
        {"bob", "/Restricted/x", false, false, "read list only, empty valid users"},
        {"alice", "/Restricted/x", false, true, "write list"},
        {"admin", "/Restricted/x", false, true, "quoted write list entry"},
        {"bob", "/BobGroup/x", false, true, "primary group"},
        {"alice", "/BobGroup/x", true, false, "not in group"},
        {"alice", "/Ones/x", false, false, "read only = 1"},
        {"alice", "/GuestList/x", false, false, "guest name is no wildcard"},
        {"alice", "/GuestList/x", true, false, "guest name is no wildcard"},
        {"alice", "/Hidden/x", false, true, "not browseable: outside Samba"},
        {"alice", "/OsPerms/x", false, true, "OS decides later"},
        {"alice", "/Invalidated/x", false, true, "valid = no: outside Samba"},
        {"alice", "/vtest_alice/x", false, true, "substituted share name, %u on lists"},
        {"alice", "//Repeated/x", false, true, "leading slashes, merged sections"},
        {"alice", "/PublicData", false, true, "other share name"},
    };
    SMBConfig config;
    // The list is loaded for alice but used for all four accounts, so the rows for the others rest
    // on alice's view of the file.
    ASSERT_TRUE(config.load(*alice, {conf}));
    for (const auto& c : cases) {
        File file(dir + c.path);
        EXPECT_EQ(config.checkAccess(c.path, file, *users[c.user], c.readMode), c.granted)
            << c.user << " " << (c.readMode ? "R " : "W ") << c.path << ": " << c.why;
    }
}

TEST_F(SMBFixture, UserListMatchingAndGuestTest) {
    auto list = SMBConfig::parseUserList("@vtest_share, %u, nobody");
    EXPECT_TRUE(SMBConfig::isUserOnList(*alice, "", list));
    EXPECT_TRUE(SMBConfig::isUserOnList(*carol, "", list)) << "%u names every account";
    // An entry equal to the guest account's name does not let other accounts in; carol matched the
    // earlier list only through %u.
    EXPECT_FALSE(SMBConfig::isUserOnList(*carol, "nobody", SMBConfig::parseUserList("nobody")));
    EXPECT_TRUE(SMBConfig::isGuestOnList("nobody", list));
    EXPECT_FALSE(SMBConfig::isGuestOnList("vtest_share", list)) << "group entries never match";
    // An empty list matches nobody. That an empty valid users list admits everyone, as the matrix
    // expects, is therefore decided by the caller and not here.
    EXPECT_FALSE(SMBConfig::isUserOnList(*alice, "", {}));
}

// Each loaded share yields one entry, and the one named %u must appear under the account's name. A
// configuration that was never loaded gives an empty list.
TEST_F(SMBFixture, PreliminarySharesAreSubstitutedAndBrowseable) {
    SMBConfig config;
    ASSERT_TRUE(config.load(*alice, {conf}));
    auto entries = config.getPreliminaryShares(*alice);
    ASSERT_EQ(entries.size(), config.getShares().size());
    bool sawHome = false;
    for (const auto& e : entries) {
        if (e.getName() == "vtest_alice") {
            sawHome = true;
        }
        EXPECT_NE(e.getName(), "%u");
    }
    EXPECT_TRUE(sawHome);
    EXPECT_TRUE(SMBConfig().getPreliminaryShares(*alice).empty());
}

}  // namespace

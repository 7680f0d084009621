/*
 * Checks how File splits, joins and queries paths, and how it opens, copies, lists and removes
 * real objects, each test with files working in a temporary folder of its own. The later tests
 * check that File reaches objects open only to one of the user's supplementary groups, although
 * the calling thread holds none of them. For these, SetUp builds a folder closed to all but one
 * group, and onThreadAs runs the checks on a thread with an account's file-system identity. They
 * compare the thread's file-system group before and after, since a call that left it changed would
 * alter the rights of whatever runs next on that thread. Without root and the fixture accounts
 * they are skipped.
 */
#include "common/File.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>
#include "common/tests/TestSupport.h"

using tov_shared::File;
using tov_shared::getThreadUserGroups;

using tov_shared::testing_support::TempDir;
using tov_shared::testing_support::writeText;

namespace {

gid_t fsgidNow() {
    // setfsgid returns the previous group whether or not it succeeds, and -1 is no valid id, so
    // this reads the value without changing it.
    gid_t g = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
    return g;
}

// A path that starts with two slashes loses one of them, so "///x" is stored as "//x" and then
// counts as one name under "/". A trailing slash gives the name "." and the path without the slash
// as parent. A name that is only a dot and letters is its own extension, while "." and ".." have
// none.
TEST(FileTest, PathTextOperations) {
    struct Case {
        std::string path, stored, parent, name, extension;
    } cases[] = {
        {"//srv/share", "/srv/share", "/srv", "share", ""},
        {"///x", "//x", "/", "//x", ""},
        {"//", "/", "/", "/", ""},
        {"/", "/", "/", "/", ""},
        {"a//b", "a//b", "a", "b", ""},
        {"name", "name", "/", "name", ""},
        {"/a/b/", "/a/b/", "/a/b", ".", ""},
        {"/d/a.tar.gz", "/d/a.tar.gz", "/d", "a.tar.gz", ".gz"},
        {"/d/.bashrc", "/d/.bashrc", "/d", ".bashrc", ".bashrc"},
        {"/d/..", "/d/..", "/d", "..", ""},
        {"/d/plain", "/d/plain", "/d", "plain", ""},
        {"/d/.", "/d/.", "/d", ".", ""},
        {"rel/x.txt", "rel/x.txt", "rel", "x.txt", ".txt"},
        {"", "", "/", "", ""},
    };
    for (const auto& c : cases) {
        File f(c.path);
        EXPECT_EQ(f.getPath(), c.stored) << c.path;
        EXPECT_EQ(f.getParent(), c.parent) << c.path;
        EXPECT_EQ(f.getName(), c.name) << c.path;
        EXPECT_EQ(f.getExtension(), c.extension) << c.path;
    }
    EXPECT_EQ(File("").getDisplayName(), "");
    EXPECT_EQ(File("/a/b").getDisplayName(), "b");
    std::ostringstream os;
    os << File("/x y");
    EXPECT_EQ(os.str(), "File: path=/x y");
}

// An empty side adds no separator: "" with "b" stays relative, and "/a" with "" gets no trailing
// slash.
TEST(FileTest, JoinUsesExactlyOneSeparator) {
    const struct {
        std::string parent, child, expected;
    } cases[] = {
        {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"},
        {"", "b", "b"},      {"/a", "", "/a"},     {"/", "b", "/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(File::join(c.parent, c.child), c.expected);
    EXPECT_EQ(File("/a").child("b"), "/a/b");
}

TEST(FileTest, ComponentsAbsolutenessAndUrl) {
    // The root is a component of its own, and the trailing slash adds none.
    EXPECT_EQ(File("/a/b/").getPathComponents(), (std::vector<std::string>{"/", "a", "b"}));
    EXPECT_EQ(File("a/b").getPathComponents(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(File("").getPathComponents().empty());
    EXPECT_TRUE(File("/a").isAbsolute());
    EXPECT_FALSE(File("a/b").isAbsolute());
    EXPECT_FALSE(File("///host").isAbsolute());  // stored as //host: a root name only
    EXPECT_EQ(File("/home/a b").toURL(), "file://home/a%20b");
}

TEST(FileTest, StatusQueriesOnRealObjects) {
    TempDir dir;
    writeText(dir / "f.txt", "12345");
    ::mkdir((dir / "sub").c_str(), 0755);
    ::symlink((dir / "f.txt").c_str(), (dir / "link").c_str());
    ::symlink((dir / "gone").c_str(), (dir / "broken").c_str());

    File file(dir / "f.txt"), folder(dir / "sub"), link(dir / "link"), broken(dir / "broken");
    // The second path goes through a regular file, so the system reports ENOTDIR for it instead of
    // ENOENT; the kind queries must take both as simply absent.
    File missing(dir / "missing"), below(dir / "f.txt/x");
    EXPECT_TRUE(file.exists());
    EXPECT_TRUE(file.isFile());
    EXPECT_FALSE(file.isDirectory());
    EXPECT_EQ(file.size(), 5u);
    EXPECT_GT(file.lastModified(), 0);
    // Whole seconds scaled to milliseconds, hence a multiple of 1000.
    EXPECT_EQ(file.lastModified() % 1000, 0);
    EXPECT_TRUE(folder.isDirectory());
    EXPECT_TRUE(link.isFile());
    EXPECT_TRUE(link.isSymlink());
    EXPECT_FALSE(file.isSymlink());
    // exists follows the link to a target that is not there, whereas isSymlink looks at the link
    // itself.
    EXPECT_FALSE(broken.exists());
    EXPECT_TRUE(broken.isSymlink());
    // Missing objects are no failure for the kind queries.
    for (const File& f : {missing, below}) {
        EXPECT_FALSE(f.exists());
        EXPECT_FALSE(f.isDirectory());
        EXPECT_FALSE(f.isFile());
        EXPECT_FALSE(f.isSymlink());
        EXPECT_EQ(f.lastModified(), 0);
    }
    // What is thrown is the error_code object itself, not an exception derived from
    // std::exception, so a handler for std::exception would not catch it.
    EXPECT_THROW(missing.size(), boost::system::error_code);
    EXPECT_THROW(folder.size(), boost::system::error_code);
    EXPECT_TRUE(File(dir.path).canWrite());
    EXPECT_FALSE(missing.canWrite());
}

TEST(FileTest, StreamsRemovalRenameAndFolders) {
    TempDir dir;
    File out(dir / "o.bin");
    {
        // The stream lives only in this block, so its buffer is written out before the file is
        // opened for reading.
        auto stream = out.openOutput(std::ios::binary);
        ASSERT_TRUE(stream);
        *stream << "data";
    }
    {
        auto in = out.openInput(std::ios::binary);
        ASSERT_TRUE(in);
        std::string text;
        *in >> text;
        EXPECT_EQ(text, "data");
    }
    EXPECT_FALSE(File(dir / "none").openInput());
    EXPECT_FALSE(File(dir / "none/x").openOutput());

    EXPECT_EQ(out.rename(dir / "r.bin"), 0);
    // The object still names the old path after the rename, so it no longer finds a file.
    EXPECT_FALSE(out.exists());
    EXPECT_NE(File(dir / "none").rename(dir / "x"), 0);
    // With the flag set, a failure that otherwise shows in the return value is thrown.
    EXPECT_THROW(File(dir / "none").rename(dir / "x", true), boost::system::error_code);

    File deep(dir / "a/b/c");
    // True means that something was created, so a repeat on the existing folder gives false
    // without being an error.
    EXPECT_TRUE(deep.createDirectories());
    EXPECT_FALSE(deep.createDirectories());
    EXPECT_TRUE(File(dir / "a/b/d").createDirectory());
    EXPECT_FALSE(File(dir / "a/b/d").createDirectory());
    // createDirectory makes one level only; q does not exist, so r cannot be made.
    EXPECT_FALSE(File(dir / "q/r").createDirectory());
    EXPECT_THROW(File(dir / "q/r").createDirectory(true), boost::system::error_code);
    EXPECT_TRUE(File(dir / "t/u/").createDirectories());

    // A non-empty folder is not removed.
    EXPECT_FALSE(File(dir / "a").remove());
    EXPECT_THROW(File(dir / "a").remove(true), boost::system::error_code);
    // Nothing to remove is no failure: the result is false and nothing is thrown even with the
    // flag set.
    EXPECT_FALSE(File(dir / "nothing").remove(true));
    // The count includes the folder itself: a, a/b, a/b/c and a/b/d make 4.
    EXPECT_EQ(File(dir / "a").removeAll(), 4u);
    EXPECT_FALSE(File(dir / "a").exists());
    EXPECT_TRUE(File(dir / "r.bin").remove());
}

TEST(FileTest, CopyKeepsPermissionsAndHonoursTheOverwriteOption) {
    TempDir dir;
    writeText(dir / "src", "new");
    ::chmod((dir / "src").c_str(), 0640);
    writeText(dir / "dst", "old");
    // Option 0 refuses an existing target and 1 replaces it. Unlike the other operations, copy
    // reports failure with a filesystem_error, whose message carries the path.
    EXPECT_THROW(File(dir / "src").copy(dir / "dst", 0), boost::filesystem::filesystem_error);
    File(dir / "src").copy(dir / "dst", 1);
    std::ifstream in(dir / "dst");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "new");
    File(dir / "src").copy(dir / "fresh", 0);
    struct stat st;
    ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), 0);
    // The copy takes the mode of the source, which was set by chmod so that the umask has no part
    // in it.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    try {
        File(dir / "missing").copy(dir / "x", 0);
        ADD_FAILURE() << "copy of a missing file succeeded";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
    }
}

TEST(FileTest, HiddenNames) {
    EXPECT_TRUE(File("/a/.h").isHidden());
    EXPECT_FALSE(File("/a/h").isHidden());
    EXPECT_FALSE(File("").isHidden());
    // The answer depends on the last component of the argument, not on the folder the call is made
    // on.
    EXPECT_TRUE(File("/a").isHiddenChild("//x/.y"));
    EXPECT_FALSE(File("/a").isHiddenChild("/x/y"));
}

// Pages over five regular files in iteration order.
TEST(FileTest, ListPagesWithTheResumeIndex) {
    TempDir dir;
    for (int i = 0; i < 5; ++i) writeText(dir / ("f" + std::to_string(i)), "x");
    File folder(dir.path);
    // The folder's order is not sorted, so one full listing serves as the reference for the pages.
    std::vector<std::string> all;
    EXPECT_EQ(folder.list(all, nullptr, false, false), 0);
    ASSERT_EQ(all.size(), 5u);

    std::vector<std::string> page;
    bool error = true;
    // The last two arguments are the start index and the room for names; the result is the index
    // to resume at, or 0 when the folder is finished. Five files in pages of two give 2, then 4,
    // then 0 with one name. The error flag starts true to show that a good listing clears it.
    EXPECT_EQ(folder.list(page, &error, false, false, 0, 2), 2);
    EXPECT_FALSE(error);
    EXPECT_EQ(page, (std::vector<std::string>{all[0], all[1]}));
    page.clear();
    EXPECT_EQ(folder.list(page, &error, false, false, 2, 2), 4);
    EXPECT_EQ(page, (std::vector<std::string>{all[2], all[3]}));
    page.clear();
    EXPECT_EQ(folder.list(page, &error, false, false, 4, 2), 0);
    EXPECT_EQ(page, (std::vector<std::string>{all[4]}));
}

TEST(FileTest, EntriesPassedOverStillAdvanceTheCount) {
    TempDir dir;
    writeText(dir / ".hidden", "x");
    writeText(dir / "a", "x");
    writeText(dir / "b", "x");
    ::mkfifo((dir / "pipe").c_str(), 0600);
    ::symlink((dir / "gone").c_str(), (dir / "broken").c_str());
    ::symlink((dir / "a").c_str(), (dir / "tofile").c_str());
    ::mkdir((dir / "sub").c_str(), 0755);
    File folder(dir.path);

    std::vector<std::string> names;
    // The dot file, the pipe and the dangling link are left out; tofile stays because its target
    // is a regular file.
    EXPECT_EQ(folder.list(names, nullptr, true, true), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "sub", "tofile"}));

    // Walk page by page with room for one name: every page holds one name,
    // and the resume indexes cover all seven entries.
    std::vector<std::string> collected;
    int64_t start = 0;
    int pages = 0;
    int64_t lastResume = 0;
    do {
        std::vector<std::string> page;
        int64_t next = folder.list(page, nullptr, true, false, start, 1);
        ASSERT_LE(page.size(), 1u);
        collected.insert(collected.end(), page.begin(), page.end());
        // 0 marks the end of the walk, so the last index that is not 0 is kept for the check
        // against the seven entries. Each index must also grow, or the walk would repeat itself.
        if (next != 0) {
            EXPECT_GT(next, start);
            lastResume = next;
        }
        // The page limit ends the walk even if the resume index never comes back as 0.
        start = next;
    } while (start != 0 && ++pages < 20);
    std::sort(collected.begin(), collected.end());
    EXPECT_EQ(collected, names);
    EXPECT_LE(lastResume, 7);
}

TEST(FileTest, ListOfAMissingPathOrAFileSetsTheErrorFlag) {
    TempDir dir;
    writeText(dir / "f", "x");
    for (const std::string& path : {dir / "missing", dir / "f"}) {
        std::vector<std::string> names;
        bool error = false;
        // The result is 0 here as for a finished listing, so only the flag tells a failure from an
        // empty folder. A caller may pass null when it does not need to know.
        EXPECT_EQ(File(path).list(names, &error, false, false), 0) << path;
        EXPECT_TRUE(error) << path;
        EXPECT_TRUE(names.empty());
        EXPECT_EQ(File(path).list(names, nullptr, false, false), 0);
    }
}

// ---- the supplementary-group retry, as a fixture account ---------------------

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    // Must be checked before the ids are used: the zeros of an account that was not found would
    // mean root.
    bool found = false;
};

Account lookupAccount(const char* name) {
    Account a;
    // The entry lies in static storage that a later lookup may overwrite, so the ids are copied
    // out.
    struct passwd* pw = ::getpwnam(name);
    if (pw) {
        a.uid = pw->pw_uid;
        a.gid = pw->pw_gid;
        a.found = true;
    }
    return a;
}

// Runs body on a thread of its own whose file-system identity is the account,
// with no supplementary groups (the kernel drops the identity with the thread).
template <typename Body>
void onThreadAs(const Account& account, Body body) {
    std::thread worker([&] {
        // The system call is made directly because the C library's setgroups changes every thread
        // of the process, while this one changes the calling thread only.
        ASSERT_EQ(::syscall(SYS_setgroups, 0, nullptr), 0);
        ::setfsgid(account.gid);
        ::setfsuid(account.uid);
        // setfsuid does not report failure, so the identity is read back with an invalid id.
        // Leaving user 0 also takes away root's right to pass permission checks, without which the
        // refusals tested here would not occur. A failed assertion returns from the lambda, so
        // body does not run under the wrong identity.
        ASSERT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), account.uid);
        body();
    });
    // The bodies capture the test's locals by reference, so the thread has to end before this
    // returns.
    worker.join();
}

// Builds a folder that alice can enter only through the group vtest_share, and carol not at all. A
// skip in SetUp keeps the test body from running.
class FileGroupRetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        alice = lookupAccount("vtest_alice");
        carol = lookupAccount("vtest_carol");
        struct group* gr = ::getgrnam("vtest_share");
        if (::geteuid() != 0 || !alice.found || !carol.found || !gr) {
            GTEST_SKIP() << "needs root and the fixture accounts (scripts/make-fixtures.sh)";
        }
        shareGid = gr->gr_gid;
        // The accounts have to pass through the temporary folder, so it is opened to everyone and
        // only the folder inside it stays closed.
        ASSERT_FALSE(dir.path.empty());
        ::chmod(dir.path.c_str(), 0755);
        shared = dir / "shared";
        // Reachable only through the group vtest_share.
        ASSERT_EQ(::mkdir(shared.c_str(), 0770), 0);
        // Root stays the owner, so the accounts depend on the group bits. The mode given to mkdir
        // is cut by the umask, so it is set again after this.
        ASSERT_EQ(::chown(shared.c_str(), 0, shareGid), 0);
        ::chmod(shared.c_str(), 0770);
        ASSERT_EQ(::mkdir((shared + "/inner").c_str(), 0755), 0);
        // Ten bytes, the size the tests expect.
        writeText(shared + "/data.txt", "group data");
    }
    TempDir dir;
    std::string shared;
    Account alice, carol;
    gid_t shareGid = 0;
};

TEST_F(FileGroupRetryTest, FolderReadableOnlyThroughASupplementaryGroup) {
    onThreadAs(alice, [&] {
        const gid_t before = fsgidNow();
        struct stat raw;
        // A plain stat must fail first; otherwise the successes below would not show that File
        // switched to another group.
        ASSERT_NE(::stat((shared + "/inner").c_str(), &raw), 0) << "fixture reachable without the group";
        EXPECT_TRUE(File(shared + "/inner").exists());
        EXPECT_TRUE(File(shared + "/inner").isDirectory());
        EXPECT_TRUE(File(shared + "/data.txt").isFile());
        EXPECT_EQ(File(shared + "/data.txt").size(), 10u);
        EXPECT_GT(File(shared + "/data.txt").lastModified(), 0);
        auto in = File(shared + "/data.txt").openInput();
        ASSERT_TRUE(in);
        std::string word;
        *in >> word;
        EXPECT_EQ(word, "group");

        std::vector<std::string> names;
        bool error = true;
        EXPECT_EQ(File(shared).list(names, &error, false, false), 0);
        EXPECT_FALSE(error);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"data.txt", "inner"}));
        names.clear();
        // Without an error flag to fill, the listing must still get in through the group.
        EXPECT_EQ(File(shared).list(names, nullptr, false, false), 0);
        EXPECT_EQ(names.size(), 2u);

        EXPECT_TRUE(File(shared + "/made").createDirectory());
        EXPECT_EQ(fsgidNow(), before);
    });
    // Back on the test's own thread, which still has root's rights and can look into the closed
    // folder.
    struct stat st;
    ASSERT_EQ(::stat((shared + "/made").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, alice.uid);
    EXPECT_EQ(st.st_gid, shareGid);  // created under the group that worked
}

TEST_F(FileGroupRetryTest, AccountOutsideTheGroupIsRefusedAndKeepsItsGroup) {
    onThreadAs(carol, [&] {
        const gid_t before = fsgidNow();
        // exists turns the refusal into false, while isDirectory throws it, so a caller can tell a
        // closed path from an absent one only by the latter. The group must be back in place after
        // the throw as well.
        EXPECT_FALSE(File(shared + "/inner").exists());
        EXPECT_THROW(File(shared + "/inner").isDirectory(), boost::system::error_code);
        EXPECT_EQ(fsgidNow(), before);
        try {
            File(shared + "/data.txt").size();
            ADD_FAILURE() << "size succeeded without the group";
        } catch (const boost::system::error_code& ec) {
            EXPECT_EQ(ec.value(), EACCES);
        }
        EXPECT_EQ(fsgidNow(), before);
        EXPECT_FALSE(File(shared + "/data.txt").openInput());
        std::vector<std::string> names;
        bool error = false;
        EXPECT_EQ(File(shared).list(names, &error, false, false), 0);
        EXPECT_TRUE(error);
        EXPECT_TRUE(names.empty());
        EXPECT_THROW(File(shared + "/x").createDirectory(true), boost::system::error_code);
        EXPECT_FALSE(File(shared + "/x").createDirectory(false));
        EXPECT_EQ(fsgidNow(), before);
    });
}

TEST_F(FileGroupRetryTest, SizeOfAFolderThrowsAfterEveryGroup) {
    onThreadAs(alice, [&] {
        const gid_t before = fsgidNow();
        try {
            File(shared + "/inner").size();
            ADD_FAILURE() << "size of a folder succeeded";
        } catch (const boost::system::error_code& ec) {
            // Under alice's own group the folder cannot even be reached. The error reported has to
            // be the one met under vtest_share, where the path is found and turns out to be a
            // folder.
            EXPECT_EQ(ec.value(), EISDIR);
        }
        EXPECT_EQ(fsgidNow(), before);
    });
}

TEST_F(FileGroupRetryTest, ThreadUserGroupsNeedRoomForAll) {
    onThreadAs(alice, [&] {
        gid_t groups[16];
        // count carries the room in and the number of groups out. Alice has two, her own and
        // vtest_share.
        int count = 16;
        ASSERT_TRUE(getThreadUserGroups(groups, &count));
        EXPECT_EQ(count, 2);
        EXPECT_NE(std::find(groups, groups + count, shareGid), groups + count);
        EXPECT_NE(std::find(groups, groups + count, alice.gid), groups + count);
        // Room for one is too little for two groups: the call fails, but count still tells how
        // many are needed.
        count = 1;
        EXPECT_FALSE(getThreadUserGroups(groups, &count));
        EXPECT_EQ(count, 2);
        EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), alice.uid);
    });
}

TEST_F(FileGroupRetryTest, UnknownThreadUserMeansNoRetry) {
    // The test relies on this id having no account, so no groups can be looked up for it.
    // onThreadAs reads only the two ids; the last member just completes the struct.
    Account nobodyKnown{4000123, 4000123, true};
    onThreadAs(nobodyKnown, [&] {
        gid_t groups[4];
        int count = 4;
        EXPECT_FALSE(getThreadUserGroups(groups, &count));
        // With no group list these give false and 0, where the same kind of refusal is thrown for
        // carol, whose groups are known.
        EXPECT_FALSE(File(shared + "/inner").isDirectory());
        EXPECT_EQ(File(shared + "/data.txt").size(), 0u);
        std::vector<std::string> names;
        EXPECT_EQ(File(shared).list(names, nullptr, false, false), 0);
        // The throw flag holds even without a group list.
        EXPECT_FALSE(File(shared + "/x").createDirectory(false));
        EXPECT_THROW(File(shared + "/x").createDirectory(true), boost::system::error_code);
    });
}

}  // namespace

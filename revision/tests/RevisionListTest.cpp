/*
 * Checks the revision table and its per-file lists on real files in a temporary folder. The
 * fixture points the process-wide manager at a fresh store, and each test then works on a table of
 * its own: revisions are copied from a head into the store, restored, moved or deleted, and the
 * lists, the files on disk and the exact error texts are compared. Histories are looked up by path
 * and revisions by name. The manager's folder is shared by the whole process, so it must be set
 * before a table names a file and given back afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "common/Exceptions.h"
#include "common/tests/TestSupport.h"
#include "revision/RevisionList.h"
#include "revision/RevisionManager.h"

namespace tov_shared {
namespace {

using testing_support::pathExists;
using testing_support::readAll;
using testing_support::TempDir;
using testing_support::writeText;

class RevisionTableTest : public ::testing::Test {
protected:
    // The store must be set before a test adds a revision, since the new file's name is made in
    // the manager's current folder.
    void SetUp() override {
        ASSERT_EQ(0, ::mkdir(store().c_str(), 0700));
        RevisionManager::getInstance()->setRevisionDirectory(store());
    }
    // Empty text makes the manager compute its folder again, so a later test does not write into
    // this test's folder.
    void TearDown() override { RevisionManager::getInstance()->setRevisionDirectory(""); }
    std::string store() const { return dir.path + "/store"; }
    std::string file(const std::string& name) const { return dir.path + "/" + name; }

    TempDir dir;
    // Separate from the manager's own table: what is added here never shows in the manager's
    // getTable or its index.
    RevisionTable table;
};

// An upload's uid names who writes the next content, so the content being kept belongs to the uid
// recorded before. Here "one" has no recorded uploader and is kept with "", then "two!" is kept as
// alice's, while the list itself now says bob.
TEST_F(RevisionTableTest, KeepingRevisionsCreditsTheEarlierUploader) {
    const std::string head = file("doc.txt");
    writeText(head, "one");
    std::string first, second;
    table.addRevisionEntry(head, "alice", first);
    writeText(head, "two!");
    table.addRevisionEntry(head, "bob", second);
    // 36 characters is the length of a UUID text with its four hyphens.
    EXPECT_EQ(36u, first.size());
    EXPECT_NE(first, second);
    const RevisionList list = table.find(head);
    EXPECT_EQ("bob", list.getUid());
    ASSERT_EQ(2u, list.revisionCount());
    EXPECT_EQ(second, list.getRevisions().front().getName());
    EXPECT_EQ("alice", list.getRevisions().front().getUid());
    EXPECT_EQ(4u, list.getRevisions().front().getSize());
    EXPECT_EQ("", list.findRevision(first).getUid());
    EXPECT_EQ("one", readAll(RevisionManager::getInstance()->revisionFile(first)));
    EXPECT_EQ("two!", readAll(RevisionManager::getInstance()->revisionFile(second)));
    // Only the last component is compared, so any folder may stand before it; a trailing slash
    // leaves an empty name, which is no revision.
    EXPECT_TRUE(table.isRevisionName("/anything/" + first));
    EXPECT_FALSE(table.isRevisionName("/anything/"));
}

TEST_F(RevisionTableTest, MissingHeadOrDirectoryFailsBeforeAnyChange) {
    std::string name = "unchanged";
    for (const std::string& head : {file("missing"), dir.path}) {
        EXPECT_THROW(table.addRevisionEntry(head, "u", name), revision_exception) << head;
    }
    // The name is an output that a failed call must leave as it was.
    EXPECT_EQ("unchanged", name);
    EXPECT_TRUE(table.getEntries().empty());
    // The loop above has shown that this call throws; here its text is checked.
    try {
        table.addRevisionEntry(dir.path, "u", name);
    } catch (const revision_exception& e) {
        EXPECT_EQ("Revision head directories are not supported: " + dir.path, e.what());
    }
}

// Restoring uses the revision up: its file goes, but the path keeps a valid entry with no
// revisions. The entry takes over the revision's uid, which is "" because nobody was recorded
// before carol.
TEST_F(RevisionTableTest, RestoringTheOnlyRevisionLeavesAnEmptyEntry) {
    const std::string head = file("f");
    writeText(head, "old");
    std::string name;
    table.addRevisionEntry(head, "carol", name);
    writeText(head, "new");
    table.restoreHead(head);
    EXPECT_EQ("old", readAll(head));
    EXPECT_FALSE(pathExists(RevisionManager::getInstance()->revisionFile(name)));
    const RevisionList list = table.find(head);
    EXPECT_TRUE(list.isValid());
    EXPECT_EQ(0u, list.revisionCount());
    EXPECT_EQ("", list.getUid());
    try {
        table.restoreHead(head);
        FAIL();
    } catch (const revision_exception& e) {
        EXPECT_EQ("No revision to restore for: " + head, e.what());
    }
    EXPECT_THROW(table.deleteRevision(head, "nope", true), revision_exception);
    EXPECT_THROW(table.restoreHead(file("other")), revision_exception);
}

TEST_F(RevisionTableTest, DeletingHistories) {
    const std::string head = file("g");
    writeText(head, "x");
    std::string a, b;
    table.addRevisionEntry(head, "", a);
    table.addRevisionEntry(head, "", b);
    // A path without a history is no error here, unlike in restoreHead and moveEntry.
    table.deleteEntry(file("never"));
    table.deleteEntry(head);
    EXPECT_FALSE(table.contains(head));
    EXPECT_FALSE(pathExists(RevisionManager::getInstance()->revisionFile(a)));
    EXPECT_FALSE(pathExists(RevisionManager::getInstance()->revisionFile(b)));
    EXPECT_TRUE(pathExists(head));
}

TEST_F(RevisionTableTest, MovingAndRenamingHistories) {
    // Each list uses its original path as its uid and in its one revision's name, so after a move
    // both tell where it came from. The paths include near misses of the prefix "/a/": "/a" itself
    // and "/ab/x" must stay.
    for (const char* path : {"/a/x", "/a/y/z", "/ab/x", "/a", "/a//b", "/a/b", "/b/x"}) {
        RevisionList list(path, path);
        list.addRevision(Revision(std::string("r") + path, 0, 0, ""));
        ASSERT_TRUE(table.add(list));
    }
    // A second list for a path is refused rather than merged or replaced.
    EXPECT_FALSE(table.add(RevisionList("/a", "")));
    EXPECT_TRUE(table.renameEntries("/a", "/b"));
    // /a/x lands on the existing /b/x: one history of both, the moved
    // file's creator kept, no revision lost.
    EXPECT_EQ("/a/x", table.find("/b/x").getUid());
    EXPECT_TRUE(table.find("/b/x").hasRevision("r/a/x"));
    EXPECT_TRUE(table.find("/b/x").hasRevision("r/b/x"));
    EXPECT_EQ("/a/y/z", table.find("/b/y/z").getUid());
    // The table takes paths as they are spelled: "/a//b" and "/a/b" are two entries, and only the
    // prefix changes. Normalising is the manager's part.
    EXPECT_EQ("/a//b", table.find("/b//b").getUid());
    EXPECT_EQ("/a/b", table.find("/b/b").getUid());
    EXPECT_TRUE(table.contains("/ab/x"));
    EXPECT_TRUE(table.contains("/a"));
    EXPECT_FALSE(table.contains("/a/x"));
    EXPECT_FALSE(table.renameEntries("/none", "/other"));

    // The target "/a" still has its own revision, so the merge gives 1 + 1 = 2 and takes the uid
    // of the moved list.
    table.moveEntry("/ab/x", "/a");
    EXPECT_EQ("/ab/x", table.find("/a").getUid());
    EXPECT_EQ(2u, table.find("/a").revisionCount());
    EXPECT_FALSE(table.contains("/ab/x"));
    try {
        table.moveEntry("/ab/x", "/q");
        FAIL();
    } catch (const revision_exception& e) {
        EXPECT_STREQ("Move revision entry does not exist for: /ab/x", e.what());
    }
}

TEST(RevisionList, RevisionsByName) {
    RevisionList list("/p", "u");
    EXPECT_TRUE(list.addRevision(Revision("r1", 1, 2, "a")));
    // A name is unique within a list: the second "r1" is refused and the first keeps its date 1.
    EXPECT_FALSE(list.addRevision(Revision("r1", 3, 4, "b")));
    EXPECT_EQ(1, list.findRevision("r1").getDate());
    // An unknown name is answered by an empty revision, while removing one throws.
    EXPECT_EQ("", list.findRevision("r2").getName());
    try {
        list.removeRevision("r2");
        FAIL();
    } catch (const revision_exception& e) {
        EXPECT_STREQ("Revision reference not found: r2", e.what());
    }
    list.removeRevision("r1");
    EXPECT_EQ(0u, list.revisionCount());
    EXPECT_FALSE(RevisionList().isValid());
    std::ostringstream os;
    os << Revision("r", 5, 6, "u");
    EXPECT_EQ("Revision: name=r, date=5, size=6, uid=u", os.str());
}

}  // namespace
}  // namespace tov_shared

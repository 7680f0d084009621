// The revision store on real files: the index's exact text and its reload,
// the upload modes, the browsing and change operations, the folder's mode
// and the identity of the calling thread afterwards.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/LogCapture.h"
#include "common/tests/LogLines.h"
#include "common/tests/SpecialFiles.h"
#include "common/tests/TestSupport.h"
#include "config/DataHandler.h"
#include "revision/RevisionManager.h"
#include "revision/tests/RevisionTestSupport.h"

namespace tov_shared {
namespace {

using testing_support::modeOf;
using testing_support::pathExists;
using testing_support::readAll;
using testing_support::TempDir;
using testing_support::writeText;

// Fixed names in the form of UUID texts, so that whole index texts can be compared.
const char* const NAME_A = "0f1e2d3c-4b5a-4697-8877-665544332211";
const char* const NAME_B = "11111111-2222-4333-8444-555555555555";
const char* const NAME_C = "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee";

// The id -1 is invalid, so setfsuid changes nothing and still returns the calling thread's current
// file-system uid.
uid_t currentFsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

// These tests share the process's one manager, so each starts and ends with an empty table and its
// own folder.
class RevisionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is set before loadIndex, which reads the index from the folder in force at
        // that moment.
        ASSERT_EQ(0, ::mkdir(store().c_str(), 0700));
        store_.setRevisionDirectory(store());
        store_.loadIndex();  // no index yet: an empty table
    }
    // The table is emptied by loading an empty index, which has to happen while the folder is
    // still this test's. Only then is the folder text cleared, so that the next user of the
    // manager computes it again.
    void TearDown() override {
        store_.setRevisionDirectory(store());
        writeText(index(), "");
        store_.loadIndex();
        store_.setRevisionDirectory("");
    }
    std::string store() const { return dir.path + "/store"; }
    std::string index() const { return store() + "/revisions.ini"; }
    std::string file(const std::string& name) const { return dir.path + "/" + name; }
    // Keeps the head's present content as a revision and returns its name. The uid is that of the
    // uploader of the content to come; the kept revision is credited to the one recorded before.
    std::string keep(const std::string& head, const std::string& uid) {
        std::string name;
        store_.prepareRevision(nullptr, REVISION_MODE_REVISION, head, uid, name);
        return name;
    }

    TempDir dir;
    RevisionManager& store_ = *RevisionManager::getInstance();
};

// The index as the store writes it: sections numbered without gaps, each
// entry followed by its revisions newest first, keys without blanks.
std::string goldenIndex(const std::string& a, const std::string& b) {
    // The texts cover the edges of a round trip: a size above the signed 32-bit range, a revision
    // with size 0 and no uid, and a second section without revisions. Dates are whole seconds.
    return "[revision-1]\npath=" + a +
           "\nuid=bob\n"
           "[revision-1-entry-1]\nname=" + NAME_A + "\nlastmod=1600000001\nsize=3000000000\nuid=alice\n"
           "[revision-1-entry-2]\nname=" + NAME_B + "\nlastmod=1600000000\nsize=0\nuid=\n"
           "[revision-2]\npath=" + b + "\nuid=\n";
}

TEST_F(RevisionManagerTest, IndexReloadsAndIsWrittenBackToTheLetter) {
    const std::string golden = goldenIndex(file("a.txt"), file("empty"));
    writeText(index(), golden);
    store_.loadIndex();
    // A copy, so it does not follow later changes of the store.
    const RevisionTable table = store_.getTable();
    ASSERT_EQ(2u, table.getEntries().size());
    const RevisionList a = table.find(file("a.txt"));
    EXPECT_EQ("bob", a.getUid());
    ASSERT_EQ(2u, a.revisionCount());
    const Revision newest = a.getRevisions().front();
    EXPECT_EQ(NAME_A, newest.getName());
    // The index holds seconds and the table milliseconds: 1600000001 becomes 1600000001000.
    EXPECT_EQ(1600000001000, newest.getDate());
    EXPECT_EQ(3000000000u, newest.getSize());  // above 2 GiB, intact
    EXPECT_EQ("alice", newest.getUid());
    // A count of 0 is also what an unknown path gives; the two entries asserted above show that
    // the empty history was loaded.
    EXPECT_EQ(0u, table.find(file("empty")).revisionCount());

    // Nothing changed since loading, so the text must come back byte for byte. It is written with
    // mode 0600, and the temporary file beside it must be gone.
    store_.saveIndex(nullptr);
    EXPECT_EQ(golden, readAll(index()));
    EXPECT_EQ(0600, modeOf(index()));
    EXPECT_FALSE(pathExists(index() + ".tmp"));
}

TEST_F(RevisionManagerTest, KeptRevisionsAreIndexedWithSecondsAndTheEarlierCreator) {
    const std::string head = file("doc.txt");
    writeText(head, "one");
    const std::string first = keep(head, "alice");
    writeText(head, "two!");
    const std::string second = keep(head, "bob");
    const RevisionList list = store_.getTable().find(head);
    // Dates come from the clock, so the expected text is built from the table's own milliseconds,
    // cut to seconds as the index does.
    const std::string lastmod = std::to_string(list.getRevisions().front().getDate() / 1000);
    // The section's uid is bob, who writes the next content; "two!" is alice's, and "one" has no
    // uid because nobody was recorded before her. The sizes 4 and 3 tell the two contents apart.
    EXPECT_EQ("[revision-1]\npath=" + head + "\nuid=bob\n[revision-1-entry-1]\nname=" + second +
                  "\nlastmod=" + lastmod + "\nsize=4\nuid=alice\n[revision-1-entry-2]\nname=" + first +
                  "\nlastmod=" + std::to_string(list.getRevisions().back().getDate() / 1000) +
                  "\nsize=3\nuid=\n",
              readAll(index()));
    EXPECT_EQ("two!", readAll(store_.revisionFile(second)));

    // A restart sees the same history, dates in whole seconds.
    store_.loadIndex();
    // The reload loses the part of a date below a second, so the remainder by 1000 is 0.
    const RevisionList reloaded = store_.getTable().find(head);
    ASSERT_EQ(2u, reloaded.revisionCount());
    EXPECT_EQ(0, reloaded.getRevisions().front().getDate() % 1000);
    EXPECT_EQ(second, reloaded.getRevisions().front().getName());
}

TEST_F(RevisionManagerTest, LoadingStopsAtTheFirstGapAndMergesSpellingsOfOnePath) {
    const std::string a = file("a");
    // There are two gaps. The empty name of revision-1-entry-2 ends the first list before NAME_C,
    // and the absent revision-3 ends the index before revision-4. Both remaining paths normalise
    // to the same file. NAME_A stands in both sections and counts once, so 1 + 2 entries merge
    // into 2 revisions, with NAME_B first because 200 is later than 100.
    writeText(index(), "[revision-1]\npath=" + dir.path + "//a/\nuid=\n[revision-1-entry-1]\nname=" + NAME_A +
                           "\nlastmod=100\nsize=1\nuid=x\n"
                           "[revision-1-entry-2]\nname=\nlastmod=5\n"
                           "[revision-1-entry-3]\nname=" + NAME_C + "\nlastmod=5\nsize=1\nuid=\n"
                           "[revision-2]\npath=" + dir.path + "/./a\nuid=carol\n[revision-2-entry-1]\nname=" +
                           NAME_B + "\nlastmod=200\nsize=junk\nuid=y\n"
                           "[revision-2-entry-2]\nname=" + NAME_A + "\nlastmod=100\nsize=1\nuid=x\n"
                           "[revision-4]\npath=/never\nuid=\n");
    store_.loadIndex();
    const RevisionTable table = store_.getTable();
    ASSERT_EQ(1u, table.getEntries().size());
    const RevisionList merged = table.find(a);
    ASSERT_TRUE(merged.isValid());
    EXPECT_EQ("carol", merged.getUid());
    ASSERT_EQ(2u, merged.revisionCount());
    EXPECT_EQ(NAME_B, merged.getRevisions().front().getName());  // newest first
    EXPECT_EQ(0u, merged.getRevisions().front().getSize());      // unreadable: 0
    EXPECT_FALSE(merged.hasRevision(NAME_C));                    // after the gap
    // Asked under any spelling, the one history answers.
    EXPECT_EQ(NAME_A, store_.getRevisionChild(nullptr, dir.path + "///a", NAME_A).getName());
}

TEST_F(RevisionManagerTest, NamesAndUidsThatWouldBreakTheIndexNeverReachIt) {
    // Written out as it is, this path would end its line and begin a section of its own. The file
    // name is legal on disk, so the head can be kept but not indexed.
    const std::string broken = file("line\n[revision-7]\npath=x");
    const std::string padded = file("padded ");
    const std::string sound = file("ok.txt");
    for (const std::string& head : {broken, padded, sound}) writeText(head, "data");
    keep(broken, "a");
    keep(padded, "b");
    // A uid is handled differently from a path: the history stays, and the uid's line breaks
    // become blanks, so the text cannot open a section. The last line break leaves nothing at the
    // end.
    keep(sound, "evil\n[revision-1]\npath=/etc/passwd\n");
    EXPECT_EQ(3u, store_.getTable().getEntries().size());  // all kept while running

    // Loading replaces the table by what the index holds, which shows what the saves had left out:
    // of three histories one comes back.
    store_.loadIndex();
    const RevisionTable table = store_.getTable();
    ASSERT_EQ(1u, table.getEntries().size()) << readAll(index());
    EXPECT_EQ("evil [revision-1] path=/etc/passwd", table.find(sound).getUid());
    EXPECT_EQ(1u, table.find(sound).revisionCount());
}

TEST_F(RevisionManagerTest, AMissingOrBrokenIndexLeavesAnEmptyTable) {
    // A section name that occurs twice makes the whole text unreadable. loadIndex does not throw
    // for it and takes no entry, not even the first.
    writeText(index(), "[revision-1]\npath=/x\n[revision-1]\npath=/y\n");  // the reader refuses it
    store_.loadIndex();
    EXPECT_TRUE(store_.getTable().getEntries().empty());
    writeText(index(), "");
    store_.loadIndex();
    EXPECT_TRUE(store_.getTable().getEntries().empty());
    // An empty table is written as an empty file, which loads again as an empty table.
    store_.saveIndex(nullptr);
    EXPECT_EQ("", readAll(index()));
}

// Walks an upload through its three steps: prepare before the data flows, rollback when the
// transfer fails, finalize when it has completed. Only the two revision modes keep the old
// content; the value 42 stands for an unknown mode, which is accepted and does nothing.
TEST_F(RevisionManagerTest, UploadModes) {
    const std::string head = file("up.bin");
    writeText(head, "v1");
    struct Case {
        RevisionMode mode;
        bool keeps;
    };
    for (const Case& c : {Case{REVISION_MODE_NONE, false}, Case{REVISION_MODE_ADD, false},
                          Case{REVISION_MODE_ADD_OR_UPDATE, false}, Case{REVISION_MODE_UPDATE, false},
                          Case{REVISION_MODE_REVISION, true}, Case{REVISION_MODE_UPDATE_RANGE, false},
                          Case{REVISION_MODE_REVISION_RANGE, true}, Case{42, false}}) {
        // A marker that shows whether the call wrote to its output: it stays when the mode keeps
        // nothing.
        std::string name = "unchanged";
        store_.prepareRevision(nullptr, c.mode, head, "u", name);
        EXPECT_EQ(c.keeps, name != "unchanged") << c.mode;
        EXPECT_EQ(c.keeps ? 1u : 0u, store_.getTable().find(head).revisionCount()) << c.mode;
        if (!c.keeps) continue;
        EXPECT_TRUE(pathExists(store_.revisionFile(name)));
        // The failed transfer's revision goes with its file; the head stays.
        store_.rollbackRevision(nullptr, c.mode, head, name);
        EXPECT_EQ(0u, store_.getTable().find(head).revisionCount());
        EXPECT_FALSE(pathExists(store_.revisionFile(name)));
        EXPECT_EQ("v1", readAll(head));
        // A rollback cannot be repeated. The first one took the revision out of the table, so the
        // same name is now unknown and reported as such.
        try {
            store_.rollbackRevision(nullptr, c.mode, head, name);
            FAIL();
        } catch (const revision_exception& e) {
            EXPECT_EQ("Revision reference not found: " + name, e.what());
        }
    }

    // Modes that replace the content drop the whole history once it is written.
    for (RevisionMode mode : {REVISION_MODE_ADD_OR_UPDATE, REVISION_MODE_UPDATE, REVISION_MODE_UPDATE_RANGE}) {
        // Two revisions are kept, so that dropping the whole history can be told from dropping the
        // newest one.
        const std::string a = keep(head, "");
        const std::string b = keep(head, "");
        // After a completed transfer in a revision mode the history has to stay, so this call must
        // leave both revisions.
        store_.finalizeRevision(nullptr, REVISION_MODE_REVISION, head);  // keeps
        ASSERT_EQ(2u, store_.getTable().find(head).revisionCount());
        store_.finalizeRevision(nullptr, mode, head);
        // The entry itself goes, not just its revisions; a restore or a rollback leaves an empty
        // entry instead.
        EXPECT_FALSE(store_.getTable().contains(head)) << mode;
        EXPECT_FALSE(pathExists(store_.revisionFile(a)));
        EXPECT_FALSE(pathExists(store_.revisionFile(b)));
        // The index was rewritten too, otherwise a restart would bring back a history whose files
        // are gone.
        EXPECT_EQ(std::string::npos, readAll(index()).find(a));
    }

    // Nothing to keep for a file that does not exist yet; nothing changes.
    const std::string before = readAll(index());
    // Starts empty and must still be empty after the refusal, so a caller can tell that there is
    // nothing to roll back.
    std::string name;
    try {
        store_.prepareRevision(nullptr, REVISION_MODE_REVISION, file("new"), "u", name);
        FAIL();
    } catch (const revision_exception& e) {
        EXPECT_EQ("Revision head file does not exist: " + file("new"), e.what());
    }
    EXPECT_EQ(before, readAll(index()));
    EXPECT_EQ("", name);
}

TEST_F(RevisionManagerTest, AFailedSaveIsAnErrorAndKeepsNothingHalfDone) {
    const std::string head = file("f");
    writeText(head, "content");
    const std::string kept = keep(head, "a");
    const std::string before = readAll(index());
    // A folder in the index's place: the replacing rename fails.
    ASSERT_EQ(0, ::unlink(index().c_str()));
    // A regular file cannot be renamed over a folder, so the last step of the atomic write fails.
    // The folder inside keeps this one from being empty.
    ASSERT_EQ(0, ::mkdir(index().c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((index() + "/x").c_str(), 0700));
    std::string name = "unchanged";
    // The revision was already copied and entered when the index failed. The call has to undo both
    // before it throws, and it does not give out the name.
    EXPECT_THROW(store_.prepareRevision(nullptr, REVISION_MODE_REVISION, head, "b", name), std::runtime_error);
    EXPECT_EQ("unchanged", name);
    // The table is back at its earlier state: one revision, and the creator is "a" again rather
    // than "b".
    const RevisionList list = store_.getTable().find(head);
    ASSERT_EQ(1u, list.revisionCount());
    EXPECT_EQ(kept, list.getRevisions().front().getName());
    EXPECT_EQ("a", list.getUid());
    EXPECT_THROW(store_.saveIndex(nullptr), std::runtime_error);
    // Only the index and the one kept revision are in the folder.
    std::vector<std::string> names;
    File(store()).list(names, nullptr, false, false);
    // The folder standing in for the index and the one kept file make 2. A copy left behind or a
    // temporary index would make 3.
    EXPECT_EQ(2u, names.size());
    // The inner folder goes first, because rmdir refuses a folder that is not empty.
    ASSERT_EQ(0, ::rmdir((index() + "/x").c_str()));
    ASSERT_EQ(0, ::rmdir(index().c_str()));
    // With the obstacle gone, the same table gives the same text as before the failure.
    store_.saveIndex(nullptr);
    EXPECT_EQ(before, readAll(index()));
}

TEST_F(RevisionManagerTest, RevisionListsAndChildren) {
    const std::string head = file("r.txt");
    writeText(head, "first");
    // A file without a history still has one line, its current content, with no uid because none
    // was recorded.
    std::list<Revision> revisions = store_.getRevisionList(head);
    ASSERT_EQ(1u, revisions.size());
    EXPECT_EQ("HEAD", revisions.front().getName());
    EXPECT_EQ("", revisions.front().getUid());
    EXPECT_EQ(5u, revisions.front().getSize());

    const std::string kept = keep(head, "dave");
    writeText(head, "second!");
    // The doubled slash is normalised, so the history is found. HEAD comes first with the new size
    // 7 and the uid given at the last keep; the kept revision follows.
    revisions = store_.getRevisionList(dir.path + "//r.txt");
    ASSERT_EQ(2u, revisions.size());
    EXPECT_EQ("dave", revisions.front().getUid());
    EXPECT_EQ(7u, revisions.front().getSize());
    EXPECT_EQ(kept, revisions.back().getName());

    // The folders before the last component are ignored. A name or a path that is not known gives
    // an empty revision rather than an error.
    EXPECT_EQ(kept, store_.getRevisionChild(nullptr, head, "some/folder/" + kept).getName());
    EXPECT_EQ("", store_.getRevisionChild(nullptr, head, NAME_A).getName());
    EXPECT_EQ("", store_.getRevisionChild(nullptr, file("none"), kept).getName());

    // The last components are "..", "." and an empty one; none of them names a file in the store's
    // folder.
    for (const std::string& bad : {std::string(".."), std::string("a/."), std::string("x/")}) {
        EXPECT_THROW(store_.revisionFile(bad), revision_exception) << bad;
    }
    // The leading ".." components are dropped with the rest of the folders, so the result stays
    // inside the store.
    EXPECT_EQ(store() + "/" + kept, store_.revisionFile("../../" + kept));

    // The head's own state is part of the list, so a folder or a missing file is an error here,
    // while getRevisionChild answers an unknown path with an empty revision.
    try {
        store_.getRevisionList(dir.path);
        FAIL();
    } catch (const revision_exception& e) {
        EXPECT_EQ("Revision head directories are not supported: " + dir.path, e.what());
    }
    EXPECT_THROW(store_.getRevisionList(file("missing")), revision_exception);
}

TEST_F(RevisionManagerTest, RestoreMoveRenameAndDelete) {
    ASSERT_EQ(0, ::mkdir(file("d").c_str(), 0700));
    const std::string x = file("d/x");
    writeText(x, "old");
    const std::string kept = keep(x, "");
    writeText(x, "new");
    store_.restoreRevision(nullptr, x);
    EXPECT_EQ("old", readAll(x));
    EXPECT_FALSE(pathExists(store_.revisionFile(kept)));
    // The restore used up the only revision, so a second one has nothing to take.
    EXPECT_THROW(store_.restoreRevision(nullptr, x), revision_exception);

    keep(x, "");
    // A folder renamed: every history inside follows it.
    ASSERT_EQ(0, ::rename(file("d").c_str(), file("e").c_str()));
    // The call comes after the rename on disk, when the new path is the one that exists. The
    // trailing slash of the new name is normalised away, so the history is filed under "e/x" and
    // not "e//x".
    store_.renameRevision(nullptr, file("d"), file("e/"));
    EXPECT_FALSE(store_.getTable().contains(x));
    EXPECT_EQ(1u, store_.getTable().find(file("e/x")).revisionCount());
    // A file renamed: its history follows; one without history is no error.
    ASSERT_EQ(0, ::rename(file("e/x").c_str(), file("e/y").c_str()));
    store_.renameRevision(nullptr, file("e/x"), file("e/y"));
    EXPECT_TRUE(store_.getTable().contains(file("e/y")));
    // Both calls accept a path without a history, though the table's own moveEntry throws for one:
    // most files have no revisions, and renaming them must not fail. No empty entry is made for
    // the new path either.
    store_.renameRevision(nullptr, file("e/none"), file("e/other"));
    store_.moveRevision(nullptr, file("e/none"), file("e/other"));
    EXPECT_FALSE(store_.getTable().contains(file("e/other")));

    // The history moved along with the renames, so this makes the second revision; the earlier one
    // is left for the delete of the whole history below.
    const std::string a = keep(file("e/y"), "");
    store_.deleteRevisionChild(nullptr, file("e/y"), a, false);
    EXPECT_TRUE(pathExists(store_.revisionFile(a)));  // the caller removes it
    // With a out of the table, the front is the revision that came along from "d/x".
    const std::string b = store_.getTable().find(file("e/y")).getRevisions().front().getName();
    store_.deleteRevisionChild(nullptr, file("e/y"));
    EXPECT_FALSE(store_.getTable().contains(file("e/y")));
    EXPECT_FALSE(pathExists(store_.revisionFile(b)));
    store_.deleteRevisionChild(nullptr, file("e/y"));  // nothing left: nothing happens
    // Deleting by name is strict: without a history it throws, where deleting the whole history of
    // the path does nothing.
    EXPECT_THROW(store_.deleteRevisionChild(nullptr, file("e/y"), a, true), revision_exception);
}

TEST(RevisionPaths, Normalised) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Only whole components count: "." is dropped but ".c" is a name. A relative path stays
    // relative, empty stays empty, and "//" keeps one slash because it is the root.
    for (const Case& c : {Case{"/a//b", "/a/b"}, Case{"/a/./b/", "/a/b"}, Case{"//", "/"}, Case{"/", "/"},
                          Case{"a//b", "a/b"}, Case{"/a/../b", "/a/../b"}, Case{"", ""},
                          Case{"/a b/.c", "/a b/.c"}}) {
        EXPECT_EQ(c.out, RevisionManager::normalisePath(c.in)) << c.in;
    }
}

TEST(RevisionFolder, CreatedPrivateAndAnExistingOneKeepsItsMode) {
    TempDir dir;
    RevisionManager& store = *RevisionManager::getInstance();
    CfgSettings& settings = *DataHandler::getSettings();
    // The settings belong to the whole process, so the configured path is put back at the end.
    const std::string saved = settings.getRevisionPath();
    const std::string fresh = dir.path + "/new/revisions";
    settings.setRevisionPath(fresh);
    // The folder is computed once and then remembered. Clearing it is what makes the new setting
    // count.
    store.setRevisionDirectory("");
    auto& log = testing_support::LogCapture::instance();
    log.mark();
    EXPECT_EQ(fresh, store.revisionDirectory());
    EXPECT_EQ(0700, modeOf(fresh));
    // Waits for the line to arrive, so that the check of its level below finds it in the text.
    EXPECT_TRUE(log.waitFor("Setting revision manager path permission: " + fresh)) << log.text();
    EXPECT_TRUE(testing_support::loggedAt(log.text(), "INFO", "Setting revision manager path permission: " + fresh))
        << log.text();

    const std::string open = dir.path + "/open";
    ASSERT_EQ(0, ::mkdir(open.c_str(), 0700));
    // The mode given to mkdir is cut by the umask, so 0777 has to be set separately.
    ASSERT_EQ(0, ::chmod(open.c_str(), 0777));
    settings.setRevisionPath(open);
    store.setRevisionDirectory("");
    // A new mark, so that the line logged for the first folder does not count in the check for its
    // absence below.
    log.mark();
    store.loadIndex();
    EXPECT_EQ(open, store.revisionDirectory());
    EXPECT_EQ(0777, modeOf(open));
    // The administrator's folder: its permission is not set.
    EXPECT_EQ(std::string::npos, log.text().find("Setting revision manager path permission: ")) << log.text();

    // The setting goes back first and the folder is cleared after it, so that the next use
    // computes it from the restored setting.
    settings.setRevisionPath(saved);
    store.setRevisionDirectory("");
}

// The account's thread works on the account's file; the store's files are
// the process's; afterwards the thread is the account again.
TEST(RevisionIdentity, TheCallerKeepsItsIdentityOnSuccessAndFailure) {
    User alice("vtest_alice", "Alice-Pass-1", "", false);
    if (!alice.isAuthenticated()) GTEST_SKIP() << "fixture account vtest_alice missing";
    TempDir dir;
    // The account must be able to pass through this folder to reach its file. The store below
    // stays 0700, so an operation on it works only under the process's identity.
    ASSERT_EQ(0, ::chmod(dir.path.c_str(), 0755));
    const std::string store = dir.path + "/store";
    ASSERT_EQ(0, ::mkdir(store.c_str(), 0700));
    const std::string head = dir.path + "/alice.txt";
    writeText(head, "hers");
    ASSERT_EQ(0, ::chown(head.c_str(), alice.getUid(), alice.getGid()));
    RevisionManager& manager = *RevisionManager::getInstance();
    manager.setRevisionDirectory(store);
    manager.loadIndex();

    std::string kept;
    // The file-system identity belongs to a thread, so the switching happens on a thread of its
    // own and the test's thread keeps the process's identity.
    std::thread([&] {
        alice.impersonate();
        ASSERT_EQ(alice.getUid(), currentFsuid());
        std::string name;
        manager.prepareRevision(&alice, REVISION_MODE_REVISION, head, "alice", name);
        EXPECT_EQ(alice.getUid(), currentFsuid());
        kept = name;
        // The failing call leaves by an exception; the identity must be the account's again on
        // that way out as well.
        EXPECT_THROW(manager.rollbackRevision(&alice, REVISION_MODE_REVISION, head, "nope"), revision_exception);
        EXPECT_EQ(alice.getUid(), currentFsuid());
        // The first element is HEAD, so the size less one is the number of kept revisions.
        EXPECT_EQ(1u, manager.getRevisionList(head).size() - 1);
        User::revertThreadIdentity();
    }).join();
    // Owners show who created the files: though alice's thread made the call, the index and the
    // copy belong to the process.
    struct stat st;
    ASSERT_EQ(0, ::stat((store + "/revisions.ini").c_str(), &st));
    EXPECT_EQ(::geteuid(), st.st_uid);
    ASSERT_EQ(0, ::stat(manager.revisionFile(kept).c_str(), &st));
    EXPECT_EQ(::geteuid(), st.st_uid);

    // Loads an empty index while the folder is still this one, so that no history of this test
    // stays in the shared table.
    writeText(store + "/revisions.ini", "");
    manager.loadIndex();
    manager.setRevisionDirectory("");
}

// Keeping a revision reads the head as the account: a file she may not read
// keeps nothing of itself in the store, and a FIFO, a socket or a device is
// refused at once; her own file is kept.
TEST(RevisionIdentity, TheHeadIsReadAsTheAccountAndOnlyARegularFileIsKept) {
    User alice("vtest_alice", "Alice-Pass-1", "", false);
    if (!alice.isAuthenticated()) GTEST_SKIP() << "fixture account vtest_alice missing";
    TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.path.c_str(), 0755));
    const std::string store = dir.path + "/store";
    ASSERT_EQ(0, ::mkdir(store.c_str(), 0700));
    // Owned by the process with mode 0600, so alice cannot read it although the process can. A
    // copy read under the process's identity would succeed and put the content into her history.
    writeText(dir.path + "/roots.txt", "root only", 0600);
    writeText(dir.path + "/hers.txt", "hers", 0600);
    ASSERT_EQ(0, ::chown((dir.path + "/hers.txt").c_str(), alice.getUid(), alice.getGid()));
    const std::vector<testing_support::SpecialFile> special = testing_support::makeSpecialFiles(dir.path);
    RevisionManager& manager = *RevisionManager::getInstance();
    manager.setRevisionDirectory(store);
    manager.loadIndex();

    std::thread([&] {
        alice.impersonate();
        std::string name;
        // The refused read has its own exception type, distinct from the revision_exception used
        // for missing heads and folders.
        EXPECT_THROW(manager.prepareRevision(&alice, REVISION_MODE_REVISION, dir.path + "/roots.txt", "a", name),
                     network_authentication_exception);
        for (const auto& file : special) {
            // Opening a FIFO for reading normally waits for a writer. The time limit shows that
            // such a head is refused without waiting for one.
            const auto begun = std::chrono::steady_clock::now();
            EXPECT_ANY_THROW(manager.prepareRevision(&alice, REVISION_MODE_REVISION, dir.path + "/" + file.name, "a",
                                                     name))
                << file.name;
            EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2)) << file.name;
        }
        // None of the refusals above wrote a name, so the one set below comes from her own file.
        EXPECT_TRUE(name.empty());
        EXPECT_EQ(alice.getUid(), currentFsuid());
        manager.prepareRevision(&alice, REVISION_MODE_REVISION, dir.path + "/hers.txt", "a", name);
        EXPECT_FALSE(name.empty());
        User::revertThreadIdentity();
    }).join();
    // Adds 1 for each entry other than the index. The refused heads must not leave even an empty
    // file, so the one file counted is the copy of hers.
    size_t files = 0;
    for (const auto& entry : boost::filesystem::directory_iterator(store)) files += entry.path().filename() != "revisions.ini";
    EXPECT_EQ(files, 1u);

    writeText(store + "/revisions.ini", "");
    manager.loadIndex();
    manager.setRevisionDirectory("");
}

// A restored head is written as the account: hers afterwards, and a link
// she put at its place is not written through.
TEST(RevisionIdentity, ARestoredHeadIsTheAccountsAndNoLinkIsFollowed) {
    User alice("vtest_alice", "Alice-Pass-1", "", false);
    if (!alice.isAuthenticated()) GTEST_SKIP() << "fixture account vtest_alice missing";
    TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.path.c_str(), 0755));
    const std::string store = dir.path + "/store";
    const std::string mine = dir.path + "/mine";
    ASSERT_EQ(0, ::mkdir(store.c_str(), 0700));
    // The account owns this folder, so it may remove the head in it and create the restored one,
    // even though the first head is written by the process.
    ASSERT_EQ(0, ::mkdir(mine.c_str(), 0755));
    ASSERT_EQ(0, ::chown(mine.c_str(), alice.getUid(), alice.getGid()));
    const std::string head = mine + "/doc.txt";
    const std::string roots = dir.path + "/roots.txt";
    writeText(roots, "root's", 0644);
    RevisionManager& manager = *RevisionManager::getInstance();
    manager.setRevisionDirectory(store);
    manager.loadIndex();
    std::string name;
    writeText(head, "v1");
    // Two revisions of the same content: one for the restore that succeeds, one for the restore
    // that meets the link.
    manager.prepareRevision(nullptr, REVISION_MODE_REVISION, head, "", name);
    manager.prepareRevision(nullptr, REVISION_MODE_REVISION, head, "", name);

    std::thread([&] {
        alice.impersonate();
        // With the old file gone, the restore has to create the head, and its owner then shows
        // under whose identity it was written.
        ASSERT_EQ(0, ::unlink(head.c_str()));
        manager.restoreRevision(&alice, head);
        EXPECT_EQ(alice.getUid(), currentFsuid());
        struct stat restored;
        ASSERT_EQ(0, ::stat(head.c_str(), &restored));
        EXPECT_EQ(alice.getUid(), restored.st_uid);
        EXPECT_EQ("v1", readAll(head));
        ASSERT_EQ(0, ::unlink(head.c_str()));
        // The link points to a file that alice does not own. The restore has to fail at the link
        // itself and leave both the target and the revision as they are.
        ASSERT_EQ(0, ::symlink(roots.c_str(), head.c_str()));
        EXPECT_ANY_THROW(manager.restoreRevision(&alice, head));
        EXPECT_EQ(alice.getUid(), currentFsuid());
        User::revertThreadIdentity();
    }).join();
    EXPECT_EQ("root's", readAll(roots));
    EXPECT_EQ(1u, manager.getTable().find(head).revisionCount());  // the failed restore keeps its revision
    // Removes the link, so that the kept revision can be restored after all. This shows that the
    // failed attempt left its file usable.
    ASSERT_EQ(0, ::unlink(head.c_str()));
    manager.restoreRevision(nullptr, head);
    EXPECT_EQ("v1", readAll(head));

    writeText(store + "/revisions.ini", "");
    manager.loadIndex();
    manager.setRevisionDirectory("");
}

}  // namespace
}  // namespace tov_shared

namespace tov_shared {
namespace {

// Every file of the store's folder but the index is a revision the table names.
void expectNoOrphans(RevisionManager& store, const std::string& folder) {
    // Checks one direction, from files to the table: a file without an entry could no longer be
    // reached through any history.
    const RevisionTable table = store.getTable();
    std::vector<std::string> names;
    File(folder).list(names, nullptr, false, false);
    for (const std::string& name : names) {
        if (name == RevisionManager::INDEX_FILE) continue;
        EXPECT_TRUE(table.isRevisionName(name)) << "orphaned revision file " << name;
    }
}

std::vector<std::string> revisionNames(const RevisionList& list) {
    std::vector<std::string> names;
    for (const Revision& revision : list.getRevisions()) names.push_back(revision.getName());
    return names;
}

// Two histories: "from" with revisions of seconds 100 and 300, "onto" with
// 200 and 400, each revision's file in the store.
std::string twoHistories(const std::string& from, const std::string& onto) {
    // The dates of the two histories interleave, so putting one list after the other would give
    // the wrong order; only a merge by date gives 400, 300, 200, 100.
    return "[revision-1]\npath=" + from + "\nuid=mover\n" + "[revision-1-entry-1]\nname=r300\nlastmod=300\nsize=3\nuid=\n" +
           "[revision-1-entry-2]\nname=r100\nlastmod=100\nsize=1\nuid=\n" + "[revision-2]\npath=" + onto +
           "\nuid=stale\n" + "[revision-2-entry-1]\nname=r400\nlastmod=400\nsize=4\nuid=\n" +
           "[revision-2-entry-2]\nname=r200\nlastmod=200\nsize=2\nuid=\n";
}

TEST_F(RevisionManagerTest, MovingOntoAHistoryMergesBothNewestFirstAndOrphansNoFile) {
    // The files are written once for both cases, since a move changes table entries and leaves the
    // revision files where they are.
    for (const char* name : {"r100", "r200", "r300", "r400"}) writeText(store() + "/" + name, name);
    struct Case {
        const char* label;
        std::string from, onto;  // the histories' paths
        bool folder;             // renameRevision of the folders d and e instead of moveRevision
    };
    // The state after a rename on disk: the folder e exists and d does not.
    ASSERT_EQ(0, ::mkdir(file("e").c_str(), 0700));
    const Case cases[] = {{"file moved", file("a"), file("b"), false},
                          {"folder renamed", file("d/x"), file("e/x"), true}};
    for (const Case& c : cases) {
        // Each case starts from the same two histories, because loading replaces what the previous
        // case left.
        writeText(index(), twoHistories(c.from, c.onto));
        store_.loadIndex();
        if (c.folder) store_.renameRevision(nullptr, file("d"), file("e"));
        else store_.moveRevision(nullptr, c.from, c.onto);
        const RevisionTable table = store_.getTable();
        EXPECT_FALSE(table.contains(c.from)) << c.label;
        ASSERT_EQ(1u, table.getEntries().size()) << c.label;
        const RevisionList merged = table.find(c.onto);
        EXPECT_EQ((std::vector<std::string>{"r400", "r300", "r200", "r100"}), revisionNames(merged)) << c.label;
        // The content now there is the moved file's.
        EXPECT_EQ("mover", merged.getUid()) << c.label;
        // The merged list also has to survive the index, with all four names under one section.
        store_.saveIndex(nullptr);
        store_.loadIndex();
        EXPECT_EQ(4u, store_.getTable().find(c.onto).revisionCount()) << c.label;
        expectNoOrphans(store_, store());
    }
    // Uses the table the folder case left behind: asking for a folder gives the histories below
    // it. The path "e/x2" is neither "e/x" nor a folder above it and has none.
    EXPECT_EQ(std::vector<std::string>{file("e/x")}, store_.historyPaths(file("e")));
    EXPECT_TRUE(store_.historyPaths(file("e/x2")).empty());
    // A move onto itself changes nothing.
    store_.moveRevision(nullptr, file("e/x"), file("e//x"));
    // Both spellings normalise to one path. The history must neither be merged with itself nor be
    // dropped as the old path's entry, so the count stays 4.
    EXPECT_EQ(4u, store_.getTable().find(file("e/x")).revisionCount());
}

}  // namespace
}  // namespace tov_shared

namespace tov_shared {
namespace {

// The store on a file system of 8 MiB (a tmpfs in the test's own mount
// namespace), its floor 5 % of that: each revision is kept while the volume
// keeps its floor free after it, else refused before anything is written.
TEST(RevisionFloor, ARevisionThatWouldCrossTheStoresFloorIsRefusedAndLeavesNothing) {
    TempDir dir;
    // The child gets its own mount namespace, so the small volume and the changed store folder do
    // not reach the other tests.
    testing_support::runForked([&] {
        ASSERT_EQ(0, ::unshare(CLONE_NEWNS));
        // Makes the mounts private, so that the tmpfs mounted below does not spread to the
        // namespace the child came from.
        ASSERT_EQ(0, ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
        const std::string small = dir.path + "/small";
        ASSERT_EQ(0, ::mkdir(small.c_str(), 0700));
        ASSERT_EQ(0, ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m"));
        RevisionManager& store = testing_support::revisionsIn(small);
        const std::string head = dir.path + "/head.bin";
        // The floor is 5 % of 8 MiB, about 410 KiB. With 2 MiB free, 3 MiB do not fit but 1 MiB
        // does. With 1 MiB free, another 1 MiB would leave nothing, while 512 KiB leave about 512.
        // Then 200 KiB would leave about 312, below the floor, and 50 KiB leave about 462, above
        // it. A refusal takes no room, so a smaller revision can still follow it.
        const struct Case {
            size_t size;
            bool kept;
        } cases[] = {
            // Free before each, about: 8 MiB, 5, 2, 2, 1, 1, 0.5, 0.5; floor 0.4.
            {3 << 20, true}, {3 << 20, true}, {3 << 20, false}, {1 << 20, true},
            {1 << 20, false}, {512 << 10, true}, {200 << 10, false}, {50 << 10, true},
        };
        size_t kept = 0;
        for (const Case& c : cases) {
            // The letter advances with each kept revision, so a revision's file cannot pass for an
            // earlier one when it is read back.
            const std::string content(c.size, static_cast<char>('a' + kept));
            writeText(head, content);
            std::vector<std::string> before;
            File(small).list(before, nullptr, false, false);
            // Both listings are sorted, so the comparison does not depend on the order in which
            // the folder is read.
            std::sort(before.begin(), before.end());
            const std::string index = readAll(small + "/revisions.ini");
            std::string name = "unchanged";
            if (c.kept) {
                store.prepareRevision(nullptr, REVISION_MODE_REVISION_RANGE, head, "u", name);
                // The count goes up before it is compared, so it is the number of revisions
                // including this one.
                EXPECT_EQ(++kept, store.getTable().find(head).revisionCount()) << c.size;
                EXPECT_EQ(content, readAll(store.revisionFile(name))) << c.size;
                continue;
            }
            EXPECT_THROW(store.prepareRevision(nullptr, REVISION_MODE_REVISION_RANGE, head, "u", name),
                         revision_exception)
                << c.size;
            EXPECT_EQ("unchanged", name);
            EXPECT_EQ(content, readAll(head));
            EXPECT_EQ(kept, store.getTable().find(head).revisionCount()) << c.size;
            std::vector<std::string> after;
            File(small).list(after, nullptr, false, false);
            std::sort(after.begin(), after.end());
            // The refusal comes before the copy begins: there is no partial file, the table keeps
            // its count and the index is the same text.
            EXPECT_EQ(before, after) << c.size;
            EXPECT_EQ(index, readAll(small + "/revisions.ini")) << c.size;
        }
        // The folder is given up before the volume under it is detached.
        store.setRevisionDirectory("");
        ::umount2(small.c_str(), MNT_DETACH);
    });
}

}  // namespace
}  // namespace tov_shared

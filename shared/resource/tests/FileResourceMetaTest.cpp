// Changes to the tree against real folders: creating folders, renaming
// without ever replacing an entry, counting and deleting trees with their
// progress records, links deleted as links, kept revisions deleted or
// restored, and the Samba rules of an account (a testparm-checked smb.conf)
// refusing changes in a read-only share.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"
#include "config/DataHandler.h"
#include "config/SMBConfig.h"
#include "revision/RevisionManager.h"
#include "shared/lightAPI/ResourceType.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/MetaProgress.h"
#include "shared/resource/Shares.h"
#include "shared/resource/tests/FixedShares.h"
#include "shared/resource/tests/SambaRules.h"

namespace tov_shared {
namespace {

using testing_support::pathExists;
using testing_support::readAll;
using testing_support::TempDir;
using testing_support::writeText;
using resource_test::SambaRules;

// Every record put, and the latest per request.
class RecordingTable : public IMonitoredRequestTable {
public:
    // Leaves the caller's record untouched when nothing was put for its request, so the false
    // result is the only sign of a miss.
    bool get(GetMonitoredResponse& record) override {
        const auto found = latest.find(record.getRequestID());
        if (found == latest.end()) return false;
        record = found->second;
        return true;
    }
    // Keeps the record twice: under its request ID, where a later put replaces it, and at the end
    // of the list, which preserves the whole sequence in order.
    void put(const GetMonitoredResponse& record) override {
        latest[record.getRequestID()] = record;
        puts.push_back(record);
    }
    std::map<int64_t, GetMonitoredResponse> latest;
    std::vector<GetMonitoredResponse> puts;
};

// The class and text of what call throws; none when it returns.
struct Failure {
    // Null means the call returned. The pointer may be kept after the exception is gone, because
    // type_info objects live as long as the program.
    const std::type_info* type = nullptr;
    std::string text;
};

// Turns a throw into a value, so that one test can check the type and the text of many calls in a
// row. Something thrown that does not derive from std::exception passes through and fails the
// test.
Failure failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        // Taking typeid of the reference yields the class actually thrown, so the comparisons in
        // the tests are exact: a base or derived class of the expected one does not match.
        return {&typeid(e), e.what()};
    }
    return {};
}

// Measures the link itself: lstat does not follow it, and the size of a symbolic link is the
// length of the target path it stores. A path that cannot be examined counts as 0.
uint64_t linkLength(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

// Allows every change; the first file it is asked about takes its sibling
// away, as another program might while a deletion runs.
class SiblingRemover : public ISMBManager {
public:
    bool canRead(const std::string&, const std::string&) override { return true; }
    // Folders pass without effect, and so does everything after the first removal. For the first
    // file asked about, say one, the loop skips one and unlinks two; asked about two first, it
    // unlinks one. The test therefore does not depend on the order in which the folder is listed.
    bool canWrite(const std::string&, const std::string& path) override {
        if (!removed.empty() || File(path).isDirectory()) return true;
        const File folder(File(path).getParent());
        for (const char* name : {"one", "two"}) {
            if (folder.child(name) == path) continue;
            removed = folder.child(name);
            ::unlink(removed.c_str());
        }
        return true;
    }
    // Both the latch that limits the removal to one file and the path that the test expects to
    // find in the error text.
    std::string removed;
};

class FileResourceMetaTest : public ::testing::Test {
protected:
    // The handler and the store were given these paths when neither folder existed yet. The index
    // is loaded only after the store points at this test's folder, because the store is one
    // instance shared by the whole process.
    void SetUp() override {
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(storeFolder.c_str(), 0700));
        store.setRevisionDirectory(storeFolder);
        store.loadIndex();
    }
    // The order matters: the index is emptied and read again while the store still points at this
    // test's folder, and only then is the directory reset. Otherwise histories of this test could
    // stay in the shared store for the next one.
    void TearDown() override {
        writeText(storeFolder + "/revisions.ini", "");
        store.loadIndex();
        store.setRevisionDirectory("");
    }
    // Gives the path on disk for a path below the root. The separator is put in unconditionally,
    // so a rest with a leading slash comes out with two.
    std::string at(const std::string& rest) const { return root + "/" + rest; }
    // Puts the file into the store as a kept revision and returns the name the store gave it,
    // which is what hasRevision, revisionFile and the rvid of a deletion are then asked with.
    std::string keep(const std::string& file) {
        std::string name;
        store.prepareRevision(nullptr, REVISION_MODE_REVISION, file, "", name);
        return name;
    }
    // Takes a path as the handler sees it, starting at its root, not a path on disk. Every
    // deletion made through here runs as request 7, so its last record is found at
    // progress.latest.at(7). With an rvid the deletion concerns kept revisions instead of the
    // entry as a whole.
    void remove(const std::string& path, const std::string& rvid = "") {
        handler.deleteResources(nullptr, 7, progress, path, "Fail", true, rvid);
    }

    // Members are initialised in the order they are declared: dir has to come before the two paths
    // built from it, and root before the handler that receives it.
    TempDir dir;
    const std::string root = dir / "root";
    const std::string storeFolder = dir / "store";
    FileResourceHandler handler{root, FileResourceHandler::THUMBNAILS_NONE};
    RevisionManager& store = *RevisionManager::getInstance();
    RecordingTable progress;
};

// Each case is one call with its expected outcome. The method decides only what happens when a
// folder of that name exists already; it does not excuse a plain file in the way or a name that is
// not a single path component.
TEST_F(FileResourceMetaTest, AddDirectoryCreatesOneLevelAndSkipsOnlyAnExistingFolder) {
    ASSERT_EQ(0, ::mkdir(at("have").c_str(), 0755));
    writeText(at("plain"), "x");
    struct Case {
        const char* parent;
        const char* name;
        const char* method;
        const std::type_info* fails;  // none: the folder is described
    };
    // The cases share one tree: have and plain exist beforehand, and fresh is made by the first
    // case. The odd spelling sKiP shows that the method is matched without regard to case, while
    // rename is refused like Fail and makes no folder under another name.
    const Case cases[] = {
        {"/", "fresh", "Fail", nullptr},
        {"/", "have", "sKiP", nullptr},
        {"/", "have", "Fail", &typeid(folder_already_exist_exception)},
        {"/", "have", "", &typeid(folder_already_exist_exception)},
        {"/", "have", "rename", &typeid(folder_already_exist_exception)},
        {"/", "plain", "skip", &typeid(general_file_exception)},
        // No intermediate folders; a missing parent is a file-system error.
        {"/missing", "x", "Fail", &typeid(general_file_exception)},
        {"/", "a/b", "Fail", &typeid(invalid_argument_exception)},
        {"/have", "..", "Fail", &typeid(invalid_argument_exception)},
        {"/", ".", "Fail", &typeid(invalid_argument_exception)},
        {"/", "", "Fail", &typeid(invalid_argument_exception)},
    };
    for (const Case& c : cases) {
        // Made anew for every case, so that the description left by an earlier success cannot
        // satisfy a later check.
        LightResourceInfo made;
        const Failure failure = failureOf([&] { made = handler.addDirectory(c.parent, c.name, c.method); });
        const std::string label = std::string(c.parent) + " " + c.name + " " + c.method;
        if (!c.fails) {
            EXPECT_EQ(failure.type, nullptr) << label << ": " << failure.text;
            EXPECT_TRUE(made.isTraversable()) << label;
            EXPECT_EQ(made.getName(), c.name) << label;
            continue;
        }
        ASSERT_NE(failure.type, nullptr) << label;
        EXPECT_EQ(*failure.type, *c.fails) << label << ": " << failure.text;
    }
    // The folder is made directly on disk, so the handler meets an existing entry one level down
    // and its text must name the full path.
    ASSERT_EQ(0, ::mkdir(at("have/in").c_str(), 0755));
    EXPECT_EQ(failureOf([&] { handler.addDirectory("/have", "in", "Fail"); }).text,
              "Error while creating directory: " + at("have/in"));
    EXPECT_EQ(failureOf([&] { handler.addDirectory("/missing", "x", "Fail"); }).text,
              "Error while creating directory: " + at("missing/x"));
    EXPECT_TRUE(File(at("fresh")).isDirectory());
    // A refused call must leave no part of the path behind: neither the missing parent nor the
    // first half of a/b.
    EXPECT_FALSE(pathExists(at("missing")));
    EXPECT_FALSE(pathExists(at("a")));
}

// The refused renames run first and must leave both files and the folder as they were, since the
// later steps go on with a.txt and b.txt.
TEST_F(FileResourceMetaTest, RenameNeverReplacesAnEntryAndCarriesTheHistory) {
    writeText(at("a.txt"), "first");
    writeText(at("b.txt"), "kept");
    ASSERT_EQ(0, ::mkdir(at("empty").c_str(), 0755));
    struct Case {
        const char* name;
        const char* newName;
        const std::type_info* fails;
    };
    // A target is protected whether it is a file or a folder, even an empty one, which a plain
    // rename of a folder could replace. New names that would leave the parent folder are refused
    // as arguments.
    const Case refused[] = {
        {"a.txt", "b.txt", &typeid(file_already_exist_exception)},
        {"a.txt", "empty", &typeid(file_already_exist_exception)},
        {"gone.txt", "c.txt", &typeid(general_file_exception)},
        {"a.txt", "../c.txt", &typeid(invalid_argument_exception)},
        {"a.txt", "sub/c.txt", &typeid(invalid_argument_exception)},
    };
    for (const Case& c : refused) {
        const Failure failure = failureOf([&] { handler.renameResource(nullptr, "/", c.name, c.newName); });
        ASSERT_NE(failure.type, nullptr) << c.name << " to " << c.newName;
        EXPECT_EQ(*failure.type, *c.fails) << c.name << " to " << c.newName << ": " << failure.text;
    }
    EXPECT_EQ(readAll(at("a.txt")), "first");
    EXPECT_EQ(readAll(at("b.txt")), "kept");
    EXPECT_TRUE(File(at("empty")).isDirectory());
    EXPECT_EQ(failureOf([&] { handler.renameResource(nullptr, "/", "gone.txt", "c.txt"); }).text,
              "Error while renaming file/folder: " + at("/gone.txt"));  // the parent "/" doubles the separator

    // A second name of the same file is not an entry to protect.
    ASSERT_EQ(0, ::link(at("b.txt").c_str(), at("b2.txt").c_str()));
    // POSIX rename does nothing when both names already refer to the same file. The test therefore
    // asks only for success and for the content under the new name, not for the old name to be
    // gone.
    EXPECT_EQ(failureOf([&] { handler.renameResource(nullptr, "/", "b.txt", "b2.txt"); }).type, nullptr);
    EXPECT_EQ(readAll(at("b2.txt")), "kept");

    // The revision holds the five bytes of first, and the file is then rewritten with the six of
    // second. The size 6 checked below thus belongs to the current file and not to the kept one.
    const std::string kept = keep(at("a.txt"));
    writeText(at("a.txt"), "second");
    const LightResourceInfo renamed = handler.renameResource(nullptr, "/", "a.txt", "c.txt");
    EXPECT_EQ(renamed.getName(), "c.txt");
    EXPECT_EQ(renamed.getSize(), 6);
    EXPECT_FALSE(pathExists(at("a.txt")));
    // Histories are filed under the path on disk, so the rename has to move the entry: nothing may
    // remain under the old path, and the revision must be found under the new one.
    EXPECT_FALSE(store.getTable().contains(at("a.txt")));
    EXPECT_TRUE(store.getTable().find(at("c.txt")).hasRevision(kept));

    // A folder's histories follow it.
    ASSERT_EQ(0, ::mkdir(at("f").c_str(), 0755));
    writeText(at("f/in.txt"), "v1");
    keep(at("f/in.txt"));
    handler.renameResource(nullptr, "/", "f", "g");
    // The kept file lies below the renamed folder, so its history has to be moved by the folder's
    // prefix, from f/in.txt to g/in.txt.
    EXPECT_EQ(store.getTable().find(at("g/in.txt")).revisionCount(), 1u);
    EXPECT_TRUE(store.historyPaths(at("f")).empty());
}

// The tree holds three folders (t, sub, empty), three files and three links, nine entries in all.
// The numbers checked after the deletion follow from that.
TEST_F(FileResourceMetaTest, ATreeIsDeletedWithItsProgressAndLinksGoAsLinks) {
    const std::string outside = dir / "outside";
    ASSERT_EQ(0, ::mkdir(outside.c_str(), 0755));
    writeText(outside + "/precious.txt", "keep me");
    ASSERT_EQ(0, ::mkdir(at("t").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("t/sub").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("t/empty").c_str(), 0755));
    // The files have 3, 2 and 5 bytes, which make the 10 in the expected byte total.
    writeText(at("t/a"), "abc");
    writeText(at("t/.hidden"), "hh");
    writeText(at("t/sub/b"), "bbbbb");
    ASSERT_EQ(0, ::symlink(outside.c_str(), at("t/sub/out").c_str()));
    ASSERT_EQ(0, ::symlink((outside + "/precious.txt").c_str(), at("t/lf").c_str()));
    // A link back up the tree would walk without end if it were followed.
    ASSERT_EQ(0, ::symlink(at("t").c_str(), at("t/sub/loop").c_str()));
    // Has to be taken before the deletion, because the links are gone afterwards and would measure
    // 0.
    const uint64_t linkBytes = linkLength(at("t/sub/out")) + linkLength(at("t/lf")) + linkLength(at("t/sub/loop"));

    remove("/t");
    EXPECT_FALSE(pathExists(at("t")));
    EXPECT_EQ(readAll(outside + "/precious.txt"), "keep me");

    const GetMonitoredResponse done = progress.latest.at(7);
    EXPECT_EQ(done.getTotalFileCount(), 6);  // a, .hidden, b and the three links
    // The folder named in the request counts too: t, t/sub and t/empty.
    EXPECT_EQ(done.getTotalFolderCount(), 3);
    EXPECT_EQ(done.getTotalByteCount(), static_cast<int64_t>(10 + linkBytes));
    EXPECT_EQ(done.getCurrentFileCount(), done.getTotalFileCount());
    EXPECT_EQ(done.getCurrentFolderCount(), done.getTotalFolderCount());
    EXPECT_EQ(done.getCurrentByteCount(), done.getTotalByteCount());
    EXPECT_FALSE(done.isComplete());  // the command layer completes it
    // One record per entry counted, then one per entry deleted; the totals
    // grow while counting and stand still while deleting.
    ASSERT_EQ(progress.puts.size(), 18u);
    // The first record already includes the first entry counted, whether that is a file or a
    // folder.
    EXPECT_EQ(progress.puts.front().getTotalFileCount() + progress.puts.front().getTotalFolderCount(), 1);
    // Records 0 to 8 come from the counting, so index 9 is the first deletion. The entries done
    // are i - 8: 1 at index 9, and 9 at index 17.
    for (size_t i = 9; i < progress.puts.size(); ++i) {
        EXPECT_EQ(progress.puts[i].getTotalFileCount(), 6) << i;
        EXPECT_EQ(progress.puts[i].getCurrentFileCount() + progress.puts[i].getCurrentFolderCount(),
                  static_cast<int64_t>(i - 8))
            << i;
    }

    // A named link goes alone.
    ASSERT_EQ(0, ::mkdir(at("inner").c_str(), 0755));
    writeText(at("inner/f"), "x");
    ASSERT_EQ(0, ::symlink(at("inner").c_str(), at("named").c_str()));
    // The link points at a folder, yet it must be removed like a file, with the folder and its
    // content left standing.
    remove("/named");
    EXPECT_FALSE(pathExists(at("named")));
    EXPECT_TRUE(pathExists(at("inner/f")));
}

// The first part checks failures found in a tree that stands still, the second a tree that changes
// while the deletion runs.
TEST_F(FileResourceMetaTest, FailuresOfADeletion) {
    struct Case {
        const char* label;
        std::function<void()> prepare;
        const char* path;
        const std::type_info* fails;
        const char* survivor;  // what must still stand afterwards
    };
    // The survivor is joined to the test's root, so the first two cases check that the root itself
    // is still there. The pipe shows that a folder is not emptied by force: it fails as not empty,
    // although its ordinary file is already gone.
    const Case cases[] = {
        {"missing", [] {}, "/nothing", &typeid(file_not_found_exception), ""},
        {"the root", [] {}, "/", &typeid(file_access_exception), "."},
        // An entry the listing leaves out keeps its folder.
        {"pipe inside",
         [&] {
             ::mkdir(at("p").c_str(), 0755);
             writeText(at("p/f"), "x");
             ::mkfifo(at("p/fifo").c_str(), 0644);
         },
         "/p", &typeid(directory_not_empty_exception), "p/fifo"},
    };
    for (const Case& c : cases) {
        c.prepare();
        const Failure failure = failureOf([&] { remove(c.path); });
        ASSERT_NE(failure.type, nullptr) << c.label;
        EXPECT_EQ(*failure.type, *c.fails) << c.label << ": " << failure.text;
        EXPECT_TRUE(pathExists(at(c.survivor))) << c.label;
    }
    EXPECT_FALSE(pathExists(at("p/f")));  // deleted before the folder failed
    // Works on what the last case left behind, a folder with only the pipe in it. Searching
    // backwards from position 0 finds the text only at the very start, so the wording after the
    // comma is left open.
    EXPECT_EQ(failureOf([&] { remove("/p"); }).text.rfind("Error during meta delete process: " + at("p") + ", ", 0),
              0u);

    // An entry that vanishes between the count and its deletion is a
    // file-system error of the deletion, not a missing path.
    ASSERT_EQ(0, ::mkdir(at("v").c_str(), 0755));
    writeText(at("v/one"), "1");
    writeText(at("v/two"), "2");
    SiblingRemover remover;
    handler.setSMBManager(&remover);
    const Failure vanished = failureOf([&] { remove("/v"); });
    // Taken out before the checks: the remover is local to this test, an ASSERT may return early,
    // and the handler outlives both.
    handler.setSMBManager(nullptr);
    ASSERT_NE(vanished.type, nullptr);
    EXPECT_EQ(*vanished.type, typeid(general_file_exception)) << vanished.text;
    // The folder's message encloses that of the entry inside it. The inner path is whichever
    // sibling the remover took, so the text fits either listing order.
    EXPECT_EQ(vanished.text, "Error during meta delete process: " + at("v") + "(Error during meta delete process: " +
                                 remover.removed + ")");
}

// The steps build on each other. At the start the store holds v1 and v2 and the file reads v3;
// each deletion takes away one of these states, until neither file nor history is left.
TEST_F(FileResourceMetaTest, DeletionDropsRestoresOrDeletesKeptRevisions) {
    writeText(at("doc.txt"), "v1");
    const std::string first = keep(at("doc.txt"));
    writeText(at("doc.txt"), "v2");
    const std::string second = keep(at("doc.txt"));
    writeText(at("doc.txt"), "v3");

    // One kept revision: only it goes; the counts are its own.
    remove("/doc.txt", first);
    EXPECT_EQ(readAll(at("doc.txt")), "v3");
    EXPECT_FALSE(pathExists(store.revisionFile(first)));
    EXPECT_FALSE(store.getTable().find(at("doc.txt")).hasRevision(first));
    EXPECT_EQ(progress.latest.at(7).getTotalFileCount(), 1);
    // The two bytes are those of the kept text v1; the current file is not part of the count.
    EXPECT_EQ(progress.latest.at(7).getCurrentByteCount(), 2);
    // "head" is not the head marker: no revision has that name.
    EXPECT_EQ(*failureOf([&] { remove("/doc.txt", "head"); }).type, typeid(revision_exception));

    // "HEAD": the newest kept revision comes back as the file.
    remove("/doc.txt", "HEAD");
    EXPECT_EQ(readAll(at("doc.txt")), "v2");
    EXPECT_FALSE(pathExists(store.revisionFile(second)));
    // With v1 deleted and v2 restored no kept revision remains. The same request must now fail and
    // leave the file alone, rather than delete the last content there is.
    const Failure none = failureOf([&] { remove("/doc.txt", "HEAD"); });
    ASSERT_NE(none.type, nullptr);
    EXPECT_EQ(*none.type, typeid(revision_exception));
    EXPECT_EQ(none.text, "Attempt to delete revision head without revision children: /doc.txt");
    EXPECT_EQ(readAll(at("doc.txt")), "v2");

    // An ordinary delete drops the history with its files.
    const std::string third = keep(at("doc.txt"));
    remove("/doc.txt");
    EXPECT_FALSE(pathExists(at("doc.txt")));
    EXPECT_FALSE(store.getTable().contains(at("doc.txt")));
    EXPECT_FALSE(pathExists(store.revisionFile(third)));
}

// The same operations are tried in both shares. Their success in Work shows that the refusals in
// Docs come from the share's rules and not from a manager that refuses everything.
TEST_F(FileResourceMetaTest, AReadOnlyShareOfTheAccountIsNotChanged) {
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    const std::string conf = std::string(TEST_SOURCE_DIR) + "/fixtures/smb.conf";
    // The normal output is thrown away, while the error output goes to a file in the test's
    // folder, where the next line can show it if the check fails.
    const std::string check = "testparm -s '" + conf + "' >/dev/null 2>'" + (dir / "testparm.err") + "'";
    ASSERT_EQ(std::system(check.c_str()), 0) << readAll(dir / "testparm.err");
    const User alice("vtest_alice", "Alice-Pass-1", "", false);
    SMBConfig config;
    ASSERT_TRUE(config.load(alice, {conf}));
    SambaRules rules(config, alice);
    handler.setSMBManager(&rules);

    // Docs is read-only for her, Work writable.
    for (const char* share : {"Docs", "Work"}) {
        ASSERT_EQ(0, ::mkdir(at(share).c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(at(std::string(share) + "/tree").c_str(), 0755));
        writeText(at(std::string(share) + "/tree/f.txt"), "x");
    }
    const Failure deleting = failureOf([&] { remove("/Docs/tree"); });
    ASSERT_NE(deleting.type, nullptr);
    EXPECT_EQ(*deleting.type, typeid(file_access_exception)) << deleting.text;
    // The refusal has to come before anything inside the tree is deleted, so the innermost file is
    // the one to look at.
    EXPECT_TRUE(pathExists(at("Docs/tree/f.txt")));
    const Failure adding = failureOf([&] { handler.addDirectory("/Docs", "new", "Fail"); });
    ASSERT_NE(adding.type, nullptr);
    // The class of the refusal depends on the operation: adding a folder throws io_exception,
    // while deleting and renaming throw file_access_exception.
    EXPECT_EQ(*adding.type, typeid(io_exception));
    EXPECT_EQ(adding.text, "Resource cannot be modified, access denied: " + at("Docs/new"));
    const Failure renaming = failureOf([&] { handler.renameResource(nullptr, "/Docs", "tree", "other"); });
    ASSERT_NE(renaming.type, nullptr);
    EXPECT_EQ(*renaming.type, typeid(file_access_exception));
    EXPECT_EQ(renaming.text, "Error renaming file/folder: " + at("Docs/tree"));
    EXPECT_TRUE(pathExists(at("Docs/tree")));

    handler.addDirectory("/Work", "new", "Fail");
    handler.renameResource(nullptr, "/Work", "new", "renamed");
    remove("/Work/tree");
    EXPECT_FALSE(pathExists(at("Work/tree")));
    EXPECT_TRUE(File(at("Work/renamed")).isDirectory());
}

// A blocked path is reported as not found, whether it is the source or the target, and whether it
// exists (secret) or not (banned). The error thus differs from the one for a refused write.
TEST_F(FileResourceMetaTest, ABlockedEntryIsNeitherRenamedNorDeletedNorMade) {
    ASSERT_EQ(0, ::mkdir(at("secret").c_str(), 0755));
    writeText(at("secret/key"), "k");
    writeText(at("open.txt"), "o");
    // The settings object is the process's: the blocked path stays in a child.
    testing_support::runForked([&] {
        DataHandler::getSettings()->addBlockPath(at("secret"));
        DataHandler::getSettings()->addBlockPath(at("banned"));
        const std::function<void()> refused[] = {
            [&] { handler.renameResource(nullptr, "/", "secret", "exposed"); },
            [&] { handler.renameResource(nullptr, "/", "open.txt", "banned"); },
            [&] { remove("/secret"); },
            [&] { handler.addDirectory("/", "banned", "Fail"); },
        };
        for (const auto& call : refused) {
            const Failure failure = failureOf(call);
            ASSERT_NE(failure.type, nullptr);
            EXPECT_EQ(*failure.type, typeid(file_not_found_exception)) << failure.text;
        }
        // Checked inside the child, after all four calls: both sources are still in place and
        // neither target was made.
        EXPECT_TRUE(pathExists(at("secret/key")));
        EXPECT_TRUE(pathExists(at("open.txt")));
        EXPECT_FALSE(pathExists(at("exposed")));
        EXPECT_FALSE(pathExists(at("banned")));
    });
}

// One share over the test's folder.

TEST_F(FileResourceMetaTest, AShareRootIsNeitherDeletedNorRenamed) {
    // The share's folder is the test's root, so /Docs/inside.txt for this handler is inside.txt
    // directly below it on disk.
    resource_test::FixedShares list({Share("Docs", root, ResourceType::HOME)});
    list.regenerate();
    FileResourceHandler shared(&list, FileResourceHandler::THUMBNAILS_NONE);
    writeText(at("inside.txt"), "x");
    // The share root is named with and without a trailing slash, and in the rename as an entry of
    // an empty parent. All three spellings must be recognised as the share itself.
    const std::function<void()> refused[] = {
        [&] { shared.deleteResources(nullptr, 1, progress, "/Docs", "Fail", true, ""); },
        [&] { shared.deleteResources(nullptr, 1, progress, "/Docs/", "Fail", true, ""); },
        [&] { shared.renameResource(nullptr, "", "Docs", "Other"); },
    };
    for (const auto& call : refused) {
        const Failure failure = failureOf(call);
        ASSERT_NE(failure.type, nullptr);
        EXPECT_EQ(*failure.type, typeid(file_access_exception)) << failure.text;
    }
    EXPECT_TRUE(pathExists(at("inside.txt")));
    // Only the root is protected: the same handler does delete an entry within the share.
    shared.deleteResources(nullptr, 1, progress, "/Docs/inside.txt", "Fail", true, "");
    EXPECT_FALSE(pathExists(at("inside.txt")));
}

TEST(MetaProgress, CurrentCountsKeepTheTotalsAndWhatTheCommandGaveTheRecord) {
    RecordingTable table;
    MetaCounts counts;
    counts.files = 2;
    counts.bytes = 9;
    // Request 3 has no record yet, so putCurrent has to start one, and its totals keep the value
    // that marks them as unknown.
    meta_progress::putCurrent(table, 3, counts);
    EXPECT_EQ(table.latest.at(3).getTotalFileCount(), -1);  // not yet counted
    EXPECT_EQ(table.latest.at(3).getCurrentFileCount(), 2);

    GetMonitoredResponse::Paths paths;
    paths.pathSrc = "/a";
    // Stands for the record a command puts before the work begins. The two puts after it must
    // change only the counts and carry the path and the method along.
    table.put(GetMonitoredResponse(4, GetMonitoredResponse::Counts(), false, paths, "Fail", LightResourceInfo()));
    meta_progress::putTotals(table, 4, counts);
    meta_progress::putCurrent(table, 4, counts);
    const GetMonitoredResponse record = table.latest.at(4);
    // The total was set by putTotals and must survive the later putCurrent, which writes a new
    // record for the same request.
    EXPECT_EQ(record.getTotalByteCount(), 9);
    EXPECT_EQ(record.getCurrentByteCount(), 9);
    EXPECT_EQ(record.getPaths().pathSrc, "/a");
    EXPECT_EQ(record.getMethod(), "Fail");
}

}  // namespace
}  // namespace tov_shared

// Copy and move of files and trees against real folders: copy names, each
// conflict method on files and folders, moves with their revisions, links
// kept as links, a folder refused as its own destination, a target that is
// the source itself, a blocked source, a source read with the account's
// rights although the thread has the process's, what an account may copy
// and move, and special files.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "common/Exceptions.h"
#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/SpecialFiles.h"
#include "common/tests/TestSupport.h"
#include "config/DataHandler.h"
#include "device/ISMBManager.h"
#include "revision/RevisionManager.h"
#include "revision/tests/RevisionTestSupport.h"
#include "shared/lightAPI/ResourceType.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/Shares.h"
#include "shared/resource/tests/FixedShares.h"
#include "shared/resource/tests/RecordTable.h"

namespace tov_shared {
namespace {

using testing_support::pathExists;
using testing_support::readAll;
using testing_support::TempDir;
using testing_support::writeText;
using resource_test::RecordTable;


class FileResourceCopyTest : public ::testing::Test {
protected:
    FileResourceCopyTest() : resources(dir.path, FileResourceHandler::THUMBNAILS_NONE) {}

    void copy(const std::string& src, const std::string& dst, const std::string& method, bool isCopy = true) {
        resources.copyResources(nullptr, 1, table, src, dst, method, true, isCopy);
    }
    GetMonitoredResponse record() {
        GetMonitoredResponse r(1);
        table.get(r);
        return r;
    }
    void folder(const std::string& rel) { ASSERT_EQ(0, ::mkdir((dir / rel).c_str(), 0755)) << rel; }
    // Runs body in a forked child with the fixture account logged in and the
    // test's folder open to all; skips without the fixture accounts.
    void asAlice(const std::function<void(User&)>& body) {
        if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
        testing_support::runForked([&] {
            User alice("vtest_alice", "Alice-Pass-1", "", false);
            ASSERT_TRUE(alice.isAuthenticated());
            ASSERT_EQ(0, ::chmod(dir.path.c_str(), 0755));
            body(alice);
        });
    }

    TempDir dir;
    FileResourceHandler resources;
    RecordTable table;
};

TEST(CopyName, NamesTheCopyByItsNumberAndTheWholeName) {
    EXPECT_EQ(FileResourceHandler::copyNameFor("x.txt", 1), "Copy 1 of x.txt");
    EXPECT_EQ(FileResourceHandler::copyNameFor("archive.tar.gz", 2), "Copy 2 of archive.tar.gz");
    EXPECT_EQ(FileResourceHandler::copyNameFor("dir", 130), "Copy 130 of dir");
}

TEST_F(FileResourceCopyTest, AFileCopiedWhereItsNameIsFreeGivesTheFinalRecord) {
    folder("in");
    folder("out");
    writeText(dir / "in/a.txt", "hello", 0640);
    copy("/in/a.txt", "/out", "Fail");
    EXPECT_EQ(readAll(dir / "out/a.txt"), "hello");
    EXPECT_EQ(readAll(dir / "in/a.txt"), "hello");
    EXPECT_EQ(testing_support::modeOf(dir / "out/a.txt"), 0640u);
    const GetMonitoredResponse r = record();
    EXPECT_EQ(r.getPaths().pathSrc, "/in/a.txt");
    EXPECT_EQ(r.getPaths().pathDst, "/out/a.txt");
    EXPECT_EQ(r.getPaths().pathResult, "/out/a.txt");
    EXPECT_EQ(r.getMethod(), "Fail");
    EXPECT_EQ(r.getTotalFileCount(), 1);
    EXPECT_EQ(r.getCurrentFileCount(), 1);
    EXPECT_EQ(r.getTotalByteCount(), 5);
    EXPECT_EQ(r.getCurrentByteCount(), 5);
    EXPECT_EQ(r.getResourceInfo().getName(), "a.txt");
    EXPECT_FALSE(r.isComplete());
}

TEST_F(FileResourceCopyTest, NewnameNumbersCopiesInTheSourcesOwnFolderAndReusesAFreedNumber) {
    folder("in");
    writeText(dir / "in/x.txt", "x");
    copy("/in/x.txt", "/in", "newname");
    EXPECT_EQ(record().getPaths().pathResult, "/in/Copy 1 of x.txt");
    EXPECT_EQ(record().getPaths().pathDst, "/in/x.txt");
    copy("/in/x.txt", "/in", "NEWNAME");
    EXPECT_EQ(readAll(dir / "in/Copy 2 of x.txt"), "x");
    ASSERT_EQ(0, ::unlink((dir / "in/Copy 1 of x.txt").c_str()));
    copy("/in/x.txt", "/in", "newname");
    EXPECT_TRUE(pathExists(dir / "in/Copy 1 of x.txt"));
    EXPECT_FALSE(pathExists(dir / "in/Copy 3 of x.txt"));

    // A folder beside itself: the copy goes into a new folder of the copy name.
    folder("in/sub");
    writeText(dir / "in/sub/deep.txt", "d");
    copy("/in/sub", "/in", "newname");
    EXPECT_EQ(readAll(dir / "in/Copy 1 of sub/deep.txt"), "d");
    EXPECT_EQ(record().getPaths().pathResult, "/in/Copy 1 of sub");
}

TEST_F(FileResourceCopyTest, FileConflictsFollowTheMethod) {
    struct Case {
        const char* method;
        bool replaces;
    };
    const Case cases[] = {{"overwrite", true}, {"Replace", true}, {"skip", false},
                          {"fail", false},     {"Fail", false},   {"", false}};
    folder("in");
    folder("out");
    writeText(dir / "in/f.txt", "new");
    for (const Case& c : cases) {
        writeText(dir / "out/f.txt", "old");
        if (c.replaces) {
            copy("/in/f.txt", "/out", c.method);
            EXPECT_EQ(readAll(dir / "out/f.txt"), "new") << c.method;
        } else {
            try {
                copy("/in/f.txt", "/out", c.method);
                ADD_FAILURE() << c.method << " replaced the file";
            } catch (const file_already_exist_exception& e) {
                EXPECT_EQ(std::string(e.what()).rfind("Error during meta copy process: " + (dir / "in/f.txt") + "(", 0),
                          0u)
                    << e.what();
            }
            EXPECT_EQ(readAll(dir / "out/f.txt"), "old") << c.method;
        }
    }
}

TEST_F(FileResourceCopyTest, FolderConflictsMergeFailOrTakeACopyName) {
    folder("src");
    folder("src/inner");
    writeText(dir / "src/same.txt", "new");
    writeText(dir / "src/inner/only.txt", "i");
    auto reset = [&] {
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir / "dst", ec);
        folder("dst");
        folder("dst/src");
        writeText(dir / "dst/src/same.txt", "old");
        writeText(dir / "dst/src/mine.txt", "m");
    };

    for (const char* merging : {"overwrite", "replace"}) {
        reset();
        copy("/src", "/dst", merging);
        EXPECT_EQ(readAll(dir / "dst/src/same.txt"), "new") << merging;
        EXPECT_EQ(readAll(dir / "dst/src/inner/only.txt"), "i") << merging;
        EXPECT_EQ(readAll(dir / "dst/src/mine.txt"), "m") << merging;
    }

    // "skip" merges, but a file of an equal name inside it ends the command.
    reset();
    EXPECT_THROW(copy("/src", "/dst", "skip"), general_file_exception);
    EXPECT_EQ(readAll(dir / "dst/src/same.txt"), "old");

    for (const char* failing : {"fail", "Fail"}) {
        reset();
        try {
            copy("/src", "/dst", failing);
            ADD_FAILURE() << failing;
        } catch (const folder_already_exist_exception& e) {
            EXPECT_EQ(std::string(e.what()), "Error during meta copy process: " + (dir / "src") +
                                                 "(Folder exists: " + (dir / "dst/src") + ")");
        }
        EXPECT_FALSE(pathExists(dir / "dst/src/inner"));
    }

    reset();
    copy("/src", "/dst", "newname");
    EXPECT_EQ(readAll(dir / "dst/Copy 1 of src/inner/only.txt"), "i");
    EXPECT_EQ(readAll(dir / "dst/Copy 1 of src/same.txt"), "new");
    EXPECT_EQ(record().getPaths().pathResult, "/dst/Copy 1 of src");
    EXPECT_EQ(readAll(dir / "dst/src/same.txt"), "old");
}

TEST_F(FileResourceCopyTest, AnEmptyFolderIsOneFolderAndNothingElse) {
    folder("empty");
    folder("out");
    copy("/empty", "/out", "");
    EXPECT_TRUE(boost::filesystem::is_directory(dir / "out/empty"));
    const GetMonitoredResponse r = record();
    EXPECT_EQ(r.getTotalFolderCount(), 1);
    EXPECT_EQ(r.getCurrentFolderCount(), 1);
    EXPECT_EQ(r.getCurrentFileCount(), 0);
    EXPECT_EQ(r.getCurrentByteCount(), 0);
}

TEST_F(FileResourceCopyTest, AMoveTakesTheTreeAndTheRevisionsAlongAndRemovesEverySource) {
    folder("tree");
    folder("tree/a");
    folder("tree/a/b");
    folder("out");
    writeText(dir / "tree/.hidden", "h");
    writeText(dir / "tree/a/doc.txt", "v1");
    writeText(dir / "tree/a/b/leaf.txt", "leaf");
    TempDir store;
    testing_support::runForked([&] {
        RevisionManager& revisions = testing_support::revisionsIn(store.path);
        testing_support::keepRevision(revisions, dir / "tree/a/doc.txt", "v2");
        ASSERT_EQ(revisions.getRevisionList(dir / "tree/a/doc.txt").size(), 2u);

        copy("/tree", "/out", "Fail", false);
        EXPECT_FALSE(pathExists(dir / "tree"));
        EXPECT_EQ(readAll(dir / "out/tree/a/b/leaf.txt"), "leaf");
        EXPECT_EQ(readAll(dir / "out/tree/.hidden"), "h");
        EXPECT_EQ(revisions.getRevisionList(dir / "out/tree/a/doc.txt").size(), 2u);
        EXPECT_TRUE(revisions.historyPaths(dir / "tree").empty());
        const GetMonitoredResponse r = record();
        EXPECT_EQ(r.getCurrentFileCount(), 3);
        EXPECT_EQ(r.getCurrentFolderCount(), 3);
        EXPECT_EQ(r.getTotalFileCount(), 3);
    });
}

TEST_F(FileResourceCopyTest, AFolderIsRefusedAsItsOwnDestinationBeforeAnythingIsCounted) {
    folder("self");
    folder("self/sub");
    writeText(dir / "self/sub/f", "f");
    for (const char* into : {"/self/sub", "/self"}) {
        EXPECT_THROW(copy("/self", into, "newname"), general_file_exception) << into;
        EXPECT_THROW(copy("/self", into, "Fail", false), general_file_exception) << into;
    }
    EXPECT_EQ(table.puts, 0);
    EXPECT_FALSE(pathExists(dir / "self/sub/self"));
    EXPECT_FALSE(pathExists(dir / "self/self"));
    EXPECT_EQ(readAll(dir / "self/sub/f"), "f");
}

TEST_F(FileResourceCopyTest, ATargetThatIsTheSourceItselfChangesNothing) {
    folder("d");
    writeText(dir / "d/only.txt", "the only copy");
    for (bool isCopy : {true, false}) {
        EXPECT_THROW(copy("/d/only.txt", "/d", "overwrite", isCopy), file_already_exist_exception);
        EXPECT_EQ(readAll(dir / "d/only.txt"), "the only copy");
    }
    // A folder merged into itself (its own parent as destination).
    for (const char* method : {"overwrite", "skip"}) {
        EXPECT_THROW(copy("/d", "/", method, false), folder_already_exist_exception) << method;
        EXPECT_EQ(readAll(dir / "d/only.txt"), "the only copy");
    }
}

TEST_F(FileResourceCopyTest, LinksAreCopiedAsLinksAndAMoveRemovesOnlyTheLinks) {
    folder("outside");
    writeText(dir / "outside/target.txt", "t");
    folder("withlinks");
    ASSERT_EQ(0, ::symlink((dir / "outside/target.txt").c_str(), (dir / "withlinks/file-link").c_str()));
    ASSERT_EQ(0, ::symlink((dir / "outside").c_str(), (dir / "withlinks/folder-link").c_str()));
    ASSERT_EQ(0, ::symlink("..", (dir / "withlinks/up").c_str()));
    folder("out");
    copy("/withlinks", "/out", "Fail", false);
    char text[256] = {};
    ASSERT_GT(::readlink((dir / "out/withlinks/folder-link").c_str(), text, sizeof(text) - 1), 0);
    EXPECT_EQ(std::string(text), dir / "outside");
    struct stat st {};
    ASSERT_EQ(0, ::lstat((dir / "out/withlinks/up").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(0, ::lstat((dir / "out/withlinks/file-link").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(pathExists(dir / "withlinks"));
    EXPECT_EQ(readAll(dir / "outside/target.txt"), "t");
}

TEST_F(FileResourceCopyTest, ABlockedSourceIsNeitherCopiedNorMoved) {
    folder("blocked");
    folder("out");
    writeText(dir / "blocked/kept.txt", "k");
    testing_support::runForked([&] {
        DataHandler::getSettings()->addBlockPath(dir / "blocked");
        EXPECT_THROW(copy("/blocked", "/out", "Fail"), file_not_found_exception);
        EXPECT_THROW(copy("/blocked", "/out", "Fail", false), file_not_found_exception);
    });
    EXPECT_FALSE(pathExists(dir / "out/blocked"));
    EXPECT_EQ(readAll(dir / "blocked/kept.txt"), "k");
}

using resource_test::FixedShares;

// Without a mount an SMB destination is refused by its virtual path
// before anything is counted.
TEST_F(FileResourceCopyTest, AnUnmountedNetworkDestinationFailsBeforeCounting) {
    folder("docs");
    writeText(dir / "docs/a.txt", "a");
    FixedShares list;
    list.entries = {Share("Docs", dir / "docs", ResourceType::HOME),
                    Share("Net", "smb://server/share", ResourceType::NETWORK)};
    list.regenerate();
    FileResourceHandler shared(&list, FileResourceHandler::THUMBNAILS_NONE);
    try {
        shared.copyResources(nullptr, 1, table, "/Docs/a.txt", "/Net/in", "Fail", true, true);
        ADD_FAILURE() << "copied";
    } catch (const network_not_mounted& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to modify unmounted network path: /Net/in");
    }
    EXPECT_EQ(table.puts, 0);
}

// A share's own folder may be copied (under its folder's name) but not
// moved away.
TEST_F(FileResourceCopyTest, AShareFolderIsCopiedButNeverMoved) {
    folder("docs");
    folder("other");
    writeText(dir / "docs/a.txt", "a");
    FixedShares list;
    list.entries = {Share("Docs", dir / "docs", ResourceType::HOME), Share("Other", dir / "other", ResourceType::HOME)};
    list.regenerate();
    FileResourceHandler shared(&list, FileResourceHandler::THUMBNAILS_NONE);
    EXPECT_THROW(shared.copyResources(nullptr, 1, table, "/Docs", "/Other", "Fail", true, false),
                 file_access_exception);
    EXPECT_FALSE(pathExists(dir / "other/docs"));
    shared.copyResources(nullptr, 1, table, "/Docs", "/Other", "Fail", true, true);
    EXPECT_EQ(readAll(dir / "other/docs/a.txt"), "a");
    EXPECT_EQ(readAll(dir / "docs/a.txt"), "a");
}

// Rules that let nothing below one virtual folder be changed.
class ReadOnlyBelow : public ISMBManager {
public:
    explicit ReadOnlyBelow(std::string folder) : folder(std::move(folder)) {}
    bool canRead(const std::string&, const std::string&) override { return true; }
    bool canWrite(const std::string& name, const std::string&) override { return name.rfind(folder, 0) != 0; }

private:
    std::string folder;
};

TEST_F(FileResourceCopyTest, TheSambaRulesRefuseWritesAtEitherEnd) {
    folder("locked");
    folder("out");
    writeText(dir / "locked/f.txt", "f");
    ReadOnlyBelow rules("/locked");
    resources.setSMBManager(&rules);
    // A move refused at its source keeps the source and leaves the copy.
    EXPECT_THROW(copy("/locked/f.txt", "/out", "Fail", false), io_exception);
    EXPECT_EQ(readAll(dir / "locked/f.txt"), "f");
    EXPECT_EQ(readAll(dir / "out/f.txt"), "f");
    // Nothing is made where the rules refuse writing.
    writeText(dir / "out/g.txt", "g");
    EXPECT_THROW(copy("/out/g.txt", "/locked", "Fail"), io_exception);
    EXPECT_FALSE(pathExists(dir / "locked/g.txt"));
    resources.setSMBManager(nullptr);
}

// Between two kinds of file system the kernel may refuse to copy a range;
// the content is then read and written.
TEST_F(FileResourceCopyTest, ContentCrossesFileSystems) {
    char shm[] = "/dev/shm/copytest.XXXXXX";
    if (!::mkdtemp(shm)) GTEST_SKIP() << "no /dev/shm";
    const std::string source = std::string(shm) + "/big.bin";
    std::string content(300 * 1024 + 7, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    writeText(source, content);
    folder("out");
    FileResourceHandler whole("/", FileResourceHandler::THUMBNAILS_NONE);
    whole.copyResources(nullptr, 1, table, source, dir / "out", "Fail", true, true);
    EXPECT_EQ(readAll(dir / "out/big.bin"), content);
    boost::system::error_code ec;
    boost::filesystem::remove_all(shm, ec);
}

// Every byte arrives whatever the size says: files at and around the
// kernel's copy sizes, and files whose reported size is not their length
// (0 for a kernel text, a page for a short setting).
TEST_F(FileResourceCopyTest, EveryByteArrivesWhateverTheFilesSize) {
    const size_t sizes[] = {0, 1, 100, 4095, 4096, 65536, 65537, 300 * 1024 + 7};
    folder("sized");
    for (const size_t size : sizes) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 % 251);
        writeText(dir / ("sized/f" + std::to_string(size)), content);
    }
    folder("out");
    copy("/sized", "/out", "Fail");
    for (const size_t size : sizes) {
        const std::string name = "sized/f" + std::to_string(size);
        EXPECT_EQ(readAll(dir / ("out/" + name)), readAll(dir / name)) << size;
    }
    FileResourceHandler whole("/", FileResourceHandler::THUMBNAILS_NONE);
    for (const char* odd : {"/proc/version", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        struct stat status {};
        if (::stat(odd, &status) != 0) continue;
        const std::string expected = readAll(odd);
        ASSERT_FALSE(expected.empty()) << odd;
        ASSERT_NE(static_cast<size_t>(status.st_size), expected.size()) << odd;
        whole.copyResources(nullptr, 1, table, odd, dir / "out", "Overwrite", true, true);
        EXPECT_EQ(readAll(dir / ("out/" + File(odd).getName())), expected) << odd;
    }
}

TEST_F(FileResourceCopyTest, AMissingSourceCreatesNothing) {
    folder("out");
    EXPECT_ANY_THROW(copy("/nothing", "/out", "Fail"));
    EXPECT_FALSE(pathExists(dir / "out/nothing"));
}

// On the account's thread a copy or a move does what she may and nothing
// more: out of and into a root-owned folder, with a root-only file, a
// root-owned readable file and her own file.
TEST_F(FileResourceCopyTest, CopiesAndMovesDoWhatTheAccountMayAndNothingMore) {
    asAlice([&](User& alice) {
        folder("closed");
        folder("mine");
        ASSERT_EQ(0, ::chown((dir / "mine").c_str(), alice.getUid(), alice.getGid()));
        writeText(dir / "closed/secret.txt", "root only", 0600);
        writeText(dir / "closed/theirs.txt", "root's own", 0644);
        writeText(dir / "mine/hers.txt", "hers", 0600);
        ASSERT_EQ(0, ::chown((dir / "mine/hers.txt").c_str(), alice.getUid(), alice.getGid()));
        struct Case {
            const char* source;
            const char* destination;
            bool copy;
            const char* made;  // what the account may bring about, or nullptr
        };
        const Case cases[] = {
            {"/closed/secret.txt", "/mine", true, nullptr},      {"/closed/secret.txt", "/mine", false, nullptr},
            {"/closed/theirs.txt", "/mine", true, "mine/theirs.txt"}, {"/mine/hers.txt", "/closed", true, nullptr},
            {"/mine/hers.txt", "/closed", false, nullptr},       {"/closed", "/mine", false, nullptr},
        };
        std::thread([&] {
            alice.impersonateChecked();
            for (const Case& c : cases) {
                try {
                    resources.copyResources(&alice, 1, table, c.source, c.destination, "newname", true, c.copy);
                    EXPECT_NE(c.made, nullptr) << c.source << " -> " << c.destination;
                } catch (const std::exception&) {
                }
            }
            User::revertThreadIdentity();
        }).join();
        EXPECT_EQ(readAll(dir / "closed/secret.txt"), "root only");
        EXPECT_EQ(readAll(dir / "closed/theirs.txt"), "root's own");
        EXPECT_EQ(readAll(dir / "mine/hers.txt"), "hers");
        EXPECT_EQ(readAll(dir / "mine/theirs.txt"), "root's own");
        EXPECT_FALSE(pathExists(dir / "mine/secret.txt"));
        EXPECT_FALSE(pathExists(dir / "closed/hers.txt"));
        EXPECT_FALSE(pathExists(dir / "mine/closed/secret.txt"));
        struct stat status {};
        ASSERT_EQ(0, ::stat((dir / "closed/secret.txt").c_str(), &status));
        EXPECT_EQ(status.st_uid, 0u);
    });
}

// A FIFO, a socket or a device is refused at once as the source of a copy
// or a move, which leaves it in place and makes nothing at the destination.
TEST_F(FileResourceCopyTest, SpecialFilesAreRefusedAtOnce) {
    folder("in");
    folder("out");
    const std::vector<testing_support::SpecialFile> special = testing_support::makeSpecialFiles(dir / "in");
    ASSERT_EQ(special.size(), 3u);
    for (const auto& file : special) {
        for (const bool isCopy : {true, false}) {
            const auto begun = std::chrono::steady_clock::now();
            EXPECT_THROW(copy("/in/" + file.name, "/out", "Fail", isCopy), general_file_exception) << file.name;
            EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2)) << file.name;
            EXPECT_TRUE(boost::filesystem::exists(boost::filesystem::symlink_status(dir / ("in/" + file.name))));
            EXPECT_FALSE(boost::filesystem::exists(boost::filesystem::symlink_status(dir / ("out/" + file.name))));
        }
    }
}

// The thread keeps the process's rights; the source is still opened as the
// account, which may not read it.
TEST_F(FileResourceCopyTest, ALocalSourceIsReadWithTheAccountsRightsOnly) {
    asAlice([&](User& alice) {
        folder("in");
        folder("out");
        writeText(dir / "in/secret.txt", "root only", 0600);
        writeText(dir / "in/open.txt", "anyone", 0644);
        resources.copyResources(&alice, 1, table, "/in/open.txt", "/out", "Fail", true, true);
        EXPECT_EQ(readAll(dir / "out/open.txt"), "anyone");
        EXPECT_THROW(resources.copyResources(&alice, 1, table, "/in/secret.txt", "/out", "Fail", true, true),
                     file_access_exception);
        EXPECT_FALSE(pathExists(dir / "out/secret.txt"));
        // The thread is the process again afterwards.
        EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
    });
}

// A file inside a copied tree is opened by name in its folder; what the
// account may do there, and the error when she may not, is what a copy of
// that file alone gives. Each case runs on a thread that has her identity
// and on one that has the process's.
TEST_F(FileResourceCopyTest, AFileInATreeFaresAsTheSameFileCopiedAlone) {
    asAlice([&](User& alice) {
        folder("mine");
        ASSERT_EQ(0, ::chown((dir / "mine").c_str(), alice.getUid(), alice.getGid()));
        struct Case {
            const char* tree;       // holds file.txt
            mode_t fileMode;        // root owns the file
            bool targetIsHers;      // else root owns mine/<tree>, 0755
            // "made" (by the thread's identity), or the refusal's words.
            const char* onHerThread;
            const char* onTheProcess;
        };
        const char* const made = "made";
        const char* const refusedSource = "Unable to open the source: Permission denied";
        const char* const refusedTarget = "Unable to create the target: Permission denied";
        const Case cases[] = {
            {"readable", 0644, true, made, made},
            {"unreadable", 0600, true, refusedSource, refusedSource},
            {"unwritable", 0644, false, refusedTarget, made},
        };
        // What a copy brought about: the made file's owner and bits, or the
        // exception's kind and text.
        auto outcome = [&](const std::string& from, const std::string& to, const std::string& made) {
            std::string seen;
            std::thread([&] {
                try {
                    resources.copyResources(&alice, 1, table, from, to, "Overwrite", true, true);
                } catch (const std::exception& e) {
                    seen = std::string(typeid(e).name()) + ": " + e.what();
                }
            }).join();
            struct stat status {};
            if (seen.empty() && ::lstat(made.c_str(), &status) == 0) {
                seen = "made by " + std::to_string(status.st_uid) + " mode " + std::to_string(status.st_mode);
                ::unlink(made.c_str());
            }
            return seen;
        };
        for (const bool threadIsHers : {true, false}) {
            for (const Case& c : cases) {
                const std::string tree = c.tree;
                const std::string tag = tree + (threadIsHers ? " on her thread" : " on the process's thread");
                if (!pathExists(dir / tree)) {
                    folder(tree);
                    writeText(dir / (tree + "/file.txt"), "content", c.fileMode);
                    folder("mine/" + tree);
                    if (c.targetIsHers) {
                        ASSERT_EQ(0, ::chown((dir / ("mine/" + tree)).c_str(), alice.getUid(), alice.getGid()));
                    }
                }
                if (threadIsHers) alice.impersonateChecked();
                const std::string copied = dir / ("mine/" + tree + "/file.txt");
                const std::string alone = outcome("/" + tree + "/file.txt", "/mine/" + tree, copied);
                const std::string inTree = outcome("/" + tree, "/mine", copied);
                User::revertThreadIdentity();
                EXPECT_FALSE(alone.empty()) << tag;
                EXPECT_EQ(inTree, alone) << tag;
                const std::string expected = threadIsHers ? c.onHerThread : c.onTheProcess;
                const std::string maker = std::to_string(threadIsHers ? alice.getUid() : 0u);
                if (expected == made) {
                    EXPECT_EQ(alone, "made by " + maker + " mode 33188") << tag;  // 0100644
                } else {
                    EXPECT_NE(alone.find(expected), std::string::npos) << tag << ": " << alone;
                }
            }
        }
    });
}

// A copy gives each file its source's permission bits whatever the umask
// takes or a default ACL on the receiving folder hands down.
TEST_F(FileResourceCopyTest, CopiedFilesKeepTheirBitsUnderAnyUmaskOrInheritedAcl) {
    struct Case {
        mode_t umask;
        bool inheritedAcl;  // the receiving folder's default ACL gives the group and others nothing
    };
    const Case cases[] = {{022, false}, {077, false}, {0, false}, {0, true}};
    const mode_t modes[] = {0640, 0777, 0604, 0755, 0600};
    folder("tree");
    folder("tree/inner");
    for (const mode_t mode : modes) {
        const std::string name = "f" + std::to_string(mode);
        writeText(dir / ("tree/" + name), "x");
        ASSERT_EQ(0, ::chmod((dir / ("tree/" + name)).c_str(), mode));
        writeText(dir / ("tree/inner/" + name), "x");
        ASSERT_EQ(0, ::chmod((dir / ("tree/inner/" + name)).c_str(), mode));
    }
    testing_support::runForked([&] {
        int n = 0;
        for (const Case& c : cases) {
            const std::string out = "out" + std::to_string(n++);
            folder(out);
            if (c.inheritedAcl) {
                // The kernel's ACL form: a version, then (tag, permissions, id)
                // for the owner, the group and others.
                const uint32_t acl[] = {2, 0x01 | (7u << 16), ~0u, 0x04, ~0u, 0x20, ~0u};
                if (::setxattr((dir / out).c_str(), "system.posix_acl_default", acl, sizeof acl, 0) != 0)
                    continue;  // no ACLs on this file system
            }
            ::umask(c.umask);
            copy("/tree", "/" + out, "Fail");
            for (const mode_t mode : modes) {
                const std::string name = "f" + std::to_string(mode);
                EXPECT_EQ(testing_support::modeOf(dir / (out + "/tree/" + name)), mode) << c.umask << " " << name;
                EXPECT_EQ(testing_support::modeOf(dir / (out + "/tree/inner/" + name)), mode)
                    << c.umask << " " << name;
            }
        }
    });
}

// Every record a copy puts, in order, and a step taken once, before the
// record that first satisfies a condition is stored.
class WatchedTable : public RecordTable {
public:
    void put(const GetMonitoredResponse& record) override {
        if (step && when(record)) {
            auto once = std::move(step);
            step = nullptr;
            once();
        }
        seen.push_back(record.getCounts());
        RecordTable::put(record);
    }
    std::function<bool(const GetMonitoredResponse&)> when;
    std::function<void()> step;
    std::vector<GetMonitoredResponse::Counts> seen;
};

int64_t entriesOf(const GetMonitoredResponse::Counts& c, bool total) {
    return total ? c.totalFileCount + c.totalFolderCount : c.currentFileCount + c.currentFolderCount;
}

// The count comes first, one record per entry with nothing copied yet; then
// the copy, one record per entry against the finished totals, a folder
// counted as it is made. Hidden entries count only when asked for; links
// count as files of their own size.
TEST_F(FileResourceCopyTest, TheCountThenTheCopyPutOneRecordPerEntry) {
    struct Case {
        bool includeHidden;
        int64_t files, folders, bytes;
    };
    // a.txt, link to a.txt (5 bytes), link to sub (3), sub/b.txt; hidden:
    // .hidden, .h2/c.txt.
    const Case cases[] = {{true, 6, 3, 28}, {false, 4, 2, 18}};
    folder("top");
    writeText(dir / "top/a.txt", "12345");
    writeText(dir / "top/.hidden", "12345");
    ASSERT_EQ(0, ::symlink("a.txt", (dir / "top/link-a").c_str()));
    ASSERT_EQ(0, ::symlink("sub", (dir / "top/link-sub").c_str()));
    ASSERT_EQ(0, ::symlink("nowhere", (dir / "top/dangling").c_str()));
    folder("top/sub");
    writeText(dir / "top/sub/b.txt", "12345");
    folder("top/.h2");
    writeText(dir / "top/.h2/c.txt", "12345");
    int n = 0;
    for (const Case& c : cases) {
        const std::string out = "out" + std::to_string(n++);
        folder(out);
        WatchedTable watched;
        resources.copyResources(nullptr, 1, watched, "/top", "/" + out, "Fail", c.includeHidden, true);
        const int64_t entries = c.files + c.folders;
        ASSERT_EQ(static_cast<int64_t>(watched.seen.size()), 2 * entries) << c.includeHidden;
        for (int64_t i = 0; i < 2 * entries; ++i) {
            const GetMonitoredResponse::Counts& r = watched.seen[static_cast<size_t>(i)];
            const bool counting = i < entries;
            EXPECT_EQ(entriesOf(r, true), counting ? i + 1 : entries) << c.includeHidden << " record " << i;
            if (counting) {
                EXPECT_EQ(entriesOf(r, false), 0) << c.includeHidden << " record " << i;
            }
            if (!counting && i > entries) {
                const GetMonitoredResponse::Counts& before = watched.seen[static_cast<size_t>(i - 1)];
                EXPECT_GE(entriesOf(r, false), entriesOf(before, false)) << c.includeHidden << " record " << i;
                EXPECT_GE(r.currentByteCount, before.currentByteCount) << c.includeHidden << " record " << i;
            }
        }
        const GetMonitoredResponse::Counts& last = watched.seen.back();
        EXPECT_EQ(last.totalFileCount, c.files);
        EXPECT_EQ(last.totalFolderCount, c.folders);
        EXPECT_EQ(last.totalByteCount, c.bytes);
        EXPECT_EQ(last.currentFileCount, c.files);
        EXPECT_EQ(last.currentFolderCount, c.folders);
        EXPECT_EQ(last.currentByteCount, c.bytes);
        EXPECT_EQ(pathExists(dir / (out + "/top/.h2/c.txt")), c.includeHidden);
        EXPECT_EQ(readAll(dir / (out + "/top/sub/b.txt")), "12345");
        EXPECT_FALSE(pathExists(dir / (out + "/top/dangling")));
    }
}

// A folder the account cannot list fails the count: nothing is copied and
// no copy record is put.
TEST_F(FileResourceCopyTest, AFolderTheAccountCannotListStopsTheCountBeforeAnythingIsMade) {
    asAlice([&](User& alice) {
        folder("tree");
        writeText(dir / "tree/open.txt", "x", 0644);
        folder("tree/closed");
        writeText(dir / "tree/closed/secret.txt", "x", 0644);
        ASSERT_EQ(0, ::chmod((dir / "tree/closed").c_str(), 0700));
        folder("mine");
        ASSERT_EQ(0, ::chown((dir / "mine").c_str(), alice.getUid(), alice.getGid()));
        WatchedTable watched;
        std::string error;
        std::thread([&] {
            try {
                resources.copyResources(&alice, 1, watched, "/tree", "/mine", "Fail", true, true);
            } catch (const general_file_exception& e) {
                error = e.what();
            }
        }).join();
        EXPECT_EQ(error.rfind("Error during meta enum: ", 0), 0u) << error;
        EXPECT_FALSE(pathExists(dir / "mine/tree"));
        for (const GetMonitoredResponse::Counts& r : watched.seen) EXPECT_EQ(entriesOf(r, false), 0);
    });
}

// Entries removed, added or changed in kind after the count are copied as
// the copy finds them; the totals stay what the count saw.
TEST_F(FileResourceCopyTest, ATreeChangedAfterTheCountIsCopiedAsTheCopyFindsIt) {
    folder("top");
    writeText(dir / "top/gone.txt", "gone");
    writeText(dir / "top/kind", "a file first");
    folder("top/sub");
    writeText(dir / "top/sub/x.txt", "x");
    folder("out");
    WatchedTable watched;
    // The count's last record is the top folder's.
    watched.when = [](const GetMonitoredResponse& r) { return r.getTotalFolderCount() == 2; };
    watched.step = [&] {
        ASSERT_EQ(0, ::unlink((dir / "top/gone.txt").c_str()));
        ASSERT_EQ(0, ::unlink((dir / "top/kind").c_str()));
        folder("top/kind");
        writeText(dir / "top/kind/inner.txt", "in");
        writeText(dir / "top/sub/new.txt", "new");
        writeText(dir / "top/added.txt", "added");
    };
    resources.copyResources(nullptr, 1, watched, "/top", "/out", "Fail", true, true);
    EXPECT_FALSE(watched.step);
    EXPECT_FALSE(pathExists(dir / "out/top/gone.txt"));
    EXPECT_EQ(readAll(dir / "out/top/kind/inner.txt"), "in");
    EXPECT_EQ(readAll(dir / "out/top/sub/new.txt"), "new");
    EXPECT_EQ(readAll(dir / "out/top/sub/x.txt"), "x");
    EXPECT_EQ(readAll(dir / "out/top/added.txt"), "added");
    const GetMonitoredResponse last = [&] {
        GetMonitoredResponse r(1);
        watched.get(r);
        return r;
    }();
    EXPECT_EQ(last.getTotalFileCount(), 3);
    EXPECT_EQ(last.getTotalFolderCount(), 2);
    EXPECT_EQ(last.getTotalByteCount(), 4 + 12 + 1);
    EXPECT_EQ(last.getCurrentFileCount(), 4);
    EXPECT_EQ(last.getCurrentFolderCount(), 3);
    EXPECT_EQ(last.getCurrentByteCount(), 2 + 3 + 1 + 5);
}

}  // namespace
}  // namespace tov_shared

// Searches over real folders through a resource handler in root-path mode:
// what matches, what never is a result (the root, hidden trees, folder
// links, blocked paths), limits, duplicate and unknown ids, abort, the
// spacing of updates and the manager's close.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Exceptions.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/SpecialFiles.h"
#include "common/tests/TestSupport.h"
#include "common/tests/ThreadCount.h"
#include "config/DataHandler.h"
#include "search/Search.h"
#include "search/SearchManager.h"
#include "shared/resource/FileResourceHandler.h"

namespace tov_shared {
namespace {

using testing_support::TempDir;
using testing_support::threadCount;
using testing_support::threadsBackTo;
using testing_support::waitUntil;

// The temporary stream closes at the end of the statement, so the one-byte file is complete before
// the next step looks at it.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// The JSON is joined from text without escaping, so path and expression must hold no quote or
// backslash. params(1, "ALPHA") gives paths ["/tree"], expression "ALPHA", maxEntries 1000 and
// searchID 1.
SearchStartParams params(int64_t id, const std::string& expression, int64_t maxEntries = 1000,
                         const std::string& path = "/tree") {
    return SearchStartParams::fromJSON(R"({"paths": [")" + path + R"("], "expression": ")" + expression +
                                       R"(", "maxEntries": )" + std::to_string(maxEntries) +
                                       R"(, "searchID": )" + std::to_string(id) + "}");
}

class SearchTest : public ::testing::Test {
protected:
    SearchTest() : resources(dir.path, FileResourceHandler::THUMBNAILS_NONE) {
        resources.setSearchManager(&manager);
        const std::string tree = dir / "tree";
        // Parents stand before their children, as mkdir makes one level at a time.
        for (const char* folder : {"tree", "tree/Alpha", "tree/Alpha/deep", "tree/.hidden", "tree/other"})
            ::mkdir((dir / folder).c_str(), 0755);
        for (const char* file : {"tree/Alpha/alpha1.txt", "tree/Alpha/deep/ALPHA2.doc", "tree/.hidden/alpha3",
                                 "tree/other/beta.txt", "tree/.alpha4"})
            touch(dir / file);
        ::symlink((dir / "tree/Alpha").c_str(), (dir / "tree/other/alphalink").c_str());
        ::symlink((dir / "tree/other/beta.txt").c_str(), (dir / "tree/other/alphafile").c_str());
    }

    // Waits for the walk, then takes the one update that does not sleep.
    SearchUpdateResponse finish(int64_t id) {
        // This share keeps the Search alive during the wait, whatever the manager does with its
        // own.
        const std::shared_ptr<Search> search = manager.findSearch(id);
        EXPECT_TRUE(search);
        if (!search) return {};
        EXPECT_TRUE(waitUntil([&] { return search->isFinished(); }));
        return manager.updateSearch(id, false);
    }
    // The set makes the comparison independent of the walk's order; it also hides an entry
    // reported twice.
    static std::set<std::string> names(const SearchUpdateResponse& response) {
        std::set<std::string> out;
        for (const LightResourceInfo& info : response.getList()) out.insert(info.getName());
        return out;
    }

    // The order of these members matters: resources takes the path of dir, so dir comes first.
    // Destruction runs backwards, so the manager goes first and the folder last.
    TempDir dir;
    FileResourceHandler resources;
    SearchManager manager;
};

TEST_F(SearchTest, MatchesNamesInAnyCaseBelowTheRootOnly) {
    resources.startSearch(params(1, "ALPHA"));
    // Only the last part of a path is matched: /tree/Alpha/deep is no result although Alpha stands
    // in its path. A link matches by its own name, as alphafile does while pointing to beta.txt.
    const SearchUpdateResponse response = finish(1);
    // The folder link is neither reported nor entered; the file link is;
    // hidden entries and everything below them are skipped.
    EXPECT_EQ(names(response), (std::set<std::string>{"/tree/Alpha", "/tree/Alpha/alpha1.txt",
                                                      "/tree/Alpha/deep/ALPHA2.doc", "/tree/other/alphafile"}));
    EXPECT_TRUE(response.isComplete());
    EXPECT_EQ(response.getCount(), 4);
    for (const LightResourceInfo& info : response.getList()) {
        EXPECT_EQ(info.getNameDisplay(), "");
        EXPECT_NE(info.getDateLastModified(), 0) << info.getName();
        // Of the four results only the folder can be opened further; the link to a file counts as
        // a file.
        EXPECT_EQ(info.isTraversable(), info.getName() == "/tree/Alpha") << info.getName();
    }
}

// What a listing leaves out is no result either: FIFOs, sockets, devices,
// and links to them or to nothing; the walk answers at once.
TEST_F(SearchTest, OnlyRegularFilesAndFoldersAreResults) {
    const std::string special = dir / "tree/special";
    ::mkdir(special.c_str(), 0755);
    // Without all three special files the test would pass with nothing to leave out, so it stops
    // here.
    ASSERT_EQ(testing_support::makeSpecialFiles(special, "-alpha").size(), 3u);
    ::symlink((special + "/fifo-alpha").c_str(), (special + "/link-to-fifo-alpha").c_str());
    ::symlink((special + "/none").c_str(), (special + "/dangling-alpha").c_str());
    // The one plain file shows that the walk did read this folder; an empty result would not.
    touch(special + "/plain-alpha");
    const auto begun = std::chrono::steady_clock::now();
    resources.startSearch(params(12, "alpha", 1000, "/tree/special"));
    EXPECT_EQ(names(finish(12)), (std::set<std::string>{"/tree/special/plain-alpha"}));
    // Opening a FIFO for reading blocks until a writer comes, so a walk that did this would
    // overrun the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
}

TEST_F(SearchTest, TheRootIsNeverAResultAndAnEmptyExpressionMatchesEverything) {
    resources.startSearch(params(2, "", 1000, "/tree/Alpha"));
    EXPECT_EQ(names(finish(2)), (std::set<std::string>{"/tree/Alpha/alpha1.txt", "/tree/Alpha/deep",
                                                       "/tree/Alpha/deep/ALPHA2.doc"}));
}

TEST_F(SearchTest, LimitsStopTheWalkAndCompleteTheSearch) {
    // A limit of 0 means no results, not an unlimited search.
    resources.startSearch(params(3, "", 0));
    const SearchUpdateResponse none = finish(3);
    EXPECT_EQ(none.getCount(), 0);
    EXPECT_TRUE(none.isComplete());

    // Four entries match, so a limit of 2 cuts the walk short. Which two come back depends on its
    // order, so only the count is checked.
    resources.startSearch(params(4, "alpha", 2));
    const SearchUpdateResponse two = finish(4);
    EXPECT_EQ(two.getCount(), 2);
    EXPECT_TRUE(two.isComplete());
}

TEST_F(SearchTest, DuplicateAndUnknownIdsAndAbort) {
    resources.startSearch(params(5, "alpha"));
    try {
        // The other expression tells the two searches apart: "beta" would match one entry, "alpha"
        // matches four.
        resources.startSearch(params(5, "beta"));
        ADD_FAILURE() << "a second search with the id started";
    } catch (const search_exception& e) {
        EXPECT_STREQ(e.what(), "Attempt to initiate existing search");
    }
    // The running search is unaffected.
    EXPECT_EQ(finish(5).getCount(), 4);

    // An aborting update still answers (here after the 1.5 s spacing).
    const auto before = std::chrono::steady_clock::now();
    // finish already took the four results, so the aborting update has none left to hand out.
    const SearchUpdateResponse last = manager.updateSearch(5, true);
    // The bound lies 300 ms below the spacing, so small timing differences do not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1200));
    EXPECT_EQ(last.getCount(), 0);
    EXPECT_TRUE(last.isComplete());
    EXPECT_EQ(manager.getSearchCount(), 0u);
    try {
        manager.updateSearch(5, false);
        ADD_FAILURE() << "an aborted search answered";
    } catch (const search_exception& e) {
        EXPECT_STREQ(e.what(), "Search update request for invalid search ID: 5");
    }
    // A path that climbs above the root fails in startSearch itself instead of giving an empty
    // search.
    EXPECT_THROW(resources.startSearch(params(6, "x", 10, "/../etc")), file_not_found_exception);
}

TEST_F(SearchTest, BlockedPathsAreNoResults) {
    // The block path goes into settings shared by the whole process; in a forked child the change
    // ends with the child.
    testing_support::runForked([&] {
        // The block path is a real path on disk, while results are named from the root. ALPHA2.doc
        // drops out because its folder is blocked.
        DataHandler::getSettings()->addBlockPath(dir / "tree/Alpha/deep");
        resources.startSearch(params(7, "alpha"));
        EXPECT_EQ(names(finish(7)), (std::set<std::string>{"/tree/Alpha", "/tree/Alpha/alpha1.txt",
                                                           "/tree/other/alphafile"}));
        manager.close();  // the search's thread ends before the child
    });
}

TEST_F(SearchTest, DrainedSearchesAreReleasedAndCloseEndsEverything) {
    // With a retention of zero a drained search is due at once, so the test need not wait.
    manager.setRetention(std::chrono::milliseconds(0), std::chrono::minutes(30));
    resources.startSearch(params(8, "alpha"));
    EXPECT_EQ(finish(8).getCount(), 4);
    // The next call lets the drained search go.
    resources.startSearch(params(9, "beta"));
    EXPECT_FALSE(manager.findSearch(8));
    EXPECT_TRUE(manager.findSearch(9));

    manager.close();
    EXPECT_EQ(manager.getSearchCount(), 0u);
    // After close an update gets an empty, complete answer, where an unknown id on an open manager
    // throws.
    const SearchUpdateResponse closed = manager.updateSearch(9, false);
    EXPECT_EQ(closed.getCount(), 0);
    EXPECT_TRUE(closed.isComplete());
    resources.startSearch(params(10, "x"));  // only a warning
    EXPECT_EQ(manager.getSearchCount(), 0u);
    manager.close();
}

TEST_F(SearchTest, CloseDuringWalksJoinsThemAndASecondCloseWaitsForTheFirst) {
    // 40 folders of 100 files give each walk 4000 files to visit, so that close can meet walks
    // still under way.
    for (int folder = 0; folder < 40; ++folder) {
        const std::string path = dir / ("tree/bulk" + std::to_string(folder));
        ::mkdir(path.c_str(), 0755);
        for (int file = 0; file < 100; ++file) touch(path + "/f" + std::to_string(file));
    }
    // The baseline must be taken before the first search starts its thread.
    const size_t before = threadCount();
    std::vector<std::shared_ptr<Search>> walks;
    // The limit of 1000000 is far above the size of the tree, so it cannot be what ends these
    // walks.
    for (int64_t id = 20; id < 24; ++id) {
        resources.startSearch(params(id, "", 1000000));
        // These shares let isFinished be asked after close has emptied the manager.
        walks.push_back(manager.findSearch(id));
        ASSERT_TRUE(walks.back());
    }
    const auto start = std::chrono::steady_clock::now();
    // From here to the join only EXPECT checks are used: an ASSERT would return and destroy a
    // joinable thread, which terminates the process.
    std::thread other([&] { manager.close(); });
    manager.close();
    // Whichever close came second returned after the first had joined.
    for (const auto& walk : walks) EXPECT_TRUE(walk->isFinished());
    // This must precede the thread count below, which would otherwise include the helper thread.
    other.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(manager.getSearchCount(), 0u);
    EXPECT_TRUE(threadsBackTo(before));
}

TEST_F(SearchTest, NetworkAndUPnPRootsAddNothingWithoutTheirManagers) {
    for (const char* root : {"smb://server/share", "upnp://device/0"}) {
        ::mkdir((dir / "tree/x").c_str(), 0755);
        SearchManager own;
        // Built directly, the search is not registered through startSearch, so the test has to
        // start, close and join it. The last argument gives the root to walk; the /tree in the
        // parameters adds no results.
        Search search(&own, &resources, params(11, ""), {std::string(root)});
        search.start();
        EXPECT_TRUE(waitUntil([&] { return search.isFinished(); })) << root;
        EXPECT_EQ(search.update().getCount(), 0) << root;
        // The thread must be joined before search and then own go out of scope.
        search.close();
        search.join();
    }
}

}  // namespace
}  // namespace tov_shared

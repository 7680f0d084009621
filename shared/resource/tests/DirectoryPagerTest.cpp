// The folder pager on real folders: a page resumes the stream the previous
// page left open, so entries removed meanwhile shift nothing and every
// remaining entry still comes exactly once; finished listings close their
// stream and end at the number of directory entries; positions from a fresh
// reader match a resumed one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/tests/TestSupport.h"
#include "shared/resource/DirectoryPager.h"

namespace tov_shared {
namespace {

using testing_support::TempDir;
using testing_support::writeText;

TEST(DirectoryPagerTest, PagesResumeTheirStreamSoRemovalsShiftNothing) {
    TempDir dir;
    for (int i = 0; i < 50; ++i) writeText(dir / ("f" + std::to_string(i)), "x");
    DirectoryPager pager;
    bool error = false;
    std::vector<std::string> first;
    const int64_t token = pager.list(dir.path, true, 0, 20, first, error);
    ASSERT_FALSE(error);
    ASSERT_EQ(first.size(), 20u);
    EXPECT_EQ(token, 20);
    EXPECT_EQ(pager.openCount(), 1u);

    // Reading from the start again would now skip five unseen entries.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, ::unlink((dir / first[i]).c_str()));
    std::multiset<std::string> seen(first.begin(), first.end());
    int64_t next = token;
    size_t last = 20;
    for (int page = 0; page < 10 && last == 20; ++page) {
        std::vector<std::string> names;
        next = pager.list(dir.path, true, next, 20, names, error);
        ASSERT_FALSE(error);
        last = names.size();
        seen.insert(names.begin(), names.end());
    }
    // The end is where the stream stopped: every entry it examined counts.
    EXPECT_EQ(next, 50);
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 50u);
    EXPECT_EQ(pager.openCount(), 0u);
}

TEST(DirectoryPagerTest, AFreshReaderCountsToTheSamePositionAndHiddenNamesCanBeLeftOut) {
    TempDir dir;
    for (int i = 0; i < 30; ++i) writeText(dir / ((i % 10 == 0 ? "." : "") + std::string("e") + std::to_string(i)), "x");
    ::mkdir((dir / "sub").c_str(), 0755);
    ::symlink("/nonexistent", (dir / "dangling").c_str());
    DirectoryPager resumed, fresh;
    bool error = false;
    std::vector<std::string> a, whole;
    const int64_t token = resumed.list(dir.path, true, 0, 10, a, error);
    std::vector<std::string> fromStream, fromFresh;
    resumed.list(dir.path, true, token, 10, fromStream, error);
    fresh.list(dir.path, true, token, 10, fromFresh, error);
    EXPECT_EQ(fromStream, fromFresh);

    // Read to its end, the position is the number of directory entries:
    // hidden names and the dangling link count too.
    EXPECT_EQ(fresh.list(dir.path, false, 0, 0, whole, error), 32);
    EXPECT_EQ(whole.size(), 28u);  // 27 visible files and the folder; no link to nothing
    std::vector<std::string> past;
    EXPECT_EQ(fresh.list(dir.path, true, 32, 10, past, error), 32);
    EXPECT_EQ(fresh.list(dir.path, true, 40, 10, past, error), 32);
    EXPECT_FALSE(error);
    EXPECT_TRUE(past.empty());
    for (const std::string& name : whole) EXPECT_NE(name[0], '.') << name;

    std::vector<std::string> none;
    EXPECT_EQ(fresh.list(dir / "missing", true, 0, 10, none, error), 0);
    EXPECT_TRUE(error);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tov_shared

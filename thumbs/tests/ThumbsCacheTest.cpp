// The thumbnail cache against real files: a private cache folder and source
// files in temporary folders, a clock the test moves, and the index read back
// with the property-tree library's own INI reader.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/File.h"
#include "common/User.h"
#include "common/tests/TestSupport.h"
#include "common/tests/ThreadCount.h"
#include "config/CfgSettings.h"
#include "thumbs/ThumbsCache.h"

using namespace tov_shared;
using testing_support::TempDir;
using testing_support::pathExists;
using testing_support::readAll;
using testing_support::writeText;

namespace {

// Exercises the thumbnail cache from storing and looking up to purging, saving, reloading and
// stopping, and compares its entry count, its total size and the files on disk after each step. A
// test builds one or more caches over a private folder, feeds them source files with chosen sizes
// and times, and moves the shared clock by hand, so ages and purge times are exact. Reload tests
// write the index by hand or save it from one cache and load it in a second. Caches built with the
// default options save only on request, as their background delay is an hour.
const int64_t T0 = 1700000000;
const int64_t DAY = 86400;
// The length is given because the text contains a zero byte, at which the plain constructor would
// stop. A full 32 bytes coming back shows that the data is handled by length.
const std::string THUMB("\xff\xd8 thumbnail bytes \0 with a zero", 32);
const std::string THUMB_B = "other thumbnail";

class ThumbsCacheTest : public ::testing::Test {
protected:
    // Only the source folder is created. The cache folder is left out on purpose, as one test
    // checks that an inactive cache does not create it.
    ThumbsCacheTest() : folder(root / "cache"), sources(root / "src") {
        boost::filesystem::create_directory(sources);
        settings.setThumbnailsPath(folder);
    }

    ThumbsCache::Options options(std::chrono::milliseconds saveDelay = std::chrono::hours(1)) {
        ThumbsCache::Options o;
        o.settings = &settings;
        // The clock reads the fixture's atomic through this, so a cache must not outlive the
        // fixture, and a background thread may call it while the test moves the time.
        o.clock = [this] { return now.load(); };
        o.saveDelay = saveDelay;
        return o;
    }

    // A source file of the given size (sparse beyond a few bytes) and mtime.
    std::string source(const std::string& name, uint64_t size = 10, int64_t mtime = T0 - 100) {
        const std::string path = sources + "/" + name;
        { std::ofstream(path, std::ios::binary) << "x"; }
        boost::filesystem::resize_file(path, size);
        // Has to come last, because writing and resizing the file both change its modification
        // time.
        setMtime(path, mtime);
        return path;
    }
    static void setMtime(const std::string& path, int64_t seconds) {
        boost::filesystem::last_write_time(path, static_cast<std::time_t>(seconds));
    }

    bool put(ThumbsCache& cache, const std::string& path, int64_t w = 64, int64_t h = 48,
             bool bestFit = true, const std::string& bytes = THUMB) {
        return cache.putThumbnail(path, w, h, bestFit, bytes.data(), bytes.size());
    }
    // The bytes of a hit, or "<miss>".
    static std::string get(ThumbsCache& cache, const std::string& path, int64_t w = 64, int64_t h = 48,
                           bool bestFit = true) {
        uint64_t size = 0;
        std::unique_ptr<char[]> data = cache.getThumbnail(path, w, h, bestFit, size);
        // A null pointer is the miss; a stored thumbnail of no bytes would give an empty string
        // instead.
        return data ? std::string(data.get(), size) : std::string("<miss>");
    }

    // Names of the files of the cache's own form in the folder.
    std::vector<std::string> thumbnailFiles() const {
        std::vector<std::string> names;
        // A folder that was never created counts as empty, since iterating over it would throw.
        if (!pathExists(folder)) return names;
        for (const auto& e : boost::filesystem::directory_iterator(folder))
            if (ThumbsCache::isThumbnailName(e.path().filename().string()))
                names.push_back(e.path().filename().string());
        return names;
    }

    std::string indexPath() const { return folder + "/thumbs.ini"; }
    boost::property_tree::ptree index() const {
        boost::property_tree::ptree tree;
        // Throws if the index is missing or malformed, which fails the calling test.
        boost::property_tree::read_ini(indexPath(), tree);
        return tree;
    }
    // Writes an index and makes a thumbnail file for every name given.
    void seedIndex(const std::string& text, const std::vector<std::string>& files) {
        boost::filesystem::create_directories(folder);
        writeText(indexPath(), text);
        // The seeded files have THUMB's 32 bytes each, so the totals expected after a load are
        // multiples of that.
        for (const std::string& name : files) writeText(folder + "/" + name, THUMB);
    }
    static std::string section(int n, const std::string& path, const std::string& name, int64_t lastUsed,
                               int64_t mtime, uint64_t size = 10) {
        // Width, height and fit match the defaults of put and get, so a seeded entry is found by
        // path alone. The source's time goes in as milliseconds, hence the factor 1000, while the
        // two usage times stay in seconds.
        return "[thumb-" + std::to_string(n) + "]\npath=" + path + "\nwidth=64\nheight=48\nbestfit=true\nname=" +
               name + "\nlastused=" + std::to_string(lastUsed) + "\ncreated=" + std::to_string(lastUsed) +
               "\nsize=" + std::to_string(size) + "\nmodified=" + std::to_string(mtime * 1000) + "\n";
    }

    // Declared before folder and sources, which are initialised from it.
    TempDir root;
    std::string folder;
    std::string sources;
    CfgSettings settings;
    std::atomic<int64_t> now{T0};
};

// Names of the form the cache accepts for its own files: lower-case hexadecimal in groups of 8, 4,
// 4, 4 and 12.
const char* const NAME_1 = "0f1e2d3c-4b5a-4697-8877-665544332211";
const char* const NAME_2 = "11111111-2222-4333-8444-555555555555";
const char* const NAME_3 = "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee";
const char* const NAME_4 = "99999999-8888-4777-a666-555555555555";

}  // namespace

TEST(ThumbsCacheKey, MakeKeyAndNameForm) {
    EXPECT_EQ(ThumbsCache::makeKey("/a/b.jpg", 160, 120, true), "[/a/b.jpg][160x120][bestfit]");
    // Zero and negative sizes go into the key as they are, without being clamped or refused.
    EXPECT_EQ(ThumbsCache::makeKey("/a/b.jpg", -1, 0, false), "[/a/b.jpg][-1x0][crop]");
    EXPECT_EQ(ThumbsCache::makeKey("", 9223372036854775807LL, 1, true), "[][9223372036854775807x1][bestfit]");

    EXPECT_TRUE(ThumbsCache::isThumbnailName(NAME_1));
    // These break the form in different ways: capitals, a suffix, a digit in place of a hyphen, a
    // step to the parent folder, and a last group one digit short.
    for (const char* other : {"0F1E2D3C-4B5A-4697-8877-665544332211", "0f1e2d3c-4b5a-4697-8877-665544332211.jpg",
                              "0f1e2d3c04b5a-4697-8877-665544332211", "../1e2d3c-4b5a-4697-8877-665544332211",
                              "0f1e2d3c-4b5a-4697-8877-66554433221", "thumbs.ini", ""})
        EXPECT_FALSE(ThumbsCache::isThumbnailName(other)) << other;
}

TEST_F(ThumbsCacheTest, StoredFieldsSurviveSaveAndReloadBeyond32Bits) {
    const uint64_t big = 3221225472ULL;  // 3 GiB, above 2^31
    const std::string large = source("large.jpg", big, T0 - 5000);
    const std::string small = source("small.jpg", 10, T0 - 7000);
    {
        ThumbsCache cache(options());
        cache.load();
        ASSERT_TRUE(put(cache, small, 64, 48, true));
        // The clock moves between the steps so that the stored times can be told apart: the small
        // entry is created at T0 and used at T0 + 20, the large one has T0 + 10 for both.
        now = T0 + 10;
        // A negative width and a height above 32 bits check that the sizes are stored as signed
        // 64-bit values.
        ASSERT_TRUE(put(cache, large, -3, 5000000000LL, false, THUMB_B));
        now = T0 + 20;
        ASSERT_EQ(get(cache, small), THUMB);
        // Counts the bytes of the thumbnails, 32 + 15 = 47, not those of the source files.
        EXPECT_EQ(cache.getTotalSize(), static_cast<int64_t>(THUMB.size() + THUMB_B.size()));
        cache.save();
    }

    const boost::property_tree::ptree tree = index();
    // Numbered in key order: "[.../large.jpg]" sorts before "[.../small.jpg]".
    const auto& first = tree.get_child("thumb-1");
    const auto& second = tree.get_child("thumb-2");
    EXPECT_FALSE(tree.get_child_optional("thumb-3"));
    EXPECT_EQ(first.get<std::string>("path"), large);
    EXPECT_EQ(first.get<std::string>("width"), "-3");
    EXPECT_EQ(first.get<std::string>("height"), "5000000000");
    EXPECT_EQ(first.get<std::string>("bestfit"), "false");
    EXPECT_EQ(first.get<std::string>("lastused"), std::to_string(T0 + 10));
    EXPECT_EQ(first.get<std::string>("created"), std::to_string(T0 + 10));
    EXPECT_EQ(first.get<std::string>("size"), std::to_string(big));
    EXPECT_EQ(first.get<std::string>("modified"), std::to_string((T0 - 5000) * 1000));
    EXPECT_EQ(second.get<std::string>("path"), small);
    EXPECT_EQ(second.get<std::string>("bestfit"), "true");
    EXPECT_EQ(second.get<std::string>("lastused"), std::to_string(T0 + 20));
    // The lookup at T0 + 20 moved lastused only; created keeps the time of the store.
    EXPECT_EQ(second.get<std::string>("created"), std::to_string(T0));
    EXPECT_TRUE(ThumbsCache::isThumbnailName(first.get<std::string>("name")));
    EXPECT_NE(first.get<std::string>("name"), second.get<std::string>("name"));
    EXPECT_EQ(readAll(folder + "/" + first.get<std::string>("name")), THUMB_B);
    // Keys in their written order.
    std::vector<std::string> keys;
    for (const auto& k : first) keys.push_back(k.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "width", "height", "bestfit", "name", "lastused",
                                              "created", "size", "modified"}));

    const std::string saved = readAll(indexPath());
    ThumbsCache reloaded(options());
    reloaded.load();
    EXPECT_EQ(reloaded.getEntryCount(), 2u);
    EXPECT_EQ(reloaded.getTotalSize(), static_cast<int64_t>(THUMB.size() + THUMB_B.size()));
    reloaded.save();
    // Loading and saving again must give the same bytes, so nothing is lost or renumbered. This is
    // checked before the lookups below, because a hit changes lastused.
    EXPECT_EQ(readAll(indexPath()), saved);
    EXPECT_EQ(get(reloaded, large, -3, 5000000000LL, false), THUMB_B);
    EXPECT_EQ(get(reloaded, small, 64, 48, true), THUMB);
    // The fit is part of the key, so the same path and size with the other fit is not found.
    EXPECT_EQ(get(reloaded, small, 64, 48, false), "<miss>");
}

TEST_F(ThumbsCacheTest, ThumbnailOfExactlyTheCapIsRefusedOneByteLessStored) {
    // The limit is exclusive: with 16 set, 15 bytes is the largest thumbnail taken.
    settings.setMaxThumbSize(16);
    const std::string path = source("a.jpg");
    ThumbsCache cache(options());
    EXPECT_FALSE(put(cache, path, 1, 1, true, std::string(16, 'a')));
    // The refusal must also leave no file behind, not just return false.
    EXPECT_TRUE(thumbnailFiles().empty());
    EXPECT_TRUE(put(cache, path, 1, 1, true, std::string(15, 'a')));
    EXPECT_EQ(get(cache, path, 1, 1, true), std::string(15, 'a'));
}

TEST_F(ThumbsCacheTest, SecondStoreOfOneKeyKeepsTheFirstOtherSizeOrFitIsAnotherEntry) {
    const std::string path = source("a.jpg");
    ThumbsCache cache(options());
    EXPECT_TRUE(put(cache, path, 64, 48, true, THUMB));
    EXPECT_FALSE(put(cache, path, 64, 48, true, THUMB_B));
    EXPECT_EQ(get(cache, path, 64, 48, true), THUMB);
    EXPECT_TRUE(put(cache, path, 64, 48, false, THUMB_B));
    EXPECT_TRUE(put(cache, path, 64, 49, true, THUMB_B));
    // The refused second store adds nothing, so the entries are 64x48 best fit, 64x48 crop and
    // 64x49 best fit.
    EXPECT_EQ(cache.getEntryCount(), 3u);
    EXPECT_EQ(thumbnailFiles().size(), 3u);
}

TEST_F(ThumbsCacheTest, ChangedSourceMissesAndLosesItsThumbnail) {
    struct Case {
        const char* name;
        int64_t mtimeShift;  // seconds added to the source's mtime
        uint64_t size;       // new size of the source
    };
    // An earlier time is as stale as a later one: the comparison is for equality, not for newer.
    // The last case changes the size alone, so time by itself is not enough.
    const Case cases[] = {
        {"later mtime, same size", 60, 10},
        {"earlier mtime, same size", -3600, 10},
        {"other size, same mtime", 0, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = source("changed.jpg", 10, T0 - 100);
        ThumbsCache cache(options());
        ASSERT_TRUE(put(cache, path));
        ASSERT_EQ(get(cache, path), THUMB);  // unchanged: a hit
        boost::filesystem::resize_file(path, c.size);
        // Set after the resize, which would otherwise leave a new time and spoil the case that
        // changes only the size.
        setMtime(path, T0 - 100 + c.mtimeShift);
        EXPECT_EQ(get(cache, path), "<miss>");
        EXPECT_EQ(cache.getEntryCount(), 0u);
        EXPECT_EQ(cache.getTotalSize(), 0);
        EXPECT_TRUE(thumbnailFiles().empty());
        EXPECT_TRUE(put(cache, path, 64, 48, true, THUMB_B));
        EXPECT_EQ(get(cache, path), THUMB_B);
        // The next case reuses the same source name and starts from a folder without files.
        boost::filesystem::remove_all(folder);
    }
}

TEST_F(ThumbsCacheTest, ThumbnailFileGoneOrUndeletable) {
    const std::string path = source("a.jpg");
    ThumbsCache cache(options());
    ASSERT_TRUE(put(cache, path));
    const std::string name = thumbnailFiles().at(0);

    // Deleted behind the cache's back: the entry goes, a new store is taken.
    boost::filesystem::remove(folder + "/" + name);
    EXPECT_EQ(get(cache, path), "<miss>");
    EXPECT_EQ(cache.getEntryCount(), 0u);
    EXPECT_EQ(cache.getTotalSize(), 0);
    ASSERT_TRUE(put(cache, path, 64, 48, true, THUMB_B));

    // A removal that fails keeps the entry and its count, and tells the caller.
    const std::string name2 = thumbnailFiles().at(0);
    boost::filesystem::remove(folder + "/" + name2);
    // A directory with something in it takes the thumbnail's name, so removing it fails even for
    // root, which permissions alone would not achieve.
    boost::filesystem::create_directories(folder + "/" + name2 + "/busy");
    // The stored time was T0 - 100, so the next lookup finds the entry stale and tries to remove
    // it.
    setMtime(path, T0);
    uint64_t size = 0;
    EXPECT_ANY_THROW(cache.getThumbnail(path, 64, 48, true, size));
    EXPECT_EQ(cache.getEntryCount(), 1u);
    // The count must go on matching the entries: lowering it before the removal succeeded would
    // let the two drift apart.
    EXPECT_EQ(cache.getTotalSize(), static_cast<int64_t>(THUMB_B.size()));

    // A source that is gone raises and changes nothing.
    boost::filesystem::remove(path);
    EXPECT_ANY_THROW(cache.getThumbnail(path, 64, 48, true, size));
    // A store needs the source's size and time, so it raises as well when the file is gone.
    EXPECT_ANY_THROW(put(cache, path, 1, 1));
    EXPECT_EQ(cache.getEntryCount(), 1u);
}

TEST_F(ThumbsCacheTest, CacheLimitPurgesTheOldestUsedFifthOnce) {
    // The limit is 13 * 32 = 416 bytes. Thirteen thumbnails fill it exactly and stay; the
    // fourteenth makes 448 and starts the purge.
    settings.setThumbnailsCacheSize(static_cast<int64_t>(THUMB.size()) * 13);
    ThumbsCache cache(options());
    std::vector<std::string> paths;
    for (int i = 0; i < 13; ++i) {
        // One second apart, so the order of last use is unambiguous.
        now = T0 + i;
        paths.push_back(source("s" + std::to_string(i) + ".jpg"));
        ASSERT_TRUE(put(cache, paths.back()));
    }
    // 0 and 1 are the oldest stored; using them makes 2 and 3 the oldest used.
    now = T0 + 100;
    ASSERT_EQ(get(cache, paths[0]), THUMB);
    ASSERT_EQ(get(cache, paths[1]), THUMB);
    EXPECT_EQ(cache.getEntryCount(), 13u);

    now = T0 + 200;
    const std::string last = source("s13.jpg");
    ASSERT_TRUE(put(cache, last));  // 14 entries above the limit: 14 / 5 = 2 go, once
    EXPECT_EQ(cache.getEntryCount(), 12u);
    EXPECT_EQ(thumbnailFiles().size(), 12u);
    // Two removals bring the total to 384 bytes, below the limit again.
    EXPECT_EQ(cache.getTotalSize(), static_cast<int64_t>(THUMB.size()) * 12);
    EXPECT_EQ(get(cache, paths[2]), "<miss>");
    EXPECT_EQ(get(cache, paths[3]), "<miss>");
    for (int i : {0, 1, 4, 12}) EXPECT_EQ(get(cache, paths[i]), THUMB) << i;
    EXPECT_EQ(get(cache, last), THUMB);
}

TEST_F(ThumbsCacheTest, FewerThanFiveEntriesAreNeverPurgedBySize) {
    // Even with a limit of one byte nothing goes, since the number to purge is a whole-number
    // division: 4 / 5 = 0.
    settings.setThumbnailsCacheSize(1);
    ThumbsCache cache(options());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(put(cache, source("s" + std::to_string(i) + ".jpg")));
    EXPECT_EQ(cache.getEntryCount(), 4u);
}

TEST_F(ThumbsCacheTest, AgePurgeAtLoadAndTwelveHoursAfterTheLastOne) {
    const std::string fresh = source("fresh.jpg"), old = source("old.jpg"), aging = source("aging.jpg");
    // At T0 the entries were last used 30 days less an hour, one day and 31 days ago, so only the
    // last is over the 30-day limit when the index is loaded.
    seedIndex(section(1, aging, NAME_1, T0 - 30 * DAY + 3600, T0 - 100) +
                  section(2, fresh, NAME_2, T0 - DAY, T0 - 100) +
                  section(3, old, NAME_3, T0 - 31 * DAY, T0 - 100),
              {NAME_1, NAME_2, NAME_3});
    ThumbsCache cache(options());
    cache.load();
    EXPECT_EQ(cache.getEntryCount(), 2u);
    EXPECT_FALSE(pathExists(folder + "/" + NAME_3));
    EXPECT_EQ(cache.getTotalSize(), static_cast<int64_t>(THUMB.size()) * 2);

    // "aging" passes 30 days 1 hour later, but the next purge is not due yet.
    now = T0 + 11 * 3600;
    ASSERT_EQ(get(cache, fresh), THUMB);
    EXPECT_TRUE(pathExists(folder + std::string("/") + NAME_1));
    now = T0 + 12 * 3600 + 1;
    // Looking up another entry is what starts the due purge; no timer is involved in this test.
    ASSERT_EQ(get(cache, fresh), THUMB);
    EXPECT_FALSE(pathExists(folder + std::string("/") + NAME_1));
    EXPECT_EQ(cache.getEntryCount(), 1u);
}

TEST_F(ThumbsCacheTest, LoadingStopsAtAGapAndDropsEntriesWithoutAFile) {
    const std::string a = source("a.jpg"), b = source("b.jpg"), c = source("c.jpg"), d = source("d.jpg");
    // Number 4 is left out, so reading ends after 3 and the entry numbered 5 is not loaded. An
    // entry whose file is missing does not end the reading: 3 still loads after 2 is dropped.
    seedIndex(section(1, a, NAME_1, T0, T0 - 100) + section(2, b, NAME_2, T0, T0 - 100) +
                  section(3, c, NAME_3, T0, T0 - 100) + section(5, d, NAME_4, T0, T0 - 100),
              {NAME_1, NAME_3, NAME_4});  // no file for b
    ThumbsCache cache(options());
    cache.load();
    EXPECT_EQ(cache.getEntryCount(), 2u);
    EXPECT_EQ(get(cache, a), THUMB);
    EXPECT_EQ(get(cache, c), THUMB);
    EXPECT_EQ(get(cache, d), "<miss>");
    // Past the gap the file is named by no entry any more.
    EXPECT_FALSE(pathExists(folder + std::string("/") + NAME_4));
    cache.save();
    const auto tree = index();
    EXPECT_EQ(tree.get<std::string>("thumb-1.path"), a);
    // Saving numbers the remaining entries afresh, so c moves from 3 to 2 and the index has no gap
    // for the next load.
    EXPECT_EQ(tree.get<std::string>("thumb-2.path"), c);
    EXPECT_FALSE(tree.get_child_optional("thumb-3"));
}

TEST_F(ThumbsCacheTest, UnreadableValuesAndEntriesWithoutModificationTime) {
    const std::string a = source("a.jpg"), b = source("b.jpg");
    // The first entry mixes bad values that must not cost it its place: "12abc" reads as 0, " 7 "
    // as 7 and "maybe" as true, which is the key the lookup below uses. In the second entry "0"
    // reads as false.
    seedIndex("[thumb-1]\npath=" + a + "\nwidth=12abc\nheight= 7 \nbestfit=maybe\nname=" + NAME_1 +
                  "\nlastused=" + std::to_string(T0) + "\ncreated=x\nsize=10\nmodified=" +
                  std::to_string((T0 - 100) * 1000) + "\n" + "[thumb-2]\npath=" + b +
                  "\nwidth=64\nheight=48\nbestfit=0\nname=" + NAME_2 + "\nlastused=" + std::to_string(T0) +
                  "\nsize=10\n",
              {NAME_1, NAME_2});
    ThumbsCache cache(options());
    cache.load();
    ASSERT_EQ(cache.getEntryCount(), 2u);
    EXPECT_EQ(get(cache, a, 0, 7, true), THUMB);
    // The old index form, without the source's modification time: stale.
    EXPECT_EQ(get(cache, b, 64, 48, false), "<miss>");
    // The file's removal shows that the entry was found under the crop key and judged stale, and
    // not merely missed because of a different key.
    EXPECT_FALSE(pathExists(folder + std::string("/") + NAME_2));
}

TEST_F(ThumbsCacheTest, TamperedIndexDeletesNothingOutsideTheFolderAndSurvivesASave) {
    const std::string good = source("good.jpg");
    // Lies beside the cache folder, so it is reached both by "../x" and by its absolute path.
    const std::string victim = root / "x";
    writeText(victim, "outside");
    boost::filesystem::create_directories(folder + "/a");
    writeText(folder + "/a/b", "inside, not ours");
    writeText(folder + "/photo.jpg", "not ours");
    // The right shape but in capitals, so it is not a name of the cache's own form.
    const std::string upper = "AAAAAAAA-BBBB-4CCC-9DDD-EEEEEEEEEEEE";
    writeText(folder + "/" + upper, "not ours");
    // The entries with foreign names are 40 days old, so the age purge would delete their files if
    // the names were accepted. The valid entry comes sixth, which shows that a rejected entry is
    // skipped and does not end the reading.
    seedIndex(section(1, good, "../x", T0 - 40 * DAY, T0 - 100) + section(2, good + "2", "a/b", T0 - 40 * DAY, T0 - 100) +
                  section(3, good + "3", "photo.jpg", T0 - 40 * DAY, T0 - 100) +
                  section(4, good + "4", upper, T0 - 40 * DAY, T0 - 100) +
                  section(5, good + "\rbroken", NAME_1, T0, T0 - 100) + section(6, good, NAME_2, T0, T0 - 100) +
                  section(7, good + "7", victim, T0 - 40 * DAY, T0 - 100),
              {NAME_1, NAME_2});
    ThumbsCache cache(options());
    cache.load();
    EXPECT_EQ(cache.getEntryCount(), 1u);
    EXPECT_EQ(readAll(victim), "outside");
    EXPECT_EQ(readAll(folder + "/a/b"), "inside, not ours");
    EXPECT_EQ(readAll(folder + "/photo.jpg"), "not ours");
    EXPECT_EQ(readAll(folder + "/" + upper), "not ours");
    EXPECT_FALSE(pathExists(folder + std::string("/") + NAME_1));  // named only by the broken entry

    // A path the index could not hold is not cached at all.
    EXPECT_FALSE(put(cache, good + "\nname=../x", 1, 1));
    // A leading space would be trimmed when the INI file is read, so the path would come back as a
    // different one.
    EXPECT_FALSE(put(cache, " " + good, 1, 1));
    cache.save();
    ThumbsCache reloaded(options());
    reloaded.load();
    EXPECT_EQ(reloaded.getEntryCount(), 1u);
    // The good entry survives both the load among broken ones and the save after the refused
    // stores.
    EXPECT_EQ(get(reloaded, good), THUMB);
    EXPECT_EQ(readAll(victim), "outside");
}

TEST_F(ThumbsCacheTest, MalformedIndexStartsEmptyAndRemovesOnlyOrphanedThumbnails) {
    // The line without an equals sign makes the whole index unreadable, so even the section above
    // it yields no entry and its file becomes an orphan.
    seedIndex("[thumb-1]\npath=/a\nthis line has no equals sign\n", {NAME_1});
    writeText(folder + "/notes.txt", "kept");
    // A directory with a valid thumbnail name: the clean-up removes files only, so it must still
    // be there after the load.
    boost::filesystem::create_directories(folder + "/" + NAME_2);
    ThumbsCache cache(options());
    cache.load();
    EXPECT_EQ(cache.getEntryCount(), 0u);
    EXPECT_FALSE(pathExists(folder + std::string("/") + NAME_1));
    EXPECT_TRUE(pathExists(folder + "/notes.txt"));
    EXPECT_TRUE(pathExists(folder + std::string("/") + NAME_2));
    // The cache stays usable after a failed load.
    EXPECT_TRUE(put(cache, source("a.jpg")));
}

TEST_F(ThumbsCacheTest, StrayFilesOfTheCachesFormAreRemovedAtLoadOthersKept) {
    const std::string a = source("a.jpg");
    seedIndex(section(1, a, NAME_1, T0, T0 - 100), {NAME_1, NAME_2, NAME_3});
    writeText(folder + "/" + NAME_4 + ".jpg", "kept");
    // Neither this name nor one with a suffix has the form of a thumbnail, so the clean-up passes
    // over both.
    writeText(folder + "/thumbs.ini.tmp", "kept");
    ThumbsCache cache(options());
    cache.load();
    EXPECT_EQ(thumbnailFiles(), std::vector<std::string>{NAME_1});
    EXPECT_TRUE(pathExists(folder + "/" + NAME_4 + ".jpg"));
    EXPECT_TRUE(pathExists(folder + "/thumbs.ini.tmp"));
    EXPECT_EQ(get(cache, a), THUMB);
}

TEST_F(ThumbsCacheTest, StoreIsSavedWithinTheDelayWithoutAShutdown) {
    const std::string a = source("a.jpg");
    ThumbsCache cache(options(std::chrono::milliseconds(200)));
    // Taken before the store, so the time measured below cannot come out shorter than the real
    // delay.
    const auto stored = std::chrono::steady_clock::now();
    ASSERT_TRUE(put(cache, a));
    bool saved = false;
    // Polls for up to 500 * 20 ms = 10 seconds, so that a slow machine does not fail the test; it
    // ends as soon as the entry shows up.
    for (int i = 0; i < 500 && !saved; ++i) {
        saved = readAll(indexPath()).find("path=" + a) != std::string::npos;
        if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(saved);
    // The lower bound shows that the save waited for the delay and did not happen inside the
    // store.
    EXPECT_GE(std::chrono::steady_clock::now() - stored, std::chrono::milliseconds(200));

    // A removal is saved the same way.
    setMtime(a, T0);
    ASSERT_EQ(get(cache, a), "<miss>");
    bool emptied = false;
    for (int i = 0; i < 500 && !emptied; ++i) {
        emptied = readAll(indexPath()).find("path=") == std::string::npos;
        if (!emptied) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(emptied);
}

// stop writes the index at once and joins the saver, a concurrent stop
// returning only after that; afterwards nothing is stored or saved.
TEST_F(ThumbsCacheTest, StopSavesAtOnceJoinsTheSaverAndNothingIsSavedAfter) {
    const std::string a = source("a.jpg");
    const std::string b = source("b.jpg");
    // Counted before the cache exists, so that its saver thread shows up as an extra one until it
    // is joined.
    const size_t before = testing_support::threadCount();
    // With the delay at an hour, an index found during the test can only come from stop.
    ThumbsCache cache(options());
    ASSERT_TRUE(put(cache, a));
    std::thread other([&] {
        cache.stop();
        // Checked inside the thread right after its own stop returns, because either of the two
        // calls may be the one that waits.
        EXPECT_NE(readAll(indexPath()).find("path=" + a), std::string::npos);
    });
    cache.stop();
    other.join();
    EXPECT_NE(readAll(indexPath()).find("path=" + a), std::string::npos);
    EXPECT_TRUE(testing_support::threadsBackTo(before));

    const std::string saved = readAll(indexPath());
    EXPECT_FALSE(put(cache, b));
    // After the stop an explicit save does nothing, and the refused store above must not have
    // started a new saver.
    cache.save();
    cache.stop();
    EXPECT_EQ(readAll(indexPath()), saved);
    // Stopping ends storing and saving only; thumbnails already held can still be read.
    EXPECT_EQ(get(cache, a), THUMB);
    EXPECT_TRUE(testing_support::threadsBackTo(before));
}

TEST_F(ThumbsCacheTest, InactiveCacheTouchesNoFile) {
    settings.setThumbnailsActive(false);
    const std::string a = source("a.jpg");
    // With a delay of a millisecond a saver would soon write, if an inactive cache started one.
    ThumbsCache cache(options(std::chrono::milliseconds(1)));
    cache.load();
    EXPECT_FALSE(put(cache, a));
    EXPECT_EQ(get(cache, a), "<miss>");
    cache.save();
    EXPECT_FALSE(pathExists(folder));

    // Nor is an existing index read, changed or cleaned.
    seedIndex(section(1, a, NAME_1, T0 - 40 * DAY, T0 - 100), {NAME_1, NAME_2});
    const std::string before = readAll(indexPath());
    ThumbsCache again(options(std::chrono::milliseconds(1)));
    again.load();
    again.save();
    EXPECT_EQ(again.getEntryCount(), 0u);
    EXPECT_EQ(readAll(indexPath()), before);
    EXPECT_EQ(thumbnailFiles().size(), 2u);
}

TEST_F(ThumbsCacheTest, DefaultFolderIsInTheDataFolderAndFixedAtFirstUse) {
    settings.setThumbnailsPath("");
    ThumbsCache fresh(options());
    const std::string first = fresh.getFolder();
    EXPECT_NE(first.find("/.vessolin/thumbnails"), std::string::npos) << first;
    // Removed so that the next call has to create it again, while the changed setting tests
    // whether the folder would move.
    boost::filesystem::remove(first);
    settings.setThumbnailsPath(folder);
    EXPECT_EQ(fresh.getFolder(), first);  // fixed, and created again
    EXPECT_TRUE(pathExists(first));
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    // The mask takes in the set-id and sticky bits as well, so the mode must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);  // the cache made it: private to the process
    boost::filesystem::remove(first);
    boost::filesystem::remove(boost::filesystem::path(first).parent_path());  // when empty
}

// The account's identity for the call's time: the index is written as the
// process (the folder is the process's alone) and the thread gets the
// account back.
TEST_F(ThumbsCacheTest, SaveWithAnAccountWritesAsTheProcessAndRestoresTheAccount) {
    // Only root can switch the thread to another account's identity.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    User alice("vtest_alice", "Alice-Pass-1", "", false);
    ASSERT_TRUE(alice.isAuthenticated());
    ThumbsCache cache(options());
    ASSERT_TRUE(put(cache, source("a.jpg")));
    ::chmod(root.path.c_str(), 0700);
    // The root folder was just closed to everyone but its owner, so a save that kept the account's
    // identity could not reach the index.
    alice.impersonate();
    cache.save(&alice);
    // An invalid id changes nothing, and setfsuid returns the id in force, which makes this a way
    // to read it.
    const int fsuid = ::setfsuid(static_cast<uid_t>(-1));
    // Done before the checks, which must read the folder as root again and report with the
    // process's own identity.
    User::revertThreadIdentity();
    EXPECT_EQ(static_cast<uid_t>(fsuid), alice.getUid());
    struct stat st;
    ASSERT_EQ(::stat(indexPath().c_str(), &st), 0);
    // A file belongs to the file-system id that creates it, so owner 0 shows that the process
    // wrote the index and not the account.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_NE(readAll(indexPath()).find("a.jpg"), std::string::npos);
}

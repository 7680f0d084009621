// The base share list over a device's roots, and the share records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/TestSupport.h"
#include "device/tests/NullDeviceListener.h"
#include "shared/lightAPI/ResourceType.h"
#include "shared/lightAPI/Share.h"
#include "shared/resource/Shares.h"

namespace tov_shared {
namespace {

using testing_support::TempDir;
using testing_support::writeText;

// A device that has nothing but roots.
class RootsDevice : public testing_support::NullDeviceListener {
public:
    explicit RootsDevice(std::map<std::string, std::string> roots) : roots(std::move(roots)) {}
    std::map<std::string, std::string> getDeviceRoots() override { return roots; }

private:
    std::map<std::string, std::string> roots;
};

// Flattens each share to label|path|alternate label|type so a whole list can be compared in one
// expectation. An empty alternate label shows as two bars in a row, and the type is printed as its
// number: "Computer|/||1" is a root share, 1 being ResourceType::ROOT.
std::vector<std::string> describe(const Shares& list) {
    std::vector<std::string> out;
    for (const Share& s : list.getShares()) {
        out.push_back(s.getLabel() + "|" + s.getPath() + "|" + s.getAlternateLabel() + "|" +
                      std::to_string(s.getType()));
    }
    return out;
}

TEST(SharesTest, OneRootShareForEachAccessibleAbsoluteFolder) {
    TempDir dir;
    ::mkdir((dir / "folder").c_str(), 0755);
    writeText(dir / "file", "x");
    // Two of these six roots should become shares, "/" and the existing folder. The others each
    // fail in one way: an empty path, a relative path, a path that does not exist, and a path that
    // is a file rather than a folder.
    RootsDevice device({{"Computer", "/"},
                        {"Empty path", ""},
                        {"", dir / "folder"},
                        {"Relative", "tmp"},
                        {"Missing", dir / "missing"},
                        {"Regular file", dir / "file"}});
    Shares list;
    EXPECT_TRUE(list.getShares().empty());
    list.setListener(&device);
    list.generateShares();
    // In the map's key order; a root without a name is labelled by its path.
    const std::vector<std::string> expected = {dir / "folder|" + dir / "folder||1", "Computer|/||1"};
    EXPECT_EQ(describe(list), expected);

    // The base appends; a regeneration starts from an empty list.
    list.generateShares();
    // Two shares from the first call plus the same two from the second: duplicates are kept.
    EXPECT_EQ(describe(list).size(), 4u);
    // Called twice so that the first call has to drop the four entries above and the second has to
    // drop its own two. Appending in either would leave more than the expected pair.
    list.regenerate();
    list.regenerate();
    EXPECT_EQ(describe(list), expected);
}

TEST(SharesTest, NoListenerNoShares) {
    Shares list;
    list.generateShares();
    EXPECT_TRUE(list.getShares().empty());
}

// A device whose roots are asked for while another thread reads the list:
// the device waits for that reader, as a device that takes its own lock
// around both would.
class ReadingDevice : public testing_support::NullDeviceListener {
public:
    explicit ReadingDevice(const Shares& list) : list(list) {}
    std::map<std::string, std::string> getDeviceRoots() override {
        // std::launch::async forces a separate thread. A deferred task would not start until
        // get(), so the wait below could never report ready.
        reader = std::async(std::launch::async, [this] { return list.size(); });
        // The wait is bounded so that a list locked during this call gives readerDone == false
        // instead of a deadlock; once this method returns, the reader can go on.
        readerDone = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        return {{"Computer", "/"}};
    }

    const Shares& list;
    // Being from std::async, this future blocks in its destructor until the reader ends. The test
    // declares the device after the list, so the device goes first and the reader cannot outlive
    // the list it reads.
    std::future<std::size_t> reader;
    bool readerDone = false;
};

TEST(SharesTest, ReadersAreNotHeldUpWhileTheDeviceIsAsked) {
    Shares list;
    ReadingDevice device(list);
    list.setListener(&device);
    list.regenerate();
    EXPECT_TRUE(device.readerDone);
    // The reader saw the list before the regeneration, which was empty.
    ASSERT_TRUE(device.reader.valid());
    EXPECT_EQ(device.reader.get(), 0u);
    EXPECT_EQ(describe(list), std::vector<std::string>{"Computer|/||1"});
}

TEST(SharesTest, TestShareNeedsAnExistingAbsoluteFolder) {
    TempDir dir;
    writeText(dir / "file", "x");
    EXPECT_TRUE(Shares::testShare("/"));
    EXPECT_TRUE(Shares::testShare(dir.path));
    EXPECT_FALSE(Shares::testShare(dir / "file"));
    EXPECT_FALSE(Shares::testShare(dir / "missing"));
    EXPECT_FALSE(Shares::testShare("tmp"));
    EXPECT_FALSE(Shares::testShare(""));
}

TEST(ResourceTypeTest, NamesBothWays) {
    const char* const names[] = {"DEFAULT", "ROOT", "NETWORK", "HOME", "DOCUMENTS", "MUSIC",
                                 "PICTURES", "VIDEOS", "DOWNLOADS", "DESKTOP", "DEVICES",
                                 "SERVER", "UPNP", "MEDIA", "REPORTS", "REPORT"};
    // The position in names is the numeric value, so a reordered or inserted type breaks both
    // directions here.
    for (int32_t value = 0; value < 16; ++value) {
        EXPECT_EQ(ResourceType::toString(value), names[value]);
        EXPECT_EQ(ResourceType::fromString(names[value]), value);
    }
    // Parsing ignores case but needs the whole name: a stray space, a cut-off name or a digit
    // gives 0, which is DEFAULT. "4" is not read as DOCUMENTS.
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{"reports", ResourceType::REPORTS}, {"Report", ResourceType::REPORT},
                 {"documents", ResourceType::DOCUMENTS}, {"pictures", ResourceType::PICTURES},
                 {"REPORTS ", 0}, {" HOME", 0}, {"REPOR", 0}, {"4", 0}, {"", 0}, {"nonsense", 0}};
    for (const Case& c : cases) EXPECT_EQ(ResourceType::fromString(c.text), c.value) << c.text;
    // 15 is the last named value, so 16 and -1 test just outside each end.
    EXPECT_EQ(ResourceType::toString(16), "DEFAULT");
    EXPECT_EQ(ResourceType::toString(-1), "DEFAULT");
}

TEST(ShareTest, ConstructorsAndLogForm) {
    const Share plain("Computer", "/", ResourceType::ROOT);
    EXPECT_EQ(plain.getAlternateLabel(), "");
    EXPECT_EQ(plain.getType(), ResourceType::ROOT);
    const Share full("Home", "/home/ann", ".ann's Home", ResourceType::HOME);
    std::ostringstream log;
    log << full;
    // The type is not part of the log form.
    EXPECT_EQ(log.str(), "Share: label=Home, path=/home/ann, alternate label=.ann's Home");
}

}  // namespace
}  // namespace tov_shared

// The storage resources of the status command and the share description:
// the application volume first, then resources.lst as the resources script
// left it; the script at most once in 120 s.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "common/TimeTools.h"
#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"
#include "config/StatusCodeCmd.h"

namespace tov_shared {
namespace {

using testing_support::readAll;
using testing_support::TempDir;
using testing_support::writeText;

const std::string FIXTURE = std::string(TEST_SOURCE_DIR) + "/fixtures/resources.lst";
// Microseconds, the unit of TimeTools::nowMicros and so of the last-run time set below.
const int64_t SECOND = 1000000;

// An application folder of its own, and a runner that plays the script:
// it counts its runs and writes the list file it was given.
class ResourcesTest : public ::testing::Test {
protected:
    // The last-run time and the runner are static in StatusCodeCmd and outlast a test, so both are
    // set here and cleared in TearDown. A last run of 0 makes the script due at the first
    // getResources.
    void SetUp() override {
        ASSERT_EQ(0, ::mkdir(app().c_str(), 0755));
        testing_support::useAppFolder(app());
        StatusCodeCmd::setLastScriptExecute(0);
        // The lambda holds this fixture's address; TearDown must take it out before the fixture is
        // destroyed.
        StatusCodeCmd::setResourceScriptRunner([this](User*, std::atomic<int64_t>& lastRun) {
            ++runs;
            if (!listText.empty()) writeText(app() + "/resources.lst", listText);
            // The runner itself records when it ran. Without this the next getResources would find
            // the script still due.
            lastRun = TimeTools::nowMicros();
        });
    }
    void TearDown() override {
        StatusCodeCmd::setResourceScriptRunner(nullptr);
        StatusCodeCmd::setLastScriptExecute(0);
    }
    std::string app() const { return dir.path + "/vessolinapp"; }

    TempDir dir;
    int runs = 0;
    std::string listText;
};

TEST_F(ResourcesTest, TheApplicationVolumeComesFirstThenTheNamedEntries) {
    listText = readAll(FIXTURE);
    const std::vector<DeviceEntry> resources = StatusCodeCmd::getResources(nullptr);
    EXPECT_EQ(1, runs);
    ASSERT_EQ(3u, resources.size());
    const std::filesystem::space_info volume = std::filesystem::space(app());
    EXPECT_EQ("", resources[0].getName());
    EXPECT_EQ(volume.capacity, resources[0].getSpace().capacity);
    // Capacity is compared exactly, but free space can change between the two queries, so it need
    // only be above zero.
    EXPECT_GT(resources[0].getSpace().free, 0u);
    EXPECT_EQ("usb1", resources[1].getName());
    EXPECT_EQ(10u, resources[1].getSpace().capacity);
    EXPECT_EQ(4u, resources[1].getSpace().free);
    EXPECT_EQ(3u, resources[1].getSpace().available);
    EXPECT_EQ("nas disk 2", resources[2].getName());  // the empty name was skipped
    EXPECT_EQ(5000000000000u, resources[2].getSpace().capacity);
}

TEST_F(ResourcesTest, TheScriptRunsAtMostOnceIn120Seconds) {
    listText = readAll(FIXTURE);
    StatusCodeCmd::getResources(nullptr);
    StatusCodeCmd::getResources(nullptr);
    EXPECT_EQ(1, runs);
    struct Case {
        int64_t ago;
        bool runs;
    };
    // The limit lies between 119 s and 121 s. The negative age puts the last run an hour ahead, as
    // after a clock set back: the script must run then, not stay blocked until the clock catches
    // up.
    for (const Case& c : {Case{60 * SECOND, false}, Case{119 * SECOND, false}, Case{121 * SECOND, true},
                          Case{-3600 * SECOND, true}}) {
        // The counter runs on across the rounds, so each round compares with its own start.
        const int before = runs;
        StatusCodeCmd::setLastScriptExecute(TimeTools::nowMicros() - c.ago);
        EXPECT_EQ(3u, StatusCodeCmd::getResources(nullptr).size()) << c.ago;
        EXPECT_EQ(c.runs ? before + 1 : before, runs) << c.ago;
    }
    // Between runs the list is read as the last run left it.
    writeText(app() + "/resources.lst", "{\"resources\": [{\"name\": \"later\"}]}");
    // The last round ran the script and so set the last run to now. This call therefore leaves the
    // rewritten list alone: the volume plus "later" makes 2, where another run would bring back
    // the fixture's 3.
    const std::vector<DeviceEntry> resources = StatusCodeCmd::getResources(nullptr);
    ASSERT_EQ(2u, resources.size());
    EXPECT_EQ("later", resources[1].getName());
}

TEST_F(ResourcesTest, MissingOrMalformedListsGiveTheVolumeAndWhatWasRead) {
    struct Case {
        const char* text;  // null: no file
        size_t entries;
    };
    // The volume counts as one entry in each row. The key matches in any letter case, and the 7,
    // which is no object, is skipped while "a" before it is kept: 1 + 1 = 2. A bare array at the
    // top level adds nothing.
    for (const Case& c : {Case{nullptr, 1}, Case{"", 1}, Case{"no json", 1}, Case{"{\"other\": []}", 1},
                          Case{"{\"Resources\": []}", 1}, Case{"{\"RESOURCES\": [{\"name\": \"a\"}, 7]}", 2},
                          Case{"[{\"name\": \"a\"}]", 1}}) {
        std::filesystem::remove(app() + "/resources.lst");
        if (c.text) writeText(app() + "/resources.lst", c.text);
        // A run dated now keeps the runner idle, so the list stays as this row left it; the zero
        // runs checked at the end confirm it.
        StatusCodeCmd::setLastScriptExecute(TimeTools::nowMicros());
        const std::vector<DeviceEntry> resources = StatusCodeCmd::getResources(nullptr);
        EXPECT_EQ(c.entries, resources.size()) << (c.text ? c.text : "(none)");
        EXPECT_EQ("", resources[0].getName());
    }
    EXPECT_EQ(0, runs);
}

TEST_F(ResourcesTest, WithoutARunnerNoScriptRuns) {
    StatusCodeCmd::setResourceScriptRunner(nullptr);
    writeText(app() + "/resources.lst", readAll(FIXTURE));
    EXPECT_EQ(3u, StatusCodeCmd::getResources(nullptr).size());
    // The script was due, yet the time stays at the 0 from SetUp: only a run moves it, and the
    // list is read all the same.
    EXPECT_EQ(0, StatusCodeCmd::getLastScriptExecute());
}

}  // namespace
}  // namespace tov_shared

// The report whitelist read from a fixture, its lookups, the entries it
// lists, and generation by real shell scripts.
#include <gtest/gtest.h>

#include <string>

#include "common/Exceptions.h"
#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"
#include "reports/Reports.h"
#include "shared/lightAPI/ResourceType.h"

namespace tov_shared {
namespace {

using testing_support::pathExists;
using testing_support::readAll;
using testing_support::TempDir;
using testing_support::writeText;

const std::string FIXTURE = std::string(TEST_SOURCE_DIR) + "/fixtures/dbgen.json";

// Each test gets its own Reports object, loaded afresh from the fixture, so no test depends on the
// installed instance or on another test.
class ReportsTest : public ::testing::Test {
protected:
    void SetUp() override { reports.loadWhitelist(FIXTURE); }
    Reports reports;
};

TEST_F(ReportsTest, OnlyCompleteDefinitionsLoadInFileOrder) {
    // The three are two definitions of /Reports/usage.csv and one of /Reports/daily/disk.txt;
    // duplicates are counted, not merged.
    ASSERT_EQ(3u, reports.size());
    const auto first = reports.findEntry("/Reports/usage.csv");
    // Ends the test on a null pointer before the lines below dereference it.
    ASSERT_TRUE(first);
    EXPECT_EQ("echo usage > /tmp/usage.csv", first->getScript());  // the first of two
    EXPECT_EQ("/tmp/usage.csv", first->getSmbPath());
    EXPECT_EQ(ResourceType::REPORT, first->getVirtual().getIcon());
    const auto disk = reports.findEntry("/Reports/daily/disk.txt");
    ASSERT_TRUE(disk);
    EXPECT_EQ("/tmp/disk.txt", disk->getSmbPath());
}

TEST_F(ReportsTest, LookupsCompareWholePathsExactly) {
    struct Case {
        const char* path;
        bool found;
        int listed;
    };
    // The columns answer different questions. "/Reports" is a folder, so it is no report itself
    // but lists two, while "/Reports/usage.csv" is a report and lists nothing. A change of case or
    // a trailing slash misses in both.
    const Case cases[] = {
        {"/Reports/usage.csv", true, 0}, {"/reports/usage.csv", false, 0}, {"/Reports/usage.csv/", false, 0},
        {"/Reports", false, 2},          {"/Reports/", false, 0},          {"/Reports/daily", false, 1},
        {"/Reports/empty.csv", false, 0}, {"", false, 0},                  {"/Reports/number.csv", false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.found, reports.findEntry(c.path) != nullptr) << c.path;
        // A new list for each path, so its size must equal the number returned.
        std::list<LightResourceInfo> list;
        EXPECT_EQ(c.listed, reports.listEntries(c.path, list, 0)) << c.path;
        EXPECT_EQ(static_cast<size_t>(c.listed), list.size()) << c.path;
    }
}

TEST_F(ReportsTest, ListedEntriesAreReadOnlyFilesWithoutSizeOrDate) {
    // 0x13 has the lowest bit set along with others, so the encryption check fails if the code
    // compares security with 1 instead of testing the bit.
    for (int32_t security : {0, 1, 0x13}) {
        std::list<LightResourceInfo> list{LightResourceInfo("existing", "existing", true, 1, 2, "", {}, false, 0, false)};
        // Both usage.csv definitions are listed, which is why every new entry below has the same
        // name.
        ASSERT_EQ(2, reports.listEntries("/Reports", list, security));
        ASSERT_EQ(3u, list.size());
        EXPECT_EQ("existing", list.front().getName());  // appended after what was there
        for (auto it = std::next(list.begin()); it != list.end(); ++it) {
            const LightResourceInfo& info = *it;
            EXPECT_EQ("usage.csv", info.getName());
            EXPECT_EQ("usage.csv", info.getNameDisplay());
            EXPECT_FALSE(info.isTraversable());
            EXPECT_EQ(-1, info.getSize());
            EXPECT_EQ(0, info.getDateLastModified());
            EXPECT_EQ(ResourceType::REPORT, info.getIconType());
            EXPECT_FALSE(info.isWritable());
            EXPECT_FALSE(info.isDeleteable());
            EXPECT_FALSE(info.isRenamable());
            EXPECT_FALSE(info.isCopyable());
            EXPECT_FALSE(info.isAuthRequired());
            EXPECT_FALSE(info.isHasThumbnail());
            EXPECT_EQ(security, info.getSecurity());
            // Encryption follows the lowest bit of security: off for 0, on for 1 and for 0x13.
            EXPECT_EQ((security & 1) != 0, info.isSendEncrypted()) << security;
        }
    }
}

TEST(ReportsLoad, UnreadableOrInvalidWhitelistsGiveNoReports) {
    TempDir dir;
    const std::string path = dir.path + "/dbgen.json";
    // The texts fail at different depths: no JSON at all, no whitelist key, a whitelist that is a
    // number, a root that is an array, and items that are no objects.
    for (const char* text : {"not json", "{\"list\": []}", "{\"whitelist\": 3}", "[]", "{\"whitelist\": [1, \"x\"]}"}) {
        writeText(path, text);
        // A new object for each text, because loading appends to what is there.
        Reports reports;
        reports.loadWhitelist(path);
        EXPECT_EQ(0u, reports.size()) << text;
    }
    Reports reports;
    reports.loadWhitelist(dir.path + "/missing.json");
    EXPECT_EQ(0u, reports.size());
    EXPECT_FALSE(reports.findEntry("/Reports/usage.csv"));
}

TEST(ReportsLoad, TheApplicationFoldersWhitelistIsRead) {
    TempDir dir;
    const std::string app = dir.path + "/vessolinapp";
    ASSERT_EQ(0, ::mkdir(app.c_str(), 0700));
    writeText(app + "/dbgen.json", readAll(FIXTURE));
    // Has to precede loadWhitelist(), which works out the application folder at the time of the
    // call.
    testing_support::useAppFolder(app);
    Reports reports;
    reports.loadWhitelist();
    EXPECT_EQ(3u, reports.size());
}

TEST(ReportsGenerate, TheOutputFileAloneDecides) {
    TempDir dir;
    // The blank in the name is deliberate: the path reaches the shell inside the script, so the
    // scripts below put it in quotes.
    const std::string out = dir.path + "/report out.csv";
    struct Case {
        std::string script;
        bool succeeds;
        const char* content;
    };
    const Case cases[] = {
        {"printf 'a,b\\n' > '" + out + "'", true, "a,b\n"},
        // An error after the file is written still counts as success.
        {"echo partial > '" + out + "'; exit 3", true, "partial\n"},
        // The earlier output goes first: nothing written is a failure.
        {"true", false, nullptr},
        {"exit 1", false, nullptr},
    };
    for (const Case& c : cases) {
        // Puts an earlier output in place before each case. For "true" and "exit 1", which write
        // nothing, a generate that left it there would wrongly report success.
        writeText(out, "stale");
        // An empty ShareEntry is enough, since generate uses only the script and the output path.
        const ReportDefinition definition(ShareEntry(), c.script, out);
        if (c.succeeds) {
            EXPECT_EQ(out, Reports::generate(definition, nullptr)) << c.script;
            EXPECT_EQ(c.content, readAll(out));
        } else {
            try {
                Reports::generate(definition, nullptr);
                // Reached only if generate returned without throwing.
                ADD_FAILURE() << c.script;
            } catch (const report_exception& e) {
                EXPECT_EQ("Error generating report " + out, e.what());
            }
            // The stale file must be gone even though the script failed.
            EXPECT_FALSE(pathExists(out));
        }
    }
}

TEST(ReportsGenerate, OutputThatCannotBeRemovedStopsBeforeTheScript) {
    TempDir dir;
    const std::string out = dir.path + "/busy";
    ASSERT_EQ(0, ::mkdir(out.c_str(), 0700));
    writeText(out + "/inside", "x");  // a folder that is not empty
    // The script's only effect is to create this file, so its absence proves that the script never
    // ran.
    const std::string marker = dir.path + "/ran";
    const ReportDefinition definition(ShareEntry(), "touch '" + marker + "'", out);
    // Any exception type will do; the test fixes only that the failed removal gets out of generate
    // before the script starts.
    EXPECT_ANY_THROW(Reports::generate(definition, nullptr));
    EXPECT_FALSE(pathExists(marker));
}

}  // namespace
}  // namespace tov_shared

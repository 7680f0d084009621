#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/DesktopShares.h"
#include "common/User.h"
#include "config/CfgSettings.h"

namespace tov_shared {
namespace {

// Fixture account from scripts/make-fixtures.sh.
const char* const kUser = "vtest_carol";
const char* const kPassword = "Carol-Pass-4";

class DesktopSharesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char model[] = "/tmp/desktop-shares-XXXXXX";
        ASSERT_NE(mkdtemp(model), nullptr);
        dir = model;
        settings.setSmbPath(dir + "/no-smb.conf");
        user = std::make_unique<User>(kUser, kPassword, "", false);
        if (!user->isAuthenticated()) GTEST_SKIP() << "fixture account " << kUser << " missing";
        boost::filesystem::create_directories(dir + "/full");
        std::ofstream(dir + "/full/a.txt") << "a";
        boost::filesystem::create_directories(dir + "/empty");
    }
    void TearDown() override { boost::filesystem::remove_all(dir); }

    void writeList(const std::string& text) { std::ofstream(dir + "/shares.lst") << text; }
    std::vector<std::string> labels() {
        DesktopShares shares(user.get(), &settings, dir);
        shares.generateShares();
        std::vector<std::string> out;
        for (const auto& s : shares.getShares()) out.push_back(s.getName() + "|" + s.getAlt());
        return out;
    }
    bool isFixedList(const std::vector<std::string>& got) {
        return !got.empty() && got.front() == "Computer|";
    }

    std::string dir;
    CfgSettings settings;
    std::unique_ptr<User> user;
};

TEST_F(DesktopSharesTest, EmptySharesArrayGivesEmptyList) {
    writeList("  {\"shares\": []}\n");
    EXPECT_TRUE(labels().empty());
}

TEST_F(DesktopSharesTest, UnusableFileGivesFixedList) {
    const char* const bad[] = {"{\"other\": []}", "{\"shares\": [", "not json"};
    for (const char* text : bad) {
        writeList(text);
        const auto got = labels();
        ASSERT_TRUE(isFixedList(got)) << text;
        // "%1" is the folder's own name: the home folder's last component.
        EXPECT_NE(std::find(got.begin(), got.end(), std::string("Home|.") + kUser + "'s Home"),
                  got.end())
            << text;
    }
    boost::filesystem::remove(dir + "/shares.lst");
    EXPECT_TRUE(isFixedList(labels()));
}

TEST_F(DesktopSharesTest, EntriesAreExpandedCheckedAndFiltered) {
    settings.setNetworkEnabled(false);
    writeList("{\"SHARES\": ["
              "{\"name\":\"%name files\",\"alt\":\".%1\",\"path\":\"" + dir + "/full\",\"icon\":\"documents\"},"
              "{\"name\":\"Hidden\",\"path\":\"" + dir + "/empty\"},"
              "{\"name\":\"Shown\",\"path\":\"" + dir + "/empty\",\"hideEmpty\":false},"
              "{\"name\":\"Relative\",\"path\":\"full\",\"hideEmpty\":false},"
              "{\"name\":\"Missing\",\"path\":\"" + dir + "/nothing\",\"hideEmpty\":false},"
              "{\"name\":\"Home of %name\",\"path\":\"%home\",\"hideEmpty\":false},"
              "{\"name\":\"Net\",\"path\":\"smb://\",\"icon\":\"NETWORK\"},"
              "{\"name\":\"Media\",\"path\":\"upnp://\",\"icon\":\"UPNP\"},"
              "{\"collection\":\"servers\",\"name\":\"S\"}"
              "]}");
    const std::vector<std::string> expected = {
        std::string(kUser) + " files|.full", "Shown|", std::string("Home of ") + kUser + "|",
        "Media|"};
    EXPECT_EQ(labels(), expected);
}

TEST_F(DesktopSharesTest, TypesAreReadByNameInAnyCase) {
    EXPECT_EQ(DesktopShares::resourceTypeFromName("pictures"), RT_PICTURES);
    EXPECT_EQ(DesktopShares::resourceTypeFromName("REPORTS"), RT_REPORTS);
    EXPECT_EQ(DesktopShares::resourceTypeFromName("nonsense"), RT_DEFAULT);
}

TEST_F(DesktopSharesTest, UnauthenticatedAccountGetsNoShares) {
    User stranger(kUser, "wrong-password", "", false);
    ASSERT_FALSE(stranger.isAuthenticated());
    writeList("{\"shares\": [{\"name\":\"x\",\"path\":\"" + dir + "/full\"}]}");
    DesktopShares shares(&stranger, &settings, dir);
    shares.generateShares();
    EXPECT_TRUE(shares.getShares().empty());
}

}  // namespace
}  // namespace tov_shared

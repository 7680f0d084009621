/*
 * Pins down the defaults of the settings, the rules their setters apply and the way accounts are
 * found and removed. Most cases build a fresh CfgSettings, write through a setter and compare what
 * the getter returns, often from a table of given and stored values. Cases that touch process-wide
 * state, such as the debug flag, the installation paths or the directory manager's server list,
 * run through runForked so that their changes do not reach the other tests.
 */
#include <gtest/gtest.h>

#include "common/FileTools.h"
#include "common/ZavicLibrary.h"
#include "common/tests/ForkedTest.h"
#include "config/CfgSettings.h"
#include "ldap/LDAPManager.h"

namespace tov_shared {
namespace {

// The program installs the directory layer's list before it reads the
// configuration; so do these tests, once per process.
const bool kDirectoryInstalled = (LDAPManager::installInSettings(), true);

using testing_support::runForked;

// Called on a new object and again after reset, so a changed default has to be the same in both
// places.
void expectDefaults(const CfgSettings& s) {
    EXPECT_EQ(s.getPort(), 4008);
    EXPECT_EQ(s.getSslPort(), 4009);
    EXPECT_EQ(s.getBinding(), "LAN");
    EXPECT_EQ(s.getScheme(), "pc");
    EXPECT_EQ(s.getListMode(), "server");
    EXPECT_EQ(s.getVersion(), "1.0.0");
    EXPECT_EQ(s.getSmbPath(), "/etc/smb.conf");
    EXPECT_EQ(s.getLoggingLevel(), "INFO");
    EXPECT_TRUE(s.getLoggingConsole());
    EXPECT_TRUE(s.getLoggingFile());
    EXPECT_EQ(s.getThumbnailsCacheSize(), 10485760);
    EXPECT_EQ(s.getMaxThumbSize(), 32768);
    EXPECT_EQ(s.getLdapRefresh(), 30u);
    EXPECT_EQ(s.getLdapPageSize(), 200);
    EXPECT_EQ(s.getFileMax(), 8192);
    EXPECT_EQ(s.getViewOnlyInstances(), 3);
    EXPECT_EQ(s.getValidate(), 60);
    EXPECT_EQ(s.getServerCache(), 5);
    EXPECT_EQ(s.getAntivirusBuiltinFreshHours(), 24);
    EXPECT_EQ(s.getSslOverride(), "default");
    EXPECT_EQ(s.getVproOverride(), "default");
    EXPECT_TRUE(s.getAllowEdit());
    EXPECT_TRUE(s.getNetworkEnabled());
    EXPECT_FALSE(s.getMulticastDefaultOnly());
    EXPECT_TRUE(s.getAccounts().empty());
    // The text before the suffix is left open. A value shorter than three characters makes the
    // subtraction wrap, and substr then throws instead of failing the comparison.
    EXPECT_EQ(s.getAntivirusDevice().substr(s.getAntivirusDevice().size() - 3), "-NQ");
}

// Sets two groups of fields: those reset must bring back, such as the ports and the logging level,
// and those it must leave alone.
TEST(CfgSettingsTest, DefaultsAndReset) {
    CfgSettings s;
    expectDefaults(s);
    s.setPort(1);
    s.setSslPort(2);
    s.setLoggingLevel("ERROR");
    s.setRevisionPath("/rev");
    s.setViewOnlyLocation("/vo");
    s.setViewOnlyDebug("/vo-debug");
    s.setViewOnlyIdentifier("VO");
    s.setProxyServer("proxy");
    s.setProxyPort(3128);
    // Without an account here, the empty account list expected after reset would prove nothing.
    s.addShare("c", "u", "", "", "", "", "", "", 0, "");
    s.addBlockPath("/blocked");
    s.reset();
    expectDefaults(s);
    // Not reset: revision path, view-only texts, the proxy, blocked paths.
    EXPECT_EQ(s.getRevisionPath(), "/rev");
    EXPECT_EQ(s.getViewOnlyLocation(), "/vo");
    EXPECT_EQ(s.getViewOnlyDebug(), "/vo-debug");
    EXPECT_EQ(s.getViewOnlyIdentifier(), "VO");
    EXPECT_EQ(s.getProxyServer(), "proxy");
    EXPECT_EQ(s.getProxyPort(), 3128);
    EXPECT_EQ(s.getBlockPaths(), std::vector<std::string>{"/blocked"});
}

TEST(CfgSettingsTest, SetterRules) {
    CfgSettings s;
    // The page size is clamped to 10 through 1000: -7 and 5 become 10, 1001 becomes 1000, and both
    // limits are accepted as they are.
    const struct {
        int32_t given, stored;
    } pageSizes[] = {{5, 10}, {10, 10}, {1000, 1000}, {1001, 1000}, {-7, 10}, {200, 200}};
    for (const auto& c : pageSizes) {
        s.setLdapPageSize(c.given);
        EXPECT_EQ(s.getLdapPageSize(), c.stored) << c.given;
    }
    // There is a lower limit of 1, so 0 and -3 are raised to it, while 7 passes unchanged.
    const struct {
        int32_t given, stored;
    } instances[] = {{0, 1}, {-3, 1}, {1, 1}, {7, 7}};
    for (const auto& c : instances) {
        s.setViewOnlyInstances(c.given);
        EXPECT_EQ(s.getViewOnlyInstances(), c.stored) << c.given;
    }
    s.setScheme("PC");
    EXPECT_EQ(s.getScheme(), "pc");
    // The whole word has to match, in either case: "ignored" begins with "ignore" but does not
    // count.
    const struct {
        const char* text;
        bool ignored;
    } vpro[] = {{"ignore", true}, {"IGNORE", true}, {"ignored", false}, {"", false}, {"default", false}};
    for (const auto& c : vpro) {
        s.setVproOverride(c.text);
        EXPECT_EQ(s.isVproIgnored(), c.ignored) << c.text;
    }
    // One text can hold several paths separated by commas; they come back in the order given.
    s.setSmbPath("/etc/samba/smb.conf,/etc/smb.conf");
    EXPECT_EQ(s.getSmbPaths(), (std::vector<std::string>{"/etc/samba/smb.conf", "/etc/smb.conf"}));
    EXPECT_EQ(s.getAntivirusResolvedCommand(), "");
    // Setting a command does not resolve it, so the resolved form is still empty afterwards.
    s.setAntivirusCommand("clamscan %FILEPATH%");
    EXPECT_EQ(s.getAntivirusResolvedCommand(), "");
}

TEST(CfgSettingsTest, ScriptNormalisation) {
    // The stored script holds %LM where the list mode goes, and %LM is appended when the text has
    // none. In "run.sh a server pc" both words become %LM and the mode stays "server", so the
    // command reads "run.sh a server server" and the "pc" is lost. The replacement works on text,
    // not on whole words: "pcs" becomes "%LMs" and also switches the mode to "pc".
    const struct {
        const char* given;
        const char* stored;
        const char* listMode;  // from "server" at the start
        const char* command;
    } cases[] = {
        {"run.sh", "run.sh %LM", "server", "run.sh server"},
        {"run.sh %LM", "run.sh %LM", "server", "run.sh server"},
        {"run.sh a server pc", "run.sh a %LM %LM", "server", "run.sh a server server"},
        {"tovutil.sh folders pc", "tovutil.sh folders %LM", "pc", "tovutil.sh folders pc"},
        {"", " %LM", "server", " server"},
        {"x.sh pcs", "x.sh %LMs", "pc", "x.sh pcs"},
    };
    for (const auto& c : cases) {
        CfgSettings s;
        s.setScript(c.given);
        EXPECT_EQ(s.getScript(), c.stored) << c.given;
        EXPECT_EQ(s.getListMode(), c.listMode) << c.given;
        EXPECT_EQ(s.getScriptCommand(), c.command) << c.given;
    }
}

TEST(CfgSettingsTest, AntivirusState) {
    CfgSettings s;
    EXPECT_FALSE(s.getAntivirusState());
    s.setAntivirusValidated();
    EXPECT_TRUE(s.getAntivirusState());
    s.clearAntivirusState();
    EXPECT_FALSE(s.getAntivirusState());
}

TEST(CfgSettingsTest, ForceFailOnlyInDebugMode) {
    runForked([] {
        CfgSettings s;
        // The value is stored even while debug is off; the getter hides it as 0 and shows it once
        // the flag is set, with no second call of the setter.
        s.setLdapForceFail(1);
        ZavicLibrary::debug = false;
        EXPECT_EQ(s.getLdapForceFail(), 0);
        ZavicLibrary::debug = true;
        EXPECT_EQ(s.getLdapForceFail(), 1);
    });
}

TEST(CfgSettingsTest, ViewOnlyLocationDerivedFromInstallation) {
    runForked([] {
        FileTools::setPaths("/opt/vessolin/vessolin.connector", "vessolinapp");
        CfgSettings s;
        s.setViewOnlyLocation("");
        // The file name of the first path is dropped and the converter's relative path is added to
        // its folder. This first read is what fixes the value, so the order of the reads and
        // setPaths calls matters.
        EXPECT_EQ(s.getViewOnlyLocation(), "/opt/vessolin/doc_convert/pdftron/doconvert");
        FileTools::setPaths("/elsewhere/vessolin.connector", "vessolinapp");
        // Stored once derived.
        EXPECT_EQ(s.getViewOnlyLocation(), "/opt/vessolin/doc_convert/pdftron/doconvert");
    });
}

// A blocked folder hides everything below it, however the path is spelled.
TEST(CfgSettingsTest, BlockedPaths) {
    CfgSettings s;
    EXPECT_FALSE(s.isBlockedPath("/srv/Share/Secret"));
    s.addBlockPath("");
    EXPECT_TRUE(s.getBlockPaths().empty());
    s.addBlockPath("/srv/Share/Secret");
    s.addBlockPath("/SRV/share/secret/");  // the same folder
    // The second spelling adds no entry, and the list keeps the first one as it was written.
    EXPECT_EQ(s.getBlockPaths(), std::vector<std::string>{"/srv/Share/Secret"});
    // Paths are compared by whole segments after dots are resolved, with case, backslashes and
    // repeated slashes evened out. "/srv/Share/Public/../Secret/a" resolves to a path below the
    // blocked folder, while "/srv/Share/Secret/../Public" leads out of it. "SecretNot" shares the
    // leading text but is another segment, and ".." at the root stays at the root.
    const struct {
        const char* path;
        bool blocked;
    } cases[] = {
        {"/srv/share/secret", true},
        {"\\srv\\Share\\Secret\\", true},
        {"//srv///Share/Secret", true},
        {"/srv/Share/Secret/a", true},
        {"/srv/Share/Secret/a/b.txt", true},
        {"/srv/Share/Public/../Secret/a", true},
        {"/srv/Share/./Secret", true},
        {"/srv/Share/Secret/../Public", false},
        {"/srv/Share", false},
        {"/srv/Share/SecretNot", false},
        {"/srv/Share/Secre", false},
        {"/../srv/Share/Secret", true},
        {"/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(s.isBlockedPath(c.path), c.blocked) << c.path;
}

TEST(CfgSettingsTest, AccountsIgnoreCaseOfCodes) {
    CfgSettings s;
    EXPECT_EQ(s.addAccount(std::make_shared<CfgShare>("abc", "u1", "", "", "", "", "", "", 0, "")),
              "abc");
    // The return value is the code as given, even when an account with that code exists and
    // nothing is added. It does not tell whether the new record was stored.
    EXPECT_EQ(s.addAccount(std::make_shared<CfgShare>("Abc", "u2", "", "", "", "", "", "", 0, "")),
              "Abc");
    EXPECT_EQ(s.addShare("ABC", "u3", "", "", "", "", "", "", 0, ""), "ABC");
    ASSERT_EQ(s.getAccounts().size(), 1u);
    ASSERT_TRUE(s.findAccount("ABC"));
    // The first record wins: neither u2 nor u3 replaced its user.
    EXPECT_EQ(s.findAccount("ABC")->getUser(), "u1");
    // Part of a code does not match.
    EXPECT_FALSE(s.findAccount("ab"));
    EXPECT_TRUE(s.setAccountPassword("aBc", "new"));
    EXPECT_EQ(s.findAccount("abc")->getPassword(), "new");
    EXPECT_FALSE(s.setAccountPassword("none", "x"));
    s.removeCode("unknown");
    EXPECT_EQ(s.getAccounts().size(), 1u);
}

// removeCode drops the account's directory servers, and a record that
// another thread still holds stays usable after it left the list.
TEST(CfgSettingsTest, RemoveCodeDropsDirectoryServersAndKeepsHeldRecords) {
    runForked([] {
        CfgSettings s;
        s.addShare("dev-1", "u1", "", "", "", "", "", "", 0, "");
        s.addShare("dev-2", "u2", "", "", "", "", "", "", 0, "");
        LDAPManager* manager = LDAPManager::getInstance();
        // A server belongs to an account through its device id, which equals the account's code.
        auto mine = std::make_shared<LDAPServer>(DeviceID("dev-1"), "s1", "h", -1, false, "", "", "");
        auto theirs = std::make_shared<LDAPServer>(DeviceID("dev-2"), "s2", "h", -1, false, "", "", "");
        manager->addServer(mine, false);
        manager->addServer(theirs, false);

        std::shared_ptr<CfgShare> held = s.findAccount("DEV-1");
        ASSERT_TRUE(held);
        // Given in another case than stored, so both the account and its server must be matched
        // without regard to case. SettingsChange::removeAccount relies on this side effect when it
        // compares the server lists.
        s.removeCode("DEV-1");
        EXPECT_FALSE(s.findAccount("dev-1"));
        ASSERT_EQ(s.getAccounts().size(), 1u);
        EXPECT_EQ(held->getUser(), "u1");
        EXPECT_TRUE(held->addMount(CfgMount("srv", "", "", "u", "p", "d", 1)));

        ASSERT_EQ(manager->getServers().size(), 1u);
        EXPECT_EQ(manager->getServers()[0]->getSID(), "s2");
        // Whoever still holds the removed server can tell from this flag that it has left the
        // list; the other account's server is untouched.
        EXPECT_TRUE(mine->isRemoved());
        EXPECT_FALSE(theirs->isRemoved());
    });
}

}  // namespace
}  // namespace tov_shared

/*
 * Checks how settings travel between memory and the .vessolin-config file. The tests build a
 * TempInstall inside a forked child, prepare either the file or the in-memory settings, call init,
 * readSettings or writeSettings, and compare the other side. Settings and directory servers are
 * shared by the whole process, so a test sees only what was put there since the fork. TempInstall
 * has to come before the first read or write, because it sets the paths from which the file's
 * location is taken. Beyond the content, tests look at permission bits, the .tmp and .bad
 * neighbours, thread identity and the process's descriptor limit.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/User.h"
#include "common/ZavicLibrary.h"
#include "common/local_config.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/LogCapture.h"
#include "config/DataHandler.h"
#include "config/SMBConfig.h"
#include "config/tests/ConfigTestSupport.h"
#include "ldap/LDAPManager.h"

namespace tov_shared {
namespace {

// The program installs the directory layer's list before it reads the
// configuration; so do these tests, once per process.
const bool kDirectoryInstalled = (LDAPManager::installInSettings(), true);

using namespace testing_support;

// Hands out the process-wide object itself, so a change made through this reference is what the
// next writeSettings stores.
CfgSettings& settings() { return *DataHandler::getSettings(); }

// The state that fixtures/golden.ini describes.
void configureGolden() {
    // Every value here has its counterpart in the golden file, which is compared byte for byte.
    // Changing one means changing the fixture and the getters of the round trip too.
    CfgSettings& s = settings();
    s.setVersion("3.1.4");
    s.setPort(4100);
    s.setSslPort(4101);
    s.setBinding("ALL");
    s.setScheme("NAS");
    s.setFileMax(4096);
    s.setDeviceSerial("SN-0042");
    s.setValidate(90);
    s.setServerCache(7);
    s.setScript("tovutil.sh folders pc");
    s.setResourceScript("tovutil.sh resources");
    s.setSmbPath("/etc/samba/smb.conf,/etc/smb.conf");
    s.setAllowEdit(false);
    s.setMulticastDefaultOnly(true);
    s.setAuthorization("AUTHTEXT");
    s.setAuthPBK("UEJLCg==");
    s.setHmac("SE1BQw==");
    s.setViewOnlyLocation("/opt/vessolin/doc_convert/pdftron/doconvert");
    s.setViewOnlyInstances(2);
    s.setViewOnlyIdentifier("VO-1");
    s.setProxyPort(3128);
    s.setProxyServer("proxy.example.test");
    s.setProxyUser("puser");
    s.setProxyPassword("p-Secret");
    s.setProxyLocal(true);
    s.setProxyDetect(false);
    s.setProxyType(4);
    s.setRevisionPath("/var/lib/vessolin/revisions");
    s.setRedirectServerOverride("https://r.example.test");
    s.setDefaultDomain("WORKGROUP");
    s.setLoggingConsole(false);
    s.setLoggingLevel("INFO");
    s.setThumbnailsCacheSize(20971520);
    s.setMaxThumbSize(65536);
    s.setLdapRefresh(45);
    s.setLdapPageSize(500);
    s.setAntivirusEnabled(true);  // memory only: never written
    // The servers are held by the LDAP manager, not by the settings object, yet they are stored in
    // the same file. Both get -1 as port; the round trip expects the second, whose flag is true,
    // to report 636.
    LDAPManager* ldap = LDAPManager::getInstance();
    ldap->addServer(std::make_shared<LDAPServer>(DeviceID("dev-one"), "sid-a", "ldap1.example.test",
                                                 -1, false, "simple", "cn=reader,dc=example",
                                                 "l-Pass1"),
                    false);
    ldap->addServer(std::make_shared<LDAPServer>(DeviceID("dev-two"), "sid-b", "ldap2.example.test",
                                                 -1, true, "", "cn=other", ""),
                    false);
    // Deliberately not in alphabetical order: the round trip expects /srv, /home, /data in this
    // sequence, so a container that sorts its entries would be noticed.
    s.addBlockPath("/srv/Share/Secret");
    s.addBlockPath("/home/private");
    s.addBlockPath("/data/hidden");
    // The three accounts go from fully filled to nearly empty, and their codes differ in letter
    // case, which has to be kept. The number 2 passed here is not what a reader gets later: after
    // loading the golden file, getSecurity gives 3 for this account.
    s.addShare("CODE-ONE", "vtest_alice", "Alice-Pass-1", "", "dev-Pw1",
               "https://redirect.example.test", "https://translate.example.test",
               "https://pki.example.test", 2, "msp-1");
    s.addShare("code-two", "vtest_bob", "Bob-Pass-2", "LOCAL", "dev-Pw2", "", "", "", 0, "");
    s.addShare("Code-Three", "vtest_carol", "", "", "", "", "", "", 4, "");
}

TEST(DataHandlerTest, WritesTheGoldenLayoutPrivately) {
    runForked([] {
        TempInstall install;
        configureGolden();
        DataHandler::writeSettings();
        EXPECT_EQ(readWhole(install.configFile()), expandObfuscated(fixture("golden.ini")));
        EXPECT_EQ(permissionBits(install.configFile()), 0600u);
        // The writer fills a .tmp file and then renames it, so after a successful write no such
        // file may remain.
        EXPECT_FALSE(exists(install.configFile() + ".tmp"));
    });
}

// Loads the golden file and writes it straight back. Equal bytes at the end show that nothing was
// lost, reordered or reformatted; the getters in between catch a value that is misread and then
// written back in the same wrong way.
TEST(DataHandlerTest, GoldenFileRoundTrip) {
    runForked([] {
        TempInstall install;
        const std::string golden = expandObfuscated(fixture("golden.ini"));
        // The mode is loosened to 0644 right after this, so that the 0600 found at the end cannot
        // be a leftover of how the file was created.
        writeWhole(install.configFile(), golden);
        ::chmod(install.configFile().c_str(), 0644);
        ASSERT_TRUE(DataHandler::init());
        CfgSettings& s = settings();
        EXPECT_EQ(s.getPort(), 4100);
        EXPECT_EQ(s.getListMode(), "pc");
        EXPECT_EQ(s.getScriptCommand(), "tovutil.sh folders pc");
        EXPECT_FALSE(s.getAllowEdit());
        EXPECT_EQ(s.getProxyPassword(), "p-Secret");
        EXPECT_EQ(s.getProxyType(), 4);
        EXPECT_EQ(s.getLdapRefresh(), 45u);
        EXPECT_EQ(s.getBlockPaths(),
                  (std::vector<std::string>{"/srv/Share/Secret", "/home/private", "/data/hidden"}));
        const auto accounts = s.getAccounts();
        ASSERT_EQ(accounts.size(), 3u);
        EXPECT_EQ(accounts[0]->getCode(), "CODE-ONE");
        EXPECT_EQ(accounts[0]->getUserPassword(), "Alice-Pass-1");
        EXPECT_EQ(accounts[0]->getPassword(), "dev-Pw1");
        EXPECT_EQ(accounts[0]->getSecurity(), 3);
        EXPECT_EQ(accounts[1]->getUserDomain(), "LOCAL");
        EXPECT_EQ(accounts[2]->getCode(), "Code-Three");
        const auto servers = LDAPManager::getInstance()->getServers();
        ASSERT_EQ(servers.size(), 2u);
        EXPECT_EQ(servers[0]->getPassword(), "l-Pass1");
        EXPECT_EQ(servers[1]->getPort(), 636);
        // Reading the redirect override also sets this global in local_config, not just the field
        // of the settings object.
        EXPECT_EQ(local_config::OVERRIDE_REDIRECT_URL, "https://r.example.test");

        DataHandler::writeSettings();
        EXPECT_EQ(readWhole(install.configFile()), golden);
        EXPECT_EQ(permissionBits(install.configFile()), 0600u);  // was 0644
    });
}

// Covers a file that mixes old key names with current ones. Where both forms of a setting are
// present the current one has to win, whatever the old one holds.
TEST(DataHandlerTest, LegacyKeysAndTheCurrentFormWinning) {
    runForked([] {
        TempInstall install;
        writeWhole(install.configFile(), fixture("legacy.ini"));
        // Set before the read, as a command line option would be, and expected to be unchanged
        // after it. The redirect override is not touched here and therefore takes its value during
        // the read.
        local_config::OVERRIDE_TRANSLATE_URL = "https://cmdline.example.test";
        ASSERT_TRUE(DataHandler::readSettings(false));
        CfgSettings& s = settings();
        EXPECT_EQ(s.getVersion(), "0.9.0");
        EXPECT_EQ(s.getPort(), 6000);
        EXPECT_EQ(s.getSslPort(), 5001);
        EXPECT_EQ(s.getBinding(), "WAN");
        EXPECT_EQ(s.getScheme(), "nas");
        EXPECT_EQ(s.getListMode(), "pc");  // the script decides last
        EXPECT_FALSE(s.getAllowEdit());
        EXPECT_EQ(s.getValidate(), 120);  // legacy "abc" unreadable, current read
        EXPECT_EQ(s.getViewOnlyLocation(), "/current/doconvert");
        EXPECT_EQ(s.getViewOnlyInstances(), 1);
        EXPECT_EQ(s.getLdapPageSize(), 10);
        EXPECT_EQ(local_config::OVERRIDE_REDIRECT_URL, "https://override.example.test");
        EXPECT_EQ(local_config::OVERRIDE_TRANSLATE_URL, "https://cmdline.example.test");
        // Old keys are not damage: a file that could be read in this form may be rewritten later.
        EXPECT_FALSE(DataHandler::isWriteRefused());
    });
}

// Sections such as account1, account2 are looked up by counting from 1, and the count ends at the
// first number that is missing or unusable. Entries behind that point are not loaded, which is why
// one blocked path, one account and one server are left.
TEST(DataHandlerTest, NumberedSectionsStopAtTheFirstGap) {
    runForked([] {
        TempInstall install;
        writeWhole(install.configFile(), fixture("gaps.ini"));
        ASSERT_TRUE(DataHandler::readSettings(false));
        CfgSettings& s = settings();
        EXPECT_EQ(s.getPort(), 4008);  // equal ports are reset
        // Both ports return to their defaults together, 4008 and 4009, instead of only one of them
        // moving away from the clash.
        EXPECT_EQ(s.getSslPort(), 4009);
        EXPECT_EQ(s.getBlockPaths(), std::vector<std::string>{"/one"});
        const auto accounts = s.getAccounts();
        ASSERT_EQ(accounts.size(), 1u);
        EXPECT_EQ(accounts[0]->getCode(), "first");
        EXPECT_EQ(accounts[0]->getSecurity(), 3);
        const auto servers = LDAPManager::getInstance()->getServers();
        ASSERT_EQ(servers.size(), 1u);  // the second has no sid
        EXPECT_EQ(servers[0]->getPort(), 636);
    });
}

// The second account with a code already taken is ignored; it neither replaces the first nor ends
// the reading, so the account with another code is still loaded behind it.
TEST(DataHandlerTest, SameCodeTwiceRegistersTheFirst) {
    runForked([] {
        TempInstall install;
        writeWhole(install.configFile(), fixture("same-code.ini"));
        ASSERT_TRUE(DataHandler::readSettings(false));
        const auto accounts = settings().getAccounts();
        ASSERT_EQ(accounts.size(), 2u);
        EXPECT_EQ(accounts[0]->getUser(), "first");
        EXPECT_EQ(accounts[1]->getCode(), "other");
    });
}

// A damaged file keeps its pairings: a private copy beside it, and no write
// of the defaults over it for the rest of the run.
TEST(DataHandlerTest, UnreadableFileIsKeptAndNeverOverwritten) {
    // Two kinds of damage, a key given twice and a line that cannot be parsed, must lead to the
    // same result.
    for (const char* name : {"duplicate-key.ini", "broken-line.ini"}) {
        SCOPED_TRACE(name);
        // One child per file: the refusal to write lasts for the rest of the process and would
        // otherwise carry over into the second round.
        runForked([name] {
            TempInstall install;
            const std::string original = fixture(name);
            writeWhole(install.configFile(), original);
            // A port other than the default, so that finding 4008 after the failed init proves the
            // settings were reset and not merely left alone.
            settings().setPort(4321);
            EXPECT_FALSE(DataHandler::init());
            EXPECT_EQ(settings().getPort(), 4008);
            EXPECT_TRUE(settings().getAccounts().empty());
            EXPECT_TRUE(DataHandler::isWriteRefused());
            const std::string copy = install.configFile() + ".bad";
            EXPECT_EQ(readWhole(copy), original);
            EXPECT_EQ(permissionBits(copy), 0600u);

            // Gives the writer something new to store. It has to throw, not return quietly, so
            // that the caller learns the account was not saved, and the damaged file must keep its
            // exact bytes.
            settings().addShare("NEW", "u", "", "", "", "", "", "", 0, "");
            EXPECT_THROW(DataHandler::writeSettings(), std::exception);
            EXPECT_EQ(readWhole(install.configFile()), original);
        });
    }
}

// A missing file gives false here just as a damaged one does from init; isWriteRefused tells the
// two apart. Without a file there is nothing to protect, so no .bad copy is made and the first
// write goes ahead.
TEST(DataHandlerTest, MissingFileIsAFreshInstallation) {
    runForked([] {
        TempInstall install;
        EXPECT_FALSE(DataHandler::readSettings(false));
        EXPECT_FALSE(DataHandler::isWriteRefused());
        EXPECT_FALSE(exists(install.configFile() + ".bad"));
        settings().addShare("FIRST", "u", "", "", "", "", "", "", 0, "");
        DataHandler::writeSettings();
        // The searched text spans two lines, so it also demands that code is the first key of the
        // section.
        EXPECT_NE(readWhole(install.configFile()).find("[account1]\ncode=FIRST\n"), std::string::npos);
        EXPECT_EQ(permissionBits(install.configFile()), 0600u);
    });
}

// Section numbers are not stored with an entry but follow from its position at the time of
// writing. After AAA is removed, BBB moves from account2 to account1 and its server from
// ldap-server2 to ldap-server1, and no section with the old number may survive in the file.
TEST(DataHandlerTest, RemovalRenumbersSections) {
    runForked([] {
        TempInstall install;
        CfgSettings& s = settings();
        s.addShare("AAA", "u1", "", "", "", "", "", "", 0, "");
        s.addShare("BBB", "u2", "", "", "", "", "", "", 0, "");
        LDAPManager::getInstance()->addServer(
            std::make_shared<LDAPServer>(DeviceID("AAA"), "s1", "h1", -1, false, "", "", ""), false);
        LDAPManager::getInstance()->addServer(
            std::make_shared<LDAPServer>(DeviceID("BBB"), "s2", "h2", -1, false, "", "", ""), false);
        DataHandler::writeSettings();
        // Makes sure the second section existed at first; otherwise its absence after the removal
        // would prove nothing.
        ASSERT_NE(readWhole(install.configFile()).find("[account2]"), std::string::npos);
        // Lower case on purpose: codes are matched without regard to case. The call also has to
        // drop the directory server that carries the same device ID, although the LDAP manager
        // holds it.
        s.removeCode("aaa");
        DataHandler::writeSettings();
        const std::string text = readWhole(install.configFile());
        EXPECT_NE(text.find("[account1]\ncode=BBB\n"), std::string::npos);
        EXPECT_EQ(text.find("[account2]"), std::string::npos);
        EXPECT_NE(text.find("[ldap-server1]\ndid=BBB\nsid=s2\n"), std::string::npos);
        EXPECT_EQ(text.find("[ldap-server2]"), std::string::npos);
        EXPECT_EQ(text.find("[filters]"), std::string::npos);
        // No force-fail value was set in this test, and the writer leaves the key out instead of
        // storing a default for it.
        EXPECT_EQ(text.find("forcefail"), std::string::npos);
    });
}

TEST(DataHandlerTest, ForceFailWrittenOnlyWhenSet) {
    runForked([] {
        TempInstall install;
        // The flag has to be set before the write, since it decides which file name is used. It is
        // global, so only the forked child keeps it from reaching other tests.
        ZavicLibrary::debug = true;
        settings().setLdapForceFail(3);
        DataHandler::writeSettings();
        // Debug mode writes the "-debug" file.
        const std::string text = readWhole(install.dir + "/.vessolin-config-debug");
        // The match covers the heading and three lines in a row, so it fixes the key order as
        // well. The values 30 and 200 are the defaults, as only the force-fail number was set.
        EXPECT_NE(text.find("[ldap]\nrefresh=30\npagesize=200\nforcefail=3\n"), std::string::npos);
        EXPECT_FALSE(exists(install.configFile()));
    });
}

// A value cannot add lines (keys, sections) to the file.
TEST(DataHandlerTest, LineBreaksCannotInjectSections) {
    // Traces a value holding two line feeds and a final carriage return. Read back, the line feeds
    // have become spaces and the carriage return is gone, so "[account1]" is plain text inside one
    // value and no account appears.
    runForked([] {
        TempInstall install;
        settings().setHostOverride("evil\n[account1]\ncode=INJECTED\r");
        DataHandler::writeSettings();
        // Clears memory first, so that the host override and accounts checked below can only come
        // from the file.
        settings().reset();
        ASSERT_TRUE(DataHandler::readSettings(false));
        EXPECT_TRUE(settings().getAccounts().empty());
        EXPECT_EQ(settings().getHostOverride(), "evil [account1] code=INJECTED");
    });
}

// The write runs as the process even when the thread acts for an account,
// and the thread carries the account's identity again afterwards.
uid_t threadFsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
// These calls return the previous ID whether or not they succeed, and -1 is not a valid ID, so
// passing it reads the value without changing it. On Linux the filesystem IDs belong to the
// calling thread, so both helpers must run on the thread being examined.
gid_t threadFsgid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

// The expected owner is the process's effective user, which is root in both callers because they
// skip otherwise. A failing ASSERT_EQ leaves only this helper, not the test that called it.
void expectRootOwnedPrivateFile(const std::string& path) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Root is needed because only a privileged process may switch its filesystem IDs to those of
// another account.
bool haveFixtureUsers() { return ::getpwnam("vtest_alice") != nullptr && ::geteuid() == 0; }

// Writes while the thread acts for alice. The file must still end up owned by the process, and the
// thread must hold alice's IDs again after a successful write as well as after one that throws.
TEST(DataHandlerTest, WriteFromAnImpersonatingThread) {
    if (!haveFixtureUsers()) GTEST_SKIP() << "needs root and the fixture users (scripts/make-fixtures.sh)";
    runForked([] {
        TempInstall install;  // a 0700 folder of root's: the account cannot write there
        User alice("vtest_alice", "Alice-Pass-1", "", false);
        ASSERT_TRUE(alice.isAuthenticated());
        const uid_t aliceUid = alice.getUid();
        settings().addShare("C1", "vtest_alice", "", "", "", "", "", "", 0, "");
        // A separate thread takes the account's identity, so the main thread stays root for the
        // final check of the file. The lambda borrows alice and install by reference, which is
        // fine as long as the join comes before they go out of scope.
        std::thread worker([&] {
            alice.impersonate();
            // Guards the checks that follow: if the switch had not worked, they would compare root
            // with root. A failing ASSERT inside the lambda ends only the lambda.
            ASSERT_EQ(threadFsuid(), aliceUid);
            EXPECT_NO_THROW(DataHandler::writeSettings(&alice));
            EXPECT_EQ(threadFsuid(), aliceUid);
            EXPECT_EQ(threadFsgid(), alice.getGid());

            // A failing write gives the identity back too, and frees the lock.
            FileTools::setPaths(install.dir + "/missing/vessolin.connector", "vessolinapp");
            EXPECT_THROW(DataHandler::writeSettings(&alice), std::exception);
            EXPECT_EQ(threadFsuid(), aliceUid);
            FileTools::setPaths(install.dir + "/vessolin.connector", "vessolinapp");
            // Would hang if the throwing call before it had kept the lock, and would fail if that
            // call had left a lasting refusal to write.
            EXPECT_NO_THROW(DataHandler::writeSettings(&alice));
            User::revertThreadIdentity();
        });
        worker.join();
        expectRootOwnedPrivateFile(install.configFile());
    });
}

// The same without PAM: the thread takes the account's ids itself and
// names no account; the write still runs as the process.
TEST(DataHandlerTest, WriteFromASwitchedThreadWithoutAccount) {
    if (!haveFixtureUsers()) GTEST_SKIP() << "needs root and the fixture users (scripts/make-fixtures.sh)";
    runForked([] {
        TempInstall install;
        // getpwnam returns a pointer to storage that a later lookup may overwrite, so both IDs are
        // copied before anything else runs.
        const struct passwd* pw = ::getpwnam("vtest_alice");
        ASSERT_NE(pw, nullptr);
        const uid_t uid = pw->pw_uid;
        const gid_t gid = pw->pw_gid;
        std::thread worker([&] {
            ::setfsgid(gid);
            ::setfsuid(uid);
            ASSERT_EQ(threadFsuid(), uid);
            // With no account given, the thread's own filesystem IDs are the only record of which
            // identity has to be put back after the write.
            EXPECT_NO_THROW(DataHandler::writeSettings());
            EXPECT_EQ(threadFsuid(), uid);
            EXPECT_EQ(threadFsgid(), gid);
            ::setfsuid(::geteuid());
            ::setfsgid(::getegid());
        });
        worker.join();
        expectRootOwnedPrivateFile(install.configFile());
    });
}

// A process killed between writing the new file and renaming it leaves the
// old file whole; the next write cleans up and succeeds.
TEST(DataHandlerTest, CrashBeforeRenameLeavesTheOldFileWhole) {
    // Commits one account, lets a second process die in the middle of the next write, and then
    // checks three things: the old file is unchanged, the unfinished one is private, and a
    // leftover .tmp does not stand in the way of a new write.
    runForked([] {
        TempInstall install;
        settings().addShare("OLD", "u", "", "", "", "", "", "", 0, "");
        DataHandler::writeSettings();
        const std::string before = readWhole(install.configFile());

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(30);
            // The child works on its own copy of memory, so this account never reaches the parent,
            // which has to add it again further down.
            settings().addShare("NEW", "u", "", "", "", "", "", "", 0, "");
            // The hook runs when the new content is in the .tmp file but not yet renamed. SIGKILL
            // cannot be caught, so no handler or destructor gets a chance to tidy up, just as in a
            // real crash.
            DataHandler::setBeforeReplaceHook([](const std::string&) { ::raise(SIGKILL); });
            try {
                DataHandler::writeSettings();
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Only death by SIGKILL counts. If the hook were never called the child would reach
        // _exit(0), and if it hung the alarm would end it with SIGALRM; both fail here and print
        // the status.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(readWhole(install.configFile()), before);
        EXPECT_TRUE(exists(install.configFile() + ".tmp"));  // the half-done write
        EXPECT_EQ(permissionBits(install.configFile() + ".tmp"), 0600u);

        settings().addShare("NEW", "u", "", "", "", "", "", "", 0, "");
        DataHandler::writeSettings();
        EXPECT_NE(readWhole(install.configFile()).find("code=NEW"), std::string::npos);
        EXPECT_FALSE(exists(install.configFile() + ".tmp"));
    });
}

// The writer does not create the folder but throws. The second half shows that such a failure is
// not remembered: once the path is right again, the same settings can be written, unlike after a
// damaged file.
TEST(DataHandlerTest, WriteIntoAMissingFolderFailsLoudly) {
    runForked([] {
        TempInstall install;
        FileTools::setPaths(install.dir + "/missing/vessolin.connector", "vessolinapp");
        EXPECT_THROW(DataHandler::writeSettings(), std::exception);
        FileTools::setPaths(install.dir + "/vessolin.connector", "vessolinapp");
        EXPECT_NO_THROW(DataHandler::writeSettings());
        EXPECT_TRUE(exists(install.configFile()));
    });
}

// What the reader drops is named once at WARNING; the fallbacks stand and
// nothing the writer writes is ever named.
TEST(DataHandlerTest, DroppedKeysAndValuesAreNamedOnce) {
    runForked([] {
        LogCapture& log = LogCapture::instance();
        TempInstall install;
        writeWhole(install.configFile(), fixture("dropped.ini"));
        // An untouched settings object supplies the expected fallback for validate, so the test
        // need not repeat that default as a number.
        const CfgSettings defaults;
        // The mark must directly precede the read, because the counts below are taken from the
        // text logged since then.
        log.mark();
        ASSERT_TRUE(DataHandler::readSettings(false));
        const std::string lines = log.text();
        const std::string file = "file=" + install.configFile();
        // The first entry has an empty section because its key stands before any heading, and
        // account3 is reported because the numbering had already ended before it. Values are
        // judged as a whole: "12x" is not read as 12 but replaced by the default.
        const std::string expected[] = {
            "Configuration key dropped, not known: " + file + ", section=, key=colour, line=2",
            "Configuration key dropped, not known: " + file + ", section=vessolin, key=prot, line=6",
            "Configuration key dropped, not known: " + file + ", section=account3, key=code, line=16",
            "Configuration key dropped, not known: " + file + ", section=extras, key=thing, line=18",
            "Configuration value dropped: key=vessolin.allow-edit, value=\"maybe\" is not a flag, using true",
            "Configuration value dropped: key=vessolin.validate, value=\"12x\" is not a 64-bit number, using " +
                std::to_string(defaults.getValidate()),
            "Configuration value dropped: key=logging.console, value=\"yes\" is not a flag, using true",
            "Configuration value dropped: key=account1.security, value=\"high\" is not a 32-bit number, using 0",
        };
        // Each message has to appear exactly once. The totals of four and four after the loop are
        // needed too, since they would expose an additional message that is not in the list.
        for (const std::string& line : expected) EXPECT_EQ(countOf(lines, line), 1u) << line << "\n" << lines;
        EXPECT_EQ(countOf(lines, "Configuration key dropped"), 4u) << lines;
        EXPECT_EQ(countOf(lines, "Configuration value dropped"), 4u) << lines;
        CfgSettings& s = settings();
        EXPECT_EQ(s.getPort(), 4100);
        EXPECT_EQ(s.getVersion(), "1.0");
        EXPECT_TRUE(s.getAllowEdit());
        EXPECT_EQ(s.getValidate(), defaults.getValidate());
        ASSERT_EQ(s.getAccounts().size(), 1u);
        EXPECT_EQ(s.getAccounts()[0]->getSecurity(), 0);

        // A file as the agent writes it names nothing.
        configureGolden();
        DataHandler::writeSettings();
        settings().reset();
        log.mark();
        ASSERT_TRUE(DataHandler::readSettings(false));
        // "Configuration " begins both kinds of message, so a count of zero rules out dropped keys
        // and dropped values alike.
        EXPECT_EQ(countOf(log.text(), "Configuration "), 0u) << log.text();
    });
}

// Goes through the three cases of the early logging read in one process: no file, a good file, a
// broken file. The steps build on each other, as the last one relies on the level set by the
// second.
TEST(DataHandlerTest, EarlyLoggingSettings) {
    runForked([] {
        TempInstall install;
        DataHandler::readLoggingSettings();  // no file: defaults
        EXPECT_TRUE(settings().getLoggingConsole());
        EXPECT_TRUE(settings().getLoggingFile());
        EXPECT_EQ(settings().getLoggingLevel(), "INFO");
        // Flags are accepted as words and as digits: false for the console, 1 for the file.
        writeWhole(install.configFile(), "[logging]\nconsole=false\nfile=1\nlevel=WARNING\n");
        DataHandler::readLoggingSettings();
        EXPECT_FALSE(settings().getLoggingConsole());
        EXPECT_TRUE(settings().getLoggingFile());
        EXPECT_EQ(settings().getLoggingLevel(), "WARNING");
        // The level given twice makes the file unreadable. Neither ERROR nor INFO may be taken
        // over; WARNING from the step before stays, whereas init would have reset the settings.
        writeWhole(install.configFile(), "[logging]\nlevel=ERROR\nlevel=INFO\n");
        DataHandler::readLoggingSettings();  // broken: silent, unchanged
        EXPECT_EQ(settings().getLoggingLevel(), "WARNING");
    });
}

// Reading applies file-max to the process itself, to the soft and the hard limit. An unprivileged
// process cannot raise a lowered hard limit again, one more reason to do this in a child.
TEST(DataHandlerTest, FileDescriptorLimit) {
    runForked([] {
        TempInstall install;
        writeWhole(install.configFile(), "[vessolin]\nfile-max=1024\n");
        ASSERT_TRUE(DataHandler::readSettings(false));
        struct rlimit limit;
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        EXPECT_EQ(limit.rlim_cur, 1024u);
        EXPECT_EQ(limit.rlim_max, 1024u);
    });
}

// Puts a small script named smbd first in PATH and looks at what the query makes of its output. A
// path that is printed but does not exist is still handed back, although the result is false;
// output without the CONFIGFILE line gives false and an empty path.
TEST(DataHandlerTest, SambaConfigPathFromSmbd) {
    const struct {
        const char* output;  // what the stand-in smbd prints
        bool existing;       // whether the named file is made
        bool result;
        bool pathExpected;
    } cases[] = {
        {"   CONFIGFILE: %s\n", true, true, true},
        {"CONFIGFILE: %s\n", false, false, true},
        {"nothing here\n", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        runForked([&c] {
            TempInstall install;
            const std::string conf = install.dir + "/smb.conf";
            if (c.existing) writeWhole(conf, "[global]\n");
            // The %s in a row is filled in here with the private folder's path and never reaches a
            // printf format, as the script prints the finished line as an argument.
            std::string line = c.output;
            const size_t mark = line.find("%s");
            if (mark != std::string::npos) line.replace(mark, 2, conf);
            const std::string bin = install.dir + "/bin";
            ::mkdir(bin.c_str(), 0700);
            writeWhole(bin + "/smbd", "#!/bin/sh\nprintf '%s' '" + line + "'\n");
            ::chmod((bin + "/smbd").c_str(), 0700);
            ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
            // A value that must not survive: the third case expects it to be cleared even though
            // nothing was found.
            std::string path = "stale";
            EXPECT_EQ(SMBConfig::querySambaConfigPath(path), c.result);
            EXPECT_EQ(path, c.pathExpected ? conf : std::string());
        });
    }
}

// The default password is never written, a changed one only in its stored form. The test then
// follows the changed value through read, rewrite and read again.
TEST(DataHandlerTest, KeyPasswordIsWrittenObfuscatedOnlyWhenChanged) {
    runForked([] {
        TempInstall install;
        EXPECT_EQ(CfgSettings::DEFAULT_SSL_KEY_PASSWORD, settings().getSslKeyPassword());
        DataHandler::writeSettings();
        EXPECT_EQ(std::string::npos, readWhole(install.configFile()).find("ssl-key-password"));
        settings().setSslKeyPassword("Key-Pass-9");
        DataHandler::writeSettings();
        const std::string text = readWhole(install.configFile());
        EXPECT_NE(std::string::npos, text.find("ssl-key-password=" + PasswordObfuscation::obfuscate("Key-Pass-9")));
        // Searches the whole file, so the plain text may not turn up under another key either.
        EXPECT_EQ(std::string::npos, text.find("Key-Pass-9"));
        // Overwrites the value in memory, so that getting Key-Pass-9 after init proves it came
        // from the file.
        settings().setSslKeyPassword("other");
        ASSERT_TRUE(DataHandler::init());
        EXPECT_EQ("Key-Pass-9", settings().getSslKeyPassword());
        // A password that was loaded has to count as changed just like one that was set. If this
        // write left the key out, the init after it would fall back to the default.
        DataHandler::writeSettings();  // a later rewrite keeps it
        ASSERT_TRUE(DataHandler::init());
        EXPECT_EQ("Key-Pass-9", settings().getSslKeyPassword());
    });
}

}  // namespace
}  // namespace tov_shared

// The desktop share list with a fixture account (scripts/make-fixtures.sh),
// real folders and a real shares.lst in a temporary application folder. The
// folders command is a recording tovutil.sh that publishes "next.lst" as the
// share list when the test left one. Every case runs in a forked child: the
// application path, the settings and the network-tool probe are
// process-wide.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <boost/filesystem.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/DesktopShares.h"
#include "agent/DeviceAdapter.h"
#include "common/FileTools.h"
#include "common/StringTools.h"
#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/LogCapture.h"
#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"
#include "config/CfgSettings.h"
#include "config/DataHandler.h"
#include "network/NetworkTools.h"
#include "network/ServerCache.h"
#include "network/ShareCache.h"
#include "shared/lightAPI/ResourceType.h"
#include "common/tests/CaseNames.h"

namespace tov_shared {
namespace {

using testing_support::readAll;
using testing_support::runForked;
using testing_support::TempDir;
using testing_support::writeText;

// These four must agree with the fixture account: the password has to authenticate it, kHome is
// what "%home" expands to, and kFullName is what the folders command receives after "user=".
const char* const kUser = "vtest_carol";
const char* const kPassword = "Carol-Pass-4";
const char* const kHome = "/home/vtest_carol";
const char* const kFullName = "Test carol";

// Logs each run's arguments on one line, then publishes next.lst.
const char* const kFoldersScript =
    "#!/bin/sh\n"
    "d=\"$(dirname \"$0\")\"\n"
    "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$d/runs.log\"; done\n"
    "echo >> \"$d/runs.log\"\n"
    "if [ -f \"$d/next.lst\" ]; then cp \"$d/next.lst\" \"$d/shares.lst\"; fi\n";

// The device whose roots the base list reads: the adapter's own "Computer".
class TestDevice : public DeviceAdapter {
public:
    explicit TestDevice(User* user) : DeviceAdapter(nullptr, "test", user, nullptr, nullptr, DeviceID()) {}
    std::string getDeviceName(User*) override { return "test"; }
};

// create_directories leaves the mode to the umask, so the chmod opens the folder to the fixture
// account. Parents created on the way, such as "blocked" for "blocked/sub", keep the mode the
// umask gave them.
void makeFolder(const std::string& path) {
    boost::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0755);
}

// A line counts once its newline is seen: "a\nb" gives just "a", "a\n\n" gives "a" and an empty
// string, and an empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

// The temporary tree is built in the parent process and shared with the forked children through
// the file system, while settings changed in a child end with it. A test that forks several
// children therefore has to clean up the files between them.
class DesktopSharesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!::getpwnam(kUser)) GTEST_SKIP() << "fixture account " << kUser << " missing";
        // The account looks at the folders once the script has run.
        ::chmod(dir.path.c_str(), 0755);
        // The application folder is one level below dir on purpose: dir then plays the
        // installation folder, where the network cases put arp-scan.
        app = dir / "app";
        makeFolder(app);
        makeFolder(dir / "tmp");
        // The script finds its folder through $0, so runs.log, next.lst and shares.lst all sit
        // beside it in app.
        writeText(app + "/tovutil.sh", kFoldersScript);
        ::chmod((app + "/tovutil.sh").c_str(), 0755);
        // One folder with a file and one without, to tell apart what hideEmpty does; "blocked/sub"
        // lies below the path that a test blocks.
        makeFolder(dir / "full");
        writeText(dir / "full/a.txt", "a");
        makeFolder(dir / "empty");
        makeFolder(dir / "blocked/sub");
        // An existing empty Samba file: no rules, and no question to the
        // machine's Samba about its own.
        writeText(dir / "no-smb.conf", "");
    }

    // Runs body in a child whose application folder is app and whose
    // settings are the defaults with a working folders command.
    void inChild(const std::function<void(User&)>& body) {
        // The settings are reset first and then filled, since a later reset would drop the script
        // and the Samba path again. A body that needs other values sets them after this.
        runForked([&] {
            tov_shared::testing_support::useAppFolder(app);
            ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
            CfgSettings* settings = DataHandler::getSettings();
            settings->reset();
            settings->setScript("tovutil.sh folders pc");
            settings->setSmbPath(dir / "no-smb.conf");
            User user(kUser, kPassword, "", false);
            // An ASSERT inside a lambda leaves the lambda, so body does not run when the login
            // fails.
            ASSERT_TRUE(user.isAuthenticated());
            body(user);
        });
    }

    // A new list for the device, generated as the adapter does it; the
    // thread gets the process's identity back for the test's own files.
    static std::vector<std::string> generate(DesktopShares& shares, IDeviceListener* device) {
        // Setting the device is what builds the list; there is no separate call to generate it,
        // and labelsOf just reads the result.
        shares.setDevice(device);
        User::revertThreadIdentity();
        return labelsOf(shares);
    }
    // Rebuilds the list of the same object, which keeps its memory of when the folders command
    // last ran. A new DesktopShares starts without that memory.
    static std::vector<std::string> regenerate(DesktopShares& shares) {
        shares.regenerate();
        User::revertThreadIdentity();
        return labelsOf(shares);
    }
    // Joins label and alternate label with a bar, so an entry without "alt" ends in one: "First|"
    // against "vtest_carol files|.full".
    static std::vector<std::string> labelsOf(const DesktopShares& shares) {
        std::vector<std::string> out;
        for (const Share& s : shares.getShares()) out.push_back(s.getLabel() + "|" + s.getAlternateLabel());
        return out;
    }
    // What the list falls back to without a usable shares.lst. The order is part of the
    // expectation, with Network in second place when shown, and Devices depends on whether the
    // machine running the test has /media.
    static std::vector<std::string> fixedList(bool network) {
        std::vector<std::string> list = {"Computer|"};
        if (network) list.push_back("Network|");
        list.push_back(std::string("Home|.") + kUser + "'s Home");
        if (boost::filesystem::is_directory("/media")) list.push_back("Devices|.Devices");
        return list;
    }
    // One string for each run of the script, with every argument in its own brackets, so
    // "[user=Test carol]" shows that the full name arrived as a single argument.
    std::vector<std::string> runs() const { return linesOf(readAll(app + "/runs.log")); }
    // Nothing is escaped, and extra is pasted in as it stands, so it must begin with a comma, as
    // in ",\"hideEmpty\":false".
    std::string entry(const std::string& name, const std::string& path, const std::string& extra = "") const {
        return "{\"name\":\"" + name + "\",\"path\":\"" + path + "\"" + extra + "}";
    }

    TempDir dir;
    std::string app;
};

TEST_F(DesktopSharesTest, FoldersCommandRunsBeforeTheFileIsReadAndNotAgainWithinThirtySeconds) {
    inChild([&](User& user) {
        TestDevice device(&user);
        // No shares.lst exists yet. The entry "First" can reach the list only if the script ran,
        // copied next.lst into place, and the file was read after that.
        writeText(app + "/next.lst", "{\"shares\":[" + entry("First", dir / "full") + "]}");
        DesktopShares shares(&user);
        EXPECT_EQ(generate(shares, &device), std::vector<std::string>{"First|"})
            << "the new list ran the command before it read the file";
        // The first two arguments come from the configured "tovutil.sh folders pc"; the user
        // argument is added to them by the code under test.
        const std::string args = std::string("[folders][pc][user=") + kFullName + "]";
        EXPECT_EQ(runs(), std::vector<std::string>{args});

        // Read again, but the command waits its 30 seconds.
        writeText(app + "/next.lst", "{\"shares\":[" + entry("Next", dir / "full") + "]}");
        // The two files differ so that the result tells what happened: a second run of the script
        // would copy "Next" over "Edited". Getting "Edited" shows that the file was read again
        // without the command.
        writeText(app + "/shares.lst", "{\"shares\":[" + entry("Edited", dir / "full") + "]}");
        EXPECT_EQ(regenerate(shares), std::vector<std::string>{"Edited|"});
        EXPECT_EQ(runs().size(), 1u);

        // Every new list starts as never run.
        DesktopShares another(&user);
        // The new object runs the script at once, although the first one ran it moments ago. The
        // copy replaces "Edited" with "Next", and runs.log gains its second line.
        EXPECT_EQ(generate(another, &device), std::vector<std::string>{"Next|"});
        EXPECT_EQ(runs(), (std::vector<std::string>{args, args}));
    });
}

TEST_F(DesktopSharesTest, ListFileOrFixedList) {
    // An empty shares array is a valid answer and gives an empty list. The fixed list stands in
    // when the file is missing, cannot be parsed or has no shares member; the member's name is
    // matched without regard to case.
    struct Case {
        const char* what;
        const char* text;  // null: no file
        bool fixed;
    } cases[] = {
        {"empty shares array", "  {\"shares\": []}\n", false},
        {"member name in capitals", "{\"SHARES\": []}", false},
        {"no shares member", "{\"other\": []}", true},
        {"syntax error", "{\"shares\": [", true},
        {"not JSON", "not json", true},
        {"no file", nullptr, true},
    };
    for (const Case& c : cases) {
        inChild([&](User& user) {
            // All cases share one temporary tree, so the broken file that the previous case wrote
            // at its end has to go first, above all for the case without a file.
            boost::filesystem::remove(app + "/shares.lst");
            if (c.text) writeText(app + "/shares.lst", c.text);
            TestDevice device(&user);
            DesktopShares shares(&user);
            const std::vector<std::string> expected =
                c.fixed ? fixedList(false) : std::vector<std::string>();
            EXPECT_EQ(generate(shares, &device), expected) << c.what;
            // A broken file after any of these gives the fixed list, once.
            writeText(app + "/shares.lst", "{\"shares\": [" + entry("A", dir / "full") + ",{\"x\":");
            // Entry "A" is complete before the text breaks off, yet it must not show up: a file
            // that fails to parse contributes nothing, and the fixed list replaces the earlier
            // entries instead of being added to them.
            EXPECT_EQ(regenerate(shares), fixedList(false)) << c.what;
        });
    }
}

TEST_F(DesktopSharesTest, EntriesAreExpandedCheckedAndFiltered) {
    inChild([&](User& user) {
        // The folder on disk is "blocked", so the capitals check that the match ignores case, and
        // the entry for "blocked/sub" checks that a blocked path covers what lies below it.
        DataHandler::getSettings()->addBlockPath(dir / "BLOCKED");
        // Ten entries go in and five come out. Hidden goes because an empty folder is hidden
        // unless hideEmpty is false; Relative, Missing, A file and Blocked set it to false, so
        // each is dropped for its own reason and not for being empty.
        writeText(app + "/shares.lst",
                  "{\"shares\": [" + entry("%name files", dir / "full", ",\"alt\":\".%1\",\"icon\":\"documents\"") +
                      "," + entry("Hidden", dir / "empty") + "," +
                      entry("Shown", dir / "empty", ",\"hideEmpty\":false") + "," +
                      entry("Relative", "full", ",\"hideEmpty\":false") + "," +
                      entry("Missing", dir / "nothing", ",\"hideEmpty\":false") + "," +
                      entry("A file", dir / "full/a.txt", ",\"hideEmpty\":false") + "," +
                      entry("Blocked", dir / "blocked/sub", ",\"hideEmpty\":false") + "," +
                      entry("Home of %name", "%home", ",\"alt\":\"%1\",\"hideEmpty\":false") + "," +
                      entry("Media", "upnp://", ",\"icon\":\"UPNP\"") + "," +
                      entry("Reports", "rpt://", ",\"icon\":\"reports\"") + "]}");
        TestDevice device(&user);
        DesktopShares shares(&user);
        // "%name" becomes the account name and "%1" the last component of the entry's path: ".%1"
        // with dir/full gives ".full", and "%1" with "%home" gives "vtest_carol", so the path is
        // expanded before "%1" is taken from it.
        const std::vector<std::string> expected = {std::string(kUser) + " files|.full", "Shown|",
                                                   std::string("Home of ") + kUser + "|" + kUser,
                                                   "Media|", "Reports|"};
        EXPECT_EQ(generate(shares, &device), expected);
        const std::vector<Share> list = shares.getShares();
        // Has to be fatal, since the checks below use fixed positions in the list.
        ASSERT_EQ(list.size(), expected.size());
        EXPECT_EQ(list[0].getType(), ResourceType::DOCUMENTS);
        EXPECT_EQ(list[0].getPath(), dir / "full");
        EXPECT_EQ(list[2].getPath(), kHome);
        EXPECT_EQ(list[3].getType(), ResourceType::UPNP);
        EXPECT_EQ(list[4].getType(), ResourceType::REPORTS);
        // This call gets a text and no path, so "%1" stays as it is while the other two are
        // replaced.
        EXPECT_EQ(shares.expandShareName("%name:%home:%1"), std::string(kUser) + ":" + kHome + ":%1");
    });
}

TEST_F(DesktopSharesTest, ServersAndSharesCollectionsComeFromTheCaches) {
    inChild([&](User& user) {
        // The server collection is asked for twice, in different case, to show that collections
        // keep their place in the file and that a repeated one is not filtered out. The name given
        // beside a collection has no effect.
        writeText(app + "/shares.lst",
                  "{\"shares\": [{\"collection\":\"servers\",\"name\":\"ignored\"},"
                  "{\"collection\":\"Shares\"},{\"collection\":\"SERVERS\"}]}");
        TestDevice device(&user);
        // The unique_ptrs keep ownership and the list gets raw pointers. Both caches are declared
        // before shares, so they are destroyed after it.
        auto servers = std::make_unique<ServerCache>(&device);
        servers->fill({"ALPHA", "beta"});
        auto local = std::make_unique<ShareCache>(&device);
        LightResourceInfo pub("pub", "pub", true, -1, 0, "", {}, false, 0, false);
        LightResourceInfo music("music", "music", true, -1, 0, "", {}, false, 0, false);
        // The icon type of a cached share becomes the type of its entry; pub is left alone and is
        // expected as DEFAULT.
        music.setIconType(ResourceType::MUSIC);
        local->fill({pub, music});

        DesktopShares shares(&user);
        shares.setServerCache(servers.get());
        shares.setShareCache(local.get());
        generate(shares, &device);
        const std::string host = FileTools::getHostName();
        struct Expected {
            std::string label, path, alt;
            int32_t type;
        } expected[] = {
            {"ALPHA", "smb://ALPHA", "ALPHA", ResourceType::SERVER},
            {"beta", "smb://beta", "beta", ResourceType::SERVER},
            {"pub", "smb://" + host + "/pub", "pub", ResourceType::DEFAULT},
            {"music", "smb://" + host + "/music", "music", ResourceType::MUSIC},
            {"ALPHA", "smb://ALPHA", "ALPHA", ResourceType::SERVER},
            {"beta", "smb://beta", "beta", ResourceType::SERVER},
        };
        const std::vector<Share> list = shares.getShares();
        // Fatal, because the loop uses the same index for expected, which has six elements.
        ASSERT_EQ(list.size(), sizeof(expected) / sizeof(expected[0]));
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].getLabel(), expected[i].label) << i;
            EXPECT_EQ(list[i].getPath(), expected[i].path) << i;
            EXPECT_EQ(list[i].getAlternateLabel(), expected[i].alt) << i;
            EXPECT_EQ(list[i].getType(), expected[i].type) << i;
        }

        // Without caches the collections add nothing.
        shares.setServerCache(nullptr);
        shares.setShareCache(nullptr);
        EXPECT_TRUE(regenerate(shares).empty());
        local->shutdown();
        servers->shutdown();
    });
}

// The Samba fixture of the configuration tests, with its folders.
class DesktopSharesSambaTest : public DesktopSharesTest {
protected:
    void SetUp() override {
        DesktopSharesTest::SetUp();
        // The skip in the base class returns from its own SetUp and not from this one. Without
        // this check the code below would run on a tree that was not prepared.
        if (IsSkipped()) return;
        const std::string fixtures = std::string(PROJECT_SOURCE_DIR) + "/config/tests/fixtures/smb/";
        smb = dir / "smb";
        makeFolder(smb);
        for (const char* name : {"smb.conf", "global-extra.conf", "smb.vtest_alice.conf", "loop.conf"}) {
            // "@DIR@" in the fixtures stands for the folder that holds them, so the paths in the
            // copied files lead into this test's temporary tree.
            writeText(smb + "/" + name, StringTools::replaceAll(readAll(fixtures + name), "@DIR@", smb));
        }
        // Each folder gets a file so that no share is empty; the same a.txt is what the read and
        // write checks ask about.
        for (const char* folder : {"public", "inherited", "team", "restricted", "ones", "hidden"}) {
            makeFolder(smb + "/" + folder);
            writeText(smb + "/" + folder + "/a.txt", "a");
        }
    }
    std::string smb;
};

TEST_F(DesktopSharesSambaTest, SmbCollectionAddsTheBrowseableSharesTheAccountMayRead) {
    inChild([&](User& user) {
        // The setting takes several paths separated by commas. The first one does not exist, which
        // checks that it is passed over and the second is used.
        DataHandler::getSettings()->setSmbPath(smb + "/missing.conf," + smb + "/smb.conf");
        writeText(app + "/shares.lst", "{\"shares\": [{\"collection\":\"smb\"}]}");
        TestDevice device(&user);
        DesktopShares shares(&user);
        // Hidden is not browseable; Team and Restricted refuse the account;
        // the other shares have no folder.
        EXPECT_EQ(generate(shares, &device), (std::vector<std::string>{"Public|Public", "Inherited|Inherited", "Ones|Ones"}));
        for (const Share& share : shares.getShares()) EXPECT_EQ(share.getType(), ResourceType::DEFAULT);
    });
}

TEST_F(DesktopSharesSambaTest, ReadAndWriteChecksFollowTheSambaConfiguration) {
    inChild([&](User& user) {
        DataHandler::getSettings()->setSmbPath(smb + "/smb.conf");
        writeText(app + "/shares.lst", "{\"shares\": []}");
        TestDevice device(&user);
        DesktopShares shares(&user);
        // Needed even though the list is empty: generating it is also what loads the Samba rules
        // that the checks below consult.
        generate(shares, &device);
        struct Case {
            const char* share;
            const char* folder;
            bool read, write;
        } cases[] = {
            {"Public", "public", true, true},
            {"Inherited", "inherited", true, false},  // read only = yes in [global]
            {"Ones", "ones", true, false},
            {"Team", "team", false, false},              // not a valid user
            {"Restricted", "restricted", false, false},  // an invalid user
        };
        ISMBManager& checks = shares;
        for (const Case& c : cases) {
            // The checks take both views of a file: the name below the share, such as
            // "/Public/a.txt", and its path on disk, such as smb/public/a.txt.
            const std::string name = std::string("/") + c.share + "/a.txt";
            const std::string path = smb + "/" + c.folder + "/a.txt";
            // Reading and writing are judged separately: Inherited and Ones allow the first and
            // refuse the second, while Team and Restricted refuse both.
            EXPECT_EQ(checks.canRead(name, path), c.read) << c.share;
            EXPECT_EQ(checks.canWrite(name, path), c.write) << c.share;
        }
    });
}

// The checks run on command threads while a listing rebuilds the rules:
// every check sees the rules before or after the rebuild, never none, so a
// read only share never reads as writable.
TEST_F(DesktopSharesSambaTest, ChecksDuringARebuildSeeWholeRules) {
    // Writable is the default here, and Locked is the one share that departs from it, placed after
    // 200 open ones. A check that saw the rules half built would miss its read only line, and the
    // long file widens the time in which that could happen.
    std::string conf = "[global]\n   read only = no\n";
    for (int i = 0; i < 200; ++i) conf += "[Open" + std::to_string(i) + "]\n   path = " + smb + "/public\n";
    conf += "[Locked]\n   path = " + smb + "/ones\n   read only = yes\n";
    writeText(smb + "/many.conf", conf);
    inChild([&](User& user) {
        DataHandler::getSettings()->setSmbPath(smb + "/many.conf");
        writeText(app + "/shares.lst", "{\"shares\": []}");
        TestDevice device(&user);
        DesktopShares shares(&user);
        generate(shares, &device);
        const std::string name = "/Locked/a.txt";
        const std::string path = smb + "/ones/a.txt";
        ISMBManager& checks = shares;
        // Establishes the right answer before any thread runs; if it were wrong already, the
        // counters below would say nothing about the rebuild.
        ASSERT_FALSE(checks.canWrite(name, path));

        std::atomic<bool> stop{false};
        std::atomic<long> done{0}, writable{0}, unreadable{0}, rebuilds{0};
        std::thread lister([&] {
            while (!stop) {
                // Called without a pause, so rules are being replaced for nearly the whole run.
                // The counter goes up after the call returns and so counts finished rebuilds.
                shares.readShareListFile();
                ++rebuilds;
            }
        });
        std::vector<std::thread> checkers;
        for (int i = 0; i < 4; ++i) {
            // Four threads put the same two questions whose answers must not change: Locked may be
            // read and may not be written. Failures are counted rather than asserted, which keeps
            // the loops running and the message short.
            checkers.emplace_back([&] {
                while (!stop) {
                    if (checks.canWrite(name, path)) ++writable;
                    if (!checks.canRead(name, path)) ++unreadable;
                    ++done;
                }
            });
        }
        // An overlap of check and rebuild is a matter of chance, so the test relies on many
        // repetitions within this time. A pass makes a race unlikely but does not rule it out.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        stop = true;
        // The threads use local variables by reference, so all of them must be joined before the
        // lambda ends; the counters are final after that.
        lister.join();
        for (std::thread& t : checkers) t.join();
        User::revertThreadIdentity();
        // Guards against an empty success: zero wrong answers mean something only if rules were
        // rebuilt and checks were made meanwhile.
        EXPECT_GT(rebuilds.load(), 1);
        EXPECT_GT(done.load(), 0);
        EXPECT_EQ(writable.load(), 0) << "of " << done.load() << " checks";
        EXPECT_EQ(unreadable.load(), 0) << "of " << done.load() << " checks";
    });
}

// Network browsing needs smbclient and nmblookup on the path and arp-scan in
// the installation folder (here the test folder, parent of the app folder).
struct NetworkCase {
    const char* what;
    // Whether the probe is to find its tools. True makes the test put arp-scan in place; false
    // leaves it out, which is enough to make the probe fail even where smbclient and nmblookup are
    // installed.
    bool tools;
    bool setting;
    bool listFile;
    // Concerns the "Net" entry when the case has a list file, and the "Network" entry of the fixed
    // list when it has none.
    bool networkShown;
};

class DesktopSharesNetworkTest : public DesktopSharesTest,
                                 public ::testing::WithParamInterface<NetworkCase> {};

// The probe's answer is kept for the process, and earlier tests of this
// binary may have asked already: the case runs again in a new process of
// the test binary, which runs it alone. True in the process that asked.
const char* const kFreshProcessMark = "VESSOLIN_SHARES_FRESH_PROCESS";

// Starts the running binary again with a filter for the current test and the mark in its
// environment. The new process finds the mark, gets false and runs the test body; the caller that
// gets true must return at once, as its test has already been run.
bool rerunInFreshProcess() {
    // Without the mark each new process would start another one.
    if (std::getenv(kFreshProcessMark)) return false;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // For a parameterized test the two parts already hold the instance prefix and the case name,
    // as in Cases/DesktopSharesNetworkTest.NetworkEntryNeedsToolsAndSetting/<case>, so the filter
    // selects one case.
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    TempDir out;
    const std::string log = out / "run.log";
    // Empties the stdio buffers, so the child does not start with copies of pending output.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // The child's output goes to the log and is shown if it fails. The alarm outlives the exec, so
    // a run that hangs is ended by SIGALRM after 120 seconds, and 127 is the exit status when the
    // exec itself fails; the check in the parent rejects both.
    if (pid == 0) {
        ::setenv(kFreshProcessMark, "1", 1);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::alarm(120);
        ::execl("/proc/self/exe", "vessolin_agent_tests", filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A test that skips itself in the new process also exits with 0 and so counts as passed here;
    // the reason for the skip stays in the log.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readAll(log);
    return true;
}

TEST_P(DesktopSharesNetworkTest, NetworkEntryNeedsToolsAndSetting) {
    // Comes before anything else in the body, since the probe must not be asked in this process.
    // SetUp runs again in the new process, which works on a temporary tree of its own.
    if (rerunInFreshProcess()) return;
    const NetworkCase& c = GetParam();
    if (c.tools) {
        // Only cases that expect the tools depend on what the machine has installed; the others
        // run everywhere.
        if (std::system("command -v smbclient >/dev/null && command -v nmblookup >/dev/null") != 0)
            GTEST_SKIP() << "smbclient or nmblookup missing";
        writeText(dir / "arp-scan", "#!/bin/sh\n");
        ::chmod((dir / "arp-scan").c_str(), 0755);
    }
    inChild([&](User& user) {
        // Set here and not before the fork, because inChild resets the settings in the child.
        DataHandler::getSettings()->setNetworkEnabled(c.setting);
        if (c.listFile) {
            writeText(app + "/shares.lst", "{\"shares\": [" + entry("Net", "smb://", ",\"icon\":\"network\"") + "]}");
        }
        // The probe reports the tools alone; the network setting does not enter into its answer.
        EXPECT_EQ(NetworkTools().isNetworkAvailable(), c.tools);
        TestDevice device(&user);
        DesktopShares shares(&user);
        const std::vector<std::string> got = generate(shares, &device);
        if (c.listFile) {
            // A "Net" entry that may not be shown is dropped and leaves an empty list. The file
            // was valid, so the fixed list does not step in.
            EXPECT_EQ(got, c.networkShown ? std::vector<std::string>{"Net|"} : std::vector<std::string>());
            if (c.networkShown) {
                EXPECT_EQ(shares.getShares()[0].getType(), ResourceType::NETWORK);
            }
        } else {
            EXPECT_EQ(got, fixedList(c.networkShown));
            if (c.networkShown) {
                // Position 1 is right behind "Computer" and exists as the network entry only when
                // it is shown.
                EXPECT_EQ(shares.getShares()[1].getPath(), "smb://");
            }
        }
    });
}

// The setting decides about an entry from the list file: with tools present, turning it off hides
// "Net". The fixed list goes by the tools alone, so its case with the setting off still shows the
// network. Without tools neither kind of list shows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopSharesNetworkTest,
    ::testing::Values(NetworkCase{"entry, tools, setting on", true, true, true, true},
                      NetworkCase{"entry, tools, setting off", true, false, true, false},
                      NetworkCase{"entry, no tools, setting on", false, true, true, false},
                      NetworkCase{"fixed list, tools, setting off", true, false, false, true},
                      NetworkCase{"fixed list, no tools", false, true, false, false}),
    [](const ::testing::TestParamInfo<NetworkCase>& info) {
        // Test names in gtest may not hold spaces or commas and must be unique, so the free text
        // of a case is not used directly.
        return testing_support::caseName(info.param.what, info.index);
    });

TEST_F(DesktopSharesTest, UnauthenticatedAccountGetsNoSharesAndRunsNoCommand) {
    inChild([&](User&) {
        // The authenticated user that inChild passes in is left unused; this one has the right
        // name with a wrong password.
        User stranger(kUser, "wrong-password", "", false);
        ASSERT_FALSE(stranger.isAuthenticated());
        // A valid entry with a non-empty folder, which an authenticated account would see. The
        // empty result is therefore due to the failed login, and it shows that the fixed list is
        // not offered either.
        writeText(app + "/shares.lst", "{\"shares\": [" + entry("x", dir / "full") + "]}");
        TestDevice device(&stranger);
        DesktopShares shares(&stranger);
        EXPECT_TRUE(generate(shares, &device).empty());
        // The script appends to runs.log whenever it runs, so the missing file proves that it was
        // not started.
        EXPECT_FALSE(boost::filesystem::exists(app + "/runs.log"));
    });
}

// A fresh installation leaves both script settings empty: a listing runs
// the default folders command and warns of nothing.
TEST_F(DesktopSharesTest, CleanInstallRunsTheDefaultFoldersCommandSilently) {
    // Takes the place of inChild: the new process runs this test alone, so the settings can be
    // changed in it directly and the log capture stays in the process that writes the log.
    if (rerunInFreshProcess()) return;
    testing_support::LogCapture& log = testing_support::LogCapture::instance();
    tov_shared::testing_support::useAppFolder(app);
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    CfgSettings* settings = DataHandler::getSettings();
    // Unlike inChild, no script is set after the reset, since the empty setting is the case under
    // test.
    settings->reset();
    settings->setSmbPath(dir / "no-smb.conf");
    ASSERT_EQ(settings->getScriptCommand(), "");
    User user(kUser, kPassword, "", false);
    ASSERT_TRUE(user.isAuthenticated());
    // Marked after the settings and the login, right before the listing whose messages are of
    // interest.
    log.mark();
    TestDevice device(&user);
    DesktopShares shares(&user);
    generate(shares, &device);
    // The default command must produce the same arguments as the "tovutil.sh folders pc" that the
    // other tests configure.
    EXPECT_EQ(runs(), std::vector<std::string>{std::string("[folders][pc][user=") + kFullName + "]"});
    const std::string text = log.text();
    EXPECT_EQ(testing_support::countOf(text, "Refusing script command"), 0u) << text;
}

// With no configured file present, the rules come from the file Samba
// names: on Debian /etc/samba/smb.conf, here the fixture mounted over it in
// the test's own mount namespace.
TEST_F(DesktopSharesSambaTest, SambaNamesTheFileWhenNoConfiguredOneExists) {
    if (::access("/usr/sbin/smbd", X_OK) != 0) GTEST_SKIP() << "smbd missing";
    inChild([&](User& user) {
        // Needs root. The new mount namespace belongs to the forked child, so the mounts made in
        // it vanish when the child ends.
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        // On many systems the root mount is shared, and a mount made below would then spread to
        // the namespace the child came from. Making the whole tree private prevents that, so it
        // has to happen before the bind mount.
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        makeFolder(dir / "etc-samba");
        writeText(dir / "etc-samba/smb.conf", readAll(smb + "/smb.conf"));
        // Covers the machine's /etc/samba with the prepared folder; the mount point itself must
        // exist, which the smbd check above makes likely.
        ASSERT_EQ(::mount((dir / "etc-samba").c_str(), "/etc/samba", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        CfgSettings* settings = DataHandler::getSettings();
        // Drops the Samba path that inChild set to an existing file, which would have kept Samba
        // from being asked. The reset clears the script too, hence the line after it.
        settings->reset();
        settings->setScript("tovutil.sh folders pc");
        // The default path must lead nowhere; if a file existed there, its rules would be used and
        // the test would not reach the fallback.
        ASSERT_FALSE(boost::filesystem::exists(settings->getSmbPath()));
        writeText(app + "/shares.lst", "{\"shares\": [{\"collection\":\"smb\"}]}");
        TestDevice device(&user);
        DesktopShares shares(&user);
        // The same three shares as with the configured file, so the rules found through Samba are
        // treated alike.
        EXPECT_EQ(generate(shares, &device),
                  (std::vector<std::string>{"Public|Public", "Inherited|Inherited", "Ones|Ones"}));
        ISMBManager& checks = shares;
        // The checks must follow the same rules as the list: Public is writable, Ones is read only
        // and Restricted refuses the account altogether.
        EXPECT_TRUE(checks.canWrite("/Public/a.txt", smb + "/public/a.txt"));
        EXPECT_FALSE(checks.canWrite("/Ones/a.txt", smb + "/ones/a.txt"));
        EXPECT_FALSE(checks.canRead("/Restricted/a.txt", smb + "/restricted/a.txt"));
        User::revertThreadIdentity();
    });
}

}  // namespace
}  // namespace tov_shared

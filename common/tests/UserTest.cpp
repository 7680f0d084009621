// Local accounts through the real PAM stack of the machine, against the
// fixture accounts of scripts/make-fixtures.sh, and the per-thread identity
// switch observed in /proc and in the owner of files the thread creates.
//
// Every test that changes an identity does so on a dedicated thread that it
// joins, so the test runner's own threads keep the process identity.
#include "common/User.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <security/pam_appl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/LogLines.h"
#include "common/tests/TestSupport.h"

using namespace tov_shared;
using tov_shared::testing_support::runForked;

namespace {

struct Account {
    const char* name;
    const char* password;
};
const Account kAlice = {"vtest_alice", "Alice-Pass-1"};
const Account kBob = {"vtest_bob", "Bob-Pass-2"};
const Account kAdmin = {"vtest_admin", "Admin-Pass-3"};
const Account kCarol = {"vtest_carol", "Carol-Pass-4"};

bool fixturesPresent() {
    for (const Account* a : {&kAlice, &kBob, &kAdmin, &kCarol}) {
        if (!::getpwnam(a->name)) return false;
    }
    return ::getgrnam("vtest_share") && ::getgrnam("administrators");
}

#define REQUIRE_FIXTURES()                                                                   \
    do {                                                                                     \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";                                 \
        if (!fixturesPresent()) GTEST_SKIP() << "fixture accounts missing (make-fixtures.sh)"; \
    } while (0)

std::unique_ptr<User> login(const Account& a, bool allowRoot = false) {
    return std::make_unique<User>(a.name, a.password, "WORKGROUP", allowRoot);
}

uid_t uidOf(const char* name) { return ::getpwnam(name)->pw_uid; }
gid_t gidOf(const char* name) { return ::getpwnam(name)->pw_gid; }
gid_t groupId(const char* name) { return ::getgrnam(name)->gr_gid; }

// The identity the kernel holds for one thread.
struct ThreadIdentity {
    long fsuid = -1;
    long fsgid = -1;
    std::set<long> groups;
};

ThreadIdentity readIdentity(const std::string& statusPath = "/proc/thread-self/status") {
    ThreadIdentity id;
    std::ifstream in(statusPath);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        long a, b, c, d;
        if (key == "Uid:" && (fields >> a >> b >> c >> d)) id.fsuid = d;
        if (key == "Gid:" && (fields >> a >> b >> c >> d)) id.fsgid = d;
        if (key == "Groups:") {
            long g;
            while (fields >> g) id.groups.insert(g);
        }
    }
    return id;
}

std::set<long> accountGroups(const char* name) {
    int n = 256;
    std::vector<gid_t> groups(n);
    ::getgrouplist(name, gidOf(name), groups.data(), &n);
    return std::set<long>(groups.begin(), groups.begin() + std::max(n, 0));
}

void expectAccountIdentity(const char* name, const ThreadIdentity& id) {
    EXPECT_EQ(id.fsuid, static_cast<long>(uidOf(name)));
    EXPECT_EQ(id.fsgid, static_cast<long>(gidOf(name)));
    EXPECT_EQ(id.groups, accountGroups(name));
}

// The groups of this test process, read before any test thread switched.
const ThreadIdentity& processIdentity() {
    static const ThreadIdentity id = readIdentity("/proc/self/status");
    return id;
}
const bool processIdentityRead = (processIdentity(), true);

void expectProcessIdentity(const ThreadIdentity& id) {
    EXPECT_EQ(id.fsuid, static_cast<long>(::geteuid()));
    EXPECT_EQ(id.fsgid, static_cast<long>(::getegid()));
    EXPECT_EQ(id.groups, processIdentity().groups);
}

// Runs body on its own thread and joins it; failures inside count as usual.
void onThread(const std::function<void()>& body) {
    std::thread worker([&] {
        try {
            body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "exception on worker thread: " << e.what();
        }
    });
    worker.join();
}

// A private temporary folder with these permission bits, removed with it.
std::unique_ptr<testing_support::TempDir> makeTempDir(mode_t mode) {
    auto dir = std::make_unique<testing_support::TempDir>();
    if (::chmod(dir->path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + dir->path);
    return dir;
}

// Creates a file with the thread's current identity; -1 with errno on refusal.
int createFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd >= 0) ::close(fd);
    return fd;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Logger writing into a fresh folder; only inside a forked child.
class LogCapture {
public:
    LogCapture() : owned_(makeTempDir(0700)), dir_(owned_->path) { start(); }
    // Logs into a folder the caller made and removes.
    explicit LogCapture(const std::string& dir) : dir_(dir) { start(); }
    ~LogCapture() { ZLog::shutdown(); }
    std::string text() {
        ZLog::flush();
        return readAll(dir_ + "/u.0.log");
    }

private:
    void start() {
        ZLog::setCustomLogPath(dir_);
        ZLog::init("u", true, false, LOG_TRACE, 5, 1 << 24);
    }
    std::unique_ptr<testing_support::TempDir> owned_;
    std::string dir_;
};

// Drops capabilities from the calling thread's effective set (per thread).
bool dropEffectiveCapabilities(std::initializer_list<int> caps) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (int cap : caps) data[cap / 32].effective &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Authentication through PAM

struct AuthCase {
    const char* label;
    const char* name;
    const char* password;
    bool authenticated;
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.label; }

class UserAuthTest : public ::testing::TestWithParam<AuthCase> {};

// A refused password costs every service its failure delay, so each case is
// a test of its own and they run in parallel under ctest.
TEST_P(UserAuthTest, OutcomeAndPasswdData) {
    REQUIRE_FIXTURES();
    const AuthCase& c = GetParam();
    User user(c.name, c.password, "WORKGROUP", false);
    EXPECT_EQ(user.isAuthenticated(), c.authenticated);
    if (c.authenticated) {
        struct passwd* pw = ::getpwnam(c.name);
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(user.getUid(), pw->pw_uid);
        EXPECT_EQ(user.getGid(), pw->pw_gid);
        EXPECT_EQ(user.getName(), c.name);
        EXPECT_EQ(user.getHomeDirectory(), pw->pw_dir);
        EXPECT_EQ(user.getFullName(), pw->pw_gecos);  // "Test <name>", no comma
        EXPECT_EQ(user.getDomain(), "WORKGROUP");
        EXPECT_EQ(user.getPassword(), c.password);
    } else {
        EXPECT_EQ(user.getUid(), static_cast<uid_t>(-1));
        EXPECT_EQ(user.getName(), c.name);
        EXPECT_EQ(user.getPassword(), "");
        EXPECT_EQ(user.getDomain(), "");
        EXPECT_EQ(user.getFullName(), "");
        EXPECT_FALSE(user.isAdmin());
        EXPECT_FALSE(user.isMemberOfGroup("vtest_share"));
    }
    EXPECT_FALSE(user.isReverted());
}

const AuthCase kAuthCases[] = {
    {"AliceRight", "vtest_alice", "Alice-Pass-1", true},
    {"BobRight", "vtest_bob", "Bob-Pass-2", true},
    {"AliceWrong", "vtest_alice", "Alice-Pass-2", false},
    {"AliceWithBobsPassword", "vtest_alice", "Bob-Pass-2", false},
    {"AliceEmptyPassword", "vtest_alice", "", false},
    {"UnknownAccount", "vtest_nobody_here", "Alice-Pass-1", false},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, UserAuthTest, ::testing::ValuesIn(kAuthCases),
                         [](const ::testing::TestParamInfo<AuthCase>& info) { return info.param.label; });

TEST(UserLogTest, LinesOfASuccessAndOfARefusalNeverHoldThePassword) {
    REQUIRE_FIXTURES();
    runForked([] {
        LogCapture log;
        {
            User carol(kCarol.name, "Wrong-Secret-77", "", false);
            EXPECT_FALSE(carol.isAuthenticated());
        }
        std::string text = log.text();
        // All six services were tried, in order, and the failure is logged once.
        const char* services[] = {"vessolin", "common-auth", "login", "sshd", "netatalk", "system-auth"};
        size_t at = 0;
        for (const char* s : services) {
            std::string line = std::string("AUTH START: user=vtest_carol, service=") + s + "\n";
            size_t found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << text;
            at = found;
        }
        EXPECT_EQ(countOf(text, "AUTH START: "), 6u);
        EXPECT_EQ(countOf(text, "Authentication FAIL for vtest_carol, status=7\n"), 1u) << text;
        EXPECT_EQ(countOf(text, "AUTH ACCT MGMT"), 0u);
        EXPECT_EQ(countOf(text, "Process requires elevated permission"), 0u);  // we are root
        EXPECT_EQ(text.find("Wrong-Secret-77"), std::string::npos);

        std::unique_ptr<User> alice = login(kAlice);
        ASSERT_TRUE(alice->isAuthenticated());
        std::unique_ptr<User> admin = login(kAdmin);
        EXPECT_TRUE(admin->isAdmin());
        EXPECT_FALSE(alice->isAdmin());
        text = log.text();
        const struct {
            const char* level;
            const char* line;
        } lines[] = {
            {"INFO", "AUTH START: user=vtest_alice, service=vessolin"},
            {"INFO", "pam_start: status=0"},
            {"INFO", "AUTH_CONV, count=1"},
            {"INFO", "PAM_PROMPT_ECHO_OFF"},
            {"INFO", "pam_authenticate: status=0"},
            {"INFO", "AUTH ACCT MGMT"},
            {"INFO", "pam_acct_mgmt: status=0"},
            {"INFO", "AUTH END: user=vtest_alice, status=0"},
            {"INFO", "Authentication OK for user vtest_alice"},
            {"TRACE", "Admin user found in all _ROOT_GROUP, groups=administrators, user=vtest_admin"},
            {"TRACE", "Admin user not found in _ROOT_GROUP, group=administrators, user=vtest_alice"},
            {"INFO", "AUTH END: user=vtest_carol, status=7"},
            {"WARNING", "Authentication FAIL for vtest_carol, status=7"},
        };
        for (const auto& l : lines) EXPECT_TRUE(testing_support::loggedAt(text, l.level, l.line)) << l.line;
        // The first service already answers for a good password.
        EXPECT_EQ(countOf(text, "AUTH START: user=vtest_alice"), 1u);
        EXPECT_EQ(text.find(kAlice.password), std::string::npos);
        EXPECT_EQ(text.find(kAdmin.password), std::string::npos);
    });
}

// A process without root's rights can check no other account (PAM's helper
// only verifies the caller's own password) and says why.
TEST(UserLogTest, UnprivilegedProcessReportsThatItNeedsElevation) {
    REQUIRE_FIXTURES();
    const auto folder = makeTempDir(0700);
    const std::string dir = folder->path;
    ASSERT_EQ(::chown(dir.c_str(), uidOf(kCarol.name), gidOf(kCarol.name)), 0);
    runForked([&] {
        LogCapture log(dir);
        ASSERT_EQ(::setgroups(0, nullptr), 0);
        ASSERT_EQ(::setresgid(gidOf(kCarol.name), gidOf(kCarol.name), gidOf(kCarol.name)), 0);
        ASSERT_EQ(::setresuid(uidOf(kCarol.name), uidOf(kCarol.name), uidOf(kCarol.name)), 0);
        User alice(kAlice.name, kAlice.password, "", false);
        EXPECT_FALSE(alice.isAuthenticated());
        std::string text = log.text();
        EXPECT_NE(text.find("Authentication FAIL for vtest_alice, status="), std::string::npos) << text;
        EXPECT_EQ(countOf(text, "Process requires elevated permission to manage multiple users\n"), 1u);
        EXPECT_EQ(text.find(kAlice.password), std::string::npos);
    });
}

// Root's password is not known to the tests and is not changed. Instead a
// forked child gets a private mount namespace whose /etc/passwd gives the
// fixture account vtest_carol uid 0 (and bob an empty GECOS field); PAM still
// checks carol's real password from /etc/shadow, so the root rule is shown
// on a real PAM success for a uid-0 account.
TEST(UserRootTest, UidZeroAccountNeedsAllowRootAndIsThenAdministrator) {
    REQUIRE_FIXTURES();
    runForked([] {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        const auto folder = makeTempDir(0755);
        const std::string dir = folder->path;
        std::string fake = dir + "/passwd";
        {
            std::istringstream real(readAll("/etc/passwd"));
            std::ofstream out(fake);
            std::string line;
            while (std::getline(real, line)) {
                if (line.rfind("vtest_carol:", 0) == 0) {
                    line = "vtest_carol:x:0:" + std::to_string(gidOf("vtest_carol")) +
                           ":Carol Quinn,Room 5,555-0100:/home/vtest_carol:/bin/sh";
                } else if (line.rfind("vtest_bob:", 0) == 0) {
                    line = "vtest_bob:x:" + std::to_string(uidOf("vtest_bob")) + ":" +
                           std::to_string(gidOf("vtest_bob")) + "::/home/vtest_bob:/bin/sh";
                }
                out << line << "\n";
            }
        }
        ::chmod(fake.c_str(), 0644);
        ASSERT_EQ(::mount(fake.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(::getpwnam("vtest_carol")->pw_uid, 0u);

        LogCapture log;
        {
            User refused(kCarol.name, kCarol.password, "", false);
            EXPECT_FALSE(refused.isAuthenticated());
            EXPECT_EQ(refused.getUid(), static_cast<uid_t>(-1));
            EXPECT_FALSE(refused.isAdmin());
            // PAM said yes: the refusal is the root rule, not the password.
            std::string text = log.text();
            EXPECT_NE(text.find("Authentication OK for user vtest_carol\n"), std::string::npos);
            EXPECT_NE(text.find("Shares owned by root are not allowed.\n"), std::string::npos);
        }
        {
            User allowed(kCarol.name, kCarol.password, "", true);
            EXPECT_TRUE(allowed.isAuthenticated());
            EXPECT_EQ(allowed.getUid(), 0u);
            EXPECT_TRUE(allowed.isAdmin());  // uid 0 needs no group
            EXPECT_FALSE(allowed.isMemberOfGroup("administrators"));
            EXPECT_EQ(allowed.getFullName(), "Carol Quinn");
        }
        {
            User bob(kBob.name, kBob.password, "", false);
            ASSERT_TRUE(bob.isAuthenticated());
            EXPECT_EQ(bob.getFullName(), "vtest_bob");
        }
        ::umount(("/etc/passwd"));
    });
}

// Passwords are handed out under one process-wide lock: accounts checked at
// the same time on several threads must each get their own.
TEST(UserAuthConcurrencyTest, ParallelChecksDoNotMixPasswords) {
    REQUIRE_FIXTURES();
    const Account* accounts[] = {&kAlice, &kBob, &kAdmin, &kCarol};
    std::vector<int> ok(4, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) ok[i] += login(*accounts[i])->isAuthenticated();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, std::vector<int>(4, 3));
}

// ---------------------------------------------------------------------------
// Groups

class UserGroupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || !fixturesPresent()) return;
        alice = login(kAlice).release();
        bob = login(kBob).release();
        admin = login(kAdmin).release();
    }
    static void TearDownTestSuite() {
        delete alice;
        delete bob;
        delete admin;
        alice = bob = admin = nullptr;
    }
    static User* alice;
    static User* bob;
    static User* admin;
};
User* UserGroupTest::alice = nullptr;
User* UserGroupTest::bob = nullptr;
User* UserGroupTest::admin = nullptr;

TEST_F(UserGroupTest, MembershipFollowsTheGroupMemberList) {
    REQUIRE_FIXTURES();
    struct {
        User* user;
        const char* group;
        bool member;
    } cases[] = {
        {alice, "vtest_share", true},
        {alice, "vtest_users", false},   // primary group only
        {alice, "vtest_empty", false},
        {alice, "administrators", false},
        {alice, "vtest_no_such_group", false},
        {bob, "vtest_bobgrp", false},    // primary group only
        {admin, "administrators", true},
        {admin, "vtest_share", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.user->isAuthenticated());
        EXPECT_EQ(c.user->isMemberOfGroup(c.group), c.member) << c.user->getName() << " in " << c.group;
    }
    EXPECT_TRUE(admin->isAdmin());
    EXPECT_FALSE(alice->isAdmin());
    EXPECT_FALSE(bob->isAdmin());
}

// ---------------------------------------------------------------------------
// Identity switching

class UserIdentityTest : public UserGroupTest {};

TEST_F(UserIdentityTest, CopyOutlivesTheOriginalWithoutANewCheck) {
    REQUIRE_FIXTURES();
    std::shared_ptr<User> copy;
    {
        User original(kAlice.name, kAlice.password, "", false);
        ASSERT_TRUE(original.isAuthenticated());
        copy = original.copy();
    }
    EXPECT_TRUE(copy->isAuthenticated());
    EXPECT_EQ(copy->getName(), "vtest_alice");
    EXPECT_EQ(copy->getUid(), uidOf("vtest_alice"));
    EXPECT_EQ(copy->getGid(), gidOf("vtest_alice"));
    onThread([&] {
        copy->impersonate();
        expectAccountIdentity("vtest_alice", readIdentity());
        copy->revertIdentity();
        expectProcessIdentity(readIdentity());
    });
    // A refused account stays refused in its copy.
    User refused(kAlice.name, "not-her-password", "", false);
    EXPECT_FALSE(refused.copy()->isAuthenticated());
}

TEST_F(UserIdentityTest, ImpersonationShowsInProcAndInNewFilesAndRevertsToProcess) {
    REQUIRE_FIXTURES();
    const auto folder = makeTempDir(0777);
    const std::string dir = folder->path;
    ASSERT_FALSE(dir.empty());
    std::string mainStatus = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/status";
    onThread([&] {
        expectProcessIdentity(readIdentity());
        alice->impersonate();
        EXPECT_FALSE(alice->isReverted());
        expectAccountIdentity("vtest_alice", readIdentity());
        // Other threads keep the process identity.
        expectProcessIdentity(readIdentity(mainStatus));

        ASSERT_GE(createFile(dir + "/by-alice"), 0) << std::strerror(errno);
        struct stat st;
        ASSERT_EQ(::stat((dir + "/by-alice").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uidOf("vtest_alice"));
        EXPECT_EQ(st.st_gid, gidOf("vtest_alice"));

        alice->revertIdentity();
        EXPECT_TRUE(alice->isReverted());
        expectProcessIdentity(readIdentity());
        ASSERT_GE(createFile(dir + "/by-process"), 0);
        ASSERT_EQ(::stat((dir + "/by-process").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());

        // Switching straight from one account to another replaces the groups.
        alice->impersonate();
        bob->impersonate();
        expectAccountIdentity("vtest_bob", readIdentity());
        User::revertThreadIdentity();
        expectProcessIdentity(readIdentity());
    });
}

// The kernel's own check sees the account's supplementary groups: a folder
// open only to the group vtest_share admits alice (a member) and not carol.
TEST_F(UserIdentityTest, AccountsSupplementaryGroupsDecideAccess) {
    REQUIRE_FIXTURES();
    std::unique_ptr<User> carol = login(kCarol);
    ASSERT_TRUE(carol->isAuthenticated());
    const auto folder = makeTempDir(0755);
    const std::string dir = folder->path;
    std::string shared = dir + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chown(shared.c_str(), 0, groupId("vtest_share")), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0070), 0);
    onThread([&] {
        alice->impersonateChecked();
        EXPECT_GE(createFile(shared + "/alice"), 0) << std::strerror(errno);
        carol->impersonateChecked();
        errno = 0;
        EXPECT_LT(createFile(shared + "/carol"), 0);
        EXPECT_EQ(errno, EACCES);
        User::revertThreadIdentity();
    });
}

// Building a User restores the caller's identity: a command thread that
// checks an account must not go on with the process's (root's) rights.
// The check itself must run with the process's rights: a forked child hides
// /etc/passwd from everyone but root (private mount namespace), so bob can
// only be found if PAM and the passwd lookup ran as the process.
TEST_F(UserIdentityTest, ConstructionRunsAsProcessAndRestoresTheCallersIdentity) {
    REQUIRE_FIXTURES();
    runForked([&] {
        ThreadIdentity expected;
        expected.fsuid = uidOf(kAlice.name);
        expected.fsgid = gidOf(kAlice.name);
        expected.groups = accountGroups(kAlice.name);
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        const auto folder = makeTempDir(0700);
        const std::string dir = folder->path;
        std::string hidden = dir + "/passwd";
        {
            std::ofstream out(hidden);
            out << readAll("/etc/passwd");
        }
        ::chmod(hidden.c_str(), 0600);
        ASSERT_EQ(::mount(hidden.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
        onThread([&] {
            alice->impersonate();
            ASSERT_EQ(::open("/etc/passwd", O_RDONLY), -1);  // hidden from alice indeed
            std::unique_ptr<User> other = login(kBob);
            EXPECT_TRUE(other->isAuthenticated());
            ThreadIdentity now = readIdentity();
            EXPECT_EQ(now.fsuid, expected.fsuid);
            EXPECT_EQ(now.fsgid, expected.fsgid);
            EXPECT_EQ(now.groups, expected.groups);
            User::revertThreadIdentity();
        });
        ::umount("/etc/passwd");
    });
}

// A copy of /etc/group in folder, readable by all, where each group named by
// a prefix ("vtest_share:") gets the given member list instead of its own.
std::string changedGroupFile(const testing_support::TempDir& folder,
                             const std::vector<std::pair<std::string, std::string>>& members) {
    const std::string changed = folder.path + "/group";
    std::istringstream in(readAll("/etc/group"));
    std::ofstream out(changed);
    std::string line;
    while (std::getline(in, line)) {
        for (const auto& [prefix, list] : members)
            if (line.rfind(prefix, 0) == 0) line = line.substr(0, line.rfind(':') + 1) + list;
        out << line << "\n";
    }
    out.close();
    ::chmod(changed.c_str(), 0644);
    return changed;
}

// The groups held for a transfer are the account's as they were when it
// began, and serve only that account, on that thread, within that scope: a
// forked child changes the group database under them (its own /etc/group in
// a private mount namespace) and every other switch sees the change.
TEST_F(UserIdentityTest, HeldGroupsServeOnlyTheirAccountThreadAndScope) {
    REQUIRE_FIXTURES();
    runForked([&] {
        const std::set<long> aliceBefore = accountGroups(kAlice.name);
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        const auto folder = makeTempDir(0755);
        // alice leaves vtest_share; she and bob join vtest_empty.
        const std::string changed =
            changedGroupFile(*folder, {{"vtest_share:", ""}, {"vtest_empty:", "vtest_alice,vtest_bob"}});
        onThread([&] {
            std::optional<HeldAccountGroups> held(std::in_place, *alice);
            ASSERT_EQ(::mount(changed.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
            const std::set<long> aliceAfter = accountGroups(kAlice.name);
            ASSERT_NE(aliceAfter, aliceBefore);
            ASSERT_TRUE(aliceAfter.count(groupId("vtest_empty")));
            ASSERT_TRUE(accountGroups(kBob.name).count(groupId("vtest_empty")));

            alice->impersonateChecked();
            EXPECT_EQ(readIdentity().fsuid, static_cast<long>(uidOf(kAlice.name)));
            EXPECT_EQ(readIdentity().fsgid, static_cast<long>(gidOf(kAlice.name)));
            EXPECT_EQ(readIdentity().groups, aliceBefore);
            alice->copy()->impersonate();
            EXPECT_EQ(readIdentity().groups, aliceBefore);
            // Another account reads its own, as the database has them now.
            bob->impersonateChecked();
            expectAccountIdentity(kBob.name, readIdentity());
            {
                HeldAccountGroups inner(*bob);
                bob->impersonate();
                expectAccountIdentity(kBob.name, readIdentity());
                alice->impersonate();
                EXPECT_EQ(readIdentity().groups, aliceBefore);
            }
            // Another thread meanwhile reads hers afresh.
            onThread([&] {
                alice->impersonateChecked();
                EXPECT_EQ(readIdentity().groups, aliceAfter);
            });
            held.reset();
            alice->impersonateChecked();
            EXPECT_EQ(readIdentity().groups, aliceAfter);
            User::revertThreadIdentity();
            ::umount("/etc/group");
        });
    });
}

// Deferred groups are read once, at the first switch that needs them or at
// read(), whichever comes first: changes to the group database before that
// count, later ones do not.
TEST_F(UserIdentityTest, DeferredHeldGroupsAreReadOnceAtTheirFirstNeed) {
    REQUIRE_FIXTURES();
    runForked([&] {
        const std::set<long> before = accountGroups(kAlice.name);
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        const auto folder = makeTempDir(0755);
        // alice joins vtest_empty.
        const std::string changed = changedGroupFile(*folder, {{"vtest_empty:", "vtest_alice"}});
        onThread([&] {
            struct {
                const char* label;
                bool readFirst;  // read() before the change, else the first switch after it
            } cases[] = {{"read before the change", true}, {"first switch after the change", false}};
            for (const auto& c : cases) {
                HeldAccountGroups held(*alice, HeldAccountGroups::Deferred{});
                if (c.readFirst) held.read();
                ASSERT_EQ(::mount(changed.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
                const std::set<long> after = accountGroups(kAlice.name);
                ASSERT_TRUE(after.count(groupId("vtest_empty")));
                alice->impersonateChecked();
                const std::set<long> taken = readIdentity().groups;
                EXPECT_EQ(taken, c.readFirst ? before : after) << c.label;
                ::umount("/etc/group");
                held.read();
                alice->impersonate();
                EXPECT_EQ(readIdentity().groups, taken) << c.label << ": read again";
                User::revertThreadIdentity();
            }
        });
    });
}

// One refused account serves several checks (each refusal costs PAM's
// failure delays).
TEST_F(UserIdentityTest, RefusedAccountNeverChangesTheThreadsIdentity) {
    REQUIRE_FIXTURES();
    onThread([&] {
        alice->impersonate();
        // A failed construction restores the caller's identity too.
        User refused(kAlice.name, "not-her-password", "", false);
        ASSERT_FALSE(refused.isAuthenticated());
        expectAccountIdentity("vtest_alice", readIdentity());

        refused.impersonate();
        expectAccountIdentity("vtest_alice", readIdentity());
        EXPECT_THROW(refused.impersonateChecked(), file_access_exception);
        expectAccountIdentity("vtest_alice", readIdentity());
        refused.revertIdentity();  // not authenticated: no switch either
        expectAccountIdentity("vtest_alice", readIdentity());
        User::revertThreadIdentity();
        refused.impersonate();
        expectProcessIdentity(readIdentity());
    });
}

// Without the privilege to switch, the checked form throws and leaves the
// thread as it was, also when only part of the switch took (the uid did,
// the gid and groups did not).
TEST_F(UserIdentityTest, CheckedImpersonationFailsWhenTheSwitchDoesNotTake) {
    REQUIRE_FIXTURES();
    struct {
        const char* label;
        std::initializer_list<int> dropped;
    } cases[] = {
        {"no CAP_SETUID and CAP_SETGID", {CAP_SETUID, CAP_SETGID}},
        {"no CAP_SETGID", {CAP_SETGID}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        onThread([&] {
            ASSERT_TRUE(dropEffectiveCapabilities(c.dropped)) << std::strerror(errno);
            EXPECT_THROW(alice->impersonateChecked(), file_access_exception);
            expectProcessIdentity(readIdentity());
        });
    }
    // The same thread with its privileges: the checked form takes.
    onThread([&] {
        EXPECT_NO_THROW(alice->impersonateChecked());
        expectAccountIdentity("vtest_alice", readIdentity());
        User::revertThreadIdentity();
    });
}

TEST_F(UserIdentityTest, ScopedIdentityRestoresOnEveryExit) {
    REQUIRE_FIXTURES();
    onThread([&] {
        alice->impersonate();
        {
            ScopedIdentity guard;
            User::revertThreadIdentity();
            expectProcessIdentity(readIdentity());
        }
        expectAccountIdentity("vtest_alice", readIdentity());
        try {
            ScopedIdentity guard;
            bob->impersonate();
            expectAccountIdentity("vtest_bob", readIdentity());
            throw std::runtime_error("command failed");
        } catch (const std::runtime_error&) {
        }
        expectAccountIdentity("vtest_alice", readIdentity());
        User::revertThreadIdentity();
        {
            ScopedIdentity guard;
            admin->impersonate();
        }
        expectProcessIdentity(readIdentity());
    });
}

// ---------------------------------------------------------------------------
// Conversation function, called directly

TEST(UserConversationTest, AnswersByMessageStyle) {
    struct {
        int style;
        int status;
    } cases[] = {
        {PAM_PROMPT_ECHO_ON, PAM_SUCCESS},
        {PAM_ERROR_MSG, PAM_SUCCESS},
        {PAM_TEXT_INFO, PAM_SUCCESS},
        {PAM_PROMPT_ECHO_OFF, PAM_CONV_ERR},  // no transaction, so no password
        {7, PAM_CONV_ERR},                    // binary prompt: not a style we answer
        {0, PAM_CONV_ERR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style);
        // A good message first, so a failure must also release its answer.
        struct pam_message first = {PAM_TEXT_INFO, "  welcome  "};
        struct pam_message second = {c.style, "text"};
        const struct pam_message* messages[] = {&first, &second};
        struct pam_response* responses = nullptr;
        EXPECT_EQ(User::pamConversation(2, messages, &responses, nullptr), c.status);
        if (c.status == PAM_SUCCESS) {
            ASSERT_NE(responses, nullptr);
            for (int i = 0; i < 2; ++i) {
                EXPECT_STREQ(responses[i].resp, "");
                EXPECT_EQ(responses[i].resp_retcode, 0);
                std::free(responses[i].resp);
            }
            std::free(responses);
        } else {
            EXPECT_EQ(responses, nullptr);
        }
    }
}

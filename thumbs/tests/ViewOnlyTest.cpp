/*
 * Runs view-only conversions end to end against a scripted converter and checks results,
 * identities, limits, time-outs and what is left on disk. The fixture points the process-wide
 * settings and TMPDIR at temporary folders and installs its own ViewOnly. A test writes the mode
 * file to steer the script, calls convert on a thread that has taken the account's identity, then
 * reads back the argument, identity and counter files the script left in the tools folder. Those
 * settings are shared by the whole process, so TearDown has to put them back before another test
 * runs. The last two tests use the shipped converter script instead.
 */
#include "common/tests/suite/TestPaths.h"
#include "thumbs/ViewOnly.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/Exceptions.h"
#include "common/InstalledInstance.h"
#include "common/User.h"
#include "common/ZavicLibrary.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/SpecialFiles.h"
#include "common/tests/TestSupport.h"
#include "common/tests/ThreadCount.h"
#include "config/DataHandler.h"
#include "thumbs/IViewOnlyKeepAlive.h"
#include "thumbs/tests/JThumbTestSupport.h"

namespace tov_shared {
namespace {

using testing_support::pathExists;
using testing_support::readAll;
using testing_support::TempDir;
using testing_support::writeText;
using Clock = std::chrono::steady_clock;

// Polls every 20 ms and returns true as soon as the condition holds. The condition is tested
// before the clock, so it is evaluated at least once even with a limit of zero, and once more
// after the last sleep before giving up.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Counts direct children only; subfolders are not entered. The error_code overloads keep the
// iterator from throwing: a folder that can't be opened counts as 0, and an error midway ends the
// count with what was seen so far.
size_t entries(const std::string& folder) {
    boost::system::error_code ec;
    size_t n = 0;
    for (boost::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// Counts the keep-alives it is asked for; throws on request.
class KeepAliveStandIn : public IViewOnlyKeepAlive {
public:
    explicit KeepAliveStandIn(bool failing = false) : failing(failing) {}
    void sendPrepend(const std::string& mime, bool prepend, bool fromFile) override {
        // The keep-alive thread writes these vectors while the test thread may read them, so
        // writer and readers take the same lock.
        std::lock_guard<std::mutex> lock(mtx);
        calls.push_back(mime + (prepend ? " prepend" : "") + (fromFile ? " file" : ""));
        // setfsuid with an invalid id only tells the thread's own.
        askers.push_back(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))));
        if (failing) throw spool_exception("connection gone");
    }
    // Returns a copy made under the lock; a reference would let the caller iterate while a later
    // keep-alive grows the vector.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mtx);
        return calls;
    }
    // The file-system uid of the thread behind each keep-alive.
    std::vector<uid_t> askedAs() {
        std::lock_guard<std::mutex> lock(mtx);
        return askers;
    }

private:
    const bool failing;
    std::mutex mtx;
    std::vector<std::string> calls;
    std::vector<uid_t> askers;
};

// Conversions run for the test account vtest_alice of scripts/make-fixtures.sh,
// as the data spooler runs them: on a thread with the account's identity.
// The converter stand-in, its records and the sources are open to it; the
// temporary folder lets it pass, as /tmp does.
// Each test builds and installs its own instance.
class ViewOnlyTest : public ::testing::Test {
protected:
    // Skips without root, since the tests have to take on another user's identity, and without the
    // test account. Both skips come before any setting or TMPDIR is touched, and TearDown relies
    // on that.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        alice = std::make_unique<User>("vtest_alice", "Alice-Pass-1", "", false);
        if (!alice->isAuthenticated()) GTEST_SKIP() << "no test accounts (scripts/make-fixtures.sh)";
        ::chmod(tools.path.c_str(), 0777);
        ::chmod(files.path.c_str(), 0755);
        ::chmod(temp.path.c_str(), 0755);
        // The value is copied at once because the setenv below may invalidate the pointer getenv
        // returned. hadTmp keeps "unset" apart from "set but empty", which oldTmp alone can't
        // express.
        const char* old = ::getenv("TMPDIR");
        oldTmp = old ? old : "";
        hadTmp = old != nullptr;
        ::setenv("TMPDIR", temp.path.c_str(), 1);
        // The script sits in the same tools folder as its mode file and records, so each test
        // starts with no counters or argument files from another.
        converter = tools / "converter";
        boost::filesystem::copy_file(std::string(TEST_SOURCE_DIR) + "/test_converter.sh", converter);
        ::chmod(converter.c_str(), 0755);
        settings()->setViewOnlyLocation(converter);
        settings()->setViewOnlyInstances(3);
        settings()->setViewOnlyDebug("");
        source = files / "report.docx";
        writeText(source, "hello", 0644);
    }
    // Also runs after a skipped SetUp. A null or unauthenticated alice means nothing was changed,
    // so it returns early; otherwise it would unset a TMPDIR that was never saved.
    void TearDown() override {
        if (!alice || !alice->isAuthenticated()) return;
        settings()->setViewOnlyLocation("");
        settings()->setViewOnlyInstances(3);
        settings()->setViewOnlyDebug("");
        ZavicLibrary::debug = false;
        if (hadTmp) {
            ::setenv("TMPDIR", oldTmp.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    static CfgSettings* settings() { return DataHandler::getSettings(); }
    // Replaces the whole mode file, so settings from an earlier call don't add up: mode("") clears
    // a previous "SLEEP=1". Several settings go on separate lines of one call.
    void mode(const std::string& text) { writeText(tools / "mode", text); }
    // Empty text counts as 0, because std::stoi throws when it finds no number.
    int counter(const std::string& name) {
        const std::string text = readAll(tools / name);
        return text.empty() ? 0 : std::stoi(text);
    }
    // The argument vectors of every run so far.
    std::vector<std::vector<std::string>> runs() {
        std::vector<std::vector<std::string>> all;
        boost::system::error_code ec;
        for (boost::filesystem::directory_iterator it(tools / "argv", ec), end; !ec && it != end; it.increment(ec)) {
            std::vector<std::string> argv;
            const std::string text = readAll(it->path().string());
            // Each argument ends with a NUL: "-f\0pdf\0" gives {"-f", "pdf"}. Splitting on NUL
            // keeps spaces, quotes and newlines inside an argument and preserves empty arguments;
            // text after the last NUL is dropped.
            for (size_t at = 0, nul; (nul = text.find('\0', at)) != std::string::npos; at = nul + 1)
                argv.push_back(text.substr(at, nul - at));
            all.push_back(argv);
        }
        return all;
    }
    // What each run recorded of itself: id -u, id -G, HOME, working folder,
    // its mode and owner.
    std::vector<std::vector<std::string>> identities() {
        std::vector<std::vector<std::string>> all;
        boost::system::error_code ec;
        for (boost::filesystem::directory_iterator it(tools / "ids", ec), end; !ec && it != end; it.increment(ec)) {
            std::vector<std::string> lines;
            std::istringstream in(readAll(it->path().string()));
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            all.push_back(lines);
        }
        return all;
    }
    std::string convert(const std::string& path, std::string& outDir, IViewOnlyKeepAlive* spooler = nullptr,
                        const std::string& mime = "application/pdf") {
        // Declared before impersonate() so that its destructor runs on return and on a thrown
        // conversion error alike. The checks after a call then work as the process again, and each
        // test thread that calls this handles its own identity.
        ScopedIdentity restore;
        alice->impersonate();
        return ViewOnly::convert(path, mime, spooler, outDir, false);
    }
    // The account's work folder a run was given.
    std::string workFolderOf(const std::vector<std::string>& argv) {
        return argv.size() > 7 ? argv[7] : std::string();
    }

    // Short keep-alive cycles let a one-second conversion show several of them, while the
    // 60-second time-out stays well clear of the short sleeps most tests ask for. Other fields
    // keep their defaults.
    static ViewOnly::Timing testTiming() {
        ViewOnly::Timing timing;
        timing.keepAliveMillis = 100;
        timing.conversionTimeoutMillis = 60000;
        return timing;
    }

    // Members are destroyed in reverse order: the installation scope ends first, then viewOnly,
    // then the temporary folders. The scope therefore has to stay below the instance it refers to.
    std::unique_ptr<User> alice;
    TempDir tools, files, temp;
    std::string converter, source, oldTmp;
    bool hadTmp = false;
    ViewOnly viewOnly{testTiming()};
    const InstalledInstance<ViewOnly>::Scope installed{viewOnly};
};

// The converter runs as the account, never as root, on a copy in a 0700
// folder of the account's that is its working folder and HOME and is gone
// afterwards; the caller gets a copy of the result in a folder of the
// process's.
TEST_F(ViewOnlyTest, ConvertsACopyAsTheAccountInAFolderOfItsOwn) {
    ASSERT_TRUE(ViewOnly::isAvailable());
    std::string outDir;
    const std::string result = convert(source, outDir);
    EXPECT_EQ(result, outDir + "/report.pdf");
    EXPECT_EQ(readAll(result), "%PDF-1.4\nhello");
    // rfind with position 0 can only match at the start, so this is a prefix test: the result
    // folder must lie below the TMPDIR set in SetUp.
    EXPECT_EQ(outDir.rfind(temp.path + "/", 0), 0u) << outDir;
    struct stat st;
    ASSERT_EQ(::stat(outDir.c_str(), &st), 0);
    // The caller's folder is private and owned by root, unlike the work folder, which belongs to
    // the account.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::stat(result.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    const auto all = runs();
    ASSERT_EQ(all.size(), 1u);
    const std::string work = workFolderOf(all[0]);
    EXPECT_EQ(work.rfind(temp.path + "/vessolin.viewonly.work.", 0), 0u) << work;
    // Compares the whole vector, so an added, dropped or reordered argument fails here. The source
    // named is the copy below the work folder, not the caller's file.
    EXPECT_EQ(all[0], (std::vector<std::string>{"-f", "pdf", "--enableCache", "t", "--maxExcelCellCount", "250000",
                                                "-o", work, work + "/source/report.docx"}));
    const auto ids = identities();
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_EQ(ids[0].size(), 5u);
    EXPECT_EQ(ids[0][0], std::to_string(alice->getUid()));
    std::set<gid_t> own;
    {
        // The expected groups are read from a thread that holds the account's identity, in an
        // inner scope so the process identity is back before the file checks below. Sets are used
        // because id -G may order the groups differently, and the primary group may also be among
        // the supplementary ones.
        ScopedIdentity restore;
        alice->impersonate();
        const AccountIdentity account = AccountIdentity::ofCallingThread();
        own.insert(account.groups.begin(), account.groups.end());
        own.insert(account.gid);
    }
    std::istringstream groups(ids[0][1]);
    std::set<gid_t> listed;
    for (gid_t g; groups >> g;) listed.insert(g);
    EXPECT_EQ(listed, own) << ids[0][1];
    // Equality alone would pass if both sides had kept root's group, so group 0 is ruled out
    // separately.
    EXPECT_EQ(listed.count(0), 0u);
    EXPECT_EQ(ids[0][2], work);
    EXPECT_EQ(ids[0][3], work);
    EXPECT_EQ(ids[0][4], "700 " + std::to_string(alice->getUid()));
    EXPECT_FALSE(pathExists(work));
    // The converter worked on a copy; the original must be unchanged.
    EXPECT_EQ(readAll(source), "hello");
    boost::filesystem::remove_all(outDir);
}

// A thread that works as the process is no account: nothing runs as root.
TEST_F(ViewOnlyTest, NoConversionRunsAsRoot) {
    std::string outDir;
    try {
        // Calls ViewOnly directly instead of the fixture's convert, which would impersonate first.
        // The refusal has to come before the converter starts and before any folder is left in
        // TMPDIR.
        ViewOnly::convert(source, "application/pdf", nullptr, outDir, false);
        FAIL() << "no exception";
    } catch (const view_only_conversion_exception& e) {
        EXPECT_STREQ(e.what(), "Conversion failure, error code=-1");
    }
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(outDir.empty());
    EXPECT_EQ(entries(temp.path), 0u);
}

TEST_F(ViewOnlyTest, HostileFileNameReachesTheConverterAsOneArgument) {
    // The name starts with a dash and holds quotes, command substitutions, a variable and a
    // semicolon. Any shell that re-read it would split it, expand it or create the PWNED files.
    const std::string name = "-n 'q' \"d\" $(touch PWNED) `touch PWNED2` ${HOME};x.txt";
    const std::string hostile = files / name;
    writeText(hostile, "body", 0644);
    std::string outDir;
    const std::string result = convert(hostile, outDir);
    // Only the last extension is replaced: "...;x.txt" becomes "...;x.pdf" and the rest of the
    // name stays byte for byte.
    EXPECT_EQ(result, outDir + "/-n 'q' \"d\" $(touch PWNED) `touch PWNED2` ${HOME};x.pdf");
    EXPECT_EQ(readAll(result), "%PDF-1.4\nbody");
    const auto all = runs();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].size(), 9u);
    EXPECT_EQ(all[0][8], workFolderOf(all[0]) + "/source/" + name);
    // The bare name covers the test's own working folder; the other two checks cover the result
    // folder and the folder of the script.
    for (const char* file : {"PWNED", "PWNED2"}) {
        EXPECT_FALSE(pathExists(file));
        EXPECT_FALSE(pathExists(outDir + "/" + file));
        EXPECT_FALSE(pathExists(tools / file));
    }
    boost::filesystem::remove_all(outDir);
}

TEST_F(ViewOnlyTest, MissingConverterRefusesBeforeRegistering) {
    settings()->setViewOnlyLocation(tools / "absent");
    EXPECT_FALSE(ViewOnly::isAvailable());
    const bool started = viewOnly.keepAliveStarted();
    // /proc/self/task has one entry per thread, so an equal count afterwards shows that the
    // refused call started none.
    const size_t threads = entries("/proc/self/task");
    std::string outDir;
    try {
        convert(source, outDir);
        FAIL() << "no exception";
    } catch (const view_only_exception& e) {
        EXPECT_STREQ(e.what(), "View only components not installed");
    }
    EXPECT_EQ(viewOnly.keepAliveStarted(), started);
    EXPECT_EQ(entries("/proc/self/task"), threads);
    EXPECT_TRUE(outDir.empty());
    EXPECT_EQ(entries(temp.path), 0u);
    // A folder at the location is no converter either.
    settings()->setViewOnlyLocation(tools.path);
    EXPECT_FALSE(ViewOnly::isAvailable());
}

TEST_F(ViewOnlyTest, FailuresRemoveTheOutputFolder) {
    // message is compared as a prefix, so text after it in the exception doesn't matter. runs
    // tells failures of the converter (1) from a refusal before it is started: the unknown mime
    // type expects 0.
    struct Case {
        std::string mode;
        const char* mime;
        std::string message;
        size_t runs;
    } cases[] = {
        {"CODE=2", "application/pdf", "Conversion failure, error code=2", 1},
        {"OUTPUT=empty", "application/pdf", "Conversion failure, zero length file length", 1},
        {"OUTPUT=none", "application/pdf", "Conversion result missing", 1},
        // What the account places as the result is read as the account:
        // no link is followed, no FIFO waited on.
        {"OUTPUT=link", "application/pdf", "Conversion result missing", 1},
        {"OUTPUT=link\nLINK=" + std::string(TEST_SOURCE_DIR) + "/test_converter.sh", "application/pdf",
         "Conversion result missing", 1},
        {"OUTPUT=fifo", "application/pdf", "Conversion result missing", 1},
        {"", "application/x-vessolin-unknown", "No mime type definition found for: application/x-vessolin-unknown", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.mime);
        // Removes the records of the previous case, so that runs() counts this one alone.
        boost::filesystem::remove_all(tools / "argv");
        mode(c.mode);
        std::string outDir;
        try {
            convert(source, outDir, nullptr, c.mime);
            ADD_FAILURE() << "no exception";
        } catch (const view_only_conversion_exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_EQ(runs().size(), c.runs);
        EXPECT_TRUE(outDir.empty());
        // Covers the work folder and the result folder at once, since both are created below
        // TMPDIR.
        EXPECT_EQ(entries(temp.path), 0u);
    }
}

TEST_F(ViewOnlyTest, AtMostTheConfiguredConversionsRunAndAllFinish) {
    struct Case {
        int instances, requests;
    } cases[] = {{1, 3}, {3, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.instances) + " with " + std::to_string(c.requests));
        boost::filesystem::remove_all(tools / "argv");
        // The highest count seen is kept in a file, so it must be removed between cases or the
        // first case's value would carry over.
        std::remove((tools / "most").c_str());
        settings()->setViewOnlyInstances(c.instances);
        mode("SLEEP=0.4");
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        // Sized before the threads start: each thread writes only its own element and the vector
        // never reallocates under them. The lambda takes i by value because the loop goes on
        // changing it.
        std::vector<std::string> dirs(static_cast<size_t>(c.requests));
        for (int i = 0; i < c.requests; ++i) {
            threads.emplace_back([&, i] {
                try {
                    convert(source, dirs[static_cast<size_t>(i)]);
                    ++done;
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(done, c.requests);
        // Equality checks both directions: more would break the limit, fewer would mean slots stay
        // unused. With 3 slots and 7 requests the 0.4 s runs overlap in groups of about 3, 3 and
        // 1.
        EXPECT_EQ(counter("most"), c.instances);
        EXPECT_EQ(counter("running"), 0);
        EXPECT_EQ(runs().size(), static_cast<size_t>(c.requests));
        for (const auto& d : dirs) boost::filesystem::remove_all(d);
    }
}

// A source that is no regular file is refused at once, before it takes a
// slot: with one slot, a normal conversion after each still runs.
TEST_F(ViewOnlyTest, ASpecialFileNeitherHangsNorHoldsTheOnlySlot) {
    testing_support::runForked(
        [&] {
            // A single slot makes a leak visible: if a refused file kept it, the normal conversion
            // that follows could never be admitted.
            settings()->setViewOnlyInstances(1);
            const std::vector<testing_support::SpecialFile> special =
                testing_support::makeSpecialFiles(files.path, ".docx");
            ASSERT_EQ(special.size(), 3u);
            for (const auto& file : special) {
                SCOPED_TRACE(file.name);
                const auto begun = std::chrono::steady_clock::now();
                std::string outDir;
                EXPECT_THROW(convert(files / file.name, outDir), view_only_conversion_exception);
                // Bounds the refusal, so that waiting on a file such as a FIFO with no writer
                // counts as a failure even if it ends eventually.
                EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
                const std::string result = convert(source, outDir);
                EXPECT_EQ(readAll(result), "%PDF-1.4\nhello");
                boost::filesystem::remove_all(outDir);
            }
            // One run per normal conversion, 3 in all; the refused files must not have reached the
            // converter.
            EXPECT_EQ(runs().size(), special.size());
        },
        60);
}

TEST_F(ViewOnlyTest, InstancesAreReadAgainWhileWaiting) {
    // Starts from the fixture's timing so that only the re-test interval changes and the short
    // keep-alive cycle stays.
    ViewOnly::Timing timing = viewOnly.getTiming();
    timing.admissionRetestMillis = 100;
    viewOnly.setTiming(timing);
    settings()->setViewOnlyInstances(1);
    mode("SLEEP=3");
    std::string dirA, dirB;
    std::thread a([&] { EXPECT_NO_THROW(convert(source, dirA)); });
    // The first conversion must hold the only slot before b starts; otherwise either could be the
    // one that waits.
    ASSERT_TRUE(waitUntil([&] { return counter("running") == 1; }));
    std::thread b([&] { EXPECT_NO_THROW(convert(source, dirB)); });
    // Spans about three re-tests at 100 ms, so b has been tested and turned away several times
    // while the limit is still 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(counter("running"), 1);
    // No conversion ends for the next seconds: only the re-test can admit b.
    settings()->setViewOnlyInstances(2);
    // The 2 s limit plus the 300 ms above stays below the 3 s sleep of the first run. A count of 2
    // also needs both running together, so b can't have been let in by the first one ending.
    EXPECT_TRUE(waitUntil([&] { return counter("running") == 2; }, std::chrono::milliseconds(2000)));
    a.join();
    b.join();
    boost::filesystem::remove_all(dirA);
    boost::filesystem::remove_all(dirB);
}

// The process of a run still going; a zombie has ended.
bool alive(pid_t pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    // The line reads like "123 (sh) S 1 ...", and the name in parentheses may itself contain ')',
    // hence the search from the end. The state letter is two characters after that bracket. If the
    // process is gone there is no text to find it in, and the result is false.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(ViewOnlyTest, ConverterPastItsTimeOutIsKilledWithItsChildren) {
    mode("SLEEP=300\nCHILD=1");
    // The stand-in must have started its child before the time-out strikes;
    // on a loaded machine it may not have within 500 ms, so the time-out
    // doubles until a run left the child's pid (at most about 2 minutes).
    std::string pidText;
    for (int64_t timeout = 500; pidText.empty() && timeout <= 64000; timeout *= 2) {
        ViewOnly::Timing timing = viewOnly.getTiming();
        timing.conversionTimeoutMillis = timeout;
        viewOnly.setTiming(timing);
        ::unlink((tools / "child.pid").c_str());
        std::string outDir;
        const auto start = Clock::now();
        try {
            convert(source, outDir);
            ADD_FAILURE() << "no exception";
            return;
        } catch (const view_only_conversion_exception& e) {
            EXPECT_STREQ(e.what(), "Conversion failure, error code=-2");
        }
        // The 30 s margin allows for a loaded machine, yet even the longest attempt, 64 + 30 = 94
        // s, is far below the 300 s sleep. Passing means the run was ended, not that it finished.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(timeout) + std::chrono::seconds(30));
        pidText = readAll(tools / "child.pid");
    }
    ASSERT_FALSE(pidText.empty()) << "the stand-in never started its child";
    const pid_t child = static_cast<pid_t>(std::stol(pidText));
    // The child's end may show a little after convert returns, so this polls instead of checking
    // once.
    EXPECT_TRUE(waitUntil([&] { return !alive(child); }, std::chrono::minutes(1)));
    // Keeps a child that did survive from sleeping on after the test has failed.
    if (alive(child)) ::kill(child, SIGKILL);
    EXPECT_EQ(entries(temp.path), 0u);
}

TEST_F(ViewOnlyTest, WaitingAndRunningConversionsGetKeepAlivesUntilTheyEnd) {
    settings()->setViewOnlyInstances(1);
    mode("SLEEP=1");
    KeepAliveStandIn first, second;
    // Throws on every keep-alive. Its conversion must still succeed, and the count below shows
    // that one exception doesn't stop the following calls.
    KeepAliveStandIn broken(true);
    std::string dirA, dirB, dirC;
    std::thread a([&] { EXPECT_NO_THROW(convert(source, dirA, &first)); });
    std::thread b([&] { EXPECT_NO_THROW(convert(source, dirB, &second)); });
    std::thread c([&] { EXPECT_NO_THROW(convert(source, dirC, &broken)); });
    a.join();
    b.join();
    c.join();
    for (auto* standIn : {&first, &second, &broken}) {
        const auto calls = standIn->seen();
        // Each waited or ran for at least a second at 100 ms cycles.
        EXPECT_GE(calls.size(), 5u);
        for (const auto& call : calls) EXPECT_EQ(call, "application/pdf prepend");
    }
    // All three conversions have ended here. Four cycles of 100 ms without a new call show that
    // the ended conversion is no longer served.
    const size_t after = first.seen().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(first.seen().size(), after);
    for (const auto& d : {dirA, dirB, dirC}) boost::filesystem::remove_all(d);
}

// The keep-alive thread, started by a conversion that works as the account,
// asks as the process; stop joins it, and a later conversion still runs,
// with no thread started.
TEST_F(ViewOnlyTest, TheKeepAliveThreadWorksAsTheProcessAndIsJoinedAtStop) {
    mode("SLEEP=1");
    // Taken before the first conversion, so the keep-alive thread isn't part of the baseline that
    // the count must return to after stop().
    const size_t before = testing_support::threadCount();
    KeepAliveStandIn spooler;
    std::string dirA, dirB;
    EXPECT_NO_THROW(convert(source, dirA, &spooler));
    EXPECT_TRUE(viewOnly.keepAliveStarted());
    const auto askers = spooler.askedAs();
    EXPECT_GE(askers.size(), 5u);
    for (const uid_t uid : askers) EXPECT_EQ(uid, 0u);
    viewOnly.stop();
    EXPECT_TRUE(testing_support::threadsBackTo(before));
    KeepAliveStandIn later;
    mode("");
    EXPECT_NO_THROW(convert(source, dirB, &later));
    EXPECT_EQ(readAll(dirB + "/report.pdf"), "%PDF-1.4\nhello");
    EXPECT_TRUE(testing_support::threadsBackTo(before));
    viewOnly.stop();
    for (const auto& d : {dirA, dirB}) boost::filesystem::remove_all(d);
}

TEST_F(ViewOnlyTest, KeepAlivesEveryTenSecondsDuringALongConversion) {
    // Default timing replaces the fixture's 100 ms cycle. A 25-second run contains two full
    // ten-second cycles; a third call is accepted to leave room for when the first one falls.
    viewOnly.setTiming(ViewOnly::Timing());
    mode("SLEEP=25");
    KeepAliveStandIn spooler;
    std::string outDir;
    EXPECT_NO_THROW(convert(source, outDir, &spooler));
    const auto calls = spooler.seen();
    EXPECT_GE(calls.size(), 2u);
    EXPECT_LE(calls.size(), 3u);
    boost::filesystem::remove_all(outDir);
}

TEST_F(ViewOnlyTest, DebugCopyReplacesAnEarlierOneWhateverTheDebugMode) {
    const std::string debugCopy = files / "debug.pdf";
    settings()->setViewOnlyDebug(debugCopy);
    for (const bool debugMode : {false, true}) {
        ZavicLibrary::debug = debugMode;
        // The earlier text has 30 characters and the result 14, so writing over it without
        // truncating would leave a visible tail. Its mode is 0644, so the 0600 expected below
        // can't be left over from it.
        writeText(debugCopy, "an earlier copy that is longer");
        ::chmod(debugCopy.c_str(), 0644);
        std::string outDir;
        convert(source, outDir);
        EXPECT_EQ(readAll(debugCopy), "%PDF-1.4\nhello") << debugMode;
        struct stat st;
        ASSERT_EQ(::stat(debugCopy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << debugMode;
        boost::filesystem::remove_all(outDir);
    }
}

// The converter the project ships (scripts/run.sh installs it at the
// default "view-only.location").
std::string shippedConverter() { return std::string(TEST_SOURCE_DIR) + "/../soffice_converter.sh"; }

TEST_F(ViewOnlyTest, TheShippedConverterRefusesACommandLineItDoesNotTake) {
    const std::string converter = shippedConverter();
    // Each entry breaks one rule: a format other than pdf, no output folder, no source, two
    // sources, an unknown option, and "-o" without a value. The script is run directly, without
    // ViewOnly, and must exit with 2 each time.
    const std::vector<std::vector<std::string>> refused = {
        {"-f", "docx", "-o", files.path, source},
        {"-f", "pdf", source},
        {"-f", "pdf", "-o", files.path},
        {"-f", "pdf", "-o", files.path, source, source},
        {"-f", "pdf", "--convert-images-to", "x", "-o", files.path, source},
        {"-f", "pdf", "-o"},
    };
    for (const auto& args : refused) {
        std::vector<std::string> command{"/bin/sh", converter};
        command.insert(command.end(), args.begin(), args.end());
        EXPECT_EQ(jthumb_testing::run(command, nullptr), 2) << args.size();
    }
}

TEST_F(ViewOnlyTest, LibreOfficeAsTheConverterMakesAPdf) {
    if (!pathExists("/usr/bin/soffice") || !pathExists("/usr/bin/pdfinfo"))
        GTEST_SKIP() << "libreoffice-writer-nogui and poppler-utils are not installed";
    // A copy in the tools folder can be given execute permission without changing the file in the
    // source tree.
    const std::string wrapper = tools / "soffice-converter";
    boost::filesystem::copy_file(shippedConverter(), wrapper);
    ::chmod(wrapper.c_str(), 0755);
    settings()->setViewOnlyLocation(wrapper);
    ViewOnly::Timing timing = viewOnly.getTiming();
    timing.conversionTimeoutMillis = 180000;
    viewOnly.setTiming(timing);
    const std::string text = files / "notes 'one'.txt";
    writeText(text, "A small text file\nfor the view-only test.\n", 0644);
    std::string outDir;
    const std::string result = convert(text, outDir);
    EXPECT_EQ(result, outDir + "/notes 'one'.pdf");
    std::string info;
    EXPECT_EQ(jthumb_testing::run({"/usr/bin/pdfinfo", result}, &info), 0);
    const size_t pages = info.find("Pages:");
    // Must stop the test here: npos + 6 wraps round to 5, and the number would be read from an
    // unrelated place. With "Pages:" found, + 6 skips the label and std::stoi skips the padding
    // before the number.
    ASSERT_NE(pages, std::string::npos) << info;
    EXPECT_EQ(std::stoi(info.substr(pages + 6)), 1) << info;
    boost::filesystem::remove_all(outDir);
}

}  // namespace
}  // namespace tov_shared

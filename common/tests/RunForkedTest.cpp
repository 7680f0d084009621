// What a forked test body's outcome becomes in the parent: the cases below
// are disabled and run one at a time in a fresh copy of this binary, whose
// verdict the table checks.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/ZLog.h"
#include "common/tests/ChildProcess.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/LogCapture.h"
#include "common/tests/TestSupport.h"

namespace tov_shared {
namespace testing_support {
namespace {

// The DISABLED_ prefix keeps these cases out of a normal run, where several would fail on purpose.
TEST(RunForkedCases, DISABLED_Passes) {
    runForked([] { EXPECT_EQ(1, 1); });
}

TEST(RunForkedCases, DISABLED_Fails) {
    // The line feed inside the message checks that the text reaches the parent's report whole and
    // not just its first line.
    runForked([] { ADD_FAILURE() << "child says no\nsecond line"; });
}

TEST(RunForkedCases, DISABLED_Skips) {
    runForked([] {
        // GTEST_SKIP returns from the lambda, so the failure after it must leave no trace; the
        // table test searches the output for its text.
        GTEST_SKIP() << "no accounts here";
        ADD_FAILURE() << "not reached";
    });
}

TEST(RunForkedCases, DISABLED_FailsThenSkips) {
    runForked([] {
        // The failure must outrank the later skip, so the parent reports FAILED and exits with 1.
        ADD_FAILURE() << "failed first";
        GTEST_SKIP() << "then skipped";
    });
}

TEST(RunForkedCases, DISABLED_Throws) {
    // The exception cannot cross the process boundary, so the parent must report it as a failure
    // that carries its text.
    runForked([] { throw std::runtime_error("boom"); });
}

TEST(RunForkedCases, DISABLED_Dies) {
    // _exit leaves without a word about the test, so the parent has only the end itself to judge
    // by. The fresh binary then exits with 1 for a failed test, not with the child's 3.
    runForked([] { ::_exit(3); });
}

// The parent's logger runs when the child starts: the child's own logger
// writes its file and flushes, and the parent's goes on after the child.
TEST(RunForkedCases, DISABLED_LogsWhileTheParentLogs) {
    TempDir dir;
    // Set once before the fork; the child inherits the path, which is why its own file appears in
    // the same folder without a second call.
    ZLog::setCustomLogPath(dir.path);
    ZLog::init("parent", true, false, LOG_INFO, 3, 1 << 20);
    ZLOG_INFO << "parent line";
    runForked(
        [&] {
            ZLog::init("child", true, false, LOG_INFO, 3, 1 << 20);
            ZLOG_INFO << "child line";
            ZLog::flush();
            EXPECT_NE(readAll(dir / "child.0.log").find("child line"), std::string::npos);
        },
        10);
    EXPECT_TRUE(ZLog::isRunning());
    ZLOG_INFO << "parent again";
    ZLog::flush();
    const std::string parentLog = readAll(dir / "parent.0.log");
    EXPECT_NE(parentLog.find("parent line"), std::string::npos) << parentLog;
    EXPECT_NE(parentLog.find("parent again"), std::string::npos) << parentLog;
    // The child's line in this file would mean that it still wrote through the logger it
    // inherited.
    EXPECT_EQ(parentLog.find("child line"), std::string::npos) << parentLog;
    // The logger stops while its folder still exists, as dir goes out of scope right after.
    ZLog::shutdown();
}

// A child's folders kept to its end go when it ends, the log capture's too;
// a folder its parent keeps stays.
TEST(RunForkedCases, DISABLED_RemovesOnlyTheChildsKeptFolders) {
    const std::string parents = makeTempDir();
    // The child starts with a copy of the parent's list of kept folders, so its end has to tell
    // its own entries from the inherited ones.
    keepToTheEnd(parents);
    TempDir dir;
    runForked([&] {
        const std::string own = makeTempDir();
        keepToTheEnd(own);
        // Using the capture in the child makes it set up its log folder, whose removal is checked
        // along with the child's own.
        LogCapture::instance().mark();
        ZLOG_INFO << "child line";
        EXPECT_TRUE(LogCapture::instance().waitFor("child line"));
        // The child's variables are lost with it, so both paths travel through a file in the
        // parent's folder. The temporary stream closes it at the end of the statement.
        std::ofstream(dir / "made") << own << "\n" << ZLog::getLogPath() << "\n";
    });
    std::istringstream made(readAll(dir / "made"));
    std::string own, capture;
    ASSERT_TRUE(std::getline(made, own) && std::getline(made, capture));
    EXPECT_FALSE(boost::filesystem::exists(own)) << own;
    EXPECT_FALSE(boost::filesystem::exists(capture)) << capture;
    EXPECT_TRUE(boost::filesystem::is_directory(parents));
    boost::filesystem::remove_all(parents);
}

// The exit code is that of the whole fresh binary, and each of the texts must appear in its
// output.
struct Outcome {
    const char* name;
    int exitCode;
    const char* verdict;
    std::vector<const char*> texts;
};

class RunForkedTest : public ::testing::TestWithParam<Outcome> {};

TEST_P(RunForkedTest, ParentReportsTheChildsOutcome) {
    const Outcome& o = GetParam();
    TempDir dir;
    ChildOptions options;
    options.outputPath = dir / "out";
    // The filter picks exactly one case, such as RunForkedCases.DISABLED_Fails, and the other
    // option lets it run despite its prefix.
    ChildProcess run({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                      std::string("--gtest_filter=RunForkedCases.DISABLED_") + o.name},
                     options);
    // The exit is awaited before the output is read, so the report is complete by then.
    EXPECT_EQ(run.waitExitCode(std::chrono::minutes(3)), o.exitCode);
    const std::string out = run.output();
    // The marker and the full name are searched as one string, so a verdict on anything else does
    // not count.
    EXPECT_NE(out.find(std::string(o.verdict) + " RunForkedCases.DISABLED_" + o.name), std::string::npos) << out;
    for (const char* text : o.texts) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    EXPECT_EQ(out.find("not reached"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunForkedTest,
    ::testing::Values(Outcome{"Passes", 0, "[       OK ]", {}},
                      Outcome{"Fails", 1, "[  FAILED  ]", {"child says no\nsecond line"}},
                      Outcome{"Skips", 0, "[  SKIPPED ]", {"no accounts here"}},
                      Outcome{"FailsThenSkips", 1, "[  FAILED  ]", {"failed first"}},
                      Outcome{"Throws", 1, "[  FAILED  ]", {"uncaught exception in child: boom"}},
                      Outcome{"Dies", 1, "[  FAILED  ]", {"child ended abnormally"}},
                      Outcome{"LogsWhileTheParentLogs", 0, "[       OK ]", {}},
                      Outcome{"RemovesOnlyTheChildsKeptFolders", 0, "[       OK ]", {}}),
    [](const ::testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testing_support
}  // namespace tov_shared

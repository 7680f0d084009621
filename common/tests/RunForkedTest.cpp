// What a forked test body's outcome becomes in the parent: the cases below
// are disabled and run one at a time in a fresh copy of this binary, whose
// verdict the table checks.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "common/tests/ChildProcess.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"

namespace tov_shared {
namespace testing_support {
namespace {

TEST(RunForkedCases, DISABLED_Passes) {
    runForked([] { EXPECT_EQ(1, 1); });
}

TEST(RunForkedCases, DISABLED_Fails) {
    runForked([] { ADD_FAILURE() << "child says no\nsecond line"; });
}

TEST(RunForkedCases, DISABLED_Skips) {
    runForked([] {
        GTEST_SKIP() << "no accounts here";
        ADD_FAILURE() << "not reached";
    });
}

TEST(RunForkedCases, DISABLED_FailsThenSkips) {
    runForked([] {
        ADD_FAILURE() << "failed first";
        GTEST_SKIP() << "then skipped";
    });
}

TEST(RunForkedCases, DISABLED_Throws) {
    runForked([] { throw std::runtime_error("boom"); });
}

TEST(RunForkedCases, DISABLED_Dies) {
    runForked([] { ::_exit(3); });
}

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
    ChildProcess run({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                      std::string("--gtest_filter=RunForkedCases.DISABLED_") + o.name},
                     options);
    EXPECT_EQ(run.waitExitCode(std::chrono::minutes(3)), o.exitCode);
    const std::string out = run.output();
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
                      Outcome{"Dies", 1, "[  FAILED  ]", {"child ended abnormally"}}),
    [](const ::testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testing_support
}  // namespace tov_shared

// The built vessolin in a temporary installation with a test agent script
// (it records its pid and arguments, then exits as its plan says), run in a
// network namespace of the test's own where no update server answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "tests/peer/ServiceDouble.h"

namespace sd = service_double;

namespace {

const char* const kAgent =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "echo \"$$ $*\" >> \"$d/runs.log\"\n"
    "n=$(wc -l < \"$d/runs.log\")\n"
    "code=$(sed -n \"${n}p\" \"$d/plan\")\n"
    "if [ \"$code\" = signal ]; then touch \"$d/vessolinapp/vzu-signal\"; code=0; fi\n"
    "exit ${code:-247}\n";

struct UpdaterRun {
    int status;
    std::vector<std::string> runs;  // "pid arguments" per agent start
};

UpdaterRun runUpdater(const std::string& plan, bool marker) {
    sd::TempDir dir;
    const std::string updater = dir.file("vessolin");
    EXPECT_EQ(sd::run({"cp", UPDATER_EXECUTABLE, updater}), 0);
    sd::writeText(dir.file("vessolin.connector"), kAgent);
    ::chmod(dir.file("vessolin.connector").c_str(), 0755);
    ::mkdir(dir.file("vessolinapp").c_str(), 0755);
    if (marker) sd::writeText(dir.file("vessolin.version.2.0.0"), "");
    sd::writeText(dir.file("plan"), plan);
    const int status = sd::runInNamespace(
        [&] {
            return sd::run({"sh", "-c", "exec \"$0\" host=https://127.0.0.1:1/none > \"$1\" 2>&1", updater,
                            dir.file("console.log")});
        },
        std::chrono::seconds(120));
    UpdaterRun result{status, {}};
    std::istringstream lines(sd::readText(dir.file("runs.log")));
    std::string line;
    while (std::getline(lines, line)) result.runs.push_back(line.substr(line.find(' ') + 1));
    return result;
}

TEST(WatchdogProcessTest, ExitCodesOfTheAgent) {
    struct Case {
        const char* plan;
        int status;
        std::size_t runs;
    } cases[] = {
        {"247\n", 0, 1},
        {"107\n", 1, 1},
        {"0\n255\n247\n", 0, 3},
        {"signal\nsignal\n247\n", 0, 3},
    };
    for (const Case& c : cases) {
        const UpdaterRun run = runUpdater(c.plan, true);
        EXPECT_EQ(run.status, c.status) << c.plan;
        ASSERT_EQ(run.runs.size(), c.runs) << c.plan;
        for (const std::string& arguments : run.runs) EXPECT_EQ(arguments, "update=true detached=false") << c.plan;
    }
}

TEST(WatchdogProcessTest, NoInstalledVersionAndNoUpdateEnds255) {
    const UpdaterRun run = runUpdater("0\n", false);
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(run.runs.empty());
}

}  // namespace

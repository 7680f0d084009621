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
    "if [ \"$2\" = detached=true ]; then mv \"$d/updater\" \"$d/vessolin\"; exec \"$d/vessolin\"; fi\n"
    "if [ \"$code\" = kill ]; then kill -KILL $$; fi\n"
    "if [ \"$code\" = signal ]; then touch \"$d/vessolinapp/vzu-signal\"; code=0; fi\n"
    "exit ${code:-247}\n";

// The updater, the test agent, the application folder, the plan and
// optionally the 2.0.0 marker in dir; the updater's path.
std::string layOut(const sd::TempDir& dir, const std::string& plan, bool marker) {
    const std::string updater = dir.file("vessolin");
    EXPECT_EQ(sd::run({"cp", UPDATER_EXECUTABLE, updater}), 0);
    sd::writeText(dir.file("vessolin.connector"), kAgent);
    ::chmod(dir.file("vessolin.connector").c_str(), 0755);
    ::mkdir(dir.file("vessolinapp").c_str(), 0755);
    if (marker) sd::writeText(dir.file("vessolin.version.2.0.0"), "");
    sd::writeText(dir.file("plan"), plan);
    return updater;
}

struct UpdaterRun {
    int status;
    std::vector<std::string> runs;  // "pid arguments" per agent start
};

UpdaterRun runUpdater(const std::string& plan, bool marker) {
    sd::TempDir dir;
    const std::string updater = layOut(dir, plan, marker);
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

// 246 and a killing signal pause 30 s each before the next start.
TEST(WatchdogProcessTest, ListenerFailureAndSignalPauseThenRestart) {
    for (const char* plan : {"246\n247\n", "kill\n247\n"}) {
        const auto begin = std::chrono::steady_clock::now();
        const UpdaterRun run = runUpdater(plan, true);
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(run.status, 0) << plan;
        EXPECT_EQ(run.runs.size(), 2u) << plan;
        EXPECT_GE(took, std::chrono::seconds(30)) << plan;
        EXPECT_LT(took, std::chrono::seconds(60)) << plan;
    }
}

TEST(WatchdogProcessTest, NoInstalledVersionAndNoUpdateEnds255) {
    const UpdaterRun run = runUpdater("0\n", false);
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(run.runs.empty());
}

// A core update that stages a new updater: the agent is started in place
// (the updater's process id), hands over to the new updater, which starts
// with the first one's host= and runs the new agent.
TEST(WatchdogProcessTest, UpdaterUpdateKeepsTheProcessAndTheArguments) {
    sd::TempDir dir;
    const std::string updater = layOut(dir, "0\n247\n", true);
    sd::writeText(dir.file("agent.sh"), kAgent);
    const std::string zip = dir.file("core.zip");
    sd::writeText(dir.file("spec.json"), "[{\"name\": \"vessolinapp/\"}, {\"name\": \"vessolin.3.1.22\", \"file\": \"" +
                                             dir.file("agent.sh") + "\", \"mode\": 493}, {\"name\": \"updater\", \"file\": \"" +
                                             std::string(UPDATER_EXECUTABLE) + "\", \"mode\": 493}]");
    ASSERT_EQ(sd::run({"python3", std::string(TEST_SOURCE_DIR) + "/fixtures/make_zip.py", zip, dir.file("spec.json")}), 0);
    sd::TempDir peer;
    const int status = sd::runInNamespace(
        [&] {
            sd::Certificate certificate(peer);
            ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
            sd::ServiceDouble service(
                peer, certificate,
                "{\"/zcweb/device/ajax/update\": {\"replies\": [{\"body\": \"{\\\"updates\\\":[{\\\"module\\\":\\\"core\\\","
                "\\\"url\\\":\\\"https://127.0.0.1:${port:https}/core.zip\\\"}]}\"}, {\"body\": \"{}\"}]}, "
                "\"/core.zip\": {\"replies\": [{\"file\": \"" + zip + "\"}]}}");
            const int code = sd::run({"sh", "-c", "echo $$ > \"$2\"; exec \"$0\" \"host=$3\" > \"$1\" 2>&1", updater,
                                      dir.file("console.log"), dir.file("updater.pid"),
                                      service.url("/zcweb/device/ajax/update")});
            sd::writeText(dir.file("manifests"), std::to_string(service.requestsTo("/zcweb/device/ajax/update").size()));
            return code;
        },
        std::chrono::seconds(120));
    EXPECT_EQ(status, 0);
    const std::string runs = sd::readText(dir.file("runs.log"));
    const std::string pid = sd::readText(dir.file("updater.pid"));
    ASSERT_FALSE(pid.empty());
    // The in-place start: the updater's own process id.
    EXPECT_EQ(runs.substr(0, runs.find('\n')), pid.substr(0, pid.find('\n')) + " update=true detached=true") << runs;
    EXPECT_NE(runs.find(" update=true detached=false"), std::string::npos) << runs;
    // The new updater asked the same server: host= came along.
    EXPECT_EQ(sd::readText(dir.file("manifests")), "2");
    EXPECT_TRUE(sd::readText(dir.file("vessolin")) == sd::readText(UPDATER_EXECUTABLE));
    EXPECT_FALSE(std::filesystem::exists(dir.file("updater")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("vessolin.version.3.1.22")));
}

}  // namespace
